/*
 * Formats torrent data into cell texts and icons, writes them to TorrentListView, and runs
 * commands on the selected rows. Torrent data is copied under TorrentListMutex and written later
 * under GuiListMutex; since rows can move or vanish in between, a row id travels with each copy
 * and is resolved again just before the write. Lock attempts are timed, and a busy mutex drops the
 * work instead of blocking the caller. Functions that need both mutexes release one before trying
 * the other, except where the caller already holds TorrentListMutex.
 */
#include "display/torrent_rows.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>

#include "core/globals.h"
#include "core/misc.h"
#include "common/ids.h"
#include "gui/window.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/ui/ui.h"

using plat::Decimal;

std::string OutGui_StateText(int state) {
  if (PauseAll.load(std::memory_order_relaxed) == 1 &&
      (state == StateDownloading || state == StateSeeding))
    return "Пауза (All)";
  switch (state) {
    case StateAdding: return "Добавление";
    case StateDownloading: return "Загружается";
    case StateSeeding: return "Раздаётся";
    case StatePaused: return "Пауза";
    case StateStopped: return "Остановлен";
    case StateError: return "Ошибка.";
    default: return "";
  }
}

// Works down from years, taking the quotient of each unit and passing on the remainder. 90061
// seconds gives 1 day, leaves 3661, gives 1 hour, and stops there with two units written. Zero
// gives "0 сек.".
std::string OutGui_FormatDuration(int32_t seconds) {
  if (seconds < 0) return "∞";
  struct Unit {
    int32_t Length;
    const char* Text;
  };
  static constexpr Unit kSmaller[] = {
      {604800, " нед. "}, {86400, " дн. "}, {3600, " ч. "}, {60, " мин. "}};
  constexpr int32_t kYear = 31556926;
  std::string t;
  int n = 0;
  int32_t s = seconds;
  if (s >= kYear) {
    t = Decimal(s / kYear) + " Год ";
    n = 1;
    s %= kYear;
  }
  for (const Unit& u : kSmaller) {
    // Weeks are always looked at; the smaller units only while fewer than two are written.
    if (u.Length != 604800 && n >= 2) break;
    const int32_t q = s / u.Length;
    // Once a first unit is written, the next one is written even when it is zero, which keeps the
    // two adjacent: 3605 gives 1 hour and 0 minutes, and the 5 seconds are dropped.
    if (q > 0 || n == 1) {
      t += Decimal(q) + u.Text;
      ++n;
      s %= u.Length;
    }
  }
  if (n < 2) t += Decimal(s) + " сек.";
  return t;
}

std::string OutGui_FormatFixed(double value, int decimals) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  // A value too long for the buffer yields an empty text; 1e70 needs 71 digits before the point.
  // On success the buffer has no terminating zero, hence the end pointer below.
  if (res.ec != std::errc()) return "";
  return std::string(buf, res.ptr);
}

namespace {

std::string SpeedText(int32_t speed) {
  if (speed < 1) return "";
  return Misc_FormatSize(speed, 2) + "/с";
}

// The state is tested before the number, so a seeding torrent shows a dash whatever its Eta. For
// the remaining states -1 becomes "∞" and anything lower leaves the cell blank.
std::string EtaText(int state, int32_t eta) {
  if (state == StateSeeding) return "—";
  if (state == StateStopped || state == StateError) return "";
  if (eta >= -1) return OutGui_FormatDuration(eta);
  return "";
}

}  // namespace

std::array<std::string, kTorrentColumns> OutGui_RowTexts(const TorrentRow& r) {
  std::array<std::string, kTorrentColumns> t;
  t[0] = r.DisplayName;
  t[1] = OutGui_StateText(r.State);
  t[2] = Misc_FormatSize(r.TotalSize, 2);
  t[4] = Decimal(r.ActiveSeeds) + " (" + Decimal(r.SeedersTotal) + ")";
  t[5] = Decimal(r.ActivePeers) + " (" + Decimal(r.LeechersTotal) + ")";
  t[6] = SpeedText(r.DownSpeed);
  t[7] = SpeedText(r.UpSpeed);
  t[8] = EtaText(r.State, r.Eta);
  t[9] = Misc_FormatSize(r.Uploaded, 2);
  t[10] = r.Label;
  t[11] = OutGui_FormatFixed(r.Availability, 3);
  t[12] = OutGui_FormatFixed(r.Ratio, 3);
  t[13] = plat::FormatDate("%dd.%mm.%yyyy  %hh:%ii", r.AddedDate);
  return t;
}

int OutGui_RowIconFor(int state, int allTrackersFailing) {
  const bool running = state == StateDownloading || state == StateSeeding;
  // Tested before the tracker state, so under PauseAll a running torrent with failing trackers
  // still gets the paused image.
  if (running && PauseAll.load(std::memory_order_relaxed) == 1) return ImagePaused;
  if (state == StateDownloading)
    return allTrackersFailing == 1 ? ImageDownloadingFailing : ImageDownloading;
  if (state == StateSeeding) return allTrackersFailing == 1 ? ImageSeedingFailing : ImageSeeding;
  return 0;
}

