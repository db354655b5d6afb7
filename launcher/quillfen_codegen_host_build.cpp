// The generate and rebuild jobs: the code generator over the player's ROM,
// then CMake's configure and build of the rebuilt program. Every child's
// output is streamed line by line into the step log ("quillfen_rebuild.log"
// in the build folder) and the launcher's progress text. Both jobs run on the
// launcher's job thread, one at a time; the step log is touched only there.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "host/rom_image_verify.h"
#include "launcher/quillfen_codegen_host_internal.h"

// Carries out two jobs on the paths in g_codegen_host: host_prepare_generate turns a ROM into
// sources with the Python generator, and host_rebuild_game turns the project tree into a program
// with CMake. Both call resolve_tools first, because the command lines are built from the tool
// paths it stores. A child's lines come back through a callback to step_log_line, which also keeps
// the latest lines that look like errors, and step_fail_message makes the player's text from
// those. step_log_open has to run before a step's child, since it clears the hint and error lines
// left by the step before.
static const char kEllipsis[] = "\xE2\x80\xA6";

// ---- Step log

enum { kErrLines = 6, kErrLineSize = 200 };

// Opened by the first step that can and then kept open, so later steps append to the same file.
// While it is null, lines still reach stderr.
static FILE *g_step_log;
// Empty when the log could not be opened; step_fail_message then leaves out its "Log:" line.
static char g_step_log_path[1400];
// Advice for one recognised failure. It has a buffer of its own so that later error lines cannot
// push it out.
static char g_step_hint[240];
static char g_step_errs[kErrLines][kErrLineSize];  // oldest first
static int g_step_err_n;

static void step_log_open(const char *name) {
  // The hint and error lines belong to one step. Without this reset a failing build could be
  // explained with errors from an earlier configure.
  g_step_err_n = 0;
  g_step_hint[0] = 0;
  const char *build = g_codegen_host.build_dir;
  if (!g_step_log && build[0] && codegen_mkdirs(build) &&
      join_path(g_step_log_path, sizeof(g_step_log_path), build, "quillfen_rebuild.log")) {
    const int fd = atomic_file_open_append(g_step_log_path, 0644, nullptr);
    g_step_log = fd >= 0 ? fdopen(fd, "a") : nullptr;
    // fdopen takes over the descriptor only when it succeeds; after a failure it is still ours to
    // close.
    if (fd >= 0 && !g_step_log) close(fd);
    if (!g_step_log) g_step_log_path[0] = 0;
  }
  if (g_step_log) {
    fprintf(g_step_log, "\n==== %s ====\n", name);
    fflush(g_step_log);
  }
  fprintf(stderr, "quillfen-codegen: ==== %s ====\n", name);
}

static void step_log_line(const char *text) {
  fprintf(stderr, "  %s\n", text);
  if (g_step_log) {
    fprintf(g_step_log, "%s\n", text);
    // Flushed after each line, so the log is complete up to the last line even if the launcher
    // dies during a long build.
    fflush(g_step_log);
  }
  // This is ninja's message when build.ninja stays older than its inputs however often it is
  // regenerated, as happens with files dated in the future. The first match in a step sets the
  // hint.
  if (!g_step_hint[0] && strstr(text, "still dirty after 100 tries"))
    codegen_copy(g_step_hint, sizeof(g_step_hint),
                 "Files in this folder are dated in the future (zip from another time zone). In this folder run: "
                 "find . -exec touch {} +");
  // Matched as plain, case-sensitive substrings, so a harmless line that mentions "error" is kept
  // too. The lines serve just for the failure text; success is decided by the exit status.
  static const char *const kMarks[] = {"error", "Error", "ERROR", "FAILED", "undefined reference", "fatal",
                                       "No such file", "ninja: build stopped"};
  for (const char *mark : kMarks) {
    if (!strstr(text, mark)) continue;
    // When full, the oldest line makes room: with six kept, rows 1 to 5 move down to 0 to 4, the
    // count drops to 5 and the new line goes into row 5.
    if (g_step_err_n == kErrLines) {
      memmove(g_step_errs[0], g_step_errs[1], sizeof(g_step_errs[0]) * (kErrLines - 1));
      g_step_err_n--;
    }
    codegen_copy(g_step_errs[g_step_err_n++], kErrLineSize, text);
    // One mark is enough; going on would store a line such as "fatal error" twice.
    break;
  }
}

