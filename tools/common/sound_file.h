// Sound files through libsndfile: WAV, FLAC or Ogg Vorbis chosen by the
// file's extension, or WAV on standard output for "-", with 16-bit, 24-bit
// or float samples and a title and author (tags in FLAC and Ogg, LIST INFO
// after the samples in WAV). A WAV file's header is rewritten after every write, so the file
// is valid at every moment, whatever ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct sf_private_tag SNDFILE;

namespace tools {

enum class SampleFormat { kS16, kS24, kF32 };

// "s16", "s24", "f32", or false.
bool sampleFormatNamed(const std::string& name, SampleFormat& format);

// The libsndfile format for a path's extension (.wav, .flac, .ogg, .oga;
// letter case ignored; "-" is WAV) and sample format, or 0 with error set
// (also for a sample format the file type cannot hold).
int soundFormatFor(const std::string& path, SampleFormat sampleFormat, std::string& error);

struct SoundFileSpec {
  int channels = 1;
  int rateHz = 44100;
  SampleFormat sampleFormat = SampleFormat::kS16;
  std::string title, author;  // not written when empty
};

class SoundFileWriter {
 public:
  SoundFileWriter();
  SoundFileWriter(const SoundFileWriter&) = delete;
  SoundFileWriter& operator=(const SoundFileWriter&) = delete;
  ~SoundFileWriter();  // abandons a file that was not closed

  // Refuses an existing file unless force. False with error set.
  bool open(const std::string& path, const SoundFileSpec& spec, bool force, std::string& error);
  // frames of `channels` interleaved samples; floats at full scale +-1.0.
  bool write(const int16_t* interleaved, size_t frames, std::string& error);
  bool write(const float* interleaved, size_t frames, std::string& error);
  // Finishes the file (for a pipe: copies it out). False with error set.
  bool close(std::string& error);
  // Closes and deletes what open created (nothing for standard output).
  void abandon();

  bool isOpen() const { return file_ != nullptr; }

 private:
  struct Output;  // the file descriptor with a write buffer in front
  SNDFILE* file_ = nullptr;
  std::unique_ptr<Output> output_;
  std::string path_;
  int channels_ = 1;
  int spoolFd_ = -1;  // standard output through a pipe: the file is made here first
  bool created_ = false;
  bool wav_ = false;
  std::string title_, author_;
  void setTags();
  // The end of a write call: the buffered bytes go to the file.
  bool finishWrite(bool written, std::string& error);
};

}  // namespace tools
