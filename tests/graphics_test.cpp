// Palette and picture loading: the built-in palette, colour tables from
// resources and .bmp files (including malformed ones), the palette reaching
// the screen or being refused, and the pictures reaching their surfaces with
// their indices unchanged. Headless, with pictures built here.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "app/shell.h"
#include "graphics/pictures.h"
#include "platform/headless.h"
#include "screen/screen.h"
#include "tests/bitmap_builder.h"

namespace {

using Palette = std::array<PALETTEENTRY, 256>;

// Splits the index 3-3-2: bits 5-7 give red, bits 2-4 green and bits 0-1 blue, each scaled to
// 0..255 by its maximum of 7 or 3. Flags are always 0.
PALETTEENTRY builtIn(int i) {
  return {static_cast<BYTE>(((i >> 5) & 7) * 255 / 7), static_cast<BYTE>(((i >> 2) & 7) * 255 / 7),
          static_cast<BYTE>((i & 3) * 255 / 3), 0};
}

// The colour the fixture table holds for entry i, with flags 0. This is what a resource table is
// expected to deliver once it has been turned from blue-green-red into red-green-blue.
PALETTEENTRY fromTable(int i) {
  fixture::Rgb colour = fixture::tableColour(i);
  return {colour.red, colour.green, colour.blue, 0};
}

// peFlags is compared too, so a fourth byte read from a file table and left in the entry counts as
// a difference.
bool same(const PALETTEENTRY& a, const PALETTEENTRY& b) {
  return a.peRed == b.peRed && a.peGreen == b.peGreen && a.peBlue == b.peBlue &&
         a.peFlags == b.peFlags;
}

std::string describe(const PALETTEENTRY& e) {
  return "(" + std::to_string(e.peRed) + ", " + std::to_string(e.peGreen) + ", " +
         std::to_string(e.peBlue) + ", flags " + std::to_string(e.peFlags) + ")";
}

// Compares every entry; reports the first few that differ.
void expectPalette(const Palette& actual, const std::function<PALETTEENTRY(int)>& expected) {
  // At most four differing entries are reported, and the loop stops after the fourth. A wholly
  // wrong palette gives four failures, not 256.
  int reported = 0;
  for (int i = 0; i < 256 && reported < 4; ++i)
    if (!same(actual[i], expected(i))) {
      ADD_FAILURE() << "entry " << i << " is " << describe(actual[i]) << ", expected "
                    << describe(expected(i));
      ++reported;
    }
}

class GraphicsTest : public testing::Test {
 protected:
  // Switches to the headless platform and restarts the screen animation before each test, so that
  // each test starts from the same state.
  void SetUp() override {
    headless::enable();
    restartScreenAnimation();
  }
  // removeTempFiles deletes the files written by writeTempFile in the tests.
  void TearDown() override {
    releaseAndReport();
    fixture::removeTempFiles();
  }

  // The palette loadPalette builds for name, read back from the palette object.
  Palette paletteFor(LPCSTR name) {
    // Installs on every call, so bitmaps added or cleared just before the call are the ones
    // loadPalette sees.
    resources.install();
    Palette entries = {};
    IDirectDraw* dd = nullptr;
    EXPECT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), DD_OK);
    // If no DirectDraw object was made, the all-zero entries come back and fail the palette
    // comparison.
    if (dd == nullptr) return entries;
    IDirectDrawPalette* palette = loadPalette(dd, name);
    EXPECT_NE(palette, nullptr);
    // Reads all 256 entries from entry 0. A null palette leaves the entries at zero.
    if (palette != nullptr) palette->GetEntries(0, 0, 256, entries.data());
    dd->Release();
    return entries;
  }

  // Each test fills this resource set; the table test clears it between cases.
  fixture::Resources resources;
};

TEST_F(GraphicsTest, NoNameGivesExactBuiltInPalette) {
  Palette palette = paletteFor(nullptr);
  EXPECT_TRUE(same(palette[0], {0, 0, 0, 0}));
  EXPECT_TRUE(same(palette[1], {0, 0, 85, 0}));
  // 37 is binary 001 001 01: red and green are 1 * 255 / 7 = 36, and blue is 1 * 255 / 3 = 85.
  EXPECT_TRUE(same(palette[37], {36, 36, 85, 0}));
  EXPECT_TRUE(same(palette[255], {255, 255, 255, 0}));
  expectPalette(palette, builtIn);
}

// Each row: a bitmap resource 108 and which entries its table may set.
struct ResourceCase {
  // The label shown by SCOPED_TRACE when a case fails.
  const char* fault;
  std::vector<uint8_t> dib;
  // Entries below this count come from the table; the rest stay built-in.
  int entriesFromTable;
};

