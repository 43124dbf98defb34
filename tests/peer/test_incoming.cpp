// Incoming links, outgoing handshakes and connects.
#include <algorithm>

#include "tests/peer/fixture.h"

namespace {
std::vector<uint8_t> Handshake(const Sha1Bytes& hash, const char* id = "-LT2080-abcdefghijkl") {
  std::vector<uint8_t> h(68, 0);
  h[0] = 19;
  std::memcpy(h.data() + 1, "BitTorrent protocol", 19);
  std::memcpy(h.data() + 28, hash.data(), 20);
  std::memcpy(h.data() + 48, id, 20);
  return h;
}
}  // namespace

class IncomingTest : public EngineTest {
 protected:
  // A new connection sends `bytes` as its first data; true when it was accepted.
  bool Arrive(uint32_t ip, const std::vector<uint8_t>& bytes, ConnId* out = nullptr) {
    ConnId c = net.Accept(ip);
    net.PollServer();
    Peer_OnServerNew(ctx, c);
    Peer_OnServerData(ctx, c, bytes.data(), static_cast<int>(bytes.size()));
    if (out) *out = c;
    return net.Open(c);
  }
};

TEST_F(IncomingTest, AcceptAndRefuseTable) {
  t->State = StateSeeding;
  NetTorrent& paused = AddTorrent(10, 262144, 9LL * 262144 + 1000);
  paused.State = StatePaused;
  std::vector<uint8_t> good = Handshake(t->InfoHash);
  std::vector<uint8_t> badName = good;
  badName[3] = 'X';
  Sha1Bytes unknown{};
  unknown.fill(0x99);
  std::vector<uint8_t> emptyId = good;
  emptyId[48] = 0;
  struct Case { const char* name; std::vector<uint8_t> bytes; bool accepted; };
  std::vector<Case> cases = {
      {"valid", good, true},
      {"wrong protocol name", badName, false},
      {"67 bytes", {good.begin(), good.begin() + 67}, false},
      {"unknown info hash", Handshake(unknown), false},
      {"paused torrent", Handshake(paused.InfoHash), false},
      {"empty peer id", emptyId, false},
  };
  int n = 1;
  for (const Case& c : cases) EXPECT_EQ(Arrive(Ip(10, 2, 0, n++), c.bytes), c.accepted) << c.name;
  // the accepted one is answered with our handshake (no BITFIELD: nothing held)
  PeerLink& l = t->PeerLinks.back();
  EXPECT_EQ(l.Direction, 2);
  EXPECT_EQ(l.Port, 0);
  EXPECT_EQ(l.TrackerId, -1);
  EXPECT_EQ(l.PeerId, "-LT2080-abcdefghijkl");
  EXPECT_EQ(l.ReachedUs, 1);
  ASSERT_EQ(l.SendQueue.size(), 1u);
  EXPECT_EQ(l.SendQueue.front().Length(), 68);
}

TEST_F(IncomingTest, LimitsAndSameAddress) {
  Settings.MaxPeer = 2;
  std::vector<uint8_t> good = Handshake(t->InfoHash);
  PeerLink& out = Outgoing(Ip(10, 3, 0, 1));
  EXPECT_FALSE(Arrive(Ip(10, 3, 0, 1), good));  // an outgoing link to that address is open
  EXPECT_EQ(out.ReachedUs, 1);
  ConnId first = 0;
  EXPECT_TRUE(Arrive(Ip(10, 3, 0, 2), good, &first));
  EXPECT_FALSE(Arrive(Ip(10, 3, 0, 3), good));  // MaxPeer reached
  // a second connection from the same address replaces the first and keeps the bitfield
  PeerLink* l = nullptr;
  for (PeerLink& k : t->PeerLinks)
    if (k.IpNumber == Ip(10, 3, 0, 2)) l = &k;
  ASSERT_NE(l, nullptr);
  Bitfield_Set(l->Bitfield, 4, 1);
  Settings.MaxPeer = 3;
  ConnId second = 0;
  EXPECT_TRUE(Arrive(Ip(10, 3, 0, 2), good, &second));
  EXPECT_FALSE(net.Open(first));
  EXPECT_EQ(l->Connection, second);
  EXPECT_EQ(l->ReachedUs, 1);
  EXPECT_EQ(Bitfield_Get(l->Bitfield, 4), 1);
  EXPECT_EQ(t->ConnectionCount, 2);
}

