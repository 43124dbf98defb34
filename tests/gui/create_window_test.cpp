/*
 * Checks the torrent creation window at three depths: its text and number rules as plain calls,
 * the dialog driven by hand-made events on the test's own thread, and the real window on a thread
 * of its own. The fixture opens the form, puts scripted answers in place of message boxes and file
 * requesters, and points the remembered folders at a temporary folder. Input goes through the ui
 * layer and CreateWindow_HandleEvent; results are read back from controls, recorded boxes, the job
 * and the disk. Creation runs in the background, so a test must pump CreateWindow_Timer or answer
 * a close request before the dialog takes in the result.
 */
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/temp_folder.h"
#include "gui/controls.h"
#include "gui/create_window.h"
#include "gui/layout.h"
#include "platform/ui/ui.h"
#include "torrent/torrent_files.h"

namespace {

namespace fs = std::filesystem;

TEST(CreateWindowRules, TrackersAreCutIntoLines) {
  struct Case {
    const char* text;
    std::vector<std::string> urls;
  } cases[] = {
      {"  http://a/ann  \n\nhttp://b/ann", {"http://a/ann", "http://b/ann"}},
      {"http://a/1\r\nhttp://b/2\r\n", {"http://a/1", "http://b/2"}},
      {"udp://c:80\rudp://d:81", {"udp://c:80", "udp://d:81"}},
      {"\thttp://x/\t \r\n \t \r\nht\ttp://y/", {"http://x/", "http://y/"}},
      {"http://dup/\nhttp://dup/", {"http://dup/", "http://dup/"}},
      {"", {}},
      {" \r\n\r\n\t", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(CreateWindow_SplitTrackers(c.text), c.urls) << c.text;
}

// From entry 1 on, each entry doubles the one before: entry n is 16384 * 2^(n-1), so entry 7 is
// 16384 * 64 = 1048576. Entry 0 and a negative index both give 0.
TEST(CreateWindowRules, PieceSizeListEntries) {
  EXPECT_EQ(CreateWindow_PieceLength(0), 0);
  EXPECT_EQ(CreateWindow_PieceLength(1), 16384);
  EXPECT_EQ(CreateWindow_PieceLength(7), 1048576);
  EXPECT_EQ(CreateWindow_PieceLength(10), 8388608);
  EXPECT_EQ(CreateWindow_PieceLength(-1), 0);
}

// Only filter index 0 adds ".torrent", and only to a name without an extension. The dot must be in
// the last path component: the one in the folder "u.d" does not count.
TEST(CreateWindowRules, OutputNameGetsTheExtensionUnderTheFirstFilter) {
  EXPECT_EQ(CreateWindow_OutputName("/home/u/new", 0), "/home/u/new.torrent");
  EXPECT_EQ(CreateWindow_OutputName("/home/u/new", 1), "/home/u/new");
  EXPECT_EQ(CreateWindow_OutputName("/home/u/a.txt", 0), "/home/u/a.txt");
  EXPECT_EQ(CreateWindow_OutputName("/home/u.d/new", 0), "/home/u.d/new.torrent");
}

TEST(CreateWindowRules, LongStatusTextsAreShortened) {
  EXPECT_EQ(CreateWindow_ShortStatus("/home/user/films/2024/summer/clip.mkv"),
            "/home/user/films/2024/summer/clip.mkv");  // 37 characters
  // At 45 characters the path is cut to its first folder and its file name, with "..." for
  // everything between.
  EXPECT_EQ(CreateWindow_ShortStatus("/home/user/films/2024/summer/holiday/clip.mkv"),
            "/home/.../clip.mkv");
  // Characters, not bytes: 39 Cyrillic letters and separators stay.
  EXPECT_EQ(CreateWindow_ShortStatus("/дом/папка/фильмы/летний_отпуск/клип.mkv"),
            "/дом/папка/фильмы/летний_отпуск/клип.mkv");
  EXPECT_EQ(CreateWindow_ShortStatus("/дом/папка/фильмы/летний_отпуск_на_море/клип.mkv"),
            "/дом/.../клип.mkv");
  EXPECT_EQ(CreateWindow_ShortStatus("Сбор информации о файлах."), "Сбор информации о файлах.");
  // Length alone does not cause a cut: these 54 characters do not begin with a separator and come
  // back whole.
  EXPECT_EQ(CreateWindow_ShortStatus(std::string(50, 'x') + "/a/b"), std::string(50, 'x') + "/a/b");
  EXPECT_EQ(CreateWindow_ShortStatus(""), "");
}

// The calls build on one another. The bar is written only when the floor of the new percentage
// differs from the value last written, and what is written is the rounded percentage; the text is
// written on every call.
TEST(CreateWindowRules, ProgressWritesTextAndWholePercentages) {
  ui::ResetForTests();
  const int status = ui::Control(CreateTorrentWindow, CreateStatusText);
  const int bar = ui::Control(CreateTorrentWindow, CreateProgressBar);
  Window_CreateTorrentProgress("/a/very/long/path/that/has/many/folders/file.bin", 0.4f);
  EXPECT_EQ(ui::GetText(status), "/a/.../file.bin");
  EXPECT_EQ(ui::GetValue(bar), 0);
  Window_CreateTorrentProgress("short", 1.6f);  // floor 1 differs: rounded to 2
  EXPECT_EQ(ui::GetText(status), "short");
  EXPECT_EQ(ui::GetValue(bar), 2);
  // 77 is a marker that survives only if the next call leaves the bar alone. It also shows that
  // the comparison uses a remembered percentage, since the floor 2 differs from the 77 now in the
  // control.
  ui::SetValue(bar, 77);
  Window_CreateTorrentProgress("short", 2.9f);  // floor 2 is the last whole percentage
  EXPECT_EQ(ui::GetValue(bar), 77);
  Window_CreateTorrentProgress("", 100.0f);
  EXPECT_EQ(ui::GetText(status), "");
  EXPECT_EQ(ui::GetValue(bar), 100);
  ui::ResetForTests();
}

struct Box {
  std::string text, title;
  ui::BoxIcon icon;
};

// Answers every prompt at once from queues the test fills beforehand, so nothing waits for a user.
// An answer must therefore be queued before the event that leads to the question.
class ScriptedPrompts : public ui::PromptService {
 public:
  // Every message box in the order shown. Tests assert the exact count, so an unexpected extra box
  // fails them.
  std::vector<Box> boxes;
  std::deque<int> answers;  // for Yes/No questions
  // Each choice is a list of paths and the index of the chosen filter. An empty queue gives a
  // choice without paths.
  std::deque<ui::FileChoice> opens, saves;
  std::deque<std::string> folders;
  // One entry for each requester call, with open, save and folder requesters mixed in call order.
  // It grows even when no reply is queued.
  std::vector<std::string> startDirs;
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon,
              ui::BoxButtons buttons, bool) override {
    boxes.push_back({text, title, icon});
    // A box with only an OK button does not use up a queued answer, so result boxes can appear
    // between questions without shifting the script.
    if (buttons == ui::BoxButtons::Ok || answers.empty()) return ui::AnswerOk;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string Input(const std::string&, const std::string&, const std::string&) override {
    return "";
  }
  ui::FileChoice OpenFiles(const std::string&, const std::string& start,
                           const std::vector<ui::FileFilter>&, bool) override {
    startDirs.push_back(start);
    if (opens.empty()) return {};
    ui::FileChoice c = opens.front();
    opens.pop_front();
    return c;
  }
  ui::FileChoice SaveFile(const std::string&, const std::string& start,
                          const std::vector<ui::FileFilter>&) override {
    startDirs.push_back(start);
    if (saves.empty()) return {};
    ui::FileChoice c = saves.front();
    saves.pop_front();
    return c;
  }
  std::string PickFolder(const std::string&, const std::string& start) override {
    startDirs.push_back(start);
    if (folders.empty()) return {};
    std::string f = folders.front();
    folders.pop_front();
    return f;
  }
};

class CreateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetForTests();
    prompts_ = std::make_shared<ScriptedPrompts>();
    old_ = ui::SetPromptService(prompts_);
    d_.Window = CreateTorrentWindow;
    ui::FormOpen(CreateWindow_Form(d_.Window));
    ui::TakeChanges();  // as the bridge would
    // These globals outlive a single test, so each test sets them to its own folder before a
    // requester can read them.
    MainWindowLayout.TorrentDirPath = Dir();
    MainWindowLayout.TorrentFilePath = Dir();
  }
  void TearDown() override {
    // A test may end with its creation still running, as the one answering No does. The worker has
    // to stop before the temporary folder and the job it uses are destroyed; the loop is bounded
    // so that a stuck worker cannot hang the run here.
    for (int i = 0; i < 1000 && d_.Creation.IsRunning(); ++i) {
      d_.Job->Abort = 1;
      d_.Creation.WaitFor(10);
    }
    ui::SetPromptService(old_);
    ui::ResetForTests();
  }
  std::string Dir() const { return tmp_.Path(); }
  // The names ending in ".part" in the folder: a creation's temporary files, or the user's.
  std::set<std::string> Parts() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir()))
      if (e.path().filename().string().ends_with(".part")) names.insert(e.path().filename().string());
    return names;
  }
  int C(int id) const { return d_.C(id); }
  // Calls the handler directly, without the event queue or a window thread. The result tells
  // whether the window may close: true for a close request while idle, false for a start click or
  // for a close request during a creation.
  bool Handle(int kind, int id, int64_t value = 0) {
    ui::Event e;
    e.window = d_.Window;
    e.kind = kind;
    // Id 0 marks an event of the window itself, such as the close box, which has no control.
    e.control = id ? C(id) : 0;
    e.value = value;
    return CreateWindow_HandleEvent(d_, e);
  }
  bool Click(int id) { return Handle(EventClick, id); }
  // The user types into a field.
  void Type(int id, const std::string& text) {
    ui::TakeChanges();
    ui::NoteText(C(id), text);
  }
  // Plays the part of the window's timer, with at most 2000 rounds of 5 ms. A failed ASSERT here
  // leaves only this helper, and the calling test goes on.
  void WaitForResult() {
    for (int i = 0; i < 2000 && d_.Creating; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      CreateWindow_Timer(d_);
    }
    ASSERT_FALSE(d_.Creating);
  }
  // Creates missing parent folders and writes n bytes of a repeating pattern; n = 0 makes an empty
  // file.
  static void WriteBytes(const std::string& path, size_t n) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < n; ++i) out.put(static_cast<char>(i * 7 + 3));
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
  // dialog that works in it.
  TempFolder tmp_;
  std::shared_ptr<ScriptedPrompts> prompts_;
  std::shared_ptr<ui::PromptService> old_;
  CreateDialog d_;
};

