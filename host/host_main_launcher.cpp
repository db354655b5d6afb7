// Launcher hand-off: the launcher's settings block and game record filled
// from the configuration and the descriptor, the settings taken back into
// config.ini when it closes, and what the start-up does with its result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <SDL2/SDL.h>

#include "host/env_switch.h"
#include "host/host_descriptor.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_main.h"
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
#include "host/qor_config.h"
#include "host/rom_identity.h"
#include "host/snes_rewind.h"
#include "host/snes_runahead.h"
#include "host/util.h"
#include "snes/cart.h"

// Carries settings and ROM facts between the host's global state and the launcher window, in both
// directions. LauncherSeed fills the settings block from g_config and the descriptor from
// g_host_startup; the window edits the settings, and LauncherCommit copies them back, saves the
// file and reloads the input maps. HostRunStartupLauncher runs that sequence at start-up and turns
// the window's result number into a LauncherOutcome. Many descriptor fields point into the static
// buffers below, so those must outlive the window and are overwritten by the next seed. A finished
// netplay match reaches the next launcher through environment variables, and ApplyLiveSettings
// brings a running game in line with settings changed during play.
static const char kDefaultRomHint[] =
    "Headered (.smc) and headerless (.sfc) copies of the right dump both work; renaming a file does not change "
    "which dump it is.";
static const char *const kAspectLabels[] = {"4:3 (CRT)", "8:7 (Square pixels)", "1:1 (Square frame)"};
static const char kNoWindow[] =
    "The launcher window could not open. It needs OpenGL 3.0 or newer, which this computer's graphics driver usually "
    "lacks when this happens.\n\nInstall or update the graphics card driver from the GPU maker (NVIDIA, AMD or "
    "Intel). Windows' generic \"Microsoft Basic Display Adapter\" only offers OpenGL 1.1.\n\nGPUs without OpenGL 3.0 "
    "can use a software OpenGL driver (Mesa3D for Windows, opengl32.dll) placed beside this executable.";

static char s_region[64];
// Besides serving as the seed's copy, this is the storage g_config.shader points at after a
// commit, so it has to stay static.
static char s_shader[512];
// Owned here: each seed frees the previous table, so a descriptor filled earlier must not be used
// after a later seed.
static RecompLauncherCRomRevision *s_revisions;
static const char *s_renderer_ids[kRendererMax];
static bool s_lobby_started;
static EnvSwitch s_picker_selftest{"RECOMP_UI_PICKER_SELFTEST"};

static bool s_empty(const char *text) { return !text || !*text; }

