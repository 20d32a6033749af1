// The per-pixel loops: the colour-keyed row copy and the palette conversion.
// Both are branch-free in the pixel data so that transparent pixels scattered
// at random cost no more than transparent runs.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/internal.h"

namespace platform {

namespace {
using Bytes16 = BYTE __attribute__((vector_size(16)));
}

void copyRowKeyed(BYTE* dst, const BYTE* src, size_t count, BYTE lowKey, BYTE highKey) {
  // A pixel is transparent when (value - low) as unsigned is at most
  // (high - low): one subtraction and one comparison for the whole range.
  const BYTE range = static_cast<BYTE>(highKey - lowKey);
  if (highKey < lowKey) {  // an empty key range keys nothing
    std::memcpy(dst, src, count);
    return;
  }
  const Bytes16 low = Bytes16{} + lowKey;
  const Bytes16 limit = Bytes16{} + range;
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    Bytes16 s, d;
    std::memcpy(&s, src + i, 16);
    std::memcpy(&d, dst + i, 16);
    const Bytes16 keep = (Bytes16)((Bytes16)(s - low) <= limit);
    d = (d & keep) | (s & ~keep);
    std::memcpy(dst + i, &d, 16);
  }
  for (; i < count; ++i) {
    const BYTE s = src[i];
    const BYTE keep = static_cast<BYTE>(-static_cast<int>(static_cast<BYTE>(s - lowKey) <= range));
    dst[i] = static_cast<BYTE>((dst[i] & keep) | (s & ~keep));
  }
}

void buildLookup(const PALETTEENTRY* palette, uint32_t* lookup) {
  for (int i = 0; i < 256; ++i) {
    const PALETTEENTRY& e = palette[i];
    lookup[i] = 0xFF000000u | (uint32_t{e.peRed} << 16) | (uint32_t{e.peGreen} << 8) | e.peBlue;
  }
}

#if defined(__SSE2__)
// Four table entries gathered into one 128-bit store: the loop is bound by
// stores, and one wide store does the work of four narrow ones.
static inline __m128i lookUpFour(uint32_t four, const uint32_t* lookup) {
  const __m128i a = _mm_cvtsi32_si128(static_cast<int>(lookup[four & 0xFF]));
  const __m128i b = _mm_cvtsi32_si128(static_cast<int>(lookup[(four >> 8) & 0xFF]));
  const __m128i c = _mm_cvtsi32_si128(static_cast<int>(lookup[(four >> 16) & 0xFF]));
  const __m128i d = _mm_cvtsi32_si128(static_cast<int>(lookup[four >> 24]));
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
}
#endif

void convertRows(const BYTE* src, LONG srcPitch, uint32_t* dst, LONG dstPitchPixels, LONG width,
                 LONG height, const uint32_t* lookup) {
  for (LONG y = 0; y < height; ++y) {
    const BYTE* s = src + static_cast<ptrdiff_t>(y) * srcPitch;
    uint32_t* d = dst + static_cast<ptrdiff_t>(y) * dstPitchPixels;
    LONG x = 0;
#if defined(__SSE2__)
    // Eight indices per load keeps the load ports free for the table reads.
    for (; x + 8 <= width; x += 8) {
      uint64_t eight;
      std::memcpy(&eight, s + x, 8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                       lookUpFour(static_cast<uint32_t>(eight), lookup));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 4),
                       lookUpFour(static_cast<uint32_t>(eight >> 32), lookup));
    }
#endif
    for (; x < width; ++x) d[x] = lookup[s[x]];
  }
}

}  // namespace platform
