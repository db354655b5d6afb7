// On-screen touch pad: a virtual controller drawn over the SDL renderer's
// output and driven by finger events. It yields the 12 pad bits of the
// packed pad word (B Y Select Start Up Down Left Right A X L R in bits 0-11)
// for the first seat. Main thread only.
//
// Switches, read once by touch_pad_init:
//   QUILLFEN_TOUCH_PAD            set, not empty and not starting with "0": on
//   QUILLFEN_TOUCH_PAD_TEST       "x,y;x,y..." (0..1 over the window, at most
//                                 10) points that act as held fingers
//   QUILLFEN_TOUCH_PAD_TEST_FROM  draw count from which the points press (C notation)
#pragma once

#include <cstdint>

union SDL_Event;
struct SDL_Renderer;

// Reads the switches and starts with no finger down (visible when enabled).
void touch_pad_init(void);
bool touch_pad_enabled(void);
// True when the pad is enabled and the event is a finger event, which it
// then takes; false for anything else and for null.
bool touch_pad_handle_event(const SDL_Event *event);
// Another input device was used: the pad hides and lifts its fingers, unless
// test points are set.
void touch_pad_note_other_input(void);
// The pad bits of all touches at the output size of the last draw; 0 when
// disabled or hidden.
uint16_t touch_pad_buttons(void);
// The pad bits under (x, y), output pixels with the origin at the top left,
// for an output of width x height; 0 when either is not positive.
uint16_t touch_pad_hit(int width, int height, float x, float y);
// Records the output size, counts the draw and draws the pad when enabled
// and visible (nothing for a null renderer).
void touch_pad_draw(SDL_Renderer *renderer, int output_width, int output_height);
