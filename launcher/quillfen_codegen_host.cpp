/*
 * Finds the project tree around a setup program, fills the launcher's descriptor with the jobs
 * that generate and build the game, and replaces itself with the built program when that is
 * current. What it finds goes into one global record, cleared and refilled in a fixed order: texts
 * and defaults, program folder, project root, script, tools, build folder, program path. Later
 * steps build on earlier ones, so a missing root ends the work early. Checks on ownership, version
 * and file time choose between starting the built program and leaving a note for the wizard. A
 * separate exit path records the ROM's location beside the program the launcher names and executes
 * that program.
 */
#include "launcher/quillfen_codegen_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "host/host_descriptor.h"
#include "host/host_paths.h"
#include "host/host_startup.h"
#include "launcher/quillfen_codegen_host_internal.h"
#include "runtime/program_form.h"

extern char **environ;

CodegenHost g_codegen_host;

// Either of the first two switches stops the hand-off. HandoffEnvironment sets the second for the
// program it starts, so that program does not hand over in turn.
static EnvSwitch s_no_handoff{"QUILLFEN_NO_HANDOFF"};
static EnvSwitch s_setup_handoff{"QUILLFEN_SETUP_HANDOFF"};
static EnvSwitch s_no_auto_rebuild{"QUILLFEN_NO_AUTO_REBUILD"};

// An empty text counts as not given, so a blank environment name or config field falls back just
// as a null one does.
static const char *Or(const char *text, const char *fallback) { return text && *text ? text : fallback; }
static bool IsSep(char c) { return c == '/' || c == '\\'; }

// Cuts to size - 1 characters and terminates the result: "hello" into 4 bytes gives "hel". A null
// text gives an empty string, and memmove allows text to lie inside out.
void codegen_copy(char *out, size_t size, const char *text) {
  if (!out || !size) return;
  size_t n = text ? strnlen(text, size - 1) : 0;
  memmove(out, text ? text : "", n);
  out[n] = 0;
}

// Adds a separator only where left is non-empty and lacks one: "a" and "a/" joined with "b" both
// give "a/b". A result that does not fit is emptied and reported as false, because a cut path
// could name some other file. Two empty parts also give false.
bool join_path(char *out, size_t size, const char *left, const char *right) {
  if (!out || !size) return false;
  left = left ? left : "";
  right = right ? right : "";
  size_t n = strlen(left);
  const char *sep = n && !IsSep(left[n - 1]) ? "/" : "";
  int len = snprintf(out, size, "%s%s%s", left, sep, right);
  if (len <= 0 || (size_t)len >= size) {
    out[0] = 0;
    return false;
  }
  return true;
}

