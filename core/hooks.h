// Routines that start-up and shutdown call but that live in subsystems the core library does not
// link (the main window, the torrent registry, the peer engine, the tracker worker). Each is a
// plain function pointer with a harmless default, so `Hooks` is constant-initialised and may be
// set from any static initialiser; the code that implements a routine sets its hook once, before
// Main_Run (from the program's wiring in main() or a static initialiser). Tests set them freely.
//
//   Hooks.LoadMainWindowLayout = Misc_LoadMainWindowLayout;
//   Hooks.StartThreads         = Torrent_StartThreads;
//   Hooks.AddTorrentThread     = Window_AddTorrentThread;   ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui/ui.h"
#include "resources/icon_stores.h"

struct ProgramHooks {
  // The first embedded icon store (compressed, as packed at build time).
  std::string_view (*FirstIconStore)() = [] { return IconStore_First(); };
  // MainWin.dat: read into MainWindowLayout at start-up, written at shutdown.
  void (*LoadMainWindowLayout)() = [] {};
  void (*SaveMainWindowLayout)() = [] {};
  // Tray popup menu 4 and peers popup menu 5; then the check mark of item 72 from
  // MainWindowLayout.DomainsName once the layout is read.
  void (*BuildPopupMenus)() = [] {};
  void (*UpdatePeersMenuCheck)() = [] {};
  // Builds MainWindow hidden (used when the main-window code is not linked in).
  void (*CreateMainWindow)() = [] {};
  // Event routines of the windows the main loop serves: 2 main window, 4 settings, 5 label
  // dialog, 6 add-peer dialog. The main window's returns 1 to end the loop.
  int (*MainWindowEvents)(const ui::Event&) = [](const ui::Event&) { return 0; };
  void (*SettingsEvents)(const ui::Event&) = [](const ui::Event&) {};
  void (*LabelDialogEvents)(const ui::Event&) = [](const ui::Event&) {};
  void (*AddPeerEvents)(const ui::Event&) = [](const ui::Event&) {};
  // MainWinVisible := 1 and show MainWindow; then bring it to the front (hand-over only).
  void (*ShowMainWindow)() = [] { ui::WindowShow(2, true); };
  void (*BringToFront)() = [] {};
  // Fills the first rows and starts RestoreThread and GuiServiceThread.
  void (*StartThreads)() = [] {};
  // Starts an AddTorrentThread for an existing non-empty file; false when it could not start.
  bool (*AddTorrentThread)(const std::string& path) = [](const std::string&) { return false; };
  // Empties the three connect lists of the peer engine under ConnectMutex; the Network thread's
  // own attempts only once that thread has ended (Peer_EmptyConnectLists).
  void (*EmptyConnectLists)() = [] {};
  // Queues the "stopped" announces and switches the tracker worker to shutdown mode.
  void (*TrackerStopAll)() = [] {};
  // The tracker worker's per-second tick (run by the GUI service thread) and the start of
  // TrackerThread (Tracker_Tick; false when the thread cannot be started).
  void (*TrackerTick)(int64_t seconds) = [](int64_t) {};
  bool (*StartTrackerThread)() = [] { return true; };
  // The workers the shutdown waits for: Peer_NetworkThreadRunning, the GUI service thread's
  // IsRunning, and TrackerThread.WaitFor (true once it has ended or was never started).
  bool (*NetworkThreadRunning)() = [] { return false; };
  bool (*GuiServiceThreadRunning)() = [] { return false; };
  bool (*WaitTrackerThread)(int ms) = [](int) { return true; };
  // At the start of the shutdown: answers the boxes workers wait for with their fallback
  // (qtbridge::AnswerPendingPrompts), so that no worker holds up the waits.
  void (*AnswerPendingPrompts)() = [] {};
};

extern constinit ProgramHooks Hooks;
