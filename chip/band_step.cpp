#include "chip/band_step.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Modified Bessel function of the first kind, order 0, by its series.
double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200 && term > sum * 1e-17; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__EMSCRIPTEN__)
__attribute__((target("avx2,fma"))) void addTwoRowsWide(float* out, const float* a, const float* b, float wa,
                                                        float wb, int taps) {
  using Wide = float __attribute__((vector_size(32)));
  const Wide va = Wide{} + wa;
  const Wide vb = Wide{} + wb;
  for (int j = 0; j < taps; j += 8) {
    Wide o, x, y;
    std::memcpy(&o, out + j, sizeof o);
    std::memcpy(&x, a + j, sizeof x);
    std::memcpy(&y, b + j, sizeof y);
    o += x * va + y * vb;
    std::memcpy(out + j, &o, sizeof o);
  }
}
const bool kWideVectors = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
void addTwoRowsWide(float* out, const float* a, const float* b, float wa, float wb, int taps) {
  for (int j = 0; j < taps; ++j) out[j] += a[j] * wa + b[j] * wb;
}
const bool kWideVectors = false;
#endif

namespace {

// kaiserSinc with the window's divisor, I0(beta), given.
double kaiserSincOver(double t, double cutoff, double half, double beta, double i0Beta) {
  if (t <= -half || t >= half) return 0.0;
  const double r = t / half;
  const double window = besselI0(beta * std::sqrt(1.0 - r * r)) / i0Beta;
  const double x = 2.0 * cutoff * t;
  const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
  return 2.0 * cutoff * sinc * window;
}

}  // namespace

double kaiserSinc(double t, double cutoff, double half, double beta) {
  return kaiserSincOver(t, cutoff, half, beta, besselI0(beta));
}

template <int Taps, int Phases>
BandStepKernel<Taps, Phases>::BandStepKernel(double cutoffPerSample, double beta) {
  // The step is the running integral of the low-pass, by Simpson's rule over
  // kSub sub-intervals per grid point, then scaled so that it ends at 1.
  constexpr int kGrid = kTaps * kPhases;
  constexpr int kSub = kPhases >= 2048 ? 2 : 2048 / kPhases;
  const double h = 1.0 / (static_cast<double>(kPhases) * kSub);
  std::vector<double> step(kGrid + 1);
  step[0] = 0.0;
  // I0(beta) once, not at each of the ~200,000 points (the table is built
  // when a process first plays the full sound).
  const double i0Beta = besselI0(beta);
  auto kaiserSinc = [i0Beta](double t, double cutoff, double half, double b) {
    return kaiserSincOver(t, cutoff, half, b, i0Beta);
  };
  double sum = 0.0;
  for (int g = 0; g < kGrid; ++g) {
    const double t0 = -kHalf + static_cast<double>(g) / kPhases;
    for (int s = 0; s < kSub; s += 2) {
      const double a = t0 + s * h;
      sum += h / 3.0 *
             (kaiserSinc(a, cutoffPerSample, kHalf, beta) + 4.0 * kaiserSinc(a + h, cutoffPerSample, kHalf, beta) +
              kaiserSinc(a + 2 * h, cutoffPerSample, kHalf, beta));
    }
    step[g + 1] = sum;
  }
  for (double& v : step) v /= sum;

  // Entry j of phase p: output sample n0 - kHalf + 1 + j for a change at
  // n0 + p / kPhases, i.e. the step at time j - kHalf + 1 - p / kPhases,
  // less the plain step, which is 1 from j = kHalf on whatever the phase.
  for (int p = 0; p <= kPhases; ++p) {
    for (int j = 0; j < kTaps; ++j) {
      const int g = (j + 1) * kPhases - p;  // grid index of that time
      const double plain = j >= kHalf ? 1.0 : 0.0;
      residual_[p][j] = static_cast<float>(step[g] - plain);
    }
  }

  // Chebyshev interpolation of each tap's residual over the phase, at the
  // kTerms Chebyshev nodes, from the step grid (linear in between).
  auto residualAt = [&](int j, double frac) {
    const double x = (j + 1) * static_cast<double>(kPhases) - frac * kPhases;
    const int g = static_cast<int>(x);
    const double w = x - g;
    const double value = g + 1 <= kGrid ? step[g] + w * (step[g + 1] - step[g]) : step[kGrid];
    return value - (j >= kHalf ? 1.0 : 0.0);
  };
  for (int j = 0; j < kTaps; ++j) {
    double c[kTerms] = {};
    for (int k = 0; k < kTerms; ++k) {
      const double theta = M_PI * (k + 0.5) / kTerms;
      const double value = residualAt(j, (std::cos(theta) + 1.0) / 2.0);
      for (int m = 0; m < kTerms; ++m) c[m] += value * std::cos(m * theta);
    }
    for (int m = 0; m < kTerms; ++m) chebyshev_[m][j] = static_cast<float>(c[m] * (m == 0 ? 1.0 : 2.0) / kTerms);
  }
}

