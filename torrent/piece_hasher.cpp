/*
 * Splits the pieces into units of about 4 MiB, which worker threads claim through a shared
 * counter. Run takes a unit, marks its skipped pieces and passes each remaining stretch to
 * HashRun, which gets the bytes through ReadRange and records a digest and a state per piece. Take
 * waits for that state, or hashes the piece itself once no worker is left. The state is the
 * hand-over point: a digest may be read only after its piece was seen as PieceHashed.
 */
#include "torrent/piece_hasher.h"

#include <algorithm>

#include "platform/files.h"

namespace {

// Reads of about this size keep the system-call cost small next to hashing.
constexpr int64_t kBlock = 4 << 20;
constexpr int kMaxThreads = 8;

}  // namespace

struct PieceHasher::Worker {
  std::vector<char> Buffer;
  plat::Sha1 Hash;
  plat::File File;
  size_t OpenIndex = static_cast<size_t>(-1);
};

PieceHasher::PieceHasher(std::vector<StreamFile> files, int64_t pieceLength, int64_t totalSize,
                         std::vector<uint8_t> skip, int threads)
    : files_(std::move(files)), pieceLength_(pieceLength), total_(totalSize), skip_(std::move(skip)) {
  pieces_ = (pieceLength_ > 0 && total_ > 0) ? (total_ + pieceLength_ - 1) / pieceLength_ : 0;
  if (pieceLength_ > 0 && pieceLength_ < kBlock) {
    // With 256 KiB pieces a unit is 16 pieces and the buffer 4 MiB; with 3 MiB pieces it is one
    // piece and 3 MiB, so a whole unit fits the buffer.
    piecesPerUnit_ = kBlock / pieceLength_;
    bufferBytes_ = piecesPerUnit_ * pieceLength_;
  } else {
    piecesPerUnit_ = 1;
    bufferBytes_ = kBlock;
  }
  units_ = (pieces_ + piecesPerUnit_ - 1) / piecesPerUnit_;
  digests_.resize(static_cast<size_t>(pieces_));
  state_ = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(pieces_ > 0 ? pieces_ : 1));
  for (int64_t i = 0; i < pieces_; ++i) state_[i].store(PiecePending, std::memory_order_relaxed);
  if (pieces_ == 0) return;
  int n = threads;
  if (n <= 0) {
    n = static_cast<int>(std::thread::hardware_concurrency());
    n = std::clamp(n, 1, kMaxThreads);
  }
  n = static_cast<int>(std::min<int64_t>(n, units_));
  for (int t = 0; t < n; ++t) {
    // Counted before the thread exists, so Take cannot see zero while a worker is starting, and
    // Run's decrement has something to undo.
    running_.fetch_add(1);
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (...) {
      // Fewer threads still finish the work; with none at all Take hashes by itself.
      running_.fetch_sub(1);
      break;
    }
  }
}

PieceHasher::~PieceHasher() { Stop(); }

