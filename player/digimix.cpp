/*
 * Plays digi-mix blocks as signed 8-bit samples resampled to the output rate, in one of two ways.
 * render interpolates linearly between bytes. renderHeld turns each change of byte level into a
 * band-limited step at its exact time. setSong builds the list of playable blocks and the pass
 * length. Both renderers move the same cursor (block_, play_, pos_, position_); seek sets it, and
 * startPass wraps it when looping. DigiMixRenderer links the mixer to the song and options, and
 * without the digiMix switch it gives silence that never ends.
 */
#include "player/digimix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "songfile/song.h"

DigiMix::Span DigiMix::span(uint32_t i) const {
  Span s;
  const MixBlock& b = blocks_[i];
  // A default Span, with length 0, marks the block as skipped; the outputRate_ check also keeps
  // the division below from dividing by zero.
  if (b.rate == 0 || b.length == 0 || b.start >= sampleCount_ || outputRate_ <= 0) return s;
  s.start = b.start;
  s.length = b.length < sampleCount_ - b.start ? b.length : sampleCount_ - b.start;
  // The source advance per output sample in 24-bit fixed point: a 22050 Hz block at 44100 Hz gives
  // 1 << 23, half a byte.
  s.step = (static_cast<uint64_t>(b.rate) << kFraction) / static_cast<uint64_t>(outputRate_);
  // A rate far below the output rate would round to 0 and never advance.
  if (s.step == 0) s.step = 1;
  s.plays = b.repeatCount > 0 ? b.repeatCount : 1;
  // Output samples k = 0, 1, ... read at k * step while that is inside the block.
  const uint64_t end = static_cast<uint64_t>(s.length) << kFraction;
  // Rounded up so a partly read last byte still gets its sample: length 3 at step 1 << 23 gives 6.
  s.samplesPerPlay = static_cast<int64_t>((end + s.step - 1) / s.step);
  return s;
}

int64_t DigiMix::blockSamples(const Span& s) {
  // Saturates instead of overflowing the product; a skipped span has plays 0 and gives 0.
  if (s.plays != 0 && s.samplesPerPlay > kMaxLengthSamples / s.plays) return kMaxLengthSamples;
  return s.samplesPerPlay * s.plays;
}

DigiMix::~DigiMix() { std::free(playable_); }

void DigiMix::setSong(const MixBlock* blocks, uint32_t blockCount, const int8_t* samples,
                      uint32_t sampleCount, int32_t outputRateHz) {
  blocks_ = blocks;
  blockCount_ = blocks ? blockCount : 0;
  samples_ = samples;
  sampleCount_ = samples ? sampleCount : 0;
  outputRate_ = outputRateHz;
  length_ = 0;
  std::free(playable_);
  playable_ = nullptr;
  playableCount_ = 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < blockCount_; ++i) count += span(i).length > 0 ? 1 : 0;
  // Counting first lets the list be allocated at its exact size; if malloc fails, playableCount_
  // stays 0 and the song has no length.
  if (count > 0) playable_ = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * count));
  if (playable_) {
    for (uint32_t i = 0; i < blockCount_; ++i) {
      const Span s = span(i);
      if (s.length == 0) continue;
      playable_[playableCount_++] = i;
      // The sum saturates too, so many large blocks cannot overflow length_.
      length_ = std::min(length_ + blockSamples(s), kMaxLengthSamples);
    }
  }
  rewind();
}

void DigiMix::rewind() {
  held_.settle(0.0f);
  heldLevel_ = 0;
  block_ = 0;
  play_ = 0;
  pos_ = 0;
  position_ = 0;
  ended_ = false;
}

