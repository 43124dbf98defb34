// Loopback fixtures for the tracker tests: a scripted TCP server, a scripted UDP server and a
// torrent with trackers in the global list.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "tracker/tracker_queue.h"
#include "tracker/tracker_update.h"

namespace trtest {

// A steady clock, so a change of the system time cannot distort a measured span. Only differences
// between two calls mean anything.
inline uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
inline int LoopbackListener(uint16_t& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which lets bind choose a free one; getsockname below reads it back. The
  // caller has to close the returned socket.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(fd, backlog);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// What one accepted connection does after it has read the request head.
struct Step {
  // May be empty: nothing is sent then, and the step is only a pause.
  std::string data;
  // Waited after the data has been sent.
  int pauseMs = 0;
};
// After the last step the connection is closed, so a script without steps closes it with no reply.
struct ConnScript {
  std::vector<Step> steps;
  bool reset = false;       // close with RST instead of FIN
  bool readRequest = true;  // wait for the request head first
};

// Serves one connection at a time on its own thread, each with the next script, so a long pause
// also delays the next client. When the scripts are used up the thread ends, but the socket
// listens until the destructor: a further connect can succeed and gets no answer.
class ScriptServer {
 public:
  explicit ScriptServer(std::vector<ConnScript> conns) : conns_(std::move(conns)) {
    // The listener is open before the thread starts, so Port() is valid and clients can connect as
    // soon as the constructor returns.
    fd_ = LoopbackListener(port_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptServer() {
    // The loops look at the flag at least every 20 ms, but a pause that has begun is slept to its
    // end before join returns. The socket is closed last because the thread still polls it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
  }
  // Runs when a request head has arrived, before the reply goes out.
  void OnRequest(std::function<void()> fn) { onRequest_ = std::move(fn); }

 private:
  void Run() {
    // The index moves on only when a connection is accepted, so idle polls use up no script.
    for (size_t i = 0; i < conns_.size() && !stop_;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c, conns_[i++]);
    }
  }
  void Serve(int c, const ConnScript& s) {
    std::string req;
    if (s.readRequest) {
      // A client that never finishes its head is given up after 2 s; what has arrived is stored
      // all the same.
      uint64_t until = NowMs() + 2000;
      while (req.find("\r\n\r\n") == std::string::npos && NowMs() < until && !stop_) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char b[4096];
        ssize_t n = recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        req.append(b, static_cast<size_t>(n));
      }
      // Stored before the reply goes out, so a test that has its reply finds the request in
      // Requests(). The lock ends with this block, so the callback may call Requests() itself.
      std::lock_guard<std::mutex> lk(m_);
      requests_.push_back(req);
    }
    if (onRequest_) onRequest_();
    for (const Step& st : s.steps) {
      if (stop_) break;
      // Without MSG_NOSIGNAL, a client that has already closed would end the whole test program
      // with SIGPIPE.
      if (!st.data.empty() && send(c, st.data.data(), st.data.size(), MSG_NOSIGNAL) < 0) break;
      if (st.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(st.pauseMs));
    }
    if (s.reset) {
      // Lingering switched on with a time of 0 makes close drop the connection with RST.
      linger lg{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(c);
  }

  std::vector<ConnScript> conns_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body, when the mutex and the list declared after it already
  // exist.
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
  // Read by the server thread without a lock, so it must be set before a client connects.
  std::function<void()> onRequest_;
};

// A scripted UDP tracker: each received datagram goes to the handler, which returns the
// datagrams to answer with (none for silence).
class UdpServer {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& in, int index)>;
  explicit UdpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, once the socket is bound and the port known.
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lk(m_);
    return received_;
  }

 private:
  void Run() {
    // Counts over the server's whole life, so a second exchange would start at 2 and not at 0.
    int index = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char b[4096];
      // The client's port is not known beforehand, so answers go to the address the datagram came
      // from.
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      std::string in(b, static_cast<size_t>(n));
      {
        // The lock covers only the list. The handler runs without it, so it may call Received() or
        // take the torrent list's mutex.
        std::lock_guard<std::mutex> lk(m_);
        received_.push_back(in);
      }
      for (const std::string& out : handler_(in, index++)) {
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> received_;
};

// gzip (windowBits 31) or zlib (15) stream of the data.
inline std::string Deflate(const std::string& data, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so one call with Z_FINISH completes the stream;
  // the unused end is cut off by total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Six bytes for each peer: inet_pton gives the address in network order, and the port follows with
// its high byte first, so 6881 becomes 1A E1.
inline std::string Compact(const std::vector<std::pair<std::string, uint16_t>>& peers) {
  std::string s;
  for (const auto& [ip, port] : peers) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    s.append(reinterpret_cast<const char*>(&a), 4);
    s += static_cast<char>(port >> 8);
    s += static_cast<char>(port & 0xFF);
  }
  return s;
}

// The length counts bytes, so binary data with NUL bytes is fine: two compact peers give "12:" and
// 12 bytes.
inline std::string Bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A reply with an interval and two compact peers.
inline std::string GoodBody() {
  // The keys are in sorted order, as bencoding asks for.
  return "d8:completei3e10:incompletei4e8:intervali1800e12:min intervali900e5:peers" +
         Bstr(Compact({{"10.1.2.3", 6881}, {"10.1.2.4", 6882}})) + "e";
}

// Each line in extra must bring its own line end, because the blank line that closes the head
// follows directly.
inline std::string Http200(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

// The hex text of the 0xAA bytes that AddTorrent stores as the info hash.
inline const char* kKey = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Resets the globals and adds one downloading torrent with trackers for these URLs.
inline TorrentEntry& AddTorrent(const std::vector<std::string>& urls, const char* key = kKey) {
  // Appends to the list and clears nothing, so a second call gives row 1, and a loop over cases
  // calls ResetGlobals first. The lock is gone when the reference is returned; later changes go
  // through WithTracker.
  std::lock_guard<plat::Mutex> lk(TorrentListMutex);
  TorrentEntry t;
  t.Meta.InfoHash = key;
  t.Meta.InfoHashBytes.fill(0xAA);
  t.Meta.TotalSize = 1000;
  t.State = StateDownloading;
  for (const std::string& u : urls) {
    TrackerInfo tr;
    // Ids follow the order of the URLs, so a peer's TrackerId tells which URL it came from.
    tr.TrackerId = t.NextTrackerId++;
    tr.Url = u;
    t.Trackers.push_back(tr);
  }
  Torrents.push_back(std::move(t));
  return Torrents.back();
}

inline void ResetGlobals() {
  std::lock_guard<plat::Mutex> lk(TorrentListMutex);
  Torrents.clear();
  {
    // Taken while the list mutex is held: first the list, then the queue.
    std::lock_guard<plat::Mutex> q(TrackerQueueMutex);
    Tracker_QueueClear();
  }
  LocalPeerId = "-kx1200-ABCDEFabcdef";
  // The text and the byte form of the peer id have to agree; the text is 20 characters long.
  std::copy(LocalPeerId.begin(), LocalPeerId.end(), LocalPeerIdBytes.begin());
  AnnounceKey = 0x0012ABCD;
  AnnounceKeyText = "0012ABCD";
  Settings.Port = 40001;
  PauseAll = 0;
}

// Short waits so that no test sits through the program's real time-outs.
inline void ShortTimings() {
  TrackerTimings& t = Tracker_Timings();
  // Starts from the defaults, so a value changed by an earlier test cannot stay behind.
  t = TrackerTimings();
  t.ConnectTimeoutMs = 1000;
  t.DeadlineMs = 3000;
  t.HttpPollMs = 5;
  t.HttpFirstIdle = 60;
  t.HttpAfterData = 20;
  t.UdpPauseMs = 5;
  t.UdpPollMs = 5;
  t.UdpPolls = 60;
  t.UdpPollsAfterShort = 10;
  t.UdpErrorCheckAfter = 5;
}

// Every tracker test starts and ends with clean globals and short time-outs.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetGlobals();
    ShortTimings();
  }
  void TearDown() override {
    ResetGlobals();
    Tracker_Timings() = TrackerTimings();
  }
};

// Returns a copy, so checks need no lock. An unknown URL gives a default TrackerInfo and no error,
// which can look like a tracker that was never announced to.
inline TrackerInfo TrackerCopy(const std::string& url, const char* key = kKey) {
  std::lock_guard<plat::Mutex> lk(TorrentListMutex);
  for (TorrentEntry& t : Torrents) {
    if (t.Meta.InfoHash != key) continue;
    for (TrackerInfo& tr : t.Trackers) {
      if (tr.Url == url) return tr;
    }
  }
  return TrackerInfo();
}

// Runs fn with the list mutex held, so fn must not call TrackerCopy, PeersOf or Announce. Without
// a match fn is not run, and checks inside it are then skipped silently.
template <typename Fn>
inline void WithTracker(const std::string& url, Fn fn, const char* key = kKey) {
  std::lock_guard<plat::Mutex> lk(TorrentListMutex);
  for (TorrentEntry& t : Torrents) {
    if (t.Meta.InfoHash != key) continue;
    for (TrackerInfo& tr : t.Trackers) {
      if (tr.Url == url) fn(t, tr);
    }
  }
}

inline std::list<PeerAddress> PeersOf(const char* key = kKey) {
  std::lock_guard<plat::Mutex> lk(TorrentListMutex);
  for (TorrentEntry& t : Torrents) {
    if (t.Meta.InfoHash == key) return t.PeerAddresses;
  }
  return {};
}

// Runs the job on the calling thread and bypasses the queue, so an entry found there afterwards
// was put in by the update itself.
inline int Announce(const std::string& url, const char* key = kKey) {
  return Tracker_Update(TrackerJob{key, url, 0, 1});
}

}  // namespace trtest
