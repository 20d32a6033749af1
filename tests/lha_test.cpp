// LHA -lh5- unpacking (depackLh5, unpackLha), the lenient reader of other
// writers' archives (unpackLhaLenient) and our packer (quarn_lh5_encoder,
// quarn-pack), with Debian's lhasa as an independent reader of what we pack
// and of the archives the tests build.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quarn/quarn.h"
#include "songfile/lha.h"
#include "songfile/song_format.h"
#include "tests/song_builder.h"
#include "tools/quarn-pack/lh5_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kErrorLevel = "LHARC Header must be 0 !";
constexpr const char* kErrorDepack = "LH5 Depacking Error !";
constexpr const char* kErrorTruncated = "LHARC Header truncated !";
constexpr const char* kErrorEmpty = "LHARC Member is empty !";

Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A YM2!-style register dump: 14 runs of slowly changing register values,
// repeating patterns and some noise, as the player's songs look.
Bytes songLikeBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b = {'Y', 'M', '2', '!'};
  b.reserve(size + 4);
  size_t frames = size > 4 ? (size - 4) / 14 + 1 : 0;
  for (int reg = 0; reg < 14 && b.size() < size; ++reg) {
    uint8_t value = static_cast<uint8_t>(rng());
    for (size_t f = 0; f < frames && b.size() < size; ++f) {
      if (f % 64 < 32) value = static_cast<uint8_t>(value + (f % 8 == 0));
      if (rng() % 29 == 0) value = static_cast<uint8_t>(rng() & (reg < 6 ? 0xFF : 0x1F));
      b.push_back(value);
    }
  }
  b.resize(size, 0x10);
  return b;
}

// maxChain as quarn-pack's default unless a quicker search will do.
Bytes archiveOf(const Bytes& data, const std::string& name = "song.ym", int maxChain = 256) {
  Bytes archive;
  std::string error;
  EXPECT_TRUE(buildLhaArchive(data.data(), data.size(), name, kLhaDefaultDosTime, archive, error,
                              maxChain))
      << error;
  return archive;
}

// Where the packed data starts: after the member name and the CRC.
size_t dataOffset(const Bytes& archive) { return 24 + archive[21]; }

// Runs the loader's step on an exact-size copy of block, as a load does.
struct Unpacked {
  const uint8_t* result = nullptr;  // none after a refusal (points at nothing kept)
  bool passedThrough = false;       // not an archive: the file is used as it is
  Bytes bytes;                      // the file the loader goes on with
  const char* lastError = nullptr;
  const uint8_t* fileBuffer = nullptr;  // none after a refusal
  uint32_t fileLength = 0;
};

Unpacked unpackThroughPlayer(const Bytes& block) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[block.empty() ? 1 : block.size()]);
  if (!block.empty()) memcpy(copy.get(), block.data(), block.size());
  SongBuffer<uint8_t> unpacked;
  Unpacked u;
  u.lastError = unpackLha(copy.get(), block.size(), unpacked);
  if (u.lastError) {
    EXPECT_TRUE(unpacked.empty()) << "a refusal keeps nothing";
    return u;
  }
  u.passedThrough = unpacked.empty();
  u.bytes = u.passedThrough ? block : Bytes(unpacked.begin(), unpacked.end());
  u.result = u.fileBuffer = copy.get();
  u.fileLength = static_cast<uint32_t>(u.bytes.size());
  return u;
}

int32_t depack(const Bytes& archive, Bytes& out, size_t packedSize = SIZE_MAX) {
  size_t offset = dataOffset(archive);
  uint32_t unpacked = archive[11] | (archive[12] << 8) | (archive[13] << 16) |
                      (static_cast<uint32_t>(archive[14]) << 24);
  uint16_t crc = static_cast<uint16_t>(archive[offset - 2] | (archive[offset - 1] << 8));
  out.assign(unpacked, 0xEE);
  size_t available = archive.size() - offset;
  return depackLh5(archive.data() + offset, static_cast<uint32_t>(std::min(packedSize, available)),
                   unpacked, crc, out.data());
}

// A member whose packed data is exactly the given stream.
Bytes archiveWithStream(const Bytes& stream, const Bytes& expected) {
  Bytes archive = archiveOf(expected, "t");
  archive.resize(dataOffset(archive));
  for (int k = 0; k < 4; ++k) archive[7 + k] = static_cast<uint8_t>(stream.size() >> (8 * k));
  uint8_t sum = 0;
  for (size_t k = 2; k < archive.size(); ++k) sum = static_cast<uint8_t>(sum + archive[k]);
  archive[1] = sum;
  archive.insert(archive.end(), stream.begin(), stream.end());
  archive.push_back(0);
  return archive;
}

Bytes streamOf(const std::vector<Lh5Token>& tokens) {
  Lh5BitWriter w;
  writeLh5Block(w, tokens.data(), tokens.size());
  return w.finish();
}

Bytes literalsOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::vector<Lh5Token> literalTokens(const Bytes& bytes) {
  std::vector<Lh5Token> tokens;
  for (uint8_t b : bytes) tokens.push_back({lh5Literal(b), 0});
  return tokens;
}

bool lhasaPresent() { return system("command -v lhasa >/dev/null 2>&1") == 0; }

