// libFuzzer target: load any bytes as a song, render a few short buffers, then
// load the same bytes again over the playing song (the replace path, with
// digi-drums possibly still sounding) and render once more; then the same
// song in the full sound (lenient loading), in stereo at an odd rate, with a
// seek (an AY song's within its first second). Blocks are capped at 256 KB
// (fuzz_limit.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "player/song_player.h"
#include "tests/fuzz/fuzz_limit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int16_t buffer[4410];
  auto player = std::make_unique<SongPlayer>(44100);
  player->load(data, size);
  player->setLoop(1);
  for (int i = 0; i < 3; i++) player->render(buffer, 4410);
  player->load(data, size);
  player->setLoop(0);
  player->render(buffer, 4410);

  auto full = std::make_unique<SongPlayer>(22051);
  full->setOptions(PlayerOptions::full());
  full->load(data, size);
  full->setLoop(1);
  full->renderStereo(buffer, 2205);
  // An AY song's seek runs its tune up to there: not minutes of it.
  const int64_t middle = full->lengthSamples() / 2;
  full->seekSamples(full->song().isAy() ? std::min<int64_t>(middle, 22051) : middle);
  full->renderStereo(buffer, 2205);
  full->setLoop(0);
  full->render(buffer, 4410);
  return 0;
}
