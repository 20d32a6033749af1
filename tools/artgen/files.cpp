/*
 * Turns palette-indexed images into files and builds a preview frame. writeBmp assembles a whole
 * 8-bit BMP in memory with little-endian helpers and passes the bytes to a shared output writer.
 * writePng copies the palette into libpng's layout and streams rows through an encoder guarded by
 * setjmp. composeFrame tiles the wall across 640 x 480, then key-blits the title, glyphs cut from
 * the font sheet and two logos, later blits covering earlier ones.
 */
#include "art.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/common/tool.h"

namespace artgen {
namespace {

// BMP fields are little-endian, low byte first: 0x1234 pushes 0x34 then 0x12.
void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// Keys the source onto dest at (x, y): index 1 in the source is transparent.
void keyBlit(Image& dest, const Image& src, int x, int y) {
  for (int sy = 0; sy < src.height; ++sy)
    for (int sx = 0; sx < src.width; ++sx) {
      int dx = x + sx, dy = y + sy;
      uint8_t v = src.at(sx, sy);
      // Destination pixels outside the image are skipped, so a source may sit partly off the
      // frame.
      if (v != kKey && dx >= 0 && dy >= 0 && dx < dest.width && dy < dest.height) dest.at(dx, dy) = v;
    }
}

}  // namespace

bool writeBmp(const std::string& path, const Image& image, const Palette& palette, std::string& error) {
  // Each row is padded to a multiple of four bytes: width 5 gives stride 8, while width 640 stays
  // 640.
  const uint32_t stride = (uint32_t(image.width) + 3u) & ~3u;
  const uint32_t pixelBytes = stride * uint32_t(image.height);
  // The pixel data follows the 14-byte file header, the 40-byte info header and 256 four-byte
  // palette entries, so it starts at byte 1078.
  const uint32_t offset = 14 + 40 + 256 * 4;
  std::vector<uint8_t> b;
  b.reserve(offset + pixelBytes);
  b.push_back('B');
  b.push_back('M');
  put32(b, offset + pixelBytes);
  put32(b, 0);  // reserved
  put32(b, offset);
  put32(b, 40);
  put32(b, uint32_t(image.width));
  put32(b, uint32_t(image.height));  // positive: bottom row first
  put16(b, 1);                       // planes
  put16(b, 8);                       // bits per pixel
  put32(b, 0);                       // BI_RGB
  put32(b, pixelBytes);
  put32(b, 2835);  // 72 dpi
  put32(b, 2835);
  put32(b, 256);  // colours used
  put32(b, 256);  // colours important
  // Each palette entry is written blue, green, red, then a zero byte.
  for (const Rgb& c : palette) {
    b.push_back(c.b);
    b.push_back(c.g);
    b.push_back(c.r);
    b.push_back(0);
  }
  // Rows go out bottom first to match the positive height, and padding bytes are zero.
  for (int y = image.height - 1; y >= 0; --y) {
    for (int x = 0; x < image.width; ++x) b.push_back(image.at(x, y));
    for (uint32_t x = uint32_t(image.width); x < stride; ++x) b.push_back(0);
  }
  // main has already refused existing files unless --force.
  return tools::writeOutput(path, b.data(), b.size(), true, error);
}

Image composeFrame(const Image& wall, const Image& title, const Image& font, const Image& logo,
                   const std::string& text) {
  Image frame(640, 480, kBlack);
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x) frame.at(x, y) = wall.at(x % wall.width, y % wall.height);
  keyBlit(frame, title, 160, 16);
  // The cell order matches the font sheet; index 35, the string's terminator position, is the
  // space cell.
  static const char kCells[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!?:.01234";
  for (size_t i = 0; i < text.size() && i < 20; ++i) {
    const char* hit = std::strchr(kCells, text[i]);
    // strchr also matches the terminating NUL, so character 0 is excluded explicitly; it and any
    // unlisted character use cell 35.
    int cell = hit && text[i] != 0 ? int(hit - kCells) : 35;
    Image glyph(32, 32, kKey);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) glyph.at(x, y) = font.at(8 + 48 * (cell % 6) + x, 32 * (cell / 6) + y);
    keyBlit(frame, glyph, int(i) * 32, 440);
  }
  keyBlit(frame, logo, 24, 70);
  keyBlit(frame, logo, 328, 330);
  return frame;
}

namespace {

// Kept free of C++ objects with destructors: libpng reports errors by longjmp.
bool encodePng(FILE* f, const Image& image, const png_color* colours) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // A libpng error jumps back here with a nonzero result, and the structs are freed before
  // returning false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(png, info, colours, 256);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) png_write_row(png, &image.pixels[size_t(y) * size_t(image.width)]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool writePng(const std::string& path, const Image& image, const Palette& palette, std::string& error) {
  png_color colours[256];
  for (int i = 0; i < 256; ++i) colours[i] = {palette[size_t(i)].r, palette[size_t(i)].g, palette[size_t(i)].b};
  FILE* file = tools::openOutputFile(path, true, error);
  if (!file) return false;
  const bool encoded = encodePng(file, image, colours);
  // The file goes to finishOutputFile whether or not encoding succeeded, with the encode result
  // passed along.
  return tools::finishOutputFile(file, path, encoded, error);
}

}  // namespace artgen
