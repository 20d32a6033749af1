// The C API (quarn.h): handles, refusals with their texts and codes, NULL
// arguments, rendering exactly as the player does, silence where the player
// leaves the buffer alone, information and metadata, length, position,
// seeking, options, lenient loading. The C++ wrapper: cpp_api_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "player/song_player.h"
#include "quarn/quarn.h"
#include "songfile/song_format.h"
#include "tests/song_builder.h"
#include "tools/quarn-pack/lh5_encoder.h"

using namespace songbuild;

namespace {

// Owns one player made at 44100 Hz for the scope of a test, which the sample counts below rely on:
// 735 samples a frame at 60 Hz, 882 at 50 Hz. p is null if creation was refused; the destructor
// still passes it to quarn_player_free, which the next test shows takes null.
struct Handle {
  Handle() : p(quarn_player_new(44100)) {}
  ~Handle() { quarn_player_free(p); }
  quarn_player* p;
};

}  // namespace

// The rates probe both edges: 7999 and 192001 lie one step outside the range, 8000 and 192000 are
// its ends, and 44101 checks that an arbitrary rate inside is taken and not only common ones.
TEST(CApi, NewTakes8000To192000HzAndFreeTakesNull) {
  for (int32_t rate : {0, -44100, 7999, 192001}) EXPECT_EQ(quarn_player_new(rate), nullptr) << rate;
  for (int32_t rate : {8000, 44101, 192000}) {
    quarn_player* player = quarn_player_new(rate);
    EXPECT_NE(player, nullptr) << rate;
    quarn_player_free(player);
  }
  quarn_player_free(nullptr);
  EXPECT_STREQ(quarn_version(), QUARN_VERSION_STRING);
  EXPECT_STREQ(quarn_version(), QUARN_PROJECT_VERSION) << "quarn.h and the installed package agree";
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(QUARN_PROJECT_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  // The number packs major into bits 16 and up, minor into bits 8 to 15 and patch into bits 0 to
  // 7. For example "1.2.3" would give (1 << 16) | (2 << 8) | 3 = 65536 + 512 + 3 = 66051.
  EXPECT_EQ(quarn_version_number(), (major << 16) | (minor << 8) | patch);
  EXPECT_EQ(quarn_version_number(), static_cast<uint32_t>(QUARN_VERSION_NUMBER));
}

// The library reports the range itself, so the test checks the reported ends against
// quarn_player_new: one past either end is refused, the ends themselves are taken.
TEST(CApi, TheReportedRateRangeIsTheOneNewTakes) {
  int32_t low = 0, high = 0;
  quarn_sample_rate_range(&low, &high);
  EXPECT_EQ(low, 8000);
  EXPECT_EQ(high, 192000);
  for (int32_t rate : {low - 1, high + 1}) EXPECT_EQ(quarn_player_new(rate), nullptr) << rate;
  for (int32_t rate : {low, high}) {
    quarn_player* player = quarn_player_new(rate);
    EXPECT_NE(player, nullptr) << rate;
    quarn_player_free(player);
  }
  // Either out-pointer may be null. With a null low pointer the high value is still written, and
  // with both null the call must simply return.
  int32_t onlyHigh = 0;
  quarn_sample_rate_range(nullptr, &onlyHigh);
  EXPECT_EQ(onlyHigh, high);
  quarn_sample_rate_range(nullptr, nullptr);
}

// A refused load drops the song that was loaded before it, sets the last-error text, and a later
// successful load empties that text again.
TEST(CApi, RefusedLoadsLeaveTheirTextAndNoSong) {
  Handle h;
  ASSERT_NE(h.p, nullptr);
  EXPECT_STREQ(quarn_player_last_error(h.p), "") << "nothing refused yet";
  const Bytes song = ym5File(Ym5Song{});
  ASSERT_EQ(quarn_player_load(h.p, song.data(), song.size()), 1);
  const uint8_t ym4[] = {'Y', 'M', '4', '!', 0, 0};
  EXPECT_EQ(quarn_player_load(h.p, ym4, sizeof ym4), 0);
  EXPECT_STREQ(quarn_player_last_error(h.p), "No more YM4! support. Use YM5! format.");
  // The -7 sentinel shows that quarn_player_info writes nothing when it fails. It fails here
  // because the refused YM4! load dropped the earlier song.
  quarn_info info;
  info.frames = -7;
  EXPECT_EQ(quarn_player_info(h.p, &info), 0);
  EXPECT_EQ(info.frames, -7) << "left alone without a song";
  // Null data with a zero size is read as an empty file, so it gets the truncation text, not a
  // text of its own.
  EXPECT_EQ(quarn_player_load(h.p, nullptr, 0), 0);
  EXPECT_STREQ(quarn_player_last_error(h.p), "Truncated YM file !");
  ASSERT_EQ(quarn_player_load(h.p, song.data(), song.size()), 1);
  EXPECT_STREQ(quarn_player_last_error(h.p), "") << "a load that succeeded";
}

TEST(CApi, FilesOver64MegabytesAreRefusedWithTheirOwnText) {
  Handle h;
  // One byte over the limit is refused by size alone, before the signature or the body is looked
  // at.
  Bytes huge(kMaxSongBytes + 1, 0);
  std::memcpy(huge.data(), "YM3!", 4);
  EXPECT_EQ(quarn_player_load(h.p, huge.data(), huge.size()), 0);
  EXPECT_STREQ(quarn_player_last_error(h.p), "File too large !");
  huge.resize(kMaxSongBytes);  // at the limit: a register dump of 4,793,490 frames
  // YM3! dumps store 14 register bytes a frame after the four-byte signature, so at 64 MB the
  // zero-filled body holds (67,108,864 − 4) / 14 = 4,793,490 whole frames and must load.
  EXPECT_EQ(quarn_player_load(h.p, huge.data(), huge.size()), 1) << quarn_player_last_error(h.p);
}

// SongPlayer is used directly as the reference: the C API must give its exact samples. Looping is
// on in both, so all four counts render song audio. The odd counts 1 and 7 check that a call may
// end anywhere, not only at frame edges.
TEST(CApi, RenderGivesThePlayersSamplesAndSilenceForDigiMixSongs) {
  const Bytes file = readFile("resources/song.lha");
  ASSERT_FALSE(file.empty());
  Handle h;
  ASSERT_EQ(quarn_player_load(h.p, file.data(), file.size()), 1);
  quarn_player_set_loop(h.p, 1);
  SongPlayer reference(44100);
  ASSERT_EQ(reference.load(file.data(), file.size()), 1);
  reference.setLoop(1);
  for (int32_t n : {1, 882, 88200, 7}) {
    // got is prefilled with 0x1234 so that any sample the call fails to write shows as a mismatch
    // against the reference.
    std::vector<int16_t> got(n, 0x1234), want(n);
    EXPECT_EQ(quarn_player_render(h.p, got.data(), n), 1);
    reference.render(want.data(), n);
    ASSERT_EQ(got, want) << n;
  }
  int16_t untouched = 0x1234;
  // A count of 0 still reports success for a mono render, yet the buffer must stay untouched.
  EXPECT_EQ(quarn_player_render(h.p, &untouched, 0), 1);
  EXPECT_EQ(untouched, 0x1234) << "count 0 writes nothing";

  MixSong mix;
  mix.blocks = {{0, 3, 1, 8000}};
  mix.samples = {1, 2, 3};
  const Bytes mixFileBytes = mixFile(mix);
  Handle fresh;  // without an earlier song's smoothing tail
  // The mix song renders as all zeros here: the 0x5555 prefill shows the call writes silence into
  // the buffer, not that it leaves it alone.
  ASSERT_EQ(quarn_player_load(fresh.p, mixFileBytes.data(), mixFileBytes.size()), 1);
  std::vector<int16_t> buffer(1000, 0x5555);
  EXPECT_EQ(quarn_player_render(fresh.p, buffer.data(), 1000), 1);
  EXPECT_EQ(buffer, std::vector<int16_t>(1000, 0));

  // After unload, a mono render still returns 1 and fills the buffer with zeros.
  quarn_player_unload(h.p);
  buffer.assign(1000, 0x5555);
  EXPECT_EQ(quarn_player_render(h.p, buffer.data(), 1000), 1);
  EXPECT_EQ(buffer, std::vector<int16_t>(1000, 0)) << "no song: silence";
}

// Mono render returns a flag, while stereo render returns how many stereo frames it produced. With
// 50 samples in the song the calls give 40, then 10 as the song ends, then 0. Each stereo frame
// repeats the mono sample on the left and the right.
TEST(CApi, StereoCarriesTheMonoSampleOnBothSidesAndCountsTheSongsFrames) {
  Ym5Song song;
  song.frameRate = 4410;  // 10 samples a frame, 50 in all
  Handle mono, stereo;
  const Bytes file = ym5File(song);
  ASSERT_EQ(quarn_player_load(mono.p, file.data(), file.size()), 1);
  ASSERT_EQ(quarn_player_load(stereo.p, file.data(), file.size()), 1);
  std::vector<int16_t> m(40), s(80);
  quarn_player_render(mono.p, m.data(), 40);
  EXPECT_EQ(quarn_player_render_stereo(stereo.p, s.data(), 40), 40);
  for (int i = 0; i < 40; ++i) {
    // Stereo frame i sits at indices 2i (left) and 2i+1 (right) of the interleaved buffer.
    ASSERT_EQ(s[2 * i], m[i]) << i;
    ASSERT_EQ(s[2 * i + 1], m[i]) << i;
  }
  EXPECT_EQ(quarn_player_render_stereo(stereo.p, s.data(), 40), 10) << "ends inside this call";
  EXPECT_EQ(quarn_player_render_stereo(stereo.p, s.data(), 40), 0);
}

// At 60 Hz and 44100 Hz a frame lasts 44100 / 60 = 735 samples, so the 5-frame song is 3675
// samples long. drums counts the two drum entries and voices counts the chip's three channels.
TEST(CApi, InfoLengthPositionAndSeekComeFromThePlayer) {
  Ym5Song ym6;
  ym6.signature = "YM6!";
  ym6.clockHz = 1000000;
  ym6.frameRate = 60;
  ym6.loopFrame = 2;
  ym6.name = "Name";
  ym6.drums = {{1, 2}, {3}};
  const Bytes file = ym5File(ym6);
  Handle h;
  ASSERT_EQ(quarn_player_load(h.p, file.data(), file.size()), 1);
  quarn_info info{};
  ASSERT_EQ(quarn_player_info(h.p, &info), 1);
  EXPECT_STREQ(info.title, "Name");
  EXPECT_STREQ(info.author, "Author");
  EXPECT_STREQ(info.format, "YM 6");
  EXPECT_STREQ(info.driver, "YM-Chip driver.");
  EXPECT_EQ(info.song_type, QUARN_SONG_YM6);
  EXPECT_EQ(info.frames, 5);
  EXPECT_EQ(info.frame_rate_hz, 60);
  EXPECT_EQ(info.loop_frame, 2);
  EXPECT_EQ(info.clock_hz, 1000000u);
  EXPECT_EQ(info.drums, 2);
  EXPECT_EQ(info.voices, 3);
  EXPECT_EQ(info.sample_rate_hz, 44100);
  EXPECT_EQ(info.length_samples, 5 * 735);
  EXPECT_EQ(quarn_player_length_samples(h.p), 5 * 735);

  // Position counts rendered samples. The seek target 2 * 735 + 5 = 1475 lies five samples into
  // frame 2, so seeking must be exact to the sample and not round to a frame.
  std::vector<int16_t> buffer(1000);
  quarn_player_render(h.p, buffer.data(), 1000);
  EXPECT_EQ(quarn_player_position_samples(h.p), 1000);
  EXPECT_EQ(quarn_player_seek_samples(h.p, 2 * 735 + 5), 1);
  EXPECT_EQ(quarn_player_position_samples(h.p), 2 * 735 + 5);
  quarn_player_rewind(h.p);
  EXPECT_EQ(quarn_player_position_samples(h.p), 0) << "rewind goes back to the song's start";
  // Without a song a seek is refused and the length is 0.
  quarn_player_unload(h.p);
  EXPECT_EQ(quarn_player_seek_samples(h.p, 10), 0);
  EXPECT_EQ(quarn_player_length_samples(h.p), 0);
}

// top is the highest value each key takes; every range starts at 0. A new player starts in the
// exact profile, where every key reads 0.
TEST(CApi, OptionsTakeKnownKeysWithinTheirRanges) {
  Handle h;
  const struct {
    const char* key;
    int32_t top;
  } keys[] = {{"profile", 1},    {"sinus_sid", 1}, {"sync_buzzer", 1}, {"digimix", 1},
              {"ac_coupled", 1}, {"stereo", 6},    {"separation", 100}, {"lenient", 1},
              {"bandlimited", 1}};
  // "mute" belongs to the listener, not to a profile: it has its own test.
  for (const auto& k : keys) {
    // The -1 sentinel would show if get_option returned 1 without writing the value.
    int32_t value = -1;
    ASSERT_EQ(quarn_player_get_option(h.p, k.key, &value), 1) << k.key;
    EXPECT_EQ(value, 0) << k.key << ": the exact profile";
  }
  // The full profile sets every switch, stereo ABC at 50 %; the exact one clears them.
  ASSERT_EQ(quarn_player_set_option(h.p, "profile", 1), 1);
  for (const auto& k : keys) {
    int32_t value = -1;
    ASSERT_EQ(quarn_player_get_option(h.p, k.key, &value), 1);
    // Under the full profile every listed key reads 1 except separation, which reads 50. stereo,
    // whose range runs to 6, is set to 1.
    EXPECT_EQ(value, k.key == std::string("separation") ? 50 : 1) << k.key;
  }
  ASSERT_EQ(quarn_player_set_option(h.p, "profile", 0), 1);
  for (const auto& k : keys) {
    int32_t value = -1;
    ASSERT_EQ(quarn_player_get_option(h.p, k.key, &value), 1);
    EXPECT_EQ(value, 0) << k.key;
  }
  // Each key takes its top value, and refuses top + 1 and -1. Checking the value after both
  // refusals proves that a refused set leaves the earlier value in place.
  for (const auto& k : keys) {
    int32_t value = -1;
    EXPECT_EQ(quarn_player_set_option(h.p, k.key, k.top), 1) << k.key;
    EXPECT_EQ(quarn_player_set_option(h.p, k.key, k.top + 1), 0) << k.key;
    EXPECT_EQ(quarn_player_set_option(h.p, k.key, -1), 0) << k.key;
    ASSERT_EQ(quarn_player_get_option(h.p, k.key, &value), 1);
    EXPECT_EQ(value, k.top) << k.key << ": a refused value changes nothing";
  }
  // Unknown keys, a null key and a key that differs only in case are refused. A refused get leaves
  // its out-value alone, as the 42 shows.
  int32_t value = 42;
  EXPECT_EQ(quarn_player_set_option(h.p, "volume", 1), 0);
  EXPECT_EQ(quarn_player_set_option(h.p, nullptr, 1), 0);
  EXPECT_EQ(quarn_player_get_option(h.p, "Profile", &value), 0);
  EXPECT_EQ(value, 42);
}

// Each file is built to fail at one check of the loader, and the test pairs the code with the text
// that check sets.
TEST(CApi, EveryKindOfRefusalHasItsCodeBesideItsText) {
  const Bytes ym5 = ym5File(Ym5Song{});
  Bytes otherMarker = ym5;
  // Overwriting the eight bytes after the signature replaces the song's marker while the rest of
  // the YM5 file stays valid.
  std::memcpy(otherMarker.data() + 4, "LeOnArD!", 8);
  Bytes level1 = lhaArchive({lhaEntry(1, "-lh5-", "song.ym", packLh5(ym5.data(), ym5.size()), ym5)});
  Bytes damaged = lhaArchive({lhaEntry(0, "-lh5-", "song.ym", packLh5(ym5.data(), ym5.size()), ym5)});
  // Flipping one bit near the end of the packed data corrupts the stream, so the depacker fails.
  damaged[damaged.size() - 10] ^= 0x40;
  Bytes tooLarge = lhaArchive({lhaEntry(0, "-lh5-", "song.ym", {1, 2, 3}, {})});
  // Bytes 11 to 14 of the level-0 header receive kMaxSongBytes + 1 as a little-endian 32-bit
  // value, least significant byte first (k = 0 takes bits 0 to 7). This is the unpacked size the
  // loader checks before it depacks anything.
  for (int k = 0; k < 4; ++k) tooLarge[11 + k] = static_cast<uint8_t>((kMaxSongBytes + 1) >> (8 * k));
  Bytes truncated = ym5;
  truncated.resize(40);
  VtxSong longText, huge;
  longText.title = std::string(300, 't');
  // An unpacked size of 1 << 30, or 1 GiB, goes far over the 64 MB limit.
  huge.unpackedSize = int64_t{1} << 30;
  const Bytes vtxOtherLayout = vtxHeader(longText);
  const Bytes vtxTooLarge = vtxHeader(huge);
  Bytes psgTooLong = psgFile({});
  // 4800 more two-byte entries, 9,600 bytes in all, make the PSG log longer than the player
  // accepts, as the expected text says.
  for (int i = 0; i < 4800; i++) psgTooLong.insert(psgTooLong.end(), {0xFE, 0xFF});
  const struct {
    const char* name;
    Bytes file;
    int code;
    const char* text;
  } cases[] = {
      {"too large", tooLarge, QUARN_ERROR_TOO_LARGE, "LHARC Unpacked size too large !"},
      {"no signature", Bytes{'R', 'I', 'F', 'F', 0, 0}, QUARN_ERROR_NOT_A_SONG, "Unknow YM format !"},
      {"truncated", truncated, QUARN_ERROR_CORRUPT, "Truncated YM file !"},
      {"damaged archive", damaged, QUARN_ERROR_CORRUPT, "LH5 Depacking Error !"},
      {"YM4!", Bytes{'Y', 'M', '4', '!', 0}, QUARN_ERROR_UNSUPPORTED,
       "No more YM4! support. Use YM5! format."},
      {"another marker", otherMarker, QUARN_ERROR_UNSUPPORTED, "Not a valid YM format !"},
      {"header level 1", level1, QUARN_ERROR_UNSUPPORTED, "LHARC Header must be 0 !"},
  };
  // The other computers' files, read only when lenient.
  const std::remove_cvref_t<decltype(cases[0])> lenientCases[] = {
      {"VTX of another layout", vtxOtherLayout, QUARN_ERROR_UNSUPPORTED,
       "Unknown VTX layout (files older than VTX 2.00 are not read) !"},
      {"VTX header cut", Bytes{'a', 'y', 1, 0, 0, 0}, QUARN_ERROR_CORRUPT, "Truncated VTX file !"},
      {"VTX over 64 MB", vtxTooLarge, QUARN_ERROR_TOO_LARGE, "LHARC Unpacked size too large !"},
      {"PSG too long", psgTooLong, QUARN_ERROR_TOO_LARGE, "PSG song too long !"},
      {"EPSG cut", Bytes{'E', 'P', 'S', 'G', 0x1A, 0}, QUARN_ERROR_CORRUPT, "Truncated PSG file !"},
  };
  Handle h;
  EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_OK);
  // A good load before each case sets the code back to QUARN_OK, so the code checked afterwards
  // comes from that case's own refusal alone.
  for (const auto& c : cases) {
    ASSERT_EQ(quarn_player_load(h.p, ym5.data(), ym5.size()), 1);
    EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_OK) << c.name;
    EXPECT_EQ(quarn_player_load(h.p, c.file.data(), c.file.size()), 0) << c.name;
    EXPECT_EQ(quarn_player_last_error_code(h.p), c.code) << c.name;
    EXPECT_STREQ(quarn_player_last_error(h.p), c.text) << c.name;
  }
  // These formats are refused outright unless the player is lenient. A separate lenient handle
  // makes them reach the later checks whose texts and codes are tested.
  Handle lenient;
  ASSERT_EQ(quarn_player_set_option(lenient.p, "lenient", 1), 1);
  for (const auto& c : lenientCases) {
    EXPECT_EQ(quarn_player_load(lenient.p, c.file.data(), c.file.size()), 0) << c.name;
    EXPECT_EQ(quarn_player_last_error_code(lenient.p), c.code) << c.name;
    EXPECT_STREQ(quarn_player_last_error(lenient.p), c.text) << c.name;
  }

  // Memory that runs out, as the loader's allocations see it.
  const Bytes packed = lhaArchive({lhaEntry(0, "-lh5-", "song.ym", packLh5(ym5.data(), ym5.size()), ym5)});
  // Replacing songAllocate with a function that returns null makes every allocation through it
  // fail during this load. The result is saved and malloc is restored before any check, so the
  // allocator is back in place whatever the checks report.
  songAllocate = [](size_t) -> void* { return nullptr; };
  const int loaded = quarn_player_load(h.p, packed.data(), packed.size());
  songAllocate = std::malloc;
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_ERROR_NO_MEMORY);
  EXPECT_STREQ(quarn_player_last_error(h.p), "MALLOC Failed !");

  // NULL data is refused as 1.0 refused it, with the argument's code.
  EXPECT_EQ(quarn_player_load(h.p, nullptr, 16), 0);
  // Null data with a nonzero size gets the argument code, yet the text stays the truncation text.
  EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(quarn_player_last_error(h.p), "Truncated YM file !");
  // Other calls report a refused argument and leave the load's text alone.
  ASSERT_EQ(quarn_player_load(h.p, ym5.data(), ym5.size()), 1);
  // A refused option sets the argument code but leaves the text of the last load, which was empty
  // because that load succeeded.
  EXPECT_EQ(quarn_player_set_option(h.p, "separation", 101), 0);
  EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(quarn_player_last_error(h.p), "");
  EXPECT_EQ(quarn_player_set_option(h.p, "separation", 100), 1);
  // A successful set_option does not reset the code. Only a load does.
  EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_ERROR_INVALID_ARGUMENT)
      << "only a load clears the code";
}

