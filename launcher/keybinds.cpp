#include "launcher/keybinds.h"

// FIXME: the keyboard store is not built yet: it reads and writes nothing
// and every key reads as unbound.
void recompui_keybinds_init(const char *) {}
int recompui_keybinds_get_button(int, int) { return 0; }
void recompui_keybinds_set_button(int, int, int) {}
void recompui_keybinds_reset_player(int) {}
void recompui_keybinds_save(void) {}
