// The tracker schedule and the job queue, with the exchange replaced and no real sleeping.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "platform/sync.h"
#include "tracker/tracker_queue.h"
#include "tracker/tracker_update.h"

namespace {

// Guards the recorded calls and the gate flag, which the worker thread and the test thread both
// use.
std::mutex g_calls_mu;
// Serves two kinds of waiter, the test waiting for a call and the exchange waiting for the gate,
// so it is signalled with notify_all and each side checks its own condition.
std::condition_variable g_calls_cv;
// Holds copies, so a job can still be examined after the worker has taken it out of the queue.
std::vector<TrackerJob> g_calls;
// While set, the first exchange waits until the test opens the gate.
bool g_hold_first = false;
bool g_gate_open = false;

// The call is recorded before the gate is waited for, so WaitCalls can return while the exchange
// is still running. The wait releases g_calls_mu, which lets the test take it to open the gate.
// Trackers are left untouched: a test that needs a changed AckEvent must set it itself.
int RecordingExchange(const TrackerJob& job) {
  std::unique_lock<std::mutex> lk(g_calls_mu);
  g_calls.push_back(job);
  g_calls_cv.notify_all();
  if (g_hold_first && g_calls.size() == 1) g_calls_cv.wait(lk, [] { return g_gate_open; });
  return 1;
}

void NoSleep(int) {}

// Forty equal characters, so torrents made with different letters have different keys.
std::string Key(char c) { return std::string(40, c); }

// Sets only the key, state, ids and URLs. The tests rely on the defaults for the rest: a new
// tracker has a countdown of 2 and a pending "started".
TorrentEntry& AddTorrent(char keyChar, int8_t state, std::vector<std::string> urls) {
  TorrentEntry e;
  e.Meta.InfoHash = Key(keyChar);
  e.State = state;
  int id = 0;
  for (auto& u : urls) {
    TrackerInfo t;
    t.TrackerId = id++;
    t.Url = u;
    e.Trackers.push_back(t);
  }
  Torrents.push_back(std::move(e));
  // Refers to the stored entry, so changes made through the result reach the scheduler.
  return Torrents.back();
}

// Both a check and a reset: it returns how many signals were waiting and leaves none behind.
int DrainSemaphore() {
  int n = 0;
  while (TrackerQueueSemaphore.TryAcquire()) ++n;
  return n;
}

// Holds a mutex from another thread (the program's mutexes are recursive, so the test thread
// itself would always get them).
class Holder {
 public:
  // Comes back only when the other thread owns the mutex. Locking and unlocking both happen on
  // that thread, as the owner has to be the one that unlocks.
  explicit Holder(plat::Mutex& m) {
    std::promise<void> locked;
    auto f = locked.get_future();
    t_ = std::thread([&m, this, p = std::move(locked)]() mutable {
      m.lock();
      p.set_value();
      release_.get_future().wait();
      m.unlock();
    });
    f.wait();
  }
  // Joining guarantees that the mutex is free after the closing brace of the holder's scope.
  ~Holder() {
    release_.set_value();
    t_.join();
  }

 private:
  std::promise<void> release_;
  std::thread t_;
};

class TrackerQueueTest : public ::testing::Test {
 protected:
  // Tests with a table of cases also call this directly between rows, so it has to reset
  // everything a row can change, including the queue, the semaphore and the carried seconds.
  void SetUp() override {
    Torrents.clear();
    Tracker_QueueClear();
    QuitFlag = 0;
    TrackerShutdownMode = 0;
    PauseAll = 0;
    TrackerTickBacklog = 0;
    DrainSemaphore();
    plat::SetLockSleepForTests(NoSleep);
    Tracker_SetSleepForTests(NoSleep);
    TrackerExchangeFn = RecordingExchange;
    std::lock_guard<std::mutex> lk(g_calls_mu);
    g_calls.clear();
    g_hold_first = false;
    g_gate_open = false;
  }
  void TearDown() override {
    Torrents.clear();
    Tracker_QueueClear();
    QuitFlag = 0;
    TrackerShutdownMode = 0;
    PauseAll = 0;
    DrainSemaphore();
    plat::SetLockSleepForTests(nullptr);
    Tracker_SetSleepForTests(nullptr);
    // Puts the real exchange back, since the function pointer is global and outlives the fixture.
    TrackerExchangeFn = &Tracker_Update;
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    return g_calls.size();
  }
  // Counts exchanges that have begun, including one still held at the gate. The ten-second limit
  // turns a missing call into a failure instead of a hang.
  void WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lk(g_calls_mu);
    ASSERT_TRUE(g_calls_cv.wait_for(lk, std::chrono::seconds(10), [&] { return g_calls.size() >= n; }));
  }
  // Ends a worker running in `t` through the exit path.
  void EndWorker(std::thread& t) {
    // The flag must be set before Tracker_StopAll, which enters shutdown mode only when it finds
    // QuitFlag set. The two extra signals match those of the main thread at exit, and the join
    // then waits for the worker to finish.
    QuitFlag = 1;
    Tracker_StopAll();
    TrackerQueueSemaphore.Release(2);
    t.join();
  }
};

