// Start-up and shutdown of the program: identity, folder rule, command-line files, shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/instance.h"
#include "core/main.h"
#include "platform/hash.h"
#include "platform/ui/ui.h"

namespace {

namespace fs = std::filesystem;

// One recorded message box. The default-button flag and the button set are not kept, so tests can
// check text, title and icon only.
struct Box {
  std::string text, title;
  ui::BoxIcon icon;
};

// Stands in for the user: a box is recorded and answered at once, so code under test never blocks
// on a prompt. The file and folder pickers are not overridden and therefore keep the base class's
// "cancelled" answer.
class ScriptedPrompts : public ui::PromptService {
 public:
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon,
              ui::BoxButtons, bool) override {
    // The prompt interface may be called from any thread, so the list is written under the mutex.
    std::lock_guard<std::mutex> lock(mu);
    boxes.push_back({text, title, icon});
    // OK is the answer even to a yes/no box, where it equals neither AnswerYes (6) nor AnswerNo
    // (7).
    return ui::AnswerOk;
  }
  std::string Input(const std::string&, const std::string&, const std::string&) override {
    // Empty text is how an input box reports that it was cancelled.
    return {};
  }
  // Returns a copy made under the lock, so a test can index the result while other threads may
  // still add boxes.
  std::vector<Box> Boxes() {
    std::lock_guard<std::mutex> lock(mu);
    return boxes;
  }
  std::mutex mu;
  std::vector<Box> boxes;
};

// A fresh program folder: the program file is <tmp>/kestavine; boxes are recorded.
class ProgramFolder : public ::testing::Test {
 protected:
  // Saves the three pieces of process-wide state that tests change (program path, prompt service,
  // hooks) before a test body runs; TearDown puts them back.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/kv-startup-XXXXXX";
    root_ = mkdtemp(tmpl);
    saved_ = ProgramFile;
    // The program file itself is never created. Its path ends in lower-case "kestavine", while the
    // data folder beside it is "Kestavine", so the two names differ on a case-sensitive file
    // system.
    Main_SetProgramPaths(root_ + "/kestavine");
    prompts_ = std::make_shared<ScriptedPrompts>();
    previous_ = ui::SetPromptService(prompts_);
    savedHooks_ = Hooks;
  }
  // Hooks go back first, so lambdas installed by this test are gone before the folder disappears.
  void TearDown() override {
    Hooks = savedHooks_;
    ui::SetPromptService(previous_);
    // When no program path was set before the test, a path that does not exist is used, so later
    // code does not keep pointing into the deleted folder.
    Main_SetProgramPaths(saved_.empty() ? "/nonexistent/kestavine" : saved_);
    std::error_code ec;
    // Owner rights are restored on the root before deletion, since entries cannot be removed from
    // a directory without write permission. The error code overloads keep a failed clean-up from
    // throwing out of TearDown.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on. Binary mode keeps the bytes unchanged.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string root_, saved_;
  std::shared_ptr<ScriptedPrompts> prompts_;
  std::shared_ptr<ui::PromptService> previous_;
  ProgramHooks savedHooks_;
};

// Plain ASCII ranges, so the result does not depend on the locale and a negative char is simply
// rejected, where std::isalnum would need a cast.
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Repeats the generation 300 times because the values vary: a character outside the alphabet or a
// key above the limit could be missed by a single run.
TEST(Identity, PeerIdAndAnnounceKeyHaveTheirFormat) {
  std::string first;
  bool differs = false;
  for (int i = 0; i < 300; ++i) {
    Main_MakeIdentity();
    // A fatal assertion, because the loop below indexes up to position 19: 8 fixed prefix
    // characters plus 12 generated ones.
    ASSERT_EQ(LocalPeerId.size(), 20u);
    EXPECT_EQ(LocalPeerId.substr(0, 8), "-kx1200-");
    for (size_t k = 8; k < 20; ++k) ASSERT_TRUE(IsAlnum(LocalPeerId[k])) << LocalPeerId;
    EXPECT_EQ(std::string(LocalPeerIdBytes.begin(), LocalPeerIdBytes.end()), LocalPeerId);
    // 2147483647 is 0x7FFFFFFF, so the key has to fit a signed 32-bit integer as well.
    ASSERT_LE(AnnounceKey, 2147483647u);
    EXPECT_EQ(AnnounceKeyText, Main_AnnounceKeyText(AnnounceKey));
    // One identity that differs from the first is enough. Requiring all 300 to be distinct would
    // test more than the format needs.
    if (i == 0) first = LocalPeerId;
    else if (LocalPeerId != first) differs = true;
  }
  EXPECT_TRUE(differs);
}

