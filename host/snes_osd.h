// On-screen display: the status line (frame rate, TURBO), one timed message
// and the volume bar, drawn into 0xAARRGGBB images the host composites.
#pragma once

#include <cstdint>

// Non-zero with the module's image (valid until the next call) when there is one.
int snes_osd_image(const uint32_t **pixels, int *width, int *height);
int snes_osd_volume_image(const uint32_t **pixels, int *width, int *height);
// A present has consumed the images.
void snes_osd_present_done(void);
void snes_osd_set_fps_visible(int visible);
// Flips the frame-rate display; turning it on clears its history.
void snes_osd_toggle_fps(void);
// Shows the volume bar at percent (0..100) for 1,500 ms.
void snes_osd_note_volume(int percent);
// Notes a simulated frame for the rate estimate.
void snes_osd_note_frame(void);
void snes_osd_set_turbo(int on);
// A timed message of up to 63 characters.
void snes_osd_push(const char *text, int milliseconds);
