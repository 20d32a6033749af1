// The tracker mixer: up to eight sampled voices summed in software through a
// precomputed volume table. SongPlayer decodes the frames and steps the voices
// through it; nothing here knows the song.
#pragma once

#include <cstdint>

#include "songfile/song.h"

struct TrackerVoice {
  const uint8_t* sampleData = nullptr;  // not owned
  uint32_t sampleSize = 0;              // bytes
  uint32_t position = 0;                // 16.16
  uint32_t repeatLength = 0;            // bytes
  int32_t volume = 0;                   // 0..63
  int32_t frequency = 0;                // Hz, 0..65535
  int32_t loop = 0;
  int32_t active = 0;
};

// Windowed-sinc interpolation of a sample at a fractional position:
// kTaps source samples around it when the voice plays at most one source
// sample per output sample; when it steps further, the kernel widens by the
// step (up to kMaxStretch) so that its cut-off stays below half the output
// rate and the skipped samples do not alias.
class SincResampler {
 public:
  static constexpr int kTaps = 16;
  static constexpr int kHalf = kTaps / 2;
  static constexpr int kPhases = 256;
  static constexpr int kMaxStretch = 8;
  static constexpr double kCutoff = 0.45;  // cycles per source sample
  static constexpr double kBeta = 8.0;

  static const SincResampler& get();
  // Weights of the kTaps samples from i - kHalf + 1 for a position
  // frac (0 <= frac < 1) past sample i, at a step of at most 1.
  void weights(float frac, float* out) const;
  // The kernel at t source samples from the position, for a stretch s >= 1:
  // cut-off kCutoff / s, s kHalf samples each side.
  float stretched(float t, float s) const;

 private:
  SincResampler();
  static constexpr int kFine = 64;  // points per sample of the continuous kernel
  float phases_[kPhases + 1][kTaps];
  float fine_[2 * kHalf * kFine + 2];
};

struct TrackerMixer {
  // Fills the volume table for voiceCount (1..8) voices at volumePercent and
  // silences every voice.
  void setUp(int32_t voices, int32_t volumePercent = 100);
  // Adds count samples of voice into buffer at sampleRateHz; the voice ends
  // (active 0) after the last byte of a one-shot sample.
  void mixVoice(TrackerVoice& voice, int16_t* buffer, int32_t count) const;

  // mixVoice in float on the 16-bit scale, through a windowed-sinc
  // interpolator (SincResampler) instead of taking the byte under the
  // position: the same position steps, looping and end.
  void mixVoiceSinc(TrackerVoice& voice, float* buffer, int32_t count) const;

  int16_t volume[64][256] = {};  // [voice volume][sample byte]
  TrackerVoice voices[kMaxTrackerVoices];
  int32_t voiceCount = 0;
  uint32_t freqShift = 0;  // YMT2: 0..15
  int32_t sampleRateHz = 44100;
  int32_t tickCountdown = 0;  // samples to the next tracker frame
};
