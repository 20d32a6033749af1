// AY files: the reader (records, texts, blocks clipped, every refusal, no read
// past the file), the machine their tunes run in (the set-up, the Spectrum's
// and the CPC's ports, the beeper, interrupts, write timing, tunes that never
// give control back), and playing them through the library (loading,
// sub-songs, lengths and fades, writes at their T-states in both clocks, the
// beeper voice, hostile tunes, seeking). The tunes are tests/ay/*.asm,
// assembled into the .bin beside each (tests/ay/assemble.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "player/song_player.h"
#include "quarn/quarn.h"
#include "songfile/ay_file.h"
#include "songfile/ay_machine.h"
#include "tests/ay_builder.h"
#include "tests/song_builder.h"
#include "tools/common/tone_spectrum.h"

namespace {

using aybuild::FileSpec;
using aybuild::SongSpec;
using aybuild::AyBuilder;
using aybuild::buildAy;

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

// ---- playing through the library ----

using songbuild::Bytes;

constexpr int32_t kRate = 44100;
constexpr int64_t kFrame = kRate / 50;
constexpr uint32_t kSpectrumClock = 1773450;

struct Player {
  quarn_player* p;
  explicit Player(int32_t rate = kRate) : p(quarn_player_new(rate)) {}
  ~Player() { quarn_player_free(p); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
};

std::vector<uint8_t> tuneFile(const char* binary, uint16_t init, uint16_t interrupt, uint16_t lengthFrames = 0,
                              uint16_t fadeFrames = 0) {
  FileSpec spec;
  SongSpec s;
  s.name = binary;
  s.init = init;
  s.interrupt = interrupt;
  s.lengthFrames = lengthFrames;
  s.fadeFrames = fadeFrames;
  s.blocks = {{0x8000, fixture(binary)}};
  spec.songs = {s};
  return buildAy(spec);
}

// Read leniently (AY files are the other computers'), in the profile.
bool loadIn(Player& h, const std::vector<uint8_t>& file, int32_t profile) {
  quarn_player_set_option(h.p, "profile", profile);
  quarn_player_set_option(h.p, "lenient", 1);
  return quarn_player_load(h.p, file.data(), file.size()) == 1;
}

std::vector<float> renderMono(quarn_player* p, int64_t samples) {
  std::vector<float> out(static_cast<size_t>(samples));
  for (int64_t done = 0; done < samples;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(4096, samples - done));
    quarn_player_render_float(p, out.data() + done, n);
    done += n;
  }
  return out;
}

double rms(const std::vector<float>& s, int64_t from, int64_t to) {
  double mean = 0;
  for (int64_t k = from; k < to; ++k) mean += s[static_cast<size_t>(k)];
  mean /= static_cast<double>(to - from);
  double power = 0;
  for (int64_t k = from; k < to; ++k) power += (s[static_cast<size_t>(k)] - mean) * (s[static_cast<size_t>(k)] - mean);
  return std::sqrt(power / static_cast<double>(to - from));
}

TEST(AyPlayer, LoadsLenientlyWithTextsAndSelectsEachSubsongWithItsNameAndLength) {
  const std::vector<uint8_t> file = buildAy(twoSongs());
  EXPECT_EQ(quarn_detect_format(file.data(), file.size(), 0), QUARN_FORMAT_NONE);
  EXPECT_EQ(quarn_detect_format(file.data(), file.size(), 1), QUARN_FORMAT_AY);
  Player h;
  EXPECT_EQ(quarn_player_load(h.p, file.data(), file.size()), 0) << "read only when lenient";
  EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_ERROR_NOT_A_SONG);
  EXPECT_EQ(quarn_player_subsong_count(h.p), 0);
  EXPECT_EQ(quarn_player_select_subsong(h.p, 0), 0);

