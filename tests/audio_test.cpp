// The sound output of the demo: the double-buffered stream on the wave
// device, the fill function, loading and stopping the music, and the hand-off
// from the audio thread to the window thread. Headless unless a test says
// otherwise: buffers play as the virtual clock moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/shell.h"
#include "audio/music.h"
#include "audio/wave_out_stream.h"
#include "platform/headless.h"
#include "platform/resources.h"
#include "platform/wave_out.h"
#include "platform/wave_out_device.h"

namespace {

constexpr uint64_t kSecond = 1000000;  // microseconds
constexpr size_t kBufferSamples = 88200;

// Every call is logged; call n fills its buffer with the sample value n, so
// the order in which buffers were filled and played can be read back.
struct FillLog {
  std::vector<void*> buffers;
  std::vector<uint32_t> sizes;
};
FillLog fillLog;

int32_t numberingFill(void* buffer, uint32_t sizeBytes) {
  fillLog.buffers.push_back(buffer);
  fillLog.sizes.push_back(sizeBytes);
  auto* samples = static_cast<int16_t*>(buffer);
  for (uint32_t i = 0; i < sizeBytes / 2; ++i) samples[i] = static_cast<int16_t>(fillLog.buffers.size());
  return 1;
}

void ignoreDeviceMessage(HWAVEOUT, UINT, uintptr_t, uintptr_t, uintptr_t) {}

// Takes every WM_AUDIO_BUFFER_DONE waiting in the queue.
std::vector<MSG> takeBufferDoneMessages() {
  std::vector<MSG> taken;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, WM_AUDIO_BUFFER_DONE, WM_AUDIO_BUFFER_DONE, PM_REMOVE)) {
    taken.push_back(msg);
  }
  return taken;
}

void deliver(const std::vector<MSG>& messages) {
  for (const MSG& msg : messages) onAudioBufferDone(reinterpret_cast<WaveOutStream*>(msg.lParam));
}

// A YM2! song: frames of a square wave on channel A whose pitch steps every
// frame, so any sample lost or repeated shows.
std::vector<uint8_t> toneSong(int frameCount) {
  std::vector<uint8_t> song = {'Y', 'M', '2', '!'};
  for (int reg = 0; reg < 14; ++reg) {
    for (int f = 0; f < frameCount; ++f) {
      int value = 0;
      switch (reg) {
        case 0: value = 40 + f * 3; break;  // tone A period, fine
        case 7: value = 0x3E; break;        // tone A only
        case 8: value = 15; break;          // full volume
        case 13: value = 0xFF; break;       // envelope untouched
      }
      song.push_back(static_cast<uint8_t>(value));
    }
  }
  return song;
}

const WAVEFORMATEX kFormat = {WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0};

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headless::enable();
    takeBufferDoneMessages();
    fillLog = {};
    mainWindow = nullptr;  // done messages then queue for the thread
    audioStream = nullptr;
    musicLoaded = 0;
    // The player as the program has it before WinMain: an earlier song leaves
    // chip state behind that a first song never meets.
    std::destroy_at(&songPlayer);
    std::construct_at(&songPlayer, kMusicSampleRateHz);
    installResources(nullptr, 0);
  }
  void TearDown() override {
    stopMusic();
    installResources(nullptr, 0);
  }
};

// What the device reported, in order, on the thread that moved the clock.
std::vector<std::pair<UINT, WAVEHDR*>> deviceReports;
void recordDeviceMessage(HWAVEOUT, UINT message, uintptr_t, uintptr_t param1, uintptr_t) {
  deviceReports.emplace_back(message, reinterpret_cast<WAVEHDR*>(param1));
}

HWAVEOUT openRecordingDevice() {
  deviceReports.clear();
  HWAVEOUT device = nullptr;
  EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, &kFormat, reinterpret_cast<uintptr_t>(&recordDeviceMessage),
                        0, CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  return device;
}

