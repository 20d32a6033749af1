// FNV-1a over 16-bit samples, low byte first: the tests pin sounds by it.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr uint64_t kFnv1aStart = 1469598103934665603ull;

// Continues hash over samples, so that buffers can be hashed one by one.
inline uint64_t fnv1a(const std::vector<int16_t>& samples, uint64_t hash = kFnv1aStart) {
  for (int16_t s : samples) {
    for (int shift : {0, 8}) {
      hash ^= static_cast<uint8_t>(static_cast<uint16_t>(s) >> shift);
      hash *= 1099511628211ull;
    }
  }
  return hash;
}
