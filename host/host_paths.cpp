/*
 * Works out where the program, its game folder and its ROMs lie, and converts paths between
 * absolute, normalised and remembered forms. The program's location comes from the AppImage named
 * in the environment when that passes its checks, else from /proc/self/exe. The game folder is
 * found from there by climbing towards marker files, and ROM search and remembered paths build on
 * it. quillfen_portable_path strips the game folder from a path; quillfen_resolve_stored_path puts
 * it back and then tries other folders. Several results depend on the working folder, so
 * quillfen_anchor_to_exe_dir can change what later calls return.
 */
#include "host/host_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "host/atomic_file.h"

static const char *const kRootMarkers[] = {"rom_identity.txt", "quillfen/quillfen_cli.py"};

static bool IsSep(char c) { return c == '/' || c == '\\'; }

// Copies text into out; 0 (with a cut copy) when it does not fit.
static int PutText(char *out, size_t out_size, const char *text) {
  // The full length is measured apart from the copy, which may be cut. With out_size 4, "abc" fits
  // (3 < 4), while "abcd" leaves "abc" and returns 0, so callers that must not hand out a cut path
  // empty the buffer themselves.
  size_t n = strlen(text);
  snprintf(out, out_size, "%s", text);
  return n < out_size;
}

// Decides by opening the file and closing it at once, so the answer holds for that moment only.
static bool Readable(const char *path) {
  int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Why APPIMAGE does not name the running image, or null when it does.
static const char *AppImageRefusal(const char *appimage) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes.
  if (stat(appimage, &st) != 0 || !S_ISREG(st.st_mode)) return "it names no regular file";
  const char *appdir = getenv("APPDIR");
  size_t n = appdir ? strlen(appdir) : 0;
  while (n > 1 && appdir[n - 1] == '/') n--;
  char exe[1024];
  // readlink adds no terminator, so one byte is kept back for it. An unset or empty APPDIR skips
  // the call and ends in the same refusal.
  ssize_t len = n ? readlink("/proc/self/exe", exe, sizeof(exe) - 1) : -1;
  if (len <= 0) return "APPDIR does not hold the running program";
  exe[len] = 0;
  // The prefix must end at a separator. With APPDIR "/tmp/m" (n = 6), "/tmp/m/bin/q" passes
  // because exe[6] is '/', while "/tmp/m2/q" fails. The second test covers APPDIR "/", whose
  // separator is already part of the prefix.
  bool inside = (size_t)len > n && strncmp(exe, appdir, n) == 0 && (exe[n] == '/' || appdir[n - 1] == '/');
  return inside ? nullptr : "APPDIR does not hold the running program";
}

// APPIMAGE when it names the running image, else null.
static const char *TrustedAppImage(void) {
  const char *appimage = getenv("APPIMAGE");
  if (!appimage || !*appimage) return nullptr;
  const char *why = AppImageRefusal(appimage);
  if (!why) return appimage;
  // One line per value: an inherited one would otherwise repeat on every call.
  static std::mutex s_reported_lock;
  // Holds the last reported pair of APPIMAGE and APPDIR, so a change in either one is reported
  // again. Guarded by s_reported_lock, since callers may be on different threads.
  static char s_reported[2100];
  const char *appdir = getenv("APPDIR");
  char key[sizeof(s_reported)];
  snprintf(key, sizeof(key), "%s\n%s", appimage, appdir ? appdir : "");
  std::lock_guard<std::mutex> lock(s_reported_lock);
  if (strcmp(s_reported, key) != 0) {
    memcpy(s_reported, key, sizeof(key));
    fprintf(stderr, "[paths] APPIMAGE=%s is ignored: %s\n", appimage, why);
  }
  return nullptr;
}

