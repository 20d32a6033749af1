// The C API over SongPlayer.
#include <algorithm>
#include <cstring>
#include <new>

#include "quarn/quarn.h"
#include "player/song_player.h"

struct quarn_player {
  explicit quarn_player(int32_t rateHz) : player(rateHz), sampleRateHz(rateHz) {}
  SongPlayer player;
  int32_t sampleRateHz;
  int32_t profile = 0;
  int64_t positionSamples = 0;
  bool refused = false;
};

namespace {

constexpr const char* kOptionKeys[] = {"profile", "sinus_sid", "sync_buzzer", "digimix",
                                       "ac_coupled", "stereo", "separation"};

int optionIndex(const char* key) {
  if (!key) return -1;
  for (int i = 0; i < 7; i++) {
    if (std::strcmp(key, kOptionKeys[i]) == 0) return i;
  }
  return -1;
}

const char* text(const char* t) { return t ? t : ""; }

int64_t lengthOf(const SongPlayer& p) {
  if (!p.musicReady) return 0;
  // A non-looping tracker song ends as it reads its last frame, unheard.
  if (p.songType == kSongTracker) {
    return std::max<int64_t>(0, p.frameCount - (p.loopOn ? 0 : 1)) * p.sampleRate / 50;
  }
  if (p.songType == kSongDigiMix) return p.options().digiMix ? p.digiMixLengthSamples() : 0;
  if (p.frameRate <= 0) return 0;
  return int64_t{p.frameCount} * (p.sampleRate / p.frameRate);
}

// The option keys' fields in SoundOptions, in kOptionKeys order after "profile".
int32_t* optionField(SoundOptions& o, int i) {
  int32_t* fields[] = {&o.sinusSid, &o.syncBuzzer, &o.digiMix, &o.acCoupled, &o.stereo,
                       &o.separation};
  return fields[i - 1];
}

}  // namespace

extern "C" {

const char* quarn_version(void) { return QUARN_VERSION_STRING; }

quarn_player* quarn_player_new(int32_t sample_rate_hz) {
  if (sample_rate_hz < 8000 || sample_rate_hz > 192000) return nullptr;
  return new (std::nothrow) quarn_player(sample_rate_hz);
}

void quarn_player_free(quarn_player* player) { delete player; }

int quarn_player_load(quarn_player* player, const void* data, size_t size) {
  if (size > 0xFFFFFFFFu) {
    player->player.unload();
    player->player.setLastError("File too large !");
    player->refused = true;
    return 0;
  }
  player->positionSamples = 0;
  const int ok = player->player.load(data, static_cast<uint32_t>(size));
  player->refused = !ok;
  return ok;
}

void quarn_player_unload(quarn_player* player) {
  player->player.unload();
  player->positionSamples = 0;
}

const char* quarn_player_last_error(const quarn_player* player) {
  return player->refused ? text(player->player.lastError) : "";
}

int quarn_player_render(quarn_player* player, int16_t* samples, int32_t count) {
  if (count <= 0) return player->player.render(samples, 0);
  std::memset(samples, 0, sizeof(int16_t) * count);
  const int ok = player->player.render(samples, count);
  player->positionSamples += count;
  return ok;
}

int32_t quarn_player_render_stereo(quarn_player* player, int16_t* interleaved, int32_t frames) {
  if (frames <= 0) return 0;
  if (player->player.options().stereo == 0) std::memset(interleaved + frames, 0, sizeof(int16_t) * frames);
  const int32_t belong = player->player.renderStereo(interleaved, frames);
  player->positionSamples += frames;
  return player->player.musicReady ? belong : 0;
}

void quarn_player_set_loop(quarn_player* player, int on) { player->player.setLoop(on ? 1 : 0); }

void quarn_player_rewind(quarn_player* player) {
  player->player.rewind();
  player->positionSamples = 0;
}

int quarn_player_info(const quarn_player* player, quarn_info* out) {
  const SongPlayer& p = player->player;
  if (!p.musicReady) return 0;
  const bool tracker = p.songType == kSongTracker;
  const bool digiMix = p.songType == kSongDigiMix;
  quarn_info info{};
  info.title = text(p.songName);
  info.author = text(p.songAuthor);
  info.comment = text(p.songComment);
  info.format = text(p.formatName);
  info.driver = text(p.driverName);
  info.song_type = p.songType;
  info.frames = p.frameCount;
  info.frame_rate_hz = p.frameRate;
  info.loop_frame = p.loopStart;
  info.clock_hz = p.chip.masterClock;
  info.attributes = p.attributes;
  info.drums = tracker || digiMix ? 0 : static_cast<int32_t>(p.drumCount);
  info.samples = tracker ? static_cast<int32_t>(p.drumCount) : 0;
  info.voices = tracker ? p.voiceCount : digiMix ? 0 : 3;
  info.blocks = digiMix ? static_cast<int32_t>(p.mixBlockCount) : 0;
  info.sample_rate_hz = player->sampleRateHz;
  info.length_samples = lengthOf(p);
  *out = info;
  return 1;
}

int64_t quarn_player_length_samples(const quarn_player* player) { return lengthOf(player->player); }

int64_t quarn_player_position_samples(const quarn_player* player) {
  const int64_t length = lengthOf(player->player);
  return length > 0 ? player->positionSamples % length : player->positionSamples;
}

int quarn_player_seek_samples(quarn_player* player, int64_t position_samples) {
  SongPlayer& p = player->player;
  if (!p.musicReady) return 0;
  const int64_t length = lengthOf(p);
  const int64_t target = std::clamp<int64_t>(position_samples, 0, length > 0 ? length : 0);
  quarn_player_rewind(player);
  p.finished = 0;
  int16_t scratch[4096];
  for (int64_t left = target; left > 0;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, 2048));
    quarn_player_render_stereo(player, scratch, n);
    left -= n;
  }
  p.restartOutputStage();
  return 1;
}

int quarn_player_set_option(quarn_player* player, const char* key, int32_t value) {
  const int i = optionIndex(key);
  if (i < 0) return 0;
  const int32_t top = i == 6 ? 100 : i == 5 ? 2 : 1;
  if (value < 0 || value > top) return 0;
  if (i == 0) {
    player->profile = value;
    player->player.setOptions(value ? SoundOptions::full() : SoundOptions{});
    return 1;
  }
  SoundOptions o = player->player.options();
  *optionField(o, i) = value;
  player->player.setOptions(o);
  return 1;
}

int quarn_player_get_option(const quarn_player* player, const char* key, int32_t* value) {
  const int i = optionIndex(key);
  if (i < 0) return 0;
  SoundOptions o = player->player.options();
  *value = i == 0 ? player->profile : *optionField(o, i);
  return 1;
}

}  // extern "C"
