// The once-a-second refresh of a long torrent list: the GUI service thread's CPU time per
// refresh of N rows, as a share of the one second it has, and the cells actually written (a
// cell whose text did not change is not written again). A drain thread takes the queued changes
// as the GUI thread would.
//
//   bench_rows [--rows 1000] [--seconds 30] [--changing 100]
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/globals.h"
#include "display/refresh.h"
#include "gui/controls.h"
#include "platform/ui/ui.h"

namespace {

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string Key(int i) {
  std::string k = std::to_string(i);
  return std::string(40 - k.size(), '0') + k;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 1000, seconds = 30, changing = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rows")) rows = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--changing")) changing = std::atoi(argv[i + 1]);
  }
  if (rows < 1 || seconds < 1 || changing < 0) return 2;
  if (changing > rows) changing = rows;

  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    for (int i = 0; i < rows; ++i) {
      TorrentEntry e;
      e.DisplayName = "Torrent number " + std::to_string(i);
      e.Meta.InfoHash = Key(i);
      e.Meta.TotalSize = 1000000000LL + i;
      e.State = i % 3 == 0 ? StateSeeding : StateDownloading;
      e.Stats.Eta = 3600 + i;
      e.Stats.Ratio = 0.25f;
      e.Stats.Availability = 3;
      e.Label = i % 2 ? "Linux" : "";
      e.AddedDate = 1767225600 + i;
      Torrents.push_back(e);
      ui::ListAppendRow(TorrentListView);
    }
  }
  SelectedTorrent = -1;
  RequestedTab = PageLog;  // the rows only

  std::atomic<bool> stop{false};
  std::atomic<long> cells{0};
  std::thread drain([&] {
    while (!stop.load()) {
      for (const ui::Change& c : ui::TakeChanges()) cells += c.kind == ui::Change::CellText;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // The first refresh fills every cell; the steady state is what a second costs.
  OutGui_Refresh(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cells = 0;
  double cpu = 0;
  for (int s = 0; s < seconds; ++s) {
    {
      // The Network thread's second: speeds and time left of `changing` torrents move.
      std::lock_guard<plat::Mutex> lk(TorrentListMutex);
      int i = 0;
      for (TorrentEntry& e : Torrents) {
        if (i++ >= changing) break;
        e.DownSpeed = 100000 + (s * 7919 + i * 104729) % 900000;
        e.UpSpeed = (s * 31 + i) % 50000;
        e.Stats.Eta -= 1;
      }
    }
    const double t0 = ThreadCpuMs();
    OutGui_Refresh(0);
    cpu += ThreadCpuMs() - t0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  drain.join();

  const double perRefresh = cpu / seconds;
  std::printf("rows %d, changing %d per second, %d refreshes\n", rows, changing, seconds);
  std::printf("cells written per refresh: %.1f\n", static_cast<double>(cells.load()) / seconds);
  std::printf("GUI service thread CPU per refresh: %.3f ms = %.3f %% of one core\n", perRefresh,
              perRefresh / 10.0);
  return perRefresh < 50.0 ? 0 : 1;  // 5 % of a second
}