// What `lhasa pq` prints for the archive; false when it fails.
bool lhasaPrint(const Bytes& archive, Bytes& out) {
  std::string path = testing::TempDir() + "lha_test_" + std::to_string(getpid()) + ".lha";
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  fwrite(archive.data(), 1, archive.size(), f);
  fclose(f);
  std::string command = "lhasa pq '" + path + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  out.clear();
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.insert(out.end(), chunk, chunk + n);
  int status = pclose(p);
  remove(path.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr int kQuickChain = 16;  // the round trips test the format, not the search

struct RoundTripCase {
  const char* kind;
  size_t size;
};

// Sizes around the window (8 KB), the longest match, the block limit (65,535
// codes) and a few megabytes.
const RoundTripCase kRoundTrips[] = {
    {"random", 1},       {"random", 2},       {"random", 3},        {"random", 257},
    {"random", 8191},    {"random", 8192},    {"random", 8193},     {"random", 140000},
    {"song", 1},         {"song", 300},       {"song", 8191},       {"song", 8192},
    {"song", 8193},      {"song", 145604},    {"song", 3000000},    {"mixed", 4500000},
};

Bytes caseData(const RoundTripCase& c) {
  uint32_t seed = static_cast<uint32_t>(c.size);
  if (strcmp(c.kind, "random") == 0) return randomBytes(c.size, seed);
  if (strcmp(c.kind, "song") == 0) return songLikeBytes(c.size, seed);
  Bytes b = songLikeBytes(c.size / 2, seed);
  Bytes r = randomBytes(c.size / 4, seed);
  b.insert(b.end(), r.begin(), r.end());
  b.resize(c.size, 0);  // a long run of zeros at the end
  return b;
}

// Frequencies in Fibonacci proportion give an unlimited Huffman tree far
// deeper than 16 bits: the packer must limit lengths and the decoder must
// walk its trees past the direct look-ups.
Bytes skewedBytes() {
  Bytes b;
  uint64_t a = 1, c = 1;
  for (int s = 0; s < 26; ++s) {
    for (uint64_t k = 0; k < a; ++k) b.push_back(static_cast<uint8_t>(s * 9 + 1));
    uint64_t next = a + c;
    a = c;
    c = next;
  }
  std::mt19937 rng(7);
  std::shuffle(b.begin(), b.end(), rng);  // few matches: mostly literal codes
  return b;
}

TEST(LhaRoundTrip, OurUnpackerRestoresWhatWePack) {
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    Bytes data = caseData(c);
    Unpacked u = unpackThroughPlayer(archiveOf(data, "song.ym", kQuickChain));
    ASSERT_NE(u.result, nullptr) << u.lastError;
    EXPECT_FALSE(u.passedThrough);
    EXPECT_EQ(u.fileLength, data.size());
    EXPECT_TRUE(u.bytes == data);
  }
}

TEST(LhaRoundTrip, SkewedFrequenciesNeedLengthLimitedCodesAndTreeWalks) {
  Bytes data = skewedBytes();
  Bytes archive = archiveOf(data);
  Unpacked u = unpackThroughPlayer(archive);
  ASSERT_NE(u.result, nullptr) << u.lastError;
  EXPECT_TRUE(u.bytes == data);
  if (!lhasaPresent()) GTEST_SKIP() << "lhasa not installed";
  Bytes printed;
  ASSERT_TRUE(lhasaPrint(archive, printed));
  EXPECT_TRUE(printed == data);
}

TEST(LhaRoundTrip, LhasaReadsWhatWePack) {
  if (!lhasaPresent()) GTEST_SKIP() << "lhasa not installed";
  std::vector<RoundTripCase> cases(std::begin(kRoundTrips), std::end(kRoundTrips));
  cases.push_back({"random", 0});
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    Bytes data = caseData(c);
    Bytes printed;
    ASSERT_TRUE(lhasaPrint(archiveOf(data, "song.ym", kQuickChain), printed));
    EXPECT_TRUE(printed == data);
  }
}

TEST(LhaRoundTrip, EmptyMemberDecodesToNothingButIsNoSong) {
  Bytes archive = archiveOf({});
  EXPECT_EQ(archive.size(), dataOffset(archive) + 1);  // no packed data, closing zero
  Bytes out;
  EXPECT_EQ(depack(archive, out), kLh5Ok);
  Unpacked u = unpackThroughPlayer(archive);
  EXPECT_EQ(u.result, nullptr);
  EXPECT_STREQ(u.lastError, kErrorEmpty);
  EXPECT_EQ(u.fileBuffer, nullptr);
}

