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
  void rewind();
  // Writes the next frame into the chip in use, as the frame clock does at
  // each frame boundary; past the last frame loops or finishes.
  void playFrame();

  // The exact sound: count samples (chip output, smoothed), the frames where
  // the calls' sizes put them. Returns the samples that belong to the song.
  int32_t renderExact(int16_t* buffer, int32_t count);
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
  void seek(int64_t target);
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
  // The full sound's frame loop over either chip's render.
  template <class Render>
  int32_t runFrames(int32_t count, Render render);

  PlayState& state_;
  int32_t sampleInFrame_ = 0;  // exact clock: samples of the current frame played
  // Full clock: periodDone_ samples of the frame period periodLength_ are
  // done, 0 at a boundary.
  int32_t periodLength_ = 0;
  int32_t periodDone_ = 0;
};
