/* The GStreamer plugin "quarn": the decoder element quarndec and a type
 * finder for every song file libquarn reads.
 *
 * quarndec takes the whole file from upstream (pulled when upstream can be
 * pulled from, else collected as it comes), loads it into a quarn_player at
 * the rate downstream takes and pushes interleaved audio/x-raw from a task on
 * its source pad. Seeks go through the library's own seek. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>
#include <gst/gst.h>
#include <quarn/quarn.h>
#include <string.h>

#ifndef QUARN_GST_VERSION
#define QUARN_GST_VERSION QUARN_VERSION_STRING
#endif

GST_DEBUG_CATEGORY_STATIC(quarn_dec_debug);
#define GST_CAT_DEFAULT quarn_dec_debug

#define QUARN_SONG_CAPS "audio/x-ym"
/* The name GStreamer's own type finders give AY files. */
#define QUARN_AY_CAPS "audio/x-ay"
/* Frames per output buffer: about 23 ms at 44,100 Hz. The exact sound keeps
 * the demo's timing, which counts in its 2 s render calls: those are its
 * buffers. */
#define CHUNK_FRAMES 1024
#define EXACT_CHUNK_FRAMES 88200
/* Pulled from upstream at a time when it does not say how long the file is. */
#define PULL_BYTES (256 * 1024)

typedef enum { QUARN_PROFILE_EXACT = 0, QUARN_PROFILE_FULL = 1 } QuarnProfile;
typedef enum {
  QUARN_STEREO_PROFILE = -1,
  QUARN_STEREO_MONO = 0,
  QUARN_STEREO_ABC = 1,
  QUARN_STEREO_ACB = 2
} QuarnStereo;

enum {
  PROP_0,
  PROP_PROFILE,
  PROP_STEREO,
  PROP_SEPARATION,
  PROP_MUTE,
  PROP_LOOPS,
  PROP_CURRENT_SUBSONG,
  PROP_NUM_SUBSONGS,
};

#define DEFAULT_PROFILE QUARN_PROFILE_FULL
#define DEFAULT_STEREO QUARN_STEREO_PROFILE
#define DEFAULT_SEPARATION -1
#define DEFAULT_MUTE 0
#define DEFAULT_LOOPS 1
#define DEFAULT_SUBSONG -1

typedef struct _GstQuarnDec {
  GstElement element;
  GstPad *sinkpad;
  GstPad *srcpad;

  /* Properties, under the object lock. */
  gint profile;
  gint stereo;
  gint separation;
  gint mute;
  gint loops;
  gint subsong;      /* 0-based; -1: the file's own first song */
  gint num_subsongs; /* of the loaded file; 0 before it loads */
  gboolean options_changed;

  /* Push mode: the file so far, and whether it is all there. */
  GstAdapter *adapter;
  gboolean file_complete;
  gboolean size_checked;
  gboolean pull_mode;

  /* Streaming state, under the source pad's stream lock. */
  GBytes *file; /* kept to load again when downstream asks for another rate */
  quarn_player *player;
  gboolean failed;
  gint rate;
  gint channels;
  gboolean is_float;
  gint playing_subsong; /* as the property was when the song started */
  gint64 length_samples;
  gint64 loop_position_samples;
  gint passes_done;
  gint64 out_sample; /* the next frame's place on the output timeline */
  gint64 replay_position; /* where the player was before a buffer downstream refused, or -1 */
  gboolean wrap_pending;  /* a pass ended with the last buffer; the player wraps at its next sample */
  GstSegment segment;
  gboolean need_segment;
  gboolean seek_pending; /* a seek arrived before the song was loaded */
} GstQuarnDec;

typedef struct _GstQuarnDecClass {
  GstElementClass parent_class;
} GstQuarnDecClass;

#define GST_TYPE_QUARN_DEC (gst_quarn_dec_get_type())
#define GST_QUARN_DEC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QUARN_DEC, GstQuarnDec))

GType gst_quarn_dec_get_type(void);
G_DEFINE_TYPE(GstQuarnDec, gst_quarn_dec, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(QUARN_SONG_CAPS "; " QUARN_AY_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_SOMETIMES,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { F32LE, S16LE }, "
                    "layout = (string) interleaved, rate = (int) [ 8000, 192000 ], "
                    "channels = (int) [ 1, 2 ]"));

static GType quarn_profile_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {QUARN_PROFILE_EXACT, "The demo's sound: mono, sample for sample, strict reading", "exact"},
      {QUARN_PROFILE_FULL, "Stereo, every effect, band-limited, lenient reading", "full"},
      {0, NULL, NULL},
  };
  if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstQuarnProfile", values));
  return type;
}

static GType quarn_stereo_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {QUARN_STEREO_PROFILE, "As the profile says (full: ABC, exact: mono)", "profile"},
      {QUARN_STEREO_MONO, "Mono", "mono"},
      {QUARN_STEREO_ABC, "A left, B centre, C right", "abc"},
      {QUARN_STEREO_ACB, "A left, C centre, B right", "acb"},
      {0, NULL, NULL},
  };
  if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("GstQuarnStereo", values));
  return type;
}

/* ---- Errors ---- */

/* A refused load as an error message: the library's text, its code in the
 * debug text and in the details. */
/* A bin that plugs elements (decodebin) brings each one up to PAUSED with its
 * error messages held back, and drops them when the element came up: a file
 * refused at once by the task that activation starts in pull mode would end
 * in silence. Such a refusal waits until the element is up and a moment
 * more. */
