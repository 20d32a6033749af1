// Song file loading: every format's main path, every refusal with its text,
// the player's state after a failure, and the freeing of a replaced song.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "player/song_player.h"
#include "songfile/song_format.h"
#include "tests/song_builder.h"
#include "tools/quarn-pack/lh5_encoder.h"

using namespace songbuild;

namespace {

// Every player is built for 44100, the rate that a frame rate may not exceed: a YM5! at 44101 Hz
// is refused below.
std::unique_ptr<SongPlayer> newPlayer() { return std::make_unique<SongPlayer>(44100); }

// Returns the player's load result: 1 on success, 0 on refusal.
int32_t loadBytes(SongPlayer& player, const Bytes& file) {
  return player.load(file.data(), file.size());
}

// Frame i of the loaded song, frameStride bytes.
Bytes packed(const Bytes& file) {
  // Wraps a file as the only member, song.ym, of an LHA archive with the default DOS time. A
  // failure to build is a nonfatal test failure, and the archive is returned as it was left.
  Bytes archive;
  std::string error;
  EXPECT_TRUE(buildLhaArchive(file.data(), file.size(), "song.ym", kLhaDefaultDosTime, archive, error))
      << error;
  return archive;
}

Bytes loadedFrame(const SongPlayer& player, size_t i) {
  // Copies frameStride bytes starting at offset i × frameStride of the loaded frames. For a
  // 14-register song, frame 2 is bytes 28 to 41.
  const Song& song = player.song();
  const uint8_t* f = song.frames.data() + i * song.frameStride;
  return Bytes(f, f + song.frameStride);
}

Bytes ramp16() {
  // 100, 105, … 175: sixteen distinct bytes, so a sample reordered or cut on the packed path would
  // not compare equal.
  Bytes bytes(16);
  for (int i = 0; i < 16; i++) bytes[i] = static_cast<uint8_t>(100 + 5 * i);
  return bytes;
}

// The state that every refused load must leave: no song, no frames and no drums. The buffer is
// prefilled with 0x5555, so a render that returned 1 without writing would fail the zero check.
void expectNoSongAndSilence(SongPlayer& player) {
  EXPECT_FALSE(player.loaded());
  EXPECT_TRUE(player.song().frames.empty());
  EXPECT_TRUE(player.song().drums.empty());
  std::vector<int16_t> out(2000, 0x5555);
  EXPECT_EQ(player.render(out.data(), static_cast<int32_t>(out.size())), 1);
  for (int16_t s : out) ASSERT_EQ(s, 0);
}

// Fails the allocation with the given index (0 = the first after arming).
struct FailingAllocation {
  // The countdown is shared by every instance, and -1 means disarmed. allocate counts down one
  // call at a time. Armed with 2, the first two calls reach malloc and the third returns nullptr,
  // then it disarms so that later allocations succeed again.
  static inline int64_t countdown = -1;
  static void* allocate(size_t sizeBytes) {
    if (countdown == 0) {
      countdown = -1;
      return nullptr;
    }
    if (countdown > 0) countdown--;
    return std::malloc(sizeBytes);
  }
  // Installs allocate as songAllocate for the object's lifetime. The destructor restores
  // std::malloc and disarms, so fired() must be called before the object goes out of scope.
  explicit FailingAllocation(int64_t index) {
    countdown = index;
    songAllocate = allocate;
  }
  ~FailingAllocation() {
    songAllocate = std::malloc;
    countdown = -1;
  }
  // True once the armed allocation has failed. An index at or past the load's allocation count
  // leaves countdown at 0 or above.
  bool fired() const { return countdown == -1; }
};

}  // namespace

