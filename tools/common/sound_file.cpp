#include "tools/common/sound_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

// libsndfile converts samples 8 KB at a time and writes each piece: for 24-bit
// or FLAC files that is tens of thousands of system calls a minute of sound.
// Its writes come here instead (virtual I/O) and gather in a buffer, which
// goes to the file before every seek and at the end of every write call, so
// the file on disk is the same as without the buffer after each call. Large
// pieces (libsndfile passes float and native 16-bit samples whole) go
// straight through.
struct SoundFileWriter::Output {
  static constexpr size_t kBufferBytes = 1 << 20;
  static constexpr size_t kDirectBytes = kBufferBytes / 4;

  int fd = -1;
  sf_count_t position = 0;  // where libsndfile is in the file
  sf_count_t length = 0;    // the file's length, the buffer included
  sf_count_t bufferAt = 0;  // the buffer's place in the file
  size_t held = 0;          // bytes in the buffer
  int failedErrno = 0;      // the first failed write's errno, 0 if none
  std::unique_ptr<char[]> buffer{new char[kBufferBytes]};

  bool writeAt(sf_count_t at, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t put = ::pwrite(fd, data, size, at);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (failedErrno == 0) failedErrno = errno;
        return false;
      }
      data += put;
      at += put;
      size -= static_cast<size_t>(put);
    }
    return true;
  }

  bool flush() {
    const bool ok = held == 0 || writeAt(bufferAt, buffer.get(), held);
    held = 0;
    return ok;
  }

  sf_count_t write(const void* data, sf_count_t count) {
    const size_t size = static_cast<size_t>(count);
    if (held > 0 && (position != bufferAt + static_cast<sf_count_t>(held) || held + size > kBufferBytes)) {
      if (!flush()) return 0;
    }
    if (held == 0 && size >= kDirectBytes) {
      if (!writeAt(position, static_cast<const char*>(data), size)) return 0;
    } else {
      if (held == 0) bufferAt = position;
      std::memcpy(buffer.get() + held, data, size);
      held += size;
    }
    position += count;
    length = std::max(length, position);
    return count;
  }

  sf_count_t read(void* data, sf_count_t count) {
    if (!flush()) return 0;
    const ssize_t got = ::pread(fd, data, static_cast<size_t>(count), position);
    if (got <= 0) return 0;
    position += got;
    return got;
  }

  sf_count_t seek(sf_count_t offset, int whence) {
    const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? position + offset : length + offset;
    if (to < 0) return -1;
    position = to;
    return position;
  }

  static SF_VIRTUAL_IO callbacks() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* self) { return static_cast<Output*>(self)->length; };
    io.seek = [](sf_count_t offset, int whence, void* self) { return static_cast<Output*>(self)->seek(offset, whence); };
    io.read = [](void* data, sf_count_t count, void* self) { return static_cast<Output*>(self)->read(data, count); };
    io.write = [](const void* data, sf_count_t count, void* self) {
      return static_cast<Output*>(self)->write(data, count);
    };
    io.tell = [](void* self) { return static_cast<Output*>(self)->position; };
    return io;
  }
};

SoundFileWriter::SoundFileWriter() = default;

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
  output_ = std::make_unique<Output>();
  output_->fd = fd;
  SF_VIRTUAL_IO io = Output::callbacks();
  file_ = sf_open_virtual(&io, SFM_WRITE, &info, output_.get());
  if (!file_) {
    error = displayName(path) + ": " + sf_strerror(nullptr);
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
  return finishWrite(sf_write_short(file_, interleaved, samples) == samples, error);
}

bool SoundFileWriter::write(const float* interleaved, size_t frames, std::string& error) {
  const sf_count_t samples = static_cast<sf_count_t>(frames) * channels_;
  return finishWrite(sf_write_float(file_, interleaved, samples) == samples, error);
}

bool SoundFileWriter::finishWrite(bool written, std::string& error) {
  if (written && output_->flush()) return true;
  error = displayName(path_) + ": " +
          (output_->failedErrno != 0 ? std::strerror(output_->failedErrno) : sf_strerror(file_));
  return false;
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
  const bool flushed = output_->flush();
  const int failedErrno = output_->failedErrno;
  const bool fdClosed = ::close(output_->fd) == 0;
  output_.reset();
  if (closed != 0 || !flushed || failedErrno != 0 || !fdClosed) {
    error = displayName(path_) + ": " +
            (closed != 0 ? sf_error_number(closed) : std::strerror(failedErrno != 0 ? failedErrno : errno));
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
  if (output_) {
    ::close(output_->fd);
    output_.reset();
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
