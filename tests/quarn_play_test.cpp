// quarn-play, run as a program: info lines, rendering exactly what the
// library renders, refusals and usage errors, output file safety, play mode.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "player/song_player.h"
#include "tests/song_builder.h"

using namespace songbuild;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
  int exitCode = -1;
  std::string out, err;
};

class QuarnPlay : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarn_play_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  std::string write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }

  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ToolRun run(const std::string& args, const std::string& env = "") const {
    const std::string command = env + " " QUARN_PLAY_BINARY " " + args + " >" + path("stdout") +
                                " 2>" + path("stderr") + " </dev/null";
    ToolRun result;
    const int status = std::system(command.c_str());
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(path("stdout"));
    result.err = slurp(path("stderr"));
    return result;
  }

  fs::path dir;
};

std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return values;
}

Bytes sampleSong() {
  Ym5Song song;
  song.signature = "YM6!";
  song.name = "Name\nwith a break";
  song.drums = {{1, 2, 3}};
  song.frames = patternFrames(5, 16);
  for (Bytes& f : song.frames) {
    f[7] = 0x38;  // tone A on
    f[8] = 0x0F;
  }
  return ym5File(song);
}

// The samples the library gives for the same calls in a fresh player.
std::vector<int16_t> libraryRender(const Bytes& file, int32_t loop, int32_t bufferSamples,
                                   int buffers) {
  SongPlayer player(44100);
  EXPECT_EQ(player.load(file.data(), static_cast<uint32_t>(file.size())), 1);
  player.setLoop(loop);
  std::vector<int16_t> all;
  std::vector<int16_t> buffer(bufferSamples);
  for (int b = 0; b < buffers; b++) {
    std::fill(buffer.begin(), buffer.end(), 0);
    player.render(buffer.data(), bufferSamples);
    all.insert(all.end(), buffer.begin(), buffer.end());
  }
  return all;
}

// Checks the 44-byte PCM header and returns the samples after it.
std::vector<int16_t> wavSamples(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return {};
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
  };
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8; };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);      // PCM
  EXPECT_EQ(u16(22), 1u);      // mono
  EXPECT_EQ(u32(24), 44100u);  // rate
  EXPECT_EQ(u32(28), 88200u);  // bytes a second
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), bytes.size() - 44);
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<int16_t>(u16(44 + 2 * i));
  return samples;
}

}  // namespace

TEST_F(QuarnPlay, InfoPrintsTheSongFieldsOneLineEach) {
  const std::string song = write("song.ym", sampleSong());
  const ToolRun r = run("info " + song);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto v = keyValues(r.out);
  EXPECT_EQ(v.at("ok"), "1");
  EXPECT_EQ(v.at("format"), "YM 6");
  EXPECT_EQ(v.at("driver"), "YM-Chip driver.");
  EXPECT_EQ(v.at("name"), "Name with a break");
  EXPECT_EQ(v.at("author"), "Author");
  EXPECT_EQ(v.at("comment"), "Comment");
  EXPECT_EQ(v.at("frames"), "5");
  EXPECT_EQ(v.at("frameRate"), "50");
  EXPECT_EQ(v.at("loopFrame"), "0");
  EXPECT_EQ(v.at("clock"), "2000000");
  EXPECT_EQ(v.at("drums"), "1");
  EXPECT_EQ(v.at("voices"), "3");
  EXPECT_EQ(v.at("attributes"), "0x0");
  EXPECT_EQ(v.at("duration"), "0.100");
  EXPECT_EQ(r.err, "");

  TrackerSong tracker;
  tracker.voiceCount = 2;
  tracker.samples = {{{1}, 0}};
  tracker.frames.assign(100, Bytes(8, 0));
  const ToolRun t = run("info -- " + write("tune.ymt", trackerFile(tracker)));
  ASSERT_EQ(t.exitCode, 0) << t.err;
  const auto tv = keyValues(t.out);
  EXPECT_EQ(tv.at("format"), "YM-T1");
  EXPECT_EQ(tv.at("samples"), "1");
  EXPECT_EQ(tv.at("voices"), "2");
  EXPECT_EQ(tv.at("duration"), "2.000");
}

