// TCP layer on POSIX sockets. Connections are known by 64-bit ids that are never reused (the
// kernel reuses file descriptors at once, and a stale id must never match a new link).
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace plat::net {

namespace {

constexpr int kProgramServer = 2;

enum class Kind { Listener, ServerClient, Outgoing };

// A non-blocking TCP listener on every IPv4 address, backlog 100; -1 when the port cannot be had.
// SO_REUSEADDR lets a restart take the port back from connections still in TIME_WAIT.
int ListeningSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 100) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Conn {
  int fd = -1;
  Kind kind = Kind::Outgoing;
  // outgoing connects: the outcome of connect() when it was known at once
  int immediate = 1;  // 1 pending (EINPROGRESS), 0 connected, -1 failed
  bool connected = false;
  // Readiness as the last wait reported it (outgoing links): watched once the engine polls it.
  bool watched = false;
  bool readable = false;
  bool hangup = false;
  bool failed = false;  // a fatal send or receive error
};

NetError MapErrno(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
      return NetError::WouldBlock;
    case EBADF: return NetError::BadHandle;
    case EMFILE:
    case ENFILE: return NetError::TooManySockets;
    case ENOTSOCK: return NetError::NotSocket;
    case ENETDOWN: return NetError::NetDown;
    case ENETUNREACH: return NetError::NetUnreachable;
    case ECONNABORTED: return NetError::ConnAborted;
    case ECONNRESET: return NetError::ConnReset;
    case EPIPE: return NetError::BrokenPipe;
    case ENOTCONN: return NetError::NotConnected;
    case ETIMEDOUT: return NetError::TimedOut;
    case EHOSTUNREACH: return NetError::HostUnreachable;
    default: return NetError::Other;
  }
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

thread_local NetError tlsLastError = NetError::None;

class RealBackend final : public Backend {
 public:
  // The listener is opened and closed from the GUI thread while the Network thread polls, so
  // every call holds the layer's lock; all socket calls under it are non-blocking.
  std::mutex mu;
  std::unordered_map<ConnId, Conn> conns;
  ConnId nextId = 1;
  ConnId listener = 0;
  std::deque<ServerEvent> ready;

  ConnId AddLocked(int fd, Kind kind) {
    ConnId id = nextId++;
    Conn c;
    c.fd = fd;
    c.kind = kind;
    conns.emplace(id, c);
    return id;
  }

  void CloseLocked(ConnId id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    ::close(it->second.fd);
    conns.erase(it);
    if (id == listener) listener = 0;
  }

  bool OpenListener(uint16_t port, ConnId* out) {
    int fd = ListeningSocket(port);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lk(mu);
    *out = AddLocked(fd, Kind::Listener);
    return true;
  }

  // One readiness wait over every watched socket (level-triggered); its events become server
  // events and the readable marks of outgoing links.
  int epfd = -1;
  static constexpr int kEvents = 256;

  void WatchLocked(ConnId id, Conn& c) {
    if (epfd < 0) epfd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev) == 0) c.watched = true;
  }

  void TakeEventsLocked(const epoll_event* evs, int n) {
    for (int i = 0; i < n; ++i) {
      ConnId id = evs[i].data.u64;
      auto it = conns.find(id);
      if (it == conns.end()) continue;  // closed since
      Conn& c = it->second;
      uint32_t re = evs[i].events;
      bool hup = re & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
      if (c.kind == Kind::Outgoing) {
        c.readable = true;
        c.hangup = c.hangup || hup;
        continue;
      }
      if (c.kind == Kind::Listener) {
        if (id != listener) continue;
        // Take what waits now; each new connection is one NEW event.
        for (int k = 0; k < 64; ++k) {
          int cfd = ::accept4(c.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          SetNoDelay(cfd);
          ConnId cid = AddLocked(cfd, Kind::ServerClient);
          WatchLocked(cid, conns[cid]);
          ready.push_back({ServerEventKind::New, kProgramServer, cid});
        }
        continue;
      }
      int avail = 1;
      // Bytes before a close still come as data; only a drained socket reports the close.
      if (hup && (ioctl(c.fd, FIONREAD, &avail) != 0 || avail <= 0))
        ready.push_back({ServerEventKind::Closed, kProgramServer, id});
      else
        ready.push_back({ServerEventKind::Data, kProgramServer, id});
    }
  }

  // When the sockets were last looked at. The engine's loop may spin through several passes in
  // a few microseconds; looking again within kLookAgain finds nothing new worth a system call
  // (level-triggered, so nothing is lost: a later look reports it).
  std::chrono::steady_clock::time_point lastLook{};
  static constexpr std::chrono::microseconds kLookAgain{20};

  void FillReadyLocked() {
    if (epfd < 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastLook < kLookAgain) return;
    lastLook = now;
    epoll_event evs[kEvents];
    int n = epoll_wait(epfd, evs, kEvents, 0);
    if (n > 0) TakeEventsLocked(evs, n);
  }

  ServerEvent PollServer() override {
    std::lock_guard<std::mutex> lk(mu);
    for (int round = 0; round < 2; ++round) {
      while (!ready.empty()) {
        ServerEvent ev = ready.front();
        ready.pop_front();
        auto it = conns.find(ev.Conn);
        if (it == conns.end()) continue;  // closed meanwhile
        if (ev.Kind == ServerEventKind::Closed) {
          ::close(it->second.fd);
          conns.erase(it);
        }
        return ev;
      }
      if (round == 0) FillReadyLocked();
    }
    return {};
  }

  int Recv(ConnId c, void* buf, int max) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = conns.find(c);
    if (it == conns.end()) {
      tlsLastError = NetError::BadHandle;
      return -1;
    }
    Conn& k = it->second;
    ssize_t n = ::recv(k.fd, buf, max, 0);
    // A short read drained the socket; the next wait marks it again when more comes.
    if (n < max) k.readable = false;
    if (n == 0 && max > 0) k.hangup = true;
    if (n < 0) {
      tlsLastError = MapErrno(errno);
      if (tlsLastError != NetError::WouldBlock) k.failed = true;
      return tlsLastError == NetError::WouldBlock ? 0 : -1;
    }
    return static_cast<int>(n);
  }

  int Send(ConnId c, const void* buf, int len) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = conns.find(c);
    if (it == conns.end()) {
      tlsLastError = NetError::BadHandle;
      return -1;
    }
    ssize_t n = ::send(it->second.fd, buf, len, MSG_NOSIGNAL);
    if (n < 0) {
      tlsLastError = MapErrno(errno);
      if (IsFatal(tlsLastError)) it->second.failed = true;
      return -1;
    }
    tlsLastError = NetError::None;
    return static_cast<int>(n);
  }

  int SendGather(ConnId c, const SendSlice* slices, int count) override {
    constexpr int kMaxSlices = 64;
    iovec iov[kMaxSlices];
    int n = 0;
    for (int i = 0; i < count && n < kMaxSlices; ++i) {
      if (slices[i].Length <= 0) continue;
      iov[n].iov_base = const_cast<void*>(slices[i].Data);
      iov[n].iov_len = static_cast<size_t>(slices[i].Length);
      ++n;
    }
    std::lock_guard<std::mutex> lk(mu);
    auto it = conns.find(c);
    if (it == conns.end()) {
      tlsLastError = NetError::BadHandle;
      return -1;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t r = ::sendmsg(it->second.fd, &m, MSG_NOSIGNAL);
    if (r < 0) {
      tlsLastError = MapErrno(errno);
      if (IsFatal(tlsLastError)) it->second.failed = true;
      return -1;
    }
    tlsLastError = NetError::None;
    return static_cast<int>(r);
  }

  NetError LastError() override { return tlsLastError; }

  ClientPoll PollClient(ConnId c) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = conns.find(c);
    if (it == conns.end()) return ClientPoll::Closed;
    Conn& k = it->second;
    if (k.failed) return ClientPoll::Closed;
    if (!k.watched) {
      // From now on the shared wait reports it; this once, ask the socket itself.
      WatchLocked(c, k);
      pollfd p{k.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !p.revents) return ClientPoll::None;
      k.readable = true;
      k.hangup = p.revents & (POLLHUP | POLLERR | POLLRDHUP);
      if (!k.hangup) return ClientPoll::Data;
    }
    if (!k.readable && !k.hangup) return ClientPoll::None;
    if (!k.hangup) return ClientPoll::Data;
    int avail = 0;
    if (ioctl(k.fd, FIONREAD, &avail) == 0 && avail > 0) return ClientPoll::Data;
    return ClientPoll::Closed;
  }

  void Close(ConnId c) override {
    std::lock_guard<std::mutex> lk(mu);
    CloseLocked(c);
  }

  uint32_t RemoteIpv4(ConnId c) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = conns.find(c);
    if (it == conns.end()) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getpeername(it->second.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        a.sin_family != AF_INET)
      return 0;
    return a.sin_addr.s_addr;  // network order: first octet in the low byte
  }

  ConnId ConnectStart(const std::string& ip, uint16_t port) override {
    Init();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    SetNoDelay(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip.c_str());  // INADDR_NONE for a bad text: the connect fails
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int immediate = r == 0 ? 0 : (errno == EINPROGRESS ? 1 : -1);
    std::lock_guard<std::mutex> lk(mu);
    ConnId id = AddLocked(fd, Kind::Outgoing);
    conns[id].immediate = immediate;
    conns[id].connected = immediate == 0;
    return id;
  }

  ConnectState ConnectPoll(ConnId c) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = conns.find(c);
    if (it == conns.end()) return ConnectState::Failed;
    Conn& k = it->second;
    if (k.immediate == 0 || k.connected) return ConnectState::Connected;
    if (k.immediate < 0) return ConnectState::Failed;
    pollfd p{k.fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0) return ConnectState::Failed;
    if (n == 0 || !p.revents) return ConnectState::Pending;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return ConnectState::Failed;
    if (p.revents & (POLLERR | POLLHUP)) return ConnectState::Failed;
    k.connected = true;
    return ConnectState::Connected;
  }

  void WaitReadable(int ms) override {
    int ep = -1;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!ready.empty()) return;
      ep = epfd;
    }
    if (ep < 0) {
      usleep(static_cast<useconds_t>(ms) * 1000);
      return;
    }
    // Outside the lock: the listener may be opened or closed meanwhile. Events of sockets
    // closed since are dropped by their ids, which are never reused.
    epoll_event evs[kEvents];
    int n = epoll_wait(ep, evs, kEvents, ms);
    std::lock_guard<std::mutex> lk(mu);
    lastLook = std::chrono::steady_clock::now();
    if (n > 0) TakeEventsLocked(evs, n);
  }
};

