// YM2149 programmable sound generator: three tone channels, noise, envelope,
// plus the timer-driven special voices (digi-drum, SID, sync-buzzer).
// Register writes precompute fixed-point steps; generate() is integer-only.
// Output: signed 16-bit mono with a constant offset of -16384, smoothed 1-2-1.
#pragma once

#include <cstdint>

// Per-channel state of the timer-driven voices.
struct SpecialVoice {
  int32_t drumActive = 0;
  uint32_t drumLength = 0;           // bytes
  const uint8_t* drumData = nullptr;  // not owned
  uint32_t drumPhase = 0;            // 17.15 fixed point
  int32_t drumStep = 0;              // per output sample, 17.15
  int32_t sidActive = 0;
  int32_t sidPhase = 0;    // sounds while negative
  uint32_t sidStep = 0;    // per output sample
  int32_t sidVolume = 0;   // 0..15
};

// One built-in digi-drum sample (unsigned 8-bit, centred on 128).
struct BuiltInDrum {
  const uint8_t* data;
  uint32_t length;  // bytes
};
inline constexpr int kBuiltInDrumCount = 40;
extern const BuiltInDrum builtInDrums[kBuiltInDrumCount];

class Ym2149Emulator {
 public:
  static constexpr int kRegisterCount = 14;

  Ym2149Emulator(uint32_t masterClockHz, uint32_t predivisor, int32_t sampleRateHz);
  ~Ym2149Emulator() = default;

  // New clock reaches each generator at its next period register write.
  void setClock(uint32_t hz);
  // Registers outside 0..13 are ignored; values are masked to the register's width.
  void writeRegister(int32_t reg, int32_t value);
  // Stored value of registers 0..13, -1 for any other number.
  int32_t readRegister(int32_t reg) const;
  // Silences the chip (mixer off, volumes 0, SID voices stopped); periods,
  // envelope, running drums and the sync-buzzer are kept.
  void reset();
  // Writes count samples and smooths them; count <= 0 does nothing.
  void generate(int16_t* out, int32_t count);

  void startDrum(int32_t channel, const uint8_t* data, uint32_t length, int32_t speedHz);
  void startSid(int32_t channel, uint32_t frequencyHz, int32_t volume);
  void stopSid(int32_t channel);
  void startSinusSid(int32_t channel, uint32_t frequencyHz, int32_t volume);
  void startSyncBuzzer(uint32_t frequencyHz, int32_t shape);
  void stopSyncBuzzer();

  int32_t sampleRate = 0;
  uint32_t masterClock = 0;
  int32_t registers[kRegisterCount] = {};
  uint32_t toneStep[3] = {};
  uint32_t tonePhase[3] = {};
  int32_t fixedLevel[3] = {};
  int32_t envelopeLevel = 0;
  uint32_t toneMask[3] = {};   // 0 or 0xFFFF
  uint32_t noiseMask[3] = {};  // 0 or 0xFFFF
  const int32_t* levelSource[3] = {};  // &fixedLevel[i] or &envelopeLevel
  uint32_t noiseStep = 0;   // 16.16
  uint32_t noisePhase = 0;  // 16.16
  uint32_t noiseShift = 0;  // 17-bit shift register
  uint32_t noiseOutput = 0;  // 0 or 0xFFFF
  uint32_t envelopeStep = 0;
  uint32_t envelopePhase = 0;  // top 5 bits pick one of 32 steps
  int32_t envelopeRepeat = 0;
  int32_t envelopeShape = 0;
  uint8_t envelopeData[16 * 64] = {};
  SpecialVoice specialVoices[3];
  int32_t syncBuzzerActive = 0;
  uint32_t syncBuzzerStep = 0;
  int32_t syncBuzzerShape = 0;
};
