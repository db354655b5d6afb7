/*
 * Lets the player choose a file or folder by running zenity or kdialog as a child process and
 * reading the path it prints. The pickers meet in s_pick, which selects the tool, has s_run_zenity
 * or s_run_kdialog build its arguments, and gets the outcome from linux_spawn_capture. That
 * outcome is 1 for a path, 0 for a cancel and -1 for a tool that could not be used, and just the
 * last lets the other tool have a turn. The launcher_pick_ forms then fold 0 and -1 into one
 * "nothing chosen".
 */
#include "launcher/launcher_files.h"

#include <SDL2/SDL_messagebox.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/env_switch.h"
#include "host/message_box.h"

// POSIX leaves this declaration to the program.
extern char **environ;

// The library path the child gets in place of ours. This variable is itself in the list below, so
// the child does not inherit it under this name.
static EnvSwitch s_host_ld_path{"RECOMP_HOST_LD_LIBRARY_PATH"};
static EnvSwitch s_selftest{"RECOMP_UI_PICKER_SELFTEST"};

// Entries a program started from ours must not inherit from a bundled
// program's environment: the bundle's libraries and modules.
static const char *const kBundleEnvPrefixes[] = {
    "LD_LIBRARY_PATH=", "LD_PRELOAD=", "LD_AUDIT=", "GTK_PATH=", "GTK_EXE_PREFIX=", "GTK_DATA_PREFIX=",
    "GTK_IM_MODULE_FILE=", "GDK_PIXBUF_MODULE_FILE=", "GDK_PIXBUF_MODULEDIR=", "GIO_MODULE_DIR=",
    "GSETTINGS_SCHEMA_DIR=", "GST_PLUGIN_SYSTEM_PATH=", "GST_PLUGIN_SYSTEM_PATH_1_0=", "GST_PLUGIN_PATH=",
    "QT_PLUGIN_PATH=", "QML2_IMPORT_PATH=", "QML_IMPORT_PATH=", "FONTCONFIG_FILE=", "FONTCONFIG_PATH=",
    "PYTHONHOME=", "PYTHONPATH=", "PERLLIB=", "PERL5LIB=", "APPDIR=", "APPIMAGE=", "ARGV0=", "OWD=",
    "RECOMP_HOST_LD_LIBRARY_PATH=",
};

enum PickerKind { kPickOpen, kPickFolder, kPickSave };

// Null and "" count the same, so an unset and a blank variable take one path.
static bool Empty(const char *s) { return !s || !*s; }

// Walks PATH itself and accepts a regular file with execute permission, so a directory of the same
// name does not count. PATH unset or empty gives 0.
static int linux_have_cmd(const char *name) {
  const char *path = getenv("PATH");
  if (Empty(path)) return 0;
  // strtok_r writes zeros into its input, and getenv's string belongs to the environment, so a
  // copy is split.
  char dirs[4096];
  snprintf(dirs, sizeof(dirs), "%s", path);
  char *save = nullptr;
  for (char *dir = strtok_r(dirs, ":", &save); dir; dir = strtok_r(nullptr, ":", &save)) {
    char full[512];
    const int n = snprintf(full, sizeof(full), "%s/%s", dir, name);
    // A joined path that was cut could name another file, so that directory is passed over. The
    // longest that is accepted has 511 characters.
    if (n <= 0 || n >= (int)sizeof(full)) continue;
    struct stat st;
    if (stat(full, &st) == 0 && S_ISREG(st.st_mode) && access(full, X_OK) == 0) return 1;
  }
  return 0;
}

// Looks for the words at every position and in any letter case, so "X-KDE" and "plasmawayland"
// both count. XDG_CURRENT_DESKTOP is read when the session variable is unset or empty.
static int linux_desktop_prefers_kdialog() {
  const char *desktop = getenv("XDG_SESSION_DESKTOP");
  if (Empty(desktop)) desktop = getenv("XDG_CURRENT_DESKTOP");
  if (Empty(desktop)) return 0;
  for (const char *word : {"KDE", "plasma", "LXQt"})
    for (const char *p = desktop; *p; p++)
      if (strncasecmp(p, word, strlen(word)) == 0) return 1;
  return 0;
}

// Every prefix ends in "=", so a whole name has to match: "GTK_PATH=/x" gives 1,
// "GTK_PATH_EXTRA=/x" gives 0. entry must not be null.
int launcher_bundle_env_entry(const char *entry) {
  for (const char *prefix : kBundleEnvPrefixes)
    if (strncmp(entry, prefix, strlen(prefix)) == 0) return 1;
  return 0;
}

