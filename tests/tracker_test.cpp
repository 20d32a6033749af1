// Tracker playback: the volume table, the mixing of one voice (pitch, frequency
// shift, one-shot and looping samples and their bounds), frame decoding
// (continuation, silencing, unknown samples), song looping and chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "player/song_player.h"
#include "tests/song_builder.h"

using namespace songbuild;

namespace {

// The number of output samples one frame lasts at the 44100 Hz rate the players use here, so frame
// k covers outputs k·882 to k·882 + 881 (44100 / 882 = 50 frames a second).
constexpr int32_t kTick = 882;

// The volume test shows that setUp fills the mixer's volume table, scaled by the voice count
// passed in.
std::unique_ptr<TrackerMixer> mixerWithVoices(int32_t voiceCount) {
  auto mixer = std::make_unique<TrackerMixer>();
  mixer->setUp(voiceCount);
  return mixer;
}

// A sample buffer of exactly its size, so that ASan sees any read past it.
struct ExactSample {
  // size is declared before data, so it is set first and the array's length can use it; reordering
  // the two fields would size the array from an uninitialised value.
  explicit ExactSample(const Bytes& bytes) : size(bytes.size()), data(new uint8_t[size]) {
    std::copy(bytes.begin(), bytes.end(), data.get());
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// Builds an active voice that starts on the sample's first byte; the tests pass 0x40 as loop for a
// looping voice and 0 for a one-shot.
TrackerVoice voiceOn(const ExactSample& sample, uint32_t repeatLength, int32_t loop,
                     int32_t frequency, int32_t volume = 1) {
  TrackerVoice voice;
  voice.sampleData = sample.data.get();
  voice.sampleSize = static_cast<uint32_t>(sample.size);
  voice.repeatLength = repeatLength;
  voice.loop = loop;
  voice.frequency = frequency;
  voice.volume = volume;
  voice.active = 1;
  return voice;
}

// Byte i is 128 + i·scale, wrapped to 8 bits, so ramp(4) gives 128, 129, 130, 131; with one voice
// at volume 1 each step above 128 mixes as 4.
Bytes ramp(size_t size, int scale = 1) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(128 + i * scale);
  return bytes;
}

// load must return 1, or the test records lastError(); smoothing is turned off so that the
// rendered output can be compared exactly with the volume table.
std::unique_ptr<SongPlayer> loadTracker(const TrackerSong& song) {
  auto player = std::make_unique<SongPlayer>(44100);
  const Bytes file = trackerFile(song);
  EXPECT_EQ(player->load(file.data(), file.size()), 1) << player->lastError();
  player->effects().setSmoothing(0);  // the mix as it is
  return player;
}

// The last chunk is cut to what is left: a total of 10 in chunks of 4 renders 4, 4 and then 2.
std::vector<int16_t> renderAll(SongPlayer& player, int32_t total, int32_t chunk) {
  std::vector<int16_t> out(total);
  for (int32_t done = 0; done < total; done += chunk) {
    player.render(out.data() + done, std::min(chunk, total - done));
  }
  return out;
}

}  // namespace

// The expected values fit (b − 128)·4 / voices, truncated toward zero before being multiplied by
// v: for 3 voices, v 5 and b 100 this is −28·4/3 = −37.33, truncated to −37, then ·5 = −185;
// multiplying before dividing would give −186 instead.
TEST(TrackerVolume, TableScalesByVoiceCountAndTruncatesTowardZero) {
  const struct {
    int32_t voices, v, b, expected;
  } cases[] = {
      {4, 63, 255, 8001},  {4, 63, 0, -8064}, {4, 17, 128, 0},   {3, 1, 129, 1},
      {3, 63, 0, -10710},  {3, 5, 100, -185}, {1, 63, 255, 32004}, {1, 1, 127, -4},
      {8, 63, 0, -4032},
  };
  for (const auto& c : cases) {
    auto mixer = mixerWithVoices(c.voices);
    EXPECT_EQ(mixer->volume[c.v][c.b], c.expected)
        << c.voices << " voices, v " << c.v << ", b " << c.b;
    // Row 0 must be silent for every byte, whatever the voice count.
    for (int b = 0; b < 256; b++) ASSERT_EQ(mixer->volume[0][b], 0);
  }
}

TEST(TrackerMix, StepFollowsFrequencyAndFreqShiftAndAOneShotEndsAfterItsBytes) {
  const ExactSample sample(ramp(16));
  const struct {
    int32_t frequency;
    uint32_t shift;
    double bytesPerSample;
  } cases[] = {{44100, 0, 1.0}, {44100, 1, 2.0}, {22050, 0, 0.5}, {11025, 2, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " Hz, shift " << c.shift);
    auto mixer = mixerWithVoices(1);
    mixer->freqShift = c.shift;
    TrackerVoice voice = voiceOn(sample, 16, 0, c.frequency);
    std::vector<int16_t> out(64, 0);
    mixer->mixVoice(voice, out.data(), 64);
    // A 16-byte one-shot lasts 16 / step outputs: 8 at step 2 and 32 at step 0.5, where each byte
    // is heard twice.
    const int heard = static_cast<int>(16 / c.bytesPerSample);
    for (int j = 0; j < 64; j++) {
      // Volume 1 with one voice: 4 per step away from 128.
      const int expected = j < heard ? 4 * static_cast<int>(j * c.bytesPerSample) : 0;
      ASSERT_EQ(out[j], expected) << j;
    }
    // A one-shot that has run past its last byte turns its voice off.
    EXPECT_EQ(voice.active, 0);
  }
}

TEST(TrackerMix, LoopJumpsBackByTheRepeatLengthAndNeverPastTheEnd) {
  const ExactSample sample(ramp(8));
  auto mixer = mixerWithVoices(1);
  TrackerVoice voice = voiceOn(sample, 3, 0x40, 44100);
  std::vector<int16_t> out(20, 0);
  mixer->mixVoice(voice, out.data(), 20);
  // After byte 7 the position goes back by the repeat length of 3 to byte 5, so bytes 5, 6 and 7
  // repeat for as long as the voice plays.
  const int order[20] = {0, 1, 2, 3, 4, 5, 6, 7, 5, 6, 7, 5, 6, 7, 5, 6, 7, 5, 6, 7};
  for (int j = 0; j < 20; j++) ASSERT_EQ(out[j], 4 * order[j]) << j;
  EXPECT_EQ(voice.active, 1);
  // The position carries into the next run: byte 5 comes next.
  std::vector<int16_t> more(1, 0);
  mixer->mixVoice(voice, more.data(), 1);
  EXPECT_EQ(more[0], 4 * 5);

  // A step far longer than the loop still lands inside it.
  mixer->freqShift = 15;
  TrackerVoice fast = voiceOn(sample, 2, 0x40, 65535);
  std::vector<int16_t> wild(500, 0);
  mixer->mixVoice(fast, wild.data(), 500);
  for (int j = 1; j < 500; j++) ASSERT_TRUE(wild[j] == 4 * 6 || wild[j] == 4 * 7) << j;
  EXPECT_EQ(fast.active, 1);
}

// With the loop flag set but a repeat length of 0, the voice plays its 4 bytes once and then stops
// instead of looping over nothing.
TEST(TrackerMix, LoopOfNoBytesOrEmptySampleStopsInsteadOfReadingPastIt) {
  const ExactSample sample(ramp(4));
  auto mixer = mixerWithVoices(1);
  TrackerVoice voice = voiceOn(sample, 0, 0x40, 44100);
  std::vector<int16_t> out(10, 0);
  mixer->mixVoice(voice, out.data(), 10);
  EXPECT_EQ(out, (std::vector<int16_t>{0, 4, 8, 12, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(voice.active, 0);

  // A default voice marked active with a real frequency; mixing must turn it off.
  TrackerVoice empty;
  empty.active = 1;
  empty.frequency = 44100;
  mixer->mixVoice(empty, out.data(), 10);  // data none: must not be read
  EXPECT_EQ(empty.active, 0);
}

TEST(TrackerFrames, ContinuationSilencingAndUnknownSamplesAtFrameBoundaries) {
  TrackerSong song;
  Bytes data(2000);
  // i·37 + 11 makes neighbouring bytes differ, so reading from a wrong position shows in the
  // output.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
  song.samples = {{data, 0}};
  song.frames = {
      voiceBytes(0, 63, 44100),    // 0: start sample 0
      voiceBytes(0xFF, 1, 22050),  // 1: same sample, softer, half speed, no restart
      voiceBytes(0, 1, 0),         // 2: frequency 0 silences at once
      voiceBytes(0xFF, 63, 44100), // 3: a silent voice stays silent
      voiceBytes(7, 63, 44100),    // 4: no such sample: skipped
      voiceBytes(0, 2, 44100),     // 5: restart from the first byte
  };
  auto player = loadTracker(song);
  // Looping keeps the last frame audible; without it the last frame is decoded but never heard, as
  // the song-loop test shows.
  player->setLoop(1);
  const std::vector<int16_t> out = renderAll(*player, 6 * kTick, 6 * kTick);
  // A one-voice mixer whose volume table matches the player's, since the song has one voice.
  const auto reference = mixerWithVoices(1);
  const auto& vol = reference->volume;
  for (int j = 0; j < kTick; j++) {
    ASSERT_EQ(out[j], vol[63][data[j]]) << j;
    // Frame 1 continues from where frame 0 stopped, byte 882, at half speed, so output j reads
    // byte 882 + j/2; the largest, 1322, is still inside the 2000 bytes.
    ASSERT_EQ(out[kTick + j], vol[1][data[kTick + j / 2]]) << j;
    ASSERT_EQ(out[2 * kTick + j], 0) << j;
    ASSERT_EQ(out[3 * kTick + j], 0) << j;
    ASSERT_EQ(out[4 * kTick + j], 0) << j;
    // Frame 5 restarts at byte 0, so its bytes are those of frame 0 at volume 2.
    ASSERT_EQ(out[5 * kTick + j], vol[2][data[j]]) << j;
  }
}

TEST(TrackerFrames, InterleavedAndOrderedFilesPlayTheSame) {
  TrackerSong song;
  song.voiceCount = 3;
  song.samples = {{ramp(300), 0}, {ramp(50, 2), 0}, {{200, 10, 90}, 0}};
  // Each frame sets all three voices, rotating which voice plays which sample (k + v) mod 3, with
  // volume and frequency varying by both voice and frame.
  for (int k = 0; k < 5; k++) {
    Bytes frame;
    for (int v = 0; v < 3; v++) {
      putBytes(frame, voiceBytes(static_cast<uint8_t>((k + v) % 3), static_cast<uint8_t>(0x40 | (20 + 9 * v + k)),
                                 static_cast<uint32_t>(8000 + 3000 * v + 500 * k)));
    }
    song.frames.push_back(frame);
  }
  auto ordered = loadTracker(song);
  song.attributes = kAttrInterleaved;
  auto interleaved = loadTracker(song);
  // The loaded interleaved song reports attributes of 0.
  EXPECT_EQ(interleaved->song().attributes, 0u);
  ordered->setLoop(1);
  interleaved->setLoop(1);
  // A chunk of 1000 does not divide a frame of 882, so frame boundaries fall inside render calls.
  const auto a = renderAll(*ordered, 5 * kTick, 1000);
  const auto b = renderAll(*interleaved, 5 * kTick, 1000);
  EXPECT_EQ(a, b);
  // Guards against the two files matching only because both are silent.
  EXPECT_NE(a, std::vector<int16_t>(a.size(), 0));
}

TEST(TrackerSong, LoopsFromFrameZeroOrFinishesOnTheLastFrame) {
  TrackerSong song;
  song.loopFrame = 2;  // not consulted by the tracker
  song.samples = {{{200, 200, 200, 200}, 0}};
  for (uint8_t volume : {10, 20, 30}) song.frames.push_back(voiceBytes(0, 0x40 | volume, 44100));

  const auto reference = mixerWithVoices(1);
  const auto& vol = reference->volume;
  auto looping = loadTracker(song);
  looping->setLoop(1);
  // A chunk of 88200 is larger than the 6174 samples asked for, so everything is rendered in one
  // call.
  const auto out = renderAll(*looping, 7 * kTick, 88200);
  // With looping, frame k plays frame k mod 3's volume: frames 0, 1, 2, then 0 again.
  const int volumes[7] = {10, 20, 30, 10, 20, 30, 10};
  for (int k = 0; k < 7; k++) {
    // The first and last outputs of each frame both carry that frame's volume.
    ASSERT_EQ(out[k * kTick], vol[volumes[k]][200]) << k;
    ASSERT_EQ(out[k * kTick + kTick - 1], vol[volumes[k]][200]) << k;
  }
  EXPECT_FALSE(looping->finished());

  // Without looping the last frame is decoded but never heard.
  auto once = loadTracker(song);
  once->setLoop(0);
  const auto end = renderAll(*once, 4 * kTick, 88200);
  // Frame 1 is still heard when looping is off.
  EXPECT_EQ(end[kTick], vol[20][200]);
  // Frames 2 and 3 are silent: the last frame is never played and the song has ended.
  for (int j = 2 * kTick; j < 4 * kTick; j++) ASSERT_EQ(end[j], 0) << j;
  EXPECT_TRUE(once->finished());
  // The buffer is filled with 1 so that a render that writes nothing would be caught.
  std::vector<int16_t> after(100, 1);
  once->render(after.data(), 100);
  EXPECT_EQ(after, std::vector<int16_t>(100, 0));
}

TEST(TrackerSong, ChunkSizesDoNotChangeTheOutput) {
  TrackerSong song;
  song.voiceCount = 2;
  song.samples = {{ramp(700), 300}, {ramp(90, 3), 90}};
  song.signature = "YMT2";
  // The song's frequency shift is carried in the attributes word, as the comment says: 1 here.
  song.attributes = 0x10000000u;  // shift 1
  for (int k = 0; k < 4; k++) {
    // Voice 0 continues its sample in frame 2 (0xFF), and voice 1 is silenced by frequency 0 in
    // frame 3.
    Bytes frame = voiceBytes(k == 2 ? 0xFF : 0, 0x40 | 50, 9000 + 1000 * k);
    putBytes(frame, voiceBytes(1, static_cast<uint8_t>(0x40 | (60 - k)), k == 3 ? 0 : 15000));
    song.frames.push_back(frame);
  }
  // 9 frames and 123 samples: two passes through the 4 frames, one more frame, then part of a
  // frame, so both the loop back and a cut inside a frame are covered.
  const int32_t total = 9 * kTick + 123;
  auto reference = loadTracker(song);
  reference->setLoop(1);
  const auto whole = renderAll(*reference, total, total);
  // 1 and 7 give many small calls, 500 does not divide a frame, and 88200 is larger than the
  // total, so it renders everything in one call.
  for (int32_t chunk : {1, 7, 500, 88200}) {
    auto player = loadTracker(song);
    player->setLoop(1);
    EXPECT_EQ(renderAll(*player, total, chunk), whole) << chunk;
  }
}

TEST(TrackerMix, SkippingAVoiceLeavesItWhereMixingItDoes) {
  // A seek moves the band-limited voices by whole jumps: each must land on
  // the position (and the ending) that stepping sample by sample gives.
  struct Case {
    const char* what;
    size_t size;
    uint32_t repeat;
    int32_t loop, frequency;
    uint32_t freqShift;
    int64_t samples;
  };
  const Case cases[] = {{"a loop wrapping many times", 300, 120, 0x40, 31000, 0, 5000},
                        {"a one-shot played past its end", 300, 0, 0, 20000, 0, 5000},
                        {"a one-shot short of its end", 3000, 0, 0, 9000, 0, 1000},
                        {"steps longer than the loop", 64, 3, 0x40, 65535, 6, 777},
                        {"a loop of no bytes", 50, 0, 0x40, 44100, 0, 200},
                        {"an empty sample", 0, 0, 0x40, 44100, 0, 10}};
  for (const Case& c : cases) {
    const ExactSample sample(ramp(c.size));
    auto mixer = mixerWithVoices(1);
    mixer->freqShift = c.freqShift;
    TrackerVoice mixed = voiceOn(sample, c.repeat, c.loop, c.frequency);
    // The copy is taken before mixing, so both voices start from the same state.
    TrackerVoice skipped = mixed;
    std::vector<float> out(static_cast<size_t>(c.samples));
    mixer->mixVoiceSinc(mixed, out.data(), static_cast<int32_t>(c.samples), 48000);
    mixer->skipVoice(skipped, c.samples, 48000);
    EXPECT_EQ(skipped.active, mixed.active) << c.what;
    // An ended voice's position is not compared; only active voices must agree on it.
    if (mixed.active) {
      EXPECT_EQ(skipped.position, mixed.position) << c.what;
    }
  }
}

TEST(TrackerResampler, KeepsThePassBandFlatAndTakesOutWhatWouldFoldBack) {
  // A 48 kHz stream holding a tone below 0.4 of the output rate and one
  // between half the output rate and 0.6 of it (which would fold back into
  // the pass band): the first comes out at its level, delayed by
  // delaySamples(); the second is gone.
  for (int32_t rate : {8000, 22050, 44100, 44101, 96000}) {
    SCOPED_TRACE(rate);
    // 0.37 of the lower of the output rate and 48000 stays under 0.4 of the output rate and inside
    // what a 48 kHz input can carry.
    const double pass = 0.37 * std::min(rate, 48000);
    const double fold = 0.55 * rate;
    StreamResampler resampler(48000, rate);
    // Half a second of output.
    const int32_t count = rate / 2;
    std::vector<float> out(count), probe(count);
    auto run = [&](double hz, std::vector<float>& into) {
      resampler.reset();
      for (int32_t done = 0; done < count;) {
        const int32_t n = std::min(1000, count - done);
        // Feeds input from the count already made up to what n more outputs need, in blocks of at
        // most 4096; i counts input samples, so the tone's phase runs on without a break across
        // blocks and calls.
        for (int64_t i = resampler.made(), end = resampler.neededFor(n); i < end;) {
          const auto k = static_cast<int32_t>(std::min<int64_t>(end - i, 4096));
          float* l;
          float* r;
          resampler.extend(k, &l, &r);
          for (int32_t j = 0; j < k; ++j, ++i) l[j] = static_cast<float>(std::sin(2 * M_PI * hz * i / 48000));
        }
        // Only the left channel is filled and produced; nullptr asks for no right output.
        resampler.produce(into.data() + done, nullptr, n);
        done += n;
      }
    };
    run(pass, out);
    const double delay = resampler.delaySamples();
    double error = 0;
    // The first quarter is skipped so the filter's start-up does not count; the output is compared
    // with the input tone shifted by the resampler's delay.
    for (int32_t m = count / 4; m < count; ++m) {
      error = std::max(error, std::abs(out[m] - std::sin(2 * M_PI * pass * (m - delay) / rate)));
    }
    EXPECT_LT(error, 1e-4) << "the pass band's tone at " << pass << " Hz";
    // Only tones under 24 kHz can exist in a 48 kHz input; for 44100 Hz and above, 0.55 of the
    // rate is past that, so the check is skipped.
    if (fold < 24000) {
      run(fold, probe);
      double peak = 0;
      for (int32_t m = count / 4; m < count; ++m) peak = std::max(peak, std::abs(static_cast<double>(probe[m])));
      EXPECT_LT(peak, 3e-5) << "the tone at " << fold << " Hz";
    }
  }
}
