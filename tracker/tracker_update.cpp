/*
 * Runs one announce job in three steps: copies the request under TorrentListMutex, talks to the
 * tracker with no lock held, then takes the mutex again and applies the result. The last step
 * looks up the torrent and tracker again by key and URL, since either may be gone by then. Talk
 * chooses UDP or HTTP from the split URL and returns an Outcome, which Tracker_Update turns into
 * retry times, peers, swarm totals and an acknowledged event. Requeuing and the icon change follow
 * once the mutex is free.
 */
#include "tracker/tracker_update.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

#include "core/globals.h"
#include "core/misc.h"
#include "common/ids.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/ui/ui.h"
#include "tracker/http_announce.h"
#include "tracker/reply_decoder.h"
#include "tracker/tracker_queue.h"
#include "tracker/tracker_socket.h"
#include "tracker/udp_announce.h"

// The peer engine's decoder, when the program links it (the tracker tests do not).
std::string ClientName_Decode(const std::string& peerId) __attribute__((weak));

namespace {


void DefaultRowIcon(int row, int icon) {
  ui::ListSetImage(TorrentListView, row, icon);
  ui::ListRedrawRow(TorrentListView, row);
}

std::atomic<TrackerRowIconFn> rowIconHook{&DefaultRowIcon};
// A weak function that was not linked has a null address, so this can return nullptr and the hook
// must be tested before it is called.
TrackerClientNameFn DefaultClientName() { return ClientName_Decode ? &ClientName_Decode : nullptr; }

std::atomic<TrackerClientNameFn> clientNameHook{DefaultClientName()};

// Seconds to wait after that many failures in a row: 1 gives 60, 3 gives 240, 5 or more gives
// 1200. The clamp keeps the index inside the table, so 0 also gives 60.
int BackOff(int failCount) {
  static const int kSteps[] = {60, 120, 240, 600, 1200};
  return kSteps[std::clamp(failCount, 1, 5) - 1];
}

// IPv4 addresses of this host's interfaces, first octet in the low byte.
std::set<uint32_t> LocalAddresses() {
  std::set<uint32_t> out;
  ifaddrs* list = nullptr;
  // On failure the set stays empty, and UsablePeer then recognises only 127.x.x.x as this host.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so it is tested before the family is
    // read.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      out.insert(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    }
  }
  freeifaddrs(list);
  return out;
}

// A peer the engine may dial: a real unicast IPv4 address and a usable port, not us.
bool UsablePeer(const ResponsePeer& p, uint16_t ourPort, const std::set<uint32_t>& local,
                uint32_t& ipNumber) {
  in_addr a{};
  if (p.Port == 0 || inet_pton(AF_INET, p.Ip.c_str(), &a) != 1) return false;
  // Host order puts the first octet in the top byte, which the shifts below rely on. A first octet
  // of 239 is binary 11101111, so its top three bits give 7 and the peer is refused.
  uint32_t host = ntohl(a.s_addr);
  if ((host >> 24) == 0) return false;           // 0.0.0.0/8, dialled as the local host
  if (host == 0xFFFFFFFFu) return false;         // broadcast
  if ((host >> 29) == 0x7) return false;         // 224.0.0.0/3: multicast and reserved
  // Being on this host is not enough to be refused: another client here, on a different port,
  // stays usable.
  bool ours = (host >> 24) == 127 || local.count(a.s_addr);
  if (ours && p.Port == ourPort) return false;
  ipNumber = a.s_addr;  // network order in memory: first octet in the low byte
  return true;
}

}  // namespace

TrackerTimings& Tracker_Timings() {
  static TrackerTimings t;
  return t;
}

void Tracker_SetRowIconHook(TrackerRowIconFn fn) { rowIconHook = fn ? fn : &DefaultRowIcon; }
void Tracker_SetClientNameHook(TrackerClientNameFn fn) {
  clientNameHook = fn ? fn : DefaultClientName();
}

