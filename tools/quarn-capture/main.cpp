// quarn-capture: runs the demo itself (WinMain, unchanged) on the headless
// backend, where time is virtual, and writes what it shows and plays.
//   quarn-capture --frames N --out DIR [--png-every K] [--video OUT.mp4|.mkv|.webm]
// Frame n (1 = the first frame flipped) becomes DIR/frame_NNNNNN.png, an
// 8-bit palette PNG of the back buffer's indices with the screen palette.
// DIR/audio.wav holds the sound played while frames 1 to N were drawn.
// After frame N the capture presses Escape, so the demo ends as it does for
// a viewer.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/headless.h"
#include "platform/wave_out.h"
#include "tools/common/sound_file.h"
#include "tools/common/tool.h"
#include "tools/quarn-capture/png_writer.h"

// The spawned ffmpeg gets this process's environment, so it sees the same PATH that onPath
// searched.
extern char** environ;

namespace {

constexpr uint32_t kSampleRateHz = 44100;
constexpr uint32_t kFramesPerSecond = 60;
// 735 samples per 60th of a second; the WAV holds exactly frames × 735 samples.
constexpr uint32_t kSamplesPerFrame = kSampleRateHz / kFramesPerSecond;
// About 4.6 hours; the sound of that many frames already takes 1.5 GB.
constexpr long kMaxFrames = 1000000;

// Defaults: 600 frames (10 s), every frame written as a PNG, and no video.
struct Options {
  long frames = 600;
  std::string outDir;
  long pngEvery = 1;
  std::string videoPath;
  bool force = false;
  bool quiet = false;
};

int fail(const std::string& message) { return tools::fail(message); }

// How ffmpeg writes each container that --video takes, by the file's extension.
struct VideoFormat {
  const char* extension;
  const char* muxer;
  std::vector<std::string> codecs;
};

// In each codec list the audio options come last, starting at -c:a; makeVideo drops audio by
// stopping there.
const VideoFormat kVideoFormats[] = {
    {"mp4", "mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18", "-c:a", "aac", "-b:a", "192k"}},
    {"mkv", "matroska", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "18", "-c:a", "flac"}},
    {"webm", "webm",
     {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-crf", "30", "-b:v", "0", "-row-mt", "1", "-c:a", "libopus",
      "-b:a", "160k"}},
};

// Only an extension after the last slash counts, and case is ignored: clips/a.WebM gives webm,
// while out.d/video gives no format.
const VideoFormat* videoFormatFor(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const VideoFormat& format : kVideoFormats)
    if (extension == format.extension) return &format;
  return nullptr;
}

// Returns -1 to go on, or the exit code.
int parseOptions(int argc, char** argv, Options& options) {
  CLI::App app{"Runs the demo with virtual time and writes its frames and sound.", "quarn-capture"};
  tools::setUpApp(app, "quarn-capture");
  app.add_option("--frames", options.frames, "frames to capture (60 frames = 1 s)")
      ->check(CLI::Range(1L, kMaxFrames));
  app.add_option("--out", options.outDir, "where frame_NNNNNN.png and audio.wav go (created if missing)")
      ->required();
  app.add_option("--png-every", options.pngEvery, "write every K-th frame, starting with frame 1")
      ->check(CLI::Range(1L, kMaxFrames));
  app.add_option("--video", options.videoPath,
                 "also make a video of the written frames and the sound with ffmpeg: .mp4 or .mkv "
                 "(H.264), .webm (VP9 and Opus)");
  app.add_flag("--force", options.force,
               "overwrite existing output files, and remove frames of an earlier capture in DIR");
  app.add_flag("-q,--quiet", options.quiet, "print nothing but errors");
  if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;
  // Checked here so that a wrong extension fails as a usage error before any directory is made or
  // ffmpeg is run.
  if (!options.videoPath.empty() && videoFormatFor(options.videoPath) == nullptr) {
    std::fprintf(stderr, "error: --video wants a .mp4, .mkv or .webm file, not %s (see --help)\n",
                 options.videoPath.c_str());
    return tools::kExitUsage;
  }
  return -1;
}

std::string framePath(const Options& options, long frame) {
  char name[32];
  // Six zero-padded digits: frame 7 is frame_000007.png, 16 characters, which isFrameName's length
  // check relies on.
  std::snprintf(name, sizeof name, "frame_%06ld.png", frame);
  return (std::filesystem::path(options.outDir) / name).string();
}

