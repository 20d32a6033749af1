// What the renderers of the song kinds share with the player: the song, the
// options and the place in the song, and the one frame clock they all count
// output samples by.
#pragma once

#include <algorithm>
#include <cstdint>

#include "songfile/song.h"

// The full sound's switches (quarn.h names them as option keys). All zero is
// the exact sound: mono, sample for sample as the chip has always made it.
struct PlayerOptions {
  int32_t profile = 0;     // 0 exact, 1 full: the profile these were set from
  int32_t sinusSid = 0;    // YM6! sinus-SID voices sound
  int32_t syncBuzzer = 0;  // YM6! sync-buzzers sound
  int32_t digiMix = 0;     // MIX1 songs play
  int32_t acCoupled = 0;   // DC-blocking output stage with fade-in and fade-out
  int32_t stereo = 0;      // StereoLayout: 0 mono, 1 ABC (A left, B centre, C right) .. 6 CBA
  int32_t separation = 0;  // percent: 0 both sides alike, 100 hard left and right
  int32_t bandLimited = 0;  // every level change band-limited at its exact time, in float
  int32_t lenient = 0;      // the next load also reads files other writers store
  // Not a sound of its own but the listener's: kept when a profile is chosen.
  int32_t mute = 0;  // bit k silences chip channel k (A, B, C) or tracker voice k
  int32_t chip = 0;  // 0 the song's own, 1 YM2149, 2 AY-3-8910
  // In stereo, a song that gives its own layout (VTX) plays in it rather than
  // in stereo's; off once a caller chooses the layout.
  int32_t songLayout = 0;
  // The listener's too: how long a song plays whose file gives no length
  // (AY files), in seconds.
  int32_t defaultLengthS = kDefaultLengthS;

  static constexpr int32_t kDefaultLengthS = 180;
  static constexpr int32_t kMaxDefaultLengthS = 86400;

  static constexpr int32_t kFullSeparation = 50;
  // Every switch on, stereo ABC (or the song's own) at 50 % separation,
  // lenient loading.
  static PlayerOptions full() {
    PlayerOptions o{1, 1, 1, 1, 1, 1, kFullSeparation, 1, 1};
    o.songLayout = 1;
    return o;
  }
  // True when a switch that changes the sound is on.
  bool fullSound() const { return sinusSid || syncBuzzer || digiMix || acCoupled || bandLimited; }
  // The full sound's frame clock runs for it and for stereo.
  bool fullClock() const { return fullSound() || stereo != 0; }
};

// The player's song and place in it; the player owns it, the renderer of the
// song's kind reads the song and moves the place. Options reach the
// renderers when they change (setOptions).
struct PlayState {
  const Song* song = nullptr;
  int32_t sampleRate = 0;  // Hz
  int32_t loopOn = 0;
  int32_t framePos = 0;  // the next frame to play or read
  int32_t finished = 0;
};

// Takes the exact sound of one render call in pieces: the renderer makes at
// most `size` samples into `buffer`, then hands them over with take(at, n),
// at being the piece's first sample within the call. The call's frames fall
// as in one piece.
class ExactPieces {
 public:
  ExactPieces(int16_t* buffer, int32_t size) : buffer(buffer), size(size) {}
  virtual void take(int64_t at, int32_t n) = 0;

  int16_t* const buffer;
  const int32_t size;

 protected:
  ~ExactPieces() = default;
};

// Where frame (or tracker tick) k starts, in output samples:
// k x perFrame / divisor. The exact profile counts whole samples per frame
// (rate / frame rate, truncated, divisor 1); the full profile and the tracker
// carry the remainder (rate over the frame rate), so that songs keep their
// speed at every rate.
class FrameClock {
 public:
  FrameClock(int64_t perFrame, int64_t divisor)
      : perFrame_(perFrame), divisor_(divisor > 0 ? divisor : 1) {}
  int64_t start(int64_t k) const { return k * perFrame_ / divisor_; }
  // How far past sample start(k) frame k truly starts, in 1 / 2^32 of a
  // sample (rounded down): the band-limited sound starts it there.
  uint32_t startFraction(int64_t k) const {
    return static_cast<uint32_t>(((static_cast<uint64_t>(k * perFrame_ % divisor_)) << 32) /
                                 static_cast<uint64_t>(divisor_));
  }
  // Samples of frame k, at least 1.
  int32_t length(int64_t k) const {
    return static_cast<int32_t>(std::max<int64_t>(1, start(k + 1) - start(k)));
  }
  // The frame that holds sample (the last one starting at or before it).
  int64_t frameAt(int64_t sample) const {
    int64_t k = perFrame_ > 0 ? sample * divisor_ / perFrame_ : 0;
    while (k > 0 && start(k) > sample) --k;
    while (perFrame_ > 0 && start(k + 1) <= sample) ++k;
    return k;
  }

 private:
  int64_t perFrame_;
  int64_t divisor_;
};
