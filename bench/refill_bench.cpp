// How long one refill of the sound stream holds up the frame loop: the
// render of 88,200 samples of the built-in song plus unprepare, prepare and
// write on the wave device, exactly as a WM_AUDIO_BUFFER_DONE runs it. The
// song is walked through from the start, buffer after buffer, so the slowest
// passage is among the iterations; the counters give the longest and the mean
// refill, in wall time and in this thread's CPU time (which other programs
// on a busy machine do not inflate). The stream can wait up to 2 s (one
// buffer) before the sound runs dry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "audio/music.h"
#include "platform/headless.h"

namespace {

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// 104 buffers of 2 s cover the built-in song (3 min 28 s) once.
constexpr int kRefills = 2 * 104;

void BM_RefillWithTheBuiltInSong(benchmark::State& state) {
  headless::enable();
  audioStream = new WaveOutStream;
  if (audioStream->open(fillAudioBuffer, kAudioQueueMs) != 1) {
    state.SkipWithError("the headless wave device did not open");
    return;
  }
  loadMusicResource(GetModuleHandleA(nullptr), "#113");
  if (musicLoaded != 1) {
    state.SkipWithError("the built-in song did not load");
    return;
  }
  double longestMs = 0, totalMs = 0, longestCpuMs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double cpuStart = threadCpuMs();
    audioStream->refill();
    longestCpuMs = std::max(longestCpuMs, threadCpuMs() - cpuStart);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    longestMs = std::max(longestMs, ms);
    totalMs += ms;
    // Hand the buffer back as the device would once it has played.
    state.PauseTiming();
    waveOutReset(audioStream->device);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    state.ResumeTiming();
  }
  state.counters["longest_ms"] = longestMs;
  state.counters["longest_cpu_ms"] = longestCpuMs;
  state.counters["mean_ms"] = totalMs / static_cast<double>(state.iterations());
  stopMusic();
}
BENCHMARK(BM_RefillWithTheBuiltInSong)->Iterations(kRefills)->Unit(benchmark::kMillisecond);

}  // namespace
