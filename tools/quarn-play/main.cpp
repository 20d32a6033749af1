// quarn-play: plays, describes or renders song files (YM2!, YM3!, YM3b, YM5!,
// YM6!, YMT1, YMT2, MIX1; packed in an LHA -lh5- archive or not; and, outside
// the exact profile, VTX, PSG, EPSG and AY files, whose several songs are
// entries of their own).
//   quarn-play [options] SONG...               play on the sound device
//   quarn-play info [--json] SONG...           what each song says about itself
//   quarn-play render [options] SONG -o OUT    WAV, FLAC or Ogg Vorbis
//   quarn-play render [options] SONG... -o DIR/  one file per song
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/common/sound_file.h"
#include "tools/common/text.h"
#include "tools/common/tool.h"
#include "tools/quarn-play/quarn_play.h"

namespace fs = std::filesystem;

namespace {

// A bound as the help text writes it: 10,000,000, -60.
std::string boundText(double value) {
  // Rounding to a whole number comes first, so 1e7 prints as 10,000,000 and -60 as -60; the sign
  // is kept apart so that only digits are grouped.
  const long long whole = std::llround(value);
  std::string digits = std::to_string(whole < 0 ? -whole : whole);
  // Commas go in from the right every three digits: for "10000000" they go in at 5 and then at 2,
  // giving "10,000,000"; with three digits or fewer the loop never runs.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  return (whole < 0 ? "-" : "") + digits;
}

// A number of seconds (or decibels) within [low, high]; strtod's own forms,
// no infinities or NaN.
CLI::Validator numberIn(double low, double high, const char* what) {
  // CLI11 reads an empty returned string as a pass and any other string as the error message; the
  // last argument is the name the help text shows for the value.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // The empty test is needed because strtod on "" gives 0 with end at the terminator, which
        // would pass; *end != 0 rejects trailing text such as "5s", and isfinite rejects the "inf"
        // and "nan" that strtod accepts.
        if (text.empty() || *end != 0 || !std::isfinite(value) || value < low || value > high) {
          return std::string("wants ") + what + " from " + boundText(low) + " to " + boundText(high) + ", not '" +
                 text + "'";
        }
        return "";
      },
      what);
}

// A whole number within [low, high], said as numberIn says it.
CLI::Validator integerIn(int64_t low, int64_t high, const char* what) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        // strtoll sets errno only on overflow, so a leftover value from an earlier call would
        // otherwise reject a good number.
        errno = 0;
        // Base 10, so "010" is ten and "0x10" fails on its trailing text.
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != 0 || errno != 0 || value < low || value > high) {
          return std::string("wants ") + what + " from " + boundText(static_cast<double>(low)) + " to " +
                 boundText(static_cast<double>(high)) + ", not '" + text + "'";
        }
        return "";
      },
      what);
}

// The usage error's text, as CLI11's own are given.
int usageError(const std::string& message) {
  std::fprintf(stderr, "error: %s (see --help)\n", message.c_str());
  return tools::kExitUsage;
}

