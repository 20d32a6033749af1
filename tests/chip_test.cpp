// YM2149 chip: register handling, tone/noise/envelope generators, special
// voices, smoothing and the built-in drum table.
//
// Each chip has its own smoothing history; tests that depend on it set it.
#include <gtest/gtest.h>

#include "chip/chip_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chip/band_step.h"
#include "chip/bandlimited_chip.h"
#include "chip/ym2149.h"
#include "tools/drumgen/drums.h"

namespace {

constexpr int32_t kOffset = -16384;
constexpr int32_t kLevel0 = 20;  // scaled kVolumeTable[0]
constexpr int32_t kLevel15 = 10922;

// A raw sample with channel A at `level` and B, C open at volume 0.
int16_t withA(int32_t level) { return static_cast<int16_t>(level + 2 * kLevel0 + kOffset); }

std::vector<int16_t> raw(Ym2149Emulator& chip, int32_t count) {
  std::vector<int16_t> out(count);
  chip.generateRaw(out.data(), count);
  return out;
}

// Index of the scaled volume level, -1 when the value is no table level.
int levelIndex(int32_t level) {
  for (int i = 0; i < 16; ++i) {
    if (kVolumeTable[i] == level) return i;
  }
  return -1;
}

std::vector<uint8_t> chipBytes(const Ym2149Emulator& chip) {
  std::vector<uint8_t> bytes(sizeof chip);
  std::memcpy(bytes.data(), &chip, sizeof chip);
  return bytes;
}

Ym2149Emulator makeChip() { return Ym2149Emulator(2000000, 1, 44100); }

// Only channel A's tone enabled (bit 0 clear), all noise off.
constexpr int32_t kToneAOnly = 0x3E;

}  // namespace

TEST(ChipVolumeTable, HoldsTheRawLevelsDividedByThree) {
  const uint16_t expected[16] = {20,  53,  88,   125,  193,  258,  385,  525,
                                 753, 1029, 1523, 2077, 3110, 4395, 7073, 10922};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(kVolumeTable[i], expected[i]) << "entry " << i;
}

TEST(ChipOutput, ResetChipOutputsVolumeZeroOnAllChannelsAndSmoothsFromZeroHistory) {
  Ym2149Emulator chip = makeChip();
  for (int16_t s : raw(chip, 100)) ASSERT_EQ(s, -16324);

  EXPECT_EQ(chip.smoother.older, 0) << "a new chip's history is zero";
  EXPECT_EQ(chip.smoother.latest, 0);
  int16_t out[4];
  chip.generate(out, 4);
  EXPECT_EQ(out[0], -4081);  // -16324 / 4, history still zero
  EXPECT_EQ(out[1], -12243);
  EXPECT_EQ(out[2], -16324);
  EXPECT_EQ(out[3], -16324);
}

TEST(ChipOutput, ThreeChannelsAtFullVolumeWithGatesForcedOpenGive16382) {
  Ym2149Emulator chip = makeChip();
  chip.writeRegister(7, 63);
  for (int r = 8; r <= 10; ++r) chip.writeRegister(r, 15);
  for (int16_t s : raw(chip, 100)) ASSERT_EQ(s, 16382);
}

TEST(ChipRegisters, ValuesAreMaskedToTheRegisterWidthAndUnknownRegistersIgnored) {
  struct Case {
    int32_t reg, written, read;
  };
  const Case cases[] = {
      {0, 0x1FF, 0xFF}, {1, 0xFF, 0x0F}, {5, 0x3C, 0x0C},  {6, 0xFF, 0x1F},
      {7, 0x1FF, 0xFF}, {8, 0xFF, 0x1F}, {10, 0x35, 0x15}, {11, 0x1AB, 0xAB},
      {12, 0x3CD, 0xCD}, {13, 0xFF, 0x0F}, {14, 5, -1},     {-1, 5, -1},
  };
  for (const Case& c : cases) {
    Ym2149Emulator chip = makeChip();
    chip.writeRegister(c.reg, c.written);
    EXPECT_EQ(chip.readRegister(c.reg), c.read) << "register " << c.reg;
  }

  Ym2149Emulator chip = makeChip();
  const std::vector<uint8_t> before = chipBytes(chip);
  chip.writeRegister(14, 0x55);
  chip.writeRegister(-3, 0x55);
  EXPECT_EQ(chipBytes(chip), before);
}

TEST(ChipTone, StepIsClockOverPeriodTruncatedOnEachChannel) {
  struct Case {
    int32_t period;
    uint32_t step;
  };
  const Case cases[] = {{6, 2028990597u}, {100, 121739435u}, {284, 42865998u}, {4095, 2972879u}};
  for (const Case& c : cases) {
    for (int channel = 0; channel < 3; ++channel) {
      Ym2149Emulator chip = makeChip();
      chip.writeRegister(2 * channel, c.period & 0xFF);
      chip.writeRegister(2 * channel + 1, c.period >> 8);
      EXPECT_EQ(chip.toneStep[channel], c.step) << "period " << c.period << " channel " << channel;
    }
  }
}

TEST(ChipTone, SquareWaveFollowsTheTruncatedStep) {
  // 705,600 Hz and period 20: 20 samples per cycle, 10 per half, but the
  // truncated step reaches the top bit only on the 12th sample.
  Ym2149Emulator chip = makeChip();
  chip.setClock(705600);
  chip.writeRegister(7, kToneAOnly);
  chip.writeRegister(8, 15);
  chip.writeRegister(0, 20);
  const std::vector<int16_t> out = raw(chip, 101);
  const int16_t low = withA(0), high = withA(kLevel15);
  for (int k = 0; k < 101; ++k) {
    const bool isHigh = (k >= 11 && k < 21) || (k >= 31 && k < 41) || (k >= 51 && k < 61) ||
                        (k >= 71 && k < 81) || k >= 91;
    ASSERT_EQ(out[k], isHigh ? high : low) << "sample " << k;
  }
}

TEST(ChipTone, PeriodsUpToFiveHoldTheGateOpen) {
  for (int32_t period = 0; period <= 5; ++period) {
    Ym2149Emulator chip = makeChip();
    chip.writeRegister(7, kToneAOnly);
    chip.writeRegister(8, 15);
    chip.writeRegister(0, 100);
    raw(chip, 37);  // move the phase somewhere
    chip.writeRegister(0, period);
    EXPECT_EQ(chip.tonePhase[0], 0x80000000u);
    EXPECT_EQ(chip.toneStep[0], 0u);
    for (int16_t s : raw(chip, 500)) ASSERT_EQ(s, withA(kLevel15)) << "period " << period;
  }
}

TEST(ChipTone, RewritingThePeriodKeepsThePhase) {
  Ym2149Emulator chip = makeChip();
  chip.writeRegister(0, 100);
  raw(chip, 50);
  const uint32_t phase = chip.tonePhase[0];
  chip.writeRegister(0, 100);
  chip.writeRegister(1, 0);
  EXPECT_EQ(chip.tonePhase[0], phase);
}

TEST(ChipNoise, StepsAndPeriodsBelowThreeStopTheNoiseWithItsGateOpen) {
  struct Case {
    int32_t period;
    uint32_t step;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 61919}, {31, 5992}};
  for (const Case& c : cases) {
    Ym2149Emulator chip = makeChip();
    chip.writeRegister(6, 5);
    raw(chip, 1000);  // noise running, gate anywhere
    chip.writeRegister(6, c.period);
    EXPECT_EQ(chip.noiseStep, c.step) << "period " << c.period;
    if (c.step != 0) continue;
    EXPECT_EQ(chip.noisePhase, 0u);
    // Noise enabled on A only, tones off: the held gate leaves A sounding.
    chip.writeRegister(7, 0x37);
    chip.writeRegister(8, 15);
    for (int16_t s : raw(chip, 500)) ASSERT_EQ(s, withA(kLevel15)) << "period " << c.period;
  }
}

TEST(ChipNoise, ShiftRegisterGivesTheKnownGateSequence) {
  // 2,116,800 Hz with period 3 gives a step of exactly 65,536: one shift per
  // sample from the second sample on.
  Ym2149Emulator chip = makeChip();
  chip.setClock(2116800);
  chip.writeRegister(6, 3);
  ASSERT_EQ(chip.noiseStep, 65536u);
  chip.writeRegister(7, 0x37);
  chip.writeRegister(8, 15);
  const std::string expected = "110101010101010110010101010101001011010101010110";
  std::string seen;
  for (int16_t s : raw(chip, static_cast<int32_t>(expected.size()))) {
    seen += s == withA(kLevel15) ? '1' : (s == withA(0) ? '0' : '?');
  }
  EXPECT_EQ(seen, expected);
}

TEST(ChipNoise, AJumpOfAnyLengthLandsWhereShiftingOneAtATimeDoes) {
  // Seeking and silent stretches move the register by a jump; it must end
  // in the same state with the same parity of gate toggles, across whole
  // cycles (131,071 shifts) and from states off the cycle.
  const uint32_t starts[] = {1, 0x1FFFF, 0x12345, 0, 0x4A5A5};
  const uint64_t counts[] = {0, 1, 2, 255, 257, 4096, 131070, 131071, 131072, 3 * 131071ull + 5, 1000003};
  for (uint32_t start : starts) {
    for (uint64_t count : counts) {
      uint32_t stepped = start;
      bool toggled = false;
      for (uint64_t k = 0; k < count; ++k) toggled ^= chipmodel::shiftNoise(stepped);
      uint32_t jumped = start;
      const bool jumpToggled = chipmodel::advanceNoise(jumped, count);
      EXPECT_EQ(jumped, stepped) << start << " + " << count;
      EXPECT_EQ(jumpToggled, toggled) << start << " + " << count;
    }
  }
}

TEST(ChipEnvelope, StepIsClockOverPeriodAndPeriodZeroGivesZero) {
  struct Case {
    int32_t period;
    uint32_t step;
  };
  const Case cases[] = {{0, 0}, {1, 380435736u}, {256, 1486077u}, {65535, 5805u}};
  for (const Case& c : cases) {
    Ym2149Emulator chip = makeChip();
    chip.writeRegister(11, c.period & 0xFF);
    chip.writeRegister(12, c.period >> 8);
    EXPECT_EQ(chip.envelopeStep, c.step) << "period " << c.period;
  }
}