TEST_F(CreateWindow, BothPathsAreNeededBeforeAnythingStarts) {
  Type(CreateSourceField, Dir() + "src");  // only the source
  EXPECT_FALSE(Click(CreateStartButton));
  ASSERT_EQ(prompts_->boxes.size(), 1u);
  EXPECT_EQ(prompts_->boxes[0].text, "Укажите путь к файлам.");
  EXPECT_EQ(prompts_->boxes[0].title, "Kestavine 1.2 x64 - создание торрента.");
  EXPECT_EQ(prompts_->boxes[0].icon, ui::BoxIcon::Warning);
  EXPECT_FALSE(d_.Creating);
  // The check comes before any background work: the refusal leaves the worker unstarted, not
  // started and then stopped.
  EXPECT_FALSE(d_.Creation.Started());
}

TEST_F(CreateWindow, RequestersFillTheFieldsAndRememberTheFolders) {
  WriteBytes(Dir() + "in/one.bin", 10);
  WriteBytes(Dir() + "in/empty.bin", 0);
  fs::create_directories(Dir() + "out");
  fs::create_directories(Dir() + "tree/sub");

  prompts_->opens.push_back({{Dir() + "in/empty.bin"}, 0});  // an empty file is ignored
  Click(CreateSourceButton);
  EXPECT_EQ(ui::GetText(C(CreateSourceField)), "");
  prompts_->opens.push_back({{Dir() + "in/one.bin"}, 0});
  Click(CreateSourceButton);
  EXPECT_EQ(ui::GetText(C(CreateSourceField)), Dir() + "in/one.bin");
  EXPECT_EQ(MainWindowLayout.TorrentDirPath, Dir() + "in/");

  prompts_->saves.push_back({{Dir() + "out/made"}, 0});
  Click(CreateOutputButton);
  EXPECT_EQ(ui::GetText(C(CreateOutputField)), Dir() + "out/made.torrent");
  EXPECT_EQ(MainWindowLayout.TorrentFilePath, Dir() + "out/");
  // Filter index 1 keeps the name as typed, while index 0 above added the extension.
  prompts_->saves.push_back({{Dir() + "out/plain"}, 1});
  Click(CreateOutputButton);
  EXPECT_EQ(ui::GetText(C(CreateOutputField)), Dir() + "out/plain");

  // Switching to "Папка" (click or arrow key alike toggle it) empties the source field.
  Handle(EventToggle, CreateOptionFolder, 1);
  EXPECT_EQ(ui::GetText(C(CreateSourceField)), "");
  prompts_->folders.push_back(Dir() + "tree/sub");
  Click(CreateSourceButton);
  EXPECT_EQ(ui::GetText(C(CreateSourceField)), Dir() + "tree/sub");
  // The field gets the folder as picked; the remembered path gets a trailing slash.
  EXPECT_EQ(MainWindowLayout.TorrentDirPath, Dir() + "tree/sub/");
  // A picked folder that does not exist changes nothing, so the earlier path stays in the field.
  prompts_->folders.push_back(Dir() + "missing");
  Click(CreateSourceButton);
  EXPECT_EQ(ui::GetText(C(CreateSourceField)), Dir() + "tree/sub");
  Handle(EventToggle, CreateOptionFile, 1);
  EXPECT_EQ(ui::GetText(C(CreateSourceField)), "");
  // A click on the option already chosen empties it as well.
  prompts_->opens.push_back({{Dir() + "in/one.bin"}, 0});
  Click(CreateSourceButton);
  EXPECT_EQ(ui::GetText(C(CreateSourceField)), Dir() + "in/one.bin");
  Click(CreateOptionFile);
  EXPECT_EQ(ui::GetText(C(CreateSourceField)), "");
  // The requesters opened in the remembered folders.
  ASSERT_GE(prompts_->startDirs.size(), 5u);
  // Entries 0 and 1 are the two file requesters, 2 and 3 the two save requesters, 4 the first
  // folder requester. Entry 4 starts in "in/", the folder of the file chosen before, so file and
  // folder selection share one remembered path, while saving has its own.
  EXPECT_EQ(prompts_->startDirs[0], Dir());
  EXPECT_EQ(prompts_->startDirs[2], Dir());
  EXPECT_EQ(prompts_->startDirs[3], Dir() + "out/");
  EXPECT_EQ(prompts_->startDirs[4], Dir() + "in/");
  EXPECT_TRUE(prompts_->boxes.empty());
}