// Registers the options shared by play mode and render on the given app; o and mute are written by
// CLI11 during parsing and must outlive it. The mute text stays raw here and becomes a mask in
// finishSoundOptions.
void addSoundOptions(CLI::App* app, SoundOptions& o, std::string& mute) {
  app->add_flag("--exact", o.exact,
                "the exact profile: mono at 44,100 Hz, sample for sample as the demo plays "
                "(default: the full profile in stereo)");
  // Options that shape the sound exclude --exact, whose profile fixes rate, layout and chip; gain,
  // muting and length options still go with it.
  app->add_option("--rate", o.rateHz, "output rate in Hz, 8,000 to 192,000")
      ->check(integerIn(kMinRateHz, kMaxRateHz, "HZ"))
      ->excludes("--exact");
  app->add_option("--stereo", o.stereo,
                  "channel layout: the channels heard left, centre, right (abc, acb, bac, bca, cab, "
                  "cba), or mono (default: the song's own, abc for songs without one)")
      ->check(CLI::IsMember({"abc", "acb", "bac", "bca", "cab", "cba", "mono"}))
      ->excludes("--exact");
  app->add_option("--chip", o.chip, "the chip to play on: ym2149 or ay-3-8910 (default: the song's own)")
      ->check(CLI::IsMember({"ym2149", "ay-3-8910"}))
      ->excludes("--exact");
  app->add_option("--separation", o.separation, "stereo separation in percent, 0 to 100 (default: 50)")
      ->check(integerIn(0, 100, "PERCENT"))
      ->excludes("--exact");
  app->add_option("--gain", o.gainDb, "gain in dB, -60 to 24")->check(numberIn(-60, 24, "DB"));
  app->add_option("--mute", mute,
                  "channels to mute: letters a, b, c (tracker songs: voice numbers 1 to 8), e.g. bc")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // A negative muteMaskOf result means unreadable text. Empty text is refused here, so
            // an empty mute string after parsing means the option was not given.
            return text.empty() || muteMaskOf(text) < 0
                       ? "wants channel letters a to c or voice numbers 1 to 8, not '" + text + "'"
                       : "";
          },
          "CHANNELS"));
  app->add_option("--start", o.startSeconds, "start this many seconds into the song, 0 to 10,000,000 "
                                             "(before its end)")
      ->check(numberIn(0, 1e7, "SECONDS"));
  auto* seconds = app->add_option("--seconds", o.seconds,
                                  "play or render this many seconds of each song, 0 to 10,000,000 "
                                  "(default: its length)")
                      ->check(numberIn(0, 1e7, "SECONDS"));
  // A length given in render calls of --buffer-samples frames each, an alternative to --seconds,
  // hence the exclusion.
  auto* buffers = app->add_option("--buffers", o.buffers, "play or render this many render calls instead, "
                                                          "0 to 1,000,000,000")
                      ->check(integerIn(0, 1000000000, "CALLS"))
                      ->excludes(seconds);
  app->add_option("--buffer-samples", o.bufferSamples, "samples per render call, 1 to 16,777,216")
      ->check(integerIn(1, 1 << 24, "SAMPLES"));
  // A callback rather than a bool member, because looping defaults on and this flag only turns it
  // off.
  auto* noLoop = app->add_flag_callback("--no-loop", [&o] { o.loop = false; },
                                        "do not repeat a song at its end (default: looping on)");
  // --loops sets the length itself as passes through the loop, so it cannot be combined with
  // another length or with --no-loop.
  auto* loops = app->add_option("--loops", o.loops,
                                "play each song this many times, 1 to 1,000 (the first from its start, "
                                "the others from its loop point), then fade out")
                    ->check(integerIn(1, 1000, "PASSES"))
                    ->excludes(seconds)
                    ->excludes(buffers)
                    ->excludes(noLoop);
  // The fade applies only after the counted passes, so it needs --loops.
  app->add_option("--fade", o.fadeSeconds, "seconds of fade-out after --loops, 0 to 600")
      ->check(numberIn(0, 600, "SECONDS"))
      ->needs(loops);
  app->add_flag("-q,--quiet", o.quiet, "print errors only");
}

// The number is taken from 1 as the user counts; run subtracts one before handing it to
// songEntries.
void addSubsongOption(CLI::App* app, std::optional<int32_t>& subsong) {
  app->add_option("--subsong", subsong,
                  "of a file that holds several songs (AY files), play song N only, from 1 (default: "
                  "each in turn; info and a file output: the file's first)")
      ->check(integerIn(1, 65536, "N"));
}

