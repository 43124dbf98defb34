// Several peers at once against one torrent whose size and files come from the input: incoming
// connections with handshakes, message streams, closes, timers and the scheduler interleaved.
// Reaches what a single pre-connected link cannot: the handshake of incoming links, link
// replacement, block release on close, HAVE broadcasts and the short last piece.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/globals.h"
#include "peer/engine.h"
#include "platform/hash.h"
#include "platform/random.h"
#include "tests/peer/fake_net.h"
#include "torrent/file_table.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

// SHA-1 of `n` zero bytes, worked out once per size.
const std::string& ZeroHash(int64_t n) {
  static std::map<int64_t, std::string> known;
  auto it = known.find(n);
  if (it != known.end()) return it->second;
  std::vector<char> zero(static_cast<size_t>(n), 0);
  return known[n] = plat::Sha1Hex(std::string_view(zero.data(), zero.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  Input in{data, size};
  plat::SeedRandomForTests(size);
  PendingConnects.clear();
  ConnectAttempts.clear();
  ConnectResults.clear();
  ConnectAttemptCount = 0;
  FakeNet net;
  Peer_Hooks() = PeerHooks{};
  NetworkContext ctx;
  ctx.Clock = 100000;

  // Geometry: 1..4 blocks per piece, 1..12 pieces, a short last piece, one or two files.
  const int32_t P = kBlockSize * (1 + in.Byte() % 4);
  const int32_t pieces = 1 + in.Byte() % 12;
  const int64_t tail = 1 + (int64_t{in.Byte()} * 997) % P;
  const int64_t total = int64_t{pieces - 1} * P + tail;
  TorrentMeta meta;
  meta.PieceLength = P;
  meta.TotalSize = total;
  const int64_t split = total > 1 ? (int64_t{in.Byte()} * 1021) % total : 0;
  if (split > 0) {
    meta.MultiFile = 1;
    meta.Files.push_back({split, {"a"}});
    meta.Files.push_back({total - split, {"b", "c"}});
  } else {
    meta.Files.push_back({total, {"a"}});
  }

  auto tp = std::make_unique<NetTorrent>();
  NetTorrent& t = *tp;
  const uint8_t flags = in.Byte();
  t.State = flags & 1 ? StateSeeding : StateDownloading;
  t.Key = "k";
  for (int i = 0; i < 20; ++i) t.InfoHash[i] = static_cast<uint8_t>(0xA0 + i);
  t.PieceLength = P;
  t.TotalSize = total;
  t.Name = "fuzz";
  if (!Torrent_BuildFileTable("/nonexistent-kestavine-fuzz/", t.Content, meta)) return 0;
  // No save folder: a piece that verifies ends in the file error path, never on disk.
  t.Content.SavePath.clear();
  t.Content.TotalSize = total;
  t.Content.PieceCount = pieces;
  t.Content.Bitfield.assign(Bitfield_Bytes(pieces), 0);
  t.CacheCapacity = pieces;
  // Pieces of zero bytes verify, so the fuzzer can complete one.
  for (int32_t i = 0; i < pieces; ++i) {
    const int64_t n = Peer_PieceSize(t, i);
    t.PieceHashes.push_back(ZeroHash(n));
    if (t.State == StateSeeding || (flags >> (1 + i % 7)) & 1) {
      Bitfield_Set(t.Content.Bitfield, i, 1);
      Peer_CachePiece(t, i, std::vector<uint8_t>(static_cast<size_t>(n), 0));
    }
  }
  t.Content.PiecesDone = Bitfield_CountSet(t.Content.Bitfield, pieces);
  ctx.NetTorrents.push_back(std::move(tp));

  std::vector<ConnId> conns;
  auto pick = [&]() -> ConnId {
    return conns.empty() ? 0 : conns[in.Byte() % conns.size()];
  };
  while (in.n) {
    const uint8_t op = in.Byte();
    switch (op % 10) {
      case 0: {  // a new incoming connection from one of four addresses
        if (conns.size() >= 16) break;
        ConnId c = net.Accept(0x0100007F + (static_cast<uint32_t>(op >> 4 & 3) << 24));
        net.PollServer();
        Peer_OnServerNew(ctx, c);
        conns.push_back(c);
        break;
      }
      case 1: {  // a good handshake (peer id from the input) and whatever follows it
        ConnId c = pick();
        if (!c || !net.Open(c)) break;
        std::vector<uint8_t> hs(kHandshakeSize, 0);
        hs[0] = 19;
        std::memcpy(hs.data() + 1, "BitTorrent protocol", 19);
        std::memcpy(hs.data() + 28, t.InfoHash.data(), 20);
        for (int i = 0; i < 20; ++i) hs[48 + i] = static_cast<uint8_t>('A' + in.Byte() % 26);
        size_t extra = std::min<size_t>(in.Byte() % 40, in.n);
        hs.insert(hs.end(), in.p, in.p + extra);
        in.p += extra;
        in.n -= extra;
        Peer_OnServerData(ctx, c, hs.data(), static_cast<int>(hs.size()));
        break;
      }
      case 2: case 3: case 4: {  // raw bytes on a connection
        ConnId c = pick();
        size_t len = 1 + in.Byte() % 64;
        if (op & 0x80) len *= 32;
        len = std::min(len, in.n);
        std::vector<uint8_t> bytes(in.p, in.p + len);
        in.p += len;
        in.n -= len;
        if (c && net.Open(c) && !bytes.empty())
          Peer_OnServerData(ctx, c, bytes.data(), static_cast<int>(bytes.size()));
        break;
      }
      case 5: {  // the peer closes
        ConnId c = pick();
        if (!c || !net.Open(c)) break;
        net.PeerClose(c);
        net.PollServer();
        Peer_OnServerDisconnect(ctx, c);
        break;
      }
      case 6: {
        int s = 1 + in.Byte() % 70;
        ctx.Clock += s;
        Peer_AdvanceTimers(s, ctx);
        Peer_DropStalled(ctx, t, op >> 7);
        Peer_CloseUnowned(ctx);
        break;
      }
      case 7:
        if (t.State == StateDownloading) PeerDownload_Step(ctx, t);
        break;
      case 8:
        PeerUpload_Rechoke(ctx, t);
        break;
      default: {
        int32_t credit = 1 << 20;
        for (PeerLink& l : t.PeerLinks) Peer_FlushSendQueue(ctx, t, l, credit);
        for (ConnId c : conns) net.TakeSent(c);
        break;
      }
    }
    if (t.RequestsInFlight < 0 || ctx.ConnectionCount < 0 || t.ConnectionCount < 0)
      __builtin_trap();
    for (const auto& [c, owner] : ctx.LinkByConn)
      if (owner.first != &t || owner.second->Connection != c) __builtin_trap();
  }
  for (PeerLink& l : t.PeerLinks) {
    if (l.InFlight < 0) __builtin_trap();
    Peer_Disconnect(ctx, t, l);
  }
  PendingConnects.clear();
  ConnectAttempts.clear();
  ConnectResults.clear();
  return 0;
}
