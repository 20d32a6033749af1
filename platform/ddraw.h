// The display interface: a 640x480 8-bit palettised screen with a flipping
// primary surface and one back buffer, offscreen surfaces in memory, rectangle
// copies with and without a source colour key, colour fill and a palette.
// Results are HRESULT-style codes with the values the original interface used.
// All calls belong to the thread that runs WinMain.
#pragma once

#include <vector>

#include "platform/win32.h"

struct GUID;

inline constexpr HRESULT DD_OK = 0;
inline constexpr HRESULT MAKE_DDHRESULT(uint32_t code) {
  return static_cast<HRESULT>(0x88760000u | code);
}
inline constexpr HRESULT DDERR_GENERIC = E_FAIL;
inline constexpr HRESULT DDERR_INVALIDPARAMS = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DDERR_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT DDERR_INVALIDOBJECT = MAKE_DDHRESULT(130);
inline constexpr HRESULT DDERR_INVALIDRECT = MAKE_DDHRESULT(150);
inline constexpr HRESULT DDERR_NOEXCLUSIVEMODE = MAKE_DDHRESULT(225);
inline constexpr HRESULT DDERR_INVALIDMODE = MAKE_DDHRESULT(180);
inline constexpr HRESULT DDERR_UNSUPPORTEDMODE = MAKE_DDHRESULT(590);
inline constexpr HRESULT DDERR_NODIRECTDRAWHW = MAKE_DDHRESULT(520);
inline constexpr HRESULT DDERR_SURFACELOST = MAKE_DDHRESULT(450);
inline constexpr HRESULT DDERR_NOTFOUND = MAKE_DDHRESULT(255);
inline constexpr HRESULT DDERR_NOTFLIPPABLE = MAKE_DDHRESULT(582);
inline constexpr HRESULT DDERR_NOPALETTEATTACHED = MAKE_DDHRESULT(572);
inline constexpr HRESULT DDERR_WASSTILLDRAWING = MAKE_DDHRESULT(540);
inline constexpr HRESULT DDERR_UNSUPPORTED = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT DDERR_INVALIDCAPS = MAKE_DDHRESULT(100);
inline constexpr HRESULT DDERR_NOCOOPERATIVELEVELSET = MAKE_DDHRESULT(212);
inline constexpr HRESULT DDERR_NOCOLORKEY = MAKE_DDHRESULT(215);
inline constexpr HRESULT DDERR_SURFACEBUSY = MAKE_DDHRESULT(430);
inline constexpr HRESULT DDERR_PRIMARYSURFACEALREADYEXISTS = MAKE_DDHRESULT(564);
inline constexpr HRESULT DDERR_NOTLOCKED = MAKE_DDHRESULT(584);

// SetCooperativeLevel
inline constexpr DWORD DDSCL_FULLSCREEN = 0x00000001;
inline constexpr DWORD DDSCL_EXCLUSIVE = 0x00000010;
inline constexpr DWORD DDSCL_NORMAL = 0x00000008;

// DDSURFACEDESC.dwFlags
inline constexpr DWORD DDSD_CAPS = 0x00000001;
inline constexpr DWORD DDSD_HEIGHT = 0x00000002;
inline constexpr DWORD DDSD_WIDTH = 0x00000004;
inline constexpr DWORD DDSD_PITCH = 0x00000008;
inline constexpr DWORD DDSD_BACKBUFFERCOUNT = 0x00000020;
inline constexpr DWORD DDSD_CKSRCBLT = 0x00010000;

// DDSCAPS.dwCaps
inline constexpr DWORD DDSCAPS_BACKBUFFER = 0x00000004;
inline constexpr DWORD DDSCAPS_COMPLEX = 0x00000008;
inline constexpr DWORD DDSCAPS_FLIP = 0x00000010;
inline constexpr DWORD DDSCAPS_OFFSCREENPLAIN = 0x00000040;
inline constexpr DWORD DDSCAPS_PRIMARYSURFACE = 0x00000200;
inline constexpr DWORD DDSCAPS_SYSTEMMEMORY = 0x00000800;
inline constexpr DWORD DDSCAPS_VIDEOMEMORY = 0x00004000;

// Blt and BltFast
inline constexpr DWORD DDBLT_COLORFILL = 0x00000400;
inline constexpr DWORD DDBLT_WAIT = 0x01000000;
inline constexpr DWORD DDBLTFAST_NOCOLORKEY = 0x00000000;
inline constexpr DWORD DDBLTFAST_SRCCOLORKEY = 0x00000001;
inline constexpr DWORD DDBLTFAST_DESTCOLORKEY = 0x00000002;
inline constexpr DWORD DDBLTFAST_WAIT = 0x00000010;

// Flip, Lock, palettes
inline constexpr DWORD DDFLIP_WAIT = 0x00000001;
inline constexpr DWORD DDLOCK_WAIT = 0x00000001;
inline constexpr DWORD DDPCAPS_8BIT = 0x00000004;
inline constexpr DWORD DDCKEY_SRCBLT = 0x00000008;  // GetColorKey

