// Writes 16-bit mono PCM samples as a WAV file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Returns false with a reason in error when the file cannot be written.
bool writeMonoWav(const std::string& path, const int16_t* samples, size_t count,
                  uint32_t rateHz, std::string& error);
