// Geometry of the piece bars: column and box modes, the progress strip and the background.
#include "display/piece_bars.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> AllPresent(int64_t n) {
  std::vector<uint8_t> m(static_cast<size_t>(n / 8 + 2), 0);
  for (int64_t j = 0; j < n; ++j) m[j / 8] |= static_cast<uint8_t>(1 << (j % 8));
  return m;
}

void Clear(std::vector<uint8_t>& m, int64_t j) { m[j / 8] &= static_cast<uint8_t>(~(1 << (j % 8))); }

}  // namespace

TEST(PieceBarMarks, ColumnModeLightsAColumnOnlyWhenAllItsPiecesArePresent) {
  // 1,000 pieces in a 300-pixel bar (298 inner columns): column mode.
  auto map = AllPresent(1000);
  auto all = PieceBars_Marks(298, 22, map.data(), map.size(), 1000);
  ASSERT_EQ(all.size(), 298u);
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(all[i], (BarBox{static_cast<int>(i) + 1, 1, 1, 22}));

  // Piece 500 falls into column ceil(501 * 298 / 1000) = 150 only.
  Clear(map, 500);
  auto one = PieceBars_Marks(298, 22, map.data(), map.size(), 1000);
  ASSERT_EQ(one.size(), 297u);
  for (const BarBox& b : one) EXPECT_NE(b.X, 150);

  std::vector<uint8_t> none(map.size(), 0);
  EXPECT_TRUE(PieceBars_Marks(298, 22, none.data(), none.size(), 1000).empty());
}

TEST(PieceBarMarks, ColumnModeWithFewerPiecesThanColumnsLeavesTheLastOnesDark) {
  // n in [inner - 2, inner): each column takes one piece at least, so the last inner - n
  // columns run out of pieces.
  auto map = AllPresent(296);
  auto marks = PieceBars_Marks(298, 17, map.data(), map.size(), 296);
  ASSERT_EQ(marks.size(), 296u);
  EXPECT_EQ(marks.back().X, 296);
}

TEST(PieceBarMarks, BoxModeBoxesAreThreeWideAtTheCeilingOfTheirIndexPosition) {
  // 100 pieces in 298 pixels: boxes ceil(2.98) = 3 wide starting at ceil(2.98 j).
  auto map = AllPresent(100);
  auto marks = PieceBars_Marks(298, 17, map.data(), map.size(), 100);
  ASSERT_EQ(marks.size(), 100u);
  struct Case { size_t j; int x; } cases[] = {{0, 0}, {1, 3}, {2, 6}, {50, 149}, {99, 296}};
  for (auto c : cases) EXPECT_EQ(marks[c.j], (BarBox{c.x, 1, 3, 17})) << "piece " << c.j;

  Clear(map, 50);
  marks = PieceBars_Marks(298, 17, map.data(), map.size(), 100);
  EXPECT_EQ(marks.size(), 99u);
  EXPECT_EQ(marks[50].X, 152);
}

TEST(PieceBarMarks, NoPiecesOrNoMapDrawsNoMarks) {
  auto map = AllPresent(8);
  EXPECT_TRUE(PieceBars_Marks(298, 17, map.data(), map.size(), 0).empty());
  EXPECT_TRUE(PieceBars_Marks(298, 17, nullptr, 0, 8).empty());
  EXPECT_TRUE(PieceBars_Marks(0, 17, map.data(), map.size(), 8).empty());
  // A map shorter than the piece count: the pieces it lacks count as missing.
  std::vector<uint8_t> shortMap = {0xFF};
  EXPECT_EQ(PieceBars_Marks(298, 17, shortMap.data(), shortMap.size(), 16).size(), 8u);
}

TEST(PieceBarMarks, ProgressStripAndPerMille) {
  struct Case { int64_t total, done; int perMille; } cases[] = {
      {1000, 0, 0}, {1000, -5, 0}, {1000, 1000, 1000}, {1000, 2000, 1000},
      {1000, 500, 500}, {3, 1, 333}, {3, 2, 667}, {0, 0, 0}};
  for (auto c : cases)
    EXPECT_EQ(PieceBars_ProgressPerMille(c.total, c.done), c.perMille) << c.total << " " << c.done;

  EXPECT_EQ(PieceBars_StripWidth(0, 298), 0);
  EXPECT_EQ(PieceBars_StripWidth(1000, 298), 298);
  EXPECT_EQ(PieceBars_StripWidth(1200, 298), 298);
  EXPECT_EQ(PieceBars_StripWidth(500, 298), 149);
  EXPECT_EQ(PieceBars_StripWidth(-1, 298), 0);
}

TEST(PieceBarMarks, PinkOnlyWhileARunningTorrentHasNoActivePeer) {
  struct Case { int state, seeds, peers, pink; } cases[] = {
      {1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}, {2, 1, 0, 0}, {1, 0, 2, 0},
      {4, 0, 0, 0}, {5, 0, 0, 0}, {0, 0, 0, 0}};
  for (auto c : cases)
    EXPECT_EQ(PieceBars_Background(c.state, c.seeds, c.peers), c.pink) << c.state;
}
