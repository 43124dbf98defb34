/*
 * Copies what the window is about to show out of the torrent records under TorrentListMutex, then
 * passes the copies on once the lock is released. OutGui_Refresh drives this: it picks the
 * selected torrent and requested page, calls the matching snapshot routine inside the lock and the
 * matching DisplayHooks entry outside it. OutGui_SampleSpeeds separately moves traffic counts into
 * the totals and speeds into the histories. Display_InstallHooks connects these routines to the
 * service, restore, registry and control code through their hook structures.
 */
#include "display/refresh.h"

#include <iterator>
#include <mutex>

#include "core/globals.h"
#include "core/misc.h"
#include "core/service_thread.h"
#include "display/balloons.h"
#include "display/host_lookup.h"
#include "display/pages.h"
#include "display/status_bar.h"
#include "display/torrent_rows.h"
#include "common/ids.h"
#include "gui/layout.h"
#include "platform/ui/ui.h"
#include "torrent/control.h"
#include "torrent/registry.h"
#include "torrent/restore.h"

// The detail pages' routines that a build may lack yet; a missing one leaves its page as it is.
void OutGui_FillGeneralPage(const TorrentDetails* d, int found) __attribute__((weak));
void OutGui_FillTrackersPage(const TrackerView* v, int32_t row, int found) __attribute__((weak));
void OutGui_FillPeersPage(const PeerView* v, int32_t row, int found) __attribute__((weak));
void OutGui_DrawPieceBars(const TorrentDetails* d, int mode, int found) __attribute__((weak));
void OutGui_DrawSpeedGraph() __attribute__((weak));

namespace {

// An undefined weak function has a null address, so each wrapper tests it before the call. The
// hook itself is then never null, and OutGui_Refresh can call it unchecked. The files and pieces
// fillers are not declared weak here and are stored directly.
RefreshHooks DefaultDisplayHooks() {
  RefreshHooks h;
  h.FillGeneralPage = [](const TorrentDetails* d, int found) {
    if (OutGui_FillGeneralPage) OutGui_FillGeneralPage(d, found);
  };
  h.DrawPieceBars = [](const TorrentDetails* d, int mode, int found) {
    if (OutGui_DrawPieceBars) OutGui_DrawPieceBars(d, mode, found);
  };
  h.FillTrackersPage = [](const TrackerView* v, int32_t row, int found) {
    if (OutGui_FillTrackersPage) OutGui_FillTrackersPage(v, row, found);
  };
  h.FillPeersPage = [](const PeerView* v, int32_t row, int found) {
    if (OutGui_FillPeersPage) OutGui_FillPeersPage(v, row, found);
  };
  h.FillFilesPage = OutGui_FillFilesPage;
  h.FillPiecesPage = OutGui_FillPiecesPage;
  h.DrawSpeedGraph = [] {
    if (OutGui_DrawSpeedGraph) OutGui_DrawSpeedGraph();
  };
  h.QueueHostLookups = [](const std::vector<HostLookupJob>& jobs) { HostLookup_QueueJobs(jobs); };
  return h;
}

}  // namespace

// Filled during static initialisation, so an initialiser in another source file could still find
// null pointers here.
RefreshHooks DisplayHooks = DefaultDisplayHooks();

std::deque<int32_t> DownSpeedHistory;
std::deque<int32_t> UpSpeedHistory;
std::atomic<int64_t> UptimeDownloaded{0};
std::atomic<int64_t> UptimeUploaded{0};

namespace {

// Longest wait for the list lock, in milliseconds. When it runs out, the whole refresh is dropped
// and the controls keep what they show.
constexpr int kListLockMs = 200;

}  // namespace

// With total 400 and done 100 the inner quotient is 4 and the result 25. Past the guard both
// values are positive, so neither division has a zero divisor.
float OutGui_PercentPresent(int64_t total, int64_t done) {
  // The plain quotient is NaN for an unknown (zero) size; nothing known present shows 0.
  if (done <= 0 || total <= 0) return 0;
  return static_cast<float>(100.0 / (static_cast<double>(total) / static_cast<double>(done)));
}

// RowId stays 0 here, because an entry alone does not tell which row shows it;
// OutGui_SnapshotTorrentList fills it in.
TorrentRow OutGui_RowFromEntry(const TorrentEntry& e) {
  TorrentRow r;
  r.DisplayName = e.DisplayName;
  r.State = e.State;
  r.TotalSize = e.Meta.TotalSize;
  r.ActiveSeeds = e.Stats.ActiveSeeds;
  r.SeedersTotal = e.Stats.SeedersTotal;
  r.ActivePeers = e.Stats.ActivePeers;
  r.LeechersTotal = e.Stats.LeechersTotal;
  r.DownSpeed = e.DownSpeed;
  r.UpSpeed = e.UpSpeed;
  r.Eta = e.Stats.Eta;
  r.Uploaded = e.Stats.Uploaded;
  r.Label = e.Label;
  r.Availability = e.Stats.Availability;
  r.Ratio = e.Stats.Ratio;
  r.AddedDate = e.AddedDate;
  r.Key = e.Meta.InfoHash;
  return r;
}

