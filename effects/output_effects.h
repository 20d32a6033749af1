// Output effects: echo, feedback echo and 1-2-1 smoothing over whole rendered
// buffers, in place. SongPlayer derives from this class; render() calls
// applyEffects() once per buffer. Integer arithmetic only, nothing throws.
#pragma once

#include <cstdint>

class OutputEffects {
 public:
  static constexpr int32_t kRingSize = 4096;  // samples; index mask 0xFFF
  static constexpr int32_t kRingMask = kRingSize - 1;

  OutputEffects();
  ~OutputEffects();
  OutputEffects(const OutputEffects&) = delete;
  OutputEffects& operator=(const OutputEffects&) = delete;

  // Delays in milliseconds (converted at 44,100 Hz), gains in percent
  // (converted to 1/256 units). Switching one echo on switches the other off.
  // Both clear the ring and the smoothing history.
  void setEcho(int32_t on, int32_t delayMs, int32_t gainPercent);
  void setFeedbackEcho(int32_t on, int32_t delayMs, int32_t gainPercent);
  void setSmoothing(int32_t on);
  void resetEffects();
  void applyEffects(int16_t* buffer, int32_t count);

  int32_t echoOn = 0;
  int32_t feedbackOn = 0;
  int32_t smoothOn = 0;
  int32_t ring[kRingSize] = {};
  int32_t ringPos = 0;
  int32_t echoDelay = 0;      // samples
  int32_t echoGain = 0;       // 1/256 units
  int32_t feedbackDelay = 0;  // samples
  int32_t feedbackGain = 0;   // 1/256 units
  int16_t* scratch = nullptr;  // owned, grows only
  int32_t scratchCapacity = 0;  // samples
  int32_t smoothPrev2 = 0;
  int32_t smoothPrev1 = 0;
};
