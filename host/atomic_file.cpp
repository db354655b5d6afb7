#include "host/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>

static AtomicFileStepHook *s_step_hook;
static std::atomic<uint32_t> s_counter;

void atomic_file_set_step_hook(AtomicFileStepHook *hook) { s_step_hook = hook; }

static void Step(int step) {
  if (s_step_hook) s_step_hook(step);
}

// A name no other writer (thread or process) picks: pid, a counter and the clock.
static bool MakeTempName(AtomicFile *af, unsigned attempt) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint32_t mix = (uint32_t)ts.tv_nsec ^ (uint32_t)ts.tv_sec * 2654435761u ^ attempt * 40503u;
  int n = snprintf(af->temp, sizeof(af->temp), "%s.tmp-%x-%x-%x", af->path, (unsigned)getpid(),
                   (unsigned)s_counter.fetch_add(1, std::memory_order_relaxed), mix & 0xfffffu);
  return n > 0 && (size_t)n < sizeof(af->temp);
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
    size_t n = slash == path ? 1 : (size_t)(slash - path);
    memcpy(dir, path, n);
    dir[n] = 0;
  }
  char prefix[kAtomicFilePathMax];
  int plen = snprintf(prefix, sizeof(prefix), "%s.tmp-", base);
  if (plen <= 0 || (size_t)plen >= sizeof(prefix)) return;
  DIR *d = opendir(dir);
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, prefix, (size_t)plen) != 0) continue;
    char *end = nullptr;
    unsigned long pid = strtoul(e->d_name + plen, &end, 16);
    if (end == e->d_name + plen || *end != '-' || pid == 0 || pid == (unsigned long)getpid()) continue;
    if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
    char orphan[2 * kAtomicFilePathMax];
    snprintf(orphan, sizeof(orphan), "%s/%s", dir, e->d_name);
    unlink(orphan);
  }
  closedir(d);
}

int atomic_file_begin(AtomicFile *af, const char *path, unsigned mode) {
  af->file = nullptr;
  af->temp[0] = 0;
  af->path[0] = 0;
  size_t len = path ? strlen(path) : 0;
  if (!len || len >= sizeof(af->path)) return 0;
  // A symlink stays a symlink: its target is what gets replaced.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!realpath(path, resolved) || strlen(resolved) >= sizeof(af->path)) return 0;
    strcpy(af->path, resolved);
  } else {
    memcpy(af->path, path, len + 1);
  }
  RemoveOrphans(af->path);
  int fd = -1;
  for (unsigned attempt = 0; attempt < 64 && fd < 0; attempt++) {
    if (!MakeTempName(af, attempt)) return 0;
    fd = open(af->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)(mode & 0777));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    af->temp[0] = 0;
    return 0;
  }
  if (!(mode & kAtomicFileExactMode) && stat(af->path, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 07777);
  af->file = fdopen(fd, "wb");
  if (!af->file) {
    close(fd);
    unlink(af->temp);
    af->temp[0] = 0;
    return 0;
  }
  return 1;
}

int atomic_file_sync(AtomicFile *af) {
  if (!af->file) return 0;
  bool ok = fflush(af->file) == 0 && !ferror(af->file);
  if (ok) Step(1);
  ok = ok && fsync(fileno(af->file)) == 0;
  ok = fclose(af->file) == 0 && ok;
  af->file = nullptr;
  if (!ok) {
    unlink(af->temp);
    af->temp[0] = 0;
    return 0;
  }
  Step(2);
  return 1;
}

int atomic_file_publish(AtomicFile *af) {
  if (af->file || !af->temp[0]) return 0;
  if (rename(af->temp, af->path) != 0) {
    int err = errno;
    unlink(af->temp);
    errno = err;
    af->temp[0] = 0;
    return 0;
  }
  af->temp[0] = 0;
  Step(3);
  atomic_file_sync_folder(af->path);
  Step(4);
  return 1;
}

int atomic_file_commit(AtomicFile *af) { return atomic_file_sync(af) && atomic_file_publish(af); }

void atomic_file_abort(AtomicFile *af) {
  if (af->file) fclose(af->file);
  af->file = nullptr;
  if (af->temp[0]) unlink(af->temp);
  af->temp[0] = 0;
}

int atomic_file_write(const char *path, const void *data, size_t size, unsigned mode) {
  AtomicFile af;
  if (!atomic_file_begin(&af, path, mode)) return 0;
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
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    close(fd);
    return s_refuse(why, kAtomicFileReadNotRegular);
  }
  if (size) *size = (uint64_t)st.st_size;
  return fd;
}

size_t atomic_file_read_fd(int fd, void *buf, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd, static_cast<char *>(buf) + got, count - got);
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
  if (length > limit || length >= SIZE_MAX) {
    reason = kAtomicFileReadTooLarge;
    if (size) *size = length < SIZE_MAX ? (size_t)length : SIZE_MAX;
  } else if (!(buf = static_cast<char *>(malloc((size_t)length + 1)))) {
    reason = kAtomicFileReadNoMemory;
  } else if (atomic_file_read_fd(fd, buf, (size_t)length) != length) {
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