// The step before this one (32 taps, stop band from 0.59 of the rate), kept
// for the benchmark that compares the two.
template class BandStepKernel<32, 256>;
template class BandStepKernel<64, 512>;

const BandStep& BandStep::get() {
  static const BandStep table;
  return table;
}

void BandStepBuffer::addDense(int32_t sample, float frac, float delta) {
  float* moments = moments_[sample];
  if (changes_[sample] == kDirect) {
    changes_[sample] = kDirect + 1;
    dense_[denseCount_++] = sample;
    for (int m = 0; m < BandStep::kTerms; ++m) moments[m] = 0.0f;
  }
  BandStep::addMoments(moments, frac, delta);
}

void BandStepBuffer::flushDense() {
  for (int32_t k = 0; k < denseCount_; ++k) {
    step_.addFromMoments(residualAt(dense_[k]), moments_[dense_[k]]);
  }
  denseCount_ = 0;
  std::memset(changes_, 0, sizeof changes_);
}

void BandStepBuffer::finish(float* out, int32_t n) {
  flushDense();
  float sum = sum_;
  for (int32_t p = 0; p < n; ++p) {
    sum += plain_[p];
    out[p] = sum + residualOut(p);
  }
  sum_ = sum;
  shift(n);
}

void BandStepBuffer::shift(int32_t n) {
  for (float* lane : residual_) {
    std::memmove(lane, lane + n, sizeof(float) * (kLead + kSpan - n));
    std::memset(lane + kLead + kSpan - n, 0, sizeof(float) * n);
  }
  std::memmove(plain_, plain_ + n, sizeof(float) * BandStep::kTaps);
  std::memset(plain_ + BandStep::kTaps, 0, sizeof(float) * n);
}

void BandStepBuffer::finish3(BandStepBuffer* signals, float (*out)[kBlock], int32_t n) {
  BandStepBuffer& a = signals[0];
  BandStepBuffer& b = signals[1];
  BandStepBuffer& c = signals[2];
  for (BandStepBuffer* s : {&a, &b, &c}) s->flushDense();
  // The residuals in one loop the compiler makes vectors of, the running
  // sums of the plain levels (a chain from sample to sample) in another,
  // the three side by side.
  using Floats = float __attribute__((vector_size(16)));
  for (int32_t k = 0; k < 3; ++k) {
    const BandStepBuffer& s = signals[k];
    float* o = out[k];
    int32_t p = 0;
    for (; p + 4 <= n; p += 4) {
      Floats r0, r1, r2, r3;
      std::memcpy(&r0, &s.residual_[0][kLead + p], sizeof r0);
      std::memcpy(&r1, &s.residual_[1][kLead + p - 1], sizeof r1);
      std::memcpy(&r2, &s.residual_[2][kLead + p - 2], sizeof r2);
      std::memcpy(&r3, &s.residual_[3][kLead + p - 3], sizeof r3);
      const Floats sum = r0 + r1 + r2 + r3;
      std::memcpy(o + p, &sum, sizeof sum);
    }
    for (; p < n; ++p) o[p] = s.residualOut(p);
  }
  float sa = a.sum_, sb = b.sum_, sc = c.sum_;
  for (int32_t p = 0; p < n; ++p) {
    sa += a.plain_[p];
    sb += b.plain_[p];
    sc += c.plain_[p];
    out[0][p] = sa + out[0][p];
    out[1][p] = sb + out[1][p];
    out[2][p] = sc + out[2][p];
  }
  a.sum_ = sa;
  b.sum_ = sb;
  c.sum_ = sc;
  for (BandStepBuffer* s : {&a, &b, &c}) s->shift(n);
}

void BandStepBuffer::settle(float level) {
  sum_ = level;
  denseCount_ = 0;
  std::memset(changes_, 0, sizeof changes_);
  std::memset(residual_, 0, sizeof residual_);
  std::memset(plain_, 0, sizeof plain_);
}
