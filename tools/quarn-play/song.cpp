// What play, info and render share: a configured player, loading a song,
// planning how much of it plays, and rendering it with gain and fade.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/common/text.h"
#include "tools/common/tool.h"
#include "tools/quarn-play/quarn_play.h"

namespace fs = std::filesystem;

// Letters a to c (either case) and digits 1 to 8 each set one bit, and commas are skipped, so
// "a,3" gives 1 | 4 = 5. "b" and "2" set the same bit 1. An empty string gives 0, and any other
// character makes the whole result -1.
int32_t muteMaskOf(const std::string& channels) {
  int32_t mask = 0;
  for (const char c : channels) {
    if (c >= 'a' && c <= 'c') {
      mask |= 1 << (c - 'a');
    } else if (c >= 'A' && c <= 'C') {
      mask |= 1 << (c - 'A');
    } else if (c >= '1' && c <= '8') {
      mask |= 1 << (c - '1');
    } else if (c != ',') {
      return -1;
    }
  }
  return mask;
}

// The settings are gathered first and then applied in list order. The first one the library
// refuses ends the call with error set, and the handle's deleter frees the player on that return.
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
  // The profile is the first setting applied: 0 for --exact, 1 otherwise.
  std::vector<Setting> settings = {{"profile", options.exact ? 0 : 1}};
  // Without --stereo the full profile plays each song in its own layout.
  const char* const layouts[] = {"mono", "abc", "acb", "bac", "bca", "cab", "cba"};
  // The library's stereo value is the layout's place in this table, so "mono" is 0 and "cba" is 6.
  // An empty or unmatched --stereo adds no setting.
  for (int32_t layout = 0; layout < 7; ++layout) {
    if (options.stereo == layouts[layout]) settings.push_back({"stereo", layout});
  }
  // Chip names other than these two add no setting, so the song's own chip stays.
  if (options.chip == "ym2149") settings.push_back({"chip", 1});
  if (options.chip == "ay-3-8910") settings.push_back({"chip", 2});
  if (options.separation) settings.push_back({"separation", *options.separation});
  if (options.muteMask != 0) settings.push_back({"mute", options.muteMask});
  for (const Setting& s : settings) {
    if (!quarn_player_set_option(player.get(), s.key, s.value)) {
      error = "the library refused the option " + std::string(s.key) + " = " + std::to_string(s.value);
      return nullptr;
    }
  }
  // The loop flag is set after all the options, whatever they were.
  quarn_player_set_loop(player.get(), options.loop ? 1 : 0);
  return player;
}

bool isArchive(const uint8_t* bytes, size_t size) {
  // The size test keeps bytes 2 to 6 in range. Byte 5, the method letter, may be anything, so
  // "-lh5-" and "-lhd-" both count.
  return size > 7 && std::memcmp(bytes + 2, "-lh", 3) == 0 && bytes[6] == '-';
}

std::vector<std::string> archiveSongs(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> names;
  if (!isArchive(bytes.data(), bytes.size())) return names;
  // Any song member that loads lists them all; a member that does not load
  // is passed over here and reported when it is played.
  PlayerHandle lister(quarn_player_new(44100));
  if (!lister || !quarn_player_set_option(lister.get(), "lenient", 1)) return names;
  // Each member has a header of 22 bytes at least: the count is bounded.
  const int32_t most = static_cast<int32_t>(std::min<size_t>(bytes.size() / 22, 1 << 20));
  for (int32_t index = 0; index < most; index++) {
    // Indices are tried in turn until one loads. Once one does, the library's member count and
    // names give the whole list, and the search ends there.
    if (quarn_player_load_member(lister.get(), bytes.data(), bytes.size(), index)) {
      for (int32_t i = 0; i < quarn_player_member_count(lister.get()); i++) {
        names.emplace_back(quarn_player_member_name(lister.get(), i));
      }
      return names;
    }
    // Other refusals, such as a member that is not a song, move on to the next index.
    const int code = quarn_player_last_error_code(lister.get());
    // Past the last song member, or the archive itself cannot be read there
    // (its refusals are the LHARC and LH5 ones).
    if (code == QUARN_ERROR_INVALID_ARGUMENT || code == QUARN_ERROR_TOO_LARGE || code == QUARN_ERROR_NO_MEMORY ||
        std::strncmp(quarn_player_last_error(lister.get()), "LH", 2) == 0) {
      break;
    }
  }
  return names;
}

