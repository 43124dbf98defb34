/*
 * Checks how the main window's layout record goes to MainWin.dat and back. A test fills the global
 * MainWindowLayout from text, from the file, or from what the ui layer has noted about the window,
 * then compares the fields or the exact bytes written. Expected files are put together by the
 * small helpers below, so a change in key order, line ends or numbering shows up as a byte
 * difference. The record, ProgramDir, SysFilesDir and the prompt service are globals, so the
 * fixture puts the record and the prompts back around every test.
 */
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/temp_folder.h"
#include "gui/controls.h"
#include "gui/layout.h"
#include "gui/mainwin_file.h"
#include "platform/ui/ui.h"

namespace {

namespace fs = std::filesystem;

// The "ColumnN" and "OrderraryN" lines of one list group.
std::vector<std::string> ListLines(const std::string& group, const std::vector<int>& widths,
                                   const std::vector<int>& order) {
  std::vector<std::string> out{"[" + group + "]"};
  // Keys count from 1 while the vector counts from 0: widths {300, 2} give "Column1 = 300" and
  // "Column2 = 2".
  for (size_t k = 0; k < widths.size(); ++k)
    out.push_back("Column" + std::to_string(k + 1) + " = " + std::to_string(widths[k]));
  // Only the key is shifted by one here. The value stays a column index counted from 0, so an
  // order starting with 13 gives "Orderrary1 = 13".
  for (size_t k = 0; k < order.size(); ++k)
    out.push_back("Orderrary" + std::to_string(k + 1) + " = " + std::to_string(order[k]));
  return out;
}

// The order of columns nobody has moved: Identity(3) is {0, 1, 2}.
std::vector<int> Identity(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// The expected file, assembled line by line: BOM, an empty line, then each line and CR LF.
std::string Join(const std::vector<std::string>& lines) {
  // The empty line after the BOM puts a CR LF before the first key too, so a search for "\r\nKey =
  // value\r\n" works on any line of the file.
  std::string out = "\xEF\xBB\xBF\r\n";
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

std::string FileOf(std::initializer_list<std::string> lines) { return Join(lines); }

// Groups land in the order of the calls, which matters because the result is compared byte for
// byte.
void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

struct Box {
  std::string text, title;
  ui::BoxIcon icon;
};

// Answers OK at once, so a save that reports an error does not wait for a user, and keeps what was
// shown for the test to check.
class RecordingPrompts : public ui::PromptService {
 public:
  std::vector<Box> boxes;
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon,
              ui::BoxButtons, bool) override {
    boxes.push_back({text, title, icon});
    return ui::AnswerOk;
  }
  std::string Input(const std::string&, const std::string&, const std::string&) override {
    return "";
  }
};

// The fixture keeps the old prompt service and gives it back in TearDown. The temporary folder is
// a member, so it is destroyed only after TearDown has run.
class MainWinFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetForTests();
    prompts_ = std::make_shared<RecordingPrompts>();
    oldPrompts_ = ui::SetPromptService(prompts_);
    // Parsing empty text sets the defaults, so values left in the global record by an earlier test
    // do not leak into this one.
    MainWinFile_Parse("", ProgramDir, MainWindowLayout);
  }
  void TearDown() override {
    ui::SetPromptService(oldPrompts_);
    ui::ResetForTests();
    MainWinFile_Parse("", ProgramDir, MainWindowLayout);
  }
  // The tests add names straight to this path, so they count on it ending in a slash.
  std::string Dir() const { return tmp_.Path(); }

  TempFolder tmp_;
  std::shared_ptr<RecordingPrompts> prompts_;
  std::shared_ptr<ui::PromptService> oldPrompts_;
};

