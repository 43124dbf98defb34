// Peer engine throughput on loopback against real clients, in one run on one machine:
//   download: our rate from one aria2c seed vs aria2c's own rate from the same seed;
//   upload:   our rate to one libtorrent downloader vs aria2c's upload rate to it.
// Rates are whole runs (process start to last verified byte) and, for our side, also the data
// phase (first stored piece to the last). Prints both, the ratios and our peak memory.
//
//   bench_peer [--size-mib N] [--runs N]
// Skips (exit 0) when aria2c, mktorrent or python3-libtorrent are missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Times whole transfers between child processes on loopback addresses and keeps the best rate of
// each of four pairings. main writes one random payload and its torrent; in each run it starts a
// seed, waits until the seed's port accepts, starts a downloader and times it by a word in its log
// or by its exit. Spawn sends a child's output to a log file, and the waiting functions set pid to
// -1 once a child is reaped, so it is not signalled afterwards. The tracker must be running before
// the torrent is made, because its port goes into the announce address.
extern char** environ;
namespace fs = std::filesystem;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// started is taken just before the spawn, so rates computed from it include process start-up. A
// pid of -1 means not started or already reaped.
struct Child {
  pid_t pid = -1;
  std::string log;
  double started = 0;
  rusage usage{};
  int status = -1;
};

