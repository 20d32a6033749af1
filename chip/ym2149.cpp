#include "chip/ym2149.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "chip/chip_model.h"

using chipmodel::kDrumLevels;
using chipmodel::kSinus;

namespace {

constexpr uint32_t kGateOpen = 0xFFFF;
constexpr int32_t kOutputOffset = -16384;

// Truncates toward zero to 64 bits and keeps the low 32. Infinities, NaN and
// values outside the 64-bit range give 0, which is what the x86 conversion's
// "integer indefinite" result leaves in the low half.
uint32_t truncLow32(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(v > -kLimit && v < kLimit)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
}


}  // namespace

Ym2149Emulator::Ym2149Emulator(uint32_t masterClockHz, uint32_t predivisor,
                               int32_t sampleRateHz) {
  chipmodel::buildEnvelopeSteps(envelopeData, 16);
  applyModel();
  for (int i = 0; i < 3; ++i) levelSource[i] = &fixedLevel[i];
  masterClock = masterClockHz / (predivisor ? predivisor : 1);
  sampleRate = sampleRateHz;
  reset();
}

void Ym2149Emulator::setClock(uint32_t hz) { masterClock = hz; }

void Ym2149Emulator::setChipType(ChipType type) {
  chipType = type;
  applyModel();
}

void Ym2149Emulator::setHardware(bool on) {
  hardware = on;
  applyModel();
}

void Ym2149Emulator::applyModel() {
  const chipmodel::LevelSet set = chipmodel::levelSet(chipType, hardware);
  for (int32_t v = 0; v < 16; ++v) volumeLevels[v] = static_cast<int32_t>(set.fixed[v]);
  for (int32_t k = 0; k < set.steps; ++k) stepLevels[k] = static_cast<int32_t>(set.step[k]);
  // The envelope's phase spans a pass of two phases.
  if (set.steps == 16) {
    envelopeTable = envelopeData;
    envelopePass = 32;
    envelopeShift = 27;
  } else {
    chipmodel::buildEnvelopeSteps(envelopeSteps32, 32);
    envelopeTable = envelopeSteps32;
    envelopePass = 64;
    envelopeShift = 26;
  }
  for (int32_t i = 0; i < 3; ++i) fixedLevel[i] = volumeLevels[registers[8 + i] & 15];
}

void Ym2149Emulator::updateToneStep(int32_t channel) {
  const int32_t period = chipmodel::tonePeriod(registers, channel);
  uint32_t step = 0;
  if (chipmodel::toneHalfCycleClocks(period, false) != 0) {
    step = truncLow32(static_cast<double>(masterClock) /
                      (static_cast<double>(sampleRate) * period * 8.0) * 2147483648.0);
  }
  toneStep[channel] = step;
  if (step == 0) tonePhase[channel] = 0x80000000u;
}

void Ym2149Emulator::updateNoiseStep() {
  const int32_t period = chipmodel::noisePeriod(registers);
  noiseStep = 0;
  if (chipmodel::noiseShiftClocks(period, false) != 0) {
    noiseStep = truncLow32(static_cast<double>(masterClock) /
                           (static_cast<double>(sampleRate) * period * 8.0) * 32768.0);
  }
  if (noiseStep == 0) {
    noisePhase = 0;
    noiseOutput = kGateOpen;
  }
}

void Ym2149Emulator::updateEnvelopeStep() {
  // Period 0 divides by zero; the infinite quotient truncates to step 0 and
  // freezes the envelope.
  const int32_t period = chipmodel::envelopePeriod(registers);
  envelopeStep = truncLow32(static_cast<double>(masterClock) /
                            (static_cast<double>(period) * sampleRate * 512.0) * 4294967296.0);
}

void Ym2149Emulator::setVolume(int32_t channel, int32_t value) {
  registers[8 + channel] = value & chipmodel::kRegisterMask[8 + channel];
  fixedLevel[channel] = volumeLevels[value & 15];
  levelSource[channel] = chipmodel::envelopeMode(value) ? &envelopeLevel : &fixedLevel[channel];
}

