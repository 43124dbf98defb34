// Geometry of the owner-drawn cells: the progress bar and text, the file-pieces map and the
// block states of a piece in progress.
#include "gui/owner_drawn.h"

#include <gtest/gtest.h>

TEST(OwnerDrawnGeometry, ProgressWidthAndText) {
  struct Case { int w, p, width; const char* text; } cases[] = {
      {68, 0, 0, "0.0 %"}, {68, 1000, 68, "100.0 %"}, {68, 453, 31, "45.3 %"},
      {68, 1200, 68, "120.0 %"}, {0, 500, 0, "50.0 %"}, {100, 5, 1, "0.5 %"}};
  for (auto c : cases) {
    EXPECT_EQ(OwnerDrawn_ProgressWidth(c.w, c.p), c.width) << c.p;
    EXPECT_EQ(OwnerDrawn_ProgressText(c.p), c.text);
  }
}

TEST(OwnerDrawnGeometry, FileOfThreePiecesInOneHundredPixels) {
  // Segments 34 pixels wide, 33 apart; pieces 0 and 2 present.
  uint8_t bits[] = {0b101};
  auto marks = OwnerDrawn_FileMarks(100, 3, bits);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0], (CellMark{0, 34, 2}));
  EXPECT_EQ(marks[1], (CellMark{66, 34, 2}));
  uint8_t all[] = {0b111};
  marks = OwnerDrawn_FileMarks(100, 3, all);
  EXPECT_EQ(marks[1], (CellMark{33, 34, 2}));
  // A segment that would pass the area's right edge is cut there.
  uint8_t four[] = {0b1111};
  marks = OwnerDrawn_FileMarks(100, 4, four);
  EXPECT_EQ(marks.back(), (CellMark{75, 25, 2}));
}

TEST(OwnerDrawnGeometry, FileOfAThousandPiecesInOneHundredColumns) {
  std::vector<uint8_t> bits(126, 0xFF);
  auto marks = OwnerDrawn_FileMarks(100, 1000, bits.data());
  ASSERT_EQ(marks.size(), 100u);
  for (int c = 0; c < 100; ++c) EXPECT_EQ(marks[static_cast<size_t>(c)], (CellMark{c, 1, 2}));
  // Piece 537 belongs to column 53 (pieces 530 .. 539): only that column goes dark.
  bits[537 / 8] &= static_cast<uint8_t>(~(1 << (537 % 8)));
  marks = OwnerDrawn_FileMarks(100, 1000, bits.data());
  ASSERT_EQ(marks.size(), 99u);
  for (const CellMark& m : marks) EXPECT_NE(m.X, 53);
}

TEST(OwnerDrawnGeometry, BlockStates) {
  // Four blocks 2, 1, 0, 2: dark, light, empty, dark segments.
  uint8_t states[] = {2, 1, 0, 2};
  auto marks = OwnerDrawn_BlockMarks(100, 4, states);
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0], (CellMark{0, 26, 2}));
  EXPECT_EQ(marks[1], (CellMark{25, 26, 1}));
  EXPECT_EQ(marks[2], (CellMark{75, 25, 2}));
  // Column mode: a column takes its lowest state; a free block leaves it empty; states above
  // 2 do not count.
  std::vector<uint8_t> many(200, 2);
  many[0] = 1;   // column 0: requested + received -> light
  many[2] = 0;   // column 1: free -> empty
  many[4] = 7;   // column 2: 7 and 2 -> dark
  many[6] = 9;
  many[7] = 9;   // column 3: nothing counted -> empty
  marks = OwnerDrawn_BlockMarks(100, 200, many.data());
  ASSERT_GE(marks.size(), 3u);
  EXPECT_EQ(marks[0], (CellMark{0, 1, 1}));
  EXPECT_EQ(marks[1], (CellMark{2, 1, 2}));
  EXPECT_EQ(marks[2], (CellMark{4, 1, 2}));
  EXPECT_EQ(marks.size(), 98u);
}

TEST(OwnerDrawnGeometry, TestBit) {
  uint8_t b[] = {0x01, 0x80};
  EXPECT_TRUE(Controls_TestBit(b, 0));
  EXPECT_FALSE(Controls_TestBit(b, 1));
  EXPECT_TRUE(Controls_TestBit(b, 15));
  EXPECT_FALSE(Controls_TestBit(b, -1));
  EXPECT_FALSE(Controls_TestBit(nullptr, 0));
}

// ---- the painters, on the pixels of the cell image ------------------------------------------

#include <chrono>
#include <cstring>
#include <thread>

