/*
 * Pins the text helpers to exact bytes: conversion between UTF-8, CP1251 and UTF-16LE, repair of
 * broken UTF-8, ASCII case and trimming, hex output and file name checks. Several rules recur.
 * Input that cannot be converted is replaced by "?" or U+FFFD instead of failing the call, and a
 * NUL ends the text in the decoders and in the repair.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/text.h"

using namespace std::string_literals;

namespace {

// U+FFFD, the replacement character, encoded in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, Cp1251CyrillicBothWays) {
  const std::string utf8 = "Привет, Ёё № «—»";
  const std::string ansi = "\xCF\xF0\xE8\xE2\xE5\xF2, \xA8\xB8 \xB9 \xAB\x97\xBB";
  EXPECT_EQ(plat::Utf8ToCp1251(utf8), ansi);
  EXPECT_EQ(plat::Cp1251ToUtf8(ansi), utf8);
}

TEST(Text, Cp1251EveryByteSurvivesRoundTrip) {
  std::string all;
  // Starts at 1 because a zero byte would end the text.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = plat::Cp1251ToUtf8(all);
  // Unchanged by the repair, so the converter's output was valid UTF-8.
  EXPECT_EQ(plat::Utf8Sanitize(utf8), utf8);
  EXPECT_EQ(plat::Utf8ToCp1251(utf8), all);
}

TEST(Text, Cp1251UnmappableAndNul) {
  // One "?" for each character, though these two take three and four bytes.
  EXPECT_EQ(plat::Utf8ToCp1251("a日😀b"), "a??b");
  // The literal is split because "b" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(plat::Utf8ToCp1251("a\xFF" "b"), "a?b");
  EXPECT_EQ(plat::Cp1251ToUtf8("ab\0\xCF"s), "ab");
}

TEST(Text, Utf8SanitizeReplacesBadSequences) {
  // A cut sequence gives one replacement for all its bytes, as with E2 82. Bytes that can never
  // form a character are replaced one by one, so ED A0 80 gives three.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"Ёж 😀 €", "Ёж 😀 €"},
      {kFffd, kFffd},                                  // a real U+FFFD stays
      {"a\xC3", "a" + kFffd},                          // cut at the end
      {"\xE2\x82" "A", kFffd + "A"},                   // cut before ASCII
      {"\xC0\xAF", kFffd + kFffd},                     // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},         // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
      {"\x80x\xFE", kFffd + "x" + kFffd},              // stray bytes
      {"ok\0tail"s, "ok"},                             // ends at NUL
  };
  for (const Case& c : cases) EXPECT_EQ(plat::Utf8Sanitize(c.in), c.out) << c.in;
}

TEST(Text, Utf16LeRoundTripAndEdges) {
  const std::string text = "Aя€😀";
  const std::string u16 = plat::Utf8ToUtf16Le(text);
  // The last character, U+1F600, lies beyond 16 bits and becomes the pair D83D DE00, each unit
  // stored low byte first.
  EXPECT_EQ(u16, "A\0\x4F\x04\xAC\x20\x3D\xD8\x00\xDE"s);
  EXPECT_EQ(plat::Utf16LeToUtf8(u16), text);
  EXPECT_EQ(plat::Utf16LeToUtf8("A\0B\0C"s), "AB");          // odd byte count: last byte dropped
  EXPECT_EQ(plat::Utf16LeToUtf8("A\0\0\0B\0"s), "A");        // ends at NUL unit
  EXPECT_EQ(plat::Utf16LeToUtf8("\x3D\xD8" "A\0"s), kFffd + "A");  // lone high surrogate
  EXPECT_EQ(plat::Utf16LeToUtf8("\x00\xDE"s), kFffd);          // lone low surrogate
  EXPECT_EQ(plat::Utf16LeToUtf8(""), "");
}

TEST(Text, CaseTrimHex) {
  // Letters outside ASCII keep their case.
  EXPECT_EQ(plat::AsciiLower("MinimazeTray Ё"), "minimazetray Ё");
  EXPECT_EQ(plat::AsciiUpper("abc-z"), "ABC-Z");
  EXPECT_TRUE(plat::IEquals("LaN", "lan"));
  EXPECT_FALSE(plat::IEquals("lan", "lan "));
  EXPECT_EQ(plat::Trim(" \t a b \t"), "a b");
  EXPECT_EQ(plat::Trim(" \t "), "");
  const unsigned char raw[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(plat::ToHex(raw, 3), "00ab7f");
  EXPECT_EQ(plat::ToHex(raw, 3, true), "00AB7F");
}

TEST(Text, ValidFileNames) {
  for (const char* ok : {"a.txt", "Фильм 2024.mkv", ".hidden", "a..b", "x y"})
    EXPECT_TRUE(plat::IsValidFileName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b",
                          "a>b", "a|b", "tab\there"})
    EXPECT_FALSE(plat::IsValidFileName(bad)) << bad;
  // A C-style reading of this name would stop after "nul", so the check has to look at the full
  // length.
  EXPECT_FALSE(plat::IsValidFileName("nul\0x"s));
}

}  // namespace
