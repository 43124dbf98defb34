/*
 * Feeds the ini reader hand-made bytes to check decoding, name matching and number parsing, then
 * compares the writer's exact output and loads it back from disk. A reader object can be loaded
 * repeatedly, and each load replaces the earlier content, even a Load that fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/ini.h"

using namespace std::string_literals;

namespace {

TEST(Ini, BomMeansUtf8ElseCp1251) {
  plat::IniFile ini;
  ini.LoadText("[Misc]\r\nName = \xCF\xF0\xE8\r\n");
  EXPECT_EQ(ini.GetText("Misc", "Name", ""), "При");
  ini.LoadText("\xEF\xBB\xBF[Misc]\r\nName = При\r\n");
  EXPECT_EQ(ini.GetText("Misc", "Name", ""), "При");
  // The same UTF-8 bytes without a BOM are CP1251 text.
  ini.LoadText("[Misc]\r\nName = При\r\n");
  // Each of the six UTF-8 bytes is read as a CP1251 letter of its own: D0 9F, the first letter,
  // turns into two.
  EXPECT_EQ(ini.GetText("Misc", "Name", ""), "РџСЂРё");
}

TEST(Ini, NamesBlanksCommentsAndGroups) {
  plat::IniFile ini;
  ini.LoadText(
      "\xEF\xBB\xBF\r\n"
      "Pos = 3\r\n"
      "; Port = 5\r\n"
      "  ;MaxPeer = 9\n"
      "[ mIsC ]\r\n"
      " \tMinimazeTray\t=\t 7 \r\n"
      "Folder =  C:\\a b \t\r\n"
      "no equals sign\r\n"
      "=orphan\r\n"
      "[Lan]\r\n"
      "Port=6881\r\n"
      "[misc]\r\n"
      "CloseTray = 1");
  // Keys above the first group header belong to the group with the empty name. Group and key names
  // match in any letter case.
  EXPECT_EQ(ini.GetInt("", "pos", 99), 3);
  EXPECT_EQ(ini.GetInt("misc", "minimazetray", 99), 7);
  EXPECT_EQ(ini.GetInt("MISC", "MINIMAZETRAY", 99), 7);
  // Blanks are trimmed at both ends of a value, but those inside it stay.
  EXPECT_EQ(ini.GetText("Misc", "Folder", ""), "C:\\a b");
  EXPECT_EQ(ini.GetInt("Lan", "Port", 0), 6881);
  EXPECT_EQ(ini.GetInt("Misc", "CloseTray", 0), 1);  // a repeated group, last line without CR LF
  // Comments, other groups and missing keys give the default.
  EXPECT_EQ(ini.GetInt("", "Port", 42), 42);
  EXPECT_EQ(ini.GetInt("", "MaxPeer", 20), 20);
  EXPECT_EQ(ini.GetInt("Misc", "Port", 42), 42);
  EXPECT_EQ(ini.GetInt("Torrent", "MaxLoad", 4), 4);
  EXPECT_EQ(ini.GetText("Lan", "Nothing", "dflt"), "dflt");
  EXPECT_FALSE(ini.Has("", "MinimazeTray"));
  EXPECT_TRUE(ini.Has("Lan", "PORT"));
}

TEST(Ini, IntegerValues) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"12abc", 12}, {"abc", 0},    {"", 0},     {"-5", -5},     {"+7", 7},
      {"- 5", 0},    {"007", 7},    {"1 2", 1},  {"70000", 70000}, {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"18446744073709551621", 5},  // wraps in 64 bits, the low bits stay right
  };
  for (const Case& c : cases) {
    plat::IniFile ini;
    // The key exists in every case, so text without a leading number gives 0 and not the default.
    // 123 is none of the expected values, so a returned default would show up.
    ini.LoadText("[G]\r\nK = "s + c.text + "\r\n");
    EXPECT_EQ(ini.GetInt("G", "K", 123), c.value) << c.text;
    EXPECT_EQ(plat::IniParseInt(c.text), c.value) << c.text;
  }
}

TEST(Ini, WriterBytesAndRoundTrip) {
  plat::IniWriter w;
  // Added before AddGroup, so it lands in the unnamed group and is read back below with "".
  w.AddInt("Pos", 0);
  w.AddGroup("Misc");
  w.AddInt("MinimazeTray", 1);
  w.AddInt("TabPos", -1);
  w.AddText("TorrentFilePath", "Kestavine/Папка/");
  EXPECT_EQ(w.Bytes(),
            "\xEF\xBB\xBF\r\n"
            "Pos = 0\r\n"
            "[Misc]\r\n"
            "MinimazeTray = 1\r\n"
            "TabPos = -1\r\n"
            "TorrentFilePath = Kestavine/Папка/\r\n");

  std::string tmpl = ::testing::TempDir() + "kviniXXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/Setting.dat";
  plat::IniFile ini;
  // Nothing has been saved yet, so the load fails and lookups fall back to their defaults.
  EXPECT_FALSE(ini.Load(path));
  EXPECT_EQ(ini.GetInt("Misc", "MinimazeTray", 5), 5);
  ASSERT_TRUE(w.Save(path));
  ASSERT_TRUE(ini.Load(path));
  EXPECT_EQ(ini.GetInt("", "Pos", 9), 0);
  EXPECT_EQ(ini.GetInt("Misc", "MinimazeTray", 9), 1);
  EXPECT_EQ(ini.GetInt("Misc", "TabPos", 9), -1);
  EXPECT_EQ(ini.GetText("Misc", "TorrentFilePath", ""), "Kestavine/Папка/");
  // A failed load empties what an earlier one read.
  EXPECT_FALSE(ini.Load(tmpl + "/missing"));
  EXPECT_EQ(ini.GetInt("", "Pos", 9), 9);
  // The file goes first because RemoveFolder fails on a folder with content.
  plat::DeleteFile(path);
  plat::RemoveFolder(tmpl);
}

}  // namespace
