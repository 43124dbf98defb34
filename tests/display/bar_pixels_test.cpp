// The piece bars and the speed graph as drawn: pixels of the layer's image class (its software
// text backend, so text is deterministic), and when a bar is drawn again.
#include <gtest/gtest.h>

#include "display/piece_bars.h"
#include "core/structures.h"
#include "display/refresh.h"
#include "display/speed_graph.h"
#include "gui/controls.h"
#include "platform/ui/image.h"
#include "platform/ui/ui.h"

namespace {

constexpr uint32_t C(uint32_t rgb) { return 0xFF000000u | rgb; }

std::vector<uint8_t> Present(std::initializer_list<int> pieces, int n) {
  std::vector<uint8_t> m(static_cast<size_t>(n / 8 + 2), 0);
  for (int j : pieces) m[static_cast<size_t>(j / 8)] |= static_cast<uint8_t>(1 << (j % 8));
  return m;
}

std::vector<uint8_t> All(int n) {
  std::vector<uint8_t> m(static_cast<size_t>(n / 8 + 2), 0);
  for (int j = 0; j < n; ++j) m[static_cast<size_t>(j / 8)] |= static_cast<uint8_t>(1 << (j % 8));
  return m;
}

// Pixels of column x from row y0 to y1 inclusive all equal `argb`.
bool Column(const ui::Image& img, int x, int y0, int y1, uint32_t argb) {
  for (int y = y0; y <= y1; ++y)
    if (img.Pixel(x, y) != argb) return false;
  return true;
}

int CountColour(const ui::Image& img, int x0, int y0, int x1, int y1, uint32_t argb) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += img.Pixel(x, y) == argb;
  return n;
}

}  // namespace

TEST(BarPixels, ProgressBarMarksLineAndStrip) {
  ui::Image img(300, 24);
  auto map = Present({0, 50, 99}, 100);
  ASSERT_EQ(OutGui_DrawProgressBar(img, 500, &map, 100), 1);
  // Outline all round, the background inside.
  EXPECT_EQ(img.Pixel(0, 0), C(kBarOutline));
  EXPECT_EQ(img.Pixel(299, 23), C(kBarOutline));
  EXPECT_EQ(img.Pixel(100, 5), C(kBarBackground));
  // Piece 50: three columns from x = 149, rows 1 to 17.
  for (int x = 149; x <= 151; ++x) EXPECT_TRUE(Column(img, x, 1, 17, C(kBarPiece))) << x;
  EXPECT_EQ(img.Pixel(148, 5), C(kBarBackground));
  EXPECT_EQ(img.Pixel(152, 5), C(kBarBackground));
  // The progress line on row 18 and a strip of 149 pixels on rows 19 to 22.
  EXPECT_EQ(CountColour(img, 0, 18, 300, 19, C(kBarProgressLine)), 298);
  EXPECT_EQ(CountColour(img, 0, 19, 300, 23, C(kBarProgressStrip)), 149 * 4);
  EXPECT_EQ(img.Pixel(149, 20), C(kBarProgressStrip));
  EXPECT_EQ(img.Pixel(150, 20), C(kBarBackground));

  // No map: nothing drawn.
  ui::Image other(300, 24, 0);
  EXPECT_EQ(OutGui_DrawProgressBar(other, 500, nullptr, 100), 0);
  EXPECT_EQ(other.Pixel(0, 0), 0u);
  // Empty bar: outline and background only.
  ASSERT_EQ(OutGui_DrawProgressBar(img, -1, nullptr, 0), 1);
  EXPECT_EQ(CountColour(img, 1, 1, 299, 23, C(kBarBackground)), 298 * 22);
}

TEST(BarPixels, AvailabilityBarFillsRowsOneToTwentyTwoOnItsBackground) {
  ui::Image img(300, 24);
  auto map = All(1000);
  map[0] &= 0xFE;  // piece 0 missing: column 1 dark
  ASSERT_EQ(OutGui_DrawAvailabilityBar(img, 1, &map, 1000), 1);
  EXPECT_TRUE(Column(img, 1, 1, 22, C(kBarPink)));
  EXPECT_TRUE(Column(img, 2, 1, 22, C(kBarPiece)));
  EXPECT_TRUE(Column(img, 298, 1, 22, C(kBarPiece)));
  EXPECT_EQ(img.Pixel(299, 10), C(kBarOutline));
  // Without a map every piece counts as missing.
  ASSERT_EQ(OutGui_DrawAvailabilityBar(img, 0, nullptr, 1000), 1);
  EXPECT_EQ(CountColour(img, 1, 1, 299, 23, C(kBarBackground)), 298 * 22);
}

