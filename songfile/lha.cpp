// PLACEHOLDER until the -lh5- decoder lands; replaced, not extended.
#include "songfile/lha.h"
#include "player/song_player.h"
int32_t depackLh5(const uint8_t*, uint32_t, uint32_t, uint16_t, uint8_t*) { return kLh5Malformed; }
uint16_t lhaCrc16(const uint8_t*, uint32_t) { return 0; }
uint8_t* SongPlayer::unpackLha() { return fileBuffer; }
