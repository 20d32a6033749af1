// The 1-2-1 low-pass filter shared by the chip and the output effects.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Four 32-bit samples side by side. GCC at -O2 leaves most sample loops
// scalar ("not worthwhile"), so the hot ones are written on these vectors
// directly (GCC and clang vector extensions; plain SSE2 on x86-64).
using Int32x4 = int32_t __attribute__((vector_size(16)));
using Uint32x4 = uint32_t __attribute__((vector_size(16)));
using Int16x4 = int16_t __attribute__((vector_size(8)));

inline Int32x4 loadInt32x4(const int32_t* p) {
  Int32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void storeInt32x4(int32_t* p, Int32x4 v) { std::memcpy(p, &v, sizeof v); }

inline void storeInt16x4(int16_t* p, Int32x4 v) {
  const Int16x4 narrow = __builtin_convertvector(v, Int16x4);
  std::memcpy(p, &narrow, sizeof narrow);
}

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

// The same filter from 32-bit inputs that hold 16-bit values; in[-2] and
// in[-1] must be readable and are x[-2], x[-1] (the history sits in front).
inline void filter121Wide(int16_t* __restrict out, const int32_t* __restrict in, int32_t count) {
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    storeInt16x4(out + k, (loadInt32x4(in + k - 2) + 2 * loadInt32x4(in + k - 1) +
                           loadInt32x4(in + k)) >> 2);
  }
  for (; k < count; ++k) out[k] = static_cast<int16_t>((in[k - 2] + 2 * in[k - 1] + in[k]) >> 2);
}

// The filter over a stream cut into buffers of any size, in place: the two
// inputs before the next buffer (older, latest) and a reusable copy of the
// buffer's input, which only grows. Without the copy (allocation failed) the
// filter runs in place, reading each input before its slot is overwritten;
// the output is the same.
class Smoother121 {
 public:
  Smoother121() = default;
  ~Smoother121() { std::free(scratch_); }
  Smoother121(const Smoother121&) = delete;
  Smoother121& operator=(const Smoother121&) = delete;

  // count <= 0 does nothing.
  void apply(int16_t* buffer, int32_t count) {
    if (count <= 0) return;
    if (count > capacity_) {
      std::free(scratch_);
      scratch_ = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * count));
      capacity_ = scratch_ ? count : 0;
    }
    if (scratch_) {
      std::memcpy(scratch_, buffer, sizeof(int16_t) * count);
      filter121(buffer, scratch_, count, older, latest);
      older = count >= 2 ? scratch_[count - 2] : latest;
      latest = scratch_[count - 1];
      return;
    }
    for (int32_t k = 0; k < count; ++k) {
      const int32_t x = buffer[k];
      buffer[k] = static_cast<int16_t>((older + 2 * latest + x) >> 2);
      older = latest;
      latest = x;
    }
  }

  int32_t older = 0;   // input two samples before the next buffer
  int32_t latest = 0;  // input just before the next buffer

 private:
  int16_t* scratch_ = nullptr;  // malloc
  int32_t capacity_ = 0;        // samples
};
