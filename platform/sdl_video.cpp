// The SDL backend's window, presentation and input.
//
// Presentation: Flip hands over the 8-bit front page and its palette; the
// pixels go through a 256-entry ARGB table into a streaming texture, which the
// renderer draws at a fixed logical size of 640x480 (aspect kept, black bars,
// nearest-pixel scaling) on a borderless desktop-fullscreen window. Motion is
// counted in frames, so the pace must be 60 Hz; SDL's report of vsync cannot
// be trusted (virtual X servers and the offscreen driver ignore it), so after
// each present we measure how long the frame took and sleep to the next 1/60 s
// boundary whenever the present came back early. Input becomes window
// messages for the program's window. Every SDL failure becomes our result at
// the call site, with SDL's text written as a debug line.
#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "platform/desktop.h"
#include "platform/internal.h"
#include "platform/wave_out_device.h"

namespace {

constexpr int kFrameRateHz = 60;

enum class VideoState { Untried, Ready, Unavailable };
VideoState videoState = VideoState::Untried;
std::string unavailableReason;

WindowObject* displayWindow = nullptr;
SDL_Renderer* renderer = nullptr;
SDL_Texture* texture = nullptr;
int textureWidth = 0;
int textureHeight = 0;
uint64_t nextFrameTicks = 0;  // performance-counter time of the next frame
bool cursorHidden = false;

void debugSdlError(const char* what) {
  const std::string line = std::string(what) + ": " + SDL_GetError() + "\n";
  OutputDebugStringA(line.c_str());
}

bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

SDL_Window* sdlWindowOf(WindowObject* window) {
  return window ? static_cast<SDL_Window*>(window->backendWindow) : nullptr;
}

WPARAM virtualKeyOf(SDL_Keycode key) {
  if (key >= SDLK_a && key <= SDLK_z) return static_cast<WPARAM>('A' + (key - SDLK_a));
  if (key >= SDLK_0 && key <= SDLK_9) return static_cast<WPARAM>('0' + (key - SDLK_0));
  switch (key) {
    case SDLK_ESCAPE:
      return VK_ESCAPE;
    case SDLK_RETURN:
      return 0x0D;
    case SDLK_SPACE:
      return 0x20;
    case SDLK_BACKSPACE:
      return 0x08;
    case SDLK_TAB:
      return 0x09;
    case SDLK_LEFT:
      return 0x25;
    case SDLK_UP:
      return 0x26;
    case SDLK_RIGHT:
      return 0x27;
    case SDLK_DOWN:
      return 0x28;
    default:
      return 0;
  }
}

void pointerOverWindow(HWND window) {
  constexpr LPARAM kClientArea = 1;  // HTCLIENT
  if (window) SendMessageA(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), kClientArea);
}

}  // namespace

namespace platform {

// The backend's own calls, reached through its table below; the sdl* ones
// are the benchmark's too.
static void closeDisplay();

bool sdlVideoReady(std::string* why) {
  if (videoState == VideoState::Untried) {
    // Without a display SDL quietly falls back to an invisible offscreen
    // driver; a show nobody can see would run for ever. Only a driver named
    // on purpose in SDL_VIDEODRIVER is taken at its word.
    const bool chosen = envSet("SDL_VIDEODRIVER");
    if (!chosen && !envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) {
      videoState = VideoState::Unavailable;
      unavailableReason = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    } else if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      videoState = VideoState::Unavailable;
      unavailableReason = std::string("SDL video: ") + SDL_GetError();
    } else {
      const char* driver = SDL_GetCurrentVideoDriver();
      if (!chosen && driver &&
          (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        videoState = VideoState::Unavailable;
        unavailableReason = std::string("no display, only SDL's ") + driver + " driver";
      } else {
        videoState = VideoState::Ready;
        std::atexit(SDL_Quit);
      }
    }
  }
  if (why) *why = unavailableReason;
  return videoState == VideoState::Ready;
}

static bool screenSize(int* width, int* height) {
  if (!sdlVideoReady(nullptr)) return false;
  SDL_DisplayMode mode;
  if (SDL_GetDesktopDisplayMode(0, &mode) != 0) {
    debugSdlError("SDL_GetDesktopDisplayMode");
    return false;
  }
  *width = mode.w;
  *height = mode.h;
  return true;
}

void sdlCreateWindow(WindowObject* window) {
  if (!sdlVideoReady(nullptr)) return;
  Uint32 flags = SDL_WINDOW_HIDDEN;
  int width = window->width;
  int height = window->height;
  int x = window->x;
  int y = window->y;
  if (platform::windowed()) {
    flags |= SDL_WINDOW_RESIZABLE;
    width = 640;
    height = 480;
    x = y = SDL_WINDOWPOS_CENTERED;
  } else {
    flags |= SDL_WINDOW_BORDERLESS | SDL_WINDOW_FULLSCREEN_DESKTOP;
  }
  SDL_Window* made = SDL_CreateWindow(window->title.c_str(), x, y, width > 0 ? width : 640,
                                      height > 0 ? height : 480, flags);
  if (!made) debugSdlError("SDL_CreateWindow");
  window->backendWindow = made;
}

static void showWindow(WindowObject* window, bool show) {
  SDL_Window* w = sdlWindowOf(window);
  if (!w) return;
  if (!show) {
    SDL_HideWindow(w);
    return;
  }
  SDL_ShowWindow(w);
  SDL_RaiseWindow(w);
  if (SDL_GetMouseFocus() == w) pointerOverWindow(window);
}

void sdlDestroyWindow(WindowObject* window) {
  SDL_Window* w = sdlWindowOf(window);
  if (!w) return;
  if (displayWindow == window) closeDisplay();
  SDL_DestroyWindow(w);
  window->backendWindow = nullptr;
}

HRESULT sdlOpenDisplay(WindowObject* window, int width, int height) {
  SDL_Window* w = sdlWindowOf(window);
  if (!w) return DDERR_NODIRECTDRAWHW;
  closeDisplay();
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  renderer = SDL_CreateRenderer(w, -1, SDL_RENDERER_PRESENTVSYNC);
  if (!renderer) renderer = SDL_CreateRenderer(w, -1, 0);
  if (!renderer) {
    debugSdlError("SDL_CreateRenderer");
    return DDERR_UNSUPPORTEDMODE;
  }
  if (SDL_RenderSetLogicalSize(renderer, width, height) != 0) {
    debugSdlError("SDL_RenderSetLogicalSize");
  }
  texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                              width, height);
  if (!texture) {
    debugSdlError("SDL_CreateTexture");
    closeDisplay();
    return DDERR_UNSUPPORTEDMODE;
  }
  textureWidth = width;
  textureHeight = height;
  displayWindow = window;
  nextFrameTicks = 0;
  // Black until the first flip.
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  SDL_RenderPresent(renderer);
  return DD_OK;
}

