// quarn-capture, run as a program: the PNGs hold exactly the frames the demo
// flips (indices and palette), the sound lines up with the frames, every run
// gives the same files, and usage errors and existing files are refused.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/headless.h"
#include "platform/resources.h"
#include "screen/screen.h"

namespace fs = std::filesystem;

namespace {

// Result of one run of the tool. exitCode is -1 when the tool did not exit normally, for example
// when a signal killed it. err holds everything the tool wrote to standard error.
struct ToolRun {
  int exitCode = -1;
  std::string err;
};

// What readPng learned of one PNG. ok is true only when the file opened, libpng read it without
// error and its bit depth was 8, so that pixels holds one byte per pixel, row after row.
struct Png {
  bool ok = false;
  int width = 0, height = 0, bitDepth = 0, colourType = 0, paletteSize = 0;
  png_color palette[256] = {};
  std::vector<uint8_t> pixels;
};

// libpng leaves through longjmp on a bad file, so the file is closed by the caller.
bool readPngFrom(FILE* file, Png& result) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Any libpng error jumps back here, even halfway through the rows. The structs are freed and
  // false is returned, and result keeps whatever fields were already filled in.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  result.width = static_cast<int>(png_get_image_width(png, info));
  result.height = static_cast<int>(png_get_image_height(png, info));
  result.bitDepth = png_get_bit_depth(png, info);
  result.colourType = png_get_color_type(png, info);
  png_colorp palette = nullptr;
  // The palette is copied only when there is one and it has at most 256 entries, the size of
  // Png::palette. paletteSize still holds the count that was read, so the test's check of 256
  // catches any other size.
  if (png_get_PLTE(png, info, &palette, &result.paletteSize) && result.paletteSize <= 256)
    std::copy(palette, palette + result.paletteSize, result.palette);
  // Rows are read only at depth 8, where one byte is one palette index and a 640-pixel row is 640
  // bytes. Other depths leave pixels empty and make the read count as failed.
  bool whole = result.bitDepth == 8;
  if (whole) {
    result.pixels.resize(static_cast<size_t>(result.width) * result.height);
    for (int y = 0; y < result.height; ++y)
      png_read_row(png, result.pixels.data() + static_cast<size_t>(y) * result.width, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return whole;
}

// The file is opened and closed here, around readPngFrom, so a longjmp out of libpng never leaves
// it open. A file that does not exist gives ok false.
Png readPng(const std::string& path) {
  Png result;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return result;
  result.ok = readPngFrom(file, result);
  std::fclose(file);
  return result;
}

// Reads the whole file as raw bytes. A missing file gives an empty string.
std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class QuarnCapture : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarn_capture_test.XXXXXX";
    // Each test gets a fresh directory under /tmp. TearDown removes it with everything in it.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Runs the capture binary through the shell with stdin from /dev/null and stdout thrown away.
  // Stderr goes to a file in the test directory, which is read back and then removed, so
  // afterwards the directory holds only what the tool wrote.
  ToolRun run(const std::string& args) const {
    ToolRun result;
    std::string errFile = (dir / "stderr.txt").string();
    std::string command =
        std::string(QUARN_CAPTURE_BINARY) + " " + args + " </dev/null 2>" + errFile + " >/dev/null";
    int status = std::system(command.c_str());
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = slurp(errFile);
    fs::remove(errFile);
    return result;
  }

  fs::path dir;
};

// The same frames, flipped by the demo in this process with the same
// built-in pictures.
std::vector<headless::Frame> framesFlippedInProcess(int count) {
  // Sets up the same headless demo the binary runs, with the built-in resources and the animation
  // restarted from its start, so the frames match the tool's frames.
  headless::enable();
  installResources(nullptr, 0);
  restartScreenAnimation();
  std::vector<headless::Frame> frames;
  // Records each flipped frame. When the frame numbered count arrives, Escape is pressed so that
  // WinMain returns. With count 3 the test expects exactly 3 frames back.
  headless::setFrameObserver([&](const headless::Frame& frame) {
    frames.push_back(frame);
    if (static_cast<int>(frame.number) == count) headless::pressKey(VK_ESCAPE);
  });
  char commandLine[] = "";
  WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOW);
  // The observer holds the local vector by reference, so it is cleared before that vector goes out
  // of scope.
  headless::setFrameObserver(nullptr);
  return frames;
}

