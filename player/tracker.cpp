// Tracker playback: up to eight sampled voices mixed in software through a
// precomputed volume table, one song frame every 882 output samples at
// 44,100 Hz (50 frames a second at any rate).
#include "player/tracker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "chip/band_step.h"

// Clears every voice and the tick countdown, then builds volume[v][b], which is what unsigned
// sample byte b adds at volume v (0..63), centred on 128. step is each voice's share of
// volumePercent in 1/256 units. For example, 4 voices at 100 % give step 256 * 100 / 400 = 64; v =
// 63 with b = 255 then gives 63 * 64 * 127 / 64 = 8001, and four such voices sum to 32,004.
void TrackerMixer::setUp(int32_t voices, int32_t volumePercent) {
  for (TrackerVoice& voice : this->voices) voice.active = 0;
  tickCountdown = 0;
  voiceCount = voices;
  // With no voices the step is 0, so the table is all zeros and nothing is divided by zero.
  const int32_t step = voices > 0 ? (volumePercent * 256) / (voices * 100) : 0;
  for (int32_t v = 0; v < 64; v++) {
    for (int32_t b = 0; b < 256; b++) {
      volume[v][b] = static_cast<int16_t>((v * step * (b - 128)) / 64);
    }
  }
}

namespace {

// A position at or past end (16.16): back into the loop of back bytes, or
// false when the voice ends there. A loop of no bytes cannot repeat, so the
// voice ends like a one-shot; a step longer than the loop wraps as often as
// needed instead of leaving the position past the end.
inline bool wrapIntoLoop(const TrackerVoice& voice, uint32_t& position, uint32_t end, uint32_t back) {
  if (!voice.loop || back == 0) return false;
  uint32_t over = position - end;
  // For example, with back = 4 units and over = 9, over becomes 1 and the position lands 1 unit
  // after the loop start, end - back.
  if (over >= back) over %= back;
  position = end - back + over;
  return true;
}

}  // namespace

uint32_t TrackerMixer::positionStep(const TrackerVoice& voice, int32_t rateHz) const {
  const double stepExact =
      (voice.frequency * 65536.0) * static_cast<double>(1u << (freqShift & 15)) / rateHz;
  return static_cast<uint32_t>(static_cast<int64_t>(stepExact));
}

void TrackerMixer::mixVoice(TrackerVoice& voice, int16_t* buffer, int32_t count) const {
  if (!voice.active) return;
  // The volume is masked to 0..63 so that it always picks a row of the table.
  const int16_t* row = volume[voice.volume & 63];
  const uint32_t step = positionStep(voice);
  // end and back are in the same 16.16 units as position.
  const uint32_t end = voice.sampleSize * 65536u;
  const uint32_t back = voice.repeatLength * 65536u;
  if (voice.sampleSize == 0) {
    voice.active = 0;
    return;
  }
  const uint8_t* data = voice.sampleData;
  uint32_t position = voice.position;
  for (int32_t j = 0; j < count; j++) {
    // The uint16 cast makes the sum wrap modulo 2^16 rather than clip.
    buffer[j] = static_cast<int16_t>(static_cast<uint16_t>(buffer[j] + row[data[position >> 16]]));
    position += step;
    // Once the position passes the end, the voice either wraps into its loop or stops, and in both
    // cases the reached position is saved.
    if (position >= end && !wrapIntoLoop(voice, position, end, back)) {
      voice.active = 0;
      voice.position = position;
      return;
    }
  }
  voice.position = position;
}

// Builds kPhases + 1 rows of kTaps weights, one row for each fractional offset from 0 to 1
// inclusive, and a finely sampled copy of the kernel for widened use.
SincResampler::SincResampler() {
  // Each phase's weights sum to 1, so that a constant stays constant.
  for (int p = 0; p <= kPhases; ++p) {
    const double frac = static_cast<double>(p) / kPhases;
    double weight[kTaps];
    double sum = 0;
    for (int j = 0; j < kTaps; ++j) {
      // Tap j lies at distance j - kHalf + 1 - frac from the position, so kHalf taps fall at or
      // before it and kHalf - 1 taps after it.
      weight[j] = kaiserSinc(j - kHalf + 1 - frac, kCutoff, kHalf, kBeta);
      sum += weight[j];
    }
    for (int j = 0; j < kTaps; ++j) phases_[p][j] = static_cast<float>(weight[j] / sum);
  }
  // Samples the kernel from -kHalf to +kHalf in steps of 1/kFine, with a spare entry so that
  // reading g + 1 stays in range.
  for (int g = 0; g < 2 * kHalf * kFine + 2; ++g) {
    fine_[g] = static_cast<float>(kaiserSinc(static_cast<double>(g) / kFine - kHalf, kCutoff, kHalf, kBeta));
  }
}

