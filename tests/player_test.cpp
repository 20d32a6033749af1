// Song player: silence, the frame clock, looping and finishing, the safety
// limits on song values, YM2! built-in drums, YM5!/YM6! effect decoding and
// golden hashes of a few rendered register streams, length, position and
// seeking, and players that share nothing.
//
// Songs are built in memory and handed to the player with play().
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "player/song_player.h"
#include "tests/fnv.h"
#include "tests/song_builder.h"

namespace {

// Added to the summed channel levels from kVolumeTable to give the signed sample a chip of three
// channels should render, as rawLevel does below.
constexpr int32_t kOffset = -16384;

// The fixture owns a player at 44100 Hz and one Song under construction. newSong fills `song`, the
// tests poke bytes through frame(), and start() moves the song into the player. Tests that need a
// fresh chip per case replace `player` outright.
class PlayerTest : public ::testing::Test {
 protected:
  // A song of frameCount zeroed frames of `stride` bytes with byte 13 = 0xFF
  // (envelope untouched), built in `song`; start() hands it to the player.
  void newSong(int32_t type, int32_t frameCount, int32_t stride = 16, int32_t rate = 50) {
    // Starts from a default Song so that drums, loopFrame, chip, title and other fields set for an
    // earlier case do not leak into the next song.
    song = Song{};
    song.type = type;
    song.frameStride = stride;
    song.frameCount = frameCount;
    song.frameRate = rate;
    // The size is computed in size_t before multiplying. Every byte starts at zero, so all
    // registers other than 13 read 0 unless a test sets them.
    song.frames.assign(static_cast<size_t>(frameCount) * stride, 0);
    // Writing byte 13 needs a stride of at least 14 whenever frameCount is above 0. The digi-mix
    // call with stride 0 only works because it asks for zero frames.
    for (int32_t k = 0; k < frameCount; ++k) song.frames[k * stride + 13] = 0xFF;
  }

  // Points into `song`, so it is only meaningful before start(), which moves the song away.
  uint8_t* frame(int32_t k) { return song.frames.data() + k * song.frameStride; }

  // Replaces every drum's data with `size` bytes of 128, including any drums that were already
  // there.
  void addDrums(int32_t count, uint32_t size) {
    song.drums.resize(count);
    for (SongSample& drum : song.drums) drum.data.assign(size, 128);
  }

  // play() returns 1 when it accepts the song. An ASSERT inside a helper only returns from the
  // helper, so the calling test keeps running after a rejected song.
  void start() { ASSERT_EQ(player->play(std::move(song)), 1); }

  std::vector<int16_t> render(int32_t count, int32_t* result = nullptr) {
    // The buffer is prefilled with 0x5555 so that any sample render() leaves untouched would stand
    // out in the checks.
    std::vector<int16_t> out(count, 0x5555);
    const int32_t r = player->render(out.data(), count);
    if (result) *result = r;
    return out;
  }

  // At 44100 Hz a 50 Hz song takes 44100 / 50 = 882 samples per frame, the figure most tests below
  // rely on.
  std::unique_ptr<SongPlayer> player = std::make_unique<SongPlayer>(44100);
  Song song;
};

}  // namespace

// Checks the defaults of a new player: a 2 MHz chip at the player's rate, looping off, no song,
// smoothing on and no error. Rendering 9 × 882 = 7938 samples then moves it exactly 9 frames, and
// rewind returns to frame 0.
TEST_F(PlayerTest, ConstructionSetsTheChipAndLeavesAnEmptyPlayer) {
  SongPlayer& p = *player;
  EXPECT_EQ(p.sampleRateHz(), 44100);
  EXPECT_EQ(p.chip().masterClock, 2000000u);
  EXPECT_EQ(p.chip().sampleRate, 44100);
  EXPECT_EQ(p.looping(), 0);
  EXPECT_FALSE(p.loaded());
  EXPECT_TRUE(p.song().frames.empty());
  EXPECT_EQ(p.effects().smoothOn, 1);
  EXPECT_EQ(p.lastError(), nullptr);
  newSong(kSongYm3, 20, 14);
  start();
  render(9 * 882);
  EXPECT_EQ(p.framePosition(), 9);
  p.rewind();
  EXPECT_EQ(p.framePosition(), 0);
}

// From the cases, chip option 0 keeps the song's own chip, 1 forces YM2149 and 2 forces AY8910.
// Both the exact chip and the band-limited chip must agree.
TEST_F(PlayerTest, ChipOptionOverridesTheSongsOwnChipInBothChips) {
  struct Case {
    ChipType songChip;
    int32_t option;
    ChipType expected;
  };
  const Case cases[] = {
      {ChipType::kYm2149, 0, ChipType::kYm2149}, {ChipType::kAy8910, 0, ChipType::kAy8910},
      {ChipType::kAy8910, 1, ChipType::kYm2149}, {ChipType::kYm2149, 2, ChipType::kAy8910},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    PlayerOptions options;
    options.chip = c.option;
    // The option is set before start() so that play() applies it to the new song.
    player->setOptions(options);
    newSong(kSongPsg, 4, 14);
    song.chip = c.songChip;
    start();
    EXPECT_EQ(player->chip().chipType, c.expected);
    EXPECT_EQ(player->bandLimitedChip().chipType(), c.expected);
  }
  // Set while a song plays, the option takes hold at once; back at 0 the
  // song's own chip returns.
  PlayerOptions options;
  // Default options, which means chip option 0, so this song starts on its own AY8910.
  player->setOptions(options);
  newSong(kSongPsg, 4, 14);
  song.chip = ChipType::kAy8910;
  start();
  options.chip = 1;
  player->setOptions(options);
  EXPECT_EQ(player->chip().chipType, ChipType::kYm2149);
  options.chip = 0;
  player->setOptions(options);
  EXPECT_EQ(player->chip().chipType, ChipType::kAy8910);
  // A rewind starts the chips afresh: the chip type stays.
  player->rewind();
  EXPECT_EQ(player->chip().chipType, ChipType::kAy8910);
  EXPECT_EQ(player->bandLimitedChip().chipType(), ChipType::kAy8910);
}

// Only the value 1 turns looping on. 0, 2 and -1 all give 0, both as the return value and in
// looping().
TEST_F(PlayerTest, LoopingNeedsExactlyOne) {
  const std::pair<int32_t, int32_t> loops[] = {{1, 1}, {0, 0}, {2, 0}, {-1, 0}};
  for (auto [on, expected] : loops) {
    EXPECT_EQ(player->setLoop(on), expected) << on;
    EXPECT_EQ(player->looping(), expected) << on;
  }
}

// play() must reject a song whose byte buffer cannot hold frameCount × stride, or whose stride is
// too small for its type. In the first case, 3 frames × 14 bytes needs 42 bytes but only 41 are
// given. In the last case, going by the tracker songs later in the file, 2 voices need 8 bytes a
// frame, so a stride of 4 is too short.
TEST_F(PlayerTest, SongsWhoseFramesDoNotHoldTheirCountsAreNotPlayed) {
  struct Case {
    const char* what;
    int32_t type, frameCount, stride;
    size_t bytes;
    int32_t voices;
  };
  const Case cases[] = {
      {"frames shorter than the count", kSongYm3, 3, 14, 41, 0},
      {"negative frame count", kSongYm3, -1, 14, 0, 0},
      {"YM3 frame below 14 bytes", kSongYm3, 1, 13, 13, 0},
      {"YM6 frame below 16 bytes", kSongYm6, 1, 14, 14, 0},
      {"tracker voices past 8", kSongTracker, 1, 36, 36, 9},
      {"tracker frame below its voices", kSongTracker, 1, 4, 4, 2},
  };
  for (const Case& c : cases) {
    Song bad;
    bad.type = c.type;
    bad.frameCount = c.frameCount;
    bad.frameStride = c.stride;
    bad.frameRate = 50;
    bad.voiceCount = c.voices;
    bad.frames.assign(c.bytes, 0);
    // A rejected song returns 0 and leaves the player unloaded.
    EXPECT_EQ(player->play(std::move(bad)), 0) << c.what;
    EXPECT_FALSE(player->loaded()) << c.what;
  }
}

