#include "gui/add_torrent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/globals.h"
#include "core/misc.h"
#include "gui/controls.h"
#include "gui/layout.h"
#include "gui/mainwin_file.h"
#include "platform/files.h"
#include "registry/registry_fixture.h"

namespace {

using regtest::FileSpec;
using regtest::TorrentSpec;

struct Box {
  std::string title, text;
  ui::BoxIcon icon;
  ui::BoxButtons buttons;
  bool defaultNo;
};

// Boxes are recorded; questions take the next scripted answer (No when none is left).
class Prompts : public ui::PromptService {
 public:
  // Locked because the add may run on another thread than the test. A box without a Yes/No choice
  // returns Ok and takes no answer, so the script lists answers for questions alone, in the order
  // they are asked.
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon,
              ui::BoxButtons buttons, bool defaultNo) override {
    std::lock_guard<std::mutex> lk(m);
    boxes.push_back({title, text, icon, buttons, defaultNo});
    if (buttons != ui::BoxButtons::YesNo) return ui::AnswerOk;
    if (answers.empty()) return ui::AnswerNo;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string Input(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  std::string PickFolder(const std::string& title, const std::string& start) override {
    pickTitle = title;
    pickStart = start;
    return folderAnswer;
  }
  // With no answer set the choice comes back without files, as when the user cancels the
  // requester.
  ui::FileChoice SaveFile(const std::string&, const std::string& start,
                          const std::vector<ui::FileFilter>&) override {
    pickStart = start;
    ui::FileChoice c;
    if (!fileAnswer.empty()) c.files.push_back(fileAnswer);
    return c;
  }
  // Returns a copy and clears nothing, so boxes add up over a test; loops that need a fresh count
  // clear the member themselves.
  std::vector<Box> Boxes() {
    std::lock_guard<std::mutex> lk(m);
    return boxes;
  }
  std::mutex m;
  std::vector<Box> boxes;
  std::deque<int> answers;
  std::string folderAnswer, fileAnswer, pickTitle, pickStart;
};

// One scripted step of the dialog: the event and what the user set before it.
struct Step {
  // The edit works on the dialog's kept state, so what one step sets is still there in the next.
  AddDialogEvent event;
  std::function<void(AddDialogState&)> edit;
};

// Stands in for the dialog and the progress window: it records what the flow shows and plays back
// the steps as the user's actions. Fill in the steps before AddTorrent_Run, and read the records
// after it.
class ScriptedWindows : public AddTorrentWindows {
 public:
  void ProgressOpen(const std::string& text, int range) override {
    progressText = text;
    progressRange = range;
    progressOpen = true;
  }
  void ProgressSet(int value) override { progressValues.push_back(value); }
  bool ProgressCancelAsked() override {
    // Asks to cancel while the last reported value is the chosen file. The flow must have reported
    // a value before it polls, as back() on an empty vector is undefined; with the default of -1
    // the vector is not touched.
    return cancelAtFile >= 0 && progressValues.back() == cancelAtFile;
  }
  void ProgressClose() override { progressOpen = false; }
  bool DialogOpen(const AddDialogContent& c) override {
    // A failed creation leaves no trace, so opened stays false and the content stays empty.
    if (failCreate) return false;
    opened = true;
    content = c;
    state.SavePath = c.SavePath;
    // Runs on the flow's own thread, so a test can hold the add here with the dialog open.
    if (onOpen) onOpen();
    return true;
  }
  AddDialogEvent DialogWait(AddDialogState* s) override {
    // An empty script counts as Cancel. This ends a flow whose last OK was refused, which would
    // otherwise go on waiting for events.
    if (steps.empty()) return AddDialogCancel;
    Step st = steps.front();
    steps.pop_front();
    if (st.edit) st.edit(state);
    *s = state;
    return st.event;
  }
  // Written into the state the next wait hands out, as a real field would keep the path that the
  // browse button put there.
  void DialogSetSavePath(const std::string& path) override { state.SavePath = path; }
  void DialogHide() override { hidden = true; }
  void DialogClose() override { closed = true; }

  std::deque<Step> steps;
  std::function<void()> onOpen;
  bool failCreate = false;
  int cancelAtFile = -1;
  bool opened = false, hidden = false, closed = false, progressOpen = false;
  std::string progressText;
  int progressRange = 0;
  std::vector<int> progressValues;
  AddDialogContent content;
  AddDialogState state;
};

// An empty path means "accept what was offered", not "clear the field"; a test that wants an empty
// field must give an edit of its own.
Step Ok(std::string path = {}) {
  if (path.empty()) return {AddDialogOk, nullptr};
  return {AddDialogOk, [path](AddDialogState& s) { s.SavePath = path; }};
}

plat::DriveInfo Roomy(const std::string&) {
  plat::DriveInfo d;
  d.Type = 1;
  d.FreeKnown = true;
  // The cast comes before the shift, because shifting a 32-bit 1 by 40 is undefined. The result is
  // 1 TiB, far more than these torrents need.
  d.FreeBytes = int64_t(1) << 40;
  return d;
}

// Gives a flow test an empty processing list, default settings, no remembered folder and a drive
// with room, so that a refusal comes from what the test itself sets up.
class AddFlow : public regtest::ProgramFolder {
 protected:
  void SetUp() override {
    regtest::ProgramFolder::SetUp();
    p_ = std::make_shared<Prompts>();
    ui::SetPromptService(p_);
    saved_ = AddTorrentHooks;
    AddTorrentHooks.QueryDrive = Roomy;
    MainWindowLayout.TorrentSavePath.clear();
    Settings = SettingsRecord{};
    ProcessingList.clear();
  }
  void TearDown() override {
    AddTorrentHooks = saved_;
    // However an add ended, it must have taken its entry out of the processing list; a leftover
    // would make the next add of that torrent look like one still in progress.
    EXPECT_TRUE(ProcessingList.empty());
    regtest::ProgramFolder::TearDown();
  }
  // The default name is the same for each call, so a second torrent replaces the first file. Give
  // a name when two must exist at once.
  std::string Write(const TorrentSpec& t, const std::string& file = "t.torrent") {
    const std::string p = root_.string() + "/" + file;
    regtest::WriteFile(p, t.Bytes());
    return p;
  }
  std::string Dir() const { return root_.string() + "/"; }

  std::shared_ptr<Prompts> p_;
  AddTorrentHooksRecord saved_;
};

// Spreads the files over the folders d0, d1 and d2 by index, so file 4 is d1/f4.bin. The index in
// the name keeps paths distinct, which matters because the file tree drops repeated ones.
TorrentSpec Multi(const std::string& name, int files) {
  TorrentSpec t;
  t.name = name;
  t.multi = true;
  for (int i = 0; i < files; ++i)
    t.files.push_back({{"d" + std::to_string(i % 3), "f" + std::to_string(i) + ".bin"},
                       regtest::Data(100 + i, static_cast<uint8_t>(i))});
  t.trackers = {"http://127.0.0.1:1/announce"};
  return t;
}

TorrentSpec Single(const std::string& name) {
  TorrentSpec t;
  t.name = name;
  t.files.push_back({{name}, regtest::Data(40000, 3)});
  t.trackers = {"http://127.0.0.1:1/announce"};
  return t;
}

// ---- the rules ---------------------------------------------------------------------------------

TEST(AddTorrentRules, FileTreeNestsFoldersInTheTorrentsOrder) {
  TorrentMeta m;
  m.MultiFile = 1;
  for (auto p : std::vector<std::vector<std::string>>{
           {"a", "x", "1"}, {"b", "1"}, {"b", "x", "2"}, {"b", "x", "2"}, {"c.TXT"}})
    m.Files.push_back({1, p});
  // The tree is a flat list in which Parent is the index of an earlier row, or -1 at the top. For
  // b/x/2 the row "b" at 3 is reused, a new "x" goes in at 5 with parent 3, and "2" at 6 with
  // parent 5. The "x" under "a" is a different folder, so names are matched within their parent.
  // Extensions come out in lower case, and folders have none.
  std::vector<AddFileNode> t = AddTorrent_FileTree(m);
  struct Want {
    const char* text;
    int parent;
    bool folder;
    const char* ext;
  } want[] = {{"a", -1, true, ""}, {"x", 0, true, ""}, {"1", 1, false, ""},
              {"b", -1, true, ""}, {"1", 3, false, ""}, {"x", 3, true, ""},
              {"2", 5, false, ""}, {"c.TXT", -1, false, "txt"}};
  ASSERT_EQ(t.size(), std::size(want));  // the repeated b/x/2 adds nothing
  for (size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].Text, want[i].text);
    EXPECT_EQ(t[i].Parent, want[i].parent);
    EXPECT_EQ(t[i].Folder, want[i].folder);
    EXPECT_EQ(t[i].Extension, want[i].ext);
  }
  TorrentMeta s;
  s.Files.push_back({5, {"movie.Mkv"}});
  t = AddTorrent_FileTree(s);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Extension, "mkv");
  EXPECT_FALSE(t[0].Folder);
}

