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

// Result of one run: exit code, or -1 when the tool did not exit normally, with its stdout and
// stderr.
struct ToolRun {
  int exitCode = -1;
  std::string out, err;
};

class QuarnPlay : public testing::Test {
 protected:
  // Each test gets a fresh directory under /tmp, removed afterwards with everything in it.
  void SetUp() override {
    char pattern[] = "/tmp/quarn_play_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Writes the bytes as a file in the test directory and returns the file's full path.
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
    // env is put before the binary, so variables such as SDL_AUDIODRIVER=disk apply to this one
    // command. Output goes to the fixed files stdout and stderr, which shell() then reads.
    const std::string command = env + " " QUARN_PLAY_BINARY " " + args + " >" + path("stdout") + " 2>" +
                                path("stderr");
    return shell(command);
  }
  // Stdin is /dev/null for the whole shell command, but a pipe in the command still feeds the
  // tool. out and err are always read from the files named stdout and stderr, so a command passed
  // in must send its output there for them to belong to this run.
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

// Parses "key: value" lines, splitting at the first ": ". Lines without it are skipped, and a
// repeated key keeps its last value.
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

// A YM6 song of 5 frames, 0.100 s at 50 frames per second. The line break in its name is expected
// to come out of info as a space.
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
  // Every frame has a different value in its first register. 200 frames at 882 samples each give
  // 176,400 samples.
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
  // A fresh player at 44,100 Hz, with no options set, loaded and looped as given. buffers render
  // calls of bufferSamples each are appended, so the result is buffers × bufferSamples long.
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
  // valid needs the RIFF size to be the file length less 8, a 16-bit PCM fmt chunk before data,
  // and chunks that end exactly at the end of the file.
  bool valid = false;  // RIFF and data sizes agree with the file
  int channels = 0, rate = 0;
  std::vector<int16_t> samples;
};

// Walks the RIFF chunks: the sizes must agree with the file's length.
// (A LIST chunk with the tags may follow the data.)
Wav parseWav(const std::string& bytes) {
  Wav wav;
  // Little-endian readers at byte offsets; callers must check the bounds first.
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
      // The fmt chunk holds the format tag at offset 8, the channels at 10, the rate at 12 and the
      // bits per sample at 22. Only tag 1 with 16 bits counts as a format here.
      haveFormat = u16(at + 8) == 1 && u16(at + 22) == 16;
      wav.channels = static_cast<int>(u16(at + 10));
      wav.rate = static_cast<int>(u32(at + 12));
    } else if (id == "data") {
      if (!haveFormat) return wav;
      // Two bytes per sample. An odd data size drops the last byte.
      wav.samples.resize(size / 2);
      if (!wav.samples.empty()) std::memcpy(wav.samples.data(), bytes.data() + at + 8, wav.samples.size() * 2);
    }
    // Chunks are padded to an even length, so a 7-byte chunk advances by 8 + 7 + 1.
    at += 8 + size + (size & 1);
  }
  // Every chunk, the data and any after it (LIST), ends inside the file.
  wav.valid = haveFormat && at == bytes.size();
  return wav;
}

// Any file libsndfile reads, as 16-bit samples.
std::vector<int16_t> soundFileSamples(const std::string& file, int& channels) {
  // Returns an empty vector when libsndfile cannot open the file, and then channels is left
  // unchanged. Otherwise the vector is cut to what sf_read_short actually returned.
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
  // One literal block, then 240 blocks of 65,535 matches of 256 bytes each. That is 1 + 240 ×
  // 65,535 × 256 = 4,026,531,841 bytes unpacked, more than the 4,000,000,000 the header claims.
  Lh5BitWriter writer;
  const Lh5Token literal{lh5Literal('Y'), 0};
  writeLh5Block(writer, &literal, 1);
  const std::vector<Lh5Token> matches(65535, Lh5Token{lh5MatchCode(256), 0});
  for (int block = 0; block < 240; block++) writeLh5Block(writer, matches.data(), matches.size());
  const Bytes packed = writer.finish();
  const std::string name = "bomb.ym";
  Bytes archive;
  // LHA header fields are little-endian.
  auto put32le = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) archive.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  // The header length byte counts the 22 fixed bytes plus the name.
  archive.push_back(static_cast<uint8_t>(22 + name.size()));
  archive.push_back(0);
  for (char c : std::string("-lh5-")) archive.push_back(static_cast<uint8_t>(c));
  put32le(static_cast<uint32_t>(packed.size()));
  // The unpacked size the tool must refuse without unpacking anything.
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
// Spawns the tool directly, without a shell, so that the peak memory wait4 reports is the tool's
// own. Stdin and stdout are /dev/null, and stderr is truncated into errFile. If the spawn fails,
// exitCode stays -1.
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
    // ru_maxrss is in kilobytes on Linux, which is how the test's limit of 200 × 1024 reads it.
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
  EXPECT_EQ(v.at("title"), "Name with a break");
  EXPECT_EQ(v.at("author"), "Author");
  EXPECT_EQ(v.at("comment"), "Comment");
  // 5 frames at 50 per second give the duration of 0.100 s below.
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
  // "--" ends the options, so the name after it is taken as a file. 100 frames at 50 per second
  // give 2.000 s.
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
  // Each block reads as offset, length, plays and rate: 4,000 bytes at 8,000 Hz played twice is 1
  // s, and 2,000 bytes at 4,000 Hz once is 0.5 s.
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
  // The latin song reaches the tool through a pipe as "-". The exit code is 1 because bad.ym does
  // not load, even though the other two do.
  const ToolRun r = shell("cat " + path("latin.ym") + " | " QUARN_PLAY_BINARY " info --json " + song + " " + bad +
                          " - >" + path("stdout") + " 2>" + path("stderr"));
  EXPECT_EQ(r.exitCode, 1);  // one file did not load
  std::istringstream lines(r.out);
  std::vector<nlohmann::json> objects;
  // Each output line must be one complete JSON object.
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 3u) << r.out;
  EXPECT_EQ(objects[0]["file"], song);
  EXPECT_EQ(objects[0]["ok"], true);
  EXPECT_EQ(objects[0]["title"], "Name with a break");
  EXPECT_EQ(objects[0]["frames"], 5);
  // 5 frames at 882 samples each, that is 44,100 Hz over 50 frames per second.
  EXPECT_EQ(objects[0]["lengthSamples"], 5 * 882);
  EXPECT_EQ(objects[1]["ok"], false);
  EXPECT_EQ(objects[1]["error"], "a kind of song quarn does not play (No more YM4! support. Use YM5! format.)");
  EXPECT_EQ(objects[2]["file"], "standard input");
  // Latin-1 0xE9 comes out as its two-byte UTF-8 form.
  EXPECT_EQ(objects[2]["title"], "Caf\xC3\xA9");
  // The text form has the same keys, in the same order.
  const ToolRun text = run("info " + song + " " + bad);
  std::vector<std::string> textKeys, jsonKeys;
  std::istringstream textLines(text.out);
  // Blank lines between records are skipped. The sorted keys of the text records for song and bad
  // must equal those of their JSON objects.
  for (std::string line; std::getline(textLines, line);) {
    if (!line.empty()) textKeys.push_back(line.substr(0, line.find(": ")));
  }
  for (const auto* object : {&objects[0], &objects[1]}) {
    for (auto it = object->begin(); it != object->end(); ++it) jsonKeys.push_back(it.key());
  }
  std::sort(textKeys.begin(), textKeys.end());
  std::sort(jsonKeys.begin(), jsonKeys.end());
  EXPECT_EQ(textKeys, jsonKeys);
  EXPECT_NE(r.err.find("error: " + bad + ": a kind of song quarn does not play (No more YM4! support."), std::string::npos) << r.err;
}

