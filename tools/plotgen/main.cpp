// plotgen SONG -o OUT.png [--ms N] [--force]: plots the first N ms (default
// 200) of a song twice, as the exact sound renders it (mono) and as the full
// sound does (stereo ABC at its default separation, left and right), on the
// full 16-bit scale with the zero line, and writes an RGB PNG.
// plotgen --spectrum PERIOD -o OUT.png [--force]: the spectrum of a steady
// chip tone of that period instead (0 to 22,050 Hz, 0 to -160 dB below its
// strongest bin above 20 Hz), in the exact sound and in the full sound.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "quarn/quarn.h"
#include "tools/common/tone_spectrum.h"
#include "tools/common/tool.h"

namespace {

constexpr int kWidth = 900;
constexpr int kPanelHeight = 220;
constexpr int kMargin = 40;   // left, for the scale labels
constexpr int kTitle = 26;    // above each panel
constexpr int kGap = 24;      // between the panels
// Two panels, each a title strip over a plot, plus the gap between them and 8 spare rows: 2 × (220
// + 26) + 24 + 8 = 524 rows.
constexpr int kHeight = 2 * (kPanelHeight + kTitle) + kGap + 8;
// If this font cannot be opened, Text draws nothing and the PNG is still written, only without
// labels.
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kBackground{255, 255, 255};
constexpr Rgb kAxis{150, 150, 150};
constexpr Rgb kText{30, 30, 30};
constexpr Rgb kMono{200, 60, 40};
constexpr Rgb kLeft{40, 90, 200};
constexpr Rgb kRight{230, 140, 20};

struct Image {
  // Row-major RGB, three bytes per pixel, starting all white to match kBackground; encodePng
  // writes it row by row with a stride of kWidth × 3.
  std::vector<uint8_t> rgb = std::vector<uint8_t>(kWidth * kHeight * 3, 255);
  // Mixes c into the pixel by alpha: 1 replaces it, and 0.6 leaves 40 % of what was there. Points
  // outside the image are dropped, so callers may draw past the edges. The result is truncated
  // toward zero, not rounded.
  void blend(int x, int y, Rgb c, double alpha) {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
    uint8_t* p = &rgb[(y * kWidth + x) * 3];
    p[0] = static_cast<uint8_t>(p[0] + (c.r - p[0]) * alpha);
    p[1] = static_cast<uint8_t>(p[1] + (c.g - p[1]) * alpha);
    p[2] = static_cast<uint8_t>(p[2] + (c.b - p[2]) * alpha);
  }
  // Draws from y0 to y1 inclusive in either order, so a trace column can pass its ends as yOf(hi),
  // yOf(lo).
  void vline(int x, int y0, int y1, Rgb c, double alpha = 1.0) {
    if (y0 > y1) std::swap(y0, y1);
    for (int y = y0; y <= y1; ++y) blend(x, y, c, alpha);
  }
  void hline(int x0, int x1, int y, Rgb c) {
    for (int x = x0; x <= x1; ++x) blend(x, y, c, 1.0);
  }
};

struct Text {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  bool ok = false;
  // ok stays false if the library, the face or the 14-pixel size fails. The && chain stops at the
  // first failure, and the destructor frees whichever of the two handles was created.
  Text() {
    ok = FT_Init_FreeType(&library) == 0 && FT_New_Face(library, kFont, 0, &face) == 0 &&
         FT_Set_Pixel_Sizes(face, 0, 14) == 0;
  }
  ~Text() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
  // Baseline at y.
  void draw(Image& image, int x, int y, const std::string& text, Rgb c) {
    if (!ok) return;
    for (unsigned char ch : text) {
      // A character the font cannot load is skipped without moving the pen.
      if (FT_Load_Char(face, ch, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot g = face->glyph;
      for (unsigned row = 0; row < g->bitmap.rows; ++row) {
        for (unsigned col = 0; col < g->bitmap.width; ++col) {
          // pitch is the byte length of a bitmap row and may exceed its width. Each grey value is
          // used as coverage, placed against the baseline by bitmap_left and bitmap_top.
          const uint8_t a = g->bitmap.buffer[row * g->bitmap.pitch + col];
          if (a) image.blend(x + g->bitmap_left + col, y - g->bitmap_top + row, c, a / 255.0);
        }
      }
      // The advance is in 1/64 pixel units, so shifting by 6 gives whole pixels.
      x += static_cast<int>(g->advance.x >> 6);
    }
  }
};

// One panel: the scale, the zero line and each trace as min/max columns.
void panel(Image& image, Text& text, int top, const std::string& title,
           const std::vector<std::pair<const std::vector<int16_t>*, Rgb>>& traces, int ms) {
  text.draw(image, kMargin, top + 18, title, kText);
  const int y0 = top + kTitle;
  // Maps a sample to a row: 32767 lands on y0 and -32768 on y0 + 219. 0 lands on y0 + 109, since
  // 32768 × 219 / 65535 = 109.5 is truncated.
  auto yOf = [&](double v) { return y0 + static_cast<int>((32768.0 - v) * (kPanelHeight - 1) / 65535.0); };
  for (int v : {32767, 16384, 0, -16384, -32768}) {
    const int y = yOf(v);
    // The zero line is solid; the other four levels are dotted every 4 pixels at 60 % strength.
    for (int x = kMargin; x < kWidth - 10; x += v == 0 ? 1 : 4) image.blend(x, y, kAxis, v == 0 ? 1.0 : 0.6);
    char label[16];
    // Labels are in units of 1024: 16384 prints +16k, 32767 rounds to +32k, and the zero line
    // prints just 0.
    std::snprintf(label, sizeof label, v == 0 ? "0" : "%+.0fk", v / 1024.0);
    text.draw(image, 2, y + 5, label, kAxis);
  }
  const int plotWidth = kWidth - 10 - kMargin;
  for (const auto& [samples, colour] : traces) {
    const size_t n = samples->size();
    for (int x = 0; x < plotWidth; ++x) {
      // Each column covers the samples [from, to). At 200 ms, 8820 samples over 850 columns give
      // about 10 per column. With fewer samples than columns, to is forced to from + 1, so each
      // column still shows one sample. Drawing from max to min keeps every peak visible.
      const size_t from = n * x / plotWidth;
      const size_t to = std::max(from + 1, n * (x + 1) / plotWidth);
      // Starting at the opposite extremes lets the first sample set both bounds.
      int lo = 32767, hi = -32768;
      for (size_t k = from; k < to && k < n; ++k) {
        lo = std::min<int>(lo, (*samples)[k]);
        hi = std::max<int>(hi, (*samples)[k]);
      }
      image.vline(kMargin + x, yOf(hi), yOf(lo), colour, 0.85);
    }
  }
  char label[32];
  std::snprintf(label, sizeof label, "%d ms", ms);
  text.draw(image, kWidth - 60, y0 + kPanelHeight - 4, label, kAxis);
}

// One spectrum panel: dB below the strongest bin over 0..rate/2, each pixel
// column the strongest bin it covers, with a grid every 40 dB and 5 kHz.
void spectrumPanel(Image& image, Text& text, int top, const std::string& title,
                   const std::vector<double>& power, Rgb colour) {
  constexpr double kFloorDb = -160.0;
  text.draw(image, kMargin, top + 18, title, kText);
  const int y0 = top + kTitle;
  auto yOf = [&](double db) {
    // 0 dB is the top row and -160 dB the bottom. Values are clamped first, so -40 dB maps to a
    // quarter of 219, which is row y0 + 54.
    return y0 + static_cast<int>(std::clamp(db, kFloorDb, 0.0) / kFloorDb * (kPanelHeight - 1));
  };
  const int plotWidth = kWidth - 10 - kMargin;
  // Grid rows fall at 0, -40, -80, -120 and -160 dB; the last is included because the loop tests
  // db >= kFloorDb.
  for (int db = 0; db >= kFloorDb; db -= 40) {
    const int y = yOf(db);
    for (int x = kMargin; x < kWidth - 10; x += 4) image.blend(x, y, kAxis, 0.6);
    text.draw(image, 2, y + 5, std::to_string(db), kAxis);
  }
  const double nyquist = tonespectrum::kRate / 2.0;
  for (int hz = 5000; hz < nyquist; hz += 5000) {
    // Frequency maps linearly to x, from 0 up to half of tonespectrum::kRate; the grid stops
    // before that limit itself.
    const int x = kMargin + static_cast<int>(hz / nyquist * plotWidth);
    for (int y = y0; y < y0 + kPanelHeight; y += 4) image.blend(x, y, kAxis, 0.6);
    text.draw(image, x - 14, y0 + kPanelHeight - 4, std::to_string(hz / 1000) + " kHz", kAxis);
  }
  // The strongest bin from 20 Hz: the exact sound's offset is no tone.
  const size_t n = power.size();
  // The bin index for 20 Hz, plus one, treating the n bins as spread evenly from 0 to Nyquist.
  // std::min keeps at least the last bin in the search.
  const size_t low = static_cast<size_t>(20.0 / nyquist * static_cast<double>(n - 1)) + 1;
  const double peak = *std::max_element(power.begin() + std::min(low, n - 1), power.end());
  for (int x = 0; x < plotWidth; ++x) {
    const size_t from = n * x / plotWidth;
    const size_t to = std::max(from + 1, n * (x + 1) / plotWidth);
    double most = 0;
    for (size_t k = from; k < to && k < n; ++k) most = std::max(most, power[k]);
    // Power relative to the peak is floored at 1e-30 (-300 dB), so an empty bin never reaches
    // log10 of zero; yOf then clamps it to the -160 dB floor. Each column is filled down to the
    // floor, so the trace reads as a solid area.
    const double db = 10.0 * std::log10(std::max(most / peak, 1e-30));
    image.vline(kMargin + x, yOf(db), yOf(kFloorDb), colour, 0.85);
  }
}

// Kept free of C++ objects with destructors: libpng reports errors by longjmp.
bool encodePng(FILE* file, const Image& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // With the default handlers, an error inside libpng longjmps back to this setjmp, which then
  // returns nonzero, so the same cleanup serves failure too.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Each row is kWidth × 3 bytes of image.rgb, matching the 8-bit RGB header above.
  for (int y = 0; y < kHeight; ++y) png_write_row(png, &image.rgb[y * kWidth * 3]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

int run(int argc, char** argv) {
  std::string songPath, outPath;
  int ms = 200;
  int period = 0;
  bool force = false;
  CLI::App app{"Plots the first milliseconds of a song as the exact sound renders it and as the full sound "
               "does in stereo, as an RGB PNG.",
               "plotgen"};
  tools::setUpApp(app, "plotgen");
  app.add_option("SONG", songPath, "song file, - for standard input");
  // A nonzero period switches to the spectrum plot, and SONG is then not read; the range check
  // keeps 0 meaning unset.
  app.add_option("--spectrum", period, "instead of a song: the spectrum of a chip tone of this period")
      ->check(CLI::Range(6, 4095));
  app.add_option("-o,--output", outPath, "PNG to write")->required();
  app.add_option("--ms", ms, "milliseconds to plot")->check(CLI::Range(1, 60000));
  app.add_flag("--force", force, "overwrite an existing OUT");
  // A nonnegative code means parsing has already ended the run, with help or an error, and that
  // code becomes the exit status.
  if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;
  std::string error;
  // Both modes use this. It opens OUT, honouring --force, encodes the image, and lets
  // finishOutputFile settle the file with whether the encoding succeeded.
  auto write = [&](const Image& image) {
    FILE* file = tools::openOutputFile(outPath, force, error);
    if (!file) return tools::fail(error);
    const bool written = encodePng(file, image);
    if (!tools::finishOutputFile(file, outPath, written, error)) return tools::fail(error);
    return 0;
  };
  if (period > 0) {
    const tonespectrum::Tone tone = tonespectrum::chipTone(period);
    char hz[32];
    std::snprintf(hz, sizeof hz, "%.0f Hz", tone.fundamentalHz);
    Image image;
    Text text;
    // The same tone is rendered twice: with 0 for the exact-sound panel and with 2 for the
    // band-limited full-sound panel. Each spectrum is scaled to its own peak.
    spectrumPanel(image, text, 0, std::string("exact sound: a tone of ") + hz + " (period " +
                  std::to_string(period) + ")", tonespectrum::spectrum(tonespectrum::render(tone, 0)), kMono);
    spectrumPanel(image, text, kPanelHeight + kTitle + kGap,
                  std::string("full sound, band-limited: the same tone"),
                  tonespectrum::spectrum(tonespectrum::render(tone, 2)), kLeft);
    return write(image);
  }
  if (songPath.empty()) {
    std::fprintf(stderr, "error: SONG or --spectrum is required\n");
    return tools::kExitUsage;
  }
  std::vector<uint8_t> song;
  if (!tools::readInput(songPath, song, error)) return tools::fail(error);
  // At 44,100 samples per second, the default 200 ms gives 8820 samples per trace; the stereo
  // buffer holds an interleaved pair per sample.
  const int32_t count = 44100 * ms / 1000;
  std::vector<int16_t> exact(count), left(count), right(count), stereo(2 * count);

  quarn_player* player = quarn_player_new(44100);
  if (!player || !quarn_player_load(player, song.data(), song.size())) {
    // A player that could not be created has no last error to read, so the message falls back to
    // "no player".
    error = tools::displayName(songPath) + ": " + (player ? quarn_player_last_error(player) : "no player");
    quarn_player_free(player);
    return tools::fail(error);
  }
  // The first render uses the player's defaults for the exact sound. Setting profile to 1 and
  // loading again makes the second render start from the song's beginning, so both panels cover
  // the same span.
  quarn_player_render(player, exact.data(), count);
  quarn_player_set_option(player, "profile", 1);
  quarn_player_load(player, song.data(), song.size());
  quarn_player_render_stereo(player, stereo.data(), count);
  int32_t separation = 0;
  // Read after the stereo render, so the title shows the separation that render used.
  quarn_player_get_option(player, "separation", &separation);
  quarn_player_free(player);
  // Splits the interleaved left/right pairs into two traces drawn on one panel.
  for (int32_t k = 0; k < count; ++k) {
    left[k] = stereo[2 * k];
    right[k] = stereo[2 * k + 1];
  }

  Image image;
  Text text;
  panel(image, text, 0, "exact sound (mono)", {{&exact, kMono}}, ms);
  panel(image, text, kPanelHeight + kTitle + kGap,
        "full sound (stereo ABC, " + std::to_string(separation) + " %): left blue, right orange",
        {{&left, kLeft}, {&right, kRight}}, ms);
  return write(image);
}

int main(int argc, char** argv) {
  return tools::runTool([&] { return run(argc, argv); });
}
