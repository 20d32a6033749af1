// songc: compiles a score into a YM2! register dump.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/tool.h"
#include "tools/songc/score.h"

namespace {

// Filled by the command-line parser; scorePath and outputPath are required, the flags default to
// false.
struct Options {
  std::string scorePath;
  std::string outputPath;
  bool force = false;
  bool quiet = false;
  bool list = false;
};

int failWith(const std::string& message) { return tools::fail(message); }

int run(int argc, char** argv) {
  Options options;
  CLI::App app{"Compiles a score into a YM2! register dump (50 frames a second).", "songc"};
  tools::setUpApp(app, "songc");
  app.add_option("SCORE", options.scorePath, "the score")->required();
  app.add_option("-o,--output", options.outputPath, "output file")->required();
  app.add_flag("--force", options.force, "overwrite an existing output file");
  app.add_flag("--list", options.list, "print each song step's first frame and time");
  app.add_flag("-q,--quiet", options.quiet, "print nothing but errors");
  // A non-negative code ends the run with that status; a negative one means the arguments were
  // taken and work goes on.
  if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;

  std::vector<uint8_t> bytes;
  std::string readError;
  if (!tools::readInput(options.scorePath, bytes, readError)) return failWith(readError);
  const std::string source(bytes.begin(), bytes.end());

  songc::CompiledSong song;
  songc::ScoreError error;
  if (!songc::compileScore(source, song, error)) {
    std::string where = options.scorePath;
    // A line of 0 means the error has no score line, so only the path is printed before the
    // message.
    if (error.line > 0) where += ":" + std::to_string(error.line);
    return failWith(where + ": " + error.message);
  }

  std::vector<uint8_t> file = songc::writeYm2(song);
  std::string writeError;
  // force decides whether an existing output file may be replaced; the write fails otherwise.
  if (!tools::writeOutput(options.outputPath, file.data(), file.size(), options.force, writeError)) {
    return failWith(writeError);
  }

  // Printed on stdout after the file is written, so a failed write never lists steps.
  if (options.list && !options.quiet) {
    for (const songc::StepInfo& step : song.steps) {
      int seconds = step.firstFrame / songc::kFramesPerSecond;
      // With 50 frames a second each frame is two hundredths: frame 1234 is 24 seconds and 34
      // frames, printed 0:24.68.
      std::printf("frame %6d  %d:%02d.%02d  %5d frames  %s\n", step.firstFrame, seconds / 60, seconds % 60,
                  (step.firstFrame % songc::kFramesPerSecond) * 2, step.frameCount, step.patterns.c_str());
    }
  }
  // The summary is shown only when stderr is a terminal, so redirected runs stay silent on
  // success.
  if (!options.quiet && isatty(STDERR_FILENO)) {
    int seconds = song.frameCount / songc::kFramesPerSecond;
    std::fprintf(stderr, "%s: %d frames (%d:%02d), %zu bytes\n", options.outputPath.c_str(), song.frameCount,
                 seconds / 60, seconds % 60, file.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return tools::runTool([&] { return run(argc, argv); });
}