TEST_F(QuarnPlay, RefusedSongReportsItsErrorAndWritesNothing) {
  const std::string bad = write("bad.ym", {'Y', 'M', '4', '!', 1, 2, 3});
  const ToolRun info = run("info " + bad);
  EXPECT_EQ(info.exitCode, 1);
  const auto v = keyValues(info.out);
  EXPECT_EQ(v.at("ok"), "0");
  EXPECT_EQ(v.at("error"), "a kind of song quarn does not play (No more YM4! support. Use YM5! format.)");
  EXPECT_NE(info.err.find("error: "), std::string::npos);

  // A render of a song that fails to load exits with 1 and creates no output file.
  const ToolRun render = run("render " + bad + " -o " + path("out.wav"));
  EXPECT_EQ(render.exitCode, 1);
  EXPECT_NE(render.err.find("error: " + bad + ": a kind of song quarn does not play (No more YM4! support."), std::string::npos) << render.err;
  EXPECT_FALSE(fs::exists(path("out.wav")));
}

TEST_F(QuarnPlay, HostileInputIsRefusedAtOnceInBoundedMemory) {
  // The archive must stay under 2,000 bytes while claiming 4,000,000,000 unpacked.
  const std::string bomb = write("bomb.lha", lhaBomb());
  EXPECT_LT(fs::file_size(bomb), 2000u);
  // Larger than any song may be, without using the disk: a sparse file.
  const std::string huge = path("huge.ym");
  { std::ofstream(huge) << "YM2!"; }
  // 64 MiB plus one byte, created sparse, so the test uses almost no disk space.
  fs::resize_file(huge, (uint64_t{64} << 20) + 1);
  fs::create_directory(path("folder.ym"));
  const struct {
    const char* what;
    std::string file;
    const char* message;
  } cases[] = {
      {"bomb", bomb, "LHARC Unpacked size too large !"},
      {"over the limit", huge, "too large"},
      {"empty directory", path("folder.ym"), "no files in it"},
      {"missing", path("none.ym"), "No such file"},
      // Opens, then fails to read: the read error is reported.
      {"unreadable", "/proc/self/mem", "Input/output error"},
  };
  // Each case is run both as info and as render. Every run must exit with 1, start stderr with the
  // file's name, stay under 200 MiB of peak memory and write no output file.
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
    // --exact output must match libraryRender for the same loop setting and render calls, cut to
    // the samples field.
    const ToolRun r = run("render --exact " + song + " -o " + out + " " + c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress when stderr is not a terminal
    const Wav wav = parseWav(slurp(out));
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.rate, 44100);
    // For example, seconds 0.05 is 2,205 samples. Three 1,000-sample calls cover them and the rest
    // is cut off. With --no-loop and --seconds 1 the output stops at the song's 4,410 samples, yet
    // --buffers 3 still writes all 6,000.
    std::vector<int16_t> expected = libraryRender(file, c.loop, c.bufferSamples, c.buffers);
    expected.resize(c.samples);
    EXPECT_EQ(wav.samples, expected);
  }
}

TEST_F(QuarnPlay, PipesFlacAndOggCarryTheSameSamplesAsAWavFile) {
  const Bytes file = longSong();
  const std::string song = write("song.ym", file);
  // The reference: the whole song, 200 × 882 samples, equal to the start of two 88,200-sample
  // library buffers.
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
  // Ogg is lossy, so only the sample count is compared.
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
  // 3.5 s is 154,350 samples into 176,400, so 22,050 samples remain, less than the 2 s asked for.
  // The song's end limits the output.
  EXPECT_EQ(parseWav(slurp(path("start.wav"))).samples.size(), 200u * 882 - 3 * 44100 - 22050);
  // --gain 6 multiplies every sample by 10^(6/20), rounded and saturated.
  ASSERT_EQ(run("render --exact --gain 6 " + song + " -o " + path("gain.wav")).exitCode, 0);
  const Wav louder = parseWav(slurp(path("gain.wav")));
  ASSERT_EQ(louder.samples.size(), reference.samples.size());
  for (size_t i = 0; i < reference.samples.size(); i += 997) {
    // 10^0.3 is about 1.995. A sample of 20,000 becomes 39,905 before rounding and is saturated to
    // 32,767.
    const double want = std::clamp(std::nearbyint(reference.samples[i] * std::pow(10.0, 0.3)), -32768.0, 32767.0);
    EXPECT_EQ(louder.samples[i], want) << "sample " << i;
  }
}

TEST_F(QuarnPlay, InterruptedRenderLeavesAValidFileAndTheSignalsExitCode) {
  const std::string song = write("song.ym", longSong());
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string out = path("long" + std::to_string(signal) + ".wav");
    // The tool is spawned directly, so the signal reaches it and not a shell. 10,000,000 seconds
    // keeps it busy until it is interrupted.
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
    // The exit code is 128 plus the signal: 130 for SIGINT and 143 for SIGTERM. The file must
    // still parse with sizes that agree.
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    const Wav wav = parseWav(slurp(out));
    EXPECT_TRUE(wav.valid);
    EXPECT_GT(wav.samples.size(), 1000000u);
    fs::remove(out);
  }
}

TEST_F(QuarnPlay, AFullDiskIsReportedInTheSystemsWordsForEveryFileTypeAndLeavesNoFile) {
  // Writes that fail late (gathered before they reach the file) still fail
  // the render; /dev/full refuses every write with ENOSPC.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string song = write("song.ym", sampleSong());
  for (const char* output : {"full.wav s16", "full.wav s24", "full.wav f32", "full.flac s24"}) {
    SCOPED_TRACE(output);
    const std::string name(output);
    const std::string file = path(name.substr(0, name.find(' ')));
    fs::remove(file);
    // The output name is a symlink to /dev/full. --force is needed because the name already
    // exists.
    fs::create_symlink("/dev/full", file);
    const ToolRun r = run("render -q --force --buffers 3 --sample-format " + name.substr(name.find(' ') + 1) +
                          " " + song + " -o " + file);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    // symlink_status checks the link itself, which the tool must have removed after the failed
    // write.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the failed file is left behind";
  }
}

