/*
 * Keeps one ROM path as a line of text between runs: writing stores its portable form, reading
 * resolves it back for this machine. Each function works out the file's location anew and holds no
 * state.
 */
#include "host/launcher_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/atomic_file.h"
#include "host/host_paths.h"
#include "host/util.h"

static void RomCfgPath(char out[512]) {
  if (!quillfen_exe_dir_path("rom.cfg", out, 512)) strcpy(out, "rom.cfg");
}

int quillfen_rom_cache_read(char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  char path[512];
  RomCfgPath(path);
  int why = kAtomicFileReadOk;
  FILE *f = atomic_file_fopen_read(path, &why);
  if (!f) {
    // A missing file is the ordinary case of nothing remembered, so it stays silent.
    if (why != kAtomicFileReadMissing)
      fprintf(stderr, "[Launcher] '%s' was not read: %s\n", path, atomic_file_read_refusal(why));
    return 0;
  }
  // A line that does not fit reads as no remembered ROM.
  int fits = ReadFirstLine(f, out, out_size);
  fclose(f);
  if (!fits || !out[0]) return 0;
  char resolved[1024];
  quillfen_resolve_stored_path(out, resolved, sizeof(resolved));
  // An out_size of 8 takes at most 7 characters plus the NUL. An empty result leaves the stored
  // text in out.
  if (resolved[0] && strlen(resolved) >= out_size) {
    out[0] = 0;
    return 0;
  }
  if (resolved[0]) strcpy(out, resolved);
  return 1;
}

int quillfen_rom_cache_write(const char *path) {
  if (!path || !*path) return 0;
  char line[1024];
  if (!quillfen_portable_path(path, line, sizeof(line))) {
    // Without a portable form the path is stored as given, or refused if too long.
    if (strlen(path) >= sizeof(line)) return 0;
    strcpy(line, path);
  }

  char cfg[512];
  RomCfgPath(cfg);
  size_t len = strlen(line);
  line[len] = '\n';  // the terminator's place; written as bytes, not read as text again
  return atomic_file_write(cfg, line, len + 1, 0666);
}

int quillfen_rom_cache_forget(void) {
  char cfg[512];
  RomCfgPath(cfg);
  if (unlink(cfg) == 0) {
    atomic_file_sync_folder(cfg);
    return 1;
  }
  // A file already absent counts as forgotten.
  return errno == ENOENT;
}

int quillfen_rom_cache_present(void) {
  char cfg[512];
  RomCfgPath(cfg);
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as present.
  return lstat(cfg, &st) == 0;
}
