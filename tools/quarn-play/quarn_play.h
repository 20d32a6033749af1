// quarn-play: the command-line song player over the quarn library's public API.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/quarn.h"

inline constexpr int32_t kMinRateHz = 8000;
inline constexpr int32_t kMaxRateHz = 192000;

struct SoundOptions {
  bool exact = false;              // the exact profile: mono 44,100 Hz as the demo plays
  int32_t rateHz = 44100;
  std::string stereo;              // "abc" .. "cba", "mono"; empty: the song's own or the profile's
  std::string chip;                // "ym2149", "ay-3-8910"; empty: the song's own
  std::optional<int32_t> separation;
  double gainDb = 0;
  double startSeconds = 0;
  std::optional<double> seconds;   // none: the song's length
  std::optional<int64_t> buffers;  // instead of seconds
  int32_t bufferSamples = 88200;   // samples per render call, as the demo's fill path
  bool loop = true;
  std::optional<int32_t> loops;    // passes through the song, then a fade
  double fadeSeconds = 5;
  int32_t muteMask = 0;            // bit k: channel (or tracker voice) k + 1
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

// One entry of the list: a file ("-", ARCHIVE#MEMBER) and which of its songs
// plays, for a file that holds several (AY files).
struct SongEntry {
  std::string path;
  int32_t subsong = -1;  // from 0; -1: the file's own first song
};

// --mute's letters (a, b, c) and voice numbers (1 to 8) as the library's
// bit mask; -1 for anything else.
int32_t muteMaskOf(const std::string& channels);

// A player at options.rateHz with the options applied, or none with error set.
PlayerHandle makePlayer(const SoundOptions& options, std::string& error);
// Whether a file starts as an LHA archive does ("-lh?-" at byte 2).
bool isArchive(const uint8_t* bytes, size_t size);
// The names of an archive's song members in its order; empty for a file that
// is no archive or holds no song.
std::vector<std::string> archiveSongs(const std::vector<uint8_t>& bytes);
// "ARCHIVE#MEMBER": one song member of an archive, split at the first #
// that ends a file's name. False (and the entry is a file's name) when a
// file of the whole name exists or no # ends one.
bool splitMember(const std::string& entry, std::string& archive, std::string& member);

// The name of a file made from an entry, without its extension: the file's
// stem, ARCHIVE-MEMBER for a song member, standard-input for "-".
std::string outputName(const std::string& entry);

// Reads and loads one song ("-": what was read from standard input;
// ARCHIVE#MEMBER: that song member of the archive), and picks the entry's
// song of a file that holds several.
// False with the reason in why (without the file's name).
bool loadSong(quarn_player* player, const SongEntry& entry, const StdinSong* stdinSong, std::string& why);
// Picks song subsong (from 0; -1 leaves the file's first) of the loaded file;
// false with why set when the file has no such song.
bool selectSong(quarn_player* player, int32_t subsong, std::string& why);
// How the entry names itself in messages: the file, and "#2" for one of its songs.
std::string entryName(const SongEntry& entry);
// The entries for the songs found: with subsong (from 0) each file's song of
// that number; else, when split, one entry per song of a file that holds
// several (AY files, found by their signature), and otherwise each file once
// for its first song.
std::vector<SongEntry> songEntries(const std::vector<std::string>& songs, const StdinSong* stdinSong,
                                   const SoundOptions& options, bool split, std::optional<int32_t> subsong);
// "#2/5" for the selected song of a file that holds several, else "".
std::string subsongText(const quarn_player* player);
// Why the player refused the last load, in the user's words, with the
// library's text as the detail: "not a song quarn can play (Unknow YM format !)".
std::string refusalText(const quarn_player* player);
// What --mute names that the loaded song does not have, or "" (a playlist
// may mix songs of 3 channels and of 8 voices, so this only warns).
std::string muteWarning(const quarn_player* player, int32_t muteMask);
// 1 in mono, 2 when stereo is in effect.
int channelsOf(const quarn_player* player);
// Multiplies samples by 10^(db/20), rounding and saturating; 0 dB leaves them.
void applyGain(int16_t* samples, size_t count, double db);

// How much of a loaded song is played, in frames at the output rate.
struct SongPlan {
  int64_t startFrame = 0;
  int64_t length = 0;         // one pass, as the library counts it
  int64_t loopPosition = 0;   // where a pass after the first starts
  int64_t playFrames = 0;     // from the start to the end (fade included)
  int64_t fadeFrames = 0;     // the last this many fade out
  bool cutAtSongEnd = false;  // a song that ends stops the play there
};
// Plans the play of the loaded song (seeking it to the start), or false with
// why set: a song this profile cannot play, a start at or past the end, or a
// length that is not known.
bool planSong(quarn_player* player, const SoundOptions& options, SongPlan& plan, std::string& why);

// The loaded song as planned, one render call at a time: as many samples per
// call as --buffer-samples (so that the exact sound is the demo's), cut to
// the plan's end, with the gain and the fade applied.
class SongStream {
 public:
  SongStream(quarn_player* player, const SoundOptions& options, const SongPlan& plan, double gainDb);
  int channels() const { return channels_; }
  // Frames of the next render call into out (bufferSamples * channels
  // samples); 0 once the song is over.
  int32_t next(int16_t* out);
  int32_t next(float* out);
  // Frames given so far, and where in the song (one pass) a frame count lands.
  int64_t played() const { return played_; }
  int64_t songPosition(int64_t playedFrames) const;
  bool done() const { return done_; }
  // Goes on from playedFrames into the play: the song moves to where those
  // frames land in it.
  void seekTo(int64_t playedFrames);

 private:
  int32_t take(int32_t got);
  double fadeFactor(int64_t frame) const;
  quarn_player* player_;
  SoundOptions options_;
  SongPlan plan_;
  double gain_;
  int channels_;
  int64_t played_ = 0;
  bool done_ = false;
};

// Song texts as one line for a terminal: "file.ay #2/5 name - author [AY]"
// for one of a file's several songs.
std::string songTitle(const quarn_player* player, const std::string& path);
std::string clockText(double seconds);
// The library's text for a metadata key ("title", "author", "comment",
// "format", "driver", "marker", "archive_member", "year", ...); "" when the song has none.
std::string metadataOf(const quarn_player* player, const char* key);

// Songs named on the command line, with directories read recursively
// (sorted by name), M3U lists expanded, and archives of several songs as one
// ARCHIVE#MEMBER entry per song. Files in a directory that hold no song (by
// their content: a readme.txt, an .nfo) are skipped, and how many is said
// unless quiet; entries that cannot be read are reported and counted in
// failures.
std::vector<std::string> expandSongs(const std::vector<std::string>& arguments, bool quiet, int& failures);

// Plays the songs in order (a playlist) on the sound device; returns the
// process exit code.
int playOnDevice(const std::vector<SongEntry>& entries, const SoundOptions& options,
                 const PlayListOptions& list, const StdinSong* stdinSong, int failuresBefore);

// The keys of play mode, one per line.
extern const char* const kPlayKeysHelp;