// With no song, every sample is overwritten with 0 (the 0x5555 fill is gone) and render still
// returns 1. The output effects' ring position and smoother stay at their initial values, and the
// position stays at 0.
TEST_F(PlayerTest, WithoutASongRenderWritesZerosReturnsOneAndLeavesTheEffectsAlone) {
  int32_t result = -1;
  for (int16_t s : render(1000, &result)) ASSERT_EQ(s, 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(player->effects().ringPos, 0);
  EXPECT_EQ(player->effects().smoother.latest, 0);
  EXPECT_EQ(player->positionSamples(), 0);
}

// For this song type the buffer already holds the sound. The player only runs its output effects
// over it, so the result must equal a fresh OutputEffects applied to a copy of the input, and no
// frame advances.
TEST_F(PlayerTest, DigiMixSongsPassTheBufferThroughTheEffectsOnly) {
  newSong(64, 1);
  start();
  std::vector<int16_t> buffer(5000);
  // Any varied non-zero samples will do as input.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<int16_t>(i * 977);
  std::vector<int16_t> expected = buffer;
  // The reference matches only while the player's own effects are still in their default state, as
  // they are right after construction.
  OutputEffects reference;
  reference.applyEffects(expected.data(), 5000);
  EXPECT_EQ(player->render(buffer.data(), 5000), 1);
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(player->framePosition(), 0);
}

// Frame k writes k + 1 to register 0, so register 0 equals the number of frames applied so far.
// After 500-sample call n, that number is n × 500 / 882 in integer division: 0 after call 1, 1
// after call 2, 22 after call 40.
TEST_F(PlayerTest, FiveHundredSampleBuffersApplyOneFramePer882SamplesInTotal) {
  newSong(kSongYm3, 40, 14);
  for (int32_t k = 0; k < 40; ++k) frame(k)[0] = static_cast<uint8_t>(k + 1);
  start();
  for (int32_t call = 1; call <= 40; ++call) {
    render(500);
    ASSERT_EQ(player->framePosition(), call * 500 / 882) << "after call " << call;
    ASSERT_EQ(player->chip().readRegister(0), call * 500 / 882);
  }
}

TEST_F(PlayerTest, In88200SampleBuffersFrameKGovernsSamplesFromKTimes882) {
  // Frame k puts channel A at volume k mod 16 with all gates open, so each
  // frame has its own constant raw level; the chip's smoothing blends the
  // first two samples of each frame with the previous one (before the first
  // frame: a new chip's zero history).
  newSong(kSongYm3, 100, 14);
  for (int32_t k = 0; k < 100; ++k) {
    frame(k)[7] = 63;
    frame(k)[8] = static_cast<uint8_t>(k % 16);
  }
  // Turning the output smoothing off leaves only the chip's own smoothing, so the expected values
  // can be worked out from table levels alone.
  player->effects().setSmoothing(0);
  start();
  // Channel A's table level for volume k mod 16, plus channels B and C at volume 0, plus kOffset,
  // truncated to int16.
  auto rawLevel = [](int32_t k) {
    return static_cast<int16_t>(kVolumeTable[k % 16] + 2 * kVolumeTable[0] + kOffset);
  };
  const std::vector<int16_t> out = render(88200);
  EXPECT_EQ(player->framePosition(), 100);
  for (int32_t k = 0; k < 100; ++k) {
    // The first sample of frame k. Samples from start + 2 to the last one, start + 881, must sit
    // exactly on that frame's level.
    const int32_t start = k * 882;
    if (k == 0) {
      // The chip's smoothing gives (older + 2 × latest + x) >> 2. With a new chip's history of
      // zeros this is x >> 2, which is the value this line checks.
      ASSERT_EQ(out[0], rawLevel(0) >> 2) << "frame 0 applies before the first sample";
    }
    ASSERT_EQ(out[start + 2], rawLevel(k)) << "frame " << k;
    ASSERT_EQ(out[start + 881], rawLevel(k)) << "frame " << k;
  }
}

// At 4410 frames a second each frame lasts 10 samples, so each render(10) plays exactly one frame,
// and register 0 shows k + 1. With a loop start of 1 the order runs 1, 2, 3 and then repeats 2, 3.
// The loop starts 3, 7 and -2, which lie outside the 3 frames, behave like 0.
TEST_F(PlayerTest, LoopingContinuesAtTheLoopStartAndAStartOutsideTheSongRestartsIt) {
  struct Case {
    int32_t loopStart;
    const char* order;  // register 0 after each frame
  };
  const Case cases[] = {{1, "12323232"}, {0, "12312312"}, {2, "12333333"},
                        {3, "12312312"}, {7, "12312312"}, {-2, "12312312"}};
  for (const Case& c : cases) {
    // A new player per case, so no position, loop state or chip state carries over from the
    // previous case.
    player = std::make_unique<SongPlayer>(44100);
    newSong(kSongYm3, 3, 14, 4410);  // 10 samples per frame
    for (int32_t k = 0; k < 3; ++k) frame(k)[0] = static_cast<uint8_t>(k + 1);
    song.loopFrame = c.loopStart;
    start();
    // Looping is set after start(), on the song that is already playing.
    player->setLoop(1);
    std::string order;
    for (int call = 0; call < 8; ++call) {
      int32_t result = 0;
      render(10, &result);
      EXPECT_EQ(result, 1);
      order += std::to_string(player->chip().readRegister(0));
    }
    EXPECT_EQ(order, c.order) << "loop start " << c.loopStart;
  }
}

// Three frames of 10 samples each. The fourth 10-sample call runs past the end with looping off.
TEST_F(PlayerTest, WithoutLoopingTheSongFinishesOnTheResetChipAndStaysSilent) {
  newSong(kSongYm3, 3, 14, 4410);
  for (int32_t k = 0; k < 3; ++k) {
    frame(k)[0] = static_cast<uint8_t>(k + 1);
    frame(k)[7] = 0x38;  // tones on
    frame(k)[8] = 15;
  }
  player->effects().setSmoothing(0);
  start();
  int32_t result = 0;
  for (int call = 0; call < 3; ++call) {
    render(10, &result);
    EXPECT_EQ(result, 1);
  }
  EXPECT_FALSE(player->finished());

  // The chip's smoothing blends the reset level into the last two tone samples.
  const int32_t older = player->chip().smoother.older;
  const int32_t latest = player->chip().smoother.latest;
  const std::vector<int16_t> last = render(10, &result);
  EXPECT_EQ(result, 1) << "the buffer in progress still counts as playing";
  EXPECT_TRUE(player->finished());
  EXPECT_EQ(player->framePosition(), 3);
  // Register 7 = 63 and register 8 = 0 show that the chip was reset at the end rather than keeping
  // frame 2's values.
  EXPECT_EQ(player->chip().readRegister(7), 63);
  EXPECT_EQ(player->chip().readRegister(8), 0);
  // Here the reset chip's level R is -16324. Sample 0 is (older + 2 × latest + R) >> 2 and sample
  // 1 is (latest + 3 × R) >> 2. From sample 2 on, the output is R itself.
  EXPECT_EQ(last[0], (older + 2 * latest - 16324) >> 2);
  EXPECT_EQ(last[1], (latest + 3 * -16324) >> 2);
  for (size_t i = 2; i < last.size(); ++i) EXPECT_EQ(last[i], -16324) << "rendered from the reset chip";

  // Kept so the next check can show that the effects stage did not run while the song was silent.
  const int32_t ringPos = player->effects().ringPos;
  // Once the song has finished, render writes zeros and returns 0.
  for (int16_t s : render(10, &result)) ASSERT_EQ(s, 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(player->effects().ringPos, ringPos) << "no effects while silent";
  // rewind clears the finished state, so rendering returns 1 again.
  player->rewind();
  render(10, &result);
  EXPECT_EQ(result, 1) << "rewind restarts a finished song";
}

// Every case renders three calls of 3000 samples into a buffer with 64 guard samples of 0x2A2A.
// The guards must survive, and framePosition must stay within 0 to frameCount.
TEST_F(PlayerTest, OutOfRangeSongValuesNeitherOverrunTheBufferNorHang) {
  struct Case {
    const char* what;
    int32_t frameRate, frameCount, loopOn, sampleInFrame;
  };
  const Case cases[] = {
      {"frame rate 0", 0, 4, 1, 0},
      {"negative frame rate", -50, 4, 1, 0},
      {"frame rate above the sample rate", 44101, 4, 1, 0},
      {"huge frame rate", 2000000000, 4, 1, 0},
      {"no frames, looping", 50, 0, 1, 0},
      {"no frames", 50, 0, 0, 0},
      {"position left by a song with longer frames", 100, 4, 1, 800},
      {"position far past the period", 4410, 4, 1, 44099},
  };
  constexpr int32_t kCount = 3000, kGuard = 64;
  for (const Case& c : cases) {
    player = std::make_unique<SongPlayer>(44100);
    // A song at 1 frame a second has 44100 samples per frame. Rendering sampleInFrame samples of
    // it, for example 800, leaves the within-frame position there. The next song's frame period is
    // much shorter: 441 samples at 100 Hz, or 10 samples at 4410 Hz.
    if (c.sampleInFrame > 0) {
      // A song of one frame a second leaves the position where it stopped.
      newSong(kSongYm3, 1, 14, 1);
      start();
      render(c.sampleInFrame);
    }
    newSong(kSongYm3, c.frameCount, 14, c.frameRate);
    start();
    player->setLoop(c.loopOn);
    for (int call = 0; call < 3; ++call) {
      std::vector<int16_t> buffer(kCount + kGuard, 0x2A2A);
      player->render(buffer.data(), kCount);
      for (int32_t i = kCount; i < kCount + kGuard; ++i) {
        ASSERT_EQ(buffer[i], 0x2A2A) << c.what << ": written past the buffer";
      }
      ASSERT_GE(player->framePosition(), 0) << c.what;
      ASSERT_LE(player->framePosition(), c.frameCount) << c.what;
    }
    // A song with no frames must count as finished, even with looping on.
    if (c.frameCount == 0) {
      EXPECT_TRUE(player->finished()) << c.what;
    }
  }
}

// A YM3! song first sets registers 11 to 13 to 0x22, 0x33 and 4, and 100 samples of rendering give
// a non-zero envelope phase. A YM2! frame then leaves all of this alone when byte 13 is 0xFF. Any
// other byte 13 writes byte 11, writes 0 rather than 0x99 to register 12, writes shape 10, and
// resets the phase to 0.
TEST_F(PlayerTest, Ym2EnvelopeBytesAreWrittenAsShapeTenUnless0xFF) {
  struct Case {
    uint8_t byte13;
    int32_t reg11, reg12, reg13;
  };
  const Case cases[] = {{0xFF, 0x22, 0x33, 4}, {0x00, 0x7B, 0, 10}, {0x03, 0x7B, 0, 10},
                        {0xFE, 0x7B, 0, 10}};
  for (const Case& c : cases) {
    // A YM3! frame sets the envelope, which then runs for 100 samples; the
    // chip keeps it into the next song.
    player = std::make_unique<SongPlayer>(44100);
    newSong(kSongYm3, 1, 14);
    frame(0)[11] = 0x22;
    frame(0)[12] = 0x33;
    frame(0)[13] = 4;
    start();
    // playFrame applies the current frame's bytes without rendering any samples.
    player->playFrame();
    render(100);
    const uint32_t phase = player->chip().envelopePhase;
    ASSERT_NE(phase, 0u);

    newSong(kSongYm2, 1, 14);
    frame(0)[11] = 0x7B;
    frame(0)[12] = 0x99;
    frame(0)[13] = c.byte13;
    start();
    player->playFrame();
    EXPECT_EQ(player->chip().readRegister(11), c.reg11) << "byte 13 = " << int(c.byte13);
    EXPECT_EQ(player->chip().readRegister(12), c.reg12) << "byte 13 = " << int(c.byte13);
    EXPECT_EQ(player->chip().readRegister(13), c.reg13) << "byte 13 = " << int(c.byte13);
    EXPECT_EQ(player->chip().envelopePhase, c.byte13 == 0xFF ? phase : 0u);
  }
}

// In these cases a byte 10 with bit 7 set starts built-in drum byte10 & 0x7F on channel C, valid
// up to 39. The rate is 614400 / byte 12 Hz. The step equals Hz × 32768 / 44100 truncated: 12800
// Hz gives 9510. Register 10 always gets byte10 & 0x1F.
TEST_F(PlayerTest, Ym2DrumByteStartsABuiltInDrumOnChannelC) {
  struct Case {
    uint8_t byte10, byte12;
    int32_t drum;  // -1: nothing starts
    int32_t step;
  };
  const Case cases[] = {
      {0x85, 48, 5, 9510},       // 614,400 / 48 = 12,800 Hz
      {0x80, 64, 0, 7133},       // 9,600 Hz
      {0xA7, 5, 39, 91304},      // 122,880 Hz: above 65,536 Hz
      {0x8C, 0, 12, 0},          // divisor 0: speed 0
      {0xA8, 48, -1, 0},         // drum 40: outside the table
      {0xFF, 48, -1, 0},
      {0x05, 48, -1, 0},         // bit 7 clear
  };
  for (const Case& c : cases) {
    player = std::make_unique<SongPlayer>(44100);
    newSong(kSongYm2, 1, 14);
    frame(0)[7] = 0x01;
    frame(0)[10] = c.byte10;
    frame(0)[12] = c.byte12;
    start();
    player->playFrame();
    // Channel C is index 2 of the chip's special voices.
    const SpecialVoice& voice = player->chip().specialVoices[2];
    EXPECT_EQ(player->chip().readRegister(10), c.byte10 & 0x1F);
    if (c.drum < 0) {
      EXPECT_EQ(voice.drumActive, 0) << "byte 10 = " << int(c.byte10);
      // When no drum starts, register 7 keeps the frame's value 0x01.
      EXPECT_EQ(player->chip().readRegister(7), 0x01);
      continue;
    }
    EXPECT_EQ(voice.drumActive, 1) << "byte 10 = " << int(c.byte10);
    EXPECT_EQ(voice.drumData, builtInDrums[c.drum].data);
    EXPECT_EQ(voice.drumLength, builtInDrums[c.drum].length);
    EXPECT_EQ(voice.drumStep, c.step);
    // 0x01 | 0x24 = 0x25: the two bits added to the frame's 0x01 are the ones this test names as
    // C's tone and noise.
    EXPECT_EQ(player->chip().readRegister(7), 0x25) << "tone and noise of C switched off";
  }
}

// A field left at -1 means "no such voice". Each case writes a few bytes into one frame with two
// 100-byte drums, applies it with playFrame, and checks all three channels. In these cases bits
// 4–5 of byte 1 (SID) or byte 3 (drum) name channels A to C as 1 to 3. In YM5! the top two bits
// are ignored. In YM6! they select the effect: drum 0x40, sinus-SID 0x80, buzzer 0xC0.
TEST_F(PlayerTest, EffectBitsStartTheNamedVoices) {
  struct Expect {
    int32_t sidChannel = -1;
    uint32_t sidHz = 0;
    int32_t sidVolume = 0;
    int32_t drumChannel = -1;
    int32_t drumIndex = 0;
    int32_t drumHz = 0;
    int32_t buzzerShape = -1;
    uint32_t buzzerHz = 0;
  };
  struct Case {
    const char* what;
    int32_t type;
    std::vector<std::pair<int, uint8_t>> bytes;
    Expect expect;
  };
  const Case cases[] = {
      {"YM5 SID on B at 6144 Hz", kSongYm5, {{1, 0x20}, {6, 0x20}, {14, 100}, {9, 0x0C}},
       {.sidChannel = 1, .sidHz = 6144, .sidVolume = 12}},
      {"YM5 predivisor index 0", kSongYm5, {{1, 0x10}, {6, 0x00}, {14, 100}}, {}},
      {"YM5 count 0", kSongYm5, {{1, 0x10}, {6, 0x20}, {14, 0}}, {}},
      {"YM5 index 1 count 1", kSongYm5, {{1, 0x30}, {6, 0x20}, {14, 1}, {10, 7}},
       {.sidChannel = 2, .sidHz = 614400, .sidVolume = 7}},
      {"YM5 index 7 count 255", kSongYm5, {{1, 0x10}, {6, 0xE0}, {14, 255}, {8, 3}},
       {.sidChannel = 0, .sidHz = 48, .sidVolume = 3}},
      {"YM5 drum 1 on A", kSongYm5, {{3, 0x10}, {8, 0x21}, {15, 50}},
       {.drumChannel = 0, .drumIndex = 1, .drumHz = 12288}},
      {"YM5 drum number not below the count", kSongYm5, {{3, 0x10}, {8, 0x22}, {15, 50}}, {}},
      {"YM5 type bits ignored", kSongYm5,
       {{1, 0xE0}, {6, 0x20}, {14, 100}, {9, 0x0C}, {3, 0xD0}, {8, 0x20}, {15, 50}},
       {.sidChannel = 1, .sidHz = 6144, .sidVolume = 12, .drumChannel = 0, .drumIndex = 0,
        .drumHz = 12288}},
      {"YM6 type bits without channel", kSongYm6,
       {{1, 0xC0}, {3, 0x40}, {6, 0x20}, {8, 0x20}, {14, 9}, {15, 9}}, {}},
      {"YM6 SID", kSongYm6, {{1, 0x20}, {6, 0x20}, {14, 100}, {9, 0x0C}},
       {.sidChannel = 1, .sidHz = 6144, .sidVolume = 12}},
      {"YM6 drum in slot 1", kSongYm6, {{1, 0x70}, {6, 0x20}, {14, 50}, {10, 1}},
       {.drumChannel = 2, .drumIndex = 1, .drumHz = 12288}},
      {"YM6 drum in slot 2", kSongYm6, {{3, 0x60}, {8, 0x40}, {15, 16}, {9, 0x01}},
       {.drumChannel = 1, .drumIndex = 1, .drumHz = 15360}},
      {"YM6 drum number not below the count", kSongYm6, {{1, 0x50}, {6, 0x20}, {14, 9}, {8, 2}},
       {}},
      {"YM6 sinus-SID is silent", kSongYm6, {{1, 0x90}, {6, 0x20}, {14, 100}, {8, 5}}, {}},
      {"YM6 sync-buzzer", kSongYm6, {{3, 0xE0}, {8, 0x20}, {15, 100}, {9, 0x0B}},
       {.buzzerShape = 11, .buzzerHz = 6144}},
      {"YM6 zero timer product", kSongYm6, {{1, 0x50}, {6, 0x00}, {14, 0}, {3, 0x10}, {15, 0}},
       {}},
  };
  for (const Case& c : cases) {
    player = std::make_unique<SongPlayer>(44100);
    newSong(c.type, 1);
    addDrums(2, 100);
    for (auto [index, value] : c.bytes) frame(0)[index] = value;
    start();
    player->playFrame();
    const Ym2149Emulator& chip = player->chip();
    // A reference chip with the same clock and rate. Starting the expected voice on it yields the
    // step the player should have computed, so the test never restates the step formula.
    Ym2149Emulator reference(2000000, 1, 44100);
    for (int32_t ch = 0; ch < 3; ++ch) {
      const SpecialVoice& voice = chip.specialVoices[ch];
      const bool sid = ch == c.expect.sidChannel;
      EXPECT_EQ(voice.sidActive, sid ? 1 : 0) << c.what << ", channel " << ch;
      if (sid) {
        reference.startSid(ch, c.expect.sidHz, 0);
        EXPECT_EQ(voice.sidStep, reference.specialVoices[ch].sidStep) << c.what;
        EXPECT_EQ(voice.sidVolume, c.expect.sidVolume) << c.what;
      }
      const bool drum = ch == c.expect.drumChannel;
      EXPECT_EQ(voice.drumActive, drum ? 1 : 0) << c.what << ", channel " << ch;
      if (drum) {
        // Null data and length 0 are enough here, because only the computed drumStep is read back.
        reference.startDrum(ch, nullptr, 0, c.expect.drumHz);
        // The voice must point at the drum bytes held in the player's own song.
        EXPECT_EQ(voice.drumData, player->song().drums[c.expect.drumIndex].data.data()) << c.what;
        EXPECT_EQ(voice.drumStep, reference.specialVoices[ch].drumStep) << c.what;
      }
    }
    EXPECT_EQ(chip.syncBuzzerActive, c.expect.buzzerShape >= 0 ? 1 : 0) << c.what;
    if (c.expect.buzzerShape >= 0) {
      reference.startSyncBuzzer(c.expect.buzzerHz, 0);
      EXPECT_EQ(chip.syncBuzzerShape, c.expect.buzzerShape) << c.what;
      EXPECT_EQ(chip.syncBuzzerStep, reference.syncBuzzerStep) << c.what;
    }
  }
}

// Only the register bits remain after the SID bits are stripped: byte 1's 0x20 and byte 6's 0x20
// both leave 0, while byte 9 keeps its volume 0x0C.
TEST_F(PlayerTest, Ym5SidFrameWritesTheMaskedRegisterBytes) {
  newSong(kSongYm5, 1);
  const std::pair<int, uint8_t> bytes[] = {{1, 0x20}, {6, 0x20}, {14, 100}, {9, 0x0C}};
  for (auto [index, value] : bytes) frame(0)[index] = value;
  start();
  player->playFrame();
  EXPECT_EQ(player->chip().readRegister(1), 0x00);
  EXPECT_EQ(player->chip().readRegister(6), 0x00);
  EXPECT_EQ(player->chip().readRegister(9), 0x0C);
}

// At 4410 frames a second, each render(10) covers one frame. After the first call both voices run
// on A, but the drum phase has not moved. After the second call, whose frame sets no effect bits,
// the SID voice has stopped and the drum advances.
TEST_F(PlayerTest, SidVoicesLastOneFrameAndHoldADrumOnTheSameChannel) {
  // Frame 0: SID and drum both on A; frame 1: nothing new.
  newSong(kSongYm6, 2, 16, 4410);
  addDrums(1, 100);
  const std::pair<int, uint8_t> bytes[] = {{1, 0x10}, {6, 0x20}, {14, 100}, {8, 0x20},
                                           {3, 0x50}, {15, 50}};
  for (auto [index, value] : bytes) frame(0)[index] = value;
  start();
  render(10);
  EXPECT_EQ(player->chip().specialVoices[0].sidActive, 1);
  EXPECT_EQ(player->chip().specialVoices[0].drumActive, 1);
  EXPECT_EQ(player->chip().specialVoices[0].drumPhase, 0u) << "held by the SID voice";
  render(10);
  EXPECT_EQ(player->chip().specialVoices[0].sidActive, 0);
  EXPECT_EQ(player->chip().specialVoices[0].drumActive, 1);
  EXPECT_GT(player->chip().specialVoices[0].drumPhase, 0u);
}

// Each song has 200 frames with looping on. Three buffers of 88200 samples cover 300 frames of 882
// samples each, so playback wraps once. The FNV-1a hash over all 264600 samples must match.
TEST_F(PlayerTest, RenderedStreamsMatchTheirReviewedHashes) {
  // Reviewed on purpose: a change in any of these means the sound changed.
  // The values were checked against a separate plain model of the chip and
  // player. The YM2! stream also depends on the generated drum kit.
  struct Case {
    const char* what;
    int32_t type;
    uint64_t hash;
  };
  const Case cases[] = {
      {"YM3 tones, noise and envelopes", kSongYm3, 0x26778c31f9503d96ull},
      {"YM2 with built-in drums", kSongYm2, 0x1c4af0344ef7e72dull},
      {"YM6 with SID, drum and buzzer", kSongYm6, 0x6731011d0b56d31dull},
  };
  for (const Case& c : cases) {
    player = std::make_unique<SongPlayer>(44100);
    // Types from kSongYm5 upward get 16-byte frames, the older types 14.
    const int32_t stride = c.type >= kSongYm5 ? 16 : 14;
    newSong(c.type, 200, stride);
    addDrums(4, 700);
    for (size_t i = 0; i < song.drums.size(); ++i) {
      for (size_t j = 0; j < 700; ++j) {
        // A square wave per drum that alternates between 128 - 50 = 78 and 128 + 100 - 50 = 178
        // every 7 + i bytes.
        song.drums[i].data[j] = static_cast<uint8_t>(128 + 100 * ((j / (7 + i)) % 2) - 50);
      }
    }
    player->setLoop(1);
    for (int32_t k = 0; k < 200; ++k) {
      uint8_t* f = frame(k);
      f[0] = static_cast<uint8_t>(k * 7);
      f[1] = static_cast<uint8_t>(k % 3);
      f[2] = static_cast<uint8_t>(255 - k);
      f[3] = 1;
      f[4] = static_cast<uint8_t>(k * 13);
      f[5] = 0;
      f[6] = static_cast<uint8_t>(k % 32);
      f[7] = static_cast<uint8_t>((k * 5) & 0x3F);
      f[8] = static_cast<uint8_t>(k % 16);
      f[9] = static_cast<uint8_t>(k % 8 == 0 ? 0x10 : 12);
      f[10] = static_cast<uint8_t>(9 + k % 7);
      f[11] = static_cast<uint8_t>(k * 3);
      f[12] = static_cast<uint8_t>(k % 4);
      // Every 16th frame writes an envelope shape from 8 to 15. Every other frame writes 0xFF and
      // leaves the envelope running.
      f[13] = k % 16 == 0 ? static_cast<uint8_t>(8 + (k / 16) % 8) : 0xFF;
      // Every 4th YM2! frame sets bit 7 in byte 10 to start built-in drum (k / 4) % 40, within the
      // 0–39 range the drum test accepts, with divisor 48 to 79.
      if (c.type == kSongYm2 && k % 4 == 0) {
        f[10] = static_cast<uint8_t>(0x80 | ((k / 4) % 40));
        f[12] = static_cast<uint8_t>(48 + k % 32);
      }
      if (c.type == kSongYm6) {
        // The SID alternates between A (0x10) and C (0x30). Every 5th frame also sets the top two
        // bits, which in YM6! select the buzzer.
        f[1] |= static_cast<uint8_t>((k % 2 ? 0x10 : 0x30) | (k % 5 == 0 ? 0xC0 : 0));
        f[6] |= 0x40;
        f[14] = static_cast<uint8_t>(20 + k % 50);
        if (k % 6 == 0) {
          f[3] |= 0x60;  // drum on B
          f[8] = static_cast<uint8_t>(0x20 | (k / 6) % 4);
          f[9] = static_cast<uint8_t>((k / 6) % 4);
          f[15] = 64;
        }
      }
    }
    start();
    std::vector<int16_t> all;
    for (int buffer = 0; buffer < 3; ++buffer) {
      const std::vector<int16_t> out = render(88200);
      all.insert(all.end(), out.begin(), out.end());
    }
    // On failure the actual hash is printed in hex.
    EXPECT_EQ(fnv1a(all), c.hash) << c.what << ": 0x" << std::hex << fnv1a(all);
  }
}

namespace {

// Two different songs: the packed built-in YM2! song and a YM6! song whose
// frames start SID voices, drums and the buzzer.
std::vector<std::vector<uint8_t>> twoSongs() {
  // Two drums of 900 and 300 bytes and 120 frames of 16 bytes from the builder's pattern.
  songbuild::Ym5Song ym6;
  ym6.signature = "YM6!";
  ym6.attributes = 0;
  ym6.drums = {std::vector<uint8_t>(900, 0x30), std::vector<uint8_t>(300, 0xC0)};
  ym6.frames = songbuild::patternFrames(120, 16);
  // The first song is read from a file; the isolation test asserts that it is not empty.
  return {songbuild::readFile("resources/song.lha"), songbuild::ym5File(ym6)};
}

// Loads file into a new player with looping on and renders `calls` buffers
// of the given sizes in turn.
std::vector<int16_t> renderAlone(const std::vector<uint8_t>& file, const std::vector<int32_t>& sizes,
                                 int calls) {
  // The sizes cycle: with {882, 1, 5000, 257}, call 4 uses 882 again.
  SongPlayer player(44100);
  EXPECT_EQ(player.load(file.data(), file.size()), 1) << player.lastError();
  player.setLoop(1);
  std::vector<int16_t> out;
  for (int i = 0; i < calls; ++i) {
    std::vector<int16_t> buffer(sizes[i % sizes.size()]);
    player.render(buffer.data(), static_cast<int32_t>(buffer.size()));
    out.insert(out.end(), buffer.begin(), buffer.end());
  }
  return out;
}

}  // namespace

// Each song's output rendered alone is the reference. The same calls must give identical samples
// when two players alternate on one thread, and when each player runs on its own thread at the
// same time.
TEST(PlayerIsolation, TwoPlayersInterleavedOrOnTwoThreadsRenderWhatEachRendersAlone) {
  const auto songs = twoSongs();
  ASSERT_FALSE(songs[0].empty()) << "resources/song.lha is missing";
  // Each player gets its own cycle of buffer sizes, including sizes of 1 and 7 samples.
  const std::vector<int32_t> sizes[2] = {{882, 1, 5000, 257}, {4410, 7, 300}};
  constexpr int kCalls = 40;
  const std::vector<int16_t> alone[2] = {renderAlone(songs[0], sizes[0], kCalls),
                                         renderAlone(songs[1], sizes[1], kCalls)};

  // One thread: the two players' calls alternate.
  SongPlayer players[2] = {SongPlayer(44100), SongPlayer(44100)};
  // Collects each player's alternating output for comparison with its reference.
  std::vector<int16_t> interleaved[2];
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(players[p].load(songs[p].data(), songs[p].size()), 1);
    players[p].setLoop(1);
  }
  for (int i = 0; i < kCalls; ++i) {
    for (int p = 0; p < 2; ++p) {
      std::vector<int16_t> buffer(sizes[p][i % sizes[p].size()]);
      players[p].render(buffer.data(), static_cast<int32_t>(buffer.size()));
      interleaved[p].insert(interleaved[p].end(), buffer.begin(), buffer.end());
    }
  }
  EXPECT_TRUE(interleaved[0] == alone[0]) << "the built-in song beside another";
  EXPECT_TRUE(interleaved[1] == alone[1]) << "the YM6! song beside another";

  // Two threads, each loading and rendering its own player at the same time.
  std::vector<int16_t> threaded[2];
  std::thread threads[2];
  for (int p = 0; p < 2; ++p) {
    // p is captured by value. Each thread writes only threaded[p], so the two threads never write
    // the same object.
    threads[p] = std::thread([&, p] { threaded[p] = renderAlone(songs[p], sizes[p], kCalls); });
  }
  // Both threads must have finished before their results are read.
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(threaded[0] == alone[0]) << "the built-in song on its own thread";
  EXPECT_TRUE(threaded[1] == alone[1]) << "the YM6! song on its own thread";
}

// At 60 frames a second a frame lasts 44100 / 60 = 735 samples, so 30 frames give 22050.
TEST_F(PlayerTest, LengthIsFramesTimesTheFramePeriodAndTrackerTicks) {
  EXPECT_EQ(player->lengthSamples(), 0) << "no song";
  newSong(kSongYm3, 30, 14, 60);  // 735 samples a frame
  start();
  EXPECT_EQ(player->lengthSamples(), 30 * 735);
  EXPECT_EQ(player->info().length_samples, 30 * 735);

  Song tracker;
  tracker.type = kSongTracker;
  tracker.voiceCount = 2;
  tracker.frameCount = 12;
  tracker.frameStride = 8;
  tracker.frameRate = 25;  // the tracker's tick does not follow the frame rate
  tracker.frames.assign(12 * 8, 0);
  ASSERT_EQ(player->play(std::move(tracker)), 1);
  // Tracker length uses 882 samples per frame even though the song says 25 frames a second, which
  // would give 1764.
  EXPECT_EQ(player->lengthSamples(), 12 * 882);

  // A digi-mix song with no frames reports length 0.
  newSong(kSongDigiMix, 0, 0);
  start();
  EXPECT_EQ(player->lengthSamples(), 0);
}

// A pass is 5 frames × 10 samples = 50 samples. After 1, 8, 18, 31, 40 and 70 samples, the
// position is 1, 8, 18, 31, 40 and 20.
TEST_F(PlayerTest, PositionCountsRenderedSamplesWithinOnePass) {
  newSong(kSongYm3, 5, 14, 4410);  // 10 samples a frame, 50 a pass
  start();
  player->setLoop(1);
  const int32_t steps[] = {1, 7, 10, 13, 9, 30};
  int64_t rendered = 0;
  for (int32_t n : steps) {
    render(n);
    rendered += n;
    EXPECT_EQ(player->positionSamples(), rendered % 50) << "after " << rendered;
  }

  // Tracker songs: 882 samples a frame.
  Song tracker;
  tracker.type = kSongTracker;
  tracker.voiceCount = 1;
  tracker.frameCount = 3;
  tracker.frameStride = 4;
  tracker.frameRate = 50;
  tracker.frames.assign(12, 0);
  ASSERT_EQ(player->play(std::move(tracker)), 1);
  rendered = 0;
  // A tracker pass is 3 × 882 = 2646 samples. The running totals 1, 882, 1882, 2382, 2646, 3528
  // and 6528 give positions 1, 882, 1882, 2382, 0, 882 and 1236.
  for (int32_t n : {1, 881, 1000, 500, 264, 882, 3000}) {
    render(n);
    rendered += n;
    EXPECT_EQ(player->positionSamples(), rendered % (3 * 882)) << "after " << rendered;
  }
}

// Seeks to 17 × 882 + 100 = 15094. The frame index is 17, but the sample position stays exact.
// Another 782 samples reach the boundary at 18 × 882 = 15876, where frame 17 writes 18 to register
// 0.
TEST_F(PlayerTest, SeekingARegisterDumpGoesStraightToTheFrame) {
  newSong(kSongYm3, 50, 14);
  for (int32_t k = 0; k < 50; ++k) {
    frame(k)[0] = static_cast<uint8_t>(k + 1);
    frame(k)[7] = 0x3E;  // tone A
    frame(k)[8] = 15;
  }
  start();
  const int64_t target = 17 * 882 + 100;
  ASSERT_EQ(player->seekSamples(target), 1);
  EXPECT_EQ(player->framePosition(), 17);
  EXPECT_EQ(player->positionSamples(), target);
  render(782);
  EXPECT_EQ(player->chip().readRegister(0), 18) << "frame 17 plays at its boundary";
  EXPECT_EQ(player->positionSamples(), 18 * 882);

  // Clamped into the song; a finished song plays again after a seek.
  EXPECT_EQ(player->seekSamples(-5), 1);
  EXPECT_EQ(player->positionSamples(), 0);
  EXPECT_EQ(player->seekSamples(int64_t{1} << 40), 1);
  EXPECT_EQ(player->positionSamples(), 50 * 882);
  int32_t result = 1;
  // At the end without looping, this call finishes the song.
  render(882, &result);
  EXPECT_TRUE(player->finished());
  // Seeking back into the song clears the finished state, and the next 882 samples play frame 49,
  // which writes 50 to register 0.
  ASSERT_EQ(player->seekSamples(49 * 882), 1);
  EXPECT_FALSE(player->finished());
  render(882, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(player->chip().readRegister(0), 50);

  SongPlayer empty(44100);
  EXPECT_EQ(empty.seekSamples(100), 0) << "no song";
}

// Plays 4 × 882 = 3528 samples straight through on one player. A second player seeks to 1500 and
// renders the remaining 2028 samples, which must equal samples 1500 onward of the straight run
// exactly.
TEST_F(PlayerTest, SeekingATrackerSongRendersWhatPlayingUpToThereGives) {
  Song tracker;
  tracker.type = kSongTracker;
  tracker.voiceCount = 1;
  tracker.frameCount = 4;
  tracker.frameStride = 4;
  tracker.frameRate = 50;
  tracker.drums.resize(1);
  // A 3000-byte sample of i × 7, wrapping in uint8_t.
  for (int i = 0; i < 3000; ++i) tracker.drums[0].data.push_back(static_cast<uint8_t>(i * 7));
  const uint8_t frames[] = {0, 40, 0x30, 0x00, 0xFF, 20, 0x20, 0x00,
                            0, 63, 0x10, 0x00, 0xFF, 10, 0x40, 0x00};
  tracker.frames.assign(frames, frames + sizeof frames);
  // play() takes the song by move, so each player gets its own identical copy built here.
  auto copy = [&] {
    Song song;
    song.type = tracker.type;
    song.voiceCount = 1;
    song.frameCount = 4;
    song.frameStride = 4;
    song.frameRate = 50;
    song.drums.resize(1);
    song.drums[0].data = tracker.drums[0].data;
    song.frames = tracker.frames;
    return song;
  };
  ASSERT_EQ(player->play(copy()), 1);
  // Smoothing is turned off on both players so the two outputs can be compared exactly.
  player->effects().setSmoothing(0);
  const std::vector<int16_t> whole = render(4 * 882);

  SongPlayer seeking(44100);
  ASSERT_EQ(seeking.play(copy()), 1);
  seeking.effects().setSmoothing(0);
  ASSERT_EQ(seeking.seekSamples(1500), 1);
  EXPECT_EQ(seeking.positionSamples(), 1500);
  std::vector<int16_t> rest(4 * 882 - 1500);
  seeking.render(rest.data(), static_cast<int32_t>(rest.size()));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + 1500));
}

