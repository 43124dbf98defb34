// The download scheduler and endgame.
#include "tests/peer/fixture.h"

// Adds peers that are ready to serve, so a test can call the scheduler directly without exchanging
// handshake, bitfield or unchoke messages first.
class DownloadTest : public EngineTest {
 protected:
  PeerLink& Seed(uint32_t ip, int rate = 0) {
    // Outgoing attaches the link to the current t, and the bitfield is sized for that torrent. A
    // test using another torrent has to switch t before calling this.
    PeerLink& l = Outgoing(ip);
    for (int32_t i = 0; i < t->Content.PieceCount; ++i) Bitfield_Set(l.Bitfield, i, 1);
    l.AmInterested = 1;
    l.PeerChoking = 0;
    l.DownRate = rate;
    return l;
  }
};

TEST_F(DownloadTest, BlockLayout) {
  // The total of 100000 bytes leaves 1696 for piece 3, hence a single short block. A full piece of
  // 32768 splits into two blocks of 16384.
  NetTorrent& x = AddTorrent(4, 32768, 3 * 32768 + 1696);
  ActivePiece last = PeerDownload_LayoutPiece(x, 3, 1);
  ASSERT_EQ(last.Blocks.size(), 1u);
  EXPECT_EQ(last.Blocks[0].Length, 1696);
  ActivePiece full = PeerDownload_LayoutPiece(x, 0, 1);
  ASSERT_EQ(full.Blocks.size(), 2u);
  EXPECT_EQ(full.Blocks[1].Offset, 16384);
  EXPECT_EQ(full.Blocks[1].Length, 16384);
  NetTorrent& one = AddTorrent(1, 16384, 1000);
  EXPECT_EQ(PeerDownload_LayoutPiece(one, 0, 1).Blocks.size(), 1u);
}

