// SongPlayer: holds one loaded song and renders it as signed 16-bit mono
// samples. Register dumps (YM2!/YM3!/YM3b/YM5!/YM6!) play through the embedded
// chip; tracker songs (YMT1/YMT2) are mixed in software; MIX1 loads only.
// Not thread-safe: load, unload and render must run on one thread.
#pragma once

#include <cstdint>

#include "chip/ym2149.h"
#include "effects/output_effects.h"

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
};
