// The 1-2-1 low-pass filter shared by the chip and the output effects.
#pragma once

#include <cstdint>

// 1-2-1 filter of count inputs into out (distinct buffers), x[-2] = older and
// x[-1] = latest continuing the stream: out[k] = (x[k-2] + 2 x[k-1] + x[k]) >> 2.
// Runs of 256 go through a fixed-length loop the compiler can vectorise.
inline void filter121(int16_t* __restrict out, const int16_t* __restrict in, int32_t count,
                      int32_t older, int32_t latest) {
  int32_t k = 0;
  for (; k < count && k < 2; ++k) {
    const int32_t x = in[k];
    out[k] = static_cast<int16_t>((older + 2 * latest + x) >> 2);
    older = latest;
    latest = x;
  }
  constexpr int32_t kRun = 256;
  for (; k + kRun <= count; k += kRun) {
    int16_t* __restrict o = out + k;
    const int16_t* __restrict x = in + k - 2;
    for (int32_t j = 0; j < kRun; ++j) {
      o[j] = static_cast<int16_t>((x[j] + 2 * x[j + 1] + x[j + 2]) >> 2);
    }
  }
  for (; k < count; ++k) out[k] = static_cast<int16_t>((in[k - 2] + 2 * in[k - 1] + in[k]) >> 2);
}