TEST(SongLoad, RegisterDumpsAreReorderedIntoFramesWithTheirFixedFields) {
  struct Case {
    const char* signature;
    int32_t songType;
    const char* formatName;
    const char* comment;
  };
  const Case cases[] = {
      {"YM2!", kSongYm2, "YM 2", "Converted by Vantrix."},
      {"YM3!", kSongYm3, "YM 3", ""},
      {"YM3b", kSongYm3, "YM 3b (loop)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    const std::vector<Bytes> frames = patternFrames(9, 14);
    // YM2! and YM3! are built with -1 and load with loop frame 0. Only YM3b gets loop frame 4.
    const Bytes file = registerDump(c.signature, frames, std::string(c.signature) == "YM3b" ? 4 : -1);
    auto player = newPlayer();
    ASSERT_EQ(loadBytes(*player, file), 1) << player->lastError();
    EXPECT_TRUE(player->loaded());
    EXPECT_EQ(player->song().type, c.songType);
    EXPECT_EQ(player->song().frameCount, 9);
    EXPECT_EQ(player->song().frameRate, 50);
    EXPECT_EQ(player->song().frameStride, 14);
    // A register dump has no header, so clock, rate, stride, drums and texts all come from the
    // loader's fixed values, which must match these exactly.
    EXPECT_EQ(player->chip().masterClock, 2000000u);
    EXPECT_EQ(player->song().drums.size(), 0u);
    EXPECT_EQ(player->song().attributes, 0u);
    EXPECT_EQ(player->framePosition(), 0);
    EXPECT_STREQ(player->song().format.c_str(), c.formatName);
    EXPECT_STREQ(player->song().driver.c_str(), "YM-Chip driver.");
    EXPECT_STREQ(player->song().title.c_str(), "");
    EXPECT_STREQ(player->song().author.c_str(), "Unkonwn");
    EXPECT_STREQ(player->song().comment.c_str(), c.comment);
    EXPECT_EQ(player->song().loopFrame, std::string(c.signature) == "YM3b" ? 4 : 0);
    EXPECT_EQ(player->song().frames.size(), 9u * 14);
    // The file holds register runs. Loading them back as the builder's frames shows they were
    // reordered into frame-major order.
    for (size_t i = 0; i < frames.size(); i++) ASSERT_EQ(loadedFrame(*player, i), frames[i]) << i;
  }
}

TEST(SongLoad, RegisterDumpFrameCountDropsTheRemainder) {
  // 4 + 14 x 3 + 5 bytes: three frames.
  Bytes file = registerDump("YM2!", patternFrames(3, 14));
  file.insert(file.end(), 5, 0xEE);
  auto player = newPlayer();
  ASSERT_EQ(loadBytes(*player, file), 1);
  EXPECT_EQ(player->song().frameCount, 3);

  // YM3b: the little-endian loop word falls into the dropped remainder.
  Bytes ym3b = registerDump("YM3b", patternFrames(20, 14));
  // 4 + 20 × 14 + 4 = 288 bytes, and (288 − 4) / 14 = 20 with 4 left over, so the appended bytes
  // are not a frame. Read little-endian, 10 00 00 00 is loop frame 16.
  ym3b.insert(ym3b.end(), {0x10, 0x00, 0x00, 0x00});
  ASSERT_EQ(loadBytes(*player, ym3b), 1);
  EXPECT_EQ(player->song().frameCount, 20);
  EXPECT_EQ(player->song().loopFrame, 16);
}

TEST(SongLoad, Ym5AndYm6ReadHeaderDrumsTextsAndFramesInterleavedOrNot) {
  for (const char* signature : {"YM5!", "YM6!"}) {
    for (uint32_t interleaved : {0u, 1u}) {
      SCOPED_TRACE(std::string(signature) + (interleaved ? " interleaved" : " in order"));
      Ym5Song song;
      song.signature = signature;
      // Bit 0 asks for interleaved frames. After loading, the attribute word is exactly 0x100: the
      // interleave bit is gone once the frames are reordered, and the other bit is kept.
      song.attributes = interleaved | 0x100;  // an unused bit is kept
      song.clockHz = 1773400;
      song.frameRate = 60;
      song.loopFrame = 3;
      // The additional data must be stepped over to reach the drums and texts, and none of it
      // shows in the loaded song.
      song.extra = {1, 2, 3};
      // An empty drum and a one-byte drum cover the smallest sizes between ordinary ones.
      song.drums = {{10, 20, 30}, {}, {0x80}};
      song.frames = patternFrames(7, 16);
      const Bytes file = ym5File(song);
      auto player = newPlayer();
      ASSERT_EQ(loadBytes(*player, file), 1) << player->lastError();
      EXPECT_EQ(player->song().type, signature[2] == '6' ? kSongYm6 : kSongYm5);
      EXPECT_STREQ(player->song().format.c_str(), signature[2] == '6' ? "YM 6" : "YM 5");
      EXPECT_STREQ(player->song().driver.c_str(), "YM-Chip driver.");
      EXPECT_EQ(player->song().frameCount, 7);
      EXPECT_EQ(player->song().frameRate, 60);
      EXPECT_EQ(player->song().loopFrame, 3);
      EXPECT_EQ(player->song().frameStride, 16);
      EXPECT_EQ(player->chip().masterClock, 1773400u);
      EXPECT_EQ(player->song().attributes, 0x100u);
      EXPECT_STREQ(player->song().title.c_str(), "Song");
      EXPECT_STREQ(player->song().author.c_str(), "Author");
      EXPECT_STREQ(player->song().comment.c_str(), "Comment");
      ASSERT_EQ(player->song().drums.size(), 3u);
      EXPECT_EQ(Bytes(player->song().drums[0].data.data(), player->song().drums[0].data.data() + 3), (Bytes{10, 20, 30}));
      EXPECT_EQ(player->song().drums[1].data.size(), 0u);
      EXPECT_EQ(player->song().drums[1].data.empty(), true);
      EXPECT_EQ(player->song().drums[2].data.size(), 1u);
      EXPECT_EQ(player->song().drums[2].data.data()[0], 0x80);
      // Whichever layout the file used, every frame loads as the builder's 16-byte frame.
      for (size_t i = 0; i < song.frames.size(); i++) {
        ASSERT_EQ(loadedFrame(*player, i), song.frames[i]) << i;
      }
      EXPECT_EQ(player->song().frames.size(), 7u * 16);
    }
  }
}

TEST(SongLoad, FourBitDrumsAreExpandedAndTheFlagCleared) {
  Ym5Song song;
  song.attributes = kAttrDrum4Bit;
  song.drums = {{0x00, 0x07, 0x0F, 0x1F}};
  auto player = newPlayer();
  ASSERT_EQ(loadBytes(*player, ym5File(song)), 1);
  // Each 4-bit drum byte is widened: here 0x00, 0x07, 0x0F and 0x1F load as 0, 12, 255 and 255.
  // The flag is cleared because the stored drums no longer hold 4-bit values.
  EXPECT_EQ(Bytes(player->song().drums[0].data.data(), player->song().drums[0].data.data() + 4), (Bytes{0, 12, 255, 255}));
  EXPECT_EQ(player->song().attributes & kAttrDrum4Bit, 0u);

  // Without drums the stored flag stays.
  song.drums.clear();
  // The same player loads a second song over the first. With no drum to widen, the flag is kept as
  // stored.
  ASSERT_EQ(loadBytes(*player, ym5File(song)), 1);
  EXPECT_EQ(player->song().attributes, kAttrDrum4Bit);
}

TEST(SongLoad, TrackerTextsComeBeforeSamplesAndRepeatLengthsAreCapped) {
  TrackerSong song;
  song.voiceCount = 2;
  // Sample 0 has three bytes with a stored repeat length of 0; sample 1 is empty.
  song.samples = {{{1, 2, 3}, 0}, {{}, 0}};
  song.frames = {Bytes(8, 0), Bytes(8, 1)};
  auto player = newPlayer();
  ASSERT_EQ(loadBytes(*player, trackerFile(song)), 1) << player->lastError();
  EXPECT_EQ(player->song().type, kSongTracker);
  EXPECT_STREQ(player->song().format.c_str(), "YM-T1");
  EXPECT_STREQ(player->song().driver.c_str(), "Universal Tracker");
  EXPECT_STREQ(player->song().title.c_str(), "Tune");
  EXPECT_STREQ(player->song().author.c_str(), "Tracker");
  EXPECT_STREQ(player->song().comment.c_str(), "");
  EXPECT_EQ(player->song().voiceCount, 2);
  EXPECT_EQ(player->song().frameCount, 2);
  EXPECT_EQ(player->song().frameStride, 8);  // voice count x 4
  EXPECT_EQ(player->chip().masterClock, 2000000u);
  EXPECT_EQ(player->song().freqShift, 0u);
  ASSERT_EQ(player->song().drums.size(), 2u);
  EXPECT_EQ(Bytes(player->song().drums[0].data.data(), player->song().drums[0].data.data() + 3), (Bytes{1, 2, 3}));
  // YMT1 ignores the stored 0 and repeats the whole sample, 3 bytes.
  EXPECT_EQ(player->song().drums[0].repeatLength, 3u);  // YMT1: the whole sample
  EXPECT_EQ(player->song().drums[1].data.empty(), true);
  // Byte 8 is the first byte of frame 1 (the stride is 8), whose bytes are all 1. Finding it there
  // shows the frames start right after the samples.
  EXPECT_EQ(player->song().frames[8], 1);  // second frame right after the samples

  // YMT2: repeat lengths as stored, capped at the size; the frequency shift
  // comes from the top four bits of the attribute word.
  song.signature = "YMT2";
  // Sample 0 keeps its repeat length of 2 out of 4 bytes. Sample 1 stores 9 but has only 2 bytes,
  // so it is capped to 2.
  song.samples = {{{1, 2, 3, 4}, 2}, {{5, 6}, 9}};
  song.attributes = 0x30000000u | kAttrInterleaved;
  ASSERT_EQ(loadBytes(*player, trackerFile(song)), 1) << player->lastError();
  EXPECT_STREQ(player->song().format.c_str(), "YM-T2");
  EXPECT_EQ(player->song().drums[0].repeatLength, 2u);
  EXPECT_EQ(player->song().drums[1].repeatLength, 2u);
  // 0x30000000 >> 28 is 3.
  EXPECT_EQ(player->song().freqShift, 3u);
  EXPECT_EQ(player->song().attributes, 0u);  // interleaved frames reordered at set-up
  EXPECT_EQ(player->song().frames[8], 1);
}

TEST(SongLoad, Mix1SamplesEndUpSignedAndBlocksAreStoredAsRead) {
  for (uint32_t signedFlag : {0u, 1u}) {
    SCOPED_TRACE(signedFlag);
    MixSong song;
    song.attributes = signedFlag;
    song.blocks = {{0, 2, 1, 8000}, {1, 1, 65535, 22050}};
    song.samples = {0x00, 0x80, 0xFF};
    auto player = newPlayer();
    ASSERT_EQ(loadBytes(*player, mixFile(song)), 1) << player->lastError();
    EXPECT_EQ(player->song().type, kSongDigiMix);
    EXPECT_STREQ(player->song().format.c_str(), "MIX1");
    EXPECT_STREQ(player->song().driver.c_str(), "Digi-Mix driver.");
    EXPECT_STREQ(player->song().title.c_str(), "Mix");
    // Whichever flag the file held, the loaded attributes say the samples are signed.
    EXPECT_EQ(player->song().attributes, kAttrSignedSamples);
    ASSERT_EQ(player->song().mixBlocks.size(), 2u);
    EXPECT_EQ(player->song().mixBlocks[1].start, 1u);
    EXPECT_EQ(player->song().mixBlocks[1].length, 1u);
    EXPECT_EQ(player->song().mixBlocks[1].repeatCount, 65535);
    EXPECT_EQ(player->song().mixBlocks[1].rate, 22050);
    // Unsigned input has its top bit flipped, so 0x00, 0x80 and 0xFF become 0x80, 0x00 and 0x7F.
    // Signed input is kept as it is.
    const Bytes expected = signedFlag ? Bytes{0x00, 0x80, 0xFF} : Bytes{0x80, 0x00, 0x7F};
    // mixSamples is compared as raw bytes, whatever its element type.
    const uint8_t* stored = reinterpret_cast<const uint8_t*>(player->song().mixSamples.data());
    EXPECT_EQ(Bytes(stored, stored + 3), expected);
  }
  // No blocks is still a song.
  auto player = newPlayer();
  // A MIX1 with no blocks and no samples still loads.
  ASSERT_EQ(loadBytes(*player, mixFile(MixSong{})), 1);
  EXPECT_TRUE(player->loaded());
  EXPECT_TRUE(player->song().mixBlocks.empty());
}

TEST(SongLoad, RefusedFilesLeaveNoSongWithTheirExactText) {
  // withBytes copies the file and overwrites bytes starting at offset at; cut truncates a copy to
  // the given size.
  auto withBytes = [](Bytes file, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), file.begin() + at);
    return file;
  };
  auto cut = [](Bytes file, size_t size) {
    file.resize(size);
    return file;
  };
  const Bytes ym5 = ym5File(Ym5Song{});
  const Bytes ym5Packed = packed(ym5);
  // In a level-0 LHA header, byte 20 is the level and byte 21 the name length, and the name starts
  // at 22. The CRC-16 of the original data therefore follows at 22 + length. Flipping its lowest
  // bit makes the depacked data fail that check.
  const size_t crcAt = 22 + ym5Packed[21];
  Ym5Song drummed;
  drummed.drums = {{1, 2, 3, 4}};
  const Bytes ym5Drums = ym5File(drummed);
  TrackerSong tracker;
  tracker.samples = {{{1, 2, 3}, 0}};
  tracker.frames = {voiceBytes(0, 63, 1000)};
  const Bytes ymt1 = trackerFile(tracker);
  MixSong mix;
  mix.blocks = {{0, 1, 1, 1}};
  mix.samples = {1, 2, 3};
  const Bytes mix1 = mixFile(mix);

  Ym5Song noFrames;
  noFrames.frames.clear();
  Ym5Song rate0, rateHigh, loopOut;
  rate0.frameRate = 0;
  rateHigh.frameRate = 44101;
  loopOut.loopFrame = 5;  // the song has 5 frames
  TrackerSong voices0 = tracker, voices9 = tracker, trackerRate0 = tracker;
  voices0.voiceCount = 0;
  voices9.voiceCount = 9;
  trackerRate0.frameRate = 0;

  struct Case {
    const char* what;
    Bytes file;
    const char* error;
  };
  // The default YM5! holds the frame count in 4 bytes at 12, the drum count in 2 bytes at 20, the
  // loop frame at 28 and the additional-data size in 2 bytes at 32. With no drums, the texts start
  // at 34, so 34 + 5 + 7 + 3 keeps "Song" and "Author" with their terminators and only three bytes
  // of the comment. In ym5Drums, the drum size at 34 becomes 0x00000100, 256 bytes. A loop frame
  // with 0xFF in its top byte is negative.
  const Case cases[] = {
      {"YM4!", {'Y', 'M', '4', '!', 0, 0, 0, 0}, "No more YM4! support. Use YM5! format."},
      {"lower-case signature", withBytes(ym5, 0, {'y'}), "Unknow YM format !"},
      {"unknown signature", withBytes(ym5, 2, {'7'}), "Unknow YM format !"},
      {"check string case", withBytes(ym5, 5, {'A'}), "Not a valid YM format !"},
      {"YMT check string", withBytes(ymt1, 11, {'?'}), "Not a valid YM format !"},
      {"MIX1 check string", withBytes(mix1, 4, {'v'}), "Not a valid YM format !"},
      {"packed, CRC off by one bit", withBytes(ym5Packed, crcAt, {uint8_t(ym5Packed[crcAt] ^ 1)}),
       "LH5 Depacking Error !"},
      {"packed, level-1 header", withBytes(ym5Packed, 20, {1}), "LHARC Header must be 0 !"},
      {"packed YM4!", packed({'Y', 'M', '4', '!', 0}), "No more YM4! support. Use YM5! format."},
      {"empty file", {}, kErrTruncated},
      {"shorter than its signature", {'Y', 'M', '2'}, kErrTruncated},
      {"YM2! without a frame", cut(registerDump("YM2!", patternFrames(1, 14)), 17), kErrNoFrames},
      {"YM3b loop past the end", registerDump("YM3b", patternFrames(2, 14), 2), kErrLoopFrame},
      {"YM5! cut in its check string", cut(ym5, 9), kErrTruncated},
      {"YM5! cut in its header", cut(ym5, 30), kErrTruncated},
      {"YM5! additional data past the end", withBytes(ym5, 32, {0xFF, 0xFF}), kErrTruncated},
      {"YM5! drum past the end", withBytes(ym5Drums, 34, {0, 0, 1, 0}), kErrTruncated},
      {"YM5! drum count past the end", withBytes(ym5, 20, {0xFF, 0xFF}), kErrTruncated},
      {"YM5! unterminated text", cut(ym5, 34 + 5 + 7 + 3), kErrTruncated},
      {"YM5! frames past the end", cut(ym5, ym5.size() - 1), kErrTruncated},
      {"YM5! huge frame count", withBytes(ym5, 12, {0xFF, 0xFF, 0xFF, 0xFF}), kErrTruncated},
      {"YM5! no frame", ym5File(noFrames), kErrNoFrames},
      {"YM5! frame rate 0", ym5File(rate0), kErrFrameRate},
      {"YM5! frame rate above the sample rate", ym5File(rateHigh), kErrFrameRate},
      {"YM5! loop frame outside the song", ym5File(loopOut), kErrLoopFrame},
      {"YM6! loop frame negative", withBytes(withBytes(ym5, 2, {'6'}), 28, {0xFF, 0, 0, 0}),
       kErrLoopFrame},
      {"YMT1 no voice", trackerFile(voices0), kErrVoiceCount},
      {"YMT1 nine voices", trackerFile(voices9), kErrVoiceCount},
      {"YMT1 frame rate 0", trackerFile(trackerRate0), kErrFrameRate},
      {"YMT1 cut in its header", cut(ymt1, 20), kErrTruncated},
      {"YMT1 sample past the end", cut(ymt1, ymt1.size() - 5), kErrTruncated},
      {"YMT1 frames past the end", cut(ymt1, ymt1.size() - 1), kErrTruncated},
      {"YMT1 sample count past the end", withBytes(ymt1, 24, {0x7F, 0xFF}), kErrTruncated},
      {"MIX1 cut in its header", cut(mix1, 20), kErrTruncated},
      {"MIX1 block count past the end", withBytes(mix1, 20, {0x40, 0, 0, 0}), kErrTruncated},
      {"MIX1 samples past the end", cut(mix1, mix1.size() - 1), kErrTruncated},
      {"MIX1 unterminated text", cut(mix1, 24 + 12 + 2), kErrTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto player = newPlayer();
    // A song that played before the failed load is gone afterwards.
    ASSERT_EQ(loadBytes(*player, ym5), 1);
    // The refusal returns 0, and the message must equal the expected one exactly.
    EXPECT_EQ(loadBytes(*player, c.file), 0);
    EXPECT_STREQ(player->lastError(), c.error);
    expectNoSongAndSilence(*player);
  }
}