// A multi-file torrent is titled by its Name, a single file by its path, even when Name is set.
// With no name the " - " goes too, so the title does not begin with a dash.
TEST(AddTorrentRules, TitlesAndNames) {
  TorrentMeta m;
  m.MultiFile = 1;
  EXPECT_EQ(AddTorrent_ShortTitle(AddTorrent_NamePrefix(m)), "добавление торрента.");
  EXPECT_EQ(AddTorrent_LongTitle(AddTorrent_NamePrefix(m)),
            "Kestavine 1.2 x64  добавление торрента.");
  m.Name = "Музыка";
  EXPECT_EQ(AddTorrent_ShortTitle(AddTorrent_NamePrefix(m)), "Музыка - добавление торрента.");
  TorrentMeta s;
  s.Name = "ignored";
  s.Files.push_back({1, {"one.iso"}});
  EXPECT_EQ(AddTorrent_LongTitle(AddTorrent_NamePrefix(s)),
            "Kestavine 1.2 x64  one.iso - добавление торрента.");
}

// The name is added unless the path already ends in it, so applying the rule to its own result
// does not nest T in T.
TEST(AddTorrentRules, SavePathAppendsTheNameOfAMultiFileTorrent) {
  TorrentMeta m;
  m.MultiFile = 1;
  m.Name = "T";
  EXPECT_EQ(AddTorrent_SavePathFor("/d/", m), "/d/T/");
  EXPECT_EQ(AddTorrent_SavePathFor("/d/T/", m), "/d/T/");  // already there
  EXPECT_EQ(AddTorrent_SavePathFor("/d/t/", m), "/d/t/T/");  // case counts
  m.Name.clear();
  EXPECT_EQ(AddTorrent_SavePathFor("/d/", m), "/d/");
  TorrentMeta s;
  s.Files.push_back({1, {"f.bin"}});
  EXPECT_EQ(AddTorrent_SavePathFor("/d/", s), "/d/f.bin");
}

