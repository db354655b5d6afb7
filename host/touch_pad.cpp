#include "host/touch_pad.h"

// FIXME: the touch pad is not built yet: it is never enabled.
void touch_pad_init(void) {}
bool touch_pad_enabled(void) { return false; }
bool touch_pad_handle_event(const SDL_Event *) { return false; }
void touch_pad_note_other_input(void) {}
uint16_t touch_pad_buttons(void) { return 0; }
void touch_pad_draw(SDL_Renderer *, int, int) {}
