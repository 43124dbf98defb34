// Start, pause, stop and removal of the selected torrents, on a throw-away program folder.
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "core/hooks.h"
#include "core/torrent_info.h"
#include "gui/controls.h"
#include "peer/engine.h"
#include "registry_fixture.h"
#include "torrent/control.h"
#include "tracker/tracker_update.h"

namespace {

using namespace regtest;
namespace fs = std::filesystem;

// Answers each box with the next scripted answer (Yes when the script is empty) and keeps it.
class Answers : public ui::PromptService {
 public:
  // A box with just an Ok button leaves the script untouched, so a warning shown between two
  // questions doesn't use up the answer meant for the second.
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon,
              ui::BoxButtons buttons, bool defaultNo) override {
    boxes.push_back({title, text, icon, buttons, defaultNo});
    if (buttons == ui::BoxButtons::Ok) return ui::AnswerOk;
    if (script.empty()) return ui::AnswerYes;
    int a = script.front();
    script.pop_front();
    return a;
  }
  std::string Input(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  struct Box {
    std::string title, text;
    ui::BoxIcon icon;
    ui::BoxButtons buttons;
    bool defaultNo;
  };
  std::vector<Box> boxes;
  std::deque<int> script;
};

// Forty characters, the length of a SHA-1 in hex, differing in the last one: KeyOf(2) is 39 times
// "a" and then "2". Works for 0 to 9, a single digit.
std::string KeyOf(int n) { return std::string(39, 'a') + static_cast<char>('0' + n); }

// What the hooks saw.
struct Seen {
  std::vector<std::pair<int, int>> icons;  // row, image
  int refreshes = 0;
  int pumps = 0;
  std::vector<int> sleeps;
  std::function<void()> duringWait;  // run at the first pause of the removal's wait
};
// The way from the hooks to the running test's record. Set in SetUp before the hooks are installed
// and cleared in TearDown after they are taken out, so an installed hook finds it non-null.
Seen* gSeen = nullptr;

class ControlTest : public ProgramFolder {
 protected:
  // The base class goes first: it stores the original prompt service, which its TearDown puts
  // back. Replacing its scripted service with answers_ afterwards leaves that stored one alone.
  void SetUp() override {
    ProgramFolder::SetUp();
    answers_ = std::make_shared<Answers>();
    ui::SetPromptService(answers_);
    seen_ = Seen{};
    gSeen = &seen_;
    // A copy of the real hooks, taken before the first one is replaced.
    saved_ = ControlOut;
    ControlOut.SetRowStateIcon = [](int row, int image) { gSeen->icons.push_back({row, image}); };
    ControlOut.RefreshRows = [] { gSeen->refreshes++; };
    ControlOut.PumpEvents = [] { gSeen->pumps++; };
    ControlOut.Sleep = [](int ms) {
      gSeen->sleeps.push_back(ms);
      // The exchange empties the slot before the call. A callback that starts another removal, and
      // so sleeps again, would otherwise call itself without end.
      if (gSeen->duringWait) std::exchange(gSeen->duringWait, nullptr)();
    };
    // Settings and PauseAll are globals, so values left by an earlier test would change the icons
    // and balloons seen here.
    Settings = SettingsRecord{};
    PauseAll = 0;
    ui::SetTrayAvailable(true);
    ui::TrayAdd(ImageTray);
    // Drops the changes recorded during set-up, so that tests see just their own.
    ui::TakeChanges();
  }
  void TearDown() override {
    ControlOut = saved_;
    gSeen = nullptr;
    TorrentInfo_SetWriterForTests(nullptr);
    ui::NoteSelection(TorrentListView, {});
    ProgramFolder::TearDown();
    ui::ResetForTests();
  }