class AddTorrentFolders : public regtest::ProgramFolder {};

// Tries three folders in turn: the remembered one if it exists, then the torrent files folder,
// then the program folder. The choice is stored with a closing slash, so later calls can append a
// name directly.
TEST_F(AddTorrentFolders, DefaultFolderRuleAndItIsRemembered) {
  const std::string other = root_.string() + "/other";
  std::filesystem::create_directories(other);
  MainWindowLayout.TorrentSavePath = other;
  EXPECT_EQ(AddTorrent_DefaultFolder(), other + "/");
  EXPECT_EQ(MainWindowLayout.TorrentSavePath, other + "/");
  MainWindowLayout.TorrentSavePath = root_.string() + "/missing/";
  EXPECT_EQ(AddTorrent_DefaultFolder(), TorrentFilesDir());
  std::filesystem::remove_all(TorrentFilesDir());
  MainWindowLayout.TorrentSavePath.clear();
  EXPECT_EQ(AddTorrent_DefaultFolder(), ProgramDir);
  EXPECT_EQ(MainWindowLayout.TorrentSavePath, ProgramDir);
}

// The exit save of MainWin.dat reads the folder under the Layout_ guard: an add thread storing
// it must wait for that guard, never write beside it.
TEST_F(AddTorrentFolders, TheRememberedFolderWaitsForTheLayoutGuard) {
  const std::string held = root_.string() + "/held/";
  std::filesystem::create_directories(held);
  Layout_SetFolder(&MainWindowLayoutRecord::TorrentSavePath, held);
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"remember", [&] { AddTorrent_RememberFolder(root_.string() + "/"); }},
      {"default", [&] { AddTorrent_DefaultFolder(); }},
      {"read", [&] { AddTorrent_RememberedFolder(); }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> done{false};
    std::thread t;
    // The callback runs while the guard is held, and the thread is started inside it so that it
    // meets a locked guard. The join has to wait until the callback has returned; joining inside
    // it would deadlock.
    Layout_UpdateFolder(&MainWindowLayoutRecord::TorrentSavePath, [&](const std::string& f) {
      t = std::thread([&] {
        c.run();
        done = true;
      });
      // Gives the thread time to get past a missing guard. A thread that has not started within 60
      // ms would pass as well, so a pass here is weaker evidence than a failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      EXPECT_FALSE(done.load()) << c.what << " ran while the guard was held";
      return f;
    });
    t.join();
    EXPECT_TRUE(done.load()) << c.what;
  }
  // The first case stored the root folder after the callback had written the held one back. The
  // later cases find an existing folder and leave it as it is.
  EXPECT_EQ(Layout_GetFolder(&MainWindowLayoutRecord::TorrentSavePath), root_.string() + "/");
}

TEST(AddTorrentRules, CreationDateInLocalWholeHours) {
  const char* old = std::getenv("TZ");
  // Copied at once, since the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    int32_t utc;
    const char* want;
  } cases[] = {
      {"UTC0", 1700000000, "14.11.2023  22:13"},
      {"IST-5:30", 1700000000, "15.11.2023  03:13"},  // the half hour is lost
      {"UTC0", 0, ""},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(AddTorrent_DateText(c.utc), c.want) << c.tz;
  }
  // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// The hook receives nothing but the path, so each row passes its drive to FakeDrive through this
// global.
plat::DriveInfo gDrive;
plat::DriveInfo FakeDrive(const std::string&) { return gDrive; }

