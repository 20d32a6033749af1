// LHA -lh5- unpacking: the level-0 archive header of a song file and the
// decoder. The decoder writes straight into the caller's output buffer, which
// doubles as the 8 KB dictionary; codes are found by direct 12-bit (characters)
// and 8-bit (positions, length codes) look-ups with short tree walks beyond.
#include "songfile/lha.h"

#include <cstdint>
#include <cstring>
#include <new>


namespace {

using namespace lh5;
constexpr int kCharLookupBits = 12;
constexpr int kPositionLookupBits = 8;
constexpr int kTreeSize = 2 * kCharCodes - 1;
constexpr uint32_t kMatchBias = 253;  // match length = code - 253


// Slice k holds the CRC of a byte followed by k zero bytes, so eight bytes
// fold in one step. Built at compile time: the CRC stays re-entrant.
struct CrcSlices {
  uint16_t t[8][256];
};

constexpr CrcSlices makeCrcSlices() {
  CrcSlices s{};
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t c = v;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    s.t[0][v] = static_cast<uint16_t>(c);
  }
  for (int k = 1; k < 8; ++k) {
    for (int v = 0; v < 256; ++v) {
      uint16_t prev = s.t[k - 1][v];
      s.t[k][v] = static_cast<uint16_t>((prev >> 8) ^ s.t[0][prev & 0xFF]);
    }
  }
  return s;
}

constexpr CrcSlices kCrc = makeCrcSlices();

// MSB-first reader over the packed bytes. The window holds the unread bits at
// its top; past the end of the data it reads zero bits, and `consumedBits`
// tells whether a decode used any of them.
struct BitReader {
  const uint8_t* data;
  size_t size;
  size_t pos;       // next byte to load; may run past size (zeros)
  uint64_t window;  // unread bits, most significant first
  int count;        // valid bits in window

  // Leaves at least 56 valid bits.
  inline void refill() {
    if (pos + 8 <= size) {
      uint64_t v;
      memcpy(&v, data + pos, 8);
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) v = __builtin_bswap64(v);
      window |= v >> count;
      pos += static_cast<size_t>(63 - count) >> 3;
      count |= 56;
    } else {
      while (count <= 56) {
        uint64_t b = pos < size ? data[pos] : 0;
        window |= b << (56 - count);
        ++pos;
        count += 8;
      }
    }
  }
  inline uint32_t peek(int n) const { return static_cast<uint32_t>(window >> (64 - n)); }
  inline void consume(int n) {
    window <<= n;
    count -= n;
  }
  // n from 1 to 16.
  inline uint32_t get(int n) {
    refill();
    uint32_t v = peek(n);
    consume(n);
    return v;
  }
  uint64_t consumedBits() const { return static_cast<uint64_t>(pos) * 8 - count; }
  bool overrun() const { return consumedBits() > static_cast<uint64_t>(size) * 8; }
};

enum CodesResult { kBlockDone, kOutputFull, kBadMatch };

// The decoder's tables, one set per depackLh5 call (on its stack), so that
// separate calls share nothing.
struct Decoder {
  uint8_t charLengths[kCharCodes];
  uint8_t positionLengths[kLengthCodes];  // length codes, then position codes
  uint16_t charTable[1 << kCharLookupBits];
  uint16_t positionTable[1 << kPositionLookupBits];
  uint16_t treeLeft[kTreeSize];
  uint16_t treeRight[kTreeSize];
  uint16_t blockCodesLeft;

  uint32_t walkTree(uint32_t value, uint32_t limit, uint64_t window, int lookupBits) const;
  bool buildTable(int symbolCount, const uint8_t* lengths, int bits, uint16_t* table,
                  int nodeLimit);
  bool readShortLengths(BitReader& r, int symbolCount, int countBits, int specialIndex);
  bool readCharLengths(BitReader& r);
  bool readBlockTables(BitReader& r);
  CodesResult decodeCodes(BitReader& reader, uint8_t* const output, uint8_t*& outPos,
                          uint8_t* const end);
};

