/*
 * Brings the saved torrents back in two steps. Torrent_StartThreads resets passing values in the
 * entries, prepares their rows and starts the restore and GUI service threads.
 * Torrent_RestoreThread then loads the kept .torrent copies one after another and, under
 * TorrentListMutex, rebuilds the matching entry's file table, piece figures, meta and trackers.
 * Both first copy what they need from Torrents, so that neither drawing the rows nor loading the
 * copies holds the list lock. A thread that cannot be started ends the process.
 */
#include "torrent/restore.h"

#include <cstdlib>
#include <vector>

#include "core/globals.h"
#include "core/misc.h"
#include "core/service_thread.h"
#include "common/ids.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "torrent/data_check.h"
#include "torrent/file_table.h"
#include "torrent/registry.h"
#include "torrent/torrent_files.h"

constinit RestoreHooks RestoreOut;
plat::Thread RestoreThread;

namespace {

constexpr int kMainWindow = 2;
constexpr int kErrorImage = 25;

bool StartGuiService() {
  return GuiServiceThread.Start([] { Core_GuiServiceThread(); }, plat::Priority::BelowNormal);
}

void EndProcess() {
  if (RestoreOut.EndProcess) RestoreOut.EndProcess();
  // Reached also when the hook returns; _Exit runs no static destructors, so nothing is torn down
  // under threads still running.
  std::_Exit(1);
}

void FatalStart(const char* text) {
  ui::MessageBox(text, kAppTitle, ui::BoxIcon::Error);
  EndProcess();
}

int RowOf(const TorrentEntry* entry) {
  int i = 0;
  for (const auto& t : Torrents) {
    // Compared by address; the position is the row, so the list lock must be held until the row
    // was used.
    if (&t == entry) return i;
    ++i;
  }
  return -1;
}

// The saved piece figures must fit the torrent as re-read, or the bitfield would be read past its
// end (on the wire too); a record that does not fit loses its pieces.
void FitSavedPieces(TorrentEntry& t, const TorrentMeta& copy) {
  const int64_t pieces = (copy.TotalSize + copy.PieceLength - 1) / copy.PieceLength;
  if (t.Content.PieceCount == pieces && t.Content.Bitfield.size() == Bitfield_Bytes(pieces) &&
      t.Content.TotalSize == copy.TotalSize)
    return;
  Misc_Log("Ошибка торрента '" + t.DisplayName +
               "'.  Сохранённые данные о частях не подходят к торрент-файлу и сброшены.",
           kErrorImage);
  t.Content.PieceCount = static_cast<int32_t>(pieces);
  t.Content.Bitfield.assign(Bitfield_Bytes(pieces), 0);
  t.Content.BytesDone = 0;
  t.Content.PiecesDone = 0;
  t.Content.TotalSize = copy.TotalSize;
}

// A single file renamed in the add dialog is stored under its new name.
void ApplyRename(const TorrentEntry& t, TorrentMeta& copy) {
  // The saved name applies only to a lone file without subfolders; in other torrents it would not
  // say which file it means.
  if (t.RenamedFile.empty() || copy.MultiFile || copy.Files.size() != 1 ||
      copy.Files[0].Path.size() != 1 || !plat::IsValidFileName(t.RenamedFile))
    return;
  copy.Files[0].Path[0] = t.RenamedFile;
}

}  // namespace

