// The two piece bars of the general page: DownloadedBar (pieces present plus a progress strip)
// and AvailabilityBar (pieces present here or at an active peer, pink while a running torrent
// has no active peer). Geometry is kept apart from drawing so that it can be checked alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ui/image.h"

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

// ---- drawing ------------------------------------------------------------------------------
// DownloadedBar's picture: p per mille, -1 for an empty bar. 1 when drawn; 0 (nothing drawn)
// when the image has no pixels, or the bar is not empty and there is no map.
int OutGui_DrawProgressBar(ui::Image& image, int p, const std::vector<uint8_t>* map, int64_t n);
// AvailabilityBar's picture: background 1 pink, 0 normal, -1 empty bar. Without a map every
// piece counts as missing.
int OutGui_DrawAvailabilityBar(ui::Image& image, int background, const std::vector<uint8_t>* map,
                               int64_t n);

// What a bar was last drawn from; a redraw is skipped only when all of it is the same.
struct BarCache {
  bool Empty = true;  // the empty bar (or nothing yet) is shown
  bool Shown = false;  // the control has had a picture; the first one is drawn whatever the mode
  int64_t Pieces = 0;
  int Extra = 0;  // strip per mille, or the background
  std::vector<uint8_t> Map;
};

// State kept between refreshes (GUI service thread only).
struct PieceBarsState {
  int LastBarWidth = 0;
  ui::Image Drawing;
  BarCache Downloaded;
  BarCache Availability;
  int DrawCount = 0;  // bars drawn so far
};
extern PieceBarsState PieceBars;

// Draws both bars for the selected torrent (d with found 1) or empty, as the refresh mode asks,
// and shows what was drawn in the two image controls. `pageWidth` is DetailPageWidth.
void PieceBars_Draw(PieceBarsState& st, const TorrentDetails* d, int mode, int found,
                    int pageWidth);
// The same with DetailPageWidth and the program's own state.
void OutGui_DrawPieceBars(const TorrentDetails* d, int mode, int found);
