// songc: compiles a score into a YM2! register dump.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/songc/score.h"

namespace {

struct Options {
  std::string scorePath;
  std::string outputPath;
  bool force = false;
  bool quiet = false;
  bool list = false;
};

void printHelp(const Options& defaults) {
  std::printf(
      "usage: songc [options] [--] SCORE -o OUT.ym\n"
      "Compiles a score into a YM2! register dump (50 frames a second).\n"
      "  -o FILE     output file (default: %s)\n"
      "  --force     overwrite an existing output file (default: %s)\n"
      "  --list      print each song step's first frame and time (default: %s)\n"
      "  -q          print nothing but errors (default: %s)\n"
      "  --help      this text\n",
      defaults.outputPath.empty() ? "none, required" : defaults.outputPath.c_str(),
      defaults.force ? "on" : "off", defaults.list ? "on" : "off", defaults.quiet ? "on" : "off");
}

int failWith(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options defaults;
  Options options = defaults;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!endOfOptions && arg == "--") {
      endOfOptions = true;
    } else if (!endOfOptions && (arg == "--help" || arg == "-h")) {
      printHelp(defaults);
      return 0;
    } else if (!endOfOptions && arg == "-o") {
      if (i + 1 >= argc) return failWith("-o needs a file name");
      options.outputPath = argv[++i];
    } else if (!endOfOptions && arg == "--force") {
      options.force = true;
    } else if (!endOfOptions && arg == "-q") {
      options.quiet = true;
    } else if (!endOfOptions && arg == "--list") {
      options.list = true;
    } else if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
      return failWith("unknown option '" + arg + "' (see --help)");
    } else if (options.scorePath.empty()) {
      options.scorePath = arg;
    } else {
      return failWith("only one score file can be compiled at a time");
    }
  }
  if (options.scorePath.empty()) return failWith("no score file given (see --help)");
  if (options.outputPath.empty()) return failWith("no output file given; use -o FILE");

  std::ifstream in(options.scorePath, std::ios::binary);
  if (!in) return failWith("cannot open '" + options.scorePath + "': " + std::strerror(errno));
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  songc::CompiledSong song;
  songc::ScoreError error;
  if (!songc::compileScore(source, song, error)) {
    std::string where = options.scorePath;
    if (error.line > 0) where += ":" + std::to_string(error.line);
    return failWith(where + ": " + error.message);
  }

  if (!options.force && fileExists(options.outputPath))
    return failWith("'" + options.outputPath + "' exists; use --force to overwrite it");
  std::vector<uint8_t> file = songc::writeYm2(song);
  std::ofstream out(options.outputPath, std::ios::binary | std::ios::trunc);
  if (!out) return failWith("cannot create '" + options.outputPath + "': " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) return failWith("cannot write '" + options.outputPath + "'");

  if (options.list && !options.quiet) {
    for (const songc::StepInfo& step : song.steps) {
      int seconds = step.firstFrame / songc::kFramesPerSecond;
      std::printf("frame %6d  %d:%02d.%02d  %5d frames  %s\n", step.firstFrame, seconds / 60, seconds % 60,
                  (step.firstFrame % songc::kFramesPerSecond) * 2, step.frameCount, step.patterns.c_str());
    }
  }
  if (!options.quiet && isatty(STDERR_FILENO)) {
    int seconds = song.frameCount / songc::kFramesPerSecond;
    std::fprintf(stderr, "%s: %d frames (%d:%02d), %zu bytes\n", options.outputPath.c_str(), song.frameCount,
                 seconds / 60, seconds % 60, file.size());
  }
  return 0;
}
