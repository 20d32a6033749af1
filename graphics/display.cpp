/*
 * Defines the shared window handle and DirectDraw pointers, each null until the shell creates it.
 */
#include "graphics/display.h"

HWND mainWindow = nullptr;
IDirectDraw* directDraw = nullptr;
IDirectDrawSurface* primarySurface = nullptr;
IDirectDrawSurface* backBuffer = nullptr;
IDirectDrawSurface* backgroundSurface = nullptr;
IDirectDrawSurface* textBackgroundSurface = nullptr;
IDirectDrawSurface* fontSurface = nullptr;
IDirectDrawSurface* scrollStrip = nullptr;
IDirectDrawSurface* logoSurface = nullptr;
