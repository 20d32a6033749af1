// The platform layer on the headless backend: blits, flips, the message
// queue, resources, bitmap loading and the kernel services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/blit_bench_support.h"
#include "platform/ddraw.h"
#include "platform/headless.h"
#include "platform/resources.h"

namespace {

// Fixture for the display tests: each test starts with the headless backend enabled, a DirectDraw
// object and a window at exclusive fullscreen level. TearDown then checks that no DirectDraw
// object is still alive.
class Display : public ::testing::Test {
 protected:
  // The backend is enabled before the first DirectDraw call. A failing ASSERT here returns from
  // SetUp, and gtest then skips the test body.
  void SetUp() override {
    headless::enable();
    ASSERT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), DD_OK);
    window = makeWindow();
    ASSERT_EQ(dd->SetCooperativeLevel(window, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN), DD_OK);
  }
  // dd is null when a test has released it itself. The count check then shows that the release
  // took every object with it.
  void TearDown() override {
    if (dd) dd->Release();
    EXPECT_EQ(headless::liveDirectDrawObjects(), 0);
  }

  static LRESULT defaultProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return DefWindowProcA(w, m, wp, lp);
  }
  // The class is registered on every call and RegisterClassA's result is ignored, so registering
  // "test" again in later tests is never treated as a failure here.
  static HWND makeWindow(WNDPROC proc = defaultProc) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = "test";
    RegisterClassA(&wc);
    return CreateWindowExA(0, "test", "test", WS_POPUP, 0, 0, 640, 480, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
  }

  // Creates a system-memory offscreen surface. A negative keyLow means no source colour key;
  // otherwise the key covers keyLow..keyHigh, and keyHigh is read only in that case. EXPECT is
  // used rather than ASSERT because the helper returns a value; on failure it returns the pointer
  // as the call left it and the test goes on.
  IDirectDrawSurface* offscreen(DWORD width, DWORD height, int keyLow = -1, int keyHigh = -1) {
    DDSURFACEDESC desc = {};
    desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
    desc.dwWidth = width;
    desc.dwHeight = height;
    desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
    if (keyLow >= 0) {
      desc.dwFlags |= DDSD_CKSRCBLT;
      desc.ddckCKSrcBlt = {static_cast<DWORD>(keyLow), static_cast<DWORD>(keyHigh)};
    }
    IDirectDrawSurface* s = nullptr;
    EXPECT_EQ(dd->CreateSurface(&desc, &s, nullptr), DD_OK);
    return s;
  }

  // Surface contents as rows of indices, top row first.
  static std::vector<BYTE> read(IDirectDrawSurface* s) {
    DDSURFACEDESC desc = {};
    EXPECT_EQ(s->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
    std::vector<BYTE> out(desc.dwWidth * desc.dwHeight);
    for (DWORD y = 0; y < desc.dwHeight; ++y) {
      std::memcpy(&out[y * desc.dwWidth], static_cast<BYTE*>(desc.lpSurface) + y * desc.lPitch,
                  desc.dwWidth);
    }
    s->Unlock(nullptr);
    return out;
  }
  // Inverse of read. The size ASSERT returns before any row is copied, so a vector of the wrong
  // size never touches the surface.
  static void write(IDirectDrawSurface* s, const std::vector<BYTE>& pixels) {
    DDSURFACEDESC desc = {};
    ASSERT_EQ(s->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
    ASSERT_EQ(pixels.size(), desc.dwWidth * desc.dwHeight);
    for (DWORD y = 0; y < desc.dwHeight; ++y) {
      std::memcpy(static_cast<BYTE*>(desc.lpSurface) + y * desc.lPitch, &pixels[y * desc.dwWidth],
                  desc.dwWidth);
    }
    s->Unlock(nullptr);
  }
  // A picture where every pixel differs from its neighbours, so a shifted,
  // transposed or mirrored copy shows.
  static std::vector<BYTE> pattern(DWORD width, DWORD height, unsigned seed) {
    std::vector<BYTE> p(width * height);
    for (size_t i = 0; i < p.size(); ++i)
      p[i] = static_cast<BYTE>((i * 7 + seed * 13 + i / width) % 251);
    return p;
  }

  // Both stay null until SetUp fills them. A test that releases dd must set it back to null so
  // TearDown does not release it twice.
  IDirectDraw* dd = nullptr;
  HWND window = nullptr;
};

// ---------------------------------------------------------------- blits

TEST_F(Display, KeyedCopySkipsEveryIndexInTheKeyRangeAndNothingElse) {
  // The source is 3 rows of `width` and is copied to (4,1) in a destination 8 columns wider and 5
  // rows tall, so a margin on every side must stay untouched.
  struct Case {
    int low, high;
    DWORD width;  // odd widths reach the loop's tail
  };
  // The key ranges run from one index to everything: 0..255 makes the whole source transparent, so
  // nothing may be written.
  for (const Case c : {Case{1, 1, 288}, Case{1, 1, 17}, Case{2, 5, 33}, Case{0, 0, 15},
                       Case{250, 255, 640}, Case{0, 255, 16}}) {
    SCOPED_TRACE("key " + std::to_string(c.low) + ".." + std::to_string(c.high) + " width " +
                 std::to_string(c.width));
    IDirectDrawSurface* src = offscreen(c.width, 3, c.low, c.high);
    IDirectDrawSurface* dst = offscreen(c.width + 8, 5);
    std::vector<BYTE> s(c.width * 3);
    // i*37 + (i>>3), cut to a byte, spreads values over the whole index range so every key range
    // catches some pixels. For example, i=8 gives 297, stored as 41.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<BYTE>(i * 37 + (i >> 3));
    write(src, s);
    const std::vector<BYTE> before = pattern(c.width + 8, 5, 3);
    write(dst, before);
    RECT all = {0, 0, static_cast<LONG>(c.width), 3};
    ASSERT_EQ(dst->BltFast(4, 1, src, &all, DDBLTFAST_SRCCOLORKEY | DDBLTFAST_WAIT), DD_OK);
    const std::vector<BYTE> after = read(dst);
    const DWORD w = c.width + 8;
    for (DWORD y = 0; y < 5; ++y) {
      for (DWORD x = 0; x < w; ++x) {
        BYTE expected = before[y * w + x];
        // Inside the copy window a pixel takes the source value unless it lies in low..high, both
        // ends inclusive. Everywhere else the destination's pattern must survive.
        if (y >= 1 && y < 4 && x >= 4 && x < 4 + c.width) {
          const BYTE v = s[(y - 1) * c.width + (x - 4)];
          if (v < c.low || v > c.high) expected = v;
        }
        ASSERT_EQ(after[y * w + x], expected) << "at " << x << "," << y;
      }
    }
    // Without the key flag the same copy takes every pixel.
    ASSERT_EQ(dst->BltFast(4, 1, src, &all, DDBLTFAST_NOCOLORKEY), DD_OK);
    const std::vector<BYTE> plain = read(dst);
    for (DWORD y = 0; y < 3; ++y) {
      ASSERT_EQ(0, std::memcmp(&plain[(y + 1) * w + 4], &s[y * c.width], c.width));
    }
  }
}

// The source has no colour key, so a keyed copy must fail with DDERR_NOCOLORKEY and leave the
// destination as it was.
TEST_F(Display, KeyedCopyFromASurfaceWithoutKeyIsRefused) {
  IDirectDrawSurface* src = offscreen(8, 8);
  IDirectDrawSurface* dst = offscreen(8, 8);
  write(dst, pattern(8, 8, 1));
  EXPECT_EQ(dst->BltFast(0, 0, src, nullptr, DDBLTFAST_SRCCOLORKEY), DDERR_NOCOLORKEY);
  EXPECT_EQ(read(dst), pattern(8, 8, 1));
}

// Copies within one surface must read every pixel before it is overwritten,
// whichever way the rectangles overlap, keyed or not.
TEST_F(Display, OverlappingCopyWithinASurfaceReadsTheOriginalPixels) {
  // Source and destination are the same surface. Each case gives the source rectangle, the
  // destination corner and whether index 1 is transparent.
  struct Case {
    const char* name;
    RECT source;
    DWORD x, y;
    bool keyed;
  };
  const Case cases[] = {
      {"strip shifted left by 4", {4, 0, 64, 8}, 0, 0, false},
      {"shifted right by 3", {0, 0, 61, 8}, 3, 0, false},
      {"moved down by 2", {0, 0, 64, 6}, 0, 2, false},
      {"moved up and left", {5, 3, 64, 8}, 0, 0, false},
      {"keyed, shifted left by 4", {4, 0, 64, 8}, 0, 0, true},
      {"keyed, shifted right by 1", {0, 0, 63, 8}, 1, 0, true},
      {"keyed, moved down and right", {0, 0, 60, 5}, 4, 3, true},
      {"onto itself", {0, 0, 64, 8}, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh surface is used per case. Every third pixel is forced to 1, and the expectation
    // tests the actual value, so any pattern pixel that happens to be 1 is also skipped in keyed
    // cases.
    IDirectDrawSurface* s = offscreen(64, 8, 1, 1);
    std::vector<BYTE> before = pattern(64, 8, 5);
    for (size_t i = 0; i < before.size(); i += 3) before[i] = 1;  // transparent pixels
    write(s, before);
    RECT r = c.source;
    // The same surface is passed as destination and source.
    ASSERT_EQ(s->BltFast(c.x, c.y, s, &r, c.keyed ? DDBLTFAST_SRCCOLORKEY : 0), DD_OK);
    // Expected pixels come only from `before`. A copy that reads a pixel it has already
    // overwritten fails: shifted right by 3, destination x=3 must get original x=0, not a copied
    // value.
    std::vector<BYTE> expected = before;
    for (LONG y = r.top; y < r.bottom; ++y) {
      for (LONG x = r.left; x < r.right; ++x) {
        const BYTE v = before[y * 64 + x];
        if (c.keyed && v == 1) continue;
        expected[(c.y + y - r.top) * 64 + (c.x + x - r.left)] = v;
      }
    }
    EXPECT_EQ(read(s), expected);
  }
}

// A rectangle that leaves either surface is refused and nothing is written.
TEST_F(Display, BlitOutsideEitherSurfaceIsRefusedWithoutWriting) {
  struct Case {
    const char* name;
    RECT source;
    DWORD x, y;
  };
  // The source is 16x8 and the destination 32x16. For example, 29+4 = 33 passes the destination's
  // right edge. 0xFFFFFFFF is -1 when taken as signed, and 0x7FFFFFF0 lies far past both
  // dimensions.
  const Case cases[] = {
      {"source right past the edge", {0, 0, 17, 4}, 0, 0},
      {"source bottom past the edge", {0, 0, 4, 9}, 0, 0},
      {"source left negative", {-1, 0, 4, 4}, 0, 0},
      {"source top negative", {0, -2, 4, 4}, 0, 0},
      {"source inverted", {5, 0, 4, 4}, 0, 0},
      {"destination right past the edge", {0, 0, 4, 4}, 29, 0},
      {"destination bottom past the edge", {0, 0, 4, 4}, 0, 13},
      {"destination at a negative x", {0, 0, 4, 4}, 0xFFFFFFFFu, 0},
      {"destination far away", {0, 0, 4, 4}, 0x7FFFFFF0u, 0x7FFFFFF0u},
  };
  IDirectDrawSurface* src = offscreen(16, 8, 1, 1);
  IDirectDrawSurface* dst = offscreen(32, 16);
  write(src, pattern(16, 8, 2));
  const std::vector<BYTE> before = pattern(32, 16, 9);
  write(dst, before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RECT r = c.source;
    // Both the plain and the keyed path are checked. The source has a key, so the keyed call
    // cannot be refused for lacking one.
    EXPECT_EQ(dst->BltFast(c.x, c.y, src, &r, 0), DDERR_INVALIDRECT);
    EXPECT_EQ(dst->BltFast(c.x, c.y, src, &r, DDBLTFAST_SRCCOLORKEY), DDERR_INVALIDRECT);
    EXPECT_EQ(read(dst), before);
  }
  // Exactly touching the far corner is still inside.
  RECT corner = {12, 4, 16, 8};
  // The right and bottom edges are exclusive: source 12..16 and 4..8 ends at 16,8, and destination
  // 28+4 = 32 and 12+4 = 16 end exactly at the surface's size.
  EXPECT_EQ(dst->BltFast(28, 12, src, &corner, 0), DD_OK);
}

// Only the low byte of the fill colour is written, 0xA7 from 0x1A7. A new surface reads as zeros,
// so every pixel outside 3..11 by 2..5 must still be 0.
TEST_F(Display, ColourFillCoversExactlyItsRectangle) {
  IDirectDrawSurface* s = offscreen(16, 8);
  DDBLTFX fx = {};
  fx.dwFillColor = 0x1A7;  // only the low byte is an index
  RECT r = {3, 2, 11, 5};
  ASSERT_EQ(s->Blt(&r, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx), DD_OK);
  const std::vector<BYTE> after = read(s);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool inside = x >= 3 && x < 11 && y >= 2 && y < 5;
      ASSERT_EQ(after[y * 16 + x], inside ? 0xA7 : 0) << x << "," << y;
    }
  }
  // A right edge of 17 on a 16-wide surface is refused for fills too.
  RECT outside = {0, 0, 17, 8};
  EXPECT_EQ(s->Blt(&outside, nullptr, nullptr, DDBLT_COLORFILL, &fx), DDERR_INVALIDRECT);
}