  ASSERT_TRUE(loadIn(h, file, 1));
  quarn_info info{};
  ASSERT_EQ(quarn_player_info(h.p, &info), 1);
  EXPECT_EQ(info.song_type, QUARN_SONG_AY);
  EXPECT_STREQ(info.format, "AY (EMUL)");
  EXPECT_EQ(info.clock_hz, kSpectrumClock);
  EXPECT_EQ(info.frame_rate_hz, 50);
  EXPECT_EQ(info.voices, 4);
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "author"), "An Author");
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "comment"), "Made for the tests");
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "chip"), "ay-3-8910");

  // The file's first song is the second; its length is 0: the default, then
  // its fade.
  EXPECT_EQ(quarn_player_subsong_count(h.p), 2);
  EXPECT_EQ(quarn_player_current_subsong(h.p), 1);
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "title"), "Second");
  EXPECT_EQ(quarn_player_length_samples(h.p), (180 * 50 + 100) * kFrame);

  renderMono(h.p, 5000);
  ASSERT_EQ(quarn_player_select_subsong(h.p, 0), 1);
  EXPECT_EQ(quarn_player_current_subsong(h.p), 0);
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "title"), "First");
  EXPECT_EQ(quarn_player_length_samples(h.p), (3000 + 100) * kFrame);
  EXPECT_EQ(quarn_player_position_samples(h.p), 0) << "from its beginning";
  ASSERT_EQ(quarn_player_info(h.p, &info), 1);
  EXPECT_EQ(info.frames, 3100);

  for (int32_t bad : {2, -1, INT32_MAX}) {
    quarn_player_set_option(h.p, "profile", 1);  // clears the error code
    EXPECT_EQ(quarn_player_select_subsong(h.p, bad), 0) << bad;
    EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(quarn_player_current_subsong(h.p), 0) << "the song playing is left as it was";
  }
  EXPECT_EQ(quarn_player_subsong_count(nullptr), 0);
  EXPECT_EQ(quarn_player_select_subsong(nullptr, 0), 0);
  EXPECT_EQ(quarn_player_current_subsong(nullptr), 0);

  // "default_length": seconds, 1..86400, kept when a profile is chosen.
  ASSERT_EQ(quarn_player_select_subsong(h.p, 1), 1);
  EXPECT_EQ(quarn_player_set_option(h.p, "default_length", 2), 1);
  EXPECT_EQ(quarn_player_length_samples(h.p), (2 * 50 + 100) * kFrame);
  EXPECT_EQ(quarn_player_set_option(h.p, "default_length", 0), 0);
  EXPECT_EQ(quarn_player_set_option(h.p, "default_length", 86401), 0);
  EXPECT_EQ(quarn_player_set_option(h.p, "profile", 0), 1);
  int32_t value = 0;
  EXPECT_EQ(quarn_player_get_option(h.p, "default_length", &value), 1);
  EXPECT_EQ(value, 2);

  // Every other kind holds one song.
  const Bytes ym = songbuild::registerDump("YM3!", songbuild::patternFrames(10, 14), true);
  ASSERT_EQ(quarn_player_load(h.p, ym.data(), ym.size()), 1);
  EXPECT_EQ(quarn_player_subsong_count(h.p), 1);
  EXPECT_EQ(quarn_player_select_subsong(h.p, 0), 1);
  EXPECT_EQ(quarn_player_select_subsong(h.p, 1), 0);
  EXPECT_EQ(quarn_player_current_subsong(h.p), 0);
}

TEST(AyPlayer, PackedInAnArchiveItLoadsAsOtherSongsDo) {
  const std::vector<uint8_t> file = buildAy(twoSongs());
  const Bytes archive = songbuild::lhaArchive({songbuild::lhaEntry(0, "-lh0-", "tune.ay", file, file)});
  EXPECT_EQ(quarn_detect_format(archive.data(), archive.size(), 1), QUARN_FORMAT_AY | QUARN_FORMAT_PACKED);
  Player h;
  ASSERT_TRUE(loadIn(h, archive, 1));
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "archive_member"), "tune.ay");
  EXPECT_EQ(quarn_player_subsong_count(h.p), 2);
}