namespace {

// Channel A follows the envelope, one envelope step per sample (705,600 Hz,
// period 1 gives a phase step of exactly 2^27).
void setUpEnvelope(Ym2149Emulator& chip) {
  chip.setClock(705600);
  chip.writeRegister(7, 63);
  chip.writeRegister(8, 0x10);
  chip.writeRegister(11, 1);
  chip.writeRegister(12, 0);
}

std::vector<int> envelopeLevels(Ym2149Emulator& chip, int32_t count) {
  std::vector<int> levels;
  for (int16_t s : raw(chip, count)) levels.push_back(levelIndex(s - 2 * kLevel0 - kOffset));
  return levels;
}

}  // namespace

TEST(ChipEnvelope, EveryShapePlaysItsFirstPassOnceThenRepeatsItsLastTwoPhases) {
  // Per shape, the four 16-step phases: F falls 15..0, R rises 0..15,
  // L stays at 0, H stays at 15.
  const char* const shapes[16] = {"FLLL", "FLLL", "FLLL", "FLLL", "RLLL", "RLLL",
                                  "RLLL", "RLLL", "FFFF", "FLLL", "FRFR", "FHHH",
                                  "RRRR", "RHHH", "RFRF", "RLLL"};
  for (int shape = 0; shape < 16; ++shape) {
    Ym2149Emulator chip = makeChip();
    setUpEnvelope(chip);
    chip.writeRegister(13, shape);
    const std::vector<int> levels = envelopeLevels(chip, 16 * 8);
    for (int k = 0; k < 16 * 8; ++k) {
      const int phase = k < 32 ? k / 16 : 2 + (k / 16) % 2;
      const int step = k % 16;
      int expected = 0;
      switch (shapes[shape][phase]) {
        case 'F': expected = 15 - step; break;
        case 'R': expected = step; break;
        case 'H': expected = 15; break;
        default: expected = 0; break;
      }
      ASSERT_EQ(levels[k], expected) << "shape " << shape << " sample " << k;
    }
    EXPECT_EQ(chip.envelopeRepeat, 1);
  }
}

TEST(ChipEnvelope, OnlyRegister13RestartsAndPeriodZeroFreezes) {
  Ym2149Emulator chip = makeChip();
  setUpEnvelope(chip);
  chip.writeRegister(13, 8);
  EXPECT_EQ(envelopeLevels(chip, 5), (std::vector<int>{15, 14, 13, 12, 11}));
  chip.writeRegister(11, 1);  // same period again: no restart
  chip.writeRegister(12, 0);
  EXPECT_EQ(envelopeLevels(chip, 2), (std::vector<int>{10, 9}));
  chip.writeRegister(13, 8);  // same shape again: restarts
  EXPECT_EQ(envelopeLevels(chip, 2), (std::vector<int>{15, 14}));
  chip.writeRegister(11, 0);  // period 0: frozen on the current step
  EXPECT_EQ(envelopeLevels(chip, 300), std::vector<int>(300, 13));
}

TEST(ChipEnvelope, KeepsRunningWhileNoChannelListens) {
  // One chip hears the envelope on A throughout, the other only after 1,000
  // samples rendered in uneven pieces; from then on both must agree.
  Ym2149Emulator heard = makeChip();
  Ym2149Emulator unheard = makeChip();
  for (Ym2149Emulator* chip : {&heard, &unheard}) {
    chip->writeRegister(7, 63);
    chip->writeRegister(11, 3);
    chip->writeRegister(13, 10);
  }
  heard.writeRegister(8, 0x10);
  unheard.writeRegister(8, 15);
  raw(heard, 1000);
  for (int32_t piece : {1, 255, 256, 257, 231}) raw(unheard, piece);
  EXPECT_EQ(unheard.envelopePhase, heard.envelopePhase);
  EXPECT_EQ(unheard.envelopeRepeat, heard.envelopeRepeat);
  EXPECT_EQ(unheard.envelopeLevel, heard.envelopeLevel);
  unheard.writeRegister(8, 0x10);
  EXPECT_EQ(raw(unheard, 700), raw(heard, 700));
}

TEST(ChipDrum, StepIsSpeedIn17Point15PerOutputSampleAlsoAbove65536Hz) {
  struct Case {
    int32_t speed, step;
  };
  const Case cases[] = {{12800, 9510}, {44100, 32768}, {0, 0}, {65536, 48695}, {614400, 456522}};
  const uint8_t sample[4] = {128, 128, 128, 128};
  for (const Case& c : cases) {
    Ym2149Emulator chip = makeChip();
    chip.startDrum(1, sample, 4, c.speed);
    EXPECT_EQ(chip.specialVoices[1].drumStep, c.step) << "speed " << c.speed;
  }
}

TEST(ChipDrum, PlaysEachByteAsALevelThenHoldsTheLastWithGatesOpen) {
  const uint8_t sample[5] = {0, 255, 128, 6, 60};
  Ym2149Emulator chip = makeChip();
  chip.writeRegister(7, 0);  // tone and noise enabled everywhere: the drum must open A
  chip.writeRegister(0, 3);  // held tone gate on A, phase high
  chip.startDrum(0, sample, 5, 44100);
  chip.writeRegister(7, 0x3E);
  const std::vector<int16_t> out = raw(chip, 8);
  const int32_t levels[8] = {0, 10837, 5440, 255, 2550, 2550, 2550, 2550};
  // B and C: tone enabled with period 0 (held open), noise off.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k], withA(levels[k])) << "sample " << k;
  EXPECT_EQ(chip.specialVoices[0].drumActive, 0);
  EXPECT_EQ(chip.toneMask[0], 0xFFFFu);
}

TEST(ChipDrum, SoundsForTheSmallestSampleCountCoveringItsLength) {
  struct Case {
    uint32_t length;
    int32_t speed;
    int32_t samples;  // smallest N with N x step >= length x 32768
  };
  const Case cases[] = {{5, 44100, 5}, {5, 12800, 18}, {1, 44100, 1}, {505, 12800, 1741},
                        {631, 9600, 2899}, {3, 614400, 1}};
  std::vector<uint8_t> sample(1000, 200);
  for (const Case& c : cases) {
    Ym2149Emulator chip = makeChip();
    chip.startDrum(2, sample.data(), c.length, c.speed);
    raw(chip, c.samples - 1);
    EXPECT_EQ(chip.specialVoices[2].drumActive, 1) << "length " << c.length;
    raw(chip, 1);
    EXPECT_EQ(chip.specialVoices[2].drumActive, 0) << "length " << c.length;
  }
}

TEST(ChipDrum, LengthZeroStopsTheChannelsDrumWithoutReadingAndSpeedZeroHoldsByteZero) {
  const uint8_t sample[3] = {255, 0, 0};
  Ym2149Emulator chip = makeChip();
  chip.startDrum(0, sample, 3, 1000);
  chip.startDrum(0, nullptr, 0, 12800);  // would crash on a read
  EXPECT_EQ(chip.specialVoices[0].drumActive, 0);
  for (int16_t s : raw(chip, 10)) ASSERT_EQ(s, -16324);

  chip.startDrum(1, sample, 3, 0);
  for (int16_t s : raw(chip, 200)) ASSERT_EQ(s, 10837 + 2 * kLevel0 + kOffset);
  EXPECT_EQ(chip.specialVoices[1].drumActive, 1);
}

TEST(ChipSid, At882HzAlternatesRunsOf50SamplesThroughTheVolumeRegister) {
  Ym2149Emulator chip = makeChip();
  chip.writeRegister(8, 0x10);  // envelope mode: the SID voice takes the channel out of it
  chip.startSid(0, 882, 0x1C);
  EXPECT_EQ(chip.specialVoices[0].sidStep, 4252017624u);
  std::string runs;
  int32_t volume = -1, length = 0;
  for (int k = 0; k < 301; ++k) {
    int16_t s;
    chip.generateRaw(&s, 1);
    const int32_t v = chip.readRegister(8);
    ASSERT_EQ(s, withA(kVolumeTable[v]));
    if (v != volume && length > 0) {
      runs += std::to_string(volume) + "x" + std::to_string(length) + " ";
      length = 0;
    }
    volume = v;
    ++length;
  }
  // The phase starts at 0, which is silent for one sample.
  EXPECT_EQ(runs, "0x1 12x50 0x50 12x50 0x50 12x50 ");
}

TEST(ChipSid, RestartKeepsThePhaseAndStopLeavesTheChannelAtItsLastWrite) {
  Ym2149Emulator chip = makeChip();
  chip.startSid(2, 882, 9);
  raw(chip, 26);
  const uint32_t phase = chip.specialVoices[2].sidPhase;
  chip.startSid(2, 882, 9);
  EXPECT_EQ(chip.specialVoices[2].sidPhase, phase);
  chip.stopSid(2);
  raw(chip, 100);
  EXPECT_EQ(chip.readRegister(10), 9);
  EXPECT_EQ(chip.specialVoices[2].sidPhase, phase + 100 * chip.specialVoices[2].sidStep)
      << "the phase runs on while the voice is stopped";
}

TEST(ChipSid, ActiveSidHoldsTheChannelsDrumStillUntilStopped) {
  std::vector<uint8_t> sample(100, 10);
  Ym2149Emulator chip = makeChip();
  chip.startDrum(1, sample.data(), 100, 44100);
  chip.startSid(1, 882, 15);
  raw(chip, 300);
  EXPECT_EQ(chip.specialVoices[1].drumPhase, 0u);
  EXPECT_EQ(chip.specialVoices[1].drumActive, 1);
  chip.stopSid(1);
  raw(chip, 10);
  EXPECT_EQ(chip.specialVoices[1].drumPhase, 10u * 32768);
}

TEST(ChipSid, ResetStopsSidVoicesButNotDrums) {
  std::vector<uint8_t> sample(100, 10);
  Ym2149Emulator chip = makeChip();
  chip.startDrum(0, sample.data(), 100, 44100);
  chip.startSid(1, 882, 15);
  raw(chip, 10);
  chip.reset();
  EXPECT_EQ(chip.specialVoices[1].sidActive, 0);
  EXPECT_EQ(chip.specialVoices[0].drumActive, 1);
  raw(chip, 10);
  EXPECT_EQ(chip.specialVoices[0].drumPhase, 20u * 32768);
}

