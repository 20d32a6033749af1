// Play mode's sound device: the platform's wave output fed with a few short
// blocks, so that a key acts on the sound within a fraction of a second.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wave_out.h"

class WaveDevice {
 public:
  // Blocks of 1/20 s: the sound answers a key within kBlocks of them.
  static constexpr int kBlocks = 4;

  WaveDevice() = default;
  ~WaveDevice();
  WaveDevice(const WaveDevice&) = delete;
  WaveDevice& operator=(const WaveDevice&) = delete;

  bool open(int channels, int32_t rateHz, std::string& error);
  int32_t blockFrames() const { return blockFrames_; }
  bool canWrite() const { return !freeBlocks_.empty(); }
  bool idle() const { return outstanding_ == 0; }
  // Queues frames (at most blockFrames) with volumeDb applied; mark is
  // handed back by heard() once the device has played them.
  void write(const int16_t* interleaved, size_t frames, double volumeDb, int64_t mark);
  // Collects the blocks the device finished, waiting up to milliseconds for one.
  void collect(int milliseconds);
  // The mark of the last block heard since the last silence().
  int64_t heard() const { return heard_; }
  // Drops everything queued; heard() is mark from here on.
  void silence(int64_t mark);

 private:
  struct Block {
    WAVEHDR header{};
    std::vector<int16_t> samples;
    int64_t mark = 0;
    uint64_t generation = 0;  // blocks queued before a silence() are stale
  };
  // Buffers the device has finished; filled on the audio thread.
  struct DoneQueue {
    std::mutex mutex;
    std::condition_variable signal;
    std::deque<WAVEHDR*> headers;
  };
  static void onWaveOut(HWAVEOUT, UINT message, uintptr_t instance, uintptr_t param1, uintptr_t);

  HWAVEOUT device_ = nullptr;
  int channels_ = 1;
  int32_t blockFrames_ = 0;
  DoneQueue queue_;
  std::array<Block, kBlocks> blocks_;
  std::vector<Block*> freeBlocks_;
  int outstanding_ = 0;
  uint64_t generation_ = 0;
  int64_t heard_ = 0;
};
