#include "chip/bandlimited_chip.h"

#include "chip/chip_tables.h"
#include "chip/ym2149.h"

namespace {

constexpr float kOutputOffset = -16384.0f;

}  // namespace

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

void BandLimitedChip::Clock::start(int64_t now) {
  place(now, num);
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

void BandLimitedChip::Clock::pause(int64_t now) {
  if (!running) return;
  left = static_cast<unsigned __int128>(index - now) * den + rem;
  running = false;
  paused = true;
  key = kNever;
}

void BandLimitedChip::Clock::resume(int64_t now) {
  if (!paused) return;
  place(now, left);
  running = true;
  paused = false;
}

void BandLimitedChip::Clock::changePeriod(int64_t now, uint64_t n, uint64_t d) {
  if (n == num && d == den) return;
  if (num == 0 || (!running && !paused)) {
    setPeriod(n, d);
    return;
  }
  const unsigned __int128 remaining =
      running ? static_cast<unsigned __int128>(index - now) * den + rem : left;
  const unsigned __int128 scaled = remaining * n / num;
  setPeriod(n, d);
  if (running) {
    place(now, scaled);
  } else {
    left = scaled;
  }
}

BandLimitedChip::BandLimitedChip(uint32_t clockHz, int32_t sampleRateHz)
    : clock_(clockHz), rate_(sampleRateHz > 0 ? sampleRateHz : 44100) {
  for (int s = 0; s < 16; ++s) {
    for (int p = 0; p < 4; ++p) {
      const int a = kEnvelopeShapes[s][p][0];
      const int b = kEnvelopeShapes[s][p][1];
      for (int k = 0; k < 16; ++k) {
        envelopeData_[64 * s + 16 * p + k] = static_cast<uint8_t>(15 * a + k * (b - a));
      }
    }
  }
  for (Channel& c : channels_) c.toneHigh = false;  // the phase starts at 0: low
  reset();
}

void BandLimitedChip::setClock(uint32_t hz) { clock_ = hz; }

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
    k.changePeriod(now_, n, clock_);
  } else {
    k.setPeriod(n, clock_);
    k.start(now_);
  }
}

void BandLimitedChip::updateTone(int32_t i) {
  Channel& c = channels_[i];
  Clock& k = clocks_[kTone + i];
  const uint64_t period = static_cast<uint64_t>((registers_[2 * i + 1] & 15) * 256 + registers_[2 * i]);
  if (period <= 5 || clock_ == 0) {
    // The gate is held open, and starts high when the tone runs again.
    k.stop();
    k.num = 0;
    c.toneHigh = true;
    return;
  }
  // One edge every 8 periods of the clock: a square wave of clock / (16 period).
  runChipClock(k, 8 * period);
}

void BandLimitedChip::updateNoise() {
  Clock& k = clocks_[kNoise];
  const uint64_t period = static_cast<uint64_t>(registers_[6] & 31);
  if (period < 3 || clock_ == 0) {
    k.stop();
    k.num = 0;
    noiseHigh_ = true;
    return;
  }
  runChipClock(k, 16 * period);
}

void BandLimitedChip::updateEnvelopePeriod() {
  Clock& k = clocks_[kEnvelope];
  const uint64_t period = static_cast<uint64_t>(registers_[12] * 256 + registers_[11]);
  if (period == 0 || clock_ == 0) {
    k.pause(now_);  // frozen on its step, as the phase stands still
    return;
  }
  // 32 steps of 16 periods: one pass of a phase (16 steps) lasts 256 periods.
  const uint64_t n = chipPeriod(16 * period * static_cast<uint64_t>(rate_));
  if (k.running || k.paused) {
    k.changePeriod(now_, n, clock_);
    k.resume(now_);
  } else {
    k.setPeriod(n, clock_);
    k.start(now_);
  }
}