TEST_F(QuarnPlay, RefusedSongReportsItsErrorAndWritesNothing) {
  const std::string bad = write("bad.ym", {'Y', 'M', '4', '!', 1, 2, 3});
  const ToolRun info = run("info " + bad);
  EXPECT_EQ(info.exitCode, 1);
  const auto v = keyValues(info.out);
  EXPECT_EQ(v.at("ok"), "0");
  EXPECT_EQ(v.at("lastError"), "No more YM4! support. Use YM5! format.");
  EXPECT_NE(info.err.find("error: "), std::string::npos);

  const ToolRun render = run("render " + bad + " -o " + path("out.wav"));
  EXPECT_EQ(render.exitCode, 1);
  EXPECT_NE(render.err.find("error: " + bad + ": No more YM4! support."), std::string::npos) << render.err;
  EXPECT_FALSE(fs::exists(path("out.wav")));

  const ToolRun missing = run("info " + path("none.ym"));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err.rfind("error: ", 0), 0u) << missing.err;
}

TEST_F(QuarnPlay, RenderWritesExactlyWhatTheLibraryRenders) {
  const Bytes file = sampleSong();
  const std::string song = write("song.ym", file);
  const struct {
    const char* what;
    std::string args;
    int32_t loop, bufferSamples;
    int buffers;
  } cases[] = {
      // 5 frames of 882 samples: 4,410 samples, rounded up to 5 buffers of 1,000.
      {"song_length", "--buffer-samples 1000", 1, 1000, 5},
      {"seconds", "--seconds 0.05 --buffer-samples 1000", 1, 1000, 3},
      {"buffers", "--buffers 2", 1, 88200, 2},
      {"no_loop", "--no-loop --buffers 3 --buffer-samples 2000", 0, 2000, 3},
      {"nothing", "--seconds 0", 1, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = path(std::string(c.what) + ".wav");
    const ToolRun r = run("render " + song + " -o " + out + " " + c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress when stderr is not a terminal
    const std::vector<int16_t> samples = wavSamples(slurp(out));
    EXPECT_EQ(samples, libraryRender(file, c.loop, c.bufferSamples, c.buffers));
  }
}

TEST_F(QuarnPlay, ExistingOutputIsKeptWithoutForce) {
  const std::string song = write("song.ym", sampleSong());
  const std::string out = write("out.wav", {'k', 'e', 'e', 'p'});
  const ToolRun kept = run("render " + song + " -o " + out + " --buffers 1");
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_EQ(kept.err.rfind("error: ", 0), 0u);
  EXPECT_EQ(slurp(out), "keep");
  const ToolRun forced = run("render --force " + song + " -o " + out + " --buffers 1 -q");
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(slurp(out).size(), 44u + 88200 * 2);
}

TEST_F(QuarnPlay, UsageErrorsExitWithOneAndHelpWithZero) {
  const ToolRun help = run("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("render"), std::string::npos);
  EXPECT_NE(help.out.find("88200"), std::string::npos);  // the defaults are shown

  const std::string song = write("song.ym", sampleSong());
  const std::string usage[] = {
      "",
      "info",
      "--bogus " + song,
      "render " + song,
      "info " + song + " -o x.wav",
      "render " + song + " -o " + path("a.wav") + " --seconds 1 --buffers 1",
      "render " + song + " -o " + path("b.wav") + " --buffers -1",
      "render " + song + " -o " + path("c.wav") + " --buffer-samples 0",
      "render " + song + " -o " + path("d.wav") + " --seconds abc",
      "render " + song + " -o",
      "info " + song + " " + song,
  };
  for (const std::string& args : usage) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << args << ": " << r.err;
  }
}

TEST_F(QuarnPlay, PlayModeSendsTheRenderedBuffersToTheSoundDevice) {
  const Bytes file = sampleSong();
  const std::string song = write("song.ym", file);
  // SDL's disk driver records exactly what is written to the device.
  const std::string raw = path("device.raw");
  const ToolRun r = run(song + " --buffers 3 --buffer-samples 4410",
                    "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + raw + " SDL_DISKAUDIODELAY=0");
  if (r.exitCode == 1 && r.err.find("no sound output") != std::string::npos) {
    GTEST_SKIP() << "built without the platform layer";
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string recorded = slurp(raw);
  std::vector<int16_t> got(recorded.size() / 2);
  std::memcpy(got.data(), recorded.data(), got.size() * 2);
  // SDL may record silence while the device starts paused: compare from the
  // first sound on.
  std::vector<int16_t> expected = libraryRender(file, 1, 4410, 3);
  auto firstSound = [](const std::vector<int16_t>& v) {
    return std::find_if(v.begin(), v.end(), [](int16_t s) { return s != 0; }) - v.begin();
  };
  got.erase(got.begin(), got.begin() + firstSound(got));
  expected.erase(expected.begin(), expected.begin() + firstSound(expected));
  ASSERT_FALSE(expected.empty());
  ASSERT_GE(got.size(), expected.size());
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}
