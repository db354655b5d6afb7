// Mod runtime: package catalogue, selection and the hooks the runtime calls.
// Every entry point catches its own exceptions. The calls the layers below
// make are declared with them: the frame tick and the audio-port filter in
// runtime/runtime_hooks.h, the synthetic SRAM size in snes/snes_hooks.h, the
// start-up, plan and mod-set entries of the desktop host in host/host_hooks.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_hooks.h"
#include "runtime/runtime_hooks.h"

// 1 when the feature is switched on in the live selection.
int snes_mod_runtime_feature_enabled_c(const char *package_id, const char *feature_id);
// Copies the resolved resource path into out; 0 with out empty when none.
int snes_mod_runtime_resource_path_c(const char *package_id, const char *feature_id, const char *resource_id,
                                     char *out, size_t out_size);