struct TickCase {
  int8_t state;
  bool pauseAll;
  int ticks;
  int seconds;  // per tick
  int expectJobs;       // jobs queued after the ticks
  int32_t expectCount;  // countdown afterwards
};

// The countdown starts at 2 and falls by the seconds of each tick. It is not cut off at zero, so
// one tick of 5 gives 2 - 5 = -3, but once due it falls no further: three ticks of 1 end at 0.
// Adding, paused and stopped torrents count down without queuing, while an error leaves the
// countdown alone.
TEST_F(TrackerQueueTest, TickQueuesOnlyRunningTorrentsWhenDue) {
  const TickCase cases[] = {
      {StateDownloading, false, 1, 1, 0, 1},  // the first announce waits its 2 s
      {StateDownloading, false, 2, 1, 1, 0},
      {StateSeeding, false, 3, 1, 1, 0},  // still due, still one job
      {StateSeeding, false, 1, 5, 1, -3},
      {StateAdding, false, 3, 1, 0, 0},
      {StatePaused, false, 3, 1, 0, 0},
      {StateStopped, false, 3, 1, 0, 0},
      {StateError, false, 3, 1, 0, 2},  // frozen
      {StateDownloading, true, 4, 1, 0, 0},
  };
  for (const auto& c : cases) {
    // Each row needs an empty queue and a tracker that has not counted yet.
    SetUp();
    AddTorrent('a', c.state, {"http://t/announce"});
    PauseAll = c.pauseAll ? 1 : 0;
    for (int i = 0; i < c.ticks; ++i) Tracker_Tick(c.seconds);
    EXPECT_EQ(static_cast<int>(TrackerQueue.size()), c.expectJobs) << "state " << int(c.state);
    EXPECT_EQ(Torrents.front().Trackers.front().Countdown, c.expectCount)
        << "state " << int(c.state);
    // Ticks that add nothing give no signal, so the three-tick row also ends with one.
    EXPECT_EQ(DrainSemaphore(), c.expectJobs > 0 ? 1 : 0);
    if (c.expectJobs) {
      // A regular announce is queued without an event, although the new tracker still has
      // "started" pending.
      EXPECT_EQ(TrackerQueue.front().Event, EventNone);
      EXPECT_EQ(TrackerQueue.front().TorrentKey, Key('a'));
    }
  }
}

TEST_F(TrackerQueueTest, PauseAllOffAnnouncesAtTheNextTick) {
  AddTorrent('a', StateDownloading, {"u1", "u2"});
  PauseAll = 1;
  // Five ticks run the countdown of 2 out while announces are held back, so both trackers are
  // already due when PauseAll is lifted and one tick queues them.
  for (int i = 0; i < 5; ++i) Tracker_Tick(1);
  EXPECT_TRUE(TrackerQueue.empty());
  PauseAll = 0;
  Tracker_Tick(1);
  ASSERT_EQ(TrackerQueue.size(), 2u);
  EXPECT_EQ(TrackerQueue.front().Url, "u1");
  EXPECT_EQ(TrackerQueue.back().Url, "u2");
  EXPECT_EQ(DrainSemaphore(), 1);  // one signal per batch
}

