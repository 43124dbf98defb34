/*
 * Paints three kinds of list cell: a torrent's progress bar with its text, the piece map of a file
 * and the block map of a piece. OwnerDrawn_InstallPainters registers the painters, which take
 * their data under a single try of its lock, so painting does not wait for a worker, and draw
 * after releasing it. A painter returns true when it is done with the cell and false to ask for a
 * redraw after meeting a busy lock. The OwnerDrawn_ calculations turn counts, bits and states into
 * pixel widths and marks and hold no state.
 */
#include "gui/owner_drawn.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

#include "core/globals.h"
#include "display/pages.h"
#include "gui/controls.h"
#include "platform/ui/image.h"
#include "platform/text.h"
#include "platform/ui/ui.h"

// Bit 0 is the lowest bit of the first byte, so bit 10 is bit 2 of byte 1. There is no upper
// check: the caller must keep i inside the array.
bool Controls_TestBit(const uint8_t* bytes, int64_t i) {
  if (!bytes || i < 0) return false;
  return (bytes[i / 8] >> (i % 8)) & 1;
}

// Progress counts tenths of a percent, so 1000 fills the width and more is cut to that. The result
// is rounded to the nearest pixel: 333 of 150 pixels is (49950 + 500) / 1000 = 50.
int OwnerDrawn_ProgressWidth(int w, int progress) {
  if (w <= 0 || progress <= 0) return 0;
  int64_t p = std::min(progress, 1000);
  return static_cast<int>(std::min<int64_t>(w, (p * w + 500) / 1000));
}

// The sign is handled apart because -5 / 10 is 0 and would lose it: -5 gives "-0.5 %" and 333
// gives "33.3 %". Widening before the negation keeps the lowest int from overflowing.
std::string OwnerDrawn_ProgressText(int progress) {
  std::string sign = progress < 0 ? "-" : "";
  int64_t p = progress < 0 ? -static_cast<int64_t>(progress) : progress;
  return sign + plat::Decimal(p / 10) + "." + plat::Decimal(p % 10) + " %";
}

namespace {

// Segment mode: piece j starts at floor(j * w / n) and is floor(w / n) + 1 wide, so neighbours
// touch; the last one is cut at the area's right edge.
template <typename ShadeOf>
std::vector<CellMark> Segments(int w, int64_t n, ShadeOf shadeOf) {
  std::vector<CellMark> marks;
  // For w = 10 and n = 5 the pieces start at 0, 2, 4, 6 and 8 and are 3 wide, so each runs one
  // pixel into the next and the last is cut to 2.
  const int width = static_cast<int>(w / n) + 1;
  for (int64_t j = 0; j < n; ++j) {
    uint8_t shade = shadeOf(j, j + 1);
    if (!shade) continue;
    int x = static_cast<int>(j * w / n);
    marks.push_back({x, std::min(width, w - x), shade});
  }
  return marks;
}

// Column mode: column c (0-based) takes the items up to the first j with j * w / n >= c + 1,
// at least one.
template <typename ShadeOf>
std::vector<CellMark> Columns(int w, int64_t n, ShadeOf shadeOf) {
  std::vector<CellMark> marks;
  int64_t j = 0;
  for (int64_t c = 1; c <= w; ++c) {
    // The division rounds up. For w = 4 and n = 10 the ends are 3, 5, 8 and 10, so the columns
    // take 3, 2, 3 and 2 items and the last one ends exactly at n.
    int64_t end = std::max(j + 1, (c * n + w - 1) / w);
    if (end > n) break;
    uint8_t shade = shadeOf(j, end);
    j = end;
    if (shade) marks.push_back({static_cast<int>(c - 1), 1, shade});
  }
  return marks;
}

template <typename ShadeOf>
std::vector<CellMark> Marks(int w, int64_t n, ShadeOf shadeOf) {
  // The first test also keeps both modes from dividing by zero. With as many items as pixels,
  // column mode gives each item one column.
  if (w <= 0 || n <= 0) return {};
  return n < w ? Segments(w, n, shadeOf) : Columns(w, n, shadeOf);
}

}  // namespace

std::vector<CellMark> OwnerDrawn_FileMarks(int w, int64_t n, const uint8_t* bits) {
  if (!bits) return {};
  // A column that stands for several pieces is marked only when all of them are set; a single
  // missing piece leaves it blank.
  return Marks(w, n, [&](int64_t from, int64_t to) -> uint8_t {
    for (int64_t j = from; j < to; ++j)
      if (!Controls_TestBit(bits, j)) return 0;
    return 2;
  });
}