TEST_F(GraphicsTest, ResourceTableSetsOnlyTheEntriesItHolds) {
  // Every pixel is index 0, so only the colour table matters.
  auto one = [](int, int) { return uint8_t{0}; };
  using fixture::makeDib;
  std::vector<uint8_t> truncated = makeDib(1, 1, one);
  // 40 header bytes plus 100 entries of 4 bytes plus 2 bytes is 442 bytes. Only the 100 whole
  // entries may be used.
  truncated.resize(40 + 100 * 4 + 2);  // 100 whole entries and half of one
  // 30 bytes, fewer than the 40-byte header the loader needs.
  std::vector<uint8_t> tooShortForHeader(30, 0xFF);
  std::vector<ResourceCase> cases = {
      {"16 colours declared", makeDib(1, 1, one, {.colorsUsed = 16, .tableEntries = 16}), 16},
      {"4 bits, count from the bit depth", makeDib(1, 1, one, {.bitCount = 4, .colorsUsed = 0}), 16},
      {"24 bits has no table", makeDib(1, 1, one, {.bitCount = 24, .colorsUsed = 0}), 0},
      {"more than 256 declared", makeDib(1, 1, one, {.colorsUsed = 100000}), 256},
      {"table cut short", truncated, 100},
      {"larger header, table after it", makeDib(1, 1, one, {.headerSizeBytes = 56}), 256},
      {"header below 40 bytes", makeDib(1, 1, one, {.headerSizeBytes = 12}), 0},
      {"resource shorter than a header", tooShortForHeader, 0},
  };
  for (const ResourceCase& c : cases) {
    SCOPED_TRACE(c.fault);
    // Clears the set so that bitmap 108 is this case's alone.
    resources.clear();
    resources.addBitmap(108, c.dib);
    Palette palette = paletteFor(MAKEINTRESOURCEA(108));
    // The 4-bit case expects 1 << 4 = 16 entries. The 100000-declared case is held to the 256 the
    // palette has.
    expectPalette(palette, [&](int i) { return i < c.entriesFromTable ? fromTable(i) : builtIn(i); });
  }
}

TEST_F(GraphicsTest, TextNumberNameFindsTheResource) {
  resources.addBitmap(108, fixture::makeDib(1, 1, [](int, int) { return uint8_t{0}; },
                                            {.colorsUsed = 8, .tableEntries = 8}));
  // The text "#108" reaches the same resource as the number 108. Its table of 8 sets entries 0-7
  // only.
  expectPalette(paletteFor("#108"), [](int i) { return i < 8 ? fromTable(i) : builtIn(i); });
}

TEST_F(GraphicsTest, NumberWithoutResourceKeepsBuiltInPalette) {
  // No resources are added, so 108 finds nothing.
  expectPalette(paletteFor(MAKEINTRESOURCEA(108)), builtIn);
}

TEST_F(GraphicsTest, UnlockableResourceKeepsBuiltInPaletteWithDebugLine) {
  // 1064 equals 40 + 256 * 4, but the entry has no data. Locking fails, and only the debug line
  // shows it.
  static const ResourceObject table[] = {{2, 108, nullptr, 1064}};
  installResources(table, 1);
  IDirectDraw* dd = nullptr;
  ASSERT_EQ(DirectDrawCreate(nullptr, &dd, nullptr), DD_OK);
  testing::internal::CaptureStderr();
  IDirectDrawPalette* palette = loadPalette(dd, MAKEINTRESOURCEA(108));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lock resource failed\n");
  ASSERT_NE(palette, nullptr);
  Palette entries;
  palette->GetEntries(0, 0, 256, entries.data());
  expectPalette(entries, builtIn);
  dd->Release();
  // Uninstalls the table so that later tests do not see it.
  installResources(nullptr, 0);
}

// A .bmp file's table arrives as stored: declared entries turned to red,
// green, blue, every entry's fourth byte kept as peFlags.
PALETTEENTRY fromFile(int i, int declared, uint8_t reserved) {
  fixture::Rgb colour = fixture::tableColour(i);
  if (i < declared) return {colour.red, colour.green, colour.blue, reserved};
  // Entries past the declared count are not swapped. Their stored byte order shows, with blue in
  // the red field.
  return {colour.blue, colour.green, colour.red, reserved};
}

TEST_F(GraphicsTest, PaletteFileSwapsDeclaredEntriesAndKeepsTheRestAsRead) {
  auto one = [](int, int) { return uint8_t{0}; };
  std::string path = fixture::writeTempFile(
      "palette16.bmp",
      fixture::makeBmpFile(fixture::makeDib(1, 1, one, {.colorsUsed = 16, .reserved = 9})));
  // Entries 0-15 are swapped and 16-255 are kept as stored. Every entry carries flags 9.
  expectPalette(paletteFor(path.c_str()), [](int i) { return fromFile(i, 16, 9); });
}

