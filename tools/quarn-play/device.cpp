#include "tools/quarn-play/device.h"

#include <algorithm>
#include <chrono>

#include "tools/quarn-play/quarn_play.h"

void WaveDevice::onWaveOut(HWAVEOUT, UINT message, uintptr_t instance, uintptr_t param1, uintptr_t) {
  if (message != MM_WOM_DONE) return;
  auto* queue = reinterpret_cast<DoneQueue*>(instance);
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->headers.push_back(reinterpret_cast<WAVEHDR*>(param1));
  }
  queue->signal.notify_one();
}

bool WaveDevice::open(int channels, int32_t rateHz, std::string& error) {
  channels_ = channels;
  blockFrames_ = std::max(256, rateHz / 20);
  const WAVEFORMATEX format{WAVE_FORMAT_PCM, static_cast<WORD>(channels), static_cast<DWORD>(rateHz),
                            static_cast<DWORD>(rateHz * 2 * channels), static_cast<WORD>(2 * channels), 16, 0};
  const MMRESULT opened = waveOutOpen(&device_, WAVE_MAPPER, &format, reinterpret_cast<uintptr_t>(onWaveOut),
                                      reinterpret_cast<uintptr_t>(&queue_), CALLBACK_FUNCTION);
  if (opened != MMSYSERR_NOERROR) {
    device_ = nullptr;
    error = "cannot open the sound device for " + std::to_string(channels) + " channel(s) at " +
            std::to_string(rateHz) + " Hz (waveOut error " + std::to_string(opened) + ")";
    return false;
  }
  for (Block& block : blocks_) {
    block.samples.resize(static_cast<size_t>(blockFrames_) * channels);
    block.header.lpData = reinterpret_cast<char*>(block.samples.data());
    block.header.dwBufferLength = static_cast<DWORD>(block.samples.size() * 2);
    block.header.dwUser = reinterpret_cast<uintptr_t>(&block);
    waveOutPrepareHeader(device_, &block.header, sizeof(WAVEHDR));
    freeBlocks_.push_back(&block);
  }
  return true;
}

WaveDevice::~WaveDevice() {
  if (!device_) return;
  silence(heard_);
  for (Block& block : blocks_) waveOutUnprepareHeader(device_, &block.header, sizeof(WAVEHDR));
  waveOutClose(device_);
}

void WaveDevice::write(const int16_t* interleaved, size_t frames, double volumeDb, int64_t mark) {
  Block* block = freeBlocks_.back();
  freeBlocks_.pop_back();
  frames = std::min(frames, static_cast<size_t>(blockFrames_));
  std::copy_n(interleaved, frames * channels_, block->samples.begin());
  applyGain(block->samples.data(), frames * channels_, volumeDb);
  block->header.dwBufferLength = static_cast<DWORD>(frames * channels_ * 2);
  block->generation = generation_;
  block->mark = mark;
  outstanding_++;
  waveOutWrite(device_, &block->header, sizeof(WAVEHDR));
}

void WaveDevice::collect(int milliseconds) {
  std::unique_lock<std::mutex> lock(queue_.mutex);
  if (milliseconds > 0) {
    queue_.signal.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return !queue_.headers.empty(); });
  }
  while (!queue_.headers.empty()) {
    Block* block = reinterpret_cast<Block*>(queue_.headers.front()->dwUser);
    queue_.headers.pop_front();
    freeBlocks_.push_back(block);
    outstanding_--;
    if (block->generation == generation_) heard_ = block->mark;
  }
}

void WaveDevice::silence(int64_t mark) {
  generation_++;
  waveOutReset(device_);
  collect(0);
  heard_ = mark;
}
