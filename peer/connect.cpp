// Outgoing connects: requests, non-blocking attempts and results, identified by torrent key,
// IP and port, never by a reference to a link.
#include "core/globals.h"
#include "peer/engine.h"
#include "platform/random.h"

// Carries an outgoing connect from request to connected link in three lists. Peer_QueueConnect
// adds a request, Core_ProcessConnects starts it and polls the attempt, Core_PostConnectResult
// swaps the request for a result, and Peer_TakeConnectResults hands the connection to the link.
// ConnectMutex guards the requests and results, while the attempts are walked without it. A
// request stays listed while its attempt runs, which keeps it in the limits and stops duplicates.
std::list<ConnectRequest> PendingConnects;
std::list<ConnectAttempt> ConnectAttempts;
std::list<ConnectResult> ConnectResults;
int32_t ConnectAttemptCount = 0;

namespace {
constexpr size_t kMaxPending = 1000;
constexpr size_t kMaxAttempts = 1000;
constexpr size_t kMaxResults = 200;
constexpr int kConnectTimeout = 10;
}  // namespace

// Refuses silently when a limit is reached or the same address and port is already waiting. A
// banned address returns before outCount is written; later refusals still report the count.
void Peer_QueueConnect(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int* outCount) {
  (void)ctx;
  if (Peer_IsBanned(t, l.IpNumber)) return;
  std::lock_guard<plat::Mutex> lk(ConnectMutex);
  int n = 0;
  bool dup = false;
  for (const ConnectRequest& r : PendingConnects)
    if (r.TorrentKey == t.Key) {
      ++n;
      if (r.Ip == l.Ip && r.Port == l.Port) dup = true;
    }
  for (const ConnectResult& r : ConnectResults)
    if (r.TorrentKey == t.Key) {
      ++n;
      if (r.Ip == l.Ip && r.Port == l.Port) dup = true;
    }
  if (outCount) *outCount = n;
  // Waiting requests and results count as if connected: with MaxPeer 50, 45 connections and 5
  // waiting entries, nothing more is queued.
  if (n + t.ConnectionCount >= Settings.MaxPeer || n + t.ConnectionCount >= Settings.MaxConnect ||
      n >= 20 || ConnectAttemptCount > 20 || dup)
    return;
  if (PendingConnects.size() >= kMaxPending) return;
  ConnectRequest req{t.Key, l.Ip, l.Port, 0};
  if (PendingConnects.empty()) {
    PendingConnects.push_back(req);
  } else {
    // The new request goes behind an existing entry, never to the front, so the torrents' requests
    // mix without displacing the head.
    auto it = PendingConnects.begin();
    std::advance(it, plat::RandomInt(static_cast<int64_t>(PendingConnects.size()) - 1));
    PendingConnects.insert(std::next(it), req);
  }
}

// Takes over conn: it ends up in ConnectResults or is closed here. A conn of 0 reports a failed
// attempt. Returns 1 only when the result was stored.
int Core_PostConnectResult(ConnId conn, const std::string& key, const std::string& ip,
                           uint16_t port) {
  std::lock_guard<plat::Mutex> lk(ConnectMutex);
  bool posted = false;
  for (auto it = PendingConnects.begin(); it != PendingConnects.end(); ++it) {
    if (it->Started == 1 && it->TorrentKey == key && it->Ip == ip && it->Port == port) {
      if (ConnectResults.size() < kMaxResults) {
        ConnectResults.push_back({key, ip, port, conn});
        posted = true;
      }
      // The request goes even if the result list is full, otherwise this peer would count as a
      // duplicate from then on.
      PendingConnects.erase(it);
      break;
    }
  }
  // Also reached when the request was purged while its attempt was running, so that late
  // connection does not leak.
  if (!posted && conn) plat::net::Close(conn);
  return posted ? 1 : 0;
}

