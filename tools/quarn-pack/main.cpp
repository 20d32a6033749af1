// quarn-pack: packs one file into a one-member LHA archive (level-0 header,
// method -lh5-) that quarn's loader and standard LHA tools read.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/quarn-pack/lh5_encoder.h"

namespace {

struct Options {
  std::string input;
  std::string output;
  std::string name;       // empty: the input's base name
  bool force = false;     // overwrite an existing output
  bool quiet = false;     // errors only
  bool keepTime = false;  // stamp with the input's time instead of 2000-01-01 00:00
  int maxChain = 256;     // match candidates tried per position
};

void printHelp() {
  Options d;
  printf(
      "usage: quarn-pack [options] [--] INPUT -o OUTPUT.lha\n"
      "Packs INPUT into a one-member LHA archive (level-0 header, method -lh5-).\n"
      "\n"
      "  -o, --output FILE   archive to write (required)\n"
      "  --name NAME         member name, 1 to %zu bytes (default: INPUT's base name)\n"
      "  --force             overwrite OUTPUT if it exists (default: %s)\n"
      "  --keep-time         stamp the member with INPUT's modification time\n"
      "                      (default: %s, a fixed 2000-01-01 00:00:00)\n"
      "  --chain N           match candidates tried per byte, 1 or more (default: %d)\n"
      "  -q, --quiet         print errors only (default: %s)\n"
      "  -h, --help          this text\n",
      kLhaMaxNameBytes, d.force ? "on" : "off", d.keepTime ? "on" : "off", d.maxChain,
      d.quiet ? "on" : "off");
}

int fail(const std::string& message) {
  fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  bytes.clear();
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  bool ok = !ferror(f);
  fclose(f);
  if (!ok) error = "cannot read " + path;
  return ok;
}

uint32_t dosTimeOf(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  int year = local.tm_year + 1900;
  if (year < 1980) return kLhaDefaultDosTime;
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(local.tm_mon + 1) << 21) |
         (static_cast<uint32_t>(local.tm_mday) << 16) | (static_cast<uint32_t>(local.tm_hour) << 11) |
         (static_cast<uint32_t>(local.tm_min) << 5) | static_cast<uint32_t>(local.tm_sec / 2);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!opt.input.empty()) return fail("more than one input file: " + arg);
      opt.input = arg;
    } else if (arg == "--") {
      endOfOptions = true;
    } else if (arg == "-h" || arg == "--help") {
      printHelp();
      return 0;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(opt.output)) return fail(arg + " needs a file name");
    } else if (arg == "--name") {
      if (!value(opt.name)) return fail("--name needs a name");
    } else if (arg == "--chain") {
      std::string n;
      if (!value(n)) return fail("--chain needs a number");
      char* end = nullptr;
      long v = strtol(n.c_str(), &end, 10);
      if (*end != '\0' || v < 1 || v > 1 << 20) return fail("bad --chain: " + n);
      opt.maxChain = static_cast<int>(v);
    } else if (arg == "--force") {
      opt.force = true;
    } else if (arg == "--keep-time") {
      opt.keepTime = true;
    } else if (arg == "-q" || arg == "--quiet") {
      opt.quiet = true;
    } else {
      return fail("unknown option " + arg + " (see --help)");
    }
  }
  if (opt.input.empty()) return fail("no input file (see --help)");
  if (opt.output.empty()) return fail("no output file: give -o OUTPUT.lha");
  if (opt.name.empty()) opt.name = baseName(opt.input);

  std::string error;
  std::vector<uint8_t> data;
  if (!readFile(opt.input, data, error)) return fail(error);
  uint32_t dosTime = kLhaDefaultDosTime;
  if (opt.keepTime) {
    struct stat st {};
    if (stat(opt.input.c_str(), &st) == 0) dosTime = dosTimeOf(st.st_mtime);
  }
  std::vector<uint8_t> archive;
  if (!buildLhaArchive(data.data(), data.size(), opt.name, dosTime, archive, error, opt.maxChain)) {
    return fail(error);
  }

  // "x": never replace an existing file unless asked to.
  FILE* out = fopen(opt.output.c_str(), opt.force ? "wb" : "wbx");
  if (out == nullptr) {
    if (errno == EEXIST) return fail(opt.output + " exists (use --force to overwrite)");
    return fail("cannot create " + opt.output + ": " + strerror(errno));
  }
  bool ok = fwrite(archive.data(), 1, archive.size(), out) == archive.size();
  ok = fclose(out) == 0 && ok;
  if (!ok) {
    remove(opt.output.c_str());
    return fail("cannot write " + opt.output);
  }
  if (!opt.quiet && isatty(STDERR_FILENO)) {
    fprintf(stderr, "%s: %zu -> %zu bytes\n", opt.output.c_str(), data.size(), archive.size());
  }
  return 0;
}
