// Play mode: a playlist through the platform's wave output, in short blocks
// so that keys act at once, with a status line on a terminal.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/wave_out.h"
#include "tools/common/text.h"
#include "tools/common/tool.h"
#include "tools/quarn-play/quarn_play.h"

const char* const kPlayKeysHelp =
    "keys while a song plays (on a terminal):\n"
    "  space          pause / resume\n"
    "  left, right    10 seconds back / forward\n"
    "  down, up       60 seconds back / forward\n"
    "  + -            volume up / down by 2 dB\n"
    "  n p            next / previous song\n"
    "  q              quit\n";

namespace {

// Blocks of 1/20 s: the sound answers a key within kBlocksInFlight of them.
constexpr int kBlocksInFlight = 4;
constexpr double kVolumeStepDb = 2;
constexpr double kSeekShortSeconds = 10;
constexpr double kSeekLongSeconds = 60;

// Buffers the device has finished; filled on the audio thread.
struct DoneQueue {
  std::mutex mutex;
  std::condition_variable signal;
  std::deque<WAVEHDR*> headers;
};

void onWaveOut(HWAVEOUT, UINT message, uintptr_t instance, uintptr_t param1, uintptr_t) {
  if (message != MM_WOM_DONE) return;
  auto* queue = reinterpret_cast<DoneQueue*>(instance);
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->headers.push_back(reinterpret_cast<WAVEHDR*>(param1));
  }
  queue->signal.notify_one();
}

std::atomic<bool> terminalResized{true};
std::atomic<bool> terminalContinued{false};
void onResize(int) { terminalResized.store(true); }
void onContinue(int) { terminalContinued.store(true); }

// Keys without echo and without waiting for Enter; Ctrl-C still signals.
// The saved settings come back on every way out: destruction, exit().
class RawKeys {
 public:
  RawKeys() {
    // A job in the background would be stopped for touching the terminal.
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp() ||
        tcgetattr(STDIN_FILENO, &saved_) != 0)
      return;
    savedCopy_ = saved_;
    active_ = true;
    std::atexit([] { restoreSaved(); });
    apply();
  }
  ~RawKeys() { restoreSaved(); }
  bool active() const { return active_; }
  // After a stop and continue the shell may have put its own settings back.
  void reapply() {
    if (active_) apply();
  }

 private:
  void apply() {
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  static void restoreSaved() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &savedCopy_);
    active_ = false;
  }
  termios saved_{};
  static inline termios savedCopy_{};
  static inline bool active_ = false;
};

enum class Key { kPause, kBackShort, kForwardShort, kBackLong, kForwardLong, kLouder, kSofter, kNext, kPrevious, kQuit };

// What arrived on the terminal since the last call; arrows come as
// ESC [ A..D or ESC O A..D.
std::vector<Key> readKeys() {
  std::vector<Key> keys;
  unsigned char bytes[64];
  const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
  for (ssize_t i = 0; i < got; i++) {
    const unsigned char c = bytes[i];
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
    switch (c) {
      case ' ': keys.push_back(Key::kPause); break;
      case '+': case '=': keys.push_back(Key::kLouder); break;
      case '-': case '_': keys.push_back(Key::kSofter); break;
      case 'n': case 'N': keys.push_back(Key::kNext); break;
      case 'p': case 'P': keys.push_back(Key::kPrevious); break;
      case 'q': case 'Q': keys.push_back(Key::kQuit); break;
      default: break;
    }
  }
  return keys;
}

// One line on stderr, redrawn in place and never wider than the terminal.
class StatusLine {
 public:
  explicit StatusLine(bool shown) : shown_(shown) {}
  bool shown() const { return shown_; }

  // left is cut first when the line is too wide; right is the part that matters.
  void draw(const std::string& left, const std::string& right) {
    if (!shown_) return;
    const size_t room = columns() - 1;  // the last column would wrap on some terminals
    std::string line;
    const size_t rightColumns = tools::textColumns(right);
    if (rightColumns >= room) {
      line = tools::cutToColumns(right, room);
    } else {
      const size_t leftRoom = room - rightColumns;
      line = tools::textColumns(left) <= leftRoom
                 ? left
                 : (leftRoom > 3 ? tools::cutToColumns(left, leftRoom - 3) + "..." : tools::cutToColumns(left, leftRoom));
      line += right;
    }
    if (line == last_ && !terminalResized.exchange(false)) return;
    last_ = line;
    std::string out = "\r" + line + "\033[K";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
  void clear() {
    if (!shown_ || last_.empty()) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    last_.clear();
  }
  // A message of its own line, above where the status line is drawn again.
  void message(const std::string& text) {
    clear();
    std::fprintf(stderr, "%s\n", text.c_str());
  }

 private:
  static size_t columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return 80;
  }
  bool shown_;
  std::string last_;
};

