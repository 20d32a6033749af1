#include "chip/ym2149.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "effects/filter121.h"

uint16_t volumeTable[16] = {62,   161,  265,  377,  580,  774,   1155,  1575,
                            2260, 3088, 4570, 6233, 9330, 13187, 21220, 32767};
int16_t smoothHistory[2] = {0, 0};
SmoothScratch smoothScratch;

namespace {

// Start and end level (0 or 1) of each of the four phases of each shape.
constexpr uint8_t kEnvelopeShapes[16][4][2] = {
    {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{0, 1}, {0, 0}, {0, 0}, {0, 0}}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}},
    {{0, 1}, {0, 0}, {0, 0}, {0, 0}}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}},
    {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
    {{1, 0}, {0, 1}, {1, 0}, {0, 1}}, {{1, 0}, {1, 1}, {1, 1}, {1, 1}},
    {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, {{0, 1}, {1, 1}, {1, 1}, {1, 1}},
    {{0, 1}, {1, 0}, {0, 1}, {1, 0}}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}},
};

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
  if (volumeTable[15] == 32767) {
    for (uint16_t& level : volumeTable) level = static_cast<uint16_t>(level / 3);
  }
  for (int s = 0; s < 16; ++s) {
    for (int p = 0; p < 4; ++p) {
      const int a = kEnvelopeShapes[s][p][0];
      const int b = kEnvelopeShapes[s][p][1];
      for (int k = 0; k < 16; ++k) {
        envelopeData[64 * s + 16 * p + k] = static_cast<uint8_t>(15 * a + k * (b - a));
      }
    }
  }
  for (int i = 0; i < 3; ++i) levelSource[i] = &fixedLevel[i];
  masterClock = masterClockHz / (predivisor ? predivisor : 1);
  sampleRate = sampleRateHz;
  reset();
}

void Ym2149Emulator::setClock(uint32_t hz) { masterClock = hz; }

void Ym2149Emulator::updateToneStep(int32_t channel) {
  const int32_t period = (registers[2 * channel + 1] & 15) * 256 + registers[2 * channel];
  uint32_t step = 0;
  if (period > 5) {
    step = truncLow32(static_cast<double>(masterClock) /
                      (static_cast<double>(sampleRate) * period * 8.0) * 2147483648.0);
  }
  toneStep[channel] = step;
  if (step == 0) tonePhase[channel] = 0x80000000u;
}

