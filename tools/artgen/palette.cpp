#include "art.h"

#include <cmath>

namespace artgen {
namespace {

struct Stop {
  float t;
  float r, g, b;
};

// Piecewise-linear colour curve through stops ordered by t in 0..1.
template <size_t N>
Rgb curve(const Stop (&stops)[N], float t) {
  size_t i = 0;
  while (i + 2 < N && t > stops[i + 1].t) ++i;
  const Stop& a = stops[i];
  const Stop& b = stops[i + 1];
  float u = (t - a.t) / (b.t - a.t);
  u = u < 0 ? 0 : (u > 1 ? 1 : u);
  auto mix = [u](float x, float y) { return uint8_t(std::lround(x + (y - x) * u)); };
  return Rgb{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

// Dark navy through royal blue and sky blue to a cold white.
constexpr Stop kGlyphRamp[] = {
    {0.00f, 6, 6, 40},     {0.20f, 18, 28, 118},   {0.45f, 36, 84, 206},
    {0.70f, 96, 164, 244}, {0.88f, 182, 220, 255}, {1.00f, 244, 248, 255},
};

// Sandstone whose shadows lean to cold violet and whose highlights to cream:
// hue shifts with light read as depth better than plain brightness.
constexpr Stop kStoneRamp[] = {
    {0.00f, 14, 10, 22},    {0.18f, 52, 34, 44},    {0.40f, 112, 74, 62},
    {0.62f, 168, 118, 80},  {0.82f, 214, 172, 118}, {1.00f, 250, 232, 190},
};

// Mortar: a cool grey, never as bright as lit stone.
constexpr Stop kMortarRamp[] = {
    {0.00f, 6, 6, 10}, {0.50f, 52, 50, 56}, {1.00f, 128, 122, 118},
};

}  // namespace

uint8_t rampIndex(int step) {
  if (step < 0) step = 0;
  if (step >= kRampSteps) step = kRampSteps - 1;
  return step < 8 ? uint8_t(2 + step) : uint8_t(246 + step - 8);
}

Palette makePalette() {
  Palette p{};
  p[0] = {0, 0, 0};
  p[1] = {255, 255, 0};
  for (int s = 0; s < kRampSteps; ++s) p[rampIndex(s)] = curve(kGlyphRamp, float(s) / (kRampSteps - 1));
  for (int i = kStoneFirst; i <= kStoneLast; ++i)
    p[i] = curve(kStoneRamp, float(i - kStoneFirst) / (kStoneLast - kStoneFirst));
  for (int i = kMortarFirst; i <= kMortarLast; ++i)
    p[i] = curve(kMortarRamp, float(i - kMortarFirst) / (kMortarLast - kMortarFirst));
  p[253] = {255, 0, 255};
  p[254] = {192, 0, 192};
  p[255] = {128, 0, 128};
  return p;
}

}  // namespace artgen
