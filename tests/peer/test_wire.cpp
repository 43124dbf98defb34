// Framing, message handlers and hostile input.
#include <random>

#include "platform/hash.h"

#include "tests/peer/fixture.h"

namespace {

// A recorded stream from a peer: every message kind, keep-alives and an unknown id.
std::vector<uint8_t> RecordedStream() {
  // Length 3 is the id plus two bitfield bytes, enough for the torrent's ten pieces.
  std::vector<uint8_t> bf = Msg(3, 5);
  bf.push_back(0xA5);  // pieces 0,2,5,7 on the wire (MSB first)
  bf.push_back(0x40);  // piece 9
  // The order decides the final state: CHOKE comes after UNCHOKE, so the link ends choked, and
  // piece 3 is not in the bitfield, so only its HAVE can set that bit.
  return Cat({
      {0, 0, 0, 0},
      bf,
      Msg(5, 4, {3}),            // HAVE 3
      {0, 0, 0, 0},              // keep-alive
      Msg(1, 1),                 // UNCHOKE
      Msg(21, 20, {1, 2, 3, 4, 5}),  // unknown id 20, skipped
      Msg(1, 2),                 // INTERESTED
      Msg(13, 6, {0, 0, 16384}),  // REQUEST (we lack piece 0: drops? no, we choke until unchoked)
      Msg(9 + 100, 7, {4, 0}, 100),  // PIECE never requested: wasted
      Msg(13, 8, {1, 0, 16384}),  // CANCEL of nothing
      Msg(1, 0),                 // CHOKE
      Msg(5, 4, {12}),           // HAVE out of range: ignored
      {0, 0, 0, 0},
  });
}

// What a peer's stream can change, gathered for one comparison. The defaulted operator== takes in
// a newly added field by itself, but Snap must fill it too.
struct Snapshot {
  std::vector<uint8_t> bitfield;
  int choking, interested, amChoking, reqRecv, have;
  int64_t wasted;
  bool connected;
  int used;
  bool operator==(const Snapshot&) const = default;
};

}  // namespace

class WireTest : public EngineTest {
 protected:
  // The values are matched to Snapshot by position, so both lists must keep the same order.
  // WastedBytes belongs to the torrent, not the link, and so carries over between links unless it
  // is reset.
  Snapshot Snap(PeerLink& l) {
    return {l.Bitfield,       l.PeerChoking, l.PeerInterested, l.AmChoking, l.ReqRecv,
            l.HaveCount,      t->WastedBytes, l.Connection != 0, l.RecvUsed};
  }
};

TEST_F(WireTest, RandomRechunkingGivesTheSameResult) {
  std::vector<uint8_t> stream = RecordedStream();
  Settings.SlotTorrent = 0;  // no unchoke on INTERESTED, so the REQUEST is only counted
  PeerLink& whole = Incoming(Ip(10, 0, 0, 1));
  Feed(whole, stream);
  Snapshot want = Snap(whole);
  EXPECT_TRUE(want.connected);
  EXPECT_EQ(Bitfield_Get(whole.Bitfield, 0), 1);
  EXPECT_EQ(Bitfield_Get(whole.Bitfield, 1), 0);
  EXPECT_EQ(Bitfield_Get(whole.Bitfield, 3), 1);
  EXPECT_EQ(Bitfield_Get(whole.Bitfield, 9), 1);
  EXPECT_EQ(want.choking, 1);
  EXPECT_EQ(want.interested, 1);
  EXPECT_EQ(want.reqRecv, 1);
  // HAVE 3 is counted; the pieces from the bitfield and the out-of-range HAVE 12 are not.
  EXPECT_EQ(want.have, 1);
  EXPECT_EQ(want.wasted, 100);
  // Nothing is left in the receive buffer, so the stream ended exactly on a message boundary.
  EXPECT_EQ(want.used, 0);

  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    t->WastedBytes = 0;
    PeerLink& l = Incoming(Ip(10, 0, 1, static_cast<int>(round % 250 + 1)));
    size_t pos = 0;
    while (pos < stream.size()) {
      // Every third round uses chunks of at most 3 bytes, so each four-byte length prefix is split
      // across feeds. The other rounds go up to 40 bytes and can join several short messages.
      size_t n = std::uniform_int_distribution<size_t>(1, round % 3 == 0 ? 3 : 40)(rng);
      n = std::min(n, stream.size() - pos);
      std::vector<uint8_t> chunk(stream.begin() + pos, stream.begin() + pos + n);
      Feed(l, chunk);
      pos += n;
    }
    ASSERT_EQ(Snap(l), want) << "round " << round;
    Peer_Disconnect(ctx, *t, l);
  }
}

