// The full sound: the same chip, tracker and effects as the exact sound, with
// the switches of PlayerOptions: sinus-SID and sync-buzzer voices, digi-mix
// songs, stereo panning and the AC-coupled output stage. Its frame clock
// starts frame k of a register dump at sample k x sampleRate / frameRate of
// the song, whatever the call sizes, so that songs keep their speed at every
// output rate.
#include <algorithm>
#include <cstring>
#include <new>

#include "player/song_player.h"

namespace {

constexpr int32_t kTrackerTickHz = 50;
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
  options_.bandLimited = options.bandLimited ? 1 : 0;
  options_.mute = std::clamp(options.mute, 0, 255);
  chip_.setMute(options_.mute);
  bandChip_.setMute(options_.mute);
  chip_.setExtraVoices(options_.sinusSid != 0, options_.syncBuzzer != 0);
  bandChip_.setExtraVoices(options_.sinusSid != 0, options_.syncBuzzer != 0);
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
    chip_.setPan(i, left, right);
    bandChip_.setGains(i, left / 256.0f, right / 256.0f, 1.0f);
  }
  // Tracker voices as on the four-voice machines they come from: left, right,
  // right, left, and again for voices 4 to 7.
  constexpr int32_t kVoicePositions[4] = {-1, 1, 1, -1};
  for (int32_t v = 0; v < kMaxTrackerVoices; ++v) {
    panGains(kVoicePositions[v % 4], separation, trackerPan_[v][0], trackerPan_[v][1]);
  }
}

void SongPlayer::restartOutputStage() {
  acStage_.restart();
  outputFresh_ = true;
}

int64_t SongPlayer::frameStart(int64_t k) const {
  const int32_t rate = std::clamp(song_.frameRate, 1, std::max(sampleRate_, 1));
  return k * sampleRate_ / rate;
}

int64_t SongPlayer::tickStart(int64_t k) const { return k * sampleRate_ / kTrackerTickHz; }

int64_t SongPlayer::samplesToEnd() const {
  if (!musicReady_ || finished_) return 0;
  if (loopOn_ == 1) return -1;
  if (song_.isDigiMix()) return options_.digiMix ? digiMix_.lengthSamples() - digiMix_.positionSamples() : -1;
  // A tracker song ends as it reads its last frame, which is not heard.
  const int64_t end = song_.isTracker() ? tickStart(std::max(0, song_.frameCount - 1)) : lengthSamples();
  return std::max<int64_t>(0, end - positionSamples());
}

int32_t SongPlayer::renderDumpFull(int16_t* left, int16_t* right, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    if (periodDone_ == 0 || periodDone_ >= periodLength_) {
      periodDone_ = 0;
      playFrame();
      if (finished_) break;
      const int64_t k = framePos_ - 1;  // the frame just played
      periodLength_ = static_cast<int32_t>(std::max<int64_t>(1, frameStart(k + 1) - frameStart(k)));
    }
    const int32_t n = std::min(periodLength_ - periodDone_, count - done);
    if (right) {
      chip_.generateStereo(left + done, right + done, n);
    } else {
      chip_.generate(left + done, n);
    }
    periodDone_ += n;
    done += n;
  }
  return done;
}

int32_t SongPlayer::renderTrackerFull(int16_t* left, int16_t* right, int32_t count) {
  int32_t done = 0;
  if (song_.frameCount <= 0) return 0;
  while (done < count) {
    if (tracker_.tickCountdown == 0) {
      decodeTrackerFrame();
      if (finished_) break;
      tracker_.tickCountdown = tickLength();
    }
    const int32_t n = std::min({tracker_.tickCountdown, count - done, right ? kStereoChunk : count});
    tracker_.tickCountdown -= n;
    const int32_t voices = std::min(tracker_.voiceCount, kMaxTrackerVoices);
    if (!right) {
      zero(left + done, n);
      mixTrackerVoices(left + done, n);
    } else {
      int32_t sumL[kStereoChunk] = {};
      int32_t sumR[kStereoChunk] = {};
      int16_t voice[kStereoChunk];
      for (int32_t i = 0; i < voices; i++) {
        if (!tracker_.voices[i].active) continue;
        zero(voice, n);
        tracker_.mixVoice(tracker_.voices[i], voice, n);
        const bool muted = options_.mute >> i & 1;
        const int32_t gl = muted ? 0 : trackerPan_[i][0];
        const int32_t gr = muted ? 0 : trackerPan_[i][1];
        for (int32_t k = 0; k < n; ++k) {
          sumL[k] += voice[k] * gl;
          sumR[k] += voice[k] * gr;
        }
      }
      for (int32_t k = 0; k < n; ++k) {
        left[done + k] = static_cast<int16_t>(std::clamp(sumL[k] >> 8, -32768, 32767));
        right[done + k] = static_cast<int16_t>(std::clamp(sumR[k] >> 8, -32768, 32767));
      }
    }
    done += n;
  }
  return done;
}