TEST_F(TrackerQueueTest, BusyListLockIsCarriedToTheNextTick) {
  TorrentEntry& t = AddTorrent('a', StateDownloading, {"u"});
  // Well above the seconds used here, so no announce falls due and only the arithmetic is tested.
  t.Trackers.front().Countdown = 10;
  {
    Holder h(TorrentListMutex);
    for (int i = 0; i < 3; ++i) Tracker_Tick(1);
  }
  EXPECT_EQ(TrackerTickBacklog, 3);
  EXPECT_EQ(Torrents.front().Trackers.front().Countdown, 10);
  // Takes its own second and the three carried ones at once: 10 - 4 = 6.
  Tracker_Tick(1);
  EXPECT_EQ(Torrents.front().Trackers.front().Countdown, 6);
  EXPECT_EQ(TrackerTickBacklog, 0);
}

TEST_F(TrackerQueueTest, BusyQueueLockDropsTheJobsUntilTheNextTick) {
  AddTorrent('a', StateDownloading, {"u"});
  // Makes the tracker due. Clearing the queue afterwards leaves the countdown as it is, so each
  // later tick wants to queue the job again.
  Tracker_Tick(2);
  Tracker_QueueClear();
  DrainSemaphore();
  {
    Holder h(TrackerQueueMutex);
    // The job is given up without a signal, so the worker is not woken for it. Nothing needs to be
    // carried over, because the tracker stays due and the next tick tries again.
    Tracker_Tick(1);
  }
  EXPECT_TRUE(TrackerQueue.empty());
  EXPECT_EQ(DrainSemaphore(), 0);
  Tracker_Tick(1);
  EXPECT_EQ(TrackerQueue.size(), 1u);
}

TEST_F(TrackerQueueTest, QueuedOrRunningJobSuppressesAnyDuplicate) {
  AddTorrent('a', StateDownloading, {"u"});
  TrackerJob running;
  running.TorrentKey = Key('a');
  running.Url = "u";
  running.Event = EventStarted;
  // A job being exchanged stays in the queue with this mark, and that is how it keeps duplicates
  // out.
  running.InProgress = 1;
  Tracker_QueuePush(running);
  // 2 - 5 makes the tracker due, yet the regular announce is refused even though the running job
  // carries a different event: key and URL decide, not the event.
  Tracker_Tick(5);
  Tracker_SetTorrentEvent(Key('a'), EventStarted);  // AckEvent 0: would queue a start
  EXPECT_EQ(TrackerQueue.size(), 1u);
  // An unrelated tracker of the same torrent with another URL is not a duplicate.
  Torrents.front().Trackers.push_back(TrackerInfo{});
  // Differs from "u" only in case, which shows that URLs are compared exactly.
  Torrents.front().Trackers.back().Url = "U";
  Tracker_Tick(5);
  EXPECT_EQ(TrackerQueue.size(), 2u);
}

struct EventCase {
  uint8_t ack;
  int event;
  bool applies;
};

// A start applies unless "started" is the last acknowledged event; a stop applies only if it is.
// So a tracker that never accepted a start is not sent a stop.
TEST_F(TrackerQueueTest, StartAndStopTouchOnlyTheTrackersTheyConcern) {
  const EventCase cases[] = {
      {EventNone, EventStarted, true},    {EventStarted, EventStarted, false},
      {EventStopped, EventStarted, true}, {EventNone, EventStopped, false},
      {EventStarted, EventStopped, true}, {EventStopped, EventStopped, false},
  };
  for (const auto& c : cases) {
    SetUp();
    TorrentEntry& t = AddTorrent('a', StateDownloading, {"u"});
    TrackerInfo& tr = t.Trackers.front();
    tr.AckEvent = c.ack;
    tr.PendingEvent = EventNone;
    // Values that are neither defaults nor results of a reset, so every field shows whether it was
    // changed or kept.
    tr.Countdown = 900;
    tr.Uploaded = tr.Downloaded = 5;
    tr.Seeders = tr.Leechers = 3;
    tr.Failed = 1;
    tr.FailCount = 2;
    tr.StatusText = "x";
    t.AllTrackersFailing = 1;
    t.Stats.SeedersTotal = 7;
    t.PeerAddresses.push_back(PeerAddress{});
    Tracker_SetTorrentEvent(Key('a'), c.event);
    SCOPED_TRACE(testing::Message() << "ack " << int(c.ack) << " event " << c.event);
    if (!c.applies) {
      // A request that does not apply must leave the torrent's totals and peers alone too, not
      // just the tracker.
      EXPECT_EQ(tr.PendingEvent, EventNone);
      EXPECT_EQ(tr.Countdown, 900);
      EXPECT_EQ(t.PeerAddresses.size(), 1u);
      EXPECT_EQ(t.Stats.SeedersTotal, 7);
      EXPECT_TRUE(TrackerQueue.empty());
      continue;
    }
    EXPECT_EQ(tr.PendingEvent, c.event);
    EXPECT_EQ(tr.Failed, 0);
    EXPECT_EQ(tr.StatusText, "");
    EXPECT_EQ(tr.Seeders, 0);
    EXPECT_EQ(t.AllTrackersFailing, 0);
    ASSERT_EQ(TrackerQueue.size(), 1u);
    EXPECT_EQ(TrackerQueue.front().Event, c.event);
    EXPECT_EQ(DrainSemaphore(), 1);
    if (c.event == EventStarted) {
      // A start is due again after 2 seconds and begins its transfer totals at zero, while the
      // peers already known are kept.
      EXPECT_EQ(tr.Countdown, 2);
      EXPECT_EQ(tr.Uploaded, 0);
      EXPECT_EQ(tr.FailCount, 2);  // a start keeps the back-off count
      EXPECT_EQ(t.PeerAddresses.size(), 1u);
    } else {
      // A stop sets a longer countdown and clears the failure count, the peers and the seeder
      // total, but keeps the transfer totals.
      EXPECT_EQ(tr.Countdown, 300);
      EXPECT_EQ(tr.FailCount, 0);
      EXPECT_EQ(tr.Uploaded, 5);
      EXPECT_TRUE(t.PeerAddresses.empty());
      EXPECT_EQ(t.Stats.SeedersTotal, 0);
    }
  }
}

