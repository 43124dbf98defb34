// Incoming links, handshake checks on both kinds of link, and receiving.
#include <cstring>

#include "core/globals.h"
#include "peer/engine.h"

namespace {
// Incoming connections wait in Unowned until their first bytes arrive. Those must hold a handshake
// for a running torrent, and the connection then goes to a PeerLink, which LinkByConn finds for
// later data. Outgoing links are polled instead, and their first receive must answer with the
// torrent's own info hash. Both paths end in Peer_ProcessMessages.
constexpr int kUnownedSeconds = 30;
}

void Peer_OnServerNew(NetworkContext& ctx, ConnId conn) {
  // A flood of connections that never say who they are holds at most this many sockets: the
  // oldest gives way, so a real peer (which speaks at once) still gets in.
  if (ctx.Unowned.size() >= static_cast<size_t>(kMaxUnowned)) {
    auto oldest = ctx.Unowned.begin();
    // The map has no order, so the oldest takes a full scan; within the same second the lower id
    // goes, which keeps the choice independent of hash order.
    for (auto it = ctx.Unowned.begin(); it != ctx.Unowned.end(); ++it)
      if (it->second < oldest->second || (it->second == oldest->second && it->first < oldest->first))
        oldest = it;
    plat::net::Close(oldest->first);
    ctx.Unowned.erase(oldest);
  }
  ctx.Unowned[conn] = ctx.Clock;
}

void Peer_CloseUnowned(NetworkContext& ctx) {
  for (auto it = ctx.Unowned.begin(); it != ctx.Unowned.end();) {
    if (ctx.Clock - it->second >= kUnownedSeconds) {
      plat::net::Close(it->first);
      it = ctx.Unowned.erase(it);
    } else {
      ++it;
    }
  }
}

void Peer_OnServerData(NetworkContext& ctx, ConnId conn, const uint8_t* data, int count) {
  auto it = ctx.LinkByConn.find(conn);
  if (it != ctx.LinkByConn.end()) {
    Peer_ProcessMessages(ctx, *it->second.first, *it->second.second, data, count);
    return;
  }
  // It is claimed or closed below; a refused one left here would be closed a second time by the
  // sweep.
  ctx.Unowned.erase(conn);
  if (Peer_CanAcceptIncoming(ctx))
    Peer_AcceptIncoming(ctx, conn, data, count);
  else
    plat::net::Close(conn);
}

int Peer_CanAcceptIncoming(NetworkContext& ctx) {
  return ctx.ConnectionCount <= Settings.MaxConnect && !ctx.NetTorrents.empty() ? 1 : 0;
}

void Peer_AcceptIncoming(NetworkContext& ctx, ConnId conn, const uint8_t* data, int count) {
  uint8_t hs[40];
  auto refuse = [&] { plat::net::Close(conn); };
  if (!Peer_ParseHandshake(data, count, hs)) return refuse();
  NetTorrent* tp = nullptr;
  for (auto& nt : ctx.NetTorrents)
    if (std::memcmp(nt->InfoHash.data(), hs, 20) == 0) {
      tp = nt.get();
      break;
    }
  if (!tp) return refuse();
  NetTorrent& t = *tp;
  if (t.State != StateDownloading && t.State != StateSeeding) return refuse();
  std::string peerId = Peer_PeerIdText(hs + 20);
  if (peerId.empty()) return refuse();
  uint32_t address = plat::net::RemoteIpv4(conn);
  if (Peer_IsBanned(t, address)) return refuse();
  // Peer_DropMuteLink runs only at the limit and after the checks above, so an unknown hash or a
  // banned address cannot cost a present peer its slot.
  if (t.ConnectionCount >= Settings.MaxPeer && !Peer_DropMuteLink(ctx, t)) return refuse();
  PeerLink* lp = nullptr;
  // Matched by address alone, as an incoming connection seldom comes from the peer's listening
  // port; a new record keeps Port 0.
  for (PeerLink& l : t.PeerLinks)
    if (l.IpNumber == address) {
      lp = &l;
      break;
    }
  if (!lp) {
    t.PeerLinks.emplace_back();
    lp = &t.PeerLinks.back();
    lp->TrackerId = -1;
    lp->Bitfield.assign(t.Content.Bitfield.size(), 0);
    lp->RecvBuffer.assign(128, 0);
    lp->RecvSize = 128;
  }
  PeerLink& l = *lp;
  l.ReachedUs = 1;
  // A link holds one connection: a newer incoming one replaces an incoming one, while an outgoing
  // one stays and the newcomer is refused.
  if (l.Connection) {
    if (l.Direction == 2) {
      Peer_Disconnect(ctx, t, l);
    } else {
      return refuse();
    }
  }
  // Set again because Peer_Disconnect clears it.
  l.ReachedUs = 1;
  Peer_TakeConnection(ctx, t, l, conn, 2);
  l.IpNumber = address;
  l.Ip = plat::net::Ipv4Text(address);
  l.PeerId = peerId;
  l.HandshakeDone = 1;
  l.FailCount = 0;
  l.ReqRecv = 0;
  l.LastAttempt = 0;
  l.RetryAfter = 0;
  l.Pipeline = 5;
  Peer_AnswerHandshake(ctx, t, l);
  // Bytes behind the 68 of the handshake are already messages: with count 73, five are passed on.
  // The connection is compared first in case the link was dropped while answering.
  if (l.Connection == conn && count > kHandshakeSize)
    Peer_ProcessMessages(ctx, t, l, data + kHandshakeSize, count - kHandshakeSize);
}

