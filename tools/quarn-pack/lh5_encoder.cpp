/*
 * Turns a byte buffer into an -lh5- stream. packLh5 parses the input with a hash-chain Matcher
 * into literal and match tokens and cuts them into blocks of at most 65535; writeLh5Block gives
 * each block its own Huffman tables and writes its codes through an Lh5BitWriter. Code lengths
 * come from a heap-built Huffman tree, clamped to kMaxCodeBits and repaired into a complete code,
 * and canonical codes are then assigned in the decoder's order. buildLhaArchive wraps the stream
 * in a level-0 header with checksum and CRC-16 and adds the closing zero byte.
 */
#include "tools/quarn-pack/lh5_encoder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>
#include <utility>

#include "songfile/lha.h"

namespace {

using namespace lh5;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 256;
// Matches reach at most 8192 bytes back; prev is indexed by position modulo this power of two.
constexpr int kWindowBytes = 8192;
// A block's code count goes out in 16 bits, which caps a block at this many tokens.
constexpr size_t kMaxBlockCodes = 65535;
constexpr int kGoodMatch = 32;   // shorter search for a better match than this
constexpr int kNiceMatch = 192;  // long enough: stop searching
constexpr int kLazyMatch = 64;   // longer matches are taken without a look ahead

// Huffman code lengths limited to kMaxCodeBits. Fewer than two used symbols
// get no lengths: the caller writes those tables in their single-code form.
void buildCodeLengths(const uint32_t* freq, int n, uint8_t* lengths) {
  std::fill(lengths, lengths + n, 0);
  std::vector<int> used;
  for (int s = 0; s < n; ++s) {
    if (freq[s] != 0) used.push_back(s);
  }
  if (used.size() < 2) return;

  using Item = std::pair<uint64_t, int>;  // weight, node (ties broken by node)
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  // Leaves 0..n-1 are the symbols and internal nodes are numbered from n upward, so 2 * n slots
  // hold every node.
  std::vector<int> parent(2 * n, -1);
  // Pairs compare weight first, then node number, so equal weights merge in a fixed order and the
  // tree is deterministic.
  for (int s : used) heap.push({freq[s], s});
  int nextNode = n;
  while (heap.size() > 1) {
    Item a = heap.top();
    heap.pop();
    Item b = heap.top();
    heap.pop();
    parent[a.second] = nextNode;
    parent[b.second] = nextNode;
    heap.push({a.first + b.first, nextNode++});
  }
  // Internal nodes are numbered in creation order, so parents come later.
  std::vector<int> depth(2 * n, 0);
  // The root is nextNode - 1 and keeps depth 0; walking down from nextNode - 2 reads each parent's
  // depth after it has been set.
  for (int node = nextNode - 2; node >= n; --node) depth[node] = depth[parent[node]] + 1;

  int countAt[kMaxCodeBits + 1] = {};
  // A leaf sits one level below its parent; leaves deeper than kMaxCodeBits are counted at
  // kMaxCodeBits.
  for (int s : used) countAt[std::min(depth[parent[s]] + 1, kMaxCodeBits)]++;
  // Clamping made the code over-full; move leaves down until it fits exactly.
  uint32_t kraft = 0;
  // Kraft sum scaled by 1 << kMaxCodeBits: a leaf of length len adds 1 << (kMaxCodeBits - len),
  // and a complete prefix code sums to exactly 1 << kMaxCodeBits.
  for (int len = 1; len <= kMaxCodeBits; ++len) kraft += countAt[len] << (kMaxCodeBits - len);
  while (kraft > (1u << kMaxCodeBits)) {
    // Removing one leaf at the longest length lowers the sum by 1; splitting one shorter leaf into
    // two one level down keeps the sum and restores the leaf count, so each pass lowers kraft by
    // exactly 1.
    countAt[kMaxCodeBits]--;
    for (int len = kMaxCodeBits - 1; len > 0; --len) {
      if (countAt[len] != 0) {
        countAt[len]--;
        countAt[len + 1] += 2;
        break;
      }
    }
    kraft--;
  }

  // Shortest codes to the most frequent symbols.
  std::sort(used.begin(), used.end(), [&](int a, int b) {
    return freq[a] != freq[b] ? freq[a] > freq[b] : a < b;
  });
  size_t k = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    // countAt still totals used.size(), so k walks every used symbol exactly once.
    for (int i = 0; i < countAt[len]; ++i) lengths[used[k++]] = static_cast<uint8_t>(len);
  }
}

