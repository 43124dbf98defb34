// Send queue, sending and the receive buffer.
#include "tests/peer/fixture.h"

// These tests work on one link's send queue and receive buffer by calling the peer functions
// directly against the fixture's simulated network, with no loop running. Peer_QueueMessage,
// Peer_SendControl and Peer_SendCancel fill SendQueue; Peer_FlushSendQueue then sends one slice
// per call, while Peer_SendGathered takes several messages at once. SendOffset carries the
// position inside the front message from one call to the next. The tests provoke partial and
// failed sends through sendLimit and sendError of the simulated connection.
class LinkTest : public EngineTest {};

TEST_F(LinkTest, QueueHoldsAThousandMessages) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 1));
  for (int i = 0; i < 999; ++i) ASSERT_EQ(Peer_SendControl(ctx, *t, l, 4), 1);
  EXPECT_EQ(Peer_SendControl(ctx, *t, l, 4), 1);  // the 1000th
  EXPECT_EQ(l.SendQueue.size(), 1000u);
  // The id is saved first because the drop zeroes l.Connection, and the socket can then be checked
  // only by its own id.
  ConnId c = l.Connection;
  EXPECT_EQ(Peer_SendControl(ctx, *t, l, 4), 0);  // the 1001st drops the link
  EXPECT_EQ(l.Connection, 0u);
  EXPECT_TRUE(l.SendQueue.empty());
  EXPECT_FALSE(net.Open(c));
  EXPECT_EQ(ctx.ConnectionCount, 0);
  EXPECT_EQ(t->ConnectionCount, 0);
}

TEST_F(LinkTest, LargeMessageGoesInChunksOf32767) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 2));
  std::vector<uint8_t> big(40000, 1);
  // Byte 4 follows the four-byte length prefix and holds the message id; 7 is PIECE, the kind
  // whose bytes show up in UpBytes below.
  big[4] = 7;
  Peer_QueueMessage(ctx, *t, l, big);
  Peer_SendControl(ctx, *t, l, 1);
  int32_t credit = 0;
  EXPECT_EQ(Peer_FlushSendQueue(ctx, *t, l, credit), 32767);
  EXPECT_EQ(Peer_FlushSendQueue(ctx, *t, l, credit), 7233);
  EXPECT_EQ(l.SendQueue.size(), 2u);  // removed only by the next call
  // This call first removes the finished 40000-byte message, then sends the five-byte control
  // message behind it.
  EXPECT_EQ(Peer_FlushSendQueue(ctx, *t, l, credit), 5);
  // Three calls sent data, but credit fits two finished messages at 4 each: the first chunk alone
  // earned nothing.
  EXPECT_EQ(credit, 8);
  EXPECT_EQ(l.UpBytes, 40000);
  EXPECT_EQ(net.TakeSent(l.Connection).size(), 40005u);
}

TEST_F(LinkTest, PartialSendsAndErrors) {
  PeerLink& l = Outgoing(Ip(10, 0, 0, 3));
  l.SendQueue.clear();
  std::vector<uint8_t> m(5000, 2);
  Peer_QueueMessage(ctx, *t, l, m);
  int32_t credit = 0;
  net.At(l.Connection).sendLimit = 1000;
  EXPECT_EQ(Peer_FlushSendQueue(ctx, *t, l, credit), 1000);
  EXPECT_EQ(l.SendOffset, 1000);
  // WouldBlock is temporary: the call returns -1 but link and offset stay, so sending can resume
  // at byte 1000. The errors in the loop below drop the link.
  net.At(l.Connection).sendError = plat::net::NetError::WouldBlock;
  EXPECT_EQ(Peer_FlushSendQueue(ctx, *t, l, credit), -1);
  EXPECT_EQ(l.SendOffset, 1000);
  EXPECT_NE(l.Connection, 0u);
  for (plat::net::NetError e : {plat::net::NetError::ConnReset, plat::net::NetError::BrokenPipe,
                                plat::net::NetError::NotConnected, plat::net::NetError::TimedOut}) {
    PeerLink& k = Outgoing(Ip(10, 0, 1, static_cast<int>(e)));
    Peer_SendControl(ctx, *t, k, 2);
    net.At(k.Connection).sendError = e;
    EXPECT_EQ(Peer_FlushSendQueue(ctx, *t, k, credit), -1);
    EXPECT_EQ(k.Connection, 0u) << static_cast<int>(e);
    EXPECT_EQ(k.SendOffset, 0);
  }
}