TEST(ChipSilentVoices, SinusSidChangesNothingAndSyncBuzzerOnlyRecordsItsSettings) {
  auto setUp = [](Ym2149Emulator& chip) {
    chip.writeRegister(0, 77);
    chip.writeRegister(7, 0x30);
    chip.writeRegister(8, 12);
    chip.writeRegister(6, 9);
    raw(chip, 123);
  };
  Ym2149Emulator chip = makeChip();
  Ym2149Emulator plain = makeChip();
  setUp(chip);
  setUp(plain);

  const std::vector<uint8_t> before = chipBytes(chip);
  chip.startSinusSid(0, 6144, 12);
  EXPECT_EQ(chipBytes(chip), before);

  chip.startSyncBuzzer(6144, 0x1B);
  EXPECT_EQ(chip.syncBuzzerActive, 1);
  EXPECT_EQ(chip.syncBuzzerShape, 0x0B);
  EXPECT_EQ(chip.syncBuzzerStep, 3995780459u);
  EXPECT_EQ(raw(chip, 2000), raw(plain, 2000));
  chip.stopSyncBuzzer();
  EXPECT_EQ(chip.syncBuzzerActive, 0);
}

TEST(ChipSmoothing, FilterFloorsAndCarriesTheHistoryAcrossCallsOfAnySize) {
  Ym2149Emulator idle = makeChip();
  int16_t single = -1;
  idle.smoothSamples(&single, 1);
  EXPECT_EQ(single, -1) << "floor, not truncation toward zero";
  EXPECT_EQ(idle.smoother.older, 0);
  EXPECT_EQ(idle.smoother.latest, -1);

  int16_t none = 1234;
  idle.smoothSamples(&none, 0);
  idle.generate(&none, 0);
  EXPECT_EQ(none, 1234);
  EXPECT_EQ(idle.smoother.older, 0);
  EXPECT_EQ(idle.smoother.latest, -1);

  // A busy chip: tones, noise, envelope and a drum, rendered in one call and
  // in pieces of 1, 7 and 500 samples from the same start.
  std::vector<uint8_t> sample(3000);
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<uint8_t>(i * 37);
  auto setUpBusy = [&](Ym2149Emulator& chip) {
    const int32_t regs[14] = {0x5D, 0x01, 0x33, 0x02, 0x90, 0x00, 0x07, 0x28, 0x0F, 0x10, 0x0C,
                              0x40, 0x00, 0x0E};
    for (int r = 0; r < 14; ++r) chip.writeRegister(r, regs[r]);
    chip.startDrum(2, sample.data(), 3000, 8000);
    chip.startSid(1, 3000, 9);
  };
  const int32_t total = 88200;
  Ym2149Emulator whole = makeChip();
  setUpBusy(whole);
  std::vector<int16_t> expected(total);
  whole.smoother.older = 300;
  whole.smoother.latest = -700;
  whole.generate(expected.data(), total);

  for (int32_t piece : {1, 7, 500, 88200}) {
    Ym2149Emulator chip = makeChip();
    setUpBusy(chip);
    std::vector<int16_t> got(total);
    chip.smoother.older = 300;
    chip.smoother.latest = -700;
    for (int32_t done = 0; done < total; done += piece) {
      chip.generate(got.data() + done, std::min(piece, total - done));
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
  }
}

TEST(BuiltInDrums, HaveTheFixedLengths) {
  const uint32_t lengths[kBuiltInDrumCount] = {
      631, 631, 490, 490, 699, 505, 727, 480, 2108, 4231, 378, 1527, 258, 258,
      451, 1795, 271, 633, 1379, 147, 139, 85, 150, 507, 230, 120, 271, 293,
      391, 391, 391, 407, 407, 407, 317, 407, 311, 459, 329, 656};
  uint32_t total = 0;
  for (int d = 0; d < kBuiltInDrumCount; ++d) {
    EXPECT_EQ(builtInDrums[d].length, lengths[d]) << "drum " << d;
    EXPECT_NE(builtInDrums[d].data, nullptr);
    total += builtInDrums[d].length;
  }
  EXPECT_EQ(total, 24757u);
}

TEST(BuiltInDrums, QuietEntriesAreScaledCopiesAndLoudOnesUseTheFullRange) {
  struct Quiet {
    int entry, source, percent;
  };
  const Quiet quiet[] = {{1, 0, 31},  {3, 2, 31},  {13, 12, 50}, {29, 28, 62},
                         {30, 28, 40}, {32, 31, 62}, {33, 31, 32}};
  bool isQuiet[kBuiltInDrumCount] = {};
  for (const Quiet& q : quiet) {
    isQuiet[q.entry] = true;
    const BuiltInDrum& copy = builtInDrums[q.entry];
    const BuiltInDrum& source = builtInDrums[q.source];
    ASSERT_EQ(copy.length, source.length);
    for (uint32_t i = 0; i < copy.length; ++i) {
      ASSERT_EQ(copy.data[i] - 128, (source.data[i] - 128) * q.percent / 100)
          << "drum " << q.entry << " byte " << i;
    }
  }
  for (int d = 0; d < kBuiltInDrumCount; ++d) {
    const BuiltInDrum& drum = builtInDrums[d];
    // The chip holds a finished drum's last level: it must be the centre.
    EXPECT_EQ(drum.data[drum.length - 1], 128) << "drum " << d;
    if (isQuiet[d]) continue;
    uint8_t low = 255, high = 0;
    for (uint32_t i = 0; i < drum.length; ++i) {
      low = std::min(low, drum.data[i]);
      high = std::max(high, drum.data[i]);
    }
    EXPECT_LE(low, 20) << "drum " << d;
    EXPECT_GE(high, 235) << "drum " << d;
  }
}

TEST(BuiltInDrums, CommittedTableMatchesTheKitDescriptions) {
  // Fails when tools/drumgen/drums.cpp changed without regenerating the table.
  const std::vector<std::vector<uint8_t>> kit = drumgen::renderKit();
  for (int d = 0; d < kBuiltInDrumCount; ++d) {
    const std::vector<uint8_t> table(builtInDrums[d].data,
                                     builtInDrums[d].data + builtInDrums[d].length);
    EXPECT_EQ(table, kit[d]) << "drum " << d << " (" << drumgen::kDrumKit[d].name << ")";
  }
}

namespace {

// A plain per-sample model of the chip, written straight from the chip's
// description and sharing nothing with Ym2149Emulator but kVolumeTable. The
// fast implementation renders in blocks and skips work nobody hears; this
// model does every step of every sample in order.
struct ReferenceChip {
  struct Voice {
    bool drumActive = false;
    const uint8_t* drumData = nullptr;
    uint32_t drumLength = 0;
    uint32_t drumPhase = 0;
    uint32_t drumStep = 0;
    bool sidActive = false;
    uint32_t sidPhase = 0;
    uint32_t sidStep = 0;
    int32_t sidVolume = 0;
  };

  uint32_t clock = 2000000;
  int32_t rate = 44100;
  int32_t regs[14] = {};
  uint32_t toneStep[3] = {};
  uint32_t tonePhase[3] = {};
  int32_t fixedLevel[3] = {};
  bool followsEnvelope[3] = {};
  uint32_t toneMask[3] = {};
  uint32_t noiseMask[3] = {};
  uint32_t noiseStep = 0;
  uint32_t noisePhase = 0;
  uint32_t noiseShift = 0;
  uint32_t noiseOutput = 0;
  uint32_t envStep = 0;
  uint32_t envPhase = 0;
  int32_t envRepeat = 0;
  int32_t envShape = 0;
  int32_t envLevel = 0;
  Voice voices[3];
  int32_t history[2] = {};  // [0] older, [1] latest unfiltered sample

  ReferenceChip() { reset(); }

  static uint32_t low32(double v) {
    if (!(v > -9.2e18 && v < 9.2e18)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(v));
  }

  static int32_t envelopeStepLevel(int32_t shape, int32_t repeat, uint32_t phase) {
    static const int kPairs[16][4][2] = {
        {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 1}, {0, 0}, {0, 0}, {0, 0}}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}},
        {{0, 1}, {0, 0}, {0, 0}, {0, 0}}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}},
        {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{1, 0}, {0, 1}, {1, 0}, {0, 1}}, {{1, 0}, {1, 1}, {1, 1}, {1, 1}},
        {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, {{0, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{0, 1}, {1, 0}, {0, 1}, {1, 0}}, {{0, 1}, {0, 0}, {0, 0}, {0, 0}},
    };
    const uint32_t stepOfPair = phase >> 27;  // 0..31 over two phases
    const int p = 2 * repeat + static_cast<int>(stepOfPair / 16);
    const int k = static_cast<int>(stepOfPair % 16);
    const int a = kPairs[shape][p][0];
    const int b = kPairs[shape][p][1];
    return 15 * a + k * (b - a);
  }

  void tone(int ch) {
    const int32_t period = (regs[2 * ch + 1] & 15) * 256 + regs[2 * ch];
    toneStep[ch] = period <= 5 ? 0 : low32(double(clock) / (double(rate) * period * 8.0) * 2147483648.0);
    if (toneStep[ch] == 0) tonePhase[ch] = 0x80000000u;
  }

  void write(int32_t reg, int32_t value) {
    if (reg < 0 || reg > 13) return;
    static const int32_t kMasks[14] = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F,
                                       0xFF, 0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F};
    regs[reg] = value & kMasks[reg];
    if (reg <= 5) {
      tone(reg / 2);
    } else if (reg == 6) {
      const int32_t n = regs[6];
      noiseStep = n < 3 ? 0 : low32(double(clock) / (double(rate) * n * 8.0) * 32768.0);
      if (noiseStep == 0) {
        noisePhase = 0;
        noiseOutput = 0xFFFF;
      }
    } else if (reg == 7) {
      for (int i = 0; i < 3; ++i) {
        toneMask[i] = (regs[7] >> i) & 1 ? 0xFFFF : 0;
        noiseMask[i] = (regs[7] >> (i + 3)) & 1 ? 0xFFFF : 0;
      }
    } else if (reg <= 10) {
      fixedLevel[reg - 8] = kVolumeTable[regs[reg] & 15];
      followsEnvelope[reg - 8] = (regs[reg] & 0x10) != 0;
    } else if (reg <= 12) {
      const double e = regs[12] * 256 + regs[11];
      envStep = low32(double(clock) / (e * rate * 512.0) * 4294967296.0);
    } else {
      envPhase = 0;
      envRepeat = 0;
      envShape = regs[13];
    }
  }

  void reset() {
    write(7, 63);
    write(8, 0);
    write(9, 0);
    write(10, 0);
    noiseOutput = 0xFFFF;
    noiseShift = 1;
    for (Voice& v : voices) v.sidActive = false;
  }

  void startDrum(int ch, const uint8_t* data, uint32_t length, int32_t speed) {
    Voice& v = voices[ch];
    v.drumData = data;
    v.drumLength = length;
    v.drumPhase = 0;
    v.drumStep = static_cast<uint32_t>(static_cast<int32_t>(int64_t(speed) * 32768 / rate));
    v.drumActive = length > 0;
  }

  void startSid(int ch, uint32_t hz, int32_t volume) {
    voices[ch].sidStep = low32(double(hz) * -2147483648.0 / rate);
    voices[ch].sidVolume = volume & 15;
    voices[ch].sidActive = true;
  }

  int16_t sample() {
    if (noisePhase >= 65536) {
      const uint32_t feedback = (noiseShift ^ (noiseShift >> 2)) & 1;
      noiseShift = (noiseShift >> 1) | (feedback << 16);
      if (feedback == 0) noiseOutput ^= 0xFFFF;
      noisePhase &= 0xFFFF;
    }
    envLevel = kVolumeTable[envelopeStepLevel(envShape, envRepeat, envPhase)];
    for (int i = 0; i < 3; ++i) {
      Voice& v = voices[i];
      if (v.sidActive) {
        write(8 + i, static_cast<int32_t>(v.sidPhase) < 0 ? v.sidVolume : 0);
      } else if (v.drumActive) {
        fixedLevel[i] = v.drumData[v.drumPhase >> 15] * 255 / 6;
        followsEnvelope[i] = false;
        toneMask[i] = noiseMask[i] = 0xFFFF;
        v.drumPhase += v.drumStep;
        if ((v.drumPhase >> 15) >= v.drumLength) v.drumActive = false;
      }
    }
    int32_t sum = -16384;
    for (int i = 0; i < 3; ++i) {
      const uint32_t toneGate = static_cast<uint32_t>(static_cast<int32_t>(tonePhase[i]) >> 31) | toneMask[i];
      const uint32_t noiseGate = noiseMask[i] | noiseOutput;
      const uint32_t level = static_cast<uint32_t>(followsEnvelope[i] ? envLevel : fixedLevel[i]);
      sum += static_cast<int32_t>(toneGate & noiseGate & level);
    }
    for (int i = 0; i < 3; ++i) tonePhase[i] += toneStep[i];
    noisePhase += noiseStep;
    envPhase += envStep;
    if (envRepeat == 0 && envPhase < envStep) envRepeat = 1;
    for (Voice& v : voices) v.sidPhase += v.sidStep;
    return static_cast<int16_t>(sum);
  }

  void generate(int16_t* out, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
      const int32_t x = sample();
      out[k] = static_cast<int16_t>((history[0] + 2 * history[1] + x) >> 2);
      history[0] = history[1];
      history[1] = x;
    }
  }
};