void Ym2149Emulator::writeRegister(int32_t reg, int32_t value) {
  if (reg < 0 || reg >= kRegisterCount) return;
  registers[reg] = value & chipmodel::kRegisterMask[reg];
  switch (reg) {
    case 0: case 1: case 2: case 3: case 4: case 5:
      updateToneStep(reg / 2);
      break;
    case 6:
      updateNoiseStep();
      break;
    case 7:
      for (int i = 0; i < 3; ++i) {
        toneMask[i] = chipmodel::toneDisabled(value, i) ? kGateOpen : 0;
        noiseMask[i] = chipmodel::noiseDisabled(value, i) ? kGateOpen : 0;
      }
      break;
    case 8: case 9: case 10:
      setVolume(reg - 8, value);
      break;
    case 11: case 12:
      updateEnvelopeStep();
      break;
    default:  // 13: every write restarts the envelope, also with an unchanged shape
      envelopePhase = 0;
      envelopeRepeat = 0;
      envelopeShape = registers[13];
      break;
  }
}

int32_t Ym2149Emulator::readRegister(int32_t reg) const {
  return (reg >= 0 && reg < kRegisterCount) ? registers[reg] : -1;
}

void Ym2149Emulator::reset() {
  writeRegister(7, 63);
  writeRegister(8, 0);
  writeRegister(9, 0);
  writeRegister(10, 0);
  noiseOutput = kGateOpen;
  noiseShift = 1;
  for (int i = 0; i < 3; ++i) stopSid(i);
}

void Ym2149Emulator::startDrum(int32_t channel, const uint8_t* data, uint32_t length,
                               int32_t speedHz) {
  if (channel < 0 || channel > 2) return;
  SpecialVoice& voice = specialVoices[channel];
  voice.drumData = data;
  voice.drumLength = length;
  voice.drumPhase = 0;
  // 64-bit product: speeds of 65,536 Hz and more overflow 32 bits.
  int64_t step = 0;
  if (sampleRate > 0) step = static_cast<int64_t>(speedHz) * 32768 / sampleRate;
  if (step > INT32_MAX) step = INT32_MAX;
  if (step < INT32_MIN) step = INT32_MIN;
  voice.drumStep = static_cast<int32_t>(step);
  voice.drumActive = length > 0 ? 1 : 0;
}

void Ym2149Emulator::startSid(int32_t channel, uint32_t frequencyHz, int32_t volume) {
  if (channel < 0 || channel > 2) return;
  SpecialVoice& voice = specialVoices[channel];
  voice.sidStep = truncLow32(static_cast<double>(frequencyHz) * -2147483648.0 / sampleRate);
  voice.sidVolume = volume & 15;
  voice.sidActive = 1;
}

void Ym2149Emulator::stopSid(int32_t channel) {
  if (channel < 0 || channel > 2) return;
  specialVoices[channel].sidActive = 0;
  sinusVoices[channel].active = 0;
}

void Ym2149Emulator::startSinusSid(int32_t channel, uint32_t frequencyHz, int32_t volume) {
  if (!sinusSidOn || channel < 0 || channel > 2) return;
  SinusVoice& voice = sinusVoices[channel];
  // One table step (2^32 / kSinusSteps of phase) per timer tick.
  voice.step = truncLow32(static_cast<double>(frequencyHz) * (4294967296.0 / kSinusSteps) /
                          sampleRate);
  voice.volume = volume & 15;
  voice.active = 1;
}

void Ym2149Emulator::startSyncBuzzer(uint32_t frequencyHz, int32_t shape) {
  syncBuzzerShape = shape & 15;
  syncBuzzerStep = truncLow32(static_cast<double>(frequencyHz) * -2147483648.0 / sampleRate);
  syncBuzzerActive = 1;
  if (syncBuzzerOn) {
    buzzerStep = truncLow32(static_cast<double>(frequencyHz) * 4294967296.0 / sampleRate);
  }
}

void Ym2149Emulator::setExtraVoices(bool sinusSid, bool syncBuzzer) {
  sinusSidOn = sinusSid ? 1 : 0;
  syncBuzzerOn = syncBuzzer ? 1 : 0;
  if (!sinusSidOn) {
    for (SinusVoice& voice : sinusVoices) voice.active = 0;
  }
}

void Ym2149Emulator::setPan(int32_t channel, int32_t leftGain, int32_t rightGain) {
  if (channel < 0 || channel > 2) return;
  auto clampGain = [](int32_t g) { return g < 0 ? 0 : g > 256 ? 256 : g; };
  panLeft[channel] = clampGain(leftGain);
  panRight[channel] = clampGain(rightGain);
}

void Ym2149Emulator::stopSyncBuzzer() { syncBuzzerActive = 0; }