TEST_F(WireTest, MessageSplitAndJoined) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 2));
  std::vector<uint8_t> have = Msg(5, 4, {6});
  // A HAVE takes 9 bytes: length, id and a four-byte index. Cutting at 7 leaves half the index
  // missing, so the bit must not be set yet. The next feed brings the last two bytes and a whole
  // second message.
  Feed(l, {have.begin(), have.begin() + 7});
  EXPECT_EQ(Bitfield_Get(l.Bitfield, 6), 0);
  Feed(l, Cat({{have.begin() + 7, have.end()}, Msg(5, 4, {7})}));
  EXPECT_EQ(Bitfield_Get(l.Bitfield, 6), 1);
  EXPECT_EQ(Bitfield_Get(l.Bitfield, 7), 1);
}

// One input and whether the link must be closed after it. The name is printed when the check
// fails.
struct HostileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool dropped;
};

TEST_F(WireTest, HostileInputTable) {
  // We hold piece 0 (cached) and the last piece 9 of 1000 bytes; the peer is unchoked and
  // interested, so its requests are looked at.
  Bitfield_Set(t->Content.Bitfield, 0, 1);
  Bitfield_Set(t->Content.Bitfield, 9, 1);
  t->Content.PiecesDone = 2;
  Peer_CachePiece(*t, 0, std::vector<uint8_t>(262144, 7));
  Peer_CachePiece(*t, 9, std::vector<uint8_t>(1000, 9));
  t->CacheCapacity = 4;
  std::vector<uint8_t> bf10 = Msg(3, 5);
  // FF C0 sets exactly the ten valid bits. The E0 used below also sets the bit for a piece 10 that
  // does not exist, which must cost the peer its link.
  bf10.push_back(0xFF);
  bf10.push_back(0xC0);
  std::vector<uint8_t> bfSpare = Msg(3, 5);
  bfSpare.push_back(0xFF);
  bfSpare.push_back(0xE0);
  // Only the length and id are sent, five bytes in all, so the parser must go on waiting for the
  // rest of the body.
  std::vector<uint8_t> partialMax = Msg(262143, 20);
  // Most limits are tried from both sides: a message length of 262143 waits but 262144 drops, and
  // a REQUEST for 131072 bytes is served but 131073 drops. Begin 0x7FFFFFFF plus 131072 does not
  // fit in 32 signed bits, so a plain sum could wrap and pass a range check. A bad index is
  // forgiven in HAVE but not in REQUEST.
  const std::vector<HostileCase> cases = {
      {"length 262143 waits", partialMax, false},
      {"length 262144", Msg(262144, 20), true},
      {"top bit set", Msg(0x80000000u, 7), true},
      {"CHOKE with L 2", Msg(2, 0, {}, 1), true},
      {"HAVE with L 6", Msg(6, 4, {1}, 1), true},
      {"HAVE index PieceCount", Msg(5, 4, {10}), false},
      {"HAVE index -1", Msg(5, 4, {0xFFFFFFFFu}), false},
      {"BITFIELD FF C0", bf10, false},
      {"BITFIELD spare bit", bfSpare, true},
      {"BITFIELD wrong size", Msg(4, 5, {}, 3), true},
      {"REQUEST L 12", Msg(12, 6, {0, 0}, 3), true},
      {"REQUEST index 10", Msg(13, 6, {10, 0, 16384}), true},
      {"REQUEST index -1", Msg(13, 6, {0xFFFFFFFFu, 0, 16384}), true},
      {"REQUEST begin -1", Msg(13, 6, {0, 0xFFFFFFFFu, 16384}), true},
      {"REQUEST length 0", Msg(13, 6, {0, 0, 0}), true},
      {"REQUEST begin+length overflows", Msg(13, 6, {0, 0x7FFFFFFFu, 131072}), true},
      {"REQUEST past the last piece's end", Msg(13, 6, {9, 0, 16384}), true},
      {"REQUEST inside the last piece", Msg(13, 6, {9, 0, 1000}), false},
      {"REQUEST for a piece we lack", Msg(13, 6, {1, 0, 16384}), true},
      {"REQUEST 131073", Msg(13, 6, {0, 0, 131073}), true},
      {"REQUEST 131072", Msg(13, 6, {0, 0, 131072}), false},
      {"PIECE shorter than 9", Msg(8, 7, {0}, 3), true},
      {"PIECE of 16385 bytes", Msg(9 + 16385, 7, {0, 0}, 16385), true},
      {"PIECE unrequested", Msg(9 + 16384, 7, {1, 0}, 16384), false},
      {"CANCEL L 14", Msg(14, 8, {0, 0, 0}, 1), true},
      {"unknown id 13 skipped", Msg(50, 13, {}, 49), false},
  };
  // Created before the loop, so it is never the last link, the one that pop_back removes.
  PeerLink& healthy = Incoming(Ip(10, 9, 9, 9));
  for (const HostileCase& c : cases) {
    PeerLink& l = Incoming(Ip(10, 1, 0, 1));
    l.AmChoking = 0;
    l.PeerInterested = 1;
    Feed(l, c.bytes);
    EXPECT_EQ(l.Connection == 0, c.dropped) << c.name;
    if (!c.dropped) {
      // the link still parses what follows
      Feed(l, Msg(5, 4, {5}));
      // After the partial message the HAVE is taken as part of its body, so bit 5 cannot be
      // expected there.
      EXPECT_TRUE(c.bytes == partialMax || Bitfield_Get(l.Bitfield, 5) == 1) << c.name;
    }
    // Also runs for links the input has already closed, so a second disconnect must be harmless.
    // Removing the entry then gives the next case a fresh link.
    Peer_Disconnect(ctx, *t, l);
    t->PeerLinks.pop_back();
  }
  EXPECT_NE(healthy.Connection, 0u);
  Feed(healthy, Msg(5, 4, {4}));
  EXPECT_EQ(Bitfield_Get(healthy.Bitfield, 4), 1);
}

