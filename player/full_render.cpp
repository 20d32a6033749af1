// The full sound: the same chip, tracker and effects as the exact sound, with
// the switches of SoundOptions: sinus-SID and sync-buzzer voices, digi-mix
// songs, stereo panning and the AC-coupled output stage. Its frame clock
// starts each frame period on the period's first sample whatever the call
// sizes, and carries the remainder of sampleRate / frameRate so that songs keep
// their speed at every output rate.
#include <algorithm>
#include <cstring>

#include "player/song_player.h"

namespace {

constexpr int32_t kTrackerTickHz = 50;
constexpr int32_t kStereoChunk = 1024;  // frames rendered per pass in stereo

int32_t clampInt(int32_t v, int32_t low, int32_t high) { return v < low ? low : v > high ? high : v; }

// Gains in 1/256 of a source at position -1 (left), 0 (centre) or 1 (right):
// the near side keeps the source whole, the far side loses the separation.
void panGains(int32_t position, int32_t separation, int32_t& left, int32_t& right) {
  const int32_t far = 256 - 256 * separation / 100;
  left = position > 0 ? far : 256;
  right = position < 0 ? far : 256;
}

void zero(int16_t* p, int32_t n) {
  if (p && n > 0) std::memset(p, 0, sizeof(int16_t) * n);
}

}  // namespace

void SongPlayer::setOptions(const SoundOptions& options) {
  soundOptions.sinusSid = options.sinusSid ? 1 : 0;
  soundOptions.syncBuzzer = options.syncBuzzer ? 1 : 0;
  soundOptions.digiMix = options.digiMix ? 1 : 0;
  soundOptions.acCoupled = options.acCoupled ? 1 : 0;
  soundOptions.stereo = clampInt(options.stereo, 0, 2);
  soundOptions.separation = clampInt(options.separation, 0, 100);
  chip.setExtraVoices(soundOptions.sinusSid != 0, soundOptions.syncBuzzer != 0);
  applyPanning();
}

bool SongPlayer::fullSound() const {
  return soundOptions.sinusSid || soundOptions.syncBuzzer || soundOptions.digiMix ||
         soundOptions.acCoupled;
}

void SongPlayer::applyPanning() {
  // Chip channels: ABC puts A left, B centre, C right; ACB swaps B and C.
  const int32_t abc[3] = {-1, 0, 1};
  const int32_t acb[3] = {-1, 1, 0};
  const int32_t* positions = soundOptions.stereo == 2 ? acb : abc;
  const int32_t separation = soundOptions.stereo ? soundOptions.separation : 0;
  for (int32_t i = 0; i < 3; ++i) {
    int32_t left = 256, right = 256;
    panGains(positions[i], separation, left, right);
    chip.setPan(i, left, right);
  }
  // Tracker voices as on the four-voice machines they come from: left, right,
  // right, left, and again for voices 4 to 7.
  const int32_t voicePositions[4] = {-1, 1, 1, -1};
  for (int32_t v = 0; v < kMaxVoices; ++v) {
    panGains(voicePositions[v % 4], separation, trackerPan[v][0], trackerPan[v][1]);
  }
}

void SongPlayer::restartOutputStage() {
  acStage.restart();
  outputFresh = true;
}

int64_t SongPlayer::samplesToEnd() const {
  if (!musicReady || finished) return 0;
  if (loopOn == 1) return -1;
  if (songType == kSongDigiMix) {
    return soundOptions.digiMix ? digiMix.lengthSamples() - digiMix.positionSamples() : -1;
  }
  if (songType == kSongTracker) {
    const int64_t frames = std::max<int64_t>(0, int64_t{frameCount} - 1 - std::max(framePos, 0));
    return tickCountdown + (tickRemainder + frames * sampleRate) / kTrackerTickHz;
  }
  const int32_t rate = clampInt(frameRate, 1, std::max(sampleRate, 1));
  const int64_t frames = std::max<int64_t>(0, int64_t{frameCount} - std::max(framePos, 0));
  const int64_t current = periodDone > 0 && periodDone < periodLength ? periodLength - periodDone : 0;
  return current + (periodRemainder + frames * sampleRate) / rate;
}

int32_t SongPlayer::renderDumpFull(int16_t* left, int16_t* right, int32_t count) {
  const int32_t rate = clampInt(frameRate, 1, std::max(sampleRate, 1));
  int32_t done = 0;
  while (done < count) {
    if (periodDone == 0 || periodDone >= periodLength) {
      periodDone = 0;
      const int32_t total = periodRemainder + sampleRate;
      periodLength = std::max(total / rate, 1);
      periodRemainder = total % rate;
      playFrame();
      if (finished) break;
    }
    const int32_t n = std::min(periodLength - periodDone, count - done);
    if (right) {
      chip.generateStereo(left + done, right + done, n);
    } else {
      chip.generate(left + done, n);
    }
    periodDone += n;
    done += n;
  }
  return done;
}

