// The peer engine's own records. They belong to the Network thread and are never shared; the
// only shared data it touches are the torrent list (per-second pass), the connect lists and a
// few flags and figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/structures.h"
#include "platform/files.h"
#include "platform/net.h"

using plat::net::ConnId;

struct QueuedMessage {
  std::vector<uint8_t> Data;  // the complete wire message, length prefix included
  int32_t Length() const { return static_cast<int32_t>(Data.size()); }
};

struct NetTorrent;
struct NetworkContext;

// A request of the peer not yet answered: the block is read when its turn to be sent comes.
struct HeldRequest {
  int32_t Piece = 0;
  int32_t Begin = 0;
  int32_t Length = 0;
};

struct PeerLink {
  std::string PeerId;
  std::string Ip;
  uint32_t IpNumber = 0;
  uint16_t Port = 0;
  int32_t TrackerId = -1;
  uint8_t Active = 0;
  ConnId Connection = 0;
  uint8_t Direction = 0;  // 0 none, 1 outgoing, 2 incoming
  uint8_t HandshakeDone = 0;
  int32_t FailCount = 0;
  int32_t LastAttempt = 0;
  int32_t RetryAfter = 0;
  uint16_t IdleTimer = 0;
  int32_t SilenceTimer = 0;
  int32_t InterestTime = 0;
  uint8_t PeerChoking = 1;
  uint8_t PeerInterested = 0;
  uint8_t AmChoking = 1;
  uint8_t AmInterested = 0;
  std::vector<uint8_t> Bitfield;
  int32_t SendOffset = 0;
  std::deque<QueuedMessage> SendQueue;
  std::deque<HeldRequest> HeldRequests;
  // Received bytes not yet parsed; RecvSize is the capacity the buffer rules allow.
  std::vector<uint8_t> RecvBuffer;
  int32_t RecvUsed = 0;
  int32_t RecvSize = 0;
  int32_t DownBytes = 0;
  int32_t UpBytes = 0;
  int32_t DownRate = 0;
  int32_t UpRate = 0;
  std::list<int32_t> DownSamples;
  std::list<int32_t> UpSamples;
  std::list<int32_t> PeerRateSamples;
  int64_t Downloaded = 0;
  int64_t Uploaded = 0;
  uint8_t ReachedUs = 0;
  uint16_t ReqRecv = 0;
  uint16_t ReqSent = 0;
  int32_t HaveCount = 0;
  int16_t InFlight = 0;
  int16_t Pipeline = 5;
  // Since when the connection is held, and whether the peer sent any message beyond its
  // handshake (keep-alives aside): a mute link gives way when the torrent's slots are full.
  int32_t LinkedAt = 0;
  uint8_t Spoke = 0;
  // Whether the peer sent a BITFIELD or HAVE on this connection. A peer that closed without
  // telling its pieces is dialled again like one never reached: the known-peer rule, which
  // goes by those pieces, would never take it.
  uint8_t ToldPieces = 0;
};

struct Block {
  int32_t Offset = 0;
  int32_t Length = 0;
  int32_t RequestTime = 0;
  ConnId Connection = 0;  // the link of the first request
  uint32_t FromIp = 0;    // the peer whose data the block holds
  bool HasData = false;   // its bytes are in the piece's buffer
  // Every link with a request for this block still open (the first one and endgame
  // duplicates), so each link's request counter is lowered exactly once.
  std::vector<ConnId> Outstanding;
};

// A piece's bytes, filled block by block as they come; allocated once, never zero-filled.
struct PieceBytes {
  std::unique_ptr<uint8_t[]> Data;
  int64_t Size = 0;
  PieceBytes() = default;
  PieceBytes(PieceBytes&&) = default;
  PieceBytes& operator=(PieceBytes&&) = default;
  PieceBytes(const PieceBytes& o) { *this = o; }
  PieceBytes& operator=(const PieceBytes& o) {
    if (this == &o) return *this;
    Size = o.Size;
    Data.reset(o.Data ? new uint8_t[static_cast<size_t>(Size)] : nullptr);
    if (o.Data) std::memcpy(Data.get(), o.Data.get(), static_cast<size_t>(Size));
    return *this;
  }
  uint8_t* Ensure(int64_t n) {
    if (!Data || Size != n) {
      Data.reset(new uint8_t[static_cast<size_t>(n)]);
      Size = n;
    }
    return Data.get();
  }
};

