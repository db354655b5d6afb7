// The launcher's entry: one launcher run inside recomp_launcher_run_window,
// and the two special starts served before any window opens.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host/atomic_file.h"
#include "host/host_hooks.h"
#include "host/util.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_boot_timing.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform_sdl3.h"
#include "launcher/launcher_settings.h"
#include "launcher/launcher_theme.h"

// Runs the launcher window once and tells the caller what to do next: 0 starts the game, 1 means
// closed without playing, 2 that no window was run, and 3 relaunches into a built executable. That
// executable's path is kept in this shared buffer, which each run clears and
// recomp_launcher_relaunch_exe reads afterwards. When the environment names a launch record, no
// window opens: the match is checked and passed on in the settings, and the outcome is written to
// a status file for the process that asked. Window sizes are kept between runs in an ini file
// beside the configuration.
char g_last_relaunch_exe[512];

static const char kNoHandoff[] =
    "this build of the game cannot start a match it did not negotiate itself; update the game";
// Reading and writing share these limits, so a size that was written is accepted when read back.
static const int kWindowMin = 200, kWindowMax = 16384;

void recomp_launcher_set_preserve_sdl(int preserve) { launcher_platform_set_quit_sdl(!preserve); }

// Returns 0 until a run has ended with a relaunch and a known output path.
int recomp_launcher_relaunch_exe(char *buf, size_t size) {
  if (!buf || size == 0 || !g_last_relaunch_exe[0]) return 0;
  snprintf(buf, size, "%s", g_last_relaunch_exe);
  return 1;
}

void handoff_status(const char *record_path, int ok, const char *reason) {
  if (!record_path || !*record_path) return;
  char path[1100];
  // A cut name would write the status to some other file, so a path that does not fit is reported
  // and dropped.
  if ((size_t)snprintf(path, sizeof(path), "%s.status", record_path) >= sizeof(path)) {
    fprintf(stderr, "netplay handoff: the status file name is longer than %zu bytes; not written\n", sizeof(path) - 1);
    return;
  }
  std::string text;
  if (ok) {
    text = "{\"ok\":true}\n";
  } else {
    text = "{\"ok\":false,\"why\":\"";
    for (const char *c = reason ? reason : ""; *c; c++) {
      // Taken as unsigned so that UTF-8 bytes from 0x80 up pass unchanged; as negative values they
      // would fall below 0x21 and turn into blanks. Control characters become blanks because JSON
      // strings do not allow them raw.
      const unsigned char b = (unsigned char)*c;
      if (b == '\\' || b == '"') text += '\\';
      text += b < 0x21 ? ' ' : (char)b;
    }
    text += "\"}\n";
  }
  // The peer that started us reads it: never half written.
  if (!atomic_file_write(path, text.data(), text.size(), 0644))
    fprintf(stderr, "netplay handoff: cannot write %s: %s\n", path, strerror(errno));
}

// ---- launcher-window.ini

int launcher_window_ini_path(const char *config_path, char *out, size_t size) {
  if (!config_path || !*config_path || !out || size == 0) return 0;
  const char *slash = strrchr(config_path, '/'), *back = strrchr(config_path, '\\');
  const char *sep = slash > back ? slash : back;
  // Counts the separator too: "cfg/game.ini" has a folder length of 4 and gives
  // "cfg/launcher-window.ini". Without a separator the name stays in the working folder.
  const size_t folder = sep ? (size_t)(sep - config_path) + 1 : 0;
  if (folder >= 1005) return 0;
  return (size_t)snprintf(out, size, "%.*slauncher-window.ini", (int)folder, config_path) < size;
}

// A base-10 value in range followed only by blanks, CR or LF.
static bool s_dimension(const char *text, int *out) {
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise spoil a good number.
  errno = 0;
  char *end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || errno != 0 || v < kWindowMin || v > kWindowMax) return false;
  // Only blanks may follow the number: "900" with a line end is taken, "900px" is not.
  for (; *end; end++)
    if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return false;
  *out = (int)v;
  return true;
}

