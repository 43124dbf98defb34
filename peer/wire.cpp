// The peer wire protocol: handshake, framing, message builders and handlers.
#include <algorithm>
#include <cstring>

#include "core/globals.h"
#include "peer/engine.h"

namespace {

// Turns the byte stream of a peer into calls on the torrent and builds the frames sent back.
// Peer_ProcessMessages appends new bytes to the link's receive buffer, cuts it into
// length-prefixed frames and gives each to a handler, which answers 1 for handled, 0 for wait and
// -1 for drop. Handlers can end the link they work for, so the loop compares l.Connection with the
// value saved at the start before touching the link again. Outgoing frames are built as byte
// vectors and handed to Peer_QueueMessage.
const char kProtocol[] = "BitTorrent protocol";

// Numbers travel with the highest byte first: 13 becomes 00 00 00 0D.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The protocol puts the lowest piece number of a byte in the highest bit, while the bitfields in
// memory put it in the lowest. Swapping halves, pairs and then single bits turns 0x80 into 0x08,
// 0x02 and 0x01.
uint8_t ReverseBits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

std::vector<uint8_t> Frame13(uint8_t id, int32_t a, int32_t b, int32_t c) {
  std::vector<uint8_t> m(17);
  // The length prefix does not count itself: 1 byte of id and three numbers of 4 bytes make 13, in
  // a vector of 17.
  PutU32(m.data(), 13);
  m[4] = id;
  PutU32(m.data() + 5, static_cast<uint32_t>(a));
  PutU32(m.data() + 9, static_cast<uint32_t>(b));
  PutU32(m.data() + 13, static_cast<uint32_t>(c));
  return m;
}

// Values from 0x80000000 up turn negative, so the handlers' checks for less than zero reject them.
int32_t S32(const uint8_t* p) { return static_cast<int32_t>(Peer_ReadU32(p)); }

int OnHave(NetTorrent& t, PeerLink& l, const uint8_t* f, int held) {
  if (held < 9) return 0;
  int64_t index = S32(f + 5);
  // An index outside the torrent is ignored and does not cost the peer its link.
  if (index >= 0 && index < t.Content.PieceCount) {
    Bitfield_Set(l.Bitfield, index, 1);
    l.HaveCount++;
  }
  return 1;
}

int OnBitfield(NetTorrent& t, PeerLink& l, const uint8_t* f, int held, int64_t L) {
  if (held < L + 4) return 0;
  int64_t pieces = t.Content.PieceCount;
  int64_t B = (pieces + 7) / 8;
  // L counts the id byte too. For 10 pieces B is 2, so the frame must have L = 3.
  if (L - 1 != B) return -1;
  if (l.Bitfield.size() < static_cast<size_t>(B)) l.Bitfield.resize(static_cast<size_t>(B) + 1, 0);
  for (int64_t i = 0; i < B; ++i) l.Bitfield[static_cast<size_t>(i)] = ReverseBits(f[5 + i]);
  if (pieces % 8 != 0 && B > 0) {
    uint8_t last = l.Bitfield[static_cast<size_t>(B - 1)];
    // After the reversal the unused bits are the high ones. With 10 pieces the last byte may use
    // bits 0 and 1 only, so anything left after shifting by 2 ends the link.
    if (last >> (pieces % 8)) return -1;
  }
  return 1;
}

int OnRequest(NetworkContext& ctx, NetTorrent& t, PeerLink& l, const uint8_t* f, int held) {
  if (held < 17) return 0;
  l.ReqRecv++;
  int64_t index = S32(f + 5), begin = S32(f + 9), length = S32(f + 13);
  // Tested before the range checks, so a request that crossed a choke on its way is dropped
  // quietly and the link stays.
  if (l.AmChoking != 0 || l.PeerInterested != 1) return 1;
  if (index < 0 || index >= t.Content.PieceCount) return -1;
  // Checked against the real size of the piece: the last one is shorter.
  if (begin < 0 || length <= 0 || begin + length > Peer_PieceSize(t, index)) return -1;
  if (!Bitfield_Get(t.Content.Bitfield, index)) return -1;
  if (length > kMaxRequestLength) return -1;
  PeerUpload_TakeRequest(ctx, t, l, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                         static_cast<int32_t>(length));
  return 1;
}

// Returns 1 handled, 0 wait, -1 drop. The frame lies in the link's receive buffer, which a
// stored piece may free (its HAVE can drop this link), so the block is copied out first.
int OnPiece(NetworkContext& ctx, NetTorrent& t, PeerLink& l, const uint8_t* f, int held,
            int64_t L) {
  if (held < L + 4) return 0;
  // The id, index and begin take 9 bytes; the rest of L is the block.
  if (L < 9) return -1;
  int32_t index = S32(f + 5), begin = S32(f + 9);
  int64_t n = L - 9;
  if (n > kBlockSize) {
    t.WastedBytes += n;
    return -1;
  }
  ConnId me = l.Connection;
  for (auto it = t.ActivePieces.begin(); it != t.ActivePieces.end(); ++it) {
    ActivePiece& p = *it;
    if (p.Piece != index) continue;
    // A pinned piece takes data from its one peer only.
    if (p.Pinned && p.PinnedIp && p.PinnedIp != l.IpNumber) break;
    p.LastActivity = ctx.Clock;
    for (Block& b : p.Blocks) {
      if (b.Offset != begin || b.Length != n) continue;
      bool mine = std::find(b.Outstanding.begin(), b.Outstanding.end(), me) != b.Outstanding.end();
      bool requesterAlive = b.Connection && ctx.LinkByConn.count(b.Connection);
      bool endgameTake = t.Endgame && requesterAlive;
      // Data is taken from the link that owns the block, from one listed in Outstanding, or, in
      // endgame, from any link while the owner is still connected.
      if (!(b.Connection == me || mine || endgameTake)) return 1;  // another link's request
      if (mine) Peer_BlockRemoveOutstanding(ctx, t, b, me);
      // Comes after the removal from Outstanding, so a duplicate still closes this link's request
      // although its bytes are thrown away.
      if (b.HasData) {
        t.WastedBytes += n;
        return 1;
      }
      int64_t size = Peer_PieceSize(t, index);
      // The copy below must stay inside the piece buffer, which is sized by the real piece length.
      if (b.Offset < 0 || b.Offset + n > size) return 1;
      std::memcpy(p.Bytes.Ensure(size) + b.Offset, f + 13, static_cast<size_t>(n));
      b.HasData = true;
      b.FromIp = l.IpNumber;
      if (!b.Connection) b.Connection = me;
      if (t.RequestsInFlight > 0) t.RequestsInFlight--;
      // Every other open request for this block is withdrawn.
      Peer_BlockCancelAll(ctx, t, index, b, me);
      // Must come last: HasData and FromIp are read there, and p, b and even the link may be gone
      // when it returns.
      Peer_CheckPieceComplete(ctx, t, p);
      return 1;
    }
    break;
  }
  // Reached when no active piece or block matches, or when the piece is pinned to another address.
  // The bytes count as wasted, but the link is kept.
  if (n > 0) t.WastedBytes += n;
  return 1;
}

int OnCancel(PeerLink& l, const uint8_t* f, int held) {
  if (held < 17) return 0;
  int32_t index = S32(f + 5), begin = S32(f + 9), length = S32(f + 13);
  auto it = l.SendQueue.begin();
  // A frame that is partly sent must go out whole, or the peer would lose its place in the stream.
  if (l.SendOffset > 0 && it != l.SendQueue.end()) ++it;
  while (it != l.SendQueue.end()) {
    const std::vector<uint8_t>& d = it->Data;
    // A queued block frame is 13 bytes of header plus the data, so a cancel for 16384 bytes
    // matches an entry of 16397.
    if (d.size() >= 13 && d[4] == 7 && S32(d.data() + 5) == index && S32(d.data() + 9) == begin &&
        static_cast<int64_t>(d.size()) == static_cast<int64_t>(length) + 13)
      it = l.SendQueue.erase(it);
    else
      ++it;
  }
  // Requests not yet turned into frames are withdrawn as well, otherwise the block would still be
  // sent later.
  for (auto h = l.HeldRequests.begin(); h != l.HeldRequests.end();) {
    if (h->Piece == index && h->Begin == begin && h->Length == length)
      h = l.HeldRequests.erase(h);
    else
      ++h;
  }
  return 1;
}

}  // namespace

