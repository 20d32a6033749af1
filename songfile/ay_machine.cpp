#include "songfile/ay_machine.h"

#include <algorithm>
#include <cstring>

namespace {

// The bits each register keeps: a read gives 0 in the others, as the chip does.
constexpr uint8_t kRegisterMasks[16] = {0xff, 0x0f, 0xff, 0x0f, 0xff, 0x0f, 0x1f, 0xff,
                                        0x1f, 0x1f, 0x1f, 0xff, 0xff, 0x0f, 0xff, 0xff};
// How long the interrupt line stays low: an interrupt still refused after
// that (DI, or an EI or prefix that keeps going) is lost, as on the machine.
constexpr uint64_t kInterruptPulseTstates = 36;
// The Spectrum's idle data bus, which an IM 2 vector is read from.
constexpr uint8_t kIdleBus = 0xff;

bool isSpectrumSelect(uint16_t port) { return (port & 0xc002) == 0xc000; }
bool isSpectrumData(uint16_t port) { return (port & 0xc002) == 0x8000; }
bool isUla(uint16_t port) { return (port & 1) == 0; }
bool isPpi(uint16_t port) { return (port & 0x0800) == 0; }

}  // namespace

AyMachine::AyMachine() { cpu_.setPorts(this, &AyMachine::portRead, &AyMachine::portWrite); }

void AyMachine::start(const AyFile& ay, size_t song) {
  const AySong& s = ay.songs[song];
  std::array<uint8_t, 0x10000>& m = cpu_.memory;
  std::fill(m.begin(), m.begin() + 0x100, 0xc9);
  std::fill(m.begin() + 0x100, m.begin() + 0x4000, 0xff);
  std::fill(m.begin() + 0x4000, m.end(), 0x00);
  m[0x38] = 0xfb;  // EI, then the RET after it
  const uint8_t initLo = static_cast<uint8_t>(s.init), initHi = static_cast<uint8_t>(s.init >> 8);
  if (s.interrupt == 0) {
    // DI; CALL init; loop: IM 2; EI; HALT; JR loop
    const uint8_t stub[] = {0xf3, 0xcd, initLo, initHi, 0xed, 0x5e, 0xfb, 0x76, 0x18, 0xfa};
    std::memcpy(m.data(), stub, sizeof stub);
  } else {
    // DI; CALL init; loop: IM 1; EI; HALT; CALL interrupt; JR loop
    const uint8_t stub[] = {0xf3, 0xcd, initLo, initHi, 0xed, 0x56, 0xfb, 0x76, 0xcd,
                            static_cast<uint8_t>(s.interrupt),
                            static_cast<uint8_t>(s.interrupt >> 8), 0x18, 0xf7};
    std::memcpy(m.data(), stub, sizeof stub);
  }
  for (const AyBlock& block : s.blocks) {
    std::memcpy(m.data() + block.address, ay.bytes.data() + block.fileOffset, block.sizeBytes);
  }

  Z80Registers& r = cpu_.regs;
  r = Z80Registers{};
  r.a = r.b = r.d = r.h = r.ixh = r.iyh = s.hiReg;
  r.f = r.c = r.e = r.l = r.ixl = r.iyl = s.loReg;
  const uint16_t pair = static_cast<uint16_t>(s.hiReg << 8 | s.loReg);
  r.af2 = r.bc2 = r.de2 = r.hl2 = pair;
  r.i = 3;
  r.r = 0;
  r.sp = s.stack;
  r.pc = 0;
  r.iff1 = r.iff2 = false;
  r.im = 0;
  cpu_.tstates = 0;

  kind_ = AyMachineKind::kUndecided;
  selected_ = 0;
  std::memset(registers_, 0, sizeof registers_);
  beeper_ = 0;
  ppiPortA_ = ppiPortC_ = 0;
  frameStart_ = 0;
  pending_.clear();
}

void AyMachine::runFrame(std::vector<AyRegisterWrite>& writes) {
  writes.clear();
  writes.swap(pending_);
  out_ = &writes;
  const uint64_t pulseEnd = frameStart_ + kInterruptPulseTstates;
  while (cpu_.tstates < pulseEnd && cpu_.interrupt(kIdleBus) == 0) cpu_.step();
  cpu_.run(frameStart_ + kAyFrameTstates);
  frameStart_ += kAyFrameTstates;
  out_ = nullptr;
}

