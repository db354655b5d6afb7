/*
 * Replaces files by way of a temporary neighbour, and opens files for reading or appending without
 * being held up by a FIFO or device. An AtomicFile passes through three states: open (file or fd
 * set), synced (both closed, temp still named) and finished (temp empty). Begin gives the first,
 * sync the second, and publish the third; abort may end the write from either of the first two.
 * Failing steps clean up after themselves and empty temp, so a later abort finds nothing to
 * remove. The reading half shares no state with the writing half and reports refusals as reason
 * codes.
 */
#include "host/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>

static AtomicFileStepHook *s_step_hook;
// Shared by all threads of the process, hence atomic; it tells apart names made at the same clock
// reading.
static std::atomic<uint32_t> s_counter;

void atomic_file_set_step_hook(AtomicFileStepHook *hook) { s_step_hook = hook; }

static void Step(int step) {
  if (s_step_hook) s_step_hook(step);
}

// Appends text at *at, short of end; false when it does not fit.
static bool PutText(char **at, char *end, const char *text) {
  for (; *text; text++) {
    // The byte held back is for the terminating NUL. *at stays on that NUL, so the next piece of
    // text overwrites it.
    if (*at + 1 >= end) return false;
    *(*at)++ = *text;
  }
  **at = 0;
  return true;
}

static bool PutHex(char **at, char *end, uint32_t v) {
  char digits[9];
  int n = 8;
  digits[n] = 0;
  // Digits are filled in from the right without leading zeros: 0x1a3 gives "1a3". The loop body
  // runs at least once, so 0 gives "0" and not an empty group, which HexGroup would reject.
  do {
    digits[--n] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  return PutText(at, end, digits + n);
}

// A name no other writer (thread or process) picks: pid, a counter and the
// clock. Safe in a signal handler.
static bool MakeTempName(AtomicFile *af, unsigned attempt) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint32_t mix = (uint32_t)ts.tv_nsec ^ (uint32_t)ts.tv_sec * 2654435761u ^ attempt * 40503u;
  char *at = af->temp, *end = af->temp + sizeof(af->temp);
  // The shape is path, ".tmp-", then pid, counter and clock mix in hexadecimal.
  // atomic_file_temp_pid parses exactly this, so the two must change together or orphans are no
  // longer recognised.
  return PutText(&at, end, af->path) && PutText(&at, end, ".tmp-") && PutHex(&at, end, (uint32_t)getpid()) &&
         PutText(&at, end, "-") && PutHex(&at, end, s_counter.fetch_add(1, std::memory_order_relaxed)) &&
         PutText(&at, end, "-") && PutHex(&at, end, mix & 0xfffffu);
}

// The file a chain of symlinks at path ends in (path itself when it is no
// link) into out. False when a link dangles or loops, or a name does not
// fit. Safe in a signal handler.
static bool FollowLinks(const char *path, char *out, size_t size) {
  size_t len = strlen(path);
  if (!len || len >= size) return false;
  memcpy(out, path, len + 1);
  // The hop limit is what ends a loop of links.
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(out, &st) != 0) return hops == 0;  // a new file, unless a link named it
    if (!S_ISLNK(st.st_mode)) return true;
    char target[kAtomicFilePathMax];
    // readlink writes no NUL, so one byte is kept free for it.
    ssize_t n = readlink(out, target, sizeof(target) - 1);
    if (n <= 0) return false;
    target[n] = 0;
    // A relative target is taken from the link's folder.
    const char *slash = strrchr(out, '/');
    // For a link /a/b/link to c/d the first five characters, "/a/b/", are kept and the result is
    // /a/b/c/d. An absolute target replaces the whole name.
    size_t keep = target[0] == '/' || !slash ? 0 : (size_t)(slash - out) + 1;
    if (keep + (size_t)n >= size) return false;
    memcpy(out + keep, target, (size_t)n + 1);
  }
  return false;
}

// Skips a group of 1 to 8 hexadecimal digits at *p; its value, or -1 when
// there is none.
static long HexGroup(const char **p) {
  long v = 0;
  int n = 0;
  for (; n < 8 && isxdigit((unsigned char)**p); n++, (*p)++)
    v = v * 16 + (isdigit((unsigned char)**p) ? **p - '0' : (tolower((unsigned char)**p) - 'a' + 10));
  return n ? v : -1;
}

long atomic_file_temp_pid(const char *name, const char *base) {
  if (!name || !base) return 0;
  const size_t n = strlen(base);
  if (!n || strncmp(name, base, n) != 0 || strncmp(name + n, ".tmp-", 5) != 0) return 0;
  const char *p = name + n + 5;
  const long pid = HexGroup(&p);
  // The groups are consumed in order, and the final *p test refuses anything after the third. With
  // base "save.dat", the name "save.dat.tmp-1f4-0-3c" gives pid 500, while "save.dat.tmp-1f4"
  // gives 0.
  if (pid <= 0 || *p++ != '-' || HexGroup(&p) < 0 || *p++ != '-' || HexGroup(&p) < 0 || *p) return 0;
  return pid;
}

