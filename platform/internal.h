// Shared between the platform layer's own files; nothing outside platform/
// includes this. Surfaces are plain memory whatever the backend; backends
// (backend.h) differ only in presentation, input, timing and sound.
#pragma once

#include <atomic>
#include <string>

#include "platform/backend.h"
#include "platform/ddraw.h"
#include "platform/headless.h"

struct WindowObject {
  std::string className;
  std::string title;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0, width = 0, height = 0;
  HICON icon = nullptr;
  HMENU menu = nullptr;
  HCURSOR classCursor = nullptr;
  bool visible = false;
  std::atomic<bool> destroyed{false};  // read by PostMessageA on any thread
  void* backendWindow = nullptr;       // the backend's own record (SDL_Window* for SDL)
};

struct DisplayAccess {
  static BYTE* pixels(IDirectDrawSurface* s) { return s->pixels; }
  static LONG width(IDirectDrawSurface* s) { return s->width; }
  static LONG height(IDirectDrawSurface* s) { return s->height; }
  static LONG pitch(IDirectDrawSurface* s) { return s->pitch; }
  // ddraw.cpp
  static IDirectDrawSurface* makeSurface(IDirectDraw* owner, LONG width, LONG height, DWORD caps);
  static void destroySurface(IDirectDrawSurface* s);
};

namespace platform {

// --- messages.cpp
// The window messages are posted to and the backend delivers input to.
HWND mainWindowForInput();
// Drops every window, class and queued message (headless reset).
void resetWindows();

// --- headless.cpp
// Counts the call and returns the result forced on it, if any.
struct ForcedResult {
  bool forced = false;
  HRESULT result = DD_OK;
};
ForcedResult nextDisplayCall(headless::DisplayCall call);
void countDirectDraw(int delta);

// --- sdl_video.cpp: the SDL backend's own calls that the blit benchmark's
// support drives directly (everything else reaches them through backend()).
// True when a display exists (or SDL_VIDEODRIVER names a driver on purpose)
// and SDL's video could be started; otherwise why holds the reason.
bool sdlVideoReady(std::string* why);
void sdlCreateWindow(WindowObject* window);
void sdlDestroyWindow(WindowObject* window);
HRESULT sdlOpenDisplay(WindowObject* window, int width, int height);
// Convert, upload, render, present, without the wait for the next 1/60 s.
HRESULT sdlDrawFrame(const BYTE* pixels, LONG pitch, const PALETTEENTRY* palette);

// --- gdi.cpp: the device context GetDC hands out for a surface.
HDC surfaceDeviceContext(IDirectDrawSurface* surface);
void freeDeviceContext(HDC dc);

// --- blit.cpp: the pixel loops, shared with the benchmark support.
// dst[i] = src[i] unless lowKey <= src[i] <= highKey. dst and src must not overlap.
void copyRowKeyed(BYTE* dst, const BYTE* src, size_t count, BYTE lowKey, BYTE highKey);
// ARGB8888 rows from palette indices through a 256-entry table.
void convertRows(const BYTE* src, LONG srcPitch, uint32_t* dst, LONG dstPitchPixels, LONG width,
                 LONG height, const uint32_t* lookup);
void buildLookup(const PALETTEENTRY* palette, uint32_t* lookup);

}  // namespace platform