TEST_F(CreateWindow, CreatesAFolderTorrentWithWhatWasTyped) {
  WriteBytes(Dir() + "src/a.bin", 50000);
  WriteBytes(Dir() + "src/sub/b.bin", 70000);
  Handle(EventToggle, CreateOptionFolder, 1);
  Type(CreateSourceField, Dir() + "src");
  Type(CreateOutputField, Dir() + "made.torrent");
  Type(CreateTrackersField, " http://127.0.0.1:6969/announce \r\n\r\nudp://127.0.0.1:6969\r\n");
  Type(CreateCommentField, "<b>comment</b>");
  ui::TakeChanges();
  ui::NoteValue(C(CreatePrivateBox), 1);
  // Entry 2 of the list is 16384 * 2 = 32768, the piece length expected in the finished file.
  ui::NoteValue(C(CreatePieceSizeList), 2);  // 32 КБ
  Click(CreateStartButton);
  ASSERT_TRUE(d_.Creating);
  // Clicks are ignored while it runs.
  Click(CreateStartButton);
  WaitForResult();
  // A single box also shows that the second click was dropped: it neither warned nor started
  // another creation.
  ASSERT_EQ(prompts_->boxes.size(), 1u);
  EXPECT_EQ(prompts_->boxes[0].text, "Торрент-файл успешно создан.");
  EXPECT_EQ(prompts_->boxes[0].icon, ui::BoxIcon::Info);

  TorrentMeta meta;
  ASSERT_EQ(TorrentFiles_LoadTorrent(Dir() + "made.torrent", meta), 1);
  EXPECT_EQ(meta.PieceLength, 32768);
  EXPECT_EQ(meta.TotalSize, 120000);
  EXPECT_EQ(meta.Comment, "<b>comment</b>");
  EXPECT_EQ(meta.Private, 1);
  EXPECT_EQ(meta.Announce, "http://127.0.0.1:6969/announce");
  // The job outlives the creation, so the full tracker list can be checked here; the announce
  // address above covers just the first tracker.
  EXPECT_EQ(d_.Job->Trackers, (std::vector<std::string>{"http://127.0.0.1:6969/announce",
                                                          "udp://127.0.0.1:6969"}));
  EXPECT_EQ(d_.Job->CreatedBy, "Kestavine__1.2");
  EXPECT_TRUE(Parts().empty());
  EXPECT_EQ(ui::GetValue(C(CreateProgressBar)), 100);
}

