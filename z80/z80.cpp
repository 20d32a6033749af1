/*
 * Emulates a Z80 CPU instruction by instruction. step runs one instruction, or a 4 T-state cycle
 * while halted, and adds its T-states to tstates. run repeats step up to a target T-state and
 * jumps ahead in bulk once halted. interrupt and nmi are called between steps to take maskable and
 * non-maskable interrupts. execute<Index> decodes plain opcodes with Index 0, and DD/FD-prefixed
 * ones with 1 and 2, where HL becomes IX or IY; CB and ED opcodes go to their own decoders. The
 * flag helpers share compile-time flag tables and keep the hidden WZ register up to date. Port
 * access goes through callbacks that receive the T-state of the access, computed from now_.
 */
#include "z80/z80.h"

namespace {

// Bit masks of F: carry, subtract, parity/overflow, the undocumented bits 3 (X) and 5 (Y),
// half-carry, zero and sign.
constexpr uint8_t kC = 0x01, kN = 0x02, kPV = 0x04, kX = 0x08, kH = 0x10, kY = 0x20, kZ = 0x40,
                  kS = 0x80;

// sz53 gives S and Z for a byte value, with bits 3 and 5 copied from the value; sz53p adds PV, set
// for even parity.
struct FlagTables {
  uint8_t sz53[256];
  uint8_t sz53p[256];
};

// Examples: v = 0 gives Z and PV, since no set bits counts as even; v = 0x81 has two bits set, so
// sz53p is S|PV = 0x84; v = 0x01 has one bit set, so PV stays clear.
constexpr FlagTables makeFlagTables() {
  FlagTables t{};
  for (int v = 0; v < 256; ++v) {
    uint8_t f = static_cast<uint8_t>(v & (kS | kX | kY));
    if (v == 0) f |= kZ;
    t.sz53[v] = f;
    int bits = 0;
    for (int b = 0; b < 8; ++b) bits += (v >> b) & 1;
    t.sz53p[v] = static_cast<uint8_t>(f | ((bits & 1) ? 0 : kPV));
  }
  return t;
}

constexpr FlagTables kFlags = makeFlagTables();

inline uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v); }
inline uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

}  // namespace

// Either callback may be null: reads then return 0xff and writes are dropped.
void Z80Cpu::setPorts(void* context, PortRead read, PortWrite write) {
  portContext_ = context;
  portRead_ = read;
  portWrite_ = write;
}

// offset is the number of T-states into the current instruction. It is added to now_, which step
// sets to the instruction's start and prefix moves past the prefix byte.
uint8_t Z80Cpu::portIn(uint16_t port, int offset) {
  return portRead_ ? portRead_(portContext_, port, now_ + static_cast<uint64_t>(offset)) : 0xff;
}

void Z80Cpu::portOut(uint16_t port, uint8_t value, int offset) {
  if (portWrite_) portWrite_(portContext_, port, value, now_ + static_cast<uint64_t>(offset));
}

// ---- arithmetic and flags ----

void Z80Cpu::alu(int operation, uint8_t v) {
  // operation is bits 3-5 of the opcode: 0 ADD, 1 ADC, 2 SUB, 3 SBC, 4 AND, 5 XOR, 6 OR, 7 CP.
  Z80Registers& g = regs;
  unsigned a = g.a;
  unsigned r;
  switch (operation) {
    case 0:  // ADD
    case 1:  // ADC
      // Carry is bit 8 of r and H is bit 4 of a^v^r. Overflow means both operands had the same
      // sign and the result's sign differs; that is bit 7 of (a^~v)&(a^r), shifted down to bit 2.
      // Example: 0x7f + 0x01 = 0x80 gives 0x81 & 0xff = 0x81, which shifted right by 5 and masked
      // sets PV; H is also set.
      r = a + v + (operation == 1 ? (g.f & kC) : 0u);
      g.f = static_cast<uint8_t>(((r >> 8) & kC) | ((a ^ v ^ r) & kH) |
                                 ((((a ^ ~v) & (a ^ r)) >> 5) & kPV) | kFlags.sz53[r & 0xff]);
      g.a = static_cast<uint8_t>(r);
      return;
    case 2:  // SUB
    case 3:  // SBC
    case 7:  // CP: bits 3 and 5 come from the operand
      // Unsigned wrap-around makes a borrow set bit 8, which becomes carry. Overflow here means
      // the operands' signs differed and the result's sign differs from a.
      r = a - v - (operation == 3 ? (g.f & kC) : 0u);
      g.f = static_cast<uint8_t>(((r >> 8) & kC) | kN | ((a ^ v ^ r) & kH) |
                                 ((((a ^ v) & (a ^ r)) >> 5) & kPV));
      if (operation == 7) {
        g.f |= static_cast<uint8_t>((kFlags.sz53[r & 0xff] & (kS | kZ)) | (v & (kX | kY)));
      } else {
        g.f |= kFlags.sz53[r & 0xff];
        g.a = static_cast<uint8_t>(r);
      }
      return;
    // AND sets H, while XOR and OR leave it clear. All three take S, Z, X, Y and parity from the
    // result and clear N and C.
    case 4:
      g.a &= v;
      g.f = kFlags.sz53p[g.a] | kH;
      return;
    case 5:
      g.a ^= v;
      g.f = kFlags.sz53p[g.a];
      return;
    default:
      g.a |= v;
      g.f = kFlags.sz53p[g.a];
      return;
  }
}

