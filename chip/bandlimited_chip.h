// The YM2149 and its timer voices rendered band-limited, for the full sound.
//
// Ym2149Emulator samples the chip's square waves on the output grid, which
// folds every harmonic above half the output rate back into the audible band
// as inharmonic whistling. This renderer instead advances the chip event by
// event: every level change of a channel (tone and noise edges, envelope
// steps, SID, sinus-SID and sync-buzzer timer ticks, digi-drum bytes) happens
// at its exact time, kept as a sample index plus a remainder over an integer
// denominator (the chip clock for the chip's own counters, the timer
// frequency for the timer voices), and reaches the output as a band-limited
// step (BandStep) placed at that instant. Both the index and the fraction
// come from the same integer arithmetic, so the edges carry no jitter.
//
// A step per edge was chosen over running the chip at its clock rate and
// decimating: the work scales with the number of edges (a few thousand a
// second for most voices) instead of with the 2 MHz clock, and a 64-tap step
// keeps the aliases of every steady tone below -100 dB up to half the rate.
// The edges are found channel by channel (renderByChannel): each clock lists
// its events for a span of samples, and each channel merges the lists that
// move its level, passing over amplitude changes while its gate is low.
//
// What the chip does comes from chip_model.h, as for Ym2149Emulator; by
// default this renderer plays it as the hardware does (the measured levels,
// the YM2149's 32 envelope steps or the AY-3-8910's 16, every tone and noise
// period), and setHardware(false) gives the exact renderer's tables and
// period rules. The output is the sum of the channels (with the exact
// renderer's offset of -16384) in float, delayed by kDelaySamples, the
// band-limiting filter's half length; no 1-2-1 smoothing, which would colour
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "chip/band_step.h"
#include "chip/chip_model.h"

class BandLimitedChip {
 public:
  static constexpr int32_t kRegisterCount = 14;
  static constexpr int32_t kDelaySamples = BandStepBuffer::kDelay;

  BandLimitedChip(uint32_t clockHz, int32_t sampleRateHz);
  ~BandLimitedChip();
  BandLimitedChip(const BandLimitedChip&) = delete;
  BandLimitedChip& operator=(const BandLimitedChip&) = delete;

  // The operations of Ym2149Emulator, with the same meaning; each takes
  // effect at the present output sample.
  void setClock(uint32_t hz);
  void writeRegister(int32_t reg, int32_t value);
  int32_t readRegister(int32_t reg) const;
  void reset();
  void startDrum(int32_t channel, const uint8_t* data, uint32_t length, int32_t speedHz);
  void startSid(int32_t channel, uint32_t frequencyHz, int32_t volume);
  void stopSid(int32_t channel);
  void startSinusSid(int32_t channel, uint32_t frequencyHz, int32_t volume);
  void startSyncBuzzer(uint32_t frequencyHz, int32_t shape);
  void stopSyncBuzzer();
  void setExtraVoices(bool sinusSid, bool syncBuzzer);
  // The chip played and whether with the hardware's levels and period rules
  // (the default) or the exact renderer's (16 steps, the demo's table, tone
  // periods up to 5 held, noise below 3 silent). Both take effect at once.
  void setChipType(ChipType type);
  ChipType chipType() const { return type_; }
  void setHardware(bool hardware);

  // Operations between output samples. The present time, at which every
  // operation above takes effect, is the start of the sample the next
  // render() makes first; advanceTo(fraction) moves it on to fraction / 2^32
  // of the way through that sample, firing the chip's own events that fall
  // before. The writes, voice starts and stops and switches made after it
  // happen at that instant: the level steps they make are placed there, and
  // the tone, noise, envelope and timer clocks they start or retime count
  // from there (in the clock's own unit, 1 / (its denominator) of a sample,
  // so that their edges stay exactly periodic). A fraction before the
  // present one leaves the present where it is; render() and skip() bring
  // it back to the start of a sample.
  //
  // To make a write at any time t (in output samples since the chip was
  // made): render up to floor(t), then advanceTo(the rest) and write. A
  // register dump's frame or a Z80's OUT at a T-state thus lands at its
  // exact time whatever the output rate; sampleTime() splits such a time.
  static constexpr int kFractionBits = 32;
  void advanceTo(uint32_t fraction);
  void writeRegisterAt(uint32_t fraction, int32_t reg, int32_t value) {
    advanceTo(fraction);
    writeRegister(reg, value);
  }
  uint32_t presentFraction() const { return fraction_; }
  // ticks of a clock of ticksPerSecond, at sampleRateHz: the output sample
  // it falls in and the fraction of the way through it, in 1 / 2^32 (rounded
  // down).
  struct SampleTime {
    int64_t sample;
    uint32_t fraction;
  };
  static SampleTime sampleTime(uint64_t ticks, uint64_t ticksPerSecond, int32_t sampleRateHz);