static void wait_until_up(GstQuarnDec *dec) {
  if (!dec->pull_mode) return;
  for (int i = 0; i < 100; i++) {
    GST_OBJECT_LOCK(dec);
    const gboolean up = GST_STATE(dec) >= GST_STATE_PAUSED && GST_STATE_PENDING(dec) == GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(dec);
    if (up) break;
    g_usleep(10 * 1000);
  }
  g_usleep(50 * 1000);
}

static void post_load_error(GstQuarnDec *dec, const char *text, int code) {
  wait_until_up(dec);
  GQuark domain = GST_STREAM_ERROR;
  gint gst_code = GST_STREAM_ERROR_DECODE;
  switch (code) {
    case QUARN_ERROR_NOT_A_SONG: gst_code = GST_STREAM_ERROR_WRONG_TYPE; break;
    case QUARN_ERROR_UNSUPPORTED: gst_code = GST_STREAM_ERROR_CODEC_NOT_FOUND; break;
    case QUARN_ERROR_TOO_LARGE: gst_code = GST_STREAM_ERROR_FORMAT; break;
    case QUARN_ERROR_NO_MEMORY:
      domain = GST_RESOURCE_ERROR;
      gst_code = GST_RESOURCE_ERROR_NO_SPACE_LEFT;
      break;
    default: break;
  }
  gst_element_message_full_with_details(
      GST_ELEMENT(dec), GST_MESSAGE_ERROR, domain, gst_code, g_strdup(text),
      g_strdup_printf("quarn error code %d", code), __FILE__, GST_FUNCTION, __LINE__,
      gst_structure_new("details", "quarn-error-code", G_TYPE_INT, code, NULL));
}

/* The library's limit, before the file is read whole. Its text is the
 * loader's for a file over the limit. */
static void post_too_large(GstQuarnDec *dec) {
  post_load_error(dec, "File too large !", QUARN_ERROR_TOO_LARGE);
}

/* ---- Options ---- */

static gint effective_stereo(gint profile, gint stereo) {
  if (stereo != QUARN_STEREO_PROFILE) return stereo;
  return profile == QUARN_PROFILE_FULL ? QUARN_STEREO_ABC : QUARN_STEREO_MONO;
}

/* The properties into the player; the profile first, as it resets the rest. */
static void apply_options(GstQuarnDec *dec) {
  GST_OBJECT_LOCK(dec);
  const gint profile = dec->profile, stereo = dec->stereo, separation = dec->separation,
             mute = dec->mute;
  dec->options_changed = FALSE;
  GST_OBJECT_UNLOCK(dec);
  quarn_player_set_option(dec->player, "profile", profile);
  quarn_player_set_option(dec->player, "stereo", effective_stereo(profile, stereo));
  if (separation >= 0) quarn_player_set_option(dec->player, "separation", separation);
  quarn_player_set_option(dec->player, "mute", mute);
}

/* Whether the song plays on after the pass under way ends. */
static gboolean loops_on(GstQuarnDec *dec) {
  GST_OBJECT_LOCK(dec);
  const gint loops = dec->loops;
  GST_OBJECT_UNLOCK(dec);
  return loops < 0 || dec->passes_done + 1 < MAX(loops, 1);
}

/* ---- Tags ---- */

/* Song texts are UTF-8 or Latin-1, as the file holds them. */
static gchar *tag_text(const char *text) {
  if (text == NULL || text[0] == '\0') return NULL;
  if (g_utf8_validate(text, -1, NULL)) return g_strdup(text);
  return g_convert(text, -1, "UTF-8", "ISO-8859-1", NULL, NULL, NULL);
}

static gboolean has_metadata_key(const char *key) {
  gchar **keys = g_strsplit(quarn_metadata_keys(), ";", -1);
  const gboolean found = g_strv_contains((const gchar *const *)keys, key);
  g_strfreev(keys);
  return found;
}

static GstTagList *song_tags(GstQuarnDec *dec) {
  GstTagList *tags = gst_tag_list_new_empty();
  quarn_info info;
  const gboolean have_info = quarn_player_info(dec->player, &info);
  static const struct {
    const char *key;
    const char *tag;
  } kTexts[] = {
      {"title", GST_TAG_TITLE},
      {"author", GST_TAG_ARTIST},
      {"comment", GST_TAG_COMMENT},
      {"format", GST_TAG_CONTAINER_FORMAT},
  };
  for (size_t i = 0; i < G_N_ELEMENTS(kTexts); i++) {
    gchar *text = tag_text(quarn_player_get_metadata(dec->player, kTexts[i].key));
    /* Register dumps name no author; older libraries still give them the
     * placeholder "Unkonwn", which is no one's name. */
    if (text != NULL && strcmp(kTexts[i].key, "author") == 0 && have_info &&
        (info.song_type == QUARN_SONG_YM2 || info.song_type == QUARN_SONG_YM3) &&
        strcmp(text, "Unkonwn") == 0) {
      g_free(text);
      text = NULL;
    }
    if (text != NULL) gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, kTexts[i].tag, text, NULL);
    g_free(text);
  }
  if (has_metadata_key("year")) {
    const char *year = quarn_player_get_metadata(dec->player, "year");
    gchar *end = NULL;
    const gint64 value = year ? g_ascii_strtoll(year, &end, 10) : 0;
    if (year && end != year && *end == '\0' && value > 0 && value <= 9999) {
      GstDateTime *date = gst_date_time_new_y((gint)value);
      gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_DATE_TIME, date, NULL);
      gst_date_time_unref(date);
    }
  }
  /* One of a file's several songs: its number among them (the title is its own). */
  const gint count = quarn_player_subsong_count(dec->player);
  if (count > 1) {
    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_TRACK_NUMBER,
                     (guint)quarn_player_current_subsong(dec->player) + 1, GST_TAG_TRACK_COUNT, (guint)count, NULL);
  }
  gst_tag_list_set_scope(tags, GST_TAG_SCOPE_GLOBAL);
  return tags;
}

