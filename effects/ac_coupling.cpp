#include "effects/ac_coupling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kFraction = 12;  // fractional bits of the filter's outputs

// A value with kFraction fractional bits rounded to the nearest integer
// (halves up) and clamped to 16 bits.
inline int16_t toSample(int64_t v) {
  v = (v + (1 << (kFraction - 1))) >> kFraction;
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  return static_cast<int16_t>(v);
}

// p y, floored: the pole (0.31) times an output. Outputs stay below 2^29 in
// magnitude (twice the largest input step), so the product fits.
inline int64_t feedback(int64_t pole, int64_t y) { return (y * pole) >> 31; }

}  // namespace

AcCoupling::AcCoupling(int32_t sampleRateHz) { setSampleRate(sampleRateHz); }

void AcCoupling::setSampleRate(int32_t sampleRateHz) {
  const double rate = sampleRateHz > 0 ? sampleRateHz : 44100;
  // y[n] = x[n] - x[n-1] + p y[n-1]: a zero at DC, the pole where the
  // response is 3 dB down at the cut-off.
  poleFloat_ = std::exp(-2.0 * M_PI * kCutoffHz / rate);
  pole_ = static_cast<int64_t>(poleFloat_ * 2147483648.0);
  fadeInSamples_ = std::max(1, static_cast<int32_t>(rate * kFadeInMs / 1000));
  fadeOutSamples_ = std::max(1, static_cast<int32_t>(rate * kFadeOutMs / 1000));
  restart();
}

void AcCoupling::restart() {
  started_ = false;
  lastIn_[0] = lastIn_[1] = 0;
  lastOut_[0] = lastOut_[1] = 0;
  lastInFloat_[0] = lastInFloat_[1] = 0;
  lastOutFloat_[0] = lastOutFloat_[1] = 0;
  sinceStart_ = 0;
}

template <bool kFade, bool kStereo>
void AcCoupling::run(int16_t* left, int16_t* right, int32_t from, int32_t to,
                     int64_t samplesToEnd) {
  // Both sides in one loop: their recursions are independent and overlap.
  const int64_t p = pole_;
  int64_t inL = lastIn_[0], outL = lastOut_[0];
  int64_t inR = lastIn_[1], outR = lastOut_[1];
  for (int32_t k = from; k < to; ++k) {
    double gain = 1.0;
    if (kFade) {
      // The smaller of the fade-in's and the fade-out's gain; the song's
      // last sample (none left after it) gets 0.
      const int64_t since = sinceStart_ + k;
      if (since < fadeInSamples_) gain = static_cast<double>(since) / fadeInSamples_;
      if (samplesToEnd >= 0) {
        const int64_t after = samplesToEnd - k - 1;
        if (after < fadeOutSamples_) gain = std::min(gain, static_cast<double>(after) / fadeOutSamples_);
      }
    }
    const int64_t xl = left[k];
    outL = ((xl - inL) << kFraction) + feedback(p, outL);
    inL = xl;
    left[k] = toSample(kFade ? static_cast<int64_t>(static_cast<double>(outL) * gain) : outL);
    if (kStereo) {
      const int64_t xr = right[k];
      outR = ((xr - inR) << kFraction) + feedback(p, outR);
      inR = xr;
      right[k] = toSample(kFade ? static_cast<int64_t>(static_cast<double>(outR) * gain) : outR);
    }
  }
  lastIn_[0] = inL;
  lastOut_[0] = outL;
  lastIn_[1] = inR;
  lastOut_[1] = outR;
}

