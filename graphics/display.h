// The show's display: its window, the DirectDraw object and every surface.
// The shell creates and releases them (app/); the pictures are loaded into
// them here and the screen draws with them. Window thread only.
#pragma once

#include "platform/ddraw.h"

// The program's only window; also where the sound's buffer-done messages go.
extern HWND mainWindow;
extern IDirectDraw* directDraw;
extern IDirectDrawSurface* primarySurface;
extern IDirectDrawSurface* backBuffer;             // each frame is composed here
extern IDirectDrawSurface* backgroundSurface;      // 640x1024, the wall, no key
extern IDirectDrawSurface* textBackgroundSurface;  // 320x480, title lettering, key 1
extern IDirectDrawSurface* fontSurface;            // 320x200, key 1
extern IDirectDrawSurface* scrollStrip;            // 640x32, key 1
extern IDirectDrawSurface* logoSurface;            // 288x96, key 1