int launcher_window_ini_read(const char *path, int *width, int *height) {
  FILE *f = path ? atomic_file_fopen_read(path, nullptr) : nullptr;
  if (!f) return 0;
  int w = 0, h = 0;
  char line[256];
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "logical_width=", 14) == 0) {
      // Reset before parsing, so the last line of a key decides: a bad value after a good one
      // leaves the dimension unset.
      w = 0;
      s_dimension(line + 14, &w);
    } else if (strncmp(line, "logical_height=", 15) == 0) {
      h = 0;
      s_dimension(line + 15, &h);
    }
  }
  fclose(f);
  // Both dimensions or none; on 0 the outputs are untouched, and the caller's default size stands.
  if (!w || !h) return 0;
  *width = w;
  *height = h;
  return 1;
}

int launcher_window_ini_write(const char *path, int width, int height) {
  if (!path || !*path || width < kWindowMin || width > kWindowMax || height < kWindowMin || height > kWindowMax)
    return 0;
  char text[160];
  const int n = snprintf(text, sizeof(text),
                         "# Launcher dimensions in logical UI units.\nlogical_width=%d\nlogical_height=%d\n", width,
                         height);
  return atomic_file_write(path, text, (size_t)n, 0644);
}

// ---- Netplay launch-record hand-off

static const long kLaunchRecordMax = 4L << 20;

// The record file whole, NUL-terminated; false with the reason.
static bool s_read_record(const char *path, std::string *text, std::string *why) {
  char line[1200];
  FILE *f = atomic_file_fopen_read(path, nullptr);
  if (!f) {
    snprintf(line, sizeof(line), "cannot read the launch record %s", path);
    *why = line;
    return false;
  }
  // Stays -1 when the file cannot be sought, which the message below tells apart from an empty or
  // oversized record.
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 1 || size > kLaunchRecordMax || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    snprintf(line, sizeof(line),
             size < 0 ? "cannot read the launch record %s" : "the launch record %s is empty or too large", path);
    *why = line;
    return false;
  }
  text->assign((size_t)size, '\0');
  // A short read is a failure, so half a record is not passed on to the game.
  const bool whole = fread(&(*text)[0], 1, (size_t)size, f) == (size_t)size;
  fclose(f);
  if (!whole) {
    snprintf(line, sizeof(line), "cannot read the launch record %s", path);
    *why = line;
    return false;
  }
  return true;
}

// Checks and forwards a match that another process negotiated; 0 with the
// record in the settings block, 1 with the reason on stderr and in the
// status file.
static int s_handoff(const char *value, RecompLauncherCSettings *settings, const RecompLauncherCDescriptor *d,
                     const char *rom_path, char *out_rom, size_t out_size) {
  char record[1024];
  // value points into the environment, so it is copied before unsetenv removes it. With the
  // variable gone, a later run or a child process does not take up the same match again.
  snprintf(record, sizeof(record), "%s", value);
  unsetenv("RECOMP_NETPLAY_LAUNCH");
  const RecompLauncherCNetplayCallbacks *cb = d ? d->netplay : nullptr;
  std::string why, text;
  RecompLauncherCNetplayLaunch launch;
  memset(&launch, 0, sizeof(launch));
  if (!cb || !cb->cb_accept_launch_record || !cb->cb_fill_launch) {
    why = kNoHandoff;
  } else if (s_read_record(record, &text, &why)) {
    char reason[512] = "";
    const RecompLauncherCModProvider *mods = d->mod_provider;
    // 0 means accepted here, while cb_fill_launch and clear_for_match below report success with a
    // non-zero value.
    if (cb->cb_accept_launch_record(cb->user, text.c_str(), reason, sizeof(reason)) != 0) {
      reason[sizeof(reason) - 1] = 0;
      why = reason[0] ? reason : "the game refused the launch record";
    } else if (!cb->cb_fill_launch(cb->user, &launch) || launch.valid == 0) {
      const char *detail = cb->cb_last_error ? cb->cb_last_error(cb->user) : nullptr;
      const bool said = detail && *detail;
      char line[600];
      snprintf(line, sizeof(line), "the game could not settle the match%s%s", said ? ": " : "", said ? detail : "");
      // Mods are cleared last, so a match that was refused or could not be settled leaves them
      // alone.
      why = line;
    } else if (mods && mods->clear_for_match && !mods->clear_for_match(mods->user_data, rom_path ? rom_path : "")) {
      why = "the game's mods could not be cleared for the match";
    }
  }
  // An empty reason is the sign of success. A missing cb has set one above, so cb can be used
  // after this block.
  if (!why.empty()) {
    fprintf(stderr, "netplay handoff: %s\n", Printable(why.c_str()).text);
    handoff_status(record, 0, why.c_str());
    return 1;
  }
  if (cb->cb_clear_launch_pending) cb->cb_clear_launch_pending(cb->user);
  // Written only on success; a failed hand-off leaves the settings block as the caller gave it.
  if (settings) settings->netplay_launch = launch;
  if (out_rom && out_size) snprintf(out_rom, out_size, "%s", rom_path ? rom_path : "");
  fprintf(stderr, "netplay handoff: %s -> session %u, slot %d\n", Printable(record).text, launch.session_id,
          launch.local_slot);
  handoff_status(record, 1, nullptr);
  return 0;
}

