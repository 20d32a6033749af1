#include "chip/band_step.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__EMSCRIPTEN__)
#include <immintrin.h>
#endif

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
#define QUARN_WIDE_VECTORS 1
namespace {
// The body of addTwoRowsWide, inlined where changes are added in bulk, so
// that both make the same sums.
__attribute__((always_inline)) inline void twoRowsWide(float* out, const float* a, const float* b,
                                                                          float wa, float wb, int taps) {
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
}  // namespace
__attribute__((target("avx2,fma"))) void addTwoRowsWide(float* out, const float* a, const float* b, float wa,
                                                        float wb, int taps) {
  twoRowsWide(out, a, b, wa, wb, taps);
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
  // The low-pass at every point of the fine grid once: the grid is
  // symmetric about 0 and so is the low-pass, and Simpson's panels share
  // their ends (the table is built when a process first plays the full
  // sound, so this is start-up time).
  constexpr int kFine = kGrid * kSub;
  std::vector<double> lowPass(kFine + 1);
  for (int i = 0; i <= kFine / 2; ++i) {
    lowPass[i] = lowPass[kFine - i] = kaiserSinc(-kHalf + i * h, cutoffPerSample, kHalf, beta);
  }
  double sum = 0.0;
  for (int g = 0; g < kGrid; ++g) {
    for (int s = 0; s < kSub; s += 2) {
      const double* f = &lowPass[g * kSub + s];
      sum += h / 3.0 * (f[0] + 4.0 * f[1] + f[2]);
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

template <bool kWide>
inline __attribute__((always_inline)) void BandStepBuffer::addChangesWith(const Change* changes, int32_t n) {
  constexpr uint32_t kFractionMask = (1u << 24) - 1;
  constexpr int kPhaseShift = 24 - 9;  // the fraction's top bits are the phase
  static_assert(BandStep::kPhases == 1 << 9, "the phase is the fraction's top 9 bits");
  int32_t reach = reach_;
  for (int32_t k = 0; k < n; ++k) {
    const uint64_t key = changes[k].key;
    const float delta = changes[k].delta;
    const int32_t sample = static_cast<int32_t>(key >> kKeySampleShift);
    const uint32_t bits = static_cast<uint32_t>(key >> kKeyFractionShift) & kFractionMask;
    reach = sample >= reach ? sample + 1 : reach;
    plain_[sample + BandStep::kHalf] += delta;
    if (changes_[sample] < kDirect) {
      ++changes_[sample];
      // As addResidual: frac x kPhases is exact in float, so its whole part
      // and the weight are the fraction's bits.
      const int p = static_cast<int>(bits >> kPhaseShift);
      const float wd = static_cast<float>(bits & ((1u << kPhaseShift) - 1)) * (1.0f / (1 << kPhaseShift)) * delta;
#ifdef QUARN_WIDE_VECTORS
      if constexpr (kWide) {
        // wd rounded on its own, as addResidual makes it: fused into
        // delta - wd it would round once and give other samples.
        float weight = wd;
        asm("" : "+x"(weight));
        twoRowsWide(residualAt(sample), step_.row(p), step_.row(p + 1), delta - weight, weight, BandStep::kTaps);
        continue;
      }
#endif
      step_.addResidual(residualAt(sample), static_cast<float>(bits) * (1.0f / (1 << 24)), delta);
    } else {
      addDense(sample, static_cast<float>(bits) * (1.0f / (1 << 24)), delta);
    }
  }
  reach_ = reach;
}

#ifdef QUARN_WIDE_VECTORS
__attribute__((target("avx2,fma"))) void BandStepBuffer::addChangesWide(const Change* changes, int32_t n) {
  addChangesWith<true>(changes, n);
}
#else
void BandStepBuffer::addChangesWide(const Change* changes, int32_t n) { addChangesWith<false>(changes, n); }
#endif

void BandStepBuffer::addChanges(const Change* changes, int32_t n) {
  if (kWideVectors) {
    addChangesWide(changes, n);
  } else {
    addChangesWith<false>(changes, n);
  }
}

void BandStepBuffer::flushDense() {
  for (int32_t k = 0; k < denseCount_; ++k) {
    step_.addFromMoments(residualAt(dense_[k]), moments_[dense_[k]]);
  }
  denseCount_ = 0;
  std::memset(changes_, 0, sizeof(changes_[0]) * static_cast<size_t>(std::min(reach_, kBlock)));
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
  // Past `end` every lane is zero already.
  const int32_t end = std::min(kLead + BandStep::kTaps + reach_, kLead + kSpan);
  const int32_t kept = std::max(end - n, 0);
  for (float* lane : residual_) {
    std::memmove(lane, lane + n, sizeof(float) * static_cast<size_t>(kept));
    std::memset(lane + kept, 0, sizeof(float) * static_cast<size_t>(end - kept));
  }
  reach_ = std::max(reach_ - n, 0);
  std::memmove(plain_, plain_ + n, sizeof(float) * BandStep::kTaps);
  std::memset(plain_ + BandStep::kTaps, 0, sizeof(float) * n);
}

namespace {

using Floats = float __attribute__((vector_size(16)));

// One side of finishMix for four samples: the side's level (every lane the
// level before them) moves on by the mixed plain changes, a prefix sum
// within the vector, and the mixed residuals are added.
struct SideMix {
  Floats g0, g1, g2;
  Floats level;

  Floats next(const Floats* plain, const Floats* residual) {
    Floats d = g0 * plain[0] + g1 * plain[1] + g2 * plain[2];
    d += Floats{0, d[0], d[1], d[2]};
    d += Floats{0, 0, d[0], d[1]};
    const Floats held = level + d;
    level += d[3];
    return held + g0 * residual[0] + g1 * residual[1] + g2 * residual[2];
  }
  float next(const float* plain, const float* residual) {
    const float held = level[0] + (g0[0] * plain[0] + g1[0] * plain[1] + g2[0] * plain[2]);
    level = Floats{} + held;
    return held + g0[0] * residual[0] + g1[0] * residual[1] + g2[0] * residual[2];
  }
};

}  // namespace

#ifdef QUARN_WIDE_VECTORS
namespace {

// One side of finishMixWide: its gains and its held level (in every lane).
struct WideSide {
  __m256 g0, g1, g2;
  __m256 held;

  __attribute__((target("avx2,fma"), always_inline)) inline __m256 next(const __m256* plain,
                                                                        const __m256* residual) {
    __m256 d = _mm256_fmadd_ps(g2, plain[2], _mm256_fmadd_ps(g1, plain[1], _mm256_mul_ps(g0, plain[0])));
    // The prefix sum within each half, then the low half's total added to
    // the high half.
    d = _mm256_add_ps(d, _mm256_castsi256_ps(_mm256_slli_si256(_mm256_castps_si256(d), 4)));
    d = _mm256_add_ps(d, _mm256_castsi256_ps(_mm256_slli_si256(_mm256_castps_si256(d), 8)));
    const __m256 lowTotal = _mm256_permute_ps(d, 0xFF);
    d = _mm256_add_ps(d, _mm256_permute2f128_ps(lowTotal, lowTotal, 0x08));
    // The next level is the same sum as the last sample's, made from d's
    // last lane so that the chain from eight samples to the next is one add.
    const __m256 h = _mm256_add_ps(held, d);
    const __m256 last = _mm256_permute_ps(d, 0xFF);
    held = _mm256_add_ps(held, _mm256_permute2f128_ps(last, last, 0x11));
    return _mm256_fmadd_ps(g2, residual[2], _mm256_fmadd_ps(g1, residual[1], _mm256_fmadd_ps(g0, residual[0], h)));
  }
};

// finishMix's loop eight samples at a time, over the signals' plain changes
// and the four lanes of their residuals (each from its output sample 0),
// while whole eights remain.
template <bool kStereo>
__attribute__((target("avx2,fma"))) int32_t mixWide(const float* const* plains, const float* const (*lanes)[4],
                                                    WideSide& l, WideSide& r, __m256* total, float* left,
                                                    float* right, int32_t n) {
  int32_t p = 0;
  for (; p + 8 <= n; p += 8) {
    __m256 plain[3], residual[3];
    for (int32_t k = 0; k < 3; ++k) {
      plain[k] = _mm256_loadu_ps(plains[k] + p);
      total[k] = _mm256_add_ps(total[k], plain[k]);
      residual[k] = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(lanes[k][0] + p), _mm256_loadu_ps(lanes[k][1] + p)),
                                  _mm256_add_ps(_mm256_loadu_ps(lanes[k][2] + p), _mm256_loadu_ps(lanes[k][3] + p)));
    }
    _mm256_storeu_ps(left + p, l.next(plain, residual));
    if (kStereo) _mm256_storeu_ps(right + p, r.next(plain, residual));
  }
  return p;
}

}  // namespace

// level[side] is the side's held level before the samples made and after,
// and totals[k] gets signal k's plain changes summed. Returns the samples
// made.
__attribute__((target("avx2,fma"))) int32_t BandStepBuffer::finishMixWide(BandStepBuffer* signals,
                                                                          const float* const* gains, float* level,
                                                                          float* totals, float* const* out,
                                                                          int32_t sides, int32_t n) {
  const float* plains[3];
  const float* lanes[3][4];
  for (int32_t k = 0; k < 3; ++k) {
    plains[k] = signals[k].plain_;
    for (int32_t r = 0; r < kLanes; ++r) lanes[k][r] = &signals[k].residual_[r][kLead - r];
  }
  WideSide sidesMix[2];
  for (int32_t k = 0; k < 2; ++k) {
    sidesMix[k] = WideSide{_mm256_set1_ps(gains[k][0]), _mm256_set1_ps(gains[k][1]), _mm256_set1_ps(gains[k][2]),
                           _mm256_set1_ps(level[k])};
  }
  __m256 total[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  const int32_t p = sides == 2 ? mixWide<true>(plains, lanes, sidesMix[0], sidesMix[1], total, out[0], out[1], n)
                               : mixWide<false>(plains, lanes, sidesMix[0], sidesMix[1], total, out[0], out[1], n);
  level[0] = _mm256_cvtss_f32(sidesMix[0].held);
  level[1] = _mm256_cvtss_f32(sidesMix[1].held);
  for (int32_t k = 0; k < 3; ++k) {
    alignas(32) float t[8];
    _mm256_store_ps(t, total[k]);
    totals[k] += ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
  }
  return p;
}
#endif

void BandStepBuffer::finishMix(BandStepBuffer* signals, const float* gainLeft, const float* gainRight, float offset,
                               float* left, float* right, int32_t n) {
  BandStepBuffer& a = signals[0];
  BandStepBuffer& b = signals[1];
  BandStepBuffer& c = signals[2];
  for (BandStepBuffer* s : {&a, &b, &c}) s->flushDense();
  // Each side's plain level is one running sum of the mixed plain changes,
  // from the mix of the signals' levels at the block's start: two chains
  // (one in mono) instead of one per signal, each made four samples at a
  // time. The signals' own levels move on by their block's total.
  auto side = [&](const float* g) {
    return SideMix{Floats{} + g[0], Floats{} + g[1], Floats{} + g[2],
                   Floats{} + (g[0] * a.sum_ + g[1] * b.sum_ + g[2] * c.sum_ + offset)};
  };
  SideMix l = side(gainLeft);
  SideMix r = side(gainRight ? gainRight : gainLeft);
  auto lanes = [](const BandStepBuffer& s, int32_t p) {
    Floats r0, r1, r2, r3;
    std::memcpy(&r0, &s.residual_[0][kLead + p], sizeof r0);
    std::memcpy(&r1, &s.residual_[1][kLead + p - 1], sizeof r1);
    std::memcpy(&r2, &s.residual_[2][kLead + p - 2], sizeof r2);
    std::memcpy(&r3, &s.residual_[3][kLead + p - 3], sizeof r3);
    return r0 + r1 + r2 + r3;
  };
  Floats totalA{}, totalB{}, totalC{};
  int32_t p = 0;
#ifdef QUARN_WIDE_VECTORS
  if (kWideVectors) {
    const float* gains[2] = {gainLeft, gainRight ? gainRight : gainLeft};
    float* out[2] = {left, right};
    float level[2] = {l.level[0], r.level[0]};
    float totals[3] = {};
    p = finishMixWide(signals, gains, level, totals, out, right ? 2 : 1, n);
    l.level = Floats{} + level[0];
    r.level = Floats{} + level[1];
    totalA[0] = totals[0];
    totalB[0] = totals[1];
    totalC[0] = totals[2];
  }
#endif
  auto run = [&](auto stereo) {
    for (; p + 4 <= n; p += 4) {
      Floats plain[3];
      std::memcpy(&plain[0], a.plain_ + p, sizeof(Floats));
      std::memcpy(&plain[1], b.plain_ + p, sizeof(Floats));
      std::memcpy(&plain[2], c.plain_ + p, sizeof(Floats));
      const Floats residual[3] = {lanes(a, p), lanes(b, p), lanes(c, p)};
      totalA += plain[0];
      totalB += plain[1];
      totalC += plain[2];
      const Floats outL = l.next(plain, residual);
      std::memcpy(left + p, &outL, sizeof outL);
      if constexpr (decltype(stereo)::value) {
        const Floats outR = r.next(plain, residual);
        std::memcpy(right + p, &outR, sizeof outR);
      }
    }
  };
  if (right) {
    run(std::true_type{});
  } else {
    run(std::false_type{});
  }
  float rest[3] = {};
  for (; p < n; ++p) {
    const float plain[3] = {a.plain_[p], b.plain_[p], c.plain_[p]};
    const float residual[3] = {a.residualOut(p), b.residualOut(p), c.residualOut(p)};
    for (int32_t k = 0; k < 3; ++k) rest[k] += plain[k];
    left[p] = l.next(plain, residual);
    if (right) right[p] = r.next(plain, residual);
  }
  a.sum_ += (totalA[0] + totalA[1]) + (totalA[2] + totalA[3]) + rest[0];
  b.sum_ += (totalB[0] + totalB[1]) + (totalB[2] + totalB[3]) + rest[1];
  c.sum_ += (totalC[0] + totalC[1]) + (totalC[2] + totalC[3]) + rest[2];
  for (BandStepBuffer* s : {&a, &b, &c}) s->shift(n);
}

void BandStepBuffer::settle(float level) {
  sum_ = level;
  reach_ = 0;
  denseCount_ = 0;
  std::memset(changes_, 0, sizeof changes_);
  std::memset(residual_, 0, sizeof residual_);
  std::memset(plain_, 0, sizeof plain_);
}