TEST(AddTorrentRules, PathChecksInOrder) {
  auto saved = AddTorrentHooks;
  AddTorrentHooks.QueryDrive = FakeDrive;
  const char* forbidden = "В пути к файлам присутствуют запрещенные символы!";
  const char* badFolder = "Некорректный путь к папке!\nВыберите другую папку.";
  const std::string longName(300, 'n');
  const std::string stored = plat::DiskFileName(longName);
  struct Case {
    std::string path;
    bool multi;
    int driveType;
    bool freeKnown;
    int64_t free;
    std::string want;  // empty: accepted
    std::string wantPath;
  } cases[] = {
      {"", true, 1, true, 1000, "Не выбрана директория сохранения файлов торрента!", ""},
      {"/", true, 1, true, 1000, badFolder, ""},
      {"//srv/share/", true, 1, true, 1000, badFolder, ""},
      {"/a", true, 1, true, 1000, "", "/a/"},
      {"/file.bin", false, 1, true, 1000, "", "/file.bin"},  // a single file may sit at the root
      {"/a//b/", true, 1, true, 1000, forbidden, ""},
      {"/a/b*/", true, 1, true, 1000, forbidden, ""},
      {"/a/b\x01/", true, 1, true, 1000, forbidden, ""},
      {"/a/../", true, 1, true, 1000, forbidden, ""},
      {"/a/./b/", true, 1, true, 1000, forbidden, ""},
      {"/a/f?.bin", false, 1, true, 1000, forbidden, ""},
      {"/a/", false, 1, true, 1000, forbidden, ""},  // a single file needs a name
      {"/a/b/", true, 3, true, 1000, "На CD/DVD нельзя сохранять файлы!", ""},
      {"a/b/", true, 0, false, 0, "Не найден диск!", ""},
      {"/a/b/", true, 1, false, 0, "Ошибка при определении свободного места на диске!\n\nEIO", ""},
      {"/a/b/", true, 1, true, 100,
       "На выбранном диске недостаточно свободного места для всех файлов!\nТребуется - 100 б\n"
       "Доступно  - 100 б", ""},
      {"/a/b/", true, 1, true, 101, "", "/a/b/"},
      // Typed folder names too long for the disk are kept as stored; a file's own name as typed.
      {"/a/" + longName + "/" + longName, true, 1, true, 1000, "",
       "/a/" + stored + "/" + stored + "/"},
      {"/" + longName + "/" + longName, false, 1, true, 1000, "", "/" + stored + "/" + longName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    gDrive = {};
    gDrive.Type = c.driveType;
    gDrive.FreeKnown = c.freeKnown;
    gDrive.FreeBytes = c.free;
    if (!c.freeKnown) gDrive.ErrorText = "EIO";
    std::string out;
    AddCheckBox box;
    int r = AddTorrent_CheckPath(c.path, c.multi, 100, &out, &box);
    EXPECT_EQ(r, c.want.empty() ? 1 : 0);
    EXPECT_EQ(box.Text, c.want);
    if (r) {
      EXPECT_EQ(out, c.wantPath);
    }
    EXPECT_EQ(box.LongTitle, c.path.empty() ? false : true);
    EXPECT_EQ(box.Error, !c.freeKnown && c.driveType == 1);
  }
  AddTorrentHooks = saved;
}

// Asks the real file system. A path whose folders are still to be created must be answered all the
// same, because the save folder usually does not exist when it is checked; a relative path belongs
// to no drive and gives type 0.
TEST(AddTorrentRules, DriveOfAFolderThatDoesNotExistYet) {
  plat::DriveInfo d = plat::QueryDrive(std::filesystem::temp_directory_path().string() +
                                       "/no/such/folder/");
  EXPECT_NE(d.Type, 0);
  EXPECT_TRUE(d.FreeKnown);
  EXPECT_GT(d.FreeBytes, 0);
  EXPECT_EQ(plat::QueryDrive("relative/path/").Type, 0);
}

// ---- the flow ------------------------------------------------------------------------------------

TEST_F(AddFlow, AcceptedTorrentIsRegisteredUnderTheOfferedFolder) {
  // The paths repeat the tree example above, so three files make seven rows and row 5 is the "x"
  // under "b". The remembered folder is empty, hence the offer starts from the torrent files
  // folder.
  TorrentSpec t = Multi("Album", 3);
  t.files[0].path = {"a", "x", "1"};
  t.files[1].path = {"b", "1"};
  t.files[2].path = {"b", "x", "2"};
  ScriptedWindows w;
  w.steps = {Ok()};
  AddTorrent_Run(Write(t), w);
  EXPECT_EQ(w.content.Title, "Album - добавление торрента.");
  EXPECT_EQ(w.content.SavePath, TorrentFilesDir() + "Album/");
  EXPECT_EQ(w.content.Name, "Album");
  EXPECT_EQ(w.content.Size, Misc_FormatSize(t.Total(), 3));
  ASSERT_EQ(w.content.Files.size(), 7u);
  EXPECT_EQ(w.content.Files[5].Text, "x");
  EXPECT_EQ(w.content.Files[5].Parent, 3);
  EXPECT_TRUE(w.hidden);
  EXPECT_TRUE(w.closed);
  EXPECT_FALSE(w.progressOpen);
  EXPECT_TRUE(p_->Boxes().empty());
  ASSERT_EQ(Torrents.size(), 1u);
  EXPECT_EQ(Torrents.front().Content.SavePath, TorrentFilesDir() + "Album/");
  EXPECT_EQ(Torrents.front().State, StateDownloading);
}

TEST_F(AddFlow, TypedFoldersTooLongForTheDiskAreKeptAsStored) {
  const std::string album = "Альбом " + std::string(300, 'A');
  const std::string typed = std::string(270, 'f');
  const std::string film = "Фильм " + std::string(280, 'k') + ".mkv";
  struct Case {
    TorrentSpec torrent;
    std::string path;  // typed
    std::string save, display, renamed;
  } cases[] = {
      // The folder typed ends with the torrent's own long name, as the one offered does.
      {Multi(album, 2), Dir() + typed + "/" + album,
       Dir() + plat::DiskFileName(typed) + "/" + plat::DiskFileName(album) + "/", album, ""},
      {Single("film.mkv"), Dir() + typed + "/" + film, Dir() + plat::DiskFileName(typed) + "/",
       film, film},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Torrents.clear();
    ScriptedWindows w;
    w.steps = {Ok(c.path)};
    AddTorrent_Run(Write(c.torrent), w);
    EXPECT_TRUE(p_->Boxes().empty());
    ASSERT_EQ(Torrents.size(), 1u);
    EXPECT_EQ(Torrents.front().Content.SavePath, c.save);
    EXPECT_EQ(Torrents.front().DisplayName, c.display);
    EXPECT_EQ(Torrents.front().RenamedFile, c.renamed);
  }
}

TEST_F(AddFlow, FilesSharingADiskPathAreRefusedAsABrokenFile) {
  TorrentSpec t = Multi("Mixed", 2);
  t.files[1].path = t.files[0].path;
  ScriptedWindows w;
  const std::string path = Write(t);
  AddTorrent_Run(path, w);
  auto boxes = p_->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Ошибка в структуре torrent-файла.\n" + path);
  EXPECT_EQ(boxes[0].title, "Kestavine 1.2 x64 —  декодирование torrent-файла.");
  EXPECT_EQ(boxes[0].icon, ui::BoxIcon::Warning);
  EXPECT_FALSE(w.opened);
  EXPECT_TRUE(Torrents.empty());
  EXPECT_TRUE(MainWindowLayout.TorrentSavePath.empty());  // no folder was looked at
}

TEST_F(AddFlow, CancelStoresOnlyTheDefaultFolder) {
  // A missing folder, so that the default rule has to replace it. The replacement is stored even
  // though the dialog is then cancelled.
  MainWindowLayout.TorrentSavePath = "/no/such/folder/";
  ScriptedWindows w;
  w.steps = {{AddDialogCancel, nullptr}};
  AddTorrent_Run(Write(Multi("A", 2)), w);
  EXPECT_TRUE(w.opened);
  EXPECT_TRUE(w.closed);
  // Hiding belongs to an accepted dialog; a cancelled one is closed without it.
  EXPECT_FALSE(w.hidden);
  EXPECT_EQ(MainWindowLayout.TorrentSavePath, TorrentFilesDir());
  EXPECT_TRUE(Torrents.empty());
  EXPECT_TRUE(p_->Boxes().empty());
}

TEST_F(AddFlow, RefusedPathsKeepTheDialogOpenWithTheirBox) {
  TorrentSpec t = Single("film.mkv");
  ScriptedWindows w;
  w.steps = {Ok(""), Ok("/"), Ok("/a//film.mkv")};
  // Ok("") carries no edit and would accept the offered path, so the field is emptied here.
  w.steps[0].edit = [](AddDialogState& s) { s.SavePath.clear(); };
  std::string save = Dir() + "films/renamed.mkv";
  std::filesystem::create_directories(Dir() + "films");
  w.steps.push_back(Ok(save));
  // Replaces the edit made by Ok with one that sets the path, the start tick and the label in a
  // single step.
  w.steps.back().edit = [save](AddDialogState& s) {
    s.SavePath = save;
    s.Start = false;
    s.Label = "Кино";
  };
  AddTorrent_Run(Write(t), w);
  auto boxes = p_->Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, "Не выбрана директория сохранения файлов торрента!");
  // The empty path uses the short title and the two later boxes the long one, following the
  // LongTitle flag of the path check.
  EXPECT_EQ(boxes[0].title, "film.mkv - добавление торрента.");
  EXPECT_EQ(boxes[1].text, "В пути к файлам присутствуют запрещенные символы!");  // no name
  EXPECT_EQ(boxes[2].text, "В пути к файлам присутствуют запрещенные символы!");
  EXPECT_EQ(boxes[2].title, "Kestavine 1.2 x64  film.mkv - добавление торрента.");
  EXPECT_EQ(boxes[2].icon, ui::BoxIcon::Warning);
  EXPECT_EQ(w.content.Name, "");  // a single file shows no name
  ASSERT_EQ(Torrents.size(), 1u);
  // For a single file the accepted path is split: the folder becomes the save path, and the
  // changed name is kept apart in RenamedFile.
  EXPECT_EQ(Torrents.front().Content.SavePath, Dir() + "films/");
  EXPECT_EQ(Torrents.front().RenamedFile, "renamed.mkv");
  EXPECT_EQ(Torrents.front().Label, "Кино");
  EXPECT_EQ(Torrents.front().State, StateStopped);
}

