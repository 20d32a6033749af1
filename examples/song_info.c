/* song_info: what the quarn library reads from a song file, by key.
 *
 *   song_info [--exact] SONG
 *
 * Loads SONG in the full profile (lenient loading: files of other writers
 * too), or in the exact one, and prints every metadata key the library
 * lists, one "key: value" line each. A refused file prints the library's
 * text and code and exits with 1. Needs quarn 1.1 or later. */
#include <quarn/quarn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static const char *code_name(int code) {
  switch (code) {
    case QUARN_OK: return "QUARN_OK";
    case QUARN_ERROR_INVALID_ARGUMENT: return "QUARN_ERROR_INVALID_ARGUMENT";
    case QUARN_ERROR_NO_MEMORY: return "QUARN_ERROR_NO_MEMORY";
    case QUARN_ERROR_TOO_LARGE: return "QUARN_ERROR_TOO_LARGE";
    case QUARN_ERROR_NOT_A_SONG: return "QUARN_ERROR_NOT_A_SONG";
    case QUARN_ERROR_CORRUPT: return "QUARN_ERROR_CORRUPT";
    case QUARN_ERROR_UNSUPPORTED: return "QUARN_ERROR_UNSUPPORTED";
    default: return "an error newer than this program";
  }
}

int main(int argc, char **argv) {
  const int exact = argc == 3 && strcmp(argv[1], "--exact") == 0;
  const char *path = argv[argc - 1];
  const char *keys, *end;
  quarn_player *player;
  unsigned char *song;
  size_t size;
  int32_t lenient = -1;

  if (argc != 2 && !exact) {
    fprintf(stderr, "usage: song_info [--exact] SONG\n");
    return 1;
  }
  /* The header this was built with against the library that runs it. */
  if (quarn_version_number() < QUARN_VERSION_NUMBER) {
    fprintf(stderr, "error: quarn %s is older than %s\n", quarn_version(), QUARN_VERSION_STRING);
    return 1;
  }
  player = quarn_player_new(44100);
  if (!player) {
    fprintf(stderr, "error: out of memory\n");
    return 1;
  }
  if (!quarn_player_set_option(player, "profile", exact ? 0 : 1) ||
      !quarn_player_get_option(player, "lenient", &lenient)) {
    fprintf(stderr, "error: the library refused an option\n");
    quarn_player_free(player);
    return 1;
  }
  song = read_file(path, &size);
  if (!song) {
    fprintf(stderr, "error: cannot read %s\n", path);
    quarn_player_free(player);
    return 1;
  }
  if (!quarn_player_load(player, song, size)) {
    const int code = quarn_player_last_error_code(player);
    printf("refused: %s (%s)\n", quarn_player_last_error(player), code_name(code));
    free(song);
    quarn_player_free(player);
    return 1;
  }
  free(song); /* the player keeps its own copy */

  printf("quarn: %s, lenient %d\n", quarn_version(), (int)lenient);
  /* Every key the library knows, including those added after this program. */
  for (keys = quarn_metadata_keys(); *keys; keys = *end ? end + 1 : end) {
    char key[64];
    const char *value;
    size_t length;
    end = strchr(keys, ';');
    if (!end) end = keys + strlen(keys);
    length = (size_t)(end - keys) < sizeof key - 1 ? (size_t)(end - keys) : sizeof key - 1;
    memcpy(key, keys, length);
    key[length] = '\0';
    value = quarn_player_get_metadata(player, key);
    printf("%s: %s\n", key, value ? value : "(unknown key)");
  }
  printf("options: %s\n", quarn_option_keys());
  quarn_player_free(player);
  return 0;
}
