// The full sound's output stage: the switches of PlayerOptions, stereo
// panning, the smoothing and the AC-coupled stage over what the song's
// renderer makes (16-bit), or the AC-coupled stage alone over the
// band-limited sound (float); the float and 16-bit calls over both. The
// renderers' frame clock starts frame k of a register dump at sample
// k x sampleRate / frameRate of the song, whatever the call sizes, so that
// songs keep their speed at every output rate.
#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "player/sample_conversion.h"
#include "player/song_player.h"

namespace {

constexpr int32_t kStereoChunk = 1024;  // frames rendered per pass in stereo

// The band-limited sound's passes are longer: each piece between two frames
// or passes pays the chip's set-up of a block, and the frames of a song
// rarely fall on a pass's edge. Its two sides are scratch, filled and read
// within one call, so one pair per thread serves every player, off the stack
// (a browser's is small).
constexpr int32_t kFloatChunk = 4096;
float* floatChunk() {
  thread_local std::unique_ptr<float[]> chunk;
  if (!chunk) chunk.reset(new float[2 * kFloatChunk]);
  return chunk.get();
}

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
  const PlayerOptions before = options_;
  options_.profile = std::clamp(options.profile, 0, 1);
  options_.sinusSid = options.sinusSid ? 1 : 0;
  options_.syncBuzzer = options.syncBuzzer ? 1 : 0;
  options_.digiMix = options.digiMix ? 1 : 0;
  options_.acCoupled = options.acCoupled ? 1 : 0;
  options_.stereo = std::clamp(options.stereo, 0, static_cast<int32_t>(kStereoCba));
  options_.separation = std::clamp(options.separation, 0, 100);
  options_.lenient = options.lenient ? 1 : 0;
  options_.bandLimited = options.bandLimited ? 1 : 0;
  options_.mute = std::clamp(options.mute, 0, 255);
  options_.chip = std::clamp(options.chip, 0, 2);
  options_.songLayout = options.songLayout ? 1 : 0;
  options_.defaultLengthS = std::clamp(options.defaultLengthS, 1, PlayerOptions::kMaxDefaultLengthS);
  applyChipType();
  dump_.setOptions(options_);
  ay_.setOptions(options_);
  tracker_.setOptions(options_);
  digiMix_.setOptions(options_);
  applyPanning();
  if (!musicReady_) return;
  // A change of chip starts it from the level it holds; a new output stage
  // fades in.
  if (options_.bandLimited != before.bandLimited) outputFresh_ = true;
  if (options_.acCoupled && !before.acCoupled) acStage_.restart();
}

void SongPlayer::applyChipType() {
  const ChipType type = options_.chip == 1   ? ChipType::kYm2149
                        : options_.chip == 2 ? ChipType::kAy8910
                                             : song_.chip;
  dump_.setChipType(type);
}

int32_t SongPlayer::stereoLayout() const {
  if (options_.stereo != kStereoMono && options_.songLayout &&
      song_.stereoLayout != kNoStereoLayout) {
    return song_.stereoLayout;
  }
  return options_.stereo;
}

void SongPlayer::applyPanning() {
  // Where each layout puts channels A, B and C: -1 left, 0 centre, 1 right.
  // A song whose own layout is mono has them all in the centre: the mono mix
  // on both sides, whatever the player's stereo.
  constexpr int32_t kPositions[7][3] = {
      {0, 0, 0},    // mono
      {-1, 0, 1},   // ABC
      {-1, 1, 0},   // ACB
      {0, -1, 1},   // BAC
      {1, -1, 0},   // BCA
      {0, 1, -1},   // CAB
      {1, 0, -1},   // CBA
  };
  const int32_t layout = stereoLayout();
  const int32_t* positions = kPositions[layout >= 0 && layout <= kStereoCba ? layout : kStereoAbc];
  const int32_t separation = options_.stereo ? options_.separation : 0;
  for (int32_t i = 0; i < 3; ++i) {
    int32_t left = 256, right = 256;
    panGains(positions[i], separation, left, right);
    dump_.setPan(i, left, right);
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

void SongPlayer::prerollFull(int64_t samples) {
  const bool stereo = options_.stereo != 0;
  if (options_.bandLimited) {
    float* l = floatChunk();
    float* r = l + kFloatChunk;
    for (int64_t done = 0; done < samples; done += kFloatChunk) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(kFloatChunk, samples - done));
      renderBandLimited(l, stereo ? r : nullptr, n);
    }
  } else {
    int16_t l[kStereoChunk];
    int16_t r[kStereoChunk];
    for (int64_t done = 0; done < samples; done += kStereoChunk) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(kStereoChunk, samples - done));
      renderFull(l, stereo ? r : nullptr, n);
    }
  }
  songSamples_ = 0;
}