void Peer_OnServerDisconnect(NetworkContext& ctx, ConnId conn) {
  ctx.Unowned.erase(conn);
  auto it = ctx.LinkByConn.find(conn);
  if (it == ctx.LinkByConn.end()) return;
  NetTorrent& t = *it->second.first;
  PeerLink& l = *it->second.second;
  // With Connection at 0 Peer_Disconnect skips its own bookkeeping, so the blocks, the map entry
  // and both counts are settled here, each exactly once.
  Peer_ReleaseBlocks(ctx, t, conn);
  ctx.LinkByConn.erase(it);
  l.Connection = 0;  // the layer has closed it already
  Peer_Disconnect(ctx, t, l);
  ctx.ConnectionCount--;
  t.ConnectionCount--;
}

int Peer_PollOutgoing(NetworkContext& ctx, NetTorrent& t, PeerLink& l) {
  if (!l.Connection) return 0;
  plat::net::ClientPoll p = plat::net::PollClient(l.Connection);
  if (p == plat::net::ClientPoll::Closed) {
    // The peer closed or the link failed: drop it now, not after its timers.
    Peer_Disconnect(ctx, t, l);
    return 0;
  }
  if (p != plat::net::ClientPoll::Data) return 0;
  if (ctx.Buffer.size() < 65536) ctx.Buffer.assign(71680, 0);
  int n = plat::net::Recv(l.Connection, ctx.Buffer.data(), 65536);
  if (n <= 0 || n > 65536) {
    if (n < 0 && plat::net::IsFatal(plat::net::LastError())) Peer_Disconnect(ctx, t, l);
    return 0;
  }
  if (l.HandshakeDone == 1) return Peer_ProcessMessages(ctx, t, l, ctx.Buffer.data(), n);
  uint8_t hs[40];
  if (n < kHandshakeSize || !Peer_ParseHandshake(ctx.Buffer.data(), n, hs) ||
      std::memcmp(hs, t.InfoHash.data(), 20) != 0) {
    Peer_Disconnect(ctx, t, l);
    l.HandshakeDone = 0;
    return 0;
  }
  l.HandshakeDone = 1;
  l.PeerId = Peer_PeerIdText(hs + 20);
  std::vector<uint8_t> bf = Peer_BuildBitfield(t);
  // Four length bytes and the id make 5, so the message goes out only when it carries bitfield
  // bytes.
  if (bf.size() > 5) Peer_QueueMessage(ctx, t, l, std::move(bf));
  if (l.Connection && n > kHandshakeSize)
    Peer_ProcessMessages(ctx, t, l, ctx.Buffer.data() + kHandshakeSize, n - kHandshakeSize);
  return 0;
}
