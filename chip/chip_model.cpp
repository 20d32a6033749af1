#include "chip/chip_model.h"

#include <memory>

namespace chipmodel {

namespace {

// The noise register's one cycle from state 1 (every non-zero 17-bit state:
// the feedback polynomial is primitive), with each state's place in it and
// the gate toggles before each place.
struct NoiseCycle {
  static constexpr uint32_t kStates = 1u << 17;
  uint32_t length = 0;
  uint32_t toggles = 0;  // over the whole cycle
  std::unique_ptr<uint32_t[]> placeOf{new uint32_t[kStates]()};
  std::unique_ptr<uint32_t[]> stateAt{new uint32_t[kStates]};
  std::unique_ptr<uint32_t[]> togglesBefore{new uint32_t[kStates + 1]};

  NoiseCycle() {
    uint32_t shift = 1;
    uint32_t count = 0;
    do {
      placeOf[shift] = length;
      stateAt[length] = shift;
      togglesBefore[length] = count;
      count += shiftNoise(shift) ? 1 : 0;
      ++length;
    } while (shift != 1 && length < kStates);
    togglesBefore[length] = count;
    toggles = count;
  }
};

}  // namespace

bool advanceNoise(uint32_t& shift, uint64_t shifts) {
  if (shifts == 0) return false;
  static const NoiseCycle cycle;
  if (shift == 0 || shift >= NoiseCycle::kStates || cycle.stateAt[cycle.placeOf[shift]] != shift) {
    // Off the cycle (0 stays 0 and toggles at every shift): one at a time.
    bool toggled = false;
    for (uint64_t k = 0; k < shifts; ++k) toggled ^= shiftNoise(shift);
    return toggled;
  }
  const uint64_t from = cycle.placeOf[shift];
  const uint64_t rounds = shifts / cycle.length;
  const uint64_t to = from + shifts % cycle.length;
  uint64_t toggles = rounds * cycle.toggles;
  if (to < cycle.length) {
    toggles += cycle.togglesBefore[to] - cycle.togglesBefore[from];
    shift = cycle.stateAt[to];
  } else {
    toggles += cycle.toggles - cycle.togglesBefore[from] + cycle.togglesBefore[to - cycle.length];
    shift = cycle.stateAt[to - cycle.length];
  }
  return (toggles & 1) != 0;
}

}  // namespace chipmodel
