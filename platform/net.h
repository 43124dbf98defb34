// TCP and UDP layer. Connection ids are 64-bit and never reused; sockets are non-blocking.
// The peer engine's part of this layer (server events, connects, sends) is declared further
// down by its owner; the start-up code needs only the listening server.
#pragma once

#include <cstdint>
#include <string>

namespace plat::net {

using ConnId = uint64_t;  // 0 = none

// The program's listening server ("server 2"): TCP, all IPv4 addresses, backlog 100,
// SO_REUSEADDR, non-blocking. An open one is closed first. False when it cannot be opened.
bool ListenOpen(uint16_t port);
void ListenClose();
bool ListenIsOpen();
// Opens and closes a listener on the port: true when the port could be listened on.
bool TestPort(uint16_t port);

}  // namespace plat::net

// ---- the peer engine's part ---------------------------------------------------------------
namespace plat::net {

// Raises RLIMIT_NOFILE to the hard limit and ignores SIGPIPE; called once, safe to call again.
void Init();

enum class ServerEventKind { None, New, Data, Closed };
struct ServerEvent {
  ServerEventKind Kind = ServerEventKind::None;
  int Server = 0;  // 2: the program's listening server
  ConnId Conn = 0;
};

// Portable send/receive errors.
enum class NetError {
  None, WouldBlock, BadHandle, TooManySockets, NotSocket, NetDown, NetUnreachable,
  ConnAborted, ConnReset, BrokenPipe, NotConnected, TimedOut, HostUnreachable, Other
};
// True for the errors after which the connection is useless.
bool IsFatal(NetError e);

enum class ClientPoll { None, Data, Closed };

// One piece of a gathered send.
struct SendSlice {
  const void* Data = nullptr;
  int Length = 0;
};
enum class ConnectState { Pending, Connected, Failed };

// The layer behind these calls can be replaced (unit tests install a fake).
class Backend {
 public:
  virtual ~Backend() = default;
  // One event of the listening server per call; never waits. Level-triggered: DATA comes
  // again while bytes wait. CLOSED means the layer has already closed the connection; it is
  // never reported for a connection the engine closed itself.
  virtual ServerEvent PollServer() = 0;
  // > 0 bytes, 0 nothing (or EOF), < 0 error.
  virtual int Recv(ConnId c, void* buf, int max) = 0;
  // Bytes taken (possibly fewer than len), or -1 with LastError() set.
  virtual int Send(ConnId c, const void* buf, int len) = 0;
  // The slices in order in one call where the layer can: bytes taken, or -1 as Send.
  virtual int SendGather(ConnId c, const SendSlice* slices, int count) {
    int taken = 0;
    for (int i = 0; i < count; ++i) {
      int n = Send(c, slices[i].Data, slices[i].Length);
      if (n < 0) return taken > 0 ? taken : -1;
      taken += n;
      if (n < slices[i].Length) break;
    }
    return taken;
  }
  virtual NetError LastError() = 0;
  // Never waits: DATA when bytes wait, CLOSED after EOF or an error.
  virtual ClientPoll PollClient(ConnId c) = 0;
  // Idempotent; the id is never reused.
  virtual void Close(ConnId c) = 0;
  // First octet in the low byte; 0 when unknown.
  virtual uint32_t RemoteIpv4(ConnId c) = 0;
  // Starts a non-blocking connect; 0 when no socket could be had. An immediate outcome is
  // remembered and reported by the first ConnectPoll.
  virtual ConnId ConnectStart(const std::string& ip, uint16_t port) = 0;
  virtual ConnectState ConnectPoll(ConnId c) = 0;
  // Waits up to ms for any watched socket to become readable (or a new connection).
  virtual void WaitReadable(int ms) = 0;
};

Backend* SetBackendForTests(Backend* backend);  // nullptr restores the real layer; returns the old
Backend& Current();

inline ServerEvent PollServer() { return Current().PollServer(); }
inline int Recv(ConnId c, void* buf, int max) { return Current().Recv(c, buf, max); }
inline int Send(ConnId c, const void* buf, int len) { return Current().Send(c, buf, len); }
inline int SendGather(ConnId c, const SendSlice* slices, int count) {
  return Current().SendGather(c, slices, count);
}
inline NetError LastError() { return Current().LastError(); }
inline ClientPoll PollClient(ConnId c) { return Current().PollClient(c); }
inline void Close(ConnId c) { Current().Close(c); }
inline uint32_t RemoteIpv4(ConnId c) { return Current().RemoteIpv4(c); }
inline ConnId ConnectStart(const std::string& ip, uint16_t port) {
  return Current().ConnectStart(ip, port);
}
inline ConnectState ConnectPoll(ConnId c) { return Current().ConnectPoll(c); }
inline void WaitReadable(int ms) { Current().WaitReadable(ms); }

// Dotted text of an address held first octet in the low byte.
std::string Ipv4Text(uint32_t ip);
// Number of connections the real layer holds (listener included); for leak checks.
size_t OpenCount();

}  // namespace plat::net
