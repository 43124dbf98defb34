/*
 * Drives the settings window the way a user would and checks what comes out of it. The fixture
 * opens the window, notes each input with the ui layer, then passes the matching event to
 * Window_SettingsEvents; the tests read back the controls, the global Settings record, the saved
 * Setting.dat, the balloon queue and the listening port. All of that is process-wide state, so
 * SetUp and TearDown put it back around each test. Message boxes go to a scripted service that
 * answers at once and keeps what was asked.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/settings.h"
#include "core/temp_folder.h"
#include "display/balloons.h"
#include "gui/controls.h"
#include "gui/settings_window.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/ui/form.h"
#include "platform/ui/ui.h"

namespace {

struct Box {
  std::string text, title;
  ui::BoxIcon icon;
  bool yesNo, defaultNo;
};

// Replaces the real prompts: answers are taken from the front of the queue, so a test must push
// them before the click or tick that raises the box.
class ScriptedPrompts : public ui::PromptService {
 public:
  std::vector<Box> boxes;
  std::deque<int> answers;
  std::vector<std::string> inputs;
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon,
              ui::BoxButtons buttons, bool defaultNo) override {
    boxes.push_back({text, title, icon, buttons == ui::BoxButtons::YesNo, defaultNo});
    // An unscripted box is answered with OK, which lets tests that expect no question or only a
    // notice leave the queue empty.
    if (answers.empty()) return ui::AnswerOk;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string Input(const std::string&, const std::string& prompt, const std::string&) override {
    inputs.push_back(prompt);
    return "";
  }
};

// A port nobody listens on now (the kernel's pick, closed again).
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to choose a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // The chosen port is known only after bind and must be read before the socket is closed. It
  // comes back in network byte order, hence the ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetForTests();
    prompts_ = std::make_shared<ScriptedPrompts>();
    // The previous service is kept so that TearDown can restore it for tests outside this fixture.
    old_ = ui::SetPromptService(prompts_);
    Settings = SettingsRecord{};
    Settings.Port = FreePort();
    {
      // The inner braces release the mutex before the test body runs, since a test may lock it
      // again.
      std::lock_guard<plat::Mutex> lock(BalloonQueueMutex);
      BalloonQueue.clear();
    }
  }
  void TearDown() override {
    // A test may end with its window open, for example after a failed ASSERT. It is closed first,
    // while the scripted prompts and the test's settings are still in place.
    if (Window_SettingsWindowOpen()) Event(EventClose, 0);
    plat::net::ListenClose();
    ui::SetPromptService(old_);
    ui::ResetForTests();
    Settings = SettingsRecord{};
  }
  // Looks the control up on every call instead of keeping the result, because several tests close
  // the window and open it again.
  static int C(int id) { return ui::Control(SettingsWindow, id); }
  void Open() {
    Window_OpenSettingsWindow();
    ui::TakeChanges();  // shown by the bridge: the user's input is noted from here on
  }
  void Event(int kind, int id, int64_t value = 0, int row = -1) {
    ui::Event e;
    e.window = SettingsWindow;
    e.kind = kind;
    // Id 0 stands for an event of the window itself, such as EventClose, and is passed on without
    // a lookup.
    e.control = id ? C(id) : 0;
    e.value = value;
    e.row = row;
    Window_SettingsEvents(e);
  }
  void Click(int id) { Event(EventClick, id); }
  // The user ticks or clears a box.
  void Tick(int id, bool on) {
    ui::TakeChanges();  // what the program wrote is shown before the user acts
    // The new state is noted before the event goes out, so the handler finds the same value in the
    // control and in the event.
    ui::NoteValue(C(id), on ? 1 : 0);
    Event(EventToggle, id, on ? 1 : 0);
  }
  void PickPage(int page) {
    ui::TakeChanges();
    // The selection is noted by row id, while the event carries the row index; both must name the
    // same page.
    ui::NoteSelection(C(SettingsTree), {ui::ListRowId(C(SettingsTree), page)});
    Event(EventListSelection, SettingsTree, 0, page);
  }
  std::vector<bool> PagesShown() {
    std::vector<bool> shown;
    // Relies on the three page ids being consecutive and in the order of the tree's rows, so index
    // 2 here is tree row 2.
    for (int p = 0; p < 3; ++p) shown.push_back(ui::ControlShown(C(SettingsPageMisc + p)));
    return shown;
  }
  std::string SettingFile() { return TempFolder::Read(SysFilesDir + "Setting.dat"); }

  // Being a member, the folder exists before SetUp and is removed only after TearDown has closed
  // the window.
  TempFolder tmp_;
  std::shared_ptr<ScriptedPrompts> prompts_;
  std::shared_ptr<ui::PromptService> old_;
};

TEST_F(SettingsWindowTest, OpensOnTheSavedPageAndSwitchesPages) {
  Settings.Pos = 2;
  Open();
  EXPECT_TRUE(Window_SettingsWindowOpen());
  EXPECT_EQ(ui::WindowTitle(SettingsWindow), "Kestavine - настройки программы.");
  EXPECT_EQ(ui::ListRowCount(C(SettingsTree)), 3);
  EXPECT_EQ(ui::ListGetText(C(SettingsTree), 2, 0), "Торренты");
  EXPECT_EQ(PagesShown(), (std::vector<bool>{false, false, true}));
  // Each page's header is its name in white on a green band.
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  ASSERT_TRUE(ui::GetControlBitmap(C(SettingsHeaderFirst + 2), &w, &h, &px));
  EXPECT_EQ(w, 398);
  EXPECT_EQ(h, 16);
  // 398 * 16 is every pixel, so the bitmap holds the plain band only. The name is a separate form
  // control, counted below.
  EXPECT_EQ(std::count(px.begin(), px.end(), 0xff4d8648u), 398 * 16);
  std::shared_ptr<const ui::Form> form = ui::FormOf(SettingsWindow);
  ASSERT_TRUE(form);
  int names = 0;
  for (const ui::FormControl& c : form->controls)
    if (c.parent == SettingsPageTorrents && c.text == "Торренты" && c.colour == 0xffffff) ++names;
  EXPECT_EQ(names, 1);
  PickPage(0);
  EXPECT_EQ(PagesShown(), (std::vector<bool>{true, false, false}));
  // A second "Настройки" only brings the open window forward.
  Window_OpenSettingsWindow();
  EXPECT_EQ(PagesShown(), (std::vector<bool>{true, false, false}));
  Click(SettingsCancel);
  EXPECT_FALSE(Window_SettingsWindowOpen());

  // The pages are 0 to 2, so 3 is just past the end: the window falls back to page 0 and corrects
  // the record on opening, before anything is applied.
  Settings.Pos = 3;
  Open();
  EXPECT_EQ(PagesShown(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(Settings.Pos, 0);
}

TEST_F(SettingsWindowTest, ControlsShowTheSettings) {
  Settings.MinimazeTray = 0;
  Settings.CloseTray = 1;
  Settings.RandomPort = 1;
  Settings.MaxConnect = 321;
  Open();
  EXPECT_EQ(ui::GetValue(C(SettingsMinimizeTray)), 0);
  EXPECT_EQ(ui::GetValue(C(SettingsCloseTray)), 1);
  EXPECT_EQ(ui::GetValue(C(SettingsPort)), Settings.Port);
  EXPECT_EQ(ui::GetValue(C(SettingsMaxConnect)), 321);
  EXPECT_FALSE(ui::ControlEnabled(C(SettingsPort)));
  EXPECT_FALSE(ui::ControlEnabled(C(SettingsMaxActive)));
  EXPECT_FALSE(ui::ControlEnabled(C(SettingsMaxLoad)));
  // The port field follows the box at once, without "Применить".
  Tick(SettingsRandomPort, false);
  EXPECT_TRUE(ui::ControlEnabled(C(SettingsPort)));
  Tick(SettingsRandomPort, true);
  EXPECT_FALSE(ui::ControlEnabled(C(SettingsPort)));
}

// Stored limits outside the spins' ranges: each spin shows its value clamped, and "OK" or
// "Применить" untouched saves exactly what is shown.
TEST_F(SettingsWindowTest, OutOfRangeLimitsAreShownAndSavedClamped) {
  // The member pointer lets the same loops seed, and later check, a different field of the record
  // for each spin.
  struct Row { int control; uint16_t SettingsRecord::*member; uint16_t stored, shown; };
  const Row rows[] = {
      {SettingsMaxConnect, &SettingsRecord::MaxConnect, 5000, 1000},
      {SettingsMaxPeer, &SettingsRecord::MaxPeer, 0, 1},
      {SettingsSlotTorrent, &SettingsRecord::SlotTorrent, 50, 20},
      {SettingsMaxActive, &SettingsRecord::MaxActiveTorrent, 0, 1},
      {SettingsMaxLoad, &SettingsRecord::MaxLoad, 500, 100},
  };
  for (int button : {SettingsApply, SettingsOk}) {
    // Seeded again for each button, because the first pass leaves the clamped values in the
    // record.
    for (const Row& r : rows) Settings.*r.member = r.stored;
    // Open() is not used here: it would throw away the pending changes that are examined below.
    Window_OpenSettingsWindow();
    const std::vector<ui::Change> changes = ui::TakeChanges();
    for (const Row& r : rows) {
      EXPECT_EQ(ui::GetValue(C(r.control)), r.shown) << r.control;
      // The toolkit is told the same value (its spin would clamp a wider one by itself): the
      // form's first value, or a later write.
      int told = -1;
      // Starts from the form's initial value and lets later writes override it in order, so the
      // last one counts. For MaxConnect, stored as 5000, that must be 1000; -1 would mean the
      // control was never given a value.
      for (const ui::FormControl& c : ui::FormOf(SettingsWindow)->controls)
        if (c.id == r.control) told = c.value;
      for (const ui::Change& c : changes)
        if (c.kind == ui::Change::Value && c.control == C(r.control)) told = static_cast<int>(c.value);
      EXPECT_EQ(told, r.shown) << r.control;
    }
    Click(button);
    for (const Row& r : rows) EXPECT_EQ(Settings.*r.member, r.shown) << r.control;
    EXPECT_EQ(SettingFile(), Settings_ToBytes(Settings));
    // "Применить" leaves the window open. It has to be closed here, or the next pass would only
    // bring it forward and not load the fresh values.
    if (Window_SettingsWindowOpen()) Click(SettingsCancel);
  }
}

TEST_F(SettingsWindowTest, SerialPieceOrderAsksOnlyWhileSavedOff) {
  Open();
  prompts_->answers.push_back(ui::AnswerNo);
  Tick(SettingsSerialLoad, true);
  ASSERT_EQ(prompts_->boxes.size(), 1u);
  EXPECT_EQ(prompts_->boxes[0].text,
            "ВНИМАНИЕ!\nПоследовательная загрузка частей\nможет негативно сказаться на процессе\n"
            "обмена данными!\n\nАктивировать последовательную загрузку частей?");
  EXPECT_EQ(prompts_->boxes[0].title, "Kestavine - настройки программы.");
  EXPECT_EQ(prompts_->boxes[0].icon, ui::BoxIcon::Warning);
  EXPECT_TRUE(prompts_->boxes[0].yesNo);
  EXPECT_TRUE(prompts_->boxes[0].defaultNo);
  // The refusal clears the box that the user has just ticked.
  EXPECT_EQ(ui::GetValue(C(SettingsSerialLoad)), 0);

  prompts_->answers.push_back(ui::AnswerYes);
  Tick(SettingsSerialLoad, true);
  EXPECT_EQ(ui::GetValue(C(SettingsSerialLoad)), 1);
  Click(SettingsApply);
  EXPECT_EQ(Settings.SerialLoadPiece, 1);
  // The saved setting is now 1, so clearing and ticking the box again raises no third question,
  // although the box itself was off in between.
  Tick(SettingsSerialLoad, false);
  Tick(SettingsSerialLoad, true);
  EXPECT_EQ(prompts_->boxes.size(), 2u);
}

TEST_F(SettingsWindowTest, SwitchingBalloonsOffEmptiesTheQueue) {
  {
    std::lock_guard<plat::Mutex> lock(BalloonQueueMutex);
    BalloonQueue.push_back(BalloonItem{"t", "x", 1});
    BalloonQueue.push_back(BalloonItem{"t", "y", 2});
  }
  // Non-zero beforehand, so the zeros checked at the end prove that these were reset along with
  // the queue.
  BalloonShown = 1;
  BalloonActive = 1;
  Open();
  Tick(SettingsBalloonTray, false);
  Click(SettingsApply);
  EXPECT_EQ(Settings.BalloonTray, 0);
  // Locked only after the click has returned, as the handler works on the same queue.
  std::lock_guard<plat::Mutex> lock(BalloonQueueMutex);
  EXPECT_TRUE(BalloonQueue.empty());
  EXPECT_EQ(BalloonShown.load(), 0);
  EXPECT_EQ(BalloonActive.load(), 0);
}

TEST_F(SettingsWindowTest, ApplyReopensTheListenerOnlyForAChangedPort) {
  // The test opens the listener itself, so that applying an unchanged port has one to leave alone.
  ASSERT_TRUE(plat::net::ListenOpen(Settings.Port));
  const uint16_t first = Settings.Port;
  Open();
  Click(SettingsApply);
  // Unchanged: the same listener still holds the port.
  EXPECT_TRUE(plat::net::ListenIsOpen());
  // TestPort is true for a port that can be taken, so false means that it is still held.
  EXPECT_FALSE(plat::net::TestPort(first));

  // The first port is still being listened on, so the kernel cannot pick it again and the two
  // differ.
  uint16_t second = FreePort();
  while (second < 1000) second = FreePort();
  ui::TakeChanges();
  // Only the value is noted, with no event: "Применить" has to read the field itself.
  ui::NoteValue(C(SettingsPort), second);
  Click(SettingsApply);
  EXPECT_EQ(Settings.Port, second);
  EXPECT_FALSE(plat::net::TestPort(second));  // listened on at once
  EXPECT_TRUE(plat::net::TestPort(first));    // the old port is free again
  EXPECT_TRUE(prompts_->inputs.empty());
  EXPECT_EQ(SettingFile(), Settings_ToBytes(Settings));
  EXPECT_EQ(Settings_FromBytes(SettingFile()).Port, second);
}

TEST_F(SettingsWindowTest, OkSavesAndClosesCancelChangesNothing) {
  // Content that a save of this record would not produce, so finding it intact after "cancel"
  // shows that nothing was written.
  TempFolder::Write(SysFilesDir + "Setting.dat", "\xEF\xBB\xBF\r\nPos = 1\r\n");
  const SettingsRecord before = Settings;
  Open();
  Tick(SettingsCloseTray, true);
  ui::TakeChanges();
  ui::NoteValue(C(SettingsMaxPeer), 55);
  PickPage(1);
  Click(SettingsCancel);
  EXPECT_FALSE(Window_SettingsWindowOpen());
  EXPECT_EQ(Settings_ToBytes(Settings), Settings_ToBytes(before));
  EXPECT_EQ(SettingFile(), "\xEF\xBB\xBF\r\nPos = 1\r\n");

  Open();
  // The same edits as before the cancel, so the button alone accounts for the different result.
  Tick(SettingsCloseTray, true);
  ui::TakeChanges();
  ui::NoteValue(C(SettingsMaxPeer), 55);
  PickPage(1);
  Click(SettingsOk);
  EXPECT_FALSE(Window_SettingsWindowOpen());
  EXPECT_EQ(Settings.CloseTray, 1);
  EXPECT_EQ(Settings.MaxPeer, 55);
  EXPECT_EQ(Settings.Pos, 1);
  EXPECT_EQ(SettingFile(), Settings_ToBytes(Settings));
}

}  // namespace

namespace {

// Setting.dat that cannot be written (a folder stands in its place): the user is told, and the
// settings still hold for this run.
TEST_F(SettingsWindowTest, AFailedSaveIsReported) {
  ASSERT_TRUE(plat::CreateFolder(SysFilesDir + "Setting.dat"));
  for (int button : {SettingsApply, SettingsOk}) {
    // The boxes of the previous pass would otherwise be counted again.
    prompts_->boxes.clear();
    Open();
    Tick(SettingsCloseTray, true);
    Click(button);
    ASSERT_EQ(prompts_->boxes.size(), 1u);
    EXPECT_EQ(prompts_->boxes[0].text, "Ошибка при сохранении настроек программы!");
    EXPECT_EQ(prompts_->boxes[0].title, kSettingsTitle);
    EXPECT_EQ(prompts_->boxes[0].icon, ui::BoxIcon::Warning);
    EXPECT_EQ(Settings.CloseTray, 1);
    // A failed save does not hold the window open: OK still closes it.
    EXPECT_EQ(Window_SettingsWindowOpen(), button == SettingsApply);
    if (Window_SettingsWindowOpen()) Click(SettingsCancel);
  }
  // A save that works says nothing.
  ASSERT_TRUE(plat::RemoveFolder(SysFilesDir + "Setting.dat"));
  prompts_->boxes.clear();
  Open();
  Click(SettingsOk);
  EXPECT_TRUE(prompts_->boxes.empty());
  EXPECT_EQ(SettingFile(), Settings_ToBytes(Settings));
}

}  // namespace