// ---------------------------------------------------------------- flip and objects

TEST_F(Display, FlipShowsTheBackBufferThroughThePaletteAndAdvancesOneFrame) {
  // The mode is set to 640x480x8 before the primary and its one back buffer are made. The frame
  // then reports those dimensions.
  DDSURFACEDESC desc = {};
  desc.dwFlags = DDSD_CAPS | DDSD_BACKBUFFERCOUNT;
  desc.dwBackBufferCount = 1;
  desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP | DDSCAPS_COMPLEX;
  ASSERT_EQ(dd->SetDisplayMode(640, 480, 8), DD_OK);
  IDirectDrawSurface* primary = nullptr;
  ASSERT_EQ(dd->CreateSurface(&desc, &primary, nullptr), DD_OK);
  DDSCAPS caps = {DDSCAPS_BACKBUFFER};
  IDirectDrawSurface* back = nullptr;
  ASSERT_EQ(primary->GetAttachedSurface(&caps, &back), DD_OK);
  PALETTEENTRY entries[256] = {};
  // PALETTEENTRY holds red, green, blue and flags, so entry 7 has blue 30, which is what the
  // frame's palette must report.
  entries[7] = {10, 20, 30, 0};
  IDirectDrawPalette* palette = nullptr;
  ASSERT_EQ(dd->CreatePalette(DDPCAPS_8BIT, entries, &palette, nullptr), DD_OK);
  ASSERT_EQ(primary->SetPalette(palette), DD_OK);

  std::vector<uint64_t> seen;
  // The observer records each presented frame's number; the first flip must produce frame 1 and
  // only that.
  headless::setFrameObserver([&](const headless::Frame& f) { seen.push_back(f.number); });
  DDBLTFX fx = {};
  fx.dwFillColor = 7;
  // The fill covers a single pixel at (100,50), so its right neighbour at 101 must stay 0.
  RECT r = {100, 50, 101, 51};
  ASSERT_EQ(back->Blt(&r, nullptr, nullptr, DDBLT_COLORFILL, &fx), DD_OK);
  ASSERT_EQ(primary->Flip(nullptr, DDFLIP_WAIT), DD_OK);
  // Frame pixels are palette indices; the palette is carried beside them.
  const headless::Frame& frame = headless::lastFrame();
  ASSERT_EQ(frame.width, 640);
  ASSERT_EQ(frame.height, 480);
  EXPECT_EQ(frame.pixels[50 * 640 + 100], 7);
  EXPECT_EQ(frame.pixels[50 * 640 + 101], 0);
  EXPECT_EQ(frame.palette[7].peBlue, 30);
  EXPECT_EQ(seen, std::vector<uint64_t>{1});
  // 60 flips are exactly one second of virtual time.
  for (int i = 1; i < 60; ++i) ASSERT_EQ(primary->Flip(nullptr, DDFLIP_WAIT), DD_OK);
  // After 60 flips in all, the clock must read exactly 1,000,000 microseconds, so it must start
  // this test at zero. Sleep(250) then adds 250 ms of virtual time.
  EXPECT_EQ(headless::nowMicroseconds(), 1000000u);
  Sleep(250);
  EXPECT_EQ(headless::nowMilliseconds(), 1250u);
  // Only the primary flips.
  EXPECT_EQ(back->Flip(nullptr, DDFLIP_WAIT), DDERR_NOTFLIPPABLE);
}

