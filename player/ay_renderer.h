// The renderer of AY files: each song is a Z80 program that AyMachine runs
// one 1/50 s frame at a time (frame k starting at sample k x rate / 50), and
// every register write it makes reaches the chip at its own T-state within
// the frame (t / 3,545,400 s after the frame's start: the machine's 70,908
// T-states fill the 1/50 s): on the output grid at the nearest sample, in
// the band-limited sound at its exact time between samples. The Spectrum's beeper is a fourth voice
// beside the chip's three: a square of one channel's full level, centred,
// band-limited like the chip in the band-limited sound (its own BandStep
// signal, its edges at their exact times), a plain square on the grid.
//
// A song lasts its length from the file (or the player's default length when
// the file gives 0) and then its fade, over which the full sound (not the
// exact one) fades linearly to silence; looping starts the song again from
// its beginning, as a fresh load, with no fade. The songs play through the
// dump renderer's two chips, which hold the player's settings (chip type,
// levels, pan, mute); the machine (64 KB of Z80 memory) exists only while an
// AY song is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chip/band_step.h"
#include "player/dump_renderer.h"
#include "player/play_state.h"
#include "quarn/quarn.h"
#include "songfile/ay_machine.h"

class AyRenderer {
 public:
  // The beeper's full level, that of one chip channel at its loudest on the
  // 16-bit scale.
  static constexpr float kBeeperLevel = 32767.0f / 3.0f;
  // Mute bit of the beeper (bits 0-2 are the chip's channels).
  static constexpr int32_t kBeeperMuteBit = 8;

  AyRenderer(PlayState& state, DumpRenderer& chips);
  AyRenderer(const AyRenderer&) = delete;
  AyRenderer& operator=(const AyRenderer&) = delete;

  // An AY song was loaded: song subsong (0-based) from its beginning; the
  // chips are fresh.
  void start(size_t subsong);
  // No AY song any more: the machine is let go.
  void stop();
  size_t subsong() const { return subsong_; }
  // The song played from the next powerOn.
  void select(size_t subsong);
  // The selected song from its beginning, as a fresh load (after the chips'
  // own powerOn): a fresh machine, whose first frame runs at once so that
  // the machine (and the chip clock) is known before anything is heard.
  void powerOn();
  void setOptions(const PlayerOptions& options) { options_ = options; }

  int32_t renderExact(int16_t* buffer, int32_t count);
  int32_t renderExact(ExactPieces& out, int32_t count);
  int32_t renderFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderBandLimited(float* left, float* right, int32_t count);
  void freshStart(bool bandLimited);

  // The song's length and fade, in samples at the output rate.
  int64_t lengthSamples() const;
  int64_t positionSamples() const { return pos_; }
  int64_t endSamples() const { return lengthSamples(); }
  // From the song's start (after powerOn) to target without sound: the
  // machine runs every frame and the chip in use takes each write and skips
  // the samples between; the exact clock's last tailCount samples are made
  // into tail.
  void fastForward(int64_t target, int16_t* tail, int32_t tailCount);
  void describe(quarn_info& info) const;

  // The selected song's frames: its length (or the default) and its fade.
  int64_t songFrames() const;
  int64_t fadeFrames() const;
  uint32_t chipClockHz() const { return ayChipClockHz(kind_); }

 private:
  // A write of the current frame, at sample + fraction / 2^32 of the pass
  // (its exact time), and at grid, the nearest sample; both within the frame.
  // changes: whether it can change the sound (a new value, or an envelope
  // restart); the band-limited chip's render stops only for those.
  struct TimedWrite {
    int64_t sample;
    int64_t grid;
    uint32_t fraction;
    uint8_t reg;
    uint8_t value;
    bool changes;
  };
  FrameClock clock() const { return FrameClock(state_.sampleRate, kZxFrameRateHz); }
  // Runs the next frame (or takes the one powerOn ran) into writes_; at the
  // song's end loops or finishes and returns false.
  bool startFrame();
  void runMachineFrame();
  // Both chips at the clock of the machine the tune showed.
  void setKind(AyMachineKind kind);
  // The fade's first sample and the song's end, for fadeGain.
  struct FadeSpan {
    int64_t start;
    int64_t end;
  };
  FadeSpan fadeSpan() const;
  // The frame's writes due at pos_ into both chips (so that a change of
  // profile finds the song's registers in either) and the grid beeper: at
  // their exact time in the band-limited chip when band, else at the
  // nearest sample.
  void applyDue(bool band);
  int64_t writeSample(const TimedWrite& w, bool band) const { return band ? w.sample : w.grid; }
  // The next write the render stops for from next_, or writes_.size().
  size_t nextStop(bool band) const;
  // The loop of every render: count samples from pos_, emit(at, n) making
  // samples pos_ .. pos_ + n (n within one frame, up to the next write, at
  // most a BandStep block) into the call's at .. at + n. Returns the samples
  // that belong to the song.
  template <class Emit>
  int64_t run(int64_t count, bool band, Emit emit);
  // The band-limited beeper's edges before sample end into its signal (or
  // only its level when skipping); whether any went in.
  bool beeperEdges(int64_t end, bool silent);
  // The beeper's signal holds its level from now on.
  void settleBeeper();
  // Grid samples: the beeper added, the fade applied.
  void finishGrid(int16_t* out, int32_t n, int64_t from) const;
  void finishBand(float* out, const float* beeper, int32_t n, int64_t from) const;
  // The full sound's fade gain at sample p; 1 before the fade.
  static float fadeGain(const FadeSpan& fade, int64_t p);
  bool fading() const;

  PlayState& state_;
  DumpRenderer& chips_;
  PlayerOptions options_;
  std::unique_ptr<AyMachine> machine_;
  size_t subsong_ = 0;
  AyMachineKind kind_ = AyMachineKind::kUndecided;  // the chips' clock follows it
  // The machine the first frames of the selected song showed.
  AyMachineKind probedKind_ = AyMachineKind::kUndecided;
  bool probed_ = false;
  std::vector<AyRegisterWrite> raw_;
  std::vector<TimedWrite> writes_;
  size_t next_ = 0;         // the first write not yet in the chips
  size_t nextBeeper_ = 0;   // the first beeper write not yet in the band-limited signal
  bool frameHeld_ = false;  // writes_ of frame 0, run by powerOn
  int64_t frame_ = 0;       // the next frame to run
  int64_t pos_ = 0;         // samples played within the pass
  int64_t frameEnd_ = 0;    // the sample the current frame ends at
  // Each register's value as the song last wrote it, -1 before any write.
  int32_t written_[Ym2149Emulator::kRegisterCount] = {};
  bool gridBeeperHigh_ = false;
  bool bandBeeperHigh_ = false;
  std::unique_ptr<BandStepBuffer> beeper_;  // with the machine
  int64_t beeperQuiet_ = 0;  // samples of the signal made since its last edge
};
