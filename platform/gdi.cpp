// Bitmaps and device contexts, just enough to copy an 8-bit picture into a
// surface index for index: LoadImageA reads a DIB from a resource or a .bmp
// file, a memory DC holds it, BitBlt copies it into a surface's DC. The
// readers trust nothing in the data: every size is checked against the bytes
// actually there, and only 8-bit uncompressed pictures are accepted.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/internal.h"
#include "platform/resources.h"

struct GdiObject {
  LONG width = 0;
  LONG height = 0;
  std::vector<BYTE> pixels;   // top row first, width bytes per row
  BYTE colours[256][4] = {};  // the picture's table as stored: blue, green, red, reserved
  bool stock = false;
  HDC selectedInto = nullptr;
};

struct DeviceContext {
  IDirectDrawSurface* surface = nullptr;  // a surface's DC, from GetDC
  GdiObject* selected = nullptr;          // a memory DC's bitmap
};

namespace {

constexpr LONG kMaxPictureSide = 32768;
constexpr size_t kBitmapFileHeaderBytes = 14;
constexpr size_t kInfoHeaderBytes = 40;
constexpr size_t kMaxFileBytes = 64u << 20;

GdiObject makeStock() {
  GdiObject stock;
  stock.stock = true;
  return stock;
}
GdiObject stockBitmap = makeStock();

uint32_t readU32(const BYTE* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t readU16(const BYTE* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A DIB: the info header at dib[0], its colour table right after the header,
// and the pixels at pixelOffset (relative to dib), or right after the table
// when pixelOffset is 0. Returns null for anything that is not a complete
// 8-bit BI_RGB picture.
GdiObject* parseDib(const BYTE* dib, size_t size, uint64_t pixelOffset) {
  if (!dib || size < kInfoHeaderBytes) return nullptr;
  const uint32_t headerBytes = readU32(dib);
  if (headerBytes < kInfoHeaderBytes || headerBytes > size) return nullptr;
  const int32_t width = static_cast<int32_t>(readU32(dib + 4));
  const int32_t rawHeight = static_cast<int32_t>(readU32(dib + 8));
  const uint16_t planes = readU16(dib + 12);
  const uint16_t bitCount = readU16(dib + 14);
  const uint32_t compression = readU32(dib + 16);
  const uint32_t coloursUsed = readU32(dib + 32);
  if (planes != 1 || bitCount != 8 || compression != 0) return nullptr;
  if (width <= 0 || width > kMaxPictureSide || rawHeight == 0 || rawHeight < -kMaxPictureSide ||
      rawHeight > kMaxPictureSide) {
    return nullptr;
  }
  const bool bottomUp = rawHeight > 0;
  const LONG height = bottomUp ? rawHeight : -rawHeight;
  // A table may declare more than 256 colours; the picture can use 256.
  const uint64_t declared = coloursUsed ? coloursUsed : 256;
  const uint64_t kept = declared < 256 ? declared : 256;
  if (headerBytes + kept * 4 > size) return nullptr;
  if (pixelOffset == 0) pixelOffset = headerBytes + declared * 4;
  const uint64_t stride = (static_cast<uint64_t>(width) + 3) & ~uint64_t{3};
  if (pixelOffset > size || stride * static_cast<uint64_t>(height) > size - pixelOffset) {
    return nullptr;
  }
  auto* bitmap = new GdiObject();
  bitmap->width = width;
  bitmap->height = height;
  std::memcpy(bitmap->colours, dib + headerBytes, kept * 4);
  bitmap->pixels.resize(static_cast<size_t>(width) * height);
  for (LONG y = 0; y < height; ++y) {
    const LONG stored = bottomUp ? height - 1 - y : y;
    std::memcpy(bitmap->pixels.data() + static_cast<size_t>(y) * width,
                dib + pixelOffset + static_cast<uint64_t>(stored) * stride,
                static_cast<size_t>(width));
  }
  return bitmap;
}

GdiObject* loadBitmapFile(LPCSTR path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::vector<BYTE> bytes;
  BYTE chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 || bytes.size() + static_cast<size_t>(got) > kMaxFileBytes) {
      close(fd);
      return nullptr;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  close(fd);
  if (bytes.size() < kBitmapFileHeaderBytes + kInfoHeaderBytes || bytes[0] != 'B' ||
      bytes[1] != 'M') {
    return nullptr;
  }
  const uint32_t pixelsAt = readU32(bytes.data() + 10);
  if (pixelsAt < kBitmapFileHeaderBytes + kInfoHeaderBytes) return nullptr;
  return parseDib(bytes.data() + kBitmapFileHeaderBytes, bytes.size() - kBitmapFileHeaderBytes,
                  pixelsAt - kBitmapFileHeaderBytes);
}

// The pixels a DC draws into or reads from.
struct PixelView {
  BYTE* pixels = nullptr;
  LONG width = 0;
  LONG height = 0;
  LONG pitch = 0;
};

bool viewOf(HDC dc, PixelView* view) {
  if (!dc) return false;
  if (dc->surface) {
    *view = {DisplayAccess::pixels(dc->surface), DisplayAccess::width(dc->surface),
             DisplayAccess::height(dc->surface), DisplayAccess::pitch(dc->surface)};
    return true;
  }
  GdiObject* bitmap = dc->selected;
  if (!bitmap || bitmap->stock) return false;
  *view = {bitmap->pixels.data(), bitmap->width, bitmap->height, bitmap->width};
  return true;
}

}  // namespace

namespace platform {

HDC surfaceDeviceContext(IDirectDrawSurface* surface) {
  auto* dc = new DeviceContext();
  dc->surface = surface;
  return dc;
}

void freeDeviceContext(HDC dc) { delete dc; }

}  // namespace platform

HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int, int, UINT flags) {
  if (type != IMAGE_BITMAP || !name) return nullptr;
  if (flags & LR_LOADFROMFILE) {
    if (IS_INTRESOURCE(name)) return nullptr;
    return loadBitmapFile(name);
  }
  if (!instance) return nullptr;
  HRSRC found = FindResourceA(instance, name, RT_BITMAP);
  if (!found) return nullptr;
  const auto* dib = static_cast<const BYTE*>(LockResource(LoadResource(instance, found)));
  return parseDib(dib, SizeofResource(instance, found), 0);
}

BOOL DeleteObject(HGDIOBJ object) {
  if (!object) return FALSE;
  if (object->stock) return TRUE;
  if (object->selectedInto) return FALSE;  // still selected into a DC
  delete object;
  return TRUE;
}

HDC CreateCompatibleDC(HDC) {
  auto* dc = new DeviceContext();
  dc->selected = &stockBitmap;
  return dc;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  if (!dc || dc->surface || !object) return nullptr;
  if (!object->stock && object->selectedInto && object->selectedInto != dc) return nullptr;
  GdiObject* previous = dc->selected;
  if (previous && !previous->stock) previous->selectedInto = nullptr;
  dc->selected = object;
  if (!object->stock) object->selectedInto = dc;
  return previous;
}

BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX,
            int sourceY, DWORD rop) {
  if (rop != SRCCOPY || width < 0 || height < 0) return FALSE;
  PixelView dst, src;
  if (!viewOf(destination, &dst) || !viewOf(source, &src)) return FALSE;
  // Clip to both pictures, in 64 bits so no corner can overflow.
  int64_t left = x, top = y, right = int64_t{x} + width, bottom = int64_t{y} + height;
  const int64_t shiftX = int64_t{sourceX} - x;
  const int64_t shiftY = int64_t{sourceY} - y;
  left = std::max({left, int64_t{0}, -shiftX});
  top = std::max({top, int64_t{0}, -shiftY});
  right = std::min({right, int64_t{dst.width}, int64_t{src.width} - shiftX});
  bottom = std::min({bottom, int64_t{dst.height}, int64_t{src.height} - shiftY});
  for (int64_t row = top; row < bottom && left < right; ++row) {
    std::memmove(dst.pixels + row * dst.pitch + left,
                 src.pixels + (row + shiftY) * src.pitch + left + shiftX,
                 static_cast<size_t>(right - left));
  }
  return TRUE;
}

BOOL DeleteDC(HDC dc) {
  if (!dc || dc->surface) return FALSE;  // a surface's DC goes back through ReleaseDC
  if (dc->selected && !dc->selected->stock) dc->selected->selectedInto = nullptr;
  delete dc;
  return TRUE;
}

HFILE _lopen(LPCSTR path, int mode) {
  if (!path || mode != OF_READ) return HFILE_ERROR;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  return fd < 0 ? HFILE_ERROR : fd;
}

UINT _lread(HFILE file, void* buffer, UINT bytes) {
  if (file < 0 || !buffer) return static_cast<UINT>(HFILE_ERROR);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t got = read(file, static_cast<BYTE*>(buffer) + done, bytes - done);
    if (got < 0) return static_cast<UINT>(HFILE_ERROR);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<UINT>(done);
}

HFILE _lclose(HFILE file) {
  if (file < 0) return HFILE_ERROR;
  return close(file) == 0 ? 0 : HFILE_ERROR;
}
