/* quarn: a YM2149 chip-music player library.
 *
 * Plays YM2!, YM3!, YM3b, YM5!, YM6! register dumps (with digi-drums and SID
 * voices), YMT1/YMT2 tracker songs and MIX1 digi-mix songs, plain or packed in
 * an LHA -lh5- archive, into buffers of samples the caller owns: mono or
 * stereo, as signed 16-bit integers or as floats (full scale +-1.0), at any
 * output rate the library takes (quarn_sample_rate_range). With "lenient"
 * on it also reads the VTX, PSG and EPSG files of the ZX Spectrum, Amstrad
 * CPC and MSX.
 *
 * One quarn_player holds at most one song. A player is not thread-safe: call
 * it from one thread at a time. Separate players share nothing and may be used
 * on separate threads at once.
 *
 * Texts returned by the library are UTF-8 or Latin-1 as the song file holds
 * them, zero-terminated, and owned by the player: they stay valid until the
 * next load, unload or free of that player.
 *
 * Every call takes a NULL player, buffer, key or out-pointer: it then does
 * nothing and returns the failure value its comment names (0, NULL or "").
 */
#ifndef QUARN_QUARN_H
#define QUARN_QUARN_H

#include <stddef.h>
#include <stdint.h>

/* QUARN_STATIC: the static library (its CMake target and `pkg-config
 * --static` define it): nothing to import or export, and a program that
 * links libquarn.a into a shared library does not export quarn's calls.
 * QUARN_SHARED_BUILD: the library's own build. */
#if defined(QUARN_STATIC)
#define QUARN_API
#elif defined(_WIN32) && defined(QUARN_SHARED_BUILD)
#define QUARN_API __declspec(dllexport)
#elif defined(_WIN32)
#define QUARN_API __declspec(dllimport)
#elif defined(__GNUC__)
#define QUARN_API __attribute__((visibility("default")))
#else
#define QUARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_VERSION_MAJOR 1
#define QUARN_VERSION_MINOR 2
#define QUARN_VERSION_PATCH 0
#define QUARN_VERSION_STRING "1.2.0"
/* (MAJOR << 16) | (MINOR << 8) | PATCH: 0x010200 for 1.2.0. */
#define QUARN_VERSION_NUMBER \
  ((QUARN_VERSION_MAJOR << 16) | (QUARN_VERSION_MINOR << 8) | QUARN_VERSION_PATCH)

/* The library's version as "MAJOR.MINOR.PATCH"; static text. */
QUARN_API const char *quarn_version(void);

/* The running library's version as QUARN_VERSION_NUMBER counts it, to compare
 * with the header a program was built with (since 1.1). */
QUARN_API uint32_t quarn_version_number(void);

/* Why the last failing call on a player failed (quarn_player_last_error_code).
 * A code keeps its meaning in every later version; new ones come at the end. */
enum {
  QUARN_OK = 0,
  QUARN_ERROR_INVALID_ARGUMENT = 1, /* a NULL pointer, an unknown key, a value out of range */
  QUARN_ERROR_NO_MEMORY = 2,        /* memory ran out */
  QUARN_ERROR_TOO_LARGE = 3,        /* a file over 64 MB, or a member that unpacks to more */
  QUARN_ERROR_NOT_A_SONG = 4,       /* no known signature */
  QUARN_ERROR_CORRUPT = 5,          /* damaged: depacking, CRC, truncation, counts past the end */
  QUARN_ERROR_UNSUPPORTED = 6       /* a known kind refused here: a header level, a marker, YM4! */
};

typedef struct quarn_player quarn_player;

/* Song kinds, as in quarn_info.song_type. */
enum {
  QUARN_SONG_YM2 = 0,
  QUARN_SONG_YM3 = 1,
  QUARN_SONG_YM5 = 3,
  QUARN_SONG_YM6 = 4,
  QUARN_SONG_TRACKER = 32,
  QUARN_SONG_DIGIMIX = 64,
  QUARN_SONG_VTX = 96, /* since 1.2 */
  QUARN_SONG_PSG = 97, /* PSG and EPSG, since 1.2 */
  QUARN_SONG_AY = 98   /* AY files (ZXAY EMUL), since 1.2 */
};

