// PLACEHOLDER until the song-file loader lands; replaced, not extended.
#include "player/song_player.h"
int32_t SongPlayer::load(const void*, uint32_t) { return 0; }
void SongPlayer::unload() {}
int32_t SongPlayer::decodeSong() { return 0; }
int32_t SongPlayer::deInterleave() { return 1; }
int32_t SongPlayer::decodeTrackerSong() { return 0; }
int32_t SongPlayer::decodeDigiMixSong() { return 0; }
