// Sound files through libsndfile: 16-bit WAV, FLAC or Ogg Vorbis chosen by
// the file's extension, or WAV on standard output for "-". A WAV file's
// header is rewritten after every write, so the file is valid at every
// moment, whatever ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct sf_private_tag SNDFILE;

namespace tools {

// The libsndfile format for a path's extension (.wav, .flac, .ogg, .oga;
// letter case ignored; "-" is WAV), or 0 with error set.
int soundFormatFor(const std::string& path, std::string& error);

class SoundFileWriter {
 public:
  SoundFileWriter() = default;
  SoundFileWriter(const SoundFileWriter&) = delete;
  SoundFileWriter& operator=(const SoundFileWriter&) = delete;
  ~SoundFileWriter();  // abandons a file that was not closed

  // Refuses an existing file unless force. False with error set.
  bool open(const std::string& path, int channels, int rateHz, bool force, std::string& error);
  // frames of `channels` interleaved samples.
  bool write(const int16_t* interleaved, size_t frames, std::string& error);
  // Finishes the file (for a pipe: copies it out). False with error set.
  bool close(std::string& error);
  // Closes and deletes what open created (nothing for standard output).
  void abandon();

  bool isOpen() const { return file_ != nullptr; }

 private:
  SNDFILE* file_ = nullptr;
  std::string path_;
  int channels_ = 1;
  int spoolFd_ = -1;  // standard output through a pipe: the file is made here first
  bool created_ = false;
};

}  // namespace tools
