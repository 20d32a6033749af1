// The C API over SongPlayer. Every entry point checks its pointers first: a
// C API that other languages call through FFI must not crash on a NULL.
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "player/song_player.h"
#include "quarn/quarn.h"
#include "songfile/ay_file.h"
#include "songfile/lha.h"
#include "songfile/song_format.h"

// quarn_info is frozen: programs built against 1.0 read it at these
// offsets, on 32- and 64-bit targets alike (five pointers, twelve 32-bit
// fields, the 64-bit length).
constexpr std::size_t kInfoPointers = 5 * sizeof(const char*);
// The five text pointers open the struct, one pointer apart: 20 bytes on 32-bit targets and 40 on
// 64-bit ones.
static_assert(offsetof(quarn_info, title) == 0 * sizeof(const char*) &&
              offsetof(quarn_info, author) == 1 * sizeof(const char*) &&
              offsetof(quarn_info, comment) == 2 * sizeof(const char*) &&
              offsetof(quarn_info, format) == 3 * sizeof(const char*) &&
              offsetof(quarn_info, driver) == 4 * sizeof(const char*));
// The 32-bit fields follow the pointers 4 bytes apart, with no padding, so their offsets depend
// only on the pointer size.
static_assert(offsetof(quarn_info, song_type) == kInfoPointers + 0 &&
              offsetof(quarn_info, frames) == kInfoPointers + 4 &&
              offsetof(quarn_info, frame_rate_hz) == kInfoPointers + 8 &&
              offsetof(quarn_info, loop_frame) == kInfoPointers + 12 &&
              offsetof(quarn_info, clock_hz) == kInfoPointers + 16 &&
              offsetof(quarn_info, attributes) == kInfoPointers + 20 &&
              offsetof(quarn_info, drums) == kInfoPointers + 24 &&
              offsetof(quarn_info, samples) == kInfoPointers + 28 &&
              offsetof(quarn_info, voices) == kInfoPointers + 32 &&
              offsetof(quarn_info, blocks) == kInfoPointers + 36 &&
              offsetof(quarn_info, sample_rate_hz) == kInfoPointers + 40);
// The 64-bit length sits at the next multiple of 8 past the 44 bytes of fields: on 64-bit, (40 +
// 44 + 7) / 8 * 8 = 88; on 32-bit, (20 + 44 + 7) / 8 * 8 = 64.
constexpr std::size_t kInfoLengthOffset = (kInfoPointers + 44 + 7) / 8 * 8;
static_assert(offsetof(quarn_info, length_samples) == kInfoLengthOffset &&
              sizeof(quarn_info) == kInfoLengthOffset + 8);
// On 64-bit targets this pins the whole struct to 88 + 8 = 96 bytes.
static_assert(sizeof(void*) != 8 || sizeof(quarn_info) == 96);

// quarn_player_new refuses rates outside this range, and quarn_sample_rate_range reports the same
// two bounds.
constexpr int32_t kMinRateHz = 8000;
constexpr int32_t kMaxRateHz = 192000;

// The handle the C API gives out. It holds the player and the state the C calls add around it.
struct quarn_player {
  explicit quarn_player(int32_t rateHz) : player(rateHz) {}
  SongPlayer player;
  // Set by each load, and cleared by a refused member index. quarn_player_last_error shows the
  // player's text only while this is set.
  bool refused = false;  // the last load was refused
  // Kept as a string so that quarn_player_get_metadata can return a pointer that outlives the
  // call.
  std::string year;      // the song's year as text, for its metadata
  // Set by the const calls too when they refuse an argument.
  mutable int errorCode = QUARN_OK;
};