// Checks what CLI11 cannot say alone; the usage error's exit code, or -1.
int finishSoundOptions(SoundOptions& o, const std::string& mute) {
  // Runs after parsing because CLI11's excludes cannot depend on the value --stereo was given.
  if (o.stereo == "mono" && o.separation) {
    return usageError("--separation needs stereo: it does not go with --stereo mono");
  }
  // The validator has already ensured that non-empty text gives a non-negative mask; no mute
  // option means mask 0, nothing muted.
  o.muteMask = mute.empty() ? 0 : muteMaskOf(mute);
  return -1;
}

// info's fields, under the same names in text and JSON: the library's
// metadata keys for the song's texts.
nlohmann::ordered_json infoFields(const std::string& path, const quarn_player* player, const std::string& error) {
  using tools::printableText;
  // ordered_json keeps insertion order, so the text form and the JSON form list the fields in the
  // order they are set here.
  nlohmann::ordered_json j;
  j["file"] = printableText(path.c_str());
  j["ok"] = player != nullptr;
  j["error"] = printableText(error.c_str());
  // A song that failed gets only file, ok and error.
  if (!player) return j;
  quarn_info info{};
  quarn_player_info(player, &info);
  // Every key is present in the output, each passed through printableText as the path and error
  // are.
  for (const char* key : {"title", "author", "comment", "format", "driver", "marker", "archive_member", "year",
                          "program", "editor", "chip"}) {
    j[key] = printableText(metadataOf(player, key).c_str());
  }
  j["songType"] = info.song_type;
  j["frames"] = info.frames;
  j["frameRate"] = info.frame_rate_hz;
  j["loopFrame"] = info.loop_frame;
  j["clock"] = info.clock_hz;
  j["attributes"] = info.attributes;
  j["drums"] = info.drums;
  j["samples"] = info.samples;
  j["voices"] = info.voices;
  j["blocks"] = info.blocks;
  j["sampleRate"] = info.sample_rate_hz;
  j["lengthSamples"] = info.length_samples;
  // Seconds, for example 441,000 samples at 44,100 Hz give 10.0.
  j["duration"] = static_cast<double>(info.length_samples) / info.sample_rate_hz;
  return j;
}

// The file's songs, when it holds several: each one's name and length, and
// which is the file's first (picked when none is asked for). The player is
// left on the song it was on.
void addSubsongs(nlohmann::ordered_json& j, quarn_player* player, int32_t firstSong) {
  // The library counts songs from 0; the fields count from 1, so the current song 0 is shown as
  // subsong 1.
  const int32_t count = quarn_player_subsong_count(player);
  const int32_t current = quarn_player_current_subsong(player);
  j["subsongs"] = count;
  j["subsong"] = current + 1;
  // A file with one song gets the counts but no songs array.
  if (count <= 1) return;
  nlohmann::ordered_json songs = nlohmann::ordered_json::array();
  for (int32_t i = 0; i < count; i++) {
    // A song that cannot be selected is left out of the array, so the numbers in it may skip.
    if (!quarn_player_select_subsong(player, i)) continue;
    const int64_t length = quarn_player_length_samples(player);
    quarn_info info{};
    quarn_player_info(player, &info);
    nlohmann::ordered_json song;
    song["number"] = i + 1;
    song["name"] = tools::printableText(metadataOf(player, "title").c_str());
    song["lengthSamples"] = length;
    // max(1, ...) keeps a reported rate of 0 from dividing by zero.
    song["duration"] = static_cast<double>(length) / std::max(1, info.sample_rate_hz);
    song["default"] = i == firstSong;
    songs.push_back(song);
  }
  // Selecting each song in turn moved the player, so the song it was on is selected again.
  quarn_player_select_subsong(player, current);
  j["songs"] = songs;
}

