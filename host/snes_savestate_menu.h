// Save-state browser: twelve slots with thumbnails, opened from the pad or a
// hotkey over the frozen game. Main thread only.
#pragma once

#include <cstdint>

// The host's thumbnail composer: 1 with the frame in dst (capacity pixels).
typedef int SnesSavestateComposeFunc(uint32_t *dst, uint32_t capacity, int *width, int *height);

int snes_savestate_menu_is_open(void);
// Opens the browser when Select+R (0x804) becomes held; 1 when it opened.
int snes_savestate_menu_poll_open(uint32_t held);
void snes_savestate_menu_handle_key(int32_t keycode, int repeat);
// The browser's pad navigation with the held bits at a time in ms.
void snes_savestate_menu_poll_nav(uint32_t held, uint32_t now_ms);
void snes_savestate_menu_close(void);
// The pad bits without those still held since the browser closed.
uint32_t snes_savestate_menu_filter_guest_input(uint32_t pad);
void snes_savestate_menu_set_compose(SnesSavestateComposeFunc *compose);
// The latest frame for thumbnails (the caller's pixels).
void snes_savestate_menu_note_frame(const uint32_t *pixels, int width, int height);