const SincResampler& SincResampler::get() {
  // A function-local static is built once on first use; C++ makes that initialisation happen only
  // once, even when first calls run at the same time.
  static const SincResampler table;
  return table;
}

void SincResampler::weights(float frac, float* out) const {
  const float x = frac * kPhases;
  int p = static_cast<int>(x);
  // Clamps p so that p + 1 never passes kPhases when frac is 1.0 or rounds up to it.
  if (p >= kPhases) p = kPhases - 1;
  const float w = x - static_cast<float>(p);
  for (int j = 0; j < kTaps; ++j) out[j] = phases_[p][j] + w * (phases_[p + 1][j] - phases_[p][j]);
}

float SincResampler::stretched(float t, float s) const {
  // Dividing t by s widens the kernel s times, which lowers its cutoff; dividing the result by s
  // keeps the gain. For example, s = 2 and t = 3 read kernel point 1.5.
  const float x = (t / s + kHalf) * kFine;
  // Points outside the kernel's support weigh nothing.
  if (x <= 0.0f || x >= 2 * kHalf * kFine) return 0.0f;
  const int g = static_cast<int>(x);
  const float w = x - static_cast<float>(g);
  return (fine_[g] + w * (fine_[g + 1] - fine_[g])) / s;
}

// Moves the position as count calls of one mixVoice step would, but in 64 bits and in one jump, so
// that a long skip cannot overflow.
void TrackerMixer::skipVoice(TrackerVoice& voice, int64_t count, int32_t rateHz) const {
  if (!voice.active || count <= 0) return;
  if (voice.sampleSize == 0) {
    voice.active = 0;
    return;
  }
  // As count single steps: the loop wraps as often as it takes; a one-shot
  // ends at its end.
  const uint64_t end = static_cast<uint64_t>(voice.sampleSize) << 16;
  const uint64_t back = static_cast<uint64_t>(voice.repeatLength) << 16;
  // For example, position 0 with step 32768 and count 10 reaches 327,680, which is 5 whole
  // samples.
  uint64_t position = voice.position + static_cast<uint64_t>(positionStep(voice, rateHz)) * static_cast<uint64_t>(count);
  if (position >= end) {
    if (!voice.loop || back == 0) {
      voice.active = 0;
    } else {
      // Does the same wrap as wrapIntoLoop, with one modulo for any number of passes through the
      // loop.
      position = end - back + (position - end) % back;
    }
  }
  voice.position = static_cast<uint32_t>(position);
}