// Appends a piece cut at the end of buf.
static void Append(char *buf, size_t size, const char *format, const char *text) {
  // snprintf gets the space that is left, terminator included, so a long text is cut and a full
  // buffer stays unchanged.
  size_t n = strlen(buf);
  if (n + 1 < size) snprintf(buf + n, size - n, format, text);
}

// Builds the player's message from what step_log_line gathered: the exit code, the hint, the two
// newest error lines with the newest first, then the log's path. A piece is added only while more
// than a few bytes are free, so a small buffer loses the later pieces first. stderr gets all the
// kept lines, oldest first.
static void step_fail_message(char *buf, size_t size, const char *name, int code) {
  if (buf && size) {
    snprintf(buf, size, "%s failed (exit %d).", name, code);
    if (g_step_hint[0] && strlen(buf) + 8 < size) Append(buf, size, "\n%s", g_step_hint);
    if (g_step_err_n >= 1 && strlen(buf) + 8 < size) Append(buf, size, "\n%.120s", g_step_errs[g_step_err_n - 1]);
    if (g_step_err_n >= 2 && strlen(buf) + 8 < size) Append(buf, size, "\n%.120s", g_step_errs[g_step_err_n - 2]);
    if (g_step_log_path[0] && strlen(buf) + 12 < size) Append(buf, size, "\nLog: %s", g_step_log_path);
  }
  fprintf(stderr, "quillfen-codegen: %s failed (exit %d)\n", name, code);
  if (g_step_hint[0]) fprintf(stderr, "quillfen-codegen: %s\n", g_step_hint);
  for (int i = 0; i < g_step_err_n; i++) fprintf(stderr, "quillfen-codegen:   %s\n", g_step_errs[i]);
  fprintf(stderr, "quillfen-codegen: full log: %s\n", g_step_log_path);
}

static void Progress(RecompLauncherCProgressFn progress, void *user, const char *text, float fraction) {
  if (progress) progress(user, text, fraction);
}

// Texts of the negative results of quillfen_codegen_host_run.
static void RunFailure(char *error, size_t size, int rc, const char *spawn_what) {
  // Read before anything else here, because the formatting calls below may change errno.
  // quillfen_codegen_host_run leaves the cause there when the pipe, the start or the wait fails.
  const char *why = strerror(errno);
  switch (rc) {
    case kCodegenRunPipeFailed: snprintf(error, size, "pipe() failed: %s", why); break;
    case kCodegenRunStreamFailed: codegen_copy(error, size, "fdopen failed."); break;
    case kCodegenRunWaitFailed: snprintf(error, size, "waitpid failed: %s", why); break;
    default: snprintf(error, size, "%s: %s", spawn_what, why); break;
  }
}

// ---- Generator progress lines

// The number after "pct": in the usual floating-point text form.
static float ReadPct(const char *line) {
  const char *at = strstr(line, "\"pct\":");
  if (!at) return -1.0f;
  // Steps over the six characters of "pct": with its quotes and colon.
  at += 6;
  while (*at == ' ' || *at == '\t') at++;
  const char *p = at;
  if (*p == '+' || *p == '-') p++;
  // A digit is needed on at least one side of the point: ".5" and "5." are numbers, "." alone
  // gives -1.
  bool digits = isdigit((unsigned char)*p);
  while (isdigit((unsigned char)*p)) p++;
  if (*p == '.') {
    p++;
    digits = digits || isdigit((unsigned char)*p);
    while (isdigit((unsigned char)*p)) p++;
  }
  if (!digits) return -1.0f;
  if (*p == 'e' || *p == 'E') {
    // The exponent counts only when a digit follows it. "2e3" reads as 2000, while "2e," ends
    // before the "e" and reads as 2.
    const char *e = p + 1;
    if (*e == '+' || *e == '-') e++;
    if (isdigit((unsigned char)*e)) {
      while (isdigit((unsigned char)*e)) e++;
      p = e;
    }
  }
  // strtod sees just the characters accepted above, so forms it would also take, such as "inf",
  // "nan" or hexadecimal, cannot get through.
  std::string number(at, (size_t)(p - at));
  return (float)strtod(number.c_str(), nullptr);
}

