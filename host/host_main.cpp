/*
 * Takes the desktop program from a game's descriptor to the running main loop.
 * quillfen_desktop_main() works through options, configuration, mods, ROM, SDL, console and
 * netplay in turn, then s_run_game() opens the window and audio device, loads saved data and hands
 * control to HostRunMainLoop(). The steps pass results on through g_host_startup, g_config,
 * g_host_netplay, g_host_video and s_args, and later steps read what earlier ones stored there, so
 * their order matters. The netplay steps answer -1 to go on, while the window step answers 0;
 * other values end the process as its exit status.
 */
#include "host/host_main.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_descriptor.h"
#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "host/framedump.h"
#include "host/host_args.h"
#include "host/host_audio.h"
#include "host/host_chat.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "host/host_netplay.h"
#include "host/host_paths.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/keybinds.h"
#include "host/launcher.h"
#include "host/launcher_cache.h"
#include "host/opengl.h"
#include "host/post_mortem.h"
#include "host/qor_config.h"
#include "host/rom_identity.h"
#include "host/sha256.h"
#include "host/snes_osd.h"
#include "host/snes_rewind.h"
#include "host/snes_runahead.h"
#include "host/snes_savestate_menu.h"
#include "host/touch_pad.h"
#include "host/util.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/tier2_capture.h"
#include "snes/cart.h"
#include "snes/msu1.h"

enum { kPathSize = 1024 };

HostStartup g_host_startup;
// Static because the catalog entry added by s_build_rom_catalog() points at this text instead of
// holding a copy.
static char g_rom_fallback_label[160];
// Filled by the launcher or by s_resolve_rom(). g_host_startup.rom_path points here once a ROM is
// chosen, and an empty string after a failed resolve means that no ROM was named at all.
static char s_rom_path[kPathSize];

static HostArgs s_args;
// The window at scale 1, as the start-up sized it.
static int s_base_width = 320, s_base_height = 240;

static const char kDefaultRomHint[] =
    "Headered (.smc) and headerless (.sfc) copies of the right dump both work; renaming a file does not "
    "change which dump it is.";

static bool s_empty(const char *text) { return !text || !*text; }

// ---- Exported entry points

int quillfen_desktop_frame_width(void) { return g_host_video.snes_width > 0 ? g_host_video.snes_width : 256; }
int quillfen_desktop_frame_height(void) { return g_host_video.snes_height > 0 ? g_host_video.snes_height : 224; }
void quillfen_desktop_request_clock_reset(void) { g_host_loop_shared.reset_clock = 1; }

// Writes the configuration at once, to the file recorded at start-up, so the choice outlasts the
// process.
void quillfen_desktop_set_widescreen(int on) {
  g_config.widescreen = on != 0;
  WriteConfigFile(g_host_startup.active_config_file);
}

// Looks up QUILLFEN_<name> first, then <env_prefix>_<name> with the prefix from the game's
// descriptor, so the general variable wins. An empty value counts as unset and lets the second
// lookup run. The returned text belongs to the process environment and must not be freed.
const char *HostGetenv(const char *name) {
  if (s_empty(name)) return nullptr;
  char var[96];
  int n = snprintf(var, sizeof(var), "QUILLFEN_%s", name);
  // snprintf() returns the length it wanted to write. A name that does not fit is skipped, since
  // the truncated text could match some other variable.
  if (n > 0 && (size_t)n < sizeof(var)) {
    const char *v = getenv(var);
    if (!s_empty(v)) return v;
  }
  const char *prefix = g_host_startup.game ? g_host_startup.game->env_prefix : nullptr;
  if (s_empty(prefix)) return nullptr;
  n = snprintf(var, sizeof(var), "%s_%s", prefix, name);
  if (n <= 0 || (size_t)n >= sizeof(var)) return nullptr;
  const char *v = getenv(var);
  return s_empty(v) ? nullptr : v;
}

