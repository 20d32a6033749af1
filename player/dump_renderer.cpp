#include "player/dump_renderer.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace {

constexpr int32_t kYm2DrumClockHz = 614400;  // YM2! drum speed = this / divisor byte
constexpr uint8_t kNoEnvelopeWrite = 0xFF;   // frame byte 13: leave the envelope alone

// Index 0 stops the slot's timer.
constexpr uint32_t timerPredivisors[8] = {0, 4, 10, 16, 50, 64, 100, 200};
constexpr uint32_t kTimerClockHz = 2457600;

}  // namespace

DumpRenderer::DumpRenderer(PlayState& state, int32_t sampleRateHz)
    : chip(kDefaultClockHz, 1, sampleRateHz), bandChip(kDefaultClockHz, sampleRateHz), state_(state) {}

void DumpRenderer::start(uint32_t clockHz) {
  clockHz_ = clockHz;
  chip.setClock(clockHz);
  bandChip.setClock(clockHz);
  chip.reset();
  bandChip.reset();
}

void DumpRenderer::restartPeriod() {
  periodLength_ = 0;
  periodDone_ = 0;
  framesPlayed_ = state_.framePos;
}

void DumpRenderer::powerOn() {
  // The chips keep periods, envelope and drums across a reset, as the demo
  // relies on between songs; a fresh start builds them anew.
  const int32_t rate = chip.sampleRate;
  std::destroy_at(&chip);
  std::construct_at(&chip, kDefaultClockHz, 1, rate);
  std::destroy_at(&bandChip);
  std::construct_at(&bandChip, kDefaultClockHz, rate);
  start(clockHz_);
  applySettings();
  sampleInFrame_ = 0;
  restartPeriod();
}

void DumpRenderer::setChipType(ChipType type) {
  chipType_ = type;
  chip.setChipType(type);
  bandChip.setChipType(type);
}

void DumpRenderer::applySettings() {
  chip.setChipType(chipType_);
  bandChip.setChipType(chipType_);
  chip.setMute(options_.mute);
  bandChip.setMute(options_.mute);
  chip.setExtraVoices(options_.sinusSid != 0, options_.syncBuzzer != 0);
  bandChip.setExtraVoices(options_.sinusSid != 0, options_.syncBuzzer != 0);
  // The full sound plays the chip's measured levels and envelope steps; the
  // band-limited chip always does.
  chip.setHardware(options_.fullSound());
  for (int32_t i = 0; i < 3; ++i) {
    chip.setPan(i, pan_[i][0], pan_[i][1]);
    bandChip.setGains(i, pan_[i][0] / 256.0f, pan_[i][1] / 256.0f, 1.0f);
  }
}

void DumpRenderer::setPan(int32_t channel, int32_t leftGain, int32_t rightGain) {
  if (channel < 0 || channel >= 3) return;
  pan_[channel][0] = leftGain;
  pan_[channel][1] = rightGain;
  chip.setPan(channel, leftGain, rightGain);
  bandChip.setGains(channel, leftGain / 256.0f, rightGain / 256.0f, 1.0f);
}

void DumpRenderer::setOptions(const PlayerOptions& options) {
  const bool wasFull = options_.fullClock();
  const int32_t exactPeriod = samplesPerFrame();
  options_ = options;
  applySettings();
  const Song& song = *state_.song;
  if (wasFull == options_.fullClock() || song.frameCount <= 0 || song.isTracker() || song.isDigiMix()) return;
  // The exact clock writes a frame at the start of the call that reaches
  // its boundary, so a call ending mid-frame leaves the next frame due (late
  // by sampleInFrame_); the full clock writes each frame on time and counts
  // its period. A frame due is written now; a frame still to come under the
  // full clock comes at the next call under the exact one.
  if (wasFull) {
    restartPeriod();
    sampleInFrame_ = 0;
    return;
  }
  const int32_t late = sampleInFrame_ % exactPeriod;
  restartPeriod();
  sampleInFrame_ = 0;
  if (late > 0) {
    playFrame();
    if (state_.finished) return;
    framesPlayed_ = state_.framePos;
    periodLength_ = clock().length(state_.framePos - 1);
    periodDone_ = std::min(late, periodLength_ - 1);
  }
}

