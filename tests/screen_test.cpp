// What the screen shows frame by frame: the swing table, the glyph map, the
// counters and their wraps, the scroll strip and text, and whole frames
// compared pixel for pixel with a model built from the test's own pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "app/shell.h"
#include "platform/headless.h"
#include "screen/screen.h"
#include "tests/bitmap_builder.h"

namespace {

constexpr int kTextLength = 238;

class ScreenTest : public testing::Test {
 protected:
  void SetUp() override {
    headless::enable();
    restartScreenAnimation();
    std::memcpy(savedText, scrollText, sizeof savedText);
    fixture::addDemoPictures(resources);
    resources.install();
    ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOW), 1);
  }
  void TearDown() override {
    releaseAndReport();
    std::memcpy(scrollText, savedText, sizeof savedText);
    restartScreenAnimation();
  }

  void drawFrames(int count) {
    for (int i = 0; i < count; ++i) drawFrame();
  }

  char savedText[256];
  fixture::Resources resources;
};

// The strip column appended on frame m (m >= 1): which glyph and which of
// its 4-pixel columns, for the text as it stands.
struct AppendedColumn {
  int glyphX, glyphY, offset;
};

AppendedColumn appendedOn(int frame, const char* text) {
  int length = static_cast<int>(std::strlen(text));
  int32_t x = 0, y = 0;
  glyphPosition(static_cast<uint8_t>(text[((frame - 1) / 8) % length]), x, y);
  return {x, y, ((frame - 1) % 8) * 4};
}

// The scroll strip after `frame` frames: the newest column at the right,
// index 1 where nothing has arrived yet.
uint8_t stripPixel(int frame, int x, int y, const char* text) {
  int age = (639 - x) / 4;  // frames since this column was appended
  int appended = frame - age;
  if (appended < 1) return 1;
  AppendedColumn column = appendedOn(appended, text);
  return fixture::fontPixel(column.glyphX + column.offset + x % 4, column.glyphY + y);
}

double swingValue(int i) { return std::cos(i * 6.28 / 360 * 2) * 130 + 200; }

// The whole screen after `frame` frames, from the pictures alone.
uint8_t framePixel(int frame, int x, int y, const char* text) {
  int logoTops[2] = {static_cast<int>(swingValue((90 + frame - 1) % 180)),
                     static_cast<int>(swingValue((frame - 1) % 180))};
  int logoLefts[2] = {24, 328};
  for (int i = 0; i < 2; ++i) {
    int lx = x - logoLefts[i], ly = y - logoTops[i];
    if (lx >= 0 && lx < 288 && ly >= 0 && ly < 96 && fixture::logoPixel(lx, ly) != 1)
      return fixture::logoPixel(lx, ly);
  }
  if (y >= 440 && y < 472) {
    uint8_t strip = stripPixel(frame, x, y - 440, text);
    if (strip != 1) return strip;
  }
  return fixture::backgroundPixel(x, (y + 2 * (frame - 1)) % 512);
}

testing::AssertionResult backBufferShowsFrame(int frame, const char* text) {
  fixture::Pixels screen = fixture::readSurface(backBuffer);
  if (screen.width != 640 || screen.height != 480)
    return testing::AssertionFailure() << "back buffer unreadable";
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      if (screen.at(x, y) != framePixel(frame, x, y, text))
        return testing::AssertionFailure()
               << "frame " << frame << ": pixel (" << x << ", " << y << ") is "
               << int{screen.at(x, y)} << ", expected " << int{framePixel(frame, x, y, text)};
  return testing::AssertionSuccess();
}

TEST(SwingTableTest, HoldsTheCosineSwingBetweenRows70And330) {
  fillSwingTable();
  struct Entry {
    int index, value;
  } entries[] = {{0, 330},   {1, 329},   {10, 322},  {30, 265},  {45, 200},  {60, 135},
                 {87, 70},   {90, 70},   {93, 70},   {120, 134}, {135, 199}, {150, 264},
                 {179, 329}};
  for (Entry e : entries) EXPECT_EQ(swingTable[e.index], e.value) << "entry " << e.index;
  for (int i = 0; i < kSwingTableSize; ++i) {
    EXPECT_EQ(swingTable[i], static_cast<int>(swingValue(i))) << "entry " << i;
    EXPECT_GE(swingTable[i], 70);
    EXPECT_LE(swingTable[i], 330);
  }
}