// Small deterministic generator so failures reproduce.
struct Lcg {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint32_t>(n)); }
};

}  // namespace

TEST(ChipReferenceModel, BlockRendererMatchesThePlainPerSampleModelSampleForSample) {
  std::vector<uint8_t> drumBytes(3000);
  Lcg rng{12345};
  for (uint8_t& b : drumBytes) b = static_cast<uint8_t>(rng.next());

  Ym2149Emulator chip = makeChip();
  ReferenceChip ref;
  chip.smoother.older = -1234;
  chip.smoother.latest = 4321;
  ref.history[0] = -1234;
  ref.history[1] = 4321;

  const int32_t kSizes[] = {1, 7, 255, 256, 257, 882, 5000, 0, 2, 511, 513};
  const uint32_t kDrumLengths[] = {1, 2, 3, 17, 255, 256, 257, 700, 3000};
  const int32_t kDrumSpeeds[] = {0, 44100, 12800, 8000, 22050, 88200, 200000, 3, -7};
  const int32_t kShortEnvelopePeriods[] = {0, 1, 2, 3, 8, 16};
  std::vector<int16_t> got(5000);
  std::vector<int16_t> want(5000);
  for (int32_t round = 0; round < 3000; ++round) {
    // A frame's worth of writes: periods biased towards the held ones (0..5
    // tone, 0..2 noise, envelope 0), random values beyond the register widths.
    const int32_t writes = rng.below(14);
    for (int32_t w = 0; w < writes; ++w) {
      const int32_t reg = rng.below(16) - 1;  // includes -1 and 14
      int32_t value = static_cast<int32_t>(rng.next() & 0x1FF);
      if ((reg == 0 || reg == 2 || reg == 4) && rng.below(3) == 0) value = rng.below(6);
      if ((reg == 1 || reg == 3 || reg == 5) && rng.below(2) == 0) value = 0;
      if (reg == 6) value = rng.below(32) | (rng.below(2) << 5);
      if (reg == 11 && rng.below(2) == 0) value = kShortEnvelopePeriods[rng.below(6)];
      if (reg == 12 && rng.below(4) != 0) value = 0;
      if (reg == 13) value = rng.below(16);
      chip.writeRegister(reg, value);
      ref.write(reg, value);
    }
    if (rng.below(4) == 0) {
      for (int i = 0; i < 3; ++i) {
        chip.stopSid(i);
        ref.voices[i].sidActive = false;
      }
    }
    if (rng.below(3) == 0) {
      const int32_t ch = rng.below(3);
      const uint32_t hz = static_cast<uint32_t>(rng.below(30000));
      const int32_t volume = rng.below(32);
      chip.startSid(ch, hz, volume);
      ref.startSid(ch, hz, volume);
    }
    if (rng.below(3) == 0) {
      const int32_t ch = rng.below(3);
      const uint32_t length = rng.below(5) == 0 ? 0 : kDrumLengths[rng.below(9)];
      const int32_t speed = kDrumSpeeds[rng.below(9)];
      chip.startDrum(ch, drumBytes.data(), length, speed);
      ref.startDrum(ch, drumBytes.data(), length, speed);
    }
    if (rng.below(50) == 0) {
      chip.reset();
      ref.reset();
    }
    if (rng.below(50) == 0) {
      // 705,600 Hz makes envelope periods 8 and 16 land on whole steps exactly.
      const uint32_t kClocks[] = {2000000, 1773400, 705600};
      const uint32_t hz = kClocks[rng.below(3)];
      chip.setClock(hz);
      ref.clock = hz;
    }

    const int32_t calls = 1 + rng.below(3);
    for (int32_t c = 0; c < calls; ++c) {
      const int32_t n = kSizes[rng.below(11)];
      chip.generate(got.data(), n);
      ref.generate(want.data(), n);
      for (int32_t k = 0; k < n; ++k) {
        ASSERT_EQ(got[k], want[k]) << "round " << round << " call of " << n << " sample " << k;
      }
    }

    ASSERT_EQ(chip.smoother.older, ref.history[0]) << "round " << round;
    ASSERT_EQ(chip.smoother.latest, ref.history[1]) << "round " << round;
    for (int r = 0; r < 14; ++r) ASSERT_EQ(chip.readRegister(r), ref.regs[r]) << "round " << round;
    ASSERT_EQ(chip.noisePhase, ref.noisePhase) << "round " << round;
    ASSERT_EQ(chip.noiseShift, ref.noiseShift) << "round " << round;
    ASSERT_EQ(chip.noiseOutput, ref.noiseOutput) << "round " << round;
    ASSERT_EQ(chip.envelopePhase, ref.envPhase) << "round " << round;
    ASSERT_EQ(chip.envelopeRepeat, ref.envRepeat) << "round " << round;
    ASSERT_EQ(chip.envelopeLevel, ref.envLevel) << "round " << round;
    for (int i = 0; i < 3; ++i) {
      const SpecialVoice& v = chip.specialVoices[i];
      const ReferenceChip::Voice& rv = ref.voices[i];
      ASSERT_EQ(chip.tonePhase[i], ref.tonePhase[i]) << "round " << round << " channel " << i;
      ASSERT_EQ(chip.fixedLevel[i], ref.fixedLevel[i]) << "round " << round << " channel " << i;
      ASSERT_EQ(chip.levelSource[i] == &chip.envelopeLevel, ref.followsEnvelope[i])
          << "round " << round << " channel " << i;
      ASSERT_EQ(chip.toneMask[i], ref.toneMask[i]) << "round " << round << " channel " << i;
      ASSERT_EQ(chip.noiseMask[i], ref.noiseMask[i]) << "round " << round << " channel " << i;
      ASSERT_EQ(v.drumActive != 0, rv.drumActive) << "round " << round << " channel " << i;
      ASSERT_EQ(v.drumPhase, rv.drumPhase) << "round " << round << " channel " << i;
      ASSERT_EQ(v.sidActive != 0, rv.sidActive) << "round " << round << " channel " << i;
      ASSERT_EQ(v.sidPhase, rv.sidPhase) << "round " << round << " channel " << i;
    }
  }
}

