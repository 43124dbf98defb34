// The three cells of the main window's lists that the program draws itself: the "Прогресс" cell
// of TorrentListView, the "Части файла" cell of FilesListView and the "Состояние загрузки
// блоков" cell of PieceListView. They run on the GUI thread inside the list's painting, so each
// tries its lock once and, when it is busy, draws nothing and asks for one more redraw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A mark inside a cell's drawing area: x from the area's left edge, width, shade 1 light
// green, 2 dark green.
struct CellMark {
  int X = 0;
  int W = 0;
  uint8_t Shade = 2;
  bool operator==(const CellMark&) const = default;
};

inline constexpr uint32_t kCellGreen = 0x4D8648;       // 77, 134, 72
inline constexpr uint32_t kCellLightGreen = 0xCDEED9;  // 205, 238, 217
// Copies of item data whose bytes would pass this are not drawn.
inline constexpr int64_t kCellCopyCap = 999999;

// Bit i mod 8 (least significant first) of byte i div 8; false for a negative index. The caller
// stays below the count it copied.
bool Controls_TestBit(const uint8_t* bytes, int64_t i);

// Width of the progress bar for per mille p in an area w pixels wide.
int OwnerDrawn_ProgressWidth(int w, int progress);
// "45.3 %".
std::string OwnerDrawn_ProgressText(int progress);
// Marks of an n-piece file map in an area w wide: one segment per present piece while n < w,
// else one column per pixel lit only when every piece falling into it is present.
std::vector<CellMark> OwnerDrawn_FileMarks(int w, int64_t n, const uint8_t* bits);
// Marks of b block states (0 free, 1 requested, 2 received): requested light, received dark; in
// column mode a column takes the lowest state of its blocks.
std::vector<CellMark> OwnerDrawn_BlockMarks(int w, int64_t b, const uint8_t* states);

// ---- the cell painters (GUI thread) -------------------------------------------------------
namespace ui {
struct CellPaint;
}
// Each returns false only for the first cell that found its lock busy since the last cell that
// got it, so that the layer redraws one row; other busy cells stay blank. A cell without data
// draws nothing and returns true.
bool Controls_DrawProgressCell(const ui::CellPaint& cell);
bool Controls_DrawFilePieces(const ui::CellPaint& cell);
bool Controls_DrawPieceBlocks(const ui::CellPaint& cell);
// Hands the three routines to the layer as the painters of their columns.
void OwnerDrawn_InstallPainters();