std::vector<CellMark> OwnerDrawn_BlockMarks(int w, int64_t b, const uint8_t* states) {
  if (!states) return {};
  return Marks(w, b, [&](int64_t from, int64_t to) -> uint8_t {
    // The lowest state in the range decides: 2, 1, 2 gives 1, and 2, 0 gives 0, which draws
    // nothing. States above 2 are ignored, and 3 here means that no usable state was found.
    uint8_t lowest = 3;
    for (int64_t j = from; j < to; ++j)
      if (states[j] <= 2) lowest = std::min(lowest, states[j]);
    return lowest == 3 ? 0 : lowest;
  });
}

// ---- the cell painters --------------------------------------------------------------------

namespace {

// Each painter has its own flag, shared by all rows, so a busy lock in one does not use up the
// redraw request of another.
std::atomic<bool> ProgressRetry{false};
std::atomic<bool> FilePiecesRetry{false};
std::atomic<bool> PieceBlocksRetry{false};

// The lock was busy: ask for one redraw unless one is pending already.
bool Busy(std::atomic<bool>& retry) { return retry.exchange(true); }

constexpr uint32_t Opaque(uint32_t rgb) { return 0xFF000000u | rgb; }

// The drawing area: one pixel in from the left and top, two up from the bottom.
struct Area {
  int x = 1, y = 1, w = 0, h = 0;
};
// An image 20 high gives rows 1 to 17. A very small image gives a zero or negative size, which the
// painters test before drawing.
Area AreaOf(const ui::Image& image) { return {1, 1, image.Width() - 1, image.Height() - 3}; }

// Copies a row's block (count, then `bytesFor(count)` bytes) while the lock is held.
template <typename BytesFor>
bool CopyBlock(const std::vector<std::vector<uint8_t>>& data, int row, BytesFor bytesFor,
               int32_t* count, std::vector<uint8_t>* out) {
  if (row < 0 || static_cast<size_t>(row) >= data.size()) return false;
  const std::vector<uint8_t>& block = data[static_cast<size_t>(row)];
  if (block.size() < 4) return false;
  const int32_t n = ItemData_Count(block);
  const int64_t bytes = bytesFor(n);
  // The count comes from the block itself, so the size it implies is checked against the cap and
  // the bytes really present. On refusal `count` and `out` stay untouched.
  if (bytes < 0 || bytes > kCellCopyCap || static_cast<size_t>(bytes) > block.size() - 4)
    return false;
  out->assign(block.begin() + 4, block.begin() + 4 + bytes);
  *count = n;
  return true;
}

void FillMarks(ui::Image& image, const std::vector<CellMark>& marks) {
  const Area a = AreaOf(image);
  for (const CellMark& m : marks)
    image.Fill(a.x + m.X, a.y, m.W, a.h, Opaque(m.Shade == 1 ? kCellLightGreen : kCellGreen));
}

// The map cells: copy the row's item data under a single try of its lock, then draw.
template <typename BytesFor, typename MarksOf>
bool DrawItemDataCell(const ui::CellPaint& cell, plat::Mutex& lock,
                      const std::vector<std::vector<uint8_t>>& data, std::atomic<bool>& retry,
                      BytesFor bytesFor, MarksOf marksOf) {
  if (!cell.image) return true;
  const Area a = AreaOf(*cell.image);
  if (a.w <= 0 || a.h <= 0) return true;
  std::unique_lock lk(lock, std::try_to_lock);
  if (!lk.owns_lock()) return Busy(retry);
  int32_t n = 0;
  std::vector<uint8_t> copy;
  const bool copied = CopyBlock(data, cell.row, bytesFor, &n, &copy);
  // Released before drawing, so a worker waits at most for the copy.
  lk.unlock();
  // Getting the lock ends the busy spell; without this reset the next busy lock would not ask for
  // a redraw.
  retry = false;
  if (copied) FillMarks(*cell.image, marksOf(a.w, n, copy));
  return true;
}

}  // namespace