// A regular file that opens for reading; never waits on what stands at path.
static bool s_readable(const char *path, int *why = nullptr) {
  // When the open fails, the reason goes to why, which lets callers tell a missing file from one
  // that is there but refused.
  int fd = atomic_file_open_read(path, nullptr, why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Looks for config.ini in the working directory and then in at most two parents, and moves to the
// first parent that has one. Started in /a/b/c, it tries /a/b/c, /a/b and /a. When none has the
// file, the working directory stays as it was.
void SwitchDirectory(void) {
  char dir[4096];
  if (!getcwd(dir, 4065) || !dir[0]) return;
  if (s_readable("config.ini")) return;
  for (int up = 0; up < 2; up++) {
    char *cut = nullptr;
    // Finds the last separator; cutting the text there turns dir into its parent for this round,
    // and the next round cuts the shortened text again.
    for (char *p = dir; *p; p++)
      if (*p == '/' || *p == '\\') cut = p;
    if (!cut) return;
    // The root itself stays "/".
    cut[cut == dir ? 1 : 0] = 0;
    char probe[4096 + 16];
    // For the root the directory part is left empty, which gives "/config.ini" and not
    // "//config.ini".
    snprintf(probe, sizeof(probe), "%s/config.ini", strcmp(dir, "/") == 0 ? "" : dir);
    if (!s_readable(probe)) continue;
    printf("Found config.ini in %s\n", dir);
    if (chdir(dir) != 0) fprintf(stderr, "Warning: could not chdir to %s\n", dir);
    return;
  }
}

int MkDir(const char *path) { return mkdir(path, 0755); }

// Changes the window by delta scale steps, capped by what the display can hold, and moves it so
// that it is centred on the mouse pointer. Fullscreen, minimized and maximized windows are left
// alone, because their size is not set by the scale.
void ChangeWindowScale(int delta) {
  if (!g_host_video.window) return;
  const uint32_t kNoResize = SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MINIMIZED | SDL_WINDOW_MAXIMIZED;
  if (SDL_GetWindowFlags(g_host_video.window) & kNoResize) return;
  // This cap holds only when the display's usable area is unknown; otherwise the computed one
  // below replaces it.
  int largest = 10;
  int top = 31, left = 1, bottom = 1, right = 1;
  SDL_Rect bounds;
  int display = SDL_GetWindowDisplayIndex(g_host_video.window);
  bool have_bounds = display >= 0 && SDL_GetDisplayUsableBounds(display, &bounds) == 0;
  if (have_bounds) {
    if (SDL_GetWindowBordersSize(g_host_video.window, &top, &left, &bottom, &right) != 0) {
      // On failure SDL sets the border sizes to 0, so the estimates have to be put back.
      top = 31;
      left = bottom = right = 1;
    }
    // A quarter of the base size is granted as overhang before dividing. With a usable area of
    // 1920x1080, a base of 320x240 and the estimated borders, the width allows (1920 + 80 - 2) /
    // 320 = 6 and the height (1080 + 60 - 32) / 240 = 4, so the cap is 4.
    int by_w = (bounds.w + s_base_width / 4 - left - right) / s_base_width;
    int by_h = (bounds.h + s_base_height / 4 - top - bottom) / s_base_height;
    largest = by_w < by_h ? by_w : by_h;
  }
  int scale = g_host_video.current_window_scale + delta;
  if (scale > largest) scale = largest;
  // The lower limit comes after the cap: on a very small display the cap can be 0, and the window
  // must still get scale 1.
  if (scale < 2) scale = 1;
  g_host_video.current_window_scale = (uint8_t)scale;
  int w = scale * s_base_width, h = scale * s_base_height;
  SDL_SetWindowSize(g_host_video.window, w, h);
  if (!have_bounds) {
    SDL_SetWindowPosition(g_host_video.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    return;
  }
  int mx = 0, my = 0;
  SDL_GetGlobalMouseState(&mx, &my);
  int x = mx - w / 2, y = my - h / 2;
  // SDL places the client area, not the frame, so the borders are taken off the usable area here
  // and added to its origin below.
  int max_x = bounds.x + bounds.w - w - left - right, max_y = bounds.y + bounds.h - h - top - bottom;
  if (x > max_x) x = max_x;
  if (y > max_y) y = max_y;
  // The left and top limits are applied last so that they win when the window is larger than the
  // usable area: the title bar and left edge stay on screen and the overhang goes to the right and
  // bottom.
  if (x < bounds.x + left) x = bounds.x + left;
  if (y < bounds.y + top) y = bounds.y + top;
  SDL_SetWindowPosition(g_host_video.window, x, y);
}

// ---- Steps of the start-up

void HostApplyVolume(void) {
  // Maps the 0 to 100 setting onto SDL's mixer range, where 128 is full volume. A setting of 50
  // gives (6400 + 48) / 100 = 64, and 100 gives 12848 / 100 = 128. The clamp is written back to
  // g_config, so an excessive setting does not persist there.
  if (g_config.volume > 100) g_config.volume = 100;
  g_host_audio.mixer_volume = (int32_t)((g_config.volume * 128 + 48) / 100);
}

// Replaces unusable settings with defaults. It has to run before s_sdl_hints(), which reads the
// sample count, and before s_size_window(), which multiplies by the window scale.
void HostNormalizeWindowAndAudio(void) {
  Config *c = &g_config;
  if (c->audio_freq < 11025 || c->audio_freq > 48000) c->audio_freq = 44100;
  if (c->audio_channels != 1 && c->audio_channels != 2) c->audio_channels = 2;
  // A power of two has a single bit set, so ANDing it with itself minus one gives 0. 1024 passes,
  // while 1536 & 1535 leaves 1024 and the setting becomes 2048.
  if (c->audio_samples == 0 || (c->audio_samples & (c->audio_samples - 1)) != 0) c->audio_samples = 2048;
  g_host_video.current_window_scale = c->window_scale == 0 ? 2 : c->window_scale > 10 ? 10 : c->window_scale;
}

// The game's own text comes first, then the state-menu variant, then the general default. The text
// is returned by pointer, so callers must not free it.
const char *HostDefaultConfigText(const SnesDesktopDescriptor *game) {
  if (game && game->default_config) return game->default_config;
  if (game && game->state_menu_keys) return ConfigStateMenuIniContent();
  return kDefaultConfigIniContent;
}

int HostDebugPortValid(const char *text) {
  // strtoul() would accept leading blanks and a sign, and would wrap "-1" to a huge value;
  // requiring a digit first rules these out.
  if (!text || text[0] < '0' || text[0] > '9') return 0;
  // strtoul() reports overflow only through errno and never clears it, so a value left by an
  // earlier call would reject a good port.
  errno = 0;
  char *end = nullptr;
  // Base 0 also takes C-style prefixes: "0x1F90" is port 8080 and "010" is port 8. Trailing
  // characters make the text invalid, because end must reach the terminator.
  unsigned long v = strtoul(text, &end, 0);
  return errno == 0 && end && *end == 0 && v >= 1 && v <= 65535;
}

// Tells whether path is the program's own saves/resume.sav. Device and inode are compared instead
// of the text, so a relative path or a symbolic link to that file matches too. When either file
// cannot be examined the answer is 0, and HostFinishResumeState() then deletes nothing.
int HostResumeStateIsOwn(const char *path) {
  char own[kPathSize];
  struct stat a, b;
  if (s_empty(path) || !quillfen_abspath("saves/resume.sav", own, sizeof(own))) return 0;
  if (stat(path, &a) != 0 || stat(own, &b) != 0) return 0;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Logs the outcome of a resume. A state that failed to load is kept whoever made it, so that the
// progress in it is not lost.
void HostFinishResumeState(const char *path, int loaded) {
  if (!loaded) {
    host_report_breadcrumb("resume state %s: %s", "FAILED to load (kept)", path);
    return;
  }
  host_report_breadcrumb("resume state %s: %s", "loaded", path);
  // A state the player named is theirs; only the program's own restart file goes.
  if (HostResumeStateIsOwn(path)) unlink(path);
}

// False (said why) when something stands at the configuration file's name
// that cannot be read as one: it is neither waited on nor replaced.
static bool s_config_usable(const char *path) {
  // A missing file counts as usable, since s_anchor_working_folder() can still generate one and an
  // explicitly named path may not exist yet. Only a file that is present but refused stops the
  // start-up.
  int why = kAtomicFileReadOk;
  if (s_readable(path, &why) || why == kAtomicFileReadMissing) return true;
  char cwd[kPathSize];
  // A relative path is printed together with the working directory, so the message shows which
  // file was meant.
  if (path[0] != '/' && getcwd(cwd, sizeof(cwd)))
    fprintf(stderr, "[config.ini] '%s/%s' was not read: %s\n", cwd, path, atomic_file_read_refusal(why));
  else
    fprintf(stderr, "[config.ini] '%s' was not read: %s\n", path, atomic_file_read_refusal(why));
  return false;
}

// False when config.ini stands there but cannot be read.
static bool s_anchor_working_folder(const char *argv0) {
  // Settles the working directory that later relative paths such as "saves" and "config.local.ini"
  // depend on. The executable's folder is tried first, then SwitchDirectory() searches from the
  // current one. A missing config.ini is generated, but failing to write it is not fatal: the
  // result is still true.
  const char *anchor = "ok";
  if (!quillfen_anchor_to_exe_dir()) {
    anchor = "declined";
    SwitchDirectory();
  }
  if (!s_config_usable("config.ini")) return false;
  if (!s_readable("config.ini")) {
    const char *text = HostDefaultConfigText(g_host_startup.game);
    if (atomic_file_write("config.ini", text, strlen(text), 0666)) {
      printf("[config.ini] Generated config.ini in the anchored directory\n");
    } else if (argv0) {
      // The working directory did not take the file, so the folder part of argv[0] is tried. A
      // bare program name has no separator and ends the attempt.
      const char *sep = nullptr;
      for (const char *p = argv0; *p; p++)
        if (*p == '/' || *p == '\\') sep = p;
      // The limit keeps the folder, "/config.ini" and the terminator within the path size: 1011 +
      // 11 + 1 = 1023 bytes.
      if (sep && sep - argv0 <= 1011) {
        char dir[kPathSize], file[kPathSize + 16];
        snprintf(dir, sizeof(dir), "%.*s", (int)(sep - argv0), argv0);
        snprintf(file, sizeof(file), "%s/config.ini", dir);
        if (atomic_file_write(file, text, strlen(text), 0666)) {
          printf("[config.ini] Generated %s\n", file);
          // The process follows the generated file, so that a later read of the relative name
          // finds it.
          if (chdir(dir) != 0) fprintf(stderr, "Warning: could not chdir to %s\n", dir);
        } else {
          fprintf(stderr, "Warning: could not write default config.ini to %s\n", file);
        }
      }
    }
  }
  char cwd[kPathSize];
  host_report_breadcrumb("config dir anchored: %s (exe-dir anchor: %s)",
                         getcwd(cwd, sizeof(cwd)) ? cwd : "(unknown)", anchor);
  return true;
}

// Prints, for each listed command, a key bound to it. Only the listed keys are tried, each bare,
// with left Shift and with left Ctrl. A later match overwrites an earlier one, so a command with
// several bindings shows just the last found.
static void s_dump_keymap(void) {
  static const struct {
    const char *name;
    int cmd;
  } kProbed[] = {{"VolumeUp", 75}, {"VolumeDown", 76}, {"SaveStateMenu", 77},
                 {"Rewind", 78},   {"Screenshot", 79}, {"DisplayPerf", 72},
                 {"Pause", 67},    {"Reset", 66},      {"OpenLauncher", 80}};
  static const SDL_Keycode kKeys[] = {SDLK_KP_PLUS, SDLK_KP_MINUS, SDLK_F11, SDLK_F12, SDLK_f,  SDLK_p,
                                      SDLK_EQUALS,  SDLK_MINUS,    SDLK_F7,  SDLK_F8,  SDLK_r,  SDLK_l};
  static const struct {
    uint16_t mods;
    const char *prefix;
  } kMods[] = {{0, ""}, {KMOD_LSHIFT, "Shift+"}, {KMOD_LCTRL, "Ctrl+"}};
  for (const auto &probe : kProbed) {
    char found[64] = "(unbound among the probed keys)";
    for (SDL_Keycode key : kKeys) {
      for (const auto &m : kMods) {
        if (FindCmdForSdlKey(key, m.mods) == probe.cmd)
          snprintf(found, sizeof(found), "%s%s", m.prefix, SDL_GetKeyName(key));
      }
    }
    fprintf(stderr, "[keymap] %s = %s\n", probe.name, found);
  }
}

// Copies the descriptor's revisions into an owned array and adds an entry for the game's expected
// digest when the list lacks it. The ROM resolver and the mod runtime both receive this array, so
// it must be built before s_start_mods() and s_resolve_rom().
static void s_build_rom_catalog(void) {
  HostStartup *st = &g_host_startup;
  const SnesDesktopDescriptor *g = st->game;
  int count = g->rom_revisions && g->rom_revision_count > 0 ? g->rom_revision_count : 0;
  free(st->rom_catalog);
  // The extra element leaves room for the fallback entry, and also keeps the size above zero when
  // the game lists no revisions.
  st->rom_catalog = static_cast<SnesRomRevision *>(calloc((size_t)count + 1, sizeof(SnesRomRevision)));
  st->rom_catalog_count = 0;
  if (st->rom_catalog) {
    for (int i = 0; i < count; i++) st->rom_catalog[i] = g->rom_revisions[i];
    st->rom_catalog_count = (uint32_t)count;
    // A digest of any other length than 64 hex digits is not added.
    if (g->rom_sha256 && strlen(g->rom_sha256) == 64 &&
        snes_rom_revision_find_sha256(st->rom_catalog, count, g->rom_sha256) < 0) {
      if (s_empty(g->region))
        snprintf(g_rom_fallback_label, sizeof(g_rom_fallback_label), "%s", g->display_name);
      else
        snprintf(g_rom_fallback_label, sizeof(g_rom_fallback_label), "%s (%s)", g->display_name, g->region);
      st->rom_catalog[count] =
          SnesRomRevision{g_rom_fallback_label, g->rom_sha256, "", g->rom_crc32 ? g->rom_crc32 : "", ""};
      st->rom_catalog_count++;
    }
  }
  snes_mod_runtime_set_rom_catalog_c(st->rom_catalog, (int32_t)st->rom_catalog_count);
}

static void s_start_mods(void) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  if (s_empty(g->mod_game_id)) return;
  char root[kPathSize];
  // With an explicitly named configuration file the mods folder is relative to the working
  // directory, which was not anchored in that case; otherwise it lies beside the executable.
  if (s_args.config_path) {
    snprintf(root, sizeof(root), "mods/preloaded");
  } else if (!quillfen_exe_dir_path("mods/preloaded", root, sizeof(root))) {
    return;
  }
  // The descriptor's digest is the strong identity. Without one, the game
  // recognises its dump by its bytes: the runtime waits for the ROM.
  if (s_empty(g->rom_sha256) && g->mod_rom_check) {
    // Only the root is remembered here. HostModsFollowRom() is called from quillfen_desktop_main()
    // once the ROM path is known.
    g_host_startup.mods_follow_rom = 1;
    snprintf(g_host_startup.mods_root, sizeof(g_host_startup.mods_root), "%s", root);
    return;
  }
  if (snes_mod_runtime_initialize_c(root, g->mod_game_id, g->rom_sha256 ? g->rom_sha256 : "")) {
    g_host_startup.mods_ready = 1;
    snprintf(g_host_startup.mod_state_path, sizeof(g_host_startup.mod_state_path), "%s/state.toml", root);
  } else {
    HostModsUnavailable(snes_mod_runtime_last_error_c(), true);
  }
}

static bool s_all_hex(const char *text, size_t length) {
  if (!text || strlen(text) != length) return false;
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

static void s_parse_expected_identity(void) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  // Both digests must be well formed, or neither is used. rom_identity_ok then stays unset, and
  // the candidate search and the ROM resolver get a null expected digest.
  if (!s_all_hex(g->rom_sha256, 64) || !s_all_hex(g->rom_crc32, 8)) return;
  sha256_from_hex(g->rom_sha256, g_host_startup.rom_sha256);
  g_host_startup.rom_crc32 = (uint32_t)strtoul(g->rom_crc32, nullptr, 16);
  g_host_startup.rom_identity_ok = 1;
}

static EnvSwitch s_no_launcher{"QUILLFEN_NO_LAUNCHER"};

// True for runs that nobody is expected to click through: a scripted, paused or frame-dumping run,
// SDL's dummy video driver, or an explicit request. The ROM then has to come from s_resolve_rom().
static bool s_launcher_skipped(void) {
  const char *driver = getenv("SDL_VIDEODRIVER");
  return s_args.paused || s_args.script_path || s_args.framedump_dir || s_args.no_launcher ||
         (driver && strcmp(driver, "dummy") == 0) || !s_empty(env_switch_text(&s_no_launcher));
}

static bool s_resolve_rom(const char *candidate) {
  const HostStartup *st = &g_host_startup;
  const SnesDesktopDescriptor *g = st->game;
  // The resolver takes a command line, so one is made up: the program name, plus the candidate if
  // there is one. With an empty candidate the count is 1 and the second element is not offered.
  const char *argv[2] = {st->program_path ? st->program_path : "quillfen", candidate};
  RomIdentityRequest request = {
      st->rom_identity_ok ? g->rom_sha256 : nullptr, st->rom_catalog, (int32_t)st->rom_catalog_count,
      g->display_name, s_empty(g->rom_hint) ? kDefaultRomHint : g->rom_hint};
  return quillfen_launcher_resolve_rom_identity(s_empty(candidate) ? 1 : 2, argv, s_rom_path,
                                                sizeof(s_rom_path), &request) != 0;
}

// -1 to go on, else the exit status.
static int s_netplay_settings(void) {
  // A request that is already pending keeps its settings. Defaults and environment variables are
  // consulted only when there is none, with the environment applied last so that it overrides the
  // defaults.
  if (!g_host_netplay.pending) {
    snes_netplay_config_defaults(&g_host_netplay.cfg);
    snes_netplay_apply_env(&g_host_netplay.cfg);
    g_host_netplay.pending = g_host_netplay.cfg.enabled != 0;
    g_host_netplay.from_lobby = 0;
  }
  g_host_netplay.session = 0;
  if (!g_host_netplay.pending) return -1;
  g_host_netplay.session = 1;
  const SnesDesktopDescriptor *g = g_host_startup.game;
  if (g->prepare_netplay) {
    char message[512] = {0};
    if (!g->prepare_netplay(g_host_netplay.from_lobby, message, sizeof(message))) {
      fprintf(stderr, "netplay: launch refused: %s\n", Printable(message).text);
      return 1;
    }
    // The game's hook may withdraw the request by clearing pending. The run then continues as a
    // local game and skips the cold-boot check below.
    g_host_netplay.session = g_host_netplay.pending != 0;
    if (!g_host_netplay.pending) return -1;
  }
  // Peers must begin from the same state, which a resumed snapshot, a pause or scripted input on
  // one side would break.
  if (s_args.paused || s_args.resume_state_path || s_args.script_path) {
    fprintf(stderr, "netplay: launch from a cold boot without local state, pause or input scripts\n");
    return 1;
  }
  return -1;
}

// -1 to go on, else the exit status.
static int s_start_netplay(void) {
  // Runs after s_start_console(), which fills played_rom_sha256, and after the mod plugins are
  // activated, since the game's hook reports on required mods.
  if (!g_host_netplay.pending) return -1;
  const SnesDesktopDescriptor *g = g_host_startup.game;
  if (g->netplay_ready) {
    char message[512] = {0};
    if (!g->netplay_ready(message, sizeof(message))) {
      fprintf(stderr, "netplay: required mod failed to activate: %s\n", Printable(message).text);
      return 1;
    }
  }
  snes_netplay_rb_set_replay_frame(NetplayReplayFrame);
  static char s_modset[2048];
  s_modset[0] = 0;
  if (g_host_startup.mods_ready) {
    int length = snes_mod_runtime_effective_set_c(s_modset, (int32_t)sizeof(s_modset));
    // The buffer holds 2047 characters and the terminator. A longer set would be cut short, and
    // peers would compare incomplete lists, so the match is refused.
    if (length > 2047) {
      fprintf(stderr, "mods: effective set is %d bytes, too large to publish -- refusing netplay\n", length);
      return 1;
    }
    snes_netplay_rb_set_modset(s_modset, snes_mod_runtime_check_set_c, snes_mod_runtime_adopt_set_c);
  }
  // Rollback peers compare these before the match: the game and its version,
  // and the content it simulates: the ROM image and the mod set. Every
  // match also compares the ROM images before its first tick.
  char build[192];
  snprintf(build, sizeof(build), "%s\n%s", g->display_name ? g->display_name : "", g->version ? g->version : "dev");
  static uint8_t s_content[32 + sizeof(s_modset)];
  // Without active mods the set is an empty string, and the content hash covers just the 32 bytes
  // of the ROM digest.
  const size_t modset_length = strlen(s_modset);
  memcpy(s_content, g_host_startup.played_rom_sha256, 32);
  memcpy(s_content + 32, s_modset, modset_length);
  snes_netplay_rb_set_identity(cpu_fnv1a(reinterpret_cast<const uint8_t *>(build), strlen(build)),
                               cpu_fnv1a(s_content, 32 + modset_length));
  snes_netplay_set_rom_digest(g_host_startup.played_rom_sha256);
  int rc = snes_netplay_start(&g_host_netplay.cfg);
  if (rc != 0) {
    fprintf(stderr, "netplay: snes_netplay_start failed (%d)\n", rc);
    return 1;
  }
  // The request has been served; from here on session tells that this run is a match.
  g_host_netplay.pending = 0;
  // s_run_game() uses this to decide whether this peer reads its save RAM file.
  g_host_netplay.host_owns_sram = snes_netplay_is_host() && !snes_netplay_is_spectator();
  return -1;
}

static void s_sdl_hints(void) {
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  // Tells SDL that the program supplies its own entry point; it must come before SDL_Init().
  SDL_SetMainReady();
  // WSL is recognised by its environment variables or, when these are not passed on, by the kernel
  // release string.
  bool wsl = getenv("WSL_DISTRO_NAME") || getenv("WSL_INTEROP");
  if (!wsl) {
    char release[256] = "";
    if (FILE *f = fopen("/proc/sys/kernel/osrelease", "r")) {
      size_t n = fread(release, 1, sizeof(release) - 1, f);
      release[n] = 0;
      fclose(f);
    }
    wsl = strstr(release, "microsoft") || strstr(release, "Microsoft") || strstr(release, "WSL");
  }
  if (!wsl) return;
  char frames[16];
  // Raises the device buffer to at least 2048 frames under WSL: a setting of 512 becomes 2048,
  // while 4096 stays. The hint has to be set before the audio device is opened.
  snprintf(frames, sizeof(frames), "%d", g_config.audio_samples > 2048 ? g_config.audio_samples : 2048);
  SDL_SetHint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES", frames);
  host_report_breadcrumb("wsl: audio device buffer %s frames", frames);
}

static bool s_init_sdl(void) {
  // If the first attempt fails, a second one leaves audio out, so a machine without sound can
  // still play. Only failure of video and controllers ends the start-up.
  if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    host_report_breadcrumb("SDL_Init FAILED: %s; retrying without audio", SDL_GetError());
    printf("Audio unavailable (%s); starting without sound\n", SDL_GetError());
    g_host_audio.unavailable = 1;
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
      host_report_breadcrumb("SDL_Init FAILED: %s", SDL_GetError());
      printf("Failed to init SDL: %s\n", SDL_GetError());
      return false;
    }
  }
  const char *video = SDL_GetCurrentVideoDriver(), *audio = SDL_GetCurrentAudioDriver();
  host_report_breadcrumb("SDL init ok: video=%s audio=%s", video ? video : "(none)", audio ? audio : "(none)");
  return true;
}

static void s_size_window(int *width, int *height) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  // Without a hook the width is stretched by 5/4, with 2 added for rounding: 256 gives 1282 / 4 =
  // 320, the usual base width.
  s_base_width = g->window_width ? g->window_width(g_host_video.snes_width) : (g_host_video.snes_width * 5 + 2) / 4;
  s_base_height = g->window_height ? g->window_height() : 240;
  // A configured size counts only when both numbers are set; otherwise the base size is multiplied
  // by the window scale. The base itself is kept either way, because ChangeWindowScale() needs it.
  if (g_config.window_width && g_config.window_height) {
    *width = (int)g_config.window_width;
    *height = (int)g_config.window_height;
  } else {
    *width = s_base_width * g_host_video.current_window_scale;
    *height = s_base_height * g_host_video.current_window_scale;
  }
}