void OutGui_SetTorrentRow(int row, const TorrentRow& r) {
  if (row < 0 || row >= ui::ListRowCount(TorrentListView)) return;
  const auto texts = OutGui_RowTexts(r);
  for (int c = 0; c < kTorrentColumns; ++c) {
    if (c == kProgressColumn) continue;
    // Without an id the row number is all there is to go by, so the cell is written by position.
    if (r.RowId == 0) {
      ui::ListSetText(TorrentListView, row, c, texts[c]);  // the layer skips an equal text
      continue;
    }
    // A removal deletes rows without GuiListMutex: the index only saves writing an equal text,
    // the write itself goes by id, so it lands on this torrent's row or nowhere.
    if (ui::ListGetText(TorrentListView, row, c) == texts[c]) continue;
    // A failed write means the row is gone, so the remaining cells have nowhere to go.
    if (!ui::ListSetTextById(TorrentListView, r.RowId, c, texts[c])) return;
  }
}

int OutGui_RowOfId(int list, uint64_t id, int expected) {
  if (id == 0) return -1;
  // The guess is accepted only if the id there matches, so a stale guess costs a search but cannot
  // pick a wrong row.
  if (expected >= 0 && ui::ListRowId(list, expected) == id) return expected;
  return ui::ListRowIndex(list, id);
}

void OutGui_FillTorrentList(std::vector<TorrentRow>& rows) {
  if (Misc_TryLockMutexTimeout(GuiListMutex, 20)) {
    // The timed try above already locked the mutex; adopt_lock takes over that ownership and only
    // unlocks at the end of the scope.
    std::lock_guard<plat::Mutex> lk(GuiListMutex, std::adopt_lock);
    // Each torrent goes to the row that showed it at the snapshot, wherever that row is now; a
    // row deleted since (or a torrent without a row yet) is skipped.
    for (size_t i = 0; i < rows.size(); ++i) {
      const int row = OutGui_RowOfId(TorrentListView, rows[i].RowId, static_cast<int>(i));
      if (row >= 0) OutGui_SetTorrentRow(row, rows[i]);
    }
  }
  // Emptied even when the mutex was busy, so that refresh is skipped and the caller gets a clean
  // vector back.
  rows.clear();
}

void OutGui_SetRowStateIcon(int list, int row, int image) {
  // Guards the array index below, and also turns away the 0 that OutGui_RowIconFor returns for
  // "keep the image".
  if (image < ImageStateFirst || image > ImageStateLast) return;
  ui::ListSetImage(list, row, StateIcons[image - ImageStateFirst]);
}

void OutGui_RefreshRowIcons() {
  struct Look {
    int8_t State;
    uint8_t Failing;
    uint64_t RowId;
  };
  // Copies of the few values the icons need, so TorrentListMutex is already free while waiting for
  // GuiListMutex.
  std::vector<Look> looks;
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 800)) return;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex, std::adopt_lock);
    looks.reserve(Torrents.size());
    int i = 0;
    // Pairs entry i with row i, which relies on the list view keeping the order of Torrents. The
    // id is read under the same lock, so later moves do not matter.
    for (const TorrentEntry& e : Torrents)
      looks.push_back({e.State, e.AllTrackersFailing, ui::ListRowId(TorrentListView, i++)});
  }
  if (!Misc_TryLockMutexTimeout(GuiListMutex, 400)) return;
  {
    std::lock_guard<plat::Mutex> lk(GuiListMutex, std::adopt_lock);
    for (size_t i = 0; i < looks.size(); ++i) {
      const int image = OutGui_RowIconFor(looks[i].State, looks[i].Failing);
      const int row = OutGui_RowOfId(TorrentListView, looks[i].RowId, static_cast<int>(i));
      if (image != 0 && row >= 0) OutGui_SetRowStateIcon(TorrentListView, row, image);
    }
  }
  // The state texts follow at once.
  if (Misc_TryLockMutexTimeout(TorrentListMutex, 100)) {
    std::vector<TorrentRow> rows;
    {
      std::lock_guard<plat::Mutex> lk(TorrentListMutex, std::adopt_lock);
      OutGui_SnapshotTorrentList(rows);
    }
    // Called after the inner scope has released TorrentListMutex, because filling waits for
    // GuiListMutex.
    OutGui_FillTorrentList(rows);
  }
  ui::ListRedrawRow(TorrentListView, -1);
}

