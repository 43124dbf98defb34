/*
 * Lays a torrent's files end to end as one byte stream and judges from sizes on disk alone which
 * pieces may be present. Torrent_BuildFileTable must run first: it fills the offsets, piece ranges
 * and Created flags that Torrent_MarkCompleteFiles turns into piece bits and a byte count. No file
 * content is read, so the result is an estimate.
 */
#include "torrent/file_table.h"

#include <vector>

#include "platform/files.h"
#include "torrent/torrent_files.h"

int Torrent_BuildFileTable(const std::string& savePath, TorrentContent& map, const TorrentMeta& meta) {
  if (meta.Files.empty()) return 0;
  const int64_t L = meta.PieceLength;
  if (L <= 0) return 0;
  std::string base = savePath;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  // The table is rebuilt in place, so a refusal further down leaves it partly filled; use it only
  // after a 1.
  map.Files.clear();
  map.Files.resize(meta.Files.size());
  int64_t offset = 0;
  for (size_t i = 0; i < meta.Files.size(); ++i) {
    const MetaFile& mf = meta.Files[i];
    FileEntry& fe = map.Files[i];
    fe.Size = mf.Length;
    if (mf.Path.empty() || mf.Length < 0) return 0;
    std::string rel;
    for (const std::string& c : mf.Path) {
      if (!TorrentFiles_IsSafeComponent(c)) return 0;
      if (!rel.empty()) rel.push_back('/');
      rel += c;
    }
    fe.RelPath = rel;
    fe.Priority = 0;
    fe.BytesWritten = plat::FileSize(base + plat::DiskRelativePath(rel));
    // A longer file counts as incomplete too, just like a short or missing one.
    fe.Created = (fe.BytesWritten >= 0 && fe.BytesWritten == fe.Size) ? 1 : 0;
    fe.Offset = offset;
    // EndOffset is inclusive. With L = 16384 and files of 20000 and 10000 bytes, the first ends at
    // 19999 in piece 1 with 3616 bytes there; the second starts at 3616 in piece 1 and ends with
    // BytesInLastPiece 13616.
    fe.EndOffset = offset + fe.Size - 1;
    fe.FirstPiece = static_cast<int32_t>(fe.Offset / L);
    fe.LastPiece = static_cast<int32_t>(fe.EndOffset / L);
    fe.OffsetInFirstPiece = static_cast<int32_t>(fe.Offset % L);
    fe.BytesInLastPiece = static_cast<int32_t>(fe.EndOffset % L + 1);
    fe.Handle = 0;
    fe.OpenForWrite = 0;
    offset += fe.Size;
  }
  return 1;
}

int Torrent_MarkCompleteFiles(TorrentContent& map, const TorrentMeta& meta, int64_t& bytesOut) {
  if (meta.Files.empty() || map.Files.empty()) return 0;
  const int64_t L = meta.PieceLength;
  if (L <= 0) return 0;
  int64_t bytes = 0;
  if (meta.MultiFile == 1) {
    std::fill(map.Bitfield.begin(), map.Bitfield.end(), 0);
    const FileEntry& tail = map.Files.back();
    const int64_t total = tail.Offset + tail.Size;
    const int64_t pieces = (total + L - 1) / L;
    // A file with data that is missing or of another size spoils every piece it touches; empty
    // files hold no bytes and change nothing.
    std::vector<uint8_t> spoiled(static_cast<size_t>(pieces), 0);
    for (const FileEntry& f : map.Files) {
      if (f.Size <= 0 || f.Created == 1) continue;
      for (int64_t i = f.FirstPiece; i <= f.LastPiece && i < pieces; ++i)
        spoiled[static_cast<size_t>(i)] = 1;
    }
    for (int64_t i = 0; i < pieces; ++i) {
      if (spoiled[static_cast<size_t>(i)]) continue;
      if (Bitfield_Set(map.Bitfield, i, 1) == 0) continue;
      // The last piece may be short: 30000 bytes in pieces of 16384 make two, the last of 13616.
      bytes += (i == pieces - 1) ? total - (pieces - 1) * L : L;
    }
  } else {
    if (meta.Files[0].Path.size() != 1) return 0;
    const FileEntry& f = map.Files[0];
    if (f.Created == 1) {
      // This branch only sets bits, so the caller must pass a zeroed bitfield.
      for (int64_t i = f.FirstPiece; i <= f.LastPiece; ++i) Bitfield_Set(map.Bitfield, i, 1);
      bytes = meta.TotalSize;
    }
  }
  bytesOut = bytes;
  return 1;
}
