// Digi-mix playback: blocks in order at their own rates, repeats, loop and
// end, the safe handling of blocks outside the sample data, and seeking.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "player/digimix.h"
#include "player/song_player.h"
#include "tests/song_builder.h"

namespace {

// Frequency of a signal by its upward crossings of its own mean.
double crossingsPerSecond(const int16_t* s, int64_t n, int32_t rate) {
  // Measuring against the mean makes the result independent of any constant offset in the signal.
  double mean = 0;
  for (int64_t k = 0; k < n; ++k) mean += s[k];
  mean /= static_cast<double>(n);
  int64_t first = -1, last = -1, crossings = 0;
  for (int64_t k = 1; k < n; ++k) {
    if (s[k - 1] < mean && s[k] >= mean) {
      if (first < 0) first = k;
      last = k;
      ++crossings;
    }
  }
  // The crossings are counted between the first and the last one: crossings − 1 whole periods over
  // last − first samples. For example, 401 crossings spanning 44100 samples at 44100 Hz give 400
  // Hz. With fewer than two crossings no period exists, and 0 is returned.
  return crossings < 2 ? 0 : (crossings - 1) * static_cast<double>(rate) / (last - first);
}

// A sine of `period` bytes over n bytes.
std::vector<int8_t> sine(int32_t period, int32_t n) {
  std::vector<int8_t> s(n);
  // An amplitude of 100 keeps every value inside int8_t.
  for (int32_t i = 0; i < n; ++i) s[i] = static_cast<int8_t>(std::lround(100 * std::sin(2 * M_PI * i / period)));
  return s;
}

std::vector<int16_t> renderAll(DigiMix& mix, int64_t n, bool loop, int32_t chunk = 1000) {
  std::vector<int16_t> out(n);
  for (int64_t done = 0; done < n; done += chunk) {
    // The last chunk is cut to what is left, so n need not be a multiple of chunk.
    const int32_t c = static_cast<int32_t>(std::min<int64_t>(chunk, n - done));
    mix.render(out.data() + done, c, loop);
  }
  return out;
}

}  // namespace

TEST(DigiMix, BlocksPlayInFileOrderEachAtItsRatesPitch) {
  std::vector<int8_t> data = sine(20, 8000);
  const std::vector<int8_t> slow = sine(40, 8000);
  // data is 8000 bytes of a 20-byte period followed by 8000 bytes of a 40-byte period.
  data.insert(data.end(), slow.begin(), slow.end());
  // 400 Hz, 800 Hz, then the slow sine at 8,000 Hz: 200 Hz.
  const MixBlock blocks[] = {{0, 8000, 1, 8000}, {0, 8000, 1, 16000}, {8000, 8000, 1, 8000}};
  const double pitch[] = {400, 800, 200};
  for (int32_t rate : {8000, 22050, 44100, 48000, 96000, 192000}) {
    DigiMix mix;
    mix.setSong(blocks, 3, data.data(), static_cast<uint32_t>(data.size()), rate);
    // A second at 8,000 Hz, half a second at 16,000, a second again.
    EXPECT_NEAR(mix.lengthSamples(), 2.5 * rate, 3) << rate;
    const std::vector<int16_t> out = renderAll(mix, mix.lengthSamples(), false);
    int64_t at = 0;
    for (int b = 0; b < 3; ++b) {
      // Block 1 plays 8000 bytes at 16000 Hz, which is half a second and so rate / 2 output
      // samples. Blocks 0 and 2 each last one second.
      const int64_t n = b == 1 ? rate / 2 : rate;
      EXPECT_NEAR(crossingsPerSecond(out.data() + at, n, rate), pitch[b], 1.0)
          << "block " << b << " at " << rate;
      at += n;
    }
  }
}

