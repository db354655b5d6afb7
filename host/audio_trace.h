// Audio trace: recorder of what happens on the audio path. Its hooks are
// called under the host's audio lock from the audio unit, the S-DSP and the
// audio renderer; they take no lock and allocate nothing. They are declared
// with the calls of the layers below (snes/snes_hooks.h, runtime/runtime_hooks.h).
#pragma once

#include "runtime/runtime_hooks.h"