uint32_t Peer_ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// With TotalSize 1000 and PieceLength 300 there are 4 pieces and the last has 1000 - 900 = 100
// bytes. An index outside the torrent gives 0, which the callers use to refuse any range.
int64_t Peer_PieceSize(const NetTorrent& t, int64_t index) {
  if (index < 0 || index >= t.Content.PieceCount || t.PieceLength <= 0) return 0;
  if (index + 1 == t.Content.PieceCount) {
    int64_t rest = t.TotalSize - index * static_cast<int64_t>(t.PieceLength);
    return rest > 0 ? rest : 0;
  }
  return t.PieceLength;
}

std::vector<uint8_t> Peer_BuildHandshake(const NetTorrent& t) {
  std::vector<uint8_t> m(kHandshakeSize, 0);
  // The layout is the length 19, the protocol name, 8 reserved bytes left at zero, the info hash
  // from byte 28 and the peer id from byte 48.
  m[0] = 19;
  std::memcpy(m.data() + 1, kProtocol, 19);
  std::memcpy(m.data() + 28, t.InfoHash.data(), 20);
  std::memcpy(m.data() + 48, LocalPeerIdBytes.data(), 20);
  return m;
}

std::vector<uint8_t> Peer_BuildBitfield(const NetTorrent& t) {
  // With no piece done the result is empty, and Peer_AnswerHandshake then sends no bitfield at
  // all.
  if (t.Content.PiecesDone < 1) return {};
  int64_t B = (static_cast<int64_t>(t.Content.PieceCount) + 7) / 8;
  std::vector<uint8_t> m(static_cast<size_t>(5 + B), 0);
  PutU32(m.data(), static_cast<uint32_t>(1 + B));
  m[4] = 5;
  // If the local bitfield is shorter than B, the remaining bytes stay zero and those pieces are
  // announced as missing.
  for (int64_t i = 0; i < B && i < static_cast<int64_t>(t.Content.Bitfield.size()); ++i)
    m[static_cast<size_t>(5 + i)] = ReverseBits(t.Content.Bitfield[static_cast<size_t>(i)]);
  return m;
}

