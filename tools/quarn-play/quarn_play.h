// quarn-play: the command-line song player over the quarn sound library.
#pragma once

#include <cstdint>
#include <vector>

class SongPlayer;

struct PlayOptions {
  const char* output = nullptr;   // render: the WAV file to write
  double seconds = -1;            // < 0: the song's length
  int64_t buffers = -1;           // < 0: from seconds
  int32_t bufferSamples = 88200;  // samples per render call, as the demo's fill path
  bool loop = true;
  bool force = false;  // overwrite an existing output file
  bool quiet = false;  // errors only
};

inline constexpr int32_t kOutputRateHz = 44100;

// Render calls that cover options.seconds (default: the song's length),
// rounded up to whole buffers, or options.buffers when given.
int64_t bufferCountFor(const SongPlayer& player, const PlayOptions& options);

// Plays the loaded song on the sound device until its buffers are done or
// Ctrl-C; returns the process exit code.
int playOnDevice(SongPlayer& player, const char* songPath, const PlayOptions& options);
