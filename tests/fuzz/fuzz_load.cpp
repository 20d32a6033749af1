// libFuzzer target: load any bytes as a song, render a few short buffers, then
// load the same bytes again over the playing song (the replace path, with
// digi-drums possibly still sounding) and render once more.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "player/song_player.h"

// An archive header may claim up to 4 GB of unpacked data, which load
// allocates before decoding; past the fuzzer's memory limit that is no fault.
constexpr uint32_t kMaxUnpackedBytes = 64u << 20;

bool claimsHugeMember(const uint8_t* data, size_t size) {
  if (size < 15 || data[0] == 0 || std::memcmp(data + 2, "-lh5-", 5) != 0) return false;
  const uint32_t unpacked = data[11] | (data[12] << 8) | (data[13] << 16) | (uint32_t{data[14]} << 24);
  return unpacked > kMaxUnpackedBytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu || claimsHugeMember(data, size)) return 0;
  static int16_t buffer[4410];
  auto player = std::make_unique<SongPlayer>(44100);
  const uint32_t bytes = static_cast<uint32_t>(size);
  player->load(data, bytes);
  player->setLoop(1);
  for (int i = 0; i < 3; i++) player->render(buffer, 4410);
  player->load(data, bytes);
  player->setLoop(0);
  player->render(buffer, 4410);
  return 0;
}
