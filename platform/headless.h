// The headless backend: no window and no real time. Tests, the capture tool
// and the headless sound output select it before anything else runs. Frames
// are kept in memory, time is a virtual clock (Sleep advances it, every Flip
// advances it by one 60 Hz frame), display calls can be made to fail on
// purpose, and desktop input is injected as messages. Everything here belongs
// to the thread that runs WinMain unless it says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ddraw.h"

namespace headless {

// Selects the headless backend and resets it (see reset). Call before the
// first window or DirectDraw object is created; there is no way back to SDL.
void enable();
bool enabled();

// Back to a fresh state: no windows, classes, queued messages, pending quit,
// injected failures, observers or recorded boxes; clock at 0; cursor shown;
// screen 640x480; the built-in resources. DirectDraw objects still alive are
// left to their owners.
void reset();

// Virtual time since enable/reset. Flip adds exactly 1/60 s, Sleep its
// argument; nothing else moves it.
uint64_t nowMicroseconds();
uint64_t nowMilliseconds();
// Moves the clock forward by hand (the sound output may wait on it).
void advanceMicroseconds(uint64_t microseconds);
// Runs listener(now) on the WinMain thread after every move of the clock.
// Returns an id for removeClockListener.
int addClockListener(std::function<void(uint64_t nowMicroseconds)> listener);
void removeClockListener(int id);

// Display calls whose results can be forced.
enum class DisplayCall {
  DirectDrawCreate,
  SetCooperativeLevel,
  SetDisplayMode,
  GetCaps,
  CreateSurface,
  GetAttachedSurface,
  CreatePalette,
  SetPalette,
  Blt,
  BltFast,
  Flip,
  GetDC,
  Lock,
};
// The occurrence-th call of `call` from now on (1 = the next one; 0 = every
// call) returns result. A negative result fails the call before it does
// anything; any other value lets it do its work and then returns that value.
void failDisplayCall(DisplayCall call, HRESULT result, int occurrence = 1);
// Calls of `call` made since enable/reset.
int displayCallCount(DisplayCall call);
// IDirectDraw objects created and not yet released.
int liveDirectDrawObjects();

// A flipped frame: 640x480 indices, top row first, and the palette attached to
// the primary surface at the time (all zero when none).
struct Frame {
  std::vector<BYTE> pixels;
  int width = 0;
  int height = 0;
  PALETTEENTRY palette[256] = {};
  uint64_t number = 0;  // 1 for the first flip since enable/reset
};
// Called on every successful Flip, after the clock has moved.
void setFrameObserver(std::function<void(const Frame& frame)> observer);
// The last frame flipped; number 0 when none was.
const Frame& lastFrame();

// Called by DispatchMessageA before the window procedure runs.
void setDispatchObserver(std::function<void(const MSG& msg)> observer);

// Desktop input for the program's window (the first live top-level window):
// a key press arrives as WM_KEYDOWN, a window-manager close as WM_CLOSE.
// Safe from any thread once the window exists. Returns false when there is
// no live window.
bool pressKey(WPARAM virtualKey);
bool requestClose();

// Every MessageBoxA shown since enable/reset.
struct MessageBoxRecord {
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT type = 0;
  int liveDirectDrawObjects = 0;  // at the moment the box was shown
};
const std::vector<MessageBoxRecord>& messageBoxes();

// The next CreateWindowExA returns null, as when the system has no room left.
void failNextWindowCreation();

// What a window was created with, and what became of it.
struct WindowInfo {
  std::string className;
  std::string title;
  DWORD style = 0;
  DWORD exStyle = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  bool destroyed = false;
  HICON icon = nullptr;  // from the class
  HMENU menu = nullptr;  // the program has no menu resources, so only a menu passed in
};
WindowInfo windowInfo(HWND window);

// The size GetSystemMetrics reports for the screen (640x480 by default).
void setScreenSize(int width, int height);
// False once SetCursor(nullptr) hid the pointer, true again after a cursor is set.
bool cursorVisible();

}  // namespace headless
