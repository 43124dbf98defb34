// Locks and signals. Mutexes are recursive: the program re-enters its own locks.
#pragma once

#include <chrono>
#include <climits>
#include <mutex>
#include <semaphore>

namespace plat {

// Locks taken by the calling thread through plat::Mutex (re-entries counted), for the check
// that no thread waits for the user while it holds one.
inline thread_local int tLocksHeld = 0;
inline int LocksHeld() { return tLocksHeld; }

class Mutex {
 public:
  void lock() {
    m_.lock();
    ++tLocksHeld;
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    ++tLocksHeld;
    return true;
  }
  void unlock() {
    --tLocksHeld;
    m_.unlock();
  }

 private:
  std::recursive_mutex m_;
};

// Counting semaphore that keeps every signal until a wait takes it.
class Semaphore {
 public:
  explicit Semaphore(int initial = 0) : sem_(initial) {}
  void Release(int n = 1) { sem_.release(n); }
  void Acquire() { sem_.acquire(); }
  bool TryAcquire() { return sem_.try_acquire(); }
  bool TryAcquireFor(int ms) { return sem_.try_acquire_for(std::chrono::milliseconds(ms)); }

 private:
  std::counting_semaphore<INT_MAX> sem_;
};

// `tries` attempts to take the mutex without waiting, sleeping `sleepMs` after each failed one
// (the last included). Returns true when held; the caller unlocks.
bool TryLockRepeated(Mutex& m, int tries, int sleepMs);

// Test hook: replaces the sleep used by TryLockRepeated (nullptr restores the real one).
using SleepFn = void (*)(int ms);
void SetLockSleepForTests(SleepFn fn);

}  // namespace plat