TEST_F(PlayerTest, InfoDescribesTheSongAndTheOutput) {
  // With no song, the format is the empty string and there are 0 frames, but the output rate is
  // still reported.
  quarn_info none = player->info();
  EXPECT_STREQ(none.format, "");
  EXPECT_EQ(none.sample_rate_hz, 44100);
  EXPECT_EQ(none.frames, 0);

  newSong(kSongYm6, 4, 16, 50);
  addDrums(3, 10);
  song.title = "Title";
  song.format = "YM 6";
  // The song's clock must appear in info and also become the chip's master clock.
  song.clockHz = 1773400;
  song.loopFrame = 2;
  song.attributes = 0x10;
  start();
  const quarn_info info = player->info();
  EXPECT_STREQ(info.title, "Title");
  EXPECT_STREQ(info.format, "YM 6");
  EXPECT_EQ(info.song_type, kSongYm6);
  EXPECT_EQ(info.frames, 4);
  EXPECT_EQ(info.frame_rate_hz, 50);
  EXPECT_EQ(info.loop_frame, 2);
  EXPECT_EQ(info.clock_hz, 1773400u);
  EXPECT_EQ(player->chip().masterClock, 1773400u);
  EXPECT_EQ(info.attributes, 0x10u);
  EXPECT_EQ(info.drums, 3);
  // samples counts 0 here, while drums counts the song's 3 drums.
  EXPECT_EQ(info.samples, 0);
  EXPECT_EQ(info.voices, 3);
  // 4 frames at 50 Hz give 4 × 882 = 3528 samples.
  EXPECT_EQ(info.length_samples, 4 * 882);
}