// The 2 picks the second CreateSurface call: the first offscreen surface succeeds, the direct call
// fails and the third succeeds. The counter shows all three calls, including the forced one.
TEST_F(Display, ForcedResultsHitTheChosenCallOnly) {
  headless::failDisplayCall(headless::DisplayCall::CreateSurface, DDERR_OUTOFMEMORY, 2);
  EXPECT_NE(offscreen(4, 4), nullptr);
  DDSURFACEDESC desc = {};
  desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT;
  desc.dwWidth = desc.dwHeight = 4;
  IDirectDrawSurface* s = nullptr;
  EXPECT_EQ(dd->CreateSurface(&desc, &s, nullptr), DDERR_OUTOFMEMORY);
  // A forced failure leaves the output pointer null.
  EXPECT_EQ(s, nullptr);
  EXPECT_NE(offscreen(4, 4), nullptr);
  EXPECT_EQ(headless::displayCallCount(headless::DisplayCall::CreateSurface), 3);
  // A success code other than DD_OK does the work and reports that code.
  headless::failDisplayCall(headless::DisplayCall::SetDisplayMode, 0x1234);
  EXPECT_EQ(dd->SetDisplayMode(640, 480, 8), 0x1234);
  EXPECT_EQ(dd->SetDisplayMode(800, 600, 8), DDERR_INVALIDMODE);
}