TEST(SongLoad, EveryFailedAllocationFailsTheLoadWithoutLeaking) {
  Ym5Song ym5;
  ym5.drums = {{1, 2}, {3}};
  TrackerSong ymt;
  ymt.signature = "YMT2";
  ymt.voiceCount = 2;
  ymt.attributes = kAttrInterleaved;
  ymt.samples = {{{1, 2, 3}, 1}};
  ymt.frames = {Bytes(8, 0), Bytes(8, 1)};
  MixSong mix;
  mix.samples = {1, 2};
  const struct {
    const char* what;
    Bytes file;
    const char* lastAllocationError;
  } cases[] = {
      {"YM2!", registerDump("YM2!", patternFrames(3, 14)), "Malloc error in deInterleave()\n"},
      {"YM5!", ym5File(ym5), "Malloc error in deInterleave()\n"},
      {"YMT2", trackerFile(ymt), kErrMalloc},
      {"MIX1", mixFile(mix), kErrMalloc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto player = newPlayer();
    const char* previousError = nullptr;
    // Fails allocation 0, then 1, and so on, all on the same player. The loop ends at the first
    // index past the load's last allocation, where nothing fails.
    for (int64_t index = 0;; index++) {
      FailingAllocation failing(index);
      const int32_t loaded = loadBytes(*player, c.file);
      if (!failing.fired()) {
        // Every allocation succeeded: the song loads, and the one before it
        // was the reordering (or the last owned block).
        ASSERT_EQ(loaded, 1);
        // previousError comes from failing the last allocation on the previous pass. For YM2! and
        // YM5! that is the reordering's message; for YMT2 and MIX1 it is the plain allocation
        // message.
        EXPECT_STREQ(previousError, c.lastAllocationError);
        break;
      }
      ASSERT_EQ(loaded, 0) << index;
      // Any failed allocation must surface as one of the two allocation messages and leave no song
      // and silence.
      ASSERT_TRUE(std::string(player->lastError()) == kErrMalloc ||
                  std::string(player->lastError()) == "Malloc error in deInterleave()\n")
          << player->lastError();
      previousError = player->lastError();
      expectNoSongAndSilence(*player);
    }
  }
}

TEST(SongLoad, UnloadStopsChipDrumsThatPlayTheFreedSamples) {
  // A YM2! frame starts built-in drum 9 on C; then a YM5! frame starts the
  // song's drum 1 on A (slot 2: predivisor 4, count 50) while C still sounds.
  std::vector<Bytes> ym2Frames(1, Bytes(14, 0));
  ym2Frames[0][10] = 0x89;
  ym2Frames[0][12] = 48;
  Ym5Song song;
  song.drums = {{0x80, 0x90, 0xA0, 0xB0}, Bytes(2000, 0x40)};
  song.frames.assign(2, Bytes(16, 0));
  for (Bytes& frame : song.frames) {
    frame[3] = 0x10;
    frame[8] = 0x21;
    frame[13] = 0xFF;
    frame[15] = 50;
  }
  auto player = newPlayer();
  // 882 samples is one 50 Hz frame at 44100 Hz, enough for the first frame's writes to reach the
  // chip.
  std::vector<int16_t> out(882);
  ASSERT_EQ(loadBytes(*player, registerDump("YM2!", ym2Frames)), 1);
  player->render(out.data(), 882);
  // specialVoices is indexed by channel: 0 is A and 2 is C.
  ASSERT_EQ(player->chip().specialVoices[2].drumData, builtInDrums[9].data);
  ASSERT_EQ(loadBytes(*player, ym5File(song)), 1);
  player->render(out.data(), 882);
  ASSERT_EQ(player->chip().specialVoices[0].drumActive, 1);
  // Voice 0 now points into the song's own drum 1, memory that the next load frees.
  ASSERT_EQ(player->chip().specialVoices[0].drumData, player->song().drums[1].data.data());
  ASSERT_EQ(player->chip().specialVoices[2].drumActive, 1);

  // Replacing the song frees its drums: the chip must not read them again.
  ASSERT_EQ(loadBytes(*player, registerDump("YM2!", patternFrames(2, 14))), 1);
  // Loading over the song stops voice 0 and clears its pointer. Voice 2 points into builtInDrums,
  // which no load frees, so it keeps playing.
  EXPECT_EQ(player->chip().specialVoices[0].drumActive, 0);
  EXPECT_EQ(player->chip().specialVoices[0].drumData, nullptr);
  EXPECT_EQ(player->chip().specialVoices[2].drumActive, 1) << "built-in drums play on";
  out.resize(2000);
  // Rendering 2000 more samples would read the freed drum if voice 0 were still live. Under
  // AddressSanitizer that read fails the test.
  player->render(out.data(), static_cast<int32_t>(out.size()));  // ASan: no freed read

  // unload keeps the built-in drum playing while clearing the song's frames, texts and drums. A
  // second unload with no song loaded must also pass.
  player->unload();
  EXPECT_EQ(player->chip().specialVoices[2].drumActive, 1);
  EXPECT_FALSE(player->loaded());
  EXPECT_TRUE(player->song().frames.empty());
  EXPECT_TRUE(player->song().title.empty());
  EXPECT_TRUE(player->song().drums.empty());
  player->unload();  // harmless twice
}

TEST(SongLoad, LastErrorSurvivesALaterSuccessfulLoad) {
  auto player = newPlayer();
  const Bytes bad = {'Y', 'M', '4', '!'};
  EXPECT_EQ(loadBytes(*player, bad), 0);
  ASSERT_EQ(loadBytes(*player, ym5File(Ym5Song{})), 1);
  // A successful load leaves lastError alone, so it still names the earlier YM4! refusal.
  EXPECT_STREQ(player->lastError(), "No more YM4! support. Use YM5! format.");
}

TEST(SongLoad, ByteCursorNeverReadsPastTheEnd) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 'h', 'i', 0, 'x', 'y'};
  ByteCursor cursor{bytes, bytes + sizeof bytes};
  // The bytes are read big-endian: 12 34 56 78 gives 0x12345678.
  EXPECT_EQ(readBigEndian32(cursor), 0x12345678u);
  std::string text;
  // readText stops after the 0 terminator and leaves the cursor on 'x'.
  ASSERT_TRUE(readText(cursor, text));
  EXPECT_EQ(text, "hi");
  EXPECT_EQ(cursor.overrun, 0);
  EXPECT_EQ(readBigEndian16(cursor), 0x7879u);
  // A read at the end returns 0 and counts an overrun instead of reading on.
  EXPECT_EQ(readBigEndian16(cursor), 0u);
  EXPECT_EQ(cursor.overrun, 1);

  ByteCursor unterminated{bytes + 7, bytes + sizeof bytes};
  // Without a terminator, readText fails, counts an overrun and leaves the cursor at the end.
  EXPECT_FALSE(readText(unterminated, text));
  EXPECT_EQ(unterminated.overrun, 1);
  EXPECT_EQ(unterminated.pos, unterminated.end);

  ByteCursor shortRead{bytes, bytes + 3};
  // A 4-byte read with only 3 bytes left returns 0, not a partial value.
  EXPECT_EQ(readBigEndian32(shortRead), 0u);
  EXPECT_EQ(shortRead.overrun, 1);

  uint8_t samples[] = {0x00, 0x80, 0xFF};
  // The count of -1 leaves the bytes as they are; the count of 3 flips the top bit of each.
  convertToSigned(samples, -1);
  convertToSigned(samples, 3);
  EXPECT_EQ(Bytes(samples, samples + 3), (Bytes{0x80, 0x00, 0x7F}));
}

