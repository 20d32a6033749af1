// Writes one 8-bit palette-indexed PNG: pixel values are palette indices.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

// pixels: height rows of width bytes, pitchBytes apart, top row first.
// palette: 256 entries (peFlags ignored). Returns false with a reason in
// error when the file cannot be written.
bool writeIndexedPng(const std::string& path, const uint8_t* pixels, int width, int height,
                     int pitchBytes, const PALETTEENTRY* palette, std::string& error);
