/* render_song: renders a song file through the quarn library as raw signed
 * 16-bit little-endian mono samples at 44,100 Hz.
 *
 *   render_song SONG OUT.raw
 *
 * One pass through the song, rounded up to whole buffers of 88,200 samples,
 * with looping on: the samples `quarn-play render` writes after its WAV
 * header. */
#include <quarn/quarn.h>
#include <stdio.h>
#include <stdlib.h>

enum { kBufferSamples = 88200 };

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *file = fopen(path, "rb");
  unsigned char *data = NULL;
  long length;
  if (!file) return NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 &&
      fseek(file, 0, SEEK_SET) == 0 && (data = malloc(length > 0 ? (size_t)length : 1)) != NULL &&
      fread(data, 1, (size_t)length, file) != (size_t)length) {
    free(data);
    data = NULL;
  }
  *size = data ? (size_t)length : 0;
  fclose(file);
  return data;
}

int main(int argc, char **argv) {
  static int16_t samples[kBufferSamples];
  static unsigned char bytes[2 * kBufferSamples];
  quarn_player *player;
  quarn_info info;
  unsigned char *song;
  size_t size;
  int64_t buffers, b;
  FILE *out;
  int i, ok = 1;

  if (argc != 3) {
    fprintf(stderr, "usage: render_song SONG OUT.raw\n");
    return 1;
  }
  song = read_file(argv[1], &size);
  if (!song) {
    fprintf(stderr, "error: cannot read %s\n", argv[1]);
    return 1;
  }
  player = quarn_player_new(44100);
  if (!player) {
    free(song);
    fprintf(stderr, "error: out of memory\n");
    return 1;
  }
  if (!quarn_player_load(player, song, size)) {
    fprintf(stderr, "error: %s: %s\n", argv[1], quarn_player_last_error(player));
    free(song);
    quarn_player_free(player);
    return 1;
  }
  free(song); /* the player keeps its own copy */
  if (!quarn_player_info(player, &info)) {
    fprintf(stderr, "error: %s: no song after loading\n", argv[1]);
    quarn_player_free(player);
    return 1;
  }
  fprintf(stderr, "%s: %s, %d frames at %d Hz, quarn %s\n", argv[1], info.format, info.frames,
          info.frame_rate_hz, quarn_version());

  out = fopen(argv[2], "wb");
  if (!out) {
    fprintf(stderr, "error: cannot write %s\n", argv[2]);
    quarn_player_free(player);
    return 1;
  }
  quarn_player_set_loop(player, 1);
  buffers = (info.length_samples + kBufferSamples - 1) / kBufferSamples;
  for (b = 0; b < buffers && ok; b++) {
    quarn_player_render(player, samples, kBufferSamples);
    for (i = 0; i < kBufferSamples; i++) {
      bytes[2 * i] = (unsigned char)((uint16_t)samples[i] & 0xFF);
      bytes[2 * i + 1] = (unsigned char)((uint16_t)samples[i] >> 8);
    }
    ok = fwrite(bytes, sizeof bytes, 1, out) == 1;
  }
  if (fclose(out) != 0) ok = 0;
  quarn_player_free(player);
  if (!ok) fprintf(stderr, "error: writing %s failed\n", argv[2]);
  return ok ? 0 : 1;
}
