// The main window's commands and list events, driven through Window_MainWindowEvents with a
// scripted prompt service on a throw-away program folder.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/instance.h"
#include "display/refresh.h"
#include "display/torrent_rows.h"
#include "gui/commands.h"
#include "gui/controls.h"
#include "gui/layout.h"
#include "gui/mainwin_file.h"
#include "gui/popup_menus.h"
#include "gui/window.h"
#include "platform/sync.h"
#include "platform/ui/ui.h"
#include "torrent/control.h"
#include "tracker/tracker_queue.h"

namespace {

namespace fs = std::filesystem;

// Stands in for the user: every box is logged before it is answered, and the picker's arguments
// are kept for the test to inspect. The fixture installs one instance per test, so boxes
// accumulate over all the commands a test runs.
class Answers : public ui::PromptService {
 public:
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon,
              ui::BoxButtons buttons, bool) override {
    boxes.push_back({title, text, icon});
    // A box with just an OK button returns before the script is looked at, so a notice does not
    // use up an answer meant for a later question.
    if (buttons == ui::BoxButtons::Ok) return ui::AnswerOk;
    // With the script empty the answer is Yes. A test therefore scripts a refusal and lets the
    // next question fall through to consent.
    if (answers.empty()) return ui::AnswerYes;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string Input(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  // Hands back whatever choice holds and does not clear it. Left as constructed it lists no files,
  // which is how a cancelled dialog is played.
  ui::FileChoice OpenFiles(const std::string& title, const std::string& startDir,
                           const std::vector<ui::FileFilter>& filters, bool multiple) override {
    pickerTitle = title;
    pickerDir = startDir;
    pickerFilters = filters;
    pickerMultiple = multiple;
    return choice;
  }
  struct Box {
    std::string title, text;
    ui::BoxIcon icon;
  };
  std::vector<Box> boxes;
  std::deque<int> answers;
  ui::FileChoice choice;
  std::string pickerTitle, pickerDir;
  std::vector<ui::FileFilter> pickerFilters;
  bool pickerMultiple = false;
};

// What the hooks saw.
struct Seen {
  std::vector<std::string> added;
  int labelDialogs = 0, settings = 0, creates = 0;
  std::vector<std::string> addPeer;
};
// The hook lambdas capture nothing, so they reach the running test's record through this pointer.
// It is valid from SetUp until TearDown, which puts the real hooks back before clearing it.
Seen* gSeen = nullptr;

ui::Event Ev(int kind, int command = 0) {
  ui::Event e;
  e.window = MainWindow;
  e.kind = kind;
  e.command = command;
  return e;
}

// The row's id is looked up while the event is built, so the row must already exist and the event
// must be made again after rows change. Row -1 stands for a place outside the rows.
ui::Event ListEv(int kind, int list, int row, int column = 0) {
  ui::Event e = Ev(kind);
  e.control = list;
  e.row = row;
  e.rowId = ui::ListRowId(list, row);
  e.column = column;
  return e;
}

void NoSleep(int) {}

// The code under test works on process-wide state: settings, the torrent list, the layout and the
// hook records. SetUp gives each test the same starting point and TearDown undoes it, so a test
// that changes another global has to restore it itself.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetForTests();
    // The process id and the test's name keep test processes running at the same time out of each
    // other's folders. The folder is still removed first, in case an aborted run with the same id
    // left files behind.
    root_ = fs::temp_directory_path() /
            ("kv-commands-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Must come before SysFilesDir and TorrentFilesDir() are used below, so that the folders
    // created there lie under the throw-away root.
    Main_SetProgramPaths(root_.string() + "/prog/kestavine");
    fs::create_directories(SysFilesDir);
    fs::create_directories(TorrentFilesDir());
    Torrents.clear();
    GuiProgressList.clear();
    Tracker_QueueClear();
    answers_ = std::make_shared<Answers>();
    old_ = ui::SetPromptService(answers_);
    plat::SetLockSleepForTests(NoSleep);
    Settings = SettingsRecord{};
    PauseAll = 0;
    SelectedTorrent = -1;
    MainWindowLayout.MainWinVisible = 1;
    MainWindowLayout.DomainsName = 1;
    // The open dialog starts in this folder, and the first picker check compares against it.
    MainWindowLayout.TorrentFilePath = TorrentFilesDir();
    seen_ = Seen{};
    gSeen = &seen_;
    // The three hook records are copied before the first replacement. Whatever the lambdas below
    // or Display_InstallHooks change in them is undone when TearDown assigns the copies back.
    savedHooks_ = Hooks;
    savedCommands_ = CommandOut;
    savedControl_ = ControlOut;
    Hooks.AddTorrentThread = [](const std::string& p) {
      gSeen->added.push_back(p);
      return true;
    };
    CommandOut.OpenLabelDialog = [] { gSeen->labelDialogs++; };
    CommandOut.OpenSettings = [] { gSeen->settings++; };
    CommandOut.OpenCreateTorrent = [] { gSeen->creates++; };
    CommandOut.OpenAddPeer = [](const std::string& h) { gSeen->addPeer.push_back(h); };
    Display_InstallHooks();  // the rows' calls of the state commands
    // Gives the eight states consecutive image numbers, so that a comparison of row icons can tell
    // one state from another.
    for (int i = 0; i < 8; ++i) StateIcons[i] = ImageStateFirst + i;
    // Pumping events and sleeping become no-ops, so a command that waits through these hooks costs
    // the test no time.
    ControlOut.PumpEvents = [] {};
    ControlOut.Sleep = [](int) {};
    ui::WindowShow(MainWindow, true);
    // Tests read check marks and enabled flags from the tray and peers menus, so these are built
    // up front. The torrent menu is left unbuilt on purpose, because one test looks at a right
    // click before its first build.
    ui::BuildMenu(TrayPopupMenu);
    ui::BuildMenu(PeersPopupMenu);
  }
  // The hooks go back before gSeen is cleared, since the recording lambdas dereference it without
  // a check. The folder goes last, after the state that refers to it has been reset.
  void TearDown() override {
    Hooks = savedHooks_;
    CommandOut = savedCommands_;
    ControlOut = savedControl_;
    gSeen = nullptr;
    Torrents.clear();
    GuiProgressList.clear();
    Tracker_QueueClear();
    ui::SetPromptService(old_);
    plat::SetLockSleepForTests(nullptr);
    ui::ResetForTests();
    fs::remove_all(root_);
  }

  static void WithTray() {
    ui::SetTrayAvailable(true);
    ui::TrayAdd(ImageTray);
  }
  // Creates missing parent folders first. The stream is a temporary that closes at the end of its
  // statement, so the bytes are on file when this returns; empty bytes give a file of length zero.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Builds a 40-character key whose last character is '0' plus n. Above 9 that character is no
  // longer a digit, for example ':' for 10, but the keys stay distinct, which the test with 60
  // torrents needs.
  static std::string KeyOf(int n) { return std::string(39, 'b') + static_cast<char>('0' + n); }
  // Adds one torrent to Torrents, GuiProgressList and the list view together, so that its index
  // equals its row as long as all three were cleared together. The result refers to the stored
  // entry, so a change made through it reaches the code under test.
  TorrentEntry& AddEntry(int n, int state, const std::string& label = "") {
    TorrentEntry e;
    e.Meta.InfoHash = KeyOf(n);
    e.DisplayName = "t" + std::to_string(n);
    e.State = static_cast<int8_t>(state);
    e.Content.TotalSize = 100;
    e.Content.BytesDone = 50;
    // This folder is named but not created, which is what makes the first attempt to open it fail
    // in the folder test.
    e.Content.SavePath = TorrentFilesDir() + "t" + std::to_string(n) + "/";
    e.Label = label;
    TrackerInfo tr;
    // A loopback address, so an announce that did get sent would stay on this machine.
    tr.Url = "http://127.0.0.1:1/announce";
    tr.AckEvent = EventStarted;
    e.Trackers.push_back(tr);
    Torrents.push_back(std::move(e));
    GuiProgressItem p;
    p.Key = KeyOf(n);
    GuiProgressList.push_back(p);
    int r = ui::ListAppendRow(TorrentListView);
    ui::ListSetText(TorrentListView, r, 0, "t" + std::to_string(n));
    return Torrents.back();
  }
  // The user's selection, as the bridge notes it and then reports it.
  static void Select(const std::vector<int>& rows) {
    std::vector<uint64_t> ids;
    for (int r : rows) ids.push_back(ui::ListRowId(TorrentListView, r));
    // The whole selection travels by row ids here, while the event below carries just the first
    // row, or -1 for none. Noting it first means the handler already finds the full set when the
    // event arrives.
    ui::NoteSelection(TorrentListView, ids);
    Window_MainWindowEvents(ListEv(EventListSelection, TorrentListView, rows.empty() ? -1 : rows[0]));
  }
  static int Command(int id) { return Window_MainWindowEvents(Ev(EventMenu, id)); }
  static std::vector<int> States() {
    std::vector<int> out;
    for (const TorrentEntry& t : Torrents) out.push_back(t.State);
    return out;
  }
  // Empties the change queue and keeps one kind; the other kinds are lost. To check two kinds from
  // the same action, take the changes once, and call TakeChanges beforehand to discard what
  // earlier steps queued.
  static std::vector<ui::Change> Changes(ui::Change::Kind kind) {
    std::vector<ui::Change> out;
    for (ui::Change& c : ui::TakeChanges())
      if (c.kind == kind) out.push_back(c);
    return out;
  }
  // If the menu was defined more than once since the queue was last emptied, the latest definition
  // wins. Without a definition the result is empty. This also drains the queue, popup records
  // included.
  static std::vector<ui::MenuItem> LastMenu(int menu) {
    std::vector<ui::MenuItem> items;
    for (const ui::Change& c : Changes(ui::Change::MenuDefine))
      if (c.control == menu) items = ui::DecodeMenuItems(c.text);
    return items;
  }

  fs::path root_;
  std::shared_ptr<Answers> answers_;
  std::shared_ptr<ui::PromptService> old_;
  Seen seen_;
  ProgramHooks savedHooks_;
  CommandHooks savedCommands_;
  ControlHooks savedControl_;
};

// ---- the state commands through the window's events -------------------------------------------

TEST_F(Commands, StartPauseStopActOnNoneOneOrSeveralSelectedRowsInEachState) {
  // One torrent per state, so a position in this list is at once the torrent's index, its row and
  // its place in each expect list below.
  const std::vector<int> states = {StateAdding, StateDownloading, StateSeeding, StatePaused,
                                   StateStopped, StateError};
  struct Case {
    int command;
    std::vector<int> expect;  // the state each of the six torrents ends in when selected
  } cases[] = {
      {CmdStart, {StateAdding, StateDownloading, StateDownloading, StateDownloading,
                  StateDownloading, StateDownloading}},
      {CmdPause, {StateAdding, StatePaused, StatePaused, StatePaused, StateStopped, StateError}},
      {CmdStop, {StateAdding, StateStopped, StateStopped, StateStopped, StateStopped,
                 StateStopped}},
  };
  for (const Case& c : cases) {
    for (const std::vector<int>& selection :
         {std::vector<int>{}, std::vector<int>{3}, std::vector<int>{0, 1, 2, 3, 4, 5}}) {
      SCOPED_TRACE("command " + std::to_string(c.command) + ", " +
                   std::to_string(selection.size()) + " selected");
      // The previous pass changed the states, so everything is rebuilt. The list view is cleared
      // too, otherwise the new rows would no longer start at 0.
      Torrents.clear();
      GuiProgressList.clear();
      ui::ListClear(TorrentListView);
      for (size_t i = 0; i < states.size(); ++i) AddEntry(static_cast<int>(i), states[i]);
      Select(selection);
      EXPECT_EQ(Command(c.command), 0);
      std::vector<int> expect = states;
      // Selected rows take the state from the table and the others keep their own. With CmdStart
      // and row 3 selected, the paused torrent becomes downloading while the seeding, stopped and
      // failed ones stay as they were.
      for (int r : selection) expect[r] = c.expect[r];
      EXPECT_EQ(States(), expect);
      // The rows show the new state at once.
      for (int r : selection) {
        // No command acts on a torrent still being added, and AddEntry sets neither its image nor
        // its state text, so there is nothing to compare. A row whose state stays the same, such
        // as a stopped one under CmdPause, must still be drawn.
        if (c.expect[r] == StateAdding) continue;
        EXPECT_EQ(ui::ListGetImage(TorrentListView, r), Torrent_StateIcon(c.expect[r], 0, false));
        EXPECT_EQ(ui::ListGetText(TorrentListView, r, 1), OutGui_StateText(c.expect[r]));
      }
    }
  }
  EXPECT_TRUE(answers_->boxes.empty());
}

TEST_F(Commands, RemovalAsksAndRemovesTheSelectedRows) {
  for (int n = 0; n < 3; ++n) AddEntry(n, StateStopped);
  Command(CmdRemove);  // nothing selected
  EXPECT_TRUE(answers_->boxes.empty());
  Select({1});
  // One scripted No serves the first removal. The second finds the script empty and is answered
  // Yes, so two boxes are logged but one torrent goes.
  answers_->answers = {ui::AnswerNo};
  Command(CmdRemove);
  EXPECT_EQ(Torrents.size(), 3u);
  Command(CmdRemove);
  ASSERT_EQ(answers_->boxes.size(), 2u);
  EXPECT_EQ(answers_->boxes[1].text, "Вы действительно хотите удалить торрент?");
  ASSERT_EQ(Torrents.size(), 2u);
  // Removing the middle row moves the last one up, so row 1 now shows t2 and stays in step with
  // Torrents.
  EXPECT_EQ(ui::ListGetText(TorrentListView, 1, 0), "t2");
  // The rows were renumbered by the removal, so the selection is made afresh. With two torrents
  // selected the question uses the plural and gives their number.
  Select({0, 1});
  Command(CmdRemoveWithData);
  EXPECT_EQ(answers_->boxes.back().text,
            "Вы действительно хотите удалить торренты (2)\nи все их файлы?");
  EXPECT_TRUE(Torrents.empty());
  EXPECT_EQ(ui::ListRowCount(TorrentListView), 0);
}

// ---- window, tray and quitting ---------------------------------------------------------------

TEST_F(Commands, ExitCloseAndMinimiseFollowTheTraySettings) {
  EXPECT_EQ(Command(CmdExit), 1);
  struct Case {
    bool tray;
    uint8_t closeTray, minimizeTray;
    // The handler's expected result: 1 when the close goes through, 0 when the window was hidden
    // in the tray instead.
    int closeAnswer;
    bool hiddenByClose, hiddenByMinimize;
  } cases[] = {
      {true, 0, 0, 1, false, false},
      {true, 1, 1, 0, true, true},
      // Without a tray, hiding to it would leave the window unreachable.
      {false, 1, 1, 1, false, false},
  };
  for (const Case& c : cases) {
    // The reset takes away the tray icon of the case before, which the third case depends on. It
    // must therefore run before WithTray and before the window is shown again.
    ui::ResetForTests();
    if (c.tray) WithTray();
    Settings.CloseTray = c.closeTray;
    Settings.MinimazeTray = c.minimizeTray;
    ui::WindowShow(MainWindow, true);
    MainWindowLayout.MainWinVisible = 1;
    EXPECT_EQ(Window_MainWindowEvents(Ev(EventClose)), c.closeAnswer);
    EXPECT_EQ(ui::WindowVisible(MainWindow), !c.hiddenByClose);
    EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), c.hiddenByClose ? 0 : 1);
    // The close event may just have hidden the window, as in the second case, so both the window
    // and its flag are put back before minimising is tried.
    ui::WindowShow(MainWindow, true);
    MainWindowLayout.MainWinVisible = 1;
    EXPECT_EQ(Window_MainWindowEvents(Ev(EventMinimize)), 0);
    EXPECT_EQ(ui::WindowVisible(MainWindow), !c.hiddenByMinimize);
    EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), c.hiddenByMinimize ? 0 : 1);
  }
}

