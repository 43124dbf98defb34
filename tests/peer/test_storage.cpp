// Pieces onto files, verification, the cache and file errors.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/hash.h"
#include "tests/peer/fixture.h"

namespace fs = std::filesystem;

class StorageTest : public EngineTest {
 protected:
  std::string dir;
  std::vector<uint8_t> stream;  // the torrent's whole byte stream

  void SetUp() override {
    EngineTest::SetUp();
    dir = ::testing::TempDir() + "kv-store-" + std::to_string(getpid()) + "/";
    fs::remove_all(dir);
    // pieces of 32768: a.bin 40000, empty.txt 0, c.bin 100, sub/b.bin 60000 -> 100100 bytes,
    // 4 pieces, the last 1796 bytes; piece 1 spans a.bin, empty.txt, c.bin and b.bin
    SetFiles({{"a.bin", 40000}, {"empty.txt", 0}, {"c.bin", 100}, {"sub/b.bin", 60000}}, 32768);
  }
  void TearDown() override {
    Peer_CloseFiles(*t);
    fs::remove_all(dir);
    EngineTest::TearDown();
  }
  void SetFiles(std::vector<std::pair<std::string, int64_t>> files, int32_t P) {
    int64_t total = 0;
    for (auto& f : files) total += f.second;
    int32_t pieces = static_cast<int32_t>((total + P - 1) / P);
    NetTorrent& x = *t;
    x.PieceLength = P;
    x.TotalSize = total;
    x.Content.TotalSize = total;
    x.Content.PieceCount = pieces;
    x.Content.Bitfield.assign(Bitfield_Bytes(pieces), 0);
    x.Content.SavePath = dir;
    x.Content.Files.clear();
    int64_t off = 0;
    for (auto& [rel, size] : files) {
      FileEntry f;
      f.RelPath = rel;
      f.Size = size;
      f.Offset = off;
      f.FirstPiece = static_cast<int32_t>(off / P);
      int64_t end = off + size;
      f.LastPiece = static_cast<int32_t>(size ? (end - 1) / P : off / P);
      f.OffsetInFirstPiece = static_cast<int32_t>(off % P);
      f.BytesInLastPiece = static_cast<int32_t>(size ? end - static_cast<int64_t>(f.LastPiece) * P : off % P);
      x.Content.Files.push_back(f);
      off = end;
    }
    stream.resize(static_cast<size_t>(total));
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7 + i / 251);
    x.PieceHashes.clear();
    for (int32_t p = 0; p < pieces; ++p) {
      int64_t n = Peer_PieceSize(x, p);
      x.PieceHashes.push_back(plat::Sha1Hex(
          std::string(reinterpret_cast<const char*>(stream.data()) + static_cast<int64_t>(p) * P,
                      static_cast<size_t>(n))));
    }
  }
  // Delivers every block of the piece from link l as PIECE messages.
  void Deliver(PeerLink& l, int32_t piece, bool corrupt = false) {
    ActivePiece p = PeerDownload_LayoutPiece(*t, piece, ctx.Clock);
    for (Block& b : p.Blocks) {
      b.Connection = l.Connection;
      b.Outstanding = {l.Connection};
      t->RequestsInFlight++;
      l.InFlight++;
    }
    t->ActivePieces.push_back(p);
    for (const Block& b : p.Blocks) {
      std::vector<uint8_t> m = Msg(9 + b.Length, 7, {static_cast<uint32_t>(piece), static_cast<uint32_t>(b.Offset)});
      const uint8_t* src = stream.data() + static_cast<int64_t>(piece) * t->PieceLength + b.Offset;
      m.insert(m.end(), src, src + b.Length);
      if (corrupt) m.back() ^= 1;
      Feed(l, m);
    }
  }
  std::vector<uint8_t> ReadFile(const std::string& rel) {
    std::ifstream f(dir + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

TEST_F(StorageTest, PiecesAcrossFilesAreStoredAndSeedingFollows) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 1));
  PeerLink& other = Incoming(Ip(10, 0, 0, 2));
  for (int32_t p = 0; p < t->Content.PieceCount; ++p) Deliver(l, p);
  EXPECT_EQ(t->State, StateSeeding);
  EXPECT_EQ(t->Content.PiecesDone, 4);
  EXPECT_EQ(t->Content.BytesDone, 100100);
  EXPECT_EQ(t->WastedBytes, 0);
  EXPECT_EQ(t->RequestsInFlight, 0);
  EXPECT_EQ(l.InFlight, 0);
  EXPECT_TRUE(t->ActivePieces.empty());
  Peer_CloseFiles(*t);
  std::vector<uint8_t> a = ReadFile("a.bin"), c = ReadFile("c.bin"), b = ReadFile("sub/b.bin");
  ASSERT_EQ(a.size(), 40000u);
  ASSERT_EQ(c.size(), 100u);
  ASSERT_EQ(b.size(), 60000u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), stream.begin()));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), stream.begin() + 40000));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), stream.begin() + 40100));
  EXPECT_EQ(t->Content.Files[0].Created, 1);
  // the empty file owns no piece bytes but is there once the torrent is complete
  EXPECT_EQ(plat::FileSize(dir + "empty.txt"), 0);
  // a HAVE per piece went to every connected link, the sender too
  int haves = 0;
  for (const QueuedMessage& m : other.SendQueue) haves += m.Data[4] == 4;
  EXPECT_EQ(haves, 4);
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0], "1 Скачан торрент 'T'");
  // and the data are served back, verified, the short last piece included
  std::vector<uint8_t> out;
  ASSERT_TRUE(Peer_ReadBlock(ctx, *t, 3, 0, 1796, out));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), stream.begin() + 3 * 32768));
  ASSERT_TRUE(Peer_ReadBlock(ctx, *t, 1, 16384, 16384, out));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), stream.begin() + 32768 + 16384));
  EXPECT_FALSE(Peer_ReadBlock(ctx, *t, 3, 0, 1797, out));
}

