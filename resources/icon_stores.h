// The two embedded icon stores, packed at build time by scripts/make_icon_stores.py: the 28 icons
// of images 10..37 and the 105 country flags. Each block is the 32-bit little-endian unpacked
// size followed by the zlib-compressed records (32-bit little-endian length + icon file bytes).
#pragma once

#include <cstddef>
#include <string_view>

extern const unsigned char kIconStore1[];
extern const size_t kIconStore1Size;
extern const unsigned char kIconStore2[];
extern const size_t kIconStore2Size;

inline std::string_view IconStore_First() {
  return {reinterpret_cast<const char*>(kIconStore1), kIconStore1Size};
}
inline std::string_view IconStore_Second() {
  return {reinterpret_cast<const char*>(kIconStore2), kIconStore2Size};
}