bool Tracker_BodyIsBencode(const std::string& body) {
  size_t p = body.find_first_not_of(" \t\r\n");
  return p != std::string::npos && (body[p] == 'd' || body[p] == 'D');
}

bool Tracker_UrlIsSafe(std::string_view url) {
  for (char c : url) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the <= 0x20 test;
    // the cast prevents that.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

TrackerUrl Tracker_SplitUrl(const std::string& url) {
  TrackerUrl u;
  size_t s = url.find("://");
  std::string rest = url;
  if (s != std::string::npos) {
    u.Scheme = url.substr(0, s);
    rest = url.substr(s + 3);
  }
  std::string scheme = plat::AsciiLower(u.Scheme);
  u.Udp = scheme == "udp";
  u.Tls = scheme == "https";
  // With none of these characters hostEnd is npos and the whole rest becomes the host. For
  // "host:6969/announce" hostEnd is 4, the port text is "6969" and HostSuffix is ":6969".
  size_t hostEnd = rest.find_first_of(":/?#");
  u.Host = rest.substr(0, hostEnd);
  uint16_t fallback = u.Tls ? 443 : 80;
  u.Port = fallback;
  if (hostEnd != std::string::npos && rest[hostEnd] == ':') {
    size_t pe = rest.find_first_of("/?#", hostEnd + 1);
    std::string text = rest.substr(hostEnd + 1, pe == std::string::npos ? pe : pe - hostEnd - 1);
    uint32_t v = 0;
    // Five digits at most, so std::stoul cannot overflow or throw. "99999" passes here but fails
    // the range test below, which leaves the scheme's default port and an empty PortText.
    bool number = !text.empty() && text.size() <= 5 &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    if (number) v = static_cast<uint32_t>(std::stoul(text));
    if (number && v > 0 && v <= 65535) {
      u.Port = static_cast<uint16_t>(v);
      u.PortText = text;
      u.HostSuffix = ":" + text;
    }
  }
  return u;
}

// Appends the reply's new peers to the torrent, at most `limit` of them; skipped entries do not
// count towards it.
void Tracker_MergePeers(TorrentEntry& torrent, int32_t trackerId, const AnnounceResponse& resp,
                        uint16_t ourPort, size_t limit) {
  static const std::set<uint32_t> local = LocalAddresses();
  // Two indexes, because a peer without an id is a duplicate when its address and port are known
  // under any id, while a peer with an id is one only when address, port and id all match.
  std::set<std::pair<int32_t, uint16_t>> byAddress;
  std::set<std::tuple<int32_t, uint16_t, std::string>> byPeer;
  for (const PeerAddress& a : torrent.PeerAddresses) {
    byAddress.emplace(a.IpNumber, a.Port);
    byPeer.emplace(a.IpNumber, a.Port, a.PeerId);
  }
  TrackerClientNameFn clientName = clientNameHook.load();
  size_t added = 0;
  for (const ResponsePeer& p : resp.Peers) {
    if (added >= limit) break;
    // Works only for replies that carry peer ids; for the others UsablePeer recognises us by
    // address and port.
    if (!p.PeerId.empty() && p.PeerId == LocalPeerId) continue;
    uint32_t ip = 0;
    if (!UsablePeer(p, ourPort, local, ip)) continue;
    int32_t ipNumber = static_cast<int32_t>(ip);
    if (p.PeerId.empty() ? byAddress.count({ipNumber, p.Port}) > 0
                         : byPeer.count({ipNumber, p.Port, p.PeerId}) > 0) {
      continue;
    }
    PeerAddress row;
    row.PeerId = p.PeerId;
    row.Ip = p.Ip;
    row.IpNumber = static_cast<int32_t>(Misc_IpToLong(p.Ip));
    row.Port = p.Port;
    row.TrackerId = trackerId;
    row.FlagIcon = -1;
    row.Active = 0;
    if (!p.PeerId.empty() && clientName) row.ClientName = clientName(p.PeerId);
    torrent.PeerAddresses.push_back(std::move(row));
    // Both indexes grow with the list, so a peer repeated within the same reply is added once.
    byAddress.emplace(ipNumber, p.Port);
    byPeer.emplace(ipNumber, p.Port, p.PeerId);
    ++added;
  }
}

namespace {

// Counts of many trackers added up: never below zero, never past the int32 range.
int32_t AddCount(int32_t total, int32_t now, int32_t before) {
  // Takes out the tracker's earlier share and puts in the new one, in 64 bits so the sum cannot
  // overflow before the clamp. A total of 30 with a share going from 10 to 4 becomes 24.
  int64_t v = int64_t{total} + now - before;
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, INT32_MAX));
}

}  // namespace