TEST_F(IncomingTest, MaxConnectAllowsOneMore) {
  Settings.MaxConnect = 100;
  ctx.ConnectionCount = 100;
  EXPECT_TRUE(Arrive(Ip(10, 4, 0, 1), Handshake(t->InfoHash)));
  EXPECT_FALSE(Arrive(Ip(10, 4, 0, 2), Handshake(t->InfoHash)));
}

TEST_F(IncomingTest, BytesAfterTheHandshakeAreDispatched) {
  std::vector<uint8_t> bytes = Cat({Handshake(t->InfoHash), Msg(5, 4, {3}), Msg(1, 1)});
  EXPECT_TRUE(Arrive(Ip(10, 5, 0, 1), bytes));
  PeerLink& l = t->PeerLinks.back();
  EXPECT_EQ(Bitfield_Get(l.Bitfield, 3), 1);
  EXPECT_EQ(l.PeerChoking, 0);
}

TEST_F(IncomingTest, ClosedEventAndSilentConnections) {
  ConnId c = 0;
  EXPECT_TRUE(Arrive(Ip(10, 6, 0, 1), Handshake(t->InfoHash), &c));
  net.PeerClose(c);
  plat::net::ServerEvent ev = net.PollServer();
  ASSERT_EQ(ev.Kind, plat::net::ServerEventKind::Closed);
  Peer_OnServerDisconnect(ctx, c);
  EXPECT_EQ(ctx.ConnectionCount, 0);
  EXPECT_EQ(t->ConnectionCount, 0);
  EXPECT_EQ(t->PeerLinks.back().Connection, 0u);
  // a connection that never says anything is closed after 30 s
  ConnId silent = net.Accept(Ip(10, 6, 0, 2));
  net.PollServer();
  Peer_OnServerNew(ctx, silent);
  ctx.Clock += 29;
  Peer_CloseUnowned(ctx);
  EXPECT_TRUE(net.Open(silent));
  ctx.Clock += 1;
  Peer_CloseUnowned(ctx);
  EXPECT_FALSE(net.Open(silent));
}

TEST_F(IncomingTest, OutgoingHandshakeInTheFirstRead) {
  Bitfield_Set(t->Content.Bitfield, 1, 1);
  t->Content.PiecesDone = 1;
  PeerLink& l = Outgoing(Ip(10, 7, 0, 1));
  l.HandshakeDone = 0;
  net.Feed(l.Connection, Cat({Handshake(t->InfoHash), Msg(5, 4, {2})}));
  Peer_PollOutgoing(ctx, *t, l);
  EXPECT_EQ(l.HandshakeDone, 1);
  EXPECT_EQ(Bitfield_Get(l.Bitfield, 2), 1);
  ASSERT_EQ(l.SendQueue.size(), 1u);
  EXPECT_EQ(l.SendQueue.front().Data[4], 5);  // our BITFIELD
  // a split handshake drops the link, and so does a foreign info hash
  PeerLink& k = Outgoing(Ip(10, 7, 0, 2));
  k.HandshakeDone = 0;
  std::vector<uint8_t> hs = Handshake(t->InfoHash);
  net.Feed(k.Connection, {hs.begin(), hs.begin() + 40});
  Peer_PollOutgoing(ctx, *t, k);
  EXPECT_EQ(k.Connection, 0u);
  Sha1Bytes other{};
  PeerLink& m = Outgoing(Ip(10, 7, 0, 3));
  m.HandshakeDone = 0;
  net.Feed(m.Connection, Handshake(other));
  Peer_PollOutgoing(ctx, *t, m);
  EXPECT_EQ(m.Connection, 0u);
  // an outgoing link the peer closed is dropped at once
  PeerLink& z = Outgoing(Ip(10, 7, 0, 4));
  net.At(z.Connection).peerClosed = true;
  Peer_PollOutgoing(ctx, *t, z);
  EXPECT_EQ(z.Connection, 0u);
}