namespace {

constexpr int32_t kMixBlock = 256;  // samples per block of generateRaw
constexpr int32_t kLaneGroup = 16;  // short blocks are mixed in whole groups of this many
// Envelope steps above this change level every few samples; below it the
// level is filled in runs.
constexpr uint32_t kShortEnvelopeStep = 1u << 24;

using Lanes = Int32x4;
using UnsignedLanes = Uint32x4;
constexpr int32_t kLanes = 4;

Lanes loadLanes(const int32_t* p) { return loadInt32x4(p); }

void storeLanes(int32_t* p, Lanes v) { storeInt32x4(p, v); }

// Phases of four consecutive samples, the first at phase.
UnsignedLanes rampLanes(uint32_t phase, uint32_t step) {
  return UnsignedLanes{phase, phase + step, phase + 2 * step, phase + 3 * step};
}

// What the mix needs of one channel for a block.
// A short block is mixed in whole lane groups: the entries from count up to
// lanes get values.
inline void clearTail(int32_t* values, int32_t count, int32_t lanes) {
  for (int32_t k = count; k < lanes; ++k) values[k] = 0;
}

struct ChannelMix {
  const int32_t* levels;  // one per sample
  int32_t toneOpen;       // toneMask: 0xFFFF opens the tone gate
  int32_t noiseOpen;      // noiseMask: 0xFFFF opens the noise gate
  uint32_t phase;
  uint32_t step;
};

// Raw samples of `lanes` (a multiple of kLanes) samples: for each channel,
// tone gate (the phase's sign bit spread over the word) OR its mask, AND noise
// gate OR its mask, AND level, summed onto the offset. Levels are at most
// 10,922, so the 0xFFFF masks open a gate fully.
void mixBlock(int32_t* __restrict mixed, int32_t lanes, const ChannelMix (&channels)[3],
              const int32_t* __restrict noiseGates) {
  const ChannelMix& a = channels[0];
  const ChannelMix& b = channels[1];
  const ChannelMix& c = channels[2];
  UnsignedLanes phaseA = rampLanes(a.phase, a.step);
  UnsignedLanes phaseB = rampLanes(b.phase, b.step);
  UnsignedLanes phaseC = rampLanes(c.phase, c.step);
  auto term = [](const ChannelMix& ch, UnsignedLanes phase, Lanes noise, int32_t k) {
    const Lanes toneGate = (reinterpret_cast<const Lanes&>(phase) >> 31) | ch.toneOpen;
    return toneGate & (noise | ch.noiseOpen) & loadLanes(ch.levels + k);
  };
  for (int32_t k = 0; k < lanes; k += kLanes) {
    const Lanes noise = loadLanes(noiseGates + k);
    const Lanes sum = term(a, phaseA, noise, k) + term(b, phaseB, noise, k) +
                      term(c, phaseC, noise, k) + kOutputOffset;
    storeLanes(mixed + k, sum);
    phaseA += a.step * kLanes;
    phaseB += b.step * kLanes;
    phaseC += c.step * kLanes;
  }
}

// Both sides of a block: each channel's term as in mixBlock, weighted by its
// side's gain in 1/256. At gains of 256 a side equals the mono mix. The
// weighting runs in float lanes (SSE2 has no 32-bit integer multiply); terms
// below 2^14 times gains up to 2^8, summed, stay exact there.
void mixBlockStereo(int32_t* __restrict left, int32_t* __restrict right, int32_t lanes,
                    const ChannelMix (&channels)[3], const int32_t* __restrict noiseGates,
                    const int32_t (&leftGain)[3], const int32_t (&rightGain)[3]) {
  using Floats = float __attribute__((vector_size(16)));
  const ChannelMix& a = channels[0];
  const ChannelMix& b = channels[1];
  const ChannelMix& c = channels[2];
  UnsignedLanes phaseA = rampLanes(a.phase, a.step);
  UnsignedLanes phaseB = rampLanes(b.phase, b.step);
  UnsignedLanes phaseC = rampLanes(c.phase, c.step);
  auto gain = [](int32_t g) { return Floats{} + static_cast<float>(g) / 256.0f; };
  const Floats la = gain(leftGain[0]), lb = gain(leftGain[1]), lc = gain(leftGain[2]);
  const Floats ra = gain(rightGain[0]), rb = gain(rightGain[1]), rc = gain(rightGain[2]);
  auto term = [](const ChannelMix& ch, UnsignedLanes phase, Lanes noise, int32_t k) {
    const Lanes toneGate = (reinterpret_cast<const Lanes&>(phase) >> 31) | ch.toneOpen;
    return __builtin_convertvector(toneGate & (noise | ch.noiseOpen) & loadLanes(ch.levels + k),
                                   Floats);
  };
  for (int32_t k = 0; k < lanes; k += kLanes) {
    const Lanes noise = loadLanes(noiseGates + k);
    const Floats ta = term(a, phaseA, noise, k);
    const Floats tb = term(b, phaseB, noise, k);
    const Floats tc = term(c, phaseC, noise, k);
    // Truncation toward zero of non-negative sums: the integer version's >> 8.
    storeLanes(left + k, __builtin_convertvector(ta * la + tb * lb + tc * lc, Lanes) + kOutputOffset);
    storeLanes(right + k, __builtin_convertvector(ta * ra + tb * rb + tc * rc, Lanes) + kOutputOffset);
    phaseA += a.step * kLanes;
    phaseB += b.step * kLanes;
    phaseC += c.step * kLanes;
  }
}

// The levels of a muted channel: a block's worth of silence.
struct SilentLevels {
  alignas(16) int32_t level[kMixBlock] = {};
};
constexpr SilentLevels kSilentLevels;

}  // namespace

