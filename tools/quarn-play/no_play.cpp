// Play mode when the build has no platform layer: info and render still work.
#include "tools/common/tool.h"
#include "tools/quarn-play/quarn_play.h"

const char* const kPlayKeysHelp = "this build has no sound output\n";

int playOnDevice(const std::vector<std::string>&, const SoundOptions&, const PlayListOptions&,
                 const StdinSong*, int) {
  return tools::fail("this build has no sound output; use info or render");
}