TEST_F(QuarnPlay, ExistingOutputIsKeptWithoutForce) {
  const std::string song = write("song.ym", sampleSong());
  const std::string out = write("out.wav", {'k', 'e', 'e', 'p'});
  // Without --force an existing output file makes the render exit with 1, and the file keeps its
  // bytes.
  const ToolRun kept = run("render " + song + " -o " + out + " --buffers 1");
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_EQ(kept.err.rfind("error: ", 0), 0u);
  EXPECT_EQ(slurp(out), "keep");
  const ToolRun forced = run("render --exact --force " + song + " -o " + out + " --buffers 1 -q");
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  // One default buffer of 88,200 mono samples in the exact sound.
  EXPECT_EQ(parseWav(slurp(out)).samples.size(), 88200u);
}

TEST_F(QuarnPlay, UsageErrorsExitWithTwoHelpAndVersionWithZero) {
  const ToolRun help = run("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("render"), std::string::npos);
  EXPECT_NE(help.out.find("8,000 to 192,000"), std::string::npos);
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
      "render " + song + " -o " + path("j.wav") + " --loops 2 --no-loop",
      "render " + song + " -o " + path("k.wav") + " --loops 2 --seconds 3",
      "render " + song + " -o " + path("l.wav") + " --fade 3",
      "render " + song + " -o " + path("m.wav") + " --mute d",
      "render " + song + " -o " + path("n.wav") + " --sample-format u8",
      "render " + song + " -o " + path("o.wav") + " --type flac",
      "--exact --mute 9 " + song,
  };
  // Every usage error must exit with 2 and print exactly one line, starting "error: ".
  for (const std::string& args : usage) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.exitCode, 2) << args;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << args << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
  }
  // The message gives the valid range, and contradictions are named.
  const struct {
    std::string args;
    const char* message;
  } named[] = {
      {"render " + song + " -o " + path("p.wav") + " --rate 7999", "8,000 to 192,000"},
      {"--rate 192001 " + song, "8,000 to 192,000"},
      {"render " + song + " -o " + path("s.wav") + " --start 1e9", "0 to 10,000,000, not '1e9'"},
      {"--buffers 1000000001 " + song, "0 to 1,000,000,000"},
      {"render " + song + " -o " + path("q.wav") + " --stereo mono --separation 30", "--stereo mono"},
      {"--separation 30 --stereo mono " + song, "--stereo mono"},
      {"render " + song + " -o " + path("r.wav") + " --gain 30", "-60 to 24"},
  };
  // Range errors must quote the accepted range, and contradictory options must name the one they
  // clash with, whichever order they come in.
  for (const auto& n : named) {
    const ToolRun r = run(n.args);
    EXPECT_EQ(r.exitCode, 2) << n.args;
    EXPECT_NE(r.err.find(n.message), std::string::npos) << n.args << ": " << r.err;
  }
  // Refusals that are not usage errors: an unknown file type, a sample
  // format the file type cannot hold.
  const ToolRun type = run("render " + song + " -o " + path("x.mp3"));
  EXPECT_EQ(type.exitCode, 1);
  EXPECT_NE(type.err.find("unknown sound file type"), std::string::npos) << type.err;
  const ToolRun flac = run("render " + song + " -o " + path("x.flac") + " --sample-format f32");
  EXPECT_EQ(flac.exitCode, 1);
  EXPECT_NE(flac.err.find("FLAC holds no float samples"), std::string::npos) << flac.err;
  EXPECT_FALSE(fs::exists(path("x.flac")));
}

TEST_F(QuarnPlay, PlayModeSendsThePlaylistToTheSoundDeviceAndSkipsBadFiles) {
  const Bytes first = sampleSong();
  const Bytes second = longSong();
  const std::string a = write("a.ym", first);
  const std::string b = write("b.ym", second);
  const std::string bad = write("bad.ym", {'Y', 'M', '4', '!'});
  // SDL's disk driver records exactly what is written to the device.
  const std::string raw = path("device.raw");
  // With no subcommand the tool plays the list. The env argument sends its device output to the
  // raw file through SDL's disk driver.
  const ToolRun r = run("--exact --buffer-samples 4410 " + a + " " + bad + " " + b,
                        "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + raw + " SDL_DISKAUDIODELAY=0");
  if (r.exitCode == 1 && r.err.find("no sound output") != std::string::npos) {
    GTEST_SKIP() << "built without the platform layer";
  }
  EXPECT_EQ(r.exitCode, 1);  // one file was skipped
  EXPECT_NE(r.err.find("error: " + bad + ": a kind of song quarn does not play (No more YM4! support."), std::string::npos) << r.err;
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
  // The expected samples are cut from their first sound too, so that both line up at the same
  // point.
  got.erase(got.begin(), got.begin() + firstSound(got));
  expected.erase(expected.begin(), expected.begin() + firstSound(expected));
  ASSERT_FALSE(expected.empty());
  // The recording may run past the songs, so it is cut to the expected length.
  ASSERT_GE(got.size(), expected.size());
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

namespace {

// 20 frames of a tone that climbs, looping back to frame 5.
Bytes loopingSong() {
  Ym5Song song;
  song.signature = "YM6!";
  // Frame 5 is where playback returns to after the last frame, which the loop test checks against
  // the library.
  song.loopFrame = 5;
  song.name = "Loop Title";
  song.author = "Loop Author";
  song.frames = patternFrames(20, 16);
  for (size_t i = 0; i < song.frames.size(); i++) {
    Bytes& f = song.frames[i];
    f.assign(16, 0);
    f[0] = static_cast<uint8_t>(30 + 9 * i);
    f[7] = 0x3E;
    f[8] = 0x0F;
    f[13] = 0xFF;
  }
  return ym5File(song);
}

Bytes mixSong() {
  MixSong mix;
  mix.samples.assign(4000, 200);
  mix.blocks = {{0, 4000, 1, 8000}};
  return mixFile(mix);
}

// The disk driver's raw file is read as native 16-bit samples. A trailing odd byte is dropped.
std::vector<int16_t> recorded(const std::string& raw) {
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// From the first sample that is not silence: SDL may record silence while
// the device starts.
std::vector<int16_t> fromFirstSound(std::vector<int16_t> v) {
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), [](int16_t s) { return s != 0; }));
  return v;
}

}  // namespace

class QuarnPlayDevice : public QuarnPlay {
 protected:
  // Play mode with SDL's disk driver as the sound device (recording what is
  // written to it); a time limit turns a hang into a failure.
  ToolRun play(const std::string& args) {
    // timeout 60 stops a run that hangs, so the test fails instead of waiting forever.
    const ToolRun r = shell("SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + path("device.raw") +
                            " SDL_DISKAUDIODELAY=0 timeout 60 " QUARN_PLAY_BINARY " " + args + " >" + path("stdout") +
                            " 2>" + path("stderr"));
    // noDevice is set again by each play, so a check after a call refers to that call.
    noDevice = r.exitCode == 1 && r.err.find("no sound output") != std::string::npos;
    return r;
  }
  bool noDevice = false;
};