void OutGui_RefreshTorrentRow(const std::string& key, int row, int holds,
                              const TorrentEntry* entry) {
  TorrentRow r;
  // Copies everything into r, so the entry is not touched once its lock is gone.
  auto take = [&r](const TorrentEntry& e) {
    r = OutGui_RowFromEntry(e);
    // Outside the per-second cycle the last second's bytes are shown.
    r.DownSpeed = e.Stats.SecondDown;
    r.UpSpeed = e.Stats.SecondUp;
  };
  if (key.empty()) {
    // The caller holds TorrentListMutex and names the entry and its row.
    if (!entry || row < 0) return;
    take(*entry);
    r.RowId = ui::ListRowId(TorrentListView, row);
  } else {
    if (!Misc_TryLockMutexTimeout(TorrentListMutex, 50)) return;
    std::lock_guard<plat::Mutex> lk(TorrentListMutex, std::adopt_lock);
    // Discards the caller's value, so a key that matches nothing ends at the check below.
    row = -1;
    int i = 0;
    for (const TorrentEntry& e : Torrents) {
      if (e.Meta.InfoHash == key) {
        take(e);
        row = i;
        r.RowId = ui::ListRowId(TorrentListView, i);
        break;
      }
      ++i;
    }
  }
  if (row < 0 || r.RowId == 0) return;
  auto write = [&] {
    // The row may have moved since its id was read, so it is looked up again when written.
    const int now = OutGui_RowOfId(TorrentListView, r.RowId, row);
    if (now >= 0) OutGui_SetTorrentRow(now, r);
  };
  if (holds == 1) return write();
  if (!Misc_TryLockMutexTimeout(GuiListMutex, 50)) return;
  std::lock_guard<plat::Mutex> lk(GuiListMutex, std::adopt_lock);
  write();
}

namespace {

// The selected rows of TorrentListView by id; false when GuiListMutex is busy.
bool SelectedIds(std::vector<uint64_t>& ids) {
  if (!Misc_TryLockMutexTimeout(GuiListMutex, 400)) return false;
  std::lock_guard<plat::Mutex> lk(GuiListMutex, std::adopt_lock);
  ids = ui::ListSelectedIds(TorrentListView);
  return true;
}

// The entries of the selected rows, in row order. Rows are deleted only with their entries under
// TorrentListMutex, which the caller holds, so an id's current index is its entry's index.
std::vector<TorrentEntry*> SelectedEntries(const std::vector<uint64_t>& ids) {
  std::vector<int> rows;
  for (uint64_t id : ids) {
    const int row = ui::ListRowIndex(TorrentListView, id);
    if (row >= 0 && static_cast<size_t>(row) < Torrents.size()) rows.push_back(row);
  }
  // The walk below only steps forward by the difference to the previous row, so rows must be
  // ascending and distinct: rows 2 and 5 advance by 2, then by 3.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<TorrentEntry*> out;
  auto it = Torrents.begin();
  int at = 0;
  for (int row : rows) {
    std::advance(it, row - at);
    at = row;
    // Points into Torrents itself, so the result may be used only while the caller still holds
    // TorrentListMutex.
    out.push_back(&*it);
  }
  return out;
}

}  // namespace

void OutGui_GetSelectedTorrents(std::vector<TorrentKeyLabel>& out) {
  out.clear();
  std::vector<uint64_t> ids;
  // The ids are collected and GuiListMutex released before TorrentListMutex is tried.
  if (!SelectedIds(ids)) return;
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 400)) return;
  std::lock_guard<plat::Mutex> lk(TorrentListMutex, std::adopt_lock);
  for (const TorrentEntry* e : SelectedEntries(ids)) out.push_back({e->Meta.InfoHash, e->Label});
}

void OutGui_SetLabelForTorrents(const std::vector<TorrentKeyLabel>& list,
                                const std::string& label) {
  if (list.empty()) return;
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 400)) return;
  std::vector<TorrentRow> rows;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex, std::adopt_lock);
    for (const TorrentKeyLabel& k : list) {
      // Looked up by key because the list may have changed since the selection was taken; torrents
      // removed meanwhile are skipped.
      auto it = Torrent_FindByKey(k.Key);
      if (it != Torrents.end()) it->Label = label;
    }
    // Taken under the same lock as the change, so the rows written below already carry the new
    // label.
    OutGui_SnapshotTorrentList(rows);
  }
  OutGui_FillTorrentList(rows);
}

void OutGui_ForceTrackerUpdate() {
  std::vector<uint64_t> ids;
  if (!SelectedIds(ids)) return;
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 400)) return;
  std::lock_guard<plat::Mutex> lk(TorrentListMutex, std::adopt_lock);
  for (TorrentEntry* e : SelectedEntries(ids)) {
    if (e->State != StateDownloading && e->State != StateSeeding) continue;
    // The countdown is only ever shortened: 1800 drops to 2, while 1 stays 1 and is not delayed.
    for (TrackerInfo& t : e->Trackers)
      if (t.Countdown > 2) t.Countdown = 2;
  }
}
