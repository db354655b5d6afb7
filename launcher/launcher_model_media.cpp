// Media extras: the per-console media options and the few files they write.
#include "launcher/launcher_model_media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/crc32.h"
#include "host/rom_image_verify.h"
#include "host/sha1.h"
#include "launcher/ips_patch.h"
#include "launcher/keybinds.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/memcard_format.h"

// Applies the user's choices for optional console hardware and files to the model's settings, and
// reads or writes the files behind some of them. The setters and toggles return without effect
// when the feature is not offered or an index is out of range, so the interface can call them
// freely. Operations on save, password and patch files read their input completely into memory
// first and replace the target through the atomic file helpers or a rename, so a failure part way
// leaves the old file in place. Buffers from lm_read_whole_file and the patch functions are
// released here with free.
static bool Empty(const char *s) { return !s || !*s; }

// Cuts src to N - 1 characters and takes null as empty. src must not overlap dst, which snprintf
// leaves undefined.
template <size_t N>
static void CopyText(char (&dst)[N], const char *src) {
  snprintf(dst, N, "%s", src ? src : "");
}

static bool IsPsx(const LauncherModel *m) { return m->profile && m->profile->id && strcmp(m->profile->id, "psx") == 0; }

// True for folders as well as files.
static bool Exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- Memory cards, multitap, stylus

void launcher_model_set_memcard_path(LauncherModel *m, int card, const char *path) {
  if (!m || card < 0 || card > 1) return;
  CopyText(m->settings.memcard_path[card], path);
  m->memcard_changed[card] = 0;
  lm_inspect_memcard(m, card);
}

void launcher_model_new_memcard(LauncherModel *m, int card, const char *path) {
  if (!m || card < 0 || card > 1 || Empty(path)) return;
  // The card is formatted first, so a failure leaves the old path selected.
  if (recompui_memcard_format_file(path) != 0) return;
  CopyText(m->settings.memcard_path[card], path);
  lm_inspect_memcard(m, card);
  m->memcard_changed[card] = 1;
}

void launcher_model_toggle_memcard(LauncherModel *m, int card) {
  if (!m || card < 0 || card > 1) return;
  m->settings.memcard_enabled[card] = !m->settings.memcard_enabled[card];
}

// The value is a 16-bit mask, not a count. An inspection result wins. Without one, a newly made
// card, or a model that has an inspect callback, gives 0; then the profile's callback is asked,
// and the fixed values serve only if it is absent or declines.
uint16_t launcher_model_memcard_blocks_used(const LauncherModel *m, int card) {
  if (!m || card < 0 || card > 1) return 0;
  if (m->memcard_inspected[card]) return m->memcard_status[card];
  if (m->memcard_changed[card] || m->memcard_inspect_cb) return 0;
  uint16_t mask = 0;
  if (m->profile && m->profile->memcard_blocks_cb) {
    if (m->profile->memcard_blocks_cb(m->settings.memcard_path[card], &mask)) return mask;
  }
  return card == 0 ? 37 : 9;
}

int launcher_model_multitap_available(const LauncherModel *m) { return m && IsPsx(m) && m->player_count > 2; }

int launcher_model_multitap_enabled(const LauncherModel *m) {
  return launcher_model_multitap_available(m) && m->settings.psx_multitap;
}

void launcher_model_toggle_multitap(LauncherModel *m) {
  if (!m || !IsPsx(m) || m->player_count < 3) return;
  m->settings.psx_multitap = !m->settings.psx_multitap;
  // Fewer players may be visible now. With player_count 4 and config_player 3, switching the
  // multitap off leaves 2 visible, so config_player drops to 1.
  const int last = launcher_model_visible_player_count(m) - 1;
  if (m->config_player > last) m->config_player = last;
}

// The count is held to 1 to 8, so the result can be used for a last index without a zero check. On
// psx, more than two players need the multitap: 4 gives 2 with it off and 4 with it on.
int launcher_model_visible_player_count(const LauncherModel *m) {
  if (!m) return 1;
  const int players = Clamp(m->player_count, 1, 8);
  return IsPsx(m) && players > 2 && !m->settings.psx_multitap ? 2 : players;
}

