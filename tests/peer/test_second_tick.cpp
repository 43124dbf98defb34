// The per-second pass: records, the state table, rows and links, statistics, progress.
#include "tests/peer/fixture.h"

class SecondTickTest : public EngineTest {
 protected:
  std::vector<std::pair<int, int>> icons;
  int announces = 0;
  void SetUp() override {
    EngineTest::SetUp();
    Peer_Hooks().SetRowStateIcon = [this](int row, int image) { icons.push_back({row, image}); };
    Peer_Hooks().AnnounceCompleted = [this](TorrentEntry&) { ++announces; };
    ClearTorrents();
    RechokeTick = 1;
  }
  void TearDown() override {
    {
      std::lock_guard<plat::Mutex> lk(TorrentListMutex);
      Torrents.clear();
      GuiProgressList.clear();
    }
    EngineTest::TearDown();
  }
  void ClearTorrents() {
    {
      std::lock_guard<plat::Mutex> lk(TorrentListMutex);
      Torrents.clear();
      GuiProgressList.clear();
    }
    ctx.NetTorrents.clear();
  }
  TorrentEntry& Entry(int8_t state, const char* hashChar = "a") {
    TorrentEntry e;
    e.Meta.InfoHash = std::string(40, hashChar[0]);
    e.Meta.InfoHashBytes.fill(static_cast<uint8_t>(hashChar[0]));
    e.Meta.PieceLength = 16384;
    e.Meta.TotalSize = 4 * 16384;
    e.Meta.Pieces.resize(4);
    e.Meta.Files.push_back({});
    e.Meta.RawInfo = "d4:name4:namee";
    e.Content.TotalSize = e.Meta.TotalSize;
    e.Content.PieceCount = 4;
    e.Content.Bitfield.assign(Bitfield_Bytes(4), 0);
    e.State = state;
    e.DisplayName = "name";
    TrackerInfo ti;
    ti.TrackerId = 7;
    e.Trackers.push_back(ti);
    PeerAddress a;
    a.Ip = "10.0.0.1";
    a.IpNumber = static_cast<int32_t>(Ip(10, 0, 0, 1));
    a.Port = 6881;
    a.TrackerId = 7;
    e.PeerAddresses.push_back(a);
    Torrents.push_back(e);
    GuiProgressList.push_back({e.Meta.InfoHash, 0, -1});
    return Torrents.back();
  }
  void Tick() { Peer_SecondTick(ctx, 0); }
  // Two passes make the entry's record and its link; the link then connects and has sent `up`.
  PeerLink& SendingLink(int64_t up) {
    Tick();
    Tick();
    NetTorrent& nt = *ctx.NetTorrents[0];
    PeerLink& l = nt.PeerLinks.front();
    Peer_TakeConnection(ctx, nt, l, net.ConnectStart(l.Ip, l.Port), 1);
    l.UpBytes = up;
    return l;
  }
};

TEST_F(SecondTickTest, RecordIsMadeThenSyncedAndDropped) {
  TorrentEntry& e = Entry(StateDownloading);
  Tick();
  ASSERT_EQ(ctx.NetTorrents.size(), 1u);
  NetTorrent& nt = *ctx.NetTorrents[0];
  // The link comes from the entry's one peer row and the traffic record from its one tracker.
  EXPECT_EQ(nt.PeerLinks.size(), 1u);
  EXPECT_EQ(nt.Traffic.size(), 1u);
  EXPECT_EQ(nt.Name, "");  // filled by the first sync
  Tick();
  EXPECT_EQ(nt.Name, "name");
  EXPECT_EQ(NetStatus.load(), 1);
  e.RemovePending = 1;
  Tick();
  EXPECT_TRUE(ctx.NetTorrents.empty());
}

// After a failed restore the entry keeps only its saved values; running it would mean piece
// length 0 and a zero info hash that any peer could match.
TEST_F(SecondTickTest, EntryWithoutMetaGetsNoRecordAndKeepsItsState) {
  TorrentEntry& stub = Entry(StateDownloading, "b");
  // Only the hash text and the total size are put back; piece length, piece list and raw info stay
  // empty.
  stub.Meta = TorrentMeta{};
  stub.Meta.InfoHash = std::string(40, 'b');
  stub.Meta.TotalSize = 4 * 16384;
  TorrentEntry& seeding = Entry(StateSeeding, "c");
  seeding.Meta = stub.Meta;
  seeding.Meta.InfoHash = std::string(40, 'c');
  // A complete entry behind the two stubs shows that the pass skips them and carries on.
  Entry(StateDownloading, "d");
  Tick();
  // A second pass checks that a lacking record is not later taken for a change of state.
  Tick();
  ASSERT_EQ(ctx.NetTorrents.size(), 1u);
  EXPECT_EQ(ctx.NetTorrents[0]->Key, std::string(40, 'd'));
  EXPECT_EQ(stub.State, StateDownloading);
  EXPECT_EQ(seeding.State, StateSeeding);
  EXPECT_TRUE(icons.empty());
}

