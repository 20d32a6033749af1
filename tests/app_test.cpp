// The shell on the headless backend: start-up failures and their texts, the
// ways the show ends and their exit codes, the main loop's order of work,
// and the display set-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/headless.h"

namespace {

using headless::DisplayCall;

// Each test starts on a freshly reset headless backend. TearDown releases whatever display a test
// left open and then checks that no DirectDraw object survives.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override {
    releaseAndReport();
    EXPECT_EQ(headless::liveDirectDrawObjects(), 0);
  }

  // Resets the shell's globals along with the backend, so that one test can run the shell several
  // times in a loop. A stale mainWindow would point at a window freed by the reset.
  static void restart() {
    headless::enable();
    mainWindow = nullptr;  // the reset freed the windows
    errorText[0] = '\0';
    showErrorOnExit = 0;
  }
  // Runs the whole program with an empty command line and returns its exit code.
  static int run() {
    char commandLine[] = "";
    return WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOWNORMAL);
  }
  // Presses key right after frame `frame` has been flipped.
  static void pressAfterFrame(uint64_t frame, WPARAM key) {
    // The observer sees every flipped frame. The key is pressed only when the frame's number
    // matches, so `frame` becomes the last frame flipped before the key takes effect.
    headless::setFrameObserver([frame, key](const headless::Frame& f) {
      if (f.number == frame) headless::pressKey(key);
    });
  }
};

// The occurrence picks which call of that kind fails. Start-up calls CreateSurface six times, in
// this order: primary, background, text background, font, scroll strip and logo. The back buffer
// comes from GetAttachedSurface.
struct StartupFailure {
  const char* step;
  DisplayCall call;
  int occurrence;
  HRESULT result;
  const char* text;
};

// Each DirectDraw step of start-up, failing: one box with that step's text,
// shown only once DirectDraw is gone, from a window never shown; exit code 1.
TEST_F(Shell, EachStartupStepReportsItsOwnTextOnceAfterTheDisplayIsReleased) {
  // The expected texts print the HRESULT in lowercase hex, with no padding. The scroll strip's
  // failure shows the font's text.
  const StartupFailure cases[] = {
      {"no display", DisplayCall::DirectDrawCreate, 1, DDERR_NODIRECTDRAWHW,
       "Couldn't create DirectDraw object. Error = 0x88760208"},
      // Steps 3 and 4 refuse any result but DD_OK, success codes included.
      {"create, success code", DisplayCall::DirectDrawCreate, 1, 0x1F,
       "Couldn't create DirectDraw object. Error = 0x1f"},
      {"cooperative level", DisplayCall::SetCooperativeLevel, 1, 0x5,
       "Couldn't set cooperative level. Error = 0x5"},
      {"display mode", DisplayCall::SetDisplayMode, 1, DDERR_INVALIDMODE,
       "Couldn't set display mode. Error = 0x887600b4"},
      {"capabilities", DisplayCall::GetCaps, 1, DDERR_GENERIC,
       "Couldn't get video card capabilities. Error = 0x80004005"},
      {"primary surface", DisplayCall::CreateSurface, 1, DDERR_OUTOFMEMORY,
       "Couldn't create primary surface. Error = 0x8007000e"},
      {"back buffer", DisplayCall::GetAttachedSurface, 1, DDERR_NOTFOUND,
       "Couldn't find the back buffer. Error = 0x887600ff"},
      {"background", DisplayCall::CreateSurface, 2, DDERR_OUTOFMEMORY,
       "Couldn't create offscreen background.\nError = 0x8007000e"},
      {"text background", DisplayCall::CreateSurface, 3, DDERR_INVALIDPARAMS,
       "Couldn't create offscreen text background.\nError = 0x80070057"},
      {"font", DisplayCall::CreateSurface, 4, DDERR_OUTOFMEMORY,
       "Couldn't create offscreen font.\nError = 0x8007000e"},
      {"scroll strip, reported as the font", DisplayCall::CreateSurface, 5, DDERR_INVALIDCAPS,
       "Couldn't create offscreen font.\nError = 0x88760064"},
      {"logo", DisplayCall::CreateSurface, 6, DDERR_OUTOFMEMORY,
       "Couldn't create offscreen logo.\nError = 0x8007000e"},
  };
  for (const StartupFailure& c : cases) {
    SCOPED_TRACE(c.step);
    restart();
    headless::failDisplayCall(c.call, c.result, c.occurrence);
    EXPECT_EQ(run(), 1);
    const auto& boxes = headless::messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].caption, "quarn");
    // The box is owned by the desktop window, not by the program's own window.
    EXPECT_EQ(boxes[0].owner, GetDesktopWindow());
    EXPECT_EQ(boxes[0].type, MB_OK);
    // The recorded count is taken when the box is shown. Zero proves that the box appeared only
    // after every DirectDraw object was released.
    EXPECT_EQ(boxes[0].liveDirectDrawObjects, 0);
    EXPECT_EQ(headless::liveDirectDrawObjects(), 0);
    EXPECT_EQ(directDraw, nullptr);
    // The flag is cleared once the report has been shown, so a later releaseAndReport shows
    // nothing more.
    EXPECT_EQ(showErrorOnExit, 0);
    EXPECT_FALSE(headless::windowInfo(mainWindow).visible);
    // Frame 0 means no frame was ever flipped.
    EXPECT_EQ(headless::lastFrame().number, 0u);
    // Nothing after the failing step was attempted.
    if (c.call == DisplayCall::CreateSurface) {
      // The count equals the failing occurrence, so no later surface was created.
      EXPECT_EQ(headless::displayCallCount(DisplayCall::CreateSurface), c.occurrence);
    }
  }
}

