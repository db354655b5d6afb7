#include "host/snes_savestate_menu.h"

// FIXME: the save-state browser is not built yet: it never opens.
int snes_savestate_menu_is_open(void) { return 0; }
int snes_savestate_menu_poll_open(uint32_t) { return 0; }
void snes_savestate_menu_handle_key(int32_t, int) {}
void snes_savestate_menu_poll_nav(uint32_t, uint32_t) {}
void snes_savestate_menu_close(void) {}
uint32_t snes_savestate_menu_filter_guest_input(uint32_t pad) { return pad; }
void snes_savestate_menu_set_compose(SnesSavestateComposeFunc *) {}
void snes_savestate_menu_note_frame(const uint32_t *, int, int) {}