namespace {

// A YM6! song whose sound depends on its whole past: channel B plays the
// envelope written once in frame 0 (later frames leave register 13 alone),
// channel A changes pitch every 7 frames and runs a SID voice in frames
// 40-79, channel C plays noise.
songbuild::Bytes historySong(int32_t frames = 150, uint32_t frameRate = 50) {
  // Channel B's sound depends on the envelope shape 14 that only frame 0 writes. So a seek that
  // skipped frame 0's effects would sound different, which is what the seek tests look for.
  songbuild::Ym5Song s;
  s.signature = "YM6!";
  s.frameRate = frameRate;
  s.frames.assign(frames, songbuild::Bytes(16, 0));
  for (int32_t k = 0; k < frames; ++k) {
    songbuild::Bytes& f = s.frames[k];
    // * and % group left to right, so this is 0x80 + ((k / 7) × 23) % 300. For k = 14: 0x80 + 46 =
    // 174. The value never exceeds 0x80 + 299 = 427, so its high byte is 0 or 1.
    const int32_t pitch = 0x80 + (k / 7) * 23 % 300;
    f[0] = static_cast<uint8_t>(pitch);
    f[1] = static_cast<uint8_t>(pitch >> 8);
    f[2] = 0x00, f[3] = 0x01;  // tone B
    f[6] = 5;                  // noise period
    f[7] = 0x1C;               // tones A and B, noise C
    f[8] = 10, f[9] = 16, f[10] = 8;
    f[11] = 0x30, f[12] = 0x00;
    // Shape 14 is written once. Every later 0xFF leaves register 13 and the running envelope
    // alone.
    f[13] = k == 0 ? 14 : 0xFF;
    if (k >= 40 && k < 80) {
      f[1] |= 0x10;                // SID on channel A
      f[6] |= 4 << 5;              // timer predivisor 50
      f[14] = 100;                 // 491 Hz
      f[8] = 12;
    }
  }
  return songbuild::ym5File(s);
}

// Two voices share one 5000-byte sine sample. Each of the 60 frames joins the first voice's bytes
// to the second voice's, and the first argument changes every 9th and 13th frame.
songbuild::Bytes trackerSong() {
  songbuild::TrackerSong s;
  s.voiceCount = 2;
  songbuild::TrackerSample sample;
  for (int i = 0; i < 5000; ++i) sample.data.push_back(static_cast<uint8_t>(128 + 90 * std::sin(i * 0.07)));
  s.samples = {sample};
  for (int k = 0; k < 60; ++k) {
    songbuild::Bytes f = songbuild::voiceBytes(k % 9 == 0 ? 0 : 0xFF, 0x40 | 50, 8000 + 300 * (k % 5));
    const songbuild::Bytes g = songbuild::voiceBytes(k % 13 == 0 ? 0 : 0xFF, 40, 11025);
    f.insert(f.end(), g.begin(), g.end());
    s.frames.push_back(f);
  }
  return songbuild::trackerFile(s);
}

// Both sides (or the mono samples) of n frames on the 16-bit scale, by the
// call the options suit: one call, so the exact sound's frames fall alike.
std::vector<float> renderCall(SongPlayer& player, int32_t n, bool stereo, bool asFloat) {
  // Stereo needs two values per sample, so the buffer doubles.
  const size_t size = static_cast<size_t>(n) * (stereo ? 2 : 1);
  std::vector<float> out(size);
  if (asFloat) {
    if (stereo) {
      player.renderStereoFloat(out.data(), n);
    } else {
      player.renderFloat(out.data(), n);
    }
    // Float output is scaled by 32768 so that float and int16 paths share one scale and one dB
    // threshold.
    for (float& v : out) v *= 32768.0f;
    return out;
  }
  std::vector<int16_t> s(size);
  if (stereo) {
    player.renderStereo(s.data(), n);
  } else {
    player.render(s.data(), n);
  }
  // int16 samples are widened to float unchanged.
  std::copy(s.begin(), s.end(), out.begin());
  return out;
}

// Power of a - b against the power of b around its mean, in dB.
double differenceDb(const float* a, const float* b, size_t n) {
  double mean = 0;
  for (size_t k = 0; k < n; ++k) mean += b[k];
  mean /= static_cast<double>(n);
  double signal = 0, error = 0;
  for (size_t k = 0; k < n; ++k) {
    signal += (b[k] - mean) * (b[k] - mean);
    error += (a[k] - b[k]) * static_cast<double>(a[k] - b[k]);
  }
  if (error == 0) return -999;
  return 10 * std::log10(error / std::max(signal, 1e-9));
}

struct SoundCase {
  const char* what;
  PlayerOptions options;
  bool stereo, asFloat;
};

// Six combinations of options and output call: exact mono as int16 and as float, full stereo
// float, full without band limiting as stereo int16, band-limited mono float without the AC stage,
// and exact stereo with separation 80.
std::vector<SoundCase> soundCases() {
  PlayerOptions full16 = PlayerOptions::full();
  full16.bandLimited = 0;
  PlayerOptions bandMonoNoAc = PlayerOptions::full();
  bandMonoNoAc.acCoupled = 0;
  bandMonoNoAc.stereo = 0;
  PlayerOptions exactStereo;
  exactStereo.stereo = 1;
  exactStereo.separation = 80;
  return {{"exact", PlayerOptions{}, false, false},
          {"exact as float", PlayerOptions{}, false, true},
          {"full", PlayerOptions::full(), true, true},
          {"full 16-bit", full16, true, false},
          {"band-limited mono without the AC stage", bandMonoNoAc, false, true},
          {"exact in stereo", exactStereo, true, false}};
}

std::unique_ptr<SongPlayer> loaded(const songbuild::Bytes& file, const PlayerOptions& options,
                                   int32_t rate = 44100) {
  // Options are set before load(), so the song starts under them.
  auto player = std::make_unique<SongPlayer>(rate);
  player->setOptions(options);
  EXPECT_EQ(player->load(file.data(), file.size()), 1);
  return player;
}

}  // namespace