bool splitMember(const std::string& entry, std::string& archive, std::string& member) {
  std::error_code error;
  // A file whose own name holds a # is that file.
  if (entry == "-" || entry.find('#') == std::string::npos || fs::exists(entry, error)) return false;
  // The first # after which a file ends: a member's name may hold # too.
  for (size_t hash = entry.find('#'); hash != std::string::npos; hash = entry.find('#', hash + 1)) {
    // A # at the start or at the end, or one whose prefix is not a regular file, is passed over.
    // With "pack.lha#a#b.ym", where pack.lha is a file, the archive is "pack.lha" and the member
    // is "a#b.ym".
    if (hash == 0 || hash + 1 == entry.size() || !fs::is_regular_file(entry.substr(0, hash), error)) continue;
    archive = entry.substr(0, hash);
    member = entry.substr(hash + 1);
    return true;
  }
  return false;
}

namespace {

std::string stemOf(const std::string& name) {
  // Only the last path component is kept, then its extension is dropped: "music/tune.ym" gives
  // "tune". The whole component is used when its stem is empty.
  const std::string base = fs::path(name).filename().string();
  const std::string stem = fs::path(base).stem().string();
  return stem.empty() ? base : stem;
}

}  // namespace

std::string outputName(const std::string& entry) {
  std::string archive, member;
  if (entry == "-") return "standard-input";
  // For example, "pack.lha#intro.ym" gives "pack-intro".
  if (splitMember(entry, archive, member)) return stemOf(archive) + "-" + stemOf(member);
  return stemOf(entry);
}

