// The GUI service thread's passes and steps with an injected clock and sleep.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/service_thread.h"
#include "platform/sync.h"
#include "platform/ui/ui.h"

namespace {

// Drives the service thread's functions from the calling thread, with fakes for the clock, the
// sleep, the save and the window updates. The fakes write to one shared log, so a test can compare
// both what ran and in which order. Time moves only when a test or the fake sleep changes the
// clock. The fixture swaps the fakes in, resets the shared state before each of its tests and puts
// the real functions back afterwards. The last test stands apart and covers the active-time count
// while the torrent list is locked.
constexpr int kLogList = 11;

std::vector<std::string> g_log;
int32_t g_now = 0;
// Counts the clock readings. Tests wait on this number, since most passes don't look at the clock.
int g_nowCalls = 0;
int g_sleeps = 0;
std::vector<int> g_saveResults;  // answers of the save, in turn; 1 when run out
std::vector<int> g_saveSteps;    // step numbers at which the save ran
// Goes up in RecActive, the first call of a step, so a save made later in the same step is
// recorded under that step's number.
int g_step = 0;
// A negative value means that the sleep never sets the quit flag.
int g_quitAfterSleeps = -1;
// Number of sleeps per second of fake time; 0 leaves the clock to the test.
int g_advanceEvery = 0;
int g_ended = 0;
bool g_trackerStarts = true;

int32_t FakeNow() {
  ++g_nowCalls;
  return g_now;
}
// Does not wait. It also serves as the motor of the full thread run, moving the clock and ending
// the loop after a set number of calls.
void FakeSleep(int ms) {
  g_log.push_back("sleep " + std::to_string(ms));
  ++g_sleeps;
  if (g_advanceEvery > 0 && g_sleeps % g_advanceEvery == 0) ++g_now;
  if (g_quitAfterSleeps >= 0 && g_sleeps >= g_quitAfterSleeps) QuitFlag = 1;
}
void RecActive(int64_t s) {
  ++g_step;
  g_log.push_back("active " + std::to_string(s));
}
void RecTick(int64_t s) { g_log.push_back("tick " + std::to_string(s)); }
// Takes its answers from the front of the list, so {1, 0} means one success followed by one
// failure. Once the list is empty, saves succeed.
int FakeSave() {
  g_saveSteps.push_back(g_step);
  if (g_saveResults.empty()) return 1;
  int r = g_saveResults.front();
  g_saveResults.erase(g_saveResults.begin());
  return r;
}
bool FakeStartTracker() {
  g_log.push_back("tracker thread");
  return g_trackerStarts;
}
// Counts instead of ending the process, so the test can go on and check the result.
void FakeEnd() { ++g_ended; }

// Records title and text, and answers at once, so no window waits for a user.
class Prompts : public ui::PromptService {
 public:
  int Message(const std::string& text, const std::string& title, ui::BoxIcon, ui::BoxButtons,
              bool) override {
    boxes.push_back(title + "|" + text);
    return ui::AnswerOk;
  }
  std::string Input(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  std::vector<std::string> boxes;
};

class ServiceThreadTest : public ::testing::Test {
 protected:
  // The seams and hooks are global, so the real ones are kept for TearDown before being replaced.
  // Clock and SecondsClock both start at 1000, so no time seems to have passed at first.
  void SetUp() override {
    saved_seams_ = ServiceSeams;
    saved_hooks_ = ServiceHooks;
    ServiceSeams.Now = FakeNow;
    ServiceSeams.Sleep = FakeSleep;
    ServiceSeams.AddActiveTime = RecActive;
    ServiceSeams.TrackerTick = RecTick;
    ServiceSeams.SaveTorrentInfo = FakeSave;
    ServiceSeams.StartTrackerThread = FakeStartTracker;
    ServiceSeams.EndProcess = FakeEnd;
    ServiceHooks.SampleSpeeds = [] { g_log.push_back("speeds"); };
    ServiceHooks.Refresh = [](int m) { g_log.push_back("refresh " + std::to_string(m)); };
    ServiceHooks.UpdateTray = [] { g_log.push_back("tray"); };
    ServiceHooks.UpdateStatusBar = [] { g_log.push_back("status"); };
    ServiceHooks.SyncTabPage = [] { g_log.push_back("tab"); };
    ServiceHooks.StartHostLookupThread = [] {
      g_log.push_back("host thread");
      return true;
    };
    g_log.clear();
    g_now = 1000;
    g_nowCalls = g_sleeps = g_step = g_ended = 0;
    g_saveResults.clear();
    g_saveSteps.clear();
    g_quitAfterSleeps = -1;
    g_advanceEvery = 0;
    g_trackerStarts = true;
    QuitFlag = 0;
    SecondsClock = 1000;
    RequestedTab = 0;
    DetailPageWidth = 0;
    DetailPageHeight = 0;
    // Takes any requests left in the signal, which would otherwise show up as extra refreshes in
    // the log.
    while (GuiRefreshSignal.TryAcquire()) {
    }
    prompts_ = std::make_shared<Prompts>();
    old_prompts_ = ui::SetPromptService(prompts_);
  }
  void TearDown() override {
    ServiceSeams = saved_seams_;
    ServiceHooks = saved_hooks_;
    QuitFlag = 0;
    ui::SetPromptService(old_prompts_);
    while (GuiRefreshSignal.TryAcquire()) {
    }
    // Leaves the signal with the two requests it has at start-up, whatever the test used up.
    GuiRefreshSignal.Release(2);
  }
  // Runs passes until the clock has been read `reads` more times.
  void PassUntilRead(GuiServiceState& st, int reads = 1) {
    int target = g_nowCalls + reads;
    // The limit of 1000 passes keeps the loop from running forever if the clock is never read.
    // With a reading in every tenth pass, a few dozen passes are enough.
    for (int i = 0; i < 1000 && g_nowCalls < target; ++i) GuiService_Pass(st);
  }

