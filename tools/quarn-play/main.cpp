// quarn-play: plays, describes or renders song files (YM2!, YM3!, YM3b, YM5!,
// YM6!, YMT1, YMT2, MIX1; packed in an LHA -lh5- archive or not).
//   quarn-play [options] SONG...               play on the sound device
//   quarn-play info [--json] SONG...           what each song says about itself
//   quarn-play render [options] SONG -o OUT    WAV, FLAC or Ogg Vorbis
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/common/sound_file.h"
#include "tools/common/text.h"
#include "tools/common/tool.h"
#include "tools/quarn-play/quarn_play.h"

namespace {

// A number of seconds (or decibels) within [low, high]; strtod's own forms,
// no infinities or NaN.
CLI::Validator numberIn(double low, double high, const char* what) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != 0 || !std::isfinite(value) || value < low || value > high) {
          char message[128];
          std::snprintf(message, sizeof message, "wants %s from %g to %g, not '%s'", what, low, high,
                        text.c_str());
          return message;
        }
        return "";
      },
      what);
}

void addSoundOptions(CLI::App* app, SoundOptions& o) {
  app->add_flag("--exact", o.exact,
                "the exact profile: mono at 44,100 Hz, sample for sample as the demo plays "
                "(default: the full profile in stereo)");
  app->add_option("--rate", o.rateHz, "output rate in Hz")->excludes("--exact");
  app->add_option("--stereo", o.stereo, "channel layout: abc, acb or mono (default: abc)")
      ->check(CLI::IsMember({"abc", "acb", "mono"}))
      ->excludes("--exact");
  app->add_option("--separation", o.separation, "stereo separation in percent, 0 to 100 (default: 50)")
      ->check(CLI::Range(0, 100))
      ->excludes("--exact");
  app->add_option("--gain", o.gainDb, "gain in dB, -60 to 24")->check(numberIn(-60, 24, "DB"));
  app->add_option("--start", o.startSeconds, "start this many seconds into the song")
      ->check(numberIn(0, 1e7, "SECONDS"));
  auto* seconds = app->add_option("--seconds", o.seconds,
                                  "play or render this many seconds of each song (default: its length)")
                      ->check(numberIn(0, 1e7, "SECONDS"));
  app->add_option("--buffers", o.buffers, "play or render this many render calls instead")
      ->check(CLI::Range(int64_t{0}, int64_t{1000000000}))
      ->excludes(seconds);
  app->add_option("--buffer-samples", o.bufferSamples, "samples per render call")
      ->check(CLI::Range(1, 1 << 24));
  app->add_flag_callback("--no-loop", [&o] { o.loop = false; }, "do not repeat a song at its end (default: looping on)");
  app->add_flag("-q,--quiet", o.quiet, "print errors only");
}

void putInfoText(const std::string& path, const quarn_info* info, const std::string& error) {
  std::printf("file: %s\n", tools::printableText(path.c_str()).c_str());
  std::printf("ok: %d\n", info ? 1 : 0);
  std::printf("lastError: %s\n", tools::printableText(error.c_str()).c_str());
  if (!info) return;
  auto text = [](const char* t) { return tools::printableText(t); };
  std::printf("format: %s\n", text(info->format).c_str());
  std::printf("driver: %s\n", text(info->driver).c_str());
  std::printf("name: %s\n", text(info->title).c_str());
  std::printf("author: %s\n", text(info->author).c_str());
  std::printf("comment: %s\n", text(info->comment).c_str());
  std::printf("frames: %" PRId32 "\n", info->frames);
  std::printf("frameRate: %" PRId32 "\n", info->frame_rate_hz);
  std::printf("loopFrame: %" PRId32 "\n", info->loop_frame);
  std::printf("clock: %" PRIu32 "\n", info->clock_hz);
  if (info->song_type == QUARN_SONG_DIGIMIX) {
    std::printf("blocks: %" PRId32 "\n", info->blocks);
  } else if (info->song_type == QUARN_SONG_TRACKER) {
    std::printf("samples: %" PRId32 "\n", info->samples);
  } else {
    std::printf("drums: %" PRId32 "\n", info->drums);
  }
  std::printf("voices: %" PRId32 "\n", info->voices);
  std::printf("attributes: 0x%" PRIx32 "\n", info->attributes);
  std::printf("duration: %.3f\n", static_cast<double>(info->length_samples) / info->sample_rate_hz);
}

