// Song reading: format recognition, the register-dump formats (YM2!, YM3!,
// YM3b, YM5!, YM6!) and the reordering of interleaved frames. Every count,
// size and offset in a file is checked against the file's length before it
// is used; a file that does not hold what its header claims is refused.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "chip/levels.h"
#include "songfile/lha.h"
#include "songfile/song_format.h"

void* (*songAllocate)(size_t sizeBytes) = std::malloc;

namespace {

constexpr char kCheckString[8] = {'V', 'a', 'N', 't', 'R', 'i', 'X', '!'};

bool hasSignature(const uint8_t* file, const char* signature) {
  return std::memcmp(file, signature, 4) == 0;
}

}  // namespace

bool Song::framesFit() const {
  if (frameCount < 0) return false;
  int32_t least = 0;  // bytes of a frame that playing reads
  if (isTracker()) {
    if (voiceCount < 1 || voiceCount > kMaxTrackerVoices) return false;
    least = voiceCount * 4;
  } else if (isRegisterDump()) {
    least = hasTimerEffects() ? 16 : 14;
  } else if (isAy()) {
    if (!ay || ay->songs.empty() || ay->firstSong >= ay->songs.size()) return false;
  }
  if (frameStride < least) return false;
  return frames.size() / static_cast<uint32_t>(frameStride > 0 ? frameStride : 1) >=
         static_cast<size_t>(frameCount);
}

