// libFuzzer target: the LHA unpacking step alone. The input is taken as the
// song file that a load would hand to unpackLha; members stated larger than
// the library's limit are refused before any allocation, so no cap is needed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "songfile/lha.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the block is caught.
  uint8_t* block = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (block == nullptr) return 0;
  if (size) memcpy(block, data, size);
  SongBuffer<uint8_t> unpacked;
  const char* error = unpackLha(block, size, unpacked);
  // A refusal names its cause and keeps nothing.
  if (error != nullptr && !unpacked.empty()) abort();
  if (unpacked.size() > kMaxUnpackedBytes) abort();
  // Touch every byte: the whole result must be ours to read.
  volatile uint8_t sink = 0;
  for (uint8_t b : unpacked) sink = sink ^ b;
  free(block);
  return 0;
}
