// The two piece bars of the general page: DownloadedBar (pieces present plus a progress strip)
// and AvailabilityBar (pieces present here or at an active peer, pink while a running torrent
// has no active peer). Geometry is kept apart from drawing so that it can be checked alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct TorrentDetails;

struct BarBox {
  int X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const BarBox&) const = default;
};

// Bar height and the rows of its parts.
inline constexpr int kBarHeight = 24;
inline constexpr int kProgressMarkHeight = 17;

inline constexpr uint32_t kBarOutline = 0x787878;      // 120, 120, 120
inline constexpr uint32_t kBarBackground = 0xF0F0F0;   // 240, 240, 240
inline constexpr uint32_t kBarPink = 0xFFC0BF;         // 255, 192, 191
inline constexpr uint32_t kBarPiece = 0x4D8648;        // 77, 134, 72
inline constexpr uint32_t kBarProgressLine = 0x5050C8; // 80, 80, 200
inline constexpr uint32_t kBarProgressStrip = 0x5FFAC8;// 95, 250, 200

// 1 when bit `piece` of the map is set (least significant bit first); 0 outside the map.
int PieceBars_Has(const uint8_t* map, size_t bytes, int64_t piece);

// Marks of the present pieces of an n-piece map in a bar whose inner width is `inner` (the
// image width less 2), `height` pixels high from y = 1. Column mode (n >= inner - 2): column x
// (1 .. inner) lights only when every piece falling into it is present; box mode: one box per
// present piece, ceil(inner / n) wide, at ceil(j * inner / n). Positions come from the piece
// index, never from a running float sum, so they cannot drift.
std::vector<BarBox> PieceBars_Marks(int inner, int height, const uint8_t* map, size_t bytes,
                                    int64_t n);

// Per mille of the bytes present (0 .. 1000).
int PieceBars_ProgressPerMille(int64_t total, int64_t done);
// Width of the progress strip for per mille p in an inner width.
int PieceBars_StripWidth(int perMille, int inner);
// 1 pink (state 1, 2 or 3 and no active seed or peer), else 0.
int PieceBars_Background(int state, int32_t activeSeeds, int32_t activePeers);

// ---- drawing (below) ---------------------------------------------------------------------
