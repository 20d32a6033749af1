// The band-limited full sound's output stage alone, after the chip: the
// AC-coupled stage on float samples and the conversion of float frames to
// 16-bit stereo pairs, each over 10 s of a stereo signal on the 16-bit scale
// (square waves with noise) in calls of 1,024 frames, as SongPlayer makes
// them.
//   BM_AcCouplingFloat/0 the previous loop (one recursion per sample, the
//                        fade checked per sample), kept here as a copy
//   BM_AcCouplingFloat/1 AcCoupling::process (runs; four outputs a step)
//   BM_FloatToInt16Pairs/0 the previous scalar conversion, kept as a copy
//   BM_FloatToInt16Pairs/1 sampleconv::putFrames
// Reports "x_realtime": seconds of sound per second of CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "effects/ac_coupling.h"
#include "player/sample_conversion.h"

namespace {

constexpr int32_t kRateHz = 44100;
constexpr int32_t kFrames = 10 * kRateHz;
constexpr int32_t kCall = 1024;

std::vector<float> testSignal(uint32_t seed, int32_t period) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(-2000.0f, 2000.0f);
  std::vector<float> out(kFrames);
  for (int32_t k = 0; k < kFrames; ++k) out[k] = ((k / period) % 2 ? 9000.0f : -3000.0f) + noise(random);
  return out;
}

// The previous float AC coupling, as it was.
class PreviousAcCoupling {
 public:
  explicit PreviousAcCoupling(int32_t rateHz) {
    poleFloat_ = std::exp(-2.0 * M_PI * AcCoupling::kCutoffHz / rateHz);
    fadeInSamples_ = std::max(1, static_cast<int32_t>(rateHz * AcCoupling::kFadeInMs / 1000));
    fadeOutSamples_ = std::max(1, static_cast<int32_t>(rateHz * AcCoupling::kFadeOutMs / 1000));
  }

  void process(float* left, float* right, int32_t count, int64_t samplesToEnd) {
    if (count <= 0) return;
    if (!started_) {
      lastInFloat_[0] = left[0];
      lastInFloat_[1] = right ? right[0] : 0;
      lastOutFloat_[0] = lastOutFloat_[1] = 0;
      started_ = true;
    }
    const double p = poleFloat_;
    const int64_t end = samplesToEnd >= 0 ? std::min<int64_t>(count, samplesToEnd) : count;
    const int64_t plainFrom = std::clamp<int64_t>(fadeInSamples_ - sinceStart_, 0, end);
    const int64_t fadeOutFrom = samplesToEnd >= 0 ? samplesToEnd - fadeOutSamples_ : end;
    const int64_t plainTo = std::clamp<int64_t>(fadeOutFrom, plainFrom, end);
    auto gainAt = [&](int64_t k) {
      double gain = 1.0;
      const int64_t since = sinceStart_ + k;
      if (since < fadeInSamples_) gain = static_cast<double>(since) / fadeInSamples_;
      if (samplesToEnd >= 0) {
        const int64_t after = samplesToEnd - k - 1;
        if (after < fadeOutSamples_) gain = std::min(gain, static_cast<double>(after) / fadeOutSamples_);
      }
      return gain;
    };
    double inL = lastInFloat_[0], outL = lastOutFloat_[0];
    double inR = lastInFloat_[1], outR = lastOutFloat_[1];
    for (int64_t k = 0; k < end; ++k) {
      const double vl = left[k];
      const double vr = right ? static_cast<double>(right[k]) : 0.0;
      outL = vl - inL + p * outL;
      inL = vl;
      outR = vr - inR + p * outR;
      inR = vr;
      const double gain = k >= plainFrom && k < plainTo ? 1.0 : gainAt(k);
      left[k] = static_cast<float>(outL * gain);
      if (right) right[k] = static_cast<float>(outR * gain);
    }
    for (int64_t k = end; k < count; ++k) {
      left[k] = 0;
      if (right) right[k] = 0;
    }
    lastInFloat_[0] = inL;
    lastOutFloat_[0] = outL;
    lastInFloat_[1] = inR;
    lastOutFloat_[1] = outR;
    sinceStart_ += count;
  }

 private:
  double poleFloat_ = 0;
  double lastInFloat_[2] = {};
  double lastOutFloat_[2] = {};
  bool started_ = false;
  int64_t sinceStart_ = 0;
  int32_t fadeInSamples_ = 1;
  int32_t fadeOutSamples_ = 1;
};

// The previous conversion of float frames to 16-bit pairs, as it was.
int16_t previousFromFloat(float v) {
  const float clipped = v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
  return static_cast<int16_t>(static_cast<int32_t>(clipped + 32768.5f) - 32768);
}

void previousPutPairs(int16_t* out, const float* left, const float* right, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    out[2 * k] = previousFromFloat(left[k]);
    out[2 * k + 1] = previousFromFloat(right[k]);
  }
}

void setRealtime(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRateHz,
                                                    benchmark::Counter::kIsRate);
}

void BM_AcCouplingFloat(benchmark::State& state) {
  const bool current = state.range(0) != 0;
  const std::vector<float> left = testSignal(1, 101);
  const std::vector<float> right = testSignal(2, 77);
  std::vector<float> l(kCall), r(kCall);
  for (auto _ : state) {
    AcCoupling stage(kRateHz);
    PreviousAcCoupling previous(kRateHz);
    // A song that ends with the signal: fade-in, plain run and fade-out.
    for (int32_t at = 0; at < kFrames; at += kCall) {
      const int32_t n = std::min(kCall, kFrames - at);
      std::copy_n(left.begin() + at, n, l.begin());
      std::copy_n(right.begin() + at, n, r.begin());
      if (current) {
        stage.process(l.data(), r.data(), n, kFrames - at);
      } else {
        previous.process(l.data(), r.data(), n, kFrames - at);
      }
      benchmark::DoNotOptimize(l.data());
      benchmark::DoNotOptimize(r.data());
    }
  }
  setRealtime(state);
}
BENCHMARK(BM_AcCouplingFloat)->Arg(0)->Arg(1);

void BM_FloatToInt16Pairs(benchmark::State& state) {
  const bool current = state.range(0) != 0;
  const std::vector<float> left = testSignal(3, 101);
  const std::vector<float> right = testSignal(4, 77);
  std::vector<int16_t> out(2 * static_cast<size_t>(kCall));
  for (auto _ : state) {
    for (int32_t at = 0; at < kFrames; at += kCall) {
      const int32_t n = std::min(kCall, kFrames - at);
      if (current) {
        sampleconv::putFrames(out.data(), true, left.data() + at, right.data() + at, n);
      } else {
        previousPutPairs(out.data(), left.data() + at, right.data() + at, n);
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  setRealtime(state);
}
BENCHMARK(BM_FloatToInt16Pairs)->Arg(0)->Arg(1);

}  // namespace