// Sorts one output line. Anything that does not begin with "{" is plain text; the rest is taken as
// a JSON event, and an event name not listed here becomes kCodegenLineOther. out is set in full on
// each path, with empty texts and pct -1 where the line gives none.
void quillfen_codegen_parse_progress(const char *line, CodegenProgressLine *out) {
  out->kind = kCodegenLinePlain;
  out->message[0] = out->phase[0] = 0;
  out->pct = -1.0f;
  if (!line || line[0] != '{') return;
  char event[16];
  // The result can be ignored: json_get_string empties its buffer before it searches, so a missing
  // event compares unequal to all the names below.
  json_get_string(line, "event", event, sizeof(event));
  out->kind = strcmp(event, "phase") == 0   ? kCodegenLinePhase
              : strcmp(event, "log") == 0   ? kCodegenLineLog
              : strcmp(event, "error") == 0 ? kCodegenLineError
                                            : kCodegenLineOther;
  json_get_string(line, "message", out->message, sizeof(out->message));
  json_get_string(line, "phase", out->phase, sizeof(out->phase));
  out->pct = ReadPct(line);
}

// ---- Generate

struct GenerateRun {
  RecompLauncherCProgressFn progress;
  void *user;
  // Kept here and refilled for each line, so the texts handed to progress are valid only during
  // that call.
  CodegenProgressLine parsed;
};

static void OnGeneratorLine(void *user, const char *line) {
  GenerateRun *run = static_cast<GenerateRun *>(user);
  CodegenProgressLine &p = run->parsed;
  quillfen_codegen_parse_progress(line, &p);
  if (p.kind == kCodegenLinePlain) {
    step_log_line(line);
    return;
  }
  if (!run->progress) return;
  if (p.kind == kCodegenLinePhase) {
    // A phase without a message shows its phase name. With neither, progress gets a null text and
    // just the fraction, which is -1 when the line had no number.
    const char *text = p.message[0] ? p.message : p.phase[0] ? p.phase : nullptr;
    run->progress(run->user, text, p.pct);
  } else if ((p.kind == kCodegenLineLog || p.kind == kCodegenLineError) && p.message[0]) {
    // The decoded message is logged, not the raw JSON, so the error lines shown to the player are
    // readable.
    step_log_line(p.message);
    run->progress(run->user, p.message, -1.0f);
  }
}

static int run_generate_posix(const char *rom_path, RecompLauncherCProgressFn progress, void *user, char *error,
                              size_t error_size) {
  CodegenHost &h = g_codegen_host;
  CodegenTools tools;
  quillfen_codegen_host_tools(&tools);
  // The vector borrows its strings from tools, g_codegen_host and rom_path. They stay alive until
  // quillfen_codegen_host_run returns, which is after the child has ended.
  std::vector<const char *> argv = {tools.python, h.cli_path,   "generate",     "--project-root", h.project_root,
                                    "--rom",      rom_path,     "--cfg-dir",    h.cfg_dir,        "--out-dir",
                                    h.out_dir};
  if (h.has_funcs_h) {
    argv.push_back("--funcs-h");
    argv.push_back(h.funcs_h);
  }
  if (h.cfg_roots) argv.push_back("--cfg-roots");
  // Optional checksums: an unset or empty setting leaves the option out instead of passing an
  // empty value.
  if (h.cfg.expected_crc32 && *h.cfg.expected_crc32) {
    argv.push_back("--expected-crc32");
    argv.push_back(h.cfg.expected_crc32);
  }
  if (h.cfg.expected_sha256 && *h.cfg.expected_sha256) {
    argv.push_back("--expected-sha256");
    argv.push_back(h.cfg.expected_sha256);
  }
  argv.push_back("--json-progress");
  argv.push_back(nullptr);

  GenerateRun run = {progress, user, {}};
  // Only stdout is piped to OnGeneratorLine; the generator's stderr goes straight to the
  // launcher's own. Negative results mean the child could not be run or followed, others are its
  // exit status.
  int rc = quillfen_codegen_host_run(argv.data(), false, OnGeneratorLine, &run);
  if (rc < 0) {
    RunFailure(error, error_size, rc, "Failed to spawn quillfen generate");
    return 0;
  }
  // Tested before the general failure below, which would otherwise report this status as a plain
  // "exit 3".
  if (rc == 3) {
    codegen_copy(error, error_size, "ROM verification failed (wrong dump).");
    return 0;
  }
  if (rc != 0) {
    step_fail_message(error, error_size, "quillfen generate", rc);
    return 0;
  }
  return 1;
}

