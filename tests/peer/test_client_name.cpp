/*
 * Checks ClientName_Decode against a table of peer ids and the exact names expected. The rows
 * cover the different id layouts, unknown clients, unprintable bytes and wrong lengths.
 */
#include <gtest/gtest.h>

#include "peer/client_name.h"

TEST(ClientName, DecodeTable) {
  // The tails pad an id to the 20 bytes it must have: 8 + 12 or 7 + 13. The rows of 19 and 21
  // bytes give an empty name.
  const std::string tail12 = "abcdefghijkl", tail13 = "abcdefghijklm";
  struct Row { std::string id, name; };
  const Row rows[] = {
      {"-kx1200-" + tail12, "Kestavine 1.2"},
      {"-UT2210-" + tail12, "µTorrent 2.2.1"},
      {"-AZ4500-" + tail12, "Azureus 4.5"},
      {"-TR2000-" + tail12, "Transmission 2.0"},
      {"-UT1234-" + tail12, "µTorrent 1.2.3.4"},
      {"-XX12B4-" + tail12, "Xtorrent 1.2.11.4"},
      {"-MG123-" + tail13, "MediaGet 1.2.3"},
      {"-QQ123-" + tail13, "???? (QQ123)"},
      {"-ZZ1234-" + tail12, "???? (ZZ1234)"},
      {"-AB123--" + tail12, "???? (AB123)"},
      {"S58B----" + tail12, "Shadown 5.8.11"},
      {"T03I-----" + std::string("abcdefghijk"), "BitTornado 0.3.18"},
      {"X123----" + tail12, "???? (123---)"},
      {"M4-3-6--abcdefghijkl", "Mainline 4.3.6"},
      {"OP7685abcdefghijklmn", "Opera 7.6.8.5"},
      {"-ML2.7.2-abcdefghijk", "MLDonkey 2.7.2"},
      {"-LT2080-" + tail12, "libtorrent 2.0.8"},
      {"abcdefghijklmnopqrst", "???? (abcdefghijklmnopqrst)"},
      // Raw bytes of an id read legibly: high bytes as the ANSI code page, controls as U+FFFD.
      {std::string("A2-1-36-0-y\xf1'=\x00\x1f\x98\xff\x7f~", 20),
       "???? (A2-1-36-0-yс'=\uFFFD\uFFFD\uFFFDя\uFFFD~)"},
      {"-ZZ\xc0\x01" "23-" + tail12, "???? (ZZА\uFFFD23)"},
      {"-TR2\xc0" "95-" + tail12, "Transmission 2.А.9.5"},
      {std::string("-ML2.\xe9\x00" "7-abcdefghijk", 20), "MLDonkey 2.й\uFFFD7"},
      {std::string(19, 'a'), ""},
      {std::string(21, 'a'), ""},
  };
  for (const Row& r : rows) EXPECT_EQ(ClientName_Decode(r.id), r.name) << r.id;
}