TEST(AyPlayer, RefusalsCarryTheReadersTextAndCode) {
  std::vector<uint8_t> amad = buildAy(twoSongs());
  std::memcpy(&amad[4], "AMAD", 4);
  FileSpec newer = twoSongs();
  newer.playerVersion = 4;
  std::vector<uint8_t> outside = buildAy(twoSongs());
  outside[18] = 0x7f;  // the song table far past the end
  std::vector<uint8_t> cut = buildAy(twoSongs());
  cut.resize(12);
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    const char* text;
    int code;
  } cases[] = {
      {"AMAD", amad, kErrAyType, QUARN_ERROR_UNSUPPORTED},
      {"player version 4", buildAy(newer), kErrAyPlayerVersion, QUARN_ERROR_UNSUPPORTED},
      {"table outside", outside, kErrAyPointer, QUARN_ERROR_CORRUPT},
      {"cut in the header", cut, kErrAyTruncated, QUARN_ERROR_CORRUPT},
  };
  for (const auto& c : cases) {
    Player h;
    EXPECT_FALSE(loadIn(h, c.file, 1)) << c.name;
    EXPECT_STREQ(quarn_player_last_error(h.p), c.text) << c.name;
    EXPECT_EQ(quarn_player_last_error_code(h.p), c.code) << c.name;
  }
}

// The twin's frames: the frame INIT takes (nothing written), then the dump's
// seven rows (the last held; the row after them shows if the tune runs on),
// as a VTX file of the same dump plays them.
Song vtxTwin(const std::vector<uint8_t>& code, int32_t frames) {
  constexpr size_t kRows = 7;
  const uint8_t* dump = code.data() + code.size() - (kRows + 1) * 14;
  Song v;
  v.type = kSongVtx;
  v.chip = ChipType::kAy8910;
  v.clockHz = kSpectrumClock;
  v.frameRate = 50;
  v.frameStride = 14;
  v.frameCount = frames;
  v.frames.assign(static_cast<size_t>(frames) * 14, 0);
  v.frames[13] = 0xff;
  for (int32_t f = 1; f < frames; ++f) {
    const size_t row = std::min<size_t>(static_cast<size_t>(f) - 1, kRows - 1);
    std::copy(dump + row * 14, dump + row * 14 + 14, v.frames.begin() + f * 14);
  }
  return v;
}

TEST(AyPlayer, ATuneReplayingADumpSoundsAsThatDumpsVtxTwin) {
  // The tune writes each frame's registers from T-state 110 to about 900,
  // 1 to 12 samples after the VTX frame's start, each register at its own
  // time: the band-limited sounds differ around each frame's start, and a
  // channel's tone and envelope run that much later. So each channel alone
  // holds about the twin's level in every frame away from its start, and
  // matches the twin's samples at a lag of a few samples.
  constexpr int32_t kFrames = 60;
  const std::vector<uint8_t> file = tuneFile("twin.bin", 0x8000, 0x8003, kFrames);
  for (int32_t channel = 0; channel < 3; ++channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    PlayerOptions o;
    o.bandLimited = 1;
    o.lenient = 1;
    o.mute = 7 & ~(1 << channel);
    SongPlayer ay(kRate), vtx(kRate);
    ay.setOptions(o);
    vtx.setOptions(o);
    ASSERT_EQ(ay.load(file.data(), file.size()), 1);
    ASSERT_EQ(vtx.play(vtxTwin(fixture("twin.bin"), kFrames)), 1);
    std::vector<float> a(static_cast<size_t>(kFrames * kFrame)), v(a.size());
    ay.renderFloat(a.data(), static_cast<int32_t>(a.size()));
    vtx.renderFloat(v.data(), static_cast<int32_t>(v.size()));

    double worstDb = 0;
    for (int32_t f = 2; f < kFrames; ++f) {
      const double got = rms(a, f * kFrame + 64, (f + 1) * kFrame - 32);
      const double want = rms(v, f * kFrame + 64, (f + 1) * kFrame - 32);
      if (want < 1e-3 && got < 1e-3) continue;
      const double db = std::abs(20 * std::log10(got / want));
      // Once the last row holds, only the phases differ.
      if (f > 8) {
        EXPECT_LT(db, 0.1) << "frame " << f;
      }
      worstDb = std::max(worstDb, db);
    }
    // An envelope restarted 12 samples later moves a frame's level most.
    EXPECT_LT(worstDb, 2.0);

    auto correlation = [&](size_t lag) {
      double ab = 0, aa = 0, bb = 0;
      for (size_t k = 2 * kFrame; k + lag < a.size(); ++k) {
        ab += a[k + lag] * v[k];
        aa += a[k + lag] * a[k + lag];
        bb += v[k] * v[k];
      }
      return ab / std::sqrt(aa * bb);
    };
    double best = 0;
    for (size_t lag = 0; lag <= 12; ++lag) best = std::max(best, correlation(lag));
    EXPECT_GT(best, 0.98);
  }
}

