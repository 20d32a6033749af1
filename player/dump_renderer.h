// The renderer of register dumps (YM2!, YM3!, YM3b, YM5!, YM6!): one frame of
// register values (and YM5!/YM6! timer effects) per frame period into the
// chip, which makes the samples. The exact profile plays through
// Ym2149Emulator on its own frame clock, whose frames start where the calls'
// sizes put them (as the demo always has); the full profile on the frame clock
// of sample k x rate / frame rate, through the same chip or, band-limited,
// through BandLimitedChip.
#pragma once

#include <cstdint>

#include "chip/bandlimited_chip.h"
#include "chip/ym2149.h"
#include "player/play_state.h"
#include "quarn/quarn.h"

class DumpRenderer {
 public:
  DumpRenderer(PlayState& state, int32_t sampleRateHz);
  DumpRenderer(const DumpRenderer&) = delete;
  DumpRenderer& operator=(const DumpRenderer&) = delete;

  // A song was loaded (its clock reaches the chips) or unloaded.
  void start(uint32_t clockHz);
  // The frame period starts afresh (the exact clock keeps its place within a
  // frame, as it always has across loads).
  void restartPeriod();
  // As a fresh load: both chips as new, the song's clock, the settings pushed
  // so far, the frame clocks at the song's start.
  void powerOn();
  // The options in use from now on; a change between the exact and the full
  // frame clock keeps the song's place.
  void setOptions(const PlayerOptions& options);
  // Gains in 1/256 of a channel on each side, for both chips.
  void setPan(int32_t channel, int32_t leftGain, int32_t rightGain);
  // The chip both chips sound as, kept across a fresh start.
  void setChipType(ChipType type);
  // Writes the next frame into both chips (so that a change of profile finds
  // the song's registers in either), as the frame clock does at each frame
  // boundary; past the last frame loops or finishes.
  void playFrame();

  // The exact sound: count samples (chip output, smoothed), the frames where
  // the calls' sizes put them. Returns the samples that belong to the song.
  int32_t renderExact(int16_t* buffer, int32_t count);
  // The same call handed over in pieces.
  int32_t renderExact(ExactPieces& out, int32_t count);
  // The full sound, 16-bit (mono into left when right is null) and
  // band-limited in float on the 16-bit scale.
  int32_t renderFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderBandLimited(float* left, float* right, int32_t count);
  // The output starts from silence: the chips' output goes on from the
  // level they hold instead of stepping up from 0.
  void freshStart(bool bandLimited);

  int64_t lengthSamples() const;
  int64_t positionSamples() const;
  // The sample a song without looping ends at.
  int64_t endSamples() const { return lengthSamples(); }
  // From the song's start (after powerOn) to target without sound: the
  // frames written and the chip in use moved on as rendering would. The
  // exact clock runs as one call of target samples, whose last tailCount
  // samples are made into tail.
  void fastForward(int64_t target, int16_t* tail, int32_t tailCount);
  void describe(quarn_info& info) const;
  // Stops drums that play from the song's own samples (about to be freed).
  void releaseSongDrums();

  Ym2149Emulator chip;
  BandLimitedChip bandChip;

 private:
  // The clock of the profile in use: whole samples per frame in the exact
  // sound.
  FrameClock clock() const;
  bool fullClock() const;
  int32_t samplesPerFrame() const;
  // Register values and effects of frame f into a chip (either one).
  template <class Chip>
  void writeFrame(Chip& chip, const uint8_t* f);
  // YM5! effects of one frame: slot 1 a SID voice, slot 2 a digi-drum.
  template <class Chip>
  void decodeYm5Effects(Chip& chip, const uint8_t* frame);
  // YM6! effect slot decoding; the byte arguments index into frame.
  template <class Chip>
  void decodeYm6Effect(Chip& chip, const uint8_t* frame, int32_t codeByte,
                       int32_t predivisorByte, int32_t countByte);
  // The exact clock's loop of one call of count samples: frames written
  // where the call's size puts them, emit(at, n) makes samples at..at+n.
  // Returns the samples that belong to the song.
  template <class Emit>
  int64_t runExact(int64_t count, Emit emit);
  // The full sound's frame loop over either chip's render.
  template <class Render>
  int64_t runFrames(int64_t count, Render render);
  void applySettings();

  PlayState& state_;
  PlayerOptions options_;
  uint32_t clockHz_ = kDefaultClockHz;
  int32_t pan_[3][2] = {{256, 256}, {256, 256}, {256, 256}};  // 1/256, left and right
  ChipType chipType_ = ChipType::kYm2149;
  int32_t sampleInFrame_ = 0;  // exact clock: samples of the current frame played
  // Full clock: periodDone_ samples of the frame period periodLength_ are
  // done, 0 at a boundary.
  int32_t periodLength_ = 0;
  int32_t periodDone_ = 0;
  // Full clock: frames played since the period restarted from frame
  // framePos (through loops), and the fraction of a sample past the frame
  // clock's boundary at which the frame being played truly starts.
  int64_t framesPlayed_ = 0;
  uint32_t frameFraction_ = 0;
};