TEST(LhaArchive, HeaderFieldsFollowTheLevel0Layout) {
  Bytes data = literalsOf("abcabcabcabc");
  Bytes archive = archiveOf(data, "tune.ym");
  size_t n = 7;
  ASSERT_EQ(archive[21], n);
  EXPECT_EQ(archive[0], 22 + n);
  uint8_t sum = 0;
  for (size_t k = 2; k < 2u + archive[0]; ++k) sum = static_cast<uint8_t>(sum + archive[k]);
  EXPECT_EQ(archive[1], sum);
  EXPECT_EQ(memcmp(archive.data() + 2, "-lh5-", 5), 0);
  uint32_t packedSize = archive[7] | (archive[8] << 8) | (archive[9] << 16) | (archive[10] << 24);
  EXPECT_EQ(packedSize, archive.size() - dataOffset(archive) - 1);
  EXPECT_EQ(archive[11] | (archive[12] << 8), data.size());
  uint32_t stamp = archive[15] | (archive[16] << 8) | (archive[17] << 16) | (archive[18] << 24);
  EXPECT_EQ(stamp, kLhaDefaultDosTime);
  EXPECT_EQ(archive[20], 0);
  EXPECT_EQ(std::string(archive.begin() + 22, archive.begin() + 22 + n), "tune.ym");
  uint16_t crc = lhaCrc16(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(archive[22 + n] | (archive[23 + n] << 8), crc);
  EXPECT_EQ(archive.back(), 0);
  // Same input, same bytes: committed archives regenerate identically.
  EXPECT_TRUE(archiveOf(data, "tune.ym") == archive);
}

TEST(LhaArchive, NamesThatDoNotFitTheHeaderAreRefused) {
  Bytes archive;
  std::string error;
  Bytes data = literalsOf("x");
  EXPECT_TRUE(buildLhaArchive(data.data(), 1, std::string(kLhaMaxNameBytes, 'n'),
                              kLhaDefaultDosTime, archive, error));
  EXPECT_EQ(archive[0], 255);
  EXPECT_FALSE(buildLhaArchive(data.data(), 1, std::string(kLhaMaxNameBytes + 1, 'n'),
                               kLhaDefaultDosTime, archive, error));
  EXPECT_FALSE(buildLhaArchive(data.data(), 1, "", kLhaDefaultDosTime, archive, error));
}

TEST(LhaCrc, MatchesTheCrc16CheckValueAndTheBitwiseDefinition) {
  const char* check = "123456789";
  EXPECT_EQ(lhaCrc16(reinterpret_cast<const uint8_t*>(check), 9), 0xBB3D);
  EXPECT_EQ(lhaCrc16(nullptr, 0), 0);
  // Every length around the eight-byte fold and its tail.
  Bytes data = randomBytes(40, 3);
  for (uint32_t size = 0; size <= data.size(); ++size) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < size; ++i) {
      crc ^= data[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    EXPECT_EQ(lhaCrc16(data.data(), size), crc) << size;
  }
}

// Blocks that are not archives go on unchanged: same buffer, same length.
TEST(LhaUnpack, NonArchivesPassThroughUntouched) {
  struct Case {
    const char* what;
    Bytes block;
  };
  Bytes zeroFirst = archiveOf(literalsOf("song data"));
  zeroFirst[0] = 0;
  Bytes otherMethod = archiveOf(literalsOf("song data"));
  otherMethod[5] = '1';  // -lh1-
  Case cases[] = {
      {"first byte 0 with -lh5- at offset 2", zeroFirst},
      {"another LHA method", otherMethod},
      {"a song file", literalsOf("YM3!abcdefghijklmn")},
      {"one byte", {0x1C}},
      {"six bytes", literalsOf("x-lh5-")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacked u = unpackThroughPlayer(c.block);
    EXPECT_TRUE(u.passedThrough);
    EXPECT_EQ(u.lastError, nullptr);
    EXPECT_EQ(u.fileLength, c.block.size());
    EXPECT_TRUE(u.bytes == c.block);
  }
}

// Every refusal leaves the player without the archive or any output buffer
// (the leak checker of the sanitizer build sees a forgotten one).
TEST(LhaUnpack, RefusalsReleaseTheFileAndNameTheCause) {
  Bytes good = archiveOf(songLikeBytes(5000, 1));
  Bytes level1 = good;
  level1[20] = 1;
  Bytes level2 = good;
  level2[20] = 2;
  Bytes badCrc = good;
  badCrc[dataOffset(good) - 1] ^= 0x80;
  Bytes emptyMember = good;
  emptyMember[11] = emptyMember[12] = emptyMember[13] = emptyMember[14] = 0;
  Bytes longerThanPacked = good;
  longerThanPacked[13] += 1;  // 64 KB more output than the data holds
  struct Case {
    const char* what;
    Bytes block;
    const char* error;
  };
  Case cases[] = {
      {"level 1 header", level1, kErrorLevel},
      {"level 2 header", level2, kErrorLevel},
      {"stored CRC differs", badCrc, kErrorDepack},
      {"unpacked size 0", emptyMember, kErrorEmpty},
      {"unpacked size beyond the packed data", longerThanPacked, kErrorDepack},
      {"header cut inside the level byte", Bytes(good.begin(), good.begin() + 20), kErrorTruncated},
      {"header cut before the CRC", Bytes(good.begin(), good.begin() + 23), kErrorTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacked u = unpackThroughPlayer(c.block);
    EXPECT_EQ(u.result, nullptr);
    EXPECT_EQ(u.fileBuffer, nullptr);
    EXPECT_EQ(u.fileLength, 0u);
    EXPECT_STREQ(u.lastError, c.error);
  }
}

// A level-0 archive whose -lh5- stream is one block of 65,535 codes with a
// single code in every table: single codes take no bits, so seven bytes of
// data would unpack to 65,535 'A's. The header claims statedSize bytes.
Bytes bombArchive(uint32_t statedSize, uint16_t crc = 0) {
  Bytes stream;
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int width) {
    bits = (bits << width) | value;
    count += width;
    while (count >= 8) {
      stream.push_back(static_cast<uint8_t>(bits >> (count - 8)));
      count -= 8;
    }
  };
  put(0xFFFF, 16);           // codes in the block
  put(0, 5), put(0, 5);      // length codes: none counted, the only one is 0
  put(0, 9), put('A', 9);    // character codes: the only one is 'A'
  put(0, 4), put(0, 4);      // position codes: the only one is 0
  put(0, 8 - count % 8);
  Bytes archive = {0, 0, '-', 'l', 'h', '5', '-'};
  for (uint32_t v : {static_cast<uint32_t>(stream.size()), statedSize, 0u}) {
    for (int k = 0; k < 4; ++k) archive.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  archive.push_back(0x20);  // attribute
  archive.push_back(0);     // level
  archive.push_back(1);     // name length
  archive.push_back('x');
  archive.push_back(static_cast<uint8_t>(crc));
  archive.push_back(static_cast<uint8_t>(crc >> 8));
  archive[0] = static_cast<uint8_t>(archive.size() - 2);
  archive.insert(archive.end(), stream.begin(), stream.end());
  return archive;
}

struct LargestAllocation {
  static inline size_t largest = 0;
  static void* allocate(size_t sizeBytes) {
    largest = std::max(largest, sizeBytes);
    return malloc(sizeBytes);
  }
  LargestAllocation() {
    largest = 0;
    songAllocate = allocate;
  }
  ~LargestAllocation() { songAllocate = malloc; }
};

TEST(LhaUnpack, MembersStatedBeyondTheLimitAreRefusedBeforeAnyAllocation) {
  for (uint32_t stated : {4000000000u, kMaxUnpackedBytes + 1}) {
    SCOPED_TRACE(stated);
    LargestAllocation watch;
    Unpacked u = unpackThroughPlayer(bombArchive(stated));
    EXPECT_EQ(u.result, nullptr);
    EXPECT_STREQ(u.lastError, "LHARC Unpacked size too large !");
    EXPECT_EQ(LargestAllocation::largest, 0u);
  }
  // The same stream stating its true size is a valid archive: the size alone
  // is what refuses it above.
  const Bytes letters(65535, 'A');
  Unpacked u = unpackThroughPlayer(bombArchive(65535, lhaCrc16(letters.data(), 65535)));
  ASSERT_EQ(u.lastError, nullptr) << u.lastError;
  EXPECT_TRUE(u.bytes == letters);
}

TEST(LhaUnpack, OutputAllocationFailureReleasesTheArchive) {
  void* (*saved)(size_t) = songAllocate;
  songAllocate = [](size_t) -> void* { return nullptr; };
  Unpacked u = unpackThroughPlayer(archiveOf(songLikeBytes(100, 2)));
  songAllocate = saved;
  EXPECT_EQ(u.result, nullptr);
  EXPECT_EQ(u.fileBuffer, nullptr);
  EXPECT_STREQ(u.lastError, "MALLOC Failed !");
}

TEST(LhaUnpack, ChecksumPackedSizeAndNameFieldsAreNotTrusted) {
  Bytes data = songLikeBytes(3000, 9);
  Bytes archive = archiveOf(data, "abc");
  archive[1] ^= 0x55;  // header checksum
  archive[7] = archive[8] = archive[9] = archive[10] = 0xFF;  // packed size
  archive[22] = 0;  // name
  Unpacked u = unpackThroughPlayer(archive);
  ASSERT_NE(u.result, nullptr) << u.lastError;
  EXPECT_TRUE(u.bytes == data);
}

TEST(LhaDecode, AnyWrongBitOfTheStoredCrcIsReportedAfterTheWholeMember) {
  Bytes data = songLikeBytes(20000, 4);
  Bytes archive = archiveOf(data);
  size_t crcOffset = dataOffset(archive) - 2;
  for (int bit = 0; bit < 16; ++bit) {
    SCOPED_TRACE(bit);
    Bytes bad = archive;
    bad[crcOffset + bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    Bytes out;
    EXPECT_EQ(depack(bad, out), kLh5CrcMismatch);
    EXPECT_TRUE(out == data);  // decoded in full before the comparison
    Unpacked u = unpackThroughPlayer(bad);
    EXPECT_EQ(u.result, nullptr);
    EXPECT_STREQ(u.lastError, kErrorDepack);
  }
}

// A single used code is sent as a count of 0 and the code; decoding it then
// consumes no bits, so a few header bytes yield a whole block.
TEST(LhaDecode, SingleCodeTablesConsumeNoBitsPerCode) {
  struct Case {
    const char* what;
    bool literalBlockFirst;  // a block of one 'z' before the tested one
    std::vector<Lh5Token> tokens;
    Bytes expected;
  };
  Case cases[] = {
      {"one literal", false, std::vector<Lh5Token>(4000, {lh5Literal('A'), 0}), Bytes(4000, 'A')},
      // Only a match of 10 as character code and only position code 0.
      {"one match code and one position code", true,
       std::vector<Lh5Token>(400, {lh5MatchCode(10), 0}), Bytes(4001, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lh5BitWriter w;
    if (c.literalBlockFirst) {
      Lh5Token first{lh5Literal('z'), 0};
      writeLh5Block(w, &first, 1);
    }
    writeLh5Block(w, c.tokens.data(), c.tokens.size());
    Bytes stream = w.finish();
    EXPECT_LE(stream.size(), 16u);
    Bytes out;
    EXPECT_EQ(depack(archiveWithStream(stream, c.expected), out), kLh5Ok);
    EXPECT_TRUE(out == c.expected);
  }
}

TEST(LhaDecode, BlockCountOfZeroIsFollowedByTheNextBlockHeader) {
  Bytes expected = literalsOf("hello hello hello world");
  Lh5BitWriter w;
  // Count 0 and its tables (single-code forms), then a real block.
  w.put(0, 16);
  w.put(0, 5);
  w.put(0, 5);
  w.put(0, 9);
  w.put('Z', 9);
  w.put(0, 4);
  w.put(0, 4);
  std::vector<Lh5Token> tokens = literalTokens(expected);
  writeLh5Block(w, tokens.data(), tokens.size());
  Bytes archive = archiveWithStream(w.finish(), expected);
  Bytes out;
  EXPECT_EQ(depack(archive, out), kLh5Ok);
  EXPECT_TRUE(out == expected);
  if (!lhasaPresent()) GTEST_SKIP() << "lhasa not installed";
  Bytes printed;
  ASSERT_TRUE(lhasaPrint(archive, printed));
  EXPECT_TRUE(printed == expected);
}

// Matches copy front to back from distance + 1 bytes back, so a source that
// overlaps the bytes being written repeats them; checked against a plain
// byte loop for short and long distances, long matches and matches that end
// the output.
TEST(LhaDecode, MatchesRepeatOverlappingSourcesFrontToBack) {
  Bytes prefix = literalsOf("0123456789abcdefghijKLMNOPQRSTUVWXYZ");
  const uint32_t positions[] = {0, 1, 2, 3, 6, 7, 8, 9, 15, 16, 35};
  const uint32_t lengths[] = {3, 5, 7, 8, 9, 16, 17, 255, 256};
  for (uint32_t position : positions) {
    for (uint32_t length : lengths) {
      for (bool endsOutput : {false, true}) {
        SCOPED_TRACE(std::to_string(position) + " " + std::to_string(length) + " " +
                     std::to_string(endsOutput));
        std::vector<Lh5Token> tokens = literalTokens(prefix);
        tokens.push_back({lh5MatchCode(length), static_cast<uint16_t>(position)});
        Bytes expected = prefix;
        for (uint32_t i = 0; i < length; ++i) {
          expected.push_back(expected[expected.size() - position - 1]);
        }
        if (!endsOutput) {  // room behind the match for whole-word copies
          for (uint8_t b : literalsOf("!after the match")) {
            tokens.push_back({lh5Literal(b), 0});
            expected.push_back(b);
          }
        }
        Bytes out;
        EXPECT_EQ(depack(archiveWithStream(streamOf(tokens), expected), out), kLh5Ok);
        EXPECT_TRUE(out == expected);
      }
    }
  }
}

// Hand-made blocks that break one limit of the method and are otherwise
// whole: a decoder that missed the limit would produce the 50 'a's.
TEST(LhaDecode, StreamsBreakingTheMethodsLimitsAreMalformed) {
  // Each table in its single-code form; lengths ignored unless given.
  auto lengthCodes = [](Lh5BitWriter& w) {
    w.put(0, 5);
    w.put(0, 5);
  };
  auto charCodes = [](Lh5BitWriter& w, uint32_t only) {
    w.put(0, 9);
    w.put(only, 9);
  };
  auto positionCodes = [](Lh5BitWriter& w, uint32_t only) {
    w.put(0, 4);
    w.put(only, 4);
  };
  auto zeroLengths = [](Lh5BitWriter& w, int count, bool withInsertion) {
    for (int i = 0; i < count; ++i) {
      w.put(0, 3);
      if (withInsertion && i == 2) w.put(0, 2);
    }
  };
  struct Case {
    const char* what;
    Bytes stream;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto build) {
    Lh5BitWriter w;
    w.put(50, 16);
    build(w);
    cases.push_back({what, w.finish()});
  };
  add("20 length codes", [&](Lh5BitWriter& w) {
    w.put(20, 5);
    zeroLengths(w, 20, true);
    charCodes(w, 'a');
    positionCodes(w, 0);
  });
  add("only length code 19", [&](Lh5BitWriter& w) {
    w.put(0, 5);
    w.put(19, 5);
    charCodes(w, 'a');
    positionCodes(w, 0);
  });
  add("511 character codes", [&](Lh5BitWriter& w) {
    lengthCodes(w);  // only length code 0: one zero length, no bits
    w.put(511, 9);
    positionCodes(w, 0);
  });
  add("only character code 510", [&](Lh5BitWriter& w) {
    lengthCodes(w);
    charCodes(w, 510);
    positionCodes(w, 0);
  });
  add("15 position codes", [&](Lh5BitWriter& w) {
    lengthCodes(w);
    charCodes(w, 'a');
    w.put(15, 4);
    zeroLengths(w, 15, false);
  });
  add("only position code 14", [&](Lh5BitWriter& w) {
    lengthCodes(w);
    charCodes(w, 'a');
    positionCodes(w, 14);
  });
  add("a length code longer than 16 bits", [&](Lh5BitWriter& w) {
    w.put(1, 5);
    w.put(7, 3);
    w.put(0x3FF, 10);  // 7 + 10
    w.put(0, 1);
    charCodes(w, 'a');
    positionCodes(w, 0);
  });
  add("a match before the start of the output", [&](Lh5BitWriter& w) {
    lengthCodes(w);
    charCodes(w, lh5MatchCode(3));
    positionCodes(w, 0);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes expected(50, 'a');
    Bytes out;
    EXPECT_EQ(depack(archiveWithStream(c.stream, expected), out), kLh5Malformed);
  }
}

// A run of zero lengths reaching past the counted entries ends with them:
// the entries behind are zero anyway.
TEST(LhaDecode, ZeroRunPastTheCountedLengthsStopsAtTheirEnd) {
  Lh5BitWriter w;
  w.put(50, 16);
  w.put(0, 5);
  w.put(2, 5);     // only length code: "20 + 9 bits zeros", no bits per code
  w.put(510, 9);   // all 510 character-code lengths...
  w.put(489, 9);   // ...a run of 509 zeros
  w.put(100, 9);   // ...and one of 120 that ends after one
  w.put(0, 4);
  w.put(0, 4);
  // Every length is 0: each character code is literal 0 and takes no bits.
  Bytes expected(50, 0);
  Bytes out;
  EXPECT_EQ(depack(archiveWithStream(w.finish(), expected), out), kLh5Ok);
  EXPECT_TRUE(out == expected);
}

// Cut anywhere, an archive is refused: by the header checks or because the
// decoder ran out of packed data. Nothing is read past the cut (the
// sanitizer build checks that, as the copies are exactly as long as the cut).
TEST(LhaDecode, ArchivesCutAtEveryLengthAreRefused) {
  Bytes data = songLikeBytes(3000, 5);
  data.insert(data.end(), 300, 0);  // long matches near the end
  Bytes archive = archiveOf(data);
  size_t end = archive.size() - 1;  // without the closing zero
  for (size_t cut = 7; cut < end; ++cut) {
    SCOPED_TRACE(cut);
    Unpacked u = unpackThroughPlayer(Bytes(archive.begin(), archive.begin() + cut));
    ASSERT_EQ(u.result, nullptr);
    std::string error = u.lastError;
    EXPECT_TRUE(error == kErrorTruncated || error == kErrorDepack) << error;
  }
  Unpacked whole = unpackThroughPlayer(Bytes(archive.begin(), archive.begin() + end));
  ASSERT_NE(whole.result, nullptr);
  EXPECT_TRUE(whole.bytes == data);

  // Running out of packed data is malformed, not merely a wrong CRC. Random
  // bytes pack to literals only, so the zero bits past a cut decode quietly.
  Bytes literals = randomBytes(20000, 5);
  Bytes literalArchive = archiveOf(literals);
  size_t packedSize = literalArchive.size() - dataOffset(literalArchive) - 1;
  for (size_t cut = 0; cut < packedSize; cut += 997) {
    SCOPED_TRACE(cut);
    Bytes out;
    EXPECT_EQ(depack(literalArchive, out, cut), kLh5Malformed);
  }
}

// Damage anywhere in the packed data is either refused or (in a padding bit)
// harmless; it never reads or writes outside the buffers.
TEST(LhaDecode, CorruptPackedBytesAreRefusedOrHarmless) {
  Bytes data = songLikeBytes(4000, 6);
  Bytes archive = archiveOf(data);
  for (size_t i = dataOffset(archive); i + 1 < archive.size(); ++i) {
    for (uint8_t flip : {0x01, 0x10, 0xFF}) {
      Bytes bad = archive;
      bad[i] ^= flip;
      Bytes out;
      int32_t result = depack(bad, out);
      if (result == kLh5Ok) {
        EXPECT_TRUE(out == data) << i;
      } else {
        EXPECT_TRUE(result == kLh5CrcMismatch || result == kLh5Malformed);
      }
    }
  }
}

TEST(LhaDecode, DecoderStateDoesNotCarryOverBetweenCalls) {
  // A failed decode in the middle of a block, then a good one.
  Bytes first = songLikeBytes(30000, 11);
  Bytes second = randomBytes(20000, 12);
  Bytes archive1 = archiveOf(first);
  Bytes archive2 = archiveOf(second);
  Bytes out;
  EXPECT_EQ(depack(archive1, out, (archive1.size() - dataOffset(archive1)) / 2), kLh5Malformed);
  EXPECT_EQ(depack(archive2, out), kLh5Ok);
  EXPECT_TRUE(out == second);
}

#ifdef QUARN_PACK_BINARY
struct Tool {
  int status = -1;
  std::string err;
};

Tool runPack(const std::string& args) {
  std::string errPath = testing::TempDir() + "quarn_pack_err_" + std::to_string(getpid());
  std::string command = std::string(QUARN_PACK_BINARY) + " " + args + " 2>'" + errPath + "'";
  Tool t;
  int status = system(command.c_str());
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  FILE* f = fopen(errPath.c_str(), "rb");
  if (f != nullptr) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) t.err.append(buf, n);
    fclose(f);
  }
  remove(errPath.c_str());
  return t;
}

Bytes readAll(const std::string& path) {
  Bytes b;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return b;
}

TEST(QuarnPack, WritesTheSameArchiveAsTheLibraryAndNeverOverwritesUnasked) {
  std::string dir = testing::TempDir() + "quarn_pack_" + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::string input = dir + "/tune.ym";
  std::string output = dir + "/tune.lha";
  Bytes data = songLikeBytes(20000, 8);
  FILE* f = fopen(input.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);

  Tool first = runPack("'" + input + "' -o '" + output + "'");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(readAll(output) == archiveOf(data, "tune.ym"));  // name = base name

  Tool again = runPack("'" + input + "' -o '" + output + "' --name other.ym");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("error: ", 0), 0u) << again.err;
  EXPECT_TRUE(readAll(output) == archiveOf(data, "tune.ym"));

  Tool forced = runPack("-q --force --name other.ym -o '" + output + "' -- '" + input + "'");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(readAll(output) == archiveOf(data, "other.ym"));

  const std::string usage[] = {"", "--bogus '" + input + "' -o '" + dir + "/b.lha'", "'" + input + "'",
                               "'" + input + "' '" + input + "' --name x -o '" + dir + "/d.lha'"};
  for (const std::string& args : usage) {
    SCOPED_TRACE(args);
    Tool bad = runPack(args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("error: ", 0), 0u) << bad.err;
  }
  Tool missing = runPack("'" + dir + "/missing' -o '" + dir + "/c.lha'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: ", 0), 0u) << missing.err;
  // A name out of range is a usage error like any other, and says the range.
  Tool longName = runPack("'" + input + "' -o '" + dir + "/n.lha' --name " + std::string(234, 'n'));
  EXPECT_EQ(longName.status, 2);
  EXPECT_NE(longName.err.find("1 to 233 bytes"), std::string::npos) << longName.err;
  EXPECT_NE(access((dir + "/n.lha").c_str(), F_OK), 0) << "nothing written";
  EXPECT_EQ(runPack("--version >/dev/null").status, 0);
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(QuarnPack, PacksSeveralFilesInOrderListsThemAndUsesStandardInputAndOutput) {
  std::string dir = testing::TempDir() + "quarn_pack_many_" + std::to_string(getpid());
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  const Bytes first = songLikeBytes(9000, 3);
  const Bytes second = randomBytes(500, 4);
  auto put = [&](const std::string& name, const Bytes& data) {
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  };
  put("one.ym", first);
  put("two.bin", second);
  // The second member comes from standard input; the archive goes to standard output.
  Tool packed = runPack("'" + dir + "/one.ym' - -o - <'" + dir + "/two.bin' >'" + dir + "/both.lha'");
  ASSERT_EQ(packed.status, 0) << packed.err;
  Bytes expected = archiveOf(first, "one.ym");
  expected.pop_back();
  Bytes member = archiveOf(second, "stdin");
  expected.insert(expected.end(), member.begin(), member.end());
  EXPECT_TRUE(readAll(dir + "/both.lha") == expected);

  // Our loader plays the first member.
  const Bytes both = readAll(dir + "/both.lha");
  quarn_player* player = quarn_player_new(44100);
  ASSERT_EQ(quarn_player_load(player, both.data(), both.size()), 1) << quarn_player_last_error(player);
  quarn_info info{};
  ASSERT_EQ(quarn_player_info(player, &info), 1);
  EXPECT_EQ(info.frames, (9000 - 4) / 14);
  quarn_player_free(player);

  Tool listed = runPack("--list '" + dir + "/both.lha' >'" + dir + "/list.txt'");
  ASSERT_EQ(listed.status, 0) << listed.err;
  Bytes listing = readAll(dir + "/list.txt");
  std::string text(listing.begin(), listing.end());
  EXPECT_NE(text.find(" 9000  -lh5-"), std::string::npos) << text;
  EXPECT_LT(text.find("one.ym"), text.find("stdin")) << text;
  EXPECT_NE(text.find(" 500  -lh5-"), std::string::npos) << text;
  Tool notArchive = runPack("--list '" + dir + "/two.bin' >/dev/null");
  EXPECT_EQ(notArchive.status, 1);
  EXPECT_NE(notArchive.err.find("not an LHA archive"), std::string::npos) << notArchive.err;

  if (lhasaPresent()) {
    for (const auto& [name, data] : {std::pair{"one.ym", first}, std::pair{"stdin", second}}) {
      SCOPED_TRACE(name);
      std::string out = dir + "/lhasa_" + name;
      ASSERT_EQ(system(("lhasa pq '" + dir + "/both.lha' " + name + " >'" + out + "'").c_str()), 0);
      EXPECT_TRUE(readAll(out) == data);
    }
  }

  // Larger than a song may be: refused before it is read (a sparse file).
  ASSERT_EQ(system(("truncate -s 5G '" + dir + "/huge.ym'").c_str()), 0);
  Tool huge = runPack("'" + dir + "/huge.ym' -o '" + dir + "/huge.lha'");
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("too large"), std::string::npos) << huge.err;
  Tool folder = runPack("'" + dir + "' -o '" + dir + "/folder.lha'");
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("is a directory"), std::string::npos) << folder.err;
  ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}
#endif

}  // namespace

namespace {

using songbuild::lhaArchive;
using songbuild::lhaEntry;
using songbuild::LhaMember;

bool anySong(const uint8_t* file, size_t size) { return hasSongSignature(file, size); }

struct Lenient {
  const char* error = nullptr;
  Bytes bytes;  // empty: passed through
  std::string name;
};

Lenient unpackLenient(const Bytes& block) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[block.empty() ? 1 : block.size()]);
  if (!block.empty()) memcpy(copy.get(), block.data(), block.size());
  SongBuffer<uint8_t> unpacked;
  Lenient l;
  l.error = unpackLhaLenient(copy.get(), block.size(), anySong, unpacked, l.name);
  if (l.error) {
    EXPECT_TRUE(unpacked.empty()) << "a refusal keeps nothing";
  }
  l.bytes.assign(unpacked.begin(), unpacked.end());
  return l;
}

