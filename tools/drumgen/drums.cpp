/*
 * Synthesises the 40 unsigned 8-bit drum samples of the built-in kit. A DrumSound has up to three
 * layers (a pitch-swept tone with an optional partial, filtered white noise in one or more bursts,
 * and a high-passed cluster of six square waves), plus a click and a drive amount. renderDrum sums
 * the layers in doubles, fades the tail, saturates with tanh and maps the result to bytes centred
 * on 128. renderKit goes through the table in order. An entry whose source is an earlier index is
 * a scaled copy of that entry's bytes rather than a new render, so a source must precede its
 * copies. Noise seeds come from the table index, so the kit comes out identical on every run.
 */
#include "tools/drumgen/drums.h"

#include <algorithm>
#include <cmath>

namespace drumgen {

// Roles the built-in song relies on (YM2! drum byte -> sound):
//   0 kick          10 rimshot         20 tick            30 = 28 at 40 %
//   1 = 0 at 31 %   11 open hi-hat     21 blip            31 fat snare
//   2 snare         12 closed hi-hat   22 shaker          32 = 31 at 62 %
//   3 = 2 at 31 %   13 = 12 at 50 %    23 tight snare     33 = 31 at 32 %
//   4 deep kick     14 clap            24 cowbell         34 floor tom
//   5 snare 2       15 ride            25 short kick      35 clap 2
//   6 low tom       16 pedal hi-hat    26 woodblock       36 bongo
//   7 mid tom       17 high tom        27 conga           37 ghost snare
//   8 crash         18 splash          28 punchy kick     38 short open hat
//   9 long crash /  19 stick click     29 = 28 at 62 %    39 zap
//     ride swell
const DrumSound kDrumKit[40] = {
    {.name = "kick", .length = 631,
     .tone = {.level = 1.0, .startHz = 170, .endHz = 48, .sweepMs = 12, .decayMs = 45},
     .noise = {.level = 0.12, .lowpassHz = 1500, .decayMs = 4},
     .click = 0.5, .drive = 2.0},
    {.name = "kick (quiet)", .length = 631, .source = 0, .percent = 31},
    {.name = "snare", .length = 490,
     .tone = {.level = 0.6, .startHz = 250, .endHz = 180, .sweepMs = 8, .decayMs = 22},
     .noise = {.level = 0.9, .highpassHz = 700, .lowpassHz = 4500, .decayMs = 40},
     .drive = 1.8},
    {.name = "snare (quiet)", .length = 490, .source = 2, .percent = 31},
    {.name = "deep kick", .length = 699,
     .tone = {.level = 1.0, .startHz = 120, .endHz = 40, .sweepMs = 20, .decayMs = 60},
     .click = 0.3, .drive = 2.2},
    {.name = "snare 2", .length = 505,
     .tone = {.level = 0.45, .startHz = 210, .endHz = 160, .sweepMs = 6, .decayMs = 18},
     .noise = {.level = 1.0, .highpassHz = 1200, .decayMs = 50},
     .drive = 1.6},
    {.name = "low tom", .length = 727,
     .tone = {.level = 1.0, .startHz = 150, .endHz = 90, .sweepMs = 40, .decayMs = 70},
     .noise = {.level = 0.15, .lowpassHz = 2000, .decayMs = 8},
     .drive = 1.5},
    {.name = "mid tom", .length = 480,
     .tone = {.level = 1.0, .startHz = 210, .endHz = 135, .sweepMs = 30, .decayMs = 50},
     .noise = {.level = 0.15, .lowpassHz = 2500, .decayMs = 6},
     .drive = 1.5},
    {.name = "crash", .length = 2108,
     .noise = {.level = 1.0, .highpassHz = 2000, .attackMs = 1, .decayMs = 110},
     .metal = {.level = 0.6, .scale = 1.0, .highpassHz = 1800, .decayMs = 140},
     .drive = 1.5},
    {.name = "long crash / ride swell", .length = 4231,
     .noise = {.level = 0.8, .highpassHz = 1800, .attackMs = 170, .decayMs = 220},
     .metal = {.level = 0.7, .scale = 1.2, .highpassHz = 1600, .attackMs = 150, .decayMs = 300},
     .drive = 1.4},
    {.name = "rimshot", .length = 378,
     .tone = {.level = 0.8, .startHz = 820, .endHz = 800, .sweepMs = 2, .decayMs = 9,
              .wave = Wave::kTriangle, .partialRatio = 2.1, .partialLevel = 0.5},
     .noise = {.level = 0.5, .highpassHz = 2000, .decayMs = 6},
     .click = 0.8, .drive = 2.0},
    {.name = "open hi-hat", .length = 1527,
     .noise = {.level = 0.8, .highpassHz = 3000, .decayMs = 80},
     .metal = {.level = 0.7, .scale = 1.6, .highpassHz = 2500, .decayMs = 90},
     .drive = 1.6},
    {.name = "closed hi-hat", .length = 258,
     .noise = {.level = 1.0, .highpassHz = 3200, .decayMs = 8},
     .metal = {.level = 0.5, .scale = 1.6, .highpassHz = 2500, .decayMs = 8},
     .drive = 1.6},
    {.name = "closed hi-hat (quiet)", .length = 258, .source = 12, .percent = 50},
    {.name = "clap", .length = 451,
     .noise = {.level = 1.0, .highpassHz = 900, .lowpassHz = 3200, .decayMs = 22, .bursts = 3,
               .burstGapMs = 9},
     .drive = 1.8},
    {.name = "ride", .length = 1795,
     .noise = {.level = 0.35, .highpassHz = 3500, .decayMs = 140},
     .metal = {.level = 1.0, .scale = 1.3, .highpassHz = 1200, .decayMs = 190},
     .drive = 1.3},
    {.name = "pedal hi-hat", .length = 271,
     .noise = {.level = 1.0, .highpassHz = 2500, .attackMs = 4, .decayMs = 11},
     .metal = {.level = 0.3, .scale = 1.6, .highpassHz = 2500, .attackMs = 4, .decayMs = 11},
     .drive = 1.5},
    {.name = "high tom", .length = 633,
     .tone = {.level = 1.0, .startHz = 290, .endHz = 190, .sweepMs = 25, .decayMs = 45},
     .noise = {.level = 0.15, .lowpassHz = 3000, .decayMs = 5},
     .drive = 1.5},
    {.name = "splash", .length = 1379,
     .noise = {.level = 0.9, .highpassHz = 2500, .decayMs = 65},
     .metal = {.level = 0.6, .scale = 1.5, .highpassHz = 2200, .decayMs = 80},
     .drive = 1.5},
    {.name = "stick click", .length = 147,
     .tone = {.level = 0.7, .startHz = 2200, .endHz = 2000, .sweepMs = 2, .attackMs = 0.1,
              .decayMs = 3},
     .noise = {.level = 0.5, .highpassHz = 3000, .attackMs = 0.1, .decayMs = 3},
     .click = 1.0, .drive = 2.0},
    {.name = "tick", .length = 139,
     .tone = {.level = 1.0, .startHz = 3000, .endHz = 3000, .attackMs = 0.1, .decayMs = 4},
     .click = 0.6, .drive = 1.5},
    {.name = "blip", .length = 85,
     .tone = {.level = 1.0, .startHz = 1200, .endHz = 1200, .attackMs = 0.2, .decayMs = 6,
              .wave = Wave::kSquare},
     .drive = 1.2},
    {.name = "shaker", .length = 150,
     .noise = {.level = 1.0, .highpassHz = 3500, .attackMs = 5, .decayMs = 6},
     .drive = 1.5},
    {.name = "tight snare", .length = 507,
     .tone = {.level = 0.5, .startHz = 270, .endHz = 200, .sweepMs = 5, .decayMs = 14},
     .noise = {.level = 1.0, .highpassHz = 1500, .decayMs = 22},
     .drive = 2.0},
    {.name = "cowbell", .length = 230,
     .tone = {.level = 1.0, .startHz = 540, .endHz = 540, .attackMs = 0.2, .decayMs = 14,
              .wave = Wave::kSquare, .partialRatio = 1.48, .partialLevel = 0.8},
     .drive = 1.3},
    {.name = "short kick", .length = 120,
     .tone = {.level = 1.0, .startHz = 200, .endHz = 70, .sweepMs = 4, .decayMs = 7},
     .click = 0.5, .drive = 2.0},
    {.name = "woodblock", .length = 271,
     .tone = {.level = 1.0, .startHz = 1100, .endHz = 1080, .sweepMs = 3, .attackMs = 0.1,
              .decayMs = 8, .partialRatio = 2.7, .partialLevel = 0.3},
     .click = 0.3, .drive = 1.5},
    {.name = "conga", .length = 293,
     .tone = {.level = 1.0, .startHz = 360, .endHz = 300, .sweepMs = 5, .decayMs = 18},
     .noise = {.level = 0.1, .lowpassHz = 3000, .decayMs = 3},
     .drive = 1.5},
    {.name = "punchy kick", .length = 391,
     .tone = {.level = 1.0, .startHz = 210, .endHz = 55, .sweepMs = 8, .decayMs = 26},
     .click = 0.6, .drive = 3.0},
    {.name = "punchy kick (62 %)", .length = 391, .source = 28, .percent = 62},
    {.name = "punchy kick (40 %)", .length = 391, .source = 28, .percent = 40},
    {.name = "fat snare", .length = 407,
     .tone = {.level = 0.8, .startHz = 200, .endHz = 150, .sweepMs = 6, .decayMs = 20},
     .noise = {.level = 1.0, .highpassHz = 500, .lowpassHz = 3500, .decayMs = 30},
     .drive = 2.5},
    {.name = "fat snare (62 %)", .length = 407, .source = 31, .percent = 62},
    {.name = "fat snare (32 %)", .length = 407, .source = 31, .percent = 32},
    {.name = "floor tom", .length = 317,
     .tone = {.level = 1.0, .startHz = 115, .endHz = 75, .sweepMs = 15, .decayMs = 30},
     .noise = {.level = 0.12, .lowpassHz = 1800, .decayMs = 5},
     .drive = 1.8},
    {.name = "clap 2", .length = 407,
     .noise = {.level = 1.0, .highpassHz = 1200, .lowpassHz = 4000, .decayMs = 18, .bursts = 4,
               .burstGapMs = 7},
     .drive = 1.8},
    {.name = "bongo", .length = 311,
     .tone = {.level = 1.0, .startHz = 500, .endHz = 420, .sweepMs = 4, .decayMs = 14},
     .noise = {.level = 0.08, .highpassHz = 2000, .decayMs = 2},
     .drive = 1.5},
    {.name = "ghost snare", .length = 459,
     .tone = {.level = 0.25, .startHz = 240, .endHz = 200, .sweepMs = 5, .decayMs = 8},
     .noise = {.level = 0.9, .highpassHz = 1800, .decayMs = 18},
     .drive = 1.4},
    {.name = "short open hat", .length = 329,
     .noise = {.level = 0.9, .highpassHz = 3000, .decayMs = 22},
     .metal = {.level = 0.6, .scale = 1.6, .highpassHz = 2500, .decayMs = 25},
     .drive = 1.6},
    {.name = "zap", .length = 656,
     .tone = {.level = 1.0, .startHz = 2400, .endHz = 150, .sweepMs = 18, .decayMs = 40},
     .drive = 1.2},
};

namespace {

constexpr double kPi = 3.14159265358979323846;

// RBJ biquad, direct form I.
struct Biquad {
  // The coefficients are already divided by a0. The defaults (b0 = 1, the rest 0) pass input
  // through unchanged.
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  // The last two inputs and outputs. Each filter keeps its own history, so every signal stream
  // needs its own instance.
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  static Biquad make(double hz, bool highpass) {
    Biquad f;
    // A cutoff of 0 or below, or at or above half the sample rate, gives the pass-through filter.
    // This is how an unused high- or low-pass drops out.
    if (hz <= 0 || hz >= kSampleRateHz / 2) return f;  // pass-through
    const double w = 2 * kPi * hz / kSampleRateHz;
    // Q = 1/sqrt(2), the Butterworth value: a flat passband and -3 dB at the cutoff.
    const double alpha = std::sin(w) / (2 * 0.7071067811865476);
    const double c = std::cos(w);
    const double a0 = 1 + alpha;
    if (highpass) {
      f.b0 = (1 + c) / 2 / a0;
      f.b1 = -(1 + c) / a0;
    } else {
      f.b0 = (1 - c) / 2 / a0;
      f.b1 = (1 - c) / a0;
    }
    // b2 equals b0 in both the low-pass and the high-pass form.
    f.b2 = f.b0;
    f.a1 = -2 * c / a0;
    f.a2 = (1 - alpha) / a0;
    return f;
  }