TEST_F(TrackerQueueTest, OtherEventsAndUnknownKeysDoNothing) {
  AddTorrent('a', StateDownloading, {"u"});
  Tracker_SetTorrentEvent(Key('a'), EventCompleted);
  Tracker_SetTorrentEvent(Key('a'), EventNone);
  Tracker_SetTorrentEvent(Key('b'), EventStarted);
  EXPECT_TRUE(TrackerQueue.empty());
  // "started" is the value a new tracker begins with, so neither the completed event nor the empty
  // one has replaced it.
  EXPECT_EQ(Torrents.front().Trackers.front().PendingEvent, EventStarted);
}

TEST_F(TrackerQueueTest, CompletionKeepsAStartedThatWasNotSent) {
  TorrentEntry& t = AddTorrent('a', StateDownloading, {"new", "acked"});
  auto second = std::next(t.Trackers.begin());
  second->PendingEvent = EventNone;
  // Only this tracker has accepted a start; the first one keeps its defaults and so still owes
  // one.
  second->AckEvent = EventStarted;
  second->StatusText = "warn";
  second->HasMessage = 1;
  second->Countdown = 1000;
  {
    // The function works directly on an entry of the list, so the list mutex is held around the
    // call.
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    Tracker_AnnounceCompleted(t);
  }
  EXPECT_EQ(t.Trackers.front().PendingEvent, EventStarted);
  EXPECT_EQ(second->PendingEvent, EventCompleted);
  EXPECT_EQ(second->StatusText, "");
  EXPECT_EQ(second->HasMessage, 0);
  EXPECT_EQ(second->Countdown, 1000);
  // Both trackers get a job at once, even the one whose pending event stays "started", and the
  // countdown of 1000 is not shortened to do it.
  ASSERT_EQ(TrackerQueue.size(), 2u);
  EXPECT_EQ(TrackerQueue.front().Event, EventCompleted);
}

