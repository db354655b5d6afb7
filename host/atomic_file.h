// Tear-free file writes. The new content goes into a temporary file with a
// unique name in the target's folder; it is synced, renamed over the target,
// and the folder is synced, so the target always holds either its whole old
// content or its whole new content, even across a crash or power loss.
// And the reading side: reads that never wait on what stands at the path.
// Includes nothing of the project, so every layer may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum { kAtomicFilePathMax = 4096 };
// Or'ed into a mode: the new content gets exactly these bits (less the
// umask), never the old file's, so a secret written under 0600 is never
// readable under an older, wider mode, not even for a moment.
enum { kAtomicFileExactMode = 0x10000 };

// One write in progress, on the caller's stack.
struct AtomicFile {
  FILE *file;  // write the new content through this
  int fd;      // or through this, after atomic_file_begin_raw (else -1)
  char path[kAtomicFilePathMax];
  char temp[kAtomicFilePathMax + 16];
};

// Opens a new temporary file beside path (beside its target when path is a
// symlink, which then stays a symlink). A new file gets mode & ~umask; an
// existing target's permission bits are carried over unless the mode holds
// kAtomicFileExactMode. Temporary files that
// writers of the same target left behind when their process died are
// removed. 1 on success; 0 (no file left behind) when path is empty, too
// long or the folder refuses.
int atomic_file_begin(AtomicFile *af, const char *path, unsigned mode);
// The same for a signal handler: only async-signal-safe calls, no stdio and
// no allocation, and no sweep of dead writers' temporary files. The content
// goes to af->fd; atomic_file_commit (or atomic_file_abort) ends the write.
int atomic_file_begin_raw(AtomicFile *af, const char *path, unsigned mode);
// Flushes, syncs and closes the temporary file. 1 on success; on failure the
// temporary file is removed and 0 returned.
int atomic_file_sync(AtomicFile *af);
// Renames the synced temporary file over the target and syncs the folder.
// 1 on success; on failure the temporary file is removed and 0 returned,
// with errno telling why the rename failed.
int atomic_file_publish(AtomicFile *af);
// atomic_file_sync then atomic_file_publish.
int atomic_file_commit(AtomicFile *af);
// Closes and removes the temporary file; the target is untouched.
void atomic_file_abort(AtomicFile *af);
// The whole write in one call: 1 when the target now holds data.
int atomic_file_write(const char *path, const void *data, size_t size, unsigned mode);
// fsyncs the folder holding path; 1 on success.
int atomic_file_sync_folder(const char *path);
// The process id in name when name is one of the temporary files that
// writers of a target whose last path component is base make ("base.tmp-"
// and three groups of hexadecimal digits joined by '-'); 0 otherwise.
long atomic_file_temp_pid(const char *name, const char *base);

// Test seam: called after each step of a write (1 content written and
// flushed, 2 synced and closed, 3 renamed, 4 folder synced).
typedef void AtomicFileStepHook(int step);
void atomic_file_set_step_hook(AtomicFileStepHook *hook);

// ---- Reading
// The path is opened non-blocking and only a regular file is taken, so a
// FIFO or a device standing in its place is refused instead of holding the
// caller. Every file read by name at start or exit goes through here.

// Why a read gave nothing.
enum {
  kAtomicFileReadOk = 0,
  kAtomicFileReadMissing = 1,    // no such file (or no path)
  kAtomicFileReadUnopened = 2,   // there, but it cannot be opened
  kAtomicFileReadNotRegular = 3, // a FIFO, a device, a folder
  kAtomicFileReadTooLarge = 4,   // larger than the limit
  kAtomicFileReadNoMemory = 5,
  kAtomicFileReadFailed = 6,     // a read error, or the file shrank
};

// Descriptor of the regular file at path, open for reading (the caller
// closes it; reads on it block as usual), with its size in *size (when
// asked); -1 with the reason in *why (when asked). Only async-signal-safe
// calls.
int atomic_file_open_read(const char *path, uint64_t *size, int *why);
// The same as a stdio stream ("rb"); null with the reason in *why.
FILE *atomic_file_fopen_read(const char *path, int *why);
// The reason for a refused read as a sentence about the file, e.g. "it is
// not a regular file."; a static text.
const char *atomic_file_read_refusal(int why);
// Reads up to count bytes from fd, going on after signals; the bytes read
// (fewer only at the end of the file or on an error).
size_t atomic_file_read_fd(int fd, void *buf, size_t count);
// Descriptor of the regular file at path, open for appending (the caller
// closes it), made with mode (less the umask) when missing; -1 with the
// reason in *why (when asked): kAtomicFileReadNotRegular for a FIFO, a
// device or a folder, kAtomicFileReadUnopened when it cannot be opened or
// is a link to nothing (no file is made where a dangling link points).
int atomic_file_open_append(const char *path, unsigned mode, int *why);
// The whole regular file at path, of at most limit bytes, in a new buffer
// with a NUL after it (the caller frees it), its size in *size (when asked).
// Null with the reason in *why (when asked); for kAtomicFileReadTooLarge
// *size holds the file's size.
char *atomic_file_read_whole(const char *path, uint64_t limit, size_t *size, int *why);
