// SongPlayer: holds one loaded song and renders it as signed 16-bit mono
// samples. Register dumps (YM2!/YM3!/YM3b/YM5!/YM6!) play through the embedded
// chip; tracker songs (YMT1/YMT2) are mixed in software; MIX1 loads only.
// Not thread-safe: load, unload and render must run on one thread.
#pragma once

#include <cstdint>

#include "chip/ym2149.h"
#include "effects/ac_coupling.h"
#include "effects/output_effects.h"
#include "player/digimix.h"

enum SongType : int32_t {
  kSongYm2 = 0,
  kSongYm3 = 1,
  kSongYm5 = 3,
  kSongYm6 = 4,
  kSongTracker = 32,
  kSongDigiMix = 64,
};

inline constexpr uint32_t kAttrInterleaved = 1;    // frames stored register by register
inline constexpr uint32_t kAttrSignedSamples = 2;  // MIX1 samples are signed 8-bit
inline constexpr uint32_t kAttrDrum4Bit = 4;       // YM5!/YM6! drums hold 4-bit levels

// A digi-drum of a YM5!/YM6! song or a sample of a tracker song.
struct DrumSample {
  uint32_t size = 0;          // bytes
  uint8_t* data = nullptr;    // owned, none when size is 0
  uint32_t repeatLength = 0;  // tracker only: loop length at the end, <= size
};

// One block of a MIX1 song, stored as read.
struct MixBlock {
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t repeatCount = 0;
  uint16_t rate = 0;
};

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

// The switches of the full sound. All off (the default) is the exact sound:
// mono, sample for sample as the chip and the player have always made it.
struct SoundOptions {
  int32_t sinusSid = 0;    // YM6! sinus-SID voices sound
  int32_t syncBuzzer = 0;  // YM6! sync-buzzers sound
  int32_t digiMix = 0;     // MIX1 songs play
  int32_t acCoupled = 0;   // DC-blocking output stage with fades
  int32_t stereo = 0;      // 0 mono, 1 ABC (A left, B centre, C right), 2 ACB
  int32_t separation = kDefaultSeparation;  // percent, 0 (mono) to 100

  static constexpr int32_t kDefaultSeparation = 50;
  // Every switch on, stereo ABC at the default separation.
  static SoundOptions full() { return {1, 1, 1, 1, 1, kDefaultSeparation}; }
};

class SongPlayer : public OutputEffects {
 public:
  static constexpr int kMaxVoices = 8;

  explicit SongPlayer(int32_t sampleRateHz);
  ~SongPlayer();
  SongPlayer(const SongPlayer&) = delete;
  SongPlayer& operator=(const SongPlayer&) = delete;

  // Copies the song (packed or not); data is not kept. Returns 1 when the song
  // is loaded and playable, 0 with lastError set otherwise (no song left).
  int32_t load(const void* data, uint32_t size);
  // Releases the current song; harmless when none is loaded.
  void unload();
  void rewind();
  // Looping on only for exactly 1; returns the new flag.
  int32_t setLoop(int32_t on);
  void setFrameRate(int32_t n);
  void setAttributes(uint32_t v);
  const char* setLastError(const char* text);
  // Fills count samples. Returns 1 while the song plays (or none is loaded),
  // 0 once a non-looping song has finished.
  int32_t render(int16_t* buffer, int32_t count);
  void playFrame();

  // The full sound's switches (see SoundOptions); out-of-range values are clamped.
  void setOptions(const SoundOptions& options);
  const SoundOptions& options() const { return soundOptions; }
  // True when a switch that changes the sound is on.
  bool fullSound() const;
  // frames left, right pairs into interleaved. Mono (the stereo switch off)
  // puts the mono sample on both sides. Returns how many frames belong to the
  // song: fewer than frames only when a non-looping song ends in the call, 0
  // after its end; with no song loaded, frames (of silence).
  int32_t renderStereo(int16_t* interleaved, int32_t frames);
  // Samples of the last render or renderStereo call that belonged to the song.
  int32_t lastSongSamples() const { return songSamples; }
  // Samples from the current position to the end of a non-looping song in
  // the full sound's timing; -1 when the song loops or has no known end.
  int64_t samplesToEnd() const;
  // The output stage starts again from silence with its fade-in (after a seek).
  void restartOutputStage();
  // One pass through the loaded digi-mix song at the output rate.
  int64_t digiMixLengthSamples() const { return digiMix.lengthSamples(); }

