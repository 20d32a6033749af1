// Title, font and logo: outlines rasterised large with FreeType, scaled down
// by area averaging, thresholded (a key-coloured picture has no partial
// pixels), then shaded in the glyph ramp with a chrome gradient and a bevel.
#include "art.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>

namespace artgen {
namespace {

constexpr int kRenderPx = 320;  // em size of the large rendering

FT_Library lib(void* p) { return static_cast<FT_Library>(p); }
FT_Face face(void* p) { return static_cast<FT_Face>(p); }

// Average of src over the area that dest pixel (x, y) covers; dest pixel x
// spans source columns srcX0 + x / scaleX .. srcX0 + (x + 1) / scaleX.
class AreaSampler {
 public:
  explicit AreaSampler(const Field& src) : w_(src.width), h_(src.height), sum_(size_t(w_ + 1) * size_t(h_ + 1)) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x)
        s(x + 1, y + 1) = double(src.at(x, y)) + s(x, y + 1) + s(x + 1, y) - s(x, y);
  }
  float average(float x0, float y0, float x1, float y1) const {
    // At least one source pixel, so that enlarging works too.
    int ax = int(std::lround(x0)), bx = std::max(ax + 1, int(std::lround(x1)));
    int ay = int(std::lround(y0)), by = std::max(ay + 1, int(std::lround(y1)));
    double area = double(bx - ax) * double(by - ay);
    ax = clampX(ax), bx = clampX(bx), ay = clampY(ay), by = clampY(by);
    return float((s(bx, by) - s(ax, by) - s(bx, ay) + s(ax, ay)) / area);
  }

 private:
  int clampX(int x) const { return std::clamp(x, 0, w_); }
  int clampY(int y) const { return std::clamp(y, 0, h_); }
  double& s(int x, int y) { return sum_[size_t(y) * size_t(w_ + 1) + size_t(x)]; }
  double s(int x, int y) const { return sum_[size_t(y) * size_t(w_ + 1) + size_t(x)]; }
  int w_, h_;
  std::vector<double> sum_;
};

// Binary mask (1 inside) of size w x h sampled from coverage.
Field sampleMask(const Field& coverage, float srcX0, float srcY0, float scaleX, float scaleY, int w, int h) {
  AreaSampler sampler(coverage);
  Field mask(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float a = sampler.average(srcX0 + float(x) / scaleX, srcY0 + float(y) / scaleY,
                                srcX0 + float(x + 1) / scaleX, srcY0 + float(y + 1) / scaleY);
      mask.at(x, y) = a >= 0.5f ? 1.0f : 0.0f;
    }
  return mask;
}

bool inside(const Field& m, int x, int y) {
  return x >= 0 && y >= 0 && x < m.width && y < m.height && m.at(x, y) > 0.5f;
}

struct ShadeStyle {
  int outline = 1;       // dark rim around the letters, pixels
  int shadowX = 1, shadowY = 1;  // dark drop shadow offset
  float bevel = 3.0f;    // depth of the rounded edge, pixels
  int bandTop = 0, bandBottom = 0;  // rows (in the mask) the chrome gradient spans
};

// Chrome: bright sky fading to mid blue, a dark horizon, then a lit floor.
float chrome(float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  if (t < 0.5f) return 1.0f - 0.62f * std::pow(t / 0.5f, 1.3f);
  return 0.1f + 0.72f * std::pow((t - 0.5f) / 0.5f, 0.9f);
}