TEST_F(QuarnCapture, PngsHoldTheFlippedIndicesAndScreenPalette) {
  ToolRun capture = run("-q --frames 3 --out " + dir.string());
  ASSERT_EQ(capture.exitCode, 0) << capture.err;
  EXPECT_EQ(capture.err, "");
  // The tool's PNGs must equal these in-process frames, index for index and palette entry for
  // palette entry.
  std::vector<headless::Frame> expected = framesFlippedInProcess(3);
  ASSERT_EQ(expected.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    char name[32];
    // Names are numbered from 1 with six digits: frame 3 is frame_000003.png.
    std::snprintf(name, sizeof name, "frame_%06d.png", n);
    Png png = readPng(path(name));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(png.width, 640);
    EXPECT_EQ(png.height, 480);
    ASSERT_EQ(png.paletteSize, 256);
    const headless::Frame& frame = expected[n - 1];
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ(png.palette[i].red, frame.palette[i].peRed) << "entry " << i;
      EXPECT_EQ(png.palette[i].green, frame.palette[i].peGreen) << "entry " << i;
      EXPECT_EQ(png.palette[i].blue, frame.palette[i].peBlue) << "entry " << i;
    }
    EXPECT_TRUE(png.pixels == frame.pixels);
  }
  // Consecutive frames differ: the wall moves every frame.
  EXPECT_NE(slurp(path("frame_000001.png")), slurp(path("frame_000002.png")));
  // --frames 3 writes frames 1 to 3 and nothing beyond them.
  EXPECT_FALSE(fs::exists(path("frame_000004.png")));
}

TEST_F(QuarnCapture, SoundStartsWithTheFirstFrameAndRunsIdenticallyEveryTime) {
  // The music starts 4 s after the program, 1 s after the first frame.
  ASSERT_EQ(run("-q --frames 90 --png-every 30 --out " + path("a")).exitCode, 0);
  ASSERT_EQ(run("-q --frames 90 --png-every 30 --out " + path("b")).exitCode, 0);
  // Both runs must give identical bytes for the audio and for each kept frame.
  for (const char* name : {"audio.wav", "frame_000001.png", "frame_000031.png", "frame_000061.png"})
    EXPECT_EQ(slurp(path(std::string("a/") + name)), slurp(path(std::string("b/") + name))) << name;
  EXPECT_FALSE(fs::exists(path("a/frame_000002.png")));
  EXPECT_FALSE(fs::exists(path("a/frame_000090.png")));

  std::string wav = slurp(path("a/audio.wav"));
  // A 44-byte header plus 735 mono 16-bit samples per frame, which is 44,100 Hz over 60 frames per
  // second. 90 frames give 66,150 samples, or 132,344 bytes in all.
  ASSERT_EQ(wav.size(), 44u + 90 * 735 * 2);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  std::vector<int16_t> samples((wav.size() - 44) / 2);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
  // The first 44,100 samples, 1 s or 60 frames, must be silent, and sound must follow somewhere
  // after them.
  EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 44100, [](int16_t s) { return s == 0; }));
  EXPECT_FALSE(std::all_of(samples.begin() + 44100, samples.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(QuarnCapture, RefusesBadUsageAndExistingFiles) {
  struct Case {
    std::string args;
    std::string mention;
  } cases[] = {
      {"--frames 5", "--out"},
      {"--frames 0 --out " + dir.string(), "--frames"},
      {"--frames 2x --out " + dir.string(), "--frames"},
      {"--png-every -1 --out " + dir.string(), "--png-every"},
      {"--frames", "--frames"},
      {"--out " + dir.string() + " extra.png", "extra.png"},
      {"--out " + dir.string() + " --video " + path("clip.avi"), ".mp4, .mkv or .webm"},
  };
  // Each usage error must exit with 2, and stderr must begin "error: " and mention the argument at
  // fault or the video types that are accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun result = run(c.args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.rfind("error: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.mention), std::string::npos) << result.err;
  }
  // None of the refused runs wrote anything. run() removes its own stderr file, so the directory
  // really is empty.
  EXPECT_TRUE(fs::is_empty(dir));
  ToolRun version = run("--version");
  EXPECT_EQ(version.exitCode, 0);

  // An existing frame file makes the capture exit with 1 before any frame is written: frame 1 is
  // absent and the file keeps its content.
  std::ofstream(path("frame_000002.png")) << "keep me";
  ToolRun refused = run("-q --frames 2 --out " + dir.string());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("frame_000002.png exists"), std::string::npos) << refused.err;
  EXPECT_EQ(slurp(path("frame_000002.png")), "keep me");
  EXPECT_FALSE(fs::exists(path("frame_000001.png")));

  // With --force the same capture succeeds and replaces the file with a real PNG.
  EXPECT_EQ(run("-q --frames 2 --force --out " + dir.string()).exitCode, 0);
  EXPECT_TRUE(readPng(path("frame_000002.png")).ok);
}