TEST_F(QuarnPlayDevice, SongsThatCannotPlayAreReportedAndSkippedAndNothingHangs) {
  const Bytes file = sampleSong();
  const std::string song = write("song.ym", file);
  const std::string mix = write("tune.mix", mixSong());

  // A digi-mix song in the exact sound, or a start past the end: render says why.
  const struct {
    std::string args;
    const char* message;
  } refused[] = {
      {"--exact " + mix, "plays only in the full sound"},
      {"--exact --start 999 " + song, "the song is 0.100 s (0:00) long"},
      {"--start 0.1 " + song, "at or past the song's end"},
      {"--loops 2 --start 5 " + song, "at or past the song's end"},
  };
  for (const auto& c : refused) {
    const ToolRun r = run("render " + c.args + " -o " + path("out.wav"));
    EXPECT_EQ(r.exitCode, 1) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_FALSE(fs::exists(path("out.wav"))) << c.args;
  }
  // Without --exact the digi-mix song renders.
  EXPECT_EQ(run("render " + mix + " -o " + path("full.wav")).exitCode, 0);  // the full sound plays it

  // Play mode skips the digi-mix song and plays the other.
  const ToolRun skipped = play("--exact --buffer-samples 4410 " + mix + " " + song);
  if (noDevice) GTEST_SKIP() << "built without the platform layer";
  EXPECT_EQ(skipped.exitCode, 1);
  EXPECT_NE(skipped.err.find("error: " + mix + ": a digi-mix song: it plays only in the full sound"),
            std::string::npos)
      << skipped.err;
  std::vector<int16_t> expected = libraryRender(file, 1, 4410, 1);
  expected.resize(5 * 882);
  std::vector<int16_t> got = fromFirstSound(recorded(path("device.raw")));
  expected = fromFirstSound(expected);
  ASSERT_GE(got.size(), expected.size());
  got.resize(expected.size());
  EXPECT_EQ(got, expected);

  // Lists where nothing can play end, with --repeat too.
  for (const std::string& args : {"--exact --repeat " + mix, "--repeat --start 999 " + song + " " + song,
                                 "--shuffle --repeat " + path("none.ym") + " " + mix + " --exact"}) {
    const ToolRun r = play(args);
    EXPECT_EQ(r.exitCode, 1) << args;
    EXPECT_NE(r.err.find("error: nothing in the list can be played"), std::string::npos) << args << ": " << r.err;
  }
  // Nothing to play is not an error, and ends.
  const ToolRun none = play("--repeat --seconds 0 " + song);
  EXPECT_EQ(none.exitCode, 0) << none.err;
}

TEST_F(QuarnPlayDevice, LoopsPlayPassesFromTheLoopFrameThenFadeOut) {
  const Bytes file = loopingSong();
  const std::string song = write("loop.ym", file);
  // 20 frames of 882 samples: 17,640.
  const int64_t length = 20 * 882;

  // Where the library starts a pass after the first: its position once the
  // song has wrapped, less what was rendered past the end.
  int64_t loopPosition = -1;
  {
    quarn_player* player = quarn_player_new(44100);
    ASSERT_EQ(quarn_player_load(player, file.data(), file.size()), 1);
    quarn_player_set_loop(player, 1);
    std::vector<int16_t> frame(882);
    int64_t rendered = 0, last = 0;
    // Renders one frame at a time, for at most four song lengths, until the position falls back.
    // The position reached, less the samples rendered past the song's end, is where a pass
    // restarts.
    while (loopPosition < 0 && rendered < 4 * length) {
      quarn_player_render(player, frame.data(), 882);
      rendered += 882;
      const int64_t position = quarn_player_position_samples(player);
      if (position < last) loopPosition = position - (rendered - length);
      last = position;
    }
    quarn_player_free(player);
  }
  ASSERT_EQ(loopPosition, 5 * 882);

  const struct {
    const char* what;
    std::string args;
    int64_t start, passes, fade;
  } cases[] = {
      {"three_passes", "--loops 3 --fade 0.5", 0, 3, 22050},
      {"from_a_start", "--loops 2 --fade 0 --start 0.2", 8820, 2, 0},
      {"one_pass", "--loops 1 --fade 0.1", 0, 1, 4410},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Samples left after the start, plus every later pass from the loop position, plus the fade.
    // For three passes: 17,640 + 2 × 13,230 + 22,050 = 66,150.
    const int64_t total = (length - c.start) + (c.passes - 1) * (length - loopPosition) + c.fade;
    // The library's looping render in the same calls, then the fade.
    quarn_player* player = quarn_player_new(44100);
    ASSERT_EQ(quarn_player_load(player, file.data(), file.size()), 1);
    quarn_player_set_loop(player, 1);
    // A start of 0.2 s is 8,820 samples.
    if (c.start > 0) quarn_player_seek_samples(player, c.start);
    std::vector<int16_t> expected, buffer(1000);
    while (static_cast<int64_t>(expected.size()) < total) {
      quarn_player_render(player, buffer.data(), 1000);
      expected.insert(expected.end(), buffer.begin(), buffer.end());
    }
    quarn_player_free(player);
    expected.resize(static_cast<size_t>(total));
    // A linear fade over the last fade samples. Its factor goes from 1 on the first faded sample
    // down to 1/fade on the last, and each result is rounded.
    for (int64_t i = total - c.fade; i < total; i++) {
      const double factor = static_cast<double>(total - i) / static_cast<double>(c.fade);
      expected[static_cast<size_t>(i)] = static_cast<int16_t>(std::nearbyint(expected[static_cast<size_t>(i)] * factor));
    }
    const std::string out = path(std::string(c.what) + ".wav");
    const ToolRun r = run("render --exact --buffer-samples 1000 " + c.args + " " + song + " -o " + out);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(parseWav(slurp(out)).samples, expected);

    // Play mode sends the same to the device.
    const ToolRun played = play("--exact --buffer-samples 1000 " + c.args + " " + song);
    // No device in this build: only the render half of the case is checked.
    if (noDevice) continue;
    EXPECT_EQ(played.exitCode, 0) << played.err;
    std::vector<int16_t> got = fromFirstSound(recorded(path("device.raw")));
    const std::vector<int16_t> want = fromFirstSound(expected);
    ASSERT_GE(got.size(), want.size());
    got.resize(want.size());
    EXPECT_EQ(got, want);
  }
}