TEST_F(DownloadTest, StepsRequestFromAnUnchokingPeer) {
  Bitfield_Set(t->Content.Bitfield, 9, 1);  // the short last piece is held: 16 blocks per piece
  t->Content.PiecesDone = 1;
  PeerLink& l = Seed(Ip(10, 0, 0, 1));
  // Each step does one thing: the first opens a piece and the next five send one request each.
  // That fills the link's starting pipeline of 5, so the seventh step finds nothing to do and
  // returns 0.
  EXPECT_EQ(PeerDownload_Step(ctx, *t), 1);  // a new piece
  ASSERT_EQ(t->ActivePieces.size(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(PeerDownload_Step(ctx, *t), 1);
  EXPECT_EQ(l.InFlight, 5);
  EXPECT_EQ(PeerDownload_Step(ctx, *t), 0);  // pipeline full
  EXPECT_EQ(t->RequestsInFlight, 5);
  t->RequestsInFlight = 80;
  size_t queued = l.SendQueue.size();
  EXPECT_EQ(PeerDownload_Step(ctx, *t), 0);
  EXPECT_EQ(l.SendQueue.size(), queued);
}

TEST_F(DownloadTest, InterestIsDeclaredAndRepeatedWhileChoked) {
  PeerLink& l = Outgoing(Ip(10, 0, 0, 2));
  Bitfield_Set(l.Bitfield, 4, 1);
  // The peer has the piece but is choking, so it cannot be chosen. Asking still has an effect: it
  // marks us interested and queues the message that tells the peer.
  EXPECT_EQ(PeerDownload_ChoosePeer(ctx, *t, 4), nullptr);
  EXPECT_EQ(l.AmInterested, 1);
  ASSERT_EQ(l.SendQueue.size(), 1u);
  EXPECT_EQ(PeerDownload_ChoosePeer(ctx, *t, 4), nullptr);  // records the time
  EXPECT_EQ(l.InterestTime, ctx.Clock);
  // The repeat needs more than 30 clock units since InterestTime. At 1030 nothing is sent, and at
  // 1031 a second message joins the queue.
  ctx.Clock += 30;
  PeerDownload_ChoosePeer(ctx, *t, 4);
  EXPECT_EQ(l.SendQueue.size(), 1u);
  ctx.Clock += 1;
  PeerDownload_ChoosePeer(ctx, *t, 4);
  EXPECT_EQ(l.SendQueue.size(), 2u);
}

TEST_F(DownloadTest, SerialOrderTakesTheLowestPieceSomePeerHas) {
  Settings.SerialLoadPiece = 1;
  PeerLink& l = Outgoing(Ip(10, 0, 0, 3));
  Bitfield_Set(t->Content.Bitfield, 0, 1);
  Bitfield_Set(l.Bitfield, 4, 1);
  Bitfield_Set(l.Bitfield, 6, 1);
  // Piece 0 is held and pieces 1 to 3 are offered by nobody, so 4 is the lowest candidate. Once 4
  // is active it is passed over as well and 6 follows.
  EXPECT_EQ(PeerDownload_ChooseNewPiece(ctx, *t), 4);
  t->ActivePieces.push_back(PeerDownload_LayoutPiece(*t, 4, ctx.Clock));
  EXPECT_EQ(PeerDownload_ChooseNewPiece(ctx, *t), 6);
  Settings.SerialLoadPiece = 0;
}

TEST_F(DownloadTest, PipelinesFollowTheRates) {
  PeerLink& fast = Seed(Ip(10, 0, 0, 4), 50 * 1024);
  PeerLink& slow = Seed(Ip(10, 0, 0, 5), 5 * 1024);
  PeerLink& idle = Seed(Ip(10, 0, 0, 6), 0);
  // The pipeline grows with the download rate but does not fall below 1, so even the idle peer can
  // be given a request and show that it has become faster.
  PeerDownload_AdjustPipelines(*t);
  EXPECT_EQ(fast.Pipeline, 10);
  EXPECT_EQ(slow.Pipeline, 1);
  EXPECT_EQ(idle.Pipeline, 1);
}

TEST_F(DownloadTest, ExpiredPieceCancelsAndCountersReturnToZero) {
  Bitfield_Set(t->Content.Bitfield, 9, 1);
  t->Content.PiecesDone = 1;
  PeerLink& l = Seed(Ip(10, 0, 0, 7));
  PeerDownload_Step(ctx, *t);
  for (int i = 0; i < 3; ++i) PeerDownload_Step(ctx, *t);
  EXPECT_EQ(t->RequestsInFlight, 3);
  // The piece was opened at clock 1000, so at 1241 it has run out of time. Dropping it must return
  // its three open requests to both the torrent's and the link's counter, or the pipeline would
  // stay partly blocked.
  ctx.Clock += 241;
  PeerDownload_ExpirePieces(ctx, *t);
  EXPECT_TRUE(t->ActivePieces.empty());
  EXPECT_EQ(t->RequestsInFlight, 0);
  EXPECT_EQ(l.InFlight, 0);
}

TEST_F(DownloadTest, EndgameDuplicatesAndCancels) {
  NetTorrent& x = AddTorrent(2, 16384, 2 * 16384);
  // Seed works on t, so it has to point at the new torrent before any links are made.
  t = &x;
  Bitfield_Set(x.Content.Bitfield, 0, 1);
  x.Content.PiecesDone = 1;
  PeerLink& first = Seed(Ip(10, 1, 0, 1));
  first.Pipeline = 1;
  std::vector<PeerLink*> others;
  for (int i = 0; i < 6; ++i) others.push_back(&Seed(Ip(10, 1, 0, 10 + i), 1000 * (i + 1)));
  others[5]->InFlight = static_cast<int16_t>(others[5]->Pipeline + 8);  // full: no duplicate
  others[4]->PeerChoking = 1;                                           // choking: none
  // piece 1 in progress, its only block requested from `first`
  ActivePiece p = PeerDownload_LayoutPiece(x, 1, ctx.Clock);
  // Sets up one open request by hand. The block's Outstanding list, the torrent's counter and the
  // link's counter must all agree on it, because the test later expects every count to return to
  // zero.
  p.Blocks[0].Connection = first.Connection;
  p.Blocks[0].RequestTime = ctx.Clock;
  p.Blocks[0].Outstanding = {first.Connection};
  x.ActivePieces.push_back(p);
  x.RequestsInFlight = 1;
  first.InFlight = 1;
  // No free block is left to request, so the step returns 0, yet it switches to endgame and sends
  // duplicates of the open request. Of the six extra peers, one is full and one is choking, which
  // leaves exactly others[0] to others[3].
  EXPECT_EQ(PeerDownload_Step(ctx, x), 0);
  EXPECT_EQ(x.Endgame, 1);
  int dups = 0;
  for (PeerLink* o : others) dups += o->InFlight > 0 && o != others[5];
  EXPECT_EQ(dups, 4);
  EXPECT_EQ(others[3]->InFlight, 1);  // the fastest eligible ones
  EXPECT_EQ(others[0]->InFlight, 1);
  EXPECT_EQ(others[4]->InFlight, 0);
  EndgameMode_Enter(ctx, x);  // a second time changes nothing
  EXPECT_EQ(others[0]->InFlight, 1);
  // a duplicate arrives first: accepted, every other open request cancelled
  std::vector<uint8_t> m = Msg(9 + 16384, 7, {1, 0}, 16384);
  // The block comes from others[2], so the original request and the three remaining duplicates
  // have to be withdrawn. The cancel for the first peer is what fills its SendQueue.
  Peer_ProcessMessages(ctx, x, *others[2], m.data(), static_cast<int>(m.size()));
  // the piece fails its (dummy) hash and goes back to free blocks; every counter is back to 0
  EXPECT_EQ(x.RequestsInFlight, 0);
  for (PeerLink* o : others) EXPECT_EQ(o->InFlight, others[5] == o ? o->Pipeline + 8 : 0);
  EXPECT_EQ(first.InFlight, 0);
  EXPECT_FALSE(first.SendQueue.empty());
}

TEST_F(DownloadTest, StopAndRestartLeaveNoCountsBehind) {
  PeerLink& a = Seed(Ip(10, 2, 0, 1));
  PeerLink& b = Seed(Ip(10, 2, 0, 2));
  a.Pipeline = b.Pipeline = 10;
  // Piece 9 is not held here and has a single block, so the number of requests made depends on the
  // pieces chosen. The test therefore asks just for more than zero.
  for (int i = 0; i < 12; ++i) PeerDownload_Step(ctx, *t);
  EndgameMode_Enter(ctx, *t);
  ASSERT_GT(t->RequestsInFlight, 0);
  TorrentEntry e;
  // Stopping writes the torrent's state into e, which the restart below reads back. The link
  // objects remain in place but lose their connection, handshake and bitfield, so nothing from the
  // old session is counted again.
  Peer_StopNetTorrent(ctx, *t, 0, &e);
  EXPECT_EQ(t->RequestsInFlight, 0);
  EXPECT_EQ(t->Endgame, 0);
  EXPECT_TRUE(t->ActivePieces.empty());
  for (PeerLink* l : {&a, &b}) {
    EXPECT_EQ(l->Connection, 0u);
    EXPECT_EQ(l->InFlight, 0);
    EXPECT_EQ(l->HandshakeDone, 0);
    EXPECT_EQ(Bitfield_CountSet(l->Bitfield, 10), 0);
  }
  Peer_RestartNetTorrent(ctx, *t, e);
  EXPECT_EQ(ctx.ConnectionCount, 0);
  EXPECT_EQ(t->ConnectionCount, 0);
}
