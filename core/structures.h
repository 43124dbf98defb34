// Records shared by every subsystem. Lists are std::list in row order; records embed their
// texts and arrays by value so that a copy taken under a lock is a real snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// ---- torrent states -------------------------------------------------------------------------
enum TorrentState : int8_t {
  StateAdding = 0,
  StateDownloading = 1,
  StateSeeding = 2,
  StatePaused = 3,
  StateStopped = 4,
  StateError = 5,
};

// ---- tracker events -------------------------------------------------------------------------
enum AnnounceEvent : uint8_t {
  EventNone = 0,
  EventStarted = 1,
  EventStopped = 2,
  EventCompleted = 3,
};

using Sha1Bytes = std::array<uint8_t, 20>;

struct MetaFile {
  int64_t Length = 0;
  std::vector<std::string> Path;  // path components, UTF-8
  bool Padding = false;  // "attr" holds "p": zeros that only align the next file
};

struct PieceHash {
  std::string Hex;  // 40 lower-case hexadecimal digits
  Sha1Bytes Bytes{};
};

struct TorrentMeta {
  std::string Announce;
  std::vector<std::string> AnnounceList;  // tiers flattened, the announce URL first
  std::string Publisher;
  std::string PublisherUrl;
  std::string Comment;
  std::string CreatedBy;
  int32_t CreationDate = 0;  // UTC seconds
  uint8_t Encoding = 2;      // 2 UTF-8, 24 ANSI (CP1251), 25 UTF-16LE
  std::string InfoHash;      // 40 lower-case hex digits: the torrent's key everywhere
  Sha1Bytes InfoHashBytes{};
  uint8_t MultiFile = 0;
  std::string Name;
  std::vector<MetaFile> Files;
  int64_t TotalSize = 0;
  int32_t PieceLength = 0;
  std::vector<PieceHash> Pieces;
  uint8_t Private = 0;
  uint8_t ErrorCode = 0;  // load error 1..6, 0 none
  std::string ErrorPath;
  // The info dictionary exactly as it stood in the file; a rewrite copies it verbatim so that
  // the info hash can never change.
  std::string RawInfo;
  // The encoding in force when the info dictionary was read; a rewrite declares it again so
  // that the copied names decode the same way.
  uint8_t InfoEncoding = 2;
};

struct FileEntry {
  // components joined with "/", relative to TorrentContent.SavePath; the torrent's own names,
  // stored on disk as plat::DiskRelativePath(RelPath)
  std::string RelPath;
  int64_t Size = 0;
  uint8_t Priority = 0;  // 0 normal, 1 high, 2 low, 3 skip
  int64_t BytesWritten = 0;
  uint8_t Created = 0;
  int32_t FirstPiece = 0;
  int32_t LastPiece = 0;
  int32_t OffsetInFirstPiece = 0;
  int32_t BytesInLastPiece = 0;
  int64_t Offset = 0;
  int64_t EndOffset = 0;
  int64_t Handle = 0;  // engine copy only: index of an open file of the engine's file cache
  uint8_t OpenForWrite = 0;
};

struct TorrentContent {
  std::string SavePath;  // ends with "/"; multi-file: the torrent's own folder
  int64_t TotalSize = 0;
  int32_t PieceCount = 0;
  int32_t PiecesDone = 0;
  int64_t BytesDone = 0;
  std::vector<uint8_t> Bitfield;  // ceil(n/8)+1 bytes, LSB first, last byte spare
  std::vector<FileEntry> Files;
  std::string TorrentFileName;  // name of the kept copy inside SysFilesDir
};

struct TrackerInfo {
  int32_t TrackerId = 0;
  std::string Url;
  std::string StatusText;
  std::string ServerTrackerId;
  uint8_t PendingEvent = EventStarted;
  uint8_t AckEvent = EventNone;
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  int32_t Countdown = 2;
  int32_t Interval = 1800;
  int32_t MinInterval = 60;
  uint8_t FailCount = 0;
  int32_t Seeders = 0;
  int32_t Leechers = 0;
  uint8_t Failed = 0;
  uint8_t HasMessage = 0;
  // 1 from the moment a "stopped" goes out to this tracker until a "started" does (0 again when
  // the exchange did not get through): a start meanwhile begins a new session. Not saved.
  uint8_t StopSent = 0;
};

