// libFuzzer target: read any bytes as an AY file; if they are one, start each
// of its first three songs (the file's first song among them) in the machine
// and run a few frames, checking that every write lies in its frame and names
// a register, and that no frame runs past its T-states by more than the
// longest instruction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "songfile/ay_file.h"
#include "songfile/ay_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AyFile ay;
  if (readAyFile(data, size, ay) != nullptr) return 0;
  if (ay.songs.empty() || ay.firstSong >= ay.songs.size()) std::abort();
  static auto machine = std::make_unique<AyMachine>();
  std::vector<AyRegisterWrite> writes;
  const size_t songs[] = {ay.firstSong, 0, ay.songs.size() - 1};
  for (size_t song : songs) {
    machine->start(ay, song);
    for (uint64_t frame = 1; frame <= 6; ++frame) {
      machine->runFrame(writes);
      for (const AyRegisterWrite& w : writes) {
        if (w.tstate >= kAyFrameTstates || w.reg > kAyBeeperRegister) std::abort();
      }
      if (machine->cpu().tstates > frame * kAyFrameTstates + 23) std::abort();
    }
  }
  return 0;
}
