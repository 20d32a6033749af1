#include "chip/bandlimited_chip.h"

#include <algorithm>
#include <cstring>

#include "chip/chip_model.h"
#include "chip/ym2149.h"

namespace {

constexpr float kOutputOffset = -16384.0f;

// A list key: the event's sample in the block above kKeyBits of fraction
// above kSourceBits of source.
constexpr int kSourceBits = 4;
constexpr uint64_t kFractionMask = (uint64_t{1} << 24) - 1;
const uint64_t kNoEvents[1] = {~uint64_t{0}};
const float kNoLevels[1] = {0.0f};  // read, never used, beside kNoEvents
constexpr int32_t kAmplitudeEnd = 4;
const uint64_t kNoAmplitudes[kAmplitudeEnd] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};

// A level change a channel's merge found (its level for tracing).
using ListStep = BandStepBuffer::Change;
static_assert(BandStepBuffer::kKeyFractionShift == kSourceBits, "the lists' keys are the step buffer's");

}  // namespace

struct BandLimitedChip::Lists {
  uint64_t noise[kListCapacity];  // the noise gate's toggles
  // The amplitude lists end with kAmplitudeEnd end marks, so that a pass
  // over them may look that far ahead.
  uint64_t envelope[kListCapacity + kAmplitudeEnd - 1];
  float envelopeLevel[kListCapacity];
  uint64_t tone[3][kListCapacity];  // each channel's tone edges
  uint64_t voice[3][kListCapacity + kAmplitudeEnd - 1];  // each channel's SID, sinus-SID or drum ticks
  float voiceLevel[3][kListCapacity];
  uint64_t gate[2 * kListCapacity];  // where one channel's gate changes
  ListStep steps[3][3 * kListCapacity];  // each channel's level changes
};

void BandLimitedChip::Clock::setPeriod(uint64_t n, uint64_t d) {
  num = n;
  den = d ? d : 1;
  whole = num / den;
  part = num % den;
  reciprocal = ~uint64_t{0} / den;
}

void BandLimitedChip::Clock::place(int64_t baseIndex, unsigned __int128 offset) {
  index = baseIndex + static_cast<int64_t>(offset / den);
  rem = static_cast<uint64_t>(offset % den);
  setKey();
}

void BandLimitedChip::Clock::start(int64_t now, uint32_t fraction) {
  place(now, units(fraction) + num);
  running = true;
  paused = false;
}

void BandLimitedChip::Clock::advance() {
  index += static_cast<int64_t>(whole);
  rem += part;
  if (rem >= den) {
    rem -= den;
    ++index;
  }
  setKey();
}

uint64_t BandLimitedChip::Clock::skipBefore(int64_t end) {
  if (!running || index >= end || num == 0) return 0;
  // Events at index + (rem + j num) / den for j = 0, 1, ...: those before
  // end have j num < (end - index) den - rem.
  const unsigned __int128 span = static_cast<unsigned __int128>(end - index) * den - rem;
  const unsigned __int128 events = (span + num - 1) / num;
  const unsigned __int128 offset = rem + events * num;
  index += static_cast<int64_t>(offset / den);
  rem = static_cast<uint64_t>(offset % den);
  setKey();
  return static_cast<uint64_t>(events);
}

void BandLimitedChip::Clock::pause(int64_t now, uint32_t fraction) {
  if (!running) return;
  left = toNext(now, fraction);
  running = false;
  paused = true;
  key = kNever;
}

void BandLimitedChip::Clock::resume(int64_t now, uint32_t fraction) {
  if (!paused) return;
  place(now, units(fraction) + left);
  running = true;
  paused = false;
}

void BandLimitedChip::Clock::changePeriod(int64_t now, uint64_t n, uint64_t d, uint32_t fraction) {
  if (n == num && d == den) return;
  if (num == 0 || (!running && !paused)) {
    setPeriod(n, d);
    return;
  }
  const unsigned __int128 remaining = running ? toNext(now, fraction) : left;
  const unsigned __int128 scaled = remaining * n / num;
  setPeriod(n, d);
  if (running) {
    place(now, units(fraction) + scaled);
  } else {
    left = scaled;
  }
}

uint64_t BandLimitedChip::timerScale(uint64_t frequencyHz) {
  return frequencyHz >= kFineDenominator ? 1 : (kFineDenominator + frequencyHz - 1) / frequencyHz;
}

BandLimitedChip::BandLimitedChip(uint32_t clockHz, int32_t sampleRateHz)
    : clock_(clockHz), rate_(sampleRateHz > 0 ? sampleRateHz : 44100) {
  levels_ = chipmodel::levelSet(type_, hardware_);
  buildEnvelopeLevels();
  for (Channel& c : channels_) c.toneHigh = false;  // the phase starts at 0: low
  reset();
}

BandLimitedChip::~BandLimitedChip() = default;

void BandLimitedChip::setClock(uint32_t hz) { clock_ = hz; }

void BandLimitedChip::setChipType(ChipType type) {
  type_ = type;
  setHardware(hardware_);
}

void BandLimitedChip::setHardware(bool hardware) {
  const int32_t oldSteps = levels_.steps;
  const bool wasHardware = hardware_;
  hardware_ = hardware;
  levels_ = chipmodel::levelSet(type_, hardware_);
  buildEnvelopeLevels();
  // The envelope keeps its place in the pass; the periods follow the new rules.
  envelopeStep_ = envelopeStep_ * levels_.steps / oldSteps;
  for (int32_t i = 0; i < 3; ++i) {
    Channel& c = channels_[i];
    if (!c.sidWrote && !c.sinusWrote) c.fixedLevel = levels_.fixed[registers_[8 + i] & 15];
    // Only a period whose rule changes moves, from the gate's present state.
    const int32_t period = chipmodel::tonePeriod(registers_, i);
    if (chipmodel::toneHalfCycleClocks(period, hardware) != chipmodel::toneHalfCycleClocks(period, wasHardware)) {
      const bool high = c.toneHigh;
      updateTone(i);
      c.toneHigh = high;
    }
  }
  const int32_t noise = chipmodel::noisePeriod(registers_);
  if (chipmodel::noiseShiftClocks(noise, hardware) != chipmodel::noiseShiftClocks(noise, wasHardware)) updateNoise();
  if (levels_.steps != oldSteps) updateEnvelopePeriod();
  dirty_ = true;
}