// A song and a text, each at every level and method the lenient reader takes.
struct LevelCase {
  const char* name;
  LhaMember member;
};

std::vector<LevelCase> levelCases(const Bytes& data) {
  const Bytes packed = packLh5(data.data(), data.size(), kQuickChain);
  std::vector<LevelCase> cases;
  for (int level : {0, 1, 2}) {
    for (const char* method : {"-lh5-", "-lh0-"}) {
      LhaMember m = lhaEntry(level, method, "dir/tune.ym", method[3] == '5' ? packed : data, data);
      cases.push_back({"", m});
    }
  }
  LhaMember nameInBase = lhaEntry(1, "-lh5-", "base.ym", packed, data);
  nameInBase.nameInExtension = false;
  nameInBase.headerCrc = false;
  cases.push_back({"", nameInBase});
  LhaMember padded = lhaEntry(0, "-lh5-", "pad.ym", packed, data);
  padded.level0Extension = {'U', 0x12, 0x34};
  cases.push_back({"", padded});
  return cases;
}

}  // namespace

TEST(LhaLenient, LhasaAndTheLenientReaderAgreeOnEveryLevelAndMethod) {
  const Bytes song = songLikeBytes(5000, 7);
  for (const LevelCase& c : levelCases(song)) {
    const LhaMember& m = c.member;
    SCOPED_TRACE("level " + std::to_string(m.level) + " " + m.method + " " + m.name);
    const Bytes archive = lhaArchive({m});
    if (lhasaPresent()) {
      Bytes printed;
      ASSERT_TRUE(lhasaPrint(archive, printed)) << "lhasa takes the archive the test built";
      EXPECT_TRUE(printed == song);
    }
    const Lenient l = unpackLenient(archive);
    ASSERT_EQ(l.error, nullptr) << l.error;
    EXPECT_TRUE(l.bytes == song);
    EXPECT_EQ(l.name, m.name) << "from the extended header where there is one";
  }
}

