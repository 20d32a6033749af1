// Score compiler: turns a readable score (instruments, patterns of notes per
// channel, an order list) into YM2! register frames at 50 frames a second.
// The score language is described in resources/song/README.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace songc {

inline constexpr int kRegistersPerFrame = 14;
inline constexpr int kFramesPerSecond = 50;

// Where a compiled order step starts; for listings and for checking a song's shape.
struct StepInfo {
  int32_t firstFrame = 0;
  int32_t frameCount = 0;
  std::string patterns;  // "A B C" pattern names as written
};

struct CompiledSong {
  std::vector<uint8_t> frames;  // frame order: frameCount x 14 register bytes
  int32_t frameCount = 0;
  std::vector<StepInfo> steps;
};

struct ScoreError {
  int32_t line = 0;  // 1-based line of the score, 0 when no line applies
  std::string message;
};

// Compiles score text. Returns true and fills song, or false with error set;
// song is then left in an unspecified state. Output is deterministic.
bool compileScore(std::string_view source, CompiledSong& song, ScoreError& error);

// The YM2! file of a compiled song: "YM2!" then 14 runs of frameCount bytes,
// run r holding register r of every frame.
std::vector<uint8_t> writeYm2(const CompiledSong& song);

// Tone period register value for a frequency on a 2 MHz chip (1..4095).
int32_t tonePeriodFor(double frequencyHz);
// Envelope period for shape 10 used as a waveform at that frequency (1..255).
int32_t buzzPeriodFor(double frequencyHz);

}  // namespace songc
