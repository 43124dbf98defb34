/*
 * Turns piece maps and a few torrent figures into two bar pictures, and redraws a bar only when
 * its input has changed. PieceBars_Draw works out each bar's extra value, compares it and the map
 * with that bar's cache and, on a difference, has DrawBar paint outline, background and the boxes
 * from PieceBars_Marks. Both bars are painted in turn into one shared image, so each goes to its
 * control before the next is painted.
 */
#include "display/piece_bars.h"

#include <algorithm>

#include "core/service_thread.h"
#include "display/refresh.h"
#include "common/ids.h"
#include "platform/ui/ui.h"

// The sign is tested before the cast, as a negative index would become a huge unsigned byte
// number. Piece 10 reads bit 2 of byte 1.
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
      // With w 10 and n 25 the first column ends at 3 and takes pieces 0 to 2, the second ends at
      // 5 and takes 3 and 4. The lower bound j + 1 keeps a column from being empty when there are
      // fewer pieces than columns.
      int64_t end = std::max(j + 1, (x * n + w - 1) / w);
      bool missing = false;
      for (int64_t k = j; k < end && !missing; ++k)
        missing = k >= n || !PieceBars_Has(map, bytes, k);
      j = end;
      if (!missing) marks.push_back({static_cast<int>(x), 1, 1, height});
    }
    return marks;
  }
  // With w 10 and n 3 the boxes are 4 wide and start at 0, 4 and 7; rounding both values up leaves
  // no gap between neighbours, which may share a column.
  const int width = static_cast<int>((w + n - 1) / n);
  for (int64_t j = 0; j < n; ++j) {
    if (PieceBars_Has(map, bytes, j))
      marks.push_back({static_cast<int>((j * w + n - 1) / n), 1, width, height});
  }
  return marks;
}

int PieceBars_ProgressPerMille(int64_t total, int64_t done) {
  if (done <= 0) return 0;
  // A quotient of 0 means the total is 0 or less than what is done; leaving here also keeps a zero
  // total out of the division below. Total 3 with 2 done gives 666.7, rounded to 667.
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

// ---- drawing ------------------------------------------------------------------------------

PieceBarsState PieceBars;

namespace {

constexpr uint32_t Opaque(uint32_t rgb) { return 0xFF000000u | rgb; }

// The shared drawing of both bars; the progress bar has shorter marks, a line and a strip.
int DrawBar(ui::Image& image, bool empty, uint32_t background, const std::vector<uint8_t>* map,
            int64_t n, bool progress, int p) {
  const int w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return 0;
  image.Fill(0, 0, w, h, Opaque(kBarOutline));
  image.Fill(1, 1, w - 2, h - 2, Opaque(background));
  if (empty) return 1;
  const int inner = w - 2;
  const int markHeight = progress ? kProgressMarkHeight : h - 2;
  const uint8_t* bits = map ? map->data() : nullptr;
  const size_t bytes = map ? map->size() : 0;
  for (const BarBox& b : PieceBars_Marks(inner, markHeight, bits, bytes, n))
    image.Fill(b.X, b.Y, b.W, b.H, Opaque(kBarPiece));
  if (progress) {
    // The marks end at row 17, so the line at 18 and the strip in rows 19 to 22 stay clear of them
    // and of the outline in row 23 of a 24-pixel bar.
    image.Fill(1, 18, inner, 1, Opaque(kBarProgressLine));
    image.Fill(1, 19, PieceBars_StripWidth(p, inner), 4, Opaque(kBarProgressStrip));
  }
  return 1;
}

// Whether the piece bytes of two maps differ (sizes count too).
bool MapDiffers(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int64_t n) {
  if (a.size() != b.size()) return true;
  size_t held = std::min(a.size(), static_cast<size_t>((std::max<int64_t>(n, 0) + 7) / 8));
  return !std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(held), b.begin());
}

}  // namespace

int OutGui_DrawProgressBar(ui::Image& image, int p, const std::vector<uint8_t>* map, int64_t n) {
  const bool empty = p < 0;
  if (!empty && !map) return 0;
  return DrawBar(image, empty, kBarBackground, map, n, true, p);
}

int OutGui_DrawAvailabilityBar(ui::Image& image, int background, const std::vector<uint8_t>* map,
                               int64_t n) {
  return DrawBar(image, background == -1, background == 1 ? kBarPink : kBarBackground, map, n,
                 false, 0);
}

void PieceBars_Draw(PieceBarsState& st, const TorrentDetails* d, int mode, int found,
                    int pageWidth) {
  const int w = static_cast<int16_t>(pageWidth - 138);
  const bool widthChanged = w > 0 && w != st.LastBarWidth;
  // Without a usable width an existing image is kept and painted again at its old size; only when
  // there is none does the call end here.
  if (widthChanged || st.Drawing.Pixels().empty()) {
    if (w <= 0) return;
    st.Drawing = ui::Image(w, kBarHeight);
  }
  struct Bar {
    BarCache& cache;
    int control;
    bool progress;
  } bars[] = {{st.Downloaded, DownloadedBar, true}, {st.Availability, AvailabilityBar, false}};
  for (Bar& bar : bars) {
    bool drawn = false;
    if (d && found) {
      const std::vector<uint8_t>& map = bar.progress ? d->Bitfield : d->AvailabilityMap;
      const int extra = bar.progress ? PieceBars_ProgressPerMille(d->TotalSize, d->BytesDone)
                                     : PieceBars_Background(d->State, d->ActiveSeeds,
                                                            d->ActivePeers);
      BarCache& c = bar.cache;
      const bool mapChanged = MapDiffers(map, c.Map, d->PieceCount);
      // An equal map is not enough to skip the drawing: the piece count changes the geometry, and
      // the extra value changes the strip or the background.
      if (widthChanged || w <= 0 || c.Empty || mapChanged || c.Pieces != d->PieceCount ||
          c.Extra != extra) {
        drawn = bar.progress ? OutGui_DrawProgressBar(st.Drawing, extra, &map, d->PieceCount)
                             : OutGui_DrawAvailabilityBar(st.Drawing, extra, &map, d->PieceCount);
        if (mapChanged) c.Map = map;
        c.Empty = false;
        c.Shown = true;
        c.Pieces = d->PieceCount;
        c.Extra = extra;
      }
    } else if (!bar.cache.Empty || mode != 0 || !bar.cache.Shown) {
      // At start the general page is shown with no torrent: its bars appear empty at once.
      drawn = bar.progress ? OutGui_DrawProgressBar(st.Drawing, -1, nullptr, 0)
                           : OutGui_DrawAvailabilityBar(st.Drawing, -1, nullptr, 0);
      // The reset drops the old map and sets Empty, so the next torrent found is drawn even if its
      // data equals the last one's.
      bar.cache = BarCache{};
      bar.cache.Shown = true;
    }
    if (!drawn) continue;
    ++st.DrawCount;
    ui::SetControlPicture(bar.control, st.Drawing);
  }
  if (w > 0) st.LastBarWidth = w;
}

void OutGui_DrawPieceBars(const TorrentDetails* d, int mode, int found) {
  PieceBars_Draw(PieceBars, d, mode, found, DetailPageWidth.load(std::memory_order_relaxed));
}
