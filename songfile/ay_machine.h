// The machine an AY file's tune runs in: a Z80 in 64 KB of memory set up as
// the version 3 player does, one maskable interrupt per 1/50 s frame of a ZX
// Spectrum 128 (70,908 T-states at 3,546,900 Hz), and the ports a tune
// reaches the sound chip through: the Spectrum's 0xFFFD/0xBFFD (partially
// decoded) and beeper (port 0xFE bit 4), or the Amstrad CPC's 8255 PPI
// (0xF4xx data, 0xF6xx control lines, 0xF7xx bit set/reset). Each frame gives
// the tune's register writes with the T-state of each. Whatever the tune does
// (never return from its init, disable interrupts, overwrite itself), a frame
// runs only a frame's T-states, in fixed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "songfile/ay_file.h"
#include "z80/z80.h"

inline constexpr uint32_t kAyCpuClockHz = 3546900;
inline constexpr uint32_t kAyFrameTstates = 70908;
inline constexpr uint32_t kAySpectrumChipClockHz = 1773450;
inline constexpr uint32_t kAyCpcChipClockHz = 1000000;
// The register number of the beeper's writes: value 1 with the speaker's
// line high, 0 low.
inline constexpr uint8_t kAyBeeperRegister = 16;
// The most writes a frame keeps: a tune that does nothing but OUT makes one
// every 11 T-states at best, under this; any more are dropped.
inline constexpr size_t kAyMaxWritesPerFrame = kAyFrameTstates / 4;

struct AyRegisterWrite {
  uint32_t tstate = 0;  // from the frame's start
  uint8_t reg = 0;      // 0-15, or kAyBeeperRegister
  uint8_t value = 0;
  bool operator==(const AyRegisterWrite&) const = default;
};

enum class AyMachineKind { kUndecided, kSpectrum, kCpc };

// The sound chip's clock on that machine (a Spectrum's until one is known).
inline constexpr uint32_t ayChipClockHz(AyMachineKind kind) {
  return kind == AyMachineKind::kCpc ? kAyCpcChipClockHz : kAySpectrumChipClockHz;
}

class AyMachine {
 public:
  AyMachine();
  AyMachine(const AyMachine&) = delete;
  AyMachine& operator=(const AyMachine&) = delete;

  // Loads song (0-based, < ay.songs.size()) into a fresh machine.
  void start(const AyFile& ay, size_t song);
  // One frame: the interrupt at its start, then the CPU up to its end. writes
  // is replaced by the frame's writes in time order (at most
  // kAyMaxWritesPerFrame); a write made by the instruction that crosses the
  // frame's end goes to the next frame.
  void runFrame(std::vector<AyRegisterWrite>& writes);

  // Spectrum or CPC, as the tune's first access to the chip showed.
  AyMachineKind kind() const { return kind_; }
  uint32_t chipClockHz() const { return ayChipClockHz(kind_); }
  const Z80Cpu& cpu() const { return cpu_; }

 private:
  static uint8_t portRead(void* context, uint16_t port, uint64_t tstate);
  static void portWrite(void* context, uint16_t port, uint8_t value, uint64_t tstate);
  bool spectrumChip(uint16_t port) const;
  bool cpcChip(uint16_t port) const;
  void writeRegister(uint8_t value, uint64_t tstate);
  void cpcControl(uint8_t portC, uint64_t tstate);
  void record(uint8_t reg, uint8_t value, uint64_t tstate);

  Z80Cpu cpu_;
  AyMachineKind kind_ = AyMachineKind::kUndecided;
  uint8_t selected_ = 0;
  uint8_t registers_[16] = {};
  uint8_t beeper_ = 0;
  uint8_t ppiPortA_ = 0;
  uint8_t ppiPortC_ = 0;
  uint64_t frameStart_ = 0;
  std::vector<AyRegisterWrite> pending_;  // written past the current frame's end
  std::vector<AyRegisterWrite>* out_ = nullptr;
};
