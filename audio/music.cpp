/*
 * Drives the one SongPlayer for the sound output. startMusic opens audioStream with a fill
 * function that renders from songPlayer, then loads the song resource into the player. stopMusic
 * closes the stream before it unloads the song, so no fill runs against the player once it is
 * unloaded.
 */
#include "audio/music.h"

#include <cstdlib>
#include <cstring>
#include <new>

SongPlayer songPlayer(kMusicSampleRateHz);
uint8_t musicLoaded = 0;
WaveOutStream* audioStream = nullptr;

int32_t playerLoad(const void* data, uint32_t sizeBytes) { return songPlayer.load(data, sizeBytes); }

void playerUnload() { songPlayer.unload(); }

int32_t playerRender(int16_t* buffer, int32_t countSamples) {
  return songPlayer.render(buffer, countSamples);
}

int32_t playerSetLoop(int32_t on) { return songPlayer.setLoop(on); }

int32_t fillAudioBuffer(void* buffer, uint32_t sizeBytes) {
  // Bytes are halved into 16-bit samples: 4096 bytes render 2048 samples.
  return playerRender(static_cast<int16_t*>(buffer), static_cast<int32_t>(sizeBytes >> 1));
}

int32_t fillAudioBufferStereo(void* buffer, uint32_t sizeBytes) {
  // Quartered for frames of two 16-bit samples: 4096 bytes render 1024 left-right pairs.
  return songPlayer.renderStereo(static_cast<int16_t*>(buffer), static_cast<int32_t>(sizeBytes >> 2));
}

void loadMusicResource(HINSTANCE instance, LPCSTR name) {
  musicLoaded = 0;
  HRSRC resource = FindResourceA(instance, name, RT_RCDATA);
  if (resource == nullptr) return;
  HGLOBAL loaded = LoadResource(instance, resource);
  if (loaded == nullptr) return;
  DWORD sizeBytes = SizeofResource(instance, resource);
  const void* bytes = LockResource(loaded);
  // The player keeps its own copy; this one only outlives the resource lock.
  void* block = bytes != nullptr && sizeBytes != 0 ? std::malloc(sizeBytes) : nullptr;
  if (block == nullptr) {
    FreeResource(loaded);
    return;
  }
  std::memcpy(block, bytes, sizeBytes);
  FreeResource(loaded);
  // A nonzero result means the song loaded; only then is looping turned on and the flag set.
  if (playerLoad(block, sizeBytes) != 0) {
    playerSetLoop(1);
    musicLoaded = 1;
  }
  std::free(block);
}

void unloadMusic() {
  if (musicLoaded != 1) return;
  playerUnload();
  musicLoaded = 0;
}

void stopMusic() {
  if (audioStream != nullptr) {
    audioStream->close();
    delete audioStream;
    audioStream = nullptr;
  }
  unloadMusic();
}

void startMusic(HINSTANCE instance, bool fullSound) {
  // The exact sound leaves the player's switches as they are.
  if (fullSound) songPlayer.setOptions(PlayerOptions::full());
  // With nothrow, a failed allocation leaves audioStream null and the show runs without sound.
  audioStream = new (std::nothrow) WaveOutStream;
  const bool opened =
      audioStream != nullptr &&
      (fullSound ? audioStream->open(fillAudioBufferStereo, kAudioQueueMs, 2)
                 : audioStream->open(fillAudioBuffer, kAudioQueueMs)) == 1;
  if (!opened) return;
  SetCursor(nullptr);
  loadMusicResource(instance, "#113");
  // Both buffers queued by open were rendered before this load, so the song reaches the device
  // with the first refill, after a 2 s buffer finishes.
  Sleep(3000);
}
