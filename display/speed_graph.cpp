/*
 * Draws the download and upload histories as two curves in one framed, labelled picture.
 * SpeedGraph_Draw sizes the image, copies the newest samples the chosen scale can use and calls
 * SpeedGraph_Render, which gets scale, maximum, label, grid dashes and curve segments from the
 * helpers and paints them. Both curves share one maximum, so their heights can be compared. The
 * histories are read without a lock, so drawing belongs on the thread that fills them.
 */
#include "display/speed_graph.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "core/service_thread.h"
#include "display/refresh.h"
#include "common/ids.h"
#include "gui/layout.h"
#include "platform/text.h"
#include "platform/ui/ui.h"

// The second number has to match the n / 100 step that SpeedGraph_Plot works out itself, as
// SpeedGraph_Draw uses it to decide how many samples to copy: 3000 goes with 30. An unknown index
// gets the 100-sample scale.
SpeedScale SpeedGraph_Scale(int index) {
  switch (index) {
    case 1: return {600, 6, "1 минута."};
    case 2: return {3000, 30, "5 минут."};
    case 3: return {36000, 360, "1 час."};
    default: return {100, 1, "10 секунд."};
  }
}

int64_t SpeedGraph_Max(std::span<const int32_t> down, std::span<const int32_t> up, int n) {
  int64_t m = 0;
  const size_t take = n < 0 ? 0 : static_cast<size_t>(n) + 2;
  for (auto h : {down, up})
    for (size_t i = 0; i < h.size() && i < take; ++i) m = std::max<int64_t>(m, h[i]);
  // Adds 2.5 percent of headroom, so 2000 becomes 2050. A quiet graph gets 1024, which labels as 1
  // and keeps the plot from dividing by zero.
  return m < 1000 ? 1024 : m + m / 40;
}

ScaleLabel SpeedGraph_Label(int64_t m) {
  static const char* const kUnits[] = {"КБ", "МБ", "ГБ", "ТБ"};
  int64_t v = m;
  for (const char* unit : kUnits) {
    v /= 1024;
    // Stopping below 1000 keeps the number to three digits: 1100000 first gives 1074, which is too
    // long, and then 1 in the next unit.
    if (v < 1000) return {plat::Decimal(v), unit};
  }
  return {};
}

std::vector<BarBox> SpeedGraph_Grid(int w, int b) {
  std::vector<BarBox> dashes;
  // Nine vertical lines at most; a page too narrow for a positive step gets the first only.
  const float s = static_cast<float>(w - 70) / 9.3333f;
  for (int k = 1; k <= 9; ++k) {
    float at = 30.0f + static_cast<float>(k) * s;
    if (k > 1 && !(s > 0 && at < static_cast<float>(w - 40))) break;
    const int x = static_cast<int>(std::lround(at));
    int y = 11;
    for (; y <= b - 4; y += 8) dashes.push_back({x, y, 1, 4});
    int r = (b - y) % 8;
    if (r >= 1 && r <= 4) dashes.push_back({x, b - r, 1, r});
  }
  const float t = static_cast<float>(b - 10) / 4.0f;
  for (int k = 1; k <= 3; ++k) {
    float at = 10.0f + static_cast<float>(k) * t;
    if (k > 1 && !(t > 0 && at < static_cast<float>(b))) break;
    const int y = static_cast<int>(std::lround(at));
    int x = 31;
    for (; x <= w - 16; x += 8) dashes.push_back({x, y, 4, 1});
    // x is already past w - 40 here, so the remainder is zero or negative and adding 4 turns it
    // into a length: w 350 leaves the loop at x 335, -25 % 8 is -1, and a dash of 3 is added at
    // 335.
    int r = ((w - 40) - x) % 8 + 4;
    if (r >= 1 && r <= 4) dashes.push_back({w - 12 - r, y, r, 1});
  }
  return dashes;
}

std::vector<GraphSegment> SpeedGraph_Plot(std::span<const int32_t> history, int x0, int y0,
                                          int p, int b, int64_t m, int n) {
  std::vector<GraphSegment> out;
  if (n <= 0 || m <= 0) return out;
  const double d = static_cast<double>(p - 4) / n;
  const int k = std::max(1, n / 100);
  const int64_t h = b - y0 - 1;
  if (d <= 0 || h < 1) return out;
  const int64_t c = static_cast<int64_t>(history.size());
  if (c == 0) return out;
  int64_t s = c - 1;
  if (c > n) s = n + k >= c ? c - 2 : n + k;
  if (s <= 0) return out;
  // x of the sample at index i; the newest (index 0) sits at the right end of the plot.
  const double right = x0 + p - 2;
  auto xAt = [&](int64_t i) { return right - d * static_cast<double>(i); };
  double prevX = xAt(s);
  int prevY = b - 1;
  int64_t sum = 0;
  int count = 0;
  for (int64_t i = s - 1; i >= 0; --i) {
    sum += history[static_cast<size_t>(i)];
    ++count;
    const double x = xAt(i);
    // A point needs k samples, grouped from the old end, so up to k - 1 of the newest ones are
    // left out until their group is full.
    if (count < k) continue;
    const int64_t a = sum / k;
    const int64_t above = std::max<int64_t>(0, m - a);
    // With y0 10, b 111 and m 2050, h is 100: a mean of 1025 lands on row 60, 0 on row 110 just
    // above the bottom line, and m or more on row 10.
    int64_t y = y0 + (above * h + m - 1) / m;
    y = std::clamp<int64_t>(y, y0, b - 1);
    // Leaves out segments that start left of the plot. With n 100, p 404 and x0 30 a long history
    // starts at x 28, so its first drawn segment begins at 32.
    if (prevX >= x0)
      out.push_back({static_cast<int>(std::lround(x)), static_cast<int>(y),
                     static_cast<int>(std::lround(prevX)), prevY});
    prevX = x;
    prevY = static_cast<int>(y);
    sum = 0;
    count = 0;
  }
  return out;
}