  GuiServiceSeams saved_seams_;
  GuiServiceHooks saved_hooks_;
  std::shared_ptr<Prompts> prompts_;
  std::shared_ptr<ui::PromptService> old_prompts_;
};

TEST_F(ServiceThreadTest, StepRunsTheSecondsWorkInOrderThenMovesTheClock) {
  GuiServiceState st;
  GuiService_Begin(st);
  EXPECT_EQ(g_log, (std::vector<std::string>{"tracker thread", "host thread"}));
  g_log.clear();
  // The clock is read in the eleventh pass and every tenth after it.
  for (int i = 0; i < 10; ++i) GuiService_Pass(st);
  EXPECT_EQ(g_nowCalls, 1);  // Begin's reading
  g_now = 1001;
  GuiService_Pass(st);
  EXPECT_EQ(g_nowCalls, 2);
  // The seconds are credited and the trackers ticked before the window is refreshed, so the
  // display shows the new values. The number is the difference between the readings, here 1001 -
  // 1000.
  EXPECT_EQ(g_log, (std::vector<std::string>{"active 1", "tick 1", "speeds", "refresh 0", "tray",
                                             "status"}));
  EXPECT_EQ(SecondsClock, 1001);
  for (int i = 0; i < 9; ++i) GuiService_Pass(st);
  EXPECT_EQ(g_nowCalls, 2);
  GuiService_Pass(st);
  EXPECT_EQ(g_nowCalls, 3);
}

TEST_F(ServiceThreadTest, AJumpForwardIsOneStepAndABackwardJumpNone) {
  GuiServiceState st;
  GuiService_Begin(st);
  g_log.clear();
  // A gap of 300 seconds, as after a sleep of the machine, is passed on as one amount. Running 300
  // separate steps would repeat the window work and bring the periodic save forward.
  g_now = 1300;
  PassUntilRead(st);
  EXPECT_EQ(g_log, (std::vector<std::string>{"active 300", "tick 300", "speeds",
                                                          "refresh 0", "tray", "status"}));
  // The save interval counts steps, not seconds, so the jump adds just 1.
  EXPECT_EQ(st.SaveSteps, 1);
  EXPECT_EQ(SecondsClock, 1300);

  g_log.clear();
  g_now = 1300 - 3600;  // clock set back an hour
  PassUntilRead(st);
  g_now = 1300 - 3600;
  // The first reading after the jump takes the earlier time as its new base, and this second one
  // finds no change. Neither makes a step, so SecondsClock still holds 1300.
  PassUntilRead(st);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(SecondsClock, 1300);
  // One second past the new base counts as one second. Without the new base, the work would stand
  // still for an hour until the old time came round again.
  g_now = 1300 - 3600 + 1;
  PassUntilRead(st);
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ(g_log.front(), "active 1");
  EXPECT_EQ(SecondsClock, 1300 - 3600 + 1);
}

TEST_F(ServiceThreadTest, PeriodicSaveEvery120StepsRetriedEvery20AfterAFailure) {
  GuiServiceState st;
  // The save at step 120 succeeds, 240 and 260 fail, and 280 succeeds. The full interval then
  // starts again, which gives 400.
  g_saveResults = {1, 0, 0, 1};
  // The log list is not emptied between tests, so new rows are counted from here.
  const int logRows = ui::ListRowCount(kLogList);
  for (int i = 0; i < 400; ++i) GuiService_Step(st, 1);
  EXPECT_EQ(g_saveSteps, (std::vector<int>{120, 240, 260, 280, 400}));
  ASSERT_EQ(ui::ListRowCount(kLogList), logRows + 2);
  const std::string line = ui::ListGetText(kLogList, logRows, 0);
  const std::string text = "Ошибка сохранения конфигурации торрентов.";
  // Compares only the end of the row, whatever the log puts before the message.
  EXPECT_EQ(line.substr(line.size() - text.size()), text);
  EXPECT_EQ(ui::ListGetImage(kLogList, logRows), 37);
}

// A finished download asks for a save: it runs at the next clock reading, whether or not a
// second has passed, and once; the periodic save keeps its count. A failed one is logged and
// tried again within 20 steps, as a failed periodic save is.
TEST_F(ServiceThreadTest, AnAskedSaveRunsAtTheNextClockReadingAndKeepsThePeriodicCount) {
  GuiServiceState st;
  GuiService_Begin(st);
  // Brings the periodic count to 30, so a reset by the asked save would show.
  for (int i = 0; i < 30; ++i) GuiService_Step(st, 1);
  TorrentInfoSaveAsked = 1;
  // The fake clock has not moved since Begin, so this reading finds no elapsed second and the save
  // must run without a step.
  PassUntilRead(st);
  EXPECT_EQ(g_saveSteps, (std::vector<int>{30}));
  EXPECT_EQ(TorrentInfoSaveAsked.load(), 0);
  PassUntilRead(st, 3);
  EXPECT_EQ(g_saveSteps.size(), 1u);
  EXPECT_EQ(st.SaveSteps, 30);
  while (g_step < 120) GuiService_Step(st, 1);
  // The periodic save still falls on step 120. Had the asked save restarted the count at step 30,
  // it would have come at 150.
  EXPECT_EQ(g_saveSteps, (std::vector<int>{30, 120}));

  const int logRows = ui::ListRowCount(kLogList);
  for (int i = 0; i < 10; ++i) GuiService_Step(st, 1);
  g_saveResults = {0};
  TorrentInfoSaveAsked = 1;
  PassUntilRead(st);
  ASSERT_EQ(ui::ListRowCount(kLogList), logRows + 1);
  const std::string line = ui::ListGetText(kLogList, logRows, 0);
  const std::string text = "Ошибка сохранения конфигурации торрентов.";
  EXPECT_EQ(line.substr(line.size() - text.size()), text);
  while (g_step < 160) GuiService_Step(st, 1);
  // The asked save at step 130 fails, when the periodic count is only 10, and is repeated 20 steps
  // later at 150. That one succeeds, so nothing more runs up to 160.
  EXPECT_EQ(g_saveSteps, (std::vector<int>{30, 120, 130, 150}));
  // The flag is global and not reset by SetUp, so it is left at 0 for whatever test runs next.
  TorrentInfoSaveAsked = 0;
}

TEST_F(ServiceThreadTest, RefreshRequestsAreServedEveryTenthPass) {
  GuiRefreshSignal.Release(2);  // as created at start-up
  GuiServiceState st;
  // Sets the base by hand instead of calling Begin, so the clock reading makes no step and the log
  // holds nothing but refresh work.
  st.LastClock = g_now;
  for (int i = 0; i < 10; ++i) GuiService_Pass(st);
  EXPECT_TRUE(g_log.empty());
  GuiService_Pass(st);
  EXPECT_EQ(g_log, (std::vector<std::string>{"refresh 1", "tab"}));
  for (int i = 0; i < 10; ++i) GuiService_Pass(st);
  // Two requests are waiting and one is taken at a time, so the second is served ten passes after
  // the first with its own two log lines.
  EXPECT_EQ(g_log.size(), 4u);
  for (int i = 0; i < 10; ++i) GuiService_Pass(st);
  EXPECT_EQ(g_log.size(), 4u);  // no request left
}

TEST_F(ServiceThreadTest, ResizeRedrawsWhenOnlyTheWidthChangedOrOnTheSpeedPage) {
  struct Case {
    int tab;
    int32_t w, h;
    bool redraw;
  };
  // A fresh state remembers a size of 0 by 0, so a case's numbers are also its changes. On the
  // general page a changed height rules out the redraw even when the width changed too.
  const Case cases[] = {
      {0, 500, 0, true},     // width only
      {0, 500, 300, false},  // height changed on the general page
      {5, 500, 300, true},   // the speed graph follows any change
      {0, 0, 0, false},      // unchanged
  };
  for (const auto& c : cases) {
    GuiServiceState st;
    g_log.clear();
    RequestedTab = c.tab;
    DetailPageWidth = c.w;
    DetailPageHeight = c.h;
    // A single pass is enough: the size is compared in every pass and doesn't wait for the tenth.
    GuiService_Pass(st);
    EXPECT_EQ(!g_log.empty(), c.redraw) << c.tab << " " << c.w << "x" << c.h;
    if (c.redraw) {
      EXPECT_EQ(g_log, (std::vector<std::string>{"refresh 2"}));
    }
    // The new size is remembered even when nothing is redrawn, so the same change is not taken for
    // a new one in the next pass.
    EXPECT_EQ(st.LastWidth, c.w);
    EXPECT_EQ(st.LastHeight, c.h);
  }
}

TEST_F(ServiceThreadTest, ThreadRunsUntilQuitWith2msSleeps) {
  g_advanceEvery = 10;
  // 205 sleeps with a second after every ten make 20 seconds. The clock is read in every tenth
  // pass, so the first or last second may fall on either side, hence 19 to 21 steps.
  g_quitAfterSleeps = 205;
  EXPECT_EQ(Core_GuiServiceThread(), 0);
  // The quit flag is set inside the last sleep, and the loop must end without sleeping again.
  EXPECT_EQ(g_sleeps, 205);
  int steps = 0;
  for (const auto& s : g_log) {
    if (s == "active 1") ++steps;
    if (s.rfind("sleep", 0) == 0) {
      EXPECT_EQ(s, "sleep 2");
    }
  }
  EXPECT_GE(steps, 19);
  EXPECT_LE(steps, 21);
}

TEST_F(ServiceThreadTest, TrackerWorkerThatCannotStartEndsTheProcess) {
  // Without the tracker worker the program can't go on: one message box appears, and then the
  // process is ended once.
  g_trackerStarts = false;
  GuiServiceState st;
  GuiService_Begin(st);
  ASSERT_EQ(prompts_->boxes.size(), 1u);
  EXPECT_EQ(prompts_->boxes[0], "Kestavine 1.2 x64|Ошибка запуска потока\nобновления трекеров!");
  EXPECT_EQ(g_ended, 1);
}

// Holds TorrentListMutex from another thread.
class ListHolder {
 public:
  // Returns only when the other thread has the mutex, so the lock is certainly held from the next
  // line on. A second thread is needed because the code under test must find the mutex owned by
  // someone else.
  ListHolder() {
    std::promise<void> locked;
    // The future has to be taken before the promise is moved into the thread.
    auto f = locked.get_future();
    t_ = std::thread([this, p = std::move(locked)]() mutable {
      TorrentListMutex.lock();
      p.set_value();
      release_.get_future().wait();
      TorrentListMutex.unlock();
    });
    f.wait();
  }
  // Lets the thread go on and waits for its end, so the mutex is free once the holder's scope
  // closes.
  ~ListHolder() {
    release_.set_value();
    t_.join();
  }

