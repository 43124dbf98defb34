// The tracker worker's own sockets: TCP (plain or TLS) and connected UDP, always non-blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;

class TrackerConn {
 public:
  TrackerConn() = default;
  ~TrackerConn();
  TrackerConn(const TrackerConn&) = delete;
  TrackerConn& operator=(const TrackerConn&) = delete;

  // Tries every IPv4 address of the host, each for at most `connectMs`, never past the deadline
  // (a monotonic millisecond time). With `tls` the handshake and the certificate check are part
  // of the connect. False when no connection could be made.
  bool ConnectTcp(const std::string& host, uint16_t port, bool tls, int connectMs,
                  uint64_t deadlineMs);
  // A datagram socket connected to the host; false when the name cannot be resolved.
  bool OpenUdp(const std::string& host, uint16_t port);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Sends all of it before the deadline; the bytes sent.
  size_t SendAll(const void* data, size_t n, uint64_t deadlineMs);
  // One datagram; the bytes the kernel took, or -1.
  long SendDatagram(const void* data, size_t n);

  enum { kNothing = 0, kEof = -1, kError = -2 };
  // > 0 bytes read; kNothing when nothing waits; kEof at the end of the stream; kError with
  // the error code in *err. Never waits.
  long ReadSome(void* buf, size_t max, int* err);
  // Waits up to ms for data (or the end of the stream); true when something is there to read.
  bool WaitReadable(int ms);

 private:
  bool Handshake(const std::string& host, uint64_t untilMs);
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// The system's text for a socket error code (UTF-8, no line end).
std::string Tracker_ErrorText(int code);
