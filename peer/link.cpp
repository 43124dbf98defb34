// Peer links: the receive buffer, the send queue, sending and dropping a link.
#include <algorithm>
#include <cstring>

#include "peer/engine.h"
#include "platform/clock.h"

// Fills peer links from address rows, buffers the bytes they receive, queues and sends their
// outgoing messages, and takes or drops their connections. Received bytes are appended at RecvUsed
// and taken off at the front. Outgoing messages wait in SendQueue, where SendOffset counts the
// bytes of the front message that have already gone. Receiving, queueing and sending can each end
// in Peer_Disconnect, so a caller that goes on using the link has to look at its Connection again.
// Taking and dropping a connection keep the connection counters and LinkByConn in step.
int32_t Peer_EngineSeconds() {
  // Offset so that the engine clock is never 0 (0 means "never" in several fields).
  return static_cast<int32_t>(plat::MonotonicSeconds() + 100000);
}

// Resets the whole link before copying the row. The link's bitfield gets its size from the
// torrent's, so that one must have its final size first.
void Peer_InitFromAddress(NetTorrent& t, PeerLink& l, const PeerAddress& row) {
  l = PeerLink{};
  l.PeerId = row.PeerId;
  l.Ip = row.Ip;
  l.IpNumber = static_cast<uint32_t>(row.IpNumber);
  l.Port = row.Port;
  l.TrackerId = row.TrackerId;
  l.RecvBuffer.assign(128, 0);
  l.RecvSize = 128;
  l.Bitfield.assign(t.Content.Bitfield.size(), 0);
}

// Returns the buffer size now in force, or 0 when the growth would pass kMaxRecvBuffer and the
// link was dropped. With 128 bytes, 100 used and 50 needed, the 28 free are too few and the size
// becomes 128 + 50 + 100 = 278.
int Peer_EnsureRecvSpace(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int needed) {
  if (needed <= 0) return l.RecvSize;
  int64_t cap = l.RecvSize, used = l.RecvUsed;
  int64_t want = cap;
  if (used > cap || cap - used < needed || l.RecvBuffer.empty()) {
    want = cap + needed + 100;
    if (want > kMaxRecvBuffer) {
      Peer_Disconnect(ctx, t, l);
      return 0;
    }
  } else if (cap - used > needed + 1000) {
    // Gives memory back after a burst. With 5000 bytes, 100 used and 200 needed, 4900 free exceeds
    // 1200 and the size becomes 380; the used bytes stay, as the new size is above RecvUsed.
    want = used + needed + 80;
  }
  if (want != cap || l.RecvBuffer.empty()) {
    l.RecvBuffer.resize(static_cast<size_t>(want));
    l.RecvSize = static_cast<int32_t>(want);
  }
  return l.RecvSize;
}

void Peer_AppendReceived(NetworkContext& ctx, NetTorrent& t, PeerLink& l, const uint8_t* data,
                         int count) {
  if (count <= 0) return;
  int cap = Peer_EnsureRecvSpace(ctx, t, l, count);
  // A link dropped for want of space returns 0 here, and the bytes are discarded.
  if (cap > 0 && l.RecvSize >= l.RecvUsed + count) {
    std::memcpy(l.RecvBuffer.data() + l.RecvUsed, data, static_cast<size_t>(count));
    l.RecvUsed += count;
  }
}

void Peer_ConsumeReceived(PeerLink& l, int count) {
  if (l.RecvBuffer.empty()) return;
  // Taking all the bytes or more just marks the buffer empty and keeps its memory for the next
  // data.
  if (l.RecvUsed <= count) {
    l.RecvUsed = 0;
    return;
  }
  // The ranges can overlap, which memcpy does not allow: with 100 used and 30 consumed, 70 bytes
  // move down from offset 30.
  std::memmove(l.RecvBuffer.data(), l.RecvBuffer.data() + count,
               static_cast<size_t>(l.RecvUsed - count));
  l.RecvUsed -= count;
}

int Peer_QueueMessage(NetworkContext& ctx, NetTorrent& t, PeerLink& l, std::vector<uint8_t> msg) {
  // A full queue costs the peer its link, not just the message. The test comes first, so it
  // applies to an empty message too.
  if (l.SendQueue.size() >= static_cast<size_t>(kMaxQueuedMessages)) {
    Peer_Disconnect(ctx, t, l);
    return 0;
  }
  if (msg.empty()) return 0;
  QueuedMessage q;
  q.Data = std::move(msg);
  // A BitTorrent cancel is 17 bytes long with id 8. It goes right behind the front message, which
  // may be partly sent: putting it in front would cut that message in two and apply SendOffset to
  // the wrong one.
  bool cancel = q.Data.size() == 17 && q.Data[4] == 8;
  if (cancel && !l.SendQueue.empty())
    l.SendQueue.insert(l.SendQueue.begin() + 1, std::move(q));
  else
    l.SendQueue.push_back(std::move(q));
  if (l.Direction == 1) l.IdleTimer = 0;
  return 1;
}

void Peer_ClearSendQueue(PeerLink& l) {
  l.SendQueue.clear();
  l.HeldRequests.clear();
  l.SendOffset = 0;
}

