// depackLh5 throughput beside Debian's lhasa extracting the same archive to a
// pipe. At start a 50 MB mix (text, executables, random bytes) is packed with
// our packer into a temporary directory; both decoders then unpack it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "songfile/lha.h"
#include "tools/quarn-pack/lh5_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The three budgets add up to the 50 MB mix, and the random part gives the packer input it cannot
// shrink.
constexpr size_t kTextBytes = 20'000'000;
constexpr size_t kExecutableBytes = 25'000'000;
constexpr size_t kRandomBytes = 5'000'000;

// Appends regular files under dir (sorted, recursively) until budget bytes.
void appendFiles(const std::string& dir, const std::string& suffix, size_t budget, Bytes& out) {
  // The goal is an absolute size, not a remaining budget, so each recursive call is handed what is
  // still missing and every level stops at the same end.
  size_t goal = out.size() + budget;
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Dropping names that begin with a dot also drops "." and "..", which would otherwise
      // recurse forever.
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  // Sorting fixes the order readdir leaves open, so the same machine builds the same mix on every
  // run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (out.size() >= goal) return;
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symlink is neither a directory nor a regular file and is
    // skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      appendFiles(path, suffix, goal - out.size(), out);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (!suffix.empty() && (name.size() < suffix.size() ||
                            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)) {
      continue;
    }
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    // The last file is cut at the goal, so the mix ends exactly at the budget unless reads come up
    // short.
    size_t want = std::min<size_t>(static_cast<size_t>(st.st_size), goal - out.size());
    size_t at = out.size();
    out.resize(at + want);
    // Shrinking to what fread returned keeps a short read from leaving zero bytes in the mix.
    out.resize(at + fread(out.data() + at, 1, want, f));
    fclose(f);
  }
}

struct Fixture {
  std::string dir;
  std::string archivePath;
  Bytes archive;
  uint32_t unpackedSize = 0;
  uint16_t crc = 0;
  size_t dataOffset = 0;
  Bytes output;
  bool ok = false;
  std::string error;

  Fixture() {
    Bytes mix;
    appendFiles("/usr/include", ".h", kTextBytes, mix);
    // Short of headers: plain words stand in for text.
    std::mt19937 rng(1);
    const char* words[] = {"wall ", "logo ", "scroll ", "chip ", "song ", "frame ", "the\n"};
    while (mix.size() < kTextBytes) {
      const char* w = words[rng() % 7];
      mix.insert(mix.end(), w, w + strlen(w));
    }
    // The last word can run past the text budget, so the text part is trimmed back to exactly 20
    // MB.
    mix.resize(kTextBytes);
    appendFiles("/usr/bin", "", kExecutableBytes, mix);
    // The libraries get only what /usr/bin left short of 45 MB; once the executables fill it, this
    // budget is zero and nothing is read.
    appendFiles("/usr/lib", ".so", kTextBytes + kExecutableBytes - mix.size(), mix);
    // The random tail tops the mix up to 50 MB, so it is larger than 5 MB when the files fell
    // short.
    while (mix.size() < kTextBytes + kExecutableBytes + kRandomBytes) {
      mix.push_back(static_cast<uint8_t>(rng()));
    }
    unpackedSize = static_cast<uint32_t>(mix.size());

    if (!buildLhaArchive(mix.data(), mix.size(), "mix.bin", kLhaDefaultDosTime, archive, error)) return;
    // The member's data starts 24 bytes plus the length in byte 21 into the archive. The two bytes
    // just before it are read as the little-endian CRC that depackLh5 checks.
    dataOffset = 24 + archive[21];
    crc = static_cast<uint16_t>(archive[dataOffset - 2] | (archive[dataOffset - 1] << 8));
    // mkdtemp rewrites the Xs in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/lha_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error = "cannot make a temporary directory";
      return;
    }
    dir = pattern;
    archivePath = dir + "/mix.lha";
    FILE* f = fopen(archivePath.c_str(), "wb");
    if (f == nullptr || fwrite(archive.data(), 1, archive.size(), f) != archive.size()) {
      error = "cannot write " + archivePath;
      if (f) fclose(f);
      return;
    }
    fclose(f);
    // The output is sized once here, so the timed depacks never allocate.
    output.resize(unpackedSize);
    ok = true;
  }
  // The file is removed before the directory because rmdir only removes an empty one.
  ~Fixture() {
    if (!archivePath.empty()) remove(archivePath.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }

  // Seconds for one depackLh5 of the archive, or a negative value on failure.
  double depackSeconds() {
    auto start = std::chrono::steady_clock::now();
    int32_t r = depackLh5(archive.data() + dataOffset, static_cast<uint32_t>(archive.size() - dataOffset),
                          unpackedSize, crc, output.data());
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    return r == kLh5Ok ? t.count() : -1;
  }

  // Seconds for `lhasa pq` to write the member into our pipe, or negative.
  double lhasaSeconds() {
    std::string command = "lhasa pq '" + archivePath + "'";
    // The chunk is static, so its 64 KiB stay off the stack and are reused by every call; the
    // bytes are only counted.
    static char chunk[1 << 16];
    // The clock starts before popen, so starting the process counts in lhasa's time.
    auto start = std::chrono::steady_clock::now();
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    size_t total = 0, n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) total += n;
    int status = pclose(p);
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    // A run counts only when lhasa exits with status 0 and the pipe carried exactly the unpacked
    // size.
    return status == 0 && total == unpackedSize ? t.count() : -1;
  }
};

