// Song loading: the private copy, format recognition, the register-dump
// formats (YM2!, YM3!, YM3b, YM5!, YM6!) and the reordering of interleaved
// frames. Every count, size and offset in a file is checked against the file's
// length before it is used; a file that does not hold what its header claims
// is refused.
#include <cstdlib>
#include <cstring>

#include "player/song_player.h"
#include "songfile/song_format.h"

void* (*songAllocate)(size_t sizeBytes) = std::malloc;

namespace {

constexpr char kCheckString[8] = {'V', 'a', 'N', 't', 'R', 'i', 'X', '!'};

// 4-bit digi-drum levels, expanded to 8 bits by >> 7.
constexpr uint16_t drumLevelTable[16] = {62,   161,  265,  377,  580,   774,   1155,  1575,
                                         2260, 3088, 4570, 6233, 9330, 13187, 21220, 32767};

bool hasSignature(const uint8_t* file, const char* signature) {
  return std::memcmp(file, signature, 4) == 0;
}

}  // namespace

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

int32_t skipBytes(ByteCursor& cursor, uint32_t sizeBytes) {
  if (cursor.remaining() < sizeBytes) {
    cursor.pos = cursor.end;
    cursor.overrun = 1;
    return 0;
  }
  cursor.pos += sizeBytes;
  return 1;
}

char* copyText(const char* text) {
  size_t sizeBytes = std::strlen(text) + 1;
  char* copy = static_cast<char*>(songAllocate(sizeBytes));
  if (copy) std::memcpy(copy, text, sizeBytes);
  return copy;
}

char* readText(ByteCursor& cursor) {
  const void* terminator = std::memchr(cursor.pos, 0, cursor.remaining());
  if (!terminator) {
    cursor.pos = cursor.end;
    cursor.overrun = 1;
    return nullptr;
  }
  const char* text = reinterpret_cast<const char*>(cursor.pos);
  cursor.pos = static_cast<const uint8_t*>(terminator) + 1;
  return copyText(text);
}

// Reads the three texts of a song file into the player; sets lastError and
// returns 0 when one is unterminated or cannot be copied.
int32_t readSongTexts(SongPlayer& player, ByteCursor& cursor) {
  char** texts[3] = {&player.songName, &player.songAuthor, &player.songComment};
  for (char** text : texts) {
    *text = readText(cursor);
    if (!*text) {
      player.setLastError(cursor.overrun ? kErrTruncated : kErrMalloc);
      return 0;
    }
  }
  return 1;
}

// Checks the check string after the signature and puts the cursor behind it.
int32_t openSongHeader(SongPlayer& player, ByteCursor& cursor) {
  if (player.fileLength < 12) {
    player.setLastError(kErrTruncated);
    return 0;
  }
  if (std::memcmp(player.fileBuffer + 4, kCheckString, sizeof kCheckString) != 0) {
    player.setLastError("Not a valid YM format !");
    return 0;
  }
  cursor.pos = player.fileBuffer + 12;
  cursor.end = player.fileBuffer + player.fileLength;
  cursor.overrun = 0;
  return 1;
}

// Sets the fixed format and driver names; 0 with lastError when out of memory.
int32_t setSongNames(SongPlayer& player, const char* format, const char* driver) {
  player.formatName = copyText(format);
  player.driverName = copyText(driver);
  if (!player.formatName || !player.driverName) {
    player.setLastError(kErrMalloc);
    return 0;
  }
  return 1;
}