// Resamples one voice with a windowed sinc in float and adds it into buffer. When the voice steps
// more than one sample per output, the kernel widens to low-pass the sample first.
void TrackerMixer::mixVoiceSinc(TrackerVoice& voice, float* buffer, int32_t count, int32_t rateHz) const {
  if (!voice.active) return;
  const int16_t* row = volume[voice.volume & 63];
  const uint32_t step = positionStep(voice, rateHz);
  const uint32_t end = voice.sampleSize * 65536u;
  const uint32_t back = voice.repeatLength * 65536u;
  if (voice.sampleSize == 0) {
    voice.active = 0;
    return;
  }
  const uint8_t* data = voice.sampleData;
  const int64_t size = voice.sampleSize;
  const int64_t loopFrom = size - voice.repeatLength;
  const bool loops = voice.loop && back != 0;
  // Sample i as the voice hears it: silence before the start and after the
  // end of a one-shot, the loop again after the end of a looping sample.
  auto at = [&](int64_t i) -> float {
    if (i < 0) return 0.0f;
    if (i >= size) {
      if (!loops) return 0.0f;
      // For example, size 100 and repeat 20 map index 105 to 80 + 5 = 85.
      i = loopFrom + (i - size) % voice.repeatLength;
    }
    return row[data[i]];
  };
  const SincResampler& sinc = SincResampler::get();
  // The stretch is the step in whole samples, held within 1..kMaxStretch; a step of 131072 (2
  // samples per output) gives 2.
  const float stretch = std::min<float>(SincResampler::kMaxStretch, std::max(1.0f, step / 65536.0f));
  uint32_t position = voice.position;
  float w[SincResampler::kTaps];
  for (int32_t j = 0; j < count; j++) {
    const int64_t i = position >> 16;
    const float frac = static_cast<float>(position & 0xFFFF) * (1.0f / 65536.0f);
    float sum = 0.0f;
    if (stretch <= 1.0f) {
      sinc.weights(frac, w);
      const int64_t first = i - SincResampler::kHalf + 1;
      // When every tap lies inside the data the bytes are read directly; otherwise at() supplies
      // the silence or loop at the edges.
      if (first >= 0 && first + SincResampler::kTaps <= size) {
        const uint8_t* d = data + first;
        for (int t = 0; t < SincResampler::kTaps; ++t) sum += w[t] * row[d[t]];
      } else {
        for (int t = 0; t < SincResampler::kTaps; ++t) sum += w[t] * at(first + t);
      }
    } else {
      // A widened kernel reaches kHalf * stretch samples to each side, so more taps are summed.
      const int32_t reach = static_cast<int32_t>(SincResampler::kHalf * stretch);
      for (int64_t k = i - reach + 1; k <= i + reach; ++k) {
        sum += sinc.stretched(static_cast<float>(k - i) - frac, stretch) * at(k);
      }
    }
    // Adds into buffer, so the caller clears it first.
    buffer[j] += sum;
    position += step;
    if (position >= end && !wrapIntoLoop(voice, position, end, back)) {
      voice.active = 0;
      voice.position = position;
      return;
    }
  }
  voice.position = position;
}

namespace {

// sum a[t] b[t] over n, four lanes at a time.
float dot(const float* a, const float* b, int32_t n) {
  using Floats = float __attribute__((vector_size(16)));
  // Two four-float accumulators take 8 products per pass; the remaining items are summed one by
  // one.
  Floats acc0{}, acc1{};
  int32_t t = 0;
  for (; t + 8 <= n; t += 8) {
    Floats x0, y0, x1, y1;
    // memcpy loads the lanes from addresses that need not be aligned.
    std::memcpy(&x0, a + t, sizeof x0);
    std::memcpy(&y0, b + t, sizeof y0);
    std::memcpy(&x1, a + t + 4, sizeof x1);
    std::memcpy(&y1, b + t + 4, sizeof y1);
    acc0 += x0 * y0;
    acc1 += x1 * y1;
  }
  const Floats acc = acc0 + acc1;
  float sum = acc[0] + acc[1] + acc[2] + acc[3];
  for (; t < n; ++t) sum += a[t] * b[t];
  return sum;
}

// floor(num / den) for den > 0.
int64_t floorDiv(int64_t num, int64_t den) { return num >= 0 ? num / den : -((-num + den - 1) / den); }

}  // namespace

// A single kernel table is built once and shared by every StreamResampler.
const std::vector<float>& StreamResampler::fineTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(2 * kHalf * kFine + 2);
    for (size_t k = 0; k < t.size(); ++k) {
      t[k] = static_cast<float>(kaiserSinc(static_cast<double>(k) / kFine - kHalf, kCutoff, kHalf, kBeta));
    }
    return t;
  }();
  return table;
}

// The gcd reduces the rates to their smallest ratio, so the output phases repeat every out_
// outputs; for example, 44,100 to 48,000 becomes 147 to 160.
StreamResampler::StreamResampler(int32_t inRateHz, int32_t outRateHz) {
  const int64_t in = std::max(inRateHz, 1);
  const int64_t out = std::max(outRateHz, 1);
  const int64_t g = std::gcd(in, out);
  in_ = in / g;
  out_ = out / g;
  // The stretch exceeds 1 only when the output rate is lower, which widens the kernel to cut at
  // the output's Nyquist frequency.
  stretch_ = std::max(1.0, static_cast<double>(in_) / static_cast<double>(out_));
  reach_ = static_cast<int32_t>(std::ceil(kHalf * stretch_));
  taps_ = 2 * reach_;
  weights_.resize(static_cast<size_t>(taps_));
  // The weights of every phase are precomputed only while out_ * taps_ stays within
  // kMostKeptWeights; otherwise produce computes them for each output.
  if (out_ * taps_ <= kMostKeptWeights) {
    phases_.resize(static_cast<size_t>(out_ * taps_));
    for (int64_t p = 0; p < out_; ++p) {
      weightsAt(static_cast<double>(p) / static_cast<double>(out_), phases_.data() + p * taps_);
    }
  }
  // Room for a render call's largest pass, so that none allocates.
  const auto room =
      static_cast<size_t>(2 * reach_ + 4 + std::ceil(4096 * static_cast<double>(in_) / static_cast<double>(out_)));
  left_.reserve(room);
  right_.reserve(room);
  reset();
}