int launcher_model_multitap_analog_available(const LauncherModel *m) {
  // Withheld when the pad mode cannot be set per player and is fixed at 2.
  return m && IsPsx(m) && m->player_count > 2 && !(m->pad_mode_per_player == 0 && m->fixed_pad_mode == 2);
}

int launcher_model_multitap_analog_enabled(const LauncherModel *m) {
  return launcher_model_multitap_analog_available(m) && m->settings.psx_multitap_analog;
}

void launcher_model_toggle_multitap_analog(LauncherModel *m) {
  if (launcher_model_multitap_analog_available(m)) m->settings.psx_multitap_analog = !m->settings.psx_multitap_analog;
}

int launcher_model_virtual_stylus_available(const LauncherModel *m) { return m && m->virtual_stylus_offered; }

int launcher_model_virtual_stylus_enabled(const LauncherModel *m) {
  // Zero counts as on, so a setting nobody has touched enables the stylus; the toggle writes -1 or
  // 1.
  return launcher_model_virtual_stylus_available(m) && m->settings.virtual_stylus >= 0;
}

void launcher_model_toggle_virtual_stylus(LauncherModel *m) {
  if (launcher_model_virtual_stylus_available(m)) m->settings.virtual_stylus = m->settings.virtual_stylus >= 0 ? -1 : 1;
}

// ---- Transfer Paks

static bool PakPort(const LauncherModel *m, int port) { return m && port >= 0 && port < launcher_model_pak_ports(m); }

void launcher_model_set_tpak_rom(LauncherModel *m, int port, const char *path) {
  if (!PakPort(m, port)) return;
  CopyText(m->settings.tpak_rom[port], path);
  // Choosing a ROM switches the pak on even if it was switched off before. An empty path leaves
  // the switch alone.
  if (!Empty(path)) m->settings.tpak_enabled[port] = 1;
  lm_inspect_tpak(m, port);
}

void launcher_model_set_tpak_save(LauncherModel *m, int port, const char *path) {
  if (!PakPort(m, port)) return;
  CopyText(m->settings.tpak_save[port], path);
  lm_inspect_tpak(m, port);
}

void launcher_model_clear_tpak(LauncherModel *m, int port) {
  if (!PakPort(m, port)) return;
  m->settings.tpak_rom[port][0] = 0;
  m->settings.tpak_save[port][0] = 0;
  // Zero, not -1: the port goes back to following its ROM path, which is now empty and so reads as
  // off.
  m->settings.tpak_enabled[port] = 0;
  lm_inspect_tpak(m, port);
}

int launcher_model_tpak_enabled(const LauncherModel *m, int port) {
  if (!PakPort(m, port)) return 0;
  const int32_t on = m->settings.tpak_enabled[port];
  // Three states: positive is on, negative is off, and 0 follows the ROM path. A port with a ROM
  // and a 0 setting is on, and one toggle makes it -1.
  return on > 0 || (on == 0 && m->settings.tpak_rom[port][0]);
}

void launcher_model_toggle_tpak(LauncherModel *m, int port) {
  if (!PakPort(m, port)) return;
  m->settings.tpak_enabled[port] = launcher_model_tpak_enabled(m, port) ? -1 : 1;
}

// ---- Light gun

static void ZapperStore(LauncherModel *m, int32_t *setting, bool on) {
  if (m->bindings_in_settings)
    *setting = on ? 1 : -1;
  else
    launcher_binds_set_zapper(m->zapper_mouse, m->zapper_crosshair);
}

void launcher_model_toggle_zapper_mouse(LauncherModel *m) {
  if (!m || !m->zapper_offered) return;
  m->zapper_mouse = !m->zapper_mouse;
  ZapperStore(m, &m->settings.zapper_mouse_setting, m->zapper_mouse);
}

void launcher_model_toggle_zapper_crosshair(LauncherModel *m) {
  if (!m || !m->zapper_offered) return;
  m->zapper_crosshair = !m->zapper_crosshair;
  ZapperStore(m, &m->settings.zapper_crosshair_setting, m->zapper_crosshair);
}

