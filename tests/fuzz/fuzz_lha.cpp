// libFuzzer target: the LHA unpacking step alone, exact and lenient. The
// input is taken as the song file that a load would hand to unpackLha,
// unpackLhaLenient or the song member calls; blocks are capped at 256 KB (fuzz_limit.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "songfile/lha.h"
#include "songfile/song_format.h"
#include "tests/fuzz/fuzz_limit.h"

namespace {

void check(const char* error, const SongBuffer<uint8_t>& unpacked) {
  // A refusal names its cause and keeps nothing.
  if (error != nullptr && !unpacked.empty()) abort();
  if (unpacked.size() > kFuzzMaxBlockBytes) abort();
  // Touch every byte: the whole result must be ours to read.
  volatile uint8_t sink = 0;
  for (uint8_t b : unpacked) sink = sink ^ b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the block is caught.
  uint8_t* block = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (block == nullptr) return 0;
  if (size) memcpy(block, data, size);
  SongBuffer<uint8_t> unpacked;
  check(unpackLha(block, size, unpacked), unpacked);
  std::string name;
  check(unpackLhaLenient(block, size, hasSongSignature, unpacked, name), unpacked);
  // The song members: listed, and the first two taken by number.
  if (countLhaMembers(block, size) < 0) abort();
  std::vector<std::string> names;
  findLhaSongMembers(block, size, hasSongSignature, -1, &names, nullptr, nullptr);
  for (int32_t index = 0; index < 2; ++index) {
    const char* error = findLhaSongMembers(block, size, hasSongSignature, index, nullptr, &unpacked, &name);
    check(error, unpacked);
    if (!error && static_cast<size_t>(index) >= names.size()) abort();
  }
  free(block);
  return 0;
}