TEST(SongLoad, PackedSongsLoadExactlyLikeTheirPlainFiles) {
  Ym5Song ym6;
  ym6.signature = "YM6!";
  ym6.attributes = 0;
  ym6.drums = {{9, 8, 7}};
  TrackerSong ymt;
  ymt.signature = "YMT2";
  ymt.voiceCount = 3;
  // An interleaved three-voice YMT2 whose top attribute bits set frequency shift 2.
  ymt.attributes = kAttrInterleaved | 0x20000000u;
  ymt.samples = {{ramp16(), 4}};
  ymt.frames = patternFrames(6, 12);
  MixSong mix;
  mix.blocks = {{0, 3, 1, 8000}};
  mix.samples = {0, 1, 2, 0x80};
  const struct {
    const char* what;
    Bytes file;
  } cases[] = {
      {"YM2!", registerDump("YM2!", patternFrames(40, 14))},
      {"YM3b", registerDump("YM3b", patternFrames(30, 14), 29)},
      {"YM5! interleaved", ym5File(Ym5Song{})},
      {"YM6! in order", ym5File(ym6)},
      {"YMT2 interleaved", trackerFile(ymt)},
      {"MIX1", mixFile(mix)},
  };
  // Each file is loaded plain into one player and from its packed archive into another, and the
  // two songs must agree field by field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plain = newPlayer();
    auto unpacked = newPlayer();
    ASSERT_EQ(loadBytes(*plain, c.file), 1) << plain->lastError();
    ASSERT_EQ(loadBytes(*unpacked, packed(c.file)), 1) << unpacked->lastError();
    EXPECT_EQ(unpacked->song().type, plain->song().type);
    EXPECT_STREQ(unpacked->song().format.c_str(), plain->song().format.c_str());
    EXPECT_STREQ(unpacked->song().title.c_str(), plain->song().title.c_str());
    EXPECT_EQ(unpacked->song().frameCount, plain->song().frameCount);
    EXPECT_EQ(unpacked->song().loopFrame, plain->song().loopFrame);
    EXPECT_EQ(unpacked->song().attributes, plain->song().attributes);
    ASSERT_EQ(unpacked->song().drums.size(), plain->song().drums.size());
    for (uint32_t i = 0; i < plain->song().drums.size(); i++) {
      ASSERT_EQ(unpacked->song().drums[i].data.size(), plain->song().drums[i].data.size());
      EXPECT_EQ(0, std::memcmp(unpacked->song().drums[i].data.data(), plain->song().drums[i].data.data(), plain->song().drums[i].data.size()));
    }
    // MIX1 has no frames, so only its samples are compared, over the builder's sample count.
    if (plain->song().type == kSongDigiMix) {
      EXPECT_EQ(0, std::memcmp(unpacked->song().mixSamples.data(), plain->song().mixSamples.data(), mix.samples.size()));
      continue;
    }
    // Tracker frames are compared over voice count × 4 bytes each, and every other format over
    // frameStride.
    const size_t frameBytes = static_cast<size_t>(plain->song().frameCount) *
                              (plain->song().type == kSongTracker ? plain->song().voiceCount * 4 : plain->song().frameStride);
    EXPECT_EQ(Bytes(unpacked->song().frames.data(), unpacked->song().frames.data() + frameBytes),
              Bytes(plain->song().frames.data(), plain->song().frames.data() + frameBytes));
  }
}

