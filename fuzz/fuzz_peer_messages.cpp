// The peer message parser fed with a byte stream, cut into chunks by the input itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/globals.h"
#include "peer/engine.h"
#include "tests/peer/fake_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeNet fake;
  FakeNet* net = &fake;
  Peer_Hooks().Log = nullptr;
  Peer_Hooks().QueueBalloon = nullptr;
  NetworkContext ctx;
  ctx.Clock = 1000;
  auto tp = std::make_unique<NetTorrent>();
  NetTorrent& t = *tp;
  // The input length picks the role, so both seeding and downloading paths are reached.
  t.State = size % 3 == 0 ? StateSeeding : StateDownloading;
  t.PieceLength = 32768;
  // Nine full pieces and a last one of 777 bytes, matching the ten pieces, the bitfield and the
  // cached piece 9 below.
  t.TotalSize = 9LL * 32768 + 777;
  t.Content.TotalSize = t.TotalSize;
  t.Content.PieceCount = 10;
  t.Content.Bitfield.assign(Bitfield_Bytes(10), 0);
  Bitfield_Set(t.Content.Bitfield, 0, 1);
  Bitfield_Set(t.Content.Bitfield, 9, 1);
  t.Content.PiecesDone = 2;
  t.PieceHashes.assign(10, std::string(40, 'f'));
  t.CacheCapacity = 4;
  Peer_CachePiece(t, 0, std::vector<uint8_t>(32768, 1));
  Peer_CachePiece(t, 9, std::vector<uint8_t>(777, 2));
  // Only the ownership moves; the torrent stays where it is, so t remains valid.
  ctx.NetTorrents.push_back(std::move(tp));
  t.PeerLinks.emplace_back();
  PeerLink& l = t.PeerLinks.back();
  l.Bitfield.assign(t.Content.Bitfield.size(), 0);
  ConnId c = net->Accept(1);
  net->PollServer();
  Peer_TakeConnection(ctx, t, l, c, 2);
  // Set after the connection is taken, so the stream starts past the handshake with an unchoked,
  // interested peer.
  l.HandshakeDone = 1;
  l.AmChoking = 0;
  l.PeerInterested = 1;
  // Piece 3 is set up as already requested from this peer. Both counters rise once per block, so
  // they agree with the blocks marked outstanding.
  ActivePiece p = PeerDownload_LayoutPiece(t, 3, ctx.Clock);
  for (Block& b : p.Blocks) {
    b.Connection = c;
    b.Outstanding = {c};
    t.RequestsInFlight++;
    l.InFlight++;
  }
  t.ActivePieces.push_back(p);
  size_t pos = 0;
  while (pos < size && l.Connection) {
    // The input byte sets the chunk length: 0x85 is 133, giving 1 + 36 = 37, and its high bit
    // multiplies that to 2368. The result is then cut to the bytes left.
    size_t n = 1 + data[pos] % 97;
    if (data[pos] & 0x80) n *= 64;
    ++pos;
    if (n > size - pos) n = size - pos;
    Peer_ProcessMessages(ctx, t, l, data + pos, static_cast<int>(n));
    pos += n;
    if (l.SendQueue.size() > 64) l.SendQueue.clear();
  }
  Peer_AdvanceTimers(61, ctx);
  Peer_Disconnect(ctx, t, l);
  // A counter below zero means some request was released twice.
  if (t.RequestsInFlight < 0 || l.InFlight < 0) __builtin_trap();
  return 0;
}
