// The speed graph of the speed page: the global download and upload speeds of the last 100
// seconds (or of a longer span on the other scales) over a frame with a dashed grid, a scale
// label with its unit and the grid step caption. Geometry is kept apart from drawing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "display/piece_bars.h"
#include "platform/ui/image.h"

inline constexpr uint32_t kGraphBackground = 0x134E3C;  // 19, 78, 60
inline constexpr uint32_t kGraphText = 0xE5FEEA;        // 229, 254, 234
inline constexpr uint32_t kGraphGrid = 0x26785A;        // 38, 120, 90
inline constexpr uint32_t kGraphDown = 0x3E58DC;        // 62, 88, 220
inline constexpr uint32_t kGraphUp = 0xC24580;          // 194, 69, 128

struct SpeedScale {
  int Samples = 100;        // N, samples shown
  int PerPoint = 1;         // N div 100
  const char* Caption = "";  // grid step
};
// Scale index 0 .. 3 (other values count as 0).
SpeedScale SpeedGraph_Scale(int index);

// Top of the scale: the largest of the first N + 2 values of both histories, 1024 below 1000,
// else raised by a fortieth.
int64_t SpeedGraph_Max(std::span<const int32_t> down, std::span<const int32_t> up, int n);

struct ScaleLabel {
  std::string Value;  // empty when no unit fits
  std::string Unit;   // "КБ", "МБ", "ГБ", "ТБ" or empty
};
ScaleLabel SpeedGraph_Label(int64_t m);

// The dashes of the grid of a W-wide graph whose lower frame line is at y = b.
std::vector<BarBox> SpeedGraph_Grid(int w, int b);

struct GraphSegment {
  int X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  bool operator==(const GraphSegment&) const = default;
};
// The curve of one history (newest first) in the plot whose left edge is x0, top y0, width p
// and lower frame line b, for scale top m and N samples shown. The newest point sits at
// x0 + p - 2; with fewer samples than N the curve starts further right.
std::vector<GraphSegment> SpeedGraph_Plot(std::span<const int32_t> history, int x0, int y0,
                                          int p, int b, int64_t m, int n);

// ---- drawing ------------------------------------------------------------------------------
// The font of the graph's texts.
ui::Font SpeedGraph_Font();

// Draws the whole graph into `image` (its size is the graph's) from the two histories, newest
// first, on scale `scaleIndex`.
void SpeedGraph_Render(ui::Image& image, std::span<const int32_t> down,
                       std::span<const int32_t> up, int scaleIndex);

// The drawing image, re-created only when the page size changes (GUI service thread only).
struct SpeedGraphState {
  ui::Image Drawing;
  int LastWidth = 0;
  int LastHeight = 0;
};
extern SpeedGraphState SpeedGraphImage;

// Draws the graph for a page of the given size from the program's histories and shows it.
void SpeedGraph_Draw(SpeedGraphState& st, int pageWidth, int pageHeight);
// The same with DetailPageWidth and DetailPageHeight.
void OutGui_DrawSpeedGraph();
