// The tracker (YMT1, YMT2) and digi-mix (MIX1) song files. Same rules as the
// register dumps: every count and size is checked against the file first.
#include <cstdlib>
#include <cstring>

#include "player/song_player.h"
#include "songfile/song_format.h"

void convertToSigned(void* buffer, int32_t length) {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i < length; i++) bytes[i] ^= 0x80;
}

int32_t SongPlayer::decodeTrackerSong() {
  ByteCursor cursor;
  if (!openSongHeader(*this, cursor)) return 0;
  const bool isYmt2 = fileBuffer[3] == '2';
  songType = kSongTracker;
  if (cursor.remaining() < 18) {
    setLastError(kErrTruncated);
    return 0;
  }
  voiceCount = static_cast<int32_t>(readBigEndian16(cursor));
  setFrameRate(static_cast<int32_t>(readBigEndian16(cursor)));
  frameCount = static_cast<int32_t>(readBigEndian32(cursor));
  loopStart = static_cast<int32_t>(readBigEndian32(cursor));
  drumCount = readBigEndian16(cursor);
  setAttributes(readBigEndian32(cursor));

  if (voiceCount < 1 || voiceCount > kMaxVoices) {
    setLastError(kErrVoiceCount);
    return 0;
  }
  if (frameRate < 1 || frameRate > sampleRate) {
    setLastError(kErrFrameRate);
    return 0;
  }
  const uint32_t frames = static_cast<uint32_t>(frameCount);
  if (frames == 0) {
    setLastError(kErrNoFrames);
    return 0;
  }
  // Tracker songs always repeat from frame 0, so the loop frame is not checked.
  if (!readSongTexts(*this, cursor)) return 0;

  const uint32_t recordHeader = isYmt2 ? 6 : 2;
  if (cursor.remaining() / recordHeader < drumCount) {
    setLastError(kErrTruncated);
    return 0;
  }
  if (drumCount > 0) {
    const uint32_t count = drumCount;
    drums = static_cast<DrumSample*>(songAllocate(count * sizeof(DrumSample)));
    if (!drums) {
      drumCount = 0;
      setLastError(kErrMalloc);
      return 0;
    }
    for (uint32_t i = 0; i < count; i++) drums[i] = DrumSample{};
    for (uint32_t i = 0; i < count; i++) {
      DrumSample& sample = drums[i];
      uint32_t size = readBigEndian16(cursor);
      uint32_t repeat = size;
      if (isYmt2) {
        repeat = readBigEndian16(cursor);
        skipBytes(cursor, 2);
      }
      if (cursor.overrun || size > cursor.remaining()) {
        setLastError(kErrTruncated);
        return 0;
      }
      sample.size = size;
      sample.repeatLength = repeat > size ? size : repeat;
      if (size == 0) continue;
      sample.data = static_cast<uint8_t*>(songAllocate(size));
      if (!sample.data) {
        setLastError(kErrMalloc);
        return 0;
      }
      std::memcpy(sample.data, cursor.pos, size);
      cursor.pos += size;
    }
  }

  freqShift = 0;
  if (isYmt2) {
    freqShift = attributes >> 28;
    setAttributes(attributes & 0x0FFFFFFFu);
  }
  const uint32_t frameBytes = static_cast<uint32_t>(voiceCount) * 4;
  if (cursor.remaining() / frameBytes < frames) {
    setLastError(kErrTruncated);
    return 0;
  }
  if (!setSongNames(*this, isYmt2 ? "YM-T2" : "YM-T1", "Universal Tracker")) return 0;
  frameData = cursor.pos;
  chip.setClock(2000000);
  buildTrackerVolume(100);
  // The frames are still interleaved only when their reordering block could
  // not be allocated; deInterleave must not see them with this stride.
  if (attributes & kAttrInterleaved) {
    setLastError(kErrMalloc);
    return 0;
  }
  frameStride = 16;
  return deInterleave();
}

int32_t SongPlayer::decodeDigiMixSong() {
  ByteCursor cursor;
  if (!openSongHeader(*this, cursor)) return 0;
  songType = kSongDigiMix;
  if (cursor.remaining() < 12) {
    setLastError(kErrTruncated);
    return 0;
  }
  setAttributes((readBigEndian32(cursor) & 1) ? kAttrSignedSamples : 0);
  const uint32_t sampleBytes = readBigEndian32(cursor);
  mixBlockCount = readBigEndian32(cursor);
  if (cursor.remaining() / 12 < mixBlockCount) {
    setLastError(kErrTruncated);
    return 0;
  }
  // Allocated also for no blocks, so that a loaded MIX1 song always has one.
  const size_t blockBytes = size_t{mixBlockCount} * sizeof(MixBlock);
  mixBlocks = static_cast<MixBlock*>(songAllocate(blockBytes > 0 ? blockBytes : 1));
  if (!mixBlocks) {
    setLastError(kErrMalloc);
    return 0;
  }
  for (uint32_t i = 0; i < mixBlockCount; i++) {
    MixBlock& block = mixBlocks[i];
    block.start = readBigEndian32(cursor);
    block.length = readBigEndian32(cursor);
    block.repeatCount = static_cast<uint16_t>(readBigEndian16(cursor));
    block.rate = static_cast<uint16_t>(readBigEndian16(cursor));
  }
  if (!readSongTexts(*this, cursor)) return 0;
  if (sampleBytes > cursor.remaining()) {
    setLastError(kErrTruncated);
    return 0;
  }
  mixSamples = static_cast<int8_t*>(songAllocate(sampleBytes > 0 ? sampleBytes : 1));
  if (!mixSamples) {
    setLastError(kErrMalloc);
    return 0;
  }
  if (sampleBytes > 0) std::memcpy(mixSamples, cursor.pos, sampleBytes);
  mixSampleCount = sampleBytes;
  if (!(attributes & kAttrSignedSamples)) {
    // convertToSigned takes a signed length: convert in pieces below 2 GB.
    for (uint32_t done = 0; done < sampleBytes;) {
      uint32_t piece = sampleBytes - done < 0x40000000u ? sampleBytes - done : 0x40000000u;
      convertToSigned(mixSamples + done, static_cast<int32_t>(piece));
      done += piece;
    }
    setAttributes(kAttrSignedSamples);
  }
  mixPos = -1;
  if (!setSongNames(*this, "MIX1", "Digi-Mix driver.")) return 0;
  return deInterleave();
}
