// Mod runtime: package catalogue, selection and the hooks the runtime calls.
// Every entry point catches its own exceptions. The calls the layers below
// make are declared with them: the frame tick and the audio-port filter in
// runtime/runtime_hooks.h, the synthetic SRAM size in snes/snes_hooks.h, the
// start-up, plan and mod-set entries of the desktop host and the feature and
// resource queries of the content variants in host/host_hooks.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_hooks.h"
#include "runtime/runtime_hooks.h"
