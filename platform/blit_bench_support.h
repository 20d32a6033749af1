// Support for bench/blit_bench.cpp: SDL's own blitter and presentation behind
// plain functions, so that the benchmark can measure our blits side by side
// with SDL_BlitSurface without including SDL itself.
#pragma once

#include <cstdint>

#include "platform/win32.h"

// An 8-bit SDL surface holding a copy of pixels (width x height, top row
// first); key is the transparent index, or -1 for none. Every such surface
// shares one palette, so blits between them copy indices unchanged.
struct SdlBenchSurface;
SdlBenchSurface* sdlBenchSurfaceCreate(int width, int height, const BYTE* pixels, int key);
void sdlBenchSurfaceDestroy(SdlBenchSurface* surface);
// SDL_BlitSurface of (left, top)-(right, bottom) of source to (x, y); returns SDL's result.
int sdlBenchBlit(SdlBenchSurface* source, const RECT& sourceRect, SdlBenchSurface* destination,
                 int x, int y);
// Reads pixel (x, y), to check that both blitters composed the same frame.
BYTE sdlBenchPixel(SdlBenchSurface* surface, int x, int y);

// Palette conversion of one whole 640x480 frame, as Flip does it.
void convertFrameForBench(const BYTE* pixels, LONG pitch, const PALETTEENTRY* palette,
                          uint32_t* argb);

// The same conversion done by SDL: SDL_ConvertPixels from an 8-bit indexed
// frame with that palette to ARGB8888. Returns SDL's result (0 on success).
int sdlConvertFrameForBench(const BYTE* pixels, LONG pitch, const PALETTEENTRY* palette,
                            uint32_t* argb);

// A 640x480 window on SDL's offscreen driver with the renderer and streaming
// texture that Flip uses; present converts, uploads and presents one frame
// without pacing. Create returns null (with the reason in why) when SDL
// cannot provide it.
struct SdlBenchPresenter;
SdlBenchPresenter* sdlBenchPresenterCreate(const char** why);
bool sdlBenchPresent(SdlBenchPresenter* presenter, const BYTE* pixels, LONG pitch,
                     const PALETTEENTRY* palette);
void sdlBenchPresenterDestroy(SdlBenchPresenter* presenter);