/* ---- Negotiation ---- */

/* The output format: what downstream takes, preferring 44,100 Hz, then
 * 48,000 Hz, then the rate nearest 44,100; the channels the player makes;
 * float. */
static gboolean negotiate(GstQuarnDec *dec) {
  GST_OBJECT_LOCK(dec);
  const gint wanted_channels = effective_stereo(dec->profile, dec->stereo) == QUARN_STEREO_MONO ? 1 : 2;
  GST_OBJECT_UNLOCK(dec);
  GstCaps *template_caps = gst_pad_get_pad_template_caps(dec->srcpad);
  GstCaps *caps = gst_pad_peer_query_caps(dec->srcpad, template_caps);
  gst_caps_unref(template_caps);
  if (caps == NULL || gst_caps_is_empty(caps)) {
    if (caps) gst_caps_unref(caps);
    return FALSE;
  }
  static const gint kPreferredRates[] = {44100, 48000};
  for (size_t i = 0; i < G_N_ELEMENTS(kPreferredRates); i++) {
    GstCaps *rate = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, kPreferredRates[i], NULL);
    GstCaps *with_rate = gst_caps_intersect_full(caps, rate, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(rate);
    if (!gst_caps_is_empty(with_rate)) {
      gst_caps_unref(caps);
      caps = with_rate;
      break;
    }
    gst_caps_unref(with_rate);
  }
  GstCaps *channels = gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, wanted_channels, NULL);
  GstCaps *with_channels = gst_caps_intersect_full(caps, channels, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(channels);
  if (!gst_caps_is_empty(with_channels)) {
    gst_caps_unref(caps);
    caps = with_channels;
  } else {
    gst_caps_unref(with_channels);
  }
  caps = gst_caps_truncate(caps);
  caps = gst_caps_make_writable(caps);
  GstStructure *s = gst_caps_get_structure(caps, 0);
  gst_structure_fixate_field_nearest_int(s, "rate", 44100);
  gst_structure_fixate_field_nearest_int(s, "channels", wanted_channels);
  gst_structure_fixate_field_string(s, "format", "F32LE");
  caps = gst_caps_fixate(caps);

  GstAudioInfo info;
  if (!gst_audio_info_from_caps(&info, caps)) {
    gst_caps_unref(caps);
    return FALSE;
  }
  dec->rate = GST_AUDIO_INFO_RATE(&info);
  dec->channels = GST_AUDIO_INFO_CHANNELS(&info);
  dec->is_float = GST_AUDIO_INFO_FORMAT(&info) == GST_AUDIO_FORMAT_F32LE;
  GST_DEBUG_OBJECT(dec, "output %" GST_PTR_FORMAT, caps);
  const gboolean ok = gst_pad_push_event(dec->srcpad, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  return ok;
}

/* ---- Reading the file ---- */

/* The whole file from upstream in pull mode; NULL after an error is posted. */
static GBytes *pull_file(GstQuarnDec *dec, GstFlowReturn *flow) {
  gint64 size = -1;
  *flow = GST_FLOW_OK;
  if (gst_pad_peer_query_duration(dec->sinkpad, GST_FORMAT_BYTES, &size) &&
      size > (gint64)QUARN_MAX_FILE_BYTES) {
    post_too_large(dec);
    *flow = GST_FLOW_ERROR;
    return NULL;
  }
  GByteArray *bytes = g_byte_array_new();
  guint64 offset = 0;
  for (;;) {
    const guint ask = size > 0 ? (guint)MIN((gint64)(size - offset) + 1, (gint64)PULL_BYTES) : PULL_BYTES;
    GstBuffer *buffer = NULL;
    *flow = gst_pad_pull_range(dec->sinkpad, offset, ask, &buffer);
    if (*flow == GST_FLOW_EOS) {
      *flow = GST_FLOW_OK;
      break;
    }
    if (*flow != GST_FLOW_OK) {
      g_byte_array_unref(bytes);
      return NULL;
    }
    const gsize got = gst_buffer_get_size(buffer);
    if (offset + got > QUARN_MAX_FILE_BYTES) {
      gst_buffer_unref(buffer);
      g_byte_array_unref(bytes);
      post_too_large(dec);
      *flow = GST_FLOW_ERROR;
      return NULL;
    }
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      g_byte_array_append(bytes, map.data, (guint)map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_buffer_unref(buffer);
    offset += got;
    if (got == 0 || got < ask) break;
  }
  return g_byte_array_free_to_bytes(bytes);
}

/* ---- Setting up the song ---- */

/* A player at the negotiated rate with the song loaded, from position_samples
 * into the pass under way (a fresh start at 0). */
static gboolean build_player(GstQuarnDec *dec, gint64 position_samples) {
  quarn_player_free(dec->player);
  dec->player = quarn_player_new(dec->rate);
  if (dec->player == NULL) {
    GST_ELEMENT_ERROR(dec, RESOURCE, NO_SPACE_LEFT, (NULL), ("no quarn player at %d Hz", dec->rate));
    return FALSE;
  }
  apply_options(dec);
  gsize size = 0;
  const void *data = g_bytes_get_data(dec->file, &size);
  if (!quarn_player_load(dec->player, data ? data : "", size)) {
    post_load_error(dec, quarn_player_last_error(dec->player), quarn_player_last_error_code(dec->player));
    return FALSE;
  }
  const gint count = quarn_player_subsong_count(dec->player);
  GST_OBJECT_LOCK(dec);
  dec->num_subsongs = count;
  GST_OBJECT_UNLOCK(dec);
  if (dec->playing_subsong >= 0 && dec->playing_subsong != quarn_player_current_subsong(dec->player) &&
      !quarn_player_select_subsong(dec->player, dec->playing_subsong)) {
    wait_until_up(dec);
    GST_ELEMENT_ERROR(dec, RESOURCE, NOT_FOUND, ("No song %d in this file: it holds %d (current-subsong 0 to %d).",
                                                 dec->playing_subsong, count, count - 1),
                      (NULL));
    return FALSE;
  }
  dec->length_samples = quarn_player_length_samples(dec->player);
  quarn_info info;
  dec->loop_position_samples = 0;
  if (quarn_player_info(dec->player, &info) && info.frames > 0 && info.loop_frame > 0 &&
      info.loop_frame < info.frames && info.song_type != QUARN_SONG_DIGIMIX) {
    dec->loop_position_samples = dec->length_samples * info.loop_frame / info.frames;
  }
  quarn_player_set_loop(dec->player, loops_on(dec));
  if (position_samples > 0) quarn_player_seek_samples(dec->player, MIN(position_samples, dec->length_samples));
  dec->segment.duration =
      gst_util_uint64_scale_int((guint64)dec->length_samples, GST_SECOND, dec->rate);
  return TRUE;
}

static gboolean src_event(GstPad *pad, GstObject *parent, GstEvent *event);
static gboolean src_query(GstPad *pad, GstObject *parent, GstQuery *query);

/* The source pad comes once the song has loaded, as a demuxer's does: a bin
 * that plugs elements (decodebin) links it when it appears, and a file that
 * does not load gets none. Until something downstream is linked, the format
 * is the preferred one; the link then asks again (renegotiate). */
static gboolean start_song(GstQuarnDec *dec) {
  GstPad *pad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(pad, src_event);
  gst_pad_set_query_function(pad, src_query);
  gst_pad_set_active(pad, TRUE);
  dec->srcpad = pad;
  gchar *stream_id = gst_pad_create_stream_id(pad, GST_ELEMENT(dec), NULL);
  gst_pad_push_event(pad, gst_event_new_stream_start(stream_id));
  g_free(stream_id);

  gboolean ok = negotiate(dec);
  if (!ok) GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION, (NULL), ("downstream takes none of the output formats"));
  gint64 at = 0;
  if (dec->seek_pending) {
    at = (gint64)gst_util_uint64_scale_int_round(dec->segment.start, dec->rate, GST_SECOND);
    dec->seek_pending = FALSE;
  }
  dec->passes_done = 0;
  dec->wrap_pending = FALSE;
  GST_OBJECT_LOCK(dec);
  dec->playing_subsong = dec->subsong;
  GST_OBJECT_UNLOCK(dec);
  ok = ok && build_player(dec, at);
  if (!ok) {
    dec->srcpad = NULL;
    gst_pad_set_active(pad, FALSE);
    gst_object_unref(pad);
    return FALSE;
  }
  dec->out_sample = MIN(at, dec->length_samples);
  dec->need_segment = TRUE;
  gst_element_add_pad(GST_ELEMENT(dec), pad);
  gst_element_no_more_pads(GST_ELEMENT(dec));
  return TRUE;
}

/* Downstream asked again (a new link, or a format refused): the format it
 * takes now. A new rate, or a buffer that went unplayed, takes a player
 * built afresh at the same place in the song. */
static gboolean renegotiate(GstQuarnDec *dec, gboolean rebuild, gint64 position_samples) {
  const gint old_rate = dec->rate;
  if (!negotiate(dec)) {
    GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION, (NULL), ("downstream takes none of the output formats"));
    return FALSE;
  }
  if (!rebuild && dec->rate == old_rate) return TRUE;
  const gint64 at = (gint64)gst_util_uint64_scale_int_round((guint64)position_samples, dec->rate, old_rate);
  dec->out_sample = (gint64)gst_util_uint64_scale_int_round((guint64)dec->out_sample, dec->rate, old_rate);
  return build_player(dec, at);
}