// Canonical codes, as the decoder assigns them: by length, then by symbol.
void assignCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  // code holds the next code left-aligned in kMaxCodeBits bits; each code of length len advances
  // it by 1 << (kMaxCodeBits - len) and shifting right keeps its top len bits. Lengths 1, 2, 2
  // give binary 0, 10 and 11. Symbols of length 0 get no code.
  uint32_t code = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    for (int s = 0; s < n; ++s) {
      if (lengths[s] != len) continue;
      codes[s] = static_cast<uint16_t>(code >> (kMaxCodeBits - len));
      code += 1u << (kMaxCodeBits - len);
    }
  }
}

// The table size that is sent: one past the last nonzero length, so trailing zero lengths are
// never written.
int usedCount(const uint8_t* lengths, int n) {
  int m = n;
  while (m > 0 && lengths[m - 1] == 0) --m;
  return m;
}

// Returns the symbol when exactly one count is nonzero, and -1 when none or several are.
int singleUsedSymbol(const uint32_t* freq, int n) {
  int found = -1;
  for (int s = 0; s < n; ++s) {
    if (freq[s] == 0) continue;
    if (found >= 0) return -1;
    found = s;
  }
  return found;
}

// A table with one code (or none): count 0 and the code itself.
void writeSingleCode(Lh5BitWriter& w, int countBits, int symbol) {
  // A count of 0 tells the reader that the table is just the symbol that follows, in a field of
  // the same width.
  w.put(0, countBits);
  w.put(static_cast<uint32_t>(symbol), countBits);
}

// Lengths of the length codes or of the position codes: 3 bits, and a 7 is
// followed by one 1 bit per extra unit and a closing 0.
void writeShortLengths(Lh5BitWriter& w, const uint8_t* lengths, int n, int countBits,
                       int specialIndex) {
  int m = usedCount(lengths, n);
  w.put(static_cast<uint32_t>(m), countBits);
  int i = 0;
  while (i < m) {
    int len = lengths[i++];
    if (len < 7) {
      w.put(static_cast<uint32_t>(len), 3);
    } else {
      w.put(7, 3);
      // len - 7 one bits then a zero: a length of 9 goes out as 111, 11, 0.
      w.put((1u << (len - 7)) - 1, len - 7);
      w.put(0, 1);
    }
    // Only the length-code table passes a specialIndex (3): after its third length, a 2-bit count
    // skips up to three zero lengths.
    if (i == specialIndex) {
      int zeros = 0;
      while (zeros < 3 && i + zeros < m && lengths[i + zeros] == 0) ++zeros;
      w.put(static_cast<uint32_t>(zeros), 2);
      i += zeros;
    }
  }
}

// Walks the character-code lengths as length codes: 0 = one zero, 1 = 3..18
// zeros (4 bits), 2 = 20..531 zeros (9 bits), k >= 3 = length k - 2.
template <typename Emit>
void forEachLengthCode(const uint8_t* charLengths, int m, Emit emit) {
  int i = 0;
  while (i < m) {
    if (charLengths[i] != 0) {
      // A nonzero character length L is sent as length code L + 2.
      emit(charLengths[i] + 2, 0, 0);
      ++i;
      continue;
    }
    int run = 0;
    while (i + run < m && charLengths[i + run] == 0) ++run;
    i += run;
    // Runs of 1 or 2 zeros use single-zero codes; 19 is split into one single zero plus an 18-zero
    // code (1 with 15), since code 2 starts at 20; a run of 25 is code 2 with 5 in 9 bits.
    if (run <= 2) {
      for (int k = 0; k < run; ++k) emit(0, 0, 0);
    } else if (run <= 18) {
      emit(1, static_cast<uint32_t>(run - 3), 4);
    } else if (run == 19) {
      emit(0, 0, 0);
      emit(1, 15, 4);
    } else {
      emit(2, static_cast<uint32_t>(run - 20), 9);
    }
  }
}

int positionCode(uint32_t position) {
  // Number of significant bits: 0 for 0, 1 for 1, 2 for 2..3, and 13 for 8191.
  return position == 0 ? 0 : 32 - __builtin_clz(position);
}