// The count of 1 is the DirectDraw object alone, although two surfaces and a palette are alive.
// Release returning 0 ends it, and TearDown's zero check then shows the children went with it.
TEST_F(Display, DirectDrawReleaseTakesItsSurfacesAndPalettesAlong) {
  // Left unreleased on purpose: the sanitizer run reports any leak.
  offscreen(64, 64, 1, 1);
  IDirectDrawSurface* kept = offscreen(8, 8);
  PALETTEENTRY entries[256] = {};
  IDirectDrawPalette* palette = nullptr;
  ASSERT_EQ(dd->CreatePalette(DDPCAPS_8BIT, entries, &palette, nullptr), DD_OK);
  ASSERT_EQ(kept->SetPalette(palette), DD_OK);
  EXPECT_EQ(headless::liveDirectDrawObjects(), 1);
  EXPECT_EQ(dd->Release(), 0u);
  // TearDown must not release the object again.
  dd = nullptr;
}

// ---------------------------------------------------------------- messages

std::vector<MSG> handled;
// Records every message the procedure receives, in order, before default handling. Tests read
// `handled` to see which messages reached the window and when.
LRESULT recordingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  handled.push_back(MSG{w, m, wp, lp, 0});
  return DefWindowProcA(w, m, wp, lp);
}

// Fixture for the queue tests. SetUp clears the record and asserts that RegisterClassA succeeds,
// so registering "rec" again in every test must not fail.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    headless::enable();
    handled.clear();
    WNDCLASSA wc = {};
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = "rec";
    ASSERT_NE(RegisterClassA(&wc), 0u);
    window = CreateWindowExA(0, "rec", "rec", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
  }
  HWND window = nullptr;
};

