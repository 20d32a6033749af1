/*
 * Encodes an 8-bit indexed frame as a palette PNG with all 256 palette colours, opening the file
 * and closing it through the shared tool helpers. writeRows does the libpng work. Its error
 * callback stores libpng's message in a PngFailure before jumping back, so writeIndexedPng can
 * report that message with the path.
 */
#include "tools/quarn-capture/png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/tool.h"

namespace {

struct PngFailure {
  std::string message;
};

void onPngError(png_structp png, png_const_charp message) {
  // The error pointer is the PngFailure given to png_create_write_struct; png_longjmp returns
  // control to the setjmp in writeRows.
  static_cast<PngFailure*>(png_get_error_ptr(png))->message = message;
  png_longjmp(png, 1);
}

// Warnings are ignored, so they never stop the write.
void onPngWarning(png_structp, png_const_charp) {}

// libpng reports errors through longjmp, so nothing here owns a destructor.
bool writeRows(FILE* file, const uint8_t* pixels, int width, int height, int pitchBytes,
               const PALETTEENTRY* palette, PngFailure& failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError,
                                            onPngWarning);
  if (png == nullptr) {
    failure.message = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    // Only a missing info struct gets here without a message from onPngError.
    if (failure.message.empty()) failure.message = "out of memory";
    return false;
  }
  png_init_io(png, file);
  // Frames are large flat areas and repeat a lot; speed matters more than size.
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color colours[256];
  // The caller's palette must hold 256 entries, and all of them go into the PNG.
  for (int i = 0; i < 256; ++i)
    colours[i] = {palette[i].peRed, palette[i].peGreen, palette[i].peBlue};
  png_set_PLTE(png, info, colours, 256);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, pixels + static_cast<ptrdiff_t>(y) * pitchBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool writeIndexedPng(const std::string& path, const uint8_t* pixels, int width, int height,
                     int pitchBytes, const PALETTEENTRY* palette, std::string& error) {
  // The capture decides beforehand which earlier frames --force replaces.
  FILE* file = tools::openOutputFile(path, true, error);
  if (file == nullptr) return false;
  PngFailure failure;
  const bool written = writeRows(file, pixels, width, height, pitchBytes, palette, failure);
  if (!tools::finishOutputFile(file, path, written, error)) {
    // When encoding failed, libpng's message replaces the one finishOutputFile gave.
    if (!written) error = path + ": " + failure.message;
    return false;
  }
  return true;
}
