/*
 * SongPlayer owns one Song and one PlayState, and hands playback to a renderer for each song kind
 * (register dump, tracker, digi-mix, AY), all built over that shared state. load reads a file into
 * a Song and passes it to play, which resets the place, releases the old song, moves the new one
 * in and starts the renderers that match it. musicReady_ gates every query and play call. Seeking
 * rewinds and then replays up to the target without sound, priming either the output stage or the
 * output effects with the final stretch.
 */
#include "player/song_player.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "songfile/song_format.h"

SongPlayer::SongPlayer(int32_t sampleRateHz)
    : dump_(state_, sampleRateHz),
      tracker_(state_, sampleRateHz),
      digiMix_(state_, sampleRateHz),
      ay_(state_, dump_),
      sampleRate_(sampleRateHz) {
  // The renderers reach the song through this pointer to the member song_, so each song moved in
  // later is seen without rebinding them.
  state_.song = &song_;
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

void SongPlayer::restartPlace() {
  state_.framePos = 0;
  // The full sound starts the song afresh: its first frame period and
  // tracker tick, its first digi-mix block, the output stage from silence.
  dump_.restartPeriod();
  tracker_.restartTick();
  digiMix_.rewind();
  restartOutputStage();
}

void SongPlayer::rewind() {
  restartPlace();
  // Without a ready song only the place is reset; the chips and effects are powered on only when
  // there is something to play.
  if (!musicReady_) return;
  state_.finished = 0;
  dump_.powerOn();
  tracker_.powerOn();
  digiMix_.powerOn();
  if (song_.isAy()) ay_.powerOn();
  effects_.resetEffects();
  rightEffects_.resetEffects();
}

int32_t SongPlayer::setLoop(int32_t on) {
  state_.loopOn = on == 1 ? 1 : 0;
  return state_.loopOn;
}

int32_t SongPlayer::load(const void* data, size_t sizeBytes, int32_t member) {
  restartPlace();
  unload();
  Song song;
  SongReadOptions read;
  // The output rate is passed to the reader as the highest frame rate it accepts.
  read.maxFrameRateHz = sampleRate_;
  read.lenient = options_.lenient != 0;
  read.member = member;
  // unload has already run, so a refused file leaves no song; the error text is kept for
  // lastError().
  if (const char* error = readSongFile(static_cast<const uint8_t*>(data), sizeBytes, read, song)) {
    lastError_ = error;
    return 0;
  }
  return play(std::move(song));
}

int32_t SongPlayer::play(Song song) {
  restartPlace();
  unload();
  // Here the old song is already gone and lastError_ is left as it was.
  if (!song.framesFit()) return 0;
  song_ = std::move(song);
  dump_.start(song_.clockHz);
  applyChipType();
  applyPanning();
  if (song_.isTracker()) tracker_.start();
  if (song_.isDigiMix()) {
    digiMix_.start();
  } else {
    digiMix_.stop();
  }
  if (song_.isAy()) ay_.start(song_.ay->firstSong);
  musicReady_ = 1;
  return 1;
}

void SongPlayer::unload() {
  musicReady_ = 0;
  state_.finished = 0;
  dump_.releaseSongDrums();
  tracker_.releaseSongSamples();
  digiMix_.stop();
  ay_.stop();
  song_ = Song{};
}

int32_t SongPlayer::subsongCount() const {
  if (!musicReady_) return 0;
  // Only AY files report more than one subsong.
  return song_.isAy() ? static_cast<int32_t>(song_.ay->songs.size()) : 1;
}

int32_t SongPlayer::currentSubsong() const {
  return musicReady_ && song_.isAy() ? static_cast<int32_t>(ay_.subsong()) : 0;
}

void SongPlayer::selectSubsong(int32_t index) {
  // subsongCount() is 0 without a song, so every index is refused then.
  if (index < 0 || index >= subsongCount()) return;
  if (song_.isAy()) {
    ay_.select(static_cast<size_t>(index));
    // The title follows the chosen subsong, so info() reports its name.
    song_.title = song_.ay->songs[static_cast<size_t>(index)].name;
  }
  rewind();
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
  // A looping song has no end, which is reported as -1.
  if (state_.loopOn == 1) return -1;
  const int64_t end = withRenderer([](const auto& r) { return r.endSamples(); });
  return end < 0 ? -1 : std::max<int64_t>(0, end - positionSamples());
}

int32_t SongPlayer::seekSamples(int64_t positionSamples) {
  if (!musicReady_) return 0;
  const int64_t target = std::clamp<int64_t>(positionSamples, 0, lengthSamples());
  rewind();
  if (fullSound() || options_.stereo != 0) {
    // The last stretch before the target plays unheard through the output
    // stage, so that its filters hold what they would have; the fade-in
    // starts at the target.
    const int64_t preroll = std::min<int64_t>(target, static_cast<int64_t>(sampleRate_) * kPrerollMs / 1000);
    withRenderer([&](auto& r) { r.fastForward(target - preroll, nullptr, 0); });
    prerollFull(preroll);
    acStage_.restartFade();
    return 1;
  }
  // The exact sound's last samples before the target pass through the
  // output effects, which then hold what they would have.
  int16_t tail[OutputEffects::kRingSize];
  const int32_t tailCount = static_cast<int32_t>(std::min<int64_t>(target, OutputEffects::kRingSize));
  // Digi-mix songs make no exact-sound samples, so none of the tail is fed to the effects.
  const int32_t made = song_.isDigiMix() ? 0 : tailCount;
  withRenderer([&](auto& r) { r.fastForward(target, tail, tailCount); });
  effects_.applyEffects(tail, made);
  return 1;
}

quarn_info SongPlayer::info() const {
  quarn_info info{};
  // Every text starts as "", so a caller never sees null, even without a song.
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