// Steps 5 to 11 stop only on a failure code; a success code that is not DD_OK
// lets the show start.
TEST_F(Shell, SuccessCodesOtherThanOkDoNotStopLaterSteps) {
  for (DisplayCall call : {DisplayCall::SetDisplayMode, DisplayCall::GetCaps,
                           DisplayCall::CreateSurface, DisplayCall::GetAttachedSurface}) {
    restart();
    // 0x2 has the top bit clear, so it is a success HRESULT, just not DD_OK.
    headless::failDisplayCall(call, 0x2, 0);
    pressAfterFrame(1, VK_ESCAPE);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(headless::messageBoxes().empty());
    // Escape after frame 1 ends the show there, proving that the main loop ran normally.
    EXPECT_EQ(headless::lastFrame().number, 1u);
  }
}

// Without a window the report cannot travel as WM_DESTROY; it is still
// shown, after the display is released.
TEST_F(Shell, StartupFailureWithoutAWindowIsStillReported) {
  // Without a window, the failure surfaces at the cooperative-level step, and its box is still
  // shown after the release.
  headless::failNextWindowCreation();
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(mainWindow, nullptr);
  const auto& boxes = headless::messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Couldn't set cooperative level. Error = 0x80070057");
  EXPECT_EQ(boxes[0].liveDirectDrawObjects, 0);
}

// Leaves the process in a directory that no longer exists, so the shell cannot resolve its current
// path. It must return -1 with an unowned box and never touch DirectDraw or create a window.
TEST_F(Shell, UnresolvableCurrentDirectoryEndsWithMinusOneBeforeAnythingIsCreated) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // mkdtemp fills in the X's to give a unique directory. Entering it and then removing it leaves
  // the working directory deleted.
  char gone[] = "/tmp/quarn_app_gone_XXXXXX";
  ASSERT_NE(mkdtemp(gone), nullptr);
  ASSERT_EQ(chdir(gone), 0);
  ASSERT_EQ(rmdir(gone), 0);
  const int code = run();
  // The working directory is restored before any expectation, so a failing check cannot leave the
  // rest of the tests inside the deleted directory.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(code, -1);
  const auto& boxes = headless::messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Invalid path");
  EXPECT_EQ(boxes[0].caption, "quarn");
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(headless::displayCallCount(DisplayCall::DirectDrawCreate), 0);
  EXPECT_EQ(mainWindow, nullptr);
}

TEST_F(Shell, EscapeEndsTheShowWithExitCodeZeroAndNoBox) {
  pressAfterFrame(3, VK_ESCAPE);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(headless::messageBoxes().empty());
  EXPECT_EQ(headless::lastFrame().number, 3u);  // no frame after the key
  // Ending by Escape destroys the window and releases DirectDraw as well as returning 0.
  EXPECT_TRUE(headless::windowInfo(mainWindow).destroyed);
  EXPECT_EQ(headless::liveDirectDrawObjects(), 0);
  EXPECT_EQ(directDraw, nullptr);
}

