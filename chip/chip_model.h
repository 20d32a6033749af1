// What the chip does, written once for its two renderers.
//
// Ym2149Emulator samples the chip on the output grid with the demo's own
// per-sample fixed-point arithmetic; BandLimitedChip runs the same chip event
// by event at the exact times of its edges. Both take from here the register
// widths, the period rules, the noise generator, the envelope shapes, the
// level tables, and the rules of the timer voices, so that they can only
// differ in when an edge falls, never in what happens.
//
// The timer voices, in both renderers:
// - SID: the channel's volume register flips between the voice's volume and
//   0 at every timer tick; it sounds for the first tick after its very first
//   start. Its timer runs on while the voice is stopped (a later start, with
//   the same or another rate, continues from where the timer stands), and
//   when it stops, the channel keeps the volume the voice wrote last.
// - Sinus-SID: the channel's level steps through kSinus, one step per tick;
//   the timer runs on while stopped, as the SID's.
// - Sync-buzzer: every tick restarts the envelope with the buzzer's shape.
//   Its timer runs while the buzzer is switched on, sounding or not.
// - Digi-drum: one byte per tick, each sounding at kDrumLevels with the
//   channel's gates held open; it stands still (its timer paused) while a SID
//   or sinus-SID plays on the channel and resumes after; after its last byte
//   the channel holds that byte's level, in fixed volume with open gates.
// - Precedence on a channel: SID, then sinus-SID, then drum, then registers.
#pragma once

#include <cstdint>

#include "chip/chip_type.h"
#include "chip/levels.h"

namespace chipmodel {

inline constexpr int32_t kRegisterCount = 14;

// Bits each register keeps; 8 to 10 keep the envelope-mode bit 4.
inline constexpr int32_t kRegisterMask[kRegisterCount] = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F,
                                                          0xFF, 0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F};

inline int32_t tonePeriod(const int32_t* registers, int32_t channel) {
  return (registers[2 * channel + 1] & 15) * 256 + registers[2 * channel];
}
inline int32_t noisePeriod(const int32_t* registers) { return registers[6] & 31; }
inline int32_t envelopePeriod(const int32_t* registers) { return registers[12] * 256 + registers[11]; }
// Register 7: a set bit disables (holds open) the channel's tone or noise gate.
inline bool toneDisabled(int32_t mixer, int32_t channel) { return (mixer >> channel) & 1; }
inline bool noiseDisabled(int32_t mixer, int32_t channel) { return (mixer >> (3 + channel)) & 1; }
inline bool envelopeMode(int32_t volume) { return (volume & 0x10) != 0; }

// Period rules. The demo's arithmetic moves each counter at most once per
// output sample, so it holds a tone's gate open for periods up to 5 and
// stops the noise below period 3, where the edges would come faster than
// that; the hardware plays every period, 0 acting as 1.
// Clock cycles between two edges of a tone, 0 holding its gate open.
inline int64_t toneHalfCycleClocks(int32_t period, bool hardware) {
  if (hardware) return 8 * static_cast<int64_t>(period > 0 ? period : 1);
  return period > 5 ? 8 * static_cast<int64_t>(period) : 0;
}
// Clock cycles between two shifts of the noise generator, 0 stopping it
// with its gate open.
inline int64_t noiseShiftClocks(int32_t period, bool hardware) {
  if (hardware) return 16 * static_cast<int64_t>(period > 0 ? period : 1);
  return period >= 3 ? 16 * static_cast<int64_t>(period) : 0;
}

// The noise generator: a 17-bit shift register fed back from bits 0 and 2
// into bit 16. The gate toggles on every shift whose feedback bit is 0.
inline uint32_t noiseFeedback(uint32_t shift) { return (shift ^ (shift >> 2)) & 1; }
// One shift; true when the gate toggles.
inline bool shiftNoise(uint32_t& shift) {
  const uint32_t feedback = noiseFeedback(shift);
  shift = (shift >> 1) | (feedback << 16);
  return feedback == 0;
}

// shifts shifts at once, in constant time (for fast-forwarding); true when
// the gate toggled an odd number of times.
bool advanceNoise(uint32_t& shift, uint64_t shifts);

// Start and end level (0 or 1) of each of the four phases of each shape.
// Phases 0 and 1 play once after a register 13 write, 2 and 3 then repeat.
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
inline constexpr int32_t kEnvelopePhases = 4;
// Envelope steps per phase: the demo's and the AY's 16, the YM2149's 32.
inline constexpr int32_t envelopeSteps(ChipType type, bool hardware) {
  return hardware && type == ChipType::kYm2149 ? 32 : 16;
}
// The step numbers (0 .. steps - 1) of every shape: shape s, phase p, step
// k at out[4 steps s + steps p + k]. Each phase of a period E lasts 256 E
// clock cycles whatever the number of steps.
inline void buildEnvelopeSteps(uint8_t* out, int32_t steps) {
  const int32_t top = steps - 1;
  for (int32_t s = 0; s < 16; ++s) {
    for (int32_t p = 0; p < kEnvelopePhases; ++p) {
      const int32_t a = kEnvelopeShapes[s][p][0];
      const int32_t b = kEnvelopeShapes[s][p][1];
      for (int32_t k = 0; k < steps; ++k) {
        out[kEnvelopePhases * steps * s + steps * p + k] = static_cast<uint8_t>(top * a + k * (b - a));
      }
    }
  }
}

