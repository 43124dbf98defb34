// A picture in memory, drawn in device pixels, usable on any thread (one thread at a time per
// image). Pixels are 0xAARRGGBB, row by row. Boxes, outlines and lines are drawn by the layer
// itself; text goes through a backend: the toolkit bridge installs a real one, without it a plain
// software one draws each character as a box of a fixed cell (deterministic, for headless tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ui {

struct Font {
  std::string family = "DejaVu Sans";
  int pixelSize = 11;
  bool bold = false;
};

struct TextSize {
  int width = 0, height = 0;
};

class Image {
 public:
  Image() = default;
  Image(int width, int height, uint32_t fill = 0xff000000u);

  int Width() const { return width_; }
  int Height() const { return height_; }
  const std::vector<uint32_t>& Pixels() const { return pixels_; }
  std::vector<uint32_t>& Pixels() { return pixels_; }
  // Outside the image: 0.
  uint32_t Pixel(int x, int y) const;
  void SetPixel(int x, int y, uint32_t argb);

  // Boxes are x, y, width, height, clipped to the image.
  void Fill(int x, int y, int width, int height, uint32_t argb);
  void Outline(int x, int y, int width, int height, uint32_t argb);  // one pixel wide
  void Line(int x1, int y1, int x2, int y2, uint32_t argb);          // both ends included
  // Text with its top-left corner at x, y.
  void Text(int x, int y, const std::string& text, uint32_t argb, const Font& font = {});
  // Text turned by 90 degrees counter-clockwise (read bottom to top); x, y is the top-left of the
  // box it covers, which is TextExtent's height wide and width high.
  void TextUp(int x, int y, const std::string& text, uint32_t argb, const Font& font = {});
  static TextSize TextExtent(const std::string& text, const Font& font = {});

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint32_t> pixels_;
};

// Text drawing. Called on any thread; must not call back into the layer.
class ImageBackend {
 public:
  virtual ~ImageBackend() = default;
  virtual void DrawText(Image& image, int x, int y, const std::string& text, uint32_t argb,
                        const Font& font, bool up) = 0;
  virtual TextSize Extent(const std::string& text, const Font& font) = 0;
};
// Installs the backend (null: the software one); returns the previous one.
std::shared_ptr<ImageBackend> SetImageBackend(std::shared_ptr<ImageBackend> backend);

// The software text: each character (UTF-8 code point) is a cell of CellWidth(font) x font's
// pixel size, a space is empty, any other character a filled box one pixel inside its cell.
int SoftwareCellWidth(const Font& font);

}  // namespace ui
