/*
 * Builds the 44-byte RIFF/WAVE header for 16-bit mono PCM by hand with the little-endian helpers,
 * then streams the samples through one reused block buffer, turning each into two little-endian
 * bytes. On a failed write or close the partial file is removed and errno's text goes into error.
 */
#include "tools/quarn-capture/wav_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool writeMonoWav(const std::string& path, const int16_t* samples, size_t count,
                  uint32_t rateHz, std::string& error) {
  // The data chunk's size field is 32 bits, header included.
  if (count > (0xFFFFFFFFu - 36) / 2) {
    error = path + ": too many samples for a WAV file";
    return false;
  }
  // The check above caps count at (4294967295 - 36) / 2 = 2147483629 samples, so count * 2 plus 36
  // header bytes still fits in 32 bits.
  const uint32_t dataBytes = static_cast<uint32_t>(count * 2);
  uint8_t header[44];
  std::memcpy(header, "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus the
  // sample data.
  put32(header + 4, 36 + dataBytes);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  put16(header + 20, 1);  // PCM
  put16(header + 22, 1);  // mono
  put32(header + 24, rateHz);
  // Byte rate and, two fields on, block align both follow from 2 bytes per mono frame.
  put32(header + 28, rateHz * 2);
  put16(header + 32, 2);
  put16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, dataBytes);

  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bool written = std::fwrite(header, 1, sizeof header, file) == sizeof header;
  // Samples go out little-endian whatever the machine, in blocks.
  constexpr size_t kBlockSamples = 65536;
  std::vector<uint8_t> block(kBlockSamples * 2);
  for (size_t i = 0; written && i < count; i += kBlockSamples) {
    size_t n = count - i < kBlockSamples ? count - i : kBlockSamples;
    for (size_t j = 0; j < n; ++j) put16(&block[2 * j], static_cast<uint16_t>(samples[i + j]));
    written = std::fwrite(block.data(), 2, n, file) == n;
  }
  // fclose runs even after a failed write so the handle is always released; its result also
  // catches buffered bytes that fail to flush.
  bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = path + ": " + std::strerror(errno);
    // No half-written file is left under the requested name.
    std::remove(path.c_str());
    return false;
  }
  return true;
}
