// Display set-up: the window, DirectDraw in exclusive 640x480x8 mode, the
// flipping primary surface and the five offscreen surfaces. Each step that
// fails leaves its message in errorText and ends set-up at once; nothing is
// released here (releaseAndReport does that).
#include <cstdio>

#include "app/shell.h"
#include "graphics/pictures.h"
#include "screen/screen.h"

namespace {

// Written into dwSize of every DDSURFACEDESC here; DDBLTFX and DDCAPS get their own values below.
constexpr DWORD kSurfaceDescSize = 108;
constexpr DWORD kBltFxSize = 100;
constexpr DWORD kCapsSize = 380;
// Palette index 1 is the transparent colour of every keyed surface, so fillSurface with it clears
// a keyed surface to nothing.
constexpr DWORD kKeyColour = 1;

// Formats the HRESULT as unsigned hex into errorText and returns 0, so every step below can end
// initDisplay with return fail(...).
int fail(const char* format, HRESULT result) {
  std::snprintf(errorText, sizeof errorText, format, static_cast<unsigned>(result));
  return 0;
}

// An offscreen surface in system memory, with the key colour transparent
// when keyed.
HRESULT createOffscreen(DWORD width, DWORD height, bool keyed, IDirectDrawSurface** surface) {
  DDSURFACEDESC desc = {};
  desc.dwSize = kSurfaceDescSize;
  desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
  desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
  desc.dwWidth = width;
  desc.dwHeight = height;
  if (keyed) {
    desc.dwFlags |= DDSD_CKSRCBLT;
    // Low and high are equal, so exactly one index, 1, is transparent.
    desc.ddckCKSrcBlt.dwColorSpaceLowValue = kKeyColour;
    desc.ddckCKSrcBlt.dwColorSpaceHighValue = kKeyColour;
  }
  return directDraw->CreateSurface(&desc, surface, nullptr);
}

}  // namespace

HRESULT fillSurface(IDirectDrawSurface* surface, DWORD colour, LONG left, LONG top, LONG right,
                    LONG bottom) {
  RECT area = {left, top, right, bottom};
  DDBLTFX fx = {};
  fx.dwSize = kBltFxSize;
  fx.dwFillColor = colour;
  return surface->Blt(&area, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
}

// The steps run in order and each depends on the last: the exclusive level comes before the mode
// change, and the primary surface and back buffer are made in the new 8-bit mode.
int initDisplay(HINSTANCE instance, int showCommand) {
  WNDCLASSA windowClass = {};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = mainWindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(instance, IDI_APPLICATION);
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = nullptr;
  windowClass.lpszMenuName = "quarn";
  windowClass.lpszClassName = "quarn";
  // Its result is not checked; a window that cannot be created leaves mainWindow null, and WinMain
  // then reports without a window.
  RegisterClassA(&windowClass);

  // Invisible, and as large as the screen is before the mode changes.
  mainWindow = CreateWindowExA(WS_EX_TOPMOST, "quarn", "quarn", WS_POPUP, 0, 0,
                               GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                               nullptr, nullptr, instance, nullptr);

  HRESULT result = DirectDrawCreate(nullptr, &directDraw, nullptr);
  // Only these first two steps demand DD_OK; the later ones test result < 0, so any success code
  // passes them.
  if (result != DD_OK) return fail("Couldn't create DirectDraw object. Error = 0x%x", result);

  result = directDraw->SetCooperativeLevel(mainWindow, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN);
  if (result != DD_OK) return fail("Couldn't set cooperative level. Error = 0x%x", result);

  result = directDraw->SetDisplayMode(640, 480, 8);
  if (result < 0) return fail("Couldn't set display mode. Error = 0x%x", result);

  DDCAPS caps = {};
  caps.dwSize = kCapsSize;
  result = directDraw->GetCaps(&caps, nullptr);
  if (result < 0) return fail("Couldn't get video card capabilities. Error = 0x%x", result);

  DDSURFACEDESC primaryDesc = {};
  primaryDesc.dwSize = kSurfaceDescSize;
  primaryDesc.dwFlags = DDSD_CAPS | DDSD_BACKBUFFERCOUNT;
  primaryDesc.ddsCaps.dwCaps =
      DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_VIDEOMEMORY;
  // One back buffer, which Flip in WinMain's loop swaps with the front each frame.
  primaryDesc.dwBackBufferCount = 1;
  result = directDraw->CreateSurface(&primaryDesc, &primarySurface, nullptr);
  if (result < 0) return fail("Couldn't create primary surface. Error = 0x%x", result);

  DDSCAPS backCaps = {DDSCAPS_BACKBUFFER};
  result = primarySurface->GetAttachedSurface(&backCaps, &backBuffer);
  if (result < 0) return fail("Couldn't find the back buffer. Error = 0x%x", result);

  // Unkeyed and 1024 lines tall, more than twice the 480 lines on screen.
  result = createOffscreen(640, 1024, false, &backgroundSurface);
  if (result < 0) return fail("Couldn't create offscreen background.\nError = 0x%x", result);
  // The text background, font, strip and logo are all keyed, so index 1 in them is skipped when
  // they are drawn with the key.
  result = createOffscreen(320, 480, true, &textBackgroundSurface);
  if (result < 0) return fail("Couldn't create offscreen text background.\nError = 0x%x", result);
  result = createOffscreen(320, 200, true, &fontSurface);
  if (result < 0) return fail("Couldn't create offscreen font.\nError = 0x%x", result);
  // The strip's failure reads as the font's.
  result = createOffscreen(640, 32, true, &scrollStrip);
  if (result < 0) return fail("Couldn't create offscreen font.\nError = 0x%x", result);

  // The scroller starts out fully transparent.
  fillSurface(scrollStrip, kKeyColour, 0, 0, 640, 32);

  result = createOffscreen(288, 96, true, &logoSurface);
  if (result < 0) return fail("Couldn't create offscreen logo.\nError = 0x%x", result);

  // The window is shown only once every surface exists; the palette is set on it after that.
  ShowWindow(mainWindow, showCommand);
  // A palette failure writes its own message, since there is no HRESULT to format.
  if (!setScreenPalette(mainWindow)) {
    std::snprintf(errorText, sizeof errorText, "Couldn't load palette.");
    return 0;
  }
  loadPictures(mainWindow);  // a missing picture costs only itself
  fillSwingTable();
  return 1;
}
