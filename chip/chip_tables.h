// Constant tables of the chip shared by its two renderers: envelope shapes,
// the sinus-SID's sine and the levels of digi-drum bytes.
#pragma once

#include <cstdint>

#include "chip/ym2149.h"

// Start and end level (0 or 1) of each of the four phases of each shape.
inline constexpr uint8_t kEnvelopeShapes[16][4][2] = {
    {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{0, 1}, {0, 0}, {0, 0}, {0, 0}}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}},
    {{0, 1}, {0, 0}, {0, 0}, {0, 0}}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}},
    {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{1, 0}, {0, 1}, {1, 0}, {0, 1}}, {{1, 0}, {1, 1}, {1, 1}, {1, 1}},
    {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, {{0, 1}, {1, 1}, {1, 1}, {1, 1}},
    {{0, 1}, {1, 0}, {0, 1}, {1, 0}}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}},
};

// The sinus-SID's sine from 0 to 256 (raised cosine, starting at 0).
struct SinusTable {
  int32_t step[kSinusSteps];
  constexpr SinusTable() : step() {
    // cos(2 pi k / 16) for k = 0..4, by symmetry for the rest; constexpr has no cos.
    constexpr double kQuarter[5] = {1.0, 0.92387953251128674, 0.70710678118654752,
                                    0.38268343236508977, 0.0};
    for (int k = 0; k < kSinusSteps; ++k) {
      const int q = k % 8;
      const double c = q <= 4 ? kQuarter[q] : -kQuarter[8 - q];
      const double cosine = (k / 8) % 2 == 0 ? c : -c;
      step[k] = static_cast<int32_t>((1.0 - cosine) * 128.0 + 0.5);
    }
  }
};
inline constexpr SinusTable kSinus;

// Level of a drum byte, byte * 255 / 6, looked up instead of computed per sample.
struct DrumLevels {
  int32_t level[256];
  constexpr DrumLevels() : level() {
    for (int32_t b = 0; b < 256; ++b) level[b] = b * 255 / 6;
  }
};
inline constexpr DrumLevels kDrumLevels;