TEST_F(WireTest, ServedRequestAnswersWithThePieceBytes) {
  Bitfield_Set(t->Content.Bitfield, 9, 1);
  t->Content.PiecesDone = 1;
  std::vector<uint8_t> last(1000);
  for (size_t i = 0; i < last.size(); ++i) last[i] = static_cast<uint8_t>(i);
  Peer_CachePiece(*t, 9, last);
  PeerLink& l = Incoming(Ip(10, 0, 0, 3));
  l.AmChoking = 0;
  l.PeerInterested = 1;
  // Asks for bytes 100 to 149 of the piece. Each byte holds its own offset, so the first and last
  // data bytes of the answer must be 100 and 149.
  Feed(l, Msg(13, 6, {9, 100, 50}));
  ASSERT_EQ(l.SendQueue.size(), 1u);
  const std::vector<uint8_t>& m = l.SendQueue.front().Data;
  // 4 bytes of length, 9 of id, index and begin, and 50 of data. The length field does not count
  // itself, hence 59.
  ASSERT_EQ(m.size(), 63u);
  EXPECT_EQ(Peer_ReadU32(m.data()), 59u);
  EXPECT_EQ(m[4], 7);
  EXPECT_EQ(Peer_ReadU32(m.data() + 5), 9u);
  EXPECT_EQ(Peer_ReadU32(m.data() + 9), 100u);
  EXPECT_EQ(m[13], 100);
  EXPECT_EQ(m[62], 149);
}

