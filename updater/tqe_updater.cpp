#include "updater/tqe_updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/sha256.h"

static const char kDefaultReleaseApi[] = "https://api.github.com";
static const char kDefaultOwner[] = "tessaline";
static const char kRepository[] = "TessalineQuillfen";
static const char kAppImageSuffix[] = "-linux-x86_64.AppImage";
static const char kWorkPrefix[] = "tqe-update-";
// The release answer and the checksum list are small; an AppImage is read
// whole to be hashed and written.
static const uint64_t kMaxListBytes = 16u << 20;
static const uint64_t kMaxAppImageBytes = 4ull << 30;

// Redirects followed in one download; one more is not.
static const int kMaxRedirects = 5;

// Time limits of the downloads, in seconds.
struct Limits {
  double stall;     // no byte arrives for this long once the answer has begun
  double list;      // the whole release answer or SHA256SUMS, redirects included
  double appimage;  // the whole AppImage, redirects included
};
// A stall of half a minute is a dead server; the release answer is a few
// KiB; two hours for the AppImage is slow enough for a poor mobile link.
static const Limits kDefaultLimits = {30, 120, 7200};

static const char kNoAppImage[] = "Run the updater from the AppImage (or pass --appimage PATH).";
static const char kDownloadFailed[] = "The download failed. Nothing was changed.";

// Process-wide state of one run.
static char g_dir[2048];     // the install folder
static char g_home[PATH_MAX]; // the folder the AppImage may lie in (or one below)
static char g_tmp[PATH_MAX]; // this run's work folder ("" before it exists)
static int g_tmp_lock = -1;  // the work folder, open and locked while the run lives
static Limits g_limits;      // this run's time limits
static FILE *g_log;          // updater.log in install mode
int g_kept, g_copied, g_failed;

// ---- Small file utilities

// Writes a message and a line end to standard output and to the log.
__attribute__((format(printf, 1, 2))) static void say(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
  if (!g_log) return;
  va_start(ap, format);
  vfprintf(g_log, format, ap);
  va_end(ap);
  fputc('\n', g_log);
  fflush(g_log);
}

// a + "/" + b (no "/" when a ends in one; "" gives "/" + b); false when it
// does not fit.
static bool join(char *out, size_t size, const char *a, const char *b) {
  const size_t n = strlen(a);
  const char *sep = n && (a[n - 1] == '/' || a[n - 1] == '\\') ? "" : "/";
  const int w = snprintf(out, size, "%s%s%s", a, sep, b);
  return w >= 0 && (size_t)w < size;
}

// Creates every folder along path, then path itself (mode 0755); errors are
// ignored.
static void mkdirs(const char *path) {
  char buf[PATH_MAX];
  if (snprintf(buf, sizeof(buf), "%s", path) >= (int)sizeof(buf)) return;
  const size_t start = isalpha((unsigned char)buf[0]) && buf[1] == ':' ? 2 : 0;
  for (size_t i = start; buf[i]; i++) {
    if ((buf[i] != '/' && buf[i] != '\\') || i == start) continue;
    const char c = buf[i];
    buf[i] = 0;
    mkdir(buf, 0755);
    buf[i] = c;
  }
  mkdir(buf, 0755);
}

static bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

static bool is_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The whole regular file open on fd, at most limit bytes, with a NUL after
// it (the caller frees it); its permission bits in *mode when asked.
static char *read_fd(int fd, uint64_t limit, size_t *len, mode_t *mode) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || (uint64_t)st.st_size > limit) return nullptr;
  const size_t size = (size_t)st.st_size;
  char *buf = static_cast<char *>(malloc(size + 1));
  if (!buf) return nullptr;
  if (atomic_file_read_fd(fd, buf, size) != size) {
    free(buf);
    return nullptr;
  }
  buf[size] = 0;
  if (len) *len = size;
  if (mode) *mode = st.st_mode & 07777;
  return buf;
}

static char *read_file(const char *path, size_t *len, uint64_t limit, mode_t *mode = nullptr) {
  const int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return nullptr;
  char *buf = read_fd(fd, limit, len, mode);
  close(fd);
  return buf;
}