struct ActivePiece {
  int32_t Piece = 0;
  int32_t LastActivity = 0;
  // After a failed check with blocks from several peers, the piece comes again from one peer
  // only (PinnedIp, taken at the first request), so a failure can be laid on its sender.
  uint8_t Pinned = 0;
  uint32_t PinnedIp = 0;
  std::vector<Block> Blocks;
  PieceBytes Bytes;
};

struct CachedPiece {
  int32_t Piece = 0;
  std::vector<uint8_t> Data;
};

struct TrackerTraffic {
  int32_t TrackerId = 0;
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
};

struct NetTorrent {
  int8_t State = StateStopped;
  std::string Key;
  Sha1Bytes InfoHash{};
  int32_t PieceLength = 0;
  int64_t TotalSize = 0;
  std::string Name;
  uint8_t Endgame = 0;
  int64_t WastedBytes = 0;
  int32_t SecondDown = 0;
  int32_t SecondUp = 0;
  TorrentContent Content;
  std::list<TrackerTraffic> Traffic;
  std::list<PeerLink> PeerLinks;
  int32_t ConnectionCount = 0;
  std::vector<std::string> PieceHashes;
  int32_t CacheCapacity = 1;
  std::list<CachedPiece> PieceCache;
  int32_t MaxActivePieces = 2;
  int32_t RequestsInFlight = 0;
  std::list<ActivePiece> ActivePieces;
  // open data files, indexed by FileEntry.Handle - 1
  std::vector<plat::File> OpenFiles;
  // Pieces that failed their check laid on one peer, by address, for the torrent's run; an
  // address with kBadPiecesToBan of them is dropped and never connected to again.
  std::unordered_map<uint32_t, uint8_t> BadPieces;
};

constexpr int kBadPiecesToBan = 3;
constexpr size_t kMaxBadPeers = 4096;
// Lays one failed piece on the peer at ip; true when that bans it.
bool Peer_BlameBadPiece(NetworkContext& ctx, NetTorrent& t, uint32_t ip);
bool Peer_IsBanned(const NetTorrent& t, uint32_t ip);

struct NetworkContext {
  int32_t SecondDownTotal = 0;
  int32_t SecondUpTotal = 0;
  int32_t ConnectionCount = 0;
  int32_t Clock = 0;  // monotonic engine seconds
  std::vector<std::unique_ptr<NetTorrent>> NetTorrents;
  std::list<uint16_t> LoadSamples;
  // Which link holds a connection, for the server events.
  std::unordered_map<ConnId, std::pair<NetTorrent*, PeerLink*>> LinkByConn;
  // Incoming connections nobody has claimed yet, with the second they were accepted.
  std::unordered_map<ConnId, int32_t> Unowned;
  // round robin
  int64_t ServiceIndex = 0;
  uint8_t ServiceActive = 0;
  int32_t BusyCredit = 0;
  int64_t IdleServices = 1 << 30;  // services since the last one with activity
  bool Completed = false;  // a download completed in the current per-second pass
  // receive scratch area
  std::vector<uint8_t> Buffer;
};

// ---- connect lists ------------------------------------------------------------------------
struct ConnectRequest {
  std::string TorrentKey;
  std::string Ip;
  uint16_t Port = 0;
  uint8_t Started = 0;
};
struct ConnectAttempt {
  std::string TorrentKey;
  std::string Ip;
  uint16_t Port = 0;
  ConnId Connection = 0;
  int32_t StartSecond = 0;
};
struct ConnectResult {
  std::string TorrentKey;
  std::string Ip;
  uint16_t Port = 0;
  ConnId Connection = 0;
};
extern std::list<ConnectRequest> PendingConnects;  // ConnectMutex
extern std::list<ConnectAttempt> ConnectAttempts;  // Network thread
extern std::list<ConnectResult> ConnectResults;    // ConnectMutex
extern int32_t ConnectAttemptCount;

