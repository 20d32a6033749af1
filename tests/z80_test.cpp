// The Z80: a few behaviours the players depend on, checked by hand, and (when
// Debian's libz80ex is installed) every opcode of every prefix and long random
// programs run side by side with libz80ex as the oracle, compared after each
// instruction: registers, flags, the hidden address latch (through
// BIT 0,(HL)), memory, port accesses with their T-states, and T-states.
//
// A longer soak: QUARN_Z80_SOAK=<instructions> build/bin/z80_test
//   --gtest_filter='*RandomPrograms*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "z80/z80.h"

#ifdef QUARN_HAVE_Z80EX
#include <z80ex/z80ex.h>
#endif

namespace {

// One port access with its direction, port, value and T-state; the defaulted == lets the logs of
// both CPUs be compared as whole vectors.
struct PortEvent {
  bool write;
  uint16_t port;
  uint8_t value;
  uint64_t tstate;
  bool operator==(const PortEvent&) const = default;
};

// The byte a port read returns: differs by port and by the read's rank, so
// that a read of the wrong port or a missed read shows.
uint8_t portValue(uint16_t port, uint32_t rank) {
  // Mixes the port with the read's rank using multiplies and a shift, and keeps the top byte of
  // the last product.
  uint32_t h = (port * 0x9e3779b1u) ^ (rank * 0x85ebca6bu);
  h ^= h >> 15;
  return static_cast<uint8_t>(h * 0x2c1b3c6du >> 24);
}

// A Z80Cpu whose port callbacks log every access; reads counts port reads so that the rank given
// to portValue matches the one the Oracle uses.
struct Machine {
  Z80Cpu cpu;
  std::vector<PortEvent> ports;
  uint32_t reads = 0;