TEST(SongLoad, BuiltInSongUnpacksToItsRegisterDump) {
  const Bytes archive = readFile("resources/song.lha");
  const Bytes file = readFile("resources/song.ym");
  ASSERT_FALSE(archive.empty());
  ASSERT_GT(file.size(), 18u);
  auto player = newPlayer();
  ASSERT_EQ(loadBytes(*player, archive), 1) << player->lastError();
  EXPECT_EQ(player->song().type, kSongYm2);
  // A YM2! file is the signature followed by 14 runs of one byte per frame, so frames = (size − 4)
  // / 14.
  const size_t frames = (file.size() - 4) / 14;
  ASSERT_EQ(player->song().frameCount, static_cast<int32_t>(frames));
  EXPECT_EQ(player->song().frameRate, 50);
  EXPECT_EQ(player->song().loopFrame, 0);
  // Byte r of frame i comes from offset 4 + r x frames + i of the file.
  for (size_t i = 0; i < frames; i += 97) {
    for (size_t r = 0; r < 14; r++) ASSERT_EQ(player->song().frames[i * 14 + r], file[4 + r * frames + i]);
  }
}

// The other computers' files: VTX, PSG and EPSG, read only when lenient.

namespace {

std::unique_ptr<SongPlayer> lenientPlayer() {
  // lenient = 1 lets the player read VTX, PSG and EPSG as well. A default player refuses them as
  // unknown, as a test below checks.
  auto player = newPlayer();
  PlayerOptions options;
  options.lenient = 1;
  player->setOptions(options);
  return player;
}

Bytes vtxFile(const VtxSong& s, const Bytes& payload) {
  // A VTX file is its header followed by the LH5-packed payload. The two-argument form lets a test
  // pass a payload that disagrees with the header; the overload below packs what vtxPayload
  // builds.
  Bytes file = vtxHeader(s);
  putBytes(file, packLh5(payload.data(), payload.size()));
  return file;
}
Bytes vtxFile(const VtxSong& s) { return vtxFile(s, vtxPayload(s)); }

std::vector<Bytes> loadedFrames(const SongPlayer& player) {
  // Copies all frameCount loaded frames for whole-song comparison.
  std::vector<Bytes> frames;
  for (int32_t i = 0; i < player.song().frameCount; i++) frames.push_back(loadedFrame(player, i));
  return frames;
}

}  // namespace

