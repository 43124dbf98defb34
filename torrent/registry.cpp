/*
 * Takes a parsed torrent into the running lists and keeps its .torrent copy on disk. Torrent_Add
 * estimates the pieces present, appends entry, progress element and row together, checks the data
 * with no lock held, then finds the entry again by key to give it its final state.
 * Torrent_MergeTrackers only extends an entry that exists. TorrentListMutex guards the entries and
 * is taken before the progress and list locks.
 */
#include "torrent/registry.h"

#include <string_view>
#include <unordered_set>

#include "core/globals.h"
#include "core/misc.h"
#include "core/torrent_info.h"
#include "common/ids.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/ui/ui.h"
#include "torrent/data_check.h"
#include "torrent/file_table.h"
#include "torrent/torrent_files.h"

// Constant initialisation puts the do-nothing default in place before any dynamic initialiser
// runs, so a call made before the hook is filled has a target.
constinit RegistryHooks RegistryOut;

namespace {

using plat::Decimal;

// Leaves room for the longest suffix, "_10000.torrent" with 14 bytes: 214 in all, below the usual
// Linux limit of 255 bytes for a file name.
constexpr size_t kMaxKeptNameBytes = 200;
constexpr int kLastCopyNumber = 10000;

// Advances the entry's own id counter, so the caller must have the entry to itself while this
// runs.
TrackerInfo NewTracker(TorrentEntry& entry, const std::string& url) {
  TrackerInfo t;
  t.TrackerId = entry.NextTrackerId++;
  t.Url = url;
  t.PendingEvent = EventStarted;
  t.Countdown = 2;
  t.Interval = 1800;
  t.MinInterval = 60;
  return t;
}

// Index of the entry with that key in Torrents (= its row), or -1. Caller holds TorrentListMutex.
int IndexOfKey(const std::string& key, std::list<TorrentEntry>::iterator* found = nullptr) {
  int i = 0;
  for (auto it = Torrents.begin(); it != Torrents.end(); ++it, ++i) {
    // Only the stored hash is lowered here; `key` must come in lower case already, or nothing
    // matches.
    if (plat::AsciiLower(it->Meta.InfoHash) == key) {
      if (found) *found = it;
      return i;
    }
  }
  return -1;
}

}  // namespace

int Torrent_StateImage(int state) {
  switch (state) {
    case StateDownloading: return 19;
    case StateSeeding: return 21;
    case StatePaused: return 23;
    case StateStopped: return 24;
    case StateError: return 25;
    default: return -1;
  }
}

bool Torrent_HasFullMeta(const TorrentMeta& meta) {
  // RawInfo counts because TorrentFiles_EncodeTorrent copies it unchanged, which keeps the info
  // hash of a re-written copy the same.
  return !meta.Files.empty() && !meta.Pieces.empty() && !meta.RawInfo.empty();
}

