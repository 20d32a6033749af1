// The browser backend's window, presentation, input and time, in place of
// sdl_video.cpp: the build's backend table (backend.h) in the browser. Built
// with emscripten only.
//
// Presentation: Flip converts the 8-bit front page through the palette into
// RGBA and the page puts it on its 640x480 canvas, which the page scales 4:3
// with sharp pixels to fit the window.
//
// Pacing: the show is counted in frames, so it must advance 60 times a second
// whatever the display's refresh rate. After each present the show yields to
// the browser (ASYNCIFY) until an animation frame at which the next 1/60 s
// step is due (see quarn_web_next_animation_frame): on a 120 Hz or 144 Hz
// display it skips animation frames, on a slower one it shows one frame per
// animation frame and does not catch up. While waiting it keeps the sound
// output topped up, so a refill's done message is never late.
//
// With ?frame=N the show runs unpaced as fast as it can, yields to the page
// now and then, and stops at frame N with that frame on the canvas.
#include <emscripten.h>

#include <vector>

#include "platform/internal.h"
#include "platform/wave_out_device.h"
#include "platform/web_backend.h"

namespace {

WindowObject* displayWindow = nullptr;
int displayWidth = 0;
int displayHeight = 0;
std::vector<uint32_t> rgba;
uint64_t framesShown = 0;
double lastFrameDone = 0;  // when the previous Flip handed back to the show

constexpr int kYieldEveryFrames = 16;  // unpaced: how often the page gets a turn
constexpr DWORD kSleepSliceMs = 20;    // Sleep feeds the sound at least this often

// Canvas pixels are R, G, B, A in memory.
void buildRgbaLookup(const PALETTEENTRY* palette, uint32_t* lookup) {
  for (int i = 0; i < 256; ++i) {
    const PALETTEENTRY& e = palette[i];
    lookup[i] = 0xFF000000u | (uint32_t{e.peBlue} << 16) | (uint32_t{e.peGreen} << 8) | e.peRed;
  }
}

WPARAM virtualKeyOf(int key) { return static_cast<WPARAM>(key & 0xFFFF); }

void pointerOverWindow(HWND window) {
  constexpr LPARAM kClientArea = 1;  // HTCLIENT
  if (window) SendMessageA(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), kClientArea);
}

void closeDisplay();

bool displayReady(std::string*) { return true; }

bool screenSize(int* width, int* height) {
  *width = quarn_web_screen_width();
  *height = quarn_web_screen_height();
  return *width > 0 && *height > 0;
}

// The page has one canvas; a window is only our record of it.
void createWindow(WindowObject* window) { window->backendWindow = window; }

void showWindow(WindowObject* window, bool show) {
  if (show && window == platform::mainWindowForInput()) pointerOverWindow(window);
}

void destroyWindow(WindowObject* window) {
  if (!window->backendWindow) return;
  if (displayWindow == window) closeDisplay();
  window->backendWindow = nullptr;
  quarn_web_show_ended();
}

HRESULT openDisplay(WindowObject* window, int width, int height) {
  if (!window || !window->backendWindow) return DDERR_NODIRECTDRAWHW;
  rgba.assign(static_cast<size_t>(width) * height, 0xFF000000u);
  displayWidth = width;
  displayHeight = height;
  displayWindow = window;
  framesShown = 0;
  lastFrameDone = 0;
  quarn_web_open_display(width, height);
  return DD_OK;
}

void closeDisplay() {
  if (!displayWindow) return;
  displayWindow = nullptr;
  quarn_web_close_display();
}

HRESULT present(const BYTE* pixels, LONG pitch, LONG, LONG, const PALETTEENTRY* palette) {
  if (!displayWindow) return DDERR_SURFACELOST;
  const double start = emscripten_get_now();
  uint32_t lookup[256];
  buildRgbaLookup(palette, lookup);
  platform::convertRows(pixels, pitch, rgba.data(), displayWidth, displayWidth, displayHeight, lookup);
  const double converted = emscripten_get_now();
  quarn_web_present(rgba.data(), displayWidth, displayHeight);
  const double uploaded = emscripten_get_now();
  // The first frame's drawing time would include the start-up.
  quarn_web_frame_times(lastFrameDone > 0 ? start - lastFrameDone : -1, converted - start,
                        uploaded - converted);
  ++framesShown;

  const int stopFrame = quarn_web_stop_frame();
  if (stopFrame > 0) {
    if (framesShown >= static_cast<uint64_t>(stopFrame)) quarn_web_hold();
    if (framesShown % kYieldEveryFrames == 0) quarn_web_sleep(0);
  } else {
    do {
      platform::webFeedAudio();
    } while (!quarn_web_next_animation_frame());
    platform::webFeedAudio();
  }
  lastFrameDone = emscripten_get_now();
  return DD_OK;
}

void pumpEvents() {
  for (int key = quarn_web_next_key(); key >= 0; key = quarn_web_next_key()) {
    HWND window = platform::mainWindowForInput();
    if (!window) continue;
    const WPARAM virtualKey = virtualKeyOf(key);
    const bool down = key & 0x10000;
    const LPARAM repeat = (key & 0x20000) ? (LPARAM{1} << 30) : 0;
    PostMessageA(window, down ? WM_KEYDOWN : WM_KEYUP, virtualKey, 1 | repeat);
  }
}

void setCursorVisible(bool visible) { quarn_web_set_cursor_visible(visible ? 1 : 0); }

void messageBox(HWND, LPCSTR text, LPCSTR caption, UINT) { quarn_web_message_box(text, caption); }

void sleepFor(DWORD milliseconds) {
  const double end = emscripten_get_now() + milliseconds;
  for (;;) {
    platform::webFeedAudio();
    const double left = end - emscripten_get_now();
    if (left <= 0) break;
    quarn_web_sleep(static_cast<int>(left < kSleepSliceMs ? left + 1 : kSleepSliceMs));
  }
}

}  // namespace

namespace platform {

const Backend& buildBackend() {
  static const Backend page = {
      .name = "page",
      .displayReady = displayReady,
      .screenSize = screenSize,
      .createWindow = createWindow,
      .showWindow = showWindow,
      .destroyWindow = destroyWindow,
      .openDisplay = openDisplay,
      .closeDisplay = closeDisplay,
      .present = present,
      .pumpEvents = pumpEvents,
      .setCursorVisible = setCursorVisible,
      .messageBox = messageBox,
      .sleep = sleepFor,
      .openSound = waveout::pageOpen,
      .closeSound = waveout::pageClose,
  };
  return page;
}

}  // namespace platform
