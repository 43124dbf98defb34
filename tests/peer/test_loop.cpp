// The Network thread's loop, the round robin and the timers.
#include "tests/peer/fixture.h"

// The loop is run here one pass at a time, without a thread or a real sleep. LoopState gets its
// wait and its engine clock as functions: waits are recorded in a list, and engine time moves only
// when a test changes engineNow. SetUp sets both remembered seconds to the present, so the first
// pass sees no time gone by. Tests of single timers skip the loop, set ctx.Clock themselves and
// call the timer functions directly.
class LoopTest : public EngineTest {
 protected:
  LoopState s;
  std::vector<int> waits;
  int32_t engineNow = 5000;
  void SetUp() override {
    EngineTest::SetUp();
    s.Idle = [this](int ms) { waits.push_back(ms); };
    s.EngineSeconds = [this] { return engineNow; };
    s.LastSecond = SecondsClock.load();
    s.LastEngineSecond = engineNow;
  }
};

TEST_F(LoopTest, IdleWaitFollowsTheBusyStreak) {
  // Without torrents a pass finds no work, so the wait depends on the streak alone.
  ctx.NetTorrents.clear();
  struct Row { int streak; int wait; };
  // The rows sit on both sides of each limit: 200 still waits 20 ms and 201 only 10; 500 waits 10
  // and 501 only 2. The longer the loop was busy, the shorter its first wait.
  for (Row r : {Row{0, 20}, Row{200, 20}, Row{201, 10}, Row{500, 10}, Row{501, 2}}) {
    s.BusyStreak = r.streak;
    waits.clear();
    Peer_LoopPass(ctx, s);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], r.wait) << r.streak;
    EXPECT_EQ(s.BusyStreak, 0);
  }
}

TEST_F(LoopTest, ThousandBusyPassesForceAShortWait) {
  ctx.NetTorrents.clear();
  ctx.BusyCredit = 0;
  s.BusyStreak = 999;
  // incoming data keep the pass busy
  ConnId c = net.Accept(Ip(10, 0, 0, 1));
  // This takes the event of the new connection, leaving the data fed below to the passes.
  net.PollServer();
  waits.clear();
  for (int i = 0; i < 2; ++i) {
    net.Feed(c, {0});
    Peer_LoopPass(ctx, s);
  }
  // Data arrive before both passes, yet one wait is recorded: a streak of 1000 forces it so that a
  // busy loop still yields.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], 2);
  EXPECT_EQ(s.BusyMax, 1000);
}

TEST_F(LoopTest, RoundRobinSkipsStoppedTorrents) {
  NetTorrent& stopped = AddTorrent(4, 16384, 4 * 16384);
  stopped.State = StateStopped;
  NetTorrent& seeding = AddTorrent(4, 16384, 4 * 16384);
  seeding.State = StateSeeding;
  PeerLink& a = Outgoing(Ip(10, 1, 0, 1));
  PeerLink& b = Outgoing(Ip(10, 1, 0, 2), &stopped);
  PeerLink& c = Outgoing(Ip(10, 1, 0, 3), &seeding);
  for (PeerLink* l : {&a, &b, &c})
    for (int i = 0; i < 3; ++i) Peer_SendControl(ctx, i == 0 ? *t : *t, *l, 4);
  // A torrent visited a second time has an empty queue by then, which keeps the send count of link
  // a at 1.
  for (int i = 0; i < 4; ++i) Peer_ServiceNextTorrent(ctx);
  // the three keep-alives leave together in one gathered send
  EXPECT_EQ(net.At(a.Connection).sendCalls, 1);
  EXPECT_EQ(net.TakeSent(a.Connection).size(), 12u);
  // The messages of the stopped torrent's link stay queued; only its state keeps them from being
  // sent.
  EXPECT_EQ(net.At(b.Connection).sendCalls, 0);
  EXPECT_GT(net.At(c.Connection).sendCalls, 0);
}

TEST_F(LoopTest, ClockBackwardsRunsThePassButNoTimers) {
  TorrentEntry e;
  // The entry carries the key of t, so the second pass pairs the two.
  e.Meta.InfoHash = t->Key;
  e.State = StateDownloading;
  e.Content = t->Content;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    Torrents.push_back(e);
  }
  PeerLink& l = Outgoing(Ip(10, 2, 0, 1));
  l.IdleTimer = 10;
  SecondsClock = SecondsClock.load() - 100;
  Peer_LoopPass(ctx, s);  // the wall clock moved back, the engine clock did not move
  EXPECT_EQ(l.IdleTimer, 10);
  engineNow += 5;
  // The wall clock moves by 1 and the engine clock by 5. IdleTimer goes from 10 to 15, so the
  // timers count engine seconds.
  SecondsClock = SecondsClock.load() + 1;
  Peer_LoopPass(ctx, s);
  EXPECT_EQ(l.IdleTimer, 15);
  EXPECT_EQ(ctx.Clock, engineNow);
  std::lock_guard<plat::Mutex> lk(TorrentListMutex);
  ASSERT_EQ(Torrents.size(), 1u);
  EXPECT_EQ(Torrents.front().PeerAddresses.size(), 1u);  // the link got its row
  // The list is global and would carry this entry into the next test.
  Torrents.clear();
}

