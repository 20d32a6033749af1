// What is drawn each frame: the wall sliding up 2 rows per frame, the text
// scroller along the bottom and two logos swinging in opposite phase. All
// motion is counted in frames. Everything draws into backBuffer through
// BltFast; results are not checked (a lost surface shows at the flip).
#pragma once

#include <cstdint>

inline constexpr int kSwingTableSize = 180;

// Composes the next frame in backBuffer and advances every counter one step.
void drawFrame();

// Fills swingTable with the logos' top rows (70 to 330) on a cosine curve.
// Run once at start-up, after the pictures are loaded.
void fillSwingTable();

// Shifts the scroll strip 4 pixels left, appends the next 4-pixel column of
// the current glyph and draws the strip keyed at row 440.
void drawScroller();

// Top-left corner of character's 32x32 cell in the font picture; anything
// without a glyph gets the empty space cell.
void glyphPosition(uint8_t character, int32_t& x, int32_t& y);

// Puts every counter and the scroll cursor back to their start-up values.
// The program itself never does; tests and tools that run it again do.
void restartScreenAnimation();

// Animation state, written only by drawFrame and drawScroller.
extern int32_t backgroundOffset;  // row of backgroundSurface at the screen's top: 0, 2, ..., 510
extern int32_t swingTable[kSwingTableSize];
extern int32_t leftLogoPhase;   // index into swingTable
extern int32_t rightLogoPhase;  // index into swingTable

extern char scrollText[256];  // zero-terminated
extern char* scrollTextStart;
extern char* scrollCursor;    // next character to fetch
extern int32_t glyphColumn;   // next 4-pixel column of the glyph: 0..28, 32 when used up
extern int32_t glyphX, glyphY;  // current glyph's cell in fontSurface
