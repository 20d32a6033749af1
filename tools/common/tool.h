// Shared plumbing of the command-line tools: reading an input with a size cap
// before anything is allocated, "error: ..." messages and exit codes, stop
// signals, and one way to parse command lines (CLI11) for every tool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tools {

// Exit codes shared by every tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// No song comes near this; the loader refuses anything larger too.
inline constexpr size_t kMaxInputBytes = size_t{64} << 20;

// Reads a whole file, or standard input for "-", refusing before it reads
// when the file is larger than maxBytes (and while it reads when it grows or
// is not a regular file), and refusing directories. False with a message
// ("PATH: why") in error.
bool readInput(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
               size_t maxBytes = kMaxInputBytes);

// How a path is shown in messages: "-" is standard input.
std::string displayName(const std::string& path);

// "error: message" on stderr; returns kExitFailure.
int fail(const std::string& message);
// "warning: message" on stderr.
void warn(const std::string& message);

// SIGINT and SIGTERM set a flag instead of ending the process, so that a
// tool can finish what it writes and restore the terminal first.
void installStopSignals();
// The signal that asked to stop, 0 while none has.
int stopSignal();
// 130 after SIGINT, 143 after SIGTERM.
int exitCodeForSignal(int signal);

// The tools' common command-line behaviour: --help, --version (with the
// library's version), --opt=value and --opt value. Returns -1 when the tool
// should go on, otherwise the exit code (0 after --help or --version, 2 after
// a usage error, whose message has been printed).
void setUpApp(CLI::App& app, const std::string& toolName);
int parseCommandLine(CLI::App& app, int argc, char** argv);

// Runs a tool's body and turns anything it throws into "error: ..." and exit
// code 1, so that no tool ends in an abort.
int runTool(const std::function<int()>& body);

// Opens path for writing: refuses an existing file unless force; "-" is not
// handled here. Returns the descriptor or -1 with error set.
int createOutput(const std::string& path, bool force, std::string& error);

// Writes a whole output at once: to path (refusing an existing file unless
// force), or to standard output for "-" (refused when it is a terminal).
// A file that could not be written whole is removed. False with error set.
bool writeOutput(const std::string& path, const void* data, size_t size, bool force, std::string& error);

// For writers that want a FILE (libpng): opens as createOutput does.
// finishOutputFile closes it and removes the file unless written is true
// and the close succeeds. nullptr or false with error set.
FILE* openOutputFile(const std::string& path, bool force, std::string& error);
bool finishOutputFile(FILE* file, const std::string& path, bool written, std::string& error);

}  // namespace tools
