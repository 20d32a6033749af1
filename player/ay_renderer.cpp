#include "player/ay_renderer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kBlock = BandStepBuffer::kBlock;
// Samples after a change within which a BandStepBuffer still holds some of it.
constexpr int64_t kBeeperSettleSamples = kBlock + BandStep::kTaps;
// The largest float below 1: a fraction of 2^32 - 1 rounds up to 1 in float.
constexpr float kBelowOne = 0.99999994f;
// Both chips' level of silence; the fade ends there.
constexpr float kSilence = -16384.0f;
constexpr int64_t kMinDefaultLengthS = 1;
// The machine's frame fills the 1/50 s frame: its T-states run at 70,908 x 50
// a second, 0.04 % slower than the Spectrum's 3,546,900 (under half a sample
// by a frame's end at 44,100 Hz), so that a tune's timing flows on across
// frames instead of jumping 30 T-states at each one.
constexpr int64_t kTstatesPerSecond = int64_t{kAyFrameTstates} * kZxFrameRateHz;
// Frames run at a load to learn the tune's machine (and so the chip clock)
// before it is heard: a tune touches the chip in its INIT or its first
// interrupts. One that shows it later has its clock changed then.
constexpr int kProbeFrames = 3;

int16_t saturate(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

AyRenderer::AyRenderer(PlayState& state, DumpRenderer& chips) : state_(state), chips_(chips) {}

void AyRenderer::start(size_t subsong) {
  if (!machine_) machine_ = std::make_unique<AyMachine>();
  if (!beeper_) beeper_ = std::make_unique<BandStepBuffer>();
  select(subsong);
  powerOn();
}

void AyRenderer::select(size_t subsong) {
  subsong_ = subsong;
  probed_ = false;
}

void AyRenderer::stop() {
  machine_.reset();
  beeper_.reset();
  raw_ = {};
  writes_ = {};
  subsong_ = 0;
}

void AyRenderer::powerOn() {
  const Song* song = state_.song;
  if (!machine_ || !song || !song->ay || subsong_ >= song->ay->songs.size()) return;
  if (!probed_) {
    machine_->start(*song->ay, subsong_);
    for (int k = 0; k < kProbeFrames && machine_->kind() == AyMachineKind::kUndecided; ++k) {
      machine_->runFrame(raw_);
    }
    probedKind_ = machine_->kind();
    probed_ = true;
  }
  machine_->start(*song->ay, subsong_);
  setKind(probedKind_);
  frame_ = 0;
  pos_ = 0;
  frameEnd_ = 0;
  writes_.clear();
  next_ = nextBeeper_ = 0;
  gridBeeperHigh_ = bandBeeperHigh_ = false;
  std::fill(std::begin(written_), std::end(written_), -1);
  settleBeeper();
  runMachineFrame();
  frameHeld_ = true;
  state_.framePos = 0;
}

void AyRenderer::runMachineFrame() {
  machine_->runFrame(raw_);
  if (machine_->kind() != kind_ && machine_->kind() != AyMachineKind::kUndecided) setKind(machine_->kind());
}

void AyRenderer::setKind(AyMachineKind kind) {
  kind_ = kind;
  chips_.chip.setClock(ayChipClockHz(kind));
  chips_.bandChip.setClock(ayChipClockHz(kind));
}

int64_t AyRenderer::songFrames() const {
  const Song* song = state_.song;
  if (!song || !song->ay || subsong_ >= song->ay->songs.size()) return 0;
  const uint16_t frames = song->ay->songs[subsong_].lengthFrames;
  if (frames != 0) return frames;
  return std::max<int64_t>(options_.defaultLengthS, kMinDefaultLengthS) * kZxFrameRateHz;
}

int64_t AyRenderer::fadeFrames() const {
  const Song* song = state_.song;
  if (!song || !song->ay || subsong_ >= song->ay->songs.size()) return 0;
  return song->ay->songs[subsong_].fadeFrames;
}

int64_t AyRenderer::lengthSamples() const { return clock().start(songFrames() + fadeFrames()); }

bool AyRenderer::startFrame() {
  const int64_t total = songFrames() + fadeFrames();
  if (frame_ >= total) {
    if (state_.loopOn != 1) {
      state_.finished = 1;
      chips_.chip.reset();
      chips_.bandChip.reset();
      return false;
    }
    // Players start the song again, as a fresh load does; the chips play on.
    machine_->start(*state_.song->ay, subsong_);
    frame_ = 0;
    pos_ = 0;
  }
  if (!frameHeld_) runMachineFrame();
  frameHeld_ = false;
  const FrameClock frames = clock();
  const int64_t frameStart = frames.start(frame_);
  frameEnd_ = std::max(frameStart + 1, frames.start(frame_ + 1));
  const int64_t last = frameEnd_ - 1;
  writes_.clear();
  for (const AyRegisterWrite& w : raw_) {
    const uint64_t ticks = static_cast<uint64_t>(frame_) * kAyFrameTstates + w.tstate;
    BandLimitedChip::SampleTime at = BandLimitedChip::sampleTime(ticks, kTstatesPerSecond, state_.sampleRate);
    int64_t grid = at.sample + (at.fraction >> 31);
    // A frame of whole samples may end a little before the machine's frame.
    if (at.sample > last) at = {last, 0};
    at.sample = std::max(at.sample, frameStart);
    grid = std::clamp(grid, frameStart, last);
    // Tunes write every register every frame, most of them unchanged; the
    // I/O ports make no sound, and the band-limited beeper takes its edges
    // at their times without the chip.
    bool changes = w.reg == 13;
    if (w.reg < Ym2149Emulator::kRegisterCount && w.reg != 13) {
      const int32_t value = w.value & chipmodel::kRegisterMask[w.reg];
      changes = written_[w.reg] != value;
      written_[w.reg] = value;
    }
    writes_.push_back({at.sample, grid, at.fraction, w.reg, w.value, changes});
  }
  next_ = nextBeeper_ = 0;
  ++frame_;
  state_.framePos = static_cast<int32_t>(std::min<int64_t>(frame_, INT32_MAX));
  return true;
}

void AyRenderer::applyDue(bool band) {
  for (; next_ < writes_.size() && writeSample(writes_[next_], band) <= pos_; ++next_) {
    const TimedWrite& w = writes_[next_];
    if (w.reg == kAyBeeperRegister) {
      gridBeeperHigh_ = w.value != 0;
    } else if (w.reg < Ym2149Emulator::kRegisterCount) {
      chips_.chip.writeRegister(w.reg, w.value);
      if (band && w.sample == pos_) chips_.bandChip.advanceTo(w.fraction);
      chips_.bandChip.writeRegister(w.reg, w.value);
    }
  }
}

bool AyRenderer::beeperEdges(int64_t end, bool silent) {
  bool added = false;
  for (; nextBeeper_ < writes_.size() && writes_[nextBeeper_].sample < end; ++nextBeeper_) {
    const TimedWrite& w = writes_[nextBeeper_];
    if (w.reg != kAyBeeperRegister) continue;
    const bool high = w.value != 0;
    if (high == bandBeeperHigh_) continue;
    bandBeeperHigh_ = high;
    if (silent) continue;
    // An edge the grid clock passed (before a switch to this sound) comes now.
    const bool late = w.sample < pos_;
    const float frac = static_cast<float>(w.fraction) * (1.0f / 4294967296.0f);
    beeper_->add(static_cast<int32_t>(late ? 0 : w.sample - pos_), late ? 0.0f : std::min(frac, kBelowOne),
                 high ? kBeeperLevel : -kBeeperLevel);
    added = true;
  }
  return added;
}

size_t AyRenderer::nextStop(bool band) const {
  size_t k = next_;
  // A write that changes nothing goes in with the next one that does (or at
  // the next frame): the band-limited chip's render is not cut for it.
  if (band) {
    while (k < writes_.size() && !writes_[k].changes) ++k;
  }
  return k;
}

template <class Emit>
int64_t AyRenderer::run(int64_t count, bool band, Emit emit) {
  if (!machine_) return 0;
  int64_t done = 0;
  while (done < count) {
    if (pos_ >= frameEnd_ && !startFrame()) break;
    applyDue(band);
    int64_t end = std::min({frameEnd_, pos_ + (count - done), pos_ + kBlock});
    const size_t stop = nextStop(band);
    if (stop < writes_.size()) end = std::min(end, writeSample(writes_[stop], band));
    const int32_t n = static_cast<int32_t>(end - pos_);
    emit(done, n);
    pos_ += n;
    done += n;
  }
  return done;
}

bool AyRenderer::fading() const { return options_.fullSound() && state_.loopOn != 1 && fadeFrames() > 0; }

AyRenderer::FadeSpan AyRenderer::fadeSpan() const { return {clock().start(songFrames()), lengthSamples()}; }

float AyRenderer::fadeGain(const FadeSpan& fade, int64_t p) {
  if (p < fade.start) return 1.0f;
  if (p >= fade.end) return 0.0f;
  return static_cast<float>(fade.end - p) / static_cast<float>(fade.end - fade.start);
}

void AyRenderer::finishGrid(int16_t* out, int32_t n, int64_t from) const {
  const bool beeper = gridBeeperHigh_ && !(options_.mute & kBeeperMuteBit);
  const int32_t add = beeper ? static_cast<int32_t>(kBeeperLevel) : 0;
  const bool fade = fading();
  const FadeSpan span = fade ? fadeSpan() : FadeSpan{};
  for (int32_t k = 0; k < n; ++k) {
    float v = static_cast<float>(out[k] + add);
    if (fade) v = kSilence + (v - kSilence) * fadeGain(span, from + k);
    out[k] = saturate(static_cast<int32_t>(v < 0 ? v - 0.5f : v + 0.5f));
  }
}

void AyRenderer::finishBand(float* out, const float* beeper, int32_t n, int64_t from) const {
  if (!(options_.mute & kBeeperMuteBit)) {
    for (int32_t k = 0; k < n; ++k) out[k] += beeper[k];
  }
  if (fading()) {
    const FadeSpan span = fadeSpan();
    for (int32_t k = 0; k < n; ++k) out[k] = kSilence + (out[k] - kSilence) * fadeGain(span, from + k);
  }
}

int32_t AyRenderer::renderExact(int16_t* buffer, int32_t count) {
  const int64_t belong = run(count, false, [&](int64_t at, int32_t n) {
    chips_.chip.generate(buffer + at, n);
    finishGrid(buffer + at, n, pos_);
    beeperEdges(pos_ + n, true);
  });
  // Past the end the reset chip plays on, as a register dump's does.
  if (belong < count) chips_.chip.generate(buffer + belong, static_cast<int32_t>(count - belong));
  return static_cast<int32_t>(belong);
}

int32_t AyRenderer::renderExact(ExactPieces& out, int32_t count) {
  auto piece = [&](int64_t at, int32_t n, bool song) {
    for (int32_t done = 0; done < n;) {
      const int32_t size = std::min(n - done, out.size);
      chips_.chip.generate(out.buffer, size);
      if (song) finishGrid(out.buffer, size, pos_ + done);
      out.take(at + done, size);
      done += size;
    }
  };
  const int64_t belong = run(count, false, [&](int64_t at, int32_t n) {
    piece(at, n, true);
    beeperEdges(pos_ + n, true);
  });
  if (belong < count) piece(belong, static_cast<int32_t>(count - belong), false);
  return static_cast<int32_t>(belong);
}

int32_t AyRenderer::renderFull(int16_t* left, int16_t* right, int32_t count) {
  return static_cast<int32_t>(run(count, false, [&](int64_t at, int32_t n) {
    if (right) {
      chips_.chip.generateStereo(left + at, right + at, n);
      finishGrid(right + at, n, pos_);
    } else {
      chips_.chip.generate(left + at, n);
    }
    finishGrid(left + at, n, pos_);
    beeperEdges(pos_ + n, true);
  }));
}

int32_t AyRenderer::renderBandLimited(float* left, float* right, int32_t count) {
  float beeper[kBlock];
  return static_cast<int32_t>(run(count, true, [&](int64_t at, int32_t n) {
    chips_.bandChip.render(left + at, right ? right + at : nullptr, n);
    if (beeperEdges(pos_ + n, false)) beeperQuiet_ = 0;
    // Long after its last edge the beeper's signal is its level: most tunes
    // never move it, and a render cut short by each write would pay for its
    // whole filter span every time.
    if (beeperQuiet_ < kBeeperSettleSamples) {
      beeper_->finish(beeper, n);
      beeperQuiet_ += n;
    } else {
      std::fill(beeper, beeper + n, beeper_->level());
    }
    finishBand(left + at, beeper, n, pos_);
    if (right) finishBand(right + at, beeper, n, pos_);
  }));
}

void AyRenderer::freshStart(bool bandLimited) {
  if (bandLimited) {
    chips_.bandChip.settle();
    settleBeeper();
  } else {
    chips_.chip.settleSmoothing();
  }
}

void AyRenderer::fastForward(int64_t target, int16_t* tail, int32_t tailCount) {
  if (target <= 0) return;
  const bool band = options_.bandLimited != 0;
  const int64_t tailStart = options_.fullClock() ? target : target - std::clamp<int64_t>(tailCount, 0, target);
  run(target, band, [&](int64_t at, int32_t n) {
    const int32_t silent = static_cast<int32_t>(std::clamp<int64_t>(tailStart - at, 0, n));
    if (band) {
      chips_.bandChip.skip(silent);
    } else {
      chips_.chip.skip(silent);
    }
    beeperEdges(pos_ + n, true);
    if (n > silent) {
      int16_t* out = tail + (at + silent - tailStart);
      chips_.chip.generate(out, n - silent);
      finishGrid(out, n - silent, pos_ + silent);
    }
  });
  settleBeeper();
}

void AyRenderer::settleBeeper() {
  if (!beeper_) return;
  beeper_->settle(bandBeeperHigh_ ? kBeeperLevel : 0.0f);
  beeperQuiet_ = kBeeperSettleSamples;
}

void AyRenderer::describe(quarn_info& info) const {
  info.frames = static_cast<int32_t>(std::min<int64_t>(songFrames() + fadeFrames(), INT32_MAX));
  info.frame_rate_hz = kZxFrameRateHz;
  info.loop_frame = 0;
  info.clock_hz = chipClockHz();
  info.voices = 4;  // the chip's three and the beeper
}