namespace {

// YM2!, YM3! and YM3b: no header, 14 interleaved register runs.
int32_t decodeRegisterDump(SongPlayer& player, const uint8_t* file) {
  const bool isYm2 = hasSignature(file, "YM2!");
  const bool isYm3b = hasSignature(file, "YM3b");
  const uint32_t frames = (player.fileLength - 4) / 14;
  player.frameCount = static_cast<int32_t>(frames);
  player.songType = isYm2 ? kSongYm2 : kSongYm3;
  player.loopStart = 0;
  if (frames == 0) {
    player.setLastError(kErrNoFrames);
    return 0;
  }
  if (isYm3b) {
    // The only little-endian field of all the formats. With at least one
    // frame the file holds at least 18 bytes, so these four exist.
    const uint8_t* p = file + player.fileLength - 4;
    uint32_t loop = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                    (uint32_t{p[3]} << 24);
    player.loopStart = static_cast<int32_t>(loop);
    if (loop >= frames) {
      player.setLastError(kErrLoopFrame);
      return 0;
    }
  }
  player.chip.setClock(2000000);
  player.setFrameRate(50);
  player.frameData = file + 4;
  player.frameStride = 14;
  player.drumCount = 0;
  player.setAttributes(kAttrInterleaved);

  player.songName = copyText("");
  player.songAuthor = copyText("Unkonwn");
  player.songComment = copyText(isYm2 ? "Converted by Vantrix." : "");
  if (!player.songName || !player.songAuthor || !player.songComment) {
    player.setLastError(kErrMalloc);
    return 0;
  }
  const char* format = isYm2 ? "YM 2" : isYm3b ? "YM 3b (loop)" : "YM 3";
  if (!setSongNames(player, format, "YM-Chip driver.")) return 0;
  return player.deInterleave();
}

// YM5! and YM6!: header, digi-drums, texts, 16-byte frames.
int32_t decodeYm5Song(SongPlayer& player, const uint8_t* file) {
  ByteCursor cursor;
  if (!openSongHeader(player, cursor)) return 0;
  // Fixed part of the header: 22 bytes up to the size of the additional data.
  if (cursor.remaining() < 22) {
    player.setLastError(kErrTruncated);
    return 0;
  }
  player.frameCount = static_cast<int32_t>(readBigEndian32(cursor));
  player.setAttributes(readBigEndian32(cursor));
  player.drumCount = readBigEndian16(cursor);
  player.chip.setClock(readBigEndian32(cursor));
  player.setFrameRate(static_cast<int32_t>(readBigEndian16(cursor)));
  player.loopStart = static_cast<int32_t>(readBigEndian32(cursor));
  uint32_t extraSize = readBigEndian16(cursor);

  const uint32_t frames = static_cast<uint32_t>(player.frameCount);
  if (frames == 0) {
    player.setLastError(kErrNoFrames);
    return 0;
  }
  if (player.frameRate < 1 || player.frameRate > player.sampleRate) {
    player.setLastError(kErrFrameRate);
    return 0;
  }
  if (static_cast<uint32_t>(player.loopStart) >= frames) {
    player.setLastError(kErrLoopFrame);
    return 0;
  }
  // Each drum needs at least its 4-byte size.
  if (!skipBytes(cursor, extraSize) || cursor.remaining() / 4 < player.drumCount) {
    player.setLastError(kErrTruncated);
    return 0;
  }

  if (player.drumCount > 0) {
    const uint32_t count = player.drumCount;
    player.drums = static_cast<DrumSample*>(songAllocate(count * sizeof(DrumSample)));
    if (!player.drums) {
      player.drumCount = 0;
      player.setLastError(kErrMalloc);
      return 0;
    }
    for (uint32_t i = 0; i < count; i++) player.drums[i] = DrumSample{};
    const bool fourBit = (player.attributes & kAttrDrum4Bit) != 0;
    for (uint32_t i = 0; i < count; i++) {
      DrumSample& drum = player.drums[i];
      uint32_t size = readBigEndian32(cursor);
      if (cursor.overrun || size > cursor.remaining()) {
        player.setLastError(kErrTruncated);
        return 0;
      }
      drum.size = size;
      if (size == 0) continue;
      drum.data = static_cast<uint8_t*>(songAllocate(size));
      if (!drum.data) {
        player.setLastError(kErrMalloc);
        return 0;
      }
      std::memcpy(drum.data, cursor.pos, size);
      if (fourBit) {
        for (uint32_t b = 0; b < size; b++) drum.data[b] = drumLevelTable[drum.data[b] & 15] >> 7;
      }
      cursor.pos += size;
    }
    player.setAttributes(player.attributes & ~kAttrDrum4Bit);
  }

  if (!readSongTexts(player, cursor)) return 0;
  if (cursor.remaining() / 16 < frames) {
    player.setLastError(kErrTruncated);
    return 0;
  }
  const bool isYm6 = hasSignature(file, "YM6!");
  player.songType = isYm6 ? kSongYm6 : kSongYm5;
  player.frameData = cursor.pos;
  player.frameStride = 16;
  if (!setSongNames(player, isYm6 ? "YM 6" : "YM 5", "YM-Chip driver.")) return 0;
  return player.deInterleave();
}

}  // namespace