namespace {

// One settable option: a pointer to its int32_t field in PlayerOptions and its allowed range. Only
// default_length raises least above 0.
struct OptionKey {
  const char* key;
  int32_t PlayerOptions::*field;
  int32_t top;  // values least..top
  int32_t least = 0;
};

// Every option key, in the order quarn_option_keys lists them.
constexpr OptionKey kOptionKeys[] = {
    {"profile", &PlayerOptions::profile, 1},
    {"sinus_sid", &PlayerOptions::sinusSid, 1},
    {"sync_buzzer", &PlayerOptions::syncBuzzer, 1},
    {"digimix", &PlayerOptions::digiMix, 1},
    {"ac_coupled", &PlayerOptions::acCoupled, 1},
    {"stereo", &PlayerOptions::stereo, kStereoCba},
    {"separation", &PlayerOptions::separation, 100},
    {"lenient", &PlayerOptions::lenient, 1},
    {"mute", &PlayerOptions::mute, 255},
    {"bandlimited", &PlayerOptions::bandLimited, 1},
    {"chip", &PlayerOptions::chip, 2},
    {"default_length", &PlayerOptions::defaultLengthS, PlayerOptions::kMaxDefaultLengthS, 1},
};

// Linear search by string content. A NULL or unknown key gives nullptr, which both option calls
// refuse.
const OptionKey* findOption(const char* key) {
  if (!key) return nullptr;
  for (const OptionKey& option : kOptionKeys) {
    if (std::strcmp(key, option.key) == 0) return &option;
  }
  return nullptr;
}

// A null member pointer marks a text the C layer builds: "year" and "chip".
struct MetadataKey {
  const char* key;
  const std::string Song::*text;  // or, when null, a text the player keeps
};

// Every metadata key, in the order quarn_metadata_keys lists them.
constexpr MetadataKey kMetadataKeys[] = {
    {"title", &Song::title},   {"author", &Song::author},
    {"comment", &Song::comment}, {"format", &Song::format},
    {"driver", &Song::driver}, {"marker", &Song::marker},
    {"archive_member", &Song::archiveMember},
    {"year", nullptr},         {"program", &Song::program},
    {"editor", &Song::editor}, {"chip", nullptr},
};

// The loaders' refusal texts by kind; a text not listed is damage.
struct RefusalCode {
  const char* text;
  int code;
};

// Matched by string content, not by pointer, and the first match wins. Several texts may share one
// code.
constexpr RefusalCode kRefusalCodes[] = {
    {kErrMalloc, QUARN_ERROR_NO_MEMORY},
    {kErrDeInterleave, QUARN_ERROR_NO_MEMORY},
    {kErrLhaMalloc, QUARN_ERROR_NO_MEMORY},
    {kErrFileTooLarge, QUARN_ERROR_TOO_LARGE},
    {kErrLhaTooLarge, QUARN_ERROR_TOO_LARGE},
    {kErrUnknownFormat, QUARN_ERROR_NOT_A_SONG},
    {kErrYm4, QUARN_ERROR_UNSUPPORTED},
    {kErrNotYm, QUARN_ERROR_UNSUPPORTED},
    {kErrLhaLevel, QUARN_ERROR_UNSUPPORTED},
    {kErrVtxLayout, QUARN_ERROR_UNSUPPORTED},
    {kErrLogTooLong, QUARN_ERROR_TOO_LARGE},
    {kErrLhaNoMember, QUARN_ERROR_INVALID_ARGUMENT},
};

// Tries the table first. Texts not in it go to the AY reader's own sorting, and whatever that
// cannot place counts as corruption.
int refusalCode(const char* text) {
  for (const RefusalCode& refusal : kRefusalCodes) {
    if (std::strcmp(text, refusal.text) == 0) return refusal.code;
  }
  // The AY reader sorts its own refusals; any other text is damage.
  switch (ayFault(text)) {
    case AyFault::kNotAyFile: return QUARN_ERROR_NOT_A_SONG;
    case AyFault::kUnsupported: return QUARN_ERROR_UNSUPPORTED;
    case AyFault::kNoMemory: return QUARN_ERROR_NO_MEMORY;
    default: return QUARN_ERROR_CORRUPT;
  }
}

// "a;b;c" from a table's keys, built once.
template <class Table>
std::string joinKeys(const Table& table) {
  // A separator goes before every key but the first, so an empty table would give "".
  std::string keys;
  for (const auto& entry : table) {
    if (!keys.empty()) keys += ';';
    keys += entry.key;
  }
  return keys;
}

// Records an argument the call refuses; returns 0 for the call to return.
int refuseArgument(const quarn_player* player) {
  player->errorCode = QUARN_ERROR_INVALID_ARGUMENT;
  return 0;
}

}  // namespace

