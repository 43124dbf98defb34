// The balloon queue, the tray tooltip and the status bar, driven one clock step at a time.
#include <gtest/gtest.h>

#include "core/globals.h"
#include "display/balloons.h"
#include "display/refresh.h"
#include "display/status_bar.h"
#include "gui/controls.h"
#include "peer/engine.h"
#include "platform/ui/ui.h"

namespace {

// Puts the globals read by the tray and status bar code into a known start: tray available,
// balloons on, queue reset, speeds and port status at zero. The tests then call the display
// functions themselves, one call standing for one clock step, so a wait of a minute costs no real
// time.
class TrayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetForTests();
    ui::SetTrayAvailable(true);
    Settings.BalloonTray = 1;
    OutGui_ResetBalloons();
    OutGui_ResetStatusForTests();
    GlobalDownSpeed = 0;
    GlobalUpSpeed = 0;
    NetStatus = 0;
  }
  void TearDown() override {
    // Reset here as well as in SetUp: these are globals that outlive the fixture and would
    // otherwise reach the next test in the same process.
    OutGui_ResetBalloons();
    OutGui_ResetStatusForTests();
    Settings = SettingsRecord{};
    NetStatus = 0;
    NetworkLoad = 0;
    ui::ResetForTests();
  }

  // One clock step; the texts of the balloons it handed to the shell.
  std::vector<std::string> Step() {
    OutGui_UpdateTray();
    std::vector<std::string> shown;
    // Taking the changes also empties the list, so a balloon is counted in the step that showed it
    // and not again in the next one.
    for (const ui::Change& c : ui::TakeChanges())
      if (c.kind == ui::Change::Balloon) shown.push_back(c.text2);
    return shown;
  }
  // Lets an expectation be written as a braced list, an empty one included; the parentheses of the
  // call keep the list's commas from splitting the macro's arguments.
  static std::vector<std::string> Texts(std::initializer_list<const char*> l) {
    return std::vector<std::string>(l.begin(), l.end());
  }
};

TEST_F(TrayFixture, QueuedBalloonsShowOneAfterAnother) {
  ASSERT_TRUE(ui::TrayAdd(ImageTray));
  OutGui_QueueBalloon("t", "один", 1);
  OutGui_QueueBalloon("t", "два", 2);
  OutGui_QueueBalloon("t", "три", 3);
  EXPECT_EQ(Step(), Texts({"один"}));
  // Shown at once, gone three steps later: the next one starts at the step after the end.
  OutGui_BalloonShownEvent();
  EXPECT_EQ(Step(), Texts({}));
  EXPECT_EQ(Step(), Texts({}));
  EXPECT_EQ(Step(), Texts({}));
  OutGui_BalloonEndedEvent();
  EXPECT_EQ(Step(), Texts({"два"}));
  // Ended before the service thread saw it shown.
  OutGui_BalloonShownEvent();
  OutGui_BalloonEndedEvent();
  EXPECT_EQ(Step(), Texts({"три"}));
  // The third balloon gets an end report without a shown report. That alone must free the slot, so
  // BalloonActive is back at 0 after the next step.
  OutGui_BalloonEndedEvent();
  EXPECT_EQ(Step(), Texts({}));
  EXPECT_EQ(BalloonActive.load(), 0);
}

TEST_F(TrayFixture, BalloonNeverReportedBlocksFor61Steps) {
  ASSERT_TRUE(ui::TrayAdd(ImageTray));
  OutGui_QueueBalloon("t", "первый", 1);
  OutGui_QueueBalloon("t", "второй", 1);
  EXPECT_EQ(Step(), Texts({"первый"}));
  // With no report at all, the 61 steps after the first hand out nothing, and BalloonActive is 0
  // once they have run. The second balloon needs one step more, so it appears 62 steps after the
  // first.
  for (int i = 1; i <= 61; ++i) EXPECT_TRUE(Step().empty()) << "step " << i;
  EXPECT_EQ(BalloonActive.load(), 0);
  EXPECT_EQ(Step(), Texts({"второй"}));
}

TEST_F(TrayFixture, ShownButNeverEndedAlsoEndsAfter61Steps) {
  ASSERT_TRUE(ui::TrayAdd(ImageTray));
  OutGui_QueueBalloon("t", "a", 1);
  OutGui_QueueBalloon("t", "b", 1);
  EXPECT_EQ(Step(), Texts({"a"}));
  OutGui_BalloonShownEvent();
  // The shown report does not change the count: without an end report the wait is 61 steps here
  // too.
  for (int i = 1; i <= 61; ++i) EXPECT_TRUE(Step().empty()) << "step " << i;
  EXPECT_EQ(Step(), Texts({"b"}));
}

