// A minimal downloader for the cost benchmark: one link, N requests kept open, every block
// copied into its piece, every piece checked and written, nothing else. It shows what a peer
// held to a given number of open requests can take from a seed on this machine, so the engine's
// rate can be told apart from the ceiling its pacing sets.
//
//   kv_ref_fetch --torrent F --peer IP:PORT --open N --save FILE [--time S]
//
// The payload goes into FILE as one stream (file boundaries do not matter here). Prints
// "data-ms", "bad-pieces" and "done"; exit 0 when every piece arrived and checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/hash.h"
#include "torrent/torrent_files.h"

namespace {

// Downloads a torrent's payload over one BitTorrent connection in a single thread. main cuts the
// payload into blocks, sends its handshake, and on the unchoke asks for the first batch; after
// that, arriving blocks are replaced by as many new requests, which keeps the number in flight
// steady until the list runs out. Blocks gather in a map of unfinished pieces, and a full piece is
// hashed, written at its stream offset and dropped. A choke, a broken link or the deadline ends
// the run, since no block is requested twice.
constexpr int64_t kBlock = 16384;

// Peer protocol integers are big-endian: 13 is stored as 00 00 00 0D.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// send may take only part of the buffer, so the rest is sent again until nothing is left.
bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Got counts bytes without noting which blocks they were; it relies on each block coming once, as
// each is requested once.
struct Piece {
  std::vector<uint8_t> Bytes;
  int64_t Got = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string torrent, peer, save;
  int open = 10, seconds = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--torrent") torrent = v;
    else if (a == "--peer") peer = v;
    else if (a == "--open") open = std::max(1, std::atoi(v.c_str()));
    else if (a == "--save") save = v;
    else if (a == "--time") seconds = std::atoi(v.c_str());
  }
  TorrentMeta meta;
  size_t colon = peer.rfind(':');
  if (torrent.empty() || save.empty() || colon == std::string::npos ||
      TorrentFiles_LoadTorrent(torrent, meta) != 1 || meta.PieceLength <= 0) {
    std::fprintf(stderr, "usage: --torrent F --peer IP:PORT --open N --save FILE\n");
    return 64;
  }
  const int64_t plen = meta.PieceLength, total = meta.TotalSize;
  const int64_t pieces = static_cast<int64_t>(meta.Pieces.size());
  std::vector<std::pair<int64_t, int64_t>> blocks;  // (stream offset, length)
  for (int64_t p = 0; p < pieces; ++p) {
    // The last piece may be short: with 262,144-byte pieces and a total of 600,000, piece 2 has
    // 75,712 bytes, cut into four full blocks and one of 10,176.
    int64_t size = std::min(plen, total - p * plen);
    for (int64_t o = 0; o < size; o += kBlock) blocks.push_back({p * plen + o, std::min(kBlock, size - o)});
  }
  plat::File out;
  if (!out.Open(save, plat::File::CreateTruncate) || !out.Truncate(total)) {
    std::fprintf(stderr, "cannot write %s\n", save.c_str());
    return 1;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Requests are small; without this option they could be held back until earlier data is
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(peer.c_str() + colon + 1)));
  if (inet_pton(AF_INET, peer.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "cannot connect to %s\n", peer.c_str());
    return 1;
  }
  // The handshake takes 68 bytes: a length byte, 19 of protocol name, 8 reserved, 20 of info hash
  // and 20 of peer id. The reserved bytes stay zero, so no extensions are offered. The 5-byte
  // interested message follows in the same send.
  uint8_t hello[68 + 5] = {19};
  std::memcpy(hello + 1, "BitTorrent protocol", 19);
  std::memcpy(hello + 28, meta.InfoHashBytes.data(), 20);
  std::memcpy(hello + 48, "-KR0001-", 8);
  for (int i = 56; i < 68; ++i) hello[i] = static_cast<uint8_t>('a' + (getpid() + i) % 26);
  const uint8_t interested[5] = {0, 0, 0, 1, 2};
  std::memcpy(hello + 68, interested, 5);
  if (!SendAll(fd, hello, sizeof hello)) return 1;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  Clock::time_point start{};
  std::vector<uint8_t> in(1 << 20);
  std::vector<uint8_t> requests;
  std::map<int64_t, Piece> active;
  size_t have = 0, next = 0;
  int64_t done = 0, bad = 0, inFlight = 0;
  bool greeted = false, unchoked = false;
  const int64_t count = static_cast<int64_t>(blocks.size());

  // Asks for up to k further blocks in one send. Block offset 540,672 with 262,144-byte pieces
  // becomes piece 2, begin 16,384. When no blocks are left it sends nothing and still succeeds.
  auto request = [&](int64_t k) {
    requests.clear();
    for (; k > 0 && next < blocks.size(); --k, ++next, ++inFlight) {
      uint8_t m[17];
      Put32(m, 13);
      m[4] = 6;
      Put32(m + 5, static_cast<uint32_t>(blocks[next].first / plen));
      Put32(m + 9, static_cast<uint32_t>(blocks[next].first % plen));
      Put32(m + 13, static_cast<uint32_t>(blocks[next].second));
      requests.insert(requests.end(), m, m + 17);
    }
    return requests.empty() || SendAll(fd, requests.data(), requests.size());
  };

  while (done < count) {
    pollfd p{fd, POLLIN, 0};
    // Recomputed from the fixed deadline each time, so a slow trickle of data cannot extend the
    // run.
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - Clock::now()).count());
    if (wait <= 0 || ::poll(&p, 1, wait) <= 0) {
      std::fprintf(stderr, "timed out with %lld of %lld blocks\n", static_cast<long long>(done),
                   static_cast<long long>(count));
      return 1;
    }
    ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (n <= 0) {
      std::fprintf(stderr, "the peer closed the link\n");
      return 1;
    }
    have += static_cast<size_t>(n);
    size_t pos = 0;
    if (!greeted) {
      // The handshake may arrive in parts; the bytes stay in the buffer and the next recv appends
      // to them.
      if (have < 68) continue;
      if (std::memcmp(in.data() + 28, meta.InfoHashBytes.data(), 20) != 0) return 1;
      greeted = true;
      pos = 68;
    }
    int64_t arrived = 0;
    while (have - pos >= 4) {
      uint32_t len = Get32(in.data() + pos);
      // A message with its prefix must fit the buffer, or it could never be completed. The bound
      // also keeps 4 + len from overflowing below.
      if (len > in.size() - 4) return 1;
      if (have - pos < 4 + len) break;
      const uint8_t* m = in.data() + pos + 4;
      if (len >= 1 && m[0] == 1 && !unchoked) {
        unchoked = true;
        // Timing starts at the unchoke, so connecting and the handshake are not counted.
        start = Clock::now();
        if (!request(open)) return 1;
      } else if (len >= 1 && m[0] == 0 && unchoked) {
        std::fprintf(stderr, "choked\n");
        return 1;
      } else if (len >= 9 && m[0] == 7) {
        // The 9 bytes taken off are the message id, piece index and begin offset: a length of
        // 16,393 carries a 16,384-byte block.
        int64_t piece = Get32(m + 1), begin = Get32(m + 5), size = len - 9;
        if (piece >= pieces || size <= 0) return 1;
        int64_t psize = std::min(plen, total - piece * plen);
        // Checked before the copy, because begin and size come from the peer and the buffer holds
        // just psize bytes.
        if (begin + size > psize) return 1;
        Piece& pc = active[piece];
        if (pc.Bytes.empty()) pc.Bytes.resize(static_cast<size_t>(psize));
        std::memcpy(pc.Bytes.data() + begin, m + 9, static_cast<size_t>(size));
        pc.Got += size;
        ++done;
        ++arrived;
        --inFlight;
        // A piece with a wrong hash is counted but not written, and the download goes on. Erasing
        // it frees the buffer and ends the life of pc.
        if (pc.Got >= psize) {
          plat::Digest20 d = plat::Sha1Of(pc.Bytes.data(), pc.Bytes.size());
          if (std::memcmp(d.data(), meta.Pieces[static_cast<size_t>(piece)].Bytes.data(), 20))
            ++bad;
          else if (out.WriteAt(piece * plen, pc.Bytes.data(), psize) != psize)
            return 1;
          active.erase(piece);
        }
      }
      pos += 4 + len;
    }
    // The incomplete rest moves to the front. It is shorter than the buffer, so the next recv has
    // room and a result of 0 can only mean that the link closed.
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;
    if (arrived && !request(arrived)) return 1;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("data-ms %lld\nbad-pieces %lld\ndone\n", static_cast<long long>(ms),
              static_cast<long long>(bad));
  return bad ? 1 : 0;
}