extern "C" {

const char* quarn_version(void) { return QUARN_VERSION_STRING; }

uint32_t quarn_version_number(void) { return QUARN_VERSION_NUMBER; }

// Built on the first call. The returned pointer stays valid for the rest of the program.
const char* quarn_metadata_keys(void) {
  static const std::string keys = joinKeys(kMetadataKeys);
  return keys.c_str();
}

const char* quarn_option_keys(void) {
  static const std::string keys = joinKeys(kOptionKeys);
  return keys.c_str();
}

// Either pointer may be NULL; that bound is then not written.
void quarn_sample_rate_range(int32_t* min_hz, int32_t* max_hz) {
  if (min_hz) *min_hz = kMinRateHz;
  if (max_hz) *max_hz = kMaxRateHz;
}

// The leniency flag is passed on to detection as a bool. Asking for more data takes precedence
// over any signature found so far.
int32_t quarn_detect_format(const void* data, size_t size, int lenient) {
  SongReadOptions options;
  options.lenient = lenient != 0;
  const SongDetection found = detectSongFile(static_cast<const uint8_t*>(data), size, options);
  if (found.needsMore) return QUARN_FORMAT_MORE_DATA;
  static_assert(static_cast<int32_t>(SongSignature::kYm2) == QUARN_FORMAT_YM2 &&
                static_cast<int32_t>(SongSignature::kYm4) == QUARN_FORMAT_YM4 &&
                static_cast<int32_t>(SongSignature::kMix1) == QUARN_FORMAT_MIX1 &&
                static_cast<int32_t>(SongSignature::kVtx) == QUARN_FORMAT_VTX &&
                static_cast<int32_t>(SongSignature::kPsg) == QUARN_FORMAT_PSG &&
                static_cast<int32_t>(SongSignature::kAy) == QUARN_FORMAT_AY,
                "SongSignature counts the formats as QUARN_FORMAT_* does");
  const int32_t format = static_cast<int32_t>(found.signature);
  // The packed bit is added only to a real format, so QUARN_FORMAT_NONE is never combined with
  // QUARN_FORMAT_PACKED.
  return format != QUARN_FORMAT_NONE && found.packed ? format | QUARN_FORMAT_PACKED : format;
}

// Returns NULL both for a rate outside the range and when the allocation fails.
quarn_player* quarn_player_new(int32_t sample_rate_hz) {
  if (sample_rate_hz < kMinRateHz || sample_rate_hz > kMaxRateHz) return nullptr;
  return new (std::nothrow) quarn_player(sample_rate_hz);
}

void quarn_player_free(quarn_player* player) { delete player; }

// Every load sets the refusal flag, the year text and the error code anew.
int quarn_player_load(quarn_player* player, const void* data, size_t size) {
  if (!player) return 0;
  // NULL data is refused as an empty file was in 1.0, song dropped and all.
  const int ok = player->player.load(data ? data : "", data ? size : 0);
  player->refused = !ok;
  const int32_t year = player->player.song().year;
  // The year text is empty unless the load succeeded and the song gives a positive year.
  player->year = ok && year > 0 ? std::to_string(year) : "";
  // A refusal of NULL data reports an invalid argument, not the code mapped from the loader's
  // text.
  player->errorCode = ok ? QUARN_OK
                      : !data ? QUARN_ERROR_INVALID_ARGUMENT
                              : refusalCode(player->player.lastError());
  return ok;
}

int quarn_player_load_member(quarn_player* player, const void* data, size_t size, int32_t index) {
  if (!player) return 0;
  // A negative index unloads the current song and clears refused. The error code then says invalid
  // argument while quarn_player_last_error returns "".
  if (index < 0) {
    player->player.unload();
    player->refused = false;
    return refuseArgument(player);
  }
  // Unlike quarn_player_load, this leaves the year text as the last plain load set it.
  const int ok = player->player.load(data ? data : "", data ? size : 0, index);
  player->refused = !ok;
  player->errorCode = ok ? QUARN_OK
                      : !data ? QUARN_ERROR_INVALID_ARGUMENT
                              : refusalCode(player->player.lastError());
  return ok;
}

int32_t quarn_player_member_count(const quarn_player* player) {
  if (!player || !player->player.loaded()) return 0;
  return static_cast<int32_t>(player->player.song().archiveSongs.size());
}

// The index is checked against the member count, which is 0 with nothing loaded, so every index is
// refused then.
const char* quarn_player_member_name(const quarn_player* player, int32_t index) {
  if (!player) return nullptr;
  if (index < 0 || index >= quarn_player_member_count(player)) {
    refuseArgument(player);
    return nullptr;
  }
  return player->player.song().archiveSongs[static_cast<size_t>(index)].c_str();
}

int32_t quarn_player_subsong_count(const quarn_player* player) {
  if (!player || !player->player.loaded()) return 0;
  return player->player.subsongCount();
}

int quarn_player_select_subsong(quarn_player* player, int32_t index) {
  if (!player) return 0;
  // A refused index leaves the current subsong playing. Only success resets the error code to
  // QUARN_OK.
  if (!player->player.loaded() || index < 0 || index >= player->player.subsongCount()) {
    return refuseArgument(player);
  }
  player->player.selectSubsong(index);
  player->errorCode = QUARN_OK;
  return 1;
}

int32_t quarn_player_current_subsong(const quarn_player* player) {
  if (!player || !player->player.loaded()) return 0;
  return player->player.currentSubsong();
}

void quarn_player_unload(quarn_player* player) {
  if (player) player->player.unload();
}

// Never returns NULL. It gives "" for a NULL player, after a successful load, or when the player
// has no text.
const char* quarn_player_last_error(const quarn_player* player) {
  if (!player) return "";
  const char* text = player->player.lastError();
  return player->refused && text ? text : "";
}

// A NULL player reads as an invalid argument, since it has no code of its own.
int quarn_player_last_error_code(const quarn_player* player) {
  return player ? player->errorCode : QUARN_ERROR_INVALID_ARGUMENT;
}

int quarn_player_render(quarn_player* player, int16_t* samples, int32_t count) {
  if (!player) return 0;
  // A non-positive count goes to the player as 0 before samples is checked, so a NULL buffer with
  // nothing to render is not refused.
  if (count <= 0) return player->player.render(samples, 0);
  if (!samples) return refuseArgument(player);
  // MIX1 songs leave the buffer as it was: start from silence.
  std::memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(count));
  return player->player.render(samples, count);
}

