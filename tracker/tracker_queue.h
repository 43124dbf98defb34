// Tracker scheduling: the announce state of each tracker lives in TorrentEntry.Trackers; other
// threads only change it under TorrentListMutex and put (key, URL) jobs on TrackerQueue. One
// worker, TrackerThread, takes the jobs one at a time and runs the exchange.
#pragma once

#include <cstdint>
#include <string>

#include "core/structures.h"
#include "platform/thread.h"

// Seconds Tracker_Tick could not yet take off the countdowns because TorrentListMutex was busy.
// Touched only by the GUI service thread.
extern int64_t TrackerTickBacklog;

// The exchange the worker runs for a job. Defaults to Tracker_Update; tests replace it.
using TrackerExchange = int (*)(const TrackerJob& job);
extern TrackerExchange TrackerExchangeFn;

// The worker's handle, kept for the wait at exit.
extern plat::Thread TrackerThread;

// Once per new second with the seconds that passed (GUI service thread).
void Tracker_Tick(int64_t seconds);
// The user started (1) or stopped (2) the torrent with that key; other events do nothing.
void Tracker_SetTorrentEvent(const std::string& key, int event);
// A download completed. The caller holds TorrentListMutex; `entry` is an element of Torrents.
void Tracker_AnnounceCompleted(TorrentEntry& entry);
// The Network thread's pass has handed the last bytes of a torrent stopped in the window to its
// trackers (its StopHeld is cleared): queues the "stopped" announces that waited for them. The
// caller holds TorrentListMutex.
void Tracker_AnnounceStopped(TorrentEntry& entry);
// A start in the window while the torrent's stop is still held: that stop was never told and
// its links were never dropped, so each tracker's session goes on with its figures, and the
// tracker is announced to again at once (the stop dropped the known peers). The caller holds
// TorrentListMutex.
void Tracker_CancelHeldStop(TorrentEntry& entry);
// At exit, after QuitFlag: queues "stopped" first and switches the worker to shutdown mode.
void Tracker_StopAll();
// The thread procedure of TrackerThread; returns 0 when it ends.
int Core_TrackerThread();
// Drops the known peers of the torrent (caller holds TorrentListMutex).
void Tracker_ClearPeerAddresses(TorrentEntry& entry);

// Caller holds TrackerQueueMutex. Jobs go into and out of TrackerQueue only through this module
// (emptying it too), which keeps an index of them by tracker beside it.
// Empties the queue.
void Tracker_QueueClear();
// Puts the job, as it is, at the back of the queue.
void Tracker_QueuePush(const TrackerJob& job);
// True when that tracker has a job in the queue (one not yet running, when `waitingOnly`).
bool Tracker_QueueHolds(const std::string& key, const std::string& url, bool waitingOnly);

// Test hook: the worker's 2 ms sleeps (nullptr restores the real sleep).
void Tracker_SetSleepForTests(void (*sleep)(int ms));