void Core_ProcessConnects(NetworkContext& ctx) {
  // Phase 1: start the new requests.
  for (;;) {
    if (QuitFlag.load()) break;
    ConnectRequest req;
    {
      std::lock_guard<plat::Mutex> lk(ConnectMutex);
      ConnectRequest* found = nullptr;
      for (ConnectRequest& r : PendingConnects)
        if (r.Started == 0) {
          found = &r;
          break;
        }
      if (!found) break;
      // Marked under the lock so the next round finds another request. The copy is needed because
      // a purge may erase the entry once the lock is released.
      found->Started = 1;
      req = *found;
    }
    ConnId c = 0;
    if (!req.TorrentKey.empty() && !req.Ip.empty() && req.Port != 0)
      c = plat::net::ConnectStart(req.Ip, req.Port);
    if (c) {
      if (ConnectAttempts.size() < kMaxAttempts)
        ConnectAttempts.push_back({req.TorrentKey, req.Ip, req.Port, c, ctx.Clock});
      else
        plat::net::Close(c);
    } else {
      // A start that fails at once is still posted, so the request is removed and the link's
      // failure gets counted.
      Core_PostConnectResult(0, req.TorrentKey, req.Ip, req.Port);
    }
  }
  // Phase 2: poll every attempt.
  int32_t now = ctx.Clock;
  for (auto it = ConnectAttempts.begin(); it != ConnectAttempts.end();) {
    plat::net::ConnectState st = plat::net::ConnectPoll(it->Connection);
    ConnId result = 0;
    bool done = true;
    // Success is tested before the timeout, so a connection completed at the deadline is kept. One
    // started at second 100 and still pending at 110 is closed.
    if (st == plat::net::ConnectState::Connected) {
      result = it->Connection;
    } else if (st == plat::net::ConnectState::Failed || now - it->StartSecond >= kConnectTimeout) {
      plat::net::Close(it->Connection);
    } else {
      done = false;
    }
    if (done) {
      Core_PostConnectResult(result, it->TorrentKey, it->Ip, it->Port);
      it = ConnectAttempts.erase(it);
    } else {
      ++it;
    }
  }
  ConnectAttemptCount = static_cast<int32_t>(ConnectAttempts.size());
}

// Looks up the torrent and link afresh by key, IP and port, since either may have gone during the
// attempt.
void Peer_TakeConnectResults(NetworkContext& ctx) {
  std::lock_guard<plat::Mutex> lk(ConnectMutex);
  for (ConnectResult& r : ConnectResults) {
    ConnId held = r.Connection;
    NetTorrent* t = Peer_FindNetTorrent(ctx, r.TorrentKey);
    PeerLink* lp = nullptr;
    if (t)
      for (PeerLink& l : t->PeerLinks)
        if (l.Ip == r.Ip && l.Port == r.Port) {
          lp = &l;
          break;
        }
    // A link that got a connection in the meantime keeps it, and the result changes nothing in it.
    if (t && lp && !lp->Connection) {
      PeerLink& l = *lp;
      if (held) {
        Peer_TakeConnection(ctx, *t, l, held, 1);
        // The link owns the connection now; whatever is still held at the end of the round is
        // closed.
        held = 0;
        l.FailCount = 0;
        l.PeerChoking = 1;
        l.PeerInterested = 0;
        l.AmChoking = 1;
        l.AmInterested = 0;
        l.HandshakeDone = 0;
        // Starts from an empty bitfield of the torrent's size, so pieces known from an earlier
        // connection are not taken for granted.
        l.Bitfield.assign(t->Content.Bitfield.size(), 0);
        if (!Peer_QueueMessage(ctx, *t, l, Peer_BuildHandshake(*t))) Peer_Disconnect(ctx, *t, l);
      } else {
        l.FailCount++;
      }
      l.LastAttempt = ctx.Clock;
      l.Pipeline = 5;
      l.RetryAfter = 0;
    }
    if (held) plat::net::Close(held);
  }
  ConnectResults.clear();
}

// Pass attempts as true only where Core_ProcessConnects cannot be running, because it walks
// ConnectAttempts without the lock. With false, running attempts finish and their results find no
// request.
void Peer_PurgeConnects(const std::string& key, bool attempts) {
  std::lock_guard<plat::Mutex> lk(ConnectMutex);
  PendingConnects.remove_if([&](const ConnectRequest& r) { return r.TorrentKey == key; });
  for (auto it = ConnectResults.begin(); it != ConnectResults.end();) {
    if (it->TorrentKey == key) {
      if (it->Connection) plat::net::Close(it->Connection);
      it = ConnectResults.erase(it);
    } else {
      ++it;
    }
  }
  if (attempts) {
    for (auto it = ConnectAttempts.begin(); it != ConnectAttempts.end();) {
      if (it->TorrentKey == key) {
        plat::net::Close(it->Connection);
        it = ConnectAttempts.erase(it);
      } else {
        ++it;
      }
    }
  }
}