// Each call given a null player returns its neutral value. last_error gives "" while
// last_error_code gives the argument code, and the unchanged 42 shows get_option wrote nothing.
TEST(CApi, NullArgumentsFailQuietlyWithTheDocumentedValues) {
  const Bytes ym5 = ym5File(Ym5Song{});
  int16_t samples[8] = {};
  int32_t value = 42;
  quarn_info info{};
  // A NULL player: every call.
  EXPECT_EQ(quarn_player_load(nullptr, ym5.data(), ym5.size()), 0);
  quarn_player_unload(nullptr);
  EXPECT_STREQ(quarn_player_last_error(nullptr), "");
  EXPECT_EQ(quarn_player_last_error_code(nullptr), QUARN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quarn_player_render(nullptr, samples, 8), 0);
  EXPECT_EQ(quarn_player_render_stereo(nullptr, samples, 4), 0);
  float floats[8] = {};
  EXPECT_EQ(quarn_player_render_float(nullptr, floats, 8), 0);
  EXPECT_EQ(quarn_player_render_float_stereo(nullptr, floats, 4), 0);
  quarn_player_set_loop(nullptr, 1);
  quarn_player_rewind(nullptr);
  EXPECT_EQ(quarn_player_info(nullptr, &info), 0);
  EXPECT_EQ(quarn_player_get_metadata(nullptr, "title"), nullptr);
  EXPECT_EQ(quarn_player_length_samples(nullptr), 0);
  EXPECT_EQ(quarn_player_position_samples(nullptr), 0);
  EXPECT_EQ(quarn_player_seek_samples(nullptr, 10), 0);
  EXPECT_EQ(quarn_player_set_option(nullptr, "stereo", 1), 0);
  EXPECT_EQ(quarn_player_get_option(nullptr, "stereo", &value), 0);
  EXPECT_EQ(value, 42);

  // NULL buffers, keys and out-pointers on a playing player: nothing rendered.
  Handle h;
  ASSERT_EQ(quarn_player_load(h.p, ym5.data(), ym5.size()), 1);
  // The array's braced initializers run in order, so the calls happen one after another on the
  // same player. get_metadata's pointer is turned into 0 or 1 so it fits the int field.
  const struct {
    const char* name;
    int result;
  } calls[] = {
      {"render", quarn_player_render(h.p, nullptr, 16)},
      {"render_stereo", quarn_player_render_stereo(h.p, nullptr, 16)},
      {"render_float", quarn_player_render_float(h.p, nullptr, 16)},
      {"render_float_stereo", quarn_player_render_float_stereo(h.p, nullptr, 16)},
      {"info", quarn_player_info(h.p, nullptr)},
      {"get_metadata", quarn_player_get_metadata(h.p, nullptr) != nullptr},
      {"set_option", quarn_player_set_option(h.p, nullptr, 1)},
      {"get_option key", quarn_player_get_option(h.p, nullptr, &value)},
      {"get_option value", quarn_player_get_option(h.p, "stereo", nullptr)},
  };
  for (const auto& c : calls) EXPECT_EQ(c.result, 0) << c.name;
  EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_ERROR_INVALID_ARGUMENT);
  // A position of 0 proves that none of the null-buffer renders advanced the song.
  EXPECT_EQ(quarn_player_position_samples(h.p), 0) << "nothing was rendered";
  // A count of 0 or less writes nothing, also into a NULL buffer.
  for (int32_t count : {0, -5}) {
    EXPECT_EQ(quarn_player_render(h.p, nullptr, count), 1);
    EXPECT_EQ(quarn_player_render_stereo(h.p, nullptr, count), 0);
    EXPECT_EQ(quarn_player_render_float(h.p, nullptr, count), 1);
    EXPECT_EQ(quarn_player_render_float_stereo(h.p, nullptr, count), 0);
    samples[0] = 0x1234;
    floats[0] = 9.0f;
    EXPECT_EQ(quarn_player_render(h.p, samples, count), 1);
    EXPECT_EQ(quarn_player_render_stereo(h.p, samples, count), 0);
    EXPECT_EQ(quarn_player_render_float(h.p, floats, count), 1);
    EXPECT_EQ(quarn_player_render_float_stereo(h.p, floats, count), 0);
    EXPECT_EQ(samples[0], 0x1234) << count;
    EXPECT_EQ(floats[0], 9.0f) << count;
  }
  EXPECT_EQ(quarn_player_position_samples(h.p), 0);
}