int quillfen_appimage_path(char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  const char *appimage = TrustedAppImage();
  if (!appimage || !PutText(out, out_size, appimage)) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

// The source of the program's own path: the running AppImage (under 1,024
// characters) or the link /proc/self/exe read into 1,023 bytes.
static bool ProgramSource(char src[1024]) {
  if (const char *appimage = TrustedAppImage()) {
    // A value that is too long fails outright instead of falling back to /proc/self/exe, which
    // would name a file inside the mounted image.
    if (strlen(appimage) >= 1024) return false;
    strcpy(src, appimage);
    return true;
  }
  ssize_t n = readlink("/proc/self/exe", src, 1023);
  if (n <= 0) return false;
  src[n] = 0;
  return true;
}

// Accepts both kinds of separator and returns a pointer into s, or null when there is none.
static const char *LastSep(const char *s) {
  const char *last = nullptr;
  for (; *s; s++)
    if (IsSep(*s)) last = s;
  return last;
}

// The program folder with its final separator, or "./" when unknown.
static void get_exe_dir(char out[1024]) {
  char src[1024];
  const char *sep = ProgramSource(src) ? LastSep(src) : nullptr;
  if (!sep) {
    strcpy(out, "./");
    return;
  }
  // The + 1 keeps the separator: "/opt/q/app" gives "/opt/q/". Callers therefore append a name
  // directly.
  size_t n = (size_t)(sep - src) + 1;
  memcpy(out, src, n);
  out[n] = 0;
}

// Recognises the fallback of get_exe_dir. Callers test it first, or a path in the working folder
// would pass for one in the program folder.
static bool ExeDirUndetermined(const char *dir) {
  return strcmp(dir, ".") == 0 || strcmp(dir, "./") == 0 || strcmp(dir, ".\\") == 0;
}

// Removes trailing separators, keeping at least the first character.
static void TrimTrailingSeps(char *s) {
  size_t n = strlen(s);
  while (n > 1 && IsSep(s[n - 1])) s[--n] = 0;
}

int quillfen_abspath(const char *path, char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  // out is emptied before path is read, so the two must not be the same buffer.
  out[0] = 0;
  if (!path || !*path) return 0;
  // Stays -1 when getcwd fails, so the one test below catches both that and a result that was cut.
  int n = -1;
  char cwd[1024];
  if (path[0] == '/')
    n = snprintf(out, out_size, "%s", path);
  else if (getcwd(cwd, sizeof(cwd)))
    n = snprintf(out, out_size, "%s/%s", cwd, path);
  if (n < 0 || (size_t)n >= out_size) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

int quillfen_exe_path(char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  memset(out, 0, out_size);
  if (const char *appimage = TrustedAppImage()) {
    if (strlen(appimage) >= out_size) return 0;
    strcpy(out, appimage);
    return 1;
  }
  ssize_t n = readlink("/proc/self/exe", out, out_size - 1);
  if (n <= 0) {
    out[0] = 0;
    return 0;
  }
  out[n] = 0;
  return 1;
}

int quillfen_exe_basename(char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  char src[1024];
  if (!ProgramSource(src)) return 0;
  const char *sep = LastSep(src);
  char name[1024];
  snprintf(name, sizeof(name), "%s", sep ? sep + 1 : src);
  size_t n = strlen(name);
  // The length must exceed 4, so "Quill.EXE" becomes "Quill" but a file named just ".exe" keeps
  // its name.
  if (n > 4 && strcasecmp(name + n - 4, ".exe") == 0) name[n - 4] = 0;
  if (!name[0]) return 0;
  if (!PutText(out, out_size, name)) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

int quillfen_exe_dir_path(const char *name, char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  if (!name || !*name) return 0;
  char dir[1024];
  get_exe_dir(dir);
  if (ExeDirUndetermined(dir)) return 0;
  int n = snprintf(out, out_size, "%s%s", dir, name ? name : "");
  if (n < 0 || (size_t)n >= out_size) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

int quillfen_dir_writable(const char *dir) {
  if (!dir || !*dir) return 0;
  const size_t len = strlen(dir);
  // Avoids a doubled separator: "/tmp" and "/tmp/" both give "/tmp/.quillfen_write_probe-"
  // followed by the process id.
  const char *sep = dir[len - 1] == '/' || dir[len - 1] == '\\' ? "" : "/";
  char probe[1100];
  int n = snprintf(probe, sizeof(probe), "%s%s.quillfen_write_probe-%u", dir, sep, (unsigned)getpid());
  if (n < 0 || (size_t)n >= sizeof(probe)) return 0;
  // A name of this process's own, made new: nothing that stands there (a
  // FIFO among them) is opened, waited on or removed.
  int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  close(fd);
  unlink(probe);
  return 1;
}

// The working folder belongs to the whole process, so success changes how every later relative
// path resolves. On failure it stays as it was.
int quillfen_anchor_to_exe_dir(void) {
  char dir[1024];
  get_exe_dir(dir);
  if (ExeDirUndetermined(dir)) return 0;
  if (!quillfen_dir_writable(dir)) {
    fprintf(stderr,
            "[Launcher] Executable directory '%s' is not writable; config and saves stay in the "
            "current directory.\n",
            dir);
    return 0;
  }
  if (chdir(dir) != 0) {
    fprintf(stderr, "[Launcher] Could not change directory to '%s'.\n", dir);
    return 0;
  }
  fprintf(stderr, "[Launcher] Config/saves anchored to '%s'.\n", dir);
  return 1;
}

static bool HasRootMarker(const char *dir) {
  for (const char *marker : kRootMarkers) {
    char path[1100];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, marker);
    if (n >= 0 && (size_t)n < sizeof(path) && Readable(path)) return true;
  }
  return false;
}

int quillfen_game_root_dir(char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  char start[1024];
  get_exe_dir(start);
  // getcwd overwrites the "./" fallback, so the climb below starts from a real absolute folder.
  if (ExeDirUndetermined(start) && !getcwd(start, sizeof(start))) return 0;
  TrimTrailingSeps(start);

  // Stays on the starting folder unless a marker is found higher up, however far dir has climbed.
  // From "/a/b/c/d" the folders tested are that one, "/a/b/c", "/a/b" and "/a".
  const char *result = start;
  char dir[1024];
  strcpy(dir, start);
  if (!HasRootMarker(dir)) {
    for (int level = 0; level < 3; level++) {
      const char *sep = LastSep(dir);
      if (!sep) break;
      char parent[1024];
      // A separator at index 0 is the root itself and must be kept: "/opt" gives "/", while
      // "/opt/q" gives "/opt".
      size_t n = sep == dir ? 1 : (size_t)(sep - dir);
      if (n > 1023) break;
      memcpy(parent, dir, n);
      parent[n] = 0;
      // The parent of "/" is "/" again, so the climb ends there.
      if (strcmp(parent, dir) == 0) break;
      strcpy(dir, parent);
      if (HasRootMarker(dir)) {
        result = dir;
        break;
      }
    }
  }
  snprintf(out, out_size, "%s", result);
  return 1;
}

int normalise_path(const char *path, char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  char buf[kQuillfenPathSlot];
  // Works on a copy, because strtok_r writes terminators into the text it splits; parts then
  // points into buf.
  if (!PutText(buf, sizeof(buf), path ? path : "")) return 0;
  for (char *c = buf; *c; c++)
    if (*c == '\\') *c = '/';
  bool absolute = buf[0] == '/';
  bool double_slash = absolute && buf[1] == '/';

  // Every component is at least one character and a separator, so the list
  // holds all of them.
  const char *parts[kQuillfenPathSlot / 2];
  int count = 0;
  char *save = nullptr;
  for (char *tok = strtok_r(buf, "/", &save); tok; tok = strtok_r(nullptr, "/", &save)) {
    if (strcmp(tok, ".") == 0) continue;
    if (strcmp(tok, "..") == 0) {
      // Only a real component can be removed. "a/../../b" drops "a", then keeps the second ".."
      // and gives "../b"; "/../b" gives "/b", as nothing lies above the root.
      if (count > 0 && strcmp(parts[count - 1], "..") != 0) {
        count--;
        continue;
      }
      if (absolute) continue;
    }
    parts[count++] = tok;
  }

  // The result is never longer than the input, or "." for an empty one.
  char res[kQuillfenPathSlot];
  size_t pos = 0;
  if (absolute) res[pos++] = '/';
  if (double_slash) res[pos++] = '/';
  for (int i = 0; i < count; i++) {
    if (i > 0) res[pos++] = '/';
    size_t len = strlen(parts[i]);
    memcpy(res + pos, parts[i], len);
    pos += len;
  }
  if (pos == 0) res[pos++] = '.';
  res[pos] = 0;
  if (!PutText(out, out_size, res)) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

int quillfen_portable_path(const char *path, char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  if (!path || !*path) return 0;

  char abs[1024];
  char cwd[1024];
  if (strlen(path) >= sizeof(abs)) return 0;
  int n = -1;
  if (path[0] != '/' && getcwd(cwd, sizeof(cwd))) n = snprintf(abs, sizeof(abs), "%s/%s", cwd, path);
  // Takes the path as given when it is already absolute, or when the working folder is unknown or
  // the joined form is too long.
  if (path[0] == '/' || n < 0 || (size_t)n >= sizeof(abs)) snprintf(abs, sizeof(abs), "%s", path);

  char norm[1024];
  normalise_path(abs, norm, sizeof(norm));
  // A path outside the game folder is returned in this absolute form, not in the normalised one.
  const char *result = abs;
  char root[1024], root_norm[1024];
  if (quillfen_game_root_dir(root, sizeof(root)) && normalise_path(root, root_norm, sizeof(root_norm))) {
    size_t rl = strlen(root_norm);
    // With root "/opt/q" (rl = 6), "/opt/q/roms/a.sfc" gives "roms/a.sfc". "/opt/qx/a" is outside,
    // because the character at index 6 is 'x', and the game folder itself has nothing left after
    // it, so both stay absolute.
    if (strcmp(root_norm, "/") != 0 && strncmp(norm, root_norm, rl) == 0 && norm[rl] == '/' &&
        strlen(norm) > rl + 1)
      result = norm + rl + 1;
  }
  if (!PutText(out, out_size, result)) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

int quillfen_resolve_stored_path(const char *stored, char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  if (!stored || !*stored) return 0;
  char root[1024];
  bool have_root = quillfen_game_root_dir(root, sizeof(root)) && root[0];
  bool relative = !IsSep(stored[0]);

  if (!relative) {
    if (Readable(stored) && PutText(out, out_size, stored)) return 1;
  } else {
    char cand[1100];
    char dir[1024];
    get_exe_dir(dir);
    // The order sets the priority: game folder, program folder, working folder. A candidate that
    // is unknown, too long or unreadable leaves the turn to the next.
    for (int which = 0; which < 3; which++) {
      int n = -1;
      if (which == 0 && have_root) n = snprintf(cand, sizeof(cand), "%s/%s", root, stored);
      // No separator in the format, since get_exe_dir already ends in one.
      if (which == 1 && !ExeDirUndetermined(dir)) n = snprintf(cand, sizeof(cand), "%s%s", dir, stored);
      if (which == 2 && quillfen_abspath(stored, cand, sizeof(cand))) n = (int)strlen(cand);
      if (n < 0 || (size_t)n >= sizeof(cand) || !Readable(cand)) continue;
      char norm[1024];
      if (normalise_path(cand, norm, sizeof(norm)) && PutText(out, out_size, norm)) return 1;
      // PutText may have left a cut copy behind, which must not survive into the next attempt.
      out[0] = 0;
    }
  }

  // Falls back to the bare file name, so a file moved into a search folder is still found:
  // "old/place/a.sfc" is looked up as "a.sfc". A stored path ending in a separator has no base
  // name and skips this.
  const char *sep = LastSep(stored);
  const char *base = sep ? sep + 1 : stored;
  if (*base) {
    char dirs[8][kQuillfenPathSlot];
    int count = quillfen_rom_search_dirs(dirs, 8);
    for (int i = 0; i < count; i++) {
      char cand[1100];
      int n = snprintf(cand, sizeof(cand), "%s/%s", dirs[i], base);
      if (n < 0 || (size_t)n >= sizeof(cand) || !Readable(cand)) continue;
      if (PutText(out, out_size, cand)) return 1;
      out[0] = 0;
    }
  }

  // Nothing was found: a relative path is reported where it would lie in the game folder, an
  // absolute one as stored. The 0 returned tells the caller that the file was not seen there.
  if (have_root && relative) {
    char joined[1100];
    snprintf(joined, sizeof(joined), "%s/%s", root, stored);
    normalise_path(joined, out, out_size);
  } else {
    snprintf(out, out_size, "%s", stored);
  }
  return 0;
}

static void add_dir(char (*slots)[kQuillfenPathSlot], int *count, int max, const char *base,
                    const char *sub) {
  if (!base || !*base || *count >= max) return;
  // Larger than a slot on purpose of the length check: a join cut at 1,099 characters is still too
  // long for normalise_path, so a shortened folder is never listed.
  char joined[1100];
  if (sub)
    snprintf(joined, sizeof(joined), "%s/%s", base, sub);
  else
    snprintf(joined, sizeof(joined), "%s", base);
  char norm[kQuillfenPathSlot];
  if (!normalise_path(joined, norm, sizeof(norm))) return;
  // Comparing normalised forms catches the usual case where program, game and working folder
  // coincide. The first entry stays, which preserves the search order.
  for (int i = 0; i < *count; i++)
    if (strcmp(slots[i], norm) == 0) return;
  strcpy(slots[(*count)++], norm);
}

// Makes six add_dir calls, so six slots always suffice; with fewer, the later folders are left
// out.
int quillfen_rom_search_dirs(char (*slots)[kQuillfenPathSlot], int count) {
  if (!slots || count <= 0) return 0;
  int n = 0;
  char root[1024];
  if (quillfen_game_root_dir(root, sizeof(root))) {
    add_dir(slots, &n, count, root, nullptr);
    add_dir(slots, &n, count, root, "roms");
  }
  char dir[1024];
  get_exe_dir(dir);
  if (!ExeDirUndetermined(dir)) {
    TrimTrailingSeps(dir);
    add_dir(slots, &n, count, dir, nullptr);
    add_dir(slots, &n, count, dir, "roms");
  }
  char cwd[1024];
  if (getcwd(cwd, sizeof(cwd))) {
    add_dir(slots, &n, count, cwd, nullptr);
    add_dir(slots, &n, count, cwd, "roms");
  }
  return n;
}