// Removes the temporary files a writer of the same target left behind when
// its process died part-way; those of live processes are theirs.
static void RemoveOrphans(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  char dir[kAtomicFilePathMax];
  if (!slash) {
    strcpy(dir, ".");
  } else {
    // For a file directly under the root the slash itself is the folder.
    size_t n = slash == path ? 1 : (size_t)(slash - path);
    memcpy(dir, path, n);
    dir[n] = 0;
  }
  DIR *d = opendir(dir);
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    const long pid = atomic_file_temp_pid(e->d_name, base);
    // Files with this process's own pid may belong to a write in progress on another thread.
    if (pid == 0 || pid == (long)getpid()) continue;
    // Signal 0 delivers nothing and just tests whether the process exists. ESRCH alone proves it
    // gone; a refusal such as EPERM means it is alive under another user.
    if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
    char orphan[2 * kAtomicFilePathMax];
    snprintf(orphan, sizeof(orphan), "%s/%s", dir, e->d_name);
    unlink(orphan);
  }
  closedir(d);
}

// The temporary file's descriptor, or -1 with nothing left behind. A symlink
// stays a symlink: its target is what gets replaced.
static int BeginFd(AtomicFile *af, const char *path, unsigned mode, bool sweep) {
  af->file = nullptr;
  af->fd = -1;
  af->temp[0] = 0;
  af->path[0] = 0;
  if (!path || !FollowLinks(path, af->path, sizeof(af->path))) {
    af->path[0] = 0;
    return -1;
  }
  if (sweep) RemoveOrphans(af->path);
  int fd = -1;
  for (unsigned attempt = 0; attempt < 64 && fd < 0; attempt++) {
    if (!MakeTempName(af, attempt)) break;
    // O_EXCL makes an existing file or link of that name an error instead of opening it. Just that
    // error (EEXIST) is worth another attempt, for which the counter gives a new name.
    fd = open(af->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)(mode & 0777));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    af->temp[0] = 0;
    return -1;
  }
  struct stat st;
  // fchmod ignores the umask, so an existing target's bits come over unchanged. Without a target,
  // or with kAtomicFileExactMode, the bits given to open stay.
  if (!(mode & kAtomicFileExactMode) && stat(af->path, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 07777);
  return fd;
}

int atomic_file_begin(AtomicFile *af, const char *path, unsigned mode) {
  int fd = BeginFd(af, path, mode, true);
  if (fd < 0) return 0;
  af->file = fdopen(fd, "wb");
  // No stream took the descriptor over, so it has to be closed here.
  if (!af->file) {
    close(fd);
    unlink(af->temp);
    af->temp[0] = 0;
    return 0;
  }
  return 1;
}

int atomic_file_begin_raw(AtomicFile *af, const char *path, unsigned mode) {
  // The sweep is off because opendir and readdir are not async-signal-safe.
  af->fd = BeginFd(af, path, mode, false);
  return af->fd >= 0;
}

int atomic_file_sync(AtomicFile *af) {
  bool ok;
  if (af->file) {
    // fflush has to come before fsync, which knows nothing of stdio's buffer. ferror catches a
    // write that failed earlier and was not noticed by the caller.
    ok = fflush(af->file) == 0 && !ferror(af->file);
    if (ok) Step(1);
    ok = ok && fsync(fileno(af->file)) == 0;
    // fclose stands first so that it runs even after a failure; swapping the operands would leak
    // the stream.
    ok = fclose(af->file) == 0 && ok;
    af->file = nullptr;
  } else if (af->fd >= 0) {
    Step(1);
    ok = fsync(af->fd) == 0;
    ok = close(af->fd) == 0 && ok;
    af->fd = -1;
  } else {
    return 0;
  }
  if (!ok) {
    unlink(af->temp);
    af->temp[0] = 0;
    return 0;
  }
  Step(2);
  return 1;
}

int atomic_file_publish(AtomicFile *af) {
  // Refuses a file that is still open, since its content has not been synced, and a write that is
  // already finished.
  if (af->file || af->fd >= 0 || !af->temp[0]) return 0;
  if (rename(af->temp, af->path) != 0) {
    // unlink may change errno, and the caller is promised the reason of the rename.
    int err = errno;
    unlink(af->temp);
    errno = err;
    af->temp[0] = 0;
    return 0;
  }
  af->temp[0] = 0;
  Step(3);
  // The target already holds the new content, so the outcome of the folder sync does not alter the
  // answer.
  atomic_file_sync_folder(af->path);
  Step(4);
  return 1;
}

int atomic_file_commit(AtomicFile *af) { return atomic_file_sync(af) && atomic_file_publish(af); }

void atomic_file_abort(AtomicFile *af) {
  if (af->file) fclose(af->file);
  if (af->fd >= 0) close(af->fd);
  af->file = nullptr;
  af->fd = -1;
  if (af->temp[0]) unlink(af->temp);
  af->temp[0] = 0;
}