namespace {

// Frequency of a signal by its upward crossings of its own mean.
double crossingsPerSecond(const std::vector<int16_t>& s, int32_t rate) {
  double mean = 0;
  for (int16_t v : s) mean += v;
  mean /= static_cast<double>(s.size());
  int32_t first = -1, last = -1, crossings = 0;
  for (size_t k = 1; k < s.size(); ++k) {
    if (s[k - 1] < mean && s[k] >= mean) {
      if (first < 0) first = static_cast<int32_t>(k);
      last = static_cast<int32_t>(k);
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

}  // namespace

TEST(ChipExtraVoices, SinusSidSoundsAtTheTimerFrequencyOverTheTableLength) {
  for (uint32_t timer : {6144u, 2457600u / (50 * 7), 12288u}) {
    Ym2149Emulator chip = makeChip();
    chip.setExtraVoices(true, false);
    chip.writeRegister(7, 0x3F);  // gates open: the level alone is heard
    chip.startSinusSid(0, timer, 15);
    const std::vector<int16_t> out = raw(chip, 44100);
    EXPECT_NEAR(crossingsPerSecond(out, 44100), timer / 16.0, 0.5) << timer;
    const auto [low, high] = std::minmax_element(out.begin(), out.end());
    EXPECT_EQ(*low, withA(0));
    EXPECT_EQ(*high, withA(kLevel15));
  }
}

TEST(ChipExtraVoices, SinusSidKeepsItsPhaseStopsWithTheSidAndYieldsToASidVoice) {
  Ym2149Emulator chip = makeChip();
  chip.setExtraVoices(true, false);
  chip.writeRegister(7, 0x3F);
  chip.startSinusSid(1, 6144, 12);
  raw(chip, 37);
  const uint32_t phase = chip.sinusVoices[1].phase;
  chip.startSinusSid(1, 6144, 12);
  EXPECT_EQ(chip.sinusVoices[1].phase, phase);
  chip.stopSid(1);
  EXPECT_EQ(chip.sinusVoices[1].active, 0);
  raw(chip, 10);
  EXPECT_EQ(chip.sinusVoices[1].phase, phase + 10 * chip.sinusVoices[1].step)
      << "the phase runs on while the voice is stopped";

  // A SID voice on the same channel wins; a drum there stands still.
  std::vector<uint8_t> sample(100, 10);
  chip.startDrum(1, sample.data(), 100, 44100);
  chip.startSinusSid(1, 6144, 12);
  chip.startSid(1, 882, 15);
  raw(chip, 60);
  EXPECT_EQ(chip.readRegister(9), 0) << "the SID voice's silent half, not the sine's level";
  EXPECT_EQ(chip.specialVoices[1].drumPhase, 0u);
  chip.stopSid(1);
  chip.startSinusSid(1, 6144, 12);
  raw(chip, 60);
  EXPECT_EQ(chip.specialVoices[1].drumPhase, 0u);

  // Reset stops it like the SID voices.
  chip.reset();
  EXPECT_EQ(chip.sinusVoices[1].active, 0);
}

TEST(ChipExtraVoices, SyncBuzzerRestartsTheEnvelopeAtTheTimerFrequency) {
  for (uint32_t timer : {441u, 1000u, 2457600u / (16 * 200)}) {
    Ym2149Emulator chip = makeChip();
    chip.setExtraVoices(false, true);
    chip.writeRegister(7, 0x3F);
    chip.writeRegister(8, 0x10);   // A follows the envelope
    chip.writeRegister(11, 10);  // 16 steps in 56 samples
    chip.writeRegister(13, 0);
    chip.startSyncBuzzer(timer, 0x19);  // shape 9: falls once, then holds 0
    const std::vector<int16_t> out = raw(chip, 44100);
    EXPECT_NEAR(crossingsPerSecond(out, 44100), timer, 0.5) << timer;
    EXPECT_EQ(chip.readRegister(13), 9);
    chip.stopSyncBuzzer();
    const uint32_t envPhase = chip.envelopePhase;
    raw(chip, 2000);
    EXPECT_EQ(chip.envelopePhase, envPhase + 2000 * chip.envelopeStep)
        << "a stopped buzzer no longer restarts the envelope";
  }
}

TEST(ChipExtraVoices, SwitchedOffTheyChangeNothingAndSwitchedOnTheySound) {
  auto song = [](Ym2149Emulator& chip) {
    chip.writeRegister(0, 77);
    chip.writeRegister(2, 140);
    chip.writeRegister(7, 0x30);
    chip.writeRegister(8, 12);
    chip.writeRegister(9, 0x10);
    chip.writeRegister(11, 40);
    chip.writeRegister(13, 14);
    chip.writeRegister(6, 9);
  };
  Ym2149Emulator plain = makeChip();
  Ym2149Emulator off = makeChip();
  Ym2149Emulator sinus = makeChip();
  Ym2149Emulator buzzer = makeChip();
  sinus.setExtraVoices(true, false);
  buzzer.setExtraVoices(false, true);
  for (Ym2149Emulator* chip : {&plain, &off, &sinus, &buzzer}) song(*chip);
  for (Ym2149Emulator* chip : {&off, &sinus, &buzzer}) {
    chip->startSinusSid(0, 6144, 12);
    chip->startSyncBuzzer(3000, 14);
  }
  const std::vector<int16_t> expected = raw(plain, 3000);
  EXPECT_EQ(raw(off, 3000), expected);
  EXPECT_NE(raw(sinus, 3000), expected);
  EXPECT_NE(raw(buzzer, 3000), expected);
}

TEST(ChipStereo, UnityGainsGiveTheMonoMixOnBothSidesAndGainsPanTheChannels) {
  auto song = [](Ym2149Emulator& chip) {
    std::vector<uint8_t> drum(3000);
    for (size_t i = 0; i < drum.size(); ++i) drum[i] = static_cast<uint8_t>(i * 7);
    static std::vector<uint8_t> keep;
    keep = drum;
    chip.writeRegister(0, 77);
    chip.writeRegister(2, 140);
    chip.writeRegister(4, 33);
    chip.writeRegister(7, 0x30);
    chip.writeRegister(8, 12);
    chip.writeRegister(9, 0x10);
    chip.writeRegister(10, 9);
    chip.writeRegister(11, 40);
    chip.writeRegister(13, 14);
    chip.writeRegister(6, 9);
    chip.startSid(0, 3000, 13);
    chip.startDrum(2, keep.data(), static_cast<uint32_t>(keep.size()), 8000);
  };
  Ym2149Emulator mono = makeChip();
  Ym2149Emulator stereo = makeChip();
  song(mono);
  song(stereo);
  std::vector<int16_t> m(5000), l(5000), r(5000);
  mono.generate(m.data(), 5000);
  for (int32_t done = 0; done < 5000; done += 999) {
    const int32_t n = std::min(999, 5000 - done);
    stereo.generateStereo(l.data() + done, r.data() + done, n);
  }
  EXPECT_EQ(l, m);
  EXPECT_EQ(r, m);

  // Channel A alone, hard left: the right side holds silence only.
  Ym2149Emulator panned = makeChip();
  panned.setPan(0, 256, 0);
  panned.setPan(1, 256, 0);
  panned.setPan(2, 0, 256);
  panned.writeRegister(0, 77);
  panned.writeRegister(7, 0x3E);
  panned.writeRegister(8, 15);
  std::vector<int16_t> pl(4000), pr(4000);
  panned.generateStereo(pl.data(), pr.data(), 4000);
  EXPECT_EQ(*std::min_element(pr.begin() + 10, pr.end()), kOffset + kLevel0);
  EXPECT_EQ(*std::max_element(pr.begin() + 10, pr.end()), kOffset + kLevel0);
  EXPECT_EQ(*std::max_element(pl.begin() + 10, pl.end()), kOffset + kLevel15 + kLevel0)
      << "A and B on the left, C not";
}

TEST(BandStepBuffer, ManyChangesInOneSampleSoundAsTheSumOfTheirOwnSteps) {
  // Past a few changes in one output sample the buffer stops adding each
  // residual and sums their moments instead: the output must still be the
  // sum of what each change gives alone, to -100 dB of the changes' size.
  constexpr int32_t kSamples = 200;
  auto render = [](const std::vector<std::pair<float, float>>& changes, int32_t sample) {
    BandStepBuffer buffer;
    for (const auto& [frac, delta] : changes) buffer.add(sample, frac, delta);
    std::vector<float> out(kSamples);
    buffer.finish(out.data(), kSamples);
    return out;
  };
  for (int32_t count : {1, BandStepBuffer::kDirect, BandStepBuffer::kDirect + 1, 40}) {
    for (int32_t sample : {0, 37, 150}) {
      SCOPED_TRACE(std::to_string(count) + " changes at sample " + std::to_string(sample));
      std::vector<std::pair<float, float>> changes;
      double size = 0;
      for (int32_t k = 0; k < count; ++k) {
        // Phases from 0 to just below 1, alternating up and down changes.
        const float frac = k == 0 ? 0.0f : k == 1 ? 0.99999f : static_cast<float>(std::fmod(k * 0.618034, 1.0));
        const float delta = (k % 2 ? -1.0f : 1.0f) * (1000.0f + 37.0f * k);
        changes.push_back({frac, delta});
        size += std::fabs(delta);
      }
      std::vector<double> expected(kSamples, 0.0);
      for (const auto& change : changes) {
        const std::vector<float> alone = render({change}, sample);
        for (int32_t p = 0; p < kSamples; ++p) expected[p] += alone[p];
      }
      const std::vector<float> together = render(changes, sample);
      for (int32_t p = 0; p < kSamples; ++p) ASSERT_NEAR(together[p], expected[p], size * 1e-5) << p;
    }
  }
}

// The two renderers of the one chip model, the exact one sampling it on the
// output grid and the band-limited one running it event by event, driven by
// the same script: each channel must go through the same levels, the exact
// renderer's sample k showing a level the band-limited channel takes within
// one output sample of k.
namespace {

struct ChipOp {
  enum Kind { kWrite, kSid, kStopSids, kSinus, kBuzzer, kStopBuzzer, kDrum, kRender };
  Kind kind;
  int32_t a = 0, b = 0, c = 0;
};

struct DiffCase {
  const char* name;
  std::vector<ChipOp> ops;
};

// A frame as the player writes it: its registers, every voice stopped, then
// the frame's voices started; then a frame's samples.
std::vector<ChipOp> frame(std::vector<std::pair<int32_t, int32_t>> writes, std::vector<ChipOp> voices = {},
                          int32_t samples = 882) {
  std::vector<ChipOp> ops;
  for (auto [reg, value] : writes) ops.push_back({ChipOp::kWrite, reg, value});
  ops.push_back({ChipOp::kStopSids});
  ops.push_back({ChipOp::kStopBuzzer});
  ops.insert(ops.end(), voices.begin(), voices.end());
  ops.push_back({ChipOp::kRender, samples});
  return ops;
}

std::vector<ChipOp> join(std::initializer_list<std::vector<ChipOp>> parts) {
  std::vector<ChipOp> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<ChipOp> repeat(int32_t times, const std::vector<ChipOp>& ops) {
  std::vector<ChipOp> all;
  for (int32_t k = 0; k < times; ++k) all.insert(all.end(), ops.begin(), ops.end());
  return all;
}

const std::vector<uint8_t>& diffDrum() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(600);
    Lcg rng{777};
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng.next());
    return b;
  }();
  return bytes;
}

template <class Chip>
void runOp(Chip& chip, const ChipOp& op) {
  switch (op.kind) {
    case ChipOp::kWrite: chip.writeRegister(op.a, op.b); break;
    case ChipOp::kSid: chip.startSid(op.a, static_cast<uint32_t>(op.b), op.c); break;
    case ChipOp::kStopSids: for (int i = 0; i < 3; ++i) chip.stopSid(i); break;
    case ChipOp::kSinus: chip.startSinusSid(op.a, static_cast<uint32_t>(op.b), op.c); break;
    case ChipOp::kBuzzer: chip.startSyncBuzzer(static_cast<uint32_t>(op.b), op.c); break;
    case ChipOp::kStopBuzzer: chip.stopSyncBuzzer(); break;
    case ChipOp::kDrum:
      chip.startDrum(op.a, diffDrum().data(), static_cast<uint32_t>(op.c), op.b);
      break;
    case ChipOp::kRender: break;
  }
}

// The chip model both renderers play: the exact sound's, or a chip's own
// levels and envelope steps.
struct DiffModel {
  const char* name;
  bool hardware;
  ChipType type;
};
constexpr DiffModel kDiffModels[] = {{"exact sound's model", false, ChipType::kYm2149},
                                     {"YM2149", true, ChipType::kYm2149},
                                     {"AY-3-8910", true, ChipType::kAy8910}};

// Channel ch's level at every output sample in the exact renderer.
std::vector<int32_t> exactLevels(const std::vector<ChipOp>& ops, int32_t ch, const DiffModel& model) {
  Ym2149Emulator chip = makeChip();
  chip.setChipType(model.type);
  chip.setHardware(model.hardware);
  chip.setExtraVoices(true, true);
  chip.setMute(7 & ~(1 << ch));
  std::vector<int32_t> levels;
  for (const ChipOp& op : ops) {
    if (op.kind != ChipOp::kRender) {
      runOp(chip, op);
      continue;
    }
    for (int16_t s : raw(chip, op.a)) levels.push_back(s - kOffset);
  }
  return levels;
}

std::vector<BandLimitedChip::LevelEdge> bandLimitedEdges(const std::vector<ChipOp>& ops,
                                                         const DiffModel& model) {
  BandLimitedChip chip(2000000, 44100);
  chip.setChipType(model.type);
  chip.setHardware(model.hardware);
  chip.setExtraVoices(true, true);
  std::vector<BandLimitedChip::LevelEdge> trace;
  chip.traceLevels(&trace);
  std::vector<float> out(4096);
  for (const ChipOp& op : ops) {
    if (op.kind != ChipOp::kRender) {
      runOp(chip, op);
      continue;
    }
    for (int32_t done = 0; done < op.a; done += 4096) {
      chip.render(out.data(), nullptr, std::min(4096, op.a - done));
    }
  }
  return trace;
}

// The first sample where the exact level is none the band-limited channel
// takes within one sample; -1 when there is none.
int32_t firstDisagreement(const std::vector<int32_t>& exact,
                          const std::vector<BandLimitedChip::LevelEdge>& trace, int32_t ch) {
  std::vector<std::pair<double, int32_t>> edges;  // time, level from then on
  for (const auto& e : trace) {
    if (e.channel == ch) edges.emplace_back(e.timeSamples, static_cast<int32_t>(std::lround(e.level)));
  }
  size_t before = 0;  // edges before the window
  int32_t levelBefore = 0;
  for (int32_t k = 0; k < static_cast<int32_t>(exact.size()); ++k) {
    const double from = k - 1.0 - 1e-6;
    const double to = k + 1.0 + 1e-6;
    while (before < edges.size() && edges[before].first < from) levelBefore = edges[before++].second;
    bool seen = exact[k] == levelBefore;
    for (size_t e = before; !seen && e < edges.size() && edges[e].first <= to; ++e) {
      seen = exact[k] == edges[e].second;
    }
    if (!seen) return k;
  }
  return -1;
}

std::vector<DiffCase> diffCases() {
  std::vector<DiffCase> cases;
  // Every envelope shape on channel A, over several passes: the first pass
  // and the repeating phases.
  const char* shapeNames[16] = {"shape 0", "shape 1", "shape 2", "shape 3", "shape 4", "shape 5",
                                "shape 6", "shape 7", "shape 8", "shape 9", "shape 10", "shape 11",
                                "shape 12", "shape 13", "shape 14", "shape 15"};
  for (int32_t shape = 0; shape < 16; ++shape) {
    cases.push_back({shapeNames[shape],
                     frame({{7, 0x3F}, {8, 0x10}, {11, 20}, {12, 0}, {13, shape}}, {}, 1600)});
  }
  // Noise at several periods (tone off, noise on A).
  cases.push_back({"noise period 5", frame({{7, 0x37}, {8, 15}, {6, 5}}, {}, 3000)});
  cases.push_back({"noise period 8", frame({{7, 0x37}, {8, 15}, {6, 8}}, {}, 3000)});
  cases.push_back({"noise period 17", frame({{7, 0x37}, {8, 15}, {6, 17}}, {}, 3000)});
  cases.push_back({"noise period 31 then 11", join({frame({{7, 0x37}, {8, 15}, {6, 31}}, {}, 2000),
                                                    frame({{6, 11}}, {}, 2000)})});
  // Tone and noise together, with note changes on the tone.
  cases.push_back({"tone plus noise", join({frame({{7, 0x36}, {8, 14}, {0, 44}, {1, 1}, {6, 12}}),
                                            frame({{0, 200}, {1, 0}}), frame({{0, 90}, {1, 2}})})});
  // A SID voice on A: started for a few frames, stopped, restarted after the
  // gap, then at another rate; channel B plays a tone meanwhile.
  const std::vector<std::pair<int32_t, int32_t>> sidRegs = {{7, 0x3D}, {8, 12}, {9, 9}, {2, 150}};
  cases.push_back({"SID started, stopped, restarted, note change",
                   join({repeat(3, frame(sidRegs, {{ChipOp::kSid, 0, 2000, 12}})), repeat(2, frame(sidRegs)),
                         repeat(2, frame(sidRegs, {{ChipOp::kSid, 0, 2000, 12}})),
                         repeat(2, frame(sidRegs, {{ChipOp::kSid, 0, 1377, 7}}))})});
  cases.push_back({"sinus-SID started, stopped, restarted, note change",
                   join({repeat(2, frame(sidRegs, {{ChipOp::kSinus, 0, 6000, 15}})), frame(sidRegs),
                         repeat(2, frame(sidRegs, {{ChipOp::kSinus, 0, 6000, 15}})),
                         frame(sidRegs, {{ChipOp::kSinus, 0, 4100, 11}})})});
  const std::vector<std::pair<int32_t, int32_t>> buzzRegs = {{7, 0x3F}, {8, 0x10}, {11, 10}, {12, 0}};
  cases.push_back({"sync-buzzer started, stopped, restarted, note change",
                   join({frame({{7, 0x3F}, {8, 0x10}, {11, 10}, {12, 0}, {13, 8}}),
                         repeat(2, frame(buzzRegs, {{ChipOp::kBuzzer, 0, 200, 10}})), frame(buzzRegs),
                         frame(buzzRegs, {{ChipOp::kBuzzer, 0, 200, 12}}),
                         frame(buzzRegs, {{ChipOp::kBuzzer, 0, 310, 14}})})});
  // Digi-drums: one that ends and holds its last byte, a new one replacing
  // it, one at speed 0 holding byte 0, and one under a SID voice.
  const std::vector<std::pair<int32_t, int32_t>> drumRegs = {{7, 0x3F}, {8, 0x10}, {11, 3}, {12, 0}};
  cases.push_back({"drum start, end and hold",
                   join({frame({{7, 0x3F}, {8, 0x10}, {11, 3}, {12, 0}, {13, 10}}, {{ChipOp::kDrum, 0, 8000, 300}}),
                         repeat(2, frame({{7, 0x3F}})), frame(drumRegs, {{ChipOp::kDrum, 0, 11025, 120}}),
                         frame({{8, 9}}, {{ChipOp::kDrum, 0, 0, 50}})})});
  cases.push_back({"drum under a SID",
                   join({frame({{7, 0x3F}, {8, 5}}, {{ChipOp::kDrum, 0, 6000, 500}}),
                         repeat(2, frame({{7, 0x3F}, {8, 5}}, {{ChipOp::kSid, 0, 3000, 13}})),
                         repeat(3, frame({{7, 0x3F}, {8, 5}})),
                         frame({{7, 0x3F}, {8, 5}}, {{ChipOp::kSid, 0, 2500, 9}, {ChipOp::kDrum, 0, 7000, 400}}),
                         repeat(2, frame({{7, 0x3F}, {8, 5}}))})});
  // Timers stopped by a rate of 0: a SID that never ran sits at phase 0,
  // silent; one that ran holds where it was. A drum with a backward step
  // leaves its sample at once, holding byte 0.
  cases.push_back({"SID at rate 0, before and after running",
                   join({frame(sidRegs, {{ChipOp::kSid, 0, 0, 12}}), frame(sidRegs, {{ChipOp::kSid, 0, 1500, 12}}),
                         frame(sidRegs, {{ChipOp::kSid, 0, 0, 12}})})});
  cases.push_back({"drum with a backward step",
                   join({frame({{7, 0x3E}, {8, 7}, {0, 100}}, {{ChipOp::kDrum, 0, -7, 300}}), frame({{8, 3}})})});
  return cases;
}

}  // namespace

TEST(ChipTwoClocks, EveryVoiceGoesThroughTheSameLevelsWithinOneSampleInBothRenderers) {
  // Periods stay where both renderers' rules agree: tones from 6, noise from 3.
  for (const DiffModel& model : kDiffModels) {
    for (const DiffCase& c : diffCases()) {
      const auto trace = bandLimitedEdges(c.ops, model);
      for (int32_t ch = 0; ch < 3; ++ch) {
        const std::vector<int32_t> exact = exactLevels(c.ops, ch, model);
        const int32_t k = firstDisagreement(exact, trace, ch);
        EXPECT_EQ(k, -1) << model.name << ", " << c.name << ", channel " << ch << ": exact level "
                         << (k >= 0 ? exact[k] : 0) << " at sample " << k;
      }
    }
  }
}

namespace {

// The case's operations at exact times between output samples: those before
// each render at the end of the samples so far (counted at 44,100 Hz) plus
// a part of a sample that differs from one group to the next, all made at
// sampleRateHz through advanceTo. Edge times come back in 44,100 Hz samples.
std::vector<BandLimitedChip::LevelEdge> offGridEdges(const std::vector<ChipOp>& ops, const DiffModel& model,
                                                     int32_t sampleRateHz) {
  constexpr uint64_t kTicksPerSample = 1000;
  constexpr uint64_t kTicksPerSecond = 44100 * kTicksPerSample;
  BandLimitedChip chip(2000000, sampleRateHz);
  chip.setChipType(model.type);
  chip.setHardware(model.hardware);
  chip.setExtraVoices(true, true);
  std::vector<BandLimitedChip::LevelEdge> trace;
  chip.traceLevels(&trace);
  std::vector<float> out(4096);
  int64_t made = 0;
  auto renderTo = [&](int64_t sample) {
    while (made < sample) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(4096, sample - made));
      chip.render(out.data(), nullptr, n);
      made += n;
    }
  };
  uint64_t at44k = 0;
  uint64_t group = 0;
  bool inGroup = false;
  for (const ChipOp& op : ops) {
    if (op.kind == ChipOp::kRender) {
      at44k += static_cast<uint64_t>(op.a);
      inGroup = false;
      continue;
    }
    if (!inGroup) {
      inGroup = true;
      const uint64_t ticks = at44k * kTicksPerSample + (++group * 379) % kTicksPerSample;
      const BandLimitedChip::SampleTime t = BandLimitedChip::sampleTime(ticks, kTicksPerSecond, sampleRateHz);
      renderTo(t.sample);
      chip.advanceTo(t.fraction);
    }
    runOp(chip, op);
  }
  renderTo(static_cast<int64_t>(at44k) * sampleRateHz / 44100);
  for (auto& e : trace) e.timeSamples *= 44100.0 / sampleRateHz;
  return trace;
}

}  // namespace

