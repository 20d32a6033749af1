// song_info_cpp: song_info's metadata through the C++ wrapper (quarn.hpp),
// on the static library. Builds as C++17: the quarn targets ask for it.
//
//   song_info_cpp SONG
#include <quarn/quarn.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: song_info_cpp SONG\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot read %s\n", argv[1]);
    return 1;
  }
  // Reads the whole file into memory; binary mode and istreambuf_iterator keep every byte as it
  // is, and an empty file gives an empty vector.
  const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  try {
    quarn::Player player(44100);
    // || short-circuits: when setOption refuses, load is never tried and the same refusal line is
    // printed.
    if (!player.setOption("profile", 1) || !player.load(file)) {
      // The precision argument bounds the string_view, which need not end in a NUL.
      std::printf("refused: %.*s (code %d)\n", static_cast<int>(player.lastError().size()),
                  player.lastError().data(), player.lastErrorCode());
      return 1;
    }
    for (std::string_view key : quarn::metadataKeys()) {
      // metadata takes a C string, so each key is copied into a std::string to get its terminating
      // NUL.
      const std::string k(key);
      const auto value = player.metadata(k.c_str());
      const std::string_view text = value ? *value : "(unknown key)";
      std::printf("%s: %.*s\n", k.c_str(), static_cast<int>(text.size()), text.data());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