// Locks the temporary file of a write just begun, for as long as the
// returned descriptor stays open (past the file's own close); -1 when a run
// sweeping unfinished copies took the file first.
static int lock_temp(AtomicFile *af) {
  const int fd = fcntl(fileno(af->file), F_DUPFD_CLOEXEC, 3);
  struct stat st;
  if (fd >= 0 && flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Replaces to with the bytes through the tear-free writer, the mode set
// before the new file takes the name. The new copy is locked until it has
// the name: one that no run holds is a killed run's (remove_unfinished_copies).
static bool publish(const char *to, const char *data, size_t size, mode_t mode) {
  AtomicFile af;
  int lock = -1;
  for (int attempt = 0; attempt < 4 && lock < 0; attempt++) {
    if (!atomic_file_begin(&af, to, mode)) return false;
    if ((lock = lock_temp(&af)) < 0) atomic_file_abort(&af);
  }
  if (lock < 0) return false;
  bool ok = (!size || fwrite(data, 1, size, af.file) == size) && fchmod(fileno(af.file), mode) == 0;
  if (ok)
    ok = atomic_file_commit(&af) == 1;
  else
    atomic_file_abort(&af);
  close(lock);
  return ok;
}

// Copies a file over another, with the source's permission bits.
static bool copy_file(const char *from, const char *to) {
  size_t size = 0;
  mode_t mode = 0644;
  char *data = read_file(from, &size, kMaxAppImageBytes, &mode);
  if (!data) return false;
  const bool ok = publish(to, data, size, mode);
  free(data);
  return ok;
}

static int rm_entry(const char *path, const struct stat *, int type, struct FTW *) {
  if (type == FTW_DP || type == FTW_DNR || type == FTW_D)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

// Deletes a tree depth first; links are removed, never followed.
static void rm_tree(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path);
    return;
  }
  nftw(path, rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// updater.log, opened to append without waiting on what stands at its
// name; null with *refused saying why when it is not a file it can write.
static FILE *open_log(const char *path, const char **refused) {
  int why = kAtomicFileReadOk;
  const int fd = atomic_file_open_append(path, 0666, &why);
  FILE *log = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (log) return log;
  if (fd >= 0) close(fd);
  *refused = why == kAtomicFileReadNotRegular ? "is not a regular file." : "cannot be opened for writing.";
  return nullptr;
}

static void cleanup_tmp() {
  if (g_tmp[0]) rm_tree(g_tmp);
  g_tmp[0] = 0;
  if (g_tmp_lock >= 0) close(g_tmp_lock);
  g_tmp_lock = -1;
}

// A name that stays one plain path component: letters, digits, '.', '_'
// and '-', and not "." or "..".
static bool plain_name(const char *name) {
  if (!name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (const char *p = name; *p; p++)
    if (!isalnum((unsigned char)*p) && !strchr("._-", *p)) return false;
  return true;
}

// ---- Release metadata

static const char *skip_space(const char *p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  return p;
}

// The quoted string after key's ':' (p just past the key): its start and
// length, and the position after its closing quote; null when the value is
// not a whole quoted string.
static const char *quoted_value(const char *p, size_t *len, const char **after) {
  p = strchr(p, ':');
  if (!p) return nullptr;
  p = skip_space(p + 1);
  if (*p != '"') return nullptr;
  const char *end = strchr(p + 1, '"');
  if (!end) return nullptr;
  *len = (size_t)(end - (p + 1));
  *after = end + 1;
  return p + 1;
}

static void copy_cut(char *out, size_t size, const char *text, size_t len) {
  if (len > size - 1) len = size - 1;
  memcpy(out, text, len);
  out[len] = 0;
}

// The number after the last quoted "size" key in [from, to); 0 when there is
// none or it is not a decimal number.
static int64_t asset_size(const char *from, const char *to) {
  static const char kKey[] = "\"size\"";
  const size_t key_len = sizeof(kKey) - 1;
  const char *last = nullptr;
  for (const char *p = from; p < to;) {
    const char *hit = static_cast<const char *>(memmem(p, (size_t)(to - p), kKey, key_len));
    if (!hit) break;
    last = hit;
    p = hit + 1;
  }
  if (!last) return 0;
  const char *p = last + key_len;
  p = static_cast<const char *>(memchr(p, ':', (size_t)(to - p)));
  if (!p) return 0;
  p = skip_space(p + 1);
  if (!isdigit((unsigned char)*p)) return 0;
  int64_t value = 0;
  for (; isdigit((unsigned char)*p); p++) {
    if (value > (INT64_MAX - 9) / 10) return 0;
    value = value * 10 + (*p - '0');
  }
  return value;
}

int TqeParseRelease(const char *json, TqeRelease *out) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  if (!json) return 0;
  static const char kTag[] = "\"tag_name\"";
  static const char kUrl[] = "\"browser_download_url\"";
  size_t len = 0;
  const char *after = nullptr;
  const char *key = strstr(json, kTag);
  const char *tag = key ? quoted_value(key + sizeof(kTag) - 1, &len, &after) : nullptr;
  if (!tag) return 0;
  copy_cut(out->tag, sizeof(out->tag), tag, len);
  TqePrintable(out->tag);

  const char *previous_end = json;
  for (const char *p = json; (key = strstr(p, kUrl));) {
    const char *url = quoted_value(key + sizeof(kUrl) - 1, &len, &after);
    if (!url) break;
    char cut[sizeof(out->appimage_url)];
    copy_cut(cut, sizeof(cut), url, len);
    const char *slash = strrchr(cut, '/');
    const char *name = slash ? slash + 1 : cut;
    const size_t name_len = strlen(name);
    const size_t suffix_len = sizeof(kAppImageSuffix) - 1;
    if (name_len > suffix_len && strcmp(name + name_len - suffix_len, kAppImageSuffix) == 0 && plain_name(name)) {
      memcpy(out->appimage_url, cut, sizeof(cut));
      snprintf(out->appimage_name, sizeof(out->appimage_name), "%s", name);
      out->size = asset_size(previous_end, after);
    } else if (strcmp(name, "SHA256SUMS") == 0) {
      memcpy(out->sums_url, cut, sizeof(cut));
    }
    previous_end = after;
    p = after;
  }
  return out->tag[0] && out->appimage_url[0] && out->sums_url[0];
}

int TqeExpectedDigest(const char *sums, const char *file_name, char out[65]) {
  if (!sums || !file_name) return 0;
  const size_t want = strlen(file_name);
  for (const char *line = sums; *line;) {
    const char *end = strchr(line, '\n');
    const size_t len = end ? (size_t)(end - line) : strlen(line);
    if (len > 66) {
      const char *name = line + 64;
      const char *stop = line + len;
      while (name < stop && (*name == ' ' || *name == '*')) name++;
      while (stop > name && (stop[-1] == ' ' || stop[-1] == '\r')) stop--;
      if ((size_t)(stop - name) == want && memcmp(name, file_name, want) == 0) {
        memcpy(out, line, 64);
        out[64] = 0;
        return 1;
      }
    }
    line += len;
    if (*line) line++;
  }
  return 0;
}

// Major, minor and patch from the first digit on; missing ones are 0.
static void version_numbers(const char *text, unsigned long long v[3]) {
  v[0] = v[1] = v[2] = 0;
  const char *p = text ? text : "";
  while (*p && !isdigit((unsigned char)*p)) p++;
  for (int i = 0; i < 3 && isdigit((unsigned char)*p); i++) {
    for (; isdigit((unsigned char)*p); p++) v[i] = v[i] > ULLONG_MAX / 10 - 1 ? ULLONG_MAX : v[i] * 10 + (*p - '0');
    if (p[0] != '.' || !isdigit((unsigned char)p[1])) break;
    p++;
  }
}

int TqeVersionNewer(const char *a, const char *b) {
  unsigned long long va[3], vb[3];
  version_numbers(a, va);
  version_numbers(b, vb);
  for (int i = 0; i < 3; i++)
    if (va[i] != vb[i]) return va[i] > vb[i];
  return 0;
}

// ---- Progress texts

void TqeFormatDuration(char *buf, size_t size, double seconds) {
  if (!buf || !size) return;
  if (std::isnan(seconds) || seconds < 0 || seconds > 359999) {
    snprintf(buf, size, "--:--");
    return;
  }
  const long s = (long)floor(seconds + 0.5);
  if (s < 3600)
    snprintf(buf, size, "%ld:%02ld", s / 60, s % 60);
  else
    snprintf(buf, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

void TqeFormatProgress(char *buf, size_t size, const char *label, int64_t done, int64_t total, int bytes_mode,
                       double elapsed, const char *unit) {
  if (!buf || !size) return;
  if (!label) label = "";
  if (!unit) unit = "";
  const double mb = 1048576.0;
  const double speed = done > 0 && elapsed > 0.25 ? (double)done / elapsed : 0;
  const bool has_total = total >= 1;
  int64_t shown = done < 0 ? 0 : done;
  if (has_total && shown > total) shown = total;

  char amount[96], speed_text[48] = "";
  if (bytes_mode) {
    if (has_total)
      snprintf(amount, sizeof(amount), "%.1f/%.1f MB", shown / mb, total / mb);
    else
      snprintf(amount, sizeof(amount), "%.1f MB", shown / mb);
    if (speed > 0) snprintf(speed_text, sizeof(speed_text), "  %.1f MB/s", speed / mb);
  } else if (has_total) {
    snprintf(amount, sizeof(amount), "%lld/%lld %s", (long long)shown, (long long)total, unit);
  } else {
    snprintf(amount, sizeof(amount), "%lld %s", (long long)shown, unit);
  }

  char when[16], tail[32];
  if (!has_total) {
    TqeFormatDuration(tail, sizeof(tail), elapsed);
    if (bytes_mode || done > 0)
      snprintf(buf, size, "%-12s %s%s  %s", label, amount, speed_text, tail);
    else
      snprintf(buf, size, "%-12s ...  %s", label, tail);
    return;
  }
  char bar[25];
  const int filled = (int)((__int128)shown * 24 / total);
  for (int i = 0; i < 24; i++) bar[i] = i < filled ? '#' : '-';
  bar[24] = 0;
  const int percent = (int)((__int128)shown * 100 / total);
  if (shown >= total) {
    TqeFormatDuration(when, sizeof(when), elapsed);
    snprintf(tail, sizeof(tail), "done in %s", when);
  } else {
    TqeFormatDuration(when, sizeof(when), speed > 0 ? (double)(total - shown) / speed : -1);
    snprintf(tail, sizeof(tail), "ETA %s", when);
  }
  snprintf(buf, size, "%-12s [%s] %3d%%  %s%s  %s", label, bar, percent, amount, speed_text, tail);
}

// ---- Tree copy

int TqePlayerOwned(const char *rel) {
  if (!rel) return 0;
  static const char *const kExact[] = {"rom.cfg",          "config.ini",           "keybinds.ini",
                                       "logging.ini",      "mods/preloaded/state.toml",
                                       "last_run_report.json", "netplay_identity.txt", "netplay_lan_lobby.txt",
                                       "installed-build.txt", "version.txt",       "recomp/funcs.h"};
  static const char *const kPrefix[] = {"saves/", "build/", "build-", "src/gen/", ".cache/", ".tools/", "screenshots/"};
  static const char *const kExtension[] = {".sfc", ".smc", ".srm", ".sav"};
  for (const char *e : kExact)
    if (strcmp(rel, e) == 0) return 1;
  for (const char *p : kPrefix)
    if (strncmp(rel, p, strlen(p)) == 0) return 1;
  const char *dot = strrchr(rel, '.');
  if (dot)
    for (const char *x : kExtension)
      if (strcmp(dot, x) == 0) return 1;
  return 0;
}

void TqeCopyTree(const char *source, const char *destination, const char *relative) {
  if (!source || !destination) return;
  if (!relative) relative = "";
  DIR *d = opendir(source);
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char rel[PATH_MAX], from[PATH_MAX], to[PATH_MAX], folder_rel[PATH_MAX + 1];
    const int w = relative[0] ? snprintf(rel, sizeof(rel), "%s/%s", relative, e->d_name)
                              : snprintf(rel, sizeof(rel), "%s", e->d_name);
    if (w < 0 || (size_t)w >= sizeof(rel) || !join(from, sizeof(from), source, e->d_name) ||
        !join(to, sizeof(to), destination, e->d_name)) {
      g_failed++;
      continue;
    }
    struct stat st;
    if (lstat(from, &st) == 0 && S_ISDIR(st.st_mode)) {
      snprintf(folder_rel, sizeof(folder_rel), "%s/", rel);
      if (TqePlayerOwned(folder_rel)) {
        g_kept++;
      } else {
        mkdirs(to);
        TqeCopyTree(from, to, rel);
      }
    } else if (TqePlayerOwned(rel) && exists(to)) {
      g_kept++;
    } else if (copy_file(from, to)) {
      g_copied++;
    } else {
      g_failed++;
      say("  could not replace %s", rel);
    }
  }
  closedir(d);
}

// ---- Command line

int tqe_updater_parse_args(int argc, char **argv, TqeUpdaterOptions *out) {
  *out = TqeUpdaterOptions{};
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const bool has_value = i + 1 < argc;
    if (strcmp(a, "--check") == 0) {
      out->check = 1;
    } else if (strcmp(a, "--launch") == 0) {
      out->launch = 1;
    } else if (strcmp(a, "--force") == 0) {
      out->force = 1;
    } else if (strcmp(a, "--yes") == 0 || strcmp(a, "--from-temp") == 0) {
    } else if (strcmp(a, "--dir") == 0 && has_value) {
      out->dir = argv[++i];
    } else if (strcmp(a, "--appimage") == 0 && has_value) {
      out->appimage = argv[++i];
    } else if (strcmp(a, "--wait-pid") == 0 && has_value) {
      out->wait_pid = strtol(argv[++i], nullptr, 10);
    } else {
      return 0;
    }
  }
  return 1;
}

// ---- Program

// The folder of this program, or its parent when the program sits in a
// subfolder without a VERSION file and the parent has one (an "updater/"
// folder beside the game). Never a parent without VERSION: that may be
// the folder the updater was started from, which its log must not land in.
static bool install_dir(char *out, size_t size) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return false;
  self[n] = 0;
  char *slash = strrchr(self, '/');
  if (!slash) return false;
  *slash = 0;
  char version[PATH_MAX];
  if (join(version, sizeof(version), self, "VERSION") && !is_file(version) && (slash = strrchr(self, '/')) &&
      slash != self) {
    *slash = 0;
    const bool parent_has = join(version, sizeof(version), self, "VERSION") && is_file(version);
    if (!parent_has) *slash = '/';
  }
  return snprintf(out, size, "%s", self) < (int)size;
}

// Inside a mounted AppImage (APPDIR holds this program) the image itself
// lies elsewhere: APPIMAGE names it, and its folder is where it may be
// replaced. Elsewhere, or with --dir, the install folder.
static void appimage_home(char *out, size_t size, bool dir_given) {
  snprintf(out, size, "%s", g_dir);
  const char *appdir = getenv("APPDIR");
  const char *appimage = getenv("APPIMAGE");
  if (dir_given || !appdir || !*appdir || !appimage || appimage[0] != '/') return;
  char self[PATH_MAX], mount[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0 || !realpath(appdir, mount)) return;
  self[n] = 0;
  const size_t len = strlen(mount);
  if (strncmp(self, mount, len) != 0 || self[len] != '/') return;
  const char *slash = strrchr(appimage, '/');
  snprintf(out, size, "%.*s", slash == appimage ? 1 : (int)(slash - appimage), appimage);
}

// The first token of VERSION, "0" when there is none.
static void read_local_version(char (&local)[64]) {
  snprintf(local, sizeof(local), "0");
  char path[PATH_MAX];
  if (!join(path, sizeof(path), g_dir, "VERSION")) return;
  size_t len = 0;
  char *text = read_file(path, &len, kMaxListBytes);
  if (!text) return;
  const size_t n = strcspn(text, " \r\n");
  if (n) copy_cut(local, sizeof(local), text, n);
  free(text);
}

static const char *setting(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value && *value ? value : fallback;
}

// The release service's latest-release query for the game's repository.
static bool release_url(char *out, size_t size) {
  const char *api = setting("TQE_RELEASE_API_URL", kDefaultReleaseApi);
  const char *owner = setting("TQE_RELEASE_OWNER", kDefaultOwner);
  if (!plain_name(owner)) owner = kDefaultOwner;
  int n = (int)strlen(api);
  while (n > 0 && api[n - 1] == '/') n--;
  const int w = snprintf(out, size, "%.*s/repos/%s/%s/releases/latest", n, api, owner, kRepository);
  return w > 0 && (size_t)w < size;
}

// TQE_DOWNLOAD_LIMITS, "stall,list,appimage" in seconds (each above 0 and
// at most a day), sets short limits for tests; anything else keeps the
// defaults.
static Limits read_limits() {
  const char *text = setting("TQE_DOWNLOAD_LIMITS", nullptr);
  if (!text) return kDefaultLimits;
  double v[3];
  const char *p = text;
  for (int i = 0; i < 3; i++) {
    char *end = nullptr;
    v[i] = strtod(p, &end);
    if (end == p || !(v[i] > 0 && v[i] <= 86400) || *end != (i < 2 ? ',' : '\0')) return kDefaultLimits;
    p = end + 1;
  }
  return Limits{v[0], v[1], v[2]};
}

// Opens path, a folder or (folder false) a regular file of this user and
// not a link, and takes its lock without waiting: a descriptor holding the
// lock while the name still leads to what was locked, else -1. What a live
// run holds locked, or what cannot be asked, is not taken.
static int lock_left_behind(const char *path, bool folder) {
  struct stat named, held;
  if (lstat(path, &named) != 0 || !(folder ? S_ISDIR(named.st_mode) : S_ISREG(named.st_mode)) ||
      named.st_uid != getuid())
    return -1;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && lstat(path, &named) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino)
    return fd;
  close(fd);
  return -1;
}

// Removes the work folders that earlier runs left behind when they were
// killed: ours, a folder (not a link), and not locked by a run that lives.
static void remove_stale_work_folders(const char *tmp) {
  DIR *d = opendir(tmp);
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    char path[PATH_MAX];
    if (strncmp(e->d_name, kWorkPrefix, sizeof(kWorkPrefix) - 1) != 0 || !join(path, sizeof(path), tmp, e->d_name))
      continue;
    const int fd = lock_left_behind(path, true);
    if (fd < 0) continue;
    rm_tree(path);
    close(fd);
  }
  closedir(d);
}

