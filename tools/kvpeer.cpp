// kvpeer: runs the client's peer engine on one torrent without the GUI.
//
//   kvpeer --torrent FILE --save FOLDER [--port P] [--peer IP:PORT]... [--check]
//          [--time SECONDS] [--exit-complete] [--max-peer N] [--late-peer IP:PORT]...
//          [--late-after SECONDS]
//
// A multi-file torrent lies in FOLDER/<name>/. --check verifies the data already there (a
// complete torrent then seeds). One "status ..." line per second, "complete" once the last
// piece is stored, "peer ..." lines for every known peer. --late-peer addresses are made known
// only after --late-after seconds (default 3), as a tracker would hand them over later. The
// last line "memory-peak-kib N" gives the process's peak resident size.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/misc.h"
#include "peer/engine.h"
#include "peer/network.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/text.h"
#include "torrent/data_check.h"
#include "torrent/file_table.h"
#include "torrent/torrent_files.h"

namespace {

// Fills the prefix up with random letters and digits to the 20 bytes of a BitTorrent peer id. The
// text and byte forms must hold the same id, so change them together.
void MakePeerId() {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string id = kPeerIdPrefix;
  while (id.size() < 20) id += kChars[plat::RandomInt(61)];
  LocalPeerId = id;
  for (size_t i = 0; i < 20; ++i) LocalPeerIdBytes[i] = static_cast<uint8_t>(id[i]);
}

PeerAddress Address(const std::string& p) {
  size_t colon = p.rfind(':');
  PeerAddress a;
  a.Ip = p.substr(0, colon);
  a.IpNumber = static_cast<int32_t>(Misc_IpToLong(a.Ip));
  a.Port = static_cast<uint16_t>(std::stoi(p.substr(colon + 1)));
  a.TrackerId = 0;
  return a;
}

// Takes the peak resident size from the VmHWM line that Linux keeps for the process. The result
// stays -1 when the file can't be opened or has no such line, because a failed sscanf leaves kib
// alone.
long PeakKib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof(line), f))
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  std::string torrent, save;
  std::vector<std::string> peers, latePeers;
  int port = 0, seconds = 60, maxPeer = 0, lateAfter = 3;
  bool check = false, exitComplete = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value isn't read again as an option. Past the last
    // argument it gives an empty string, which for --torrent and --save is caught after the loop.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--torrent") torrent = next();
    else if (a == "--save") save = next();
    else if (a == "--port") port = std::stoi(next());
    else if (a == "--peer") peers.push_back(next());
    else if (a == "--check") check = true;
    else if (a == "--time") seconds = std::stoi(next());
    else if (a == "--exit-complete") exitComplete = true;
    else if (a == "--max-peer") maxPeer = std::stoi(next());
    else if (a == "--late-peer") latePeers.push_back(next());
    else if (a == "--late-after") lateAfter = std::stoi(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  if (torrent.empty() || save.empty()) {
    std::fprintf(stderr, "--torrent and --save are needed\n");
    return 64;
  }
  // A pipe would otherwise be fully buffered, and a reader would get the status lines late and in
  // blocks.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  MakePeerId();
  if (maxPeer > 0) Settings.MaxPeer = static_cast<uint16_t>(maxPeer);
  Settings.BalloonTray = 0;
  Peer_Hooks().Log = [](const std::string& text, int image) {
    std::printf("log %d %s\n", image, text.c_str());
  };
  Peer_Hooks().SetRowStateIcon = nullptr;
  Peer_Hooks().AnnounceCompleted = nullptr;

  TorrentEntry e;
  if (TorrentFiles_LoadTorrent(torrent, e.Meta) != 1) {
    std::printf("error load %d\n", e.Meta.ErrorCode);
    return 1;
  }
  // The name is appended directly, so the slash must be there: "/data" with a multi-file torrent
  // named "Show" gives "/data/Show/", a single-file one "/data/".
  if (save.back() != '/') save += '/';
  std::string folder = save + (e.Meta.MultiFile ? e.Meta.Name + "/" : "");
  e.Content.SavePath = folder;
  e.Content.TotalSize = e.Meta.TotalSize;
  e.Content.PieceCount = static_cast<int32_t>(e.Meta.Pieces.size());
  e.Content.Bitfield.assign(Bitfield_Bytes(e.Content.PieceCount), 0);
  if (!Torrent_BuildFileTable(folder, e.Content, e.Meta)) {
    std::printf("error file table\n");
    return 1;
  }
  for (FileEntry& f : e.Content.Files) f.BytesWritten = 0;
  GuiProgressList.push_back(GuiProgressItem{e.Meta.InfoHash, 0, 0});
  if (check) {
    int64_t verified = 0;
    Torrent_VerifyExistingData(folder, e.Content.PieceCount - 1, e.Meta.TotalSize, e.Content,
                               e.Meta, verified);
    e.Content.PiecesDone = Bitfield_CountSet(e.Content.Bitfield, e.Content.PieceCount);
    e.Content.BytesDone = verified;
  }
  e.DisplayName = e.Meta.Name;
  e.State = e.Content.PiecesDone >= e.Content.PieceCount ? StateSeeding : StateDownloading;
  for (const std::string& p : peers) e.PeerAddresses.push_back(Address(p));
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    // The list gets a copy. From here on e keeps the starting figures, and the live ones are read
    // from Torrents.front() under the lock.
    Torrents.push_back(e);
  }
  std::printf("infohash %s pieces %d have %d\n", e.Meta.InfoHash.c_str(), e.Content.PieceCount,
              e.Content.PiecesDone);
  if (port > 0) {
    if (!plat::net::ListenOpen(static_cast<uint16_t>(port))) {
      std::printf("error listen %d\n", port);
      return 1;
    }
    std::printf("listening %d\n", port);
  }
  // Set before the network thread starts, so that it doesn't begin with an unset clock; the loop
  // below keeps it current.
  SecondsClock = plat::LocalNowSeconds();
  if (!Peer_StartNetworkThread()) return 1;
  // Static, so that the captureless hook below can use them as well as the loop. Zero in firstMs
  // or lastMs means not reached yet.
  static uint64_t start = plat::MonotonicMs();
  static std::atomic<uint64_t> firstMs{0}, lastMs{0};
  Peer_Hooks().PieceStored = [](const NetTorrent& t) {
    // The added 1 keeps a piece stored within the first millisecond from being recorded as 0,
    // which would read as no piece yet.
    uint64_t ms = plat::MonotonicMs() - start + 1;
    uint64_t none = 0;
    firstMs.compare_exchange_strong(none, ms);
    if (t.Content.PiecesDone >= t.Content.PieceCount) lastMs = ms;
  };
  // Exit code 2 stands if the time runs out before completion; 1 means an error state, 0 a
  // complete torrent. Starting last at -1 makes the first pass print.
  int last = -1, rc = 2;
  bool wasDownloading = e.State == StateDownloading;
  bool firstSeen = false;
  while (plat::MonotonicMs() - start < static_cast<uint64_t>(seconds) * 1000) {
    plat::SleepMs(10);
    uint64_t ms = plat::MonotonicMs() - start;
    int now = static_cast<int>(ms / 1000);
    int state = 0;
    // Passes come about every 10 ms, but now changes once a second: 1980 and 1990 ms both give 1,
    // while 2000 ms gives 2 and prints.
    bool print = now != last;
    last = now;
    SecondsClock = plat::LocalNowSeconds();
    {
      std::lock_guard<plat::Mutex> lk(TorrentListMutex);
      TorrentEntry& t = Torrents.front();
      if (!latePeers.empty() && ms >= static_cast<uint64_t>(lateAfter) * 1000) {
        for (const std::string& p : latePeers) t.PeerAddresses.push_back(Address(p));
        latePeers.clear();
      }
      state = t.State;
      // the final figures are printed at completion too
      if (wasDownloading && state == StateSeeding) print = true;
      if (!firstSeen && firstMs.load()) {
        firstSeen = true;
        std::printf("first-piece-ms %llu\n", static_cast<unsigned long long>(firstMs.load()));
      }
      if (print) {
        std::printf("status t=%d state=%d pieces=%d/%d down=%d up=%d wasted=%lld net=%d\n", now,
                    t.State, t.Content.PiecesDone, t.Content.PieceCount, t.DownSpeed, t.UpSpeed,
                    static_cast<long long>(t.Stats.Wasted), NetStatus.load());
        for (const PeerAddress& a : t.PeerAddresses)
          std::printf("peer %s:%d active=%d id=%s client=%s flags=%s up=%lld down=%lld\n",
                      a.Ip.c_str(), a.Port, a.Active,
                      plat::ToHex(a.PeerId.data(), a.PeerId.size()).c_str(), a.ClientName.c_str(),
                      a.Flags.c_str(), static_cast<long long>(a.Uploaded),
                      static_cast<long long>(a.Downloaded));
      }
    }
    if (state == StateError) {
      std::printf("error state\n");
      rc = 1;
      break;
    }
    if (wasDownloading && state == StateSeeding) {
      // Prefers the time the hook noted for the last piece, since this loop sees the change up to
      // a sleep later. Without one, the time of this pass is printed.
      std::printf("complete-ms %llu\ncomplete\n",
                  static_cast<unsigned long long>(lastMs.load() ? lastMs.load() : ms));
      // Completion is reported once; without --exit-complete the loop then goes on until the time
      // is up.
      wasDownloading = false;
      rc = 0;
      if (exitComplete) break;
    }
  }
  // A torrent that was complete at the start doesn't enter the completion branch, so its 2 becomes
  // 0 here. An error state keeps its 1.
  if (!wasDownloading && rc == 2) rc = 0;
  // The thread is told to quit and waited for before the listening socket closes. The peak is read
  // after that, so it covers the shutdown too.
  QuitFlag = 1;
  Peer_WaitNetworkThread(3000);
  plat::net::ListenClose();
  std::printf("memory-peak-kib %ld\nend %d\n", PeakKib(), rc);
  std::fflush(stdout);
  return rc;
}
