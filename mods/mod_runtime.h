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

// ---- The game's built-in package: the text of a manifest without
// [[target]] rows. Every catalogue scan adds it, aimed at the runtime's own
// game id and ROM as the coverage package is; it has no folder, cannot be
// removed, and an installed package of its id fails the scan. A manifest the
// reader refuses fails every scan (the runtime then does not start). 1 when
// held (the last text given wins), 0 for null.
int snes_mod_register_builtin_package(const char *manifest);

// ---- Queries (the feature and resource queries are in host/host_hooks.h)

// The folder of the package's version (null or empty: the selected one)
// into out; 1 when it fitted, else 0 with out empty.
int snes_mod_runtime_package_root_c(const char *package_id, const char *version, char *out, int32_t size);

// Copies the option's current value into out (cut to size - 1 bytes,
// always terminated); 1 when the option exists, also when the value was cut.
// 0 with out untouched for a null argument, a size below 1 or no such option.
int snes_mod_runtime_feature_option_value_c(const char *package_id, const char *feature_id, const char *option_id,
                                            char *out, int32_t size);

// ---- Package transfer between netplay peers. A package version's canonical
// form is a stored ZIP built from its folder; its digest is the SHA-256 of
// that archive as 64 lower-case hex digits. Sizes are buffer capacities;
// every given buffer is emptied first, and texts are cut to fit and
// terminated.

// The digest of the installed version (null or empty: the selected one)
// into out, which must hold 65 bytes; without a buffer, whether it is known.
// 1 or 0; remembered per version for the run.
int snes_mod_runtime_package_digest_c(const char *package_id, const char *version, char *out, int32_t size);
// Packs the installed version into a blob from the C allocator (the caller
// frees it with snes_mod_runtime_free_blob_c) and its digest into digest
// (at least 65 bytes when given). 1, or 0 with no blob and the reason in error.
int snes_mod_runtime_export_package_c(const char *package_id, const char *version, void **blob, int32_t *length,
                                      char *digest, int32_t digest_size, char *error, int32_t error_size);
void snes_mod_runtime_free_blob_c(void *blob);
// Installs a package received from the host: the bytes must have the
// announced digest (either case), their manifest must name exactly the
// requested id and version, and an installed copy of that version is
// replaced only by the same content. The installed version becomes the
// selected one. 1 with its id and version, or 0 with the reason in error and
// nothing installed.
int snes_mod_runtime_install_blob_c(const void *bytes, int32_t length, const char *expected_digest,
                                    const char *package_id, const char *version, char *id_out, int32_t id_size,
                                    char *version_out, int32_t version_size, char *error, int32_t error_size);

// ---- Cosmetic packages. The allowlist, from the rules of the lobby queue,
// holds entries "<id>@<version>[#<digest>]" separated by ';'. An enabled
// presentation-only feature whose claim stands and whose package version it
// approves is left out of the mod-set text and the plan rows.

// Sets the allowlist (null: empty); works before initialisation.
void snes_mod_runtime_set_cosmetic_allow_c(const char *text);
// The allowlist into out; its full length.
int snes_mod_runtime_get_cosmetic_allow_c(char *out, int32_t size);
// "<id>@<version>#<digest>\n" per exempt package into out; the full length
// of the text, also when it was cut.
int snes_mod_runtime_exempted_packages_c(char *out, int32_t size);
// "<id>@<version>/<feature>\n" per enabled presentation feature the
// allowlist does not approve; the full length of the text.
int snes_mod_runtime_unapproved_cosmetics_c(char *out, int32_t size);

// ---- Netplay mod sets (the text, check and adopt entries are in
// host/host_hooks.h). Check answers 0 when the sets agree, 1 for a missing
// package, 2 for a missing version, 3 when changing the selection might make
// them agree, 4 when it cannot be compared (the message says why); adopt
// answers 0 when the selection now follows the host's text and was saved.

// 1 when the package is installed (at that version; null or empty: any), 0
// when only other versions are, -1 when none is; its name into name.
int snes_mod_runtime_have_package_c(const char *package_id, const char *version, char *name, int32_t size);
// The number of features of the selected package whose required owner
// files are missing or wrong; their ids, joined by ',', into out.
int snes_mod_runtime_missing_files_c(const char *package_id, char *out, uint32_t size);
// Starts a change of the selection that the end undoes (owner files chosen
// meanwhile stay); 1 when one is in force afterwards.
int snes_mod_runtime_begin_temporary_c(void);
void snes_mod_runtime_end_temporary_c(void);

// ---- Package rows for the netplay host layer

// One package; each text terminated and zero-filled behind it.
struct SnesModRow {
  char id[96];
  char version[32];
  char name[64];     // the package's name (the id when it has none); empty when it does not fit
  char detail[192];  // plan rows: the compared features' ids joined by ',', cut to fit
};

// The selected packages with features that take part in the netplay
// comparison (the built-in one never), in id order; the rows written.
int snes_mod_runtime_plan_rows_c(SnesModRow *rows, int32_t capacity);
// Every installed version but the built-in package's, by id and version.
int snes_mod_runtime_installed_rows_c(SnesModRow *rows, int32_t capacity);
