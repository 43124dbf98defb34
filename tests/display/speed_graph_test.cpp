// Geometry of the speed graph: scales, the scale top and label, the grid and the curve.
#include "display/speed_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

TEST(SpeedGraph, ScalesAndCaptions) {
  struct Case { int index, n, k; const char* caption; } cases[] = {
      {0, 100, 1, "10 секунд."}, {1, 600, 6, "1 минута."}, {2, 3000, 30, "5 минут."},
      {3, 36000, 360, "1 час."}, {7, 100, 1, "10 секунд."}};
  for (auto c : cases) {
    SpeedScale s = SpeedGraph_Scale(c.index);
    EXPECT_EQ(s.Samples, c.n);
    EXPECT_EQ(s.PerPoint, c.k);
    EXPECT_STREQ(s.Caption, c.caption);
  }
}

TEST(SpeedGraph, ScaleTopAndLabel) {
  std::vector<int32_t> none;
  EXPECT_EQ(SpeedGraph_Max(none, none, 100), 1024);
  std::vector<int32_t> small = {999};
  EXPECT_EQ(SpeedGraph_Max(small, none, 100), 1024);
  std::vector<int32_t> k1 = {1000};
  EXPECT_EQ(SpeedGraph_Max(none, k1, 100), 1025);
  std::vector<int32_t> two(5, 0);
  two[3] = 2000000;
  EXPECT_EQ(SpeedGraph_Max(two, none, 100), 2050000);
  // Only the first N + 2 values count.
  std::vector<int32_t> late(103, 0);
  late[101] = 5000;
  EXPECT_EQ(SpeedGraph_Max(late, none, 100), 5125);
  late[101] = 0;
  late[102] = 5000;
  EXPECT_EQ(SpeedGraph_Max(late, none, 100), 1024);

  struct Case { int64_t m; const char* value; const char* unit; } labels[] = {
      {1024, "1", "КБ"}, {1023 * 1000, "999", "КБ"}, {1024 * 1000, "0", "МБ"},
      {1024 * 1024, "1", "МБ"},
      {2050000, "1", "МБ"}, {int64_t{3} << 30, "3", "ГБ"}, {int64_t{5} << 40, "5", "ТБ"},
      {int64_t{1000} << 40, "", ""}};
  for (auto c : labels) {
    ScaleLabel l = SpeedGraph_Label(c.m);
    EXPECT_EQ(l.Value, c.value) << c.m;
    EXPECT_EQ(l.Unit, c.unit) << c.m;
  }
}

TEST(SpeedGraph, GridHasNineVerticalAndThreeHorizontalDashedLinesInsideTheFrame) {
  const int w = 600, b = 283;
  auto dashes = SpeedGraph_Grid(w, b);
  std::vector<int> xs, ys;
  for (const BarBox& d : dashes) {
    EXPECT_GE(d.X, 31);
    EXPECT_LE(d.X + d.W - 1, w - 13);
    EXPECT_GE(d.Y, 11);
    EXPECT_LE(d.Y + d.H - 1, b - 1);
    if (d.W == 1 && std::find(xs.begin(), xs.end(), d.X) == xs.end()) xs.push_back(d.X);
    if (d.H == 1 && std::find(ys.begin(), ys.end(), d.Y) == ys.end()) ys.push_back(d.Y);
  }
  ASSERT_EQ(xs.size(), 9u);
  EXPECT_EQ(xs.front(), 87);  // 30 + 530 / 9.3333
  EXPECT_EQ(ys, (std::vector<int>{78, 147, 215}));
  // A vertical line's dashes run from y = 11 in steps of 8, the last one cut at the frame.
  std::vector<BarBox> first;
  for (const BarBox& d : dashes)
    if (d.X == 87 && d.W == 1) first.push_back(d);
  EXPECT_EQ(first.front(), (BarBox{87, 11, 1, 4}));
  EXPECT_EQ(first.back(), (BarBox{87, 275, 1, 4}));
  // With the frame three pixels below a dash start, the last dash is cut to end at b - 1.
  auto cut = SpeedGraph_Grid(w, 286);
  auto last = std::find_if(cut.rbegin(), cut.rend(), [](const BarBox& d) { return d.W == 1; });
  EXPECT_EQ(*last, (BarBox{xs.back(), 283, 1, 3}));
}