/* ---- The streaming task ---- */

static void pause_task(GstQuarnDec *dec, GstFlowReturn flow) {
  GST_DEBUG_OBJECT(dec, "pausing: %s", gst_flow_get_name(flow));
  gst_pad_pause_task(dec->sinkpad);
  if (flow == GST_FLOW_EOS) {
    if (dec->srcpad) gst_pad_push_event(dec->srcpad, gst_event_new_eos());
  } else if (flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) {
    if (flow != GST_FLOW_ERROR || !dec->failed) GST_ELEMENT_FLOW_ERROR(dec, flow);
    if (dec->srcpad) gst_pad_push_event(dec->srcpad, gst_event_new_eos());
  }
}

static void loop(GstPad *pad) {
  GstQuarnDec *dec = GST_QUARN_DEC(GST_PAD_PARENT(pad));
  GstFlowReturn flow = GST_FLOW_OK;

  if (dec->failed) {
    gst_pad_pause_task(dec->sinkpad);
    return;
  }
  if (dec->player == NULL) {
    if (dec->pull_mode) {
      dec->file = pull_file(dec, &flow);
      if (dec->file == NULL) {
        dec->failed = flow == GST_FLOW_ERROR;
        goto pause;
      }
    } else {
      const gsize available = gst_adapter_available(dec->adapter);
      dec->file = available ? g_bytes_new_take(gst_adapter_take(dec->adapter, available), available)
                            : g_bytes_new(NULL, 0);
    }
    if (!start_song(dec)) {
      dec->failed = TRUE;
      flow = GST_FLOW_ERROR;
      goto pause;
    }
  } else if (gst_pad_check_reconfigure(dec->srcpad)) {
    if (!renegotiate(dec, dec->replay_position >= 0,
                     dec->replay_position >= 0 ? dec->replay_position
                                               : quarn_player_position_samples(dec->player))) {
      dec->failed = TRUE;
      flow = GST_FLOW_ERROR;
      goto pause;
    }
    dec->replay_position = -1;
  }
  if (dec->need_segment) {
    dec->need_segment = FALSE;
    gst_pad_push_event(dec->srcpad, gst_event_new_segment(&dec->segment));
    gst_pad_push_event(dec->srcpad, gst_event_new_tag(song_tags(dec)));
  }
  GST_OBJECT_LOCK(dec);
  const gboolean changed = dec->options_changed;
  GST_OBJECT_UNLOCK(dec);
  if (changed) apply_options(dec);

  const gboolean looping = loops_on(dec);
  const gint64 position_before = quarn_player_position_samples(dec->player);
  const gint passes_before = dec->passes_done;
  const gboolean wrap_before = dec->wrap_pending;
  const gint64 to_end = dec->length_samples - position_before;
  if (dec->length_samples <= 0 || (to_end <= 0 && !dec->wrap_pending)) {
    flow = GST_FLOW_EOS;
    goto pause;
  }
  GST_OBJECT_LOCK(dec);
  gint64 frames = dec->profile == QUARN_PROFILE_EXACT ? EXACT_CHUNK_FRAMES : CHUNK_FRAMES;
  GST_OBJECT_UNLOCK(dec);
  if (to_end > 0 && to_end < frames) frames = to_end;
  if (GST_CLOCK_TIME_IS_VALID(dec->segment.stop)) {
    const gint64 stop = (gint64)gst_util_uint64_scale_int_round(dec->segment.stop, dec->rate, GST_SECOND);
    if (dec->out_sample >= stop) {
      flow = GST_FLOW_EOS;
      goto pause;
    }
    frames = MIN(frames, stop - dec->out_sample);
  }

  const gsize sample_bytes = dec->is_float ? sizeof(float) : sizeof(gint16);
  GstBuffer *buffer = gst_buffer_new_allocate(NULL, (gsize)frames * dec->channels * sample_bytes, NULL);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  const int32_t n = (int32_t)frames;
  int32_t got;
  if (dec->channels == 2) {
    got = dec->is_float ? quarn_player_render_float_stereo(dec->player, (float *)map.data, n)
                        : quarn_player_render_stereo(dec->player, (int16_t *)map.data, n);
  } else {
    got = (dec->is_float ? quarn_player_render_float(dec->player, (float *)map.data, n)
                         : quarn_player_render(dec->player, (int16_t *)map.data, n))
              ? n
              : 0;
  }
  gst_buffer_unmap(buffer, &map);
  if (got <= 0) {
    gst_buffer_unref(buffer);
    flow = GST_FLOW_EOS;
    goto pause;
  }
  /* Looping stays on until the player has wrapped into the next pass, then
   * says whether that one is followed by another: the last plays out to the
   * song's end. */
  if (dec->wrap_pending) {
    dec->wrap_pending = FALSE;
    quarn_player_set_loop(dec->player, loops_on(dec));
  }
  if (looping && frames == to_end) {
    dec->passes_done++;
    dec->wrap_pending = TRUE;
  }
  gst_buffer_set_size(buffer, (gsize)got * dec->channels * sample_bytes);
  const GstClockTime pts = gst_util_uint64_scale_int((guint64)dec->out_sample, GST_SECOND, dec->rate);
  dec->out_sample += got;
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) =
      gst_util_uint64_scale_int((guint64)dec->out_sample, GST_SECOND, dec->rate) - pts;
  GST_BUFFER_OFFSET(buffer) = (guint64)(dec->out_sample - got);
  GST_BUFFER_OFFSET_END(buffer) = (guint64)dec->out_sample;
  dec->segment.position = pts;
  flow = gst_pad_push(dec->srcpad, buffer);
  if (flow == GST_FLOW_NOT_NEGOTIATED && gst_pad_needs_reconfigure(dec->srcpad)) {
    /* Linked only now (as in decodebin) to an element that takes another
     * format: this buffer again, in the format it takes. */
    dec->out_sample -= got;
    dec->passes_done = passes_before;
    dec->wrap_pending = wrap_before;
    dec->replay_position = position_before;
    return;
  }
  if (flow != GST_FLOW_OK) goto pause;
  return;

