// Speed of the add-time data check and of torrent creation, next to the reference tools on the
// same bytes in the same run:
//   - the check of a multi-file torrent against `openssl dgst -sha1` over the same files;
//   - creation of a torrent against mktorrent (same piece length).
// The data are written to a scratch folder (removed at the end) and read once before timing, so
// every figure is taken from the page cache. Each measurement is the best of --runs runs.
//
//   bench_torrent [--size-mib N (1024)] [--files K (8)] [--runs R (3)] [--dir /tmp] [--require]
//
// With --require the exit status is 1 when a goal is missed (check >= 90 % of openssl, creation
// not slower than mktorrent).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "platform/files.h"
#include "torrent/create.h"
#include "torrent/data_check.h"
#include "torrent/file_table.h"
#include "torrent/torrent_files.h"

namespace {

double Seconds(const std::function<bool()>& fn, int runs, bool& ok) {
  double best = 1e30;
  ok = true;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ok = fn() && ok;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

bool Tool(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

void Fill(const std::string& path, int64_t size, uint64_t seed) {
  plat::File f;
  if (!f.Open(path, plat::File::CreateTruncate)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
  std::vector<uint64_t> block(1 << 19);  // 4 MiB
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (int64_t at = 0; at < size;) {
    for (uint64_t& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    int64_t n = std::min<int64_t>(size - at, static_cast<int64_t>(block.size() * 8));
    f.WriteAt(at, block.data(), n);
    at += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  int files = 8, runs = 3;
  bool require = false;
  std::string base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--size-mib") mib = std::stoll(next());
    else if (a == "--files") files = std::stoi(next());
    else if (a == "--runs") runs = std::stoi(next());
    else if (a == "--dir") base = next();
    else if (a == "--require") require = true;
  }
  files = std::max(files, 2);
  const std::string root = base + "/kv-bench-" + std::to_string(::getpid()) + "/";
  const std::string src = root + "data";
  std::filesystem::create_directories(src + "/sub");
  const int64_t total = mib << 20;
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    // Uneven sizes so that pieces straddle file boundaries.
    int64_t size = total / files + (i % 2 ? 12345 : -12345);
    if (i == files - 1) size = total - (total / files) * (files - 1);
    std::string p = src + (i % 3 == 0 ? "/sub/f" : "/f") + std::to_string(i) + ".bin";
    Fill(p, size, static_cast<uint64_t>(i + 1));
    paths.push_back(p);
  }
  std::string all;
  for (const std::string& p : paths) all += " " + Quote(p);
  Tool("cat" + all + " >/dev/null");  // warm the page cache

  // Creation: ours and mktorrent with the same piece length.
  TorrentCreateJob job;
  job.SourcePath = src;
  job.OutputPath = root + "kv.torrent";
  job.IsFolder = 1;
  job.Trackers = {"http://127.0.0.1:6969/announce"};
  bool okOurs = false, okMk = false;
  double ours = Seconds([&] { return TorrentFiles_CreateTorrentThread(job) == 1; }, runs, okOurs);
  TorrentMeta meta;
  if (!okOurs || TorrentFiles_LoadTorrent(job.OutputPath, meta) != 1) {
    std::fprintf(stderr, "creation failed (code %d)\n", job.ErrorCode.load());
    return 2;
  }
  int exponent = 0;
  while ((1 << exponent) < meta.PieceLength) ++exponent;
  const bool haveMk = Tool("command -v mktorrent");
  double mk = 0;
  if (haveMk) {
    mk = Seconds(
        [&] {
          std::filesystem::remove(root + "mk.torrent");
          return Tool("mktorrent -a http://127.0.0.1:6969/announce -l " + std::to_string(exponent) + " -o " +
                      Quote(root + "mk.torrent") + " " + Quote(src));
        },
        runs, okMk);
  }

  // The data check: the whole add-time path (file table, estimate, check) against openssl.
  const std::string save = src + "/";
  const int64_t pieces = (meta.TotalSize + meta.PieceLength - 1) / meta.PieceLength;
  int64_t verified = 0;
  bool okCheck = false, okSsl = false;
  double check = Seconds(
      [&] {
        TorrentContent map;
        map.Bitfield.assign(Bitfield_Bytes(pieces), 0);
        int64_t estimate = 0;
        if (!Torrent_BuildFileTable(save, map, meta) || !Torrent_MarkCompleteFiles(map, meta, estimate)) return false;
        GuiProgressList.clear();
        GuiProgressList.push_back(GuiProgressItem{meta.InfoHash, 0, 0});
        Torrent_VerifyExistingData(save, static_cast<int32_t>(pieces - 1), meta.TotalSize, map, meta, verified);
        return verified == meta.TotalSize;
      },
      runs, okCheck);
  double ssl = Seconds([&] { return Tool("openssl dgst -sha1" + all); }, runs, okSsl);

  const double mibs = static_cast<double>(meta.TotalSize) / (1 << 20);
  std::printf("data: %.0f MiB in %d files, piece length %d\n", mibs, files, meta.PieceLength);
  std::printf("check:    ours %8.1f MiB/s   openssl dgst -sha1 %8.1f MiB/s   ratio %.2f%s\n", mibs / check,
              mibs / ssl, ssl / check, okCheck ? "" : "   (CHECK FAILED)");
  if (haveMk)
    std::printf("creation: ours %8.1f MiB/s   mktorrent          %8.1f MiB/s   ratio %.2f\n", mibs / ours, mibs / mk,
                mk / ours);
  else
    std::printf("creation: ours %8.1f MiB/s   mktorrent not installed\n", mibs / ours);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  bool met = okCheck && ssl / check >= 0.9 && (!haveMk || mk / ours >= 1.0);
  std::printf("goals %s\n", met ? "met" : "missed");
  if (!okCheck || !okOurs) return 2;
  return require && !met ? 1 : 0;
}
