// SDL's blitter and the show's presentation for the blit benchmark; see the
// header.
#include "platform/blit_bench_support.h"

#include <SDL.h>

#include <cstdlib>
#include <string>

#include "platform/internal.h"

// Owns an SDL surface created by sdlBenchSurfaceCreate; only sdlBenchSurfaceDestroy frees it and
// the wrapper together.
struct SdlBenchSurface {
  SDL_Surface* surface;
};

// The window the platform layer's SDL functions build and tear down; it lives as long as the
// presenter.
struct SdlBenchPresenter {
  WindowObject window;
};

namespace {

// Built once on first use and never freed. Every bench surface uses it, so SDL copies indices
// between them without remapping.
SDL_Palette* sharedPalette() {
  static SDL_Palette* palette = [] {
    SDL_Palette* p = SDL_AllocPalette(256);
    SDL_Color colours[256];
    for (int i = 0; i < 256; ++i) {
      // The casts wrap the colours into a byte, e.g. i = 40 gives blue 280 wrapped to 24.
      colours[i] = {static_cast<Uint8>(i), static_cast<Uint8>(255 - i), static_cast<Uint8>(i * 7),
                    255};
    }
    SDL_SetPaletteColors(p, colours, 0, 256);
    return p;
  }();
  return palette;
}

}  // namespace

SdlBenchSurface* sdlBenchSurfaceCreate(int width, int height, const BYTE* pixels, int key) {
  // SDL may pad rows, so s->pitch can exceed width.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, width, height, 8, SDL_PIXELFORMAT_INDEX8);
  if (!s) return nullptr;
  SDL_SetSurfacePalette(s, sharedPalette());
  for (int y = 0; y < height; ++y) {
    // The caller's rows are packed width bytes apart, while the surface's rows are s->pitch apart;
    // hence one copy per row.
    SDL_memcpy(static_cast<Uint8*>(s->pixels) + y * s->pitch, pixels + y * width, width);
  }
  // A negative key leaves the surface without a colour key.
  if (key >= 0) SDL_SetColorKey(s, SDL_TRUE, static_cast<Uint32>(key));
  return new SdlBenchSurface{s};
}

void sdlBenchSurfaceDestroy(SdlBenchSurface* surface) {
  if (!surface) return;
  SDL_FreeSurface(surface->surface);
  delete surface;
}

int sdlBenchBlit(SdlBenchSurface* source, const RECT& r, SdlBenchSurface* destination, int x,
                 int y) {
  // RECT's right and bottom are exclusive, e.g. left 10 and right 42 give w 32.
  SDL_Rect from = {r.left, r.top, r.right - r.left, r.bottom - r.top};
  SDL_Rect to = {x, y, from.w, from.h};
  return SDL_BlitSurface(source->surface, &from, destination->surface, &to);
}

BYTE sdlBenchPixel(SdlBenchSurface* surface, int x, int y) {
  // Rows are pitch bytes apart, not width.
  return static_cast<const Uint8*>(surface->surface->pixels)[y * surface->surface->pitch + x];
}

void convertFrameForBench(const BYTE* pixels, LONG pitch, const PALETTEENTRY* palette,
                          uint32_t* argb) {
  // Built on every call, so the timing includes the 256-entry table.
  uint32_t lookup[256];
  platform::buildLookup(palette, lookup);
  // The destination is a packed 640-pixel row, so argb must hold 640 x 480 values.
  platform::convertRows(pixels, pitch, argb, 640, 640, 480, lookup);
}

int sdlConvertFrameForBench(const BYTE* pixels, LONG pitch, const PALETTEENTRY* palette,
                            uint32_t* argb) {
  // A surface over the caller's pixels carries the palette SDL converts through.
  SDL_Surface* frame = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<BYTE*>(pixels), 640, 480, 8,
                                                          pitch, SDL_PIXELFORMAT_INDEX8);
  if (!frame) return -1;
  SDL_Color colours[256];
  for (int i = 0; i < 256; ++i) {
    colours[i] = {palette[i].peRed, palette[i].peGreen, palette[i].peBlue, 255};
  }
  // The INDEX8 surface comes with a palette of its own, which takes the caller's colours.
  SDL_SetPaletteColors(frame->format->palette, colours, 0, 256);
  // Wraps the caller's argb buffer, 640 * 4 bytes a row.
  SDL_Surface* target = SDL_CreateRGBSurfaceWithFormatFrom(argb, 640, 480, 32, 640 * 4,
                                                           SDL_PIXELFORMAT_ARGB8888);
  int result = target ? SDL_BlitSurface(frame, nullptr, target, nullptr) : -1;
  SDL_FreeSurface(target);
  SDL_FreeSurface(frame);
  return result;
}

SdlBenchPresenter* sdlBenchPresenterCreate(const char** why) {
  // Static so that the text handed out through why stays valid after return; the next failing call
  // overwrites it.
  static std::string reason;
  // Named on purpose, so the platform takes SDL's offscreen driver at its word.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  if (!platform::sdlVideoReady(&reason)) {
    *why = reason.c_str();
    return nullptr;
  }
  auto* p = new SdlBenchPresenter{};
  p->window.title = "quarn bench";
  p->window.width = 640;
  p->window.height = 480;
  // The window must exist before sdlOpenDisplay, which opens the display in it.
  platform::sdlCreateWindow(&p->window);
  if (platform::sdlOpenDisplay(&p->window, 640, 480) < 0) {
    reason = std::string("no display on the offscreen driver: ") + SDL_GetError();
    *why = reason.c_str();
    sdlBenchPresenterDestroy(p);
    return nullptr;
  }
  return p;
}

bool sdlBenchPresent(SdlBenchPresenter*, const BYTE* pixels, LONG pitch,
                     const PALETTEENTRY* palette) {
  // Draws through the display the platform layer holds open, not through the presenter argument; a
  // negative SDL result counts as failure.
  return platform::sdlDrawFrame(pixels, pitch, palette) >= 0;
}

void sdlBenchPresenterDestroy(SdlBenchPresenter* p) {
  if (!p) return;
  platform::sdlDestroyWindow(&p->window);
  delete p;
}