// frames counts left-right pairs, so the buffer holds 2 x frames samples. Unlike the mono call,
// frames <= 0 returns 0 without reaching the player.
int32_t quarn_player_render_stereo(quarn_player* player, int16_t* interleaved, int32_t frames) {
  if (!player || frames <= 0) return 0;
  if (!interleaved) return refuseArgument(player);
  // MIX1 songs in the exact sound leave the buffer as it was: start from silence.
  std::memset(interleaved, 0, sizeof(int16_t) * 2 * static_cast<size_t>(frames));
  return player->player.renderStereo(interleaved, frames);
}

int quarn_player_render_float(quarn_player* player, float* samples, int32_t count) {
  if (!player) return 0;
  // A non-positive count reaches renderFloat unchanged, with samples possibly NULL. The float
  // calls do not clear the buffer first.
  if (count > 0 && !samples) return refuseArgument(player);
  return player->player.renderFloat(samples, count);
}

int32_t quarn_player_render_float_stereo(quarn_player* player, float* interleaved,
                                         int32_t frames) {
  if (!player || frames <= 0) return 0;
  if (!interleaved) return refuseArgument(player);
  return player->player.renderStereoFloat(interleaved, frames);
}

void quarn_player_set_loop(quarn_player* player, int on) {
  // Any nonzero value turns looping on as 1.
  if (player) player->player.setLoop(on ? 1 : 0);
}

