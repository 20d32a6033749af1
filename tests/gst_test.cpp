// The GStreamer plugin in the real GStreamer: every kind of song through
// decodebin equal to quarn-play render's samples, the output formats
// downstream may ask for, gst-discoverer's duration and tags, flushing seeks,
// loops, playbin to the end, damaged and oversized files ending in an error
// message, and a source that never ends stopped at the library's limit.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/quarn.h"
#include "tests/song_builder.h"

using namespace songbuild;

namespace {

// Relative to the working directory the tests run in; the playbin test prefixes the current
// directory because a file URI needs an absolute path.
const std::string kSeeds = "tests/fuzz/seeds/load/";

class GstEnvironment : public testing::Environment {
 public:
  // Runs once before any test. The variables must be set before gst_init, which reads them while
  // it loads the registry.
  void SetUp() override {
    // This build's plugin, with a registry of its own so that the user's
    // cache neither hides nor keeps it.
    setenv("GST_PLUGIN_PATH", QUARN_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", QUARN_GST_REGISTRY, 1);
#ifdef QUARN_SANITIZER_RUNTIMES
    // The plugin scanner is a program of GStreamer's, without the runtimes.
    setenv("GST_REGISTRY_FORK", "no", 1);
#endif
    // Called after every setenv above; a variable changed after initialisation would not affect
    // the registry already loaded.
    gst_init(nullptr, nullptr);
  }
};
#ifdef QUARN_SANITIZER_RUNTIMES
// GStreamer and GLib keep what they allocate (types, the registry, thread
// pools) until the process ends; leaks in the library and the plugin's own
// allocations outside them are still reported.
extern "C" const char* __lsan_default_suppressions() {
  // One "leak:" pattern per line. LeakSanitizer drops a reported leak whose allocation stack
  // passes through a named library.
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgio-2.0.so\n"
         "leak:libgstbase-1.0.so\nleak:libgstaudio-1.0.so\nleak:libgstpbutils-1.0.so\nleak:libgstapp-1.0.so\n"
         "leak:libgstcoreelements.so\nleak:libgstplayback.so\nleak:libgsttypefindfunctions.so\n";
}
#endif

// Registered during static initialisation, so GoogleTest sets the environment up before the first
// test; GoogleTest owns the object from here on.
[[maybe_unused]] const testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new GstEnvironment);

std::string tempDir() {
  // The lambda runs only on the first call, so every caller shares one directory. mkdtemp fills in
  // the X's in place; if it fails, plain /tmp is used.
  static std::string dir = [] {
    char pattern[] = "/tmp/quarn_gst_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

// Any file of the same name is replaced. The path is returned whether or not the file could be
// opened.
std::string writeTemp(const std::string& name, const Bytes& bytes) {
  const std::string path = tempDir() + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  return path;
}

std::string fileUri(const std::string& path) {
  // gst_filename_to_uri returns a newly allocated string, released with g_free; a failure gives
  // the empty string.
  char* uri = gst_filename_to_uri(path.c_str(), nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

struct CommandResult {
  // -1 only when popen fails; otherwise pclose's wait status, so 0 means the command exited
  // normally with 0.
  int status = -1;
  std::string output;
};

// A sanitizer build's plugin loads into GStreamer's own programs only with
// the sanitizers' runtimes loaded first; GStreamer's allocations for the
// whole process are not leaks of ours.
#ifdef QUARN_SANITIZER_RUNTIMES
const std::string kToolEnvironment =
    "LD_PRELOAD=" QUARN_SANITIZER_RUNTIMES " ASAN_OPTIONS=detect_leaks=0 ";
#else
const std::string kToolEnvironment;
#endif

CommandResult run(const std::string& command) {
  CommandResult r;
  // "exec </dev/null" keeps the tool off the test's standard input, and 2>&1 puts its diagnostics
  // into output for the failure messages. kToolEnvironment is prefixed as variable assignments for
  // the command.
  FILE* pipe = popen(("exec </dev/null; " + kToolEnvironment + command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) r.output.append(chunk, n);
  r.status = pclose(pipe);
  return r;
}

// quarn-play render's samples, as floats of full scale 1.0.
// extra: quarn-play's options beside the rate; the layout follows channels
// unless they name it.
std::vector<float> reference(const std::string& song, int rate, int channels, const std::string& extra = "") {
  const std::string out = tempDir() + "/reference.wav";
  // --exact sets the rate and layout itself, so neither --rate nor --stereo is added. For example,
  // extra "" and channels 2 give " --rate 44100 --stereo abc", while "--mute ac" still gets the
  // layout from channels.
  const bool exact = extra.find("--exact") != std::string::npos;
  const bool layoutGiven = exact || extra.find("--stereo") != std::string::npos;
  const std::string layout = layoutGiven ? "" : channels == 2 ? " --stereo abc" : " --stereo mono";
  const std::string rateOption = exact ? "" : " --rate " + std::to_string(rate);
  const CommandResult r = run(std::string(QUARN_PLAY_BINARY) + " render --no-loop --no-tags -q --force" + rateOption +
                              layout + " " + extra + " -o " + out + " -- " + song);
  EXPECT_EQ(r.status, 0) << r.output;
  const Bytes wav = readFile(out.c_str());
  std::vector<float> samples;
  // Skips the 12-byte RIFF header and walks the chunks: an id, then a little-endian size, then the
  // body padded to an even length. A 16-byte "fmt " chunk moves at from 12 to 36.
  for (size_t at = 12; at + 8 <= wav.size();) {
    const uint32_t size = wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 | uint32_t{wav[at + 7]} << 24;
    if (std::memcmp(&wav[at], "data", 4) == 0) {
      for (size_t i = at + 8; i + 1 < std::min<size_t>(wav.size(), at + 8 + size); i += 2) {
        // Signed 16-bit little-endian over 32768, so -32768 becomes -1.0 and 32767 becomes about
        // 0.99997. A data chunk longer than the file stops at the file's end.
        samples.push_back(static_cast<int16_t>(wav[i] | wav[i + 1] << 8) / 32768.0f);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

struct Decoded {
  std::vector<float> samples;
  // Rate, channels and format come from the caps of the last sample pulled.
  int rate = 0;
  int channels = 0;
  std::string format;
  bool eos = false;
  std::string error;  // the first error message's text
  // Owned by the caller, who frees it with gst_structure_free.
  GstStructure* errorDetails = nullptr;
  // Stays -1 when the duration query is not answered.
  gint64 durationNs = -1;
};

// Returns the text of the first error message, or "" when none arrives within wait (0 only polls).
// Messages of other types popped meanwhile are discarded.
std::string busError(GstElement* pipeline, GstClockTime wait, GstStructure** details = nullptr) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, wait, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (!message) return "";
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string text = error ? error->message : "?";
  if (details) {
    const GstStructure* d = nullptr;
    gst_message_parse_error_details(message, &d);
    *details = d ? gst_structure_copy(d) : nullptr;
  }
  g_clear_error(&error);
  gst_message_unref(message);
  return text;
}

void appendSample(Decoded& d, GstSample* sample) {
  // The caps are read again for every sample, so the fields reflect the latest negotiation.
  GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  gst_structure_get_int(s, "rate", &d.rate);
  gst_structure_get_int(s, "channels", &d.channels);
  d.format = gst_structure_get_string(s, "format");
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  // A buffer that cannot be mapped adds no samples, though its caps have already been recorded.
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  if (d.format == "F32LE") {
    const float* f = reinterpret_cast<const float*>(map.data);
    d.samples.insert(d.samples.end(), f, f + map.size / 4);
  } else {
    const int16_t* i = reinterpret_cast<const int16_t*>(map.data);
    for (size_t k = 0; k < map.size / 2; k++) d.samples.push_back(i[k] / 32768.0f);
  }
  gst_buffer_unmap(buffer, &map);
}

// Runs a pipeline whose end is "appsink name=out" until EOS, an error, or
// maxSamples samples; seekNs >= 0 first prerolls and seeks there, flushing
// and accurate.
Decoded decode(const std::string& description, gint64 seekNs = -1, size_t maxSamples = SIZE_MAX) {
  Decoded d;
  GError* parseError = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
  // gst_parse_launch can return a pipeline together with an error; both are released and the error
  // text is returned.
  if (!pipeline || parseError) {
    d.error = parseError ? parseError->message : "no pipeline";
    g_clear_error(&parseError);
    if (pipeline) gst_object_unref(pipeline);
    return d;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  // Without a clock wait the appsink takes buffers as fast as they are decoded, so a two-second
  // song takes nowhere near two seconds.
  g_object_set(sink, "sync", FALSE, nullptr);
  if (seekNs >= 0) {
    // A seek needs a prerolled pipeline. If preroll does not succeed within 10 s, no seek is sent
    // and playback starts from the beginning.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    if (gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS) {
      gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                              static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), seekNs);
      // Waits for the flushing seek to preroll again, so the first sample pulled after PLAYING is
      // at the new position.
      gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
    }
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  // maxSamples counts interleaved floats and is checked only between buffers, so the result can
  // exceed it by up to one buffer.
  while (d.samples.size() < maxSamples) {
    // Returns null on a 50 ms timeout or at EOS. Any queued samples are drained before the EOS
    // check below.
    if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 50 * GST_MSECOND)) {
      appendSample(d, sample);
      gst_sample_unref(sample);
      continue;
    }
    // Checked only when a pull came back empty, so an end is never reported with samples still
    // queued.
    d.eos = gst_app_sink_is_eos(GST_APP_SINK(sink));
    if (d.eos || g_get_monotonic_time() > deadline) break;
    d.error = busError(pipeline, 0, &d.errorDetails);
    if (!d.error.empty()) break;
  }
  // Queried before the state change to NULL, while the pipeline still knows its duration.
  gst_element_query_duration(pipeline, GST_FORMAT_TIME, &d.durationNs);
  // Catches an error posted after the loop ended on EOS, the deadline or maxSamples.
  if (d.error.empty()) d.error = busError(pipeline, 0, &d.errorDetails);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return d;
}

// Within one 16-bit step, sample for sample; a message names the first that
// is not.
::testing::AssertionResult withinOneStep(const std::vector<float>& got, const std::vector<float>& want,
                                         size_t from = 0) {
  // A size mismatch fails before any sample is compared. from lets a caller skip the first
  // samples, as the seek test does with the fade-in.
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " samples, not " << want.size();
  }
  for (size_t i = from; i < got.size(); i++) {
    // One 16-bit step (about 0.0000305) plus 1e-6 for float rounding. A difference of 0.00003
    // passes; 0.00004 fails.
    if (std::fabs(got[i] - want[i]) > 1.0f / 32768 + 1e-6f) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << got[i] * 32768 << " against "
                                           << want[i] * 32768;
    }
  }
  return ::testing::AssertionSuccess();
}

// Two seconds of YM5! that loops from its second second.
Bytes loopingSong() {
  Ym5Song song;
  song.frames = patternFrames(100, 16);
  for (size_t i = 0; i < song.frames.size(); i++) {
    Bytes& f = song.frames[i];
    f[7] = 0x38;  // tones only
    f[8] = f[9] = f[10] = 12;
  }
  // Halfway through the 100 frames; the loops test takes the same point as pass / 2.
  song.loopFrame = 50;
  song.name = "Loop";
  return ym5File(song);
}

}  // namespace

TEST(GstPlugin, EveryKindThroughDecodebinGivesQuarnPlaysSamples) {
  // The .lha seeds are archives, so decodebin has to find them by content before quarndec sees the
  // unpacked song.
  const char* seeds[] = {"ym2.ym",  "ym3.ym",   "ym3b.ym",           "ym5.ym",           "ym5_marker.ym",
                         "ym6.ym",  "ymt1.ymt", "ymt2.ymt",          "mix1.mix",         "ym6_packed.lha",
                         "ym6_lh0_level1.lha",  "ym6_lh5_level2.lha"};
  for (const char* seed : seeds) {
    const std::string song = kSeeds + seed;
    const Decoded d = decode("filesrc location=" + song + " ! decodebin ! appsink name=out");
    EXPECT_EQ(d.error, "") << seed;
    EXPECT_TRUE(d.eos) << seed;
    // What the decoder prefers when downstream leaves it free.
    EXPECT_EQ(d.rate, 44100) << seed;
    EXPECT_EQ(d.channels, 2) << seed;
    EXPECT_EQ(d.format, "F32LE") << seed;
    // The reference is rendered at the same rate and layout, so both sides use the same
    // resampling.
    EXPECT_TRUE(withinOneStep(d.samples, reference(song, 44100, 2))) << seed;
  }
}

TEST(GstPlugin, DecodebinGivesTheRateLayoutAndFormatDownstreamAsksFor) {
  // Where the caps leave a choice, the expected value is the one closest to 44100, 2 channels and
  // F32LE: 22050 from [8000,22050] and 48000 from {32000,48000,96000}.
  const struct {
    const char* caps;
    int rate, channels;
    const char* format;
  } cases[] = {
      {"audio/x-raw,rate=48000,channels=1,format=S16LE", 48000, 1, "S16LE"},
      {"audio/x-raw,rate=8000,channels=2", 8000, 2, "F32LE"},
      {"audio/x-raw,rate=192000,channels=2,format=S16LE", 192000, 2, "S16LE"},
      {"audio/x-raw,rate=(int)[8000,22050]", 22050, 2, "F32LE"},
      {"audio/x-raw,rate=(int){32000,48000,96000}", 48000, 2, "F32LE"},
      {"audio/x-raw,channels=1", 44100, 1, "F32LE"},
  };
  const std::string song = kSeeds + "ym6.ym";
  for (const auto& c : cases) {
    const Decoded d = decode("filesrc location=" + song + " ! decodebin ! " + c.caps + " ! appsink name=out");
    EXPECT_EQ(d.error, "") << c.caps;
    EXPECT_EQ(d.rate, c.rate) << c.caps;
    EXPECT_EQ(d.channels, c.channels) << c.caps;
    EXPECT_EQ(d.format, c.format) << c.caps;
    EXPECT_TRUE(withinOneStep(d.samples, reference(song, c.rate, c.channels))) << c.caps;
  }
}

TEST(GstPlugin, PropertiesReachThePlayer) {
  const std::string song = kSeeds + "ym6.ym";
  // Properties are set on quarndec directly, without decodebin, so each case maps one-to-one to
  // quarn-play options.
  const std::string head = "filesrc location=" + song + " ! quarndec ";
  const struct {
    const char* properties;
    int channels;
    const char* quarnPlay;  // the same sound from quarn-play render
  } cases[] = {
      {"stereo=mono", 1, ""},
      {"stereo=acb separation=100", 2, "--stereo acb --separation 100"},
      {"mute=5", 2, "--mute ac"},
      {"profile=exact", 1, "--exact"},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(head + c.properties + " ! appsink name=out");
    EXPECT_EQ(d.error, "") << c.properties;
    EXPECT_EQ(d.channels, c.channels) << c.properties;
    // For the exact profile the reference gets --exact, which makes reference() add no --rate or
    // --stereo; the 44100 passed here is then unused.
    EXPECT_TRUE(withinOneStep(d.samples, reference(song, 44100, c.channels, c.quarnPlay))) << c.properties;
  }
}

TEST(GstPlugin, DiscovererReportsDurationAndTheSongsOwnTags) {
  const struct {
    const char* seed;
    std::vector<std::string> lines;   // each must be in the output
    std::vector<std::string> absent;  // none of these may be
  } cases[] = {
      {"ym6.ym",
       {"Duration: 0:00:00.160000000", "title: Seed song", "artist: quarn", "comment: effects and drums",
        "container format: YM 6"},
       {}},
      {"ym6_lh5_level2.lha", {"Duration: 0:00:00.160000000", "title: Seed song", "container format: YM 6"}, {}},
      // Register dumps name no author: no artist at all rather than a made-up one.
      {"ym2.ym", {"Duration: 0:00:00.240000000", "container format: YM 2"}, {"artist:", "title:"}},
  };
  for (const auto& c : cases) {
    // A substring search over the verbose output. absent entries ensure no tag of that kind is
    // printed at all.
    const CommandResult r = run("gst-discoverer-1.0 -v " + kSeeds + c.seed);
    EXPECT_EQ(r.status, 0) << c.seed << "\n" << r.output;
    for (const std::string& line : c.lines) EXPECT_NE(r.output.find(line), std::string::npos) << c.seed << ": " << line << "\n" << r.output;
    for (const std::string& line : c.absent) EXPECT_EQ(r.output.find(line), std::string::npos) << c.seed << ": " << line;
  }
}

// The library's samples after seeking to position, as float stereo in the
// full profile, to the song's end.
std::vector<float> librarySeek(const Bytes& file, int64_t position) {
  // quarn_player_new takes the rate, 44100 here like the reference. A failed load leaves the
  // vector empty, so the size check in withinOneStep fails.
  quarn_player* player = quarn_player_new(44100);
  quarn_player_set_option(player, "profile", 1);
  std::vector<float> samples;
  if (quarn_player_load(player, file.data(), file.size())) {
    // Frames from position to the end; the buffer holds two floats per frame.
    const int64_t frames = quarn_player_length_samples(player) - position;
    samples.resize(static_cast<size_t>(frames) * 2);
    quarn_player_seek_samples(player, position);
    quarn_player_render_float_stereo(player, samples.data(), static_cast<int32_t>(frames));
  }
  quarn_player_free(player);
  return samples;
}

TEST(GstPlugin, FlushingSeekGivesTheStraightRenderAfterTheFadeIn) {
  const Bytes file = loopingSong();
  const std::string song = writeTemp("seek.ym", file);
  const std::vector<float> straight = reference(song, 44100, 2);
  // 30 ms at 44100 is 1323 frames, so 2646 interleaved floats are excluded from the comparison.
  const size_t fadeIn = static_cast<size_t>(0.030 * 44100) * 2;
  for (double seconds : {0.5, 1.25}) {
    // In frames: 0.5 s gives 22050 and 1.25 s gives 55125; want starts at twice that in floats.
    const int64_t position = std::llround(seconds * 44100);
    const std::vector<float> want(straight.begin() + position * 2, straight.end());
    // The library's seek to the very sample, fade-in and all; after the
    // fade-in, the straight render.
    const std::vector<float> seeked = librarySeek(file, position);
    // ASSERT: if the library's own seek disagrees, the plugin checks below would be meaningless.
    ASSERT_TRUE(withinOneStep(seeked, want, fadeIn)) << seconds << " s: the library's own seek";
    const Decoded d = decode("filesrc location=" + song + " ! quarndec ! appsink name=out",
                             static_cast<gint64>(seconds * GST_SECOND));
    EXPECT_EQ(d.error, "");
    // With no skip: the plugin's accurate seek must reproduce the library's seek, fade-in
    // included.
    EXPECT_TRUE(withinOneStep(d.samples, seeked)) << seconds << " s";
    EXPECT_TRUE(withinOneStep(d.samples, want, fadeIn)) << seconds << " s";
  }
}

TEST(GstPlugin, LoopsPlaysThePassesFromTheLoopPointThenEnds) {
  const std::string song = writeTemp("loops.ym", loopingSong());
  const std::vector<float> once = reference(song, 44100, 2);
  // pass is frames in one play, since once holds two floats per frame. loopAt is the loop frame in
  // output frames, matching loopFrame 50 of 100.
  const size_t pass = once.size() / 2, loopAt = pass / 2;
  const struct {
    int loops;
    size_t frames;  // 0: never ends
  } cases[] = {{1, pass}, {2, pass + (pass - loopAt)}, {3, pass + 2 * (pass - loopAt)}, {-1, 0}};
  for (const auto& c : cases) {
    // Five passes of stereo floats for the endless case; finite cases run to EOS.
    const size_t cap = c.frames ? SIZE_MAX : 5 * pass * 2;
    const Decoded d =
        decode("filesrc location=" + song + " ! quarndec loops=" + std::to_string(c.loops) + " ! appsink name=out",
               -1, cap);
    EXPECT_EQ(d.error, "") << c.loops;
    if (c.frames) {
      EXPECT_TRUE(d.eos) << c.loops;
      EXPECT_EQ(d.samples.size(), c.frames * 2) << c.loops;
      // The reported duration must cover every pass; for example, 88200 frames scale to exactly 2
      // s.
      EXPECT_EQ(d.durationNs, static_cast<gint64>(gst_util_uint64_scale_int(c.frames, GST_SECOND, 44100)))
          << c.loops;
    } else {
      EXPECT_FALSE(d.eos);
      EXPECT_GE(d.samples.size(), cap) << "plays on past five passes";
    }
  }
}

TEST(GstPlugin, PlaybinPlaysASongToItsEndAndStops) {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  ASSERT_NE(playbin, nullptr);
  GstElement* audio = gst_element_factory_make("fakesink", nullptr);
  // Unlike decode(), playback runs at clock speed, so the position at EOS reflects real playing
  // time.
  g_object_set(audio, "sync", TRUE, nullptr);
  char* cwd = getcwd(nullptr, 0);
  const std::string song = std::string(cwd) + "/" + kSeeds + "ym6_packed.lha";
  free(cwd);
  g_object_set(playbin, "uri", fileUri(song).c_str(), "audio-sink", audio, "video-sink",
               gst_element_factory_make("fakesink", nullptr), nullptr);
  gst_element_set_state(playbin, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(playbin);
  // Messages of other types are dropped while waiting; an error ends the wait as well, so the type
  // check below separates the two.
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(message, nullptr) << "neither the end nor an error within 10 s";
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
  gint64 position = -1, duration = -1;
  EXPECT_TRUE(gst_element_query_position(playbin, GST_FORMAT_TIME, &position));
  EXPECT_TRUE(gst_element_query_duration(playbin, GST_FORMAT_TIME, &duration));
  // Same length discoverer reports for the ym6 seed.
  EXPECT_EQ(duration, 160 * GST_MSECOND);
  // Allows 30 ms between the last position and the end.
  EXPECT_NEAR(static_cast<double>(position), static_cast<double>(duration), 30.0 * GST_MSECOND);
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
}

TEST(GstPlugin, DamagedFilesEndInAnErrorMessageWithTheLibrarysText) {
  const Bytes ym6 = readFile((kSeeds + "ym6.ym").c_str());
  Bytes badCrc = readFile((kSeeds + "ym6_packed.lha").c_str());
  // Flips bits in the middle of the packed member, so unpacking fails its CRC check.
  badCrc[badCrc.size() / 2] ^= 0x55;
  Bytes ym4 = ym6;
  // Only the signature changes; the rest is still a valid YM6 body.
  std::memcpy(ym4.data(), "YM4!", 4);
  const struct {
    const char* name;
    Bytes file;
    int code;  // the library's, 0 when the type finder does not take the file
  } cases[] = {
      {"truncated.ym", Bytes(ym6.begin(), ym6.begin() + 40), QUARN_ERROR_CORRUPT},
      {"ym4.ym", ym4, QUARN_ERROR_UNSUPPORTED},
      {"bad_crc.lha", badCrc, 0},
      {"noise.ym", Bytes(3000, 0x5A), 0},
  };
  for (const auto& c : cases) {
    const std::string path = writeTemp(c.name, c.file);
    const Decoded d = decode("filesrc location=" + path + " ! decodebin ! appsink name=out");
    EXPECT_NE(d.error, "") << c.name;
    // For files the type finder does not take, the error comes from decodebin itself, so only its
    // presence is checked.
    if (c.code == 0) continue;
    quarn_player* player = quarn_player_new(44100);
    quarn_player_set_option(player, "profile", 1);
    // The same bytes loaded straight into the library must fail too. Its last error text and code
    // must then equal the text and the "quarn-error-code" field the plugin posted.
    EXPECT_EQ(quarn_player_load(player, c.file.data(), c.file.size()), 0);
    EXPECT_EQ(d.error, quarn_player_last_error(player)) << c.name;
    EXPECT_EQ(quarn_player_last_error_code(player), c.code) << c.name;
    int code = -1;
    EXPECT_TRUE(d.errorDetails && gst_structure_get_int(d.errorDetails, "quarn-error-code", &code)) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    quarn_player_free(player);
    if (d.errorDetails) gst_structure_free(d.errorDetails);
  }
}

TEST(GstPlugin, FilesOverTheLimitAreRefusedBeforeTheyAreRead) {
  // A sparse file: a YM6! header, then nothing stored up to 4 GB.
  const std::string path = writeTemp("huge.ym", readFile((kSeeds + "ym6.ym").c_str()));
  // 4 << 30 is 4 GiB. off_t{4} makes the shift 64-bit, since an int shift would overflow. truncate
  // adds a hole, not stored bytes.
  ASSERT_EQ(truncate(path.c_str(), off_t{4} << 30), 0);
  // With filesrc linked directly, quarndec can pull and learn the size up front. A queue puts it
  // in push mode, where the size must come another way.
  for (const char* middle : {"", "queue ! "}) {  // pulled, and pushed
    const gint64 start = g_get_monotonic_time();
    const Decoded d = decode("filesrc location=" + path + " ! " + middle + "quarndec ! appsink name=out");
    EXPECT_EQ(d.error, "File too large !") << middle;
    // Reading 4 GiB of zeros would take far longer than 5 s; the limit shows the file was refused
    // before being read.
    EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC) << middle << ": read whole";
  }
}

TEST(GstPlugin, AnEndlessSourceStopsAtTheLimitInsteadOfFillingMemory) {
  GstElement* pipeline = gst_parse_launch("appsrc name=in ! quarndec ! fakesink", nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  // No size and no end: a stream, fed a megabyte whenever it asks.
  GstCaps* caps = gst_caps_from_string("audio/x-ym");
  // The caps let appsrc link straight to quarndec without type finding. max-bytes bounds appsrc's
  // own queue, so need-data fires as it drains rather than all at once.
  g_object_set(in, "caps", caps, "max-bytes", guint64{1} << 20, nullptr);
  gst_caps_unref(caps);
  static const size_t kChunk = 1 << 20;
  struct Feed {
    size_t pushed = 0;
  } feed;
  // The unary plus turns the capture-free lambda into a plain function pointer for G_CALLBACK.
  // Feeding stops at twice the limit, so the test ends even if the decoder never refuses.
  auto needData = +[](GstElement* src, guint, gpointer data) {
    auto* f = static_cast<Feed*>(data);
    if (f->pushed >= QUARN_MAX_FILE_BYTES * 2) return;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kChunk, nullptr);
    gst_buffer_memset(buffer, 0, 0x20, kChunk);
    // Only buffers appsrc accepts are counted.
    if (gst_app_src_push_buffer(GST_APP_SRC(src), buffer) == GST_FLOW_OK) f->pushed += kChunk;
  };
  g_signal_connect(in, "need-data", G_CALLBACK(needData), &feed);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Waits up to 20 s for the refusal; other bus messages are discarded.
  EXPECT_EQ(busError(pipeline, 20 * GST_SECOND), "File too large !");
  gst_element_set_state(pipeline, GST_STATE_NULL);
  // The four-chunk margin covers appsrc's one-megabyte queue and buffers already in flight when
  // the error was posted.
  EXPECT_LE(feed.pushed, QUARN_MAX_FILE_BYTES + 4 * kChunk) << "the decoder took on past the limit";
  gst_object_unref(in);
  gst_object_unref(pipeline);
}

// tests/ay/songs.bin: an AY file of three songs ("Intro: A/B" 2 s, "Theme"
// 3 s and the file's first, an unnamed one 1 s).
TEST(GstPlugin, AyFilesPlayTheChosenSongWithItsNumberAndTitle) {
  // Written under an .ay name because decodebin must find it by content, whatever the name.
  const std::string ay = writeTemp("songs.ay", readFile("tests/ay/songs.bin"));
  // decodebin finds the file by its content; quarndec plays its first song,
  // or the one current-subsong names (from 0), as quarn-play does.
  const struct {
    const char* element;
    const char* quarnPlay;
  } cases[] = {
      {"decodebin", ""},
      {"quarndec current-subsong=0", "--subsong 1"},
      {"quarndec current-subsong=2", "--subsong 3"},
  };
  for (const auto& c : cases) {
    const Decoded d = decode("filesrc location=" + ay + " ! " + c.element + " ! appsink name=out");
    EXPECT_EQ(d.error, "") << c.element;
    EXPECT_TRUE(d.eos) << c.element;
    EXPECT_TRUE(withinOneStep(d.samples, reference(ay, 44100, 2, c.quarnPlay))) << c.element;
  }
  const Decoded missing = decode("filesrc location=" + ay + " ! quarndec current-subsong=3 ! appsink name=out");
  // Asking for index 3 of three songs names the valid range in the error.
  EXPECT_EQ(missing.error, "No song 3 in this file: it holds 3 (current-subsong 0 to 2).");

  // num-subsongs once the file has loaded.
  GstElement* pipeline = gst_parse_launch(("filesrc location=" + ay + " ! quarndec name=dec ! fakesink").c_str(), nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
  gint count = -1;
  g_object_get(dec, "num-subsongs", &count, nullptr);
  // Read in the NULL state, before the file is loaded: 0.
  EXPECT_EQ(count, 0);
  // Prerolling to PAUSED loads the file, after which the count is known.
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  EXPECT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  g_object_get(dec, "num-subsongs", &count, nullptr);
  EXPECT_EQ(count, 3);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(dec);
  gst_object_unref(pipeline);

  // The selected song's title and length, and its number among the file's.
  const CommandResult r = run("gst-discoverer-1.0 -v " + ay);
  EXPECT_EQ(r.status, 0) << r.output;
  // The expected tags are those of "Theme", the 3 s song, numbered 2 of 3 counting from 1.
  for (const char* line : {"Duration: 0:00:03.000000000", "title: Theme", "artist: Test Author",
                           "comment: Made for quarn's tests", "track number: 2", "track count: 3"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  }
}
