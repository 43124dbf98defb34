// Threads that can be waited for with a time limit. A thread is never ended by force: the
// waiter gives up and the thread finishes on its own (its state is shared-owned).
#pragma once

#include <functional>
#include <memory>

namespace plat {

enum class Priority { BelowNormal, Normal };

class Thread {
 public:
  Thread() = default;
  ~Thread();  // detaches a thread that still runs
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts fn; false when the thread cannot be created. Exceptions leaving fn go to the fatal
  // error handler.
  bool Start(std::function<void()> fn, Priority priority = Priority::Normal);
  bool Started() const { return state_ != nullptr; }
  bool IsRunning() const;
  bool WaitFor(int ms);  // true when the thread has ended
  void Detach();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Where exceptions escaping a thread go (set by the program's fatal-error handler).
using FatalHandler = void (*)(const char* what);
void SetThreadFatalHandler(FatalHandler fn);

}  // namespace plat
