// The .torrent reader on arbitrary bytes: it must never crash or read outside its input, every
// accepted torrent must pass its own checks, and a rewrite that reads back keeps the info hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torrent/torrent_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kMaxTorrentFileSize)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TorrentMeta meta;
  if (TorrentFiles_DecodeTorrent(bytes, meta) != 1) {
    if (meta.ErrorCode != 6 && meta.ErrorCode != 5) std::abort();
    return 0;
  }
  if (meta.TotalSize < 1 || meta.Pieces.empty() || meta.Files.empty()) std::abort();
  for (const MetaFile& f : meta.Files) {
    if (f.Length < 0) std::abort();
    for (const std::string& c : f.Path)
      if (!TorrentFiles_IsSafeComponent(c)) std::abort();
  }
  std::string rewritten = TorrentFiles_EncodeTorrent(meta);
  TorrentMeta back;
  if (rewritten.empty()) std::abort();
  if (TorrentFiles_DecodeTorrent(rewritten, back) == 1 && back.InfoHash != meta.InfoHash) std::abort();
  return 0;
}