// The 'A' pressed after frame 2 is ignored. The show runs on until Escape after frame 5.
TEST_F(Shell, OtherKeysDoNotEndTheShow) {
  headless::setFrameObserver([](const headless::Frame& f) {
    if (f.number == 2) headless::pressKey('A');
    if (f.number == 5) headless::pressKey(VK_ESCAPE);
  });
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(headless::lastFrame().number, 5u);
}

TEST_F(Shell, ClosingTheWindowAnotherWayEndsWithExitCodeZeroAndNoBox) {
  headless::setFrameObserver([](const headless::Frame& f) {
    // Closes the window by request rather than by key. This still ends after frame 2 with no box
    // shown.
    if (f.number == 2) headless::requestClose();
  });
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(headless::messageBoxes().empty());
  EXPECT_EQ(headless::lastFrame().number, 2u);
  EXPECT_EQ(headless::liveDirectDrawObjects(), 0);
}

TEST_F(Shell, FailedFlipEndsWithExitCodeOneAfterTheDisplayIsReleased) {
  // The fourth Flip fails, so frames 1 to 3 are flipped. The run then ends with code 1 and a box
  // shown after the release.
  headless::failDisplayCall(DisplayCall::Flip, DDERR_SURFACELOST, 4);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(headless::lastFrame().number, 3u);
  const auto& boxes = headless::messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unable to flip video buffers");
  EXPECT_EQ(boxes[0].caption, "quarn");
  EXPECT_EQ(boxes[0].liveDirectDrawObjects, 0);
  EXPECT_EQ(directDraw, nullptr);
}

// No frame is drawn while a message waits, even when handling each message
// queues the next one.
TEST_F(Shell, EveryWaitingMessageIsHandledBeforeTheNextFrame) {
  // After frame 2, two pings are queued, with wParam 0 and 1000. Ping 0 queues ping 1, and so on
  // up to ping 49, which queues ping 50. Ping 50 and ping 1000 queue nothing. That makes 51 + 1 =
  // kChain + 2 pings, all of which must come before frame 3.
  constexpr UINT kPing = WM_USER + 5;
  constexpr WPARAM kChain = 50;
  std::vector<std::string> log;
  headless::setFrameObserver([&](const headless::Frame& f) {
    log.push_back("frame " + std::to_string(f.number));
    if (f.number == 2) {
      PostMessageA(mainWindow, kPing, 0, 0);
      PostMessageA(mainWindow, kPing, 1000, 0);
    }
    // Escape is pressed only after frame 3 is logged, so frame 3 is the last entry in the log.
    if (f.number == 3) headless::pressKey(VK_ESCAPE);
  });
  headless::setDispatchObserver([&](const MSG& msg) {
    if (msg.message != kPing) return;
    log.push_back("ping");
    if (msg.wParam < kChain) PostMessageA(mainWindow, kPing, msg.wParam + 1, 0);
  });
  EXPECT_EQ(run(), 0);
  std::vector<std::string> expected = {"frame 1", "frame 2"};
  expected.insert(expected.end(), kChain + 2, "ping");
  expected.push_back("frame 3");
  EXPECT_EQ(log, expected);
}

TEST_F(Shell, SecondReleaseAndReportReleasesAndShowsNothing) {
  // initDisplay returns 1 once every step has succeeded.
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOWNORMAL), 1);
  std::snprintf(errorText, sizeof errorText, "something failed");
  // Sets the report by hand, as a failing step would. The first release must show it once and
  // clear the surface pointers.
  showErrorOnExit = 1;
  releaseAndReport();
  EXPECT_EQ(directDraw, nullptr);
  EXPECT_EQ(primarySurface, nullptr);
  EXPECT_EQ(headless::liveDirectDrawObjects(), 0);
  ASSERT_EQ(headless::messageBoxes().size(), 1u);
  EXPECT_EQ(headless::messageBoxes()[0].text, "something failed");
  releaseAndReport();  // a double release would show under the sanitizers
  // TearDown calls releaseAndReport a third time. The cleared flag and null pointers keep that
  // call from showing or releasing anything.
  EXPECT_EQ(headless::messageBoxes().size(), 1u);
}