void DigiMix::seek(int64_t position) {
  rewind();
  if (position <= 0) return;
  // Past the end the cursor sits after the last block, so the next render starts a new pass or
  // ends the song.
  if (position >= length_) {
    position_ = length_;
    block_ = playableCount_;
    return;
  }
  int64_t left = position;
  for (uint32_t b = 0; b < playableCount_; ++b) {
    const Span s = span(playable_[b]);
    const int64_t samples = blockSamples(s);
    if (left < samples) {
      block_ = b;
      // left splits into whole plays and an offset, and the read position is that many steps into
      // the current play.
      play_ = static_cast<uint32_t>(left / s.samplesPerPlay);
      pos_ = static_cast<uint64_t>(left % s.samplesPerPlay) * s.step;
      position_ = position;
      // The held sound goes on from the byte last started, as if it had
      // played up to here.
      const int8_t* data = samples_ + s.start;
      // Byte i starts at i << kFraction, so the last byte started before pos_ is (pos_ - 1) >>
      // kFraction, clamped to the block.
      const uint64_t started = pos_ == 0 ? 0 : (pos_ - 1) >> kFraction;
      heldLevel_ = static_cast<float>(data[std::min<uint64_t>(started, s.length - 1)] * 256);
      // At the start of a play none of its bytes has started yet, so the level comes from the last
      // byte of the previous play of this block or of the previous block.
      if (pos_ == 0 && (play_ > 0 || b > 0)) {
        const Span before = play_ > 0 ? s : span(playable_[b - 1]);
        heldLevel_ = static_cast<float>(samples_[before.start + before.length - 1] * 256);
      }
      held_.settle(heldLevel_);
      return;
    }
    left -= samples;
  }
}

bool DigiMix::startPass(bool loop) {
  // A pass of no samples would loop for ever.
  if (!loop || length_ == 0) {
    ended_ = true;
    return false;
  }
  // held_ and heldLevel_ carry over, so the jump from the last byte to the first plays as a step.
  block_ = 0;
  play_ = 0;
  pos_ = 0;
  position_ = 0;
  return true;
}

int32_t DigiMix::render(int16_t* out, int32_t count, bool loop) {
  if (count <= 0) return 0;
  int32_t done = 0;
  while (done < count && !ended_) {
    if (position_ >= length_) block_ = playableCount_;  // a pass cut at the longest length
    if (block_ >= playableCount_ && !startPass(loop)) break;
    const Span s = span(playable_[block_]);
    const int8_t* data = samples_ + s.start;
    const uint64_t end = static_cast<uint64_t>(s.length) << kFraction;
    const uint32_t last = s.length - 1;
    uint64_t pos = pos_;
    int32_t k = done;
    // stop keeps position_ from passing length_, which only matters when length_ was capped.
    const int32_t stop = static_cast<int32_t>(std::min<int64_t>(count, done + (length_ - position_)));
    for (; k < stop && pos < end; ++k) {
      const uint32_t i = static_cast<uint32_t>(pos >> kFraction);
      const int32_t a = data[i];
      // The last byte has no next byte to read, so it is held flat.
      const int32_t b = i < last ? data[i + 1] : a;
      // The top 15 bits of the fraction; ((b - a) * frac) >> 7 scales the difference by frac /
      // 32768 and by 256: a = 10, b = 20 at half way gives 2560 + 1280.
      const int32_t frac = static_cast<int32_t>((pos >> (kFraction - 15)) & 0x7FFF);
      out[k] = static_cast<int16_t>(a * 256 + (((b - a) * frac) >> 7));
      pos += s.step;
    }
    position_ += k - done;
    done = k;
    pos_ = pos;
    // A finished play starts the block's next play, or after its last play the next playable
    // block.
    if (pos >= end) {
      pos_ = 0;
      if (++play_ >= s.plays) {
        play_ = 0;
        ++block_;
      }
    }
  }
  if (done < count) std::memset(out + done, 0, sizeof(int16_t) * (count - done));
  return done;
}