std::string audioPath(const Options& options) {
  return (std::filesystem::path(options.outDir) / "audio.wav").string();
}

// Frames 1, 1 + K, 1 + 2K and so on: with K = 3, frames 1, 4, 7 and 10 of 10.
bool writesFrame(const Options& options, long frame) { return (frame - 1) % options.pngEvery == 0; }

// Every file the capture would write; the first that exists is returned.
std::string existingOutput(const Options& options) {
  std::error_code ignored;
  // Walks only the frames this capture writes, so files of frames it skips do not block a run.
  for (long frame = 1; frame <= options.frames; frame += options.pngEvery)
    if (std::filesystem::exists(framePath(options, frame), ignored)) return framePath(options, frame);
  if (std::filesystem::exists(audioPath(options), ignored)) return audioPath(options);
  if (!options.videoPath.empty() && std::filesystem::exists(options.videoPath, ignored))
    return options.videoPath;
  return {};
}

// Whether name is one this tool writes for frames, and which frame.
bool isFrameName(const std::string& name, long& frame) {
  int length = 0;
  // %n records how many characters matched. Requiring that count to equal the whole name and 16
  // rejects trailing text and shorter forms such as frame_7.png.
  return std::sscanf(name.c_str(), "frame_%6ld.png%n", &frame, &length) == 1 &&
         static_cast<size_t>(length) == name.size() && name.size() == 16;
}

// --force: the frames of an earlier capture go, so that DIR holds this
// capture only; nothing but names this tool writes is touched.
bool removeEarlierFrames(const Options& options, std::string& error) {
  std::error_code code;
  std::vector<std::filesystem::path> frames;
  // Names are gathered first and removed afterwards, so the directory is not changed while it is
  // being listed. Only regular files with frame names are taken.
  for (const auto& entry : std::filesystem::directory_iterator(options.outDir, code)) {
    long frame = 0;
    if (isFrameName(entry.path().filename().string(), frame) && entry.is_regular_file(code))
      frames.push_back(entry.path());
  }
  for (const auto& path : frames) {
    // A false return with no error code means the file was already gone, which is not a failure.
    if (!std::filesystem::remove(path, code) && code) {
      error = path.string() + ": " + code.message();
      return false;
    }
  }
  // Any error still held in code, such as one from listing DIR, fails the removal.
  if (code) error = options.outDir + ": " + code.message();
  return !code;
}

// A frame file in DIR that this capture will not write; the video takes every
// frame file there, so it must hold none of another capture's.
std::string strayFrame(const Options& options) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(options.outDir, error)) {
    std::string name = entry.path().filename().string();
    long frame = 0;
    if (!isFrameName(name, frame)) continue;
    // Frames outside 1..N or off the every-K grid would be picked up by the video's frame_*.png
    // pattern. Frames that this capture will overwrite are allowed.
    if (frame < 1 || frame > options.frames || !writesFrame(options, frame)) return name;
  }
  return {};
}

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  size_t start = 0;
  // Splits PATH on colons and tries each directory for an executable file. Empty entries, from ::
  // or a trailing colon, are skipped by end > start, and start <= size lets the last entry be
  // reached.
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
  ProgressBar(long total, bool shown, const char* what = "frame") : total_(total), shown_(shown), what_(what) {}
  // Redraws only when the whole percentage changes or the final count arrives, and never twice for
  // the same count, so a long run does not flood the terminal.
  void update(long done) {
    if (!shown_) return;
    int percent = static_cast<int>(done * 100 / total_);
    if ((percent == lastPercent_ && done != total_) || done == lastDone_) return;
    lastPercent_ = percent;
    lastDone_ = done;
    constexpr int kWidth = 40;
    // filled of the 40 columns take '=' from the literal and the rest are spaces: 300 of 600
    // frames fills 20 and shows 50 %.
    int filled = static_cast<int>(done * kWidth / total_);
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %s %ld/%ld", filled,
                 "========================================", kWidth - filled, "", percent, what_, done,
                 total_);
    std::fflush(stderr);
  }
  void finish() {
    // Ends the bar's line only if something was drawn, so later messages start on a line of their
    // own.
    if (shown_ && lastPercent_ >= 0) std::fputc('\n', stderr);
  }

 private:
  long total_;
  bool shown_;
  const char* what_;
  int lastPercent_ = -1;
  long lastDone_ = -1;
};