// Paints mask (placed at ox, oy) into out in ramp colours; pixels it does not
// reach keep their value.
void shade(Image& out, int ox, int oy, const Field& mask, const ShadeStyle& st) {
  const int w = mask.width, h = mask.height;
  const int r = int(std::ceil(st.bevel)) + 1;
  Field height(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!inside(mask, x, y)) continue;
      float best = float(r);
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          if (!inside(mask, x + dx, y + dy)) best = std::min(best, std::sqrt(float(dx * dx + dy * dy)));
      float t = std::clamp((best - 0.5f) / st.bevel, 0.0f, 1.0f);
      height.at(x, y) = std::sqrt(t * (2 - t));  // quarter-round profile
    }
  auto hAt = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h ? height.at(x, y) : 0.0f; };

  const float lx = -0.5f, ly = -0.62f, lz = 0.6f;
  const float lLen = std::sqrt(lx * lx + ly * ly + lz * lz);
  auto put = [&](int x, int y, int step) {
    int px = ox + x, py = oy + y;
    if (px >= 0 && py >= 0 && px < out.width && py < out.height) out.at(px, py) = rampIndex(step);
  };

  // Rim and shadow first, so the face paints over them.
  const int reach = st.outline + std::max(std::abs(st.shadowX), std::abs(st.shadowY));
  for (int y = -reach; y < h + reach; ++y)
    for (int x = -reach; x < w + reach; ++x) {
      if (inside(mask, x, y)) continue;
      bool rim = false;
      for (int dy = -st.outline; dy <= st.outline && !rim; ++dy)
        for (int dx = -st.outline; dx <= st.outline && !rim; ++dx)
          if (dx * dx + dy * dy <= st.outline * st.outline + st.outline && inside(mask, x + dx, y + dy)) rim = true;
      for (int dy = -st.outline; dy <= st.outline && !rim; ++dy)
        for (int dx = -st.outline; dx <= st.outline && !rim; ++dx)
          if (dx * dx + dy * dy <= st.outline * st.outline + st.outline &&
              inside(mask, x + dx - st.shadowX, y + dy - st.shadowY))
            rim = true;
      if (rim) put(x, y, 0);
    }

  const float band = float(std::max(1, st.bandBottom - st.bandTop));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!inside(mask, x, y)) continue;
      float gx = (hAt(x + 1, y) - hAt(x - 1, y)) * 0.5f * st.bevel * 0.8f;
      float gy = (hAt(x, y + 1) - hAt(x, y - 1)) * 0.5f * st.bevel * 0.8f;
      float nLen = std::sqrt(gx * gx + gy * gy + 1.0f);
      float facing = (-gx * lx - gy * ly + lz) / (nLen * lLen);
      float flat = lz / lLen;
      float v = chrome((float(y) + 0.5f - float(st.bandTop)) / band) + 1.1f * (facing - flat);
      put(x, y, std::clamp(int(std::lround(v * 13.0f)) + 1, 1, kRampSteps - 1));
    }
}

// A four-pointed glint: a white core with arms that fade along their length.
void sparkle(Image& out, int cx, int cy, int arm) {
  auto put = [&](int x, int y, int step) {
    if (x >= 0 && y >= 0 && x < out.width && y < out.height) out.at(x, y) = rampIndex(step);
  };
  for (int d = arm; d >= 1; --d) {
    int step = kRampSteps - 1 - (d * 7) / arm;
    put(cx + d, cy, step), put(cx - d, cy, step), put(cx, cy + d, step), put(cx, cy - d, step);
    if (d <= arm / 3) {
      put(cx + d, cy + 1, step - 1), put(cx - d, cy - 1, step - 1);
      put(cx + 1, cy - d, step - 1), put(cx - 1, cy + d, step - 1);
    }
    if (d <= arm / 4) put(cx + d, cy + d, step - 3), put(cx - d, cy - d, step - 3),
                      put(cx + d, cy - d, step - 3), put(cx - d, cy + d, step - 3);
  }
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) put(cx + dx, cy + dy, kRampSteps - 1);
}

}  // namespace

bool Lettering::open(const std::string& fontPath, std::string& error) {
  FT_Library l = nullptr;
  if (FT_Init_FreeType(&l) != 0) {
    error = "cannot start FreeType";
    return false;
  }
  library_ = l;
  FT_Face f = nullptr;
  if (FT_New_Face(l, fontPath.c_str(), 0, &f) != 0) {
    error = "cannot open font " + fontPath;
    return false;
  }
  face_ = f;
  if (FT_Set_Pixel_Sizes(f, 0, kRenderPx) != 0) {
    error = "font " + fontPath + " is not scalable";
    return false;
  }
  return true;
}

