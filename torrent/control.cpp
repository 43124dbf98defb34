#include "torrent/control.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/misc.h"
#include "core/torrent_info.h"
#include "common/ids.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/ui/ui.h"
#include "torrent/registry.h"
#include "tracker/tracker_queue.h"

constinit ControlHooks ControlOut;

namespace {

std::vector<int> SelectedRows() {
  if (ControlOut.SelectedRows) return ControlOut.SelectedRows();
  return ui::ListSelectedRows(TorrentListView);
}

void PumpOnce() {
  if (ControlOut.PumpEvents)
    ControlOut.PumpEvents();
  else
    ui::PumpEvents(0, true);  // the window stays usable during the wait
}

void Pause(int ms) {
  if (ControlOut.Sleep)
    ControlOut.Sleep(ms);
  else
    plat::SleepMs(ms);
}

// Element i of Torrents for every row i asked for that has one (rows ascending); the caller
// holds TorrentListMutex.
std::vector<std::pair<int, TorrentEntry*>> EntriesOfRows(const std::vector<int>& rows) {
  std::vector<std::pair<int, TorrentEntry*>> out;
  auto it = Torrents.begin();
  int index = 0;
  for (int row : rows) {
    if (row < index) continue;  // not ascending: skip duplicates and strays
    while (it != Torrents.end() && index < row) {
      ++it;
      ++index;
    }
    if (it == Torrents.end()) break;
    out.emplace_back(row, &*it);
  }
  return out;
}

void ShowStateBalloon() {
  if (Settings.BalloonTray == 1)
    ui::TrayBalloon("Изменение статуса торрента.",
                    "Сброс по таймауту при захвате мьютекса.\nПовторите операцию.", 2, 20000);
}

// ---- deleting a torrent's own files ----------------------------------------------------------

bool IsRealFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> Components(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos
                                                                  : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Deletes base + rel when it is a regular file reached through real folders only (a link inside
// the save folder could lead anywhere), and notes those folders.
void DeleteOwnFile(const std::string& base, const std::string& rel,
                   std::set<std::string>& folders) {
  if (rel.empty() || rel.front() == '/') return;
  std::vector<std::string> parts = Components(rel);
  for (const std::string& p : parts)
    if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos) return;
  std::string path = base;
  std::vector<std::string> passed;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += parts[i];
    if (!IsRealFolder(path)) return;
    passed.push_back(path);
    path += "/";
  }
  path += parts.back();
  if (!IsRegularFile(path)) return;
  plat::DeleteFile(path);
  folders.insert(passed.begin(), passed.end());
}

size_t Depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

// Keys of the removals still running (the window thread's, nested ones included). A torrent
// whose removal failed stays marked until the next start, but the user may ask again.
std::set<std::string> gRemoving;

struct RemovingKeys {
  std::vector<std::string> keys;
  ~RemovingKeys() {
    for (const std::string& k : keys) gRemoving.erase(k);
  }
};

}  // namespace

int Torrent_StateIcon(int state, uint8_t allTrackersFailing, bool pauseAll) {
  switch (state) {
    case StateDownloading:
      return pauseAll ? ImagePaused : allTrackersFailing == 1 ? ImageDownloadingFailing
                                                              : ImageDownloading;
    case StateSeeding:
      return pauseAll ? ImagePaused : allTrackersFailing == 1 ? ImageSeedingFailing
                                                              : ImageSeeding;
    case StatePaused: return ImagePaused;
    case StateStopped: return ImageStopped;
    case StateError: return ImageError;
    default: return 0;
  }
}

void Torrent_SetStateSelected(int command) {
  if (command != kCommandStart && command != kCommandPause && command != kCommandStop) return;

  if (!Misc_TryLockMutexTimeout(GuiListMutex, 800)) return ShowStateBalloon();
  std::vector<int> rows = SelectedRows();
  GuiListMutex.unlock();
  if (rows.empty()) return;

  struct Noted {
    int row;
    int state;
    uint8_t failing;
  };
  std::vector<Noted> icons;
  std::vector<std::string> events;  // keys, in row order
  // While the Network thread runs, a stop's "stopped" waits for its next pass, which takes the
  // bytes the links moved since the last one before it drops them.
  const bool engine = Hooks.NetworkThreadRunning();
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 800)) return ShowStateBalloon();
  for (auto [row, entry] : EntriesOfRows(rows)) {
    TorrentEntry& t = *entry;
    if (t.State == StateAdding) continue;
    // The Network thread leaves a torrent marked for removal alone until the next program
    // start: running it would only show it as running and announce it.
    if (command == kCommandStart && t.RemovePending == 1) continue;
    if (command == kCommandStart) {
      if (t.StopHeld == 1) Tracker_CancelHeldStop(t);
      t.State = t.Content.BytesDone < t.Content.TotalSize ? StateDownloading : StateSeeding;
      events.push_back(t.Meta.InfoHash);
    } else if (command == kCommandPause) {
      if (t.State == StateDownloading || t.State == StateSeeding) t.State = StatePaused;
    } else {
      t.State = StateStopped;
      if (engine) t.StopHeld = 1;
      events.push_back(t.Meta.InfoHash);
    }
    icons.push_back({row, t.State, t.AllTrackersFailing});
  }
  TorrentListMutex.unlock();

  bool timedOut = false;
  if (Misc_TryLockMutexTimeout(GuiListMutex, 800)) {
    const bool pauseAll = PauseAll.load() == 1;
    for (const Noted& n : icons)
      if (int image = Torrent_StateIcon(n.state, n.failing, pauseAll))
        ControlOut.SetRowStateIcon(n.row, image);
    GuiListMutex.unlock();
    ControlOut.RefreshRows();
  } else {
    timedOut = true;
  }

  const int event = command == kCommandStart ? EventStarted : EventStopped;
  if (command != kCommandPause)
    for (const std::string& key : events) Tracker_SetTorrentEvent(key, event);

  if (timedOut) ShowStateBalloon();
}

