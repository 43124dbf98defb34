/*
 * Draws boxes, lines and text into a buffer of ARGB pixels held row by row. Lines go through
 * SetPixel and outlines through Fill, while text is handed to one process-wide backend that can be
 * replaced at run time. A caller takes its own shared_ptr to that backend under a mutex and draws
 * after releasing it, so a swap cannot destroy a backend that is still drawing.
 */
#include "platform/ui/image.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/ui/ui.h"

namespace ui {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count
// as one character.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

class SoftwareText : public ImageBackend {
 public:
  void DrawText(Image& image, int x, int y, const std::string& text, uint32_t argb,
                const Font& font, bool up) override {
    int cw = SoftwareCellWidth(font), ch = std::max(1, font.pixelSize);
    int k = 0;
    size_t total = CodePoints(text);
    for (size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // The lead byte gives the sequence length: 0x41 is 1 byte, 0xC3 is 2, 0xE2 is 3 and 0xF0 is
      // 4.
      size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (c != ' ') {
        if (!up) {
          image.Fill(x + k * cw + 1, y + 1, cw - 2, ch - 2, argb);
        } else {
          // Read bottom to top: the first character sits lowest.
          int cy = y + static_cast<int>(total - 1 - k) * cw;
          image.Fill(x + 1, cy + 1, ch - 2, cw - 2, argb);
        }
      }
      ++k;
      i += len;
    }
  }
  TextSize Extent(const std::string& text, const Font& font) override {
    return {static_cast<int>(CodePoints(text)) * SoftwareCellWidth(font), std::max(1, font.pixelSize)};
  }
};

// Allocated once and not destroyed, so a thread still drawing at process exit finds a live mutex.
std::mutex& BackendMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<ImageBackend>& Backend() {
  static auto* b = new std::shared_ptr<ImageBackend>(std::make_shared<SoftwareText>());
  return *b;
}
std::shared_ptr<ImageBackend> CurrentBackend() {
  std::lock_guard lk(BackendMu());
  return Backend();
}

}  // namespace

// Six tenths of the pixel size, rounded: 11 gives (66 + 5) / 10 = 7. The minimum of 3 leaves a box
// one pixel wide inside the cell.
int SoftwareCellWidth(const Font& font) { return std::max(3, (font.pixelSize * 6 + 5) / 10); }

std::shared_ptr<ImageBackend> SetImageBackend(std::shared_ptr<ImageBackend> backend) {
  if (!backend) backend = std::make_shared<SoftwareText>();
  std::lock_guard lk(BackendMu());
  // The swap leaves the previous backend in the parameter, which is then returned to the caller.
  std::swap(Backend(), backend);
  return backend;
}

Image::Image(int width, int height, uint32_t fill)
    : width_(std::max(0, width)), height_(std::max(0, height)),
      pixels_(static_cast<size_t>(width_) * static_cast<size_t>(height_), fill) {}

uint32_t Image::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  return pixels_[static_cast<size_t>(y) * width_ + x];
}

void Image::SetPixel(int x, int y, uint32_t argb) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[static_cast<size_t>(y) * width_ + x] = argb;
}

void Image::Fill(int x, int y, int width, int height, uint32_t argb) {
  int x0 = std::max(0, x), y0 = std::max(0, y);
  // x1 and y1 are exclusive ends: x 5 with width 3 covers columns 5, 6 and 7.
  int x1 = std::min(width_, x + std::max(0, width)), y1 = std::min(height_, y + std::max(0, height));
  for (int yy = y0; yy < y1; ++yy)
    std::fill(pixels_.begin() + static_cast<size_t>(yy) * width_ + x0,
              pixels_.begin() + static_cast<size_t>(yy) * width_ + x1, argb);
}

void Image::Outline(int x, int y, int width, int height, uint32_t argb) {
  // With a width of 0 the right edge would otherwise be drawn at x - 1, outside the box.
  if (width <= 0 || height <= 0) return;
  Fill(x, y, width, 1, argb);
  Fill(x, y + height - 1, width, 1, argb);
  Fill(x, y, 1, height, argb);
  Fill(x + width - 1, y, 1, height, argb);
}

void Image::Line(int x1, int y1, int x2, int y2, uint32_t argb) {
  // Bresenham; the far end clipped pixel by pixel.
  int dx = std::abs(x2 - x1), sx = x1 < x2 ? 1 : -1;
  int dy = -std::abs(y2 - y1), sy = y1 < y2 ? 1 : -1;
  int err = dx + dy;
  // Bounds the work for a far-off end: the line stops after 40000 pixels.
  for (int guard = 0; guard < 40000; ++guard) {
    SetPixel(x1, y1, argb);
    if (x1 == x2 && y1 == y2) break;
    int e2 = 2 * err;
    // From 0,0 to 4,2 the error starts at 2, and the pixels are 0,0; 1,1; 2,1; 3,2; 4,2.
    if (e2 >= dy) {
      err += dy;
      x1 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y1 += sy;
    }
  }
}

void Image::Text(int x, int y, const std::string& text, uint32_t argb, const Font& font) {
  if (text.empty() || pixels_.empty()) return;
  CurrentBackend()->DrawText(*this, x, y, text, argb, font, false);
}

void Image::TextUp(int x, int y, const std::string& text, uint32_t argb, const Font& font) {
  if (text.empty() || pixels_.empty()) return;
  CurrentBackend()->DrawText(*this, x, y, text, argb, font, true);
}

TextSize Image::TextExtent(const std::string& text, const Font& font) {
  if (text.empty()) return {0, std::max(1, font.pixelSize)};
  return CurrentBackend()->Extent(text, font);
}

void SetControlPicture(int control, const Image& image) {
  // The receiver drops a buffer whose length is not width times height, so code that resizes
  // Pixels() gets no picture shown.
  SetControlBitmap(control, image.Width(), image.Height(), image.Pixels());
}

}  // namespace ui
