#include "player/song_player.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "songfile/song_format.h"

namespace {

constexpr int32_t kYm2DrumClockHz = 614400;  // YM2! drum speed = this / divisor byte
constexpr uint8_t kNoEnvelopeWrite = 0xFF;   // frame byte 13: leave the envelope alone

}  // namespace

SongPlayer::SongPlayer(int32_t sampleRateHz)
    : chip_(kDefaultClockHz, 1, sampleRateHz),
      bandChip_(kDefaultClockHz, sampleRateHz),
      sampleRate_(sampleRateHz) {
  tracker_.sampleRateHz = sampleRateHz;
  // Echo delays are set in milliseconds, so they follow the output rate.
  if (sampleRateHz != OutputEffects::kDelayRateHz && sampleRateHz > 0) {
    effects_.setDelayRate(sampleRateHz);
    rightEffects_.setDelayRate(sampleRateHz);
  }
  acStage_.setSampleRate(sampleRateHz);
  applyPanning();
}

SongPlayer::~SongPlayer() { unload(); }

void SongPlayer::rewind() {
  framePos_ = 0;
  // The full sound starts the song afresh: its first frame period and
  // tracker tick, its first digi-mix block, the output stage from silence.
  periodLength_ = 0;
  periodDone_ = 0;
  if (fullClock()) tracker_.tickCountdown = 0;
  digiMix_.rewind();
  restartOutputStage();
}

int32_t SongPlayer::setLoop(int32_t on) {
  loopOn_ = on == 1 ? 1 : 0;
  return loopOn_;
}

int32_t SongPlayer::load(const void* data, size_t sizeBytes) {
  rewind();
  unload();
  Song song;
  if (const char* error =
          readSongFile(static_cast<const uint8_t*>(data), sizeBytes, sampleRate_, song)) {
    lastError_ = error;
    return 0;
  }
  return play(std::move(song));
}

int32_t SongPlayer::play(Song song) {
  rewind();
  unload();
  if (!song.framesFit()) return 0;
  song_ = std::move(song);
  chip_.setClock(song_.clockHz);
  bandChip_.setClock(song_.clockHz);
  if (song_.isTracker()) {
    tracker_.setUp(song_.voiceCount);
    tracker_.freqShift = song_.freqShift;
  }
  chip_.reset();
  bandChip_.reset();
  digiMix_.setSong(song_.isDigiMix() ? song_.mixBlocks.data() : nullptr,
                   static_cast<uint32_t>(song_.mixBlocks.size()), song_.mixSamples.data(),
                   static_cast<uint32_t>(song_.mixSamples.size()), sampleRate_);
  musicReady_ = 1;
  return 1;
}

void SongPlayer::releaseSongDrums() {
  // A digi-drum may still be sounding on the chip from one of these samples;
  // it must not read them once they are freed. Built-in drums are static and
  // play on.
  auto fromSong = [this](const uint8_t* at) {
    if (!at) return false;
    for (const SongSample& drum : song_.drums) {
      const uint8_t* start = drum.data.data();
      if (start && std::less_equal<const uint8_t*>()(start, at) &&
          std::less<const uint8_t*>()(at, start + drum.data.size())) {
        return true;
      }
    }
    return false;
  };
  for (int32_t channel = 0; channel < 3; ++channel) {
    if (fromSong(chip_.specialVoices[channel].drumData)) chip_.startDrum(channel, nullptr, 0, 0);
    if (fromSong(bandChip_.drumData(channel))) bandChip_.startDrum(channel, nullptr, 0, 0);
  }
}

void SongPlayer::unload() {
  musicReady_ = 0;
  finished_ = 0;
  releaseSongDrums();
  for (TrackerVoice& voice : tracker_.voices) {
    voice.active = 0;
    voice.sampleData = nullptr;
  }
  digiMix_.setSong(nullptr, 0, nullptr, 0, sampleRate_);
  song_ = Song{};
}

