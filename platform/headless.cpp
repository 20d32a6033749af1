// The headless backend's state: the virtual clock, forced display results,
// the last flipped frame, recorded message boxes and the screen size.
#include <map>

#include "platform/internal.h"
#include "platform/resources.h"
#include "platform/wave_out_device.h"

namespace {

// Virtual time in microseconds, moved only through tick; reset puts it back to 0.
uint64_t clockMicroseconds = 0;
uint64_t flipRemainder = 0;  // sixtieths of a microsecond carried between flips
// Listener ids keep counting across reset, so an id handed out before a reset never names a
// listener added after it.
int nextListenerId = 1;
std::map<int, std::function<void(uint64_t)>> clockListeners;

// One per DisplayCall kind; seen counts calls since failDisplayCall, so occurrence is measured
// from that moment.
struct Forcing {
  HRESULT result = DD_OK;
  int occurrence = -1;  // -1 none, 0 every call, n the nth call from now
  int seen = 0;
};
// Sized from Lock, the last DisplayCall enumerator, so forcings and callCounts hold one slot per
// kind.
constexpr int kCallKinds = static_cast<int>(headless::DisplayCall::Lock) + 1;
Forcing forcings[kCallKinds];
int callCounts[kCallKinds];
// Moved only by countDirectDraw; reset leaves it alone, as live objects stay with their owners.
int liveDirectDraws = 0;

headless::Frame frame;
std::function<void(const headless::Frame&)> frameObserver;
std::vector<headless::MessageBoxRecord> boxes;
int screenWidth = 640;
int screenHeight = 480;

void tick(uint64_t microseconds) {
  clockMicroseconds += microseconds;
  // Copy first: a listener may add or remove listeners.
  auto listeners = clockListeners;
  // Listeners run in ascending id order, which is the order they were added, each seeing the clock
  // after the move.
  for (auto& entry : listeners) entry.second(clockMicroseconds);
}

}  // namespace

namespace headless {

void enable() {
  platform::useBackend(platform::headlessBackend());
  reset();
}

// headlessBackend returns one function-local static table, so comparing addresses tells which
// backend is in use.
bool enabled() { return &platform::backend() == &platform::headlessBackend(); }

// Leaves nextListenerId and liveDirectDraws untouched; every other piece of state here returns to
// its starting value.
void reset() {
  platform::resetWindows();
  clockMicroseconds = 0;
  flipRemainder = 0;
  clockListeners.clear();
  for (int i = 0; i < kCallKinds; ++i) {
    forcings[i] = Forcing{};
    callCounts[i] = 0;
  }
  frame = Frame{};
  frameObserver = nullptr;
  boxes.clear();
  screenWidth = 640;
  screenHeight = 480;
  installResources(nullptr, 0);
}

uint64_t nowMicroseconds() { return clockMicroseconds; }
uint64_t nowMilliseconds() { return clockMicroseconds / 1000; }
void advanceMicroseconds(uint64_t microseconds) { tick(microseconds); }

int addClockListener(std::function<void(uint64_t)> listener) {
  const int id = nextListenerId++;
  clockListeners.emplace(id, std::move(listener));
  return id;
}

void removeClockListener(int id) { clockListeners.erase(id); }

void failDisplayCall(DisplayCall call, HRESULT result, int occurrence) {
  Forcing& f = forcings[static_cast<int>(call)];
  f.result = result;
  // A negative occurrence is treated as 0, every call; seen restarts so that, for example,
  // occurrence 2 forces the second call made after this one.
  f.occurrence = occurrence < 0 ? 0 : occurrence;
  f.seen = 0;
}

int displayCallCount(DisplayCall call) { return callCounts[static_cast<int>(call)]; }
int liveDirectDrawObjects() { return liveDirectDraws; }

void setFrameObserver(std::function<void(const Frame&)> observer) {
  frameObserver = std::move(observer);
}

const Frame& lastFrame() { return frame; }
const std::vector<MessageBoxRecord>& messageBoxes() { return boxes; }

void setScreenSize(int width, int height) {
  screenWidth = width;
  screenHeight = height;
}

}  // namespace headless