void OutGui_SnapshotTorrentList(std::vector<TorrentRow>& rows) {
  rows.clear();
  rows.reserve(Torrents.size());
  // Row i shows element i while the list lock is held (rows are added and deleted with their
  // entries under it), so this is the moment to note which row shows which torrent.
  int i = 0;
  for (const TorrentEntry& e : Torrents) {
    rows.push_back(OutGui_RowFromEntry(e));
    // The index advances once per element, in step with the list. Skipping an entry without
    // counting it would give the later torrents their neighbours' row ids.
    rows.back().RowId = ui::ListRowId(TorrentListView, i++);
  }
}

void OutGui_SnapshotGeneral(const TorrentEntry& e, TorrentDetails* d) {
  if (!d) return;
  const TorrentStats& s = e.Stats;
  d->Downloaded = s.Downloaded;
  d->Uploaded = s.Uploaded;
  d->DownLimit = s.DownLimit;
  d->UpLimit = s.UpLimit;
  d->Wasted = s.Wasted;
  d->Eta = s.Eta;
  d->Ratio = s.Ratio;
  d->DownSpeed = e.DownSpeed;
  d->UpSpeed = e.UpSpeed;
  d->SeedersTotal = s.SeedersTotal;
  d->ActiveSeeds = s.ActiveSeeds;
  d->LeechersTotal = s.LeechersTotal;
  d->ActivePeers = s.ActivePeers;
  d->Availability = s.Availability;
  // Worked out from Content's size and byte count, whereas the TotalSize field below is taken from
  // Meta.
  d->PercentPresent = OutGui_PercentPresent(e.Content.TotalSize, e.Content.BytesDone);
  d->AddedDate = e.AddedDate;
  d->ActiveTime = e.ActiveTime;
  d->SavePath = e.Content.SavePath;
  d->PieceCount = e.Content.PieceCount;
  d->PieceLength = e.Meta.PieceLength;
  d->TotalSize = e.Meta.TotalSize;
  d->Key = e.Meta.InfoHash;
  d->Comment = e.Meta.Comment;
  d->Publisher = e.Meta.Publisher;
  d->PublisherUrl = e.Meta.PublisherUrl;
  d->State = e.State;
  d->BytesDone = e.Content.BytesDone;
  // Both maps are copied whole, so the bars can be drawn after the lock is gone while the entry
  // changes or disappears.
  d->Bitfield = e.Content.Bitfield;
  d->AvailabilityMap = e.AvailabilityMap;
}

void OutGui_SnapshotTrackers(const TorrentEntry& e, TrackerView* v) {
  if (!v) return;
  v->Rows.clear();
  v->Rows.reserve(e.Trackers.size());
  for (const TrackerInfo& t : e.Trackers)
    v->Rows.push_back({t.Url, t.StatusText, t.Countdown, t.Seeders, t.Leechers});
  // Kept with the rows because the tracker texts depend on the torrent's state as well as on the
  // tracker.
  v->State = e.State;
}

void OutGui_SnapshotPeers(const TorrentEntry& e, PeerView* v) {
  if (!v) return;
  // Read once, so that a setting changed midway cannot mix two kinds of names in one snapshot.
  const bool names = MainWindowLayout.DomainsName.load(std::memory_order_relaxed) == 1;
  std::vector<HostLookupJob> candidates;
  v->Rows.clear();
  for (const PeerAddress& a : e.PeerAddresses) {
    // Inactive addresses get no row, so a row's index is not its index in PeerAddresses.
    if (a.Active != 1) continue;
    PeerRow r;
    const PeerShownName shown = HostLookup_PeerShownName(a, names, e.Meta.InfoHash, candidates);
    r.HostName = shown.Text;
    r.FlagIcon = shown.FlagIcon;
    r.Country = a.Country;
    r.ClientName = a.ClientName;
    r.Flags = a.Flags;
    r.Requests = a.Requests;
    r.Progress = a.Progress;
    r.DownRate = a.DownRate;
    r.UpRate = a.UpRate;
    r.Uploaded = a.Uploaded;
    r.Downloaded = a.Downloaded;
    r.PeerRate = a.PeerRate;
    v->Rows.push_back(std::move(r));
  }
  // Handed over as one batch after the loop, still under the list lock, so the hook has to be
  // quick.
  if (names && !candidates.empty()) DisplayHooks.QueueHostLookups(candidates);
}

