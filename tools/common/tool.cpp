/*
 * Implements the tools' shared helpers on top of POSIX calls: size-capped whole-file reads, output
 * files that refuse to overwrite and are removed when writing fails, stderr messages, a stop flag
 * set by SIGINT and SIGTERM, and CLI11 setup and parsing. readInput checks a regular file's size
 * with fstat first, and readAll enforces the same cap again while reading. readAll also consults
 * the stop flag, so installStopSignals must run first for a stop signal to end a blocked read.
 * File writers go through createOutput, which writeOutput and openOutputFile share.
 */
#include "tools/common/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "quarn/quarn.h"

namespace tools {
namespace {

// The first stop signal received, 0 while none. It is written from the signal handler, hence
// atomic.
std::atomic<int> stopRequest{0};

void onStopSignal(int signal) {
  int none = 0;
  // The exchange succeeds only while the value is still 0, so the first signal wins: SIGINT then
  // SIGTERM leaves 2 recorded.
  stopRequest.compare_exchange_strong(none, signal);
}

std::string limitText(size_t maxBytes) {
  // Whole mebibytes read as MiB, anything else in bytes: 64 << 20 gives "64 MiB", 1000 gives "1000
  // bytes".
  if (maxBytes % (size_t{1} << 20) == 0) return std::to_string(maxBytes >> 20) + " MiB";
  return std::to_string(maxBytes) + " bytes";
}

// Reads until end of file or until more than maxBytes arrived.
bool readAll(int fd, std::vector<uint8_t>& bytes, size_t maxBytes, const std::string& name,
             std::string& error) {
  bytes.clear();
  uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      // An EINTR with no stop request is retried. Because the handler is installed without
      // SA_RESTART, a stop signal makes the read fail with EINTR, and it is reported as
      // "interrupted".
      if (errno == EINTR && stopSignal() == 0) continue;
      error = name + ": " + (errno == EINTR ? "interrupted" : std::strerror(errno));
      return false;
    }
    if (got == 0) return true;
    // The check runs before appending, so bytes never exceeds maxBytes, and an input of exactly
    // maxBytes is accepted. The buffer's memory is released on refusal.
    if (bytes.size() + static_cast<size_t>(got) > maxBytes) {
      error = name + ": larger than " + limitText(maxBytes) + ", too large for a song";
      bytes.clear();
      bytes.shrink_to_fit();
      return false;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

}  // namespace

std::string displayName(const std::string& path) { return path == "-" ? "standard input" : path; }

bool readInput(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
               size_t maxBytes) {
  const std::string name = displayName(path);
  // Standard input cannot be sized beforehand, so only readAll's running cap applies to it.
  if (path == "-") return readAll(STDIN_FILENO, bytes, maxBytes, name, error);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = name + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // fstat on the open descriptor checks the very file that is then read, not whatever the path
  // names later.
  bool ok = ::fstat(fd, &info) == 0;
  if (!ok) {
    error = name + ": " + std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    error = name + ": is a directory";
    ok = false;
  } else if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > maxBytes) {
    error = name + ": " + std::to_string(info.st_size) + " bytes, larger than " +
            limitText(maxBytes) + ", too large for a song";
    ok = false;
  } else {
    if (S_ISREG(info.st_mode)) bytes.reserve(static_cast<size_t>(info.st_size));
    ok = readAll(fd, bytes, maxBytes, name, error);
  }
  ::close(fd);
  return ok;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return kExitFailure;
}

void warn(const std::string& message) { std::fprintf(stderr, "warning: %s\n", message.c_str()); }

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a blocking read or wait returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int stopSignal() { return stopRequest.load(); }

// The shell's convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
int exitCodeForSignal(int signal) { return 128 + signal; }

void setUpApp(CLI::App& app, const std::string& toolName) {
  app.set_version_flag("--version",
                       toolName + " " QUARN_VERSION_STRING " (libquarn " + quarn_version() + ")");
  app.set_help_flag("-h,--help", "this text");
  // Options keep their default values so that help can show them.
  app.option_defaults()->always_capture_default();
}

int parseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "error: %s (see --help)\n", e.what());
    return kExitUsage;
  }
  // -1 means "go on", since 0 and 2 are real exit codes.
  return -1;
}

int runTool(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unexpected failure");
  }
}

int createOutput(const std::string& path, bool force, std::string& error) {
  // Without force, O_EXCL makes open itself fail with EEXIST on an existing file. With force,
  // O_TRUNC empties it.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (force ? 0 : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    error = errno == EEXIST ? path + " exists (use --force to overwrite)"
                            : path + ": " + std::strerror(errno);
  }
  return fd;
}

bool writeOutput(const std::string& path, const void* data, size_t size, bool force, std::string& error) {
  const bool toStdout = path == "-";
  if (toStdout && ::isatty(STDOUT_FILENO)) {
    error = "standard output is a terminal: redirect it, or give a file with -o";
    return false;
  }
  const int fd = toStdout ? STDOUT_FILENO : createOutput(path, force, error);
  if (fd < 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    const ssize_t put = ::write(fd, bytes + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    // A write returning 0 counts as failure, so the loop cannot spin forever.
    ok = put > 0;
    if (ok) done += static_cast<size_t>(put);
  }
  // Saved before close, which may overwrite errno.
  int savedErrno = errno;
  if (!toStdout) {
    // A close error after every write succeeded still fails the output.
    if (::close(fd) != 0 && ok) {
      ok = false;
      savedErrno = errno;
    }
    // A partial file is removed. Standard output cannot be, so it is left as it is.
    if (!ok) std::remove(path.c_str());
  }
  if (!ok) error = "cannot write " + displayName(path) + ": " + std::strerror(savedErrno);
  return ok;
}

FILE* openOutputFile(const std::string& path, bool force, std::string& error) {
  const int fd = createOutput(path, force, error);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    ::close(fd);
    std::remove(path.c_str());
  }
  return file;
}

bool finishOutputFile(FILE* file, const std::string& path, bool written, std::string& error) {
  // fclose flushes buffered data, so late write errors surface here. It closes the file whether or
  // not it succeeds.
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return true;
  // errno is meaningful only when fclose failed. When written is false the message carries no
  // reason.
  error = "cannot write " + path + (closed ? "" : std::string(": ") + std::strerror(errno));
  std::remove(path.c_str());
  return false;
}

}  // namespace tools