// ---- The entry

int recomp_launcher_run_window(const char *title, RecompLauncherCSettings *settings,
                               const RecompLauncherCDescriptor *d, const char *base_dir, const char *rom_path,
                               char *out_rom, size_t out_size) {
  (void)base_dir;
  g_last_relaunch_exe[0] = 0;
  if (launcher_file_picker_selftest()) return 2;
  const char *record = getenv("RECOMP_NETPLAY_LAUNCH");
  // Served before the window and the settings load, so a negotiated match starts without the
  // player seeing the launcher.
  if (record && *record) return s_handoff(record, settings, d, rom_path, out_rom, out_size);
  launcher_boot_timing_mark("rui:run_window:enter");

  char ini[1100] = "";
  const bool has_ini = d && launcher_window_ini_path(d->config_path, ini, sizeof(ini));
  // The size used when there is no ini or its values are not accepted.
  int width = 1100, height = 880;
  if (has_ini) launcher_window_ini_read(ini, &width, &height);

  LauncherPlatform platform;
  if (!launcher_platform_open(&platform, title ? title : "Launcher", width, height)) return 2;
  launcher_platform_set_icon(&platform, d ? d->icon : nullptr);
  // Opened from within a game, the launcher works on the settings it was handed and does not load
  // the stored ones over them.
  if (!(d && d->in_game)) launcher_settings_load(settings, d);

  auto model = std::make_unique<LauncherModel>();
  LauncherModel *m = model.get();
  launcher_model_init(m, settings, d, rom_path);
  m->settings_rows_supported = launcher_settings_supported(d) ? 1 : 0;
  launcher_binds_load(m, d ? d->config_path : nullptr, d ? d->keybinds_path : nullptr);
  // Taken after the model and bindings are loaded and before the player can change anything, so
  // the save below can be given both the starting and the final settings.
  const RecompLauncherCSettings baseline = m->settings;
  launcher_boot_timing_mark("rui:model+binds_ready");

  const LauncherTheme theme = launcher_theme_by_name(d ? d->theme : nullptr);
  const int action = launcher_backend_run(&platform, m, &theme);

  // The size has to be read and written before the platform closes, while the window still exists.
  if (has_ini && platform.window) {
    launcher_platform_refresh_metrics(&platform);
    launcher_window_ini_write(ini, platform.width, platform.height);
  }
  launcher_platform_close(&platform);
  launcher_boot_timing_mark("rui:platform_closed");

  launcher_model_commit(m, settings);
  launcher_settings_save(&m->settings, &baseline, d);

  if (action != kLauncherActionLaunch && action != kLauncherActionRelaunch) {
    // Leaving without playing clears the match record, so the caller does not find one from this
    // or an earlier run. It follows the commit, which is handed the same block.
    if (settings) memset(&settings->netplay_launch, 0, sizeof(settings->netplay_launch));
    return 1;
  }
  if (out_rom && out_size) {
    // The model's path wins; when it has none, the caller gets back the path it passed in.
    const char *effective = launcher_model_effective_rom_path(m);
    snprintf(out_rom, out_size, "%s", effective[0] ? effective : rom_path ? rom_path : "");
  }
  if (action == kLauncherActionLaunch) return 0;
  // Without an output path the buffer stays empty: the result is still 3, but
  // recomp_launcher_relaunch_exe then returns 0.
  if (m->job_output_path[0]) snprintf(g_last_relaunch_exe, sizeof(g_last_relaunch_exe), "%s", m->job_output_path);
  return 3;
}
