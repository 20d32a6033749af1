// Playback of MIX1 digi-mix songs: the blocks in file order, each playing
// `length` sample bytes from `start` at `rate` Hz, resampled to the output
// rate with linear interpolation and played max(repeatCount, 1) times; then
// the next block. After the last block a looping song starts again at block 0.
// Blocks that reach past the sample data are cut at its end; blocks starting
// past it, with a length of 0 or a rate of 0 are skipped and take no time.
#pragma once

#include <cstdint>

#include "chip/band_step.h"
#include "player/play_state.h"
#include "quarn/quarn.h"

struct MixBlock;

class DigiMix {
 public:
  DigiMix() = default;
  ~DigiMix();
  DigiMix(const DigiMix&) = delete;
  DigiMix& operator=(const DigiMix&) = delete;

  // blocks and samples (signed 8-bit) are not copied and must stay valid.
  // Without memory for its list of playable blocks the song plays nothing.
  void setSong(const MixBlock* blocks, uint32_t blockCount, const int8_t* samples,
               uint32_t sampleCount, int32_t outputRateHz);
  // Back to the first block's first sample.
  void rewind();
  // Writes count samples (16-bit, full scale) to out. Returns how many belong
  // to the song: count, or fewer once a non-looping song has ended (the rest
  // is silence). A song without a playable block has ended at once.
  int32_t render(int16_t* out, int32_t count, bool loop);
  // The same song as a real DAC plays it: each sample byte held for its time
  // (1 / rate), every change of level a band-limited step at its exact time,
  // in float on the 16-bit scale, BandStepBuffer::kDelay samples late.
  // Returns as render().
  int32_t renderHeld(float* out, int32_t count, bool loop);
  // One pass through every block at the output rate.
  int64_t lengthSamples() const { return length_; }
  // Samples since the start of the pass; moving there with seek().
  int64_t positionSamples() const { return position_; }
  void seek(int64_t position);

 private:
  static constexpr int kFraction = 24;  // bits of the read position's fraction
  // The longest pass counted: a crafted file's blocks can claim more than a
  // count holds; this lasts 743 years at 192 kHz.
  static constexpr int64_t kMaxLengthSamples = int64_t{1} << 52;

  // The part of block i that plays, and its samples per play at the output rate.
  struct Span {
    uint32_t start = 0;
    uint32_t length = 0;  // 0: the block is skipped
    uint64_t step = 0;    // per output sample, kFraction fractional bits
    uint32_t plays = 0;
    int64_t samplesPerPlay = 0;
  };
  Span span(uint32_t i) const;
  // All plays of a block, at most kMaxLengthSamples.
  static int64_t blockSamples(const Span& s);
  // After the last block: back to the first when looping, and true; else
  // (or for a song with no playable block) the song ends, and false.
  bool startPass(bool loop);

  const MixBlock* blocks_ = nullptr;
  uint32_t blockCount_ = 0;
  // The blocks that play, in file order: skipping the others as they come
  // would cost a pass over every block for each sample of a song whose only
  // playable block is short.
  uint32_t* playable_ = nullptr;  // malloc
  uint32_t playableCount_ = 0;
  const int8_t* samples_ = nullptr;
  uint32_t sampleCount_ = 0;
  int32_t outputRate_ = 44100;
  int64_t length_ = 0;
  uint32_t block_ = 0;  // current entry of playable_
  uint32_t play_ = 0;   // plays of it done
  uint64_t pos_ = 0;    // read position within the play
  int64_t position_ = 0;
  bool ended_ = false;
  BandStepBuffer held_;
  float heldLevel_ = 0;  // the level of the last byte played
};

// The renderer of digi-mix songs, as DumpRenderer's for register dumps. The
// exact sound loads them but plays nothing: its render leaves the buffer as it
// was, the song has no length and never ends; so does the full sound without
// the digimix switch, in silence.
class DigiMixRenderer {
 public:
  DigiMixRenderer(PlayState& state, int32_t sampleRateHz) : state_(state), rate_(sampleRateHz) {}

  void start();
  // Lets go of the song's blocks and samples (about to be freed).
  void stop() { mix.setSong(nullptr, 0, nullptr, 0, rate_); }
  void rewind() { mix.rewind(); }
  void powerOn() { mix.rewind(); }
  void setOptions(const PlayerOptions& options) { options_ = options; }

  int32_t renderExact(int16_t*, int32_t count) { return count > 0 ? count : 0; }
  // In pieces, as silence.
  int32_t renderExact(ExactPieces& out, int32_t count);
  int32_t renderFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderBandLimited(float* left, float* right, int32_t count);
  void freshStart(bool) {}

  int64_t lengthSamples() const { return playing() ? mix.lengthSamples() : 0; }
  int64_t positionSamples() const { return playing() ? mix.positionSamples() : 0; }
  // Without the switch the song never ends.
  int64_t endSamples() const { return playing() ? mix.lengthSamples() : -1; }
  // From the song's start to target; the exact sound has nothing to make.
  void fastForward(int64_t target, int16_t* tail, int32_t tailCount);
  void describe(quarn_info& info) const;

  DigiMix mix;

 private:
  bool playing() const { return options_.digiMix != 0; }

  PlayState& state_;
  PlayerOptions options_;
  int32_t rate_;
};