// One block in passes over the samples: envelope levels, noise gates, the
// per-sample levels of channels that a SID voice or a drum drives (neither can
// start or change within a block, a drum can only end), then the mix.
void Ym2149Emulator::buzzEnvelope(int32_t* levels, int32_t count) {
  uint32_t envPos = envelopePhase;
  const uint32_t envInc = envelopeStep;
  int32_t envRepeat = envelopeRepeat;
  const uint8_t* envRow = envelopeRow(envelopeShape, envRepeat);
  uint32_t tick = buzzerPhase;
  const uint32_t tickInc = buzzerStep;
  int32_t level = envelopeLevel;
  for (int32_t k = 0; k < count; ++k) {
    level = stepLevels[envRow[envPos >> envelopeShift]];
    levels[k] = level;
    envPos += envInc;
    if (envRepeat == 0 && envPos < envInc) {
      envRepeat = 1;
      envRow += envelopePass;
    }
    tick += tickInc;
    if (tick < tickInc) {  // a timer tick: the shape starts again from its first step
      envPos = 0;
      envRepeat = 0;
      envelopeShape = syncBuzzerShape;
      registers[13] = syncBuzzerShape;
      envRow = envelopeRow(envelopeShape, 0);
    }
  }
  envelopeLevel = level;
  envelopePhase = envPos;
  envelopeRepeat = envRepeat;
  buzzerPhase = tick;
}

// The envelope's level for each sample of a block into envLevels (when a
// channel listens to it), and its phase moved past the block.
inline void Ym2149Emulator::envelopeBlock(int32_t* envLevels, int32_t count, int32_t lanes) {
  // Channels that follow the envelope this block (a SID voice or a drum overrides it).
  bool envelopeHeard = false;
  for (int32_t i = 0; i < 3; ++i) {
    envelopeHeard = envelopeHeard ||
                    (levelSource[i] == &envelopeLevel && !specialVoices[i].sidActive &&
                     !specialVoices[i].drumActive);
  }
  uint32_t envPos = envelopePhase;
  const uint32_t envInc = envelopeStep;
  int32_t envRepeat = envelopeRepeat;
  const uint8_t* envRow = envelopeRow(envelopeShape, envRepeat);
  if (syncBuzzerActive && syncBuzzerOn) {
    buzzEnvelope(envLevels, count);
    envPos = envelopePhase;
    envRepeat = envelopeRepeat;
    clearTail(envLevels, count, lanes);
  } else if (envelopeHeard && envInc > kShortEnvelopeStep) {
    int32_t level = envelopeLevel;
    for (int32_t k = 0; k < count; ++k) {
      level = stepLevels[envRow[envPos >> envelopeShift]];
      envLevels[k] = level;
      envPos += envInc;
      if (envRepeat == 0 && envPos < envInc) {  // first wrap: on to the repeating phases
        envRepeat = 1;
        envRow += envelopePass;
      }
    }
    envelopeLevel = level;
    clearTail(envLevels, count, lanes);
  } else if (envelopeHeard) {
    // The level holds for runs of samples: fill each run up to the sample
    // whose phase reaches the next of the 32 steps (or wraps).
    int32_t level = envelopeLevel;
    int32_t k = 0;
    while (k < count) {
      level = stepLevels[envRow[envPos >> envelopeShift]];
      int32_t run = count - k;
      if (envInc > 0) {
        const uint64_t toNextStep =
            ((static_cast<uint64_t>(envPos >> envelopeShift) + 1) << envelopeShift) - envPos;
        const uint64_t samples = (toNextStep + envInc - 1) / envInc;
        if (samples < static_cast<uint64_t>(run)) run = static_cast<int32_t>(samples);
      }
      // Whole lane groups: up to kLanes - 1 entries past the run, which the
      // next run or the tail clearing overwrites.
      const Lanes fill = Lanes{} + level;
      for (int32_t j = 0; j < run; j += kLanes) storeLanes(envLevels + k + j, fill);
      k += run;
      const uint64_t next = envPos + static_cast<uint64_t>(envInc) * run;
      envPos = static_cast<uint32_t>(next);
      if (envRepeat == 0 && (next >> 32)) {  // first wrap: on to the repeating phases
        envRepeat = 1;
        envRow += envelopePass;
      }
    }
    envelopeLevel = level;
    clearTail(envLevels, count, lanes);
  } else {
    // Nobody listens: jump to the last sample's step, then past it.
    const uint64_t last = envPos + static_cast<uint64_t>(envInc) * (count - 1);
    if (last >> 32) envRepeat = 1;
    envelopeLevel =
        stepLevels[envelopeRow(envelopeShape, envRepeat)[static_cast<uint32_t>(last) >> envelopeShift]];
    const uint64_t next = last + envInc;
    if (next >> 32) envRepeat = 1;
    envPos = static_cast<uint32_t>(next);
  }
  envelopePhase = envPos;
  envelopeRepeat = envRepeat;
}

