// The harnesses' injected memory cap: a song's blocks above 256 KB fail as
// if memory had run out. A few bytes claiming a 64 MB member are then refused
// at once instead of filling 64 MB, so the fuzzer explores rather than
// writes memory. The library's own 64 MB limit is left as it is.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "songfile/song.h"

inline constexpr size_t kFuzzMaxBlockBytes = size_t{256} << 10;

inline void* fuzzCappedAllocate(size_t sizeBytes) {
  return sizeBytes > kFuzzMaxBlockBytes ? nullptr : std::malloc(sizeBytes);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  songAllocate = fuzzCappedAllocate;
  return 0;
}