TEST(AyPlayer, AWriteLandsAtItsTstateInBothClocks) {
  // The machine says when each write of register 8 comes; the output steps
  // there (t / 3,546,900 s into the frame): on the grid at the nearest
  // sample (the chip's and the output's 1-2-1 smoothing put the half-way
  // point 1.5 samples later), band-limited at its time plus the filter's
  // delay, within the 0.2 sample by which spreading a frame's T-states over
  // 1/50 s moves it. The crossing of the half-way level is interpolated
  // between samples.
  const std::vector<uint8_t> file = tuneFile("timed.bin", 0x8000, 0x8003, 20);
  AyFile ay;
  ASSERT_EQ(readAyFile(file.data(), file.size(), ay), nullptr);
  AyMachine machine;
  machine.start(ay, 0);
  std::vector<std::pair<int64_t, uint32_t>> steps;  // frame, T-state
  const auto frames = runFrames(machine, 12);
  for (size_t f = 0; f < frames.size(); ++f) {
    for (const AyRegisterWrite& w : frames[f]) {
      if (w.reg == 8) steps.emplace_back(f, w.tstate);
    }
  }
  ASSERT_GE(steps.size(), 8u);
  ASSERT_GT(steps[0].second, 30000u) << "mid-frame";
  constexpr double kBand = BandLimitedChip::kDelaySamples;
  const struct {
    int32_t rate;
    bool bandLimited;
    double delay;      // samples
    double tolerance;  // samples
  } cases[] = {{44100, false, 1.5, 1.0},  {44100, true, kBand, 0.3}, {48000, false, 1.5, 1.0},
               {48000, true, kBand, 0.3}, {11025, true, kBand, 0.3}, {11025, false, 1.5, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.bandLimited ? " band-limited" : " grid"));
    PlayerOptions o;
    o.lenient = 1;
    o.bandLimited = c.bandLimited;
    SongPlayer player(c.rate);
    player.setOptions(o);
    ASSERT_EQ(player.load(file.data(), file.size()), 1);
    std::vector<float> out(static_cast<size_t>(c.rate) / 50 * 13);
    player.renderFloat(out.data(), static_cast<int32_t>(out.size()));
    for (const auto& [frame, tstate] : steps) {
      const double when = frame * (c.rate / 50.0) + tstate * static_cast<double>(c.rate) / 3546900 + c.delay;
      // The level half-way between the frame's start and its end.
      const size_t from = static_cast<size_t>(frame * c.rate / 50);
      const size_t to = static_cast<size_t>((frame + 1) * c.rate / 50) - 1;
      const float middle = (out[from + 2] + out[to - 20]) / 2;
      const bool rising = out[to - 20] > out[from + 2];
      size_t k = from + 2;
      while (k < to && (out[k] > middle) != rising) ++k;
      const double crossing = static_cast<double>(k) - (out[k] - middle) / (out[k] - out[k - 1]);
      EXPECT_NEAR(crossing, when, c.tolerance) << "frame " << frame;
    }
  }
}

TEST(AyPlayer, ACpcTunePlaysAtTheCpcClockFromItsStart) {
  Player cpc;
  ASSERT_TRUE(loadIn(cpc, tuneFile("cpc.bin", 0x8000, 0x8005, 100), 1));
  quarn_info info{};
  ASSERT_EQ(quarn_player_info(cpc.p, &info), 1);
  EXPECT_EQ(info.clock_hz, 1000000u) << "known before its first write";
  ASSERT_EQ(quarn_player_select_subsong(cpc.p, 0), 1);
  ASSERT_EQ(quarn_player_info(cpc.p, &info), 1);
  EXPECT_EQ(info.clock_hz, 1000000u);
  const std::vector<float> out = renderMono(cpc.p, 20 * kFrame);
  EXPECT_GT(rms(out, 2 * kFrame, 20 * kFrame), 1e-3) << "it sounds";
}