 private:
  std::promise<void> release_;
  std::thread t_;
};

// Stands in for the pause of the lock code, so calls that meet a held mutex don't cost real time.
void NoSleep(int) {}

TEST(ActiveTime, CountsRunningTorrentsAndCarriesBusySeconds) {
  plat::SetLockSleepForTests(NoSleep);
  Torrents.clear();
  ActiveTimeCarry = 0;
  PauseAll = 0;
  // One entry per state, each with 10 seconds. Only the second and third, downloading and seeding,
  // may gain time.
  for (int8_t s : {StateAdding, StateDownloading, StateSeeding, StatePaused, StateStopped,
                   StateError}) {
    TorrentEntry e;
    e.State = s;
    e.ActiveTime = 10;
    Torrents.push_back(e);
  }
  auto times = [] {
    std::vector<int32_t> v;
    for (const auto& t : Torrents) v.push_back(t.ActiveTime);
    return v;
  };
  Torrent_AddActiveTime(5);
  EXPECT_EQ(times(), (std::vector<int32_t>{10, 15, 15, 10, 10, 10}));
  {
    ListHolder h;
    Torrent_AddActiveTime(2);
    // Neither call gets the list, so their seconds are kept: 2 + 3 = 5. Dropping them would make
    // the active time fall behind whenever the list is busy.
    Torrent_AddActiveTime(3);
  }
  EXPECT_EQ(ActiveTimeCarry, 5);
  Torrent_AddActiveTime(1);
  // The next successful call adds its own second and the 5 carried over: 15 + 1 + 5 = 21.
  EXPECT_EQ(times(), (std::vector<int32_t>{10, 21, 21, 10, 10, 10}));
  EXPECT_EQ(ActiveTimeCarry, 0);
  // A carry met by PauseAll is dropped.
  {
    ListHolder h;
    Torrent_AddActiveTime(4);
  }
  PauseAll = 1;
  // During a global pause neither the 4 carried seconds nor this one are credited, and the carry
  // is emptied so that it can't turn up later.
  Torrent_AddActiveTime(1);
  EXPECT_EQ(ActiveTimeCarry, 0);
  PauseAll = 0;
  Torrent_AddActiveTime(1);
  // Just the one new second is added, 21 + 1 = 22; a surviving carry would have given 26.
  EXPECT_EQ(times(), (std::vector<int32_t>{10, 22, 22, 10, 10, 10}));
  Torrents.clear();
  // Takes the replaced pause out again, so later tests use the normal lock behaviour.
  plat::SetLockSleepForTests(nullptr);
}

}  // namespace