TEST_F(Commands, TrayItemsToggleTheWindowAndPauseAll) {
  WithTray();
  Command(CmdToggleWindow);
  EXPECT_FALSE(ui::WindowVisible(MainWindow));
  EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), 0);
  // This works with the fresh SettingsRecord from SetUp, so HideShowTray is on by default. Once it
  // is set to 0 below, the same double click leaves the window as it is.
  Window_MainWindowEvents(Ev(EventTrayDoubleClick));
  EXPECT_TRUE(ui::WindowVisible(MainWindow));
  EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), 1);
  Settings.HideShowTray = 0;
  Window_MainWindowEvents(Ev(EventTrayDoubleClick));
  EXPECT_TRUE(ui::WindowVisible(MainWindow));

  AddEntry(0, StateDownloading);
  AddEntry(1, StateStopped);
  // AddEntry sets no image, so the stopped row gets one by hand. That lets the checks show that
  // pausing everything redraws the running row and leaves this one alone.
  ui::ListSetImage(TorrentListView, 1, ImageStopped);
  Command(CmdPauseAll);
  EXPECT_EQ(PauseAll.load(), 1);
  EXPECT_TRUE(ui::MenuChecked(TrayPopupMenu, CmdPauseAll));
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 0), ImagePaused);
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 1), ImageStopped);
  Command(CmdPauseAll);
  EXPECT_EQ(PauseAll.load(), 0);
  EXPECT_FALSE(ui::MenuChecked(TrayPopupMenu, CmdPauseAll));
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 0), ImageDownloading);

  // The menu's mark is set by hand to agree with DomainsName, which SetUp made 1, so that the
  // first command is seen to clear both.
  ui::MenuSetChecked(PeersPopupMenu, CmdDomainNames, true);
  Command(CmdDomainNames);
  EXPECT_EQ(MainWindowLayout.DomainsName.load(), 0);
  EXPECT_FALSE(ui::MenuChecked(PeersPopupMenu, CmdDomainNames));
  Command(CmdDomainNames);
  EXPECT_EQ(MainWindowLayout.DomainsName.load(), 1);
}

