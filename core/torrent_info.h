// TorrentInfo.dat and its backup TorrentInfo.datbk in SysFilesDir: the registered torrents and
// the all-time totals between runs.
//
// Layout (little-endian): 32 zero bytes, i64 downloaded, i64 uploaded, i32 count, the records,
// then the CRC-32 of every byte before it. A record: i32 length R, u32 CRC-32 of bytes [8, R),
// then five texts as i32 length + bytes (kept-copy name, key, name, label, save folder with the
// program folder written as "?Portable\"), i32 40 + 40 bytes of statistics, i32 N + N+1
// bitfield bytes, i32 pieces, i64 bytes done, i8 state, i32 added, i32 active time, i16
// progress, i64 content size, i64 meta size. Optionally, when a single file was renamed, an i32
// length + its name follow; R covers them and older readers ignore them.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "core/structures.h"

inline constexpr const char* kPortablePrefix = "?Portable\\";

// 1 when written, 0 when a lock was not had in time or the file could not be written (then
// TorrentInfo.dat and TorrentInfo.datbk are left as they were).
int Misc_SaveTorrentInfo();
// Rebuilds Torrents, GuiProgressList, the rows of the torrent list and the totals from
// TorrentInfo.dat or, when that is unsound, TorrentInfo.datbk.
void Misc_LoadTorrentInfo();

// ---- the byte form, without files ----------------------------------------------------------
// The whole file for these torrents; progress is looked up by key in `progress`.
std::string TorrentInfo_Encode(const std::list<TorrentEntry>& torrents,
                               const std::list<GuiProgressItem>& progress, int64_t downloaded,
                               int64_t uploaded, const std::string& programDir);
// The trailer check of a candidate file (size 4 .. 9,999,999 and matching CRC-32).
bool TorrentInfo_IsSound(std::string_view file);

struct TorrentInfoItem {
  TorrentEntry Entry;  // Meta holds InfoHash and TotalSize only
  int16_t Progress = 0;
};
struct TorrentInfoContents {
  int64_t Downloaded = 0;
  int64_t Uploaded = 0;
  std::vector<TorrentInfoItem> Items;  // accepted records in file order
};
// Decodes a sound file. `keptCopyUsable` answers whether SysFilesDir + name is a file of at
// least one byte. False (and nothing filled) when the file is not sound.
bool TorrentInfo_Decode(std::string_view file, const std::string& programDir,
                        const std::function<bool(const std::string&)>& keptCopyUsable,
                        TorrentInfoContents& out);

// Test hook: replaces the atomic file write of the save (nullptr restores it).
void TorrentInfo_SetWriterForTests(bool (*write)(const std::string& path, std::string_view data));