pause:
  pause_task(dec, flow);
}

/* ---- Seeking ---- */

static gboolean handle_seek(GstQuarnDec *dec, GstEvent *event) {
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  if (format != GST_FORMAT_TIME || rate != 1.0) {
    GST_DEBUG_OBJECT(dec, "only TIME seeks at rate 1.0");
    return FALSE;
  }
  const gboolean flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
  if (flush) {
    gst_pad_push_event(dec->srcpad, gst_event_new_flush_start());
  } else {
    gst_pad_pause_task(dec->sinkpad);
  }
  GST_PAD_STREAM_LOCK(dec->sinkpad);
  if (flush) gst_pad_pause_task(dec->sinkpad);

  gboolean update = FALSE;
  GstSegment segment = dec->segment;
  gst_segment_do_seek(&segment, rate, format, flags, start_type, start, stop_type, stop, &update);
  if (GST_CLOCK_TIME_IS_VALID(segment.duration) && segment.start > segment.duration) {
    segment.start = segment.duration;
  }
  segment.position = segment.start;
  segment.time = segment.start;
  dec->segment = segment;
  if (dec->player) {
    gint64 at = (gint64)gst_util_uint64_scale_int_round(segment.start, dec->rate, GST_SECOND);
    at = MIN(at, dec->length_samples);
    quarn_player_seek_samples(dec->player, at);
    dec->out_sample = at;
    dec->passes_done = 0;
    dec->wrap_pending = FALSE;
    quarn_player_set_loop(dec->player, loops_on(dec));
  } else {
    dec->seek_pending = TRUE;
  }
  dec->need_segment = dec->player != NULL;
  if (flush) gst_pad_push_event(dec->srcpad, gst_event_new_flush_stop(TRUE));
  if (!dec->failed && (dec->pull_mode || dec->file_complete)) {
    gst_pad_start_task(dec->sinkpad, (GstTaskFunction)loop, dec->sinkpad, NULL);
  }
  GST_PAD_STREAM_UNLOCK(dec->sinkpad);
  return TRUE;
}