TEST(DigiMix, InterpolatesBetweenBytesAndPlaysABlockRepeatCountTimesZeroCountingAsOnce) {
  const std::vector<int8_t> data = {0, 100, -100, 50};
  // Block 0 plays at 22050 Hz on a 44100 Hz output, so each of its 2 bytes spans two samples, 4 in
  // all. Block 1 plays its 2 bytes at full rate 3 times, 6 in all. A repeat count of 0 plays once.
  const MixBlock blocks[] = {{0, 2, 0, 22050}, {2, 2, 3, 44100}};
  DigiMix mix;
  mix.setSong(blocks, 2, data.data(), 4, 44100);
  EXPECT_EQ(mix.lengthSamples(), 4 + 3 * 2);
  const std::vector<int16_t> out = renderAll(mix, 12, false);
  // Bytes are scaled by 256. Halfway between 0 and 100 gives 12800. Block 0's last byte holds at
  // 25600 rather than blending into the next block. The pair −25600, 12800 then repeats three
  // times, and the last two samples lie past the song's end and are 0.
  const std::vector<int16_t> expected = {0,      12800,  25600, 25600, -25600, 12800,
                                         -25600, 12800,  -25600, 12800, 0, 0};
  EXPECT_EQ(out, expected);
}

TEST(DigiMix, LoopsToBlockZeroOrEndsWithSilenceAfterTheLastBlock) {
  const std::vector<int8_t> data = sine(30, 3000);
  const MixBlock blocks[] = {{0, 1000, 2, 11025}, {500, 2500, 1, 30000}};
  DigiMix once;
  once.setSong(blocks, 2, data.data(), 3000, 44100);
  const int64_t pass = once.lengthSamples();
  const std::vector<int16_t> first = renderAll(once, pass, false);

  DigiMix looping;
  looping.setSong(blocks, 2, data.data(), 3000, 44100);
  // A chunk of 777 does not divide the pass, so the loop back to block 0 happens inside a render
  // call.
  const std::vector<int16_t> two = renderAll(looping, 2 * pass, true, 777);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), two.begin()));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), two.begin() + pass));
  // After two whole passes the position reads pass, not 2 * pass: it is counted within the current
  // pass.
  EXPECT_EQ(looping.positionSamples(), pass) << "at the end of the second pass";

  std::vector<int16_t> tail(500, 7);
  // once has already rendered its whole pass. A further render without loop gives 0 samples and
  // overwrites the 7s with silence.
  EXPECT_EQ(once.render(tail.data(), 500, false), 0);
  EXPECT_EQ(tail, std::vector<int16_t>(500, 0));

  DigiMix cut;
  cut.setSong(blocks, 2, data.data(), 3000, 44100);
  std::vector<int16_t> out(pass + 100, 7);
  // The return value counts only the song's samples, pass, although 100 more were asked for. The
  // rest is filled with 0.
  EXPECT_EQ(cut.render(out.data(), static_cast<int32_t>(pass + 100), false), pass);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
  EXPECT_EQ(out.back(), 0);
}

TEST(DigiMix, BlocksOutsideTheDataOrWithoutRateOrLengthAreCutOrSkippedSafely) {
  const std::vector<int8_t> data(100, 40);
  struct Case {
    const char* what;
    MixBlock block;
    int64_t length;
  };
  // Lengths are in output samples at 44100 Hz. In the first case, bytes 90 to 99 remain, so the
  // block is 10 samples long. In the last case, the block is cut to the 100 bytes there are, which
  // the mixer counts as 68 samples at 65535 Hz, played 65535 times.
  const Case cases[] = {
      {"reaches past the end: cut there", {90, 1000, 1, 44100}, 10},
      {"starts past the end", {100, 10, 1, 44100}, 0},
      {"starts far past the end", {0xFFFFFFF0u, 0xFFFFFFFFu, 1, 44100}, 0},
      {"rate 0", {0, 50, 1, 0}, 0},
      {"length 0", {0, 0, 9, 44100}, 0},
      {"the largest length and rate", {0, 0xFFFFFFFFu, 65535, 65535}, 65535LL * 68},
  };
  for (const Case& c : cases) {
    DigiMix mix;
    mix.setSong(&c.block, 1, data.data(), 100, 44100);
    EXPECT_EQ(mix.lengthSamples(), c.length) << c.what;
    std::vector<int16_t> out(200);
    const int32_t got = mix.render(out.data(), 200, true);
    // A looping song whose only block is silent must return 0 rather than loop forever on nothing.
    EXPECT_EQ(got, c.length == 0 ? 0 : 200) << c.what << ": a looping song without sound ends";
  }
  DigiMix empty;
  // With no blocks and no data, rendering still writes silence over the sample.
  empty.setSong(nullptr, 0, nullptr, 0, 44100);
  int16_t s = 5;
  EXPECT_EQ(empty.render(&s, 1, true), 0);
  EXPECT_EQ(s, 0);
}