  // Appends an entry with its progress element and row; a tracker that has had "started".
  TorrentEntry& AddEntry(int n, int state, int64_t done = 50, int64_t total = 100) {
    TorrentEntry e;
    e.Meta.InfoHash = KeyOf(n);
    e.DisplayName = "t" + std::to_string(n);
    e.State = static_cast<int8_t>(state);
    e.Content.BytesDone = done;
    e.Content.TotalSize = total;
    e.Content.SavePath = TorrentFilesDir() + "t" + std::to_string(n) + "/";
    TrackerInfo tr;
    tr.Url = "http://127.0.0.1:1/announce";
    tr.AckEvent = EventStarted;
    tr.PendingEvent = EventNone;
    e.Trackers.push_back(tr);
    Torrents.push_back(std::move(e));
    GuiProgressItem p;
    p.Key = KeyOf(n);
    GuiProgressList.push_back(p);
    int r = ui::ListAppendRow(TorrentListView);
    ui::ListSetText(TorrentListView, r, 0, "t" + std::to_string(n));
    return Torrents.back();
  }
  // The selection is reported by row id, so indexes are translated at the moment of the call. Add
  // the rows before selecting them.
  static void Select(std::vector<int> rows) {
    std::vector<uint64_t> ids;
    for (int r : rows) ids.push_back(ui::ListRowId(TorrentListView, r));
    ui::NoteSelection(TorrentListView, ids);
  }
  // Key and event of each waiting job, in queue order. The queue is left as it is, so a test that
  // issues several commands has to clear it between them.
  static std::vector<std::pair<std::string, int>> Jobs() {
    std::vector<std::pair<std::string, int>> out;
    for (const TrackerJob& j : TrackerQueue) out.push_back({j.TorrentKey, j.Event});
    return out;
  }
  static std::vector<std::string> RowNames() {
    std::vector<std::string> out;
    for (int r = 0; r < ui::ListRowCount(TorrentListView); ++r)
      out.push_back(ui::ListGetText(TorrentListView, r, 0));
    return out;
  }
  static std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (const TorrentEntry& t : Torrents) out.push_back(t.Meta.InfoHash);
    return out;
  }
  static std::vector<std::string> ProgressKeys() {
    std::vector<std::string> out;
    for (const GuiProgressItem& g : GuiProgressList) out.push_back(g.Key);
    return out;
  }
  // Taking the changes empties the record: a second call reports just what came after the first.
  // Changes of other kinds are dropped on the way, so look for those before calling this.
  static std::vector<ui::Change> Balloons() {
    std::vector<ui::Change> out;
    for (ui::Change& c : ui::TakeChanges())
      if (c.kind == ui::Change::Balloon) out.push_back(c);
    return out;
  }
  // Holds `m` on another thread until the returned promise is set.
  struct Holder {
    // Declared before the thread and fulfilled in the destructor, this is what lets the thread
    // leave its wait.
    std::promise<void> release;
    std::thread th;
    ~Holder() {
      // Release comes before join. The other way round, join would wait for a thread that is
      // itself waiting for the release.
      release.set_value();
      th.join();
    }
  };
  // Returns once the mutex is really taken, so the command that follows can't win the lock by
  // being quicker. The owner has to be another thread, since the command runs on the test's own.
  // Destroying the result frees the mutex.
  static std::unique_ptr<Holder> Hold(plat::Mutex& m) {
    auto h = std::make_unique<Holder>();
    std::promise<void> held;
    auto f = h->release.get_future().share();
    h->th = std::thread([&m, &held, f] {
      std::lock_guard<plat::Mutex> lk(m);
      held.set_value();
      f.wait();
    });
    // The thread refers to the local promise, which therefore has to outlive its use; this wait is
    // also what guarantees that the lock is held on return.
    held.get_future().wait();
    return h;
  }

  std::shared_ptr<Answers> answers_;
  Seen seen_;
  ControlHooks saved_;
};

// ---- start, pause, stop ------------------------------------------------------------------------

TEST_F(ControlTest, EachCommandOnEachState) {
  // The byte count decides where a start leads: a paused torrent with 50 of 100 bytes goes to
  // downloading, with 100 of 100 to seeding. A torrent still being added ignores all three
  // commands and gets no icon. Pausing leaves stopped and failed torrents in their state but
  // writes their icon again, and it queues no event.
  struct Case {
    int command;
    int state;
    int64_t done;
    int expectState;
    int expectIcon;   // 0: no icon written
    int expectEvent;  // 0: none queued
  } cases[] = {
      {kCommandStart, StateAdding, 50, StateAdding, 0, 0},
      {kCommandStart, StateDownloading, 50, StateDownloading, ImageDownloading, EventStarted},
      {kCommandStart, StatePaused, 50, StateDownloading, ImageDownloading, EventStarted},
      {kCommandStart, StatePaused, 100, StateSeeding, ImageSeeding, EventStarted},
      {kCommandStart, StateStopped, 100, StateSeeding, ImageSeeding, EventStarted},
      {kCommandStart, StateError, 50, StateDownloading, ImageDownloading, EventStarted},
      {kCommandStart, StateError, 100, StateSeeding, ImageSeeding, EventStarted},
      {kCommandPause, StateAdding, 50, StateAdding, 0, 0},
      {kCommandPause, StateDownloading, 50, StatePaused, ImagePaused, 0},
      {kCommandPause, StateSeeding, 100, StatePaused, ImagePaused, 0},
      {kCommandPause, StatePaused, 50, StatePaused, ImagePaused, 0},
      {kCommandPause, StateStopped, 50, StateStopped, ImageStopped, 0},
      {kCommandPause, StateError, 50, StateError, ImageError, 0},
      {kCommandStop, StateAdding, 50, StateAdding, 0, 0},
      {kCommandStop, StateDownloading, 50, StateStopped, ImageStopped, EventStopped},
      {kCommandStop, StateSeeding, 100, StateStopped, ImageStopped, EventStopped},
      {kCommandStop, StatePaused, 50, StateStopped, ImageStopped, EventStopped},
      {kCommandStop, StateError, 50, StateStopped, ImageStopped, EventStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command) + " state " + std::to_string(c.state) +
                 " done " + std::to_string(c.done));
    // Each case starts from empty lists, so its torrent is row 0 and the queue holds no job of the
    // case before.
    Reset();
    seen_ = Seen{};
    TorrentEntry& e = AddEntry(0, c.state, c.done);
    // Start and stop reach trackers that have had the other event.
    e.Trackers.front().AckEvent = c.command == kCommandStart ? EventStopped : EventStarted;
    Select({0});
    Torrent_SetStateSelected(c.command);
    EXPECT_EQ(Torrents.front().State, c.expectState);
    if (c.expectIcon)
      EXPECT_EQ(seen_.icons, (std::vector<std::pair<int, int>>{{0, c.expectIcon}}));
    else
      EXPECT_TRUE(seen_.icons.empty());
    if (c.expectEvent)
      EXPECT_EQ(Jobs(), (std::vector<std::pair<std::string, int>>{{KeyOf(0), c.expectEvent}}));
    else
      EXPECT_TRUE(Jobs().empty());
    // One refresh per command, even where the state was left alone, as for a torrent being added.
    EXPECT_EQ(seen_.refreshes, 1);
  }
  EXPECT_TRUE(Balloons().empty());
}