/* ---- Pads ---- */

static gboolean src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  GstQuarnDec *dec = GST_QUARN_DEC(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    const gboolean ok = handle_seek(dec, event);
    gst_event_unref(event);
    return ok;
  }
  return gst_pad_event_default(pad, parent, event);
}

/* The length of what is played before EOS; FALSE when it never ends. */
static gboolean play_duration(GstQuarnDec *dec, gint64 *samples) {
  GST_OBJECT_LOCK(dec);
  const gint loops = MAX(dec->loops, dec->loops < 0 ? -1 : 1);
  GST_OBJECT_UNLOCK(dec);
  if (dec->player == NULL || loops < 0) return FALSE;
  *samples = dec->length_samples + (gint64)(loops - 1) * (dec->length_samples - dec->loop_position_samples);
  return TRUE;
}

static gboolean src_query(GstPad *pad, GstObject *parent, GstQuery *query) {
  GstQuarnDec *dec = GST_QUARN_DEC(parent);
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION: {
      GstFormat format;
      gint64 samples;
      gst_query_parse_duration(query, &format, NULL);
      if (format != GST_FORMAT_TIME || !play_duration(dec, &samples)) return FALSE;
      gst_query_set_duration(query, GST_FORMAT_TIME,
                             (gint64)gst_util_uint64_scale_int((guint64)samples, GST_SECOND, dec->rate));
      return TRUE;
    }
    case GST_QUERY_POSITION: {
      GstFormat format;
      gst_query_parse_position(query, &format, NULL);
      if (format != GST_FORMAT_TIME || dec->player == NULL) return FALSE;
      gst_query_set_position(query, GST_FORMAT_TIME, (gint64)dec->segment.position);
      return TRUE;
    }
    case GST_QUERY_SEEKING: {
      GstFormat format;
      gint64 samples = -1;
      gst_query_parse_seeking(query, &format, NULL, NULL, NULL);
      if (format != GST_FORMAT_TIME) return FALSE;
      const gboolean known = play_duration(dec, &samples);
      gst_query_set_seeking(query, GST_FORMAT_TIME, TRUE, 0,
                            known ? (gint64)gst_util_uint64_scale_int((guint64)samples, GST_SECOND, dec->rate) : -1);
      return TRUE;
    }
    default: return gst_pad_query_default(pad, parent, query);
  }
}

static GstFlowReturn sink_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer) {
  GstQuarnDec *dec = GST_QUARN_DEC(parent);
  (void)pad;
  if (!dec->size_checked) {
    /* Upstream may know the size: refuse a file over the limit unread. */
    gint64 size = -1;
    dec->size_checked = TRUE;
    if (gst_pad_peer_query_duration(dec->sinkpad, GST_FORMAT_BYTES, &size) &&
        size > (gint64)QUARN_MAX_FILE_BYTES) {
      gst_buffer_unref(buffer);
      post_too_large(dec);
      dec->failed = TRUE;
      return GST_FLOW_ERROR;
    }
  }
  if (dec->failed || dec->file_complete) {
    gst_buffer_unref(buffer);
    return dec->failed ? GST_FLOW_ERROR : GST_FLOW_EOS;
  }
  /* A source that never ends stops at the limit instead of filling memory. */
  if (gst_adapter_available(dec->adapter) + gst_buffer_get_size(buffer) > QUARN_MAX_FILE_BYTES) {
    gst_buffer_unref(buffer);
    gst_adapter_clear(dec->adapter);
    post_too_large(dec);
    dec->failed = TRUE;
    return GST_FLOW_ERROR;
  }
  gst_adapter_push(dec->adapter, buffer);
  return GST_FLOW_OK;
}

static gboolean sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  GstQuarnDec *dec = GST_QUARN_DEC(parent);
  (void)pad;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
      /* The whole file is here: play it. */
      if (!dec->failed && !dec->file_complete) {
        dec->file_complete = TRUE;
        gst_pad_start_task(dec->sinkpad, (GstTaskFunction)loop, dec->sinkpad, NULL);
      }
      break;
    case GST_EVENT_FLUSH_STOP:
      if (!dec->file_complete) gst_adapter_clear(dec->adapter);
      break;
    default: break;
  }
  /* Upstream's stream of bytes has no meaning downstream: the task makes the
   * events of the decoded stream. */
  gst_event_unref(event);
  return TRUE;
}

