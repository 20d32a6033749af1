// player.js reads quarn_info straight from wasm memory at these offsets.
#include <cstddef>

#include "quarn/quarn.h"

// Every offset below assumes 4-byte pointers, as in 32-bit wasm, so a 64-bit build stops here
// instead of handing player.js misplaced fields.
static_assert(sizeof(void*) == 4, "player.js reads 32-bit pointers");
// The five string pointers open the struct, four bytes apart.
static_assert(offsetof(quarn_info, title) == 0 && offsetof(quarn_info, author) == 4 &&
              offsetof(quarn_info, comment) == 8 && offsetof(quarn_info, format) == 12 &&
              offsetof(quarn_info, driver) == 16);
// Each field from song_type through sample_rate_hz sits four bytes after the one before.
static_assert(offsetof(quarn_info, song_type) == 20 && offsetof(quarn_info, frames) == 24 &&
              offsetof(quarn_info, frame_rate_hz) == 28 && offsetof(quarn_info, loop_frame) == 32 &&
              offsetof(quarn_info, clock_hz) == 36 && offsetof(quarn_info, attributes) == 40 &&
              offsetof(quarn_info, drums) == 44 && offsetof(quarn_info, samples) == 48 &&
              offsetof(quarn_info, voices) == 52 && offsetof(quarn_info, blocks) == 56 &&
              offsetof(quarn_info, sample_rate_hz) == 60);
// The size check also catches a field added or widened after length_samples.
static_assert(offsetof(quarn_info, length_samples) == 64 && sizeof(quarn_info) == 72);
