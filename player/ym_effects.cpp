// Timer effects of YM5! and YM6! frames. Each frame carries two effect slots:
// a channel in bits 4-5 of byte 1 (slot 1) or byte 3 (slot 2), a timer
// predivisor index in bits 5-7 of byte 6 or 8, and a timer count in byte 14
// or 15. The effect's parameter is the low bits of its channel's volume byte.
#include "player/song_player.h"

namespace {

// Index 0 stops the slot's timer.
constexpr uint32_t timerPredivisors[8] = {0, 4, 10, 16, 50, 64, 100, 200};
constexpr uint32_t kTimerClockHz = 2457600;

}  // namespace

template <class Chip>
void SongPlayer::decodeYm5Effects(Chip& chip, const uint8_t* f) {
  int32_t channel = (f[1] >> 4) & 3;
  if (channel != 0) {
    const uint32_t divisor = timerPredivisors[f[6] >> 5] * f[14];
    if (divisor != 0) chip.startSid(channel - 1, kTimerClockHz / divisor, f[7 + channel] & 15);
  }

  channel = (f[3] >> 4) & 3;
  if (channel != 0) {
    const uint32_t n = f[7 + channel] & 31;
    if (n < song_.drums.size()) {
      const uint32_t divisor = timerPredivisors[f[8] >> 5] * f[15];
      if (divisor != 0) {
        chip.startDrum(channel - 1, song_.drums[n].data.data(),
                        static_cast<uint32_t>(song_.drums[n].data.size()),
                       static_cast<int32_t>(kTimerClockHz / divisor));
      }
    }
  }
}

template <class Chip>
void SongPlayer::decodeYm6Effect(Chip& chip, const uint8_t* f, int32_t codeByte,
                                 int32_t predivisorByte, int32_t countByte) {
  const uint32_t code = f[codeByte] & 0xF0;
  if ((code & 0x30) == 0) return;

  const int32_t channel = static_cast<int32_t>((code >> 4) & 3) - 1;
  const uint32_t divisor = timerPredivisors[f[predivisorByte] >> 5] * f[countByte];
  if (divisor == 0) return;  // timer stopped; also keeps the division below safe
  const uint32_t frequency = kTimerClockHz / divisor;
  const uint8_t volumeByte = f[8 + channel];

  switch (code & 0xC0) {
    case 0x00:
      chip.startSid(channel, frequency, volumeByte & 15);
      break;
    case 0x40: {
      const uint32_t n = volumeByte & 31;
      if (n < song_.drums.size()) {
        chip.startDrum(channel, song_.drums[n].data.data(),
                        static_cast<uint32_t>(song_.drums[n].data.size()), static_cast<int32_t>(frequency));
      }
      break;
    }
    case 0x80:
      chip.startSinusSid(channel, frequency, volumeByte & 15);
      break;
    default:
      chip.startSyncBuzzer(frequency, volumeByte & 15);
      break;
  }
}

template void SongPlayer::decodeYm5Effects(Ym2149Emulator&, const uint8_t*);
template void SongPlayer::decodeYm5Effects(BandLimitedChip&, const uint8_t*);
template void SongPlayer::decodeYm6Effect(Ym2149Emulator&, const uint8_t*, int32_t, int32_t, int32_t);
template void SongPlayer::decodeYm6Effect(BandLimitedChip&, const uint8_t*, int32_t, int32_t, int32_t);
