// The cost of a seek: a busy 5-minute YM6! song (three tone channels, noise,
// an envelope, a SID voice and a digi-drum, 15,000 frames at 50 Hz), sought
// to its end from its start, in the exact sound, the plain full sound and
// the band-limited full sound; a 5-minute four-voice tracker song; and a
// 3-minute AY song, whose tune (tests/ay/loop.asm) replays 2,000 frames of
// the YM6! song's registers round and round, its seek running the Z80 over
// every frame before the target.
// Beside each, the same distance rendered straight (the sound a seek
// reproduces, made and thrown away): the seek's fast-forward runs the chip
// without output, so it can only be cheaper.
// Time per seek in milliseconds (CPU column).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "player/song_player.h"
#include "tests/ay_builder.h"

namespace {

constexpr int32_t kFrames = 15000;  // 5 minutes at 50 Hz
constexpr int32_t kStride = 16;
constexpr int32_t kRateHz = 44100;

Song busySong() {
  Song song;
  song.type = kSongYm6;
  song.frameStride = kStride;
  song.frameCount = kFrames;
  song.frameRate = 50;
  song.frames.assign(static_cast<size_t>(kFrames) * kStride, 0);
  for (int32_t k = 0; k < kFrames; ++k) {
    uint8_t* f = &song.frames[static_cast<size_t>(k) * kStride];
    f[0] = static_cast<uint8_t>(40 + k * 7);
    f[1] = 0x10 | 1;  // SID on A
    f[2] = static_cast<uint8_t>(200 - k);
    f[3] = 0x70;  // drum on C
    f[4] = static_cast<uint8_t>(k * 13);
    f[5] = 2;
    f[6] = static_cast<uint8_t>(0x20 | (5 + k % 20));
    f[7] = 0x30;
    f[8] = static_cast<uint8_t>(0x20 | 12);
    f[9] = 0x10;  // B follows the envelope
    f[10] = 0;
    f[11] = static_cast<uint8_t>(30 + k % 50);
    f[13] = k % 25 == 0 ? 14 : 0xFF;
    f[14] = static_cast<uint8_t>(50 + k % 100);
    f[15] = k % 8 == 0 ? 50 : 0;
  }
  song.drums.resize(1);
  for (size_t i = 0; i < 2000; ++i) {
    song.drums[0].data.push_back(static_cast<uint8_t>(128 + (i * 37 % 200) - 100));
  }
  return song;
}

// Four voices of a 5-minute tracker song (15,000 ticks), a note on each
// every few ticks.
Song trackerSong() {
  Song song;
  song.type = kSongTracker;
  song.voiceCount = 4;
  song.frameStride = 16;
  song.frameCount = kFrames;
  song.frameRate = 50;
  song.frames.assign(static_cast<size_t>(kFrames) * 16, 0);
  for (int32_t k = 0; k < kFrames; ++k) {
    for (int32_t v = 0; v < 4; ++v) {
      uint8_t* p = &song.frames[static_cast<size_t>(k) * 16 + v * 4];
      const int32_t frequency = 4000 + 1500 * ((k / (3 + v)) % 7);
      p[0] = k % (3 + v) == 0 ? 0 : 0xFF;
      p[1] = 0x40 | 48;
      p[2] = static_cast<uint8_t>(frequency >> 8);
      p[3] = static_cast<uint8_t>(frequency);
    }
  }
  song.drums.resize(1);
  for (size_t i = 0; i < 4000; ++i) {
    song.drums[0].data.push_back(static_cast<uint8_t>(128 + (i * 37 % 200) - 100));
  }
  return song;
}

// 3 minutes of tests/ay/loop.bin over the busy song's first 2,000 frames.
std::vector<uint8_t> ayFile() {
  constexpr size_t kRows = 2000;
  std::ifstream in(QUARN_AY_LOOP_TUNE, std::ios::binary);
  std::vector<uint8_t> tune{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const Song song = busySong();
  std::vector<uint8_t> dump;
  for (size_t k = 0; k < kRows; ++k) {
    const uint8_t* f = &song.frames[k * kStride];
    dump.insert(dump.end(), f, f + 14);
  }
  const uint16_t last = static_cast<uint16_t>(0x9000 + dump.size() - 14);
  if (tune.size() > 7) {
    tune[6] = static_cast<uint8_t>(last);
    tune[7] = static_cast<uint8_t>(last >> 8);
  }
  aybuild::FileSpec spec;
  aybuild::SongSpec ay;
  ay.name = "Busy";
  ay.lengthFrames = 9000;
  ay.init = 0x8000;
  ay.interrupt = 0x8003;
  ay.blocks = {{0x8000, tune}, {0x9000, dump}};
  spec.songs = {ay};
  return aybuild::buildAy(spec);
}

enum class Sound { kExact, kFullPlain, kFullBandLimited };
enum class Kind { kDump, kTracker, kAy };

std::unique_ptr<SongPlayer> player(Sound sound, Kind kind = Kind::kDump) {
  auto p = std::make_unique<SongPlayer>(kRateHz);
  PlayerOptions options;
  if (sound != Sound::kExact) {
    options = PlayerOptions::full();
    options.bandLimited = sound == Sound::kFullBandLimited ? 1 : 0;
  }
  if (kind == Kind::kAy) {
    options.lenient = 1;
    p->setOptions(options);
    const std::vector<uint8_t> file = ayFile();
    p->load(file.data(), file.size());
    return p;
  }
  p->setOptions(options);
  p->play(kind == Kind::kTracker ? trackerSong() : busySong());
  return p;
}

void seekToTheEnd(benchmark::State& state, Sound sound, Kind kind = Kind::kDump) {
  auto p = player(sound, kind);
  if (!p->loaded()) state.SkipWithError("no song");
  const int64_t end = p->lengthSamples();
  for (auto _ : state) {
    p->seekSamples(end);
    benchmark::ClobberMemory();
  }
}

void renderToTheEnd(benchmark::State& state, Sound sound, Kind kind = Kind::kDump) {
  auto p = player(sound, kind);
  if (!p->loaded()) state.SkipWithError("no song");
  const int64_t end = p->lengthSamples();
  std::vector<float> buffer(2 * 4096);
  for (auto _ : state) {
    p->rewind();
    for (int64_t done = 0; done < end; done += 4096) {
      p->renderStereoFloat(buffer.data(), static_cast<int32_t>(std::min<int64_t>(4096, end - done)));
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}

}  // namespace

BENCHMARK_CAPTURE(seekToTheEnd, exact, Sound::kExact)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderToTheEnd, exact, Sound::kExact)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seekToTheEnd, full_plain, Sound::kFullPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderToTheEnd, full_plain, Sound::kFullPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seekToTheEnd, full_bandlimited, Sound::kFullBandLimited)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderToTheEnd, full_bandlimited, Sound::kFullBandLimited)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seekToTheEnd, tracker_exact, Sound::kExact, Kind::kTracker)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderToTheEnd, tracker_exact, Sound::kExact, Kind::kTracker)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seekToTheEnd, tracker_full_bandlimited, Sound::kFullBandLimited, Kind::kTracker)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderToTheEnd, tracker_full_bandlimited, Sound::kFullBandLimited, Kind::kTracker)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seekToTheEnd, ay_exact, Sound::kExact, Kind::kAy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderToTheEnd, ay_exact, Sound::kExact, Kind::kAy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(seekToTheEnd, ay_full_bandlimited, Sound::kFullBandLimited, Kind::kAy)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(renderToTheEnd, ay_full_bandlimited, Sound::kFullBandLimited, Kind::kAy)
    ->Unit(benchmark::kMillisecond);
