#include "tracker/tracker_queue.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/misc.h"
#include "platform/clock.h"
#include "tracker/tracker_update.h"

int64_t TrackerTickBacklog = 0;
TrackerExchange TrackerExchangeFn = &Tracker_Update;
plat::Thread TrackerThread;

namespace {

std::atomic<void (*)(int)> g_sleep{nullptr};

void Sleep(int ms) {
  auto fn = g_sleep.load(std::memory_order_relaxed);
  if (fn) {
    fn(ms);
  } else {
    plat::SleepMs(ms);
  }
}

// Event jobs that met their tracker's running job in the duplicate test: the event they carry
// was set while the exchange ran, so the tracker is queued again once that job is removed.
// Guarded by TrackerQueueMutex.
std::list<TrackerJob> g_again;

bool SameTracker(const TrackerJob& a, const TrackerJob& b) {
  return a.TorrentKey == b.TorrentKey && a.Url == b.Url;
}

// The queued jobs of each tracker (key, URL) in queue order, so that the duplicate test does
// not walk the whole queue. Exit may queue a tracker twice, hence a list per tracker. Guarded
// by TrackerQueueMutex.
using JobIt = std::list<TrackerJob>::iterator;
using TrackerView = std::pair<std::string_view, std::string_view>;

struct ByTracker {
  using is_transparent = void;
  static TrackerView View(const std::pair<std::string, std::string>& p) { return {p.first, p.second}; }
  static TrackerView View(const TrackerView& v) { return v; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return View(a) < View(b);
  }
};

std::map<std::pair<std::string, std::string>, std::vector<JobIt>, ByTracker> g_index;

void IndexJob(JobIt it, bool first) {
  std::vector<JobIt>& jobs = g_index[{it->TorrentKey, it->Url}];
  jobs.insert(first ? jobs.begin() : jobs.end(), it);
}

// That tracker's jobs in queue order; nullptr when none.
const std::vector<JobIt>* JobsOf(const std::string& key, const std::string& url) {
  auto f = g_index.find(TrackerView(key, url));
  return f == g_index.end() ? nullptr : &f->second;
}

void PushJob(TrackerJob job) {
  TrackerQueue.push_back(std::move(job));
  IndexJob(std::prev(TrackerQueue.end()), false);
}

JobIt EraseJob(JobIt it) {
  auto f = g_index.find(TrackerView(it->TorrentKey, it->Url));
  if (f != g_index.end()) {
    std::vector<JobIt>& jobs = f->second;
    auto at = std::find(jobs.begin(), jobs.end(), it);
    if (at != jobs.end()) jobs.erase(at);
    if (jobs.empty()) g_index.erase(f);
  }
  return TrackerQueue.erase(it);
}

void ClearJobs() {
  TrackerQueue.clear();
  g_index.clear();
}

void NoteAgain(const TrackerJob& job) {
  for (auto& j : g_again) {
    if (SameTracker(j, job)) {
      j.Event = job.Event;
      return;
    }
  }
  g_again.push_back(job);
}

bool HasDuplicate(const TrackerJob& job) { return JobsOf(job.TorrentKey, job.Url) != nullptr; }

// Caller holds TrackerQueueMutex. Adds the job unless a queued or running job has its key and
// URL; true when added.
bool AddWithDuplicateTest(const TrackerJob& job) {
  if (const std::vector<JobIt>* same = JobsOf(job.TorrentKey, job.Url)) {
    if (same->front()->InProgress == 1 && job.Event != EventNone) NoteAgain(job);
    return false;
  }
  TrackerJob j = job;
  j.InProgress = 0;
  PushJob(std::move(j));
  return true;
}

// Caller holds TrackerQueueMutex; `done` is the job just finished or a leftover being dropped.
void QueueAgainIfNoted(const TrackerJob& done) {
  for (auto it = g_again.begin(); it != g_again.end(); ++it) {
    if (!SameTracker(*it, done)) continue;
    TrackerJob j = *it;
    g_again.erase(it);
    if (!HasDuplicate(j)) {
      j.InProgress = 0;
      PushJob(std::move(j));
    }
    return;
  }
}

// Adds a producer's batch with the duplicate test. The semaphore is signalled once when a job
// was added, or always when `signalAlways`. False when the queue lock was not had in time (the
// jobs are dropped; their events stay pending in the records).
bool QueueBatch(const std::vector<TrackerJob>& jobs, uint16_t waitMs, bool signalAlways) {
  if (!Misc_TryLockMutexTimeout(TrackerQueueMutex, waitMs)) return false;
  int added = 0;
  for (const auto& j : jobs) added += AddWithDuplicateTest(j) ? 1 : 0;
  TrackerQueueMutex.unlock();
  if (added > 0 || signalAlways) TrackerQueueSemaphore.Release();
  return true;
}

TrackerJob MakeJob(const std::string& key, const std::string& url, uint8_t event) {
  TrackerJob j;
  j.TorrentKey = key;
  j.Url = url;
  j.Event = event;
  return j;
}

int32_t CountDown(int32_t countdown, int64_t seconds) {
  int64_t v = static_cast<int64_t>(countdown) - seconds;
  return v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// A stop whose "stopped" never went out is taken back: the session goes on with its figures,
// announced to again at once (the stop dropped the known peers).
void TakeBackStop(TrackerInfo& tr) {
  tr.PendingEvent = EventNone;
  tr.Countdown = 2;
}

}  // namespace

void Tracker_QueueClear() { ClearJobs(); }

void Tracker_QueuePush(const TrackerJob& job) { PushJob(job); }

bool Tracker_QueueHolds(const std::string& key, const std::string& url, bool waitingOnly) {
  const std::vector<JobIt>* same = JobsOf(key, url);
  if (!same) return false;
  if (!waitingOnly) return true;
  return std::any_of(same->begin(), same->end(), [](JobIt j) { return j->InProgress == 0; });
}

void Tracker_SetSleepForTests(void (*sleep)(int ms)) {
  g_sleep.store(sleep, std::memory_order_relaxed);
}

void Tracker_ClearPeerAddresses(TorrentEntry& entry) { entry.PeerAddresses.clear(); }

void Tracker_Tick(int64_t seconds) {
  std::vector<TrackerJob> jobs;
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 100)) {
    TrackerTickBacklog += seconds;
    return;
  }
  const int64_t take = seconds + TrackerTickBacklog;
  const bool paused = PauseAll.load(std::memory_order_relaxed) == 1;
  for (auto& t : Torrents) {
    if (t.State == StateError) continue;
    const bool running = t.State == StateDownloading || t.State == StateSeeding;
    for (auto& tr : t.Trackers) {
      if (tr.Countdown > 0) tr.Countdown = CountDown(tr.Countdown, take);
      if (tr.Countdown <= 0 && !paused && running)
        jobs.push_back(MakeJob(t.Meta.InfoHash, tr.Url, EventNone));
    }
  }
  TorrentListMutex.unlock();
  TrackerTickBacklog = 0;
  // Jobs not queued now come back next second: the countdown stays due until an exchange.
  if (!jobs.empty()) QueueBatch(jobs, 100, false);
}

