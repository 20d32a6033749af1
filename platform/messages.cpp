// Window classes, windows and the message queue. There is one queue, the one
// of the thread that runs WinMain; PostMessageA may be called from any thread
// and is the only call guarded by a lock. Desktop input is pumped into the
// queue whenever the program peeks or gets.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/internal.h"

// Empty types whose objects serve only as handles; only their addresses reach the program.
struct ModuleObject {};
struct CursorObject {};

namespace {

ModuleObject theModule;
CursorObject arrowCursor;
// Null means the pointer is hidden; cursorVisible reads this value and SetCursor passes it on to
// the backend.
HCURSOR currentCursor = &arrowCursor;

// A copy of the registered WNDCLASSA with its string pointers cleared; the menu name is kept as
// its own string so nothing depends on the caller's text.
struct ClassEntry {
  WNDCLASSA fields;
  std::string menuName;
};

// Windows stay allocated until reset or exit, so a dead handle is never a
// dangling pointer.
std::vector<std::unique_ptr<WindowObject>> windows;
std::map<std::string, ClassEntry> classes;

// Guards queue, quitPending and quitCode, the only state another thread may touch through
// PostMessageA and PostQuitMessage.
std::mutex queueLock;
std::condition_variable queueSignal;
std::deque<MSG> queue;
bool quitPending = false;
int quitCode = 0;

std::function<void(const MSG&)> dispatchObserver;
bool failWindowCreation = false;

// A null window matches any message, and a 0..0 range matches every message; otherwise the range
// is inclusive at both ends.
bool matches(const MSG& m, HWND window, UINT filterMin, UINT filterMax) {
  if (window && m.hwnd != window) return false;
  if (filterMin == 0 && filterMax == 0) return true;
  return m.message >= filterMin && m.message <= filterMax;
}

// Called before taking queueLock, since the backend posts input through PostMessageA, which takes
// the same non-recursive lock.
void pump() { platform::backend().pumpEvents(); }

bool liveWindow(HWND window) { return window && !window->destroyed; }

}  // namespace

namespace platform {

// The first window created that is not yet destroyed, so after the main window dies input goes to
// the next live one, or nowhere.
HWND mainWindowForInput() {
  for (auto& w : windows) {
    if (!w->destroyed) return w.get();
  }
  return nullptr;
}

// Only the queue state is changed under the lock; windows, classes and the observer belong to the
// WinMain thread.
void resetWindows() {
  {
    std::lock_guard<std::mutex> hold(queueLock);
    queue.clear();
    quitPending = false;
    quitCode = 0;
  }
  windows.clear();
  classes.clear();
  dispatchObserver = nullptr;
  failWindowCreation = false;
  currentCursor = &arrowCursor;
}

}  // namespace platform

namespace headless {

void setDispatchObserver(std::function<void(const MSG& msg)> observer) {
  dispatchObserver = std::move(observer);
}

bool pressKey(WPARAM virtualKey) {
  HWND window = platform::mainWindowForInput();
  // lParam 1 is a repeat count of one. False when no window is live or the post is refused.
  return window && PostMessageA(window, WM_KEYDOWN, virtualKey, 1);
}

bool requestClose() {
  HWND window = platform::mainWindowForInput();
  return window && PostMessageA(window, WM_CLOSE, 0, 0);
}

WindowInfo windowInfo(HWND window) {
  WindowInfo info;
  // A null handle yields an all-default record; a destroyed window still answers, with destroyed
  // set.
  if (!window) return info;
  info.className = window->className;
  info.title = window->title;
  info.style = window->style;
  info.exStyle = window->exStyle;
  info.x = window->x;
  info.y = window->y;
  info.width = window->width;
  info.height = window->height;
  info.visible = window->visible;
  info.destroyed = window->destroyed;
  info.icon = window->icon;
  info.menu = window->menu;
  return info;
}

bool cursorVisible() { return currentCursor != nullptr; }

void failNextWindowCreation() { failWindowCreation = true; }

}  // namespace headless