TEST(LhaLenient, TheFirstMemberThatIsASongIsTaken) {
  const Bytes song = songLikeBytes(3000, 3);
  const Bytes other = songLikeBytes(2000, 4);
  const Bytes text = {'n', 'o', 't', 'e', 's'};
  const Bytes textPacked = packLh5(text.data(), text.size());
  const Bytes songPacked = packLh5(song.data(), song.size());
  // A level-1 text member before the song: its packed size counts its
  // extended headers, so the song is found only if they are subtracted.
  const Lenient afterText = unpackLenient(
      lhaArchive({lhaEntry(1, "-lh5-", "notes.txt", textPacked, text),
                  lhaEntry(2, "-lh5-", "song.ym", songPacked, song),
                  lhaEntry(0, "-lh0-", "other.ym", other, other)}));
  ASSERT_EQ(afterText.error, nullptr) << afterText.error;
  EXPECT_TRUE(afterText.bytes == song);
  EXPECT_EQ(afterText.name, "song.ym");

  // No song: the first member goes on, to be refused as no song.
  const Lenient noSong = unpackLenient(
      lhaArchive({lhaEntry(0, "-lh0-", "a.txt", text, text), lhaEntry(1, "-lh0-", "b.txt", text, text)}));
  EXPECT_EQ(noSong.error, nullptr);
  EXPECT_TRUE(noSong.bytes == text);
  // Members of other methods are stepped over; an archive of nothing else
  // passes through as no archive, as the exact reader takes it.
  const Lenient skipped = unpackLenient(
      lhaArchive({lhaEntry(2, "-lh6-", "x.ym", {1, 2, 3}, {1, 2, 3}), lhaEntry(1, "-lh0-", "s.ym", song, song)}));
  EXPECT_TRUE(skipped.bytes == song);
  const Lenient otherMethod = unpackLenient(lhaArchive({lhaEntry(1, "-lh6-", "x.ym", {1, 2}, {1, 2})}));
  EXPECT_EQ(otherMethod.error, nullptr);
  EXPECT_TRUE(otherMethod.bytes.empty());
  // A first member that is empty is refused as the exact reader refuses it.
  EXPECT_STREQ(unpackLenient(lhaArchive({lhaEntry(2, "-lh0-", "e.ym", {}, {})})).error,
               "LHARC Member is empty !");
  // Trailing bytes that are no header end the walk.
  Bytes trailing = lhaArchive({lhaEntry(0, "-lh0-", "a.txt", text, text)});
  trailing.back() = 'x';
  trailing.insert(trailing.end(), 40, 'y');
  EXPECT_EQ(unpackLenient(trailing).error, nullptr);
}