// Carry is kept. PV is set only when 0x7f wrapped to 0x80, and H when the low nibble wrapped to 0.
uint8_t Z80Cpu::inc8(uint8_t v) {
  uint8_t r = static_cast<uint8_t>(v + 1);
  regs.f = static_cast<uint8_t>((regs.f & kC) | (r == 0x80 ? kPV : 0) | ((r & 0x0f) ? 0 : kH) |
                                kFlags.sz53[r]);
  return r;
}

// PV is set only when v was 0x80, and H when v's low nibble was 0 and had to borrow.
uint8_t Z80Cpu::dec8(uint8_t v) {
  uint8_t r = static_cast<uint8_t>(v - 1);
  regs.f = static_cast<uint8_t>((regs.f & kC) | kN | (v == 0x80 ? kPV : 0) | ((v & 0x0f) ? 0 : kH) |
                                kFlags.sz53[r]);
  return r;
}

// operation is bits 3-5 of the CB opcode. carry is the bit shifted out, and F is replaced
// entirely: S, Z, X, Y and parity come from the result, and H and N are cleared.
uint8_t Z80Cpu::rotate(int operation, uint8_t v) {
  unsigned carry;
  unsigned r;
  switch (operation) {
    case 0: carry = v >> 7; r = (v << 1) | carry; break;                  // RLC
    case 1: carry = v & 1; r = (v >> 1) | (carry << 7); break;            // RRC
    case 2: carry = v >> 7; r = (v << 1) | (regs.f & kC); break;          // RL
    case 3: carry = v & 1; r = (v >> 1) | ((regs.f & kC) << 7); break;    // RR
    case 4: carry = v >> 7; r = v << 1; break;                            // SLA
    case 5: carry = v & 1; r = (v >> 1) | (v & 0x80); break;              // SRA
    case 6: carry = v >> 7; r = (v << 1) | 1; break;                      // SLL
    default: carry = v & 1; r = v >> 1; break;                            // SRL
  }
  // Left shifts can leave bit 8 set, and it has to go before the table lookup.
  r &= 0xff;
  regs.f = static_cast<uint8_t>(kFlags.sz53p[r] | carry);
  return static_cast<uint8_t>(r);
}

// Z and PV are both set when the tested bit is clear, and S only when bit 7 is tested and set. The
// callers pick xySource: the register itself for BIT n,r, WZ's high byte for BIT n,(HL), and the
// address's high byte for the indexed form.
void Z80Cpu::bit(int n, uint8_t v, uint8_t xySource) {
  unsigned r = v & (1u << n);
  regs.f = static_cast<uint8_t>((regs.f & kC) | kH | (r ? 0 : (kZ | kPV)) | (r & kS) |
                                (xySource & (kX | kY)));
}

// S, Z and PV are kept. C is the carry out of bit 15, H the carry from bit 11 into bit 12, and X
// and Y come from the result's high byte. WZ becomes the first operand plus one.
uint16_t Z80Cpu::add16(uint16_t x, uint16_t y) {
  unsigned r = unsigned{x} + y;
  regs.wz = static_cast<uint16_t>(x + 1);
  regs.f = static_cast<uint8_t>((regs.f & (kS | kZ | kPV)) | ((r >> 16) & kC) |
                                (((x ^ y ^ r) >> 8) & kH) | ((r >> 8) & (kX | kY)));
  return static_cast<uint16_t>(r);
}

void Z80Cpu::adc16(uint16_t v) {
  unsigned hl = regs.hl();
  unsigned r = hl + v + (regs.f & kC);
  regs.wz = static_cast<uint16_t>(hl + 1);
  // Overflow uses the 16-bit form of the 8-bit test, with bit 15 shifted down by 13 to bit 2. Z
  // tests all 16 bits, and S, X and Y come from the high byte.
  regs.f = static_cast<uint8_t>(((r >> 16) & kC) | (((hl ^ v ^ r) >> 8) & kH) |
                                ((((hl ^ ~unsigned{v}) & (hl ^ r)) >> 13) & kPV) |
                                ((r >> 8) & (kS | kX | kY)) | ((r & 0xffff) ? 0 : kZ));
  regs.setHl(static_cast<uint16_t>(r));
}

void Z80Cpu::sbc16(uint16_t v) {
  unsigned hl = regs.hl();
  unsigned r = hl - v - (regs.f & kC);
  regs.wz = static_cast<uint16_t>(hl + 1);
  regs.f = static_cast<uint8_t>(((r >> 16) & kC) | kN | (((hl ^ v ^ r) >> 8) & kH) |
                                ((((hl ^ v) & (hl ^ r)) >> 13) & kPV) |
                                ((r >> 8) & (kS | kX | kY)) | ((r & 0xffff) ? 0 : kZ));
  regs.setHl(static_cast<uint16_t>(r));
}

