/*
 * Holds the single copy of the state the threads share and derives the program folders from one
 * path. Main_SetProgramPaths has to run before a folder is read, since the strings start empty.
 * The lists do no locking of their own, so code that walks or changes one holds its mutex.
 */
#include "core/globals.h"

std::string ProgramFile;
std::string ProgramDir;
std::string AppDir;
std::string SysFilesDir;

std::string TorrentFilesDir() { return ProgramDir + "Kestavine/TorrentFiles/"; }

void Main_SetProgramPaths(const std::string& programFile) {
  ProgramFile = programFile;
  size_t slash = programFile.rfind('/');
  // Keeps the slash so that names can be appended directly: "/opt/kv/app" gives "/opt/kv/", and a
  // bare "app" gives "./".
  ProgramDir = slash == std::string::npos ? std::string("./") : programFile.substr(0, slash + 1);
  AppDir = ProgramDir + "Kestavine/";
  SysFilesDir = AppDir + "SysFiles/";
}

std::list<TorrentEntry> Torrents;
std::list<GuiProgressItem> GuiProgressList;
std::list<TrackerJob> TrackerQueue;
std::list<BalloonItem> BalloonQueue;

// Linear scan that takes no lock: the caller holds TorrentListMutex for as long as it uses the
// iterator. With duplicate keys the first entry wins.
std::list<TorrentEntry>::iterator Torrent_FindByKey(const std::string& key) {
  for (auto it = Torrents.begin(); it != Torrents.end(); ++it)
    if (it->Meta.InfoHash == key) return it;
  return Torrents.end();
}

plat::Mutex ProcessingMutex;
plat::Mutex TorrentInfoMutex;
plat::Semaphore GuiRefreshSignal(2);
plat::Mutex TrackerQueueMutex;
plat::Semaphore TrackerQueueSemaphore(0);
plat::Mutex HostLookupMutex;
plat::Semaphore HostLookupSignal(0);
plat::Mutex ConnectMutex;
plat::Mutex TorrentListMutex;
plat::Mutex GuiProgressMutex;
plat::Mutex GuiListMutex;
plat::Mutex FilesItemDataMutex;
plat::Mutex PiecesItemDataMutex;
plat::Mutex BalloonQueueMutex;

std::atomic<uint8_t> QuitFlag{0};
std::atomic<uint8_t> TrackerShutdownMode{0};
std::atomic<uint8_t> PauseAll{0};
std::atomic<int32_t> SecondsClock{0};
std::atomic<uint8_t> NetStatus{0};
std::atomic<int32_t> GlobalDownSpeed{0};
std::atomic<int32_t> GlobalUpSpeed{0};
std::atomic<int32_t> NetworkLoad{0};
std::atomic<int32_t> SelectedTorrent{-1};
std::atomic<int32_t> RequestedTab{0};
std::atomic<uint8_t> BalloonShown{0};

// Each counter is atomic only by itself; reading a down/up pair can catch one before an update and
// the other after.
std::atomic<int64_t> TotalDownloaded{0};
std::atomic<int64_t> TotalUploaded{0};
std::atomic<int64_t> UnsampledDown{0};
std::atomic<int64_t> UnsampledUp{0};
std::atomic<int64_t> ExitPassDown{0};
std::atomic<int64_t> ExitPassUp{0};
std::atomic<uint8_t> TorrentInfoSaveAsked{0};

SettingsRecord Settings;

std::string LocalPeerId;
Sha1Bytes LocalPeerIdBytes{};
uint32_t AnnounceKey = 0;
std::string AnnounceKeyText;
