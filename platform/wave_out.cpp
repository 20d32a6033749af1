// The waveOut calls shared by both backends: header bookkeeping and the
// queue. A backend only opens and closes its player and calls play() for
// every stretch of sound it needs; play() copies what was written, in order
// and without gaps, and reports each finished buffer exactly once.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/backend.h"
#include "platform/wave_out_device.h"

namespace waveout {
namespace {

// Set once the program's exit processing has begun, so that no player waits
// for buffers that will never come while the system tears the device down.
std::atomic<bool> exiting{false};
// Ensures that markExiting is registered with atexit only on the first waveOutOpen, however many
// devices are opened.
std::once_flag exitHandlerOnce;

void markExiting() { exiting.store(true); }

// A starved recording device gives the program this long to write more
// before it records silence; start-up holds the queue up for 3 s.
constexpr auto kStarvedWaitLimit = std::chrono::seconds(10);
// The starved wait wakes this often to recheck exiting, which is set without signalling `written`;
// the full limit is 200 such slices.
constexpr auto kStarvedWaitSlice = std::chrono::milliseconds(50);

// Runs without the device lock. The headers in done[] were already detached from the queue, so
// only this thread still refers to them.
void report(WaveOutDevice& device, WAVEHDR** done, int doneCount) {
  for (int i = 0; i < doneCount; ++i) {
    device.callback(&device, MM_WOM_DONE, device.instance, reinterpret_cast<uintptr_t>(done[i]),
                    0);
  }
}

}  // namespace

// Stereo at 44,100 Hz passes only with nBlockAlign 4 and nAvgBytesPerSec 176,400. cbSize is not
// checked.
bool formatSupported(const WAVEFORMATEX* format) {
  if (format == nullptr || format->wFormatTag != WAVE_FORMAT_PCM || format->wBitsPerSample != 16)
    return false;
  const DWORD channels = format->nChannels;
  return (channels == 1 || channels == 2) && format->nSamplesPerSec >= 8000 &&
         format->nSamplesPerSec <= 192000 && format->nBlockAlign == 2 * channels &&
         format->nAvgBytesPerSec == format->nSamplesPerSec * 2 * channels;
}

uint32_t pullLocked(WaveOutDevice& device, uint8_t* out, uint32_t bytes, WAVEHDR** done,
                    int& doneCount) {
  uint32_t copied = 0;
  // Stopping at kMaxDonePerPass keeps done[] from overflowing, so callers loop until they get what
  // they need. A zero-length buffer is detached as soon as it reaches the head.
  while (copied < bytes && device.head != nullptr && doneCount < kMaxDonePerPass) {
    WAVEHDR* header = device.head;
    uint32_t left = header->dwBufferLength - device.headOffsetBytes;
    // With a 1,000-byte head at offset 600 and 1,024 bytes wanted, 400 bytes come from this header
    // and the other 624 from the next.
    uint32_t take = left < bytes - copied ? left : bytes - copied;
    std::memcpy(out + copied, header->lpData + device.headOffsetBytes, take);
    copied += take;
    device.headOffsetBytes += take;
    if (device.headOffsetBytes == header->dwBufferLength) {
      device.head = header->lpNext;
      // Clearing tail with head makes the next waveOutWrite start a new chain at head.
      if (device.head == nullptr) device.tail = nullptr;
      device.headOffsetBytes = 0;
      header->lpNext = nullptr;
      header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
      done[doneCount++] = header;
    }
  }
  return copied;
}

void play(WaveOutDevice& device, uint8_t* out, uint32_t bytes) {
  uint32_t filled = 0;
  while (filled < bytes) {
    WAVEHDR* done[kMaxDonePerPass];
    int doneCount = 0;
    {
      std::unique_lock<std::mutex> lock(device.mutex);
      filled += pullLocked(device, out + filled, bytes - filled, done, doneCount);
      // Silence or waiting starts only on a pass that finished no buffer. Finished buffers are
      // first reported on the next loop pass, so the program can answer them with new writes
      // before this point is reached.
      if (filled < bytes && device.head == nullptr && doneCount == 0) {
        bool gotMore = false;
        if (device.waitWhenStarved) {
          auto deadline = std::chrono::steady_clock::now() + kStarvedWaitLimit;
          // The wait ends when a buffer is written, the device starts closing, exit processing
          // begins, or 10 s pass.
          while (device.head == nullptr && !device.closing && !exiting.load() &&
                 std::chrono::steady_clock::now() < deadline) {
            device.written.wait_for(lock, kStarvedWaitSlice);
          }
          gotMore = device.head != nullptr;
        }
        // A device that does not wait, or one whose wait found nothing, gets silence for the rest.
        // This ends the loop.
        if (!gotMore) {
          std::memset(out + filled, 0, bytes - filled);
          filled = bytes;
        }
      }
    }
    // Reported with no lock held: the callback posts to the window thread,
    // which may already be writing the next buffer.
    report(device, done, doneCount);
  }
}

uint32_t take(WaveOutDevice& device, uint8_t* out, uint32_t bytes) {
  const uint32_t frameBytes = 2u * static_cast<uint32_t>(device.channels);
  // Trims the request to whole frames: with stereo frames of 4 bytes, 1,030 becomes 1,028.
  bytes -= bytes % frameBytes;
  uint32_t copied = 0;
  for (;;) {
    WAVEHDR* done[kMaxDonePerPass];
    int doneCount = 0;
    {
      std::lock_guard<std::mutex> lock(device.mutex);
      copied += pullLocked(device, out + copied, bytes - copied, done, doneCount);
    }
    report(device, done, doneCount);
    // pullLocked stops early only when it has detached all the finished
    // buffers it can hold at once.
    if (copied == bytes || doneCount < kMaxDonePerPass) break;
  }
  // If the queue ran dry inside a frame, the frame is padded with zeros. For example, 1,026 bytes
  // copied with 4-byte frames gives 2 zero bytes and 1,028 returned. The result never exceeds the
  // trimmed request.
  if (const uint32_t part = copied % frameBytes; part != 0) {
    std::memset(out + copied, 0, frameBytes - part);
    copied += frameBytes - part;
  }
  return copied;
}

}  // namespace waveout