Lettering::~Lettering() {
  if (face_) FT_Done_Face(face(face_));
  if (library_) FT_Done_FreeType(lib(library_));
}

Lettering::Ink Lettering::renderText(const std::string& text, float emboldenEm, float shear) {
  struct Placed {
    int x, y, w, h;
    std::vector<uint8_t> rows;
  };
  std::vector<Placed> glyphs;
  FT_Face f = face(face_);
  const FT_Pos strength = FT_Pos(emboldenEm * kRenderPx * 64);
  int pen = 0;
  for (unsigned char c : text) {
    if (FT_Load_Char(f, c, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    FT_GlyphSlot slot = f->glyph;
    if (strength > 0) FT_Outline_Embolden(&slot->outline, strength);
    if (shear != 0) {
      FT_Matrix m{0x10000, FT_Fixed(shear * 0x10000), 0, 0x10000};
      FT_Outline_Transform(&slot->outline, &m);
    }
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
    const FT_Bitmap& bm = slot->bitmap;
    Placed p{pen + slot->bitmap_left, -slot->bitmap_top, int(bm.width), int(bm.rows), {}};
    p.rows.resize(size_t(p.w) * size_t(p.h));
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) p.rows[size_t(y) * size_t(p.w) + size_t(x)] = bm.buffer[y * bm.pitch + x];
    glyphs.push_back(std::move(p));
    pen += int(slot->advance.x >> 6) + int(strength >> 6);
  }
  Ink ink;
  if (glyphs.empty()) return ink;
  int x0 = glyphs[0].x, y0 = glyphs[0].y, x1 = x0, y1 = y0;
  for (const Placed& p : glyphs) {
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x + p.w), y1 = std::max(y1, p.y + p.h);
  }
  ink.coverage = Field(std::max(1, x1 - x0), std::max(1, y1 - y0));
  for (const Placed& p : glyphs)
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        float& v = ink.coverage.at(p.x - x0 + x, p.y - y0 + y);
        v = std::max(v, float(p.rows[size_t(y) * size_t(p.w) + size_t(x)]) / 255.0f);
      }
  ink.baseline = -y0;
  ink.inkLeft = -x0;
  return ink;
}