TEST_F(MainWinFile, NoFileGivesTheDefaultsAndTheirExactBytes) {
  Misc_LoadMainWindowLayout();
  // A reference, not a copy: checks made through it after a later save or load see the new values.
  const MainWindowLayoutRecord& l = MainWindowLayout;
  EXPECT_EQ(l.TorrentDirPath, Dir());
  EXPECT_EQ(l.TorrentFilePath, Dir() + "Kestavine/TorrentFiles/");
  EXPECT_EQ(l.TorrentSavePath, Dir() + "Kestavine/TorrentFiles/");
  EXPECT_EQ(l.WinX, 100);
  EXPECT_EQ(l.WinY, 100);
  EXPECT_EQ(l.WinW, 700);
  EXPECT_EQ(l.WinH, 400);
  EXPECT_EQ(l.SplitterPos, 120);
  EXPECT_EQ(l.TabPos, 0);
  EXPECT_EQ(l.State, 0);
  EXPECT_EQ(l.MainWinVisible.load(), 1);
  EXPECT_EQ(l.Speed_CoboBox.load(), 0);
  EXPECT_EQ(l.DomainsName.load(), 1);
  // Index 13 is the last of the 14 torrent columns and index 5 the last of the 6 piece columns, so
  // these two lines also check that the defaults reach the end of the arrays.
  EXPECT_EQ(l.TorrentColumnWidths[13], 0);
  EXPECT_EQ(l.PieceColumnOrder[5], 5);

  // No window was built: the save writes the record as it is.
  Misc_SaveMainWindowLayout();
  EXPECT_TRUE(prompts_->boxes.empty());
  // Folders under the program folder are written relative to it. The program folder itself becomes
  // an empty value, which reads back as the program folder.
  std::vector<std::string> lines{"TorrentDirPath = ",
                                 "TorrentFilePath = Kestavine/TorrentFiles/",
                                 "TorrentSavePath = Kestavine/TorrentFiles/",
                                 "[MainWin]",
                                 "State = 0",
                                 "MainWinVisible = 1",
                                 "WinX = 100",
                                 "WinY = 100",
                                 "WinW = 700",
                                 "WinH = 400",
                                 "SplitterPos = 120",
                                 "TabPos = 0",
                                 "Speed_CoboBox = 0",
                                 "DomainsName = 1"};
  Append(lines, ListLines("TorrentList", std::vector<int>(14, 0), Identity(14)));
  Append(lines, ListLines("TrackerList", std::vector<int>(5, 0), Identity(5)));
  Append(lines, ListLines("PeerList", std::vector<int>(11, 0), Identity(11)));
  Append(lines, ListLines("FilesList", std::vector<int>(8, 0), Identity(8)));
  Append(lines, ListLines("PieceList", std::vector<int>(6, 0), Identity(6)));
  EXPECT_EQ(TempFolder::Read(SysFilesDir + "MainWin.dat"), Join(lines));
  // No temporary file is left beside it.
  int entries = 0;
  // The single entry expected is MainWin.dat itself.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(SysFilesDir)) ++entries;
  EXPECT_EQ(entries, 1);
}