// A ROM the console refuses is the player's file, not a crash: the message
// names the file and the reason, and no crash report is written.
[[noreturn]] static void s_rom_refused(const char *why) {
  // Reduces the path to the bare file name, accepting both kinds of slash. HostStopWithMessage()
  // must not return, since s_start_console() goes on using the ROM pointer and the console after
  // its checks.
  const char *path = g_host_startup.rom_path ? g_host_startup.rom_path : "";
  const char *name = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  char text[1024];
  snprintf(text, sizeof(text), "unable to load rom %s: %s", *name ? name : "(none)", why && *why ? why : "refused");
  host_report_breadcrumb("%s", text);
  HostStopWithMessage(text);
}

static const char *s_read_failure(int why) {
  switch (why) {
    case kAtomicFileReadMissing: return "the file is not there";
    case kAtomicFileReadUnopened: return "the file cannot be opened";
    case kAtomicFileReadNotRegular: return "not a regular file";
    case kAtomicFileReadNoMemory: return "out of memory";
    default: return "the file could not be read";
  }
}

static void s_start_console(void) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  size_t size = 0;
  int why = kAtomicFileReadOk;
  // The console runs over these bytes for the rest of the process.
  // The cartridge takes no larger file, so no more is read.
  uint8_t *rom = reinterpret_cast<uint8_t *>(
      atomic_file_read_whole(g_host_startup.rom_path ? g_host_startup.rom_path : "", kCartMaxFile, &size, &why));
  if (!rom) {
    if (why == kAtomicFileReadTooLarge) {
      // The result is ignored: the call is made for the reason it leaves behind, which
      // snes_load_error() then returns for the message.
      cart_romFileFits(size);
      s_rom_refused(snes_load_error());
    }
    s_rom_refused(s_read_failure(why));
  }
  host_report_breadcrumb("rom loaded: %u bytes", (unsigned)size);
  // The digest is taken from the bytes as loaded, before the game's hook and the console are given
  // the buffer. s_start_netplay() later compares it between peers.
  HostRomImageDigest(rom, size, g_host_startup.played_rom_sha256);
  if (g->rom_loaded) g->rom_loaded(rom, size);
  RtlRegisterGame(g->game_info);
  msu1_set_rom_path(g_host_startup.rom_path);
  Snes *snes = SnesInit(rom, size);
  host_report_breadcrumb("SnesInit: %s", snes ? "ok" : "FAILED");
  if (!snes) s_rom_refused(snes_load_error());
}

