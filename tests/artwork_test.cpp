// The committed pictures in resources/ keep the rules the loaders and the
// screen rely on: sizes, format, one shared colour table, and which indices
// each picture may use (index 1 is the transparent key colour).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Bmp {
  bool ok = false;
  std::string problem;
  int width = 0, height = 0;
  std::vector<uint8_t> table;   // 1024 bytes: blue, green, red, reserved
  std::vector<uint8_t> pixels;  // top row first, width bytes per row

  // Pixels are stored row-major with the top row first, so (x, y) sits at y * width + x; x and y
  // are not range-checked.
  uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  int red(int i) const { return table[size_t(i) * 4 + 2]; }
  int green(int i) const { return table[size_t(i) * 4 + 1]; }
  int blue(int i) const { return table[size_t(i) * 4]; }
};

// Reads an unsigned little-endian value of 2 or 4 bytes starting at offset at, building it from
// the highest byte down. For example, the bytes 0x36 0x04 0x00 0x00 give 0x0436, which is 1078.
uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
  return v;
}

// Reads the one BMP layout the program embeds, and says what is wrong otherwise.
Bmp readBmp(const std::string& path) {
  Bmp bmp;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 14-byte file header, the 40-byte info header and 256 four-byte entries put the first pixel
  // at 1078.
  constexpr size_t kPixelsAt = 14 + 40 + 1024;
  // The size is checked first, so every fixed-offset read below (up to byte 53) and the table copy
  // stay inside the buffer.
  if (b.size() < kPixelsAt) return bmp.problem = path + ": missing or shorter than its headers", bmp;
  if (b[0] != 'B' || b[1] != 'M') return bmp.problem = path + ": no BM signature", bmp;
  if (le(b, 2, 4) != b.size()) return bmp.problem = path + ": file size field is wrong", bmp;
  if (le(b, 10, 4) != kPixelsAt) return bmp.problem = path + ": pixels not right after the colour table", bmp;
  if (le(b, 14, 4) != 40) return bmp.problem = path + ": header is not a 40-byte BITMAPINFOHEADER", bmp;
  const int32_t w = int32_t(le(b, 18, 4)), h = int32_t(le(b, 22, 4));
  // Only a positive height is accepted, so rows are stored bottom-up; a top-down (negative height)
  // file is refused.
  if (w <= 0 || h <= 0) return bmp.problem = path + ": width or height not positive (rows must be bottom-up)", bmp;
  if (le(b, 26, 2) != 1 || le(b, 28, 2) != 8) return bmp.problem = path + ": not 1 plane of 8 bits", bmp;
  if (le(b, 30, 4) != 0) return bmp.problem = path + ": compressed (not BI_RGB)", bmp;
  if (le(b, 46, 4) != 256 || le(b, 50, 4) != 256) return bmp.problem = path + ": colours used/important not 256", bmp;
  // Each row is padded to a multiple of 4 bytes: a width of 1 gives a stride of 4, and a width of
  // 320 stays 320.
  const size_t stride = (size_t(w) + 3) & ~size_t(3);
  // The file must end exactly after the last padded row, so no trailing bytes are allowed.
  if (b.size() != kPixelsAt + stride * size_t(h)) return bmp.problem = path + ": rows not padded to 4 bytes", bmp;
  bmp.width = w;
  bmp.height = h;
  // The colour table starts right after the two headers, at 14 + 40 = 54.
  bmp.table.assign(b.begin() + 54, b.begin() + 54 + 1024);
  // File row 0 is the bottom of the image. Walking y from h - 1 down to 0 therefore appends the
  // top row first, and the padding bytes are dropped because only w bytes are copied.
  for (int y = h - 1; y >= 0; --y) {
    auto row = b.begin() + std::ptrdiff_t(kPixelsAt + stride * size_t(y));
    bmp.pixels.insert(bmp.pixels.end(), row, row + w);
  }
  bmp.ok = true;
  return bmp;
}

// These are the 15 indices a glyph or logo may draw with, besides key index 1.
bool isRamp(int index) { return (index >= 2 && index <= 9) || (index >= 246 && index <= 252); }

struct Picture {
  const char* file;
  int width, height;
};
// These are the sizes the program expects. palette.bmp is a 1×1 picture that exists only to carry
// the shared table.
constexpr Picture kPictures[] = {
    {"resources/wall_tile.bmp", 128, 128}, {"resources/title_panel.bmp", 320, 480},
    {"resources/palette.bmp", 1, 1},       {"resources/font.bmp", 320, 200},
    {"resources/logo.bmp", 288, 96},
};

TEST(Artwork, EveryPictureIsAnEmbeddable8BitBmpOfItsSizeWithTheSharedTable) {
  const Bmp carrier = readBmp("resources/palette.bmp");
  ASSERT_TRUE(carrier.ok) << carrier.problem;
  for (const Picture& p : kPictures) {
    const Bmp bmp = readBmp(p.file);
    ASSERT_TRUE(bmp.ok) << bmp.problem;
    EXPECT_EQ(bmp.width, p.width) << p.file;
    EXPECT_EQ(bmp.height, p.height) << p.file;
    // The whole 1024-byte table is compared, reserved bytes included.
    EXPECT_EQ(bmp.table, carrier.table) << p.file << ": colour table differs from the palette carrier";
  }
}

