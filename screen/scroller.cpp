#include <array>

#include "graphics/display.h"
#include "screen/screen.h"

// 20 spaces, one screen width, so the end has just left on the left when the
// start enters again on the right. The rest of the array stays zero.
char scrollText[256] =
    "                    "
    "OF COURSE THERE IS A SCROLLER... THIS SCREEN IS A CONVERSION OF SCREEN NUMBER EIGHT BY "
    "ZORBLAX FROM THE FRUMBLE FROM THE ATARI ST. THIS ONE HAS MORE COLOURS BUT I THINK THAT IT "
    "CAPTURES THE CHARM OF THE ORIGINAL. WRAP!";
char* scrollTextStart = scrollText;
char* scrollCursor = scrollTextStart;
int32_t glyphColumn = 32;  // used up, so the first frame fetches
int32_t glyphX = 0;
int32_t glyphY = 0;

namespace {

constexpr int32_t kGlyphSize = 32;
constexpr int32_t kColumnWidth = 4;
constexpr int32_t kStripWidth = 640;
constexpr int32_t kScrollerY = 440;

// The font's 6 x 6 cells, row by row; the last one is the empty space cell.
constexpr char kGlyphOrder[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!?:.01234 ";
constexpr int kSpaceCell = 35;

constexpr std::array<uint8_t, 256> makeGlyphCells() {
  std::array<uint8_t, 256> cells{};
  cells.fill(kSpaceCell);
  for (int i = 0; i < kSpaceCell; ++i) cells[static_cast<uint8_t>(kGlyphOrder[i])] = i;
  return cells;
}
constexpr std::array<uint8_t, 256> kGlyphCells = makeGlyphCells();

}  // namespace

void glyphPosition(uint8_t character, int32_t& x, int32_t& y) {
  int cell = kGlyphCells[character];
  // Cells are 48 pixels apart across, the first at x 8, and 32 apart down.
  x = 8 + (cell % 6) * 48;
  y = (cell / 6) * kGlyphSize;
}

void drawScroller() {
  if (glyphColumn == kGlyphSize) {
    // The terminating zero is never shown: the last character is followed
    // directly by the first.
    char character = *scrollCursor++;
    while (character == 0) {
      scrollCursor = scrollTextStart;
      character = *scrollCursor++;
    }
    glyphPosition(static_cast<uint8_t>(character), glyphX, glyphY);
    glyphColumn = 0;
  }

  RECT shifted = {kColumnWidth, 0, kStripWidth, kGlyphSize};
  scrollStrip->BltFast(0, 0, scrollStrip, &shifted, DDBLTFAST_NOCOLORKEY | DDBLTFAST_WAIT);
  // Without the key, so the glyph's key-coloured pixels stay transparent in the strip.
  RECT column = {glyphX + glyphColumn, glyphY, glyphX + glyphColumn + kColumnWidth,
                 glyphY + kGlyphSize};
  scrollStrip->BltFast(kStripWidth - kColumnWidth, 0, fontSurface, &column,
                       DDBLTFAST_NOCOLORKEY | DDBLTFAST_WAIT);
  glyphColumn += kColumnWidth;

  RECT strip = {0, 0, kStripWidth, kGlyphSize};
  backBuffer->BltFast(0, kScrollerY, scrollStrip, &strip, DDBLTFAST_SRCCOLORKEY | DDBLTFAST_WAIT);
}