TEST_F(AddFlow, FreeSpaceEqualToTheSizeIsRefused) {
  // Static, so that the lambda below can read it without a capture.
  static int64_t free;
  TorrentSpec t = Multi("F", 2);
  free = t.Total();
  AddTorrentHooks.QueryDrive = [](const std::string&) {
    plat::DriveInfo d;
    d.Type = 1;
    d.FreeKnown = true;
    d.FreeBytes = free;
    return d;
  };
  ScriptedWindows w;
  // One OK is enough: after the refusal the script is empty, which counts as Cancel and ends the
  // run.
  w.steps = {Ok()};
  AddTorrent_Run(Write(t), w);
  auto boxes = p_->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind("На выбранном диске недостаточно свободного места", 0), 0u);
  EXPECT_TRUE(Torrents.empty());
}

TEST_F(AddFlow, SameTorrentWhileOpenIsRefusedThenOfferedTheMerge) {
  TorrentSpec t = Multi("Dup", 2);
  const std::string file = Write(t);
  std::mutex m;
  std::condition_variable cv;
  bool open = false, go = false;
  ScriptedWindows w;
  // Holds the first add inside its open dialog until the test sets go. The wait gives up the
  // mutex, so the test can take it to see open and later to set go.
  w.onOpen = [&] {
    std::unique_lock<std::mutex> lk(m);
    open = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  };
  w.steps = {Ok()};
  std::thread first([&] { AddTorrent_Run(file, w); });
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return open; });
  }
  ScriptedWindows second;
  // Runs on the test's thread while the first add is still open. It must come back by itself after
  // its box, because the first add is released further down.
  AddTorrent_Run(file, second);
  EXPECT_FALSE(second.opened);
  auto boxes = p_->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Выбранный торрент-файл уже обрабатывается программой!");
  EXPECT_EQ(boxes[0].title, "Dup - добавление торрента.");
  {
    std::lock_guard<std::mutex> lk(m);
    // Set under the mutex, so the waiting thread cannot miss the change between its check and its
    // sleep.
    go = true;
  }
  cv.notify_all();
  first.join();
  ASSERT_EQ(Torrents.size(), 1u);

  // Registered now: the same torrent with one more tracker is offered the merge.
  t.trackers.push_back("http://127.0.0.1:2/announce");
  // The info hash covers the info dictionary and not the trackers, so this file is still the same
  // torrent.
  p_->answers = {ui::AnswerYes};
  ScriptedWindows third;
  AddTorrent_Run(Write(t, "t2.torrent"), third);
  EXPECT_FALSE(third.opened);
  boxes = p_->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "Торрент уже зарегистрирован в программе.\nДобавить список трекеров?");
  EXPECT_EQ(boxes[1].buttons, ui::BoxButtons::YesNo);
  EXPECT_FALSE(boxes[1].defaultNo);
  // The tracker both files share is not added twice: one old and one new make two.
  EXPECT_EQ(Torrents.front().Trackers.size(), 2u);
}

