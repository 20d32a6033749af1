// Song rendering speed: a busy YM6! register stream (three tone channels,
// noise, an envelope, a SID voice and a digi-drum) through SongPlayer::render
// in buffers of 88,200 samples, as the demo's audio fill path does; and the
// same stream in the full sound (every switch on, stereo ABC at 50 %) through
// renderStereo in buffers of 88,200 frames, without and with band-limiting.
// Reports "x_realtime": seconds of sound rendered per second of CPU time.
#include <benchmark/benchmark.h>

#include <memory>
#include <utility>
#include <vector>

#include "player/song_player.h"

namespace {

constexpr int32_t kFrames = 500;
constexpr int32_t kStride = 16;
constexpr int32_t kBufferSamples = 88200;

std::vector<uint8_t> busyFrames() {
  std::vector<uint8_t> frames(kFrames * kStride);
  for (int32_t k = 0; k < kFrames; ++k) {
    uint8_t* f = &frames[k * kStride];
    f[0] = static_cast<uint8_t>(40 + k * 7);  // tone A
    f[1] = 0x10 | 1;                          // SID on A in slot 1
    f[2] = static_cast<uint8_t>(200 - k);     // tone B
    f[3] = 0x70 | 0;                          // drum on C in slot 2
    f[4] = static_cast<uint8_t>(k * 13);      // tone C
    f[5] = 2;
    f[6] = static_cast<uint8_t>(0x20 | (5 + k % 20));  // noise period, slot 1 predivisor 4
    f[7] = 0x30;                               // tones on, noise on A only
    f[8] = static_cast<uint8_t>(0x20 | 12);    // A volume 12, slot 2 predivisor 4
    f[9] = 0x10;                               // B follows the envelope
    f[10] = 0;                                 // C: drum 0
    f[11] = static_cast<uint8_t>(30 + k % 50);
    f[12] = 0;
    f[13] = k % 25 == 0 ? 14 : 0xFF;
    f[14] = static_cast<uint8_t>(50 + k % 100);  // SID timer
    f[15] = k % 8 == 0 ? 50 : 0;                 // drum restarts every 8 frames
  }
  return frames;
}

enum class Sound { kExact, kFullPlain, kFullBandLimited };

// The exact sound in mono, or the full sound in stereo: as before
// band-limiting (bandlimited 0) or band-limited (the full profile).
void renderBusySong(benchmark::State& state, Sound sound) {
  const bool full = sound != Sound::kExact;
  Song song;
  song.type = kSongYm6;
  const std::vector<uint8_t> frames = busyFrames();
  song.frames.assign(frames.begin(), frames.end());
  song.frameStride = kStride;
  song.frameCount = kFrames;
  song.frameRate = 50;
  song.drums.resize(1);
  for (size_t i = 0; i < 2000; ++i) {
    song.drums[0].data.push_back(static_cast<uint8_t>(128 + (i * 37 % 200) - 100));
  }

  auto player = std::make_unique<SongPlayer>(44100);
  player->play(std::move(song));
  player->setLoop(1);
  if (full) {
    PlayerOptions options = PlayerOptions::full();
    options.bandLimited = sound == Sound::kFullBandLimited ? 1 : 0;
    player->setOptions(options);
  }

  std::vector<int16_t> buffer(full ? 2 * kBufferSamples : kBufferSamples);
  for (auto _ : state) {
    if (full) {
      player->renderStereo(buffer.data(), kBufferSamples);
    } else {
      player->render(buffer.data(), kBufferSamples);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  const double soundSeconds = static_cast<double>(state.iterations()) * kBufferSamples / 44100.0;
  state.counters["x_realtime"] = benchmark::Counter(soundSeconds, benchmark::Counter::kIsRate);
}

void BM_RenderBusySong(benchmark::State& state) { renderBusySong(state, Sound::kExact); }
BENCHMARK(BM_RenderBusySong)->Unit(benchmark::kMillisecond);

void BM_RenderBusySongFullStereo(benchmark::State& state) { renderBusySong(state, Sound::kFullPlain); }
BENCHMARK(BM_RenderBusySongFullStereo)->Unit(benchmark::kMillisecond);

void BM_RenderBusySongBandLimitedStereo(benchmark::State& state) {
  renderBusySong(state, Sound::kFullBandLimited);
}
BENCHMARK(BM_RenderBusySongBandLimitedStereo)->Unit(benchmark::kMillisecond);

}  // namespace
