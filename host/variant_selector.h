// In-game variant selector: while the game shows the screen the active
// variant's selector predicate names (one work-RAM byte), the first pad's
// Left and Right move through the variants of its selector group, Up and
// Down pick one of three save profiles and A or Start asks for the switch;
// B, Y or X go back to the active variant. The buttons it uses are hidden
// from the game until released, and while another variant is highlighted
// the game sees only Select, L and R.
//
// The host calls the filter once per frame before the frame runs, takes a
// requested switch and performs it with snes_variant_prepare between frames
// (then calls sync), and draws the banner on each presented frame.
// Main thread only.
#pragma once

#include <cstdint>

struct SnesVariant;

// Rebuilds the group, highlights the active variant with its profile, drops
// a pending request and the hidden buttons. Call after every activation.
void snes_variant_selector_sync(void);
// The packed pad word the game should see this frame; wram (128 KiB) may be
// null. Only the first pad's 12 bits are read or hidden.
uint32_t snes_variant_selector_filter_input(uint32_t pad_word, const uint8_t *wram);
// 1 once per request, with its entry and profile (either cell may be null).
int snes_variant_selector_take_switch(const SnesVariant **out_entry, int *out_profile);
int snes_variant_selector_visible(void);
int snes_variant_selector_highlight_index(void);
int snes_variant_selector_highlight_profile(void);
// Draws the banner onto a frame of 0xAARRGGBB pixels (pitch in bytes) while
// the selector is visible: the highlighted variant's name between arrows,
// its profile or why it cannot run, and one dot per variant of the group.
// Frames 512 pixels wide or more get everything at twice the size.
void snes_variant_selector_draw(uint32_t *pixels, int pitch, int width, int height);
