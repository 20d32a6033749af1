// The samples of a render call in the call's type: the 16-bit sound as it
// is, or as float at full scale +-1.0; the band-limited sound (float on the
// 16-bit scale) as float at full scale, or clipped and rounded to nearest
// (halves up) for a 16-bit call. Frames go to one sample each or to pairs.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sampleconv {

constexpr float kFloatScale = 1.0f / 32768.0f;

template <class Sample>
inline Sample fromInt16(int16_t v) {
  if constexpr (std::is_same_v<Sample, float>) {
    return v * kFloatScale;
  } else {
    return v;
  }
}

template <class Sample>
inline Sample fromFloat(float v) {
  if constexpr (std::is_same_v<Sample, float>) {
    return v * kFloatScale;
  } else {
    // Two selects rather than nested ones, so that both become vector
    // compares; every value, NaN included, clips as by the nested form.
    float clipped = v > 32767.0f ? 32767.0f : v;
    clipped = clipped < -32768.0f ? -32768.0f : clipped;
    return static_cast<int16_t>(static_cast<int32_t>(clipped + 32768.5f) - 32768);
  }
}

template <class Sample, class Value>
inline Sample convert(Value v) {
  if constexpr (std::is_same_v<Value, float>) {
    return fromFloat<Sample>(v);
  } else {
    return fromInt16<Sample>(v);
  }
}

// Runs of kBlock frames have a trip count the compiler knows, so it turns
// them into vector code at -O2 as well; the rest goes one frame at a time.
// The float-to-16-bit run is written on vectors: GCC keeps the clipping's
// float compares as branches in a plain loop, and on SSE2 the clipping is a
// min and a max and the narrowing one pack.
constexpr int32_t kBlock = 16;

using Floats4 = float __attribute__((vector_size(16)));
using Int32x4 = int32_t __attribute__((vector_size(16)));
using Int32x8 = int32_t __attribute__((vector_size(32)));
using Int16x8 = int16_t __attribute__((vector_size(16)));

#if defined(__SSE2__)
// fromFloat<int16_t> on eight samples. minps(high, v) is high < v ? high : v
// and maxps(low, v) is low > v ? low : v: the clipping there. The values
// then fit 16 bits, so the saturating pack only narrows.
inline Int16x8 toInt16x8(const float* p) {
  const __m128 high = _mm_set1_ps(32767.0f);
  const __m128 low = _mm_set1_ps(-32768.0f);
  const __m128 bias = _mm_set1_ps(32768.5f);
  const __m128i unbias = _mm_set1_epi32(32768);
  auto four = [&](const float* q) {
    const __m128 clipped = _mm_max_ps(low, _mm_min_ps(high, _mm_loadu_ps(q)));
    return _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(clipped, bias)), unbias);
  };
  const __m128i packed = _mm_packs_epi32(four(p), four(p + 4));
  Int16x8 out;
  std::memcpy(&out, &packed, sizeof out);
  return out;
}
#else
// fromFloat<int16_t> on four samples, widened to 32 bits; any value clips as
// there.
inline Int32x4 toInt32x4(const float* p) {
  Floats4 v;
  std::memcpy(&v, p, sizeof v);
  const Floats4 high = Floats4{} + 32767.0f;
  const Floats4 low = Floats4{} - 32768.0f;
  v = v > high ? high : v;
  v = v < low ? low : v;
  return __builtin_convertvector(v + 32768.5f, Int32x4) - 32768;
}

// The same on eight samples, narrowed.
inline Int16x8 toInt16x8(const float* p) {
  const Int32x8 wide = __builtin_shufflevector(toInt32x4(p), toInt32x4(p + 4), 0, 1, 2, 3, 4, 5, 6, 7);
  return __builtin_convertvector(wide, Int16x8);
}
#endif

template <class Sample, class Value>
inline void putOneBlock(Sample* __restrict o, const Value* __restrict l) {
  if constexpr (std::is_same_v<Sample, int16_t> && std::is_same_v<Value, float>) {
    for (int32_t j = 0; j < kBlock; j += 8) {
      const Int16x8 v = toInt16x8(l + j);
      std::memcpy(o + j, &v, sizeof v);
    }
  } else {
    for (int32_t j = 0; j < kBlock; ++j) o[j] = convert<Sample>(l[j]);
  }
}

template <class Sample, class Value>
inline void putPairsBlock(Sample* __restrict o, const Value* l, const Value* r) {
  if constexpr (std::is_same_v<Sample, int16_t> && std::is_same_v<Value, float>) {
    for (int32_t j = 0; j < kBlock; j += 8) {
      const Int16x8 a = toInt16x8(l + j);
      const Int16x8 b = toInt16x8(r + j);
      const Int16x8 first = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
      const Int16x8 second = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
      std::memcpy(o + 2 * j, &first, sizeof first);
      std::memcpy(o + 2 * j + 8, &second, sizeof second);
    }
  } else {
    for (int32_t j = 0; j < kBlock; ++j) {
      o[2 * j] = convert<Sample>(l[j]);
      o[2 * j + 1] = convert<Sample>(r[j]);
    }
  }
}

template <class Sample, class Value>
inline void putOne(Sample* out, const Value* left, int32_t n) {
  int32_t k = 0;
  for (; k + kBlock <= n; k += kBlock) putOneBlock(out + k, left + k);
  for (; k < n; ++k) out[k] = convert<Sample>(left[k]);
}

template <class Sample, class Value>
inline void putPairs(Sample* out, const Value* left, const Value* right, int32_t n) {
  int32_t k = 0;
  for (; k + kBlock <= n; k += kBlock) putPairsBlock(out + 2 * k, left + k, right + k);
  for (; k < n; ++k) {
    out[2 * k] = convert<Sample>(left[k]);
    out[2 * k + 1] = convert<Sample>(right[k]);
  }
}

// n frames from left (and right, or left again) to out: pairs when pair,
// else one sample a frame.
template <class Sample, class Value>
inline void putFrames(Sample* out, bool pair, const Value* left, const Value* right, int32_t n) {
  if (!pair) {
    putOne(out, left, n);
  } else {
    putPairs(out, left, right ? right : left, n);
  }
}

}  // namespace sampleconv
