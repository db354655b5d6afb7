// Content variants: other games the same executable runs, each a program
// module with the ROM image it expects, a save namespace and three save
// profiles. The title registers built-in variants; mod packages declare more,
// built from the launched ROM or a ROM resource, optionally patched (IPS or
// BPS) and checked against declared digests.
//
// Save folders under the base save root B (normally "saves"): profile 1 of a
// built-in variant is B itself; every other profile, and every profile of a
// declared variant, is "B/variants/<namespace>/p<profile>". The last choice
// is kept in "B/variants/last-selection.txt" as "<id>\n<profile>\n".
//
// Main thread only; activation runs between frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/generic_frame_driver.h"

struct RtlGameInfo;
struct SnesProgramModule;

enum {
  kSnesVariantMax = 32,
  kSnesVariantTextMax = 64,
  kSnesVariantPathMax = 1024,
  kSnesVariantStatusMax = 160,
  kSnesVariantBindingMax = 16,
  kSnesVariantSaveRootMax = 96,
  kSnesVariantPatchLimit = 16 << 20,
  // Largest patch file read: room for a whole image of records and more.
  kSnesVariantPatchFileMax = 2 * kSnesVariantPatchLimit,
};

// What a package declares (copied whole into the registry). Texts are
// NUL-terminated within their arrays.
struct SnesVariantDecl {
  char id[kSnesVariantTextMax];            // unique; the key of the last selection
  char display_name[kSnesVariantTextMax];  // empty: the id
  char module[kSnesVariantTextMax];        // program module that runs it
  char save_namespace[kSnesVariantTextMax];  // folder under "variants"; empty: the id
  char selector_group[kSnesVariantTextMax];  // empty: "default"
  int32_t selector_order;
  uint32_t selector_predicate_present;  // the selector may show when the byte below matches
  uint32_t selector_wram_offset;
  uint8_t selector_wram_value;
  char package_id[kSnesVariantTextMax];
  char feature_id[kSnesVariantTextMax];           // must be switched on
  char source_rom_resource[kSnesVariantTextMax];  // empty: the launched ROM
  uint8_t source_sha256[32];
  int32_t source_sha256_given;
  char patch_path[kSnesVariantPathMax];  // IPS or BPS; empty: none
  uint8_t result_sha256[32];
  int32_t result_sha256_given;
  FrameDriverBootPolicy boot;  // pokes before the first frame, then the entry PC
};

// One registry entry.
struct SnesVariant {
  SnesVariantDecl decl;
  uint32_t builtin;
  uint32_t available;                 // can be activated
  char status[kSnesVariantStatusMax];  // why not; empty when it can
  const SnesProgramModule *module;    // found for decl.module, or null
};

// ---- Registration and lookup

// A built-in variant (texts cut to 63 characters; empty module "main",
// empty group "default"); the first one becomes active. Null for an empty
// id, a duplicate or a full registry (with a message).
const SnesVariant *snes_variant_register_builtin(const char *id, const char *display_name, const char *module_id,
                                                 const char *selector_group, int32_t selector_order,
                                                 uint32_t predicate_present, uint32_t wram_offset,
                                                 uint8_t wram_value);
// A package's variant, "not yet checked" and unavailable until a refresh or
// an activation; a declared id again replaces the earlier one in place. Null
// (with a message) for an empty id, a save namespace (or id standing for it)
// that is not one plain folder name, a built-in id or a full registry.
const SnesVariant *snes_variant_register_declared(const SnesVariantDecl *decl);
// Removes every declared entry; when the active one goes, the first
// remaining entry becomes active.
void snes_variant_clear_declared(void);
uint32_t snes_variant_count(void);
const SnesVariant *snes_variant_at(uint32_t index);
const SnesVariant *snes_variant_find(const char *id);
const SnesVariant *snes_variant_active(void);
int snes_variant_active_profile(void);

// The record registered for variants of a module id (again: replaces; at
// most 16 ids); without one a variant runs on the generic frame driver.
void snes_variant_bind_game_info(const char *module_id, const RtlGameInfo *info);
const RtlGameInfo *snes_variant_game_info_for(const SnesVariant *entry);

// ---- Checks and activation

// Recomputes every entry's module, availability and status against the
// launched image.
void snes_variant_refresh(const uint8_t *launched, size_t launched_size);
// Checks and activates the variant with the profile (clamped to 1..3): its
// module, boot policy, game record, save root and the last selection. 1 with
// the image to start in the out cells (*out_owned: the caller frees it), or
// 0 with the reason in err and nothing changed.
int snes_variant_prepare(const char *id, int profile, const uint8_t *launched, size_t launched_size,
                         uint8_t **out_image, size_t *out_size, int *out_owned, char *err, size_t err_size);
// The profile folder under base_root (null or empty: "saves") into out, cut
// to out_size; the length the whole text needs.
int snes_variant_save_root(const SnesVariant *entry, int profile, const char *base_root, char *out,
                           size_t out_size);

// ---- Last selection

// Reads the id (first line, at most 127 characters) and profile (second
// line; 1 when missing or outside 1..3) into the out cells; 1 when the id
// names a registered entry.
int snes_variant_load_last_selection(const char *base_root, char *out_id, size_t out_size, int *out_profile);
// Writes the file tear-free (an empty id for a null entry); 1 when written.
int snes_variant_store_last_selection(const char *base_root, const SnesVariant *entry, int profile);
