// quarn-pack: packs files into an LHA archive (level-0 headers, method
// -lh5-), one member per file in the order given, that quarn's loader (which
// plays the first member) and standard LHA tools read; --list shows an
// archive's members.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/common/tool.h"
#include "tools/quarn-pack/lh5_encoder.h"

namespace {

struct Options {
  std::vector<std::string> inputs;
  std::string output;
  std::string name;       // empty: the input's base name
  std::string list;       // archive to list instead of packing
  bool force = false;     // overwrite an existing output
  bool quiet = false;     // errors only
  bool keepTime = false;  // stamp with the input's time instead of 2000-01-01 00:00
  int maxChain = 256;     // match candidates tried per position
};

// MS-DOS fields: years since 1980 from bit 25, month from bit 21, day from bit 16, hour from bit
// 11, minute from bit 5, seconds halved in the low bits (59 s is stored as 29). Years before 1980
// cannot be stored and get the default.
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
  // Standard input gets the member name stdin.
  if (path == "-") return "stdin";
  // Only '/' counts as a separator.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The top byte is widened before the shift so a value of 0x80 or more does not land in int's sign
// bit.
uint32_t little32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// One line per member: packed and unpacked size, method, CRC-16, name.
int listArchive(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!tools::readInput(path, bytes, error)) return tools::fail(error);
  const std::string name = tools::displayName(path);
  size_t at = 0;
  int members = 0;
  // A zero byte where a header size would be ends the archive.
  while (at < bytes.size() && bytes[at] != 0) {
    const uint8_t* h = bytes.data() + at;
    const size_t left = bytes.size() - at;
    if (left < 22 || h[2] != '-' || h[3] != 'l' || h[6] != '-') {
      return tools::fail(name + (members == 0 ? ": not an LHA archive" : ": no member header at byte " + std::to_string(at)));
    }
    // Byte 20 is the header level; other levels lay out their fields differently.
    if (h[20] != 0) {
      return tools::fail(name + ": member at byte " + std::to_string(at) + " has a level " + std::to_string(h[20]) +
                         " header; only level 0 is read");
    }
    const size_t nameLength = h[21];
    const size_t headerBytes = 24 + nameLength;
    // The size byte counts from offset 2, so it must equal headerBytes - 2.
    if (left < headerBytes || h[0] + 2u != headerBytes) {
      return tools::fail(name + ": member header at byte " + std::to_string(at) + " is damaged");
    }
    const uint32_t packed = little32(h + 7);
    const uint32_t unpacked = little32(h + 11);
    // The CRC-16 sits in the two bytes after the name, low byte first.
    const unsigned crc = h[22 + nameLength] | h[23 + nameLength] << 8;
    std::string memberName(reinterpret_cast<const char*>(h + 22), nameLength);
    for (char& c : memberName) {
      // Control characters in names are shown as '?' so they never reach the terminal raw.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    // The column heading is printed once, above the first member.
    if (members == 0) std::printf("%10s %10s  %-5s  %-4s  %s\n", "packed", "unpacked", "method", "crc", "name");
    std::printf("%10" PRIu32 " %10" PRIu32 "  %.5s  %04x  %s\n", packed, unpacked, reinterpret_cast<const char*>(h + 2),
                crc, memberName.c_str());
    members++;
    // Checked after printing so that a cut-short member still shows up; left >= headerBytes
    // already holds, so the subtraction cannot wrap.
    if (packed > left - headerBytes) return tools::fail(name + ": member " + memberName + " is cut short");
    at += headerBytes + packed;
  }
  if (members == 0) return tools::fail(name + ": not an LHA archive");
  return tools::kExitOk;
}

int run(int argc, char** argv) {
  Options opt;
  CLI::App app{"Packs files into an LHA archive (level-0 headers, method -lh5-), one member per file in "
               "order. - stands for standard input or output.",
               "quarn-pack"};
  tools::setUpApp(app, "quarn-pack");
  app.add_option("INPUT", opt.inputs, "files to pack");
  auto* output = app.add_option("-o,--output", opt.output, "archive to write");
  auto* list = app.add_option("-l,--list", opt.list, "list the members of this archive instead of packing")
                   ->excludes(output);
  app.add_option("--name", opt.name,
                 "member name of a single input, 1 to " + std::to_string(kLhaMaxNameBytes) +
                     " bytes (default: INPUT's base name; stdin for -)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // An empty string accepts the value; any other text is the error message.
            return text.empty() || text.size() > kLhaMaxNameBytes
                       ? "wants 1 to " + std::to_string(kLhaMaxNameBytes) + " bytes, not " +
                             std::to_string(text.size())
                       : "";
          },
          "NAME"));
  app.add_flag("--force", opt.force, "overwrite OUTPUT if it exists");
  app.add_flag("--keep-time", opt.keepTime,
               "stamp members with their input's modification time (default: a fixed 2000-01-01 00:00:00)");
  app.add_option("--chain", opt.maxChain, "match candidates tried per byte")->check(CLI::Range(1, 1 << 20));
  app.add_flag("-q,--quiet", opt.quiet, "print errors only");
  // A non-negative result is an exit code to return at once, for example after help or a parse
  // error.
  if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;

  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "error: %s (see --help)\n", message.c_str());
    return tools::kExitUsage;
  };
  // --list excludes -o, so listing never packs.
  if (list->count() > 0) {
    if (!opt.inputs.empty()) return usage("--list takes the archive only");
    return listArchive(opt.list);
  }
  if (opt.inputs.empty()) return usage("no input file");
  if (opt.output.empty()) return usage("no output file: give -o OUTPUT.lha");
  // One --name cannot name several members.
  if (!opt.name.empty() && opt.inputs.size() > 1) return usage("--name is for a single input");
  size_t stdinCount = 0;
  for (const std::string& input : opt.inputs) stdinCount += input == "-";
  // A second - would find standard input already consumed.
  if (stdinCount > 1) return usage("standard input (-) can be read once only");

  std::string error;
  std::vector<uint8_t> archive;
  size_t inputBytes = 0;
  for (const std::string& input : opt.inputs) {
    std::vector<uint8_t> data;
    if (!tools::readInput(input, data, error)) return tools::fail(error);
    uint32_t dosTime = kLhaDefaultDosTime;
    struct stat st {};
    // For standard input, or when stat fails, the fixed default time stays.
    if (opt.keepTime && input != "-" && stat(input.c_str(), &st) == 0) dosTime = dosTimeOf(st.st_mtime);
    std::vector<uint8_t> member;
    const std::string name = opt.name.empty() ? baseName(input) : opt.name;
    // Each input is built as a complete one-member archive and then concatenated with the others.
    if (!buildLhaArchive(data.data(), data.size(), name, dosTime, member, error, opt.maxChain)) {
      return tools::fail(tools::displayName(input) + ": " + error);
    }
    member.pop_back();  // each member's closing zero; the archive gets one at its end
    archive.insert(archive.end(), member.begin(), member.end());
    inputBytes += data.size();
  }
  // One zero byte closes the whole archive.
  archive.push_back(0);

  if (!tools::writeOutput(opt.output, archive.data(), archive.size(), opt.force, error)) return tools::fail(error);
  // The size summary appears only when stderr is a terminal, so it never mixes into redirected
  // output.
  if (!opt.quiet && isatty(STDERR_FILENO)) {
    std::fprintf(stderr, "%s: %zu -> %zu bytes\n", opt.output == "-" ? "standard output" : opt.output.c_str(),
                 inputBytes, archive.size());
  }
  return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  return tools::runTool([&] { return run(argc, argv); });
}