TEST_F(QuarnPlay, DirectoriesAndListsGiveSongsWhereverSongsAreAccepted) {
  fs::create_directories(dir / "songs" / "sub");
  const std::string b = write("songs/b.ym", sampleSong());
  const std::string a = write("songs/sub/a.ym", longSong());
  write("songs/.hidden.ym", sampleSong());
  write("songs/notes.txt", {'n', 'o', 't', 'e', 's'});
  write("songs/inner.m3u", {'b', '.', 'y', 'm', '\n'});
  const std::string listText = "#EXTM3U\n# a comment\nsongs/sub/a.ym\r\n\n  missing.ym\nhttp://example.org/x.ym\n" + b + "\n";
  const std::string list = write("list.m3u", Bytes(listText.begin(), listText.end()));
  const std::string selfText = "self.m3u8\n";
  const std::string self = write("self.m3u8", Bytes(selfText.begin(), selfText.end()));

  // The directory gives b.ym and then sub/a.ym. The list gives a.ym, missing.ym and b.ym. Hidden
  // files and inner.m3u inside the directory are not entries.
  const ToolRun info = run("info --json " + path("songs") + " " + list);
  EXPECT_EQ(info.exitCode, 1);
  std::istringstream lines(info.out);
  std::vector<std::string> files;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json j = nlohmann::json::parse(line);
    files.push_back(j["file"].get<std::string>() + (j["ok"].get<bool>() ? "" : " (bad)"));
  }
  // notes.txt in the directory is no song: skipped, and counted.
  const std::vector<std::string> want = {b, a, a, path("missing.ym") + " (bad)", b};
  EXPECT_EQ(files, want);
  // The skipped file is counted but not named.
  EXPECT_NE(info.err.find(path("songs") + ": skipped 1 file that is not a song"), std::string::npos) << info.err;
  EXPECT_EQ(info.err.find("notes.txt"), std::string::npos) << info.err;
  EXPECT_NE(info.err.find("error: " + list + ":6: http://example.org/x.ym: not a file"), std::string::npos) << info.err;

  // A list that names itself stops at the nesting limit.
  const ToolRun cycle = run("info " + self);
  EXPECT_EQ(cycle.exitCode, 1);
  EXPECT_NE(cycle.err.find("nested more than"), std::string::npos) << cycle.err;
  EXPECT_EQ(run("info " + path("empty-dir-that-is-missing")).exitCode, 1);

  // One file per song in a directory, each as the song renders alone; a
  // name taken earlier in the run gets a number.
  const ToolRun render = run("render --exact " + path("songs") + " " + list + " -o " + path("out/"));
  EXPECT_EQ(render.exitCode, 1);  // missing.ym and the URL
  ASSERT_EQ(run("render --exact " + a + " -o " + path("a.wav")).exitCode, 0);
  ASSERT_EQ(run("render --exact " + b + " -o " + path("b.wav")).exitCode, 0);
  for (const char* name : {"a", "b", "a-2", "b-2"}) {
    EXPECT_EQ(slurp(path("out/" + std::string(name) + ".wav")), slurp(path(std::string(1, name[0]) + ".wav"))) << name;
  }
  EXPECT_FALSE(fs::exists(path("out/a-3.wav")));
  // A directory of no songs at all is an error, not an empty list.
  fs::create_directories(dir / "texts");
  const std::string readme = "read me first\n";
  write("texts/readme.txt", Bytes(readme.begin(), readme.end()));
  write("texts/file_id.diz", {});
  const ToolRun texts = run("info " + path("texts"));
  EXPECT_EQ(texts.exitCode, 1);
  // A directory with no songs is an error that counts the files that are not songs.
  EXPECT_NE(texts.err.find(path("texts") + ": no songs in it (2 files that are not songs)"), std::string::npos)
      << texts.err;
  // Named on the command line, a file that is no song is reported.
  const ToolRun named = run("info " + path("texts/readme.txt"));
  EXPECT_EQ(named.exitCode, 1);
  EXPECT_NE(named.err.find("readme.txt: not a song quarn can play (Unknow YM format !)"), std::string::npos)
      << named.err;
  // --type flac sets the file type for a directory output, which the usage test shows is refused
  // with a single -o file.
  const ToolRun flac = run("render --exact --type flac " + a + " " + b + " -o " + path("out"));
  EXPECT_EQ(flac.exitCode, 0) << flac.err;
  int channels = 0;
  EXPECT_EQ(soundFileSamples(path("out/a.flac"), channels), parseWav(slurp(path("a.wav"))).samples);
}

TEST_F(QuarnPlay, RenderWritesTitleAndAuthorAndTheChosenSampleFormat) {
  const std::string song = write("loop.ym", loopingSong());
  for (const char* type : {"wav", "flac", "ogg"}) {
    SCOPED_TRACE(type);
    const std::string out = path(std::string("tagged.") + type);
    // The title and author must come through as tags in each file type.
    ASSERT_EQ(run("render --seconds 0.2 " + song + " -o " + out).exitCode, 0);
    SF_INFO info{};
    SNDFILE* sound = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(sound, nullptr);
    const char* title = sf_get_string(sound, SF_STR_TITLE);
    const char* artist = sf_get_string(sound, SF_STR_ARTIST);
    EXPECT_STREQ(title ? title : "", "Loop Title");
    EXPECT_STREQ(artist ? artist : "", "Loop Author");
    sf_close(sound);
  }
  // Without tags a WAV file is the header and the samples alone.
  ASSERT_EQ(run("render --no-tags --exact --seconds 0.2 " + song + " -o " + path("plain.wav")).exitCode, 0);
  // No tags: a 44-byte header and 0.2 s of 16-bit mono, 8,820 samples.
  EXPECT_EQ(slurp(path("plain.wav")).size(), 44u + 2 * 8820);

  // 24-bit and float files carry the float samples: the 16-bit ones within
  // the 16-bit rounding.
  ASSERT_EQ(run("render --seconds 0.2 " + song + " -o " + path("s16.wav")).exitCode, 0);
  const Wav s16 = parseWav(slurp(path("s16.wav")));
  for (const char* format : {"s24", "f32"}) {
    SCOPED_TRACE(format);
    const std::string out = path(std::string(format) + ".wav");
    ASSERT_EQ(run("render --seconds 0.2 --sample-format " + std::string(format) + " " + song + " -o " + out).exitCode, 0);
    SF_INFO info{};
    SNDFILE* sound = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, std::string(format) == "s24" ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT);
    std::vector<float> samples(static_cast<size_t>(info.frames) * info.channels);
    sf_read_float(sound, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(sound);
    ASSERT_EQ(samples.size(), s16.samples.size());
    for (size_t i = 0; i < samples.size(); i++) {
      // A float sample × 32,768 must lie within 0.51 of the 16-bit sample, that is, within its
      // rounding.
      ASSERT_NEAR(samples[i] * 32768.0, s16.samples[i], 0.51) << "sample " << i;
    }
    if (std::string(format) != "f32") continue;
    // Float files carry the library's float samples as they are.
    const Bytes file = loopingSong();
    quarn_player* player = quarn_player_new(44100);
    // Profile option 1 with a float stereo render must give the f32 file's samples exactly.
    quarn_player_set_option(player, "profile", 1);
    ASSERT_EQ(quarn_player_load(player, file.data(), file.size()), 1);
    quarn_player_set_loop(player, 1);
    std::vector<float> expected(2 * 88200);
    quarn_player_render_float_stereo(player, expected.data(), 88200);
    quarn_player_free(player);
    expected.resize(samples.size());
    EXPECT_EQ(samples, expected);
  }
}