// The noise gate for each sample of a block, into noiseGates.
inline void Ym2149Emulator::noiseBlock(int32_t* noiseGates, int32_t count, int32_t lanes) {
  uint32_t noisePos = noisePhase;
  const uint32_t noiseInc = noiseStep;
  uint32_t shift = noiseShift;
  uint32_t gate = noiseOutput;
  for (int32_t k = 0; k < count; ++k) {
    // At most one shift per sample; the gate toggles when the feedback bit is 0.
    const bool shiftNow = noisePos >= 0x10000;
    const uint32_t feedback = chipmodel::noiseFeedback(shift);
    shift = shiftNow ? (shift >> 1) | (feedback << 16) : shift;
    gate ^= shiftNow ? (feedback ^ 1) * kGateOpen : 0;
    noisePos = shiftNow ? noisePos & 0xFFFF : noisePos;
    noiseGates[k] = static_cast<int32_t>(gate);
    noisePos += noiseInc;
  }
  clearTail(noiseGates, count, lanes);
  noisePhase = noisePos;
  noiseShift = shift;
  noiseOutput = gate;
}

// The level of channel i for each sample of a block: a SID voice's, a
// sinus-SID's or a drum's into levels, or the envelope's levels; silence
// when muted; the fixed level into levels otherwise.
inline const int32_t* Ym2149Emulator::channelLevels(int32_t i, int32_t* levels,
                                                    const int32_t* envLevels, int32_t count,
                                                    int32_t lanes) {
  SpecialVoice& voice = specialVoices[i];
  const int32_t* mixLevels = nullptr;
  if (voice.sidActive) {
    // The voice writes the channel's volume register every sample; a drum
    // on the channel stands still meanwhile.
    const int32_t high = volumeLevels[voice.sidVolume];
    const int32_t low = volumeLevels[0];
    const uint32_t step = voice.sidStep;
    const uint32_t phase = voice.sidPhase;
    UnsignedLanes at = rampLanes(phase, step);
    for (int32_t k = 0; k < lanes; k += kLanes) {
      const Lanes sounding = reinterpret_cast<const Lanes&>(at) >> 31;
      storeLanes(levels + k, (sounding & high) | (~sounding & low));
      at += step * kLanes;
    }
    const uint32_t last = phase + static_cast<uint32_t>(count - 1) * step;
    voice.sidPhase = last + step;
    setVolume(i, static_cast<int32_t>(last) < 0 ? voice.sidVolume : 0);
    mixLevels = levels;
  } else if (sinusVoices[i].active) {
    // As a SID voice, but the level follows the sine table; a drum on the
    // channel stands still meanwhile.
    voice.sidPhase += voice.sidStep * static_cast<uint32_t>(count);
    SinusVoice& sinus = sinusVoices[i];
    int32_t stepLevels[kSinusSteps];
    const int32_t top = volumeLevels[sinus.volume];
    for (int32_t j = 0; j < kSinusSteps; ++j) stepLevels[j] = top * kSinus.step[j] >> 8;
    uint32_t phase = sinus.phase;
    for (int32_t k = 0; k < lanes; ++k) {
      levels[k] = stepLevels[phase >> 28];
      phase += sinus.step;
    }
    const int32_t last = levels[count - 1];
    setVolume(i, sinus.volume);
    fixedLevel[i] = last;
    mixLevels = levels;
  } else {
    voice.sidPhase += voice.sidStep * static_cast<uint32_t>(count);
    if (voice.drumActive) {
      // The drum holds the channel's gates open and replaces its level;
      // after the last byte that byte's level stays.
      toneMask[i] = kGateOpen;
      noiseMask[i] = kGateOpen;
      levelSource[i] = &fixedLevel[i];
      const uint8_t* data = voice.drumData;
      const uint32_t length = voice.drumLength;
      const uint32_t step = static_cast<uint32_t>(voice.drumStep);
      uint32_t phase = voice.drumPhase;
      int32_t level = fixedLevel[i];
      int32_t k = 0;
      bool playing = true;
      const uint64_t end = static_cast<uint64_t>(length) << 15;
      if (static_cast<int32_t>(step) >= 0 && end <= (uint64_t{1} << 32)) {
        // The phase climbs to its end without wrapping (it is below the end
        // while the drum plays), so the samples left follow by division.
        int32_t n = count;
        if (step > 0) {
          const uint64_t left = (end - phase + step - 1) / step;
          if (left < static_cast<uint64_t>(n)) n = static_cast<int32_t>(left);
        }
        for (; k < n; ++k) {
          levels[k] = kDrumLevels.level[data[phase >> 15]];
          phase += step;
        }
        level = levels[n - 1];
        playing = (phase >> 15) < length;
      } else {
        while (k < count && playing) {
          level = kDrumLevels.level[data[phase >> 15]];
          levels[k++] = level;
          phase += step;
          playing = (phase >> 15) < length;
        }
      }
      for (; k < lanes; ++k) levels[k] = level;
      voice.drumPhase = phase;
      voice.drumActive = playing ? 1 : 0;
      fixedLevel[i] = level;
      mixLevels = levels;
    } else if (levelSource[i] == &envelopeLevel) {
      mixLevels = envLevels;
    }
  }
  if (muteMask >> i & 1) {
    mixLevels = kSilentLevels.level;
  } else if (!mixLevels) {
    const Lanes fixed = Lanes{} + fixedLevel[i];
    for (int32_t k = 0; k < lanes; k += kLanes) storeLanes(levels + k, fixed);
    mixLevels = levels;
  }
  return mixLevels;
}

