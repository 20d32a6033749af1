// Output effects: setters and their conversions, echo, feedback echo,
// smoothing, chunking through the 4096-sample ring, clamping.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "effects/ac_coupling.h"
#include "effects/output_effects.h"

namespace {

// Echo uses 50 ms at 50 % and the feedback echo 10 ms at 50 %. Because switching one echo on
// switches the other off, asking for both leaves only the feedback echo.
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
    // The upper bits are taken mod 40000 and shifted down by 20000, giving values from −20000 to
    // 19999.
    s = static_cast<int16_t>((seed >> 16) % 40000 - 20000);
  }
  return out;
}

int16_t clamp16(int64_t v) {
  // Values are saturated to the int16_t range instead of wrapping.
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

}  // namespace

TEST(EffectsSettings, ConstructionGivesSmoothingOnEchoesOffAndClearState) {
  OutputEffects fx;
  EXPECT_EQ(fx.echoOn, 0);
  // 2205 is 50 ms at 44100 Hz and 441 is 10 ms. A gain of 128 is 50 % of 256.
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
  // delay = ms × 44100 / 1000 and gain = percent × 256 / 100, both truncated. For example, 93 ms
  // gives 4101.3 → 4101, 33 % gives 84.48 → 84, and 1 % gives 2.56 → 2.
  const Case cases[] = {{50, 2205, 50, 128}, {10, 441, 33, 84}, {92, 4057, 100, 256},
                        {93, 4101, 1, 2},    {0, 0, 0, 0}};
  for (const Case& c : cases) {
    OutputEffects fx;
    // The echo is switched off, so only the conversions are under test.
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
  // The ring has recorded the buffer, so there is state for the setters below to keep or clear.
  ASSERT_NE(fx.ringPos, 0);
  fx.setSmoothing(0);
  fx.setSmoothing(1);
  EXPECT_EQ(fx.ringPos, 1000) << "setSmoothing clears nothing";
  EXPECT_NE(fx.smoother.latest, 0);
  // Even switching the echo off clears the ring, its position and the smoother's history.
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
  // With every stage off, the ring does not record the input.
  EXPECT_EQ(fx->ringPos, 0);
  EXPECT_EQ(fx->ring[7], 0);
}

TEST(EffectsSmoothing, FilterIsOneTwoOneWithFloorAndPassesConstants) {
  struct Case {
    std::vector<int16_t> in, out;
  };
  // Each output is (x[k] + 2·x[k−1] + x[k−2]) / 4, rounded down. For −5s: −5/4 → −2, −15/4 → −4,
  // then −5. A lone −1 floors to −1, and the alternating signal gives 25, 25 and then 0.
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
  // The piece sizes fall on both sides of the 4096-sample ring, including the sizes that cross it.
  for (int32_t piece : {1, 7, 500, 4096, 4097, 88200}) {
    OutputEffects fx;
    std::vector<int16_t> got = input;
    for (int32_t done = 0; done < total; done += piece) {
      fx.applyEffects(got.data() + done, std::min(piece, total - done));
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    // The ring position must match too, not just the samples.
    EXPECT_EQ(fx.ringPos, whole.ringPos);
  }
}

TEST(EffectsRing, A88200SampleBufferRecordsTheInputAndAdvancesThePositionBy2184) {
  OutputEffects fx;  // smoothing only: the ring records the raw input
  // Starting mid-ring shows the wrap: 88200 mod 4096 = 2184, so the position ends at 3184.
  fx.ringPos = 1000;
  const std::vector<int16_t> input = signal(88200, 4);
  std::vector<int16_t> buffer = input;
  fx.applyEffects(buffer.data(), 88200);
  EXPECT_EQ(fx.ringPos, (1000 + 88200) % 4096);
  for (int32_t back = 1; back <= 4096; ++back) {
    // Masking with 0xFFF is mod 4096 and keeps the negative offsets in range. The ring holds the
    // last 4096 raw inputs.
    ASSERT_EQ(fx.ring[(fx.ringPos - back) & 0xFFF], input[88200 - back]) << back << " back";
  }
}

TEST(EffectsEcho, ImpulseGivesOneEchoAndFeedbackGivesDecayingRepeats) {
  for (int32_t delay : {1, 441, 2000, 4095}) {
    for (bool feedback : {false, true}) {
      OutputEffects fx;
      fx.setSmoothing(0);
      if (feedback) {
        // ms 0 is set first, then the delay is written in samples to reach values that whole
        // milliseconds cannot give.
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
        // The plain echo gives the impulse and one copy at delay. The feedback echo gives a copy
        // at every multiple of delay, each half the one before. For delay 441: 1000 at 0, 500 at
        // 441, 250 at 882. Integer halving matches (x × 128) >> 8 for these positive values.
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
      // Delays wrap at the ring size: 4196 & 0xFFF = 100.
      const int32_t effective = delay & 0xFFF;
      // 75 % converts to 75 × 256 / 100 = 192.
      const int32_t gain = 192;
      std::vector<int16_t> expected(total);
      for (int32_t k = 0; k < total; ++k) {
        const int32_t back = k - effective;
        // The feedback echo feeds back earlier output, and the plain echo feeds back earlier
        // input.
        const int32_t delayed = back < 0 ? 0 : (feedback ? expected[back] : input[back]);
        expected[k] = clamp16(input[k] + ((delayed * gain) >> 8));
      }
      std::vector<int16_t> buffer = input;
      // Splitting at 20000 makes the echo reach back across a call boundary.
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
  // 30000 + 30000 exceeds 16 bits and clamps, while 10000 + 10000 = 20000 fits.
  const Case cases[] = {{30000, 32767}, {-30000, -32768}, {10000, 20000}};
  for (const Case& c : cases) {
    OutputEffects fx;
    fx.setSmoothing(0);
    // 100 % is a gain of 256, so the whole earlier sample is added.
    fx.setEcho(1, 0, 100);
    fx.echoDelay = 1;
    int16_t buffer[2] = {c.sample, c.sample};
    fx.applyEffects(buffer, 2);
    // The echo of buffer[0] lands on buffer[1] after the one-sample delay.
    EXPECT_EQ(buffer[1], c.out) << c.sample;
  }
}

namespace {

// Peak of the output once the filter has settled, for a sine of hz at 44,100 Hz.
double settledPeak(double hz, double amplitude) {
  AcCoupling ac(44100);
  std::vector<int16_t> s(44100 * 2);
  for (size_t k = 0; k < s.size(); ++k) {
    // The −16000 offset is a constant that the filter must remove.
    s[k] = static_cast<int16_t>(std::lround(-16000 + amplitude * std::sin(2 * M_PI * hz * k / 44100)));
  }
  ac.process(s.data(), nullptr, static_cast<int32_t>(s.size()), -1);
  int32_t peak = 0;
  // Only the second of the two seconds is measured, after the filter has settled.
  for (size_t k = s.size() / 2; k < s.size(); ++k) peak = std::max<int32_t>(peak, std::abs(s[k]));
  return peak;
}

}  // namespace

TEST(AcCoupling, SilenceAtAnyOffsetIsZeroAndTheSignalIsCentred) {
  AcCoupling ac(44100);
  // A constant at any offset comes out as zero.
  std::vector<int16_t> silence(5000, -16324);
  ac.process(silence.data(), nullptr, 5000, -1);
  EXPECT_EQ(silence, std::vector<int16_t>(5000, 0));

  // A square wave between -16384 and -5000: centred on 0 once settled.
  std::vector<int16_t> square(44100);
  // Halves of 50 samples make a square wave with a period of 100 samples, 441 Hz at this rate.
  for (size_t k = 0; k < square.size(); ++k) square[k] = (k / 50) % 2 ? -5000 : -16384;
  ac.restart();
  ac.process(square.data(), nullptr, 44100, -1);
  double mean = 0;
  for (size_t k = 22050; k < square.size(); ++k) mean += square[k];
  EXPECT_NEAR(mean / 22050, 0, 30);
  EXPECT_EQ(square[0], 0);
}

TEST(AcCoupling, CutOffIsTheStatedFrequencyAndTheAudibleBandPasses) {
  // At the cutoff, a first-order high-pass passes √0.5 of the amplitude, the −3 dB point.
  EXPECT_NEAR(settledPeak(AcCoupling::kCutoffHz, 10000) / 10000, std::sqrt(0.5), 0.02);
  EXPECT_NEAR(settledPeak(440, 10000) / 10000, 1.0, 0.01);
  EXPECT_NEAR(settledPeak(50, 10000) / 10000, 1.0, 0.03);
}

TEST(AcCoupling, FadesInFromZeroAndOutToZeroAtTheSongsEnd) {
  // The fade lengths are converted from milliseconds to samples at 44100 Hz.
  const int32_t fadeIn = 44100 * AcCoupling::kFadeInMs / 1000;
  const int32_t fadeOut = 44100 * AcCoupling::kFadeOutMs / 1000;
  // A signal alternating around the offset, so the filter passes it whole.
  std::vector<int16_t> s(10000);
  // The signal alternates around −8000, giving an amplitude of 2000 at half the sample rate.
  for (size_t k = 0; k < s.size(); ++k) s[k] = k % 2 ? -6000 : -10000;
  AcCoupling ac(44100);
  // The song ends at sample 8000, inside the 10000-sample buffer.
  ac.process(s.data(), nullptr, 10000, 8000);
  EXPECT_EQ(s[0], 0);
  // Unsettled at first, the output swings between 0 and the full 4,000 step.
  for (int32_t k = 1; k < fadeIn; ++k) ASSERT_LE(std::abs(s[k]), 4000.0 * k / fadeIn + 1) << k;
  EXPECT_GT(std::abs(s[fadeIn + 100]), 1900);
  EXPECT_GT(std::abs(s[8000 - fadeOut - 10]), 1900);
  for (int32_t k = 8000 - fadeOut; k < 8000; ++k) {
    // The gain falls linearly to 0 at the song's last sample. The +50 allows for the filter's own
    // ripple.
    ASSERT_LE(std::abs(s[k]), 2000.0 * (8000 - k) / fadeOut + 50) << k;
  }
  EXPECT_EQ(s[7999], 0) << "the song's last sample";
  for (int32_t k = 8000; k < 10000; ++k) ASSERT_EQ(s[k], 0) << "past the end";
}

TEST(AcCoupling, CallsOfAnySizeAndBothSidesAtOnceGiveTheSameOutput) {
  std::vector<int16_t> input = signal(9000, 7);
  // The input is halved and shifted by −12000, so the filter has an offset to remove.
  for (int16_t& v : input) v = static_cast<int16_t>(v / 2 - 12000);
  std::vector<int16_t> other = signal(9000, 8);
  std::vector<int16_t> whole = input;
  std::vector<int16_t> wholeOther = other;
  AcCoupling one(48000);
  // Each side gets its own mono reference, so the stereo calls must keep the left and right
  // filters apart.
  one.process(whole.data(), nullptr, 9000, 8500);
  AcCoupling two(48000);
  two.process(wholeOther.data(), nullptr, 9000, 8500);

  AcCoupling both(48000);
  int32_t done = 0;
  for (int32_t n : {1, 2, 700, 4096, 4201}) {
    // The end argument shrinks by done, so every call sees the same absolute song end, 8500. The
    // sizes add up to 9000.
    both.process(input.data() + done, other.data() + done, n, 8500 - done);
    done += n;
  }
  EXPECT_EQ(input, whole);
  EXPECT_EQ(other, wholeOther);
}

TEST(EffectsSettings, DelaysKeepTheirLengthInTimeAtOtherOutputRates) {
  OutputEffects fx;
  // The delays are recomputed from their milliseconds: 50 ms at 48000 Hz gives 2400.
  fx.setDelayRate(48000);
  EXPECT_EQ(fx.echoDelay, 2400) << "the default 50 ms, set before the rate";
  EXPECT_EQ(fx.feedbackDelay, 480) << "the default 10 ms";
  fx.setEcho(1, 20, 50);
  EXPECT_EQ(fx.echoDelay, 960);
  // The last echo setting, 20 ms, is kept, so at 8000 Hz the delay becomes 160.
  fx.setDelayRate(8000);
  EXPECT_EQ(fx.echoDelay, 160);
  fx.setFeedbackEcho(1, 50, 50);
  EXPECT_EQ(fx.feedbackDelay, 400);
}

TEST(AcCoupling, TheFloatStageFollowsTheRecursionThroughCallsFadesAndSideChanges) {
  // The float stage against y[n] = x[n] - x[n-1] + p y[n-1] in long double,
  // with the fades' gains, over calls of many sizes (runs split at odd
  // places), a song end inside a call, and mono calls between stereo ones
  // (the right side's filter then sees silence).
  constexpr int32_t kRate = 48000;
  constexpr int32_t kTotal = 12000;
  constexpr int64_t kEnd = 11000;
  const int32_t fadeIn = kRate * AcCoupling::kFadeInMs / 1000;
  const int32_t fadeOut = kRate * AcCoupling::kFadeOutMs / 1000;
  std::vector<float> left(kTotal), right(kTotal);
  for (int32_t k = 0; k < kTotal; ++k) {
    left[k] = static_cast<float>((k / 37) % 2 ? 9000 : -3000) + static_cast<float>(k % 7) * 311.5f;
    right[k] = static_cast<float>((k / 53) % 2 ? -7000 : 1000) - static_cast<float>(k % 5) * 123.25f;
  }
  struct Call {
    int32_t count;
    bool stereo;
  };
  const Call calls[] = {{1, true},   {2, true},    {3, true},   {5, false},  {700, true},  {4, true},
                        {1024, false}, {4099, true}, {13, true}, {2000, true}, {4149, true}};
  // p = exp(−2π·fc / rate) is the reference's feedback coefficient.
  const long double p = std::exp(-2.0L * M_PI * AcCoupling::kCutoffHz / kRate);
  // The reference starts with the previous input equal to the first sample, so the first output is
  // 0 rather than a step.
  long double in[2] = {left[0], right[0]}, out[2] = {0, 0};
  std::vector<float> got[2] = {left, right};
  AcCoupling stage(kRate);
  int32_t at = 0;
  for (const Call& call : calls) {
    stage.process(got[0].data() + at, call.stereo ? got[1].data() + at : nullptr, call.count, kEnd - at);
    for (int32_t k = at; k < at + call.count; ++k) {
      long double gain = 1;
      if (k < fadeIn) gain = static_cast<long double>(k) / fadeIn;
      // kEnd − k − 1 is the number of samples left after k. The gain is the smaller of the fade-in
      // and fade-out ramps.
      if (kEnd - k - 1 < fadeOut) gain = std::min(gain, static_cast<long double>(kEnd - k - 1) / fadeOut);
      for (int side = 0; side < 2; ++side) {
        // During mono calls the reference feeds the right filter silence, as the stage does.
        const long double x = side == 0 ? left[k] : call.stereo ? right[k] : 0.0L;
        // Past the song's end the reference stops advancing its state, and the expected output is
        // 0.
        if (k < kEnd) {
          out[side] = x - in[side] + p * out[side];
          in[side] = x;
        }
        // Mono calls leave the right buffer untouched, so it is not checked.
        if (side == 1 && !call.stereo) continue;
        const double want = k < kEnd ? static_cast<double>(out[side] * gain) : 0.0;
        // The tolerance is 1e-6 of full scale.
        ASSERT_NEAR(got[side][k], want, 1e-6 * 32768) << "side " << side << " sample " << k;
      }
    }
    at += call.count;
  }
  ASSERT_EQ(at, kTotal);
}
