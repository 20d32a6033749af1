// One frame's worth of the demo's blits through our BltFast and, side by
// side, through SDL_BlitSurface: the 640x480 window onto the 640x1024 wall,
// the 640x32 scroll strip shifted left by 4 within itself, a 4x32 glyph
// column appended to it, and three colour-keyed copies (the strip and two
// 288x96 logos). The keyed pictures have their transparent pixels either in
// runs, as drawn artwork has, or scattered at random, which defeats any
// blitter that branches per pixel. Separately: the palette conversion of a
// whole frame, and a present through SDL's renderer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/blit_bench_support.h"
#include "platform/ddraw.h"
#include "platform/headless.h"

namespace {

// The transparent index of every keyed picture here, 1 as in the show.
constexpr BYTE kKey = 1;

// Raw 8-bit pixels, rows packed at the picture's width with no padding; both frame classes copy
// their surfaces from these.
struct Pictures {
  std::vector<BYTE> background, strip, font, logo;
};

// Indices 2..255 with transparent pixels either in runs or scattered.
std::vector<BYTE> keyedPicture(int width, int height, bool scattered, std::mt19937& random) {
  std::vector<BYTE> p(static_cast<size_t>(width) * height);
  // Opaque colours start at 2, so the key never appears as an opaque pixel; runs are 4 to 48
  // pixels long.
  std::uniform_int_distribution<int> colour(2, 255), run(4, 48), coin(0, 1);
  if (scattered) {
    // A coin toss per pixel makes about half of them transparent, with no runs for a blitter to
    // skip.
    for (BYTE& v : p) v = coin(random) ? kKey : static_cast<BYTE>(colour(random));
    return p;
  }
  // Runs alternate, starting with a transparent one, may cross row ends, and the last run is cut
  // at the picture's end.
  size_t i = 0;
  bool transparent = true;
  while (i < p.size()) {
    const size_t end = std::min(p.size(), i + static_cast<size_t>(run(random)));
    for (; i < end; ++i) p[i] = transparent ? kKey : static_cast<BYTE>(colour(random));
    transparent = !transparent;
  }
  return p;
}

Pictures makePictures(bool scattered) {
  // A fixed seed gives the same pictures every run, and because the wall is drawn first it is
  // identical in both layouts.
  std::mt19937 random(1234);
  Pictures p;
  // Colours 10..245 keep the key index out of the wall as well.
  std::uniform_int_distribution<int> colour(10, 245);
  p.background.resize(640 * 1024);
  for (BYTE& v : p.background) v = static_cast<BYTE>(colour(random));
  p.strip = keyedPicture(640, 32, scattered, random);
  p.font = keyedPicture(320, 200, scattered, random);
  p.logo = keyedPicture(288, 96, scattered, random);
  return p;
}

// The positions of one frame.
struct FramePlan {
  // The window starts 130 rows down the wall (rows 130..609); the logos end at x 624 and at y 166
  // and 426, clear of the strip at rows 440..471.
  int backgroundOffset = 130;
  int glyphX = 104, glyphY = 64;
  int leftLogoX = 16, leftLogoY = 70;
  int rightLogoX = 336, rightLogoY = 330;
};

// A do-nothing procedure: the window only has to exist for SetCooperativeLevel.
LRESULT quietProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

class OurFrame {
 public:
  explicit OurFrame(const Pictures& p) {
    headless::enable();
    WNDCLASSA wc = {};
    wc.lpfnWndProc = quietProc;
    wc.lpszClassName = "bench";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, "bench", "bench", WS_POPUP, 0, 0, 640, 480, nullptr, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
    DirectDrawCreate(nullptr, &dd, nullptr);
    dd->SetCooperativeLevel(window, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN);
    // Made without pixels; its start doesn't matter, because draw's first blit covers all of it.
    back = make(640, 480, false, nullptr);
    background = make(640, 1024, false, p.background.data());
    strip = make(640, 32, true, p.strip.data());
    font = make(320, 200, true, p.font.data());
    logo = make(288, 96, true, p.logo.data());
  }
  ~OurFrame() { dd->Release(); }

