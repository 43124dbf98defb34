// .torrent files: the reader (metainfo into TorrentMeta) and the writer of kept copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/structures.h"

// Encodings of TorrentMeta.Encoding.
inline constexpr uint8_t kEncodingUtf8 = 2;
inline constexpr uint8_t kEncodingAnsi = 24;
inline constexpr uint8_t kEncodingUtf16 = 25;

// Largest .torrent file read.
inline constexpr int64_t kMaxTorrentFileSize = 19999999;

// Load error code of a broken structure: a bencode error, a refused key or a failed validation.
inline constexpr uint8_t kLoadErrorStructure = 6;

// Reads the .torrent at `path` into `meta` (cleared first). 1 when read, parsed and valid, else 0
// with meta.ErrorCode (1..6) and meta.ErrorPath set. When `rawCopy` is given it receives the
// file's bytes (before the parse, whatever the outcome).
int TorrentFiles_LoadTorrent(const std::string& path, TorrentMeta& meta,
                             std::string* rawCopy = nullptr);

// The walk and validation of TorrentFiles_LoadTorrent over bytes held in memory; on failure the
// code is 6 (or 5) and ErrorPath is left alone.
int TorrentFiles_DecodeTorrent(std::string_view data, TorrentMeta& meta);

// The checks after the walk; sets TotalSize. 1 when valid.
int TorrentFiles_ValidateMeta(TorrentMeta& meta);

// A path component or torrent name that can safely name a file inside the save folder.
bool TorrentFiles_IsSafeComponent(std::string_view name);

// 1 when every file has a disk path of its own, names too long for the disk shortened
// (plat::DiskFileName), and none lies where another file's folder would be; 0 when two files
// would be written into one (same path, or "x" beside "x/y"). Bytes are compared exactly.
int TorrentFiles_CheckDiskPaths(const TorrentMeta& meta);

// The first line of the message of a load error code; empty for other codes.
std::string TorrentFiles_LoadErrorText(int code);

// Warning box for a failed load; code 0 shows nothing.
void TorrentFiles_ShowLoadError(int code, const std::string& path, const std::string& title);

// The bytes of a .torrent file for `meta`. The info dictionary is copied verbatim from
// meta.RawInfo when it is set, so the info hash never changes. Empty when the meta holds no
// file or no piece.
std::string TorrentFiles_EncodeTorrent(const TorrentMeta& meta);

// Writes TorrentFiles_EncodeTorrent(meta) to `path` atomically (temporary file, sync, rename).
// 1 when written; 0 leaves an existing file untouched.
int TorrentFiles_SaveTorrent(const std::string& path, const TorrentMeta& meta);