// The demo's output level per 4-bit volume: the raw levels divided by 3, so
// that three channels sum to at most 32,766. Fixed volumes and envelope
// steps alike.
struct VolumeTable {
  uint16_t level[16];
  constexpr VolumeTable() : level() {
    for (int i = 0; i < 16; ++i) level[i] = static_cast<uint16_t>(kRawLevels[i] / 3);
  }
  constexpr uint16_t operator[](int i) const { return level[i]; }
};
inline constexpr VolumeTable kVolumeTable;

// Levels measured on the real chips, loudest = 1 (see quarn.h for where they
// come from). The YM2149's 32 envelope steps; a fixed volume N sounds as step
// 2N + 1 (volume 0 as step 0, also silent).
inline constexpr double kYm2149Levels[32] = {
    0.0,             0.0,             0.00465400167849, 0.00772106507973, 0.0109559777218,
    0.0139620050355, 0.0169985503929, 0.0200198367285,  0.024368657969,   0.029694056611,
    0.0350652323186, 0.0403906309606, 0.0485389486534,  0.0583352407111,  0.0680552376593,
    0.0777752346075, 0.0925154497597, 0.111085679408,   0.129747463188,   0.148485542077,
    0.17666895552,   0.211551079576,  0.246387426566,   0.281101701381,   0.333730067903,
    0.400427252613,  0.467383840696,  0.53443198291,    0.635172045472,   0.75800717174,
    0.879926756695,  1.0};
// The AY-3-8910's 16 levels, fixed volume N and envelope step N alike.
inline constexpr double kAy8910Levels[16] = {
    0.0,            0.00999465934234, 0.0144502937362, 0.0210574502174, 0.0307011520562,
    0.0455481803616, 0.0644998855573, 0.107362478065,  0.126588845655,  0.20498970016,
    0.292210269322, 0.372838941024,  0.492530708782,  0.635324635691,  0.805584802014,
    1.0};

// A chip's levels on the demo's scale (the loudest step at kVolumeTable[15]),
// rounded to whole units as both renderers use them: step[k] for envelope
// step k, fixed[v] for fixed volume v.
struct LevelSet {
  int32_t steps = 16;
  float step[32] = {};
  float fixed[16] = {};
};
inline LevelSet levelSet(ChipType type, bool hardware) {
  LevelSet set;
  set.steps = envelopeSteps(type, hardware);
  const double top = kVolumeTable[15];
  for (int32_t v = 0; v < 16; ++v) {
    const double level = !hardware ? kVolumeTable[v]
                         : type == ChipType::kYm2149 ? top * kYm2149Levels[v ? 2 * v + 1 : 0]
                                                    : top * kAy8910Levels[v];
    set.fixed[v] = static_cast<float>(static_cast<int32_t>(level + 0.5));
  }
  for (int32_t k = 0; k < set.steps; ++k) {
    const double level = !hardware ? kVolumeTable[k]
                         : type == ChipType::kYm2149 ? top * kYm2149Levels[k]
                                                    : top * kAy8910Levels[k];
    set.step[k] = static_cast<float>(static_cast<int32_t>(level + 0.5));
  }
  return set;
}

// Level of a digi-drum byte on the demo's scale, byte * 255 / 6.
struct DrumLevels {
  int32_t level[256];
  constexpr DrumLevels() : level() {
    for (int32_t b = 0; b < 256; ++b) level[b] = b * 255 / 6;
  }
};
inline constexpr DrumLevels kDrumLevels;

// Steps of the sinus-SID's sine table, so its pitch is the timer frequency / 16.
inline constexpr int32_t kSinusSteps = 16;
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

// Who sets a channel's level now.
enum class VoiceOwner { kRegisters, kSid, kSinusSid, kDrum };
inline VoiceOwner voiceOwner(bool sid, bool sinusSid, bool drum) {
  if (sid) return VoiceOwner::kSid;
  if (sinusSid) return VoiceOwner::kSinusSid;
  return drum ? VoiceOwner::kDrum : VoiceOwner::kRegisters;
}
// A drum's timer runs only while it owns its channel.
inline bool drumRuns(bool drumActive, bool sid, bool sinusSid) { return drumActive && !sid && !sinusSid; }

}  // namespace chipmodel
