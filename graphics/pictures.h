// Palette and picture loading: the screen palette from a bitmap's colour
// table, and the pictures copied index for index into their offscreen
// surfaces. A name is a resource number (MAKEINTRESOURCEA), or text, which
// is tried as a resource first and as a .bmp file second.
#pragma once

#include "platform/ddraw.h"

// Builds the palette from bitmap 108 and attaches it to primarySurface.
// Returns 1, or 0 when the palette cannot be created (silently) or the
// surface refuses it (after a "Set palette failed" box owned by window).
int setScreenPalette(HWND window);

// A new 256-entry palette: the built-in 3-3-2 palette, overlaid with the
// colour table of the named bitmap where one is found. name may be null.
// Returns null only when directDraw cannot create the palette.
IDirectDrawPalette* loadPalette(IDirectDraw* directDraw, LPCSTR name);

// Copies bitmaps 101, 107, 109 and 110 into their surfaces, then tiles the
// wall over backgroundSurface and places the title panel on it twice, 512
// rows apart. A picture that fails costs only itself; always returns 1.
int loadPictures(HWND window);

// Loads the named bitmap and copies it to surface's top-left corner, as much
// as the surface holds. Returns DD_OK, or a failure after a debug line.
HRESULT loadBitmapToSurface(IDirectDrawSurface* surface, LPCSTR name);

// Copies bitmap, from its point (x, y), over the whole of surface; width and
// height are unused. Returns the surface's GetDC result, E_FAIL for a null
// bitmap or surface.
HRESULT copyBitmapToSurface(IDirectDrawSurface* surface, HBITMAP bitmap, int x, int y, int width,
                            int height);