int Lettering::capHeight() {
  FT_Face f = face(face_);
  if (FT_Load_Char(f, 'H', FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return kRenderPx * 7 / 10;
  FT_BBox box;
  FT_Outline_Get_CBox(&f->glyph->outline, &box);
  return int((box.yMax - box.yMin) >> 6);
}

Image Lettering::makeTitlePanel() {
  constexpr int kW = 320, kH = 480;
  Image panel(kW, kH, kKey);
  const std::string word = "QUARN";
  // Five letters stacked, extended to the panel's width. The 32 rows between
  // the two copies on the wall read as the space between repeats of the word.
  constexpr int kLetterH = 88, kGap = 10, kLetterW = 264;
  const int top0 = (kH - (5 * kLetterH + 4 * kGap)) / 2;
  for (int i = 0; i < 5; ++i) {
    Ink ink = renderText(word.substr(size_t(i), 1), 0.08f, 0.0f);
    const Field& c = ink.coverage;
    float sx = float(kLetterW) / float(c.width), sy = float(kLetterH) / float(c.height);
    Field mask = sampleMask(c, 0, 0, sx, sy, kLetterW, kLetterH);
    const int ox = (kW - kLetterW) / 2, oy = top0 + i * (kLetterH + kGap);
    for (int y = 0; y < kLetterH; ++y) {
      // Sunset stripes: cuts through the lower half that widen toward the foot.
      int band = y - kLetterH / 2;
      bool cut = false;
      for (int k = 0, row = 4; k < 5 && !cut; ++k, row += 9 - k)
        cut = band >= row && band < row + 1 + k * 7 / 8;
      if (cut) continue;
      for (int x = 0; x < kLetterW; ++x)
        if (mask.at(x, y) > 0.5f) panel.at(ox + x, oy + y) = kBlack;
    }
  }
  return panel;
}

Image Lettering::makeFont() {
  Image font(320, 200, kKey);
  static const char kCells[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!?:.01234";  // the 36th cell is the space
  constexpr int kCapRows = 27;   // rows of a capital's body
  constexpr int kBaseRow = 29;   // cell row just below the body
  constexpr int kMaxW = 28;      // widest body, leaving room for rim and shadow
  const float scale = float(kCapRows) / float(capHeight());
  ShadeStyle st;
  st.outline = 1;
  st.shadowX = 1;
  st.shadowY = 1;
  st.bevel = 2.2f;
  st.bandTop = kBaseRow - kCapRows;
  st.bandBottom = kBaseRow;
  for (int i = 0; kCells[i] != 0; ++i) {
    const int cellX = 8 + 48 * (i % 6), cellY = 32 * (i / 6);
    Ink ink = renderText(std::string(1, kCells[i]), 0.045f, 0.0f);
    const Field& c = ink.coverage;
    float sx = std::min(scale * 1.12f, float(kMaxW) / float(c.width));
    int bodyW = std::max(1, int(std::lround(float(c.width) * sx)));
    int left = (32 - 1 - bodyW) / 2;
    // Source row at the top of the cell, so that the baseline lands on kBaseRow.
    float srcY0 = float(ink.baseline) - float(kBaseRow) / scale;
    float srcX0 = -float(left) / sx;
    Field mask = sampleMask(c, srcX0, srcY0, sx, scale, 32, 32);
    // Keep the rim inside the cell.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        if (x < 1 || y < 1 || x > 29 || y > 30) mask.at(x, y) = 0;
    Image cell(32, 32, kKey);
    shade(cell, 0, 0, mask, st);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) font.at(cellX + x, cellY + y) = cell.at(x, y);
  }
  return font;
}

Image Lettering::makeLogo() {
  constexpr int kW = 288, kH = 96;
  Image logo(kW, kH, kKey);
  Ink ink = renderText("QUARN", 0.06f, 0.22f);
  const Field& c = ink.coverage;
  constexpr int kBodyW = 278, kBodyH = 86, kLeft = 3, kTop = 3;
  float sx = float(kBodyW) / float(c.width), sy = float(kBodyH) / float(c.height);
  Field mask = sampleMask(c, 0, 0, sx, sy, kBodyW, kBodyH);
  ShadeStyle st;
  st.outline = 2;
  st.shadowX = 3;
  st.shadowY = 3;
  st.bevel = 4.5f;
  // The gradient spans the capitals, from cap top to baseline.
  st.bandTop = int(std::lround(float(ink.baseline - capHeight()) * sy));
  st.bandBottom = int(std::lround(float(ink.baseline) * sy));
  shade(logo, kLeft, kTop, mask, st);
  // Glints where the light would catch: the upper left of the first letter
  // and the top of the last.
  int bestL = -1, lx = 0, ly = 0, bestR = kBodyH, rx = 0, ry = 0;
  for (int y = 0; y < kBodyH; ++y)
    for (int x = 0; x < kBodyW; ++x) {
      if (mask.at(x, y) < 0.5f) continue;
      if (x < kBodyW / 5 && (bestL < 0 || x + 2 * y < bestL)) bestL = x + 2 * y, lx = x, ly = y;
      if (x > kBodyW * 4 / 5 && y < bestR) bestR = y, rx = x, ry = y;
    }
  sparkle(logo, kLeft + lx + 3, kTop + ly + 2, 13);
  sparkle(logo, kLeft + rx + 2, kTop + ry + 1, 9);
  return logo;
}

}  // namespace artgen
