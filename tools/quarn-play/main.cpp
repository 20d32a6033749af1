// quarn-play: plays, describes or renders a song file (YM2!, YM3!, YM3b, YM5!,
// YM6!, YMT1, YMT2, MIX1; packed in an LHA -lh5- archive or not).
//   quarn-play [options] [--] SONG          play on the sound device
//   quarn-play info [options] [--] SONG     key: value lines
//   quarn-play render [options] [--] SONG -o OUT.wav
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "player/song_player.h"
#include "tools/quarn-play/quarn_play.h"

namespace {

void printUsage(FILE* out) {
  const PlayOptions defaults;
  std::fprintf(out,
               "usage: quarn-play [options] [--] SONG             play on the sound device\n"
               "       quarn-play info [options] [--] SONG        print the song's fields\n"
               "       quarn-play render [options] [--] SONG -o OUT.wav\n"
               "\n"
               "options (defaults in brackets):\n"
               "  -o, --output FILE     render: WAV file to write (44,100 Hz, 16-bit mono)\n"
               "  --seconds S           play or render S seconds, rounded up to whole buffers\n"
               "                        [the song's length]\n"
               "  --buffers N           play or render N buffers instead\n"
               "  --buffer-samples K    samples per render call [%d]\n"
               "  --no-loop             do not repeat the song [looping %s]\n"
               "  --force               overwrite an existing output file [%s]\n"
               "  -q, --quiet           print errors only\n"
               "  -h, --help            this text\n",
               defaults.bufferSamples, defaults.loop ? "on" : "off", defaults.force ? "yes" : "no");
}

int fail(const char* format, const char* a = "", const char* b = "") {
  std::fprintf(stderr, "error: ");
  std::fprintf(stderr, format, a, b);
  std::fprintf(stderr, "\n");
  return 1;
}

bool parseNumber(const char* text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  return errno == 0 && end != text && *end == 0 && std::isfinite(value);
}

bool readFile(const char* path, std::vector<uint8_t>& bytes, std::string& why) {
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    why = std::strerror(errno);
    return false;
  }
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > 0xFFFFFFFFu) {
      std::fclose(file);
      why = "larger than 4 GB";
      return false;
    }
  }
  const bool ok = !std::ferror(file);
  if (!ok) why = std::strerror(errno);
  std::fclose(file);
  return ok;
}

// Texts from a song file may hold anything; keep each value on its line.
std::string printable(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

int runInfo(SongPlayer& player, bool loaded, const char* songPath) {
  std::printf("ok: %d\n", loaded ? 1 : 0);
  std::printf("lastError: %s\n", printable(player.lastError()).c_str());
  if (!loaded) {
    std::fprintf(stderr, "error: %s: %s\n", songPath, printable(player.lastError()).c_str());
    return 1;
  }
  const SongInfo info = player.info();
  const bool tracker = info.type == kSongTracker;
  const bool digiMix = info.type == kSongDigiMix;
  std::printf("format: %s\n", printable(info.format).c_str());
  std::printf("driver: %s\n", printable(info.driver).c_str());
  std::printf("name: %s\n", printable(info.title).c_str());
  std::printf("author: %s\n", printable(info.author).c_str());
  std::printf("comment: %s\n", printable(info.comment).c_str());
  std::printf("frames: %" PRId32 "\n", info.frames);
  std::printf("frameRate: %" PRId32 "\n", info.frameRateHz);
  std::printf("loopFrame: %" PRId32 "\n", info.loopFrame);
  std::printf("clock: %" PRIu32 "\n", info.clockHz);
  if (digiMix) {
    std::printf("blocks: %" PRId32 "\n", info.blocks);
  } else {
    std::printf("%s: %" PRId32 "\n", tracker ? "samples" : "drums", tracker ? info.samples : info.drums);
  }
  std::printf("voices: %" PRId32 "\n", info.voices);
  std::printf("attributes: 0x%" PRIx32 "\n", info.attributes);
  std::printf("duration: %.3f\n", static_cast<double>(info.lengthSamples) / kOutputRateHz);
  return 0;
}

void putLittle(uint8_t* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

int runRender(SongPlayer& player, const char* songPath, const PlayOptions& options) {
  const int64_t buffers = bufferCountFor(player, options);
  const uint64_t dataBytes = static_cast<uint64_t>(buffers) * options.bufferSamples * 2;
  if (dataBytes > 0xFFFFFFFFull - 36) return fail("%s: more than a WAV file can hold", options.output);

  const int flags = O_WRONLY | O_CREAT | O_TRUNC | (options.force ? 0 : O_EXCL);
  const int fd = ::open(options.output, flags, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return fail("%s exists (use --force to overwrite)", options.output);
    return fail("%s: %s", options.output, std::strerror(errno));
  }
  FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    return fail("%s: %s", options.output, std::strerror(errno));
  }

  uint8_t header[44];
  std::memcpy(header, "RIFF", 4);
  putLittle(header + 4, static_cast<uint32_t>(36 + dataBytes), 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  putLittle(header + 16, 16, 4);
  putLittle(header + 20, 1, 2);  // PCM
  putLittle(header + 22, 1, 2);  // mono
  putLittle(header + 24, kOutputRateHz, 4);
  putLittle(header + 28, kOutputRateHz * 2, 4);
  putLittle(header + 32, 2, 2);
  putLittle(header + 34, 16, 2);
  std::memcpy(header + 36, "data", 4);
  putLittle(header + 40, static_cast<uint32_t>(dataBytes), 4);
  bool ok = std::fwrite(header, sizeof header, 1, out) == 1;

  const bool progress = !options.quiet && isatty(STDERR_FILENO);
  std::vector<int16_t> samples(options.bufferSamples);
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (int64_t b = 0; ok && b < buffers; b++) {
    // A MIX1 song leaves the buffer as it is: start each from silence.
    std::fill(samples.begin(), samples.end(), 0);
    player.render(samples.data(), options.bufferSamples);
    for (size_t i = 0; i < samples.size(); i++) {
      putLittle(&bytes[2 * i], static_cast<uint16_t>(samples[i]), 2);
    }
    ok = std::fwrite(bytes.data(), bytes.size(), 1, out) == 1;
    if (progress) std::fprintf(stderr, "\rrendering %s: buffer %" PRId64 " of %" PRId64, songPath, b + 1, buffers);
  }
  if (progress) std::fprintf(stderr, "\n");
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    std::remove(options.output);
    return fail("%s: write failed: %s", options.output, std::strerror(errno));
  }
  return 0;
}

}  // namespace