TEST_F(LinkTest, CancelJumpsBehindTheMessageBeingSent) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 4));
  Peer_SendCancel(ctx, *t, l, 1, 2, 3);
  ASSERT_EQ(l.SendQueue.size(), 1u);
  l.SendQueue.clear();
  uint8_t data[16384] = {};
  Peer_QueueMessage(ctx, *t, l, Peer_BuildPiece(0, 0, data, 16384));
  Peer_SendControl(ctx, *t, l, 1);
  Peer_SendControl(ctx, *t, l, 4);
  // With 100 bytes of the PIECE already out, putting anything in front of it would break the
  // stream in mid-message, so CANCEL goes to index 1, ahead of the waiting control messages.
  l.SendOffset = 100;
  Peer_SendCancel(ctx, *t, l, 5, 0, 16384);
  ASSERT_EQ(l.SendQueue.size(), 4u);
  EXPECT_EQ(l.SendQueue[1].Data[4], 8);
  // 17 = 4 length + 1 id + three 4-byte numbers for piece, offset and size.
  EXPECT_EQ(l.SendQueue[1].Length(), 17);
}

TEST_F(LinkTest, ReceiveBufferGrowsShrinksAndCaps) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 5));
  std::vector<uint8_t> bytes(1000, 0);
  Peer_AppendReceived(ctx, *t, l, bytes.data(), 1000);
  EXPECT_EQ(l.RecvSize, 1228);
  Peer_ConsumeReceived(l, 1000);
  Peer_AppendReceived(ctx, *t, l, bytes.data(), 50);
  // The buffer is sized to the data plus some room: 228 spare bytes for 1000 held, 80 for 50.
  EXPECT_EQ(l.RecvSize, 130);
  EXPECT_EQ(l.RecvUsed, 50);
  // A nearly full buffer is set up by hand. 399000 + 1000 bytes would make 400000, and the link is
  // dropped instead of growing further.
  l.RecvBuffer.assign(399100, 0);
  l.RecvSize = 399100;
  l.RecvUsed = 399000;
  Peer_AppendReceived(ctx, *t, l, bytes.data(), 1000);
  EXPECT_EQ(l.Connection, 0u);
}

TEST_F(LinkTest, DisconnectKeepsBitfieldAndHandshake) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 6));
  Bitfield_Set(l.Bitfield, 3, 1);
  l.FailCount = 3;
  l.InFlight = 4;
  Peer_Disconnect(ctx, *t, l);
  // What is known of the peer's pieces outlives the connection, while counters and buffers go back
  // to zero and PeerChoking to 1, the protocol's starting state.
  EXPECT_EQ(Bitfield_Get(l.Bitfield, 3), 1);
  EXPECT_EQ(l.HandshakeDone, 1);
  EXPECT_EQ(l.FailCount, 0);
  EXPECT_EQ(l.InFlight, 0);
  EXPECT_EQ(l.RecvSize, 0);
  EXPECT_EQ(l.PeerChoking, 1);
}

// What a service sends to a link goes in one gathered call: a partial send resumes at the
// right byte, sent messages leave the queue at once and the counters follow the bytes.
TEST_F(LinkTest, GatheredSendTakesTheQueueInOneCall) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 9));
  // Each PIECE is 16397 bytes: 4 length, 1 id, 4 piece index, 4 offset and 16384 data.
  std::vector<uint8_t> piece = Peer_BuildPiece(3, 0, std::vector<uint8_t>(16384, 5).data(), 16384);
  Peer_QueueMessage(ctx, *t, l, piece);
  Peer_QueueMessage(ctx, *t, l, piece);
  Peer_SendControl(ctx, *t, l, 1);
  ConnId c = l.Connection;
  net.At(c).sendLimit = 20000;  // the first slice whole, the second in part
  int32_t credit = 0;
  EXPECT_EQ(Peer_SendGathered(ctx, *t, l, credit), 20000);
  EXPECT_EQ(net.At(c).gatherCalls, 1);
  EXPECT_EQ(l.SendQueue.size(), 2u);
  // 20000 - 16397 = 3603 bytes of the second piece are out, so it is now the front message with
  // that offset.
  EXPECT_EQ(l.SendOffset, 20000 - 16397);
  EXPECT_EQ(credit, 4);
  net.At(c).sendLimit = 1 << 30;
  // The rest is 16397 - 3603 = 12794 bytes of the piece plus the 5-byte control message, 12799 in
  // all.
  EXPECT_EQ(Peer_SendGathered(ctx, *t, l, credit), 16397 - (20000 - 16397) + 5);
  EXPECT_TRUE(l.SendQueue.empty());
  EXPECT_EQ(l.SendOffset, 0);
  EXPECT_EQ(l.UpBytes, 2 * 16397);
  std::vector<uint8_t> want = Cat({piece, piece, Msg(1, 1)});
  // Comparing the whole stream shows that no byte was lost or sent twice where the partial send
  // resumed.
  EXPECT_EQ(net.TakeSent(c), want);
}
