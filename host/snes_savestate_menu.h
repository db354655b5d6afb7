// Save-state browser: twelve numbered slots (0..11, "SLOT 01".."SLOT 12")
// and the quick slot (12), each with a 128 x 112 thumbnail, opened from the
// pad (Select+R) or a hotkey over the frozen game, drawn as a 512 x 448
// overlay panel. In a netplay match the host drives it for every peer and
// the quick slot is not offered. Main thread only; every output pointer may
// be null.
//
// Thumbnail file, beside the slot file as "<slot path>.thumb", little-endian:
//   0  "STHB"   4  width (128)   8  height (112)
//   12 128 x 112 pixels 0xAARRGGBB, rows from the top, alpha 0xFF
// A file is taken only when all three header words match and every pixel
// can be read.
#pragma once

#include <cstdint>

enum {
  kSavestateMenuSlots = 13,  // 12 numbered slots and the quick slot
  kSavestateThumbW = 128,
  kSavestateThumbH = 112,
  kSavestateThumbFileBytes = 12 + kSavestateThumbW * kSavestateThumbH * 4,
  kSavestatePanelW = 512,
  kSavestatePanelH = 448,
  kSavestateComposePixels = 262144,
};

// The host's thumbnail composer: 1 with the current picture in dst (row
// stride = width, at most capacity pixels) and its size.
typedef int SnesSavestateComposeFunc(uint32_t *dst, uint32_t capacity, int *width, int *height);

int snes_savestate_menu_is_open(void);
int snes_savestate_menu_selected(void);
// Opens the browser on a fresh press of Select+R (0x804) in the pad word;
// 1 when it opened.
int snes_savestate_menu_poll_open(uint32_t pad);
// Pad navigation of the open browser: B or Select+R closes, A loads, X
// saves, Up and Down move (again after 350 ms, then every 90 ms).
void snes_savestate_menu_poll_nav(uint32_t pad, uint32_t now_ms);
// Keyboard: Escape or Backspace close, 1-9, 0, -, = pick slots 0..11, q the
// quick slot. Repeats are ignored.
void snes_savestate_menu_handle_key(int32_t keycode, int repeat);
void snes_savestate_menu_close(void);
// The pad word without the bits still held since the browser closed.
uint32_t snes_savestate_menu_filter_guest_input(uint32_t pad);
void snes_savestate_menu_set_compose(SnesSavestateComposeFunc *compose);
// The latest frame for thumbnails (the caller's pixels, stride = width).
void snes_savestate_menu_note_frame(const uint32_t *pixels, int width, int height);
// Writes the slot's thumbnail file from the latest frame (tear-free; a
// failure is reported on stderr and in the status line of a save made from
// the browser, and leaves the slot without a picture) and rereads all.
void snes_savestate_menu_note_slot_saved(int slot);
// 1 with the panel (512 x 448, valid until the next call) while open.
int snes_savestate_menu_overlay_image(const uint32_t **pixels, int *width, int *height);
// The largest 4:3 rectangle centred in the area.
void snes_savestate_menu_viewport(int area_w, int area_h, int *x, int *y, int *width, int *height);

// What the netplay session commands on every peer.
void snes_savestate_menu_netplay_show(void);
void snes_savestate_menu_netplay_hide(void);
void snes_savestate_menu_netplay_cursor(int slot);
// Sets the status line from one of the session's own texts: its one "%02d"
// becomes slot + 1 and "%%" a percent sign; nothing else in it is a
// conversion.
void snes_savestate_menu_netplay_status(const char *format, int slot);
// Saves the current state and its thumbnail into slot 0..11; 1 on success.
int snes_savestate_menu_netplay_write_slot(int slot);