TEST_F(StorageTest, CorruptedPieceIsWastedLoggedAndRequestedAgain) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 3));
  Deliver(l, 2, true);
  EXPECT_EQ(Bitfield_Get(t->Content.Bitfield, 2), 0);
  EXPECT_EQ(t->WastedBytes, 32768);
  ASSERT_EQ(t->ActivePieces.size(), 1u);
  for (const Block& b : t->ActivePieces.front().Blocks) {
    EXPECT_EQ(b.Connection, 0u);
    EXPECT_FALSE(b.HasData);
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "37 При приеме части 2 торрента 'T' произошла ошибка: - не совпал SHA1 хеш с ожидаемым!");
  EXPECT_EQ(t->RequestsInFlight, 0);
  EXPECT_EQ(l.InFlight, 0);
}

TEST_F(StorageTest, FileOfTheWrongSizeIsAnError) {
  fs::create_directories(dir);
  std::ofstream(dir + "a.bin") << "short";
  PeerLink& l = Incoming(Ip(10, 0, 0, 4));
  Deliver(l, 0);
  EXPECT_EQ(t->State, StateError);
  EXPECT_EQ(Bitfield_Get(t->Content.Bitfield, 0), 0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("Ошибка размера файла '" + dir + "a.bin'  На диске 5 бДолжно быть"), std::string::npos) << logs[0];
}

TEST_F(StorageTest, PathsOutsideTheSaveFolderAreRefused) {
  for (const char* bad : {"../escape.bin", "/etc/x", "a/../../b", "", "a//b", "./a"}) {
    FileEntry f;
    f.RelPath = bad;
    EXPECT_EQ(Peer_SafeFilePath(t->Content, f), "") << bad;
  }
  t->Content.Files[0].RelPath = "../escape.bin";
  PeerLink& l = Incoming(Ip(10, 0, 0, 5));
  Deliver(l, 0);
  EXPECT_EQ(t->State, StateError);
  EXPECT_FALSE(fs::exists(dir + "../escape.bin"));
}

TEST_F(StorageTest, ShortWriteIsNotAStoredPiece) {
  // In a child, with a file-size limit below the piece's end, the write into the existing
  // full-size file comes back short (EFBIG).
  fs::create_directories(dir);
  fs::resize_file((std::ofstream(dir + "a.bin"), dir + "a.bin"), 40000);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{20000, 20000};
    setrlimit(RLIMIT_FSIZE, &rl);
    PeerLink& l = Incoming(Ip(10, 0, 0, 6));
    Deliver(l, 0);
    bool ok = t->State == StateError && Bitfield_Get(t->Content.Bitfield, 0) == 0 &&
              t->Content.PiecesDone == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StorageTest, CacheKeepsTheMostRecentPieces) {
  t->CacheCapacity = 1;
  Peer_CachePiece(*t, 1, std::vector<uint8_t>(32768, 1));
  Peer_CachePiece(*t, 2, std::vector<uint8_t>(32768, 2));
  ASSERT_EQ(t->PieceCache.size(), 1u);
  EXPECT_EQ(t->PieceCache.front().Piece, 2);
  t->CacheCapacity = 2;
  Peer_CachePiece(*t, 1, std::vector<uint8_t>(32768, 1));
  std::vector<uint8_t> out;
  EXPECT_EQ(Peer_CacheReadBlock(*t, 2, 0, 10, out), 1);
  EXPECT_EQ(t->PieceCache.front().Piece, 2);
  EXPECT_EQ(Peer_CacheReadBlock(*t, 2, 32760, 10, out), -1);
  EXPECT_EQ(Peer_CacheReadBlock(*t, 3, 0, 10, out), 0);
}

