// The output stage of the full sound: the chip's output reaches the amplifier
// through a capacitor, so its constant offset never reaches the speaker. A
// one-pole DC-blocking high-pass (cut-off kCutoffHz) centres the signal on 0;
// a song starts from silence with a short fade-in and a non-looping song fades
// to 0 over its last kFadeOutMs. One object filters one or two sides.
#pragma once

#include <cstdint>

class AcCoupling {
 public:
  static constexpr double kCutoffHz = 10.0;
  static constexpr int32_t kFadeInMs = 30;
  static constexpr int32_t kFadeOutMs = 30;

  explicit AcCoupling(int32_t sampleRateHz = 44100);
  void setSampleRate(int32_t sampleRateHz);
  // The next sample is a song's first: the filter settles on it (so the
  // output starts at 0) and the fade-in starts again.
  void restart();
  // The fade-in starts again from the next sample; the filter runs on.
  void restartFade() { sinceStart_ = 0; }
  // Filters count samples in place, of one side (right null) or of both
  // sides at once. samplesToEnd is how many samples the song has left from
  // the first of them when it ends (a non-looping song), or negative when no
  // end is in sight; the samples up to that end fade out to 0, any after it
  // are 0.
  void process(int16_t* left, int16_t* right, int32_t count, int64_t samplesToEnd);
  // The same in floating point, for float samples of any scale; its state
  // is its own (one stream goes through one of the two).
  void process(float* left, float* right, int32_t count, int64_t samplesToEnd);

 private:
  // Samples [from, to) of the call; with kFade each is scaled by the fades'
  // gain, which needs the call's samplesToEnd.
  template <bool kFade, bool kStereo>
  void run(int16_t* left, int16_t* right, int32_t from, int32_t to, int64_t samplesToEnd);

  // The filter runs in fixed point, so that its recursion is a short integer
  // chain: outputs with 12 fractional bits, the pole with 31 (their product,
  // below 2^60, fits 64 bits).
  double poleFloat_ = 0;
  double lastInFloat_[2] = {};
  double lastOutFloat_[2] = {};
  int64_t pole_ = 0;        // feedback of the high-pass, 0.31
  int64_t lastIn_[2] = {};  // previous input sample per side
  int64_t lastOut_[2] = {}; // previous output per side, before the fades, .12
  bool started_ = false;   // a sample has been seen since restart()
  int64_t sinceStart_ = 0; // samples since restart(), for the fade-in
  int32_t fadeInSamples_ = 1;
  int32_t fadeOutSamples_ = 1;
};
