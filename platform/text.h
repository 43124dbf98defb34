// Text conversions. Internal text is UTF-8; the "ANSI code page" of the original system is a
// fixed CP1251 here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// Invalid sequences become U+FFFD; the text ends at the first NUL.
std::string Utf8Sanitize(std::string_view bytes);
std::string Cp1251ToUtf8(std::string_view bytes);           // ends at the first NUL
std::string Utf8ToCp1251(std::string_view utf8);            // unmappable -> '?'
std::string Utf16LeToUtf8(std::string_view bytes);          // n bytes give n/2 units; ends at NUL
std::string Utf8ToUtf16Le(std::string_view utf8);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool IEquals(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string Trim(std::string_view s);                   // blanks and tabs
// Decimal text of an integer, never touched by the locale.
std::string Decimal(int64_t v);
// Lower-case (or upper-case) hexadecimal of raw bytes.
std::string ToHex(const void* data, size_t n, bool upper = false);

}  // namespace plat
