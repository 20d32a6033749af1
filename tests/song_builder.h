// Builds small song files in memory for the loader, tracker and tool tests.
#pragma once

#include <cstdint>
#include <cstddef>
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

// LHA archives as other writers make them, header levels 0, 1 and 2.

// The LHA CRC-16 bit by bit (reflected 0xA001, initial 0): nothing shared
// with the library's table-driven one.
inline uint16_t crc16Bitwise(const Bytes& data, size_t from = 0, size_t to = SIZE_MAX) {
  uint32_t crc = 0;
  for (size_t i = from; i < data.size() && i < to; i++) {
    crc ^= data[i];
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return static_cast<uint16_t>(crc);
}

inline void putLe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void putLe32(Bytes& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}

struct LhaMember {
  int level = 0;
  const char* method = "-lh0-";
  std::string name = "song.ym";
  Bytes data;                 // as stored: packed for -lh5-
  Bytes original;             // what it unpacks to: its size and CRC go in the header
  bool nameInExtension = true;  // levels 1 and 2: the name in a 0x01 extended header
  bool headerCrc = true;        // a 0x00 extended header with the header's CRC
  Bytes level0Extension;        // level 0: bytes some writers add after the CRC
};

inline LhaMember lhaEntry(int level, const char* method, const std::string& name, const Bytes& data,
                          const Bytes& original) {
  LhaMember m;
  m.level = level;
  m.method = method;
  m.name = name;
  m.data = data;
  m.original = original;
  return m;
}

// One member: header and data.
inline Bytes lhaMember(const LhaMember& m) {
  std::vector<Bytes> extensions;  // type and data of each extended header
  if (m.level > 0) {
    if (m.headerCrc) extensions.push_back({0x00, 0, 0});
    if (m.nameInExtension) {
      Bytes name = {0x01};
      name.insert(name.end(), m.name.begin(), m.name.end());
      extensions.push_back(name);
    }
    extensions.push_back({0x54, 0x00, 0x00, 0x00, 0x00});  // a Unix time, skipped
  }
  uint32_t extensionBytes = 0;
  for (const Bytes& e : extensions) extensionBytes += static_cast<uint32_t>(e.size()) + 2;
  const std::string baseName = m.level == 2 || (m.level == 1 && m.nameInExtension) ? "" : m.name;

  Bytes out;
  out.push_back(0);  // header size, below
  out.push_back(0);  // checksum or the size's high byte
  out.insert(out.end(), m.method, m.method + 5);
  putLe32(out, static_cast<uint32_t>(m.data.size()) + (m.level == 1 ? extensionBytes : 0));
  putLe32(out, static_cast<uint32_t>(m.original.size()));
  putLe32(out, 0x28210000);  // time
  out.push_back(m.level == 0 ? 0 : 0x20);
  out.push_back(static_cast<uint8_t>(m.level));
  if (m.level < 2) {
    out.push_back(static_cast<uint8_t>(baseName.size()));
    out.insert(out.end(), baseName.begin(), baseName.end());
  }
  putLe16(out, crc16Bitwise(m.original));
  if (m.level == 0) putBytes(out, m.level0Extension);
  if (m.level > 0) out.push_back('U');
  size_t crcAt = 0;
  if (m.level > 0) {
    putLe16(out, extensions.empty() ? 0 : static_cast<uint32_t>(extensions[0].size()) + 2);
    if (m.level == 1) out[0] = static_cast<uint8_t>(out.size() - 2);
    for (size_t i = 0; i < extensions.size(); i++) {
      if (extensions[i][0] == 0x00) crcAt = out.size() + 1;
      putBytes(out, extensions[i]);
      putLe16(out, i + 1 < extensions.size() ? static_cast<uint32_t>(extensions[i + 1].size()) + 2 : 0);
    }
  } else {
    out[0] = static_cast<uint8_t>(out.size() - 2);
  }
  if (m.level == 2) {
    if ((out.size() & 0xFF) == 0) out.push_back(0);  // as writers pad it
    out[0] = static_cast<uint8_t>(out.size());
    out[1] = static_cast<uint8_t>(out.size() >> 8);
  } else {
    uint8_t sum = 0;
    for (size_t i = 2; i < static_cast<size_t>(out[0]) + 2; i++) sum = static_cast<uint8_t>(sum + out[i]);
    out[1] = sum;
  }
  if (crcAt) {
    const uint16_t crc = crc16Bitwise(out);
    out[crcAt] = static_cast<uint8_t>(crc);
    out[crcAt + 1] = static_cast<uint8_t>(crc >> 8);
  }
  putBytes(out, m.data);
  return out;
}

// The members one after another and the closing zero byte.
inline Bytes lhaArchive(const std::vector<LhaMember>& members) {
  Bytes out;
  for (const LhaMember& m : members) putBytes(out, lhaMember(m));
  out.push_back(0);
  return out;
}

// VTX: the little-endian header and five texts; the caller appends the
// -lh5- stream of the frames (vtxPayload, packed).
struct VtxSong {
  const char* magic = "ay";
  uint8_t stereo = 1;  // ABC
  uint32_t loopFrame = 0;
  uint32_t clockHz = 1773400;
  uint8_t frameRate = 50;
  uint32_t year = 1997;
  std::string title = "Title", author = "Author", program = "Program", editor = "Editor",
              comment = "Comment";
  std::vector<Bytes> frames = patternFrames(5, 14);
  int64_t unpackedSize = -1;  // the frames' size unless set
};

inline Bytes vtxPayload(const VtxSong& s) { return layoutFrames(s.frames, true); }

inline Bytes vtxHeader(const VtxSong& s) {
  Bytes out = {static_cast<uint8_t>(s.magic[0]), static_cast<uint8_t>(s.magic[1]), s.stereo};
  putLe16(out, s.loopFrame);
  putLe32(out, s.clockHz);
  out.push_back(s.frameRate);
  putLe16(out, s.year);
  putLe32(out, static_cast<uint32_t>(s.unpackedSize >= 0 ? static_cast<uint64_t>(s.unpackedSize)
                                                         : vtxPayload(s).size()));
  for (const std::string* text : {&s.title, &s.author, &s.program, &s.editor, &s.comment}) {
    putText(out, *text);
  }
  return out;
}

// PSG: "PSG", 0x1A, then version and frame rate in a 16-byte header, or the
// log straight after the signature.
inline Bytes psgFile(const Bytes& log, bool shortHeader = false, uint8_t version = 0,
                     uint8_t rateHz = 0) {
  Bytes out = {'P', 'S', 'G', 0x1A};
  if (!shortHeader) {
    out.push_back(version);
    out.push_back(rateHz);
    out.resize(16, 0);
  }
  putBytes(out, log);
  return out;
}

// A PSG log of frames of 14 registers: every register of each frame written
// (R13 only where it is not 0xFF, "no write"), then an interrupt marker.
inline Bytes psgLog(const std::vector<Bytes>& frames) {
  Bytes log;
  for (const Bytes& f : frames) {
    for (uint8_t r = 0; r < 14; ++r) {
      if (r == 13 && f[13] == 0xFF) continue;
      log.push_back(r);
      log.push_back(f[r]);
    }
    log.push_back(0xFF);
  }
  return log;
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
