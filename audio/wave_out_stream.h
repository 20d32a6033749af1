// The double-buffered sound output: two buffers of equal size are filled in
// turn by a fill function and queued on the wave device, so one plays while
// the other waits. Everything except waveOutCallback runs on the window
// thread; the callback only posts WM_AUDIO_BUFFER_DONE to mainWindow.
#pragma once

#include <cstdint>

#include "platform/wave_out.h"
#include "platform/win32.h"

// Posted for each finished buffer: wParam 0, lParam the WaveOutStream.
inline constexpr UINT WM_AUDIO_BUFFER_DONE = WM_USER + 0x800;

// Fills a buffer of sizeBytes bytes with signed 16-bit samples, mono or
// interleaved stereo as the stream was opened. The result is ignored.
using AudioFillFunction = int32_t (*)(void* buffer, uint32_t sizeBytes);

class WaveOutStream {
 public:
  WaveOutStream();
  // Closes the stream if it is still open.
  ~WaveOutStream();
  WaveOutStream(const WaveOutStream&) = delete;
  WaveOutStream& operator=(const WaveOutStream&) = delete;

  // Opens the device for 44,100 Hz 16-bit sound, mono or (channels 2)
  // interleaved stereo, and queues two buffers of queueMs / 2 ms each, both
  // filled through fill before it returns. Returns 1 when open, 0 when the
  // device or a buffer could not be had (then nothing is left allocated and
  // no fill has run). Call once.
  int32_t open(AudioFillFunction fill, int32_t queueMs, int32_t channels = 1);
  // Fills the buffer at nextBuffer and queues it behind the one playing.
  void refill();
  // Stops playback at once and frees the buffers; no fill runs from here on.
  // Does nothing when the stream is not open.
  void close();

  // The callback given to waveOutOpen; instance is the stream.
  static void waveOutCallback(HWAVEOUT handle, UINT message, uintptr_t instance, uintptr_t param1,
                              uintptr_t param2);

  int32_t isOpen = 0;
  int32_t bufferSize = 0;  // bytes, each buffer
  int32_t nextBuffer = 0;  // 0 or 1
  HWAVEOUT device = nullptr;
  WAVEHDR headers[2] = {};
  char* buffers[2] = {};  // owned, malloc'd by open
  AudioFillFunction fillCallback = nullptr;
};

// Refills the stream a WM_AUDIO_BUFFER_DONE names, when it is the current,
// open audioStream; a message for any other stream (null, or one already
// closed and deleted) is dropped.
void onAudioBufferDone(WaveOutStream* stream);