void PieceHasher::Stop() {
  stop_.store(true);
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

size_t PieceHasher::FileAt(int64_t offset) const {
  // Finds the last file starting at or before the offset, which needs files_ sorted by Offset.
  // With sizes 10, 0 and 5 (offsets 0, 10, 10), byte 10 gives index 2.
  auto it = std::upper_bound(files_.begin(), files_.end(), offset,
                             [](int64_t off, const StreamFile& f) { return off < f.Offset; });
  size_t i = it == files_.begin() ? 0 : static_cast<size_t>(it - files_.begin()) - 1;
  // Skip empty files that share the offset of the file that really holds the byte.
  while (i + 1 < files_.size() && files_[i].Size == 0 && files_[i + 1].Offset <= offset) ++i;
  return i;
}

bool PieceHasher::ReadRange(Worker& w, int64_t offset, int64_t length, char* dst) {
  size_t i = FileAt(offset);
  while (length > 0) {
    while (i < files_.size() && (files_[i].Size == 0 || files_[i].Offset + files_[i].Size <= offset)) ++i;
    if (i >= files_.size()) return false;
    const StreamFile& f = files_[i];
    int64_t inFile = offset - f.Offset;
    // Cuts the read at the end of the file: 6 bytes from offset 8 over files of 10 and 5 bytes
    // become 2 from the first and 4 from the second.
    int64_t n = std::min(length, f.Size - inFile);
    if (w.OpenIndex != i) {
      w.File.Close();
      // Forgotten before Open, so that a failed open is not taken for an open file on the next
      // call.
      w.OpenIndex = static_cast<size_t>(-1);
      if (!w.File.Open(f.Path, plat::File::Read)) return false;
      w.OpenIndex = i;
    }
    int64_t got = w.File.ReadAt(inFile, dst, n);
    if (got > 0) anyRead_.store(true, std::memory_order_relaxed);
    if (got != n) return false;
    dst += n;
    offset += n;
    length -= n;
  }
  return true;
}

// Hashes pieces [first, end), none of them skipped.
void PieceHasher::HashRun(Worker& w, int64_t first, int64_t end) {
  const int64_t L = pieceLength_;
  auto pieceSize = [&](int64_t i) { return std::min(L, total_ - i * L); };
  if (L <= bufferBytes_) {
    int64_t start = first * L;
    int64_t length = std::min(end * L, total_) - start;
    bool whole = ReadRange(w, start, length, w.Buffer.data());
    for (int64_t i = first; i < end; ++i) {
      const char* p = w.Buffer.data() + (i - first) * L;
      // If the joint read failed, each piece is read again alone, so a missing file costs only the
      // pieces that touch it.
      bool ok = whole || ReadRange(w, i * L, pieceSize(i), w.Buffer.data() + (i - first) * L);
      if (ok) {
        w.Hash.Update(p, static_cast<size_t>(pieceSize(i)));
        digests_[static_cast<size_t>(i)] = w.Hash.Final();
      }
      // Release pairs with the acquire load in Take: whoever sees PieceHashed also sees the digest
      // written before it.
      state_[i].store(ok ? PieceHashed : PieceUnread, std::memory_order_release);
    }
    return;
  }
  for (int64_t i = first; i < end; ++i) {
    int64_t pos = i * L, left = pieceSize(i);
    bool ok = true;
    // A previous piece that failed partway has left its bytes in the hash.
    w.Hash.Reset();
    while (left > 0 && ok && !stop_.load(std::memory_order_relaxed)) {
      int64_t n = std::min(left, bufferBytes_);
      ok = ReadRange(w, pos, n, w.Buffer.data());
      if (ok) w.Hash.Update(w.Buffer.data(), static_cast<size_t>(n));
      pos += n;
      left -= n;
    }
    // Bytes are left over when Stop interrupted the loop; a partial hash must not pass as a
    // digest.
    if (left > 0) ok = false;
    if (ok) digests_[static_cast<size_t>(i)] = w.Hash.Final();
    state_[i].store(ok ? PieceHashed : PieceUnread, std::memory_order_release);
  }
}

void PieceHasher::Run() {
  Worker w;
  bool ok = true;
  try {
    w.Buffer.resize(static_cast<size_t>(bufferBytes_));
  } catch (...) {
    ok = false;  // the other workers, or Take, pick up the work
  }
  while (ok && !stop_.load(std::memory_order_relaxed)) {
    int64_t u = nextUnit_.fetch_add(1);
    if (u >= units_) break;
    int64_t p0 = u * piecesPerUnit_;
    int64_t p1 = std::min(p0 + piecesPerUnit_, pieces_);
    int64_t i = p0;
    while (i < p1) {
      if (!skip_.empty() && skip_[static_cast<size_t>(i)]) {
        state_[i].store(PieceSkipped, std::memory_order_release);
        ++i;
        continue;
      }
      int64_t j = i;
      while (j < p1 && (skip_.empty() || !skip_[static_cast<size_t>(j)])) ++j;
      HashRun(w, i, j);
      i = j;
    }
    // Taking the mutex between the state stores and the notify keeps a Take that has just tested
    // its piece, but is not yet waiting, from missing the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    doneSignal_.notify_all();
  }
  w.File.Close();
  std::lock_guard<std::mutex> lock(mutex_);
  running_.fetch_sub(1);
  doneSignal_.notify_all();
}

PieceState PieceHasher::Take(int64_t i, plat::Digest20& digest) {
  if (i < 0 || i >= pieces_) return PieceUnread;
  auto done = [&] { return state_[i].load(std::memory_order_acquire) != PiecePending; };
  if (!done()) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Without a worker (none could start, or all ended early) the piece would never come.
    doneSignal_.wait(lock, [&] { return done() || running_.load() == 0; });
  }
  // Still pending here means running_ was zero, so no worker can write this piece at the same
  // time.
  if (!done()) {
    // Hash it here: a worker-less run still gives a correct result.
    Worker w;
    w.Buffer.resize(static_cast<size_t>(bufferBytes_));
    if (!skip_.empty() && skip_[static_cast<size_t>(i)]) state_[i].store(PieceSkipped);
    else HashRun(w, i, i + 1);
  }
  PieceState s = static_cast<PieceState>(state_[i].load(std::memory_order_acquire));
  if (s == PieceHashed) digest = digests_[static_cast<size_t>(i)];
  return s;
}