// ---- adding files ----------------------------------------------------------------------------

TEST_F(Commands, TheOpenDialogStopsAtTheFirstMissingOrEmptyFileADropSkipsThem) {
  const std::string dir = root_.string() + "/picked/";
  WriteFile(dir + "a.torrent", "d4:infode");
  WriteFile(dir + "b.torrent", "");
  WriteFile(dir + "c.torrent", "d4:infode");
  // The empty file sits between two good ones: c is reached when a bad file is skipped and is not
  // reached when the run stops at it.
  const std::vector<std::string> three = {dir + "a.torrent", dir + "b.torrent", dir + "c.torrent"};

  Command(CmdAddTorrent);  // cancelled
  EXPECT_TRUE(seen_.added.empty());
  EXPECT_EQ(answers_->pickerTitle, "");
  EXPECT_EQ(answers_->pickerDir, TorrentFilesDir());
  EXPECT_TRUE(answers_->pickerMultiple);
  ASSERT_EQ(answers_->pickerFilters.size(), 2u);
  EXPECT_EQ(answers_->pickerFilters[0].name, "Торрент-файлы (*.torrent)");
  EXPECT_EQ(answers_->pickerFilters[0].patterns, "*.torrent");
  EXPECT_EQ(answers_->pickerFilters[1].name, "Все файлы");

  answers_->choice.files = three;
  Command(CmdAddTorrent);
  EXPECT_EQ(seen_.added, (std::vector<std::string>{dir + "a.torrent"}));
  // The folder of the picked files is remembered even though the run stopped at the second file.
  // It is kept with its closing slash.
  EXPECT_EQ(MainWindowLayout.TorrentFilePath, dir);

  seen_.added.clear();
  ui::Event drop = Ev(EventDrop);
  // The list also holds a missing file and a folder. A drop passes over both, as it does the empty
  // file, and goes on to c.
  drop.files = {dir + "a.torrent", dir + "b.torrent", dir + "missing.torrent", dir,
                dir + "c.torrent"};
  Window_MainWindowEvents(drop);
  EXPECT_EQ(seen_.added, (std::vector<std::string>{dir + "a.torrent", dir + "c.torrent"}));
}