void Ym2149Emulator::updateNoiseStep() {
  const int32_t period = registers[6] & 31;
  noiseStep = 0;
  if (period >= 3) {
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
  const int32_t period = registers[12] * 256 + registers[11];
  envelopeStep = truncLow32(static_cast<double>(masterClock) /
                            (static_cast<double>(period) * sampleRate * 512.0) * 4294967296.0);
}

void Ym2149Emulator::setVolume(int32_t channel, int32_t value) {
  registers[8 + channel] = value & 0x1F;
  fixedLevel[channel] = volumeTable[value & 15];
  levelSource[channel] = (value & 0x10) ? &envelopeLevel : &fixedLevel[channel];
}

void Ym2149Emulator::writeRegister(int32_t reg, int32_t value) {
  switch (reg) {
    case 0: case 2: case 4:
      registers[reg] = value & 0xFF;
      updateToneStep(reg / 2);
      break;
    case 1: case 3: case 5:
      registers[reg] = value & 0x0F;
      updateToneStep(reg / 2);
      break;
    case 6:
      registers[6] = value & 0x1F;
      updateNoiseStep();
      break;
    case 7:
      registers[7] = value & 0xFF;
      for (int i = 0; i < 3; ++i) {
        toneMask[i] = (value >> i) & 1 ? kGateOpen : 0;
        noiseMask[i] = (value >> (3 + i)) & 1 ? kGateOpen : 0;
      }
      break;
    case 8: case 9: case 10:
      setVolume(reg - 8, value);
      break;
    case 11: case 12:
      registers[reg] = value & 0xFF;
      updateEnvelopeStep();
      break;
    case 13:
      registers[13] = value & 0x0F;
      envelopePhase = 0;
      envelopeRepeat = 0;
      envelopeShape = value & 15;
      break;
    default:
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
}

void Ym2149Emulator::startSinusSid(int32_t, uint32_t, int32_t) {}

void Ym2149Emulator::startSyncBuzzer(uint32_t frequencyHz, int32_t shape) {
  syncBuzzerShape = shape & 15;
  syncBuzzerStep = truncLow32(static_cast<double>(frequencyHz) * -2147483648.0 / sampleRate);
  syncBuzzerActive = 1;
}

void Ym2149Emulator::stopSyncBuzzer() { syncBuzzerActive = 0; }

namespace {

constexpr int32_t kMixBlock = 256;  // samples per block of generateRaw

// Adds one channel's terms to a whole block: tone gate (the phase's sign bit
// spread over the word) AND noise gate AND level. kPerSample: levels holds one
// level per sample, else levels[0] throughout. Without kTone or kNoise that
// gate is forced open by the mixer register. The running sums stay within 16
// bits: -16,384 plus at most three levels of 10,922. The fixed trip count lets
// the compiler vectorise the loop; samples past the caller's count are dropped.
template <bool kPerSample, bool kTone, bool kNoise>
void mixChannel(int16_t* __restrict mixed, uint32_t phase, uint32_t step,
                const uint32_t* __restrict noiseGates, const int32_t* __restrict levels) {
  const uint32_t fixed = static_cast<uint32_t>(levels[0]);
  for (int32_t k = 0; k < kMixBlock; ++k) {
    const uint32_t level = kPerSample ? static_cast<uint32_t>(levels[k]) : fixed;
    const uint32_t tonePhase = phase + static_cast<uint32_t>(k) * step;
    const uint32_t toneGate =
        kTone ? static_cast<uint32_t>(static_cast<int32_t>(tonePhase) >> 31) : ~0u;
    const uint32_t noiseGate = kNoise ? noiseGates[k] : ~0u;
    mixed[k] = static_cast<int16_t>(mixed[k] + static_cast<int32_t>(toneGate & noiseGate & level));
  }
}

using MixFunction = void (*)(int16_t*, uint32_t, uint32_t, const uint32_t*, const int32_t*);
// Indexed by perSample * 4 + tone * 2 + noise.
constexpr MixFunction kMixFunctions[8] = {
    mixChannel<false, false, false>, mixChannel<false, false, true>,
    mixChannel<false, true, false>,  mixChannel<false, true, true>,
    mixChannel<true, false, false>,  mixChannel<true, false, true>,
    mixChannel<true, true, false>,   mixChannel<true, true, true>,
};

}  // namespace

// One block in passes over the samples: envelope levels, noise gates, the
// per-sample levels of channels that a SID voice or a drum drives (neither can
// start or change within a block, a drum can only end), then each channel's
// terms added onto the output.
void Ym2149Emulator::runBlock(int16_t* out, int32_t count) {
  if (count <= 0) return;
  int32_t envLevels[kMixBlock];
  uint32_t noiseGates[kMixBlock];
  int32_t voiceLevels[kMixBlock];
  int16_t mixed[kMixBlock];
  // A short block still mixes all kMixBlock lanes: give the unused ones values.
  auto clearTail = [count](auto* lanes) {
    for (int32_t k = count; k < kMixBlock; ++k) lanes[k] = 0;
  };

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
  const uint8_t* envRow = envelopeData + 64 * envelopeShape + 32 * envRepeat;
  if (envelopeHeard) {
    int32_t level = envelopeLevel;
    for (int32_t k = 0; k < count; ++k) {
      level = volumeTable[envRow[envPos >> 27]];
      envLevels[k] = level;
      envPos += envInc;
      if (envRepeat == 0 && envPos < envInc) {  // first wrap: on to the repeating phases
        envRepeat = 1;
        envRow += 32;
      }
    }
    envelopeLevel = level;
    clearTail(envLevels);
  } else {
    // Nobody listens: jump to the last sample's step, then past it.
    const uint64_t last = envPos + static_cast<uint64_t>(envInc) * (count - 1);
    if (last >> 32) envRepeat = 1;
    envelopeLevel = volumeTable[envelopeData[64 * envelopeShape + 32 * envRepeat +
                                             (static_cast<uint32_t>(last) >> 27)]];
    const uint64_t next = last + envInc;
    if (next >> 32) envRepeat = 1;
    envPos = static_cast<uint32_t>(next);
  }
  envelopePhase = envPos;
  envelopeRepeat = envRepeat;

  uint32_t noisePos = noisePhase;
  const uint32_t noiseInc = noiseStep;
  uint32_t shift = noiseShift;
  uint32_t gate = noiseOutput;
  for (int32_t k = 0; k < count; ++k) {
    // At most one shift per sample; the gate toggles when the feedback bit is 0.
    const bool shiftNow = noisePos >= 0x10000;
    const uint32_t feedback = (shift ^ (shift >> 2)) & 1;
    shift = shiftNow ? (shift >> 1) | (feedback << 16) : shift;
    gate ^= shiftNow ? (feedback ^ 1) * kGateOpen : 0;
    noisePos = shiftNow ? noisePos & 0xFFFF : noisePos;
    noiseGates[k] = gate;
    noisePos += noiseInc;
    mixed[k] = kOutputOffset;
  }
  clearTail(noiseGates);
  clearTail(mixed);
  noisePhase = noisePos;
  noiseShift = shift;
  noiseOutput = gate;

  for (int32_t i = 0; i < 3; ++i) {
    SpecialVoice& voice = specialVoices[i];
    const int32_t* levels = nullptr;  // one per sample; none: the channel's fixed level
    if (voice.sidActive) {
      // The voice writes the channel's volume register every sample; a drum
      // on the channel stands still meanwhile.
      const int32_t high = volumeTable[voice.sidVolume];
      const int32_t low = volumeTable[0];
      const uint32_t step = voice.sidStep;
      const uint32_t phase = voice.sidPhase;
      for (int32_t k = 0; k < kMixBlock; ++k) {
        const uint32_t at = phase + static_cast<uint32_t>(k) * step;
        voiceLevels[k] = static_cast<int32_t>(at) < 0 ? high : low;
      }
      const uint32_t last = phase + static_cast<uint32_t>(count - 1) * step;
      voice.sidPhase = last + step;
      setVolume(i, static_cast<int32_t>(last) < 0 ? voice.sidVolume : 0);
      levels = voiceLevels;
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
        while (k < count && playing) {
          level = data[phase >> 15] * 255 / 6;
          voiceLevels[k++] = level;
          phase += step;
          playing = (phase >> 15) < length;
        }
        for (; k < kMixBlock; ++k) voiceLevels[k] = level;
        voice.drumPhase = phase;
        voice.drumActive = playing ? 1 : 0;
        fixedLevel[i] = level;
        levels = voiceLevels;
      } else if (levelSource[i] == &envelopeLevel) {
        levels = envLevels;
      }
    }
    const int index = (levels ? 4 : 0) + (toneMask[i] == 0 ? 2 : 0) + (noiseMask[i] == 0 ? 1 : 0);
    kMixFunctions[index](mixed, tonePhase[i], toneStep[i], noiseGates,
                         levels ? levels : &fixedLevel[i]);
    tonePhase[i] += toneStep[i] * static_cast<uint32_t>(count);
  }
  std::memcpy(out, mixed, sizeof(int16_t) * count);
}

void Ym2149Emulator::generateRaw(int16_t* out, int32_t count) {
  for (int32_t done = 0; done < count; done += kMixBlock) {
    const int32_t n = count - done < kMixBlock ? count - done : kMixBlock;
    runBlock(out + done, n);
  }
}

void Ym2149Emulator::generate(int16_t* out, int32_t count) {
  if (count <= 0) return;
  generateRaw(out, count);
  smoothSamples(out, count);
}

void Ym2149Emulator::smoothSamples(int16_t* buffer, int32_t count) {
  if (count <= 0) return;
  if (count > smoothScratch.capacity) {
    std::free(smoothScratch.samples);
    smoothScratch.samples = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * count));
    smoothScratch.capacity = smoothScratch.samples ? count : 0;
  }
  int32_t older = smoothHistory[0];
  int32_t latest = smoothHistory[1];
  if (smoothScratch.samples) {
    const int16_t* input = smoothScratch.samples;
    std::memcpy(smoothScratch.samples, buffer, sizeof(int16_t) * count);
    filter121(buffer, input, count, older, latest);
    older = count >= 2 ? input[count - 2] : latest;
    latest = input[count - 1];
  } else {
    // Without a copy the filter still works in place: each input sample is
    // read before its slot is overwritten.
    for (int32_t k = 0; k < count; ++k) {
      const int32_t x = buffer[k];
      buffer[k] = static_cast<int16_t>((x + 2 * latest + older) >> 2);
      older = latest;
      latest = x;
    }
  }
  smoothHistory[0] = static_cast<int16_t>(older);
  smoothHistory[1] = static_cast<int16_t>(latest);
}
