/*
 * Takes a mutex by polling, with a sleep hook shared by all threads.
 */
#include "platform/sync.h"

#include <atomic>

#include "platform/clock.h"

namespace plat {

namespace {
std::atomic<SleepFn> g_lockSleep{nullptr};
}

void SetLockSleepForTests(SleepFn fn) { g_lockSleep.store(fn, std::memory_order_relaxed); }

bool TryLockRepeated(Mutex& m, int tries, int sleepMs) {
  for (int i = 0; i < tries; ++i) {
    if (m.try_lock()) return true;
    // Loaded after each failure, so a changed hook applies from the next sleep.
    SleepFn fn = g_lockSleep.load(std::memory_order_relaxed);
    if (fn) {
      fn(sleepMs);
    } else {
      SleepMs(sleepMs);
    }
  }
  return false;
}

}  // namespace plat