TEST(SongLoad, VtxReadsItsHeaderTextsAndInterleavedFrames) {
  struct Case {
    const char* magic;
    ChipType chip;
    const char* format;
  };
  // Magic "ay" loads as an AY-3-8910 and "ym" as a YM2149.
  for (const Case& c : {Case{"ay", ChipType::kAy8910, "VTX (AY)"}, Case{"ym", ChipType::kYm2149, "VTX (YM)"}}) {
    SCOPED_TRACE(c.magic);
    VtxSong vtx;
    vtx.magic = c.magic;
    vtx.stereo = kStereoBca;
    vtx.loopFrame = 3;
    vtx.clockHz = 1000000;
    vtx.frameRate = 60;
    vtx.year = 1989;
    vtx.frames = patternFrames(300, 14);  // more than a byte of frames: the interleave shows
    auto player = lenientPlayer();
    ASSERT_EQ(loadBytes(*player, vtxFile(vtx)), 1) << player->lastError();
    const Song& song = player->song();
    EXPECT_EQ(song.type, kSongVtx);
    EXPECT_EQ(song.chip, c.chip);
    EXPECT_EQ(song.stereoLayout, kStereoBca);
    EXPECT_EQ(song.loopFrame, 3);
    EXPECT_EQ(song.clockHz, 1000000u);
    // The header's clock also drives the emulated chip.
    EXPECT_EQ(player->chip().masterClock, 1000000u);
    EXPECT_EQ(song.frameRate, 60);
    EXPECT_EQ(song.year, 1989);
    EXPECT_EQ(song.title, "Title");
    EXPECT_EQ(song.author, "Author");
    EXPECT_EQ(song.program, "Program");
    EXPECT_EQ(song.editor, "Editor");
    EXPECT_EQ(song.comment, "Comment");
    EXPECT_EQ(song.format, c.format);
    EXPECT_EQ(song.attributes, 0u);
    // All 300 interleaved frames come out in frame order, and no attribute flag is left behind.
    EXPECT_EQ(loadedFrames(*player), vtx.frames);
  }
}