void BandLimitedChip::buildEnvelopeLevels() {
  // As many entries as the chip's steps fill (16 or 32 a phase).
  uint8_t steps[kEnvelopeTable];
  chipmodel::buildEnvelopeSteps(steps, levels_.steps);
  const int32_t filled = 16 * chipmodel::kEnvelopePhases * levels_.steps;
  for (int32_t k = 0; k < filled; ++k) envelopeLevels_[k] = levels_.step[steps[k]];
}

uint64_t BandLimitedChip::chipPeriod(uint64_t n) const {
  const uint64_t shortest = (static_cast<uint64_t>(clock_) + kMaxChipEventsPerSample - 1) /
                            kMaxChipEventsPerSample;
  return n > shortest ? n : shortest;
}

int32_t BandLimitedChip::readRegister(int32_t reg) const {
  return (reg >= 0 && reg < kRegisterCount) ? registers_[reg] : -1;
}

void BandLimitedChip::runChipClock(Clock& k, uint64_t clocks) {
  const uint64_t n = chipPeriod(clocks * static_cast<uint64_t>(rate_));
  if (k.running) {
    k.changePeriod(now_, n, clock_, fraction_);
  } else {
    k.setPeriod(n, clock_);
    k.start(now_, fraction_);
  }
}

void BandLimitedChip::updateTone(int32_t i) {
  Channel& c = channels_[i];
  Clock& k = clocks_[kTone + i];
  const int64_t clocks = chipmodel::toneHalfCycleClocks(chipmodel::tonePeriod(registers_, i), hardware_);
  if (clocks == 0 || clock_ == 0) {
    // The gate is held open, and starts high when the tone runs again.
    k.stop();
    k.num = 0;
    c.toneHigh = true;
    return;
  }
  runChipClock(k, static_cast<uint64_t>(clocks));
}

void BandLimitedChip::updateNoise() {
  catchUpNoise();
  Clock& k = clocks_[kNoise];
  const int64_t clocks = chipmodel::noiseShiftClocks(chipmodel::noisePeriod(registers_), hardware_);
  if (clocks == 0 || clock_ == 0) {
    k.stop();
    k.num = 0;
    noiseHigh_ = true;
    return;
  }
  runChipClock(k, static_cast<uint64_t>(clocks));
}

uint64_t BandLimitedChip::envelopeStepNum() const {
  // A phase lasts 256 periods whatever its number of steps: a step lasts
  // 256 E rate / (clock steps) samples, no shorter than the chip's events.
  const uint64_t period = static_cast<uint64_t>(chipmodel::envelopePeriod(registers_));
  const uint64_t steps = static_cast<uint64_t>(levels_.steps);
  const uint64_t shortest = (static_cast<uint64_t>(clock_) * steps + kMaxChipEventsPerSample - 1) /
                            kMaxChipEventsPerSample;
  const uint64_t n = 256 * period * static_cast<uint64_t>(rate_);
  return period == 0 ? 0 : n > shortest ? n : shortest;
}

void BandLimitedChip::updateEnvelopePeriod() {
  Clock& k = clocks_[kEnvelope];
  const uint64_t period = static_cast<uint64_t>(chipmodel::envelopePeriod(registers_));
  if (period == 0 || clock_ == 0) {
    k.pause(now_, fraction_);  // frozen on its step, as the phase stands still
    return;
  }
  const uint64_t n = envelopeStepNum();
  const uint64_t d = static_cast<uint64_t>(clock_) * static_cast<uint64_t>(levels_.steps);
  if (k.running || k.paused) {
    k.changePeriod(now_, n, d, fraction_);
    k.resume(now_, fraction_);
  } else {
    k.setPeriod(n, d);
    k.start(now_, fraction_);
  }
}

void BandLimitedChip::restartEnvelope(int32_t shape) {
  envelopeShape_ = shape & 15;
  envelopeStep_ = 0;
  envelopeRepeat_ = 0;
  Clock& k = clocks_[kEnvelope];
  const uint64_t period = static_cast<uint64_t>(chipmodel::envelopePeriod(registers_));
  if (period == 0 || clock_ == 0) {
    // Frozen on the first step; a later period starts a whole step from then.
    k.stop();
    k.num = 0;
    return;
  }
  k.setPeriod(envelopeStepNum(), static_cast<uint64_t>(clock_) * static_cast<uint64_t>(levels_.steps));
  k.start(now_, fraction_);
}

float BandLimitedChip::envelopeLevelNow() const {
  // A shape's phases follow each other in the table: the first pass, then
  // the repeating one, each 2 x steps long.
  const int32_t steps = levels_.steps;
  return envelopeLevels_[chipmodel::kEnvelopePhases * steps * envelopeShape_ + 2 * steps * envelopeRepeat_ +
                         envelopeStep_];
}

void BandLimitedChip::setVolume(int32_t i, int32_t value) {
  Channel& c = channels_[i];
  registers_[8 + i] = value & chipmodel::kRegisterMask[8 + i];
  c.fixedLevel = levels_.fixed[value & 15];
  c.envelopeMode = chipmodel::envelopeMode(value);
}

void BandLimitedChip::writeRegister(int32_t reg, int32_t value) {
  if (reg < 0 || reg >= kRegisterCount) return;
  registers_[reg] = value & chipmodel::kRegisterMask[reg];
  switch (reg) {
    case 0: case 1: case 2: case 3: case 4: case 5:
      updateTone(reg / 2);
      break;
    case 6:
      updateNoise();
      break;
    case 7:
      for (int i = 0; i < 3; ++i) {
        channels_[i].toneOpen = chipmodel::toneDisabled(value, i);
        channels_[i].noiseOpen = chipmodel::noiseDisabled(value, i);
      }
      break;
    case 8: case 9: case 10:
      setVolume(reg - 8, value);
      channels_[reg - 8].sidWrote = false;
      channels_[reg - 8].sinusWrote = false;
      break;
    case 11: case 12:
      updateEnvelopePeriod();
      break;
    default:
      restartEnvelope(registers_[13]);
      break;
  }
  dirty_ = true;
}

