// AY files: the reader (records, texts, blocks clipped, every refusal, no read
// past the file) and the machine their tunes run in (the set-up, the
// Spectrum's and the CPC's ports, the beeper, interrupts, write timing,
// tunes that never give control back). The tunes are tests/ay/*.asm,
// assembled into the .bin beside each (tests/ay/assemble.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "songfile/ay_file.h"
#include "songfile/ay_machine.h"

namespace {

struct SongSpec {
  std::string name;
  uint16_t lengthFrames = 0, fadeFrames = 0;
  uint8_t hiReg = 0, loReg = 0;
  uint16_t stack = 0xf000, init = 0, interrupt = 0;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> blocks;
};

struct FileSpec {
  std::string author, misc;
  uint8_t firstSong = 0;
  uint8_t playerVersion = 3;
  std::vector<SongSpec> songs;
};

// Lays an AY file out: header, texts, song table, then per song its record,
// points and block list, the names, and the blocks' bytes last.
class AyBuilder {
 public:
  std::vector<uint8_t> out;

  size_t at() const { return out.size(); }
  void word(size_t offset, uint16_t v) {
    out[offset] = static_cast<uint8_t>(v >> 8);
    out[offset + 1] = static_cast<uint8_t>(v);
  }
  void pointer(size_t field, size_t target) {
    word(field, static_cast<uint16_t>(static_cast<int64_t>(target) - static_cast<int64_t>(field)));
  }
  size_t grow(size_t sizeBytes) {
    size_t offset = out.size();
    out.resize(out.size() + sizeBytes);
    return offset;
  }
  size_t text(const std::string& s) {
    size_t offset = grow(s.size() + 1);
    std::memcpy(&out[offset], s.data(), s.size());
    return offset;
  }
};

std::vector<uint8_t> buildAy(const FileSpec& spec) {
  AyBuilder b;
  b.grow(20);
  std::memcpy(&b.out[0], "ZXAYEMUL", 8);
  b.out[9] = spec.playerVersion;
  if (!spec.author.empty()) b.pointer(12, b.text(spec.author));
  if (!spec.misc.empty()) b.pointer(14, b.text(spec.misc));
  b.out[16] = static_cast<uint8_t>(spec.songs.size() - 1);
  b.out[17] = spec.firstSong;
  if (b.at() & 1) b.grow(1);
  const size_t table = b.grow(4 * spec.songs.size());
  b.pointer(18, table);
  std::vector<size_t> lists;
  for (size_t i = 0; i < spec.songs.size(); ++i) {
    const SongSpec& s = spec.songs[i];
    const size_t record = b.grow(14);
    b.pointer(table + 4 * i + 2, record);
    b.out[record] = 0; b.out[record + 1] = 1; b.out[record + 2] = 2; b.out[record + 3] = 3;
    b.word(record + 4, s.lengthFrames);
    b.word(record + 6, s.fadeFrames);
    b.out[record + 8] = s.hiReg;
    b.out[record + 9] = s.loReg;
    const size_t points = b.grow(6);
    b.pointer(record + 10, points);
    b.word(points, s.stack);
    b.word(points + 2, s.init);
    b.word(points + 4, s.interrupt);
    const size_t list = b.grow(6 * s.blocks.size() + 2);
    b.pointer(record + 12, list);
    lists.push_back(list);
  }
  for (size_t i = 0; i < spec.songs.size(); ++i) b.pointer(table + 4 * i, b.text(spec.songs[i].name));
  for (size_t i = 0; i < spec.songs.size(); ++i) {
    for (size_t k = 0; k < spec.songs[i].blocks.size(); ++k) {
      const auto& [address, bytes] = spec.songs[i].blocks[k];
      const size_t entry = lists[i] + 6 * k;
      b.word(entry, address);
      b.word(entry + 2, static_cast<uint16_t>(bytes.size()));
      const size_t data = b.grow(bytes.size());
      std::copy(bytes.begin(), bytes.end(), b.out.begin() + static_cast<std::ptrdiff_t>(data));
      b.pointer(entry + 4, data);
    }
  }
  return b.out;
}

std::vector<uint8_t> fixture(const char* name) {
  std::ifstream in(std::string("tests/ay/") + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

FileSpec twoSongs() {
  FileSpec spec;
  spec.author = "An Author";
  spec.misc = "Made for the tests";
  spec.firstSong = 1;
  SongSpec a;
  a.name = "First";
  a.lengthFrames = 3000;
  a.fadeFrames = 100;
  a.hiReg = 0x12;
  a.loReg = 0x34;
  a.stack = 0xc000;
  a.init = 0;  // the first block's address
  a.interrupt = 0x8003;
  a.blocks = {{0x8000, {0xc9, 0x00, 0x00, 0xc9}}, {0x9000, {1, 2, 3}}};
  SongSpec b = a;
  b.name = "Second";
  b.lengthFrames = 0;
  b.init = 0x9000;
  b.blocks = {{0x9000, {0xc9}}};
  spec.songs = {a, b};
  return spec;
}

// ---- the reader ----

TEST(AyFile, ReadsSongsTextsRecordsAndBlocks) {
  const std::vector<uint8_t> file = buildAy(twoSongs());
  AyFile ay;
  ASSERT_EQ(readAyFile(file.data(), file.size(), ay), nullptr);
  EXPECT_EQ(ay.author, "An Author");
  EXPECT_EQ(ay.misc, "Made for the tests");
  EXPECT_EQ(ay.playerVersion, 3);
  EXPECT_EQ(ay.firstSong, 1u);
  ASSERT_EQ(ay.songs.size(), 2u);
  const AySong& a = ay.songs[0];
  EXPECT_EQ(a.name, "First");
  EXPECT_EQ(a.lengthFrames, 3000);
  EXPECT_EQ(a.fadeFrames, 100);
  EXPECT_EQ(a.hiReg, 0x12);
  EXPECT_EQ(a.loReg, 0x34);
  EXPECT_EQ(a.stack, 0xc000);
  EXPECT_EQ(a.init, 0x8000) << "INIT 0 means the first block";
  EXPECT_EQ(a.interrupt, 0x8003);
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_EQ(a.blocks[1].address, 0x9000);
  EXPECT_EQ(a.blocks[1].sizeBytes, 3u);
  EXPECT_EQ(ay.bytes[a.blocks[1].fileOffset + 2], 3);
  EXPECT_EQ(ay.songs[1].name, "Second");
  EXPECT_EQ(ay.songs[1].init, 0x9000);
}

TEST(AyFile, BlocksAreClippedToMemoryAndFileAndEmptyOnesSkipped) {
  FileSpec spec = twoSongs();
  spec.songs.resize(1);
  spec.songs[0].init = 0x8000;
  spec.songs[0].blocks = {{0xfff0, std::vector<uint8_t>(0x20, 7)}, {0x7000, {}}, {0x6000, {1, 2, 3, 4}}};
  std::vector<uint8_t> file = buildAy(spec);
  file.resize(file.size() - 1);  // the last block loses its last byte
  AyFile ay;
  ASSERT_EQ(readAyFile(file.data(), file.size(), ay), nullptr);
  ASSERT_EQ(ay.songs[0].blocks.size(), 2u);
  EXPECT_EQ(ay.songs[0].blocks[0].sizeBytes, 0x10u) << "clipped at 0xFFFF";
  EXPECT_EQ(ay.songs[0].blocks[1].address, 0x6000);
  EXPECT_EQ(ay.songs[0].blocks[1].sizeBytes, 3u) << "clipped at the end of the file";
}

TEST(AyFile, FirstSongPastTheLastIsTheFirstAndZeroTextPointersAreNoText) {
  FileSpec spec = twoSongs();
  spec.firstSong = 2;
  spec.author.clear();
  spec.misc.clear();
  const std::vector<uint8_t> file = buildAy(spec);
  AyFile ay;
  ASSERT_EQ(readAyFile(file.data(), file.size(), ay), nullptr);
  EXPECT_EQ(ay.firstSong, 0u);
  EXPECT_EQ(ay.author, "");
  EXPECT_EQ(ay.misc, "");
}

TEST(AyFile, RefusesWhatPointsOutsideOrIsNotAnEmulFile) {
  const std::vector<uint8_t> good = buildAy(twoSongs());
  AyFile probe;
  ASSERT_EQ(readAyFile(good.data(), good.size(), probe), nullptr);
  // Offsets of the first song's fields, from the good file.
  const size_t table = 18 + static_cast<int16_t>(good[18] << 8 | good[19]);
  const size_t record = table + 2 + static_cast<int16_t>(good[table + 2] << 8 | good[table + 3]);
  const size_t list = record + 12 + static_cast<int16_t>(good[record + 12] << 8 | good[record + 13]);
  // The first song's list moved onto the file's last two bytes, which are
  // not 0: a list whose first entry runs off the end.
  const size_t toLastWord = good.size() - 2 - (record + 12);
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uint8_t>> patch;  // offset, byte
    size_t keepBytes;                                // 0: all
    const char* refusal;
    AyFault fault;
  };
  const Case cases[] = {
      {"no signature", {{0, 'X'}}, 0, kErrAyNotAy, AyFault::kNotAyFile},
      {"a header cut short", {}, 19, kErrAyTruncated, AyFault::kCorrupt},
      {"an AMAD file", {{4, 'A'}, {5, 'M'}, {6, 'A'}, {7, 'D'}}, 0, kErrAyType, AyFault::kUnsupported},
      {"player version 4", {{9, 4}}, 0, kErrAyPlayerVersion, AyFault::kUnsupported},
      {"author past the end", {{12, 0x7f}}, 0, kErrAyPointer, AyFault::kCorrupt},
      {"misc before the start", {{14, 0xff}, {15, 0x00}}, 0, kErrAyPointer, AyFault::kCorrupt},
      {"a song table longer than the file", {{16, 200}}, 0, kErrAyPointer, AyFault::kCorrupt},
      {"a song record past the end", {{table + 2, 0x7f}}, 0, kErrAyPointer, AyFault::kCorrupt},
      {"a name past the end", {{table, 0x7f}}, 0, kErrAyPointer, AyFault::kCorrupt},
      {"points past the end", {{record + 10, 0x7f}}, 0, kErrAyPointer, AyFault::kCorrupt},
      {"a block list past the end", {{record + 12, 0x7f}}, 0, kErrAyPointer, AyFault::kCorrupt},
      {"block bytes before the start", {{list + 4, 0x80}}, 0, kErrAyPointer, AyFault::kCorrupt},
      {"an unterminated block list",
       {{record + 12, static_cast<uint8_t>(toLastWord >> 8)}, {record + 13, static_cast<uint8_t>(toLastWord)}},
       0, kErrAyBlockList, AyFault::kCorrupt},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = good;
    for (auto [offset, byte] : c.patch) file[offset] = byte;
    if (c.keepBytes) file.resize(c.keepBytes);
    AyFile ay;
    ay.songs.resize(3);
    const char* refusal = readAyFile(file.data(), file.size(), ay);
    EXPECT_STREQ(refusal, c.refusal) << c.what;
    EXPECT_EQ(ayFault(refusal), c.fault) << c.what;
    EXPECT_TRUE(ay.songs.empty() && ay.bytes.empty()) << c.what << ": nothing is left";
  }
}

TEST(AyFile, SongsSharingAHugeBlockListAreRefusedNotLoadedForEver) {
  // 256 songs point at one record whose list holds 2,000 empty blocks.
  AyBuilder b;
  b.grow(20);
  std::memcpy(&b.out[0], "ZXAYEMUL", 8);
  b.out[16] = 255;
  const size_t table = b.grow(4 * 256);
  b.pointer(18, table);
  const size_t record = b.grow(14);
  const size_t points = b.grow(6);
  b.pointer(record + 10, points);
  const size_t list = b.grow(6 * 2000 + 2);
  b.pointer(record + 12, list);
  for (size_t k = 0; k < 2000; ++k) b.word(list + 6 * k, 0x8000);
  for (size_t i = 0; i < 256; ++i) b.pointer(table + 4 * i + 2, record);
  AyFile ay;
  EXPECT_STREQ(readAyFile(b.out.data(), b.out.size(), ay), kErrAyTooMuchData);
}

TEST(AyFile, EveryCutOfAFileIsReadOrRefusedWithinIt) {
  std::vector<uint8_t> good = buildAy(twoSongs());
  for (size_t size = 0; size <= good.size(); ++size) {
    // A copy of exactly size bytes, so that a read past it is caught.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    AyFile ay;
    const char* refusal = readAyFile(cut.data(), cut.size(), ay);
    if (refusal == nullptr) {
      for (const AySong& s : ay.songs) {
        for (const AyBlock& block : s.blocks) {
          EXPECT_LE(block.fileOffset + block.sizeBytes, size);
        }
      }
    }
  }
}

// ---- the machine ----

std::vector<std::vector<AyRegisterWrite>> runFrames(AyMachine& machine, int frames) {
  std::vector<std::vector<AyRegisterWrite>> out(static_cast<size_t>(frames));
  for (auto& frame : out) machine.runFrame(frame);
  return out;
}

AyFile loadTune(const char* binary, uint16_t init, uint16_t interrupt) {
  FileSpec spec;
  SongSpec s;
  s.name = binary;
  s.init = init;
  s.interrupt = interrupt;
  s.blocks = {{0x8000, fixture(binary)}};
  spec.songs = {s};
  const std::vector<uint8_t> file = buildAy(spec);
  AyFile ay;
  EXPECT_EQ(readAyFile(file.data(), file.size(), ay), nullptr);
  return ay;
}

TEST(AyMachine, SetsUpMemoryStubAndRegistersAsTheVersion3Player) {
  AyFile ay;
  const std::vector<uint8_t> file = buildAy(twoSongs());
  ASSERT_EQ(readAyFile(file.data(), file.size(), ay), nullptr);
  AyMachine machine;
  machine.start(ay, 0);
  const Z80Cpu& cpu = machine.cpu();
  const uint8_t im1Stub[] = {0xf3, 0xcd, 0x00, 0x80, 0xed, 0x56, 0xfb, 0x76, 0xcd, 0x03, 0x80, 0x18, 0xf7};
  EXPECT_EQ(std::memcmp(cpu.memory.data(), im1Stub, sizeof im1Stub), 0);
  EXPECT_EQ(cpu.memory[0x20], 0xc9);
  EXPECT_EQ(cpu.memory[0x38], 0xfb);
  EXPECT_EQ(cpu.memory[0x39], 0xc9);
  EXPECT_EQ(cpu.memory[0x100], 0xff);
  EXPECT_EQ(cpu.memory[0x3fff], 0xff);
  EXPECT_EQ(cpu.memory[0x4000], 0x00);
  EXPECT_EQ(cpu.memory[0x8003], 0xc9);
  EXPECT_EQ(cpu.memory[0x9002], 3);
  EXPECT_EQ(cpu.regs.af(), 0x1234);
  EXPECT_EQ(cpu.regs.hl(), 0x1234);
  EXPECT_EQ(cpu.regs.iy(), 0x1234);
  EXPECT_EQ(cpu.regs.de2, 0x1234);
  EXPECT_EQ(cpu.regs.i, 3);
  EXPECT_EQ(cpu.regs.sp, 0xc000);
  EXPECT_EQ(cpu.regs.pc, 0);
  EXPECT_EQ(cpu.regs.im, 0);
  EXPECT_FALSE(cpu.regs.iff1);

  ay.songs[1].interrupt = 0;  // the tune brings its own IM 2 handler
  machine.start(ay, 1);
  const uint8_t im2Stub[] = {0xf3, 0xcd, 0x00, 0x90, 0xed, 0x5e, 0xfb, 0x76, 0x18, 0xfa};
  EXPECT_EQ(std::memcmp(machine.cpu().memory.data(), im2Stub, sizeof im2Stub), 0);
  EXPECT_EQ(machine.cpu().memory[0x8000], 0) << "the other song's block is not loaded";
}

TEST(AyMachine, ReplaysARegisterDumpOnSpectrumPortsAtItsTstates) {
  AyFile ay = loadTune("replay.bin", 0x8000, 0x8007);
  AyMachine machine;
  machine.start(ay, 0);
  const auto frames = runFrames(machine, 6);
  const std::vector<uint8_t> bin = fixture("replay.bin");
  const size_t dump = 0x29;  // the dump's offset in the block
  ASSERT_TRUE(frames[0].empty()) << "the first interrupt comes while INIT runs with DI";
  for (size_t f = 1; f < frames.size(); ++f) {
    const size_t row = f <= 3 ? f - 1 : 2;
    ASSERT_EQ(frames[f].size(), 14u) << "frame " << f;
    // The interrupt ends the HALT cycle under way at the frame's start: 0-3
    // T-states late. Then interrupt 13, EI 4, RET 10, CALL 17, then
    // 16+7+4+7+12+7 and OUTI's I/O at 13; 65 T-states per register after.
    const uint32_t late = frames[f][0].tstate - 110;
    ASSERT_LE(late, 3u) << "frame " << f;
    for (uint8_t reg = 0; reg < 14; ++reg) {
      const AyRegisterWrite expected{110u + late + 65u * reg, reg, bin[dump + row * 14 + reg]};
      EXPECT_EQ(frames[f][reg], expected) << "frame " << f << " register " << int{reg};
    }
  }
  EXPECT_EQ(machine.kind(), AyMachineKind::kSpectrum);
  EXPECT_EQ(machine.chipClockHz(), 1773450u);
}

TEST(AyMachine, CpcTuneWritesThroughThePpiAndGetsTheCpcClock) {
  AyFile ay = loadTune("cpc.bin", 0x8000, 0x8005);
  AyMachine machine;
  machine.start(ay, 0);
  const auto frames = runFrames(machine, 4);
  for (size_t f = 1; f < frames.size(); ++f) {
    std::vector<std::pair<uint8_t, uint8_t>> got;
    for (const AyRegisterWrite& w : frames[f]) {
      if (w.reg != kAyBeeperRegister) got.emplace_back(w.reg, w.value);
    }
    ASSERT_EQ(got.size(), 14u) << "frame " << f;
    for (uint8_t reg = 0; reg < 14; ++reg) {
      EXPECT_EQ(got[reg], std::make_pair(reg, static_cast<uint8_t>(reg + f - 1))) << "frame " << f;
    }
  }
  EXPECT_EQ(machine.kind(), AyMachineKind::kCpc);
  EXPECT_EQ(machine.chipClockHz(), 1000000u);
}

TEST(AyMachine, BeeperTuneThatNeverReturnsRunsOnlyEachFramesTstates) {
  AyFile ay = loadTune("beeper.bin", 0x8000, 0x800d);
  AyMachine machine;
  machine.start(ay, 0);
  const auto frames = runFrames(machine, 20);
  // DI 4, CALL 17, DI 4, LD A 7, then OUT's I/O at 8: the first edge at 40,
  // rising; then one edge every 1,007 T-states across frame boundaries.
  uint64_t expectedTime = 40;
  uint8_t expectedLevel = 1;
  size_t edges = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    for (const AyRegisterWrite& w : frames[f]) {
      ASSERT_EQ(w.reg, kAyBeeperRegister);
      ASSERT_LT(w.tstate, kAyFrameTstates);
      ASSERT_EQ(f * kAyFrameTstates + w.tstate, expectedTime) << "edge " << edges;
      ASSERT_EQ(w.value, expectedLevel);
      expectedTime += 1007;
      expectedLevel ^= 1;
      ++edges;
    }
  }
  EXPECT_EQ(edges, (20 * kAyFrameTstates - 40) / 1007 + 1);
  EXPECT_LT(machine.cpu().tstates, 20u * kAyFrameTstates + 24) << "no frame runs over";
  EXPECT_EQ(machine.kind(), AyMachineKind::kUndecided);
}

TEST(AyMachine, TwoSongsWithTheirOwnIm2HandlersEachPlayTheirs) {
  const std::vector<uint8_t> code = fixture("im2.bin");
  FileSpec spec;
  SongSpec one;
  one.name = "One";
  one.init = 0x8000;
  one.blocks = {{0x8000, code}};
  SongSpec two = one;
  two.name = "Two";
  two.init = 0x8005;
  spec.songs = {one, two};
  const std::vector<uint8_t> file = buildAy(spec);
  AyFile ay;
  ASSERT_EQ(readAyFile(file.data(), file.size(), ay), nullptr);
  ASSERT_EQ(ay.songs[1].name, "Two");
  AyMachine machine;
  for (uint8_t song : {0, 1}) {
    machine.start(ay, song);
    const auto frames = runFrames(machine, 5);
    EXPECT_TRUE(frames[0].empty());
    for (size_t f = 1; f < frames.size(); ++f) {
      ASSERT_EQ(frames[f].size(), 2u);
      EXPECT_EQ(frames[f][0].reg, 8);
      EXPECT_EQ(frames[f][0].value, song == 0 ? 5 : 10);
      EXPECT_EQ(frames[f][1].reg, 9);
      EXPECT_EQ(frames[f][1].value, f) << "one interrupt a frame";
    }
  }
}

TEST(AyMachine, SpectrumChipPortsAreDecodedByA15A14AndA1Alone) {
  // The first access, on 0xFFFD itself, shows a Spectrum tune; from then on
  // the chip answers its partial decoding, A11 low included.
  //   ld bc,0xfffd / ld a,5 / out (c),a      select R5
  //   ld b,0x80 / ld a,0x11 / out (c),a      R5 = 0x11 (as 0xBFFD)
  //   ld b,0xc0 / ld a,6 / out (c),a         select R6 (as 0xFFFD)
  //   ld bc,0xbfff / ld a,0x22 / out (c),a   A1 high: not the chip
  //   ld bc,0x3ffd / ld a,0x33 / out (c),a   A15 low: not the chip
  //   ld bc,0xffff / ld a,7 / out (c),a      A1 high: no select
  //   ld bc,0x80fd / ld a,0x44 / out (c),a   R6 = 0x44
  //   halt
  const std::vector<uint8_t> code = {
      0x01, 0xfd, 0xff, 0x3e, 0x05, 0xed, 0x79, 0x06, 0x80, 0x3e, 0x11, 0xed, 0x79,
      0x06, 0xc0, 0x3e, 0x06, 0xed, 0x79, 0x01, 0xff, 0xbf, 0x3e, 0x22, 0xed, 0x79,
      0x01, 0xfd, 0x3f, 0x3e, 0x33, 0xed, 0x79, 0x01, 0xff, 0xff, 0x3e, 0x07, 0xed, 0x79,
      0x01, 0xfd, 0x80, 0x3e, 0x44, 0xed, 0x79, 0x76};
  FileSpec spec;
  SongSpec s;
  s.init = 0x8000;
  s.interrupt = 0x8000;
  s.blocks = {{0x8000, code}};
  spec.songs = {s};
  const std::vector<uint8_t> file = buildAy(spec);
  AyFile ay;
  ASSERT_EQ(readAyFile(file.data(), file.size(), ay), nullptr);
  AyMachine machine;
  machine.start(ay, 0);
  const auto frames = runFrames(machine, 1);
  ASSERT_EQ(frames[0].size(), 2u);
  EXPECT_EQ(frames[0][0].reg, 5);
  EXPECT_EQ(frames[0][0].value, 0x11);
  EXPECT_EQ(frames[0][1].reg, 6);
  EXPECT_EQ(frames[0][1].value, 0x44);
}

TEST(AyMachine, RegistersReadBackThroughFffdAndWritesCrossingTheFrameEndGoToTheNext) {
  // INIT: select R1, write 0xFF to it, read it back (4 bits kept), store it
  // in register 2; then wait so that an OUT straddles the frame's end.
  //   ld bc,0xfffd / ld a,1 / out (c),a / ld b,0xbf / ld a,0xff / out (c),a
  //   ld b,0xff / in a,(c) / ld e,a / ld a,2 / out (c),a / ld b,0xbf / out (c),e
  //   nop / nop / nop / ld hl,N / loop: dec hl / ld a,h / or l / jr nz,loop
  //   out (c),e / halt
  const uint16_t n = 2721;  // 26 T-states a turn: the last OUT starts at 70,900
  const std::vector<uint8_t> code = {
      0x01, 0xfd, 0xff, 0x3e, 0x01, 0xed, 0x79, 0x06, 0xbf, 0x3e, 0xff, 0xed, 0x79,
      0x06, 0xff, 0xed, 0x78, 0x5f, 0x3e, 0x02, 0xed, 0x79, 0x06, 0xbf, 0xed, 0x59,
      0x00, 0x00, 0x00, 0x21, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0x2b, 0x7c, 0xb5,
      0x20, 0xfb, 0xed, 0x59, 0x76};
  FileSpec spec;
  SongSpec s;
  s.init = 0x8000;
  s.interrupt = 0x8000;
  s.blocks = {{0x8000, code}};
  spec.songs = {s};
  const std::vector<uint8_t> file = buildAy(spec);
  AyFile ay;
  ASSERT_EQ(readAyFile(file.data(), file.size(), ay), nullptr);
  AyMachine machine;
  machine.start(ay, 0);
  const auto frames = runFrames(machine, 2);
  ASSERT_EQ(frames[0].size(), 2u);
  EXPECT_EQ(frames[0][0], (AyRegisterWrite{73, 1, 0xff}));
  // DI 4, CALL 17, 10+7+12+7+7+12+7+12+4+7+12+7 and OUT's I/O at 9.
  EXPECT_EQ(frames[0][1], (AyRegisterWrite{134, 2, 0x0f}));
  ASSERT_FALSE(frames[1].empty());
  // 12 for the NOPs, 10 + 26 per turn, less 5 for the last JR; OUT's I/O at 9.
  const uint32_t lastOut = 134 + 3 + 12 + 10 + 26u * n - 5 + 9;
  ASSERT_GE(lastOut, kAyFrameTstates);
  EXPECT_EQ(frames[1][0], (AyRegisterWrite{lastOut - kAyFrameTstates, 2, 0x0f}));
}

}  // namespace