int Peer_FlushSendQueue(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int32_t& credit) {
  if (!l.Connection) {
    Peer_ClearSendQueue(l);
    return 0;
  }
  // Finished and empty messages leave first, so that the front one has bytes to send and
  // SendOffset belongs to it.
  while (!l.SendQueue.empty()) {
    QueuedMessage& m = l.SendQueue.front();
    if (l.SendOffset < m.Length() && m.Length() > 0) break;
    l.SendQueue.pop_front();
    l.SendOffset = 0;
  }
  if (l.SendQueue.empty()) return 0;
  QueuedMessage& m = l.SendQueue.front();
  int chunk = std::min(m.Length() - l.SendOffset, kMaxSendChunk);
  uint8_t id = m.Length() > 4 ? m.Data[4] : 0;
  int n = plat::net::Send(l.Connection, m.Data.data() + l.SendOffset, chunk);
  if (n > 0) {
    l.SendOffset += n;
    if (m.Length() > 5 && id == 7) l.UpBytes += n;
    // Have and piece messages (ids 6 and 7) earn credit that Peer_ServiceNextTorrent spends to
    // keep the loop busy for a few more services.
    if (id == 6 || id == 7) credit += 4;
  } else if (n < 0) {
    // After an error that is not fatal the message and SendOffset stay as they are, and a later
    // call sends the same bytes again.
    if (plat::net::IsFatal(plat::net::LastError())) {
      Peer_Disconnect(ctx, t, l);
      l.SendOffset = 0;
    }
  }
  if (l.Direction == 1) l.IdleTimer = 0;
  return n;
}

int Peer_SendGathered(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int32_t& credit) {
  if (!l.Connection) {
    Peer_ClearSendQueue(l);
    return 0;
  }
  while (!l.SendQueue.empty() &&
         (l.SendQueue.front().Length() <= 0 || l.SendOffset >= l.SendQueue.front().Length())) {
    l.SendQueue.pop_front();
    l.SendOffset = 0;
  }
  if (l.SendQueue.empty()) return 0;
  plat::net::SendSlice slices[kGatherSlices];
  int count = 0;
  int64_t bytes = 0;
  for (const QueuedMessage& m : l.SendQueue) {
    // The byte limit is tested before a message is added, so the last one may carry the total
    // beyond kGatherBytes.
    if (count == kGatherSlices || bytes >= kGatherBytes) break;
    int from = count == 0 ? l.SendOffset : 0;
    slices[count].Data = m.Data.data() + from;
    slices[count].Length = m.Length() - from;
    bytes += slices[count].Length;
    ++count;
  }
  int n = plat::net::SendGather(l.Connection, slices, count);
  if (n > 0) {
    // Book the bytes message by message; whole messages leave the queue now.
    bool counted = false;
    int left = n;
    while (left > 0 && !l.SendQueue.empty()) {
      QueuedMessage& m = l.SendQueue.front();
      // With 10 of 30 bytes already gone, a second message of 50 and n = 45, the first takes 20
      // and leaves the queue; the second takes 25, which becomes the new SendOffset.
      int part = std::min(left, m.Length() - l.SendOffset);
      uint8_t id = m.Length() > 4 ? m.Data[4] : 0;
      if (m.Length() > 5 && id == 7) l.UpBytes += part;
      if ((id == 6 || id == 7) && !counted) {
        credit += 4;
        counted = true;
      }
      left -= part;
      l.SendOffset += part;
      if (l.SendOffset >= m.Length()) {
        l.SendQueue.pop_front();
        l.SendOffset = 0;
      }
    }
  } else if (n < 0) {
    if (plat::net::IsFatal(plat::net::LastError())) {
      Peer_Disconnect(ctx, t, l);
      l.SendOffset = 0;
    }
  }
  if (l.Direction == 1 && l.Connection) l.IdleTimer = 0;
  return n;
}

// The link must not hold a connection yet, because the counters go up unconditionally. LinkByConn
// stores the addresses of the torrent and the link, so both must stay in place until
// Peer_Disconnect removes that entry.
void Peer_TakeConnection(NetworkContext& ctx, NetTorrent& t, PeerLink& l, ConnId conn,
                         uint8_t direction) {
  l.Connection = conn;
  l.Direction = direction;
  l.LinkedAt = ctx.Clock;
  l.Spoke = 0;
  l.ToldPieces = 0;
  // A new connection starts with no requests of its own.
  l.InFlight = 0;
  ctx.ConnectionCount++;
  t.ConnectionCount++;
  ctx.LinkByConn[conn] = {&t, &l};
  ctx.Unowned.erase(conn);
}

// Also works on a link without a connection: its state is reset and the counters stay untouched.
void Peer_Disconnect(NetworkContext& ctx, NetTorrent& t, PeerLink& l) {
  // This second's bytes stay on the link: the per-second pass counts them, whatever the link
  // is by then.
  if (l.Connection) {
    ConnId c = l.Connection;
    // Blocks are tied to the connection's id, so they are released under it before the link
    // forgets it.
    Peer_ReleaseBlocks(ctx, t, c);
    plat::net::Close(c);
    ctx.LinkByConn.erase(c);
    ctx.ConnectionCount--;
    t.ConnectionCount--;
  }
  l.Connection = 0;
  l.Direction = 0;
  Peer_ClearSendQueue(l);
  l.RecvBuffer.clear();
  l.RecvBuffer.shrink_to_fit();
  l.RecvUsed = 0;
  l.RecvSize = 0;
  l.ReachedUs = 0;
  l.FailCount = 0;
  l.PeerChoking = 1;
  l.PeerInterested = 0;
  l.AmChoking = 1;
  l.AmInterested = 0;
  l.Active = 0;
  l.InFlight = 0;
}

PeerLink* Peer_FindLinkByConn(NetTorrent& t, ConnId conn) {
  // Links without a connection hold 0, so a search for 0 would find one of them.
  if (!conn) return nullptr;
  for (PeerLink& l : t.PeerLinks)
    if (l.Connection == conn) return &l;
  return nullptr;
}
