// Start-up after TorrentInfo.dat was loaded: the first rows of the torrent list, then the restore
// thread (re-reads every kept .torrent copy and rebuilds what the saved list does not hold) and
// the GUI service thread. The restore thread ends by showing the main window and starting the
// Network thread, so that no peer traffic starts before every kept copy was read.
#pragma once

#include <string>

#include "platform/thread.h"

// Calls into later subsystems, filled by them; harmless defaults.
struct RestoreHooks {
  void (*DrawEmptyPieceBars)() = [] {};
  void (*UpdateStatusBar)() = [] {};
  // MainWindowLayout.MainWinVisible of the last exit.
  bool (*MainWindowVisible)() = [] { return true; };
  // Loads the country flags into the peer list's images.
  void (*LoadFlagIcons)() = [] {};
  // Starts NetworkThread; false when it cannot be started.
  bool (*StartNetworkThread)() = [] { return true; };
  // Starts the GUI service thread; false when it cannot be started. The default starts
  // Core_GuiServiceThread into GuiServiceThread.
  bool (*StartGuiServiceThread)() = nullptr;
  // Ends the process after a thread could not be started.
  void (*EndProcess)() = nullptr;
};
extern constinit RestoreHooks RestoreOut;

extern plat::Thread RestoreThread;

// Called once on the GUI thread: rows, then RestoreThread and GuiServiceThread.
void Torrent_StartThreads();
// Thread procedure of RestoreThread: one pass over the torrents.
void Torrent_RestoreThread();

// Points the start-up and shutdown hooks of the core at the registry, the GUI service thread and
// the tracker worker (thread start, "stopped" at exit, the waits for both threads). Defined in
// the tracker library, which is linked ahead of the registry and the core.
void Registry_InstallHooks();
