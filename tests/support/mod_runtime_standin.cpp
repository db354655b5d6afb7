/*
 * Defines the mod runtime's entry points with fixed answers, so a test program links without the
 * mods library. Two file-level variables, written by the mod_standin_ setters, decide the feature
 * and resource path answers; the other functions keep no state. Functions given a text buffer they
 * answer through leave it a terminated string, so callers can print it without checking the result
 * first.
 */
#include "support/mod_runtime_standin.h"

#include <cstdio>
#include <string>

#include "host/host_hooks.h"
#include "mods/mod_runtime.h"
#include "runtime/runtime_hooks.h"

namespace {
// Starts at 0, so features read as off until a test sets them, and a setting stays in force for
// later tests in the same process.
int s_feature_enabled;
std::string s_resource_path;
}  // namespace

void mod_standin_set_feature_enabled(int enabled) { s_feature_enabled = enabled; }
// A null has to be turned into "" first, as assigning a null pointer to a std::string is
// undefined.
void mod_standin_set_resource_path(const char *path) { s_resource_path = path ? path : ""; }

int snes_mod_runtime_feature_enabled_c(const char *package_id, const char *feature_id) {
  // A null id gets 0 even while features are switched on.
  return package_id && feature_id ? s_feature_enabled : 0;
}

int snes_mod_runtime_resource_path_c(const char *, const char *, const char *, char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  // Emptied before the checks, so a refused call leaves "" and not old contents.
  out[0] = 0;
  // A path that does not fit is refused, not cut short: 7 characters need a buffer of 8 for the
  // terminator.
  if (s_resource_path.empty() || s_resource_path.size() >= out_size) return 0;
  snprintf(out, out_size, "%s", s_resource_path.c_str());
  return 1;
}

// The game's mods register with the runtime at start-up; the stand-in
// takes none of them.
int snes_mod_register_reset_callback(SnesModCallback) { return 0; }
int snes_mod_register_activation_plugin(const char *, SnesModCallback) { return 0; }
int snes_mod_register_presentation_plugin(const char *, SnesModCallback) { return 0; }
int snes_mod_register_builtin_package(const char *) { return 0; }

void snes_mod_runtime_frame_tick_c(void) {}
int snes_mod_runtime_filter_apu_write_c(uint16_t, uint8_t) { return 0; }
uint32_t snes_mod_runtime_synthetic_sram_size_c(void) { return 0; }
void snes_text_xlate_on_vram_write_c(uint32_t, uint32_t) {}
void snes_mod_runtime_set_rom_catalog_c(const SnesRomRevision *, int32_t) {}
int snes_mod_runtime_initialize_c(const char *, const char *, const char *) { return 0; }
int snes_mod_runtime_target_rom_c(const char *, const char *, const char *) { return 0; }
// A string literal, so the pointer stays valid for the whole run and nobody frees it.
const char *snes_mod_runtime_last_error_c(void) { return "the mod runtime is a test stand-in"; }
// Answers 1, unlike initialize and target_rom above, whose 0 comes with no state change either.
int snes_mod_runtime_commit_c(const char *) { return 1; }
void snes_mod_runtime_activate_plugins_c(void) {}
// The size test comes before the write, so a null or zero-sized buffer is left alone; the
// functions below with a text buffer do the same.
int snes_mod_runtime_effective_set_c(char *out, int32_t size) {
  if (out && size > 0) out[0] = 0;
  return 0;
}
int snes_mod_runtime_check_set_c(const char *, char *message, int32_t size) {
  if (message && size > 0) message[0] = 0;
  return 0;
}
int snes_mod_runtime_adopt_set_c(const char *, char *message, int32_t size) {
  if (message && size > 0) message[0] = 0;
  return 0;
}
// There is no provider or table behind these, so code that reaches them must cope with a null
// pointer.
RecompLauncherCModProvider *snes_mod_runtime_launcher_provider_c(void) { return nullptr; }
RecompLauncherCModProvider *snes_mod_runtime_launcher_table_c(void) { return nullptr; }

// The netplay mod table over the stand-in: no packages, nothing to send.
void snes_mod_runtime_set_cosmetic_allow_c(const char *) {}
int snes_mod_runtime_exempted_packages_c(char *out, int32_t size) {
  if (out && size > 0) out[0] = 0;
  return 0;
}
int snes_mod_runtime_unapproved_cosmetics_c(char *out, int32_t size) {
  if (out && size > 0) out[0] = 0;
  return 0;
}
int snes_mod_runtime_have_package_c(const char *, const char *, char *name, int32_t size) {
  if (name && size > 0) name[0] = 0;
  // The one answer of -1 here; the other functions that return a number give 0 or 1, or the value
  // a test set.
  return -1;
}
int snes_mod_runtime_missing_files_c(const char *, char *out, uint32_t size) {
  if (out && size > 0) out[0] = 0;
  return 0;
}
int snes_mod_runtime_plan_rows_c(SnesModRow *, int32_t) { return 0; }
int snes_mod_runtime_installed_rows_c(SnesModRow *, int32_t) { return 0; }
// Sets the blob to null and its length to 0, so a caller that ignores the result holds nothing to
// release, which is why the free function below can be empty.
int snes_mod_runtime_export_package_c(const char *, const char *, void **blob, int32_t *length, char *, int32_t,
                                      char *error, int32_t error_size) {
  if (blob) *blob = nullptr;
  if (length) *length = 0;
  // Cut to fit a short buffer and still terminated.
  if (error && error_size > 0) snprintf(error, (size_t)error_size, "the mod runtime is a test stand-in");
  return 0;
}
void snes_mod_runtime_free_blob_c(void *) {}
// Only the error text is written; the two other output buffers keep what the caller had in them.
int snes_mod_runtime_install_blob_c(const void *, int32_t, const char *, const char *, const char *, char *, int32_t,
                                    char *, int32_t, char *error, int32_t error_size) {
  if (error && error_size > 0) snprintf(error, (size_t)error_size, "the mod runtime is a test stand-in");
  return 0;
}