// Calls out of the engine to other subsystems; the program installs the real ones.
struct PeerHooks {
  std::function<void(TorrentEntry& entry)> AnnounceCompleted;
  // A torrent stopped in the window has had its last bytes counted: its held "stopped" goes.
  std::function<void(TorrentEntry& entry)> AnnounceStopped;
  std::function<void(int row, int image)> SetRowStateIcon;
  std::function<void(const std::string& title, const std::string& text, int kind)> QueueBalloon;
  std::function<void(const std::string& text, int image)> Log;  // text without the timestamp
  // Network thread, after each stored piece (tools measure with it).
  std::function<void(const NetTorrent& t)> PieceStored;
};
PeerHooks& Peer_Hooks();

// ---- engine seconds -------------------------------------------------------------------------
// Monotonic seconds (never 0); the engine's timers run on it.
int32_t Peer_EngineSeconds();

// ---- links (send queue, receive buffer) ---------------------------------------------------------
constexpr int kMaxQueuedMessages = 1000;
constexpr int kMaxRecvBuffer = 400000;
constexpr int kMaxSendChunk = 32767;
// A request is answered at once while the send queue is shorter than this; later ones wait as
// records, so a peer that pipelines deeply costs little memory and is never dropped for it.
constexpr int kServeAhead = 64;
// Requests beyond this many records are ignored, as a peer that asks too much may be.
constexpr int kMaxHeldRequests = 4096;

void Peer_InitFromAddress(NetTorrent& t, PeerLink& l, const PeerAddress& row);
int Peer_EnsureRecvSpace(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int needed);
void Peer_AppendReceived(NetworkContext& ctx, NetTorrent& t, PeerLink& l, const uint8_t* data,
                         int count);
void Peer_ConsumeReceived(PeerLink& l, int count);
int Peer_QueueMessage(NetworkContext& ctx, NetTorrent& t, PeerLink& l, std::vector<uint8_t> msg);
void Peer_ClearSendQueue(PeerLink& l);
int Peer_FlushSendQueue(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int32_t& credit);
// What the link's queue holds, up to kGatherSlices messages or kGatherBytes, in one system
// call; whole messages sent leave the queue at once. Bytes taken, 0, or -1.
constexpr int kGatherSlices = 64;
constexpr int kGatherBytes = 262144;
int Peer_SendGathered(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int32_t& credit);
void Peer_Disconnect(NetworkContext& ctx, NetTorrent& t, PeerLink& l);
// Gives the link a connection (counts, lookup map).
void Peer_TakeConnection(NetworkContext& ctx, NetTorrent& t, PeerLink& l, ConnId conn,
                         uint8_t direction);
PeerLink* Peer_FindLinkByConn(NetTorrent& t, ConnId conn);

// ---- wire protocol --------------------------------------------------------------------------
constexpr int kHandshakeSize = 68;
constexpr int64_t kMaxFrameLength = 262144;
constexpr int kBlockSize = 16384;
constexpr int kMaxRequestLength = 131072;

uint32_t Peer_ReadU32(const uint8_t* p);
std::vector<uint8_t> Peer_BuildHandshake(const NetTorrent& t);
std::vector<uint8_t> Peer_BuildBitfield(const NetTorrent& t);  // empty when nothing is held
std::vector<uint8_t> Peer_BuildHave(int32_t index);
std::vector<uint8_t> Peer_BuildRequest(int32_t index, int32_t begin, int32_t length);
std::vector<uint8_t> Peer_BuildCancel(int32_t index, int32_t begin, int32_t length);
std::vector<uint8_t> Peer_BuildPiece(int32_t index, int32_t begin, const uint8_t* data,
                                     int32_t length);
int Peer_SendControl(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int kind);
void Peer_SendCancel(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int32_t index,
                     int32_t begin, int32_t length);
void Peer_AnswerHandshake(NetworkContext& ctx, NetTorrent& t, PeerLink& l);
// 40 bytes out: info hash then peer id.
int Peer_ParseHandshake(const uint8_t* data, int count, uint8_t out[40]);
// Peer id bytes as single-byte text up to the first zero byte.
std::string Peer_PeerIdText(const uint8_t* id20);
int Peer_ProcessMessages(NetworkContext& ctx, NetTorrent& t, PeerLink& l, const uint8_t* data,
                         int count);
