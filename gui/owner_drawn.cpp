#include "gui/owner_drawn.h"

#include <algorithm>

#include "platform/text.h"

bool Controls_TestBit(const uint8_t* bytes, int64_t i) {
  if (!bytes || i < 0) return false;
  return (bytes[i / 8] >> (i % 8)) & 1;
}

int OwnerDrawn_ProgressWidth(int w, int progress) {
  if (w <= 0 || progress <= 0) return 0;
  int64_t p = std::min(progress, 1000);
  return static_cast<int>(std::min<int64_t>(w, (p * w + 500) / 1000));
}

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
  if (w <= 0 || n <= 0) return {};
  return n < w ? Segments(w, n, shadeOf) : Columns(w, n, shadeOf);
}

}  // namespace

std::vector<CellMark> OwnerDrawn_FileMarks(int w, int64_t n, const uint8_t* bits) {
  if (!bits) return {};
  return Marks(w, n, [&](int64_t from, int64_t to) -> uint8_t {
    for (int64_t j = from; j < to; ++j)
      if (!Controls_TestBit(bits, j)) return 0;
    return 2;
  });
}

std::vector<CellMark> OwnerDrawn_BlockMarks(int w, int64_t b, const uint8_t* states) {
  if (!states) return {};
  return Marks(w, b, [&](int64_t from, int64_t to) -> uint8_t {
    uint8_t lowest = 3;
    for (int64_t j = from; j < to; ++j)
      if (states[j] <= 2) lowest = std::min(lowest, states[j]);
    return lowest == 3 ? 0 : lowest;
  });
}