  Machine() {
    cpu.setPorts(
        this,
        [](void* c, uint16_t port, uint64_t t) -> uint8_t {
          auto* m = static_cast<Machine*>(c);
          // The rank is taken before being incremented, so the first read after a reset has rank
          // 0.
          uint8_t v = portValue(port, m->reads++);
          m->ports.push_back({false, port, v, t});
          return v;
        },
        [](void* c, uint16_t port, uint8_t v, uint64_t t) {
          static_cast<Machine*>(c)->ports.push_back({true, port, v, t});
        });
  }
};

// ---- by hand ----

TEST(Z80, RunStopsAtTheFirstInstructionBoundaryAtOrPastTheBudget) {
  Machine m;
  // LD A,1 (7); LD B,2 (7); INC A (4); JR -2 (12) spinning on itself.
  const uint8_t program[] = {0x3e, 0x01, 0x06, 0x02, 0x3c, 0x18, 0xfe};
  std::memcpy(m.cpu.memory.data(), program, sizeof program);
  struct Case {
    uint64_t budget, expectedTstates;
  };
  // The program costs 7, 7, 4 and then 12 for each JR: a budget of 8 ends after LD B at 14, 19
  // ends after the first JR at 30, and 31 ends after the second at 42.
  for (Case c : {Case{1, 7}, Case{7, 7}, Case{8, 14}, Case{18, 18}, Case{19, 30}, Case{31, 42}}) {
    // A fresh machine for each case, since T-states keep adding up from one run to the next.
    Machine fresh;
    fresh.cpu.memory = m.cpu.memory;
    fresh.cpu.run(c.budget);
    EXPECT_EQ(fresh.cpu.tstates, c.expectedTstates) << "budget " << c.budget;
  }
}

TEST(Z80, HaltWaitsForTheBudgetCountingRThenAnInterruptResumesAfterIt) {
  Machine m;
  // IM 1; EI; HALT; at 0x38: LD A,0x55; RET.
  const uint8_t program[] = {0xed, 0x56, 0xfb, 0x76};
  std::memcpy(m.cpu.memory.data(), program, sizeof program);
  m.cpu.memory[0x38] = 0x3e;
  m.cpu.memory[0x39] = 0x55;
  m.cpu.memory[0x3a] = 0xc9;
  m.cpu.regs.sp = 0x8000;
  // IM 1 (8), EI (4) and HALT (4) take 16 T-states; the rest of the budget, 70892, is 17723 HALT
  // cycles.
  m.cpu.run(70908);
  EXPECT_TRUE(m.cpu.regs.halted);
  EXPECT_EQ(m.cpu.regs.pc, 3);
  // 8 + 4 + 4 T-states of code, then HALT cycles of 4 up to the budget.
  EXPECT_EQ(m.cpu.tstates, 70908u);
  EXPECT_EQ(m.cpu.regs.r, (4 + (70908 - 16) / 4) & 0x7f);  // 4 M1 fetches before
  // An IM 1 interrupt takes 13 T-states and leaves the halt.
  EXPECT_EQ(m.cpu.interrupt(), 13);
  EXPECT_FALSE(m.cpu.regs.halted);
  EXPECT_EQ(m.cpu.regs.pc, 0x38);
  EXPECT_EQ(m.cpu.memory[0x7ffe], 4);  // the return address is past the HALT
  // LD A,n (7) and RET (10) take exactly 17 T-states, so the run ends back at address 4.
  m.cpu.run(m.cpu.tstates + 17);
  EXPECT_EQ(m.cpu.regs.a, 0x55);
  EXPECT_EQ(m.cpu.regs.pc, 4);
}

TEST(Z80, InterruptIsRefusedWhenDisabledAndRightAfterEi) {
  Machine m;
  m.cpu.regs.im = 1;
  m.cpu.regs.sp = 0x8000;
  m.cpu.memory[0] = 0xfb;  // EI
  m.cpu.memory[1] = 0x00;  // NOP
  EXPECT_EQ(m.cpu.interrupt(), 0) << "interrupts are disabled";
  m.cpu.step();
  // EI holds off interrupts for one instruction, so only after the NOP is the interrupt accepted.
  EXPECT_EQ(m.cpu.interrupt(), 0) << "the instruction after EI runs first";
  m.cpu.step();
  EXPECT_EQ(m.cpu.interrupt(), 13);
  EXPECT_EQ(m.cpu.regs.pc, 0x38);
  // Accepting the interrupt clears iff1, so a second one waits until interrupts are enabled again.
  EXPECT_FALSE(m.cpu.regs.iff1);
}

TEST(Z80, MemoryFullOfPrefixesStillEndsEachRunWithinItsBudget) {
  for (uint8_t fill : {0xdd, 0xfd}) {
    Machine m;
    // Memory made only of one prefix byte; run must still stop within 30 T-states past its budget.
    m.cpu.memory.fill(fill);
    m.cpu.run(70908);
    EXPECT_GE(m.cpu.tstates, 70908u);
    EXPECT_LT(m.cpu.tstates, 70908u + 30);
    m.cpu.memory.fill(0);
    m.cpu.memory[0x1234] = 0xdd;
  }
  Machine m;  // alternating DD FD ED: the ED must finish what it starts
  // Memory repeats DD DD ED all the way through.
  for (size_t i = 0; i < m.cpu.memory.size(); ++i) m.cpu.memory[i] = (i % 3 == 2) ? 0xed : 0xdd;
  m.cpu.run(1000000);
  EXPECT_LT(m.cpu.tstates, 1000000u + 30);
}

TEST(Z80, InterruptModesJumpWhereTheBusAndITellAndTakeTheirTstates) {
  struct Case {
    uint8_t mode, bus;
    uint16_t target;
    int tstates;
  };
  // IM 0 runs the bus byte as an RST (0xff goes to 0x38, 0xd7 to 0x10); IM 1 ignores the bus; IM 2
  // reads the word at I·256 + bus = 0x4010, which holds 0xbeef, and takes 19 T-states instead of
  // 13.
  for (Case c : {Case{0, 0xff, 0x38, 13}, Case{0, 0xd7, 0x10, 13}, Case{1, 0x00, 0x38, 13},
                 Case{2, 0x10, 0xbeef, 19}}) {
    Machine m;
    m.cpu.regs.im = c.mode;
    m.cpu.regs.i = 0x40;
    m.cpu.regs.iff1 = m.cpu.regs.iff2 = true;
    m.cpu.regs.sp = 0x8000;
    m.cpu.regs.pc = 0x1234;
    m.cpu.memory[0x4010] = 0xef;
    m.cpu.memory[0x4011] = 0xbe;
    EXPECT_EQ(m.cpu.interrupt(c.bus), c.tstates) << "IM " << int{c.mode};
    EXPECT_EQ(m.cpu.regs.pc, c.target) << "IM " << int{c.mode};
    // SP starts at 0x8000, so the pushed return address 0x1234 puts its high byte at 0x7fff and
    // its low byte at 0x7ffe.
    EXPECT_EQ(m.cpu.memory[0x7fff], 0x12);
    EXPECT_EQ(m.cpu.memory[0x7ffe], 0x34);
  }
}

#ifdef QUARN_HAVE_Z80EX

// ---- side by side with libz80ex ----

struct Random {
  uint64_t s;
  // The multiply and +1 spread small seeds out; seed 0 starts from 1, and a xorshift state must
  // not be 0.
  explicit Random(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
  uint64_t next() {
    // A xorshift step with shifts 13, 7 and 17.
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Takes bits 32 to 39 of the next draw.
  uint8_t byte() { return static_cast<uint8_t>(next() >> 32); }
  // Mostly random, sometimes a value at a flag's edge.
  uint8_t edgyByte() {
    static constexpr uint8_t kEdges[] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0x99, 0xff};
    uint64_t r = next();
    // One draw in four, chosen by its low two bits, picks one of the 8 edge values; the rest take
    // bits 24 to 31.
    return (r & 3) == 0 ? kEdges[(r >> 8) & 7] : static_cast<uint8_t>(r >> 24);
  }
  // Both halves come from edgyByte, so either half can sit at an edge.
  uint16_t word() { return static_cast<uint16_t>(edgyByte() << 8 | edgyByte()); }
};

// libz80ex wrapped around its own 64K of memory: it logs port accesses as PortEvents, records each
// written address, and answers interrupt acknowledges with bus.
class Oracle {
 public:
  std::array<uint8_t, 0x10000> memory{};
  std::vector<PortEvent> ports;
  std::vector<uint16_t> written;
  uint8_t bus = 0xff;