TEST_F(ControlTest, SeveralRowsGetTheSameCommandAndEventsInRowOrder) {
  AddEntry(0, StateStopped);
  AddEntry(1, StateDownloading);
  AddEntry(2, StateSeeding, 100);
  AddEntry(3, StateDownloading);
  Select({0, 1, 2});
  Torrent_SetStateSelected(kCommandPause);
  std::vector<int> states;
  for (const TorrentEntry& t : Torrents) states.push_back(t.State);
  // The stopped one stays stopped, the row not selected keeps downloading.
  EXPECT_EQ(states, (std::vector<int>{StateStopped, StatePaused, StatePaused, StateDownloading}));
  EXPECT_TRUE(Jobs().empty());

  // Forgets the icons of the pause, so that the comparison below sees those of the stop alone.
  seen_ = Seen{};
  Select({1, 2, 3});
  // Rows 1 and 2 are paused by now and row 3 is downloading. Pausing told the trackers nothing, so
  // all three still count as started and each gets its stopped event.
  Torrent_SetStateSelected(kCommandStop);
  EXPECT_EQ(Jobs(), (std::vector<std::pair<std::string, int>>{
                        {KeyOf(1), EventStopped}, {KeyOf(2), EventStopped}, {KeyOf(3), EventStopped}}));
  EXPECT_EQ(seen_.icons, (std::vector<std::pair<int, int>>{
                             {1, ImageStopped}, {2, ImageStopped}, {3, ImageStopped}}));
}

// Two things beyond the state choose the icon. With all trackers failing, the downloading and
// seeding images change to their failing variants; with PauseAll set, a started torrent shows the
// paused image.
TEST_F(ControlTest, IconsFollowPauseAllAndFailingTrackers) {
  AddEntry(0, StateStopped).AllTrackersFailing = 1;
  AddEntry(1, StateStopped, 100).AllTrackersFailing = 1;
  AddEntry(2, StateStopped);
  Select({0, 1, 2});
  Torrent_SetStateSelected(kCommandStart);
  EXPECT_EQ(seen_.icons, (std::vector<std::pair<int, int>>{
                             {0, ImageDownloadingFailing}, {1, ImageSeedingFailing}, {2, ImageDownloading}}));
  seen_ = Seen{};
  // Row 2 is already downloading from the first start, so the different icon comes from PauseAll
  // and not from a change of state.
  PauseAll = 1;
  Select({2});
  Torrent_SetStateSelected(kCommandStart);
  EXPECT_EQ(seen_.icons, (std::vector<std::pair<int, int>>{{2, ImagePaused}}));
}

TEST_F(ControlTest, NoSelectionOrAnUnknownCommandDoesNothing) {
  AddEntry(0, StateDownloading);
  for (int command : {kCommandStart, kCommandPause, kCommandStop, 5, 0}) {
    // Separates the two reasons for doing nothing. Known commands run without a selection, while 5
    // and 0 get a valid row, so there the command itself must be what is refused.
    Select(command == 5 || command == 0 ? std::vector<int>{0} : std::vector<int>{});
    Torrent_SetStateSelected(command);
  }
  // A row beyond the list has no entry.
  Select({7});
  Torrent_SetStateSelected(kCommandStop);
  EXPECT_EQ(Torrents.front().State, StateDownloading);
  EXPECT_TRUE(seen_.icons.empty());
  EXPECT_TRUE(Jobs().empty());
  EXPECT_TRUE(Balloons().empty());
}

TEST_F(ControlTest, ALockNotHadInTimeShowsTheBalloonOnlyWhenBalloonsAreOn) {
  AddEntry(0, StateDownloading);
  Select({0});
  // Four rounds: each of the two mutexes is held alone, once with balloons on and once off.
  // Whichever lock is missing, the torrent keeps its state and the message is the same.
  for (plat::Mutex* m : {&GuiListMutex, &TorrentListMutex}) {
    for (uint8_t on : {1, 0}) {
      Settings.BalloonTray = on;
      {
        // Lives to the end of this block, so the mutex is free again before the results are read.
        auto held = Hold(*m);
        Torrent_SetStateSelected(kCommandStop);
      }
      EXPECT_EQ(Torrents.front().State, StateDownloading);
      // Also clears the record for the next round; without that, the balloon of the "on" round
      // would be counted in the "off" round.
      std::vector<ui::Change> b = Balloons();
      ASSERT_EQ(b.size(), on ? 1u : 0u);
      if (on) {
        EXPECT_EQ(b[0].text, "Изменение статуса торрента.");
        EXPECT_EQ(b[0].text2, "Сброс по таймауту при захвате мьютекса.\nПовторите операцию.");
        EXPECT_EQ(b[0].value, 2);
        EXPECT_EQ(b[0].row, 20000);
      }
    }
  }
  EXPECT_TRUE(Jobs().empty());
}

// ---- a stop while the Network thread runs ----------------------------------------------------

