// waveOut on the headless backend's virtual clock: no thread and no sound
// card. Buffers play as virtual time moves forward; each finished buffer is
// reported on the thread that moved the clock, and every sample played is
// kept, one per 1/44,100 s of virtual time since the clock's zero, so a
// capture can write the program's sound exactly.
#include <vector>

#include "platform/wave_out_device.h"

namespace {

bool enabled = false;
WaveOutDevice* openDevice = nullptr;  // one device at a time
uint64_t playedUpTo = 0;              // samples since the clock's zero
std::vector<int16_t> played;

}  // namespace

namespace waveout {

bool headlessActive() { return enabled; }

MMRESULT headlessOpen(WaveOutDevice& device) {
  if (openDevice != nullptr) return MMSYSERR_ALLOCATED;
  openDevice = &device;
  return MMSYSERR_NOERROR;
}

void headlessClose(WaveOutDevice& device) {
  if (openDevice == &device) openDevice = nullptr;
}

}  // namespace waveout

void headlessWaveOutEnable(bool on) { enabled = on; }

void headlessWaveOutAdvance(uint64_t nowSamples) {
  if (nowSamples <= playedUpTo) return;
  size_t from = played.size();
  played.resize(from + (nowSamples - playedUpTo), 0);
  if (openDevice != nullptr) {
    waveout::play(*openDevice, reinterpret_cast<uint8_t*>(played.data() + from),
                  static_cast<uint32_t>((nowSamples - playedUpTo) * 2));
  }
  playedUpTo = nowSamples;
}

const std::vector<int16_t>& headlessWaveOutPlayed() { return played; }
