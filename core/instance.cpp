/*
 * Lets a second start of the same program file pass its arguments to the first copy and end.
 * Main_IsAlreadyRunning tries to claim a socket name derived from ProgramFile; the winner runs a
 * receiver thread, the loser connects, probes and sends its paths. Received paths go from that
 * thread through a mutex-guarded queue to the GUI thread, which is woken by a posted event once
 * Instance_SetWindowReady has been called. Instance_DeliverHandOvers then empties the queue and
 * opens the files.
 */
#include "core/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/main.h"
#include "platform/clock.h"
#include "platform/hash.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/ui/ui.h"

namespace {

constexpr char kPrefix[] = "Kestavine\t";

// Sole owner of one descriptor, closed on destruction, so the early returns below leak nothing.
// Copying is disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// An abstract name is counted by its length, not ended by a NUL, so len must cover just the bytes
// used. The 50-character instance name gives 2 (family) + 1 (leading NUL) + 50 = 53; passing the
// whole structure's size would name a different socket.
sockaddr_un AbstractAddress(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(a.sun_path) - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);  // leading NUL: abstract namespace
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// Stops at 0 because poll takes a negative timeout as "wait for ever".
int RemainingMs(uint64_t deadline) {
  uint64_t now = plat::MonotonicMs();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// Recomputes the remaining time on each round, so a signal that interrupts poll does not extend
// the wait.
bool WaitReady(int fd, short events, uint64_t deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Collects n bytes over as many partial reads as it takes. False on timeout, error or a peer that
// closed early; the buffer may then be partly filled.
bool ReadExact(int fd, void* buf, size_t n, uint64_t deadline) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (!WaitReady(fd, POLLIN, deadline)) return false;
    ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteExact(int fd, const void* buf, size_t n, uint64_t deadline) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (!WaitReady(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that has closed into an error return; without it SIGPIPE could end
    // the process.
    ssize_t put = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // The step through uint8_t matters where char is signed: byte 0x80 would otherwise widen to
  // 0xFFFFFF80 and overwrite the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

bool SendU32Pair(int fd, uint32_t a, uint32_t b, uint64_t deadline) {
  char buf[8];
  PutU32(buf, a);
  PutU32(buf + 4, b);
  return WriteExact(fd, buf, 8, deadline);
}
bool SendU32(int fd, uint32_t v, uint64_t deadline) {
  char buf[4];
  PutU32(buf, v);
  return WriteExact(fd, buf, 4, deadline);
}
bool ReadU32(int fd, uint32_t& v, uint64_t deadline) {
  char buf[4];
  if (!ReadExact(fd, buf, 4, deadline)) return false;
  v = GetU32(buf);
  return true;
}

// Anyone may claim an abstract name first; only a holder running as this user gets our paths.
bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

enum class Holder { Nobody, Us, Other };

// Connects only to learn the holder's user. Nobody also covers a holder that has bound the name
// but does not listen yet; the caller treats it like Us and lets the retries of
// Instance_SendHandOver sort it out.
Holder WhoHolds(const std::string& name) {
  socklen_t len = 0;
  sockaddr_un a = AbstractAddress(name, len);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return Holder::Nobody;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0)
    return errno == ECONNREFUSED ? Holder::Nobody : Holder::Us;  // a full backlog: ours, busy
  return PeerIsUs(fd.Get()) ? Holder::Us : Holder::Other;
}

}  // namespace

std::string Instance_Name(const std::string& programFile) {
  return "Kestavine-" + plat::Sha1Hex(plat::Utf8ToUtf16Le(programFile));
}

std::string Instance_HandOverText(const std::vector<std::string>& args) {
  std::string text = kPrefix;
  for (const std::string& a : args)
    if (!a.empty()) text += a + "\n";
  return plat::Utf8ToUtf16Le(text);
}

bool Instance_ParseHandOver(const std::string& utf16Text, std::vector<std::string>& paths) {
  paths.clear();
  std::string text = plat::Utf16LeToUtf8(utf16Text);
  constexpr size_t n = sizeof(kPrefix) - 1;
  if (text.compare(0, n, kPrefix) != 0) return false;
  std::string rest = text.substr(n);
  size_t start = 0;
  // "/a\n/b\n" yields "/a" (0 to 2) and "/b" (3 to 5); start then reaches 6, the size, so the
  // final newline adds no empty path. A last path without a newline is still taken.
  while (start < rest.size()) {
    size_t end = rest.find('\n', start);
    if (end == std::string::npos) end = rest.size();
    paths.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// ---- receiver ---------------------------------------------------------------------------------

struct InstanceReceiver::State {
  Fd listen;
  Fd wake[2];  // written by Stop to end the thread's wait
  uid_t uid = 0;
  int connectionMs = 0;
  HandOverFn onHandOver;
  std::thread thread;
};

namespace {

// Answers requests on one connection until the peer closes, breaks the format or runs out of time.
// The deadline is set once, so probe and hand-over share it.
void ServeConnection(int fd, const InstanceReceiver::State& s) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != s.uid) return;
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(s.connectionMs);
  for (;;) {
    char head[8];
    if (!ReadExact(fd, head, 8, deadline)) return;
    uint32_t marker = GetU32(head), value = GetU32(head + 4);
    if (marker == kInstanceProbeMarker) {
      if (value > 1000) return;
      if (!SendU32(fd, value + kInstanceReplyOffset, deadline)) return;
    } else if (marker == kInstanceHandOverMarker) {
      // Checked before the buffer is allocated, so a peer's length field cannot demand more than 1
      // MiB.
      if (value > kInstanceMaxText) return;
      std::string text(value, '\0');
      if (!ReadExact(fd, text.data(), value, deadline)) return;
      std::vector<std::string> paths;
      bool ok = Instance_ParseHandOver(text, paths);
      // Runs on the receiver thread and before the reply, so a positive answer means the callback
      // has already taken the paths.
      if (ok && s.onHandOver) s.onHandOver(std::move(paths));
      if (!SendU32(fd, ok ? kInstanceHandOverReply : 0, deadline)) return;
    } else {
      return;
    }
  }
}

void ReceiverLoop(InstanceReceiver::State* s) {
  for (;;) {
    pollfd p[2] = {{s->listen.Get(), POLLIN, 0}, {s->wake[0].Get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the listening socket, so Stop takes effect even while
    // connections are waiting.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    Fd conn(::accept4(s->listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.Get() >= 0) ServeConnection(conn.Get(), *s);
  }
}

}  // namespace

InstanceReceiver::~InstanceReceiver() { Stop(); }

int InstanceReceiver::Start(const std::string& name, uid_t uid, HandOverFn onHandOver,
                            int connectionMs) {
  Stop();
  auto s = std::make_shared<State>();
  s->listen.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s->listen.Get() < 0) return -1;
  socklen_t len = 0;
  sockaddr_un a = AbstractAddress(name, len);
  // The bind is the claim itself: the kernel lets one socket hold the name, so two copies starting
  // together cannot both win. The name is freed when that socket closes, leaving no stale file to
  // remove.
  if (::bind(s->listen.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0)
    return errno == EADDRINUSE ? 0 : -1;
  int pipefd[2];
  if (::listen(s->listen.Get(), 16) != 0 || ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  s->wake[0].Reset(pipefd[0]);
  s->wake[1].Reset(pipefd[1]);
  s->uid = uid;
  s->connectionMs = connectionMs;
  s->onHandOver = std::move(onHandOver);
  // The thread gets a raw pointer, so the State must outlive it; Stop joins before it releases
  // state_.
  s->thread = std::thread(ReceiverLoop, s.get());
  state_ = std::move(s);
  return 1;
}

// Does nothing when not started, so Start and the destructor can call it freely. The join waits
// for a connection being served to end first.
void InstanceReceiver::Stop() {
  if (!state_) return;
  char c = 1;
  (void)!::write(state_->wake[1].Get(), &c, 1);
  if (state_->thread.joinable()) state_->thread.join();
  state_.reset();
}

// ---- sender -------------------------------------------------------------------------------------

bool Instance_SendHandOver(const std::string& name, const std::string& utf16Text, int timeoutMs) {
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(timeoutMs);
  socklen_t len = 0;
  sockaddr_un a = AbstractAddress(name, len);
  Fd fd;
  // The first copy may have claimed the name a moment before it listens, or have a full
  // backlog: retry briefly. Non-blocking, so that a full backlog never blocks the connect.
  for (;;) {
    // Each attempt gets a new socket; Reset closes the previous one.
    fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0) return false;
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), len) == 0) break;
    if (errno != ECONNREFUSED && errno != EAGAIN && errno != EINTR) return false;
    if (RemainingMs(deadline) <= 20) return false;
    plat::SleepMs(20);
  }
  if (!PeerIsUs(fd.Get())) return false;
  // The answer must be the probe plus the offset, for example 20 + 335597 = 335617. This shows
  // that the holder speaks this protocol before it is sent any paths.
  uint32_t probe = static_cast<uint32_t>(plat::RandomInt(900)) + 20, answer = 0;
  if (!SendU32Pair(fd.Get(), kInstanceProbeMarker, probe, deadline) ||
      !ReadU32(fd.Get(), answer, deadline) || answer != probe + kInstanceReplyOffset)
    return false;
  if (!SendU32Pair(fd.Get(), kInstanceHandOverMarker, static_cast<uint32_t>(utf16Text.size()),
                   deadline) ||
      !WriteExact(fd.Get(), utf16Text.data(), utf16Text.size(), deadline) ||
      !ReadU32(fd.Get(), answer, deadline))
    return false;
  return answer == kInstanceHandOverReply;
}

// ---- the program's single instance ------------------------------------------------------------

namespace {

std::mutex gQueueMutex;
std::deque<std::vector<std::string>> gQueue;
std::atomic<bool> gQueued{false};  // lets the GUI thread skip the lock when nothing waits
// Guarded by gQueueMutex, like gQueue.
bool gWindowReady = false;
// Declared after the queue and its mutex, so it is destroyed before them at exit and its thread is
// joined while both still exist.
InstanceReceiver gReceiver;

void PostHandOverEvent() {
  ui::Event e;
  e.window = kProgramEventWindow;
  e.kind = ProgramEventHandOver;
  ui::PostEvent(e);
}

}  // namespace

void Instance_QueueHandOver(std::vector<std::string> paths) {
  bool post;
  {
    std::lock_guard<std::mutex> lock(gQueueMutex);
    gQueue.push_back(std::move(paths));
    gQueued = true;
    // Read under the same lock as the push. Whichever of this routine and Instance_SetWindowReady
    // locks second sees the other's change and posts the event, so no early hand-over is left
    // without one.
    post = gWindowReady;
  }
  if (post) PostHandOverEvent();
}

int Main_IsAlreadyRunning(const std::vector<std::string>& args) {
  // ProgramFile must already be set by Main_SetProgramPaths, as the name is a hash of it.
  std::string name = Instance_Name(ProgramFile);
  int claimed = gReceiver.Start(name, ::getuid(), Instance_QueueHandOver);
  if (claimed != 0) return 0;  // first copy, or no socket at all: run on our own
  // Another user's process holding the name is no copy of ours: run on our own, tell it nothing.
  if (WhoHolds(name) == Holder::Other) return 0;
  // Stays well inside the 2 s a second start may take.
  Instance_SendHandOver(name, Instance_HandOverText(args), 1500);
  return 1;
}

void Instance_SetWindowReady() {
  bool post;
  {
    std::lock_guard<std::mutex> lock(gQueueMutex);
    gWindowReady = true;
    post = !gQueue.empty();
  }
  if (post) PostHandOverEvent();
}

void Instance_DeliverHandOvers() {
  if (!gQueued.load()) return;
  std::deque<std::vector<std::string>> taken;
  {
    std::lock_guard<std::mutex> lock(gQueueMutex);
    // Taking the whole queue at once keeps the lock short: the receiver can go on queueing while
    // windows are shown and files added. Clearing gQueued under the same lock keeps it in step
    // with the queue.
    taken.swap(gQueue);
    gQueued = false;
  }
  for (const auto& paths : taken) {
    Hooks.ShowMainWindow();
    Hooks.BringToFront();
    for (const std::string& path : paths) Main_AddTorrentFile(path);
  }
}
