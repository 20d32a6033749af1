// quarn-capture: runs the demo itself (WinMain, unchanged) on the headless
// backend, where time is virtual, and writes what it shows and plays.
//   quarn-capture --frames N --out DIR [--png-every K] [--video OUT.mp4]
// Frame n (1 = the first frame flipped) becomes DIR/frame_NNNNNN.png, an
// 8-bit palette PNG of the back buffer's indices with the screen palette.
// DIR/audio.wav holds the sound played while frames 1 to N were drawn.
// After frame N the capture presses Escape, so the demo ends as it does for
// a viewer.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/headless.h"
#include "platform/wave_out.h"
#include "tools/quarn-capture/png_writer.h"
#include "tools/quarn-capture/wav_writer.h"

extern char** environ;

namespace {

constexpr uint32_t kSampleRateHz = 44100;
constexpr uint32_t kFramesPerSecond = 60;
constexpr uint32_t kSamplesPerFrame = kSampleRateHz / kFramesPerSecond;
// About 4.6 hours; the sound of that many frames already takes 1.5 GB.
constexpr long kMaxFrames = 1000000;

struct Options {
  long frames = 600;
  std::string outDir;
  long pngEvery = 1;
  std::string videoPath;
  bool force = false;
  bool quiet = false;
};

void printHelp() {
  const Options defaults;
  std::printf(
      "usage: quarn-capture [options] --out DIR\n"
      "Runs the demo with virtual time and writes its frames and sound.\n"
      "\n"
      "  --frames N       frames to capture (default %ld; 60 frames = 1 s)\n"
      "  --out DIR        where frame_NNNNNN.png and audio.wav go (created if missing)\n"
      "  --png-every K    write every K-th frame, starting with frame 1 (default %ld)\n"
      "  --video OUT.mp4  also make a video of the written frames and the sound (needs ffmpeg)\n"
      "  --force          overwrite existing output files (default %s)\n"
      "  -q, --quiet      print nothing but errors (default %s)\n"
      "  -h, --help       this text\n",
      defaults.frames, defaults.pngEvery, defaults.force ? "on" : "off",
      defaults.quiet ? "on" : "off");
}

int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

bool parseCount(const char* text, long& value) {
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < 1 || parsed > kMaxFrames) return false;
  value = parsed;
  return true;
}

// Returns 0 to go on, 1 on a usage error, 2 after --help.
int parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        fail(std::string(name) + " needs a value");
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      printHelp();
      return 2;
    } else if (arg == "--frames" || arg == "--png-every") {
      const char* text = value(arg.c_str());
      if (text == nullptr) return 1;
      long& target = arg == "--frames" ? options.frames : options.pngEvery;
      if (!parseCount(text, target))
        return fail(arg + " wants a whole number from 1 to " + std::to_string(kMaxFrames));
    } else if (arg == "--out") {
      const char* text = value("--out");
      if (text == nullptr) return 1;
      options.outDir = text;
    } else if (arg == "--video") {
      const char* text = value("--video");
      if (text == nullptr) return 1;
      options.videoPath = text;
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--") {
      if (i + 1 < argc) return fail(std::string("unexpected argument: ") + argv[i + 1]);
    } else {
      return fail("unknown option or argument: " + arg + " (see --help)");
    }
  }
  if (options.outDir.empty()) return fail("--out DIR is required (see --help)");
  return 0;
}

std::string framePath(const Options& options, long frame) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06ld.png", frame);
  return (std::filesystem::path(options.outDir) / name).string();
}

std::string audioPath(const Options& options) {
  return (std::filesystem::path(options.outDir) / "audio.wav").string();
}

bool writesFrame(const Options& options, long frame) { return (frame - 1) % options.pngEvery == 0; }

// Every file the capture would write; the first that exists is returned.
std::string existingOutput(const Options& options) {
  std::error_code ignored;
  for (long frame = 1; frame <= options.frames; frame += options.pngEvery)
    if (std::filesystem::exists(framePath(options, frame), ignored)) return framePath(options, frame);
  if (std::filesystem::exists(audioPath(options), ignored)) return audioPath(options);
  if (!options.videoPath.empty() && std::filesystem::exists(options.videoPath, ignored))
    return options.videoPath;
  return {};
}

// A frame file in DIR that this capture will not write; the video takes every
// frame file there, so it must hold none of another capture's.
std::string strayFrame(const Options& options) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(options.outDir, error)) {
    std::string name = entry.path().filename().string();
    long frame = 0;
    int length = 0;
    if (std::sscanf(name.c_str(), "frame_%6ld.png%n", &frame, &length) != 1 ||
        static_cast<size_t>(length) != name.size())
      continue;
    if (frame < 1 || frame > options.frames || !writesFrame(options, frame)) return name;
  }
  return {};
}

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

