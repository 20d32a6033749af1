// Register dumps from the ZX Spectrum, Amstrad CPC and MSX collections: VTX
// files (a little-endian header, five texts and an -lh5- stream of YM3!-style
// interleaved frames) and PSG/EPSG logs of chip writes between interrupts,
// which are turned into frames of 14 registers, frame after frame; and AY
// files, whose songs are Z80 programs kept as read and run by the player.
#include <algorithm>
#include <cstring>
#include <string>

#include "songfile/ay_machine.h"
#include "songfile/lha.h"
#include "songfile/song_format.h"

namespace {

constexpr size_t kVtxHeaderBytes = 16;
constexpr size_t kVtxMaxTextBytes = 255;  // terminator included
constexpr uint8_t kNoEnvelopeWrite = 0xFF;  // frame byte 13: leave the envelope alone
constexpr int32_t kFrameBytes = 14;
constexpr int32_t kMaxFrames = static_cast<int32_t>(kMaxSongBytes / kFrameBytes);

constexpr uint8_t kPsgSignature[4] = {'P', 'S', 'G', 0x1A};
constexpr uint8_t kEpsgSignature[5] = {'E', 'P', 'S', 'G', 0x1A};
constexpr size_t kPsgHeaderBytes = 16;
constexpr size_t kPsgShortHeaderBytes = 4;
constexpr uint8_t kPsgEnd = 0xFD;
constexpr uint8_t kPsgWait = 0xFE;  // followed by n: 4 x n frames
constexpr uint8_t kPsgFrame = 0xFF;
constexpr int32_t kPsgVersionWithRate = 10;
constexpr size_t kEpsgRecordBytes = 5;

// EPSG machines and their frames: T-states between interrupts at the CPU
// clock. Other machines give the T-states in the header; a 3.5 MHz CPU is
// assumed for them.
constexpr uint32_t kSpectrum128CpuHz = 3546900;
constexpr uint32_t kSpectrum128FrameTStates = 70908;
constexpr uint32_t kPentagonCpuHz = 3500000;
constexpr uint32_t kPentagonFrameTStates = 71680;
constexpr uint32_t kOtherCpuHz = 3500000;

uint32_t littleEndian(const uint8_t* p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Frames built from a log of writes: registers keep their values from frame
// to frame; the envelope shape is written only in a frame that wrote it, as
// every write of it restarts the envelope. The first walk of a log counts
// the frames (out null), the second fills them.
class FrameBuilder {
 public:
  explicit FrameBuilder(uint8_t* out) : out_(out) {}

  void write(uint32_t reg, uint8_t value) {
    if (reg >= static_cast<uint32_t>(kFrameBytes)) return;  // I/O ports and other devices
    registers_[reg] = reg == 13 ? static_cast<uint8_t>(value & 15) : value;
    if (reg == 13) shapeWritten_ = true;
    pending_ = true;
  }
  // Ends the current frame and plays count - 1 more without writes.
  void advance(uint64_t count) {
    for (uint64_t k = 0; k < count && frames_ <= kMaxFrames; ++k) emit();
  }
  // A log ending with writes after its last interrupt plays them for a frame.
  void finish() {
    if (pending_) emit();
  }
  int64_t frames() const { return frames_; }

 private:
  void emit() {
    if (out_ && frames_ < kMaxFrames) {
      uint8_t* f = out_ + static_cast<size_t>(frames_) * kFrameBytes;
      std::memcpy(f, registers_, kFrameBytes);
      f[13] = shapeWritten_ ? registers_[13] : kNoEnvelopeWrite;
    }
    shapeWritten_ = false;
    pending_ = false;
    ++frames_;
  }

  uint8_t* out_;
  uint8_t registers_[kFrameBytes] = {};
  bool shapeWritten_ = false;
  bool pending_ = false;  // writes since the last frame ended
  int64_t frames_ = 0;
};

void walkPsg(const uint8_t* p, const uint8_t* end, FrameBuilder& frames) {
  while (p < end && frames.frames() <= kMaxFrames) {
    const uint8_t command = *p++;
    if (command == kPsgFrame) {
      frames.advance(1);
    } else if (command == kPsgEnd) {
      break;
    } else if (command == kPsgWait) {
      if (p == end) break;
      frames.advance(uint64_t{4} * *p++);
    } else {
      if (p == end) break;  // a pair cut off by the end of the file
      frames.write(command, *p++);
    }
  }
  frames.finish();
}

void walkEpsg(const uint8_t* p, const uint8_t* end, FrameBuilder& frames) {
  for (; static_cast<size_t>(end - p) >= kEpsgRecordBytes && frames.frames() <= kMaxFrames;
       p += kEpsgRecordBytes) {
    static constexpr uint8_t kMarker[kEpsgRecordBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (std::memcmp(p, kMarker, kEpsgRecordBytes) == 0) {
      frames.advance(1);
    } else {
      // The T-state of the write within its frame is not kept: frames are
      // the player's unit.
      frames.write(p[0], p[1]);
    }
  }
  frames.finish();
}

// Both walks of a log into song.frames.
template <class Walk>
const char* buildFrames(const uint8_t* stream, const uint8_t* end, Walk walk, Song& song) {
  FrameBuilder counter(nullptr);
  walk(stream, end, counter);
  if (counter.frames() > kMaxFrames) return kErrLogTooLong;
  if (counter.frames() == 0) return kErrNoFrames;
  song.frames.resize(static_cast<size_t>(counter.frames()) * kFrameBytes);
  FrameBuilder builder(song.frames.data());
  walk(stream, end, builder);
  song.frameCount = static_cast<int32_t>(counter.frames());
  song.frameStride = kFrameBytes;
  song.loopFrame = 0;
  song.attributes = 0;
  song.type = kSongPsg;
  song.chip = ChipType::kAy8910;
  song.clockHz = kZxClockHz;
  return nullptr;
}

}  // namespace

bool hasVtxSignature(const uint8_t* file, size_t sizeBytes) {
  return sizeBytes >= 2 && ((file[0] == 'a' && file[1] == 'y') || (file[0] == 'y' && file[1] == 'm'));
}

bool hasPsgSignature(const uint8_t* file, size_t sizeBytes) {
  return (sizeBytes >= sizeof kPsgSignature &&
          std::memcmp(file, kPsgSignature, sizeof kPsgSignature) == 0) ||
         (sizeBytes >= sizeof kEpsgSignature &&
          std::memcmp(file, kEpsgSignature, sizeof kEpsgSignature) == 0);
}

const char* readVtxSong(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                        Song& song) {
  if (sizeBytes < kVtxHeaderBytes) return kErrVtxTruncated;
  const bool ay = file[0] == 'a';
  // Bits 3-7 have no known meaning; 7 is no layout: both go to ABC.
  const int32_t layout = file[2] & 7;
  const uint32_t loop = littleEndian(file + 3, 2);
  uint32_t clockHz = littleEndian(file + 5, 4);
  int32_t frameRate = file[9];
  song.year = static_cast<int32_t>(littleEndian(file + 10, 2));
  const uint32_t unpackedSize = littleEndian(file + 12, 4);

  ByteCursor cursor{file + kVtxHeaderBytes, file + sizeBytes, 0};
  for (std::string* text : {&song.title, &song.author, &song.program, &song.editor, &song.comment}) {
    const uint8_t* start = cursor.pos;
    if (!readText(cursor, *text)) return kErrVtxTruncated;
    // Texts of this layout are short; a longer one means another layout,
    // such as the one of files older than VTX 2.00.
    if (static_cast<size_t>(cursor.pos - start) > kVtxMaxTextBytes) return kErrVtxLayout;
  }

  if (unpackedSize > kMaxUnpackedBytes) return kErrLhaTooLarge;
  // A size that is not a whole number of frames is cut to the frames it
  // holds; the bytes past them are decoded but not played.
  const uint32_t frames = unpackedSize / kFrameBytes;
  if (frames == 0) return kErrNoFrames;
  if (frameRate == 0) frameRate = kZxFrameRateHz;
  if (frameRate > options.maxFrameRateHz) return kErrFrameRate;
  if (clockHz == 0) clockHz = kZxClockHz;

  SongBuffer<uint8_t> unpacked(unpackedSize);
  const size_t packedBytes = cursor.remaining();
  if (packedBytes > UINT32_MAX ||
      decodeLh5(cursor.pos, static_cast<uint32_t>(packedBytes), unpackedSize, unpacked.data()) !=
          kLh5Ok) {
    return kErrLhaDepack;
  }
  unpacked.resize(static_cast<size_t>(frames) * kFrameBytes);
  song.frames.swap(unpacked);

  song.type = kSongVtx;
  song.chip = ay ? ChipType::kAy8910 : ChipType::kYm2149;
  song.stereoLayout = layout == 7 ? kStereoAbc : layout;
  song.frameCount = static_cast<int32_t>(frames);
  song.frameStride = kFrameBytes;
  song.frameRate = frameRate;
  // A loop frame past the song loops to its start.
  song.loopFrame = loop < frames ? static_cast<int32_t>(loop) : 0;
  song.clockHz = clockHz;
  song.attributes = kAttrInterleaved;
  song.format = ay ? "VTX (AY)" : "VTX (YM)";
  return nullptr;
}

const char* readPsgSong(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                        Song& song) {
  const uint8_t* end = file + sizeBytes;
  if (sizeBytes >= sizeof kEpsgSignature &&
      std::memcmp(file, kEpsgSignature, sizeof kEpsgSignature) == 0) {
    if (sizeBytes < kPsgHeaderBytes) return kErrPsgTruncated;
    const uint8_t machine = file[5];
    uint32_t rate = 0;
    if (machine == 0) {
      rate = (kSpectrum128CpuHz + kSpectrum128FrameTStates / 2) / kSpectrum128FrameTStates;
    } else if (machine == 1) {
      rate = (kPentagonCpuHz + kPentagonFrameTStates / 2) / kPentagonFrameTStates;
    } else {
      const uint32_t tStates = littleEndian(file + 6, 4);
      if (tStates == 0) return kErrFrameRate;
      rate = (kOtherCpuHz + tStates / 2) / tStates;
    }
    if (rate < 1 || rate > static_cast<uint32_t>(options.maxFrameRateHz)) return kErrFrameRate;
    if (const char* error = buildFrames(file + kPsgHeaderBytes, end, walkEpsg, song)) return error;
    song.frameRate = static_cast<int32_t>(rate);
    song.format = "EPSG";
    return nullptr;
  }

  // Some files have only the signature before the log: their first byte is
  // then a marker, which no version number is.
  const bool shortHeader = sizeBytes > kPsgShortHeaderBytes && file[4] >= kPsgEnd;
  int32_t rate = kZxFrameRateHz;
  if (!shortHeader && sizeBytes >= kPsgHeaderBytes && file[4] >= kPsgVersionWithRate &&
      file[5] != 0) {
    rate = file[5];
    if (rate > options.maxFrameRateHz) return kErrFrameRate;
  }
  const uint8_t* stream =
      shortHeader ? file + kPsgShortHeaderBytes : file + std::min(sizeBytes, kPsgHeaderBytes);
  if (const char* error = buildFrames(stream, end, walkPsg, song)) return error;
  song.frameRate = rate;
  song.format = "PSG";
  return nullptr;
}

const char* readAySong(const uint8_t* file, size_t sizeBytes, Song& song) {
  auto ay = std::make_shared<AyFile>();
  if (const char* error = readAyFile(file, sizeBytes, *ay)) return error;
  song.type = kSongAy;
  song.title = ay->songs[ay->firstSong].name;
  song.author = ay->author;
  song.comment = ay->misc;
  song.chip = ChipType::kAy8910;
  // The Spectrum's until a tune shows it runs on a CPC.
  song.clockHz = kAySpectrumChipClockHz;
  song.frameRate = kZxFrameRateHz;
  song.format = "AY (EMUL)";
  song.driver = "Z80 player of the file.";
  song.ay = std::move(ay);
  return nullptr;
}