nlohmann::ordered_json infoJson(const std::string& path, const quarn_info* info, const std::string& error) {
  using tools::printableText;
  nlohmann::ordered_json j;
  j["file"] = printableText(path.c_str());
  j["ok"] = info != nullptr;
  j["error"] = printableText(error.c_str());
  if (!info) return j;
  j["format"] = printableText(info->format);
  j["driver"] = printableText(info->driver);
  j["title"] = printableText(info->title);
  j["author"] = printableText(info->author);
  j["comment"] = printableText(info->comment);
  j["songType"] = info->song_type;
  j["frames"] = info->frames;
  j["frameRate"] = info->frame_rate_hz;
  j["loopFrame"] = info->loop_frame;
  j["clock"] = info->clock_hz;
  j["attributes"] = info->attributes;
  j["drums"] = info->drums;
  j["samples"] = info->samples;
  j["voices"] = info->voices;
  j["blocks"] = info->blocks;
  j["sampleRate"] = info->sample_rate_hz;
  j["lengthSamples"] = info->length_samples;
  j["duration"] = static_cast<double>(info->length_samples) / info->sample_rate_hz;
  return j;
}

int runInfo(const std::vector<std::string>& paths, bool json, const StdinSong* stdinSong) {
  // Lengths as play and render give them by default: in the full sound a
  // digi-mix song has its real length, in the exact one none.
  SoundOptions defaults;
  std::string error;
  PlayerHandle player = makePlayer(defaults, error);
  if (!player) return tools::fail(error);
  int status = tools::kExitOk;
  for (size_t i = 0; i < paths.size(); i++) {
    const std::string& path = paths[i];
    error.clear();
    quarn_info info{};
    std::string lastError;
    const bool ok = loadSong(player.get(), path, stdinSong, lastError) && quarn_player_info(player.get(), &info);
    if (!ok) {
      status = tools::kExitFailure;
      tools::fail(tools::displayName(path) + ": " + lastError);
    }
    if (json) {
      std::printf("%s\n", infoJson(tools::displayName(path), ok ? &info : nullptr, lastError).dump().c_str());
    } else {
      if (i > 0) std::printf("\n");
      putInfoText(tools::displayName(path), ok ? &info : nullptr, lastError);
    }
    std::fflush(stdout);
  }
  return status;
}

int runRender(const std::string& path, const std::string& output, bool force, const SoundOptions& options,
              const StdinSong* stdinSong) {
  std::string error;
  if (tools::soundFormatFor(output, error) == 0) return tools::fail(error);
  if (output == "-" && isatty(STDOUT_FILENO)) {
    return tools::fail("standard output is a terminal: redirect it, or give a file with -o");
  }
  PlayerHandle player = makePlayer(options, error);
  if (!player) return tools::fail(error);
  if (!loadSong(player.get(), path, stdinSong, error)) return tools::fail(tools::displayName(path) + ": " + error);
  const int channels = channelsOf(player.get());
  const int64_t startFrame = std::llround(options.startSeconds * options.rateHz);
  if (startFrame > 0) quarn_player_seek_samples(player.get(), startFrame);
  const int64_t total = framesToPlay(player.get(), options, startFrame);
  if (total < 0) return tools::fail(tools::displayName(path) + ": the song's length is not known; give --seconds");

  tools::SoundFileWriter writer;
  if (!writer.open(output, channels, options.rateHz, force, error)) return tools::fail(error);
  const bool progress = !options.quiet && isatty(STDERR_FILENO);
  const double totalSeconds = static_cast<double>(total) / options.rateHz;
  // Whole render calls of --buffer-samples, as the demo makes them; the last
  // is cut, so that the file is exactly the start of what the demo plays.
  std::vector<int16_t> buffer(static_cast<size_t>(options.bufferSamples) * channels);
  int64_t done = 0;
  bool ok = true;
  while (done < total && tools::stopSignal() == 0) {
    const int32_t got = renderFrames(player.get(), channels, buffer.data(), options.bufferSamples);
    int64_t take = std::min<int64_t>(options.bufferSamples, total - done);
    // Without looping the file ends with the song.
    if (!options.loop && !options.buffers && got < take) take = got;
    applyGain(buffer.data(), static_cast<size_t>(take) * channels, options.gainDb);
    if (!(ok = writer.write(buffer.data(), static_cast<size_t>(take), error))) break;
    done += take;
    if (progress) {
      std::fprintf(stderr, "\rrendering %s: %.1f / %.1f s\033[K", tools::displayName(path).c_str(),
                   static_cast<double>(done) / options.rateHz, totalSeconds);
    }
    if (take < options.bufferSamples && done < total) break;
  }
  if (progress) std::fprintf(stderr, "\r\033[K");
  if (!ok) {
    writer.abandon();
    return tools::fail(error);
  }
  // Interrupted or not, the file is finished so that it holds what was made.
  if (!writer.close(error)) return tools::fail(error);
  if (const int signal = tools::stopSignal()) return tools::exitCodeForSignal(signal);
  return tools::kExitOk;
}

