#include "launcher/keybinds.h"

// FIXME: the keyboard store is not built yet: it reads and writes nothing
// and every key reads as unbound.
void recompui_keybinds_init(const char *) {}
int recompui_keybinds_get_button(int, int) { return 0; }
void recompui_keybinds_set_button(int, int, int) {}
void recompui_keybinds_reset_player(int) {}
void recompui_keybinds_save(void) {}

void recompui_sha1_hex(const uint8_t digest[20], char out[41]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 20; i++) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[40] = 0;
}