void putInfoText(const nlohmann::ordered_json& fields) {
  for (const auto& [key, value] : fields.items()) {
    std::string text;
    if (key == "attributes") {
      char hex[16];
      // The attributes are a bit set and are shown in hex: 5 prints as 0x5.
      std::snprintf(hex, sizeof hex, "0x%" PRIx32, value.get<uint32_t>());
      text = hex;
    } else if (key == "songs") {
      // One line per song: "song 2: Theme, 3.000 s (0:03), default".
      for (const auto& song : value) {
        char length[64];
        const double seconds = song["duration"].get<double>();
        std::snprintf(length, sizeof length, "%.3f s (%s)", seconds, clockText(seconds).c_str());
        const std::string name = song["name"].get<std::string>();
        std::printf("song %d: %s%s%s\n", song["number"].get<int>(), name.empty() ? "" : (name + ", ").c_str(), length,
                    song["default"].get<bool>() ? ", default" : "");
      }
      // Skips the shared "key: value" print, so no line is printed for the songs key itself.
      continue;
    } else if (value.is_boolean()) {
      // Booleans print as 1 or 0, floats with three decimals, integers and anything else through
      // dump.
      text = value.get<bool>() ? "1" : "0";
    } else if (value.is_number_float()) {
      char number[32];
      std::snprintf(number, sizeof number, "%.3f", value.get<double>());
      text = number;
    } else if (value.is_string()) {
      text = value.get<std::string>();
    } else {
      text = value.dump();
    }
    std::printf("%s: %s\n", key.c_str(), text.c_str());
  }
}

// failures arrives holding the expansion errors, so the exit code reflects those too.
int runInfo(const std::vector<SongEntry>& entries, bool json, const StdinSong* stdinSong, int failures) {
  // Lengths as play and render give them by default: in the full sound a
  // digi-mix song has its real length, in the exact one none.
  SoundOptions defaults;
  std::string error;
  // One player serves every entry here, while render and play make a fresh one for each song.
  PlayerHandle player = makePlayer(defaults, error);
  if (!player) return tools::fail(error);
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string& path = entries[i].path;
    std::string lastError;
    // Loading with -1 leaves the file's own first song selected; that choice is recorded as
    // firstSong before selectSong applies any requested one, so the song list can mark the file's
    // default.
    bool ok = loadSong(player.get(), {path, -1}, stdinSong, lastError);
    const int32_t firstSong = quarn_player_current_subsong(player.get());
    ok = ok && selectSong(player.get(), entries[i].subsong, lastError);
    // A failing entry is reported on standard error yet still printed as a record with ok false,
    // so there is one record per entry.
    if (!ok) {
      failures++;
      tools::fail(tools::printableText(tools::displayName(path).c_str()) + ": " + lastError);
    }
    nlohmann::ordered_json fields = infoFields(tools::displayName(path), ok ? player.get() : nullptr, lastError);
    if (ok) addSubsongs(fields, player.get(), firstSong);
    if (json) {
      std::printf("%s\n", fields.dump().c_str());
    } else {
      // A blank line separates songs in the text form only; JSON stays one object per line.
      if (i > 0) std::printf("\n");
      putInfoText(fields);
    }
    // Each record is flushed as soon as it is made, so a reader at the other end of a pipe sees it
    // at once.
    std::fflush(stdout);
  }
  return failures > 0 ? tools::kExitFailure : tools::kExitOk;
}

// sampleFormatName is the parsed text and sampleFormat is set from it in run; toDirectory is
// decided there from the output path.
struct RenderOptions {
  std::string output;
  bool force = false;
  std::string sampleFormatName = "s16";
  tools::SampleFormat sampleFormat = tools::SampleFormat::kS16;
  std::string type;        // file type for a directory output
  bool toDirectory = false;
  bool tags = true;
};

