// On-screen touch pad: a virtual controller drawn over the SDL renderer's
// output and driven by finger events. Main thread only.
#pragma once

#include <cstdint>

union SDL_Event;
struct SDL_Renderer;

// Reads QUILLFEN_TOUCH_PAD and its test switches.
void touch_pad_init(void);
bool touch_pad_enabled(void);
// True when the event was a finger event the pad took.
bool touch_pad_handle_event(const SDL_Event *event);
// Another input device was used: the pad hides.
void touch_pad_note_other_input(void);
// The 12 pad bits of all touches; 0 when disabled or hidden.
uint16_t touch_pad_buttons(void);
void touch_pad_draw(SDL_Renderer *renderer, int output_width, int output_height);