// The correction is 0x06 if H is set or the low digit is above 9, plus 0x60 if carry is set or A
// is above 0x99. It is subtracted after a subtraction (N set) and added otherwise. Example: A =
// 0x9a with flags clear gives diff 0x66, so A = 0x00 with C and H set.
void Z80Cpu::daa() {
  uint8_t a = regs.a;
  uint8_t f = regs.f;
  uint8_t diff = 0;
  uint8_t carry = f & kC;
  if ((f & kH) || (a & 0x0f) > 9) diff = 0x06;
  if (carry || a > 0x99) {
    diff |= 0x60;
    carry = kC;
  }
  uint8_t r = (f & kN) ? static_cast<uint8_t>(a - diff) : static_cast<uint8_t>(a + diff);
  regs.a = r;
  regs.f = static_cast<uint8_t>(kFlags.sz53p[r] | carry | (f & kN) | ((a ^ r) & kH));
}

// INI, IND, OUTI, OUTD and their repeats: k is the byte moved plus C (+-1) or L.
void Z80Cpu::blockIoFlags(uint8_t value, unsigned k) {
  // Callers decrement B before this call, so the flags use the new B. N copies bit 7 of the value,
  // H and C are set when k exceeds 0xff, PV is the parity of (k & 7) xor B, and S, Z, X and Y come
  // from B.
  uint8_t b = regs.b;
  regs.f = static_cast<uint8_t>(((value & 0x80) ? kN : 0) | (k > 0xff ? (kH | kC) : 0) |
                                (kFlags.sz53p[(k & 7) ^ b] & kPV) | kFlags.sz53[b]);
}

// ---- decoding ----

// B C D E H L - A, with H and L standing for the index register's halves.
template <int Index>
inline uint8_t& Z80Cpu::reg8(int code) {
  // Code 6 is the memory operand, and callers decode it before they get here.
  switch (code) {
    case 0: return regs.b;
    case 1: return regs.c;
    case 2: return regs.d;
    case 3: return regs.e;
    case 4: return Index == 0 ? regs.h : Index == 1 ? regs.ixh : regs.iyh;
    case 5: return Index == 0 ? regs.l : Index == 1 ? regs.ixl : regs.iyl;
    default: return regs.a;
  }
}

// Always H and L, for instructions that name a register next to (IX+d): LD H,(IX+d) loads H, not
// IXH.
inline uint8_t& Z80Cpu::plainReg8(int code) { return reg8<0>(code); }

// The EI and prefix blocks are cleared here, so each lasts for one step only. R counts the opcode
// fetch. While halted, PC stays on the HALT opcode and each step costs 4 T-states.
int Z80Cpu::step() {
  now_ = tstates;
  interruptBlocked_ = false;
  afterPrefix_ = false;
  incR();
  int t;
  if (regs.halted) {
    t = 4;
  } else {
    t = execute<0>(fetch());
  }
  tstates += static_cast<uint64_t>(t);
  return t;
}

// A step can end past untilTstate by part of its last instruction.
void Z80Cpu::run(uint64_t untilTstate) {
  while (tstates < untilTstate) {
    if (regs.halted) {
      // While halted, nothing changes until an interrupt, so the loop jumps straight to the end,
      // rounded up to whole 4 T-state cycles. R's low 7 bits advance once per cycle and bit 7 is
      // kept. Example: 10 T-states left gives 3 cycles, so 12 T-states pass.
      uint64_t cycles = (untilTstate - tstates + 3) / 4;
      regs.r = static_cast<uint8_t>((regs.r & 0x80) | ((regs.r + cycles) & 0x7f));
      tstates += cycles * 4;
      interruptBlocked_ = false;
      afterPrefix_ = false;
      return;
    }
    step();
  }
}

int Z80Cpu::interrupt(uint8_t dataBus) {
  // The interrupt is refused, returning 0, when disabled, right after EI, or right after a cut-off
  // prefix.
  if (!regs.iff1 || interruptBlocked_) return 0;
  now_ = tstates;
  // HALT left PC on itself, so PC moves past it and the pushed return address is the next
  // instruction.
  if (regs.halted) {
    regs.halted = false;
    ++regs.pc;
  }
  regs.iff1 = regs.iff2 = false;
  incR();
  push(regs.pc);
  int t;
  switch (regs.im) {
    case 2: {
      // Example: I = 0x3f and a bus byte of 0xff read the low byte of the handler address at
      // 0x3fff and the high byte at 0x4000.
      uint16_t vector = static_cast<uint16_t>(regs.i << 8 | dataBus);
      regs.pc = static_cast<uint16_t>(rd(vector) | rd(static_cast<uint16_t>(vector + 1)) << 8);
      t = 19;
      break;
    }
    case 1:
      regs.pc = 0x38;
      t = 13;
      break;
    default:  // the bus's byte as an RST
      // Only an RST is honoured: bits 3-5 of the bus byte choose the target, so 0xff goes to 0x38.
      regs.pc = dataBus & 0x38;
      t = 13;
      break;
  }
  regs.wz = regs.pc;
  tstates += static_cast<uint64_t>(t);
  return t;
}

int Z80Cpu::nmi() {
  // Only a cut-off prefix holds off an NMI, not EI. IFF2 is kept, so RETN can restore IFF1 from
  // it.
  if (afterPrefix_) return 0;
  if (regs.halted) {
    regs.halted = false;
    ++regs.pc;
  }
  regs.iff1 = false;
  incR();
  push(regs.pc);
  regs.pc = 0x66;
  regs.wz = regs.pc;
  tstates += 11;
  return 11;
}