uint32_t readBigEndian32(ByteCursor& cursor) {
  if (cursor.remaining() < 4) {
    cursor.pos = cursor.end;
    cursor.overrun = 1;
    return 0;
  }
  const uint8_t* p = cursor.pos;
  cursor.pos += 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t readBigEndian16(ByteCursor& cursor) {
  if (cursor.remaining() < 2) {
    cursor.pos = cursor.end;
    cursor.overrun = 1;
    return 0;
  }
  const uint8_t* p = cursor.pos;
  cursor.pos += 2;
  return (uint32_t{p[0]} << 8) | p[1];
}

int32_t skipBytes(ByteCursor& cursor, size_t sizeBytes) {
  if (cursor.remaining() < sizeBytes) {
    cursor.pos = cursor.end;
    cursor.overrun = 1;
    return 0;
  }
  cursor.pos += sizeBytes;
  return 1;
}

bool readText(ByteCursor& cursor, std::string& text) {
  const void* terminator = std::memchr(cursor.pos, 0, cursor.remaining());
  if (!terminator) {
    cursor.pos = cursor.end;
    cursor.overrun = 1;
    return false;
  }
  const char* start = reinterpret_cast<const char*>(cursor.pos);
  text.assign(start, static_cast<const char*>(terminator));
  cursor.pos = static_cast<const uint8_t*>(terminator) + 1;
  return true;
}

// The steps the formats with a header share (also used by tracker_format.cpp).
// Checks the check string after the signature (any 8 bytes pass when
// lenient), keeps them as the marker and puts the cursor behind them.
const char* openSongHeader(const uint8_t* file, size_t sizeBytes, bool lenient, ByteCursor& cursor,
                           Song& song) {
  if (sizeBytes < 12) return kErrTruncated;
  if (!lenient && std::memcmp(file + 4, kCheckString, sizeof kCheckString) != 0) return kErrNotYm;
  const uint8_t* marker = file + 4;
  song.marker.assign(marker, std::find(marker, marker + sizeof kCheckString, 0));
  cursor.pos = file + 12;
  cursor.end = file + sizeBytes;
  cursor.overrun = 0;
  return nullptr;
}

// Reads song name, author and comment.
const char* readSongTexts(ByteCursor& cursor, Song& song) {
  for (std::string* text : {&song.title, &song.author, &song.comment}) {
    if (!readText(cursor, *text)) return kErrTruncated;
  }
  return nullptr;
}

// Copies the frames as stored (frameCount x frameStride bytes at at).
void copyFrames(const uint8_t* at, Song& song) {
  const size_t bytes = static_cast<size_t>(song.frameCount) * static_cast<size_t>(song.frameStride);
  song.frames.assign(at, at + bytes);
}

const char* readRegisterDump(const uint8_t* file, size_t sizeBytes, Song& song) {
  const bool isYm2 = hasSignature(file, "YM2!");
  const bool isYm3b = hasSignature(file, "YM3b");
  const size_t frames = (sizeBytes - 4) / 14;
  if (frames == 0) return kErrNoFrames;
  // Within 64 MB, frames fit in an int32_t.
  song.frameCount = static_cast<int32_t>(frames);
  song.type = isYm2 ? kSongYm2 : kSongYm3;
  song.loopFrame = 0;
  if (isYm3b) {
    // The only little-endian field of all the formats. With at least one
    // frame the file holds at least 18 bytes, so these four exist.
    const uint8_t* p = file + sizeBytes - 4;
    const uint32_t loop = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                          (uint32_t{p[3]} << 24);
    if (loop >= frames) return kErrLoopFrame;
    song.loopFrame = static_cast<int32_t>(loop);
  }
  song.clockHz = kDefaultClockHz;
  song.frameRate = 50;
  song.frameStride = 14;
  song.attributes = kAttrInterleaved;
  song.title = "";
  song.author = kUnknownAuthor;
  song.authorNamed = false;
  song.comment = isYm2 ? "Converted by Vantrix." : "";
  song.format = isYm2 ? "YM 2" : isYm3b ? "YM 3b (loop)" : "YM 3";
  song.driver = "YM-Chip driver.";
  copyFrames(file + 4, song);
  return nullptr;
}

const char* readYm5Song(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                        Song& song) {
  ByteCursor cursor;
  if (const char* error = openSongHeader(file, sizeBytes, options.lenient, cursor, song)) {
    return error;
  }
  // Fixed part of the header: 22 bytes up to the size of the additional data.
  if (cursor.remaining() < 22) return kErrTruncated;
  const uint32_t frames = readBigEndian32(cursor);
  song.attributes = readBigEndian32(cursor);
  const uint32_t drumCount = readBigEndian16(cursor);
  song.clockHz = readBigEndian32(cursor);
  song.frameRate = static_cast<int32_t>(readBigEndian16(cursor));
  const uint32_t loop = readBigEndian32(cursor);
  const uint32_t extraSize = readBigEndian16(cursor);

  if (frames == 0) return kErrNoFrames;
  if (song.frameRate < 1 || song.frameRate > options.maxFrameRateHz) return kErrFrameRate;
  if (loop >= frames) return kErrLoopFrame;
  // Each drum needs at least its 4-byte size.
  if (!skipBytes(cursor, extraSize) || cursor.remaining() / 4 < drumCount) return kErrTruncated;

  song.drums.resize(drumCount);
  const bool fourBit = (song.attributes & kAttrDrum4Bit) != 0;
  for (SongSample& drum : song.drums) {
    const uint32_t size = readBigEndian32(cursor);
    if (cursor.overrun || size > cursor.remaining()) return kErrTruncated;
    drum.data.assign(cursor.pos, cursor.pos + size);
    if (fourBit) {
      for (uint8_t& b : drum.data) b = static_cast<uint8_t>(kRawLevels[b & 15] >> 7);
    }
    cursor.pos += size;
  }
  if (drumCount > 0) song.attributes &= ~kAttrDrum4Bit;

  if (const char* error = readSongTexts(cursor, song)) return error;
  if (cursor.remaining() / 16 < frames) return kErrTruncated;
  const bool isYm6 = hasSignature(file, "YM6!");
  song.type = isYm6 ? kSongYm6 : kSongYm5;
  song.frameCount = static_cast<int32_t>(frames);
  song.loopFrame = static_cast<int32_t>(loop);
  song.frameStride = 16;
  song.format = isYm6 ? "YM 6" : "YM 5";
  song.driver = "YM-Chip driver.";
  copyFrames(cursor.pos, song);
  return nullptr;
}

const char* deInterleave(Song& song) {
  if (!(song.attributes & kAttrInterleaved)) return nullptr;
  // The readers have checked that the frames fit.
  const size_t frames = static_cast<uint32_t>(song.frameCount);
  const size_t stride = static_cast<uint32_t>(song.frameStride);
  SongBuffer<uint8_t> ordered;
  try {
    ordered.resize(frames * stride);
  } catch (const std::bad_alloc&) {
    return song.isTracker() ? kErrMalloc : kErrDeInterleave;
  }
  const uint8_t* in = song.frames.data();
  for (size_t j = 0; j < stride; j++) {
    for (size_t i = 0; i < frames; i++) ordered[i * stride + j] = *in++;
  }
  song.frames.swap(ordered);
  song.attributes &= ~kAttrInterleaved;
  return nullptr;
}

SongSignature songSignatureOf(const uint8_t* file, size_t sizeBytes) {
  if (file == nullptr || sizeBytes < 4) return SongSignature::kNone;
  static constexpr struct {
    const char* text;
    SongSignature signature;
  } kSignatures[] = {
      {"YM2!", SongSignature::kYm2},   {"YM3!", SongSignature::kYm3},
      {"YM3b", SongSignature::kYm3b},  {"YM4!", SongSignature::kYm4},
      {"YM5!", SongSignature::kYm5},   {"YM6!", SongSignature::kYm6},
      {"YMT1", SongSignature::kYmt1},  {"YMT2", SongSignature::kYmt2},
      {"MIX1", SongSignature::kMix1},
  };
  for (const auto& entry : kSignatures) {
    if (hasSignature(file, entry.text)) return entry.signature;
  }
  if (hasPsgSignature(file, sizeBytes)) return SongSignature::kPsg;
  if (hasVtxSignature(file, sizeBytes)) return SongSignature::kVtx;
  if (hasAySignature(file, sizeBytes)) return SongSignature::kAy;
  return SongSignature::kNone;
}

namespace {

// The signatures a load of these options reads: the other computers' only
// when lenient.
SongSignature readableSignature(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options) {
  const SongSignature signature = songSignatureOf(file, sizeBytes);
  const bool other = signature == SongSignature::kVtx || signature == SongSignature::kPsg ||
                     signature == SongSignature::kAy;
  return other && !options.lenient ? SongSignature::kNone : signature;
}

}  // namespace

bool hasSongSignature(const uint8_t* file, size_t sizeBytes) {
  const SongSignature signature = songSignatureOf(file, sizeBytes);
  return signature != SongSignature::kNone && signature != SongSignature::kVtx &&
         signature != SongSignature::kPsg && signature != SongSignature::kAy;
}

bool hasAnySongSignature(const uint8_t* file, size_t sizeBytes) {
  return hasSongSignature(file, sizeBytes) || hasVtxSignature(file, sizeBytes) ||
         hasPsgSignature(file, sizeBytes) || hasAySignature(file, sizeBytes);
}

namespace {

const char* readUnpacked(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                         Song& song) {
  if (sizeBytes < 4) return kErrTruncated;
  switch (songSignatureOf(file, sizeBytes)) {
    case SongSignature::kYm2:
    case SongSignature::kYm3:
    case SongSignature::kYm3b: return readRegisterDump(file, sizeBytes, song);
    case SongSignature::kYm4: return kErrYm4;
    case SongSignature::kYm5:
    case SongSignature::kYm6: return readYm5Song(file, sizeBytes, options, song);
    case SongSignature::kYmt1:
    case SongSignature::kYmt2: return readTrackerSong(file, sizeBytes, options, song);
    case SongSignature::kMix1: return readDigiMixSong(file, sizeBytes, options, song);
    case SongSignature::kVtx:
      if (options.lenient) return readVtxSong(file, sizeBytes, options, song);
      break;
    case SongSignature::kPsg:
      if (options.lenient) return readPsgSong(file, sizeBytes, options, song);
      break;
    case SongSignature::kAy:
      if (options.lenient) return readAySong(file, sizeBytes, song);
      break;
    case SongSignature::kNone: break;
  }
  return kErrUnknownFormat;
}

// The song members of the archive a song came from. Most archives hold one
// member, the song itself: only archives of several are unpacked again.
void listArchiveSongs(const uint8_t* data, size_t sizeBytes, bool (*isSong)(const uint8_t*, size_t),
                      Song& song) {
  if (countLhaMembers(data, sizeBytes) <= 1) {
    song.archiveSongs = {song.archiveMember};
    return;
  }
  // A damage further on leaves the members before it.
  findLhaSongMembers(data, sizeBytes, isSong, -1, &song.archiveSongs, nullptr, nullptr);
  if (song.archiveSongs.empty()) song.archiveSongs = {song.archiveMember};
}

// What counts as a song member of an archive: the other computers' formats
// only where they are read.
bool (*songTest(const SongReadOptions& options))(const uint8_t*, size_t) {
  return options.lenient ? hasAnySongSignature : hasSongSignature;
}

// The archive step: the member to read into unpacked, or unpacked left empty
// for a file that is no archive the options take.
const char* unpackSongFile(const uint8_t* data, size_t sizeBytes, const SongReadOptions& options,
                           SongBuffer<uint8_t>& unpacked, std::string& member) {
  const auto isSong = songTest(options);
  if (options.member > 0 || (options.member == 0 && countLhaMembers(data, sizeBytes) > 0)) {
    return findLhaSongMembers(data, sizeBytes, isSong, options.member, nullptr, &unpacked, &member);
  }
  return options.lenient ? unpackLhaLenient(data, sizeBytes, isSong, unpacked, member)
                         : unpackLha(data, sizeBytes, unpacked, &member);
}

}  // namespace

SongDetection detectSongFile(const uint8_t* data, size_t sizeBytes, const SongReadOptions& options) {
  SongDetection found;
  if (data == nullptr || sizeBytes > kMaxSongBytes) return found;
  try {
    SongBuffer<uint8_t> unpacked;
    std::string member;
    const char* error = unpackSongFile(data, sizeBytes, options, unpacked, member);
    if (!error && unpacked.empty()) {
      found.signature = readableSignature(data, sizeBytes, options);
      found.needsMore = found.signature == SongSignature::kNone && startsLikeShortLhaHeader(data, sizeBytes);
      return found;
    }
    found.packed = true;
    if (!error) found.signature = readableSignature(unpacked.data(), unpacked.size(), options);
    // Cut short, an archive reads as truncated or fails to depack; read
    // leniently, its song may be a later member.
    // By text, not by pointer: each translation unit may hold its own copy
    // of a constant text (sanitizer builds do not merge them).
    const auto is = [error](const char* text) { return error != nullptr && std::strcmp(error, text) == 0; };
    const bool cutShort = is(kErrLhaTruncated) || is(kErrLhaDepack) || is(kErrLhaMemberTruncated);
    found.needsMore = found.signature == SongSignature::kNone && (cutShort || (!error && options.lenient));
  } catch (const std::bad_alloc&) {
    found = SongDetection{};
  }
  return found;
}

const char* readSongFile(const uint8_t* data, size_t sizeBytes, const SongReadOptions& options,
                         Song& song) {
  song = Song{};
  if (sizeBytes > kMaxSongBytes) return kErrFileTooLarge;
  const char* error = nullptr;
  try {
    SongBuffer<uint8_t> unpacked;
    std::string member;
    error = unpackSongFile(data, sizeBytes, options, unpacked, member);
    if (!error) {
      const bool packed = !unpacked.empty();
      const uint8_t* file = packed ? unpacked.data() : data;
      const size_t size = packed ? unpacked.size() : sizeBytes;
      error = readUnpacked(file, size, options, song);
      song.archiveMember = std::move(member);
      if (!error && packed) listArchiveSongs(data, sizeBytes, songTest(options), song);
    }
    if (!error) error = deInterleave(song);
  } catch (const std::bad_alloc&) {
    error = kErrMalloc;
  }
  if (error) song = Song{};
  return error;
}