  void draw(const FramePlan& f) {
    RECT view = {0, f.backgroundOffset, 640, f.backgroundOffset + 480};
    back->BltFast(0, 0, background, &view, DDBLTFAST_NOCOLORKEY | DDBLTFAST_WAIT);
    RECT shifted = {4, 0, 640, 32};
    // Source and destination overlap on the same surface; columns 636..639 still hold their old
    // pixels until the next blit.
    strip->BltFast(0, 0, strip, &shifted, DDBLTFAST_NOCOLORKEY | DDBLTFAST_WAIT);
    RECT column = {f.glyphX, f.glyphY, f.glyphX + 4, f.glyphY + 32};
    // The 4x32 glyph column fills those four columns unkeyed, so its key pixels are copied as they
    // are.
    strip->BltFast(636, 0, font, &column, DDBLTFAST_NOCOLORKEY | DDBLTFAST_WAIT);
    RECT wholeStrip = {0, 0, 640, 32};
    // Only these three composites honour the key: the strip at rows 440..471, then both logos.
    back->BltFast(0, 440, strip, &wholeStrip, DDBLTFAST_SRCCOLORKEY | DDBLTFAST_WAIT);
    RECT wholeLogo = {0, 0, 288, 96};
    back->BltFast(f.leftLogoX, f.leftLogoY, logo, &wholeLogo,
                  DDBLTFAST_SRCCOLORKEY | DDBLTFAST_WAIT);
    back->BltFast(f.rightLogoX, f.rightLogoY, logo, &wholeLogo,
                  DDBLTFAST_SRCCOLORKEY | DDBLTFAST_WAIT);
  }

  // Locks the whole surface for one pixel and indexes by lPitch, since rows may be padded; this is
  // used only by the agreement check.
  BYTE pixel(int x, int y) {
    DDSURFACEDESC desc = {};
    back->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr);
    const BYTE v = static_cast<BYTE*>(desc.lpSurface)[y * desc.lPitch + x];
    back->Unlock(nullptr);
    return v;
  }
  IDirectDrawSurface* backBuffer() { return back; }

 private:
  IDirectDrawSurface* make(DWORD width, DWORD height, bool keyed, const BYTE* pixels) {
    DDSURFACEDESC desc = {};
    // The key is written into every description below but applies only when DDSD_CKSRCBLT is in
    // dwFlags.
    desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | (keyed ? DDSD_CKSRCBLT : 0);
    desc.dwWidth = width;
    desc.dwHeight = height;
    desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
    desc.ddckCKSrcBlt = {kKey, kKey};
    IDirectDrawSurface* s = nullptr;
    dd->CreateSurface(&desc, &s, nullptr);
    if (pixels) {
      DDSURFACEDESC locked = {};
      s->Lock(nullptr, &locked, DDLOCK_WAIT, nullptr);
      // Copied row by row because the surface pitch may exceed the packed source width.
      for (DWORD y = 0; y < height; ++y) {
        std::memcpy(static_cast<BYTE*>(locked.lpSurface) + y * locked.lPitch, pixels + y * width,
                    width);
      }
      s->Unlock(nullptr);
    }
    return s;
  }

  IDirectDraw* dd = nullptr;
  IDirectDrawSurface *back, *background, *strip, *font, *logo;
};

class SdlFrame {
 public:
  explicit SdlFrame(const Pictures& p) {
    // Fully covered by draw's first blit, like the other back buffer, so its black start never
    // shows in the comparison.
    const std::vector<BYTE> black(640 * 480, 0);
    back = sdlBenchSurfaceCreate(640, 480, black.data(), -1);
    background = sdlBenchSurfaceCreate(640, 1024, p.background.data(), -1);
    strip = sdlBenchSurfaceCreate(640, 32, p.strip.data(), kKey);
    // Two surfaces from the same strip pixels: the keyed one for compositing, and the unkeyed one
    // for the shift and the glyph.
    stripUnkeyed = sdlBenchSurfaceCreate(640, 32, p.strip.data(), -1);
    font = sdlBenchSurfaceCreate(320, 200, p.font.data(), -1);
    logo = sdlBenchSurfaceCreate(288, 96, p.logo.data(), kKey);
  }
  ~SdlFrame() {
    for (SdlBenchSurface* s : {back, background, strip, stripUnkeyed, font, logo}) {
      sdlBenchSurfaceDestroy(s);
    }
  }

  void draw(const FramePlan& f) {
    sdlBenchBlit(background, RECT{0, f.backgroundOffset, 640, f.backgroundOffset + 480}, back, 0,
                 0);
    // SDL keys per surface, not per blit: the unkeyed strip moves within itself.
    sdlBenchBlit(stripUnkeyed, RECT{4, 0, 640, 32}, stripUnkeyed, 0, 0);
    sdlBenchBlit(font, RECT{f.glyphX, f.glyphY, f.glyphX + 4, f.glyphY + 32}, stripUnkeyed, 636, 0);
    // Composites the keyed strip, which the blits above never change, so SDL's rows 440..471 show
    // the unshifted picture.
    sdlBenchBlit(strip, RECT{0, 0, 640, 32}, back, 0, 440);
    sdlBenchBlit(logo, RECT{0, 0, 288, 96}, back, f.leftLogoX, f.leftLogoY);
    sdlBenchBlit(logo, RECT{0, 0, 288, 96}, back, f.rightLogoX, f.rightLogoY);
  }

  BYTE pixel(int x, int y) { return sdlBenchPixel(back, x, y); }