int atomic_file_write(const char *path, const void *data, size_t size, unsigned mode) {
  AtomicFile af;
  if (!atomic_file_begin(&af, path, mode)) return 0;
  // With size 0 fwrite is skipped, data is not looked at, and the target becomes an empty file.
  if (size && fwrite(data, 1, size, af.file) != size) {
    atomic_file_abort(&af);
    return 0;
  }
  return atomic_file_commit(&af);
}

int atomic_file_sync_folder(const char *path) {
  if (!path) return 0;
  char dir[kAtomicFilePathMax];
  const char *slash = strrchr(path, '/');
  if (!slash) {
    strcpy(dir, ".");
  } else if (slash == path) {
    strcpy(dir, "/");
  } else {
    size_t n = (size_t)(slash - path);
    if (n >= sizeof(dir)) return 0;
    memcpy(dir, path, n);
    dir[n] = 0;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

static int s_refuse(int *why, int reason) {
  if (why) *why = reason;
  return -1;
}

int atomic_file_open_read(const char *path, uint64_t *size, int *why) {
  if (why) *why = kAtomicFileReadOk;
  if (size) *size = 0;
  if (!path || !*path) return s_refuse(why, kAtomicFileReadMissing);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return s_refuse(why, errno == ENOENT ? kAtomicFileReadMissing : kAtomicFileReadUnopened);
  struct stat st;
  // The type is taken from the open descriptor, not from the path, so what was checked is what
  // gets read even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    close(fd);
    return s_refuse(why, kAtomicFileReadNotRegular);
  }
  // A regular file never waits; reads on it block as usual from here.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (size) *size = (uint64_t)st.st_size;
  return fd;
}

int atomic_file_open_append(const char *path, unsigned mode, int *why) {
  if (why) *why = kAtomicFileReadOk;
  if (!path || !*path) return s_refuse(why, kAtomicFileReadMissing);
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // What stands at path is opened as it is; a missing file is made here,
  // never where a dangling link points (O_EXCL refuses any link).
  int fd = -1;
  // The second round is for a file that another process makes between the two opens: the creation
  // fails with EEXIST and the plain open then finds it. A dangling link fails both rounds and ends
  // with EEXIST, reported as kAtomicFileReadUnopened.
  for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
    fd = open(path, flags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open(path, flags | O_CREAT | O_EXCL, (mode_t)(mode & 0777));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // ENXIO: a FIFO without a reader, a socket; EISDIR: a folder.
    if (errno == ENXIO || errno == EISDIR) return s_refuse(why, kAtomicFileReadNotRegular);
    return s_refuse(why, errno == ENOENT ? kAtomicFileReadMissing : kAtomicFileReadUnopened);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return s_refuse(why, kAtomicFileReadNotRegular);
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

FILE *atomic_file_fopen_read(const char *path, int *why) {
  int fd = atomic_file_open_read(path, nullptr, why);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    if (why) *why = kAtomicFileReadNoMemory;
  }
  return f;
}

const char *atomic_file_read_refusal(int why) {
  switch (why) {
    case kAtomicFileReadNotRegular: return "it is not a regular file.";
    case kAtomicFileReadMissing:
    case kAtomicFileReadUnopened: return "it cannot be opened for reading.";
    case kAtomicFileReadTooLarge: return "it is too large.";
    case kAtomicFileReadNoMemory: return "there is not enough memory to read it.";
    default: return "it cannot be read.";
  }
}

size_t atomic_file_read_fd(int fd, void *buf, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd, static_cast<char *>(buf) + got, count - got);
    // A signal before any byte arrived is no error; a short read just goes round again for the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  return got;
}

char *atomic_file_read_whole(const char *path, uint64_t limit, size_t *size, int *why) {
  if (size) *size = 0;
  uint64_t length = 0;
  int fd = atomic_file_open_read(path, &length, why);
  if (fd < 0) return nullptr;
  int reason = kAtomicFileReadOk;
  char *buf = nullptr;
  // The SIZE_MAX test keeps length + 1, the room for the NUL, from wrapping to 0.
  if (length > limit || length >= SIZE_MAX) {
    reason = kAtomicFileReadTooLarge;
    if (size) *size = length < SIZE_MAX ? (size_t)length : SIZE_MAX;
  } else if (!(buf = static_cast<char *>(malloc((size_t)length + 1)))) {
    reason = kAtomicFileReadNoMemory;
  } else if (atomic_file_read_fd(fd, buf, (size_t)length) != length) {
    // Fewer bytes than fstat reported: the file shrank or a read failed. Bytes added after the
    // open are not read.
    reason = kAtomicFileReadFailed;
    free(buf);
    buf = nullptr;
  } else {
    buf[length] = 0;
    if (size) *size = (size_t)length;
  }
  close(fd);
  if (why) *why = reason;
  return buf;
}
