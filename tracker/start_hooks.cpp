// The start-up and shutdown hooks of the registry, the GUI service thread and the tracker worker.
// This file sits in the tracker library on purpose: the program links the libraries once each, in
// the order gui, display, peer, tracker, torrent, core, so a routine here can name the tracker's,
// the registry's and the core's symbols and every one of them resolves.
#include "core/hooks.h"
#include "core/service_thread.h"
#include "torrent/restore.h"
#include "tracker/tracker_queue.h"

void Registry_InstallHooks() {
  Hooks.StartThreads = Torrent_StartThreads;
  Hooks.TrackerStopAll = Tracker_StopAll;
  Hooks.TrackerTick = Tracker_Tick;
  Hooks.StartTrackerThread = [] {
    return TrackerThread.Start([] { Core_TrackerThread(); }, plat::Priority::BelowNormal);
  };
  Hooks.GuiServiceThreadRunning = [] { return GuiServiceThread.IsRunning(); };
  Hooks.WaitTrackerThread = [](int ms) {
    return !TrackerThread.Started() || TrackerThread.WaitFor(ms);
  };
}
