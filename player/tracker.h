// The tracker mixer: up to eight sampled voices summed in software through a
// precomputed volume table. SongPlayer decodes the frames and steps the voices
// through it; nothing here knows the song.
#pragma once

#include <cstdint>

#include "songfile/song.h"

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

struct TrackerMixer {
  // Fills the volume table for voiceCount (1..8) voices at volumePercent and
  // silences every voice.
  void setUp(int32_t voices, int32_t volumePercent = 100);
  // Adds count samples of voice into buffer at sampleRateHz; the voice ends
  // (active 0) after the last byte of a one-shot sample.
  void mixVoice(TrackerVoice& voice, int16_t* buffer, int32_t count) const;

  int16_t volume[64][256] = {};  // [voice volume][sample byte]
  TrackerVoice voices[kMaxTrackerVoices];
  int32_t voiceCount = 0;
  uint32_t freqShift = 0;  // YMT2: 0..15
  int32_t sampleRateHz = 44100;
  int32_t tickCountdown = 0;  // samples to the next tracker frame
};
