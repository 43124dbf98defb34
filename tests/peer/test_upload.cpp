// Upload slots and choking.
#include "tests/peer/fixture.h"

// Checks which links get an upload slot and how their requests are then answered. The tests build
// interested links on the fixture's torrent, either by feeding INTERESTED messages or by setting
// the flags directly, then call the rechoke, connect or service step and look at AmChoking, the
// pending connects or the bytes sent. Links are held by pointer or reference while further ones
// are added, so the torrent's link container must not move its elements.
class UploadTest : public EngineTest {
 protected:
  std::vector<PeerLink*> Interested(int n, int64_t base = 0) {
    std::vector<PeerLink*> v;
    for (int i = 0; i < n; ++i) {
      PeerLink& l = Incoming(Ip(10, 5, 0, i + 1));
      l.PeerInterested = 1;
      // With base 1000 and six links this gives 1000, 2000 up to 6000, so a later index is a
      // better giver. Base 0 leaves them all equal.
      l.Downloaded = base ? base * (i + 1) : 0;
      v.push_back(&l);
    }
    return v;
  }
  static int Unchoked(const std::vector<PeerLink*>& v) {
    int n = 0;
    for (PeerLink* l : v) n += l->AmChoking == 0;
    return n;
  }
};

TEST_F(UploadTest, InterestedPeersAreUnchokedWhileSlotsAreFree) {
  for (int i = 0; i < 5; ++i) {
    PeerLink& l = Incoming(Ip(10, 6, 0, i + 1));
    std::vector<uint8_t> m = Msg(1, 2);
    Feed(l, m);
    EXPECT_EQ(l.AmChoking, i < 3 ? 0 : 1) << i;  // 4 slots: three at once
  }
  PeerLink& first = t->PeerLinks.front();
  Feed(first, Msg(1, 3));  // NOT_INTERESTED: choked at once
  EXPECT_EQ(first.AmChoking, 1);
  // Byte 4 follows the four-byte length, so it is the message id, and 0 is CHOKE.
  EXPECT_EQ(first.SendQueue.back().Data[4], 0);
}

TEST_F(UploadTest, RechokeWhileDownloadingRewardsTheBestGivers) {
  // The counter outlives a single call, so it starts from a known value: three sorted rounds bring
  // it to 3 and the fourth sets it back to 0.
  RechokeSortedCount = 0;
  std::vector<PeerLink*> v = Interested(6, 1000);
  PeerUpload_Rechoke(ctx, *t);
  EXPECT_EQ(Unchoked(v), 4);
  // Four slots for six links leave out the two smallest givers, with 1000 and 2000.
  EXPECT_EQ(v[0]->AmChoking, 1);
  EXPECT_EQ(v[1]->AmChoking, 1);
  EXPECT_EQ(v[5]->AmChoking, 0);
  PeerUpload_Rechoke(ctx, *t);
  PeerUpload_Rechoke(ctx, *t);
  EXPECT_EQ(RechokeSortedCount, 3);
  PeerUpload_Rechoke(ctx, *t);  // the fourth is random
  EXPECT_EQ(RechokeSortedCount, 0);
  EXPECT_EQ(Unchoked(v), 4);
}

TEST_F(UploadTest, FewInterestedAreAllUnchokedAndSeedingShuffles) {
  std::vector<PeerLink*> two = Interested(2);
  PeerUpload_Rechoke(ctx, *t);
  EXPECT_EQ(Unchoked(two), 2);
  t->State = StateSeeding;
  std::vector<PeerLink*> more = Interested(4);
  more.insert(more.end(), two.begin(), two.end());
  PeerUpload_Rechoke(ctx, *t);
  // Six links now compete for four slots. Only the number is checked, since a shuffle may choose
  // any of them.
  EXPECT_EQ(Unchoked(more), 4);
}

