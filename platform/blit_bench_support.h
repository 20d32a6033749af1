// Support for bench/blit_bench.cpp: SDL's own blitter and the show's
// presentation behind plain functions, so that the benchmark can measure our
// blits side by side with SDL_BlitSurface without including SDL itself. Built
// as its own library (quarn_platform_bench), not into the program.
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

// The show's display (window, renderer, streaming texture, opened as
// SetDisplayMode opens it) on SDL's offscreen driver; present runs what Flip
// runs for one frame (convert, upload, render, present) without the wait for
// the next 1/60 s. Create returns null (with the reason in why) when SDL
// cannot provide it.
struct SdlBenchPresenter;
SdlBenchPresenter* sdlBenchPresenterCreate(const char** why);
bool sdlBenchPresent(SdlBenchPresenter* presenter, const BYTE* pixels, LONG pitch,
                     const PALETTEENTRY* palette);
void sdlBenchPresenterDestroy(SdlBenchPresenter* presenter);