void Torrent_StartThreads() {
  RestoreOut.DrawEmptyPieceBars();
  struct Noted {
    std::string Key;
    int8_t State;
  };
  std::vector<Noted> noted;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    for (auto& t : Torrents) {
      t.Stats.Eta = -1;
      t.RemovePending = 0;
      noted.push_back({t.Meta.InfoHash, t.State});
    }
  }
  if (plat::TryLockRepeated(GuiListMutex, 100, 10)) {
    for (size_t j = 0; j < noted.size(); ++j) {
      const int row = static_cast<int>(j);
      // The loader may have made the rows already; only missing ones are inserted.
      if (row >= ui::ListRowCount(TorrentListView)) ui::ListInsertRow(TorrentListView, row);
      const int image = Torrent_StateImage(noted[j].State);
      if (image >= 0) ui::ListSetImage(TorrentListView, row, image);
      RegistryOut.RefreshTorrentRow(noted[j].Key);
    }
    GuiListMutex.unlock();
  }
  if (!RestoreThread.Start(Torrent_RestoreThread, plat::Priority::BelowNormal))
    FatalStart("Ошибка запуска потока, \nчтения данных из торрент файла!");
  bool started = RestoreOut.StartGuiServiceThread ? RestoreOut.StartGuiServiceThread()
                                                  : StartGuiService();
  if (!started) FatalStart("Ошибка запуска потока, \nобслуживания GUI!");
}

void Torrent_RestoreThread() {
  struct Noted {
    std::string File;
    std::string Name;
  };
  std::vector<Noted> noted;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    for (const auto& t : Torrents) noted.push_back({t.Content.TorrentFileName, t.DisplayName});
  }

  for (const auto& n : noted) {
    bool restored = false;
    TorrentMeta copy;
    // The name is tested first because it is joined to SysFilesDir, the piece length last because
    // FitSavedPieces divides by it.
    if (Torrent_IsKeptCopyName(n.File) &&
        TorrentFiles_LoadTorrent(SysFilesDir + n.File, copy) == 1 && copy.PieceLength > 0) {
      bool found = false;
      {
        std::lock_guard<plat::Mutex> lk(TorrentListMutex);
        for (auto& t : Torrents) {
          // Both must match: the list may have changed since the snapshot, and a copy with another
          // hash belongs to a different torrent.
          if (t.Meta.InfoHash != copy.InfoHash || t.Content.TorrentFileName != n.File) continue;
          found = true;
          // Done before the table is built, so that its paths use the new name.
          ApplyRename(t, copy);
          if (Torrent_BuildFileTable(t.Content.SavePath, t.Content, copy)) {
            // Must come before the count below, which goes by PieceCount and the bitfield
            // together.
            FitSavedPieces(t, copy);
            if (!Torrent_CheckFileSizes(t.Content, copy.PieceLength, t.DisplayName)) {
              // A failed size check puts the torrent in error but still counts as restored, so no
              // message box follows.
              t.State = StateError;
              ui::ListSetImage(TorrentListView, RowOf(&t), kErrorImage);
            }
            t.Meta = copy;
            t.Content.PiecesDone = Bitfield_CountSet(t.Content.Bitfield, t.Content.PieceCount);
            t.AvailabilityMap = t.Content.Bitfield;
            // The network thread starts only after this pass, so just the own pieces count: 3 of 4
            // give 0.75.
            t.Stats.Availability =
                t.Content.PieceCount > 0
                    ? static_cast<float>(t.Content.PiecesDone) / t.Content.PieceCount
                    : 0.0f;
            restored = true;
          }
          // Trackers are not saved: a restored torrent gets all of them anew.
          Torrent_SyncTrackers(t);
          break;
        }
      }
      if (found) RegistryOut.RefreshTorrentRow(copy.InfoHash);
    }
    // Covers an unusable name, an unreadable copy, no matching entry and a failed file table;
    // nothing is removed from the list.
    if (!restored)
      ui::MessageBox("Ошибка при инициализации торрента\n" + n.Name, "", ui::BoxIcon::Warning);
  }

  RestoreOut.UpdateStatusBar();
  // Without a tray a hidden window could never be reached again.
  if (RestoreOut.MainWindowVisible() || !ui::TrayAvailable()) ui::WindowShow(kMainWindow, true);
  RestoreOut.LoadFlagIcons();
  if (!RestoreOut.StartNetworkThread())
    FatalStart("Ошибка запуска потока\nподдержки работы сети!");
}