// The create-torrent thread and the exit save use the same folder under the Layout_ guard.
TEST_F(Commands, TheOpenDialogsFolderWaitsForTheLayoutGuard) {
  const std::string dir = root_.string() + "/picked/";
  WriteFile(dir + "a.torrent", "d4:infode");
  answers_->choice.files = {dir + "a.torrent"};
  std::atomic<bool> done{false};
  // Declared outside the callback because it has to outlive it. The command waits for the guard
  // held during the callback, so joining in there would never end; the join comes after
  // Layout_UpdateFolder has returned.
  std::thread t;
  Layout_UpdateFolder(&MainWindowLayoutRecord::TorrentFilePath, [&](const std::string& f) {
    t = std::thread([&] {
      Command(CmdAddTorrent);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(done.load());
    // Returning the folder unchanged means the new value checked at the end can have come from the
    // waiting command alone.
    return f;
  });
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(Layout_GetFolder(&MainWindowLayoutRecord::TorrentFilePath), dir);
}

TEST_F(Commands, AHandOverBringsTheWindowForwardAndAddsEachExistingFile) {
  Window_InstallHooks();
  // Set again after Window_InstallHooks, so that the recorder is in place whatever that call
  // installed. TearDown's copies still restore the original hooks.
  Hooks.AddTorrentThread = [](const std::string& p) {
    gSeen->added.push_back(p);
    return true;
  };
  const std::string dir = root_.string() + "/given/";
  WriteFile(dir + "a.torrent", "d4:infode");
  WriteFile(dir + "empty.torrent", "");
  ui::WindowShow(MainWindow, false);
  MainWindowLayout.MainWinVisible = 0;
  // Discards the changes queued by setting up the window, so the count of Raise below belongs to
  // the hand-over.
  ui::TakeChanges();
  // A second start without arguments only brings the window to the front.
  Instance_QueueHandOver({});
  Instance_DeliverHandOvers();
  EXPECT_TRUE(ui::WindowVisible(MainWindow));
  EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), 1);
  EXPECT_EQ(Changes(ui::Change::Raise).size(), 1u);
  EXPECT_TRUE(seen_.added.empty());
  Instance_QueueHandOver({dir + "a.torrent", dir + "empty.torrent", dir + "gone.torrent"});
  Instance_DeliverHandOvers();
  EXPECT_EQ(seen_.added, (std::vector<std::string>{dir + "a.torrent"}));
}