TEST_F(AddFlow, ManyFilesAskFirstAndShowProgress) {
  // The question starts above 200 files. The first answer is for going on at all, the second for
  // the cancel at file 5, where No resumes the work and Yes ends it without a dialog.
  struct Case {
    int files;
    std::deque<int> answers;
    int cancelAt;
    bool asked, opened;
  } cases[] = {
      {200, {}, -1, false, true},
      {201, {ui::AnswerNo}, -1, true, false},
      {201, {ui::AnswerYes}, -1, true, true},
      {201, {ui::AnswerYes, ui::AnswerNo}, 5, true, true},   // cancel, then go on
      {201, {ui::AnswerYes, ui::AnswerYes}, 5, true, false},  // cancel confirmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    p_->boxes.clear();
    // A copy, since the prompts use up their answers while the checks below still read the row's
    // own.
    p_->answers = c.answers;
    ScriptedWindows w;
    w.cancelAtFile = c.cancelAt;
    // Cancelling keeps the torrent out of the list, so the next row is not met as one already
    // registered.
    w.steps = {{AddDialogCancel, nullptr}};
    AddTorrent_Run(Write(Multi("Many", c.files)), w);
    auto boxes = p_->Boxes();
    EXPECT_EQ(w.opened, c.opened);
    EXPECT_FALSE(w.progressOpen);
    if (!c.asked) {
      EXPECT_TRUE(boxes.empty());
      EXPECT_TRUE(w.progressValues.empty());
      continue;
    }
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "В торренте много файлов (201) и их обработка может занять "
                             "продолжительное время.\nПродолжить?");
    EXPECT_TRUE(boxes[0].defaultNo);
    if (c.answers.front() == ui::AnswerYes) {
      EXPECT_EQ(w.progressText, "Обработка торрента - \"Many\"");
      EXPECT_EQ(w.progressRange, 201);
    }
    if (c.cancelAt >= 0) {
      ASSERT_EQ(boxes.size(), 2u);
      EXPECT_EQ(boxes[1].text, "Прервать обработку торрента\n\"Many\"?");
      EXPECT_TRUE(boxes[1].defaultNo);
      // Values are file indexes from 0: a confirmed cancel stops at 5, a full run ends at 200, the
      // last of 201 files.
      EXPECT_EQ(w.progressValues.back(), c.answers.back() == ui::AnswerYes ? 5 : 200);
    }
  }
}

TEST_F(AddFlow, BrowseChoosesTheFolderAndRemembersIt) {
  std::filesystem::create_directories(Dir() + "dl");
  p_->folderAnswer = Dir() + "dl";
  ScriptedWindows w;
  w.steps = {{AddDialogBrowse, nullptr}, {AddDialogCancel, nullptr}};
  AddTorrent_Run(Write(Multi("M", 2)), w);
  EXPECT_EQ(p_->pickTitle, "Выберите место расположения файлов");
  EXPECT_EQ(p_->pickStart, TorrentFilesDir());
  // The field gets the chosen folder plus the torrent's name, while the folder alone is
  // remembered. Otherwise the next torrent would be offered a place inside this one.
  EXPECT_EQ(w.state.SavePath, Dir() + "dl/M/");
  EXPECT_EQ(MainWindowLayout.TorrentSavePath, Dir() + "dl/");

  // A folder that does not exist changes nothing.
  p_->folderAnswer = Dir() + "nothing";
  ScriptedWindows w2;
  w2.steps = {{AddDialogBrowse, nullptr}, {AddDialogCancel, nullptr}};
  AddTorrent_Run(Write(Multi("M", 2)), w2);
  // The path comes from the folder remembered in the first part; the missing folder has replaced
  // neither the field nor the memory.
  EXPECT_EQ(w2.state.SavePath, Dir() + "dl/M/");

  // A single file: the save-file requester starts at the field, its folder is remembered.
  std::filesystem::create_directories(Dir() + "films");
  p_->fileAnswer = Dir() + "films/other.mkv";
  ScriptedWindows w3;
  w3.steps = {{AddDialogBrowse, nullptr}, {AddDialogCancel, nullptr}};
  AddTorrent_Run(Write(Single("one.mkv")), w3);
  EXPECT_EQ(p_->pickStart, Dir() + "dl/one.mkv");
  EXPECT_EQ(w3.state.SavePath, Dir() + "films/other.mkv");
  EXPECT_EQ(MainWindowLayout.TorrentSavePath, Dir() + "films/");
}