void AcCoupling::process(int16_t* left, int16_t* right, int32_t count, int64_t samplesToEnd) {
  if (count <= 0) return;
  if (!started_) {
    lastIn_[0] = left[0];
    lastIn_[1] = right ? right[0] : 0;
    lastOut_[0] = lastOut_[1] = 0;
    started_ = true;
  }
  // Runs of the call: [0, plainFrom) still fading in, [plainFrom, plainTo)
  // at full gain, [plainTo, end) fading out, [end, count) past the song's end.
  const int64_t end = samplesToEnd >= 0 ? std::min<int64_t>(count, samplesToEnd) : count;
  const int64_t plainFrom = std::clamp<int64_t>(fadeInSamples_ - sinceStart_, 0, end);
  const int64_t fadeOutFrom = samplesToEnd >= 0 ? samplesToEnd - fadeOutSamples_ : end;
  const int64_t plainTo = std::clamp<int64_t>(fadeOutFrom, plainFrom, end);
  const int32_t a = static_cast<int32_t>(plainFrom);
  const int32_t b = static_cast<int32_t>(plainTo);
  const int32_t e = static_cast<int32_t>(end);
  if (right) {
    run<true, true>(left, right, 0, a, samplesToEnd);
    run<false, true>(left, right, a, b, samplesToEnd);
    run<true, true>(left, right, b, e, samplesToEnd);
  } else {
    run<true, false>(left, right, 0, a, samplesToEnd);
    run<false, false>(left, right, a, b, samplesToEnd);
    run<true, false>(left, right, b, e, samplesToEnd);
  }
  for (int32_t k = e; k < count; ++k) {
    left[k] = 0;
    if (right) right[k] = 0;
  }
  sinceStart_ += count;
}

namespace {

// The filter over samples [from, to) of one side at full gain. Four outputs
// a step: from the last output y and the input's differences d, y[n+i] =
// e[i] + p^(i+1) y with e[i] = d[i] + p e[i-1]; the e's need no y, so the
// chain from step to step is one multiply-add instead of four.
void highPassPlain(float* x, int64_t from, int64_t to, double p, double& in, double& out) {
  const double p2 = p * p, p3 = p2 * p, p4 = p2 * p2;
  double last = in, y = out;
  int64_t k = from;
  for (; k + 4 <= to; k += 4) {
    const double x0 = x[k], x1 = x[k + 1], x2 = x[k + 2], x3 = x[k + 3];
    const double e0 = x0 - last;
    const double e1 = (x1 - x0) + p * e0;
    const double e2 = (x2 - x1) + p * e1;
    const double e3 = (x3 - x2) + p * e2;
    x[k] = static_cast<float>(e0 + p * y);
    x[k + 1] = static_cast<float>(e1 + p2 * y);
    x[k + 2] = static_cast<float>(e2 + p3 * y);
    y = e3 + p4 * y;
    x[k + 3] = static_cast<float>(y);
    last = x3;
  }
  for (; k < to; ++k) {
    const double v = x[k];
    y = v - last + p * y;
    last = v;
    x[k] = static_cast<float>(y);
  }
  in = last;
  out = y;
}

// highPassPlain on both sides at once, each vector holding the left and the
// right sample of a frame: the same steps, one instruction for both sides.
void highPassPlainStereo(float* left, float* right, int64_t from, int64_t to, double p, double (&in)[2],
                         double (&out)[2]) {
  using Doubles2 = double __attribute__((vector_size(16)));
  using Floats2 = float __attribute__((vector_size(8)));
  using Floats4 = float __attribute__((vector_size(16)));
  const double p2 = p * p, p3 = p2 * p, p4 = p2 * p2;
  Doubles2 last = {in[0], in[1]}, y = {out[0], out[1]};
  auto frame = [](Floats4 pairs, int half) {
    const Floats2 two = half == 0 ? Floats2{pairs[0], pairs[1]} : Floats2{pairs[2], pairs[3]};
    return __builtin_convertvector(two, Doubles2);
  };
  int64_t k = from;
  for (; k + 4 <= to; k += 4) {
    Floats4 l, r;
    std::memcpy(&l, left + k, sizeof l);
    std::memcpy(&r, right + k, sizeof r);
    // Frames 0 and 1, then 2 and 3, as left-right pairs.
    const Floats4 low = __builtin_shufflevector(l, r, 0, 4, 1, 5);
    const Floats4 high = __builtin_shufflevector(l, r, 2, 6, 3, 7);
    const Doubles2 x0 = frame(low, 0), x1 = frame(low, 1), x2 = frame(high, 0), x3 = frame(high, 1);
    const Doubles2 e0 = x0 - last;
    const Doubles2 e1 = (x1 - x0) + p * e0;
    const Doubles2 e2 = (x2 - x1) + p * e1;
    const Doubles2 e3 = (x3 - x2) + p * e2;
    const Doubles2 y0 = e0 + p * y, y1 = e1 + p2 * y, y2 = e2 + p3 * y;
    y = e3 + p4 * y;
    last = x3;
    const Floats2 f0 = __builtin_convertvector(y0, Floats2), f1 = __builtin_convertvector(y1, Floats2);
    const Floats2 f2 = __builtin_convertvector(y2, Floats2), f3 = __builtin_convertvector(y, Floats2);
    const Floats4 outLow = __builtin_shufflevector(f0, f1, 0, 1, 2, 3);
    const Floats4 outHigh = __builtin_shufflevector(f2, f3, 0, 1, 2, 3);
    l = __builtin_shufflevector(outLow, outHigh, 0, 2, 4, 6);
    r = __builtin_shufflevector(outLow, outHigh, 1, 3, 5, 7);
    std::memcpy(left + k, &l, sizeof l);
    std::memcpy(right + k, &r, sizeof r);
  }
  in[0] = last[0];
  in[1] = last[1];
  out[0] = y[0];
  out[1] = y[1];
  highPassPlain(left, k, to, p, in[0], out[0]);
  highPassPlain(right, k, to, p, in[1], out[1]);
}

// The same sample by sample, each output scaled by gainAt(k).
template <class Gain>
void highPassFaded(float* x, int64_t from, int64_t to, double p, double& in, double& out, const Gain& gainAt) {
  double last = in, y = out;
  for (int64_t k = from; k < to; ++k) {
    const double v = x[k];
    y = v - last + p * y;
    last = v;
    x[k] = static_cast<float>(y * gainAt(k));
  }
  in = last;
  out = y;
}

}  // namespace