// stat follows symbolic links, so a link to a regular file counts as a file.
bool codegen_is_file(const char *path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool codegen_is_dir(const char *path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Passes an entry owned by root or the effective user that nobody else can write to; group write
// is accepted for root's group or the effective one. The sticky exception is for folders alone: a
// root-owned folder of mode 1777 passes, a file of mode 0666 does not.
static bool StatTrusted(const struct stat &st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  bool others = st.st_mode & S_IWOTH;
  bool group = (st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != getegid();
  if (!others && !group) return true;
  // Others may add names to a sticky folder but not replace ours.
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

// Resolves links first, then tests the target and its parent folders up to the root, because
// whoever can write to a parent can swap what lies below it. For "/a/b" the buffer is cut in place
// to "/a" and then "/". A path that cannot be resolved gives false.
bool codegen_path_trusted(const char *path) {
  char *real = path && *path ? realpath(path, nullptr) : nullptr;
  if (!real) return false;
  bool ok = true;
  for (size_t n = strlen(real); ok;) {
    struct stat st;
    ok = stat(real, &st) == 0 && StatTrusted(st);
    if (n <= 1) break;
    while (n > 1 && real[n - 1] != '/') n--;
    if (n > 1) n--;  // drop the separator too, except the root's
    real[n] = 0;
  }
  free(real);
  return ok;
}

// ---- Project root

// The parent folder: trailing separators, the last component and the
// separators before it dropped; "/" above a top-level folder, "." above a
// single relative component.
static void ParentOf(const char *path, char *out, size_t size) {
  // "/a/b/" shrinks from 5 to 4 to 3 to 2 characters and gives "/a"; "a" shrinks to nothing and
  // gives ".".
  size_t n = strlen(path);
  while (n > 1 && IsSep(path[n - 1])) n--;
  while (n > 0 && !IsSep(path[n - 1])) n--;
  bool absolute = IsSep(path[0]);
  while (n > 1 && IsSep(path[n - 1])) n--;
  if (n == 0) {
    codegen_copy(out, size, ".");
    return;
  }
  if (n == 1 && absolute) {
    codegen_copy(out, size, "/");
    return;
  }
  snprintf(out, size, "%.*s", (int)n, path);
}

// Both markers are files under path and nobody else can change the script.
static bool looks_like_project_root(const char *path) {
  const CodegenHostConfig &c = g_codegen_host.cfg;
  char script[1100], marker[1100];
  return join_path(script, sizeof(script), path, Or(c.cli_script, "quillfen/quillfen_cli.py")) &&
         join_path(marker, sizeof(marker), path, Or(c.marker_cfg, "recomp/bank00.cfg")) &&
         codegen_is_file(script) && codegen_is_file(marker) && codegen_path_trusted(script);
}

// A root named in the environment wins if it passes the marker test; otherwise the search goes on
// without a message. Each start is tested together with up to seven of its parents, so a program
// in /p/build/bin finds a project at /p on the third try. exe_dir has to be set beforehand.
static bool discover_project_root(void) {
  CodegenHost &h = g_codegen_host;
  h.project_root[0] = 0;
  const char *named = getenv(Or(h.cfg.root_env, "QUILLFEN_PROJECT_ROOT"));
  if (named && *named && strlen(named) < sizeof(h.project_root) && looks_like_project_root(named)) {
    codegen_copy(h.project_root, sizeof(h.project_root), named);
    return true;
  }
  // The program's own folder first: a working folder is wherever the player
  // happened to start the program.
  char starts[2][1100] = {};
  int count = 0;
  if (h.exe_dir[0]) codegen_copy(starts[count++], sizeof(starts[0]), h.exe_dir);
  char cwd[1024];
  if (getcwd(cwd, sizeof(cwd)) && cwd[0]) codegen_copy(starts[count++], sizeof(starts[0]), cwd);
  for (int s = 0; s < count; s++) {
    char dir[1024];
    // A start too long for dir is skipped, since a cut path would send the search through other
    // folders.
    if (strlen(starts[s]) >= sizeof(dir)) continue;
    codegen_copy(dir, sizeof(dir), starts[s]);
    for (int depth = 0; depth < 8; depth++) {
      if (looks_like_project_root(dir)) {
        codegen_copy(h.project_root, sizeof(h.project_root), dir);
        return true;
      }
      char parent[1100];
      ParentOf(dir, parent, sizeof(parent));
      // ParentOf maps "/" to "/" and "." to ".", so an unchanged name means the top was reached.
      if (strcmp(parent, dir) == 0 || strlen(parent) >= sizeof(dir)) break;
      codegen_copy(dir, sizeof(dir), parent);
    }
  }
  return false;
}

// True when the file at path was changed later, in whole seconds, than the
// rebuilt program.
static bool file_is_newer(const char *path) {
  struct stat a, b;
  // If either file cannot be examined, the answer is "not newer".
  if (stat(path, &a) != 0 || stat(g_codegen_host.exe_path, &b) != 0) return false;
  return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
}

// ---- Hand-off

const char *codegen_own_version(void) {
  const SnesDesktopDescriptor *game = g_host_startup.game;
  return game && game->version && *game->version ? game->version : "dev";
}

// Takes the first line of the stamp file, up to 127 bytes, and strips trailing carriage returns,
// so "1.4\r\n" reads as "1.4". out stays empty when the file is absent or its path does not fit;
// MaybeHandOff then compares file times instead.
void codegen_read_build_version(char *out, size_t size) {
  CodegenHost &h = g_codegen_host;
  out[0] = 0;
  char name[320], path[1400];
  snprintf(name, 300, "%s.build-version", Or(h.cfg.exe_name, ""));
  if (!join_path(path, sizeof(path), h.build_dir, name)) return;
  int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return;
  char line[128];
  size_t n = atomic_file_read_fd(fd, line, sizeof(line) - 1);
  close(fd);
  line[n] = 0;
  line[strcspn(line, "\n")] = 0;
  size_t len = strlen(line);
  while (len && line[len - 1] == '\r') line[--len] = 0;
  codegen_copy(out, size, line);
}

// The program's environment with QUILLFEN_SETUP_HANDOFF=1, for the program
// started in its place.
static std::vector<char *> HandoffEnvironment(void) {
  // Static because the returned vector keeps a pointer to it, and writable because execve takes
  // plain char pointers.
  static char kMark[] = "QUILLFEN_SETUP_HANDOFF=1";
  std::vector<char *> env;
  // An inherited setting is left out, since getenv would find the earlier of two entries; 23 is
  // the length of the name with its equals sign.
  for (char **e = environ; e && *e; e++)
    if (strncmp(*e, "QUILLFEN_SETUP_HANDOFF=", 23) != 0) env.push_back(*e);
  env.push_back(kMark);
  env.push_back(nullptr);
  return env;
}

// Comes back only when execve failed; on success the new program has taken over this process.
static void HandOff(void) {
  CodegenHost &h = g_codegen_host;
  fprintf(stderr, "quillfen-codegen: this is the setup build; the rebuilt game is %s \xE2\x80\x94 starting it instead\n",
          h.exe_path);
  // execve discards whatever is still in the stdio buffers.
  fflush(nullptr);
  // An open handle on the current folder allows the return after a failed start; O_CLOEXEC closes
  // it when the start succeeds.
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h.project_root[0] && chdir(h.project_root) != 0) {
    // Start it from where we are.
  }
  std::vector<char *> env = HandoffEnvironment();
  char *argv[] = {h.exe_path, (char *)"--launcher", nullptr};
  execve(h.exe_path, argv, env.data());
  // fchdir and close may overwrite errno, so execve's cause is kept aside for perror.
  int err = errno;
  if (here >= 0) {
    if (fchdir(here) != 0) {
      // The working folder stays the project root.
    }
    close(here);
  }
  errno = err;
  perror("quillfen-codegen: could not start the rebuilt game");
}

// Why the wizard opened instead of the rebuilt game, for the wizard to show.
static char s_setup_note[512];

__attribute__((format(printf, 1, 2))) static void SetupNote(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(s_setup_note, sizeof(s_setup_note), format, args);
  va_end(args);
}

// Step 8: hands over to the rebuilt program when it is up to date. A rebuild
// that did not finish (its failure marker is there) leaves a program that is
// not the one the player asked for: the wizard opens instead.
static void MaybeHandOff(bool rebuild_failed) {
  CodegenHost &h = g_codegen_host;
  // The switches return without a note; so does the check further down that this program is itself
  // the built one.
  if (env_switch_flag(&s_no_handoff, false) || env_switch_flag(&s_setup_handoff, false)) return;
  if (rebuild_failed) {
    SetupNote("The last Generate & rebuild did not finish, so the game in %s is not started. Run Generate & "
              "rebuild again.",
              h.build_dir);
    fprintf(stderr, "quillfen-codegen: the last rebuild did not finish (quillfen_rebuild_failed.txt in %s)\n",
            h.build_dir);
    return;
  }
  if (!codegen_is_file(h.exe_path)) {
    SetupNote("There is no rebuilt game at %s yet. Choose your ROM and run Generate & rebuild.", h.exe_path);
    return;
  }
  char self[1100];
  bool self_known = quillfen_exe_path(self, sizeof(self)) && self[0];
  // Starting the same path again would just run this program once more.
  if (self_known && strcmp(self, h.exe_path) == 0) return;
  if (!codegen_path_trusted(h.exe_path)) {
    fprintf(stderr, "quillfen-codegen: %s can be changed by another user; not starting it\n", h.exe_path);
    SetupNote("The rebuilt game at %s can be changed by another user, so it is not started.", h.exe_path);
    return;
  }
  char version[128];
  codegen_read_build_version(version, sizeof(version));
  // A real version stamp decides alone, and any difference blocks the start: 1.4 against 1.5 asks
  // for a rebuild, while equal versions pass even if this program's file is newer. File times
  // count only when the stamp is missing or "dev".
  if (version[0] && strcmp(version, "dev") != 0) {
    if (strcmp(version, codegen_own_version()) != 0) {
      fprintf(stderr,
              "quillfen-codegen: the rebuilt game is version %s, this setup is %s \xE2\x80\x94 rebuild before "
              "playing\n",
              version, codegen_own_version());
      SetupNote("The rebuilt game is version %s and this setup is %s: it needs Generate & rebuild before playing.",
                version, codegen_own_version());
      return;
    }
  } else if (self_known && file_is_newer(self)) {
    fprintf(stderr,
            "quillfen-codegen: %s is newer than the rebuilt game in build/ \xE2\x80\x94 rebuild before playing, or "
            "the update does nothing\n",
            self);
    SetupNote("This setup program is newer than the rebuilt game: it needs Generate & rebuild before playing.");
    return;
  }
  HandOff();
  // Reached only if the start failed, so the note gives the reason.
  SetupNote("The rebuilt game at %s could not be started: %s.", h.exe_path, strerror(errno));
}

// ---- Configuration

// Forgets every configured path and tool.
static void ResetHost(void) {
  CodegenHost &h = g_codegen_host;
  // The tools are shared under this lock, so they are cleared under it; the other fields are reset
  // without it.
  pthread_mutex_lock(&h.tools_lock);
  h.tools = CodegenTools{};
  pthread_mutex_unlock(&h.tools_lock);
  h.cfg = CodegenHostConfig{};
  h.ready = false;
  h.project_root[0] = h.cli_path[0] = h.build_dir[0] = h.exe_path[0] = h.display[0] = 0;
  h.cfg_dir[0] = h.out_dir[0] = h.funcs_h[0] = h.cmake_target[0] = h.exe_dir[0] = 0;
  h.has_funcs_h = false;
  h.cfg_roots = 0;
  // Cancelling jobs blocks further children until the host is configured again, and this call
  // lifts that block.
  codegen_jobs_allow();
}

void quillfen_codegen_host_reset_for_test(void) { ResetHost(); }

// These two texts have no default; the other fields may be null.
static bool ConfigUsable(const CodegenHostConfig *c) {
  return c && c->cmake_target && *c->cmake_target && c->exe_name && *c->exe_name;
}

// The descriptor is first written after the root and the script are found, so a return of 0 leaves
// it untouched. With a root but no usable build folder it still returns 1, offering generation
// alone.
int quillfen_codegen_host_apply(RecompLauncherCDescriptor *d, const CodegenHostConfig *c) {
  if (!d || !ConfigUsable(c)) return 0;
  // A rebuilt program is the game itself: no setup, no hand-off, no rebuild.
  if (quillfen_program_is_rebuilt()) return 0;
  CodegenHost &h = g_codegen_host;
  ResetHost();
  // Has to follow ResetHost, which clears cfg. The copy is shallow: the caller's texts must stay
  // alive, because later calls such as codegen_read_build_version read them through cfg.
  h.cfg = *c;
  codegen_copy(h.display, sizeof(h.display), Or(c->display_name, "Game"));
  codegen_copy(h.cfg_dir, sizeof(h.cfg_dir), Or(c->cfg_dir, "recomp"));
  codegen_copy(h.out_dir, sizeof(h.out_dir), Or(c->out_dir, "src/gen"));
  // Or cannot be used here, because null and empty differ: null selects the default file, empty
  // means there is none.
  h.has_funcs_h = !c->funcs_h || *c->funcs_h;
  codegen_copy(h.funcs_h, sizeof(h.funcs_h), c->funcs_h ? c->funcs_h : "recomp/funcs.h");
  codegen_copy(h.cmake_target, sizeof(h.cmake_target), c->cmake_target);
  h.cfg_roots = c->cfg_roots != 0;
  char dir[1100];
  // Set before discover_project_root, which climbs from this folder first; left empty, the search
  // begins at the working folder.
  if (quillfen_exe_dir_path(".", dir, sizeof(dir)) && normalise_path(dir, h.exe_dir, sizeof(h.exe_dir)) != 1)
    h.exe_dir[0] = 0;

  if (!discover_project_root()) return 0;
  if (!join_path(h.cli_path, sizeof(h.cli_path), h.project_root, Or(c->cli_script, "quillfen/quillfen_cli.py")) ||
      !codegen_is_file(h.cli_path))
    return 0;

  char scratch[128];
  // The result is not checked: missing tools do not stop the setup, as the toolchain callbacks
  // installed below can supply them.
  resolve_tools(scratch, sizeof(scratch));
  h.ready = true;
  d->setup_offered = 1;
  d->toolchain_step = 1;
  d->toolchain_ready_cb = host_toolchain_is_ready;
  d->toolchain_ensure_cb = host_ensure_toolchain_with_progress;
  d->toolchain_update_cb = host_toolchain_update_available;
  d->generate_cb = host_prepare_generate;
  d->job_cancel_cb = quillfen_codegen_host_cancel_jobs;
  d->generate_offered = 1;
  d->generate_button_label = "Generate C sources & rebuild";
  d->prepare_status_text = "Generating sources\xE2\x80\xA6";
  d->prepare_done_text = "Sources ready \xE2\x80\x94 building\xE2\x80\xA6";

  const char *build_env = getenv(Or(c->build_env, "QUILLFEN_BUILD_DIR"));
  // A folder named in the environment is used whole or refused: an overlong value makes build_ok
  // false. The comma expression turns the copy, which returns nothing, into a true result.
  bool build_ok = build_env && *build_env
                      ? (strlen(build_env) < sizeof(h.build_dir) &&
                         (codegen_copy(h.build_dir, sizeof(h.build_dir), build_env), true))
                      : join_path(h.build_dir, sizeof(h.build_dir), h.project_root, Or(c->build_dir_name, "build"));
  char exe_name[300];
  snprintf(exe_name, sizeof(exe_name), "%s", c->exe_name);
  build_ok = build_ok && join_path(h.exe_path, sizeof(h.exe_path), h.build_dir, exe_name);
  // Both paths are emptied together, and rebuild_cb is not set, so the launcher is given
  // generation with a text about building by hand.
  if (!build_ok) {
    h.build_dir[0] = h.exe_path[0] = 0;
    d->setup_button_label = "Generate sources\xE2\x80\xA6";
    d->setup_button_help = Or(c->generate_tooltip,
                              "Regenerates sources with the local quillfen SDK. CMake/build dir not found \xE2\x80\x94 "
                              "rebuild manually with cmake --build, then relaunch.");
    d->prepare_done_text = "Sources generated. Rebuild manually, then relaunch.";
  } else {
    d->setup_button_label = "Generate & rebuild\xE2\x80\xA6";
    d->setup_button_help = Or(c->rebuild_tooltip,
                              "Regenerates sources with the local quillfen SDK, then runs cmake --build and restarts "
                              "into the new binary. You must legally own this ROM.");
    d->rebuild_cb = host_rebuild_game;
    d->rebuild_status_text = "Building game\xE2\x80\xA6";
    d->rebuild_done_text = "Build complete \xE2\x80\x94 restarting\xE2\x80\xA6";
    d->chain_rebuild = 1;
    d->relaunch_after_build = 1;
  }
  d->setup_required = 1;
  d->build_at_finish = 1;
  if (!build_ok) return 1;

  char marker[1100];
  bool failed = join_path(marker, sizeof(marker), h.build_dir, "quillfen_rebuild_failed.txt") &&
                codegen_is_file(marker);
  // The buffer is static and would otherwise still hold the text of an earlier configuration.
  s_setup_note[0] = 0;
  MaybeHandOff(failed);
  d->setup_note = s_setup_note;
  // Getting here means no other program took over. A built program is then queued for rebuilding,
  // except after a failed rebuild, which would otherwise be repeated at each start.
  if (codegen_is_file(h.exe_path) && !failed && !env_switch_flag(&s_no_auto_rebuild, false)) {
    d->auto_rebuild = 1;
    fprintf(stderr, "quillfen-codegen: the rebuilt game is out of date; Generate & rebuild starts automatically\n");
  }
  quillfen_toolchain_start_update_check();
  return 1;
}

void quillfen_codegen_host_autowire(RecompLauncherCDescriptor *d, const char *display_name) {
  if (!d) return;
  // The name and the config are static because the host keeps pointers to the texts after this
  // call returns.
  static char s_name[256];
  codegen_copy(s_name, sizeof(s_name), "TessalineQuillfen");
  static CodegenHostConfig s_cfg;
  s_cfg = CodegenHostConfig{};
  s_cfg.display_name = display_name;
  s_cfg.cmake_target = s_name;
  s_cfg.exe_name = s_name;
  s_cfg.cfg_roots = 1;
  quillfen_codegen_host_apply(d, &s_cfg);
}

// 0 means the marker exists, but also that the config is unusable or no project root was found. A
// marker path too long to build counts as missing.
int quillfen_codegen_host_sources_missing(const CodegenHostConfig *c) {
  if (!ConfigUsable(c)) return 0;
  CodegenHost &h = g_codegen_host;
  if (!h.ready) {
    // discover_project_root reads its names from h.cfg, so the given config is swapped in for the
    // search and the old one put back. The root it finds stays in h and serves the marker path
    // below.
    CodegenHostConfig saved = h.cfg;
    h.cfg = *c;
    bool found = discover_project_root();
    h.cfg = saved;
    if (!found) return 0;
  }
  char marker[1100];
  if (!join_path(marker, sizeof(marker), h.project_root, Or(c->sources_marker, "src/gen/dispatch_v2.c"))) return 1;
  return codegen_is_file(marker) ? 0 : 1;
}

// The folder part of path, "." when it has none.
static void FolderOf(const char *path, char *out, size_t size) {
  const char *slash = strrchr(path, '/');
  if (!slash) {
    codegen_copy(out, size, ".");
    return;
  }
  // A slash at the very start is kept, so "/game" gives "/" and not an empty text; "/a/game" gives
  // "/a".
  size_t n = slash == path ? 1 : (size_t)(slash - path);
  snprintf(out, size, "%.*s", (int)n, path);
}

// rom.cfg beside the program started next, which reads it from its own
// folder. The portable form is relative to this program's game folder, so it
// is kept only when both programs share a folder; otherwise the path is
// written in absolute form.
static void WriteRomCfgFor(const char *exe, const char *rom_path) {
  char exe_folder[1024], own_folder[1100], own_norm[1024], exe_norm[1024];
  FolderOf(exe, exe_folder, sizeof(exe_folder));
  // If one of the folders cannot be resolved, same is false and the absolute form is written,
  // which does not depend on where the reader sits.
  bool same = quillfen_exe_dir_path(".", own_folder, sizeof(own_folder)) &&
              normalise_path(own_folder, own_norm, sizeof(own_norm)) == 1 &&
              normalise_path(exe_folder, exe_norm, sizeof(exe_norm)) == 1 && strcmp(own_norm, exe_norm) == 0;
  char form[1024];
  bool ok = same ? quillfen_portable_path(rom_path, form, sizeof(form)) : quillfen_abspath(rom_path, form, sizeof(form));
  // When neither form can be made, the path is written as it was given.
  if (!ok) codegen_copy(form, sizeof(form), rom_path);
  char cfg[512];
  if (!join_path(cfg, sizeof(cfg), exe_folder, "rom.cfg")) codegen_copy(cfg, sizeof(cfg), "rom.cfg");
  // form holds at most 1023 characters, so the path and its newline fit.
  char line[1040];
  int n = snprintf(line, sizeof(line), "%s\n", form);
  if (n > 0 && (size_t)n < sizeof(line)) atomic_file_write(cfg, line, (size_t)n, 0644);
}

void quillfen_codegen_host_relaunch_or_exit(const char *rom_path) {
  char exe[512];
  if (!recomp_launcher_relaunch_exe(exe, sizeof(exe))) {
    fprintf(stderr, "quillfen-codegen: relaunch requested but no path\n");
    exit(1);
  }
  // Written before execv, since nothing here runs once the new program has started. Without a ROM
  // path an existing rom.cfg is left alone.
  if (rom_path && *rom_path) WriteRomCfgFor(exe, rom_path);
  fprintf(stderr, "quillfen-codegen: relaunching %s\n", exe);
  fflush(nullptr);
  char *argv[] = {exe, (char *)"--launcher", nullptr};
  // Unlike HandOff, this passes the environment on unchanged and stays in the current folder.
  // execv returns only on failure, which ends the process with status 1.
  execv(exe, argv);
  perror("quillfen-codegen: execv failed");
  exit(1);
}
