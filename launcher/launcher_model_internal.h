// Helpers the launcher model's files share: the sidecar files that remember
// the chosen media, the ROM requirement text and the probes run by
// initialisation. Not for the screens.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "launcher/launcher_model.h"

// ---- Small helpers

inline int lm_clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Copies src (null: empty) into a fixed text field, cut to fit; always terminated.
template <size_t N>
inline void lm_copy_text(char (&dst)[N], const char *src) {
  const size_t n = src ? strnlen(src, N - 1) : 0;
  if (n) memmove(dst, src, n);
  dst[n] = 0;
}

// A disc slot's path: the player's, else the descriptor's default, else "".
inline const char *lm_disc_slot_path(const LauncherModel *m, int i) {
  if (m->disc_paths[i][0]) return m->disc_paths[i];
  const char *def = m->disc_rows ? m->disc_rows[i].default_path : nullptr;
  return def ? def : "";
}

// ---- Sidecar files (rom.cfg, disc.cfg, bios.cfg)
// A sidecar is one or more lines, each a path, with a line feed after every
// line; no file means no value.

// The descriptor's path callbacks, kept for the sidecar reads and writes of
// the process (null: paths are stored and read as they stand).
void lm_set_path_callbacks(RecompLauncherCPathFn portable, RecompLauncherCPathFn resolve);
// Writes value (or, when it is null or empty, removes the file) as folder/name,
// or as name alone without a folder; through a temporary file and a rename.
// Each line passes the portable-path callback. 1 when the file now holds the
// value (or is gone); 0, with the file untouched, when the path or a line
// does not fit or the write fails.
int lm_write_sidecar_in_dir(const char *folder, const char *name, const char *value);
// folder/name, or name itself when it holds a '/' or '\\' or the folder is
// empty. 1 when it fits size.
int lm_cache_candidate_path(const char *folder, const char *name, char *out, size_t size);
// The remembered path: the first line of name in the working folder, else of
// the sidecar beside the executable, passed through the resolve callback; 1
// when that path opens for reading (copied to out, 1,024 bytes), else 0. A
// line that does not fit is no path.
int lm_try_cached_rom_name(const char *name, char out[1024]);
// Writes rom.cfg, disc.cfg and bios.cfg for the current choice in the working
// folder, beside the executable and beside the rebuilt executable (unless the
// host writes them), then tells the host; the host callback's result, else 0.
int lm_persist_setup_sidecars(LauncherModel *m);

// ---- Files

// 1 when path names a regular file that opens for reading (never waits on a
// FIFO or device standing there).
int lm_path_opens(const char *path);
// The folder of the running executable (the AppImage when APPIMAGE is set),
// without a trailing separator. 1 when it fits size.
int lm_exe_dir(char *out, size_t size);

// ---- Texts

// Appends formatted text when at least two bytes are free; the buffer stays
// terminated.
void lm_appendf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Why path cannot be chosen as the ROM (what the console's loader would
// refuse, and a file without a cartridge header, for the SNES profile; a
// file that does not open, for the others): true with the reason (a
// sentence after "it") in reason. False with it empty for a disc profile or
// an SBI file, which the choice itself handles.
bool lm_rom_refusal(const LauncherModel *m, const char *path, char *reason, size_t size);
// Shows a refusal: "<file> was not used: <reason>" in job_error, and the
// path on standard error.
void lm_say_rom_refused(LauncherModel *m, const char *path, const char *reason);
// What the game needs, in words ("the ROM it was built from (SHA-256 ...)");
// empty when nothing is expected.
void lm_rom_requirement(const LauncherModel *m, char out[640]);

// ---- Probes run by initialisation and ROM choice

// Inspects memory card 0 or 1 through the descriptor's callback.
void lm_inspect_memcard(LauncherModel *m, int card);
// Inspects the Transfer Pak of port 0..3 through the descriptor's callback.
void lm_inspect_tpak(LauncherModel *m, int port);
// Reads the chosen disc's identity into disc_identity (disc profiles).
void lm_identify_disc(LauncherModel *m);

// ---- BIOS change of the setup (reverting is lm_bios_revert_uncommitted)

// Makes an uncommitted BIOS choice final and writes the sidecars.
void lm_bios_commit_uncommitted(LauncherModel *m);
