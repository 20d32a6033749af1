/*
 * Keeps which backend is in use and whether windowed mode was asked for. backend() falls back to
 * buildBackend() until useBackend stores a pointer, so the chosen backend must outlive every later
 * call.
 */
#include "platform/backend.h"

#include <cstdlib>
#include <cstring>

#include "platform/desktop.h"

namespace platform {
namespace {

const Backend* chosenBackend = nullptr;
bool windowedAsked = false;

}  // namespace

const Backend& backend() { return chosenBackend ? *chosenBackend : buildBackend(); }

void useBackend(const Backend& chosen) { chosenBackend = &chosen; }

void setWindowed(bool windowed) { windowedAsked = windowed; }

// Either the setWindowed flag or QUARN_WINDOWED set to exactly "1" turns windowed mode on.
bool windowed() {
  const char* value = std::getenv("QUARN_WINDOWED");
  return windowedAsked || (value && std::strcmp(value, "1") == 0);
}

}  // namespace platform
