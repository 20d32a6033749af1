// quarn-play, run as a program: info lines and JSON, rendering exactly what
// the library renders (WAV, FLAC, Ogg, pipes), refusals of bad and hostile
// input in bounded memory, usage errors, interrupted renders, output file
// safety, and play mode through SDL's disk driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn/quarn.h"
#include "tests/song_builder.h"
#include "tools/quarn-pack/lh5_encoder.h"

using namespace songbuild;
namespace fs = std::filesystem;

extern char** environ;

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

  // Through the shell, so that a test can pipe; stdin is /dev/null unless
  // the arguments redirect it.
  ToolRun run(const std::string& args, const std::string& env = "") const {
    const std::string command = env + " " QUARN_PLAY_BINARY " " + args + " >" + path("stdout") + " 2>" +
                                path("stderr");
    return shell(command);
  }
  ToolRun shell(const std::string& command) const {
    ToolRun result;
    const int status = std::system(("exec </dev/null; " + command).c_str());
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

// A longer song: 200 frames (4 s) of a tone that moves.
Bytes longSong() {
  std::vector<Bytes> frames(200, Bytes(14, 0));
  for (size_t i = 0; i < frames.size(); i++) {
    frames[i][0] = static_cast<uint8_t>(40 + i);
    frames[i][7] = 0x3E;
    frames[i][8] = 0x0C;
    frames[i][13] = 0xFF;
  }
  return registerDump("YM3!", frames);
}

// The samples the library's exact profile gives a fresh player for the same
// render calls.
std::vector<int16_t> libraryRender(const Bytes& file, int loop, int32_t bufferSamples, int buffers) {
  quarn_player* player = quarn_player_new(44100);
  EXPECT_EQ(quarn_player_load(player, file.data(), file.size()), 1);
  quarn_player_set_loop(player, loop);
  std::vector<int16_t> all;
  std::vector<int16_t> buffer(bufferSamples);
  for (int b = 0; b < buffers; b++) {
    quarn_player_render(player, buffer.data(), bufferSamples);
    all.insert(all.end(), buffer.begin(), buffer.end());
  }
  quarn_player_free(player);
  return all;
}

struct Wav {
  bool valid = false;  // RIFF and data sizes agree with the file
  int channels = 0, rate = 0;
  std::vector<int16_t> samples;
};

// Walks the RIFF chunks: the sizes must agree with the file's length.
Wav parseWav(const std::string& bytes) {
  Wav wav;
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
  };
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8; };
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return wav;
  if (u32(4) != bytes.size() - 8) return wav;
  size_t at = 12;
  bool haveFormat = false;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = u32(at + 4);
    if (at + 8 + size > bytes.size()) return wav;
    if (id == "fmt ") {
      haveFormat = u16(at + 8) == 1 && u16(at + 22) == 16;
      wav.channels = static_cast<int>(u16(at + 10));
      wav.rate = static_cast<int>(u32(at + 12));
    } else if (id == "data") {
      if (!haveFormat || at + 8 + size != bytes.size()) return wav;
      wav.samples.resize(size / 2);
      if (!wav.samples.empty()) std::memcpy(wav.samples.data(), bytes.data() + at + 8, wav.samples.size() * 2);
      wav.valid = true;
      return wav;
    }
    at += 8 + size + (size & 1);
  }
  return wav;
}

// Any file libsndfile reads, as 16-bit samples.
std::vector<int16_t> soundFileSamples(const std::string& file, int& channels) {
  SF_INFO info{};
  SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
  if (!sound) return {};
  channels = info.channels;
  std::vector<int16_t> samples(static_cast<size_t>(info.frames) * info.channels);
  samples.resize(static_cast<size_t>(sf_read_short(sound, samples.data(), static_cast<sf_count_t>(samples.size()))));
  sf_close(sound);
  return samples;
}