void BandLimitedChip::restartEnvelope(int32_t shape) {
  envelopeShape_ = shape & 15;
  envelopeStep_ = 0;
  envelopeRepeat_ = 0;
  Clock& k = clocks_[kEnvelope];
  const uint64_t period = static_cast<uint64_t>(registers_[12] * 256 + registers_[11]);
  if (period == 0 || clock_ == 0) {
    // Frozen on the first step; a later period starts a whole step from then.
    k.stop();
    k.num = 0;
    return;
  }
  k.setPeriod(chipPeriod(16 * period * static_cast<uint64_t>(rate_)), clock_);
  k.start(now_);
}

int32_t BandLimitedChip::envelopeLevelNow() const {
  return kVolumeTable[envelopeData_[64 * envelopeShape_ + 32 * envelopeRepeat_ + envelopeStep_]];
}

void BandLimitedChip::writeRegister(int32_t reg, int32_t value) {
  switch (reg) {
    case 0: case 2: case 4:
      registers_[reg] = value & 0xFF;
      updateTone(reg / 2);
      break;
    case 1: case 3: case 5:
      registers_[reg] = value & 0x0F;
      updateTone(reg / 2);
      break;
    case 6:
      registers_[6] = value & 0x1F;
      updateNoise();
      break;
    case 7:
      registers_[7] = value & 0xFF;
      for (int i = 0; i < 3; ++i) {
        channels_[i].toneOpen = ((value >> i) & 1) != 0;
        channels_[i].noiseOpen = ((value >> (3 + i)) & 1) != 0;
      }
      break;
    case 8: case 9: case 10: {
      Channel& c = channels_[reg - 8];
      registers_[reg] = value & 0x1F;
      c.fixedLevel = kVolumeTable[value & 15];
      c.envelopeMode = (value & 0x10) != 0;
      break;
    }
    case 11: case 12:
      registers_[reg] = value & 0xFF;
      updateEnvelopePeriod();
      break;
    case 13:
      registers_[13] = value & 0x0F;
      restartEnvelope(value & 15);
      break;
    default:
      return;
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
  for (int i = 0; i < 3; ++i) stopSid(i);
}

void BandLimitedChip::pauseDrumFor(int32_t i) {
  if (channels_[i].drumActive) clocks_[kDrum + i].pause(now_);
}

void BandLimitedChip::resumeDrumIfFree(int32_t i) {
  const Channel& c = channels_[i];
  if (c.drumActive && !c.sidActive && !c.sinusActive) clocks_[kDrum + i].resume(now_);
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
    k.setPeriod(static_cast<uint64_t>(rate_), static_cast<uint64_t>(speedHz));
    k.start(now_);
    if (c.sidActive || c.sinusActive) k.pause(now_);
  }
  dirty_ = true;
}

bool BandLimitedChip::runTimerClock(Clock& k, uint32_t frequencyHz) {
  if (frequencyHz == 0) {
    k.stop();
    return false;
  }
  if (k.num == 0) {
    k.setPeriod(static_cast<uint64_t>(rate_), frequencyHz);
    k.start(now_);
    return true;
  }
  k.changePeriod(now_, static_cast<uint64_t>(rate_), frequencyHz);
  k.resume(now_);
  return false;
}

void BandLimitedChip::startSid(int32_t i, uint32_t frequencyHz, int32_t volume) {
  if (i < 0 || i > 2) return;
  Channel& c = channels_[i];
  Clock& k = clocks_[kSid + i];
  c.sidVolume = volume & 15;
  c.sidActive = true;
  // The volume toggles at every timer tick; the voice keeps its phase.
  if (runTimerClock(k, frequencyHz)) c.sidSounding = true;
  c.sidFrequency = frequencyHz;
  pauseDrumFor(i);
  dirty_ = true;
}

void BandLimitedChip::stopSid(int32_t i) {
  if (i < 0 || i > 2) return;
  Channel& c = channels_[i];
  if (c.sidActive) clocks_[kSid + i].pause(now_);
  if (c.sinusActive) clocks_[kSinusSid + i].pause(now_);
  c.sidActive = false;
  c.sinusActive = false;
  resumeDrumIfFree(i);
  dirty_ = true;
}