TEST_F(AddFlow, FailuresAndLockBusyAreReported) {
  // Static for the same reason as above: the replacement hook captures nothing and reads the row's
  // values from here.
  static int result;
  static uint8_t busy;
  AddTorrentHooks.Add = [](const std::string&, const std::string&, bool, bool, int64_t,
                           const TorrentMeta&, const std::string&, std::string_view,
                           uint8_t& lockBusy) {
    lockBusy = busy;
    return result;
  };
  struct Case {
    int result;
    uint8_t busy;
    uint8_t balloons;
    bool box, balloon;
  } cases[] = {{0, 0, 1, true, false}, {1, 1, 1, false, true}, {1, 1, 0, false, false}};
  ui::SetTrayAvailable(true);
  ui::TrayAdd(ImageTray);
  for (const Case& c : cases) {
    p_->boxes.clear();
    result = c.result;
    busy = c.busy;
    Settings.BalloonTray = c.balloons;
    // Throws away changes from the setup and the row before, so a balloon found below comes from
    // this run. No clock step is made: the balloon is there as soon as the flow returns.
    ui::TakeChanges();
    ScriptedWindows w;
    w.steps = {Ok()};
    AddTorrent_Run(Write(Multi("L", 2)), w);
    auto boxes = p_->Boxes();
    ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(boxes[0].text, "Произошла ошибка при добавлении торрента!");
    }
    bool balloon = false;
    for (const ui::Change& ch : ui::TakeChanges())
      if (ch.kind == ui::Change::Balloon) {
        balloon = true;
        EXPECT_EQ(ch.text, "Добавление торрента.");
        EXPECT_EQ(ch.text2, "Произошла ошибка при захвате мьютекса.");
        EXPECT_EQ(ch.value, 3);
      }
    EXPECT_EQ(balloon, c.balloon);
    EXPECT_TRUE(w.closed);
  }
  ui::ResetForTests();
}

TEST_F(AddFlow, EarlyEndsShowTheirBoxes) {
  ScriptedWindows w;
  AddTorrent_Run(Dir() + "missing.torrent", w);  // silent
  regtest::WriteFile(Dir() + "empty.torrent", "");
  AddTorrent_Run(Dir() + "empty.torrent", w);  // silent
  AddTorrent_Run(Dir(), w);  // a folder: silent
  EXPECT_TRUE(p_->Boxes().empty());
  regtest::WriteFile(Dir() + "bad.torrent", "not bencode");
  AddTorrent_Run(Dir() + "bad.torrent", w);
  ASSERT_EQ(p_->Boxes().size(), 1u);
  EXPECT_EQ(p_->Boxes()[0].title.rfind("Kestavine 1.2 x64", 0), 0u);  // the reader's box
  ScriptedWindows broken;
  // The window cannot be created, so the flow must report it and still leave the processing list
  // empty, which TearDown checks.
  broken.failCreate = true;
  AddTorrent_Run(Write(Multi("W", 2)), broken);
  ASSERT_EQ(p_->Boxes().size(), 2u);
  EXPECT_EQ(p_->Boxes()[1].text, "Ошибка при создании окна");
  EXPECT_EQ(p_->Boxes()[1].title, "Kestavine 1.2 x64  W - добавление торрента.");
  EXPECT_FALSE(w.opened);
}

}  // namespace

// ---- the real windows, through the layer ----------------------------------------------------------

