// The launcher's own rows of config.ini: a fixed table of the desktop host's
// keys tied to fields of the settings block. They are read when the launcher
// opens and the rows changed while it was open are written back one key at a
// time, every other line of the file kept. SNES profile only.
#pragma once

#include "launcher/launcher_ng_capi.h"

// True when the descriptor's system name is "SUPER NINTENDO" (case ignored).
bool launcher_settings_supported(const RecompLauncherCDescriptor *descriptor);
// Fills the settings block from the descriptor's config path ("config.ini"
// when empty), its lines read as the desktop host reads them
// (ConfigLineRead); a whole number beyond an integer row's bounds reads as
// the bound it crosses, other values of the wrong form are left out row by
// row; of a key set twice only the last copy counts (one of the wrong form
// leaves the field as it was). Nothing for a null block, an unsupported
// profile or an unreadable file.
void launcher_settings_load(RecompLauncherCSettings *settings, const RecompLauncherCDescriptor *descriptor);
// Writes every applicable row whose value in current differs from baseline,
// or whose key the file sets more than once or to a number that reads
// clamped (so each key is left once, in bounds), then the two gamepad
// switches that follow the controller sources.
void launcher_settings_save(const RecompLauncherCSettings *current, const RecompLauncherCSettings *baseline,
                            const RecompLauncherCDescriptor *descriptor);
