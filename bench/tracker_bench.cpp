// Band-limited tracker voices: eight looping voices at playback rates from
// 6 to 30 kHz, note changes every few ticks, in stereo, at 22,050, 44,100 and
// 96,000 Hz, side by side:
//   0 the previous design: each voice interpolated by SincResampler at the
//     output rate (its step rounded to that rate), then panned, as the
//     band-limited renderer mixed before; the voices alone, ticks left out
//   1 the renderer now: the voices mixed at 48 kHz through the same
//     interpolator, taken to the output rate by StreamResampler, through
//     SongPlayer::renderStereoFloat
//   2 the plain full sound (16-bit, byte under the position), for scale
// Reports "x_realtime": seconds of sound made per second of CPU time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "player/song_player.h"

namespace {

constexpr int32_t kVoices = 8;
constexpr int32_t kBufferFrames = 8192;

Song trackerSong() {
  Song song;
  song.type = kSongTracker;
  song.voiceCount = kVoices;
  song.frameStride = 4 * kVoices;
  song.frameRate = 50;
  song.frameCount = 500;
  for (int32_t s = 0; s < kVoices; ++s) {
    SongSample sample;
    for (int32_t i = 0; i < 4000; ++i) {
      sample.data.push_back(static_cast<uint8_t>(128 + std::lround(90 * std::sin(i * (0.05 + 0.03 * s)))));
    }
    sample.repeatLength = 4000;
    song.drums.push_back(std::move(sample));
  }
  for (int32_t k = 0; k < song.frameCount; ++k) {
    for (int32_t v = 0; v < kVoices; ++v) {
      const int32_t hz = 6000 + 3000 * v + 500 * ((k / 4 + v) % 5);
      const uint8_t voice[4] = {static_cast<uint8_t>(k % 16 == 0 ? v : 0xFF), 0x40 | 40,
                                static_cast<uint8_t>(hz >> 8), static_cast<uint8_t>(hz)};
      song.frames.insert(song.frames.end(), voice, voice + 4);
    }
  }
  return song;
}

void BM_TrackerBandLimited(benchmark::State& state) {
  const auto design = static_cast<int32_t>(state.range(0));
  const auto rate = static_cast<int32_t>(state.range(1));
  auto player = std::make_unique<SongPlayer>(rate);
  PlayerOptions options = PlayerOptions::full();
  options.acCoupled = 0;
  options.bandLimited = design == 2 ? 0 : 1;
  player->setOptions(options);
  player->play(trackerSong());
  player->setLoop(1);
  std::vector<float> out(2 * kBufferFrames);
  std::vector<int16_t> plain(2 * kBufferFrames);

  // The previous design's voices: the song's first frame, held.
  TrackerMixer mixer;
  mixer.sampleRateHz = rate;
  mixer.setUp(kVoices);
  const Song song = trackerSong();
  for (int32_t v = 0; v < kVoices; ++v) {
    TrackerVoice& voice = mixer.voices[v];
    const uint8_t* f = song.frames.data() + 4 * v;
    voice.active = 1;
    voice.loop = 1;
    voice.volume = f[1] & 63;
    voice.frequency = f[2] * 256 + f[3];
    voice.sampleData = song.drums[v].data.data();
    voice.sampleSize = static_cast<uint32_t>(song.drums[v].data.size());
    voice.repeatLength = song.drums[v].repeatLength;
  }
  std::vector<float> voiceOut(1024), left(1024), right(1024);

  for (auto _ : state) {
    if (design == 0) {
      for (int32_t done = 0; done < kBufferFrames; done += 1024) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        for (TrackerVoice& voice : mixer.voices) {
          std::fill(voiceOut.begin(), voiceOut.end(), 0.0f);
          mixer.mixVoiceSinc(voice, voiceOut.data(), 1024);
          for (int32_t k = 0; k < 1024; ++k) {
            left[k] += voiceOut[k] * 0.75f;
            right[k] += voiceOut[k] * 0.25f;
          }
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
      }
    } else if (design == 1) {
      player->renderStereoFloat(out.data(), kBufferFrames);
      benchmark::DoNotOptimize(out.data());
    } else {
      player->renderStereo(plain.data(), kBufferFrames);
      benchmark::DoNotOptimize(plain.data());
    }
    benchmark::ClobberMemory();
  }
  const double seconds = static_cast<double>(state.iterations()) * kBufferFrames / rate;
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrackerBandLimited)->ArgsProduct({{0, 1, 2}, {22050, 44100, 96000}})->Unit(benchmark::kMillisecond);

}  // namespace
