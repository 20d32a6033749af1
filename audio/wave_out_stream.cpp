/*
 * Streams 16-bit PCM through the wave device with two buffers in rotation. open sizes, fills and
 * queues both buffers. Each finished buffer makes waveOutCallback post a message, the window
 * procedure passes it to onAudioBufferDone, and refill renders that buffer again and queues it.
 * close stops the device and frees the buffers, and it must run before the stream is deleted.
 */
#include "audio/wave_out_stream.h"

#include <cstdlib>

#include "graphics/display.h"
#include "audio/music.h"

namespace {

constexpr int32_t kBytesPerSample = 2;

}  // namespace

WaveOutStream::WaveOutStream() = default;

WaveOutStream::~WaveOutStream() { close(); }

int32_t WaveOutStream::open(AudioFillFunction fill, int32_t queueMs, int32_t channels) {
  fillCallback = fill;
  if (channels != 1 && channels != 2) return 0;
  const int32_t bytesPerFrame = kBytesPerSample * channels;
  // Whole frames only, and never a size that overflows or is empty.
  int64_t sizeBytes = int64_t{queueMs} * kMusicSampleRateHz / 1000 * channels;
  sizeBytes -= sizeBytes % bytesPerFrame;
  if (sizeBytes <= 0 || sizeBytes > INT32_MAX) return 0;
  bufferSize = static_cast<int32_t>(sizeBytes);

  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = static_cast<WORD>(channels);
  format.nSamplesPerSec = kMusicSampleRateHz;
  format.nAvgBytesPerSec = static_cast<DWORD>(kMusicSampleRateHz * bytesPerFrame);
  format.nBlockAlign = static_cast<WORD>(bytesPerFrame);
  format.wBitsPerSample = 16;
  format.cbSize = 0;
  if (waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<uintptr_t>(&waveOutCallback),
                  reinterpret_cast<uintptr_t>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
    device = nullptr;
    return 0;
  }
  for (int i = 0; i < 2; ++i) {
    buffers[i] = static_cast<char*>(std::malloc(static_cast<size_t>(bufferSize)));
    headers[i] = WAVEHDR{};
  }
  if (buffers[0] == nullptr || buffers[1] == nullptr) {
    // Nothing was queued yet, so the device can go straight away.
    for (char*& buffer : buffers) {
      std::free(buffer);
      buffer = nullptr;
    }
    waveOutClose(device);
    device = nullptr;
    return 0;
  }
  nextBuffer = 0;
  // The two refills queue buffer 0 and then buffer 1 and leave nextBuffer at 0, the first buffer
  // to come back.
  refill();
  refill();
  isOpen = 1;
  return 1;
}

void WaveOutStream::refill() {
  WAVEHDR& header = headers[nextBuffer];
  // A returning header is unprepared before its buffer is rewritten, then prepared again below.
  if (header.dwFlags & WHDR_PREPARED) waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR));
  // With fillCallback null the buffer is queued with whatever it already holds.
  if (fillCallback != nullptr) fillCallback(buffers[nextBuffer], static_cast<uint32_t>(bufferSize));
  header.lpData = buffers[nextBuffer];
  header.dwBufferLength = static_cast<DWORD>(bufferSize);
  waveOutPrepareHeader(device, &header, sizeof(WAVEHDR));
  waveOutWrite(device, &header, sizeof(WAVEHDR));
  nextBuffer = nextBuffer + 1 == 2 ? 0 : nextBuffer + 1;
}

void WaveOutStream::close() {
  if (!isOpen) return;
  fillCallback = nullptr;
  // The reset returns every queued buffer at once, so both headers can be unprepared and their
  // memory freed right after; fillCallback was cleared first so nothing renders in the meantime.
  waveOutReset(device);
  for (int i = 0; i < 2; ++i) {
    if (headers[i].dwFlags & WHDR_PREPARED) {
      waveOutUnprepareHeader(device, &headers[i], sizeof(WAVEHDR));
    }
    std::free(buffers[i]);
    buffers[i] = nullptr;
  }
  waveOutClose(device);
  device = nullptr;
  isOpen = 0;
}

void WaveOutStream::waveOutCallback(HWAVEOUT, UINT message, uintptr_t instance, uintptr_t,
                                    uintptr_t) {
  if (message == MM_WOM_DONE) {
    // instance is the this that open passed to waveOutOpen; the callback only posts, and the
    // refill happens later on the window thread.
    PostMessageA(mainWindow, WM_AUDIO_BUFFER_DONE, 0, static_cast<LPARAM>(instance));
  }
}

void onAudioBufferDone(WaveOutStream* stream) {
  // The reset in close posts a message per returned buffer; by the time one
  // is dispatched its stream may be gone, so only the live stream is served.
  if (stream != nullptr && stream == audioStream && stream->isOpen) stream->refill();
}