// The window thread, the Network thread's pass and the tracker worker in turn, on one thread: the
// engine's record of a seeding torrent holds a link that sent bytes since the last pass.
class StopWhileRunningTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    savedRunning_ = Hooks.NetworkThreadRunning;
    Hooks.NetworkThreadRunning = [] { return true; };
  }
  void TearDown() override {
    Hooks.NetworkThreadRunning = savedRunning_;
    ctx_.NetTorrents.clear();
    ControlTest::TearDown();
  }
  TorrentEntry& Seeding(int32_t sentSinceThePass) {
    TorrentEntry& e = AddEntry(0, StateSeeding, 100);
    e.Meta.PieceLength = 16384;
    e.Meta.Pieces.resize(1);
    e.Meta.Files.push_back({});
    e.Meta.RawInfo = "d4:name1:xe";
    e.Content.PieceCount = 1;
    e.Content.Bitfield.assign(Bitfield_Bytes(1), 0);
    Pass();  // the record
    NetTorrent& t = *ctx_.NetTorrents.front();
    t.PeerLinks.emplace_back();
    PeerLink& l = t.PeerLinks.back();
    l.TrackerId = -1;  // came to us: counts for every tracker
    l.FailCount = 8;   // never dialled
    l.UpBytes = sentSinceThePass;
    return e;
  }
  void Pass() { Peer_SecondTick(ctx_, 0); }
  // A job of the tracker run as the worker would, whatever the queue holds.
  static void Exchange(const TorrentEntry& e) {
    Tracker_Update(TrackerJob{e.Meta.InfoHash, e.Trackers.front().Url, EventNone, 0});
  }

  NetworkContext ctx_;
  bool (*savedRunning_)() = nullptr;
};

// The "stopped" goes to the worker only after the pass that hands the links' last bytes to the
// tracker, and a job of that tracker met meanwhile does not send it early; at exit, the exit
// pass takes them before the exit's "stopped" is queued.
TEST_F(StopWhileRunningTest, TheStoppedAnnounceWaitsForThePassThatCountsTheLastBytes) {
  for (bool atExit : {false, true}) {
    SCOPED_TRACE(atExit ? "the program ends first" : "the pass comes");
    Reset();
    ctx_.NetTorrents.clear();
    TorrentEntry& e = Seeding(5000);
    TrackerInfo& tr = e.Trackers.front();
    Select({0});
    Torrent_SetStateSelected(kCommandStop);
    EXPECT_EQ(e.State, StateStopped);
    EXPECT_EQ(tr.PendingEvent, EventStopped);
    EXPECT_TRUE(Jobs().empty());
    Exchange(e);  // put off: nothing is tried
    EXPECT_EQ(tr.PendingEvent, EventStopped);
    EXPECT_EQ(tr.FailCount, 0);
    EXPECT_TRUE(tr.StatusText.empty());
    if (atExit) {
      Peer_ExitPass(ctx_);  // the Network thread's last act
      Tracker_StopAll();
      ExitPassDown = 0;
      ExitPassUp = 0;
    } else {
      Pass();
      EXPECT_EQ(ctx_.NetTorrents.front()->State, StateStopped);
    }
    EXPECT_EQ(tr.Uploaded, 5000);
    EXPECT_EQ(e.StopHeld, 0);
    EXPECT_EQ(Jobs(), (std::vector<std::pair<std::string, int>>{{KeyOf(0), EventStopped}}));
    Pass();
    EXPECT_EQ(Jobs().size(), 1u);
    EXPECT_EQ(tr.Uploaded, 5000);
    Exchange(e);  // now it goes out (to a closed port)
    EXPECT_EQ(tr.FailCount, 1);
  }
}

// Started again before any pass saw the stop: the links were never dropped and the tracker was
// never told, so its session goes on with its figure and neither event is sent; the tracker is
// announced to again at once.
TEST_F(StopWhileRunningTest, AStartBeforeThePassKeepsTheTrackersSession) {
  TorrentEntry& e = Seeding(5000);
  TrackerInfo& tr = e.Trackers.front();
  tr.Uploaded = 700;
  tr.Countdown = 1500;
  Select({0});
  Torrent_SetStateSelected(kCommandStop);
  Torrent_SetStateSelected(kCommandStart);
  EXPECT_EQ(e.State, StateSeeding);
  EXPECT_EQ(e.StopHeld, 0);
  EXPECT_EQ(tr.PendingEvent, EventNone);
  EXPECT_EQ(tr.Countdown, 2);
  EXPECT_TRUE(Jobs().empty());
  Pass();
  EXPECT_EQ(tr.Uploaded, 5700);
  EXPECT_TRUE(Jobs().empty());
  Tracker_Tick(2);
  EXPECT_EQ(Jobs(), (std::vector<std::pair<std::string, int>>{{KeyOf(0), EventNone}}));
}

// Started again after the pass queued the "stopped" but before the worker took it: the tracker
// was never told, so its session goes on with the figure the pass completed, and the job waiting
// goes out as a regular announce.
TEST_F(StopWhileRunningTest, AStartWhileTheStoppedWaitsForTheWorkerKeepsTheTrackersSession) {
  TorrentEntry& e = Seeding(5000);
  TrackerInfo& tr = e.Trackers.front();
  tr.Countdown = 1500;
  Select({0});
  Torrent_SetStateSelected(kCommandStop);
  Pass();
  EXPECT_EQ(Jobs(), (std::vector<std::pair<std::string, int>>{{KeyOf(0), EventStopped}}));
  Torrent_SetStateSelected(kCommandStart);
  EXPECT_EQ(e.State, StateSeeding);
  EXPECT_EQ(tr.PendingEvent, EventNone);
  EXPECT_EQ(tr.AckEvent, EventStarted);
  EXPECT_EQ(tr.Uploaded, 5000);
  EXPECT_EQ(tr.Countdown, 2);
  Exchange(e);  // to a closed port
  EXPECT_EQ(tr.FailCount, 1);
  EXPECT_EQ(tr.PendingEvent, EventNone);
  EXPECT_EQ(tr.AckEvent, EventStarted);
  EXPECT_EQ(tr.Uploaded, 5000);
}