  // A channel's share of each side (1 = as in the mono mix; 0 mutes it).
  void setGains(int32_t channel, float left, float right, float mono);
  // Bit k of mask silences channel k; its generators run on.
  void setMute(int32_t mask) { muteMask_ = static_cast<uint32_t>(mask) & 7; }
  // count samples: the mono mix into left when right is null, else both
  // sides. count <= 0 does nothing.
  void render(float* left, float* right, int32_t count);
  // The channels hold their present levels as if they always had: a fresh
  // start begins with no step from 0.
  void settle();
  // Moves every counter and voice on by samples exactly as rendering them
  // would, without making them, then settles: each clock jumps over its
  // events at once (the noise register along its cycle), but for a sounding
  // sync-buzzer, whose envelope restarts are followed event by event.
  void skip(int64_t samples);
  // The sample a channel's digi-drum plays from (null without one).
  const uint8_t* drumData(int32_t channel) const;

  // For tests: every change of a channel's level (before the band-limiting
  // filter and the gains) is appended to trace, at its exact time in output
  // samples since the chip was made. Null stops the tracing.
  struct LevelEdge {
    int32_t channel;
    double timeSamples;
    float level;
  };
  void traceLevels(std::vector<LevelEdge>* trace) { trace_ = trace; }
  // For benchmarks and tests: false runs every block through the one loop
  // over all clocks in time order, the way blocks with a sounding
  // sync-buzzer always go; the output is the same.
  void setChannelLoops(bool on) { channelLoops_ = on; }

 private:
  // A periodic event on the output grid: the next one at index + rem / den
  // samples, every num / den samples.
  static constexpr int kKeyBits = 24;
  static constexpr uint64_t kNever = ~uint64_t{0};
  struct Clock {
    int64_t index = 0;
    uint64_t rem = 0;
    uint64_t den = 1;
    uint64_t num = 0;
    uint64_t whole = 0;  // num / den
    uint64_t part = 0;   // num % den
    float frac = 0;      // rem / den
    // index and frac in one number that orders events: the index above
    // kKeyBits of fraction.
    uint64_t key = kNever;  // kNever while not running
    uint64_t reciprocal = 0;  // floor((2^64 - 1) / den)
    bool running = false;
    bool paused = false;  // stopped with `left` (in 1/den) to its next event
    unsigned __int128 left = 0;

    // `now` is the present time: sample now plus fraction / 2^32, which the
    // clock takes in its own unit, 1 / den of a sample, rounded down.
    void setPeriod(uint64_t n, uint64_t d);
    void start(int64_t now, uint32_t fraction = 0);  // next event one period from now
    void advance();
    void pause(int64_t now, uint32_t fraction = 0);
    void resume(int64_t now, uint32_t fraction = 0);
    // The new period keeps the fraction of the current one still to go.
    void changePeriod(int64_t now, uint64_t n, uint64_t d, uint32_t fraction = 0);
    unsigned __int128 units(uint32_t fraction) const {
      return (static_cast<unsigned __int128>(fraction) * den) >> kFractionBits;
    }
    // What is left to the next event from the present (an event left
    // unfired within the key's resolution of it counts as now).
    unsigned __int128 toNext(int64_t now, uint32_t fraction) const {
      const __int128 to = static_cast<__int128>(index - now) * den + rem - static_cast<__int128>(units(fraction));
      return to > 0 ? static_cast<unsigned __int128>(to) : 0;
    }
    // Moves past the events before sample end; returns how many.
    uint64_t skipBefore(int64_t end);
    void stop() {
      running = paused = false;
      key = kNever;
    }
    void place(int64_t baseIndex, unsigned __int128 offset);  // index/rem from base + offset/den
    // The fraction in kKeyBits bits by a multiply with the reciprocal of
    // den (rem < den keeps it below 1); the step takes the same fraction.
    void setKey() {
      const uint64_t bits =
          static_cast<uint64_t>((static_cast<unsigned __int128>(rem) * reciprocal) >> (64 - kKeyBits));
      frac = static_cast<float>(bits) * (1.0f / (1 << kKeyBits));
      key = (static_cast<uint64_t>(index) << kKeyBits) | bits;
    }
  };