TEST_F(Shell, WindowProcedureHidesThePointerOverTheWindow) {
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOWNORMAL), 1);
  ASSERT_TRUE(headless::cursorVisible());
  // Hit-test 1 is HTCLIENT. The procedure handles the message itself by returning TRUE, and it
  // hides the pointer.
  EXPECT_EQ(SendMessageA(mainWindow, WM_SETCURSOR, reinterpret_cast<WPARAM>(mainWindow), 1), TRUE);
  EXPECT_FALSE(headless::cursorVisible());
}

TEST_F(Shell, DisplaySetupMakesEverySurfaceWithItsKeyAndMemory) {
  // Set before start-up, so that the window can be checked against the screen size that the mode
  // change replaces.
  headless::setScreenSize(1024, 768);
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOWNORMAL), 1);

  const headless::WindowInfo window = headless::windowInfo(mainWindow);
  EXPECT_EQ(window.className, "quarn");
  EXPECT_EQ(window.title, "quarn");
  EXPECT_EQ(window.style, WS_POPUP);
  EXPECT_EQ(window.exStyle, WS_EX_TOPMOST);
  EXPECT_EQ(window.x, 0);
  EXPECT_EQ(window.y, 0);
  EXPECT_EQ(window.width, 1024);  // the screen's size before the mode change
  EXPECT_EQ(window.height, 768);
  EXPECT_EQ(window.icon, nullptr);
  EXPECT_EQ(window.menu, nullptr);
  EXPECT_TRUE(window.visible);

  struct Expected {
    const char* name;
    IDirectDrawSurface* surface;
    DWORD width, height;
    bool keyed;
    bool videoMemory;
  };
  // Only the primary surface and the back buffer live in video memory. Every keyed surface uses
  // colour 1 as its transparent source key.
  const Expected surfaces[] = {
      {"primary", primarySurface, 640, 480, false, true},
      {"back buffer", backBuffer, 640, 480, false, true},
      {"background", backgroundSurface, 640, 1024, false, false},
      {"text background", textBackgroundSurface, 320, 480, true, false},
      {"font", fontSurface, 320, 200, true, false},
      {"scroll strip", scrollStrip, 640, 32, true, false},
      {"logo", logoSurface, 288, 96, true, false},
  };
  for (const Expected& e : surfaces) {
    SCOPED_TRACE(e.name);
    ASSERT_NE(e.surface, nullptr);
    DDSURFACEDESC desc = {};
    ASSERT_EQ(e.surface->GetSurfaceDesc(&desc), DD_OK);
    EXPECT_EQ(desc.dwWidth, e.width);
    EXPECT_EQ(desc.dwHeight, e.height);
    EXPECT_EQ((desc.ddsCaps.dwCaps & DDSCAPS_VIDEOMEMORY) != 0, e.videoMemory);
    if (!e.videoMemory) {
      EXPECT_TRUE(desc.ddsCaps.dwCaps & DDSCAPS_SYSTEMMEMORY);
    }
    DDCOLORKEY key = {};
    if (e.keyed) {
      ASSERT_EQ(e.surface->GetColorKey(DDCKEY_SRCBLT, &key), DD_OK);
      EXPECT_EQ(key.dwColorSpaceLowValue, 1u);
      EXPECT_EQ(key.dwColorSpaceHighValue, 1u);
    } else {
      EXPECT_EQ(e.surface->GetColorKey(DDCKEY_SRCBLT, &key), DDERR_NOCOLORKEY);
    }
  }

  // The scroller starts fully transparent.
  DDSURFACEDESC strip = {};
  ASSERT_EQ(scrollStrip->Lock(nullptr, &strip, DDLOCK_WAIT, nullptr), DD_OK);
  for (DWORD y = 0; y < 32; ++y) {
    // Rows are stepped by lPitch, not by the width, since the pitch may exceed 640 bytes.
    const BYTE* row = static_cast<const BYTE*>(strip.lpSurface) + y * strip.lPitch;
    // Every byte is the key colour 1, so the strip draws nothing until text is put into it.
    for (DWORD x = 0; x < 640; ++x) ASSERT_EQ(row[x], 1) << x << "," << y;
  }
  scrollStrip->Unlock(nullptr);
}