TEST_F(QuarnPlay, MuteSilencesTheChosenChannelsAsTheLibraryDoes) {
  // A tone on each of A, B and C.
  std::vector<Bytes> frames(50, Bytes(14, 0));
  for (Bytes& f : frames) {
    f[0] = 60;
    f[2] = 90;
    f[4] = 140;
    f[7] = 0x38;
    f[8] = f[9] = f[10] = 0x0F;
    f[13] = 0xFF;
  }
  const Bytes file = registerDump("YM3!", frames);
  const std::string song = write("three.ym", file);
  // The library renders the song with profile option 1, in stereo, with the given mute mask. The
  // result is cut to 0.5 s of stereo, 2 × 22,050 samples.
  auto library = [&](int32_t mask) {
    quarn_player* player = quarn_player_new(44100);
    quarn_player_set_option(player, "profile", 1);
    EXPECT_EQ(quarn_player_set_option(player, "mute", mask), 1);
    EXPECT_EQ(quarn_player_load(player, file.data(), file.size()), 1);
    quarn_player_set_loop(player, 1);
    std::vector<int16_t> samples(2 * 88200);
    quarn_player_render_stereo(player, samples.data(), 88200);
    quarn_player_free(player);
    samples.resize(2 * 22050);
    return samples;
  };
  const struct {
    const char* channels;
    int32_t mask;
  } cases[] = {{"a", 1}, {"bc", 6}, {"CA", 5}, {"2", 2}, {"1,3", 5}};
  std::vector<int16_t> unmuted = library(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::string out = path(std::string("mute") + std::to_string(c.mask) + ".wav");
    const ToolRun r = run("render --seconds 0.5 --force --mute " + std::string(c.channels) + " " + song + " -o " + out);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<int16_t> got = parseWav(slurp(out)).samples;
    EXPECT_EQ(got, library(c.mask));
    // Each case must also differ from the unmuted sound, so the mute takes effect.
    EXPECT_NE(got, unmuted);
  }
}

TEST_F(QuarnPlay, VtxAndPsgFilesPlayOutsideTheExactProfileInTheirOwnLayout) {
  // A tone on channel C alone; the VTX file puts C on the left (CAB).
  Bytes frame(14, 0);
  frame[4] = 0x1C;
  frame[5] = 1;
  frame[7] = 0x3B;
  frame[10] = 15;
  frame[13] = 0xFF;
  VtxSong vtx;
  // Stereo layout 5, which the comment above calls CAB.
  vtx.stereo = 5;
  vtx.year = 1994;
  vtx.frames = std::vector<Bytes>(25, frame);
  const Bytes payload = vtxPayload(vtx);
  Bytes vtxBytes = vtxHeader(vtx);
  // The VTX body is LH5-packed after its header.
  putBytes(vtxBytes, packLh5(payload.data(), payload.size()));
  fs::create_directories(dir / "zx");
  const std::string tune = write("zx/tune.vtx", vtxBytes);
  const std::string log = write("zx/log.psg", psgFile(psgLog(vtx.frames)));

  const ToolRun info = run("info --json " + path("zx"));
  ASSERT_EQ(info.exitCode, 0) << info.err;
  std::istringstream lines(info.out);
  std::map<std::string, nlohmann::json> byFile;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json j = nlohmann::json::parse(line);
    byFile[j["file"].get<std::string>()] = j;
  }
  ASSERT_EQ(byFile.size(), 2u);
  EXPECT_EQ(byFile[tune]["format"], "VTX (AY)");
  EXPECT_EQ(byFile[tune]["year"], "1994");
  EXPECT_EQ(byFile[tune]["program"], "Program");
  EXPECT_EQ(byFile[tune]["editor"], "Editor");
  EXPECT_EQ(byFile[tune]["chip"], "ay-3-8910");
  EXPECT_EQ(byFile[log]["format"], "PSG");
  EXPECT_EQ(byFile[log]["chip"], "ay-3-8910");

  // Renders at full separation and reports which sides carry any sound: "L", "R" or "LR".
  auto sides = [&](const std::string& args) {
    const std::string out = path("sides.wav");
    const ToolRun r = run("render --force --separation 100 " + args + " -o " + out);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Wav wav = parseWav(slurp(out));
    EXPECT_EQ(wav.channels, 2);
    int32_t left = 0, right = 0;
    for (size_t k = 0; k + 1 < wav.samples.size(); k += 2) {
      left = std::max(left, std::abs(int32_t{wav.samples[k]}));
      right = std::max(right, std::abs(int32_t{wav.samples[k + 1]}));
    }
    return std::string(left > 0 ? "L" : "") + (right > 0 ? "R" : "");
  };
  EXPECT_EQ(sides(tune), "L") << "the song's own CAB";
  EXPECT_EQ(sides("--stereo abc " + tune), "R");
  EXPECT_EQ(sides("--stereo cba " + tune), "L");
  EXPECT_EQ(sides("--stereo bca " + tune), "LR") << "C in the centre";
  EXPECT_EQ(sides(log), "R") << "no layout of its own: ABC";
  EXPECT_EQ(sides("--chip ym2149 " + log), "R");

  const ToolRun render = run("render " + path("zx") + " -o " + path("out/"));
  EXPECT_EQ(render.exitCode, 0) << render.err;
  EXPECT_TRUE(fs::exists(path("out/tune.wav")));
  EXPECT_TRUE(fs::exists(path("out/log.wav")));

  // The exact profile reads only YM, so the VTX file is refused there as an unknown YM format.
  const ToolRun exact = run("render --exact " + tune + " -o " + path("exact.wav"));
  EXPECT_EQ(exact.exitCode, 1);
  EXPECT_NE(exact.err.find("Unknow YM format !"), std::string::npos) << exact.err;
  // An unknown chip, or --chip together with --exact, is a usage error with exit 2.
  EXPECT_EQ(run("render --chip z80 " + tune + " -o " + path("z.wav")).exitCode, 2);
  EXPECT_EQ(run("render --exact --chip ym2149 " + tune + " -o " + path("z.wav")).exitCode, 2);
}