TEST_F(CreateWindow, FailureShowsTheCreationError) {
  Type(CreateSourceField, Dir() + "nothing.bin");
  Type(CreateOutputField, Dir() + "x.torrent");
  Click(CreateStartButton);
  WaitForResult();
  ASSERT_EQ(prompts_->boxes.size(), 1u);
  // The missing source is noticed by the creation itself, not by the start click, so the box
  // appears only once the result is collected.
  EXPECT_EQ(prompts_->boxes[0].text, TorrentFiles_CreateErrorText(2, Dir() + "nothing.bin"));
  // This title differs from the one on the window's own warnings, which lets a test tell where a
  // message came from.
  EXPECT_EQ(prompts_->boxes[0].title, "Kestavine 1.2 x64 —  создание torrent-файла.");
  EXPECT_FALSE(fs::exists(Dir() + "x.torrent"));
}

TEST_F(CreateWindow, AnOutputThatIsTheSourceIsRefusedInTheWindowsOwnBox) {
  WriteBytes(Dir() + "data.bin", 3000);
  // Read before the start click, so the comparison at the end proves that the source was not
  // overwritten.
  const std::string bytes = TempFolder::Read(Dir() + "data.bin");
  Type(CreateSourceField, Dir() + "data.bin");
  Type(CreateOutputField, Dir() + "data.bin");
  Click(CreateStartButton);
  WaitForResult();
  ASSERT_EQ(prompts_->boxes.size(), 1u);
  EXPECT_EQ(prompts_->boxes[0].text,
            "Торрент-файл нельзя сохранить вместо одного из файлов, из которых он создаётся.\n" +
                Dir() + "data.bin");
  EXPECT_EQ(prompts_->boxes[0].title, "Kestavine 1.2 x64 - создание торрента.");
  EXPECT_EQ(prompts_->boxes[0].icon, ui::BoxIcon::Warning);
  EXPECT_EQ(TempFolder::Read(Dir() + "data.bin"), bytes);
  EXPECT_TRUE(Parts().empty());
}

