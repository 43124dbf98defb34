// Registration of a parsed torrent, its tracker entries, the tracker merge into a torrent that is
// registered already, and the kept .torrent copies in SysFilesDir.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/structures.h"

// Calls into the status display, filled by it; empty by default.
struct RegistryHooks {
  // Fills the row of the torrent with that key from its entry (finds both itself).
  void (*RefreshTorrentRow)(const std::string& key) = [](const std::string&) {};
};
extern constinit RegistryHooks RegistryOut;

// Registers the torrent: entry, progress element and row, the optional data check, the kept copy
// of `raw`, the final state and the save of TorrentInfo.dat. `savePath` is the folder of a
// multi-file torrent or the full path of a single file (whose name may differ from the
// torrent's). 1 when registered; 0 when the key is known already or the file table fails.
// `lockBusy` becomes 1 when a timed lock was not had in time.
int Torrent_Add(const std::string& savePath, const std::string& label, bool skipCheck, bool start,
                int64_t totalSize, const TorrentMeta& meta, const std::string& title,
                std::string_view raw, uint8_t& lockBusy);

// Adds a TrackerInfo for every announce URL the entry does not have yet (exact comparison), with
// ids from NextTrackerId. The caller holds TorrentListMutex. 1.
int Torrent_SyncTrackers(TorrentEntry& entry);

// Adds to the registered torrent `infoHash` the announce URLs of `meta` it lacks and re-writes
// its kept copy so that they come back at the next start. When a URL was added, `meta` becomes
// a copy of the registered torrent's meta.
void Torrent_MergeTrackers(const std::string& infoHash, TorrentMeta& meta);

// Writes the block to `path` (replacing a file there, atomically). 1 when written.
int Torrent_WriteBufferToFile(const std::string& path, std::string_view data);

// The name a kept copy is stored under, before ".torrent": the display name with control
// characters and " * / : < > ? \ | made "_", leading dots dropped, at most 200 bytes; the info
// hash when nothing is left.
std::string Torrent_KeptCopyBaseName(const std::string& displayName, const std::string& infoHash);
// Stores `raw` in SysFilesDir as base + ".torrent", else base + "_" + k + ".torrent" for the
// first k from 0 to 10000 whose name is free; names are claimed exclusively, so two threads never
// share one. The file name, or empty when nothing could be written.
std::string Torrent_StoreKeptCopy(const std::string& displayName, const std::string& infoHash,
                                  std::string_view raw);
// The row state image of a torrent state (-1 for "adding" at start-up: no image).
int Torrent_StateImage(int state);
// A kept-copy name that stays inside SysFilesDir.
bool Torrent_IsKeptCopyName(const std::string& name);
// The entry holds a full meta read from a .torrent (not the loader's stub).
bool Torrent_HasFullMeta(const TorrentMeta& meta);