// Removes the copies of the AppImage that runs killed while putting a new
// one in place left beside it: the tear-free writer's temporary files for
// it, regular files of ours that no live run holds locked (publish).
static void remove_unfinished_copies(const char *appimage) {
  const char *slash = strrchr(appimage, '/');
  char folder[PATH_MAX];
  if (!slash || snprintf(folder, sizeof(folder), "%.*s", slash == appimage ? 1 : (int)(slash - appimage), appimage) >=
                    (int)sizeof(folder))
    return;
  DIR *d = opendir(folder);
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    char path[PATH_MAX];
    if (!atomic_file_temp_pid(e->d_name, slash + 1) || !join(path, sizeof(path), folder, e->d_name)) continue;
    const int fd = lock_left_behind(path, false);
    if (fd < 0) continue;
    unlink(path);
    close(fd);
  }
  closedir(d);
}

// Clears what killed runs left, then makes this run's own work folder
// (mode 0700) under TMPDIR and holds its lock until the run ends.
static bool make_work_folder(const char *tmp) {
  mkdirs(tmp);
  remove_stale_work_folders(tmp);
  for (int attempt = 0; attempt < 4; attempt++) {
    char pattern[PATH_MAX];
    if (!join(pattern, sizeof(pattern), tmp, "tqe-update-XXXXXX") || !mkdtemp(pattern)) return false;
    const int fd = open(pattern, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      rmdir(pattern);
      return false;
    }
    // Another run clearing stale folders may have taken this one, still
    // unlocked, for a killed run's: it is gone once the lock is ours. Where
    // folders cannot be locked, no run takes another's for stale either.
    flock(fd, LOCK_EX);
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
      memcpy(g_tmp, pattern, sizeof(pattern));
      g_tmp_lock = fd;
      return true;
    }
    close(fd);
  }
  return false;
}