TEST_F(WireTest, ChokedOrPausedRequests) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 4));
  Feed(l, Msg(13, 6, {0, 0, 16384}));  // we choke it: counted, unanswered, link kept
  EXPECT_EQ(l.ReqRecv, 1);
  EXPECT_TRUE(l.SendQueue.empty());
  EXPECT_NE(l.Connection, 0u);
  PauseAll = 1;
  l.AmChoking = 0;
  l.PeerInterested = 1;
  // A REQUEST of any length but 13 would normally close the link, so the pause must be looked at
  // before the length.
  Feed(l, Msg(99, 6, {}, 98));  // any length while paused: skipped uncounted
  EXPECT_EQ(l.ReqRecv, 1);
  EXPECT_NE(l.Connection, 0u);
  // The flag is not part of the link or torrent, so it is put back.
  PauseAll = 0;
}

TEST_F(WireTest, KeepAliveFloodResetsNoTimerAndKeepsOthersMoving) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 5));
  PeerLink& other = Incoming(Ip(10, 0, 0, 6));
  l.SilenceTimer = 50;
  l.IdleTimer = 50;
  std::vector<uint8_t> flood(65536, 0);
  // Each feed holds 16384 keep-alives of four zero bytes.
  for (int i = 0; i < 50; ++i) Feed(l, flood);
  EXPECT_NE(l.Connection, 0u);
  EXPECT_EQ(l.SilenceTimer, 50);
  EXPECT_EQ(l.IdleTimer, 50);
  EXPECT_EQ(l.RecvUsed, 0);
  // 50 already on the timers plus 70 reaches the limit of 120. The other link did not get the head
  // start and stays open.
  Peer_AdvanceTimers(70, ctx);
  EXPECT_EQ(l.Connection, 0u);  // 120 s without a real message: closed
  EXPECT_NE(other.Connection, 0u);
}

TEST_F(WireTest, CancelRemovesQueuedPieceButNotTheOneBeingSent) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 7));
  uint8_t data[16384] = {};
  Peer_QueueMessage(ctx, *t, l, Peer_BuildPiece(0, 0, data, 16384));
  Peer_QueueMessage(ctx, *t, l, Peer_BuildPiece(0, 16384, data, 16384));
  Peer_QueueMessage(ctx, *t, l, Peer_BuildPiece(0, 0, data, 16384));
  // Ten bytes of the first message are already out. Removing it would leave the peer with a broken
  // frame, so CANCEL may take only the third entry, although both match.
  l.SendOffset = 10;  // the first one is being sent
  Feed(l, Msg(13, 8, {0, 0, 16384}));
  ASSERT_EQ(l.SendQueue.size(), 2u);
  EXPECT_EQ(Peer_ReadU32(l.SendQueue[1].Data.data() + 9), 16384u);
  Feed(l, Msg(13, 8, {3, 0, 16384}));  // nothing queued for it
  EXPECT_EQ(l.SendQueue.size(), 2u);
}

