// Tracker playback: up to eight sampled voices mixed in software through a
// precomputed volume table, one song frame every 882 output samples at
// 44,100 Hz (50 a second at any rate).
#include <cstdlib>
#include <cstring>

#include "player/song_player.h"
#include "songfile/song_format.h"

namespace {
constexpr int32_t kTrackerTickHz = 50;  // 882 samples at 44,100 Hz
}  // namespace

void SongPlayer::buildTrackerVolume(int32_t volumePercent) {
  for (TrackerVoice& voice : voices) voice.active = 0;
  tickCountdown = 0;
  const int32_t step = (volumePercent * 256) / (voiceCount * 100);
  for (int32_t v = 0; v < 64; v++) {
    for (int32_t b = 0; b < 256; b++) {
      trackerVolume[v][b] = static_cast<int16_t>((v * step * (b - 128)) / 64);
    }
  }
  deinterleaveTracker();
}

void SongPlayer::deinterleaveTracker() {
  if (!(attributes & kAttrInterleaved)) return;
  const size_t frames = static_cast<uint32_t>(frameCount);
  const size_t stride = static_cast<size_t>(voiceCount) * 4;
  const size_t total = frames * stride;
  uint8_t* block = static_cast<uint8_t*>(songAllocate(total > 0 ? total : 1));
  // Without the block the frames stay interleaved and the flag stays set; the
  // loader refuses the song.
  if (!block) return;
  const uint8_t* in = frameData;
  for (size_t c = 0; c < stride; c++) {
    for (size_t k = 0; k < frames; k++) block[k * stride + c] = *in++;
  }
  // frameData points into our own fileBuffer.
  std::memcpy(fileBuffer + (frameData - fileBuffer), block, total);
  std::free(block);
  setAttributes(attributes & ~kAttrInterleaved);
}

void SongPlayer::decodeTrackerFrame(TrackerVoice* trackerVoices) {
  if (framePos < 0 || framePos >= frameCount) framePos = 0;
  const uint8_t* frame = frameData + static_cast<size_t>(framePos) * voiceCount * 4;
  for (int32_t i = 0; i < voiceCount; i++) {
    const uint8_t* p = frame + i * 4;
    TrackerVoice& voice = trackerVoices[i];
    voice.frequency = p[2] * 256 + p[3];
    if (voice.frequency == 0) {
      voice.active = 0;
      continue;
    }
    voice.volume = p[1] & 0x3F;
    voice.loop = p[1] & 0x40;
    // 0xFF continues the current sample; so does a number the song has no
    // sample for.
    if (p[0] != 0xFF && p[0] < drumCount) {
      const DrumSample& sample = drums[p[0]];
      voice.active = 1;
      voice.sampleData = sample.data;
      voice.sampleSize = sample.size;
      voice.repeatLength = sample.repeatLength;
      voice.position = 0;
    }
  }
  framePos++;
  if (framePos >= frameCount) {
    if (loopOn == 0) finished = 1;
    framePos = 0;
  }
}

void SongPlayer::mixTrackerVoice(TrackerVoice& voice, int16_t* buffer, int32_t count) {
  if (!voice.active) return;
  const int16_t* row = trackerVolume[voice.volume & 63];
  const double stepExact =
      (voice.frequency * 65536.0) * static_cast<double>(1u << (freqShift & 15)) / sampleRate;
  const uint32_t step = static_cast<uint32_t>(static_cast<int64_t>(stepExact));
  const uint32_t end = voice.sampleSize * 65536u;
  const uint32_t back = voice.repeatLength * 65536u;
  if (voice.sampleSize == 0) {
    voice.active = 0;
    return;
  }
  const uint8_t* data = voice.sampleData;
  uint32_t position = voice.position;
  for (int32_t j = 0; j < count; j++) {
    buffer[j] = static_cast<int16_t>(static_cast<uint16_t>(buffer[j] + row[data[position >> 16]]));
    position += step;
    if (position >= end) {
      // A loop of no bytes cannot repeat: the voice ends like a one-shot.
      if (!voice.loop || back == 0) {
        voice.active = 0;
        voice.position = position;
        return;
      }
      // Back into the loop; a step longer than the loop wraps as often as
      // needed instead of leaving the position past the end.
      uint32_t over = position - end;
      if (over >= back) over %= back;
      position = end - back + over;
    }
  }
  voice.position = position;
}

void SongPlayer::renderTracker(int16_t* buffer, int32_t count) {
  if (count < 0) count = 0;
  int16_t* const start = buffer;
  if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count) * sizeof(int16_t));
  if (finished) return;
  do {
    if (tickCountdown == 0) {
      decodeTrackerFrame(voices);
      if (finished) {
        songSamples = static_cast<int32_t>(buffer - start);
        return;
      }
      // The remainder of rate / 50 is carried, so the song keeps its speed.
      const int32_t total = tickRemainder + sampleRate;
      tickCountdown = total / kTrackerTickHz > 0 ? total / kTrackerTickHz : 1;
      tickRemainder = total % kTrackerTickHz;
    }
    const int32_t n = tickCountdown < count ? tickCountdown : count;
    tickCountdown -= n;
    if (n > 0) {
      for (int32_t i = 0; i < voiceCount; i++) mixTrackerVoice(voices[i], buffer, n);
      buffer += n;
      count -= n;
    }
  } while (count > 0);
}