// Every listed key gives a non-null string. It is "" while no song is loaded, and null only for a
// key the call does not know.
TEST(CApi, MetadataGivesInfosTextsAndTheMarkerByKey) {
  Ym5Song ym6;
  ym6.signature = "YM6!";
  ym6.name = "Title \xe9";
  ym6.author = "Someone";
  ym6.comment = "";
  const Bytes file = ym5File(ym6);
  Handle h;
  const char* keys[] = {"title", "author", "comment", "format", "driver", "marker",
                        "archive_member", "year", "program", "editor", "chip"};
  for (const char* key : keys) {
    ASSERT_NE(quarn_player_get_metadata(h.p, key), nullptr) << key;
    EXPECT_STREQ(quarn_player_get_metadata(h.p, key), "") << key << ": no song";
  }
  // For the five keys that quarn_info also carries, the metadata call must return the same text as
  // the info struct.
  ASSERT_EQ(quarn_player_load(h.p, file.data(), file.size()), 1);
  quarn_info info{};
  ASSERT_EQ(quarn_player_info(h.p, &info), 1);
  const struct {
    const char* key;
    const char* fromInfo;
  } same[] = {{"title", info.title},   {"author", info.author}, {"comment", info.comment},
              {"format", info.format}, {"driver", info.driver}};
  for (const auto& s : same) {
    EXPECT_STREQ(quarn_player_get_metadata(h.p, s.key), s.fromInfo) << s.key;
  }
  // The title's non-ASCII byte comes back byte for byte. "marker" gives the eight bytes stored
  // after the signature, and "archive_member" is "" because the file is not packed.
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "title"), "Title \xe9");
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "marker"), "VaNtRiX!");
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "archive_member"), "");
  // Keys must match exactly, so a different case or a shortened key gives null.
  EXPECT_EQ(quarn_player_get_metadata(h.p, "Title"), nullptr);
  EXPECT_EQ(quarn_player_get_metadata(h.p, "titl"), nullptr);

  // The built-in song: a packed register dump, which has no marker.
  const Bytes builtIn = readFile("resources/song.lha");
  // Loading a second song replaces the first song's texts. The built-in archive has no marker, so
  // that key becomes "".
  ASSERT_EQ(quarn_player_load(h.p, builtIn.data(), builtIn.size()), 1);
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "marker"), "");
  // It names no author: the key says none, quarn_info keeps 1.0's stand-in.
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "author"), "");
  // Here info.author is not empty although the "author" key gives "". This packed file also gives
  // a non-empty archive member name.
  ASSERT_EQ(quarn_player_info(h.p, &info), 1);
  EXPECT_STREQ(info.author, "Unkonwn");
  EXPECT_STRNE(quarn_player_get_metadata(h.p, "archive_member"), "");

  // The lists name every key the calls take, and only those.
  std::string listed = quarn_metadata_keys();
  std::string joined;
  for (const char* key : keys) joined += std::string(joined.empty() ? "" : ";") + key;
  EXPECT_EQ(listed, joined);
  std::string options = quarn_option_keys();
  size_t start = 0;
  int count = 0;
  // The loop runs while start <= size so the key after the last ';' is read too. For "a;b": start
  // 0 finds ';' at 1 and reads "a", start 2 finds none so end becomes 3 and it reads "b", then
  // start 4 ends the loop.
  while (start <= options.size()) {
    const size_t end = std::min(options.find(';', start), options.size());
    const std::string key = options.substr(start, end - start);
    int32_t value = -1;
    EXPECT_EQ(quarn_player_get_option(h.p, key.c_str(), &value), 1) << key;
    ++count;
    start = end + 1;
  }
  EXPECT_GE(count, 8);
  // "profile;" shows that profile is listed and is not the last key.
  EXPECT_NE(options.find("profile;"), std::string::npos);
  EXPECT_NE(options.find("lenient"), std::string::npos);
}