// Of the four trackers only u1 and u3 get a "stopped" job, and these go ahead of r1 and r2 in
// tracker order, making 4 jobs. The worker then sends the two stops and drops the regular jobs
// without an exchange.
TEST_F(TrackerQueueTest, ExitSendsStoppedFirstAndEndsAfterThem) {
  TorrentEntry& t = AddTorrent('a', StateDownloading, {"u1", "u2", "u3", "u4"});
  auto it = t.Trackers.begin();
  for (int i = 0; i < 3; ++i, ++it) it->AckEvent = EventStarted;
  std::next(t.Trackers.begin())->FailCount = 5;  // u2 fails for good
  // u4 never accepted "started": no stopped for it.
  for (const char* u : {"r1", "r2"}) {
    TrackerJob j;
    j.TorrentKey = Key('z');
    j.Url = u;
    Tracker_QueuePush(j);
  }
  QuitFlag = 1;
  Tracker_StopAll();
  ASSERT_EQ(TrackerQueue.size(), 4u);
  EXPECT_EQ(TrackerQueue.front().Url, "u1");
  EXPECT_EQ(std::next(TrackerQueue.begin())->Url, "u3");
  EXPECT_EQ(std::next(TrackerQueue.begin())->Event, EventStopped);
  // u2 is marked as stopping but gets no job, because its failure count of 5 rules it out.
  EXPECT_EQ(std::next(t.Trackers.begin())->PendingEvent, EventStopped);
  EXPECT_EQ(TrackerShutdownMode, 1);
  TrackerQueueSemaphore.Release(2);  // the main thread's two extra signals
  // Run on the test's own thread, so g_calls can be read below without taking the lock.
  EXPECT_EQ(Core_TrackerThread(), 0);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].Url, "u1");
  EXPECT_EQ(g_calls[1].Url, "u3");
  EXPECT_TRUE(TrackerQueue.empty());
}

TEST_F(TrackerQueueTest, StopAllWithoutQuitKeepsNormalMode) {
  Tracker_StopAll();
  EXPECT_EQ(TrackerShutdownMode, 0);
  // The signal is given even with no torrents and nothing queued, so a waiting worker wakes up.
  EXPECT_EQ(DrainSemaphore(), 1);
}

TEST_F(TrackerQueueTest, WorkerServesJobsInOrderAndEndsAtExit) {
  std::thread worker([] { Core_TrackerThread(); });
  AddTorrent('a', StateDownloading, {"u1", "u2"});
  AddTorrent('b', StateSeeding, {"u3"});
  // Three jobs but a single signal, so the worker must go on taking jobs until none is left.
  Tracker_Tick(2);
  WaitCalls(3);
  EXPECT_EQ(g_calls[0].Url, "u1");
  EXPECT_EQ(g_calls[1].Url, "u2");
  EXPECT_EQ(g_calls[2].Url, "u3");
  EXPECT_EQ(g_calls[2].TorrentKey, Key('b'));
  // No stops are added at exit: the recording exchange never acknowledges a start, so the count
  // stays at 3.
  EndWorker(worker);
  EXPECT_EQ(Calls(), 3u);
  EXPECT_TRUE(TrackerQueue.empty());
}

TEST_F(TrackerQueueTest, StopDuringARunningExchangeIsSentAfterIt) {
  g_hold_first = true;
  std::thread worker([] { Core_TrackerThread(); });
  TorrentEntry& t = AddTorrent('a', StateDownloading, {"u"});
  // Without an acknowledged start the stop below would not apply.
  t.Trackers.front().AckEvent = EventStarted;
  t.Trackers.front().PendingEvent = EventNone;
  Tracker_Tick(2);
  WaitCalls(1);  // the regular announce is now running
  // The running job counts as a duplicate, so no second job is queued. The stop stays pending on
  // the tracker, and the worker sends it when the first exchange returns.
  Tracker_SetTorrentEvent(Key('a'), EventStopped);
  {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    ASSERT_EQ(TrackerQueue.size(), 1u);  // only the running job
    g_gate_open = true;
    g_calls_cv.notify_all();
  }
  WaitCalls(2);
  EXPECT_EQ(g_calls[1].Url, "u");
  EXPECT_EQ(g_calls[1].Event, EventStopped);
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    // Otherwise the exit path would still find an acknowledged start and send another "stopped",
    // making three calls.
    Torrents.front().Trackers.front().AckEvent = EventStopped;  // as the exchange would
  }
  EndWorker(worker);
  EXPECT_EQ(Calls(), 2u);
}

TEST_F(TrackerQueueTest, RegularTickDuringARunningExchangeIsNotRepeated) {
  g_hold_first = true;
  std::thread worker([] { Core_TrackerThread(); });
  AddTorrent('a', StateDownloading, {"u"});
  Tracker_Tick(2);
  WaitCalls(1);
  // The tracker is still due, but its job is running. Unlike an event, a refused regular announce
  // is not remembered, so no second exchange follows.
  Tracker_Tick(1);
  Tracker_Tick(1);
  {
    std::lock_guard<std::mutex> lk(g_calls_mu);
    g_gate_open = true;
    g_calls_cv.notify_all();
  }
  EndWorker(worker);
  EXPECT_EQ(Calls(), 1u);
}