// A null on either side never matches, so a catalog row without a hash cannot count as accepted.
// Case is ignored: "AB12" equals "ab12".
static bool s_hex_equal(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

int HostDescribeRom(void *, const uint8_t *data, size_t size, char *text, size_t text_size) {
  return snes_rom_describe_header(data, size, text, text_size);
}

// Inverse of LauncherCommit: a value encoded differently here must be decoded there. The block is
// zeroed first, so fields not set below, such as netplay_launch, start as zero.
static void s_seed_settings(RecompLauncherCSettings *s, const SnesDesktopDescriptor *g) {
  const Config *c = &g_config;
  memset(s, 0, sizeof(*s));
  s->output_method = c->output_method;
  // A configured scale of 0 is shown as 2, and a commit then stores that 2 unless the player picks
  // another.
  s->window_scale = c->window_scale == 0 ? 2 : c->window_scale;
  s->fullscreen = c->fullscreen;
  s->ignore_aspect = c->ignore_aspect_ratio;
  s->linear_filter = c->linear_filtering;
  s->audio_enabled = c->enable_audio;
  s->audio_freq = (int32_t)c->audio_freq;
  s->volume = (int32_t)c->volume;
  for (int i = 0; i < 8; i++) {
    // Sources are 0 for none, 1 for the first seat without a pad, and 2 for a gamepad. Without a
    // stored source it is derived from the gamepad switch: seat 0 gives 1 + 0 = 1 or 1 + 1 = 2,
    // and later seats give 0 or 2.
    if (ConfigHasPlayerSource(i))
      s->player_source[i] = c->input_source[i];
    else
      s->player_source[i] = i == 0 ? 1 + c->enable_gamepad[0] : 2 * c->enable_gamepad[i];
    // Raw stick range to rounded percent: 10000 gives (1000000 + 16383) / 32767 = 31. The
    // configuration has one dead zone, so all eight seats show the same number.
    s->player_deadzone[i] = (c->gamepad_deadzone * 100 + 16383) / 32767;
  }
  s->skip_launcher = c->skip_launcher;
  s->display_aspect = c->display_aspect > 2 ? 0 : c->display_aspect;
  s->renderer_index = RendererChoose();
  if (g->rewind_keys) {
    s->rewind_depth = c->rewind_depth;
    s->rewind_interval = c->rewind_interval;
    s->rewind_enabled = c->rewind_enabled;
  }
  if (c->shader || g->launcher_shader) snprintf(s->shader_path, sizeof(s->shader_path), "%s", c->shader ? c->shader : "");
  // The launcher numbers the vsync modes differently: configured 0, 1 and 2 become 2, 1 and 3.
  // LauncherCommit maps them back.
  s->vsync = c->vsync == 0 ? 2 : c->vsync == 1 ? 1 : 3;
  s->frame_blend = c->frame_blend;
  s->run_ahead = (int32_t)c->run_ahead;
}

// Builds the launcher's list of known ROM revisions from the catalog and marks those this game
// accepts. A full SHA-256 in the game descriptor decides alone; otherwise the accepted SHA-1 list
// does.
static void s_seed_revisions(RecompLauncherCDescriptor *d, const SnesDesktopDescriptor *g) {
  const HostStartup *st = &g_host_startup;
  free(s_revisions);
  // The extra entry keeps the request above zero bytes for an empty catalog, where calloc could
  // otherwise return null and look like a failure.
  s_revisions = static_cast<RecompLauncherCRomRevision *>(calloc(st->rom_catalog_count + 1, sizeof(*s_revisions)));
  // On failure the descriptor keeps the null pointer and zero count from LauncherSeed's memset, so
  // this must run after that memset.
  if (!s_revisions) return;
  // A SHA-256 is 64 hex digits; a string of another length is ignored and the SHA-1 list is used.
  bool by_sha256 = g->rom_sha256 && strlen(g->rom_sha256) == 64;
  for (uint32_t i = 0; i < st->rom_catalog_count; i++) {
    const SnesRomRevision &row = st->rom_catalog[i];
    RecompLauncherCRomRevision &r = s_revisions[i];
    r = {row.label, row.sha256, row.sha1, row.crc32, 0, row.note};
    if (by_sha256) {
      r.required = s_hex_equal(g->rom_sha256, row.sha256);
    } else {
      for (int k = 0; k < g->accepted_sha1_count && g->accepted_sha1; k++)
        if (s_hex_equal(g->accepted_sha1[k], row.sha1)) r.required = 1;
    }
  }
  d->revisions = s_revisions;
  d->revision_count = (int32_t)st->rom_catalog_count;
}

// Used at start-up with in_game 0; a nonzero in_game leaves out the save path and the whole
// netplay part. The descriptor borrows strings and tables from the game descriptor, g_host_video
// and the statics above, so it owns nothing itself.
void LauncherSeed(RecompLauncherCSettings *settings, RecompLauncherCDescriptor *d, const char *config_path,
                  int in_game) {
  const HostStartup *st = &g_host_startup;
  const SnesDesktopDescriptor *g = st->game;
  s_seed_settings(settings, g);

  memset(d, 0, sizeof(*d));
  d->name = g->display_name;
  if (!s_empty(g->region)) {
    snprintf(s_region, sizeof(s_region), "(%s)", g->region);
    d->region = s_region;
  }
  d->expected_crc32 = st->rom_crc32;
  d->expected_crc32_present = st->rom_identity_ok;
  if (st->rom_identity_ok) {
    // The stored digest is passed as an array of 32-byte rows with a single row, hence the count
    // of 1.
    d->expected_sha256 = reinterpret_cast<const uint8_t(*)[32]>(st->rom_sha256);
    d->expected_sha256_count = 1;
  }
  if (g->accepted_sha1 && g->accepted_sha1_count > 0) {
    d->accepted_sha1 = g->accepted_sha1;
    d->accepted_sha1_count = (uint64_t)g->accepted_sha1_count;
  }
  d->widescreen_offered = g->launcher_widescreen;
  d->msu1_offered = g->launcher_msu1;
  d->player_count = g->pad_seats < 1 ? 1 : g->pad_seats;
  if (!in_game) d->sram_path = g->sram_path;
  d->system_name = "SUPER NINTENDO";
  d->config_path = config_path;
  d->renderer_offered = 1;
  d->media_word = "ROM";
  // The game's own labels win over the built-in three. With neither, the memset leaves
  // aspect_offered at 0.
  if (g->aspect_labels && g->aspect_label_count > 0) {
    d->aspect_labels = g->aspect_labels;
    d->aspect_count = g->aspect_label_count;
    d->aspect_title = g->aspect_title ? g->aspect_title : "Aspect ratio";
    d->aspect_help = g->aspect_note;
    d->aspect_offered = 1;
  } else if (g->launcher_aspect) {
    d->aspect_labels = kAspectLabels;
    d->aspect_count = 3;
    d->aspect_title = "Display aspect";
    d->aspect_help =
        "4:3 recreates a traditional TV. 8:7 uses square pixels. 1:1 presents the native picture in a square. Also "
        "controls pixel proportions in adaptive widescreen.";
    settings->display_aspect = g_config.display_aspect > 2 ? 0 : g_config.display_aspect;
    d->aspect_offered = 1;
  }
  // Relies on renderer_count staying within kRendererMax, the size of s_renderer_ids.
  for (int i = 0; i < g_host_video.renderer_count; i++) s_renderer_ids[i] = g_host_video.renderer_id[i];
  d->renderer_labels = g_host_video.renderer_label_ptr;
  d->renderer_ids = s_renderer_ids;
  d->renderer_count = g_host_video.renderer_count;
  d->rewind_offered = g->rewind_keys;
  d->vsync_offered = 1;
  d->shader_offered = g->launcher_shader;
  // Copied from the settings block and not from g_config.shader, because after a commit that
  // pointer is s_shader itself and snprintf must not read and write the same buffer.
  if (g->launcher_shader) snprintf(s_shader, sizeof(s_shader), "%s", settings->shader_path);
  d->frame_blend_offered = 1;
  d->run_ahead_offered = 1;
  d->in_game = in_game ? 1 : 0;
  d->launcher_hotkey_offered = g->in_game_launcher;
  s_seed_revisions(d, g);
  d->rom_hint = s_empty(g->rom_hint) ? kDefaultRomHint : g->rom_hint;
  d->describe_rom_cb = HostDescribeRom;
  d->portable_path_cb = quillfen_portable_path;
  d->resolve_stored_path_cb = quillfen_resolve_stored_path;

  // The first match wins: the game's own provider, then the runtime that follows the ROM, then one
  // already running, and last a bare callback with no provider.
  RecompLauncherCModProvider *provider = g->mod_provider ? g->mod_provider() : nullptr;
  if (!provider && st->mods_follow_rom) {
    // The runtime starts (and stops) with the ROM the launcher is given.
    provider = snes_mod_runtime_launcher_table_c();
    d->mods_for_rom_cb = HostModsForLauncherRom;
  } else if (!provider && st->mods_ready) {
    provider = snes_mod_runtime_launcher_provider_c();
  } else if (!provider && st->mods_unavailable[0]) {
    // No Mods page: the game card says why.
    d->mods_for_rom_cb = HostModsForLauncherRom;
  }
  d->mod_provider = provider;

  if (!in_game) {
    d->netplay_offered = 1;
    if (!s_lobby_started) {
      // Set before the call, so the lobby is started at most once per run and a failed start is
      // not tried again by a later seed.
      s_lobby_started = true;
      const char *version = s_empty(g->version) ? "dev" : g->version;
      SnesHostLobbyInfo info = {g->display_name, version, "netplay_lan_lobby.txt", "Netplay Lobby"};
      SnesHostLobbyOptions options = {};
      options.ready_on_rematch = 1;
      options.max_players = g->pad_seats;
      if (snes_host_lobby_init(&info, &options) != 0) fprintf(stderr, "netplay: snes_host_lobby_init failed\n");
    }
    d->netplay = snes_host_lobby_callbacks();
    // Consumes the return variables, so a second seed in the same run no longer finds them.
    HostNetplayReturnImport(d);
    quillfen_codegen_host_autowire(d, g->display_name);
  }
  // Runs last so the game can override anything filled in above.
  if (g->configure_launcher) g->configure_launcher(d);
}

// These variables carry a match's end across a restart: the shutdown in the main loop exports them
// before it relaunches, and the next start-up's LauncherSeed takes them.
static const char kReturnMode[] = "QUILLFEN_NETPLAY_RETURN";
static const char kReturnReason[] = "QUILLFEN_NETPLAY_RETURN_REASON";
static const char kReturnRoom[] = "QUILLFEN_NETPLAY_RETURN_ROOM";
static const char kReturnSlots[] = "QUILLFEN_NETPLAY_RETURN_SLOTS";

// Does nothing without a record. The room name is exported empty unless the room is to be
// reopened, which tells the import there is no room to go back to.
void HostNetplayReturnExport(const SnesNetplayReturn *back) {
  if (!back) return;
  char slots[16];
  snprintf(slots, sizeof(slots), "%d", back->slots);
  setenv(kReturnMode, back->lan ? "lan" : "online", 1);
  setenv(kReturnReason, back->reason, 1);
  setenv(kReturnRoom, back->reopen ? back->room_name : "", 1);
  setenv(kReturnSlots, slots, 1);
}

// Returns 1 if a return was pending, even when d is null; the variables are cleared in either
// case.
int HostNetplayReturnImport(RecompLauncherCDescriptor *d) {
  // Static because the descriptor keeps pointers to them after this returns. Longer texts are cut
  // to 191 and 63 characters.
  static char s_reason[192], s_room[64];
  const char *mode = getenv(kReturnMode);
  // Gives 1 for "lan" and 2 for "online"; an unset or different value is 0 and leaves the
  // descriptor alone.
  int which = mode && strcmp(mode, "lan") == 0 ? 1 : mode && strcmp(mode, "online") == 0 ? 2 : 0;
  if (which && d) {
    const char *reason = getenv(kReturnReason), *room = getenv(kReturnRoom), *slots = getenv(kReturnSlots);
    snprintf(s_reason, sizeof(s_reason), "%s", reason ? reason : "");
    snprintf(s_room, sizeof(s_room), "%s", room ? room : "");
    d->netplay_resume = 1;
    d->netplay_return_mode = which;
    d->netplay_return_reason = s_reason;
    d->netplay_return_room = s_room;
    const long n = slots ? strtol(slots, nullptr, 10) : 0;
    // Seat counts outside 2 to 8 become 2: "5" stays 5, while "12", text without digits or a
    // missing variable gives 2.
    d->netplay_return_slots = n >= 2 && n <= 8 ? (int32_t)n : 2;
  }
  // Once taken, the way back does not follow the program into later starts.
  for (const char *name : {kReturnMode, kReturnReason, kReturnRoom, kReturnSlots}) unsetenv(name);
  return which != 0;
}

// Writes the settings block into g_config, then into the file. The block must come from
// LauncherSeed, since options the game does not offer are skipped here and keep their configured
// values.
void LauncherCommit(const RecompLauncherCSettings *s, const char *config_path) {
  Config *c = &g_config;
  const SnesDesktopDescriptor *g = g_host_startup.game;
  c->output_method = (uint8_t)s->output_method;
  c->window_scale = (uint8_t)s->window_scale;
  c->fullscreen = (uint8_t)s->fullscreen;
  c->ignore_aspect_ratio = s->ignore_aspect != 0;
  c->linear_filtering = s->linear_filter != 0;
  c->enable_audio = 1;
  c->audio_freq = (uint32_t)s->audio_freq;
  c->volume = (uint32_t)(s->volume < 0 ? 0 : s->volume > 100 ? 100 : s->volume);
  HostApplyVolume();
  int seats = ConfigPadSeats();
  for (int i = 0; i < 8; i++) {
    // Seats 0 and 1 are stored whatever the game's seat count; beyond them only seats the game
    // has. With 5 seats, 0 to 4 are written and 5 to 7 keep their configuration.
    if (i >= 2 && i >= seats) continue;
    c->input_source[i] = s->player_source[i];
    c->enable_gamepad[i] = s->player_source[i] == 2;
  }
  // Seat 0's percentage is the one kept. 31 gives (1015777 + 50) / 100 = 10158, which seeds as 31
  // again, so repeated commits do not drift.
  c->gamepad_deadzone = (s->player_deadzone[0] * 32767 + 50) / 100;
  c->skip_launcher = s->skip_launcher != 0;
  if (g->launcher_aspect) c->display_aspect = (uint8_t)(s->display_aspect >= 3 ? 0 : s->display_aspect);
  if (g->rewind_keys) {
    // Zero or less keeps the configured depth, and likewise the interval below.
    if (s->rewind_depth > 0) c->rewind_depth = s->rewind_depth;
    if (s->rewind_interval > 0) c->rewind_interval = s->rewind_interval;
    c->rewind_enabled = s->rewind_enabled != 0;
  }
  if (g->launcher_shader) {
    snprintf(s_shader, sizeof(s_shader), "%s", s->shader_path);
    // An empty path means no shader and is stored as null. Otherwise g_config borrows s_shader.
    c->shader = s_shader[0] ? s_shader : nullptr;
  }
  c->vsync = s->vsync == 2 ? 0 : s->vsync == 3 ? 2 : 1;
  c->frame_blend = s->frame_blend != 0;
  c->run_ahead = (uint32_t)s->run_ahead;
  // The chosen pad instance counts only for seats set to a gamepad; the others are reset to 0 so
  // no earlier choice lingers.
  for (int i = 0; i < 8; i++)
    g_host_input.seat_instance[i] = s->player_source[i] == 2 ? s->player_pad_instance1[i] : 0;
  RendererApply(s->renderer_index);
  char name[sizeof(c->player_name)];
  // The netplay identity's name replaces the configured one before the file is written; if none
  // loads, the old name stays.
  if (snes_netplay_identity_load(name, sizeof(name))) memcpy(c->player_name, name, sizeof(name));
  // Must come before the two reloads, which use the same path, so the maps are read from the file
  // as just saved.
  WriteConfigFile(config_path);
  ConfigReloadKeyMap(config_path);
  ConfigReloadGamepadMap(config_path);
}

// The outcome tells the caller whether to start rom_out, stop, or carry on without the launcher.
// Closing the window also saves the settings, because the commit comes before the result is
// examined.
LauncherOutcome HostRunStartupLauncher(const char *cmdline_rom, const char *candidate, char *rom_out,
                                       size_t rom_size) {
  const HostStartup *st = &g_host_startup;
  static RecompLauncherCSettings s_settings;
  static RecompLauncherCDescriptor s_descriptor;
  host_report_breadcrumb("launcher: opening GUI");
  LauncherSeed(&s_settings, &s_descriptor, st->active_config_file, 0);
  char remembered[1024] = "";
  RomCacheRefusal forgotten = {};
  // The command line wins over the candidate, and the cache is asked only when both are empty.
  // That is why the notice below cannot appear when a ROM was already given.
  const char *initial = !s_empty(cmdline_rom) ? cmdline_rom
                        : !s_empty(candidate) ? candidate
                        : quillfen_rom_cache_take(remembered, sizeof(remembered), &forgotten) ? remembered
                                                                                               : nullptr;
  // The page names a remembered ROM that was forgotten, in the words of
  // every other refusal.
  static char s_rom_notice[512];  // a file name (255 bytes at most) and a reason of 159 fit
  s_rom_notice[0] = 0;
  if (forgotten.path[0]) {
    const char *slash = strrchr(forgotten.path, '/');
    snprintf(s_rom_notice, sizeof(s_rom_notice), "Your last ROM, %.255s, was not used: %s Browse for it again.",
             slash ? slash + 1 : forgotten.path, forgotten.reason);
    s_descriptor.rom_notice = s_rom_notice;
  }
  // Emptied first so that an empty string afterwards reliably means no ROM was chosen.
  rom_out[0] = 0;
  int result = recomp_launcher_run_window(st->launcher_title, &s_settings, &s_descriptor, ".", initial, rom_out,
                                          rom_size);
  host_report_breadcrumb("launcher: action=%d rom=%s", result, rom_out[0] ? rom_out : "(none)");
  // Handled before LauncherCommit, so settings from a window that never opened are not saved. The
  // self-test switch goes on without the launcher where a player would get the error text.
  if (result == 2) {
    if (env_switch_set(&s_picker_selftest)) return kLauncherFallThrough;
    Die(kNoWindow);
  }
  LauncherCommit(&s_settings, st->active_config_file);
  switch (result) {
    case 0: {
      bool netplay = s_settings.netplay_launch.valid != 0;
      if (netplay) {
        SnesNetplayLaunchSettings launch = {};
        snes_host_app_apply_launch(&s_settings.netplay_launch, &launch);
        // Validity is checked again after the conversion; g_host_netplay is marked pending only if
        // the converted settings are valid too.
        netplay = launch.valid != 0;
        if (netplay) {
          g_host_netplay.cfg = launch.config;
          g_host_netplay.pending = 1;
          g_host_netplay.from_lobby = launch.from_lobby != 0;
        }
      }
      if (!rom_out[0]) {
        fprintf(stderr, "launcher: LAUNCH returned without a ROM path%s; refusing to fall back to a file picker\n",
                netplay ? " (netplay match)" : "");
        return kLauncherRefused;
      }
      quillfen_rom_cache_write(rom_out);
      // Cleared on each launch so a patch pairing from before cannot attach to this ROM. It is
      // filled again only when the patch is enabled and both its hash and source are present.
      g_host_startup.patched_rom_path[0] = g_host_startup.patched_rom_source[0] = 0;
      if (s_settings.rom_patch_enabled && s_settings.rom_patch_sha1[0] && s_settings.rom_patch_source[0]) {
        snprintf(g_host_startup.patched_rom_path, sizeof(g_host_startup.patched_rom_path), "%s", rom_out);
        snprintf(g_host_startup.patched_rom_source, sizeof(g_host_startup.patched_rom_source), "%s",
                 s_settings.rom_patch_source);
      }
      return kLauncherLaunch;
    }
    case 1:
      host_report_breadcrumb("exit: player quit from the launcher");
      return kLauncherClosed;
    case 3:
      quillfen_codegen_host_relaunch_or_exit(rom_out);
      return kLauncherClosed;
    default:
      return kLauncherFallThrough;
  }
}

// Compares contents, so the same dump under two names counts as one. An empty path counts as the
// same, meaning no different ROM was named, and equal paths are accepted without reading. A file
// that cannot be read gives false.
bool SameRomImage(const char *a, const char *b) {
  if (s_empty(a) || s_empty(b) || strcmp(a, b) == 0) return true;
  size_t na = 0, nb = 0;
  char *da = ReadWholeFile(a, kCartMaxFile, &na);
  char *db = da ? ReadWholeFile(b, kCartMaxFile, &nb) : nullptr;
  bool same = da && db && na == nb && memcmp(da, db, na) == 0;
  free(da);
  free(db);
  return same;
}

// Takes a copy of the configuration from before the change and compares it with g_config. Costly
// steps such as reopening pads or restarting rewind run only for values that differ, while vsync,
// the renderer's Reconfigure and the key bindings are applied on each call.
void ApplyLiveSettings(const Config *before) {
  const Config *c = &g_config;
  HostVideo *v = &g_host_video;
  const SnesDesktopDescriptor *g = g_host_startup.game;
  // win_flags has to follow the real mode, since the scale step below and the main loop's
  // double-click on the window both test it.
  if (c->fullscreen != before->fullscreen) {
    bool full = c->fullscreen != 0;
    if (full)
      v->win_flags |= SDL_WINDOW_FULLSCREEN;
    else
      v->win_flags &= ~(uint32_t)SDL_WINDOW_FULLSCREEN;
    if (v->window) SDL_SetWindowFullscreen(v->window, full ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    g_host_input.cursor = !full;
    SDL_ShowCursor(full ? SDL_DISABLE : SDL_ENABLE);
  }
  // A configured width and height together fix the window size, and scale changes then leave it
  // alone.
  bool fixed_size = c->window_width && c->window_height;
  // Tests the flags updated above, so leaving fullscreen also lands here and gives the window its
  // scaled size.
  if (!fixed_size && !(v->win_flags & SDL_WINDOW_FULLSCREEN) &&
      (c->window_scale != before->window_scale || c->display_aspect != before->display_aspect ||
       c->fullscreen != before->fullscreen)) {
    // Limited to 10; a scale of 0 keeps the current one. The call below passes a step of 0, where
    // the mouse wheel passes 1 or -1.
    if (c->window_scale) v->current_window_scale = c->window_scale > 10 ? 10 : c->window_scale;
    ChangeWindowScale(0);
  }
  quillfen_opengl_set_vsync(VSyncInterval());
  if (g_renderer_funcs.Reconfigure) g_renderer_funcs.Reconfigure();
  if (c->frame_blend != before->frame_blend) FrameBlendConfigure();
  if (c->run_ahead != before->run_ahead) snes_runahead_set_frames((int)c->run_ahead);
  if (g && g->rewind_keys &&
      (c->rewind_enabled != before->rewind_enabled || c->rewind_depth != before->rewind_depth ||
       c->rewind_interval != before->rewind_interval)) {
    // The new defaults go in before the shutdown and configure pair, so that the restarted rewind
    // picks them up.
    snes_rewind_set_defaults(c->rewind_enabled, c->rewind_depth, c->rewind_interval);
    snes_rewind_shutdown();
    snes_rewind_configure();
  }
  keybinds_init(g_host_startup.program_path);
  if (memcmp(c->input_source, before->input_source, sizeof(c->input_source)) != 0 ||
      memcmp(c->enable_gamepad, before->enable_gamepad, sizeof(c->enable_gamepad)) != 0) {
    // All pads are closed before any is opened, so seats are handed out afresh from the new
    // sources.
    CloseAllGamepads();
    OpenAllGamepads();
  }
}