  Oracle() {
    cpu_ = z80ex_create(&Oracle::memRead, this, &Oracle::memWrite, this, &Oracle::portRead, this,
                        &Oracle::portWrite, this, &Oracle::intRead, this);
  }
  ~Oracle() { z80ex_destroy(cpu_); }
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // One whole instruction, its prefixes included.
  int step() {
    base_ = 0;
    do base_ += z80ex_step(cpu_);
    while (z80ex_last_op_type(cpu_) != 0);
    return static_cast<int>(base_);
  }
  // base_ is reset so that port events during the acknowledge are timed from its start.
  int interrupt() { base_ = 0; return z80ex_int(cpu_); }
  int nmi() { base_ = 0; return z80ex_nmi(cpu_); }

  void setRegisters(const Z80Registers& r) {
    // The address latch has no setter: a JP nn loads it, from a scratch spot.
    uint8_t saved[3] = {memory[0], memory[1], memory[2]};
    memory[0] = 0xc3;
    memory[1] = static_cast<uint8_t>(r.wz);
    memory[2] = static_cast<uint8_t>(r.wz >> 8);
    // Reset starts at address 0, where the JP sits; the scratch bytes are restored and the
    // registers set afterwards, so nothing of the JP but the latch remains.
    z80ex_reset(cpu_);
    step();
    std::memcpy(memory.data(), saved, 3);
    set(regAF, r.af()); set(regBC, r.bc()); set(regDE, r.de()); set(regHL, r.hl());
    set(regAF_, r.af2); set(regBC_, r.bc2); set(regDE_, r.de2); set(regHL_, r.hl2);
    set(regIX, r.ix()); set(regIY, r.iy()); set(regSP, r.sp); set(regPC, r.pc);
    set(regI, r.i); set(regR, r.r & 0x7f); set(regR7, r.r & 0x80); set(regIM, r.im);
    set(regIFF1, r.iff1); set(regIFF2, r.iff2);
    // The JP's trace is dropped and the read rank starts again at 0, matching what Pair::load does
    // for Machine.
    ports.clear();
    reads_ = 0;
  }

