// Inside the browser backend: what its display and sound halves share. The
// page's side of each call is in platform/web/library_quarn.js.
#pragma once

#include <cstdint>

extern "C" {
// Display, input and time.
int quarn_web_screen_width(void);
int quarn_web_screen_height(void);
void quarn_web_open_display(int width, int height);
void quarn_web_close_display(void);
// Shows width x height RGBA pixels (top row first) on the page's canvas.
void quarn_web_present(const uint32_t* rgba, int width, int height);
void quarn_web_frame_times(double drawMs, double convertMs, double uploadMs);
// Yields to the browser until its next animation frame; 1 when a frame of
// the show is due there (60 per second whatever the display's rate), else 0.
int quarn_web_next_animation_frame(void);
// Yields to the browser for about ms milliseconds.
void quarn_web_sleep(int ms);
// The frame the page asked the show to stop at (?frame=N), 0 for none.
int quarn_web_stop_frame(void);
// Yields to the browser for good: the show stops at the frame it shows.
void quarn_web_hold(void);
// The next key event of the page: the virtual key | 0x10000 when pressed |
// 0x20000 when repeated; -1 when none is waiting.
int quarn_web_next_key(void);
void quarn_web_set_cursor_visible(int visible);
void quarn_web_message_box(const char* text, const char* caption);
void quarn_web_show_ended(void);

// Sound: 16-bit mono or interleaved stereo at sampleRateHz through Web Audio.
int quarn_web_audio_open(int sampleRateHz, int channels);
void quarn_web_audio_close(void);
// Frames the output wants now to stay topped up.
int quarn_web_audio_wanted(void);
// frames frames of the channels the output was opened with, interleaved.
void quarn_web_audio_push(const int16_t* samples, int frames);
}

namespace platform {

// web_wave_out.cpp: hands the open wave device's queue to the page as far as
// the output wants it; finished buffers are reported from here. The display
// calls it while it waits for frames and in Sleep.
void webFeedAudio();

}  // namespace platform