void OutGui_SampleSpeeds() {
  // The exchange reads and clears in one step: bytes counted by another thread meanwhile land in
  // the next sample instead of being lost.
  const int64_t down = UnsampledDown.exchange(0);
  const int64_t up = UnsampledUp.exchange(0);
  UptimeDownloaded += down;
  UptimeUploaded += up;
  TotalDownloaded += down;
  TotalUploaded += up;
  DownSpeedHistory.push_front(GlobalDownSpeed.load(std::memory_order_relaxed));
  // One value enters per call, so dropping one from the old end is enough to keep the limit. Both
  // histories grow together, which keeps equal indexes on the same sample.
  if (DownSpeedHistory.size() > kSpeedHistoryMax) DownSpeedHistory.pop_back();
  UpSpeedHistory.push_front(GlobalUpSpeed.load(std::memory_order_relaxed));
  if (UpSpeedHistory.size() > kSpeedHistoryMax) UpSpeedHistory.pop_back();
}

void OutGui_Refresh(int mode) {
  // Row and page are read once and used throughout; a selection changed during the refresh must
  // not pair one page's snapshot with another page's filler.
  const int r = SelectedTorrent.load(std::memory_order_relaxed);
  const int p = RequestedTab.load(std::memory_order_relaxed);
  // Only these two pages have drawings that depend on the page size, so other pages return before
  // touching the lock.
  if (mode == 2 && p != PageGeneral && p != PageSpeed) return;
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, kListLockMs)) return;

  std::vector<TorrentRow> rows;
  TorrentDetails details;
  TrackerView trackers;
  PeerView peers;
  PieceMapCopy pieceMap;
  std::list<PieceRow> pieceRows;
  int found = 0;
  {
    // The mutex is already held from the timed attempt; adopting it only arranges the release at
    // the end of this block.
    std::unique_lock<plat::Mutex> lock(TorrentListMutex, std::adopt_lock);
    if (mode == 0) OutGui_SnapshotTorrentList(rows);
    // A stale or negative row leaves found at 0: with 3 torrents, rows 0 to 2 are accepted and 3
    // or -1 is not.
    if (!Torrents.empty() && r >= 0 && static_cast<size_t>(r) < Torrents.size()) {
      const TorrentEntry& e = *std::next(Torrents.begin(), r);
      found = 1;
      // Copies only the requested page's data, which keeps the time under the lock short. The
      // reference to the entry must not be used after this block.
      switch (p) {
        case PageGeneral: OutGui_SnapshotGeneral(e, &details); break;
        case PageTrackers: OutGui_SnapshotTrackers(e, &trackers); break;
        case PagePeers: OutGui_SnapshotPeers(e, &peers); break;
        case PageFiles:
          pieceMap.PieceCount = e.Content.PieceCount;
          pieceMap.Bitfield = e.Content.Bitfield;
          pieceMap.Files = e.Content.Files;
          break;
        case PagePieces: pieceRows = e.PieceRows; break;
        case PageSpeed: break;
        default: found = 0; break;
      }
    }
  }

  if (mode == 0) OutGui_FillTorrentList(rows);
  switch (p) {
    case PageGeneral:
      // A resize changes the bars' width but not the texts, so mode 2 redraws the bars alone.
      if (mode != 2) DisplayHooks.FillGeneralPage(&details, found);
      DisplayHooks.DrawPieceBars(&details, mode, found);
      break;
    case PageTrackers: DisplayHooks.FillTrackersPage(&trackers, r, found); break;
    case PagePeers: DisplayHooks.FillPeersPage(&peers, r, found); break;
    case PageFiles: DisplayHooks.FillFilesPage(&pieceMap, r, found); break;
    case PagePieces: DisplayHooks.FillPiecesPage(&pieceRows, r, found); break;
    // Needs no snapshot and ignores found, as the graph shows the global histories and not a
    // torrent.
    case PageSpeed: DisplayHooks.DrawSpeedGraph(); break;
    default: break;
  }
}

void Display_InstallHooks() {
  ServiceHooks.SampleSpeeds = OutGui_SampleSpeeds;
  ServiceHooks.Refresh = OutGui_Refresh;
  ServiceHooks.UpdateTray = OutGui_UpdateTray;
  ServiceHooks.UpdateStatusBar = OutGui_UpdateStatusBar;
  RestoreOut.UpdateStatusBar = OutGui_UpdateStatusBar;
  RegistryOut.RefreshTorrentRow = [](const std::string& key) {
    OutGui_RefreshTorrentRow(key, -1, 0);
  };
  ControlOut.SetRowStateIcon = [](int row, int image) {
    OutGui_SetRowStateIcon(TorrentListView, row, image);
  };
  // Does the list part of a mode 0 refresh without any detail page, waiting 80 ms at most and
  // otherwise leaving the rows as they are. The inner block ends before the fill so that the
  // controls are written without the lock.
  ControlOut.RefreshRows = [] {
    if (!Misc_TryLockMutexTimeout(TorrentListMutex, 80)) return;
    std::vector<TorrentRow> rows;
    {
      std::lock_guard<plat::Mutex> lk(TorrentListMutex, std::adopt_lock);
      OutGui_SnapshotTorrentList(rows);
    }
    OutGui_FillTorrentList(rows);
  };
}