  Z80Registers registers() const {
    Z80Registers r;
    r.setAf(get(regAF)); r.setBc(get(regBC)); r.setDe(get(regDE)); r.setHl(get(regHL));
    r.af2 = get(regAF_); r.bc2 = get(regBC_); r.de2 = get(regDE_); r.hl2 = get(regHL_);
    r.setIx(get(regIX)); r.setIy(get(regIY)); r.sp = get(regSP); r.pc = get(regPC);
    r.i = static_cast<uint8_t>(get(regI));
    // libz80ex keeps R's low seven bits and bit 7 in separate registers.
    r.r = static_cast<uint8_t>((get(regR) & 0x7f) | (get(regR7) & 0x80));
    r.im = static_cast<uint8_t>(get(regIM));
    r.iff1 = get(regIFF1) != 0;
    r.iff2 = get(regIFF2) != 0;
    r.halted = z80ex_doing_halt(cpu_) != 0;
    return r;
  }
  // Replaces only F and keeps A; compareLatch uses it to undo the flags the probe changed.
  void setF(uint8_t f) { set(regAF, static_cast<uint16_t>((get(regAF) & 0xff00) | f)); }
  void setPcAndR(uint16_t pc, uint8_t r) {
    set(regPC, pc);
    set(regR, r & 0x7f);
    set(regR7, r & 0x80);
  }

 private:
  void set(Z80_REG_T reg, uint16_t v) { z80ex_set_reg(cpu_, reg, v); }
  uint16_t get(Z80_REG_T reg) const { return z80ex_get_reg(cpu_, reg); }
  static Z80EX_BYTE memRead(Z80EX_CONTEXT*, Z80EX_WORD a, int, void* u) {
    return static_cast<Oracle*>(u)->memory[a];
  }
  static void memWrite(Z80EX_CONTEXT*, Z80EX_WORD a, Z80EX_BYTE v, void* u) {
    auto* o = static_cast<Oracle*>(u);
    o->memory[a] = v;
    o->written.push_back(a);
  }
  static Z80EX_BYTE portRead(Z80EX_CONTEXT* c, Z80EX_WORD port, void* u) {
    auto* o = static_cast<Oracle*>(u);
    uint8_t v = portValue(port, o->reads_++);
    // The op's T-state within the current step, added to base_, gives the time from the start of
    // the instruction, as Machine's events have after compareStep rebases them.
    o->ports.push_back({false, port, v, o->base_ + static_cast<uint64_t>(z80ex_op_tstate(c))});
    return v;
  }
  static void portWrite(Z80EX_CONTEXT* c, Z80EX_WORD port, Z80EX_BYTE v, void* u) {
    auto* o = static_cast<Oracle*>(u);
    o->ports.push_back({true, port, v, o->base_ + static_cast<uint64_t>(z80ex_op_tstate(c))});
  }
  // Answers the interrupt acknowledge with the byte the test put in bus.
  static Z80EX_BYTE intRead(Z80EX_CONTEXT*, void* u) { return static_cast<Oracle*>(u)->bus; }

