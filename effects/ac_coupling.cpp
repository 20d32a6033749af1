#include "effects/ac_coupling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Frames k..k+3 go from and to those vectors by shuffles and conversions
// (SSE2's where there is SSE2: the compiler's own go one value at a time).
using Doubles2 = double __attribute__((vector_size(16)));
using Floats4 = float __attribute__((vector_size(16)));

#if defined(__SSE2__)
inline void loadFrames(const float* left, const float* right, Doubles2 (&x)[4]) {
  const __m128 l = _mm_loadu_ps(left), r = _mm_loadu_ps(right);
  const __m128 low = _mm_unpacklo_ps(l, r), high = _mm_unpackhi_ps(l, r);
  const __m128d d[4] = {_mm_cvtps_pd(low), _mm_cvtps_pd(_mm_movehl_ps(low, low)), _mm_cvtps_pd(high),
                        _mm_cvtps_pd(_mm_movehl_ps(high, high))};
  std::memcpy(x, d, sizeof d);
}

inline void storeFrames(const Doubles2 (&y)[4], float* left, float* right) {
  __m128d d[4];
  std::memcpy(d, y, sizeof d);
  const __m128 low = _mm_movelh_ps(_mm_cvtpd_ps(d[0]), _mm_cvtpd_ps(d[1]));
  const __m128 high = _mm_movelh_ps(_mm_cvtpd_ps(d[2]), _mm_cvtpd_ps(d[3]));
  _mm_storeu_ps(left, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
  _mm_storeu_ps(right, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
}
#else
inline void loadFrames(const float* left, const float* right, Doubles2 (&x)[4]) {
  for (int i = 0; i < 4; ++i) x[i] = Doubles2{left[i], right[i]};
}

inline void storeFrames(const Doubles2 (&y)[4], float* left, float* right) {
  for (int i = 0; i < 4; ++i) {
    left[i] = static_cast<float>(y[i][0]);
    right[i] = static_cast<float>(y[i][1]);
  }
}
#endif

void highPassPlainStereo(float* left, float* right, int64_t from, int64_t to, double p, double (&in)[2],
                         double (&out)[2]) {
  const double p2 = p * p, p3 = p2 * p, p4 = p2 * p2;
  Doubles2 last = {in[0], in[1]}, y = {out[0], out[1]};
  int64_t k = from;
  for (; k + 4 <= to; k += 4) {
    Doubles2 x[4];
    loadFrames(left + k, right + k, x);
    const Doubles2 e0 = x[0] - last;
    const Doubles2 e1 = (x[1] - x[0]) + p * e0;
    const Doubles2 e2 = (x[2] - x[1]) + p * e1;
    const Doubles2 e3 = (x[3] - x[2]) + p * e2;
    const Doubles2 outputs[4] = {e0 + p * y, e1 + p2 * y, e2 + p3 * y, e3 + p4 * y};
    y = outputs[3];
    last = x[3];
    storeFrames(outputs, left + k, right + k);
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
