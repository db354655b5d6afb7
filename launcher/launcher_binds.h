// Binding stores facade: the launcher's keyboard keys, gamepad maps, named
// pad profiles and hotkeys, kept in step with the model's display tables; and
// the launcher's writer of one INI key, which keeps every other line.
#pragma once

#include <cstddef>
#include <cstdint>

struct LauncherModel;

// config.ini files larger than this are not read (nor rewritten).
constexpr uint64_t kLauncherIniFileLimit = 4ull << 20;

// Rewrites one key of an INI file in place: the live "key = value" line of
// the first section named section (case ignored) is replaced; else a line
// commented out with one '#' comes back to life; else the line goes after the
// section's last non-blank line; a missing section is appended after a blank
// line. Every other line is kept byte for byte (line ends become LF). Control
// characters are dropped from section, key and value (null: empty), so no
// text can add lines. Written through a temporary file and a rename. 1 when
// written; 0, with the file untouched, when an existing file cannot be read
// (not a regular file, larger than kLauncherIniFileLimit), the line or the
// section header would not fit (767 and 95 characters), or the write fails.
int launcher_ini_kv_write(const char *path, const char *section, const char *key, const char *value);

// Stores the config.ini and keybinds.ini paths for the launcher run, opens
// the active console's store and fills the model's binding labels.
void launcher_binds_load(LauncherModel *m, const char *config_path, const char *keybinds_path);