// ---- Audio, MSU-1, solar sensor, video extras

void launcher_model_set_audio_device(LauncherModel *m, const char *name) {
  if (m) CopyText(m->settings.audio_device, name);
}

const char *launcher_model_audio_device_label(const LauncherModel *m) {
  return m && m->settings.audio_device[0] ? m->settings.audio_device : "(system default)";
}

void launcher_model_toggle_msu1(LauncherModel *m) {
  if (m && m->msu1_offered) m->settings.msu1_enabled = !m->settings.msu1_enabled;
}

void launcher_model_set_msu1_dir(LauncherModel *m, const char *folder) {
  if (m) CopyText(m->settings.msu1_dir, folder);
}

// text without leading and trailing blanks and tabs, cut to N - 1.
template <size_t N>
static void CopyTrimmed(char (&dst)[N], const char *text) {
  // dst is emptied before text is read, so text must not point into dst.
  dst[0] = 0;
  if (!text) return;
  while (*text == ' ' || *text == '\t') text++;
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) len--;
  // The precision stops the copy before the trailing blanks, which are still in text: "  AB " is
  // copied with length 2. It also caps the length at N - 1.
  snprintf(dst, N, "%.*s", (int)(len < N ? len : N - 1), text);
}

void launcher_model_set_solar_zip(LauncherModel *m, const char *text) {
  if (m && m->solar_offered) CopyTrimmed(m->settings.solar_zip, text);
}

void launcher_model_set_solar_country(LauncherModel *m, const char *text) {
  if (m && m->solar_offered) CopyTrimmed(m->settings.solar_country, text);
}

void launcher_model_set_solar_source(LauncherModel *m, int value) {
  if (m && m->solar_offered) m->settings.solar_source = value != 0;
}

void launcher_model_set_solar_manual_step(LauncherModel *m, int step) {
  // Out-of-range values are pulled to the nearest end: 9 becomes 8 and -1 becomes 0.
  if (m && m->solar_offered) m->settings.solar_manual_step = Clamp(step, 0, 8);
}

void launcher_model_set_solar_full_sun(LauncherModel *m, int value) {
  if (m && m->solar_offered) m->settings.solar_full_sun = Clamp(value, 300, 1200);
}

void launcher_model_toggle_integer_scale(LauncherModel *m) {
  if (m && m->integer_scale_offered) m->settings.integer_scale = !m->settings.integer_scale;
}

void launcher_model_toggle_hdpack(LauncherModel *m) {
  if (m && m->hdpack_offered) m->settings.hdpack_enabled = !m->settings.hdpack_enabled;
}

void launcher_model_set_hdpack_dir(LauncherModel *m, const char *folder) {
  if (m) CopyText(m->settings.hdpack_dir, folder);
}

// ---- Files

int lm_read_whole_file(const char *path, uint64_t limit, uint8_t **data, size_t *size) {
  *data = nullptr;
  *size = 0;
  if (Empty(path)) return 0;
  char *bytes = atomic_file_read_whole(path, limit, size, nullptr);
  if (!bytes) {
    *size = 0;
    return 0;
  }
  *data = reinterpret_cast<uint8_t *>(bytes);
  return 1;
}

// Looks for the dot in the last path component only, so "a.b/game" gives ".rom" and not ".b/game".
// An extension longer than 12 characters with its dot also gives ".rom". The result can point into
// path and is valid only as long as path is.
const char *lm_path_extension(const char *path) {
  if (!path) return ".rom";
  const char *name = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  const char *dot = strrchr(name, '.');
  return dot && strlen(dot) < 13 ? dot : ".rom";
}

