// The C++ wrapper (quarn.hpp), compiled as C++17 as the header promises: a
// refused rate, moved-from players, loads from containers, the calls of 1.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarn/quarn.hpp"
#include "tests/song_builder.h"

static_assert(__cplusplus == 201703L, "this test is the wrapper built as C++17");

using namespace songbuild;

// 7999 and 192001 sit one step outside each end of the range, and 0 is the degenerate rate. Each
// must throw before ADD_FAILURE is reached.
TEST(CppApi, ABadRateThrowsInvalidArgumentNamingTheRange) {
  for (int32_t rate : {7999, 192001, 0}) {
    try {
      quarn::Player player(rate);
      ADD_FAILURE() << rate << " was taken";
    } catch (const std::invalid_argument& e) {
      // The message must contain the range itself, so a caller who only reads what() learns the
      // accepted bounds.
      EXPECT_NE(std::string(e.what()).find("8000 to 192000 Hz"), std::string::npos) << e.what();
    }
  }
  // Both bounds are accepted, which makes the range inclusive at each end.
  EXPECT_NO_THROW(quarn::Player(8000));
  EXPECT_NO_THROW(quarn::Player(192000));
}

TEST(CppApi, TheRateRangeIsTheLibrarysAndOnlyTheDocumentedCallsMayThrow) {
  int32_t low = 0, high = 0;
  // The C call fills both outputs. The wrapper's static bounds must equal them, so the two layers
  // cannot report different ranges.
  quarn_sample_rate_range(&low, &high);
  EXPECT_EQ(quarn::Player::minRateHz(), low);
  EXPECT_EQ(quarn::Player::maxRateHz(), high);
  EXPECT_THROW(quarn::Player(quarn::Player::minRateHz() - 1), std::invalid_argument);
  EXPECT_THROW(quarn::Player(quarn::Player::maxRateHz() + 1), std::invalid_argument);

  quarn::Player player;
  std::vector<int16_t> samples(4);
  std::vector<float> floats(4);
  Bytes file;
  int32_t value = 0;
  quarn::Info info{};
  // noexcept only inspects the declarations. None of these calls runs, so the default-constructed
  // player and the empty file are never actually used here.
  static_assert(noexcept(quarn::version()) && noexcept(quarn::versionNumber()));
  static_assert(noexcept(quarn::Player::minRateHz()) && noexcept(quarn::Player::maxRateHz()));
  static_assert(noexcept(player.load(file)) && noexcept(player.load(file.data(), file.size())));
  static_assert(noexcept(player.unload()) && noexcept(player.lastError()) &&
                noexcept(player.lastErrorCode()) && noexcept(player.valid()));
  static_assert(noexcept(player.render(samples)) && noexcept(player.render(floats)) &&
                noexcept(player.renderStereo(samples)) && noexcept(player.renderStereo(floats)));
  static_assert(noexcept(player.setLoop(true)) && noexcept(player.rewind()) &&
                noexcept(player.info(info)) && noexcept(player.metadata("title")));
  static_assert(noexcept(player.lengthSamples()) && noexcept(player.positionSamples()) &&
                noexcept(player.seekSamples(0)) && noexcept(player.setOption("mute", 0)) &&
                noexcept(player.option("mute", value)) && noexcept(player.handle()));
  static_assert(noexcept(player.loadMember(file, 0)) && noexcept(player.memberCount()) &&
                noexcept(player.memberName(0)));
  // The move constructor joins the list. Only the constructors that take a rate are left free to
  // throw.
  static_assert(noexcept(quarn::Player(std::move(player))));
}

