// Announces one torrent to one tracker through the client's own exchange, driven line by line
// from standard input, for the interop tests and for checking a tracker by hand.
//
//   kvannounce --url URL --hash <40 hex> --port N [--size BYTES] [--peer-id ID]
//   then one command per line: started | none | completed | stopped | quit
//
// After each command one line goes to standard output:
//   event=E failed=F failcount=N ack=A pending=P interval=I mininterval=M countdown=C
//   seeders=S leechers=L peers=ip:port,... status=TEXT
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "core/globals.h"
#include "platform/random.h"
#include "platform/text.h"
#include "tracker/tracker_update.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kvannounce --url URL --hash HEX40 --port N [--size BYTES] [--peer-id ID]\n");
  return 2;
}

bool HexToBytes(const std::string& hex, Sha1Bytes& out) {
  if (hex.size() != 40) return false;
  for (size_t i = 0; i < 20; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, hash, peerId;
  long port = -1;
  long long size = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--url") url = v;
    else if (k == "--hash") hash = plat::AsciiLower(v);
    else if (k == "--port") port = std::stol(v);
    else if (k == "--size") size = std::stoll(v);
    else if (k == "--peer-id") peerId = v;
    else return Usage();
  }
  Sha1Bytes bytes{};
  if (url.empty() || port < 1 || port > 65535 || !HexToBytes(hash, bytes)) return Usage();

  static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (peerId.size() != 20) {
    peerId = kPeerIdPrefix;
    while (peerId.size() < 20) peerId += kAlnum[plat::RandomInt(61)];
  }
  LocalPeerId = peerId;
  std::memcpy(LocalPeerIdBytes.data(), peerId.data(), 20);
  AnnounceKey = static_cast<uint32_t>(plat::RandomInt(2147483647));
  char key[16];
  std::snprintf(key, sizeof key, "%08X", AnnounceKey);
  AnnounceKeyText = key;
  Settings.Port = static_cast<uint16_t>(port);
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    TorrentEntry t;
    t.Meta.InfoHash = hash;
    t.Meta.InfoHashBytes = bytes;
    t.Meta.TotalSize = size;
    t.State = StateDownloading;
    TrackerInfo tr;
    tr.Url = url;
    t.Trackers.push_back(tr);
    Torrents.push_back(std::move(t));
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    line = plat::Trim(line);
    uint8_t ev;
    if (line == "started") ev = EventStarted;
    else if (line == "none") ev = EventNone;
    else if (line == "completed") ev = EventCompleted;
    else if (line == "stopped") ev = EventStopped;
    else if (line == "quit") break;
    else continue;
    {
      std::lock_guard<plat::Mutex> lk(TorrentListMutex);
      TorrentEntry& t = Torrents.front();
      TrackerInfo& tr = t.Trackers.front();
      tr.PendingEvent = ev;
      if (ev == EventNone) tr.Countdown = 0;  // a regular announce: its countdown ran out
      if (ev == EventCompleted) {
        t.Content.BytesDone = t.Meta.TotalSize;
        t.State = StateSeeding;
      }
    }
    Tracker_Update(TrackerJob{hash, url, ev, 1});
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    const TorrentEntry& t = Torrents.front();
    const TrackerInfo& tr = t.Trackers.front();
    std::string peers;
    for (const PeerAddress& p : t.PeerAddresses) {
      if (!peers.empty()) peers += ",";
      peers += p.Ip + ":" + std::to_string(p.Port);
    }
    std::printf("event=%s failed=%d failcount=%d ack=%d pending=%d interval=%d mininterval=%d "
                "countdown=%d seeders=%d leechers=%d peers=%s status=%s\n",
                line.c_str(), tr.Failed, tr.FailCount, tr.AckEvent, tr.PendingEvent, tr.Interval,
                tr.MinInterval, tr.Countdown, tr.Seeders, tr.Leechers, peers.c_str(),
                tr.StatusText.c_str());
    std::fflush(stdout);
  }
  return 0;
}
