#include "host/launcher_cache.h"

#include <cstdio>
#include <cstring>

#include "host/atomic_file.h"
#include "host/host_paths.h"

static void RomCfgPath(char out[512]) {
  if (!quillfen_exe_dir_path("rom.cfg", out, 512)) strcpy(out, "rom.cfg");
}

int quillfen_rom_cache_read(char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  char path[512];
  RomCfgPath(path);
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  if (!fgets(out, (int)(out_size > 1 << 20 ? 1 << 20 : out_size), f)) out[0] = 0;
  fclose(f);
  size_t n = strlen(out);
  while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n')) out[--n] = 0;
  if (!n) return 0;
  char resolved[1024];
  quillfen_resolve_stored_path(out, resolved, sizeof(resolved));
  if (resolved[0]) snprintf(out, out_size, "%s", resolved);
  return 1;
}

int quillfen_rom_cache_write(const char *path) {
  if (!path || !*path) return 0;
  char line[1024];
  if (!quillfen_portable_path(path, line, sizeof(line))) {
    if (strlen(path) >= sizeof(line)) return 0;
    strcpy(line, path);
  }

  char cfg[512];
  RomCfgPath(cfg);
  size_t len = strlen(line);
  line[len] = '\n';  // the terminator's place; written as bytes, not read as text again
  return atomic_file_write(cfg, line, len + 1, 0666);
}