TEST_F(StorageTest, LinkDroppedMidPieceLosesItsBlocks) {
  PeerLink& l = Incoming(Ip(10, 0, 0, 7));
  ActivePiece p = PeerDownload_LayoutPiece(*t, 0, ctx.Clock);
  for (Block& b : p.Blocks) {
    b.Connection = l.Connection;
    b.Outstanding = {l.Connection};
  }
  t->ActivePieces.push_back(p);
  t->RequestsInFlight = 2;
  l.InFlight = 2;
  std::vector<uint8_t> m = Msg(9 + 16384, 7, {0, 0});
  m.insert(m.end(), stream.begin(), stream.begin() + 16384);
  Feed(l, m);
  EXPECT_EQ(t->RequestsInFlight, 1);
  Peer_Disconnect(ctx, *t, l);
  EXPECT_EQ(t->RequestsInFlight, 0);
  for (const Block& b : t->ActivePieces.front().Blocks) {
    EXPECT_EQ(b.Connection, 0u);
    EXPECT_FALSE(b.HasData);
  }
}

// A peer whose data fails the checks is found out even when its blocks share pieces with a good
// peer's (the failed piece comes again from one peer only), and after a few such pieces it is
// dropped and never taken again in this run; the good peer is never blamed.
TEST_F(StorageTest, PeerSendingBadPiecesIsFoundOutAndBanned) {
  SetFiles({{"a.bin", 8 * 32768}}, 32768);  // 8 pieces of two blocks
  PeerLink& good = Incoming(Ip(10, 0, 0, 7));
  PeerLink& bad = Incoming(Ip(10, 0, 0, 8));
  const ConnId goodConn = good.Connection, badConn = bad.Connection;
  auto block = [&](int32_t piece, int32_t offset, bool corrupt) {
    std::vector<uint8_t> m = Msg(9 + 16384, 7, {static_cast<uint32_t>(piece), static_cast<uint32_t>(offset)});
    const uint8_t* src = stream.data() + static_cast<int64_t>(piece) * 32768 + offset;
    m.insert(m.end(), src, src + 16384);
    if (corrupt) m.back() ^= 1;
    return m;
  };
  // Piece 0 mixed: one block each; it fails and nobody can be blamed yet.
  ActivePiece p = PeerDownload_LayoutPiece(*t, 0, ctx.Clock);
  p.Blocks[0].Connection = goodConn;
  p.Blocks[0].Outstanding = {goodConn};
  p.Blocks[1].Connection = badConn;
  p.Blocks[1].Outstanding = {badConn};
  t->RequestsInFlight = 2;
  good.InFlight = bad.InFlight = 1;
  t->ActivePieces.push_back(p);
  Feed(good, block(0, 0, false));
  Feed(bad, block(0, 16384, true));
  ASSERT_EQ(t->ActivePieces.size(), 1u);
  EXPECT_EQ(t->ActivePieces.front().Pinned, 1);
  EXPECT_TRUE(t->BadPieces.empty());

  // Its retry goes to one peer only: the bad one (the good one chokes us for now).
  for (PeerLink* l : {&good, &bad}) {
    for (int32_t i = 0; i < 8; ++i) Bitfield_Set(l->Bitfield, i, 1);
    l->AmInterested = 1;
    l->PeerChoking = 0;
  }
  good.PeerChoking = 1;
  ASSERT_EQ(PeerDownload_RequestBlock(ctx, *t), 1);
  good.PeerChoking = 0;
  ASSERT_EQ(PeerDownload_RequestBlock(ctx, *t), 1);
  for (const Block& b : t->ActivePieces.front().Blocks) EXPECT_EQ(b.Connection, badConn);
  Feed(bad, block(0, 0, true));
  Feed(bad, block(0, 16384, true));
  EXPECT_EQ(t->BadPieces[Ip(10, 0, 0, 8)], 1);

  // Two more bad pieces of its own: dropped, and refused from now on.
  Deliver(bad, 1, true);
  EXPECT_NE(bad.Connection, 0u);
  Deliver(bad, 2, true);
  EXPECT_EQ(bad.Connection, 0u);
  EXPECT_TRUE(Peer_IsBanned(*t, Ip(10, 0, 0, 8)));
  EXPECT_EQ(t->BadPieces.count(Ip(10, 0, 0, 7)), 0u);
  EXPECT_EQ(good.Connection, goodConn);
  Peer_QueueConnect(ctx, *t, bad, nullptr);
  {
    std::lock_guard<plat::Mutex> lk(ConnectMutex);
    EXPECT_TRUE(PendingConnects.empty());
  }
  std::vector<uint8_t> hs(68, 0);
  hs[0] = 19;
  std::memcpy(hs.data() + 1, "BitTorrent protocol", 19);
  std::memcpy(hs.data() + 28, t->InfoHash.data(), 20);
  std::memcpy(hs.data() + 48, "-XX0000-abcdefghijkl", 20);
  ConnId again = net.Accept(Ip(10, 0, 0, 8));
  net.PollServer();
  Peer_OnServerData(ctx, again, hs.data(), static_cast<int>(hs.size()));
  EXPECT_FALSE(net.Open(again));

  // Piece 0 then comes whole from the good peer and is stored.
  good.Pipeline = 10;
  while (PeerDownload_RequestBlock(ctx, *t) == 1) {
  }
  Feed(good, block(0, 0, false));
  Feed(good, block(0, 16384, false));
  EXPECT_EQ(Bitfield_Get(t->Content.Bitfield, 0), 1);
}