void Tracker_SetTorrentEvent(const std::string& key, int event) {
  if (event != EventStarted && event != EventStopped) return;
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 1000)) return;
  std::vector<TrackerJob> jobs;
  auto it = Torrent_FindByKey(key);
  if (it != Torrents.end()) {
    TorrentEntry& t = *it;
    for (auto& tr : t.Trackers) {
      if (event == EventStarted && tr.StopSent == 0 && tr.PendingEvent == EventStopped) {
        TakeBackStop(tr);
        continue;
      }
      // A "stopped" sent ends the session, also before its answer comes (or when none does);
      // a "started" sent since the last "stopped" was answered opens one, also before its answer.
      const bool reopened = tr.AckEvent == EventStopped && tr.StopSent == 0 &&
                            tr.PendingEvent == EventStarted;
      const bool told = event == EventStarted ? tr.AckEvent == EventStarted && tr.StopSent == 0
                                              : tr.AckEvent == EventStopped && !reopened;
      if (told) continue;
      // A tracker that never accepted "started" is not told "stopped".
      if (event == EventStopped && tr.AckEvent == EventNone) continue;
      tr.PendingEvent = static_cast<uint8_t>(event);
      if (event == EventStarted) {
        tr.Downloaded = 0;
        tr.Uploaded = 0;
        tr.Seeders = 0;
        tr.Leechers = 0;
        tr.Failed = 0;
        tr.HasMessage = 0;
        tr.StatusText.clear();
        tr.Countdown = 2;
      } else {
        tr.Failed = 0;
        tr.StatusText.clear();
        tr.HasMessage = 0;
        tr.Countdown = 300;
        tr.Seeders = 0;
        tr.Leechers = 0;
        tr.FailCount = 0;
        t.Stats.SeedersTotal = 0;
        t.Stats.LeechersTotal = 0;
        Tracker_ClearPeerAddresses(t);
      }
      t.AllTrackersFailing = 0;
      jobs.push_back(MakeJob(key, tr.Url, static_cast<uint8_t>(event)));
    }
    // Held until the Network thread has counted the links' last bytes (Tracker_AnnounceStopped).
    if (event == EventStopped && t.StopHeld == 1) jobs.clear();
  }
  TorrentListMutex.unlock();
  if (!jobs.empty()) QueueBatch(jobs, 1000, true);
}