TEST(ChipSubSampleTime, WritesBetweenSamplesMakeTheSameEdgesAtEveryRate) {
  // A write a fraction of a sample in would otherwise start its clocks (and
  // its level step) on the output grid, a different instant at each rate;
  // an event of the chip due before the write must come before it.
  for (const DiffModel& model : kDiffModels) {
    for (const DiffCase& c : diffCases()) {
      const auto slow = offGridEdges(c.ops, model, 44100);
      const auto fast = offGridEdges(c.ops, model, 4 * 44100);
      ASSERT_EQ(slow.size(), fast.size()) << model.name << ", " << c.name;
      for (size_t k = 0; k < slow.size(); ++k) {
        ASSERT_EQ(slow[k].channel, fast[k].channel) << model.name << ", " << c.name << ", edge " << k;
        ASSERT_EQ(slow[k].level, fast[k].level) << model.name << ", " << c.name << ", edge " << k;
        ASSERT_NEAR(slow[k].timeSamples, fast[k].timeSamples, 1e-5) << model.name << ", " << c.name << ", edge " << k;
      }
    }
  }
}

TEST(ChipSubSampleTime, AWriteAtAFractionMovesItsEdgesByExactlyThatFraction) {
  // The same song once on the grid and once a quarter sample later: every
  // edge moves by a quarter, the first (the volume step) included.
  auto edges = [](uint32_t fraction) {
    BandLimitedChip chip(2000000, 44100);
    std::vector<BandLimitedChip::LevelEdge> trace;
    chip.traceLevels(&trace);
    std::vector<float> out(2000);
    chip.render(out.data(), nullptr, 10);
    chip.advanceTo(fraction);
    for (auto [reg, value] : {std::pair{7, 0x36}, {0, 77}, {6, 9}, {9, 0x10}, {11, 5}, {13, 10}, {8, 13}}) {
      chip.writeRegister(reg, value);
    }
    chip.startSid(1, 3100, 11);
    chip.render(out.data(), nullptr, 2000);
    return trace;
  };
  const auto onGrid = edges(0);
  const auto later = edges(1u << 30);
  ASSERT_EQ(onGrid.size(), later.size());
  ASSERT_GT(onGrid.size(), 100u);
  EXPECT_EQ(onGrid.front().timeSamples, 10.0);
  for (size_t k = 0; k < onGrid.size(); ++k) {
    EXPECT_EQ(onGrid[k].level, later[k].level) << k;
    EXPECT_NEAR(later[k].timeSamples - onGrid[k].timeSamples, 0.25, 1e-6) << k;
  }
}

