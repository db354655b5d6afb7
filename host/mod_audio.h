// Mod sound clips and their mixer.
#pragma once

// Stops every playing clip (under the audio lock).
void snes_mod_audio_stop_all(void);