// The quit is posted between two user messages but must come out last. PM_NOREMOVE leaves the head
// in place, and GetMessageA returns FALSE for WM_QUIT with the exit code 7 in wParam. Only the two
// dispatched messages reach the procedure, and the queue is empty after the quit.
TEST_F(Messages, QueueKeepsOrderAndQuitComesAfterEveryPostedMessage) {
  PostMessageA(window, WM_USER + 1, 1, 0);
  PostQuitMessage(7);
  PostMessageA(window, WM_USER + 2, 2, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1u);
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));  // still there
  EXPECT_EQ(msg.message, WM_USER + 1u);
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
  DispatchMessageA(&msg);
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 2u);
  DispatchMessageA(&msg);
  ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].wParam, 1u);
  EXPECT_EQ(handled[1].wParam, 2u);
}

// SendMessageA calls the procedure before returning, and default handling of WM_CLOSE leads to
// WM_DESTROY inside that call. Afterwards posting fails, sending returns 0 without reaching the
// procedure, and a second DestroyWindow fails.
TEST_F(Messages, CloseDestroysTheWindowSynchronouslyAndLaterMessagesAreDropped) {
  EXPECT_EQ(SendMessageA(window, WM_CLOSE, 0, 0), 0);
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].message, WM_CLOSE);
  EXPECT_EQ(handled[1].message, WM_DESTROY);
  EXPECT_TRUE(headless::windowInfo(window).destroyed);
  EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
  EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 0);
  EXPECT_EQ(handled.size(), 2u);
  EXPECT_FALSE(DestroyWindow(window));
}

// Injected key presses and close requests are queued rather than sent: they reach the test only
// through GetMessageA, in injection order, addressed to the window.
TEST_F(Messages, InjectedInputArrivesAsKeyAndCloseMessages) {
  ShowWindow(window, SW_SHOW);
  ASSERT_TRUE(headless::pressKey(VK_ESCAPE));
  ASSERT_TRUE(headless::requestClose());
  MSG msg;
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_KEYDOWN);
  EXPECT_EQ(msg.wParam, VK_ESCAPE);
  EXPECT_EQ(msg.hwnd, window);
  ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_CLOSE);
}

// Posting is the one call made from other threads (the sound callback).
TEST_F(Messages, PostsFromManyThreadsAllArriveInPerThreadOrder) {
  // Four threads post 2000 messages each. The message id WM_USER+t names the thread and wParam its
  // sequence number.
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) PostMessageA(window, WM_USER + t, static_cast<WPARAM>(i), 0);
    });
  }
  // Holds the next wParam expected from each thread. Messages from different threads may
  // interleave freely, but any loss, duplicate or reordering within one thread fails the ASSERT.
  int next[kThreads] = {};
  MSG msg;
  for (int received = 0; received < kThreads * kEach; ++received) {
    // This runs while the posters may still be posting, so GetMessageA has to wait for a message
    // rather than report an empty queue.
    ASSERT_TRUE(GetMessageA(&msg, nullptr, 0, 0));
    const int t = static_cast<int>(msg.message - WM_USER);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(msg.wParam, static_cast<WPARAM>(next[t]));
    ++next[t];
  }
  // The threads are joined only after all 8000 messages have arrived; the final peek shows nothing
  // extra was queued.
  for (auto& p : posters) p.join();
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
}

// ---------------------------------------------------------------- resources and bitmaps