// The band-limited renderer plays the hardware: the measured levels, the
// YM2149's 32 envelope steps per phase against the AY-3-8910's 16, every
// tone and noise period.
namespace {

std::vector<BandLimitedChip::LevelEdge> hardwareTrace(ChipType type,
                                                      std::vector<std::pair<int32_t, int32_t>> writes,
                                                      int32_t samples) {
  BandLimitedChip chip(2000000, 44100);
  chip.setChipType(type);
  std::vector<BandLimitedChip::LevelEdge> trace;
  chip.traceLevels(&trace);
  for (auto [reg, value] : writes) chip.writeRegister(reg, value);
  std::vector<float> out(samples);
  chip.render(out.data(), nullptr, samples);
  return trace;
}

}  // namespace

TEST(ChipHardwareModel, EnvelopeStepsPerPhaseAndLevelsAreEachChipsOwn) {
  struct Case {
    ChipType type;
    int32_t steps;
    const double* table;
  };
  const Case cases[] = {{ChipType::kYm2149, 32, chipmodel::kYm2149Levels},
                        {ChipType::kAy8910, 16, chipmodel::kAy8910Levels}};
  for (const Case& c : cases) {
    // Shape 12 rises through every step of a phase, 256 x 10 clocks long;
    // levels are whole units of the demo's scale.
    const auto trace = hardwareTrace(c.type, {{7, 0x3F}, {8, 0x10}, {11, 10}, {12, 0}, {13, 12}}, 400);
    std::vector<BandLimitedChip::LevelEdge> a;
    for (const auto& e : trace) {
      if (e.channel == 0) a.push_back(e);
    }
    // Step 0 is silent on both, so the first edge is step 1 (the YM's step 1
    // is silent too: its first edge is step 2).
    const int32_t first = c.table[1] == 0.0 ? 2 : 1;
    ASSERT_GE(a.size(), static_cast<size_t>(2 * (c.steps - first) + 1)) << c.steps;
    const double stepSamples = 256.0 * 10 / c.steps / 2000000 * 44100;
    for (int32_t k = first; k < c.steps; ++k) {
      const auto& e = a[k - first];
      EXPECT_NEAR(e.level, kVolumeTable[15] * c.table[k], 0.5) << c.steps << " steps, step " << k;
      EXPECT_NEAR(e.timeSamples, k * stepSamples, 1e-3) << c.steps << " steps, step " << k;
    }
    // The next phase starts again from step 0, one phase after the first.
    EXPECT_EQ(a[c.steps - first].level, 0.0f) << c.steps;
    EXPECT_NEAR(a[c.steps - first].timeSamples, c.steps * stepSamples, 1e-3) << c.steps;
  }
  // A fixed volume N sounds as the YM's step 2N + 1, as the AY's step N.
  for (int32_t v = 1; v < 16; ++v) {
    const auto ym = hardwareTrace(ChipType::kYm2149, {{7, 0x3F}, {8, v}}, 8);
    const auto ay = hardwareTrace(ChipType::kAy8910, {{7, 0x3F}, {8, v}}, 8);
    ASSERT_FALSE(ym.empty() || ay.empty());
    EXPECT_NEAR(ym[0].level, kVolumeTable[15] * chipmodel::kYm2149Levels[2 * v + 1], 0.5) << v;
    EXPECT_NEAR(ay[0].level, kVolumeTable[15] * chipmodel::kAy8910Levels[v], 0.5) << v;
  }
}

TEST(ChipHardwareModel, ToneAndNoiseRunAtEveryPeriodWithZeroActingAsOne) {
  auto edgesOn = [](const std::vector<BandLimitedChip::LevelEdge>& trace) {
    std::vector<double> times;
    for (const auto& e : trace) {
      if (e.channel == 0) times.push_back(e.timeSamples);
    }
    return times;
  };
  const double clockSample = 44100.0 / 2000000;
  for (int32_t period : {0, 1, 2, 5}) {
    const int32_t cycles = period ? period : 1;
    // Tone A alone: an edge every 8 periods of the clock.
    const auto tone = edgesOn(hardwareTrace(ChipType::kYm2149, {{7, 0x3E}, {8, 15}, {0, period}}, 50));
    ASSERT_GT(tone.size(), 10u) << "tone period " << period;
    EXPECT_NEAR(tone[10] - tone[9], 8 * cycles * clockSample, 1e-4) << "tone period " << period;
    // Noise A alone: a shift every 16 periods, so the gate's edges fall on
    // that grid, and the gate does move.
    const auto noise = edgesOn(hardwareTrace(ChipType::kYm2149, {{7, 0x37}, {8, 15}, {6, period}}, 400));
    ASSERT_GT(noise.size(), 20u) << "noise period " << period;
    const double shift = 16 * cycles * clockSample;
    for (size_t k = 1; k < noise.size(); ++k) {
      const double shifts = noise[k] / shift;
      EXPECT_NEAR(shifts, std::round(shifts), 1e-3) << "noise period " << period << " edge " << k;
    }
  }
}