// Under lenient loading each format reports its own texts. Keys a format does not store come back
// as "".
TEST(CApi, OtherComputersSongsGiveTheirTextsYearAndChipByKey) {
  VtxSong vtx;
  vtx.title = "Tune";
  vtx.author = "Someone";
  vtx.program = "Game";
  vtx.editor = "Tracker";
  vtx.comment = "Note";
  vtx.year = 1991;
  Bytes vtxAy = vtxHeader(vtx);
  const Bytes payload = vtxPayload(vtx);
  putBytes(vtxAy, packLh5(payload.data(), payload.size()));
  Bytes vtxYm = vtxAy;
  // Only the first two bytes differ between the VTX files: "ym" instead of "ay" changes the
  // reported chip from ay-3-8910 to ym2149.
  vtxYm[0] = 'y';
  vtxYm[1] = 'm';
  Bytes vtxNoYear = vtxAy;
  // With bytes 10 and 11 cleared the year reads 0, and a year of 0 is reported as "" rather than
  // "0".
  vtxNoYear[10] = vtxNoYear[11] = 0;
  const Bytes psg = psgFile({0, 1, 0xFF});
  const Bytes ym5 = ym5File(Ym5Song{});
  TrackerSong tracker;
  tracker.samples = {{{1, 2, 3}, 0}};
  tracker.frames = {voiceBytes(0, 63, 1000)};
  const struct {
    const char* name;
    Bytes file;
    int32_t songType;
    const char* title, *program, *editor, *year, *chip;
  } cases[] = {
      {"VTX ay", vtxAy, QUARN_SONG_VTX, "Tune", "Game", "Tracker", "1991", "ay-3-8910"},
      {"VTX ym", vtxYm, QUARN_SONG_VTX, "Tune", "Game", "Tracker", "1991", "ym2149"},
      {"VTX of year 0", vtxNoYear, QUARN_SONG_VTX, "Tune", "Game", "Tracker", "", "ay-3-8910"},
      {"PSG", psg, QUARN_SONG_PSG, "", "", "", "", "ay-3-8910"},
      {"YM5!", ym5, QUARN_SONG_YM5, "Song", "", "", "", "ym2149"},
      {"tracker", trackerFile(tracker), QUARN_SONG_TRACKER, "Tune", "", "", "", ""},
  };
  Handle h;
  ASSERT_EQ(quarn_player_set_option(h.p, "lenient", 1), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(quarn_player_load(h.p, c.file.data(), c.file.size()), 1) << quarn_player_last_error(h.p);
    quarn_info info{};
    ASSERT_EQ(quarn_player_info(h.p, &info), 1);
    EXPECT_EQ(info.song_type, c.songType);
    EXPECT_STREQ(quarn_player_get_metadata(h.p, "title"), c.title);
    EXPECT_STREQ(quarn_player_get_metadata(h.p, "program"), c.program);
    EXPECT_STREQ(quarn_player_get_metadata(h.p, "editor"), c.editor);
    EXPECT_STREQ(quarn_player_get_metadata(h.p, "year"), c.year);
    EXPECT_STREQ(quarn_player_get_metadata(h.p, "chip"), c.chip);
  }
  // After unload, the year and chip keys fall back to "" like the other texts.
  quarn_player_unload(h.p);
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "year"), "");
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "chip"), "");
}

namespace {

// What a player in the given profile makes of a file: the samples of its
// first 4 seconds in stereo, or the refusal's text.
struct Outcome {
  // Holds the interleaved stereo samples, empty when the load was refused.
  std::vector<int16_t> samples;
  // Holds the last-error text when the load was refused, and stays "" after a successful load.
  std::string error;
  // Holds the "marker" metadata of the loaded song.
  std::string marker;
};

// The profile is set before lenient because setting a profile overwrites the lenient switch, as
// the options test shows. A lenient of -1 keeps the value the profile gives.
Outcome play(const Bytes& file, int32_t profile, int32_t lenient = -1) {
  Handle h;
  Outcome o;
  EXPECT_EQ(quarn_player_set_option(h.p, "profile", profile), 1);
  if (lenient >= 0) {
    EXPECT_EQ(quarn_player_set_option(h.p, "lenient", lenient), 1);
  }
  if (!quarn_player_load(h.p, file.data(), file.size())) {
    o.error = quarn_player_last_error(h.p);
    return o;
  }
  o.marker = quarn_player_get_metadata(h.p, "marker");
  // Four seconds of stereo at 44100 Hz is 176,400 stereo frames, or 352,800 values. Looping is on
  // so that a short song still fills the buffer.
  o.samples.assign(2 * 4 * 44100, 0);
  quarn_player_set_loop(h.p, 1);
  quarn_player_render_stereo(h.p, o.samples.data(), 4 * 44100);
  return o;
}

}  // namespace