TEST_F(QuarnPlay, SongsThatNameNoAuthorGetNoInventedOneInInfoOrTags) {
  // YM3! files hold no texts: the author is empty everywhere users see it.
  const std::string song = write("plain.ym", registerDump("YM3!", patternFrames(20, 14)));
  const ToolRun info = run("info " + song);
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(keyValues(info.out).at("author"), "");
  EXPECT_EQ(info.out.find("Unkonwn"), std::string::npos) << info.out;
  for (const char* type : {"wav", "flac", "ogg"}) {
    SCOPED_TRACE(type);
    const std::string out = path(std::string("plain.") + type);
    ASSERT_EQ(run("render --seconds 0.2 " + song + " -o " + out).exitCode, 0);
    EXPECT_EQ(slurp(out).find("Unkonwn"), std::string::npos);
    SF_INFO sfInfo{};
    SNDFILE* sound = sf_open(out.c_str(), SFM_READ, &sfInfo);
    ASSERT_NE(sound, nullptr);
    const char* artist = sf_get_string(sound, SF_STR_ARTIST);
    EXPECT_STREQ(artist ? artist : "", "");
    sf_close(sound);
  }
}

TEST_F(QuarnPlay, RefusalsAreWordedByTheirKindWithTheLibrarysTextAsDetail) {
  Bytes truncated = sampleSong();
  truncated.resize(40);
  Bytes damaged = lhaArchive({lhaEntry(0, "-lh5-", "song.ym", packLh5(sampleSong().data(), sampleSong().size()), sampleSong())});
  // One byte in the middle of the packed data is flipped, so unpacking fails.
  damaged[damaged.size() / 2 + 10] ^= 0x5A;
  const std::string text = "just some words\n";
  const struct {
    const char* name;
    Bytes file;
    const char* message;
  } cases[] = {
      {"text.txt", Bytes(text.begin(), text.end()), "not a song quarn can play (Unknow YM format !)"},
      {"old.ym", {'Y', 'M', '4', '!', 0, 0, 0, 0}, "a kind of song quarn does not play (No more YM4! support. Use YM5! format.)"},
      {"cut.ym", truncated, "damaged or cut short (Truncated YM file !)"},
      {"damaged.lha", damaged, "damaged or cut short (LH5 Depacking Error !)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write(c.name, c.file);
    const ToolRun r = run("info " + file);
    EXPECT_EQ(r.exitCode, 1);
    // Stderr must be exactly one line: the kind of refusal, followed by the library's own text in
    // brackets.
    EXPECT_EQ(r.err, "error: " + file + ": " + c.message + "\n");
    EXPECT_EQ(keyValues(r.out).at("error"), c.message);
  }
}

TEST_F(QuarnPlay, ArchivesOfSeveralSongsGiveOneEntryPerSongMember) {
  Ym5Song one, two;
  one.signature = two.signature = "YM6!";
  one.name = "One";
  two.name = "Two";
  one.frames = patternFrames(10, 16);
  two.frames = patternFrames(15, 16);
  const Bytes oneFile = ym5File(one), twoFile = ym5File(two);
  const std::string readme = "read me\n";
  const Bytes readmeBytes(readme.begin(), readme.end());
  auto packed = [](const std::string& name, const Bytes& plain) {
    return lhaEntry(0, "-lh5-", name, packLh5(plain.data(), plain.size()), plain);
  };
  // The archive's first member is an unpacked text file, which gives no entry.
  const std::string pack = write("pack.lha", lhaArchive({lhaEntry(0, "-lh0-", "readme.txt", readmeBytes, readmeBytes),
                                                         packed("one.ym", oneFile), packed("two.ym", twoFile)}));
  write("two.ym", twoFile);

  // Named, in a directory or in a list: each song member is an entry of its own.
  fs::create_directories(dir / "box");
  fs::copy_file(pack, dir / "box" / "pack.lha");
  for (const std::string& where : {pack, path("box")}) {
    SCOPED_TRACE(where);
    const ToolRun info = run("info --json " + where);
    ASSERT_EQ(info.exitCode, 0) << info.err;
    std::istringstream lines(info.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json j = nlohmann::json::parse(line);
      got.push_back(j["file"].get<std::string>() + " " + j["archive_member"].get<std::string>() + " " +
                    j["title"].get<std::string>());
    }
    // Inside a directory, the entry names the copy of the archive that the directory holds.
    const std::string file = where == pack ? pack : path("box/pack.lha");
    EXPECT_EQ(got, (std::vector<std::string>{file + "#one.ym one.ym One", file + "#two.ym two.ym Two"}));
  }

  // ARCHIVE#MEMBER names one: it sounds as the member's file does, in the
  // exact sound too (whose strict reading takes only an archive's first member).
  ASSERT_EQ(run("render --exact " + pack + "#two.ym -o " + path("member.wav")).exitCode, 0);
  ASSERT_EQ(run("render --exact " + path("two.ym") + " -o " + path("file.wav")).exitCode, 0);
  EXPECT_EQ(slurp(path("member.wav")), slurp(path("file.wav")));
  const ToolRun missing = run("info " + pack + "#three.ym");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no song member named three.ym in " + pack + " (its songs: one.ym, two.ym)"),
            std::string::npos)
      << missing.err;
  // A file whose own name holds the # is that file.
  const std::string hashed = write("odd#name.ym", oneFile);
  // A file whose own name contains "#" is taken as that file, and is not split into archive and
  // member.
  EXPECT_EQ(run("info " + hashed).exitCode, 0);

  // One file per member in a directory output, named after both.
  const ToolRun render = run("render --exact " + pack + " -o " + path("out/"));
  ASSERT_EQ(render.exitCode, 0) << render.err;
  // Output names join the archive's base name and the member's, so two.ym in pack.lha becomes
  // pack-two.wav.
  EXPECT_EQ(slurp(path("out/pack-two.wav")), slurp(path("file.wav")));
  EXPECT_TRUE(fs::exists(path("out/pack-one.wav")));
}