std::string Torrent_RemoveQuestion(int count, bool withData) {
  std::string text = "Вы действительно хотите удалить торрент";
  if (withData) return text + "ы (" + std::to_string(count) + ")" + "\nи все их файлы?";
  if (count == 1) return text + "?";
  return text + "ы (" + std::to_string(count) + ")" + "?";
}

void Torrent_RemoveSelected(int command) {
  const bool withData = command == kCommandRemoveWithData;
  const std::vector<int> rows = SelectedRows();
  if (rows.empty()) return;
  if (ui::MessageBox(Torrent_RemoveQuestion(static_cast<int>(rows.size()), withData), kAppTitle,
                     ui::BoxIcon::Question, ui::BoxButtons::YesNo, true) != ui::AnswerYes)
    return;

  auto failed = [] {
    ui::MessageBox("Произошла ошибка при удалении торрента!", kAppTitle, ui::BoxIcon::Warning);
  };

  // The torrents confirmed, by key: the selection may change during the wait below, and a
  // removal started meanwhile may take some of them away first.
  RemovingKeys ours;
  std::vector<std::string>& keys = ours.keys;
  bool running = false;
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 800)) return failed();
  for (auto [row, entry] : EntriesOfRows(rows)) {
    TorrentEntry& t = *entry;
    // Already being removed by an earlier command still waiting.
    if (!gRemoving.insert(t.Meta.InfoHash).second) continue;
    // A paused torrent keeps its links and open files as well; a stop still held sends its
    // "stopped" at the Network thread's next pass, before the torrent is gone.
    if (t.State == StateDownloading || t.State == StateSeeding || t.State == StatePaused ||
        t.StopHeld == 1)
      running = true;
    t.State = StateStopped;
    t.RemovePending = 1;
    keys.push_back(t.Meta.InfoHash);
  }
  TorrentListMutex.unlock();
  if (keys.empty()) return;

  if (running) {
    for (int round = 0; round < 21; ++round) {
      for (int poll = 0; poll < 11; ++poll) PumpOnce();
      Pause(100);
    }
  }

  bool listHeld = plat::TryLockRepeated(TorrentListMutex, 40, 2);
  bool deleted = false;
  if (listHeld && plat::TryLockRepeated(GuiProgressMutex, 40, 2)) {
    deleted = true;
    for (const std::string& key : keys) {
      int row = 0;
      auto it = Torrents.begin();
      for (; it != Torrents.end() && it->Meta.InfoHash != key; ++it) ++row;
      if (it == Torrents.end()) continue;  // gone already: its row is no longer ours either
      Torrent_DeleteData(command, *it);
      Torrents.erase(it);
      GuiProgressList.remove_if([&](const GuiProgressItem& g) { return g.Key == key; });
      if (row < ui::ListRowCount(TorrentListView)) ui::ListDeleteRow(TorrentListView, row);
    }
    GuiProgressMutex.unlock();
  }
  if (listHeld) {
    TorrentListMutex.unlock();
    if (!Misc_SaveTorrentInfo() && Settings.BalloonTray == 1)
      ui::TrayBalloon("Удаление торрента.",
                      "Произошла ошибка при сохранении конфигурации торрентов.", 3, 20000);
    GuiRefreshSignal.Release();
  }
  if (!deleted) failed();
}

void Torrent_DeleteData(int command, const TorrentEntry& entry) {
  const TorrentContent& c = entry.Content;
  if (command == kCommandRemoveWithData && !c.SavePath.empty()) {
    std::string base = c.SavePath;
    if (base.back() != '/') base += '/';
    std::set<std::string> folders;
    if (entry.Meta.MultiFile == 1) {
      for (const FileEntry& f : c.Files)
        DeleteOwnFile(base, plat::DiskRelativePath(f.RelPath), folders);
      std::vector<std::string> byDepth(folders.begin(), folders.end());
      std::stable_sort(byDepth.begin(), byDepth.end(), [](const std::string& a,
                                                           const std::string& b) {
        return Depth(a) > Depth(b);
      });
      // Only folders left empty go; a folder that still holds anything stays.
      for (const std::string& f : byDepth) plat::RemoveFolder(f);
      plat::RemoveFolder(base.substr(0, base.size() - 1));
    } else if (!c.Files.empty()) {
      DeleteOwnFile(base, plat::DiskRelativePath(c.Files.front().RelPath), folders);
    }
  }
  if (Torrent_IsKeptCopyName(c.TorrentFileName) &&
      plat::FileSize(SysFilesDir + c.TorrentFileName) >= 0)
    plat::DeleteFile(SysFilesDir + c.TorrentFileName);
}