TEST(BarPixels, TheFirstRefreshWithoutATorrentShowsBothBarsEmpty) {
  ui::ResetForTests();
  PieceBarsState st;
  PieceBars_Draw(st, nullptr, 0, 0, 300 + 138);
  EXPECT_EQ(st.DrawCount, 2);
  for (int bar : {DownloadedBar, AvailabilityBar}) {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    ASSERT_TRUE(ui::GetControlBitmap(bar, &w, &h, &px)) << bar;
    ASSERT_EQ(w, 300);
    EXPECT_EQ(px[0], C(kBarOutline));
    EXPECT_EQ(px[static_cast<size_t>(w) * 5 + 5], C(kBarBackground));
  }
  PieceBars_Draw(st, nullptr, 0, 0, 300 + 138);
  EXPECT_EQ(st.DrawCount, 2);
}

TEST(BarPixels, BarsAreRedrawnOnlyWhenWhatTheyShowChanged) {
  ui::ResetForTests();
  PieceBarsState st;
  TorrentDetails d;
  d.State = StateSeeding;
  d.PieceCount = 100;
  d.TotalSize = 1000;
  d.BytesDone = 1000;
  d.ActiveSeeds = 1;
  d.Bitfield = All(100);
  d.AvailabilityMap = All(100);
  const int page = 300 + 138;

  PieceBars_Draw(st, &d, 0, 1, page);
  EXPECT_EQ(st.DrawCount, 2);
  int w = 0, h = 0;
  ASSERT_TRUE(ui::GetControlBitmap(DownloadedBar, &w, &h, nullptr));
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 24);
  PieceBars_Draw(st, &d, 0, 1, page);
  EXPECT_EQ(st.DrawCount, 2);

  // The last active peer leaves: only the availability bar turns pink.
  d.ActiveSeeds = 0;
  PieceBars_Draw(st, &d, 0, 1, page);
  EXPECT_EQ(st.DrawCount, 3);
  std::vector<uint32_t> px;
  ui::GetControlBitmap(AvailabilityBar, &w, &h, &px);
  EXPECT_EQ(px[static_cast<size_t>(w) * 5 + 299 - 1], C(kBarPiece));
  // A piece fewer redraws the downloaded bar alone; a new width redraws both.
  d.Bitfield[0] = 0xFE;
  PieceBars_Draw(st, &d, 0, 1, page);
  EXPECT_EQ(st.DrawCount, 4);
  PieceBars_Draw(st, &d, 0, 1, page + 10);
  EXPECT_EQ(st.DrawCount, 6);
  ui::GetControlBitmap(DownloadedBar, &w, &h, nullptr);
  EXPECT_EQ(w, 310);

  // Deselected: both bars once; the next per-second refresh draws nothing; a request does.
  PieceBars_Draw(st, nullptr, 0, 0, page + 10);
  EXPECT_EQ(st.DrawCount, 8);
  PieceBars_Draw(st, nullptr, 0, 0, page + 10);
  EXPECT_EQ(st.DrawCount, 8);
  PieceBars_Draw(st, nullptr, 1, 0, page + 10);
  EXPECT_EQ(st.DrawCount, 10);
  // A small torrent with nothing present is drawn after the empty bars.
  TorrentDetails small;
  small.State = StateDownloading;
  small.PieceCount = 3;
  small.TotalSize = 3;
  small.Bitfield = {0, 0};
  small.AvailabilityMap = {0, 0};
  PieceBars_Draw(st, &small, 0, 1, page + 10);
  EXPECT_EQ(st.DrawCount, 12);
  ui::GetControlBitmap(AvailabilityBar, &w, &h, &px);
  EXPECT_EQ(px[static_cast<size_t>(w) * 5 + 5], C(kBarPink));

  // A page too narrow: drawn every time into the last good width.
  PieceBars_Draw(st, &small, 0, 1, 100);
  PieceBars_Draw(st, &small, 0, 1, 100);
  EXPECT_EQ(st.DrawCount, 16);
  EXPECT_EQ(st.LastBarWidth, 310);
  // No image yet and no width: nothing.
  PieceBarsState fresh;
  PieceBars_Draw(fresh, &small, 1, 1, 100);
  EXPECT_EQ(fresh.DrawCount, 0);
}

