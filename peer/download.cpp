// The download scheduler and endgame.
#include <algorithm>

#include "core/globals.h"
#include "peer/engine.h"
#include "platform/random.h"

// A step with fewer than 80 requests open tries to send one block request from an active piece.
// When no active piece has a free block, it adds a new piece, or enters endgame once every missing
// piece is active; then it may dial one more peer. A sent request is recorded on the block
// (Connection, Outstanding), the link (InFlight) and the torrent (RequestsInFlight), and these
// must stay in step. RequestsInFlight counts a block once, while endgame duplicates raise only the
// links' InFlight. The two globals below hold turns shared by all torrents.
int32_t FastestPickCount = 0;
int32_t KnownPeerTurn = 0;

namespace {

bool InProgress(const NetTorrent& t, int32_t piece) {
  for (const ActivePiece& p : t.ActivePieces)
    if (p.Piece == piece) return true;
  return false;
}

// Both tests are needed: a block that holds data must not be requested again, even if its
// Connection is 0.
bool IsFree(const Block& b) { return !b.Connection && !b.HasData; }

bool HasFreeBlock(const ActivePiece& p) {
  for (const Block& b : p.Blocks)
    if (IsFree(b)) return true;
  return false;
}

PeerLink* LinkOf(NetworkContext& ctx, ConnId c) {
  auto it = ctx.LinkByConn.find(c);
  return it == ctx.LinkByConn.end() ? nullptr : it->second.second;
}

bool SomePeerHas(const NetTorrent& t, int32_t piece) {
  for (const PeerLink& l : t.PeerLinks)
    if (l.Connection && l.HandshakeDone && Bitfield_Get(l.Bitfield, piece)) return true;
  return false;
}

bool ConnectedAt(const NetTorrent& t, uint32_t ip) {
  for (const PeerLink& l : t.PeerLinks)
    if (l.Connection && l.HandshakeDone && l.IpNumber == ip) return true;
  return false;
}

// Asked before a mute link is dropped, so that no slot is given up when there is nobody to dial.
bool HasCandidate(NetworkContext& ctx, NetTorrent& t) {
  for (PeerLink& l : t.PeerLinks)
    if (!l.Connection && l.FailCount < 8 && !Peer_IsBanned(t, l.IpNumber) &&
        Peer_CanReconnect(ctx, l))
      return true;
  return false;
}

}  // namespace

// Lowers the link's InFlight only if conn was still listed, so a second call for the same request
// changes nothing. RequestsInFlight is left alone.
void Peer_BlockRemoveOutstanding(NetworkContext& ctx, NetTorrent& t, Block& b, ConnId conn) {
  (void)t;
  auto it = std::find(b.Outstanding.begin(), b.Outstanding.end(), conn);
  if (it == b.Outstanding.end()) return;
  b.Outstanding.erase(it);
  PeerLink* l = LinkOf(ctx, conn);
  if (l && l->InFlight > 0) l->InFlight--;
}

void Peer_BlockCancelAll(NetworkContext& ctx, NetTorrent& t, int32_t piece, Block& b,
                         ConnId except) {
  std::vector<ConnId> open;
  // Emptying the list first lets the loop put back only the excepted link without changing the
  // vector it walks.
  open.swap(b.Outstanding);
  for (ConnId c : open) {
    if (c == except) {
      b.Outstanding.push_back(c);
      continue;
    }
    PeerLink* l = LinkOf(ctx, c);
    if (!l) continue;
    if (l->InFlight > 0) l->InFlight--;
    Peer_SendCancel(ctx, t, *l, piece, b.Offset, b.Length);
  }
}

ActivePiece PeerDownload_LayoutPiece(const NetTorrent& t, int32_t piece, int32_t clock) {
  ActivePiece p;
  p.Piece = piece;
  p.LastActivity = clock;
  int64_t size = Peer_PieceSize(t, piece);
  // Rounds up: a piece of 40000 bytes gets 3 blocks, at 0, 16384 and 32768, the last one 7232
  // long.
  int64_t count = (size + kBlockSize - 1) / kBlockSize;
  // An empty Blocks list tells the caller that no usable layout exists; a size of 0 ends here.
  if (count < 1 || count > 1000000) return p;
  p.Blocks.resize(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    Block& b = p.Blocks[static_cast<size_t>(i)];
    b.Offset = static_cast<int32_t>(i * kBlockSize);
    b.Length = static_cast<int32_t>(i + 1 == count ? size - i * kBlockSize : kBlockSize);
  }
  return p;
}

