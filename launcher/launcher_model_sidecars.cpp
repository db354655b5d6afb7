// The sidecar files that remember the chosen media: rom.cfg, disc.cfg and
// bios.cfg, in the working folder and beside the running executable.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/atomic_file.h"
#include "host/host_paths.h"
#include "launcher/launcher_model_internal.h"

// Saves the chosen ROM, disc and BIOS paths as small text files and finds a remembered path again.
// lm_persist_setup_sidecars gathers the values from the model and writes them to up to three
// folders, while lm_try_cached_rom_name looks in the working folder and then beside the
// executable. Two shared callbacks translate paths on the way out and back in; they have to be set
// before either direction runs, and without them paths are stored and read as they are.
static RecompLauncherCPathFn s_portable_path_cb;
static RecompLauncherCPathFn s_resolve_stored_path_cb;

// The line limit equals the 1024-byte buffer that lm_try_cached_rom_name takes, because
// TryCandidate writes up to that many bytes into it.
enum { kSidecarPathMax = 1100, kSidecarLineMax = 1024 };

void lm_set_path_callbacks(RecompLauncherCPathFn portable, RecompLauncherCPathFn resolve) {
  s_portable_path_cb = portable;
  s_resolve_stored_path_cb = resolve;
}

static bool Empty(const char *s) { return !s || !*s; }

