// The refresh dispatcher: what each mode copies and draws, the lock rules, the speed histories.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "display/host_lookup.h"
#include "display/pages.h"
#include "display/refresh.h"
#include "display/torrent_rows.h"
#include "gui/controls.h"
#include "gui/layout.h"
#include "platform/ui/ui.h"

namespace {

// True when another thread holds TorrentListMutex right now (a recursive mutex cannot tell its
// own holder, so the question is asked from a fresh thread).
bool ListLockHeldElsewhere() {
  // The launch policy matters: a deferred task would run inside get() on the calling thread, where
  // a recursive mutex held by that thread can be locked again and the answer would be wrong. get()
  // waits for the answer, and a successful try_lock is undone before it returns.
  return std::async(std::launch::async, [] {
           if (!TorrentListMutex.try_lock()) return true;
           TorrentListMutex.unlock();
           return false;
         }).get();
}

// What the stub hooks saw since the last Select. The defaults differ from what a page reports:
// LastRow starts at -2 because the hooks without a row pass -1.
struct PageCalls {
  std::vector<std::string> Names;
  int LastFound = -1;
  int LastRow = -2;
  int LastMode = -1;
  size_t LastCount = 0;
  std::string LastKey;
  bool UnderLock = false;
};
// The hook lambdas capture nothing, so they reach the record of the running fixture through this
// pointer. It must be set before any hook is called.
PageCalls* calls = nullptr;

void Note(const char* name, int found, int row) {
  calls->Names.push_back(name);
  calls->LastFound = found;
  calls->LastRow = row;
  // Once set, the flag stays set until the record is cleared, so one call made under the lock is
  // enough to fail the check at the end.
  if (ListLockHeldElsewhere()) calls->UnderLock = true;
}

std::vector<HostLookupJob>* queued = nullptr;

// Replaces the page hooks with stubs that record their arguments and draw nothing, then builds
// three torrents with a list row for each. The tests steer the dispatcher through SelectedTorrent
// and RequestedTab, which Select sets.
class RefreshFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetForTests();
    calls = &page;
    queued = &jobs;
    // Kept for TearDown, and also for the test that puts the real lookup queue back in place of
    // the stub.
    saved = DisplayHooks;
    DisplayHooks.FillGeneralPage = [](const TorrentDetails* d, int found) {
      calls->LastKey = d->Key;
      Note("general", found, -1);
    };
    DisplayHooks.DrawPieceBars = [](const TorrentDetails*, int mode, int found) {
      calls->LastMode = mode;
      Note("bars", found, -1);
    };
    DisplayHooks.FillTrackersPage = [](const TrackerView* v, int32_t row, int found) {
      calls->LastCount = v->Rows.size();
      Note("trackers", found, row);
    };
    DisplayHooks.FillPeersPage = [](const PeerView* v, int32_t row, int found) {
      calls->LastCount = v->Rows.size();
      Note("peers", found, row);
    };
    DisplayHooks.FillFilesPage = [](const PieceMapCopy* m, int32_t row, int found) {
      calls->LastCount = m->Files.size();
      Note("files", found, row);
    };
    DisplayHooks.FillPiecesPage = [](const std::list<PieceRow>* rows, int32_t row, int found) {
      calls->LastCount = rows->size();
      Note("pieces", found, row);
    };
    DisplayHooks.DrawSpeedGraph = [] { Note("graph", -1, -1); };
    DisplayHooks.QueueHostLookups = [](const std::vector<HostLookupJob>& c) {
      // Jobs are appended, so they add up over several snapshots until a test clears them.
      queued->insert(queued->end(), c.begin(), c.end());
    };
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    Torrents.clear();
    for (int i = 0; i < 3; ++i) {
      TorrentEntry e;
      e.DisplayName = "t" + std::to_string(i);
      // The keys are 40 times a, b or c, which lets a test name a torrent by its position.
      e.Meta.InfoHash = std::string(40, static_cast<char>('a' + i));
      e.State = StateDownloading;
      // The tracker count depends on the torrent: 1, 2 and 3. The count a page receives thus tells
      // which torrent was copied.
      e.Trackers.resize(i + 1);
      e.Content.Files.resize(2);
      e.PieceRows.resize(4);
      Torrents.push_back(e);
      ui::ListAppendRow(TorrentListView);
    }
  }
  // All of this is global state that the next test would inherit. The wake hook has to go before
  // the ui reset, because a test that ends early at a failed assertion leaves a hook that still
  // points to its own dead locals.
  void TearDown() override {
    DisplayHooks = saved;
    SelectedTorrent = -1;
    RequestedTab = 0;
    MainWindowLayout.DomainsName = 1;
    ui::SetWakeHook(nullptr);
    {
      std::lock_guard<plat::Mutex> lk(TorrentListMutex);
      Torrents.clear();
    }
    ui::ResetForTests();
  }
  void Select(int row, int page_) {
    SelectedTorrent = row;
    RequestedTab = page_;
    // Clears the record, so the calls seen afterwards come from refreshes made after this
    // selection.
    page = {};
  }

  PageCalls page;
  std::vector<HostLookupJob> jobs;
  RefreshHooks saved;
};

