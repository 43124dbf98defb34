// The add-time check of data already on disk, its progress reports, and the check of file sizes
// against the pieces held. A TorrentContent stands for the piece map (Bitfield and Files).
#pragma once

#include <cstdint>
#include <string>

#include "core/structures.h"

// Reads the torrent's files under `savePath`, hashes every piece across file boundaries and sets
// or clears its bit in map.Bitfield; `verifiedOut` gets the bytes of the matching pieces. The
// check stops early when the torrent's progress element is gone (the torrent was removed);
// pieces not reached keep their bit. 1 when at least one file could be opened and read.
int Torrent_VerifyExistingData(const std::string& savePath, int32_t lastPiece, int64_t totalSize,
                               TorrentContent& map, const TorrentMeta& meta, int64_t& verifiedOut);

// Writes the check's per-mille into the torrent's GuiProgressList element (at most every 100 ms,
// only when it grew, always at 1000 or with nextTick 0) and asks for a redraw of its row. 0 when
// the element no longer exists, else 1. `lastValue` and `nextTick` are the caller's.
int Torrent_ReportCheckProgress(const std::string& key, int16_t& lastValue, uint32_t& nextTick,
                                int64_t totalSize, int64_t bytesDone);

// 1 when every file's size on disk fits the pieces held; else 0 with a log line per file that
// does not. Updates FileEntry.BytesWritten of every file that fits.
int Torrent_CheckFileSizes(TorrentContent& map, int32_t pieceLength, const std::string& displayName);

// Test hook: replaces the millisecond tick counter (nullptr restores the real one).
using CheckTickFn = uint32_t (*)();
void TorrentData_SetTickForTests(CheckTickFn fn);
