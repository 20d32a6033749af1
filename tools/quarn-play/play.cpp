// Play mode: a playlist through the sound device, keys from the terminal and
// a status line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tools/common/text.h"
#include "tools/common/tool.h"
#include "tools/quarn-play/device.h"
#include "tools/quarn-play/quarn_play.h"
#include "tools/quarn-play/terminal.h"

// Printed by --help-keys and by the h and ? keys during play.
const char* const kPlayKeysHelp =
    "keys while a song plays (on a terminal):\n"
    "  space          pause / resume\n"
    "  left, right    10 seconds back / forward\n"
    "  down, up       60 seconds back / forward\n"
    "  + -            volume up / down by 2 dB\n"
    "  1 2 3          mute / unmute channel A, B, C (4: an AY song's beeper; tracker songs: voices 1 to 8)\n"
    "  n              next song\n"
    "  p              previous song; the start of this one when more than 3 seconds in\n"
    "  h ?            these keys\n"
    "  q              quit\n";

namespace {

constexpr double kVolumeStepDb = 2;
constexpr double kSeekShortSeconds = 10;
constexpr double kSeekLongSeconds = 60;
// p goes to the previous song only within the first 3 seconds; later it restarts the current song.
constexpr double kRestartAfterSeconds = 3;
// How long the loop waits for the device or a key before it looks again.
constexpr int kWaitMilliseconds = 25;

// What ends playSong: kForward plays the next song, kBack the previous one, kQuit ends the list.
enum class Next { kForward, kBack, kQuit };

// A word as a shell reads it back: quoted when it holds more than safe characters.
std::string shellWord(const std::string& word) {
  // A word made only of these characters is returned as it is; an empty word is quoted, giving ''.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/+,=:@%") ==
                           std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  // Each ' becomes '\'' (close the quote, an escaped quote, reopen), so it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What lasts from song to song.
struct Session {
  // The status line is shown only when not quiet and standard error is a terminal; volumeDb and
  // muteMask start from the options, change with keys and carry over to later songs.
  explicit Session(const SoundOptions& o) : options(o), status(!o.quiet && isatty(STDERR_FILENO)), volumeDb(o.gainDb), muteMask(o.muteMask) {}
  // Held by reference, so the options must outlive the session.
  const SoundOptions& options;
  WaveDevice device;
  TerminalKeys keys;
  StatusLine status;
  double volumeDb;
  int32_t muteMask;
  bool paused = false;
};

// Bits 0 to 7: mask 5 in a chip song gives "ac", and bit 3 gives "4" in any song.
std::string muteText(int32_t mask, bool tracker) {
  std::string text;
  for (int k = 0; k < 8; k++) {
    // Past a, b, c (an AY song's beeper is 4) channels go by number.
    if (mask & (1 << k)) text += tracker || k >= 3 ? static_cast<char>('1' + k) : static_cast<char>('a' + k);
  }
  return text;
}

// The right part of the status line: where the song is and the settings.
std::string statusText(const Session& s, const SongStream& stream, const SongPlan& plan, bool tracker) {
  const int32_t rate = s.options.rateHz;
  // heard counts frames the device has actually played, so the clock follows the sound rather than
  // how far rendering has got.
  const int64_t heard = s.device.heard();
  char volume[32];
  std::snprintf(volume, sizeof volume, "%+.0f dB", s.volumeDb);
  // "-:--" stands in for the length when the plan has none, i.e. a length of 0.
  std::string text = "  " + clockText(static_cast<double>(stream.songPosition(heard)) / rate) + " / " +
                     (plan.length > 0 ? clockText(static_cast<double>(plan.length) / rate) : std::string("-:--")) +
                     "  vol " + volume;
  if (s.options.loops && plan.length > 0) {
    const int64_t at = plan.startFrame + heard;
    const int64_t pass = plan.length - plan.loopPosition;
    // Frames before the song's length are pass 1; after that each pass is length − loopPosition
    // frames. With length 1,000, loop at 200 and at = 2,000: 2 + 1,000 ÷ 800 = pass 3.
    const int64_t number = at < plan.length || pass <= 0 ? 1 : 2 + (at - plan.length) / pass;
    // Past the last counted pass the song is fading out.
    if (number > *s.options.loops) {
      text += "  fade";
    } else {
      text += "  pass " + std::to_string(number) + "/" + std::to_string(*s.options.loops);
    }
  }
  if (s.muteMask != 0) text += "  mute " + muteText(s.muteMask, tracker);
  if (s.paused) text += "  [paused]";
  return text;
}

// Plays one loaded song until its end, a key that leaves it, or a signal.
Next playSong(Session& s, quarn_player* player, SongStream& stream, const SongPlan& plan, const std::string& title) {
  const int32_t rate = s.options.rateHz;
  const int channels = stream.channels();
  const int32_t blockFrames = s.device.blockFrames();
  quarn_info info{};
  quarn_player_info(player, &info);
  const bool tracker = info.song_type == QUARN_SONG_TRACKER;
  // rendered holds one render call's output; pending gathers these until a device block can be
  // filled.
  std::vector<int16_t> rendered(static_cast<size_t>(s.options.bufferSamples) * channels);
  std::vector<int16_t> pending;  // rendered, not yet handed to the device
  size_t pendingRead = 0;
  auto pendingFrames = [&] { return (pending.size() - pendingRead) / channels; };
  // Starts this song's queue empty, with its count at frame 0.
  s.device.silence(0);

  // Drops what is queued and goes on from `played` frames into the play.
  auto jumpTo = [&](int64_t played) {
    // Clamping at 0 makes a seek back from before the 10- or 60-second mark land on the start.
    s.device.silence(std::max<int64_t>(0, played));
    stream.seekTo(std::max<int64_t>(0, played));
    pending.clear();
    pendingRead = 0;
  };
  auto seekBy = [&](double seconds) -> bool {
    const int64_t target = s.device.heard() + std::llround(seconds * rate);
    // A seek to or past the end returns false; the forward keys then move on to the next song.
    if (target >= plan.playFrames) return false;
    jumpTo(target);
    return true;
  };

  auto lastDraw = std::chrono::steady_clock::time_point{};
  bool changed = true;
  for (;;) {
    if (tools::stopSignal() != 0) return Next::kQuit;
    s.device.collect(0);
    for (const Key key : s.keys.read()) {
      changed = true;
      switch (key) {
        case Key::kPause: s.paused = !s.paused; break;
        case Key::kBackShort: seekBy(-kSeekShortSeconds); break;
        case Key::kForwardShort: if (!seekBy(kSeekShortSeconds)) return Next::kForward; break;
        case Key::kBackLong: seekBy(-kSeekLongSeconds); break;
        case Key::kForwardLong: if (!seekBy(kSeekLongSeconds)) return Next::kForward; break;
        case Key::kLouder: s.volumeDb = std::min(24.0, s.volumeDb + kVolumeStepDb); break;
        case Key::kSofter: s.volumeDb = std::max(-60.0, s.volumeDb - kVolumeStepDb); break;
        case Key::kNext: return Next::kForward;
        case Key::kPrevious:
          // Within the first 3 seconds heard, go back a song; later, restart this one.
          if (s.device.heard() <= std::llround(kRestartAfterSeconds * rate)) return Next::kBack;
          jumpTo(0);
          break;
        case Key::kHelp: s.status.message(kPlayKeysHelp); break;
        case Key::kQuit: return Next::kQuit;
        default: {
          // Keys from kToggle1 on map to bit k: the first toggle key is channel A or voice 1.
          const int k = static_cast<int>(key) - static_cast<int>(Key::kToggle1);
          // A voice the song does not have stays as it is.
          if (k < info.voices && quarn_player_set_option(player, "mute", s.muteMask ^ (1 << k))) {
            s.muteMask ^= 1 << k;
            // Seeking to the heard position drops queued and pending sound and renders again from
            // there.
            jumpTo(s.device.heard());  // heard at once, not after what is already rendered
          }
          break;
        }
      }
    }

    // Keeps pending topped up to at least one device block by rendering, then hands the device
    // block-sized pieces while it accepts more.
    while (!s.paused && s.device.canWrite()) {
      if (pendingFrames() < static_cast<size_t>(blockFrames) && !stream.done()) {
        // The consumed front is erased before appending, so pending never holds more than one
        // block plus one render call.
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(pendingRead));
        pendingRead = 0;
        const int32_t got = stream.next(rendered.data());
        pending.insert(pending.end(), rendered.begin(), rendered.begin() + static_cast<ptrdiff_t>(got) * channels);
        // Loops back so that several short render calls can add up to one block.
        continue;
      }
      const size_t frames = std::min(pendingFrames(), static_cast<size_t>(blockFrames));
      // Nothing pending and the stream done: the song has nothing left to write.
      if (frames == 0) break;
      // The stream frame at the end of this piece: played minus what stays pending after it. With
      // played 4,096, 3,000 pending and a block of 1,024: 4,096 − 1,976 = 2,120.
      const int64_t mark = stream.played() - static_cast<int64_t>(pendingFrames() - frames);
      // Volume is applied per block at the device, so the volume keys act without rendering again.
      s.device.write(pending.data() + pendingRead, frames, s.volumeDb, mark);
      pendingRead += frames * channels;
    }
    // The song ends only when the stream is done, nothing is pending and the device has played out
    // all it was given.
    if (stream.done() && pendingFrames() == 0 && s.device.idle()) return Next::kForward;

    const auto now = std::chrono::steady_clock::now();
    // Redraws on any key, a terminal resize, or every 250 ms so the clock keeps moving.
    if (s.status.shown() && (changed || StatusLine::resized() || now - lastDraw > std::chrono::milliseconds(250))) {
      s.status.draw(title, statusText(s, stream, plan, tracker));
      lastDraw = now;
      changed = false;
    }
    // Waiting on the device here also paces the loop, so it does not spin.
    s.device.collect(kWaitMilliseconds);
  }
}

// The order of the list, shuffled anew for each round when asked.
class PlayOrder {
 public:
  // Seeded from random_device, so each run shuffles differently.
  PlayOrder(size_t count, bool shuffle) : order_(count), shuffle_(shuffle), random_(std::random_device{}()) {
    newRound();
  }
  void newRound() {
    std::iota(order_.begin(), order_.end(), size_t{0});
    if (shuffle_) std::shuffle(order_.begin(), order_.end(), random_);
  }
  size_t operator[](int64_t index) const { return order_[static_cast<size_t>(index)]; }

