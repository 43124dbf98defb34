/*
 * Tests the lock retries, the semaphore and the thread wrapper using handshakes rather than
 * timing. Holder keeps a mutex locked from a second thread, and SleepLog stands in for the pause
 * between lock tries: it counts the pauses and can free the Holder at a chosen one. Thread tests
 * hold their workers back with atomic flags. Both fixtures reset their process-wide hook in
 * TearDown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/sync.h"
#include "platform/thread.h"

namespace {

// Holds a mutex on another thread (the mutex is recursive, so the test thread itself would
// simply re-enter it) until Release().
class Holder {
 public:
  explicit Holder(plat::Mutex& m) : th_([this, &m] {
      m.lock();
      {
        std::unique_lock<std::mutex> lk(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return release_; });
      }
      // Unlocked by the thread that locked it, as a mutex requires. released_ is set afterwards,
      // so once Release() returns, m is free.
      m.unlock();
      std::lock_guard<std::mutex> lk(mu_);
      released_ = true;
      cv_.notify_all();
    }) {
    // The constructor returns after the other thread has the mutex, so a test can count on its
    // first try failing.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return held_; });
  }
  ~Holder() {
    // Harmless after an earlier Release(): released_ is already true, so the wait ends at once.
    Release();
    th_.join();
  }
  void Release() {
    std::unique_lock<std::mutex> lk(mu_);
    release_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return released_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, release_ = false, released_ = false;
  // Must stay the last member. Members are initialised in order, and the thread uses the mutex,
  // the condition and the flags as soon as it starts.
  std::thread th_;
};

struct SleepLog {
  static inline int calls = 0;
  static inline int lastMs = -1;
  static inline int releaseAt = 0;
  static inline Holder* holder = nullptr;
  static void Sleep(int ms) {
    ++calls;
    lastMs = ms;
    // Releasing from inside the pause means the very next try finds the mutex free.
    if (holder && calls == releaseAt) holder->Release();
  }
  static void Reset() {
    calls = 0;
    lastMs = -1;
    releaseAt = 0;
    holder = nullptr;
  }
};

class TryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SleepLog::Reset();
    plat::SetLockSleepForTests(&SleepLog::Sleep);
  }
  void TearDown() override { plat::SetLockSleepForTests(nullptr); }
};

TEST_F(TryLockTest, FreeMutexTakesOneTry) {
  plat::Mutex m;
  ASSERT_TRUE(plat::TryLockRepeated(m, 51, 16));
  EXPECT_EQ(SleepLog::calls, 0);
  // Re-entry on the same thread succeeds too.
  ASSERT_TRUE(plat::TryLockRepeated(m, 1, 16));
  // Two successful locks on a recursive mutex need two unlocks.
  m.unlock();
  m.unlock();
}

TEST_F(TryLockTest, HeldMutexSleepsAfterEveryTry) {
  plat::Mutex m;
  // Declared after m, so its thread is joined before m is destroyed.
  Holder h(m);
  for (int tries : {1, 2, 7, 51}) {
    SleepLog::calls = 0;
    EXPECT_FALSE(plat::TryLockRepeated(m, tries, 16));
    EXPECT_EQ(SleepLog::calls, tries);  // the last failed try sleeps too
    EXPECT_EQ(SleepLog::lastMs, 16);
  }
}

TEST_F(TryLockTest, SucceedsOnTheTryAfterRelease) {
  plat::Mutex m;
  Holder h(m);
  SleepLog::holder = &h;
  SleepLog::releaseAt = 3;
  ASSERT_TRUE(plat::TryLockRepeated(m, 10, 2));
  EXPECT_EQ(SleepLog::calls, 3);  // tries 1-3 failed, try 4 took it
  m.unlock();
}

TEST(Semaphore, KeepsEverySignal) {
  plat::Semaphore s(2);
  s.Release();
  s.Release(3);
  // 2 at the start plus 1 plus 3 makes 6, so the seventh attempt has to fail.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(s.TryAcquire()) << i;
  EXPECT_FALSE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquireFor(1));
  std::thread t([&] { s.Release(); });
  s.Acquire();
  t.join();
}

class ThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { plat::SetThreadFatalHandler(nullptr); }
};

TEST_F(ThreadTest, WaitForTimesOutThenSucceeds) {
  std::atomic<bool> go{false};
  plat::Thread t;
  EXPECT_FALSE(t.Started());
  EXPECT_TRUE(t.WaitFor(0));  // nothing to wait for
  ASSERT_TRUE(t.Start([&] {
    while (!go.load()) std::this_thread::yield();
  }, plat::Priority::BelowNormal));
  EXPECT_TRUE(t.Started());
  EXPECT_TRUE(t.IsRunning());
  // The worker spins until go is set, so these waits are bound to time out.
  EXPECT_FALSE(t.WaitFor(0));
  EXPECT_FALSE(t.WaitFor(5));
  go = true;
  EXPECT_TRUE(t.WaitFor(10000));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.WaitFor(0));
}

TEST_F(ThreadTest, DestructorLeavesRunningThreadAlone) {
  // Shared and captured by value, because the worker goes on after its Thread object is gone.
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    plat::Thread t;
    ASSERT_TRUE(t.Start([go, finished] {
      while (!go->load()) std::this_thread::yield();
      finished->store(true);
    }));
  }
  // Reaching this line shows that the destructor did not join: the worker cannot end before go is
  // set.
  EXPECT_FALSE(finished->load());
  go->store(true);
  while (!finished->load()) std::this_thread::yield();
}

TEST_F(ThreadTest, MoveAssignKeepsThread) {
  std::atomic<bool> go{false};
  plat::Thread a, b;
  ASSERT_TRUE(a.Start([&] {
    while (!go.load()) std::this_thread::yield();
  }));
  b = std::move(a);
  EXPECT_FALSE(a.Started());
  EXPECT_TRUE(b.IsRunning());
  go = true;
  EXPECT_TRUE(b.WaitFor(10000));
}

// A global because the handler is a plain function that cannot capture. The worker writes it, and
// the test reads it after WaitFor.
std::string g_fatalText;
void CatchFatal(const char* what) { g_fatalText = what; }

TEST_F(ThreadTest, ExceptionsGoToTheFatalHandler) {
  plat::SetThreadFatalHandler(&CatchFatal);
  plat::Thread t;
  ASSERT_TRUE(t.Start([] { throw std::runtime_error("disk on fire"); }));
  ASSERT_TRUE(t.WaitFor(10000));
  EXPECT_EQ(g_fatalText, "disk on fire");
  // An int carries no what() text, so the checks ask just for some new, non-empty message.
  ASSERT_TRUE(t.Start([] { throw 42; }));
  ASSERT_TRUE(t.WaitFor(10000));
  EXPECT_FALSE(g_fatalText.empty());
  EXPECT_NE(g_fatalText, "disk on fire");
}

TEST_F(ThreadTest, UncaughtWithoutHandlerTerminates) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        plat::Thread t;
        t.Start([] { throw std::runtime_error("x"); });
        t.WaitFor(10000);
      },
      "");
}

}  // namespace