TEST(Identity, AnnounceKeyTextIsEightUpperHexDigits) {
  const struct {
    uint32_t key;
    // The cases cover zero, padding (0xABC gives five zeros and then ABC), lower-case input digits
    // coming out in upper case, and the largest key the identity test accepts.
    const char* text;
  } cases[] = {{0, "00000000"},          {1, "00000001"},          {0xABC, "00000ABC"},
               {0x1234abcd, "1234ABCD"}, {0x7FFFFFFF, "7FFFFFFF"}, {0x0F0F0F0F, "0F0F0F0F"}};
  for (const auto& c : cases) EXPECT_EQ(Main_AnnounceKeyText(c.key), c.text) << c.key;
}

TEST(FatalError, MessageTextWithAndWithoutSourcePosition) {
  EXPECT_EQ(Main_FatalErrorText("core/x.cpp", 42, "bad_alloc"),
            "Во время работы программы произошла ошибка в строке 42, файла: \ncore/x.cpp"
            "\n\nТип ошибки: \"bad_alloc\"."
            "\n\nПросьба сообщить разработчику о ней для устранения данной ошибки.");
  // A null file name drops the whole position phrase, including the line number; the error type
  // and the closing request stay the same.
  EXPECT_EQ(Main_FatalErrorText(nullptr, 0, "std::terminate"),
            "Во время работы программы произошла ошибка"
            "\n\nТип ошибки: \"std::terminate\"."
            "\n\nПросьба сообщить разработчику о ней для устранения данной ошибки.");
}

TEST_F(ProgramFolder, FreshFolderGetsAllThreeFoldersWithoutABox) {
  EXPECT_EQ(AppDir, root_ + "/Kestavine/");
  EXPECT_EQ(SysFilesDir, root_ + "/Kestavine/SysFiles/");
  Misc_CreateProgramFolders(true);
  EXPECT_TRUE(fs::is_directory(root_ + "/Kestavine"));
  EXPECT_TRUE(fs::is_directory(root_ + "/Kestavine/SysFiles"));
  EXPECT_TRUE(fs::is_directory(root_ + "/Kestavine/TorrentFiles"));
  EXPECT_TRUE(prompts_->Boxes().empty());
}

// The second half removes the parent folder too, so the call has to rebuild the whole chain and
// not just the two leaves.
TEST_F(ProgramFolder, MissingSubfoldersAreMadeAgainSilently) {
  Misc_CreateProgramFolders(true);
  fs::remove_all(root_ + "/Kestavine/SysFiles");
  fs::remove_all(root_ + "/Kestavine/TorrentFiles");
  Misc_CreateProgramFolders(false);
  EXPECT_TRUE(fs::is_directory(root_ + "/Kestavine/SysFiles"));
  EXPECT_TRUE(fs::is_directory(root_ + "/Kestavine/TorrentFiles"));
  fs::remove_all(root_ + "/Kestavine");
  Misc_CreateProgramFolders(false);
  EXPECT_TRUE(fs::is_directory(root_ + "/Kestavine/SysFiles"));
  EXPECT_TRUE(prompts_->Boxes().empty());
}

// A regular file occupying the folder's name makes creation fail whatever the user's rights are.
// Both subfolders are then impossible too, yet only the parent is reported: one box, not three.
TEST_F(ProgramFolder, FileNamedKestavineGivesOneWarningAndNothingBelow) {
  WriteFile(root_ + "/Kestavine", "x");
  Misc_CreateProgramFolders(true);
  auto boxes = prompts_->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Не удалось создать системную папку\n" + root_ + "/Kestavine/");
  EXPECT_EQ(boxes[0].title, "Kestavine 1.2 x64 - инициализация программы");
  EXPECT_EQ(boxes[0].icon, ui::BoxIcon::Warning);
  // The obstructing file must survive; the folder rule may not delete or replace it.
  EXPECT_TRUE(fs::is_regular_file(root_ + "/Kestavine"));
  // At shutdown the same rule runs without a word.
  Misc_CreateProgramFolders(false);
  EXPECT_EQ(prompts_->Boxes().size(), 1u);
}