TEST_F(SecondTickTest, StateChangeTable) {
  TorrentEntry& e = Entry(StateDownloading);
  Tick();
  NetTorrent& nt = *ctx.NetTorrents[0];
  // the engine finished the download
  nt.State = StateSeeding;
  nt.Content.PiecesDone = 4;
  nt.Content.BytesDone = e.Content.TotalSize;
  Tick();
  EXPECT_EQ(e.State, StateSeeding);
  // Going from downloading to seeding is what triggers the announce, once.
  EXPECT_EQ(announces, 1);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0], std::make_pair(0, 21));
  EXPECT_EQ(e.Content.PiecesDone, 4);
  // Progress is counted in thousandths, so 1000 is a complete download.
  EXPECT_EQ(GuiProgressList.front().Progress, 1000);
  // stopped by the user, then started again
  e.State = StateStopped;
  // Here the change runs the other way: the user's choice in the entry is copied to the record.
  Tick();
  EXPECT_EQ(nt.State, StateStopped);
  e.State = StateSeeding;
  Tick();
  EXPECT_EQ(nt.State, StateSeeding);
  // a file error while seeding: the entry shows it and the record goes
  nt.State = StateError;
  Tick();
  EXPECT_EQ(e.State, StateError);
  EXPECT_EQ(icons.back(), std::make_pair(0, 25));
  EXPECT_TRUE(ctx.NetTorrents.empty());
  // Without a record nothing would refresh speed and piece rows, so they are cleared along with
  // it.
  EXPECT_EQ(e.DownSpeed, 0);
  EXPECT_TRUE(e.PieceRows.empty());
}

TEST_F(SecondTickTest, ErrorOfAPausedEntryIsReplaced) {
  TorrentEntry& e = Entry(StatePaused);
  Tick();
  ctx.NetTorrents[0]->State = StateError;
  Tick();
  ASSERT_EQ(ctx.NetTorrents.size(), 1u);
  // The paused entry wins over the record's error, unlike the seeding one above, which took the
  // error and lost its record.
  EXPECT_EQ(ctx.NetTorrents[0]->State, StatePaused);
  EXPECT_EQ(e.State, StatePaused);
}

TEST_F(SecondTickTest, IncomingPeerGetsARowAndStatistics) {
  TorrentEntry& e = Entry(StateDownloading);
  Tick();
  NetTorrent& nt = *ctx.NetTorrents[0];
  // SetUp emptied the record list, so the fixture's pointer is set to the live record.
  t = &nt;
  PeerLink& in = Incoming(Ip(10, 0, 0, 9), &nt);
  in.PeerId = "-LT2080-abcdefghijkl";
  in.ReachedUs = 1;
  in.PeerInterested = 1;
  in.AmChoking = 0;
  in.AmInterested = 1;
  in.Active = 1;
  in.ReqSent = 2;
  in.ReqRecv = 1;
  in.InFlight = 3;
  in.DownBytes = 1000;
  in.UpBytes = 500;
  in.TrackerId = 7;
  for (int i = 0; i < 4; ++i) Bitfield_Set(in.Bitfield, i, 1);
  Tick();
  // The entry's own row and a new one for the incoming peer. Its port is 0, since the port it
  // connected from says nothing about where it listens.
  ASSERT_EQ(e.PeerAddresses.size(), 2u);
  const PeerAddress& row = e.PeerAddresses.back();
  EXPECT_EQ(row.Port, 0);
  EXPECT_EQ(row.TrackerId, 7);
  // The digits 2080 in the peer id become 2.0.8; the last zero is left out.
  EXPECT_EQ(row.ClientName, "libtorrent 2.0.8");
  // A link whose peer reached us raises the status from the 1 seen in the first test to 2.
  EXPECT_EQ(NetStatus.load(), 2);
  // the second pass fills the display block from the link's counters
  in.Active = 1;
  // The counters stand for one pass and are set again for the second. That is why the tracker's
  // totals below are doubled: 2 x 1000 down and 2 x 500 up.
  in.ReqSent = 2;
  in.ReqRecv = 1;
  in.DownBytes = 1000;
  in.UpBytes = 500;
  Tick();
  const PeerAddress& r = e.PeerAddresses.back();
  // U: the peer is interested and not choked by us; d: we are interested in it; I: the link came
  // in.
  EXPECT_EQ(r.Flags, "UdI");
  // Three requests in flight, then two sent and one received.
  EXPECT_EQ(r.Requests, "(3) 2 | 1");
  EXPECT_EQ(r.Progress, 1000);
  EXPECT_EQ(e.Stats.ActiveSeeds, 1);
  EXPECT_EQ(e.Stats.SeedersTotal, 1);
  // We hold nothing and this peer holds all four pieces, which makes exactly one copy.
  EXPECT_FLOAT_EQ(e.Stats.Availability, 1.0f);
  EXPECT_EQ(e.Trackers.front().Downloaded, 2000);
  EXPECT_EQ(e.Trackers.front().Uploaded, 1000);
}

