/*
 * Compares a torrent's data on disk with its piece hashes and keeps the bitfield, the per-file
 * byte counts and the progress shown in the list in step with the result.
 * Torrent_VerifyExistingData rewrites the bits piece by piece and reports through
 * Torrent_ReportCheckProgress, which shares GuiProgressList under GuiProgressMutex.
 * Torrent_CheckFileSizes works from the bitfield alone, without reading the disk, so the bits must
 * be up to date before it is called.
 */
#include "torrent/data_check.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/globals.h"
#include "core/misc.h"
#include "common/ids.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/ui/ui.h"
#include "torrent/piece_hasher.h"

namespace {

constexpr int kImageFileError = 25;

std::atomic<CheckTickFn> g_tick{nullptr};

uint32_t Tick() {
  CheckTickFn fn = g_tick.load();
  return fn ? fn() : static_cast<uint32_t>(plat::MonotonicMs());
}

}  // namespace

void TorrentData_SetTickForTests(CheckTickFn fn) { g_tick.store(fn); }

// `key` must be in lower case, as only the list's side is lowered. Returns 0 when the list was
// searched and has no such torrent, which tells the caller to stop; a skipped update or a busy
// lock still returns 1.
int Torrent_ReportCheckProgress(const std::string& key, int16_t& lastValue, uint32_t& nextTick,
                                int64_t totalSize, int64_t bytesDone) {
  const uint32_t now = Tick();
  // Unsigned subtraction tells early from late even across a wrap. With nextTick 1100, now 1050
  // gives 50 and returns; now 1200 wraps to a huge number and goes on. A nextTick of 0 forces a
  // report.
  if (nextTick != 0 && nextTick - now <= 1000u) return 1;
  int p = 0;
  if (bytesDone >= 1 && totalSize > 0) {
    // Progress is in thousandths: 250 of 1000 bytes gives 250. The clamp keeps the value within
    // int16_t.
    double v = std::round(1000.0 * static_cast<double>(bytesDone) / static_cast<double>(totalSize));
    p = static_cast<int>(std::clamp(v, 0.0, 32767.0));
  }
  int result = 1;
  if (p > lastValue || p >= 1000 || nextTick == 0) {
    lastValue = static_cast<int16_t>(p);
    if (plat::TryLockRepeated(GuiProgressMutex, p >= 1000 ? 80 : 4, 10)) {
      int row = 0;
      bool found = false;
      for (GuiProgressItem& item : GuiProgressList) {
        if (plat::AsciiLower(item.Key) == key) {
          item.Progress = static_cast<int16_t>(p);
          found = true;
          break;
        }
        ++row;
      }
      GuiProgressMutex.unlock();
      // The redraw comes after the unlock, so the mutex is not held during the call into the
      // window code.
      if (found) ui::ListRedrawRow(TorrentListView, row);
      else result = 0;
    }
  }
  nextTick = now + 100;
  return result;
}

