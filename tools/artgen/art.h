// artgen: the demo's five 8-bit pictures, made procedurally and deterministically.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace artgen {

// One picture: one palette index per pixel, rows top first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  Image() = default;
  Image(int w, int h, uint8_t fill) : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
  uint8_t& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// A greyscale field, one float per pixel; used for coverage masks and heights.
struct Field {
  int width = 0;
  int height = 0;
  std::vector<float> values;

  Field() = default;
  Field(int w, int h, float fill = 0.0f) : width(w), height(h), values(size_t(w) * size_t(h), fill) {}
  float& at(int x, int y) { return values[size_t(y) * size_t(width) + size_t(x)]; }
  float at(int x, int y) const { return values[size_t(y) * size_t(width) + size_t(x)]; }
};

struct Rgb {
  uint8_t r, g, b;
};
using Palette = std::array<Rgb, 256>;

// Palette roles shared by every picture.
constexpr uint8_t kBlack = 0;
constexpr uint8_t kKey = 1;
constexpr int kRampSteps = 15;  // the glyph ramp: indices 2..9 then 246..252
constexpr int kWallFirst = 10;
constexpr int kWallLast = 245;

// Index of step 0 (darkest blue) .. 14 (nearly white) of the glyph ramp.
uint8_t rampIndex(int step);

// The shared 256-entry colour table.
Palette makePalette();

// Wall colours 10..245 split into two materials: stone faces and the mortar
// between them; each is ordered from darkest to brightest.
constexpr int kStoneFirst = 10;
constexpr int kStoneLast = 213;
constexpr int kMortarFirst = 214;
constexpr int kMortarLast = 245;

Image makeWallTile();  // 128 x 128, seamless, indices 10..245 only

// Lettering needs a bold TrueType font; the FreeType work lives behind this.
class Lettering {
 public:
  // Returns false and sets error when the font cannot be opened.
  bool open(const std::string& fontPath, std::string& error);
  ~Lettering();

  Image makeTitlePanel();  // 320 x 480, indices 0 and 1 only
  Image makeFont();        // 320 x 200, 36 cells of 32 x 32, ramp on key colour
  Image makeLogo();        // 288 x 96, ramp on key colour

 private:
  // Coverage (0..1) of text rendered at a large size, cropped to its ink.
  // emboldenEm thickens the strokes by that fraction of the em; shear slants.
  struct Ink {
    Field coverage;
    int baseline = 0;   // row of the baseline inside coverage
    int inkLeft = 0;    // column of the pen origin relative to coverage
  };
  Ink renderText(const std::string& text, float emboldenEm, float shear);
  int capHeight();  // of "H" at the render size, in pixels

  void* library_ = nullptr;
  void* face_ = nullptr;
};

// Writes a Windows BMP: 14 + 40 byte headers, 256 RGBQUADs, bottom-up rows.
bool writeBmp(const std::string& path, const Image& image, const Palette& palette,
              std::string& error);

// A mock 640 x 480 frame of the demo, for looking at the artwork.
Image composeFrame(const Image& wall, const Image& title, const Image& font, const Image& logo,
                   const std::string& text);
bool writePng(const std::string& path, const Image& image, const Palette& palette,
              std::string& error);

}  // namespace artgen