// Here the parent exists, so the two subfolders are handled independently: the failure of SysFiles
// is reported and does not stop the creation of TorrentFiles.
TEST_F(ProgramFolder, FileNamedSysFilesWarnsButTorrentFilesIsStillMade) {
  fs::create_directory(root_ + "/Kestavine");
  WriteFile(root_ + "/Kestavine/SysFiles", "x");
  Misc_CreateProgramFolders(true);
  auto boxes = prompts_->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            "Не удалось создать системную папку\n" + root_ + "/Kestavine/SysFiles/");
  EXPECT_TRUE(fs::is_directory(root_ + "/Kestavine/TorrentFiles"));
}

// Unlike SysFiles, a TorrentFiles folder that cannot be made gives no warning, even with the
// argument true that enables the boxes in the tests above.
TEST_F(ProgramFolder, FailedTorrentFilesFolderIsSilent) {
  fs::create_directories(root_ + "/Kestavine/SysFiles");
  WriteFile(root_ + "/Kestavine/TorrentFiles", "x");
  Misc_CreateProgramFolders(true);
  EXPECT_TRUE(prompts_->Boxes().empty());
}

namespace {
// The hook lambdas capture nothing and report through these globals. Values survive from one test
// to the next, so a test resets those it checks before installing its hooks.
std::vector<std::string> gAdded;
int gShown = 0, gFronted = 0;
}  // namespace

TEST_F(ProgramFolder, CommandLineStartsOneThreadPerNonEmptyFileAndAlwaysShowsTheWindow) {
  gAdded.clear();
  gShown = 0;
  Hooks.AddTorrentThread = [](const std::string& p) {
    gAdded.push_back(p);
    return true;
  };
  Hooks.ShowMainWindow = [] { ++gShown; };
  std::string good1 = root_ + "/a.torrent", good2 = root_ + "/b.torrent";
  WriteFile(good1, "d");
  WriteFile(good2, "d");
  WriteFile(root_ + "/empty.torrent", "");
  fs::create_directory(root_ + "/folder");
  // Six arguments, two accepted: the blank one, the zero-length file, the directory and the
  // missing path are skipped, and the order of the others is kept.
  Main_OpenCommandLineFiles(
      {"", good1, root_ + "/empty.torrent", root_ + "/folder", root_ + "/missing", good2});
  EXPECT_EQ(gShown, 1);
  EXPECT_EQ(gAdded, (std::vector<std::string>{good1, good2}));

  gAdded.clear();
  Main_OpenCommandLineFiles({root_ + "/missing"});
  // The counter was not reset, so 2 means one more showing, although this call had no usable file.
  EXPECT_EQ(gShown, 2);
  EXPECT_TRUE(gAdded.empty());
}

// Queues two hand-overs and then delivers them in one go. Each shows the window and brings it to
// the front once, whether or not it contributes a file.
TEST_F(ProgramFolder, HandOversWaitForTheWindowAndGoThroughTheSameFileRule) {
  gAdded.clear();
  gShown = gFronted = 0;
  Hooks.AddTorrentThread = [](const std::string& p) {
    gAdded.push_back(p);
    return true;
  };
  Hooks.ShowMainWindow = [] { ++gShown; };
  Hooks.BringToFront = [] { ++gFronted; };
  std::string good = root_ + "/a.torrent";
  WriteFile(good, "d");
  Instance_QueueHandOver({good, root_ + "/missing"});
  Instance_QueueHandOver({});  // a start without arguments only brings the window up
  Instance_DeliverHandOvers();
  EXPECT_EQ(gShown, 2);
  EXPECT_EQ(gFronted, 2);
  EXPECT_EQ(gAdded, std::vector<std::string>{good});
  // Delivery empties the queue, so a second call must not replay the earlier hand-overs.
  Instance_DeliverHandOvers();
  EXPECT_EQ(gShown, 2);
}

namespace {
int gSaves = 0, gStops = 0, gEmptied = 0, gRunningCalls = 0;
}  // namespace

