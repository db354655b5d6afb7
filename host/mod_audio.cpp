#include "host/mod_audio.h"

// No clips exist yet: nothing plays.
void snes_mod_audio_stop_all(void) {}