// ---- drawing ------------------------------------------------------------------------------

SpeedGraphState SpeedGraphImage;

ui::Font SpeedGraph_Font() { return ui::Font{}; }

void SpeedGraph_Render(ui::Image& image, std::span<const int32_t> down,
                       std::span<const int32_t> up, int scaleIndex) {
  const int w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return;
  const SpeedScale scale = SpeedGraph_Scale(scaleIndex);
  const int64_t m = SpeedGraph_Max(down, up, scale.Samples);
  const ui::Font font = SpeedGraph_Font();
  const uint32_t text = 0xFF000000u | kGraphText;
  image.Fill(0, 0, w, h, 0xFF000000u | kGraphBackground);
  const int t = ui::Image::TextExtent("aAр8", font).height;

  const ScaleLabel label = SpeedGraph_Label(m);
  if (!label.Value.empty())
    image.Text(28 - ui::Image::TextExtent(label.Value, font).width, 8, label.Value, text, font);

  const int b = h - t - 4;
  image.Fill(30, 10, w - 40, 1, text);
  image.Fill(30, b, w - 40, 1, text);
  image.Fill(30, 10, 1, b - 10, text);
  image.Fill(w - 11, 10, 1, b - 10, text);

  image.Text(30, b, std::string("Шаг сетки: ") + scale.Caption, text, font);

  // Reads upwards, centred on the plot's height; its foot is at (b + 10) / 2 + width / 2.
  const std::string unit = label.Unit + "/с";
  const int unitWidth = ui::Image::TextExtent(unit, font).width;
  const int foot = (b + 10) / 2 + unitWidth / 2;
  image.TextUp(24 - t, foot - unitWidth, unit, text, font);

  image.Text(28 - ui::Image::TextExtent("0", font).width, b - t, "0", text, font);

  for (const BarBox& dash : SpeedGraph_Grid(w, b))
    image.Fill(dash.X, dash.Y, dash.W, dash.H, 0xFF000000u | kGraphGrid);

  const int x0 = 30, y0 = 10, p = w - 40;
  // Drawn last, so the curves lie over the grid, and upload over download where they cross.
  for (auto [history, colour] : {std::pair{down, kGraphDown}, std::pair{up, kGraphUp}})
    for (const GraphSegment& s : SpeedGraph_Plot(history, x0, y0, p, b, m, scale.Samples))
      image.Line(s.X1, s.Y1, s.X2, s.Y2, 0xFF000000u | colour);
}

void SpeedGraph_Draw(SpeedGraphState& st, int pageWidth, int pageHeight) {
  const int w = static_cast<int16_t>(pageWidth - 4), h = static_cast<int16_t>(pageHeight - 30);
  if (st.Drawing.Pixels().empty() || w != st.LastWidth || h != st.LastHeight) {
    if (w <= 0 || h <= 0) return;
    st.Drawing = ui::Image(w, h);
    st.LastWidth = w;
    st.LastHeight = h;
  }
  const int index = MainWindowLayout.Speed_CoboBox.load(std::memory_order_relaxed);
  const SpeedScale scale = SpeedGraph_Scale(index);
  // Only the samples the scale can show are copied out of the histories.
  const size_t take = static_cast<size_t>(scale.Samples + scale.PerPoint + 2);
  auto head = [take](const std::deque<int32_t>& h) {
    return std::vector<int32_t>(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(take, h.size())));
  };
  const std::vector<int32_t> down = head(DownSpeedHistory), up = head(UpSpeedHistory);
  SpeedGraph_Render(st.Drawing, down, up, index);
  ui::SetControlPicture(SpeedGraph, st.Drawing);
}

void OutGui_DrawSpeedGraph() {
  SpeedGraph_Draw(SpeedGraphImage, DetailPageWidth.load(std::memory_order_relaxed),
                  DetailPageHeight.load(std::memory_order_relaxed));
}
