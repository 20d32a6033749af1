// The chip's output level for each 4-bit volume, as measured on the real chip
// and scaled to 0..32,767. The chip divides it by 3 for its mix; YM5!/YM6!
// songs with 4-bit digi-drums expand their samples through it.
#pragma once

#include <cstdint>

inline constexpr uint16_t kRawLevels[16] = {62,   161,  265,  377,  580,   774,   1155,  1575,
                                            2260, 3088, 4570, 6233, 9330, 13187, 21220, 32767};
