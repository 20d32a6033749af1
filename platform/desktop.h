// What the program chooses about its window before it makes one.
#pragma once

namespace platform {

// A 640x480 window that can be moved and resized instead of the whole screen.
// QUARN_WINDOWED=1 in the environment does the same.
void setWindowed(bool windowed);
bool windowed();

}  // namespace platform