// The child's environment: ours less the dropped entries, plus the host's
// library path when one is given.
static std::vector<std::string> s_child_environment() {
  std::vector<std::string> env;
  // environ can be null, for instance after clearenv; the list then starts empty.
  for (char **e = environ; e && *e; e++) {
    if (!launcher_bundle_env_entry(*e)) env.emplace_back(*e);
  }
  const char *host_ld = env_switch_text(&s_host_ld_path);
  // Our own LD_LIBRARY_PATH was dropped by the loop, so the child ends up with at most one such
  // entry.
  if (!Empty(host_ld)) env.push_back(std::string("LD_LIBRARY_PATH=") + host_ld);
  return env;
}

// Logs only; the caller returns -1 itself. With detail null or empty the dash before it is left
// out too.
static void s_unusable(const char *tool, const char *reason, const char *detail) {
  fprintf(stderr, "[launcher] file picker: %s %s; falling back to the built-in browser%s%s\n", tool, reason,
          Empty(detail) ? "" : " — ", Empty(detail) ? "" : detail);
}

// Runs argv (the tool found through PATH) and reads the path it prints:
// 1 with the path in out, 0 when the player cancelled, -1 when unusable.
static int linux_spawn_capture(const std::vector<std::string> &args, std::string *out) {
  const char *tool = args.empty() || args[0].empty() ? "(picker)" : args[0].c_str();
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the tool; the copies that dup2 makes on
  // 1 and 2 do not carry the flag and stay open there.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    s_unusable(tool, "could not be piped", strerror(errno));
    return -1;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    s_unusable(tool, "could not be piped", strerror(errno));
    close(out_pipe[0]);
    close(out_pipe[1]);
    return -1;
  }
  // Passes over -1, the mark of a descriptor already closed, so it can run at any point once both
  // pipes exist.
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) close(fd);
  };
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0 || posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1) != 0 ||
      posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2) != 0) {
    s_unusable(tool, "could not be prepared", nullptr);
    close_all();
    return -1;
  }
  std::vector<std::string> env_text;
  std::vector<char *> envp;
  bool cleaned = true;
  // Should building the list throw, the tool is started with our own environment as it stands.
  try {
    env_text = s_child_environment();
    // envp points into env_text, which therefore has to be complete before this loop and must not
    // change until the spawn has returned.
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  } catch (...) {
    cleaned = false;
  }
  // posix_spawnp wants writable char pointers and args is const, so the strings are copied. argv
  // points into argv_text under the same rule as envp.
  std::vector<std::string> argv_text = args;
  std::vector<char *> argv;
  for (std::string &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  char **child_env = cleaned ? envp.data() : environ;
  pid_t pid = -1;
  // Failure comes back as the return value and not through errno, which is why rc goes to strerror
  // below.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), child_env);
  posix_spawn_file_actions_destroy(&fa);
  // Our write ends must close before the reading starts: while one is open in this process, read
  // would not report the end of the pipe and the loop below would hang. Setting them to -1 stops
  // close_all from closing the same numbers twice.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_pipe[1] = err_pipe[1] = -1;
  if (rc != 0) {
    s_unusable(tool, "could not be started", strerror(rc));
    close_all();
    return -1;
  }

  std::string stdout_text, stderr_text;
  // Both pipes are drained side by side. Reading one to its end first could block the tool for
  // good once it had filled the other.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    // No timeout: the wait lasts as long as the dialog is open.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // A closed pipe with nothing left in it may report POLLHUP without POLLIN, so that is read
      // too and yields the 0 that ends it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[1024];
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        fds[i].fd = -1;
        open_count--;
        continue;
      }
      std::string &keep = i == 0 ? stdout_text : stderr_text;
      // Output past the cap is still read and then dropped, so the tool does not stall on a full
      // pipe. With 4000 bytes kept and 1024 just read, 95 more are added.
      const size_t cap = i == 0 ? 4095 : 511;
      if (keep.size() < cap) keep.append(buf, std::min((size_t)n, cap - keep.size()));
    }
  }
  // Matters when poll failed and a read end is still open; after a normal end the four descriptors
  // are already -1.
  close_all();
  int status = 0;
  pid_t waited;
  // Collects the child so that it does not stay behind as a zombie; EINTR just means a signal came
  // first.
  do waited = waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited != pid) {
    s_unusable(tool, "could not be waited on", strerror(errno));
    return -1;
  }
  while (!stderr_text.empty() && strchr(" \t\r\n", stderr_text.back())) stderr_text.pop_back();

  char reason[64];
  if (WIFSIGNALED(status)) {
    snprintf(reason, sizeof(reason), "was killed by signal %d", WTERMSIG(status));
    s_unusable(tool, reason, stderr_text.c_str());
    return -1;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Both tools exit with 1 when the dialog is cancelled. That is an answer and not a failure, so
  // nothing is logged and no other tool is tried.
  if (code == 1) return 0;
  if (code != 0) {
    snprintf(reason, sizeof(reason), "exited %d", code);
    s_unusable(tool, reason, stderr_text.c_str());
    return -1;
  }
  // Takes the first line: "/a/b.cue\n" becomes "/a/b.cue". Without a line end, find_first_of gives
  // npos and the whole text is taken.
  const std::string path = stdout_text.substr(0, stdout_text.find_first_of("\r\n"));
  if (path.empty()) {
    s_unusable(tool, "exited 0 without printing a path", stderr_text.c_str());
    return -1;
  }
  *out = path;
  return 1;
}

