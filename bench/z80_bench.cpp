// Z80 speed on a player-like routine (source below): per frame an IM 1
// interrupt calls it, it steps twelve IX-indexed voices through a table and
// writes 14 sound registers through 0xFFFD/0xBFFD (about 3,600 T-states), and
// the CPU halts until the frame's 70,908 T-states are up. "x_realtime": seconds
// of the Spectrum's time emulated per second of CPU time. The busy case never
// halts: it calls the routine over and over, so it measures the CPU alone.
// With Debian's libz80ex installed, the same runs through it side by side.
//
//         org 0x8000
// player: ld ix,chans        ; chans 0x9000, regs 0x9100, table 0xa000
//         ld b,12
// chan:   ld a,(ix+0)
//         add a,(ix+1)
//         ld (ix+0),a
//         ld e,a
//         ld d,0
//         ld hl,table
//         add hl,de
//         add hl,de
//         ld a,(hl)
//         inc hl
//         ld (ix+2),a
//         ld a,(hl)
//         ld (ix+3),a
//         ld de,4
//         add ix,de
//         djnz chan
//         ld hl,regs
//         xor a
//         ld c,0xfd
// out:    ld b,0xff
//         out (c),a
//         ld b,0xc0
//         outi
//         inc a
//         cp 14
//         jr nz,out
//         ret
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "z80/z80.h"

#ifdef QUARN_HAVE_Z80EX
#include <z80ex/z80ex.h>
#endif

namespace {

constexpr uint8_t kPlayer[] = {
    0xdd, 0x21, 0x00, 0x90, 0x06, 0x0c, 0xdd, 0x7e, 0x00, 0xdd, 0x86, 0x01, 0xdd, 0x77, 0x00,
    0x5f, 0x16, 0x00, 0x21, 0x00, 0xa0, 0x19, 0x19, 0x7e, 0x23, 0xdd, 0x77, 0x02, 0x7e, 0xdd,
    0x77, 0x03, 0x11, 0x04, 0x00, 0xdd, 0x19, 0x10, 0xdf, 0x21, 0x00, 0x91, 0xaf, 0x0e, 0xfd,
    0x06, 0xff, 0xed, 0x79, 0x06, 0xc0, 0xed, 0xa3, 0x3c, 0xfe, 0x0e, 0x20, 0xf3, 0xc9};
// 0000: IM 1; EI; HALT; JR 0002 -- 0038: CALL 0x8000; RET
constexpr uint8_t kHaltLoop[] = {0xed, 0x56, 0xfb, 0x76, 0x18, 0xfc};
// 0000: CALL 0x8000; JR 0000
constexpr uint8_t kBusyLoop[] = {0xcd, 0x00, 0x80, 0x18, 0xfb};
constexpr uint8_t kInterrupt[] = {0xcd, 0x00, 0x80, 0xc9};
constexpr uint64_t kFrameTstates = 70908;
constexpr double kClockHz = 3546900.0;

std::array<uint8_t, 0x10000> image(bool busy) {
  std::array<uint8_t, 0x10000> m{};
  if (busy) std::memcpy(&m[0], kBusyLoop, sizeof kBusyLoop);
  else std::memcpy(&m[0], kHaltLoop, sizeof kHaltLoop);
  std::memcpy(&m[0x38], kInterrupt, sizeof kInterrupt);
  std::memcpy(&m[0x8000], kPlayer, sizeof kPlayer);
  for (int i = 0; i < 48; ++i) m[0x9000 + i] = static_cast<uint8_t>(i * 37 + 1);
  for (int i = 0; i < 512; ++i) m[0xa000 + i] = static_cast<uint8_t>(i * 11);
  return m;
}

struct Chip {
  uint8_t selected = 0;
  uint8_t registers[16] = {};
};

void z80Frames(benchmark::State& state, bool busy) {
  Z80Cpu cpu;
  Chip chip;
  cpu.memory = image(busy);
  cpu.regs.sp = 0xff00;
  cpu.setPorts(&chip, [](void*, uint16_t, uint64_t) -> uint8_t { return 0xff; },
               [](void* c, uint16_t port, uint8_t v, uint64_t) {
                 auto* chip = static_cast<Chip*>(c);
                 if ((port & 0xc002) == 0xc000) chip->selected = v & 15;
                 else if ((port & 0xc002) == 0x8000) chip->registers[chip->selected] = v;
               });
  uint64_t frames = 0;
  for (auto _ : state) {
    cpu.interrupt();
    cpu.run(cpu.tstates + kFrameTstates);
    ++frames;
  }
  benchmark::DoNotOptimize(chip.registers);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(cpu.tstates) / kClockHz, benchmark::Counter::kIsRate);
}

void BM_Z80Player(benchmark::State& state) { z80Frames(state, false); }
void BM_Z80Busy(benchmark::State& state) { z80Frames(state, true); }
BENCHMARK(BM_Z80Player);
BENCHMARK(BM_Z80Busy);

#ifdef QUARN_HAVE_Z80EX
struct Z80exBox {
  std::array<uint8_t, 0x10000> memory;
  Chip chip;
};

void z80exFrames(benchmark::State& state, bool busy) {
  Z80exBox box{image(busy), {}};
  Z80EX_CONTEXT* cpu = z80ex_create(
      [](Z80EX_CONTEXT*, Z80EX_WORD a, int, void* u) -> Z80EX_BYTE {
        return static_cast<Z80exBox*>(u)->memory[a];
      },
      &box,
      [](Z80EX_CONTEXT*, Z80EX_WORD a, Z80EX_BYTE v, void* u) {
        static_cast<Z80exBox*>(u)->memory[a] = v;
      },
      &box, [](Z80EX_CONTEXT*, Z80EX_WORD, void*) -> Z80EX_BYTE { return 0xff; }, &box,
      [](Z80EX_CONTEXT*, Z80EX_WORD port, Z80EX_BYTE v, void* u) {
        Chip& chip = static_cast<Z80exBox*>(u)->chip;
        if ((port & 0xc002) == 0xc000) chip.selected = v & 15;
        else if ((port & 0xc002) == 0x8000) chip.registers[chip.selected] = v;
      },
      &box, [](Z80EX_CONTEXT*, void*) -> Z80EX_BYTE { return 0xff; }, &box);
  z80ex_set_reg(cpu, regSP, 0xff00);
  uint64_t tstates = 0;
  for (auto _ : state) {
    uint64_t end = tstates + kFrameTstates;
    tstates += static_cast<uint64_t>(z80ex_int(cpu));
    while (tstates < end) tstates += static_cast<uint64_t>(z80ex_step(cpu));
  }
  benchmark::DoNotOptimize(box.chip.registers);
  z80ex_destroy(cpu);
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(tstates) / kClockHz,
                                                    benchmark::Counter::kIsRate);
}

void BM_Z80exPlayer(benchmark::State& state) { z80exFrames(state, false); }
void BM_Z80exBusy(benchmark::State& state) { z80exFrames(state, true); }
BENCHMARK(BM_Z80exPlayer);
BENCHMARK(BM_Z80exBusy);
#endif

}  // namespace