// The configured renderer, the window flags and the active table.
static void s_choose_renderer(void) {
  RendererApply(RendererChoose());
  if (g_config.output_method == 2) {
    // The window must be created with the OpenGL flag, so the renderer is chosen before
    // s_open_window_and_audio() runs.
    g_host_video.win_flags |= SDL_WINDOW_OPENGL;
    quillfen_opengl_set_vsync(VSyncInterval());
    OpenGLRenderer_Create(&g_renderer_funcs);
  } else {
    g_renderer_funcs = kSdlRendererFuncs;
  }
}

// The window, its renderer and the audio device: 0 to go on, else the exit status.
static int s_open_window_and_audio(int window_width, int window_height) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  uint32_t flags = g_host_video.win_flags;
  // Turns plain fullscreen into SDL's desktop fullscreen, which keeps the display's current mode.
  // Only the local copy changes; g_host_video.win_flags stays as configured.
  if (flags & SDL_WINDOW_FULLSCREEN) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  g_host_video.window = SDL_CreateWindow(g_host_startup.window_title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                         window_width, window_height, flags);
  if (!g_host_video.window) {
    host_report_breadcrumb("SDL_CreateWindow FAILED: %s", SDL_GetError());
    printf("Failed to create window: %s\n", SDL_GetError());
    return 1;
  }
  SDL_SetWindowHitTest(g_host_video.window, HitTestCallback, nullptr);
  touch_pad_init();
  host_report_breadcrumb("window created: %dx%d flags=0x%x", window_width, window_height, g_host_video.win_flags);
  if (!g_renderer_funcs.Init(g_host_video.window)) {
    host_report_breadcrumb("renderer init FAILED (output_method=%d)", g_config.output_method);
    return 1;
  }
  host_report_breadcrumb("renderer initialized: %s", g_config.output_method == 2   ? "opengl"
                                                     : g_config.output_method == 1 ? "sdl-software"
                                                                                   : "sdl");
  const char *video = SDL_GetCurrentVideoDriver(), *gallium = getenv("GALLIUM_DRIVER");
  host_report_breadcrumb("display: %s, %.2f Hz, video driver %s, GALLIUM_DRIVER=%s",
                         (SDL_GetWindowFlags(g_host_video.window) & SDL_WINDOW_FULLSCREEN) ? "fullscreen" : "windowed",
                         DisplayRefresh(), video ? video : "(none)", gallium ? gallium : "(unset)");

  // The sound player is created and initialized before HostOpenAudio(), so it is in place by the
  // time the device may start asking for samples. Both the factory and its initialize function are
  // optional.
  if (g->sound_player_factory) {
    g_host_audio.spc_player = g->sound_player_factory();
    if (g_host_audio.spc_player) {
      SnesHostSoundPlayer *player = static_cast<SnesHostSoundPlayer *>(g_host_audio.spc_player);
      if (player->initialize) player->initialize(player);
      host_report_breadcrumb("SPC player initialized");
    }
  }
  HostOpenAudio();
  return 0;
}