void Ym2149Emulator::runBlock(int32_t* mixed, int32_t count, int32_t* right, int32_t* mono) {
  if (count <= 0) return;
  int32_t envLevels[kMixBlock + kLanes - 1];
  int32_t noiseGates[kMixBlock];
  int32_t voiceLevels[3][kMixBlock];
  // A short block is mixed in whole lane groups: give the unused lanes values.
  const int32_t lanes = (count + kLaneGroup - 1) / kLaneGroup * kLaneGroup;
  envelopeBlock(envLevels, count, lanes);
  noiseBlock(noiseGates, count, lanes);

  ChannelMix channels[3];
  for (int32_t i = 0; i < 3; ++i) {
    ChannelMix& mix = channels[i];
    mix.levels = channelLevels(i, voiceLevels[i], envLevels, count, lanes);
    sinusVoices[i].phase += sinusVoices[i].step * static_cast<uint32_t>(count);
    mix.toneOpen = static_cast<int32_t>(toneMask[i]);
    mix.noiseOpen = static_cast<int32_t>(noiseMask[i]);
    mix.phase = tonePhase[i];
    mix.step = toneStep[i];
    tonePhase[i] += toneStep[i] * static_cast<uint32_t>(count);
  }
  if (right) {
    mixBlockStereo(mixed, right, lanes, channels, noiseGates, panLeft, panRight);
    if (mono) mixBlock(mono, lanes, channels, noiseGates);
  } else {
    mixBlock(mixed, lanes, channels, noiseGates);
  }
  if (syncBuzzerOn && !syncBuzzerActive) buzzerPhase += buzzerStep * static_cast<uint32_t>(count);
}