/* What the loaded song says about itself. Texts are owned by the player. */
typedef struct quarn_info {
  const char *title;      /* "" when the file has none */
  const char *author;
  const char *comment;
  const char *format;     /* e.g. "YM 6", "YM 3b (loop)" */
  const char *driver;     /* e.g. "YM-Chip driver." */
  int32_t song_type;      /* QUARN_SONG_* */
  int32_t frames;         /* frames in the song (digi-mix: blocks are in `blocks`) */
  int32_t frame_rate_hz;  /* frames per second */
  int32_t loop_frame;     /* where a looping song starts again */
  uint32_t clock_hz;      /* the chip's master clock */
  uint32_t attributes;    /* as read from the file */
  int32_t drums;          /* YM5!/YM6! digi-drums */
  int32_t samples;        /* tracker samples */
  int32_t voices;         /* tracker voices, 3 for the chip formats, 0 for digi-mix */
  int32_t blocks;         /* digi-mix blocks */
  int32_t sample_rate_hz; /* the player's output rate */
  int64_t length_samples; /* one pass through the song at the output rate */
} quarn_info;

/* The output rates quarn_player_new takes, in Hz, into *min_hz and *max_hz
 * (8,000 and 192,000 in this version); either may be NULL (since 1.2). */
QUARN_API void quarn_sample_rate_range(int32_t *min_hz, int32_t *max_hz);

/* A player that renders at sample_rate_hz, 8,000 to 192,000: songs play at
 * the same pitch and speed at every rate. NULL for other rates or when memory
 * runs out. The player starts in the exact profile, mono, with looping off
 * and no song. */
QUARN_API quarn_player *quarn_player_new(int32_t sample_rate_hz);

/* Frees the player and its song. NULL is harmless. */
QUARN_API void quarn_player_free(quarn_player *player);

/* Loads a song file (packed or not) from memory; the player keeps its own
 * copy, so data may be freed at once. Replaces any song already loaded.
 * Returns 1 when the song is loaded and ready to play from its start, 0 when
 * it is refused: then no song is loaded and quarn_player_last_error and
 * quarn_player_last_error_code tell why. Files over 64 MB ("File too large !")
 * and LHA archives whose member says it unpacks to more ("LHARC Unpacked size
 * too large !") are refused before anything is allocated for them. How
 * strictly the file is read is the option "lenient". NULL data is refused as
 * an empty file ("Truncated YM file !") with QUARN_ERROR_INVALID_ARGUMENT; a
 * NULL player returns 0. */
QUARN_API int quarn_player_load(quarn_player *player, const void *data, size_t size);

/* Song members of LHA archives (since 1.2). An archive may hold several
 * songs (and other files, such as a text); quarn_player_load takes the first
 * member as 1.0 did ("lenient": the first that is a song). The song members
 * are the members whose unpacked content starts with a song signature,
 * numbered from 0 in the archive's order.
 *
 * quarn_player_load_member: as quarn_player_load, but takes song member
 * index of an archive, its headers read as "lenient" reads them whatever
 * that option says (the song itself is read as the option says). Index 0 of
 * a file that is not packed loads the file. An index past the archive's song
 * members is refused ("LHARC Member not found !") with
 * QUARN_ERROR_INVALID_ARGUMENT, and so is a negative one (no text; the song
 * is dropped as by any refused load).
 *
 * quarn_player_member_count: how many song members the archive the loaded
 * song came from holds (1 or more; members after a damaged one are not
 * counted), 0 when the song was not packed or no song is loaded.
 *
 * quarn_player_member_name: the name of song member index as the archive
 * gives it (metadata "archive_member" is the loaded one's); owned by the
 * player. NULL for an index out of 0 .. count - 1 or a NULL player. */
QUARN_API int quarn_player_load_member(quarn_player *player, const void *data, size_t size,
                                       int32_t index);
QUARN_API int32_t quarn_player_member_count(const quarn_player *player);
QUARN_API const char *quarn_player_member_name(const quarn_player *player, int32_t index);