bool DumpRenderer::fullClock() const { return options_.fullClock(); }

int32_t DumpRenderer::samplesPerFrame() const {
  // A frame rate outside 1..sampleRate would give no frame period (division
  // by zero) or an empty one (no progress); it is clamped into that range.
  const int32_t rate = std::clamp(state_.song->frameRate, 1, state_.sampleRate > 0 ? state_.sampleRate : 1);
  const int32_t samples = state_.sampleRate / rate;
  return samples < 1 ? 1 : samples;
}

FrameClock DumpRenderer::clock() const {
  if (!fullClock()) return FrameClock(samplesPerFrame(), 1);
  const int32_t rate = std::max(state_.sampleRate, 1);
  return FrameClock(state_.sampleRate, std::clamp(state_.song->frameRate, 1, rate));
}

void DumpRenderer::playFrame() {
  const Song& song = *state_.song;
  const int32_t frameCount = song.frameCount;
  int32_t& framePos = state_.framePos;
  if (framePos < 0) framePos = 0;
  if (framePos >= frameCount) {
    // A song without frames has nothing to loop to; a loop start outside the
    // song restarts it from the top.
    if (state_.loopOn == 1 && frameCount > 0) {
      const int32_t loop = song.loopFrame;
      framePos = (loop >= 0 && loop < frameCount) ? loop : 0;
    } else {
      state_.finished = 1;
      chip.reset();
      bandChip.reset();
      return;
    }
  }

  const uint8_t* f = song.frames.data() + static_cast<size_t>(framePos) * song.frameStride;
  writeFrame(chip, f);
  // The band-limited chip takes the frame at its true time, between the
  // sample the frame clock starts it on and the next.
  if (fullClock() && options_.bandLimited) bandChip.advanceTo(frameFraction_);
  writeFrame(bandChip, f);
  framePos += 1;
}

template <class Chip>
void DumpRenderer::writeFrame(Chip& chip, const uint8_t* f) {
  for (int32_t r = 0; r <= 10; ++r) chip.writeRegister(r, f[r]);
  chip.stopSid(0);
  chip.stopSid(1);
  chip.stopSid(2);
  chip.stopSyncBuzzer();

  const int32_t type = state_.song->type;
  if (type == kSongYm2) {
    if (f[13] != kNoEnvelopeWrite) {
      chip.writeRegister(11, f[11]);
      chip.writeRegister(12, 0);
      chip.writeRegister(13, 10);
    }
    const uint32_t drum = f[10] & 0x7F;
    if ((f[10] & 0x80) && drum < static_cast<uint32_t>(kBuiltInDrumCount)) {
      chip.writeRegister(7, chip.readRegister(7) | 0x24);  // channel C: tone and noise off
      const int32_t speed = f[12] ? kYm2DrumClockHz / f[12] : 0;
      chip.startDrum(2, builtInDrums[drum].data, builtInDrums[drum].length, speed);
    }
  } else if (type >= kSongYm3) {
    chip.writeRegister(11, f[11]);
    chip.writeRegister(12, f[12]);
    if (f[13] != kNoEnvelopeWrite) chip.writeRegister(13, f[13]);
    if (type == kSongYm5) {
      decodeYm5Effects(chip, f);
    } else if (state_.song->hasTimerEffects()) {
      decodeYm6Effect(chip, f, 1, 6, 14);
      decodeYm6Effect(chip, f, 3, 8, 15);
    }
  }
}