void quarn_player_rewind(quarn_player* player) {
  if (player) player->player.rewind();
}

int quarn_player_info(const quarn_player* player, quarn_info* out) {
  if (!player) return 0;
  if (!out) return refuseArgument(player);
  const SongPlayer& p = player->player;
  // With nothing loaded this returns 0, leaving out and the error code as they were.
  if (!p.loaded()) return 0;
  *out = p.info();
  return 1;
}

// A known key with nothing loaded gives "". An unknown key is refused with NULL.
const char* quarn_player_get_metadata(const quarn_player* player, const char* key) {
  if (!player || !key) {
    if (player) refuseArgument(player);
    return nullptr;
  }
  for (const MetadataKey& entry : kMetadataKeys) {
    if (std::strcmp(key, entry.key) != 0) continue;
    if (!player->player.loaded()) return "";
    const Song& song = player->player.song();
    if (entry.text) {
      // quarn_info keeps the stand-in author as 1.0 gave it; the key gives
      // none, so that no invented name reaches tags and screens.
      if (entry.text == &Song::author && !song.authorNamed) return "";
      return (song.*(entry.text)).c_str();
    }
    // Of the two keys with no Song text, "chip" is answered here, so any key reaching the line
    // after this block is "year".
    if (std::strcmp(key, "chip") == 0) {
      // Only register dumps and AY songs report a chip; other songs give "".
      if (!song.isRegisterDump() && !song.isAy()) return "";
      return song.chip == ChipType::kAy8910 ? "ay-3-8910" : "ym2149";
    }
    return player->year.c_str();
  }
  refuseArgument(player);
  return nullptr;
}

int64_t quarn_player_length_samples(const quarn_player* player) {
  return player ? player->player.lengthSamples() : 0;
}

int64_t quarn_player_position_samples(const quarn_player* player) {
  return player ? player->player.positionSamples() : 0;
}

int quarn_player_seek_samples(quarn_player* player, int64_t position_samples) {
  return player ? player->player.seekSamples(position_samples) : 0;
}

int quarn_player_set_option(quarn_player* player, const char* key, int32_t value) {
  if (!player) return 0;
  const OptionKey* option = findOption(key);
  // A value outside least..top is refused before any option changes, so a refusal leaves every
  // setting as it was.
  if (!option || value < option->least || value > option->top) return refuseArgument(player);
  PlayerOptions options = player->player.options();
  // Choosing a profile replaces every option with the full or the default set. Only mute and the
  // default length carry over.
  if (option->field == &PlayerOptions::profile) {
    // The listener's settings stay.
    const int32_t mute = options.mute;
    const int32_t defaultLength = options.defaultLengthS;
    options = value ? PlayerOptions::full() : PlayerOptions{};
    options.mute = mute;
    options.defaultLengthS = defaultLength;
  } else {
    options.*(option->field) = value;
    // A layout chosen by the caller wins over the song's own.
    if (option->field == &PlayerOptions::stereo) options.songLayout = 0;
  }
  player->player.setOptions(options);
  return 1;
}

int quarn_player_get_option(const quarn_player* player, const char* key, int32_t* value) {
  if (!player) return 0;
  const OptionKey* option = findOption(key);
  // A NULL value pointer is refused like an unknown key, and nothing is written.
  if (!option || !value) return refuseArgument(player);
  *value = player->player.options().*(option->field);
  return 1;
}

}  // extern "C"