void Peer_UpdateActive(PeerLink& l);
// Real size of a piece (the last one is shorter); 0 outside the torrent.
int64_t Peer_PieceSize(const NetTorrent& t, int64_t index);

// ---- connects --------------------------------------------------------------------------------
void Peer_QueueConnect(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int* outCount);
void Core_ProcessConnects(NetworkContext& ctx);
int Core_PostConnectResult(ConnId conn, const std::string& key, const std::string& ip,
                           uint16_t port);
void Peer_TakeConnectResults(NetworkContext& ctx);
// Drops the torrent's requests and results (and attempts when `attempts`), closing sockets.
void Peer_PurgeConnects(const std::string& key, bool attempts);

// ---- incoming links --------------------------------------------------------------------------
// Incoming connections held before their handshake.
constexpr int kMaxUnowned = 100;
void Peer_OnServerData(NetworkContext& ctx, ConnId conn, const uint8_t* data, int count);
int Peer_CanAcceptIncoming(NetworkContext& ctx);
void Peer_AcceptIncoming(NetworkContext& ctx, ConnId conn, const uint8_t* data, int count);
void Peer_OnServerDisconnect(NetworkContext& ctx, ConnId conn);
void Peer_OnServerNew(NetworkContext& ctx, ConnId conn);
int Peer_PollOutgoing(NetworkContext& ctx, NetTorrent& t, PeerLink& l);
// Closes incoming connections that sent no handshake within 30 seconds.
void Peer_CloseUnowned(NetworkContext& ctx);

// ---- timers ---------------------------------------------------------------------------------
void Peer_AdvanceTimers(int seconds, NetworkContext& ctx);
void Peer_DropStalled(NetworkContext& ctx, NetTorrent& t, int mode);
int Peer_CanReconnect(NetworkContext& ctx, PeerLink& l);
// Seconds a link may stay mute before it gives way to a new peer at the torrent's limit.
constexpr int kMuteSeconds = 10;
// Drops the link that has been mute longest (at least kMuteSeconds); false when there is none.
bool Peer_DropMuteLink(NetworkContext& ctx, NetTorrent& t);

// ---- per-second pass --------------------------------------------------------------------------
void Peer_SecondTick(NetworkContext& ctx, int busiest);
// At exit: the last figures (pieces, bytes, totals, state) into the torrent list, so the save
// that follows holds everything stored until now.
void Peer_ExitPass(NetworkContext& ctx);
void Peer_AddNetTorrent(NetworkContext& ctx, const TorrentEntry& e);
void Peer_SyncNetTorrent(NetworkContext& ctx, TorrentEntry& e, int row, NetTorrent& t,
                         int& netState);
void Peer_RemoveNetTorrent(const std::string& key, NetworkContext& ctx);
NetTorrent* Peer_FindNetTorrent(NetworkContext& ctx, const std::string& key);
void Peer_UpdateStatistics(NetworkContext& ctx, TorrentEntry& e, NetTorrent& t);
void Peer_UpdateAvailability(TorrentEntry& e, NetTorrent& t);
extern int32_t RechokeTick;

// ---- download --------------------------------------------------------------------------------
int PeerDownload_Step(NetworkContext& ctx, NetTorrent& t);
int PeerDownload_RequestBlock(NetworkContext& ctx, NetTorrent& t);
// onlyIp: a piece pinned to one peer (0: any).
PeerLink* PeerDownload_ChoosePeer(NetworkContext& ctx, NetTorrent& t, int32_t piece,
                                  uint32_t onlyIp = 0);
int32_t PeerDownload_ChooseNewPiece(NetworkContext& ctx, NetTorrent& t);
void PeerDownload_ConnectStep(NetworkContext& ctx, NetTorrent& t, int32_t piece);
PeerLink* PeerDownload_ChooseKnownPeer(NetworkContext& ctx, NetTorrent& t, int32_t piece);
void PeerDownload_AdjustPipelines(NetTorrent& t);
void PeerDownload_ExpirePieces(NetworkContext& ctx, NetTorrent& t);
void PeerDownload_DeclareInterest(NetworkContext& ctx, NetTorrent& t, PeerLink& l);
ActivePiece PeerDownload_LayoutPiece(const NetTorrent& t, int32_t piece, int32_t clock);
extern int32_t FastestPickCount;
extern int32_t KnownPeerTurn;