int lm_path_opens(const char *path) {
  if (Empty(path)) return 0;
  int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

// "/opt/game/run" gives "/opt/game", "/run" gives "/", and a name without a slash gives ".". A
// folder that does not fit is refused, not cut.
int lm_exe_dir(char *out, size_t size) {
  char exe[kQuillfenPathSlot];
  if (!out || !size || !quillfen_exe_path(exe, sizeof(exe))) return 0;
  char *slash = strrchr(exe, '/');
  if (!slash) {
    strcpy(exe, ".");
  } else if (slash == exe) {
    exe[1] = 0;
  } else {
    *slash = 0;
  }
  if (strlen(exe) >= size) return 0;
  strcpy(out, exe);
  return 1;
}

int lm_write_sidecar_in_dir(const char *folder, const char *name, const char *value) {
  if (Empty(name)) return 0;
  char path[kSidecarPathMax];
  int n;
  // No folder means the working folder; lm_persist_setup_sidecars passes null for it.
  if (Empty(folder)) {
    n = snprintf(path, sizeof(path), "%s", name);
  } else {
    const char last = folder[strlen(folder) - 1];
    n = snprintf(path, sizeof(path), "%s%s%s", folder, last == '/' || last == '\\' ? "" : "/", name);
  }
  if (n < 0 || (size_t)n >= sizeof(path)) return 0;

  // An empty value removes the sidecar so that no old choice is remembered; a file that was not
  // there counts as success.
  if (Empty(value)) return remove(path) == 0 || errno == ENOENT;

  std::string text;
  // The value may hold several paths, one on each line, so each is translated by itself. A line
  // the callback cannot translate is written unchanged.
  if (s_portable_path_cb) {
    const char *line = value;
    for (;;) {
      const char *end = strchr(line, '\n');
      size_t len = end ? (size_t)(end - line) : strlen(line);
      // A line that does not fit is not cut: a cut path names another file.
      if (len >= kSidecarLineMax) return 0;
      char piece[kSidecarLineMax], portable[kSidecarLineMax];
      memcpy(piece, line, len);
      piece[len] = 0;
      portable[0] = 0;
      if (s_portable_path_cb(piece, portable, sizeof(portable)) && portable[0] &&
          memchr(portable, 0, sizeof(portable)))
        text += portable;
      else
        text += piece;
      text += '\n';
      if (!end) break;
      line = end + 1;
    }
  } else {
    text = value;
    text += '\n';
  }
  return atomic_file_write(path, text.data(), text.size(), 0666);
}

int lm_cache_candidate_path(const char *folder, const char *name, char *out, size_t size) {
  if (Empty(name) || !out || !size) return 0;
  int n;
  // A name that already holds a separator is a path of its own and is not put under folder.
  if (!strchr(name, '/') && !strchr(name, '\\') && !Empty(folder))
    n = snprintf(out, size, "%s/%s", folder, name);
  else
    n = snprintf(out, size, "%s", name);
  if (n < 0 || (size_t)n >= size) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

// The remembered path in the sidecar at path, when its first line names a
// file that opens.
static int TryCandidate(const char *path, char out[kSidecarLineMax]) {
  int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return 0;
  // Room for the longest line with its CR LF and more; a longer first line
  // is no path, since a cut path names another file.
  char buf[2 * kSidecarLineMax];
  size_t got = atomic_file_read_fd(fd, buf, sizeof(buf));
  close(fd);
  const char *lf = (const char *)memchr(buf, '\n', got);
  // A full buffer without a line end means the first line is too long to be a path. A short file
  // without one is accepted as a single line.
  if (!lf && got == sizeof(buf)) return 0;
  size_t len = lf ? (size_t)(lf - buf) : got;
  while (len && buf[len - 1] == '\r') len--;
  if (!len || len >= kSidecarLineMax || memchr(buf, 0, len)) return 0;
  char line[kSidecarLineMax];
  memcpy(line, buf, len);
  line[len] = 0;

  char resolved[kSidecarLineMax];
  resolved[0] = 0;
  const char *found = line;
  if (s_resolve_stored_path_cb && s_resolve_stored_path_cb(line, resolved, sizeof(resolved)) && resolved[0] &&
      memchr(resolved, 0, sizeof(resolved)))
    found = resolved;
  // A remembered file that is gone counts as no memory, so the caller can try the next place.
  if (!lm_path_opens(found)) return 0;
  snprintf(out, kSidecarLineMax, "%s", found);
  return 1;
}

int lm_try_cached_rom_name(const char *name, char out[1024]) {
  if (!out) return 0;
  out[0] = 0;
  if (Empty(name)) return 0;
  // The working folder comes first, so its sidecar wins over the one beside the executable.
  if (TryCandidate(name, out)) return 1;
  char dir[kQuillfenPathSlot], path[kSidecarPathMax];
  if (lm_exe_dir(dir, sizeof(dir)) && lm_cache_candidate_path(dir, name, path, sizeof(path)) &&
      TryCandidate(path, out))
    return 1;
  out[0] = 0;
  return 0;
}

// The folder part of path (without its last component), when it fits.
static bool FolderOf(const char *path, char *out, size_t size) {
  const char *slash = strrchr(path, '/');
  const char *back = strrchr(path, '\\');
  if (back && (!slash || back > slash)) slash = back;
  if (!slash) return snprintf(out, size, ".") < (int)size;
  // The root keeps its slash: "/game" gives "/", where a length of 0 would give an empty folder.
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  if (len >= size) return false;
  memcpy(out, path, len);
  out[len] = 0;
  return true;
}


int lm_persist_setup_sidecars(LauncherModel *m) {
  if (!m) return 0;
  const char *rom = m->rom_path;
  // An unused or unset BIOS becomes an empty value, which removes bios.cfg.
  const char *bios = m->bios_used && m->settings.bios_path[0] ? m->settings.bios_path : "";
  std::string disc = rom;
  if (m->disc_count > 1) {
    std::string joined;
    bool any = false;
    for (int i = 0; i < m->disc_count; i++) {
      // Slots are joined by line ends and empty ones keep their line, so a line's position is its
      // slot: paths "a", "" and "c" give "a", an empty line and "c". If no slot opens, disc.cfg
      // holds the ROM path instead.
      if (i) joined += '\n';
      joined += lm_disc_slot_path(m, i);
      any = any || lm_path_opens(lm_disc_slot_path(m, i));
    }
    if (any) disc = joined;
  }

  // When the host keeps the sidecars itself, only the callbacks below run.
  if (!m->sidecars_by_host) {
    const char *folders[3] = {nullptr, nullptr, nullptr};
    char exe_dir[kQuillfenPathSlot], out_dir[kQuillfenPathSlot];
    int count = 1;  // the working folder first
    if (lm_exe_dir(exe_dir, sizeof(exe_dir))) folders[count++] = exe_dir;
    if (m->job_output_path[0] && FolderOf(m->job_output_path, out_dir, sizeof(out_dir))) folders[count++] = out_dir;
    for (int i = 0; i < count; i++) {
      lm_write_sidecar_in_dir(folders[i], "rom.cfg", rom);
      lm_write_sidecar_in_dir(folders[i], "disc.cfg", disc.c_str());
      lm_write_sidecar_in_dir(folders[i], "bios.cfg", bios);
    }
  }

  if (m->disc_count > 1 && m->multidisc_persist_cb) {
    const char *paths[8];
    // The array holds 8 paths, so discs past the eighth are not handed to the callback.
    int n = m->disc_count < 8 ? m->disc_count : 8;
    for (int i = 0; i < n; i++) paths[i] = lm_disc_slot_path(m, i);
    return m->multidisc_persist_cb(m->setup_user_data, paths, n, bios);
  }
  // The result is the callback's answer, or 0 without one; whether the sidecar files were written
  // does not show in it.
  if (m->setup_persist_cb) return m->setup_persist_cb(m->setup_user_data, rom, bios);
  return 0;
}