void Ym2149Emulator::generateRaw(int16_t* out, int32_t count) {
  int32_t mixed[kMixBlock];
  for (int32_t done = 0; done < count; done += kMixBlock) {
    const int32_t n = count - done < kMixBlock ? count - done : kMixBlock;
    runBlock(mixed, n);
    for (int32_t k = 0; k < n; ++k) out[done + k] = static_cast<int16_t>(mixed[k]);
  }
}

// generateRaw and smoothSamples in one pass: each block is filtered straight
// from the mix into out, so the run is not copied.
void Ym2149Emulator::generate(int16_t* out, int32_t count) {
  if (count <= 0) return;
  // x[0], x[1]: the two raw samples before the block, which follows from x[2].
  int32_t x[2 + kMixBlock];
  x[0] = smoother.older;
  x[1] = smoother.latest;
  for (int32_t done = 0; done < count; done += kMixBlock) {
    const int32_t n = count - done < kMixBlock ? count - done : kMixBlock;
    runBlock(x + 2, n);
    filter121Wide(out + done, x + 2, n);
    // Raw samples are 16-bit values already, kept in 32-bit lanes.
    x[0] = x[n];
    x[1] = x[n + 1];
  }
  smoother.older = x[0];
  smoother.latest = x[1];
}

void Ym2149Emulator::generateStereo(int16_t* left, int16_t* right, int32_t count) {
  if (count <= 0) return;
  int32_t l[2 + kMixBlock];
  int32_t r[2 + kMixBlock];
  l[0] = stereoHistory[0][0];
  l[1] = stereoHistory[0][1];
  r[0] = stereoHistory[1][0];
  r[1] = stereoHistory[1][1];
  for (int32_t done = 0; done < count; done += kMixBlock) {
    const int32_t n = count - done < kMixBlock ? count - done : kMixBlock;
    runBlock(l + 2, n, r + 2);
    filter121Wide(left + done, l + 2, n);
    filter121Wide(right + done, r + 2, n);
    l[0] = l[n];
    l[1] = l[n + 1];
    r[0] = r[n];
    r[1] = r[n + 1];
  }
  stereoHistory[0][0] = static_cast<int16_t>(l[0]);
  stereoHistory[0][1] = static_cast<int16_t>(l[1]);
  stereoHistory[1][0] = static_cast<int16_t>(r[0]);
  stereoHistory[1][1] = static_cast<int16_t>(r[1]);
}

void Ym2149Emulator::settleSmoothing() {
  int32_t mono = kOutputOffset;
  int32_t left = 0;
  int32_t right = 0;
  for (int32_t i = 0; i < 3; ++i) {
    const int32_t level = muteMask >> i & 1 ? 0 : *levelSource[i];
    mono += level;
    left += level * panLeft[i];
    right += level * panRight[i];
  }
  smoother.older = smoother.latest = mono;
  stereoHistory[0][0] = stereoHistory[0][1] = static_cast<int16_t>((left >> 8) + kOutputOffset);
  stereoHistory[1][0] = stereoHistory[1][1] = static_cast<int16_t>((right >> 8) + kOutputOffset);
}

