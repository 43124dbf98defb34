/*
 * Announces over UDP to a scripted loopback tracker and checks the datagrams it receives as well
 * as the state its answers leave in the torrent list. An exchange has two rounds: the connect
 * request, which the handler sees as index 0, and the announce, index 1, which must carry the
 * connection id from the first answer. Replies are built from the request just received, because
 * the transaction id in it has to be echoed. Each case has its own server, so the index starts at
 * 0 again.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/tracker/tracker_test_util.h"
#include "tracker/udp_announce.h"

using namespace trtest;

namespace {

class UdpAnnounce : public TrackerTest {};

// The low bytes of v with the highest first, filled from the end: Be(1800, 4) is 00 00 07 08.
std::string Be(uint64_t v, int bytes) {
  std::string s(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}

// Eight different bytes, so a swapped or shifted copy would not match.
const std::string kConnId = "\x11\x22\x33\x44\x55\x66\x77\x88";

// 16 bytes: action 0, the transaction id from bytes 12 to 15 of the request, and the connection
// id.
std::string ConnectReply(const std::string& connectRequest) {
  return Be(0, 4) + connectRequest.substr(12, 4) + kConnId;
}

// A head of 20 bytes, then 6 for each peer. Leechers come before seeders on the wire.
std::string AnnounceReply(const std::string& announce, int interval, int leechers, int seeders,
                          const std::string& peers) {
  return Be(1, 4) + announce.substr(12, 4) + Be(interval, 4) + Be(leechers, 4) + Be(seeders, 4) +
         peers;
}

std::string UdpUrl(const UdpServer& s) {
  return "udp://127.0.0.1:" + std::to_string(s.Port()) + "/announce";
}

}  // namespace

TEST_F(UdpAnnounce, PacketsAreLaidOutByteForByte) {
  UdpServer server([](const std::string& in, int i) -> std::vector<std::string> {
    if (i == 0) return {ConnectReply(in)};
    return {AnnounceReply(in, 1800, 4, 5, Compact({{"10.2.3.4", 6881}}))};
  });
  std::string url = UdpUrl(server);
  AddTorrent({url});
  // The values are chosen to differ, so fields in the wrong place show up. Of the total size of
  // 1000 set by AddTorrent, 400 are done, so 600 are left.
  WithTracker(url, [](TorrentEntry& t, TrackerInfo& tr) {
    tr.Uploaded = 0x0102030405060708LL;
    tr.Downloaded = 77;
    t.Content.BytesDone = 400;
  });
  EXPECT_EQ(Announce(url), 1);
  auto got = server.Received();
  ASSERT_EQ(got.size(), 2u);
  const std::string& c = got[0];
  ASSERT_EQ(c.size(), 16u);
  EXPECT_EQ(c.substr(0, 12), Be(0x41727101980ULL, 8) + Be(0, 4));
  uint32_t tid = 0;
  // Copied without swapping, so on a little-endian machine the limit below concerns the last of
  // the four bytes.
  std::memcpy(&tid, c.data() + 12, 4);  // host order
  EXPECT_LE(tid, 2147483647u);
  const std::string& a = got[1];
  // 98 bytes: connection id 8, action 4, transaction id 4, info hash 20, peer id 20, downloaded,
  // left and uploaded 8 each, then four fields of 4 and the port in 2.
  ASSERT_EQ(a.size(), 98u);
  EXPECT_EQ(a.substr(0, 8), kConnId);
  EXPECT_EQ(a.substr(8, 4), Be(1, 4));
  // The announce goes on using the transaction id of the connect.
  EXPECT_EQ(a.substr(12, 4), c.substr(12, 4));
  EXPECT_EQ(a.substr(16, 20), std::string(20, '\xAA'));
  EXPECT_EQ(a.substr(36, 20), LocalPeerId);
  EXPECT_EQ(a.substr(56, 8), Be(77, 8));
  EXPECT_EQ(a.substr(64, 8), Be(600, 8));
  EXPECT_EQ(a.substr(72, 8), Be(0x0102030405060708ULL, 8));
  EXPECT_EQ(a.substr(80, 4), Be(2, 4));  // started
  EXPECT_EQ(a.substr(84, 4), Be(0, 4));
  EXPECT_EQ(a.substr(88, 4), Be(0x0012ABCD, 4));
  EXPECT_EQ(a.substr(92, 4), Be(200, 4));
  EXPECT_EQ(a.substr(96, 2), Be(40001, 2));

  TrackerInfo tr = TrackerCopy(url);
  EXPECT_EQ(tr.StatusText, "");
  EXPECT_EQ(tr.AckEvent, EventStarted);
  EXPECT_EQ(tr.Interval, 1800);
  EXPECT_EQ(tr.Seeders, 5);
  EXPECT_EQ(tr.Leechers, 4);
  ASSERT_EQ(PeersOf().size(), 1u);
  EXPECT_EQ(PeersOf().front().Ip, "10.2.3.4");

  // Event numbers on the wire: none 0, completed 1, started 2, stopped 3.
  const uint8_t wire[4] = {0, 2, 3, 1};
  for (uint8_t ev = 0; ev < 4; ++ev) {
    AnnounceRequest r;
    r.Event = ev;
    uint8_t pkt[98];
    // The builder takes the transaction and connection ids from the connect reply, so one made
    // from the earlier request is enough.
    std::string reply = ConnectReply(c);
    UdpTracker_BuildAnnounce(reinterpret_cast<const uint8_t*>(reply.data()), r, pkt);
    // Byte 83 is the low end of the event field, which starts at 80.
    EXPECT_EQ(pkt[83], wire[ev]);
  }
}

TEST_F(UdpAnnounce, Outcomes) {
  using Handler = UdpServer::Handler;
  // An empty status stands for success. One datagram seen means the exchange ended at the connect;
  // two mean that the announce went out as well.
  struct Case {
    const char* name;
    Handler handler;
    std::string status;
    size_t peers;
    size_t datagramsSeen;
  };
  std::vector<Case> cases = {
      {"three peers and a partial entry",
       [](const std::string& in, int i) -> std::vector<std::string> {
         if (i == 0) return {ConnectReply(in)};
         // 18 bytes of peers and 4 left over: 22 / 6 gives 3 whole entries, and the rest is
         // ignored.
         return {AnnounceReply(in, 900, 1, 2, Compact({{"1.1.1.1", 1}, {"2.2.2.2", 2}, {"3.3.3.3", 3}}) + "abcd")};
       },
       "", 3, 2},
      {"no peers",
       [](const std::string& in, int i) -> std::vector<std::string> {
         if (i == 0) return {ConnectReply(in)};
         return {AnnounceReply(in, 900, 1, 2, "")};
       },
       "", 0, 2},
      {"foreign transaction id: no announce",
       [](const std::string& in, int) -> std::vector<std::string> {
         std::string r = ConnectReply(in);
         // Byte 4 is the first byte of the transaction id; the reply is otherwise well formed.
         r[4] ^= 0x55;
         return {r};
       },
       kTrUdpPacket, 0, 1},
      {"error reply",
       [](const std::string& in, int i) -> std::vector<std::string> {
         if (i == 0) return {ConnectReply(in)};
         // Action 3 is an error, and its text starts at byte 8.
         return {Be(3, 4) + in.substr(12, 4) + "not authorized, sorry!"};
       },
       "not authorized, sorry!", 0, 2},
      {"error reply with no text",
       [](const std::string& in, int i) -> std::vector<std::string> {
         if (i == 0) return {ConnectReply(in)};
         return {Be(3, 4) + in.substr(12, 4)};
       },
       kTrUdpFormat, 0, 2},
      {"error reply to the connect whose text ends at once",
       [](const std::string& in, int) -> std::vector<std::string> {
         // The text ends at the first NUL, so it counts as empty and the "x" behind it is not
         // used.
         return {Be(3, 4) + in.substr(12, 4) + std::string(1, '\0') + "x"};
       },
       kTrUdpFormat, 0, 1},
      {"announce reply of 8 bytes",
       [](const std::string& in, int i) -> std::vector<std::string> {
         if (i == 0) return {ConnectReply(in)};
         // Action and transaction id are right, but the rest of the 20-byte head is absent.
         return {Be(1, 4) + in.substr(12, 4)};
       },
       kTrUdpFormat, 0, 2},
      {"short datagram is never a success",
       [](const std::string& in, int) -> std::vector<std::string> { return {ConnectReply(in).substr(0, 10)}; },
       kTrUdpFormat, 0, 1},
      {"tiny datagram",
       [](const std::string&, int) -> std::vector<std::string> { return {"abc"}; },
       kTrUdpPacket, 0, 1},
      {"datagrams are joined until the minimum",
       [](const std::string& in, int i) -> std::vector<std::string> {
         if (i == 0) {
           std::string r = ConnectReply(in);
           // 6 and 10 bytes: neither part reaches the 16 a connect reply needs, together they do.
           return {r.substr(0, 6), r.substr(6)};
         }
         return {AnnounceReply(in, 900, 1, 2, "")};
       },
       "", 0, 2},
      {"silence", [](const std::string&, int) -> std::vector<std::string> { return {}; }, kTrNoUdpReply, 0, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetGlobals();
    UdpServer server(c.handler);
    std::string url = UdpUrl(server);
    AddTorrent({url});
    Announce(url);
    TrackerInfo tr = TrackerCopy(url);
    EXPECT_EQ(tr.StatusText, c.status);
    EXPECT_EQ(PeersOf().size(), c.peers);
    // The server stores a datagram before it calls the handler, so whatever was answered is
    // already in the list.
    EXPECT_EQ(server.Received().size(), c.datagramsSeen);
    // Any UDP failure counts as no connection: the started event stays for the next try.
    bool ok = c.status.empty();
    EXPECT_EQ(tr.FailCount, ok ? 0 : 1);
    EXPECT_EQ(tr.PendingEvent, ok ? EventNone : EventStarted);
    EXPECT_EQ(tr.AckEvent, ok ? EventStarted : EventNone);
  }
}

TEST_F(UdpAnnounce, ClosedPortGivesTheSystemText) {
  // The URL outlives the server in the inner block, whose end closes the port. Linux then reports
  // the refused datagram as an error on the socket, so the status is the system's text and not the
  // one for a missing reply.
  std::string url;
  {
    UdpServer gone([](const std::string&, int) -> std::vector<std::string> { return {}; });
    url = UdpUrl(gone);
  }
  AddTorrent({url});
  Announce(url);
  EXPECT_EQ(TrackerCopy(url).StatusText, Tracker_ErrorText(ECONNREFUSED));
  EXPECT_EQ(TrackerCopy(url).FailCount, 1);
}

TEST_F(UdpAnnounce, RealTimings) {
  // Replaces the short waits of the fixture with the defaults; TearDown puts the defaults back
  // too.
  Tracker_Timings() = TrackerTimings();
  UdpServer server([](const std::string& in, int i) -> std::vector<std::string> {
    if (i == 0) return {ConnectReply(in)};
    return {AnnounceReply(in, 1800, 0, 1, "")};
  });
  std::string url = UdpUrl(server);
  AddTorrent({url});
  uint64_t t0 = NowMs();
  Announce(url);
  uint64_t took = NowMs() - t0;
  EXPECT_EQ(TrackerCopy(url).StatusText, "");
  // Together the two pauses last at least 1600 ms, about 800 ms each.
  EXPECT_GE(took, 1600u);  // two fixed pauses before the reads
  EXPECT_LT(took, 3000u);
}
