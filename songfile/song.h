// Song: everything a song file gives, read once and then only played. A Song
// owns its blocks and is moved, never copied. Tests and benches build one in
// memory and hand it to a SongPlayer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "chip/chip_type.h"
#include "songfile/ay_file.h"

enum SongType : int32_t {
  kSongYm2 = 0,
  kSongYm3 = 1,  // YM3! and YM3b
  kSongYm5 = 3,
  kSongYm6 = 4,
  kSongTracker = 32,
  kSongDigiMix = 64,
  // Frames of 14 registers, as YM3!, from the other computers' collections.
  kSongVtx = 96,
  kSongPsg = 97,  // PSG and EPSG write logs
  // AY files: a Z80 program per song that writes the chip, run as played.
  kSongAy = 98,
};

inline constexpr uint32_t kAttrInterleaved = 1;    // frames stored register by register
inline constexpr uint32_t kAttrSignedSamples = 2;  // MIX1 samples are signed 8-bit
inline constexpr uint32_t kAttrDrum4Bit = 4;       // YM5!/YM6! drums hold 4-bit levels

inline constexpr uint32_t kDefaultClockHz = 2000000;
// The ZX Spectrum's chip clock and frame rate, which VTX and PSG files
// assume when they do not say.
inline constexpr uint32_t kZxClockHz = 1773400;
inline constexpr int32_t kZxFrameRateHz = 50;
// Stereo layouts as VTX files number them: the letters name the channels
// heard left, in the centre and right.
enum StereoLayout : int32_t {
  kStereoMono = 0,
  kStereoAbc = 1,
  kStereoAcb = 2,
  kStereoBac = 3,
  kStereoBca = 4,
  kStereoCab = 5,
  kStereoCba = 6,
};
inline constexpr int32_t kNoStereoLayout = -1;
// Largest song file read, and largest unpacked LHA member (64 MB).
inline constexpr uint32_t kMaxSongBytes = uint32_t{64} << 20;
inline constexpr int32_t kMaxTrackerVoices = 8;

// Every block a song owns comes from songAllocate and goes back with free().
// Defaults to malloc; tests swap it to make chosen allocations fail. Set it
// only while no song is being read.
extern void* (*songAllocate)(size_t sizeBytes);

// std::vector storage through songAllocate; a failed allocation throws
// std::bad_alloc, which the readers turn into their out-of-memory text.
template <class T>
struct SongAllocator {
  using value_type = T;
  SongAllocator() = default;
  template <class U>
  SongAllocator(const SongAllocator<U>&) {}
  T* allocate(size_t n) {
    void* block = songAllocate(n * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) { std::free(block); }
  template <class U>
  bool operator==(const SongAllocator<U>&) const { return true; }
};
template <class T>
using SongBuffer = std::vector<T, SongAllocator<T>>;

// A digi-drum of a YM5!/YM6! song (8-bit levels) or a sample of a tracker song
// (unsigned 8-bit, centred on 128).
struct SongSample {
  SongBuffer<uint8_t> data;
  uint32_t repeatLength = 0;  // tracker only: loop length at the end, <= data.size()
};

// One block of a MIX1 song, stored as read.
struct MixBlock {
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t repeatCount = 0;
  uint16_t rate = 0;
};

struct Song {
  Song() = default;
  Song(Song&&) noexcept = default;
  Song& operator=(Song&&) noexcept = default;
  Song(const Song&) = delete;
  Song& operator=(const Song&) = delete;

  int32_t type = kSongYm3;  // SongType
  // frameCount frames of frameStride bytes each, frame after frame: 14 for
  // YM2!/YM3!, 16 for YM5!/YM6!, voiceCount x 4 for tracker songs; none for
  // MIX1.
  SongBuffer<uint8_t> frames;
  int32_t frameCount = 0;
  int32_t frameStride = 0;  // bytes
  int32_t frameRate = 0;    // frames per second
  int32_t loopFrame = 0;    // where a looping register dump starts again
  uint32_t clockHz = kDefaultClockHz;  // the chip's master clock
  uint32_t attributes = 0;  // as read, less the flags the reader has acted on
  int32_t voiceCount = 0;   // tracker: 1..kMaxTrackerVoices
  uint32_t freqShift = 0;   // YMT2: sample steps are multiplied by 2^freqShift, 0..15
  std::vector<SongSample> drums;  // YM5!/YM6! digi-drums or tracker samples
  std::vector<MixBlock> mixBlocks;
  SongBuffer<int8_t> mixSamples;  // signed 8-bit
  std::string title, author, comment;
  // False when the file names no author and author holds the text players
  // have always shown for one (register dumps without texts).
  bool authorNamed = true;
  // VTX files: the program the tune came from and the tracker or editor it
  // was made with; the year it was written, 0 when unknown.
  std::string program, editor;
  int32_t year = 0;
  ChipType chip = ChipType::kYm2149;  // the chip the file was made for
  int32_t stereoLayout = kNoStereoLayout;  // StereoLayout, when the file gives one
  std::string format, driver;  // e.g. "YM 6", "YM-Chip driver."
  // The 8 bytes after the signature of YM5!, YM6!, YMT1, YMT2 and MIX1 files
  // ("VaNtRiX!"), up to a zero byte; "" for the formats without them.
  std::string marker;
  // The LHA member the song was unpacked from; "" when it was not packed.
  std::string archiveMember;
  // The names of every song member of that archive, in its order (members
  // after a damaged one left out); empty when the song was not packed.
  std::vector<std::string> archiveSongs;
  // AY files: the file as read, its songs and their machine code; null for
  // every other kind. Shared, never changed once read.
  std::shared_ptr<const AyFile> ay;

  // Each kind has a second number of the same meaning.
  bool isTracker() const { return type == kSongTracker || type == kSongTracker + 1; }
  bool isDigiMix() const { return type == kSongDigiMix || type == kSongDigiMix + 1; }
  // Register dumps: the chip formats YM2! to YM6!, VTX and PSG.
  bool isRegisterDump() const { return !isTracker() && !isDigiMix() && !isAy(); }
  bool isAy() const { return type == kSongAy; }
  // Register dumps whose frames carry YM5!/YM6! timer effects in 16 bytes.
  bool hasTimerEffects() const { return type >= kSongYm5 && type < kSongTracker; }
  // Whether the frames hold what the counts say, so that playing cannot read
  // past them (a song built in memory may be anything).
  bool framesFit() const;
};