void AcCoupling::process(float* left, float* right, int32_t count, int64_t samplesToEnd) {
  if (count <= 0) return;
  if (!started_) {
    lastInFloat_[0] = left[0];
    lastInFloat_[1] = right ? right[0] : 0;
    lastOutFloat_[0] = lastOutFloat_[1] = 0;
    started_ = true;
  }
  const double p = poleFloat_;
  // [0, plainFrom) fades in, [plainFrom, plainTo) plays at full gain,
  // [plainTo, end) fades out, [end, count) is past the song's end.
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
  float* sides[2] = {left, right};
  const int sideCount = right ? 2 : 1;
  for (int side = 0; side < sideCount; ++side) {
    highPassFaded(sides[side], 0, plainFrom, p, lastInFloat_[side], lastOutFloat_[side], gainAt);
  }
  if (right) {
    highPassPlainStereo(left, right, plainFrom, plainTo, p, lastInFloat_, lastOutFloat_);
  } else {
    highPassPlain(left, plainFrom, plainTo, p, lastInFloat_[0], lastOutFloat_[0]);
  }
  for (int side = 0; side < sideCount; ++side) {
    highPassFaded(sides[side], plainTo, end, p, lastInFloat_[side], lastOutFloat_[side], gainAt);
    std::fill(sides[side] + end, sides[side] + count, 0.0f);
  }
  if (!right && end > 0) {
    // A mono call feeds silence to the right side's filter, which decays
    // from its last step.
    lastOutFloat_[1] = std::pow(p, static_cast<double>(end - 1)) * (p * lastOutFloat_[1] - lastInFloat_[1]);
    lastInFloat_[1] = 0;
  }
  sinceStart_ += count;
}
