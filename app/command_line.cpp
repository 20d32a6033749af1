/*
 * Reads argv left to right into ShowOptions, so a later --sound overrides an earlier one. Help and
 * version print to out and return 0, a usage problem prints one line to err and returns 2, and a
 * finished scan returns kRunShow.
 */
#include "app/command_line.h"

#include <cstring>
#include <string>

#include "quarn/quarn.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

const char kHelp[] =
    "quarn: the demo screen, 640x480 with its chip music. Escape ends it.\n"
    "Usage: quarn [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h, --help         this text\n"
    "  --version          the program's version\n"
    "  --windowed         a 640x480 window instead of the whole screen (as QUARN_WINDOWED=1)\n"
    "  --sound PROFILE    exact (default): mono, sample for sample as the show has always\n"
    "                     played; full: the full sound, in stereo\n";

int usageError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "error: %s (see --help)\n", message.c_str());
  return kExitUsage;
}

}  // namespace

int parseShowCommandLine(int argc, char** argv, ShowOptions& options, std::FILE* out,
                         std::FILE* err) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns at once, so nothing after it is checked: quarn --help --bogus prints the help and
    // exits 0.
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, out);
      return kExitOk;
    }
    if (arg == "--version") {
      std::fprintf(out, "quarn %s (libquarn %s)\n", QUARN_VERSION_STRING, quarn_version());
      return kExitOk;
    }
    if (arg == "--windowed") {
      options.windowed = true;
      continue;
    }
    if (arg == "--sound" || arg.rfind("--sound=", 0) == 0) {
      std::string profile;
      if (arg == "--sound") {
        if (i + 1 >= argc) return usageError(err, "--sound needs a profile: exact or full");
        // The next argument is taken whatever it is: --sound --windowed makes --windowed the
        // profile, which is then rejected below.
        profile = argv[++i];
      } else {
        // With nothing after the equals sign the profile is empty and falls to the error below.
        profile = arg.substr(std::strlen("--sound="));
      }
      if (profile == "exact") {
        options.fullSound = false;
      } else if (profile == "full") {
        options.fullSound = true;
      } else {
        return usageError(err, "--sound " + profile + ": the profile is exact or full");
      }
      continue;
    }
    // Anything that starts with a dash, a lone dash included, is an unknown option; anything else
    // is an unexpected argument.
    return usageError(err, (arg.rfind('-', 0) == 0 ? "unknown option " : "unexpected argument ") +
                               arg);
  }
  return kRunShow;
}