void StreamResampler::weightsAt(double frac, float* out) const {
  // Stream sample first + t lies (frac + reach_ - 1 - t) samples before the
  // position: in units of the lower rate, kernel point kHalf - that / stretch.
  const std::vector<float>& table = fineTable();
  const double step = kFine / stretch_;
  const double x0 = kHalf * static_cast<double>(kFine) - (frac + reach_ - 1) * step;
  // Scaling by 1 / stretch keeps the gain of the widened kernel.
  const auto scale = static_cast<float>(1.0 / stretch_);
  for (int32_t t = 0; t < taps_; ++t) {
    const double x = x0 + t * step;
    float w = 0.0f;
    if (x > 0.0 && x < 2.0 * kHalf * kFine) {
      const auto i = static_cast<int32_t>(x);
      const auto f = static_cast<float>(x - i);
      w = table[i] + f * (table[i + 1] - table[i]);
    }
    out[t] = w * scale;
  }
}

void StreamResampler::place(int64_t m, int64_t& first, int64_t& phase) const {
  // Output m sits at stream position (m in - kHalf max(in, out)) / out.
  const int64_t num = m * in_ - static_cast<int64_t>(kHalf) * std::max(in_, out_);
  const int64_t whole = floorDiv(num, out_);
  // The taps run from reach_ - 1 samples before whole to reach_ samples after it, taps_ = 2 *
  // reach_ in all.
  first = whole - reach_ + 1;
  // phase is num mod out_, in 0 .. out_ - 1, which is the row of phases_ to use.
  phase = num - whole * out_;
}

void StreamResampler::reset() {
  outPos_ = 0;
  made_ = 0;
  // The first output reaches back 2 reach_ stream samples before 0.
  base_ = -2 * static_cast<int64_t>(reach_) - 2;
  left_.assign(static_cast<size_t>(-base_), 0.0f);
  right_.assign(static_cast<size_t>(-base_), 0.0f);
}

int64_t StreamResampler::neededFor(int32_t n) const {
  // Output m takes stream samples up to floor(m in / out); made up to the
  // n-th output's end, so that a tick on the output's boundary falls on the
  // stream's too.
  const int64_t upTo = (outPos_ + n) * in_;
  // Ceiling division: with in_ 147, out_ 160, outPos_ 0 and n = 160, the result is 147.
  return (upTo + out_ - 1) / out_;
}

void StreamResampler::extend(int32_t count, float** left, float** right) {
  const size_t at = static_cast<size_t>(made_ - base_);
  // The new stream samples start at zero, so that the caller can add voices into them.
  left_.resize(at + static_cast<size_t>(count), 0.0f);
  right_.resize(at + static_cast<size_t>(count), 0.0f);
  *left = left_.data() + at;
  *right = right_.data() + at;
  made_ += count;
}

void StreamResampler::produce(float* left, float* right, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    int64_t first, phase;
    place(outPos_ + k, first, phase);
    const float* w = weights_.data();
    if (phases_.empty()) {
      weightsAt(static_cast<double>(phase) / static_cast<double>(out_), weights_.data());
    } else {
      w = phases_.data() + phase * taps_;
    }
    // This reads taps_ stream samples from first, so the stream must already be made up to
    // neededFor(n); makeBandStream does that before each produce.
    left[k] = dot(w, left_.data() + (first - base_), taps_);
    if (right) right[k] = dot(w, right_.data() + (first - base_), taps_);
  }
  outPos_ += n;
  // Keep what the next output reaches back to.
  int64_t keepFrom, phase;
  place(outPos_, keepFrom, phase);
  if (keepFrom > base_) {
    // Only samples that no later output reaches are dropped, and never more than have been made.
    const auto drop = static_cast<std::ptrdiff_t>(std::min(keepFrom, made_) - base_);
    left_.erase(left_.begin(), left_.begin() + drop);
    right_.erase(right_.begin(), right_.begin() + drop);
    base_ += drop;
  }
}

