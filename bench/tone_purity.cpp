// Tone purity of the full sound: renders steady tones (chip tones from 440 Hz
// to 6.9 kHz, an envelope used as a waveform, a SID voice, a sinus-SID and a
// sync-buzzer) as float at 44,100 Hz, mono, in the exact profile and in the
// full one without and with band-limiting, and prints each tone's
// off-harmonic power (defined in tools/common/tone_spectrum.h) in dB.
//
//   tone_purity                 the table, exact and full and band-limited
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
  std::printf("%-28s %10s %8s %8s %13s\n", "tone", "f0 (Hz)", "exact", "full", "band-limited");
  for (const Tone& tone : tones()) {
    char cell[3][16];
    for (int32_t profile = 0; profile < 3; ++profile) {
      const std::vector<double> samples = render(tone, profile);
      // The exact sound has no sinus-SID or sync-buzzer: it holds still.
      const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
      if (*high - *low < 1e-6) {
        std::snprintf(cell[profile], sizeof cell[profile], "silent");
      } else {
        std::snprintf(cell[profile], sizeof cell[profile], "%.1f",
                      offHarmonicDb(spectrum(samples), tone.fundamentalHz));
      }
    }
    std::printf("%-28s %10.2f %8s %8s %13s\n", tone.name.c_str(), tone.fundamentalHz, cell[0], cell[1],
                cell[2]);
  }
  return 0;
}