// A torrent removed right after its stop is waited for like a running one, so its held "stopped"
// is queued before the torrent goes.
TEST_F(StopWhileRunningTest, ARemovalRightAfterAStopLetsTheStoppedAnnounceGoFirst) {
  Seeding(5000);
  Select({0});
  Torrent_SetStateSelected(kCommandStop);
  std::vector<std::pair<std::string, int>> queuedDuringWait;
  seen_.duringWait = [&] {
    Pass();
    queuedDuringWait = Jobs();
  };
  Torrent_RemoveSelected(kCommandRemoveKeepData);
  EXPECT_EQ(seen_.sleeps, std::vector<int>(21, 100));
  EXPECT_EQ(queuedDuringWait,
            (std::vector<std::pair<std::string, int>>{{KeyOf(0), EventStopped}}));
  EXPECT_TRUE(Torrents.empty());
}

// ---- removal --------------------------------------------------------------------------------------

TEST_F(ControlTest, TheQuestionHasItsPluralForms) {
  EXPECT_EQ(Torrent_RemoveQuestion(1, false), "Вы действительно хотите удалить торрент?");
  EXPECT_EQ(Torrent_RemoveQuestion(3, false), "Вы действительно хотите удалить торренты (3)?");
  EXPECT_EQ(Torrent_RemoveQuestion(1, true),
            "Вы действительно хотите удалить торренты (1)\nи все их файлы?");
  EXPECT_EQ(Torrent_RemoveQuestion(12, true),
            "Вы действительно хотите удалить торренты (12)\nи все их файлы?");
}

TEST_F(ControlTest, NoAnswerOrNoSelectionRemovesNothing) {
  AddEntry(0, StateDownloading);
  Torrent_RemoveSelected(kCommandRemoveKeepData);  // nothing selected: not even asked
  EXPECT_TRUE(answers_->boxes.empty());
  Select({0});
  // Refuses the question. An empty script would answer Yes and remove the torrent.
  answers_->script = {ui::AnswerNo};
  Torrent_RemoveSelected(kCommandRemoveKeepData);
  ASSERT_EQ(answers_->boxes.size(), 1u);
  const Answers::Box& b = answers_->boxes[0];
  EXPECT_EQ(b.title, "Kestavine 1.2 x64");
  EXPECT_EQ(b.text, "Вы действительно хотите удалить торрент?");
  EXPECT_EQ(b.buttons, ui::BoxButtons::YesNo);
  // The preselected button is No, so pressing Enter by habit deletes nothing.
  EXPECT_TRUE(b.defaultNo);
  EXPECT_EQ(Torrents.size(), 1u);
  EXPECT_EQ(Torrents.front().State, StateDownloading);
  // The mark is set after the confirmation, so a refusal leaves no trace on the entry.
  EXPECT_EQ(Torrents.front().RemovePending, 0);
}

TEST_F(ControlTest, RemovalTakesEntriesProgressRowsAndKeptCopiesAndSaves) {
  for (int n = 0; n < 4; ++n) {
    TorrentEntry& e = AddEntry(n, StateStopped);
    e.Content.TorrentFileName = "t" + std::to_string(n) + ".torrent";
    WriteFile(SysFilesDir + e.Content.TorrentFileName, "d4:infode");
  }
  // Rows with a gap between them: once row 1 is deleted, t3 moves from index 3 to 2, and a removal
  // that kept using the old indexes would miss it.
  Select({1, 3});
  Torrent_RemoveSelected(kCommandRemoveKeepData);
  EXPECT_EQ(answers_->boxes.at(0).text, "Вы действительно хотите удалить торренты (2)?");
  EXPECT_EQ(Keys(), (std::vector<std::string>{KeyOf(0), KeyOf(2)}));
  EXPECT_EQ(ProgressKeys(), (std::vector<std::string>{KeyOf(0), KeyOf(2)}));
  EXPECT_EQ(RowNames(), (std::vector<std::string>{"t0", "t2"}));
  EXPECT_TRUE(fs::exists(SysFilesDir + "t0.torrent"));
  EXPECT_FALSE(fs::exists(SysFilesDir + "t1.torrent"));
  EXPECT_FALSE(fs::exists(SysFilesDir + "t3.torrent"));
  // Only stopped torrents: no wait.
  EXPECT_EQ(seen_.pumps, 0);
  EXPECT_TRUE(seen_.sleeps.empty());
  // The list was saved without the removed torrents.
  TorrentInfoContents saved;
  // Reads the list back from disk, which shows that the save came after the deletion: a save made
  // earlier would still hold four items.
  ASSERT_TRUE(TorrentInfo_Decode(ReadFile(SysFilesDir + "TorrentInfo.dat"), ProgramDir,
                                 [](const std::string&) { return true; }, saved));
  ASSERT_EQ(saved.Items.size(), 2u);
  EXPECT_EQ(saved.Items[0].Entry.Meta.InfoHash, KeyOf(0));
  EXPECT_EQ(saved.Items[1].Entry.Meta.InfoHash, KeyOf(2));
  // The trackers had acknowledged "started", so a plain stop of these torrents would have queued a
  // job for each.
  EXPECT_TRUE(Jobs().empty());  // no "stopped" for removed torrents
  // The question is the one box shown; a failure would have added a warning.
  EXPECT_EQ(answers_->boxes.size(), 1u);
}

