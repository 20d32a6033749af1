// Small pictures built in the tests: 8-bit DIBs as the resource compiler
// stores them (no file header), the same as .bmp files, and a resource table
// that holds them. Pixel functions take (x, y) with y = 0 the top row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ddraw.h"
#include "platform/resources.h"

namespace fixture {

using PixelFunction = std::function<uint8_t(int x, int y)>;

struct Rgb {
  uint8_t red, green, blue;
};

// A table where every entry differs from the built-in one and red, green and
// blue all differ, so a swapped channel or a shifted entry shows.
inline Rgb tableColour(int i) {
  return {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7 + 3)};
}

inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}
inline void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  std::memcpy(bytes.data() + at, &value, 2);
}

struct DibOptions {
  uint32_t headerSizeBytes = 40;
  uint16_t bitCount = 8;
  uint32_t colorsUsed = 256;
  int tableEntries = 256;  // entries actually stored
  uint8_t reserved = 0;    // the fourth byte of every table entry
};

// Header, colour table (tableColour, stored blue, green, red, reserved), then
// rows bottom first, padded to 4 bytes.
inline std::vector<uint8_t> makeDib(int width, int height, const PixelFunction& pixel,
                                    const DibOptions& options = {}) {
  const size_t rowBytes = (static_cast<size_t>(width) + 3) & ~size_t{3};
  const size_t tableAt = options.headerSizeBytes;
  const size_t pixelsAt = tableAt + static_cast<size_t>(options.tableEntries) * 4;
  std::vector<uint8_t> bytes(pixelsAt + rowBytes * height, 0);
  put32(bytes, 0, options.headerSizeBytes);
  if (options.headerSizeBytes >= 40) {
    put32(bytes, 4, static_cast<uint32_t>(width));
    put32(bytes, 8, static_cast<uint32_t>(height));
    put16(bytes, 12, 1);
    put16(bytes, 14, options.bitCount);
    put32(bytes, 20, static_cast<uint32_t>(rowBytes * height));
    put32(bytes, 32, options.colorsUsed);
    put32(bytes, 36, options.colorsUsed);
  }
  for (int i = 0; i < options.tableEntries; ++i) {
    Rgb colour = tableColour(i);
    uint8_t* entry = bytes.data() + tableAt + i * 4;
    entry[0] = colour.blue;
    entry[1] = colour.green;
    entry[2] = colour.red;
    entry[3] = options.reserved;
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      bytes[pixelsAt + (height - 1 - y) * rowBytes + x] = pixel(x, y);
  return bytes;
}

// The DIB behind a 14-byte file header.
inline std::vector<uint8_t> makeBmpFile(const std::vector<uint8_t>& dib) {
  std::vector<uint8_t> bytes(14 + dib.size(), 0);
  bytes[0] = 'B';
  bytes[1] = 'M';
  put32(bytes, 2, static_cast<uint32_t>(14 + dib.size()));
  uint32_t headerSize = 0;
  std::memcpy(&headerSize, dib.data(), 4);
  uint32_t colorsUsed = 0;
  std::memcpy(&colorsUsed, dib.data() + 32, 4);
  put32(bytes, 10, 14 + headerSize + (colorsUsed ? colorsUsed : 256) * 4);
  std::copy(dib.begin(), dib.end(), bytes.begin() + 14);
  return bytes;
}

inline std::vector<std::string>& tempFiles() {
  static std::vector<std::string> paths;
  return paths;
}

// Written under the test temp directory; removeTempFiles deletes them.
inline std::string writeTempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  // The process id keeps test processes running side by side apart.
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  tempFiles().push_back(path);
  return path;
}

inline void removeTempFiles() {
  for (const std::string& path : tempFiles()) std::remove(path.c_str());
  tempFiles().clear();
}

// Bitmap resources by number; installed while the object lives.
class Resources {
 public:
  Resources() = default;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  ~Resources() { installResources(nullptr, 0); }