// Bytes that a and b have in common, up to limit; eight at a time.
inline int matchLength(const uint8_t* a, const uint8_t* b, int limit) {
  int len = 0;
  while (len + 8 <= limit) {
    uint64_t x, y;
    memcpy(&x, a + len, 8);
    memcpy(&y, b + len, 8);
    if (x != y) {
      // On a little-endian host the lowest set bit of x ^ y lies in the first differing byte; on
      // other hosts the byte loop below finds it.
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) return len + (__builtin_ctzll(x ^ y) >> 3);
      break;
    }
    len += 8;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

// head maps a kHashBits-bit hash of the next three bytes to the newest position inserted with it;
// prev links each position to the one inserted before it under the same hash, kept for the last
// kWindowBytes positions only. Positions must be inserted in increasing order for the chains to
// run newest first.
struct Matcher {
  static constexpr int kHashBits = 15;
  std::vector<int64_t> head = std::vector<int64_t>(1 << kHashBits, -1);
  std::vector<int64_t> prev = std::vector<int64_t>(kWindowBytes, -1);
  const uint8_t* data;
  size_t size;
  int maxChain;

  static uint32_t hash(const uint8_t* p) {
    uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
    // Multiplicative hash: the top kHashBits bits of the product become the bucket.
    return (v * 2654435761u) >> (32 - kHashBits);
  }
  void insert(size_t i) {
    // hash reads three bytes, so positions with fewer than kMinMatch bytes left are never
    // inserted.
    if (i + kMinMatch > size) return;
    uint32_t h = hash(data + i);
    prev[i & (kWindowBytes - 1)] = head[h];
    head[h] = static_cast<int64_t>(i);
  }
  // Longest match at i (0 when under kMinMatch); nearest wins among equals.
  // With a match of `have` bytes in hand, a quarter of the chain will do.
  int find(size_t i, uint32_t& position, int have = 0) const {
    if (i + kMinMatch > size) return 0;
    int limit = static_cast<int>(std::min<size_t>(kMaxMatch, size - i));
    int best = 0;
    // When the caller already has a match of kGoodMatch or more, only a quarter of the chain (at
    // least 1) is searched.
    int chain = have >= kGoodMatch ? (maxChain + 3) / 4 : maxChain;
    for (int64_t j = head[hash(data + i)]; j >= 0 && chain-- > 0;
         j = prev[j & (kWindowBytes - 1)]) {
      size_t distance = i - static_cast<size_t>(j);
      // Chains run newest first, so the first candidate outside the window ends the walk; distance
      // 8192 is the farthest allowed and is coded as position 8191.
      if (distance > kWindowBytes) break;
      const uint8_t* a = data + i;
      const uint8_t* b = data + j;
      // A candidate that differs at byte best cannot beat the current best, so it is skipped
      // without a full compare.
      if (b[best] != a[best]) continue;
      int len = matchLength(a, b, limit);
      if (len > best) {
        best = len;
        position = static_cast<uint32_t>(distance - 1);
        // Stop once the match fills the limit or reaches kNiceMatch; a later, farther candidate
        // could only tie.
        if (len >= std::min(limit, kNiceMatch)) break;
      }
    }
    return best >= kMinMatch ? best : 0;
  }
};

}  // namespace

void Lh5BitWriter::put(uint32_t value, int bits) {
  if (bits == 0) return;
  // The bits == 32 case avoids shifting 1u by 32. pending_ keeps fewer than 8 bits between calls,
  // so adding 32 more still fits in 64 bits.
  pending_ = (pending_ << bits) | (value & (bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1));
  pendingBits_ += bits;
  while (pendingBits_ >= 8) {
    pendingBits_ -= 8;
    // Whole bytes are taken from the top of the pending bits, oldest bits first.
    bytes_.push_back(static_cast<uint8_t>(pending_ >> pendingBits_));
  }
}

std::vector<uint8_t> Lh5BitWriter::finish() {
  // Pads with zeros up to the byte boundary, which put then flushes.
  if (pendingBits_ > 0) put(0, 8 - pendingBits_);
  pending_ = 0;
  return std::move(bytes_);
}