TEST_F(IncomingTest, ConnectRequestsAttemptsAndResults) {
  Settings.MaxPeer = 20;
  PeerLink& a = NewLink(*t, Ip(10, 8, 0, 1), 7001);
  PeerLink& b = NewLink(*t, Ip(10, 8, 0, 2), 7002);
  PeerLink& c = NewLink(*t, Ip(10, 8, 0, 3), 7003);
  net.SetConnectOutcome(b.Ip, 7002, plat::net::ConnectState::Failed);
  net.SetConnectOutcome(c.Ip, 7003, plat::net::ConnectState::Pending);
  int n = -1;
  Peer_QueueConnect(ctx, *t, a, &n);
  EXPECT_EQ(n, 0);
  Peer_QueueConnect(ctx, *t, a, &n);  // duplicate refused
  EXPECT_EQ(n, 1);
  Peer_QueueConnect(ctx, *t, b, nullptr);
  Peer_QueueConnect(ctx, *t, c, nullptr);
  EXPECT_EQ(PendingConnects.size(), 3u);
  Core_ProcessConnects(ctx);
  EXPECT_EQ(ConnectResults.size(), 2u);
  EXPECT_EQ(ConnectAttempts.size(), 1u);
  Peer_TakeConnectResults(ctx);
  EXPECT_EQ(a.Direction, 1);
  EXPECT_EQ(a.Pipeline, 5);
  ASSERT_EQ(a.SendQueue.size(), 1u);
  EXPECT_EQ(a.SendQueue.front().Length(), 68);
  EXPECT_EQ(b.FailCount, 1);
  EXPECT_EQ(b.LastAttempt, ctx.Clock);
  ctx.Clock += 9;
  Core_ProcessConnects(ctx);
  EXPECT_EQ(ConnectAttempts.size(), 1u);
  ctx.Clock += 1;
  Core_ProcessConnects(ctx);  // given up after 10 s
  EXPECT_TRUE(ConnectAttempts.empty());
  Peer_TakeConnectResults(ctx);
  EXPECT_EQ(c.FailCount, 1);
  EXPECT_EQ(ctx.ConnectionCount, 1);
}

TEST_F(IncomingTest, ConnectLimitsAndStopPurge) {
  Settings.MaxPeer = 20;
  for (int i = 0; i < 15; ++i) Outgoing(Ip(10, 9, 0, i + 1));
  for (int i = 0; i < 5; ++i) {
    PeerLink& l = NewLink(*t, Ip(10, 9, 1, i + 1), 7000);
    Peer_QueueConnect(ctx, *t, l, nullptr);
  }
  EXPECT_EQ(PendingConnects.size(), 5u);
  PeerLink& extra = NewLink(*t, Ip(10, 9, 2, 1), 7000);
  Peer_QueueConnect(ctx, *t, extra, nullptr);
  EXPECT_EQ(PendingConnects.size(), 5u);  // 15 + 5 reached MaxPeer
  ConnectAttemptCount = 21;
  PendingConnects.pop_back();
  Peer_QueueConnect(ctx, *t, extra, nullptr);
  EXPECT_EQ(PendingConnects.size(), 4u);
  ConnectAttemptCount = 20;
  Peer_QueueConnect(ctx, *t, extra, nullptr);
  EXPECT_EQ(PendingConnects.size(), 5u);
  // stopping purges requests, attempts and results of this torrent only
  ConnectAttemptCount = 0;
  NetTorrent& other = AddTorrent(4, 16384, 4 * 16384);
  PeerLink& o = NewLink(other, Ip(10, 9, 3, 1), 7000);
  Peer_QueueConnect(ctx, other, o, nullptr);
  Peer_StopNetTorrent(ctx, *t, 1, nullptr);
  ASSERT_EQ(PendingConnects.size(), 1u);
  EXPECT_EQ(PendingConnects.front().TorrentKey, other.Key);
  EXPECT_EQ(t->ConnectionCount, 0);
}