// Follows tree links for the bits after the first lookupBits of the window
// until the value is a code (below limit).
inline uint32_t Decoder::walkTree(uint32_t value, uint32_t limit, uint64_t window,
                                  int lookupBits) const {
  uint64_t mask = uint64_t{1} << (63 - lookupBits);
  while (value >= limit) {
    value = (window & mask) ? treeRight[value] : treeLeft[value];
    mask >>= 1;
  }
  return value;
}

// Canonical code assignment (by length, then symbol) into a direct table of
// 2^bits entries plus tree nodes numbered from symbolCount up to nodeLimit.
// An incomplete set leaves entries at code 0 and an over-full one stops at the
// end of the code space; the CRC check catches either. Fails only when the
// nodes would not fit.
bool Decoder::buildTable(int symbolCount, const uint8_t* lengths, int bits, uint16_t* table,
                         int nodeLimit) {
  memset(table, 0, sizeof(uint16_t) << bits);
  uint32_t code = 0;
  int nextNode = symbolCount;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    for (int s = 0; s < symbolCount; ++s) {
      if (lengths[s] != len) continue;
      if (len <= bits) {
        uint32_t start = code >> (kMaxCodeBits - bits);
        uint32_t n = 1u << (bits - len);
        for (uint32_t i = 0; i < n; ++i) table[start + i] = static_cast<uint16_t>(s);
      } else {
        uint16_t* link = &table[code >> (kMaxCodeBits - bits)];
        for (int depth = bits; depth < len; ++depth) {
          if (*link < symbolCount) {
            if (nextNode >= nodeLimit) return false;
            treeLeft[nextNode] = 0;
            treeRight[nextNode] = 0;
            *link = static_cast<uint16_t>(nextNode++);
          }
          bool one = (code >> (kMaxCodeBits - 1 - depth)) & 1;
          link = one ? &treeRight[*link] : &treeLeft[*link];
        }
        *link = static_cast<uint16_t>(s);
      }
      code += 1u << (kMaxCodeBits - len);
      if (code >= (1u << kMaxCodeBits)) return true;
    }
  }
  return true;
}

// Lengths of the length codes (specialIndex 3) or of the position codes
// (specialIndex -1) into positionLengths, then positionTable.
bool Decoder::readShortLengths(BitReader& r, int symbolCount, int countBits, int specialIndex) {
  uint32_t m = r.get(countBits);
  if (m > static_cast<uint32_t>(symbolCount)) return false;
  if (m == 0) {
    uint32_t only = r.get(countBits);
    if (only >= static_cast<uint32_t>(symbolCount)) return false;
    memset(positionLengths, 0, sizeof positionLengths);
    for (uint16_t& e : positionTable) e = static_cast<uint16_t>(only);
    return true;
  }
  int i = 0;
  while (i < static_cast<int>(m)) {
    r.refill();
    int len = static_cast<int>(r.peek(3));
    if (len == 7) {
      // A 7 grows by one per following 1 bit; longer than 16 is never valid.
      uint64_t inverted = ~(r.window << 3);
      int ones = inverted ? __builtin_clzll(inverted) : 64;
      if (ones > kMaxCodeBits - 7) return false;
      len += ones;
      r.consume(len - 3);
    } else {
      r.consume(3);
    }
    positionLengths[i++] = static_cast<uint8_t>(len);
    if (i == specialIndex) {
      uint32_t zeros = r.get(2);
      while (zeros-- > 0) positionLengths[i++] = 0;
    }
  }
  for (; i < kLengthCodes; ++i) positionLengths[i] = 0;
  return buildTable(symbolCount, positionLengths, kPositionLookupBits, positionTable, kCharCodes);
}

