// The score compiler: frame contents, the YM2! layout, errors with lines,
// and the committed built-in song staying in step with its score.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/songc/score.h"

namespace {

using songc::CompiledSong;
using songc::ScoreError;

// Compiles a score that must succeed. A failure is recorded as a nonfatal test failure that names
// the reported line and message. The song is then returned in whatever state compileScore left it,
// so the later checks in the same test still run.
CompiledSong compileOk(const std::string& source) {
  CompiledSong song;
  ScoreError error;
  EXPECT_TRUE(songc::compileScore(source, song, error)) << "line " << error.line << ": " << error.message;
  return song;
}

// Register r of frame i.
int reg(const CompiledSong& song, int frame, int r) {
  // The compiled frames are one flat, frame-major array of kRegistersPerFrame bytes per frame, so
  // register 8 of frame 2 sits at index 2 × kRegistersPerFrame + 8. at() turns an index past the
  // last frame into a thrown exception, and the test fails there.
  return song.frames.at(static_cast<size_t>(frame) * songc::kRegistersPerFrame + r);
}

// The channel A tone period is register 0 as the low byte and register 1 as the high byte. <<
// binds tighter than |, so register 1 is shifted first. For A1, 2273 is 0x8E1: register 0 holds
// 0xE1 and register 1 holds 8.
int tonePeriodA(const CompiledSong& song, int frame) { return reg(song, frame, 0) | reg(song, frame, 1) << 8; }

// Reads a whole file as bytes. A file that cannot be opened yields an empty vector, which the
// callers assert against. The extra parentheses around the first iterator keep it from being
// parsed as a function declaration.
std::vector<uint8_t> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SongcTest, NotesBecomeEqualTemperedTonePeriods) {
  struct Case {
    const char* note;
    int period;  // 2,000,000 / (16 f), rounded
  };
  const Case cases[] = {
      {"A4", 284},   // 440 Hz
      {"A5", 142},   // an octave up halves the period
      {"C4", 478},   // 261.63 Hz
      {"C-4", 478},  // tracker spelling
      {"C#4", 451},  // 277.18 Hz
      {"Db4", 451},  // same pitch
      {"B3", 506},   // octave boundary: B3 sits just below C4
      {"A1", 2273},  // 55 Hz, needs the coarse register
  };
  // Each note is compiled alone: a default instrument, a one-row pattern, and one song step that
  // puts the pattern on channel A and leaves B and C empty. For A4 the period is 2,000,000 / (16 ×
  // 440) = 284.09, which rounds to 284. For A1 it is 2272.7, which rounds to 2273.
  for (const Case& c : cases) {
    CompiledSong song = compileOk(std::string("instrument i\nend\npattern p i\n") + c.note + "\nend\nsong\np - -\nend\n");
    EXPECT_EQ(tonePeriodA(song, 0), c.period) << c.note;
  }
}

// With speed 2 every row lasts two frames. The volume table plays one value per frame and holds
// its last value, so frame 3 stays 9. The '-' in row 2 switches to the release table 5 0, after
// which 0 holds. Channels B and C are empty, so register 9 stays 0. Frame 5, at level 0, also
// loses its tone bit.
TEST(SongcTest, VolumeTableMixerAndRowsFollowTheScore) {
  CompiledSong song = compileOk(
      "speed 2\n"
      "instrument i\n volume 15 12 9\n release 5 0\nend\n"
      "pattern p i\nA4 . - .\nend\n"
      "song\np - -\nend\n");
  ASSERT_EQ(song.frameCount, 8);  // 4 rows x 2 frames
  const int volumes[] = {15, 12, 9, 9, 5, 0, 0, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(reg(song, i, 8), volumes[i]) << "frame " << i;
    EXPECT_EQ(reg(song, i, 9), 0);
    EXPECT_EQ(reg(song, i, 13), 0xFF) << "no buzz note, so the envelope is never touched";
  }
  EXPECT_EQ(reg(song, 0, 7), 0x3E) << "tone A on, everything else off";
  EXPECT_EQ(reg(song, 5, 7), 0x3F) << "a silent channel is switched off";
}