bool Controls_DrawProgressCell(const ui::CellPaint& cell) {
  if (!cell.image) return true;
  ui::Image& image = *cell.image;
  const Area a = AreaOf(image);
  if (a.w <= 0 || a.h <= 0) return true;
  int progress = 0;
  bool again = false;
  {
    std::unique_lock lk(GuiProgressMutex, std::try_to_lock);
    if (!lk.owns_lock()) return Busy(ProgressRetry);
    // A row that is no longer in the list is drawn as 0.0 %.
    if (cell.row >= 0 && static_cast<size_t>(cell.row) < GuiProgressList.size()) {
      GuiProgressItem& item = *std::next(GuiProgressList.begin(), cell.row);
      progress = item.Progress;
      // A changed value is noted as drawn and the row is redrawn once more after this paint. That
      // next paint finds both values equal, so the requests stop.
      if (item.Progress != item.LastDrawnProgress) {
        item.LastDrawnProgress = item.Progress;
        again = true;
      }
    }
  }
  ProgressRetry = false;

  const int bar = OwnerDrawn_ProgressWidth(a.w, progress);
  image.Fill(a.x, a.y, bar, a.h, Opaque(kCellGreen));

  // The text is white where it lies over the bar and black elsewhere: it is drawn white on a
  // black mask, whose brightness then blends each pixel toward its text colour.
  const std::string text = OwnerDrawn_ProgressText(progress);
  const ui::Font font;
  const ui::TextSize ts = ui::Image::TextExtent(text, font);
  ui::Image mask(image.Width(), image.Height(), 0xFF000000u);
  mask.Text(a.x + (a.w - ts.width) / 2, a.y + (a.h - ts.height) / 2, text, 0xFFFFFFFFu, font);
  for (int y = a.y; y < a.y + a.h; ++y) {
    for (int x = a.x; x < a.x + a.w; ++x) {
      // The mask is white on black, so one channel is enough to tell how far the text covers the
      // pixel, from 0 to 255.
      const uint32_t cover = mask.Pixel(x, y) & 0xFF;
      if (!cover) continue;
      const uint32_t ink = x < a.x + bar ? 0xFF : 0x00;
      const uint32_t under = image.Pixel(x, y);
      uint32_t out = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        uint32_t c = (under >> shift) & 0xFF;
        // A weighted mean, rounded by the 127: a channel of 200 under black ink with cover 51
        // becomes (200 * 204 + 127) / 255 = 160.
        c = (c * (255 - cover) + ink * cover + 127) / 255;
        out |= c << shift;
      }
      image.SetPixel(x, y, out);
    }
  }
  if (again) ui::ListRedrawRow(cell.list, cell.row);
  return true;
}

bool Controls_DrawFilePieces(const ui::CellPaint& cell) {
  // The bitmap is taken as n / 8 + 1 bytes, so 16 pieces need 3 bytes in the block, not 2; a
  // shorter block leaves the cell without marks.
  return DrawItemDataCell(
      cell, FilesItemDataMutex, FilesItemData, FilePiecesRetry,
      [](int32_t n) { return static_cast<int64_t>(n) / 8 + 1; },
      [](int w, int32_t n, const std::vector<uint8_t>& bits) {
        // Limits the count to the bits that were copied, since Controls_TestBit does not check the
        // upper end.
        return OwnerDrawn_FileMarks(w, std::min<int64_t>(n, static_cast<int64_t>(bits.size()) * 8),
                                    bits.data());
      });
}

bool Controls_DrawPieceBlocks(const ui::CellPaint& cell) {
  // Here each block of the piece has a whole byte for its state, so the count is also the number
  // of bytes.
  return DrawItemDataCell(
      cell, PiecesItemDataMutex, PiecesItemData, PieceBlocksRetry,
      [](int32_t b) { return static_cast<int64_t>(b); },
      [](int w, int32_t b, const std::vector<uint8_t>& states) {
        return OwnerDrawn_BlockMarks(w, std::min<int64_t>(b, static_cast<int64_t>(states.size())),
                                     states.data());
      });
}

// The numbers are column positions within each list, so a change to the column tables must be
// followed here.
void OwnerDrawn_InstallPainters() {
  ui::ListSetCellPainter(TorrentListView, 3, Controls_DrawProgressCell);
  ui::ListSetCellPainter(FilesListView, 6, Controls_DrawFilePieces);
  ui::ListSetCellPainter(PieceListView, 3, Controls_DrawPieceBlocks);
}