bool Decoder::readCharLengths(BitReader& r) {
  uint32_t m = r.get(kCharCountBits);
  if (m > kCharCodes) return false;
  if (m == 0) {
    uint32_t only = r.get(kCharCountBits);
    if (only >= kCharCodes) return false;
    memset(charLengths, 0, sizeof charLengths);
    for (uint16_t& e : charTable) e = static_cast<uint16_t>(only);
    return true;
  }
  uint32_t i = 0;
  while (i < m) {
    r.refill();
    uint32_t c = positionTable[r.peek(kPositionLookupBits)];
    if (c >= kLengthCodes) c = walkTree(c, kLengthCodes, r.window, kPositionLookupBits);
    r.consume(positionLengths[c]);
    if (c > 2) {
      charLengths[i++] = static_cast<uint8_t>(c - 2);
      continue;
    }
    uint32_t run = c == 0 ? 1 : c == 1 ? r.get(4) + 3 : r.get(kCharCountBits) + 20;
    // A run past the counted entries only repeats the zeros that follow them.
    if (run > m - i) run = m - i;
    memset(charLengths + i, 0, run);
    i += run;
  }
  memset(charLengths + i, 0, kCharCodes - i);
  return buildTable(kCharCodes, charLengths, kCharLookupBits, charTable, kTreeSize);
}

bool Decoder::readBlockTables(BitReader& r) {
  return readShortLengths(r, kLengthCodes, kLengthCountBits, 3) && readCharLengths(r) &&
         readShortLengths(r, kPositionCodes, kPositionCountBits, -1);
}

// Copies a match of length bytes from distance + 1 back; the source may
// overlap the bytes being written, which then repeat.
inline uint8_t* copyMatch(uint8_t* out, uint8_t* end, uint32_t distance, uint32_t length) {
  const uint8_t* src = out - distance - 1;
  size_t room = static_cast<size_t>(end - out);
  if (distance >= 7 && room >= length + 8) {
    // Source at least 8 bytes behind: whole words never read unwritten bytes.
    // May write up to 7 bytes past the match, all inside the output.
    for (uint32_t i = 0; i < length; i += 8) memcpy(out + i, src + i, 8);
    return out + length;
  }
  if (length > room) length = static_cast<uint32_t>(room);  // damaged data: CRC decides
  for (uint32_t i = 0; i < length; ++i) out[i] = src[i];
  return out + length;
}

// Decodes the codes of the current block into out until the block or the
// output ends. Works on a private copy of the reader so that the stores into
// the output cannot alias its state.
CodesResult Decoder::decodeCodes(BitReader& reader, uint8_t* const output, uint8_t*& outPos,
                                 uint8_t* const end) {
  BitReader r = reader;
  uint8_t* out = outPos;
  uint32_t left = blockCodesLeft;
  CodesResult result = kBlockDone;
  while (left != 0) {
    --left;
    r.refill();  // 56 bits: enough for a character code and a whole match
    uint32_t c = charTable[r.peek(kCharLookupBits)];
    if (c >= kCharCodes) c = walkTree(c, kCharCodes, r.window, kCharLookupBits);
    r.consume(charLengths[c]);
    if (c < 256) {
      *out++ = static_cast<uint8_t>(c);
      if (out == end) {
        result = kOutputFull;
        break;
      }
      continue;
    }

    uint32_t p = positionTable[r.peek(kPositionLookupBits)];
    if (p >= kPositionCodes) p = walkTree(p, kPositionCodes, r.window, kPositionLookupBits);
    r.consume(positionLengths[p]);
    uint32_t distance = p;
    if (p >= 2) {
      distance = (1u << (p - 1)) | r.peek(static_cast<int>(p - 1));
      r.consume(static_cast<int>(p - 1));
    }
    if (static_cast<size_t>(out - output) <= distance) {
      result = kBadMatch;  // reaches before the start of the output
      break;
    }
    out = copyMatch(out, end, distance, c - kMatchBias);
    if (out == end) {
      result = kOutputFull;
      break;
    }
  }
  reader = r;
  outPos = out;
  blockCodesLeft = static_cast<uint16_t>(left);
  return result;
}

}  // namespace

uint16_t lhaCrc16(const uint8_t* data, uint32_t size) { return lhaCrc16Update(0, data, size); }