  double run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Linear rise over attackMs, then exponential decay.
double envelope(double tMs, double attackMs, double decayMs) {
  // Negative time gives silence. Later noise bursts rely on this before they start.
  if (tMs < 0) return 0;
  // With attackMs 0 this line is never true for tMs >= 0, so no division by zero occurs and decay
  // starts at once. For example, with attack 4 ms, t = 2 gives 0.5, and one decayMs after the peak
  // the level is e^-1, about 0.37.
  if (tMs < attackMs) return tMs / attackMs;
  return std::exp(-(tMs - attackMs) / decayMs);
}

double waveform(Wave wave, double phase) {  // phase in cycles
  // Keeps only the fractional cycle, so an ever-growing accumulated phase works. floor also wraps
  // negative phases into 0..1.
  const double p = phase - std::floor(phase);
  switch (wave) {
    case Wave::kTriangle:
      // Runs from -1 at p = 0 up to +1 at p = 0.5 and back down.
      return p < 0.5 ? 4 * p - 1 : 3 - 4 * p;
    case Wave::kSquare:
      return p < 0.5 ? 1 : -1;
    case Wave::kSine:
    // Sine also serves any other enum value.
    default:
      return std::sin(2 * kPi * p);
  }
}

struct Random {
  uint32_t state;
  double next() {  // -1..1
    // xorshift32 with shifts 13, 17, 5. A zero state would stay zero forever.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Maps 0..2^32-1 onto -1 up to just under 1.
    return state / 2147483648.0 - 1.0;
  }
};

}  // namespace

std::vector<uint8_t> renderDrum(const DrumSound& sound, uint32_t seed) {
  const uint32_t n = sound.length;
  std::vector<double> mix(n, 0.0);
  const double msPerSample = 1000.0 / kSampleRateHz;

  if (sound.tone.level > 0) {
    const Tone& t = sound.tone;
    double phase = 0, partialPhase = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const double ms = i * msPerSample;
      // The pitch glides exponentially from startHz toward endHz with time constant sweepMs. For
      // the kick (170 to 48 Hz, 12 ms), at 12 ms it reaches 48 + 122 x 0.368, about 93 Hz.
      const double hz = t.endHz + (t.startHz - t.endHz) * std::exp(-ms / t.sweepMs);
      double v = waveform(t.wave, phase);
      if (t.partialRatio > 0) v += t.partialLevel * waveform(t.wave, partialPhase);
      mix[i] += t.level * envelope(ms, t.attackMs, t.decayMs) * v;
      // The phase is accumulated rather than computed as hz x time, so the gliding pitch stays
      // continuous. The partial follows the same glide at a fixed ratio.
      phase += hz / kSampleRateHz;
      partialPhase += hz * t.partialRatio / kSampleRateHz;
    }
  }

