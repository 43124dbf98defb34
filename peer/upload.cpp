// Upload slots and choking.
#include <algorithm>

#include "core/globals.h"
#include "peer/engine.h"
#include "platform/random.h"

// Shared by all torrents. Three sorted rechokes raise it from 0 to 3; the next downloading rechoke
// that has to choose resets it and shuffles, so peers that gave little also get a turn.
uint8_t RechokeSortedCount = 0;

namespace {

// Connection is the id at collection time; ApplyChoke compares it to notice a link that was
// dropped by an earlier send.
struct Candidate {
  int64_t Downloaded = 0;
  ConnId Connection = 0;
  PeerLink* Link = nullptr;
};

// Unchokes the first slots entries and chokes the rest, so the order of the list is the whole
// decision. Messages go out only where the state changes.
void ApplyChoke(NetworkContext& ctx, NetTorrent& t, std::vector<Candidate>& list, int slots) {
  for (size_t i = 0; i < list.size(); ++i) {
    PeerLink& l = *list[i].Link;
    if (l.Connection != list[i].Connection) continue;
    if (static_cast<int>(i) < slots) {
      // The flag changes only if the message was queued and the link survived; otherwise the next
      // rechoke tries again.
      if (l.AmChoking == 1 && Peer_SendControl(ctx, t, l, 1) && l.Connection) l.AmChoking = 0;
    } else if (l.AmChoking == 0) {
      if (Peer_SendControl(ctx, t, l, 0) && l.Connection) l.AmChoking = 1;
    }
  }
}

// Moves one random entry to a random place, r + 1 times. Lists of one entry or none are left
// alone.
void Shuffle(std::vector<Candidate>& list) {
  int64_t r = plat::RandomInt(100);
  for (int64_t k = 0; k <= r && list.size() > 1; ++k) {
    size_t from = static_cast<size_t>(plat::RandomInt(static_cast<int64_t>(list.size()) - 1));
    Candidate c = list[from];
    list.erase(list.begin() + static_cast<ptrdiff_t>(from));
    size_t to = static_cast<size_t>(plat::RandomInt(static_cast<int64_t>(list.size()) - 1));
    list.insert(list.begin() + static_cast<ptrdiff_t>(to), c);
  }
}

}  // namespace

// The count already includes this link, as PeerInterested is set before the call. With 4 slots the
// third interested peer is unchoked at once, while the fourth waits for PeerUpload_Rechoke.
void PeerUpload_OnInterested(NetworkContext& ctx, NetTorrent& t, PeerLink& l) {
  int interested = 0;
  for (const PeerLink& o : t.PeerLinks)
    if (o.PeerInterested == 1) ++interested;
  if (interested < Settings.SlotTorrent) {
    if (Peer_SendControl(ctx, t, l, 1) && l.Connection) l.AmChoking = 0;
  }
}

void PeerUpload_Rechoke(NetworkContext& ctx, NetTorrent& t) {
  std::vector<Candidate> list;
  for (PeerLink& l : t.PeerLinks)
    if (l.Connection && l.PeerInterested == 1) list.push_back({l.Downloaded, l.Connection, &l});
  if (list.empty()) return;
  int slots = Settings.SlotTorrent;
  // Everyone fits, so order does not matter and the sorted count is left untouched.
  if (static_cast<int>(list.size()) <= slots) {
    ApplyChoke(ctx, t, list, slots);
    return;
  }
  if (t.State == StateDownloading) {
    if (RechokeSortedCount > 2) {
      RechokeSortedCount = 0;
    } else {
      std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        return a.Downloaded > b.Downloaded;
      });
      // If no candidate has delivered anything, ranking says nothing and the shuffle below
      // decides.
      if (list.front().Downloaded > 0) {
        ApplyChoke(ctx, t, list, slots);
        RechokeSortedCount++;
        return;
      }
    }
  }
  Shuffle(list);
  ApplyChoke(ctx, t, list, slots);
}

// Makes up to ten random picks and queues at most one connection.
void PeerUpload_SeedConnect(NetworkContext& ctx, NetTorrent& t) {
  if (t.State != StateSeeding || t.PeerLinks.empty()) return;
  int interested = 0;
  for (const PeerLink& l : t.PeerLinks)
    if (l.PeerInterested == 1) ++interested;
  if (!(t.ConnectionCount < Settings.MaxConnect / 2 && t.ConnectionCount < Settings.MaxPeer / 2 &&
        interested < Settings.SlotTorrent))
    return;
  for (int k = 0; k < 10; ++k) {
    auto it = t.PeerLinks.begin();
    std::advance(it, plat::RandomInt(static_cast<int64_t>(t.PeerLinks.size()) - 1));
    PeerLink& l = *it;
    if (l.Connection || l.FailCount > 7 || !Peer_CanReconnect(ctx, l)) continue;
    // A peer known to have every piece needs nothing from a seed.
    if (l.HandshakeDone &&
        Bitfield_CountSet(l.Bitfield, t.Content.PieceCount) >= t.Content.PieceCount)
      continue;
    if (l.RetryAfter > 0 && ctx.Clock < l.RetryAfter) continue;
    Peer_QueueConnect(ctx, t, l, nullptr);
    break;
  }
}

// Answers directly only when nothing older is held, which keeps replies in request order. Requests
// beyond kMaxHeldRequests are dropped silently.
void PeerUpload_TakeRequest(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int32_t piece,
                            int32_t begin, int32_t length) {
  if (l.HeldRequests.empty() && l.SendQueue.size() < static_cast<size_t>(kServeAhead)) {
    const uint8_t* bytes = Peer_BlockBytes(ctx, t, piece, begin, length);
    if (bytes && l.Connection)
      Peer_QueueMessage(ctx, t, l, Peer_BuildPiece(piece, begin, bytes, length));
    return;
  }
  if (l.HeldRequests.size() < static_cast<size_t>(kMaxHeldRequests))
    l.HeldRequests.push_back({piece, begin, length});
}

void PeerUpload_ServeHeld(NetworkContext& ctx, NetTorrent& t, PeerLink& l) {
  if (t.State == StatePaused || PauseAll.load()) return;
  // Tested anew each round, since queueing a message can end the link or fill the send queue.
  while (!l.HeldRequests.empty() && l.Connection &&
         l.SendQueue.size() < static_cast<size_t>(kServeAhead)) {
    HeldRequest r = l.HeldRequests.front();
    // Removed before the read, so an unreadable block is skipped and not tried forever.
    l.HeldRequests.pop_front();
    // The piece was held when asked for; a file error turns the torrent to error instead.
    const uint8_t* bytes = Peer_BlockBytes(ctx, t, r.Piece, r.Begin, r.Length);
    if (!bytes) {
      if (t.State == StateError) return;
      continue;
    }
    Peer_QueueMessage(ctx, t, l, Peer_BuildPiece(r.Piece, r.Begin, bytes, r.Length));
  }
}