// Besides choosing, this sends interest messages to links that have the piece but cannot serve it
// yet. A link just told of our interest is passed over until a later call.
PeerLink* PeerDownload_ChoosePeer(NetworkContext& ctx, NetTorrent& t, int32_t piece,
                                  uint32_t onlyIp) {
  std::vector<PeerLink*> cands;
  PeerLink* fastest = nullptr;
  for (PeerLink& l : t.PeerLinks) {
    if (!l.Connection || l.HandshakeDone != 1 || !Bitfield_Get(l.Bitfield, piece)) continue;
    if (onlyIp && l.IpNumber != onlyIp) continue;
    if (l.AmInterested == 0) {
      if (Peer_SendControl(ctx, t, l, 2) && l.Connection) {
        l.AmInterested = 1;
        Peer_UpdateActive(l);
      }
      continue;
    }
    if (l.PeerChoking == 1) {
      // The first sight of a choking link only starts its timer. Started at 100, the interest is
      // repeated at 131 and the timer restarts.
      if (l.InterestTime <= 0) {
        l.InterestTime = ctx.Clock;
      } else if (ctx.Clock - l.InterestTime > 30) {
        Peer_SendControl(ctx, t, l, 2);
        l.InterestTime = ctx.Clock;
      }
      continue;
    }
    if (l.InFlight < l.Pipeline) {
      cands.push_back(&l);
      if (!fastest || l.DownRate > fastest->DownRate) fastest = &l;
    }
  }
  // The fastest link is taken 8 times (count 0 to 7), then the count resets and one choice is
  // random, which gives slower links a chance to show their rate. Below 1024 the choice is random
  // too and the count stays.
  if (fastest && fastest->DownRate >= 1024 && FastestPickCount <= 7) {
    FastestPickCount++;
    return fastest;
  }
  if (FastestPickCount > 7) FastestPickCount = 0;
  if (cands.empty()) return nullptr;
  return cands[static_cast<size_t>(plat::RandomInt(static_cast<int64_t>(cands.size()) - 1))];
}

// Returns -2 when there is nothing to fetch and -1 when every missing piece is already active;
// only -1 leads to endgame.
int32_t PeerDownload_ChooseNewPiece(NetworkContext& ctx, NetTorrent& t) {
  (void)ctx;
  const int32_t n = t.Content.PieceCount;
  if (n <= 0 || t.Content.PiecesDone >= n) return -2;
  auto wanted = [&](int32_t i) { return !Bitfield_Get(t.Content.Bitfield, i) && !InProgress(t, i); };
  if (!Settings.SerialLoadPiece) {
    for (int k = 0; k < 20; ++k) {
      int32_t i = static_cast<int32_t>(plat::RandomInt(n - 1));
      if (wanted(i)) return i;
    }
  } else {
    // In order, but only among pieces a connected peer has: a piece nobody has must not
    // hold back the rest.
    for (int32_t i = 0; i < n; ++i)
      if (wanted(i) && SomePeerHas(t, i)) return i;
  }
  // Reached when 20 random tries miss, or when no connected peer has a wanted piece. This full
  // scan is what makes -1 certain.
  for (int32_t i = 0; i < n; ++i)
    if (wanted(i)) return i;
  return -1;
}

// Returns 1 when a request was queued, 0 when no peer could take it, and -1 when no active piece
// has a free block.
int PeerDownload_RequestBlock(NetworkContext& ctx, NetTorrent& t) {
  if (t.ActivePieces.empty()) return -1;
  auto pick = t.ActivePieces.begin();
  std::advance(pick, plat::RandomInt(static_cast<int64_t>(t.ActivePieces.size()) - 1));
  if (!HasFreeBlock(*pick)) {
    pick = t.ActivePieces.end();
    for (auto it = t.ActivePieces.begin(); it != t.ActivePieces.end(); ++it)
      if (HasFreeBlock(*it)) {
        pick = it;
        break;
      }
    if (pick == t.ActivePieces.end()) return -1;
  }
  ActivePiece& p = *pick;
  // A pinned piece whose peer is gone may be taken up by another one.
  if (p.Pinned && p.PinnedIp && !ConnectedAt(t, p.PinnedIp)) p.PinnedIp = 0;
  PeerLink* l = PeerDownload_ChoosePeer(ctx, t, p.Piece, p.Pinned ? p.PinnedIp : 0);
  if (!l || !l->Connection) return 0;
  // With PinnedIp still 0 any peer could be chosen; from here on the piece stays with this address
  // while it is connected.
  if (p.Pinned) p.PinnedIp = l->IpNumber;
  for (Block& b : p.Blocks) {
    if (!IsFree(b)) continue;
    ConnId c = l->Connection;
    // Queueing can cost the link its connection, so the id is compared as well. Nothing is
    // recorded before this succeeds, and on failure the block stays free.
    if (!Peer_QueueMessage(ctx, t, *l, Peer_BuildRequest(p.Piece, b.Offset, b.Length)) ||
        l->Connection != c)
      return 0;
    b.Connection = c;
    b.RequestTime = ctx.Clock;
    b.Outstanding.assign(1, c);
    t.RequestsInFlight++;
    l->ReqSent++;
    l->InFlight++;
    l->Active = 1;
    return 1;
  }
  return 0;
}

