// A band-limited step: what a level change at any instant between two output
// samples looks like after an ideal recording chain's anti-aliasing filter
// (a Kaiser-windowed sinc low-pass). Stored as the residual, the filtered
// step minus the plain step, so that a signal is its plain held levels on the
// sample grid plus one short residual per change: Taps samples around the
// change, looked up for Phases positions between two samples and
// interpolated linearly in between.
#pragma once

#include <cstdint>
#include <cstring>

// out[j] += a[j] wa + b[j] wb for j < taps (a multiple of 8), in 8-float
// vectors with fused multiply-adds; only where kWideVectors says the
// processor has them.
void addTwoRowsWide(float* out, const float* a, const float* b, float wa, float wb, int taps);
extern const bool kWideVectors;

template <int Taps, int Phases>
class BandStepKernel {
  // Four floats side by side (GCC and clang vector extensions), so that a
  // step is added in a few vector operations at -O2.
  static constexpr int kLanes = 4;
  using Floats = float __attribute__((vector_size(16)));
  static_assert(Taps % (2 * kLanes) == 0, "whole vectors on each side of the change");

 public:
  static constexpr int kTaps = Taps;  // samples one change touches
  static constexpr int kHalf = kTaps / 2;
  static constexpr int kPhases = Phases;

  // The residual as a function of the phase, as a sum of kTerms Chebyshev
  // polynomials T_m(2 frac - 1) per tap: the residuals of any number of
  // changes within one sample add up as kTerms rows weighted by their
  // moments sum(delta T_m(2 frac - 1)), within about -115 dB of the table.
  static constexpr int kTerms = 9;

  // cutoffPerSample in cycles per output sample; beta is the Kaiser window's.
  BandStepKernel(double cutoffPerSample, double beta);

  // Adds delta T_m(2 frac - 1) to moments[m] for m < kTerms.
  static void addMoments(float* moments, float frac, float delta) {
    const float x = 2.0f * frac - 1.0f;
    float previous = delta;
    float current = delta * x;
    moments[0] += previous;
    moments[1] += current;
    for (int m = 2; m < kTerms; ++m) {
      const float next = 2.0f * x * current - previous;
      moments[m] += next;
      previous = current;
      current = next;
    }
  }
  // Adds the residuals of the changes whose moments these are, all past
  // sample n0, into out[0 .. kTaps) as addResidual does.
  void addFromMoments(float* out, const float* moments) const {
    if (kWideVectors) {
      for (int m = 0; m < kTerms; m += 2) {
        const bool pair = m + 1 < kTerms;
        addTwoRowsWide(out, chebyshev_[m], chebyshev_[pair ? m + 1 : m], moments[m], pair ? moments[m + 1] : 0.0f,
                       kTaps);
      }
      return;
    }
    for (int m = 0; m < kTerms; ++m) {
      const Floats d = Floats{} + moments[m];
      for (int j = 0; j < kTaps; j += kLanes) {
        Floats o, a;
        std::memcpy(&o, out + j, sizeof o);
        std::memcpy(&a, chebyshev_[m] + j, sizeof a);
        o += a * d;
        std::memcpy(out + j, &o, sizeof o);
      }
    }
  }

  // Adds the residual of a change by delta at frac (0 <= frac < 1) past
  // output sample n0 into out[0 .. kTaps), where out[0] is sample
  // n0 - kHalf + 1. The plain step itself starts at sample n0 + 1, which is
  // out[kHalf].
  void addResidual(float* out, float frac, float delta) const {
    const float x = frac * kPhases;
    int p = static_cast<int>(x);
    if (p >= kPhases) p = kPhases - 1;
    const float wd = (x - static_cast<float>(p)) * delta;
    // out += residual_[p] (delta - wd) + residual_[p + 1] wd.
    if (kWideVectors) {
      addTwoRowsWide(out, residual_[p], residual_[p + 1], delta - wd, wd, kTaps);
      return;
    }
    const Floats d0 = Floats{} + (delta - wd);
    const Floats d1 = Floats{} + wd;
    for (int j = 0; j < kTaps; j += kLanes) {
      Floats o, a, b;
      std::memcpy(&o, out + j, sizeof o);
      std::memcpy(&a, residual_[p] + j, sizeof a);
      std::memcpy(&b, residual_[p + 1] + j, sizeof b);
      o += a * d0 + b * d1;
      std::memcpy(out + j, &o, sizeof o);
    }
  }

  // The residual at phase p / kPhases (p <= kPhases).
  const float* row(int p) const { return residual_[p]; }

 private:
  alignas(16) float residual_[kPhases + 1][kTaps];
  alignas(16) float chebyshev_[kTerms][kTaps];
};

// The step the band-limited sound uses. Flat within 0.05 dB to 0.4 of the
// rate and more than 110 dB down from half the rate on, so that nothing a
// change puts above half the rate folds back audibly, at any output rate: a
// 64-tap Kaiser window (beta 11.5) over a sinc cut off at 0.4425 of the rate.
// 512 phases keep the linear interpolation's error near -120 dB.
class BandStep : public BandStepKernel<64, 512> {
 public:
  static constexpr double kCutoff = 0.4425;
  static constexpr double kBeta = 11.5;

