// artgen: writes the demo's pictures (wall tile, title panel, palette carrier,
// font, logo) as 8-bit BMP files sharing one colour table. Same output every run.
#include "art.h"

#include "tools/common/tool.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

struct Options {
  std::string outDir = "resources";
  std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  std::string preview;  // PNG of a mock frame; none when empty
  bool force = false;
  bool quiet = false;
};

// Prints the message to standard error and returns 1, which run passes on as the exit status.
int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// Any successful stat counts, so a directory of the same name also blocks writing, while a stat
// failure of any kind reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

int run(int argc, char** argv) {
  Options opt;
  CLI::App app{"Writes wall_tile.bmp, title_panel.bmp, palette.bmp, font.bmp and logo.bmp.", "artgen"};
  tools::setUpApp(app, "artgen");
  app.add_option("--out", opt.outDir, "folder for the pictures");
  app.add_option("--font", opt.font, "bold TrueType font for the lettering");
  app.add_option("--preview", opt.preview, "also write a mock 640x480 frame as PNG");
  app.add_flag("--force", opt.force, "overwrite existing files");
  app.add_flag("-q,--quiet", opt.quiet, "print errors only");
  // A result of zero or more means parsing has ended the run and that result becomes the exit
  // status; a negative result lets the run go on.
  if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;

  // Order matters: outputs[i] pairs with pictures[i] below, and the preview path, when given, sits
  // at index 5.
  const char* names[] = {"wall_tile.bmp", "title_panel.bmp", "palette.bmp", "font.bmp", "logo.bmp"};
  std::vector<std::string> outputs;
  for (const char* n : names) outputs.push_back(opt.outDir + "/" + n);
  if (!opt.preview.empty()) outputs.push_back(opt.preview);
  // Every target is checked before anything is written, so a refusal leaves the folder untouched.
  if (!opt.force)
    for (const std::string& p : outputs)
      if (exists(p)) return fail(p + " exists (use --force to overwrite)");

  std::string error;
  artgen::Lettering lettering;
  if (!lettering.open(opt.font, error)) return fail(error);

  const artgen::Palette palette = artgen::makePalette();
  // The 1x1 black picture for palette.bmp only carries the shared colour table.
  const artgen::Image pictures[] = {
      artgen::makeWallTile(),
      lettering.makeTitlePanel(),
      artgen::Image(1, 1, artgen::kBlack),
      lettering.makeFont(),
      lettering.makeLogo(),
  };
  const bool progress = !opt.quiet && isatty(STDERR_FILENO);
  // Writes only the five BMPs; a failure stops the loop and leaves the files already written in
  // place.
  for (size_t i = 0; i < 5; ++i) {
    if (!artgen::writeBmp(outputs[i], pictures[i], palette, error)) return fail(error);
    if (progress) std::fprintf(stderr, "wrote %s\n", outputs[i].c_str());
  }
  if (!opt.preview.empty()) {
    // Passes the wall tile, title panel, font and logo (indices 0, 1, 3 and 4), skipping the
    // palette carrier.
    artgen::Image frame = artgen::composeFrame(pictures[0], pictures[1], pictures[3], pictures[4],
                                               "OF COURSE THERE IS A SCROLLER");
    if (!artgen::writePng(opt.preview, frame, palette, error)) return fail(error);
    if (progress) std::fprintf(stderr, "wrote %s\n", opt.preview.c_str());
  }
  return 0;
}

int main(int argc, char** argv) {
  return tools::runTool([&] { return run(argc, argv); });
}