TEST_F(LoopTest, KeepAliveOnOutgoingLinksOnce) {
  PeerLink& l = Outgoing(Ip(10, 3, 0, 1));
  Peer_AdvanceTimers(59, ctx);
  EXPECT_TRUE(l.SendQueue.empty());
  // 59 + 2 = 61 seconds pass the keep-alive limit, and the timer starts again from 0.
  Peer_AdvanceTimers(2, ctx);
  ASSERT_EQ(l.SendQueue.size(), 1u);
  EXPECT_EQ(l.SendQueue.front().Length(), 4);
  EXPECT_EQ(l.IdleTimer, 0);
  PeerLink& k = Outgoing(Ip(10, 3, 0, 2));
  Peer_AdvanceTimers(61, ctx);  // one jump: still one keep-alive
  EXPECT_EQ(k.SendQueue.size(), 1u);
  PeerLink& in = Incoming(Ip(10, 3, 0, 3));
  Peer_AdvanceTimers(119, ctx);
  EXPECT_NE(in.Connection, 0u);
  EXPECT_TRUE(in.SendQueue.empty());  // incoming links get no keep-alive
  // The incoming link has now been silent for 119 + 1 = 120 seconds, at which point it is closed.
  Peer_AdvanceTimers(1, ctx);
  EXPECT_EQ(in.Connection, 0u);
}

TEST_F(LoopTest, UnansweredRequestIsCancelledAfterSixtySeconds) {
  PeerLink& l = Outgoing(Ip(10, 4, 0, 1));
  ActivePiece p = PeerDownload_LayoutPiece(*t, 0, ctx.Clock);
  p.Blocks[0].Connection = l.Connection;
  p.Blocks[0].RequestTime = 1000;
  p.Blocks[0].Outstanding = {l.Connection};
  t->ActivePieces.push_back(p);
  // One request is recorded in the block, the torrent and the link; the three must agree, because
  // the timeout takes it back from each.
  t->RequestsInFlight = 1;
  l.InFlight = 1;
  // Asked at 1000, the request is exactly 60 seconds old here and stays. At 1061 it is cancelled.
  ctx.Clock = 1060;
  Peer_AdvanceTimers(1, ctx);
  EXPECT_EQ(t->RequestsInFlight, 1);
  ctx.Clock = 1061;
  Peer_AdvanceTimers(1, ctx);
  EXPECT_EQ(t->RequestsInFlight, 0);
  EXPECT_EQ(l.InFlight, 0);
  // With no connection the block is free to be requested again; the peer is told by a CANCEL, id
  // 8.
  EXPECT_EQ(t->ActivePieces.front().Blocks[0].Connection, 0u);
  ASSERT_FALSE(l.SendQueue.empty());
  EXPECT_EQ(l.SendQueue.front().Data[4], 8);
}

TEST_F(LoopTest, StalledLinksAndBackOff) {
  PeerLink& l = Outgoing(Ip(10, 5, 0, 1));
  l.LastAttempt = ctx.Clock;
  // A silence of 121 seconds is not enough by itself: the link must also have been connected for
  // more than 120.
  l.SilenceTimer = 121;
  Peer_DropStalled(ctx, *t, 0);
  EXPECT_NE(l.Connection, 0u);  // connected for 120 s or less
  ctx.Clock += 121;
  Peer_DropStalled(ctx, *t, 0);
  EXPECT_EQ(l.Connection, 0u);
  EXPECT_EQ(l.FailCount, 4);
  struct Row { int fails; int wait; };
  for (Row r : {Row{1, 120}, Row{2, 240}, Row{3, 480}, Row{4, 480}, Row{5, 600}, Row{6, 600},
                Row{7, 960}}) {
    l.FailCount = r.fails;
    // One second short of the wait is refused; the exact wait is enough.
    l.LastAttempt = ctx.Clock - r.wait + 1;
    EXPECT_EQ(Peer_CanReconnect(ctx, l), 0) << r.fails;
    l.LastAttempt = ctx.Clock - r.wait;
    EXPECT_EQ(Peer_CanReconnect(ctx, l), 1) << r.fails;
  }
  // After eight failures the address is refused although the 960 seconds of the last row are over.
  l.FailCount = 8;
  EXPECT_EQ(Peer_CanReconnect(ctx, l), 0);
  EXPECT_EQ(l.Active, 255);
}

TEST_F(LoopTest, IdleTorrentsAheadOfAnActiveOneDoNotSleep) {
  // 19 idle seeding torrents listed before the downloading one: once it had activity, a
  // whole lap passes without a wait, wherever it stands in the list.
  ctx.NetTorrents.clear();
  for (int i = 0; i < 19; ++i) AddTorrent(4, 16384, 4 * 16384).State = StateSeeding;
  NetTorrent& busy = AddTorrent(4, 16384, 4 * 16384);
  ctx.BusyCredit = 0;
  int passes = 0;
  waits.clear();
  // one lap to reach it, then it earns activity through sending a REQUEST
  for (; passes < 40; ++passes) {
    // Index 19 is the busy torrent behind the 19 idle ones, so the next pass will serve it.
    if (ctx.ServiceIndex == 19) {
      PeerLink& l = Outgoing(Ip(10, 8, 0, 1), &busy);
      Peer_QueueMessage(ctx, busy, l, Peer_BuildRequest(0, 0, 16384));
      // Waits during the first, idle lap are expected and must not count in the final check.
      waits.clear();
      Peer_LoopPass(ctx, s);  // the service of `busy` sends it: credit +4, activity
      break;
    }
    Peer_LoopPass(ctx, s);
  }
  // These 19 passes visit the idle torrents, one per pass, and none may wait.
  for (int i = 0; i < 19; ++i) Peer_LoopPass(ctx, s);
  EXPECT_TRUE(waits.empty());
}
