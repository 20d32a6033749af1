// The program's one song player and the music's start and stop. Everything
// here runs on the window thread.
#pragma once

#include <cstdint>

#include "audio/wave_out_stream.h"
#include "platform/win32.h"
#include "player/song_player.h"

inline constexpr int32_t kMusicSampleRateHz = 44100;
inline constexpr int32_t kAudioQueueMs = 4000;  // two buffers of 2 s each

// Constructed before WinMain, destroyed by the exit processing.
extern SongPlayer songPlayer;
// 1 while loadMusicResource's song is loaded into songPlayer.
extern uint8_t musicLoaded;
// The sound output, or none; owned here, deleted by stopMusic.
extern WaveOutStream* audioStream;

// Thin wrappers over songPlayer; results passed back unchanged.
int32_t playerLoad(const void* data, uint32_t sizeBytes);
void playerUnload();
int32_t playerRender(int16_t* buffer, int32_t countSamples);
int32_t playerSetLoop(int32_t on);

// The stream's fill function: renders sizeBytes / 2 samples; an odd last byte
// is left as it was.
int32_t fillAudioBuffer(void* buffer, uint32_t sizeBytes);
// The fill function of the full sound: sizeBytes / 4 stereo frames, left
// then right; a partial frame at the end is left as it was.
int32_t fillAudioBufferStereo(void* buffer, uint32_t sizeBytes);

// Loads the raw-data resource `name` into songPlayer with looping on. Fails
// quietly: musicLoaded stays 0 and the stream plays silence.
void loadMusicResource(HINSTANCE instance, LPCSTR name);
// Unloads the song if one is loaded.
void unloadMusic();
// Closes and deletes audioStream (if any), then unloads the song.
void stopMusic();

// The sound part of start-up: creates and opens audioStream and, when it
// opened, hides the cursor, loads the built-in song and pauses 3 s for the
// two silent buffers to start playing. Without a device it returns at once.
// fullSound plays the song in the full sound, in stereo, through a stereo
// stream of the same two 2 s buffers; otherwise the exact sound, mono.
void startMusic(HINSTANCE instance, bool fullSound = false);