  Z80EX_CONTEXT* cpu_;
  uint64_t base_ = 0;
  uint32_t reads_ = 0;
};

std::string describe(const Z80Registers& r) {
  char text[256];
  std::snprintf(text, sizeof text,
                "AF=%04x BC=%04x DE=%04x HL=%04x AF'=%04x BC'=%04x DE'=%04x HL'=%04x IX=%04x "
                "IY=%04x SP=%04x PC=%04x I=%02x R=%02x IM=%d IFF=%d%d halt=%d",
                r.af(), r.bc(), r.de(), r.hl(), r.af2, r.bc2, r.de2, r.hl2, r.ix(), r.iy(), r.sp,
                r.pc, r.i, r.r, r.im, r.iff1, r.iff2, r.halted);
  return text;
}

// wz is not compared here; compareLatch checks it through the flags BIT 0,(HL) leaves.
bool sameRegisters(const Z80Registers& a, const Z80Registers& b) {
  return a.af() == b.af() && a.bc() == b.bc() && a.de() == b.de() && a.hl() == b.hl() &&
         a.af2 == b.af2 && a.bc2 == b.bc2 && a.de2 == b.de2 && a.hl2 == b.hl2 && a.ix() == b.ix() &&
         a.iy() == b.iy() && a.sp == b.sp && a.pc == b.pc && a.i == b.i && a.r == b.r &&
         a.im == b.im && a.iff1 == b.iff1 && a.iff2 == b.iff2 && a.halted == b.halted;
}

// Both CPUs with one state; the instruction under test at PC.
class Pair {
 public:
  Machine mine;
  std::unique_ptr<Oracle> oracle = std::make_unique<Oracle>();

  // Both CPUs start un-halted with T-states and port logs cleared; the read counts on both sides
  // go back to 0 so the values of port reads match.
  void load(const std::array<uint8_t, 0x10000>& memory, const Z80Registers& regs) {
    mine.cpu.memory = memory;
    oracle->memory = memory;
    mine.cpu.regs = regs;
    mine.cpu.regs.halted = false;
    mine.cpu.tstates = 0;
    oracle->setRegisters(regs);
    mine.ports.clear();
    mine.reads = 0;
  }

  // Runs one instruction (or interrupt) on both; an empty string when they agree.
  std::string compareStep(int kind = 0, uint8_t bus = 0xff) {
    Z80Registers before = mine.cpu.regs;
    mine.ports.clear();
    oracle->ports.clear();
    oracle->written.clear();
    uint64_t start = mine.cpu.tstates;
    int oracleT;
    if (kind == 1) {
      oracle->bus = bus;
      oracleT = oracle->interrupt();
      mine.cpu.interrupt(bus);
    } else if (kind == 2) {
      oracleT = oracle->nmi();
      mine.cpu.nmi();
    } else {
      oracleT = oracle->step();
      // Steps mine until it is no longer in the middle of an instruction, matching the oracle's
      // loop over prefixes.
      do mine.cpu.step();
      while (mine.cpu.midInstruction());
    }
    // Rebases mine's port times on the instruction's start, as the oracle's are.
    for (PortEvent& e : mine.ports) e.tstate -= start;
    std::string what;
    Z80Registers o = oracle->registers();
    if (!sameRegisters(mine.cpu.regs, o)) what += "registers differ\n";
    if (static_cast<int>(mine.cpu.tstates - start) != oracleT) {
      what += "T-states " + std::to_string(mine.cpu.tstates - start) + " vs " +
              std::to_string(oracleT) + "\n";
    }
    if (mine.ports != oracle->ports) what += "port accesses differ\n";
    // Only addresses the oracle wrote are checked here; writes mine made elsewhere are found by
    // sameMemory.
    for (uint16_t a : oracle->written) {
      if (mine.cpu.memory[a] != oracle->memory[a]) {
        what += "memory at " + std::to_string(a) + " differs\n";
        break;
      }
    }
    // The latch is probed only when everything else agrees and the oracle is not halted.
    if (what.empty() && !o.halted) what += compareLatch();
    if (!what.empty()) {
      const uint8_t* code = &mine.cpu.memory[before.pc];
      char bytes[64];
      std::snprintf(bytes, sizeof bytes, "code %02x %02x %02x %02x (kind %d bus %02x)\n", code[0],
                    code[1], code[2], code[3], kind, bus);
      what += bytes;
      what += "before: " + describe(before) + "\nmine:   " + describe(mine.cpu.regs) +
              "\noracle: " + describe(o) + "\n";
    }
    return what;
  }

  bool sameMemory() const { return mine.cpu.memory == oracle->memory; }

