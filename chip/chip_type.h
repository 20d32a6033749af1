// The chips of the family a song may be made for. They share the register
// map; they differ in their envelope steps and output levels.
#pragma once

#include <cstdint>

enum class ChipType : int32_t { kYm2149 = 0, kAy8910 = 1 };