  // Knuth's multiplicative hash constant spreads the neighbouring seeds d + 1 over the 32-bit
  // state.
  Random random{seed * 2654435761u + 12345u};
  if (sound.noise.level > 0) {
    const Noise& s = sound.noise;
    // A high-pass followed by a low-pass forms a band-pass when both cutoffs are set.
    Biquad hp = Biquad::make(s.highpassHz, true);
    Biquad lp = Biquad::make(s.lowpassHz, false);
    for (uint32_t i = 0; i < n; ++i) {
      const double ms = i * msPerSample;
      double env = 0;
      // Each burst is the same envelope shifted by burstGapMs. Taking the maximum, not the sum,
      // keeps overlaps from growing. The clap's 3 bursts 9 ms apart start at 0, 9 and 18 ms.
      for (int b = 0; b < s.bursts; ++b) {
        env = std::max(env, envelope(ms - b * s.burstGapMs, s.attackMs, s.decayMs));
      }
      mix[i] += s.level * env * lp.run(hp.run(random.next()));
    }
  }

  if (sound.metal.level > 0) {
    const Metal& m = sound.metal;
    // Six fixed frequencies multiplied by scale. At scale 1.6 the lowest becomes 328.5 Hz.
    static constexpr double kClusterHz[6] = {205.3, 304.4, 369.6, 522.7, 540.0, 800.0};
    Biquad hp1 = Biquad::make(m.highpassHz, true);
    Biquad hp2 = Biquad::make(m.highpassHz, true);
    for (uint32_t i = 0; i < n; ++i) {
      const double ms = i * msPerSample;
      double v = 0;
      // Phase comes straight from the sample index, because these frequencies never change.
      for (double hz : kClusterHz) v += waveform(Wave::kSquare, hz * m.scale * i / kSampleRateHz);
      // Six squares of ±1 sum to at most ±6, and dividing by 3 leaves ±2. Two cascaded
      // high-passes, each with its own history, give a steeper slope.
      mix[i] += m.level * envelope(ms, m.attackMs, m.decayMs) * hp2.run(hp1.run(v / 3));
    }
  }

