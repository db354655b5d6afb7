/*
 * Keeps a fixed table of game variants and switches the running program between them. Built-in and
 * declared entries share that table; a refresh tests every entry, while a prepare tests one and
 * then moves the module, boot policy, game record and save root over to it. Declared entries go
 * through one checking routine that builds the final ROM image, so a refresh and an activation
 * give the same verdict for the same inputs. The base save root is remembered on first use,
 * because activation redirects the current one. The last choice is written under that base root
 * and read back from there.
 */
#include "host/content_variant.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/atomic_file.h"
#include "host/host_hooks.h"
#include "host/rom_patch.h"
#include "host/sha256.h"
#include "host/util.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "runtime/program_module.h"
#include "snes/cart.h"

namespace {

// The record is held by pointer and not copied, so it has to outlive the binding.
struct Binding {
  char module_id[kSnesVariantTextMax];
  const RtlGameInfo *info;
};

// Entries sit in registration order in slots 0 to s_variant_count - 1. Pointers handed out by
// lookups point straight into this array, and clearing the declared entries moves or wipes what
// they point at.
SnesVariant s_variants[kSnesVariantMax];
uint32_t s_variant_count;
// Points into s_variants, or is null while nothing is active, so any code that moves entries must
// move this pointer too.
SnesVariant *s_active;
int s_active_profile = 1;
Binding s_bindings[kSnesVariantBindingMax];
uint32_t s_binding_count;
char s_base_root[kSnesVariantSaveRootMax];

// The array size is deduced, so a pointer cannot be passed as the destination by mistake. Text
// that is too long is cut to N - 1 characters and null becomes an empty string.
template <size_t N>
void CopyText(char (&dst)[N], const char *src) {
  snprintf(dst, N, "%s", src ? src : "");
}

template <size_t N>
void Terminate(char (&text)[N]) {
  text[N - 1] = 0;
}

// Brings any number into 1 to 3: 0 and -4 give 1, 2 stays 2, 7 gives 3.
int ClampProfile(int profile) { return profile < 2 ? 1 : profile > 3 ? 3 : profile; }

// One folder name that stays where it is joined: [A-Za-z0-9._-], not empty,
// not beginning with a dot.
bool PlainFolderName(const char *name) {
  // Refusing a leading dot also rules out "." and "..", and the loop below lets no slash through,
  // so the name cannot lead out of the variants folder.
  if (!name[0] || name[0] == '.') return false;
  for (const char *p = name; *p; p++) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

SnesVariant *Find(const char *id) {
  if (!id) return nullptr;
  for (uint32_t i = 0; i < s_variant_count; i++)
    if (strcmp(s_variants[i].decl.id, id) == 0) return &s_variants[i];
  return nullptr;
}

// Hands out the next slot cleared, with an empty id. The caller must fill in the id at once, since
// the slot already counts as registered.
SnesVariant *Append(const char *id) {
  if (s_variant_count == kSnesVariantMax) {
    fprintf(stderr, "[variant] registry full (%u); '%s' dropped\n", (unsigned)kSnesVariantMax, id);
    return nullptr;
  }
  SnesVariant *v = &s_variants[s_variant_count++];
  *v = SnesVariant{};
  return v;
}

// Creates path and every folder above it; errors are left to the first use.
void MakeFolders(const char *path) {
  char partial[kAtomicFilePathMax];
  size_t n = strlen(path);
  if (n >= sizeof(partial)) return;
  memcpy(partial, path, n + 1);
  // Starts at 1 so that the leading slash of an absolute path does not produce an empty name. It
  // runs through the terminator at n, which makes the last folder as well: "saves/variants/x"
  // creates "saves", "saves/variants" and "saves/variants/x" in turn.
  for (size_t i = 1; i <= n; i++) {
    if (partial[i] != '/' && partial[i] != 0) continue;
    char keep = partial[i];
    partial[i] = 0;
    // A folder that already exists is the normal case on later runs and does not stop the walk.
    if (mkdir(partial, 0755) != 0 && errno != EEXIST) {
      partial[i] = keep;
      return;
    }
    partial[i] = keep;
  }
}

// Must first run before RtlSetSaveRoot is given a profile folder. Reading the root afresh after an
// activation would nest the next profile folder inside the current one.
const char *BaseRoot() {
  if (!s_base_root[0]) CopyText(s_base_root, RtlSaveRoot());
  return s_base_root;
}

const char *Root(const char *base_root) { return base_root && *base_root ? base_root : "saves"; }

// The format attribute lets the compiler check the arguments against the format string. The result
// is always 0, so a check can record its reason and fail in one return statement.
int Fail(SnesVariant *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int Fail(SnesVariant *v, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(v->status, sizeof(v->status), fmt, ap);
  va_end(ap);
  return 0;
}

// The checks of a declared variant, first failure in the status. On success
// the image is handed out when asked for (the caller frees it), else freed.
int CheckDeclared(SnesVariant *v, const uint8_t *launched, size_t launched_size, uint8_t **out_image,
                  size_t *out_size) {
  const SnesVariantDecl &d = v->decl;
  // Looked up before any check can fail, so the entry's module is up to date even when the variant
  // turns out to be unavailable.
  v->module = snes_program_module_find(d.module);
  if (!snes_mod_runtime_feature_enabled_c(d.package_id, d.feature_id)) return Fail(v, "enable it in Mods");
  if (!v->module) return Fail(v, "module '%s' is not part of this build", d.module);

  const uint8_t *source = launched;
  size_t source_size = launched ? launched_size : 0;
  char *resource_file = nullptr;
  if (d.source_rom_resource[0]) {
    char path[kSnesVariantPathMax];
    if (!snes_mod_runtime_resource_path_c(d.package_id, d.feature_id, d.source_rom_resource, path, sizeof(path)) ||
        !path[0]) {
      return Fail(v, "select the required ROM in Mods");
    }
    size_t n = 0;
    resource_file = ReadWholeFile(path, kCartMaxFile, &n);
    if (!resource_file) return Fail(v, "ROM file not found");
    source = reinterpret_cast<const uint8_t *>(resource_file);
    source_size = n;
    // Drops a 512-byte header in front of the ROM data: a file of 524800 bytes leaves 512 over
    // after division by 1024 and becomes 524288. This comes before the digest and the patch, which
    // both work on the bare image.
    if (source_size % 1024 == 512) source += 512, source_size -= 512;
  }
  // Frees the resource file on every return below. source may point into that buffer, so nothing
  // handed out may refer to it; free accepts the null left when the launched ROM is used.
  struct Owned {
    char *p;
    ~Owned() { free(p); }
  } resource_guard{resource_file};

  if (!source || !source_size) return Fail(v, "no source ROM");
  uint8_t digest[32];
  // The digest covers the source before patching; the patched result has a digest of its own
  // further down.
  if (d.source_sha256_given) {
    sha256_compute(source, source_size, digest);
    if (memcmp(digest, d.source_sha256, 32) != 0) return Fail(v, "ROM does not match the required image");
  }

  uint8_t *image = nullptr;
  size_t image_size = 0;
  if (d.patch_path[0]) {
    size_t patch_size = 0;
    char *patch = ReadWholeFile(d.patch_path, kSnesVariantPatchFileMax, &patch_size);
    if (!patch) return Fail(v, "patch file missing");
    int status = snes_rom_patch_apply(source, source_size, reinterpret_cast<const uint8_t *>(patch), patch_size,
                                      kSnesVariantPatchLimit, &image, &image_size);
    free(patch);
    if (status != kRomPatchOk) return Fail(v, "%s", snes_rom_patch_status_text(status));
    if (d.result_sha256_given) {
      sha256_compute(image, image_size, digest);
      if (memcmp(digest, d.result_sha256, 32) != 0) {
        free(image);
        return Fail(v, "patched ROM does not match its declared digest");
      }
    }
  } else {
    // Copied even though nothing changes: the source belongs either to the caller or to the guard
    // above, while the image must be a block that can be freed on its own.
    image = static_cast<uint8_t *>(malloc(source_size));
    if (!image) return Fail(v, "out of memory");
    memcpy(image, source, source_size);
    image_size = source_size;
  }

  // Tested on the finished image, so a patch can turn a ROM the module does not accept into one it
  // does. The module is known to be non-null here.
  if (!snes_program_module_rom_matches(v->module, image, image_size)) {
    free(image);
    return Fail(v, "image does not match module '%s'", d.module);
  }
  v->status[0] = 0;
  // A refresh passes null and only wants the verdict, so the image is built in full and then
  // released.
  if (out_image) {
    *out_image = image;
    *out_size = image_size;
  } else {
    free(image);
  }
  return 1;
}

}  // namespace

// ---- Registration and lookup

const SnesVariant *snes_variant_register_builtin(const char *id, const char *display_name, const char *module_id,
                                                 const char *selector_group, int32_t selector_order,
                                                 uint32_t predicate_present, uint32_t wram_offset,
                                                 uint8_t wram_value) {
  if (!id || !*id) return nullptr;
  char key[kSnesVariantTextMax];
  CopyText(key, id);
  // Compares the shortened id, so two ids that agree in their first 63 characters count as
  // duplicates.
  if (Find(key)) {
    fprintf(stderr, "[variant] duplicate builtin id '%s'\n", key);
    return nullptr;
  }
  SnesVariant *v = Append(key);
  if (!v) return nullptr;
  SnesVariantDecl &d = v->decl;
  CopyText(d.id, key);
  CopyText(d.display_name, display_name && *display_name ? display_name : key);
  CopyText(d.module, module_id && *module_id ? module_id : "main");
  CopyText(d.save_namespace, key);
  CopyText(d.selector_group, selector_group && *selector_group ? selector_group : "default");
  d.selector_order = selector_order;
  d.selector_predicate_present = predicate_present;
  d.selector_wram_offset = wram_offset;
  d.selector_wram_value = wram_value;
  v->builtin = 1;
  v->available = 1;
  if (!s_active) s_active = v;
  return v;
}

const SnesVariant *snes_variant_register_declared(const SnesVariantDecl *decl) {
  if (!decl) return nullptr;
  // Works on a copy, so the texts can be terminated and defaulted without touching the caller's
  // record. It also keeps the data intact if decl points at the very entry that is cleared below.
  SnesVariantDecl d = *decl;
  // These arrays all have the same size, so one loop can end them; patch_path is longer and is
  // handled separately.
  for (char *text : {d.id, d.display_name, d.module, d.save_namespace, d.selector_group, d.package_id, d.feature_id,
                     d.source_rom_resource})
    text[kSnesVariantTextMax - 1] = 0;
  Terminate(d.patch_path);
  if (!d.id[0]) return nullptr;
  if (!d.display_name[0]) CopyText(d.display_name, d.id);
  if (!d.save_namespace[0]) CopyText(d.save_namespace, d.id);
  if (!d.selector_group[0]) CopyText(d.selector_group, "default");
  // The namespace becomes a folder name under "variants".
  if (!PlainFolderName(d.save_namespace)) {
    fprintf(stderr, "[variant] package variant '%s' refused: save namespace '%s' is not one plain folder name\n",
            Printable(d.id).text, Printable(d.save_namespace).text);
    return nullptr;
  }
  // A declared entry with the same id is reused, which keeps its position and any pointer to it.
  // Built-in entries are never replaced.
  SnesVariant *v = Find(d.id);
  if (v && v->builtin) {
    fprintf(stderr, "[variant] package variant '%s' collides with the title's builtin variant; ignored\n",
            Printable(d.id).text);
    return nullptr;
  }
  if (!v) v = Append(d.id);
  if (!v) return nullptr;
  if (d.boot.poke_count > 8) d.boot.poke_count = 8;
  *v = SnesVariant{};
  v->decl = d;
  CopyText(v->status, "not yet checked");
  return v;
}

void snes_variant_clear_declared(void) {
  uint32_t kept = 0;
  SnesVariant *active = nullptr;
  for (uint32_t i = 0; i < s_variant_count; i++) {
    if (!s_variants[i].builtin) continue;
    // Follows the active entry to its new slot before the copy. With built-in A, declared B and
    // built-in C active in slot 2, C moves to slot 1 and the active pointer goes with it.
    if (&s_variants[i] == s_active) active = &s_variants[kept];
    if (kept != i) s_variants[kept] = s_variants[i];
    kept++;
  }
  // Wipes the slots left behind, so no removed or moved entry lingers past the new count.
  for (uint32_t i = kept; i < s_variant_count; i++) s_variants[i] = SnesVariant{};
  s_variant_count = kept;
  s_active = active ? active : kept ? &s_variants[0] : nullptr;
}

uint32_t snes_variant_count(void) { return s_variant_count; }

const SnesVariant *snes_variant_at(uint32_t index) { return index < s_variant_count ? &s_variants[index] : nullptr; }

const SnesVariant *snes_variant_find(const char *id) { return Find(id); }

const SnesVariant *snes_variant_active(void) { return s_active; }

int snes_variant_active_profile(void) { return s_active_profile; }

void snes_variant_bind_game_info(const char *module_id, const RtlGameInfo *info) {
  if (!module_id || !*module_id) return;
  for (uint32_t i = 0; i < s_binding_count; i++) {
    // Stored ids are cut to 63 characters, so only that many are compared; a longer id still finds
    // its own binding instead of adding a second one.
    if (strncmp(s_bindings[i].module_id, module_id, kSnesVariantTextMax - 1) == 0) {
      s_bindings[i].info = info;
      return;
    }
  }
  if (s_binding_count == kSnesVariantBindingMax) return;
  CopyText(s_bindings[s_binding_count].module_id, module_id);
  s_bindings[s_binding_count++].info = info;
}

const RtlGameInfo *snes_variant_game_info_for(const SnesVariant *entry) {
  if (!entry) return nullptr;
  for (uint32_t i = 0; i < s_binding_count; i++)
    if (strcmp(s_bindings[i].module_id, entry->decl.module) == 0) return s_bindings[i].info;
  return snes_generic_frame_driver_game_info(entry->decl.id);
}

// ---- Checks and activation

void snes_variant_refresh(const uint8_t *launched, size_t launched_size) {
  for (uint32_t i = 0; i < s_variant_count; i++) {
    SnesVariant *v = &s_variants[i];
    if (v->builtin) {
      v->module = snes_program_module_find(v->decl.module);
      v->status[0] = 0;
      v->available = 1;
    } else {
      v->available = (uint32_t)CheckDeclared(v, launched, launched_size, nullptr, nullptr);
    }
  }
}

int snes_variant_save_root(const SnesVariant *entry, int profile, const char *base_root, char *out,
                           size_t out_size) {
  const char *root = Root(base_root);
  // A null entry also resolves to the base root itself.
  if (!entry || (entry->builtin && profile <= 1)) return snprintf(out, out_size, "%s", root);
  return snprintf(out, out_size, "%s/variants/%s/p%d", root, entry->decl.save_namespace, ClampProfile(profile));
}

int snes_variant_prepare(const char *id, int profile, const uint8_t *launched, size_t launched_size,
                         uint8_t **out_image, size_t *out_size, int *out_owned, char *err, size_t err_size) {
  // Gives the messages somewhere to go when the caller wants none; with a size of 1 only the
  // terminator is stored.
  char scratch[1];
  if (!err || !err_size) err = scratch, err_size = sizeof(scratch);
  err[0] = 0;
  if (!id || !out_image || !out_size || !out_owned) {
    snprintf(err, err_size, "invalid variant request");
    return 0;
  }
  SnesVariant *v = Find(id);
  if (!v) {
    snprintf(err, err_size, "unknown variant");
    return 0;
  }
  profile = ClampProfile(profile);

  // The profile folder first: a path that does not fit is refused before
  // anything changes.
  char folder[kSnesVariantSaveRootMax];
  // The returned length is that of the uncut text, which is how truncation is noticed. The buffer
  // holds 95 characters and "/variants/", a 63-character namespace and "/p2" take 76, so a base
  // root of up to 19 characters always fits.
  int need = snes_variant_save_root(v, profile, BaseRoot(), folder, sizeof(folder));
  if (need < 0 || (size_t)need >= sizeof(folder)) {
    snprintf(err, err_size, "save folder path is too long");
    return 0;
  }

  uint8_t *image = nullptr;
  size_t image_size = 0;
  int owned = 0;
  if (v->builtin) {
    v->module = snes_program_module_find(v->decl.module);
    if (!launched || !launched_size) {
      snprintf(err, err_size, "no launched ROM");
      return 0;
    }
    // The launched image is passed back as it is, without a copy, so owned stays 0 and the caller
    // must not free it through this result.
    image = const_cast<uint8_t *>(launched);
    image_size = launched_size;
  } else {
    if (!CheckDeclared(v, launched, launched_size, &image, &image_size)) {
      v->available = 0;
      snprintf(err, err_size, "%s", v->status);
      return 0;
    }
    owned = 1;
  }

  // Every refusal lies above this point; from here on the switch runs through to success.
  v->available = 1;
  snes_program_module_select(v->module);
  snes_generic_frame_driver_set_boot_policy(v->builtin ? nullptr : &v->decl.boot);
  snes_generic_frame_driver_reset();
  const RtlGameInfo *info = snes_variant_game_info_for(v);
  RtlRegisterGame(info);
  // Runs after the record is registered. Both the record and its reset function are optional.
  if (info && info->session_reset) info->session_reset();

  MakeFolders(folder);
  RtlSetSaveRoot(folder);
  RtlEnsureSaveDir();

  s_active = v;
  s_active_profile = profile;
  // Stored under the base root and not in the profile folder, so one file serves all variants and
  // profiles. A failed write is ignored and does not undo the activation.
  snes_variant_store_last_selection(BaseRoot(), v, profile);
  fprintf(stderr, "[variant] active '%s' (module %s) profile %d saves=%s\n", v->decl.id,
          v->module ? v->module->id : "default", profile, folder);

  *out_image = image;
  *out_size = image_size;
  *out_owned = owned;
  return 1;
}

// ---- Last selection

int snes_variant_load_last_selection(const char *base_root, char *out_id, size_t out_size, int *out_profile) {
  char path[kAtomicFilePathMax];
  char text[4096] = {0};
  size_t n = 0;
  if ((size_t)snprintf(path, sizeof(path), "%s/variants/last-selection.txt", Root(base_root)) < sizeof(path)) {
    if (FILE *f = atomic_file_fopen_read(path, nullptr)) {
      n = fread(text, 1, sizeof(text) - 1, f);
      fclose(f);
    }
  }
  // n is at most 4095, which leaves room for the terminator. A file that is absent or cannot be
  // opened reads as empty text, giving an empty id and profile 1.
  text[n] = 0;
  char id[128] = {0};
  size_t line = strcspn(text, "\n");
  size_t keep = line < sizeof(id) - 1 ? line : sizeof(id) - 1;
  memcpy(id, text, keep);
  // Strips the carriage return left by a file with Windows line ends, which would otherwise keep
  // the id from matching.
  for (size_t k = strlen(id); k > 0 && (id[k - 1] == '\r' || id[k - 1] == '\n'); k--) id[k - 1] = 0;
  int profile = 1;
  // Without a newline, line is the index of the terminator and the profile stays 1. "x\n2\n" gives
  // 2, while "x\n7\n" and "x\nabc\n" both give 1.
  if (text[line] == '\n') {
    char *end = nullptr;
    long p = strtol(text + line + 1, &end, 10);
    profile = end != text + line + 1 && p >= 1 && p <= 3 ? (int)p : 1;
  }
  // The cells are filled even when 0 is returned, so a caller may receive an id that is not
  // registered.
  if (out_id && out_size) snprintf(out_id, out_size, "%s", id);
  if (out_profile) *out_profile = profile;
  return id[0] && Find(id) ? 1 : 0;
}

int snes_variant_store_last_selection(const char *base_root, const SnesVariant *entry, int profile) {
  char folder[kAtomicFilePathMax], path[kAtomicFilePathMax];
  if ((size_t)snprintf(folder, sizeof(folder), "%s/variants", Root(base_root)) >= sizeof(folder) ||
      (size_t)snprintf(path, sizeof(path), "%s/last-selection.txt", folder) >= sizeof(path)) {
    return 0;
  }
  MakeFolders(folder);
  // The longest text is a 63-character id, an 11-character number and two newlines, 76 in all, so
  // the 80 bytes suffice and n is the true length.
  char text[kSnesVariantTextMax + 16];
  int n = snprintf(text, sizeof(text), "%s\n%d\n", entry ? entry->decl.id : "", profile);
  return atomic_file_write(path, text, (size_t)n, 0644);
}
