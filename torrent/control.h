// The user's commands on the selected torrents of the list: start, pause and stop, and removal
// from the list with or without the downloaded data. All of it runs on the window thread; the
// Network thread carries the new states out at its next per-second pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/structures.h"

// Commands of Torrent_SetStateSelected and Torrent_RemoveSelected.
inline constexpr int kCommandStart = 6;
inline constexpr int kCommandPause = 3;
inline constexpr int kCommandStop = 4;
inline constexpr int kCommandRemoveKeepData = 9;
inline constexpr int kCommandRemoveWithData = 13;

// Calls into the status display and the window loop, filled by them; harmless defaults.
struct ControlHooks {
  // Sets the state image (19..26) of a row of the torrent list; the caller holds GuiListMutex.
  void (*SetRowStateIcon)(int row, int image) = [](int, int) {};
  // Rewrites every row of the torrent list from a snapshot taken under TorrentListMutex, which
  // it tries for 80 ms itself (never called while a program lock is held).
  void (*RefreshRows)() = [] {};
  // The selected rows of the torrent list, ascending (the caller holds GuiListMutex).
  std::vector<int> (*SelectedRows)() = nullptr;  // nullptr: the layer's own selection
  // One poll of window events during the removal's wait, and the pause after each round.
  void (*PumpEvents)() = nullptr;  // nullptr: ui::PumpEvents(0, true)
  void (*Sleep)(int ms) = nullptr;  // nullptr: plat::SleepMs
};
extern constinit ControlHooks ControlOut;

// The row image of a torrent in that state: 0 for "adding", whose image stays as it is.
int Torrent_StateIcon(int state, uint8_t allTrackersFailing, bool pauseAll);

// 6 start, 3 pause, 4 stop the selected torrents; other commands do nothing.
void Torrent_SetStateSelected(int command);

// Asks, then removes the selected torrents; 13 deletes their data too, any other command keeps
// it. Waits about 2 s for the Network thread to let go of running and paused ones, serving
// window events meanwhile, and then removes exactly the torrents confirmed (found by key).
void Torrent_RemoveSelected(int command);

// The question of a removal of `count` torrents.
std::string Torrent_RemoveQuestion(int count, bool withData);

// Deletes the data (command 13 only) and the kept .torrent copy of `entry`. The data are the
// torrent's own files and then the folders they leave empty, deepest first, up to and including
// its save folder; nothing outside the save folder and nothing that is not a regular file is
// touched. The caller holds TorrentListMutex. Failures are not reported.
void Torrent_DeleteData(int command, const TorrentEntry& entry);
