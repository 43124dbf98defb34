/*
 * Runs a function on a std::thread whose handle, mutex and done flag sit in one State, shared by
 * the owning Thread and the running lambda, so either side may go first. Start launches the
 * lambda, IsRunning and WaitFor read the flag under the mutex, and Release then joins or detaches
 * the handle. An exception leaving the function goes to one process-wide handler.
 */
#include "platform/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace plat {

namespace {
std::atomic<FatalHandler> g_fatal{nullptr};

void ReportFatal(const char* what) {
  FatalHandler fn = g_fatal.load();
  if (fn) {
    fn(what);
  } else {
    std::terminate();
  }
}

// Best effort: a thread that cannot lower its priority still runs.
void LowerPriority() {
  const id_t tid = static_cast<id_t>(::gettid());
  // -1 is also a valid nice value, so errno has to be cleared first to tell it from a failure. A
  // nice of 0 becomes 2, and 18 is capped at 19.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, tid, nice + 2 > 19 ? 19 : nice + 2);
}
}  // namespace

void SetThreadFatalHandler(FatalHandler fn) { g_fatal.store(fn); }

struct Thread::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread th;
};

namespace {
// Joins a finished thread, detaches a running one; never joins the calling thread itself.
void Release(std::thread& th, bool done) {
  if (!th.joinable()) return;
  if (done && th.get_id() != std::this_thread::get_id()) {
    th.join();
  } else {
    th.detach();
  }
}
}  // namespace

Thread::~Thread() { Detach(); }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    Detach();
    state_ = std::move(o.state_);
  }
  return *this;
}

bool Thread::Start(std::function<void()> fn, Priority priority) {
  // An earlier thread is let go first, so after a failed start the object is empty and WaitFor
  // returns true at once.
  Detach();
  auto st = std::make_shared<State>();
  try {
    st->th = std::thread([st, fn = std::move(fn), priority]() mutable {
      if (priority == Priority::BelowNormal) LowerPriority();
      try {
        fn();
      } catch (const std::exception& e) {
        ReportFatal(e.what());
      } catch (...) {
        ReportFatal("unknown exception");
      }
      fn = nullptr;  // free captured state before waiters are told the thread is done
      {
        std::lock_guard<std::mutex> lk(st->m);
        st->done = true;
      }
      st->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  state_ = std::move(st);
  return true;
}

bool Thread::IsRunning() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lk(state_->m);
  return !state_->done;
}

bool Thread::WaitFor(int ms) {
  if (!state_) return true;
  bool done;
  {
    std::unique_lock<std::mutex> lk(state_->m);
    if (ms < 0) {
      state_->cv.wait(lk, [&] { return state_->done; });
    } else {
      state_->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return state_->done; });
    }
    done = state_->done;
  }
  // The flag is set just before the thread returns, so this join is short. Afterwards the handle
  // is no longer joinable, and a second WaitFor passes through Release without effect.
  if (done) Release(state_->th, true);
  return done;
}

void Thread::Detach() {
  if (!state_) return;
  bool done;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    done = state_->done;
  }
  Release(state_->th, done);
  state_.reset();
}

}  // namespace plat