// Jumps n outputs without computing them; the kept stream from keepFrom to made_ is refilled with
// zeros, so the outputs that follow hear silence as their history.
void StreamResampler::skip(int32_t n) {
  outPos_ += n;
  made_ = std::max(made_, neededFor(0));
  int64_t keepFrom, phase;
  place(outPos_, keepFrom, phase);
  base_ = std::min(keepFrom, made_);
  left_.assign(static_cast<size_t>(made_ - base_), 0.0f);
  right_.assign(static_cast<size_t>(made_ - base_), 0.0f);
}

double StreamResampler::delaySamples() const {
  return static_cast<double>(kHalf) * static_cast<double>(std::max(in_, out_)) / static_cast<double>(in_);
}

TrackerRenderer::TrackerRenderer(PlayState& state, int32_t sampleRateHz)
    : state_(state), band_(kBandRateHz, sampleRateHz) {
  mixer.sampleRateHz = sampleRateHz;
  voiceScratch_.resize(kBandChunk);
}

void TrackerRenderer::start() {
  mixer.setUp(state_.song->voiceCount);
  mixer.freqShift = state_.song->freqShift;
  bandLive_ = false;
}

void TrackerRenderer::restartTick() {
  // Only the full clock restarts the tick; the exact clock keeps its place within the frame.
  if (options_.fullClock()) mixer.tickCountdown = 0;
  // A false bandLive_ makes the next band-limited call reset the resampler's history.
  bandLive_ = false;
}

void TrackerRenderer::releaseSongSamples() {
  for (TrackerVoice& voice : mixer.voices) {
    voice.active = 0;
    // Voices point into the song's drum data (see decodeFrame), so they let go of it before the
    // song is released.
    voice.sampleData = nullptr;
  }
}

void TrackerRenderer::setPan(int32_t voice, int32_t leftGain, int32_t rightGain) {
  if (voice < 0 || voice >= kMaxTrackerVoices) return;
  pan_[voice][0] = leftGain;
  pan_[voice][1] = rightGain;
}

void TrackerRenderer::decodeFrame() {
  const Song& song = *state_.song;
  int32_t& framePos = state_.framePos;
  const int32_t frameCount = song.frameCount;
  // An out-of-range frame position starts again from frame 0.
  if (framePos < 0 || framePos >= frameCount) framePos = 0;
  const uint8_t* frame = song.frames.data() + static_cast<size_t>(framePos) * song.frameStride;
  const uint32_t sampleCount = static_cast<uint32_t>(song.drums.size());
  for (int32_t i = 0; i < mixer.voiceCount; i++) {
    // Each voice takes 4 bytes of the frame: the sample number, a volume and loop byte, and a
    // big-endian 16-bit frequency.
    const uint8_t* p = frame + i * 4;
    TrackerVoice& voice = mixer.voices[i];
    voice.frequency = p[2] * 256 + p[3];
    // A frequency of 0 silences the voice for this frame.
    if (voice.frequency == 0) {
      voice.active = 0;
      continue;
    }
    // The low 6 bits hold the volume and bit 6 holds the loop flag.
    voice.volume = p[1] & 0x3F;
    voice.loop = p[1] & 0x40;
    // 0xFF continues the current sample; so does a number the song has no
    // sample for.
    if (p[0] != 0xFF && p[0] < sampleCount) {
      const SongSample& sample = song.drums[p[0]];
      voice.active = 1;
      voice.sampleData = sample.data.data();
      voice.sampleSize = static_cast<uint32_t>(sample.data.size());
      voice.repeatLength = sample.repeatLength;
      // A new sample always starts from its first byte.
      voice.position = 0;
    }
  }
  framePos++;
  if (framePos >= frameCount) {
    // framePos returns to 0 either way; the song is marked finished only when it does not loop.
    if (state_.loopOn == 0) state_.finished = 1;
    framePos = 0;
  }
}

int32_t TrackerRenderer::tickLength() const {
  // The frame just read; framePos wraps to 0 after the last one.
  const int64_t decoded = (state_.framePos == 0 ? state_.song->frameCount : state_.framePos) - 1;
  return clock().length(decoded);
}