// A short archive that claims 4,000,000,000 unpacked bytes: blocks whose
// code tables hold a single code each, which costs no bits per code, each
// block 65,535 matches of 256 bytes in 7 bytes.
Bytes lhaBomb() {
  Lh5BitWriter writer;
  const Lh5Token literal{lh5Literal('Y'), 0};
  writeLh5Block(writer, &literal, 1);
  const std::vector<Lh5Token> matches(65535, Lh5Token{lh5MatchCode(256), 0});
  for (int block = 0; block < 240; block++) writeLh5Block(writer, matches.data(), matches.size());
  const Bytes packed = writer.finish();
  const std::string name = "bomb.ym";
  Bytes archive;
  auto put32le = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) archive.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  archive.push_back(static_cast<uint8_t>(22 + name.size()));
  archive.push_back(0);
  for (char c : std::string("-lh5-")) archive.push_back(static_cast<uint8_t>(c));
  put32le(static_cast<uint32_t>(packed.size()));
  put32le(4000000000u);
  put32le(kLhaDefaultDosTime);
  archive.push_back(0x20);
  archive.push_back(0);
  archive.push_back(static_cast<uint8_t>(name.size()));
  archive.insert(archive.end(), name.begin(), name.end());
  archive.push_back(0x34);  // any CRC: the size alone must be refused
  archive.push_back(0x12);
  archive.insert(archive.end(), packed.begin(), packed.end());
  archive.push_back(0);
  return archive;
}

// Runs the tool directly and reports its exit code and peak memory.
struct Measured {
  int exitCode = -1;
  long maxResidentKb = 0;
};
Measured runMeasured(const std::vector<std::string>& args, const std::string& errFile) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Measured result;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.maxResidentKb = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

}  // namespace

TEST_F(QuarnPlay, InfoPrintsTheSongFieldsOneLineEach) {
  const std::string song = write("song.ym", sampleSong());
  const ToolRun r = run("info " + song);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto v = keyValues(r.out);
  EXPECT_EQ(v.at("file"), song);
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

  // A digi-mix song's length is its blocks' plays: 4,000 bytes at 8,000 Hz
  // twice, then 2,000 bytes at 4,000 Hz once.
  MixSong mix;
  mix.samples.assign(4000, 128);
  mix.blocks = {{0, 4000, 2, 8000}, {0, 2000, 1, 4000}};
  const ToolRun m = run("info " + write("tune.mix", mixFile(mix)));
  ASSERT_EQ(m.exitCode, 0) << m.err;
  const auto mv = keyValues(m.out);
  EXPECT_EQ(mv.at("blocks"), "2");
  EXPECT_EQ(mv.at("duration"), "1.500");
}

TEST_F(QuarnPlay, InfoJsonGivesOneObjectPerFileAndReadsStandardInput) {
  const std::string song = write("song.ym", sampleSong());
  const std::string bad = write("bad.ym", {'Y', 'M', '4', '!', 1, 2, 3});
  // Latin-1 in a title must still come out as valid JSON.
  Ym5Song latin;
  latin.signature = "YM5!";
  latin.name = "Caf\xE9";
  latin.frames = patternFrames(2, 16);
  write("latin.ym", ym5File(latin));
  const ToolRun r = shell("cat " + path("latin.ym") + " | " QUARN_PLAY_BINARY " info --json " + song + " " + bad +
                          " - >" + path("stdout") + " 2>" + path("stderr"));
  EXPECT_EQ(r.exitCode, 1);  // one file did not load
  std::istringstream lines(r.out);
  std::vector<nlohmann::json> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 3u) << r.out;
  EXPECT_EQ(objects[0]["file"], song);
  EXPECT_EQ(objects[0]["ok"], true);
  EXPECT_EQ(objects[0]["title"], "Name with a break");
  EXPECT_EQ(objects[0]["frames"], 5);
  EXPECT_EQ(objects[0]["lengthSamples"], 5 * 882);
  EXPECT_EQ(objects[1]["ok"], false);
  EXPECT_EQ(objects[1]["error"], "No more YM4! support. Use YM5! format.");
  EXPECT_EQ(objects[2]["file"], "standard input");
  EXPECT_EQ(objects[2]["title"], "Caf\xC3\xA9");
  EXPECT_NE(r.err.find("error: " + bad + ": No more YM4! support."), std::string::npos) << r.err;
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
}

