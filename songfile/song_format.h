// Byte cursor and helpers shared by the song-format readers. Every read is
// bounded by the end of the file: a read that would pass it yields 0 (or
// none), sets the cursor's overrun flag and leaves the cursor at the end.
#pragma once

#include <cstddef>
#include <cstdint>

class SongPlayer;

struct ByteCursor {
  const uint8_t* pos = nullptr;
  const uint8_t* end = nullptr;  // one past the last readable byte
  int32_t overrun = 0;           // 1 once a read wanted bytes past end

  uint32_t remaining() const { return static_cast<uint32_t>(end - pos); }
};

// Loader texts of our own, for files the format tables cannot describe.
inline constexpr const char* kErrTruncated = "Truncated YM file !";
inline constexpr const char* kErrFrameRate = "Invalid frame rate !";
inline constexpr const char* kErrNoFrames = "No frame in song !";
inline constexpr const char* kErrLoopFrame = "Loop frame out of song !";
inline constexpr const char* kErrVoiceCount = "Invalid voice count !";
inline constexpr const char* kErrMalloc = "MALLOC Error";

// Every block a song owns comes from songAllocate and goes back with free().
// Defaults to malloc; tests swap it to make chosen allocations fail.
extern void* (*songAllocate)(size_t sizeBytes);

// Big-endian reads; 0 with overrun set when too few bytes remain.
uint32_t readBigEndian32(ByteCursor& cursor);
uint32_t readBigEndian16(ByteCursor& cursor);
// Moves sizeBytes on; returns 0 (overrun set, cursor at end) if they are not there.
int32_t skipBytes(ByteCursor& cursor, uint32_t sizeBytes);
// Owned copy of the zero-terminated text at the cursor, which moves past the
// terminator. None with overrun set when no terminator lies before the end,
// none without overrun when the allocation fails.
char* readText(ByteCursor& cursor);
// Owned copy of text and its terminator; none when the allocation fails.
char* copyText(const char* text);
// Flips bit 7 of each byte (unsigned 8-bit to signed 8-bit); nothing for length <= 0.
void convertToSigned(void* buffer, int32_t length);

// Steps shared by the formats with a header; each returns 1, or 0 with the
// player's lastError set.
// Checks the check string at offset 4 and sets cursor over the rest of the file.
int32_t openSongHeader(SongPlayer& player, ByteCursor& cursor);
// Reads song name, author and comment.
int32_t readSongTexts(SongPlayer& player, ByteCursor& cursor);
// Sets owned copies of the format and driver names.
int32_t setSongNames(SongPlayer& player, const char* format, const char* driver);
