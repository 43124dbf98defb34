// The GUI service thread: the program's seconds clock and the driver of the display outside user
// actions. It puts the tray icon in place, starts the tracker worker and the host-lookup thread,
// and then loops every 2 ms: refresh requests, page resizes, and once per new second the work of
// every subsystem in a fixed order, after which SecondsClock moves on.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread.h"

// Client size of the detail pages, written by the page procedures of the main window.
extern std::atomic<int32_t> DetailPageWidth;
extern std::atomic<int32_t> DetailPageHeight;
// Seconds not yet added to the torrents' active time because TorrentListMutex was busy.
extern int64_t ActiveTimeCarry;
// Handle of the running GUI service thread, kept for the shutdown.
extern plat::Thread GuiServiceThread;

// Calls into the display and the main window, filled by those subsystems; empty by default.
struct GuiServiceHooks {
  void (*SampleSpeeds)() = [] {};
  void (*Refresh)(int mode) = [](int) {};  // 0 per second, 1 on request, 2 page resized
  void (*UpdateTray)() = [] {};
  void (*UpdateStatusBar)() = [] {};
  void (*SyncTabPage)() = [] {};
  // Starts HostLookupThread; false when it cannot be started.
  bool (*StartHostLookupThread)() = [] { return true; };
};
extern constinit GuiServiceHooks ServiceHooks;

// What the loop uses from outside; tests inject a clock, a sleep and recorders.
struct GuiServiceSeams {
  int32_t (*Now)();  // local date-time in seconds
  void (*Sleep)(int ms);
  void (*AddActiveTime)(int64_t seconds);
  void (*TrackerTick)(int64_t seconds);
  int (*SaveTorrentInfo)();
  bool (*StartTrackerThread)();
  void (*EndProcess)();  // does not return in the program
};
extern GuiServiceSeams ServiceSeams;
// The real clock, sleep, subsystems and process end.
GuiServiceSeams GuiService_DefaultSeams();

// The loop's own counters (thread-local to one run of the thread).
struct GuiServiceState {
  int32_t LastClock = 0;
  int ClockPasses = 0;
  int RefreshPasses = 0;
  int32_t LastWidth = 0;
  int32_t LastHeight = 0;
  int SaveSteps = 0;
};

// The start of the thread: clock reading, tray icon, tracker worker, host-lookup thread.
void GuiService_Begin(GuiServiceState& st);
// One pass of the loop, without its sleep.
void GuiService_Pass(GuiServiceState& st);
// The once-per-second work for `seconds` elapsed, including the periodic save.
void GuiService_Step(GuiServiceState& st, int64_t seconds);

// Thread procedure of GuiServiceThread; ends when QuitFlag is set.
int Core_GuiServiceThread();
// Adds the seconds (and any carry) to the active time of downloading and seeding torrents.
void Torrent_AddActiveTime(int64_t seconds);
