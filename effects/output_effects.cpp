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
  scratch = nullptr;
  scratchCapacity = 0;
  ringPos = 0;
  setEcho(0, 50, 50);
  setFeedbackEcho(0, 10, 50);
  setSmoothing(1);
}

OutputEffects::~OutputEffects() {
  std::free(scratch);
  scratch = nullptr;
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
  smoothPrev2 = 0;
  smoothPrev1 = 0;
}

void OutputEffects::storeInRing(const int16_t* chunk, int32_t n) {
  // n <= kRingSize: at most two contiguous runs, up to the ring's end and from its start.
  const int32_t first = n < kRingSize - ringPos ? n : kRingSize - ringPos;
  int32_t* const tail = ring + ringPos;
  for (int32_t i = 0; i < first; ++i) tail[i] = chunk[i];
  for (int32_t i = first; i < n; ++i) ring[i - first] = chunk[i];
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

void OutputEffects::smoothPass(int16_t* chunk, int32_t n) {
  if (n > scratchCapacity) {
    std::free(scratch);
    scratch = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * n));
    scratchCapacity = scratch ? n : 0;
  }
  int32_t older = smoothPrev2;
  int32_t latest = smoothPrev1;
  if (scratch) {
    std::memcpy(scratch, chunk, sizeof(int16_t) * n);
    filter121(chunk, scratch, n, older, latest);
    older = n >= 2 ? scratch[n - 2] : latest;
    latest = scratch[n - 1];
  } else {
    // Without a copy (allocation failed) the filter runs in place, reading
    // each input before its slot is overwritten; the output is the same.
    for (int32_t k = 0; k < n; ++k) {
      const int32_t x = chunk[k];
      chunk[k] = static_cast<int16_t>((older + 2 * latest + x) >> 2);
      older = latest;
      latest = x;
    }
  }
  smoothPrev2 = older;
  smoothPrev1 = latest;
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
    ringPos = (ringPos + n) & kRingMask;
    if (smoothOn) smoothPass(chunk, n);
    chunk += n;
    left -= n;
  }
}
