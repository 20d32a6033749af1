#include "graphics/pictures.h"

#include <cstring>

#include "graphics/display.h"

namespace {

constexpr int kPaletteSize = 256;
constexpr uint32_t kInfoHeaderSizeBytes = 40;
constexpr uint32_t kFileHeaderSizeBytes = 14;
constexpr DWORD kSurfaceDescSizeBytes = 108;  // the record's size on the original platform
static_assert(sizeof(PALETTEENTRY) == 4, "the file table is read straight into the entries");

// Fields of a BITMAPINFOHEADER that the palette loader reads.
struct InfoFields {
  uint32_t size;
  uint16_t bitCount;
  uint32_t colorsUsed;
};

InfoFields readInfoFields(const uint8_t* header) {
  InfoFields fields;
  std::memcpy(&fields.size, header, 4);
  std::memcpy(&fields.bitCount, header + 14, 2);
  std::memcpy(&fields.colorsUsed, header + 32, 4);
  return fields;
}

// Entries the header says its colour table holds, never more than a palette
// has room for; 0 for pictures without a table.
uint32_t tableEntries(const InfoFields& fields) {
  if (fields.bitCount > 8) return 0;
  uint32_t count = fields.colorsUsed != 0 ? fields.colorsUsed : 1u << fields.bitCount;
  return count < kPaletteSize ? count : kPaletteSize;
}

void fillBuiltInPalette(PALETTEENTRY* entries) {
  for (int i = 0; i < kPaletteSize; ++i) {
    entries[i].peRed = static_cast<BYTE>(((i >> 5) & 7) * 255 / 7);
    entries[i].peGreen = static_cast<BYTE>(((i >> 2) & 7) * 255 / 7);
    entries[i].peBlue = static_cast<BYTE>((i & 3) * 255 / 3);
    entries[i].peFlags = 0;
  }
}

// The resource holds a DIB without file header; the colour table starts
// biSize bytes in. Only what lies inside the resource is read.
void applyResourceTable(HRSRC resource, PALETTEENTRY* entries) {
  void* data = LockResource(LoadResource(nullptr, resource));
  if (data == nullptr) {
    OutputDebugStringA("lock resource failed\n");
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t sizeBytes = SizeofResource(nullptr, resource);
  if (sizeBytes < kInfoHeaderSizeBytes) return;
  InfoFields fields = readInfoFields(bytes);
  if (fields.size < kInfoHeaderSizeBytes) return;
  uint64_t count = tableEntries(fields);
  uint64_t available = sizeBytes > fields.size ? (sizeBytes - fields.size) / 4 : 0;
  if (count > available) count = available;
  const uint8_t* table = bytes + fields.size;
  for (uint64_t i = 0; i < count; ++i) {
    // RGBQUAD: blue, green, red, reserved
    entries[i].peRed = table[i * 4 + 2];
    entries[i].peGreen = table[i * 4 + 1];
    entries[i].peBlue = table[i * 4];
    entries[i].peFlags = 0;
  }
}

// A .bmp file: file header, a 40-byte info header, then up to 256 table
// entries taken as they lie, blue and red swapped in the declared ones. Only
// whole entries actually read replace the built-in ones.
void applyFileTable(LPCSTR path, PALETTEENTRY* entries) {
  HFILE file = _lopen(path, OF_READ);
  if (file == HFILE_ERROR) return;
  uint8_t fileHeader[kFileHeaderSizeBytes];
  uint8_t infoHeader[kInfoHeaderSizeBytes] = {};
  uint8_t table[kPaletteSize * 4];
  UINT headerRead = _lread(file, fileHeader, sizeof fileHeader);
  UINT infoRead = headerRead == sizeof fileHeader ? _lread(file, infoHeader, sizeof infoHeader) : 0;
  UINT tableRead = infoRead == sizeof infoHeader ? _lread(file, table, sizeof table) : 0;
  _lclose(file);
  if (infoRead != sizeof infoHeader) return;

  InfoFields fields = readInfoFields(infoHeader);
  uint32_t count = fields.size == kInfoHeaderSizeBytes ? tableEntries(fields) : 0;
  // A failed read reports HFILE_ERROR, far above the table's size.
  uint32_t entriesRead = tableRead <= sizeof table ? tableRead / 4 : 0;
  std::memcpy(entries, table, entriesRead * 4);
  for (uint32_t i = 0; i < count && i < entriesRead; ++i) {
    BYTE blue = entries[i].peRed;
    entries[i].peRed = entries[i].peBlue;
    entries[i].peBlue = blue;
  }
}

}  // namespace

IDirectDrawPalette* loadPalette(IDirectDraw* directDraw, LPCSTR name) {
  PALETTEENTRY entries[kPaletteSize];
  fillBuiltInPalette(entries);
  if (name != nullptr) {
    HRSRC resource = FindResourceA(nullptr, name, RT_BITMAP);
    if (resource != nullptr)
      applyResourceTable(resource, entries);
    else if (!IS_INTRESOURCE(name))
      applyFileTable(name, entries);
  }
  IDirectDrawPalette* palette = nullptr;
  if (directDraw == nullptr || directDraw->CreatePalette(DDPCAPS_8BIT, entries, &palette, nullptr) < 0)
    return nullptr;
  return palette;
}

int setScreenPalette(HWND window) {
  IDirectDrawPalette* palette = loadPalette(directDraw, MAKEINTRESOURCEA(108));
  if (palette == nullptr) return 0;
  // The surface keeps the palette; it goes with the DirectDraw object.
  if (primarySurface->SetPalette(palette) < 0) {
    MessageBoxA(window, "Set palette failed", "quarn", MB_OK);
    return 0;
  }
  return 1;
}

HRESULT copyBitmapToSurface(IDirectDrawSurface* surface, HBITMAP bitmap, int x, int y, int,
                            int) {
  if (bitmap == nullptr || surface == nullptr) return E_FAIL;
  surface->Restore();
  HDC memoryDc = CreateCompatibleDC(nullptr);
  if (memoryDc == nullptr) OutputDebugStringA("createcompatible dc failed\n");
  else SelectObject(memoryDc, bitmap);

  DDSURFACEDESC desc = {};
  desc.dwSize = kSurfaceDescSizeBytes;
  desc.dwFlags = DDSD_HEIGHT | DDSD_WIDTH;
  surface->GetSurfaceDesc(&desc);

  HDC surfaceDc = nullptr;
  HRESULT result = surface->GetDC(&surfaceDc);
  if (result == DD_OK) {
    if (memoryDc != nullptr)
      BitBlt(surfaceDc, 0, 0, static_cast<int>(desc.dwWidth), static_cast<int>(desc.dwHeight),
             memoryDc, x, y, SRCCOPY);
    surface->ReleaseDC(surfaceDc);
  }
  if (memoryDc != nullptr) DeleteDC(memoryDc);
  return result;
}

HRESULT loadBitmapToSurface(IDirectDrawSurface* surface, LPCSTR name) {
  auto bitmap = static_cast<HBITMAP>(
      LoadImageA(GetModuleHandleA(nullptr), name, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (bitmap == nullptr && !IS_INTRESOURCE(name))
    bitmap = static_cast<HBITMAP>(
        LoadImageA(nullptr, name, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
  if (bitmap == nullptr) {
    OutputDebugStringA("handle is null\n");
    return E_FAIL;
  }
  HRESULT result = copyBitmapToSurface(surface, bitmap, 0, 0, 0, 0);
  if (result != DD_OK) OutputDebugStringA("ddcopybitmap failed\n");
  DeleteObject(bitmap);
  return result;
}

int loadPictures(HWND) {
  loadBitmapToSurface(backgroundSurface, MAKEINTRESOURCEA(101));
  loadBitmapToSurface(textBackgroundSurface, MAKEINTRESOURCEA(107));
  loadBitmapToSurface(fontSurface, MAKEINTRESOURCEA(109));
  loadBitmapToSurface(logoSurface, MAKEINTRESOURCEA(110));

  // Every copy reads the tile at the top-left corner, the first onto itself.
  RECT tile = {0, 0, 128, 128};
  for (DWORD x = 0; x < 640; x += 128)
    for (DWORD y = 0; y < 1024; y += 128)
      backgroundSurface->BltFast(x, y, backgroundSurface, &tile,
                                 DDBLTFAST_NOCOLORKEY | DDBLTFAST_WAIT);

  // Two copies 512 rows apart keep the surface periodic for the scrolling.
  RECT panel = {0, 0, 320, 480};
  backgroundSurface->BltFast(160, 16, textBackgroundSurface, &panel,
                             DDBLTFAST_SRCCOLORKEY | DDBLTFAST_WAIT);
  backgroundSurface->BltFast(160, 528, textBackgroundSurface, &panel,
                             DDBLTFAST_SRCCOLORKEY | DDBLTFAST_WAIT);
  return 1;
}