// A song's name as a part of a file name: Latin-1 made UTF-8, and what a
// file system or a shell takes amiss (separators, wildcards, controls) as _.
std::string fileNamePart(const std::string& text) {
  // Bytes below 0x20 and the listed characters become _, so "a/b: c?" turns into "a_b_ c_"; UTF-8
  // sequences use bytes of 0x80 and up and are kept.
  std::string part = tools::printableText(text.c_str());
  for (char& c : part) {
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("/\\:*?\"<>|", c) != nullptr) c = '_';
  }
  while (!part.empty() && (part.back() == ' ' || part.back() == '.')) part.pop_back();
  // find_first_not_of gives npos when the text is all spaces and dots; min caps that at the size,
  // so the whole string is erased.
  part.erase(0, std::min(part.find_first_not_of(" ."), part.size()));
  constexpr size_t kMostColumns = 60;
  return tools::textColumns(part) > kMostColumns ? tools::cutToColumns(part, kMostColumns) : part;
}

// The file a song goes to in a directory: its name with the type's
// extension (a song member: the archive's and the member's; one of a file's
// several songs: its number and name, "file-02-Theme"), and -2, -3... after a
// name an earlier song of this run took.
std::string outputInDirectory(const std::string& directory, const SongEntry& song, const quarn_player* player,
                              const std::string& type, const std::vector<std::string>& taken) {
  std::string base = outputName(song.path);
  if (const int32_t count = quarn_player_subsong_count(player); count > 1) {
    const std::string number = std::to_string(quarn_player_current_subsong(player) + 1);
    // The number is at least two digits wide and wider for larger counts: song 7 of 12 is "07",
    // song 7 of 150 is "007".
    const size_t width = std::max<size_t>(2, std::to_string(count).size());
    base += "-" + std::string(width - std::min(width, number.size()), '0') + number;
    if (const std::string name = fileNamePart(metadataOf(player, "title")); !name.empty()) base += "-" + name;
  }
  std::string output = (fs::path(directory) / (base + "." + type)).string();
  // Tries "-2", "-3" and so on until the name is not in taken. taken holds only this run's
  // outputs; files already on disk are left to the writer's open and --force.
  for (int n = 2; std::find(taken.begin(), taken.end(), output) != taken.end(); n++) {
    output = (fs::path(directory) / (base + "-" + std::to_string(n) + "." + type)).string();
  }
  return output;
}

// "1:02 / 3:27, 0:04 left": where the render is in the song, and how long the
// rest takes at the pace so far.
std::string progressText(double doneSeconds, double totalSeconds, double elapsedSeconds) {
  // The rest is estimated as elapsed × remaining ÷ done, plus 0.5: 62 s done of 207 after 10 s
  // gives 10 × 145 ÷ 62 + 0.5 ≈ 23.9 passed to clockText.
  std::string text = clockText(doneSeconds) + " / " + clockText(totalSeconds);
  // No estimate until something is done and half a second has passed; this also keeps doneSeconds
  // from being a divisor of 0.
  if (doneSeconds > 0 && elapsedSeconds > 0.5) {
    text += ", " + clockText(elapsedSeconds * (totalSeconds - doneSeconds) / doneSeconds + 0.5) + " left";
  }
  return text;
}