// A torrent that is downloading, seeding or paused makes the removal wait; one that is stopped,
// failed or still being added is removed at once.
TEST_F(ControlTest, RunningAndPausedTorrentsAreWaitedForWithTheWindowServed) {
  for (int state : {StateDownloading, StateSeeding, StatePaused, StateStopped, StateError,
                    StateAdding}) {
    SCOPED_TRACE(state);
    Reset();
    seen_ = Seen{};
    // A stopped torrent goes along in each round, so one selected torrent that needs the wait is
    // enough to cause it.
    AddEntry(0, StateStopped);
    AddEntry(1, state);
    bool markedDuringWait = false;
    // Looks at the second torrent at the first sleep. It must already be stopped and marked by
    // then, as the wait is there to let work on it come to an end.
    seen_.duringWait = [&] {
      markedDuringWait = Torrents.back().State == StateStopped && Torrents.back().RemovePending;
    };
    Select({0, 1});
    Torrent_RemoveSelected(kCommandRemoveKeepData);
    bool waits = state == StateDownloading || state == StateSeeding || state == StatePaused;
    // 21 rounds with one sleep of 100 ms each, 2.1 seconds in real use, and 231 event pumps in
    // total, or 11 for each sleep. The hooks just record the calls, so the test itself doesn't
    // wait.
    EXPECT_EQ(seen_.pumps, waits ? 21 * 11 : 0);
    EXPECT_EQ(seen_.sleeps, waits ? std::vector<int>(21, 100) : std::vector<int>{});
    // Without a wait the callback doesn't run and the flag keeps its initial false.
    EXPECT_EQ(markedDuringWait, waits);
    EXPECT_TRUE(Torrents.empty());
    EXPECT_EQ(ui::ListRowCount(TorrentListView), 0);
  }
}

// The torrent confirmed is t2 at index 2. Taking t0 away during the wait moves it to index 1 and
// puts t3 at index 2, so a removal by remembered index would delete t3.
TEST_F(ControlTest, ARowDeletedDuringTheWaitDoesNotTurnTheRemovalOnAnotherTorrent) {
  for (int n = 0; n < 4; ++n) AddEntry(n, StateDownloading);
  Select({2});
  // Meanwhile another thread takes the first torrent away, shifting every later row up.
  seen_.duringWait = [] {
    // The join shows that the removal holds neither lock while it waits: the new thread needs
    // both, and would otherwise never finish.
    std::thread([] {
      std::lock_guard<plat::Mutex> lk(TorrentListMutex);
      std::lock_guard<plat::Mutex> pk(GuiProgressMutex);
      Torrents.pop_front();
      GuiProgressList.pop_front();
      ui::ListDeleteRow(TorrentListView, 0);
    }).join();
  };
  Torrent_RemoveSelected(kCommandRemoveKeepData);
  EXPECT_EQ(Keys(), (std::vector<std::string>{KeyOf(1), KeyOf(3)}));
  EXPECT_EQ(ProgressKeys(), (std::vector<std::string>{KeyOf(1), KeyOf(3)}));
  EXPECT_EQ(RowNames(), (std::vector<std::string>{"t1", "t3"}));
}

// Starts a second removal from inside the wait of the first. The first covers t0 and t1, the
// second t1 and t2, so t1 may already be gone when one of them gets to it. Together they take t0
// to t2, and the changed selection must not add anything to the first.
TEST_F(ControlTest, ASelectionChangedOrARemovalRunDuringTheWaitDoesNotWidenIt) {
  for (int n = 0; n < 4; ++n) AddEntry(n, StateDownloading);
  Select({0, 1});
  int nested = 0;
  seen_.duringWait = [&] {
    // The user selects other rows and removes the first confirmed one again, with another one.
    Select({1, 2});
    answers_->script = {ui::AnswerYes};
    ++nested;
    Torrent_RemoveSelected(kCommandRemoveKeepData);
  };
  Torrent_RemoveSelected(kCommandRemoveKeepData);
  // The second removal waits too, but finds the callback slot already emptied.
  EXPECT_EQ(nested, 1);
  // Row 1 was confirmed by the first command, row 2 by the second; row 3 by neither.
  EXPECT_EQ(Keys(), (std::vector<std::string>{KeyOf(3)}));
  EXPECT_EQ(RowNames(), (std::vector<std::string>{"t3"}));
  EXPECT_EQ(ProgressKeys(), (std::vector<std::string>{KeyOf(3)}));
}

TEST_F(ControlTest, LocksNotHadLeaveTheTorrentsMarkedAndWarn) {
  AddEntry(0, StateStopped);
  Select({0});
  {
    // Without the list lock the removal can't even mark the torrent. The user gets two boxes, the
    // question and then the warning.
    auto held = Hold(TorrentListMutex);
    Torrent_RemoveSelected(kCommandRemoveKeepData);
  }
  ASSERT_EQ(answers_->boxes.size(), 2u);
  EXPECT_EQ(answers_->boxes[1].text, "Произошла ошибка при удалении торрента!");
  EXPECT_EQ(answers_->boxes[1].title, "Kestavine 1.2 x64");
  EXPECT_EQ(answers_->boxes[1].icon, ui::BoxIcon::Warning);
  EXPECT_EQ(Torrents.size(), 1u);
  EXPECT_EQ(Torrents.front().RemovePending, 0);  // the first lock failed: nothing marked

  // The final progress lock not had: marked, not deleted, the list is still saved.
  answers_->boxes.clear();
  {
    // Marking needs the list lock alone and succeeds; it is the later deletion that can't get the
    // progress lock. The entry stays in the list, stopped and marked.
    auto held = Hold(GuiProgressMutex);
    Torrent_RemoveSelected(kCommandRemoveKeepData);
  }
  ASSERT_EQ(answers_->boxes.size(), 2u);
  EXPECT_EQ(answers_->boxes[1].text, "Произошла ошибка при удалении торрента!");
  ASSERT_EQ(Torrents.size(), 1u);
  EXPECT_EQ(Torrents.front().State, StateStopped);
  EXPECT_EQ(Torrents.front().RemovePending, 1);
  // The save needs that lock too: its failure is told as well.
  std::vector<ui::Change> b = Balloons();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].text, "Удаление торрента.");

  // The failed removal is over: asked again, the torrent goes.
  answers_->boxes.clear();
  // The mark left by the failed attempt must not block a new one: the same selected row is asked
  // about again and now goes.
  Torrent_RemoveSelected(kCommandRemoveKeepData);
  ASSERT_EQ(answers_->boxes.size(), 1u);  // the question only
  EXPECT_TRUE(Torrents.empty());
  EXPECT_TRUE(RowNames().empty());
}