/* Sub-songs (since 1.2). A file may hold several songs (an AY file does);
 * every other kind holds one.
 *
 * quarn_player_subsong_count: the songs of the loaded file, 1 for every kind
 * but AY files; 0 for a NULL player or without a song.
 *
 * quarn_player_select_subsong: plays song index (0-based) of the loaded file
 * from its beginning, as a fresh load would; metadata "title",
 * length_samples and seeking then apply to it (a "title" text the player
 * gave before is no longer valid). Returns 1, or 0 with
 * QUARN_ERROR_INVALID_ARGUMENT for an index out of 0 .. count - 1 (the song
 * playing is left as it was) or without a song.
 *
 * quarn_player_current_subsong: the index of the song playing (after a load,
 * the file's own first song), 0 for a NULL player or without a song. */
QUARN_API int32_t quarn_player_subsong_count(const quarn_player *player);
QUARN_API int quarn_player_select_subsong(quarn_player *player, int32_t index);
QUARN_API int32_t quarn_player_current_subsong(const quarn_player *player);

/* Drops the loaded song, if any; rendering then gives silence. */
QUARN_API void quarn_player_unload(quarn_player *player);

/* The text the last refused load left, "" when none has been refused (and
 * after a load that succeeded) or for a NULL player. The texts are the
 * library's own and never change; branch on quarn_player_last_error_code. */
QUARN_API const char *quarn_player_last_error(const quarn_player *player);

/* A QUARN_ERROR_* code for the last call on the player that failed, or
 * QUARN_OK. Every load sets it (QUARN_OK when it succeeds); any other call
 * sets QUARN_ERROR_INVALID_ARGUMENT when it refuses an argument (a NULL
 * buffer, key or out-pointer, an unknown key, a value out of range) and leaves
 * it alone otherwise. QUARN_ERROR_INVALID_ARGUMENT for a NULL player (since
 * 1.1). */
QUARN_API int quarn_player_last_error_code(const quarn_player *player);

/* The render calls. Each fills its whole buffer, song first, then silence
 * (past the end of a non-looping song, or without a song), and returns what
 * is left of the song in one convention:
 *
 *   nonzero  the call rendered some of the song (or no song is loaded): the
 *            mono calls return 1, the stereo calls how many frames belong to
 *            the song, fewer than asked when a non-looping song ended inside
 *            the call;
 *   0        a non-looping song had ended before the call, or the call was
 *            refused: a NULL player, or NULL samples with a count above 0
 *            (nothing is written then).
 *
 * A count or frames <= 0 writes nothing; the mono calls then return what the
 * song's state says, the stereo calls 0. So "while (render(...))" plays a song
 * through with either kind. */

/* count mono samples into samples. Mono is the mix of all three channels,
 * whatever "stereo" says (stereo at 0 % separation gives it on both sides).
 * In the exact profile a MIX1 song renders silence ("digimix" plays it). */
QUARN_API int quarn_player_render(quarn_player *player, int16_t *samples, int32_t count);

/* frames stereo frames, left then right, into interleaved (which holds
 * 2 * frames samples). In mono ("stereo" 0) both sides carry the mono
 * sample. */
QUARN_API int32_t quarn_player_render_stereo(quarn_player *player, int16_t *interleaved,
                                             int32_t frames);

/* quarn_player_render and quarn_player_render_stereo as float samples, with
 * the same counts and returns: full scale +-1.0 stands for the 16-bit
 * output's +-32768, and the 16-bit output is this one rounded and clipped
 * (within one step). With "bandlimited" on the sound is made in float, so
 * nothing clips here: a loud band-limited edge may overshoot +-1.0 a little. */
QUARN_API int quarn_player_render_float(quarn_player *player, float *samples, int32_t count);
QUARN_API int32_t quarn_player_render_float_stereo(quarn_player *player, float *interleaved,
                                                   int32_t frames);

/* Looping on (nonzero) or off (0); takes effect at the song's end. */
QUARN_API void quarn_player_set_loop(quarn_player *player, int on);