RealBackend& Real() {
  static RealBackend* r = new RealBackend();  // lives to process exit
  return *r;
}

std::atomic<Backend*> current{nullptr};

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
}

bool IsFatal(NetError e) {
  switch (e) {
    case NetError::None:
    case NetError::WouldBlock:
    case NetError::Other:
      return false;
    default:
      return true;
  }
}

Backend* SetBackendForTests(Backend* backend) {
  Backend* old = current.exchange(backend);
  return old ? old : &Real();
}

Backend& Current() {
  Backend* b = current.load(std::memory_order_acquire);
  return b ? *b : Real();
}

bool ListenOpen(uint16_t port) {
  Init();
  ListenClose();
  ConnId id = 0;
  if (!Real().OpenListener(port, &id)) return false;
  std::lock_guard<std::mutex> lk(Real().mu);
  Real().listener = id;
  Real().WatchLocked(id, Real().conns[id]);
  return true;
}

void ListenClose() {
  RealBackend& r = Real();
  std::lock_guard<std::mutex> lk(r.mu);
  if (!r.listener) return;
  // The listener goes with every connection it accepted.
  std::vector<ConnId> doomed;
  for (auto& [id, c] : r.conns)
    if (c.kind == Kind::ServerClient) doomed.push_back(id);
  for (ConnId id : doomed) r.CloseLocked(id);
  r.CloseLocked(r.listener);
  r.listener = 0;
  r.ready.clear();
}

bool ListenIsOpen() {
  std::lock_guard<std::mutex> lk(Real().mu);
  return Real().listener != 0;
}

bool TestPort(uint16_t port) {
  Init();
  int fd = ListeningSocket(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string Ipv4Text(uint32_t ip) {
  in_addr a{};
  a.s_addr = ip;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

size_t OpenCount() {
  std::lock_guard<std::mutex> lk(Real().mu);
  return Real().conns.size();
}

}  // namespace plat::net