  enum Source { kTone = 0, kNoise = 3, kEnvelope, kBuzzer, kSid, kSinusSid = kSid + 3, kDrum = kSinusSid + 3,
                kSources = kDrum + 3 };

  struct Channel {
    bool toneHigh = true;
    bool toneOpen = false;   // register 7 disables the tone (or a drum holds it open)
    bool noiseOpen = false;
    bool envelopeMode = false;
    float fixedLevel = 0;
    bool sidActive = false;
    bool sidSounding = false;  // a timer at phase 0 is silent
    bool sidWrote = false;  // the voice wrote the volume register since the song last did
    int32_t sidVolume = 0;
    bool sinusActive = false;
    bool sinusWrote = false;
    int32_t sinusStep = 0;
    int32_t sinusVolume = 0;
    bool drumActive = false;
    const uint8_t* drumData = nullptr;
    uint32_t drumLength = 0;
    uint32_t drumPos = 0;
    float output = 0;  // level at the last event
  };

  // A song file may claim any chip clock, and the work follows the edges: a
  // generator of the chip's own clock changes at most this often per output
  // sample. Even the shortest envelope cycle (32 steps) then lasts a sample
  // and a tone 1/16 of one, so only what lies above half the output rate,
  // which the filter takes out anyway, moves; clocks up to 4,096 kHz are not
  // touched at any rate from 8,000 Hz.
  static constexpr uint64_t kMaxChipEventsPerSample = 32;
  // A period of the chip's clock in 1/clock_ samples, no shorter than that.
  uint64_t chipPeriod(uint64_t n) const;
  // Clock k ticks every `clocks` periods of the chip clock from now on: a new
  // period for a running clock keeps its phase, a stopped one starts.
  void runChipClock(Clock& k, uint64_t clocks);
  // Clock k ticks at frequencyHz: a voice that ran before keeps its phase
  // (paused or not), one that never ran starts from phase 0, and true says
  // so; 0 holds it where it is. A SID's phase 0 is itself a tick
  // (tickAtZero): the voice is silent there and sounds just after.
  bool runTimerClock(Clock& k, uint32_t frequencyHz, bool tickAtZero);
  // A timer's period is rate / frequency samples, over a denominator scaled
  // up to at least kFineDenominator: a timer started between two samples
  // starts within 1 / kFineDenominator of a sample of its time, not within
  // 1 / frequency.
  static constexpr uint64_t kFineDenominator = uint64_t{1} << 24;
  static uint64_t timerScale(uint64_t frequencyHz);
  void updateTone(int32_t channel);
  void updateNoise();
  void updateEnvelopePeriod();
  // The period of one envelope step in 1 / (clock steps) samples.
  uint64_t envelopeStepNum() const;
  void restartEnvelope(int32_t shape);
  float envelopeLevelNow() const;
  float levelOf(const Channel& c) const;
  // A channel the registers hold at a fixed volume of 0: silent whatever its
  // gates do.
  static bool silentByVolume(const Channel& c);
  // Whether a channel hears the noise now: its gate is not held open and it
  // is not silent by volume.
  bool noiseHeard() const;
  // Makes the shifts the noise register owes.
  void catchUpNoise();
  float sinusLevel(const Channel& c) const;
  // A drum that owns its channel holds its gates open and its level fixed,
  // as the exact renderer's drum does at every sample.
  void holdDrumChannels();
  // The volume a SID or sinus-SID wrote last stays when it stops.
  void keepVoiceVolume(int32_t channel);
  void setVolume(int32_t channel, int32_t value);
  // Recomputes channel i's output at event time (index, frac) and adds the
  // step of any change.
  void update(int32_t i, int64_t index, float frac);
  void updateAll(int64_t index, float frac);
  // The level changes the writes since the last one made, at the present.
  void flushWrites();
  // The present's fraction as an event's (kKeyBits bits).
  float presentFrac() const {
    return static_cast<float>(fraction_ >> (kFractionBits - kKeyBits)) * (1.0f / (1 << kKeyBits));
  }
  void fire(int32_t source);
  // The block's events in time order, one clock's next event at a time.
  void renderByClock(int64_t end);
  // The block's events channel by channel: the shared noise and envelope
  // events listed first, then each channel's own clocks merged with them
  // (see the .cpp). False, with nothing moved, when the block must go
  // through renderByClock.
  bool renderByChannel(int64_t end);
  // One span of the block, up to end: false, with nothing moved, when its
  // events do not fit the lists (only timer voices far above the chip's own
  // event rate do not).
  bool renderSpan(int64_t end);
  // Whether clock k's events before end fit in one list.
  bool fitsList(const Clock& k, int64_t end) const;
  // Moves the envelope on by steps steps without making them.
  void advanceEnvelope(uint64_t steps);
  void pauseDrumFor(int32_t channel);
  void resumeDrumIfFree(int32_t channel);