struct PeerAddress {
  std::string PeerId;
  std::string Ip;
  int32_t IpNumber = 0;  // first octet in the low byte
  uint16_t Port = 0;
  int32_t TrackerId = -1;
  uint8_t Active = 0;  // 1 interested or requested, 0 idle, 255 give up
  // display block
  std::string HostName;
  int32_t FlagIcon = -1;  // the window layer's image numbers need more than 16 bits
  std::string Country;
  std::string ClientName;
  std::string Flags;     // 10 characters
  std::string Requests;  // 16 characters
  uint16_t Progress = 0;
  int64_t DownRate = 0;
  int64_t UpRate = 0;
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  int32_t PeerRate = 0;
};

struct PieceRow {
  int32_t Piece = 0;
  int32_t Size = 0;
  int32_t PeersWithPiece = 0;
  int32_t BlockCount = 0;
  std::vector<uint8_t> BlockStates;  // 0 free, 1 requested, 2 received
};

// The statistics block: copied as a unit into TorrentInfo.dat (first seven fields) and into the
// general page's snapshot.
struct TorrentStats {
  int64_t Downloaded = 0;
  int64_t Uploaded = 0;
  int32_t DownLimit = -1;
  int32_t UpLimit = -1;
  int64_t Wasted = 0;
  int32_t Eta = -1;
  float Ratio = 0;
  int32_t SecondDown = 0;
  int32_t SecondUp = 0;
  int32_t SeedersTotal = 0;
  int32_t ActiveSeeds = 0;
  int32_t LeechersTotal = 0;
  int32_t ActivePeers = 0;
  float Availability = 0;
};

struct TorrentEntry {
  TorrentMeta Meta;
  TorrentContent Content;
  // tracker block
  uint8_t AllTrackersFailing = 0;
  int32_t NextTrackerId = 0;
  std::list<TrackerInfo> Trackers;
  std::list<PeerAddress> PeerAddresses;
  std::vector<uint8_t> AvailabilityMap;
  TorrentStats Stats;
  int8_t State = StateAdding;
  std::string Label;
  int32_t AddedDate = 0;
  int32_t ActiveTime = 0;
  std::string DisplayName;
  uint8_t RemovePending = 0;
  // 1 from a stop in the window until the Network thread's next pass has dropped the links
  // and handed their last bytes to the trackers; the "stopped" announces wait for it, so that
  // they carry those bytes. Not saved.
  uint8_t StopHeld = 0;
  int32_t DownSpeed = 0;
  int32_t UpSpeed = 0;
  std::list<int32_t> DownSpeedSamples;
  std::list<int32_t> UpSpeedSamples;
  std::list<PieceRow> PieceRows;
  // A single file renamed in the add dialog: its name on disk (empty when not renamed). Saved
  // in TorrentInfo.dat so that the rename survives restarts.
  std::string RenamedFile;
};

struct GuiProgressItem {
  std::string Key;
  int16_t Progress = 0;  // tenths of a percent
  int16_t LastDrawnProgress = -1;
};

struct TrackerJob {
  std::string TorrentKey;
  std::string Url;
  uint8_t Event = EventNone;
  uint8_t InProgress = 0;
};

struct SettingsRecord {
  uint8_t MinimazeTray = 1;
  uint8_t CloseTray = 0;
  uint8_t BalloonTray = 1;
  uint8_t HideShowTray = 1;
  uint16_t Port = 0;
  uint8_t RandomPort = 0;
  uint16_t MaxConnect = 100;
  uint16_t MaxPeer = 20;
  uint16_t SlotTorrent = 4;
  uint16_t MaxActiveTorrent = 100;
  uint16_t MaxLoad = 4;
  uint8_t SerialLoadPiece = 0;
  uint8_t Pos = 0;
};

struct BalloonItem {
  std::string Title;
  std::string Text;
  int Icon = 1;  // 1 information, 2 warning, 3 error
};

// ---- piece bitfields ------------------------------------------------------------------------
int Bitfield_Get(const std::vector<uint8_t>& bits, int64_t piece);
int Bitfield_Set(std::vector<uint8_t>& bits, int64_t piece, uint8_t value);
int Bitfield_CountSet(const std::vector<uint8_t>& bits, int64_t count);
int Bitfield_CountMissing(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& peers,
                          int64_t count);
// ceil(pieces / 8) + 1: the array size for a torrent of that many pieces.
size_t Bitfield_Bytes(int64_t pieces);
