// A Zilog Z80 (NMOS) for running the players embedded in song files: every
// documented and undocumented instruction and flag, exact T-states, interrupt
// modes 0-2, HALT, the R register and the delay after EI and after a prefix.
// Memory is a flat 64 KB array; ports go through two callbacks that are told
// the T-state at which the chip's IORQ goes active. No state is shared between
// CPUs; one CPU is not thread-safe.
#pragma once

#include <array>
#include <cstdint>

struct Z80Registers {
  uint8_t a = 0xff, f = 0xff, b = 0, c = 0, d = 0, e = 0, h = 0, l = 0;
  uint8_t ixh = 0, ixl = 0, iyh = 0, iyl = 0;
  uint16_t af2 = 0, bc2 = 0, de2 = 0, hl2 = 0;
  uint16_t sp = 0xffff, pc = 0;
  uint16_t wz = 0;  // the hidden address latch (MEMPTR), seen through BIT n,(HL)
  uint8_t i = 0, r = 0;
  bool iff1 = false, iff2 = false;
  uint8_t im = 0;
  bool halted = false;  // pc stays on the HALT instruction while halted

  uint16_t af() const { return static_cast<uint16_t>(a << 8 | f); }
  uint16_t bc() const { return static_cast<uint16_t>(b << 8 | c); }
  uint16_t de() const { return static_cast<uint16_t>(d << 8 | e); }
  uint16_t hl() const { return static_cast<uint16_t>(h << 8 | l); }
  uint16_t ix() const { return static_cast<uint16_t>(ixh << 8 | ixl); }
  uint16_t iy() const { return static_cast<uint16_t>(iyh << 8 | iyl); }
  void setAf(uint16_t v) { a = v >> 8; f = v & 0xff; }
  void setBc(uint16_t v) { b = v >> 8; c = v & 0xff; }
  void setDe(uint16_t v) { d = v >> 8; e = v & 0xff; }
  void setHl(uint16_t v) { h = v >> 8; l = v & 0xff; }
  void setIx(uint16_t v) { ixh = v >> 8; ixl = v & 0xff; }
  void setIy(uint16_t v) { iyh = v >> 8; iyl = v & 0xff; }
};

class Z80Cpu {
 public:
  // tstate: the CPU's T-state count (tstates) when IORQ goes active.
  using PortRead = uint8_t (*)(void* context, uint16_t port, uint64_t tstate);
  using PortWrite = void (*)(void* context, uint16_t port, uint8_t value, uint64_t tstate);

  std::array<uint8_t, 0x10000> memory{};
  Z80Registers regs;
  uint64_t tstates = 0;

  // Without callbacks, reads give 0xff and writes go nowhere.
  void setPorts(void* context, PortRead read, PortWrite write);

  // One instruction (or one HALT cycle, or one prefix followed by another
  // prefix); returns its T-states, which are added to tstates.
  int step();
  // Steps until tstates >= untilTstate; stops at an instruction boundary.
  // A halted CPU jumps straight to the budget (its R still counts the cycles).
  void run(uint64_t untilTstate);

  // A maskable interrupt with dataBus on the bus (the vector's low byte in
  // IM 2; in IM 0 the bus is taken as an RST instruction). Returns the
  // T-states taken, or 0 when it is not accepted (DI, just after EI, or
  // between a prefix and its instruction).
  int interrupt(uint8_t dataBus = 0xff);
  int nmi();
  bool interruptPossible() const { return regs.iff1 && !interruptBlocked_; }
  // True after a step that consumed a DD/FD prefix followed by another prefix.
  bool midInstruction() const { return afterPrefix_; }

 private:
  uint8_t fetch() { return memory[regs.pc++]; }
  uint16_t fetch16() {
    uint16_t lo = fetch();
    return static_cast<uint16_t>(lo | fetch() << 8);
  }
  uint8_t rd(uint16_t address) const { return memory[address]; }
  void wr(uint16_t address, uint8_t value) { memory[address] = value; }
  void incR() { regs.r = static_cast<uint8_t>((regs.r & 0x80) | ((regs.r + 1) & 0x7f)); }
  void push(uint16_t v) {
    wr(--regs.sp, static_cast<uint8_t>(v >> 8));
    wr(--regs.sp, static_cast<uint8_t>(v));
  }
  uint16_t pop() {
    uint16_t lo = rd(regs.sp++);
    return static_cast<uint16_t>(lo | rd(regs.sp++) << 8);
  }
  uint8_t portIn(uint16_t port, int offset);
  void portOut(uint16_t port, uint8_t value, int offset);

  template <int Index> int execute(uint8_t op);
  template <int Index> uint8_t& reg8(int code);
  uint8_t& plainReg8(int code);
  int prefix(int index);
  int executeCb();
  int executeIndexCb(uint16_t base);
  int executeEd();

  void alu(int operation, uint8_t v);
  uint8_t inc8(uint8_t v);
  uint8_t dec8(uint8_t v);
  uint8_t rotate(int operation, uint8_t v);
  void bit(int n, uint8_t v, uint8_t xySource);
  uint16_t add16(uint16_t x, uint16_t y);
  void adc16(uint16_t v);
  void sbc16(uint16_t v);
  void daa();
  void blockIoFlags(uint8_t value, unsigned k);

  void* portContext_ = nullptr;
  PortRead portRead_ = nullptr;
  PortWrite portWrite_ = nullptr;
  uint64_t now_ = 0;  // T-state at which the current opcode's fetch began
  bool interruptBlocked_ = false;
  bool afterPrefix_ = false;
};
