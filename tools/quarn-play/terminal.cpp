/*
 * Puts the controlling terminal into a mode with no echo and no waiting for Enter so single keys
 * can be read, and draws a one-line status on stderr. TerminalKeys opens /dev/tty once per process
 * and saves its settings. It registers an exit handler so that both exit() and the destructor put
 * those settings back. read() turns the bytes that arrived into Key values, and wait() sleeps in
 * poll until input or a timeout. Two flags set by signals are shared: SIGCONT makes the next
 * read() reapply raw mode, and SIGWINCH makes draw() rewrite unchanged text.
 */
#include "tools/quarn-play/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tools/common/text.h"

namespace {

// Written from signal handlers, hence atomics; normal code reads and clears them. Starting true
// makes resized() report a change before any line is drawn.
std::atomic<bool> terminalResized{true};
std::atomic<bool> terminalContinued{false};
void onResize(int) { terminalResized.store(true); }
void onContinue(int) { terminalContinued.store(true); }

// One terminal per process: the state lives here so that exit() can restore it.
int ttyFd = -1;
// Settings as found when the terminal was opened; applyRaw builds from them and restoreSaved
// writes them back unchanged.
termios saved{};
// True only while raw mode is applied; read() and wait() do nothing without it, and it keeps
// restoreSaved from writing settings twice.
bool rawActive = false;

// Runs from the destructor and again through atexit; clearing the flag makes the later call do
// nothing.
void restoreSaved() {
  if (rawActive) tcsetattr(ttyFd, TCSANOW, &saved);
  rawActive = false;
}

// VMIN and VTIME of 0 make a read return at once with whatever bytes wait, possibly none; ISIG is
// left on, so Ctrl-C still signals.
void applyRaw() {
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(ttyFd, TCSANOW, &raw);
}

// SA_RESTART lets system calls interrupted by these signals resume rather than fail with EINTR.
void installSignal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

TerminalKeys::TerminalKeys() {
  installSignal(SIGWINCH, onResize);
  installSignal(SIGCONT, onContinue);
  // Handlers are installed on each construction, but the terminal is opened only when no instance
  // holds it already.
  if (ttyFd >= 0) return;
  ttyFd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  // A job in the background would be stopped for touching the terminal.
  if (ttyFd < 0 || tcgetpgrp(ttyFd) != getpgrp() || tcgetattr(ttyFd, &saved) != 0) {
    if (ttyFd >= 0) ::close(ttyFd);
    ttyFd = -1;
    return;
  }
  // The exit handler is registered once per process even if the terminal is opened again after a
  // destructor closed it.
  static bool registered = false;
  if (!registered) std::atexit(restoreSaved);
  registered = true;
  rawActive = true;
  applyRaw();
}

TerminalKeys::~TerminalKeys() {
  restoreSaved();
  if (ttyFd >= 0) ::close(ttyFd);
  ttyFd = -1;
}

bool TerminalKeys::active() const { return rawActive; }

std::vector<Key> TerminalKeys::read() {
  std::vector<Key> keys;
  if (!rawActive) return keys;
  // After a stop and continue the shell may have put its own settings back.
  if (terminalContinued.exchange(false)) applyRaw();
  unsigned char bytes[64];
  // The descriptor is non-blocking, so with nothing waiting got is 0 or -1 and the loop does not
  // run.
  const ssize_t got = ::read(ttyFd, bytes, sizeof bytes);
  for (ssize_t i = 0; i < got; i++) {
    const unsigned char c = bytes[i];
    // An arrow counts only when its three bytes came in the same read; a lone or cut-off ESC falls
    // through to the switch below and is dropped. ESC [ C gives kForwardShort and skips the next
    // two bytes; other third bytes are skipped too, giving no key.
    if (c == 0x1B && i + 2 < got && (bytes[i + 1] == '[' || bytes[i + 1] == 'O')) {
      switch (bytes[i + 2]) {
        case 'A': keys.push_back(Key::kForwardLong); break;
        case 'B': keys.push_back(Key::kBackLong); break;
        case 'C': keys.push_back(Key::kForwardShort); break;
        case 'D': keys.push_back(Key::kBackShort); break;
        default: break;
      }
      i += 2;
      continue;
    }
    if (c >= '1' && c <= '8') {
      // Digits map onto kToggle1..kToggle8 by offset: '3' gives kToggle1 + 2.
      keys.push_back(static_cast<Key>(static_cast<int>(Key::kToggle1) + (c - '1')));
      continue;
    }
    switch (c) {
      case ' ': keys.push_back(Key::kPause); break;
      case '+': case '=': keys.push_back(Key::kLouder); break;
      case '-': case '_': keys.push_back(Key::kSofter); break;
      case 'n': case 'N': keys.push_back(Key::kNext); break;
      case 'p': case 'P': keys.push_back(Key::kPrevious); break;
      case 'h': case 'H': case '?': keys.push_back(Key::kHelp); break;
      case 'q': case 'Q': keys.push_back(Key::kQuit); break;
      default: break;
    }
  }
  return keys;
}

void TerminalKeys::wait(int milliseconds) const {
  if (!rawActive) return;
  pollfd in{ttyFd, POLLIN, 0};
  // The result is not needed: read() afterwards collects whatever arrived, if anything.
  poll(&in, 1, milliseconds);
}

StatusLine::StatusLine(bool shown) : shown_(shown) {}

bool StatusLine::resized() { return terminalResized.load(); }

namespace {

size_t columns() {
  winsize size{};
  // Requiring more than 1 column keeps room in draw() at least 1; a failed query or a tiny width
  // gives 80.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
  return 80;
}

}  // namespace

void StatusLine::draw(const std::string& left, const std::string& right) {
  if (!shown_) return;
  const size_t room = columns() - 1;  // the last column would wrap on some terminals
  std::string line;
  const size_t rightColumns = tools::textColumns(right);
  // When the right part alone fills the room it is cut and left is dropped. With 80 columns room
  // is 79; a 20-column right leaves 59, so a 70-column left becomes its first 56 columns plus
  // "...".
  if (rightColumns >= room) {
    line = tools::cutToColumns(right, room);
  } else {
    const size_t leftRoom = room - rightColumns;
    line = tools::textColumns(left) <= leftRoom
               ? left
               : (leftRoom > 3 ? tools::cutToColumns(left, leftRoom - 3) + "..." : tools::cutToColumns(left, leftRoom));
    line += right;
  }
  // The exchange runs only when the text is unchanged, so a resize forces exactly one rewrite of
  // the same text and otherwise stays pending.
  if (line == last_ && !terminalResized.exchange(false)) return;
  last_ = line;
  // \r returns to the first column and ESC [ K erases what a longer earlier line left behind.
  std::string out = "\r" + line + "\033[K";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void StatusLine::clear() {
  if (!shown_ || last_.empty()) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  last_.clear();
}

void StatusLine::message(const std::string& text) {
  // Clearing first puts the message at the start of its row; last_ is then empty, so the next draw
  // writes the status line again below it.
  clear();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}