// skip() moves the chip on as rendering would: the same counters, voices
// and smoothing histories, so that what follows is the same sound.
TEST(ChipSkip, LeavesEveryCounterVoiceAndHistoryAsRenderingWould) {
  std::vector<uint8_t> drumBytes(2000);
  Lcg rng{4242};
  for (uint8_t& b : drumBytes) b = static_cast<uint8_t>(rng.next());
  Ym2149Emulator mono = makeChip();    // renders with generate()
  Ym2149Emulator stereo = makeChip();  // renders with generateStereo()
  Ym2149Emulator skipped = makeChip();
  Ym2149Emulator* chips[3] = {&mono, &stereo, &skipped};
  for (Ym2149Emulator* chip : chips) {
    chip->setExtraVoices(true, true);
    chip->setPan(0, 256, 40);
    chip->setPan(2, 10, 200);
  }
  const int32_t kSizes[] = {1, 2, 3, 255, 256, 257, 882, 5000, 100000};
  const int32_t kDrumSpeeds[] = {0, 44100, 12800, 8000, 200000, 3, -7};
  std::vector<int16_t> a(100000), b(100000), c(100000);
  for (int32_t round = 0; round < 600; ++round) {
    auto each = [&](auto&& op) {
      for (Ym2149Emulator* chip : chips) op(*chip);
    };
    const int32_t writes = rng.below(10);
    for (int32_t w = 0; w < writes; ++w) {
      const int32_t reg = rng.below(14);
      int32_t value = static_cast<int32_t>(rng.next() & 0xFF);
      if (reg == 6) value = rng.below(32);
      if (reg == 12 && rng.below(3) != 0) value = 0;
      if (reg == 13) value = rng.below(16);
      each([&](Ym2149Emulator& chip) { chip.writeRegister(reg, value); });
    }
    for (int32_t i = 0; i < 3; ++i) {
      each([&](Ym2149Emulator& chip) { chip.stopSid(i); });
    }
    each([&](Ym2149Emulator& chip) { chip.stopSyncBuzzer(); });
    const int32_t ch = rng.below(3);
    const uint32_t hz = static_cast<uint32_t>(rng.below(20000));
    const int32_t volume = rng.below(16);
    switch (rng.below(6)) {
      case 0: each([&](Ym2149Emulator& chip) { chip.startSid(ch, hz, volume); }); break;
      case 1: each([&](Ym2149Emulator& chip) { chip.startSinusSid(ch, hz, volume); }); break;
      case 2: each([&](Ym2149Emulator& chip) { chip.startSyncBuzzer(hz / 20, volume); }); break;
      case 3: {
        const uint32_t length = static_cast<uint32_t>(rng.below(2000));
        const int32_t speed = kDrumSpeeds[rng.below(7)];
        each([&](Ym2149Emulator& chip) { chip.startDrum(ch, drumBytes.data(), length, speed); });
        break;
      }
      default: break;
    }
    if (rng.below(40) == 0) {
      // A clock that shifts the noise more than once a sample's worth.
      const uint32_t hz2 = rng.below(2) ? 2000000u : 8000000u;
      each([&](Ym2149Emulator& chip) { chip.setClock(hz2); });
    }

    const int32_t n = kSizes[rng.below(9)];
    mono.generate(a.data(), n);
    stereo.generateStereo(b.data(), c.data(), n);
    skipped.skip(n);
    const std::string at = "round " + std::to_string(round) + ", " + std::to_string(n) + " samples";
    for (const Ym2149Emulator* other : {&mono, &stereo}) {
      ASSERT_EQ(skipped.noisePhase, other->noisePhase) << at;
      ASSERT_EQ(skipped.noiseShift, other->noiseShift) << at;
      ASSERT_EQ(skipped.noiseOutput, other->noiseOutput) << at;
      ASSERT_EQ(skipped.envelopePhase, other->envelopePhase) << at;
      ASSERT_EQ(skipped.envelopeRepeat, other->envelopeRepeat) << at;
      ASSERT_EQ(skipped.envelopeShape, other->envelopeShape) << at;
      ASSERT_EQ(skipped.envelopeLevel, other->envelopeLevel) << at;
      ASSERT_EQ(skipped.buzzerPhase, other->buzzerPhase) << at;
      for (int r = 0; r < 14; ++r) ASSERT_EQ(skipped.readRegister(r), other->readRegister(r)) << at;
      for (int i = 0; i < 3; ++i) {
        const SpecialVoice& v = skipped.specialVoices[i];
        const SpecialVoice& w = other->specialVoices[i];
        ASSERT_EQ(skipped.tonePhase[i], other->tonePhase[i]) << at << " channel " << i;
        ASSERT_EQ(skipped.fixedLevel[i], other->fixedLevel[i]) << at << " channel " << i;
        ASSERT_EQ(skipped.levelSource[i] == &skipped.envelopeLevel, other->levelSource[i] == &other->envelopeLevel)
            << at << " channel " << i;
        ASSERT_EQ(skipped.toneMask[i], other->toneMask[i]) << at << " channel " << i;
        ASSERT_EQ(skipped.noiseMask[i], other->noiseMask[i]) << at << " channel " << i;
        ASSERT_EQ(v.drumActive, w.drumActive) << at << " channel " << i;
        ASSERT_EQ(v.drumPhase, w.drumPhase) << at << " channel " << i;
        ASSERT_EQ(v.sidPhase, w.sidPhase) << at << " channel " << i;
        ASSERT_EQ(skipped.sinusVoices[i].phase, other->sinusVoices[i].phase) << at << " channel " << i;
      }
    }
    ASSERT_EQ(skipped.smoother.older, mono.smoother.older) << at;
    ASSERT_EQ(skipped.smoother.latest, mono.smoother.latest) << at;
    for (int side = 0; side < 2; ++side) {
      ASSERT_EQ(skipped.stereoHistory[side][0], stereo.stereoHistory[side][0]) << at;
      ASSERT_EQ(skipped.stereoHistory[side][1], stereo.stereoHistory[side][1]) << at;
    }
  }
}

TEST(ChipSkip, BandLimitedSkipLeavesTheSameChipAsRendering) {
  // Each script runs twice: rendered throughout, and with the renders of its
  // first half skipped; the second half must go through the same edges.
  size_t compared = 0;
  for (const DiffModel& model : kDiffModels) {
    for (const DiffCase& c : diffCases()) {
      std::vector<BandLimitedChip::LevelEdge> traces[2];
      for (int32_t skipping = 0; skipping < 2; ++skipping) {
        BandLimitedChip chip(2000000, 44100);
        chip.setChipType(model.type);
        chip.setHardware(model.hardware);
        chip.setExtraVoices(true, true);
        std::vector<float> out(4096);
        auto render = [&](int32_t n) {
          for (int32_t done = 0; done < n; done += 4096) chip.render(out.data(), nullptr, std::min(4096, n - done));
        };
        int64_t total = 0;
        for (const ChipOp& op : c.ops) total += op.kind == ChipOp::kRender ? op.a : 0;
        const int64_t cut = total / 2;
        int64_t done = 0;
        for (const ChipOp& op : c.ops) {
          if (op.kind != ChipOp::kRender) {
            runOp(chip, op);
            continue;
          }
          const int32_t before = static_cast<int32_t>(std::clamp<int64_t>(cut - done, 0, op.a));
          if (skipping) {
            // In two parts, so that a skip starts where another ended.
            chip.skip(before / 3);
            chip.skip(before - before / 3);
          } else {
            render(before);
          }
          done += before;
          if (done == cut && before < op.a) chip.traceLevels(&traces[skipping]);
          render(op.a - before);
          done += op.a - before;
        }
      }
      compared += traces[0].size();
      ASSERT_EQ(traces[0].size(), traces[1].size()) << model.name << ", " << c.name;
      for (size_t e = 0; e < traces[0].size(); ++e) {
        ASSERT_EQ(traces[0][e].channel, traces[1][e].channel) << model.name << ", " << c.name << " edge " << e;
        ASSERT_EQ(traces[0][e].level, traces[1][e].level) << model.name << ", " << c.name << " edge " << e;
        ASSERT_NEAR(traces[0][e].timeSamples, traces[1][e].timeSamples, 1e-6)
            << model.name << ", " << c.name << " edge " << e;
      }
    }
  }
  EXPECT_GT(compared, 10000u) << "the second halves hardly move";
}

TEST(ChipEventLoops, ChannelListsGiveTheSamplesOfTheTimeOrderedLoop) {
  // The band-limited chip merges each channel's own event lists; the loop
  // over all clocks in time order, which a sounding sync-buzzer still uses,
  // must give the very same samples. Beside the two-clock scripts: all three
  // channels busy at once, dense events (a 4 MHz clock with tones at periods
  // 0 and 1, the fastest envelope and noise), and a SID timer far above the
  // lists' rate, which sends a block to the time-ordered loop part way
  // through. The writes fall between samples.
  std::vector<DiffCase> cases = diffCases();
  const std::vector<std::pair<int32_t, int32_t>> busy = {{7, 0x08}, {8, 12}, {9, 0x10}, {10, 11}, {0, 40},
                                                         {1, 1},    {2, 7},  {4, 13},   {6, 5},   {11, 30},
                                                         {13, 14}};
  cases.push_back({"three channels with a SID, an envelope and a drum",
                   join({frame(busy, {{ChipOp::kSid, 0, 2205, 12}, {ChipOp::kDrum, 2, 8000, 550}}),
                         frame({{2, 3}, {3, 0}, {6, 1}}, {{ChipOp::kSid, 0, 4000, 9}}),
                         frame({{7, 0x00}, {10, 0x10}}, {{ChipOp::kSinus, 1, 9000, 14}}),
                         frame({{8, 0}, {9, 0}, {10, 0}})})});
  cases.push_back({"every channel on the fastest envelope, high tones, noise 0 to 2",
                   join({frame({{7, 0x00}, {8, 0x10}, {9, 0x10}, {10, 0x10}, {0, 6}, {2, 1}, {4, 0}, {6, 0},
                                {11, 1}, {12, 0}, {13, 8}}),
                         frame({{6, 2}, {11, 0}}), frame({{6, 1}, {13, 10}})})});
  cases.push_back({"SID timer above the lists' rate, then the buzzer",
                   join({frame({{7, 0x38}, {8, 15}, {0, 0}, {1, 0}}, {{ChipOp::kSid, 0, 3000000, 15}}),
                         frame({{7, 0x3F}, {9, 0x10}, {11, 2}}, {{ChipOp::kBuzzer, 0, 700, 12}})})});
  for (const DiffModel& model : kDiffModels) {
    for (const DiffCase& c : cases) {
      std::vector<float> out[2][2];
      for (int32_t channelLoops = 0; channelLoops < 2; ++channelLoops) {
        BandLimitedChip chip(c.name[0] == 'e' ? 4000000 : 2000000, 44100);
        chip.setChipType(model.type);
        chip.setHardware(model.hardware);
        chip.setExtraVoices(true, true);
        chip.setChannelLoops(channelLoops != 0);
        for (int32_t i = 0; i < 3; ++i) chip.setGains(i, 1.0f - 0.3f * i, 0.4f + 0.3f * i, 1.0f);
        int32_t chunk = 37;
        uint32_t group = 0;
        bool inGroup = false;
        for (const ChipOp& op : c.ops) {
          if (op.kind != ChipOp::kRender) {
            // Each group of writes a different fraction into its sample.
            if (!inGroup) chip.advanceTo(++group * 0x9E3779B9u);
            inGroup = true;
            runOp(chip, op);
            continue;
          }
          inGroup = false;
          for (int32_t done = 0; done < op.a;) {
            // Render calls of many sizes, so that blocks and spans start anywhere.
            const int32_t n = std::min(chunk, op.a - done);
            chunk = chunk * 7 % 1500 + 1;
            std::vector<float> left(n), right(n);
            chip.render(left.data(), right.data(), n);
            out[channelLoops][0].insert(out[channelLoops][0].end(), left.begin(), left.end());
            out[channelLoops][1].insert(out[channelLoops][1].end(), right.begin(), right.end());
            done += n;
          }
        }
      }
      for (int32_t side = 0; side < 2; ++side) {
        ASSERT_EQ(out[0][side].size(), out[1][side].size());
        for (size_t k = 0; k < out[0][side].size(); ++k) {
          ASSERT_EQ(out[0][side][k], out[1][side][k]) << model.name << ", " << c.name << ", side " << side
                                                      << ", sample " << k;
        }
      }
    }
  }
}