int host_prepare_generate(const char *rom_path, char *out, size_t out_size, char *error, size_t error_size,
                          RecompLauncherCProgressFn progress, void *user) {
  CodegenHost &h = g_codegen_host;
  if (!h.ready) {
    codegen_copy(error, error_size, "Local codegen tools are not available.");
    return 0;
  }
  if (!rom_path || !*rom_path) {
    codegen_copy(error, error_size, "No ROM selected.");
    return 0;
  }
  // The generator is not started on a file the game could not run: the
  // sources and the program of the last rebuild stay as they are.
  char why[160];
  // On refusal why holds the reason. The player sees the bare file name, cut to 80 characters,
  // while stderr gets the full path.
  if (rom_image_loader_refusal(rom_path, why, sizeof(why))) {
    const char *name = strrchr(rom_path, '/');
    snprintf(error, error_size, "%.80s was not used: %s", name ? name + 1 : rom_path, why);
    fprintf(stderr, "quillfen-codegen: ROM %s refused: %s\n", rom_path, why);
    return 0;
  }
  if (!resolve_tools(error, error_size)) return 0;
  step_log_open("quillfen generate");
  Progress(progress, user, (std::string("Starting quillfen generate") + kEllipsis).c_str(), 0.02f);
  if (!run_generate_posix(rom_path, progress, user, error, error_size)) return 0;
  // A generator that reports success without writing the sources would let
  // CMake build the setup program again.
  char marker[1100];
  const char *rel = h.cfg.sources_marker && *h.cfg.sources_marker ? h.cfg.sources_marker : "src/gen/dispatch_v2.c";
  if (!join_path(marker, sizeof(marker), h.project_root, rel) || !codegen_is_file(marker)) {
    snprintf(error, error_size, "quillfen generate finished without writing %s.", rel);
    step_log_line(error);
    return 0;
  }
  // The job's result is the ROM path itself; the generated sources are found through the project
  // tree.
  codegen_copy(out, out_size, rom_path);
  Progress(progress, user, "Generate complete", 1.0f);
  return 1;
}

// ---- CMake

struct CmakeRun {
  RecompLauncherCProgressFn progress;
  void *user;
  float base;
  int lines;
};

static void OnCmakeLine(void *user, const char *line) {
  CmakeRun *run = static_cast<CmakeRun *>(user);
  step_log_line(line);
  if (run->progress) {
    float fraction = run->base + 0.5f * (float)(run->lines % 80) / 100.0f;
    run->progress(run->user, line, fraction < 0.95f ? fraction : 0.95f);
  }
  run->lines++;
}

// args holds what follows the program name, without a closing null; both are added here. stderr is
// streamed too, since compilers and CMake report their errors there.
static int run_cmake_posix(const char *const *args, int count, const char *label, RecompLauncherCProgressFn progress,
                           void *user, char *error, float base, size_t error_size) {
  CodegenTools tools;
  quillfen_codegen_host_tools(&tools);
  std::vector<const char *> argv = {tools.cmake};
  argv.insert(argv.end(), args, args + count);
  argv.push_back(nullptr);
  CmakeRun run = {progress, user, base, 0};
  int rc = quillfen_codegen_host_run(argv.data(), true, OnCmakeLine, &run);
  char name[64];
  snprintf(name, sizeof(name), "cmake %s", label);
  if (rc < 0) {
    char what[96];
    snprintf(what, sizeof(what), "Failed to spawn cmake %s", label);
    RunFailure(error, error_size, rc, what);
    return 0;
  }
  if (rc != 0) {
    step_fail_message(error, error_size, name, rc);
    return 0;
  }
  return 1;
}

static bool ForPath(std::string &out, const char *path) {
  // A path that begins with "-" must not read as an option.
  out = path[0] == '-' ? std::string("./") + path : std::string(path);
  return true;
}