// A seek that only moved the frame pointer left registers the target's frame
// does not write (the envelope, a SID voice) and every counter's phase stale.
TEST(PlayerSeek, TheSamplesAfterASeekAreThoseOfPlayingUpToThere) {
  // At 71 frames a second the band-limited sound starts frames between
  // samples.
  const songbuild::Bytes songs[] = {historySong(), historySong(150, 71), trackerSong()};
  // Every song, option case and target is checked against a player that simply played up to the
  // target.
  for (const songbuild::Bytes& file : songs) {
    for (const SoundCase& c : soundCases()) {
      // With the AC stage on, the first 1400 samples after a seek (about 31.7 ms at 44100 Hz, past
      // the 30 ms fade-in) are left out of the comparison.
      const bool fades = c.options.acCoupled != 0;
      // Past the fade-in of 30 ms.
      const int32_t settle = fades ? 1400 : 0;
      // The targets are 1, the last sample of frame 0, the exact boundary 882, and 50 × 882 + 300
      // = 44400, which lies inside all three songs.
      for (int64_t target : {int64_t{1}, int64_t{881}, int64_t{882}, int64_t{50 * 882 + 300}}) {
        SCOPED_TRACE(std::string(c.what) + " to " + std::to_string(target));
        auto straight = loaded(file, c.options);
        renderCall(*straight, static_cast<int32_t>(target), c.stereo, c.asFloat);
        const std::vector<float> want = renderCall(*straight, 8000, c.stereo, c.asFloat);

        auto seeking = loaded(file, c.options);
        // The seeking player first renders 3000 samples, so the seek starts from a different
        // position with its own chip state.
        renderCall(*seeking, 3000, c.stereo, c.asFloat);  // somewhere else first
        ASSERT_EQ(seeking->seekSamples(target), 1);
        // The position after a seek is the target clamped to the song's length.
        EXPECT_EQ(seeking->positionSamples(), std::min(target, seeking->lengthSamples()));
        const std::vector<float> got = renderCall(*seeking, 8000, c.stereo, c.asFloat);
        // `from` counts values, so it doubles for stereo.
        const size_t from = static_cast<size_t>(settle) * (c.stereo ? 2 : 1);
        // Full-sound options are compared by error power below -60 dB. All other options must
        // match exactly.
        if (c.options.fullSound()) {
          EXPECT_LT(differenceDb(got.data() + from, want.data() + from, got.size() - from), -60);
        } else {
          EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "byte for byte";
        }
      }
    }
  }
}