// ---- dialogs and boxes -------------------------------------------------------------------------

TEST_F(Commands, AboutSettingsCreateAndLabelsOpenTheirWindows) {
  Command(CmdAbout);
  ASSERT_EQ(answers_->boxes.size(), 1u);
  EXPECT_EQ(answers_->boxes[0].title, "О программе");
  EXPECT_EQ(answers_->boxes[0].icon, ui::BoxIcon::Info);
  // A search from the end limited to position 0 finds the text just when the box begins with it.
  // What follows the opening words is left open.
  EXPECT_EQ(answers_->boxes[0].text.rfind(
                "Kestavine 1.2 x64 - Торрент-клиент предназначенный для работы\nсо съемных "
                "носителей, например, флешки.\n\n",
                0),
            0u);
  Command(CmdSettings);
  Command(CmdCreateTorrent);
  Command(CmdNewLabel);
  EXPECT_EQ(seen_.settings, 1);
  EXPECT_EQ(seen_.creates, 1);
  EXPECT_EQ(seen_.labelDialogs, 1);
}

TEST_F(Commands, OpenFolderNeedsASelectedRowAndAnExistingFolder) {
  Command(CmdOpenFolder);
  AddEntry(0, StateDownloading);
  // Empties the stored torrent's folder through the returned reference; row 1 serves the last
  // step.
  AddEntry(1, StateDownloading).Content.SavePath = "";
  Command(CmdOpenFolder);  // no row selected
  Select({0});
  Command(CmdOpenFolder);
  // Three commands have run, and the two without a selected row showed nothing, so the single box
  // belongs to the missing folder of row 0.
  ASSERT_EQ(answers_->boxes.size(), 1u);
  EXPECT_EQ(answers_->boxes[0].text, "Папка не найдена!\n" + TorrentFilesDir() + "t0/");
  EXPECT_EQ(answers_->boxes[0].title, "Kestavine 1.2 x64");
  EXPECT_EQ(answers_->boxes[0].icon, ui::BoxIcon::Warning);
  fs::create_directories(TorrentFilesDir() + "t0");
  ui::TakeChanges();
  Command(CmdOpenFolder);
  std::vector<ui::Change> opened = Changes(ui::Change::OpenExternal);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].text, TorrentFilesDir() + "t0/");
  Select({1});  // an empty folder text does nothing
  Command(CmdOpenFolder);
  // Still the one box from the missing folder: neither the successful opening nor the empty path
  // added another.
  EXPECT_EQ(answers_->boxes.size(), 1u);
}

