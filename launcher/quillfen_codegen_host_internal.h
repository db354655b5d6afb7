// The rebuild host's shared state and helpers, for its own source files.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "launcher/quillfen_codegen_host.h"

// One instance per process. Configuration writes the paths on the main
// thread before the launcher opens; the jobs only read them afterwards. The
// tool fields (toolchain_root, cmake, python, child_path) change on the job
// thread and the drawing thread, always under tools_lock.
struct CodegenHost {
  CodegenHostConfig cfg;
  bool ready = false;  // the project tree and the generator script were found
  char project_root[1024];
  char cli_path[1100];
  char build_dir[1100];
  char exe_path[1100];
  char display[128];
  char cfg_dir[256];
  char out_dir[256];
  bool has_funcs_h;
  char funcs_h[256];
  char cmake_target[256];
  int cfg_roots;
  char exe_dir[1100];  // the running program's folder; empty when unknown

  pthread_mutex_t tools_lock = PTHREAD_MUTEX_INITIALIZER;
  CodegenTools tools;
};
extern CodegenHost g_codegen_host;

// Joins with "/" unless left is empty or ends in a separator; false (out
// empty) when the result is empty or does not fit.
bool join_path(char *out, size_t size, const char *left, const char *right);
bool codegen_is_file(const char *path);
bool codegen_is_dir(const char *path);
// True when neither the file nor any folder above it can be changed by
// another user: each is owned by root or by us, and writable by others (or
// by a group other than ours or root's) only when it is a sticky folder.
bool codegen_path_trusted(const char *path);
// Makes a folder and its parents (mode 0755); true when it is a folder
// (errno set otherwise).
bool codegen_mkdirs(const char *path);
// Removes a folder tree without following links; nothing for a non-folder.
void rmtree_path(const char *path);
// Copies text into out, cut to fit; out is always terminated.
void codegen_copy(char *out, size_t size, const char *text);

// The game's own version ("dev" when it names none).
const char *codegen_own_version(void);
// The first line of the rebuilt program's version file, without CR and LF;
// empty when there is none.
void codegen_read_build_version(char *out, size_t size);

// True for a plain http address of this machine (127.0.0.0/8, localhost,
// [::1]) with no user part; every other address is fetched over https.
bool codegen_loopback_http(const char *url);

// Looks name up on a PATH value: the first executable regular file, into out.
bool codegen_find_on_path(const char *path_value, const char *name, char *out, size_t size);
// Runs argv directly (searched on the children's PATH) with the children's
// environment, stdout and stderr discarded. Exit status, 1 when killed, -1
// when it could not start.
int codegen_run_quiet(const char *const *argv);
// Lets children start again after quillfen_codegen_host_cancel_jobs.
void codegen_jobs_allow(void);
