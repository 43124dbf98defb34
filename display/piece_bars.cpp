#include "display/piece_bars.h"

#include <algorithm>

int PieceBars_Has(const uint8_t* map, size_t bytes, int64_t piece) {
  if (!map || piece < 0) return 0;
  uint64_t byte = static_cast<uint64_t>(piece) / 8;
  if (byte >= bytes) return 0;
  return (map[byte] >> (piece % 8)) & 1;
}

std::vector<BarBox> PieceBars_Marks(int inner, int height, const uint8_t* map, size_t bytes,
                                    int64_t n) {
  std::vector<BarBox> marks;
  if (inner <= 0 || n <= 0) return marks;
  const int64_t w = inner;
  if (n >= w - 2) {
    // Column x takes the pieces up to the first j with j * inner / n >= x, at least one.
    int64_t j = 0;
    for (int64_t x = 1; x <= w; ++x) {
      int64_t end = std::max(j + 1, (x * n + w - 1) / w);
      bool missing = false;
      for (int64_t k = j; k < end && !missing; ++k)
        missing = k >= n || !PieceBars_Has(map, bytes, k);
      j = end;
      if (!missing) marks.push_back({static_cast<int>(x), 1, 1, height});
    }
    return marks;
  }
  const int width = static_cast<int>((w + n - 1) / n);
  for (int64_t j = 0; j < n; ++j) {
    if (PieceBars_Has(map, bytes, j))
      marks.push_back({static_cast<int>((j * w + n - 1) / n), 1, width, height});
  }
  return marks;
}

int PieceBars_ProgressPerMille(int64_t total, int64_t done) {
  if (done <= 0) return 0;
  if (total / done <= 0) return 1000;
  double p = 1000.0 / (static_cast<double>(total) / static_cast<double>(done));
  return static_cast<int>(std::clamp(p + 0.5, 0.0, 1000.0));
}

int PieceBars_StripWidth(int perMille, int inner) {
  if (inner <= 0 || perMille <= 0) return 0;
  int64_t p = std::min(perMille, 1000);
  return static_cast<int>((p * inner + 500) / 1000);
}

int PieceBars_Background(int state, int32_t activeSeeds, int32_t activePeers) {
  bool running = state == 1 || state == 2 || state == 3;
  return running && static_cast<int64_t>(activeSeeds) + activePeers <= 0 ? 1 : 0;
}