void Tracker_UpdateSwarmTotals(TorrentEntry& torrent, TrackerInfo& tracker,
                               const AnnounceResponse& resp) {
  // A tracker's negative count means nothing and adds nothing.
  const int32_t complete = std::max(resp.Complete, 0);
  const int32_t incomplete = std::max(resp.Incomplete, 0);
  // The totals must be updated before tracker.Seeders and tracker.Leechers are overwritten below,
  // as they still hold the share to take out.
  torrent.Stats.SeedersTotal = AddCount(torrent.Stats.SeedersTotal, complete, tracker.Seeders);
  torrent.Stats.LeechersTotal = AddCount(torrent.Stats.LeechersTotal, incomplete, tracker.Leechers);
  tracker.Seeders = complete;
  tracker.Leechers = incomplete;
}

namespace {

// The pointer leads into t.Trackers, so it must not be used after TorrentListMutex is released.
TrackerInfo* FindTracker(TorrentEntry& t, const std::string& url) {
  for (TrackerInfo& tr : t.Trackers) {
    if (tr.Url == url) return &tr;
  }
  return nullptr;
}

struct Outcome {
  std::string status;
  bool connected = false;
  bool haveBody = false;     // a reply to decode (HTTP body or a UDP success)
  bool decodeFailed = false;
  AnnounceResponse resp;
};

// Works only on the copied request and reports through the Outcome, so it needs no lock however
// long the tracker takes.
Outcome Talk(const AnnounceRequest& req) {
  Outcome o;
  const TrackerTimings& tm = Tracker_Timings();
  // One deadline is shared by the connect and the exchange, so time spent connecting is taken from
  // the time left for the reply.
  uint64_t deadline = plat::MonotonicMs() + static_cast<uint64_t>(std::max(tm.DeadlineMs, 0));
  TrackerUrl url = Tracker_SplitUrl(req.Url);
  if (url.Host.empty() || !Tracker_UrlIsSafe(req.Url)) {
    o.status = kTrBadAddress;
    return o;
  }
  TrackerConn conn;
  if (url.Udp) {
    if (!conn.OpenUdp(url.Host, url.Port)) {
      o.status = kTrConnectError;
      return o;
    }
    // Opening a UDP socket proves nothing about the tracker, so `connected` is set only after a
    // full exchange; a silent UDP tracker therefore goes into back-off.
    if (UdpTracker_Exchange(conn, req, o.resp, o.status, deadline) == 0) {
      o.connected = true;
      o.haveBody = true;
    }
    return o;
  }
  if (!conn.ConnectTcp(url.Host, url.Port, url.Tls, tm.ConnectTimeoutMs, deadline)) {
    o.status = kTrConnectError;
    return o;
  }
  // For TCP the connection alone counts: a tracker that accepts it but sends no usable reply is
  // marked failed for a plain or "started" announce, yet its FailCount returns to 0.
  o.connected = true;
  std::string body;
  size_t n = Tracker_HttpExchange(conn, req, url, deadline, body, o.status);
  conn.Close();
  if (n > 0 && !body.empty()) {
    o.haveBody = true;
    // The parser runs only when the body starts like a dictionary; an HTML error page is rejected
    // before it.
    o.decodeFailed = !Tracker_BodyIsBencode(body) || Tracker_ParseResponse(body, o.resp) != 0;
  } else if (o.status.empty()) {
    o.status = kTrNoGetReply;  // an empty outcome still says what happened
  }
  return o;
}

}  // namespace