// Block bookkeeping shared by the scheduler, timers and endgame.
void Peer_BlockRemoveOutstanding(NetworkContext& ctx, NetTorrent& t, Block& b, ConnId conn);
void Peer_BlockCancelAll(NetworkContext& ctx, NetTorrent& t, int32_t piece, Block& b,
                         ConnId except);

// ---- endgame --------------------------------------------------------------------------------
void EndgameMode_Enter(NetworkContext& ctx, NetTorrent& t);
void EndgameMode_RequestElsewhere(NetworkContext& ctx, NetTorrent& t, int32_t piece, Block& b);

// ---- pieces and files ------------------------------------------------------------------------
void Peer_CheckPieceComplete(NetworkContext& ctx, NetTorrent& t, ActivePiece& p);
int Peer_StorePiece(NetworkContext& ctx, NetTorrent& t, int32_t piece, const uint8_t* bytes,
                    int64_t count);
// Empty when the block cannot be delivered.
bool Peer_ReadBlock(NetworkContext& ctx, NetTorrent& t, int32_t piece, int32_t begin,
                    int32_t length, std::vector<uint8_t>& out);
void Peer_CachePiece(NetTorrent& t, int32_t piece, std::vector<uint8_t> bytes);
// The block's bytes inside the piece cache (read, checked and cached first when needed);
// valid until the cache changes. nullptr when the block cannot be delivered.
const uint8_t* Peer_BlockBytes(NetworkContext& ctx, NetTorrent& t, int32_t piece, int32_t begin,
                               int32_t length);
// 1 copied, 0 not cached, -1 failure
int Peer_CacheReadBlock(NetTorrent& t, int32_t piece, int32_t begin, int32_t length,
                        std::vector<uint8_t>& out);
void Peer_ReleaseBlocks(NetworkContext& ctx, NetTorrent& t, ConnId conn);
void Peer_CloseFiles(NetTorrent& t);
// Full path of a file of the torrent; empty when the relative path would leave the save folder.
std::string Peer_SafeFilePath(const TorrentContent& c, const FileEntry& f);

// ---- upload ---------------------------------------------------------------------------------
void PeerUpload_OnInterested(NetworkContext& ctx, NetTorrent& t, PeerLink& l);
void PeerUpload_Rechoke(NetworkContext& ctx, NetTorrent& t);
void PeerUpload_SeedConnect(NetworkContext& ctx, NetTorrent& t);
// Answers a valid request now, or holds it when the send queue is long enough already.
void PeerUpload_TakeRequest(NetworkContext& ctx, NetTorrent& t, PeerLink& l, int32_t piece,
                            int32_t begin, int32_t length);
// Turns held requests into piece messages while the send queue has room.
void PeerUpload_ServeHeld(NetworkContext& ctx, NetTorrent& t, PeerLink& l);
extern uint8_t RechokeSortedCount;

// ---- state changes ----------------------------------------------------------------------------
void Peer_FinishDownload(NetworkContext& ctx, NetTorrent& t, TorrentEntry& e);
// mode 0 stopping (entry given), 1 dropping (no entry)
void Peer_StopNetTorrent(NetworkContext& ctx, NetTorrent& t, int mode, TorrentEntry* e);
void Peer_RestartNetTorrent(NetworkContext& ctx, NetTorrent& t, TorrentEntry& e);

// ---- the loop ---------------------------------------------------------------------------------
int Peer_ServiceNextTorrent(NetworkContext& ctx);
// One pass of the Network thread's loop; the state lives between calls.
struct LoopState {
  int BusyStreak = 0;
  int BusyMax = 0;
  int32_t LastSecond = 0;
  int32_t LastEngineSecond = 0;
  std::function<void(int ms)> Idle;           // the bounded wait; tests replace it
  std::function<int32_t()> EngineSeconds;     // tests replace it
};
void Peer_LoopStart(NetworkContext& ctx, LoopState& s);
// Returns the idle wait taken in ms (0 when the pass was busy).
int Peer_LoopPass(NetworkContext& ctx, LoopState& s);
