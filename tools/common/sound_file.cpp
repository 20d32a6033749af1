#include "tools/common/sound_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/tool.h"

namespace tools {
namespace {

std::string lowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Standard output can take libsndfile's seeks only when it is a regular file
// that starts empty.
bool stdoutSeekable() {
  struct stat info {};
  return ::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode) &&
         ::lseek(STDOUT_FILENO, 0, SEEK_CUR) == 0;
}

}  // namespace

bool sampleFormatNamed(const std::string& name, SampleFormat& format) {
  if (name == "s16") format = SampleFormat::kS16;
  else if (name == "s24") format = SampleFormat::kS24;
  else if (name == "f32") format = SampleFormat::kF32;
  else return false;
  return true;
}

int soundFormatFor(const std::string& path, SampleFormat sampleFormat, std::string& error) {
  const int subtype = sampleFormat == SampleFormat::kS24   ? SF_FORMAT_PCM_24
                      : sampleFormat == SampleFormat::kF32 ? SF_FORMAT_FLOAT
                                                           : SF_FORMAT_PCM_16;
  const std::string extension = path == "-" ? "wav" : lowerExtension(path);
  if (extension == "wav") return SF_FORMAT_WAV | subtype;
  if (extension == "flac") {
    if (sampleFormat == SampleFormat::kF32) {
      error = path + ": FLAC holds no float samples (use s16 or s24)";
      return 0;
    }
    return SF_FORMAT_FLAC | subtype;
  }
  // Vorbis has no sample format of its own: floats feed it as they are.
  if (extension == "ogg" || extension == "oga") return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  error = path + ": unknown sound file type (use .wav, .flac or .ogg)";
  return 0;
}

SoundFileWriter::~SoundFileWriter() {
  if (file_) abandon();
}

bool SoundFileWriter::open(const std::string& path, const SoundFileSpec& spec, bool force, std::string& error) {
  const int format = soundFormatFor(path, spec.sampleFormat, error);
  if (format == 0) return false;
  const int channels = spec.channels;
  const int rateHz = spec.rateHz;
  SF_INFO info{};
  info.samplerate = rateHz;
  info.channels = channels;
  info.format = format;
  if (!sf_format_check(&info)) {
    error = path + ": this sound file type cannot hold " + std::to_string(channels) +
            " channels at " + std::to_string(rateHz) + " Hz";
    return false;
  }
  int fd = -1;
  if (path == "-") {
    if (stdoutSeekable()) {
      fd = ::dup(STDOUT_FILENO);
    } else {
      FILE* spool = std::tmpfile();
      if (spool) {
        spoolFd_ = ::dup(fileno(spool));
        std::fclose(spool);  // the descriptor keeps the unlinked file
        fd = spoolFd_ >= 0 ? ::dup(spoolFd_) : -1;
      }
    }
    if (fd < 0) {
      error = std::string("standard output: ") + std::strerror(errno);
      return false;
    }
  } else {
    fd = createOutput(path, force, error);
    if (fd < 0) return false;
    created_ = true;
  }
  path_ = path;
  channels_ = channels;
  file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file_) {
    error = displayName(path) + ": " + sf_strerror(nullptr);
    ::close(fd);
    abandon();
    return false;
  }
  wav_ = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
  title_ = spec.title;
  author_ = spec.author;
  // FLAC and Ogg take their tags before the first sample; a WAV file gets
  // its LIST chunk after the data, at close, so that its header stays the
  // plain 44 bytes that simple readers expect.
  if (!wav_) setTags();
  if (wav_) {
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  }
  // Floats past full scale saturate in integer files instead of wrapping.
  sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return true;
}

bool SoundFileWriter::write(const int16_t* interleaved, size_t frames, std::string& error) {
  const sf_count_t samples = static_cast<sf_count_t>(frames) * channels_;
  if (sf_write_short(file_, interleaved, samples) != samples) {
    error = displayName(path_) + ": " + sf_strerror(file_);
    return false;
  }
  return true;
}

bool SoundFileWriter::write(const float* interleaved, size_t frames, std::string& error) {
  const sf_count_t samples = static_cast<sf_count_t>(frames) * channels_;
  if (sf_write_float(file_, interleaved, samples) != samples) {
    error = displayName(path_) + ": " + sf_strerror(file_);
    return false;
  }
  return true;
}

void SoundFileWriter::setTags() {
  if (!title_.empty()) sf_set_string(file_, SF_STR_TITLE, title_.c_str());
  if (!author_.empty()) sf_set_string(file_, SF_STR_ARTIST, author_.c_str());
}

bool SoundFileWriter::close(std::string& error) {
  if (!file_) return true;
  // libsndfile leaves the RIFF size short of the LIST chunk when no sample
  // was written.
  if (wav_) {
    setTags();
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  }
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0) {
    error = displayName(path_) + ": " + sf_error_number(closed);
    abandon();
    return false;
  }
  if (spoolFd_ >= 0) {
    bool ok = ::lseek(spoolFd_, 0, SEEK_SET) == 0;
    char chunk[1 << 16];
    while (ok) {
      const ssize_t got = ::read(spoolFd_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      ok = writeAll(STDOUT_FILENO, chunk, static_cast<size_t>(got));
    }
    ::close(spoolFd_);
    spoolFd_ = -1;
    if (!ok) {
      error = std::string("standard output: ") + std::strerror(errno);
      return false;
    }
  }
  created_ = false;
  return true;
}

void SoundFileWriter::abandon() {
  if (file_) {
    sf_close(file_);
    file_ = nullptr;
  }
  if (spoolFd_ >= 0) {
    ::close(spoolFd_);
    spoolFd_ = -1;
  }
  if (created_) {
    std::remove(path_.c_str());
    created_ = false;
  }
}

}  // namespace tools
