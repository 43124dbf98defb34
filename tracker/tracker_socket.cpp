/*
 * Runs TCP, TLS and UDP traffic over non-blocking IPv4 sockets, with poll supplying the waits. A
 * TrackerConn holds one descriptor and, for TLS, a session on top of it; opening again closes the
 * previous pair first. Connecting and SendAll work against absolute monotonic deadlines, so
 * repeated waits share one time budget. ReadSome does not wait, so a reader pairs it with
 * WaitReadable.
 */
#include "tracker/tracker_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "tracker/tls.h"

namespace {

// Keeps the resolver's order and drops repeated addresses, so that a dead one is not tried twice.
// The result is empty when the lookup fails.
std::vector<sockaddr_in> Resolve(const std::string& host, uint16_t port, int socktype) {
  std::vector<sockaddr_in> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sa;
    std::memcpy(&sa, a->ai_addr, sizeof sa);
    sa.sin_port = htons(port);
    bool dup = false;
    for (const auto& s : out) dup = dup || s.sin_addr.s_addr == sa.sin_addr.s_addr;
    if (!dup) out.push_back(sa);
  }
  freeaddrinfo(res);
  return out;
}

// Never negative, because poll takes a negative time as "wait for ever"; the cap keeps the value
// within int. With 4200 on the clock and a limit of 5000 it gives 800.
int MsLeft(uint64_t untilMs) {
  uint64_t now = plat::MonotonicMs();
  if (now >= untilMs) return 0;
  return static_cast<int>(std::min<uint64_t>(untilMs - now, 1u << 30));
}

bool PollFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // An error or hang-up on the socket also counts as ready; the caller's next call on it reports
    // the cause.
    return r > 0;
  }
}

}  // namespace

std::string Tracker_ErrorText(int code) {
  char buf[256];
  buf[0] = 0;
  // GNU strerror_r may return a static text instead of filling buf.
  const char* t = strerror_r(code, buf, sizeof buf);
  return plat::Utf8Sanitize(t ? t : buf);
}

TrackerConn::~TrackerConn() { Close(); }

void TrackerConn::Close() {
  // The session goes first because it uses the descriptor; SSL_free does not close a descriptor
  // given by SSL_set_fd, so that is done separately.
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TrackerConn::ConnectTcp(const std::string& host, uint16_t port, bool tls, int connectMs,
                             uint64_t deadlineMs) {
  Close();
  for (const sockaddr_in& sa : Resolve(host, port, SOCK_STREAM)) {
    // Each address gets its own connect time, cut to the overall deadline: at 10000 with connectMs
    // 5000 and a deadline of 12000, until is 12000. The TLS handshake has to fit into the same
    // span.
    uint64_t until = std::min<uint64_t>(plat::MonotonicMs() + std::max(connectMs, 0), deadlineMs);
    if (MsLeft(until) == 0) break;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    bool ok = r == 0;
    if (!ok && errno == EINPROGRESS && PollFor(fd, POLLOUT, MsLeft(until))) {
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok) {
      ::close(fd);
      continue;
    }
    // Handshake reads fd_, so it is set first. If the handshake fails, Close drops both handles
    // and the next address is tried.
    fd_ = fd;
    if (!tls || Handshake(host, until)) return true;
    Close();
  }
  return false;
}

bool TrackerConn::Handshake(const std::string& host, uint64_t untilMs) {
  ssl_ = Tls_NewClient(fd_, host);
  if (!ssl_) return false;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where an entry left by an earlier call
    // would distort the result.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!ev) return false;  // a failed certificate or host check ends here
    int left = MsLeft(untilMs);
    if (left == 0 || !PollFor(fd_, ev, left)) return false;
  }
}

bool TrackerConn::OpenUdp(const std::string& host, uint16_t port) {
  Close();
  // Only the first address is used, since a UDP connect does not show whether anyone answers
  // there.
  std::vector<sockaddr_in> addrs = Resolve(host, port, SOCK_DGRAM);
  if (addrs.empty()) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connected, so the kernel drops datagrams from anyone else and reports ICMP errors.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addrs[0]), sizeof addrs[0]) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

// Returns the bytes accepted; fewer than n means a time-out, a failure or a connection that is not
// open.
size_t TrackerConn::SendAll(const void* data, size_t n, uint64_t deadlineMs) {
  if (fd_ < 0) return 0;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    if (ssl_) {
      ERR_clear_error();
      size_t w = 0;
      int r = SSL_write_ex(ssl_, p + done, n - done, &w);
      if (r == 1) {
        done += w;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      // TLS may have to read before it can go on writing, so the session decides which direction
      // to wait for.
      short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (!ev || MsLeft(deadlineMs) == 0 || !PollFor(fd_, ev, MsLeft(deadlineMs))) break;
      continue;
    }
    // Without MSG_NOSIGNAL, a peer that has closed the connection would raise SIGPIPE instead of
    // returning an error.
    ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (MsLeft(deadlineMs) == 0 || !PollFor(fd_, POLLOUT, MsLeft(deadlineMs))) break;
    } else {
      break;
    }
  }
  return done;
}

// A datagram goes out in one call, so there is no partial send to resume; a full socket buffer
// gives -1 at once.
long TrackerConn::SendDatagram(const void* data, size_t n) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Returns a byte count, or kNothing, kEof or kError; err is written only with kError.
long TrackerConn::ReadSome(void* buf, size_t max, int* err) {
  if (fd_ < 0) {
    if (err) *err = EBADF;
    return kError;
  }
  if (ssl_) {
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, max, &got);
    if (r == 1) return static_cast<long>(got);
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return kNothing;
    if (e == SSL_ERROR_ZERO_RETURN) return kEof;
    int code = 0;
    socklen_t len = sizeof code;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &code, &len);
    // A pending socket error comes first, then errno for a failed system call; ECONNABORTED stands
    // in for TLS failures that have no system code.
    if (err) *err = code ? code : (e == SSL_ERROR_SYSCALL && errno ? errno : ECONNABORTED);
    return kError;
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, max, MSG_DONTWAIT);
    if (r > 0) return static_cast<long>(r);
    if (r == 0) return kEof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothing;
    int code = errno;
    if (err) *err = code;
    return kError;
  }
}

bool TrackerConn::WaitReadable(int ms) {
  if (fd_ < 0) return false;
  // Bytes already decrypted inside the session are invisible to poll, which could wait out the
  // whole time with data at hand.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  return PollFor(fd_, POLLIN, std::max(ms, 0));
}
