// Builds small song files in memory for the loader, tracker and tool tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace songbuild {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
inline void putText(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}
inline void putBytes(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void putSignature(Bytes& out, const char* signature, bool checkString) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(signature[i]));
  if (checkString) {
    for (char c : std::string("VaNtRiX!")) out.push_back(static_cast<uint8_t>(c));
  }
}

// Frames as given (frame after frame), or as runs of byte j of every frame.
inline Bytes layoutFrames(const std::vector<Bytes>& frames, bool interleaved) {
  Bytes out;
  if (frames.empty()) return out;
  const size_t stride = frames[0].size();
  if (!interleaved) {
    for (const Bytes& f : frames) putBytes(out, f);
    return out;
  }
  for (size_t j = 0; j < stride; j++) {
    for (const Bytes& f : frames) out.push_back(f[j]);
  }
  return out;
}

// Distinct, asymmetric frame contents: a transposition or an off-by-one shows.
inline std::vector<Bytes> patternFrames(size_t count, size_t stride) {
  std::vector<Bytes> frames(count, Bytes(stride));
  for (size_t i = 0; i < count; i++) {
    for (size_t j = 0; j < stride; j++) frames[i][j] = static_cast<uint8_t>(i * 7 + j * 31 + 3);
  }
  return frames;
}

// YM2!, YM3!, YM3b: the signature and 14 interleaved runs (plus a loop word).
inline Bytes registerDump(const char* signature, const std::vector<Bytes>& frames,
                          int64_t loopFrame = -1) {
  Bytes out;
  putSignature(out, signature, false);
  putBytes(out, layoutFrames(frames, true));
  if (loopFrame >= 0) {
    for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(loopFrame >> (8 * k)));
  }
  return out;
}

struct Ym5Song {
  const char* signature = "YM5!";
  uint32_t attributes = 1;  // interleaved
  uint32_t clockHz = 2000000;
  uint32_t frameRate = 50;
  uint32_t loopFrame = 0;
  Bytes extra;
  std::vector<Bytes> drums;
  std::string name = "Song", author = "Author", comment = "Comment";
  std::vector<Bytes> frames = patternFrames(5, 16);
  int64_t frameCountOverride = -1;  // header value, when not frames.size()
};

inline Bytes ym5File(const Ym5Song& s) {
  Bytes out;
  putSignature(out, s.signature, true);
  put32(out, s.frameCountOverride >= 0 ? static_cast<uint32_t>(s.frameCountOverride)
                                        : static_cast<uint32_t>(s.frames.size()));
  put32(out, s.attributes);
  put16(out, static_cast<uint32_t>(s.drums.size()));
  put32(out, s.clockHz);
  put16(out, s.frameRate);
  put32(out, s.loopFrame);
  put16(out, static_cast<uint32_t>(s.extra.size()));
  putBytes(out, s.extra);
  for (const Bytes& d : s.drums) {
    put32(out, static_cast<uint32_t>(d.size()));
    putBytes(out, d);
  }
  putText(out, s.name);
  putText(out, s.author);
  putText(out, s.comment);
  putBytes(out, layoutFrames(s.frames, s.attributes & 1));
  return out;
}

struct TrackerSample {
  Bytes data;
  uint32_t repeatLength = 0;  // YMT2 only
};

// One voice's 4 frame bytes.
inline Bytes voiceBytes(uint8_t sample, uint8_t volumeAndLoop, uint32_t frequency) {
  return {sample, volumeAndLoop, static_cast<uint8_t>(frequency >> 8),
          static_cast<uint8_t>(frequency)};
}

struct TrackerSong {
  const char* signature = "YMT1";
  uint32_t voiceCount = 1;
  uint32_t frameRate = 50;
  uint32_t loopFrame = 0;
  uint32_t attributes = 0;
  std::string name = "Tune", author = "Tracker", comment = "";
  std::vector<TrackerSample> samples;
  std::vector<Bytes> frames;  // voiceCount * 4 bytes each
  int64_t frameCountOverride = -1;
};

inline Bytes trackerFile(const TrackerSong& s) {
  Bytes out;
  putSignature(out, s.signature, true);
  put16(out, s.voiceCount);
  put16(out, s.frameRate);
  put32(out, s.frameCountOverride >= 0 ? static_cast<uint32_t>(s.frameCountOverride)
                                        : static_cast<uint32_t>(s.frames.size()));
  put32(out, s.loopFrame);
  put16(out, static_cast<uint32_t>(s.samples.size()));
  put32(out, s.attributes);
  putText(out, s.name);
  putText(out, s.author);
  putText(out, s.comment);
  const bool ymt2 = std::strcmp(s.signature, "YMT2") == 0;
  for (const TrackerSample& sample : s.samples) {
    put16(out, static_cast<uint32_t>(sample.data.size()));
    if (ymt2) {
      put16(out, sample.repeatLength);
      put16(out, 0);
    }
    putBytes(out, sample.data);
  }
  putBytes(out, layoutFrames(s.frames, s.attributes & 1));
  return out;
}

struct MixRecord {
  uint32_t start, length;
  uint16_t repeatCount, rate;
};

struct MixSong {
  uint32_t attributes = 0;
  std::vector<MixRecord> blocks;
  std::string name = "Mix", author = "Mixer", comment = "";
  Bytes samples;
};

inline Bytes mixFile(const MixSong& s) {
  Bytes out;
  putSignature(out, "MIX1", true);
  put32(out, s.attributes);
  put32(out, static_cast<uint32_t>(s.samples.size()));
  put32(out, static_cast<uint32_t>(s.blocks.size()));
  for (const MixRecord& b : s.blocks) {
    put32(out, b.start);
    put32(out, b.length);
    put16(out, b.repeatCount);
    put16(out, b.rate);
  }
  putText(out, s.name);
  putText(out, s.author);
  putText(out, s.comment);
  putBytes(out, s.samples);
  return out;
}

// The whole file, or nothing when it cannot be read (the test then fails on
// the empty song, not here).
inline Bytes readFile(const char* path) {
  Bytes bytes;
  if (FILE* file = std::fopen(path, "rb")) {
    for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(file);
  }
  return bytes;
}

}  // namespace songbuild
