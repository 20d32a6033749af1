// LHA -lh5- decoding (LZSS over an 8 KB window, static Huffman codes per
// block) with the archive's CRC-16. Re-entrant: each call has its own tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "songfile/song.h"

// The -lh5- method's alphabets and field widths, shared by decoder and packer.
namespace lh5 {
inline constexpr int kCharCodes = 510;    // 256 literals + match lengths 3..256
inline constexpr int kLengthCodes = 19;   // alphabet of the character-code lengths
inline constexpr int kPositionCodes = 14;
inline constexpr int kLengthCountBits = 5;
inline constexpr int kCharCountBits = 9;
inline constexpr int kPositionCountBits = 4;
inline constexpr int kMaxCodeBits = 16;
}  // namespace lh5

inline constexpr int32_t kLh5Ok = 0;
inline constexpr int32_t kLh5CrcMismatch = -1;
inline constexpr int32_t kLh5Malformed = -2;

// Decodes unpackedSize bytes into output (which must hold that many) from the
// packedSize bytes at packed; never reads past packed + packedSize nor writes
// past output + unpackedSize. Returns kLh5Ok, kLh5CrcMismatch, or
// kLh5Malformed for a table count or code length beyond the method's limits,
// a match reaching before the output's start, or packed data that runs out.
// An unpackedSize of 0 writes nothing and is kLh5Ok when storedCrc is 0.
int32_t depackLh5(const uint8_t* packed, uint32_t packedSize, uint32_t unpackedSize,
                  uint16_t storedCrc, uint8_t* output);

// depackLh5 for a stream stored without a CRC (VTX payloads): kLh5Ok or
// kLh5Malformed, with the same bounds.
int32_t decodeLh5(const uint8_t* packed, uint32_t packedSize, uint32_t unpackedSize,
                  uint8_t* output);

// CRC-16 of LHA: reflected polynomial 0xA001, initial value 0.
uint16_t lhaCrc16(const uint8_t* data, uint32_t size);
// The same CRC carried on over size more bytes.
uint16_t lhaCrc16Update(uint16_t crc, const uint8_t* data, uint32_t size);

// Refusal texts of unpackLha. Kept exactly as spelt: callers compare them.
inline constexpr const char* kErrLhaLevel = "LHARC Header must be 0 !";
inline constexpr const char* kErrLhaMalloc = "MALLOC Failed !";
inline constexpr const char* kErrLhaDepack = "LH5 Depacking Error !";
inline constexpr const char* kErrLhaTruncated = "LHARC Header truncated !";
inline constexpr const char* kErrLhaEmpty = "LHARC Member is empty !";
inline constexpr const char* kErrLhaTooLarge = "LHARC Unpacked size too large !";
// Only the lenient reader gives these.
inline constexpr const char* kErrLhaHeaderCrc = "LHARC Header CRC error !";
inline constexpr const char* kErrLhaMemberCrc = "LHARC Member CRC error !";
inline constexpr const char* kErrLhaMemberTruncated = "LHARC Member truncated !";
// A song member asked for by its number that the archive does not hold.
inline constexpr const char* kErrLhaNoMember = "LHARC Member not found !";

// Largest unpacked member accepted.
inline constexpr uint32_t kMaxUnpackedBytes = kMaxSongBytes;

// A song file packed in a level-0 LHA archive with an -lh5- member: unpacks
// the member into unpacked (through songAllocate) and returns nullptr. A file
// that is no such archive leaves unpacked empty and also returns nullptr. A
// damaged archive, an empty member or one stated larger than
// kMaxUnpackedBytes returns one of the texts above, with unpacked empty and
// nothing allocated for the stated size.
// *memberName, when given, gets the member's name.
const char* unpackLha(const uint8_t* file, size_t sizeBytes, SongBuffer<uint8_t>& unpacked,
                      std::string* memberName = nullptr);

// Whether sizeBytes are too few to hold a member header's level but start as
// one does ("-lh" and what of the method is there at offset 2).
bool startsLikeShortLhaHeader(const uint8_t* file, size_t sizeBytes);

// As unpackLha, for archives other writers make: headers of level 0, 1 or 2
// (extended headers read: the file name, and a header CRC checked), -lh5- and
// -lh0- members, the next member found by the packed size as each level
// counts it. Takes the first member for which isSong is true, or else the
// first member unpacked; a file whose first member is of another method
// passes through. Whatever unpackLha takes, this takes too. Every member
// unpacked on the way counts against kMaxUnpackedBytes. The refusals are
// unpackLha's and the three above.
const char* unpackLhaLenient(const uint8_t* file, size_t sizeBytes,
                             bool (*isSong)(const uint8_t*, size_t),
                             SongBuffer<uint8_t>& unpacked, std::string& memberName);

// The members of an archive read as unpackLhaLenient reads them, counted
// without unpacking any; 0 for a file that is no archive or whose headers
// are damaged.
int32_t countLhaMembers(const uint8_t* file, size_t sizeBytes);

// An archive's song members (members for which isSong is true once
// unpacked, counted from 0 in the archive's order), headers read as
// unpackLhaLenient reads them. Appends each one's name to *names when given;
// with wanted >= 0, stops at song member number wanted and unpacks it into
// *unpacked with its name in *memberName, or refuses with kErrLhaNoMember
// when there are fewer. Members are unpacked one at a time, all of them
// together within kMaxUnpackedBytes. Returns nullptr or a refusal text of
// unpackLhaLenient's; a file that is no archive holds no members.
const char* findLhaSongMembers(const uint8_t* file, size_t sizeBytes, bool (*isSong)(const uint8_t*, size_t),
                               int32_t wanted, std::vector<std::string>* names, SongBuffer<uint8_t>* unpacked,
                               std::string* memberName);