 private:
  SdlBenchSurface *back, *background, *strip, *stripUnkeyed, *font, *logo;
};

template <typename Frame>
void frameBlits(benchmark::State& state) {
  // range(0) is the Arg given below: 0 for runs, 1 for scattered.
  const bool scattered = state.range(0) != 0;
  const Pictures pictures = makePictures(scattered);
  Frame frame(pictures);
  const FramePlan plan;
  for (auto _ : state) {
    frame.draw(plan);
    // Keeps the compiler from dropping blits whose result is never read.
    benchmark::ClobberMemory();
  }
  state.SetLabel(scattered ? "transparent pixels scattered" : "transparent pixels in runs");
}

void BM_FrameBlits_BltFast(benchmark::State& state) { frameBlits<OurFrame>(state); }
void BM_FrameBlits_SdlBlitSurface(benchmark::State& state) { frameBlits<SdlFrame>(state); }
// Each blitter runs once per transparency layout, reported in microseconds.
BENCHMARK(BM_FrameBlits_BltFast)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameBlits_SdlBlitSurface)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Both blitters must have composed the same logos and strip over the wall;
// a benchmark of a wrong blit is worth nothing.
void BM_FrameBlits_Agree(benchmark::State& state) {
  for (bool scattered : {false, true}) {
    const Pictures pictures = makePictures(scattered);
    OurFrame ours(pictures);
    SdlFrame sdl(pictures);
    const FramePlan plan;
    ours.draw(plan);
    sdl.draw(plan);
    // Pixels are read one at a time, which is slow for a 640x440 area but is done only once,
    // outside any timing.
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        if (y >= 440 && y < 472)
          continue;  // the strips differ by design (SDL moves an unkeyed copy)
        if (ours.pixel(x, y) != sdl.pixel(x, y)) {
          state.SkipWithError("the two blitters composed different frames");
          return;
        }
      }
    }
  }
  // Empty timed loop: the check above is the whole test, and with one iteration it reports only a
  // pass or an error.
  for (auto _ : state) {
  }
}
BENCHMARK(BM_FrameBlits_Agree)->Iterations(1);

PALETTEENTRY* benchPalette() {
  // Red rises 0..255, green is i * 3 cut to a byte (i = 100 gives 44), and blue falls; red alone
  // makes all 256 entries distinct, so a wrong index shows in the ARGB.
  static PALETTEENTRY palette[256];
  // Rebuilt on every call, so these 256 writes are part of each timed conversion below.
  for (int i = 0; i < 256; ++i) {
    palette[i] = {static_cast<BYTE>(i), static_cast<BYTE>(i * 3), static_cast<BYTE>(255 - i), 0};
  }
  return palette;
}

void BM_PaletteConversion(benchmark::State& state) {
  const Pictures pictures = makePictures(true);
  std::vector<uint32_t> argb(640 * 480);
  for (auto _ : state) {
    convertFrameForBench(pictures.background.data(), 640, benchPalette(), argb.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PaletteConversion)->Unit(benchmark::kMicrosecond);

// SDL's own 8-bit to ARGB conversion of the same frame, as a yardstick for
// this machine's speed.
void BM_PaletteConversion_Sdl(benchmark::State& state) {
  const Pictures pictures = makePictures(true);
  std::vector<uint32_t> argb(640 * 480);
  std::vector<uint32_t> ours(640 * 480);
  // Our conversion is computed once, outside the timing, as the reference the SDL output must
  // match.
  convertFrameForBench(pictures.background.data(), 640, benchPalette(), ours.data());
  for (auto _ : state) {
    // A nonzero result counts as failure.
    if (sdlConvertFrameForBench(pictures.background.data(), 640, benchPalette(), argb.data())) {
      state.SkipWithError("SDL conversion failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  // Checked after the loop, so the timing still stands but the run is marked as an error if any
  // pixel differs.
  if (argb != ours) state.SkipWithError("SDL and our conversion disagree");
}
BENCHMARK(BM_PaletteConversion_Sdl)->Unit(benchmark::kMicrosecond);

void BM_Present(benchmark::State& state) {
  const char* why = "";
  // On failure the call returns null and leaves the reason in why.
  SdlBenchPresenter* presenter = sdlBenchPresenterCreate(&why);
  if (!presenter) {
    state.SkipWithError(why);
    return;
  }
  const Pictures pictures = makePictures(true);
  for (auto _ : state) {
    if (!sdlBenchPresent(presenter, pictures.background.data(), 640, benchPalette())) {
      state.SkipWithError("present failed");
      break;
    }
  }
  state.SetLabel("convert + texture upload + render + present, offscreen driver");
  // An early break still reaches this; a failed creation returns before there is anything to
  // destroy.
  sdlBenchPresenterDestroy(presenter);
}
BENCHMARK(BM_Present)->Unit(benchmark::kMicrosecond);

}  // namespace
