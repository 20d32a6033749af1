// The full sound's output stage: the switches of PlayerOptions, stereo
// panning, the smoothing and the AC-coupled stage over what the song's
// renderer makes (16-bit), or the AC-coupled stage alone over the
// band-limited sound (float); the float and 16-bit calls over both. The
// renderers' frame clock starts frame k of a register dump at sample
// k x sampleRate / frameRate of the song, whatever the call sizes, so that
// songs keep their speed at every output rate.
#include <algorithm>
#include <cstring>
#include <new>

#include "player/song_player.h"

namespace {

constexpr int32_t kStereoChunk = 1024;  // frames rendered per pass in stereo

// Gains in 1/256 of a source at position -1 (left), 0 (centre) or 1 (right):
// the near side keeps the source whole, the far side loses the separation.
void panGains(int32_t position, int32_t separation, int32_t& left, int32_t& right) {
  const int32_t far = 256 - 256 * separation / 100;
  left = position > 0 ? far : 256;
  right = position < 0 ? far : 256;
}

void zero(int16_t* p, int32_t n) {
  if (p && n > 0) std::memset(p, 0, sizeof(int16_t) * static_cast<size_t>(n));
}

}  // namespace

void SongPlayer::setOptions(const PlayerOptions& options) {
  options_.profile = std::clamp(options.profile, 0, 1);
  options_.sinusSid = options.sinusSid ? 1 : 0;
  options_.syncBuzzer = options.syncBuzzer ? 1 : 0;
  options_.digiMix = options.digiMix ? 1 : 0;
  options_.acCoupled = options.acCoupled ? 1 : 0;
  options_.stereo = std::clamp(options.stereo, 0, 2);
  options_.separation = std::clamp(options.separation, 0, 100);
  options_.lenient = options.lenient ? 1 : 0;
  options_.bandLimited = options.bandLimited ? 1 : 0;
  options_.mute = std::clamp(options.mute, 0, 255);
  dump_.chip.setMute(options_.mute);
  dump_.bandChip.setMute(options_.mute);
  dump_.chip.setExtraVoices(options_.sinusSid != 0, options_.syncBuzzer != 0);
  dump_.bandChip.setExtraVoices(options_.sinusSid != 0, options_.syncBuzzer != 0);
  // The full sound plays the chip's measured levels and envelope steps; the
  // band-limited chip always does.
  dump_.chip.setHardware(options_.fullSound());
  applyPanning();
}

void SongPlayer::applyPanning() {
  // Chip channels: ABC puts A left, B centre, C right; ACB swaps B and C.
  constexpr int32_t kAbc[3] = {-1, 0, 1};
  constexpr int32_t kAcb[3] = {-1, 1, 0};
  const int32_t* positions = options_.stereo == 2 ? kAcb : kAbc;
  const int32_t separation = options_.stereo ? options_.separation : 0;
  for (int32_t i = 0; i < 3; ++i) {
    int32_t left = 256, right = 256;
    panGains(positions[i], separation, left, right);
    dump_.chip.setPan(i, left, right);
    dump_.bandChip.setGains(i, left / 256.0f, right / 256.0f, 1.0f);
  }
  // Tracker voices as on the four-voice machines they come from: left, right,
  // right, left, and again for voices 4 to 7.
  constexpr int32_t kVoicePositions[4] = {-1, 1, 1, -1};
  for (int32_t v = 0; v < kMaxTrackerVoices; ++v) {
    int32_t left = 256, right = 256;
    panGains(kVoicePositions[v % 4], separation, left, right);
    tracker_.setPan(v, left, right);
  }
}

void SongPlayer::restartOutputStage() {
  acStage_.restart();
  outputFresh_ = true;
}

int32_t SongPlayer::renderFull(int16_t* left, int16_t* right, int32_t count) {
  songSamples_ = 0;
  if (count <= 0) return 0;
  if (!musicReady_ || state_.finished) {
    zero(left, count);
    zero(right, count);
    return 0;
  }
  const int64_t toEnd = options_.acCoupled ? samplesToEnd() : -1;
  const bool fresh = outputFresh_;
  outputFresh_ = false;
  // From silence the chip's smoothing starts from its level, not from 0.
  const int32_t n = withRenderer([&](auto& r) {
    if (fresh) r.freshStart(false);
    return r.renderFull(left, right, count);
  });
  zero(left + n, count - n);
  if (right) zero(right + n, count - n);
  if (n > 0) {
    if (fresh) {
      // So does the smoothing of the output effects, from the first sample.
      effects_.settleSmoothing(left[0]);
      if (right) rightEffects_.settleSmoothing(right[0]);
    }
    effects_.applyEffects(left, n);
    if (right) rightEffects_.applyEffects(right, n);
    if (options_.acCoupled) acStage_.process(left, right, n, toEnd);
  }
  songSamples_ = n;
  return n;
}

int32_t SongPlayer::renderStereo(int16_t* interleaved, int32_t frames) {
  if (frames <= 0) return 0;
  const bool noSong = !musicReady_;
  int32_t belong = 0;
  if (options_.bandLimited && options_.stereo != 0) {
    int16_t l[kStereoChunk];
    int16_t r[kStereoChunk];
    for (int32_t done = 0; done < frames; done += kStereoChunk) {
      const int32_t n = std::min(kStereoChunk, frames - done);
      belong += renderBandLimited16(l, r, n);
      int16_t* out = interleaved + 2 * static_cast<int64_t>(done);
      for (int32_t k = 0; k < n; ++k) {
        out[2 * k] = l[k];
        out[2 * k + 1] = r[k];
      }
    }
    songSamples_ = belong;
  } else if (options_.stereo == 0) {
    // Mono: render into the second half, then spread each sample over a pair.
    int16_t* mono = interleaved + frames;
    render(mono, frames);
    belong = songSamples_;
    for (int32_t i = 0; i < frames; i++) interleaved[2 * i] = interleaved[2 * i + 1] = mono[i];
  } else {
    int16_t l[kStereoChunk];
    int16_t r[kStereoChunk];
    for (int32_t done = 0; done < frames; done += kStereoChunk) {
      const int32_t n = std::min(kStereoChunk, frames - done);
      belong += renderFull(l, r, n);
      int16_t* out = interleaved + 2 * static_cast<int64_t>(done);
      for (int32_t k = 0; k < n; ++k) {
        out[2 * k] = l[k];
        out[2 * k + 1] = r[k];
      }
    }
    songSamples_ = belong;
  }
  return noSong ? frames : belong;
}

