// The rebuild host: connects the setup build's launcher to the project tree
// it ships with. Configured once while the start-up launcher is prepared: it
// finds the project root, the build folder and the rebuilt program, puts the
// toolchain, generate and rebuild jobs into the launcher descriptor, and hands
// over to an up-to-date rebuilt program or asks the launcher to rebuild. The
// toolchain hooks find, install (from a picked zip or a checked download) and
// update the portable cmake/clang pack. A rebuilt program configures nothing.
// Diagnostics go to stderr as "quillfen-codegen: ...".
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_ng_capi.h"

// What quillfen_codegen_host_apply is given; a null or empty text takes its
// default.
struct CodegenHostConfig {
  const char *display_name;     // "Game"
  const char *root_env;         // "QUILLFEN_PROJECT_ROOT"
  const char *build_env;        // "QUILLFEN_BUILD_DIR"
  const char *force_setup_env;  // "QUILLFEN_FORCE_SETUP"
  const char *cli_script;       // "quillfen/quillfen_cli.py", under the root
  const char *marker_cfg;       // "recomp/bank00.cfg", under the root
  const char *cfg_dir;          // "recomp"
  const char *out_dir;          // "src/gen"
  const char *funcs_h;          // null: "recomp/funcs.h"; empty: none
  const char *sources_marker;   // "src/gen/dispatch_v2.c", under the root
  const char *build_dir_name;   // "build"
  const char *cmake_target;     // required
  const char *exe_name;         // required
  const char *expected_crc32;
  const char *expected_sha256;
  intptr_t cfg_roots;  // non-zero passes --cfg-roots
  const char *rebuild_tooltip;
  const char *unused;
  const char *generate_tooltip;
};

// Configures the host for the game's own project (target and program
// "TessalineQuillfen"); nothing for a null descriptor.
void quillfen_codegen_host_autowire(RecompLauncherCDescriptor *descriptor, const char *display_name);
// Configures the host and the descriptor; may replace the process with the
// rebuilt program. The result means nothing.
int quillfen_codegen_host_apply(RecompLauncherCDescriptor *descriptor, const CodegenHostConfig *config);
// 1 when the generated-sources marker is missing under the project root.
int quillfen_codegen_host_sources_missing(const CodegenHostConfig *config);
// Writes rom.cfg and replaces the process with the rebuilt program the
// launcher names; exits with status 1 when it cannot. Never returns.
[[noreturn]] void quillfen_codegen_host_relaunch_or_exit(const char *rom_path);

// ---- Toolchain hooks (installed into the descriptor)

// 1 when cmake, python and a C compiler are usable.
int host_toolchain_is_ready(void);
// Mode 0: install the picked zip only; 1: install (download when no zip);
// 2: update (download even when usable). 1 on success, else 0 with a text.
int host_ensure_toolchain_with_progress(int mode, const char *zip_path, char *error, size_t error_size,
                                        RecompLauncherCProgressFn progress, void *user);
// 1 when a newer pack than the active one was released. Never waits on the
// network: it answers from the last check, which runs on its own thread.
int host_toolchain_update_available(char *installed, size_t installed_size, char *latest, size_t latest_size);

// ---- Jobs (installed into the descriptor)

// Runs the code generator over the ROM; the ROM path in out on success.
int host_prepare_generate(const char *rom_path, char *out, size_t out_size, char *error, size_t error_size,
                          RecompLauncherCProgressFn progress, void *user);
// Configures and builds the rebuilt program; its path in out on success.
int host_rebuild_game(const char *input, char *out, size_t out_size, char *error, size_t error_size,
                      RecompLauncherCProgressFn progress, void *user);

// ---- Pieces the tests reach

// The update check itself, on the calling thread: reads the active pack's
// version and asks the release service for the newest tag.
int quillfen_toolchain_check_update(char *installed, size_t installed_size, char *latest, size_t latest_size);
// Starts the update check on its own thread (at most one at a time).
void quillfen_toolchain_start_update_check(void);
// Waits for a running update check to finish.
void quillfen_toolchain_wait_update_check(void);
// True when latest names a newer version than installed ("v1.4" < "1.10").
bool quillfen_toolchain_version_newer(const char *installed, const char *latest);
// The JSON string member key (no blanks around its colon) into out.
bool json_get_string(const char *json, const char *key, char *out, size_t size);
// The digest that a SHA256SUMS text lists for file_name (64 hexadecimal
// digits). 1 when listed.
int quillfen_sha256sums_lookup(const char *sums, const char *file_name, uint8_t digest[32]);
// Unpacks a toolchain zip into target (replacing it). 1 when target then
// holds a pack; otherwise target is left as it was and error names the cause.
// Nothing unpacked is writable by group or others; a pack with files of
// another user or links out of it is refused.
int extract_zip(const char *zip_path, const char *target, char *error, size_t error_size);
// Activates the toolchain pack and fills the tool paths; false with a text.
bool resolve_tools(char *error, size_t error_size);

// One line of the code generator's standard output. A line that begins with
// "{" is a JSON object whose string members have no blanks around their
// colon; any other line is plain log text.
enum {
  kCodegenLinePlain = 0,
  kCodegenLinePhase,
  kCodegenLineLog,
  kCodegenLineError,
  kCodegenLineOther,  // a JSON line with another event, or none
};
struct CodegenProgressLine {
  int kind;
  char message[4096];
  char phase[64];
  float pct;  // -1 when the line gives no fraction
};
void quillfen_codegen_parse_progress(const char *line, CodegenProgressLine *out);

// The tools resolve_tools settled, copied under the host's lock.
struct CodegenTools {
  char toolchain_root[1100];  // the active pack, empty when none
  char cmake[512];
  char python[512];
  char path_env[8192];  // PATH for child processes
};
void quillfen_codegen_host_tools(CodegenTools *out);

// Runs argv[0] (searched on the children's PATH) through the fixed wrapper
// that sources the active pack's env.sh, with the children's environment and
// the inherited working folder; stdout (and stderr when both_streams) is
// handed line by line to on_line when given, else left as the program's.
// The child's exit status (1 when killed), or one of the negative results
// below (errno set, except for a failed stream).
enum {
  kCodegenRunSpawnFailed = -1,
  kCodegenRunPipeFailed = -2,
  kCodegenRunStreamFailed = -3,  // the child was waited for
  kCodegenRunWaitFailed = -4,
};
typedef void (*CodegenLineFn)(void *user, const char *line);
int quillfen_codegen_host_run(const char *const *argv, bool both_streams, CodegenLineFn on_line, void *user);

// Ends the running job's child and everything it started (SIGTERM, or
// SIGKILL when force), and refuses to start further children until the host
// is configured again. Any thread.
void quillfen_codegen_host_cancel_jobs(int force);

// Host state for tests: forgets every configured path.
void quillfen_codegen_host_reset_for_test(void);