// The full profile's lenient switch makes these files play with exactly the plain file's samples,
// while the exact profile refuses each one with the text given here.
TEST(CApi, LenientLoadingPlaysWhatOtherWritersStoreAndExactRefusesIt) {
  Ym5Song song;
  song.signature = "YM6!";
  song.drums = {{0x10, 0x80, 0xF0, 0x40}};
  song.frames = patternFrames(200, 16);
  const Bytes plain = ym5File(song);
  const Bytes packed = packLh5(plain.data(), plain.size());
  Bytes otherMarker = plain;
  std::memcpy(otherMarker.data() + 4, "LeOnArD!", 8);
  const Bytes readme = {'h', 'e', 'l', 'l', 'o', '\n'};
  const struct {
    const char* name;
    Bytes file;
    const char* exactError;
  } cases[] = {
      {"level 1", lhaArchive({lhaEntry(1, "-lh5-", "song.ym", packed, plain)}), "LHARC Header must be 0 !"},
      {"level 2", lhaArchive({lhaEntry(2, "-lh5-", "song.ym", packed, plain)}), "LHARC Header must be 0 !"},
      {"-lh0-", lhaArchive({lhaEntry(0, "-lh0-", "song.ym", plain, plain)}), "Unknow YM format !"},
      {"level-2 -lh0- after a text member",
       lhaArchive({lhaEntry(2, "-lh0-", "readme.txt", readme, readme), lhaEntry(2, "-lh0-", "song.ym", plain, plain)}),
       "Unknow YM format !"},
      {"another marker", otherMarker, "Not a valid YM format !"},
  };
  const Outcome reference = play(plain, 1);
  ASSERT_EQ(reference.error, "");
  for (const auto& c : cases) {
    const Outcome full = play(c.file, 1);
    EXPECT_EQ(full.error, "") << c.name;
    EXPECT_TRUE(full.samples == reference.samples) << c.name << ": the plain file's samples";
    // With the full profile but lenient switched off, each file is refused again. This shows that
    // acceptance comes from the lenient switch alone and not from the rest of the profile.
    EXPECT_EQ(play(c.file, 0).error, c.exactError) << c.name;
    // Lenient on its own, in the exact sound.
    EXPECT_EQ(play(c.file, 0, 1).error, "") << c.name;
    EXPECT_EQ(play(c.file, 1, 0).error, c.exactError) << c.name;
  }
  // Under lenient loading the song keeps its own marker, not one put in its place.
  EXPECT_EQ(play(otherMarker, 1).marker, "LeOnArD!");
}

// Mono render returns 1 while anything is rendered, and stereo render returns the number of stereo
// frames. Both must return 0 once the song has ended.
TEST(CApi, EveryRenderCallIsNonzeroWhileItRendersSomeOfTheSongAndZeroAfter) {
  Ym5Song song;
  song.frameRate = 4410;  // 10 samples a frame, 50 in all
  const Bytes file = ym5File(song);
  for (int32_t profile : {0, 1}) {
    for (bool stereo : {false, true}) {
      SCOPED_TRACE(testing::Message() << "profile " << profile << (stereo ? " stereo" : " mono"));
      Handle h;
      ASSERT_EQ(quarn_player_set_option(h.p, "profile", profile), 1);
      std::vector<int16_t> buffer(2 * 40);
      const auto render = [&](int32_t n) {
        return stereo ? quarn_player_render_stereo(h.p, buffer.data(), n)
                      : quarn_player_render(h.p, buffer.data(), n);
      };
      // Without a song a stereo render still counts the 40 silent stereo frames it wrote, and a
      // mono render returns 1.
      EXPECT_EQ(render(40), stereo ? 40 : 1) << "without a song";
      ASSERT_EQ(quarn_player_load(h.p, file.data(), file.size()), 1);
      const int64_t length = quarn_player_length_samples(h.p);
      ASSERT_GT(length, 0);
      ASSERT_LT(length, 80);
      EXPECT_EQ(render(40), stereo ? 40 : 1);
      // The length is between 40 and 80, so the second call of 40 crosses the end. With 50 samples
      // it renders 10, and stereo reports exactly length − 40.
      const int32_t rest = render(40);
      EXPECT_NE(rest, 0) << "the song ends inside this call";
      if (stereo) {
        EXPECT_EQ(rest, length - 40);
      }
      EXPECT_EQ(render(40), 0) << "the song had ended";
      // Once the song has ended even a count of 0 returns 0, while a count of 0 during playback
      // returns 1 for mono.
      EXPECT_EQ(render(0), 0);
    }
  }
}

namespace {

// Builds a 10-frame YM6 song whose title tells which member was loaded.
Bytes titledSong(const std::string& title) {
  Ym5Song song;
  song.signature = "YM6!";
  song.name = title;
  song.frames = patternFrames(10, 16);
  return ym5File(song);
}

// Makes a level-0 -lh5- member that holds the song packed under the given name.
LhaMember packedMember(const std::string& name, const Bytes& plain) {
  return lhaEntry(0, "-lh5-", name, packLh5(plain.data(), plain.size()), plain);
}

// Collects names for indices 0 to count − 1, the only ones that give a name.
std::vector<std::string> memberNames(quarn_player* p) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < quarn_player_member_count(p); i++) names.push_back(quarn_player_member_name(p, i));
  return names;
}

}  // namespace

// The archive stores readme.txt first and the songs after it. Member indices count song members
// only, so index 0 is a.ym and index 1 is b.ym.
TEST(CApi, EverySongMemberOfAnArchiveIsListedAndLoadsByItsNumber) {
  const Bytes readme = {'h', 'e', 'l', 'l', 'o', '\n'};
  const Bytes a = titledSong("A"), b = titledSong("B");
  const Bytes archive = lhaArchive({lhaEntry(0, "-lh0-", "readme.txt", readme, readme), packedMember("a.ym", a),
                                    packedMember("b.ym", b)});
  Handle h;
  // Read strictly, the first member is the archive's song, and it is none.
  EXPECT_EQ(quarn_player_load(h.p, archive.data(), archive.size()), 0);
  // A refused load lists no members.
  EXPECT_EQ(quarn_player_member_count(h.p), 0);
  const struct {
    int32_t lenient;
    int32_t index;
    const char* title;  // nullptr: refused
    int code;
    const char* error;
  } cases[] = {
      {0, 0, "A", QUARN_OK, ""},
      {0, 1, "B", QUARN_OK, ""},
      {1, 1, "B", QUARN_OK, ""},
      {0, 2, nullptr, QUARN_ERROR_INVALID_ARGUMENT, "LHARC Member not found !"},
      {0, -1, nullptr, QUARN_ERROR_INVALID_ARGUMENT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lenient) + " " + std::to_string(c.index));
    ASSERT_EQ(quarn_player_set_option(h.p, "lenient", c.lenient), 1);
    // Loading a first makes the member count 2 only if the member load itself worked, and 0 if a
    // refusal dropped the song.
    ASSERT_EQ(quarn_player_load(h.p, a.data(), a.size()), 1);  // a song that a refusal must drop
    // Index 2 is past the last song and gets the not-found text. Index -1 is refused as an
    // argument with no text at all.
    EXPECT_EQ(quarn_player_load_member(h.p, archive.data(), archive.size(), c.index), c.title ? 1 : 0);
    EXPECT_EQ(quarn_player_last_error_code(h.p), c.code);
    EXPECT_STREQ(quarn_player_last_error(h.p), c.error);
    if (!c.title) {
      EXPECT_EQ(quarn_player_member_count(h.p), 0) << "no song is left";
      continue;
    }
    EXPECT_STREQ(quarn_player_get_metadata(h.p, "title"), c.title);
    EXPECT_EQ(std::string(quarn_player_get_metadata(h.p, "archive_member")), std::string(c.title == std::string("A") ? "a.ym" : "b.ym"));
    EXPECT_EQ(memberNames(h.p), (std::vector<std::string>{"a.ym", "b.ym"}));
    EXPECT_EQ(quarn_player_member_name(h.p, 2), nullptr);
    EXPECT_EQ(quarn_player_member_name(h.p, -1), nullptr);
  }
  // Read leniently, a plain load takes the first song member.
  ASSERT_EQ(quarn_player_set_option(h.p, "lenient", 1), 1);
  // Under lenient loading a plain load skips readme.txt and takes a.ym, the first song member.
  ASSERT_EQ(quarn_player_load(h.p, archive.data(), archive.size()), 1);
  EXPECT_STREQ(quarn_player_get_metadata(h.p, "archive_member"), "a.ym");

  // A file that is not packed is member 0 of itself and lists none.
  ASSERT_EQ(quarn_player_load_member(h.p, b.data(), b.size(), 0), 1);
  EXPECT_EQ(quarn_player_member_count(h.p), 0);
  EXPECT_EQ(quarn_player_member_name(h.p, 0), nullptr);
  EXPECT_EQ(quarn_player_load_member(h.p, b.data(), b.size(), 1), 0);
  EXPECT_EQ(quarn_player_load_member(nullptr, b.data(), b.size(), 0), 0);

  // The built-in song is an archive of one.
  const Bytes builtIn = readFile("resources/song.lha");
  ASSERT_EQ(quarn_player_load(h.p, builtIn.data(), builtIn.size()), 1);
  ASSERT_EQ(quarn_player_member_count(h.p), 1);
  // The single member's name matches the "archive_member" metadata.
  EXPECT_STREQ(quarn_player_member_name(h.p, 0), quarn_player_get_metadata(h.p, "archive_member"));

  // A damaged member ends the list: the songs before it still play.
  LhaMember broken = packedMember("c.ym", b);
  // Flipping bits in the middle of c.ym's packed data makes it fail to unpack, so the member list
  // stops at it and b.ym after it is never listed.
  broken.data[broken.data.size() / 2] ^= 0x55;
  const Bytes damaged = lhaArchive({packedMember("a.ym", a), broken, packedMember("b.ym", b)});
  ASSERT_EQ(quarn_player_load(h.p, damaged.data(), damaged.size()), 1);
  EXPECT_EQ(memberNames(h.p), std::vector<std::string>{"a.ym"});
  // Index 1 would be the damaged member, so the refusal is a corrupt-data code rather than
  // not-found.
  EXPECT_EQ(quarn_player_load_member(h.p, damaged.data(), damaged.size(), 1), 0);
  EXPECT_EQ(quarn_player_last_error_code(h.p), QUARN_ERROR_CORRUPT);
}