namespace {

// Float on the 16-bit scale to a 16-bit sample: clipped, then rounded to
// nearest (halves up) by truncating a positive value.
inline int16_t toInt16(float v) {
  const float clipped = v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
  return static_cast<int16_t>(static_cast<int32_t>(clipped + 32768.5f) - 32768);
}

constexpr float kFloatScale = 1.0f / 32768.0f;

}  // namespace

int32_t SongPlayer::renderBandLimited(float* left, float* right, int32_t count) {
  songSamples_ = 0;
  if (count <= 0) return 0;
  auto zeroFloat = [](float* p, int32_t n) {
    if (p && n > 0) std::memset(p, 0, sizeof(float) * static_cast<size_t>(n));
  };
  if (!musicReady_ || state_.finished) {
    zeroFloat(left, count);
    zeroFloat(right, count);
    return 0;
  }
  const int64_t toEnd = options_.acCoupled ? samplesToEnd() : -1;
  const bool fresh = outputFresh_;
  outputFresh_ = false;
  const int32_t n = withRenderer([&](auto& r) {
    if (fresh) r.freshStart(true);
    return r.renderBandLimited(left, right, count);
  });
  zeroFloat(left + n, count - n);
  if (right) zeroFloat(right + n, count - n);
  if (n > 0 && options_.acCoupled) acStage_.process(left, right, n, toEnd);
  songSamples_ = n;
  return n;
}

int32_t SongPlayer::renderBandLimited16(int16_t* left, int16_t* right, int32_t count) {
  float l[kStereoChunk];
  float r[kStereoChunk];
  int32_t belong = 0;
  for (int32_t done = 0; done < count; done += kStereoChunk) {
    const int32_t n = std::min(kStereoChunk, count - done);
    belong += renderBandLimited(l, right ? r : nullptr, n);
    for (int32_t k = 0; k < n; ++k) {
      left[done + k] = toInt16(l[k]);
      if (right) right[done + k] = toInt16(r[k]);
    }
  }
  songSamples_ = belong;
  return belong;
}

// Band-limited, the sound itself; otherwise the 16-bit render of the same
// call, converted: the exact sound reads its frames at points that depend on
// the calls' sizes, so the call stays whole.
int32_t SongPlayer::renderFloat(float* buffer, int32_t count) {
  if (count <= 0) return render(nullptr, 0);
  if (options_.bandLimited) {
    const bool wasFinished = state_.finished != 0;
    int32_t belong = 0;
    for (int32_t done = 0; done < count; done += kStereoChunk) {
      const int32_t n = std::min(kStereoChunk, count - done);
      belong += renderBandLimited(buffer + done, nullptr, n);
      for (int32_t k = 0; k < n; ++k) buffer[done + k] *= kFloatScale;
    }
    songSamples_ = belong;  // the whole call's, as the 16-bit render counts them
    return wasFinished ? 0 : 1;
  }
  if (!growScratch(count)) {
    std::fill(buffer, buffer + count, 0.0f);
    return 0;
  }
  int16_t* samples = floatScratch_.data();
  // A MIX1 song in the exact sound leaves the buffer as it was: silence here.
  zero(samples, count);
  const int32_t result = render(samples, count);
  for (int32_t k = 0; k < count; ++k) buffer[k] = samples[k] * kFloatScale;
  return result;
}

int32_t SongPlayer::renderStereoFloat(float* interleaved, int32_t frames) {
  if (frames <= 0) return 0;
  if (options_.bandLimited) {
    const bool noSong = !musicReady_;
    int32_t belong = 0;
    float l[kStereoChunk];
    float r[kStereoChunk];
    const bool stereo = options_.stereo != 0;
    for (int32_t done = 0; done < frames; done += kStereoChunk) {
      const int32_t n = std::min(kStereoChunk, frames - done);
      belong += renderBandLimited(l, stereo ? r : nullptr, n);
      float* out = interleaved + 2 * static_cast<int64_t>(done);
      for (int32_t k = 0; k < n; ++k) {
        out[2 * k] = l[k] * kFloatScale;
        out[2 * k + 1] = (stereo ? r[k] : l[k]) * kFloatScale;
      }
    }
    songSamples_ = belong;
    return noSong ? frames : belong;
  }
  if (!growScratch(2 * static_cast<int64_t>(frames))) {
    std::fill(interleaved, interleaved + 2 * static_cast<int64_t>(frames), 0.0f);
    return 0;
  }
  int16_t* samples = floatScratch_.data();
  zero(samples, 2 * frames);
  const int32_t belong = renderStereo(samples, frames);
  for (int64_t k = 0; k < 2 * static_cast<int64_t>(frames); ++k) interleaved[k] = samples[k] * kFloatScale;
  return belong;
}

bool SongPlayer::growScratch(int64_t samples) {
  if (floatScratch_.size() >= static_cast<size_t>(samples)) return true;
  try {
    floatScratch_.resize(static_cast<size_t>(samples));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