TEST_F(ProgramFolder, ShutdownRunsOnceAndSavesTheTorrentList) {
  gSaves = gStops = gEmptied = gRunningCalls = 0;
  Hooks.SaveMainWindowLayout = [] { ++gSaves; };
  Hooks.TrackerStopAll = [] { ++gStops; };
  Hooks.EmptyConnectLists = [] { ++gEmptied; };
  // The workers end after a few rounds of the wait.
  Hooks.NetworkThreadRunning = [] { return ++gRunningCalls < 3; };
  // The flag is process-wide and shutdown leaves it at 1, so it has to be 0 before the call and is
  // cleared again at the end for later tests.
  QuitFlag = 0;
  // Bytes of the engine's passes no sample took yet, and those of its exit pass.
  const int64_t allUp = TotalUploaded;
  UnsampledUp = 1234;
  ExitPassUp = 66;
  EXPECT_EQ(Misc_ShutdownAndSave(), 0);
  // Both pending amounts are added to the total exactly once: 1234 + 66 = 1300. The total is
  // compared as a difference because it may already hold a value, and is put back afterwards.
  EXPECT_EQ(TotalUploaded - allUp, 1300);
  EXPECT_EQ(UnsampledUp.load(), 0);
  TotalUploaded = allUp;
  EXPECT_EQ(QuitFlag.load(), 1);
  EXPECT_EQ(gRunningCalls, 3);
  EXPECT_EQ(gSaves, 1);
  EXPECT_EQ(gStops, 1);
  EXPECT_EQ(gEmptied, 1);
  EXPECT_TRUE(fs::is_regular_file(root_ + "/Kestavine/SysFiles/TorrentInfo.dat"));
  EXPECT_TRUE(fs::is_directory(root_ + "/Kestavine/TorrentFiles"));
  EXPECT_TRUE(prompts_->Boxes().empty());

  // The second call runs with QuitFlag still 1. It returns 0 again, but none of the three hooks
  // fires a second time.
  EXPECT_EQ(Misc_ShutdownAndSave(), 0);
  EXPECT_EQ(gSaves, 1);
  EXPECT_EQ(gStops, 1);
  EXPECT_EQ(gEmptied, 1);
  QuitFlag = 0;
}

// A file named SysFiles leaves no place for the saved list, so the save fails. The single box is
// the save error, which shows that the folder step stayed silent, and the tracker stop still has
// to run.
TEST_F(ProgramFolder, FailedSaveAtShutdownShowsItsBoxAndGoesOn) {
  gStops = 0;
  Hooks.TrackerStopAll = [] { ++gStops; };
  fs::create_directory(root_ + "/Kestavine");
  WriteFile(root_ + "/Kestavine/SysFiles", "not a folder");
  QuitFlag = 0;
  Misc_ShutdownAndSave();
  auto boxes = prompts_->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Ошибка при сохранении в файл, данных о торрентах!");
  EXPECT_EQ(boxes[0].title, "Kestavine 1.2 x64");
  EXPECT_EQ(boxes[0].icon, ui::BoxIcon::Error);
  EXPECT_EQ(gStops, 1);
  QuitFlag = 0;
}

namespace {
// A loop driver without a loop: Run returns at once, and posted events are only stored for the
// test to inspect.
class RecordingDriver : public ui::LoopDriver {
 public:
  void Run(const ui::EventHandler&) override {}
  void Pump(int) override {}
  void Quit() override {}
  void PostEvent(const ui::Event& e) override {
    // PostEvent may be called from any thread, so the list is guarded.
    std::lock_guard<std::mutex> lock(mu);
    posted.push_back(e);
  }
  std::mutex mu;
  std::vector<ui::Event> posted;
};
}  // namespace

TEST(ShutdownRequest, IsPostedToTheGuiThreadAsAProgramEvent) {
  auto driver = std::make_shared<RecordingDriver>();
  ui::SetLoopDriver(driver);
  // The request comes from a thread other than the test's own. Joining it before the checks
  // guarantees the event has been posted, so the list can then be read without the lock.
  std::thread([] { Main_RequestShutdown(); }).join();
  // Removes the driver before the assertions, because a failing ASSERT leaves the test and would
  // otherwise keep it installed for later tests.
  ui::SetLoopDriver(nullptr);
  ASSERT_EQ(driver->posted.size(), 1u);
  EXPECT_EQ(driver->posted[0].window, kProgramEventWindow);
  EXPECT_EQ(driver->posted[0].kind, ProgramEventShutdown);
}

