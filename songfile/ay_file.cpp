#include "songfile/ay_file.h"

#include <cstring>
#include <new>

namespace {

constexpr size_t kHeaderBytes = 20;
constexpr size_t kSongRecordBytes = 14;
constexpr size_t kPointsBytes = 6;
constexpr size_t kBlockEntryBytes = 6;
// Far more than 64 KB of memory needs, small enough to load quickly.
constexpr uint64_t kMaxBlockBytesPerSong = 1u << 20;
// Bounds the reading time of songs that share one long list of empty blocks.
constexpr size_t kMaxBlocksPerSong = 1024;

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : b_(bytes) {}

  size_t size() const { return b_.size(); }
  // Whether sizeBytes bytes from offset lie in the file.
  bool holds(int64_t offset, size_t sizeBytes) const {
    return offset >= 0 && static_cast<uint64_t>(offset) + sizeBytes <= b_.size();
  }
  uint16_t word(size_t offset) const {
    return static_cast<uint16_t>(b_[offset] << 8 | b_[offset + 1]);
  }
  // Where the pointer field at offset points; the caller checks the target.
  int64_t target(size_t offset) const {
    return static_cast<int64_t>(offset) + static_cast<int16_t>(word(offset));
  }
  // A text by pointer: none for a zero pointer; it ends at its NUL or at the
  // end of the file. False when it points outside the file.
  bool text(size_t pointerOffset, std::string& out) const {
    out.clear();
    if (word(pointerOffset) == 0) return true;
    int64_t at = target(pointerOffset);
    if (!holds(at, 1)) return false;
    const uint8_t* begin = b_.data() + at;
    const void* nul = std::memchr(begin, 0, b_.size() - static_cast<size_t>(at));
    const uint8_t* end = nul ? static_cast<const uint8_t*>(nul) : b_.data() + b_.size();
    out.assign(begin, end);
    return true;
  }

 private:
  const std::vector<uint8_t>& b_;
};

const char* readSong(const Reader& in, size_t tableEntry, AySong& song) {
  if (!in.text(tableEntry, song.name)) return kErrAyPointer;
  const int64_t record = in.target(tableEntry + 2);
  if (!in.holds(record, kSongRecordBytes)) return kErrAyPointer;
  const size_t r = static_cast<size_t>(record);
  song.lengthFrames = in.word(r + 4);
  song.fadeFrames = in.word(r + 6);
  song.hiReg = static_cast<uint8_t>(in.word(r + 8) >> 8);
  song.loReg = static_cast<uint8_t>(in.word(r + 8));
  const int64_t points = in.target(r + 10);
  if (!in.holds(points, kPointsBytes)) return kErrAyPointer;
  song.stack = in.word(static_cast<size_t>(points));
  song.init = in.word(static_cast<size_t>(points) + 2);
  song.interrupt = in.word(static_cast<size_t>(points) + 4);

  const int64_t list = in.target(r + 12);
  if (!in.holds(list, 2)) return kErrAyPointer;
  uint64_t loadedBytes = 0;
  bool first = true;
  for (size_t entry = static_cast<size_t>(list), count = 0;; entry += kBlockEntryBytes, ++count) {
    if (!in.holds(static_cast<int64_t>(entry), 2)) return kErrAyBlockList;
    const uint16_t address = in.word(entry);
    if (address == 0) break;
    if (count == kMaxBlocksPerSong) return kErrAyTooMuchData;
    if (!in.holds(static_cast<int64_t>(entry), kBlockEntryBytes)) return kErrAyBlockList;
    if (first && song.init == 0) song.init = address;
    first = false;
    uint32_t length = in.word(entry + 2);
    const int64_t data = in.target(entry + 4);
    if (length == 0) continue;
    if (!in.holds(data, 1)) return kErrAyPointer;
    // Clipped to the end of memory, as the first player did, and to the
    // file, as later ones do.
    if (address + length > 0x10000u) length = 0x10000u - address;
    const size_t available = in.size() - static_cast<size_t>(data);
    if (length > available) length = static_cast<uint32_t>(available);
    loadedBytes += length;
    if (loadedBytes > kMaxBlockBytesPerSong) return kErrAyTooMuchData;
    song.blocks.push_back({address, static_cast<uint32_t>(data), length});
  }
  return nullptr;
}

const char* readAll(const uint8_t* data, size_t sizeBytes, AyFile& ay) {
  if (sizeBytes < 4 || std::memcmp(data, "ZXAY", 4) != 0) return kErrAyNotAy;
  if (sizeBytes < kHeaderBytes) return kErrAyTruncated;
  if (std::memcmp(data + 4, "EMUL", 4) != 0) return kErrAyType;
  ay.bytes.assign(data, data + sizeBytes);
  const Reader in(ay.bytes);
  ay.fileVersion = data[8];
  ay.playerVersion = data[9];
  if (ay.playerVersion > 3) return kErrAyPlayerVersion;
  if (!in.text(12, ay.author) || !in.text(14, ay.misc)) return kErrAyPointer;
  const size_t songCount = size_t{data[16]} + 1;
  ay.firstSong = data[17] < songCount ? data[17] : 0;
  const int64_t table = in.target(18);
  if (!in.holds(table, songCount * 4)) return kErrAyPointer;
  ay.songs.resize(songCount);
  for (size_t i = 0; i < songCount; ++i) {
    if (const char* error = readSong(in, static_cast<size_t>(table) + i * 4, ay.songs[i])) {
      return error;
    }
  }
  return nullptr;
}

}  // namespace

AyFault ayFault(const char* refusal) {
  // By text: a header's literal need not be one object in every file.
  auto is = [refusal](const char* text) { return std::strcmp(refusal, text) == 0; };
  if (refusal == nullptr) return AyFault::kNone;
  if (is(kErrAyNotAy)) return AyFault::kNotAyFile;
  if (is(kErrAyType) || is(kErrAyPlayerVersion)) return AyFault::kUnsupported;
  if (is(kErrAyMalloc)) return AyFault::kNoMemory;
  return AyFault::kCorrupt;
}

bool hasAySignature(const uint8_t* data, size_t sizeBytes) {
  return sizeBytes >= 4 && std::memcmp(data, "ZXAY", 4) == 0;
}

const char* readAyFile(const uint8_t* data, size_t sizeBytes, AyFile& ay) {
  ay = AyFile{};
  const char* error;
  try {
    error = readAll(data, sizeBytes, ay);
  } catch (const std::bad_alloc&) {
    error = kErrAyMalloc;
  }
  if (error) ay = AyFile{};
  return error;
}
