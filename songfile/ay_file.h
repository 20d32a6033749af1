// AY files ("ZXAY" + "EMUL"): the machine code of a tune's own Z80 player
// with the memory blocks it runs in, for one or more songs. Words are
// big-endian; every pointer is a signed 16-bit offset from the pointer field
// itself. Reading checks every pointer, record and block against the file and
// never reads past it; the blocks stay in the file's bytes, kept once, so a
// file cannot make the reader hold more than its own size a few times over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* kErrAyTruncated = "AY file shorter than its header";
inline constexpr const char* kErrAyNotAy = "Not an AY file (no ZXAY signature)";
inline constexpr const char* kErrAyType = "AY file of a kind not played here (only EMUL)";
inline constexpr const char* kErrAyPlayerVersion = "AY file needs a player newer than version 3";
inline constexpr const char* kErrAyPointer = "AY file points outside itself";
inline constexpr const char* kErrAyBlockList = "AY file block list runs past the end of the file";
inline constexpr const char* kErrAyTooMuchData =
    "AY file song has too many blocks (over 1024 or over 1 MB)";
inline constexpr const char* kErrAyMalloc = "AY file: out of memory";

// What a refusal means to a caller that sorts them.
enum class AyFault { kNone, kNotAyFile, kUnsupported, kCorrupt, kNoMemory };
AyFault ayFault(const char* refusal);

struct AyBlock {
  uint16_t address = 0;
  uint32_t fileOffset = 0;  // into AyFile::bytes
  uint32_t sizeBytes = 0;   // clipped to the file and to the end of memory; never 0
};

struct AySong {
  std::string name;
  uint16_t lengthFrames = 0;  // 1/50 s; 0 when the file does not say
  uint16_t fadeFrames = 0;
  uint8_t hiReg = 0, loReg = 0;  // the common register pairs' start values
  uint16_t stack = 0;
  uint16_t init = 0;       // the first block's address when the file gives 0
  uint16_t interrupt = 0;  // 0: the tune installs its own IM 2 handler
  std::vector<AyBlock> blocks;
};

struct AyFile {
  std::vector<uint8_t> bytes;  // the whole file
  uint8_t fileVersion = 0;
  uint8_t playerVersion = 0;
  std::string author;  // empty when the file has none
  std::string misc;
  size_t firstSong = 0;  // 0-based; 0 when the file names a song it lacks
  std::vector<AySong> songs;
};

// Reads an unpacked AY file into ay (replaced). Returns nullptr, or one of the
// refusal texts above, and then ay is left empty.
const char* readAyFile(const uint8_t* data, size_t sizeBytes, AyFile& ay);

// Whether a file starts with the AY signature.
bool hasAySignature(const uint8_t* data, size_t sizeBytes);