void BandLimitedChip::reset() {
  writeRegister(7, 63);
  writeRegister(8, 0);
  writeRegister(9, 0);
  writeRegister(10, 0);
  noiseHigh_ = true;
  noiseShift_ = 1;
  noiseOwed_ = 0;
  for (int i = 0; i < 3; ++i) stopSid(i);
}

void BandLimitedChip::pauseDrumFor(int32_t i) {
  if (channels_[i].drumActive) clocks_[kDrum + i].pause(now_, fraction_);
}

void BandLimitedChip::resumeDrumIfFree(int32_t i) {
  const Channel& c = channels_[i];
  if (chipmodel::drumRuns(c.drumActive, c.sidActive, c.sinusActive)) clocks_[kDrum + i].resume(now_, fraction_);
}

void BandLimitedChip::startDrum(int32_t i, const uint8_t* data, uint32_t length, int32_t speedHz) {
  if (i < 0 || i > 2) return;
  Channel& c = channels_[i];
  Clock& k = clocks_[kDrum + i];
  c.drumData = data;
  c.drumLength = length;
  c.drumPos = 0;
  c.drumActive = length > 0 && data;
  k.stop();
  k.num = 0;
  if (c.drumActive && speedHz > 0) {
    // One byte per timer tick.
    const uint64_t scale = timerScale(static_cast<uint64_t>(speedHz));
    k.setPeriod(static_cast<uint64_t>(rate_) * scale, static_cast<uint64_t>(speedHz) * scale);
    k.start(now_, fraction_);
    if (!chipmodel::drumRuns(c.drumActive, c.sidActive, c.sinusActive)) k.pause(now_, fraction_);
  } else if (c.drumActive && speedHz < 0 && chipmodel::drumRuns(c.drumActive, c.sidActive, c.sinusActive)) {
    // A backward step leaves the sample at once: byte 0 sounds and holds.
    c.drumActive = false;
    c.fixedLevel = static_cast<float>(chipmodel::kDrumLevels.level[data[0]]);
    c.envelopeMode = false;
    c.toneOpen = true;
    c.noiseOpen = true;
  }
  dirty_ = true;
}

bool BandLimitedChip::runTimerClock(Clock& k, uint32_t frequencyHz, bool tickAtZero) {
  if (frequencyHz == 0) {
    k.pause(now_, fraction_);  // the timer stands still where it is
    return false;
  }
  if (k.num == 0) {
    // A timer that never ran stands at phase 0.
    k.setPeriod(static_cast<uint64_t>(rate_) * timerScale(frequencyHz), frequencyHz * timerScale(frequencyHz));
    k.place(now_, k.units(fraction_) + (tickAtZero ? 0 : k.num));
    k.running = true;
    k.paused = false;
    return true;
  }
  const uint64_t scale = timerScale(frequencyHz);
  k.changePeriod(now_, static_cast<uint64_t>(rate_) * scale, frequencyHz * scale, fraction_);
  k.resume(now_, fraction_);
  return false;
}

void BandLimitedChip::startSid(int32_t i, uint32_t frequencyHz, int32_t volume) {
  if (i < 0 || i > 2) return;
  Channel& c = channels_[i];
  c.sidVolume = volume & 15;
  c.sidActive = true;
  // The volume toggles at every timer tick; the voice keeps its phase.
  // At phase 0 it is silent, and sounds from its first tick, just after.
  if (runTimerClock(clocks_[kSid + i], frequencyHz, true)) c.sidSounding = false;
  pauseDrumFor(i);
  dirty_ = true;
}

void BandLimitedChip::keepVoiceVolume(int32_t i) {
  Channel& c = channels_[i];
  if (c.sidActive && c.sidWrote) {
    setVolume(i, c.sidSounding ? c.sidVolume : 0);
  } else if (c.sinusActive && c.sinusWrote) {
    setVolume(i, c.sinusVolume);
    c.fixedLevel = sinusLevel(c);
  }
  c.sidWrote = c.sinusWrote = false;
}

void BandLimitedChip::stopSid(int32_t i) {
  if (i < 0 || i > 2) return;
  Channel& c = channels_[i];
  // The timers run on while stopped.
  keepVoiceVolume(i);
  c.sidActive = false;
  c.sinusActive = false;
  resumeDrumIfFree(i);
  dirty_ = true;
}

void BandLimitedChip::startSinusSid(int32_t i, uint32_t frequencyHz, int32_t volume) {
  if (!sinusSidOn_ || i < 0 || i > 2) return;
  Channel& c = channels_[i];
  c.sinusVolume = volume & 15;
  c.sinusActive = true;
  // One step of the sine per timer tick.
  runTimerClock(clocks_[kSinusSid + i], frequencyHz, false);
  pauseDrumFor(i);
  dirty_ = true;
}

void BandLimitedChip::startSyncBuzzer(uint32_t frequencyHz, int32_t shape) {
  buzzerShape_ = shape & 15;
  buzzerActive_ = true;
  if (!syncBuzzerOn_) return;
  runTimerClock(clocks_[kBuzzer], frequencyHz, false);
}

void BandLimitedChip::stopSyncBuzzer() { buzzerActive_ = false; }

void BandLimitedChip::setExtraVoices(bool sinusSid, bool syncBuzzer) {
  sinusSidOn_ = sinusSid;
  syncBuzzerOn_ = syncBuzzer;
  if (!sinusSidOn_) {
    for (int i = 0; i < 3; ++i) {
      Channel& c = channels_[i];
      if (c.sinusActive) {
        if (!c.sidActive) keepVoiceVolume(i);
        c.sinusActive = false;
        resumeDrumIfFree(i);
      }
    }
  }
  // The buzzer's timer only runs while it is switched on.
  if (syncBuzzerOn_) {
    clocks_[kBuzzer].resume(now_, fraction_);
  } else {
    clocks_[kBuzzer].pause(now_, fraction_);
  }
  dirty_ = true;
}

void BandLimitedChip::setGains(int32_t channel, float left, float right, float mono) {
  if (channel < 0 || channel > 2) return;
  gainLeft_[channel] = left;
  gainRight_[channel] = right;
  gainMono_[channel] = mono;
}

