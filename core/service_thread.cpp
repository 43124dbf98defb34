/*
 * Runs the periodic work behind the display on a thread of its own. Core_GuiServiceThread calls
 * GuiService_Begin once, then repeats GuiService_Pass until QuitFlag is set; a pass polls for work
 * and calls GuiService_Step when the clock has moved forward. GuiServiceState carries the counters
 * and last readings between passes. Outside work goes through the ServiceSeams and ServiceHooks
 * tables, which must be filled before the thread starts.
 */
#include "core/service_thread.h"

#include <cstdlib>

#include "core/globals.h"
#include "core/misc.h"
#include "core/torrent_info.h"
#include "platform/clock.h"
#include "core/hooks.h"
#include "platform/ui/ui.h"

std::atomic<int32_t> DetailPageWidth{0};
std::atomic<int32_t> DetailPageHeight{0};
// Changed even when the lock was not obtained, so it relies on Torrent_AddActiveTime running on
// one thread at a time.
int64_t ActiveTimeCarry = 0;
plat::Thread GuiServiceThread;
// Constant initialisation sets the defaults before any start-up code runs, so they cannot
// overwrite a hook filled in early.
constinit GuiServiceHooks ServiceHooks;

namespace {

constexpr int kTrayImage = 17;
constexpr int kWarningImage = 37;
constexpr int kSpeedTab = 5;
constexpr int kSaveEvery = 120;
constexpr int kSaveRetryFrom = 100;  // a failed save is tried again 20 steps later

bool StartTracker() { return Hooks.StartTrackerThread(); }

[[noreturn]] void EndNow() { std::_Exit(1); }

}  // namespace

GuiServiceSeams GuiService_DefaultSeams() {
  GuiServiceSeams s;
  s.Now = plat::LocalNowSeconds;
  s.Sleep = plat::SleepMs;
  s.AddActiveTime = Torrent_AddActiveTime;
  // Hooks is read at each call, so a hook set after this table was built still takes effect.
  s.TrackerTick = [](int64_t seconds) { Hooks.TrackerTick(seconds); };
  s.SaveTorrentInfo = Misc_SaveTorrentInfo;
  s.StartTrackerThread = StartTracker;
  s.EndProcess = EndNow;
  return s;
}

GuiServiceSeams ServiceSeams = GuiService_DefaultSeams();

void Torrent_AddActiveTime(int64_t seconds) {
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 100)) {
    ActiveTimeCarry += seconds;
    return;
  }
  if (!Torrents.empty() && PauseAll.load(std::memory_order_relaxed) != 1) {
    // If the lock was busy for one 1-second step, the next successful one adds 2.
    const int64_t add = seconds + ActiveTimeCarry;
    for (auto& t : Torrents) {
      if (t.State == StateDownloading || t.State == StateSeeding)
        t.ActiveTime = static_cast<int32_t>(t.ActiveTime + add);
    }
  }
  // Cleared when paused or with no torrents too, so that time is dropped, not credited later.
  ActiveTimeCarry = 0;
  TorrentListMutex.unlock();
}

void GuiService_Begin(GuiServiceState& st) {
  st.LastClock = ServiceSeams.Now();
  // Without a tray the retries cannot help; the per-second tray check adds it when one appears.
  if (ui::TrayAvailable()) {
    for (int i = 0; i < 10; ++i) {
      if (ui::TrayAdd(kTrayImage)) break;
      ServiceSeams.Sleep(200);
    }
  }
  if (!ServiceSeams.StartTrackerThread()) {
    ui::MessageBox("Ошибка запуска потока\nобновления трекеров!", kAppTitle, ui::BoxIcon::Error);
    ServiceSeams.EndProcess();
    // Matters when an injected EndProcess returns: the host-lookup thread is then not started.
    return;
  }
  if (!ServiceHooks.StartHostLookupThread()) {
    ui::MessageBox("Ошибка запуска потока\nсбора информации о пирах!", kAppTitle,
                   ui::BoxIcon::Error);
    ServiceSeams.EndProcess();
  }
}

void GuiService_Step(GuiServiceState& st, int64_t seconds) {
  ServiceSeams.AddActiveTime(seconds);
  ServiceSeams.TrackerTick(seconds);
  ServiceHooks.SampleSpeeds();
  ServiceHooks.Refresh(0);
  ServiceHooks.UpdateTray();
  ServiceHooks.UpdateStatusBar();
  // Counts steps, not seconds: a step covering 5 seconds still adds one.
  if (++st.SaveSteps >= kSaveEvery) {
    st.SaveSteps = 0;
    if (ServiceSeams.SaveTorrentInfo() == 0) {
      Misc_Log("Ошибка сохранения конфигурации торрентов.", kWarningImage);
      st.SaveSteps = kSaveRetryFrom;
    }
  }
}

void GuiService_Pass(GuiServiceState& st) {
  // With the 2 ms sleep, requests are looked at about every 20 ms, and TryAcquire never blocks the
  // loop.
  if (st.RefreshPasses >= 10) {
    if (GuiRefreshSignal.TryAcquire()) {
      ServiceHooks.Refresh(1);
      ServiceHooks.SyncTabPage();
    }
    st.RefreshPasses = 0;
  }
  ++st.RefreshPasses;

  const int32_t w = DetailPageWidth.load(std::memory_order_relaxed);
  const int32_t h = DetailPageHeight.load(std::memory_order_relaxed);
  if (w != st.LastWidth || h != st.LastHeight) {
    // A change of width alone refreshes any page; a change of height does so only on the speed
    // tab. The new size is remembered either way.
    if (RequestedTab.load(std::memory_order_relaxed) == kSpeedTab || h == st.LastHeight)
      ServiceHooks.Refresh(2);
    st.LastWidth = w;
    st.LastHeight = h;
  }

  if (st.ClockPasses >= 10) {
    st.ClockPasses = 0;
    const int32_t d = ServiceSeams.Now();
    if (d != st.LastClock) {
      // A clock set back runs no step until it passes the old reading again.
      if (d > st.LastClock) {
        // A late pass makes one step, not several: from 100 to 105 it runs once with 5 seconds.
        GuiService_Step(st, static_cast<int64_t>(d) - st.LastClock);
        // Stored after the step, so log lines written during it carry the previous reading.
        SecondsClock.store(d);
      }
      st.LastClock = d;
    }
    // A completed download is saved at once; the periodic save keeps its own count.
    if (TorrentInfoSaveAsked.exchange(0) != 0 && ServiceSeams.SaveTorrentInfo() == 0) {
      Misc_Log("Ошибка сохранения конфигурации торрентов.", kWarningImage);
      // As for a failed periodic save: tried again within 20 steps.
      if (st.SaveSteps < kSaveRetryFrom) st.SaveSteps = kSaveRetryFrom;
    }
  }
  ++st.ClockPasses;
}

int Core_GuiServiceThread() {
  GuiServiceState st;
  GuiService_Begin(st);
  for (;;) {
    GuiService_Pass(st);
    // Checked after a full pass; Misc_ShutdownAndSave sets the flag and then waits for this thread
    // to finish.
    if (QuitFlag.load()) return 0;
    ServiceSeams.Sleep(2);
  }
}
