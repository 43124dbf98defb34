// The host-lookup thread: queue, cache, write-back into the peer rows, and its end at exit. The
// resolver is a fake (no real DNS), apart from one lookup of 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/misc.h"
#include "core/service_thread.h"
#include "display/flag_icons.h"
#include "display/host_lookup.h"
#include "platform/clock.h"
#include "platform/ui/ui.h"

namespace {

constexpr int32_t kFlag0 = ui::kFirstLayerImage;

std::map<std::string, std::string> g_names;  // ip -> name; absent: no name
// Addresses in the order the resolver was called, repeats included, so its size is the number of
// real lookups. A cache hit leaves it unchanged.
std::vector<std::string> g_asked;
// A plain function pointer takes only lambdas without captures, which is why tests pass their data
// to the hook through static variables.
void (*g_duringLookup)() = nullptr;

// The address is recorded first, then the hook runs, and only then is the name fetched, so a test
// can change program state in the middle of a lookup. An address missing from g_names gives an
// empty string, the sign of a failed lookup.
std::string FakeResolve(const std::string& ip) {
  g_asked.push_back(ip);
  if (g_duringLookup) g_duringLookup();
  auto it = g_names.find(ip);
  return it == g_names.end() ? std::string() : it->second;
}

void NoSleep(int) {}

const std::string kKeyA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kKeyB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// IpNumber is computed the same way as in Peer, so a job and a row made from the same text carry
// the same number.
HostLookupJob Job(const std::string& key, const std::string& ip) {
  HostLookupJob j;
  j.TorrentKey = key;
  j.Ip = ip;
  j.IpNumber = static_cast<int32_t>(Misc_IpToLong(ip));
  return j;
}

// HostName stays empty, which marks the row as not yet named. Only such rows become lookup
// candidates or receive a result.
PeerAddress Peer(const std::string& ip, uint16_t port) {
  PeerAddress p;
  p.Ip = ip;
  p.IpNumber = static_cast<int32_t>(Misc_IpToLong(ip));
  p.Port = port;
  p.Active = 1;
  return p;
}

// Changes Torrents without taking TorrentListMutex, so call it only while no other thread uses the
// list.
TorrentEntry& AddTorrent(const std::string& key, std::vector<PeerAddress> peers) {
  TorrentEntry t;
  t.Meta.InfoHash = key;
  for (auto& p : peers) t.PeerAddresses.push_back(std::move(p));
  Torrents.push_back(std::move(t));
  return Torrents.back();
}

// Counts by taking: each signal found is consumed, so a second call in a row returns 0. Reset uses
// it just to drain what an earlier test left behind.
int PendingSignals() {
  int n = 0;
  while (HostLookupSignal.TryAcquire()) ++n;
  return n;
}

class HostLookupTest : public ::testing::Test {
 protected:
  // Reset comes first because the queue, cache, torrent list and signal are globals shared by all
  // tests in the program.
  void SetUp() override {
    Reset();
    LookupSeams.Resolve = FakeResolve;
    LookupSeams.Sleep = NoSleep;
    // Flag k is image kFlag0 + k, numbered as the window layer numbers its images.
    int32_t idx[FlagIconsInStore];
    for (int k = 0; k < FlagIconsInStore; ++k) idx[k] = kFlag0 + k;
    FlagIcon_Publish(idx, FlagIconsInStore);
  }
  void TearDown() override {
    Reset();
    LookupSeams = HostLookup_DefaultSeams();
    FlagIcon_Reset();
  }
  static void Reset() {
    QuitFlag = 0;
    Torrents.clear();
    HostLookupQueue.clear();
    HostNameCache.clear();
    g_names.clear();
    g_asked.clear();
    // A hook can reach locals of the finished test through static pointers, so it must not outlive
    // that test.
    g_duringLookup = nullptr;
    PendingSignals();
  }
};

// When there is no name, the address itself is stored as the name. The row then counts as named
// and is not queued again at every refresh.
TEST_F(HostLookupTest, UnresolvedPeerShowsItsAddress) {
  AddTorrent(kKeyA, {Peer("10.0.0.1", 6881)});
  ASSERT_EQ(HostLookup_QueueJobs({Job(kKeyA, "10.0.0.1")}), 1);
  EXPECT_EQ(PendingSignals(), 1);
  EXPECT_EQ(HostLookup_ServeQueue(), 0);

  const PeerAddress& p = Torrents.front().PeerAddresses.front();
  EXPECT_EQ(p.HostName, "10.0.0.1");
  EXPECT_EQ(p.FlagIcon, -1);
  EXPECT_EQ(p.Country, "");
  EXPECT_EQ(g_asked, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(HostLookupQueue.empty());
  EXPECT_TRUE(HostNameCache.empty());  // failures are not cached
}

// The resolver gives nothing here, so the flag and country can only come from the address itself.
TEST_F(HostLookupTest, UnresolvedProviderAddressIsLocalizedByItsRange) {
  AddTorrent(kKeyA, {Peer("217.19.210.5", 1)});
  HostLookup_QueueJobs({Job(kKeyA, "217.19.210.5")});
  HostLookup_ServeQueue();
  const PeerAddress& p = Torrents.front().PeerAddresses.front();
  EXPECT_EQ(p.HostName, "217.19.210.5");
  EXPECT_EQ(p.FlagIcon, kFlag0);
  EXPECT_EQ(p.Country, "'ИДК'");
}

// Both jobs enter the queue because a duplicate needs the same torrent key as well as the same
// address. The second one is then answered from the cache, hence one resolver call for two filled
// rows.
TEST_F(HostLookupTest, SameAddressInTwoTorrentsIsLookedUpOnce) {
  g_names["10.0.0.7"] = "peer7.example.de";
  AddTorrent(kKeyA, {Peer("10.0.0.9", 1), Peer("10.0.0.7", 2)});
  AddTorrent(kKeyB, {Peer("10.0.0.7", 3)});
  HostLookup_QueueJobs({Job(kKeyA, "10.0.0.7")});
  HostLookup_QueueJobs({Job(kKeyB, "10.0.0.7")});
  ASSERT_EQ(HostLookupQueue.size(), 2u);
  HostLookup_ServeQueue();

  EXPECT_EQ(g_asked.size(), 1u);
  for (const TorrentEntry& t : Torrents) {
    const PeerAddress& p = t.PeerAddresses.back();
    EXPECT_EQ(p.HostName, "peer7.example.de");
    EXPECT_EQ(p.FlagIcon, kFlag0 + 33);
    EXPECT_EQ(p.Country, "Германия");
  }
  EXPECT_EQ(Torrents.front().PeerAddresses.front().HostName, "");  // the other peer untouched
  ASSERT_EQ(HostNameCache.size(), 1u);
  EXPECT_EQ(HostNameCache.front().HostName, "peer7.example.de");
}

// Rows are matched by address and not by port, so ports 1 and 3 are both filled. Port 4 has the
// same address but keeps the name it already had.
TEST_F(HostLookupTest, ResultFillsEveryUnnamedRowOfThatAddress) {
  // One peer listed under two ports, and a row that already has its name.
  g_names["10.0.0.5"] = "nat.example.fr";
  auto& t = AddTorrent(kKeyA, {Peer("10.0.0.5", 1), Peer("10.0.0.6", 2), Peer("10.0.0.5", 3),
                               Peer("10.0.0.5", 4)});
  t.PeerAddresses.back().HostName = "kept.example.net";
  HostLookup_QueueJobs({Job(kKeyA, "10.0.0.5")});
  HostLookup_ServeQueue();

  std::vector<std::string> names;
  for (const PeerAddress& p : Torrents.front().PeerAddresses) names.push_back(p.HostName);
  EXPECT_EQ(names, (std::vector<std::string>{"nat.example.fr", "", "nat.example.fr",
                                             "kept.example.net"}));
  EXPECT_EQ(std::next(Torrents.front().PeerAddresses.begin(), 2)->FlagIcon, kFlag0 + 43);
}

// The return value is the number of signals given, not of jobs accepted: any non-empty list gives
// 1, even if every job in it is refused, and an empty list gives 0.
TEST_F(HostLookupTest, ProducerRefusesDuplicatesAndSignalsOnce) {
  const std::vector<HostLookupJob> jobs = {Job(kKeyA, "10.0.0.1"), Job(kKeyA, "10.0.0.2"),
                                           Job(kKeyA, "10.0.0.1")};
  EXPECT_EQ(HostLookup_QueueJobs(jobs), 1);
  EXPECT_EQ(HostLookup_QueueJobs(jobs), 1);  // all duplicates: still one signal
  HostLookupQueue.front().InProgress = 1;    // a job under way is a duplicate too
  EXPECT_EQ(HostLookup_QueueJobs({Job(kKeyA, "10.0.0.1"), Job(kKeyB, "10.0.0.1")}), 1);
  EXPECT_EQ(PendingSignals(), 3);
  ASSERT_EQ(HostLookupQueue.size(), 3u);
  auto it = HostLookupQueue.begin();
  EXPECT_EQ(it->Ip, "10.0.0.1");
  EXPECT_EQ((++it)->Ip, "10.0.0.2");
  EXPECT_EQ((++it)->TorrentKey, kKeyB);
  EXPECT_EQ(it->InProgress, 0);

  EXPECT_EQ(HostLookup_QueueJobs({}), 0);
  EXPECT_EQ(PendingSignals(), 0);
}

// A candidate needs both the switch on and an empty HostName. With the switch off even a named
// peer is shown by its address and without a flag, though its stored name is kept.
TEST_F(HostLookupTest, ShownNameAndCandidatesFollowTheSwitch) {
  PeerAddress named = Peer("10.0.0.1", 1);
  named.HostName = "a.example.de";
  named.FlagIcon = kFlag0 + 33;
  const PeerAddress unnamed = Peer("10.0.0.2", 2);
  struct Case {
    const PeerAddress* peer;
    bool on;
    const char* text;
    int32_t flag;
    bool candidate;
  };
  const Case cases[] = {
      {&named, true, "a.example.de", kFlag0 + 33, false},
      {&unnamed, true, "10.0.0.2", -1, true},
      {&named, false, "10.0.0.1", -1, false},
      {&unnamed, false, "10.0.0.2", -1, false},
  };
  for (const Case& c : cases) {
    std::vector<HostLookupJob> jobs;
    PeerShownName n = HostLookup_PeerShownName(*c.peer, c.on, kKeyA, jobs);
    EXPECT_EQ(n.Text, c.text);
    EXPECT_EQ(n.FlagIcon, c.flag);
    ASSERT_EQ(jobs.size(), c.candidate ? 1u : 0u) << c.text;
    if (c.candidate) {
      EXPECT_EQ(jobs[0].TorrentKey, kKeyA);
      EXPECT_EQ(jobs[0].Ip, "10.0.0.2");
      EXPECT_EQ(jobs[0].IpNumber, unnamed.IpNumber);
      EXPECT_EQ(jobs[0].InProgress, 0);
    }
  }
}

// The switch acts only where candidates are made. The first peer was queued while it was on and is
// still served; the second yields no job, so the queue call gets an empty list and returns 0.
TEST_F(HostLookupTest, SwitchedOffLetsQueuedJobsFinish) {
  AddTorrent(kKeyA, {Peer("10.0.0.1", 1), Peer("10.0.0.2", 2)});
  std::vector<HostLookupJob> jobs;
  HostLookup_PeerShownName(Torrents.front().PeerAddresses.front(), true, kKeyA, jobs);
  HostLookup_QueueJobs(jobs);
  jobs.clear();
  HostLookup_PeerShownName(Torrents.front().PeerAddresses.back(), false, kKeyA, jobs);
  EXPECT_EQ(HostLookup_QueueJobs(jobs), 0);
  HostLookup_ServeQueue();
  EXPECT_EQ(Torrents.front().PeerAddresses.front().HostName, "10.0.0.1");
  EXPECT_EQ(Torrents.front().PeerAddresses.back().HostName, "");
}

// The lock is held by a second thread because a recursive mutex would let this thread straight in.
// The holder lets go only after the producer has returned, so a producer that waited without limit
// would hang here.
TEST_F(HostLookupTest, ProducerDropsCandidatesWhenTheQueueStaysLocked) {
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<plat::Mutex> g(HostLookupMutex);
    // Set only once the mutex is held, so the producer cannot run before the queue is really
    // locked.
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_EQ(HostLookup_QueueJobs({Job(kKeyA, "10.0.0.1")}), 0);
  release.set_value();
  holder.join();
  EXPECT_TRUE(HostLookupQueue.empty());
  EXPECT_EQ(PendingSignals(), 0);
}

// With 1000 entries a pass drops one before its lookup. The pass for h1001 drops h1 and adds
// h1001, making 1000 again; the final pass drops h2. That leaves 999 entries, h1001 at the front
// and h3 at the back.
TEST_F(HostLookupTest, CacheKeepsTheNewestThousand) {
  // 1001 different successes in one wake-up, for a torrent that is gone.
  size_t largest = 0;
  static size_t* largestSeen;
  largestSeen = &largest;
  g_duringLookup = [] { *largestSeen = std::max(*largestSeen, HostNameCache.size()); };
  std::vector<HostLookupJob> jobs;
  for (int i = 1; i <= 1001; ++i) {
    const std::string ip = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    g_names[ip] = "h" + std::to_string(i) + ".example.net";
    jobs.push_back(Job(kKeyA, ip));
  }
  HostLookup_QueueJobs(jobs);
  HostLookup_ServeQueue();
  EXPECT_EQ(g_asked.size(), 1001u);
  EXPECT_LE(largest, HostNameCacheMax);
  // The oldest went first: each pass starts by trimming a full cache, the last one included.
  ASSERT_EQ(HostNameCache.size(), 999u);
  EXPECT_EQ(HostNameCache.front().HostName, "h1001.example.net");
  EXPECT_EQ(HostNameCache.back().HostName, "h3.example.net");

  // A hit is answered without the resolver and does not move its entry.
  AddTorrent(kKeyB, {Peer("10.1.1.244", 1)});  // i = 500
  g_asked.clear();
  HostLookup_QueueJobs({Job(kKeyB, "10.1.1.244")});
  HostLookup_ServeQueue();
  EXPECT_TRUE(g_asked.empty());
  EXPECT_EQ(Torrents.back().PeerAddresses.front().HostName, "h500.example.net");
  EXPECT_EQ(HostNameCache.front().HostName, "h1001.example.net");
  EXPECT_EQ(HostNameCache.size(), 999u);
}

TEST_F(HostLookupTest, FullCacheDropsItsOldestBeforeTheNextLookup) {
  // New names go in at the front, so filling with push_back makes c999 the oldest entry. The
  // numbers from 0x10000 up match no job, so the lookup cannot be a cache hit.
  for (int i = 0; i < 1000; ++i)
    HostNameCache.push_back({"c" + std::to_string(i) + ".example.org", 0x10000 + i});
  g_names["10.0.0.3"] = "new.example.org";
  HostLookup_QueueJobs({Job(kKeyA, "10.0.0.3")});
  static size_t sizeAtLookup;
  g_duringLookup = [] { sizeAtLookup = HostNameCache.size(); };
  HostLookup_ServeQueue();
  EXPECT_EQ(sizeAtLookup, 999u);
  EXPECT_EQ(HostNameCache.front().HostName, "new.example.org");
  EXPECT_EQ(HostNameCache.back().HostName, "c997.example.org");  // c999 and c998 are gone
}

TEST_F(HostLookupTest, NoProgramLockIsHeldDuringTheLookup) {
  AddTorrent(kKeyA, {Peer("10.0.0.1", 1)});
  HostLookup_QueueJobs({Job(kKeyA, "10.0.0.1")});
  static bool bothFree;
  // A static keeps its value when the test is repeated in one process, so it is cleared before
  // each run.
  bothFree = false;
  g_duringLookup = [] {
    // The mutexes are recursive, so ask from another thread.
    bothFree = std::async(std::launch::async, [] {
                 bool free = true;
                 for (plat::Mutex* m : {&HostLookupMutex, &TorrentListMutex}) {
                   if (m->try_lock()) {
                     // A successful try_lock owns the mutex and must give it back, or the service
                     // would find it held after the lookup.
                     m->unlock();
                   } else {
                     free = false;
                   }
                 }
                 return free;
               }).get();
  };
  HostLookup_ServeQueue();
  EXPECT_TRUE(bothFree);
}

// The list is emptied during the first lookup, yet the second job is still asked for and removed.
// A missing torrent costs only the write-back, not the rest of the queue.
TEST_F(HostLookupTest, TorrentRemovedDuringTheLookupDropsTheResult) {
  g_names["10.0.0.1"] = "gone.example.ru";
  AddTorrent(kKeyA, {Peer("10.0.0.1", 1)});
  HostLookup_QueueJobs({Job(kKeyA, "10.0.0.1"), Job(kKeyA, "10.0.0.2")});
  g_duringLookup = [] {
    std::lock_guard<plat::Mutex> g(TorrentListMutex);
    Torrents.clear();
  };
  EXPECT_EQ(HostLookup_ServeQueue(), 0);
  EXPECT_TRUE(Torrents.empty());
  EXPECT_TRUE(HostLookupQueue.empty());
  EXPECT_EQ(g_asked.size(), 2u);
}

// The result is dropped after a limited wait for the list, since the holder is released only once
// HostLookup_ServeQueue has returned. The name was cached before that, so a later job for the
// address needs no resolver call.
TEST_F(HostLookupTest, BusyTorrentListDropsTheResultButServesTheJob) {
  g_names["10.0.0.1"] = "busy.example.ru";
  AddTorrent(kKeyA, {Peer("10.0.0.1", 1)});
  HostLookup_QueueJobs({Job(kKeyA, "10.0.0.1")});
  static std::promise<void>* release;
  static std::thread* holder;
  std::promise<void> rel;
  std::thread th;
  release = &rel;
  holder = &th;
  // Queue just one job in this test: a second run of the hook would assign to a std::thread that
  // is still joinable, which ends the program.
  g_duringLookup = [] {
    std::promise<void> locked;
    *holder = std::thread([&locked] {
      std::lock_guard<plat::Mutex> g(TorrentListMutex);
      locked.set_value();
      release->get_future().wait();
    });
    locked.get_future().wait();
  };
  HostLookup_ServeQueue();
  rel.set_value();
  th.join();
  EXPECT_EQ(Torrents.front().PeerAddresses.front().HostName, "");  // queued again later
  EXPECT_TRUE(HostLookupQueue.empty());
  EXPECT_EQ(HostNameCache.size(), 1u);
}

TEST_F(HostLookupTest, LeftOverJobsAreDeleted) {
  AddTorrent(kKeyA, {Peer("10.0.0.2", 1)});
  HostLookupQueue.push_back(Job(kKeyA, "10.0.0.1"));
  // Pushed straight into the queue, past the producer, to imitate a job left marked as under way.
  // It is removed without a lookup, as is the job with an empty key.
  HostLookupQueue.back().InProgress = 1;
  HostLookupQueue.push_back(Job(kKeyA, "10.0.0.2"));
  HostLookupQueue.push_back(Job("", "10.0.0.3"));  // nothing to serve for it
  HostLookup_ServeQueue();
  EXPECT_EQ(g_asked, std::vector<std::string>{"10.0.0.2"});
  EXPECT_TRUE(HostLookupQueue.empty());
  EXPECT_EQ(Torrents.front().PeerAddresses.front().HostName, "10.0.0.2");
}

// A return of 1 reports that the exit flag was seen, where a drained queue gives 0. The flag is
// checked again after the resolver returns, so the name just found is not written and the second
// address is never asked for.
TEST_F(HostLookupTest, QuitDuringALookupEndsBeforeTheWriteAndTheRest) {
  g_names["10.0.0.1"] = "late.example.ru";
  AddTorrent(kKeyA, {Peer("10.0.0.1", 1), Peer("10.0.0.2", 2)});
  HostLookup_QueueJobs({Job(kKeyA, "10.0.0.1"), Job(kKeyA, "10.0.0.2")});
  g_duringLookup = [] { QuitFlag = 1; };
  EXPECT_EQ(HostLookup_ServeQueue(), 1);
  EXPECT_EQ(g_asked.size(), 1u);
  EXPECT_EQ(Torrents.front().PeerAddresses.front().HostName, "");
}

// Queueing has already released a signal, so the thread wakes at once and must look at QuitFlag
// before serving. Both jobs stay in the queue.
TEST_F(HostLookupTest, ExitWithJobsQueuedServesNone) {
  AddTorrent(kKeyA, {Peer("10.0.0.1", 1)});
  HostLookup_QueueJobs({Job(kKeyA, "10.0.0.1"), Job(kKeyA, "10.0.0.2")});
  QuitFlag = 1;
  auto done = std::async(std::launch::async, Core_HostLookupThread);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  EXPECT_TRUE(g_asked.empty());
  EXPECT_EQ(HostLookupQueue.size(), 2u);
  EXPECT_EQ(Torrents.front().PeerAddresses.front().HostName, "");
}

TEST_F(HostLookupTest, ThreadServesEachWakeUpAndEndsAtExit) {
  LookupSeams.Sleep = plat::SleepMs;
  g_names["10.0.0.1"] = "one.example.ua";
  AddTorrent(kKeyA, {Peer("10.0.0.1", 1), Peer("10.0.0.2", 2)});
  // HostLookup_InstallHooks changes the global ServiceHooks, so the old set is saved here and put
  // back as soon as the thread has started.
  const GuiServiceHooks saved = ServiceHooks;
  HostLookup_InstallHooks();
  ASSERT_TRUE(ServiceHooks.StartHostLookupThread());
  ServiceHooks = saved;

  // The service thread writes the rows, so each look at HostName takes the list mutex.
  auto named = [](int row) {
    std::lock_guard<plat::Mutex> g(TorrentListMutex);
    return !std::next(Torrents.front().PeerAddresses.begin(), row)->HostName.empty();
  };
  auto waitNamed = [&](int row) {
    // At most 500 waits of 10 ms, about five seconds, before the row is reported as still unnamed.
    for (int i = 0; i < 500 && !named(row); ++i) plat::SleepMs(10);
    return named(row);
  };
  {
    // The producer takes the queue mutex while the list mutex is already held here, so the lock
    // order is list first, then queue.
    std::lock_guard<plat::Mutex> g(TorrentListMutex);
    HostLookup_QueueJobs({Job(kKeyA, "10.0.0.1")});
  }
  ASSERT_TRUE(waitNamed(0));
  {
    std::lock_guard<plat::Mutex> g(TorrentListMutex);
    HostLookup_QueueJobs({Job(kKeyA, "10.0.0.2")});
  }
  ASSERT_TRUE(waitNamed(1));

  QuitFlag = 1;
  // The flag is set before the signal: a thread asleep on the signal would otherwise not wake to
  // see it, or would wake too early and go back to sleep.
  HostLookupSignal.Release();
  // The thread must have ended before TearDown clears the globals it works on.
  EXPECT_TRUE(HostLookupThread.WaitFor(5000));
  std::lock_guard<plat::Mutex> g(TorrentListMutex);
  EXPECT_EQ(Torrents.front().PeerAddresses.front().HostName, "one.example.ua");
  EXPECT_EQ(Torrents.front().PeerAddresses.front().Country, "Украина");
  EXPECT_EQ(Torrents.front().PeerAddresses.back().HostName, "10.0.0.2");
}

TEST_F(HostLookupTest, ReverseLookupAsksOnlyForRealAddresses) {
  for (const char* bad : {"", "abc", "0.0.0.0", "1.2.3", "256.1.1.1", "1.2.3.4 ", "::1"})
    EXPECT_EQ(Misc_ReverseLookup(bad), "") << bad;
  EXPECT_TRUE(g_asked.empty());
  g_names["10.1.2.3"] = "n.example.com";
  EXPECT_EQ(Misc_ReverseLookup("10.1.2.3"), "n.example.com");
  EXPECT_EQ(g_asked, std::vector<std::string>{"10.1.2.3"});
}

// Takes the default resolver directly and does not use the fixture, so the fake is not involved.
TEST(HostLookupReal, LoopbackResolvesThroughTheSystem) {
  // Only where the hosts file names the loopback address, so no DNS server is asked.
  std::ifstream hosts("/etc/hosts");
  std::string line;
  bool listed = false;
  while (std::getline(hosts, line))
    if (line.rfind("127.0.0.1", 0) == 0 && line.find_first_not_of(" \t", 9) != std::string::npos)
      listed = true;
  if (!listed) GTEST_SKIP() << "127.0.0.1 has no name in /etc/hosts";
  const std::string name = HostLookup_DefaultSeams().Resolve("127.0.0.1");
  EXPECT_FALSE(name.empty());
  // A failed lookup must give an empty string and not the address repeated as a name; the fallback
  // to the address belongs to the queue service.
  EXPECT_NE(name, "127.0.0.1");
}

}  // namespace