  // Loading steps.
  uint8_t* unpackLha();
  int32_t decodeSong();
  int32_t deInterleave();
  int32_t decodeTrackerSong();
  int32_t decodeDigiMixSong();

  // YM5! effects of one frame: slot 1 a SID voice, slot 2 a digi-drum.
  void decodeYm5Effects(const uint8_t* frame);
  // YM6! effect slot decoding; the byte arguments index into frame.
  void decodeYm6Effect(const uint8_t* frame, int32_t codeByte, int32_t predivisorByte,
                       int32_t countByte);

  // Tracker playback.
  void buildTrackerVolume(int32_t volumePercent);
  void deinterleaveTracker();
  void decodeTrackerFrame(TrackerVoice* trackerVoices);
  void mixTrackerVoice(TrackerVoice& voice, int16_t* buffer, int32_t count);
  void renderTracker(int16_t* buffer, int32_t count);

  int32_t finished = 0;
  Ym2149Emulator chip;
  const char* lastError = nullptr;  // constant text, not owned
  int32_t songType = 0;
  int32_t frameCount = 0;
  int32_t loopStart = 0;
  int32_t framePos = 0;
  uint32_t drumCount = 0;
  DrumSample* drums = nullptr;  // owned
  uint8_t* fileBuffer = nullptr;  // owned
  const uint8_t* frameData = nullptr;  // into fileBuffer
  int32_t loopOn = 0;
  uint32_t fileLength = 0;  // bytes
  int32_t frameRate = 0;    // frames per second
  uint32_t attributes = 0;
  int32_t musicReady = 0;
  int32_t frameStride = 0;  // bytes per frame
  int32_t sampleInFrame = 0;
  int32_t sampleRate = 0;
  char* songName = nullptr;  // owned texts
  char* songAuthor = nullptr;
  char* songComment = nullptr;
  char* formatName = nullptr;
  char* driverName = nullptr;
  uint32_t mixBlockCount = 0;
  MixBlock* mixBlocks = nullptr;  // owned
  int32_t mixPos = -1;
  int8_t* mixSamples = nullptr;  // owned
  int32_t voiceCount = 0;
  TrackerVoice voices[kMaxVoices];
  int32_t tickCountdown = 0;  // samples to the next tracker frame
  int16_t trackerVolume[64][256] = {};
  uint32_t freqShift = 0;  // YMT2: 0..15
  uint32_t mixSampleCount = 0;  // bytes in mixSamples

 private:
  // The full sound's rendering: mono into left when right is null. Returns
  // the samples that belong to the song.
  int32_t renderFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderDumpFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderTrackerFull(int16_t* left, int16_t* right, int32_t count);
  int32_t renderDigiMixFull(int16_t* left, int16_t* right, int32_t count);
  void applyPanning();

  SoundOptions soundOptions;
  int32_t songSamples = 0;
  bool outputFresh = true;  // the next full-sound sample starts from silence
  OutputEffects rightEffects;  // the right side's smoothing in stereo
  AcCoupling acStage{44100};
  DigiMix digiMix;
  uint32_t loadGeneration = 0;      // counts unloads: a new song needs digiMix set up
  uint32_t digiMixGeneration = ~0u;
  // The full sound's frame clock: whole periods of sampleRate / frameRate,
  // the remainders carried so that the frames keep the song's speed.
  int32_t periodLength = 0;   // samples of the current frame period
  int32_t periodDone = 0;     // samples of it rendered; 0 at a frame boundary
  int32_t periodRemainder = 0;
  int32_t tickRemainder = 0;  // the same for the tracker's 50 Hz tick
  int32_t trackerPan[kMaxVoices][2] = {};  // gains in 1/256, left and right
};