/* Back to the start of the song, as a fresh load plays it: the samples that
 * follow are those of the song just loaded, the position is 0, and a song
 * that had ended plays again. */
QUARN_API void quarn_player_rewind(quarn_player *player);

/* Fills *out with the loaded song's information. Returns 1, or 0 (and leaves
 * *out alone) when no song is loaded or out is NULL. quarn_info is frozen as
 * it was in 1.0: later facts come as metadata (quarn_player_get_metadata). */
QUARN_API int quarn_player_info(const quarn_player *player, quarn_info *out);

/* A text about the loaded song by key (since 1.1):
 *
 *   "title", "author", "comment"  as the file gives them (quarn_info's);
 *                     "author" is "" for YM2!/YM3!/YM3b files, which name
 *                     none (quarn_info.author says "Unkonwn" there, as in
 *                     1.0)
 *   "format", "driver"            e.g. "YM 6", "YM-Chip driver."
 *   "marker"          the 8 bytes after the signature of YM5!, YM6!, YMT1,
 *                     YMT2 and MIX1 files ("VaNtRiX!"; others under
 *                     "lenient"), up to a zero byte; "" for YM2!/YM3!/YM3b
 *   "archive_member"  the name of the LHA member the song came from; "" when
 *                     the file was not packed
 *   "year"            the year a VTX song was written ("" when unknown)
 *   "program", "editor"  VTX: the program the tune came from, and the
 *                     tracker or editor it was made with
 *   "chip"            the chip the song was made for: "ym2149" or
 *                     "ay-3-8910" (VTX "ay", PSG, EPSG, AY); "" for tracker and
 *                     digi-mix songs
 *                     (the last four since 1.2)
 *
 * "" for a known key without a song or where the song has no such text; NULL
 * for an unknown key, a NULL key or a NULL player. Owned by the player. */
QUARN_API const char *quarn_player_get_metadata(const quarn_player *player, const char *key);

/* The metadata keys and the option keys, each list separated by semicolons
 * ("title;author;..."); static text (since 1.1). */
QUARN_API const char *quarn_metadata_keys(void);
QUARN_API const char *quarn_option_keys(void);

/* One pass through the loaded song in samples at the output rate; 0 without
 * a song, and for a digi-mix song unless "digimix" is on. (A non-looping
 * tracker song ends one frame earlier: it reads its last frame unheard.) */
QUARN_API int64_t quarn_player_length_samples(const quarn_player *player);

/* Samples rendered since the song's start, counted within one pass: after a
 * loop it starts again from the loop frame's position. 0 for MIX1 songs
 * unless "digimix" is on. */
QUARN_API int64_t quarn_player_position_samples(const quarn_player *player);

/* Moves to position_samples from the song's start (clamped into the song)
 * and plays on from there, also after a non-looping song had ended. The
 * samples that follow are those of playing up to there: every frame before
 * it is played into the chip without sound, so registers, envelope, noise,
 * tone and timer voices stand where they would. The exact sound, whose
 * frames fall where the render calls' sizes put them, continues as if the
 * song had been rendered up to there in one call. With "ac_coupled" on the
 * sound fades in again over 30 ms from there (the output stage is settled
 * on the sound before it: in stereo when "stereo" is on). The cost grows
 * with the distance from the song's start. Returns 1, or 0 without a song. */
QUARN_API int quarn_player_seek_samples(quarn_player *player, int64_t position_samples);