TEST_F(QuarnPlay, HostileInputIsRefusedAtOnceInBoundedMemory) {
  const std::string bomb = write("bomb.lha", lhaBomb());
  EXPECT_LT(fs::file_size(bomb), 2000u);
  // Larger than any song may be, without using the disk: a sparse file.
  const std::string huge = path("huge.ym");
  { std::ofstream(huge) << "YM2!"; }
  fs::resize_file(huge, (uint64_t{64} << 20) + 1);
  fs::create_directory(path("folder.ym"));
  const struct {
    const char* what;
    std::string file;
    const char* message;
  } cases[] = {
      {"bomb", bomb, "LHARC Unpacked size too large !"},
      {"over the limit", huge, "too large"},
      {"directory", path("folder.ym"), "is a directory"},
      {"missing", path("none.ym"), "No such file"},
      // Opens, then fails to read: the read error is reported.
      {"unreadable", "/proc/self/mem", "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* mode : {"info", "render"}) {
      SCOPED_TRACE(mode);
      std::vector<std::string> args = {QUARN_PLAY_BINARY, mode, c.file};
      if (std::string(mode) == "render") args.insert(args.end(), {"-o", path("out.wav")});
      const auto started = std::chrono::steady_clock::now();
      const Measured m = runMeasured(args, path("stderr"));
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const std::string err = slurp(path("stderr"));
      EXPECT_EQ(m.exitCode, 1) << err;
      EXPECT_EQ(err.rfind("error: " + c.file + ": ", 0), 0u) << err;
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_LT(m.maxResidentKb, 200 * 1024) << "peak memory in KB";
      EXPECT_LT(seconds, 20.0);  // a guard against running away, not a speed figure
      EXPECT_FALSE(fs::exists(path("out.wav")));
    }
  }
}

