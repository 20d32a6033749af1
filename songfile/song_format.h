// Song files: reading one into a Song, and the byte cursor and helpers the
// format readers share. Every read is bounded by the end of the file: a read
// that would pass it yields 0 (or nothing), sets the cursor's overrun flag and
// leaves the cursor at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "songfile/song.h"

// The refusal texts. Their spelling ("Unknow", the trailing newline, the
// spaces before "!") is what callers and existing files already compare
// against: keep every one exactly as it is, do not correct them.
inline constexpr const char* kErrTruncated = "Truncated YM file !";
inline constexpr const char* kErrFrameRate = "Invalid frame rate !";
inline constexpr const char* kErrNoFrames = "No frame in song !";
inline constexpr const char* kErrLoopFrame = "Loop frame out of song !";
inline constexpr const char* kErrVoiceCount = "Invalid voice count !";
inline constexpr const char* kErrMalloc = "MALLOC Error";
inline constexpr const char* kErrDeInterleave = "Malloc error in deInterleave()\n";
inline constexpr const char* kErrNotYm = "Not a valid YM format !";
inline constexpr const char* kErrYm4 = "No more YM4! support. Use YM5! format.";
inline constexpr const char* kErrUnknownFormat = "Unknow YM format !";
inline constexpr const char* kErrFileTooLarge = "File too large !";
// Refusals of the other computers' formats (read when lenient).
inline constexpr const char* kErrVtxTruncated = "Truncated VTX file !";
inline constexpr const char* kErrVtxLayout =
    "Unknown VTX layout (files older than VTX 2.00 are not read) !";
inline constexpr const char* kErrPsgTruncated = "Truncated PSG file !";
inline constexpr const char* kErrLogTooLong = "PSG song too long !";
// The author text the register dumps get; spelt as players have always shown it.
inline constexpr const char* kUnknownAuthor = "Unkonwn";

// How a song file is read.
struct SongReadOptions {
  // The highest frame rate accepted: the output rate, at most one frame per
  // sample.
  int32_t maxFrameRateHz = 44100;
  // Also files other writers store: any 8 bytes after the signature, LHA
  // level-1 and level-2 headers, -lh0- members, and the first member of an
  // archive that is a song (lha.h, unpackLhaLenient); and VTX, PSG and EPSG
  // files.
  bool lenient = false;
  // -1: the member the archive readers choose. 0 and up: that song member of
  // an archive (findLhaSongMembers), whatever lenient says of the headers; 0
  // also takes a file that is not packed.
  int32_t member = -1;
};

// Reads a song file, packed in an LHA -lh5- archive or not, into song (which
// is replaced). Returns nullptr, or one of the constant texts above or in
// lha.h, and then song is left empty. A file over kMaxSongBytes is refused
// before anything is allocated for it. The song holds copies of what it
// needs: data is not referred to afterwards.
const char* readSongFile(const uint8_t* data, size_t sizeBytes, const SongReadOptions& options,
                         Song& song);

// The song signatures the loader tells apart, in the order they were added;
// a new format gets the next number.
enum class SongSignature : int32_t {
  kNone = 0,
  kYm2,
  kYm3,
  kYm3b,
  kYm4,  // known, and refused
  kYm5,
  kYm6,
  kYmt1,
  kYmt2,
  kMix1,
  kVtx,  // read only when lenient
  kPsg,  // PSG or EPSG; read only when lenient
  kAy,   // ZXAY; read only when lenient
};

// The signature an unpacked file starts with; the loader dispatches on it.
SongSignature songSignatureOf(const uint8_t* file, size_t sizeBytes);

// Whether an unpacked file starts with one of the nine song signatures
// (YM4! included, although it is refused).
bool hasSongSignature(const uint8_t* file, size_t sizeBytes);

// What readSongFile would dispatch on, told from the first sizeBytes of a
// file: the file's signature, or that of the archive member it would unpack.
struct SongDetection {
  SongSignature signature = SongSignature::kNone;
  bool packed = false;     // an LHA archive's member
  // An archive that these bytes do not tell: its song member may reach past
  // them. Of a whole file, an archive the loader refuses.
  bool needsMore = false;
};
SongDetection detectSongFile(const uint8_t* data, size_t sizeBytes, const SongReadOptions& options);

// The steps of readSongFile, each on an unpacked file of sizeBytes >= 4 whose
// signature it handles. Each returns nullptr or a refusal text.
const char* readRegisterDump(const uint8_t* file, size_t sizeBytes, Song& song);  // YM2!, YM3!, YM3b
const char* readYm5Song(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                        Song& song);  // YM5!, YM6!
const char* readTrackerSong(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                            Song& song);  // YMT1, YMT2
const char* readDigiMixSong(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                            Song& song);  // MIX1
// VTX ("ay", "ym"); PSG and EPSG. Read only when lenient.
const char* readVtxSong(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                        Song& song);
const char* readPsgSong(const uint8_t* file, size_t sizeBytes, const SongReadOptions& options,
                        Song& song);
// AY files ("ZXAY" + "EMUL"), read only when lenient: the file's first song
// is the one selected; title its name, author and comment the file's texts.
const char* readAySong(const uint8_t* file, size_t sizeBytes, Song& song);
bool hasVtxSignature(const uint8_t* file, size_t sizeBytes);
bool hasPsgSignature(const uint8_t* file, size_t sizeBytes);  // PSG or EPSG
// hasSongSignature, or a VTX, PSG, EPSG or AY signature: what the lenient
// reader takes.
bool hasAnySongSignature(const uint8_t* file, size_t sizeBytes);

// Reorders frames stored register by register (kAttrInterleaved) into frame
// after frame and clears the flag; nothing when the flag is clear.
const char* deInterleave(Song& song);

struct ByteCursor {
  const uint8_t* pos = nullptr;
  const uint8_t* end = nullptr;  // one past the last readable byte
  int32_t overrun = 0;           // 1 once a read wanted bytes past end

  size_t remaining() const { return static_cast<size_t>(end - pos); }
};

// Big-endian reads; 0 with overrun set when too few bytes remain.
uint32_t readBigEndian32(ByteCursor& cursor);
uint32_t readBigEndian16(ByteCursor& cursor);
// Moves sizeBytes on; returns 0 (overrun set, cursor at end) if they are not there.
int32_t skipBytes(ByteCursor& cursor, size_t sizeBytes);
// The zero-terminated text at the cursor into text; the cursor moves past the
// terminator. False with overrun set when no terminator lies before the end.
bool readText(ByteCursor& cursor, std::string& text);
// Steps the formats with a header share; each returns nullptr or a refusal text.
// Checks the check string at offset 4 (any 8 bytes when lenient), keeps them
// as song.marker and sets cursor over the rest of the file.
const char* openSongHeader(const uint8_t* file, size_t sizeBytes, bool lenient, ByteCursor& cursor,
                           Song& song);
// Reads song name, author and comment.
const char* readSongTexts(ByteCursor& cursor, Song& song);
// Copies song.frameCount frames of song.frameStride bytes from at, as stored.
void copyFrames(const uint8_t* at, Song& song);

// Flips bit 7 of each byte (unsigned 8-bit to signed 8-bit); nothing for length <= 0.
void convertToSigned(void* buffer, int32_t length);