static int run_cmake_configure_posix(RecompLauncherCProgressFn progress, void *user, char *error, size_t error_size) {
  CodegenHost &h = g_codegen_host;
  CodegenTools tools;
  quillfen_codegen_host_tools(&tools);

  // Files dated in the future (a zip unpacked in another time zone) would
  // make the build regenerate itself forever.
  char stamp[1400];
  if (codegen_mkdirs(h.build_dir) && join_path(stamp, sizeof(stamp), h.build_dir, ".quillfen_now")) {
    int fd = atomic_file_open_append(stamp, 0644, nullptr);
    // futimens with null sets the stamp to the current time, also when the file was left over from
    // an earlier run. An old date would make find touch ordinary files as well.
    const bool now = fd >= 0 && futimens(fd, nullptr) == 0;
    if (fd >= 0) close(fd);
    if (now) {
      std::string root, build, newer;
      ForPath(root, h.project_root);
      ForPath(build, h.build_dir);
      ForPath(newer, stamp);
      // Touches files newer than the stamp, which means later than now. The build folder is pruned
      // by comparing path text, so root and build must be written alike: walking "/g" meets
      // "/g/build" and matches it.
      const char *const find[] = {"find",    root.c_str(), "-path", build.c_str(), "-prune", "-o", "-newer",
                                  newer.c_str(), "-type",  "f",     "-exec",       "touch",  "{}", "+",
                                  nullptr};
      if (codegen_run_quiet(find) == 0) step_log_line("checked for future-dated files (zip time zone)");
      unlink(stamp);
    }
  }

  // The pack's own ninja is preferred, then one on the children's PATH. If neither exists this
  // stays empty, no -G is passed and CMake chooses its default generator.
  char ninja[1400] = "";
  char pack_ninja[1400];
  if (tools.toolchain_root[0] && join_path(pack_ninja, sizeof(pack_ninja), tools.toolchain_root, "bin/ninja") &&
      codegen_is_file(pack_ninja))
    codegen_copy(ninja, sizeof(ninja), pack_ninja);
  else if (codegen_find_on_path(tools.path_env, "ninja", pack_ninja, sizeof(pack_ninja)))
    codegen_copy(ninja, sizeof(ninja), "ninja");

  // args stores a pointer into this string, so it has to outlive the run.
  std::string make_program = std::string("-DCMAKE_MAKE_PROGRAM=") + ninja;
  std::vector<const char *> args = {"-S", h.project_root, "-B", h.build_dir, "-DCMAKE_BUILD_TYPE=Release"};
  if (ninja[0]) {
    args.push_back("-G");
    args.push_back("Ninja");
    if (tools.toolchain_root[0]) args.push_back(make_program.c_str());
  }
  codegen_mkdirs(h.build_dir);
  step_log_open("cmake configure");
  return run_cmake_posix(args.data(), (int)args.size(), "configure", progress, user, error, 0.05f, error_size);
}

static void drop_fetchcontent_subbuilds(void) {
  char deps[1400];
  if (!join_path(deps, sizeof(deps), g_codegen_host.build_dir, "_deps")) return;
  DIR *dir = opendir(deps);
  if (!dir) return;
  // The names are gathered first and removed after closedir, so the folder does not change while
  // readdir walks it.
  std::vector<std::string> stale;
  while (dirent *e = readdir(dir)) {
    size_t n = strlen(e->d_name);
    char path[1400];
    // "-subbuild" has 9 characters, so a length of 10 asks for a name in front of it. Just these
    // folders go, as their own caches name the old location; the other folders in _deps stay.
    if (n >= 10 && strcmp(e->d_name + n - 9, "-subbuild") == 0 && join_path(path, sizeof(path), deps, e->d_name) &&
        codegen_is_dir(path))
      stale.emplace_back(path);
  }
  closedir(dir);
  for (const std::string &path : stale) rmtree_path(path.c_str());
}