const uint8_t* BandLimitedChip::drumData(int32_t channel) const {
  if (channel < 0 || channel > 2 || !channels_[channel].drumActive) return nullptr;
  return channels_[channel].drumData;
}

float BandLimitedChip::sinusLevel(const Channel& c) const {
  return static_cast<float>(static_cast<int32_t>(levels_.fixed[c.sinusVolume]) *
                            chipmodel::kSinus.step[c.sinusStep] >> 8);
}

float BandLimitedChip::levelOf(const Channel& c) const {
  float level = 0;
  switch (chipmodel::voiceOwner(c.sidActive, c.sinusActive, c.drumActive)) {
    case chipmodel::VoiceOwner::kSid:
      level = levels_.fixed[c.sidSounding ? c.sidVolume : 0];
      break;
    case chipmodel::VoiceOwner::kSinusSid:
      level = sinusLevel(c);
      break;
    case chipmodel::VoiceOwner::kDrum:
      level = static_cast<float>(chipmodel::kDrumLevels.level[c.drumData[c.drumPos]]);
      break;
    case chipmodel::VoiceOwner::kRegisters:
      level = c.envelopeMode ? envelopeLevelNow() : c.fixedLevel;
      break;
  }
  const bool tone = c.toneHigh || c.toneOpen;
  const bool noise = noiseHigh_ || c.noiseOpen;
  return tone && noise ? level : 0;
}

bool BandLimitedChip::silentByVolume(const Channel& c) {
  return chipmodel::voiceOwner(c.sidActive, c.sinusActive, c.drumActive) == chipmodel::VoiceOwner::kRegisters &&
         !c.envelopeMode && c.fixedLevel == 0;
}

void BandLimitedChip::catchUpNoise() {
  if (noiseOwed_ == 0) return;
  if (chipmodel::advanceNoise(noiseShift_, noiseOwed_)) noiseHigh_ = !noiseHigh_;
  noiseOwed_ = 0;
}

bool BandLimitedChip::noiseHeard() const {
  for (const Channel& c : channels_) {
    if (!c.noiseOpen && !silentByVolume(c)) return true;
  }
  return false;
}

void BandLimitedChip::holdDrumChannels() {
  for (Channel& c : channels_) {
    if (chipmodel::voiceOwner(c.sidActive, c.sinusActive, c.drumActive) == chipmodel::VoiceOwner::kDrum) {
      c.toneOpen = true;
      c.noiseOpen = true;
      c.envelopeMode = false;
      c.fixedLevel = static_cast<float>(chipmodel::kDrumLevels.level[c.drumData[c.drumPos]]);
    }
  }
}

void BandLimitedChip::update(int32_t i, int64_t index, float frac) {
  Channel& c = channels_[i];
  const float level = levelOf(c);
  const float delta = level - c.output;
  if (delta == 0) return;
  c.output = level;
  if (silent_) return;
  signals_[i].add(static_cast<int32_t>(index - now_), frac, delta);
  if (trace_) trace_->push_back({i, static_cast<double>(index) + frac, level});
}

void BandLimitedChip::updateAll(int64_t index, float frac) {
  for (int32_t i = 0; i < 3; ++i) update(i, index, frac);
}

void BandLimitedChip::flushWrites() {
  holdDrumChannels();
  if (noiseHeard()) catchUpNoise();
  updateAll(now_, presentFrac());
  dirty_ = false;
}

void BandLimitedChip::advanceTo(uint32_t fraction) {
  if (fraction <= fraction_) return;
  // The writes so far change the levels where they were made, before any
  // event after them.
  if (dirty_) flushWrites();
  catchUpNoise();
  const uint64_t key = (static_cast<uint64_t>(now_) << kKeyBits) | (fraction >> (kFractionBits - kKeyBits));
  for (;;) {
    int32_t best = -1;
    uint64_t bestKey = key;
    for (int32_t s = 0; s < kSources; ++s) {
      if (clocks_[s].key < bestKey) {
        best = s;
        bestKey = clocks_[s].key;
      }
    }
    if (best < 0) break;
    fire(best);
  }
  fraction_ = fraction;
}

BandLimitedChip::SampleTime BandLimitedChip::sampleTime(uint64_t ticks, uint64_t ticksPerSecond,
                                                        int32_t sampleRateHz) {
  if (ticksPerSecond == 0 || sampleRateHz <= 0) return {0, 0};
  const unsigned __int128 at = static_cast<unsigned __int128>(ticks) * static_cast<uint64_t>(sampleRateHz);
  const unsigned __int128 rest = at % ticksPerSecond;
  return {static_cast<int64_t>(at / ticksPerSecond),
          static_cast<uint32_t>((rest << kFractionBits) / ticksPerSecond)};
}