std::vector<uint8_t> Peer_BuildHave(int32_t index) {
  std::vector<uint8_t> m(9);
  PutU32(m.data(), 5);
  m[4] = 4;
  PutU32(m.data() + 5, static_cast<uint32_t>(index));
  return m;
}

std::vector<uint8_t> Peer_BuildRequest(int32_t index, int32_t begin, int32_t length) {
  return Frame13(6, index, begin, length);
}

std::vector<uint8_t> Peer_BuildCancel(int32_t index, int32_t begin, int32_t length) {
  return Frame13(8, index, begin, length);
}

std::vector<uint8_t> Peer_BuildPiece(int32_t index, int32_t begin, const uint8_t* data,
                                     int32_t length) {
  int64_t total = static_cast<int64_t>(length) + 13;
  // An empty vector means refused, so a caller has to test for it before queueing. The prefix
  // counts 9 bytes besides the data: 16384 bytes give a prefix of 16393.
  if (length < 0 || total <= 0 || total >= 200000) return {};
  std::vector<uint8_t> m;
  m.reserve(static_cast<size_t>(total));
  m.resize(13);
  PutU32(m.data(), static_cast<uint32_t>(length + 9));
  m[4] = 7;
  PutU32(m.data() + 5, static_cast<uint32_t>(index));
  PutU32(m.data() + 9, static_cast<uint32_t>(begin));
  // Appended, not written over zeros: the block is copied once.
  if (length) m.insert(m.end(), data, data + length);
  return m;
}

