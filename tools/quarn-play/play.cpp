// Play mode: the song through the wave output layer, two buffers in rotation
// like the demo's stream, with a status line while it plays.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wave_out.h"
#include "player/song_player.h"
#include "tools/quarn-play/quarn_play.h"

namespace {

std::atomic<bool> stopRequested{false};

void onStopSignal(int) { stopRequested.store(true); }

// Buffers handed back by the device; filled on the audio thread, drained here.
struct DoneQueue {
  std::mutex mutex;
  std::condition_variable signal;
  WAVEHDR* headers[4] = {};
  int count = 0;
};

void onWaveOut(HWAVEOUT, UINT message, uintptr_t instance, uintptr_t param1, uintptr_t) {
  if (message != MM_WOM_DONE) return;
  auto* queue = reinterpret_cast<DoneQueue*>(instance);
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->count < 4) queue->headers[queue->count++] = reinterpret_cast<WAVEHDR*>(param1);
  }
  queue->signal.notify_one();
}

std::string clockText(double seconds) {
  const int64_t whole = static_cast<int64_t>(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02d", whole / 60, static_cast<int>(whole % 60));
  return text;
}

}  // namespace

int playOnDevice(SongPlayer& player, const char* songPath, const PlayOptions& options) {
  const int64_t buffers = bufferCountFor(player, options);
  const int32_t samplesPerBuffer = options.bufferSamples;
  const double totalSeconds = static_cast<double>(buffers) * samplesPerBuffer / kOutputRateHz;

  DoneQueue queue;
  WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, kOutputRateHz, kOutputRateHz * 2, 2, 16, 0};
  HWAVEOUT device = nullptr;
  MMRESULT opened = waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<uintptr_t>(onWaveOut),
                                reinterpret_cast<uintptr_t>(&queue), CALLBACK_FUNCTION);
  if (opened != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "error: cannot open the sound device (waveOut error %u)\n", opened);
    return 1;
  }
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);

  std::vector<int16_t> samples[2] = {std::vector<int16_t>(samplesPerBuffer),
                                     std::vector<int16_t>(samplesPerBuffer)};
  WAVEHDR headers[2] = {};
  for (int i = 0; i < 2; i++) {
    headers[i].lpData = reinterpret_cast<char*>(samples[i].data());
    headers[i].dwBufferLength = static_cast<DWORD>(samplesPerBuffer * 2);
    waveOutPrepareHeader(device, &headers[i], sizeof(WAVEHDR));
  }
  int64_t written = 0;
  int64_t played = 0;
  int outstanding = 0;
  auto queueNext = [&](WAVEHDR& header) {
    std::vector<int16_t>& buffer = samples[&header - headers];
    std::fill(buffer.begin(), buffer.end(), 0);  // MIX1 songs leave it as it is
    player.render(buffer.data(), samplesPerBuffer);
    waveOutWrite(device, &header, sizeof(WAVEHDR));
    written++;
    outstanding++;
  };
  for (WAVEHDR& header : headers) {
    if (written < buffers) queueNext(header);
  }

  const bool status = !options.quiet && isatty(STDERR_FILENO);
  const SongInfo info = player.info();
  std::string title = info.title[0] ? info.title : songPath;
  if (info.author[0]) title += std::string(" - ") + info.author;
  title += std::string(" [") + info.format + "]";
  auto lastDone = std::chrono::steady_clock::now();
  while (outstanding > 0 && !stopRequested.load()) {
    WAVEHDR* done[4];
    int doneCount = 0;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      queue.signal.wait_for(lock, std::chrono::milliseconds(200), [&] { return queue.count > 0; });
      doneCount = queue.count;
      std::memcpy(done, queue.headers, sizeof(WAVEHDR*) * doneCount);
      queue.count = 0;
    }
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < doneCount; i++) {
      outstanding--;
      played++;
      lastDone = now;
      if (written < buffers && !stopRequested.load()) queueNext(*done[i]);
    }
    if (status) {
      // Within a buffer, the wall clock since the last one finished.
      double inBuffer = std::chrono::duration<double>(now - lastDone).count();
      const double bufferSeconds = static_cast<double>(samplesPerBuffer) / kOutputRateHz;
      if (inBuffer > bufferSeconds || outstanding == 0) inBuffer = outstanding == 0 ? 0 : bufferSeconds;
      const double elapsed = static_cast<double>(played) * bufferSeconds + inBuffer;
      std::fprintf(stderr, "\r%s  %s / %s \033[K", title.c_str(), clockText(elapsed).c_str(),
                   clockText(totalSeconds).c_str());
    }
  }
  const bool interrupted = stopRequested.load();
  // Hands back whatever is still queued; the callback only collects it.
  waveOutReset(device);
  for (WAVEHDR& header : headers) waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR));
  waveOutClose(device);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  if (status) std::fprintf(stderr, "\n");
  return interrupted ? 130 : 0;
}
