/*
 * Converts text between UTF-8, CP1251 and UTF-16LE, and offers small ASCII and number helpers.
 * Input in UTF-8 goes through one strict decoder, which turns bad bytes into U+FFFD and always
 * moves forward, so the conversion loops end on any input. Conversions to UTF-8 stop at the first
 * NUL, while those from UTF-8 carry NUL through as a character. Nothing here keeps state between
 * calls.
 */
#include "platform/text.h"

#include <charconv>

namespace plat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points of CP1251 bytes 0x80..0xFF. 0x98 is unassigned; it maps to U+0098 as the
// original system's converter does, so every byte survives a round trip.
constexpr char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The caller must pass a valid code point, since surrogates and values past U+10FFFF are not
// checked here. Example: U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at s[i]; returns the bytes used (at least 1). Overlong forms,
// surrogates, values past U+10FFFF and cut sequences give U+FFFD for the maximal bad prefix.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp, bool* ok = nullptr) {
  // Needs i < s.size(), as the first byte is read unchecked. The flag tells a bad sequence from a
  // real U+FFFD in the input, because both set cp to the same value.
  if (ok) *ok = false;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    if (ok) *ok = true;
    return 1;
  }
  int len;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    v = b0 & 0x0F;
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F would form a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07;
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    cp = kReplacement;
    return 1;
  }
  size_t used = 1;
  for (int k = 1; k < len; ++k) {
    if (i + used >= s.size()) {
      cp = kReplacement;
      return used;
    }
    const auto b = static_cast<unsigned char>(s[i + used]);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    // The offending byte is not consumed, so decoding resumes on it: E2 82 41 gives one U+FFFD for
    // two bytes, then 'A'.
    if (b < l || b > h) {
      cp = kReplacement;
      return used;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    v = (v << 6) | (b & 0x3F);
    ++used;
  }
  cp = v;
  if (ok) *ok = true;
  return used;
}

// The result points into the caller's buffer; nothing is copied.
std::string_view UpToNul(std::string_view s) {
  size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

}  // namespace

std::string Utf8Sanitize(std::string_view bytes) {
  bytes = UpToNul(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    bool ok;
    size_t n = DecodeUtf8(bytes, i, cp, &ok);
    if (ok) {
      // Valid sequences are copied byte for byte, so clean text before the first NUL comes out
      // unchanged.
      out.append(bytes.data() + i, n);
    } else {
      AppendUtf8(out, kReplacement);
    }
    i += n;
  }
  return out;
}

std::string Cp1251ToUtf8(std::string_view bytes) {
  bytes = UpToNul(bytes);
  std::string out;
  // Only an estimate: some high bytes, such as 0x80 (U+20AC), need three bytes, and the string
  // then grows.
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      AppendUtf8(out, kCp1251High[b - 0x80]);
    }
  }
  return out;
}

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    i += DecodeUtf8(utf8, i, cp);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    // Stays '?' for characters absent from the table, including the U+FFFD of a bad sequence.
    char mapped = '?';
    if (cp < 0x10000) {
      for (int k = 0; k < 128; ++k) {
        if (kCp1251High[k] == cp) {
          // The table index is the byte's offset from 0x80: U+0410 sits at index 64, giving 0xC0.
          mapped = static_cast<char>(0x80 + k);
          break;
        }
      }
    }
    out.push_back(mapped);
  }
  return out;
}

std::string Utf16LeToUtf8(std::string_view bytes) {
  // An odd last byte is dropped.
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> char16_t {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  std::string out;
  out.reserve(units * 2);
  for (size_t k = 0; k < units; ++k) {
    char16_t u = unit(k);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char16_t u2 = unit(k + 1);
      if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        AppendUtf8(out, 0x10000 + ((char32_t(u - 0xD800) << 10) | char32_t(u2 - 0xDC00)));
        ++k;
        continue;
      }
    }
    // A lone surrogate becomes U+FFFD, and the unit after it is still decoded by itself.
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : char32_t(u));
  }
  return out;
}

std::string Utf8ToUtf16Le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  auto put = [&](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    i += DecodeUtf8(utf8, i, cp);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00, written as bytes 3D D8 00 DE.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// Bytes outside A-Z stay as they are, so multi-byte UTF-8 sequences survive intact.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// Folds case in place of building lowered copies; non-ASCII letters must match exactly.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// Strips only spaces and tabs, so line breaks stay; an all-blank string gives an empty one.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToHex(const void* data, size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Unsigned bytes keep the shifted index within 0..15; a signed high byte could index below the
  // table.
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0F];
  }
  return out;
}

std::string Decimal(int64_t v) {
  // The longest value, the int64_t minimum, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminator, so the end pointer sets the length.
  return std::string(buf, r.ptr);
}

}  // namespace plat