TEST(DigiMix, SeekLandsWhereRenderingForwardWould) {
  const std::vector<int8_t> data = sine(17, 5000);
  // Block 0 repeats twice and block 1 has length 0. A seek must therefore step over a repeat
  // boundary and over a skipped block.
  const MixBlock blocks[] = {{0, 3000, 2, 9000}, {1000, 0, 1, 9000}, {100, 4000, 1, 30000}};
  DigiMix mix;
  mix.setSong(blocks, 3, data.data(), 5000, 48000);
  const std::vector<int16_t> all = renderAll(mix, mix.lengthSamples(), false);
  // The targets include the very start, one sample in, points inside later blocks and the last
  // five samples.
  for (int64_t at : {int64_t{0}, int64_t{1}, int64_t{16000}, int64_t{33333}, mix.lengthSamples() - 5}) {
    mix.seek(at);
    EXPECT_EQ(mix.positionSamples(), at);
    std::vector<int16_t> out(5);
    mix.render(out.data(), 5, false);
    // The five samples after a seek must match the full render exactly, including the
    // interpolation between bytes.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k], all[at + k]) << at << "+" << k;
  }
}

TEST(DigiMix, ALoopingShortBlockAmongManySkippedOnesDoesNotRescanThemForEverySample) {
  // 300,000 blocks of which one plays a single byte: a pass is one sample.
  std::vector<MixBlock> blocks(300000, MixBlock{0, 0, 1, 44100});
  // Only this middle block has a length. Each loop restart must find it again among the empty
  // ones.
  blocks[150000] = MixBlock{0, 1, 1, 44100};
  const std::vector<int8_t> data = {50};
  DigiMix mix;
  mix.setSong(blocks.data(), static_cast<uint32_t>(blocks.size()), data.data(), 1, 44100);
  EXPECT_EQ(mix.lengthSamples(), 1);
  std::vector<int16_t> out(44100);
  EXPECT_EQ(mix.render(out.data(), 44100, true), 44100);
  // Every sample is the single byte 50 scaled by 256.
  EXPECT_EQ(out, std::vector<int16_t>(44100, 50 * 256));
}

// At 192 kHz a 1 Hz block repeated 65,535 times lasts 1.2e15 samples; the
// file's 7,500 of them add up past a signed 64-bit count.
TEST(DigiMix, ASongLongerThanACountHoldsStopsAtTheLongestLengthAndPlaysThere) {
  const songbuild::Bytes file = songbuild::readFile("tests/fuzz/seeds/load/mix1_overflow.mix");
  // An empty result means the seed file was not read, and the test stops there.
  ASSERT_FALSE(file.empty());
  SongPlayer player(192000);
  player.setOptions(PlayerOptions::full());
  ASSERT_EQ(player.load(file.data(), file.size()), 1);
  const int64_t length = player.lengthSamples();
  // The song's total would overflow int64_t, so the length stops at 2^52 samples.
  EXPECT_EQ(length, int64_t{1} << 52);
  std::vector<float> out(2 * 4000);
  // The second target is 1000 samples before the end, so that render may return only 1000 frames.
  for (int64_t target : {length / 3, length - 1000}) {
    ASSERT_EQ(player.seekSamples(target), 1);
    EXPECT_EQ(player.positionSamples(), target);
    const int32_t belong = player.renderStereoFloat(out.data(), 4000);
    EXPECT_EQ(belong, std::min<int64_t>(4000, length - target));
    // Positions this large must still produce finite floats.
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
}