TEST_F(RefreshFixture, ModesAndPages) {
  // In these cases mode 0 writes the torrent rows and the page, mode 1 the page alone, and mode 2
  // just the moving drawings: the bars of the general page and the speed graph. Rows -1 and 5
  // match none of the three torrents, so the page is still called, with found 0. A Found of -1 in
  // the table means that the flag is not checked.
  struct Case {
    int Mode, Row, Page;
    std::vector<std::string> Calls;
    int Found;
    bool Rows;  // the torrent list is written
  } cases[] = {
      {0, 0, PageLog, {}, -1, true},
      {1, 0, PageLog, {}, -1, false},
      {2, 0, PagePeers, {}, -1, false},
      {2, 0, PageGeneral, {"bars"}, 1, false},
      {1, 1, PageGeneral, {"general", "bars"}, 1, false},
      {0, 2, PageTrackers, {"trackers"}, 1, true},
      {1, -1, PageTrackers, {"trackers"}, 0, false},
      {1, 5, PageTrackers, {"trackers"}, 0, false},
      {1, 0, PagePeers, {"peers"}, 1, false},
      {1, 0, PageFiles, {"files"}, 1, false},
      {1, 1, PagePieces, {"pieces"}, 1, false},
      {0, 0, PageSpeed, {"graph"}, -1, true},
      {2, 0, PageSpeed, {"graph"}, -1, false},
  };
  for (const Case& c : cases) {
    // Blanks the name column, so a name found after the refresh was written by this very call.
    for (int i = 0; i < 3; ++i) ui::ListSetText(TorrentListView, i, 0, "");
    Select(c.Row, c.Page);
    OutGui_Refresh(c.Mode);
    const std::string what = "mode " + std::to_string(c.Mode) + " page " +
                             std::to_string(c.Page) + " row " + std::to_string(c.Row);
    EXPECT_EQ(page.Names, c.Calls) << what;
    if (!c.Calls.empty() && c.Found >= 0) {
      EXPECT_EQ(page.LastFound, c.Found) << what;
    }
    EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 0), c.Rows ? "t2" : "") << what;
    EXPECT_FALSE(page.UnderLock) << what;
  }
  // What the pages were given.
  Select(2, PageTrackers);
  OutGui_Refresh(1);
  // Row 2 is the third torrent, the one with three trackers.
  EXPECT_EQ(page.LastRow, 2);
  EXPECT_EQ(page.LastCount, 3u);
  Select(1, PageGeneral);
  OutGui_Refresh(2);
  // The bars receive the refresh mode itself and can tell a bars-only refresh from a full one.
  EXPECT_EQ(page.LastMode, 2);
  OutGui_Refresh(0);
  EXPECT_EQ(page.LastKey, std::string(40, 'b'));
}

TEST_F(RefreshFixture, BusyListLockLeavesRowsAndPageAsTheyWere) {
  Select(0, PageTrackers);
  OutGui_Refresh(0);
  ASSERT_EQ(ui::ListGetText(TorrentListView, 0, 1), "Загружается");
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    // The state changes behind the list's back, so a refresh that did get the lock would show a
    // different text.
    Torrents.front().State = StateSeeding;
  }
  page = {};
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    locked.set_value();
    // The time limit lets the test finish with a failure, and not hang, should the refresh wait
    // for the lock without end.
    release.get_future().wait_for(std::chrono::milliseconds(400));
  });
  locked.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  OutGui_Refresh(0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  release.set_value();
  holder.join();
  // The refresh tries for a while before it gives up. The bound of 190 ms is well below the 400 ms
  // after which the holder lets go by itself, when the refresh could do its work after all.
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_TRUE(page.Names.empty());
  EXPECT_EQ(ui::ListGetText(TorrentListView, 0, 1), "Загружается");
  // The next second's refresh does the work.
  OutGui_Refresh(0);
  EXPECT_EQ(ui::ListGetText(TorrentListView, 0, 1), "Раздаётся");
  // The record was still empty after the busy refresh, so exactly one page call belongs to this
  // one.
  EXPECT_EQ(page.Names, std::vector<std::string>{"trackers"});
}