int32_t SongPlayer::renderTrackerFull(int16_t* left, int16_t* right, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    if (tickCountdown == 0) {
      decodeTrackerFrame(voices);
      if (finished) break;
      const int32_t total = tickRemainder + sampleRate;
      tickCountdown = std::max(total / kTrackerTickHz, 1);
      tickRemainder = total % kTrackerTickHz;
    }
    const int32_t n = std::min({tickCountdown, count - done, right ? kStereoChunk : count});
    tickCountdown -= n;
    if (!right) {
      zero(left + done, n);
      for (int32_t i = 0; i < voiceCount && i < kMaxVoices; i++) {
        mixTrackerVoice(voices[i], left + done, n);
      }
    } else {
      int32_t sumL[kStereoChunk] = {};
      int32_t sumR[kStereoChunk] = {};
      int16_t voice[kStereoChunk];
      for (int32_t i = 0; i < voiceCount && i < kMaxVoices; i++) {
        if (!voices[i].active) continue;
        zero(voice, n);
        mixTrackerVoice(voices[i], voice, n);
        const int32_t gl = trackerPan[i][0];
        const int32_t gr = trackerPan[i][1];
        for (int32_t k = 0; k < n; ++k) {
          sumL[k] += voice[k] * gl;
          sumR[k] += voice[k] * gr;
        }
      }
      for (int32_t k = 0; k < n; ++k) {
        left[done + k] = static_cast<int16_t>(clampInt(sumL[k] >> 8, -32768, 32767));
        right[done + k] = static_cast<int16_t>(clampInt(sumR[k] >> 8, -32768, 32767));
      }
    }
    done += n;
  }
  return done;
}

int32_t SongPlayer::renderDigiMixFull(int16_t* left, int16_t* right, int32_t count) {
  if (!soundOptions.digiMix) {
    // As in the exact sound: the song loads, plays nothing and never ends.
    zero(left, count);
    zero(right, count);
    return count;
  }
  const int32_t n = digiMix.render(left, count, loopOn == 1);
  if (n < count) finished = 1;
  mixPos = digiMix.currentBlock();
  if (right) std::memcpy(right, left, sizeof(int16_t) * count);
  return n;
}

int32_t SongPlayer::renderFull(int16_t* left, int16_t* right, int32_t count) {
  songSamples = 0;
  if (count <= 0) return 0;
  if (!musicReady || finished) {
    zero(left, count);
    zero(right, count);
    return 0;
  }
  const int64_t toEnd = soundOptions.acCoupled ? samplesToEnd() : -1;
  const bool fresh = outputFresh;
  outputFresh = false;
  // From silence, the chip's smoothing starts from its level, not from 0.
  if (fresh && songType != kSongDigiMix && songType != kSongTracker) chip.settleSmoothing();
  int32_t n;
  if (songType == kSongDigiMix) {
    n = renderDigiMixFull(left, right, count);
  } else if (songType == kSongTracker) {
    n = renderTrackerFull(left, right, count);
  } else {
    n = renderDumpFull(left, right, count);
  }
  zero(left + n, count - n);
  if (right) zero(right + n, count - n);
  if (n > 0) {
    if (fresh) {
      // So does the smoothing of the output effects, from the first sample.
      OutputEffects::settleSmoothing(left[0]);
      if (right) rightEffects.settleSmoothing(right[0]);
    }
    applyEffects(left, n);
    if (right) rightEffects.applyEffects(right, n);
    if (soundOptions.acCoupled) acStage.process(left, right, n, toEnd);
  }
  songSamples = n;
  return n;
}

int32_t SongPlayer::renderStereo(int16_t* interleaved, int32_t frames) {
  if (frames <= 0) return 0;
  const bool noSong = !musicReady;
  int32_t belong = 0;
  if (soundOptions.stereo == 0) {
    // Mono: render into the second half, then spread each sample over a pair.
    int16_t* mono = interleaved + frames;
    render(mono, frames);
    belong = songSamples;
    for (int32_t i = 0; i < frames; i++) interleaved[2 * i] = interleaved[2 * i + 1] = mono[i];
  } else {
    int16_t l[kStereoChunk];
    int16_t r[kStereoChunk];
    for (int32_t done = 0; done < frames; done += kStereoChunk) {
      const int32_t n = std::min(kStereoChunk, frames - done);
      const int32_t got = renderFull(l, r, n);
      belong += got;
      int16_t* out = interleaved + 2 * static_cast<int64_t>(done);
      for (int32_t k = 0; k < n; ++k) {
        out[2 * k] = l[k];
        out[2 * k + 1] = r[k];
      }
    }
    songSamples = belong;
  }
  return noSong ? frames : belong;
}
