// The per-refresh cost of the detail pages on the GUI service thread: both piece bars of a
// 100,000-piece torrent at a 1,920-pixel bar width (the maps change at every refresh, so both
// are drawn), the speed graph of a full history on a 1,920-pixel page, and the peers page with
// 200 peers whose speeds change at every refresh. CPU milliseconds per refresh are printed
// against the 5 ms each may take; nothing is asserted. The queued changes are taken between
// refreshes, outside the timing, as the GUI thread would.
//
//   bench_pages [--runs 200]
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "display/pages.h"
#include "display/piece_bars.h"
#include "display/refresh.h"
#include "display/speed_graph.h"
#include "platform/ui/ui.h"

namespace {

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void Report(const char* what, int runs, const std::function<void(int)>& refresh) {
  double total = 0, worst = 0;
  for (int i = 0; i < runs; ++i) {
    double t0 = ThreadCpuMs();
    refresh(i);
    double ms = ThreadCpuMs() - t0;
    total += ms;
    if (ms > worst) worst = ms;
    ui::TakeChanges();
  }
  std::printf("%-44s %8.3f ms mean %8.3f ms worst per refresh (goal < 5 ms)\n", what,
              total / runs, worst);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  if (runs < 1) return 2;

  const int pieces = 100000, barWidth = 1920;
  TorrentDetails d;
  d.State = StateDownloading;
  d.PieceCount = pieces;
  d.PieceLength = 262144;
  d.TotalSize = static_cast<int64_t>(pieces) * d.PieceLength;
  d.BytesDone = d.TotalSize / 2;
  d.ActiveSeeds = 3;
  d.Bitfield.assign(static_cast<size_t>(pieces / 8 + 1), 0);
  for (size_t i = 0; i < d.Bitfield.size(); i += 2) d.Bitfield[i] = 0xFF;
  d.AvailabilityMap.assign(d.Bitfield.size(), 0xF7);
  PieceBarsState bars;
  Report("piece bars, 100,000 pieces, 1,920 px", runs, [&](int i) {
    const int j = static_cast<int>(int64_t{i} * 7919 % pieces);
    d.Bitfield[static_cast<size_t>(j / 8)] ^= static_cast<uint8_t>(1 << (j % 8));
    d.AvailabilityMap[static_cast<size_t>(j / 8)] ^= static_cast<uint8_t>(1 << (j % 8));
    PieceBars_Draw(bars, &d, 0, 1, barWidth + 138);
  });

  for (int64_t i = 0; i < 35999; ++i) {
    DownSpeedHistory.push_front(static_cast<int32_t>(i * 7919 % 3000000));
    UpSpeedHistory.push_front(static_cast<int32_t>(i * 104729 % 1000000));
  }
  SpeedGraphState graph;
  Report("speed graph, full history, 1,920 x 400 px", runs, [&](int i) {
    DownSpeedHistory.push_front(static_cast<int32_t>(int64_t{i} * 31 % 3000000));
    DownSpeedHistory.pop_back();
    SpeedGraph_Draw(graph, barWidth + 4, 430);
  });

  PeerView v;
  for (int p = 0; p < 200; ++p) {
    PeerRow r;
    r.FlagIcon = -1;
    r.HostName = "10.0." + std::to_string(p / 250) + "." + std::to_string(p % 250 + 1);
    r.Country = "Россия";
    r.ClientName = "libtorrent 2.0.8";
    r.Flags = "D U I";
    r.Requests = "4 | 12";
    r.Progress = static_cast<uint16_t>(p * 5);
    v.Rows.push_back(r);
  }
  Report("peers page, 200 peers, speeds changing", runs, [&](int i) {
    for (size_t p = 0; p < v.Rows.size(); ++p) {
      PeerRow& r = v.Rows[p];
      r.DownRate = 1000 + (int64_t{i} * 37 + static_cast<int64_t>(p) * 11) % 500000;
      r.UpRate = (int64_t{i} * 13 + static_cast<int64_t>(p)) % 90000;
      r.Downloaded += r.DownRate;
      r.Uploaded += r.UpRate;
      r.PeerRate = static_cast<int32_t>(r.DownRate * 3);
    }
    OutGui_FillPeersPage(&v, 0, 1);
  });
  return 0;
}
