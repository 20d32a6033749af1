// Play mode's terminal: keys from the controlling terminal (so that they work
// when the song comes from standard input) and one status line on stderr.
#pragma once

#include <string>
#include <vector>

enum class Key {
  kPause,
  kBackShort,
  kForwardShort,
  kBackLong,
  kForwardLong,
  kLouder,
  kSofter,
  kNext,
  kPrevious,
  kHelp,
  kQuit,
  kToggle1,  // kToggle1 + k toggles channel (or tracker voice) k + 1
  kToggle8 = kToggle1 + 7,
};

// The controlling terminal without echo and without waiting for Enter;
// Ctrl-C still signals. The saved settings come back on every way out:
// destruction, exit().
class TerminalKeys {
 public:
  TerminalKeys();
  ~TerminalKeys();
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;
  bool active() const;
  // What arrived since the last call; arrows come as ESC [ A..D or ESC O A..D.
  std::vector<Key> read();
  // Until a key arrives or milliseconds pass.
  void wait(int milliseconds) const;
};

// One line on stderr, redrawn in place and never wider than the terminal.
class StatusLine {
 public:
  explicit StatusLine(bool shown);
  bool shown() const { return shown_; }
  // True when the terminal changed size since the line was drawn.
  static bool resized();
  // left is cut first when the line is too wide; right is the part that matters.
  void draw(const std::string& left, const std::string& right);
  void clear();
  // A message of its own line(s), above where the status line is drawn again.
  void message(const std::string& text);

 private:
  bool shown_;
  std::string last_;
};