int Peer_SendControl(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int kind) {
  if (kind < 0 || kind > 4) return 0;
  std::vector<uint8_t> m;
  // Kinds 0 to 3 are the message ids themselves; 4 is the keepalive, a bare length of zero without
  // an id.
  if (kind == 4) {
    m.assign(4, 0);
  } else {
    m.assign(5, 0);
    m[3] = 1;
    m[4] = static_cast<uint8_t>(kind);
  }
  // A choke discards the peer's open requests.
  if (kind == 0) l.HeldRequests.clear();
  return Peer_QueueMessage(ctx, t, l, std::move(m));
}

void Peer_SendCancel(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int32_t index,
                     int32_t begin, int32_t length) {
  Peer_QueueMessage(ctx, t, l, Peer_BuildCancel(index, begin, length));
}

void Peer_AnswerHandshake(NetworkContext& ctx, NetTorrent& t, PeerLink& l) {
  // Without the handshake the link is useless, so it is dropped. The bitfield has to follow
  // directly, as the protocol allows it only as the first message.
  if (!Peer_QueueMessage(ctx, t, l, Peer_BuildHandshake(t))) {
    Peer_Disconnect(ctx, t, l);
    return;
  }
  std::vector<uint8_t> bf = Peer_BuildBitfield(t);
  if (bf.size() > 5) Peer_QueueMessage(ctx, t, l, std::move(bf));
}

// Fills out with the info hash in bytes 0 to 19 and the peer id in 20 to 39. Too few bytes and a
// wrong protocol name both return 0, and out is then untouched. The reserved bytes are not looked
// at.
int Peer_ParseHandshake(const uint8_t* data, int count, uint8_t out[40]) {
  if (count < kHandshakeSize || data[0] != 19 || std::memcmp(data + 1, kProtocol, 19) != 0)
    return 0;
  std::memcpy(out, data + 28, 20);
  std::memcpy(out + 20, data + 48, 20);
  return 1;
}

std::string Peer_PeerIdText(const uint8_t* id20) {
  size_t n = 0;
  while (n < 20 && id20[n]) ++n;
  return std::string(reinterpret_cast<const char*>(id20), n);
}

void Peer_UpdateActive(PeerLink& l) {
  l.Active = (l.AmInterested == 1 || l.PeerInterested == 1) ? 1 : 0;
}