// The diagnostic switches of the loop.
static void s_loop_switches(HostLoop *loop) {
  const char *v = HostGetenv("RUN_FRAMES");
  // The limit is stored as the last frame's index: 600 becomes 599. A value of 0 wraps to
  // 0xffffffff, the same as leaving the variable unset.
  loop->run_frames_limit = v ? (uint32_t)strtoul(v, nullptr, 10) - 1 : 0xffffffffu;
  if ((v = HostGetenv("STATE_TRACE")) != nullptr) loop->state_trace = fopen(v, "w");
  if ((v = HostGetenv("FRAME_TIMING")) != nullptr) {
    g_host_video.frame_timings = static_cast<HostFrameTiming *>(calloc(kFrameTimingMax, sizeof(HostFrameTiming)));
    // The path is recorded only when the table could be allocated, so a path in the loop implies
    // that there are timings to write. It points into the environment and is not a copy.
    if (g_host_video.frame_timings) loop->frame_timing_path = v;
  }
  const char *profile = HostGetenv("HOST_PROFILE");
  loop->profile_report = g_host_video.frame_timings || (profile && strtol(profile, nullptr, 10) != 0);
  v = HostGetenv("HOST_PROFILE_START_FRAME");
  // Text that is not a number parses as 0 and, like a negative value, becomes frame 1.
  long start = v ? strtol(v, nullptr, 10) : 1;
  loop->profile_start_frame = start >= 1 ? (uint32_t)start : 1;
}