// DD or FD fetched: another prefix after it makes this one a 4 T-state no-op
// that ends the step, so that a run of prefixes cannot hold the CPU forever.
int Z80Cpu::prefix(int index) {
  // The next byte is peeked, not fetched. If it is another prefix or ED, PC stays on it, so the
  // next step decodes it as a fresh instruction, and interrupts and NMI wait until then.
  uint8_t next = memory[regs.pc];
  if (next == 0xdd || next == 0xfd || next == 0xed) {
    interruptBlocked_ = true;
    afterPrefix_ = true;
    return 4;
  }
  // Otherwise the byte is an opcode fetch, so R counts it, and now_ moves past the prefix's 4
  // T-states so that port timing inside the prefixed instruction is right.
  ++regs.pc;
  incR();
  now_ += 4;
  return 4 + (index == 1 ? execute<1>(next) : execute<2>(next));
}

// Returns the instruction's T-states. For Index 1 and 2, prefix adds the 4 for the prefix byte.
template <int Index>
int Z80Cpu::execute(uint8_t op) {
  Z80Registers& g = regs;
  auto hx = [&]() -> uint16_t { return Index == 0 ? g.hl() : Index == 1 ? g.ix() : g.iy(); };
  auto setHx = [&](uint16_t v) {
    if constexpr (Index == 0) g.setHl(v);
    else if constexpr (Index == 1) g.setIx(v);
    else g.setIy(v);
  };
  // The operand address of an (HL) form: (IX+d) under a prefix.
  auto memAddress = [&]() -> uint16_t {
    if constexpr (Index == 0) {
      return g.hl();
    } else {
      // The displacement is fetched here, so memAddress must be called before any immediate byte:
      // in LD (IX+d),n, d comes before n. The displacement is signed, so d = 0xfe addresses IX-2.
      uint16_t address = static_cast<uint16_t>(hx() + static_cast<int8_t>(fetch()));
      g.wz = address;
      return address;
    }
  };
  auto jr = [&](bool taken) {
    // The displacement is fetched even when the jump is not taken, so PC always moves past it. A
    // taken jump counts from the byte after it.
    int8_t d = static_cast<int8_t>(fetch());
    if (!taken) return 7;
    g.pc = static_cast<uint16_t>(g.pc + d);
    g.wz = g.pc;
    return 12;
  };
  auto jp = [&](bool taken) {
    uint16_t nn = fetch16();
    // WZ gets the target whether or not the jump is taken.
    g.wz = nn;
    if (taken) g.pc = nn;
    return 10;
  };
  auto call = [&](bool taken) {
    uint16_t nn = fetch16();
    g.wz = nn;
    if (!taken) return 10;
    push(g.pc);
    g.pc = nn;
    return 17;
  };
  auto ret = [&](bool taken) {
    if (!taken) return 5;
    g.pc = pop();
    g.wz = g.pc;
    return 11;
  };
  // F is captured before any helper changes it; conditions and the accumulator rotates read this
  // copy.
  const uint8_t f = g.f;

  switch (op) {
    case 0x00: return 4;
    // Immediate words come low byte first, as fetch16 reads them.
    case 0x01: g.c = fetch(); g.b = fetch(); return 10;
    case 0x11: g.e = fetch(); g.d = fetch(); return 10;
    case 0x21: { uint16_t nn = fetch16(); setHx(nn); return 10; }
    case 0x31: g.sp = fetch16(); return 10;
    case 0x02:
    case 0x12: {
      uint16_t address = op == 0x02 ? g.bc() : g.de();
      wr(address, g.a);
      // After LD (BC),A or LD (DE),A, WZ holds A in its high byte and the low byte of address+1.
      g.wz = static_cast<uint16_t>(g.a << 8 | ((address + 1) & 0xff));
      return 7;
    }
    case 0x0a:
    case 0x1a: {
      uint16_t address = op == 0x0a ? g.bc() : g.de();
      g.a = rd(address);
      g.wz = static_cast<uint16_t>(address + 1);
      return 7;
    }
    case 0x22: {
      uint16_t nn = fetch16();
      uint16_t v = hx();
      wr(nn, lo(v));
      wr(static_cast<uint16_t>(nn + 1), hi(v));
      g.wz = static_cast<uint16_t>(nn + 1);
      return 16;
    }
    case 0x2a: {
      uint16_t nn = fetch16();
      setHx(static_cast<uint16_t>(rd(nn) | rd(static_cast<uint16_t>(nn + 1)) << 8));
      g.wz = static_cast<uint16_t>(nn + 1);
      return 16;
    }
    case 0x32: {
      uint16_t nn = fetch16();
      wr(nn, g.a);
      g.wz = static_cast<uint16_t>(g.a << 8 | ((nn + 1) & 0xff));
      return 13;
    }
    case 0x3a: {
      uint16_t nn = fetch16();
      g.a = rd(nn);
      g.wz = static_cast<uint16_t>(nn + 1);
      return 13;
    }
    case 0x03: g.setBc(static_cast<uint16_t>(g.bc() + 1)); return 6;
    case 0x13: g.setDe(static_cast<uint16_t>(g.de() + 1)); return 6;
    case 0x23: setHx(static_cast<uint16_t>(hx() + 1)); return 6;
    case 0x33: ++g.sp; return 6;
    case 0x0b: g.setBc(static_cast<uint16_t>(g.bc() - 1)); return 6;
    case 0x1b: g.setDe(static_cast<uint16_t>(g.de() - 1)); return 6;
    case 0x2b: setHx(static_cast<uint16_t>(hx() - 1)); return 6;
    case 0x3b: --g.sp; return 6;
    case 0x09: setHx(add16(hx(), g.bc())); return 11;
    case 0x19: setHx(add16(hx(), g.de())); return 11;
    case 0x29: setHx(add16(hx(), hx())); return 11;
    case 0x39: setHx(add16(hx(), g.sp)); return 11;
    case 0x04: case 0x0c: case 0x14: case 0x1c: case 0x24: case 0x2c: case 0x3c: {
      // Bits 3-5 choose the register. Under a prefix, 0x24 and 0x2c reach IXH/IXL or IYH/IYL; the
      // (HL) form 0x34 has its own case.
      uint8_t& r = reg8<Index>(op >> 3);
      r = inc8(r);
      return 4;
    }
    case 0x05: case 0x0d: case 0x15: case 0x1d: case 0x25: case 0x2d: case 0x3d: {
      uint8_t& r = reg8<Index>(op >> 3);
      r = dec8(r);
      return 4;
    }
    case 0x06: case 0x0e: case 0x16: case 0x1e: case 0x26: case 0x2e: case 0x3e:
      reg8<Index>(op >> 3) = fetch();
      return 7;
    case 0x34: {
      uint16_t address = memAddress();
      wr(address, inc8(rd(address)));
      // INC (IX+d) costs 19 here, and prefix adds 4 more for the prefix byte.
      return Index ? 19 : 11;
    }
    case 0x35: {
      uint16_t address = memAddress();
      wr(address, dec8(rd(address)));
      return Index ? 19 : 11;
    }
    case 0x36: {
      // memAddress fetches the displacement before the immediate byte is fetched in the next line.
      uint16_t address = memAddress();
      wr(address, fetch());
      return Index ? 15 : 10;
    }
    case 0x07:
      // RLCA puts the new bit 0 equal to the carry, so X, Y and C are all taken straight from the
      // new A.
      g.a = static_cast<uint8_t>(g.a << 1 | g.a >> 7);
      g.f = static_cast<uint8_t>((f & (kS | kZ | kPV)) | (g.a & (kX | kY | kC)));
      return 4;
    case 0x0f:
      // RRCA takes the carry from bit 0 before rotating.
      g.f = static_cast<uint8_t>((f & (kS | kZ | kPV)) | (g.a & kC));
      g.a = static_cast<uint8_t>(g.a >> 1 | g.a << 7);
      g.f |= g.a & (kX | kY);
      return 4;
    case 0x17: {
      uint8_t carry = g.a >> 7;
      g.a = static_cast<uint8_t>(g.a << 1 | (f & kC));
      g.f = static_cast<uint8_t>((f & (kS | kZ | kPV)) | carry | (g.a & (kX | kY)));
      return 4;
    }
    case 0x1f: {
      uint8_t carry = g.a & 1;
      g.a = static_cast<uint8_t>(g.a >> 1 | (f & kC) << 7);
      g.f = static_cast<uint8_t>((f & (kS | kZ | kPV)) | carry | (g.a & (kX | kY)));
      return 4;
    }
    case 0x27: daa(); return 4;
    case 0x2f:
      g.a = static_cast<uint8_t>(~g.a);
      g.f = static_cast<uint8_t>((f & (kS | kZ | kPV | kC)) | kH | kN | (g.a & (kX | kY)));
      return 4;
    case 0x37:
      g.f = static_cast<uint8_t>((f & (kS | kZ | kPV)) | kC | (g.a & (kX | kY)));
      return 4;
    case 0x3f:
      // CCF moves the old carry into H and flips C.
      g.f = static_cast<uint8_t>((f & (kS | kZ | kPV)) | ((f & kC) ? kH : kC) | (g.a & (kX | kY)));
      return 4;
    case 0x08: {
      uint16_t t = g.af();
      g.setAf(g.af2);
      g.af2 = t;
      return 4;
    }
    case 0x10: {
      int8_t d = static_cast<int8_t>(fetch());
      // DJNZ fetches the displacement before decrementing B, so PC always moves past it. No flags
      // change.
      if (--g.b == 0) return 8;
      g.pc = static_cast<uint16_t>(g.pc + d);
      g.wz = g.pc;
      return 13;
    }
    case 0x18: return jr(true);
    case 0x20: return jr(!(f & kZ));
    case 0x28: return jr(f & kZ);
    case 0x30: return jr(!(f & kC));
    case 0x38: return jr(f & kC);
    case 0x76:
      g.halted = true;
      // PC is moved back onto HALT; interrupt and nmi step it forward again when they wake the
      // CPU.
      --g.pc;
      return 4;

    case 0xc0: return ret(!(f & kZ));
    case 0xc8: return ret(f & kZ);
    case 0xd0: return ret(!(f & kC));
    case 0xd8: return ret(f & kC);
    case 0xe0: return ret(!(f & kPV));
    case 0xe8: return ret(f & kPV);
    case 0xf0: return ret(!(f & kS));
    case 0xf8: return ret(f & kS);
    case 0xc9:
      g.pc = pop();
      g.wz = g.pc;
      return 10;
    case 0xc2: return jp(!(f & kZ));
    case 0xca: return jp(f & kZ);
    case 0xd2: return jp(!(f & kC));
    case 0xda: return jp(f & kC);
    case 0xe2: return jp(!(f & kPV));
    case 0xea: return jp(f & kPV);
    case 0xf2: return jp(!(f & kS));
    case 0xfa: return jp(f & kS);
    case 0xc3: return jp(true);
    case 0xc4: return call(!(f & kZ));
    case 0xcc: return call(f & kZ);
    case 0xd4: return call(!(f & kC));
    case 0xdc: return call(f & kC);
    case 0xe4: return call(!(f & kPV));
    case 0xec: return call(f & kPV);
    case 0xf4: return call(!(f & kS));
    case 0xfc: return call(f & kS);
    case 0xcd: return call(true);
    case 0xc1: g.setBc(pop()); return 10;
    case 0xd1: g.setDe(pop()); return 10;
    case 0xe1: setHx(pop()); return 10;
    case 0xf1: g.setAf(pop()); return 10;
    case 0xc5: push(g.bc()); return 11;
    case 0xd5: push(g.de()); return 11;
    case 0xe5: push(hx()); return 11;
    case 0xf5: push(g.af()); return 11;
    case 0xc7: case 0xcf: case 0xd7: case 0xdf: case 0xe7: case 0xef: case 0xf7: case 0xff:
      push(g.pc);
      // The target comes from bits 3-5, so 0xcf goes to 0x08.
      g.pc = op & 0x38;
      g.wz = g.pc;
      return 11;
    case 0xc6: case 0xce: case 0xd6: case 0xde: case 0xe6: case 0xee: case 0xf6: case 0xfe:
      alu((op >> 3) & 7, fetch());
      return 7;
    case 0xd3: {
      uint8_t n = fetch();
      // The port's high byte is A. The access happens 8 T-states into the instruction.
      portOut(static_cast<uint16_t>(g.a << 8 | n), g.a, 8);
      g.wz = static_cast<uint16_t>(g.a << 8 | ((n + 1) & 0xff));
      return 11;
    }
    case 0xdb: {
      uint16_t port = static_cast<uint16_t>(g.a << 8 | fetch());
      g.a = portIn(port, 8);
      // WZ is the whole 16-bit port address plus one.
      g.wz = static_cast<uint16_t>(port + 1);
      return 11;
    }
    case 0xd9: {
      uint16_t t = g.bc(); g.setBc(g.bc2); g.bc2 = t;
      t = g.de(); g.setDe(g.de2); g.de2 = t;
      t = g.hl(); g.setHl(g.hl2); g.hl2 = t;
      return 4;
    }
    case 0xe3: {
      // Both stack bytes are read before either is overwritten.
      uint16_t v = static_cast<uint16_t>(rd(g.sp) | rd(static_cast<uint16_t>(g.sp + 1)) << 8);
      uint16_t old = hx();
      wr(g.sp, lo(old));
      wr(static_cast<uint16_t>(g.sp + 1), hi(old));
      setHx(v);
      g.wz = v;
      return 19;
    }
    // PC takes the register's value; no memory is read and WZ is left unchanged.
    case 0xe9: g.pc = hx(); return 4;
    case 0xeb: {
      // Always uses HL, even under a prefix.
      uint16_t t = g.de();
      g.setDe(g.hl());
      g.setHl(t);
      return 4;
    }
    case 0xf9: g.sp = hx(); return 6;
    case 0xf3: g.iff1 = g.iff2 = false; return 4;
    case 0xfb:
      g.iff1 = g.iff2 = true;
      // Blocks interrupt for the rest of this step. The next step clears the block first, so an
      // interrupt can be taken only after the instruction that follows EI.
      interruptBlocked_ = true;
      return 4;
    case 0xcb:
      // Under a prefix, a displacement comes between CB and the opcode, so the indexed decoder
      // takes over with the index register as its base.
      if constexpr (Index == 0) return executeCb();
      else return executeIndexCb(hx());
    case 0xed: return executeEd();  // reached unprefixed only
    case 0xdd: return prefix(1);    // likewise
    case 0xfd: return prefix(2);
    default: break;
  }

  // Covers LD r,r' from 0x40 to 0x7f; 0x76 is HALT and was handled above. When one side is memory,
  // the other is a plain register; otherwise both sides use the index halves, as in LD IXH,IXL.
  if (op < 0x80) {  // LD r,r' with the (HL) forms
    int dst = (op >> 3) & 7;
    int src = op & 7;
    if (src == 6) {
      uint16_t address = memAddress();
      plainReg8(dst) = rd(address);
      return Index ? 15 : 7;
    }
    if (dst == 6) {
      uint16_t address = memAddress();
      wr(address, plainReg8(src));
      return Index ? 15 : 7;
    }
    reg8<Index>(dst) = reg8<Index>(src);
    return 4;
  }
  // ALU A,r
  int src = op & 7;
  // Covers ALU A,r from 0x80 to 0xbf, with the operation in bits 3-5 and the operand in bits 0-2.
  if (src == 6) {
    uint16_t address = memAddress();
    alu((op >> 3) & 7, rd(address));
    return Index ? 15 : 7;
  }
  alu((op >> 3) & 7, reg8<Index>(src));
  return 4;
}