TEST(CppApi, MovedFromPlayersHoldNoPlayerAndFailEveryCallQuietly) {
  const Bytes file = ym5File(Ym5Song{});
  quarn::Player player;
  ASSERT_TRUE(player.load(file));
  // The move leaves the source with a null handle. Every call below must then return its failure
  // value instead of reaching the library.
  quarn::Player moved = std::move(player);
  EXPECT_TRUE(moved.valid());
  EXPECT_FALSE(player.valid());  // NOLINT(bugprone-use-after-move): what this test is about
  EXPECT_FALSE(static_cast<bool>(player));
  EXPECT_EQ(player.handle(), nullptr);
  std::vector<int16_t> samples(100);
  EXPECT_FALSE(player.load(file));
  EXPECT_FALSE(player.render(samples));
  EXPECT_EQ(player.renderStereo(samples), 0);
  std::vector<float> floats(100);
  EXPECT_FALSE(player.render(floats));
  EXPECT_EQ(player.renderStereo(floats), 0);
  quarn::Info info{};
  EXPECT_FALSE(player.info(info));
  EXPECT_EQ(player.metadata("title"), std::nullopt);
  EXPECT_EQ(player.lastError(), "");
  // A player without a handle has no message, yet it still reports invalid argument rather than
  // QUARN_OK.
  EXPECT_EQ(player.lastErrorCode(), QUARN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(player.lengthSamples(), 0);

  // Assignment frees what the target held and leaves the source empty.
  quarn::Player other(22050);
  // other was built at 22050 Hz, while moved holds the song loaded at the default rate. The rate
  // read back below shows which player survived.
  other = std::move(moved);
  EXPECT_FALSE(moved.valid());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(other.info(info));
  EXPECT_EQ(info.sample_rate_hz, 44100) << "the moved player, not the one it replaced";
  // Moving a player onto itself must not free the handle it goes on to keep.
  other = std::move(other);
  EXPECT_TRUE(other.valid()) << "self-assignment keeps the player";
}

TEST(CppApi, WrapsTheCallsOfTheCApi) {
  const Bytes file = ym5File(Ym5Song{});
  quarn::Player player;
  // Three bytes are too few for a YM file, so the load fails with the corrupt code and the
  // parser's own message.
  EXPECT_FALSE(player.load(file.data(), 3));
  EXPECT_EQ(player.lastError(), "Truncated YM file !");
  EXPECT_EQ(player.lastErrorCode(), QUARN_ERROR_CORRUPT);
  ASSERT_TRUE(player.load(file));
  // A successful load resets the error code left by the failed one.
  EXPECT_EQ(player.lastErrorCode(), QUARN_OK);
  quarn::Info info{};
  ASSERT_TRUE(player.info(info));
  EXPECT_EQ(info.frames, 5);
  EXPECT_EQ(player.metadata("title"), "Song");
  EXPECT_EQ(player.metadata("marker"), "VaNtRiX!");
  EXPECT_EQ(player.metadata("no such key"), std::nullopt);
  // The buffer holds 5 × 882 samples. The expectations below say the song is still sounding at the
  // start of the second call and has ended before the third.
  std::vector<int16_t> samples(5 * 882);
  EXPECT_TRUE(player.render(samples));
  EXPECT_TRUE(player.render(samples)) << "ends inside this buffer";
  EXPECT_FALSE(player.render(samples)) << "the song has ended";
  std::array<float, 2 * 882> floats{};
  // Once the song has ended, the float overloads fail too, and renderStereo reports 0 frames.
  EXPECT_FALSE(player.render(floats));
  EXPECT_EQ(player.renderStereo(floats), 0);
  player.rewind();
  // After rewind, seeking to 0 also succeeds and leaves playback at the start.
  ASSERT_TRUE(player.seekSamples(0));
  EXPECT_TRUE(player.render(floats.data(), floats.size()));
  // The 1764 floats are read as interleaved left and right pairs, which gives 882 stereo frames.
  EXPECT_EQ(player.renderStereo(floats), 882);

  int32_t value = -1;
  // Setting an option and reading it back goes through the int32_t out-parameter.
  EXPECT_TRUE(player.setOption("lenient", 1));
  EXPECT_TRUE(player.option("lenient", value));
  EXPECT_EQ(value, 1);
  // optionKeys and metadataKeys split the library's key lists. Their order comes from the library,
  // so "profile" is expected first.
  const auto options = quarn::optionKeys();
  EXPECT_EQ(options.front(), "profile");
  EXPECT_NE(std::find(options.begin(), options.end(), "lenient"), options.end());
  const std::vector<std::string_view> metadata = {
      "title",          "author", "comment", "format", "driver", "marker",
      "archive_member", "year",   "program", "editor", "chip"};
  EXPECT_EQ(quarn::metadataKeys(), metadata);
  // An empty key string splits into no keys, not into one empty key.
  EXPECT_EQ(quarn::splitKeys(""), std::vector<std::string_view>{});
  // The runtime version must equal the header's macros, so the header and the linked library
  // agree.
  EXPECT_EQ(quarn::versionNumber(), static_cast<uint32_t>(QUARN_VERSION_NUMBER));
  EXPECT_EQ(quarn::version(), QUARN_VERSION_STRING);
}

TEST(CppApi, ArchiveMembersAreListedAndLoadedByNumber) {
  Ym5Song first, second;
  first.name = "First";
  second.name = "Second";
  const Bytes a = ym5File(first), b = ym5File(second);
  // There are two entries of method -lh0-, each holding one song, and only the songs' names
  // differ.
  const Bytes archive = lhaArchive({lhaEntry(0, "-lh0-", "a.ym", a, a), lhaEntry(0, "-lh0-", "b.ym", b, b)});
  quarn::Player player;
  // Members are numbered from 0, so member 1 is b.ym, whose title is "Second".
  ASSERT_TRUE(player.loadMember(archive, 1));
  EXPECT_EQ(player.metadata("title"), "Second");
  EXPECT_EQ(player.memberCount(), 2);
  EXPECT_EQ(player.memberName(0), "a.ym");
  // Index 2 is one past the last member, so there is no name.
  EXPECT_EQ(player.memberName(2), std::nullopt);
  // Loading a member that does not exist fails with invalid argument and also drops the listing,
  // so memberCount falls to 0.
  EXPECT_FALSE(player.loadMember(archive, 2));
  EXPECT_EQ(player.lastErrorCode(), QUARN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(player.memberCount(), 0);
}