TEST_F(UploadTest, SeedConnectNeverPicksASeed) {
  t->State = StateSeeding;
  PeerLink& s = NewLink(*t, Ip(10, 7, 0, 1));
  s.HandshakeDone = 1;
  // All ten pieces set makes this link a seed, which has nothing to ask of us.
  for (int i = 0; i < 10; ++i) Bitfield_Set(s.Bitfield, i, 1);
  PeerUpload_SeedConnect(ctx, *t);
  EXPECT_TRUE(PendingConnects.empty());
  PeerLink& p = NewLink(*t, Ip(10, 7, 0, 2));
  (void)p;
  // One call need not queue a connect, so up to 20 are allowed. Stopping at the first one keeps
  // the expected size at exactly 1.
  for (int i = 0; i < 20 && PendingConnects.empty(); ++i) PeerUpload_SeedConnect(ctx, *t);
  ASSERT_EQ(PendingConnects.size(), 1u);
  EXPECT_EQ(PendingConnects.front().Ip, "10.7.0.2");
}

// A peer that keeps far more requests open than the send queue holds is served in full and
// never dropped; what waits is held as small records, within a fixed bound.
TEST_F(UploadTest, DeepPipelineIsServedWithoutDroppingTheLink) {
  t->State = StateSeeding;
  for (int i = 0; i < 10; ++i) Bitfield_Set(t->Content.Bitfield, i, 1);
  t->Content.PiecesDone = 10;
  t->CacheCapacity = 4;
  std::vector<uint8_t> piece(262144);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7);
  Peer_CachePiece(*t, 0, piece);
  PeerLink& l = Incoming(Ip(10, 7, 0, 1));
  l.AmChoking = 0;
  l.PeerInterested = 1;
  const int asked = 1500;  // beyond the 1,000-message queue limit
  std::vector<uint8_t> burst;
  for (int i = 0; i < asked; ++i) {
    std::vector<uint8_t> m = Msg(13, 6, {0, static_cast<uint32_t>(i % 16) * 16384u, 16384});
    burst.insert(burst.end(), m.begin(), m.end());
  }
  Feed(l, burst);
  ASSERT_NE(l.Connection, 0u);
  EXPECT_LE(l.SendQueue.size(), static_cast<size_t>(kServeAhead));
  // No request may be lost: each of the 1500 is either a built message or a held record.
  EXPECT_EQ(l.SendQueue.size() + l.HeldRequests.size(), static_cast<size_t>(asked));
  ConnId c = l.Connection;
  // The pass limit turns a stalled queue into a failed check instead of an endless loop.
  for (int pass = 0; pass < 100000 && (!l.SendQueue.empty() || !l.HeldRequests.empty()); ++pass)
    Peer_ServiceNextTorrent(ctx);
  ASSERT_EQ(l.Connection, c);
  std::vector<uint8_t> sent = net.TakeSent(c);
  ASSERT_EQ(sent.size(), static_cast<size_t>(asked) * (13 + 16384));
  // Samples messages 0, 377, 754 and 1131 to show that order is kept. For 377, 377 % 16 is 9, so
  // begin must be 147456.
  for (int i = 0; i < asked; i += 377) {
    const uint8_t* m = sent.data() + static_cast<size_t>(i) * (13 + 16384);
    uint32_t begin = Peer_ReadU32(m + 9);
    EXPECT_EQ(begin, static_cast<uint32_t>(i % 16) * 16384u);
    EXPECT_EQ(m[13 + 5], piece[begin + 5]);
  }
  // Past the record bound requests are ignored, the link stays; a choke discards them.
  burst.clear();
  // At least 100 more than the send queue and the held records can take together.
  for (int i = 0; i < kMaxHeldRequests + kServeAhead + 100; ++i) {
    std::vector<uint8_t> m = Msg(13, 6, {0, 0, 16384});
    burst.insert(burst.end(), m.begin(), m.end());
  }
  Feed(l, burst);
  EXPECT_EQ(l.Connection, c);
  EXPECT_EQ(l.HeldRequests.size(), static_cast<size_t>(kMaxHeldRequests));
  Peer_SendControl(ctx, *t, l, 0);
  EXPECT_TRUE(l.HeldRequests.empty());
}
