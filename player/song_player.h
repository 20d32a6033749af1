// SongPlayer: plays one Song as signed 16-bit samples at any output rate.
// Register dumps (YM2!/YM3!/YM3b/YM5!/YM6!) play through the player's own
// chip; tracker songs (YMT1/YMT2) are mixed in software. The exact sound (the
// default) is mono and plays no MIX1 song; the full sound (PlayerOptions)
// adds the sinus-SID and sync-buzzer voices, digi-mix songs, stereo and an
// AC-coupled output stage. Separate players share nothing; one player is not
// thread-safe: call it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chip/bandlimited_chip.h"
#include "chip/ym2149.h"
#include "effects/ac_coupling.h"
#include "effects/output_effects.h"
#include "player/digimix.h"
#include "player/tracker.h"
#include "quarn/quarn.h"
#include "songfile/song.h"

// The full sound's switches (quarn.h names them as option keys). All zero is
// the exact sound: mono, sample for sample as the chip has always made it.
struct PlayerOptions {
  int32_t profile = 0;     // 0 exact, 1 full: the profile these were set from
  int32_t sinusSid = 0;    // YM6! sinus-SID voices sound
  int32_t syncBuzzer = 0;  // YM6! sync-buzzers sound
  int32_t digiMix = 0;     // MIX1 songs play
  int32_t acCoupled = 0;   // DC-blocking output stage with fade-in and fade-out
  int32_t stereo = 0;      // 0 mono, 1 ABC (A left, B centre, C right), 2 ACB
  int32_t separation = 0;  // percent: 0 both sides alike, 100 hard left and right
  int32_t bandLimited = 0;  // every level change band-limited at its exact time, in float
  // Not a sound of its own but the listener's: kept when a profile is chosen.
  int32_t mute = 0;  // bit k silences chip channel k (A, B, C) or tracker voice k

  static constexpr int32_t kFullSeparation = 50;
  // Every switch on, stereo ABC at 50 % separation.
  static PlayerOptions full() { return {1, 1, 1, 1, 1, 1, kFullSeparation, 1}; }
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
  // the 16-bit calls round and clip it; otherwise these convert the 16-bit
  // sound.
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
  // Information on the loaded song; all zero and "" without one. Texts point
  // into the player's song and stay valid until the next load, play or unload.
  quarn_info info() const;
  const Song& song() const { return song_; }
  const Ym2149Emulator& chip() const { return chip_; }
  OutputEffects& effects() { return effects_; }
  const OutputEffects& effects() const { return effects_; }
  const PlayerOptions& options() const { return options_; }
  // Sets every switch; out-of-range values are clamped.
  void setOptions(const PlayerOptions& options);
  // The full sound's frame clock runs for it and for stereo.
  bool fullClock() const { return fullSound() || options_.stereo != 0; }
  // True when a switch that changes the sound is on.
  bool fullSound() const {
    return options_.sinusSid || options_.syncBuzzer || options_.digiMix || options_.acCoupled ||
           options_.bandLimited;
  }
  // The output stage starts again from silence, with its fade-in.
  void restartOutputStage();

 private:
  // The full sound: mono into left when right is null. Returns the samples
  // that belong to the song.
  int32_t renderFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderDumpFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderTrackerFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderDigiMixFull(int16_t* left, int16_t* right, int32_t count);
  // The band-limited full sound in float, in the 16-bit scale; mono into
  // left when right is null. Returns the samples that belong to the song.
  int32_t renderBandLimited(float* left, float* right, int32_t count);
  int32_t renderDumpBandLimited(float* left, float* right, int32_t count);
  int32_t renderTrackerBandLimited(float* left, float* right, int32_t count);
  int32_t renderDigiMixBandLimited(float* left, float* right, int32_t count);
  // The 16-bit calls over renderBandLimited.
  int32_t renderBandLimited16(int16_t* left, int16_t* right, int32_t count);
  // Register values and effects of frame f into chip (the exact one or the
  // band-limited one).
  template <class Chip>
  void writeFrame(Chip& chip, const uint8_t* f);
  void applyPanning();
  // Where frame k of a register dump starts in the full sound, and where
  // tracker tick k starts at any rate.
  int64_t frameStart(int64_t k) const;
  int64_t tickStart(int64_t k) const;
  // Samples of the tracker tick of the frame just read.
  int32_t tickLength() const;
  // Samples left to a non-looping song's end from here; -1 when it loops.
  int64_t samplesToEnd() const;

  int32_t samplesPerFrame() const;
  // YM5! effects of one frame: slot 1 a SID voice, slot 2 a digi-drum.
  template <class Chip>
  void decodeYm5Effects(Chip& chip, const uint8_t* frame);
  // YM6! effect slot decoding; the byte arguments index into frame.
  template <class Chip>
  void decodeYm6Effect(Chip& chip, const uint8_t* frame, int32_t codeByte,
                       int32_t predivisorByte, int32_t countByte);
  void decodeTrackerFrame();
  void renderTracker(int16_t* buffer, int32_t count);
  // floatScratch_ holds at least samples; false when memory runs out.
  bool growScratch(int64_t samples);
  // Adds n samples of every tracker voice into buffer; muted voices move on
  // unheard.
  void mixTrackerVoices(int16_t* buffer, int32_t n);
  // Stops chip drums that play from the current song's samples.
  void releaseSongDrums();

  OutputEffects effects_;
  Ym2149Emulator chip_;
  BandLimitedChip bandChip_;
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

  int32_t songSamples_ = 0;
  OutputEffects rightEffects_;  // the right side's smoothing in stereo
  AcCoupling acStage_{44100};
  DigiMix digiMix_;
  bool outputFresh_ = true;  // the next full-sound sample starts from silence
  // The full sound's frame clock: frame k of a register dump plays from
  // frameStart(k); periodDone_ samples of the current one are done, 0 at a
  // boundary.
  int32_t periodLength_ = 0;
  int32_t periodDone_ = 0;
  int32_t trackerPan_[kMaxTrackerVoices][2] = {};  // gains in 1/256, left and right
  std::vector<int16_t> floatScratch_;  // the 16-bit render the float calls convert
};