int32_t SongPlayer::samplesPerFrame() const {
  // A frame rate outside 1..sampleRate would give no frame period (division
  // by zero) or an empty one (no progress); it is clamped into that range.
  const int32_t rate = std::clamp(song_.frameRate, 1, sampleRate_ > 0 ? sampleRate_ : 1);
  const int32_t samples = sampleRate_ / rate;
  return samples < 1 ? 1 : samples;
}

int32_t SongPlayer::render(int16_t* buffer, int32_t count) {
  if (options_.bandLimited) {
    const bool wasFinished = finished_ != 0;
    renderBandLimited16(buffer, nullptr, count);
    return wasFinished ? 0 : 1;
  }
  if (fullSound()) {
    const bool wasFinished = finished_ != 0;
    renderFull(buffer, nullptr, count);
    return wasFinished ? 0 : 1;
  }
  songSamples_ = 0;
  if (!musicReady_ || finished_) {
    if (count > 0) std::memset(buffer, 0, sizeof(int16_t) * count);
    return finished_ ? 0 : 1;
  }
  songSamples_ = count > 0 ? count : 0;

  if (song_.isDigiMix()) {
    // Digi-mix songs load but have no renderer: the buffer passes through as is.
  } else if (song_.isTracker()) {
    renderTracker(buffer, count);
  } else if (count > 0) {
    const int32_t period = samplesPerFrame();
    // The position carries over from the previous song, whose frame period may
    // have been longer; past this song's period it would make the chunk length
    // negative and the loop overrun the buffer.
    if (sampleInFrame_ >= period) sampleInFrame_ %= period;

    int16_t* out = buffer;
    int32_t remaining = count;
    while (remaining > 0) {
      int32_t n = period - sampleInFrame_;
      if (n > remaining) n = remaining;
      sampleInFrame_ += n;
      if (sampleInFrame_ >= period) {
        playFrame();
        sampleInFrame_ -= period;
        if (finished_ && songSamples_ == count) songSamples_ = static_cast<int32_t>(out - buffer);
      }
      if (n > 0) {
        chip_.generate(out, n);
        out += n;
      }
      remaining -= n;
    }
  }

  effects_.applyEffects(buffer, count);
  return 1;
}

void SongPlayer::playFrame() {
  if (!musicReady_) return;
  const int32_t frameCount = song_.frameCount;
  if (framePos_ < 0) framePos_ = 0;
  if (framePos_ >= frameCount) {
    // A song without frames has nothing to loop to; a loop start outside the
    // song restarts it from the top.
    if (loopOn_ == 1 && frameCount > 0) {
      const int32_t loop = song_.loopFrame;
      framePos_ = (loop >= 0 && loop < frameCount) ? loop : 0;
    } else {
      finished_ = 1;
      chip_.reset();
      bandChip_.reset();
      return;
    }
  }

  const uint8_t* f = song_.frames.data() + static_cast<size_t>(framePos_) * song_.frameStride;
  if (options_.bandLimited) {
    writeFrame(bandChip_, f);
  } else {
    writeFrame(chip_, f);
  }
  framePos_ += 1;
}

int64_t SongPlayer::lengthSamples() const {
  if (!musicReady_) return 0;
  if (song_.isTracker()) return tickStart(song_.frameCount);
  if (song_.isDigiMix()) return options_.digiMix ? digiMix_.lengthSamples() : 0;
  if (fullClock()) return frameStart(song_.frameCount);
  return int64_t{song_.frameCount} * samplesPerFrame();
}

