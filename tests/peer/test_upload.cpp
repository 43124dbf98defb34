// Upload slots and choking.
#include "tests/peer/fixture.h"

class UploadTest : public EngineTest {
 protected:
  std::vector<PeerLink*> Interested(int n, int64_t base = 0) {
    std::vector<PeerLink*> v;
    for (int i = 0; i < n; ++i) {
      PeerLink& l = Incoming(Ip(10, 5, 0, i + 1));
      l.PeerInterested = 1;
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
  EXPECT_EQ(first.SendQueue.back().Data[4], 0);
}

TEST_F(UploadTest, RechokeWhileDownloadingRewardsTheBestGivers) {
  RechokeSortedCount = 0;
  std::vector<PeerLink*> v = Interested(6, 1000);
  PeerUpload_Rechoke(ctx, *t);
  EXPECT_EQ(Unchoked(v), 4);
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
  EXPECT_EQ(Unchoked(more), 4);
}

TEST_F(UploadTest, SeedConnectNeverPicksASeed) {
  t->State = StateSeeding;
  PeerLink& s = NewLink(*t, Ip(10, 7, 0, 1));
  s.HandshakeDone = 1;
  for (int i = 0; i < 10; ++i) Bitfield_Set(s.Bitfield, i, 1);
  PeerUpload_SeedConnect(ctx, *t);
  EXPECT_TRUE(PendingConnects.empty());
  PeerLink& p = NewLink(*t, Ip(10, 7, 0, 2));
  (void)p;
  for (int i = 0; i < 20 && PendingConnects.empty(); ++i) PeerUpload_SeedConnect(ctx, *t);
  ASSERT_EQ(PendingConnects.size(), 1u);
  EXPECT_EQ(PendingConnects.front().Ip, "10.7.0.2");
}
