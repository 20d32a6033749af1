// The tracker (YMT1, YMT2) and digi-mix (MIX1) song files. Same rules as the
// register dumps: every count and size is checked against the file first.
#include <cstring>

#include "songfile/song_format.h"

// Flips the top bit of each byte, which turns unsigned 8-bit samples centred on 128 into
// two's-complement ones centred on 0: 0x80 becomes 0, 0x00 becomes -128 and 0xFF becomes 127. A
// length of zero or below changes nothing.
void convertToSigned(void* buffer, int32_t length) {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i < length; i++) bytes[i] ^= 0x80;
}

const char* readTrackerSong(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                            Song& song) {
  ByteCursor cursor;
  if (const char* error = openSongHeader(file, sizeBytes, options.lenient, cursor, song)) {
    return error;
  }
  // Only a '2' in the fourth signature byte selects the YMT2 layout; any other byte is read as
  // YMT1.
  const bool isYmt2 = file[3] == '2';
  song.type = kSongTracker;
  // The fixed fields that follow take 2 + 2 + 4 + 4 + 2 + 4 = 18 bytes.
  if (cursor.remaining() < 18) return kErrTruncated;
  song.voiceCount = static_cast<int32_t>(readBigEndian16(cursor));
  song.frameRate = static_cast<int32_t>(readBigEndian16(cursor));
  const uint32_t frames = readBigEndian32(cursor);
  song.loopFrame = static_cast<int32_t>(readBigEndian32(cursor));
  const uint32_t sampleCount = readBigEndian16(cursor);
  song.attributes = readBigEndian32(cursor);

  if (song.voiceCount < 1 || song.voiceCount > kMaxTrackerVoices) return kErrVoiceCount;
  if (song.frameRate < 1 || song.frameRate > options.maxFrameRateHz) return kErrFrameRate;
  if (frames == 0) return kErrNoFrames;
  // Tracker songs always repeat from frame 0, so the loop frame is not checked.
  if (const char* error = readSongTexts(cursor, song)) return error;

  // Each sample record starts with a 16-bit size, and in YMT2 also a 16-bit repeat length and two
  // skipped bytes. Dividing instead of multiplying cannot overflow. For example, 100 bytes left
  // with 17 YMT2 samples gives 100 / 6 = 16, which is below 17, so the file is truncated. This
  // checks only the record headers; each sample's data is checked in the loop.
  const uint32_t recordHeader = isYmt2 ? 6 : 2;
  if (cursor.remaining() / recordHeader < sampleCount) return kErrTruncated;
  song.drums.resize(sampleCount);
  for (SongSample& sample : song.drums) {
    const uint32_t size = readBigEndian16(cursor);
    uint32_t repeat = size;
    if (isYmt2) {
      repeat = readBigEndian16(cursor);
      skipBytes(cursor, 2);
    }
    if (cursor.overrun || size > cursor.remaining()) return kErrTruncated;
    // The repeat length never exceeds the sample. In YMT1 it is always the whole sample.
    sample.repeatLength = repeat > size ? size : repeat;
    sample.data.assign(cursor.pos, cursor.pos + size);
    cursor.pos += size;
  }

  song.freqShift = 0;
  if (isYmt2) {
    // In YMT2 the top four bits of the attributes hold the frequency shift, and the rest keep the
    // attribute flags. For example, 0x30000001 gives a shift of 3 and attributes of 1.
    song.freqShift = song.attributes >> 28;
    song.attributes &= 0x0FFFFFFFu;
  }
  // Four bytes per voice, so 3 voices make 12-byte frames, and 1000 frames need 12000 bytes. The
  // voice count is already bounded, so the product stays small.
  const uint32_t frameBytes = static_cast<uint32_t>(song.voiceCount) * 4;
  if (cursor.remaining() / frameBytes < frames) return kErrTruncated;
  song.format = isYmt2 ? "YM-T2" : "YM-T1";
  song.driver = "Universal Tracker";
  song.clockHz = kDefaultClockHz;
  song.frameCount = static_cast<int32_t>(frames);
  song.frameStride = static_cast<int32_t>(frameBytes);
  // copyFrames gets only the start pointer and the song, so the frame count and stride must be set
  // on the song before this call.
  copyFrames(cursor.pos, song);
  return nullptr;
}

const char* readDigiMixSong(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                            Song& song) {
  ByteCursor cursor;
  if (const char* error = openSongHeader(file, sizeBytes, options.lenient, cursor, song)) {
    return error;
  }
  song.type = kSongDigiMix;
  if (cursor.remaining() < 12) return kErrTruncated;
  // Only bit 0 of the first word is kept. When it is set, the samples are stored signed already.
  song.attributes = (readBigEndian32(cursor) & 1) ? kAttrSignedSamples : 0;
  const uint32_t sampleBytes = readBigEndian32(cursor);
  const uint32_t blockCount = readBigEndian32(cursor);
  // Each block record takes 4 + 4 + 2 + 2 = 12 bytes. Dividing here avoids overflow, as in the
  // tracker reader.
  if (cursor.remaining() / 12 < blockCount) return kErrTruncated;
  song.mixBlocks.resize(blockCount);
  for (MixBlock& block : song.mixBlocks) {
    block.start = readBigEndian32(cursor);
    block.length = readBigEndian32(cursor);
    block.repeatCount = static_cast<uint16_t>(readBigEndian16(cursor));
    block.rate = static_cast<uint16_t>(readBigEndian16(cursor));
  }
  if (const char* error = readSongTexts(cursor, song)) return error;
  // The sample bytes come after the texts, so they are checked only once the texts have been read.
  if (sampleBytes > cursor.remaining()) return kErrTruncated;
  // Allocated also for no samples, so that a loaded MIX1 song always has a block.
  song.mixSamples.reserve(sampleBytes > 0 ? sampleBytes : 1);
  song.mixSamples.assign(reinterpret_cast<const int8_t*>(cursor.pos),
                         reinterpret_cast<const int8_t*>(cursor.pos) + sampleBytes);
  // Unsigned samples are converted in place. Either way, the loaded song's attributes end up as
  // exactly kAttrSignedSamples.
  if (!(song.attributes & kAttrSignedSamples)) {
    // Within 64 MB the size fits convertToSigned's signed length.
    convertToSigned(song.mixSamples.data(), static_cast<int32_t>(sampleBytes));
    song.attributes = kAttrSignedSamples;
  }
  song.format = "MIX1";
  song.driver = "Digi-Mix driver.";
  return nullptr;
}