TEST(SpeedGraph, GridOnATinyPageEnds) {
  for (int w : {-10, 0, 40, 69, 70, 71}) {
    for (int b : {-5, 0, 10, 11, 30}) {
      auto dashes = SpeedGraph_Grid(w, b);
      EXPECT_LT(dashes.size(), 100u) << w << " " << b;
    }
  }
}

TEST(SpeedGraph, CurveNewestAtTheRightFewerSamplesStartFurtherRight) {
  const int w = 600, x0 = 30, y0 = 10, p = w - 40, b = 283;
  const int64_t m = 1024;
  const double d = (p - 4) / 100.0;
  // Two samples: one segment rising from the baseline one step left of the newest.
  std::vector<int32_t> two = {1024, 0};
  auto segs = SpeedGraph_Plot(two, x0, y0, p, b, m, 100);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], (GraphSegment{w - 12, 10, static_cast<int>(std::lround(w - 12 - d)), b - 1}));

  // 50 samples: the curve starts at W - 12 - d * 49.
  std::vector<int32_t> fifty(50, 0);
  segs = SpeedGraph_Plot(fifty, x0, y0, p, b, m, 100);
  ASSERT_EQ(segs.size(), 49u);
  EXPECT_EQ(segs.front().X2, static_cast<int>(std::lround(w - 12 - d * 49)));
  EXPECT_EQ(segs.back().X1, w - 12);
  for (const GraphSegment& s : segs) EXPECT_EQ(s.Y1, b - 1);

  // A full history: no baseline segment (it would start left of the plot), 100 segments from
  // x = 32 to W - 12, every y inside the plot.
  std::vector<int32_t> full(300);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<int32_t>(i * 37 % 1024);
  segs = SpeedGraph_Plot(full, x0, y0, p, b, m, 100);
  ASSERT_EQ(segs.size(), 100u);
  EXPECT_EQ(segs.front().X2, 32);
  EXPECT_EQ(segs.back().X1, w - 12);
  for (const GraphSegment& s : segs) {
    EXPECT_GE(std::min(s.Y1, s.Y2), y0);
    EXPECT_LE(std::max(s.Y1, s.Y2), b - 1);
  }

  EXPECT_TRUE(SpeedGraph_Plot({}, x0, y0, p, b, m, 100).empty());
  std::vector<int32_t> one = {5};
  EXPECT_TRUE(SpeedGraph_Plot(one, x0, y0, p, b, m, 100).empty());
  // A plot with no room draws nothing.
  EXPECT_TRUE(SpeedGraph_Plot(full, x0, y0, 4, b, m, 100).empty());
  EXPECT_TRUE(SpeedGraph_Plot(full, x0, y0, p, y0 + 1, m, 100).empty());
}

TEST(SpeedGraph, CurveOnLongerScalesAveragesSamplesPerPoint) {
  // Scale 1: six samples per point; the values are whole multiples of the top.
  const int x0 = 30, y0 = 10, p = 560, b = 283;
  std::vector<int32_t> h(620, 0);
  for (int i = 0; i < 6; ++i) h[static_cast<size_t>(i)] = 600;  // newest point: the mean 600
  auto segs = SpeedGraph_Plot(h, x0, y0, p, b, 600, 600);
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.back().X1, x0 + p - 2);
  EXPECT_EQ(segs.back().Y1, y0);
  // 606 samples make 101 points; the first lies left of the plot, so no segment reaches it.
  EXPECT_EQ(segs.size(), 100u);
}