int32_t DigiMix::renderHeld(float* out, int32_t count, bool loop) {
  if (count <= 0) return 0;
  int32_t done = 0;
  while (done < count) {
    // Steps are gathered per chunk of at most BandStepBuffer::kBlock samples, with k counting
    // within the chunk.
    const int32_t n = count - done < BandStepBuffer::kBlock ? count - done : BandStepBuffer::kBlock;
    int32_t k = 0;  // samples of this block that belong to the song
    while (k < n && !ended_) {
      if (position_ >= length_) block_ = playableCount_;
      if (block_ >= playableCount_ && !startPass(loop)) break;
      const Span s = span(playable_[block_]);
      const int8_t* data = samples_ + s.start;
      const uint64_t end = static_cast<uint64_t>(s.length) << kFraction;
      const uint64_t one = uint64_t{1} << kFraction;
      uint64_t pos = pos_;
      const int32_t from = k;
      const int32_t stop = static_cast<int32_t>(std::min<int64_t>(n, k + (length_ - position_)));
      for (; k < stop && pos < end; ++k) {
        // Bytes that start within this output sample, [pos, pos + step):
        // byte i at i / step output samples into the play, so the index and
        // the fraction come from the same integers.
        uint64_t i = (pos + one - 1) >> kFraction;
        for (; (i << kFraction) < pos + s.step && i < s.length; ++i) {
          const float level = static_cast<float>(data[i] * 256);
          const uint64_t into = (i << kFraction) - pos;
          // A repeated level adds no step.
          if (level != heldLevel_) {
            // The time is the byte's start as a fraction of the output sample: with pos at 0.5
            // byte and step 0.75, byte 1 starts 0.5 in, so at 2/3.
            held_.add(k, static_cast<float>(static_cast<double>(into) / static_cast<double>(s.step)),
                      level - heldLevel_);
            heldLevel_ = level;
          }
        }
        pos += s.step;
      }
      position_ += k - from;
      pos_ = pos;
      if (pos >= end) {
        pos_ = 0;
        if (++play_ >= s.plays) {
          play_ = 0;
          ++block_;
        }
      }
    }
    // finish writes all n samples even when the song ended inside the chunk; the memset below
    // silences the ones after the end.
    held_.finish(out + done, n);
    done += k;
    if (k < n) {
      std::memset(out + done, 0, sizeof(float) * (count - done));
      return done;
    }
  }
  return done;
}

void DigiMixRenderer::start() {
  const Song& song = *state_.song;
  // The mixer reads the song's vectors in place, so stop must let go of them before they are
  // freed.
  mix.setSong(song.mixBlocks.data(), static_cast<uint32_t>(song.mixBlocks.size()),
              song.mixSamples.data(), static_cast<uint32_t>(song.mixSamples.size()), rate_);
}

int32_t DigiMixRenderer::renderExact(ExactPieces& out, int32_t count) {
  for (int32_t at = 0; at < count;) {
    // Zeros go out in pieces of at most out.size, each handed to take with its offset in the
    // output.
    const int32_t piece = std::min(count - at, out.size);
    std::fill(out.buffer, out.buffer + piece, int16_t{0});
    out.take(at, piece);
    at += piece;
  }
  return count > 0 ? count : 0;
}

int32_t DigiMixRenderer::renderFull(int16_t* left, int16_t* right, int32_t count) {
  if (!playing()) {
    // As in the exact sound: the song is loaded, plays nothing and never ends.
    std::fill(left, left + count, int16_t{0});
    if (right) std::fill(right, right + count, int16_t{0});
    return count;
  }
  // The mixer is mono: left gets it and right a copy, including the silence after the end.
  const int32_t n = mix.render(left, count, state_.loopOn == 1);
  if (n < count) state_.finished = 1;
  if (right) std::memcpy(right, left, sizeof(int16_t) * static_cast<size_t>(count));
  return n;
}

int32_t DigiMixRenderer::renderBandLimited(float* left, float* right, int32_t count) {
  int32_t n = count;
  if (!playing()) {
    std::fill(left, left + count, 0.0f);
  } else {
    n = mix.renderHeld(left, count, state_.loopOn == 1);
    if (n < count) state_.finished = 1;
  }
  if (right) std::copy(left, left + count, right);
  return n;
}

void DigiMixRenderer::fastForward(int64_t target, int16_t* tail, int32_t tailCount) {
  // Nothing is made while skipping, so the tail history is silence.
  if (tail && tailCount > 0) std::fill(tail, tail + tailCount, int16_t{0});
  // seek rewinds first, so target counts from the song's start.
  if (playing()) mix.seek(target);
}

void DigiMixRenderer::describe(quarn_info& info) const {
  // Counts every block, skipped ones included.
  info.blocks = static_cast<int32_t>(state_.song->mixBlocks.size());
}
