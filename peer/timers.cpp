// Link timers, stalled links and the reconnect back-off.
#include "peer/engine.h"

// Ages the links first, then frees blocks whose request went unanswered.
void Peer_AdvanceTimers(int seconds, NetworkContext& ctx) {
  for (auto& tp : ctx.NetTorrents) {
    NetTorrent& t = *tp;
    for (PeerLink& l : t.PeerLinks) {
      if (!l.Connection) continue;
      // Added as int and capped, because 65530 + 10 would wrap to 4 in 16 bits and make an idle
      // link look fresh.
      int idle = l.IdleTimer + seconds;
      l.IdleTimer = static_cast<uint16_t>(idle > 65535 ? 65535 : idle);
      l.SilenceTimer += seconds;
      // Direction 1 links get a keep-alive at 60 seconds; direction 2 links, whose IdleTimer
      // Peer_ProcessMessages resets, are dropped at 120.
      if (l.Direction == 1 && l.IdleTimer >= 60) {
        Peer_SendControl(ctx, t, l, 4);
      } else if (l.Direction == 2 && l.IdleTimer >= 120) {
        Peer_Disconnect(ctx, t, l);
      }
    }
    for (ActivePiece& p : t.ActivePieces) {
      for (Block& b : p.Blocks) {
        // A request exactly 60 seconds old still waits; at 61 it is withdrawn and the block
        // becomes free.
        if (!b.Connection || b.HasData || ctx.Clock - b.RequestTime <= 60) continue;
        Peer_BlockCancelAll(ctx, t, p.Piece, b, 0);
        b.Connection = 0;
        b.RequestTime = 0;
        if (t.RequestsInFlight > 0) t.RequestsInFlight--;
      }
    }
  }
}

void Peer_DropStalled(NetworkContext& ctx, NetTorrent& t, int mode) {
  bool dropped = false;
  for (PeerLink& l : t.PeerLinks) {
    if (!l.Connection) continue;
    if (l.SilenceTimer > 120 && ctx.Clock - l.LastAttempt > 120) {
      // PeerUpload_SeedConnect honours this ten-minute pause.
      if (t.State == StateSeeding && l.Direction == 1) l.RetryAfter = ctx.Clock + 600;
      Peer_Disconnect(ctx, t, l);
      // Written after the disconnect so that 4 stands: Peer_CanReconnect then asks for 480
      // seconds.
      l.FailCount = 4;
      dropped = true;
    }
  }
  // Mode 1 also gives up one slow link, but not when a stalled one has just gone.
  if (mode != 1 || dropped) return;
  int fast = 0;
  PeerLink* cand = nullptr;
  for (PeerLink& l : t.PeerLinks) {
    if (l.Active != 1) continue;
    if (l.DownRate > 2048) ++fast;
    if (l.Connection && l.PeerInterested != 1 && ctx.Clock - l.LastAttempt > 120 &&
        l.DownRate < 1024 && (!cand || l.Downloaded < cand->Downloaded))
      cand = &l;
  }
  if (cand && fast >= 4) Peer_Disconnect(ctx, t, *cand);
}

int Peer_CanReconnect(NetworkContext& ctx, PeerLink& l) {
  if (l.FailCount <= 0) return 1;
  if (l.FailCount >= 8) {
    l.Active = 255;
    return 0;
  }
  static const int kWait[8] = {0, 120, 240, 480, 480, 600, 600, 960};
  return ctx.Clock - l.LastAttempt >= kWait[l.FailCount] ? 1 : 0;
}

// Drops at most one link per call, the longest connected of those that sent no message after the
// handshake.
bool Peer_DropMuteLink(NetworkContext& ctx, NetTorrent& t) {
  PeerLink* mute = nullptr;
  for (PeerLink& l : t.PeerLinks) {
    if (!l.Connection || l.HandshakeDone != 1 || l.Spoke) continue;
    if (ctx.Clock - l.LinkedAt < kMuteSeconds) continue;
    if (!mute || l.LinkedAt < mute->LinkedAt) mute = &l;
  }
  if (!mute) return false;
  Peer_Disconnect(ctx, t, *mute);
  return true;
}