uint16_t lhaCrc16Update(uint16_t crc16, const uint8_t* data, uint32_t size) {
  uint32_t crc = crc16;
  while (size >= 8) {
    uint64_t v;
    memcpy(&v, data, 8);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
    v ^= crc;
    crc = kCrc.t[7][v & 0xFF] ^ kCrc.t[6][(v >> 8) & 0xFF] ^ kCrc.t[5][(v >> 16) & 0xFF] ^
          kCrc.t[4][(v >> 24) & 0xFF] ^ kCrc.t[3][(v >> 32) & 0xFF] ^
          kCrc.t[2][(v >> 40) & 0xFF] ^ kCrc.t[1][(v >> 48) & 0xFF] ^ kCrc.t[0][v >> 56];
    data += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ kCrc.t[0][(crc ^ *data++) & 0xFF];
  return static_cast<uint16_t>(crc);
}

int32_t depackLh5(const uint8_t* packed, uint32_t packedSize, uint32_t unpackedSize,
                  uint16_t storedCrc, uint8_t* output) {
  if (unpackedSize == 0) return storedCrc == 0 ? kLh5Ok : kLh5CrcMismatch;
  const int32_t result = decodeLh5(packed, packedSize, unpackedSize, output);
  if (result != kLh5Ok) return result;
  return lhaCrc16(output, unpackedSize) == storedCrc ? kLh5Ok : kLh5CrcMismatch;
}

int32_t decodeLh5(const uint8_t* packed, uint32_t packedSize, uint32_t unpackedSize,
                  uint8_t* output) {
  if (unpackedSize == 0) return kLh5Ok;
  if (packed == nullptr) packedSize = 0;

  BitReader r{packed, packedSize, 0, 0, 0};
  Decoder d;
  uint8_t* out = output;
  CodesResult result = kBlockDone;
  while (result == kBlockDone) {
    d.blockCodesLeft = 0;
    while (d.blockCodesLeft == 0) {
      // Headers past the end would read zero bits forever.
      if (r.overrun()) return kLh5Malformed;
      d.blockCodesLeft = static_cast<uint16_t>(r.get(16));
      if (!d.readBlockTables(r)) return kLh5Malformed;
    }
    result = d.decodeCodes(r, output, out, output + unpackedSize);
  }
  if (result == kBadMatch || r.overrun()) return kLh5Malformed;
  return kLh5Ok;
}

namespace {

constexpr uint32_t kMethodOffset = 2;
constexpr uint32_t kPackedSizeOffset = 7;
constexpr uint32_t kUnpackedSizeOffset = 11;
constexpr uint32_t kLevelOffset = 20;
constexpr uint32_t kNameLengthOffset = 21;
constexpr uint32_t kNameOffset = 22;
constexpr uint32_t kLevel2CrcOffset = 21;
constexpr uint32_t kLevel2FirstExtensionOffset = 24;

// Extended header types read; the others are skipped by their size.
constexpr uint8_t kExtensionHeaderCrc = 0x00;
constexpr uint8_t kExtensionFileName = 0x01;

uint32_t readLittleEndian32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t readLittleEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// "-lh?-": a member header's method, whatever the level.
bool hasLhaMethod(const uint8_t* p, size_t sizeBytes) {
  return sizeBytes > kLevelOffset && memcmp(p + kMethodOffset, "-lh", 3) == 0 &&
         p[kMethodOffset + 4] == '-';
}

// One member's header as the lenient reader takes it, at any level.
struct MemberHeader {
  char method[5];
  uint32_t unpackedSize = 0;
  uint16_t crc = 0;
  size_t dataOffset = 0;  // from the header's start
  size_t dataSize = 0;    // the packed data alone
  std::string name;
};

// Follows a chain of extended headers from offset `at` of the header at p
// (headerSize bytes readable), the first of firstSize bytes. Returns the
// offset after the chain, or 0 when it does not fit; *crcAt is the offset of
// a header CRC's data, 0 without one.
size_t readExtensions(const uint8_t* p, size_t headerSize, size_t at, uint32_t firstSize,
                      MemberHeader& header, size_t* crcAt) {
  *crcAt = 0;
  for (uint32_t size = firstSize; size != 0;) {
    // A type and the next size at the least.
    if (size < 3 || headerSize - at < size) return 0;
    const uint8_t* ext = p + at;
    if (ext[0] == kExtensionHeaderCrc && size >= 5) *crcAt = at + 1;
    if (ext[0] == kExtensionFileName) {
      header.name.assign(reinterpret_cast<const char*>(ext + 1), size - 3);
    }
    at += size;
    size = readLittleEndian16(p + at - 2);
  }
  return at;
}

// A header of level 0, 1 or 2 at p, with sizeBytes readable. A header CRC in
// an extended header is checked over the whole header.
const char* readMemberHeader(const uint8_t* p, size_t sizeBytes, MemberHeader& header) {
  if (!hasLhaMethod(p, sizeBytes)) return kErrLhaTruncated;
  memcpy(header.method, p + kMethodOffset, 5);
  const uint8_t level = p[kLevelOffset];
  if (level > 2) return kErrLhaLevel;
  if (sizeBytes <= kNameLengthOffset) return kErrLhaTruncated;
  const uint32_t packedSize = readLittleEndian32(p + kPackedSizeOffset);
  header.unpackedSize = readLittleEndian32(p + kUnpackedSizeOffset);

  size_t headerEnd = 0;
  size_t crcAt = 0;
  uint64_t extensionBytes = 0;
  if (level == 2) {
    headerEnd = readLittleEndian16(p);
    const size_t chainStart = kLevel2FirstExtensionOffset + 2;
    if (headerEnd < chainStart || headerEnd > sizeBytes) return kErrLhaTruncated;
    header.crc = readLittleEndian16(p + kLevel2CrcOffset);
    const size_t chainEnd =
        readExtensions(p, headerEnd, chainStart, readLittleEndian16(p + kLevel2FirstExtensionOffset), header, &crcAt);
    // Some writers pad the header by a byte after the chain.
    if (chainEnd == 0 || chainEnd > headerEnd) return kErrLhaTruncated;
  } else {
    const uint32_t nameLength = p[kNameLengthOffset];
    // The base header: the name, the CRC and, at level 1, the OS id and the
    // size of the first extended header in its last two bytes.
    const size_t least = kNameOffset + nameLength + (level == 1 ? 5 : 2);
    // A level-0 header size too small for the name is not trusted, as the
    // exact reader trusts none: the data then follows the CRC.
    const size_t stated = size_t{p[0]} + 2;
    const size_t baseEnd = level == 0 && stated < least ? least : stated;
    if (baseEnd < least || baseEnd > sizeBytes) return kErrLhaTruncated;
    header.name.assign(reinterpret_cast<const char*>(p + kNameOffset), nameLength);
    header.crc = readLittleEndian16(p + kNameOffset + nameLength);
    headerEnd = baseEnd;
    if (level == 1) {
      headerEnd = readExtensions(p, sizeBytes, baseEnd, readLittleEndian16(p + baseEnd - 2),
                                 header, &crcAt);
      if (headerEnd == 0) return kErrLhaTruncated;
      // Level 1 counts the extended headers in the packed size.
      extensionBytes = headerEnd - baseEnd;
      if (extensionBytes > packedSize) return kErrLhaTruncated;
    }
  }
  if (crcAt != 0) {
    const uint16_t stored = readLittleEndian16(p + crcAt);
    uint16_t crc = lhaCrc16(p, static_cast<uint32_t>(crcAt));
    const uint8_t zeros[2] = {0, 0};
    crc = lhaCrc16Update(crc, zeros, 2);
    crc = lhaCrc16Update(crc, p + crcAt + 2, static_cast<uint32_t>(headerEnd - crcAt - 2));
    if (crc != stored) return kErrLhaHeaderCrc;
  }
  header.dataOffset = headerEnd;
  header.dataSize = packedSize - extensionBytes;
  return nullptr;
}

// Unpacks the member whose header is at p (sizeBytes readable) into out.
const char* unpackMember(const uint8_t* p, size_t sizeBytes, const MemberHeader& header,
                         SongBuffer<uint8_t>& out) {
  const size_t available = sizeBytes - header.dataOffset;
  const uint8_t* data = p + header.dataOffset;
  try {
    out.resize(header.unpackedSize);
  } catch (const std::bad_alloc&) {
    return kErrLhaMalloc;
  }
  if (memcmp(header.method, "-lh0-", 5) == 0) {
    if (available < header.unpackedSize) return kErrLhaMemberTruncated;
    memcpy(out.data(), data, header.unpackedSize);
    if (lhaCrc16(out.data(), header.unpackedSize) != header.crc) return kErrLhaMemberCrc;
    return nullptr;
  }
  // As the exact reader does, the decoder may read on to the end of the
  // file whatever the packed size says: it stops when the output is full,
  // and the CRC tells whether the data was whole.
  if (available > UINT32_MAX ||
      depackLh5(data, static_cast<uint32_t>(available), header.unpackedSize, header.crc,
                out.data()) != kLh5Ok) {
    return kErrLhaDepack;
  }
  return nullptr;
}

}  // namespace

bool startsLikeShortLhaHeader(const uint8_t* file, size_t sizeBytes) {
  if (file == nullptr || sizeBytes <= kMethodOffset || sizeBytes > kLevelOffset) return false;
  const char method[] = "-lh?-";
  for (size_t i = 0; i < 5 && kMethodOffset + i < sizeBytes; i++) {
    if (method[i] != '?' && file[kMethodOffset + i] != method[i]) return false;
  }
  return true;
}

const char* unpackLha(const uint8_t* file, size_t sizeBytes, SongBuffer<uint8_t>& unpacked,
                      std::string* memberName) {
  unpacked.clear();
  const uint8_t* p = file;
  if (p == nullptr || sizeBytes < kMethodOffset + 5 || p[0] == 0 ||
      memcmp(p + kMethodOffset, "-lh5-", 5) != 0) {
    return nullptr;
  }
  if (sizeBytes <= kLevelOffset) return kErrLhaTruncated;
  if (p[kLevelOffset] != 0) return kErrLhaLevel;
  if (sizeBytes <= kNameLengthOffset) return kErrLhaTruncated;
  const uint32_t nameLength = p[kNameLengthOffset];
  const uint32_t dataOffset = kNameOffset + nameLength + 2;
  if (sizeBytes < dataOffset) return kErrLhaTruncated;

  // An empty member could be no song, and a zero-length buffer invites reads
  // past its end further on. The stated size is checked before anything is
  // allocated for it: a few packed bytes can claim gigabytes.
  const uint32_t unpackedSize = readLittleEndian32(p + kUnpackedSizeOffset);
  if (unpackedSize == 0) return kErrLhaEmpty;
  if (unpackedSize > kMaxUnpackedBytes) return kErrLhaTooLarge;
  try {
    unpacked.resize(unpackedSize);
  } catch (const std::bad_alloc&) {
    return kErrLhaMalloc;
  }

  const uint8_t* crcField = p + kNameOffset + nameLength;
  const uint16_t storedCrc = static_cast<uint16_t>(crcField[0] | (crcField[1] << 8));
  const size_t packedSize = sizeBytes - dataOffset;
  if (packedSize > UINT32_MAX ||
      depackLh5(p + dataOffset, static_cast<uint32_t>(packedSize), unpackedSize, storedCrc,
                unpacked.data()) != kLh5Ok) {
    unpacked.clear();
    unpacked.shrink_to_fit();
    return kErrLhaDepack;
  }
  if (memberName) memberName->assign(reinterpret_cast<const char*>(p + kNameOffset), nameLength);
  return nullptr;
}

namespace {

// The walk over an archive's members that the lenient reader and the member
// calls share: each header in turn. visit(at, left, header, stop) returns a
// refusal text, or nullptr and whether to stop.
template <class Visit>
const char* walkMembers(const uint8_t* p, size_t sizeBytes, Visit visit) {
  if (p == nullptr || !hasLhaMethod(p, sizeBytes)) return nullptr;
  // A first byte of 0 ends an archive; level 2 keeps its header size's low
  // byte off 0 for that.
  const bool level2 = p[kLevelOffset] == 2;
  if (level2 ? readLittleEndian16(p) == 0 : p[0] == 0) return nullptr;
  size_t offset = 0;
  for (int32_t index = 0; offset < sizeBytes && p[offset] != 0; ++index) {
    const uint8_t* at = p + offset;
    const size_t left = sizeBytes - offset;
    // What follows the last member need not be a header.
    if (index > 0 && !hasLhaMethod(at, left)) break;
    MemberHeader header;
    if (const char* error = readMemberHeader(at, left, header)) return error;
    bool stop = false;
    if (const char* error = visit(at, left, header, stop)) return error;
    if (stop || header.dataSize > left - header.dataOffset) break;
    offset += header.dataOffset + header.dataSize;
  }
  return nullptr;
}

}  // namespace

const char* unpackLhaLenient(const uint8_t* file, size_t sizeBytes,
                             bool (*isSong)(const uint8_t*, size_t),
                             SongBuffer<uint8_t>& unpacked, std::string& memberName) {
  unpacked.clear();
  memberName.clear();
  SongBuffer<uint8_t> first;  // the first member, when no member is a song
  std::string firstName;
  const char* firstError = nullptr;
  uint64_t unpackedTotal = 0;
  int32_t index = 0;
  bool found = false;
  const char* error =
      walkMembers(file, sizeBytes, [&](const uint8_t* at, size_t left, MemberHeader& header, bool& stop) -> const char* {
        const bool isFirst = index++ == 0;
        const bool readable =
            memcmp(header.method, "-lh5-", 5) == 0 || memcmp(header.method, "-lh0-", 5) == 0;
        if (!readable) return nullptr;
        if (header.unpackedSize == 0) {
          if (isFirst) firstError = kErrLhaEmpty;
          return nullptr;
        }
        // Every member unpacked counts against the one limit, so that many
        // small archives cannot add up to more work than one large one.
        unpackedTotal += header.unpackedSize;
        if (unpackedTotal > kMaxUnpackedBytes) return kErrLhaTooLarge;
        SongBuffer<uint8_t> out;
        if (const char* failed = unpackMember(at, left, header, out)) return failed;
        if (isSong(out.data(), out.size())) {
          unpacked.swap(out);
          memberName = std::move(header.name);
          found = stop = true;
        } else if (isFirst) {
          first.swap(out);
          firstName = std::move(header.name);
        }
        return nullptr;
      });
  if (error) return error;
  if (found) return nullptr;
  if (firstError) return firstError;
  // No member is a song: the first goes on to be refused as the exact reader
  // would refuse it; one of another method passes the file through.
  unpacked.swap(first);
  memberName = std::move(firstName);
  return nullptr;
}

int32_t countLhaMembers(const uint8_t* file, size_t sizeBytes) {
  int32_t count = 0;
  const char* error = walkMembers(file, sizeBytes, [&](const uint8_t*, size_t, const MemberHeader&, bool&) {
    count++;
    return static_cast<const char*>(nullptr);
  });
  return error ? 0 : count;
}

const char* findLhaSongMembers(const uint8_t* file, size_t sizeBytes, bool (*isSong)(const uint8_t*, size_t),
                               int32_t wanted, std::vector<std::string>* names, SongBuffer<uint8_t>* unpacked,
                               std::string* memberName) {
  if (unpacked) unpacked->clear();
  int32_t songs = 0;
  uint64_t unpackedTotal = 0;
  bool found = false;
  const char* error =
      walkMembers(file, sizeBytes, [&](const uint8_t* at, size_t left, MemberHeader& header, bool& stop) -> const char* {
        const bool readable =
            memcmp(header.method, "-lh5-", 5) == 0 || memcmp(header.method, "-lh0-", 5) == 0;
        if (!readable || header.unpackedSize == 0) return nullptr;
        unpackedTotal += header.unpackedSize;
        if (unpackedTotal > kMaxUnpackedBytes) return kErrLhaTooLarge;
        SongBuffer<uint8_t> out;
        if (const char* failed = unpackMember(at, left, header, out)) return failed;
        if (!isSong(out.data(), out.size())) return nullptr;
        if (names) names->push_back(header.name);
        if (songs++ == wanted) {
          if (unpacked) unpacked->swap(out);
          if (memberName) *memberName = std::move(header.name);
          found = stop = true;
        }
        return nullptr;
      });
  if (error) {
    if (unpacked) unpacked->clear();
    return error;
  }
  return wanted >= 0 && !found ? kErrLhaNoMember : nullptr;
}