namespace {

// Looks every 10 ms for about five seconds and once more at the end. The forms appear on other
// threads, so the tests wait for a state instead of a fixed time.
bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Posts the event for the window's thread to pick up instead of calling a handler, so the effect
// comes later: wait for it or join the thread before checking.
void Click(int window, int id) {
  ui::Event e;
  e.window = window;
  e.kind = ui::EventClick;
  e.control = ui::Control(window, id);
  ui::PostEvent(e);
}

// A key belongs to the window and not to a control, and its code travels in the command field.
void Key(int window, int key) {
  ui::Event e;
  e.window = window;
  e.kind = ui::EventKey;
  e.command = key;
  ui::PostEvent(e);
}

class AddForms : public AddFlow {
 protected:
  void SetUp() override {
    AddFlow::SetUp();
    // Runs after the base SetUp has installed the prompts. They have to stay in place, because the
    // progress test reads its boxes from them.
    ui::ResetForTests();
  }
  void TearDown() override {
    ui::ResetForTests();
    AddFlow::TearDown();
  }
};

TEST_F(AddForms, TwoDialogsAtOnceEachDrivenByItsThread) {
  TorrentSpec a = Multi("Первый", 3);
  a.files[0].path = {"a", "x", "1.Txt"};
  a.files[1].path = {"b", "1"};
  a.files[2].path = {"b", "x", "2"};
  TorrentSpec b = Single("<b>bold<b>.bin");
  const std::string fa = Write(a, "a.torrent"), fb = Write(b, "b.torrent");
  std::thread ta([&] { Window_AddTorrentThread(std::make_unique<AddTorrentRequest>(AddTorrentRequest{fa})); });
  // The first dialog must be up before the second thread starts; otherwise either thread could
  // take slot 0 and the checks would look at the wrong window.
  ASSERT_TRUE(WaitUntil([] { return ui::WindowVisible(ui::WindowNumber(AddTorrentWindow, 0)); }));
  std::thread tb([&] { Window_AddTorrentThread(std::make_unique<AddTorrentRequest>(AddTorrentRequest{fb})); });
  const int w0 = ui::WindowNumber(AddTorrentWindow, 0), w1 = ui::WindowNumber(AddTorrentWindow, 1);
  ASSERT_TRUE(WaitUntil([&] { return ui::WindowVisible(w1); }));

  auto form = ui::FormOf(w0);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->title, "Первый - добавление торрента.");
  EXPECT_EQ(form->width, 373);
  EXPECT_EQ(form->height, 388);
  EXPECT_EQ(ui::GetText(ui::Control(w0, 2)), TorrentFilesDir() + "Первый/");
  EXPECT_EQ(ui::GetValue(ui::Control(w0, 4)), 1);  // start ticked
  EXPECT_EQ(ui::GetValue(ui::Control(w0, 5)), 0);  // check not skipped
  EXPECT_FALSE(ui::ControlEnabled(ui::Control(w0, 10)));
  std::vector<ui::TreeItem> items = ui::TreeItems(ui::Control(w0, 9));
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].text, "a");
  EXPECT_EQ(items[0].image, ImageFolder);
  // Items refer to their parents by id, not by row, so the ids of earlier rows are compared.
  EXPECT_EQ(items[2].parent, items[1].id);
  EXPECT_EQ(items[2].image, ui::ListExtensionIcon(ui::Control(w0, 9), "txt"));
  EXPECT_EQ(items[5].text, "x");
  EXPECT_EQ(items[5].parent, items[3].id);
  EXPECT_EQ(items[6].parent, items[5].id);
  // A name that looks like markup is just text.
  EXPECT_EQ(ui::FormOf(w1)->title, "<b>bold<b>.bin - добавление торрента.");
  EXPECT_EQ(ui::TreeItems(ui::Control(w1, 9))[0].text, "<b>bold<b>.bin");

  // The second is cancelled with Escape, the first accepted (Enter) with what the user typed
  // and ticked.
  Key(w1, ui::KeyEscape);
  // The second thread ends while the first dialog stays open: a key must reach just the window it
  // was posted to.
  tb.join();
  EXPECT_FALSE(ui::WindowBuilt(w1));
  ui::TakeChanges();  // the bridge showed the form: the user's input now counts
  const std::string save = Dir() + "here/";
  std::filesystem::create_directories(save);
  ui::NoteText(ui::Control(w0, 2), save);
  ui::NoteValue(ui::Control(w0, 4), 0);
  ui::NoteText(ui::Control(w0, 7), "метка");
  Key(w0, ui::KeyEnter);
  ta.join();
  EXPECT_FALSE(ui::WindowBuilt(w0));
  ASSERT_EQ(Torrents.size(), 1u);
  EXPECT_EQ(Torrents.front().Content.SavePath, save);
  EXPECT_EQ(Torrents.front().State, StateStopped);
  EXPECT_EQ(Torrents.front().Label, "метка");
}

TEST_F(AddForms, ADialogTakenAwayEndsItsThread) {
  const std::string f = Write(Multi("Gone", 2));
  const int w0 = ui::WindowNumber(AddTorrentWindow, 0);
  std::thread t([&] { Window_AddTorrentThread(std::make_unique<AddTorrentRequest>(AddTorrentRequest{f})); });
  ASSERT_TRUE(WaitUntil([&] { return ui::WindowVisible(w0); }));
  // Takes the window's event queue from the waiting thread and then the window itself. The wait
  // has to notice this and end as a cancel, or the join below would never return.
  ui::WindowEventsToThread(w0, false);
  ui::DestroyWindow(w0);
  t.join();
  EXPECT_TRUE(Torrents.empty());
}

TEST_F(AddForms, ProgressWindowCancelAsksAndEnds) {
  // The first Yes lets the work begin on more than 200 files, the second confirms the cancel.
  p_->answers = {ui::AnswerYes, ui::AnswerYes};
  const std::string f = Write(Multi("Many", 300));
  const int pw = ui::WindowNumber(AddProgressWindow, 0);
  // The click waits in the window's queue until the thread polls it, before the first file.
  ui::WindowEventsToThread(pw, true);
  Click(pw, 3);
  std::thread t([&] { Window_AddTorrentThread(std::make_unique<AddTorrentRequest>(AddTorrentRequest{f})); });
  t.join();
  EXPECT_FALSE(ui::WindowBuilt(pw));
  // The cancel comes before the dialog is built, so neither window may be left behind.
  EXPECT_FALSE(ui::WindowBuilt(ui::WindowNumber(AddTorrentWindow, 0)));
  auto boxes = p_->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "Прервать обработку торрента\n\"Many\"?");
  EXPECT_TRUE(Torrents.empty());
}

}  // namespace
