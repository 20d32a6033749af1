// Output effects: echo, feedback echo and 1-2-1 smoothing over whole rendered
// buffers, in place. A SongPlayer holds one and runs applyEffects() once per
// rendered buffer. Integer arithmetic only, nothing throws.
// Defaults: both echoes off, smoothing on.
#pragma once

#include <cstdint>

#include "effects/filter121.h"

class OutputEffects {
 public:
  static constexpr int32_t kRingSize = 4096;  // samples; index mask 0xFFF
  static constexpr int32_t kRingMask = kRingSize - 1;

  OutputEffects();
  ~OutputEffects() = default;
  OutputEffects(const OutputEffects&) = delete;
  OutputEffects& operator=(const OutputEffects&) = delete;

  // Delays in milliseconds (converted at 44,100 Hz; delays act modulo 4096
  // samples), gains in percent (converted to 1/256 units). Switching one echo
  // on switches the other off. Both clear the ring and the smoothing history.
  void setEcho(int32_t on, int32_t delayMs, int32_t gainPercent);
  void setFeedbackEcho(int32_t on, int32_t delayMs, int32_t gainPercent);
  // Changes only the flag; ring and history carry on.
  void setSmoothing(int32_t on);
  // Zeroes the ring, its position and the smoothing history.
  void resetEffects();
  // Runs the enabled stages over count samples in place; state carries over
  // to the next call, so a stream may be split into calls of any size.
  void applyEffects(int16_t* buffer, int32_t count);

  int32_t echoOn = 0;
  int32_t feedbackOn = 0;
  int32_t smoothOn = 0;
  int32_t ring[kRingSize] = {};  // recent samples, -32768..32767
  int32_t ringPos = 0;           // ring index of the next chunk's first sample
  int32_t echoDelay = 0;      // samples
  int32_t echoGain = 0;       // 1/256 units
  int32_t feedbackDelay = 0;  // samples
  int32_t feedbackGain = 0;   // 1/256 units
  Smoother121 smoother;  // its older/latest: the inputs before the next chunk

 private:
  void storeInRing(const int16_t* chunk, int32_t n);
  void echoPass(int16_t* chunk, int32_t n, int32_t delay, int32_t gain, bool feedback);
  // smoothPass reading the input from the ring at start instead of a copy.
  void smoothFromRing(int16_t* chunk, int32_t n, int32_t start);
};
