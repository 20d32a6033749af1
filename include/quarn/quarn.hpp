// quarn's C++ API: RAII over the C API in quarn.h, so that C and C++ users
// share one ABI. Needs C++17 (the CMake targets ask for it). Player's
// constructor throws std::invalid_argument for a rate the library does not
// take and std::bad_alloc when memory runs out; splitKeys, metadataKeys and
// optionKeys build a vector and so may throw std::bad_alloc. Every other
// call is noexcept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/quarn.h"

namespace quarn {

using Info = quarn_info;

inline std::string_view version() noexcept { return quarn_version(); }
// (major << 16) | (minor << 8) | patch of the library running.
inline uint32_t versionNumber() noexcept { return quarn_version_number(); }

// "a;b;c" split at the semicolons; the views point into static text.
inline std::vector<std::string_view> splitKeys(std::string_view keys) {
  std::vector<std::string_view> out;
  while (!keys.empty()) {
    const std::size_t end = keys.find(';');
    out.push_back(keys.substr(0, end));
    keys.remove_prefix(end == std::string_view::npos ? keys.size() : end + 1);
  }
  return out;
}
inline std::vector<std::string_view> metadataKeys() { return splitKeys(quarn_metadata_keys()); }
inline std::vector<std::string_view> optionKeys() { return splitKeys(quarn_option_keys()); }

class Player {
 public:
  // The output rates the library running takes, in Hz (since 1.2).
  static int32_t minRateHz() noexcept {
    int32_t low = 0;
    quarn_sample_rate_range(&low, nullptr);
    return low;
  }
  static int32_t maxRateHz() noexcept {
    int32_t high = 0;
    quarn_sample_rate_range(nullptr, &high);
    return high;
  }

  explicit Player(int32_t sampleRateHz = 44100) {
    if (sampleRateHz < minRateHz() || sampleRateHz > maxRateHz()) {
      throw std::invalid_argument("quarn::Player: the sample rate must be " +
                                  std::to_string(minRateHz()) + " to " +
                                  std::to_string(maxRateHz()) + " Hz");
    }
    handle_ = quarn_player_new(sampleRateHz);
    if (!handle_) throw std::bad_alloc();
  }
  ~Player() { quarn_player_free(handle_); }
  // The moved-from player holds no player: every call on it fails as the C
  // API's do on NULL, and valid() is false.
  Player(Player&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Player& operator=(Player&& other) noexcept {
    if (this != &other) {
      quarn_player_free(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool valid() const noexcept { return handle_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  // False with lastError() and lastErrorCode() set when the song is refused.
  bool load(const void* data, std::size_t sizeBytes) noexcept {
    return quarn_player_load(handle_, data, sizeBytes) == 1;
  }
  template <class Bytes>  // any contiguous container of bytes: std::vector, std::string, ...
  bool load(const Bytes& file) noexcept {
    return load(std::data(file), std::size(file) * sizeof(*std::data(file)));
  }
  // Song member index of an LHA archive (since 1.2; quarn.h tells how).
  bool loadMember(const void* data, std::size_t sizeBytes, int32_t index) noexcept {
    return quarn_player_load_member(handle_, data, sizeBytes, index) == 1;
  }
  template <class Bytes>
  bool loadMember(const Bytes& file, int32_t index) noexcept {
    return loadMember(std::data(file), std::size(file) * sizeof(*std::data(file)), index);
  }
  // The song members of the archive the loaded song came from (since 1.2).
  int32_t memberCount() const noexcept { return quarn_player_member_count(handle_); }
  std::optional<std::string_view> memberName(int32_t index) const noexcept {
    const char* name = quarn_player_member_name(handle_, index);
    if (!name) return std::nullopt;
    return std::string_view(name);
  }
  // The songs of the loaded file and the one playing, 0-based (since 1.2).
  int32_t subsongCount() const noexcept { return quarn_player_subsong_count(handle_); }
  bool selectSubsong(int32_t index) noexcept { return quarn_player_select_subsong(handle_, index) == 1; }
  int32_t currentSubsong() const noexcept { return quarn_player_current_subsong(handle_); }
  void unload() noexcept { quarn_player_unload(handle_); }
  std::string_view lastError() const noexcept { return quarn_player_last_error(handle_); }
  // QUARN_OK or a QUARN_ERROR_* code.
  int lastErrorCode() const noexcept { return quarn_player_last_error_code(handle_); }

  // The C API's one convention (quarn.h): true, or for the stereo calls the
  // frames that belong to the song, while the call rendered some of the song
  // (or none is loaded); false or 0 once a non-looping song had ended before
  // the call. Float samples have full scale +-1.0 for the 16-bit +-32768.
  bool render(int16_t* samples, std::size_t count) noexcept {
    return quarn_player_render(handle_, samples, clampCount(count)) == 1;
  }
  bool render(float* samples, std::size_t count) noexcept {
    return quarn_player_render_float(handle_, samples, clampCount(count)) == 1;
  }
  // interleaved holds left, right pairs.
  int32_t renderStereo(int16_t* interleaved, std::size_t frames) noexcept {
    return quarn_player_render_stereo(handle_, interleaved, clampCount(frames));
  }
  int32_t renderStereo(float* interleaved, std::size_t frames) noexcept {
    return quarn_player_render_float_stereo(handle_, interleaved, clampCount(frames));
  }
  // The same into any contiguous range of int16_t or float: std::vector,
  // std::array, std::span in C++20.
  template <class Samples>
  bool render(Samples&& samples) noexcept {
    return render(std::data(samples), std::size(samples));
  }
  template <class Samples>
  int32_t renderStereo(Samples&& interleaved) noexcept {
    return renderStereo(std::data(interleaved), std::size(interleaved) / 2);
  }

  void setLoop(bool on) noexcept { quarn_player_set_loop(handle_, on ? 1 : 0); }
  void rewind() noexcept { quarn_player_rewind(handle_); }
  bool info(Info& out) const noexcept { return quarn_player_info(handle_, &out) == 1; }
  // A metadata text (quarn.h lists the keys); nothing for an unknown key.
  std::optional<std::string_view> metadata(const char* key) const noexcept {
    const char* text = quarn_player_get_metadata(handle_, key);
    if (!text) return std::nullopt;
    return std::string_view(text);
  }
  int64_t lengthSamples() const noexcept { return quarn_player_length_samples(handle_); }
  int64_t positionSamples() const noexcept { return quarn_player_position_samples(handle_); }
  bool seekSamples(int64_t position) noexcept { return quarn_player_seek_samples(handle_, position) == 1; }
  bool setOption(const char* key, int32_t value) noexcept {
    return quarn_player_set_option(handle_, key, value) == 1;
  }
  bool option(const char* key, int32_t& value) const noexcept {
    return quarn_player_get_option(handle_, key, &value) == 1;
  }

  quarn_player* handle() const noexcept { return handle_; }

 private:
  static int32_t clampCount(std::size_t count) noexcept {
    return count > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(count);
  }

  quarn_player* handle_ = nullptr;
};

}  // namespace quarn
