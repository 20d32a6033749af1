// Songs as the command line names them: files, "-", directories (every file
// below, sorted by path) and M3U/M3U8 lists (paths relative to the list).
#include <algorithm>
#include <cctype>
#include <filesystem>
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

void expandOne(const std::string& entry, int depth, std::vector<std::string>& songs, int& failures);

void expandDirectory(const std::string& directory, std::vector<std::string>& songs, int& failures) {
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
  songs.insert(songs.end(), found.begin(), found.end());
}

void expandList(const std::string& list, int depth, std::vector<std::string>& songs, int& failures) {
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
    expandOne(entry.is_absolute() || base.empty() ? line : (base / entry).string(), depth + 1, songs, failures);
  }
}

void expandOne(const std::string& entry, int depth, std::vector<std::string>& songs, int& failures) {
  std::error_code error;
  if (entry != "-" && fs::is_directory(entry, error)) {
    expandDirectory(entry, songs, failures);
  } else if (entry != "-" && isList(entry) && fs::is_regular_file(entry, error)) {
    expandList(entry, depth, songs, failures);
  } else {
    songs.push_back(entry);  // loading reports a file that is missing or bad
  }
}

}  // namespace

std::vector<std::string> expandSongs(const std::vector<std::string>& arguments, int& failures) {
  std::vector<std::string> songs;
  for (const std::string& argument : arguments) expandOne(argument, 0, songs, failures);
  return songs;
}
