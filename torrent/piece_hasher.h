// SHA-1 of the pieces of a byte stream made of files laid end to end. Pieces are read in large
// blocks and hashed by a few worker threads; the caller takes the results in piece order, so it
// can report progress and stop whenever it likes. Used by the data check and by the creator.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hash.h"

struct StreamFile {
  std::string Path;    // full path
  int64_t Offset = 0;  // of its first byte in the stream
  int64_t Size = 0;    // bytes of the stream it holds (exactly these are read)
};

enum PieceState : uint8_t {
  PiecePending = 0,
  PieceHashed = 1,   // Digest is valid
  PieceSkipped = 2,  // the caller asked not to read it
  PieceUnread = 3,   // a file could not be opened or held fewer bytes
};

class PieceHasher {
 public:
  // `skip` (empty or one byte per piece) names pieces not to read. `threads` 0 picks a number
  // from the machine.
  PieceHasher(std::vector<StreamFile> files, int64_t pieceLength, int64_t totalSize,
              std::vector<uint8_t> skip = {}, int threads = 0);
  ~PieceHasher();  // stops and joins the workers; every file is closed afterwards
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  int64_t PieceCount() const { return pieces_; }
  // Waits for piece i; returns its state and fills `digest` when hashed.
  PieceState Take(int64_t i, plat::Digest20& digest);
  // Stops the workers early (the destructor also does).
  void Stop();
  // Whether any file of the stream was opened and gave bytes.
  bool AnyRead() const { return anyRead_.load(std::memory_order_relaxed); }
  // The index of the file holding the stream byte at `offset` (the last one for offsets past it).
  size_t FileAt(int64_t offset) const;

 private:
  struct Worker;
  void Run();
  bool ReadRange(Worker& w, int64_t offset, int64_t length, char* dst);
  void HashRun(Worker& w, int64_t first, int64_t end);

  std::vector<StreamFile> files_;
  int64_t pieceLength_;
  int64_t total_;
  int64_t pieces_;
  int64_t piecesPerUnit_;
  int64_t units_;
  int64_t bufferBytes_;
  std::vector<uint8_t> skip_;
  std::vector<plat::Digest20> digests_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  std::atomic<int64_t> nextUnit_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> anyRead_{false};
  std::atomic<int> running_{0};
  std::mutex mutex_;
  std::condition_variable doneSignal_;
  std::vector<std::thread> threads_;
};