TEST_F(GraphicsTest, MalformedPaletteFilesNeverReadPastWhatIsThere) {
  auto one = [](int, int) { return uint8_t{0}; };
  std::vector<uint8_t> whole = fixture::makeBmpFile(fixture::makeDib(1, 1, one));
  // 14 file-header bytes, 40 info-header bytes, 10 whole entries and 3 bytes. The first ten
  // entries arrive swapped; the rest stay built-in.
  std::vector<uint8_t> cutInTable(whole.begin(), whole.begin() + 14 + 40 + 10 * 4 + 3);
  // 14 + 20 cuts the file inside the 40-byte info header.
  std::vector<uint8_t> cutInHeader(whole.begin(), whole.begin() + 14 + 20);
  std::vector<uint8_t> oddHeader =
      fixture::makeBmpFile(fixture::makeDib(1, 1, one, {.headerSizeBytes = 56}));
  // 5000 declared entries are held to the palette's 256, all of them swapped.
  std::vector<uint8_t> tooMany = fixture::makeBmpFile(fixture::makeDib(1, 1, one, {.colorsUsed = 5000}));

  struct FileCase {
    const char* fault;
    std::string path;
    std::function<PALETTEENTRY(int)> expected;
  };
  std::vector<FileCase> cases = {
      {"table cut short", fixture::writeTempFile("cut_table.bmp", cutInTable),
       [](int i) { return i < 10 ? fromFile(i, 256, 0) : builtIn(i); }},
      {"header cut short", fixture::writeTempFile("cut_header.bmp", cutInHeader), builtIn},
      {"empty file", fixture::writeTempFile("empty.bmp", {}), builtIn},
      // Not a 40-byte header: nothing is swapped, and the table is read right
      // after 40 bytes, 16 bytes early.
      {"header not 40 bytes", fixture::writeTempFile("odd_header.bmp", oddHeader),
       [&](int i) {
         // Entry i is the four bytes at 14 + 40 + 4i of the built file, taken unswapped with
         // flags. Entries 0-3 thus come from header bytes 40-55.
         const uint8_t* at = oddHeader.data() + 14 + 40 + i * 4;
         return PALETTEENTRY{at[0], at[1], at[2], at[3]};
       }},
      {"more than 256 declared", fixture::writeTempFile("too_many.bmp", tooMany),
       [](int i) { return fromFile(i, 256, 0); }},
      {"no such file", testing::TempDir() + "no_such_palette.bmp", builtIn},
      {"a directory", testing::TempDir(), builtIn},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.fault);
    expectPalette(paletteFor(c.path.c_str()), c.expected);
  }
}

TEST_F(GraphicsTest, ScreenPaletteComesFromBitmap108) {
  fixture::addDemoPictures(resources);
  resources.install();
  // initDisplay returns 1 when the display, palette and surfaces are set up.
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOW), 1);
  IDirectDrawPalette* palette = nullptr;
  // GetPalette adds a reference, which the Release below gives back.
  ASSERT_EQ(primarySurface->GetPalette(&palette), DD_OK);
  Palette entries;
  palette->GetEntries(0, 0, 256, entries.data());
  palette->Release();
  // The demo bitmap 108's table fills all 256 entries.
  expectPalette(entries, fromTable);
}

TEST_F(GraphicsTest, RefusedPaletteShowsTwoBoxesInOrder) {
  fixture::addDemoPictures(resources);
  resources.install();
  // SetPalette fails while WinMain runs. WinMain still returns 1 and shows the set-palette box and
  // then the load box.
  headless::failDisplayCall(headless::DisplayCall::SetPalette, DDERR_GENERIC);
  char commandLine[] = "";
  EXPECT_EQ(WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOW), 1);
  const auto& boxes = headless::messageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Set palette failed");
  EXPECT_EQ(boxes[0].caption, "quarn");
  EXPECT_EQ(boxes[0].owner, mainWindow);
  EXPECT_EQ(boxes[1].text, "Couldn't load palette.");
  EXPECT_EQ(boxes[1].liveDirectDrawObjects, 0);  // shown after the display was given back
}

TEST_F(GraphicsTest, UncreatablePaletteShowsOnlyTheLoadBox) {
  fixture::addDemoPictures(resources);
  resources.install();
  // With CreatePalette failing, no palette reaches SetPalette, so only the load box appears.
  headless::failDisplayCall(headless::DisplayCall::CreatePalette, DDERR_OUTOFMEMORY);
  char commandLine[] = "";
  EXPECT_EQ(WinMain(GetModuleHandleA(nullptr), nullptr, commandLine, SW_SHOW), 1);
  const auto& boxes = headless::messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Couldn't load palette.");
}