int run(int argc, char** argv) {
  CLI::App app{"Plays, describes or renders chip-music songs: YM2!, YM3!, YM3b, YM5!, YM6!, "
               "YMT1, YMT2 and MIX1 files, packed in an LHA -lh5- archive or not. "
               "- stands for standard input.",
               "quarn-play"};
  tools::setUpApp(app, "quarn-play");
  app.require_subcommand(0, 1);

  SoundOptions playOptions;
  PlayListOptions list;
  std::vector<std::string> playFiles;
  bool helpKeys = false;
  app.add_option("SONG", playFiles, "songs to play in order");
  addSoundOptions(&app, playOptions);
  app.add_flag("--shuffle", list.shuffle, "play the songs in random order");
  app.add_flag("--repeat", list.repeat, "start the list again after its last song");
  app.add_flag("--help-keys", helpKeys, "the keys that work while a song plays");

  CLI::App* info = app.add_subcommand("info", "print what each song says about itself");
  std::vector<std::string> infoFiles;
  bool json = false;
  info->add_option("SONG", infoFiles, "song files")->required();
  info->add_flag("--json", json, "one JSON object per song, one per line");

  CLI::App* render = app.add_subcommand("render", "write a song as WAV, FLAC or Ogg Vorbis");
  SoundOptions renderOptions;
  std::string renderFile, output;
  bool force = false;
  render->add_option("SONG", renderFile, "song file")->required();
  render->add_option("-o,--output", output, "file to write, by its extension: .wav, .flac, .ogg; - for "
                                            "standard output (WAV)")
      ->required();
  render->add_flag("--force", force, "overwrite an existing output file");
  addSoundOptions(render, renderOptions);

  if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;
  if (helpKeys) {
    std::printf("%s", kPlayKeysHelp);
    return tools::kExitOk;
  }
  std::vector<std::string> songs = info->parsed() ? infoFiles : render->parsed() ? std::vector{renderFile} : playFiles;
  if (songs.empty()) {
    std::fprintf(stderr, "error: no song file given (see --help)\n");
    return tools::kExitUsage;
  }
  if (std::count(songs.begin(), songs.end(), "-") > 1) {
    std::fprintf(stderr, "error: standard input (-) can be read once only\n");
    return tools::kExitUsage;
  }

  tools::installStopSignals();
  // Standard input is read at once: a song there can be read only once.
  StdinSong stdinSong;
  if (std::find(songs.begin(), songs.end(), "-") != songs.end()) {
    stdinSong.ok = tools::readInput("-", stdinSong.bytes, stdinSong.error);
  }
  const StdinSong* input = &stdinSong;
  if (info->parsed()) return runInfo(songs, json, input);
  if (render->parsed()) return runRender(renderFile, output, force, renderOptions, input);
  return playOnDevice(songs, playOptions, list, input);
}

}  // namespace

int main(int argc, char** argv) {
  return tools::runTool([&] { return run(argc, argv); });
}
