// On-screen display: the status line (frame-rate estimate, TURBO), one timed
// message and the volume bar, drawn into 0xAARRGGBB images the host
// composites on every present. Main thread only; any part of the program may
// push a message. Deadlines use the millisecond clock and pass when the
// signed 32-bit difference now - deadline is not negative.
#pragma once

#include <cstdint>

struct SDL_Renderer;

// Frame-rate estimate: visible or not (turning it on clears its history).
void snes_osd_toggle_fps(void);
void snes_osd_set_fps_visible(int visible);
int snes_osd_fps_visible(void);
// Notes one presented frame for the estimate (the performance counter).
void snes_osd_note_frame(void);
// The average of the last 64 frame rates, or of those seen so far; 0 before two frames.
float snes_osd_fps(void);
void snes_osd_set_turbo(int on);
int snes_osd_turbo(void);

// A timed message (cut to 63 characters; 2,000 ms when milliseconds <= 0);
// null or empty is ignored. A new message replaces the old one.
void snes_osd_push(const char *text, int milliseconds);
// Takes the timed message down at once when it starts with prefix (a notice
// whose cause has ended); any other message stays.
void snes_osd_withdraw(const char *prefix);
// "Slot %d saved" / "loaded" / "empty" with slot + 1, for 2,000 ms.
void snes_osd_push_slot_saved(int slot);
void snes_osd_push_slot_loaded(int slot);
void snes_osd_push_slot_empty(int slot);
// Shows the volume bar (percent clamped to 0..100) for 1,500 ms.
void snes_osd_note_volume(int percent);

// The widest the image may be, in its own pixels (0 or less: no limit): a
// message wider than that goes on more lines, broken at spaces (text_wrap),
// so that it stays inside the frame the image is drawn on.
void snes_osd_set_width(int pixels);
// 1 with the module's image (valid until the next call) when there is one;
// else 0 with null and zero sizes. Any output pointer may be null.
int snes_osd_image(const uint32_t **pixels, int *width, int *height);
// The 60 x 160 volume bar while it is shown.
int snes_osd_volume_image(const uint32_t **pixels, int *width, int *height);
// 1 while anything is shown, or once more after something disappeared.
int snes_osd_needs_present(void);
// A present has consumed the images.
void snes_osd_present_done(void);
// Draws the message image at (8, 8) through the renderer (a streaming
// texture cached per renderer and size).
void snes_osd_draw_sdl(SDL_Renderer *renderer);

// Test seam: the millisecond clock and the performance counter with its
// frequency; null (or a null entry) puts SDL's back.
struct SnesOsdClock {
  uint32_t (*ticks_ms)(void);
  uint64_t (*counter)(void);
  uint64_t (*frequency)(void);
};
void snes_osd_set_clock(const SnesOsdClock *clock);