TEST_F(QuarnPlay, MuteOfChannelsASongLacksWarnsAndPlaysOn) {
  TrackerSong tracker;
  tracker.voiceCount = 4;
  tracker.samples = {{{1, 2, 3}, 0}};
  tracker.frames.assign(20, Bytes(16, 0));
  const std::string four = write("four.ymt", trackerFile(tracker));
  const std::string three = write("three.ym", registerDump("YM3!", patternFrames(20, 14)));
  const std::string mix = write("tune.mix", mixSong());
  const struct {
    std::string args;
    const char* warning;  // "" for none
  } cases[] = {
      {"--mute 4 " + three, "three.ym: --mute 4: this song has 3 channels (a to c)"},
      {"--mute 1,5,7 " + four, "four.ymt: --mute 5,7: this song has 4 voices"},
      {"--mute 4 " + four, ""},
      {"--mute a " + mix, "tune.mix: --mute: this song has no channels to mute"},
      {"--mute 4 -q " + three, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Muting channels a song lacks only warns and still renders, with exit 0.
    const ToolRun r = run("render --seconds 0.1 --force " + c.args + " -o " + path("m.wav"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Each warning starts with the file's path, so path() turns the expected text into the full
    // line. -q silences it.
    EXPECT_EQ(r.err, *c.warning ? "warning: " + path(c.warning) + "\n" : "");
  }
}

TEST_F(QuarnPlay, NoSoundDeviceIsSaidPlainlyWithWhatToDoInstead) {
  const std::string song = write("song.ym", sampleSong());
  // A driver that does not exist, and ALSA without a card (or without ALSA):
  // either way no device opens, and the sound libraries' own lines stay off
  // the screen.
  for (const char* env : {"SDL_AUDIODRIVER=no-such-driver", "SDL_AUDIODRIVER=alsa AUDIODEV=no-such-card"}) {
    SCOPED_TRACE(env);
    // The song alone on the command line means play mode. The env value chooses a sound driver
    // that cannot open.
    const ToolRun r = run(song, env);
    if (r.exitCode == 1 && r.err.find("no sound output") != std::string::npos) {
      GTEST_SKIP() << "built without the platform layer";
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("error: no sound device could be opened", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("quarn-play render " + song + " -o song.wav"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SDL_AUDIODRIVER="), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("waveOut"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ALSA lib"), std::string::npos) << r.err;
    // The message must be exactly three lines: the error, a render command to use instead, and the
    // SDL_AUDIODRIVER hint.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  }
}

// tests/ay/songs.bin: an AY file of three songs ("Intro: A/B" 2 s, "Theme"
// 3 s and the file's first, an unnamed one 1 s), each a tone of its own.
TEST_F(QuarnPlay, FilesOfSeveralSongsGiveEachItsEntryNumberAndName) {
  const std::string ay = path("songs.ay");
  fs::copy_file("tests/ay/songs.bin", ay);

  // info: the file's texts, the song it starts with, and every song.
  const ToolRun info = run("info " + ay);
  ASSERT_EQ(info.exitCode, 0) << info.err;
  const auto v = keyValues(info.out);
  // The title is that of the file's default song, song 2.
  EXPECT_EQ(v.at("title"), "Theme");
  EXPECT_EQ(v.at("author"), "Test Author");
  EXPECT_EQ(v.at("comment"), "Made for quarn's tests");
  EXPECT_EQ(v.at("subsongs"), "3");
  EXPECT_EQ(v.at("subsong"), "2");
  EXPECT_EQ(v.at("song 1"), "Intro: A/B, 2.000 s (0:02)");
  EXPECT_EQ(v.at("song 2"), "Theme, 3.000 s (0:03), default");
  EXPECT_EQ(v.at("song 3"), "1.000 s (0:01)");
  const ToolRun json = run("info --json --subsong 1 " + ay);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["title"], "Intro: A/B");
  EXPECT_EQ(j["subsong"], 1);
  // Song 1 lasts 2 s, 88,200 samples at 44,100 Hz.
  EXPECT_EQ(j["lengthSamples"], 88200);
  ASSERT_EQ(j["songs"].size(), 3u);
  EXPECT_EQ(j["songs"][1]["default"], true);

  // render: the file's first song, or the one asked for; a directory gets
  // every song, named by number and name, each as rendered alone.
  const struct {
    std::string args, file;
    size_t frames;
  } renders[] = {
      {"", "default.wav", 132300},
      {"--subsong 1", "one.wav", 88200},
      {"--subsong 2", "two.wav", 132300},
      {"--subsong 3", "three.wav", 44100},
  };
  for (const auto& c : renders) {
    SCOPED_TRACE(c.args);
    const ToolRun r = run("render --no-tags " + c.args + " " + ay + " -o " + path(c.file));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Wav wav = parseWav(slurp(path(c.file)));
    ASSERT_TRUE(wav.valid);
    // Stereo output, so the sample count is twice the frames: 3 s is 132,300 frames and 264,600
    // samples.
    EXPECT_EQ(wav.samples.size(), c.frames * 2);
  }
  EXPECT_EQ(slurp(path("default.wav")), slurp(path("two.wav")));
  const ToolRun all = run("render --no-tags " + ay + " -o " + path("out/"));
  ASSERT_EQ(all.exitCode, 0) << all.err;
  // The output names hold the song's number and name, with ":" and "/" written as "_". The unnamed
  // song has its number only.
  EXPECT_EQ(slurp(path("out/songs-01-Intro_ A_B.wav")), slurp(path("one.wav")));
  EXPECT_EQ(slurp(path("out/songs-02-Theme.wav")), slurp(path("two.wav")));
  EXPECT_EQ(slurp(path("out/songs-03.wav")), slurp(path("three.wav")));
  // The first 0.1 s of stereo audio after the 44-byte header must differ between songs 1 and 2.
  EXPECT_NE(slurp(path("one.wav")).substr(44, 8820), slurp(path("two.wav")).substr(44, 8820));

  // A song the file lacks is an error naming how many it holds; a single
  // song is song 1 of 1.
  const std::string ym = write("one.ym", sampleSong());
  const struct {
    std::string args;
    int exitCode;
    std::string message;
  } refused[] = {
      {"info --subsong 4 " + ay, 1, ay + ": no song 4 in it: it holds 3 songs"},
      {"render --subsong 4 " + ay + " -o " + path("x.wav"), 1, ay + " #4: no song 4 in it: it holds 3 songs"},
      {"render --subsong 2 " + ym + " -o " + path("x.wav"), 1, "no song 2 in it: it holds 1 song"},
      {"info --subsong 0 " + ay, 2, "--subsong: wants N from 1 to 65,536, not '0'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(path("x.wav")));
  EXPECT_EQ(run("render --subsong 1 " + ym + " -o " + path("y.wav")).exitCode, 0);
}

// Play mode plays the songs of a file in turn, each as rendered alone.
TEST_F(QuarnPlayDevice, FilesOfSeveralSongsPlayEachInTurn) {
  const std::string ay = path("songs.ay");
  fs::copy_file("tests/ay/songs.bin", ay);
  const ToolRun r = play(ay);
  if (noDevice) GTEST_SKIP() << "built without the platform layer";
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(run("render --no-tags " + ay + " -o " + path("out/")).exitCode, 0);
  std::vector<int16_t> expected;
  // Play mode must send songs 1, 2 and 3 in turn, each as it renders alone.
  for (const char* file : {"out/songs-01-Intro_ A_B.wav", "out/songs-02-Theme.wav", "out/songs-03.wav"}) {
    const Wav wav = parseWav(slurp(path(file)));
    expected.insert(expected.end(), wav.samples.begin(), wav.samples.end());
  }
  std::vector<int16_t> got = fromFirstSound(recorded(path("device.raw")));
  expected = fromFirstSound(expected);
  ASSERT_GE(got.size(), expected.size());
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
  // With --subsong, that song only.
  ASSERT_EQ(play("--subsong 3 " + ay).exitCode, 0);
  const Wav three = parseWav(slurp(path("out/songs-03.wav")));
  got = fromFirstSound(recorded(path("device.raw")));
  ASSERT_GE(got.size(), fromFirstSound(three.samples).size());
  // With --subsong 3 the recording holds that song and at most 88,200 more samples, 1 s of stereo,
  // so no other song played.
  EXPECT_LT(got.size(), three.samples.size() + 44100 * 2);
}