static gboolean sink_activate(GstPad *pad, GstObject *parent) {
  (void)parent;
  GstQuery *query = gst_query_new_scheduling();
  gboolean pull = FALSE;
  if (gst_pad_peer_query(pad, query)) {
    pull = gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
  }
  gst_query_unref(query);
  return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

static gboolean sink_activate_mode(GstPad *pad, GstObject *parent, GstPadMode mode, gboolean active) {
  GstQuarnDec *dec = GST_QUARN_DEC(parent);
  (void)pad;
  if (mode == GST_PAD_MODE_PULL) {
    dec->pull_mode = active;
    if (active) return gst_pad_start_task(dec->sinkpad, (GstTaskFunction)loop, dec->sinkpad, NULL);
    return gst_pad_stop_task(dec->sinkpad);
  }
  if (!active) return gst_pad_stop_task(dec->sinkpad);
  return TRUE;
}

/* ---- The element ---- */

static void reset(GstQuarnDec *dec) {
  if (dec->srcpad) gst_element_remove_pad(GST_ELEMENT(dec), dec->srcpad);
  dec->srcpad = NULL;
  quarn_player_free(dec->player);
  dec->player = NULL;
  dec->failed = FALSE;
  dec->file_complete = FALSE;
  dec->size_checked = FALSE;
  dec->seek_pending = FALSE;
  dec->need_segment = FALSE;
  dec->out_sample = 0;
  dec->replay_position = -1;
  dec->wrap_pending = FALSE;
  if (dec->file) g_bytes_unref(dec->file);
  dec->file = NULL;
  dec->passes_done = 0;
  dec->length_samples = 0;
  dec->rate = 44100;
  GST_OBJECT_LOCK(dec);
  dec->num_subsongs = 0;
  GST_OBJECT_UNLOCK(dec);
  gst_adapter_clear(dec->adapter);
  gst_segment_init(&dec->segment, GST_FORMAT_TIME);
}

static GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  GstQuarnDec *dec = GST_QUARN_DEC(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) reset(dec);
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(gst_quarn_dec_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) reset(dec);
  return ret;
}

