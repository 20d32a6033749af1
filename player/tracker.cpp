// PLACEHOLDER until tracker playback lands; replaced, not extended.
#include "player/song_player.h"
void SongPlayer::buildTrackerVolume(int32_t) {}
void SongPlayer::deinterleaveTracker() {}
void SongPlayer::decodeTrackerFrame(TrackerVoice*) {}
void SongPlayer::mixTrackerVoice(TrackerVoice&, int16_t*, int32_t) {}
void SongPlayer::renderTracker(int16_t*, int32_t) {}