namespace {
// A minimal icon file: one directory entry pointing at `payload`.
std::string Icon(char tag) {
  std::string payload(8, tag);
  std::string b = {0, 0, 1, 0, 1, 0};
  b += std::string(8, '\0');
  // The explicit length keeps the embedded zero bytes. The offset is the 6-byte header plus the
  // 16-byte directory entry, 22 in all, so the payload starts right after them and the icon is 30
  // bytes long.
  b += std::string("\x08\0\0\0\x16\0\0\0", 8);  // size 8, offset 22
  return b + payload;
}
// Prefixes the bytes with their length, lowest byte first: a 30-byte icon gives 1E 00 00 00 and a
// record of 34 bytes.
std::string Record(const std::string& bytes) {
  std::string r(4, '\0');
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(bytes.size() >> (8 * i));
  return r + bytes;
}
// Builds a store in the embedded format: the unpacked size, lowest byte first, then the compressed
// records. 28 records of 34 bytes make 952, stored as B8 03 00 00.
std::string Pack(const std::string& unpacked) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(unpacked.size() >> (8 * i));
  return p + plat::ZlibCompress(unpacked);
}
// Global so that the view returned by the hook stays valid during a load, and so that one hook
// serves whichever store the test assigns next.
std::string gStore;
}  // namespace

TEST_F(ProgramFolder, IconStoreLoadsImages10To37AndStopsAtTheFirstBadRecord) {
  Hooks.FirstIconStore = [] { return std::string_view(gStore); };
  std::string all;
  // Each icon carries its own letter, so the check below also proves the order: record i must land
  // on image 10 + i.
  for (int i = 0; i < 28; ++i) all += Record(Icon(static_cast<char>('a' + i)));
  gStore = Pack(all);
  Main_LoadFirstIconStore();
  EXPECT_TRUE(prompts_->Boxes().empty());
  for (int i = 0; i < 28; ++i) EXPECT_EQ(ui::ImageBytes(10 + i), Icon(static_cast<char>('a' + i)));

  // Record 5 is no icon: images 10..14 load, the rest stays as it was, one box.
  std::string bad;
  for (int i = 0; i < 28; ++i) bad += Record(i == 5 ? std::string("not an icon") : Icon('Z'));
  gStore = Pack(bad);
  Main_LoadFirstIconStore();
  EXPECT_EQ(ui::ImageBytes(14), Icon('Z'));
  // Images 15 and 16 still hold the letters of the first load ('a' + 5 and 'a' + 6), although
  // record 6 was a good icon: loading stops at the bad record and does not skip it.
  EXPECT_EQ(ui::ImageBytes(15), Icon('f'));
  EXPECT_EQ(ui::ImageBytes(16), Icon('g'));
  auto boxes = prompts_->Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Ошибка при распаковке ресурсов программы!");
  EXPECT_EQ(boxes[0].title, "Kestavine 1.2 x64 - инициализация программы");
  EXPECT_EQ(boxes[0].icon, ui::BoxIcon::Error);

  // A record running past the end, a store that does not unpack, no store: one box each.
  std::string cut = Record(Icon('Y'));
  // The length field claims 255 bytes but only 5 follow. The good record before it is still
  // loaded, so image 10 changes while image 11 keeps the icon from the previous load.
  cut += std::string("\xff\0\0\0", 4) + "short";
  gStore = Pack(cut);
  Main_LoadFirstIconStore();
  EXPECT_EQ(ui::ImageBytes(10), Icon('Y'));
  EXPECT_EQ(ui::ImageBytes(11), Icon('Z'));
  gStore = "\x10\0\0\0garbage";
  Main_LoadFirstIconStore();
  gStore.clear();
  Main_LoadFirstIconStore();
  // The count is cumulative: one box from the bad record above plus one for each of the three
  // loads since.
  EXPECT_EQ(prompts_->Boxes().size(), 4u);
}

// Leaves the store hook as the fixture found it, so the program's own store is read and not one
// packed by a test.
TEST_F(ProgramFolder, EmbeddedIconStoreLoadsAll28Icons) {
  Main_LoadFirstIconStore();
  EXPECT_TRUE(prompts_->Boxes().empty());
  for (int image = 10; image <= 37; ++image) EXPECT_FALSE(ui::ImageBytes(image).empty()) << image;
}
