#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Every byte as "%" and two upper-case hexadecimal digits, unreserved bytes included.
std::string Misc_UrlEncodeBytes(const void* data, size_t n);
inline std::string Misc_UrlEncodeBytes(std::string_view s) {
  return Misc_UrlEncodeBytes(s.data(), s.size());
}
// The same over the single-byte (CP1251) form of a UTF-8 text.
std::string Misc_UrlEncodeString(std::string_view utf8);
