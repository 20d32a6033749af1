// Song rendering speed: a busy YM6! register stream (three tone channels,
// noise, an envelope, a SID voice and a digi-drum) through SongPlayer::render
// in buffers of 88,200 samples, as the demo's audio fill path does; and the
// same stream in the full sound (every switch on, stereo ABC at 50 %) through
// renderStereo in buffers of 88,200 frames, without and with band-limiting.
// The stress case: every channel on the fastest envelope, with high tones and
// the fastest noise, in the band-limited full sound. The band-limited cases
// run twice: /1 as the chip runs (each channel merging its own event lists),
// /0 through the previous loop (the earliest of all clocks, one event at a
// time).
// Reports "x_realtime": seconds of sound rendered per second of CPU time.
//
// BM_RenderAySong*: the same busy register stream (its 14 registers) replayed
// by an AY file's tune (tests/ay/loop.asm, on the Z80, its writes at their
// T-states), in the band-limited full sound, and beside it the YM6! stream
// as a register dump in the same sound. Each also reports "held_bytes": what
// a player holds on the heap (itself included) once the song is loaded and
// has played 10 s, beyond the output buffer, counted by the replaced
// operator new.
//
// BM_StepSink compares ways of turning level changes at exact times into
// band-limited output samples, alone, with the changes of one signal at 0.5
// to 32 per output sample (the argument is ten times that):
//   0 the previous per-change residual, 32 taps (stop band from 0.59 of the rate)
//   1 a per-change residual of the 64-tap step, for every change
//   2 BandStepBuffer: the 64-tap residual for the first few changes in a
//     sample, the rest summed as moments and filtered once per sample
//   3 oversampling: each change integrated exactly into 8x oversampled
//     boxes (two adds), then a 512-tap polyphase decimator per output sample
// Reports "ns_per_sample".
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "chip/band_step.h"
#include "player/song_player.h"
#include "tests/ay_builder.h"

// Every allocation of the program, counted live in usable bytes: operator
// new takes its blocks from malloc, so operator delete gives them to free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<int64_t> liveBytes{0};
}  // namespace

