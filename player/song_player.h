// SongPlayer: plays one Song as signed 16-bit mono samples. Register dumps
// (YM2!/YM3!/YM3b/YM5!/YM6!) play through the player's own chip; tracker songs
// (YMT1/YMT2) are mixed in software; MIX1 loads only. Separate players share
// nothing; one player is not thread-safe: call it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/ym2149.h"
#include "effects/output_effects.h"
#include "player/tracker.h"
#include "songfile/song.h"

// What a loaded song says about itself. Texts point into the player's song
// and stay valid until the next load, play or unload.
struct SongInfo {
  const char* title = "";
  const char* author = "";
  const char* comment = "";
  const char* format = "";
  const char* driver = "";
  int32_t type = 0;  // SongType
  int32_t frames = 0;
  int32_t frameRateHz = 0;
  int32_t loopFrame = 0;
  uint32_t clockHz = 0;
  uint32_t attributes = 0;
  int32_t drums = 0;    // YM5!/YM6! digi-drums
  int32_t samples = 0;  // tracker samples
  int32_t voices = 0;   // tracker voices, 3 for the chip formats, 0 for digi-mix
  int32_t blocks = 0;   // digi-mix blocks
  int32_t sampleRateHz = 0;  // the player's output rate
  int64_t lengthSamples = 0;  // one pass at the output rate
};

// Settings a player keeps by name (see quarn.h for the keys and ranges).
// Stored only: none of them changes the sound yet.
struct PlayerOptions {
  int32_t profile = 0;
  int32_t sinusSid = 0;
  int32_t syncBuzzer = 0;
  int32_t digiMix = 0;
  int32_t acCoupled = 0;
  int32_t stereo = 0;
  int32_t separation = 0;  // percent
};

class SongPlayer {
 public:
  explicit SongPlayer(int32_t sampleRateHz);
  ~SongPlayer();
  SongPlayer(const SongPlayer&) = delete;
  SongPlayer& operator=(const SongPlayer&) = delete;

  // Reads the song file (packed or not); data is not kept. Returns 1 when the
  // song is loaded and playable, 0 with lastError() set otherwise (and then no
  // song is left). Files over 64 MB are refused before anything is copied.
  int32_t load(const void* data, size_t sizeBytes);
  // Plays a song built in memory as if it had been loaded. Returns 1, or 0
  // (no song left, lastError() untouched) when its frames do not hold what its
  // counts say.
  int32_t play(Song song);
  // Releases the current song; harmless when none is loaded.
  void unload();
  // Back to the first frame. A finished song stays finished.
  void rewind();
  // Looping on only for exactly 1; returns the new flag.
  int32_t setLoop(int32_t on);
  // Fills count samples. Returns 1 while the song plays (or none is loaded),
  // 0 once a non-looping song has finished. A MIX1 song leaves the buffer's
  // samples as they were, through the output effects.
  int32_t render(int16_t* buffer, int32_t count);
  // Plays the next frame of a register dump at once, as render does at each
  // frame boundary.
  void playFrame();

  // One pass through the song in samples at the output rate: register dumps
  // frames x samples per frame, tracker songs frames x 882; 0 for MIX1 and
  // without a song.
  int64_t lengthSamples() const;
  // Samples played since the start of the song, within one pass.
  int64_t positionSamples() const;
  // Moves to positionSamples from the song's start, clamped into the song;
  // clears a finished song. Register dumps go straight to the frame: the chip
  // keeps its state, and the next frame writes its registers, so envelope and
  // noise phases are not those of a song played up to there. Tracker songs
  // render forward from the start silently. Returns 1, or 0 without a song.
  int32_t seekSamples(int64_t positionSamples);

  // The text the last refused load left; none (nullptr) before any refusal.
  // A constant text, not owned.
  const char* lastError() const { return lastError_; }
  bool loaded() const { return musicReady_ != 0; }
  bool finished() const { return finished_ != 0; }
  int32_t looping() const { return loopOn_; }
  int32_t sampleRateHz() const { return sampleRate_; }
  // The next frame to play.
  int32_t framePosition() const { return framePos_; }
  // Information on the loaded song; all zero and "" without one.
  SongInfo info() const;
  const Song& song() const { return song_; }
  const Ym2149Emulator& chip() const { return chip_; }
  OutputEffects& effects() { return effects_; }
  const OutputEffects& effects() const { return effects_; }
  PlayerOptions& options() { return options_; }
  const PlayerOptions& options() const { return options_; }

 private:
  int32_t samplesPerFrame() const;
  // YM5! effects of one frame: slot 1 a SID voice, slot 2 a digi-drum.
  void decodeYm5Effects(const uint8_t* frame);
  // YM6! effect slot decoding; the byte arguments index into frame.
  void decodeYm6Effect(const uint8_t* frame, int32_t codeByte, int32_t predivisorByte,
                       int32_t countByte);
  void decodeTrackerFrame();
  void renderTracker(int16_t* buffer, int32_t count);
  // Stops chip drums that play from the current song's samples.
  void releaseSongDrums();

  OutputEffects effects_;
  Ym2149Emulator chip_;
  Song song_;
  TrackerMixer tracker_;
  PlayerOptions options_;
  const char* lastError_ = nullptr;  // constant text, not owned
  int32_t sampleRate_ = 0;  // Hz
  int32_t musicReady_ = 0;
  int32_t finished_ = 0;
  int32_t loopOn_ = 0;
  int32_t framePos_ = 0;
  int32_t sampleInFrame_ = 0;  // samples of the current frame already played
  int32_t mixPos_ = -1;        // MIX1 block being played, -1 before the first
};
