#include "effects/output_effects.h"

#include <cstdlib>
#include <cstring>

#include "effects/filter121.h"

namespace {

constexpr int32_t kDelayRateHz = 44100;

// Computed in 64 bits so absurd settings wrap instead of overflowing.
int32_t delaySamples(int32_t ms) {
  return static_cast<int32_t>(static_cast<int64_t>(ms) * kDelayRateHz / 1000);
}

int32_t gainUnits(int32_t percent) {
  return static_cast<int32_t>(static_cast<int64_t>(percent) * 256 / 100);
}

int16_t clampSample(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

}  // namespace

OutputEffects::OutputEffects() {
  ringPos = 0;
  setEcho(0, 50, 50);
  setFeedbackEcho(0, 10, 50);
  setSmoothing(1);
}

void OutputEffects::setEcho(int32_t on, int32_t delayMs, int32_t gainPercent) {
  echoOn = on;
  if (on) feedbackOn = 0;
  echoDelay = delaySamples(delayMs);
  echoGain = gainUnits(gainPercent);
  resetEffects();
}

void OutputEffects::setFeedbackEcho(int32_t on, int32_t delayMs, int32_t gainPercent) {
  feedbackOn = on;
  if (on) echoOn = 0;
  feedbackDelay = delaySamples(delayMs);
  feedbackGain = gainUnits(gainPercent);
  resetEffects();
}

void OutputEffects::setSmoothing(int32_t on) { smoothOn = on; }

void OutputEffects::resetEffects() {
  std::memset(ring, 0, sizeof(ring));
  ringPos = 0;
  smoother.older = 0;
  smoother.latest = 0;
}

namespace {

// Sign-extends n samples into to.
void widen(int32_t* __restrict to, const int16_t* __restrict from, int32_t n) {
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Int16x4 v;
    std::memcpy(&v, from + i, sizeof v);
    storeInt32x4(to + i, __builtin_convertvector(v, Int32x4));
  }
  for (; i < n; ++i) to[i] = from[i];
}

}  // namespace

void OutputEffects::storeInRing(const int16_t* chunk, int32_t n) {
  // n <= kRingSize: at most two contiguous runs, up to the ring's end and from its start.
  const int32_t first = n < kRingSize - ringPos ? n : kRingSize - ringPos;
  widen(ring + ringPos, chunk, first);
  widen(ring, chunk + first, n - first);
}

void OutputEffects::smoothFromRing(int16_t* chunk, int32_t n, int32_t start) {
  // The chunk's input lies in the ring from start on, in at most two runs.
  // The filter reads two inputs before each sample; for a run's first two
  // samples those come from the history, so they go through a small copy.
  int32_t before[4];  // history, then up to two inputs
  int32_t older = smoother.older;
  int32_t latest = smoother.latest;
  int32_t done = 0;
  while (done < n) {
    const int32_t at = (start + done) & kRingMask;
    const int32_t run = n - done < kRingSize - at ? n - done : kRingSize - at;
    const int32_t* in = ring + at;
    const int32_t head = run < 2 ? run : 2;
    before[0] = older;
    before[1] = latest;
    for (int32_t k = 0; k < head; ++k) before[2 + k] = in[k];
    filter121Wide(chunk + done, before + 2, head);
    if (run > head) filter121Wide(chunk + done + head, in + head, run - head);
    older = run >= 2 ? in[run - 2] : latest;
    latest = in[run - 1];
    done += run;
  }
  smoother.older = older;
  smoother.latest = latest;
}

void OutputEffects::echoPass(int16_t* chunk, int32_t n, int32_t delay, int32_t gain,
                             bool feedback) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t current = ring[(ringPos + i) & kRingMask];
    const int32_t delayed = ring[(ringPos - delay + i) & kRingMask];
    const int16_t v = clampSample(current + ((static_cast<int64_t>(delayed) * gain) >> 8));
    chunk[i] = v;
    if (feedback) ring[(ringPos + i) & kRingMask] = v;
  }
}

void OutputEffects::applyEffects(int16_t* buffer, int32_t count) {
  if (!echoOn && !feedbackOn && !smoothOn) return;
  if (count <= 0) return;

  // A chunk may not reach the ring entries its own echo still has to read:
  // with an echo on, it stops delay samples short of a full ring.
  int32_t maxChunk = kRingSize;
  const int32_t feedbackWrapped = feedbackDelay & kRingMask;
  const int32_t echoWrapped = echoDelay & kRingMask;
  if (feedbackOn && feedbackWrapped != 0 && kRingSize - feedbackWrapped < maxChunk) {
    maxChunk = kRingSize - feedbackWrapped;
  }
  if (echoOn && echoWrapped != 0 && kRingSize - echoWrapped < maxChunk) {
    maxChunk = kRingSize - echoWrapped;
  }

  int16_t* chunk = buffer;
  int32_t left = count;
  while (left > 0) {
    const int32_t n = left < maxChunk ? left : maxChunk;
    storeInRing(chunk, n);
    if (feedbackOn) echoPass(chunk, n, feedbackDelay, feedbackGain, true);
    if (echoOn) echoPass(chunk, n, echoDelay, echoGain, false);
    const int32_t start = ringPos;
    ringPos = (ringPos + n) & kRingMask;
    if (smoothOn) {
      // Without echoes the ring holds the chunk's input: no copy needed.
      if (!echoOn && !feedbackOn) {
        smoothFromRing(chunk, n, start);
      } else {
        smoother.apply(chunk, n);
      }
    }
    chunk += n;
    left -= n;
  }
}