// True when the first bytes carry the ELF mark and the AppImage type-2 mark.
static bool has_appimage_marks(const char *bytes, size_t size) {
  return size >= 11 && memcmp(bytes, "\x7f" "ELF", 4) == 0 && bytes[8] == 'A' && bytes[9] == 'I' && bytes[10] == 2;
}

// The AppImage this run may overwrite and start: an absolute path to a
// regular file named *.AppImage (not a link) that carries the marks, owned
// by the user, neither it nor its folder writable by group or others, lying
// in its home folder (appimage_home) or one level below it. Its path with
// the folder resolved goes to out.
static bool check_appimage(const char *path, char *out, size_t size) {
  static const char kExt[] = ".AppImage";
  if (!path || path[0] != '/' || strlen(path) >= PATH_MAX) return false;
  const char *slash = strrchr(path, '/');
  const char *name = slash + 1;
  const size_t name_len = strlen(name);
  if (name_len <= sizeof(kExt) - 1 || strcmp(name + name_len - (sizeof(kExt) - 1), kExt) != 0) return false;
  char folder[PATH_MAX], real_folder[PATH_MAX], real_dir[PATH_MAX];
  snprintf(folder, sizeof(folder), "%.*s", slash == path ? 1 : (int)(slash - path), path);
  if (!realpath(folder, real_folder) || !g_home[0] || !realpath(g_home, real_dir)) return false;
  char parent[PATH_MAX];
  snprintf(parent, sizeof(parent), "%s", real_folder);
  char *cut = strrchr(parent, '/');
  if (cut) *(cut == parent ? cut + 1 : cut) = 0;
  if (strcmp(real_folder, real_dir) != 0 && strcmp(parent, real_dir) != 0) return false;

  struct stat st;
  if (stat(real_folder, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  if (!join(out, size, real_folder, name)) return false;
  const int fd = open(out, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char head[11];
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
                  !(st.st_mode & (S_IWGRP | S_IWOTH)) && atomic_file_read_fd(fd, head, sizeof(head)) == sizeof(head) &&
                  has_appimage_marks(head, sizeof(head));
  close(fd);
  return ok;
}

static double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// http only to this machine: the URL's host, parsed, is localhost, [::1]
// or an IPv4 address in 127.0.0.0/8 (no user part, digits-only port);
// everything else goes over https, redirects too.
int TqeLoopbackHttp(const char *url) {
  if (!url || strncmp(url, "http://", 7) != 0) return 0;
  const char *host = url + 7;
  const size_t authority = strcspn(host, "/?#");
  char text[256];
  if (authority >= sizeof(text)) return 0;
  memcpy(text, host, authority);
  text[authority] = '\0';
  if (strchr(text, '@')) return 0;
  const char *port = "";
  if (strncmp(text, "[::1]", 5) == 0) {
    if (text[5] && text[5] != ':') return 0;
    port = text[5] ? text + 6 : "";
    text[5] = '\0';
  } else if (char *colon = strchr(text, ':')) {
    *colon = '\0';
    port = colon + 1;
  }
  for (const char *p = port; *p; ++p)
    if (!isdigit((unsigned char)*p)) return 0;
  if (strcmp(text, "[::1]") == 0 || strcmp(text, "localhost") == 0) return 1;
  struct in_addr addr;
  return inet_pton(AF_INET, text, &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

static int64_t file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? (int64_t)st.st_size : 0;
}

int TqeRedirectAllowed(const char *from, const char *to) {
  if (!from || !to) return 0;
  if (strncmp(from, "https://", 8) == 0) return strncmp(to, "https://", 8) == 0 && to[8] != '\0';
  if (!TqeLoopbackHttp(from) || !TqeLoopbackHttp(to)) return 0;
  const size_t a = strcspn(from + 7, "/?#"), b = strcspn(to + 7, "/?#");
  return a == b && strncmp(from + 7, to + 7, a) == 0;
}

int TqeCurlReport(const char *line, const char *marker, int *code, char *redirect, size_t size) {
  if (!line || !marker || !*marker || !code || !redirect || !size) return 0;
  const size_t n = strlen(marker);
  if (strncmp(line, marker, n) != 0 || line[n] != ' ') return 0;
  const char *p = line + n + 1;
  if (!isdigit((unsigned char)p[0]) || !isdigit((unsigned char)p[1]) || !isdigit((unsigned char)p[2]) || p[3] != ' ')
    return 0;
  *code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  copy_cut(redirect, size, p + 4, strlen(p + 4));
  return 1;
}

void TqePrintable(char *text) {
  for (char *p = text; p && *p; p++)
    if ((unsigned char)*p < 0x20 || (unsigned char)*p > 0x7e) *p = '?';
}

// How a fetch ended.
enum FetchEnd {
  kFetchDone,
  kFetchFailed,
  kFetchTooLarge,
  kFetchRedirectRefused,
  kFetchRedirectLoop,
  kFetchTooManyRedirects,
  kFetchStalled,
  kFetchTooLong,
};

// One download: its name in messages, its size cap and its time limit.
struct Download {
  const char *what;      // "the release information", "SHA256SUMS", the AppImage's name
  uint64_t cap;          // bytes
  const char *cap_text;  // the cap as the messages say it
  double limit;          // seconds for the whole download, redirects included
};

// A progress line, redrawn on a terminal while the AppImage arrives.
struct Progress {
  bool tty;
  bool drawn;
  double start, last_draw;
  int64_t expected;
};

static void draw_progress(Progress *p, uint64_t done, bool force) {
  const double now = now_seconds();
  if (!p->tty || (!force && p->drawn && now - p->last_draw < 0.2)) return;
  char line[256];
  TqeFormatProgress(line, sizeof(line), "Downloading", (int64_t)done, p->expected, 1, now - p->start, nullptr);
  printf("\r%-79s", line);
  fflush(stdout);
  p->drawn = true;
  p->last_draw = now;
}

// A line curl wrote on its error stream: into the log only (in install
// mode), with control bytes replaced, never on the screen.
static void log_curl_line(char *line) {
  if (!g_log || !line[0]) return;
  TqePrintable(line);
  fprintf(g_log, "%s\n", line);
  fflush(g_log);
}

// before + url + after as one line of the log (in install mode), the
// address with its control bytes replaced.
static void log_url(const char *before, const char *url, const char *after) {
  if (!g_log) return;
  char shown[4096];
  snprintf(shown, sizeof(shown), "%s", url);
  TqePrintable(shown);
  fprintf(g_log, "%s%s%s\n", before, shown, after);
  fflush(g_log);
}

// The marker of curl's report lines in this run: a server cannot write it
// into curl's error text.
static const char *report_marker() {
  static char marker[40];
  if (marker[0]) return marker;
  uint8_t r[12] = {};
  if (getrandom(r, sizeof(r), 0) != (ssize_t)sizeof(r)) {
    const uint64_t mix = (uint64_t)getpid() * 0x9e3779b97f4a7c15ull ^ (uint64_t)(now_seconds() * 1e9);
    memcpy(r, &mix, sizeof(mix));
  }
  char *p = marker + snprintf(marker, sizeof(marker), "tqe-");
  for (uint8_t b : r) p += snprintf(p, 3, "%02x", b);
  return marker;
}

static bool write_all(int fd, const char *data, size_t size) {
  while (size) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= (size_t)n;
  }
  return true;
}

// What one curl run gave: its exit status (-1 when it could not run or was
// stopped), the HTTP status and redirect target of its report, and why it
// was stopped, if it was: the body went past the cap, could not be written,
// stalled, or the download's time ran out.
struct CurlRun {
  int status;
  int code;
  char redirect[4096];
  bool too_large;
  bool write_failed;
  bool stalled;
  bool timed_out;
};

// Sorts one line of curl's error stream: its report line, the answer's
// headers (which curl writes there too, and which only show that bytes
// arrive), or a line of its own, which is logged.
static void curl_line(char *line, bool *in_headers, CurlRun *run) {
  const size_t n = strlen(line);
  if (n && line[n - 1] == '\r') line[n - 1] = 0;
  if (strncmp(line, "HTTP/", 5) == 0) *in_headers = true;
  if (*in_headers) {
    if (!line[0]) *in_headers = false;
    return;
  }
  if (!TqeCurlReport(line, report_marker(), &run->code, run->redirect, sizeof(run->redirect))) log_curl_line(line);
}

// In a new child: fd as the descriptor target, kept open across exec.
static bool child_fd(int fd, int target) {
  return fd == target ? fcntl(fd, F_SETFD, 0) == 0 : dup2(fd, target) == target;
}

// Starts the program argv[0] (found on PATH) with argv, reading nothing
// and writing to out_fd and err_fd; its pid, or -1. The child is killed
// when this process ends, however it ends, so that no download outlives a
// killed run.
static pid_t spawn_tied(const char *const *argv, int out_fd, int err_fd) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The parent may have died before the signal was asked for.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  const int out = fcntl(out_fd, F_DUPFD_CLOEXEC, 3), err = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0 || !child_fd(in, 0) || !child_fd(out, 1) || !child_fd(err, 2)) _exit(127);
  execvp(argv[0], const_cast<char *const *>(argv));
  _exit(127);
}

// Runs curl for one request of url (no redirect followed), its body counted
// as it arrives and written to out_fd, at most cap bytes of it, and stops it
// at the deadline (a monotonic time) or once nothing arrived for the stall
// limit after the answer began. Outside programs get an argument vector,
// never a shell line.
static void curl_once(const char *url, int out_fd, uint64_t cap, double deadline, Progress *progress, CurlRun *run) {
  *run = CurlRun{};
  run->status = -1;
  const char *proto = TqeLoopbackHttp(url) ? "=http" : "=https";
  char max_text[32], time_text[32], report[128];
  snprintf(max_text, sizeof(max_text), "%llu", (unsigned long long)cap);
  // The deadline is kept here; curl's own, a little later, is a second
  // guard (a killed updater takes its curl along, spawn_tied).
  snprintf(time_text, sizeof(time_text), "%.0f", ceil(deadline - now_seconds()) + 5);
  snprintf(report, sizeof(report), "%%{stderr}\\n%s %%{http_code} %%{redirect_url}\\n", report_marker());
  // -N: each piece of the body comes through the pipe as it arrives, so
  // that the stall limit sees it.
  const char *argv[] = {"curl", "-fsSN", "--proto", proto, "--retry", "3", "--connect-timeout", "20",
                        "--max-time", time_text, "--retry-max-time", time_text, "--max-filesize", max_text,
                        "-H", "User-Agent: TessalineUpdater", "-D", "/dev/stderr", "-w", report,
                        "--url", url, nullptr};
  int body[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(body, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    const int fds[] = {body[0], body[1], err[0], err[1]};
    for (int fd : fds)
      if (fd >= 0) close(fd);
    return;
  }
  const pid_t pid = spawn_tied(argv, body[1], err[1]);
  close(body[1]);
  close(err[1]);
  if (pid < 0) {
    close(body[0]);
    close(err[0]);
    return;
  }

  static char buf[64 << 10];
  char line[1024];
  size_t line_len = 0;
  bool in_headers = false;
  uint64_t got = 0;
  double last_byte = -1;  // when the last byte came, once the answer began
  pollfd fds[2] = {{body[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const double now = now_seconds();
    if (now >= deadline) {
      run->timed_out = true;
      break;
    }
    if (last_byte >= 0 && now - last_byte >= g_limits.stall) {
      run->stalled = true;
      break;
    }
    double wait = deadline - now;
    if (last_byte >= 0 && last_byte + g_limits.stall - now < wait) wait = last_byte + g_limits.stall - now;
    if (progress && wait > 0.2) wait = 0.2;
    const int ready = poll(fds, 2, (int)ceil(wait * 1000));
    if (ready < 0 && errno != EINTR) break;
    if (progress) draw_progress(progress, got, false);
    if (ready <= 0) continue;
    if (fds[0].fd >= 0 && fds[0].revents) {
      const ssize_t n = read(fds[0].fd, buf, sizeof(buf));
      if (n > 0) {
        last_byte = now_seconds();
        if ((uint64_t)n > cap - got) {
          run->too_large = true;
          break;
        }
        if (!write_all(out_fd, buf, (size_t)n)) {
          run->write_failed = true;
          break;
        }
        got += (uint64_t)n;
      } else if (n == 0 || errno != EINTR) {
        close(fds[0].fd);
        fds[0].fd = -1;
      }
    }
    if (fds[1].fd >= 0 && fds[1].revents) {
      const ssize_t n = read(fds[1].fd, buf, sizeof(buf));
      if (n > 0) {
        last_byte = now_seconds();
        for (ssize_t i = 0; i < n; i++) {
          const char c = buf[i];
          if (c != '\n' && line_len + 1 < sizeof(line)) {
            line[line_len++] = c;
            continue;
          }
          line[line_len] = 0;
          curl_line(line, &in_headers, run);
          line_len = 0;
          if (c != '\n') line[line_len++] = c;
        }
      } else if (n == 0 || errno != EINTR) {
        close(fds[1].fd);
        fds[1].fd = -1;
      }
    }
  }
  if (run->too_large || run->write_failed || run->stalled || run->timed_out) kill(pid, SIGTERM);
  for (const pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  line[line_len] = 0;
  curl_line(line, &in_headers, run);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return;
  run->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (run->status == 63) run->too_large = true;  // curl's own stop at --max-filesize
  if (progress) draw_progress(progress, got, true);
}

// Fetches url into path (a new file in the work folder), following the
// redirects TqeRedirectAllowed lets through, up to kMaxRedirects of them and
// never back to an address already asked, within the download's time
// limit, and stops once more than its cap arrives, whatever the server's
// framing. The bytes go to path + ".part", which takes the name only when
// complete, so that a killed run leaves no file that looks whole. On a
// terminal a progress line is drawn when asked. Anything but kFetchDone
// leaves no file.
static FetchEnd fetch(const char *url, const char *path, const Download &d, Progress *progress) {
  char part[PATH_MAX];
  if (snprintf(part, sizeof(part), "%s.part", path) >= (int)sizeof(part)) return kFetchFailed;
  const int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kFetchFailed;
  const double deadline = now_seconds() + d.limit;
  char asked[kMaxRedirects + 1][sizeof(CurlRun::redirect)];
  FetchEnd end = kFetchFailed;
  int hops = 0;
  if (snprintf(asked[0], sizeof(asked[0]), "%s", url) >= (int)sizeof(asked[0])) {
    close(fd);
    unlink(part);
    return end;
  }
  for (;;) {
    const char *current = asked[hops];
    CurlRun run;
    curl_once(current, fd, d.cap, deadline, progress, &run);
    if (run.too_large) {
      end = kFetchTooLarge;
      break;
    }
    if (run.timed_out || run.stalled) {
      end = run.timed_out ? kFetchTooLong : kFetchStalled;
      break;
    }
    if (run.status != 0 || run.write_failed) break;
    if (run.code >= 200 && run.code < 300) {
      end = kFetchDone;
      break;
    }
    if (run.code < 300 || run.code >= 400 || !run.redirect[0]) break;
    if (!TqeRedirectAllowed(current, run.redirect)) {
      log_url("redirect to ", run.redirect, " refused");
      end = kFetchRedirectRefused;
      break;
    }
    bool again = false;
    for (int i = 0; i <= hops; i++) again = again || strcmp(asked[i], run.redirect) == 0;
    if (again) {
      log_url("redirected back to ", run.redirect, ", asked for before: a redirect loop");
      end = kFetchRedirectLoop;
      break;
    }
    if (hops == kMaxRedirects) {
      char after[64];
      snprintf(after, sizeof(after), ": more than %d redirects, not followed", kMaxRedirects);
      log_url("redirected to ", run.redirect, after);
      end = kFetchTooManyRedirects;
      break;
    }
    log_url("redirected to ", run.redirect, "");
    memcpy(asked[++hops], run.redirect, sizeof(run.redirect));
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) break;
  }
  if (close(fd) != 0 && end == kFetchDone) end = kFetchFailed;
  if (end == kFetchDone && rename(part, path) != 0) end = kFetchFailed;
  if (end != kFetchDone) unlink(part);
  return end;
}

// "1 second", "1.5 seconds", "2 minutes", "2 hours".
static void limit_text(char *out, size_t size, double seconds) {
  double n = seconds;
  const char *unit = "second";
  if (seconds >= 3600 && fmod(seconds, 3600) == 0) {
    n = seconds / 3600;
    unit = "hour";
  } else if (seconds >= 60 && fmod(seconds, 60) == 0) {
    n = seconds / 60;
    unit = "minute";
  }
  snprintf(out, size, "%g %s%s", n, unit, n == 1 ? "" : "s");
}

// Says why a download stopped, when it was a limit or a redirect; true
// when it said so. Other failures are left to the caller's message.
static bool say_stopped(FetchEnd end, const Download &d) {
  char limit[48];
  switch (end) {
    case kFetchTooLarge:
      say("The download of %s stopped at its limit of %s: the server sent more. Nothing was changed.", d.what,
          d.cap_text);
      return true;
    case kFetchRedirectRefused:
      say("The download of %s stopped: the server sent it somewhere it may not go. Nothing was changed.", d.what);
      return true;
    case kFetchRedirectLoop:
      say("The download of %s stopped: the server's redirects go round in a loop. Nothing was changed.", d.what);
      return true;
    case kFetchTooManyRedirects:
      say("The download of %s stopped: the server redirected it more than %d times. Nothing was changed.", d.what,
          kMaxRedirects);
      return true;
    case kFetchStalled:
      limit_text(limit, sizeof(limit), g_limits.stall);
      say("The download of %s stalled: nothing arrived for %s. Nothing was changed.", d.what, limit);
      return true;
    case kFetchTooLong:
      limit_text(limit, sizeof(limit), d.limit);
      say("The download of %s took longer than its limit of %s and was stopped. Nothing was changed.", d.what,
          limit);
      return true;
    case kFetchDone:
    case kFetchFailed:
      break;
  }
  return false;
}

// Fetches the AppImage into path; on a terminal a progress line is redrawn
// while it runs, and the final one stays.
static FetchEnd download_with_progress(const char *url, const char *path, const Download &d, int64_t expected) {
  Progress progress = {isatty(1) != 0, false, now_seconds(), 0, expected};
  const FetchEnd end = fetch(url, path, d, &progress);
  if (end != kFetchDone) {
    if (progress.drawn) fputc('\n', stdout);
    return end;
  }
  char line[256];
  TqeFormatProgress(line, sizeof(line), "Downloading", file_size(path), expected, 1, now_seconds() - progress.start,
                    nullptr);
  if (progress.drawn) {
    printf("\r%-79s\n", line);
    fflush(stdout);
    if (g_log) {
      fprintf(g_log, "%s\n", line);
      fflush(g_log);
    }
  } else {
    say("%s", line);
  }
  return end;
}

// Waits up to a minute for pid to end.
static void wait_for_pid(long pid) {
  if (pid <= 0) return;
  say("Waiting for the game to close...");
  for (int i = 0; i < 600; i++) {
    if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) return;
    usleep(100 * 1000);
  }
}

// Starts the AppImage in a session of its own, with no arguments; nothing
// waits for it.
static void launch(const char *appimage) {
  fflush(nullptr);
  if (fork() == 0) {
    setsid();
    char *argv[] = {const_cast<char *>(appimage), nullptr};
    execv(appimage, argv);
    _exit(127);
  }
}

// Downloads the release's AppImage, checks it and puts it in place of
// appimage; the exit status.
static int install(const TqeRelease &rel, const char *appimage) {
  say("Downloading %s...", rel.appimage_name);
  char sums_path[PATH_MAX], download_path[PATH_MAX];
  if (!join(sums_path, sizeof(sums_path), g_tmp, "SHA256SUMS") ||
      !join(download_path, sizeof(download_path), g_tmp, rel.appimage_name)) {
    say("%s", kDownloadFailed);
    return 1;
  }
  char *sums = nullptr;
  const Download sums_download = {"SHA256SUMS", kMaxListBytes, "16 MiB", g_limits.list};
  const Download appimage_download = {rel.appimage_name, kMaxAppImageBytes, "4 GiB", g_limits.appimage};
  FetchEnd end = fetch(rel.sums_url, sums_path, sums_download, nullptr);
  if (say_stopped(end, sums_download)) return 1;
  if (end == kFetchDone) end = download_with_progress(rel.appimage_url, download_path, appimage_download, rel.size);
  if (say_stopped(end, appimage_download)) return 1;
  if (end != kFetchDone || !(sums = read_file(sums_path, nullptr, kMaxListBytes))) {
    say("%s", kDownloadFailed);
    return 1;
  }
  char expected[65];
  const bool listed = TqeExpectedDigest(sums, rel.appimage_name, expected);
  free(sums);
  // What is hashed is what is written: one descriptor, read once.
  size_t size = 0;
  char *data = read_file(download_path, &size, kMaxAppImageBytes);
  if (!data) {
    say("%s", kDownloadFailed);
    return 1;
  }
  uint8_t digest[32];
  char actual[65];
  sha256_compute(data, size, digest);
  sha256_hex(digest, actual);
  int status = 0;
  if (!listed || strcmp(expected, actual) != 0) {
    say("The download does not match the release checksum. Nothing was changed.");
    status = 1;
  } else {
    say("Checksum OK (%.16s...).", actual);
    if (!has_appimage_marks(data, size)) {
      say("The download is not an AppImage. Nothing was changed.");
      status = 1;
    } else if (!publish(appimage, data, size, 0755)) {
      say("Could not replace %s.", appimage);
      status = 1;
    }
  }
  free(data);
  return status;
}

static int run(const TqeUpdaterOptions &o) {
  if (o.dir)
    snprintf(g_dir, sizeof(g_dir), "%s", o.dir);
  else if (!install_dir(g_dir, sizeof(g_dir)))
    g_dir[0] = 0;
  appimage_home(g_home, sizeof(g_home), o.dir != nullptr);

  const char *tmp = setting("TMPDIR", "/tmp");
  g_limits = read_limits();
  if (!make_work_folder(tmp)) {
    say("Could not make a work folder in %s.", tmp);
    return 1;
  }
  const char *log_refused = nullptr;
  if (!o.check) {
    char log_path[PATH_MAX];
    g_log = g_dir[0] && join(log_path, sizeof(log_path), g_dir, "updater.log") ? open_log(log_path, &log_refused)
                                                                               : nullptr;
    if (g_log) {
      const time_t now = time(nullptr);
      fprintf(g_log, "---- %s", ctime(&now));
    }
    say("Tessaline Recompiled updater");
    if (log_refused) say("No log is written: %s %s", log_path, log_refused);
  }
  // The AppImage is overwritten and started: a named one that fails its
  // checks stops the run before anything is fetched. Copies of it that a
  // killed run left go at every run, a check too.
  const char *named = o.appimage ? o.appimage : setting("TQE_APPIMAGE", setting("APPIMAGE", nullptr));
  char appimage[PATH_MAX] = "";
  if (named && check_appimage(named, appimage, sizeof(appimage))) {
    remove_unfinished_copies(appimage);
  } else {
    appimage[0] = 0;
    if (!o.check && named) {
      say("%s", kNoAppImage);
      return 1;
    }
  }

  char local[64];
  read_local_version(local);
  char url[4096], json_path[PATH_MAX];
  char *json = nullptr;
  const Download release_download = {"the release information", kMaxListBytes, "16 MiB", g_limits.list};
  const FetchEnd end = release_url(url, sizeof(url)) && join(json_path, sizeof(json_path), g_tmp, "latest.json")
                           ? fetch(url, json_path, release_download, nullptr)
                           : kFetchFailed;
  if (say_stopped(end, release_download)) return 1;
  if (end == kFetchDone) json = read_file(json_path, nullptr, kMaxListBytes);
  if (!json) {
    say("Could not reach GitHub. Check your internet connection and try again.");
    return 1;
  }
  TqeRelease rel;
  const int parsed = TqeParseRelease(json, &rel);
  free(json);
  if (!parsed) {
    say("The latest release has no package for this platform.");
    return 1;
  }
  const bool newer = TqeVersionNewer(rel.tag, local);
  if (o.check) {
    printf("local=%s\nlatest=%s\n", local, rel.tag);
    fflush(stdout);
    return newer ? 10 : 0;
  }

  say("Installed: %s    Latest: %s", local, rel.tag);
  if (!o.force && !newer) {
    say("You already have the newest version.");
    if (o.launch && appimage[0]) launch(appimage);
    return 0;
  }
  char marker[PATH_MAX];
  if (!o.force && join(marker, sizeof(marker), g_dir, "installed-build.txt") && is_file(marker)) {
    say("This copy was installed by Ambrix Launcher: update it from Ambrix (or pass --force).");
    return 3;
  }
  if (!appimage[0]) {
    say("%s", kNoAppImage);
    return 1;
  }
  wait_for_pid(o.wait_pid);
  const int status = install(rel, appimage);
  if (status != 0) return status;
  say("Updated to %s. The launcher now runs Generate & rebuild by itself to build the new version from your ROM.",
      rel.tag);
  if (o.launch) launch(appimage);
  return 0;
}

int tqe_updater_main(int argc, char **argv) {
  TqeUpdaterOptions o;
  if (!tqe_updater_parse_args(argc, argv, &o)) {
    printf("usage: %s [--check] [--dir DIR] [--wait-pid PID] [--appimage PATH] [--launch] [--force]\n",
           argc > 0 ? argv[0] : "TessalineUpdater");
    return 2;
  }
  const int status = run(o);
  if (g_log) fclose(g_log);
  g_log = nullptr;
  cleanup_tmp();
  return status;
}