void BandLimitedChip::fire(int32_t source) {
  Clock& k = clocks_[source];
  const int64_t index = k.index;
  const float frac = k.frac;
  if (source < kNoise) {
    channels_[source].toneHigh = !channels_[source].toneHigh;
    k.advance();
    update(source, index, frac);
  } else if (source == kNoise) {
    k.advance();
    if (chipmodel::shiftNoise(noiseShift_)) {
      noiseHigh_ = !noiseHigh_;
      for (int32_t i = 0; i < 3; ++i) {
        if (!channels_[i].noiseOpen) update(i, index, frac);
      }
    }
  } else if (source == kEnvelope) {
    if (++envelopeStep_ == 2 * levels_.steps) {  // past the first pass: the repeating phases
      envelopeStep_ = 0;
      envelopeRepeat_ = 1;
    }
    k.advance();
    for (int32_t i = 0; i < 3; ++i) {
      if (channels_[i].envelopeMode) update(i, index, frac);
    }
  } else if (source == kBuzzer) {
    k.advance();
    if (!buzzerActive_) return;  // the timer runs on, silent
    // The envelope starts its shape again at the tick itself: its clock
    // counts from the tick's time (k.rem / k.den past index before advancing,
    // the same rem), taken to 1 / 2^32 of a sample.
    envelopeShape_ = buzzerShape_;
    registers_[13] = buzzerShape_;
    envelopeStep_ = 0;
    envelopeRepeat_ = 0;
    Clock& e = clocks_[kEnvelope];
    const uint64_t n = envelopeStepNum();
    if (n > 0 && clock_ > 0) {
      const uint64_t tickRem = k.rem >= k.part ? k.rem - k.part : k.rem + k.den - k.part;
      const auto tickFraction =
          static_cast<uint32_t>((static_cast<unsigned __int128>(tickRem) << kFractionBits) / k.den);
      e.setPeriod(n, static_cast<uint64_t>(clock_) * static_cast<uint64_t>(levels_.steps));
      e.start(index, tickFraction);
    } else {
      e.stop();
      e.num = 0;
    }
    for (int32_t i = 0; i < 3; ++i) {
      if (channels_[i].envelopeMode) update(i, index, frac);
    }
  } else if (source < kSinusSid) {
    const int32_t i = source - kSid;
    channels_[i].sidSounding = !channels_[i].sidSounding;
    k.advance();
    if (channels_[i].sidActive) update(i, index, frac);
  } else if (source < kDrum) {
    const int32_t i = source - kSinusSid;
    channels_[i].sinusStep = (channels_[i].sinusStep + 1) % chipmodel::kSinusSteps;
    k.advance();
    if (channels_[i].sinusActive) update(i, index, frac);
  } else {
    const int32_t i = source - kDrum;
    Channel& c = channels_[i];
    k.advance();
    if (++c.drumPos >= c.drumLength) {
      // After the last byte its level stays, in fixed volume with open gates.
      c.drumPos = c.drumLength - 1;
      c.fixedLevel = static_cast<float>(chipmodel::kDrumLevels.level[c.drumData[c.drumPos]]);
      c.envelopeMode = false;
      c.toneOpen = true;
      c.noiseOpen = true;
      c.drumActive = false;
      k.stop();
      k.num = 0;
    } else {
      c.fixedLevel = static_cast<float>(chipmodel::kDrumLevels.level[c.drumData[c.drumPos]]);
    }
    update(i, index, frac);
  }
}

void BandLimitedChip::settle() {
  catchUpNoise();
  holdDrumChannels();
  for (int32_t i = 0; i < 3; ++i) {
    Channel& c = channels_[i];
    c.output = levelOf(c);
    signals_[i].settle(c.output);
  }
  dirty_ = false;
}

void BandLimitedChip::renderByClock(int64_t end) {
  catchUpNoise();
  // Events in time order: the earliest clock's next event, until the end
  // of the block (a clock that is not running never is the earliest).
  const uint64_t endKey = static_cast<uint64_t>(end) << kKeyBits;
  // The clocks that may fire: those running, and the envelope, which the
  // sync-buzzer may start.
  int32_t sources[kSources];
  int32_t active = 0;
  for (int32_t s = 0; s < kSources; ++s) {
    if (clocks_[s].running || s == kEnvelope) sources[active++] = s;
  }
  for (;;) {
    int32_t best = -1;
    uint64_t bestKey = endKey;
    for (int32_t a = 0; a < active; ++a) {
      const uint64_t key = clocks_[sources[a]].key;
      best = key < bestKey ? sources[a] : best;
      bestKey = key < bestKey ? key : bestKey;
    }
    if (best < 0) break;
    fire(best);
  }
}

bool BandLimitedChip::fitsList(const Clock& k, int64_t end) const {
  if (!k.running || k.index >= end) return true;
  if (k.num == 0) return false;
  // Events at index + (rem + j num) / den for j = 0, 1, ...: fewer than the
  // capacity (less one for the end mark) when (end - index) den - rem <=
  // (capacity - 1) num.
  const unsigned __int128 span = static_cast<unsigned __int128>(end - k.index) * k.den - k.rem;
  return span <= static_cast<unsigned __int128>(kListCapacity - 1) * k.num;
}

void BandLimitedChip::advanceEnvelope(uint64_t steps) {
  const uint64_t pass = 2 * static_cast<uint64_t>(levels_.steps);
  const uint64_t at = static_cast<uint64_t>(envelopeStep_) + steps;
  if (envelopeRepeat_ == 0 && at >= pass) {
    envelopeRepeat_ = 1;
    envelopeStep_ = static_cast<int32_t>((at - pass) % pass);
  } else {
    envelopeStep_ = static_cast<int32_t>(envelopeRepeat_ ? at % pass : at);
  }
}

namespace {

// As forEachEvent, until event returns false: the clock is then past that
// event.
template <typename Clock, typename Event>
inline void forEachEventWhile(Clock& k, int32_t source, int64_t blockStart, int64_t end, Event event) {
  if (!k.running) return;
  int64_t index = k.index;
  uint64_t rem = k.rem;
  const uint64_t whole = k.whole;
  const uint64_t part = k.part;
  const uint64_t den = k.den;
  const uint64_t reciprocal = k.reciprocal;
  while (index < end) {
    const uint64_t bits = static_cast<uint64_t>((static_cast<unsigned __int128>(rem) * reciprocal) >> 40);
    const uint64_t key = (static_cast<uint64_t>(index - blockStart) << (24 + kSourceBits)) | (bits << kSourceBits) |
                         static_cast<uint64_t>(source);
    index += static_cast<int64_t>(whole);
    rem += part;
    const bool carry = rem >= den;
    rem -= carry ? den : 0;
    index += carry;
    if (!event(key)) break;
  }
  k.index = index;
  k.rem = rem;
  k.setKey();
}

// Calls event(key) for each of clock k's events before sample end, the key
// as a list holds it, and moves the clock past them. The clock's own key
// is only set at the end.
template <typename Clock, typename Event>
inline void forEachEvent(Clock& k, int32_t source, int64_t blockStart, int64_t end, Event event) {
  forEachEventWhile(k, source, blockStart, end, [&](uint64_t key) {
    event(key);
    return true;
  });
}
}  // namespace