// Each pair of players gets the same calls, so float and 16-bit outputs can be compared sample by
// sample and their return values call by call.
TEST(CApi, FloatIsThe16BitOutputWithinOneStepWithTheSameReturns) {
  const Bytes file = readFile("resources/song.lha");
  ASSERT_FALSE(file.empty());
  for (int32_t profile : {0, 1}) {
    for (bool stereo : {false, true}) {
      Handle s16, f32;
      for (quarn_player* p : {s16.p, f32.p}) {
        ASSERT_EQ(quarn_player_set_option(p, "profile", profile), 1);
        ASSERT_EQ(quarn_player_load(p, file.data(), file.size()), 1);
      }
      // Past the end as well, where the returns say the song is over.
      const int64_t length = quarn_player_length_samples(s16.p);
      // Starting 3000 samples before the end, the counts add up to 1 + 1500 + 7 = 1508, then 4008
      // after the 2500-sample call. That call crosses the end, and the last call of 100 lies
      // wholly past it.
      ASSERT_EQ(quarn_player_seek_samples(s16.p, length - 3000), 1);
      ASSERT_EQ(quarn_player_seek_samples(f32.p, length - 3000), 1);
      for (int32_t n : {1, 1500, 7, 2500, 100}) {
        const int32_t values = stereo ? 2 * n : n;
        std::vector<int16_t> want(values);
        // The 9.0f prefill would scale to 32767 against a 16-bit sample, so any value the float
        // call leaves unwritten fails the check.
        std::vector<float> got(values, 9.0f);
        if (stereo) {
          ASSERT_EQ(quarn_player_render_float_stereo(f32.p, got.data(), n),
                    quarn_player_render_stereo(s16.p, want.data(), n));
        } else {
          ASSERT_EQ(quarn_player_render_float(f32.p, got.data(), n),
                    quarn_player_render(s16.p, want.data(), n));
        }
        for (int32_t k = 0; k < values; ++k) {
          // Each float is scaled by 32768 and clamped to the int16 range before rounding, so for
          // example 0.5f becomes 16384 and must lie within 1 of the 16-bit sample.
          const long rounded = std::lround(std::clamp(got[k] * 32768.0f, -32768.0f, 32767.0f));
          ASSERT_LE(std::abs(rounded - want[k]), 1)
              << "profile " << profile << (stereo ? " stereo" : " mono") << ", sample " << k;
        }
      }
    }
  }
}

namespace {

// Tones of three pitches on A, B and C, all at full volume.
Bytes threeToneSong() {
  // Twenty frames give the three tone channels three different periods (registers 0, 2 and 4) at
  // volume 15. Register 13 is 0xFF in every frame, as in onceWrittenEnvelope, where only frame 0
  // writes the envelope.
  Ym5Song song;
  song.frames.clear();
  for (int k = 0; k < 20; ++k) {
    Bytes frame(16, 0);
    frame[0] = 90;    // A
    frame[2] = 140;   // B
    frame[4] = 230;   // C
    frame[7] = 0x38;  // tones on, noise off
    frame[8] = frame[9] = frame[10] = 15;
    frame[13] = 0xFF;
    song.frames.push_back(frame);
  }
  return ym5File(song);
}

// The mask is set before the load and must hold through it. The samples are widened to int32 so
// that the sums and differences in the callers cannot overflow int16.
std::vector<int32_t> renderMuted(const Bytes& file, int32_t mask, int32_t count) {
  Handle h;
  EXPECT_EQ(quarn_player_set_option(h.p, "mute", mask), 1);
  EXPECT_EQ(quarn_player_load(h.p, file.data(), file.size()), 1);
  std::vector<int16_t> samples(count);
  quarn_player_render(h.p, samples.data(), count);
  return {samples.begin(), samples.end()};
}

}  // namespace

// Mask bit c mutes channel c. The all-muted render is the baseline, and each alone[c] keeps only
// channel c sounding, with mask 7 minus bit c.
TEST(CApi, MuteSilencesEachChosenChannelAndNoOther) {
  const Bytes file = threeToneSong();
  constexpr int32_t kCount = 4000;
  const std::vector<int32_t> none = renderMuted(file, 7, kCount);
  std::vector<int32_t> alone[3];
  for (int32_t c = 0; c < 3; ++c) alone[c] = renderMuted(file, 7 & ~(1 << c), kCount);
  // Every mask is the sum of the channels it leaves, over the silence of all
  // muted (the smoothing rounds each render on its own: within 2).
  for (int32_t mask = 0; mask < 8; ++mask) {
    const std::vector<int32_t> got = renderMuted(file, mask, kCount);
    for (int32_t k = 0; k < kCount; ++k) {
      int32_t want = none[k];
      for (int32_t c = 0; c < 3; ++c) {
        // For each channel the mask leaves on, its contribution over the baseline is added. For
        // mask 2, only B is muted, so want = none + (alone[0] − none) + (alone[2] − none).
        if (!(mask >> c & 1)) want += alone[c][k] - none[k];
      }
      ASSERT_NEAR(got[k], want, 2) << "mask " << mask << ", sample " << k;
    }
  }
  for (int32_t c = 0; c < 3; ++c) {
    EXPECT_NE(alone[c], none) << "channel " << c << " sounds on its own";
  }
}

// Mask 5 mutes A and C for 1777 samples. Since muted channels keep running, after unmuting the
// output matches a player that was never muted.
TEST(CApi, MutedVoicesPlayOnAndTheMaskOutlivesAProfileChange) {
  const Bytes file = threeToneSong();
  Handle once, muted;
  for (quarn_player* p : {once.p, muted.p}) ASSERT_EQ(quarn_player_load(p, file.data(), file.size()), 1);
  std::vector<int16_t> a(3000), b(3000);
  quarn_player_render(once.p, a.data(), 1777);
  ASSERT_EQ(quarn_player_set_option(muted.p, "mute", 5), 1);
  quarn_player_render(muted.p, b.data(), 1777);
  ASSERT_EQ(quarn_player_set_option(muted.p, "mute", 0), 1);
  quarn_player_render(once.p, a.data(), 3000);
  quarn_player_render(muted.p, b.data(), 3000);
  // Past the two smoothing stages' four samples of memory the unmuted
  // channels are in step.
  EXPECT_TRUE(std::equal(a.begin() + 4, a.end(), b.begin() + 4));

  // The mute mask is not part of a profile, so a profile change must leave 6 in place.
  int32_t value = 0;
  ASSERT_EQ(quarn_player_set_option(muted.p, "mute", 6), 1);
  ASSERT_EQ(quarn_player_set_option(muted.p, "profile", 1), 1);
  ASSERT_EQ(quarn_player_get_option(muted.p, "mute", &value), 1);
  EXPECT_EQ(value, 6);
}