int Z80Cpu::executeCb() {
  // The byte after CB is an opcode fetch and counts toward R. Below 0x40 are rotates, then BIT,
  // RES and SET in blocks of 0x40.
  uint8_t op = fetch();
  incR();
  int y = (op >> 3) & 7;
  int z = op & 7;
  if (z == 6) {
    uint16_t address = regs.hl();
    uint8_t v = rd(address);
    if (op < 0x40) {
      wr(address, rotate(y, v));
      return 15;
    }
    if (op < 0x80) {
      // BIT n,(HL) takes X and Y from WZ's high byte.
      bit(y, v, hi(regs.wz));
      return 12;
    }
    wr(address, op < 0xc0 ? static_cast<uint8_t>(v & ~(1u << y)) : static_cast<uint8_t>(v | 1u << y));
    return 15;
  }
  uint8_t& r = plainReg8(z);
  if (op < 0x40) r = rotate(y, r);
  else if (op < 0x80) bit(y, r, r);
  else if (op < 0xc0) r = static_cast<uint8_t>(r & ~(1u << y));
  else r = static_cast<uint8_t>(r | 1u << y);
  return 8;
}

// DD CB d op / FD CB d op: neither d nor op is an M1 fetch. Outside BIT, the
// result goes to (IX+d) and, for a register code, to that register too.
int Z80Cpu::executeIndexCb(uint16_t base) {
  // The displacement comes before the opcode, and R counts neither. The result is computed once
  // and then stored.
  uint16_t address = static_cast<uint16_t>(base + static_cast<int8_t>(fetch()));
  uint8_t op = fetch();
  regs.wz = address;
  int y = (op >> 3) & 7;
  int z = op & 7;
  uint8_t v = rd(address);
  if (op >= 0x40 && op < 0x80) {
    bit(y, v, hi(address));
    return 16;
  }
  if (op < 0x40) v = rotate(y, v);
  else if (op < 0xc0) v = static_cast<uint8_t>(v & ~(1u << y));
  else v = static_cast<uint8_t>(v | 1u << y);
  wr(address, v);
  // A register code other than 6 also receives a copy of the result.
  if (z != 6) plainReg8(z) = v;
  return 19;
}

