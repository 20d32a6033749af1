// The cost of one frame of the demo as the main loop runs it: drawFrame
// (background, scroller, two keyed logos) and the present. Headless, with the
// built-in pictures. The present is measured two ways: the palette conversion
// of the whole frame to ARGB that the SDL present does before its texture
// upload (upload and display are the GPU's and the driver's, left out), and
// the headless Flip (the frame copied out for observers, the clock moved).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "app/shell.h"
#include "platform/blit_bench_support.h"
#include "platform/headless.h"
#include "platform/resources.h"
#include "screen/screen.h"

namespace {

// The display as start-up leaves it; torn down when the benchmark ends.
class Display {
 public:
  Display() {
    headless::enable();
    installResources(nullptr, 0);
    restartScreenAnimation();
    ready_ = initDisplay(GetModuleHandleA(nullptr), SW_SHOW) == 1;
    IDirectDrawPalette* palette = nullptr;
    if (ready_ && primarySurface->GetPalette(&palette) == DD_OK) {
      palette->GetEntries(0, 0, 256, palette_);
      palette->Release();
    }
  }
  ~Display() { releaseAndReport(); }
  bool ready() const { return ready_; }
  const PALETTEENTRY* palette() const { return palette_; }

 private:
  bool ready_ = false;
  PALETTEENTRY palette_[256] = {};
};

void BM_DrawFrame(benchmark::State& state) {
  Display display;
  if (!display.ready()) return state.SkipWithError("display set-up failed");
  for (auto _ : state) drawFrame();
  state.SetLabel("background, scroller, two keyed logos");
}
BENCHMARK(BM_DrawFrame)->Unit(benchmark::kMicrosecond);

void BM_DrawFrameAndPaletteConversion(benchmark::State& state) {
  Display display;
  if (!display.ready()) return state.SkipWithError("display set-up failed");
  std::vector<uint32_t> argb(640 * 480);
  for (auto _ : state) {
    drawFrame();
    DDSURFACEDESC desc = {};
    desc.dwSize = 108;
    if (backBuffer->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr) != DD_OK)
      return state.SkipWithError("lock failed");
    convertFrameForBench(static_cast<const BYTE*>(desc.lpSurface), desc.lPitch, display.palette(),
                         argb.data());
    backBuffer->Unlock(desc.lpSurface);
    benchmark::DoNotOptimize(argb.data());
  }
  state.SetLabel("drawFrame + 640x480 palette to ARGB, as the SDL present");
}
BENCHMARK(BM_DrawFrameAndPaletteConversion)->Unit(benchmark::kMicrosecond);

void BM_DrawFrameAndHeadlessFlip(benchmark::State& state) {
  Display display;
  if (!display.ready()) return state.SkipWithError("display set-up failed");
  for (auto _ : state) {
    drawFrame();
    if (primarySurface->Flip(nullptr, DDFLIP_WAIT) < 0) return state.SkipWithError("flip failed");
  }
  state.SetLabel("drawFrame + headless Flip (frame copied out, clock moved)");
}
BENCHMARK(BM_DrawFrameAndHeadlessFlip)->Unit(benchmark::kMicrosecond);

}  // namespace