TEST_F(TrayFixture, NothingQueuedWhenOffOrEmptyOrFull) {
  ASSERT_TRUE(ui::TrayAdd(ImageTray));
  // This empty text and the one queued below with balloons off are refused at queueing, not at
  // display: the queue is checked before a step has run.
  OutGui_QueueBalloon("t", "", 1);
  Settings.BalloonTray = 0;
  OutGui_QueueBalloon("t", "выключено", 1);
  {
    std::lock_guard<plat::Mutex> lk(BalloonQueueMutex);
    EXPECT_TRUE(BalloonQueue.empty());
  }
  EXPECT_TRUE(Step().empty());
  Settings.BalloonTray = 1;
  // Of n0 to n24 the first 21 stay and the last four are dropped: a full queue refuses new texts
  // and keeps the old ones.
  for (int i = 0; i < 25; ++i) OutGui_QueueBalloon("t", "n" + std::to_string(i), 1);
  {
    std::lock_guard<plat::Mutex> lk(BalloonQueueMutex);
    EXPECT_EQ(BalloonQueue.size(), 21u);
    EXPECT_EQ(BalloonQueue.back().Text, "n20");
  }
}

TEST_F(TrayFixture, SwitchingBalloonsOffEmptiesTheQueue) {
  ASSERT_TRUE(ui::TrayAdd(ImageTray));
  OutGui_QueueBalloon("t", "a", 1);
  OutGui_QueueBalloon("t", "b", 1);
  EXPECT_EQ(Step(), Texts({"a"}));
  Settings.BalloonTray = 0;
  // The reset must forget both the waiting "b" and the balloon on display. If "a" still counted as
  // active, "c" below would be held back instead of going out at its first step.
  OutGui_ResetBalloons();
  EXPECT_TRUE(Step().empty());
  Settings.BalloonTray = 1;
  EXPECT_TRUE(Step().empty());
  OutGui_QueueBalloon("t", "c", 1);
  EXPECT_EQ(Step(), Texts({"c"}));
}

TEST_F(TrayFixture, PeerEngineNoticesGoThroughTheQueue) {
  // An unset hook must end the test here, before the call through it.
  ASSERT_TRUE(Peer_Hooks().QueueBalloon);
  ASSERT_TRUE(ui::TrayAdd(ImageTray));
  Peer_Hooks().QueueBalloon(kAppTitle, "Скачан торрент 'x'", 1);
  EXPECT_EQ(Step(), Texts({"Скачан торрент 'x'"}));
}

TEST_F(TrayFixture, TrayComesBackWithTipAndResetState) {
  GlobalDownSpeed = 1536;
  GlobalUpSpeed = 0;
  OutGui_QueueBalloon("t", "a", 1);
  OutGui_QueueBalloon("t", "b", 1);
  EXPECT_FALSE(ui::TrayExists());
  EXPECT_EQ(Step(), Texts({"a"}));  // the icon was added first
  EXPECT_TRUE(ui::TrayExists());
  EXPECT_EQ(LastTrayToolTip,
            "Kestavine 1.2 x64\nВходящая скорость: 1.5 Кб/c;  исходящая: 0 б");
  // The shell restarted: the icon is gone; the balloon shown then is forgotten.
  ui::TrayRemove();
  EXPECT_EQ(Step(), Texts({"b"}));
  EXPECT_TRUE(ui::TrayExists());
  // The first 18 bytes are the title line with its line break, all ASCII, so the cut cannot fall
  // inside a Cyrillic letter.
  EXPECT_EQ(LastTrayToolTip.substr(0, 18), "Kestavine 1.2 x64\n");
  // No tray at all: nothing shown, tried again the next second.
  ui::TrayRemove();
  ui::SetTrayAvailable(false);
  OutGui_QueueBalloon("t", "c", 1);
  EXPECT_TRUE(Step().empty());
  ui::SetTrayAvailable(true);
  // "c" stayed in the queue through the step that had no tray.
  EXPECT_EQ(Step(), Texts({"c"}));
}

