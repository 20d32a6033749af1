#include "player/song_player.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "songfile/song_format.h"

SongPlayer::SongPlayer(int32_t sampleRateHz)
    : dump_(state_, sampleRateHz),
      tracker_(state_, sampleRateHz),
      digiMix_(state_, sampleRateHz),
      sampleRate_(sampleRateHz) {
  state_.song = &song_;
  state_.options = &options_;
  state_.sampleRate = sampleRateHz;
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
  state_.framePos = 0;
  // The full sound starts the song afresh: its first frame period and
  // tracker tick, its first digi-mix block, the output stage from silence.
  dump_.rewind();
  tracker_.rewind();
  digiMix_.rewind();
  restartOutputStage();
}

int32_t SongPlayer::setLoop(int32_t on) {
  state_.loopOn = on == 1 ? 1 : 0;
  return state_.loopOn;
}

int32_t SongPlayer::load(const void* data, size_t sizeBytes, int32_t member) {
  rewind();
  unload();
  Song song;
  SongReadOptions read;
  read.maxFrameRateHz = sampleRate_;
  read.lenient = options_.lenient != 0;
  read.member = member;
  if (const char* error = readSongFile(static_cast<const uint8_t*>(data), sizeBytes, read, song)) {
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
  dump_.start(song_.clockHz);
  if (song_.isTracker()) tracker_.start();
  if (song_.isDigiMix()) {
    digiMix_.start();
  } else {
    digiMix_.stop();
  }
  musicReady_ = 1;
  return 1;
}

void SongPlayer::unload() {
  musicReady_ = 0;
  state_.finished = 0;
  dump_.releaseSongDrums();
  tracker_.releaseSongSamples();
  digiMix_.stop();
  song_ = Song{};
}

int32_t SongPlayer::render(int16_t* buffer, int32_t count) {
  if (options_.bandLimited) {
    const bool wasFinished = state_.finished != 0;
    renderBandLimited16(buffer, nullptr, count);
    return wasFinished ? 0 : 1;
  }
  if (fullSound()) {
    const bool wasFinished = state_.finished != 0;
    renderFull(buffer, nullptr, count);
    return wasFinished ? 0 : 1;
  }
  songSamples_ = 0;
  if (!musicReady_ || state_.finished) {
    if (count > 0) std::memset(buffer, 0, sizeof(int16_t) * count);
    return state_.finished ? 0 : 1;
  }
  songSamples_ = withRenderer([&](auto& r) { return r.renderExact(buffer, count); });
  effects_.applyEffects(buffer, count);
  return 1;
}

void SongPlayer::playFrame() {
  if (!musicReady_) return;
  dump_.playFrame();
}

int64_t SongPlayer::lengthSamples() const {
  if (!musicReady_) return 0;
  return withRenderer([](const auto& r) { return r.lengthSamples(); });
}

int64_t SongPlayer::positionSamples() const {
  if (!musicReady_) return 0;
  const int64_t position = withRenderer([](const auto& r) { return r.positionSamples(); });
  return std::clamp<int64_t>(position, 0, lengthSamples());
}

int64_t SongPlayer::samplesToEnd() const {
  if (!musicReady_ || state_.finished) return 0;
  if (state_.loopOn == 1) return -1;
  const int64_t end = withRenderer([](const auto& r) { return r.endSamples(); });
  return end < 0 ? -1 : std::max<int64_t>(0, end - positionSamples());
}

int32_t SongPlayer::seekSamples(int64_t positionSamples) {
  if (!musicReady_) return 0;
  const int64_t target = std::clamp<int64_t>(positionSamples, 0, lengthSamples());
  state_.finished = 0;
  restartOutputStage();
  withRenderer([target](auto& r) { r.seek(target); });
  return 1;
}

quarn_info SongPlayer::info() const {
  quarn_info info{};
  info.title = info.author = info.comment = info.format = info.driver = "";
  info.sample_rate_hz = sampleRate_;
  if (!musicReady_) return info;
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
  withRenderer([&info](const auto& r) { r.describe(info); });
  info.length_samples = lengthSamples();
  return info;
}
