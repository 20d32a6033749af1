// The C API over SongPlayer.
#include <cstring>
#include <new>

#include "player/song_player.h"
#include "quarn/quarn.h"

struct quarn_player {
  explicit quarn_player(int32_t rateHz) : player(rateHz) {}
  SongPlayer player;
  bool refused = false;  // the last load was refused
};

namespace {

struct OptionKey {
  const char* key;
  int32_t PlayerOptions::*field;
  int32_t top;  // values 0..top
};

constexpr OptionKey kOptionKeys[] = {
    {"profile", &PlayerOptions::profile, 1},
    {"sinus_sid", &PlayerOptions::sinusSid, 1},
    {"sync_buzzer", &PlayerOptions::syncBuzzer, 1},
    {"digimix", &PlayerOptions::digiMix, 1},
    {"ac_coupled", &PlayerOptions::acCoupled, 1},
    {"stereo", &PlayerOptions::stereo, 2},
    {"separation", &PlayerOptions::separation, 100},
    {"mute", &PlayerOptions::mute, 255},
    {"bandlimited", &PlayerOptions::bandLimited, 1},
};

const OptionKey* findOption(const char* key) {
  if (!key) return nullptr;
  for (const OptionKey& option : kOptionKeys) {
    if (std::strcmp(key, option.key) == 0) return &option;
  }
  return nullptr;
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
  if (!data && size > 0) size = 0;
  const int ok = player->player.load(data ? data : "", size);
  player->refused = !ok;
  return ok;
}

void quarn_player_unload(quarn_player* player) { player->player.unload(); }

const char* quarn_player_last_error(const quarn_player* player) {
  const char* text = player->player.lastError();
  return player->refused && text ? text : "";
}

int quarn_player_render(quarn_player* player, int16_t* samples, int32_t count) {
  if (count <= 0) return player->player.render(samples, 0);
  // MIX1 songs leave the buffer as it was: start from silence.
  std::memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(count));
  return player->player.render(samples, count);
}

int32_t quarn_player_render_stereo(quarn_player* player, int16_t* interleaved, int32_t frames) {
  if (frames <= 0) return 0;
  // MIX1 songs in the exact sound leave the buffer as it was: start from silence.
  std::memset(interleaved, 0, sizeof(int16_t) * 2 * static_cast<size_t>(frames));
  return player->player.renderStereo(interleaved, frames);
}

int quarn_player_render_float(quarn_player* player, float* samples, int32_t count) {
  return player->player.renderFloat(samples, count);
}

int32_t quarn_player_render_float_stereo(quarn_player* player, float* interleaved,
                                         int32_t frames) {
  return player->player.renderStereoFloat(interleaved, frames);
}

void quarn_player_set_loop(quarn_player* player, int on) { player->player.setLoop(on ? 1 : 0); }

void quarn_player_rewind(quarn_player* player) { player->player.rewind(); }

int quarn_player_info(const quarn_player* player, quarn_info* out) {
  const SongPlayer& p = player->player;
  if (!p.loaded()) return 0;
  *out = p.info();
  return 1;
}

int64_t quarn_player_length_samples(const quarn_player* player) {
  return player->player.lengthSamples();
}

int64_t quarn_player_position_samples(const quarn_player* player) {
  return player->player.positionSamples();
}

int quarn_player_seek_samples(quarn_player* player, int64_t position_samples) {
  return player->player.seekSamples(position_samples);
}

int quarn_player_set_option(quarn_player* player, const char* key, int32_t value) {
  const OptionKey* option = findOption(key);
  if (!option || value < 0 || value > option->top) return 0;
  PlayerOptions options = player->player.options();
  if (option->field == &PlayerOptions::profile) {
    const int32_t mute = options.mute;
    options = value ? PlayerOptions::full() : PlayerOptions{};
    options.mute = mute;
  } else {
    options.*(option->field) = value;
  }
  player->player.setOptions(options);
  return 1;
}

int quarn_player_get_option(const quarn_player* player, const char* key, int32_t* value) {
  const OptionKey* option = findOption(key);
  if (!option) return 0;
  *value = player->player.options().*(option->field);
  return 1;
}

}  // extern "C"
