// Tracker playback: up to eight sampled voices mixed in software through a
// precomputed volume table, one song frame every 882 output samples at
// 44,100 Hz (50 frames a second at any rate).
#include "player/tracker.h"

#include <algorithm>
#include <cstring>

#include "chip/band_step.h"
#include "player/song_player.h"

void TrackerMixer::setUp(int32_t voices, int32_t volumePercent) {
  for (TrackerVoice& voice : this->voices) voice.active = 0;
  tickCountdown = 0;
  voiceCount = voices;
  const int32_t step = voices > 0 ? (volumePercent * 256) / (voices * 100) : 0;
  for (int32_t v = 0; v < 64; v++) {
    for (int32_t b = 0; b < 256; b++) {
      volume[v][b] = static_cast<int16_t>((v * step * (b - 128)) / 64);
    }
  }
}

void TrackerMixer::mixVoice(TrackerVoice& voice, int16_t* buffer, int32_t count) const {
  if (!voice.active) return;
  const int16_t* row = volume[voice.volume & 63];
  const double stepExact =
      (voice.frequency * 65536.0) * static_cast<double>(1u << (freqShift & 15)) / sampleRateHz;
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

SincResampler::SincResampler() {
  // Each phase's weights sum to 1, so that a constant stays constant.
  for (int p = 0; p <= kPhases; ++p) {
    const double frac = static_cast<double>(p) / kPhases;
    double weight[kTaps];
    double sum = 0;
    for (int j = 0; j < kTaps; ++j) {
      weight[j] = kaiserSinc(j - kHalf + 1 - frac, kCutoff, kHalf, kBeta);
      sum += weight[j];
    }
    for (int j = 0; j < kTaps; ++j) phases_[p][j] = static_cast<float>(weight[j] / sum);
  }
  for (int g = 0; g < 2 * kHalf * kFine + 2; ++g) {
    fine_[g] = static_cast<float>(kaiserSinc(static_cast<double>(g) / kFine - kHalf, kCutoff, kHalf, kBeta));
  }
}

const SincResampler& SincResampler::get() {
  static const SincResampler table;
  return table;
}

void SincResampler::weights(float frac, float* out) const {
  const float x = frac * kPhases;
  int p = static_cast<int>(x);
  if (p >= kPhases) p = kPhases - 1;
  const float w = x - static_cast<float>(p);
  for (int j = 0; j < kTaps; ++j) out[j] = phases_[p][j] + w * (phases_[p + 1][j] - phases_[p][j]);
}

float SincResampler::stretched(float t, float s) const {
  const float x = (t / s + kHalf) * kFine;
  if (x <= 0.0f || x >= 2 * kHalf * kFine) return 0.0f;
  const int g = static_cast<int>(x);
  const float w = x - static_cast<float>(g);
  return (fine_[g] + w * (fine_[g + 1] - fine_[g])) / s;
}

void TrackerMixer::mixVoiceSinc(TrackerVoice& voice, float* buffer, int32_t count) const {
  if (!voice.active) return;
  const int16_t* row = volume[voice.volume & 63];
  const double stepExact =
      (voice.frequency * 65536.0) * static_cast<double>(1u << (freqShift & 15)) / sampleRateHz;
  const uint32_t step = static_cast<uint32_t>(static_cast<int64_t>(stepExact));
  const uint32_t end = voice.sampleSize * 65536u;
  const uint32_t back = voice.repeatLength * 65536u;
  if (voice.sampleSize == 0) {
    voice.active = 0;
    return;
  }
  const uint8_t* data = voice.sampleData;
  const int64_t size = voice.sampleSize;
  const int64_t loopFrom = size - voice.repeatLength;
  const bool loops = voice.loop && back != 0;
  // Sample i as the voice hears it: silence before the start and after the
  // end of a one-shot, the loop again after the end of a looping sample.
  auto at = [&](int64_t i) -> float {
    if (i < 0) return 0.0f;
    if (i >= size) {
      if (!loops) return 0.0f;
      i = loopFrom + (i - size) % voice.repeatLength;
    }
    return row[data[i]];
  };
  const SincResampler& sinc = SincResampler::get();
  const float stretch = std::min<float>(SincResampler::kMaxStretch, std::max(1.0f, step / 65536.0f));
  uint32_t position = voice.position;
  float w[SincResampler::kTaps];
  for (int32_t j = 0; j < count; j++) {
    const int64_t i = position >> 16;
    const float frac = static_cast<float>(position & 0xFFFF) * (1.0f / 65536.0f);
    float sum = 0.0f;
    if (stretch <= 1.0f) {
      sinc.weights(frac, w);
      const int64_t first = i - SincResampler::kHalf + 1;
      if (first >= 0 && first + SincResampler::kTaps <= size) {
        const uint8_t* d = data + first;
        for (int t = 0; t < SincResampler::kTaps; ++t) sum += w[t] * row[d[t]];
      } else {
        for (int t = 0; t < SincResampler::kTaps; ++t) sum += w[t] * at(first + t);
      }
    } else {
      const int32_t reach = static_cast<int32_t>(SincResampler::kHalf * stretch);
      for (int64_t k = i - reach + 1; k <= i + reach; ++k) {
        sum += sinc.stretched(static_cast<float>(k - i) - frac, stretch) * at(k);
      }
    }
    buffer[j] += sum;
    position += step;
    if (position >= end) {
      if (!voice.loop || back == 0) {
        voice.active = 0;
        voice.position = position;
        return;
      }
      uint32_t over = position - end;
      if (over >= back) over %= back;
      position = end - back + over;
    }
  }
  voice.position = position;
}

void SongPlayer::decodeTrackerFrame() {
  const int32_t frameCount = song_.frameCount;
  if (framePos_ < 0 || framePos_ >= frameCount) framePos_ = 0;
  const uint8_t* frame = song_.frames.data() + static_cast<size_t>(framePos_) * song_.frameStride;
  const uint32_t sampleCount = static_cast<uint32_t>(song_.drums.size());
  for (int32_t i = 0; i < tracker_.voiceCount; i++) {
    const uint8_t* p = frame + i * 4;
    TrackerVoice& voice = tracker_.voices[i];
    voice.frequency = p[2] * 256 + p[3];
    if (voice.frequency == 0) {
      voice.active = 0;
      continue;
    }
    voice.volume = p[1] & 0x3F;
    voice.loop = p[1] & 0x40;
    // 0xFF continues the current sample; so does a number the song has no
    // sample for.
    if (p[0] != 0xFF && p[0] < sampleCount) {
      const SongSample& sample = song_.drums[p[0]];
      voice.active = 1;
      voice.sampleData = sample.data.data();
      voice.sampleSize = static_cast<uint32_t>(sample.data.size());
      voice.repeatLength = sample.repeatLength;
      voice.position = 0;
    }
  }
  framePos_++;
  if (framePos_ >= frameCount) {
    if (loopOn_ == 0) finished_ = 1;
    framePos_ = 0;
  }
}

int32_t SongPlayer::tickLength() const {
  // The frame just read; framePos wraps to 0 after the last one.
  const int64_t decoded = (framePos_ == 0 ? song_.frameCount : framePos_) - 1;
  return static_cast<int32_t>(std::max<int64_t>(1, tickStart(decoded + 1) - tickStart(decoded)));
}

void SongPlayer::mixTrackerVoices(int16_t* buffer, int32_t n) {
  const int32_t voices = std::min(tracker_.voiceCount, kMaxTrackerVoices);
  for (int32_t i = 0; i < voices; i++) {
    if (!(options_.mute >> i & 1)) {
      tracker_.mixVoice(tracker_.voices[i], buffer, n);
      continue;
    }
    int16_t unheard[1024];
    for (int32_t done = 0; done < n; done += 1024) {
      const int32_t part = std::min<int32_t>(1024, n - done);
      tracker_.mixVoice(tracker_.voices[i], unheard, part);
    }
  }
}

void SongPlayer::renderTracker(int16_t* buffer, int32_t count) {
  if (count < 0) count = 0;
  int16_t* const start = buffer;
  if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count) * sizeof(int16_t));
  if (finished_ || song_.frameCount <= 0) return;
  do {
    if (tracker_.tickCountdown == 0) {
      decodeTrackerFrame();
      if (finished_) {
        songSamples_ = static_cast<int32_t>(buffer - start);
        return;
      }
      tracker_.tickCountdown = tickLength();
    }
    const int32_t n = tracker_.tickCountdown < count ? tracker_.tickCountdown : count;
    tracker_.tickCountdown -= n;
    if (n > 0) {
      mixTrackerVoices(buffer, n);
      buffer += n;
      count -= n;
    }
  } while (count > 0);
}
