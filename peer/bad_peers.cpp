// Peers whose data failed the piece checks: counted per address for the torrent's run.
#include "peer/engine.h"

bool Peer_IsBanned(const NetTorrent& t, uint32_t ip) {
  auto it = t.BadPieces.find(ip);
  return it != t.BadPieces.end() && it->second >= kBadPiecesToBan;
}

bool Peer_BlameBadPiece(NetworkContext& ctx, NetTorrent& t, uint32_t ip) {
  if (!ip) return false;
  auto it = t.BadPieces.find(ip);
  if (it == t.BadPieces.end()) {
    // The record stays bounded: past its size only peers already counted are counted on.
    if (t.BadPieces.size() >= kMaxBadPeers) return false;
    it = t.BadPieces.emplace(ip, 0).first;
  }
  if (it->second >= kBadPiecesToBan) return true;
  if (++it->second < kBadPiecesToBan) return false;
  for (PeerLink& l : t.PeerLinks)
    if (l.IpNumber == ip && l.Connection) Peer_Disconnect(ctx, t, l);
  return true;
}
