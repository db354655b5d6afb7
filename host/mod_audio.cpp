#include "host/mod_audio.h"

// No clips exist yet: nothing plays.
void snes_mod_audio_stop_all(void) {}
void snes_mod_audio_mix(int16_t *, int, int, int) {}