  static constexpr int32_t kBlock = BandStepBuffer::kBlock;

  uint32_t clock_ = 0;
  int32_t rate_ = 0;
  int64_t now_ = 0;       // the chip sample the next block starts at
  uint32_t fraction_ = 0;  // the present: fraction_ / 2^32 into sample now_
  bool dirty_ = true;     // a write may have changed levels at now_
  int32_t registers_[kRegisterCount] = {};
  Clock clocks_[kSources];
  Channel channels_[3];
  uint32_t noiseShift_ = 1;
  bool noiseHigh_ = true;
  // Shifts counted while no channel heard the noise, made when one does.
  uint64_t noiseOwed_ = 0;
  int32_t envelopeShape_ = 0;
  int32_t envelopeStep_ = 0;  // 0 .. 2 steps - 1 in the current pass of two phases
  int32_t envelopeRepeat_ = 0;
  ChipType type_ = ChipType::kYm2149;
  bool hardware_ = true;
  chipmodel::LevelSet levels_;
  // Each shape's envelope levels, phase by phase and step by step.
  static constexpr int32_t kEnvelopeTable = 16 * chipmodel::kEnvelopePhases * 32;
  float envelopeLevels_[kEnvelopeTable] = {};
  void buildEnvelopeLevels();
  std::vector<LevelEdge>* trace_ = nullptr;
  bool silent_ = false;  // skipping: levels change, no steps are made
  bool sinusSidOn_ = false;
  bool syncBuzzerOn_ = false;
  bool buzzerActive_ = false;
  int32_t buzzerShape_ = 0;
  float gainLeft_[3] = {1, 1, 1};
  float gainRight_[3] = {1, 1, 1};
  float gainMono_[3] = {1, 1, 1};
  uint32_t muteMask_ = 0;
  BandStepBuffer signals_[3];  // each channel's output
  bool channelLoops_ = true;
  // renderByChannel's lists, for a span of kListSpan samples (or a longer
  // one whose events fit): event keys
  // (sample in the block, fraction, source, in that order of significance,
  // so that equal times keep the sources' order), each ended by kNever, and
  // the level after each event.
  static constexpr int32_t kListSpan = 128;
  static constexpr int32_t kListCapacity = static_cast<int32_t>(kMaxChipEventsPerSample) * kListSpan + 2;
  // The lists are scratch, filled and read within one span, so one set per
  // thread serves every chip: a player does not carry their 1 MB.
  struct Lists;
  static Lists& threadLists();
};