// Renders the loaded, planned song into output; false with error set.
bool renderSong(quarn_player* player, const SongPlan& plan, const std::string& name, const std::string& output,
                const RenderOptions& r, const SoundOptions& options, std::string& error) {
  // The gain goes into the stream here; play mode passes 0 and applies its volume at the device
  // instead.
  SongStream stream(player, options, plan, options.gainDb);
  tools::SoundFileSpec spec;
  spec.channels = stream.channels();
  spec.rateHz = options.rateHz;
  spec.sampleFormat = r.sampleFormat;
  if (r.tags) {
    spec.title = metadataOf(player, "title");
    spec.author = metadataOf(player, "author");
  }
  tools::SoundFileWriter writer;
  if (!writer.open(output, spec, r.force, error)) return false;
  // The progress line appears only when not quiet and standard error is a terminal, so redirected
  // logs get no carriage-return clutter.
  const bool progress = !options.quiet && isatty(STDERR_FILENO);
  const auto started = std::chrono::steady_clock::now();
  // Starting one second back makes the first chunk draw the line at once instead of after 200 ms.
  auto shown = started - std::chrono::seconds(1);
  // Names longer than this are cut, so that the line stays one line.
  constexpr size_t kNameColumns = 40;
  const std::string shownName = tools::textColumns(name) > kNameColumns
                                    ? tools::cutToColumns(name, kNameColumns - 3) + "..."
                                    : name;
  const double totalSeconds = static_cast<double>(plan.playFrames) / options.rateHz;
  // One render call's buffer: frames per call times channels, e.g. 1,024 frames in stereo need
  // 2,048 samples.
  const size_t samples = static_cast<size_t>(options.bufferSamples) * stream.channels();
  // 16-bit files get the library's 16-bit samples, as the demo plays them;
  // the others its float samples.
  std::vector<int16_t> shorts(r.sampleFormat == tools::SampleFormat::kS16 ? samples : 0);
  std::vector<float> floats(r.sampleFormat == tools::SampleFormat::kS16 ? 0 : samples);
  while (!stream.done() && tools::stopSignal() == 0) {
    // Whatever count stream.next returns for the buffer it filled is passed on as the amount to
    // write.
    const bool ok = shorts.empty() ? writer.write(floats.data(), static_cast<size_t>(stream.next(floats.data())), error)
                                   : writer.write(shorts.data(), static_cast<size_t>(stream.next(shorts.data())), error);
    if (!ok) {
      // A failed write abandons the file, whereas an interrupt below still closes it.
      writer.abandon();
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress && now - shown >= std::chrono::milliseconds(200)) {
      shown = now;
      const double elapsed = std::chrono::duration<double>(now - started).count();
      // \r goes back to the start of the line and \033[K clears the rest, so a shorter line leaves
      // no old characters behind.
      std::fprintf(stderr, "\rrendering %s  %s\033[K", shownName.c_str(),
                   progressText(static_cast<double>(stream.played()) / options.rateHz, totalSeconds, elapsed).c_str());
    }
  }
  // Wipes the progress line so later messages start on a clean line.
  if (progress) std::fprintf(stderr, "\r\033[K");
  // Interrupted or not, the file is finished so that it holds what was made.
  return writer.close(error);
}

int runRender(const std::vector<SongEntry>& songs, const RenderOptions& r, const SoundOptions& options,
              const StdinSong* stdinSong, int failures) {
  std::string error;
  // A directory output has no file name yet, so the format check uses a made-up "x.TYPE".
  const std::string probe = r.toDirectory ? "x." + r.type : r.output;
  if (tools::soundFormatFor(probe, r.sampleFormat, error) == 0) {
    // The error is taken to start with the probe name and ": "; cutting those probe.size() + 2
    // characters leaves the reason, which is then put after the type.
    return tools::fail(r.toDirectory ? r.type + " files: " + error.substr(probe.size() + 2) : error);
  }
  if (!r.toDirectory && r.output == "-" && isatty(STDOUT_FILENO)) {
    return tools::fail("standard output is a terminal: redirect it, or give a file with -o");
  }
  if (r.toDirectory) {
    std::error_code made;
    // create_directories reports no error when the directory already exists.
    fs::create_directories(r.output, made);
    if (made) return tools::fail(r.output + ": " + made.message());
  }
  std::vector<std::string> written;
  for (const SongEntry& song : songs) {
    // A signal is checked between songs; renderSong also stops in the middle of a song and still
    // closes what it made, so that file counts as written.
    if (tools::stopSignal() != 0) break;
    const std::string name = tools::printableText(entryName(song).c_str());
    // A fresh player for each song, so settings left by one song do not reach the next.
    PlayerHandle player = makePlayer(options, error);
    if (!player) return tools::fail(error);
    SongPlan plan;
    if (!loadSong(player.get(), song, stdinSong, error) || !planSong(player.get(), options, plan, error)) {
      tools::fail(name + ": " + tools::printableText(error.c_str()));
      failures++;
      continue;
    }
    if (const std::string warning = muteWarning(player.get(), options.muteMask); !warning.empty() && !options.quiet) {
      tools::warn(name + ": " + warning);
    }
    const std::string output =
        r.toDirectory ? outputInDirectory(r.output, song, player.get(), r.type, written) : r.output;
    if (!renderSong(player.get(), plan, name, output, r, options, error)) {
      tools::fail(error);
      failures++;
      continue;
    }
    written.push_back(output);
  }
  // A signal's exit code wins over success or failure.
  if (const int signal = tools::stopSignal()) return tools::exitCodeForSignal(signal);
  // Given only for a list, since a single song's failure has already been reported.
  if (written.empty() && failures > 0 && songs.size() > 1) tools::fail("nothing in the list can be rendered");
  return failures > 0 ? tools::kExitFailure : tools::kExitOk;
}

