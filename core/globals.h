// Process-wide state shared between the threads. Everything here is created before any worker
// starts (Misc_InitProgram) and lives until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "core/structures.h"
#include "platform/sync.h"

// ---- program folders (all end with "/") -------------------------------------------------------
extern std::string ProgramFile;
extern std::string ProgramDir;
extern std::string AppDir;       // ProgramDir + "Kestavine/"
extern std::string SysFilesDir;  // ProgramDir + "Kestavine/SysFiles/"
std::string TorrentFilesDir();   // ProgramDir + "Kestavine/TorrentFiles/"
// Sets the four folder globals from the program file's full path.
void Main_SetProgramPaths(const std::string& programFile);

// ---- the torrent list -----------------------------------------------------------------------
extern std::list<TorrentEntry> Torrents;          // guarded by TorrentListMutex
extern std::list<GuiProgressItem> GuiProgressList;  // guarded by GuiProgressMutex
extern std::list<TrackerJob> TrackerQueue;         // guarded by TrackerQueueMutex
extern std::list<BalloonItem> BalloonQueue;        // guarded by BalloonQueueMutex

// Torrents.end() when no torrent has that key.
std::list<TorrentEntry>::iterator Torrent_FindByKey(const std::string& key);

// ---- locks and signals, in their creation order -------------------------------------------------
extern plat::Mutex ProcessingMutex;
extern plat::Mutex TorrentInfoMutex;
extern plat::Semaphore GuiRefreshSignal;  // starts with two requests pending
extern plat::Mutex TrackerQueueMutex;
extern plat::Semaphore TrackerQueueSemaphore;
extern plat::Mutex HostLookupMutex;
extern plat::Semaphore HostLookupSignal;
extern plat::Mutex ConnectMutex;
extern plat::Mutex TorrentListMutex;
extern plat::Mutex GuiProgressMutex;
extern plat::Mutex GuiListMutex;
extern plat::Mutex FilesItemDataMutex;
extern plat::Mutex PiecesItemDataMutex;
extern plat::Mutex BalloonQueueMutex;

// ---- flags and figures read without a lock ----------------------------------------------------
extern std::atomic<uint8_t> QuitFlag;
extern std::atomic<uint8_t> TrackerShutdownMode;
extern std::atomic<uint8_t> PauseAll;
extern std::atomic<int32_t> SecondsClock;  // local date-time in whole seconds
extern std::atomic<uint8_t> NetStatus;     // 0 idle, 1 running, 2 incoming link seen, 3 port failed
extern std::atomic<int32_t> GlobalDownSpeed;
extern std::atomic<int32_t> GlobalUpSpeed;
extern std::atomic<int32_t> NetworkLoad;  // tenths of a percent
// Piece bytes of all torrents in the last second; written by the Network thread (defined with
// the peer engine, peer/net_torrent.cpp).
extern std::atomic<int32_t> GlobalSecondDown;
extern std::atomic<int32_t> GlobalSecondUp;
// Piece bytes the Network thread's passes counted and the session and all-time totals have not
// taken yet: each sample takes what is there, so no second is missed or taken twice.
extern std::atomic<int64_t> UnsampledDown;
extern std::atomic<int64_t> UnsampledUp;
// Bytes of the Network thread's last pass at exit, which no per-second sample will see; the
// shutdown adds them to the all-time totals before the save.
extern std::atomic<int64_t> ExitPassDown;
extern std::atomic<int64_t> ExitPassUp;
// Set by the Network thread when a download has completed: the GUI service thread saves the
// torrent list at its next clock reading, so a crash does not cost the finished download.
extern std::atomic<uint8_t> TorrentInfoSaveAsked;
extern std::atomic<int32_t> SelectedTorrent;
extern std::atomic<int32_t> RequestedTab;
extern std::atomic<uint8_t> BalloonShown;

// All-time totals of TorrentInfo.dat's header: grown once a second by the GUI service thread,
// read by the saves on other threads.
extern std::atomic<int64_t> TotalDownloaded;
extern std::atomic<int64_t> TotalUploaded;

extern SettingsRecord Settings;

// ---- identity -----------------------------------------------------------------------------
extern std::string LocalPeerId;        // "-kx1200-" + 12 characters of [0-9A-Za-z]
extern Sha1Bytes LocalPeerIdBytes;
extern uint32_t AnnounceKey;           // 0..2147483647
extern std::string AnnounceKeyText;    // 8 upper-case hexadecimal digits

// ---- fixed texts ----------------------------------------------------------------------------
inline constexpr const char* kAppTitle = "Kestavine 1.2 x64";
inline constexpr const char* kInitTitle = "Kestavine 1.2 x64 - инициализация программы";
inline constexpr const char* kPeerIdPrefix = "-kx1200-";
inline constexpr const char* kUserAgent = "Kestavine";
inline constexpr const char* kCreatedBy = "Kestavine__1.2";
inline constexpr int kBuildNumber = 4;