TEST(SongLoad, VtxHeaderValuesOutOfRangeFallBackToTheUsualOnes) {
  struct Case {
    const char* what;
    VtxSong vtx;
    int32_t loopFrame, frameRate, layout;
    uint32_t clockHz;
  };
  VtxSong loopOut, noRate, noClock, layout7, highBits;
  loopOut.loopFrame = 5;  // the song has 5 frames
  noRate.frameRate = 0;
  noClock.clockHz = 0;
  layout7.stereo = 7;
  highBits.stereo = 0xF8 | kStereoCab;
  // Each case breaks one field, and every other field keeps its default. The result must be loop
  // 0, 50 Hz, ABC and 1,773,400 Hz, except that the masked layout keeps CAB once bits 3 to 7
  // (0xF8) are dropped.
  const Case cases[] = {
      {"loop frame past the end loops to the start", loopOut, 0, 50, kStereoAbc, 1773400},
      {"frame rate 0 is 50", noRate, 0, 50, kStereoAbc, 1773400},
      {"clock 0 is the Spectrum's", noClock, 0, 50, kStereoAbc, 1773400},
      {"layout 7 is ABC", layout7, 0, 50, kStereoAbc, 1773400},
      {"bits 3-7 of the layout are ignored", highBits, 0, 50, kStereoCab, 1773400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto player = lenientPlayer();
    ASSERT_EQ(loadBytes(*player, vtxFile(c.vtx)), 1) << player->lastError();
    EXPECT_EQ(player->song().loopFrame, c.loopFrame);
    EXPECT_EQ(player->song().frameRate, c.frameRate);
    EXPECT_EQ(player->song().stereoLayout, c.layout);
    EXPECT_EQ(player->song().clockHz, c.clockHz);
  }
}

TEST(SongLoad, VtxSizeNotAWholeNumberOfFramesIsCutToItsFrames) {
  VtxSong vtx;
  vtx.frames = patternFrames(6, 14);
  Bytes payload = vtxPayload(vtx);
  payload.insert(payload.end(), {0xAA, 0xBB, 0xCC});
  // The header's size is raised to include the 3 extra bytes so that depacking succeeds. (6 × 14 +
  // 3) / 14 = 6 frames, and the 3 bytes are dropped.
  vtx.unpackedSize = static_cast<int64_t>(payload.size());
  auto player = lenientPlayer();
  ASSERT_EQ(loadBytes(*player, vtxFile(vtx, payload)), 1) << player->lastError();
  EXPECT_EQ(player->song().frameCount, 6);
  EXPECT_EQ(loadedFrames(*player), vtx.frames);
}

TEST(SongLoad, PsgLogsBecomeFramesWhoseRegistersCarryOver) {
  const uint8_t kNo = 0xFF;  // frame byte 13: no envelope write
  auto frame = [](std::initializer_list<uint8_t> bytes) { return Bytes(bytes); };
  // frameRate defaults to 50, the rate expected for every case that does not set one.
  struct Case {
    const char* what;
    Bytes file;
    std::vector<Bytes> frames;
    int32_t frameRate = 50;
  };
  // In a PSG log, a register byte is followed by its value, 0xFF closes a frame, 0xFE n waits 4 ×
  // n frames and 0xFD ends the song. Each frame starts from the previous frame's registers. The
  // shape in byte 13 keeps only its low four bits, so 0x1E loads as 0x0E and a written 0xFF loads
  // as 0x0F, distinct from kNo. With FE 1, the four waited frames plus the frame closed by the
  // last 0xFF make five.
  const Case cases[] = {
      {"writes before each marker; values carry into the next frame",
       psgFile({0, 1, 8, 15, 0xFF, 1, 2, 0xFF}),
       {frame({1, 0, 0, 0, 0, 0, 0, 0, 15, 0, 0, 0, 0, kNo}),
        frame({1, 2, 0, 0, 0, 0, 0, 0, 15, 0, 0, 0, 0, kNo})}},
      {"the envelope shape only in the frame that wrote it, masked",
       psgFile({13, 0x1E, 0xFF, 0xFF, 13, 0xFF, 0xFF}),
       {frame({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0E}),
        frame({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo}),
        frame({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F})}},
      {"FE n waits 4 x n frames, FE 0 none",
       psgFile({7, 0x38, 0xFE, 1, 0xFE, 0, 9, 5, 0xFF}),
       {frame({0, 0, 0, 0, 0, 0, 0, 0x38, 0, 0, 0, 0, 0, kNo}),
        frame({0, 0, 0, 0, 0, 0, 0, 0x38, 0, 0, 0, 0, 0, kNo}),
        frame({0, 0, 0, 0, 0, 0, 0, 0x38, 0, 0, 0, 0, 0, kNo}),
        frame({0, 0, 0, 0, 0, 0, 0, 0x38, 0, 0, 0, 0, 0, kNo}),
        frame({0, 0, 0, 0, 0, 0, 0, 0x38, 0, 5, 0, 0, 0, kNo})}},
      {"ports 14-15 and other devices' registers 16-252 are skipped with their value",
       psgFile({14, 1, 15, 2, 16, 3, 252, 4, 2, 9, 0xFF}),
       {frame({0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo})}},
      {"FD ends the song", psgFile({0, 1, 0xFF, 0xFD, 0, 2, 0xFF}),
       {frame({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo})}},
      {"writes after the last marker play one more frame; a cut pair is dropped",
       psgFile({0, 1, 0xFF, 3, 4, 5}),
       {frame({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo}),
        frame({1, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo})}},
      {"a short header: the log right after the signature",
       psgFile({0xFF, 0, 7, 0xFF}, true),
       {frame({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo}),
        frame({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo})}},
      {"version 10 and later give the frame rate", psgFile({0, 7, 0xFF}, false, 10, 60),
       {frame({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo})}, 60},
      {"older versions do not", psgFile({0, 7, 0xFF}, false, 9, 60),
       {frame({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo})}, 50},
      {"EPSG: 5-byte records, five 0xFF a frame; T-states ignored",
       Bytes{'E', 'P', 'S', 'G', 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
             0, 3, 10, 0, 0, 20, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 13, 8, 1, 2, 3, 0xFF},
       {frame({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo}),
        frame({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8})}},
      {"EPSG of another machine: the frame from its T-states at 3.5 MHz",
       Bytes{'E', 'P', 'S', 'G', 0x1A, 0xFF, 0x98, 0xAB, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0},
       {frame({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kNo})}, 20},
  };
  // Every PSG and EPSG loads for an AY at 1,773,400 Hz with no stereo layout. In the last EPSG
  // case, bytes 6 to 8 read little-endian give 175,000 T-states per frame, and 3,500,000 / 175,000
  // = 20 Hz.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto player = lenientPlayer();
    ASSERT_EQ(loadBytes(*player, c.file), 1) << player->lastError();
    const Song& song = player->song();
    EXPECT_EQ(song.type, kSongPsg);
    EXPECT_EQ(song.chip, ChipType::kAy8910);
    EXPECT_EQ(song.clockHz, 1773400u);
    EXPECT_EQ(song.stereoLayout, kNoStereoLayout);
    EXPECT_EQ(song.frameRate, c.frameRate);
    EXPECT_EQ(loadedFrames(*player), c.frames);
  }
}