  // A two-sample spike, +click then -click/2, gives the attack its edge. It needs at least two
  // samples.
  if (sound.click > 0 && n > 1) {
    mix[0] += sound.click;
    mix[1] -= sound.click * 0.5;
  }

  // Fade the last eighth so every sound ends on the centre line: the chip
  // holds a finished drum's last level until the next frame.
  const uint32_t fade = std::max<uint32_t>(n / 8, 4);
  // Here i counts back from the end, so the last sample is multiplied by 0. With n = 631, fade is
  // 78 and sample 553 keeps 77/78. Short sounds still fade over at least 4 samples.
  for (uint32_t i = 0; i < fade && i < n; ++i) mix[n - 1 - i] *= static_cast<double>(i) / fade;

  double peak = 0;
  // Normalising to the peak before tanh makes drive act on the sound's own range, -1..1, whatever
  // the layers summed to.
  for (double v : mix) peak = std::max(peak, std::fabs(v));
  std::vector<uint8_t> bytes(n, 128);
  // A silent mix stays at the centre byte, which also avoids dividing by a zero peak.
  if (peak == 0) return bytes;
  // Saturate, then scale the louder side to the byte range's end: full range.
  std::vector<double> shaped(n);
  double shapedPeak = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // With drive 2, the peak maps to tanh(2), about 0.964. Larger drive flattens the louder parts
    // more.
    shaped[i] = std::tanh(sound.drive * mix[i] / peak);
    shapedPeak = std::max(shapedPeak, std::fabs(shaped[i]));
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Dividing by shapedPeak puts the louder side at exactly 0 or 256. The clamp turns 256 into
    // 255.
    const long v = std::lround(128.0 + shaped[i] / shapedPeak * 128.0);
    bytes[i] = static_cast<uint8_t>(std::clamp(v, 0L, 255L));
  }
  // Rounding could leave the faded last sample one step off centre, so it is forced to 128.
  bytes[n - 1] = 128;
  return bytes;
}

std::vector<uint8_t> scaleDrum(const std::vector<uint8_t>& source, int percent) {
  std::vector<uint8_t> bytes(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    // Integer division truncates toward zero, and 128 stays 128. At 31 %, byte 255 gives 128 + 39
    // = 167, and byte 0 gives 128 - 39 = 89.
    bytes[i] = static_cast<uint8_t>(128 + (source[i] - 128) * percent / 100);
  }
  return bytes;
}

std::vector<std::vector<uint8_t>> renderKit() {
  std::vector<std::vector<uint8_t>> kit;
  // 40 is the size of kDrumKit.
  for (uint32_t d = 0; d < 40; ++d) {
    // kit already holds entries 0..d-1, so a source that is at least 0 and below d can be copied.
    // Any other entry is rendered from its own layers with seed d + 1.
    const DrumSound& sound = kDrumKit[d];
    // A quiet copy names an earlier entry.
    kit.push_back(sound.source >= 0 && static_cast<uint32_t>(sound.source) < d
                      ? scaleDrum(kit[sound.source], sound.percent)
                      : renderDrum(sound, d + 1));
  }
  return kit;
}

}  // namespace drumgen