TEST_F(Shell, FillSurfaceFillsRightAndBottomExclusive) {
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOWNORMAL), 1);
  // The arguments are the surface, the colour, then left, top, right and bottom. This first call
  // fills the whole 288 by 96 logo with 3, as the background for the checks below.
  ASSERT_EQ(fillSurface(logoSurface, 3, 0, 0, 288, 96), DD_OK);
  // Right and bottom are exclusive, so the colour 9 covers x 10 to 11 and y 20 to 22. The checks
  // probe one pixel inside each edge and one pixel past it.
  ASSERT_EQ(fillSurface(logoSurface, 9, 10, 20, 12, 23), DD_OK);
  DDSURFACEDESC desc = {};
  ASSERT_EQ(logoSurface->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  auto at = [&](int x, int y) {
    return static_cast<const BYTE*>(desc.lpSurface)[y * desc.lPitch + x];
  };
  const BYTE outside = 3;
  EXPECT_EQ(at(10, 20), 9);
  EXPECT_EQ(at(11, 22), 9);
  EXPECT_EQ(at(12, 20), outside);
  EXPECT_EQ(at(10, 23), outside);
  EXPECT_EQ(at(9, 20), outside);
  logoSurface->Unlock(nullptr);
  // A right edge of 289 passes the logo's width of 288, so the rectangle is rejected rather than
  // clipped.
  EXPECT_EQ(fillSurface(logoSurface, 9, 0, 0, 289, 96), DDERR_INVALIDRECT);
}

}  // namespace

// The command line: what each one runs or prints, and its exit code.
TEST(ShowCommandLine, OptionsHelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool windowed;
    bool fullSound;
    const char* outStart;  // what standard output begins with
    const char* err;       // all of standard error
  };
  // A later --sound overrides an earlier one, so "full" followed by "exact" leaves full sound off.
  // --help is acted on before --bogus is seen, and usage errors exit with code 2.
  const Case cases[] = {
      {{}, kRunShow, false, false, "", ""},
      {{"--windowed"}, kRunShow, true, false, "", ""},
      {{"--sound", "full"}, kRunShow, false, true, "", ""},
      {{"--sound=full", "--windowed"}, kRunShow, true, true, "", ""},
      {{"--sound", "full", "--sound", "exact"}, kRunShow, false, false, "", ""},
      {{"--help", "--bogus"}, 0, false, false, "quarn: the demo screen", ""},
      {{"-h"}, 0, false, false, "quarn: the demo screen", ""},
      {{"--version"}, 0, false, false, "quarn 1.", ""},
      {{"--bogus"}, 2, false, false, "", "error: unknown option --bogus (see --help)\n"},
      {{"song.ym"}, 2, false, false, "", "error: unexpected argument song.ym (see --help)\n"},
      {{"--sound"}, 2, false, false, "", "error: --sound needs a profile: exact or full (see --help)\n"},
      {{"--sound", "loud"}, 2, false, false, "",
       "error: --sound loud: the profile is exact or full (see --help)\n"},
  };
  // Rewinds the temporary file and reads back everything written to it.
  auto text = [](std::FILE* f) {
    std::rewind(f);
    std::string all;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) all += static_cast<char>(c);
    return all;
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"quarn"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // argv points into the strings in words, so words must outlive the call.
    for (std::string& w : words) argv.push_back(w.data());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    ShowOptions options;
    const int code = parseShowCommandLine(static_cast<int>(argv.size()), argv.data(), options, out, err);
    // Labels each failure with its first argument.
    const std::string said = words.size() > 1 ? words[1] : "(none)";
    EXPECT_EQ(code, c.code) << said;
    if (code == kRunShow) {
      EXPECT_EQ(options.windowed, c.windowed) << said;
      EXPECT_EQ(options.fullSound, c.fullSound) << said;
    }
    const std::string printed = text(out);
    // An rfind at position 0 returns 0 only when the output starts with outStart.
    EXPECT_EQ(printed.rfind(c.outStart, 0), 0u) << said << ": " << printed;
    // When no start is expected, the output must be empty.
    if (!*c.outStart) {
      EXPECT_EQ(printed, "") << said;
    }
    EXPECT_EQ(text(err), c.err) << said;
    std::fclose(out);
    std::fclose(err);
  }
}
