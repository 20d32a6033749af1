// waveOut on the headless backend's virtual clock: no thread and no sound
// card. Buffers play as virtual time moves forward; each finished buffer is
// reported on the thread that moved the clock (the WinMain thread), and every
// sample played is kept, one per 1/44,100 s of virtual time since the clock's
// zero, so a capture can write the program's sound exactly.
#include <vector>

#include "platform/headless.h"
#include "platform/wave_out_device.h"

namespace {

WaveOutDevice* openDevice = nullptr;  // one device at a time
int clockListener = -1;
std::vector<int16_t> played;  // index = virtual sample time
constexpr size_t kChunkSamples = size_t{1} << 20;

uint64_t samplesAt(uint64_t nowMicroseconds) {
  return nowMicroseconds * waveout::kSampleRateHz / 1000000;
}

// Plays (or, with no device, records silence) up to the clock's time. A clock
// that went back was reset, and the recording starts again from its zero.
void catchUp(uint64_t nowMicroseconds) {
  uint64_t now = samplesAt(nowMicroseconds);
  if (now < played.size()) played.clear();
  size_t from = played.size();
  if (now == from) return;
  played.resize(now, 0);
  if (openDevice == nullptr) return;
  for (size_t at = from; at < now;) {
    size_t count = now - at < kChunkSamples ? now - at : kChunkSamples;
    waveout::play(*openDevice, reinterpret_cast<uint8_t*>(played.data() + at),
                  static_cast<uint32_t>(count * sizeof(int16_t)));
    at += count;
  }
}

}  // namespace

namespace waveout {

MMRESULT headlessOpen(WaveOutDevice& device) {
  if (device.channels != 1 || device.rateHz != kSampleRateHz) return WAVERR_BADFORMAT;
  if (openDevice != nullptr) return MMSYSERR_ALLOCATED;
  catchUp(headless::nowMicroseconds());
  openDevice = &device;
  // Listeners do not survive a reset of the backend; add ours afresh.
  if (clockListener >= 0) headless::removeClockListener(clockListener);
  clockListener = headless::addClockListener(catchUp);
  return MMSYSERR_NOERROR;
}

void headlessClose(WaveOutDevice& device) {
  if (openDevice != &device) return;
  catchUp(headless::nowMicroseconds());
  openDevice = nullptr;
  headless::removeClockListener(clockListener);
  clockListener = -1;
}

}  // namespace waveout

const std::vector<int16_t>& headlessWaveOutPlayed() {
  catchUp(headless::nowMicroseconds());
  return played;
}