TEST(SongcTest, Ym2FileIsSignatureThenOneRunPerRegister) {
  // Asymmetric content: every frame differs, and registers differ within a frame.
  CompiledSong song = compileOk(
      "speed 1\n"
      "instrument i\n volume 15 14 13\nend\n"
      "pattern p i\nC4 D4 E4\nend\n"
      "song\np - -\nend\n");
  // writeYm2 emits the four signature bytes, then one run of n bytes per register, so register r
  // of frame i sits at 4 + r × n + i. With n = 3, register 1 of frame 2 is byte 9.
  std::vector<uint8_t> file = songc::writeYm2(song);
  const int n = song.frameCount;
  ASSERT_EQ(n, 3);
  // 4 + 14 × 3 = 46 bytes: nothing follows the last register run.
  ASSERT_EQ(file.size(), 4u + 14u * 3u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "YM2!");
  for (int i = 0; i < n; ++i)
    for (int r = 0; r < 14; ++r) EXPECT_EQ(file[4 + r * n + i], reg(song, i, r)) << "frame " << i << " reg " << r;
  // Register 0 must differ between frames 0 and 1 (C4 against D4). Otherwise a writer that put
  // frames in the wrong order could still match the loop above.
  EXPECT_NE(file[4 + 0 * n + 0], file[4 + 0 * n + 1]) << "the fixture must tell frames apart";
}

TEST(SongcTest, BuzzNoteRestartsTheEnvelopeOnlyWhenItStartsOrChangesPitch) {
  CompiledSong song = compileOk(
      "speed 2\n"
      "instrument b\n buzz on\n volume 15\nend\n"
      "pattern p b\nA1 . A1 E1 -\nend\n"
      "song\n- p -\nend\n");
  // Frames: A1 (0,1) held (2,3) A1 again (4,5) E1 (6,7) off (8,9).
  const int restarts[] = {1, 0, 0, 0, 1, 0, 1, 0, 0, 0};
  // Any value in register 13 other than 0xFF is a shape write, which restarts the envelope. The
  // write at frame 4 shows that a fresh A1 after a held A1 restarts it even at the same pitch.
  // Frames 2 and 3, where the note is only held, do not restart it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(reg(song, i, 13) != 0xFF, restarts[i] == 1) << "frame " << i;
  EXPECT_EQ(reg(song, 0, 13), 10);
  EXPECT_EQ(reg(song, 0, 11), 71) << "55 Hz: 2,000,000 / (512 x 55)";
  // 2,000,000 / (512 × 41.2) = 94.8, which rounds to 95.
  EXPECT_EQ(reg(song, 6, 11), 95) << "41.2 Hz";
  // Level 16 makes channel B follow the envelope instead of a fixed level. After the '-' at frame
  // 8 the level is 0.
  EXPECT_EQ(reg(song, 0, 9), 16) << "channel B takes its level from the envelope";
  EXPECT_EQ(reg(song, 8, 9), 0);
  EXPECT_EQ(reg(song, 0, 7), 0x3F) << "plain buzz: no tone";
}

TEST(SongcTest, BuzzToneSquareMatchesEnvelopePitchAndIsParkedBeforeEachNote) {
  CompiledSong song = compileOk(
      "speed 1\n"
      "instrument b\n buzz on\n buzztone on\nend\n"
      "pattern p b\nA1 . . - A1 .\nend\n"
      "song\np - -\nend\n");
  // 2,000,000/(16 P) equals 2,000,000/(512 E) only for P = 32 E. Period 0 in
  // the frame before a note (for frame 0: the last frame, played before it
  // when looping) puts the square in step with the restarted envelope.
  const int periods[] = {71 * 32, 71 * 32, 71 * 32, 0, 71 * 32, 0};
  // Frames 0 to 2 hold A1 at 32 × 71 = 2272. Frame 5 still belongs to the second A1, but it is
  // parked at 0 anyway, because the loop plays frame 0 next.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tonePeriodA(song, i), periods[i]) << "frame " << i;
  // With buzztone the tone A bit is enabled (0x3E), while the channel A level stays 16, the
  // envelope.
  EXPECT_EQ(reg(song, 0, 7), 0x3E);
  EXPECT_EQ(reg(song, 0, 8), 16);
}