int32_t SongPlayer::load(const void* data, uint32_t size) {
  rewind();
  unload();
  fileLength = size;
  // One spare byte so that an empty block is still a valid allocation.
  fileBuffer = static_cast<uint8_t*>(songAllocate(size_t{size} + 1));
  if (!fileBuffer) {
    setLastError(kErrMalloc);
    return 0;
  }
  if (size > 0) std::memcpy(fileBuffer, data, size);
  fileBuffer[size] = 0;

  uint8_t* unpacked = unpackLha();
  if (!unpacked) return 0;
  fileBuffer = unpacked;

  if (!decodeSong()) {
    std::free(fileBuffer);
    fileBuffer = nullptr;
    frameData = nullptr;
    return 0;
  }
  chip.reset();
  musicReady = 1;
  digiMix.setSong(songType == kSongDigiMix ? mixBlocks : nullptr, mixBlockCount, mixSamples,
                  mixSampleCount, sampleRate);
  return 1;
}

void SongPlayer::unload() {
  musicReady = 0;
  finished = 0;
  digiMix.setSong(nullptr, 0, nullptr, 0, sampleRate);
  char** texts[5] = {&songName, &songAuthor, &songComment, &formatName, &driverName};
  for (char** text : texts) {
    std::free(*text);
    *text = nullptr;
  }
  std::free(fileBuffer);
  fileBuffer = nullptr;
  frameData = nullptr;

  if (drums) {
    // A digi-drum may still be sounding on the chip from one of these samples;
    // it must not read them once they are freed. Built-in drums are static
    // and play on.
    for (SpecialVoice& voice : chip.specialVoices) {
      if (!voice.drumData) continue;
      const uintptr_t at = reinterpret_cast<uintptr_t>(voice.drumData);
      for (uint32_t i = 0; i < drumCount; i++) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(drums[i].data);
        if (drums[i].data && at >= start && at < start + drums[i].size) {
          voice.drumActive = 0;
          voice.drumData = nullptr;
          voice.drumLength = 0;
          break;
        }
      }
    }
    for (uint32_t i = 0; i < drumCount; i++) std::free(drums[i].data);
    std::free(drums);
    drums = nullptr;
  }
  drumCount = 0;
  for (TrackerVoice& voice : voices) {
    voice.active = 0;
    voice.sampleData = nullptr;
  }

  std::free(mixSamples);
  mixSamples = nullptr;
  mixSampleCount = 0;
  std::free(mixBlocks);
  mixBlocks = nullptr;
}

int32_t SongPlayer::decodeSong() {
  if (fileLength < 4) {
    setLastError(kErrTruncated);
    return 0;
  }
  const uint8_t* file = fileBuffer;
  if (hasSignature(file, "YM2!") || hasSignature(file, "YM3!") || hasSignature(file, "YM3b")) {
    return decodeRegisterDump(*this, file);
  }
  if (hasSignature(file, "YM4!")) {
    setLastError("No more YM4! support. Use YM5! format.");
    return 0;
  }
  if (hasSignature(file, "YM5!") || hasSignature(file, "YM6!")) return decodeYm5Song(*this, file);
  if (hasSignature(file, "YMT1") || hasSignature(file, "YMT2")) return decodeTrackerSong();
  if (hasSignature(file, "MIX1")) return decodeDigiMixSong();
  setLastError("Unknow YM format !");
  return 0;
}

int32_t SongPlayer::deInterleave() {
  if (!(attributes & kAttrInterleaved)) return 1;
  // The loader has checked that frameCount frames of frameStride bytes fit.
  const size_t frames = static_cast<uint32_t>(frameCount);
  const size_t stride = static_cast<uint32_t>(frameStride);
  uint8_t* frames0 = static_cast<uint8_t*>(songAllocate(frames * stride));
  if (!frames0) {
    setLastError("Malloc error in deInterleave()\n");
    return 0;
  }
  const uint8_t* runs[16];
  for (size_t j = 0; j < stride; j++) runs[j] = frameData + j * frames;
  uint8_t* out = frames0;
  for (size_t i = 0; i < frames; i++) {
    for (size_t j = 0; j < stride; j++) *out++ = runs[j][i];
  }
  std::free(fileBuffer);
  fileBuffer = frames0;
  frameData = frames0;
  setAttributes(attributes & ~kAttrInterleaved);
  return 1;
}