TEST_F(ControlTest, ATorrentWhoseRemovalFailedStaysStoppedOnStart) {
  // The Network thread leaves a torrent marked for removal alone: a start would show it
  // running and announce it while nothing runs.
  AddEntry(0, StateDownloading);
  AddEntry(1, StateStopped);
  Select({0});
  {
    auto held = Hold(GuiProgressMutex);
    Torrent_RemoveSelected(kCommandRemoveKeepData);
  }
  ASSERT_EQ(Torrents.front().RemovePending, 1);
  // Drops the balloon of the failed save, and the lines below clear icons and jobs, so that what
  // follows comes from the start command.
  ui::TakeChanges();
  seen_ = Seen{};
  TrackerQueue.clear();
  // Both trackers are set as having had "stopped", so each would accept a "started" event. That
  // the first torrent gets none is then due to its removal mark.
  for (TorrentEntry& t : Torrents) t.Trackers.front().AckEvent = EventStopped;
  Select({0, 1});
  Torrent_SetStateSelected(kCommandStart);
  EXPECT_EQ(Torrents.front().State, StateStopped);
  EXPECT_EQ(Torrents.back().State, StateDownloading);
  EXPECT_EQ(Jobs(), (std::vector<std::pair<std::string, int>>{{KeyOf(1), EventStarted}}));
  EXPECT_EQ(seen_.icons, (std::vector<std::pair<int, int>>{{1, ImageDownloading}}));
  // Stopping it again stays possible.
  TrackerQueue.clear();
  // Back to having had "started", because a stop event goes to trackers in that state. The mark
  // holds back a start but not a stop.
  Torrents.front().Trackers.front().AckEvent = EventStarted;
  Select({0});
  Torrent_SetStateSelected(kCommandStop);
  EXPECT_EQ(Torrents.front().State, StateStopped);
  EXPECT_EQ(Jobs(), (std::vector<std::pair<std::string, int>>{{KeyOf(0), EventStopped}}));
}

TEST_F(ControlTest, AFailedSaveShowsItsBalloonAndTheRemovalStaysDone) {
  AddEntry(0, StateStopped);
  AddEntry(1, StateStopped);
  // Makes each write of the torrent list fail. The entries are already deleted by then and are not
  // put back, so memory and the saved file differ until a later save succeeds.
  TorrentInfo_SetWriterForTests([](const std::string&, std::string_view) { return false; });
  Select({0});
  Torrent_RemoveSelected(kCommandRemoveKeepData);
  EXPECT_EQ(Keys(), (std::vector<std::string>{KeyOf(1)}));
  std::vector<ui::Change> b = Balloons();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].text, "Удаление торрента.");
  EXPECT_EQ(b[0].text2, "Произошла ошибка при сохранении конфигурации торрентов.");
  EXPECT_EQ(b[0].value, 3);
  // The second removal fails to save in the same way, but with balloons off nothing is shown. Row
  // 0 is now t1, since t0 has gone.
  Settings.BalloonTray = 0;
  Select({0});
  Torrent_RemoveSelected(kCommandRemoveKeepData);
  EXPECT_TRUE(Torrents.empty());
  EXPECT_TRUE(Balloons().empty());
}

// ---- the data ----------------------------------------------------------------------------------

