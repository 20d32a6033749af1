// artgen: writes the demo's pictures (wall tile, title panel, palette carrier,
// font, logo) as 8-bit BMP files sharing one colour table. Same output every run.
#include "art.h"

#include <unistd.h>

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

void usage(FILE* to) {
  const Options d;
  std::fprintf(to,
               "usage: artgen [options]\n"
               "Writes wall_tile.bmp, title_panel.bmp, palette.bmp, font.bmp and logo.bmp.\n"
               "  --out DIR        folder for the pictures (default: %s)\n"
               "  --font FILE      bold TrueType font for the lettering (default: %s)\n"
               "  --preview FILE   also write a mock 640x480 frame as PNG (default: none)\n"
               "  --force          overwrite existing files (default: %s)\n"
               "  -q               print errors only\n"
               "  -h, --help       this text\n",
               d.outDir.c_str(), d.font.c_str(), d.force ? "on" : "off");
}

int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--out") {
      if (!value(opt.outDir)) return fail("--out needs a folder");
    } else if (a == "--font") {
      if (!value(opt.font)) return fail("--font needs a file");
    } else if (a == "--preview") {
      if (!value(opt.preview)) return fail("--preview needs a file");
    } else if (a == "--force") {
      opt.force = true;
    } else if (a == "-q") {
      opt.quiet = true;
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--") {
      if (i + 1 < argc) return fail("artgen takes no file arguments");
      break;
    } else {
      usage(stderr);
      return fail("unknown option " + a);
    }
  }

  const char* names[] = {"wall_tile.bmp", "title_panel.bmp", "palette.bmp", "font.bmp", "logo.bmp"};
  std::vector<std::string> outputs;
  for (const char* n : names) outputs.push_back(opt.outDir + "/" + n);
  if (!opt.preview.empty()) outputs.push_back(opt.preview);
  if (!opt.force)
    for (const std::string& p : outputs)
      if (exists(p)) return fail(p + " exists (use --force to overwrite)");

  std::string error;
  artgen::Lettering lettering;
  if (!lettering.open(opt.font, error)) return fail(error);

  const artgen::Palette palette = artgen::makePalette();
  const artgen::Image pictures[] = {
      artgen::makeWallTile(),
      lettering.makeTitlePanel(),
      artgen::Image(1, 1, artgen::kBlack),
      lettering.makeFont(),
      lettering.makeLogo(),
  };
  const bool progress = !opt.quiet && isatty(STDERR_FILENO);
  for (size_t i = 0; i < 5; ++i) {
    if (!artgen::writeBmp(outputs[i], pictures[i], palette, error)) return fail(error);
    if (progress) std::fprintf(stderr, "wrote %s\n", outputs[i].c_str());
  }
  if (!opt.preview.empty()) {
    artgen::Image frame = artgen::composeFrame(pictures[0], pictures[1], pictures[3], pictures[4],
                                               "OF COURSE THERE IS A SCROLLER");
    if (!artgen::writePng(opt.preview, frame, palette, error)) return fail(error);
    if (progress) std::fprintf(stderr, "wrote %s\n", opt.preview.c_str());
  }
  return 0;
}