TEST_F(Commands, AddPeerOnlyForAnActiveTorrentAndItsMenuItemNeedsASelectedRow) {
  // The three states that accept a peer come first, so the expected keys are those of rows 0 to 2.
  // A paused torrent counts as active here. Using the current size as the number keeps key and row
  // equal.
  for (int s : {StateDownloading, StateSeeding, StatePaused, StateStopped, StateError,
                StateAdding})
    AddEntry(static_cast<int>(Torrents.size()), s);
  ui::TakeChanges();
  Window_MainWindowEvents(ListEv(EventListRightClick, PeerListView, -1, -1));
  EXPECT_FALSE(ui::MenuEnabled(PeersPopupMenu, CmdAddPeer));
  EXPECT_EQ(Changes(ui::Change::MenuPopup).size(), 1u);
  // Sent although the menu item is disabled: the command checks the selection itself, and without
  // one it does nothing and shows no box.
  Command(CmdAddPeer);
  EXPECT_TRUE(seen_.addPeer.empty());
  EXPECT_TRUE(answers_->boxes.empty());
  for (int row = 0; row < 6; ++row) {
    Select({row});
    Command(CmdAddPeer);
  }
  EXPECT_EQ(seen_.addPeer, (std::vector<std::string>{KeyOf(0), KeyOf(1), KeyOf(2)}));
  ASSERT_EQ(answers_->boxes.size(), 3u);
  for (const Answers::Box& b : answers_->boxes) {
    EXPECT_EQ(b.title, "Добавление пира");
    EXPECT_EQ(b.text, "Добавить пира можно только в активный торрент.");
  }
  Window_MainWindowEvents(ListEv(EventListRightClick, PeerListView, -1, -1));
  EXPECT_TRUE(ui::MenuEnabled(PeersPopupMenu, CmdAddPeer));
}

// ---- the torrent popup menu and labels ---------------------------------------------------------

TEST_F(Commands, TheTorrentMenuIsFullOrOnlyItsLabelPart) {
  AddEntry(0, StateDownloading, "music");
  AddEntry(1, StateDownloading, "films");
  AddEntry(2, StateDownloading, "music");
  AddEntry(3, StateDownloading);
  Select({1});
  ui::TakeChanges();
  // Any column but the label column should give the full menu; 4 is used here and 10, the label
  // column, further down.
  Window_MainWindowEvents(ListEv(EventListRightClick, TorrentListView, 1, 4));
  std::vector<ui::MenuItem> full = LastMenu(TorrentPopupMenu);
  std::vector<std::pair<int, std::string>> shape;
  // Flattens the menu to pairs. The start of a submenu has submenu 1 and becomes 1000, its end has
  // -1 and becomes -1000; other entries show their command number, with 0 and no text for a
  // separator. Two torrents carry "music", yet it is listed once, in order of first appearance.
  for (const ui::MenuItem& m : full) shape.push_back({m.submenu ? 1000 * m.submenu : m.command, m.text});
  EXPECT_EQ(shape, (std::vector<std::pair<int, std::string>>{
                       {12, "Открыть папку торрента"}, {0, ""}, {6, "Запустить"}, {7, "Пауза"},
                       {8, "Стоп"}, {0, ""}, {1000, "Метка"}, {15, "Новая метка"},
                       {16, "Удалить метку"}, {0, ""}, {17, "music"}, {18, "films"}, {-1000, ""},
                       {0, ""}, {9, "Удалить торрент из списка"}, {13, "Удалить торрент и файлы"},
                       {0, ""}, {14, "Обновить трекер"}}));
  EXPECT_TRUE(full[7].isDefault);
  EXPECT_FALSE(full[10].checked);
  EXPECT_TRUE(full[11].checked);  // the row's own label

  // The label column gives the label part alone; a torrent without a label checks nothing.
  Select({3});
  ui::TakeChanges();
  Window_MainWindowEvents(ListEv(EventListRightClick, TorrentListView, 3, 10));
  std::vector<ui::MenuItem> part = LastMenu(TorrentPopupMenu);
  // New label, remove label, a separator, then "music" and "films".
  ASSERT_EQ(part.size(), 5u);
  EXPECT_EQ(part[0].command, CmdNewLabel);
  EXPECT_EQ(part[1].command, CmdRemoveLabel);
  for (const ui::MenuItem& m : part) EXPECT_FALSE(m.checked);

  // The label items set the selected torrents' label; 16 removes it.
  Select({0, 3});
  // Label commands count from CmdFirstLabel in the order of the last built menu, so + 1 means
  // "films". The middle torrent is not selected and had that label already.
  Command(CmdFirstLabel + 1);
  EXPECT_EQ(Torrents.front().Label, "films");
  EXPECT_EQ(Torrents.back().Label, "films");
  EXPECT_EQ(std::next(Torrents.begin())->Label, "films");
  Command(CmdRemoveLabel);
  EXPECT_EQ(Torrents.front().Label, "");
  EXPECT_EQ(Torrents.back().Label, "");
  // An item the last build did not make names nothing.
  Command(CmdFirstLabel + 40);
  EXPECT_EQ(Torrents.front().Label, "");
}