// What follows the console start: frame blending and run-ahead, the window,
// renderer and audio device, save data, then the main loop with its shutdown.
static int s_run_game(int window_width, int window_height) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  FrameBlendConfigure();
  snes_runahead_set_frames((int)g_config.run_ahead);
  snes_runahead_configure();

  int rc = s_open_window_and_audio(window_width, window_height);
  if (rc) return rc;

  PreparePpuFrame();
  // Created before save RAM and snapshots are touched. The result is ignored because the folder
  // usually exists already.
  MkDir("saves");
  // In a match only the hosting player reads its own save RAM file; guests and spectators skip it,
  // since differing local saves would make the peers diverge.
  if (!g_host_netplay.session || g_host_netplay.host_owns_sram) RtlReadSram();
  OverlaySelftestPadAttach();
  OpenAllGamepads();
  if (g_config.autosave && !g_host_netplay.session) {
    RtlSaveLoad(0, kRtlAutosaveSlot);
    GameReset();
  }
  // Comes after the autosave, so a state named on the command line replaces what the autosave
  // loaded.
  if (s_args.resume_state_path) {
    int loaded = RtlLoadSnapshot(s_args.resume_state_path);
    if (loaded) GameReset();
    HostFinishResumeState(s_args.resume_state_path, loaded);
  }
  if (s_args.script_path) LoadScript(s_args.script_path);
  if (s_args.framedump_dir) FrameDump_Init(s_args.framedump_dir);
  if (g->rewind_keys)
    snes_rewind_set_defaults(g_config.rewind_enabled, g_config.rewind_depth, g_config.rewind_interval);

  RtlEnableExtendedFrameTiming();
  // Static storage keeps the loop record at a fixed address; the run-ahead capture below is given
  // a pointer to its frame_counter.
  static HostLoop s_loop;
  HostLoop *loop = &s_loop;
  loop->running = 1;
  loop->exit_reason = "loop ended";
  loop->frame_counter = 0;
  loop->last_paused = 1;
  snes_runahead_set_capture(RunaheadCapture, &loop->frame_counter);
  s_loop_switches(loop);

  loop->start_time = MonotonicSeconds();
  loop->start_cpu = ProcessCpuSeconds();
  // Without a hook, or when it returns 0 or less, frames are presented at the simulation rate.
  double display_rate = g->display_rate ? g->display_rate(DisplayRefresh()) : 0;
  loop->presentation_hz = display_rate > 0 ? display_rate : g_host_startup.simulation_hz;
  snes_host_clock_reset(&loop->clock, loop->start_time, g_host_startup.simulation_hz, loop->presentation_hz);
  snes_rewind_configure();

  const char *osd_fps = HostGetenv("OSD_FPS");
  if ((osd_fps && strtol(osd_fps, nullptr, 10) != 0) || g_config.display_perf_in_title) snes_osd_set_fps_visible(1);

  g_host_loop_shared.state_generation = RtlStateGeneration();
  snes_savestate_menu_set_compose(ComposeStateThumbnail);
  // SDL has chosen its drivers and loaded its libraries: the crash report
  // names them.
  post_mortem_prepare_crash_report();
  // A match's silence budget starts once this peer answers, which it first
  // does from the loop: the renderer's first-frame work (shader builds,
  // texture uploads) happens here, before any peer waits on it.
  if (snes_netplay_active()) {
    const double t0 = MonotonicSeconds();
    DrawPpuFrameWithPerf();
    host_report_breadcrumb("netplay: renderer warmed up in %.0f ms before the match", (MonotonicSeconds() - t0) * 1000);
  }
  host_report_breadcrumb("entering main loop");
  return HostRunMainLoop(loop);
}