int Tracker_Update(const TrackerJob& job) {
  AnnounceRequest req;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    auto it = Torrent_FindByKey(job.TorrentKey);
    // The torrent or tracker may have been removed while the job waited in the queue; nothing is
    // sent then.
    if (it == Torrents.end()) return 0;
    TrackerInfo* tr = FindTracker(*it, job.Url);
    if (!tr) return 0;
    // A "stopped" whose last bytes are not yet counted goes out when they are (queued again by
    // Tracker_AnnounceStopped).
    if (it->StopHeld == 1 && tr->PendingEvent == EventStopped) return 0;
    // A stopped torrent tells a tracker only "stopped": a "started" that a stop overtook before
    // it went out is dropped, and the tracker's last word from us stays the earlier "stopped".
    if (it->State == StateStopped && tr->PendingEvent != EventStopped) {
      if (tr->PendingEvent == EventStarted) tr->PendingEvent = EventNone;
      return 0;
    }
    req.Url = tr->Url;
    req.Port = Settings.Port;
    req.Uploaded = tr->Uploaded;
    req.Downloaded = tr->Downloaded;
    req.Left = it->Meta.TotalSize - it->Content.BytesDone;
    req.Event = tr->PendingEvent;
    req.InfoHash = it->Meta.InfoHashBytes;
    req.ServerTrackerId = tr->ServerTrackerId;
    req.Key = AnnounceKeyText;
    // Recorded under the same lock that copied the event, so other threads see the stop as told
    // while the exchange runs. Other events leave StopSent as it was.
    if (req.Event == EventStopped || req.Event == EventStarted)
      tr->StopSent = req.Event == EventStopped ? 1 : 0;
  }

  Outcome o = Talk(req);

  bool iconChange = false;
  int row = 0;
  int icon = 0;
  bool requeue = false;
  uint8_t requeueEvent = EventNone;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    auto it = Torrents.begin();
    // The row is counted along the way because the icon hook needs the torrent's position in the
    // list.
    for (; it != Torrents.end() && it->Meta.InfoHash != job.TorrentKey; ++it) ++row;
    if (it == Torrents.end()) return 1;
    TorrentEntry& t = *it;
    TrackerInfo* trp = FindTracker(t, job.Url);
    if (!trp) return 1;
    TrackerInfo& tr = *trp;
    // The rules follow the event that went out, not what the record holds now.
    const uint8_t sent = req.Event;
    // A stop that did not get through is still to be told, as after any failed exchange.
    if (sent == EventStopped && !o.connected) tr.StopSent = 0;
    tr.StatusText = o.status;
    tr.HasMessage = 0;
    if (!o.connected) {
      tr.Failed = 1;
      // Stops at 5, the last step of BackOff.
      if (tr.FailCount < 5) ++tr.FailCount;
      tr.Interval = BackOff(tr.FailCount);
    } else {
      tr.FailCount = 0;
      // For other events the reply's contents are not applied: Failed, the intervals, peers and
      // totals keep their earlier values.
      if (sent == EventNone || sent == EventStarted) {
        if (!o.haveBody) {
          tr.Failed = 1;
        } else if (o.decodeFailed) {
          tr.StatusText = kTrBadReply;
          tr.Failed = 1;
        } else {
          const AnnounceResponse& r = o.resp;
          tr.Failed = 0;
          if (!r.TrackerId.empty()) tr.ServerTrackerId = r.TrackerId;
          // A warning takes precedence over a failure reason. Either one fills StatusText, which
          // also keeps the event from being acknowledged below.
          if (!r.WarningMessage.empty()) {
            tr.HasMessage = 1;
            tr.StatusText = r.WarningMessage;
            tr.AckEvent = EventNone;
          } else if (!r.FailureReason.empty()) {
            tr.HasMessage = 1;
            tr.StatusText = r.FailureReason;
            tr.AckEvent = EventNone;
          }
          // A reply of 30 is raised to 60; zero or a negative value keeps the earlier interval.
          if (r.Interval > 0) tr.Interval = std::max(r.Interval, 60);
          if (r.MinInterval > 0) tr.MinInterval = std::max(r.MinInterval, 60);
          Tracker_MergePeers(t, tr.TrackerId, r, req.Port, req.NumWant);
          Tracker_UpdateSwarmTotals(t, tr, r);
        }
      }
      if ((sent == EventStarted || sent == EventStopped) && tr.StatusText.empty()) {
        tr.AckEvent = sent;
      }
      // Cleared only if it is still the event that went out. If a stop was set while "started" was
      // being sent, the stop stays and is requeued below. After a failed connection this line is
      // not reached, so the event is sent again with the next announce.
      if (tr.PendingEvent == sent) tr.PendingEvent = EventNone;
    }
    // An event set while this exchange ran has not been sent yet: keep it and go again (its
    // own job was refused as a duplicate of the running one).
    if (tr.PendingEvent != sent && tr.PendingEvent != EventNone) {
      requeue = true;
      requeueEvent = tr.PendingEvent;
    }
    // A failure replaces the countdown at once, while a success sets it only when it has run out.
    // Intervals under 240 are passed over: 120 with a MinInterval of 300 gives 300, and if both
    // are under 240 the result is 1200.
    if (tr.FailCount > 0) {
      tr.Countdown = tr.Interval < 1 ? 600 : tr.Interval;
    } else if (tr.Countdown < 1) {
      tr.Countdown = tr.Interval >= 240 ? tr.Interval : tr.MinInterval >= 240 ? tr.MinInterval : 1200;
    }

    // Ends on the first tracker that works without a message, or on the last one when there is
    // none; `failing` stays 1 only in the second case.
    const TrackerInfo* stop = nullptr;
    uint8_t failing = 1;
    for (const TrackerInfo& x : t.Trackers) {
      stop = &x;
      if (x.Failed == 0 && x.HasMessage == 0) {
        failing = 0;
        break;
      }
    }
    // Acts only when the flag flips, so the row is not redrawn after every announce. The flag is
    // updated even when the torrent's state or PauseAll rules out a new icon.
    if (stop && stop->PendingEvent != EventStopped && failing != t.AllTrackersFailing) {
      t.AllTrackersFailing = failing;
      if (!PauseAll.load() && (t.State == StateDownloading || t.State == StateSeeding)) {
        iconChange = true;
        bool seeding = t.State == StateSeeding;
        icon = failing ? (seeding ? 22 : 20) : (seeding ? 21 : 19);
      }
    }
  }

  // TorrentListMutex is already released, so this function never holds two of these locks at once.
  // If the queue stays busy for a second, the event remains in PendingEvent and goes out with the
  // tracker's next job.
  if (requeue && Misc_TryLockMutexTimeout(TrackerQueueMutex, 1000)) {
    // Only waiting jobs count, since the job being run now would otherwise block its own
    // successor.
    if (!Tracker_QueueHolds(job.TorrentKey, job.Url, true)) {
      Tracker_QueuePush(TrackerJob{job.TorrentKey, job.Url, requeueEvent, 0});
    }
    TrackerQueueMutex.unlock();
    TrackerQueueSemaphore.Release();
  }

  if (iconChange && Misc_TryLockMutexTimeout(GuiListMutex, 400)) {
    rowIconHook.load()(row, icon);
    GuiListMutex.unlock();
  }
  return 1;
}