void TrackerRenderer::mixVoices(int16_t* buffer, int32_t n) {
  const int32_t voices = std::min(mixer.voiceCount, kMaxTrackerVoices);
  for (int32_t i = 0; i < voices; i++) {
    if (!(options_.mute >> i & 1)) {
      mixer.mixVoice(mixer.voices[i], buffer, n);
      continue;
    }
    // A muted voice is still mixed, into scratch in pieces of 1024, so that its position moves as
    // if it were heard.
    int16_t unheard[1024];
    for (int32_t done = 0; done < n; done += 1024) {
      const int32_t part = std::min<int32_t>(1024, n - done);
      mixer.mixVoice(mixer.voices[i], unheard, part);
    }
  }
}

int32_t TrackerRenderer::renderExact(int16_t* buffer, int32_t count) {
  bandLive_ = false;
  if (count < 0) count = 0;
  int16_t* const start = buffer;
  const int32_t all = count;
  if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count) * sizeof(int16_t));
  // With the song finished or without frames, the call is left as silence.
  if (state_.finished || state_.song->frameCount <= 0) return all;
  do {
    if (mixer.tickCountdown == 0) {
      decodeFrame();
      // Returns only the samples made before the frame that ended the song; the rest of the buffer
      // stays zero.
      if (state_.finished) return static_cast<int32_t>(buffer - start);
      mixer.tickCountdown = tickLength();
    }
    const int32_t n = mixer.tickCountdown < count ? mixer.tickCountdown : count;
    mixer.tickCountdown -= n;
    if (n > 0) {
      mixVoices(buffer, n);
      buffer += n;
      count -= n;
    }
  } while (count > 0);
  return all;
}

int32_t TrackerRenderer::renderExact(ExactPieces& out, int32_t count) {
  // Ticks carry over between calls, so pieces play as one call; after the
  // song ends within the call, the rest is silence.
  int32_t belong = 0;
  bool ended = false;
  for (int32_t at = 0; at < count;) {
    const int32_t piece = std::min(count - at, out.size);
    if (ended) {
      std::memset(out.buffer, 0, sizeof(int16_t) * static_cast<size_t>(piece));
    } else {
      const bool wasFinished = state_.finished != 0;
      belong += renderExact(out.buffer, piece);
      // Once the song has ended, every later piece is zero-filled without being rendered.
      ended = wasFinished || state_.finished != 0;
    }
    out.take(at, piece);
    at += piece;
  }
  return belong;
}

template <class Mix>
int32_t TrackerRenderer::runTicks(int32_t count, int32_t most, Mix mix) {
  int32_t done = 0;
  if (state_.song->frameCount <= 0) return 0;
  while (done < count) {
    if (mixer.tickCountdown == 0) {
      decodeFrame();
      if (state_.finished) break;
      mixer.tickCountdown = tickLength();
    }
    const int32_t n = std::min({mixer.tickCountdown, count - done, most});
    mixer.tickCountdown -= n;
    mix(done, n);
    done += n;
  }
  return done;
}

int32_t TrackerRenderer::renderFull(int16_t* left, int16_t* right, int32_t count) {
  bandLive_ = false;
  const int32_t voices = std::min(mixer.voiceCount, kMaxTrackerVoices);
  // Mono mixes whole ticks in place; stereo works in kChunk spans because its sums sit in fixed
  // arrays on the stack.
  return runTicks(count, right ? kChunk : count, [&](int32_t at, int32_t n) {
    if (!right) {
      std::memset(left + at, 0, sizeof(int16_t) * static_cast<size_t>(n));
      mixVoices(left + at, n);
      return;
    }
    int32_t sumL[kChunk] = {};
    int32_t sumR[kChunk] = {};
    int16_t voice[kChunk];
    for (int32_t i = 0; i < voices; i++) {
      if (!mixer.voices[i].active) continue;
      std::memset(voice, 0, sizeof(int16_t) * static_cast<size_t>(n));
      mixer.mixVoice(mixer.voices[i], voice, n);
      const bool muted = options_.mute >> i & 1;
      // Pan gains are in 1/256 units; a muted voice is still mixed, which keeps its position
      // moving, but with weight 0.
      const int32_t gl = muted ? 0 : pan_[i][0];
      const int32_t gr = muted ? 0 : pan_[i][1];
      for (int32_t k = 0; k < n; ++k) {
        sumL[k] += voice[k] * gl;
        sumR[k] += voice[k] * gr;
      }
    }
    for (int32_t k = 0; k < n; ++k) {
      // The shift by 8 removes the 1/256 gain scale before the result is clipped to 16 bits.
      left[at + k] = static_cast<int16_t>(std::clamp(sumL[k] >> 8, -32768, 32767));
      right[at + k] = static_cast<int16_t>(std::clamp(sumR[k] >> 8, -32768, 32767));
    }
  });
}

