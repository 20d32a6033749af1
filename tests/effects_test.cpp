// Output effects: setters and their conversions, echo, feedback echo,
// smoothing, chunking through the 4096-sample ring, clamping.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "effects/output_effects.h"

namespace {

std::unique_ptr<OutputEffects> effectsWith(int32_t echo, int32_t feedback, int32_t smooth) {
  auto fx = std::make_unique<OutputEffects>();
  fx->setSmoothing(smooth);
  if (echo) fx->setEcho(1, 50, 50);
  if (feedback) fx->setFeedbackEcho(1, 10, 50);
  return fx;
}

// Deterministic, asymmetric test signal.
std::vector<int16_t> signal(int32_t count, uint32_t seed) {
  std::vector<int16_t> out(count);
  for (int16_t& s : out) {
    seed = seed * 1103515245u + 12345u;
    s = static_cast<int16_t>((seed >> 16) % 40000 - 20000);
  }
  return out;
}

int16_t clamp16(int64_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

}  // namespace

TEST(EffectsSettings, ConstructionGivesSmoothingOnEchoesOffAndClearState) {
  OutputEffects fx;
  EXPECT_EQ(fx.echoOn, 0);
  EXPECT_EQ(fx.echoDelay, 2205);
  EXPECT_EQ(fx.echoGain, 128);
  EXPECT_EQ(fx.feedbackOn, 0);
  EXPECT_EQ(fx.feedbackDelay, 441);
  EXPECT_EQ(fx.feedbackGain, 128);
  EXPECT_EQ(fx.smoothOn, 1);
  EXPECT_EQ(fx.ringPos, 0);
  EXPECT_EQ(fx.smoother.latest, 0);
  EXPECT_EQ(fx.smoother.older, 0);
  for (int32_t v : fx.ring) ASSERT_EQ(v, 0);
}

TEST(EffectsSettings, MillisecondsAndPercentConvertWithTruncation) {
  struct Case {
    int32_t ms, delay, percent, gain;
  };
  const Case cases[] = {{50, 2205, 50, 128}, {10, 441, 33, 84}, {92, 4057, 100, 256},
                        {93, 4101, 1, 2},    {0, 0, 0, 0}};
  for (const Case& c : cases) {
    OutputEffects fx;
    fx.setEcho(0, c.ms, c.percent);
    EXPECT_EQ(fx.echoDelay, c.delay) << c.ms << " ms";
    EXPECT_EQ(fx.echoGain, c.gain) << c.percent << " %";
    fx.setFeedbackEcho(0, c.ms, c.percent);
    EXPECT_EQ(fx.feedbackDelay, c.delay) << c.ms << " ms";
    EXPECT_EQ(fx.feedbackGain, c.gain) << c.percent << " %";
  }
}

TEST(EffectsSettings, OneEchoOnSwitchesTheOtherOffAndEchoSettersClearTheState) {
  OutputEffects fx;
  fx.setFeedbackEcho(1, 10, 50);
  fx.setEcho(0, 50, 50);
  EXPECT_EQ(fx.feedbackOn, 1) << "switching the echo off leaves the feedback echo alone";
  fx.setEcho(1, 50, 50);
  EXPECT_EQ(fx.echoOn, 1);
  EXPECT_EQ(fx.feedbackOn, 0);
  fx.setFeedbackEcho(0, 10, 50);
  EXPECT_EQ(fx.echoOn, 1);
  fx.setFeedbackEcho(1, 10, 50);
  EXPECT_EQ(fx.echoOn, 0);

  std::vector<int16_t> buffer = signal(1000, 1);
  fx.applyEffects(buffer.data(), 1000);
  ASSERT_NE(fx.ringPos, 0);
  fx.setSmoothing(0);
  fx.setSmoothing(1);
  EXPECT_EQ(fx.ringPos, 1000) << "setSmoothing clears nothing";
  EXPECT_NE(fx.smoother.latest, 0);
  fx.setEcho(0, 50, 50);
  EXPECT_EQ(fx.ringPos, 0);
  EXPECT_EQ(fx.smoother.latest, 0);
  EXPECT_EQ(fx.smoother.older, 0);
  for (int32_t v : fx.ring) ASSERT_EQ(v, 0);
}

TEST(EffectsSmoothing, AllStagesOffChangesNothingAtAll) {
  auto fx = effectsWith(0, 0, 0);
  std::vector<int16_t> buffer = signal(5000, 2);
  const std::vector<int16_t> before = buffer;
  fx->applyEffects(buffer.data(), 5000);
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(fx->ringPos, 0);
  EXPECT_EQ(fx->ring[7], 0);
}

TEST(EffectsSmoothing, FilterIsOneTwoOneWithFloorAndPassesConstants) {
  struct Case {
    std::vector<int16_t> in, out;
  };
  const Case cases[] = {
      {{4, 0, 0, 0}, {1, 2, 1, 0}},
      {{-1}, {-1}},
      {{-5, -5, -5, -5, -5}, {-2, -4, -5, -5, -5}},
      {{100, -100, 100, -100, 100}, {25, 25, 0, 0, 0}},  // half the sample rate is removed
  };
  for (const Case& c : cases) {
    OutputEffects fx;
    std::vector<int16_t> buffer = c.in;
    fx.applyEffects(buffer.data(), static_cast<int32_t>(buffer.size()));
    EXPECT_EQ(buffer, c.out);
  }
}

TEST(EffectsSmoothing, SplittingTheStreamIntoCallsOfAnySizeGivesTheSameOutput) {
  const int32_t total = 88200;
  const std::vector<int16_t> input = signal(total, 3);
  OutputEffects whole;
  std::vector<int16_t> expected = input;
  whole.applyEffects(expected.data(), total);
  for (int32_t piece : {1, 7, 500, 4096, 4097, 88200}) {
    OutputEffects fx;
    std::vector<int16_t> got = input;
    for (int32_t done = 0; done < total; done += piece) {
      fx.applyEffects(got.data() + done, std::min(piece, total - done));
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    EXPECT_EQ(fx.ringPos, whole.ringPos);
  }
}

TEST(EffectsRing, A88200SampleBufferRecordsTheInputAndAdvancesThePositionBy2184) {
  OutputEffects fx;  // smoothing only: the ring records the raw input
  fx.ringPos = 1000;
  const std::vector<int16_t> input = signal(88200, 4);
  std::vector<int16_t> buffer = input;
  fx.applyEffects(buffer.data(), 88200);
  EXPECT_EQ(fx.ringPos, (1000 + 88200) % 4096);
  for (int32_t back = 1; back <= 4096; ++back) {
    ASSERT_EQ(fx.ring[(fx.ringPos - back) & 0xFFF], input[88200 - back]) << back << " back";
  }
}

TEST(EffectsEcho, ImpulseGivesOneEchoAndFeedbackGivesDecayingRepeats) {
  for (int32_t delay : {1, 441, 2000, 4095}) {
    for (bool feedback : {false, true}) {
      OutputEffects fx;
      fx.setSmoothing(0);
      if (feedback) {
        fx.setFeedbackEcho(1, 0, 50);
        fx.feedbackDelay = delay;
      } else {
        fx.setEcho(1, 0, 50);
        fx.echoDelay = delay;
      }
      std::vector<int16_t> buffer(4096, 0);
      buffer[0] = 1000;
      fx.applyEffects(buffer.data(), 4096);
      int32_t expectedLevel = 1000;
      for (int32_t k = 0; k < 4096; ++k) {
        int32_t expected = 0;
        if (k % delay == 0 && (feedback || k <= delay)) {
          expected = expectedLevel;
          expectedLevel /= 2;
        }
        ASSERT_EQ(buffer[k], expected) << "delay " << delay << " feedback " << feedback
                                       << " sample " << k;
      }
    }
  }
}

TEST(EffectsEcho, LongStreamsEchoEarlierSoundAcrossChunkBoundaries) {
  // A delay of 3000 samples with chunks of the full ring would echo the
  // chunk's own later samples for its first 3000 - (4096 - n) samples.
  const int32_t total = 30000;
  const std::vector<int16_t> input = signal(total, 5);
  for (bool feedback : {false, true}) {
    for (int32_t delay : {3000, 4095, 4096 + 100}) {
      OutputEffects fx;
      fx.setSmoothing(0);
      if (feedback) {
        fx.setFeedbackEcho(1, 0, 75);
        fx.feedbackDelay = delay;
      } else {
        fx.setEcho(1, 0, 75);
        fx.echoDelay = delay;
      }
      const int32_t effective = delay & 0xFFF;
      const int32_t gain = 192;
      std::vector<int16_t> expected(total);
      for (int32_t k = 0; k < total; ++k) {
        const int32_t back = k - effective;
        const int32_t delayed = back < 0 ? 0 : (feedback ? expected[back] : input[back]);
        expected[k] = clamp16(input[k] + ((delayed * gain) >> 8));
      }
      std::vector<int16_t> buffer = input;
      fx.applyEffects(buffer.data(), 20000);
      fx.applyEffects(buffer.data() + 20000, total - 20000);
      EXPECT_EQ(buffer, expected) << "delay " << delay << " feedback " << feedback;
    }
  }
}

TEST(EffectsEcho, OutputIsClampedToSixteenBits) {
  struct Case {
    int16_t sample;
    int16_t out;
  };
  const Case cases[] = {{30000, 32767}, {-30000, -32768}, {10000, 20000}};
  for (const Case& c : cases) {
    OutputEffects fx;
    fx.setSmoothing(0);
    fx.setEcho(1, 0, 100);
    fx.echoDelay = 1;
    int16_t buffer[2] = {c.sample, c.sample};
    fx.applyEffects(buffer, 2);
    EXPECT_EQ(buffer[1], c.out) << c.sample;
  }
}