// An 8-bit DIB (no file header): width x height, bottom row first unless
// topDown, with `colours` table entries declared and stored.
std::vector<BYTE> dib(int width, int height, uint32_t colours, bool topDown = false,
                      uint16_t bitCount = 8, uint32_t compression = 0) {
  // Builds a 40-byte BITMAPINFOHEADER in little-endian order: size at 0, width at 4, height at 8,
  // planes at 12, bit count at 14, compression at 16 and table entries used at 32. Every other
  // field stays zero.
  std::vector<BYTE> d(40);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, static_cast<uint32_t>(width));
  // A negative height marks a top-down picture.
  put32(8, static_cast<uint32_t>(topDown ? -height : height));
  d[12] = 1;
  d[14] = static_cast<BYTE>(bitCount);
  put32(16, compression);
  put32(32, colours);
  // Each entry is stored as blue, green, red, reserved, with green 255-i and red i/2.
  for (uint32_t i = 0; i < colours; ++i) {
    d.push_back(static_cast<BYTE>(i));  // blue
    d.push_back(static_cast<BYTE>(255 - i));
    d.push_back(static_cast<BYTE>(i / 2));
    d.push_back(0);
  }
  // Rows are padded to a multiple of 4 bytes: width 5 or 7 gives 8, width 3 gives 4. Padding bytes
  // are 0xEE, so a loader that copies them shows up.
  const int stride = (width + 3) & ~3;
  for (int row = 0; row < height; ++row) {
    // Pixel value y*16+x encodes its picture position: row 2, column 3 holds 35, so a flipped or
    // shifted load is caught.
    const int y = topDown ? row : height - 1 - row;  // stored row -> picture row
    for (int x = 0; x < stride; ++x) d.push_back(x < width ? static_cast<BYTE>(y * 16 + x) : 0xEE);
  }
  return d;
}

// The resource has type 2, the numeric bitmap type, and id 101; both row orders must load
// identically.
TEST_F(Display, BitmapResourceLandsInASurfaceIndexForIndex) {
  for (bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    const std::vector<BYTE> picture = dib(5, 3, 256, topDown);
    const ResourceObject table[] = {{2, 101, picture.data(), static_cast<DWORD>(picture.size())}};
    installResources(table, 1);
    HINSTANCE module = GetModuleHandleA(nullptr);
    HBITMAP bitmap = static_cast<HBITMAP>(
        LoadImageA(module, MAKEINTRESOURCEA(101), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    ASSERT_NE(bitmap, nullptr);
    IDirectDrawSurface* s = offscreen(8, 4);
    // The surface is prefilled with 0x55 and is larger than the 5x3 picture; everything outside
    // the overlap must keep 0x55.
    write(s, std::vector<BYTE>(32, 0x55));
    HDC memory = CreateCompatibleDC(nullptr);
    SelectObject(memory, bitmap);
    HDC surfaceDc = nullptr;
    ASSERT_EQ(s->GetDC(&surfaceDc), DD_OK);
    // Asking for more than either picture holds copies what overlaps.
    EXPECT_TRUE(BitBlt(surfaceDc, 0, 0, 8, 4, memory, 0, 0, SRCCOPY));
    EXPECT_EQ(s->ReleaseDC(surfaceDc), DD_OK);
    DeleteDC(memory);
    EXPECT_TRUE(DeleteObject(bitmap));
    const std::vector<BYTE> got = read(s);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x) {
        // Indices are copied as they are, not mapped through the colour table.
        const BYTE expected = (x < 5 && y < 3) ? static_cast<BYTE>(y * 16 + x) : 0x55;
        ASSERT_EQ(got[y * 8 + x], expected) << x << "," << y;
      }
    }
  }
}

