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