// The non-empty patterns joined with blanks (at most 255 characters), or "*".
static std::string s_pattern_text(const char *const *patterns, int count) {
  std::string text;
  for (int i = 0; patterns && i < count; i++) {
    if (Empty(patterns[i])) continue;
    const size_t add = strlen(patterns[i]) + (text.empty() ? 0 : 1);
    // Stops at the first pattern that would not fit, so none is cut in half; shorter ones after it
    // are left out as well.
    if (text.size() + add > 255) break;
    if (!text.empty()) text += ' ';
    text += patterns[i];
  }
  return text.empty() ? "*" : text;
}

static const char *s_default_title(PickerKind kind) {
  return kind == kPickFolder ? "Select folder" : kind == kPickSave ? "Save file" : "Select file";
}

// Zenity takes the name before the patterns, as in "Discs | *.cue *.bin". A folder dialog gets no
// filter.
static int s_run_zenity(PickerKind kind, const char *title, const std::string &patterns, bool no_patterns,
                        const char *filter_name, std::string *out) {
  char title_arg[640], filter_arg[640];
  snprintf(title_arg, sizeof(title_arg), "--title=%s", title);
  if (Empty(filter_name))
    snprintf(filter_arg, sizeof(filter_arg), "--file-filter=%s", patterns.c_str());
  else
    snprintf(filter_arg, sizeof(filter_arg), "--file-filter=%s | %s", filter_name, patterns.c_str());
  std::vector<std::string> args = {"zenity", "--file-selection"};
  if (kind == kPickFolder) {
    args.insert(args.end(), {"--directory", title_arg});
  } else {
    if (kind == kPickSave) args.insert(args.end(), {"--save", "--confirm-overwrite"});
    args.insert(args.end(), {title_arg, filter_arg});
    if (no_patterns) args.emplace_back("--file-filter=All files | *");
  }
  return linux_spawn_capture(args, out);
}

// Kdialog wants the reverse order, "*.cue *.bin | Discs". The "." is the folder the dialog starts
// in.
static int s_run_kdialog(PickerKind kind, const char *title, const std::string &patterns, const char *filter_name,
                         std::string *out) {
  char title_arg[512], filter_arg[640];
  snprintf(title_arg, sizeof(title_arg), "%s", title);
  if (Empty(filter_name))
    snprintf(filter_arg, sizeof(filter_arg), "%s", patterns.c_str());
  else
    snprintf(filter_arg, sizeof(filter_arg), "%s | %s", patterns.c_str(), filter_name);
  std::vector<std::string> args;
  if (kind == kPickFolder)
    args = {"kdialog", "--getexistingdirectory", ".", "--title", title_arg};
  else
    args = {"kdialog", kind == kPickSave ? "--getsavefilename" : "--getopenfilename", ".", filter_arg, "--title",
            title_arg};
  return linux_spawn_capture(args, out);
}

// Tells the player why a choice was not taken.
static void s_refused(const char *title, const char *text) {
  host_message_box_show(SDL_MESSAGEBOX_WARNING, title, text);
}

// Kdialog goes first on a desktop that prefers it; otherwise zenity does, with kdialog behind it.
// Each further try needs r below 0, so cancelling the first dialog does not open a second.
static int s_pick(PickerKind kind, const char *title, const char *const *patterns, int pattern_count,
                  const char *filter_name, char *out, size_t size) {
  if (!out || !size) return -1;
  // Emptied before a tool runs, so out is a valid string after a cancel or a failure too.
  out[0] = 0;
  if (Empty(title)) title = s_default_title(kind);
  if (!filter_name) filter_name = "";
  const std::string text = s_pattern_text(patterns, pattern_count);
  const bool no_patterns = !patterns || pattern_count <= 0;
  const bool kdialog = linux_have_cmd("kdialog"), zenity = linux_have_cmd("zenity");
  const bool prefer_kdialog = kdialog && linux_desktop_prefers_kdialog();
  std::string path;
  int r = -1;
  if (prefer_kdialog) r = s_run_kdialog(kind, title, text, filter_name, &path);
  if (r < 0 && zenity) r = s_run_zenity(kind, title, text, no_patterns, filter_name, &path);
  if (r < 0 && kdialog && !prefer_kdialog) r = s_run_kdialog(kind, title, text, filter_name, &path);
  if (r != 1) return r;
  // A cut path names another file.
  if (path.size() >= size) {
    fprintf(stderr, "[launcher] file picker: the chosen path is too long (%zu bytes, at most %zu); nothing chosen\n",
            path.size(), size - 1);
    s_refused(title, "That path is too long for this launcher.\nPlease move the file to a folder with a shorter path.");
    // 0 and not -1, since a dialog did run and the built-in browser should not open on top of it.
    return 0;
  }
  memcpy(out, path.c_str(), path.size() + 1);
  return 1;
}