TEST(SongcTest, DrumWritesTriggerByteAndDivisorInItsFirstFrameOnly) {
  CompiledSong song = compileOk(
      "speed 3\n"
      "drum k 5 48\n"
      "instrument i\n volume 9\nend\n"
      "pattern c i\nk A4 k\nend\n"
      "song\n- - c\nend\n");
  // Speed 3 makes the rows frames 0–2, 3–5 and 6–8. Register 10, the channel C level, carries 0x80
  // plus the drum's index 5, and register 12 carries its divisor 48. Both appear only in the first
  // frame of a hit.
  EXPECT_EQ(reg(song, 0, 10), 0x85);
  EXPECT_EQ(reg(song, 0, 12), 48);
  EXPECT_EQ(reg(song, 1, 10), 0) << "the drum plays on by itself; later frames keep the channel's own level";
  EXPECT_EQ(reg(song, 3, 10), 9) << "the note sounds between the hits";
  EXPECT_EQ(reg(song, 6, 10), 0x85) << "a drum does not end the note, it overrides one frame's level";
  EXPECT_EQ(reg(song, 7, 10), 9);
}

TEST(SongcTest, ChordArpeggioCyclesOneOffsetPerFrame) {
  CompiledSong song = compileOk(
      "chord maj 0 4 7\n"
      "instrument i\nend\n"
      "pattern p i\nA4/maj\nend\n"
      "song\np - -\nend\n");
  // A4, C#5, E5, A4, ...
  const int periods[] = {284, 225, 190, 284, 225, 190};
  // Offsets of 0, 4 and 7 semitones above A4 give 440, 554.4 and 659.3 Hz. 2,000,000 / (16 ×
  // 554.4) = 225.5 gives 225, and 2,000,000 / (16 × 659.3) = 189.6 gives 190. The cycle restarts
  // at frame 3.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tonePeriodA(song, i), periods[i]) << "frame " << i;
}

TEST(SongcTest, PitchTableShiftsTheNoteFrameByFrameThenHolds) {
  CompiledSong song = compileOk(
      "instrument i\n pitch 12 7 0\nend\n"
      "pattern p i\nA4\nend\n"
      "song\np - -\nend\n");
  const int periods[] = {142, 190, 284, 284, 284, 284};  // A5, E5, then A4 held
  // The offsets are semitones applied one per frame: +12 gives 880 Hz and period 142, +7 gives
  // 659.3 Hz and 190, and the final 0 holds A4 at 284 for every later frame.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tonePeriodA(song, i), periods[i]) << "frame " << i;
}

TEST(SongcTest, ShortPatternsRepeatAndTransposeApplies) {
  CompiledSong song = compileOk(
      "speed 1\n"
      "instrument i\nend\n"
      "drum h 12\n"
      "pattern lead i\nA4 . . .\nend\n"
      "pattern hat\nh .\nend\n"
      "song\nlead+12 - hat x2\nend\n");
  // lead has 4 rows and hat has 2, so hat repeats to fill the step's 4 rows. x2 plays the step
  // twice at speed 1, which gives 8 frames.
  ASSERT_EQ(song.frameCount, 8);
  ASSERT_EQ(song.steps.size(), 2u);
  // The repeat becomes a second step of its own, starting where the first one ends.
  EXPECT_EQ(song.steps[1].firstFrame, 4);
  // +12 transposes A4 up an octave, to period 142.
  EXPECT_EQ(tonePeriodA(song, 0), 142);
  // Drum 12 triggers as 0x80 + 12 = 0x8C on the even frames, where hat's 'h' rows fall. On the '.'
  // frames channel C has no note, so its level is 0.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reg(song, i, 10), i % 2 == 0 ? 0x8C : 0) << "frame " << i;
}