TEST(AyPlayer, TheBeeperIsAFourthVoiceBandLimitedAndMutable) {
  // beeper.bin: a square of 2,014 T-states, from INIT, which never returns.
  namespace ts = tonespectrum;
  const double fundamentalHz = 70908.0 * 50 / 2014;
  const std::vector<uint8_t> file = tuneFile("beeper.bin", 0x8000, 0x800d);
  auto render = [&](int32_t bandLimited, int32_t mute) {
    Player h;
    EXPECT_TRUE(loadIn(h, file, 1));
    quarn_player_set_option(h.p, "stereo", 0);
    quarn_player_set_option(h.p, "bandlimited", bandLimited);
    quarn_player_set_option(h.p, "mute", mute);
    std::vector<float> out = renderMono(h.p, ts::kSkip + ts::kFftSize);
    return std::vector<double>(out.begin() + ts::kSkip, out.end());
  };
  const std::vector<double> clean = render(1, 0);
  const std::vector<double> power = ts::spectrum(clean);
  EXPECT_LE(ts::offHarmonicDb(power, fundamentalHz), -80.0);
  EXPECT_GT(ts::offHarmonicDb(ts::spectrum(render(0, 0)), fundamentalHz), -40.0) << "the measure sees aliases";
  const auto peak = std::max_element(power.begin() + 1, power.end()) - power.begin();
  EXPECT_NEAR(peak * static_cast<double>(ts::kRate) / ts::kFftSize, fundamentalHz, 1.0);
  double level = 0;
  for (double x : clean) level = std::max(level, std::abs(x));
  EXPECT_NEAR(level, 0.5 / 3, 0.05) << "a channel's level, centred by the output stage";

  for (int32_t bandLimited : {0, 1}) {
    double muted = 0;
    for (double x : render(bandLimited, 8)) muted = std::max(muted, std::abs(x));
    EXPECT_LT(muted, 1e-4) << "mute bit 3";
  }
}

TEST(AyPlayer, HostileTunesPlaySilenceOrWhatTheyWriteForTheirLength) {
  std::vector<uint8_t> noise(4096);
  uint32_t seed = 12345;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  const struct {
    const char* name;
    std::vector<uint8_t> code;
    bool silent;
  } cases[] = {
      {"init never returns", {0xf3, 0x18, 0xfe}, true},                       // di; jr $
      {"halts with interrupts off", {0xf3, 0x76}, true},                      // di; halt
      {"overwrites all memory", {0x21, 0x00, 0x00, 0x11, 0x01, 0x00, 0x01,    // ld hl,0; ld de,1
                                 0xff, 0xff, 0xed, 0xb0, 0x18, 0xfe}, true},  // ld bc,0xffff; ldir
      {"writes in a tight loop", {0x01, 0xfd, 0xff, 0x3e, 0x08, 0xed, 0x79,   // select R8
                                  0x06, 0xbf, 0xed, 0x79, 0x3c, 0x18, 0xfb},  // out (c),a; inc a; jr
       false},
      {"jumps into data", noise, false},
  };
  constexpr uint16_t kFrames = 120;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec spec;
    SongSpec s;
    s.init = 0x8000;
    s.interrupt = 0x8000;
    s.lengthFrames = kFrames;
    s.blocks = {{0x8000, c.code}};
    spec.songs = {s};
    Player h;
    ASSERT_TRUE(loadIn(h, buildAy(spec), 1));
    ASSERT_EQ(quarn_player_length_samples(h.p), kFrames * kFrame);
    std::vector<float> out(2 * 1000);
    int64_t played = 0;
    float loudest = 0;
    for (int calls = 0; calls < 200; ++calls) {
      const int32_t n = quarn_player_render_float_stereo(h.p, out.data(), 1000);
      played += n;
      for (float x : out) loudest = std::max(loudest, std::abs(x));
      if (n < 1000) break;
    }
    EXPECT_EQ(played, kFrames * kFrame);
    if (c.silent) {
      EXPECT_LT(loudest, 1e-4);
    }
    EXPECT_LE(loudest, 1.0f);
  }
}