/* Settings by name. Returns 1 when the key is known and the value in range
 * (and then set), 0 otherwise (and nothing changes). Every key but "lenient"
 * takes effect at once, also mid-song, without losing the song's place or
 * the chip's state: a change of "profile", "bandlimited", "stereo" or
 * "separation" keeps every register the song wrote, so an envelope written
 * once plays on. "lenient" applies from the next load.
 *
 *   "profile"     0 exact (default): mono, the chip's samples through the
 *                 smoothing and echo stage alone, sample for sample the same
 *                 in every version of the library; YM6! sinus-SID voices and
 *                 sync-buzzers stay silent, MIX1 songs play silence, and
 *                 files are read strictly; every key below but "mute" 0.
 *                 1 full: the chip as heard through a perfect recording
 *                 chain: every switch below on (band-limited), "stereo" 1
 *                 (ABC, or a VTX song's own layout), "separation" 50 and
 *                 "lenient" 1.
 *   "sinus_sid"   0/1: YM6! sinus-SID voices sound: the channel's level
 *                 follows a 16-step sine between 0 and the given volume, one
 *                 step per timer tick (pitch: the timer frequency / 16).
 *   "sync_buzzer" 0/1: YM6! sync-buzzers sound: the envelope restarts from its
 *                 first step at every timer tick.
 *   "digimix"     0/1: MIX1 digi-mix songs play (centred in stereo).
 *   "ac_coupled"  0/1: DC-blocking output stage (10 Hz high-pass): silence
 *                 is 0, a song fades in over 30 ms from its start (and after
 *                 a seek), a non-looping one fades out over its last 30 ms.
 *   "stereo"      0 mono, 1 ABC (A left, B centre, C right), 2 ACB, and
 *                 since 1.2 3 BAC, 4 BCA, 5 CAB, 6 CBA: the letters name the
 *                 channels heard left, in the centre and right. A VTX song
 *                 plays in its own layout (its mono with every channel in the
 *                 centre) until this key is set; "profile" gives that back.
 *                 Tracker voices pan left, right, right, left; digi-mix songs
 *                 sit in the centre.
 *   "separation"  0..100: stereo separation in percent; the far side of a
 *                 channel gets (100 - separation) % of it, the near side all.
 *   "lenient"     0/1, for the next load (since 1.1): also read files other
 *                 writers store: any 8-byte marker after the signature, LHA
 *                 archives with level-1 and level-2 headers (their extended
 *                 headers read, a header CRC checked), -lh0- (stored)
 *                 members, and the first member of an archive that is a
 *                 song; and since 1.2 VTX files ("ay" and "ym"), PSG write
 *                 logs (16-byte or 4-byte header), EPSG logs and AY files
 *                 ("ZXAY" + "EMUL": each song a Z80 program the player
 *                 runs, the Spectrum's beeper a fourth voice). Off, such
 *                 files are refused as in 1.0.
 *   "chip"        0 the song's own chip (YM2149, or the AY-3-8910 of VTX "ay",
 *                 PSG, EPSG and AY songs), 1 YM2149, 2 AY-3-8910 (since 1.2).
 *   "bandlimited" 0/1: every level change of every voice (tone and noise
 *                 edges, envelope steps, SID, sinus-SID and sync-buzzer
 *                 ticks, digi-drum and digi-mix sample steps) happens at its
 *                 exact time on the chip's or the timer's clock and reaches
 *                 the output band-limited, and tracker voices are resampled
 *                 through a windowed sinc: no aliases (steady tones carry
 *                 under -90 dB of power off their harmonics within
 *                 20 Hz..18 kHz), no 1-2-1 smoothing, the same pitches.
 *                 Frames start at their exact times, between samples, and
 *                 tracker voices are mixed at 48 kHz at every output rate,
 *                 so a song sounds the same at every rate. The sound is made
 *                 in float and comes 31 samples late (the filter's half
 *                 length; tracker songs 32, or 32 of 48 kHz at higher
 *                 rates). 0 keeps the 16-bit full sound as it was, sampled
 *                 on the output grid.
 *
 *   "mute"        0..255, a bit mask: bit k silences chip channel k + 1
 *                 (1 A, 2 B, 4 C) with its drums and SID voices, or tracker
 *                 voice k + 1; for AY songs bit 3 (8) the beeper. Muted
 *                 voices play on unheard, so unmuting brings them back in
 *                 time. Digi-mix songs have no channels.
 *   "default_length"  1..86400 seconds, 180 by default (since 1.2): how long
 *                 a song plays whose file gives no length (AY songs of
 *                 length 0), before its fade.
 *
 * AY songs: a song plays its length from the file, then its fade, over which
 * the full sound fades to silence (the exact sound plays it unfaded);
 * length_samples counts both. Looping starts the song again from its
 * beginning, as a fresh load, without the fade. Every register write reaches
 * the chip at the T-state the song's code made it (a Spectrum frame's 70,908
 * T-states spread over each 1/50 s), at the nearest output sample.
 *
 * Setting "profile" sets every other key but "mute" and "default_length" to
 * that profile's value; any key may be set afterwards on its own.
 *
 * Output levels. The exact sound keeps the demo's own table of 16 levels
 * (62, 161, 265, ... 21220, 32767, divided by 3), for fixed volumes and
 * envelope steps alike, with 16 envelope steps per phase. As soon as any
 * switch from "sinus_sid" to "bandlimited" is on, the chip plays as the
 * hardware measures: a YM2149 with 32 envelope steps per phase and 32
 * levels, a fixed volume N sounding as step 2N + 1; an AY-3-8910 with 16
 * steps and 16 levels. Both tables are measurements of real chips published
 * with an open (MIT-licensed) emulator of this chip family, normalised to
 * the loudest level and scaled here to the exact sound's loudest level
 * (10,922 per channel on the 16-bit scale), so the profiles sound equally
 * loud. With "bandlimited" on, tone and noise also sound at every period
 * (0 acting as 1), as on the chip; with it off, tones of periods up to 5 hold
 * the gate open and noise below period 3 is silent, as in the exact sound,
 * whose counters move at most once per output sample. */
