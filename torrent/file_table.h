// The file table of a torrent (where each file lies in the byte stream and whether it is on disk
// with its full length) and the estimate of the pieces already present, without reading data.
// A TorrentContent stands for the piece map: only its Bitfield and Files are used.
#pragma once

#include <cstdint>
#include <string>

#include "core/structures.h"

// Replaces map.Files with one entry per file of `meta`; `savePath` ends with "/". 0 when the meta
// has no file, a file has no path, or a path component could leave the save folder. RelPath keeps
// the torrent's own names; the file looked at is plat::DiskRelativePath of it.
int Torrent_BuildFileTable(const std::string& savePath, TorrentContent& map, const TorrentMeta& meta);

// Sets in map.Bitfield (sized for the torrent's pieces) the pieces all of whose bytes lie in files
// present with their full length; `bytesOut` gets the bytes of those pieces. 1 on success.
int Torrent_MarkCompleteFiles(TorrentContent& map, const TorrentMeta& meta, int64_t& bytesOut);