class ProgressBar {
 public:
  ProgressBar(long total, bool shown) : total_(total), shown_(shown) {}
  void update(long done) {
    if (!shown_) return;
    int percent = static_cast<int>(done * 100 / total_);
    if (percent == lastPercent_ && done != total_) return;
    lastPercent_ = percent;
    constexpr int kWidth = 40;
    int filled = static_cast<int>(done * kWidth / total_);
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  frame %ld/%ld", filled,
                 "========================================", kWidth - filled, "", percent, done,
                 total_);
    std::fflush(stderr);
  }
  void finish() {
    if (shown_ && lastPercent_ >= 0) std::fputc('\n', stderr);
  }

 private:
  long total_;
  bool shown_;
  int lastPercent_ = -1;
};

// ffmpeg, run without a shell; returns its exit status or -1.
int runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int makeVideo(const Options& options, bool withAudio) {
  std::string rate = std::to_string(kFramesPerSecond) + "/" + std::to_string(options.pngEvery);
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  if (options.force) args.push_back("-y");
  args.insert(args.end(), {"-framerate", rate, "-pattern_type", "glob", "-i",
                           (std::filesystem::path(options.outDir) / "frame_*.png").string()});
  if (withAudio) args.insert(args.end(), {"-i", audioPath(options)});
  // Sharp pixels: the picture is not scaled, only converted for the encoder.
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18"});
  if (withAudio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-shortest"});
  args.push_back(options.videoPath);
  return runProgram(args);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (parseOptions(argc, argv, options)) {
    case 1: return 1;
    case 2: return 0;
    default: break;
  }
  if (!options.videoPath.empty() && !onPath("ffmpeg"))
    return fail("--video needs the ffmpeg command, which is not installed");

  std::error_code dirError;
  std::filesystem::create_directories(options.outDir, dirError);
  if (dirError) return fail(options.outDir + ": " + dirError.message());
  if (!options.videoPath.empty()) {
    std::string stray = strayFrame(options);
    if (!stray.empty())
      return fail(options.outDir + " holds " + stray +
                  " from another capture; the video wants a directory of its own");
  }
  if (!options.force) {
    std::string existing = existingOutput(options);
    if (!existing.empty()) return fail(existing + " exists (use --force to overwrite)");
  }

  headless::enable();
  ProgressBar progress(options.frames, !options.quiet && isatty(STDERR_FILENO));
  std::string writeError;
  long framesSeen = 0;
  uint64_t audioStartMicroseconds = 0;
  headless::setFrameObserver([&](const headless::Frame& frame) {
    framesSeen = static_cast<long>(frame.number);
    // The clock has just moved past this frame's flip; its sound began one
    // frame earlier, when the main loop started drawing it.
    if (frame.number == 1)
      audioStartMicroseconds = headless::nowMicroseconds() - 1000000 / kFramesPerSecond;
    if (writeError.empty() && writesFrame(options, framesSeen) &&
        !writeIndexedPng(framePath(options, framesSeen), frame.pixels.data(), frame.width,
                         frame.height, frame.width, frame.palette, writeError))
      headless::pressKey(VK_ESCAPE);
    progress.update(framesSeen);
    if (framesSeen == options.frames) headless::pressKey(VK_ESCAPE);
  });

  char commandLine[] = "";
  int exitCode = WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOW);
  progress.finish();
  headless::setFrameObserver(nullptr);
  if (!writeError.empty()) return fail(writeError);
  if (framesSeen < options.frames) {
    std::string reason = "the demo ended after " + std::to_string(framesSeen) + " of " +
                         std::to_string(options.frames) + " frames (exit code " +
                         std::to_string(exitCode) + ")";
    const auto& boxes = headless::messageBoxes();
    if (!boxes.empty()) reason += ": " + boxes.back().text;
    return fail(reason);
  }

  // The sound of frames 1 to N: N frames' worth from the first frame on.
  // Anything the clock never reached stays silent.
  const std::vector<int16_t>& played = headlessWaveOutPlayed();
  uint64_t first = audioStartMicroseconds * kSampleRateHz / 1000000;
  size_t count = static_cast<size_t>(options.frames) * kSamplesPerFrame;
  std::vector<int16_t> padded;
  const int16_t* samples = nullptr;
  if (first + count <= played.size()) {
    samples = played.data() + first;
  } else {
    padded.assign(count, 0);
    for (size_t i = 0; first + i < played.size(); ++i) padded[i] = played[first + i];
    samples = padded.data();
  }
  if (!writeMonoWav(audioPath(options), samples, count, kSampleRateHz, writeError))
    return fail(writeError);

  if (!options.videoPath.empty()) {
    int status = makeVideo(options, true);
    if (status != 0) return fail("ffmpeg could not make " + options.videoPath);
  }
  if (!options.quiet)
    std::fprintf(stderr, "%ld frames to %s\n", options.frames, options.outDir.c_str());
  return 0;
}
