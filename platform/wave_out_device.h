// Inside the wave output layer: the device record and the queue of written
// buffers that every backend (SDL's audio thread, the page's output, the
// headless virtual clock) drains the same way. Headers are chained through WAVEHDR::lpNext while they
// are queued; the queue and every queued header's dwFlags belong to `mutex`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/wave_out.h"

struct WaveOutDevice {
  WaveOutCallback callback = nullptr;
  uintptr_t instance = 0;

  std::mutex mutex;
  std::condition_variable written;  // signalled by write, reset and close
  WAVEHDR* head = nullptr;          // playing buffer
  WAVEHDR* tail = nullptr;
  DWORD headOffsetBytes = 0;  // bytes of head already played
  bool closing = false;
  // A recording driver (SDL's disk driver) waits for the next buffer when the
  // queue runs dry, so the recording holds exactly the samples written.
  bool waitWhenStarved = false;

  uint32_t backendId = 0;  // SDL_AudioDeviceID for the SDL backend
  int channels = 1;        // as opened: 1 or 2
  int rateHz = 44100;      // as opened
};

namespace waveout {

inline constexpr int kSampleRateHz = 44100;
inline constexpr int kMaxDonePerPass = 16;

// Copies up to `bytes` queued bytes into out and detaches the buffers that
// finished (flags set to done) into done[], at most kMaxDonePerPass of them.
// Caller holds device.mutex. Returns the number of bytes copied.
uint32_t pullLocked(WaveOutDevice& device, uint8_t* out, uint32_t bytes, WAVEHDR** done,
                    int& doneCount);

// Fills `bytes` bytes of out from the queue, silence where it runs dry (or, for
// a waiting device, after waiting for more), and reports every finished buffer
// through the callback with no lock held. Called by the backend's player.
void play(WaveOutDevice& device, uint8_t* out, uint32_t bytes);

// Copies up to `bytes` of what is queued into out, without silence where the
// queue runs dry, and reports every finished buffer as play() does. For an
// output that keeps its own queue ahead of what is heard (the page's): it
// takes only what was written, so running dry shows there, not as silence
// made up here. Returns the number of bytes copied, whole frames only (a
// buffer that ends within a frame has the frame's rest made silent).
uint32_t take(WaveOutDevice& device, uint8_t* out, uint32_t bytes);

// Checks a format against what waveOut plays: 16-bit PCM, mono or
// interleaved stereo, 8,000 to 192,000 Hz. A backend may take less.
bool formatSupported(const WAVEFORMATEX* format);

// The backends' players behind waveOutOpen / waveOutClose (backend.h): SDL's
// or the page's, whichever the build has, and the headless one, which keeps
// what it plays on its 44,100 Hz clock and so takes mono at 44,100 Hz only.
MMRESULT sdlOpen(WaveOutDevice& device);
void sdlClose(WaveOutDevice& device);
MMRESULT pageOpen(WaveOutDevice& device);
void pageClose(WaveOutDevice& device);
MMRESULT headlessOpen(WaveOutDevice& device);
void headlessClose(WaveOutDevice& device);

}  // namespace waveout