// For tracker songs the mute mask bits are voice numbers: mask 2 mutes voice 1 and leaves the
// first voice, mask 1 leaves the second. Their contributions must add up exactly, with no
// tolerance.
TEST(CApi, MuteSilencesTrackerVoicesByNumber) {
  TrackerSong song;
  song.voiceCount = 2;
  // The ramp steps by 5, wrapping modulo 256, so the sample is never silent.
  Bytes ramp(400);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i * 5);
  song.samples = {{ramp, 0}};
  song.frames = {Bytes{}, Bytes{}, Bytes{}};
  for (Bytes& frame : song.frames) {
    putBytes(frame, voiceBytes(0, 0x40 | 63, 11025));
    putBytes(frame, voiceBytes(0, 0x40 | 40, 30000));
  }
  const Bytes file = trackerFile(song);
  const std::vector<int32_t> both = renderMuted(file, 0, 2000);
  const std::vector<int32_t> first = renderMuted(file, 2, 2000);
  const std::vector<int32_t> second = renderMuted(file, 1, 2000);
  const std::vector<int32_t> none = renderMuted(file, 3, 2000);
  EXPECT_NE(first, none);
  EXPECT_NE(second, none);
  for (int32_t k = 0; k < 2000; ++k) {
    ASSERT_EQ(both[k] - none[k], (first[k] - none[k]) + (second[k] - none[k])) << k;
  }
}