// Timer effects of YM5! and YM6! frames. Each frame carries two effect slots:
// a channel in bits 4-5 of byte 1 (slot 1) or byte 3 (slot 2), a timer
// predivisor index in bits 5-7 of byte 6 or 8, and a timer count in byte 14
// or 15. The effect's parameter is the low bits of its channel's volume byte.
template <class Chip>
void DumpRenderer::decodeYm5Effects(Chip& chip, const uint8_t* f) {
  const Song& song = *state_.song;
  int32_t channel = (f[1] >> 4) & 3;
  if (channel != 0) {
    const uint32_t divisor = timerPredivisors[f[6] >> 5] * f[14];
    if (divisor != 0) chip.startSid(channel - 1, kTimerClockHz / divisor, f[7 + channel] & 15);
  }

  channel = (f[3] >> 4) & 3;
  if (channel != 0) {
    const uint32_t n = f[7 + channel] & 31;
    if (n < song.drums.size()) {
      const uint32_t divisor = timerPredivisors[f[8] >> 5] * f[15];
      if (divisor != 0) {
        chip.startDrum(channel - 1, song.drums[n].data.data(),
                       static_cast<uint32_t>(song.drums[n].data.size()),
                       static_cast<int32_t>(kTimerClockHz / divisor));
      }
    }
  }
}

template <class Chip>
void DumpRenderer::decodeYm6Effect(Chip& chip, const uint8_t* f, int32_t codeByte,
                                   int32_t predivisorByte, int32_t countByte) {
  const Song& song = *state_.song;
  const uint32_t code = f[codeByte] & 0xF0;
  if ((code & 0x30) == 0) return;

  const int32_t channel = static_cast<int32_t>((code >> 4) & 3) - 1;
  const uint32_t divisor = timerPredivisors[f[predivisorByte] >> 5] * f[countByte];
  if (divisor == 0) return;  // timer stopped; also keeps the division below safe
  const uint32_t frequency = kTimerClockHz / divisor;
  const uint8_t volumeByte = f[8 + channel];

  switch (code & 0xC0) {
    case 0x00:
      chip.startSid(channel, frequency, volumeByte & 15);
      break;
    case 0x40: {
      const uint32_t n = volumeByte & 31;
      if (n < song.drums.size()) {
        chip.startDrum(channel, song.drums[n].data.data(),
                       static_cast<uint32_t>(song.drums[n].data.size()), static_cast<int32_t>(frequency));
      }
      break;
    }
    case 0x80:
      chip.startSinusSid(channel, frequency, volumeByte & 15);
      break;
    default:
      chip.startSyncBuzzer(frequency, volumeByte & 15);
      break;
  }
}

template <class Emit>
int64_t DumpRenderer::runExact(int64_t count, Emit emit) {
  int64_t songSamples = count > 0 ? count : 0;
  if (count <= 0) return songSamples;
  const int32_t period = samplesPerFrame();
  // The position carries over from the previous song, whose frame period may
  // have been longer; past this song's period it would make the chunk length
  // negative and the loop overrun the buffer.
  if (sampleInFrame_ >= period) sampleInFrame_ %= period;

  int64_t at = 0;
  while (at < count) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(period - sampleInFrame_, count - at));
    sampleInFrame_ += n;
    if (sampleInFrame_ >= period) {
      playFrame();
      sampleInFrame_ -= period;
      if (state_.finished && songSamples == count) songSamples = at;
    }
    if (n > 0) {
      emit(at, n);
      at += n;
    }
  }
  return songSamples;
}

int32_t DumpRenderer::renderExact(int16_t* buffer, int32_t count) {
  return static_cast<int32_t>(runExact(count, [&](int64_t at, int32_t n) { chip.generate(buffer + at, n); }));
}

int32_t DumpRenderer::renderExact(ExactPieces& out, int32_t count) {
  return static_cast<int32_t>(runExact(count, [&](int64_t at, int32_t n) {
    for (int32_t done = 0; done < n;) {
      const int32_t piece = std::min(n - done, out.size);
      chip.generate(out.buffer, piece);
      out.take(at + done, piece);
      done += piece;
    }
  }));
}

