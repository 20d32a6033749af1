// The built-in drum kit: a readable description of each sound and the
// synthesiser that turns it into unsigned 8-bit samples.
#pragma once

#include <cstdint>
#include <vector>

namespace drumgen {

// Samples are made for this playback rate (YM2! divisor byte 64).
inline constexpr double kSampleRateHz = 9600.0;

enum class Wave { kSine, kTriangle, kSquare };

// A pitched body: frequency glides exponentially from startHz to endHz with
// time constant sweepMs; amplitude rises over attackMs, then decays with time
// constant decayMs. A second partial at ratio x the frequency is optional.
struct Tone {
  double level = 0;
  double startHz = 0, endHz = 0, sweepMs = 1;
  double attackMs = 0.5, decayMs = 10;
  Wave wave = Wave::kSine;
  double partialRatio = 0, partialLevel = 0;
};

// Filtered white noise with its own envelope; bursts > 1 restarts the
// envelope every burstGapMs (hand claps).
struct Noise {
  double level = 0;
  double highpassHz = 0, lowpassHz = 0;  // 0: filter off
  double attackMs = 0.5, decayMs = 10;
  int bursts = 1;
  double burstGapMs = 0;
};

// Six detuned square oscillators, high-passed: the metallic part of hats and
// cymbals. scale multiplies the base cluster (205 to 800 Hz).
struct Metal {
  double level = 0;
  double scale = 1, highpassHz = 1500;
  double attackMs = 0.5, decayMs = 50;
};

struct DrumSound {
  const char* name;
  uint32_t length;  // bytes, fixed by the table's users
  Tone tone;
  Noise noise;
  Metal metal;
  double click = 0;  // level of a 1-sample impulse at the start
  double drive = 1.5;  // tanh saturation before the final scaling
  // A quieter copy: every byte's distance from 128 scaled to percent of entry source.
  int source = -1;
  int percent = 100;
};

extern const DrumSound kDrumKit[40];

// Renders one entry (quiet copies need the rendered source).
std::vector<uint8_t> renderDrum(const DrumSound& sound, uint32_t seed);
std::vector<uint8_t> scaleDrum(const std::vector<uint8_t>& source, int percent);
// All 40 entries in order; the same bytes on every run.
std::vector<std::vector<uint8_t>> renderKit();

}  // namespace drumgen
