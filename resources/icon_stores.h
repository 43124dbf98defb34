// The embedded icon stores, packed at build time by scripts/make_icon_stores.py: the 28 icons of
// images 10..37, the 105 country flags, and the file-type icons the GUI falls back on. Each block
// is the 32-bit little-endian unpacked size followed by the zlib-compressed records (32-bit
// little-endian length + bytes: an icon file, or for the file types also their names).
#pragma once

#include <cstddef>
#include <string_view>

extern const unsigned char kIconStore1[];
extern const size_t kIconStore1Size;
extern const unsigned char kIconStore2[];
extern const size_t kIconStore2Size;
extern const unsigned char kIconStore3[];
extern const size_t kIconStore3Size;

inline std::string_view IconStore_First() {
  return {reinterpret_cast<const char*>(kIconStore1), kIconStore1Size};
}
inline std::string_view IconStore_Second() {
  return {reinterpret_cast<const char*>(kIconStore2), kIconStore2Size};
}
// Pairs of records: the names of a file-type icon (separated by blanks), then its icon file.
inline std::string_view IconStore_FileTypes() {
  return {reinterpret_cast<const char*>(kIconStore3), kIconStore3Size};
}
