// The one entry point of the display refresh. What will be shown is copied out of the shared
// torrent records into private snapshots while TorrentListMutex is held; the controls are written
// from the snapshots only after the lock is released, so no control write ever waits inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "core/structures.h"

// ---- snapshot records --------------------------------------------------------------------------

// One row of TorrentListView.
struct TorrentRow {
  std::string DisplayName;
  int8_t State = StateAdding;
  int64_t TotalSize = 0;
  int32_t ActiveSeeds = 0;
  int32_t SeedersTotal = 0;
  int32_t ActivePeers = 0;
  int32_t LeechersTotal = 0;
  int32_t DownSpeed = 0;  // 10-second mean (last second's bytes in a single-row refresh)
  int32_t UpSpeed = 0;
  int32_t Eta = -1;
  int64_t Uploaded = 0;
  std::string Label;
  float Availability = 0;
  float Ratio = 0;
  int32_t AddedDate = 0;
  std::string Key;
  // Id of the row that showed this torrent when the snapshot was taken (0 none): the row is
  // found again by its id, so a row deleted meanwhile never shifts a torrent onto another's row.
  uint64_t RowId = 0;
};

// The general page and its piece bars. The first fourteen fields are the entry's statistics
// block, with the 10-second means where the entry keeps the last second's byte counts.
struct TorrentDetails {
  int64_t Downloaded = 0;
  int64_t Uploaded = 0;
  int32_t DownLimit = -1;
  int32_t UpLimit = -1;
  int64_t Wasted = 0;
  int32_t Eta = -1;
  float Ratio = 0;
  int32_t DownSpeed = 0;
  int32_t UpSpeed = 0;
  int32_t SeedersTotal = 0;
  int32_t ActiveSeeds = 0;
  int32_t LeechersTotal = 0;
  int32_t ActivePeers = 0;
  float Availability = 0;
  float PercentPresent = 0;
  int32_t AddedDate = 0;
  int32_t ActiveTime = 0;
  std::string SavePath;
  int32_t PieceCount = 0;
  int32_t PieceLength = 0;
  int64_t TotalSize = 0;
  std::string Key;
  std::string Comment;
  std::string Publisher;
  std::string PublisherUrl;
  int8_t State = StateAdding;
  int64_t BytesDone = 0;
  std::vector<uint8_t> Bitfield;
  std::vector<uint8_t> AvailabilityMap;
};

struct TrackerRow {
  std::string Url;
  std::string StatusText;
  int32_t Countdown = 0;
  int32_t Seeders = 0;
  int32_t Leechers = 0;
};

struct TrackerView {
  int8_t State = StateAdding;
  std::vector<TrackerRow> Rows;
};

struct PeerRow {
  int32_t FlagIcon = -1;
  std::string HostName;
  std::string Country;
  std::string ClientName;
  std::string Flags;     // 10 characters
  std::string Requests;  // 16 characters
  uint16_t Progress = 0; // per mille
  int64_t DownRate = 0;
  int64_t UpRate = 0;
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  int32_t PeerRate = 0;
};

struct PeerView {
  std::vector<PeerRow> Rows;
};

// The files page's copy of the piece map (display/pages.h) and a queued host-name lookup
// (display/host_lookup.h).
struct PieceMapCopy;
struct HostLookupJob;

// ---- the page fillers and drawers the dispatcher calls after the lock is released ---------------
// Every filler gets its snapshot and found 0 to empty its page; `row` is SelectedTorrent. The
// defaults are the detail pages' routines (display/pages.h, piece_bars.h, speed_graph.h) where
// the program has them; tests put recorders here.
struct RefreshHooks {
  void (*FillGeneralPage)(const TorrentDetails* d, int found);
  void (*DrawPieceBars)(const TorrentDetails* d, int mode, int found);
  void (*FillTrackersPage)(const TrackerView* v, int32_t row, int found);
  void (*FillPeersPage)(const PeerView* v, int32_t row, int found);
  void (*FillFilesPage)(const PieceMapCopy* m, int32_t row, int found);
  void (*FillPiecesPage)(const std::list<PieceRow>* rows, int32_t row, int found);
  void (*DrawSpeedGraph)();
  // Appends the candidates to the host-lookup queue (skipping a torrent key and address already
  // queued) and wakes the host-lookup thread (HostLookup_QueueJobs). Called inside
  // TorrentListMutex.
  void (*QueueHostLookups)(const std::vector<HostLookupJob>& candidates);
};
extern RefreshHooks DisplayHooks;

// ---- speed histories and running totals (written only by the GUI service thread) ----------------
inline constexpr size_t kSpeedHistoryMax = 35999;
// Global speeds once per clock step, newest first.
extern std::deque<int32_t> DownSpeedHistory;
extern std::deque<int32_t> UpSpeedHistory;
// Bytes since the program started.
extern std::atomic<int64_t> UptimeDownloaded;
extern std::atomic<int64_t> UptimeUploaded;

// ---- routines ----------------------------------------------------------------------------------
// Mode 0 once per clock step (every row, then the requested page), 1 on a refresh request (the
// requested page), 2 when the page was resized (piece bars or speed graph only).
void OutGui_Refresh(int mode);
// The caller holds TorrentListMutex: one row per torrent, in list order, each with the id of the
// row that shows it.
void OutGui_SnapshotTorrentList(std::vector<TorrentRow>& rows);
// The caller holds TorrentListMutex; the entry is the selected torrent. A null record does nothing.
void OutGui_SnapshotGeneral(const TorrentEntry& e, TorrentDetails* d);
void OutGui_SnapshotTrackers(const TorrentEntry& e, TrackerView* v);
// Also queues host-name lookups for active peers without a name (when host names are shown).
void OutGui_SnapshotPeers(const TorrentEntry& e, PeerView* v);
// The last second's traffic into the totals; the global speeds into the histories.
void OutGui_SampleSpeeds();

// One row built from an entry (the caller holds TorrentListMutex).
TorrentRow OutGui_RowFromEntry(const TorrentEntry& e);
// 100 / (total / done), 0 when nothing is present or the size is unknown.
float OutGui_PercentPresent(int64_t total, int64_t done);

// Puts the display's routines into the hooks of the GUI service thread, the registration and
// restore code and the peer engine.
void Display_InstallHooks();
