/*
 * Splits each byte into two nibbles that index a digit table, so 0x2F becomes "%2F"; text is
 * converted to CP1251 before escaping.
 */
#include "tracker/percent.h"

#include "platform/text.h"

std::string Misc_UrlEncodeBytes(const void* data, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    out += '%';
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string Misc_UrlEncodeString(std::string_view utf8) {
  return Misc_UrlEncodeBytes(plat::Utf8ToCp1251(utf8));
}