// Links that sent nothing beyond their handshake hold the torrent's slots only until someone
// new comes: after a short time the mute one gives way, a peer that spoke keeps its slot.
TEST_F(IncomingTest, MuteLinksGiveWayAtTheLimit) {
  Settings.MaxPeer = 3;
  std::vector<uint8_t> hs = Handshake(t->InfoHash);
  ConnId first = 0, spoke = 0, mute = 0;
  ASSERT_TRUE(Arrive(Ip(10, 3, 0, 1), hs, &first));
  ASSERT_TRUE(Arrive(Ip(10, 3, 0, 2), Cat({hs, Msg(1, 2)}), &spoke));  // INTERESTED
  ctx.Clock += 2;
  ASSERT_TRUE(Arrive(Ip(10, 3, 0, 3), Cat({hs, Msg(0, 0, {}, 0)}), &mute));  // a keep-alive only
  EXPECT_EQ(t->ConnectionCount, 3);
  EXPECT_FALSE(Arrive(Ip(10, 3, 0, 4), hs)) << "refused while the mute links are new";
  ctx.Clock += kMuteSeconds - 1;
  ConnId fresh = 0;
  EXPECT_TRUE(Arrive(Ip(10, 3, 0, 5), hs, &fresh));
  EXPECT_FALSE(net.Open(first)) << "the longest mute link went";
  EXPECT_TRUE(net.Open(spoke));
  EXPECT_TRUE(net.Open(mute));
  EXPECT_FALSE(Arrive(Ip(10, 3, 0, 6), hs)) << "the other mute link is not old enough yet";
  ctx.Clock += 2;
  EXPECT_TRUE(Arrive(Ip(10, 3, 0, 6), hs));
  EXPECT_FALSE(net.Open(mute));
  EXPECT_TRUE(net.Open(spoke));
  EXPECT_EQ(t->ConnectionCount, 3);

  // An outgoing candidate too: the scheduler's connect step frees a slot for it.
  ctx.Clock += kMuteSeconds;
  NewLink(*t, Ip(10, 3, 0, 9));
  for (int i = 0; i < 2; ++i) PeerDownload_ConnectStep(ctx, *t, 0);
  EXPECT_EQ(t->ConnectionCount, 2);
  std::lock_guard<plat::Mutex> lk(ConnectMutex);
  ASSERT_EQ(PendingConnects.size(), 1u);
  EXPECT_EQ(PendingConnects.front().Ip, "10.3.0.9");
}

// A flood of connections that never identify themselves holds a bounded number of sockets; the
// oldest give way, and a peer that then arrives and speaks is taken.
TEST_F(IncomingTest, UnidentifiedConnectionsAreCapped) {
  std::vector<ConnId> flood;
  for (int i = 0; i < kMaxUnowned + 50; ++i) {
    ConnId c = net.Accept(Ip(10, 8, i / 250, i % 250 + 1));
    net.PollServer();
    Peer_OnServerNew(ctx, c);
    flood.push_back(c);
    if (i % 10 == 9) ctx.Clock++;
  }
  EXPECT_EQ(ctx.Unowned.size(), static_cast<size_t>(kMaxUnowned));
  int open = 0;
  for (ConnId c : flood) open += net.Open(c);
  EXPECT_EQ(open, kMaxUnowned);
  EXPECT_FALSE(net.Open(flood.front()));
  EXPECT_TRUE(net.Open(flood.back()));
  EXPECT_TRUE(Arrive(Ip(10, 9, 0, 1), Handshake(t->InfoHash)));
  EXPECT_EQ(t->ConnectionCount, 1);
  EXPECT_LE(ctx.Unowned.size(), static_cast<size_t>(kMaxUnowned));
}