// The queue size each exchange sees right after a regular announce fell due meanwhile.
std::vector<size_t> g_sizes;

// Runs on the worker thread and ticks in the middle of the exchange, when a wrongly accepted
// duplicate would show up as a larger queue. The locks are released before RecordingExchange,
// which takes g_calls_mu itself and would block if it were still held.
int ProbingExchange(const TrackerJob& job) {
  Tracker_Tick(1);
  {
    std::lock_guard<plat::Mutex> lk(TrackerQueueMutex);
    std::lock_guard<std::mutex> c(g_calls_mu);
    g_sizes.push_back(TrackerQueue.size());
  }
  return RecordingExchange(job);
}

// Exit queues "stopped" beside the waiting regular job of the same tracker: once the first of
// the two is done, the other still keeps any further duplicate out.
TEST_F(TrackerQueueTest, TrackerQueuedTwiceStaysADuplicateUntilBothAreDone) {
  TorrentEntry& t = AddTorrent('a', StateDownloading, {"u"});
  t.Trackers.front().AckEvent = EventStarted;
  t.Trackers.front().PendingEvent = EventNone;
  Tracker_Tick(2);
  Tracker_StopAll();  // no quit: normal mode
  ASSERT_EQ(TrackerQueue.size(), 2u);
  EXPECT_EQ(TrackerQueue.front().Event, EventStopped);
  // The fixture does not reset this vector.
  g_sizes.clear();
  TrackerExchangeFn = ProbingExchange;
  std::thread worker([] { Core_TrackerThread(); });
  WaitCalls(2);
  // The recorded exchanges leave AckEvent at "started", so the exit path sends a stop again.
  EndWorker(worker);  // one more "stopped", sent at exit
  ASSERT_EQ(Calls(), 3u);
  EXPECT_EQ(g_calls[0].Event, EventStopped);
  EXPECT_EQ(g_calls[1].Event, EventNone);
  // During the first exchange the running stop and the waiting regular job make 2. During the
  // second only the regular job is left, and the tick adds none. The last 1 is the stop sent at
  // exit.
  EXPECT_EQ(g_sizes, (std::vector<size_t>{2, 1, 1}));
  EXPECT_TRUE(TrackerQueue.empty());
}

// A torrent with many trackers: each is queued once however often its announce falls due, and
// the exit path takes every one of them out again.
TEST_F(TrackerQueueTest, ManyTrackersAreQueuedOnceEach) {
  const int kTrackers = 20000;
  std::vector<std::string> urls;
  for (int i = 0; i < kTrackers; ++i) urls.push_back("http://t" + std::to_string(i) + "/announce");
  TorrentEntry& t = AddTorrent('a', StateDownloading, urls);
  // Makes the later start request a no-op and entitles every tracker to a "stopped" at exit.
  for (auto& tr : t.Trackers) tr.AckEvent = EventStarted;
  Tracker_Tick(2);
  ASSERT_EQ(TrackerQueue.size(), static_cast<size_t>(kTrackers));
  Tracker_Tick(1);
  Tracker_SetTorrentEvent(Key('a'), EventStarted);  // acknowledged already: nothing to send
  EXPECT_EQ(TrackerQueue.size(), static_cast<size_t>(kTrackers));
  EXPECT_EQ(DrainSemaphore(), 1);
  QuitFlag = 1;
  Tracker_StopAll();
  // 20000 stops beside the 20000 regular jobs still waiting. Only the stops are exchanged, so
  // Calls ends at 20000 although 40000 jobs leave the queue.
  EXPECT_EQ(TrackerQueue.size(), 2u * kTrackers);
  // The signal from Tracker_StopAll is enough to start the worker; no extra ones are released
  // here.
  EXPECT_EQ(Core_TrackerThread(), 0);
  EXPECT_EQ(Calls(), static_cast<size_t>(kTrackers));
  EXPECT_TRUE(TrackerQueue.empty());
  // The emptied queue takes the trackers again.
  QuitFlag = 0;
  TrackerShutdownMode = 0;
  // The same URLs are accepted again, so the duplicate check no longer counts the removed jobs,
  // whether they were sent or dropped.
  Tracker_Tick(1);
  EXPECT_EQ(TrackerQueue.size(), static_cast<size_t>(kTrackers));
}

}  // namespace