TEST_F(TrayFixture, TrayTipSetOnlyWhenChanged) {
  ASSERT_TRUE(ui::TrayAdd(ImageTray));
  ui::TakeChanges();
  auto tips = [] {
    int n = 0;
    for (const ui::Change& c : ui::TakeChanges()) n += c.kind == ui::Change::TrayTip;
    return n;
  };
  OutGui_UpdateTray();
  EXPECT_EQ(tips(), 1);
  OutGui_UpdateTray();
  EXPECT_EQ(tips(), 0);
  GlobalUpSpeed = 2048;
  OutGui_UpdateTray();
  EXPECT_EQ(tips(), 1);
  EXPECT_EQ(LastTrayToolTip, "Kestavine 1.2 x64\nВходящая скорость: 0 б/c;  исходящая: 2 Кб");
}

TEST_F(TrayFixture, StatusBarTexts) {
  // The load counts tenths of a percent: 125 gives 12.5, and a zero tenth is left out, so 1000
  // gives "100 %".
  struct Case {
    int32_t Load;
    const char* Text;
  } loads[] = {{0, "0 %"}, {5, "0.5 %"}, {125, "12.5 %"}, {1000, "100 %"}};
  for (const Case& c : loads) EXPECT_EQ(OutGui_LoadText(c.Load), c.Text);
  EXPECT_EQ(OutGui_SpeedFieldText("Вх. скорость: ", 1536, 1073741824),
            "Вх. скорость: 1.5 Кб/c  Всего: 1 Гб");
  NetworkLoad = 125;
  GlobalDownSpeed = 0;
  GlobalUpSpeed = 3 * 1048576;
  UptimeDownloaded = 999;
  // 2621440 bytes, which is 2.5 times 1048576.
  UptimeUploaded = 1048576 * 5 / 2;
  OutGui_UpdateStatusBar();
  EXPECT_EQ(ui::StatusGetText(0), "12.5 %");
  EXPECT_EQ(ui::StatusGetText(3), "Вх. скорость: 0 б/c  Всего: 999 б");
  EXPECT_EQ(ui::StatusGetText(4), "Исх. скорость: 3 Мб/c  Всего: 2.5 Мб");
  EXPECT_EQ(ui::StatusGetText(1), "");
  EXPECT_EQ(ui::StatusGetText(2), "");
  // TearDown does not touch these two totals, so the test puts them back itself.
  UptimeDownloaded = 0;
  UptimeUploaded = 0;
}

TEST_F(TrayFixture, PortStateIconAndTip) {
  Settings.Port = 51413;
  auto tipChanges = [] {
    int n = 0;
    for (const ui::Change& c : ui::TakeChanges()) n += c.kind == ui::Change::ToolTip;
    return n;
  };
  // Until NetStatus first leaves 0 the icon keeps its empty picture.
  OutGui_UpdateStatusBar();
  EXPECT_EQ(ui::GetControlImage(PortStatusIcon), -1);
  EXPECT_EQ(tipChanges(), 0);
  // The row with status 0 must stay last: the icon takes the "unknown" picture only when the
  // status returns to 0, while a status that was 0 from the start leaves it at -1.
  struct Case {
    uint8_t Net;
    int Image;
    const char* Title;
  } cases[] = {{1, ImageWarning, "Нет вх. соединений."},
               {2, ImagePortOk, "ОК."},
               {3, ImagePortFailed, "Ошибка запуска сервера."},
               {0, ImagePortUnknown, ""}};
  for (const Case& c : cases) {
    NetStatus = c.Net;
    OutGui_UpdateStatusBar();
    EXPECT_EQ(ui::GetControlImage(PortStatusIcon), c.Image) << int(c.Net);
    EXPECT_EQ(PortStatusTip.Title, c.Title);
    EXPECT_EQ(tipChanges(), 1);
    OutGui_UpdateStatusBar();  // same status: nothing applied again
    EXPECT_EQ(tipChanges(), 0);
    if (c.Net == 3) {
      EXPECT_EQ(PortStatusTip.Text, "Ошибка при запуске сервера. \nВозможно занят порт 51413.");
    }
  }
  EXPECT_EQ(PortStatusTip.Text, "");
  EXPECT_EQ(PortStatusTip.IconKind, 0);
}

}  // namespace

#include "torrent/restore.h"

namespace {

// The restore code calls the display through the RestoreOut hooks. The fixture is visible here
// because unnamed namespaces in one translation unit are the same namespace.
TEST_F(TrayFixture, TheRestoreThreadsStatusBarRefreshIsTheDisplays) {
  Display_InstallHooks();
  NetworkLoad = 5;
  RestoreOut.UpdateStatusBar();
  EXPECT_EQ(ui::StatusGetText(0), "0.5 %");
}

}  // namespace