TEST(LhaLenient, TakesWhateverTheExactReaderTakes) {
  // The exact reader reads neither the header size (but for 0) nor the
  // packed size of a level-0 header; wrong ones must not fail the lenient one.
  const Bytes song = songLikeBytes(4000, 9);
  Bytes archive = lhaArchive({lhaEntry(0, "-lh5-", "s.ym", packLh5(song.data(), song.size()), song)});
  archive[0] = 3;
  for (int k = 0; k < 4; ++k) archive[7 + k] = 0;
  ASSERT_EQ(unpackThroughPlayer(archive).lastError, nullptr);
  const Lenient l = unpackLenient(archive);
  ASSERT_EQ(l.error, nullptr) << l.error;
  EXPECT_TRUE(l.bytes == song);
}

TEST(LhaLenient, DamagedHeadersAndMembersAreRefusedWithTheirCause) {
  const Bytes song = songLikeBytes(3000, 5);
  const Bytes packed = packLh5(song.data(), song.size());
  const Bytes level2 = lhaArchive({lhaEntry(2, "-lh5-", "s.ym", packed, song)});
  const Bytes stored = lhaArchive({lhaEntry(1, "-lh0-", "s.ym", song, song)});
  struct Case {
    const char* name;
    Bytes archive;
    const char* error;
  };
  std::vector<Case> cases;
  for (size_t at : {size_t{7}, size_t{15}, size_t{33}}) {  // packed size, time, the name
    Bytes b = level2;
    b[at] ^= 0x01;
    cases.push_back({"a header byte changed under the header CRC", b, "LHARC Header CRC error !"});
  }
  Bytes level3 = level2;
  level3[20] = 3;
  cases.push_back({"level 3", level3, "LHARC Header must be 0 !"});
  Bytes chainPastHeader = level2;
  chainPastHeader[24] = 0xF0;  // the first extended header's size
  cases.push_back({"extended headers past the header", chainPastHeader, "LHARC Header truncated !"});
  Bytes shortHeader = level2;
  shortHeader[0] = 20;
  shortHeader[1] = 0;
  cases.push_back({"level-2 header size below its fields", shortHeader, "LHARC Header truncated !"});
  cases.push_back({"cut inside the header", Bytes(level2.begin(), level2.begin() + 30),
                   "LHARC Header truncated !"});
  Bytes storedCrc = stored;
  storedCrc[storedCrc.size() - 100] ^= 0x20;
  cases.push_back({"-lh0- data changed", storedCrc, "LHARC Member CRC error !"});
  cases.push_back({"-lh0- data cut", Bytes(stored.begin(), stored.end() - 50),
                   "LHARC Member truncated !"});
  cases.push_back({"-lh5- data cut", Bytes(level2.begin(), level2.end() - 50),
                   "LH5 Depacking Error !"});
  Bytes tooLarge = lhaArchive({lhaEntry(0, "-lh5-", "s.ym", packed, song)});
  for (int k = 0; k < 4; ++k) tooLarge[11 + k] = static_cast<uint8_t>((kMaxUnpackedBytes + 1) >> (8 * k));
  cases.push_back({"stated beyond the limit", tooLarge, "LHARC Unpacked size too large !"});
  for (const Case& c : cases) {
    EXPECT_STREQ(unpackLenient(c.archive).error, c.error) << c.name;
  }
  // Cut at every length: refused or passed through, never read past the end.
  for (size_t n = 0; n < level2.size() - 1; n += (n < 64 ? 1 : 97)) {
    const Lenient l = unpackLenient(Bytes(level2.begin(), level2.begin() + n));
    EXPECT_TRUE(l.error != nullptr || l.bytes.empty()) << n;
  }
}