int Z80Cpu::executeEd() {
  Z80Registers& g = regs;
  // The byte after ED is an opcode fetch and counts toward R. Codes 0x40-0x7f are decoded by their
  // low three bits and by y; the block instructions come after.
  uint8_t op = fetch();
  incR();
  auto rp = [&](int code) -> uint16_t {
    switch (code) {
      case 0: return g.bc();
      case 1: return g.de();
      case 2: return g.hl();
      default: return g.sp;
    }
  };
  auto setRp = [&](int code, uint16_t v) {
    switch (code) {
      case 0: g.setBc(v); break;
      case 1: g.setDe(v); break;
      case 2: g.setHl(v); break;
      default: g.sp = v; break;
    }
  };

  if (op >= 0x40 && op < 0x80) {
    int y = (op >> 3) & 7;
    switch (op & 7) {
      case 0: {  // IN r,(C); IN (C) sets the flags only
        uint8_t v = portIn(g.bc(), 9);
        // Carry is kept, H and N are cleared, and S, Z, X, Y and parity come from the byte read.
        g.f = static_cast<uint8_t>((g.f & kC) | kFlags.sz53p[v]);
        if (y != 6) plainReg8(y) = v;
        // As libz80ex has it: from BC as loaded (IN B,(C) changes it).
        g.wz = static_cast<uint16_t>(g.bc() + 1);
        return 12;
      }
      case 1:  // OUT (C),r; OUT (C),0 for code 6
        // The port is the whole of BC, accessed 9 T-states into the instruction.
        portOut(g.bc(), y == 6 ? 0 : plainReg8(y), 9);
        g.wz = static_cast<uint16_t>(g.bc() + 1);
        return 12;
      case 2:
        // An odd y is ADC HL,rp and an even y is SBC HL,rp; y >> 1 picks BC, DE, HL or SP.
        if (y & 1) adc16(rp(y >> 1));
        else sbc16(rp(y >> 1));
        return 15;
      case 3: {
        uint16_t nn = fetch16();
        if (y & 1) {
          // An odd y loads the register pair from (nn), and an even y stores it there, low byte
          // first.
          setRp(y >> 1, static_cast<uint16_t>(rd(nn) | rd(static_cast<uint16_t>(nn + 1)) << 8));
        } else {
          uint16_t v = rp(y >> 1);
          wr(nn, lo(v));
          wr(static_cast<uint16_t>(nn + 1), hi(v));
        }
        g.wz = static_cast<uint16_t>(nn + 1);
        return 20;
      }
      case 4: {  // NEG
        uint8_t v = g.a;
        g.a = 0;
        // With A cleared, SUB gives exactly the flags of 0 - v. Example: v = 0x80 gives A = 0x80
        // with PV and C set.
        alu(2, v);
        return 8;
      }
      case 5:  // RETN, RETI
        g.iff1 = g.iff2;
        g.pc = pop();
        g.wz = g.pc;
        return 14;
      case 6: {
        // y & 3 maps 0 and 1 to mode 0, 2 to mode 1 and 3 to mode 2, and y 4-7 repeat the same
        // pattern.
        static constexpr uint8_t kModes[4] = {0, 0, 1, 2};
        g.im = kModes[y & 3];
        return 8;
      }
      default:
        switch (y) {
          case 0: g.i = g.a; return 9;
          case 1: g.r = g.a; return 9;
          case 2:
          case 3:
            g.a = y == 2 ? g.i : g.r;
            g.f = static_cast<uint8_t>((g.f & kC) | kFlags.sz53[g.a] | (g.iff2 ? kPV : 0));
            return 9;
          case 4:
          case 5: {
            uint16_t hl = g.hl();
            uint8_t v = rd(hl);
            if (y == 4) {  // RRD
              // Example: A = 0x12 and (HL) = 0x34 give (HL) = 0x23 and A = 0x14.
              wr(hl, static_cast<uint8_t>(g.a << 4 | v >> 4));
              g.a = static_cast<uint8_t>((g.a & 0xf0) | (v & 0x0f));
            } else {  // RLD
              // Example: A = 0x12 and (HL) = 0x34 give (HL) = 0x42 and A = 0x13.
              wr(hl, static_cast<uint8_t>(v << 4 | (g.a & 0x0f)));
              g.a = static_cast<uint8_t>((g.a & 0xf0) | v >> 4);
            }
            g.f = static_cast<uint8_t>((g.f & kC) | kFlags.sz53p[g.a]);
            g.wz = static_cast<uint16_t>(hl + 1);
            return 18;
          }
          // The codes left over take 8 T-states and change nothing.
          default: return 8;
        }
    }
  }

  // The block instructions sit at 0xa0-0xa3, 0xa8-0xab, 0xb0-0xb3 and 0xb8-0xbb. Bit 3 selects
  // decrement and 0xb0 and above repeat.
  if (op < 0xa0 || op > 0xbb || (op & 7) > 3) return 8;  // the undefined ED codes
  const int step = (op & 0x08) ? -1 : 1;
  const bool repeat = op >= 0xb0;
  switch (op & 3) {
    case 0: {  // LDI LDD LDIR LDDR
      uint8_t v = rd(g.hl());
      wr(g.de(), v);
      g.setHl(static_cast<uint16_t>(g.hl() + step));
      g.setDe(static_cast<uint16_t>(g.de() + step));
      g.setBc(static_cast<uint16_t>(g.bc() - 1));
      // X is bit 3 of the byte plus A, and Y is bit 1 of it, shifted up to bit 5. PV stays set
      // while BC is nonzero.
      unsigned n = v + g.a;
      g.f = static_cast<uint8_t>((g.f & (kS | kZ | kC)) | (g.bc() ? kPV : 0) | (n & kX) |
                                 ((n << 4) & kY));
      if (repeat && g.bc()) {
        // A repeat moves PC back onto ED, so the instruction runs again next step, and interrupts
        // can come between iterations.
        g.pc = static_cast<uint16_t>(g.pc - 2);
        g.wz = static_cast<uint16_t>(g.pc + 1);
        return 21;
      }
      return 16;
    }
    case 1: {  // CPI CPD CPIR CPDR
      uint8_t v = rd(g.hl());
      unsigned r = unsigned{g.a} - v;
      unsigned halfBorrow = (g.a ^ v ^ r) & kH;
      g.setHl(static_cast<uint16_t>(g.hl() + step));
      g.setBc(static_cast<uint16_t>(g.bc() - 1));
      g.wz = static_cast<uint16_t>(g.wz + step);
      // X and Y come from the difference less the half-borrow. A repeat also stops when a match
      // sets Z.
      unsigned n = r - (halfBorrow ? 1 : 0);
      g.f = static_cast<uint8_t>((g.f & kC) | kN | (g.bc() ? kPV : 0) | halfBorrow |
                                 ((r & 0xff) ? 0 : kZ) | (r & kS) | (n & kX) | ((n << 4) & kY));
      if (repeat && g.bc() && (r & 0xff)) {
        g.pc = static_cast<uint16_t>(g.pc - 2);
        g.wz = static_cast<uint16_t>(g.pc + 1);
        return 21;
      }
      return 16;
    }
    case 2: {  // INI IND INIR INDR
      // The port is read 10 T-states in, before B is decremented. k uses C plus or minus one,
      // masked to a byte.
      uint8_t v = portIn(g.bc(), 10);
      g.wz = static_cast<uint16_t>(g.bc() + step);
      wr(g.hl(), v);
      --g.b;
      g.setHl(static_cast<uint16_t>(g.hl() + step));
      blockIoFlags(v, v + ((g.c + step) & 0xff));
      if (repeat && g.b) {
        g.pc = static_cast<uint16_t>(g.pc - 2);
        return 21;
      }
      return 16;
    }
    default: {  // OUTI OUTD OTIR OTDR
      uint8_t v = rd(g.hl());
      // B is decremented first, so the port's high byte is the new B.
      --g.b;
      portOut(g.bc(), v, 13);
      g.setHl(static_cast<uint16_t>(g.hl() + step));
      g.wz = static_cast<uint16_t>(g.bc() + step);
      // L is read after HL has moved, so k uses the updated L.
      blockIoFlags(v, unsigned{v} + g.l);
      if (repeat && g.b) {
        g.pc = static_cast<uint16_t>(g.pc - 2);
        return 21;
      }
      return 16;
    }
  }
}