// historySong(20) lasts 20 × 882 = 17640 samples. Without looping, a seek to the end finishes
// within 1000 stereo samples; the 2000 floats hold 1000 left–right pairs.
TEST(PlayerSeek, ASeekToTheEndFinishesOrLoopsAndADigiMixSongLandsOnItsHeldLevel) {
  auto player = loaded(historySong(20), PlayerOptions::full());
  ASSERT_EQ(player->seekSamples(player->lengthSamples()), 1);
  std::vector<float> out(2000);
  player->renderStereoFloat(out.data(), 1000);
  EXPECT_TRUE(player->finished());
  player->setLoop(1);
  // With looping on, the same seek wraps. 500 samples then play frame 0, which leaves
  // framePosition at 1.
  ASSERT_EQ(player->seekSamples(player->lengthSamples()), 1);
  player->renderStereoFloat(out.data(), 500);
  EXPECT_FALSE(player->finished());
  EXPECT_EQ(player->framePosition(), 1) << "looped to frame 0 and played it";

  songbuild::MixSong mix;
  for (int i = 0; i < 4000; ++i) mix.samples.push_back(static_cast<uint8_t>(128 + 100 * std::sin(i * 0.05)));
  mix.blocks = {{0, 3000, 2, 11025}, {1000, 3000, 1, 22050}};
  const songbuild::Bytes file = songbuild::mixFile(mix);
  // Full sound without the AC stage and in mono, so every sample counts from the start.
  PlayerOptions held = PlayerOptions::full();
  held.acCoupled = 0;
  held.stereo = 0;
  // Each target is checked against a straight run to it.
  for (int64_t target : {int64_t{5}, int64_t{12000}, int64_t{12001}, int64_t{24100}}) {
    auto straight = loaded(file, held);
    renderCall(*straight, static_cast<int32_t>(target), false, true);
    const std::vector<float> want = renderCall(*straight, 4000, false, true);
    auto seeking = loaded(file, held);
    ASSERT_EQ(seeking->seekSamples(target), 1);
    const std::vector<float> got = renderCall(*seeking, 4000, false, true);
    EXPECT_LT(differenceDb(got.data(), want.data(), got.size()), -60) << target;
  }
}

