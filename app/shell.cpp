// Start-up, the main loop and shutdown. The loop handles every waiting
// message before it draws the next frame; the flip sets the pace.
#include <climits>
#include <cstdio>

#include "app/shell.h"
#include "audio/music.h"
#include "screen/screen.h"

char errorText[kErrorTextSize];
uint8_t showErrorOnExit = 0;
ShowOptions showOptions;

// Room for any path the system can give, not just the 260 characters of the
// platform the program was first written for.
static constexpr size_t kPathBufferSize = PATH_MAX;

void releaseAndReport() {
  if (directDraw) {
    if (primarySurface) {
      primarySurface->Release();  // the back buffer goes with it
      primarySurface = nullptr;
    }
    directDraw->Release();  // and the offscreen surfaces and the palette with this
    directDraw = nullptr;
  }
  // Only now, with the display given back, can the user see the box.
  if (showErrorOnExit == 1) {
    MessageBoxA(GetDesktopWindow(), errorText, "quarn", MB_OK);
    showErrorOnExit = 0;
  }
}

LRESULT mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      releaseAndReport();
      PostQuitMessage(0);
      break;
    case WM_SETCURSOR:
      SetCursor(nullptr);
      return TRUE;
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE) {
        stopMusic();
        // Closing destroys the window, so WM_DESTROY has run when this returns.
        SendMessageA(window, WM_CLOSE, 0, 0);
      }
      break;
    case WM_AUDIO_BUFFER_DONE:
      onAudioBufferDone(reinterpret_cast<WaveOutStream*>(lParam));
      break;
    default:
      break;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

int WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  static char fullPath[kPathBufferSize];
  if (!_fullpath(fullPath, ".", sizeof fullPath)) {
    MessageBoxA(nullptr, "Invalid path", "quarn", MB_OK);
    return -1;
  }

  showErrorOnExit = 0;
  if (!initDisplay(instance, showCommand)) {
    showErrorOnExit = 1;
    if (mainWindow) {
      SendMessageA(mainWindow, WM_DESTROY, 0, 0);
    } else {
      releaseAndReport();  // no window to carry the report, but it must still be seen
    }
    // A show that never started ends as a failure, so scripts can tell.
    return 1;
  }
  // Two silent buffers start playing now; the song follows them about 4 s on.
  startMusic(instance, showOptions.fullSound);

  MSG msg;
  for (;;) {
    if (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      if (!GetMessageA(&msg, nullptr, 0, 0)) return static_cast<int>(msg.wParam);
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      continue;
    }
    drawFrame();
    if (primarySurface->Flip(nullptr, DDFLIP_WAIT) < 0) {
      std::snprintf(errorText, sizeof errorText, "Unable to flip video buffers");
      showErrorOnExit = 1;
      releaseAndReport();
      return 1;
    }
  }
}
