/*
 * Drives the platform wave output with a small pool of buffers. open prepares kBlocks buffers and
 * lists them free, write fills a free one and queues it, and the device's callback pushes finished
 * headers onto a mutex-guarded queue from the audio thread. collect, on the caller's thread,
 * returns those buffers to the free list and advances heard() from their marks; silence bumps a
 * generation counter so that buffers dropped before they play report no mark. write takes a free
 * block without checking, so callers check canWrite() first.
 */
#include "tools/quarn-play/device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <unistd.h>

#include "tools/quarn-play/quarn_play.h"

void WaveDevice::onWaveOut(HWAVEOUT, UINT message, uintptr_t instance, uintptr_t param1, uintptr_t) {
  // Other messages, such as open and close notices, are ignored.
  if (message != MM_WOM_DONE) return;
  // instance is the &queue_ given to waveOutOpen and param1 is the finished header.
  auto* queue = reinterpret_cast<DoneQueue*>(instance);
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->headers.push_back(reinterpret_cast<WAVEHDR*>(param1));
  }
  // Notified after the lock is released, so the woken thread can take the mutex at once.
  queue->signal.notify_one();
}

namespace {

// What the sound libraries print on stderr while the device opens (ALSA's
// "cannot find card" lines, the wave output's own) is caught here instead of
// reaching the screen; the reason the wave output gives is kept.
class QuietStderr {
 public:
  QuietStderr() : file_(std::tmpfile()) {
    // Pending stderr text is flushed to the real stderr before the swap.
    std::fflush(stderr);
    // If tmpfile fails, nothing is redirected and reason() returns an empty string.
    saved_ = file_ ? dup(STDERR_FILENO) : -1;
    if (saved_ >= 0) dup2(fileno(file_), STDERR_FILENO);
  }
  ~QuietStderr() {
    restore();
    if (file_) std::fclose(file_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
  // The wave output's reason, from its "waveOutOpen: why" line.
  std::string reason() {
    // restore flushes stderr into the temporary file before it is read back.
    restore();
    if (!file_) return "";
    std::rewind(file_);
    char line[512];
    std::string found;
    while (std::fgets(line, sizeof line, file_)) {
      std::string text = line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      const std::string prefix = "waveOutOpen: ";
      // When several lines match, the last one wins.
      if (text.rfind(prefix, 0) == 0) found = text.substr(prefix.size());
    }
    return found;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace

bool WaveDevice::open(int channels, int32_t rateHz, std::string& error) {
  channels_ = channels;
  // 1/20 s per block, at least 256 frames: 44100 Hz gives 2205 frames.
  blockFrames_ = std::max(256, rateHz / 20);
  // 16-bit samples: byte rate is rate * 2 * channels, and block align is 2 * channels.
  const WAVEFORMATEX format{WAVE_FORMAT_PCM, static_cast<WORD>(channels), static_cast<DWORD>(rateHz),
                            static_cast<DWORD>(rateHz * 2 * channels), static_cast<WORD>(2 * channels), 16, 0};
  QuietStderr quiet;
  const MMRESULT opened = waveOutOpen(&device_, WAVE_MAPPER, &format, reinterpret_cast<uintptr_t>(onWaveOut),
                                      reinterpret_cast<uintptr_t>(&queue_), CALLBACK_FUNCTION);
  const std::string reason = quiet.reason();
  if (opened != MMSYSERR_NOERROR) {
    device_ = nullptr;
    error = "no sound device could be opened" + (reason.empty() ? std::string() : " (" + reason + ")");
    return false;
  }
  for (Block& block : blocks_) {
    block.samples.resize(static_cast<size_t>(blockFrames_) * channels);
    block.header.lpData = reinterpret_cast<char*>(block.samples.data());
    block.header.dwBufferLength = static_cast<DWORD>(block.samples.size() * 2);
    // dwUser points back to the Block so that collect can recover it from the finished header.
    block.header.dwUser = reinterpret_cast<uintptr_t>(&block);
    waveOutPrepareHeader(device_, &block.header, sizeof(WAVEHDR));
    freeBlocks_.push_back(&block);
  }
  return true;
}

WaveDevice::~WaveDevice() {
  if (!device_) return;
  // Resetting first returns every queued buffer before the headers are unprepared.
  silence(heard_);
  for (Block& block : blocks_) waveOutUnprepareHeader(device_, &block.header, sizeof(WAVEHDR));
  waveOutClose(device_);
}

void WaveDevice::write(const int16_t* interleaved, size_t frames, double volumeDb, int64_t mark) {
  Block* block = freeBlocks_.back();
  freeBlocks_.pop_back();
  // Frames past one block are dropped; a shorter write shortens the buffer length below.
  frames = std::min(frames, static_cast<size_t>(blockFrames_));
  std::copy_n(interleaved, frames * channels_, block->samples.begin());
  applyGain(block->samples.data(), frames * channels_, volumeDb);
  block->header.dwBufferLength = static_cast<DWORD>(frames * channels_ * 2);
  // Stamped with the current generation so that collect can tell whether a silence() came after
  // it.
  block->generation = generation_;
  block->mark = mark;
  outstanding_++;
  waveOutWrite(device_, &block->header, sizeof(WAVEHDR));
}

void WaveDevice::collect(int milliseconds) {
  std::unique_lock<std::mutex> lock(queue_.mutex);
  if (milliseconds > 0) {
    // Waits only when asked; the predicate copes with spurious wakeups and with a block that
    // finished before the wait.
    queue_.signal.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return !queue_.headers.empty(); });
  }
  while (!queue_.headers.empty()) {
    Block* block = reinterpret_cast<Block*>(queue_.headers.front()->dwUser);
    queue_.headers.pop_front();
    freeBlocks_.push_back(block);
    outstanding_--;
    // Blocks from before the last silence() go back to the free list without moving heard_.
    if (block->generation == generation_) heard_ = block->mark;
  }
}

void WaveDevice::silence(int64_t mark) {
  // The generation is bumped before the reset, so buffers the reset hands back count as stale;
  // collect(0) takes whatever finished headers are already queued without waiting.
  generation_++;
  waveOutReset(device_);
  collect(0);
  heard_ = mark;
}