void BandLimitedChip::startSinusSid(int32_t i, uint32_t frequencyHz, int32_t volume) {
  if (!sinusSidOn_ || i < 0 || i > 2) return;
  Channel& c = channels_[i];
  Clock& k = clocks_[kSinusSid + i];
  c.sinusVolume = volume & 15;
  c.sinusActive = true;
  // One step of the sine per timer tick.
  runTimerClock(k, frequencyHz);
  c.sinusFrequency = frequencyHz;
  pauseDrumFor(i);
  dirty_ = true;
}

void BandLimitedChip::startSyncBuzzer(uint32_t frequencyHz, int32_t shape) {
  buzzerShape_ = shape & 15;
  buzzerActive_ = true;
  if (!syncBuzzerOn_) return;
  Clock& k = clocks_[kBuzzer];
  runTimerClock(k, frequencyHz);
  buzzerFrequency_ = frequencyHz;
}

void BandLimitedChip::stopSyncBuzzer() {
  buzzerActive_ = false;
  clocks_[kBuzzer].pause(now_);
}

void BandLimitedChip::setExtraVoices(bool sinusSid, bool syncBuzzer) {
  sinusSidOn_ = sinusSid;
  syncBuzzerOn_ = syncBuzzer;
  if (!sinusSidOn_) {
    for (int i = 0; i < 3; ++i) {
      if (channels_[i].sinusActive) {
        channels_[i].sinusActive = false;
        clocks_[kSinusSid + i].pause(now_);
        resumeDrumIfFree(i);
      }
    }
  }
  if (!syncBuzzerOn_) clocks_[kBuzzer].pause(now_);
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

int32_t BandLimitedChip::levelOf(const Channel& c) const {
  // A SID voice writes the volume register, a sinus-SID follows its sine; a
  // drum under either waits, otherwise it holds the gates open.
  int32_t level;
  bool drumHolds = false;
  if (c.sidActive) {
    level = kVolumeTable[c.sidSounding ? c.sidVolume : 0];
  } else if (c.sinusActive) {
    level = kVolumeTable[c.sinusVolume] * kSinus.step[c.sinusStep] >> 8;
  } else if (c.drumActive) {
    level = kDrumLevels.level[c.drumData[c.drumPos]];
    drumHolds = true;
  } else {
    level = c.envelopeMode ? envelopeLevelNow() : c.fixedLevel;
  }
  const bool tone = c.toneHigh || c.toneOpen || drumHolds;
  const bool noise = noiseHigh_ || c.noiseOpen || drumHolds;
  return tone && noise ? level : 0;
}

void BandLimitedChip::update(int32_t i, int64_t index, float frac) {
  Channel& c = channels_[i];
  const int32_t level = levelOf(c);
  const int32_t delta = level - c.output;
  if (delta == 0) return;
  c.output = level;
  signals_[i].add(static_cast<int32_t>(index - now_), frac, static_cast<float>(delta));
}

void BandLimitedChip::updateAll(int64_t index, float frac) {
  for (int32_t i = 0; i < 3; ++i) update(i, index, frac);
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
    // The gate toggles on every shift whose feedback bit is 0.
    const uint32_t feedback = (noiseShift_ ^ (noiseShift_ >> 2)) & 1;
    noiseShift_ = (noiseShift_ >> 1) | (feedback << 16);
    k.advance();
    if (feedback == 0) {
      noiseHigh_ = !noiseHigh_;
      for (int32_t i = 0; i < 3; ++i) {
        if (!channels_[i].noiseOpen) update(i, index, frac);
      }
    }
  } else if (source == kEnvelope) {
    if (++envelopeStep_ == 32) {
      envelopeStep_ = 0;
      envelopeRepeat_ = 1;
    }
    k.advance();
    for (int32_t i = 0; i < 3; ++i) {
      if (channels_[i].envelopeMode) update(i, index, frac);
    }
  } else if (source == kBuzzer) {
    // The envelope starts its shape again at the tick itself: its clock
    // counts from the tick's time, over the clock times the timer frequency.
    envelopeShape_ = buzzerShape_;
    registers_[13] = buzzerShape_;
    envelopeStep_ = 0;
    envelopeRepeat_ = 0;
    Clock& e = clocks_[kEnvelope];
    const uint64_t period = static_cast<uint64_t>(registers_[12] * 256 + registers_[11]);
    if (period > 0 && clock_ > 0) {
      e.setPeriod(chipPeriod(16 * period * static_cast<uint64_t>(rate_)) * k.den,
                  static_cast<uint64_t>(clock_) * k.den);
      e.place(index, static_cast<unsigned __int128>(k.rem) * clock_ + e.num);
      e.running = true;
      e.paused = false;
    } else {
      e.stop();
      e.num = 0;
    }
    k.advance();
    for (int32_t i = 0; i < 3; ++i) {
      if (channels_[i].envelopeMode) update(i, index, frac);
    }
  } else if (source < kSinusSid) {
    const int32_t i = source - kSid;
    channels_[i].sidSounding = !channels_[i].sidSounding;
    k.advance();
    update(i, index, frac);
  } else if (source < kDrum) {
    const int32_t i = source - kSinusSid;
    channels_[i].sinusStep = (channels_[i].sinusStep + 1) % kSinusSteps;
    k.advance();
    update(i, index, frac);
  } else {
    const int32_t i = source - kDrum;
    Channel& c = channels_[i];
    k.advance();
    if (++c.drumPos >= c.drumLength) {
      // After the last byte its level stays, in fixed volume with open gates.
      c.drumPos = c.drumLength - 1;
      c.fixedLevel = kDrumLevels.level[c.drumData[c.drumPos]];
      c.envelopeMode = false;
      c.toneOpen = true;
      c.noiseOpen = true;
      c.drumActive = false;
      k.stop();
      k.num = 0;
    }
    update(i, index, frac);
  }
}