namespace platform {

// Every call is counted, forced or not. With occurrence 2 the first call raises seen to 1 and
// passes; the second reaches 2, is forced and sets occurrence back to -1 so later calls pass.
// Occurrence 0 forces every call until reset or another failDisplayCall.
ForcedResult nextDisplayCall(headless::DisplayCall call) {
  const int kind = static_cast<int>(call);
  ++callCounts[kind];
  Forcing& f = forcings[kind];
  if (f.occurrence < 0) return {};
  if (f.occurrence == 0) return {true, f.result};
  if (++f.seen != f.occurrence) return {};
  f.occurrence = -1;
  return {true, f.result};
}

}  // namespace platform

namespace {

HRESULT present(const BYTE* pixels, LONG pitch, LONG width, LONG height,
                const PALETTEENTRY* palette) {
  frame.width = width;
  frame.height = height;
  // Rows are copied one by one because the source pitch may exceed width; the stored frame is
  // packed at width bytes per row.
  frame.pixels.resize(static_cast<size_t>(width) * height);
  for (LONG y = 0; y < height; ++y) {
    std::copy(pixels + static_cast<ptrdiff_t>(y) * pitch,
              pixels + static_cast<ptrdiff_t>(y) * pitch + width,
              frame.pixels.begin() + static_cast<ptrdiff_t>(y) * width);
  }
  std::copy(palette, palette + 256, frame.palette);
  ++frame.number;
  // Exactly 1/60 s per frame: 1000000 / 60 microseconds, remainder carried.
  flipRemainder += 1000000;
  // The carry keeps the average exact: 1000000/60 gives 16666 rest 40, then 1000040/60 gives 16667
  // rest 20, then 1000020/60 gives 16667 rest 0, so three flips add exactly 50000 µs.
  const uint64_t step = flipRemainder / 60;
  flipRemainder %= 60;
  tick(step);
  // The observer runs after tick, so it sees the clock already advanced and the new frame number.
  if (frameObserver) frameObserver(frame);
  return DD_OK;
}

void recordBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  // The live DirectDraw count is captured now, not when the record is later read.
  boxes.push_back(headless::MessageBoxRecord{owner, text, caption, type, liveDirectDraws});
}

// Always succeeds, so GetSystemMetrics never falls back to its own 640x480 under this backend.
bool screenSize(int* width, int* height) {
  *width = screenWidth;
  *height = screenHeight;
  return true;
}

// No window, picture, cursor or input of its own: windows are records in
// messages.cpp, and input comes from pressKey and requestClose.
bool displayReady(std::string*) { return true; }
void noWindowWork(WindowObject*) {}
void showNothing(WindowObject*, bool) {}
HRESULT openNothing(WindowObject*, int, int) { return DD_OK; }
void closeNothing() {}
void noInput() {}
void noCursor(bool) {}
// No real waiting: the milliseconds become microseconds on the virtual clock, and listeners run at
// once.
void sleepVirtually(DWORD milliseconds) { tick(uint64_t{milliseconds} * 1000); }

}  // namespace

namespace platform {

const Backend& headlessBackend() {
  static const Backend headless = {
      .name = "headless",
      .displayReady = displayReady,
      .screenSize = screenSize,
      .createWindow = noWindowWork,
      .showWindow = showNothing,
      .destroyWindow = noWindowWork,
      .openDisplay = openNothing,
      .closeDisplay = closeNothing,
      .present = present,
      .pumpEvents = noInput,
      .setCursorVisible = noCursor,
      .messageBox = recordBox,
      .sleep = sleepVirtually,
      .openSound = waveout::headlessOpen,
      .closeSound = waveout::headlessClose,
  };
  return headless;
}

void countDirectDraw(int delta) { liveDirectDraws += delta; }

}  // namespace platform
