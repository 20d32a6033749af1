// Tracker songs (YMT1, YMT2): up to eight sampled voices summed in software
// through a precomputed volume table, one song frame per tick of 50 a second.
// TrackerMixer mixes the voices; TrackerRenderer decodes the frames and runs
// the ticks for each profile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "player/play_state.h"
#include "quarn/quarn.h"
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
  // A voice's read position step per output sample, 16.16 bytes.
  uint32_t positionStep(const TrackerVoice& voice) const { return positionStep(voice, sampleRateHz); }
  // The same per sample of a stream at rateHz.
  uint32_t positionStep(const TrackerVoice& voice, int32_t rateHz) const;

  // mixVoice in float on the 16-bit scale, through a windowed-sinc
  // interpolator (SincResampler) instead of taking the byte under the
  // position: the same position steps, looping and end.
  void mixVoiceSinc(TrackerVoice& voice, float* buffer, int32_t count) const {
    mixVoiceSinc(voice, buffer, count, sampleRateHz);
  }
  // The same for a stream at rateHz.
  void mixVoiceSinc(TrackerVoice& voice, float* buffer, int32_t count, int32_t rateHz) const;
  // Moves a voice on by count samples of a stream at rateHz as mixing them
  // would, without making them.
  void skipVoice(TrackerVoice& voice, int64_t count, int32_t rateHz) const;

  int16_t volume[64][256] = {};  // [voice volume][sample byte]
  TrackerVoice voices[kMaxTrackerVoices];
  int32_t voiceCount = 0;
  uint32_t freqShift = 0;  // YMT2: 0..15
  int32_t sampleRateHz = 44100;
  int32_t tickCountdown = 0;  // samples to the next tracker frame
};

// A stream made at one rate, taken to another through a windowed-sinc
// low-pass: flat to 0.4 of the lower of the two rates and more than 90 dB
// down from half of it, so that what is above the output's half rate does
// not fold back, and what is below it comes out the same at every output
// rate. Output sample m is the stream at (m - delay) x in / out, delay being
// kHalf samples of the output or, when it rises in rate, of the stream.
class StreamResampler {
 public:
  static constexpr int32_t kHalf = 32;      // kernel half-width, in samples of the lower rate
  static constexpr double kCutoff = 0.45;   // cycles per sample of the lower rate
  static constexpr double kBeta = 9.0;
  static constexpr int32_t kFine = 512;     // table points per sample of the lower rate

  StreamResampler(int32_t inRateHz, int32_t outRateHz);
  // Silence before, the stream and the output both from their sample 0.
  void reset();
  // The stream samples that must be made before the next n outputs can be:
  // those before the time the n-th ends.
  int64_t neededFor(int32_t n) const;
  int64_t made() const { return made_; }
  // count more stream samples, zeroed, to be mixed into: left (and right).
  void extend(int32_t count, float** left, float** right);
  // n output samples (right null: left only) and moves on.
  void produce(float* left, float* right, int32_t n);
  // Moves both on by n outputs without making them; the stream counts as
  // silent, as after reset().
  void skip(int32_t n);
  // The delay in output samples (not whole when the rate rises to a
  // rate that is no multiple of the stream's).
  double delaySamples() const;

 private:
  // Above this many weights the phases are not kept but worked out for each
  // output (rates whose ratio to the stream's reduces to no small fraction).
  static constexpr int64_t kMostKeptWeights = 1 << 18;
  // The kernel over [-kHalf, kHalf], kFine points per unit (one table for
  // every rate).
  static const std::vector<float>& fineTable();
  // The taps' weights for a position frac (0 <= frac < 1) past a stream sample.
  void weightsAt(double frac, float* out) const;
  // Stream sample at the first tap of output m (m whole), and the phase.
  void place(int64_t m, int64_t& first, int64_t& phase) const;