void expectSurfaceHolds(IDirectDrawSurface* surface, const fixture::PixelFunction& expected) {
  // An ASSERT in this void helper returns from the helper only; the test goes on.
  fixture::Pixels pixels = fixture::readSurface(surface);
  ASSERT_GT(pixels.width, 0);
  // As with palettes, at most four pixels are reported. The row loop runs on, but each row stops
  // at once.
  int reported = 0;
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width && reported < 4; ++x)
      if (pixels.at(x, y) != expected(x, y)) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int{pixels.at(x, y)}
                      << ", expected " << int{expected(x, y)};
        ++reported;
      }
}

TEST_F(GraphicsTest, PicturesReachTheirSurfacesIndexForIndex) {
  fixture::addDemoPictures(resources);
  resources.install();
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOW), 1);
  expectSurfaceHolds(textBackgroundSurface, fixture::titlePanel);
  expectSurfaceHolds(fontSurface, fixture::fontPixel);
  expectSurfaceHolds(logoSurface, fixture::logoPixel);
}

TEST_F(GraphicsTest, BackgroundIsTiledWallWithLetteringTwice512RowsApart) {
  fixture::addDemoPictures(resources);
  resources.install();
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOW), 1);
  expectSurfaceHolds(backgroundSurface, fixture::backgroundPixel);
  fixture::Pixels background = fixture::readSurface(backgroundSurface);
  ASSERT_EQ(background.height, 1024);
  // 640 * 512 = 327680 bytes: the first 512 rows must equal the next 512 rows byte for byte.
  EXPECT_TRUE(std::equal(background.bytes.begin(), background.bytes.begin() + 640 * 512,
                         background.bytes.begin() + 640 * 512));
}

TEST_F(GraphicsTest, BadPictureCostsOnlyItselfWithDebugLine) {
  fixture::addDemoPictures(resources);
  // The logo (110) is missing, and the font (109) is replaced by a DIB cut to half its bytes. Each
  // failure writes one "handle is null" line.
  resources.remove(110);
  std::vector<uint8_t> truncatedFont = fixture::makeDib(320, 200, fixture::fontPixel);
  truncatedFont.resize(truncatedFont.size() / 2);
  resources.remove(109);
  resources.addBitmap(109, truncatedFont);
  resources.install();
  testing::internal::CaptureStderr();
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOW), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "handle is null\nhandle is null\n");
  // Both keep what their creation gave them; the background is complete.
  expectSurfaceHolds(fontSurface, [](int, int) { return uint8_t{0}; });
  expectSurfaceHolds(logoSurface, [](int, int) { return uint8_t{0}; });
  expectSurfaceHolds(backgroundSurface, fixture::backgroundPixel);
}

TEST_F(GraphicsTest, PictureFileLoadsWhenNameIsNoResource) {
  fixture::addDemoPictures(resources);
  resources.install();
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOW), 1);
  // Larger than the surface: only the surface's size is copied.
  auto wide = [](int x, int y) { return static_cast<uint8_t>((x * 13 + y * 5) % 256); };
  std::string path = fixture::writeTempFile("wide_logo.bmp",
                                            fixture::makeBmpFile(fixture::makeDib(301, 100, wide)));
  // The name is a path, not a resource, so the picture is read from the file.
  EXPECT_EQ(loadBitmapToSurface(logoSurface, path.c_str()), DD_OK);
  expectSurfaceHolds(logoSurface, wide);
}

TEST_F(GraphicsTest, CopyFailuresAreReported) {
  fixture::addDemoPictures(resources);
  resources.install();
  ASSERT_EQ(initDisplay(GetModuleHandleA(nullptr), SW_SHOW), 1);
  HBITMAP bitmap = static_cast<HBITMAP>(LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(110),
                                                   IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  ASSERT_NE(bitmap, nullptr);
  // A null surface or a null bitmap each give E_FAIL before anything is copied.
  EXPECT_EQ(copyBitmapToSurface(nullptr, bitmap, 0, 0, 0, 0), E_FAIL);
  EXPECT_EQ(copyBitmapToSurface(logoSurface, nullptr, 0, 0, 0, 0), E_FAIL);
  // Frees the bitmap that LoadImageA made.
  DeleteObject(bitmap);

  // GetDC fails with DDERR_SURFACELOST. loadBitmapToSurface returns that code unchanged and logs
  // the copy failure.
  headless::failDisplayCall(headless::DisplayCall::GetDC, DDERR_SURFACELOST);
  testing::internal::CaptureStderr();
  EXPECT_EQ(loadBitmapToSurface(logoSurface, MAKEINTRESOURCEA(110)), DDERR_SURFACELOST);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ddcopybitmap failed\n");

  testing::internal::CaptureStderr();
  // 111 gives no bitmap handle, so the call returns E_FAIL and logs a single line.
  EXPECT_EQ(loadBitmapToSurface(logoSurface, MAKEINTRESOURCEA(111)), E_FAIL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "handle is null\n");
}

}  // namespace