TEST_F(QuarnCapture, ForceRemovesTheFramesOfAnEarlierLongerCaptureOnly) {
  // Six frames first, then three with --force. Only frames 4 to 6 of the first run are removed.
  // Files with other names stay, including frame_1.png, which lacks the six digits.
  ASSERT_EQ(run("-q --frames 6 --out " + dir.string()).exitCode, 0);
  std::ofstream(path("notes.txt")) << "mine";
  std::ofstream(path("frame_1.png")) << "not a name the capture writes";
  ASSERT_EQ(run("-q --frames 3 --force --out " + dir.string()).exitCode, 0);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::exists(path("frame_00000" + std::to_string(n) + ".png")));
  for (int n = 4; n <= 6; ++n) EXPECT_FALSE(fs::exists(path("frame_00000" + std::to_string(n) + ".png")));
  EXPECT_EQ(slurp(path("notes.txt")), "mine");
  EXPECT_TRUE(fs::exists(path("frame_1.png")));
  // audio.wav is rewritten for the 3-frame run: 44 + 3 × 735 × 2 = 4,454 bytes.
  EXPECT_EQ(slurp(path("audio.wav")).size(), 44u + 3 * 735 * 2);
}

TEST_F(QuarnCapture, VideoThatFfmpegCannotWriteIsRefusedBeforeCapturing) {
  // An ffmpeg that can write nothing stands in for one without the codecs.
  const std::string bin = path("bin");
  // A script that always exits with 1, placed first on PATH, so that the tool finds it before any
  // installed ffmpeg.
  fs::create_directory(bin);
  std::ofstream(bin + "/ffmpeg") << "#!/bin/sh\nexit 1\n";
  fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
  const std::string out = path("out");
  ToolRun result;
  {
    // The command is built here rather than with run() so that it can set PATH. --frames 600 would
    // make a long capture if the check did not come first.
    std::string command = "PATH=" + bin + ":/usr/bin:/bin " + std::string(QUARN_CAPTURE_BINARY) +
                          " -q --frames 600 --out " + out + " --video " + path("clip.webm") + " </dev/null 2>" +
                          path("stderr.txt");
    const int status = std::system(command.c_str());
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = slurp(path("stderr.txt"));
  }
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("ffmpeg cannot write .webm"), std::string::npos) << result.err;
  // The output directory was never created, so the ffmpeg check happens before any capturing.
  EXPECT_FALSE(fs::exists(out));  // nothing was captured
}

TEST_F(QuarnCapture, VideoHasPictureAndSoundInEachContainer) {
  // Both ffmpeg and ffprobe are needed, so the test is skipped when either is absent.
  if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg is not installed";
  const struct {
    const char* file;
    const char* video;
    const char* audio;
  } containers[] = {{"out.mp4", "h264", "aac"}, {"out.mkv", "h264", "flac"}, {"out.webm", "vp9", "opus"}};
  for (const auto& c : containers) {
    SCOPED_TRACE(c.file);
    const std::string frames = path(std::string("frames_") + c.file);
    ToolRun capture = run("-q --frames 12 --out " + frames + " --video " + path(c.file));
    ASSERT_EQ(capture.exitCode, 0) << capture.err;
    std::string probe = path("probe.txt");
    // ffprobe prints one CSV line per stream: codec name, type, width and height. Audio lines have
    // empty width and height, so only their start is matched.
    std::string command =
        "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 " + path(c.file) +
        " >" + probe;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string streams = slurp(probe);
    EXPECT_NE(streams.find(std::string(c.video) + ",video,640,480"), std::string::npos) << streams;
    EXPECT_NE(streams.find(std::string(c.audio) + ",audio"), std::string::npos) << streams;
  }
}

}  // namespace
