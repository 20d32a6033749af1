// Seeking to the end of a five-minute song at 44,100 Hz: every frame's
// register writes and timer voices replayed into the chip, and the frame's
// 882 samples either skipped (skip) or rendered and thrown away, as a seek
// did before skip. Both chips: the exact sound's per-sample one and the
// band-limited one. Reports the time of one whole seek.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "chip/bandlimited_chip.h"
#include "chip/ym2149.h"

namespace {

constexpr int32_t kRateHz = 44100;
constexpr int32_t kFrames = 5 * 60 * 50;
constexpr int32_t kFrameSamples = kRateHz / 50;

const std::vector<uint8_t>& drum() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(2000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(128 + (i * 37 % 200) - 100);
    return b;
  }();
  return bytes;
}

// A busy frame k: three tones, noise, an envelope, a SID voice on A and a
// digi-drum on C every eighth frame.
template <class Chip>
void writeFrame(Chip& chip, int32_t k) {
  chip.writeRegister(0, 40 + k * 7);
  chip.writeRegister(1, 1);
  chip.writeRegister(2, 200 - k);
  chip.writeRegister(3, 0);
  chip.writeRegister(4, k * 13);
  chip.writeRegister(5, 2);
  chip.writeRegister(6, 5 + k % 20);
  chip.writeRegister(7, 0x30);
  chip.writeRegister(8, 12);
  chip.writeRegister(9, 0x10);
  chip.writeRegister(10, 9);
  chip.writeRegister(11, 30 + k % 50);
  chip.writeRegister(12, 0);
  if (k % 25 == 0) chip.writeRegister(13, 14);
  for (int32_t i = 0; i < 3; ++i) chip.stopSid(i);
  chip.stopSyncBuzzer();
  chip.startSid(0, 2457600 / (4 * (50 + k % 100)), 12);
  if (k % 8 == 0) chip.startDrum(2, drum().data(), static_cast<uint32_t>(drum().size()), 12288);
}

enum class Way { kSkip, kRender };

void seekExact(benchmark::State& state, Way way) {
  std::vector<int16_t> out(kFrameSamples);
  for (auto _ : state) {
    Ym2149Emulator chip(2000000, 1, kRateHz);
    for (int32_t k = 0; k < kFrames; ++k) {
      writeFrame(chip, k);
      if (way == Way::kSkip) {
        chip.skip(kFrameSamples);
      } else {
        chip.generate(out.data(), kFrameSamples);
      }
    }
    benchmark::DoNotOptimize(chip.tonePhase[0]);
  }
  state.SetLabel("one seek to 5:00");
}

void seekBandLimited(benchmark::State& state, Way way) {
  std::vector<float> out(kFrameSamples);
  for (auto _ : state) {
    BandLimitedChip chip(2000000, kRateHz);
    for (int32_t k = 0; k < kFrames; ++k) {
      writeFrame(chip, k);
      if (way == Way::kSkip) {
        chip.skip(kFrameSamples);
      } else {
        chip.render(out.data(), nullptr, kFrameSamples);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("one seek to 5:00");
}

}  // namespace

BENCHMARK_CAPTURE(seekExact, skip, Way::kSkip)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seekExact, render_and_discard, Way::kRender)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seekBandLimited, skip, Way::kSkip)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seekBandLimited, render_and_discard, Way::kRender)->Unit(benchmark::kMillisecond);