TEST_F(ControlTest, RemovalWithDataDeletesOnlyTheTorrentsOwnFilesAndTheFoldersTheyLeaveEmpty) {
  const std::string save = TorrentFilesDir() + "Album/";
  TorrentEntry& e = AddEntry(0, StateSeeding, 100);
  e.Meta.MultiFile = 1;
  e.Content.SavePath = save;
  // Puts each file both on disk and in the entry's list, as the deletion goes by that list. The
  // paths cover the save folder itself, a nested folder and a folder shared with a file of the
  // user.
  for (const char* rel : {"a.bin", "cd1/b.bin", "cd1/deep/c.bin", "cd2/d.bin"}) {
    FileEntry f;
    f.RelPath = rel;
    e.Content.Files.push_back(f);
    WriteFile(save + rel, "data");
  }
  e.Content.TorrentFileName = "Album.torrent";
  WriteFile(SysFilesDir + "Album.torrent", "d4:infode");
  // The user's own things in the same folders.
  WriteFile(save + "notes.txt", "mine");
  WriteFile(save + "cd2/cover.jpg", "mine");
  fs::create_directories(save + "empty-of-mine");
  // A second torrent keeps its data.
  TorrentEntry& other = AddEntry(1, StateSeeding, 100);
  other.Meta.MultiFile = 1;
  other.Content.SavePath = TorrentFilesDir() + "Other/";
  FileEntry of;
  of.RelPath = "x.bin";
  other.Content.Files.push_back(of);
  WriteFile(other.Content.SavePath + "x.bin", "keep");

  // The other torrent isn't selected. Its folder lies beside this one, so a deletion that reached
  // above its own save folder would hit it.
  Select({0});
  Torrent_RemoveSelected(kCommandRemoveWithData);
  EXPECT_EQ(answers_->boxes.at(0).text,
            "Вы действительно хотите удалить торренты (1)\nи все их файлы?");
  EXPECT_EQ(Keys(), (std::vector<std::string>{KeyOf(1)}));
  EXPECT_FALSE(fs::exists(save + "a.bin"));
  // c.bin and b.bin were all that cd1 held, so deep goes first and then cd1. Folder cd2 loses
  // d.bin but stays because of cover.jpg.
  EXPECT_FALSE(fs::exists(save + "cd1"));  // emptied, with its sub-folder
  EXPECT_FALSE(fs::exists(save + "cd2/d.bin"));
  EXPECT_TRUE(fs::exists(save + "cd2/cover.jpg"));
  EXPECT_TRUE(fs::exists(save + "notes.txt"));
  // Being empty is not enough for a folder to be deleted; it must have held a file of the torrent.
  EXPECT_TRUE(fs::is_directory(save + "empty-of-mine"));
  EXPECT_FALSE(fs::exists(SysFilesDir + "Album.torrent"));
  EXPECT_TRUE(fs::exists(TorrentFilesDir() + "Other/x.bin"));

  // Once nothing of the user's is left, the save folder goes too.
  fs::remove(save + "notes.txt");
  fs::remove(save + "cd2/cover.jpg");
  fs::remove(save + "empty-of-mine");
  TorrentEntry& again = AddEntry(2, StateStopped);
  again.Meta.MultiFile = 1;
  again.Content.SavePath = save;
  again.Content.Files = {FileEntry{}};
  again.Content.Files[0].RelPath = "cd2/d.bin";
  WriteFile(save + "cd2/d.bin", "data");
  // Row 1, because the second torrent moved up to row 0 after the first removal.
  Select({1});
  Torrent_RemoveSelected(kCommandRemoveWithData);
  // Deleting d.bin leaves cd2 empty, and removing cd2 leaves the save folder empty, so both go.
  EXPECT_FALSE(fs::exists(save));
  EXPECT_TRUE(fs::exists(TorrentFilesDir()));
}

TEST_F(ControlTest, DataDeletionStaysInsideTheSaveFolder) {
  const std::string save = TorrentFilesDir() + "T/";
  const std::string outside = root_.string() + "/outside/";
  WriteFile(outside + "victim.txt", "keep");
  WriteFile(outside + "sub/victim.txt", "keep");
  fs::create_directories(save);
  // A link inside the save folder to a folder elsewhere, and paths that try to climb out.
  fs::create_directory_symlink(outside + "sub", save + "link");
  TorrentEntry e;
  e.Meta.MultiFile = 1;
  e.Content.SavePath = save;
  // Each path is refused for its own reason: climbing out, passing through a link, being absolute,
  // being empty, having a "." part, and being a link itself. The last one shows that the link is
  // not removed either.
  for (const char* rel : {"../../outside/victim.txt", "link/victim.txt", "/etc/hostname", "",
                          "./x", "link"}) {
    FileEntry f;
    f.RelPath = rel;
    e.Content.Files.push_back(f);
  }
  // Called directly on an entry that is in no list, so neither the question nor the wait takes
  // part.
  Torrent_DeleteData(kCommandRemoveWithData, e);
  EXPECT_TRUE(fs::exists(outside + "victim.txt"));
  EXPECT_TRUE(fs::exists(outside + "sub/victim.txt"));
  EXPECT_TRUE(fs::is_symlink(save + "link"));

  // A single-file torrent deletes its one file and nothing beside it; command 9 keeps the data.
  TorrentEntry s;
  s.Content.SavePath = save;
  s.Content.Files = {FileEntry{}};
  s.Content.Files[0].RelPath = "movie.mkv";
  WriteFile(save + "movie.mkv", "data");
  WriteFile(save + "movie.srt", "mine");
  // The keeping command runs first, while the file is still there to be kept; the same entry then
  // loses it to the other command.
  Torrent_DeleteData(kCommandRemoveKeepData, s);
  EXPECT_TRUE(fs::exists(save + "movie.mkv"));
  Torrent_DeleteData(kCommandRemoveWithData, s);
  // The subtitle beside it shares the name up to the extension, so this also shows that deletion
  // goes by the exact name.
  EXPECT_FALSE(fs::exists(save + "movie.mkv"));
  EXPECT_TRUE(fs::exists(save + "movie.srt"));

  // A kept-copy name that would leave SysFiles is not followed.
  TorrentEntry k;
  k.Content.TorrentFileName = "../outside-copy.torrent";
  WriteFile(AppDir + "outside-copy.torrent", "keep");
  // This command does delete a kept copy that lies in SysFiles, as the removal tests above show,
  // so the file survives here because of the ".." in its name.
  Torrent_DeleteData(kCommandRemoveKeepData, k);
  EXPECT_TRUE(fs::exists(AppDir + "outside-copy.torrent"));
}

}  // namespace