static EnvSwitch s_debug_port{"QUILLFEN_DEBUG_PORT"};

// Standard error carries each line as it is written: a player at a terminal
// or a script reading the pipe sees a notice (a peer that cannot link, a
// stall) when it happens. Standard output keeps a whole buffer unless it is
// a terminal, so that prints in bulk cost few writes.
static void s_set_stream_buffers(void) {
  // Static because the streams go on using these buffers after this function returns, up to the
  // flush at exit. setvbuf() has to come before the first output on a stream.
  static char s_stdout_buf[4096], s_stderr_buf[4096];
  setvbuf(stdout, s_stdout_buf, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof(s_stdout_buf));
  setvbuf(stderr, s_stderr_buf, _IOLBF, sizeof(s_stderr_buf));
}

int quillfen_desktop_main(const SnesDesktopDescriptor *game, int argc, char **argv) {
  // Nothing has been set up yet, so a bad descriptor can simply return. Exit status 2 marks a
  // wrong call or command line, 1 a failed start-up.
  if (!game || !game->game_info || !game->display_name) {
    fprintf(stderr, "quillfen_desktop_main: descriptor needs display_name and game_info\n");
    return 2;
  }
  HostStartup *st = &g_host_startup;
  st->game = game;

  if (s_empty(game->window_title))
    snprintf(st->window_title, sizeof(st->window_title), "%s (Recompiled)", game->display_name);
  else
    snprintf(st->window_title, sizeof(st->window_title), "%s", game->window_title);
  if (s_empty(game->launcher_title))
    snprintf(st->launcher_title, sizeof(st->launcher_title), "%s \xE2\x80\x94 Launcher", game->display_name);
  else
    snprintf(st->launcher_title, sizeof(st->launcher_title), "%s", game->launcher_title);

  st->simulation_hz = game->simulation_hz > 0 ? game->simulation_hz : 60.098811862;
  g_host_video.snes_width = game->frame_width >= 1 ? game->frame_width : 256;
  g_host_video.snes_height = game->frame_height >= 1 ? game->frame_height : 224;

  quillfen_opengl_set_viewport(game->viewport);
  quillfen_opengl_set_window_overlay(HostChatOverlay);

  HostInstallCrashHandler();
  atexit(post_mortem_atexit);
  s_set_stream_buffers();
  host_report_init(game->display_name, game->version ? game->version : "dev");

  // Saved before parsing, because the parser receives argc and argv by address and may change
  // them.
  st->program_path = argc > 0 ? argv[0] : nullptr;
  if (!quillfen_host_args_parse(&argc, &argv, &s_args)) return 2;
  if (s_args.help) {
    quillfen_host_args_usage(st->program_path, nullptr);
    return 0;
  }
  // Whatever the parser left over is treated as unknown and refused, so a mistyped option does not
  // start the game with other settings than intended.
  if (!quillfen_host_args_reject_unknown(argc, argv, st->program_path, nullptr)) return 2;
  NetplayMenuSelftestConfigure();

  // A configuration file named on the command line is used where it stands, and the working
  // directory is not changed. Without one, the folder is anchored and config.ini is generated if
  // missing.
  if (s_args.config_path ? !s_config_usable(s_args.config_path) : !s_anchor_working_folder(st->program_path)) return 1;

  // Game-specific defaults and the seat count, held within 2 to 8, are set before the file is
  // parsed, so that the player's settings are read on top of them.
  if (game->state_menu_keys) ConfigUseStateMenuDefaults();
  if (game->in_game_launcher) ConfigUseInGameLauncherDefaults();
  ConfigSetPadSeats(game->pad_seats < 2 ? 2 : game->pad_seats > 8 ? 8 : game->pad_seats);
  ParseConfigFile(s_args.config_path);
  st->active_config_file = s_args.config_path;
  int local_why = kAtomicFileReadOk;
  // The optional local file is read after the main one. Its absence is normal and silent; a file
  // that is present but refused gives a warning and does not stop the start.
  if (s_readable("config.local.ini", &local_why))
    ParseConfigFile("config.local.ini");
  else if (local_why != kAtomicFileReadMissing)
    fprintf(stderr, "Warning: config.local.ini was not read: %s\n", atomic_file_read_refusal(local_why));
  if (game->rewind_keys) ConfigEnableRewindKeys();
  if (game->after_config) game->after_config();

  HostApplyVolume();
  if (HostGetenv("KEYMAP_DUMP")) s_dump_keymap();
  // A moved setting is written back to the file straight away, so the next start does not have to
  // move it again.
  if (ConfigKeyMapMigrated()) {
    host_report_breadcrumb(
        "config: VolumeUp/VolumeDown moved from Shift+= / Shift+- to Keypad + / Keypad - (rewriting config.ini)");
    WriteConfigFile(s_args.config_path);
  }
  if (ConfigDeadzoneMigrated()) {
    host_report_breadcrumb(
        "config: GamepadDeadzone moved from the former default 10000 (30%%) to %d (10%%) (rewriting config.ini)",
        3277);
    WriteConfigFile(s_args.config_path);
  }
  host_report_breadcrumb(
      "config parsed: output=%d new_renderer=%d scale=%d fullscreen=%d audio=%d freq=%d samples=%d",
      g_config.output_method, g_config.new_renderer, g_config.window_scale, g_config.fullscreen,
      g_config.enable_audio, (int)g_config.audio_freq, g_config.audio_samples);

  PadGestureConfigure(&g_host_input.rewind_gesture, g_config.rewind_gesture, "Select+R3", "rewind", "RewindGesture");
  if (game->in_game_launcher)
    PadGestureConfigure(&g_host_input.launcher_gesture, g_config.launcher_gesture, "Select+L3", "launcher",
                        "LauncherGesture");

  // The command-line switch can only turn this on; without it the configured value applies.
  tier2_capture_configure(s_args.expose_coverage_mod ? 1 : g_config.expose_coverage_mod, g_config.coverage_capture,
                          s_args.coverage_capture);

  // The order matters: the mod runtime is given the catalog before it is initialized, and
  // rom_identity_ok must be settled before the candidate search and s_resolve_rom() read it.
  s_build_rom_catalog();
  s_start_mods();
  s_parse_expected_identity();

  char candidate[kPathSize];
  quillfen_launcher_find_candidate(s_args.rom_path, game->default_rom_name,
                                   st->rom_identity_ok ? game->rom_sha256 : nullptr, candidate, sizeof(candidate));

  bool resolved = false;
  if (!s_launcher_skipped()) {
    // Closing the launcher is a normal exit with status 0. A launch means that s_rom_path is
    // already filled, while falling through leaves the choice to s_resolve_rom(), as if the
    // launcher had been skipped.
    switch (HostRunStartupLauncher(s_args.rom_path, candidate, s_rom_path, sizeof(s_rom_path))) {
      case kLauncherClosed: return 0;
      case kLauncherRefused: return 1;
      case kLauncherLaunch: resolved = true; break;
      case kLauncherFallThrough: break;
    }
  }
  if (!resolved && !s_resolve_rom(candidate)) {
    // A file that was refused (a ROM, or rom.cfg itself) has said why; the
    // usage is for a command line that named no ROM where nothing else could.
    const bool usage = !s_rom_path[0] && !quillfen_rom_cache_present();
    if (usage) quillfen_host_args_usage(st->program_path, nullptr);
    fprintf(stderr, "%sYou must legally own a copy of %s.\n", usage ? "\n" : "", game->display_name);
    return 1;
  }
  st->rom_path = s_rom_path;
  host_report_breadcrumb("rom resolved: %s", st->rom_path);

  int rc = s_netplay_settings();
  if (rc >= 0) return rc;
  // Mods target the game's own ROM: a patched copy from the launcher is
  // identified by its verified source.
  const char *mod_rom = st->patched_rom_source[0] && strcmp(st->rom_path, st->patched_rom_path) == 0
                            ? st->patched_rom_source
                            : st->rom_path;
  HostModsFollowRom(mod_rom);
  // The mod plan is fixed against the ROM before SDL and the console start, so a rejected plan
  // ends the run before a window opens.
  if (st->mods_ready && !snes_mod_runtime_commit_c(mod_rom)) {
    fprintf(stderr, "mods: plan rejected: %s\n", Printable(snes_mod_runtime_last_error_c()).text);
    return 1;
  }
  if (!g_host_netplay.session) {
    // Only warns about an unusable port and never ends the run; a match skips even the check.
    const char *port = env_switch_text(&s_debug_port);
    if (!s_empty(port) && !HostDebugPortValid(port))
      fprintf(stderr, "[main] Ignoring invalid QUILLFEN_DEBUG_PORT='%s'\n", port);
  }

  // SDL hands out instance ids from 0, so 0 cannot mean an empty slot. This runs before
  // OpenAllGamepads() looks for devices.
  for (HostGamepad &pad : g_host_input.gamepad) pad.instance_id = -1;

  // The extra picture columns on each side of the console's 256: a frame 352 wide gives (352 -
  // 256) / 2 = 48. Without a widescreen frame it is 0, and ws_active follows from that.
  g_host_video.ws_extra = game->widescreen_frame ? (g_host_video.snes_width - 256) / 2 : 0;
  g_host_video.ws_active = g_host_video.ws_extra != 0;
  // Packs two settings into one word: with both at 1 the result is 1 + 8 = 9.
  g_host_video.ppu_render_flags = g_config.new_renderer + 8 * g_config.no_sprite_limits;
  if (g_config.fullscreen == 1 || g_config.fullscreen == 2) g_host_video.win_flags ^= SDL_WINDOW_FULLSCREEN;
  HostNormalizeWindowAndAudio();

  // The hints go in before SDL starts, and the window size and renderer are settled before
  // s_run_game() creates the window.
  s_sdl_hints();
  if (!s_init_sdl()) return 1;
  keybinds_init(st->program_path);
  int window_width, window_height;
  s_size_window(&window_width, &window_height);
  s_choose_renderer();

  // The console must exist before the plugins are activated, and the plugins before
  // s_start_netplay() asks the game whether its required mods are ready.
  s_start_console();
  if (st->mods_ready) snes_mod_runtime_activate_plugins_c();
  rc = s_start_netplay();
  if (rc >= 0) return rc;
  return s_run_game(window_width, window_height);
}
