// Inside the platform layer: the backend under the windows, DirectDraw and
// waveOut calls. The build brings one backend of its own (SDL on the desktop,
// the page in the browser); headless::enable switches to the headless one for
// good. Everything else in the layer reaches a backend only through this table.
#pragma once

#include <string>

#include "platform/ddraw.h"
#include "platform/wave_out.h"

struct WindowObject;

namespace platform {

struct Backend {
  const char* name;

  // True when a display can be had; otherwise why holds the reason.
  bool (*displayReady)(std::string* why);
  // The screen's size before any mode change; false when it cannot be known.
  bool (*screenSize)(int* width, int* height);

  // The backend's side of a window: made hidden, shown or hidden, destroyed.
  void (*createWindow)(WindowObject* window);
  void (*showWindow)(WindowObject* window, bool show);
  void (*destroyWindow)(WindowObject* window);

  // The 640x480 picture in the window, from SetDisplayMode to the release of
  // DirectDraw.
  HRESULT (*openDisplay)(WindowObject* window, int width, int height);
  void (*closeDisplay)();
  // Shows the flipped page (width x height palette indices, pitch bytes a
  // row) through palette, then waits for the next 1/60 s.
  HRESULT (*present)(const BYTE* pixels, LONG pitch, LONG width, LONG height,
                     const PALETTEENTRY* palette);

  // Turns the desktop's input into messages for the program's window.
  void (*pumpEvents)();
  void (*setCursorVisible)(bool visible);
  // After the text has gone to standard error: shows it to the user.
  void (*messageBox)(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
  void (*sleep)(DWORD milliseconds);

  // The player behind an open wave device; the format is already checked to
  // be one waveOut takes.
  MMRESULT (*openSound)(WaveOutDevice& device);
  void (*closeSound)(WaveOutDevice& device);
};

// The backend in use.
const Backend& backend();
// From now on, backend() is this one.
void useBackend(const Backend& chosen);

// The build's own backend, in use until a switch: sdl_video.cpp's, or
// web_video.cpp's in the browser build.
const Backend& buildBackend();
// headless.cpp's.
const Backend& headlessBackend();

}  // namespace platform