struct DDCOLORKEY {
  DWORD dwColorSpaceLowValue;
  DWORD dwColorSpaceHighValue;
};

struct DDSCAPS {
  DWORD dwCaps;
};

struct DDSURFACEDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwHeight;
  DWORD dwWidth;
  LONG lPitch;  // bytes per row, filled by Lock and GetSurfaceDesc
  DWORD dwBackBufferCount;
  DDCOLORKEY ddckCKSrcBlt;
  DDSCAPS ddsCaps;
  void* lpSurface;  // filled by Lock
};

struct DDBLTFX {
  DWORD dwSize;
  DWORD dwFillColor;  // a palette index
};

struct DDCAPS {
  DWORD dwSize;
  DWORD dwCaps;
  DWORD dwVidMemTotal;
};

class IDirectDraw;
class IDirectDrawSurface;
struct DisplayAccess;  // the platform layer's own access to the objects' state

class IDirectDrawPalette {
 public:
  HRESULT GetEntries(DWORD flags, DWORD base, DWORD count, PALETTEENTRY* entries);
  HRESULT SetEntries(DWORD flags, DWORD base, DWORD count, const PALETTEENTRY* entries);
  DWORD Release();

  PALETTEENTRY entries[256] = {};

 private:
  friend struct DisplayAccess;
  friend class IDirectDraw;
  friend class IDirectDrawSurface;
  IDirectDraw* owner = nullptr;
  DWORD refCount = 1;
};

class IDirectDrawSurface {
 public:
  HRESULT GetAttachedSurface(DDSCAPS* caps, IDirectDrawSurface** attached);
  // Colour fill (DDBLT_COLORFILL) of destRect, or the whole surface when null.
  HRESULT Blt(RECT* destRect, IDirectDrawSurface* source, RECT* sourceRect, DWORD flags,
              DDBLTFX* fx);
  // Copies sourceRect of source to (x, y). A rectangle outside either surface
  // is refused with DDERR_INVALIDRECT; overlapping copies within one surface
  // read every pixel before it is overwritten.
  HRESULT BltFast(DWORD x, DWORD y, IDirectDrawSurface* source, RECT* sourceRect, DWORD flags);
  // Shows the back buffer through the palette; with DDFLIP_WAIT, paced to the
  // display's refresh.
  HRESULT Flip(IDirectDrawSurface* override, DWORD flags);
  HRESULT SetPalette(IDirectDrawPalette* palette);
  HRESULT GetPalette(IDirectDrawPalette** palette);
  HRESULT GetSurfaceDesc(DDSURFACEDESC* desc);
  HRESULT GetColorKey(DWORD flags, DDCOLORKEY* key);
  HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, DWORD flags, HANDLE event);
  HRESULT Unlock(void* bits);
  HRESULT Restore();
  HRESULT IsLost();
  HRESULT GetDC(HDC* dc);
  HRESULT ReleaseDC(HDC dc);
  DWORD Release();

 private:
  friend struct DisplayAccess;
  friend class IDirectDraw;
  friend class IDirectDrawPalette;
  IDirectDraw* owner = nullptr;
  IDirectDrawSurface* backBuffer = nullptr;  // of a flipping primary surface
  IDirectDrawSurface* frontBuffer = nullptr;  // of a back buffer
  IDirectDrawPalette* palette = nullptr;
  BYTE* pixels = nullptr;  // width x height indices, pitch bytes per row
  LONG width = 0;
  LONG height = 0;
  LONG pitch = 0;
  DWORD caps = 0;
  bool hasSourceKey = false;
  DDCOLORKEY sourceKey = {};
  bool locked = false;
  HDC dc = nullptr;
  DWORD refCount = 1;
};

class IDirectDraw {
 public:
  HRESULT SetCooperativeLevel(HWND window, DWORD flags);
  HRESULT SetDisplayMode(DWORD width, DWORD height, DWORD bitsPerPixel);
  HRESULT GetCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps);
  HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface, void* outer);
  HRESULT CreatePalette(DWORD flags, PALETTEENTRY* entries, IDirectDrawPalette** palette,
                        void* outer);
  DWORD Release();

 private:
  friend struct DisplayAccess;
  friend class IDirectDrawSurface;
  friend class IDirectDrawPalette;
  HWND window = nullptr;
  DWORD cooperativeFlags = 0;
  bool modeSet = false;
  IDirectDrawSurface* primary = nullptr;
  std::vector<IDirectDrawSurface*> surfaces;  // every live surface made here
  std::vector<IDirectDrawPalette*> palettes;
  std::vector<BYTE> scratchRow;  // overlapping keyed copies within a surface
  DWORD refCount = 1;
};

// Fails with DDERR_NODIRECTDRAWHW when there is no display to show on.
HRESULT DirectDrawCreate(GUID* driver, IDirectDraw** directDraw, void* outer);
