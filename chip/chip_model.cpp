#include "chip/chip_model.h"

#include <algorithm>

namespace chipmodel {

namespace {

// The noise register moved on by any number of shifts through its own
// linear map: a shift is linear over GF(2) in the 17 register bits, and so
// is the parity of the feedback bits it shifts in (which, with the number
// of shifts, gives the parity of the gate's toggles). The map of 2^i shifts
// for each i, as tables over the state's bytes, takes a jump in at most 17
// look-ups of three small tables each, which stay in the cache; the state
// has bit 17 for the parity.
class NoiseJump {
 public:
  static constexpr uint32_t kStates = 1u << 17;
  // The register's states lie on cycles of 114,681, 16,383 and 7 shifts
  // (and 0 on its own), each length dividing the first: twice that many
  // shifts bring every state and the parity back, and a jump goes by the
  // rest.
  static constexpr uint64_t kPeriod = 2 * 114681;
  static constexpr int kPowers = 18;  // 2^18 > kPeriod

  NoiseJump() {
    // The image of each of the 18 state bits under one shift, then squared.
    uint32_t column[18];
    for (int b = 0; b < 18; ++b) column[b] = shiftOnce(1u << b);
    for (int i = 0; i < kPowers; ++i) {
      for (uint32_t v = 0; v < 256; ++v) {
        uint32_t low = 0;
        uint32_t high = 0;
        for (int bit = 0; bit < 8; ++bit) {
          if (v >> bit & 1) {
            low ^= column[bit];
            high ^= column[8 + bit];
          }
        }
        bytes_[i][0][v] = low;
        bytes_[i][1][v] = high;
        top_[i][v & 3] = ((v & 1) ? column[16] : 0) ^ ((v & 2) ? column[17] : 0);
      }
      uint32_t squared[18];
      for (int b = 0; b < 18; ++b) squared[b] = apply(i, column[b]);
      std::copy(squared, squared + 18, column);
    }
  }

  // shifts shifts from shift (below kStates); true when the gate toggled an
  // odd number of times.
  bool advance(uint32_t& shift, uint64_t shifts) const {
    uint32_t state = shift;
    uint64_t left = shifts % kPeriod;
    for (int i = 0; left != 0; ++i, left >>= 1) {
      if (left & 1) state = apply(i, state);
    }
    shift = state & (kStates - 1);
    // The gate toggles where the feedback is 0.
    return ((shifts & 1) ^ (state >> 17)) != 0;
  }

 private:
  static uint32_t shiftOnce(uint32_t state) {
    const uint32_t feedback = noiseFeedback(state);
    return ((state & (kStates - 1)) >> 1) | (feedback << 16) | ((state & kStates) ^ (feedback << 17));
  }
  uint32_t apply(int i, uint32_t state) const {
    return bytes_[i][0][state & 255] ^ bytes_[i][1][(state >> 8) & 255] ^ top_[i][state >> 16];
  }
  uint32_t bytes_[kPowers][2][256];  // the images of bits 0-7 and 8-15
  uint32_t top_[kPowers][4];         // and of bits 16 and 17
};

}  // namespace

bool advanceNoise(uint32_t& shift, uint64_t shifts) {
  if (shifts == 0) return false;
  // A register with bits above its 17 shifts them out one at a time; 0
  // stays 0 and toggles at every shift, as the map has it too.
  bool toggled = false;
  for (; shift >= NoiseJump::kStates && shifts > 0; --shifts) toggled ^= shiftNoise(shift);
  if (shifts == 0) return toggled;
  static const NoiseJump jump;
  return jump.advance(shift, shifts) != toggled;
}

}  // namespace chipmodel