  void addBitmap(uintptr_t id, std::vector<uint8_t> bytes) {
    blobs_.push_back(std::move(bytes));
    ids_.push_back(id);
  }
  void clear() {
    blobs_.clear();
    ids_.clear();
  }
  void remove(uintptr_t id) {
    for (size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) {
        ids_.erase(ids_.begin() + static_cast<ptrdiff_t>(i));
        blobs_.erase(blobs_.begin() + static_cast<ptrdiff_t>(i));
        return;
      }
  }
  void install() {
    table_.clear();
    for (size_t i = 0; i < ids_.size(); ++i)
      table_.push_back({2, ids_[i], blobs_[i].data(), static_cast<DWORD>(blobs_[i].size())});
    // An empty table must still replace the built-in one.
    static const ResourceObject kNone = {};
    installResources(table_.empty() ? &kNone : table_.data(), table_.size());
  }

 private:
  std::vector<std::vector<uint8_t>> blobs_;
  std::vector<uintptr_t> ids_;
  std::vector<ResourceObject> table_;
};

// The demo's five pictures, asymmetric so a flipped, transposed or shifted
// copy shows. The wall tile avoids index 1; the others key with index 1.
inline uint8_t wallTile(int x, int y) { return static_cast<uint8_t>(10 + (x + 3 * y) % 236); }
// A thick "F" in index 0 with a bar of index 7, on the key colour.
inline uint8_t titlePanel(int x, int y) {
  if (x < 40 || (y < 40 && x < 300) || (y >= 200 && y < 240 && x < 200)) return 0;
  if (y >= 400 && y < 410 && x >= 100) return 7;
  return 1;
}
// Every pixel of a glyph cell tells its place; some are key colour, as the
// holes inside a letter would be. The space cell is all key colour.
inline uint8_t fontPixel(int x, int y) {
  bool inSpaceCell = x >= 248 && x < 280 && y >= 160 && y < 192;
  if (inSpaceCell || (x * 5 + y) % 11 == 0) return 1;
  return static_cast<uint8_t>(2 + (x + 7 * y) % 250);
}
inline uint8_t logoPixel(int x, int y) {
  if ((x / 8 + y / 16) % 3 == 0) return 1;
  return static_cast<uint8_t>(2 + (x * 3 + y) % 240);
}

inline void addDemoPictures(Resources& resources) {
  resources.addBitmap(101, makeDib(128, 128, wallTile));
  resources.addBitmap(107, makeDib(320, 480, titlePanel));
  resources.addBitmap(108, makeDib(1, 1, [](int, int) { return uint8_t{0}; }));
  resources.addBitmap(109, makeDib(320, 200, fontPixel));
  resources.addBitmap(110, makeDib(288, 96, logoPixel));
}

// What the background surface holds after the pictures are loaded.
inline uint8_t backgroundPixel(int x, int y) {
  for (int top : {16, 528})
    if (x >= 160 && x < 480 && y >= top && y < top + 480) {
      uint8_t lettering = titlePanel(x - 160, y - top);
      if (lettering != 1) return lettering;
    }
  return wallTile(x % 128, y % 128);
}

// A surface's pixels, top row first, width bytes per row.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
  uint8_t at(int x, int y) const { return bytes[static_cast<size_t>(y) * width + x]; }
};

inline Pixels readSurface(IDirectDrawSurface* surface) {
  Pixels pixels;
  DDSURFACEDESC desc = {};
  desc.dwSize = 108;
  if (surface->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr) != DD_OK) return pixels;
  pixels.width = static_cast<int>(desc.dwWidth);
  pixels.height = static_cast<int>(desc.dwHeight);
  pixels.bytes.resize(static_cast<size_t>(pixels.width) * pixels.height);
  for (int y = 0; y < pixels.height; ++y)
    std::memcpy(pixels.bytes.data() + static_cast<size_t>(y) * pixels.width,
                static_cast<const uint8_t*>(desc.lpSurface) + static_cast<ptrdiff_t>(y) * desc.lPitch,
                pixels.width);
  surface->Unlock(desc.lpSurface);
  return pixels;
}

}  // namespace fixture
