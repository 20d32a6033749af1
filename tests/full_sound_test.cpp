// The full sound through the public API: the sinus-SID's and sync-buzzer's
// pitch, digi-mix songs, stereo panning, every output rate, and the
// AC-coupled output of every song format (centred, starting at 0, no click at
// either end); the exact sound stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "chip/band_step.h"
#include "chip/bandlimited_chip.h"
#include "player/sample_conversion.h"
#include "quarn/quarn.hpp"
#include "tests/fnv.h"
#include "tests/song_builder.h"
#include "tools/common/tone_spectrum.h"
#include "tools/quarn-pack/lh5_encoder.h"

using namespace songbuild;

namespace {

// Frequency of a signal by its upward crossings of its own mean, with a
// hysteresis of a quarter of its standard deviation: a band-limited step
// rings, and must not count twice.
double crossingsPerSecond(const std::vector<int16_t>& s, size_t from, size_t to, int32_t rate) {
  double mean = 0, power = 0;
  for (size_t k = from; k < to; ++k) mean += s[k];
  mean /= static_cast<double>(to - from);
  for (size_t k = from; k < to; ++k) power += (s[k] - mean) * (s[k] - mean);
  const double h = std::sqrt(power / static_cast<double>(to - from)) / 4;
  int64_t first = -1, last = -1, crossings = 0;
  bool armed = false;
  for (size_t k = from + 1; k < to; ++k) {
    if (s[k] < mean - h) armed = true;
    if (armed && s[k - 1] < mean + h && s[k] >= mean + h) {
      armed = false;
      if (first < 0) first = static_cast<int64_t>(k);
      last = static_cast<int64_t>(k);
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * static_cast<double>(rate) / (last - first);
}

// 16-byte frames of one kind, byte 13 = 0xFF (the envelope runs on) after the first.
std::vector<Bytes> frames16(size_t count, Bytes frame) {
  frame.resize(16);
  std::vector<Bytes> frames(count, frame);
  for (size_t k = 1; k < count; ++k) frames[k][13] = 0xFF;
  return frames;
}

Bytes ym6(const std::vector<Bytes>& frames, bool loop = false) {
  Ym5Song song;
  song.signature = "YM6!";
  song.frames = frames;
  song.attributes = 1;
  (void)loop;
  return ym5File(song);
}

// A YM3! song of `frames` frames holding one tone on channel A at `period`.
Bytes toneSong(int32_t frames, int32_t period, int32_t channel = 0) {
  Bytes frame(14, 0);
  frame[2 * channel] = static_cast<uint8_t>(period & 0xFF);
  frame[2 * channel + 1] = static_cast<uint8_t>(period >> 8);
  frame[7] = static_cast<uint8_t>(0x3F & ~(1 << channel));  // that channel's tone only
  frame[8 + channel] = 15;
  frame[13] = 0xFF;
  return registerDump("YM3!", std::vector<Bytes>(frames, frame));
}

quarn::Player fullPlayer(const Bytes& song, int32_t rate = 44100, int32_t stereo = 0) {
  quarn::Player player(rate);
  EXPECT_TRUE(player.setOption("profile", 1));
  EXPECT_TRUE(player.setOption("stereo", stereo));
  EXPECT_TRUE(player.load(song.data(), song.size())) << player.lastError();
  return player;
}

// The whole of a non-looping song: left and right, as far as it belongs to the song.
struct Rendered {
  std::vector<int16_t> left, right;
};
Rendered renderSong(quarn::Player& player, int64_t limit = 300LL * 44100) {
  Rendered out;
  std::vector<int16_t> buffer(2 * 4000);
  for (int64_t done = 0; done < limit;) {
    const int32_t got = player.renderStereo(buffer);
    for (int32_t k = 0; k < got; ++k) {
      out.left.push_back(buffer[2 * k]);
      out.right.push_back(buffer[2 * k + 1]);
    }
    done += got;
    if (got < 4000) break;
  }
  return out;
}

std::vector<int16_t> renderMono(quarn::Player& player, int32_t count) {
  std::vector<int16_t> out(count);
  player.render(out);
  return out;
}

int32_t largestStep(const std::vector<int16_t>& s, size_t from, size_t to) {
  int32_t step = 0;
  for (size_t k = from + 1; k < to && k < s.size(); ++k) step = std::max(step, std::abs(s[k] - s[k - 1]));
  return step;
}

}  // namespace

TEST(FullSoundOutput, TheExactSoundOfTheBuiltInSongIsUnchanged) {
  // FNV-1a of the first 10 s of resources/song.lha as the exact sound renders
  // it in 88,200-sample buffers, looping on: the demo's sound.
  const Bytes song = readFile("resources/song.lha");
  quarn::Player player(44100);
  ASSERT_TRUE(player.load(song.data(), song.size()));
  player.setLoop(true);
  uint64_t hash = kFnv1aStart;
  std::vector<int16_t> buffer(88200);
  for (int b = 0; b < 5; ++b) {
    ASSERT_TRUE(player.render(buffer));
    hash = fnv1a(buffer, hash);
  }
  EXPECT_EQ(hash, 14902534513385445459ull);
}

TEST(FullSoundVoices, SinusSidSoundsAtTheTimerOverSixteenAndIsSilentInTheExactSound) {
  Bytes frame(16, 0);
  frame[1] = 0x90;   // slot 1: sinus-SID on A
  frame[6] = 0x20;   // predivisor 4
  frame[14] = 100;   // 2,457,600 / 400 = 6,144 Hz
  frame[7] = 0x3F;   // gates open: the level alone sounds
  frame[8] = 15;
  const Bytes song = ym6(frames16(100, frame));
  quarn::Player full = fullPlayer(song);
  const std::vector<int16_t> out = renderMono(full, 88200);
  EXPECT_NEAR(crossingsPerSecond(out, 22050, 66150, 44100), 6144.0 / 16, 0.5);

  quarn::Player exact(44100);
  ASSERT_TRUE(exact.load(song.data(), song.size()));
  const std::vector<int16_t> plain = renderMono(exact, 88200);
  EXPECT_EQ(*std::min_element(plain.begin() + 1000, plain.end()),
            *std::max_element(plain.begin() + 1000, plain.end()));
}

TEST(FullSoundVoices, SyncBuzzerSoundsAtTheTimerFrequencyWithTheShapeGiven) {
  Bytes frame(16, 0);
  frame[1] = 0xD0;   // slot 1: sync-buzzer, channel A's volume byte gives the shape
  frame[6] = 0x80;   // predivisor 50
  frame[14] = 48;    // 2,457,600 / 2,400 = 1,024 Hz
  frame[7] = 0x3F;
  frame[8] = 0x19;   // A follows the envelope; shape 9
  frame[11] = 10;    // the shape falls in 56 samples
  frame[13] = 9;
  quarn::Player full = fullPlayer(ym6(frames16(100, frame)));
  const std::vector<int16_t> out = renderMono(full, 88200);
  EXPECT_NEAR(crossingsPerSecond(out, 22050, 66150, 44100), 1024, 0.5);
}

TEST(FullSoundDigiMix, BlocksSoundInOrderAtTheirRatesAndTheSongHasItsRealLength) {
  MixSong mix;
  mix.attributes = 0;  // unsigned bytes
  for (int i = 0; i < 8000; ++i) {
    mix.samples.push_back(static_cast<uint8_t>(128 + std::lround(100 * std::sin(2 * M_PI * i / 20))));
  }
  mix.blocks = {{0, 8000, 1, 8000}, {0, 8000, 2, 16000}, {0, 4000, 0, 4000}};
  const Bytes song = mixFile(mix);
  for (int32_t rate : {22050, 44100, 48000}) {
    quarn::Player player = fullPlayer(song, rate);
    quarn::Info info{};
    ASSERT_TRUE(player.info(info));
    // Each play of a block rounds up to whole output samples.
    EXPECT_NEAR(info.length_samples, 3 * rate, 4);
    const Rendered out = renderSong(player);
    ASSERT_EQ(static_cast<int64_t>(out.left.size()), info.length_samples)
        << "the song ends after its last block";
    EXPECT_EQ(out.left, out.right) << "digi-mix songs sit in the centre";
    const double expected[] = {400, 800, 800, 200};
    for (int part = 0; part < 4; ++part) {
      const size_t from = part == 0 ? 0 : part == 3 ? 2 * rate : rate + (part - 1) * rate / 2;
      const size_t to = part == 0 ? rate : part == 3 ? 3 * rate : from + rate / 2;
      EXPECT_NEAR(crossingsPerSecond(out.left, from + rate / 20, to - rate / 20, rate), expected[part], 1.0)
          << "part " << part << " at " << rate;
    }
  }
  quarn::Player exact(44100);
  ASSERT_TRUE(exact.load(song.data(), song.size()));
  EXPECT_EQ(exact.lengthSamples(), 0) << "the exact sound plays no digi-mix";
}

TEST(FullSoundStereo, ChannelAIsLeftAloneAtFullSeparationAndInBothSidesAtNone) {
  for (int32_t layout : {1, 2}) {
    quarn::Player player = fullPlayer(toneSong(50, 284), 44100, layout);
    ASSERT_TRUE(player.setOption("separation", 100));
    const Rendered wide = renderSong(player);
    ASSERT_EQ(wide.left.size(), 44100u);
    EXPECT_EQ(*std::min_element(wide.right.begin(), wide.right.end()), 0);
    EXPECT_EQ(*std::max_element(wide.right.begin(), wide.right.end()), 0);
    EXPECT_GT(largestStep(wide.left, 0, wide.left.size()), 2000);

    quarn::Player narrow = fullPlayer(toneSong(50, 284), 44100, layout);
    ASSERT_TRUE(narrow.setOption("separation", 0));
    const Rendered mono = renderSong(narrow);
    EXPECT_EQ(mono.left, mono.right);
    for (size_t k = 0; k < mono.left.size(); ++k) {
      // The far channels' constant levels differ, which the output stage removes.
      ASSERT_NEAR(mono.left[k], wide.left[k], 2) << "the near side keeps the channel whole; " << k;
    }
  }
  // B sits in the centre in ABC and on the right in ACB.
  quarn::Player abc = fullPlayer(toneSong(50, 284, 1), 44100, 1);
  ASSERT_TRUE(abc.setOption("separation", 100));
  const Rendered centre = renderSong(abc);
  EXPECT_EQ(centre.left, centre.right);
  quarn::Player acb = fullPlayer(toneSong(50, 284, 1), 44100, 2);
  ASSERT_TRUE(acb.setOption("separation", 100));
  const Rendered right = renderSong(acb);
  EXPECT_EQ(*std::max_element(right.left.begin(), right.left.end()), 0);
  EXPECT_EQ(right.right, centre.right);
}

TEST(FullSoundStereo, EveryLayoutPlacesEachChannelWhereItsLettersSay) {
  enum Side { kLeft, kCentre, kRight };
  // The side of a channel heard alone at full separation.
  auto sideOf = [](quarn::Player& player) {
    EXPECT_TRUE(player.setOption("separation", 100));
    const Rendered out = renderSong(player);
    auto silent = [](const std::vector<int16_t>& s) {
      return *std::min_element(s.begin(), s.end()) == 0 && *std::max_element(s.begin(), s.end()) == 0;
    };
    EXPECT_FALSE(out.left.empty());
    if (out.left == out.right) return kCentre;
    if (silent(out.right)) return kLeft;
    return silent(out.left) ? kRight : Side(-1);
  };
  // The same tone as a VTX file of its own layout.
  auto vtxTone = [](int32_t channel, uint8_t layout) {
    Bytes frame(14, 0);
    frame[2 * channel] = 28;
    frame[2 * channel + 1] = 1;
    frame[7] = static_cast<uint8_t>(0x3F & ~(1 << channel));
    frame[8 + channel] = 15;
    frame[13] = 0xFF;
    VtxSong vtx;
    vtx.stereo = layout;
    vtx.frames = std::vector<Bytes>(50, frame);
    const Bytes payload = vtxPayload(vtx);
    Bytes file = vtxHeader(vtx);
    putBytes(file, packLh5(payload.data(), payload.size()));
    return file;
  };
  const char* names[] = {"mono", "ABC", "ACB", "BAC", "BCA", "CAB", "CBA"};
  for (int32_t layout = 1; layout <= 6; ++layout) {
    for (int32_t channel = 0; channel < 3; ++channel) {
      SCOPED_TRACE(std::string(names[layout]) + ", channel " + char('A' + channel));
      const Side expected = static_cast<Side>(std::string(names[layout]).find(char('A' + channel)));
      quarn::Player chosen = fullPlayer(toneSong(50, 284, channel), 44100, layout);
      EXPECT_EQ(sideOf(chosen), expected) << "the caller's layout";

      quarn::Player own(44100);
      ASSERT_TRUE(own.setOption("profile", 1));
      const Bytes vtx = vtxTone(channel, static_cast<uint8_t>(layout));
      ASSERT_TRUE(own.load(vtx.data(), vtx.size())) << own.lastError();
      EXPECT_EQ(sideOf(own), expected) << "the song's own layout";
    }
  }
  // A layout the caller sets wins over the song's own, until a profile is
  // chosen again; a song's own mono puts every channel in the centre.
  const Bytes cOnTheLeft = vtxTone(2, kStereoCab);
  quarn::Player player(44100);
  ASSERT_TRUE(player.setOption("profile", 1));
  ASSERT_TRUE(player.setOption("stereo", 1));
  ASSERT_TRUE(player.load(cOnTheLeft.data(), cOnTheLeft.size()));
  EXPECT_EQ(sideOf(player), kRight) << "ABC, as set";
  ASSERT_TRUE(player.setOption("profile", 1));
  ASSERT_TRUE(player.load(cOnTheLeft.data(), cOnTheLeft.size()));
  EXPECT_EQ(sideOf(player), kLeft) << "CAB, the song's";
  const Bytes ownMono = vtxTone(0, kStereoMono);
  ASSERT_TRUE(player.load(ownMono.data(), ownMono.size()));
  EXPECT_EQ(sideOf(player), kCentre);
}

TEST(FullSoundStereo, DigiDrumsAndSidVoicesPanWithTheirChannel) {
  // A digi-drum on C and a SID voice on A, nothing else: at 100 % ABC the
  // drum is in the right side alone and the SID voice in the left.
  Bytes frame(16, 0);
  frame[7] = 0x3F;
  frame[3] = 0x30;  // slot 2: drum 0 on C
  frame[8] = 0x20;  // A's volume byte: slot 2 predivisor 4
  frame[15] = 100;  // 6,144 Hz
  frame[10] = 0;    // drum 0
  Ym5Song drum;
  drum.frames = frames16(50, frame);
  drum.drums = {Bytes(20000)};
  for (size_t i = 0; i < drum.drums[0].size(); ++i) drum.drums[0][i] = i % 16 < 8 ? 250 : 5;
  quarn::Player right = fullPlayer(ym5File(drum), 44100, 1);
  ASSERT_TRUE(right.setOption("separation", 100));
  const Rendered d = renderSong(right);
  EXPECT_EQ(*std::max_element(d.left.begin(), d.left.end()), 0);
  EXPECT_EQ(*std::min_element(d.left.begin(), d.left.end()), 0);
  EXPECT_GT(largestStep(d.right, 0, d.right.size()), 2000);

  Bytes sid(16, 0);
  sid[7] = 0x3F;
  sid[1] = 0x10;  // slot 1: SID voice on A
  sid[6] = 0x20;
  sid[14] = 200;  // 3,072 Hz
  sid[8] = 15;
  Ym5Song voice;
  voice.frames = frames16(50, sid);
  quarn::Player left = fullPlayer(ym5File(voice), 44100, 1);
  ASSERT_TRUE(left.setOption("separation", 100));
  const Rendered v = renderSong(left);
  EXPECT_EQ(*std::max_element(v.right.begin(), v.right.end()), 0);
  EXPECT_EQ(*std::min_element(v.right.begin(), v.right.end()), 0);
  EXPECT_GT(largestStep(v.left, 0, v.left.size()), 2000);
}

TEST(FullSoundRates, A440ToneMeasures440AndLastsAsLongAtEveryRate) {
  // Period 284: 2,000,000 / (16 x 284) = 440.14 Hz.
  const Bytes song = toneSong(100, 284);
  for (int32_t rate : {8000, 22050, 44100, 48000, 96000, 192000}) {
    for (int32_t profile : {0, 1}) {
      quarn::Player player(rate);
      ASSERT_TRUE(player.setOption("profile", profile));
      ASSERT_TRUE(player.setOption("stereo", 0));
      ASSERT_TRUE(player.load(song.data(), song.size()));
      EXPECT_EQ(player.lengthSamples(), 2 * rate);
      const Rendered out = renderSong(player);
      EXPECT_EQ(static_cast<int64_t>(out.left.size()), 2 * rate) << rate << " profile " << profile;
      EXPECT_NEAR(crossingsPerSecond(out.left, rate / 2, 3 * rate / 2, rate), 440.14, 0.3)
          << rate << " profile " << profile;
    }
  }
}

TEST(FullSoundRates, NewPlayersAcceptEightToOneHundredNinetyTwoKilohertz) {
  for (int32_t rate : {7999, 192001, 0, -44100}) EXPECT_EQ(quarn_player_new(rate), nullptr) << rate;
  for (int32_t rate : {8000, 11025, 192000}) {
    quarn_player* player = quarn_player_new(rate);
    EXPECT_NE(player, nullptr) << rate;
    quarn_player_free(player);
  }
}

TEST(FullSoundRates, FramesKeepTheSongsSpeedWhenTheRateIsNoMultipleOfTheFrameRate) {
  // 60 frames a second at 22,050 Hz: 367.5 samples a frame.
  Bytes frame(16, 0);
  frame[0] = 28;
  frame[1] = 1;
  frame[7] = 0x3E;
  frame[8] = 15;
  Ym5Song song;
  song.frames = frames16(120, frame);
  song.frameRate = 60;
  const Bytes file = ym5File(song);
  quarn::Player player = fullPlayer(file, 22050, 1);
  EXPECT_EQ(player.lengthSamples(), 44100);
  std::vector<int16_t> buffer(2 * 1000);
  player.renderStereo(buffer);
  EXPECT_EQ(player.positionSamples(), 1000);
  const Rendered rest = renderSong(player);
  EXPECT_EQ(rest.left.size(), 44100u - 1000);

  // A seek lands where playing gets to, mid-frame too.
  for (int64_t target : {int64_t{0}, int64_t{735}, int64_t{12345}, int64_t{44099}}) {
    ASSERT_TRUE(player.seekSamples(target));
    EXPECT_EQ(player.positionSamples(), target);
    EXPECT_EQ(static_cast<int64_t>(renderSong(player).left.size()), 44100 - target) << target;
  }
}

namespace {

// One song of each format, non-looping, loud from its first frame to its last.
std::vector<std::pair<std::string, Bytes>> everyFormat() {
  std::vector<std::pair<std::string, Bytes>> songs;
  Bytes dump(14, 0);
  dump[0] = 28;
  dump[1] = 1;    // A: 440 Hz
  dump[2] = 200;  // B
  dump[7] = 0x3C;
  dump[8] = 15;
  dump[9] = 12;
  dump[13] = 0xFF;
  std::vector<Bytes> frames(100, dump);
  songs.push_back({"YM2!", registerDump("YM2!", frames)});
  songs.push_back({"YM3!", registerDump("YM3!", frames)});
  songs.push_back({"YM3b", registerDump("YM3b", frames, 0)});

  Bytes effects = dump;
  effects.resize(16);
  effects[3] = 0x30;   // slot 2: drum 0 on C
  effects[8] = 0x20 | 15;
  effects[10] = 0;
  effects[15] = 50;
  effects[1] = 0x21;   // slot 1: SID on B (A's coarse period 1 kept)
  effects[6] = 0x20;
  effects[14] = 200;
  Ym5Song ym5;
  ym5.frames = frames16(100, effects);
  ym5.drums = {Bytes(3000)};
  for (size_t i = 0; i < 3000; ++i) ym5.drums[0][i] = static_cast<uint8_t>(128 + 100 * std::sin(i * 0.3));
  ym5.loopFrame = 0;
  songs.push_back({"YM5!", ym5File(ym5)});
  Ym5Song ym6Song = ym5;
  ym6Song.signature = "YM6!";
  ym6Song.frames[0][3] = 0xB0;  // slot 2 as a sinus-SID on C
  songs.push_back({"YM6!", ym5File(ym6Song)});

  for (const char* signature : {"YMT1", "YMT2"}) {
    TrackerSong tracker;
    tracker.signature = signature;
    tracker.voiceCount = 2;
    Bytes square(100);
    for (size_t i = 0; i < square.size(); ++i) square[i] = i < 50 ? 250 : 6;
    tracker.samples = {{square, 100}};
    for (int k = 0; k < 100; ++k) {
      Bytes f = voiceBytes(k == 0 ? 0 : 0xFF, 0x40 | 63, 22000);
      putBytes(f, voiceBytes(k == 0 ? 0 : 0xFF, 0x40 | 40, 33000));
      tracker.frames.push_back(f);
    }
    songs.push_back({signature, trackerFile(tracker)});
  }

  MixSong mix;
  for (int i = 0; i < 8000; ++i) mix.samples.push_back(i % 40 < 20 ? 240 : 16);
  mix.blocks = {{0, 8000, 2, 8000}};
  songs.push_back({"MIX1", mixFile(mix)});
  songs.push_back({"song.lha", readFile("resources/song.lha")});
  return songs;
}

}  // namespace

TEST(FullSoundOutput, EveryFormatIsCentredStartsAtZeroAndEndsWithoutAClick) {
  for (const auto& [name, song] : everyFormat()) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(song.empty());
    quarn::Player player = fullPlayer(song, 44100, 1);
    const Rendered out = renderSong(player);
    const size_t n = out.left.size();
    const size_t edge = 44100 / 50;  // 20 ms
    ASSERT_GT(n, 4 * edge);
    // A tracker song ends as it reads its last frame, unheard.
    const int64_t unheard = name.rfind("YMT", 0) == 0 ? 882 : 0;
    EXPECT_EQ(static_cast<int64_t>(n), player.lengthSamples() - unheard) << "rendering stops at the end";
    for (const std::vector<int16_t>* side : {&out.left, &out.right}) {
      double mean = 0;
      for (int16_t s : *side) mean += s;
      EXPECT_LT(std::abs(mean / n), 327.68);
      EXPECT_EQ(side->front(), 0);
      EXPECT_EQ(side->back(), 0);
      const int32_t middle = largestStep(*side, edge, n - edge);
      EXPECT_LE(largestStep(*side, 0, edge), middle);
      EXPECT_LE(largestStep(*side, n - edge, n), middle);
    }
    std::vector<int16_t> after(2 * 100, 7);
    EXPECT_EQ(player.renderStereo(after), 0);
    EXPECT_EQ(after, std::vector<int16_t>(200, 0));
  }
}

TEST(FullSoundBandLimited, SteadyTonesCarryNoAliasesAndKeepTheirPitch) {
  // Off-harmonic power within 20 Hz..18 kHz (tools/common/tone_spectrum.h):
  // about -10 to -30 dB before band-limiting, -90 dB or less now, with the
  // strongest bin where it was.
  namespace ts = tonespectrum;
  std::vector<ts::Tone> tones = {ts::chipTone(18), ts::chipTone(36), ts::chipTone(284)};
  for (const ts::Tone& t : ts::tones()) {
    if (t.name.rfind("chip tone", 0) != 0) tones.push_back(t);  // envelope, SID, sinus-SID, buzzer
  }
  auto peakBin = [](const std::vector<double>& power) {
    return std::max_element(power.begin() + 1, power.end()) - power.begin();
  };
  for (const ts::Tone& t : tones) {
    SCOPED_TRACE(t.name);
    const std::vector<double> clean = ts::spectrum(ts::render(t, 2));
    const std::vector<double> before = ts::spectrum(ts::render(t, 1));
    EXPECT_LE(ts::offHarmonicDb(clean, t.fundamentalHz), -90.0);
    EXPECT_GT(ts::offHarmonicDb(before, t.fundamentalHz), -40.0) << "the measure sees aliases";
    const double binHz = static_cast<double>(ts::kRate) / ts::kFftSize;
    EXPECT_NEAR(peakBin(clean) * binHz, t.fundamentalHz, 2 * binHz);
    EXPECT_EQ(peakBin(clean), peakBin(before));
  }
}

TEST(FullSoundBandLimited, NothingFoldsBackBelowHalfTheRateAtAnyRate) {
  // What lies just above half the rate folds back just below it, where a
  // measure that stops at 18 kHz does not look, and into the audible band at
  // low rates. Off-harmonic power up to half the rate stays at -100 dB or
  // less, and a tone wholly above it is gone.
  namespace ts = tonespectrum;
  std::vector<ts::Tone> tones = {ts::chipTone(284), ts::chipTone(36)};
  for (const ts::Tone& t : ts::tones()) {
    if (t.name.rfind("envelope", 0) == 0 || t.name.rfind("sync-buzzer", 0) == 0) tones.push_back(t);
  }
  for (int32_t rate : {44100, 22050, 8000}) {
    for (const ts::Tone& t : tones) {
      SCOPED_TRACE(t.name + " at " + std::to_string(rate) + " Hz");
      EXPECT_LE(ts::offHarmonicToNyquistDb(ts::spectrum(ts::render(t, 2, rate)), t.fundamentalHz, rate), -100.0);
    }
  }
  const ts::Tone high = ts::chipTone(18);  // 6,944 Hz, above 4,000 Hz
  const double heard = ts::powerAboveDc(ts::spectrum(ts::render(high, 2, 44100)), 44100);
  const double folded = ts::powerAboveDc(ts::spectrum(ts::render(high, 2, 8000)), 8000);
  EXPECT_LE(10 * std::log10(folded / heard), -100.0);
}

TEST(FullSoundBandLimited, ThePassBandIsFlatToFourTenthsOfTheRate) {
  // A chip tone at about 0.4 of the rate against the same tone at 96,000 Hz,
  // where it lies far inside the pass band: its fundamental within 0.1 dB.
  namespace ts = tonespectrum;
  auto fundamental = [](const ts::Tone& t, int32_t rate) {
    const std::vector<double> power = ts::spectrum(ts::render(t, 2, rate));
    const double binHz = static_cast<double>(rate) / ts::kFftSize;
    const int32_t centre = static_cast<int32_t>(std::lround(t.fundamentalHz / binHz));
    double sum = 0;
    for (int32_t b = centre - ts::kLobeBins; b <= centre + ts::kLobeBins; ++b) sum += power[b];
    return sum;
  };
  const struct {
    int32_t rate;
    int32_t period;
  } cases[] = {{44100, 7}, {22050, 14}, {8000, 39}};
  for (const auto& c : cases) {
    const ts::Tone t = ts::chipTone(c.period);
    SCOPED_TRACE(std::to_string(t.fundamentalHz) + " Hz at " + std::to_string(c.rate) + " Hz");
    ASSERT_GE(t.fundamentalHz, 0.4 * c.rate);
    EXPECT_NEAR(10 * std::log10(fundamental(t, c.rate) / fundamental(t, 96000)), 0.0, 0.1);
  }
}

TEST(FullSoundBandLimited, SixteenBitIsTheFloatRoundedAndClippedInBothProfiles) {
  // Float and 16-bit calls of the same sizes on two players: each 16-bit
  // sample is its float one rounded (within one step) or, past full scale,
  // clipped; a loud digi-mix square overshoots full scale in float only.
  std::vector<std::pair<std::string, Bytes>> songs = everyFormat();
  MixSong loud;
  for (int i = 0; i < 8000; ++i) loud.samples.push_back(i % 40 < 20 ? 255 : 0);
  loud.blocks = {{0, 8000, 3, 8000}};
  songs.push_back({"loud MIX1", mixFile(loud)});
  bool overshoot = false;
  for (const auto& [name, song] : songs) {
    for (int32_t profile : {0, 1}) {
      for (int32_t stereo : {0, 1}) {
        SCOPED_TRACE(name + " profile " + std::to_string(profile) + " stereo " + std::to_string(stereo));
        quarn::Player a(44100), b(44100);
        for (quarn::Player* p : {&a, &b}) {
          ASSERT_TRUE(p->setOption("profile", profile));
          if (profile) {
            ASSERT_TRUE(p->setOption("stereo", stereo));
          }
          ASSERT_TRUE(p->load(song.data(), song.size()));
        }
        std::vector<float> f(2 * 3000);
        std::vector<int16_t> s(2 * 3000);
        for (int call = 0; call < 20; ++call) {
          if (stereo) {
            ASSERT_EQ(a.renderStereo(f), b.renderStereo(s));
          } else {
            ASSERT_EQ(a.render(f.data(), 3000), b.render(s.data(), 3000));
          }
          for (size_t k = 0; k < (stereo ? f.size() : 3000u); ++k) {
            const double v = f[k] * 32768.0;
            overshoot = overshoot || v > 32767.5;
            ASSERT_NEAR(s[k], std::clamp(v, -32768.0, 32767.0), 1.0) << k;
          }
        }
      }
    }
  }
  EXPECT_TRUE(overshoot) << "nothing clips in float";
}

TEST(FullSoundBandLimited, FloatFramesBecomeSixteenBitRoundedHalvesUpAndClippedAtEveryPlaceOfACall) {
  // Each value at every frame of a call longer than the converter's runs
  // (its runs and the frames after them), on either side of a pair, with the
  // right side given or the left one doubled, and in float at full scale.
  struct Case {
    float in;
    int16_t out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {{0.5f, 1},          {-0.5f, 0},          {1.5f, 2},           {-1.5f, -1},
                        {2.25f, 2},         {-2.75f, -3},        {-0.0f, 0},          {1e-40f, 0},
                        {12345.4f, 12345},  {-12345.6f, -12346}, {32766.5f, 32767},   {32767.4f, 32767},
                        {40000.0f, 32767},  {inf, 32767},        {-32767.5f, -32767}, {-32768.4f, -32768},
                        {-1e9f, -32768},    {-inf, -32768},      {16384.0f, 16384}};
  constexpr int32_t kCases = static_cast<int32_t>(std::size(cases));
  constexpr int32_t kFrames = 2 * sampleconv::kBlock + 5;
  for (int32_t shift = 0; shift < kCases; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    auto leftAt = [&](int32_t k) { return cases[(k + shift) % kCases]; };
    auto rightAt = [&](int32_t k) { return cases[(k + shift + 7) % kCases]; };
    std::vector<float> left(kFrames), right(kFrames);
    for (int32_t k = 0; k < kFrames; ++k) {
      left[k] = leftAt(k).in;
      right[k] = rightAt(k).in;
    }
    std::vector<int16_t> one(kFrames), pairs(2 * kFrames), doubled(2 * kFrames);
    std::vector<float> scaled(2 * kFrames);
    sampleconv::putFrames(one.data(), false, left.data(), static_cast<const float*>(nullptr), kFrames);
    sampleconv::putFrames(pairs.data(), true, left.data(), right.data(), kFrames);
    sampleconv::putFrames(doubled.data(), true, left.data(), static_cast<const float*>(nullptr), kFrames);
    sampleconv::putFrames(scaled.data(), true, left.data(), right.data(), kFrames);
    for (int32_t k = 0; k < kFrames; ++k) {
      ASSERT_EQ(one[k], leftAt(k).out) << "mono, value " << leftAt(k).in << " at frame " << k;
      ASSERT_EQ(pairs[2 * k], leftAt(k).out) << "left, value " << leftAt(k).in << " at frame " << k;
      ASSERT_EQ(pairs[2 * k + 1], rightAt(k).out) << "right, value " << rightAt(k).in << " at frame " << k;
      ASSERT_EQ(doubled[2 * k], leftAt(k).out) << k;
      ASSERT_EQ(doubled[2 * k + 1], leftAt(k).out) << k;
      ASSERT_EQ(scaled[2 * k], leftAt(k).in / 32768.0f) << k;
      ASSERT_EQ(scaled[2 * k + 1], rightAt(k).in / 32768.0f) << k;
    }
  }
}

TEST(FullSoundBandLimited, AMutedChannelIsSilentAndTheOthersUnchanged) {
  quarn::Player muted = fullPlayer(toneSong(50, 71), 44100, 1);
  ASSERT_TRUE(muted.setOption("mute", 1));
  quarn::Player other = fullPlayer(toneSong(50, 71), 44100, 1);
  ASSERT_TRUE(other.setOption("mute", 2));
  quarn::Player plain = fullPlayer(toneSong(50, 71), 44100, 1);
  std::vector<float> m(2 * 40000), o(2 * 40000), p(2 * 40000);
  muted.renderStereo(m);
  other.renderStereo(o);
  plain.renderStereo(p);
  // B holds a constant level, which the output stage removes: what is left
  // of muting it is float rounding, far below one 16-bit step.
  for (size_t k = 0; k < p.size(); ++k) ASSERT_NEAR(o[k], p[k], 1e-6) << "muting B leaves A alone; " << k;
  EXPECT_LT(*std::max_element(m.begin(), m.end()), 1e-6);
  EXPECT_GT(*std::max_element(p.begin(), p.end()), 0.1);
}

TEST(FullSoundBandLimited, ATrackerVoiceSteppingPastSamplesDoesNotAlias) {
  // A voice at 120,000 Hz (YMT2 shift 1) steps 2.7 sample bytes per output
  // sample. Its sample holds 3 kHz and 32 kHz: the 32 kHz must go, not fold
  // back to 12.1 kHz as it does when the voice takes the byte under its
  // position.
  namespace ts = tonespectrum;
  auto render = [](int32_t bandLimited) {
    Song song;
    song.type = kSongTracker + 1;
    song.voiceCount = 1;
    song.freqShift = 1;
    song.frameStride = 4;
    song.frameRate = 50;
    song.frameCount = 300;
    SongSample sample;
    for (int i = 0; i < 120000; ++i) {
      const double t = i / 120000.0;
      sample.data.push_back(static_cast<uint8_t>(
          std::lround(128 + 80 * std::sin(2 * M_PI * 3000 * t) + 40 * std::sin(2 * M_PI * 32000 * t))));
    }
    sample.repeatLength = 120000;
    song.drums.push_back(sample);
    for (int k = 0; k < song.frameCount; ++k) {
      const uint8_t frame[4] = {static_cast<uint8_t>(k == 0 ? 0 : 0xFF), 0x40 | 63, 60000 >> 8, 60000 & 0xFF};
      song.frames.insert(song.frames.end(), frame, frame + 4);
    }
    SongPlayer player(ts::kRate);
    PlayerOptions options = PlayerOptions::full();
    options.stereo = 0;
    options.bandLimited = bandLimited;
    player.setOptions(options);
    EXPECT_TRUE(player.play(std::move(song)));
    std::vector<float> out(ts::kSkip + ts::kFftSize);
    player.renderFloat(out.data(), static_cast<int32_t>(out.size()));
    return ts::spectrum(std::vector<double>(out.begin() + ts::kSkip, out.end()));
  };
  const double binHz = static_cast<double>(ts::kRate) / ts::kFftSize;
  auto band = [binHz](const std::vector<double>& power, double hz) {
    double sum = 0;
    for (int b = -ts::kLobeBins; b <= ts::kLobeBins; ++b) sum += power[std::lround(hz / binHz) + b];
    return sum;
  };
  const double alias = 44100.0 - 32000.0 * 60000 * 2 / 120000;
  const std::vector<double> clean = render(1);
  const std::vector<double> before = render(0);
  EXPECT_LT(10 * std::log10(band(clean, alias) / band(clean, 3000)), -60.0);
  EXPECT_GT(10 * std::log10(band(before, alias) / band(before, 3000)), -20.0) << "the old sound folds it back";
}

namespace {

// A YM6! song at 71 frames a second (no whole number of samples per frame at
// 48, 96 or 192 kHz): a SID voice on A over a tone, a sync-buzzer on B, a
// digi-drum struck on C every few frames, with notes moving each frame; 40
// frames, looping to frame 5.
Bytes timerVoiceSong() {
  Ym5Song song;
  song.signature = "YM6!";
  song.frameRate = 71;
  song.loopFrame = 5;
  Bytes drum(700);
  for (size_t k = 0; k < drum.size(); ++k) {
    drum[k] = static_cast<uint8_t>(std::lround(128 + 110 * std::sin(k * 0.21) * std::exp(-k / 300.0)));
  }
  song.drums.push_back(drum);
  song.frames.clear();
  for (int32_t f = 0; f < 40; ++f) {
    Bytes frame(16, 0);
    const int32_t tone = 140 + 37 * (f % 7);
    const bool strike = f % 6 == 0;
    frame[0] = static_cast<uint8_t>(tone & 0xFF);
    frame[1] = static_cast<uint8_t>(0x10 | (tone >> 8));  // slot 1: SID on A
    frame[3] = strike ? 0x70 : 0xE0;                      // slot 2: drum on C, else buzzer on B
    frame[6] = 3 << 5;                                    // slot 1 predivisor 16
    frame[7] = 0x3E;                                      // A's tone only
    frame[8] = static_cast<uint8_t>(14 | (strike ? 1 : 4) << 5);  // slot 2 predivisor 4 or 50
    frame[9] = 0x10 | 12;                                 // B on the envelope; the buzzer's shape
    frame[10] = strike ? 0 : 9;                           // C: drum 0
    frame[11] = static_cast<uint8_t>(9 + f % 4);
    frame[13] = f == 0 ? 12 : 0xFF;
    frame[14] = static_cast<uint8_t>(60 + 9 * (f % 5));  // SID at 2,457,600 / 16 / this
    frame[15] = static_cast<uint8_t>(strike ? 31 : 200 + f % 3);
    song.frames.push_back(frame);
  }
  return ym5File(song);
}

}  // namespace

namespace {

// A tracker song of three voices: a looping chord sample changing pitch
// every few ticks, a one-shot struck again and again at playback rates above
// 22,050 Hz, and a slow looping bass.
Song trackerVoiceSong() {
  Song song;
  song.type = kSongTracker;
  song.voiceCount = 3;
  song.frameStride = 12;
  song.frameRate = 50;
  song.frameCount = 100;
  auto sample = [](int32_t size, uint32_t repeat, auto wave) {
    SongSample s;
    for (int32_t i = 0; i < size; ++i) s.data.push_back(static_cast<uint8_t>(std::lround(128 + wave(i))));
    s.repeatLength = repeat;
    return s;
  };
  song.drums.push_back(sample(2000, 2000, [](int32_t i) {
    return 50 * std::sin(2 * M_PI * i / 40.0) + 30 * std::sin(2 * M_PI * i / 25.0) + 20 * std::sin(2 * M_PI * i / 8.0);
  }));
  song.drums.push_back(sample(3000, 0, [](int32_t i) {
    return 100 * std::exp(-i / 900.0) * std::sin(2 * M_PI * i / (7.0 + i / 500.0));
  }));
  song.drums.push_back(sample(1000, 1000, [](int32_t i) { return 90 * std::sin(2 * M_PI * i / 100.0); }));
  const int32_t chord[4] = {8000, 11000, 16000, 9500};
  const int32_t strike[3] = {20000, 26000, 23500};
  for (int32_t k = 0; k < song.frameCount; ++k) {
    const int32_t a = chord[(k / 7) % 4];
    const int32_t b = strike[(k / 5) % 3];
    const int32_t c = 3000 + 250 * ((k / 11) % 3);
    const uint8_t frame[12] = {
        static_cast<uint8_t>(k % 7 == 0 ? 0 : 0xFF), 0x40 | 40, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a),
        static_cast<uint8_t>(k % 5 == 0 ? 1 : 0xFF), 50, static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b),
        static_cast<uint8_t>(k == 0 ? 2 : 0xFF), 0x40 | 45, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    song.frames.insert(song.frames.end(), frame, frame + 12);
  }
  return song;
}

}  // namespace

namespace {

constexpr int32_t kReferenceRate = 192000;

// seconds of a song in the band-limited full sound at rate: mono, without
// the output stage, so that only the renderer is measured.
std::vector<float> bandLimitedSong(const std::function<void(SongPlayer&)>& load, int32_t rate, double seconds) {
  SongPlayer player(rate);
  PlayerOptions options = PlayerOptions::full();
  options.stereo = 0;
  options.acCoupled = 0;
  player.setOptions(options);
  load(player);
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  player.renderFloat(out.data(), static_cast<int32_t>(out.size()));
  return out;
}

// How far a render at rate strays from the same song rendered at 192 kHz, in
// dB: both low-passed to 0.4 of rate by one continuous windowed-sinc
// (passing to 0.38 of it, stopping from 0.42), the reference sampled at rate
// on the way, each after its own delay in samples; the power of the
// difference over lengthSeconds from fromSeconds, over the reference's power
// (its mean taken off).
double rateDisagreementDb(const std::vector<float>& render, int32_t rate, int32_t delay,
                          const std::vector<float>& reference, int32_t referenceDelay, double fromSeconds,
                          double lengthSeconds) {
  constexpr double kBeta = 8.0;
  constexpr double kHalf = 64.0;  // samples at rate on each side
  const double cutoff = 0.4;      // cycles per sample at rate
  const int64_t first = std::lround(fromSeconds * rate);
  const int64_t count = std::lround(lengthSeconds * rate);
  // Sample m at rate is reference sample m a / b.
  const int64_t g = std::gcd<int64_t>(kReferenceRate, rate);
  const int64_t a = kReferenceRate / g, b = rate / g;
  const double ratio = static_cast<double>(kReferenceRate) / rate;
  const int64_t reach = static_cast<int64_t>(std::ceil(kHalf * ratio));
  std::vector<std::vector<double>> phases(static_cast<size_t>(b));
  for (int64_t p = 0; p < b; ++p) {
    const double frac = static_cast<double>(p * a % b) / static_cast<double>(b);
    for (int64_t j = -reach + 1; j <= reach; ++j) {
      phases[p].push_back(kaiserSinc(frac - static_cast<double>(j), cutoff / ratio, kHalf * ratio, kBeta));
    }
  }
  std::vector<double> own(static_cast<size_t>(2 * kHalf));
  for (int32_t j = 0; j < 2 * kHalf; ++j) own[j] = kaiserSinc(kHalf - 1 - j, cutoff, kHalf, kBeta);
  std::vector<double> mine, theirs;
  for (int64_t m = first; m < first + count; ++m) {
    double x = 0;
    for (int32_t j = 0; j < 2 * kHalf; ++j) {
      x += own[j] * render.at(static_cast<size_t>(m + delay - static_cast<int64_t>(kHalf) + 1 + j));
    }
    const int64_t centre = m * a / b;
    const std::vector<double>& w = phases[static_cast<size_t>(m % b)];
    double y = 0;
    for (int64_t j = -reach + 1; j <= reach; ++j) {
      y += w[static_cast<size_t>(j + reach - 1)] * reference.at(static_cast<size_t>(centre + referenceDelay + j));
    }
    mine.push_back(x);
    theirs.push_back(y);
  }
  double mean = 0;
  for (double y : theirs) mean += y;
  mean /= static_cast<double>(theirs.size());
  double error = 0, power = 0;
  for (size_t k = 0; k < mine.size(); ++k) {
    error += (mine[k] - theirs[k]) * (mine[k] - theirs[k]);
    power += (theirs[k] - mean) * (theirs[k] - mean);
  }
  return 10 * std::log10(error / power);
}

}  // namespace

TEST(FullSoundRates, OneSongSoundsTheSameAtEveryRateBelowFourTenthsOfIt) {
  // A frame, a timer voice or a tracker tick that started on the output
  // grid, or a voice stepping by a rounded amount, would land at a
  // different instant at each rate: the renders would drift apart.
  const Bytes builtIn = readFile("resources/song.lha");
  const Bytes timers = timerVoiceSong();
  struct Kind {
    const char* name;
    std::function<void(SongPlayer&)> load;
    int32_t delay;  // samples at any rate; -1: the tracker's, at each rate
    double fromSeconds, lengthSeconds;
  };
  const Kind kinds[] = {
      {"the built-in song",
       [&](SongPlayer& p) { ASSERT_TRUE(p.load(builtIn.data(), builtIn.size())); }, BandLimitedChip::kDelaySamples,
       2.0, 1.0},
      {"SID, sync-buzzer and drums at 71 frames a second, looping",
       [&](SongPlayer& p) {
         ASSERT_TRUE(p.load(timers.data(), timers.size()));
         p.setLoop(1);
       },
       BandLimitedChip::kDelaySamples, 0.3, 1.5},
      {"tracker voices", [](SongPlayer& p) { ASSERT_TRUE(p.play(trackerVoiceSong())); }, -1, 0.2, 1.5},
  };
  for (const Kind& kind : kinds) {
    const double seconds = kind.fromSeconds + kind.lengthSeconds + 0.1;
    auto delay = [&](int32_t rate) {
      return kind.delay >= 0 ? kind.delay
                             : static_cast<int32_t>(std::lround(
                                   StreamResampler(TrackerRenderer::kBandRateHz, rate).delaySamples()));
    };
    const std::vector<float> reference = bandLimitedSong(kind.load, kReferenceRate, seconds);
    for (int32_t rate : {22050, 44100, 48000, 96000}) {
      const double db = rateDisagreementDb(bandLimitedSong(kind.load, rate, seconds), rate, delay(rate), reference,
                                           delay(kReferenceRate), kind.fromSeconds, kind.lengthSeconds);
      std::printf("%s at %d Hz: %.1f dB\n", kind.name, rate, db);
      EXPECT_LT(db, -50.0) << kind.name << " at " << rate << " Hz";
    }
  }
}