static void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  GstQuarnDec *dec = GST_QUARN_DEC(object);
  GST_OBJECT_LOCK(dec);
  switch (id) {
    case PROP_PROFILE: dec->profile = g_value_get_enum(value); break;
    case PROP_STEREO: dec->stereo = g_value_get_enum(value); break;
    case PROP_SEPARATION: dec->separation = g_value_get_int(value); break;
    case PROP_MUTE: dec->mute = g_value_get_int(value); break;
    case PROP_LOOPS: dec->loops = g_value_get_int(value); break;
    case PROP_CURRENT_SUBSONG: dec->subsong = g_value_get_int(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  if (id != PROP_LOOPS && id != PROP_CURRENT_SUBSONG) dec->options_changed = TRUE;
  GST_OBJECT_UNLOCK(dec);
}

static void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  GstQuarnDec *dec = GST_QUARN_DEC(object);
  GST_OBJECT_LOCK(dec);
  switch (id) {
    case PROP_PROFILE: g_value_set_enum(value, dec->profile); break;
    case PROP_STEREO: g_value_set_enum(value, dec->stereo); break;
    case PROP_SEPARATION: g_value_set_int(value, dec->separation); break;
    case PROP_MUTE: g_value_set_int(value, dec->mute); break;
    case PROP_LOOPS: g_value_set_int(value, dec->loops); break;
    case PROP_CURRENT_SUBSONG: g_value_set_int(value, dec->subsong); break;
    case PROP_NUM_SUBSONGS: g_value_set_int(value, dec->num_subsongs); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(dec);
}

static void finalize(GObject *object) {
  GstQuarnDec *dec = GST_QUARN_DEC(object);
  quarn_player_free(dec->player);
  if (dec->file) g_bytes_unref(dec->file);
  g_object_unref(dec->adapter);
  G_OBJECT_CLASS(gst_quarn_dec_parent_class)->finalize(object);
}

static void gst_quarn_dec_class_init(GstQuarnDecClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  element_class->change_state = change_state;

  const GParamFlags flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING;
  g_object_class_install_property(
      object_class, PROP_PROFILE,
      g_param_spec_enum("profile", "Profile", "Sound profile", quarn_profile_get_type(), DEFAULT_PROFILE, flags));
  g_object_class_install_property(
      object_class, PROP_STEREO,
      g_param_spec_enum("stereo", "Stereo", "Channel layout; mono gives one channel where downstream lets it",
                        quarn_stereo_get_type(), DEFAULT_STEREO, flags));
  g_object_class_install_property(
      object_class, PROP_SEPARATION,
      g_param_spec_int("separation", "Separation", "Stereo separation in percent (-1: the profile's)", -1, 100,
                       DEFAULT_SEPARATION, flags));
  g_object_class_install_property(
      object_class, PROP_MUTE,
      g_param_spec_int("mute", "Mute",
                       "Bit mask of muted channels: 1 A, 2 B, 4 C (tracker songs: bit k mutes voice k + 1)", 0,
                       255, DEFAULT_MUTE, flags));
  g_object_class_install_property(
      object_class, PROP_LOOPS,
      g_param_spec_int("loops", "Loops",
                       "Passes through the song before EOS, the later ones from its loop point (-1: for ever)", -1,
                       G_MAXINT, DEFAULT_LOOPS, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      object_class, PROP_CURRENT_SUBSONG,
      g_param_spec_int("current-subsong", "Current subsong",
                       "The song to play of a file that holds several (AY files), from 0 (-1: the file's own first)",
                       -1, G_MAXINT, DEFAULT_SUBSONG,
                       G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
  g_object_class_install_property(
      object_class, PROP_NUM_SUBSONGS,
      g_param_spec_int("num-subsongs", "Number of subsongs", "The songs the loaded file holds (0 before it loads)",
                       0, G_MAXINT, 0, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "quarn YM2149 song decoder", "Codec/Decoder/Audio",
                                        "Plays YM, YMT and MIX1 chip-music songs, packed in LHA or not, VTX, PSG "
                                        "and AY files, through libquarn's YM2149 emulation",
                                        "the quarn developers");
  gst_type_mark_as_plugin_api(quarn_profile_get_type(), 0);
  gst_type_mark_as_plugin_api(quarn_stereo_get_type(), 0);
}

static void gst_quarn_dec_init(GstQuarnDec *dec) {
  dec->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_activate_function(dec->sinkpad, sink_activate);
  gst_pad_set_activatemode_function(dec->sinkpad, sink_activate_mode);
  gst_pad_set_chain_function(dec->sinkpad, sink_chain);
  gst_pad_set_event_function(dec->sinkpad, sink_event);
  gst_element_add_pad(GST_ELEMENT(dec), dec->sinkpad);

  dec->srcpad = NULL;

  dec->profile = DEFAULT_PROFILE;
  dec->stereo = DEFAULT_STEREO;
  dec->separation = DEFAULT_SEPARATION;
  dec->mute = DEFAULT_MUTE;
  dec->loops = DEFAULT_LOOPS;
  dec->subsong = DEFAULT_SUBSONG;
  dec->adapter = gst_adapter_new();
  dec->replay_position = -1;
  gst_segment_init(&dec->segment, GST_FORMAT_TIME);
}

/* ---- The type finder ---- */

static const char *format_name(int32_t format) {
  switch (format & 0xFF) {
    case QUARN_FORMAT_YM2: return "YM2";
    case QUARN_FORMAT_YM3: return "YM3";
    case QUARN_FORMAT_YM3B: return "YM3b";
    case QUARN_FORMAT_YM4: return "YM4";
    case QUARN_FORMAT_YM5: return "YM5";
    case QUARN_FORMAT_YM6: return "YM6";
    case QUARN_FORMAT_YMT1: return "YMT1";
    case QUARN_FORMAT_YMT2: return "YMT2";
    case QUARN_FORMAT_MIX1: return "MIX1";
    case QUARN_FORMAT_VTX: return "VTX";
    case QUARN_FORMAT_PSG: return "PSG";
    /* A format a newer library reads: the decoder takes it all the same. */
    default: return format > 0 ? "other" : NULL;
  }
}

/* The library's detection on as much of the file as it needs: a few bytes
 * for a song, the archive up to its song for an LHA file. */
static void type_find(GstTypeFind *find, gpointer user_data) {
  (void)user_data;
  const guint64 length = gst_type_find_get_length(find);
  static const guint kFirstPeeks[] = {4096, 512, 64, 22, 4};
  const guint8 *data = NULL;
  guint64 size = 0;
  for (size_t i = 0; i < G_N_ELEMENTS(kFirstPeeks) && data == NULL; i++) {
    size = length > 0 ? MIN(length, kFirstPeeks[i]) : kFirstPeeks[i];
    data = gst_type_find_peek(find, 0, (guint)size);
  }
  if (data == NULL) return;
  /* An AY file of Z80 code: eight letters, as sure as a signature gets. */
  if (size >= 8 && memcmp(data, "ZXAYEMUL", 8) == 0) {
    GstCaps *caps = gst_caps_new_empty_simple(QUARN_AY_CAPS);
    gst_type_find_suggest(find, GST_TYPE_FIND_LIKELY, caps);
    gst_caps_unref(caps);
    return;
  }
  int32_t format = quarn_detect_format(data, (size_t)size, 1);
  /* An archive: more of it, up to the whole file within the library's limit. */
  for (guint64 more = 64 * 1024; format == QUARN_FORMAT_MORE_DATA && size < QUARN_MAX_FILE_BYTES; more *= 4) {
    if (length > 0 && size >= length) break;
    size = length > 0 ? MIN(length, MIN(more, QUARN_MAX_FILE_BYTES)) : MIN(more, QUARN_MAX_FILE_BYTES);
    data = gst_type_find_peek(find, 0, (guint)size);
    if (data == NULL) return;
    format = quarn_detect_format(data, (size_t)size, 1);
  }
  const char *name = format_name(format);
  if (name == NULL) return;
  const gboolean packed = (format & QUARN_FORMAT_PACKED) != 0;
  GstCaps *caps = gst_caps_new_simple(QUARN_SONG_CAPS, "format", G_TYPE_STRING, name, "packed", G_TYPE_BOOLEAN,
                                      packed, NULL);
  /* A member that unpacked with its CRC right is certain; four bytes of
   * signature are likely; the two letters of a VTX file only possible, so
   * that other files starting with them keep their own types. */
  const GstTypeFindProbability probability = packed                                  ? GST_TYPE_FIND_MAXIMUM
                                             : (format & 0xFF) == QUARN_FORMAT_VTX ? GST_TYPE_FIND_POSSIBLE
                                                                                   : GST_TYPE_FIND_LIKELY;
  gst_type_find_suggest(find, probability, caps);
  gst_caps_unref(caps);
}

static gboolean plugin_init(GstPlugin *plugin) {
  GST_DEBUG_CATEGORY_INIT(quarn_dec_debug, "quarndec", 0, "quarn song decoder");
  GstCaps *caps = gst_caps_from_string(QUARN_SONG_CAPS "; " QUARN_AY_CAPS);
  const gboolean ok = gst_type_find_register(plugin, "audio/x-ym", GST_RANK_PRIMARY, type_find,
                                             "ym,ymt,mix,lha,lzh,vtx,psg,epsg,ay", caps, NULL, NULL) &&
                      gst_element_register(plugin, "quarndec", GST_RANK_PRIMARY, GST_TYPE_QUARN_DEC);
  gst_caps_unref(caps);
  return ok;
}

#define PACKAGE "quarn"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, quarn, "YM2149 chip-music songs through libquarn",
                  plugin_init, QUARN_GST_VERSION, "unknown", "quarn", "Unknown package origin")