void TrackerRenderer::makeBandStream(int32_t n, bool stereo) {
  const int32_t voices = std::min(mixer.voiceCount, kMaxTrackerVoices);
  // Makes the stream at kBandRateHz up to what the next n outputs read, in blocks of at most
  // kBandChunk.
  const int64_t needed = band_.neededFor(n);
  while (band_.made() < needed) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(needed - band_.made(), kBandChunk));
    float* l;
    float* r;
    band_.extend(k, &l, &r);
    float* voice = voiceScratch_.data();
    for (int32_t i = 0; i < voices; i++) {
      TrackerVoice& v = mixer.voices[i];
      if (!v.active) continue;
      // A muted voice moves on unheard.
      if (options_.mute >> i & 1) {
        mixer.skipVoice(v, k, kBandRateHz);
        continue;
      }
      std::fill(voice, voice + k, 0.0f);
      mixer.mixVoiceSinc(v, voice, k, kBandRateHz);
      if (!stereo) {
        for (int32_t j = 0; j < k; ++j) l[j] += voice[j];
        continue;
      }
      // Uses the same 1/256 pan gains as the 16-bit stereo path.
      const float gl = pan_[i][0] / 256.0f;
      const float gr = pan_[i][1] / 256.0f;
      for (int32_t j = 0; j < k; ++j) {
        l[j] += voice[j] * gl;
        r[j] += voice[j] * gr;
      }
    }
  }
}

int32_t TrackerRenderer::renderBandLimited(float* left, float* right, int32_t count) {
  if (!bandLive_) {
    band_.reset();
    bandLive_ = true;
  }
  return runTicks(count, kChunk, [&](int32_t at, int32_t n) {
    // The stream is extended before produce reads from it.
    makeBandStream(n, right != nullptr);
    band_.produce(left + at, right ? right + at : nullptr, n);
  });
}

int64_t TrackerRenderer::positionSamples() const {
  // The frame being heard is the one before framePos (which wraps to 0
  // after the last frame); tickCountdown of its samples are still to come.
  const int32_t decoded = state_.framePos == 0 && mixer.tickCountdown > 0 ? state_.song->frameCount
                                                                          : state_.framePos;
  return clock().start(decoded) - mixer.tickCountdown;
}

void TrackerRenderer::fastForward(int64_t target, int16_t* tail, int32_t tailCount) {
  if (options_.bandLimited && options_.fullClock()) {
    // The voices step as the band-limited mix steps them, by whole jumps;
    // the stream behind holds silence, which the player's unheard stretch
    // before the target then fills.
    if (!bandLive_) {
      band_.reset();
      bandLive_ = true;
    }
    const int32_t voices = std::min(mixer.voiceCount, kMaxTrackerVoices);
    for (int64_t at = 0; at < target && !state_.finished;) {
      // Large targets are covered in steps of at most 2^20 samples.
      const auto n = static_cast<int32_t>(std::min<int64_t>(target - at, 1 << 20));
      const int32_t done = runTicks(n, n, [&](int32_t, int32_t k) {
        // jump is the number of stream samples the resampler would take for k outputs; the voices
        // move by that many at the band rate.
        const int64_t jump = band_.neededFor(k) - band_.made();
        for (int32_t i = 0; i < voices; i++) mixer.skipVoice(mixer.voices[i], jump, kBandRateHz);
        band_.skip(k);
      });
      // No progress means the song finished on its first decode, so the loop stops.
      if (done == 0) break;
      at += done;
    }
    return;
  }
  bandLive_ = false;
  // The voices' positions follow from their mixing, so the mix runs unheard.
  const int64_t tailStart = target - std::clamp<int64_t>(tailCount, 0, target);
  int16_t scratch[4096];
  for (int64_t at = 0; at < tailStart && !state_.finished;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(tailStart - at, 4096));
    renderExact(scratch, n);
    at += n;
  }
  if (target > tailStart) renderExact(tail, static_cast<int32_t>(target - tailStart));
}

void TrackerRenderer::describe(quarn_info& info) const {
  info.samples = static_cast<int32_t>(state_.song->drums.size());
  info.voices = state_.song->voiceCount;
}