namespace {

// The image `text` makes when drawn alone at x, y on the graph background.
bool SameAsText(const ui::Image& img, int x, int y, const std::string& text, bool up) {
  const ui::Font font = SpeedGraph_Font();
  const ui::TextSize ts = ui::Image::TextExtent(text, font);
  const int w = up ? ts.height : ts.width, h = up ? ts.width : ts.height;
  ui::Image ref(w, h, C(kGraphBackground));
  if (up)
    ref.TextUp(0, 0, text, C(kGraphText), font);
  else
    ref.Text(0, 0, text, C(kGraphText), font);
  int lit = 0;
  for (int yy = 0; yy < h; ++yy)
    for (int xx = 0; xx < w; ++xx) {
      if (ref.Pixel(xx, yy) != C(kGraphText)) continue;
      ++lit;
      if (img.Pixel(x + xx, y + yy) != C(kGraphText)) return false;
    }
  return lit > 0;
}

}  // namespace

TEST(GraphPixels, EmptyHistoriesShowFrameGridLabelsAndCaption) {
  ui::Image img(600, 300);
  SpeedGraph_Render(img, {}, {}, 0);
  const ui::Font font = SpeedGraph_Font();
  const int t = ui::Image::TextExtent("aAр8", font).height;
  const int b = 300 - t - 4;
  // Frame.
  EXPECT_EQ(CountColour(img, 30, 10, 570, 11, C(kGraphText)), 540);
  EXPECT_EQ(CountColour(img, 30, b, 570, b + 1, C(kGraphText)), 540);
  EXPECT_TRUE(Column(img, 30, 10, b, C(kGraphText)));
  EXPECT_TRUE(Column(img, 589, 10, b, C(kGraphText)));
  // Grid dashes inside, and no curve.
  EXPECT_EQ(img.Pixel(87, 11), C(kGraphGrid));
  EXPECT_EQ(img.Pixel(87, 15), C(kGraphBackground));
  EXPECT_EQ(CountColour(img, 0, 0, 600, 300, C(kGraphDown)), 0);
  // The label 1 right-aligned to x = 28, "КБ/с" reading upwards, "0", the caption.
  const int one = ui::Image::TextExtent("1", font).width;
  EXPECT_TRUE(SameAsText(img, 28 - one, 8, "1", false));
  const int unit = ui::Image::TextExtent("КБ/с", font).width;
  EXPECT_TRUE(SameAsText(img, 24 - t, (b + 10) / 2 + unit / 2 - unit, "КБ/с", true));
  EXPECT_TRUE(SameAsText(img, 28 - ui::Image::TextExtent("0", font).width, b - t, "0", false));
  EXPECT_TRUE(SameAsText(img, 30, b, "Шаг сетки: 10 секунд.", false));
}

TEST(GraphPixels, TwoMillionBytesASecondLabelsOneMegabyteAndDrawsBothCurves) {
  ui::Image img(600, 300);
  std::vector<int32_t> down(150, 2000000), up(150, 1000000);
  SpeedGraph_Render(img, down, up, 0);
  const ui::Font font = SpeedGraph_Font();
  const int t = ui::Image::TextExtent("aAр8", font).height;
  const int b = 300 - t - 4;
  EXPECT_TRUE(SameAsText(img, 28 - ui::Image::TextExtent("1", font).width, 8, "1", false));
  const int unit = ui::Image::TextExtent("МБ/с", font).width;
  EXPECT_TRUE(SameAsText(img, 24 - t, (b + 10) / 2 + unit / 2 - unit, "МБ/с", true));
  // Both curves are flat lines from x = 32 to W - 12.
  const int64_t m = 2050000, h = b - 11;
  const int yDown = static_cast<int>(10 + (m - 2000000) * h / m + 1);
  EXPECT_EQ(img.Pixel(300, yDown), C(kGraphDown));
  EXPECT_EQ(img.Pixel(32, yDown), C(kGraphDown));
  EXPECT_EQ(img.Pixel(588, yDown), C(kGraphDown));
  EXPECT_GT(CountColour(img, 32, 0, 589, 300, C(kGraphUp)), 500);
}
