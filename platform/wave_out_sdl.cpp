// waveOut over SDL2 audio: one SDL device per open wave device, opened for
// exactly the wave format's rate and channels, signed 16-bit (SDL converts if
// the hardware differs). SDL's audio thread calls pump(), which only copies written
// buffers and reports the finished ones; it renders and allocates nothing.
#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "platform/wave_out_device.h"

namespace waveout {
namespace {

constexpr Uint16 kDeviceBufferSamples = 1024;  // about 23 ms per SDL callback

void SDLCALL pump(void* userdata, Uint8* stream, int len) {
  play(*static_cast<WaveOutDevice*>(userdata), stream, static_cast<uint32_t>(len));
}

}  // namespace

MMRESULT sdlOpen(WaveOutDevice& device) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    std::fprintf(stderr, "waveOutOpen: %s\n", SDL_GetError());
    return MMSYSERR_NODRIVER;
  }
  const char* driver = SDL_GetCurrentAudioDriver();
  device.waitWhenStarved = driver != nullptr && std::strcmp(driver, "disk") == 0;

  SDL_AudioSpec wanted{};
  wanted.freq = device.rateHz;
  wanted.format = AUDIO_S16LSB;
  wanted.channels = static_cast<Uint8>(device.channels);
  wanted.samples = kDeviceBufferSamples;
  wanted.callback = pump;
  wanted.userdata = &device;
  SDL_AudioSpec obtained{};
  SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
  if (id == 0) {
    std::fprintf(stderr, "waveOutOpen: %s\n", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return MMSYSERR_BADDEVICEID;
  }
  device.backendId = id;
  SDL_PauseAudioDevice(id, 0);
  return MMSYSERR_NOERROR;
}

void sdlClose(WaveOutDevice& device) {
  // Returns once SDL's audio thread has left pump() for good.
  SDL_CloseAudioDevice(device.backendId);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace waveout