// Every prefix of a good picture and a set of bad headers: none may load,
// none may read past the data (the sanitizer run watches).
TEST_F(Display, TruncatedOrUnsupportedBitmapsAreRefused) {
  HINSTANCE module = GetModuleHandleA(nullptr);
  // Installs the data as the only resource, loads it, deletes any bitmap it made and reports
  // whether loading succeeded.
  auto loads = [&](const std::vector<BYTE>& data) {
    // A heap copy of exactly the given size, so a read past it is caught.
    std::vector<BYTE> exact(data);
    exact.shrink_to_fit();
    const ResourceObject table[] = {{2, 101, exact.data(), static_cast<DWORD>(exact.size())}};
    installResources(table, 1);
    HANDLE h = LoadImageA(module, MAKEINTRESOURCEA(101), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
    if (h) DeleteObject(static_cast<HBITMAP>(h));
    return h != nullptr;
  };
  // The good picture is 7x5 with 16 entries: 40 + 64 + 5*8 = 144 bytes. Every shorter prefix, from
  // 0 to 143 bytes, must be refused.
  const std::vector<BYTE> good = dib(7, 5, 16);
  ASSERT_TRUE(loads(good));
  for (size_t n = 0; n < good.size(); ++n) {
    ASSERT_FALSE(loads(std::vector<BYTE>(good.begin(), good.begin() + n))) << n << " bytes";
  }
  // These are refused for their format, not for their size: a 24-bit count, compression 1 (RLE8)
  // and a zero width.
  EXPECT_FALSE(loads(dib(4, 4, 0, false, 24))) << "24 bits";
  EXPECT_FALSE(loads(dib(4, 4, 16, false, 8, 1))) << "RLE8";
  EXPECT_FALSE(loads(dib(0, 4, 16))) << "no width";
  std::vector<BYTE> absurdWidth = dib(4, 4, 16);
  // Byte 7 is the top byte of the width, making it 0x40000004.
  absurdWidth[7] = 0x40;
  EXPECT_FALSE(loads(absurdWidth)) << "absurd width";
  std::vector<BYTE> absurdHeight = dib(4, 4, 16);
  // This makes the height 0x80000000, the most negative int, which cannot be negated as an int.
  absurdHeight[8] = 0, absurdHeight[9] = 0, absurdHeight[10] = 0, absurdHeight[11] = 0x80;
  EXPECT_FALSE(loads(absurdHeight)) << "most negative height";
  std::vector<BYTE> hugeTable = dib(4, 4, 16);
  // The declared table size becomes 0x7FFFFFFF entries.
  hugeTable[32] = 0xFF, hugeTable[33] = 0xFF, hugeTable[34] = 0xFF, hugeTable[35] = 0x7F;
  EXPECT_FALSE(loads(hugeTable)) << "table larger than the data";
  std::vector<BYTE> hugeHeader = dib(4, 4, 16);
  // The header size field becomes 0xFFFF, far more than the data holds.
  hugeHeader[0] = 0xFF, hugeHeader[1] = 0xFF;
  EXPECT_FALSE(loads(hugeHeader)) << "header larger than the data";
}

// The pixels start after all 1200 bytes of table, at offset 1240. The bottom-up 4x2 picture reads
// back top row first: 0..3, then 16..19.
TEST_F(Display, ColourTableOfMoreThan256EntriesStillLoads) {
  // 300 entries declared and stored; the pixels follow all of them.
  const std::vector<BYTE> picture = dib(4, 2, 300);
  const ResourceObject table[] = {{2, 101, picture.data(), static_cast<DWORD>(picture.size())}};
  installResources(table, 1);
  HBITMAP bitmap = static_cast<HBITMAP>(LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(101),
                                                   IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  ASSERT_NE(bitmap, nullptr);
  IDirectDrawSurface* s = offscreen(4, 2);
  HDC memory = CreateCompatibleDC(nullptr);
  SelectObject(memory, bitmap);
  HDC surfaceDc = nullptr;
  ASSERT_EQ(s->GetDC(&surfaceDc), DD_OK);
  BitBlt(surfaceDc, 0, 0, 4, 2, memory, 0, 0, SRCCOPY);
  s->ReleaseDC(surfaceDc);
  DeleteDC(memory);
  DeleteObject(bitmap);
  EXPECT_EQ(read(s), (std::vector<BYTE>{0, 1, 2, 3, 16, 17, 18, 19}));
}

// A 14-byte file header: "BM", the total size at offset 2 and the pixel offset at 10. For this
// body the size is 14 + 64 = 78 and the pixels start at 14 + 40 + 4*4 = 70.
TEST_F(Display, BitmapFileLoadsOnlyWhenAskedForAsAFile) {
  std::vector<BYTE> file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<BYTE> body = dib(3, 2, 4);
  const uint32_t size = static_cast<uint32_t>(14 + body.size());
  const uint32_t pixelsAt = 14 + 40 + 16;
  for (int i = 0; i < 4; ++i) {
    file[2 + i] = static_cast<BYTE>(size >> (8 * i));
    file[10 + i] = static_cast<BYTE>(pixelsAt >> (8 * i));
  }
  file.insert(file.end(), body.begin(), body.end());
  // mkstemp replaces the XXXXXX and creates the file.
  char path[] = "/tmp/quarn_platform_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  // With a module and no LR_LOADFROMFILE, the path is treated as a resource name, which nothing
  // matches. Only the file flag with a null instance reads the file.
  EXPECT_EQ(LoadImageA(GetModuleHandleA(nullptr), path, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION),
            nullptr);
  HANDLE h = LoadImageA(nullptr, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION);
  ASSERT_NE(h, nullptr);
  DeleteObject(static_cast<HBITMAP>(h));
  // The raw file calls of the palette loader's fallback.
  HFILE f = _lopen(path, OF_READ);
  ASSERT_NE(f, HFILE_ERROR);
  BYTE head[20];
  EXPECT_EQ(_lread(f, head, sizeof head), sizeof head);
  EXPECT_EQ(head[0], 'B');
  EXPECT_EQ(_lclose(f), 0);
  unlink(path);
  // Once the file is unlinked, opening it must fail.
  EXPECT_EQ(_lopen(path, OF_READ), HFILE_ERROR);
}

// Type 10 is the numeric RCDATA type. "#113" and MAKEINTRESOURCE(113) must give the same handle,
// and a null module is accepted. A wrong type, a name with trailing characters, a plain name and
// an absent id all find nothing. Installing an empty table removes every resource.
TEST(Resources, FoundByNumberInEitherSpellingAndByTypeOnly) {
  headless::enable();
  static const BYTE song[] = {1, 2, 3};
  static const BYTE picture[] = {9};
  const ResourceObject table[] = {{10, 113, song, 3}, {2, 108, picture, 1}, {10, 120, nullptr, 0}};
  installResources(table, 3);
  HMODULE module = GetModuleHandleA(nullptr);
  HRSRC a = FindResourceA(module, "#113", RT_RCDATA);
  HRSRC b = FindResourceA(nullptr, MAKEINTRESOURCEA(113), MAKEINTRESOURCEA(10));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(SizeofResource(module, a), 3u);
  EXPECT_EQ(LockResource(LoadResource(module, a)), song);
  EXPECT_EQ(FindResourceA(module, "#113", RT_BITMAP), nullptr);
  EXPECT_EQ(FindResourceA(module, "#108x", RT_BITMAP), nullptr);
  EXPECT_EQ(FindResourceA(module, "song", RT_RCDATA), nullptr);
  EXPECT_EQ(FindResourceA(module, "#114", RT_RCDATA), nullptr);
  // A resource whose data cannot be had: found, but the lock gives nothing.
  HRSRC broken = FindResourceA(module, "#120", RT_RCDATA);
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(LockResource(LoadResource(module, broken)), nullptr);
  installResources(nullptr, 0);
  EXPECT_EQ(FindResourceA(module, "#120", RT_RCDATA), nullptr);
}

// ---------------------------------------------------------------- kernel services

TEST(Kernel, FullPathNormalisesAndRefusesWhatDoesNotFit) {
  // "." resolves to the current directory. "." and empty components are dropped, ".." removes the
  // component before it, and ".." at the root stays "/". "/abc" needs 5 bytes with its terminator,
  // so a size of 4 is refused and 5 is accepted.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char out[4096];
  ASSERT_NE(_fullpath(out, ".", sizeof out), nullptr);
  EXPECT_STREQ(out, cwd);
  ASSERT_NE(_fullpath(out, "/a/./b//c/../d", sizeof out), nullptr);
  EXPECT_STREQ(out, "/a/b/d");
  ASSERT_NE(_fullpath(out, "/..", sizeof out), nullptr);
  EXPECT_STREQ(out, "/");
  EXPECT_EQ(_fullpath(out, "/abc", 4), nullptr);
  EXPECT_NE(_fullpath(out, "/abc", 5), nullptr);
}

// Removing the directory the process stands in makes the current directory unresolvable, so a
// relative path cannot be completed.
TEST(Kernel, FullPathFailsWhenTheCurrentDirectoryIsGone) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char gone[] = "/tmp/quarn_gone_XXXXXX";
  ASSERT_NE(mkdtemp(gone), nullptr);
  ASSERT_EQ(chdir(gone), 0);
  ASSERT_EQ(rmdir(gone), 0);
  char out[4096];
  EXPECT_EQ(_fullpath(out, ".", sizeof out), nullptr);
  // Restores the starting directory for the tests that follow.
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace

namespace {

// Flip's palette conversion, including the row tail past the last group of 8.
TEST(Present, PaletteConversionMapsEveryIndexThroughItsEntry) {
  // Red is i, green 255-i, blue i*3 cut to a byte. The flags byte is nonzero, yet the output's top
  // byte must always be 0xFF.
  PALETTEENTRY palette[256];
  for (int i = 0; i < 256; ++i) {
    palette[i] = {static_cast<BYTE>(i), static_cast<BYTE>(255 - i), static_cast<BYTE>(i * 3), 0x5A};
  }
  std::vector<BYTE> frame(640 * 480);
  // i*7 + i/640 shifts each row's sequence by one, spreading indices across the whole palette.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<BYTE>(i * 7 + i / 640);
  std::vector<uint32_t> argb(640 * 480, 0);
  convertFrameForBench(frame.data(), 640, palette, argb.data());
  for (size_t i = 0; i < frame.size(); ++i) {
    const PALETTEENTRY& e = palette[frame[i]];
    // Each output pixel is 0xFF in the top byte, then red, green and blue from the entry its index
    // selects.
    const uint32_t expected =
        0xFF000000u | (uint32_t{e.peRed} << 16) | (uint32_t{e.peGreen} << 8) | e.peBlue;
    ASSERT_EQ(argb[i], expected) << "pixel " << i;
  }
}

}  // namespace