struct Block {
  WAVEHDR header{};
  std::vector<int16_t> samples;
  int64_t endPosition = 0;  // song position after its last frame
  uint64_t generation = 0;  // blocks of an earlier song or before a seek are stale
};

}  // namespace

int playOnDevice(const std::vector<std::string>& paths, const SoundOptions& options, const PlayListOptions& list,
                 const StdinSong* stdinSong) {
  std::string error;
  PlayerHandle player = makePlayer(options, error);
  if (!player) return tools::fail(error);
  const int channels = channelsOf(player.get());
  const int32_t rate = options.rateHz;
  const int32_t blockFrames = std::max(256, rate / 20);

  DoneQueue queue;
  const WAVEFORMATEX format{WAVE_FORMAT_PCM, static_cast<WORD>(channels), static_cast<DWORD>(rate),
                            static_cast<DWORD>(rate * 2 * channels), static_cast<WORD>(2 * channels), 16, 0};
  HWAVEOUT device = nullptr;
  const MMRESULT opened = waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<uintptr_t>(onWaveOut),
                                      reinterpret_cast<uintptr_t>(&queue), CALLBACK_FUNCTION);
  if (opened != MMSYSERR_NOERROR) {
    return tools::fail("cannot open the sound device for " + std::to_string(channels) + " channel(s) at " +
                       std::to_string(rate) + " Hz (waveOut error " + std::to_string(opened) + ")");
  }
  std::array<Block, kBlocksInFlight> blocks;
  std::vector<Block*> freeBlocks;
  for (Block& block : blocks) {
    block.samples.resize(static_cast<size_t>(blockFrames) * channels);
    block.header.lpData = reinterpret_cast<char*>(block.samples.data());
    block.header.dwBufferLength = static_cast<DWORD>(block.samples.size() * 2);
    block.header.dwUser = reinterpret_cast<uintptr_t>(&block);
    waveOutPrepareHeader(device, &block.header, sizeof(WAVEHDR));
    freeBlocks.push_back(&block);
  }
  int outstanding = 0;
  uint64_t generation = 0;
  int64_t heard = 0;  // song position after the last block the device finished

  // Hands back everything queued and forgets what it held.
  auto takeDone = [&](bool wait) {
    std::unique_lock<std::mutex> lock(queue.mutex);
    if (wait) queue.signal.wait_for(lock, std::chrono::milliseconds(25), [&] { return !queue.headers.empty(); });
    while (!queue.headers.empty()) {
      Block* block = reinterpret_cast<Block*>(queue.headers.front()->dwUser);
      queue.headers.pop_front();
      freeBlocks.push_back(block);
      outstanding--;
      if (block->generation == generation) heard = block->endPosition;
    }
  };
  auto silence = [&] {
    generation++;
    waveOutReset(device);
    takeDone(false);
  };

  RawKeys keys;
  StatusLine status(!options.quiet && isatty(STDERR_FILENO));
  struct sigaction action {};
  action.sa_handler = onResize;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
  action.sa_handler = onContinue;
  sigaction(SIGCONT, &action, nullptr);

  std::vector<size_t> order(paths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (list.shuffle) std::shuffle(order.begin(), order.end(), std::mt19937(std::random_device{}()));

  const int64_t count = static_cast<int64_t>(order.size());
  int64_t index = 0;
  int64_t failedInARow = 0;
  int failures = 0;
  bool quit = false;
  bool paused = false;
  double volumeDb = options.gainDb;
  std::vector<int16_t> rendered(static_cast<size_t>(options.bufferSamples) * channels);
  std::vector<int16_t> pending;  // rendered, not yet handed to the device
  size_t pendingRead = 0;

  while (!quit && tools::stopSignal() == 0 && index < count) {
    const std::string& path = paths[order[static_cast<size_t>(index)]];
    std::string why;
    // Each song in a player of its own: it sounds as it does alone.
    player = makePlayer(options, why);
    if (!player) {
      status.message("error: " + why);
      failures++;
      break;
    }
    if (!loadSong(player.get(), path, stdinSong, why)) {
      status.message("error: " + tools::printableText(tools::displayName(path).c_str()) + ": " + why);
      failures++;
      if (++failedInARow >= count) break;  // nothing in the list plays
      index++;
      if (index == count && list.repeat) index = 0;
      continue;
    }
    failedInARow = 0;
    quarn_info info{};
    quarn_player_info(player.get(), &info);
    std::string title = songTitle(info, path);
    if (count > 1) title = std::to_string(index + 1) + "/" + std::to_string(count) + " " + title;
    const int64_t length = quarn_player_length_samples(player.get());
    const int64_t startFrame = std::llround(options.startSeconds * rate);
    if (startFrame > 0) quarn_player_seek_samples(player.get(), startFrame);
    const int64_t total = framesToPlay(player.get(), options, startFrame);
    const int64_t end = total < 0 ? std::numeric_limits<int64_t>::max() : startFrame + total;

    generation++;
    heard = startFrame;
    int64_t renderedTo = startFrame;  // song position after the last rendered frame
    bool renderDone = renderedTo >= end;
    pending.clear();
    pendingRead = 0;
    enum class Next { kStay, kForward, kBack } next = Next::kStay;
    auto lastDraw = std::chrono::steady_clock::time_point{};
    bool changed = true;

    auto seekTo = [&](int64_t target) {
      target = std::max<int64_t>(0, target);
      if (target >= end) {
        next = Next::kForward;
        return;
      }
      silence();
      quarn_player_seek_samples(player.get(), length > 0 ? target % length : target);
      heard = renderedTo = target;
      renderDone = false;
      pending.clear();
      pendingRead = 0;
    };

    while (next == Next::kStay && !quit && tools::stopSignal() == 0) {
      takeDone(false);
      if (keys.active()) {
        if (terminalContinued.exchange(false)) keys.reapply();
        for (const Key key : readKeys()) {
          changed = true;
          switch (key) {
            case Key::kPause: paused = !paused; break;
            case Key::kBackShort: seekTo(heard - std::llround(kSeekShortSeconds * rate)); break;
            case Key::kForwardShort: seekTo(heard + std::llround(kSeekShortSeconds * rate)); break;
            case Key::kBackLong: seekTo(heard - std::llround(kSeekLongSeconds * rate)); break;
            case Key::kForwardLong: seekTo(heard + std::llround(kSeekLongSeconds * rate)); break;
            case Key::kLouder: volumeDb = std::min(24.0, volumeDb + kVolumeStepDb); break;
            case Key::kSofter: volumeDb = std::max(-60.0, volumeDb - kVolumeStepDb); break;
            case Key::kNext: next = Next::kForward; break;
            case Key::kPrevious: next = Next::kBack; break;
            case Key::kQuit: quit = true; break;
          }
          if (next != Next::kStay || quit) break;
        }
        if (next != Next::kStay || quit) break;
      }

      while (!paused && !freeBlocks.empty()) {
        size_t pendingFrames = (pending.size() - pendingRead) / channels;
        if (pendingFrames < static_cast<size_t>(blockFrames) && !renderDone) {
          pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(pendingRead));
          pendingRead = 0;
          const int32_t got = renderFrames(player.get(), channels, rendered.data(), options.bufferSamples);
          int64_t take = std::min<int64_t>(options.bufferSamples, end - renderedTo);
          if (!options.loop && got < take) take = got;
          pending.insert(pending.end(), rendered.begin(), rendered.begin() + take * channels);
          renderedTo += take;
          renderDone = renderedTo >= end || take < options.bufferSamples;
          continue;
        }
        if (pendingFrames == 0) break;
        const size_t frames = std::min<size_t>(pendingFrames, static_cast<size_t>(blockFrames));
        Block* block = freeBlocks.back();
        freeBlocks.pop_back();
        std::copy_n(pending.begin() + static_cast<ptrdiff_t>(pendingRead), frames * channels, block->samples.begin());
        pendingRead += frames * channels;
        applyGain(block->samples.data(), frames * channels, volumeDb);
        block->header.dwBufferLength = static_cast<DWORD>(frames * channels * 2);
        block->generation = generation;
        block->endPosition = renderedTo - static_cast<int64_t>((pending.size() - pendingRead) / channels);
        outstanding++;
        waveOutWrite(device, &block->header, sizeof(WAVEHDR));
      }
      if (renderDone && pending.size() == pendingRead && outstanding == 0) next = Next::kForward;

      const auto now = std::chrono::steady_clock::now();
      if (status.shown() && (changed || terminalResized.load() || now - lastDraw > std::chrono::milliseconds(250))) {
        char volume[32];
        std::snprintf(volume, sizeof volume, "%+.0f dB", volumeDb);
        std::string right = "  " + clockText(static_cast<double>(heard) / rate) + " / " +
                            (length > 0 ? clockText(static_cast<double>(length) / rate) : std::string("-:--")) +
                            "  vol " + volume + (paused ? "  [paused]" : "");
        status.draw(title, right);
        lastDraw = now;
        changed = false;
      }
      if (next == Next::kStay) {
        takeDone(true);
        if (keys.active()) {
          pollfd in{STDIN_FILENO, POLLIN, 0};
          poll(&in, 1, 0);
        }
      }
    }
    silence();
    if (next == Next::kBack) {
      index = index > 0 ? index - 1 : (list.repeat ? count - 1 : 0);
    } else if (next == Next::kForward) {
      index++;
      if (index == count && list.repeat) index = 0;
    }
  }

  silence();
  for (Block& block : blocks) waveOutUnprepareHeader(device, &block.header, sizeof(WAVEHDR));
  waveOutClose(device);
  status.clear();
  if (const int signal = tools::stopSignal()) return tools::exitCodeForSignal(signal);
  return failures > 0 ? tools::kExitFailure : tools::kExitOk;
}