TEST(SongcTest, ScoreErrorsNameTheirLine) {
  struct Case {
    const char* score;
    int line;
    const char* message;  // part of the expected text
  };
  const Case cases[] = {
      {"instrument i\nend\npattern p i\nA4 Q4\nend\nsong\np - -\nend\n", 4, "'Q4'"},
      {"pattern p nope\nA4\nend\n", 1, "unknown instrument 'nope'"},
      {"pattern p\nA4\nend\n", 2, "no instrument"},
      {"instrument i\n volume 16\nend\n", 2, "outside 0..15"},
      {"instrument i\n wobble 3\nend\n", 2, "unknown instrument setting"},
      {"instrument i\n", 1, "no 'end'"},
      {"instrument i\nend\npattern p i\nA4\nend\nsong\np - q\nend\n", 7, "unknown pattern 'q'"},
      {"drum k 0\npattern d\nk\nend\nsong\nd - -\nend\n", 6, "channel C only"},
      {"drum k 40\n", 1, "outside 0..39"},
      {"bar 4\ninstrument i\nend\npattern p i\nA4:3 |\nend\n", 5, "bar has 3 rows, expected 4"},
      {"instrument i\nend\npattern a i\nA4:3\nend\npattern b i\nA4:2\nend\nsong\na b -\nend\n", 10,
       "do not divide"},
      {"instrument b\n buzz on\nend\npattern p b\nA1\nend\nsong\np p -\nend\n", 5, "one envelope"},
      {"instrument b\n buzz on\nend\npattern p b\nA5\nend\nsong\n- p -\nend\n", 5, "too high"},
      {"instrument i\nend\npattern p i\nC0\nend\nsong\np - -\nend\n", 4, "tone range"},
      {"instrument i\nend\n", 0, "no 'song' block"},
      {"speed 0\n", 1, "outside 1..255"},
      {"speed 200\ninstrument i\nend\npattern p i\nA4:4096\nend\nsong\np - -\np - - x999\nend\n", 9,
       "grows past"},
  };
  for (const Case& c : cases) {
    CompiledSong song;
    ScoreError error;
    ASSERT_FALSE(songc::compileScore(c.score, song, error)) << c.score;
    EXPECT_EQ(error.line, c.line) << c.score << "\n" << error.message;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
  }
}

TEST(SongcTest, CommittedSongIsWhatTheCommittedScoreCompilesTo) {
  std::vector<uint8_t> scoreBytes = readFile("resources/song/quarn.score");
  std::vector<uint8_t> committed = readFile("resources/song.ym");
  ASSERT_FALSE(scoreBytes.empty());
  ASSERT_FALSE(committed.empty());
  // Both files are read relative to the working directory, so the test must run from the directory
  // that holds resources/. The empty checks above catch a wrong directory. Compiling and writing
  // the score must reproduce the committed file byte for byte.
  CompiledSong song = compileOk(std::string(scoreBytes.begin(), scoreBytes.end()));
  EXPECT_TRUE(songc::writeYm2(song) == committed)
      << "resources/song.ym is stale: rebuild it with songc (see resources/song/README.md)";
  // About three and a half minutes at 50 frames a second.
  EXPECT_GE(song.frameCount, 10000);
  // 10,000 to 10,800 frames at 50 a second is 200 to 216 seconds.
  EXPECT_LE(song.frameCount, 10800);
}

#ifdef SONGC_BINARY
// songc run as a program: what it refuses and how it exits.
TEST(SongcTest, ProgramRefusesDirectoriesAndBadUsageWithoutAborting) {
  // The process id in the directory name keeps concurrent runs from sharing one scratch directory.
  const std::string dir = testing::TempDir() + "songc_test_" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  // Runs the binary through the shell with stdin empty and stdout discarded, and captures stderr
  // in a file. It returns the exit code, or -1 when the program ended by a signal such as an
  // abort.
  auto run = [&](const std::string& args, std::string& err) {
    const std::string errFile = dir + "/stderr";
    const int status = std::system((SONGC_BINARY " " + args + " </dev/null >/dev/null 2>" + errFile).c_str());
    std::vector<uint8_t> bytes = readFile(errFile.c_str());
    err.assign(bytes.begin(), bytes.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string err;
  // A directory given as input is refused with exit code 1 and exactly this message. A missing
  // input also exits with 1, behind an "error: " prefix.
  EXPECT_EQ(run("'" + dir + "' -o '" + dir + "/out.ym'", err), 1);
  EXPECT_EQ(err, "error: " + dir + ": is a directory\n");
  EXPECT_EQ(run("'" + dir + "/missing.score' -o '" + dir + "/out.ym'", err), 1);
  EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  // The usage mistakes are no arguments, no -o, and an unknown option; each exits with 2 and
  // prints an error line.
  for (const char* usage : {"", "resources/song/quarn.score", "--bogus resources/song/quarn.score -o x.ym"}) {
    EXPECT_EQ(run(usage, err), 2) << usage;
    EXPECT_EQ(err.rfind("error: ", 0), 0u) << err;
  }
  EXPECT_EQ(run("--version", err), 0);
  // The program itself must write the same bytes as the committed song.
  EXPECT_EQ(run("resources/song/quarn.score -o '" + dir + "/song.ym'", err), 0) << err;
  EXPECT_TRUE(readFile((dir + "/song.ym").c_str()) == readFile("resources/song.ym"));
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}
#endif

}  // namespace