// Returns 1 once a request or block frame was met, even one that is not complete yet, otherwise 0.
// An incomplete frame stays in the receive buffer for the next call.
int Peer_ProcessMessages(NetworkContext& ctx, NetTorrent& t, PeerLink& l, const uint8_t* data,
                         int count) {
  if (t.State != StateDownloading && t.State != StateSeeding && t.State != StatePaused) {
    Peer_Disconnect(ctx, t, l);
    return 0;
  }
  ConnId conn = l.Connection;
  Peer_AppendReceived(ctx, t, l, data, count);
  if (l.Connection != conn || !conn) return 0;
  int result = 0;
  int8_t startState = t.State;
  // Parsed from an offset and compacted once at the end, so a flood of small messages costs
  // no repeated moves.
  int64_t off = 0;
  for (;;) {
    int64_t held = l.RecvUsed - off;
    if (held < 4) break;
    const uint8_t* f = l.RecvBuffer.data() + off;
    int64_t L = S32(f);
    if (L == 0) {
      off += 4;
      continue;
    }
    // Refused as soon as the prefix is known, so the link never buffers data for an oversized
    // frame.
    if (L < 0 || L >= kMaxFrameLength) {
      Peer_Disconnect(ctx, t, l);
      return result;
    }
    if (held == 4) break;
    uint8_t id = f[4];
    if ((id == 4 || id == 5) && held >= L + 4) l.ToldPieces = 1;
    int h = static_cast<int>(held);
    int outcome = 0;  // 1 consume `take`, 0 wait, -1 drop
    int64_t take = 0;
    bool stopNow = false;
    switch (id) {
      case 0: case 1: case 2: case 3:
        // At least 5 bytes are held at this point, so these messages are always complete and need
        // no wait.
        if (L != 1) { outcome = -1; break; }
        outcome = 1;
        take = 5;
        if (id == 0) {
          l.PeerChoking = 1;
        } else if (id == 1) {
          l.PeerChoking = 0;
        } else if (id == 2) {
          l.PeerInterested = 1;
          Peer_UpdateActive(l);
          PeerUpload_OnInterested(ctx, t, l);
        } else {
          l.PeerInterested = 0;
          // Losing interest also chokes the peer, and Peer_SendControl then clears its held
          // requests.
          l.AmChoking = 1;
          Peer_SendControl(ctx, t, l, 0);
          Peer_UpdateActive(l);
        }
        break;
      case 4:
        if (L != 5) { outcome = -1; break; }
        outcome = OnHave(t, l, f, h);
        take = 9;
        break;
      case 5: {
        int r = OnBitfield(t, l, f, h, L);
        if (r <= 0) { outcome = r; break; }
        outcome = 1;
        take = L + 4;
        if (t.State == StateDownloading && l.Direction == 2) {
          PeerDownload_DeclareInterest(ctx, t, l);
        } else if (t.State == StateSeeding &&
                   Bitfield_CountSet(l.Bitfield, t.Content.PieceCount) >= t.Content.PieceCount) {
          Peer_Disconnect(ctx, t, l);
          return result;
        }
        break;
      }
      case 6:
        result = 1;
        // While paused, requests are skipped once they are complete, without an answer and without
        // dropping the link. The state from the start of the call decides, not one changed by a
        // frame in between.
        if (startState == StatePaused || PauseAll.load()) {
          if (held >= L + 4) { outcome = 1; take = L + 4; }
          break;
        }
        if (L != 13) { outcome = -1; break; }
        outcome = OnRequest(ctx, t, l, f, h);
        take = 17;
        break;
      case 7:
        result = 1;
        outcome = OnPiece(ctx, t, l, f, h, L);
        take = L + 4;
        if (outcome == 1) {
          // Counted even when storing the piece dropped this link: the block came.
          l.DownBytes += static_cast<int32_t>(L);
          // A failed store has put the torrent into StateError: this frame is still consumed, but
          // no further one is handled.
          if (t.State == StateError) stopNow = true;
        }
        break;
      case 8:
        if (L != 13) { outcome = -1; break; }
        outcome = OnCancel(l, f, h);
        take = 17;
        break;
      default:
        // Unknown ids are skipped by their length, so messages of protocol extensions do not break
        // the link.
        if (held >= L + 4) { outcome = 1; take = L + 4; }
        break;
    }
    // A handler may have dropped this very link (its buffer is gone then).
    if (l.Connection != conn) return result;
    if (stopNow) {
      off += take;
      break;
    }
    // Runs for a frame still waiting for its rest too, so a slow block keeps the link from looking
    // silent.
    l.SilenceTimer = 0;
    l.Spoke = 1;
    if (l.Direction == 2) l.IdleTimer = 0;
    if (outcome < 0) {
      Peer_Disconnect(ctx, t, l);
      return result;
    }
    if (outcome == 0) break;
    off += take;
  }
  // Drops the handled bytes in one move and keeps the unfinished tail.
  if (l.Connection == conn && off > 0) Peer_ConsumeReceived(l, static_cast<int>(off));
  return result;
}