namespace {

// One channel's events for a span, merged: its tone edges and noise toggles
// (the gate, high where both are high or held open) and its amplitude
// changes (envelope steps or the owning voice's ticks), each list sorted by
// key and ended by kNever.
struct ChannelMerge {
  const uint64_t* tone;
  const uint64_t* noise;
  const uint64_t* changes;
  const float* changeLevels;
  bool toneOpen;
  bool noiseOpen;
  bool toneHigh;
  bool noiseHigh;
  float level;   // the amplitude
  float output;  // the level heard: the amplitude where the gate is high, else 0

  // Writes the keys where the gate changes to gate (ended by kNever), without
  // a branch per edge: both lists' next keys are compared, the earlier one
  // moves on, and the key is kept where the gate moved.
  // Locals throughout, so that the compiler keeps the loops' state in
  // registers.
  void listGate(uint64_t* gate) {
    const uint64_t* t = tone;
    const uint64_t* n = noise;
    bool th = toneHigh;
    bool nh = noiseHigh;
    const bool to = toneOpen;
    const bool no = noiseOpen;
    bool high = (th || to) && (nh || no);
    for (;;) {
      const uint64_t tk = *t;
      const uint64_t nk = *n;
      const bool isTone = tk < nk;
      // By mask and bitwise operators, not conditionals the compiler makes
      // jumps of: the two lists take turns at random, and each mispredicted
      // jump costs more than the whole step.
      const uint64_t key = nk ^ ((tk ^ nk) & (uint64_t{0} - isTone));
      if (key == ~uint64_t{0}) break;
      th ^= isTone;
      nh ^= !isTone;
      t += isTone;
      n += !isTone;
      const bool now = (th | to) & (nh | no);
      *gate = key;
      gate += now != high;
      high = now;
    }
    *gate = ~uint64_t{0};
    tone = t;
    noise = n;
    toneHigh = th;
    noiseHigh = nh;
  }

  // The level's changes from the gate's and the amplitude's: amplitude
  // changes while the gate is low are passed over in a tight loop (only the
  // last one counts), those while it is high each make a step. Returns the
  // end of the steps written.
  ListStep* walk(const uint64_t* gate, bool high, ListStep* step) {
    const uint64_t* const first = changes;
    const uint64_t* a = changes;
    const float* levels = changeLevels;
    float amplitude = level;
    float out = output;
    for (;;) {
      const uint64_t edge = *gate;
      if (high) {
        for (; *a < edge; ++a) {
          amplitude = levels[a - first];
          step->key = *a;
          step->delta = amplitude - out;
          step->level = amplitude;
          step += amplitude != out;
          out = amplitude;
        }
      } else {
        const uint64_t* const from = a;
        while (a[kAmplitudeEnd - 1] < edge) a += kAmplitudeEnd;
        while (*a < edge) ++a;
        if (a != from) amplitude = levels[a - first - 1];
      }
      if (edge == ~uint64_t{0}) break;
      high = !high;
      const float now = high ? amplitude : 0.0f;
      step->key = edge;
      step->delta = now - out;
      step->level = now;
      step += now != out;
      out = now;
      ++gate;
    }
    changes = a;
    changeLevels = levels + (a - first);
    level = amplitude;
    output = out;
    return step;
  }
};

}  // namespace

// A channel's level is its amplitude (the envelope, a fixed volume or the
// voice that owns it) where its tone and noise gates are both high, and the
// gates and the amplitude of one channel change only through its own clocks
// and the shared noise and envelope. So instead of taking all clocks' events
// in one time order (a search for the earliest clock and a jump on its kind
// per event), each clock lists its events for a span of the block in a
// tight loop, and each channel merges its three lists (tone edges, noise
// toggles, amplitude changes) without a branch per event, the three
// channels side by side. Equal times keep the order of the sources, as in
// renderByClock, so the levels and steps are the same.
bool BandLimitedChip::renderByChannel(int64_t end) {
  if (buzzerActive_ && clocks_[kBuzzer].running) return false;  // its ticks restart the envelope
  // The whole block in one span when its events fit the lists, as music's
  // mostly do: each span costs a set-up over all clocks and channels.
  if (end - now_ > kListSpan && renderSpan(end)) return true;
  for (int64_t from = now_; from < end; from += kListSpan) {
    if (!renderSpan(std::min(end, from + kListSpan))) return false;
  }
  return true;
}

BandLimitedChip::Lists& BandLimitedChip::threadLists() {
  // Not cleared: only what a span writes is read.
  thread_local std::unique_ptr<Lists> lists;
  if (!lists) lists.reset(new Lists);
  return *lists;
}

