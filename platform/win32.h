// The window-system interface the shell is written against: window class and
// window, a per-thread message queue, message boxes, the cursor, resources,
// bitmap loading into device contexts, and a few kernel services. Names and
// values follow the platform the program was first written for; everything
// here is our own, implemented over SDL2 or the headless backend.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using HRESULT = int32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LPCSTR = const char*;
using LPSTR = char*;
using HFILE = int32_t;

struct WindowObject;
struct ModuleObject;
struct CursorObject;
struct IconObject;
struct BrushObject;
struct MenuObject;
struct GdiObject;       // a bitmap loaded by LoadImageA
struct DeviceContext;   // a memory or surface device context
struct ResourceObject;  // a found resource
struct ResourceData;    // a loaded resource
using HWND = WindowObject*;
using HINSTANCE = ModuleObject*;
using HMODULE = ModuleObject*;
using HCURSOR = CursorObject*;
using HICON = IconObject*;
using HBRUSH = BrushObject*;
using HMENU = MenuObject*;
using HGDIOBJ = GdiObject*;
using HBITMAP = GdiObject*;
using HANDLE = void*;
using HDC = DeviceContext*;
using HRSRC = ResourceObject*;
using HGLOBAL = ResourceData*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Integer resource names travel in a pointer, as on the original platform.
inline LPCSTR MAKEINTRESOURCEA(uintptr_t id) { return reinterpret_cast<LPCSTR>(id); }
inline bool IS_INTRESOURCE(LPCSTR name) { return (reinterpret_cast<uintptr_t>(name) >> 16) == 0; }

struct RECT {
  LONG left, top, right, bottom;  // right and bottom excluded
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
};

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

struct PALETTEENTRY {
  BYTE peRed, peGreen, peBlue, peFlags;
};

// Window messages and message values.
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SETCURSOR = 0x0020;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr WPARAM VK_ESCAPE = 0x1B;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT MB_OK = 0x0000;
inline constexpr int IDOK = 1;
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;
inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr DWORD WS_POPUP = 0x80000000u;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008u;
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline const LPCSTR IDI_APPLICATION = MAKEINTRESOURCEA(32512);
inline const LPCSTR IDC_ARROW = MAKEINTRESOURCEA(32512);

// Resource types, bitmap loading and GDI.
inline const LPCSTR RT_BITMAP = MAKEINTRESOURCEA(2);
inline const LPCSTR RT_RCDATA = MAKEINTRESOURCEA(10);
inline constexpr UINT IMAGE_BITMAP = 0;
inline constexpr UINT LR_LOADFROMFILE = 0x0010;
inline constexpr UINT LR_CREATEDIBSECTION = 0x2000;
inline constexpr DWORD SRCCOPY = 0x00CC0020u;
inline constexpr int OF_READ = 0;
inline constexpr HFILE HFILE_ERROR = -1;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

// Windows and messages. PostMessageA is safe from any thread; everything else
// belongs to the thread that runs WinMain. Peek and Get pump desktop events.
UINT RegisterClassA(const WNDCLASSA* windowClass);
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* param);
BOOL ShowWindow(HWND window, int showCommand);
int GetSystemMetrics(int index);
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Hides the window, sends WM_DESTROY, and leaves the handle valid but dead:
// later messages to it are dropped.
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
HCURSOR SetCursor(HCURSOR cursor);
HWND GetDesktopWindow();

// Shows a dialog where a display exists; always also writes caption and text
// to stderr.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Kernel services.
void Sleep(DWORD milliseconds);
void OutputDebugStringA(LPCSTR text);  // to stderr
HMODULE GetModuleHandleA(LPCSTR moduleName);
// Absolute, normalised path of relative into absolute (maxLength bytes);
// returns absolute, or nullptr when it cannot be resolved or does not fit.
char* _fullpath(char* absolute, const char* relative, size_t maxLength);

// Resources built into the executable, found by number ("#113" or
// MAKEINTRESOURCEA(113)) and type.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void* LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
BOOL FreeResource(HGLOBAL data);

// Files, for the palette loader's fallback.
HFILE _lopen(LPCSTR path, int mode);
UINT _lread(HFILE file, void* buffer, UINT bytes);
HFILE _lclose(HFILE file);

// Bitmaps: an 8-bit picture from a resource (DIB without file header) or a
// .bmp file, copied index for index into a surface's device context.
HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int width, int height, UINT flags);
BOOL DeleteObject(HGDIOBJ object);
HDC CreateCompatibleDC(HDC dc);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL BitBlt(HDC destination, int x, int y, int width, int height, HDC source, int sourceX,
            int sourceY, DWORD rop);
BOOL DeleteDC(HDC dc);