TEST_F(AudioTest, WaveOutPlaysBuffersOfAnySizeInOrderAndReportsEachOnce) {
  HWAVEOUT device = openRecordingDevice();
  ASSERT_NE(device, nullptr);
  // Sizes that straddle every clock step below, many done within one step,
  // and an empty one; sample values count up across buffers.
  const std::vector<size_t> sizes = {1, 7, 0, 734, 735, 736, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                     3, 3, 3, 3, 3, 3, 3, 3, 5000, 2, 44100, 11};
  std::vector<std::vector<int16_t>> data;
  std::vector<WAVEHDR> headers(sizes.size());
  size_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    data.emplace_back(std::max<size_t>(sizes[i], 1));
    for (size_t j = 0; j < sizes[i]; ++j) data.back()[j] = static_cast<int16_t>(++total);
    headers[i].lpData = reinterpret_cast<char*>(data.back().data());
    headers[i].dwBufferLength = static_cast<DWORD>(sizes[i] * 2);
    ASSERT_EQ(waveOutPrepareHeader(device, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(device, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(headers[i].dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
  }
  ASSERT_EQ(deviceReports.size(), 1u);
  EXPECT_EQ(deviceReports[0].first, MM_WOM_OPEN);
  deviceReports.clear();
  // 1/60 s steps, then big ones: 735 samples, then 2 s at a time.
  for (int step = 0; step < 10; ++step) headless::advanceMicroseconds(kSecond / 60);
  for (int step = 0; step < 2; ++step) headless::advanceMicroseconds(2 * kSecond);

  ASSERT_EQ(deviceReports.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(deviceReports[i].first, MM_WOM_DONE);
    EXPECT_EQ(deviceReports[i].second, &headers[i]) << "buffer " << i;
    EXPECT_EQ(headers[i].dwFlags, WHDR_PREPARED | WHDR_DONE) << "buffer " << i;
  }
  const std::vector<int16_t>& played = headlessWaveOutPlayed();
  ASSERT_GE(played.size(), total);
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(played[i], static_cast<int16_t>(i + 1)) << "sample " << i;
  for (size_t i = total; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "sample " << i;
  EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
  EXPECT_EQ(deviceReports.back().first, MM_WOM_CLOSE);
}

// The page's output takes from the queue with take(): what was written and no
// more, so that running dry shows in the page instead of as silence made up.
TEST_F(AudioTest, TakeCopiesOnlyWhatIsWrittenAndReportsEachBufferOnce) {
  HWAVEOUT device = openRecordingDevice();
  ASSERT_NE(device, nullptr);
  deviceReports.clear();
  // More buffers than one pass detaches, an empty one, and one that ends
  // within a frame (3 bytes of 16-bit mono).
  std::vector<size_t> sizes(20, 1);
  sizes[1] = 0;
  sizes[2] = 300;
  std::vector<std::vector<int16_t>> data;
  std::vector<WAVEHDR> headers(sizes.size() + 1);
  std::vector<int16_t> written;
  for (size_t i = 0; i < sizes.size(); ++i) {
    data.emplace_back(std::max<size_t>(sizes[i], 1));
    for (size_t j = 0; j < sizes[i]; ++j) {
      data.back()[j] = static_cast<int16_t>(written.size() + 1);
      written.push_back(data.back()[j]);
    }
    headers[i].lpData = reinterpret_cast<char*>(data.back().data());
    headers[i].dwBufferLength = static_cast<DWORD>(sizes[i] * 2);
    ASSERT_EQ(waveOutPrepareHeader(device, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(device, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }

  std::vector<int16_t> out(written.size() + 100, -1);
  const uint32_t bytes = static_cast<uint32_t>(out.size() * 2);
  ASSERT_EQ(waveout::take(*device, reinterpret_cast<uint8_t*>(out.data()), bytes),
            written.size() * 2);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), out.begin()));
  EXPECT_EQ(out[written.size()], -1) << "nothing written past what was queued";
  ASSERT_EQ(deviceReports.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(deviceReports[i].second, &headers[i]) << "buffer " << i;
    EXPECT_EQ(headers[i].dwFlags, WHDR_PREPARED | WHDR_DONE) << "buffer " << i;
  }
  EXPECT_EQ(waveout::take(*device, reinterpret_cast<uint8_t*>(out.data()), bytes), 0u);
  EXPECT_EQ(deviceReports.size(), sizes.size());

  int16_t odd[2] = {0x1234, 0x5678};
  WAVEHDR& last = headers.back();
  last.lpData = reinterpret_cast<char*>(odd);
  last.dwBufferLength = 3;
  ASSERT_EQ(waveOutPrepareHeader(device, &last, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(device, &last, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  out.assign(out.size(), -1);
  EXPECT_EQ(waveout::take(*device, reinterpret_cast<uint8_t*>(out.data()), 3), 2u)
      << "whole frames only";
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -1);
  ASSERT_EQ(waveout::take(*device, reinterpret_cast<uint8_t*>(out.data()), bytes), 2u);
  EXPECT_EQ(out[0], 0x0078) << "the frame's missing byte is silent";
  EXPECT_EQ(deviceReports.back().second, &last);
  EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
}

TEST_F(AudioTest, WaveOutRefusesMisuseWithItsErrorCodes) {
  WAVEFORMATEX stereo = kFormat;
  stereo.nChannels = 2;
  WAVEFORMATEX rate = kFormat;
  rate.nSamplesPerSec = 22050;
  HWAVEOUT device = nullptr;
  auto callback = reinterpret_cast<uintptr_t>(&recordDeviceMessage);
  EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, &stereo, callback, 0, CALLBACK_FUNCTION), WAVERR_BADFORMAT);
  EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, &rate, callback, 0, CALLBACK_FUNCTION), WAVERR_BADFORMAT);
  EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, nullptr, callback, 0, CALLBACK_FUNCTION), WAVERR_BADFORMAT);
  EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, &kFormat, 0, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
  EXPECT_EQ(device, nullptr);

  device = openRecordingDevice();
  ASSERT_NE(device, nullptr);
  std::vector<int16_t> samples(100, 9);
  WAVEHDR header{};
  header.lpData = reinterpret_cast<char*>(samples.data());
  header.dwBufferLength = 200;
  EXPECT_EQ(waveOutWrite(device, &header, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
  EXPECT_EQ(waveOutPrepareHeader(device, &header, sizeof(WAVEHDR) - 1), MMSYSERR_INVALPARAM);
  ASSERT_EQ(waveOutPrepareHeader(device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // While queued it can be neither written again nor unprepared, and the
  // device cannot close.
  EXPECT_EQ(waveOutWrite(device, &header, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutClose(device), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutReset(device), MMSYSERR_NOERROR);
  EXPECT_EQ(header.dwFlags, WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(header.dwFlags, WHDR_DONE);
  EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
  for (MMRESULT result : {waveOutReset(nullptr), waveOutClose(nullptr),
                          waveOutWrite(nullptr, &header, sizeof(WAVEHDR))}) {
    EXPECT_EQ(result, MMSYSERR_INVALHANDLE);
  }
}

TEST_F(AudioTest, OpenPrimesBufferZeroThenBufferOneWithTwoFills) {
  WaveOutStream stream;
  ASSERT_EQ(stream.open(numberingFill, 4000), 1);
  EXPECT_EQ(stream.isOpen, 1);
  EXPECT_EQ(stream.bufferSize, 176400);
  EXPECT_EQ(stream.nextBuffer, 0);
  ASSERT_EQ(fillLog.buffers.size(), 2u);
  EXPECT_EQ(fillLog.buffers[0], stream.buffers[0]);
  EXPECT_EQ(fillLog.buffers[1], stream.buffers[1]);
  EXPECT_EQ(fillLog.sizes, (std::vector<uint32_t>{176400, 176400}));
  // Nothing has finished before the clock moves.
  EXPECT_TRUE(takeBufferDoneMessages().empty());
}

TEST_F(AudioTest, BuffersRefillInTurnAndPlayWithoutGaps) {
  audioStream = new WaveOutStream;
  ASSERT_EQ(audioStream->open(numberingFill, 4000), 1);
  for (int round = 0; round < 4; ++round) {
    headless::advanceMicroseconds(2 * kSecond);
    std::vector<MSG> done = takeBufferDoneMessages();
    ASSERT_EQ(done.size(), 1u) << "round " << round;
    EXPECT_EQ(done[0].lParam, reinterpret_cast<LPARAM>(audioStream));
    EXPECT_EQ(done[0].wParam, 0u);
    deliver(done);
  }
  ASSERT_EQ(fillLog.buffers.size(), 6u);
  for (size_t call = 0; call < fillLog.buffers.size(); ++call) {
    EXPECT_EQ(fillLog.buffers[call], audioStream->buffers[call % 2]) << "fill " << call + 1;
  }
  // Fill n is heard from 2(n-1) s to 2n s, back to back.
  const std::vector<int16_t>& played = headlessWaveOutPlayed();
  ASSERT_EQ(played.size(), 4 * kBufferSamples);
  for (size_t i = 0; i < played.size(); ++i) {
    ASSERT_EQ(played[i], static_cast<int16_t>(i / kBufferSamples + 1)) << "sample " << i;
  }
}

TEST_F(AudioTest, EveryFinishedBufferPostsOneDoneMessageTheResetsIncluded) {
  audioStream = new WaveOutStream;
  ASSERT_EQ(audioStream->open(numberingFill, 4000), 1);
  headless::advanceMicroseconds(3 * kSecond);  // buffer 0 done, buffer 1 half played
  std::vector<MSG> done = takeBufferDoneMessages();
  EXPECT_EQ(done.size(), 1u);
  deliver(done);  // buffer 0 again, queued behind buffer 1

  audioStream->close();
  done = takeBufferDoneMessages();
  EXPECT_EQ(done.size(), 2u) << "the reset hands back both queued buffers";
  for (const MSG& msg : done) EXPECT_EQ(msg.lParam, reinterpret_cast<LPARAM>(audioStream));

  // The window may still route them to the closed stream: no fill runs.
  deliver(done);
  EXPECT_EQ(fillLog.buffers.size(), 3u);
  headless::advanceMicroseconds(4 * kSecond);
  EXPECT_TRUE(takeBufferDoneMessages().empty());
  EXPECT_EQ(fillLog.buffers.size(), 3u);
  // Stopping is immediate: nothing is heard after the close.
  const std::vector<int16_t>& played = headlessWaveOutPlayed();
  for (size_t i = 3 * 44100; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "sample " << i;
}

TEST_F(AudioTest, FailedOpenAllocatesNothingAndNeverFills) {
  HWAVEOUT taken = nullptr;  // the one headless device, held by someone else
  ASSERT_EQ(waveOutOpen(&taken, WAVE_MAPPER, &kFormat, reinterpret_cast<uintptr_t>(&ignoreDeviceMessage),
                        0, CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  {
    WaveOutStream stream;
    EXPECT_EQ(stream.open(numberingFill, 4000), 0);
    EXPECT_EQ(stream.isOpen, 0);
    EXPECT_EQ(stream.buffers[0], nullptr);
    EXPECT_EQ(stream.buffers[1], nullptr);
    EXPECT_EQ(stream.fillCallback, &numberingFill);
    EXPECT_TRUE(fillLog.buffers.empty());
    stream.close();  // nothing to close; the destructor's close is safe too
  }
  EXPECT_TRUE(takeBufferDoneMessages().empty());
  EXPECT_EQ(waveOutClose(taken), MMSYSERR_NOERROR);
}

TEST_F(AudioTest, DeletingAnOpenStreamClosesTheDevice) {
  auto* stream = new WaveOutStream;
  ASSERT_EQ(stream->open(numberingFill, 4000), 1);
  headless::advanceMicroseconds(kSecond);
  delete stream;
  EXPECT_EQ(takeBufferDoneMessages().size(), 2u);
  // The device is free again and the sound has stopped.
  HWAVEOUT device = nullptr;
  EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, &kFormat,
                        reinterpret_cast<uintptr_t>(&ignoreDeviceMessage), 0, CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
  headless::advanceMicroseconds(kSecond);
  const std::vector<int16_t>& played = headlessWaveOutPlayed();
  ASSERT_EQ(played.size(), 2 * 44100u);
  EXPECT_EQ(played[44100 - 1], 1);
  for (size_t i = 44100; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "sample " << i;
}

TEST_F(AudioTest, DoneMessageForAStreamThatIsNotTheCurrentOneIsIgnored) {
  audioStream = new WaveOutStream;
  ASSERT_EQ(audioStream->open(numberingFill, 4000), 1);
  headless::advanceMicroseconds(2 * kSecond);
  std::vector<MSG> late = takeBufferDoneMessages();
  ASSERT_EQ(late.size(), 1u);

  // Escape: the stream is closed and deleted before its messages are handled.
  stopMusic();
  std::vector<MSG> fromReset = takeBufferDoneMessages();
  late.insert(late.end(), fromReset.begin(), fromReset.end());
  EXPECT_EQ(late.size(), 2u);
  deliver(late);  // a refill of the deleted stream would be a use after free
  EXPECT_EQ(fillLog.buffers.size(), 2u);

  // Nor does a live stream that is not audioStream get refilled out of turn.
  WaveOutStream other;
  ASSERT_EQ(other.open(numberingFill, 4000), 1);
  onAudioBufferDone(&other);
  onAudioBufferDone(nullptr);
  EXPECT_EQ(fillLog.buffers.size(), 4u);
}

// The mono fill renders bytes / 2 samples, the stereo one (the full sound's)
// bytes / 4 frames; a partial sample or frame at the end is left as it was.
TEST_F(AudioTest, FillFunctionsRenderWholeSamplesOrFramesOfTheByteCount) {
  struct Case {
    AudioFillFunction fill;
    uint32_t frameBytes;
    uint32_t sizeBytes;
  };
  const Case cases[] = {{fillAudioBuffer, 2, 176400}, {fillAudioBuffer, 2, 7},
                        {fillAudioBufferStereo, 4, 352800}, {fillAudioBufferStereo, 4, 31}};
  std::vector<uint8_t> song = toneSong(200);
  ASSERT_EQ(playerLoad(song.data(), static_cast<uint32_t>(song.size())), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frameBytes << " bytes a frame, " << c.sizeBytes);
    songPlayer.rewind();
    std::vector<uint8_t> buffer(c.sizeBytes + 2, 0xA5);
    c.fill(buffer.data(), c.sizeBytes);
    uint32_t rendered = c.sizeBytes / c.frameBytes * c.frameBytes;
    // Every sample is the song's (0xA5A5 lies below the chip's range)...
    for (uint32_t i = 0; i < rendered; i += 2) {
      ASSERT_FALSE(buffer[i] == 0xA5 && buffer[i + 1] == 0xA5) << "byte " << i;
    }
    // ...and nothing past them is touched: not a partial frame, not beyond.
    for (uint32_t i = rendered; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xA5) << "byte " << i;
  }
  playerUnload();
}

TEST_F(AudioTest, StopMusicClosesUnloadsAndASecondCallDoesNothing) {
  std::vector<uint8_t> song = toneSong(100);
  const ResourceObject table[] = {{10, 113, song.data(), static_cast<DWORD>(song.size())}};
  installResources(table, 1);
  audioStream = new WaveOutStream;
  ASSERT_EQ(audioStream->open(fillAudioBuffer, 4000), 1);
  loadMusicResource(GetModuleHandleA(nullptr), "#113");
  ASSERT_EQ(musicLoaded, 1);

  stopMusic();
  EXPECT_EQ(audioStream, nullptr);
  EXPECT_EQ(musicLoaded, 0);
  EXPECT_EQ(songPlayer.loaded(), false);
  stopMusic();
  EXPECT_EQ(audioStream, nullptr);
  EXPECT_EQ(musicLoaded, 0);

  // Without a stream it still unloads the song.
  loadMusicResource(GetModuleHandleA(nullptr), "#113");
  ASSERT_EQ(musicLoaded, 1);
  stopMusic();
  EXPECT_EQ(musicLoaded, 0);
  EXPECT_EQ(songPlayer.loaded(), false);
}

TEST_F(AudioTest, LoadMusicResourceLoadsOnlyAPlayableSong) {
  std::vector<uint8_t> song = toneSong(100);
  const uint8_t notASong[] = {'Y', 'M', '9', '!', 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<ResourceObject> table;
    uint8_t loaded;
    bool loadCalled;
  };
  const Case cases[] = {
      {"no resource 113", {{10, 112, song.data(), static_cast<DWORD>(song.size())}}, 0, false},
      {"113 as a bitmap", {{2, 113, song.data(), static_cast<DWORD>(song.size())}}, 0, false},
      {"113 unreadable", {{10, 113, nullptr, 16}}, 0, false},
      {"113 not a song", {{10, 113, notASong, sizeof notASong}}, 0, true},
      {"113 a song", {{10, 113, song.data(), static_cast<DWORD>(song.size())}}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installResources(c.table.data(), c.table.size());
    // A fresh player has no error text: only a refused load leaves one.
    std::destroy_at(&songPlayer);
    std::construct_at(&songPlayer, kMusicSampleRateHz);
    musicLoaded = 1;  // cleared first, whatever happens
    loadMusicResource(GetModuleHandleA(nullptr), "#113");
    EXPECT_EQ(musicLoaded, c.loaded);
    if (!c.loadCalled || c.loaded) {
      EXPECT_EQ(songPlayer.lastError(), nullptr);
    } else {
      EXPECT_NE(songPlayer.lastError(), nullptr);
    }
    EXPECT_EQ(songPlayer.looping(), c.loaded);
    unloadMusic();
  }
}

// Runs the whole program headless until `escapeAtFrame`, when Escape is
// pressed. Returns WinMain's exit code; firstFrameMicroseconds is the clock
// when frame 1 was flipped.
int runDemo(uint64_t escapeAtFrame, uint64_t& firstFrameMicroseconds) {
  headless::setFrameObserver([&](const headless::Frame& frame) {
    if (frame.number == 1) firstFrameMicroseconds = headless::nowMicroseconds();
    if (frame.number == escapeAtFrame) headless::pressKey(VK_ESCAPE);
  });
  char commandLine[] = "";
  int exitCode = WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWNORMAL);
  headless::setFrameObserver(nullptr);
  return exitCode;
}

TEST_F(AudioTest, DemoPlaysTwoSilentBuffersThenTheSongAndEscapeStopsIt) {
  const ResourceObject* song = nullptr;
  for (size_t i = 0; i < kBuiltInResourceCount; ++i) {
    if (kBuiltInResources[i].type == 10 && kBuiltInResources[i].id == 113) song = &kBuiltInResources[i];
  }
  ASSERT_NE(song, nullptr) << "the built-in song is missing";
  uint64_t firstFrame = 0;
  EXPECT_EQ(runDemo(300, firstFrame), 0);
  EXPECT_GE(firstFrame, 3 * kSecond) << "the 3 s pause comes before the first frame";
  EXPECT_LT(firstFrame, 3 * kSecond + kSecond / 10);
  EXPECT_EQ(audioStream, nullptr);
  EXPECT_EQ(musicLoaded, 0);

  // Escape came at 3 s + 300 frames = 8 s; nothing is heard after it.
  headless::advanceMicroseconds(2 * kSecond);
  const std::vector<int16_t>& played = headlessWaveOutPlayed();
  ASSERT_EQ(played.size(), 10 * 44100u);
  for (size_t i = 0; i < 2 * kBufferSamples; ++i) ASSERT_EQ(played[i], 0) << "sample " << i;
  for (size_t i = 8 * 44100; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "sample " << i;

  // From 4 s on, the song as a fresh player renders it in 2 s buffers.
  auto reference = std::make_unique<SongPlayer>(kMusicSampleRateHz);
  ASSERT_EQ(reference->load(song->data, song->sizeBytes), 1);
  reference->setLoop(1);
  std::vector<int16_t> expected(2 * kBufferSamples);
  reference->render(expected.data(), kBufferSamples);
  reference->render(expected.data() + kBufferSamples, kBufferSamples);
  auto mismatch = std::mismatch(expected.begin(), expected.end(), played.begin() + 2 * kBufferSamples);
  EXPECT_EQ(mismatch.first, expected.end()) << "first difference at song sample " << mismatch.first - expected.begin();
}

TEST_F(AudioTest, DemoWithoutASoundDeviceStartsAtOnceAndRunsSilent) {
  HWAVEOUT taken = nullptr;
  ASSERT_EQ(waveOutOpen(&taken, WAVE_MAPPER, &kFormat, reinterpret_cast<uintptr_t>(&ignoreDeviceMessage),
                        0, CALLBACK_FUNCTION),
            MMSYSERR_NOERROR);
  uint64_t firstFrame = 0;
  EXPECT_EQ(runDemo(60, firstFrame), 0);
  EXPECT_EQ(headless::lastFrame().number, 60u) << "the show ran";
  EXPECT_LT(firstFrame, kSecond / 10) << "no pause without sound";
  EXPECT_EQ(musicLoaded, 0) << "the song is not loaded without a device";
  EXPECT_EQ(audioStream, nullptr) << "Escape deletes the stream that never opened";
  EXPECT_EQ(waveOutClose(taken), MMSYSERR_NOERROR);
}

// The real audio thread: SDL's disk driver records exactly what the device
// is given, as fast as it is given. Done messages cross from that thread to
// this one through the message queue; run under ThreadSanitizer in CI.
TEST(AudioThreadTest, DoneMessagesFromTheAudioThreadRefillInOrderUntilStopped) {
  if (headless::enabled()) GTEST_SKIP() << "needs a process that never selected the headless backend";
  std::string path = ::testing::TempDir() + "quarn_audio_XXXXXX";
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "0", 1);

  for (size_t stopAfter : {3u, 4u, 9u}) {
    SCOPED_TRACE(stopAfter);
    fillLog = {};
    audioStream = new WaveOutStream;
    ASSERT_EQ(audioStream->open(numberingFill, 4000), 1);
    MSG msg;
    for (int spins = 0; fillLog.buffers.size() < stopAfter && spins < 20000; ++spins) {
      if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        usleep(1000);
        continue;
      }
      if (msg.message == WM_AUDIO_BUFFER_DONE) onAudioBufferDone(reinterpret_cast<WaveOutStream*>(msg.lParam));
    }
    ASSERT_EQ(fillLog.buffers.size(), stopAfter);
    stopMusic();
    deliver(takeBufferDoneMessages());  // late ones, all ignored
    EXPECT_EQ(fillLog.buffers.size(), stopAfter);

    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<int16_t> recorded(bytes.size() / 2);
    std::memcpy(recorded.data(), bytes.data(), recorded.size() * 2);
    // SDL records silence while its device starts, in whole device buffers
    // of 1,024 samples; then fill n plays whole and in turn, and after the
    // stop only silence follows.
    size_t start = 0;
    while (start < recorded.size() && recorded[start] == 0) ++start;
    EXPECT_EQ(start % 1024, 0u);
    size_t heard = 0;
    while (start + heard < recorded.size() && heard < stopAfter * kBufferSamples &&
           recorded[start + heard] == static_cast<int16_t>(heard / kBufferSamples + 1)) {
      ++heard;
    }
    EXPECT_GE(heard, (stopAfter - 2) * kBufferSamples) << "every buffer reported done was played whole";
    for (size_t i = start + heard; i < recorded.size(); ++i) ASSERT_EQ(recorded[i], 0) << "sample " << i;
  }
  unlink(path.c_str());
}

}  // namespace