// The first 20000 samples of a fresh load are the reference. After 7777 samples, a rewind must
// reproduce them exactly. 90000 more samples run past the end of both songs (26460 and 52920
// samples), so the song finishes. A second rewind must clear finished and again give the same
// 20000 samples.
TEST(PlayerRewind, RewindGivesAFreshLoadsSamplesAndRestartsAnEndedSong) {
  const songbuild::Bytes songs[] = {historySong(30), trackerSong()};
  for (const songbuild::Bytes& file : songs) {
    for (const SoundCase& c : soundCases()) {
      SCOPED_TRACE(c.what);
      auto fresh = loaded(file, c.options);
      const std::vector<float> want = renderCall(*fresh, 20000, c.stereo, c.asFloat);
      auto player = loaded(file, c.options);
      renderCall(*player, 7777, c.stereo, c.asFloat);
      player->rewind();
      EXPECT_EQ(player->positionSamples(), 0);
      EXPECT_TRUE(renderCall(*player, 20000, c.stereo, c.asFloat) == want) << "mid-song";
      renderCall(*player, 90000, c.stereo, c.asFloat);
      ASSERT_TRUE(player->finished());
      player->rewind();
      EXPECT_FALSE(player->finished());
      EXPECT_TRUE(renderCall(*player, 20000, c.stereo, c.asFloat) == want) << "after the end";
    }
  }
}