void writeLh5Block(Lh5BitWriter& w, const Lh5Token* tokens, size_t count) {
  uint32_t charFreq[kCharCodes] = {};
  uint32_t positionFreq[kPositionCodes] = {};
  for (size_t i = 0; i < count; ++i) {
    // Every token counts toward the character table; only match codes (256 and up) carry a
    // position.
    charFreq[tokens[i].code]++;
    if (tokens[i].code >= 256) positionFreq[positionCode(tokens[i].position)]++;
  }
  uint8_t charLengths[kCharCodes];
  uint16_t charCodes[kCharCodes] = {};
  buildCodeLengths(charFreq, kCharCodes, charLengths);
  assignCodes(charLengths, kCharCodes, charCodes);
  uint8_t positionLengths[kPositionCodes];
  uint16_t positionCodes[kPositionCodes] = {};
  buildCodeLengths(positionFreq, kPositionCodes, positionLengths);
  assignCodes(positionLengths, kPositionCodes, positionCodes);

  w.put(static_cast<uint32_t>(count), 16);

  int onlyChar = singleUsedSymbol(charFreq, kCharCodes);
  if (onlyChar >= 0) {
    // With one character code, the length-code table names code 0 and the character table names
    // that code, so charLengths stays all zero and each token costs no bits below.
    writeSingleCode(w, kLengthCountBits, 0);
    writeSingleCode(w, kCharCountBits, onlyChar);
  } else {
    int m = usedCount(charLengths, kCharCodes);
    uint32_t lengthFreq[kLengthCodes] = {};
    // First pass over the character lengths only counts length codes, so their table is built
    // before the second pass writes them.
    forEachLengthCode(charLengths, m, [&](int code, uint32_t, int) { lengthFreq[code]++; });
    int onlyLength = singleUsedSymbol(lengthFreq, kLengthCodes);
    uint8_t lengthLengths[kLengthCodes];
    uint16_t lengthCodes[kLengthCodes] = {};
    buildCodeLengths(lengthFreq, kLengthCodes, lengthLengths);
    assignCodes(lengthLengths, kLengthCodes, lengthCodes);
    if (onlyLength >= 0) {
      writeSingleCode(w, kLengthCountBits, onlyLength);
    } else {
      writeShortLengths(w, lengthLengths, kLengthCodes, kLengthCountBits, 3);
    }
    w.put(static_cast<uint32_t>(m), kCharCountBits);
    forEachLengthCode(charLengths, m, [&](int code, uint32_t extra, int extraBits) {
      w.put(lengthCodes[code], lengthLengths[code]);
      w.put(extra, extraBits);
    });
  }

  int onlyPosition = singleUsedSymbol(positionFreq, kPositionCodes);
  bool anyPosition = std::any_of(positionFreq, positionFreq + kPositionCodes,
                                 [](uint32_t f) { return f != 0; });
  // No matches at all, or a single position code in use, both go out as a single-code table (code
  // 0 when none is used).
  if (!anyPosition || onlyPosition >= 0) {
    writeSingleCode(w, kPositionCountBits, anyPosition ? onlyPosition : 0);
  } else {
    // -1: the position table has no zero-run skip.
    writeShortLengths(w, positionLengths, kPositionCodes, kPositionCountBits, -1);
  }

  for (size_t i = 0; i < count; ++i) {
    uint16_t c = tokens[i].code;
    // For a single-code table the length is 0, and put writes nothing.
    w.put(charCodes[c], charLengths[c]);
    if (c < 256) continue;
    uint32_t position = tokens[i].position;
    int p = positionCode(position);
    w.put(positionCodes[p], positionLengths[p]);
    // Codes 0 and 1 are exact; code p >= 2 covers 2^(p-1)..2^p - 1 and is followed by the low p -
    // 1 bits. Position 100 has p = 7 and extra 100 - 64 = 36 in 6 bits.
    if (p >= 2) w.put(position - (1u << (p - 1)), p - 1);
  }
}