// The argv pointers borrow from args, which outlives the spawn call. A failed start is reported
// only through pid -1.
Child Spawn(const std::vector<std::string>& args, const std::string& log) {
  Child c;
  c.log = log;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC matters because log names are reused by each run: a word left from an earlier run
  // would end WaitFor at once.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so descriptor 2 copies the already redirected 1. Both streams then
  // share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  c.started = Now();
  if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

std::string Text(const Child& c) {
  std::ifstream f(c.log);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Seconds from the child's start until `word` shows in its log; -1 on time-out or exit.
double WaitFor(Child& c, const std::string& word, double limit) {
  while (Now() - c.started < limit) {
    if (Text(c).find(word) != std::string::npos) return Now() - c.started;
    int st = 0;
    if (waitpid(c.pid, &st, WNOHANG) == c.pid) {
      c.status = st;
      c.pid = -1;
      // The log is read once more after the exit, because the child may have written the word
      // between the last read and its end.
      return Text(c).find(word) != std::string::npos ? Now() - c.started : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On a time-out the child is still running and keeps its pid, so a later WaitExit or Stop can
  // deal with it.
  return -1;
}

// Returns the seconds from start to exit, or -1. The limit counts from the child's start, not from
// this call.
double WaitExit(Child& c, double limit) {
  while (c.pid > 0 && Now() - c.started < limit) {
    int st = 0;
    pid_t r = wait4(c.pid, &st, WNOHANG, &c.usage);
    if (r == c.pid) {
      c.status = st;
      c.pid = -1;
      return Now() - c.started;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// Gives the child about 3 s (300 polls of 10 ms) to end after SIGTERM, then kills it. The last
// waitpid may block, since SIGKILL cannot be ignored.
void Stop(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  for (int i = 0; i < 300 && c.pid > 0; ++i) {
    int st = 0;
    if (wait4(c.pid, &st, WNOHANG, &c.usage) == c.pid) c.pid = -1;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
}

// Reads the number right after the first occurrence of key: with the key "complete-ms ", a log
// holding "complete-ms 5120" gives 5120. A missing key gives -1, which callers tell apart from a
// real 0.
long Number(const std::string& text, const std::string& key) {
  size_t p = text.find(key);
  return p == std::string::npos ? -1 : std::atol(text.c_str() + p + key.size());
}

bool PortOpen(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// The port is left zero in the bind, so the kernel picks a free one and getsockname reads it back.
// The socket is closed before returning so that a child can bind the port itself.
int FreePort(const char* ip) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A tracker that lists one fixed peer to everyone (aria2c finds peers only through one).
struct Tracker {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  // Set writes these from the main thread while the server thread reads them, hence the atomics.
  // ip is kept in network byte order as inet_pton gives it; peerPort is in host order and is
  // swapped for each reply.
  std::atomic<uint32_t> ip{0};
  std::atomic<uint16_t> peerPort{0};
  std::thread th;
  void Start() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 16);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      while (!stop) {
        // Blocks until a client connects. The shutdown in the destructor makes it fail, which ends
        // the thread.
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) break;
        char buf[4096];
        (void)!recv(c, buf, sizeof(buf), 0);
        std::string peers(6, '\0');
        uint32_t i = ip;
        uint16_t p = htons(peerPort);
        std::memcpy(&peers[0], &i, 4);
        std::memcpy(&peers[4], &p, 2);
        // A bencoded dictionary: the 6 before the peer string must match its length, and the
        // interval asks clients to announce again after 5 seconds.
        std::string body = "d8:intervali5e5:peers6:" + peers + "e";
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
        (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  void Set(const char* addr, int p) {
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    ip = a.s_addr;
    peerPort = static_cast<uint16_t>(p);
  }
  // The order matters: the flag is set, the shutdown wakes accept, and then the thread is joined.
  // The thread uses this object, so it must have ended before the members go.
  ~Tracker() {
    stop = true;
    if (fd >= 0) shutdown(fd, SHUT_RDWR), close(fd);
    if (th.joinable()) th.join();
  }
};

bool Have(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Options shared by the aria2c seeds and downloader. DHT, local discovery and peer exchange are
// off, so the tracker's answer decides whom aria2c connects to.
std::vector<std::string> Aria(const std::string& dir, const char* ip, int port) {
  return {"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
          "--enable-peer-exchange=false", "--disable-ipv6=true", "--bt-require-crypto=false",
          "--file-allocation=none", "--summary-interval=0", "--console-log-level=warn",
          "--dir=" + dir, "--interface=" + std::string(ip), "--listen-port=" + std::to_string(port)};
}

}  // namespace

int main(int argc, char** argv) {
  int sizeMib = 64, runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mib")) sizeMib = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  fs::path self = fs::canonical("/proc/self/exe");
  // Found relative to the running binary: build/bench/bench_peer leads to build/tools/kvpeer. The
  // Python script is found from the source path instead.
  fs::path kvpeer = self.parent_path().parent_path() / "tools" / "kvpeer";
  fs::path ltPeer = fs::path(__FILE__).parent_path().parent_path() / "tests" / "interop" / "lt_peer.py";
  if (!fs::exists(kvpeer) || !fs::exists(ltPeer) || !Have("aria2c --version") ||
      !Have("mktorrent -h") || !Have("/usr/bin/python3 -c 'import libtorrent'")) {
    std::printf("skipped: kvpeer, aria2c, mktorrent or python3-libtorrent missing\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  fs::path work = fs::temp_directory_path() / ("kv-bench-peer-" + std::to_string(getpid()));
  fs::create_directories(work / "seed");
  {
    std::ofstream f(work / "seed" / "data.bin", std::ios::binary);
    // The fixed seed gives the same payload every time. A chunk is 131,072 words of 8 bytes,
    // exactly the 1 MiB written per step.
    std::mt19937_64 rng(42);
    std::vector<uint64_t> chunk(1 << 17);
    for (int m = 0; m < sizeMib; ++m) {
      for (auto& x : chunk) x = rng();
      f.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
    }
  }
  const double bytes = static_cast<double>(sizeMib) * 1048576.0;
  Tracker tracker;
  tracker.Start();
  std::string torrent = (work / "data.torrent").string();
  std::string announce = "http://127.0.0.1:" + std::to_string(tracker.port) + "/announce";
  // The option -l 18 sets pieces of 2^18 = 262,144 bytes, so the default 64 MiB makes 256 pieces.
  if (std::system(("mktorrent -a " + announce + " -l 18 -o " + torrent + " " +
                   (work / "seed" / "data.bin").string() + " >/dev/null").c_str()) != 0) {
    std::printf("error: mktorrent failed\n");
    return 1;
  }
  std::string log = (work / "log").string();
  double best[4] = {0, 0, 0, 0};  // our down, aria down, our up, aria up (MiB/s)
  double bestPhase = 0;
  long peakKb = 0;
  for (int run = 0; run < runs; ++run) {
    // the aria2c seed
    int seedPort = FreePort("127.0.0.4");
    std::vector<std::string> sa = Aria((work / "seed").string(), "127.0.0.4", seedPort);
    // The integrity check makes aria2c hash the data already in its folder and so start as a seed;
    // ratio 0.0 removes the ratio limit on seeding.
    sa.insert(sa.end(), {"--seed-ratio=0.0", "--seed-time=10", "--check-integrity=true", torrent});
    Child seed = Spawn(sa, log + "-aria-seed");
    // Waits at most about 20 s for the seed to listen. This is outside the measured time, because
    // each downloader's clock starts at its own Spawn.
    for (int i = 0; i < 1000 && !PortOpen("127.0.0.4", seedPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tracker.Set("127.0.0.4", seedPort);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // we download from it
    fs::remove_all(work / "ours");
    fs::create_directories(work / "ours");
    Child ours = Spawn({kvpeer.string(), "--torrent", torrent, "--save", (work / "ours").string(),
                        "--peer", "127.0.0.4:" + std::to_string(seedPort), "--time", "300",
                        "--exit-complete"},
                       log + "-ours-down");
    double oursDone = WaitFor(ours, "complete-ms", 300);
    WaitExit(ours, 30);
    std::string out = Text(ours);
    long first = Number(out, "first-piece-ms "), done = Number(out, "complete-ms ");
    peakKb = std::max(peakKb, ours.usage.ru_maxrss);
    if (oursDone > 0) best[0] = std::max(best[0], bytes / 1048576.0 / oursDone);
    // With the first piece at 40 ms and the last at 540 ms, 64 MiB in 0.5 s gives 128 MiB/s.
    // Missing numbers are -1 and fail the test.
    if (first >= 0 && done > first)
      bestPhase = std::max(bestPhase, bytes / 1048576.0 / ((done - first) / 1000.0));

    // aria2c downloads from the same seed
    fs::remove_all(work / "aria");
    fs::create_directories(work / "aria");
    std::vector<std::string> da = Aria((work / "aria").string(), "127.0.0.3", FreePort("127.0.0.3"));
    // A seed time of 0 makes aria2c exit once the download is complete, so its exit marks the end.
    // The exit status is tested below because a failed run ends too.
    da.insert(da.end(), {"--seed-time=0", torrent});
    Child ad = Spawn(da, log + "-aria-down");
    double ariaDone = WaitExit(ad, 300);
    if (ariaDone > 0 && WIFEXITED(ad.status) && WEXITSTATUS(ad.status) == 0)
      best[1] = std::max(best[1], bytes / 1048576.0 / ariaDone);
    Stop(seed);

    // libtorrent downloads from us
    int ourPort = FreePort("127.0.0.1");
    // Our seed serves the same folder the aria2c seed used, which is why that one is stopped
    // first.
    Child us = Spawn({kvpeer.string(), "--torrent", torrent, "--save", (work / "seed").string(),
                      "--port", std::to_string(ourPort), "--check", "--time", "300"},
                     log + "-ours-seed");
    for (int i = 0; i < 3000 && !PortOpen("127.0.0.1", ourPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    WaitFor(us, "status", 300);
    fs::remove_all(work / "lt1");
    fs::create_directories(work / "lt1");
    Child lt1 = Spawn({"/usr/bin/python3", ltPeer.string(), "--torrent", torrent, "--save",
                       (work / "lt1").string(), "--listen", "127.0.0.5:" + std::to_string(FreePort("127.0.0.5")),
                       "--peer", "127.0.0.1:" + std::to_string(ourPort), "--time", "300",
                       "--exit-finished"},
                      log + "-lt-from-us");
    double ltUs = WaitFor(lt1, "finished", 300);
    Stop(lt1);
    Stop(us);
    // Read after Stop, which collects the usage when it reaps the process. ru_maxrss is in KiB on
    // Linux.
    peakKb = std::max(peakKb, us.usage.ru_maxrss);
    if (ltUs > 0) best[2] = std::max(best[2], bytes / 1048576.0 / ltUs);

    // libtorrent downloads from an aria2c seed
    int seed2Port = FreePort("127.0.0.4");
    std::vector<std::string> sb = Aria((work / "seed").string(), "127.0.0.4", seed2Port);
    sb.insert(sb.end(), {"--seed-ratio=0.0", "--seed-time=10", "--check-integrity=true", torrent});
    // The same libtorrent script downloads again, so the two upload figures differ in the seed
    // rather than in the receiver.
    Child seed2 = Spawn(sb, log + "-aria-seed2");
    for (int i = 0; i < 1000 && !PortOpen("127.0.0.4", seed2Port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    fs::remove_all(work / "lt2");
    fs::create_directories(work / "lt2");
    Child lt2 = Spawn({"/usr/bin/python3", ltPeer.string(), "--torrent", torrent, "--save",
                       (work / "lt2").string(), "--listen", "127.0.0.6:" + std::to_string(FreePort("127.0.0.6")),
                       "--peer", "127.0.0.4:" + std::to_string(seed2Port), "--time", "300",
                       "--exit-finished"},
                      log + "-lt-from-aria");
    double ltAria = WaitFor(lt2, "finished", 300);
    Stop(lt2);
    Stop(seed2);
    if (ltAria > 0) best[3] = std::max(best[3], bytes / 1048576.0 / ltAria);
  }
  // A failed aria2c transfer leaves its best rate at 0; the ratio is then printed as 0 instead of
  // dividing by it.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("size %d MiB, best of %d run(s), whole runs (process start to last byte)\n", sizeMib, runs);
  std::printf("download from aria2c seed: ours %.1f MiB/s, aria2c %.1f MiB/s, ratio %.2f\n", best[0],
              best[1], ratio(best[0], best[1]));
  std::printf("our download data phase (first to last piece): %.1f MiB/s\n", bestPhase);
  std::printf("upload to libtorrent: ours %.1f MiB/s, aria2c %.1f MiB/s, ratio %.2f\n", best[2],
              best[3], ratio(best[2], best[3]));
  std::printf("our peak memory: %ld KiB\n", peakKb);
  fs::remove_all(work);
  // Only our own two transfers decide the exit status; a failed comparison transfer shows up as a
  // zero rate.
  return best[0] > 0 && best[2] > 0 ? 0 : 1;
}