void PeerDownload_ConnectStep(NetworkContext& ctx, NetTorrent& t, int32_t piece) {
  if (ctx.ConnectionCount >= Settings.MaxConnect) return;
  if (t.ConnectionCount >= Settings.MaxPeer) {
    // A link that never said anything gives way when there is someone new to try.
    if (!HasCandidate(ctx, t) || !Peer_DropMuteLink(ctx, t)) {
      Peer_DropStalled(ctx, t, 1);
      return;
    }
  }
  // The turn flips only when the limits allow a dial. A known-peer turn that finds nobody falls
  // through to the random choice below.
  int turn = KnownPeerTurn;
  KnownPeerTurn = KnownPeerTurn ? 0 : 1;
  if (turn == 0) {
    PeerLink* l = PeerDownload_ChooseKnownPeer(ctx, t, piece);
    if (l) {
      Peer_QueueConnect(ctx, t, *l, nullptr);
      return;
    }
  }
  // A peer that closed before telling its pieces is taken here like one never reached; one known
  // only by its incoming link has no port to dial.
  std::vector<PeerLink*> cands;
  for (PeerLink& l : t.PeerLinks)
    if (!l.Connection && (l.HandshakeDone == 0 || (!l.ToldPieces && l.Port)) &&
        Peer_CanReconnect(ctx, l))
      cands.push_back(&l);
  if (cands.empty()) return;
  PeerLink* l =
      cands[static_cast<size_t>(plat::RandomInt(static_cast<int64_t>(cands.size()) - 1))];
  Peer_QueueConnect(ctx, t, *l, nullptr);
}

PeerLink* PeerDownload_ChooseKnownPeer(NetworkContext& ctx, NetTorrent& t, int32_t piece) {
  if (t.PeerLinks.empty() || piece < 0) return nullptr;
  // Only a random-length front part of the list is searched: with a limit of 3, the first four
  // links. This varies the choice between calls.
  int64_t limit = plat::RandomInt(static_cast<int64_t>(t.PeerLinks.size()) - 1);
  PeerLink* best = nullptr;
  // Starting at 2 means a peer must count at least 3 missing pieces to be chosen; on a tie the
  // earlier link stays.
  int bestMissing = 2;
  int64_t pos = 0;
  for (PeerLink& l : t.PeerLinks) {
    if (pos++ > limit) break;
    if (l.Connection || l.HandshakeDone != 1 || l.FailCount >= 8) continue;
    if (!Peer_CanReconnect(ctx, l) || !Bitfield_Get(l.Bitfield, piece)) continue;
    int missing = Bitfield_CountMissing(t.Content.Bitfield, l.Bitfield, t.Content.PieceCount);
    if (missing > bestMissing) {
      bestMissing = missing;
      best = &l;
    }
  }
  return best;
}

int PeerDownload_Step(NetworkContext& ctx, NetTorrent& t) {
  if (t.RequestsInFlight >= 80) return 0;
  int r = PeerDownload_RequestBlock(ctx, t);
  int result = r == 1 ? 1 : 0;
  int32_t chosen = 0;
  if (r == -1) {
    if (static_cast<int32_t>(t.ActivePieces.size()) < t.MaxActivePieces) {
      int32_t piece = PeerDownload_ChooseNewPiece(ctx, t);
      chosen = piece;
      // No active piece has a free block and no missing piece is left to start, so duplicating
      // open requests is all that remains.
      if (piece == -1) {
        EndgameMode_Enter(ctx, t);
      } else if (piece >= 0) {
        // The chosen link is not kept: this only checks that someone can serve the piece before it
        // takes an active slot. Its first request goes out in a later step.
        if (PeerDownload_ChoosePeer(ctx, t, piece)) {
          ActivePiece p = PeerDownload_LayoutPiece(t, piece, ctx.Clock);
          if (!p.Blocks.empty()) {
            t.ActivePieces.push_back(std::move(p));
            result = 1;
          }
        }
      }
    }
  }
  PeerDownload_ConnectStep(ctx, t, chosen);
  return result;
}

