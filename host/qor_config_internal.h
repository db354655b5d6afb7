// Shared between the configuration reader, the key table and the writer.
#pragma once

#include <cstddef>

// Restores the fields of g_config that have defaults.
void ConfigRestoreDefaults(void);
// Binding rows of [KeyMap] and [GamepadMap] (row of kKeyNameId); the value
// is cut in place. Always taken.
void ConfigParseKeyMapRow(int row, char *value);
void ConfigParseGamepadRow(int row, char *value);
void ConfigSetDeadzoneMigrated(void);
void ConfigSetPlayerSourceSeen(int n);
bool ConfigRewindKeysEnabled(void);

// Largest configuration file read.
enum { kConfigMaxFileSize = 4 << 20 };
// Whole regular file plus a NUL (caller frees), length in *length. Null when
// it cannot be read or is larger than kConfigMaxFileSize; *missing (when
// asked) tells whether it simply does not exist.
char *ConfigReadTextFile(const char *path, size_t *length, bool *missing);

// Configuration texts held at the moment (at most the one g_config.shader
// points into once a read has ended). For tests.
size_t ConfigKeptTextCount(void);