namespace {

// n frames from left (and right, or left again) into out from frame at:
// pairs when pair, else one sample a frame.
template <class Sample, class Value>
void put(Sample* out, bool pair, int64_t at, const Value* left, const Value* right, int32_t n) {
  sampleconv::putFrames(out + (pair ? 2 : 1) * at, pair, left, right, n);
}

}  // namespace

template <class Sample>
int32_t SongPlayer::renderCall(Sample* out, int32_t frames, bool pair) {
  songSamples_ = 0;
  if (frames <= 0) return 0;
  // Both sides made apart only with the stereo switch; otherwise the mono
  // sound goes to each side of a pair.
  const bool sides = pair && options_.stereo != 0;
  int32_t belong = 0;
  if (options_.bandLimited) {
    float* l = floatChunk();
    float* r = l + kFloatChunk;
    for (int32_t done = 0; done < frames; done += kFloatChunk) {
      const int32_t n = std::min(kFloatChunk, frames - done);
      belong += renderBandLimited(l, sides ? r : nullptr, n);
      put(out, pair, done, l, sides ? r : nullptr, n);
    }
  } else if (options_.fullClock()) {
    // With stereo on a mono call runs on the same frame clock as a stereo one.
    int16_t l[kStereoChunk];
    int16_t r[kStereoChunk];
    for (int32_t done = 0; done < frames; done += kStereoChunk) {
      const int32_t n = std::min(kStereoChunk, frames - done);
      belong += renderFull(l, sides ? r : nullptr, n);
      put(out, pair, done, l, sides ? r : nullptr, n);
    }
  } else {
    belong = renderExactCall(out, frames, pair);
  }
  songSamples_ = belong;
  return belong;
}

template <class Sample>
int32_t SongPlayer::renderExactCall(Sample* out, int32_t frames, bool pair) {
  if (!musicReady_ || state_.finished) {
    std::fill(out, out + (pair ? 2 : 1) * static_cast<int64_t>(frames), Sample{});
    return 0;
  }
  if constexpr (std::is_same_v<Sample, int16_t>) {
    if (!pair) {
      // Made in place: a MIX1 song leaves the buffer's samples as they were,
      // through the output effects.
      const int32_t belong = withRenderer([&](auto& r) { return r.renderExact(out, frames); });
      effects_.applyEffects(out, frames);
      return belong;
    }
  }
  // The call's frames fall as in one piece; the output effects carry over
  // from piece to piece.
  struct Pieces final : ExactPieces {
    Pieces(SongPlayer& player, Sample* out, bool pair)
        : ExactPieces(samples, kStereoChunk), player(player), out(out), pair(pair) {}
    void take(int64_t at, int32_t n) override {
      player.effects_.applyEffects(samples, n);
      put(out, pair, at, samples, static_cast<const int16_t*>(nullptr), n);
    }
    int16_t samples[kStereoChunk];
    SongPlayer& player;
    Sample* out;
    bool pair;
  } pieces(*this, out, pair);
  return withRenderer([&](auto& r) { return r.renderExact(pieces, frames); });
}

int32_t SongPlayer::render(int16_t* buffer, int32_t count) {
  const bool wasFinished = state_.finished != 0;
  renderCall(buffer, count, false);
  return wasFinished ? 0 : 1;
}

int32_t SongPlayer::renderFloat(float* buffer, int32_t count) {
  const bool wasFinished = state_.finished != 0;
  renderCall(buffer, count, false);
  return wasFinished ? 0 : 1;
}

int32_t SongPlayer::renderStereo(int16_t* interleaved, int32_t frames) {
  if (frames <= 0) return 0;
  const bool noSong = !musicReady_;
  const int32_t belong = renderCall(interleaved, frames, true);
  return noSong ? frames : belong;
}

int32_t SongPlayer::renderStereoFloat(float* interleaved, int32_t frames) {
  if (frames <= 0) return 0;
  const bool noSong = !musicReady_;
  const int32_t belong = renderCall(interleaved, frames, true);
  return noSong ? frames : belong;
}
