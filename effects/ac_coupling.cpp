#include "effects/ac_coupling.h"

#include <cmath>

AcCoupling::AcCoupling(int32_t sampleRateHz) { setSampleRate(sampleRateHz); }

void AcCoupling::setSampleRate(int32_t sampleRateHz) {
  const double rate = sampleRateHz > 0 ? sampleRateHz : 44100;
  // y[n] = x[n] - x[n-1] + p y[n-1]: a zero at DC, the pole where the
  // response is 3 dB down at the cut-off.
  pole_ = std::exp(-2.0 * M_PI * kCutoffHz / rate);
  fadeInSamples_ = static_cast<int32_t>(rate * kFadeInMs / 1000);
  fadeOutSamples_ = static_cast<int32_t>(rate * kFadeOutMs / 1000);
  if (fadeInSamples_ < 1) fadeInSamples_ = 1;
  if (fadeOutSamples_ < 1) fadeOutSamples_ = 1;
  restart();
}

void AcCoupling::restart() {
  started_ = false;
  lastIn_ = 0;
  lastOut_ = 0;
  sinceStart_ = 0;
}

void AcCoupling::process(int16_t* samples, int32_t count, int32_t stride,
                         int64_t samplesToEnd) {
  if (count <= 0) return;
  if (!started_) {
    lastIn_ = samples[0];
    lastOut_ = 0;
    started_ = true;
  }
  double in1 = lastIn_;
  double out1 = lastOut_;
  for (int32_t k = 0; k < count; ++k) {
    const double x = samples[static_cast<int64_t>(k) * stride];
    const double y = x - in1 + pole_ * out1;
    in1 = x;
    out1 = y;
    double gain = 1.0;
    if (sinceStart_ < fadeInSamples_) gain = static_cast<double>(sinceStart_) / fadeInSamples_;
    ++sinceStart_;
    if (samplesToEnd >= 0) {
      // The song's last sample (one left) is 0.
      const int64_t left = samplesToEnd - k - 1;
      if (left < 0) {
        gain = 0;
      } else if (left < fadeOutSamples_) {
        const double fade = static_cast<double>(left) / fadeOutSamples_;
        if (fade < gain) gain = fade;
      }
    }
    double v = std::nearbyint(y * gain);
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    samples[static_cast<int64_t>(k) * stride] = static_cast<int16_t>(v);
  }
  lastIn_ = in1;
  lastOut_ = out1;
}