 private:
  // BIT 0,(HL) shows the latch's high byte in flags 3 and 5; it changes
  // nothing else that is kept.
  std::string compareLatch() {
    Z80Registers keep = mine.cpu.regs;
    uint64_t keepT = mine.cpu.tstates;
    uint16_t pc = keep.pc;
    uint16_t pc1 = static_cast<uint16_t>(pc + 1);
    uint8_t saved[2] = {mine.cpu.memory[pc], mine.cpu.memory[pc1]};
    for (auto* memory : {&mine.cpu.memory, &oracle->memory}) {
      (*memory)[pc] = 0xcb;
      (*memory)[pc1] = 0x46;
    }
    oracle->step();
    mine.cpu.step();
    uint8_t mineF = mine.cpu.regs.f, oracleF = static_cast<uint8_t>(oracle->registers().f);
    for (auto* memory : {&mine.cpu.memory, &oracle->memory}) {
      (*memory)[pc] = saved[0];
      (*memory)[pc1] = saved[1];
    }
    mine.cpu.regs = keep;
    mine.cpu.tstates = keepT;
    oracle->setF(keep.f);
    oracle->setPcAndR(pc, keep.r);
    if (mineF == oracleF) return "";
    char text[64];
    std::snprintf(text, sizeof text, "address latch differs (BIT flags %02x vs %02x)\n", mineF,
                  oracleF);
    return text;
  }
};

Z80Registers randomRegisters(Random& rnd) {
  Z80Registers r;
  r.a = rnd.edgyByte(); r.f = rnd.byte();
  r.b = rnd.edgyByte(); r.c = rnd.edgyByte(); r.d = rnd.edgyByte(); r.e = rnd.edgyByte();
  r.h = rnd.edgyByte(); r.l = rnd.edgyByte();
  r.ixh = rnd.edgyByte(); r.ixl = rnd.edgyByte(); r.iyh = rnd.edgyByte(); r.iyl = rnd.edgyByte();
  r.af2 = rnd.word(); r.bc2 = rnd.word(); r.de2 = rnd.word(); r.hl2 = rnd.word();
  r.sp = rnd.word();
  r.pc = rnd.word();
  r.wz = rnd.word();
  r.i = rnd.byte();
  r.r = rnd.byte();
  // IM is 0, 1 or 2.
  r.im = static_cast<uint8_t>(rnd.next() % 3);
  r.iff1 = rnd.next() & 1;
  r.iff2 = rnd.next() & 1;
  // Counters at 1 end block instructions, at 0 wrap them.
  if ((rnd.next() & 7) == 0) r.b = static_cast<uint8_t>(rnd.next() & 1);
  if ((rnd.next() & 7) == 0) r.c = static_cast<uint8_t>(rnd.next() & 1);
  return r;
}

void randomMemory(Random& rnd, std::array<uint8_t, 0x10000>& memory) {
  // One 64-bit draw fills 8 bytes; the 65536 bytes divide evenly by 8.
  for (size_t i = 0; i < memory.size(); i += 8) {
    uint64_t v = rnd.next();
    std::memcpy(&memory[i], &v, 8);
  }
}

TEST(Z80AgainstLibz80ex, EveryOpcodeOfEveryPrefixFromRandomStates) {
  struct Prefix {
    const char* name;
    std::vector<uint8_t> bytes;
    bool displacement;  // DD CB d op: the opcode comes after a displacement
  };
  const Prefix prefixes[] = {{"none", {}, false},        {"CB", {0xcb}, false},
                             {"ED", {0xed}, false},      {"DD", {0xdd}, false},
                             {"FD", {0xfd}, false},      {"DDCB", {0xdd, 0xcb}, true},
                             {"FDCB", {0xfd, 0xcb}, true}};
  // Each opcode is tried from 24 random memory images and register states, which are made once and
  // shared by all opcodes.
  constexpr int kStates = 24;
  Random rnd(1);
  std::vector<std::array<uint8_t, 0x10000>> images(kStates);
  std::vector<Z80Registers> states(kStates);
  for (int s = 0; s < kStates; ++s) {
    randomMemory(rnd, images[s]);
    states[s] = randomRegisters(rnd);
  }
  Pair pair;
  int failures = 0;
  for (const Prefix& prefix : prefixes) {
    for (int op = 0; op < 256; ++op) {
      // Stops after 40 reported failures in all; one failing state reports its opcode and moves on
      // to the next.
      for (int s = 0; s < kStates && failures < 40; ++s) {
        std::array<uint8_t, 0x10000>& memory = images[s];
        uint16_t pc = states[s].pc;
        std::vector<uint8_t> code = prefix.bytes;
        // For DD CB and FD CB a random displacement goes between the prefix and the opcode, so the
        // code is up to 4 bytes, as saved holds.
        if (prefix.displacement) code.push_back(rnd.byte());
        code.push_back(static_cast<uint8_t>(op));
        uint8_t saved[4];
        for (size_t i = 0; i < code.size(); ++i) {
          saved[i] = memory[static_cast<uint16_t>(pc + i)];
          memory[static_cast<uint16_t>(pc + i)] = code[i];
        }
        pair.load(memory, states[s]);
        // The image's bytes are restored after loading, so the next opcode starts from the
        // untouched random memory.
        for (size_t i = 0; i < code.size(); ++i) memory[static_cast<uint16_t>(pc + i)] = saved[i];
        std::string what = pair.compareStep();
        // Catches writes mine made to addresses the oracle did not write.
        if (what.empty() && !pair.sameMemory()) what = "memory differs\n";
        if (!what.empty()) {
          ++failures;
          ADD_FAILURE() << prefix.name << " " << std::hex << op << ":\n" << what;
          break;  // one report per opcode
        }
      }
    }
  }
}

// Random code from random states, with interrupts (all three modes) and NMIs
// now and then; each program runs until it has done its share.
TEST(Z80AgainstLibz80ex, RandomProgramsWithInterrupts) {
  // 200000 instructions by default; QUARN_Z80_SOAK sets another count.
  uint64_t total = 200000;
  if (const char* soak = std::getenv("QUARN_Z80_SOAK")) total = std::strtoull(soak, nullptr, 10);
  constexpr int kPerProgram = 2000;
  Random rnd(7);
  Pair pair;
  std::array<uint8_t, 0x10000> memory;
  uint64_t done = 0;
  int failures = 0;
  // Each program gets new random memory and registers; the test stops after 3 failures.
  for (uint64_t program = 0; done < total && failures < 3; ++program) {
    randomMemory(rnd, memory);
    Z80Registers regs = randomRegisters(rnd);
    pair.load(memory, regs);
    for (int i = 0; i < kPerProgram && failures < 3; ++i, ++done) {
      int kind = 0;
      uint8_t bus = rnd.byte();
      // A halted CPU waits for an interrupt: give it one sooner.
      uint64_t r = rnd.next() % (pair.mine.cpu.regs.halted ? 8 : 64);
      if (r == 0) {
        // A maskable interrupt; in IM 0 the bus byte is turned into an RST: 0x5a keeps 0x18 and
        // becomes 0xdf, RST 18h.
        kind = 1;
        // IM 0 takes the bus as an RST here; other instructions on the bus
        // are not emulated.
        if (pair.mine.cpu.regs.im == 0) bus = static_cast<uint8_t>(0xc7 | (bus & 0x38));
      } else if (r == 1) {
        kind = 2;
      } else if (r == 2 && !pair.mine.cpu.regs.halted) {
        // iff1 is set on mine and then all registers are copied to the oracle; setRegisters clears
        // the oracle's port log and read count, so mine's are cleared too, keeping the read ranks
        // in step.
        pair.mine.cpu.regs.iff1 = true;  // give interrupts a chance in DI code
        pair.oracle->setRegisters(pair.mine.cpu.regs);
        pair.mine.ports.clear();
        pair.mine.reads = 0;
      }
      std::string what = pair.compareStep(kind, bus);
      if (!what.empty()) {
        ++failures;
        ADD_FAILURE() << "program " << program << " instruction " << i << ":\n" << what;
      }
    }
    // The whole memory is compared once the program's 2000 steps are done.
    if (!pair.sameMemory()) {
      ++failures;
      ADD_FAILURE() << "program " << program << ": memory differs at the end";
    }
  }
}

#endif  // QUARN_HAVE_Z80EX

}  // namespace