namespace {

bool loadFile(quarn_player* player, const std::string& path, const StdinSong* stdinSong, std::string& why) {
  std::vector<uint8_t> file;
  // bytes points at either the file just read or the bytes read from standard input, so the two
  // cases share the load below.
  const std::vector<uint8_t>* bytes = &file;
  std::string archive, member;
  // For an archive member, the whole archive is read and listed. The member is then loaded by its
  // place in that list of song members.
  if (splitMember(path, archive, member)) {
    if (!tools::readInput(archive, file, why)) return false;  // the message names the archive
    const std::vector<std::string> names = archiveSongs(file);
    const auto found = std::find(names.begin(), names.end(), member);
    if (found == names.end()) {
      std::string known;
      // The known members are joined with ", " so the message can offer the names there are.
      for (const std::string& name : names) known += (known.empty() ? "" : ", ") + tools::printableText(name.c_str());
      why = "no song member named " + tools::printableText(member.c_str()) + " in " + archive +
            (known.empty() ? std::string(" (it holds no songs)") : " (its songs: " + known + ")");
      return false;
    }
    if (!quarn_player_load_member(player, file.data(), file.size(), static_cast<int32_t>(found - names.begin()))) {
      why = refusalText(player);
      return false;
    }
    return true;
  }
  if (path == "-") {
    if (!stdinSong || !stdinSong->ok) {
      why = stdinSong ? stdinSong->error : "not read";
      const std::string prefix = tools::displayName(path) + ": ";
      // The display name and ": " are stripped from the front of the message, because callers put
      // the entry's name in front themselves.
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
    why = refusalText(player);
    return false;
  }
  return true;
}

// Exactly 1 takes the singular. Any other count, 0 included, takes "songs".
std::string songsText(int32_t count) { return std::to_string(count) + (count == 1 ? " song" : " songs"); }

// Whether a file holds songs of its own choosing: the AY signature. Other
// files are not read here, so that a long list starts at once.
bool maySplit(const std::string& path, const StdinSong* stdinSong) {
  constexpr char kSignature[] = {'Z', 'X', 'A', 'Y'};
  // The buffer starts zeroed, and a file shorter than the signature is rejected before it is
  // compared.
  char start[sizeof kSignature] = {};
  if (path == "-") {
    if (!stdinSong || !stdinSong->ok || stdinSong->bytes.size() < sizeof start) return false;
    std::memcpy(start, stdinSong->bytes.data(), sizeof start);
  } else {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    // Only the first four bytes are read, so a long list of non-AY files costs one small read
    // each.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    const size_t got = std::fread(start, 1, sizeof start, file);
    std::fclose(file);
    if (got != sizeof start) return false;
  }
  return std::memcmp(start, kSignature, sizeof start) == 0;
}

}  // namespace

bool selectSong(quarn_player* player, int32_t subsong, std::string& why) {
  // A negative subsong, or the one already selected, returns true without a library call.
  if (subsong < 0 || subsong == quarn_player_current_subsong(player)) return true;
  if (!quarn_player_select_subsong(player, subsong)) {
    // The message counts from 1: subsong 4 of a file with 3 songs gives "no song 5 in it: it holds
    // 3 songs".
    why = "no song " + std::to_string(subsong + 1) + " in it: it holds " + songsText(quarn_player_subsong_count(player));
    return false;
  }
  return true;
}

bool loadSong(quarn_player* player, const SongEntry& entry, const StdinSong* stdinSong, std::string& why) {
  // The song is selected only after the file has loaded. Either step's reason ends up in why.
  return loadFile(player, entry.path, stdinSong, why) && selectSong(player, entry.subsong, why);
}

std::string entryName(const SongEntry& entry) {
  const std::string name = tools::displayName(entry.path);
  // Subsongs count from 0 in entries but from 1 in names, so subsong 1 shows as "#2".
  return entry.subsong < 0 ? name : name + " #" + std::to_string(entry.subsong + 1);
}

std::vector<SongEntry> songEntries(const std::vector<std::string>& songs, const StdinSong* stdinSong,
                                   const SoundOptions& options, bool split, std::optional<int32_t> subsong) {
  std::vector<SongEntry> entries;
  for (const std::string& path : songs) {
    // A fixed --subsong number is given to each file unchecked. selectSong reports a file without
    // that song when it is loaded.
    if (subsong) {
      entries.push_back({path, *subsong});
      continue;
    }
    int32_t count = 1;
    // Only files with the AY signature are loaded here, each on a throwaway player with the user's
    // options, just to count their songs. A file with 5 songs becomes entries 0 to 4.
    if (split && maySplit(path, stdinSong)) {
      std::string why;
      PlayerHandle player = makePlayer(options, why);
      // A file that does not load stays one entry: playing it says why.
      if (player && loadFile(player.get(), path, stdinSong, why)) count = quarn_player_subsong_count(player.get());
    }
    if (count <= 1) {
      entries.push_back({path, -1});
      continue;
    }
    for (int32_t i = 0; i < count; i++) entries.push_back({path, i});
  }
  return entries;
}

std::string subsongText(const quarn_player* player) {
  const int32_t count = quarn_player_subsong_count(player);
  if (count <= 1) return "";
  // The current song counts from 1: song 1 of 5 gives "#2/5".
  return "#" + std::to_string(quarn_player_current_subsong(player) + 1) + "/" + std::to_string(count);
}

std::string refusalText(const quarn_player* player) {
  const int code = quarn_player_last_error_code(player);
  const char* wording = code == QUARN_ERROR_NOT_A_SONG     ? "not a song quarn can play"
                        : code == QUARN_ERROR_UNSUPPORTED  ? "a kind of song quarn does not play"
                        : code == QUARN_ERROR_CORRUPT      ? "damaged or cut short"
                        : code == QUARN_ERROR_TOO_LARGE    ? "too large: a song may unpack to 64 MB at most"
                        : code == QUARN_ERROR_NO_MEMORY    ? "not enough memory to load it"
                                                           : "refused by the library";
  // The library's own text stays as the detail: it names what was found.
  std::string detail = quarn_player_last_error(player);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  // Trailing newlines and spaces are trimmed from the library's text. An empty detail leaves the
  // wording alone.
  return detail.empty() ? wording : std::string(wording) + " (" + detail + ")";
}

std::string muteWarning(const quarn_player* player, int32_t muteMask) {
  quarn_info info{};
  if (muteMask == 0 || !quarn_player_info(player, &info)) return "";
  // Voices are clamped to 0 to 8, the bits muteMaskOf can produce. A mask with no bit at or above
  // that count fits the song.
  const int32_t voices = std::clamp(info.voices, 0, 8);
  if ((muteMask >> voices) == 0) return "";
  if (voices == 0) return "--mute: this song has no channels to mute";
  std::string beyond;
  // With 3 channels and a mask of 17 (a and 5), bit 4 lies beyond the channels, so the warning
  // reads "--mute 5: this song has 3 channels (a to c)".
  for (int k = voices; k < 8; k++) {
    if (muteMask & (1 << k)) beyond += (beyond.empty() ? "" : ",") + std::to_string(k + 1);
  }
  return "--mute " + beyond + ": this song has " + std::to_string(voices) +
         (info.song_type == QUARN_SONG_TRACKER ? " voices" : " channels (a to c)");
}

int channelsOf(const quarn_player* player) {
  int32_t stereo = 0;
  // A stereo value of 0 (the "mono" layout), or an option the library does not report, means 1
  // channel.
  return quarn_player_get_option(player, "stereo", &stereo) && stereo != 0 ? 2 : 1;
}

void applyGain(int16_t* samples, size_t count, double db) {
  if (db == 0) return;
  // At +6 dB the factor is about 1.995, so a sample of 20,000 becomes 39,905 and is clamped to
  // 32,767.
  const double factor = std::pow(10.0, db / 20);
  for (size_t i = 0; i < count; i++) {
    const double v = std::nearbyint(samples[i] * factor);
    samples[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
}

namespace {

// "207.360 s (3:27)"
std::string lengthText(int64_t frames, int32_t rateHz) {
  // 9,144,576 frames at 44,100 Hz are 207.36 s, shown as "207.360 s (3:27)".
  const double seconds = static_cast<double>(frames) / rateHz;
  char text[64];
  std::snprintf(text, sizeof text, "%.3f s (%s)", seconds, clockText(seconds).c_str());
  return text;
}

}  // namespace

bool planSong(quarn_player* player, const SoundOptions& options, SongPlan& plan, std::string& why) {
  // The plan is reset first, so no values are left from an earlier song on a failed return.
  plan = SongPlan{};
  quarn_info info{};
  if (!quarn_player_info(player, &info)) {
    why = "no song loaded";
    return false;
  }
  const int32_t rate = options.rateHz;
  plan.length = quarn_player_length_samples(player);
  int32_t digiMix = 0;
  quarn_player_get_option(player, "digimix", &digiMix);
  // A digi-mix song needs the library's digimix option, which the exact profile does not turn on.
  if (info.song_type == QUARN_SONG_DIGIMIX && !digiMix) {
    why = "a digi-mix song: it plays only in the full sound (leave out --exact)";
    return false;
  }
  plan.startFrame = std::llround(options.startSeconds * rate);
  // A start past the end is refused only when the length is known (above 0). Otherwise the start
  // stands.
  if (plan.startFrame > 0 && plan.length > 0 && plan.startFrame >= plan.length) {
    char start[32];
    std::snprintf(start, sizeof start, "%g", options.startSeconds);
    why = "--start " + std::string(start) + " is at or past the song's end: the song is " +
          lengthText(plan.length, rate) + " long";
    return false;
  }
  if (info.frames > 0 && info.loop_frame > 0 && info.loop_frame < info.frames && info.song_type != QUARN_SONG_DIGIMIX) {
    // The loop point is scaled from the library's frames to output samples. With a length of
    // 441,000, 500 frames and a loop frame of 100, it lands at 88,200.
    plan.loopPosition = plan.length * info.loop_frame / info.frames;
  }
  const int64_t rest = std::max<int64_t>(0, plan.length - plan.startFrame);
  plan.cutAtSongEnd = !options.loop;
  if (options.buffers) {
    // For example, 3 buffers of 88,200 give 264,600 frames, whether or not the song lasts that
    // long.
    plan.playFrames = *options.buffers * options.bufferSamples;
    plan.cutAtSongEnd = false;  // whole render calls, silence past the end included
  } else if (options.seconds) {
    const int64_t frames = std::llround(*options.seconds * rate);
    // Without looping and with a known length, --seconds is capped at what is left after the
    // start.
    plan.playFrames = options.loop || plan.length <= 0 ? frames : std::min(frames, rest);
  } else if (plan.length <= 0) {
    why = "the song's length is not known; give --seconds";
    return false;
  } else if (options.loops) {
    plan.fadeFrames = std::llround(options.fadeSeconds * rate);
    // With a length of 441,000, a loop at 88,200, a start at 0, 2 loops and a 5 s fade at 44,100
    // Hz, this is 441,000 + 352,800 + 220,500 = 1,014,300 frames.
    plan.playFrames = rest + (*options.loops - 1) * (plan.length - plan.loopPosition) + plan.fadeFrames;
    plan.cutAtSongEnd = true;
  } else {
    plan.playFrames = rest;
  }
  // The player is left at the planned start, which is where a SongStream made from this plan
  // begins rendering.
  if (plan.startFrame > 0) quarn_player_seek_samples(player, plan.startFrame);
  return true;
}

SongStream::SongStream(quarn_player* player, const SoundOptions& options, const SongPlan& plan, double gainDb)
    : player_(player), options_(options), plan_(plan), gain_(gainDb), channels_(channelsOf(player)) {
  done_ = plan_.playFrames <= 0;
}

double SongStream::fadeFactor(int64_t frame) const {
  const int64_t fadeFrom = plan_.playFrames - plan_.fadeFrames;
  if (plan_.fadeFrames <= 0 || frame < fadeFrom) return 1;
  // The factor falls linearly to the end. With 1,000 frames to play and a 200-frame fade, frame
  // 800 keeps 1 and frame 900 gets 0.5.
  return static_cast<double>(plan_.playFrames - frame) / static_cast<double>(plan_.fadeFrames);
}

int32_t SongStream::take(int32_t got) {
  // The frames counted are at most one call's worth and at most what is left of the plan: 50,000
  // left of a 88,200-sample call gives 50,000.
  int64_t n = std::min<int64_t>(options_.bufferSamples, plan_.playFrames - played_);
  // When the plan cuts at the song's end, a short render from the library also shortens the count.
  // Otherwise the rest of the call (silence) is kept.
  if (plan_.cutAtSongEnd && got < n) n = got;
  n = std::max<int64_t>(0, n);
  return static_cast<int32_t>(n);
}

int32_t SongStream::next(int16_t* out) {
  if (done_) return 0;
  const int32_t frames = options_.bufferSamples;
  // Each call asks the library for a full buffer. The mono render reports only success, so it
  // counts as all frames or none.
  const int32_t got = channels_ == 2 ? quarn_player_render_stereo(player_, out, frames)
                                     : (quarn_player_render(player_, out, frames) ? frames : 0);
  const int32_t n = take(got);
  // The per-sample pass runs only when there is a gain or some frame of this call lies in the
  // fade. Samples are interleaved by channel.
  const bool fading = plan_.fadeFrames > 0 && played_ + n > plan_.playFrames - plan_.fadeFrames;
  if (gain_ != 0 || fading) {
    const double factor = std::pow(10.0, gain_ / 20);
    for (int32_t f = 0; f < n; f++) {
      const double k = factor * fadeFactor(played_ + f);
      for (int c = 0; c < channels_; c++) {
        int16_t& s = out[static_cast<size_t>(f) * channels_ + c];
        s = static_cast<int16_t>(std::clamp(std::nearbyint(s * k), -32768.0, 32767.0));
      }
    }
  }
  played_ += n;
  // A call that counts fewer frames than a full buffer is the last one, as is one that reaches the
  // plan's end.
  done_ = n < frames || played_ >= plan_.playFrames;
  return n;
}

namespace {

// samples x k, in runs of a length known at compile time, which the compiler
// turns into vector code.
void scale(float* samples, size_t count, float k) {
  constexpr size_t kRun = 16;
  size_t i = 0;
  for (; i + kRun <= count; i += kRun) {
    float* __restrict s = samples + i;
    for (size_t j = 0; j < kRun; ++j) s[j] *= k;
  }
  for (; i < count; ++i) samples[i] *= k;
}

}  // namespace

int32_t SongStream::next(float* out) {
  if (done_) return 0;
  const int32_t frames = options_.bufferSamples;
  const int32_t got = channels_ == 2 ? quarn_player_render_float_stereo(player_, out, frames)
                                     : (quarn_player_render_float(player_, out, frames) ? frames : 0);
  const int32_t n = take(got);
  // Frames before the fade take the gain alone, one factor for all (none at
  // 0 dB); those in the fade each their own.
  const int64_t fadeFrom = plan_.fadeFrames > 0 ? plan_.playFrames - plan_.fadeFrames : played_ + n;
  // With 0 played, n of 88,200, 100,000 to play and a 20,000-frame fade, fadeFrom is 80,000. The
  // first 80,000 frames are scaled at once, and the other 8,200 each get their own factor.
  const int32_t plain = static_cast<int32_t>(std::clamp<int64_t>(fadeFrom - played_, 0, n));
  const double factor = std::pow(10.0, gain_ / 20);
  if (gain_ != 0) scale(out, static_cast<size_t>(plain) * channels_, static_cast<float>(factor));
  for (int32_t f = plain; f < n; f++) {
    const float k = static_cast<float>(factor * fadeFactor(played_ + f));
    for (int c = 0; c < channels_; c++) out[static_cast<size_t>(f) * channels_ + c] *= k;
  }
  played_ += n;
  done_ = n < frames || played_ >= plan_.playFrames;
  return n;
}

int64_t SongStream::songPosition(int64_t playedFrames) const {
  const int64_t at = plan_.startFrame + playedFrames;
  // Before the song's end, or when the length is unknown, the position is just the start plus what
  // has played.
  if (plan_.length <= 0 || at < plan_.length) return at;
  const int64_t pass = plan_.length - plan_.loopPosition;
  // Without looping, or with no frames between the loop point and the end, the position rests at
  // the song's end.
  if (!options_.loop || pass <= 0) return plan_.length;
  // With a length of 441,000 and a loop at 88,200, frame 500,000 lands at 88,200 + 59,000 %
  // 352,800 = 147,200.
  return plan_.loopPosition + (at - plan_.length) % pass;
}

void SongStream::seekTo(int64_t playedFrames) {
  // Negative counts become 0. The fade and the end still follow played_, so they stay where the
  // plan puts them.
  played_ = std::max<int64_t>(0, playedFrames);
  quarn_player_seek_samples(player_, songPosition(played_));
  done_ = played_ >= plan_.playFrames;
}

std::string metadataOf(const quarn_player* player, const char* key) {
  const char* text = quarn_player_get_metadata(player, key);
  // A key the song lacks yields "" in place of a null pointer.
  return text ? text : "";
}

std::string songTitle(const quarn_player* player, const std::string& path) {
  std::string title = tools::printableText(metadataOf(player, "title").c_str());
  // A title of spaces alone counts as no title, and the file's name is shown in its place.
  const bool named = title.find_first_not_of(' ') != std::string::npos;
  const size_t slash = path.find_last_of('/');
  // Only the part after the last '/' is shown.
  const std::string file =
      tools::printableText(tools::displayName(slash == std::string::npos ? path : path.substr(slash + 1)).c_str());
  // One of a file's songs is told by its file and number, and its name.
  if (const std::string number = subsongText(player); !number.empty()) {
    // For example, "x.ay #2/5 Intro - Author [AY]" names one of a file's songs.
    title = file + " " + number + (named ? " " + title : "");
  } else if (!named) {
    title = file;
  }
  const std::string author = tools::printableText(metadataOf(player, "author").c_str());
  if (author.find_first_not_of(' ') != std::string::npos) title += " - " + author;
  // The format is appended in brackets even when its text is empty.
  return title + " [" + tools::printableText(metadataOf(player, "format").c_str()) + "]";
}

std::string clockText(double seconds) {
  // Negative times show as 0:00 and fractions are dropped, so 207.36 s gives "3:27". Minutes are
  // not wrapped into hours: 3,725 s gives "62:05".
  const int64_t whole = static_cast<int64_t>(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02d", whole / 60, static_cast<int>(whole % 60));
  return text;
}
