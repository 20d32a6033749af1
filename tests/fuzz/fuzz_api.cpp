// libFuzzer target: the C API as a program drives it. Input layout:
//   byte 0    the set-up: bit 0 the full profile, bit 1 lenient flipped from
//             the profile's, bits 2-3 the rate, bits 4-7 the number of steps
//   3 bytes   per step: what to do and two argument bytes
//   the rest  the song file, loaded once the player is set up
// The steps set options, seek, render 16-bit and float in mono and stereo, loop,
// rewind, ask for information and metadata and load the song again (or a
// song member of it as an archive). Every
// answer is checked against what quarn.h promises. Blocks are capped at
// 256 KB (fuzz_limit.h).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/quarn.h"
#include "tests/fuzz/fuzz_limit.h"

namespace {

constexpr int32_t kRates[] = {8000, 22051, 44100, 192000};
// Every key the library lists, so that new ones are fuzzed as they come.
const std::vector<std::string>& optionKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    std::string list = quarn_option_keys();
    for (size_t start = 0, end; start <= list.size(); start = end + 1) {
      end = std::min(list.find(';', start), list.size());
      out.push_back(list.substr(start, end - start));
    }
    return out;
  }();
  return keys;
}
constexpr const char* kMetadataKeys[] = {"title",  "author", "comment",       "format",
                                         "driver", "marker", "archive_member"};
constexpr int32_t kMaxFrames = 2048;

int16_t samples[2 * kMaxFrames];
float floats[2 * kMaxFrames];

void require(bool promise) {
  if (!promise) abort();
}

void checkLoad(quarn_player* player, int ok) {
  const int code = quarn_player_last_error_code(player);
  const char* text = quarn_player_last_error(player);
  require(ok == 0 || ok == 1);
  require(ok ? code == QUARN_OK && text[0] == '\0'
             : code >= QUARN_ERROR_NO_MEMORY && code <= QUARN_ERROR_UNSUPPORTED && text[0] != '\0');
  quarn_info info;
  require(quarn_player_info(player, &info) == ok);
  for (const char* key : kMetadataKeys) {
    const char* value = quarn_player_get_metadata(player, key);
    require(value != nullptr);
    if (ok && std::strcmp(key, "title") == 0) require(std::strcmp(value, info.title) == 0);
    volatile size_t length = std::strlen(value);
    (void)length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  const size_t steps = setup >> 4;
  if (size < 1 + 3 * steps) return 0;
  const uint8_t* program = data + 1;
  // An exact-size copy of the song, so that any read past it is caught.
  const size_t songSize = size - 1 - 3 * steps;
  uint8_t* song = static_cast<uint8_t*>(malloc(songSize ? songSize : 1));
  if (!song) return 0;
  std::memcpy(song, program + 3 * steps, songSize);

  quarn_player* player = quarn_player_new(kRates[(setup >> 2) & 3]);
  require(player != nullptr);
  const int32_t profile = setup & 1;
  require(quarn_player_set_option(player, "profile", profile) == 1);
  require(quarn_player_set_option(player, "lenient", profile ^ ((setup >> 1) & 1)) == 1);
  int ok = quarn_player_load(player, song, songSize);
  checkLoad(player, ok);
  // Detection agrees with the load it foretells, and a prefix never names
  // another format than the whole file.
  const int lenient = profile ^ ((setup >> 1) & 1);
  const int32_t format = quarn_detect_format(song, songSize, lenient);
  if (ok) require(format > 0);
  if (format > 0 && songSize >= 8) {
    const int32_t part = quarn_detect_format(song, songSize / 2, lenient);
    require(part == format || part == QUARN_FORMAT_MORE_DATA);
  }

  for (size_t s = 0; s < steps; ++s) {
    const uint8_t op = program[3 * s];
    const uint8_t a = program[3 * s + 1];
    const uint8_t b = program[3 * s + 2];
    const int32_t frames = (a | (b << 8)) % kMaxFrames;
    switch (op % 10) {
      case 0: {
        const char* key = optionKeys()[a % optionKeys().size()].c_str();
        const int32_t value = static_cast<int8_t>(b);
        const int set = quarn_player_set_option(player, key, value);
        const int64_t position = quarn_player_position_samples(player);
        require(position >= 0 && position <= quarn_player_length_samples(player));
        int32_t got = -1;
        require(quarn_player_get_option(player, key, &got) == 1);
        if (set && std::strcmp(key, "profile") != 0) require(got == value);
        break;
      }
      case 1: {
        const int64_t length = quarn_player_length_samples(player);
        require(length >= 0);
        const int64_t target = length * a / 255 + b - 128;
        require(quarn_player_seek_samples(player, target) == ok);
        const int64_t position = quarn_player_position_samples(player);
        require(position >= 0 && position <= length);
        break;
      }
      case 2:
        require(quarn_player_render(player, samples, frames) <= 1);
        break;
      case 3:
        require(quarn_player_render_float(player, floats, frames) <= 1);
        for (int32_t k = 0; k < frames; ++k) require(std::isfinite(floats[k]));
        break;
      case 4: {
        const int32_t got = quarn_player_render_stereo(player, samples, frames);
        require(got >= 0 && got <= frames);
        break;
      }
      case 5: {
        const int32_t got = quarn_player_render_float_stereo(player, floats, frames);
        require(got >= 0 && got <= frames);
        break;
      }
      case 6:
        quarn_player_set_loop(player, a & 1);
        break;
      case 7:
        quarn_player_rewind(player);
        require(quarn_player_position_samples(player) == 0);
        break;
      case 8:
        if (a >= 240) {
          // A song member of an archive by its number: a refusal here may
          // also be an index past the members.
          const int32_t index = b % 4;
          ok = quarn_player_load_member(player, song, songSize, index);
          const int code = quarn_player_last_error_code(player);
          if (!ok && code == QUARN_ERROR_INVALID_ARGUMENT) {
            require(quarn_player_member_count(player) == 0);
            break;
          }
          checkLoad(player, ok);
          const int32_t members = quarn_player_member_count(player);
          require(members >= 0 && (ok || members == 0));
          if (ok && members > 0) require(index < members);
          for (int32_t i = 0; i < members; ++i) {
            volatile size_t length = std::strlen(quarn_player_member_name(player, i));
            (void)length;
          }
          require(quarn_player_member_name(player, members) == nullptr);
          break;
        }
        ok = quarn_player_load(player, song, a < 128 ? songSize : songSize * b / 256);
        checkLoad(player, ok);
        break;
      case 9:
        quarn_player_unload(player);
        ok = 0;
        require(quarn_player_length_samples(player) == 0);
        break;
    }
  }
  // Rendering always ends the run, whatever the steps did.
  require(quarn_player_render(player, samples, 1000) <= 1);
  require(quarn_player_render_stereo(player, samples, 1000) <= 1000);
  require(quarn_player_render_float(player, floats, 1000) <= 1);
  require(quarn_player_render_float_stereo(player, floats, 1000) <= 1000);
  quarn_player_free(player);
  free(song);
  return 0;
}
