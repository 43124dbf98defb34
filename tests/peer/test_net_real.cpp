// The real TCP layer on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/net.h"

namespace net = plat::net;

namespace {

// The platform's TCP functions are tested with real sockets, both ends living in this process on
// 127.0.0.1. One test dials in with plain sockets and follows the accepting side through its
// polled events; the other connects with ConnectStart and ConnectPoll and looks at failures. The
// listener is shared by the whole process and has no handle, so each test opens it first and
// closes it when done with it.
int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Another program may hold a port, so 47311 to 47399 are tried in turn; 0 means that none could be
// opened.
uint16_t OpenListener() {
  for (uint16_t port = 47311; port < 47400; ++port)
    if (net::ListenOpen(port)) return port;
  return 0;
}

// Polls until an event comes or the time is up. The empty event returned at the end has Kind None,
// so callers can also use it to check that nothing happens.
net::ServerEvent NextEvent(int ms = 2000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    net::ServerEvent ev = net::PollServer();
    if (ev.Kind != net::ServerEventKind::None) return ev;
    net::WaitReadable(10);
  }
  return {};
}

}  // namespace

TEST(NetReal, ServerEventsAreLevelTriggeredAndIdsNeverReused) {
  uint16_t port = OpenListener();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(net::ListenIsOpen());
  EXPECT_FALSE(net::TestPort(port));  // taken by our own listener
  int a = Dial(port);
  ASSERT_GE(a, 0);
  net::ServerEvent ev = NextEvent();
  ASSERT_EQ(ev.Kind, net::ServerEventKind::New);
  EXPECT_EQ(ev.Server, 2);
  net::ConnId first = ev.Conn;
  EXPECT_EQ(net::RemoteIpv4(first), 0x0100007Fu);  // 127.0.0.1, first octet low
  ASSERT_EQ(send(a, "hello world", 11, 0), 11);
  ev = NextEvent();
  ASSERT_EQ(ev.Kind, net::ServerEventKind::Data);
  char buf[64];
  // Only 5 of the 11 bytes are read. The other 6 must cause a second Data event without the peer
  // sending more.
  EXPECT_EQ(net::Recv(first, buf, 5), 5);
  ev = NextEvent();  // the rest is reported again
  ASSERT_EQ(ev.Kind, net::ServerEventKind::Data);
  EXPECT_EQ(net::Recv(first, buf, 64), 6);
  EXPECT_EQ(net::Send(first, "x", 1), 1);
  close(a);
  ev = NextEvent();
  EXPECT_EQ(ev.Kind, net::ServerEventKind::Closed);
  EXPECT_EQ(ev.Conn, first);
  // a new connection gets a new id even though the kernel reuses the descriptor
  int b = Dial(port);
  ev = NextEvent();
  ASSERT_EQ(ev.Kind, net::ServerEventKind::New);
  // Ids only grow, so an old id kept somewhere cannot reach a newer connection on the same
  // descriptor.
  EXPECT_GT(ev.Conn, first);
  net::Close(ev.Conn);
  net::Close(ev.Conn);  // idempotent
  close(b);
  // Silence is the expected result and takes the full time, hence 200 ms instead of the default
  // 2000.
  EXPECT_EQ(NextEvent(200).Kind, net::ServerEventKind::None);  // nothing for a closed one
  net::ListenClose();
  EXPECT_FALSE(net::ListenIsOpen());
  EXPECT_TRUE(net::TestPort(port));
}

TEST(NetReal, ConnectsAndSendErrors) {
  uint16_t port = OpenListener();
  ASSERT_NE(port, 0);
  net::ConnId c = net::ConnectStart("127.0.0.1", port);
  ASSERT_NE(c, 0u);
  net::ConnectState st = net::ConnectState::Pending;
  // The connect finishes in the background; 200 polls with 5 ms between them give it about a
  // second.
  for (int i = 0; i < 200 && st == net::ConnectState::Pending; ++i) {
    st = net::ConnectPoll(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(st, net::ConnectState::Connected);
  net::ServerEvent ev = NextEvent();
  ASSERT_EQ(ev.Kind, net::ServerEventKind::New);
  // the accepted side goes away: sending fails with a fatal error and no signal
  net::Close(ev.Conn);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<char> big(65536, 'z');
  int r = 0;
  // The first sends can still succeed, because the kernel accepts bytes before the peer's reset
  // comes back. The loop goes on until one fails.
  for (int i = 0; i < 50 && r >= 0; ++i) r = net::Send(c, big.data(), static_cast<int>(big.size()));
  EXPECT_LT(r, 0);
  EXPECT_TRUE(net::IsFatal(net::LastError()));
  EXPECT_EQ(net::PollClient(c), net::ClientPoll::Closed);
  net::Close(c);
  net::ListenClose();
  // nothing listens there now: the failure is reported by the first poll
  net::ConnId refused = net::ConnectStart("127.0.0.1", port);
  st = net::ConnectState::Pending;
  for (int i = 0; i < 200 && st == net::ConnectState::Pending; ++i) {
    st = net::ConnectPoll(refused);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(st, net::ConnectState::Failed);
  net::Close(refused);
  net::ConnId bad = net::ConnectStart("not-an-address", 1);
  // Bad address text may give no id or an id whose connect fails; both are accepted as long as it
  // never reports Connected.
  if (bad) {
    EXPECT_NE(net::ConnectPoll(bad), net::ConnectState::Connected);
    net::Close(bad);
  }
}
