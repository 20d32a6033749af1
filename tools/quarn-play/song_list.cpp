// Songs as the command line names them: files, "-", directories (every song
// file below, sorted by path), M3U/M3U8 lists (paths relative to the list)
// and archives of several songs (ARCHIVE#MEMBER for each).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tools/common/text.h"
#include "tools/common/tool.h"
#include "tools/quarn-play/quarn_play.h"

namespace fs = std::filesystem;

namespace {

// Lists in lists: deeper than this is taken for a cycle.
constexpr int kMaxListDepth = 8;

bool isList(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".m3u" || extension == ".m3u8";
}

void report(const std::string& what, int& failures) {
  tools::fail(tools::printableText(what.c_str()));
  failures++;
}

struct Expansion {
  bool quiet = false;
  int failures = 0;
};

// What a file holds, by its content.
enum class Holds { kSong, kSongs, kNoSong };

// Whether a file holds a song, or songs (an archive's song members go into
// members). Only archives are read whole here; of other files the library
// sees the start, enough to know a song's signature (a cut-short song is
// still a song, and loading it says what is wrong).
Holds probe(const std::string& path, std::vector<std::string>& members) {
  constexpr size_t kProbeBytes = 4096;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> start(kProbeBytes);
  in.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  if (!in.good() && !in.eof()) return Holds::kSong;  // unreadable: loading reports why
  if (isArchive(start.data(), start.size())) {
    std::vector<uint8_t> whole;
    std::string error;
    if (!tools::readInput(path, whole, error)) return Holds::kSong;
    members = archiveSongs(whole);
    return members.empty() ? Holds::kNoSong : Holds::kSongs;
  }
  // Too short for a signature, or none the library knows.
  if (start.size() < 4) return Holds::kNoSong;
  PlayerHandle player(quarn_player_new(44100));
  if (!player || !quarn_player_set_option(player.get(), "lenient", 1)) return Holds::kSong;
  quarn_player_load(player.get(), start.data(), start.size());
  return quarn_player_last_error_code(player.get()) == QUARN_ERROR_NOT_A_SONG ? Holds::kNoSong : Holds::kSong;
}

// The entries of one file: an archive of several songs gives each.
void addFile(const std::string& path, const std::vector<std::string>& members, std::vector<std::string>& songs) {
  if (members.size() <= 1) {
    songs.push_back(path);
    return;
  }
  for (const std::string& member : members) songs.push_back(path + "#" + member);
}

void expandOne(const std::string& entry, int depth, std::vector<std::string>& songs, Expansion& x);

void expandDirectory(const std::string& directory, std::vector<std::string>& songs, Expansion& x) {
  int& failures = x.failures;
  std::vector<std::string> found;
  std::error_code error;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    // Lists in a directory name songs that the walk finds anyway.
    if (it->is_regular_file(error) && !isList(name)) found.push_back(it->path().string());
  }
  if (error) {
    report(directory + ": " + error.message(), failures);
  } else if (found.empty()) {
    report(directory + ": no files in it", failures);
  }
  std::sort(found.begin(), found.end());
  int skipped = 0;
  for (const std::string& file : found) {
    std::vector<std::string> members;
    if (probe(file, members) == Holds::kNoSong) {
      skipped++;
    } else {
      addFile(file, members, songs);
    }
  }
  const std::string notSongs = std::to_string(skipped) + (skipped == 1 ? " file that is not a song" : " files that are not songs");
  if (skipped > 0 && skipped == static_cast<int>(found.size())) {
    report(directory + ": no songs in it (" + notSongs + ")", failures);
  } else if (skipped > 0 && !x.quiet) {
    std::fprintf(stderr, "%s: skipped %s\n", tools::printableText(directory.c_str()).c_str(), notSongs.c_str());
  }
}

void expandList(const std::string& list, int depth, std::vector<std::string>& songs, Expansion& x) {
  int& failures = x.failures;
  if (depth >= kMaxListDepth) {
    report(list + ": lists nested more than " + std::to_string(kMaxListDepth) + " deep (a list that names itself?)",
           failures);
    return;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!tools::readInput(list, bytes, error, size_t{1} << 20)) {
    report(error, failures);
    return;
  }
  const fs::path base = fs::path(list).parent_path();
  std::string text(bytes.begin(), bytes.end());
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // a byte-order mark
  size_t at = 0;
  int lineNumber = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    lineNumber++;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    size_t first = 0;
    while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) first++;
    line.erase(0, first);
    if (line.empty() || line[0] == '#') continue;
    if (line.find("://") != std::string::npos) {
      report(list + ":" + std::to_string(lineNumber) + ": " + line + ": not a file", failures);
      continue;
    }
    const fs::path entry(line);
    expandOne(entry.is_absolute() || base.empty() ? line : (base / entry).string(), depth + 1, songs, x);
  }
}

void expandOne(const std::string& entry, int depth, std::vector<std::string>& songs, Expansion& x) {
  std::error_code error;
  if (entry != "-" && fs::is_directory(entry, error)) {
    expandDirectory(entry, songs, x);
  } else if (entry != "-" && isList(entry) && fs::is_regular_file(entry, error)) {
    expandList(entry, depth, songs, x);
  } else if (std::vector<std::string> members; entry != "-" && fs::is_regular_file(entry, error) &&
                                               probe(entry, members) == Holds::kSongs) {
    addFile(entry, members, songs);
  } else {
    songs.push_back(entry);  // loading reports a file that is missing or bad
  }
}

}  // namespace

std::vector<std::string> expandSongs(const std::vector<std::string>& arguments, bool quiet, int& failures) {
  std::vector<std::string> songs;
  Expansion x;
  x.quiet = quiet;
  x.failures = failures;
  for (const std::string& argument : arguments) expandOne(argument, 0, songs, x);
  failures = x.failures;
  return songs;
}
