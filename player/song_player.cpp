#include "player/song_player.h"

#include <cstring>

namespace {

constexpr uint32_t kChipClockHz = 2000000;
constexpr int32_t kYm2DrumClockHz = 614400;  // YM2! drum speed = this / divisor byte
constexpr uint8_t kNoEnvelopeWrite = 0xFF;   // frame byte 13: leave the envelope alone

}  // namespace

SongPlayer::SongPlayer(int32_t sampleRateHz)
    : OutputEffects(), chip(kChipClockHz, 1, sampleRateHz) {
  fileBuffer = nullptr;
  songName = nullptr;
  songAuthor = nullptr;
  songComment = nullptr;
  sampleRate = sampleRateHz;
  sampleInFrame = 0;
  drums = nullptr;
  setLoop(0);
  // Echo delays are set in milliseconds, so they follow the output rate.
  if (sampleRateHz != OutputEffects::kDelayRateHz) {
    setDelayRate(sampleRateHz);
    rightEffects.setDelayRate(sampleRateHz);
  }
  acStage.setSampleRate(sampleRateHz);
  applyPanning();
}

SongPlayer::~SongPlayer() {
  rewind();
  unload();
}

void SongPlayer::rewind() {
  framePos = 0;
  mixPos = -1;
  // The full sound starts the song afresh: first frame period, first tracker
  // tick, first digi-mix block, and the output stage from silence.
  periodLength = 0;
  periodDone = 0;
  periodRemainder = 0;
  tickRemainder = 0;
  if (fullSound()) tickCountdown = 0;
  digiMix.rewind();
  restartOutputStage();
}

int32_t SongPlayer::setLoop(int32_t on) {
  loopOn = on == 1 ? 1 : 0;
  return loopOn;
}

void SongPlayer::setFrameRate(int32_t n) { frameRate = n; }

void SongPlayer::setAttributes(uint32_t v) { attributes = v; }

const char* SongPlayer::setLastError(const char* text) {
  lastError = text;
  return text;
}

int32_t SongPlayer::render(int16_t* buffer, int32_t count) {
  if (fullSound()) {
    const bool wasFinished = finished != 0;
    renderFull(buffer, nullptr, count);
    return wasFinished ? 0 : 1;
  }
  songSamples = 0;
  if (!musicReady || finished) {
    if (count > 0) std::memset(buffer, 0, sizeof(int16_t) * count);
    return finished ? 0 : 1;
  }
  songSamples = count > 0 ? count : 0;

  if (songType == 64 || songType == 65) {
    // Digi-mix songs load but have no renderer: the buffer passes through as is.
  } else if (songType == 32 || songType == 33) {
    renderTracker(buffer, count);
  } else if (count > 0) {
    // A frame rate outside 1..sampleRate would give no frame period (division
    // by zero) or an empty one (no progress); it is clamped into that range.
    int32_t rate = frameRate;
    if (rate > sampleRate) rate = sampleRate;
    if (rate < 1) rate = 1;
    int32_t samplesPerFrame = sampleRate / rate;
    if (samplesPerFrame < 1) samplesPerFrame = 1;
    // The position carries over from the previous song, whose frame period may
    // have been longer; past this song's period it would make the chunk length
    // negative and the loop overrun the buffer.
    if (sampleInFrame >= samplesPerFrame) sampleInFrame %= samplesPerFrame;

    int16_t* out = buffer;
    int32_t remaining = count;
    while (remaining > 0) {
      int32_t n = samplesPerFrame - sampleInFrame;
      if (n > remaining) n = remaining;
      sampleInFrame += n;
      if (sampleInFrame >= samplesPerFrame) {
        playFrame();
        sampleInFrame -= samplesPerFrame;
        if (finished && songSamples == count) songSamples = static_cast<int32_t>(out - buffer);
      }
      if (n > 0) {
        chip.generate(out, n);
        out += n;
      }
      remaining -= n;
    }
  }

  applyEffects(buffer, count);
  return 1;
}

void SongPlayer::playFrame() {
  if (framePos < 0) framePos = 0;
  if (framePos >= frameCount) {
    // A song without frames has nothing to loop to; a loop start outside the
    // song restarts it from the top.
    if (loopOn == 1 && frameCount > 0) {
      framePos = (loopStart >= 0 && loopStart < frameCount) ? loopStart : 0;
    } else {
      finished = 1;
      chip.reset();
      return;
    }
  }

  const uint8_t* f = frameData + static_cast<intptr_t>(framePos) * frameStride;
  for (int32_t r = 0; r <= 10; ++r) chip.writeRegister(r, f[r]);
  chip.stopSid(0);
  chip.stopSid(1);
  chip.stopSid(2);
  chip.stopSyncBuzzer();

  if (songType == kSongYm2) {
    if (f[13] != kNoEnvelopeWrite) {
      chip.writeRegister(11, f[11]);
      chip.writeRegister(12, 0);
      chip.writeRegister(13, 10);
    }
    const uint32_t drum = f[10] & 0x7F;
    if ((f[10] & 0x80) && drum < static_cast<uint32_t>(kBuiltInDrumCount)) {
      chip.writeRegister(7, chip.readRegister(7) | 0x24);  // channel C: tone and noise off
      const int32_t speed = f[12] ? kYm2DrumClockHz / f[12] : 0;
      chip.startDrum(2, builtInDrums[drum].data, builtInDrums[drum].length, speed);
    }
  } else if (songType >= kSongYm3) {
    chip.writeRegister(11, f[11]);
    chip.writeRegister(12, f[12]);
    if (f[13] != kNoEnvelopeWrite) chip.writeRegister(13, f[13]);
    if (songType == kSongYm5) {
      decodeYm5Effects(f);
    } else if (songType >= kSongYm6) {
      decodeYm6Effect(f, 1, 6, 14);
      decodeYm6Effect(f, 3, 8, 15);
    }
  }

  framePos += 1;
}