TEST_F(RefreshFixture, NoControlIsWrittenWhileTheListLockIsHeld) {
  std::atomic<int> writes{0}, underLock{0};
  // A lambda without captures can use static locals, so these pointers carry the counters into the
  // hook.
  static std::atomic<int>* w;
  static std::atomic<int>* u;
  w = &writes;
  u = &underLock;
  // Every change wakes the hook: it drains the queue at once and asks whether the lock is held.
  ui::TakeChanges();
  ui::SetWakeHook([] {
    ++*w;
    if (ListLockHeldElsewhere()) ++*u;
    ui::TakeChanges();
  });
  // The probe sees a write made under the lock.
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    // A deliberate write under the lock. If the hook did not count it, the final check for 0 would
    // prove nothing.
    ui::ListSetText(TorrentListView, 0, 0, "probe");
  }
  ASSERT_EQ(underLock.load(), 1);
  // writes is not reset and still contains the probe, which does not matter for the loose lower
  // bound below.
  underLock = 0;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    int i = 0;
    for (TorrentEntry& e : Torrents) {
      // New speeds and times give the refresh something to write. The increment happens in this
      // statement, so the first torrent gets 1000 here and 100 on the next line.
      e.DownSpeed = 1000 * ++i;
      e.Stats.Eta = 100 * i;
    }
  }
  Select(1, PageGeneral);
  OutGui_Refresh(0);
  std::vector<TorrentKeyLabel> sel = {{std::string(40, 'a'), ""}};
  OutGui_SetLabelForTorrents(sel, "метка");
  OutGui_RefreshRowIcons();
  OutGui_RefreshTorrentRow(std::string(40, 'c'), -1, 0);
  // The hook comes off before the checks, while the counters it points to are still alive.
  ui::SetWakeHook(nullptr);
  // Guards against a hollow pass: with hardly any writes, a count of 0 under the lock would mean
  // little.
  EXPECT_GT(writes.load(), 10);
  EXPECT_EQ(underLock.load(), 0);
  EXPECT_EQ(ui::ListGetText(TorrentListView, 0, 10), "метка");
}

// The snapshot reads the torrent's peer list, so it is called with TorrentListMutex held. Entries
// with Active at 1 are shown; 0 and 255 are left out, so four peers give two rows.
TEST_F(RefreshFixture, PeersSnapshotQueuesLookupsForNamelessActivePeers) {
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    auto& a = Torrents.front().PeerAddresses;
    a.resize(4);
    auto it = a.begin();
    it->Ip = "127.0.0.2"; it->Active = 1; it->Country = "Россия";  // no name yet
    ++it;
    it->Ip = "127.0.0.3"; it->Active = 1; it->HostName = "peer.example.ru"; it->FlagIcon = ui::kFirstLayerImage + 7;
    ++it;
    it->Ip = "127.0.0.4"; it->Active = 0;  // idle: not shown
    ++it;
    it->Ip = "127.0.0.5"; it->Active = 255;
  }
  PeerView v;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    OutGui_SnapshotPeers(Torrents.front(), &v);
  }
  ASSERT_EQ(v.Rows.size(), 2u);
  // Without a host name the address stands in for it, and that same peer is the one job queued.
  // The second peer already has its name and needs no lookup.
  EXPECT_EQ(v.Rows[0].HostName, "127.0.0.2");
  EXPECT_EQ(v.Rows[0].FlagIcon, -1);
  EXPECT_EQ(v.Rows[0].Country, "Россия");
  EXPECT_EQ(v.Rows[1].HostName, "peer.example.ru");
  EXPECT_EQ(v.Rows[1].FlagIcon, ui::kFirstLayerImage + 7);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Ip, "127.0.0.2");
  EXPECT_EQ(jobs[0].TorrentKey, std::string(40, 'a'));
  // Host names off: addresses only, nothing queued, the country still shown.
  MainWindowLayout.DomainsName = 0;
  jobs.clear();
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    OutGui_SnapshotPeers(Torrents.front(), &v);
  }
  // The view is reused: row 1 holds the new address and not the earlier name, so a snapshot
  // replaces the old rows. The entry's flag icon is hidden as well, although it is set.
  EXPECT_EQ(v.Rows[1].HostName, "127.0.0.3");
  EXPECT_EQ(v.Rows[1].FlagIcon, -1);
  EXPECT_EQ(v.Rows[0].Country, "Россия");
  EXPECT_TRUE(jobs.empty());
}

