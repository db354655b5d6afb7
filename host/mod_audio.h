// Mod sound clips and their mixer.
#pragma once

#include <cstdint>

// Stops every playing clip (under the audio lock).
void snes_mod_audio_stop_all(void);
// Adds the playing clips into an interleaved signed 16-bit block.
void snes_mod_audio_mix(int16_t *block, int frames, int rate, int channels);