// ffmpeg, run without a shell; returns its exit status or -1. With
// onProgress, ffmpeg's -progress lines on its standard output go there.
int runProgram(const std::vector<std::string>& args, const std::function<void(const std::string&)>& onProgress = {}) {
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which outlive the spawn.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (onProgress) {
    if (pipe(pipeFds) != 0) return -1;
    // The child's standard output becomes the pipe's write end. Both original ends are closed in
    // the child, so only that one copy stays open there.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  } else {
    // Without a progress reader, ffmpeg's standard output is discarded.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (onProgress) {
    // The parent closes its write end at once; otherwise read would never see end of file after
    // ffmpeg exits.
    close(pipeFds[1]);
    if (spawned == 0) {
      std::string line;
      char chunk[4096];
      ssize_t got;
      // Reads until end of file, retrying on EINTR, and hands each complete line to onProgress
      // without its newline. Text after the last newline is not delivered.
      while ((got = read(pipeFds[0], chunk, sizeof chunk)) != 0) {
        if (got < 0) {
          if (errno == EINTR) continue;
          break;
        }
        for (ssize_t i = 0; i < got; ++i) {
          if (chunk[i] != '\n') {
            line += chunk[i];
            continue;
          }
          onProgress(line);
          line.clear();
        }
      }
    }
    close(pipeFds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it. An ffmpeg that was killed by a signal counts
  // as -1, like a spawn failure.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ffmpegCommand(const Options& options) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  // -y is added only under --force, because without it existingOutput has already refused an
  // existing video.
  if (options.force) args.push_back("-y");
  return args;
}

// Before anything is captured: can this ffmpeg write the chosen container
// with its codecs? A tenth of a second of a tiny picture and silence says.
bool videoWritable(const Options& options, std::string& error) {
  const VideoFormat& format = *videoFormatFor(options.videoPath);
  // A black 64×64 picture and silent mono 44.1 kHz audio from ffmpeg's lavfi sources, 0.1 s long.
  // They are encoded with the real codec options and written to /dev/null, so only the encoders
  // and the muxer are put to the test.
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
                                   "-i", "color=c=black:s=64x64:r=10:d=0.1", "-f", "lavfi", "-i",
                                   "anullsrc=r=44100:cl=mono", "-t", "0.1"};
  args.insert(args.end(), format.codecs.begin(), format.codecs.end());
  args.insert(args.end(), {"-f", format.muxer, "-y", "/dev/null"});
  if (runProgram(args) == 0) return true;
  error = "ffmpeg cannot write ." + std::string(format.extension) + " video here (it needs";
  // Names each encoder that follows -c:v or -c:a, so for .mp4 the message reads "it needs libx264
  // aac and the mp4 muxer".
  for (size_t i = 0; i + 1 < format.codecs.size(); ++i)
    if (format.codecs[i] == "-c:v" || format.codecs[i] == "-c:a") error += " " + format.codecs[i + 1];
  error += " and the " + std::string(format.muxer) + " muxer)";
  return false;
}

int makeVideo(const Options& options, bool withAudio, long pictures, bool showProgress) {
  const VideoFormat& format = *videoFormatFor(options.videoPath);
  // A frame rate of 60/K keeps the video in real time with only every K-th frame: K = 2 gives 30
  // pictures per second.
  std::string rate = std::to_string(kFramesPerSecond) + "/" + std::to_string(options.pngEvery);
  std::vector<std::string> args = ffmpegCommand(options);
  // The glob takes every frame file in DIR, which is why run refuses stray frames first.
  args.insert(args.end(), {"-framerate", rate, "-pattern_type", "glob", "-i",
                           (std::filesystem::path(options.outDir) / "frame_*.png").string()});
  if (withAudio) args.insert(args.end(), {"-i", audioPath(options)});
  // Sharp pixels: the picture is not scaled, only converted for the encoder.
  for (const std::string& arg : format.codecs) {
    if (!withAudio && arg == "-c:a") break;
    args.push_back(arg);
  }
  // Ends the output at the shorter of the picture and sound streams.
  if (withAudio) args.push_back("-shortest");
  if (!showProgress) {
    args.push_back(options.videoPath);
    return runProgram(args);
  }
  args.insert(args.end(), {"-progress", "pipe:1", "-nostats", options.videoPath});
  ProgressBar bar(pictures, true, "encoding");
  const int status = runProgram(args, [&](const std::string& line) {
    // With -progress, ffmpeg sends key=value lines. frame= gives the count encoded so far, capped
    // at pictures, and progress=end completes the bar.
    if (line.rfind("frame=", 0) == 0) bar.update(std::min(pictures, std::atol(line.c_str() + 6)));
    if (line == "progress=end") bar.update(pictures);
  });
  bar.finish();
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  Options options;
  if (const int code = parseOptions(argc, argv, options); code >= 0) return code;
  // The bar redraws with carriage returns, so it is shown only when standard error is a terminal.
  const bool showProgress = !options.quiet && isatty(STDERR_FILENO);
  if (!options.videoPath.empty()) {
    // ffmpeg is checked before capturing, so a long capture cannot end on a missing encoder.
    if (!onPath("ffmpeg")) return fail("--video needs the ffmpeg command, which is not installed");
    std::string error;
    if (!videoWritable(options, error)) return fail(error);
  }

  std::error_code dirError;
  std::filesystem::create_directories(options.outDir, dirError);
  if (dirError) return fail(options.outDir + ": " + dirError.message());
  // With --force, earlier frames go before the stray check, so leftovers from another capture do
  // not stop the video.
  if (options.force) {
    std::string error;
    if (!removeEarlierFrames(options, error)) return fail(error);
  }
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

  // From here on, the observer below runs once for each frame the demo flips while WinMain is
  // running.
  headless::enable();
  ProgressBar progress(options.frames, showProgress);
  std::string writeError;
  long framesSeen = 0;
  uint64_t audioStartMicroseconds = 0;
  headless::setFrameObserver([&](const headless::Frame& frame) {
    framesSeen = static_cast<long>(frame.number);
    // The clock has just moved past this frame's flip; its sound began one
    // frame earlier, when the main loop started drawing it.
    if (frame.number == 1)
      audioStartMicroseconds = headless::nowMicroseconds() - 1000000 / kFramesPerSecond;
    // After the first failed write, no more frames are written. Escape ends the demo, and the
    // error is reported once WinMain returns.
    if (writeError.empty() && writesFrame(options, framesSeen) &&
        !writeIndexedPng(framePath(options, framesSeen), frame.pixels.data(), frame.width,
                         frame.height, frame.width, frame.palette, writeError))
      headless::pressKey(VK_ESCAPE);
    progress.update(framesSeen);
    if (framesSeen == options.frames) headless::pressKey(VK_ESCAPE);
  });

  // WinMain takes a writable char pointer, hence an empty array rather than a string literal.
  char commandLine[] = "";
  int exitCode = WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOW);
  progress.finish();
  headless::setFrameObserver(nullptr);
  if (!writeError.empty()) return fail(writeError);
  // Fewer frames than asked means the demo quit on its own; the text of the last message box it
  // showed, if any, is added to the reason.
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
  // Converts the start time to a sample index: a start at 100,000 µs is sample 4410. The WAV
  // always gets N × 735 samples, which for 600 frames is 441,000 (10 s).
  uint64_t first = audioStartMicroseconds * kSampleRateHz / 1000000;
  size_t count = static_cast<size_t>(options.frames) * kSamplesPerFrame;
  std::vector<int16_t> padded;
  const int16_t* samples = nullptr;
  // If the sound played runs short, the missing tail is zeros. If it ends before first, the copy
  // loop never runs and the whole file is silent.
  if (first + count <= played.size()) {
    samples = played.data() + first;
  } else {
    padded.assign(count, 0);
    for (size_t i = 0; first + i < played.size(); ++i) padded[i] = played[first + i];
    samples = padded.data();
  }
  tools::SoundFileWriter audio;
  tools::SoundFileSpec spec;
  spec.rateHz = kSampleRateHz;
  if (!audio.open(audioPath(options), spec, true, writeError) ||
      !audio.write(samples, count, writeError) || !audio.close(writeError))
    return fail(writeError);

  if (!options.videoPath.empty()) {
    // The number of PNGs written: 10 frames with K = 3 gives (10 - 1) / 3 + 1 = 4.
    const long pictures = (options.frames - 1) / options.pngEvery + 1;
    int status = makeVideo(options, true, pictures, showProgress);
    if (status != 0) return fail("ffmpeg could not make " + options.videoPath);
  }
  if (!options.quiet)
    std::fprintf(stderr, "%ld frames to %s\n", options.frames, options.outDir.c_str());
  return 0;
}

int main(int argc, char** argv) {
  return tools::runTool([&] { return run(argc, argv); });
}