class CreateWindowCancel : public CreateWindow {
 protected:
  // A sparse file large enough that hashing it takes a while.
  void StartBig(const std::string& output) {
    {
      std::ofstream(Dir() + "big.bin", std::ios::binary);
    }
    // 3 << 30 is 3221225472 bytes, more than a 32-bit int holds, hence the int64_t operand.
    fs::resize_file(Dir() + "big.bin", int64_t{3} << 30);
    Type(CreateSourceField, Dir() + "big.bin");
    Type(CreateOutputField, output);
    Click(CreateStartButton);
    ASSERT_TRUE(d_.Creating);
  }
};

TEST_F(CreateWindowCancel, YesStopsItAndLeavesNoFile) {
  // The user's older file of that name stays: only the temporary file goes.
  TempFolder::Write(Dir() + "keep.torrent", "older");
  StartBig(Dir() + "keep.torrent");
  prompts_->answers.push_back(ui::AnswerYes);
  EXPECT_FALSE(Handle(EventClose, 0));  // the window stays open
  // No timer call is needed: by the time the close handler returns, the creation has been stopped
  // and its result shown.
  EXPECT_FALSE(d_.Creating);
  ASSERT_EQ(prompts_->boxes.size(), 2u);
  EXPECT_EQ(prompts_->boxes[0].text, "Торрент файл в процессе создания.\nПрервать?");
  EXPECT_EQ(prompts_->boxes[1].text, "Торрент файл не был создан - прервано по запросу пользователя.");
  EXPECT_EQ(prompts_->boxes[1].icon, ui::BoxIcon::Warning);
  // The output name is taken over only by a completed file, so stopping early leaves the older
  // content in place.
  EXPECT_EQ(TempFolder::Read(Dir() + "keep.torrent"), "older");
  EXPECT_TRUE(Parts().empty());
  EXPECT_EQ(ui::GetText(C(CreateStatusText)), "");
  EXPECT_EQ(ui::GetValue(C(CreateProgressBar)), 0);
  // Idle again, the close box closes it.
  EXPECT_TRUE(Handle(EventClose, 0));
}