TEST_F(Commands, AtMostFortyNineLabelsAreOffered) {
  for (int i = 0; i < 60; ++i) AddEntry(i, StateStopped, "L" + std::to_string(i));
  // Builds the label part alone for the given row, whose own label decides the check mark. Earlier
  // changes are dropped first so that LastMenu sees this build.
  auto build = [&](int row) {
    ui::TakeChanges();
    Controls_BuildTorrentMenu(false, row);
    return LastMenu(TorrentPopupMenu);
  };
  // Rows count from 0, so row 48 carries L48, the 49th and last label offered. The three extra
  // items are the two label commands and a separator.
  std::vector<ui::MenuItem> items = build(48);
  ASSERT_EQ(items.size(), 3u + 49u);
  EXPECT_EQ(items.back().command, CmdLastLabel);
  EXPECT_EQ(items.back().text, "L48");
  EXPECT_TRUE(items.back().checked);
  items = build(49);  // the 50th label has no item
  for (const ui::MenuItem& m : items) EXPECT_FALSE(m.checked);
  ui::TakeChanges();
  Controls_BuildTorrentMenu(true, -1);  // no row: no build
  EXPECT_TRUE(Changes(ui::Change::MenuDefine).empty());

  std::vector<std::string> labels;
  // Collecting the labels has no such limit: all 60 come back, so the cut to 49 belongs to
  // building the menu.
  Controls_CollectLabels(labels);
  EXPECT_EQ(labels.size(), 60u);
}

TEST_F(Commands, ARightClickOutsideTheRowsShowsTheLastMenuWhileARowIsSelected) {
  AddEntry(0, StateDownloading);
  ui::TakeChanges();
  Window_MainWindowEvents(ListEv(EventListRightClick, TorrentListView, -1, -1));
  EXPECT_TRUE(Changes(ui::Change::MenuPopup).empty());  // nothing built, nothing selected
  Select({0});
  Window_MainWindowEvents(ListEv(EventListRightClick, TorrentListView, 0, 1));
  // The click outside the rows builds nothing and pops up the menu made for row 0 a moment ago,
  // which is why two popups are counted.
  Window_MainWindowEvents(ListEv(EventListRightClick, TorrentListView, -1, -1));
  EXPECT_EQ(Changes(ui::Change::MenuPopup).size(), 2u);
  Select({});
  Window_MainWindowEvents(ListEv(EventListRightClick, TorrentListView, -1, -1));
  EXPECT_TRUE(Changes(ui::Change::MenuPopup).empty());
}

// ---- list events ---------------------------------------------------------------------------------