TEST_F(QuarnPlay, RenderWritesExactlyWhatTheLibraryRenders) {
  const Bytes file = sampleSong();
  const std::string song = write("song.ym", file);
  const struct {
    const char* what;
    std::string args;
    int loop;
    int32_t bufferSamples;
    int buffers;
    size_t samples;  // the start of what those render calls give
  } cases[] = {
      // 5 frames of 882 samples: the song's length, 4,410 samples.
      {"song_length", "--buffer-samples 1000", 1, 1000, 5, 4410},
      {"seconds", "--seconds 0.05 --buffer-samples 1000", 1, 1000, 3, 2205},
      {"seconds_beyond_the_end", "--seconds=0.5", 1, 88200, 1, 22050},
      {"buffers", "--buffers 2", 1, 88200, 2, 176400},
      {"no_loop_stops_at_the_end", "--no-loop --seconds 1 --buffer-samples 2000", 0, 2000, 3, 4410},
      {"no_loop_buffers", "--no-loop --buffers 3 --buffer-samples 2000", 0, 2000, 3, 6000},
      {"nothing", "--seconds 0", 1, 1000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = path(std::string(c.what) + ".wav");
    const ToolRun r = run("render --exact " + song + " -o " + out + " " + c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress when stderr is not a terminal
    const Wav wav = parseWav(slurp(out));
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.rate, 44100);
    std::vector<int16_t> expected = libraryRender(file, c.loop, c.bufferSamples, c.buffers);
    expected.resize(c.samples);
    EXPECT_EQ(wav.samples, expected);
  }
}

TEST_F(QuarnPlay, PipesFlacAndOggCarryTheSameSamplesAsAWavFile) {
  const Bytes file = longSong();
  const std::string song = write("song.ym", file);
  ASSERT_EQ(run("render --exact " + song + " -o " + path("file.wav")).exitCode, 0);
  const Wav reference = parseWav(slurp(path("file.wav")));
  ASSERT_TRUE(reference.valid);
  ASSERT_EQ(reference.samples.size(), 200u * 882);
  std::vector<int16_t> expected = libraryRender(file, 1, 88200, 2);
  expected.resize(200 * 882);
  EXPECT_EQ(reference.samples, expected);

  // Standard input and output, through pipes on both sides.
  const ToolRun piped = shell("cat " + song + " | " QUARN_PLAY_BINARY " render --exact - -o - 2>" + path("stderr") +
                              " | cat >" + path("piped.wav"));
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  const Wav fromPipe = parseWav(slurp(path("piped.wav")));
  ASSERT_TRUE(fromPipe.valid);
  EXPECT_EQ(fromPipe.samples, reference.samples);
  // Standard output redirected to a file.
  ASSERT_EQ(shell(QUARN_PLAY_BINARY " render --exact " + song + " -o - >" + path("redirected.wav")).exitCode, 0);
  EXPECT_EQ(slurp(path("redirected.wav")), slurp(path("file.wav")));

  int channels = 0;
  ASSERT_EQ(run("render --exact " + song + " -o " + path("song.flac")).exitCode, 0);
  EXPECT_EQ(soundFileSamples(path("song.flac"), channels), reference.samples);  // lossless
  EXPECT_EQ(channels, 1);
  ASSERT_EQ(run("render --exact " + song + " -o " + path("song.ogg")).exitCode, 0);
  EXPECT_EQ(soundFileSamples(path("song.ogg"), channels).size(), reference.samples.size());

  // The full profile renders stereo; mono on request.
  ASSERT_EQ(run("render " + song + " -o " + path("stereo.wav")).exitCode, 0);
  const Wav stereo = parseWav(slurp(path("stereo.wav")));
  EXPECT_EQ(stereo.channels, 2);
  EXPECT_EQ(stereo.samples.size(), 2 * reference.samples.size());
  ASSERT_EQ(run("render --stereo mono " + song + " -o " + path("mono.wav")).exitCode, 0);
  EXPECT_EQ(parseWav(slurp(path("mono.wav"))).channels, 1);

  // --start skips into the song; without looping it still ends at the end.
  ASSERT_EQ(run("render --exact --no-loop --start 3.5 --seconds 2 " + song + " -o " + path("start.wav")).exitCode, 0);
  EXPECT_EQ(parseWav(slurp(path("start.wav"))).samples.size(), 200u * 882 - 3 * 44100 - 22050);
  // --gain 6 multiplies every sample by 10^(6/20), rounded and saturated.
  ASSERT_EQ(run("render --exact --gain 6 " + song + " -o " + path("gain.wav")).exitCode, 0);
  const Wav louder = parseWav(slurp(path("gain.wav")));
  ASSERT_EQ(louder.samples.size(), reference.samples.size());
  for (size_t i = 0; i < reference.samples.size(); i += 997) {
    const double want = std::clamp(std::nearbyint(reference.samples[i] * std::pow(10.0, 0.3)), -32768.0, 32767.0);
    EXPECT_EQ(louder.samples[i], want) << "sample " << i;
  }
}

TEST_F(QuarnPlay, InterruptedRenderLeavesAValidFileAndTheSignalsExitCode) {
  const std::string song = write("song.ym", longSong());
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string out = path("long" + std::to_string(signal) + ".wav");
    const std::vector<std::string> args = {QUARN_PLAY_BINARY, "render", "--exact", "--seconds", "10000000",
                                           "--buffer-samples", "4410", song, "-o", out};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Wait until it is well under way, then interrupt it.
    for (int i = 0; i < 500; i++) {
      std::error_code ignored;
      if (fs::exists(out) && fs::file_size(out, ignored) > 2000000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    const Wav wav = parseWav(slurp(out));
    EXPECT_TRUE(wav.valid);
    EXPECT_GT(wav.samples.size(), 1000000u);
    fs::remove(out);
  }
}

TEST_F(QuarnPlay, ExistingOutputIsKeptWithoutForce) {
  const std::string song = write("song.ym", sampleSong());
  const std::string out = write("out.wav", {'k', 'e', 'e', 'p'});
  const ToolRun kept = run("render " + song + " -o " + out + " --buffers 1");
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_EQ(kept.err.rfind("error: ", 0), 0u);
  EXPECT_EQ(slurp(out), "keep");
  const ToolRun forced = run("render --exact --force " + song + " -o " + out + " --buffers 1 -q");
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(parseWav(slurp(out)).samples.size(), 88200u);
}

TEST_F(QuarnPlay, UsageErrorsExitWithTwoHelpAndVersionWithZero) {
  const ToolRun help = run("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("render"), std::string::npos);
  EXPECT_NE(help.out.find("88200"), std::string::npos);  // the defaults are shown
  const ToolRun keys = run("--help-keys");
  EXPECT_EQ(keys.exitCode, 0);
  EXPECT_NE(keys.out.find("pause"), std::string::npos);
  const ToolRun version = run("--version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.out.find(quarn_version()), std::string::npos);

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
      "render " + song + " -o " + path("e.wav") + " --seconds nan",
      "render " + song + " -o " + path("f.wav") + " --stereo left",
      "render " + song + " -o " + path("g.wav") + " --exact --stereo abc",
      "render " + song + " -o " + path("h.wav") + " --separation 101",
      "render " + song + " -o",
      "render " + song + " " + song + " -o " + path("i.wav"),
      "- -",
  };
  for (const std::string& args : usage) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << args << ": " << r.err;
  }
  // Refusals that are not usage errors: an unknown file type, a rate the
  // library does not play.
  const ToolRun type = run("render " + song + " -o " + path("x.mp3"));
  EXPECT_EQ(type.exitCode, 1);
  EXPECT_NE(type.err.find("unknown sound file type"), std::string::npos) << type.err;
  const ToolRun rate = run("render " + song + " -o " + path("x.wav") + " --rate 1");
  EXPECT_EQ(rate.exitCode, 1);
  EXPECT_NE(rate.err.find("cannot play at 1 Hz"), std::string::npos) << rate.err;
  EXPECT_FALSE(fs::exists(path("x.wav")));
}

TEST_F(QuarnPlay, PlayModeSendsThePlaylistToTheSoundDeviceAndSkipsBadFiles) {
  const Bytes first = sampleSong();
  const Bytes second = longSong();
  const std::string a = write("a.ym", first);
  const std::string b = write("b.ym", second);
  const std::string bad = write("bad.ym", {'Y', 'M', '4', '!'});
  // SDL's disk driver records exactly what is written to the device.
  const std::string raw = path("device.raw");
  const ToolRun r = run("--exact --buffer-samples 4410 " + a + " " + bad + " " + b,
                        "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + raw + " SDL_DISKAUDIODELAY=0");
  if (r.exitCode == 1 && r.err.find("no sound output") != std::string::npos) {
    GTEST_SKIP() << "built without the platform layer";
  }
  EXPECT_EQ(r.exitCode, 1);  // one file was skipped
  EXPECT_NE(r.err.find("error: " + bad + ": No more YM4! support."), std::string::npos) << r.err;
  const std::string recorded = slurp(raw);
  std::vector<int16_t> got(recorded.size() / 2);
  if (!got.empty()) std::memcpy(got.data(), recorded.data(), got.size() * 2);
  // Each song for its length, one after the other.
  std::vector<int16_t> expected = libraryRender(first, 1, 4410, 1);
  expected.resize(5 * 882);
  std::vector<int16_t> then = libraryRender(second, 1, 4410, 40);
  expected.insert(expected.end(), then.begin(), then.end());
  // SDL may record silence while the device starts: compare from the first
  // sound on.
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