QUARN_API int quarn_player_set_option(quarn_player *player, const char *key, int32_t value);

/* The current value of a key into *value. Returns 1, or 0 for an unknown
 * key or a NULL value. */
QUARN_API int quarn_player_get_option(const quarn_player *player, const char *key,
                                      int32_t *value);

/* The largest song file any load takes, in bytes (64 MB); larger ones are
 * refused with "File too large !" and QUARN_ERROR_TOO_LARGE (since 1.2). */
#define QUARN_MAX_FILE_BYTES ((size_t)64 << 20)

/* Song formats as quarn_detect_format tells them (since 1.2). A value keeps
 * its meaning in every later version; new formats come at the end. */
enum {
  QUARN_FORMAT_MORE_DATA = -1, /* an archive these bytes do not tell */
  QUARN_FORMAT_NONE = 0,       /* nothing a load would read */
  QUARN_FORMAT_YM2 = 1,
  QUARN_FORMAT_YM3 = 2,
  QUARN_FORMAT_YM3B = 3,
  QUARN_FORMAT_YM4 = 4, /* known, but every load refuses it */
  QUARN_FORMAT_YM5 = 5,
  QUARN_FORMAT_YM6 = 6,
  QUARN_FORMAT_YMT1 = 7,
  QUARN_FORMAT_YMT2 = 8,
  QUARN_FORMAT_MIX1 = 9,
  QUARN_FORMAT_VTX = 10, /* "ay" or "ym"; read only when lenient */
  QUARN_FORMAT_PSG = 11, /* PSG or EPSG; read only when lenient */
  QUARN_FORMAT_AY = 12   /* AY files ("ZXAY"); read only when lenient */
};
/* Or-ed into a format: the song is a member of an LHA archive. */
#define QUARN_FORMAT_PACKED 0x100

/* The format of the song a load of this file would read, told from its first
 * size bytes, by the loader's own recognition (since 1.2): a QUARN_FORMAT_*
 * value, with QUARN_FORMAT_PACKED for an archive's member. lenient (0 or 1)
 * as the option "lenient" reads archives. Only the signature is looked at:
 * a damaged song of a known format is still that format, and its load then
 * says what is wrong. An LHA archive is unpacked as a load would unpack it;
 * when the member it takes reaches past size, or (lenient) none of the
 * members within size is a song, the answer is QUARN_FORMAT_MORE_DATA: call
 * again with more of the file. Given the whole file, QUARN_FORMAT_MORE_DATA
 * is an archive a load refuses. QUARN_FORMAT_NONE for NULL data and for more
 * than QUARN_MAX_FILE_BYTES. */
QUARN_API int32_t quarn_detect_format(const void *data, size_t size, int lenient);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_QUARN_H */