using namespace waveout;

MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                     uintptr_t callback, uintptr_t instance, DWORD flags) {
  if (device == nullptr) return MMSYSERR_INVALPARAM;
  *device = nullptr;
  if (deviceId != WAVE_MAPPER && deviceId != 0) return MMSYSERR_BADDEVICEID;
  if (!formatSupported(format)) return WAVERR_BADFORMAT;
  if (flags != CALLBACK_FUNCTION || callback == 0) return MMSYSERR_INVALPARAM;
  std::call_once(exitHandlerOnce, [] { std::atexit(markExiting); });

  auto* opened = new (std::nothrow) WaveOutDevice;
  if (opened == nullptr) return MMSYSERR_NOMEM;
  opened->callback = reinterpret_cast<WaveOutCallback>(callback);
  opened->instance = instance;
  opened->channels = format->nChannels;
  opened->rateHz = static_cast<int>(format->nSamplesPerSec);
  // The backend reads channels and rateHz from the record. On failure the record is freed before
  // any callback has seen it.
  MMRESULT result = platform::backend().openSound(*opened);
  if (result != MMSYSERR_NOERROR) {
    delete opened;
    return result;
  }
  *device = opened;
  // MM_WOM_OPEN is sent only after the backend opened and the handle was stored.
  opened->callback(opened, MM_WOM_OPEN, instance, 0, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) {
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || headerSize != sizeof(WAVEHDR) || header->lpData == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> lock(device->mutex);
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) {
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || headerSize != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(device->mutex);
  // A queued header cannot be unprepared. Its flags and lpNext belong to the queue until it is
  // reported done.
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT headerSize) {
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || headerSize != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (header->lpData == nullptr) return MMSYSERR_INVALPARAM;
    // Clearing done and setting in-queue under the lock means the header counts as queued before
    // any player can see it.
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    header->lpNext = nullptr;
    if (device->tail != nullptr) {
      device->tail->lpNext = header;
    } else {
      device->head = header;
    }
    device->tail = header;
  }
  // Wakes a play() that is waiting on a starved queue.
  device->written.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT device) {
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  WAVEHDR* returned;
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    // The whole chain is detached. Resetting the offset makes the next written buffer play from
    // its start rather than from where the old head stopped.
    returned = device->head;
    device->head = nullptr;
    device->tail = nullptr;
    device->headOffsetBytes = 0;
    for (WAVEHDR* header = returned; header != nullptr; header = header->lpNext) {
      header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    }
  }
  device->written.notify_all();
  // Detached from the queue, the headers are ours alone until reported.
  while (returned != nullptr) {
    WAVEHDR* next = returned->lpNext;
    returned->lpNext = nullptr;
    // Returned in queue order with no lock held, as the header requires for MM_WOM_DONE.
    device->callback(device, MM_WOM_DONE, device->instance, reinterpret_cast<uintptr_t>(returned),
                     0);
    returned = next;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT device) {
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    // Close refuses while buffers are queued, so waveOutReset must come first.
    if (device->head != nullptr) return WAVERR_STILLPLAYING;
    // Ends a starved wait in play() early.
    device->closing = true;
  }
  device->written.notify_all();
  // The player is closed before MM_WOM_CLOSE is sent and the record is deleted, since the player
  // refers to this record.
  platform::backend().closeSound(*device);
  device->callback(device, MM_WOM_CLOSE, device->instance, 0, 0);
  delete device;
  return MMSYSERR_NOERROR;
}
