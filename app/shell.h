// The application shell: entry point, window procedure, display set-up and
// failure reporting. Everything runs on the one thread that enters WinMain.
#pragma once

#include <cstdint>

#include "app/command_line.h"
#include "graphics/display.h"
#include "platform/ddraw.h"

// The message of the failure that ends the program, shown by releaseAndReport
// while showErrorOnExit is 1.
inline constexpr int kErrorTextSize = 256;
extern char errorText[kErrorTextSize];
extern uint8_t showErrorOnExit;

// What main read from the command line; the defaults are the show as it
// always was.
extern ShowOptions showOptions;

// Runs the show; returns the exit code: 0 after a normal end, 1 after a
// start-up failure or a failed flip, -1 when the current directory cannot be
// resolved. Every failure's message also goes to standard error.
int WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);

LRESULT mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Releases the primary surface and DirectDraw (which takes the rest with it),
// then shows a pending errorText. Safe to call again: the second call
// releases and shows nothing.
void releaseAndReport();

// Creates the window, DirectDraw, every surface and the palette, loads the
// pictures. Returns 1, or 0 with the failing step's message in errorText;
// mainWindow is set either way.
int initDisplay(HINSTANCE instance, int showCommand);

// Fills (left, top)-(right, bottom), right and bottom excluded, with the
// palette index colour. Returns the blit's result.
HRESULT fillSurface(IDirectDrawSurface* surface, DWORD colour, LONG left, LONG top, LONG right,
                    LONG bottom);
