// Engine-side state changes: finishing, stopping and restarting a torrent.
#include "core/globals.h"
#include "peer/engine.h"

// Ends the downloading side only: links we were interested in are dropped, the others stay
// connected. State is left as it is.
void Peer_FinishDownload(NetworkContext& ctx, NetTorrent& t, TorrentEntry& e) {
  for (PeerLink& l : t.PeerLinks) {
    if (l.AmInterested == 1 && l.Connection && l.Active == 1) {
      Peer_Disconnect(ctx, t, l);
      Peer_PurgeConnects(t.Key, false);
    }
  }
  // Cleared after the loop above, which picks its links by this flag.
  for (PeerLink& l : t.PeerLinks) l.AmInterested = 0;
  t.ActivePieces.clear();
  t.RequestsInFlight = 0;
  for (PeerLink& l : t.PeerLinks) l.InFlight = 0;
  // Write handles go too; the next Peer_ReadBlock opens the files read only.
  Peer_CloseFiles(t);
  e.Stats.Eta = -1;
  t.Endgame = 0;
}

// The links stay in the list, only emptied. The entry's figures are cleared just for mode 0, and
// `e` may be null.
void Peer_StopNetTorrent(NetworkContext& ctx, NetTorrent& t, int mode, TorrentEntry* e) {
  t.RequestsInFlight = 0;
  t.Endgame = 0;
  for (PeerLink& l : t.PeerLinks) {
    Peer_Disconnect(ctx, t, l);
    l.HandshakeDone = 0;
    l.FailCount = 0;
    l.InFlight = 0;
    std::fill(l.Bitfield.begin(), l.Bitfield.end(), 0);
  }
  Peer_CloseFiles(t);
  t.PieceCache.clear();
  t.ActivePieces.clear();
  // Peer_ReleaseBlocks can raise this count while piece records exist, so it is zeroed again once
  // they are gone.
  t.RequestsInFlight = 0;
  Peer_PurgeConnects(t.Key, true);
  if (mode == 0 && e) {
    for (PeerAddress& a : e->PeerAddresses) a.Active = 0;
    e->PieceRows.clear();
    e->Stats.Eta = -1;
    e->DownSpeed = 0;
    e->UpSpeed = 0;
    e->Stats.SecondDown = 0;
    e->Stats.SecondUp = 0;
    e->Stats.ActiveSeeds = 0;
    e->Stats.ActivePeers = 0;
    e->DownSpeedSamples.clear();
    e->UpSpeedSamples.clear();
  }
}

void Peer_RestartNetTorrent(NetworkContext& ctx, NetTorrent& t, TorrentEntry& e) {
  Peer_StopNetTorrent(ctx, t, 0, &e);
  t.RequestsInFlight = 0;
  // These per-link counters survive a plain stop; a restart begins them at zero.
  for (PeerLink& l : t.PeerLinks) {
    l.ReqRecv = 0;
    l.ReqSent = 0;
    l.HaveCount = 0;
    l.SendOffset = 0;
    l.InFlight = 0;
  }
}