// Puts .msu1 before the extension: for "roms/game.sfc" folder_len is 5 and base_len 4, giving
// "roms/game.msu1.sfc". Without an extension it goes at the end. A result that does not fit in 600
// bytes with its terminator is refused and out is left empty, not cut.
int lm_msu1_target_path(const char *rom_path, char out[600]) {
  out[0] = 0;
  if (Empty(rom_path)) return 0;
  const char *name = rom_path;
  for (const char *p = rom_path; *p; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  const char *dot = strrchr(name, '.');
  const int folder_len = (int)(name - rom_path);
  const int base_len = dot ? (int)(dot - name) : (int)strlen(name);
  const int n = snprintf(out, 600, "%.*s%.*s.msu1%s", folder_len, rom_path, base_len, name, dot ? dot : "");
  if (n < 0 || n >= 600) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

// ---- Save RAM and passwords

void launcher_model_import_sram(LauncherModel *m, const char *path) {
  if (!m || Empty(m->sram_path) || Empty(path)) return;
  char backup[600];
  const int n = snprintf(backup, sizeof(backup), "%s.bak", m->sram_path);
  if (n < 0 || n >= (int)sizeof(backup)) return;
  uint8_t *chosen = nullptr;
  size_t chosen_size = 0;
  // Read before the backup is written, so choosing the .bak file itself restores it: its contents
  // are in memory by the time the current save replaces it.
  if (!lm_read_whole_file(path, kLauncherSaveFileLimit, &chosen, &chosen_size)) return;
  bool ok = true;
  if (Exists(m->sram_path)) {
    uint8_t *old = nullptr;
    size_t old_size = 0;
    // The save is replaced only after its backup has been written. If the old save cannot be read
    // or backed up, nothing more happens.
    ok = lm_read_whole_file(m->sram_path, kLauncherSaveFileLimit, &old, &old_size) &&
         atomic_file_write(backup, old, old_size, 0644);
    free(old);
  }
  if (ok) atomic_file_write(m->sram_path, chosen, chosen_size, 0644);
  free(chosen);
}

void launcher_model_clear_sram(LauncherModel *m) {
  if (!m || Empty(m->sram_path) || !Exists(m->sram_path)) return;
  char backup[600];
  const int n = snprintf(backup, sizeof(backup), "%s.bak", m->sram_path);
  if (n < 0 || n >= (int)sizeof(backup)) return;
  // Moves the save aside instead of deleting it. A rename replaces an earlier .bak, so one
  // generation is kept.
  if (rename(m->sram_path, backup) == 0) atomic_file_sync_folder(m->sram_path);
}

// The record is an 8-byte tag, a byte that must be 1, twelve digit bytes and a check byte: 8 + 1 +
// 12 + 1 = 22.
enum { kPasswordDigits = 12, kPasswordRecordSize = 22 };

// The check byte over the twelve digits.
static uint8_t PasswordCheck(const uint8_t digits[kPasswordDigits]) {
  uint8_t h = digits[0] ^ 0x9A;
  // The cast keeps each step to 8 bits. For digits starting 1, 1: h is 0x9B, then 155 * 33 = 5115,
  // which is 0xFB in one byte, and XOR 1 gives 0xFA. Reading and writing share this function, so
  // changing it makes existing records invalid.
  for (int i = 1; i < kPasswordDigits; i++) h = (uint8_t)(h * 33) ^ digits[i];
  return h;
}

// Fills password_text from the save record if a save path is set, else from the first line of the
// text file. The save path takes priority without falling back: a missing or invalid record leaves
// the text empty.
void launcher_model_password_reload(LauncherModel *m) {
  if (!m) return;
  m->password_text[0] = 0;
  if (!Empty(m->password_save_path)) {
    FILE *f = atomic_file_fopen_read(m->password_save_path, nullptr);
    if (!f) return;
    uint8_t r[kPasswordRecordSize];
    const bool read = (m->password_record_offset <= 0 || fseek(f, m->password_record_offset, SEEK_SET) == 0) &&
                      fread(r, 1, sizeof(r), f) == sizeof(r);
    fclose(f);
    // The tag has seven letters; the eighth byte compared is its terminating zero.
    if (!read || memcmp(r, "QORPASS", 8) != 0 || r[8] != 1) return;
    const uint8_t *d = r + 9;
    for (int i = 0; i < kPasswordDigits; i++)
      if (d[i] < 1 || d[i] > 8) return;
    if (r[21] != PasswordCheck(d)) return;
    snprintf(m->password_text, sizeof(m->password_text), "%u%u%u%u-%u%u%u%u-%u%u%u%u", d[0], d[1], d[2], d[3], d[4],
             d[5], d[6], d[7], d[8], d[9], d[10], d[11]);
    return;
  }
  if (Empty(m->password_text_path)) return;
  FILE *f = atomic_file_fopen_read(m->password_text_path, nullptr);
  if (!f) return;
  if (!fgets(m->password_text, sizeof(m->password_text), f)) m->password_text[0] = 0;
  fclose(f);
  size_t n = strlen(m->password_text);
  while (n && (m->password_text[n - 1] == '\n' || m->password_text[n - 1] == '\r')) m->password_text[--n] = 0;
}

// Text with anything but twelve digits from 1 to 8 and separators is dropped without touching the
// save. The plain text file takes any line that fits. After a write attempt the text is reloaded,
// so the model shows what is really on disk.
void launcher_model_password_commit(LauncherModel *m, const char *text) {
  if (!m) return;
  if (!text) text = "";
  if (Empty(m->password_save_path)) {
    if (Empty(m->password_text_path)) return;
    char line[512];
    const int n = snprintf(line, sizeof(line), "%s\n", text);
    if (n < 0 || n >= (int)sizeof(line)) return;
    atomic_file_write(m->password_text_path, line, (size_t)n, 0644);
    launcher_model_password_reload(m);
    return;
  }
  uint8_t digits[kPasswordDigits];
  int count = 0;
  for (const char *p = text; *p; p++) {
    if (strchr("\t\n\r -", *p)) continue;
    if (*p < '1' || *p > '8') return;
    // Counting goes on past twelve while storing stops, so a long entry cannot overrun digits and
    // is still rejected by the count test below.
    if (count < kPasswordDigits) digits[count] = (uint8_t)(*p - '0');
    count++;
  }
  if (count != kPasswordDigits) return;

  const size_t offset = m->password_record_offset > 0 ? (size_t)m->password_record_offset : 0;
  size_t min_size = m->password_save_min_size > 0 ? (size_t)m->password_save_min_size : 2048;
  // The file must at least hold the whole record: with offset 3000 and the default 2048, min_size
  // becomes 3022.
  if (min_size < offset + kPasswordRecordSize) min_size = offset + kPasswordRecordSize;
  uint8_t *old = nullptr;
  size_t old_size = 0;
  // A save that is there but cannot be read is left alone.
  if (Exists(m->password_save_path) &&
      !lm_read_whole_file(m->password_save_path, kLauncherSaveFileLimit, &old, &old_size))
    return;
  // An existing save is never shortened. Its bytes are kept around the record, and calloc leaves
  // zeros in whatever is added.
  const size_t size = old_size > min_size ? old_size : min_size;
  uint8_t *save = static_cast<uint8_t *>(calloc(size, 1));
  if (!save) {
    free(old);
    return;
  }
  if (old_size) memcpy(save, old, old_size);
  free(old);
  uint8_t *record = save + offset;
  memcpy(record, "QORPASS", 8);
  record[8] = 1;
  memcpy(record + 9, digits, kPasswordDigits);
  record[21] = PasswordCheck(digits);
  atomic_file_write(m->password_save_path, save, size, 0644);
  free(save);
  launcher_model_password_reload(m);
}

// ---- ROM patch tool

static void ClearPrepared(LauncherModel *m) {
  m->rom_patch_prepared_path[0] = 0;
  m->rom_patch_prepared_sha1[0] = 0;
}

void launcher_model_set_rom_patch(LauncherModel *m, const char *path) {
  if (!m || !m->rom_patch_offered) return;
  CopyText(m->settings.rom_patch_path, path);
  // Tested on the stored copy, so null and empty both switch the patch off.
  m->settings.rom_patch_enabled = m->settings.rom_patch_path[0] != 0;
  ClearPrepared(m);
  m->rom_patch_status[0] = 0;
}

void launcher_model_clear_rom_patch(LauncherModel *m) {
  if (!m) return;
  RecompLauncherCSettings &s = m->settings;
  s.rom_patch_enabled = 0;
  s.rom_patch_path[0] = s.rom_patch_source[0] = s.rom_patch_sha1[0] = s.rom_patch_crc32[0] = 0;
  ClearPrepared(m);
  m->rom_patch_status[0] = 0;
}

void launcher_model_toggle_rom_patch(LauncherModel *m) {
  if (!m || !m->rom_patch_offered) return;
  if (m->settings.rom_patch_path[0]) {
    m->settings.rom_patch_enabled = !m->settings.rom_patch_enabled;
    ClearPrepared(m);
  } else {
    m->settings.rom_patch_enabled = 0;
    CopyText(m->rom_patch_status, "Select a patch file first.");
  }
}

static int PatchFailed(LauncherModel *m, const char *why) {
  CopyText(m->rom_patch_status, why);
  return 0;
}

static void Sha1Hex(const uint8_t *data, size_t size, char out[41]) {
  uint8_t digest[20];
  snes_sha1_compute(data, size, digest);
  recompui_sha1_hex(digest, out);
}

// Returns 1 when the launch can go on: either no patch is wanted and the source is the plain ROM,
// or the patched image has been written to the cache. Otherwise it returns 0 with the reason in
// rom_patch_status.
int launcher_model_prepare_rom_patch(LauncherModel *m) {
  if (!m) return 0;
  RecompLauncherCSettings &s = m->settings;
  if (!m->rom_patch_offered || !s.rom_patch_enabled) {
    ClearPrepared(m);
    CopyText(s.rom_patch_source, m->rom_path);
    s.rom_patch_sha1[0] = s.rom_patch_crc32[0] = 0;
    return 1;
  }
  // The cache name is built from rom_sha1_hex, so the ROM must have been chosen, verified and
  // hashed before this point.
  if (!m->rom_chosen || m->rom_verdict != kLauncherRomVerified || !m->rom_sha1_hex[0])
    return PatchFailed(m, "The source ROM must verify before applying a patch.");
  if (!s.rom_patch_path[0] || Empty(m->rom_patch_cache_dir))
    return PatchFailed(m, "Patch file or cache directory is unavailable.");
  uint8_t *rom = nullptr, *patch = nullptr, *patched = nullptr;
  size_t rom_size = 0, patch_size = 0, patched_size = 0;
  int ok = lm_read_whole_file(m->rom_path, kRomImageFileLimit, &rom, &rom_size) &&
           lm_read_whole_file(s.rom_patch_path, kLauncherPatchFileLimit, &patch, &patch_size);
  if (!ok) {
    free(rom);
    free(patch);
    return PatchFailed(m, "Could not read the source ROM or patch file.");
  }
  ok = rom_patch_apply(rom, rom_size, patch, patch_size, &patched, &patched_size);
  free(rom);
  if (!ok) {
    free(patch);
    // patched starts as null, so this holds whether or not the failed call allocated it.
    free(patched);
    return PatchFailed(m, "Patch rejected: wrong source, invalid data, or checksum failure.");
  }
  char patch_sha1[41], patched_sha1[41];
  Sha1Hex(patch, patch_size, patch_sha1);
  Sha1Hex(patched, patched_size, patched_sha1);
  free(patch);
  int result = 0;
  char cache[512];
  const char *dir = m->rom_patch_cache_dir;
  const size_t dir_len = strlen(dir);
  // dir_len - 1 is a valid index because an empty cache folder was refused above.
  const char *sep = dir[dir_len - 1] == '/' || dir[dir_len - 1] == '\\' ? "" : "/";
  // Named by the hashes of ROM and patch, so another ROM or patch gets its own file, while the
  // same pair gives the same name again. The extension of the ROM is kept.
  const int n = snprintf(cache, sizeof(cache), "%s%s%s-%s%s", dir, sep, m->rom_sha1_hex, patch_sha1,
                         lm_path_extension(m->rom_path));
  AtomicFile af;
  // Compares the result, not the patch file. This comes before the cache file is opened, so a
  // mismatch writes nothing.
  if (!Empty(m->rom_patch_expected_sha1) && strcmp(m->rom_patch_expected_sha1, patched_sha1) != 0) {
    PatchFailed(m, "This executable was built for a different patch release.");
  } else if (n < 0 || n >= (int)sizeof(cache)) {
    PatchFailed(m, "The patched-ROM cache path is too long.");
  } else if (!atomic_file_begin(&af, cache, 0644)) {
    PatchFailed(m, "Could not write the patched-ROM cache.");
  } else if (fwrite(patched, 1, patched_size, af.file) != patched_size || !atomic_file_sync(&af)) {
    atomic_file_abort(&af);
    PatchFailed(m, "Could not write the patched-ROM cache.");
  } else if (!atomic_file_publish(&af)) {
    PatchFailed(m, "Could not publish the patched-ROM cache.");
  } else {
    // The settings and prepared fields are filled only after publishing, so they name a file that
    // is in place.
    snprintf(s.rom_patch_crc32, sizeof(s.rom_patch_crc32), "%08x", crc32_compute(patched, patched_size));
    CopyText(m->rom_patch_prepared_path, cache);
    CopyText(m->rom_patch_prepared_sha1, patched_sha1);
    CopyText(s.rom_patch_source, m->rom_path);
    CopyText(s.rom_patch_sha1, patched_sha1);
    CopyText(m->rom_patch_status, "Patch prepared and checksum-verified.");
    result = 1;
  }
  free(patched);
  return result;
}

// ---- MSU-1 patch

void launcher_model_apply_msu1_patch(LauncherModel *m) {
  // Writes the patched image beside the ROM under its .msu1 name and then selects it; the original
  // ROM file is not changed.
  if (!m || !m->msu1_patch_offered || !m->rom_chosen || Empty(m->msu1_patch_path)) return;
  uint8_t *rom = nullptr, *patch = nullptr, *patched = nullptr;
  size_t rom_size = 0, patch_size = 0, patched_size = 0;
  const bool read = lm_read_whole_file(m->rom_path, kRomImageFileLimit, &rom, &rom_size) &&
                    lm_read_whole_file(m->msu1_patch_path, kLauncherPatchFileLimit, &patch, &patch_size);
  const bool applied = read && ips_apply(rom, rom_size, patch, patch_size, &patched, &patched_size);
  free(rom);
  free(patch);
  // The buffers are freed first, so this return leaks nothing; after a failed read patched is
  // still null.
  if (!read) return;
  if (!applied) {
    fprintf(stderr, "launcher: IPS patch failed (%s)\n", m->msu1_patch_path);
    free(patched);
    return;
  }
  char target[600];
  AtomicFile af;
  // The order matters: target is valid only if the path function succeeded, and af may be used
  // only after atomic_file_begin has.
  if (!lm_msu1_target_path(m->rom_path, target) || !atomic_file_begin(&af, target, 0644)) {
    fprintf(stderr, "launcher: cannot write %s\n", target);
  } else if (fwrite(patched, 1, patched_size, af.file) != patched_size) {
    atomic_file_abort(&af);
    fprintf(stderr, "launcher: short write to %s\n", target);
  } else if (!atomic_file_commit(&af)) {
    fprintf(stderr, "launcher: short write to %s\n", target);
  } else {
    fprintf(stderr, "launcher: wrote MSU-1 patched ROM: %s\n", target);
    m->msu1_patch_applied = 1;
    launcher_model_set_rom(m, target);
  }
  free(patched);
}

void launcher_model_skip_msu1_patch(LauncherModel *m) {
  if (!m || !m->msu1_patch_offered) return;
  m->msu1_patch_offered = 0;
  // Also set when the patch is declined, so this flag alone does not tell that a patched ROM was
  // written.
  m->msu1_patch_applied = 1;
}

// ---- BIOS

void lm_bios_revert_uncommitted(LauncherModel *m) {
  // Does nothing unless a BIOS choice is waiting, so the poll can call it after any failed prepare
  // or build.
  if (!m || !m->bios_uncommitted) return;
  CopyText(m->settings.bios_path, m->bios_previous_path);
  m->bios_uncommitted = 0;
  m->bios_previous_path[0] = 0;
  m->bios_pending_path[0] = 0;
  // The status and the sidecars are derived after the old path is back; run earlier, they would
  // describe the rejected BIOS.
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}