TEST(SongLoad, OtherComputersFilesAreRefusedWithTheirText) {
  const Bytes vtx = vtxFile(VtxSong{});
  const size_t textsEnd = vtxHeader(VtxSong{}).size();
  auto cut = [](Bytes file, size_t size) {
    file.resize(size);
    return file;
  };
  VtxSong longText, empty, tooLarge, fast, tooFew;
  // 255 characters plus the terminator make 256 bytes, more than the VTX layout allows.
  longText.comment = std::string(255, 'x');  // 256 bytes with its terminator
  empty.unpackedSize = 0;
  tooFew.unpackedSize = 13;
  // 64 << 20 is 67,108,864 bytes, and one byte more is refused.
  tooLarge.unpackedSize = (int64_t{64} << 20) + 1;
  fast.frameRate = 255;
  Bytes bigger = vtx;  // says one byte more than the stream holds
  bigger[12] += 1;
  Bytes garbage = vtxHeader(VtxSong{});
  garbage.insert(garbage.end(), 40, 0xFF);
  Bytes psgTooLong = psgFile({});
  // Each 0xFE 0xFF pair waits 4 × 255 = 1020 frames. 4800 pairs reach 4,896,000 frames, which at
  // 14 bytes a frame is 68,544,000 bytes, past 64 MB.
  for (int i = 0; i < 4800; i++) psgTooLong.insert(psgTooLong.end(), {0xFE, 0xFF});

  struct Case {
    const char* what;
    Bytes file;
    const char* error;
    // Cases that test the frame-rate limit lower it to 200; the rest keep 44100.
    int32_t maxFrameRateHz = 44100;
  };
  const Case cases[] = {
      {"VTX header cut", cut(vtx, 15), "Truncated VTX file !"},
      {"VTX texts cut", cut(vtx, textsEnd - 1), "Truncated VTX file !"},
      {"VTX text longer than its layout allows", vtxFile(longText),
       "Unknown VTX layout (files older than VTX 2.00 are not read) !"},
      {"VTX of no bytes", vtxFile(empty, {}), "No frame in song !"},
      {"VTX of less than a frame", vtxFile(tooFew, Bytes(13, 1)), "No frame in song !"},
      {"VTX over 64 MB", vtxFile(tooLarge, Bytes(14, 1)), "LHARC Unpacked size too large !"},
      {"VTX stream cut", cut(vtx, vtx.size() - 3), "LH5 Depacking Error !"},
      {"VTX stream shorter than its size", bigger, "LH5 Depacking Error !"},
      {"VTX stream of garbage", garbage, "LH5 Depacking Error !"},
      {"VTX frame rate over the output rate", vtxFile(fast), "Invalid frame rate !", 200},
      {"PSG of no frames", psgFile({0xFD, 0, 1, 0xFF}), "No frame in song !"},
      {"PSG signature alone", Bytes{'P', 'S', 'G', 0x1A}, "No frame in song !"},
      {"PSG that waits past 64 MB of frames", psgTooLong, "PSG song too long !"},
      {"PSG rate over the output rate", psgFile({0, 1, 0xFF}, false, 10, 250), "Invalid frame rate !", 200},
      {"EPSG header cut", Bytes{'E', 'P', 'S', 'G', 0x1A, 0, 0, 0}, "Truncated PSG file !"},
      {"EPSG of another machine with no frame length",
       Bytes{'E', 'P', 'S', 'G', 0x1A, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5},
       "Invalid frame rate !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These refusals go through readSongFile directly, without a player. It returns the message on
    // failure and must leave the song without frames.
    Song song;
    SongReadOptions options;
    options.lenient = true;
    options.maxFrameRateHz = c.maxFrameRateHz;
    const char* error = readSongFile(c.file.data(), c.file.size(), options, song);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, c.error);
    EXPECT_TRUE(song.frames.empty());
  }
}

TEST(SongLoad, OtherComputersFilesLoadOnlyWhenLenientAndFromArchives) {
  const Bytes vtx = vtxFile(VtxSong{});
  const Bytes psg = psgFile(psgLog(patternFrames(3, 14)));
  for (const Bytes* file : {&vtx, &psg}) {
    auto strict = newPlayer();
    // A default player refuses both files as an unknown YM format.
    EXPECT_EQ(loadBytes(*strict, *file), 0);
    EXPECT_STREQ(strict->lastError(), "Unknow YM format !");
    auto lenient = lenientPlayer();
    EXPECT_EQ(loadBytes(*lenient, *file), 1) << lenient->lastError();
  }
  // A PSG packed in an archive behind another member.
  const Bytes text = {'r', 'e', 'a', 'd', ' ', 'm', 'e'};
  // The first member is a stored (-lh0-) text file. The loader passes over it to the packed PSG
  // and records that member's name.
  const Bytes archive = lhaArchive({lhaEntry(0, "-lh0-", "readme.txt", text, text),
                                    lhaEntry(0, "-lh5-", "tune.psg", packLh5(psg.data(), psg.size()), psg)});
  auto player = lenientPlayer();
  ASSERT_EQ(loadBytes(*player, archive), 1) << player->lastError();
  EXPECT_EQ(player->song().type, kSongPsg);
  EXPECT_EQ(player->song().archiveMember, "tune.psg");
  EXPECT_EQ(player->song().frameCount, 3);
}

namespace {

// Mono in the exact sound and stereo in the band-limited full sound: a few
// seconds of each, one after the other.
std::vector<int16_t> renderBothSounds(const Bytes& file) {
  std::vector<int16_t> out;
  for (int full = 0; full < 2; ++full) {
    auto player = newPlayer();
    // The first pass uses default options with render, the second PlayerOptions::full() with
    // renderStereo. Both stay lenient so that VTX and PSG load.
    PlayerOptions options = full ? PlayerOptions::full() : PlayerOptions{};
    options.lenient = 1;
    player->setOptions(options);
    EXPECT_EQ(loadBytes(*player, file), 1) << player->lastError();
    // 88,200 samples: two seconds of mono, or 44,100 stereo pairs from renderStereo.
    std::vector<int16_t> buffer(2 * 44100);
    if (full) {
      player->renderStereo(buffer.data(), 44100);
    } else {
      player->render(buffer.data(), static_cast<int32_t>(buffer.size()));
    }
    // Both passes append to one vector, so equal results mean both sounds agree.
    out.insert(out.end(), buffer.begin(), buffer.end());
  }
  return out;
}

}  // namespace

TEST(SongLoad, VtxOfAYm3SongsRegistersRendersThatSongsSamples) {
  std::vector<Bytes> frames = patternFrames(120, 14);
  // On every third frame, register 13 at 0xFF leaves the envelope running instead of restarting
  // it, so both loaders must treat that value alike.
  for (size_t i = 0; i < frames.size(); i += 3) frames[i][13] = 0xFF;  // envelope left alone
  VtxSong vtx;
  vtx.magic = "ym";
  // 2 MHz, 50 Hz and ABC match the fixed values a YM3! plays with.
  vtx.clockHz = 2000000;
  vtx.frameRate = 50;
  vtx.stereo = kStereoAbc;
  vtx.frames = frames;
  const std::vector<int16_t> fromVtx = renderBothSounds(vtxFile(vtx));
  const std::vector<int16_t> fromYm3 = renderBothSounds(registerDump("YM3!", frames));
  ASSERT_EQ(fromVtx.size(), fromYm3.size());
  EXPECT_TRUE(fromVtx == fromYm3);
  // A silent render would make the two outputs equal trivially.
  EXPECT_NE(*std::max_element(fromYm3.begin(), fromYm3.end()), 0) << "the song sounds";
}

TEST(SongLoad, PsgAndVtxAyOfTheSameWritesRenderTheSameSamples) {
  std::vector<Bytes> frames = patternFrames(120, 14);
  // Odd frames leave the envelope alone, so both PSG and VTX must carry a no-write in the same
  // frames.
  for (size_t i = 1; i < frames.size(); i += 2) frames[i][13] = 0xFF;
  VtxSong vtx;  // "ay", 1,773,400 Hz, 50 Hz, ABC: what a PSG file plays with
  vtx.frames = frames;
  const std::vector<int16_t> fromVtx = renderBothSounds(vtxFile(vtx));
  const std::vector<int16_t> fromPsg = renderBothSounds(psgFile(psgLog(frames)));
  ASSERT_EQ(fromVtx.size(), fromPsg.size());
  EXPECT_TRUE(fromVtx == fromPsg);
  EXPECT_NE(*std::max_element(fromPsg.begin(), fromPsg.end()), 0) << "the song sounds";
}