void PeerDownload_AdjustPipelines(NetTorrent& t) {
  int64_t m = 0;
  for (const PeerLink& l : t.PeerLinks) m = std::max<int64_t>(m, l.DownRate);
  if (m <= 0) return;
  // Rounding up keeps the divisor at least 1. With a top rate of 1000 it is 100, so a rate of 250
  // gets a pipeline of 3, 1000 gets 10 and 0 gets 1.
  int64_t c = (m + 9) / 10;
  for (PeerLink& l : t.PeerLinks) {
    int64_t p = (static_cast<int64_t>(l.DownRate) + c - 1) / c;
    l.Pipeline = static_cast<int16_t>(std::clamp<int64_t>(p, 1, 10));
  }
}

void PeerDownload_ExpirePieces(NetworkContext& ctx, NetTorrent& t) {
  for (auto it = t.ActivePieces.begin(); it != t.ActivePieces.end();) {
    if (ctx.Clock - it->LastActivity <= 240) {
      ++it;
      continue;
    }
    for (Block& b : it->Blocks) {
      // Lowered once per open block, however many links were asked; Peer_BlockCancelAll then
      // settles each link's own count. Blocks already received are lost with the piece, which can
      // then be chosen again.
      if (b.Connection && !b.HasData && t.RequestsInFlight > 0) t.RequestsInFlight--;
      Peer_BlockCancelAll(ctx, t, it->Piece, b, 0);
    }
    it = t.ActivePieces.erase(it);
  }
}

void PeerDownload_DeclareInterest(NetworkContext& ctx, NetTorrent& t, PeerLink& l) {
  if (Bitfield_CountMissing(t.Content.Bitfield, l.Bitfield, t.Content.PieceCount) > 0) {
    // The send may close the link, so the flag is set only if the connection is still there.
    if (Peer_SendControl(ctx, t, l, 2) && l.Connection) {
      l.AmInterested = 1;
      Peer_UpdateActive(l);
    }
  }
}

void EndgameMode_Enter(NetworkContext& ctx, NetTorrent& t) {
  if (t.Endgame == 1) return;
  t.Endgame = 1;
  for (ActivePiece& p : t.ActivePieces) {
    if (p.Pinned) continue;  // its one peer only
    for (Block& b : p.Blocks)
      if (b.Connection && !b.HasData) EndgameMode_RequestElsewhere(ctx, t, p.Piece, b);
  }
}

// Asks up to four more unchoked peers for the block, fastest first. b.Connection stays with the
// first link, and RequestsInFlight does not change.
void EndgameMode_RequestElsewhere(NetworkContext& ctx, NetTorrent& t, int32_t piece, Block& b) {
  std::vector<PeerLink*> cands;
  for (PeerLink& l : t.PeerLinks) {
    if (!l.Connection || l.Connection == b.Connection || l.PeerChoking != 0) continue;
    // Duplicates may go 8 beyond the normal pipeline: with a pipeline of 5, a link with 12 in
    // flight still qualifies, one with 13 does not.
    if (l.InFlight >= l.Pipeline + 8 || !Bitfield_Get(l.Bitfield, piece)) continue;
    if (std::find(b.Outstanding.begin(), b.Outstanding.end(), l.Connection) != b.Outstanding.end())
      continue;
    cands.push_back(&l);
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const PeerLink* a, const PeerLink* z) { return a->DownRate > z->DownRate; });
  int queued = 0;
  for (PeerLink* l : cands) {
    if (queued >= 4) break;
    ConnId c = l->Connection;
    // A failed link does not count towards the four; the next fastest is tried instead.
    if (!Peer_QueueMessage(ctx, t, *l, Peer_BuildRequest(piece, b.Offset, b.Length)) ||
        l->Connection != c)
      continue;
    b.Outstanding.push_back(c);
    l->ReqSent++;
    l->InFlight++;
    l->Active = 1;
    ++queued;
  }
}
