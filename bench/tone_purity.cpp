// Tone purity of the full sound: renders steady tones (chip tones from 440 Hz
// to 6.9 kHz, an envelope used as a waveform, a SID voice, a sinus-SID and a
// sync-buzzer) as float, mono, in the exact profile and in the full one
// without and with band-limiting, and prints each tone's off-harmonic power
// (defined in tools/common/tone_spectrum.h) in dB: at 44,100 Hz up to 18 kHz,
// then band-limited up to half the rate at 44,100, 22,050 and 8,000 Hz. A tone
// whose fundamental lies above half the rate has no harmonic to measure
// against: its column shows its whole power against the same tone's at
// 44,100 Hz, marked "^".
//
//   tone_purity                 the tables
//   tone_purity --spectrum P N  the spectrum (dB per bin, 0..22,050 Hz) of tone
//                               period P in profile N (0 exact, 1 full,
//                               2 band-limited) as "hz db" lines
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/common/tone_spectrum.h"

using namespace tonespectrum;

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--spectrum") == 0) {
    const Tone tone = chipTone(std::atoi(argv[2]));
    const std::vector<double> power = spectrum(render(tone, std::atoi(argv[3])));
    double peak = 0;
    for (double p : power) peak = std::max(peak, p);
    for (size_t b = 0; b < power.size(); ++b) {
      std::printf("%.2f %.2f\n", b * static_cast<double>(kRate) / kFftSize,
                  10.0 * std::log10(std::max(power[b] / peak, 1e-30)));
    }
    return 0;
  }
  constexpr int32_t kRates[] = {44100, 22050, 8000};
  std::printf("%-28s %10s %8s %8s %13s | to half the rate, band-limited: %8s %8s %8s\n", "tone", "f0 (Hz)",
              "exact", "full", "band-limited", "44100", "22050", "8000");
  for (const Tone& tone : tones()) {
    char cell[3][16];
    std::vector<double> bandLimited;
    for (int32_t profile = 0; profile < 3; ++profile) {
      const std::vector<double> samples = render(tone, profile);
      if (profile == 2) bandLimited = spectrum(samples);
      // The exact sound has no sinus-SID or sync-buzzer: it holds still.
      const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
      if (*high - *low < 1e-6) {
        std::snprintf(cell[profile], sizeof cell[profile], "silent");
      } else {
        std::snprintf(cell[profile], sizeof cell[profile], "%.1f",
                      offHarmonicDb(spectrum(samples), tone.fundamentalHz));
      }
    }
    char nyquist[3][16];
    for (int32_t r = 0; r < 3; ++r) {
      const int32_t rate = kRates[r];
      const std::vector<double> power = r == 0 ? bandLimited : spectrum(render(tone, 2, rate));
      if (tone.fundamentalHz < rate / 2.0) {
        std::snprintf(nyquist[r], sizeof nyquist[r], "%.1f", offHarmonicToNyquistDb(power, tone.fundamentalHz, rate));
      } else {
        std::snprintf(nyquist[r], sizeof nyquist[r], "^%.1f",
                      10.0 * std::log10(std::max(powerAboveDc(power, rate), 1e-300) /
                                        powerAboveDc(bandLimited, kRate)));
      }
    }
    std::printf("%-28s %10.2f %8s %8s %13s | %40s %8s %8s\n", tone.name.c_str(), tone.fundamentalHz, cell[0],
                cell[1], cell[2], nyquist[0], nyquist[1], nyquist[2]);
  }
  return 0;
}
