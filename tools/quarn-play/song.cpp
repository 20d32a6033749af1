// What play, info and render share: a configured player, loading a song,
// rendering in mono or stereo, gain, and how much of a song to play.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "tools/common/text.h"
#include "tools/common/tool.h"
#include "tools/quarn-play/quarn_play.h"

PlayerHandle makePlayer(const SoundOptions& options, std::string& error) {
  PlayerHandle player(quarn_player_new(options.rateHz));
  if (!player) {
    error = "the library cannot play at " + std::to_string(options.rateHz) + " Hz";
    return nullptr;
  }
  struct Setting {
    const char* key;
    int32_t value;
  };
  std::vector<Setting> settings = {{"profile", options.exact ? 0 : 1}};
  if (options.stereo == "mono") settings.push_back({"stereo", 0});
  if (options.stereo == "abc" || (options.stereo.empty() && !options.exact)) settings.push_back({"stereo", 1});
  if (options.stereo == "acb") settings.push_back({"stereo", 2});
  if (options.separation) settings.push_back({"separation", *options.separation});
  for (const Setting& s : settings) {
    if (!quarn_player_set_option(player.get(), s.key, s.value)) {
      error = "the library refused the option " + std::string(s.key) + " = " + std::to_string(s.value);
      return nullptr;
    }
  }
  quarn_player_set_loop(player.get(), options.loop ? 1 : 0);
  return player;
}

bool loadSong(quarn_player* player, const std::string& path, const StdinSong* stdinSong,
              std::string& why) {
  std::vector<uint8_t> file;
  const std::vector<uint8_t>* bytes = &file;
  if (path == "-") {
    if (!stdinSong || !stdinSong->ok) {
      why = stdinSong ? stdinSong->error : "not read";
      const std::string prefix = tools::displayName(path) + ": ";
      if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
      return false;
    }
    bytes = &stdinSong->bytes;
  } else if (!tools::readInput(path, file, why)) {
    const std::string prefix = tools::displayName(path) + ": ";
    if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
    return false;
  }
  if (!quarn_player_load(player, bytes->data(), bytes->size())) {
    why = quarn_player_last_error(player);
    return false;
  }
  return true;
}

int channelsOf(const quarn_player* player) {
  int32_t stereo = 0;
  return quarn_player_get_option(player, "stereo", &stereo) && stereo != 0 ? 2 : 1;
}

int32_t renderFrames(quarn_player* player, int channels, int16_t* interleaved, int32_t frames) {
  if (channels == 2) return quarn_player_render_stereo(player, interleaved, frames);
  // In mono the player says only whether the song still plays; callers
  // stop a non-looping song at its length.
  return quarn_player_render(player, interleaved, frames) ? frames : 0;
}

void applyGain(int16_t* samples, size_t count, double db) {
  if (db == 0) return;
  const double factor = std::pow(10.0, db / 20);
  for (size_t i = 0; i < count; i++) {
    const double v = std::nearbyint(samples[i] * factor);
    samples[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
}

int64_t framesToPlay(const quarn_player* player, const SoundOptions& options, int64_t startFrame) {
  if (options.buffers) return *options.buffers * options.bufferSamples;
  const int64_t length = quarn_player_length_samples(player);
  const int64_t rest = std::max<int64_t>(0, length - startFrame);
  if (options.seconds) {
    const int64_t frames = std::llround(*options.seconds * options.rateHz);
    return options.loop || length <= 0 ? frames : std::min(frames, rest);
  }
  return length > 0 ? rest : -1;
}

std::string songTitle(const quarn_info& info, const std::string& path) {
  std::string title = tools::printableText(info.title);
  if (title.find_first_not_of(' ') == std::string::npos) {
    const size_t slash = path.find_last_of('/');
    title = tools::printableText(tools::displayName(slash == std::string::npos ? path : path.substr(slash + 1)).c_str());
  }
  const std::string author = tools::printableText(info.author);
  if (author.find_first_not_of(' ') != std::string::npos) title += " - " + author;
  return title + " [" + tools::printableText(info.format) + "]";
}

std::string clockText(double seconds) {
  const int64_t whole = static_cast<int64_t>(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02d", whole / 60, static_cast<int>(whole % 60));
  return text;
}