// The creation ends while the question is open: the file is complete and has already replaced
// any older file of that name, so Yes keeps it and says it was made (deleting it would leave
// the user with neither).
TEST_F(CreateWindowCancel, YesAfterTheCreationEndedKeepsTheFinishedFile) {
  WriteBytes(Dir() + "small.bin", 1000);
  TempFolder::Write(Dir() + "small.torrent", "older");
  Type(CreateSourceField, Dir() + "small.bin");
  Type(CreateOutputField, Dir() + "small.torrent");
  Click(CreateStartButton);
  ASSERT_TRUE(d_.Creating);
  // Waits for the worker without running the timer handler. The file is done but Creating is still
  // set, which is exactly the state in which the close question is still asked.
  ASSERT_TRUE(d_.Creation.WaitFor(10000));  // done before the answer came
  prompts_->answers.push_back(ui::AnswerYes);
  EXPECT_FALSE(Handle(EventClose, 0));
  EXPECT_FALSE(d_.Creating);
  ASSERT_EQ(prompts_->boxes.size(), 2u);
  EXPECT_EQ(prompts_->boxes[1].text, "Торрент-файл успешно создан.");
  TorrentMeta meta;
  // The older content was the plain word "older", so a successful load means that the new torrent
  // took its place.
  EXPECT_EQ(TorrentFiles_LoadTorrent(Dir() + "small.torrent", meta), 1);
  EXPECT_TRUE(Parts().empty());
}

// A file of the user's that has the name the temporary file once had is not the creation's to
// delete.
TEST_F(CreateWindowCancel, YesLeavesAUsersFileOfATemporaryFilesName) {
  WriteBytes(Dir() + "out.torrent.part", 600);
  const std::string bytes = TempFolder::Read(Dir() + "out.torrent.part");
  StartBig(Dir() + "out.torrent");
  prompts_->answers.push_back(ui::AnswerYes);
  EXPECT_FALSE(Handle(EventClose, 0));
  ASSERT_EQ(prompts_->boxes.size(), 2u);
  EXPECT_EQ(prompts_->boxes[1].text, "Торрент файл не был создан - прервано по запросу пользователя.");
  EXPECT_EQ(TempFolder::Read(Dir() + "out.torrent.part"), bytes);
  // Comparing the whole set checks two things: the user's file is still there, and the creation's
  // own temporary file, which had to use another name, is gone.
  EXPECT_EQ(Parts(), std::set<std::string>{"out.torrent.part"});
  EXPECT_FALSE(fs::exists(Dir() + "out.torrent"));
}

TEST_F(CreateWindowCancel, NoLetsItGoOn) {
  StartBig(Dir() + "out.torrent");
  prompts_->answers.push_back(ui::AnswerNo);
  EXPECT_FALSE(Handle(EventClose, 0));
  EXPECT_TRUE(d_.Creating);
  // Answering No must not touch the abort flag. The creation is still running when the test ends,
  // and TearDown stops it.
  EXPECT_EQ(d_.Job->Abort.load(), 0);
  ASSERT_EQ(prompts_->boxes.size(), 1u);
}

}  // namespace

namespace {

// The window's own thread: a second "Создать торрент" opens no second window, and the close box
// ends the thread.
TEST(CreateWindowThread, AtMostOneWindowAndTheCloseBoxEndsIt) {
  ui::ResetForTests();
  // Polls for about two seconds at most and returns the condition's final value, since the
  // window's thread changes state on its own schedule.
  auto waitFor = [](auto cond) {
    for (int i = 0; i < 400 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
  };
  Window_OpenCreateTorrentWindow();
  // The open state must hold as soon as the call returns, while visibility is waited for because
  // the window's thread brings it about.
  ASSERT_TRUE(Window_CreateTorrentWindowOpen());
  ASSERT_TRUE(waitFor([] { return ui::WindowVisible(CreateTorrentWindow); }));
  // Holding this pointer keeps the form alive, so a rebuilt form could not reuse its address and
  // pass the equality check below.
  std::shared_ptr<const ui::Form> first = ui::FormOf(CreateTorrentWindow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Создание торрента.");
  EXPECT_EQ(first->width, 384);
  EXPECT_EQ(first->height, 374);
  Window_OpenCreateTorrentWindow();
  EXPECT_EQ(ui::FormOf(CreateTorrentWindow), first);  // not built again

  ui::Event close;
  close.window = CreateTorrentWindow;
  close.kind = EventClose;
  // Goes through the event queue, unlike the fixture's direct handler calls, so the window's own
  // loop has to pick it up.
  ui::PostEvent(close);
  // The thread must have ended before the ui state is reset below, or it would still be using that
  // state.
  EXPECT_TRUE(waitFor([] { return !Window_CreateTorrentWindowOpen(); }));
  EXPECT_FALSE(ui::WindowBuilt(CreateTorrentWindow));
  ui::ResetForTests();
}

}  // namespace