// Every key set to a value of its own reads into the record and writes back byte for byte.
TEST_F(MainWinFile, EveryKeySetRoundTripsByteForByte) {
  // The folders must exist before the load: a relative folder that is not found under the program
  // folder is left relative, and the absolute paths expected below would not come out.
  fs::create_directories(Dir() + "Data/Torrents");
  // Speed_CoboBox has to be 0 here. The load ignores the stored value and sets 0, so another
  // number would not come back in the saved file.
  std::vector<std::string> lines{"TorrentDirPath = Data/",
                                 "TorrentFilePath = /srv/files/",
                                 "TorrentSavePath = Data/Torrents/",
                                 "[MainWin]",
                                 "State = 2",
                                 "MainWinVisible = 0",
                                 "WinX = -150",
                                 "WinY = 33",
                                 "WinW = 1024",
                                 "WinH = 768",
                                 "SplitterPos = 222",
                                 "TabPos = 5",
                                 "Speed_CoboBox = 0",
                                 "DomainsName = 0"};
  Append(lines, ListLines("TorrentList", {201, 10, 70, 90, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69},
                          {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  Append(lines, ListLines("TrackerList", {300, 2, 3, 4, 5}, {4, 0, 1, 2, 3}));
  Append(lines, ListLines("PeerList", {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21},
                          {0, 2, 1, 3, 4, 5, 6, 7, 8, 10, 9}));
  Append(lines, ListLines("FilesList", {80, 81, 82, 83, 84, 85, 86, 87}, {7, 6, 5, 4, 3, 2, 1, 0}));
  // The widths include a negative number and 32767, the largest signed 16-bit value, and both must
  // pass through unchanged.
  Append(lines, ListLines("PieceList", {-1, 0, 1, 2, 3, 32767}, {1, 0, 3, 2, 5, 4}));
  const std::string file = Join(lines);
  TempFolder::Write(SysFilesDir + "MainWin.dat", file);

  Misc_LoadMainWindowLayout();
  const MainWindowLayoutRecord& l = MainWindowLayout;
  EXPECT_EQ(l.TorrentDirPath, Dir() + "Data/");
  EXPECT_EQ(l.TorrentFilePath, "/srv/files/");
  EXPECT_EQ(l.TorrentSavePath, Dir() + "Data/Torrents/");
  EXPECT_EQ(l.State, 2);
  EXPECT_EQ(l.MainWinVisible.load(), 0);
  EXPECT_EQ(l.WinX, -150);
  EXPECT_EQ(l.WinW, 1024);
  EXPECT_EQ(l.SplitterPos, 222);
  EXPECT_EQ(l.TabPos, 5);
  EXPECT_EQ(l.DomainsName.load(), 0);
  EXPECT_EQ(l.TorrentColumnWidths[0], 201);
  EXPECT_EQ(l.TorrentColumnOrder[0], 13);
  EXPECT_EQ(l.TrackerColumnOrder[0], 4);
  EXPECT_EQ(l.PeerColumnOrder[9], 10);
  EXPECT_EQ(l.FilesColumnWidths[7], 87);
  EXPECT_EQ(l.PieceColumnWidths[0], -1);
  EXPECT_EQ(l.PieceColumnWidths[5], 32767);

  Misc_SaveMainWindowLayout();
  // The same string serves as input and as expected output, so a key that is dropped, reordered or
  // reformatted on the way fails here.
  EXPECT_EQ(TempFolder::Read(SysFilesDir + "MainWin.dat"), file);
  // The record keeps its folders absolute after the save.
  EXPECT_EQ(l.TorrentDirPath, Dir() + "Data/");
}

// The values are noted in the ui layer and not set in the record, so they can reach the file only
// if the save fetches them from there.
TEST_F(MainWinFile, SaveTakesWhatTheWindowShows) {
  // The closing true is what the file shows as State = 2.
  ui::NotePlacement(MainWindow, ui::Placement{40, 50, 900, 640, true});
  ui::NoteSplitter(210);
  ui::SelectTabPage(3);
  std::vector<int> widths(14, 55), order = Identity(14);
  // Swapping the ends gives 13, 1, 2 .. 12, 0, hence Orderrary1 = 13 followed by Orderrary2 = 1 in
  // the checks below.
  std::swap(order[0], order[13]);
  ui::NoteColumns(TorrentListView, widths, order);
  ui::NoteColumns(PieceListView, {1, 2, 3, 4, 5, 6}, {5, 4, 3, 2, 1, 0});
  Misc_SaveMainWindowLayout();

  const std::string bytes = TempFolder::Read(SysFilesDir + "MainWin.dat");
  // The line ends on both sides make each search match a whole line; without them "WinX = 40"
  // would also be found in "WinX = 400".
  for (const char* line : {"\r\nState = 2\r\n", "\r\nWinX = 40\r\n", "\r\nWinY = 50\r\n",
                           "\r\nWinW = 900\r\n", "\r\nWinH = 640\r\n", "\r\nSplitterPos = 210\r\n",
                           "\r\nTabPos = 3\r\n"})
    EXPECT_NE(bytes.find(line), std::string::npos) << line;
  std::string pieces;
  for (const std::string& l : ListLines("PieceList", {1, 2, 3, 4, 5, 6}, {5, 4, 3, 2, 1, 0}))
    pieces += l + "\r\n";
  // PieceList is the last group, so nothing may follow its lines.
  EXPECT_TRUE(bytes.ends_with(pieces));
  EXPECT_NE(bytes.find("[TorrentList]\r\nColumn1 = 55\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("Orderrary1 = 13\r\nOrderrary2 = 1\r\n"), std::string::npos);
  // The order fetched from the list is kept in the record too.
  EXPECT_EQ(MainWindowLayout.TorrentColumnOrder[0], 13);

  // Read back, the layout is the one saved.
  MainWinFile_Parse("", ProgramDir, MainWindowLayout);
  // The record was set back to its defaults just before, so the values checked next can come only
  // from the file.
  Misc_LoadMainWindowLayout();
  EXPECT_EQ(MainWindowLayout.State, 2);
  EXPECT_EQ(MainWindowLayout.WinW, 900);
  EXPECT_EQ(MainWindowLayout.TabPos, 3);
  EXPECT_EQ(MainWindowLayout.PieceColumnOrder[0], 5);
}

TEST_F(MainWinFile, ValuesAreMaskedAndParsedAsTheFileRuleSays) {
  // TabPos keeps its low three bits: 9 gives 1 and -1 gives 7. DomainsName keeps its lowest bit: 2
  // gives 0 and 3 gives 1. WinX wraps to signed 16 bits: 70000 - 65536 = 4464 and 40000 - 65536 =
  // -25536. A number is read up to the first other character, so 12abc gives 12 and abc gives 0.
  // Group and key names match in any letter case.
  struct Case {
    const char* text;
    int tab, domains, winX, state;
  } cases[] = {
      {"[MainWin]\r\nTabPos = 9\r\nDomainsName = 2\r\n", 1, 0, 100, 0},
      {"[MainWin]\r\nTabPos = -1\r\nDomainsName = 3\r\n", 7, 1, 100, 0},
      {"[mainwin]\r\ntabpos = 6\r\nWINX = 70000\r\n", 6, 1, 4464, 0},
      {"[MainWin]\r\nWinX = 40000\r\nState = 12abc\r\n", 0, 1, -25536, 12},
      {"[MainWin]\r\nWinX = \t-5 \r\nState = abc\r\n", 0, 1, -5, 0},
      // A key is looked up only inside its own group.
      {"TabPos = 4\r\n[Other]\r\nWinX = 7\r\n[MainWin]\r\n", 0, 1, 100, 0},
      {"", 0, 1, 100, 0},
  };
  for (const Case& c : cases) {
    // The record is not reset between cases, so a key missing from the text must go back to its
    // default in the parse itself: TabPos is 6 after the third case and 0 after the fourth.
    MainWinFile_Parse(c.text, Dir(), MainWindowLayout);
    EXPECT_EQ(MainWindowLayout.TabPos, c.tab) << c.text;
    EXPECT_EQ(MainWindowLayout.DomainsName.load(), c.domains) << c.text;
    EXPECT_EQ(MainWindowLayout.WinX, c.winX) << c.text;
    EXPECT_EQ(MainWindowLayout.State, c.state) << c.text;
  }
}

TEST_F(MainWinFile, SpeedPeriodIsNeverRead) {
  TempFolder::Write(SysFilesDir + "MainWin.dat",
                    FileOf({"[MainWin]", "Speed_CoboBox = 3", "TabPos = 2"}));
  // The record holds 2 and the file 3, so the 0 expected after the load can come from neither of
  // them.
  MainWindowLayout.Speed_CoboBox = 2;
  Misc_LoadMainWindowLayout();
  EXPECT_EQ(MainWindowLayout.Speed_CoboBox.load(), 0);
  // Shows that the file really was read and that only the speed period was passed over.
  EXPECT_EQ(MainWindowLayout.TabPos, 2);
  // But the period the user picked is written.
  MainWindowLayout.Speed_CoboBox = 3;
  Misc_SaveMainWindowLayout();
  EXPECT_NE(TempFolder::Read(SysFilesDir + "MainWin.dat").find("\r\nSpeed_CoboBox = 3\r\n"),
            std::string::npos);
}

// The tab argument is written as given, in place of the record's TabPos and without the mask used
// on reading. Parsed again, -1 would become 7.
TEST_F(MainWinFile, TabStripWithoutSelectionWritesMinusOne) {
  EXPECT_NE(MainWinFile_ToBytes(MainWindowLayout, Dir(), -1).find("\r\nTabPos = -1\r\n"),
            std::string::npos);
}

// Spaces and tabs around the value are cut off and a closing slash is added. A relative folder
// becomes absolute if it exists under the program folder and otherwise stays relative.
TEST_F(MainWinFile, FolderRule) {
  fs::create_directories(Dir() + "Downloads");
  // A decoy for the "/tmp/abs" case: code that simply joined the program folder and the stored
  // path would find this folder and return the wrong one.
  fs::create_directories(Dir() + "tmp/abs");
  // The process id in the name keeps test runs going on at the same time from sharing the folder.
  fs::create_directories("/tmp/abs-" + std::to_string(getpid()));
  const std::string absolute = "/tmp/abs-" + std::to_string(getpid()) + "/";
  struct Case {
    std::string stored, loaded;
  } cases[] = {
      {"Downloads", Dir() + "Downloads/"},
      {"Downloads/", Dir() + "Downloads/"},
      {"Missing", "Missing/"},
      {"", Dir()},
      {"  Downloads\t", Dir() + "Downloads/"},
      // An absolute folder stays absolute, even where the same name exists under the program.
      {absolute, absolute},
      {"/tmp/abs", "/tmp/abs/"},
  };
  for (const Case& c : cases) {
    MainWinFile_Parse(FileOf({"TorrentSavePath = " + c.stored}), Dir(), MainWindowLayout);
    EXPECT_EQ(MainWindowLayout.TorrentSavePath, c.loaded) << c.stored;
  }
  // This folder lies outside the temporary one and needs its own removal. The checks above are
  // EXPECT, not ASSERT, so a mismatch does not skip this line.
  fs::remove_all(absolute);
}

TEST_F(MainWinFile, FolderInsideTheProgramFolderFollowsItWhenItMoves) {
  fs::create_directories(Dir() + "old/Data");
  fs::create_directories(Dir() + "old/Kestavine/SysFiles");
  // SysFilesDir does not follow ProgramDir by itself, so the two globals are set together, here
  // and again after the move.
  ProgramDir = Dir() + "old/";
  SysFilesDir = ProgramDir + "Kestavine/SysFiles/";
  Misc_LoadMainWindowLayout();
  // Set after the load, which would otherwise overwrite both paths.
  MainWindowLayout.TorrentSavePath = ProgramDir + "Data/";
  MainWindowLayout.TorrentDirPath = "/elsewhere/";
  Misc_SaveMainWindowLayout();
  const std::string bytes = TempFolder::Read(SysFilesDir + "MainWin.dat");
  EXPECT_TRUE(bytes.starts_with(FileOf({"TorrentDirPath = /elsewhere/",
                                        "TorrentFilePath = Kestavine/TorrentFiles/",
                                        "TorrentSavePath = Data/"})));

  fs::rename(Dir() + "old", Dir() + "new");
  ProgramDir = Dir() + "new/";
  SysFilesDir = ProgramDir + "Kestavine/SysFiles/";
  // Made before the load, because the relative TorrentFilePath turns absolute only when its folder
  // exists.
  fs::create_directories(ProgramDir + "Kestavine/TorrentFiles");
  // Another program folder is used here so that no path from before the move stays in the record.
  MainWinFile_Parse("", "/nowhere/", MainWindowLayout);
  Misc_LoadMainWindowLayout();
  EXPECT_EQ(MainWindowLayout.TorrentSavePath, ProgramDir + "Data/");
  EXPECT_EQ(MainWindowLayout.TorrentFilePath, ProgramDir + "Kestavine/TorrentFiles/");
  EXPECT_EQ(MainWindowLayout.TorrentDirPath, "/elsewhere/");
}

TEST_F(MainWinFile, UnwritableFileShowsTheBoxAndWritesNothing) {
  // A folder in the file's place cannot be replaced by a file.
  fs::create_directories(SysFilesDir + "MainWin.dat/keep");
  Misc_SaveMainWindowLayout();
  // ASSERT stops the test here if no box came, since the next lines read boxes[0].
  ASSERT_EQ(prompts_->boxes.size(), 1u);
  EXPECT_EQ(prompts_->boxes[0].text, "Ошибка при сохранении настроек программы!");
  EXPECT_EQ(prompts_->boxes[0].title, "Kestavine 1.2 x64");
  EXPECT_EQ(prompts_->boxes[0].icon, ui::BoxIcon::Warning);
  EXPECT_TRUE(fs::is_directory(SysFilesDir + "MainWin.dat/keep"));
  // The folder standing in for the file is the one entry allowed, so a failed save must clear away
  // its temporary file as well.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(SysFilesDir)) ++entries;
  EXPECT_EQ(entries, 1);

  // A read-only folder: the old file stays as it was.
  fs::remove_all(SysFilesDir + "MainWin.dat");
  TempFolder::Write(SysFilesDir + "MainWin.dat", "old");
  // Without write permission on the folder no file can be created or renamed in it, yet an
  // existing file could still be written in place. The old text therefore survives only if the
  // save goes through a new file.
  fs::permissions(SysFilesDir, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(SysFilesDir.c_str(), W_OK) != 0) {  // root writes anyway
    Misc_SaveMainWindowLayout();
    // The list still holds the box from the first half of the test, so one more makes two.
    EXPECT_EQ(prompts_->boxes.size(), 2u);
    EXPECT_EQ(TempFolder::Read(SysFilesDir + "MainWin.dat"), "old");
  }
  // Write permission is given back so that the folder's contents can be removed afterwards.
  fs::permissions(SysFilesDir, fs::perms::owner_all);
}

}  // namespace