// Every counter moved on by count samples (1 <= count <= 2^30) in constant
// time, the state left as runBlock leaves it after count samples.
void Ym2149Emulator::fastForward(int64_t count) {
  const uint32_t n = static_cast<uint32_t>(count);
  for (int32_t i = 0; i < 3; ++i) tonePhase[i] += toneStep[i] * n;

  // Noise: at most one shift a sample, when the phase has reached 65,536,
  // which then keeps only its low 16 bits. From a phase below 65,536 + step,
  // k samples shift floor((phase + (k - 1) step) / 65,536) times while the
  // step is below 65,536, and from the second sample on every time once it
  // is not.
  uint64_t shifts = 0;
  uint64_t pos = noisePhase;
  const uint64_t step = noiseStep;
  uint64_t k = static_cast<uint64_t>(count);
  if (pos >= 0x10000) {
    shifts = 1;
    pos = (pos & 0xFFFF) + step;
    --k;
  }
  if (k > 0 && step < 0x10000) {
    const uint64_t last = pos + (k - 1) * step;
    shifts += last >> 16;
    pos = last + step - ((last >> 16) << 16);
  } else if (k > 0) {
    const bool shiftsFirst = pos >= 0x10000;
    shifts += shiftsFirst ? k : k - 1;
    pos = (!shiftsFirst && k == 1) ? pos + step : ((pos + (k - 1) * step) & 0xFFFF) + step;
  }
  noisePhase = static_cast<uint32_t>(pos);
  if (chipmodel::advanceNoise(noiseShift, shifts)) noiseOutput ^= kGateOpen;

  // Envelope: the sync-buzzer restarts it sample by sample; otherwise the
  // phase moves on and the level is the last sample's.
  if (syncBuzzerActive && syncBuzzerOn) {
    int32_t levels[kMixBlock];
    for (int64_t done = 0; done < count; done += kMixBlock) {
      buzzEnvelope(levels, static_cast<int32_t>(count - done < kMixBlock ? count - done : kMixBlock));
    }
  } else {
    const uint64_t last = envelopePhase + static_cast<uint64_t>(envelopeStep) * (count - 1);
    if (last >> 32) envelopeRepeat = 1;
    envelopeLevel = stepLevels[envelopeRow(envelopeShape, envelopeRepeat)[static_cast<uint32_t>(last) >> envelopeShift]];
    const uint64_t next = last + envelopeStep;
    if (next >> 32) envelopeRepeat = 1;
    envelopePhase = static_cast<uint32_t>(next);
    if (syncBuzzerOn) buzzerPhase += buzzerStep * n;
  }

  for (int32_t i = 0; i < 3; ++i) {
    SpecialVoice& voice = specialVoices[i];
    SinusVoice& sinus = sinusVoices[i];
    if (voice.sidActive) {
      const uint32_t last = voice.sidPhase + (n - 1) * voice.sidStep;
      voice.sidPhase = last + voice.sidStep;
      setVolume(i, static_cast<int32_t>(last) < 0 ? voice.sidVolume : 0);
    } else if (sinus.active) {
      voice.sidPhase += voice.sidStep * n;
      const uint32_t last = sinus.phase + (n - 1) * sinus.step;
      setVolume(i, sinus.volume);
      fixedLevel[i] = volumeLevels[sinus.volume] * kSinus.step[last >> 28] >> 8;
    } else {
      voice.sidPhase += voice.sidStep * n;
      if (voice.drumActive) {
        toneMask[i] = kGateOpen;
        noiseMask[i] = kGateOpen;
        levelSource[i] = &fixedLevel[i];
        const uint32_t dstep = static_cast<uint32_t>(voice.drumStep);
        const uint64_t end = static_cast<uint64_t>(voice.drumLength) << 15;
        if (static_cast<int32_t>(dstep) >= 0 && end <= (uint64_t{1} << 32)) {
          // The phase climbs to its end without wrapping: the samples left
          // follow by division, as in channelLevels.
          uint64_t played = static_cast<uint64_t>(count);
          if (dstep > 0) {
            const uint64_t left = (end - voice.drumPhase + dstep - 1) / dstep;
            if (left < played) played = left;
          }
          const uint32_t lastPhase = voice.drumPhase + static_cast<uint32_t>(played - 1) * dstep;
          fixedLevel[i] = kDrumLevels.level[voice.drumData[lastPhase >> 15]];
          voice.drumPhase = lastPhase + dstep;
          voice.drumActive = (voice.drumPhase >> 15) < voice.drumLength ? 1 : 0;
        } else {
          // A step that wraps the phase: byte by byte.
          for (int64_t k = 0; k < count && voice.drumActive; ++k) {
            fixedLevel[i] = kDrumLevels.level[voice.drumData[voice.drumPhase >> 15]];
            voice.drumPhase += dstep;
            voice.drumActive = (voice.drumPhase >> 15) < voice.drumLength ? 1 : 0;
          }
        }
      }
    }
    sinus.phase += sinus.step * n;
  }
}

void Ym2149Emulator::skip(int64_t samples) {
  if (samples <= 0) return;
  // The last two samples are made, unheard, for the smoothing histories.
  const int32_t tail = samples < 2 ? static_cast<int32_t>(samples) : 2;
  for (int64_t left = samples - tail; left > 0;) {
    const int64_t n = left < (int64_t{1} << 30) ? left : (int64_t{1} << 30);
    fastForward(n);
    left -= n;
  }
  int32_t mono[kMixBlock];
  int32_t left[kMixBlock];
  int32_t right[kMixBlock];
  runBlock(left, tail, right, mono);
  for (int32_t k = 0; k < tail; ++k) {
    smoother.older = smoother.latest;
    smoother.latest = mono[k];
    for (int32_t side = 0; side < 2; ++side) {
      stereoHistory[side][0] = stereoHistory[side][1];
      stereoHistory[side][1] = static_cast<int16_t>(side == 0 ? left[k] : right[k]);
    }
  }
}
