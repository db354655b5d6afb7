// Tear-free file writes. The new content goes into a temporary file with a
// unique name in the target's folder; it is synced, renamed over the target,
// and the folder is synced, so the target always holds either its whole old
// content or its whole new content, even across a crash or power loss.
// Includes nothing of the project, so every layer may use it.
#pragma once

#include <cstddef>
#include <cstdio>

enum { kAtomicFilePathMax = 4096 };

// One write in progress, on the caller's stack.
struct AtomicFile {
  FILE *file;  // write the new content through this
  char path[kAtomicFilePathMax];
  char temp[kAtomicFilePathMax + 16];
};

// Opens a new temporary file beside path (beside its target when path is a
// symlink, which then stays a symlink). A new file gets mode & ~umask; an
// existing target's permission bits are carried over. Temporary files that
// writers of the same target left behind when their process died are
// removed. 1 on success; 0 (no file left behind) when path is empty, too
// long or the folder refuses.
int atomic_file_begin(AtomicFile *af, const char *path, unsigned mode);
// Flushes, syncs and closes the temporary file. 1 on success; on failure the
// temporary file is removed and 0 returned.
int atomic_file_sync(AtomicFile *af);
// Renames the synced temporary file over the target and syncs the folder.
// 1 on success; on failure the temporary file is removed and 0 returned.
int atomic_file_publish(AtomicFile *af);
// atomic_file_sync then atomic_file_publish.
int atomic_file_commit(AtomicFile *af);
// Closes and removes the temporary file; the target is untouched.
void atomic_file_abort(AtomicFile *af);
// The whole write in one call: 1 when the target now holds data.
int atomic_file_write(const char *path, const void *data, size_t size, unsigned mode);
// fsyncs the folder holding path; 1 on success.
int atomic_file_sync_folder(const char *path);

// Test seam: called after each step of a write (1 content written and
// flushed, 2 synced and closed, 3 renamed, 4 folder synced).
typedef void AtomicFileStepHook(int step);
void atomic_file_set_step_hook(AtomicFileStepHook *hook);
