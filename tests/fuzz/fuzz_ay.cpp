// libFuzzer target: read any bytes as an AY file; if they are one, start each
// of its first three songs (the file's first song among them) in the machine
// and run a few frames, checking that every write lies in its frame and names
// a register, and that no frame runs past its T-states by more than the
// longest instruction. Then the bytes go through the player as a song file
// (lenient), in a profile the last byte picks: the first sub-songs selected
// and a little of each rendered, the last one selected to its end when it is
// short, looping, and after a seek.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "player/song_player.h"
#include "songfile/ay_file.h"
#include "songfile/ay_machine.h"
#include "tests/fuzz/fuzz_limit.h"

namespace {

// A frame of output at 8,000 Hz.
constexpr int32_t kRateHz = 8000;
constexpr int32_t kFrameSamples = kRateHz / 50;

void playThroughThePlayer(const uint8_t* data, size_t size) {
  const uint8_t pick = size > 0 ? data[size - 1] : 0;
  PlayerOptions options = (pick & 1) ? PlayerOptions::full() : PlayerOptions{};
  options.lenient = 1;
  options.bandLimited = (pick >> 1) & 1;
  options.stereo = (pick >> 2) & 1;
  options.mute = (pick >> 3) & 15;
  options.chip = (pick >> 6) % 3;
  options.defaultLengthS = 1;
  auto player = std::make_unique<SongPlayer>(kRateHz);
  player->setOptions(options);
  if (!player->load(data, size)) return;
  if (!player->song().isAy()) std::abort();
  static int16_t buffer[2 * 4 * kFrameSamples];
  const int32_t songs = player->subsongCount();
  if (songs < 1 || player->currentSubsong() >= songs) std::abort();
  // Every song's first frames (a few songs: each selection runs its tune's
  // first frames to learn its machine).
  for (int32_t song = 0; song < std::min(songs, 2); ++song) {
    player->selectSubsong(song);
    if (player->currentSubsong() != song || player->positionSamples() != 0) std::abort();
    player->renderStereo(buffer, 2 * kFrameSamples);
  }
  // A short song to its end and round again, then a seek.
  player->setLoop(1);
  const int64_t length = player->lengthSamples();
  if (length <= 12 * kFrameSamples) {
    for (int64_t done = 0; done < length + 2 * kFrameSamples; done += 4 * kFrameSamples) {
      player->render(buffer, 4 * kFrameSamples);
    }
    if (player->positionSamples() > length) std::abort();
  }
  player->setLoop(0);
  player->seekSamples(std::min<int64_t>(length / 2, 3 * kFrameSamples));
  player->render(buffer, kFrameSamples);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AyFile ay;
  if (readAyFile(data, size, ay) != nullptr) return 0;
  if (ay.songs.empty() || ay.firstSong >= ay.songs.size()) std::abort();
  static auto machine = std::make_unique<AyMachine>();
  std::vector<AyRegisterWrite> writes;
  const size_t songs[] = {ay.firstSong, 0, ay.songs.size() - 1};
  for (size_t song : songs) {
    machine->start(ay, song);
    for (uint64_t frame = 1; frame <= 6; ++frame) {
      machine->runFrame(writes);
      for (const AyRegisterWrite& w : writes) {
        if (w.tstate >= kAyFrameTstates || w.reg > kAyBeeperRegister) std::abort();
      }
      if (machine->cpu().tstates > frame * kAyFrameTstates + 23) std::abort();
    }
  }
  playThroughThePlayer(data, size);
  return 0;
}