template <class Render>
int64_t DumpRenderer::runFrames(int64_t count, Render render) {
  const FrameClock frames = clock();
  int64_t done = 0;
  while (done < count) {
    if (periodDone_ == 0 || periodDone_ >= periodLength_) {
      periodDone_ = 0;
      frameFraction_ = frames.startFraction(framesPlayed_);
      playFrame();
      frameFraction_ = 0;
      if (state_.finished) break;
      // The frame just played; band-limited, the frames counted through the
      // loops, so that a looping song keeps exact time past its loop point.
      ++framesPlayed_;
      periodLength_ = frames.length(options_.bandLimited ? framesPlayed_ - 1 : state_.framePos - 1);
    }
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(periodLength_ - periodDone_, count - done));
    render(done, n);
    periodDone_ += n;
    done += n;
  }
  return done;
}

int32_t DumpRenderer::renderFull(int16_t* left, int16_t* right, int32_t count) {
  return static_cast<int32_t>(runFrames(count, [&](int64_t at, int32_t n) {
    if (right) {
      chip.generateStereo(left + at, right + at, n);
    } else {
      chip.generate(left + at, n);
    }
  }));
}

int32_t DumpRenderer::renderBandLimited(float* left, float* right, int32_t count) {
  return static_cast<int32_t>(runFrames(count, [&](int64_t at, int32_t n) {
    bandChip.render(left + at, right ? right + at : nullptr, n);
  }));
}

void DumpRenderer::freshStart(bool bandLimited) {
  if (bandLimited) {
    bandChip.settle();
  } else {
    chip.settleSmoothing();
  }
}

int64_t DumpRenderer::lengthSamples() const { return clock().start(state_.song->frameCount); }

int64_t DumpRenderer::positionSamples() const {
  const FrameClock frames = clock();
  const int32_t framePos = state_.framePos;
  if (!fullClock()) {
    const int32_t period = samplesPerFrame();
    return frames.start(framePos) + sampleInFrame_ % period;
  }
  return periodDone_ > 0 && periodDone_ < periodLength_ ? frames.start(framePos - 1) + periodDone_
                                                        : frames.start(framePos);
}

void DumpRenderer::fastForward(int64_t target, int16_t* tail, int32_t tailCount) {
  if (target <= 0) return;
  if (!fullClock()) {
    // The last samples are made for the output effects' history.
    const int64_t tailStart = target - std::clamp<int64_t>(tailCount, 0, target);
    runExact(target, [&](int64_t at, int32_t n) {
      const int32_t silent = static_cast<int32_t>(std::clamp<int64_t>(tailStart - at, 0, n));
      chip.skip(silent);
      if (n > silent) chip.generate(tail + (at + silent - tailStart), n - silent);
    });
    return;
  }
  runFrames(target, [&](int64_t, int32_t n) {
    if (options_.bandLimited) {
      bandChip.skip(n);
    } else {
      chip.skip(n);
    }
  });
}

void DumpRenderer::describe(quarn_info& info) const {
  info.drums = static_cast<int32_t>(state_.song->drums.size());
  info.voices = 3;
}

void DumpRenderer::releaseSongDrums() {
  // A digi-drum may still be sounding on the chip from one of these samples;
  // it must not read them once they are freed. Built-in drums are static and
  // play on.
  auto fromSong = [this](const uint8_t* at) {
    if (!at) return false;
    for (const SongSample& drum : state_.song->drums) {
      const uint8_t* start = drum.data.data();
      if (start && std::less_equal<const uint8_t*>()(start, at) &&
          std::less<const uint8_t*>()(at, start + drum.data.size())) {
        return true;
      }
    }
    return false;
  };
  for (int32_t channel = 0; channel < 3; ++channel) {
    if (fromSong(chip.specialVoices[channel].drumData)) chip.startDrum(channel, nullptr, 0, 0);
    if (fromSong(bandChip.drumData(channel))) bandChip.startDrum(channel, nullptr, 0, 0);
  }
}