TEST(AyPlayer, TheFullSoundFadesOverTheFadeAfterTheLengthTheExactSoundDoesNot) {
  constexpr uint16_t kLength = 100, kFade = 50;
  const std::vector<uint8_t> file = tuneFile("steady.bin", 0x8000, 0x8003, kLength, kFade);
  auto playIn = [&](int32_t profile, bool loop) {
    Player h;
    EXPECT_TRUE(loadIn(h, file, profile));
    quarn_player_set_loop(h.p, loop ? 1 : 0);
    EXPECT_EQ(quarn_player_length_samples(h.p), (kLength + kFade) * kFrame);
    return renderMono(h.p, (kLength + kFade) * kFrame);
  };
  auto frameRms = [](const std::vector<float>& s, int64_t from, int64_t to) {
    return rms(s, from * kFrame, to * kFrame);
  };
  const std::vector<float> full = playIn(1, false);
  const double level = frameRms(full, 60, 90);
  ASSERT_GT(level, 0.01);
  EXPECT_NEAR(frameRms(full, 80, 100) / level, 1.0, 0.02) << "the length plays whole";
  EXPECT_NEAR(frameRms(full, 124, 126) / level, 0.5, 0.05) << "half-way through the fade";
  EXPECT_LT(frameRms(full, 148, 150) / level, 0.05) << "to silence";
  for (const auto& [profile, loop] : {std::pair{0, false}, std::pair{1, true}}) {
    const std::vector<float> whole = playIn(profile, loop);
    const double steady = frameRms(whole, 60, 90);
    EXPECT_NEAR(frameRms(whole, 124, 126) / steady, 1.0, 0.05) << "profile " << profile << " loop " << loop;
  }
}

TEST(AyPlayer, LoopingStartsTheSongAgainAndSeekingLandsWhereAStraightRenderIs) {
  const std::vector<uint8_t> file = tuneFile("twin.bin", 0x8000, 0x8003, 40);
  const int64_t length = 40 * kFrame;
  const struct {
    const char* name;
    int32_t profile, acCoupled;
    double worstDb;  // of the difference to the straight render
  } cases[] = {
      {"exact", 0, 0, -1000},
      {"band-limited", 1, 0, -120},
      // The output stage's high-pass settles over the 250 ms before the
      // target from wherever the song's level stood.
      {"full", 1, 1, -50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Player straight, seeking;
    for (Player* h : {&straight, &seeking}) {
      ASSERT_TRUE(loadIn(*h, file, c.profile));
      quarn_player_set_option(h->p, "ac_coupled", c.acCoupled);
    }
    const std::vector<float> whole = renderMono(straight.p, length);
    const int64_t target = 17 * kFrame + 123;
    ASSERT_EQ(quarn_player_seek_samples(seeking.p, target), 1);
    EXPECT_EQ(quarn_player_position_samples(seeking.p), target);
    const std::vector<float> after = renderMono(seeking.p, length - target);
    // The AC-coupled sound fades in again over 30 ms.
    const int64_t settled = c.acCoupled ? kRate / 20 : 0;
    double error = 0, power = 0;
    for (int64_t k = settled; k < length - target; ++k) {
      const double want = whole[static_cast<size_t>(target + k)];
      error += (after[static_cast<size_t>(k)] - want) * (after[static_cast<size_t>(k)] - want);
      power += want * want;
    }
    if (c.profile == 0) {
      EXPECT_EQ(error, 0.0) << "sample for sample";
    } else {
      EXPECT_LT(10 * std::log10(error / power), c.worstDb);
    }

    quarn_player_set_loop(straight.p, 1);
    std::vector<float> again = renderMono(straight.p, 1000);
    EXPECT_EQ(quarn_player_position_samples(straight.p), 1000) << "a new pass";
    EXPECT_GT(rms(again, 0, 1000), 1e-3);
  }
}

}  // namespace