TEST(GlyphPositionTest, MapsCharactersToFontCells) {
  struct Case {
    uint8_t character;
    int32_t x, y;
  } cases[] = {{'A', 8, 0},     {'F', 248, 0},    {'G', 8, 32},     {'O', 104, 64},
               {'Z', 56, 128},  {'!', 104, 128},  {'?', 152, 128},  {':', 200, 128},
               {'.', 248, 128}, {'0', 8, 160},    {'4', 200, 160},  {' ', 248, 160},
               {'a', 248, 160}, {'5', 248, 160},  {'9', 248, 160},  {0, 248, 160},
               {',', 248, 160}, {0xC4, 248, 160}, {0xFF, 248, 160}};
  for (Case c : cases) {
    int32_t x = -1, y = -1;
    glyphPosition(c.character, x, y);
    EXPECT_EQ(x, c.x) << "character " << int{c.character};
    EXPECT_EQ(y, c.y) << "character " << int{c.character};
  }
}

TEST(ScrollTextTest, IsTheShowText) {
  EXPECT_EQ(std::string(scrollTextStart),
            std::string(20, ' ') +
                "OF COURSE THERE IS A SCROLLER... THIS SCREEN IS A CONVERSION OF SCREEN NUMBER "
                "EIGHT BY ZORBLAX FROM THE FRUMBLE FROM THE ATARI ST. THIS ONE HAS MORE COLOURS "
                "BUT I THINK THAT IT CAPTURES THE CHARM OF THE ORIGINAL. WRAP!");
  EXPECT_EQ(std::strlen(scrollText), static_cast<size_t>(kTextLength));
  for (size_t i = kTextLength; i < sizeof scrollText; ++i) EXPECT_EQ(scrollText[i], 0);
}

TEST_F(ScreenTest, FirstFrameIsBackgroundTopWithLogosAtTheirSwingEnds) {
  drawFrame();
  EXPECT_TRUE(backBufferShowsFrame(1, scrollText));
  EXPECT_EQ(backgroundOffset, 2);
  EXPECT_EQ(leftLogoPhase, 91);
  EXPECT_EQ(rightLogoPhase, 1);
  // The first fetch was the leading space: one character taken, nothing shown.
  EXPECT_EQ(scrollCursor, scrollTextStart + 1);
  EXPECT_EQ(glyphColumn, 4);
}

TEST_F(ScreenTest, CountersWrapWithoutTakingTheirLimits) {
  backgroundOffset = 506;
  drawFrames(1);
  EXPECT_EQ(backgroundOffset, 508);
  drawFrames(1);
  EXPECT_EQ(backgroundOffset, 510);
  drawFrames(1);
  EXPECT_EQ(backgroundOffset, 0);

  restartScreenAnimation();
  drawFrames(90);
  EXPECT_EQ(swingTable[leftLogoPhase], 330);
  EXPECT_EQ(swingTable[rightLogoPhase], 70);
  drawFrames(90);
  EXPECT_EQ(leftLogoPhase, 90);
  EXPECT_EQ(rightLogoPhase, 0);
}