bool Torrent_IsKeptCopyName(const std::string& name) {
  // The explicit length 2 keeps the NUL in the searched set; a view made from the bare literal
  // would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

std::string Torrent_KeptCopyBaseName(const std::string& displayName, const std::string& infoHash) {
  std::string s;
  s.reserve(displayName.size());
  // Read as unsigned so that UTF-8 bytes from 128 up do not turn negative and count as control
  // characters.
  for (unsigned char c : displayName) {
    bool bad = c < 32 || c == 127 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) !=
                                         std::string_view::npos;
    s.push_back(bad ? '_' : static_cast<char>(c));
  }
  // Runs after the replacement: "../a:b" became ".._a_b" and now becomes "_a_b". A name of dots
  // alone ends up empty and takes the fallback below.
  size_t dots = s.find_first_not_of('.');
  s.erase(0, dots == std::string::npos ? s.size() : dots);
  if (s.size() > kMaxKeptNameBytes) {
    // Steps back over continuation bytes so that no UTF-8 character is split: if a two-byte
    // character starts at byte 199, the cut moves from 200 to 199.
    size_t cut = kMaxKeptNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  if (s.empty()) s = infoHash.empty() ? std::string("torrent") : infoHash;
  return s;
}

int Torrent_WriteBufferToFile(const std::string& path, std::string_view data) {
  // Refusing an empty block keeps a blank file from replacing a good one.
  if (data.empty()) return 0;
  return plat::WriteFileAtomic(path, data) ? 1 : 0;
}

std::string Torrent_StoreKeptCopy(const std::string& displayName, const std::string& infoHash,
                                  std::string_view raw) {
  if (raw.empty()) return {};
  const std::string base = Torrent_KeptCopyBaseName(displayName, infoHash);
  for (int k = -1; k <= kLastCopyNumber; ++k) {
    std::string name = k < 0 ? base + ".torrent" : base + "_" + Decimal(k) + ".torrent";
    std::string path = SysFilesDir + name;
    plat::File claim;
    // The exclusive create leaves an empty file that reserves the name; the atomic write then
    // replaces it. For base "a" the names tried are "a.torrent", "a_0.torrent", "a_1.torrent" and
    // so on.
    if (!claim.Open(path, plat::File::CreateExclusive)) {
      // A failed create with a file present means the name is in use. With none there the trouble
      // is not the name, so trying thousands more would not help.
      if (plat::FileSize(path) != -1) continue;  // taken
      return {};
    }
    claim.Close();
    if (Torrent_WriteBufferToFile(path, raw)) return name;
    // Removes the reserved file, so a failed write does not leave the name occupied.
    plat::DeleteFile(path);
    return {};
  }
  return {};
}

int Torrent_SyncTrackers(TorrentEntry& entry) {
  // A torrent may list a million trackers and this runs under TorrentListMutex: look URLs up in
  // a set instead of scanning the list for each one. Views stay valid: list nodes do not move.
  std::unordered_set<std::string_view> known;
  known.reserve(entry.Trackers.size() + entry.Meta.AnnounceList.size());
  for (const auto& t : entry.Trackers) known.insert(t.Url);
  for (const auto& url : entry.Meta.AnnounceList) {
    if (known.count(url)) continue;
    entry.Trackers.push_back(NewTracker(entry, url));
    // Inserting each new URL also keeps one that is repeated within AnnounceList from getting a
    // second tracker.
    known.insert(entry.Trackers.back().Url);
    // The new tracker has not been tried yet, so the flag can no longer hold.
    entry.AllTrackersFailing = 0;
  }
  return 1;
}

int Torrent_Add(const std::string& savePath, const std::string& label, bool skipCheck, bool start,
                int64_t totalSize, const TorrentMeta& meta, const std::string& title,
                std::string_view raw, uint8_t& lockBusy) {
  lockBusy = 0;
  const std::string key = plat::AsciiLower(meta.InfoHash);
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    // An early way out before the disk is looked at; the test that decides is repeated in the
    // section that appends.
    if (IndexOfKey(key) >= 0) return 0;
  }

  // A private copy, because a rename below changes the path of the single file and the caller's
  // meta must stay as it was.
  TorrentMeta m = meta;
  std::string folder;
  std::string display;
  std::string renamed;
  if (m.MultiFile) {
    folder = savePath;
    display = m.Name;
  } else {
    // "/data/film.avi" gives folder "/data/" and file "film.avi"; without a slash the folder stays
    // empty and the whole text is the file name.
    size_t slash = savePath.rfind('/');
    folder = slash == std::string::npos ? std::string() : savePath.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? savePath : savePath.substr(slash + 1);
    const bool oneName = m.Files.size() == 1 && m.Files[0].Path.size() == 1;
    // The path offered holds the name as stored on disk; only another name is a rename.
    if (oneName && !file.empty() && plat::IsValidFileName(file) && file != m.Files[0].Path[0] &&
        file != plat::DiskFileName(m.Files[0].Path[0])) {
      renamed = file;
      // Only the parsed path changes. InfoHash and RawInfo stay, and the kept copy is written from
      // `raw`, so it still holds the torrent's own name.
      m.Files[0].Path[0] = file;
    }
    if (!m.Files.empty() && !m.Files[0].Path.empty()) display = m.Files[0].Path[0];
  }
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  if (display.empty()) display = "Новый торрент";

  // Must come before the division that counts the pieces.
  if (m.PieceLength <= 0) return 0;
  const int64_t pieces = (totalSize + m.PieceLength - 1) / m.PieceLength;
  TorrentContent map;
  map.Bitfield.assign(Bitfield_Bytes(pieces), 0);
  if (!Torrent_BuildFileTable(folder, map, m)) return 0;
  int64_t estimate = 0;
  if (!Torrent_MarkCompleteFiles(map, m, estimate)) return 0;
  const int32_t done = Bitfield_CountSet(map.Bitfield, pieces);
  const int32_t now = plat::LocalNowSeconds();

  TorrentEntry e;
  e.Meta = m;
  e.Content.SavePath = folder;
  e.Content.TotalSize = totalSize;
  e.Content.PieceCount = static_cast<int32_t>(pieces);
  e.Content.Bitfield = map.Bitfield;
  e.Content.Files = map.Files;
  e.Content.PiecesDone = done;
  e.Content.BytesDone = estimate;
  e.AvailabilityMap.assign(map.Bitfield.size(), 0);
  e.State = StateAdding;
  e.Label = label;
  e.AddedDate = now;
  e.DisplayName = display;
  e.RenamedFile = renamed;
  e.Stats.DownLimit = -1;
  e.Stats.UpLimit = -1;
  e.Stats.Eta = -1;
  e.ActiveTime = 0;
  e.RemovePending = 0;

  // Entry, progress element and row are appended in one critical section, so that element i of
  // each always describes the same torrent even with several add threads.
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    if (IndexOfKey(key) >= 0) return 0;  // registered meanwhile by another thread
    if (!Misc_TryLockMutexTimeout(GuiProgressMutex, 800)) {
      // Nothing was appended yet, so the lists are unchanged; lockBusy tells this 0 from the one
      // for a known key.
      lockBusy = 1;
      return 0;
    }
    // The entry is moved from here, so the code below reads `m`, `display` and `map` instead of
    // `e`.
    Torrents.push_back(std::move(e));
    Torrent_SyncTrackers(Torrents.back());
    GuiProgressItem p;
    p.Key = key;
    p.Progress = 0;
    p.LastDrawnProgress = 0;
    GuiProgressList.push_back(p);
    GuiProgressMutex.unlock();

    const bool listHeld = Misc_TryLockMutexTimeout(GuiListMutex, 800);
    const int r = ui::ListAppendRow(TorrentListView);
    ui::ListSetText(TorrentListView, r, 0, display);
    ui::ListSetText(TorrentListView, r, 1, "Добавление");
    ui::ListSetImage(TorrentListView, r, ImageAdding);
    ui::ListSetText(TorrentListView, r, 2, Misc_FormatSize(m.TotalSize, 2));
    ui::ListSetText(TorrentListView, r, 13, plat::FormatDate("%dd.%mm.%yyyy  %hh:%ii", now));
    if (listHeld) GuiListMutex.unlock();
  }

  if (skipCheck) {
    int16_t last = 0;
    uint32_t next = 0;
    // With `next` at 0 the report is not held back by the time limit, so the estimate shows at
    // once.
    Torrent_ReportCheckProgress(key, last, next, totalSize, estimate);
  } else {
    int64_t verified = 0;
    // Works on the local map with the list unlocked, so other threads can use the list during a
    // long read. The torrent may be removed meanwhile, which is why the code below looks it up by
    // key again.
    Torrent_VerifyExistingData(folder, static_cast<int32_t>(pieces - 1), totalSize, map, m,
                               verified);
    // Has to follow the hashing: it compares sizes with the pieces now held, and the BytesWritten
    // values it updates go into the entry below.
    Torrent_CheckFileSizes(map, m.PieceLength, display);
    if (verified != estimate) {
      std::lock_guard<plat::Mutex> lk(TorrentListMutex);
      std::list<TorrentEntry>::iterator it;
      if (IndexOfKey(key, &it) >= 0) {
        it->Content.BytesDone = verified;
        it->Content.Bitfield = map.Bitfield;
        it->Content.Files = map.Files;
        it->Content.PiecesDone = Bitfield_CountSet(it->Content.Bitfield, it->Content.PieceCount);
      }
    }
  }

  // A failure here only warns; the torrent stays registered without a new TorrentFileName. The
  // message box opens with no lock held, so waiting for the user blocks no other thread.
  const std::string kept = Torrent_StoreKeptCopy(display, key, raw);
  if (kept.empty())
    ui::MessageBox("Ошибка копирования торрент-файла!", title, ui::BoxIcon::Warning);

  bool found = false;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    std::list<TorrentEntry>::iterator it;
    const int row = IndexOfKey(key, &it);
    if (row >= 0) {
      found = true;
      if (!kept.empty()) it->Content.TorrentFileName = kept;
      // From here on a file's count is what the engine adds written bytes to: a file missing
      // on disk holds 0 bytes, not -1, or a finished file would show one byte short.
      for (size_t i = 0; i < it->Content.Files.size(); ++i) {
        int64_t& w = it->Content.Files[i].BytesWritten;
        // Taken over even when the verified bytes equalled the estimate and the block above copied
        // nothing.
        if (!skipCheck && i < map.Files.size()) w = map.Files[i].BytesWritten;
        if (w < 0) w = 0;
      }
      int icon = ImageStopped;
      if (!start) {
        it->State = StateStopped;
      } else if (it->Content.BytesDone < it->Content.TotalSize) {
        // With TotalSize 30000, 16384 bytes done means downloading and 30000 means seeding.
        it->State = StateDownloading;
        icon = ImageDownloading;
      } else {
        it->State = StateSeeding;
        icon = ImageSeeding;
      }
      // The row index is taken under the list lock, so it is the torrent's own row.
      if (Misc_TryLockMutexTimeout(GuiListMutex, 400)) {
        ui::ListSetImage(TorrentListView, row, icon);
        GuiListMutex.unlock();
      } else {
        // The state is already set and only the icon was missed, so lockBusy can be 1 together
        // with a return of 1.
        lockBusy = 1;
      }
    }
  }
  // Called after TorrentListMutex is released, because the hook finds the entry itself; skipped
  // when the torrent was removed during the check.
  if (found) RegistryOut.RefreshTorrentRow(key);
  Misc_SaveTorrentInfo();
  return 1;
}