// Judges the last path component by its last extension, ignoring case: "/x.d/GAME.CUE" passes
// "*.cue", while "/x.d/game" has no extension and needs "*" or "*.*". Null patterns are passed
// over.
static bool s_pattern_accepts(const char *path, const char *const *patterns, int count) {
  const char *name = strrchr(path, '/');
  name = name ? name + 1 : path;
  const char *ext = strrchr(name, '.');
  for (int i = 0; i < count; i++) {
    const char *p = patterns[i];
    if (!p) continue;
    if (strcmp(p, "*") == 0 || strcmp(p, "*.*") == 0) return true;
    if (ext && strncmp(p, "*.", 2) == 0 && strcasecmp(p + 2, ext + 1) == 0) return true;
  }
  return false;
}

int launcher_native_file_picker_available(void) { return linux_have_cmd("zenity") || linux_have_cmd("kdialog"); }

// Checks the path again after the dialog, because the filter shown there does not bind what the
// tool prints. s_pick has already written the refused path, so out is emptied a second time.
int launcher_try_pick_file(const char *title, const char *const *patterns, int pattern_count, const char *filter_name,
                           char *out, size_t size) {
  const int r = s_pick(kPickOpen, title, patterns, pattern_count, filter_name, out, size);
  if (r != 1 || !patterns || pattern_count <= 0 || s_pattern_accepts(out, patterns, pattern_count)) return r;
  s_refused(Empty(title) ? "Select file" : title,
            "That file type is not allowed for this picker.\nPlease choose a file matching the filter (for "
            "PlayStation discs, select the .cue sheet).");
  out[0] = 0;
  return 0;
}

int launcher_try_pick_folder(const char *title, char *out, size_t size) {
  return s_pick(kPickFolder, title, nullptr, 0, nullptr, out, size);
}

// Unlike the open picker it does not test the result against the patterns, so a name typed without
// an extension comes back as typed.
int launcher_try_pick_save_file(const char *title, const char *const *patterns, int pattern_count,
                                const char *filter_name, char *out, size_t size) {
  return s_pick(kPickSave, title, patterns, pattern_count, filter_name, out, size);
}

int launcher_pick_file(const char *title, const char *const *patterns, int pattern_count, const char *filter_name,
                       char *out, size_t size) {
  // The comparison is needed because -1 would count as true.
  return launcher_try_pick_file(title, patterns, pattern_count, filter_name, out, size) == 1;
}

int launcher_pick_folder(const char *title, char *out, size_t size) {
  return launcher_try_pick_folder(title, out, size) == 1;
}

int launcher_pick_save_file(const char *title, const char *const *patterns, int pattern_count,
                            const char *filter_name, char *out, size_t size) {
  return launcher_try_pick_save_file(title, patterns, pattern_count, filter_name, out, size) == 1;
}

// Without patterns the extension check is skipped, and the dialog's filter is "*".
int launcher_pick_rom(char *out, size_t size) {
  return launcher_pick_file("Select game file", nullptr, 0, nullptr, out, size);
}

int launcher_file_picker_selftest(void) {
  const char *mode = env_switch_text(&s_selftest);
  if (Empty(mode) || strcmp(mode, "0") == 0 || strcmp(mode, "false") == 0) return 0;
  const int zenity = linux_have_cmd("zenity");
  printf("[picker-selftest] native_available=%d\n", zenity ? 1 : linux_have_cmd("kdialog"));
  if (!zenity && !linux_have_cmd("kdialog")) {
    printf("[picker-selftest] result=%d path=[%s]\n", -1, "");
    printf("[picker-selftest] builtin_fallback=%s\n", "yes");
  } else {
    char path[4096];
    // Waits for the dialog to close. s_pick empties path first, so it can be printed whatever r
    // is.
    const int r = launcher_try_pick_file("Select game file", nullptr, 0, nullptr, path, sizeof(path));
    printf("[picker-selftest] result=%d path=[%s]\n", r, path);
    printf("[picker-selftest] builtin_fallback=%s\n", r == -1 ? "yes" : "no");
  }
  // Output to a pipe is buffered, so the lines are pushed out before returning.
  fflush(stdout);
  return 1;
}