TEST_F(WireTest, HandlerDroppingItsOwnLinkEndsTheParse) {
  // The link's queue is full: the HAVE that a stored piece queues on every link drops it
  // while its PIECE is being parsed; the rest of the chunk must not be touched.
  t->PieceLength = 16384;
  t->TotalSize = 16384 * 10;
  std::vector<uint8_t> block(16384, 0x5A);
  // The expected hash is replaced so that the block passes verification; otherwise no HAVE would
  // be queued.
  t->PieceHashes[2] = plat::Sha1Hex(std::string(block.begin(), block.end()));
  PeerLink& l = Incoming(Ip(10, 0, 0, 8));
  ActivePiece p = PeerDownload_LayoutPiece(*t, 2, ctx.Clock);
  // The request is set up by hand on the block, the torrent and the link, so the PIECE counts as
  // asked for and the counters can return to 0.
  p.Blocks[0].Connection = l.Connection;
  p.Blocks[0].Outstanding = {l.Connection};
  t->ActivePieces.push_back(p);
  t->RequestsInFlight = 1;
  l.InFlight = 1;
  t->Content.SavePath = ::testing::TempDir() + "kv-drop-own/";
  FileEntry f;
  f.RelPath = "x.bin";
  f.Size = 16384 * 10;
  f.FirstPiece = 0;
  f.LastPiece = 9;
  f.BytesInLastPiece = 16384;
  t->Content.Files = {f};
  // Fills the queue to its limit, so one more message drops the link.
  for (int i = 0; i < kMaxQueuedMessages; ++i) Peer_SendControl(ctx, *t, l, 4);
  std::vector<uint8_t> pieceMsg = Msg(9 + 16384, 7, {2, 0});
  pieceMsg.insert(pieceMsg.end(), block.begin(), block.end());
  Feed(l, Cat({pieceMsg, Msg(5, 4, {1})}));
  // The piece stays stored although its sender was dropped during the same call.
  EXPECT_EQ(Bitfield_Get(t->Content.Bitfield, 2), 1);
  EXPECT_EQ(l.Connection, 0u);
  // The HAVE for piece 1 was in the same chunk; its bit staying clear shows that parsing stopped.
  EXPECT_EQ(Bitfield_Get(l.Bitfield, 1), 0);
  EXPECT_EQ(t->RequestsInFlight, 0);
  EXPECT_TRUE(t->ActivePieces.empty());
  Peer_CloseFiles(*t);
}

TEST_F(WireTest, HandshakeParseAndPeerIdText) {
  NetTorrent& nt = *t;
  std::vector<uint8_t> hs = Peer_BuildHandshake(nt);
  ASSERT_EQ(hs.size(), 68u);
  // Receives the 20-byte info hash followed by the 20-byte peer id.
  uint8_t out[40];
  EXPECT_EQ(Peer_ParseHandshake(hs.data(), 68, out), 1);
  EXPECT_EQ(std::memcmp(out, nt.InfoHash.data(), 20), 0);
  EXPECT_EQ(Peer_PeerIdText(out + 20), "-kx1200-abcdefghijkl");
  EXPECT_EQ(Peer_ParseHandshake(hs.data(), 67, out), 0);
  // Changes one letter inside the protocol name, so the size is right but the handshake must still
  // be refused.
  hs[5] = 'x';
  EXPECT_EQ(Peer_ParseHandshake(hs.data(), 68, out), 0);
  // The text ends at the zero byte, so the 'x' after it is not shown.
  uint8_t id[20] = {'A', '2', 0, 'x'};
  EXPECT_EQ(Peer_PeerIdText(id), "A2");
}

TEST_F(WireTest, BitfieldIsBuiltMsbFirstAndOnlyWhenHoldingAPiece) {
  EXPECT_TRUE(Peer_BuildBitfield(*t).empty());
  Bitfield_Set(t->Content.Bitfield, 0, 1);
  Bitfield_Set(t->Content.Bitfield, 9, 1);
  t->Content.PiecesDone = 2;
  std::vector<uint8_t> bf = Peer_BuildBitfield(*t);
  ASSERT_EQ(bf.size(), 7u);
  EXPECT_EQ(Peer_ReadU32(bf.data()), 3u);
  EXPECT_EQ(bf[4], 5);
  EXPECT_EQ(bf[5], 0x80);
  // Piece 9 is in byte 9 / 8 = 1 at bit 9 % 8 = 1 counted from the top, which is 0x40.
  EXPECT_EQ(bf[6], 0x40);
}