int Torrent_VerifyExistingData(const std::string& savePath, int32_t lastPiece, int64_t totalSize,
                               TorrentContent& map, const TorrentMeta& meta, int64_t& verifiedOut) {
  const std::string key = plat::AsciiLower(meta.InfoHash);
  const int64_t L = meta.PieceLength;
  int64_t verified = 0;
  bool anyRead = false;
  if (L > 0 && !map.Files.empty() && lastPiece >= 0) {
    std::string base = savePath;
    if (!base.empty() && base.back() != '/') base.push_back('/');
    const FileEntry& tail = map.Files.back();
    const int64_t total = tail.Offset + tail.Size;
    // Rounds up for a short last piece: 150 bytes with L 64 make 3 pieces. A smaller lastPiece
    // limits the check further.
    const int64_t pieces = std::min<int64_t>(lastPiece + 1, (total + L - 1) / L);
    // Pieces touched by a file with data that is not on disk with its full length are missing
    // without reading anything; empty files hold no bytes and never spoil a piece.
    std::vector<uint8_t> skip(static_cast<size_t>(std::max<int64_t>(pieces, 0)), 0);
    std::vector<StreamFile> stream;
    stream.reserve(map.Files.size());
    for (const FileEntry& f : map.Files) {
      stream.push_back(StreamFile{base + plat::DiskRelativePath(f.RelPath), f.Offset, f.Size});
      if (f.Size <= 0 || f.Created == 1) continue;
      // A piece shared with a neighbouring file is skipped too, because its hash cannot match
      // without this file's bytes.
      for (int64_t i = std::max<int64_t>(f.FirstPiece, 0); i <= f.LastPiece && i < pieces; ++i)
        skip[static_cast<size_t>(i)] = 1;
    }
    PieceHasher hasher(std::move(stream), L, std::min(total, pieces * L), std::move(skip));
    int16_t last = 0;
    uint32_t next = 0;
    for (int64_t i = 0; i < hasher.PieceCount(); ++i) {
      plat::Digest20 d{};
      PieceState s = hasher.Take(i, d);
      bool match = s == PieceHashed && static_cast<size_t>(i) < meta.Pieces.size() &&
                   std::memcmp(d.data(), meta.Pieces[static_cast<size_t>(i)].Bytes.data(), 20) == 0;
      // Failed pieces are cleared explicitly, so bits from an earlier state do not survive. A
      // piece without a digest in the metadata counts as failed.
      Bitfield_Set(map.Bitfield, i, match ? 1 : 0);
      if (!match) continue;
      // The last piece may be short: with 150 bytes and L 64, piece 2 adds 22.
      verified += std::min(L, total - i * L);
      if (Torrent_ReportCheckProgress(key, last, next, totalSize, verified) == 0) break;
    }
    hasher.Stop();
    anyRead = hasher.AnyRead();
  }
  // Fresh values make nextTick 0, so this final report is not held back by the time limit.
  int16_t last = 0;
  uint32_t next = 0;
  Torrent_ReportCheckProgress(key, last, next, totalSize, verified);
  verifiedOut = verified;
  return anyRead ? 1 : 0;
}

int Torrent_CheckFileSizes(TorrentContent& map, int32_t pieceLength, const std::string& displayName) {
  const int64_t L = pieceLength;
  int result = 1;
  for (FileEntry& f : map.Files) {
    if (f.Size == 0) {
      // Empty files hold no bytes: nothing to be wrong about, whether they exist or not.
      f.BytesWritten = 0;
      continue;
    }
    int64_t held = 0;
    int64_t count = 0;
    auto has = [&](int64_t i) { return Bitfield_Get(map.Bitfield, i) == 1; };
    if (f.FirstPiece == f.LastPiece) {
      if (has(f.FirstPiece)) {
        // BytesInLastPiece is the end position within the piece: a file at offset 10 with 20 bytes
        // holds 30 - 10.
        held = f.BytesInLastPiece - f.OffsetInFirstPiece;
        count = 1;
      }
    } else {
      int64_t i = f.FirstPiece;
      // A file starting on a piece boundary skips this step, and its first piece is counted whole
      // in the loop. With L 64, a file at offset 100 with 50 bytes gets 28 here and 22 from its
      // last piece.
      if (f.OffsetInFirstPiece > 0) {
        if (has(i)) {
          held += L - f.OffsetInFirstPiece;
          ++count;
        }
        ++i;
      }
      for (; i < f.LastPiece; ++i)
        if (has(i)) {
          held += L;
          ++count;
        }
      if (has(f.LastPiece)) {
        held += f.BytesInLastPiece;
        ++count;
      }
    }
    // BytesWritten is an input here and is overwritten below. On a mismatch it is left alone, and
    // the loop goes on so that each such file is logged.
    if (count > 0 && f.BytesWritten != f.Size) {
      Misc_Log("Ошибка торрента '" + displayName + "'.  Файл '" + f.RelPath +
                   "' имеет некорректный размер и скорее всего поврежден.",
               kImageFileError);
      result = 0;
    } else {
      f.BytesWritten = held;
    }
  }
  return result;
}
