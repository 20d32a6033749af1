// libFuzzer target: load any bytes as a song, render a few short buffers, then
// load the same bytes again over the playing song (the replace path, with
// digi-drums possibly still sounding) and render once more. The loader's own
// 64 MB limits bound the memory a file can ask for.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "player/song_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int16_t buffer[4410];
  auto player = std::make_unique<SongPlayer>(44100);
  player->load(data, size);
  player->setLoop(1);
  for (int i = 0; i < 3; i++) player->render(buffer, 4410);
  player->load(data, size);
  player->setLoop(0);
  player->render(buffer, 4410);
  return 0;
}