void BandLimitedChip::settle() {
  for (int32_t i = 0; i < 3; ++i) {
    Channel& c = channels_[i];
    c.output = levelOf(c);
    signals_[i].settle(static_cast<float>(c.output));
  }
  dirty_ = false;
}

void BandLimitedChip::skip(int64_t samples) {
  float unheard[kBlock];
  while (samples > 0) {
    const int32_t n = samples < kBlock ? static_cast<int32_t>(samples) : kBlock;
    render(unheard, nullptr, n);
    samples -= n;
  }
}

void BandLimitedChip::render(float* left, float* right, int32_t count) {
  float levels[3][kBlock];
  for (int32_t done = 0; done < count;) {
    const int32_t n = count - done < kBlock ? count - done : kBlock;
    if (dirty_) {
      updateAll(now_, 0.0f);
      dirty_ = false;
    }
    const int64_t end = now_ + n;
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

    BandStepBuffer::finish3(signals_, levels, n);
    float gl[3], gr[3], gm[3];
    for (int32_t i = 0; i < 3; ++i) {
      const bool heard = !(muteMask_ >> i & 1);
      gl[i] = heard ? gainLeft_[i] : 0.0f;
      gr[i] = heard ? gainRight_[i] : 0.0f;
      gm[i] = heard ? gainMono_[i] : 0.0f;
    }
    if (right) {
      float* l = left + done;
      float* r = right + done;
      for (int32_t p = 0; p < n; ++p) {
        l[p] = gl[0] * levels[0][p] + gl[1] * levels[1][p] + gl[2] * levels[2][p] + kOutputOffset;
        r[p] = gr[0] * levels[0][p] + gr[1] * levels[1][p] + gr[2] * levels[2][p] + kOutputOffset;
      }
    } else {
      float* m = left + done;
      for (int32_t p = 0; p < n; ++p) {
        m[p] = gm[0] * levels[0][p] + gm[1] * levels[1][p] + gm[2] * levels[2][p] + kOutputOffset;
      }
    }
    now_ = end;
    done += n;
  }
}