bool BandLimitedChip::renderSpan(int64_t end) {
  Lists& lists = threadLists();
  enum class Amplitude { kFixed, kEnvelope, kVoice };
  Amplitude amplitude[3];
  float startLevel[3];  // the amplitude as the span starts
  int32_t voice[3] = {-1, -1, -1};
  bool merged[3];
  bool noiseUsed = false;
  bool envelopeUsed = false;
  for (int32_t i = 0; i < 3; ++i) {
    const Channel& c = channels_[i];
    const chipmodel::VoiceOwner owner = chipmodel::voiceOwner(c.sidActive, c.sinusActive, c.drumActive);
    if (owner != chipmodel::VoiceOwner::kDrum && clocks_[kDrum + i].running) return false;
    amplitude[i] = Amplitude::kVoice;
    switch (owner) {
      case chipmodel::VoiceOwner::kSid:
        voice[i] = kSid + i;
        startLevel[i] = levels_.fixed[c.sidSounding ? c.sidVolume : 0];
        break;
      case chipmodel::VoiceOwner::kSinusSid:
        voice[i] = kSinusSid + i;
        startLevel[i] = sinusLevel(c);
        break;
      case chipmodel::VoiceOwner::kDrum:
        if (!c.toneOpen || !c.noiseOpen) return false;
        voice[i] = kDrum + i;
        startLevel[i] = static_cast<float>(chipmodel::kDrumLevels.level[c.drumData[c.drumPos]]);
        break;
      case chipmodel::VoiceOwner::kRegisters:
        amplitude[i] = c.envelopeMode ? Amplitude::kEnvelope : Amplitude::kFixed;
        startLevel[i] = c.envelopeMode ? envelopeLevelNow() : c.fixedLevel;
        break;
    }
    // A fixed volume 0 stays silent whatever its gates do.
    merged[i] = amplitude[i] != Amplitude::kFixed || startLevel[i] != 0;
    noiseUsed = noiseUsed || (merged[i] && !c.noiseOpen);
    envelopeUsed = envelopeUsed || amplitude[i] == Amplitude::kEnvelope;
    if (merged[i] && !c.toneOpen && !fitsList(clocks_[kTone + i], end)) return false;
    if (voice[i] >= 0 && !fitsList(clocks_[voice[i]], end)) return false;
  }
  if ((noiseUsed && !fitsList(clocks_[kNoise], end)) || (envelopeUsed && !fitsList(clocks_[kEnvelope], end))) {
    return false;
  }

  // The shared lists.
  if (noiseUsed) catchUpNoise();
  const bool noiseStart = noiseHigh_;
  if (noiseUsed) {
    uint64_t* out = lists.noise;
    forEachEvent(clocks_[kNoise], kNoise, now_, end, [&](uint64_t key) {
      *out = key;
      out += chipmodel::shiftNoise(noiseShift_);
    });
    *out = kNever;
    if ((out - lists.noise) & 1) noiseHigh_ = !noiseHigh_;
  } else {
    noiseOwed_ += clocks_[kNoise].skipBefore(end);
  }
  if (envelopeUsed) {
    uint64_t* out = lists.envelope;
    forEachEvent(clocks_[kEnvelope], kEnvelope, now_, end, [&](uint64_t key) { *out++ = key; });
    // Each step takes the shape's next level, the first pass and then the
    // repeating one: the levels are runs of the shape's table, copied.
    const int32_t pass = 2 * levels_.steps;
    const float* shape = envelopeLevels_ + chipmodel::kEnvelopePhases * levels_.steps * envelopeShape_;
    int32_t step = envelopeStep_;
    int32_t repeat = envelopeRepeat_;
    float* level = lists.envelopeLevel;
    for (int64_t left = out - lists.envelope; left > 0;) {
      int32_t first = step + 1;
      if (first == pass) {  // past the first pass: the repeating phases
        first = 0;
        repeat = 1;
      }
      const int32_t run = static_cast<int32_t>(std::min<int64_t>(left, pass - first));
      std::copy_n(shape + pass * repeat + first, run, level);
      level += run;
      left -= run;
      step = first + run - 1;
    }
    envelopeStep_ = step;
    envelopeRepeat_ = repeat;
    std::fill_n(out, kAmplitudeEnd, kNever);
  } else {
    advanceEnvelope(clocks_[kEnvelope].skipBefore(end));
  }
  clocks_[kBuzzer].skipBefore(end);  // silent ticks

  // Each channel's own lists.
  ChannelMerge merges[3];
  for (int32_t i = 0; i < 3; ++i) {
    Channel& c = channels_[i];
    // The voices' timers that do not own the channel run on.
    if (voice[i] != kSid + i && clocks_[kSid + i].skipBefore(end) & 1) c.sidSounding = !c.sidSounding;
    if (voice[i] != kSinusSid + i) {
      c.sinusStep = static_cast<int32_t>((c.sinusStep + clocks_[kSinusSid + i].skipBefore(end)) %
                                         chipmodel::kSinusSteps);
    }
    if (!merged[i] || c.toneOpen) {
      if (clocks_[kTone + i].skipBefore(end) & 1) c.toneHigh = !c.toneHigh;
    }
    ChannelMerge& m = merges[i];
    m = {kNoEvents, kNoEvents, kNoAmplitudes, kNoLevels, c.toneOpen, c.noiseOpen, c.toneHigh, noiseStart,
         startLevel[i], c.output};
    if (!merged[i]) continue;
    if (!c.toneOpen) {
      uint64_t* out = lists.tone[i];
      forEachEvent(clocks_[kTone + i], kTone + i, now_, end, [&](uint64_t key) { *out++ = key; });
      *out = kNever;
      m.tone = lists.tone[i];
    }
    if (!c.noiseOpen) m.noise = lists.noise;
    if (amplitude[i] == Amplitude::kEnvelope) {
      m.changes = lists.envelope;
      m.changeLevels = lists.envelopeLevel;
    } else if (voice[i] >= 0) {
      uint64_t* out = lists.voice[i];
      float* level = lists.voiceLevel[i];
      Clock& k = clocks_[voice[i]];
      if (voice[i] == kSid + i) {
        forEachEvent(k, voice[i], now_, end, [&](uint64_t key) {
          c.sidSounding = !c.sidSounding;
          *out++ = key;
          *level++ = levels_.fixed[c.sidSounding ? c.sidVolume : 0];
        });
      } else if (voice[i] == kSinusSid + i) {
        forEachEvent(k, voice[i], now_, end, [&](uint64_t key) {
          c.sinusStep = (c.sinusStep + 1) % chipmodel::kSinusSteps;
          *out++ = key;
          *level++ = sinusLevel(c);
        });
      } else {
        const uint8_t* data = c.drumData;
        const uint32_t length = c.drumLength;
        uint32_t pos = c.drumPos;
        bool ended = false;
        forEachEventWhile(k, voice[i], now_, end, [&](uint64_t key) {
          if (++pos >= length) {
            ended = true;
            return false;
          }
          *out++ = key;
          *level++ = static_cast<float>(chipmodel::kDrumLevels.level[data[pos]]);
          return true;
        });
        if (ended) {
          // After the last byte its level stays, in fixed volume with open
          // gates (which the drum held open already): no change.
          pos = length - 1;
          c.envelopeMode = false;
          c.drumActive = false;
          k.stop();
          k.num = 0;
        }
        if (pos != c.drumPos || ended) {
          c.drumPos = pos;
          c.fixedLevel = static_cast<float>(chipmodel::kDrumLevels.level[data[pos]]);
        }
      }
      std::fill_n(out, kAmplitudeEnd, kNever);
      m.changes = lists.voice[i];
      m.changeLevels = lists.voiceLevel[i];
    }
  }

  ListStep* stepEnd[3];
  for (int32_t i = 0; i < 3; ++i) {
    ChannelMerge& m = merges[i];
    const bool high = (m.toneHigh || m.toneOpen) && (m.noiseHigh || m.noiseOpen);
    m.listGate(lists.gate);
    stepEnd[i] = m.walk(lists.gate, high, lists.steps[i]);
  }
  for (int32_t i = 0; i < 3; ++i) {
    Channel& c = channels_[i];
    const ChannelMerge& m = merges[i];
    c.toneHigh = m.toneHigh;
    c.output = m.output;
    signals_[i].addChanges(lists.steps[i], static_cast<int32_t>(stepEnd[i] - lists.steps[i]));
  }
  if (trace_) {
    // In time order across the channels, equal times in the order of their
    // sources and then channels, as renderByClock makes them.
    std::vector<std::pair<uint64_t, LevelEdge>> traced;
    for (int32_t i = 0; i < 3; ++i) {
      for (const ListStep* s = lists.steps[i]; s < stepEnd[i]; ++s) {
        const int32_t sample = static_cast<int32_t>(s->key >> (kKeyBits + kSourceBits));
        const float frac = static_cast<float>((s->key >> kSourceBits) & kFractionMask) * (1.0f / (1 << kKeyBits));
        traced.push_back({s->key, {i, static_cast<double>(now_ + sample) + frac, s->level}});
      }
    }
    std::stable_sort(traced.begin(), traced.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& t : traced) trace_->push_back(t.second);
  }
  return true;
}