void Torrent_MergeTrackers(const std::string& infoHash, TorrentMeta& meta) {
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 800)) {
    if (Settings.BalloonTray == 1)
      ui::TrayBalloon("Добавление трекера.", "Произошла ошибка при захвате мьютекса.", 3, 20000);
    return;
  }
  int appended = 0;
  std::string kept;
  bool writable = false;
  auto it = Torrent_FindByKey(infoHash);
  if (it != Torrents.end()) {
    // Copied out under the lock, as the file is written after the unlock, when the iterator may no
    // longer be used.
    kept = it->Content.TorrentFileName;
    auto& list = it->Meta.AnnounceList;
    // A set keeps a torrent with a huge announce list from freezing the list lock.
    std::unordered_set<std::string> held(list.begin(), list.end());
    for (const auto& url : meta.AnnounceList) {
      // The insert fails for a URL already held and for one repeated in the incoming list, so
      // neither is appended twice.
      if (!held.insert(url).second) continue;
      list.push_back(url);
      ++appended;
    }
    Torrent_SyncTrackers(*it);
    if (appended > 0) {
      // This snapshot lets the disk write below run without the list lock.
      meta = it->Meta;
      // Only a meta re-read from the kept copy can be written back: the loader's stub has no
      // files or pieces and would destroy the copy.
      writable = Torrent_HasFullMeta(it->Meta);
    }
  }
  TorrentListMutex.unlock();
  if (appended > 0 && writable && Torrent_IsKeptCopyName(kept))
    TorrentFiles_SaveTorrent(SysFilesDir + kept, meta);
}
