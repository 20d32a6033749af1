// SongPlayer: plays one Song as signed 16-bit samples at any output rate.
// Register dumps (YM2!/YM3!/YM3b/YM5!/YM6!, VTX, PSG) play through the
// player's own chip; tracker songs (YMT1/YMT2) are mixed in software; AY
// files run their songs' Z80 code, which writes the same chip. The exact sound (the
// default) is mono and plays no MIX1 song; the full sound (PlayerOptions)
// adds the sinus-SID and sync-buzzer voices, digi-mix songs, stereo, an
// AC-coupled output stage and band-limiting, made in float. Separate players share nothing; one player is not
// thread-safe: call it from one thread at a time.
//
// Each song kind has its renderer (DumpRenderer, TrackerRenderer,
// DigiMixRenderer, AyRenderer) with the same operations; the player keeps the options,
// the place in the song (PlayState) and the output stage, and hands every
// call to the renderer of the loaded song's kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chip/ym2149.h"
#include "effects/ac_coupling.h"
#include "effects/output_effects.h"
#include "player/ay_renderer.h"
#include "player/digimix.h"
#include "player/dump_renderer.h"
#include "player/play_state.h"
#include "player/tracker.h"
#include "quarn/quarn.h"
#include "songfile/song.h"

class SongPlayer {
 public:
  explicit SongPlayer(int32_t sampleRateHz);
  ~SongPlayer();
  SongPlayer(const SongPlayer&) = delete;
  SongPlayer& operator=(const SongPlayer&) = delete;

  // Reads the song file (packed or not); data is not kept. Returns 1 when the
  // song is loaded and playable, 0 with lastError() set otherwise (and then no
  // song is left). Files over 64 MB are refused before anything is copied.
  // The lenient option decides how strictly the file is read.
  // member: SongReadOptions::member, the song member of an archive to take.
  int32_t load(const void* data, size_t sizeBytes, int32_t member = -1);
  // Plays a song built in memory as if it had been loaded. Returns 1, or 0
  // (no song left, lastError() untouched) when its frames do not hold what its
  // counts say.
  int32_t play(Song song);
  // Releases the current song; harmless when none is loaded.
  void unload();
  // Back to the song's start as a fresh load plays it (a finished song plays
  // again): the chips, the voices and the output stage as new.
  void rewind();
  // Looping on only for exactly 1; returns the new flag.
  int32_t setLoop(int32_t on);
  // Fills count samples. Returns 1 while the song plays (or none is loaded),
  // 0 once a non-looping song has finished. In the exact sound a MIX1 song
  // leaves the buffer's samples as they were, through the output effects.
  // Mono in the full sound is the chip's mono mix (stereo at 0 %).
  int32_t render(int16_t* buffer, int32_t count);
  // frames left, right pairs into interleaved. Without the stereo switch both
  // sides carry the mono sample. Returns how many frames belong to the song:
  // fewer than frames only when a non-looping song ends in the call, 0 after
  // its end; frames (of silence) without a song.
  int32_t renderStereo(int16_t* interleaved, int32_t frames);
  // render and renderStereo as float, full scale +-1.0 for the 16-bit +-32768,
  // with the same returns. With band-limiting the sound is made in float and
  // the 16-bit calls round and clip it; otherwise it is made in 16-bit and
  // the float calls scale it. The four calls share one path.
  int32_t renderFloat(float* buffer, int32_t count);
  int32_t renderStereoFloat(float* interleaved, int32_t frames);
  // Samples of the last render or renderStereo call that belonged to the song.
  int32_t lastSongSamples() const { return songSamples_; }
  // Plays the next frame of a register dump at once, as render does at each
  // frame boundary.
  void playFrame();

  // One pass through the song in samples at the output rate: register dumps
  // frames x samples per frame (in the full sound sampleRate / frameRate with
  // its remainder carried), tracker songs frames x rate / 50 (882 at
  // 44,100 Hz; without looping the last frame is read but not heard);
  // MIX1 songs every block's plays in the full sound, 0 in the exact sound;
  // 0 without a song.
  int64_t lengthSamples() const;
  // Samples played since the start of the song, within one pass.
  int64_t positionSamples() const;
  // Moves to positionSamples from the song's start, clamped into the song;
  // clears a finished song. From a rewind, every frame up to there is played
  // without sound, so the samples that follow are those of playing up to
  // there (the exact clock as one call of positionSamples samples); the full
  // sound's output stage fades in again. Returns 1, or 0 without a song.
  int32_t seekSamples(int64_t positionSamples);