#include "core/globals.h"
#include "display/pages.h"
#include "gui/controls.h"
#include "platform/ui/image.h"
#include "platform/ui/ui.h"

namespace {

constexpr uint32_t kListBackground = 0xFFFFFFFFu;

struct Cell {
  ui::Image image;
  ui::CellPaint paint;
  Cell(int list, int row, int width, int height) : image(width, height, kListBackground) {
    paint.list = list;
    paint.row = row;
    paint.width = width;
    paint.height = height;
    paint.image = &image;
  }
  int Count(uint32_t argb) const {
    int n = 0;
    for (uint32_t p : image.Pixels()) n += p == argb;
    return n;
  }
  // Pixels in the drawing area darker than mid-grey on no bar, or lighter on the bar.
  int Dark() const {
    int n = 0;
    for (uint32_t p : image.Pixels()) n += (p & 0xFF) < 0x40 && (p >> 8 & 0xFF) < 0x40;
    return n;
  }
  int White() const { return Count(0xFFFFFFFFu); }
};

void SetProgress(std::initializer_list<int> values) {
  std::lock_guard lk(GuiProgressMutex);
  GuiProgressList.clear();
  for (int v : values) {
    GuiProgressItem g;
    g.Progress = static_cast<int16_t>(v);
    GuiProgressList.push_back(g);
  }
}

std::vector<uint8_t> Block(int32_t n, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> b(4 + bytes.size());
  std::memcpy(b.data(), &n, 4);
  std::copy(bytes.begin(), bytes.end(), b.begin() + 4);
  return b;
}

// Holds a lock on another thread for the life of the object.
class Holder {
 public:
  explicit Holder(plat::Mutex& m) : t_([&] {
      std::lock_guard lk(m);
      held_ = true;
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }) {
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Holder() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> held_{false}, stop_{false};
  std::thread t_;
};

const uint32_t kGreen = 0xFF000000u | kCellGreen;
const uint32_t kLight = 0xFF000000u | kCellLightGreen;

}  // namespace

TEST(OwnerDrawnCells, ProgressZeroIsBlackTextWithoutABarAndFullIsWhiteOnGreen) {
  ui::ResetForTests();
  SetProgress({0, 1000});
  Cell empty(TorrentListView, 0, 70, 17);
  EXPECT_TRUE(Controls_DrawProgressCell(empty.paint));
  EXPECT_EQ(empty.Count(kGreen), 0);
  EXPECT_GT(empty.Dark(), 0);

  Cell full(TorrentListView, 1, 70, 17);
  EXPECT_TRUE(Controls_DrawProgressCell(full.paint));
  // The area (x 1 .. 69, y 1 .. 14) is green but for the white text; the rest of the cell
  // keeps the list's background.
  int green = 0, text = 0;
  for (int y = 1; y <= 14; ++y)
    for (int x = 1; x <= 69; ++x) {
      green += full.image.Pixel(x, y) == kGreen;
      text += full.image.Pixel(x, y) == 0xFFFFFFFFu;
    }
  EXPECT_EQ(green + text, 69 * 14);
  EXPECT_GT(text, 0);
  EXPECT_EQ(full.Dark(), 0);
  EXPECT_EQ(full.image.Pixel(0, 5), kListBackground);
  EXPECT_EQ(full.image.Pixel(5, 0), kListBackground);
  EXPECT_EQ(full.image.Pixel(5, 15), kListBackground);
}

TEST(OwnerDrawnCells, ProgressChangeAsksForOneMoreRedrawAndARowPastTheListDrawsZero) {
  ui::ResetForTests();
  SetProgress({453});
  Cell c(TorrentListView, 0, 70, 17);
  Controls_DrawProgressCell(c.paint);
  int redraws = 0;
  for (const ui::Change& ch : ui::TakeChanges()) redraws += ch.kind == ui::Change::RowRedraw;
  EXPECT_EQ(redraws, 1);
  Controls_DrawProgressCell(c.paint);
  redraws = 0;
  for (const ui::Change& ch : ui::TakeChanges()) redraws += ch.kind == ui::Change::RowRedraw;
  EXPECT_EQ(redraws, 0);
  // Bar of round(453 * 69 / 1000) = 31 pixels from x = 1.
  EXPECT_EQ(c.image.Pixel(1, 2), kGreen);
  EXPECT_EQ(c.image.Pixel(32, 2), kListBackground);

  Cell past(TorrentListView, 5, 70, 17);
  EXPECT_TRUE(Controls_DrawProgressCell(past.paint));
  EXPECT_EQ(past.Count(kGreen), 0);
  EXPECT_GT(past.Dark(), 0);
}

TEST(OwnerDrawnCells, BusyLockLeavesCellsBlankAndAsksForOneRedrawOnly) {
  SetProgress({500, 500, 500});
  {
    Holder h(GuiProgressMutex);
    Cell a(TorrentListView, 0, 70, 17), b(TorrentListView, 1, 70, 17);
    EXPECT_FALSE(Controls_DrawProgressCell(a.paint));
    EXPECT_TRUE(Controls_DrawProgressCell(b.paint));
    EXPECT_EQ(a.White(), 70 * 17);
    EXPECT_EQ(b.White(), 70 * 17);
  }
  Cell c(TorrentListView, 2, 70, 17);
  EXPECT_TRUE(Controls_DrawProgressCell(c.paint));
  EXPECT_GT(c.Count(kGreen), 0);

  FilesItemData = {Block(3, {0b111, 0, 0, 0})};
  {
    Holder h(FilesItemDataMutex);
    Cell f(FilesListView, 0, 101, 17), g(FilesListView, 0, 101, 17);
    EXPECT_FALSE(Controls_DrawFilePieces(f.paint));
    EXPECT_TRUE(Controls_DrawFilePieces(g.paint));
    EXPECT_EQ(f.Count(kGreen), 0);
  }
}

TEST(OwnerDrawnCells, FilePiecesSegmentsAndColumnsOnTheCell) {
  // A 101-pixel cell has a 100-pixel area; pieces 0 and 2 of 3.
  FilesItemData = {Block(3, {0b101, 0, 0, 0}), {}, Block(2000000000, {0xFF})};
  Cell c(FilesListView, 0, 101, 17);
  EXPECT_TRUE(Controls_DrawFilePieces(c.paint));
  for (int x = 1; x <= 34; ++x) EXPECT_EQ(c.image.Pixel(x, 1), kGreen) << x;
  EXPECT_EQ(c.image.Pixel(35, 1), kListBackground);
  EXPECT_EQ(c.image.Pixel(66, 7), kListBackground);
  for (int x = 67; x <= 100; ++x) EXPECT_EQ(c.image.Pixel(x, 13), kGreen) << x;
  EXPECT_EQ(c.image.Pixel(50, 0), kListBackground);
  EXPECT_EQ(c.image.Pixel(50, 14), kListBackground);
  EXPECT_EQ(c.Count(kGreen), 68 * 14);

  // No item data, or a count asking for more than the cap: nothing drawn.
  Cell none(FilesListView, 1, 101, 17), huge(FilesListView, 2, 101, 17),
      gone(FilesListView, 9, 101, 17);
  EXPECT_TRUE(Controls_DrawFilePieces(none.paint));
  EXPECT_TRUE(Controls_DrawFilePieces(huge.paint));
  EXPECT_TRUE(Controls_DrawFilePieces(gone.paint));
  EXPECT_EQ(none.White() + huge.White() + gone.White(), 3 * 101 * 17);

  // A thousand pieces, one missing, in 100 columns: 99 lit columns.
  std::vector<uint8_t> bits(128, 0xFF);
  bits[537 / 8] &= static_cast<uint8_t>(~(1 << (537 % 8)));
  FilesItemData = {Block(1000, bits)};
  Cell many(FilesListView, 0, 101, 17);
  Controls_DrawFilePieces(many.paint);
  EXPECT_EQ(many.Count(kGreen), 99 * 14);
  EXPECT_EQ(many.image.Pixel(1 + 53, 5), kListBackground);
  FilesItemData.clear();
}

TEST(OwnerDrawnCells, BlockStatesDarkLightAndEmpty) {
  PiecesItemData = {Block(4, {2, 1, 0, 2})};
  Cell c(PieceListView, 0, 101, 17);
  EXPECT_TRUE(Controls_DrawPieceBlocks(c.paint));
  EXPECT_EQ(c.image.Pixel(1, 5), kGreen);
  EXPECT_EQ(c.image.Pixel(30, 5), kLight);
  EXPECT_EQ(c.image.Pixel(60, 5), kListBackground);
  EXPECT_EQ(c.image.Pixel(90, 5), kGreen);
  // Column mode: a column of a requested and a received block is light.
  std::vector<uint8_t> states(200, 2);
  states[0] = 1;
  PiecesItemData = {Block(200, states)};
  Cell col(PieceListView, 0, 101, 17);
  Controls_DrawPieceBlocks(col.paint);
  EXPECT_EQ(col.image.Pixel(1, 5), kLight);
  EXPECT_EQ(col.image.Pixel(2, 5), kGreen);
  PiecesItemData.clear();
}
