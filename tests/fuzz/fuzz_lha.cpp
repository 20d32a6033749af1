// libFuzzer target: the LHA unpacking step alone. The input is taken as the
// song file that load would hand to unpackLha; an archive's unpacked size is
// capped at 256 KB so that huge sizes do not merely slow the search down.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "player/song_player.h"
#include "songfile/lha.h"

namespace {

constexpr uint32_t kMaxUnpackedBytes = 1 << 18;

SongPlayer& player() {
  static SongPlayer instance(44100);
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  SongPlayer& p = player();
  // An exact-size copy, so that any read past the block is caught.
  uint8_t* block = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (block == nullptr) return 0;
  if (size) memcpy(block, data, size);
  if (size >= 15) {
    uint32_t unpacked = block[11] | (block[12] << 8) | (block[13] << 16) |
                        (static_cast<uint32_t>(block[14]) << 24);
    unpacked %= kMaxUnpackedBytes + 1;
    for (int k = 0; k < 4; ++k) block[11 + k] = static_cast<uint8_t>(unpacked >> (8 * k));
  }
  p.fileBuffer = block;
  p.fileLength = static_cast<uint32_t>(size);
  p.lastError = nullptr;
  uint8_t* result = p.unpackLha();
  if (result == nullptr) {
    // A refusal releases the block and names its cause.
    if (p.fileBuffer != nullptr || p.lastError == nullptr) abort();
  } else {
    if (result != block && p.fileLength == 0) abort();
    // Touch every byte: the whole result must be ours to read.
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < p.fileLength; ++i) sink = sink ^ result[i];
    free(result);
  }
  p.fileBuffer = nullptr;
  p.fileLength = 0;
  return 0;
}