  int64_t in_ = 1, out_ = 1;  // the rates over their common divisor
  double stretch_ = 1;        // stream samples per sample of the lower rate
  int32_t reach_ = 0;         // stream samples on each side
  int32_t taps_ = 0;          // 2 reach_
  int64_t outPos_ = 0;        // outputs made since reset
  int64_t made_ = 0;          // stream samples made since reset
  int64_t base_ = 0;          // the stream sample at left_[0] and right_[0]
  std::vector<float> phases_;  // out_ rows of taps_ weights, phase p at frac p / out_; or none
  std::vector<float> left_, right_, weights_;
};

// The renderer of tracker songs: a frame decoded into the voices at each tick
// (rate / 50 samples, the remainder carried), the voices mixed in between:
// byte by byte in the exact and the plain full sound. The band-limited one
// mixes them through SincResampler at kBandRateHz whatever the output rate,
// and takes the mix to the output rate through StreamResampler: a voice
// steps through its sample alike and its sound keeps the same band at every
// rate.
class TrackerRenderer {
 public:
  TrackerRenderer(PlayState& state, int32_t sampleRateHz);
  TrackerRenderer(const TrackerRenderer&) = delete;
  TrackerRenderer& operator=(const TrackerRenderer&) = delete;

  void start();
  // The full sound starts the song's first tick afresh; the exact sound
  // finishes the tick it is in, as it always has across loads.
  void restartTick();
  // As a fresh load: every voice silent, the first tick next.
  void powerOn() { start(); }
  void setOptions(const PlayerOptions& options) { options_ = options; }
  // The voices let go of the song's samples (about to be freed).
  void releaseSongSamples();
  // Gains in 1/256 of voice on each side.
  void setPan(int32_t voice, int32_t leftGain, int32_t rightGain);

  // As DumpRenderer's: the exact sound, the full sound in 16-bit and
  // band-limited in float. Each returns the samples that belong to the song.
  int32_t renderExact(int16_t* buffer, int32_t count);
  int32_t renderExact(ExactPieces& out, int32_t count);
  int32_t renderFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderBandLimited(float* left, float* right, int32_t count);
  void freshStart(bool) {}

  // The rate the band-limited sound mixes the voices at, whatever the output
  // rate: ticks fall on whole samples of it (960 apart), and it holds the
  // audible band (to 21.6 kHz) at half the cost of 96 kHz, which would only
  // add what lies above it at output rates over 48 kHz. Its delay behind the
  // other sounds is band_'s.
  static constexpr int32_t kBandRateHz = 48000;

  int64_t lengthSamples() const { return clock().start(state_.song->frameCount); }
  int64_t positionSamples() const;
  // A song without looping ends as it reads its last frame, which is not heard.
  int64_t endSamples() const { return clock().start(std::max(0, state_.song->frameCount - 1)); }
  // From the song's start (after powerOn) to target without sound, whose
  // last tailCount samples (the exact sound's) are made into tail.
  void fastForward(int64_t target, int16_t* tail, int32_t tailCount);
  void describe(quarn_info& info) const;

  TrackerMixer mixer;

 private:
  static constexpr int32_t kTickHz = 50;
  static constexpr int32_t kChunk = 1024;  // samples mixed per pass in stereo
  static constexpr int32_t kBandChunk = 2048;  // stream samples mixed per pass

  FrameClock clock() const { return FrameClock(state_.sampleRate, kTickHz); }
  void decodeFrame();
  // Samples of the tick of the frame just read.
  int32_t tickLength() const;
  // Adds n samples of every voice into buffer; muted voices move on unheard.
  void mixVoices(int16_t* buffer, int32_t n);
  // The band-limited stream made up to what the next n outputs need.
  void makeBandStream(int32_t n, bool stereo);
  // The ticks of count samples, at most `most` at a time, each mixed by mix.
  template <class Mix>
  int32_t runTicks(int32_t count, int32_t most, Mix mix);

  PlayState& state_;
  PlayerOptions options_;
  int32_t pan_[kMaxTrackerVoices][2] = {};  // gains in 1/256, left and right
  StreamResampler band_;
  // The band-limited stream goes on from the last band-limited call; any
  // other call moves the voices by other steps, after which it starts anew.
  bool bandLive_ = false;
  std::vector<float> voiceScratch_;
};
