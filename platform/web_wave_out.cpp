// waveOut in the browser: one open device at a time, played through Web Audio
// by the page (platform/web/library_quarn.js and wave_out_worklet.js). There
// is no audio thread to pull from the queue; the display pulls instead, while
// it waits for animation frames (webFeedAudio), as much as the page's output
// wants to stay topped up, but never more than the program has written: the
// page's queue is what is heard, so where the program falls behind, the page
// runs dry and counts it rather than playing silence made up here. take()
// copies the written buffers in order and without gaps and reports each
// finished one exactly once, as on SDL's audio thread; the reports become
// WM_AUDIO_BUFFER_DONE messages on the one thread there is.
#include <vector>

#include "platform/web_backend.h"
#include "platform/wave_out_device.h"

namespace {

WaveOutDevice* openDevice = nullptr;
constexpr int kChunkFrames = 4096;
std::vector<int16_t> chunk;

}  // namespace

namespace waveout {

MMRESULT pageOpen(WaveOutDevice& device) {
  if (openDevice != nullptr) return MMSYSERR_ALLOCATED;
  if (!quarn_web_audio_open(device.rateHz, device.channels)) return MMSYSERR_NODRIVER;
  chunk.resize(static_cast<size_t>(kChunkFrames) * device.channels);
  openDevice = &device;
  return MMSYSERR_NOERROR;
}

void pageClose(WaveOutDevice& device) {
  if (openDevice != &device) return;
  openDevice = nullptr;
  quarn_web_audio_close();
}

}  // namespace waveout

namespace platform {

void webFeedAudio() {
  for (int wanted = openDevice ? quarn_web_audio_wanted() : 0; wanted > 0 && openDevice;) {
    const int frames = wanted < kChunkFrames ? wanted : kChunkFrames;
    const int frameBytes = openDevice->channels * static_cast<int>(sizeof(int16_t));
    const int taken = static_cast<int>(waveout::take(
                          *openDevice, reinterpret_cast<uint8_t*>(chunk.data()),
                          static_cast<uint32_t>(frames * frameBytes))) /
                      frameBytes;
    if (taken > 0) quarn_web_audio_push(chunk.data(), taken);
    if (taken < frames) break;  // all that was written is on its way
    wanted -= frames;
  }
}

}  // namespace platform
