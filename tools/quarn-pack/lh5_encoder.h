// LHA -lh5- packing: LZSS over an 8 KB window (hash chains, lengths 3..256)
// with per-block static Huffman codes, and the one-member level-0 archive
// around it. Output is deterministic: the same input always packs the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One coded item: code < 256 is a literal byte; codes 256..509 are matches of
// code - 253 bytes (3..256) copied from position + 1 bytes back (0..8191).
struct Lh5Token {
  uint16_t code = 0;
  uint16_t position = 0;
};

inline constexpr uint16_t lh5Literal(uint8_t byte) { return byte; }
inline constexpr uint16_t lh5MatchCode(uint32_t lengthBytes) {
  return static_cast<uint16_t>(lengthBytes + 253);
}

// MSB-first bit output, as the -lh5- stream is read.
class Lh5BitWriter {
 public:
  // bits from 0 to 32; only the low `bits` bits of value are written.
  void put(uint32_t value, int bits);
  // Pads the last byte with zero bits and returns all bytes written.
  std::vector<uint8_t> finish();

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pending_ = 0;  // bits not yet stored, at the low end
  int pendingBits_ = 0;
};

// Writes one block: its 16-bit code count, its code tables and the codes.
// count must be 1..65535. A table with a single used code takes the form that
// costs no bits per code.
void writeLh5Block(Lh5BitWriter& writer, const Lh5Token* tokens, size_t count);

// Packs size bytes into a -lh5- stream (no header); an empty input gives an
// empty stream. maxChain bounds the match search per position (speed vs size).
std::vector<uint8_t> packLh5(const uint8_t* data, size_t size, int maxChain = 256);

// MS-DOS time stamp (local date and time fields) used unless asked otherwise:
// 2000-01-01 00:00:00, so that archives regenerate byte for byte.
inline constexpr uint32_t kLhaDefaultDosTime = ((2000 - 1980) << 25) | (1 << 21) | (1 << 16);
// The header size byte counts 22 bytes plus the name.
inline constexpr size_t kLhaMaxNameBytes = 255 - 22;

// A complete archive: level-0 header (method -lh5-, checksum, CRC-16), the
// packed data and the closing zero byte. Returns false with error set when the
// name is empty or longer than kLhaMaxNameBytes or the input exceeds 4 GB - 1.
bool buildLhaArchive(const uint8_t* data, size_t size, const std::string& name, uint32_t dosTime,
                     std::vector<uint8_t>& archive, std::string& error, int maxChain = 256);