static void closeDisplay() {
  if (texture) SDL_DestroyTexture(texture);
  if (renderer) SDL_DestroyRenderer(renderer);
  texture = nullptr;
  renderer = nullptr;
  displayWindow = nullptr;
}

HRESULT sdlDrawFrame(const BYTE* pixels, LONG pitch, const PALETTEENTRY* palette) {
  if (!renderer || !texture) return DDERR_SURFACELOST;
  uint32_t lookup[256];
  buildLookup(palette, lookup);
  void* target = nullptr;
  int targetPitch = 0;
  if (SDL_LockTexture(texture, nullptr, &target, &targetPitch) != 0) {
    debugSdlError("SDL_LockTexture");
    return DDERR_SURFACELOST;
  }
  convertRows(pixels, pitch, static_cast<uint32_t*>(target), targetPitch / 4, textureWidth,
              textureHeight, lookup);
  SDL_UnlockTexture(texture);
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);
  if (SDL_RenderCopy(renderer, texture, nullptr, nullptr) != 0) {
    debugSdlError("SDL_RenderCopy");
    return DDERR_SURFACELOST;
  }
  SDL_RenderPresent(renderer);
  return DD_OK;
}

static HRESULT present(const BYTE* pixels, LONG pitch, LONG, LONG, const PALETTEENTRY* palette) {
  const HRESULT drawn = sdlDrawFrame(pixels, pitch, palette);
  if (drawn < 0) return drawn;
  const uint64_t frequency = SDL_GetPerformanceFrequency();
  const uint64_t period = frequency / kFrameRateHz;
  uint64_t now = SDL_GetPerformanceCounter();
  if (nextFrameTicks == 0 || now > nextFrameTicks + period) {
    // First frame, or far behind (a refill, a stall): start counting afresh.
    nextFrameTicks = now + period;
    return DD_OK;
  }
  if (now < nextFrameTicks) {
    const uint64_t waitMs = (nextFrameTicks - now) * 1000 / frequency;
    if (waitMs > 0) SDL_Delay(static_cast<Uint32>(waitMs));
    while (SDL_GetPerformanceCounter() < nextFrameTicks) {
    }
  }
  nextFrameTicks += period;
  return DD_OK;
}

static void pumpEvents() {
  if (videoState != VideoState::Ready) return;
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    HWND window = mainWindowForInput();
    if (!window) continue;
    switch (event.type) {
      case SDL_QUIT:
        PostMessageA(window, WM_CLOSE, 0, 0);
        break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
          PostMessageA(window, WM_CLOSE, 0, 0);
        } else if (event.window.event == SDL_WINDOWEVENT_ENTER) {
          pointerOverWindow(window);
        }
        break;
      case SDL_MOUSEMOTION:
        pointerOverWindow(window);
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        const WPARAM key = virtualKeyOf(event.key.keysym.sym);
        if (!key) break;
        const LPARAM repeat = event.key.repeat ? (LPARAM{1} << 30) : 0;
        PostMessageA(window, event.type == SDL_KEYDOWN ? WM_KEYDOWN : WM_KEYUP, key, 1 | repeat);
        break;
      }
      default:
        break;
    }
  }
}

static void setCursorVisible(bool visible) {
  if (videoState != VideoState::Ready || cursorHidden == !visible) return;
  cursorHidden = !visible;
  SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
}

static void messageBox(HWND, LPCSTR text, LPCSTR caption, UINT) {
  if (!sdlVideoReady(nullptr)) return;
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, caption, text, nullptr) != 0) {
    debugSdlError("SDL_ShowSimpleMessageBox");
  }
}

static void delay(DWORD milliseconds) { SDL_Delay(milliseconds); }

const Backend& buildBackend() {
  static const Backend sdl = {
      .name = "sdl",
      .displayReady = sdlVideoReady,
      .screenSize = screenSize,
      .createWindow = sdlCreateWindow,
      .showWindow = showWindow,
      .destroyWindow = sdlDestroyWindow,
      .openDisplay = sdlOpenDisplay,
      .closeDisplay = closeDisplay,
      .present = present,
      .pumpEvents = pumpEvents,
      .setCursorVisible = setCursorVisible,
      .messageBox = messageBox,
      .sleep = delay,
      .openSound = waveout::sdlOpen,
      .closeSound = waveout::sdlClose,
  };
  return sdl;
}

}  // namespace platform
