#include "display/speed_graph.h"

#include <algorithm>
#include <cmath>

#include "platform/text.h"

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
  return m < 1000 ? 1024 : m + m / 40;
}

ScaleLabel SpeedGraph_Label(int64_t m) {
  static const char* const kUnits[] = {"КБ", "МБ", "ГБ", "ТБ"};
  int64_t v = m;
  for (const char* unit : kUnits) {
    v /= 1024;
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
    if (count < k) continue;
    const int64_t a = sum / k;
    const int64_t above = std::max<int64_t>(0, m - a);
    int64_t y = y0 + (above * h + m - 1) / m;
    y = std::clamp<int64_t>(y, y0, b - 1);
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