int64_t SongPlayer::positionSamples() const {
  if (!musicReady_) return 0;
  if (song_.isDigiMix()) return options_.digiMix ? digiMix_.positionSamples() : 0;
  const int64_t length = lengthSamples();
  int64_t position = 0;
  if (song_.isTracker()) {
    // The frame being heard is the one before framePos (which wraps to 0
    // after the last frame); tickCountdown of its samples are still to come.
    const int32_t decoded = framePos_ == 0 && tracker_.tickCountdown > 0 ? song_.frameCount
                                                                          : framePos_;
    position = tickStart(decoded) - tracker_.tickCountdown;
  } else if (fullClock()) {
    position = periodDone_ > 0 && periodDone_ < periodLength_
                   ? frameStart(framePos_ - 1) + periodDone_
                   : frameStart(framePos_);
  } else {
    position = int64_t{framePos_} * samplesPerFrame() + sampleInFrame_ % samplesPerFrame();
  }
  return std::clamp<int64_t>(position, 0, length);
}

int32_t SongPlayer::seekSamples(int64_t positionSamples) {
  if (!musicReady_) return 0;
  const int64_t target = std::clamp<int64_t>(positionSamples, 0, lengthSamples());
  finished_ = 0;
  restartOutputStage();
  if (song_.isTracker()) {
    framePos_ = 0;
    tracker_.setUp(song_.voiceCount);
    int16_t scratch[4096];
    for (int64_t left = target; left > 0 && !finished_;) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, 4096));
      renderTracker(scratch, n);
      left -= n;
    }
    return 1;
  }
  if (song_.isDigiMix()) {
    rewind();
    if (options_.digiMix) digiMix_.seek(target);
    return 1;
  }
  if (fullClock()) {
    // The frame that holds the target; mid-frame its registers are written now.
    int64_t k = target * std::clamp(song_.frameRate, 1, std::max(sampleRate_, 1)) /
                std::max(sampleRate_, 1);
    while (k > 0 && frameStart(k) > target) --k;
    while (frameStart(k + 1) <= target) ++k;
    framePos_ = static_cast<int32_t>(k);
    periodDone_ = 0;
    periodLength_ = 0;
    if (target > frameStart(k) && k < song_.frameCount) {
      playFrame();
      periodLength_ = static_cast<int32_t>(frameStart(k + 1) - frameStart(k));
      periodDone_ = static_cast<int32_t>(target - frameStart(k));
    }
    return 1;
  }
  const int32_t period = samplesPerFrame();
  framePos_ = static_cast<int32_t>(target / period);
  sampleInFrame_ = static_cast<int32_t>(target % period);
  return 1;
}

quarn_info SongPlayer::info() const {
  quarn_info info{};
  info.title = info.author = info.comment = info.format = info.driver = "";
  info.sample_rate_hz = sampleRate_;
  if (!musicReady_) return info;
  const bool tracker = song_.isTracker();
  const bool digiMix = song_.isDigiMix();
  info.title = song_.title.c_str();
  info.author = song_.author.c_str();
  info.comment = song_.comment.c_str();
  info.format = song_.format.c_str();
  info.driver = song_.driver.c_str();
  info.song_type = song_.type;
  info.frames = song_.frameCount;
  info.frame_rate_hz = song_.frameRate;
  info.loop_frame = song_.loopFrame;
  info.clock_hz = song_.clockHz;
  info.attributes = song_.attributes;
  const int32_t drumCount = static_cast<int32_t>(song_.drums.size());
  info.drums = tracker || digiMix ? 0 : drumCount;
  info.samples = tracker ? drumCount : 0;
  info.voices = tracker ? song_.voiceCount : digiMix ? 0 : 3;
  info.blocks = digiMix ? static_cast<int32_t>(song_.mixBlocks.size()) : 0;
  info.length_samples = lengthSamples();
  return info;
}

template <class Chip>
void SongPlayer::writeFrame(Chip& chip, const uint8_t* f) {
  for (int32_t r = 0; r <= 10; ++r) chip.writeRegister(r, f[r]);
  chip.stopSid(0);
  chip.stopSid(1);
  chip.stopSid(2);
  chip.stopSyncBuzzer();

  const int32_t type = song_.type;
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
    } else if (type >= kSongYm6) {
      decodeYm6Effect(chip, f, 1, 6, 14);
      decodeYm6Effect(chip, f, 3, 8, 15);
    }
  }
}
