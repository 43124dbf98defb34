// Boxes and the event-loop indirection. Without a bridge the boxes answer their fallback and
// print their text, so a headless run still shows what it would have asked.
#include <algorithm>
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
std::shared_ptr<LoopDriver>& Driver() {
  static auto* d = new std::shared_ptr<LoopDriver>;
  return *d;
}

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
  q.cv.notify_all();
  return true;
}

std::shared_ptr<PromptService> CurrentService() {
  std::lock_guard lk(Mu());
  return Service();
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
  return CurrentService()->Message(text, title, icon, buttons, defaultNo);
}

std::string InputBox(const std::string& title, const std::string& prompt,
                     const std::string& offered) {
  return CurrentService()->Input(title, prompt, offered);
}

FileChoice OpenFiles(const std::string& title, const std::string& startDir,
                     const std::vector<FileFilter>& filters, bool multiple) {
  return CurrentService()->OpenFiles(title, startDir, filters, multiple);
}

FileChoice SaveFile(const std::string& title, const std::string& startPath,
                    const std::vector<FileFilter>& filters) {
  return CurrentService()->SaveFile(title, startPath, filters);
}

std::string PickFolder(const std::string& title, const std::string& startDir) {
  return CurrentService()->PickFolder(title, startDir);
}

void SetLoopDriver(std::shared_ptr<LoopDriver> driver) {
  std::lock_guard lk(Mu());
  Driver() = std::move(driver);
}

void RunEventLoop(const EventHandler& handler) {
  if (auto d = CurrentDriver()) d->Run(handler);
}

void PumpEvents(int ms) {
  if (auto d = CurrentDriver()) {
    d->Pump(ms);
  } else if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void QuitEventLoop() {
  if (auto d = CurrentDriver()) d->Quit();
}

void PostEvent(const Event& e) {
  if (ToWindowQueue(e)) return;
  if (auto d = CurrentDriver()) d->PostEvent(e);
}

void WindowEventsToThread(int window, bool on) {
  WindowQueues& q = Queues();
  {
    std::lock_guard lk(q.mu);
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
    return it == q.queues.end() || !it->second.empty();
  };
  q.cv.wait_for(lk, std::chrono::milliseconds(std::max(0, timeoutMs)), ready);
  auto it = q.queues.find(window);
  if (it == q.queues.end() || it->second.empty()) return false;
  if (out) *out = std::move(it->second.front());
  it->second.pop_front();
  return true;
}

}  // namespace ui
