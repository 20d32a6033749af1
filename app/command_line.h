// The show's command line. With no arguments the show runs as it always has:
// full screen, the exact sound.
#pragma once

#include <cstdio>

struct ShowOptions {
  bool windowed = false;   // a 640x480 window instead of the whole screen
  bool fullSound = false;  // the full sound in stereo instead of the exact sound
};

// What main does with the command line: run the show, or exit at once.
inline constexpr int kRunShow = -1;

// Reads argv into options. Returns kRunShow, or the exit code after printing
// to out (--help, --version: 0) or to err (a usage error: 2).
int parseShowCommandLine(int argc, char** argv, ShowOptions& options, std::FILE* out,
                         std::FILE* err);