void Tracker_AnnounceCompleted(TorrentEntry& entry) {
  std::vector<TrackerJob> jobs;
  for (auto& tr : entry.Trackers) {
    // "started" not yet sent stays: the tracker must learn of us first (left=0 tells it the
    // rest), or it would never be told "stopped" either.
    if (tr.PendingEvent != EventStarted) tr.PendingEvent = EventCompleted;
    tr.Failed = 0;
    tr.HasMessage = 0;
    tr.StatusText.clear();
    jobs.push_back(MakeJob(entry.Meta.InfoHash, tr.Url, EventCompleted));
  }
  if (!jobs.empty()) QueueBatch(jobs, 1000, true);
}

void Tracker_AnnounceStopped(TorrentEntry& entry) {
  std::vector<TrackerJob> jobs;
  for (const TrackerInfo& tr : entry.Trackers)
    if (tr.PendingEvent == EventStopped)
      jobs.push_back(MakeJob(entry.Meta.InfoHash, tr.Url, EventStopped));
  if (!jobs.empty()) QueueBatch(jobs, 1000, true);
}

void Tracker_CancelHeldStop(TorrentEntry& entry) {
  entry.StopHeld = 0;
  for (TrackerInfo& tr : entry.Trackers)
    if (tr.PendingEvent == EventStopped) TakeBackStop(tr);
}

void Tracker_StopAll() {
  std::vector<TrackerJob> jobs;
  if (Misc_TryLockMutexTimeout(TorrentListMutex, 2000)) {
    for (auto& t : Torrents) {
      // The Network thread has ended: its exit pass took the last bytes, or it never ran.
      t.StopHeld = 0;
      for (auto& tr : t.Trackers) {
        if (tr.AckEvent != EventStarted) continue;
        tr.PendingEvent = EventStopped;
        if (tr.FailCount <= 4) jobs.push_back(MakeJob(t.Meta.InfoHash, tr.Url, EventStopped));
      }
    }
    TorrentListMutex.unlock();
  }
  if (!jobs.empty() && Misc_TryLockMutexTimeout(TrackerQueueMutex, 2000)) {
      JobIt first = TrackerQueue.insert(TrackerQueue.begin(), jobs.begin(), jobs.end());
    // Backwards, so that each tracker's list keeps the queue order.
    for (JobIt it = std::next(first, static_cast<long>(jobs.size())); it != first;) IndexJob(--it, true);
    TrackerQueueMutex.unlock();
  }
  if (QuitFlag.load(std::memory_order_relaxed)) TrackerShutdownMode.store(1);
  TrackerQueueSemaphore.Release();
}

int Core_TrackerThread() {
  bool shutdown = false;
  for (;;) {
    TrackerQueueSemaphore.Acquire();
    for (;;) {
      if (TrackerShutdownMode.load() == 1 && QuitFlag.load()) shutdown = true;
      TrackerJob job;
      if (!Misc_TryLockMutexTimeout(TrackerQueueMutex, 100)) {
        Sleep(2);
        continue;
      }
      if (TrackerQueue.empty()) {
        TrackerQueueMutex.unlock();
        break;
      }
      bool taken = false;
      auto it = TrackerQueue.begin();
      if (!shutdown) {
        while (it != TrackerQueue.end()) {
          if (it->InProgress == 1) {
            // Left over from a run whose removal did not get the lock.
            TrackerJob left = *it;
            it = EraseJob(it);
            QueueAgainIfNoted(left);
            continue;
          }
          if (it->Event <= EventCompleted) {
            taken = true;
            break;
          }
          ++it;
        }
      } else {
        while (it != TrackerQueue.end()) {
          if (it->Event == EventStopped) {
            it->Event = EventNone;
            taken = true;
            break;
          }
          it = EraseJob(it);
        }
      }
      if (!taken) {
        ClearJobs();
        g_again.clear();
        TrackerQueueMutex.unlock();
        break;
      }
      it->InProgress = 1;
      job.TorrentKey = it->TorrentKey;
      job.Url = it->Url;
      job.Event = it->Event;
      TrackerQueueMutex.unlock();

      TrackerExchangeFn(job);

      if (Misc_TryLockMutexTimeout(TrackerQueueMutex, 800)) {
        if (const std::vector<JobIt>* same = JobsOf(job.TorrentKey, job.Url)) {
          auto q = std::find_if(same->begin(), same->end(), [](JobIt j) { return j->InProgress == 1; });
          if (q != same->end()) EraseJob(*q);
        }
        if (!shutdown) QueueAgainIfNoted(job);
        TrackerQueueMutex.unlock();
      }
    }
    Sleep(2);
    if (shutdown) return 0;
  }
}
