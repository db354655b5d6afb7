// Binding stores facade: the launcher's keyboard keys, gamepad maps, named
// pad profiles and hotkeys, kept in step with the model's display tables; and
// the launcher's writer of one INI key, which keeps every other line.
#pragma once

#include <cstddef>
#include <cstdint>

struct LauncherModel;
struct LauncherGamepadInfo;

// config.ini files larger than this are not read (nor rewritten).
constexpr uint64_t kLauncherIniFileLimit = 4ull << 20;

// Rewrites one key of an INI file in place, its lines read as the desktop
// host reads them (ConfigLineRead): the key takes the place of its live line
// that the reader takes (the last one in the sections named section, case
// ignored), and its other live lines there go; without one, a line
// commented out with one '#' comes back to life; else the line goes after
// the first such section's last non-blank line; a missing section is
// appended after a blank line. Every other line is kept byte for byte (line
// ends become LF; carriage returns before them go). Control characters are dropped from section, key and
// value (null: empty), so no text can add lines. Written through a temporary
// file and a rename. 1 when written; 0, with the file untouched, when an
// existing file cannot be read (not a regular file, larger than
// kLauncherIniFileLimit), the line or the section header would not fit (767
// and 95 characters), a name would not read back ('#' in either, '=' in the
// key, blanks around the key), or the write fails.
int launcher_ini_kv_write(const char *path, const char *section, const char *key, const char *value);

// The binding operations dispatch on the active profile's id. Players are 1
// to 8 and buttons are the screens' indexes; an operation does nothing for a
// missing model or profile, a player or index out of range, a profile it
// does not serve, or a pad profile without a GUID. Display labels are cut to
// 31 characters; a missing binding shows "(unbound)". The SNES keeps
// keyboard keys in keybinds.ini (the keyboard store), gamepad maps under
// [GamepadMap], one pad profile per GUID in "Controller.<GUID>" and hotkeys
// under [KeyMap] of config.ini. config.ini is read again for every lookup;
// one that is not a regular file of at most kLauncherIniFileLimit bytes
// reads as empty.

// Stores the config.ini and keybinds.ini paths for the launcher run (empty:
// "config.ini"), opens the active console's store and fills the key, pad and
// hotkey labels.
void launcher_binds_load(LauncherModel *m, const char *config_path, const char *keybinds_path);
// Reloads the key and pad labels of players 1 to 8.
void launcher_binds_refresh(LauncherModel *m);
// Binds a keyboard key (an SDL scancode; 513..517 mouse buttons 1..5) and
// saves the store.
void launcher_binds_set_button(LauncherModel *m, int player, int button, int key_code);
// Binds a pad input: kind 0 none, 1 SDL gamepad button index, 2 SDL axis
// with a direction (only the triggers' positive directions bind).
void launcher_binds_set_pad_button(LauncherModel *m, int player, int button, int kind, int index, int direction);
// Restores the player's default keys and gamepad map.
void launcher_binds_reset_player(LauncherModel *m, int player);
// Writes hotkey 0..17 with the held modifiers (Ctrl 0x00C0, Alt 0x0300,
// Shift 0x0003) and an SDL keycode (0: unbound).
void launcher_binds_set_hotkey(LauncherModel *m, int hotkey, int keycode, int modifiers);
// Matches gamepad players to the connected pads (rows, count) and fills their
// pad names.
void launcher_binds_hydrate_snes_pad_names(LauncherModel *m, const LauncherGamepadInfo *pads, int count);
// Copies the player's pad profile into [GamepadMap], the deadzone (10 when
// the profile has none) and the pad name.
void launcher_binds_apply_snes_pad_profile(LauncherModel *m, int player);
// Stores the player's map, deadzone and pad name as its GUID's profile.
void launcher_binds_save_snes_gamepad(LauncherModel *m, int player);
// Names the profile (the player named it: "NameCustom" = "1").
void launcher_binds_rename_snes_gamepad(LauncherModel *m, int player, const char *name);
// Empties the profile's keys; the section stays.
void launcher_binds_delete_snes_gamepad(LauncherModel *m, int player);
// 1 when the player's GUID has a profile with a map or a name.
int launcher_binds_snes_profile_exists(const LauncherModel *m, int player);

// ---- The other consoles' stores. Each operation serves only the profiles it
// names and does nothing under any other.

// PSX (24 buttons, players 1..5 of the store) and GB/GBC (8 buttons, player
// 1): binds the key (an SDL scancode, 513..517 mouse buttons) of slot 0 or 1.
void launcher_binds_set_button_slot(LauncherModel *m, int player, int button, int slot, int key_code);
// N64: writes one input.cfg binding (field 0..17, slot index 0..1) for the
// pad device when the kind is not 1 (a key) and the player is on a gamepad,
// else for the keyboard device; reloads all players.
void launcher_binds_set_field(LauncherModel *m, int player, int field, int index, int kind, int value);

// NES: the light gun switches (written only while the NES profile is loaded)
// and the twelve camera keys; nothing when bindings live in the settings block.
void launcher_binds_set_zapper(int mouse, int crosshair);
void launcher_binds_refresh_camera(LauncherModel *m);
void launcher_binds_set_camera(LauncherModel *m, int action, int key_code);
void launcher_binds_reset_camera(LauncherModel *m);

// ---- PSX pad profiles in input.ini beside keybinds.ini
// Matches the visible gamepad players to the connected pads (rows, count),
// or to the pads input.ini knows when none are given, and fills their names.
void launcher_binds_sync_psx_pad_sources(LauncherModel *m, const LauncherGamepadInfo *pads, int count);
// Takes the player's (1..8) stored pad name and deadzone and reloads it.
void launcher_binds_apply_psx_pad_profile(LauncherModel *m, int player);
// Stores the player's pad name (the default name when it has none), custom
// flag and deadzone.
void launcher_binds_save_psx_gamepad(LauncherModel *m, int player);
// Rewrites the PSX keybinds.ini.
void launcher_binds_save_psx_keyboard(LauncherModel *m);
void launcher_binds_rename_psx_gamepad(LauncherModel *m, int player, const char *name);
// Forgets the pad; every gamepad player on it falls back to the keyboard.
void launcher_binds_delete_psx_gamepad(LauncherModel *m, int player);
// Before a launch: gamepad players without a pad take a free connected one,
// and every gamepad player's profile is saved.
void launcher_binds_prepare_psx_launch(LauncherModel *m, const LauncherGamepadInfo *pads, int count);
// Fills empty or "Gamepad" pad names from input.ini, else the default name.
void launcher_binds_hydrate_psx_pad_names(LauncherModel *m);
// Pads input.ini knows (while the PSX profile is loaded).
int launcher_binds_psx_known_count(void);
// The index-th known pad's GUID and name; 1 when there is one.
int launcher_binds_psx_known_at(int index, char *guid, size_t guid_size, char *name, size_t name_size);
// 1 when the player named the pad with that GUID.
int launcher_binds_psx_name_is_custom(const char *guid);

// ---- N64 pad profiles in input.ini beside input.cfg, as the PSX ones;
// each reloads all players.
void launcher_binds_save_n64_gamepad(LauncherModel *m, int player);
void launcher_binds_rename_n64_gamepad(LauncherModel *m, int player, const char *name);
void launcher_binds_delete_n64_gamepad(LauncherModel *m, int player);