TEST(Artwork, ColourTableKeepsBlackKeyYellowAndADarkToLightBlueRamp) {
  const Bmp bmp = readBmp("resources/palette.bmp");
  ASSERT_TRUE(bmp.ok) << bmp.problem;
  EXPECT_EQ((std::vector<int>{bmp.red(0), bmp.green(0), bmp.blue(0)}), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ((std::vector<int>{bmp.red(1), bmp.green(1), bmp.blue(1)}), (std::vector<int>{255, 255, 0}));
  for (int i = 0; i < 256; ++i) EXPECT_EQ(bmp.table[size_t(i) * 4 + 3], 0) << "reserved byte of entry " << i;

  // The glyph ramp in order 2..9 then 246..252 gets brighter at every step,
  // starts dark blue and ends nearly white.
  std::vector<int> ramp;
  for (int i = 2; i <= 9; ++i) ramp.push_back(i);
  for (int i = 246; i <= 252; ++i) ramp.push_back(i);
  // Rec. 601 weights are scaled by 1000, so integer luma runs from 0 to 255000. The bound 60 *
  // 1000 is a brightness of 60 out of 255.
  auto luma = [&](int i) { return 299 * bmp.red(i) + 587 * bmp.green(i) + 114 * bmp.blue(i); };
  // The step from index 9 to index 246 is checked like the others.
  for (size_t s = 1; s < ramp.size(); ++s) EXPECT_GT(luma(ramp[s]), luma(ramp[s - 1])) << "ramp step " << s;
  EXPECT_GT(bmp.blue(2), bmp.red(2));
  EXPECT_LT(luma(2), 60 * 1000);
  EXPECT_GT(luma(252), 230 * 1000);
  // Nothing of the wall may be the key colour by accident.
  for (int i = 10; i <= 245; ++i)
    EXPECT_FALSE(bmp.red(i) == 255 && bmp.green(i) == 255 && bmp.blue(i) == 0) << "wall entry " << i;
}

TEST(Artwork, EachPictureUsesOnlyTheIndicesOfItsRole) {
  const Bmp wall = readBmp("resources/wall_tile.bmp");
  ASSERT_TRUE(wall.ok) << wall.problem;
  // The wall may use only 10..245, the range shown to exclude the key colour.
  for (uint8_t v : wall.pixels) ASSERT_TRUE(v >= 10 && v <= 245) << "wall pixel of index " << int(v);

  const Bmp title = readBmp("resources/title_panel.bmp");
  ASSERT_TRUE(title.ok) << title.problem;
  size_t black = 0;
  for (uint8_t v : title.pixels) {
    ASSERT_LE(v, 1) << "title pixel of index " << int(v);
    black += v == 0;
  }
  // For the 320×480 panel, more than 30720 pixels must be black.
  EXPECT_GT(black, title.pixels.size() / 5) << "the title lettering is missing or thin";

  const Bmp logo = readBmp("resources/logo.bmp");
  ASSERT_TRUE(logo.ok) << logo.problem;
  size_t ink = 0;
  for (uint8_t v : logo.pixels) {
    // Ink is any non-key pixel; for 288×96 the logo needs more than 6912 of them.
    ASSERT_TRUE(v == 1 || isRamp(v)) << "logo pixel of index " << int(v);
    ink += v != 1;
  }
  EXPECT_GT(ink, logo.pixels.size() / 4) << "the logo is missing or thin";
}

TEST(Artwork, FontCellsHoldRampGlyphsAndTheSpaceCellIsAllKey) {
  const Bmp font = readBmp("resources/font.bmp");
  ASSERT_TRUE(font.ok) << font.problem;
  for (int cell = 0; cell < 36; ++cell) {
    // Cells lie in 6 columns 48 px apart starting at x = 8, and rows 32 px apart. Cell 35 is at
    // (248, 160) and covers up to (279, 191), inside the 320×200 font.
    const int x0 = 8 + 48 * (cell % 6), y0 = 32 * (cell / 6);
    int ink = 0;
    for (int y = y0; y < y0 + 32; ++y)
      for (int x = x0; x < x0 + 32; ++x) {
        const int v = font.at(x, y);
        ASSERT_TRUE(v == 1 || isRamp(v)) << "cell " << cell << " pixel (" << x << ", " << y << ") index " << v;
        ink += v != 1;
      }
    // Index 35 is the space glyph. Every other cell needs more than 20 non-key pixels.
    if (cell == 35)
      EXPECT_EQ(ink, 0) << "the space cell must be all key colour";
    else
      EXPECT_GT(ink, 20) << "cell " << cell << " holds no glyph";
  }
}

}  // namespace