bool isDirectoryOutput(const std::string& output) {
  std::error_code error;
  // "-" and an empty path are never directories; a trailing / counts even before the directory
  // exists, because runRender creates it.
  return !output.empty() && output != "-" && (output.back() == '/' || fs::is_directory(output, error));
}

int run(int argc, char** argv) {
  CLI::App app{"Plays, describes or renders chip-music songs: YM2!, YM3!, YM3b, YM5!, YM6!, "
               "YMT1, YMT2 and MIX1 files, packed in an LHA -lh5- archive or not, and (outside --exact) "
               "the VTX, PSG, EPSG and AY files of the ZX Spectrum, Amstrad CPC and MSX (an AY file of several "
               "songs gives each in turn). "
               "A SONG may be a file, - for standard input, a directory (every file in it and below, "
               "by name) or an M3U/M3U8 list.",
               "quarn-play"};
  tools::setUpApp(app, "quarn-play");
  // Zero or one subcommand; none means play mode.
  app.require_subcommand(0, 1);

  SoundOptions playOptions;
  PlayListOptions list;
  std::vector<std::string> playFiles;
  std::string playMute;
  bool helpKeys = false;
  // Each mode has its own subsong, options and mute variables, so values parsed for one mode never
  // reach another.
  std::optional<int32_t> playSubsong, infoSubsong, renderSubsong;
  app.add_option("SONG", playFiles, "songs to play in order");
  addSoundOptions(&app, playOptions, playMute);
  addSubsongOption(&app, playSubsong);
  app.add_flag("--shuffle", list.shuffle, "play the songs in random order, a new one each round");
  app.add_flag("--repeat", list.repeat, "start the list again after its last song");
  app.add_flag("--help-keys", helpKeys, "the keys that work while a song plays");

  CLI::App* info = app.add_subcommand("info", "print what each song says about itself");
  std::vector<std::string> infoFiles;
  bool json = false;
  info->add_option("SONG", infoFiles, "songs")->required();
  info->add_flag("--json", json, "one JSON object per song, one per line");
  addSubsongOption(info, infoSubsong);

  CLI::App* render = app.add_subcommand("render", "write songs as WAV, FLAC or Ogg Vorbis");
  SoundOptions renderOptions;
  RenderOptions r;
  std::vector<std::string> renderFiles;
  std::string renderMute;
  render->add_option("SONG", renderFiles, "songs")->required();
  render->add_option("-o,--output", r.output,
                     "file to write, by its extension: .wav, .flac, .ogg; - for standard output (WAV); "
                     "a directory (an existing one, or a name ending in /) for one file per song")
      ->required();
  render->add_flag("--force", r.force, "overwrite existing output files");
  render->add_flag_callback("--no-tags", [&r] { r.tags = false; },
                            "leave out the title and author (default: tags in FLAC and Ogg, LIST INFO in WAV)");
  render->add_option("--sample-format", r.sampleFormatName, "samples in the file: s16, s24 or f32 (f32: WAV and Ogg)")
      ->check(CLI::IsMember({"s16", "s24", "f32"}));
  auto* type = render->add_option("--type", r.type, "file type for a directory output: wav, flac or ogg "
                                                    "(default: wav)")
                   ->check(CLI::IsMember({"wav", "flac", "ogg"}));
  addSoundOptions(render, renderOptions, renderMute);
  addSubsongOption(render, renderSubsong);

  // A non-negative code means parsing already decided the exit, for help or a usage error;
  // negative means go on.
  if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;
  // --help-keys prints the keys and exits before any song is needed.
  if (helpKeys) {
    std::printf("%s", kPlayKeysHelp);
    return tools::kExitOk;
  }
  // Only the option set of the mode that was parsed is checked.
  const int usage = render->parsed() ? finishSoundOptions(renderOptions, renderMute)
                                     : finishSoundOptions(playOptions, playMute);
  if (usage >= 0) return usage;
  std::vector<std::string> arguments = info->parsed() ? infoFiles : render->parsed() ? renderFiles : playFiles;
  if (arguments.empty()) return usageError("no song given");
  if (render->parsed()) {
    // The IsMember check has already limited the name to s16, s24 or f32.
    tools::sampleFormatNamed(r.sampleFormatName, r.sampleFormat);
    r.toDirectory = isDirectoryOutput(r.output);
    // type->count() tells whether --type was given at all, since r.type starts empty.
    if (!r.toDirectory && type->count() > 0) return usageError("--type is for a directory output (-o DIR/)");
    if (r.type.empty()) r.type = "wav";
  }

  // Installed before any song list is expanded or read, so an interrupt during that is caught.
  tools::installStopSignals();
  int failures = 0;
  // This quiet only governs messages during expansion; info is never quiet.
  const bool quiet = render->parsed() ? renderOptions.quiet : !info->parsed() && playOptions.quiet;
  const std::vector<std::string> songs = expandSongs(arguments, quiet, failures);
  // Counted after expansion, because lists and directories can also bring in "-".
  if (std::count(songs.begin(), songs.end(), "-") > 1) {
    return usageError("standard input (-) can be read once only");
  }
  // Also checked after expansion, since one directory or M3U argument can turn into many songs.
  if (render->parsed() && songs.size() > 1 && !r.toDirectory) {
    return usageError("several songs go to a directory: give -o DIR/");
  }
  if (songs.empty()) return tools::fail("no songs found");

  // Standard input is read at once: a song there can be read only once.
  StdinSong stdinSong;
  // Every load of "-" uses these bytes rather than reading the stream again.
  if (std::find(songs.begin(), songs.end(), "-") != songs.end()) {
    stdinSong.ok = tools::readInput("-", stdinSong.bytes, stdinSong.error);
  }
  const StdinSong* input = &stdinSong;
  // Play mode and a directory output take each song of a file that holds
  // several; info describes them all at once, a file output the first.
  const std::optional<int32_t> subsong = info->parsed() ? infoSubsong : render->parsed() ? renderSubsong : playSubsong;
  const SoundOptions& soundOptions = render->parsed() ? renderOptions : playOptions;
  // In play mode and for a directory output each song of a multi-song file becomes its own entry;
  // info and a single file output keep one entry per file.
  const bool split = !info->parsed() && (!render->parsed() || r.toDirectory);
  const std::vector<SongEntry> entries =
      songEntries(songs, input, soundOptions, split, subsong ? std::optional<int32_t>(*subsong - 1) : std::nullopt);
  if (info->parsed()) return runInfo(entries, json, input, failures);
  if (render->parsed()) return runRender(entries, r, renderOptions, input, failures);
  return playOnDevice(entries, playOptions, list, input, failures);
}

}  // namespace

int main(int argc, char** argv) {
  return tools::runTool([&] { return run(argc, argv); });
}