 private:
  std::vector<size_t> order_;
  bool shuffle_;
  std::mt19937 random_;
};

}  // namespace

int playOnDevice(const std::vector<SongEntry>& entries, const SoundOptions& options, const PlayListOptions& list,
                 const StdinSong* stdinSong, int failuresBefore) {
  std::string error;
  PlayerHandle player = makePlayer(options, error);
  if (!player) return tools::fail(error);
  Session s(options);
  // The device is opened once for the whole list, with the channel count of a player made from the
  // same options as every song's.
  if (!s.device.open(channelsOf(player.get()), options.rateHz, error)) {
    // What to do instead, for the first song named.
    const std::string song = entries.empty() ? "SONG" : shellWord(entries[0].path);
    const std::string wav =
        entries.empty() || entries[0].path == "-" ? "song.wav" : shellWord(outputName(entries[0].path) + ".wav");
    return tools::fail(error + ".\n  To write it to a file instead:  quarn-play render " + song + " -o " + wav +
                       "\n  To use another sound system:    SDL_AUDIODRIVER=pulseaudio quarn-play " + song +
                       "  (or pipewire, alsa, ...)");
  }

  const int64_t count = static_cast<int64_t>(entries.size());
  PlayOrder order(entries.size(), list.shuffle);
  int failures = failuresBefore;
  bool playedInRound = false;  // a list where nothing plays must end, --repeat or not
  bool playedAny = false;
  int64_t index = 0;
  for (;;) {
    if (tools::stopSignal() != 0) break;
    if (index >= count) {
      if (!list.repeat || !playedInRound) break;
      playedInRound = false;
      index = 0;
      order.newRound();
    }
    const SongEntry& entry = entries[order[index]];
    const std::string name = tools::printableText(entryName(entry).c_str());
    SoundOptions songOptions = options;
    // Muting changed with keys during earlier songs carries into this one.
    songOptions.muteMask = s.muteMask;
    // Each song in a player of its own: it sounds as it does alone.
    player = makePlayer(songOptions, error);
    SongPlan plan;
    std::string why;
    if (!player) {
      s.status.message("error: " + error);
      failures++;
      // Failing to make a player ends the whole list, not just this song.
      break;
    }
    if (!loadSong(player.get(), entry, stdinSong, why) || !planSong(player.get(), songOptions, plan, why)) {
      s.status.message("error: " + name + ": " + tools::printableText(why.c_str()));
      failures++;
      // A song that cannot be loaded or planned is skipped and counted.
      index++;
      continue;
    }
    if (const std::string warning = muteWarning(player.get(), s.muteMask); !warning.empty() && !options.quiet) {
      s.status.message("warning: " + name + ": " + warning);
    }
    // Only a song with frames to play counts as played, so a list of empty or failing songs ends
    // even with --repeat.
    if (plan.playFrames > 0) playedInRound = playedAny = true;
    std::string title = songTitle(player.get(), entry.path);
    // The title shows the list position, e.g. "3/10 Theme".
    if (count > 1) title = std::to_string(index + 1) + "/" + std::to_string(count) + " " + title;
    // Gain 0 in the stream, because the session's volume is applied at the device.
    SongStream stream(player.get(), songOptions, plan, 0);
    const Next next = playSong(s, player.get(), stream, plan, title);
    // Clears whatever is queued between songs, so the next song starts at once.
    s.device.silence(0);
    if (next == Next::kQuit) break;
    if (next == Next::kBack) {
      // Back from the first song wraps to the last with --repeat and otherwise plays the first
      // again; with 5 songs, 0 goes to 4.
      index = index > 0 ? index - 1 : (list.repeat ? count - 1 : 0);
    } else {
      index++;
    }
  }
  s.status.clear();
  if (const int signal = tools::stopSignal()) return tools::exitCodeForSignal(signal);
  if (!playedAny && failures > 0) tools::fail("nothing in the list can be played");
  return failures > 0 ? tools::kExitFailure : tools::kExitOk;
}