Fixture& fixture() {
  // The 50 MB fixture is built once, on first use, and shared by all three benchmarks. Its
  // destructor at exit deletes the temporary files.
  static Fixture f;
  return f;
}

bool lhasaPresent() { return system("command -v lhasa >/dev/null 2>&1") == 0; }

void setInfo(benchmark::State& state, Fixture& f) {
  state.counters["packed_MB"] = static_cast<double>(f.archive.size()) / 1e6;
  state.counters["unpacked_MB"] = static_cast<double>(f.unpackedSize) / 1e6;
}

void BM_Lh5Depack(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    double s = f.depackSeconds();
    if (s < 0) {
      state.SkipWithError("depackLh5 failed");
      return;
    }
    // With UseManualTime, only the seconds measured around depackLh5 are counted.
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.unpackedSize);
  setInfo(state, f);
}
// MinTime makes the library run as many iterations as fill at least 2 s of this manual time.
BENCHMARK(BM_Lh5Depack)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LhasaToPipe(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok || !lhasaPresent()) {
    state.SkipWithError(f.ok ? "lhasa not installed" : f.error.c_str());
    return;
  }
  for (auto _ : state) {
    double s = f.lhasaSeconds();
    if (s < 0) {
      state.SkipWithError("lhasa failed");
      return;
    }
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.unpackedSize);
  setInfo(state, f);
}
// Three iterations are fixed because each one starts a process and writes 50 MB through a pipe.
BENCHMARK(BM_LhasaToPipe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Both in turn, so that a busy machine slows both alike; the ratio is ours
// over lhasa's throughput.
void BM_Lh5DepackVsLhasa(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok || !lhasaPresent()) {
    state.SkipWithError(f.ok ? "lhasa not installed" : f.error.c_str());
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    double a = f.depackSeconds();
    double b = f.lhasaSeconds();
    if (a < 0 || b < 0) {
      state.SkipWithError("a decoder failed");
      return;
    }
    ours += a;
    theirs += b;
    state.SetIterationTime(a + b);
  }
  double megabytes = static_cast<double>(state.iterations()) * f.unpackedSize / 1e6;
  state.counters["depackLh5_MB/s"] = megabytes / ours;
  state.counters["lhasa_MB/s"] = megabytes / theirs;
  // The ratio of seconds equals our throughput over lhasa's: 2 s for lhasa against 1 s for
  // depackLh5 gives 2.0.
  state.counters["ratio"] = theirs / ours;
  setInfo(state, f);
}
BENCHMARK(BM_Lh5DepackVsLhasa)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