  // The one table, built on first use (thread-safe).
  static const BandStep& get();

 private:
  BandStep() : BandStepKernel(kCutoff, kBeta) {}
};

// One band-limited signal rendered in blocks of at most kBlock samples: its
// level changes go in as steps at (sample, fraction) of the block, and come
// out kHalf - 1 samples later, when no later change can reach them.
//
// The first kDirect changes within one output sample each add their own
// residual; any more only add to that sample's moments, whose residual is
// added once when the block is finished. A sample thus costs at most
// kDirect + kTerms residual rows however dense its changes, and music, with
// a change every sample or two, never pays for the moments (which cost more
// than kDirect rows would until the changes are well past kDirect + kTerms).
class BandStepBuffer {
 public:
  static constexpr int32_t kBlock = 512;
  static constexpr int32_t kDelay = BandStep::kHalf - 1;
  static constexpr int32_t kDirect = 12;

  BandStepBuffer() : step_(BandStep::get()) {}

  // A change by delta at sample + frac of the block now being rendered
  // (0 <= sample < kBlock).
  void add(int32_t sample, float frac, float delta) {
    if (sample >= reach_) reach_ = sample + 1;
    plain_[sample + BandStep::kHalf] += delta;
    if (changes_[sample] < kDirect) {
      ++changes_[sample];
      step_.addResidual(residualAt(sample), frac, delta);
    } else {
      addDense(sample, frac, delta);
    }
  }
  // A change in the form of the chip's event lists: key holds the sample
  // above kKeySampleShift and the fraction, in 1 / 2^24, above
  // kKeyFractionShift; the bits below are the caller's.
  static constexpr int kKeyFractionShift = 4;
  static constexpr int kKeySampleShift = kKeyFractionShift + 24;
  struct Change {
    uint64_t key;
    float delta;
    float level;  // not used here
  };
  // Adds n changes as add() adds each, in one pass: the step's rows are
  // added in place instead of through a call per change.
  void addChanges(const Change* changes, int32_t n);
  // Writes the block's n samples (each kDelay samples late) to out and moves on.
  void finish(float* out, int32_t n);
  // The same for three signals at once, mixed: left gets the sum of
  // gainLeft[i] times signal i, plus offset, and right (unless null) the
  // same with gainRight.
  static void finishMix(BandStepBuffer* signals, const float* gainLeft, const float* gainRight, float offset,
                        float* left, float* right, int32_t n);
  // The signal holds level from now on, with no change pending.
  void settle(float level);
  float level() const { return sum_; }

 private:
  static constexpr int32_t kSpan = kBlock + BandStep::kTaps;
  void addDense(int32_t sample, float frac, float delta);
  template <bool kWide>
  void addChangesWith(const Change* changes, int32_t n);
  void addChangesWide(const Change* changes, int32_t n);
  static int32_t finishMixWide(BandStepBuffer* signals, const float* const* gains, float* level, float* totals,
                               float* const* out, int32_t sides, int32_t n);
  // Adds the dense samples' residuals and clears the counts.
  void flushDense();
  const BandStep& step_;
  float sum_ = 0;  // the plain level at the last sample written
  // Where a change at sample adds its residual: in the lane of sample mod 4,
  // at a 16-byte boundary, so that the vector loads of one change meet the
  // stores of the change before whole instead of straddling them (which
  // stalls store-to-load forwarding). Output sample p is the sum over lanes
  // r of residual_[r][kLead + p - r].
  static constexpr int32_t kLanes = 4;
  static constexpr int32_t kLead = kLanes;
  float* residualAt(int32_t sample) { return residual_[sample & 3] + kLead + (sample & ~3); }
  float residualOut(int32_t p) const {
    return residual_[0][kLead + p] + residual_[1][kLead + p - 1] + residual_[2][kLead + p - 2] +
           residual_[3][kLead + p - 3];
  }
  void shift(int32_t n);
  alignas(16) float residual_[kLanes][kLead + kSpan] = {};
  float plain_[kSpan] = {};  // changes of the plain level
  uint8_t changes_[kBlock] = {};  // up to kDirect + 1: the sample is dense
  // One past the last sample of the block a change was added at: the
  // residuals reach no further than kTaps past it, so moving on after a
  // short block moves only that much, not the whole span.
  int32_t reach_ = 0;
  int32_t denseCount_ = 0;
  int32_t dense_[kBlock] = {};  // the dense samples of the block
  float moments_[kBlock][BandStep::kTerms] = {};
};

// The windowed-sinc low-pass itself (unit area), time in samples, cut-off in
// cycles per sample, support [-half, half]; shared with the tracker's
// resampler.
double kaiserSinc(double t, double cutoff, double half, double beta);