void AyMachine::record(uint8_t reg, uint8_t value, uint64_t tstate) {
  const uint64_t t = tstate - frameStart_;
  if (t < kAyFrameTstates) {
    if (out_ && out_->size() < kAyMaxWritesPerFrame) out_->push_back({static_cast<uint32_t>(t), reg, value});
  } else if (pending_.size() < kAyMaxWritesPerFrame) {
    pending_.push_back({static_cast<uint32_t>(t - kAyFrameTstates), reg, value});
  }
}

void AyMachine::writeRegister(uint8_t value, uint64_t tstate) {
  registers_[selected_] = value;
  record(selected_, value, tstate);
}

// Port C's bits 7 and 6 drive the chip's BDIR and BC1: latch an address, or
// write the data bus (port A) into the latched register.
void AyMachine::cpcControl(uint8_t portC, uint64_t tstate) {
  ppiPortC_ = portC;
  switch (portC >> 6) {
    case 3:
      kind_ = AyMachineKind::kCpc;
      selected_ = ppiPortA_ & 0x0f;
      break;
    case 2:
      kind_ = AyMachineKind::kCpc;
      writeRegister(ppiPortA_, tstate);
      break;
    default:
      break;
  }
}

// Until a tune has shown its machine, a port with A11 low goes to the CPC's
// PPI only: the Spectrum's partial decoding would take 0xF4xx and 0xF6xx for
// 0xFFFD, while the Spectrum's own 0xFFFD and 0xBFFD have A11 high.
bool AyMachine::spectrumChip(uint16_t port) const {
  return kind_ == AyMachineKind::kSpectrum || (kind_ == AyMachineKind::kUndecided && !isPpi(port));
}

bool AyMachine::cpcChip(uint16_t port) const {
  return kind_ != AyMachineKind::kSpectrum && isPpi(port);
}

uint8_t AyMachine::portRead(void* context, uint16_t port, uint64_t) {
  auto* m = static_cast<AyMachine*>(context);
  if (m->spectrumChip(port) && isSpectrumSelect(port)) {
    return m->registers_[m->selected_] & kRegisterMasks[m->selected_];
  }
  if (m->cpcChip(port) && ((port >> 8) & 3) == 0 && (m->ppiPortC_ >> 6) == 1) {
    return m->registers_[m->selected_] & kRegisterMasks[m->selected_];
  }
  return 0xff;
}

void AyMachine::portWrite(void* context, uint16_t port, uint8_t value, uint64_t tstate) {
  auto* m = static_cast<AyMachine*>(context);
  // Several devices may answer one address: each decodes only some lines.
  if (m->kind_ != AyMachineKind::kCpc && isUla(port)) {
    const uint8_t level = (value >> 4) & 1;
    if (level != m->beeper_) {
      m->beeper_ = level;
      m->record(kAyBeeperRegister, level, tstate);
    }
  }
  if (m->spectrumChip(port)) {
    if (isSpectrumSelect(port)) {
      m->kind_ = AyMachineKind::kSpectrum;
      m->selected_ = value & 0x0f;
    } else if (isSpectrumData(port)) {
      m->kind_ = AyMachineKind::kSpectrum;
      m->writeRegister(value, tstate);
    }
    return;
  }
  if (!m->cpcChip(port)) return;
  switch ((port >> 8) & 3) {
    case 0:
      m->ppiPortA_ = value;
      break;
    case 2:
      m->cpcControl(value, tstate);
      break;
    case 3:
      if (value & 0x80) {
        m->ppiPortC_ = 0;  // a mode set clears the outputs
      } else {
        const uint8_t bit = static_cast<uint8_t>(1u << ((value >> 1) & 7));
        m->cpcControl(
            static_cast<uint8_t>((value & 1) ? (m->ppiPortC_ | bit) : (m->ppiPortC_ & ~bit)),
            tstate);
      }
      break;
    default:
      break;
  }
}