void* operator new(size_t sizeBytes) {
  void* p = std::malloc(sizeBytes ? sizeBytes : 1);
  if (!p) throw std::bad_alloc();
  liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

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

// Every channel follows envelope period 1 (shape 8, a falling saw repeated),
// with tones at periods 6 to 8 and noise at periods 1 to 3 on all three.
std::vector<uint8_t> stressFrames() {
  std::vector<uint8_t> frames(kFrames * kStride);
  for (int32_t k = 0; k < kFrames; ++k) {
    uint8_t* f = &frames[k * kStride];
    f[0] = 6;
    f[2] = static_cast<uint8_t>(7 + k % 2);
    f[4] = 8;
    f[6] = static_cast<uint8_t>(1 + k % 3);
    f[7] = 0x00;  // every tone and noise on
    f[8] = f[9] = f[10] = 0x10;
    f[11] = 1;
    f[12] = 0;
    f[13] = k == 0 ? 8 : 0xFF;
  }
  return frames;
}

enum class Sound { kExact, kFullPlain, kFullBandLimited, kStressBandLimited };

// The exact sound in mono, or the full sound in stereo: as before
// band-limiting (bandlimited 0) or band-limited (the full profile).
void renderBusySong(benchmark::State& state, Sound sound, bool channelLoops = true) {
  const bool full = sound != Sound::kExact;
  Song song;
  song.type = kSongYm6;
  const std::vector<uint8_t> frames = sound == Sound::kStressBandLimited ? stressFrames() : busyFrames();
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
    options.bandLimited = sound == Sound::kFullPlain ? 0 : 1;
    player->setOptions(options);
    player->bandLimitedChip().setChannelLoops(channelLoops);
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
  renderBusySong(state, Sound::kFullBandLimited, state.range(0) != 0);
}
BENCHMARK(BM_RenderBusySongBandLimitedStereo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RenderStressSongBandLimitedStereo(benchmark::State& state) {
  renderBusySong(state, Sound::kStressBandLimited, state.range(0) != 0);
}
BENCHMARK(BM_RenderStressSongBandLimitedStereo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The busy stream's 14 registers laid at 0x9000 for tests/ay/loop.bin, which
// replays them round and round.
std::vector<uint8_t> busyAyFile() {
  std::ifstream in(QUARN_AY_LOOP_TUNE, std::ios::binary);
  std::vector<uint8_t> tune{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::vector<uint8_t> frames = busyFrames();
  std::vector<uint8_t> dump;
  for (int32_t k = 0; k < kFrames; ++k) dump.insert(dump.end(), &frames[k * kStride], &frames[k * kStride] + 14);
  const uint16_t last = static_cast<uint16_t>(0x9000 + dump.size() - 14);
  if (tune.size() > 7) {
    tune[6] = static_cast<uint8_t>(last);
    tune[7] = static_cast<uint8_t>(last >> 8);
  }
  aybuild::FileSpec spec;
  aybuild::SongSpec song;
  song.name = "Busy";
  song.init = 0x8000;
  song.interrupt = 0x8003;
  song.blocks = {{0x8000, tune}, {0x9000, dump}};
  spec.songs = {song};
  return aybuild::buildAy(spec);
}

// The band-limited full sound in stereo, as renderBusySong, of the AY tune or
// of the YM6! stream; with the heap the player holds.
void renderAyOrDump(benchmark::State& state, bool ay) {
  std::vector<int16_t> buffer(2 * kBufferSamples);
  const int64_t before = liveBytes.load();
  auto player = std::make_unique<SongPlayer>(44100);
  player->setOptions(PlayerOptions::full());
  if (ay) {
    const std::vector<uint8_t> file = busyAyFile();
    if (!player->load(file.data(), file.size())) state.SkipWithError("the AY file was refused");
  } else {
    Song song;
    song.type = kSongYm6;
    const std::vector<uint8_t> frames = busyFrames();
    song.frames.assign(frames.begin(), frames.end());
    song.frameStride = kStride;
    song.frameCount = kFrames;
    song.frameRate = 50;
    player->play(std::move(song));
  }
  player->setLoop(1);
  for (int k = 0; k < 5; ++k) player->renderStereo(buffer.data(), kBufferSamples);
  state.counters["held_bytes"] = static_cast<double>(liveBytes.load() - before);
  for (auto _ : state) {
    player->renderStereo(buffer.data(), kBufferSamples);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  const double soundSeconds = static_cast<double>(state.iterations()) * kBufferSamples / 44100.0;
  state.counters["x_realtime"] = benchmark::Counter(soundSeconds, benchmark::Counter::kIsRate);
}

void BM_RenderAySongBandLimitedStereo(benchmark::State& state) { renderAyOrDump(state, true); }
BENCHMARK(BM_RenderAySongBandLimitedStereo)->Unit(benchmark::kMillisecond);

void BM_RenderAyTwinDumpBandLimitedStereo(benchmark::State& state) { renderAyOrDump(state, false); }
BENCHMARK(BM_RenderAyTwinDumpBandLimitedStereo)->Unit(benchmark::kMillisecond);

// A per-change residual buffer for any kernel, as BandStepBuffer without
// the moments.
template <typename Kernel>
class ResidualSink {
 public:
  static constexpr int32_t kBlock = BandStepBuffer::kBlock;
  explicit ResidualSink(const Kernel& kernel) : kernel_(kernel) {}
  void add(int32_t sample, float frac, float delta) {
    kernel_.addResidual(residual_.data() + sample, frac, delta);
    plain_[sample + Kernel::kHalf] += delta;
  }
  void finish(float* out, int32_t n) {
    for (int32_t p = 0; p < n; ++p) {
      sum_ += plain_[p];
      out[p] = sum_ + residual_[p];
    }
    std::memmove(residual_.data(), residual_.data() + n, sizeof(float) * Kernel::kTaps);
    std::memset(residual_.data() + Kernel::kTaps, 0, sizeof(float) * n);
    std::memmove(plain_.data(), plain_.data() + n, sizeof(float) * Kernel::kTaps);
    std::memset(plain_.data() + Kernel::kTaps, 0, sizeof(float) * n);
  }

 private:
  const Kernel& kernel_;
  float sum_ = 0;
  std::vector<float> residual_ = std::vector<float>(kBlock + Kernel::kTaps);
  std::vector<float> plain_ = std::vector<float>(kBlock + Kernel::kTaps);
};

// Changes integrated over 8x oversampled boxes, then low-passed and
// decimated by a polyphase FIR of the step's own low-pass.
class OversampledSink {
 public:
  static constexpr int32_t kFactor = 8;
  static constexpr int32_t kTaps = 64 * kFactor;
  static constexpr int32_t kBlock = BandStepBuffer::kBlock;
  OversampledSink() {
    double sum = 0;
    for (int32_t k = 0; k < kTaps; ++k) {
      const double t = (k - kTaps / 2 + 0.5) / kFactor;
      filter_[k] = static_cast<float>(kaiserSinc(t, BandStep::kCutoff, 32.0, BandStep::kBeta));
      sum += filter_[k];
    }
    for (float& f : filter_) f = static_cast<float>(f / sum);
  }
  void add(int32_t sample, float frac, float delta) {
    const float x = frac * kFactor;
    const int32_t k = static_cast<int32_t>(x);
    const float w = x - static_cast<float>(k);
    const int32_t at = kTaps + sample * kFactor + k;
    change_[at] += delta * (1.0f - w);
    change_[at + 1] += delta * w;
  }
  void finish(float* out, int32_t n) {
    for (int32_t i = kTaps; i < kTaps + n * kFactor; ++i) {
      level_ += change_[i];
      box_[i] = level_;
    }
    for (int32_t p = 0; p < n; ++p) {
      const float* x = box_.data() + kFactor * (p + 1);
      float acc = 0;
      for (int32_t k = 0; k < kTaps; ++k) acc += filter_[k] * x[k];
      out[p] = acc;
    }
    const int32_t shift = n * kFactor;
    std::memmove(box_.data(), box_.data() + shift, sizeof(float) * kTaps);
    std::memmove(change_.data(), change_.data() + shift, sizeof(float) * (kTaps + 1));
    std::memset(change_.data() + kTaps + 1, 0, sizeof(float) * (change_.size() - kTaps - 1));
  }

 private:
  float level_ = 0;
  std::vector<float> filter_ = std::vector<float>(kTaps);
  std::vector<float> box_ = std::vector<float>(kTaps + kBlock * kFactor);
  std::vector<float> change_ = std::vector<float>(kTaps + kBlock * kFactor + 1);
};

template <typename Sink>
void runSink(benchmark::State& state, Sink& sink, double changesPerSample) {
  constexpr int32_t kBlock = BandStepBuffer::kBlock;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> gap(0.0, 2.0 / changesPerSample);
  std::vector<std::pair<double, float>> changes;  // time in samples, delta
  double t = 0;
  float level = 0;
  for (int32_t k = 0; t < 64 * kBlock; ++k) {
    t += gap(random);
    const float next = static_cast<float>(random() % 16 * 1000);
    changes.push_back({t, next - level});
    level = next;
  }
  std::vector<float> out(kBlock);
  size_t c = 0;
  int64_t samples = 0;
  for (auto _ : state) {
    for (int32_t b = 0; b < 64; ++b) {
      const double end = (b + 1) * static_cast<double>(kBlock);
      for (; c < changes.size() && changes[c].first < end; ++c) {
        const double local = changes[c].first - b * static_cast<double>(kBlock);
        const int32_t sample = static_cast<int32_t>(local);
        sink.add(sample, static_cast<float>(local - sample), changes[c].second);
      }
      sink.finish(out.data(), kBlock);
      benchmark::DoNotOptimize(out.data());
    }
    c = 0;
    samples += 64 * kBlock;
  }
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(samples) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StepSink(benchmark::State& state) {
  const double density = state.range(1) / 10.0;
  switch (state.range(0)) {
    case 0: {
      static const auto* previous = new BandStepKernel<32, 256>(0.485, 11.0);
      auto sink = std::make_unique<ResidualSink<BandStepKernel<32, 256>>>(*previous);
      runSink(state, *sink, density);
      break;
    }
    case 1: {
      auto sink = std::make_unique<ResidualSink<BandStep>>(BandStep::get());
      runSink(state, *sink, density);
      break;
    }
    case 2: {
      auto sink = std::make_unique<BandStepBuffer>();
      runSink(state, *sink, density);
      break;
    }
    default: {
      auto sink = std::make_unique<OversampledSink>();
      runSink(state, *sink, density);
      break;
    }
  }
}
BENCHMARK(BM_StepSink)->ArgsProduct({{0, 1, 2, 3}, {5, 20, 80, 320}})->Unit(benchmark::kMicrosecond);

}  // namespace
