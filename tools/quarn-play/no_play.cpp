// Play mode when the build has no platform layer: info and render still work.
#include <cstdio>

#include "tools/quarn-play/quarn_play.h"

int playOnDevice(SongPlayer&, const char*, const PlayOptions&) {
  std::fprintf(stderr, "error: this build has no sound output; use info or render\n");
  return 1;
}
