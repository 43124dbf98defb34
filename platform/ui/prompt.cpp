// Boxes and the event-loop indirection. Without a bridge the boxes answer their fallback and
// print their text, so a headless run still shows what it would have asked.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ui/ui.h"

namespace ui {
namespace {

class FallbackPrompts : public PromptService {
 public:
  int Message(const std::string& text, const std::string& title, BoxIcon, BoxButtons buttons,
              bool) override {
    std::fprintf(stderr, "[%s] %s\n", title.c_str(), text.c_str());
    // A yes/no question is declined; any other set of buttons is answered with AnswerOk.
    return buttons == BoxButtons::YesNo ? AnswerNo : AnswerOk;
  }
  std::string Input(const std::string& title, const std::string& prompt,
                    const std::string&) override {
    std::fprintf(stderr, "[%s] %s\n", title.c_str(), prompt.c_str());
    return {};
  }
  FileChoice OpenFiles(const std::string& title, const std::string&,
                       const std::vector<FileFilter>&, bool) override {
    std::fprintf(stderr, "[%s] (no file dialog without a display)\n", title.c_str());
    return {};
  }
  FileChoice SaveFile(const std::string& title, const std::string&,
                      const std::vector<FileFilter>&) override {
    std::fprintf(stderr, "[%s] (no file dialog without a display)\n", title.c_str());
    return {};
  }
  std::string PickFolder(const std::string& title, const std::string&) override {
    std::fprintf(stderr, "[%s] (no folder dialog without a display)\n", title.c_str());
    return {};
  }
};

std::mutex& Mu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::shared_ptr<PromptService>& Service() {
  static auto* s = new std::shared_ptr<PromptService>(std::make_shared<FallbackPrompts>());
  return *s;
}
// Null until a bridge installs a driver; the functions below then do without an event loop.
std::shared_ptr<LoopDriver>& Driver() {
  static auto* d = new std::shared_ptr<LoopDriver>;
  return *d;
}

// The presence of a key is what diverts a window's events to a worker, even while its queue is
// empty. One mutex and one condition variable serve all the windows.
struct WindowQueues {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::deque<Event>> queues;
};
WindowQueues& Queues() {
  static auto* q = new WindowQueues;
  return *q;
}

// True when the event went to a worker's window queue.
bool ToWindowQueue(const Event& e) {
  WindowQueues& q = Queues();
  {
    std::lock_guard lk(q.mu);
    auto it = q.queues.find(e.window);
    if (it == q.queues.end()) return false;
    it->second.push_back(e);
  }
  // Waiters for different windows share the condition variable, so notify_one could wake the wrong
  // one.
  q.cv.notify_all();
  return true;
}

std::atomic<LockProbe> gProbe{nullptr};

// A prompt asked while this thread holds a program lock would stall every thread needing it.
void CheckLocks(const std::string& what) {
  LockProbe probe = gProbe.load();
  if (!probe) return;
  int held = probe();
  if (held <= 0) return;
  std::fprintf(stderr, "prompt \"%s\" asked while holding %d program lock(s)\n", what.c_str(), held);
  std::fflush(stderr);
  // Stopping here shows the offending call on the stack, where waiting could end in a silent
  // deadlock.
  std::abort();
}

std::shared_ptr<PromptService> CurrentService(const std::string& what) {
  // The check comes before Mu is taken, and the service is returned as a shared_ptr copy. The box
  // therefore runs without the lock, and replacing the service meanwhile does not destroy it.
  CheckLocks(what);
  std::lock_guard lk(Mu());
  return Service();
}

// List events name their row by id; the handler gets its index now.
Event WithCurrentRow(const Event& e) {
  Event f = e;
  bool listEvent = f.kind == EventListSelection || f.kind == EventListDoubleClick ||
                   f.kind == EventListRightClick || f.kind == EventEditBegin ||
                   f.kind == EventEditEnd;
  // The index may have changed since the event was made: if row 5 was clicked and two rows above
  // it are now gone, the handler gets 3. A deleted row gives -1, and an event without a row id
  // keeps its recorded index.
  if (listEvent && f.rowId != 0) f.row = ListRowIndex(f.control, f.rowId);
  return f;
}
std::shared_ptr<LoopDriver> CurrentDriver() {
  std::lock_guard lk(Mu());
  return Driver();
}

}  // namespace

std::shared_ptr<PromptService> SetPromptService(std::shared_ptr<PromptService> service) {
  if (!service) service = std::make_shared<FallbackPrompts>();
  std::lock_guard lk(Mu());
  std::swap(Service(), service);
  return service;
}

int MessageBox(const std::string& text, const std::string& title, BoxIcon icon,
               BoxButtons buttons, bool defaultNo) {
  return CurrentService(title + ": " + text)->Message(text, title, icon, buttons, defaultNo);
}

std::string InputBox(const std::string& title, const std::string& prompt,
                     const std::string& offered) {
  return CurrentService(title + ": " + prompt)->Input(title, prompt, offered);
}

FileChoice OpenFiles(const std::string& title, const std::string& startDir,
                     const std::vector<FileFilter>& filters, bool multiple) {
  return CurrentService(title)->OpenFiles(title, startDir, filters, multiple);
}

FileChoice SaveFile(const std::string& title, const std::string& startPath,
                    const std::vector<FileFilter>& filters) {
  return CurrentService(title)->SaveFile(title, startPath, filters);
}

std::string PickFolder(const std::string& title, const std::string& startDir) {
  return CurrentService(title)->PickFolder(title, startDir);
}

void SetLoopDriver(std::shared_ptr<LoopDriver> driver) {
  std::lock_guard lk(Mu());
  Driver() = std::move(driver);
}

void SetLockProbe(LockProbe probe) { gProbe = probe; }

void RunEventLoop(const EventHandler& handler) {
  // The wrapper refers to the caller's handler, so a driver must not call it after Run has
  // returned.
  EventHandler current = [&handler](const Event& e) { return handler(WithCurrentRow(e)); };
  if (auto d = CurrentDriver()) d->Run(current);
}

void PumpEvents(int ms, bool userInput) {
  if (auto d = CurrentDriver()) {
    if (userInput) d->PumpWithInput(ms);
    else d->Pump(ms);
  } else if (ms > 0) {
    // Without a driver the call still takes its time, so a loop that polls with it does not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void QuitEventLoop() {
  if (auto d = CurrentDriver()) d->Quit();
}

void PostEvent(const Event& e) {
  // A diverted window's events do not reach the driver. With neither a window queue nor a driver,
  // the event is dropped.
  if (ToWindowQueue(e)) return;
  if (auto d = CurrentDriver()) d->PostEvent(e);
}

void WindowEventsToThread(int window, bool on) {
  WindowQueues& q = Queues();
  {
    std::lock_guard lk(q.mu);
    // Indexing creates the empty queue that marks the window as diverted; if it exists, its
    // waiting events are kept. Erasing it discards them.
    if (on) q.queues[window];
    else q.queues.erase(window);
  }
  q.cv.notify_all();
}

bool WaitWindowEvent(int window, int timeoutMs, Event* out) {
  WindowQueues& q = Queues();
  std::unique_lock lk(q.mu);
  auto ready = [&] {
    auto it = q.queues.find(window);
    // A removed queue also counts as ready, so a worker waiting on it returns false right away
    // instead of sitting out the time limit.
    return it == q.queues.end() || !it->second.empty();
  };
  q.cv.wait_for(lk, std::chrono::milliseconds(std::max(0, timeoutMs)), ready);
  // Looked up again because the map may have changed while the wait had released the lock.
  auto it = q.queues.find(window);
  if (it == q.queues.end() || it->second.empty()) return false;
  Event e = std::move(it->second.front());
  it->second.pop_front();
  // WithCurrentRow takes the shadow store's mutex, so this one is released first and the two are
  // not nested.
  lk.unlock();
  if (out) *out = WithCurrentRow(e);
  return true;
}

}  // namespace ui
