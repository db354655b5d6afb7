// Media extras of the launcher model: memory cards and multitap (PSX),
// virtual stylus, audio device, save-RAM import and clear, MSU-1, solar
// sensor, integer scale, HD packs, game passwords and the ROM patch tool.
// Each operation is guarded by the capability the descriptor offers or by
// the active profile, and does nothing without it, for an index out of range
// or an empty path. The file operations report nothing to the screens,
// except the patch tool through rom_patch_status.
#pragma once

#include <cstddef>
#include <cstdint>

struct LauncherModel;

// Save files larger than this are not imported nor rewritten; patches
// larger than kLauncherPatchFileLimit are not read.
constexpr uint64_t kLauncherSaveFileLimit = 16ull << 20;
constexpr uint64_t kLauncherPatchFileLimit = 64ull << 20;

// ---- Memory cards, multitap, stylus (cards 0..1)
void launcher_model_set_memcard_path(LauncherModel *m, int card, const char *path);
// Writes a blank card at path; on success selects and inspects it.
void launcher_model_new_memcard(LauncherModel *m, int card, const char *path);
void launcher_model_toggle_memcard(LauncherModel *m, int card);
// Bit n set when block n of the card is in use.
uint16_t launcher_model_memcard_blocks_used(const LauncherModel *m, int card);
int launcher_model_multitap_available(const LauncherModel *m);
int launcher_model_multitap_enabled(const LauncherModel *m);
void launcher_model_toggle_multitap(LauncherModel *m);
// Players 1..8; 2 for the PSX profile with the multitap off.
int launcher_model_visible_player_count(const LauncherModel *m);
int launcher_model_multitap_analog_available(const LauncherModel *m);
int launcher_model_multitap_analog_enabled(const LauncherModel *m);
void launcher_model_toggle_multitap_analog(LauncherModel *m);
int launcher_model_virtual_stylus_available(const LauncherModel *m);
int launcher_model_virtual_stylus_enabled(const LauncherModel *m);
void launcher_model_toggle_virtual_stylus(LauncherModel *m);

// ---- Transfer Paks (ports below launcher_model_pak_ports)
// Stores the Game Boy cartridge path (a non-empty one switches the pak on)
// and inspects the pak again.
void launcher_model_set_tpak_rom(LauncherModel *m, int port, const char *path);
// Stores the battery save path ("" lets the runtime choose) and inspects the
// pak again.
void launcher_model_set_tpak_save(LauncherModel *m, int port, const char *path);
// Empties both paths, leaves the switch unset and drops the inspection.
void launcher_model_clear_tpak(LauncherModel *m, int port);
// 1 when the switch is on, or unset with a cartridge chosen.
int launcher_model_tpak_enabled(const LauncherModel *m, int port);
// Switches the pak off when it counts as enabled, else on.
void launcher_model_toggle_tpak(LauncherModel *m, int port);

// ---- Audio, MSU-1, solar sensor, video extras
void launcher_model_set_audio_device(LauncherModel *m, const char *name);
// The device name, or "(system default)".
const char *launcher_model_audio_device_label(const LauncherModel *m);
void launcher_model_toggle_msu1(LauncherModel *m);
void launcher_model_set_msu1_dir(LauncherModel *m, const char *folder);
void launcher_model_set_solar_zip(LauncherModel *m, const char *text);
void launcher_model_set_solar_country(LauncherModel *m, const char *text);
void launcher_model_set_solar_source(LauncherModel *m, int value);
void launcher_model_set_solar_manual_step(LauncherModel *m, int step);
void launcher_model_set_solar_full_sun(LauncherModel *m, int value);
void launcher_model_toggle_integer_scale(LauncherModel *m);
void launcher_model_toggle_hdpack(LauncherModel *m);
void launcher_model_set_hdpack_dir(LauncherModel *m, const char *folder);

// ---- Save RAM and passwords

// Copies the chosen file over the game's save (sram_path); an existing save
// is kept as "<save>.bak". Both files are written whole or not at all: a
// failure leaves the save as it was.
void launcher_model_import_sram(LauncherModel *m, const char *path);
// Renames the save to "<save>.bak".
void launcher_model_clear_sram(LauncherModel *m);
// Without a password save file: rewrites the password text file. Else takes
// twelve digits 1..8 (blanks, tabs, line ends and '-' skipped; anything else
// changes nothing) and writes the 22-byte "QORPASS" record into the save at
// password_record_offset, growing the file with zeros to its minimum size.
// Then reloads the password.
void launcher_model_password_commit(LauncherModel *m, const char *text);

// ---- ROM patch tool and MSU-1 patch
void launcher_model_set_rom_patch(LauncherModel *m, const char *path);
void launcher_model_clear_rom_patch(LauncherModel *m);
void launcher_model_toggle_rom_patch(LauncherModel *m);
// Applies the chosen patch to the verified ROM into the patched-ROM cache; 1
// when the patch is off or was prepared, 0 with the reason in
// rom_patch_status.
int launcher_model_prepare_rom_patch(LauncherModel *m);
// Writes the ROM with the descriptor's MSU-1 IPS patch beside it
// (lm_msu1_target_path) and makes that the current ROM.
void launcher_model_apply_msu1_patch(LauncherModel *m);
void launcher_model_skip_msu1_patch(LauncherModel *m);

// ---- Helpers (not for the screens)

// The whole regular file at path, of at most limit bytes, in a new buffer
// (the caller frees it); an empty file gives an empty buffer. 1 on success.
int lm_read_whole_file(const char *path, uint64_t limit, uint8_t **data, size_t *size);
// The last component's extension from its last '.' when shorter than 13
// characters, else ".rom" (also without a '.').
const char *lm_path_extension(const char *path);
// The ROM path with ".msu1" before its extension ("dir/game.msu1.sfc"); 1
// when it fits 600 bytes.
int lm_msu1_target_path(const char *rom_path, char out[600]);
// Restores the BIOS path of an uncommitted BIOS change.
void lm_bios_revert_uncommitted(LauncherModel *m);
