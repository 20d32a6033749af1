#include <cmath>

#include "graphics/display.h"
#include "screen/screen.h"

int32_t backgroundOffset = 0;
int32_t swingTable[kSwingTableSize];
// Half a table apart: the left logo starts at the top, the right at the bottom.
int32_t leftLogoPhase = 90;
int32_t rightLogoPhase = 0;

namespace {

constexpr int32_t kBackgroundPeriodRows = 512;
constexpr int32_t kLeftLogoX = 24;
constexpr int32_t kRightLogoX = 328;

}  // namespace

void fillSwingTable() {
  for (int i = 0; i < kSwingTableSize; ++i) {
    // 6.28 radians over the table, evaluated in this order so every entry
    // truncates the same way whatever the precision.
    double angle = i * 6.28 * 0.002777777777777778 * 2;
    double value = std::cos(angle) * 130 + 200;
    swingTable[i] = static_cast<int16_t>(static_cast<int32_t>(value));
  }
}

void drawFrame() {
  // The whole back buffer is covered, so nothing of the last frame survives.
  RECT window = {0, backgroundOffset, 640, backgroundOffset + 480};
  backBuffer->BltFast(0, 0, backgroundSurface, &window, DDBLTFAST_NOCOLORKEY | DDBLTFAST_WAIT);
  // Rows y and y + 512 are equal, so wrapping to 0 after 510 shows no jump.
  backgroundOffset += 2;
  if (backgroundOffset >= kBackgroundPeriodRows) backgroundOffset = 0;

  drawScroller();

  RECT logo = {0, 0, 288, 96};
  backBuffer->BltFast(kLeftLogoX, static_cast<DWORD>(swingTable[leftLogoPhase]), logoSurface,
                      &logo, DDBLTFAST_SRCCOLORKEY | DDBLTFAST_WAIT);
  backBuffer->BltFast(kRightLogoX, static_cast<DWORD>(swingTable[rightLogoPhase]), logoSurface,
                      &logo, DDBLTFAST_SRCCOLORKEY | DDBLTFAST_WAIT);
  if (++rightLogoPhase >= kSwingTableSize) rightLogoPhase = 0;
  if (++leftLogoPhase >= kSwingTableSize) leftLogoPhase = 0;
}

void restartScreenAnimation() {
  backgroundOffset = 0;
  leftLogoPhase = 90;
  rightLogoPhase = 0;
  scrollCursor = scrollTextStart;
  glyphColumn = 32;
  glyphX = 0;
  glyphY = 0;
}