TEST_F(RefreshFixture, GeneralSnapshotCopiesTheMeansAndArrays) {
  TorrentDetails d;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    TorrentEntry& e = Torrents.front();
    e.Stats.SecondDown = 5;
    // Set apart from the last second's value of 5, so the check below shows which of the two is
    // copied.
    e.DownSpeed = 700;
    e.UpSpeed = 300;
    e.Content.TotalSize = 4000;
    e.Content.BytesDone = 1000;
    e.Content.Bitfield = {0xff, 0x01, 0};
    e.AvailabilityMap = {0x0f, 0, 0};
    OutGui_SnapshotGeneral(e, &d);
    OutGui_SnapshotGeneral(e, nullptr);  // a missing record does nothing
  }
  EXPECT_EQ(d.DownSpeed, 700);
  EXPECT_EQ(d.UpSpeed, 300);
  // 1000 of 4000 bytes is 25 percent. The bitfield is copied whole, spare byte included.
  EXPECT_FLOAT_EQ(d.PercentPresent, 25.0f);
  EXPECT_EQ(d.Bitfield, (std::vector<uint8_t>{0xff, 0x01, 0}));
  EXPECT_EQ(d.AvailabilityMap.size(), 3u);
  EXPECT_EQ(d.Key, std::string(40, 'a'));
}

// The totals take each counted byte once: a sample takes what the engine's passes counted
// since the last one, whether that was no pass or two.
TEST(SpeedSampling, HistoriesKeep35999NewestFirstAndTotalsTakeEachByteOnce) {
  DownSpeedHistory.clear();
  UpSpeedHistory.clear();
  UptimeDownloaded = 0;
  UptimeUploaded = 0;
  // The all-time totals may already hold a value, so the checks compare differences and the old
  // values are put back at the end.
  const int64_t allDown = TotalDownloaded, allUp = TotalUploaded;
  UnsampledDown = 0;
  UnsampledUp = 0;
  for (int i = 0; i < 40000; ++i) {
    GlobalDownSpeed = i;
    GlobalUpSpeed = 2 * i;
    if (i % 2 == 0) {  // two passes, then a sample, then a sample with no pass
      UnsampledDown += 20;
      UnsampledUp += 6;
    }
    // A sample puts the current speeds at the front of the histories, moves the unsampled bytes
    // into the totals and leaves the counters at 0. On odd i nothing was added, so the totals must
    // stay as they are.
    OutGui_SampleSpeeds();
  }
  EXPECT_EQ(UnsampledDown.load(), 0);
  EXPECT_EQ(UnsampledUp.load(), 0);
  ASSERT_EQ(DownSpeedHistory.size(), 35999u);
  ASSERT_EQ(UpSpeedHistory.size(), 35999u);
  EXPECT_EQ(DownSpeedHistory.front(), 39999);
  // The newest entry is 39999, and 35999 entries reach back to 39999 - 35998 = 4001.
  EXPECT_EQ(DownSpeedHistory.back(), 4001);
  EXPECT_EQ(UpSpeedHistory.front(), 2 * 39999);
  // Bytes were added on 20000 of the 40000 rounds: 20000 * 20 = 400000 down and 20000 * 6 = 120000
  // up.
  EXPECT_EQ(UptimeDownloaded.load(), 400000);
  EXPECT_EQ(UptimeUploaded.load(), 120000);
  EXPECT_EQ(TotalDownloaded - allDown, 400000);
  EXPECT_EQ(TotalUploaded - allUp, 120000);
  // This test has no fixture to clean up after it, so it resets the shared globals itself.
  GlobalDownSpeed = 0;
  GlobalUpSpeed = 0;
  TotalDownloaded = allDown;
  TotalUploaded = allUp;
  UptimeDownloaded = 0;
  UptimeUploaded = 0;
  DownSpeedHistory.clear();
  UpSpeedHistory.clear();
}

}  // namespace

namespace {

TEST_F(RefreshFixture, SamePeerOnTwoRefreshesIsQueuedOnce) {
  DisplayHooks.QueueHostLookups = saved.QueueHostLookups;  // the real queue
  {
    std::lock_guard<plat::Mutex> lk(HostLookupMutex);
    // The queue is global and may hold jobs from elsewhere, which would spoil the count.
    HostLookupQueue.clear();
  }
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    // Both torrents get a peer with the same address, which separates a repeated peer of one
    // torrent from the same address in another.
    for (int i : {0, 1}) {
      PeerAddress a;
      a.Ip = "127.0.0.9";
      a.Active = 1;
      std::next(Torrents.begin(), i)->PeerAddresses.push_back(a);
    }
  }
  Select(0, PagePeers);
  // The first torrent is refreshed twice and the second once. Three snapshots leave two jobs, so a
  // pending job is recognised by torrent and address together.
  OutGui_Refresh(1);
  OutGui_Refresh(0);
  Select(1, PagePeers);
  OutGui_Refresh(1);
  std::lock_guard<plat::Mutex> lk(HostLookupMutex);
  ASSERT_EQ(HostLookupQueue.size(), 2u);  // one per torrent
  EXPECT_EQ(HostLookupQueue.front().TorrentKey, std::string(40, 'a'));
  EXPECT_EQ(HostLookupQueue.back().TorrentKey, std::string(40, 'b'));
  // Keeps these addresses out of later tests that use the real queue.
  HostLookupQueue.clear();
}

}  // namespace