std::vector<uint8_t> packLh5(const uint8_t* data, size_t size, int maxChain) {
  Lh5BitWriter writer;
  // A chain of at least 1 keeps find looking at one candidate.
  Matcher matcher{.data = data, .size = size, .maxChain = std::max(maxChain, 1)};
  std::vector<Lh5Token> block;
  block.reserve(kMaxBlockCodes);
  // Blocks are flushed as they fill; an empty input emits no tokens, so no block is written and
  // finish returns no bytes.
  auto emit = [&](uint16_t code, uint32_t position) {
    block.push_back({code, static_cast<uint16_t>(position)});
    if (block.size() == kMaxBlockCodes) {
      writeLh5Block(writer, block.data(), block.size());
      block.clear();
    }
  };

  // Greedy parse with one step of lazy evaluation: a longer match at the next
  // byte wins over the current one.
  size_t i = 0;
  uint32_t position = 0;
  // length always holds the match found at i, carried between iterations so each position is
  // searched once for its own match.
  int length = matcher.find(i, position);
  while (i < size) {
    if (length == 0) {
      emit(lh5Literal(data[i]), 0);
      matcher.insert(i++);
      length = matcher.find(i, position);
      continue;
    }
    // i goes into the chains before i + 1 is searched, so it is a candidate for the look ahead.
    matcher.insert(i);
    uint32_t nextPosition = 0;
    // Matches of kLazyMatch or more are taken at once; passing length shortens the look-ahead
    // chain once it reaches kGoodMatch.
    int nextLength = length < kLazyMatch ? matcher.find(i + 1, nextPosition, length) : 0;
    // Only a strictly longer match at i + 1 wins; on a tie the current match is kept.
    if (nextLength > length) {
      emit(lh5Literal(data[i]), 0);
      ++i;
      length = nextLength;
      position = nextPosition;
      continue;
    }
    emit(lh5MatchCode(static_cast<uint32_t>(length)), position);
    // i was inserted above; the rest of the matched bytes are inserted so later searches can reach
    // them.
    for (size_t k = 1; k < static_cast<size_t>(length); ++k) matcher.insert(i + k);
    i += static_cast<size_t>(length);
    length = matcher.find(i, position);
  }
  if (!block.empty()) writeLh5Block(writer, block.data(), block.size());
  return writer.finish();
}

bool buildLhaArchive(const uint8_t* data, size_t size, const std::string& name, uint32_t dosTime,
                     std::vector<uint8_t>& archive, std::string& error, int maxChain) {
  if (name.empty() || name.size() > kLhaMaxNameBytes) {
    error = "member name must be 1 to " + std::to_string(kLhaMaxNameBytes) + " bytes";
    return false;
  }
  // Packed and unpacked sizes go into 32-bit header fields.
  if (size > 0xFFFFFFFFu) {
    error = "input larger than 4 GB - 1 bytes";
    return false;
  }
  std::vector<uint8_t> packed = packLh5(data, size, maxChain);
  if (packed.size() > 0xFFFFFFFFu) {
    error = "packed data larger than 4 GB - 1 bytes";
    return false;
  }
  // The CRC covers the unpacked input.
  uint16_t crc = lhaCrc16(data, static_cast<uint32_t>(size));

  auto put32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) archive.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  archive.clear();
  // 24 header bytes (size, checksum, method, three 32-bit fields, attribute, level, name length,
  // CRC) plus the name, the packed data and the closing zero.
  archive.reserve(24 + name.size() + packed.size() + 1);
  // The size byte counts from offset 2, so 22 + name; kLhaMaxNameBytes keeps that within one byte.
  archive.push_back(static_cast<uint8_t>(22 + name.size()));  // header size, from offset 2
  archive.push_back(0);  // checksum, filled in below
  const char* method = "-lh5-";
  archive.insert(archive.end(), method, method + 5);
  put32(static_cast<uint32_t>(packed.size()));
  put32(static_cast<uint32_t>(size));
  put32(dosTime);
  archive.push_back(0x20);  // attribute: archive
  archive.push_back(0);     // header level
  archive.push_back(static_cast<uint8_t>(name.size()));
  archive.insert(archive.end(), name.begin(), name.end());
  archive.push_back(static_cast<uint8_t>(crc));
  archive.push_back(static_cast<uint8_t>(crc >> 8));
  uint8_t checksum = 0;
  // Checksum: byte sum modulo 256 of the 22 + name bytes that the size byte counts, from offset 2
  // through the CRC.
  for (size_t k = 2; k < archive.size(); ++k) checksum = static_cast<uint8_t>(checksum + archive[k]);
  archive[1] = checksum;
  archive.insert(archive.end(), packed.begin(), packed.end());
  archive.push_back(0);  // end of archive
  return true;
}
