// quarn's C++ API: RAII over the C API in quarn.h, so that C and C++ users
// share one ABI. Nothing here throws except std::bad_alloc from Player's
// constructor when the rate is not supported or memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "quarn/quarn.h"

namespace quarn {

using Info = quarn_info;

inline std::string_view version() { return quarn_version(); }

class Player {
 public:
  explicit Player(int32_t sampleRateHz = 44100) : handle_(quarn_player_new(sampleRateHz)) {
    if (!handle_) throw std::bad_alloc();
  }
  ~Player() { quarn_player_free(handle_); }
  Player(Player&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Player& operator=(Player&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // False with lastError() set when the song is refused.
  bool load(std::span<const std::byte> file) {
    return quarn_player_load(handle_, file.data(), file.size()) == 1;
  }
  bool load(const void* data, std::size_t sizeBytes) {
    return quarn_player_load(handle_, data, sizeBytes) == 1;
  }
  void unload() { quarn_player_unload(handle_); }
  std::string_view lastError() const { return quarn_player_last_error(handle_); }

  // False once a non-looping song has ended.
  bool render(std::span<int16_t> samples) {
    return quarn_player_render(handle_, samples.data(), static_cast<int32_t>(samples.size())) == 1;
  }
  // interleaved holds left, right pairs; returns the frames that belong to the song.
  int32_t renderStereo(std::span<int16_t> interleaved) {
    return quarn_player_render_stereo(handle_, interleaved.data(),
                                      static_cast<int32_t>(interleaved.size() / 2));
  }

  // The same in float: full scale +-1.0 for +-32768.
  bool render(std::span<float> samples) {
    return quarn_player_render_float(handle_, samples.data(), static_cast<int32_t>(samples.size())) == 1;
  }
  int32_t renderStereo(std::span<float> interleaved) {
    return quarn_player_render_float_stereo(handle_, interleaved.data(),
                                            static_cast<int32_t>(interleaved.size() / 2));
  }

  void setLoop(bool on) { quarn_player_set_loop(handle_, on ? 1 : 0); }
  void rewind() { quarn_player_rewind(handle_); }
  bool info(Info& out) const { return quarn_player_info(handle_, &out) == 1; }
  int64_t lengthSamples() const { return quarn_player_length_samples(handle_); }
  int64_t positionSamples() const { return quarn_player_position_samples(handle_); }
  bool seekSamples(int64_t position) { return quarn_player_seek_samples(handle_, position) == 1; }
  bool setOption(const char* key, int32_t value) {
    return quarn_player_set_option(handle_, key, value) == 1;
  }
  bool option(const char* key, int32_t& value) const {
    return quarn_player_get_option(handle_, key, &value) == 1;
  }

  quarn_player* handle() const { return handle_; }

 private:
  quarn_player* handle_;
};

}  // namespace quarn