TEST_F(ScreenTest, FirstLetterReachesTheStripOnFrame161) {
  auto stripIsEmpty = [] {
    fixture::Pixels strip = fixture::readSurface(scrollStrip);
    return std::all_of(strip.bytes.begin(), strip.bytes.end(), [](uint8_t p) { return p == 1; });
  };
  drawFrames(160);
  EXPECT_TRUE(stripIsEmpty());
  drawFrame();
  fixture::Pixels strip = fixture::readSurface(scrollStrip);
  int32_t oX = 0, oY = 0;
  glyphPosition('O', oX, oY);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 640; ++x) {
      uint8_t expected = x >= 636 ? fixture::fontPixel(oX + x - 636, oY + y) : 1;
      ASSERT_EQ(strip.at(x, y), expected) << "strip (" << x << ", " << y << ")";
    }
  // Its last column arrives on the eighth frame after it was fetched.
  drawFrames(7);
  strip = fixture::readSurface(scrollStrip);
  for (int y = 0; y < 32; ++y) {
    EXPECT_EQ(strip.at(636, y), fixture::fontPixel(oX + 28, oY + y));
    EXPECT_EQ(strip.at(608, y), fixture::fontPixel(oX, oY + y));
  }
  EXPECT_EQ(glyphColumn, 32);
}

// Frames compared whole with the model: the first, either side of the first
// letter's arrival, the background's wrap, the logos' wrap, the scroll
// text's wrap (1904 frames a pass) and a frame in the second pass.
TEST_F(ScreenTest, FramesMatchThePicturesAndCounters) {
  const int frames[] = {1, 2, 160, 161, 169, 180, 181, 256, 257, 1000, 1904, 1905, 2070};
  int drawn = 0;
  for (int frame : frames) {
    drawFrames(frame - drawn);
    drawn = frame;
    ASSERT_TRUE(backBufferShowsFrame(frame, scrollText));
  }
}

TEST_F(ScreenTest, TextWrapsFromItsLastCharacterToItsFirst) {
  std::memset(scrollText, 0, sizeof scrollText);
  std::strcpy(scrollText, "AB");
  drawFrames(16);
  EXPECT_EQ(scrollCursor, scrollTextStart + 2);  // at the terminating zero
  drawFrame();  // fetches across the zero: A again
  EXPECT_EQ(scrollCursor, scrollTextStart + 1);
  int32_t aX = 0, aY = 0;
  glyphPosition('A', aX, aY);
  EXPECT_EQ(glyphX, aX);
  EXPECT_EQ(glyphY, aY);
  drawFrames(40);
  EXPECT_TRUE(backBufferShowsFrame(57, "AB"));

  // A single character repeats without a gap.
  std::memset(scrollText, 0, sizeof scrollText);
  std::strcpy(scrollText, "Z");
  restartScreenAnimation();
  fillSurface(scrollStrip, 1, 0, 0, 640, 32);
  drawFrames(30);
  EXPECT_EQ(scrollCursor, scrollTextStart + 1);
  EXPECT_TRUE(backBufferShowsFrame(30, "Z"));
}

// The real program: frames reach the screen through the main loop, with
// the palette, and Escape ends it cleanly.
TEST_F(ScreenTest, ProgramFlipsTheComposedFrames) {
  releaseAndReport();
  restartScreenAnimation();
  headless::enable();
  resources.install();

  int framesSeen = 0;
  bool matched = true;
  std::string mismatch;
  headless::setFrameObserver([&](const headless::Frame& frame) {
    ++framesSeen;
    if (frame.number <= 2 || frame.number == 161) {
      for (int y = 0; y < 480 && matched; ++y)
        for (int x = 0; x < 640 && matched; ++x)
          if (frame.pixels[static_cast<size_t>(y) * 640 + x] !=
              framePixel(static_cast<int>(frame.number), x, y, scrollText)) {
            matched = false;
            mismatch = "frame " + std::to_string(frame.number) + " at (" + std::to_string(x) +
                       ", " + std::to_string(y) + ")";
          }
      fixture::Rgb colour = fixture::tableColour(200);
      if (frame.palette[200].peRed != colour.red || frame.palette[200].peBlue != colour.blue) {
        matched = false;
        mismatch = "palette";
      }
    }
    if (frame.number == 161) headless::pressKey(VK_ESCAPE);
  });
  char commandLine[] = "";
  EXPECT_EQ(WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOW), 0);
  headless::setFrameObserver(nullptr);
  EXPECT_EQ(framesSeen, 161);
  EXPECT_TRUE(matched) << mismatch;
  EXPECT_TRUE(headless::messageBoxes().empty());
}

}  // namespace