TEST_F(SecondTickTest, ProgressWaitsWhileItsLockIsBusy) {
  Entry(StateDownloading);
  Tick();
  ctx.NetTorrents[0]->Content.BytesDone = 16384;
  std::thread holder([] {
    std::lock_guard<plat::Mutex> lk(GuiProgressMutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  // Gives the other thread time to take the mutex. The tick then falls inside its 100 ms and must
  // skip the progress row instead of blocking the engine.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Tick();
  EXPECT_EQ(GuiProgressList.front().Progress, 0);
  holder.join();
  Tick();
  // 16384 of 65536 bytes is a quarter, or 250 thousandths; the update skipped before is caught up
  // here.
  EXPECT_EQ(GuiProgressList.front().Progress, 250);
}

TEST(Statistics, RatioAndAvailability) {
  TorrentEntry e;
  e.Meta.TotalSize = 1000;
  e.Content.PieceCount = 2;
  e.Content.PiecesDone = 1;
  e.Content.Bitfield.assign(Bitfield_Bytes(2), 0);
  Bitfield_Set(e.Content.Bitfield, 0, 1);
  e.Stats.Uploaded = 500;
  e.State = StateSeeding;
  NetworkContext ctx;
  NetTorrent t;
  t.Content = e.Content;
  t.PeerLinks.emplace_back();
  PeerLink& seed = t.PeerLinks.back();
  // A made-up id is enough to count as connected, since neither function tested here needs a
  // socket.
  seed.Connection = 1;
  seed.Active = 1;
  seed.Bitfield.assign(Bitfield_Bytes(2), 0);
  Bitfield_Set(seed.Bitfield, 0, 1);
  Bitfield_Set(seed.Bitfield, 1, 1);
  Peer_UpdateStatistics(ctx, e, t);
  // 500 bytes uploaded against a total size of 1000.
  EXPECT_FLOAT_EQ(e.Stats.Ratio, 0.5f);
  Peer_UpdateAvailability(e, t);
  // Piece 0 exists twice, with us and the seed, and piece 1 once. The scarcest piece gives 1 and
  // the half of the pieces with more copies adds 0.5.
  EXPECT_FLOAT_EQ(e.Stats.Availability, 1.5f);
}

// A download finished within the last second before exit: the exit pass hands the finished
// figures, the state and the bytes of that second over, so the save holds them.
TEST_F(SecondTickTest, ExitPassSavesADownloadFinishedSinceTheLastPass) {
  TorrentEntry& e = Entry(StateDownloading);
  Tick();
  ASSERT_EQ(ctx.NetTorrents.size(), 1u);
  NetTorrent& nt = *ctx.NetTorrents[0];
  PeerLink& l = nt.PeerLinks.front();
  ConnId c = net.ConnectStart(l.Ip, l.Port);
  Peer_TakeConnection(ctx, nt, l, c, 1);
  l.HandshakeDone = 1;
  l.Active = 1;
  l.DownBytes = 4 * 16384;
  for (int i = 0; i < 4; ++i) Bitfield_Set(nt.Content.Bitfield, i, 1);
  nt.Content.PiecesDone = 4;
  nt.Content.BytesDone = 4 * 16384;
  nt.State = StateSeeding;
  ExitPassDown = 0;
  ExitPassUp = 0;
  Peer_ExitPass(ctx);
  EXPECT_EQ(e.State, StateSeeding);
  EXPECT_EQ(e.Content.PiecesDone, 4);
  EXPECT_EQ(e.Content.BytesDone, 4 * 16384);
  EXPECT_EQ(e.Content.Bitfield, nt.Content.Bitfield);
  EXPECT_EQ(e.Stats.Downloaded, 4 * 16384);
  EXPECT_EQ(e.Trackers.front().Downloaded, 4 * 16384);  // for the stopped announces
  EXPECT_EQ(ExitPassDown.load(), 4 * 16384);
  EXPECT_EQ(GuiProgressList.front().Progress, 1000);
  EXPECT_EQ(announces, 0);
  ExitPassDown = 0;
}

// The bytes a link moved in its last second count once on the torrent, the tracker, the link's
// row and the all-time total, however the second ended for the link.
TEST_F(SecondTickTest, BytesOfALinkCountHoweverItsSecondEnded) {
  enum End { Active, NotInterested, Dropped, NotInterestedThenDropped, TorrentStopped,
             DownloadFinished, CameToUsAndLeft };
  const struct { End end; const char* what; } cases[] = {
      {Active, "still active"},
      {NotInterested, "the peer lost interest"},
      {Dropped, "dropped while active"},
      {NotInterestedThenDropped, "lost interest, then dropped"},
      {TorrentStopped, "the torrent was stopped"},
      {DownloadFinished, "the download finished and dropped the link"},
      {CameToUsAndLeft, "a peer that came to us and left within its first second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearTorrents();
    TorrentEntry& e = Entry(c.end == TorrentStopped ? StateSeeding : StateDownloading);
    Tick();
    Tick();
    NetTorrent& nt = *ctx.NetTorrents[0];
    PeerLink* l = &nt.PeerLinks.front();
    if (c.end == CameToUsAndLeft) {
      l = &Incoming(Ip(10, 0, 0, 9), &nt);
      l->TrackerId = -1;
    } else {
      Peer_TakeConnection(ctx, nt, *l, net.ConnectStart(l->Ip, l->Port), 1);
    }
    l->PeerInterested = 1;
    l->AmInterested = c.end == DownloadFinished ? 1 : 0;
    Peer_UpdateActive(*l);
    l->DownBytes = 5000;
    l->UpBytes = 700;
    if (c.end == NotInterested || c.end == NotInterestedThenDropped) {
      l->PeerInterested = 0;
      Peer_UpdateActive(*l);
    }
    if (c.end == Dropped || c.end == NotInterestedThenDropped || c.end == CameToUsAndLeft)
      Peer_Disconnect(ctx, nt, *l);
    if (c.end == TorrentStopped) e.State = StateStopped;
    if (c.end == DownloadFinished) nt.State = StateSeeding;
    UnsampledDown = 0;
    UnsampledUp = 0;
    Tick();
    EXPECT_EQ(e.Stats.Downloaded, 5000);
    EXPECT_EQ(e.Stats.Uploaded, 700);
    EXPECT_EQ(e.Trackers.front().Downloaded, 5000);
    EXPECT_EQ(e.Trackers.front().Uploaded, 700);
    const PeerAddress& row = e.PeerAddresses.back();
    EXPECT_EQ(row.Downloaded, 5000);
    EXPECT_EQ(row.Uploaded, 700);
    EXPECT_EQ(UnsampledDown.load(), 5000);
    EXPECT_EQ(UnsampledUp.load(), 700);
    // nothing counts twice
    Tick();
    EXPECT_EQ(e.Stats.Uploaded, 700);
    EXPECT_EQ(e.Trackers.front().Uploaded, 700);
    EXPECT_EQ(e.PeerAddresses.back().Uploaded, 700);
    EXPECT_EQ(UnsampledUp.load(), 700);
  }
  UnsampledDown = 0;
  UnsampledUp = 0;
}

// A stop held for its announce: the pass that sees it takes the links' last bytes into the
// tracker's figure, drops the links, and only then lets the "stopped" go, once; also when the
// stop came while the engine's file error was on its way, when nothing was running, or when a
// removal followed within the second. The all-time total gets the same bytes.
TEST_F(SecondTickTest, AHeldStopIsAnnouncedOnceItsLinksLastBytesAreCounted) {
  enum Before { Seeding, FileErrorOnItsWay, AlreadyStopped, ThenRemoved };
  const struct { Before before; const char* what; int64_t told; } cases[] = {
      {Seeding, "stopped while seeding", 700},
      {FileErrorOnItsWay, "stopped while the engine's file error waits for the pass", 700},
      {AlreadyStopped, "stopped again", 0},
      {ThenRemoved, "stopped, then removed before the pass", 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearTorrents();
    UnsampledUp = 0;
    TorrentEntry& e = Entry(c.before == AlreadyStopped ? StateStopped : StateSeeding);
    Tick();
    Tick();
    NetTorrent& nt = *ctx.NetTorrents[0];
    PeerLink& l = nt.PeerLinks.front();
    if (c.before != AlreadyStopped) {
      Peer_TakeConnection(ctx, nt, l, net.ConnectStart(l.Ip, l.Port), 1);
      l.UpBytes = 700;
    }
    if (c.before == FileErrorOnItsWay) nt.State = StateError;
    std::vector<std::pair<int64_t, uint8_t>> announced;  // the tracker's figure, the hold
    Peer_Hooks().AnnounceStopped = [&](TorrentEntry& x) {
      announced.push_back({x.Trackers.front().Uploaded, x.StopHeld});
    };
    e.State = StateStopped;
    e.StopHeld = 1;
    if (c.before == ThenRemoved) e.RemovePending = 1;
    Tick();
    EXPECT_EQ(announced, (std::vector<std::pair<int64_t, uint8_t>>{{c.told, 0}}));
    if (c.before == ThenRemoved) {
      EXPECT_TRUE(ctx.NetTorrents.empty());
    } else {
      EXPECT_EQ(nt.State, StateStopped);
      EXPECT_EQ(l.Connection, 0u);
    }
    EXPECT_EQ(e.Stats.Uploaded, c.told);
    Tick();
    EXPECT_EQ(announced.size(), 1u);
    EXPECT_EQ(e.Trackers.front().Uploaded, c.told);
    EXPECT_EQ(UnsampledUp.load(), c.told);
    Peer_Hooks().AnnounceStopped = nullptr;
  }
  UnsampledUp = 0;
}

// Stopped just before the exit, before any pass carried the stop out (and maybe removed too,
// its "stopped" still to go): the exit pass still takes the links' last bytes, for the saved
// totals and the exit's "stopped".
TEST_F(SecondTickTest, ExitPassCountsAStopNoPassCarriedOut) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "stopped, then removed" : "stopped");
    ClearTorrents();
    TorrentEntry& e = Entry(StateSeeding);
    SendingLink(700);
    e.State = StateStopped;
    if (removed) {
      e.StopHeld = 1;
      e.RemovePending = 1;
    }
    ExitPassUp = 0;
    Peer_ExitPass(ctx);
    EXPECT_EQ(e.Stats.Uploaded, 700);
    EXPECT_EQ(e.Trackers.front().Uploaded, 700);
    EXPECT_EQ(ExitPassUp.load(), 700);
    EXPECT_EQ(e.State, StateStopped);
  }
  ExitPassUp = 0;
}

// A finished download asks the GUI service thread to save the list, with the finished state and
// bitfield already in the entry; other passes, and the exit pass (the exit saves), ask nothing.
TEST_F(SecondTickTest, AFinishedDownloadAsksForTheListToBeSaved) {
  TorrentEntry& e = Entry(StateDownloading);
  TorrentInfoSaveAsked = 0;
  Tick();
  Tick();
  EXPECT_EQ(TorrentInfoSaveAsked.load(), 0);
  NetTorrent& nt = *ctx.NetTorrents[0];
  for (int i = 0; i < 4; ++i) Bitfield_Set(nt.Content.Bitfield, i, 1);
  nt.Content.PiecesDone = 4;
  nt.Content.BytesDone = e.Content.TotalSize;
  nt.State = StateSeeding;
  Tick();
  EXPECT_EQ(TorrentInfoSaveAsked.exchange(0), 1);
  EXPECT_EQ(e.State, StateSeeding);
  EXPECT_EQ(e.Content.Bitfield, nt.Content.Bitfield);
  EXPECT_EQ(GuiProgressList.front().Progress, 1000);
  Tick();
  Peer_ExitPass(ctx);
  EXPECT_EQ(TorrentInfoSaveAsked.load(), 0);
  ExitPassDown = 0;
  ExitPassUp = 0;
}

// A torrent removed within the second: its links' last bytes still reach the all-time total.
TEST_F(SecondTickTest, BytesOfARemovedTorrentReachTheAllTimeTotal) {
  TorrentEntry& e = Entry(StateSeeding);
  SendingLink(900);
  e.RemovePending = 1;
  UnsampledUp = 0;
  Tick();
  EXPECT_TRUE(ctx.NetTorrents.empty());
  EXPECT_EQ(UnsampledUp.load(), 900);
  UnsampledUp = 0;
}