TEST_F(Commands, InPlaceRenameChangesTheNameOnlyForANewNonEmptyText) {
  AddEntry(0, StateDownloading);
  AddEntry(1, StateDownloading);
  Select({1});
  ui::TakeChanges();
  Window_MainWindowEvents(ListEv(EventListDoubleClick, TorrentListView, 1, 0));
  std::vector<ui::Change> edits = Changes(ui::Change::EditCell);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].row, 1);
  EXPECT_EQ(edits[0].column, 0);
  // Column 10 holds the label, so the double click opens the label dialog and starts no edit in
  // place.
  Window_MainWindowEvents(ListEv(EventListDoubleClick, TorrentListView, 1, 10));
  EXPECT_EQ(seen_.labelDialogs, 1);
  EXPECT_TRUE(Changes(ui::Change::EditCell).empty());

  struct Case {
    std::string text;
    bool cancelled;
    // The one accepted rename comes last, because the cases share the torrent and the earlier ones
    // expect it still to be called t1.
    std::string expect;
  } cases[] = {{"", false, "t1"}, {"t1", false, "t1"}, {"new name", true, "t1"},
               {"new name", false, "new name"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The saved file serves as a marker: it is deleted before each edit, so finding it afterwards
    // means that this edit was saved.
    fs::remove(SysFilesDir + "TorrentInfo.dat");
    Window_MainWindowEvents(ListEv(EventListDoubleClick, TorrentListView, 1, 0));
    ui::Event end = ListEv(EventEditEnd, TorrentListView, 1, 0);
    end.text = c.text;
    // In an edit-end event the command field tells how the edit ended: 1 for cancelled, 0 for
    // accepted.
    end.command = c.cancelled ? 1 : 0;
    Window_MainWindowEvents(end);
    EXPECT_EQ(std::next(Torrents.begin())->DisplayName, c.expect);
    EXPECT_EQ(ui::ListGetText(TorrentListView, 1, 0), c.expect);
    EXPECT_EQ(fs::exists(SysFilesDir + "TorrentInfo.dat"), c.expect != "t1");
  }
  EXPECT_EQ(Torrents.front().DisplayName, "t0");

  // With a begin event too; and a row gone before the edit ended renames nothing.
  Window_MainWindowEvents(ListEv(EventEditBegin, TorrentListView, 1, 0));
  // The torrent already has this name, so ending the edit must write nothing, just as in the "t1"
  // case above.
  ui::Event same = ListEv(EventEditEnd, TorrentListView, 1, 0);
  same.text = "new name";
  fs::remove(SysFilesDir + "TorrentInfo.dat");
  Window_MainWindowEvents(same);
  EXPECT_FALSE(fs::exists(SysFilesDir + "TorrentInfo.dat"));
  Window_MainWindowEvents(ListEv(EventListDoubleClick, TorrentListView, 0, 0));
  // The edit began on row 0, but its end arrives with row -1. The new text must then reach neither
  // torrent, and nothing is saved.
  ui::Event gone = ListEv(EventEditEnd, TorrentListView, -1, 0);
  gone.text = "other";
  Window_MainWindowEvents(gone);
  EXPECT_EQ(Torrents.front().DisplayName, "t0");
  EXPECT_EQ(std::next(Torrents.begin())->DisplayName, "new name");
  EXPECT_FALSE(fs::exists(SysFilesDir + "TorrentInfo.dat"));
}

TEST_F(Commands, UpdateTrackerHurriesTheSelectedRunningTorrents) {
  for (int s : {StateDownloading, StateStopped, StateSeeding}) {
    TorrentEntry& t = AddEntry(static_cast<int>(Torrents.size()), s);
    // A countdown far from due, so that a hurried tracker can be told from an untouched one.
    t.Trackers.front().Countdown = 300;
  }
  Command(CmdUpdateTracker);  // nothing selected
  for (const TorrentEntry& t : Torrents) EXPECT_EQ(t.Trackers.front().Countdown, 300);
  Select({0, 1});
  Command(CmdUpdateTracker);
  std::vector<int> countdowns;
  for (const TorrentEntry& t : Torrents) countdowns.push_back(t.Trackers.front().Countdown);
  // The selected downloading torrent drops to 2. The stopped one is selected but not running, and
  // the seeding one runs but is not selected, so both keep 300.
  EXPECT_EQ(countdowns, (std::vector<int>{2, 300, 300}));
}

TEST_F(Commands, SelectionLogCopyAndThePortIcon) {
  AddEntry(0, StateDownloading);
  AddEntry(1, StateDownloading);
  // Uses up signals left from before, so the one acquired below must come from the selection
  // event.
  while (GuiRefreshSignal.TryAcquire()) {
  }
  Select({1});
  EXPECT_EQ(SelectedTorrent.load(), 1);
  EXPECT_TRUE(GuiRefreshSignal.TryAcquire());
  Select({});
  EXPECT_EQ(SelectedTorrent.load(), -1);

  int r = ui::ListAppendRow(LogListView);
  // The spaces at both ends are there to be trimmed, while the double space between date and time
  // has to survive the copy.
  ui::ListSetText(LogListView, r, 0, "  [26/12/2026  14:00:00] —  text  ");
  ui::TakeChanges();
  Window_MainWindowEvents(ListEv(EventListDoubleClick, LogListView, r, 0));
  std::vector<ui::Change> clip = Changes(ui::Change::Clipboard);
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_EQ(clip[0].text, "[26/12/2026  14:00:00] —  text");

  ui::Event port = Ev(EventControlDoubleClick);
  port.control = PortStatusIcon;
  Settings.Port = 45123;
  // SetUp and TearDown do not touch PortCheckHost, so the test keeps the value and puts it back at
  // the end.
  const std::string host = PortCheckHost;
  PortCheckHost = "";
  Window_MainWindowEvents(port);
  EXPECT_TRUE(Changes(ui::Change::OpenExternal).empty());
  PortCheckHost = "127.0.0.1:8";
  Window_MainWindowEvents(port);
  std::vector<ui::Change> opened = Changes(ui::Change::OpenExternal);
  ASSERT_EQ(opened.size(), 1u);
  // The page address is put together from PortCheckHost, a fixed path and the port in Settings.
  EXPECT_EQ(opened[0].text, "http://127.0.0.1:8/check-port/?port=45123");
  PortCheckHost = host;
}

}  // namespace