void BandLimitedChip::render(float* left, float* right, int32_t count) {
  for (int32_t done = 0; done < count;) {
    const int32_t n = count - done < kBlock ? count - done : kBlock;
    if (dirty_) flushWrites();
    const bool noiseWanted = noiseHeard();
    // A SID or sinus-SID writes its channel's volume register as it plays.
    for (Channel& c : channels_) {
      c.sidWrote = c.sidWrote || c.sidActive;
      c.sinusWrote = c.sinusWrote || (c.sinusActive && !c.sidActive);
    }
    const int64_t end = now_ + n;
    // A tone or the noise that no channel hears (its gate held open, or the
    // channel at a fixed volume of 0) moves past the block's events at
    // once: they would change no level. Songs leave unused periods at 0,
    // where these clocks tick several times a sample. Only a write closes a
    // gate or gives a silent channel a level, and writes fall between render
    // calls.
    for (int32_t i = 0; i < 3; ++i) {
      Channel& c = channels_[i];
      if ((c.toneOpen || silentByVolume(c)) && clocks_[kTone + i].skipBefore(end) & 1) c.toneHigh = !c.toneHigh;
    }
    // The noise register makes the shifts it owes only once a channel hears
    // it: its jump along the cycle costs a few cache misses.
    if (noiseWanted) {
      catchUpNoise();
    } else {
      noiseOwed_ += clocks_[kNoise].skipBefore(end);
    }
    if (!channelLoops_ || !renderByChannel(end)) renderByClock(end);

    float gl[3], gr[3], gm[3];
    for (int32_t i = 0; i < 3; ++i) {
      const bool heard = !(muteMask_ >> i & 1);
      gl[i] = heard ? gainLeft_[i] : 0.0f;
      gr[i] = heard ? gainRight_[i] : 0.0f;
      gm[i] = heard ? gainMono_[i] : 0.0f;
    }
    if (right) {
      BandStepBuffer::finishMix(signals_, gl, gr, kOutputOffset, left + done, right + done, n);
    } else {
      BandStepBuffer::finishMix(signals_, gm, nullptr, kOutputOffset, left + done, nullptr, n);
    }
    now_ = end;
    fraction_ = 0;
    done += n;
  }
}

void BandLimitedChip::skip(int64_t samples) {
  if (samples <= 0) return;
  if (dirty_) holdDrumChannels();
  catchUpNoise();
  for (Channel& c : channels_) {
    c.sidWrote = c.sidWrote || c.sidActive;
    c.sinusWrote = c.sinusWrote || (c.sinusActive && !c.sidActive);
  }
  const int64_t end = now_ + samples;
  silent_ = true;
  for (int32_t i = 0; i < 3; ++i) {
    Channel& c = channels_[i];
    if (clocks_[kTone + i].skipBefore(end) & 1) c.toneHigh = !c.toneHigh;
    if (clocks_[kSid + i].skipBefore(end) & 1) c.sidSounding = !c.sidSounding;
    c.sinusStep = static_cast<int32_t>((c.sinusStep + clocks_[kSinusSid + i].skipBefore(end)) %
                                       chipmodel::kSinusSteps);
    const uint64_t bytes = clocks_[kDrum + i].skipBefore(end);
    if (bytes > 0) {
      if (bytes >= c.drumLength - c.drumPos) {
        // Its last byte came and went: the drum ends as fire() ends it.
        c.drumPos = c.drumLength - 1;
        clocks_[kDrum + i].stop();
        clocks_[kDrum + i].num = 0;
        c.drumActive = false;
        c.fixedLevel = static_cast<float>(chipmodel::kDrumLevels.level[c.drumData[c.drumPos]]);
        c.envelopeMode = false;
        c.toneOpen = true;
        c.noiseOpen = true;
      } else {
        c.drumPos += static_cast<uint32_t>(bytes);
        c.fixedLevel = static_cast<float>(chipmodel::kDrumLevels.level[c.drumData[c.drumPos]]);
      }
    }
  }
  if (chipmodel::advanceNoise(noiseShift_, clocks_[kNoise].skipBefore(end))) noiseHigh_ = !noiseHigh_;
  if (buzzerActive_ && clocks_[kBuzzer].running) {
    // Each tick restarts the envelope: the two clocks in time order.
    const uint64_t endKey = static_cast<uint64_t>(end) << kKeyBits;
    for (;;) {
      const uint64_t envelopeKey = clocks_[kEnvelope].key;
      const uint64_t buzzerKey = clocks_[kBuzzer].key;
      if (envelopeKey >= endKey && buzzerKey >= endKey) break;
      fire(envelopeKey < buzzerKey ? kEnvelope : kBuzzer);
    }
  } else {
    clocks_[kBuzzer].skipBefore(end);
    advanceEnvelope(clocks_[kEnvelope].skipBefore(end));
  }
  silent_ = false;
  now_ = end;
  fraction_ = 0;
  settle();
}