int64_t bufferCountFor(const SongPlayer& player, const PlayOptions& options) {
  if (options.buffers >= 0) return options.buffers;
  const double samples = options.seconds >= 0 ? std::ceil(options.seconds * kOutputRateHz)
                                              : static_cast<double>(player.lengthSamples());
  return static_cast<int64_t>(std::ceil(samples / options.bufferSamples));
}

int main(int argc, char** argv) {
  enum class Mode { kPlay, kInfo, kRender } mode = Mode::kPlay;
  PlayOptions options;
  const char* songPath = nullptr;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "info") == 0) {
    mode = Mode::kInfo;
    first = 2;
  } else if (argc > 1 && std::strcmp(argv[1], "render") == 0) {
    mode = Mode::kRender;
    first = 2;
  }
  bool optionsDone = false;
  for (int i = first; i < argc; i++) {
    const char* arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fail("%s needs a value", name);
        std::exit(1);
      }
      return argv[++i];
    };
    double number = 0;
    if (optionsDone || arg[0] != '-' || arg[1] == 0) {
      if (songPath) return fail("one song at a time (got %s and %s)", songPath, arg);
      songPath = arg;
    } else if (std::strcmp(arg, "--") == 0) {
      optionsDone = true;
    } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      printUsage(stdout);
      return 0;
    } else if (std::strcmp(arg, "-o") == 0 || std::strcmp(arg, "--output") == 0) {
      options.output = value(arg);
    } else if (std::strcmp(arg, "--seconds") == 0) {
      const char* text = value(arg);
      if (!parseNumber(text, number) || number < 0 || number > 1e7) {
        return fail("--seconds wants a number of seconds from 0 to 10000000, not '%s'", text);
      }
      options.seconds = number;
    } else if (std::strcmp(arg, "--buffers") == 0) {
      const char* text = value(arg);
      if (!parseNumber(text, number) || number < 0 || number != std::floor(number) || number > 1e9) {
        return fail("--buffers wants a whole number from 0 to 1000000000, not '%s'", text);
      }
      options.buffers = static_cast<int64_t>(number);
    } else if (std::strcmp(arg, "--buffer-samples") == 0) {
      const char* text = value(arg);
      if (!parseNumber(text, number) || number < 1 || number != std::floor(number) ||
          number > 1 << 24) {
        return fail("--buffer-samples wants a whole number from 1 to 16777216, not '%s'", text);
      }
      options.bufferSamples = static_cast<int32_t>(number);
    } else if (std::strcmp(arg, "--no-loop") == 0) {
      options.loop = false;
    } else if (std::strcmp(arg, "--force") == 0) {
      options.force = true;
    } else if (std::strcmp(arg, "-q") == 0 || std::strcmp(arg, "--quiet") == 0) {
      options.quiet = true;
    } else {
      return fail("unknown option %s (see --help)", arg);
    }
  }
  if (!songPath) return fail("no song file given (see --help)");
  if (options.seconds >= 0 && options.buffers >= 0) return fail("give --seconds or --buffers, not both");
  if (mode == Mode::kRender && !options.output) return fail("render needs -o OUT.wav");
  if (mode != Mode::kRender && options.output) return fail("-o is for render only");

  std::vector<uint8_t> file;
  std::string why;
  if (!readFile(songPath, file, why)) return fail("%s: %s", songPath, why.c_str());

  // A fresh player, as the demo's: load, then looping, then render calls.
  auto player = std::make_unique<SongPlayer>(kOutputRateHz);
  const bool loaded = player->load(file.data(), file.size()) == 1;
  file.clear();
  file.shrink_to_fit();
  if (mode == Mode::kInfo) return runInfo(*player, loaded, songPath);
  if (!loaded) return fail("%s: %s", songPath, printable(player->lastError()).c_str());
  player->setLoop(options.loop ? 1 : 0);
  if (mode == Mode::kRender) return runRender(*player, songPath, options);
  return playOnDevice(*player, songPath, options);
}
