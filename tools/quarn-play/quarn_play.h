// quarn-play: the command-line song player over the quarn library's public API.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/quarn.h"

struct SoundOptions {
  bool exact = false;              // the exact profile: mono 44,100 Hz as the demo plays
  int32_t rateHz = 44100;
  std::string stereo;              // "abc", "acb", "mono"; empty: the profile's
  std::optional<int32_t> separation;
  double gainDb = 0;
  double startSeconds = 0;
  std::optional<double> seconds;   // none: the song's length
  std::optional<int64_t> buffers;  // instead of seconds
  int32_t bufferSamples = 88200;   // samples per render call, as the demo's fill path
  bool loop = true;
  bool quiet = false;
};

struct PlayListOptions {
  bool shuffle = false;
  bool repeat = false;
};

struct PlayerDeleter {
  void operator()(quarn_player* player) const { quarn_player_free(player); }
};
using PlayerHandle = std::unique_ptr<quarn_player, PlayerDeleter>;

// Standard input, read once before any song is loaded.
struct StdinSong {
  bool ok = false;
  std::vector<uint8_t> bytes;
  std::string error;
};

// A player at options.rateHz with the options applied, or none with error set.
PlayerHandle makePlayer(const SoundOptions& options, std::string& error);
// Reads and loads one song ("-": what was read from standard input).
// False with the reason in why (without the file's name).
bool loadSong(quarn_player* player, const std::string& path, const StdinSong* stdinSong,
              std::string& why);
// 1 in mono, 2 when stereo is in effect.
int channelsOf(const quarn_player* player);
// Renders frames frames into interleaved (channels of them each): what the
// song gives, in mono or stereo. Returns the frames that belong to the song.
int32_t renderFrames(quarn_player* player, int channels, int16_t* interleaved, int32_t frames);
// Multiplies samples by 10^(db/20), rounding and saturating; 0 dB leaves them.
void applyGain(int16_t* samples, size_t count, double db);
// Frames to play or render from the start position: --buffers, --seconds or
// the song's length (clamped to its end without looping). -1 when the song's
// length is not known and nothing was given.
int64_t framesToPlay(const quarn_player* player, const SoundOptions& options, int64_t startFrame);

// Song texts as one line for a terminal.
std::string songTitle(const quarn_info& info, const std::string& path);
std::string clockText(double seconds);

// Plays the songs in order (a playlist) on the sound device; returns the
// process exit code.
int playOnDevice(const std::vector<std::string>& paths, const SoundOptions& options,
                 const PlayListOptions& list, const StdinSong* stdinSong);

// The keys of play mode, one per line.
extern const char* const kPlayKeysHelp;