// Strict and lenient detection may answer differently. Every answer that names a song, other than
// YM4!, is then checked to load under the same leniency.
TEST(CApi, DetectionTellsTheFormatALoadDispatchesOn) {
  const Bytes ym6 = ym5File([] {
    Ym5Song s;
    s.signature = "YM6!";
    return s;
  }());
  const Bytes packed = packLh5(ym6.data(), ym6.size());
  const Bytes readme = {'h', 'e', 'l', 'l', 'o', '\n'};
  const Bytes readmePacked = packLh5(readme.data(), readme.size());
  TrackerSong tracker;
  tracker.frames = {voiceBytes(0, 0x3F, 0x100)};
  tracker.samples = {{Bytes(16, 0x80)}};
  MixSong mix;
  mix.samples = Bytes(64, 0x80);
  mix.blocks = {{0, 64, 1, 8000}};
  // Copies the YM6 file and swaps only its four-byte signature, so the file differs from the YM6
  // case in nothing else.
  const auto withSignature = [&](const char* signature) {
    Bytes file = ym6;
    std::memcpy(file.data(), signature, 4);
    return file;
  };
  const int32_t kLh = QUARN_FORMAT_PACKED;
  VtxSong vtx;
  Bytes vtxSong = vtxHeader(vtx);
  const Bytes vtxFrames = vtxPayload(vtx);
  putBytes(vtxSong, packLh5(vtxFrames.data(), vtxFrames.size()));
  const Bytes psgSong = psgFile(psgLog(patternFrames(4, 14)));
  const Bytes epsgSong = {'E', 'P', 'S', 'G', 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  const struct {
    const char* name;
    Bytes file;
    int32_t strict, lenient;
  } cases[] = {
      {"YM2!", registerDump("YM2!", patternFrames(4, 14)), QUARN_FORMAT_YM2, QUARN_FORMAT_YM2},
      {"YM3!", registerDump("YM3!", patternFrames(4, 14)), QUARN_FORMAT_YM3, QUARN_FORMAT_YM3},
      {"YM3b", registerDump("YM3b", patternFrames(4, 14), 1), QUARN_FORMAT_YM3B, QUARN_FORMAT_YM3B},
      {"YM4! is known, though refused", withSignature("YM4!"), QUARN_FORMAT_YM4, QUARN_FORMAT_YM4},
      {"YM5!", withSignature("YM5!"), QUARN_FORMAT_YM5, QUARN_FORMAT_YM5},
      {"YM6!", ym6, QUARN_FORMAT_YM6, QUARN_FORMAT_YM6},
      {"YMT1", trackerFile(tracker), QUARN_FORMAT_YMT1, QUARN_FORMAT_YMT1},
      {"YMT2", [&] { TrackerSong t = tracker; t.signature = "YMT2"; return trackerFile(t); }(),
       QUARN_FORMAT_YMT2, QUARN_FORMAT_YMT2},
      {"MIX1", mixFile(mix), QUARN_FORMAT_MIX1, QUARN_FORMAT_MIX1},
      {"a damaged song is still its format", Bytes(ym6.begin(), ym6.begin() + 10), QUARN_FORMAT_YM6,
       QUARN_FORMAT_YM6},
      {"level-0 -lh5- archive", lhaArchive({lhaEntry(0, "-lh5-", "song.ym", packed, ym6)}),
       QUARN_FORMAT_YM6 | kLh, QUARN_FORMAT_YM6 | kLh},
      {"level-2 archive", lhaArchive({lhaEntry(2, "-lh5-", "song.ym", packed, ym6)}), QUARN_FORMAT_NONE,
       QUARN_FORMAT_YM6 | kLh},
      {"-lh0- member", lhaArchive({lhaEntry(0, "-lh0-", "song.ym", ym6, ym6)}), QUARN_FORMAT_NONE,
       QUARN_FORMAT_YM6 | kLh},
      {"the song as a second member",
       lhaArchive({lhaEntry(0, "-lh5-", "readme.txt", readmePacked, readme),
                   lhaEntry(0, "-lh5-", "song.ym", packed, ym6)}),
       QUARN_FORMAT_NONE, QUARN_FORMAT_YM6 | kLh},
      {"an archive without a song", lhaArchive({lhaEntry(0, "-lh5-", "readme.txt", readmePacked, readme)}),
       QUARN_FORMAT_NONE, QUARN_FORMAT_MORE_DATA},
      {"VTX, read only when lenient", vtxSong, QUARN_FORMAT_NONE, QUARN_FORMAT_VTX},
      {"PSG", psgSong, QUARN_FORMAT_NONE, QUARN_FORMAT_PSG},
      {"EPSG", epsgSong, QUARN_FORMAT_NONE, QUARN_FORMAT_PSG},
      {"PSG packed", lhaArchive({lhaEntry(0, "-lh5-", "tune.psg", packLh5(psgSong.data(), psgSong.size()), psgSong)}),
       QUARN_FORMAT_NONE, QUARN_FORMAT_PSG | kLh},
      {"no signature", readme, QUARN_FORMAT_NONE, QUARN_FORMAT_NONE},
      {"three bytes", Bytes{'Y', 'M', '6'}, QUARN_FORMAT_NONE, QUARN_FORMAT_NONE},
      {"empty", Bytes{}, QUARN_FORMAT_NONE, QUARN_FORMAT_NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarn_detect_format(c.file.data(), c.file.size(), 0), c.strict) << c.name;
    EXPECT_EQ(quarn_detect_format(c.file.data(), c.file.size(), 1), c.lenient) << c.name;
    // What is detected as a song other than YM4! loads.
    for (int lenient : {0, 1}) {
      const int32_t format = lenient ? c.lenient : c.strict;
      // Skipped are answers that are not positive, the YM4! signature (compared on the low byte,
      // without the packed flag) and files under 20 bytes such as the cut YM6 case.
      if (format <= 0 || (format & 0xFF) == QUARN_FORMAT_YM4 || c.file.size() < 20) continue;
      Handle h;
      quarn_player_set_option(h.p, "lenient", lenient);
      EXPECT_EQ(quarn_player_load(h.p, c.file.data(), c.file.size()), 1) << c.name << " lenient " << lenient;
      // The archive_member key is non-empty exactly when detection reported the packed flag.
      EXPECT_EQ(std::string(quarn_player_get_metadata(h.p, "archive_member")).empty(),
                (format & kLh) == 0)
          << c.name;
    }
  }
  // Null data is never a song, whatever size is passed.
  EXPECT_EQ(quarn_detect_format(nullptr, 100, 1), QUARN_FORMAT_NONE);
  // The size passed is far larger than ym6 really is, so answering without reading is what keeps
  // this call inside the buffer.
  EXPECT_EQ(quarn_detect_format(ym6.data(), QUARN_MAX_FILE_BYTES + 1, 1), QUARN_FORMAT_NONE)
      << "more than any load takes, refused before anything is read";
}

// Any prefix of an archive must give either MORE_DATA or the whole archive's answer, never a
// different format.
TEST(CApi, DetectionOnAPrefixOfAnArchiveAsksForMoreButNeverAnswersWrong) {
  Ym5Song song;
  song.frames = patternFrames(300, 16);
  const Bytes ym5 = ym5File(song);
  const Bytes packed = packLh5(ym5.data(), ym5.size());
  const Bytes readme(500, 'x');
  const Bytes readmePacked = packLh5(readme.data(), readme.size());
  const Bytes archives[] = {
      lhaArchive({lhaEntry(0, "-lh5-", "song.ym", packed, ym5)}),
      lhaArchive({lhaEntry(1, "-lh5-", "readme.txt", readmePacked, readme),
                  lhaEntry(2, "-lh5-", "song.ym", packed, ym5)}),
  };
  for (const Bytes& archive : archives) {
    const int32_t whole = quarn_detect_format(archive.data(), archive.size(), 1);
    ASSERT_EQ(whole, QUARN_FORMAT_YM5 | QUARN_FORMAT_PACKED);
    // Prefix sizes run 3, 10, 17 and so on in steps of 7 up to the archive's size, so they land at
    // many points inside the headers and the packed data.
    for (size_t size = 3; size < archive.size(); size += 7) {
      const int32_t got = quarn_detect_format(archive.data(), size, 1);
      EXPECT_TRUE(got == QUARN_FORMAT_MORE_DATA || got == whole) << size << " bytes: " << got;
    }
    // Thirty bytes are not enough to reach the song, even for the single-member archive.
    EXPECT_EQ(quarn_detect_format(archive.data(), 30, 1), QUARN_FORMAT_MORE_DATA);
  }
}

namespace {

// Channel B alone on an envelope that only frame 0 writes: lose the
// registers on a switch and the song falls silent.
Bytes onceWrittenEnvelope() {
  // Registers 2 and 3 give channel B the period 0x140. Only frame 0 writes register 13, with 14;
  // the other frames carry 0xFF, so the envelope keeps the state frame 0 set.
  Ym5Song s;
  s.signature = "YM6!";
  s.frames.assign(200, Bytes(16, 0));
  for (size_t k = 0; k < s.frames.size(); ++k) {
    Bytes& f = s.frames[k];
    f[2] = 0x40, f[3] = 0x01;
    f[7] = 0x3D;  // tone B only
    f[9] = 16;    // B follows the envelope
    f[11] = 0x30;
    f[13] = k == 0 ? 14 : 0xFF;
  }
  return ym5File(s);
}

// Both voices play one 4000-sample sine around 128. Only frame 0 passes 0 as the first argument,
// and the later frames pass 0xFF. The voices differ in their other two arguments.
Bytes steadyTracker() {
  TrackerSong s;
  s.voiceCount = 2;
  TrackerSample sample;
  for (int i = 0; i < 4000; ++i) sample.data.push_back(static_cast<uint8_t>(128 + 90 * std::sin(i * 0.09)));
  s.samples = {sample};
  for (int k = 0; k < 200; ++k) {
    Bytes f = voiceBytes(k == 0 ? 0 : 0xFF, 0x40 | 50, 9000);
    const Bytes g = voiceBytes(k == 0 ? 0 : 0xFF, 0x40 | 30, 13000);
    f.insert(f.end(), g.begin(), g.end());
    s.frames.push_back(f);
  }
  return trackerFile(s);
}

// Gives the RMS of s from index from onward, taken around its own mean so that a constant offset
// does not count. For example {1, 3} has a mean of 2 and an RMS of 1. from must be below s.size(),
// or the division is by zero.
double rmsAroundMean(const std::vector<float>& s, size_t from) {
  double mean = 0;
  for (size_t k = from; k < s.size(); ++k) mean += s[k];
  mean /= static_cast<double>(s.size() - from);
  double power = 0;
  for (size_t k = from; k < s.size(); ++k) power += (s[k] - mean) * (s[k] - mean);
  return std::sqrt(power / static_cast<double>(s.size() - from));
}

}  // namespace

// Every key the library lists, switched mid-song: the song plays on at the
// level a player with the new value from the start has, from the same place.
TEST(CApiLiveOptions, EveryKeySwitchedMidSongKeepsTheSongsStateAndPlace) {
  // fromProfile is the profile both players start in. from is the key's value before the switch
  // and to its value after.
  struct Switch {
    int32_t fromProfile;
    const char* key;
    int32_t from, to;
  };
  const Switch switches[] = {
      {0, "profile", 0, 1},     {1, "profile", 1, 0},        {0, "sinus_sid", 0, 1},
      {1, "sinus_sid", 1, 0},   {0, "sync_buzzer", 0, 1},    {1, "sync_buzzer", 1, 0},
      {0, "digimix", 0, 1},     {1, "digimix", 1, 0},        {0, "ac_coupled", 0, 1},
      {1, "ac_coupled", 1, 0},  {0, "stereo", 0, 1},         {1, "stereo", 1, 0},
      {1, "stereo", 1, 2},      {1, "separation", 50, 100},  {0, "lenient", 0, 1},
      {1, "lenient", 1, 0},     {0, "mute", 0, 4},           {1, "mute", 0, 1},
      {1, "bandlimited", 1, 0}, {0, "bandlimited", 0, 1},
      {1, "stereo", 1, 5},      {0, "chip", 0, 2},           {1, "chip", 0, 2},
      {1, "chip", 2, 1},        {1, "default_length", 180, 60},
  };
  std::string listed = quarn_option_keys();
  for (const Switch& s : switches) {
    // Each switched key is removed from the listed string, together with a ';' after it. The \b
    // anchors keep a key from matching inside a longer key such as sinus_sid. Any text left names
    // a listed key with no switch here.
    listed = std::regex_replace(listed, std::regex(std::string("\\b") + s.key + "\\b;?"), "");
  }
  EXPECT_EQ(listed, "") << "a key without a switch here";

  // At 882 samples a frame, 30000 samples end 30000 − 34 × 882 = 12 samples into frame 34.
  constexpr int32_t kBefore = 30000;  // mid-frame
  constexpr int32_t kAfter = 44100;
  // 4000 stereo frames, 8000 values, are skipped before levels are measured, so the output stage
  // has settled after the switch.
  constexpr size_t kSettled = 2 * 4000;  // past a change of output stage
  for (const Bytes& file : {onceWrittenEnvelope(), steadyTracker()}) {
    // Profile first, then the key, then the load, so the key's value replaces the profile's and is
    // in effect when the song loads.
    auto play = [&](Handle& h, const Switch& s, int32_t value) {
      EXPECT_EQ(quarn_player_set_option(h.p, "profile", s.fromProfile), 1);
      EXPECT_EQ(quarn_player_set_option(h.p, s.key, value), 1);
      EXPECT_EQ(quarn_player_load(h.p, file.data(), file.size()), 1);
    };
    for (const Switch& s : switches) {
      SCOPED_TRACE(std::string(s.key) + " " + std::to_string(s.from) + " to " + std::to_string(s.to));
      Handle switched;
      play(switched, s, s.from);
      std::vector<float> out(2 * kBefore);
      quarn_player_render_float_stereo(switched.p, out.data(), kBefore);
      int64_t position = quarn_player_position_samples(switched.p);
      ASSERT_EQ(quarn_player_set_option(switched.p, s.key, s.to), 1);
      // Into the exact clock, whose frames are written as calls start, a frame
      // still to come is written with the next call.
      const int64_t moved = quarn_player_position_samples(switched.p) - position;
      // Only a switch from the full profile into the exact one may move the position, and then by
      // less than one 882-sample frame.
      EXPECT_TRUE(moved == 0 || (s.fromProfile == 1 && s.to == 0 && moved > 0 && moved < 882)) << moved;
      position += moved;
      std::vector<float> after(2 * kAfter);
      quarn_player_render_float_stereo(switched.p, after.data(), kAfter);
      // After the switch, position advances by exactly the rendered count.
      EXPECT_EQ(quarn_player_position_samples(switched.p), position + kAfter);

      // The fresh player has the new value from the start and renders the same 30000 samples
      // first, so its next 44100 samples come from the same place in the song.
      Handle fresh;
      play(fresh, s, s.to);
      quarn_player_render_float_stereo(fresh.p, out.data(), kBefore);
      std::vector<float> want(2 * kAfter);
      quarn_player_render_float_stereo(fresh.p, want.data(), kAfter);
      // lenient acts only on the next load, so the switched player's output must match a player
      // that kept the old value, bit for bit.
      if (std::strcmp(s.key, "lenient") == 0) {
        Handle unswitched;
        play(unswitched, s, s.from);
        quarn_player_render_float_stereo(unswitched.p, out.data(), kBefore);
        quarn_player_render_float_stereo(unswitched.p, want.data(), kAfter);
        EXPECT_TRUE(after == want) << "applies at the next load only";
        continue;
      }
      const double got = rmsAroundMean(after, kSettled);
      const double level = rmsAroundMean(want, kSettled);
      // A floor of 0.02 ensures the reference actually sounds, so a silent pair cannot pass the
      // level comparison.
      ASSERT_GT(level, 0.02) << "the fixture sounds";
      // The levels must agree within 1 dB, a ratio between about 0.891 and 1.122. A song that fell
      // silent after the switch would fail by far.
      EXPECT_NEAR(20 * std::log10(got / level), 0.0, 1.0);
    }
  }
}
