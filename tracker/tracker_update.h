// One tracker exchange: the announce parameters copied under TorrentListMutex, the talk (HTTP,
// HTTPS or UDP) with no lock held, and the reply applied to the tracker's record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/structures.h"

struct AnnounceRequest {
  std::string Url;
  uint16_t Port = 0;
  int64_t Uploaded = 0;
  int64_t Downloaded = 0;
  int64_t Left = 0;
  uint8_t Event = EventNone;
  Sha1Bytes InfoHash{};
  std::string ServerTrackerId;  // raw bytes as the tracker sent them
  uint16_t NumWant = 200;
  uint8_t Compact = 1;  // trackers refuse compact=0
  std::string Key;
  uint8_t NoPeerId = 0;
};

struct ResponsePeer {
  std::string PeerId;  // raw bytes; "" for compact and UDP replies
  std::string Ip;      // dotted IPv4 text
  uint16_t Port = 0;
};

struct AnnounceResponse {
  int32_t Complete = 0;
  int32_t Incomplete = 0;
  int32_t Interval = 0;
  int32_t MinInterval = 0;
  std::string TrackerId;       // raw bytes
  std::string FailureReason;   // display text (UTF-8)
  std::string WarningMessage;  // display text (UTF-8)
  std::vector<ResponsePeer> Peers;
};

// Waits of the exchange. Tests shrink them; the program keeps the defaults.
struct TrackerTimings {
  int ConnectTimeoutMs = 15000;  // per address tried, TLS handshake included
  int DeadlineMs = 30000;        // one whole exchange, redirects included
  int HttpPollMs = 32;
  int HttpFirstIdle = 300;   // polls without any data before the tracker counts as silent
  int HttpAfterData = 10;    // polls of silence that end a reply
  int UdpPauseMs = 800;      // before each read
  int UdpPollMs = 16;
  int UdpPolls = 400;
  int UdpPollsAfterShort = 20;
  int UdpErrorCheckAfter = 20;  // empty polls before the socket's error is looked at
};
TrackerTimings& Tracker_Timings();

// The pieces of an announce URL the exchange needs.
struct TrackerUrl {
  std::string Scheme;      // as written
  std::string Host;
  std::string PortText;    // digits as written; "" when the URL gave no usable port
  uint16_t Port = 80;
  std::string HostSuffix;  // ":" + PortText when the port came from the URL, else ""
  bool Udp = false;
  bool Tls = false;        // https: spoken over TLS, default port 443
};
TrackerUrl Tracker_SplitUrl(const std::string& url);
// False when the URL holds a blank or a control byte (<= 0x20 or 0x7F): it would end up in
// the request line, so such a URL is never sent.
bool Tracker_UrlIsSafe(std::string_view url);

// Runs one job; 1 when the torrent and the tracker were found (the exchange ran), else 0.
int Tracker_Update(const TrackerJob& job);

// Caller holds TorrentListMutex. `ourPort` is the port we announce, to skip our own entry.
void Tracker_MergePeers(TorrentEntry& torrent, int32_t trackerId, const AnnounceResponse& resp,
                        uint16_t ourPort, size_t limit);
void Tracker_UpdateSwarmTotals(TorrentEntry& torrent, TrackerInfo& tracker,
                               const AnnounceResponse& resp);

// A body that does not start (after blanks) with a dictionary cannot be a tracker reply.
bool Tracker_BodyIsBencode(const std::string& body);

// Display text of bytes a tracker sent: kept when valid UTF-8, else read as CP1251.
std::string Tracker_DisplayText(const std::string& bytes);

// Hooks for code that lives outside this folder. The row-icon hook gets the torrent's row in
// TorrentListView and the icon (19..22) and runs with GuiListMutex held.
using TrackerRowIconFn = void (*)(int row, int icon);
using TrackerClientNameFn = std::string (*)(const std::string& peerId);
void Tracker_SetRowIconHook(TrackerRowIconFn fn);         // nullptr restores the default
void Tracker_SetClientNameHook(TrackerClientNameFn fn);  // nullptr: ClientName_Decode if linked

// Fixed texts.
inline constexpr const char* kTrBadAddress = "Некорректный адрес трекера";
inline constexpr const char* kTrConnectError = "Ошибка при соединении с сервером";
inline constexpr const char* kTrBadReply = "Ошибка при интерпретации ответа";
inline constexpr const char* kTrGetError = "Ошибка GET запроса";
inline constexpr const char* kTrOverflow = "Несогласование данных (>65536).";
inline constexpr const char* kTrNoGetReply = "Трекер не ответил на GET запрос.";
inline constexpr const char* kTrNoMemory = "Ошибка выделения памяти.";
inline constexpr const char* kTrSendError = "Ошибка передачи данных.";
inline constexpr const char* kTrNoUdpReply = "Трекер не ответил на запрос.";
inline constexpr const char* kTrUdpPacket = "Ошибка UDP пакета.";
inline constexpr const char* kTrUdpFormat = "Ошибка формата данных.";
