// Mod runtime: package catalogue, selection and the hooks the runtime calls.
// Every entry point catches its own exceptions: it prints
// "mods: <entry> failed: <text>", leaves "Mods are unavailable: <text>" as
// the last error and answers 0 (or nothing). Before a successful
// initialisation the queries answer 0. The calls the layers below make are
// declared with them: the frame tick and the audio-port filter in
// runtime/runtime_hooks.h, the synthetic SRAM size in snes/snes_hooks.h, the
// start-up, plan and mod-set entries of the desktop host and the feature and
// resource queries of the content variants in host/host_hooks.h.
// Registrations work at any time, also from static constructors before main.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_hooks.h"
#include "runtime/runtime_hooks.h"

typedef void (*SnesModCallback)(void);
// Non-zero claims the CPU write to the audio port, which then never reaches
// the audio unit.
typedef int (*SnesModApuWriteFilter)(uint16_t address, uint8_t value);

// ---- Callbacks of the game's mods. Each list keeps registration order and
// holds a function once; 1 when the function is in the list afterwards, 0
// for null (or when memory runs out).

// Undoes what the mod applied; run at every plugin activation. Never dropped.
int snes_mod_register_reset_callback(SnesModCallback fn);
// Run after every emulated frame that is not speculative.
int snes_mod_register_frame_callback(SnesModCallback fn);
// Offered every CPU write to $2140-$217F; the first filter that claims it ends the walk.
int snes_mod_register_apu_write_callback(SnesModApuWriteFilter fn);
// Asks cartridges without SRAM of their own, loaded from now on, for size
// bytes: a power of two from 1 KiB to 128 KiB. 1 when the request stands;
// 0 for any other size or when another size was requested first.
int snes_mod_request_synthetic_sram_c(uint32_t size);

// ---- Trusted plugins. An id (1-96 characters of a-z 0-9 . _ -, neither
// first nor last a dot) names one activation function, which the commit's
// plan runs after every reset function (see snes_mod_runtime_activate_plugins_c).
// 1 when the id now maps to the function (again: 1, nothing changes); 0 for
// a null or invalid id, a null function, or an id another function holds.
int snes_mod_register_activation_plugin(const char *plugin_id, SnesModCallback activate);
// The same for a plugin that changes only what the player sees and hears.
int snes_mod_register_presentation_plugin(const char *plugin_id, SnesModCallback activate);

// ---- Queries (the feature and resource queries are in host/host_hooks.h)

// The folder of the package's version (null or empty: the selected one)
// into out; 1 when it fitted, else 0 with out empty.
int snes_mod_runtime_package_root_c(const char *package_id, const char *version, char *out, int32_t size);

// Copies the option's current value into out (cut to size - 1 bytes,
// always terminated); 1 when the option exists, also when the value was cut.
// 0 with out untouched for a null argument, a size below 1 or no such option.
int snes_mod_runtime_feature_option_value_c(const char *package_id, const char *feature_id, const char *option_id,
                                            char *out, int32_t size);