// Returns 0 for a null class, a numeric atom name, a missing window procedure or a name already
// registered. Otherwise the atom is 0xC000 plus the class count: the first class gets 0xC001, the
// second 0xC002.
UINT RegisterClassA(const WNDCLASSA* windowClass) {
  if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) return 0;
  if (IS_INTRESOURCE(windowClass->lpszClassName)) return 0;
  const std::string name = windowClass->lpszClassName;
  if (classes.count(name)) return 0;
  ClassEntry entry{*windowClass, ""};
  if (windowClass->lpszMenuName && !IS_INTRESOURCE(windowClass->lpszMenuName)) {
    entry.menuName = windowClass->lpszMenuName;
  }
  entry.fields.lpszClassName = nullptr;
  entry.fields.lpszMenuName = nullptr;
  classes.emplace(name, entry);
  return static_cast<UINT>(0xC000 + classes.size());
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND, HMENU menu, HINSTANCE, void*) {
  // The forced failure is spent on this call whatever its arguments, before the class is looked
  // up.
  if (failWindowCreation) {
    failWindowCreation = false;
    return nullptr;
  }
  if (!className || IS_INTRESOURCE(className)) return nullptr;
  auto found = classes.find(className);
  if (found == classes.end()) return nullptr;
  auto window = std::make_unique<WindowObject>();
  window->className = className;
  window->title = windowName ? windowName : "";
  window->proc = found->second.fields.lpfnWndProc;
  window->style = style;
  window->exStyle = exStyle;
  window->x = x;
  window->y = y;
  window->width = width;
  window->height = height;
  window->icon = found->second.fields.hIcon;
  window->classCursor = found->second.fields.hCursor;
  // The class's menu would come from a menu resource; the program has none.
  window->menu = menu;
  // The backend sees the window before it joins the list; the returned pointer stays valid because
  // moving the unique_ptr leaves the object where it is.
  platform::backend().createWindow(window.get());
  windows.push_back(std::move(window));
  return windows.back().get();
}

BOOL ShowWindow(HWND window, int showCommand) {
  if (!liveWindow(window)) return FALSE;
  const BOOL wasVisible = window->visible;
  // Every command but SW_HIDE counts as showing; the return value is the visibility before the
  // call.
  window->visible = showCommand != SW_HIDE;
  platform::backend().showWindow(window, window->visible);
  return wasVisible;
}

BOOL DestroyWindow(HWND window) {
  if (!liveWindow(window)) return FALSE;
  platform::backend().showWindow(window, false);
  window->visible = false;
  // WM_DESTROY is sent while the window is still live, since SendMessageA ignores destroyed
  // windows; only then is the flag set and the backend told.
  SendMessageA(window, WM_DESTROY, 0, 0);
  window->destroyed = true;
  platform::backend().destroyWindow(window);
  return TRUE;
}

int GetSystemMetrics(int index) {
  int width = 0;
  int height = 0;
  // When the backend cannot report a size the screen is taken as 640x480; indices other than the
  // two screen sizes give 0.
  if (!platform::backend().screenSize(&width, &height)) {
    width = 640;
    height = 480;
  }
  if (index == SM_CXSCREEN) return width;
  if (index == SM_CYSCREEN) return height;
  return 0;
}

HICON LoadIconA(HINSTANCE, LPCSTR) { return nullptr; }  // the program carries no icon we show

HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name) {
  // Only the system arrow (no instance, IDC_ARROW compared by pointer) has a cursor; anything else
  // gives null, which SetCursor treats as hiding.
  if (!instance && name == IDC_ARROW) return &arrowCursor;
  return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
  HCURSOR previous = currentCursor;
  currentCursor = cursor;
  platform::backend().setCursorVisible(cursor != nullptr);
  return previous;
}

HWND GetDesktopWindow() {
  // Never put in the windows list, so input never goes to it, and with no procedure SendMessageA
  // to it returns 0.
  static WindowObject desktop;
  return &desktop;
}

BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return FALSE;
  pump();
  std::lock_guard<std::mutex> hold(queueLock);
  // Queue order decides: the first matching message is returned, and with PM_REMOVE it is erased
  // just before returning, so the erased iterator is never used again.
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (!matches(*it, window, filterMin, filterMax)) continue;
    *msg = *it;
    if (removeFlags & PM_REMOVE) queue.erase(it);
    return TRUE;
  }
  // The quit message comes only once every posted message has been taken.
  if (quitPending && queue.empty()) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode), 0, 0};
    if (removeFlags & PM_REMOVE) quitPending = false;
    return TRUE;
  }
  return FALSE;
}

BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  // A null msg gives -1 and WM_QUIT gives FALSE; between peeks the wait releases the lock and
  // lasts at most 5 ms.
  if (!msg) return -1;
  for (;;) {
    if (PeekMessageA(msg, window, filterMin, filterMax, PM_REMOVE)) {
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    // Wake now and then to pump desktop events; another thread's post wakes us at once.
    std::unique_lock<std::mutex> hold(queueLock);
    queueSignal.wait_for(hold, std::chrono::milliseconds(5),
                         [] { return !queue.empty() || quitPending; });
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
  // Messages for destroyed windows are dropped here without reaching the observer.
  if (!msg || !liveWindow(msg->hwnd) || !msg->hwnd->proc) return 0;
  if (dispatchObserver) dispatchObserver(*msg);
  return msg->hwnd->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Runs the procedure at once on the calling thread, bypassing the queue and the dispatch observer.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!liveWindow(window) || !window->proc) return 0;
  return window->proc(window, message, wParam, lParam);
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // A window is never freed while the program runs, so reading its flag from
  // another thread is safe; at worst a message for a window that is dying is
  // queued and then dropped by DispatchMessageA.
  if (window && window->destroyed) return FALSE;
  {
    std::lock_guard<std::mutex> hold(queueLock);
    queue.push_back(MSG{window, message, wParam, lParam, 0});
  }
  queueSignal.notify_all();
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  {
    std::lock_guard<std::mutex> hold(queueLock);
    // A second call before the quit is delivered only replaces the exit code; a single WM_QUIT
    // comes out.
    quitPending = true;
    quitCode = exitCode;
  }
  queueSignal.notify_all();
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_SETCURSOR:
      // Puts back the class cursor; a class registered without one hides the pointer.
      if (liveWindow(window)) SetCursor(window->classCursor);
      return FALSE;
    default:
      return 0;
  }
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  const char* shownText = text ? text : "";
  // Null text shows as empty and a null caption as Error; the box goes to stderr as well as the
  // backend, and IDOK is returned whatever the type.
  const char* shownCaption = caption ? caption : "Error";
  std::fprintf(stderr, "%s: %s\n", shownCaption, shownText);
  std::fflush(stderr);
  platform::backend().messageBox(owner, shownText, shownCaption, type);
  return IDOK;
}

void Sleep(DWORD milliseconds) { platform::backend().sleep(milliseconds); }

void OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

HMODULE GetModuleHandleA(LPCSTR moduleName) { return moduleName ? nullptr : &theModule; }

// Relative paths are joined to the working directory, then normalised: with /work/game as the
// working directory, "../data/./a.bmp" becomes "/work/game/../data/./a.bmp" and then
// "/work/data/a.bmp"; ".." at the root stays at the root.
char* _fullpath(char* absolute, const char* relative, size_t maxLength) {
  std::string joined;
  if (!relative || !*relative) relative = ".";
  if (relative[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return nullptr;
    joined = cwd;
    joined += '/';
  }
  joined += relative;
  // Normalise: drop empty and "." parts, let ".." take back one part.
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets the text after the last slash be read as a part; a trailing slash gives an empty
  // part, which is skipped.
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  if (result.empty()) result = "/";
  // With no buffer given, one is allocated with malloc and sized to fit, so the caller must free
  // it; a given buffer too short for the path and its terminator gives null.
  if (!absolute) {
    absolute = static_cast<char*>(std::malloc(result.size() + 1));
    if (!absolute) return nullptr;
    maxLength = result.size() + 1;
  }
  if (result.size() + 1 > maxLength) return nullptr;
  std::memcpy(absolute, result.c_str(), result.size() + 1);
  return absolute;
}