  // The songs the loaded file holds (1 but for AY files; 0 without a song),
  // and the one playing, 0-based.
  int32_t subsongCount() const;
  int32_t currentSubsong() const;
  // Plays song index (0 .. subsongCount() - 1) from its beginning, as a
  // fresh load would: its title, length and place from then on. An index
  // out of range does nothing.
  void selectSubsong(int32_t index);

  // The text the last refused load left; none (nullptr) before any refusal.
  // A constant text, not owned.
  const char* lastError() const { return lastError_; }
  bool loaded() const { return musicReady_ != 0; }
  bool finished() const { return state_.finished != 0; }
  int32_t looping() const { return state_.loopOn; }
  int32_t sampleRateHz() const { return sampleRate_; }
  // The next frame to play.
  int32_t framePosition() const { return state_.framePos; }
  // Information on the loaded song; all zero and "" without one. Texts point
  // into the player's song and stay valid until the next load, play or unload.
  quarn_info info() const;
  const Song& song() const { return song_; }
  const Ym2149Emulator& chip() const { return dump_.chip; }
  const BandLimitedChip& bandLimitedChip() const { return dump_.bandChip; }
  BandLimitedChip& bandLimitedChip() { return dump_.bandChip; }
  OutputEffects& effects() { return effects_; }
  const OutputEffects& effects() const { return effects_; }
  const PlayerOptions& options() const { return options_; }
  // Sets every switch; out-of-range values are clamped.
  void setOptions(const PlayerOptions& options);
  bool fullClock() const { return options_.fullClock(); }
  bool fullSound() const { return options_.fullSound(); }
  // The output stage starts again from silence, with its fade-in.
  void restartOutputStage();

 private:
  // What a seek in the full sound plays unheard before its target: the
  // output stage's high-pass settles within it to -60 dB and far below.
  static constexpr int32_t kPrerollMs = 250;
  // samples of the full sound rendered and dropped, in stereo when it is on.
  void prerollFull(int64_t samples);
  // Back to the first frame and the output stage from silence, keeping what
  // a load keeps (the exact clock's place within a frame, the chips).
  void restartPlace();
  // f(renderer) with the renderer of the loaded song's kind.
  template <class F>
  decltype(auto) withRenderer(F&& f);
  template <class F>
  decltype(auto) withRenderer(F&& f) const;
  // The full sound: mono into left when right is null. Returns the samples
  // that belong to the song.
  int32_t renderFull(int16_t* left, int16_t* right, int32_t count);
  // The band-limited full sound in float, in the 16-bit scale; mono into
  // left when right is null. Returns the samples that belong to the song.
  int32_t renderBandLimited(float* left, float* right, int32_t count);
  // The one path of the four render calls, 16-bit or float, mono or pairs
  // (interleaved): the sound in use made in chunks (the exact sound's call
  // whole, its frames falling where the call's size puts them) and written
  // as Sample. Returns the frames that belong to the song.
  template <class Sample>
  int32_t renderCall(Sample* out, int32_t frames, bool pair);
  template <class Sample>
  int32_t renderExactCall(Sample* out, int32_t frames, bool pair);
  void applyPanning();
  // The chip option, or the song's own chip, to both chips.
  void applyChipType();
  // The stereo layout in effect: stereo's, or the song's own where it has
  // one and the caller has not chosen.
  int32_t stereoLayout() const;
  // Samples left to a non-looping song's end from here; -1 when it loops.
  int64_t samplesToEnd() const;

  OutputEffects effects_;
  PlayerOptions options_;
  Song song_;
  PlayState state_;
  DumpRenderer dump_;
  TrackerRenderer tracker_;
  DigiMixRenderer digiMix_;
  AyRenderer ay_;
  const char* lastError_ = nullptr;  // constant text, not owned
  int32_t sampleRate_ = 0;  // Hz
  int32_t musicReady_ = 0;

  int32_t songSamples_ = 0;
  OutputEffects rightEffects_;  // the right side's smoothing in stereo
  AcCoupling acStage_{44100};
  bool outputFresh_ = true;  // the next full-sound sample starts from silence
};

template <class F>
decltype(auto) SongPlayer::withRenderer(F&& f) {
  if (song_.isAy()) return f(ay_);
  if (song_.isTracker()) return f(tracker_);
  if (song_.isDigiMix()) return f(digiMix_);
  return f(dump_);
}

template <class F>
decltype(auto) SongPlayer::withRenderer(F&& f) const {
  if (song_.isAy()) return f(ay_);
  if (song_.isTracker()) return f(tracker_);
  if (song_.isDigiMix()) return f(digiMix_);
  return f(dump_);
}