// Backslashes as "/", runs of "/" as one, no trailing "/" (but "/" itself).
static std::string NormalisedHome(const char *path) {
  std::string out;
  for (const char *p = path; *p && out.size() < 1399; p++) {
    char c = *p == '\\' ? '/' : *p;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The home folder that CMakeCache.txt names; false when there is none.
static bool CacheHome(const char *cache, std::string *home) {
  FILE *f = atomic_file_fopen_read(cache, nullptr);
  if (!f) return false;
  static const char kKey[] = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  char line[2048];
  bool found = false;
  while (!found && fgets(line, sizeof(line), f)) {
    // The key includes ":INTERNAL=", and the match starts at the line's first character, so
    // comments and other entries are passed over.
    if (strncmp(line, kKey, sizeof(kKey) - 1) != 0) continue;
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    *home = line + sizeof(kKey) - 1;
    found = true;
  }
  fclose(f);
  return found;
}

// Drops the cache together with CMakeFiles, so that the next configure does not start from the old
// state. host_rebuild_game sees the missing cache and configures again.
static void ForgetConfiguration(const char *cache) {
  char files[1400];
  unlink(cache);
  if (join_path(files, sizeof(files), g_codegen_host.build_dir, "CMakeFiles")) rmtree_path(files);
}

// Brings the tree from any state to a built program: it checks the tools, forgets a configuration
// that is foreign or incomplete, configures if needed, builds, then checks the result. The first
// argument is not used. On success out holds the program's path.
int host_rebuild_game(const char *, char *out, size_t out_size, char *error, size_t error_size,
                      RecompLauncherCProgressFn progress, void *user) {
  CodegenHost &h = g_codegen_host;
  if (!h.ready || !h.build_dir[0]) {
    codegen_copy(error, error_size, "Project tree is not available.");
    return 0;
  }
  // The rebuild never downloads: installing the toolchain is the setup
  // wizard's step, with the player's consent.
  if (!resolve_tools(error, error_size)) {
    host_ensure_toolchain_with_progress(0, nullptr, error, error_size, nullptr, nullptr);
    return 0;
  }
  CodegenTools tools;
  quillfen_codegen_host_tools(&tools);
  if (!tools.cmake[0]) {
    codegen_copy(error, error_size, "CMake build environment is not available.");
    return 0;
  }

  char cache[1400], ninja_file[1400], makefile[1400];
  // All paths are settled before anything is deleted, so a path that does not fit ends the job
  // with the tree untouched.
  if (!join_path(cache, sizeof(cache), h.build_dir, "CMakeCache.txt") ||
      !join_path(ninja_file, sizeof(ninja_file), h.build_dir, "build.ninja") ||
      !join_path(makefile, sizeof(makefile), h.build_dir, "Makefile")) {
    codegen_copy(error, error_size, "Project tree is not available.");
    return 0;
  }
  std::string home;
  // A moved project folder leaves absolute paths of the old place in the cache. Both sides are
  // normalised first, so "/home/u//game/" and "/home/u/game" count as the same folder.
  if (codegen_is_file(cache) && CacheHome(cache, &home) && NormalisedHome(home.c_str()) != NormalisedHome(h.project_root)) {
    fprintf(stderr, "quillfen-codegen: build tree was configured in another folder; reconfiguring for %s\n",
            h.project_root);
    ForgetConfiguration(cache);
    drop_fetchcontent_subbuilds();
  }
  std::string configuring = std::string("Configuring build (first time)") + kEllipsis;
  // Looked up after the step above, so a cache that was just forgotten leads to a configure here.
  bool configure = !codegen_is_file(cache);
  if (!configure && !codegen_is_file(ninja_file) && !codegen_is_file(makefile)) {
    step_log_open("incomplete build tree");
    step_log_line(
        "CMakeCache.txt without build.ninja or Makefile (an earlier configure stopped before generating); "
        "configuring again");
    ForgetConfiguration(cache);
    configure = true;
  }
  if (configure) {
    Progress(progress, user, configuring.c_str(), 0.05f);
    if (!run_cmake_configure_posix(progress, user, error, error_size)) return 0;
  }

  Progress(progress, user, (std::string("Starting cmake --build") + kEllipsis).c_str(), 0.3f);
  step_log_open("cmake --build");
  // "--parallel" carries no number, which leaves the job count to the build tool. The 5 passed
  // below is this array's length.
  const char *const build[] = {"--build", h.build_dir, "--parallel", "--target", h.cmake_target};
  if (!run_cmake_posix(build, 5, "--build", progress, user, error, 0.3f, error_size)) return 0;

  // A zero exit status alone is not taken as proof; the program has to be at the configured path.
  if (!codegen_is_file(h.exe_path)) {
    snprintf(error, error_size, "Build succeeded but binary missing: %s", h.exe_path);
    return 0;
  }
  // Without generated sources CMake builds the setup program again, which
  // writes no version file; handing over to it would loop.
  char version[128];
  codegen_read_build_version(version, sizeof(version));
  if (strcmp(version, codegen_own_version()) != 0) {
    snprintf(error, error_size, "The build made the setup program, not the rebuilt game (version file reads \"%s\"): %s",
             version, h.exe_path);
    step_log_line(error);
    return 0;
  }
  codegen_copy(out, out_size, h.exe_path);
  Progress(progress, user, "Build complete", 1.0f);
  return 1;
}
