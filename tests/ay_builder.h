// Builds AY files in memory for the tests, the fuzz targets' seeds and the
// benchmarks: header, texts, song table, then per song its record, points
// and block list, the names, and the blocks' bytes last.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace aybuild {

// Builds AY files in memory: SongSpec and FileSpec describe a file's fields, AyBuilder appends
// zero-filled regions and patches big-endian words and self-relative pointers into them, and
// buildAy walks a FileSpec in layout order. Each region is appended before any pointer to it is
// written, so every pointer targets an offset already in the buffer. Block lists are reserved
// while the song records are laid out, and their entries are filled in only once each block's data
// has been appended after the names.
struct SongSpec {
  std::string name;
  uint16_t lengthFrames = 0, fadeFrames = 0;
  uint8_t hiReg = 0, loReg = 0;
  uint16_t stack = 0xf000, init = 0, interrupt = 0;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> blocks;
};

struct FileSpec {
  std::string author, misc;
  uint8_t firstSong = 0;
  uint8_t playerVersion = 3;
  std::vector<SongSpec> songs;
};

class AyBuilder {
 public:
  std::vector<uint8_t> out;

  size_t at() const { return out.size(); }
  // Stores v big-endian: 0x1234 puts 0x12 at offset and 0x34 after it.
  void word(size_t offset, uint16_t v) {
    out[offset] = static_cast<uint8_t>(v >> 8);
    out[offset + 1] = static_cast<uint8_t>(v);
  }
  // Writes the target's distance from the field itself, so a field at 12 pointing to 20 holds 8; a
  // target before the field wraps to a negative 16-bit value.
  void pointer(size_t field, size_t target) {
    word(field, static_cast<uint16_t>(static_cast<int64_t>(target) - static_cast<int64_t>(field)));
  }
  // Appends zeroed bytes, and those zeroes are what end the strings and the block lists.
  size_t grow(size_t sizeBytes) {
    size_t offset = out.size();
    out.resize(out.size() + sizeBytes);
    return offset;
  }
  size_t text(const std::string& s) {
    size_t offset = grow(s.size() + 1);
    std::memcpy(&out[offset], s.data(), s.size());
    return offset;
  }
};

inline std::vector<uint8_t> buildAy(const FileSpec& spec) {
  AyBuilder b;
  b.grow(20);
  std::memcpy(&b.out[0], "ZXAYEMUL", 8);
  b.out[9] = spec.playerVersion;
  if (!spec.author.empty()) b.pointer(12, b.text(spec.author));
  if (!spec.misc.empty()) b.pointer(14, b.text(spec.misc));
  // Holds the number of songs less one.
  b.out[16] = static_cast<uint8_t>(spec.songs.size() - 1);
  b.out[17] = spec.firstSong;
  if (b.at() & 1) b.grow(1);
  const size_t table = b.grow(4 * spec.songs.size());
  b.pointer(18, table);
  // Offset of each song's block list, kept for the last loop.
  std::vector<size_t> lists;
  for (size_t i = 0; i < spec.songs.size(); ++i) {
    const SongSpec& s = spec.songs[i];
    const size_t record = b.grow(14);
    b.pointer(table + 4 * i + 2, record);
    b.out[record] = 0; b.out[record + 1] = 1; b.out[record + 2] = 2; b.out[record + 3] = 3;
    b.word(record + 4, s.lengthFrames);
    b.word(record + 6, s.fadeFrames);
    b.out[record + 8] = s.hiReg;
    b.out[record + 9] = s.loReg;
    const size_t points = b.grow(6);
    b.pointer(record + 10, points);
    b.word(points, s.stack);
    b.word(points + 2, s.init);
    b.word(points + 4, s.interrupt);
    // Six bytes per block plus two left zero to end the list; the entries are filled after the
    // names.
    const size_t list = b.grow(6 * s.blocks.size() + 2);
    b.pointer(record + 12, list);
    lists.push_back(list);
  }
  for (size_t i = 0; i < spec.songs.size(); ++i) b.pointer(table + 4 * i, b.text(spec.songs[i].name));
  for (size_t i = 0; i < spec.songs.size(); ++i) {
    for (size_t k = 0; k < spec.songs[i].blocks.size(); ++k) {
      const auto& [address, bytes] = spec.songs[i].blocks[k];
      const size_t entry = lists[i] + 6 * k;
      b.word(entry, address);
      b.word(entry + 2, static_cast<uint16_t>(bytes.size()));
      const size_t data = b.grow(bytes.size());
      std::copy(bytes.begin(), bytes.end(), b.out.begin() + static_cast<std::ptrdiff_t>(data));
      b.pointer(entry + 4, data);
    }
  }
  return b.out;
}

}  // namespace aybuild