// A peer that closed its link before telling its pieces (one that keeps its own link to us
// when both sides dialled at once does so) is dialled again like a peer never reached, under
// the usual back-off; one that told them keeps the known-peer rule, which goes by its pieces.
class RedialTest : public IncomingTest {
 protected:
  // Dials the link; the peer sends `bytes` and closes.
  void DialAndClose(PeerLink& l, const std::vector<uint8_t>& bytes) {
    Peer_QueueConnect(ctx, *t, l, nullptr);
    Core_ProcessConnects(ctx);
    Peer_TakeConnectResults(ctx);
    ASSERT_NE(l.Connection, 0u);
    ConnId c = l.Connection;
    net.Feed(c, bytes);
    net.At(c).peerClosed = true;
    Peer_PollOutgoing(ctx, *t, l);
    Peer_PollOutgoing(ctx, *t, l);
    ASSERT_EQ(l.Connection, 0u);
  }
  // Connect requests for the link after some connect steps for piece 0 (both turns, twice).
  int Requests(const PeerLink& l) {
    for (int i = 0; i < 4; ++i) PeerDownload_ConnectStep(ctx, *t, 0);
    std::lock_guard<plat::Mutex> lk(ConnectMutex);
    return static_cast<int>(std::count_if(
        PendingConnects.begin(), PendingConnects.end(),
        [&](const ConnectRequest& r) { return r.Ip == l.Ip && r.Port == l.Port; }));
  }
  void ForgetRequests() {
    std::lock_guard<plat::Mutex> lk(ConnectMutex);
    PendingConnects.clear();
  }
};

TEST_F(RedialTest, ClosedBeforeTellingPiecesIsDialledAgain) {
  const std::vector<uint8_t> hs = Handshake(t->InfoHash);
  const std::vector<uint8_t> all = {0, 0, 0, 3, 5, 0xFF, 0xC0};     // pieces 0-9
  const std::vector<uint8_t> notFirst = {0, 0, 0, 3, 5, 0x7F, 0xC0};  // pieces 1-9
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> links;  // what the peer sends on each link before closing
    int requests;
  } cases[] = {
      {"a handshake only", {hs}, 1},
      {"a handshake and UNCHOKE", {Cat({hs, Msg(1, 1)})}, 1},
      {"every piece", {Cat({hs, all})}, 1},
      {"pieces without the wanted one", {Cat({hs, notFirst})}, 0},
      {"a HAVE of another piece", {Cat({hs, Msg(5, 4, {5})})}, 0},
      {"pieces on one link, nothing on the next", {Cat({hs, notFirst}), hs}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    t->PeerLinks.clear();
    PeerLink& l = NewLink(*t, Ip(10, 6, 0, 1), 7001);
    for (const auto& bytes : k.links) {
      DialAndClose(l, bytes);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(l.FailCount, 0);
    EXPECT_EQ(Requests(l), k.requests);
    ForgetRequests();
  }
  // A peer known only by its incoming link has no port to dial.
  t->PeerLinks.clear();
  ConnId c = 0;
  ASSERT_TRUE(Arrive(Ip(10, 6, 0, 3), hs, &c));
  net.PeerClose(c);
  Peer_OnServerDisconnect(ctx, c);
  ASSERT_EQ(t->PeerLinks.size(), 1u);
  EXPECT_EQ(Requests(t->PeerLinks.front()), 0);
}

TEST_F(RedialTest, BackOffHoldsForALinkThatToldNoPieces) {
  // The peer sends its handshake and then nothing: the link is dropped as stalled.
  PeerLink& l = NewLink(*t, Ip(10, 6, 0, 2), 7002);
  Peer_QueueConnect(ctx, *t, l, nullptr);
  Core_ProcessConnects(ctx);
  Peer_TakeConnectResults(ctx);
  int32_t dialled = ctx.Clock;
  net.Feed(l.Connection, Handshake(t->InfoHash));
  Peer_PollOutgoing(ctx, *t, l);
  ctx.Clock += 121;
  Peer_AdvanceTimers(121, ctx);
  Peer_DropStalled(ctx, *t, 0);
  ASSERT_EQ(l.Connection, 0u);
  ASSERT_EQ(l.FailCount, 4);
  ctx.Clock = dialled + 479;
  EXPECT_EQ(Requests(l), 0) << "within the back-off";
  ctx.Clock = dialled + 480;
  EXPECT_EQ(Requests(l), 1) << "after it, once";
}
