// Steady test tones of the full sound and their spectra: the measurement
// behind bench/tone_purity, the band-limiting tests and plotgen's spectrum.
//
// Off-harmonic power of a tone:
//
//   10 log10( power in 20 Hz..18 kHz outside every harmonic of the tone's
//             fundamental / power of the harmonics in 20 Hz..18 kHz )
//
// or the same from 20 Hz to half the output rate, where whatever folds back
// from just above it lands; over kFftSize samples taken 0.5 s into the tone
// at 44,100 Hz (or another rate), mono,
// Kaiser-windowed (beta 24: side lobes far below -150 dB, so that the
// window's own leakage does not count), a harmonic being every bin within
// kLobeBins of k x fundamental. Aliases folded back from above half the rate
// land between the harmonics and count; so does any other noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "player/song_player.h"

namespace tonespectrum {

inline constexpr int32_t kRate = 44100;
inline constexpr int32_t kFftSize = 1 << 17;
inline constexpr int32_t kSkip = kRate / 2;
inline constexpr double kBeta = 24.0;
inline constexpr int32_t kLobeBins = 10;  // half width of the window's main lobe, rounded up
inline constexpr double kLowHz = 20.0;
inline constexpr double kHighHz = 18000.0;
inline constexpr uint32_t kClockHz = 2000000;

struct Tone {
  std::string name;
  double fundamentalHz;
  std::vector<uint8_t> frame;  // one YM6! frame, repeated
};

inline std::vector<uint8_t> baseFrame() {
  std::vector<uint8_t> f(16, 0);
  f[7] = 0x3F;     // every tone and noise off: gates open
  f[13] = 0xFF;    // the envelope runs on
  return f;
}

inline Tone chipTone(int32_t period) {
  Tone t{"chip tone, period " + std::to_string(period), kClockHz / (16.0 * period), baseFrame()};
  t.frame[0] = static_cast<uint8_t>(period & 0xFF);
  t.frame[1] = static_cast<uint8_t>(period >> 8);
  t.frame[7] = 0x3E;  // A's tone on
  t.frame[8] = 15;
  return t;
}

inline std::vector<Tone> tones() {
  std::vector<Tone> list;
  for (int32_t period : {284, 142, 71, 36, 18}) list.push_back(chipTone(period));
  {
    // Shape 12, rising saw: one cycle is 16 steps of 16 x 9 clocks.
    Tone t{"envelope saw, E 9", kClockHz / (256.0 * 9), baseFrame()};
    t.frame[8] = 0x10;
    t.frame[11] = 9;
    t.frame[13] = 12;
    list.push_back(t);
  }
  {
    // SID voice on A: timer 2,457,600 / (4 x 100) = 6,144 Hz toggles the volume.
    Tone t{"SID voice, timer 6144 Hz", 6144 / 2.0, baseFrame()};
    t.frame[1] = 0x10;
    t.frame[6] = 0x20;
    t.frame[14] = 100;
    t.frame[8] = 15;
    list.push_back(t);
  }
  {
    // Sinus-SID on A: timer 2,457,600 / (4 x 25) = 24,576 Hz, 16 steps a cycle.
    Tone t{"sinus-SID, timer 24576 Hz", 24576 / 16.0, baseFrame()};
    t.frame[1] = 0x90;
    t.frame[6] = 0x20;
    t.frame[14] = 25;
    t.frame[8] = 15;
    list.push_back(t);
  }
  {
    // Sync-buzzer: timer 2,457,600 / (50 x 48) = 1,024 Hz restarts shape 9 on A.
    Tone t{"sync-buzzer, 1024 Hz", 1024, baseFrame()};
    t.frame[1] = 0xD0;
    t.frame[6] = 0x80;
    t.frame[14] = 48;
    t.frame[8] = 0x19;
    t.frame[11] = 10;
    t.frame[13] = 9;
    list.push_back(t);
  }
  return list;
}

// profile 0 exact, 1 full, 2 full band-limited; mono, float; kFftSize
// samples from 0.5 s on.
inline std::vector<double> render(const Tone& tone, int32_t profile, int32_t rateHz = kRate) {
  const int32_t skip = rateHz / 2;
  // At least 5 s, and past the end of the samples taken by a second.
  const int32_t kFrames =
      std::max<int32_t>(250, static_cast<int32_t>((static_cast<int64_t>(skip) + kFftSize) * 50 / rateHz) + 50);
  Song song;
  song.type = kSongYm6;
  song.frameStride = 16;
  song.frameCount = kFrames;
  song.frameRate = 50;
  song.clockHz = kClockHz;
  for (int32_t k = 0; k < kFrames; ++k) {
    song.frames.insert(song.frames.end(), tone.frame.begin(), tone.frame.end());
    if (k > 0) song.frames[static_cast<size_t>(k) * 16 + 13] = 0xFF;
  }
  SongPlayer player(rateHz);
  PlayerOptions options = profile == 0 ? PlayerOptions{} : PlayerOptions::full();
  options.stereo = 0;
  options.bandLimited = profile == 2 ? 1 : 0;
  player.setOptions(options);
  player.play(std::move(song));
  std::vector<float> out(skip + kFftSize);
  player.renderFloat(out.data(), static_cast<int32_t>(out.size()));
  return std::vector<double>(out.begin() + skip, out.end());
}

inline double besselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 500 && term > sum * 1e-18; ++k) {
    term *= (x * x / 4.0) / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Power per bin 0..N/2 of the windowed signal.
inline std::vector<double> spectrum(const std::vector<double>& x) {
  const int32_t n = static_cast<int32_t>(x.size());
  std::vector<std::complex<double>> a(n);
  const double norm = besselI0(kBeta);
  for (int32_t i = 0; i < n; ++i) {
    const double r = 2.0 * i / (n - 1) - 1.0;
    a[i] = x[i] * besselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
  }
  // Iterative radix-2 FFT.
  for (int32_t i = 1, j = 0; i < n; ++i) {
    int32_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (int32_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * M_PI / len;
    for (int32_t i = 0; i < n; i += len) {
      for (int32_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, angle * k);
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  std::vector<double> power(n / 2 + 1);
  for (int32_t i = 0; i <= n / 2; ++i) power[i] = std::norm(a[i]);
  return power;
}

// Off-harmonic over harmonic power within 20 Hz..highHz, in dB, of a
// spectrum taken at rateHz.
inline double offHarmonicDb(const std::vector<double>& power, double fundamentalHz, int32_t rateHz = kRate,
                            double highHz = kHighHz) {
  const double binHz = static_cast<double>(rateHz) / kFftSize;
  std::vector<bool> harmonic(power.size(), false);
  for (double f = fundamentalHz; f < rateHz / 2.0 + kLobeBins * binHz; f += fundamentalHz) {
    const int32_t centre = static_cast<int32_t>(std::lround(f / binHz));
    for (int32_t b = centre - kLobeBins; b <= centre + kLobeBins; ++b) {
      if (b >= 0 && b < static_cast<int32_t>(power.size())) harmonic[b] = true;
    }
  }
  double on = 0, off = 0;
  for (size_t b = 0; b < power.size(); ++b) {
    const double f = b * binHz;
    if (f < kLowHz || f > highHz) continue;
    (harmonic[b] ? on : off) += power[b];
  }
  return 10.0 * std::log10(std::max(off, 1e-300) / on);
}

// The same up to half the rate.
inline double offHarmonicToNyquistDb(const std::vector<double>& power, double fundamentalHz, int32_t rateHz) {
  return offHarmonicDb(power, fundamentalHz, rateHz, rateHz / 2.0);
}

// Total power of a spectrum above DC (the bins from 20 Hz on).
inline double powerAboveDc(const std::vector<double>& power, int32_t rateHz) {
  const double binHz = static_cast<double>(rateHz) / kFftSize;
  double sum = 0;
  for (size_t b = 0; b < power.size(); ++b) {
    if (b * binHz >= kLowHz) sum += power[b];
  }
  return sum;
}

}  // namespace tonespectrum