int32_t SongPlayer::renderDigiMixFull(int16_t* left, int16_t* right, int32_t count) {
  if (!options_.digiMix) {
    // As in the exact sound: the song is loaded, plays nothing and never ends.
    zero(left, count);
    zero(right, count);
    return count;
  }
  const int32_t n = digiMix_.render(left, count, loopOn_ == 1);
  if (n < count) finished_ = 1;
  if (right) std::memcpy(right, left, sizeof(int16_t) * static_cast<size_t>(count));
  return n;
}

int32_t SongPlayer::renderFull(int16_t* left, int16_t* right, int32_t count) {
  songSamples_ = 0;
  if (count <= 0) return 0;
  if (!musicReady_ || finished_) {
    zero(left, count);
    zero(right, count);
    return 0;
  }
  const int64_t toEnd = options_.acCoupled ? samplesToEnd() : -1;
  const bool fresh = outputFresh_;
  outputFresh_ = false;
  // From silence the chip's smoothing starts from its level, not from 0.
  if (fresh && song_.isRegisterDump()) chip_.settleSmoothing();
  int32_t n;
  if (song_.isDigiMix()) {
    n = renderDigiMixFull(left, right, count);
  } else if (song_.isTracker()) {
    n = renderTrackerFull(left, right, count);
  } else {
    n = renderDumpFull(left, right, count);
  }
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

int32_t SongPlayer::renderDumpBandLimited(float* left, float* right, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    if (periodDone_ == 0 || periodDone_ >= periodLength_) {
      periodDone_ = 0;
      playFrame();
      if (finished_) break;
      const int64_t k = framePos_ - 1;  // the frame just played
      periodLength_ = static_cast<int32_t>(std::max<int64_t>(1, frameStart(k + 1) - frameStart(k)));
    }
    const int32_t n = std::min(periodLength_ - periodDone_, count - done);
    bandChip_.render(left + done, right ? right + done : nullptr, n);
    periodDone_ += n;
    done += n;
  }
  return done;
}

int32_t SongPlayer::renderTrackerBandLimited(float* left, float* right, int32_t count) {
  int32_t done = 0;
  if (song_.frameCount <= 0) return 0;
  float voice[kStereoChunk];
  while (done < count) {
    if (tracker_.tickCountdown == 0) {
      decodeTrackerFrame();
      if (finished_) break;
      tracker_.tickCountdown = tickLength();
    }
    const int32_t n = std::min({tracker_.tickCountdown, count - done, kStereoChunk});
    tracker_.tickCountdown -= n;
    float* l = left + done;
    float* r = right ? right + done : nullptr;
    std::fill(l, l + n, 0.0f);
    if (r) std::fill(r, r + n, 0.0f);
    const int32_t voices = std::min(tracker_.voiceCount, kMaxTrackerVoices);
    for (int32_t i = 0; i < voices; i++) {
      if (!tracker_.voices[i].active) continue;
      std::fill(voice, voice + n, 0.0f);
      // A muted voice moves on unheard.
      tracker_.mixVoiceSinc(tracker_.voices[i], voice, n);
      if (options_.mute >> i & 1) continue;
      if (!r) {
        for (int32_t k = 0; k < n; ++k) l[k] += voice[k];
        continue;
      }
      const float gl = trackerPan_[i][0] / 256.0f;
      const float gr = trackerPan_[i][1] / 256.0f;
      for (int32_t k = 0; k < n; ++k) {
        l[k] += voice[k] * gl;
        r[k] += voice[k] * gr;
      }
    }
    done += n;
  }
  return done;
}

int32_t SongPlayer::renderDigiMixBandLimited(float* left, float* right, int32_t count) {
  int32_t n = count;
  if (!options_.digiMix) {
    // As in the exact sound: the song is loaded, plays nothing and never ends.
    std::fill(left, left + count, 0.0f);
  } else {
    n = digiMix_.renderHeld(left, count, loopOn_ == 1);
    if (n < count) finished_ = 1;
  }
  if (right) std::copy(left, left + count, right);
  return n;
}

int32_t SongPlayer::renderBandLimited(float* left, float* right, int32_t count) {
  songSamples_ = 0;
  if (count <= 0) return 0;
  auto zeroFloat = [](float* p, int32_t n) {
    if (p && n > 0) std::memset(p, 0, sizeof(float) * static_cast<size_t>(n));
  };
  if (!musicReady_ || finished_) {
    zeroFloat(left, count);
    zeroFloat(right, count);
    return 0;
  }
  const int64_t toEnd = options_.acCoupled ? samplesToEnd() : -1;
  const bool fresh = outputFresh_;
  outputFresh_ = false;
  int32_t n;
  if (song_.isRegisterDump()) {
    if (fresh) bandChip_.settle();
    n = renderDumpBandLimited(left, right, count);
  } else if (song_.isTracker()) {
    n = renderTrackerBandLimited(left, right, count);
  } else {
    n = renderDigiMixBandLimited(left, right, count);
  }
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
    const bool wasFinished = finished_ != 0;
    for (int32_t done = 0; done < count; done += kStereoChunk) {
      const int32_t n = std::min(kStereoChunk, count - done);
      renderBandLimited(buffer + done, nullptr, n);
      for (int32_t k = 0; k < n; ++k) buffer[done + k] *= kFloatScale;
    }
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
