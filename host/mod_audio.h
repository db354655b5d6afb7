// Mod sound clips and their mixer. snes_mod_audio_stop_all and
// snes_mod_audio_mix, which the runtime calls, are declared in runtime/runtime_hooks.h.
#pragma once

#include "runtime/runtime_hooks.h"
