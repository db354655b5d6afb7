/*
 * Adapts the shared recomp netplay host layer to this game. Init copies the caller's options,
 * builds one config of strings, limits and hook functions, and hands it to the host layer, which
 * reaches the caps, identity, rollback and mod runtime code through those hooks. The hooks take no
 * state from their user pointer; what they need from the caller sits in the file's static options,
 * so init has to come first. The remaining entry points mostly forward to the host layer, while
 * the end-of-match report joins its return info with words noted here earlier.
 */
#include "netplay/snes_host_lobby.h"

#include <cstdio>
#include <cstring>

#include "host/host_paths.h"
#include "mods/mod_runtime.h"
#include "netplay/rnet_lobby.h"
#include "netplay/snes_lobby_client.h"
#include "netplay/snes_netplay_identity.h"
#include "netplay/snes_netplay_rb.h"

namespace {

// A by-value copy of the caller's options, zeroed when none were given. The hooks read it at call
// time, so the user pointers inside it must stay valid after init returns.
SnesHostLobbyOptions s_options;
RecompNetplayHostConfig s_config;

int snes_exe_dir_path(void *, const char *name, char *out, size_t size) {
  return quillfen_exe_dir_path(name, out, size) ? 1 : 0;
}

int snes_name_store(void *, const char *name) { return snes_netplay_identity_store(name); }

int snes_name_load(void *, char *out, size_t size) { return snes_netplay_identity_load(out, size); }

// The options' hook with its own user value; 0 without one. No caller
// passes arguments beyond the user value.
int snes_mods_enabled(void *, ...) {
  return s_options.mods_enabled ? s_options.mods_enabled(s_options.mods_enabled_user) : 0;
}

// The host layer's caps in the game's layout, the launcher's picture flags
// and the game's own hook, and back. The fields the game's layout does not
// carry (session variant, relay choices, live flag) stay as they were.
void snes_fill_caps(void *, const RecompLauncherCSettings *settings, RNetMatchCaps *caps) {
  // Works on a copy in the game's layout, in the order incoming caps, launcher settings, game
  // hook, so the hook has the last say over the flags set here.
  if (!caps) return;
  SnesMatchCaps game;
  snes_lobby_caps_from_rnet(caps, &game);
  if (settings) {
    // The launcher's block has no widescreen-HUD flag: that one stays as it was.
    game.widescreen = settings->widescreen ? 1 : 0;
    game.ignore_aspect = settings->ignore_aspect ? 1 : 0;
  }
  if (s_options.fill_caps) s_options.fill_caps(s_options.fill_caps_user, settings, &game);
  // Taken before the conversion back writes into caps, because the four fields restored below have
  // no source in the game's layout.
  RNetMatchCaps kept = *caps;
  snes_lobby_caps_to_rnet(&game, caps);
  caps->relay_host = kept.relay_host;
  caps->relay_via_ice = kept.relay_via_ice;
  caps->session_variant = kept.session_variant;
  caps->match_live = kept.match_live;
}

// The rollback glue's last recorded chain fork, with both digests.
int snes_last_fork(void *, uint32_t *tick, char *detail, size_t detail_size, uint32_t *local, uint32_t *peer) {
  uint32_t at = 0;
  const char *part = nullptr;
  // Without a recorded fork the outputs are left untouched. With one, each output pointer may be
  // null and is then skipped.
  if (!snes_netplay_rb_last_fork(&at, &part)) return 0;
  uint32_t mine = 0, theirs = 0;
  snes_netplay_rb_fork_digests(&mine, &theirs);
  if (tick) *tick = at;
  if (detail && detail_size) snprintf(detail, detail_size, "%s", part ? part : "?");
  if (local) *local = mine;
  if (peer) *peer = theirs;
  return 1;
}

// ---- The mod table: the mod runtime's netplay entries.

int32_t s_size(size_t size) { return size > 0x7fffffff ? 0x7fffffff : (int32_t)size; }

// Fetches into a fixed block of 16 and returns how many rows were written, bounded by the block,
// the fetched count and the caller's room. With room for 4 and 10 fetched it writes 4; with room
// for 40 and a reported 20 it writes 16.
int s_copy_rows(int (*fetch)(SnesModRow *, int32_t), RecompNetplayModRow *rows, int n) {
  if (!rows || n <= 0) return 0;
  SnesModRow got[16];
  memset(got, 0, sizeof(got));
  int count = fetch(got, 16);
  // The fetch may report more than it was given room for; without this bound the loop would read
  // past got.
  if (count > 16) count = 16;
  if (count > n) count = n;
  if (count <= 0) return 0;
  for (int i = 0; i < count; i++) {
    RecompNetplayModRow *row = &rows[i];
    // Clears the whole row, so fields not filled below read as zero rather than as leftovers from
    // the caller's buffer.
    memset(row, 0, sizeof(*row));
    snprintf(row->id, sizeof(row->id), "%.95s", got[i].id);
    snprintf(row->version, sizeof(row->version), "%.31s", got[i].version);
    snprintf(row->name, sizeof(row->name), "%.63s", got[i].name);
    snprintf(row->features, sizeof(row->features), "%.191s", got[i].detail);
  }
  return count;
}

int s_plan_rows(void *, RecompNetplayModRow *rows, int n) { return s_copy_rows(snes_mod_runtime_plan_rows_c, rows, n); }

int s_installed_rows(void *, RecompNetplayModRow *rows, int n) {
  return s_copy_rows(snes_mod_runtime_installed_rows_c, rows, n);
}

int s_effective_set(void *, char *out, size_t size) { return snes_mod_runtime_effective_set_c(out, s_size(size)); }

void s_set_cosmetic_allow(void *, const char *text) { snes_mod_runtime_set_cosmetic_allow_c(text); }

int s_check_set(void *, const char *text, char *message, size_t size) {
  // Folds the runtime's result to 0 for zero and 1 for anything else, negative codes included.
  return snes_mod_runtime_check_set_c(text, message, s_size(size)) == 0 ? 0 : 1;
}

int s_adopt_set(void *, const char *text, char *message, size_t size) {
  return snes_mod_runtime_adopt_set_c(text, message, s_size(size));
}

int s_have_package(void *, const char *id, const char *version, char *name, size_t size) {
  return snes_mod_runtime_have_package_c(id, version, name, s_size(size));
}

int s_unapproved(void *, char *out, size_t size) { return snes_mod_runtime_unapproved_cosmetics_c(out, s_size(size)); }

int s_exempted(void *, char *out, size_t size) { return snes_mod_runtime_exempted_packages_c(out, s_size(size)); }

int s_export(const char *id, const char *version, uint8_t **blob, size_t *size, char *digest, size_t digest_size,
             char *error, size_t error_size) {
  void *bytes = nullptr;
  int32_t length = 0;
  int ok = snes_mod_runtime_export_package_c(id, version, &bytes, &length, digest, s_size(digest_size), error,
                                             s_size(error_size));
  // The bytes pass to the caller, who gives them back through s_free. A caller that passes no blob
  // pointer can't do that, so they are released here.
  if (blob) *blob = static_cast<uint8_t *>(bytes);
  else snes_mod_runtime_free_blob_c(bytes);
  if (size) *size = ok ? (size_t)length : 0;
  return ok;
}

void s_free(uint8_t *blob) { snes_mod_runtime_free_blob_c(blob); }

// The id and version buffers name the package that was asked for on entry;
// the runtime installs nothing else.
int s_install(const uint8_t *blob, size_t size, const char *digest, char *id, size_t id_size, char *version,
              size_t version_size, char *error, size_t error_size) {
  if (!id || !version || id_size == 0 || version_size == 0) return 0;
  // The runtime takes a signed 32-bit length, so a larger size is refused; clamping it would hand
  // over a truncated archive.
  if (size > 0x7fffffff) {
    if (error && error_size) snprintf(error, error_size, "archive is too large");
    return 0;
  }
  // The id and version buffers are also passed as outputs, so the wanted values are copied out
  // first and stay intact while the runtime writes. strnlen keeps the read inside a buffer that
  // lacks a terminator.
  char want_id[96], want_version[32];
  snprintf(want_id, sizeof(want_id), "%.*s", (int)strnlen(id, id_size), id);
  snprintf(want_version, sizeof(want_version), "%.*s", (int)strnlen(version, version_size), version);
  return snes_mod_runtime_install_blob_c(blob, (int32_t)size, digest, want_id, want_version, id, s_size(id_size),
                                         version, s_size(version_size), error, s_size(error_size));
}

int s_missing_files(void *, const char *id, char *out, size_t size) {
  // This length is unsigned 32-bit, hence a higher cap than s_size uses.
  return snes_mod_runtime_missing_files_c(id, out, size > 0xffffffffu ? 0xffffffffu : (uint32_t)size);
}

// Entries are matched by position, so their order must follow the struct's fields. The null before
// s_missing_files holds the place of a hook that isn't supplied; dropping it would shift the last
// entry.
const RecompNetplayModHooks g_snes_mods = {
    s_plan_rows, s_installed_rows, s_effective_set, s_set_cosmetic_allow, s_check_set,
    s_adopt_set, s_have_package,   s_unapproved,    s_exempted,           s_export,
    s_free,      s_install,        nullptr,         s_missing_files,
};

}  // namespace

int snes_host_lobby_init(const SnesHostLobbyInfo *info, const SnesHostLobbyOptions *options) {
  // A missing or empty game id returns -1 before any stored state changes.
  if (!info || !info->game_id || !info->game_id[0]) return -1;
  snes_lobby_configure();
  // Must precede the config below, which takes the player limit, the cosmetic list and the ready
  // flags from s_options.
  if (options) s_options = *options;
  else memset(&s_options, 0, sizeof(s_options));
  RecompNetplayHostConfig c;
  memset(&c, 0, sizeof(c));
  // Only the pointers are copied, here and for the next three strings, so the caller's text must
  // outlive the stored config.
  c.game_id = info->game_id;
  c.game_version = info->version;
  c.lobby_title = info->lobby_title;
  c.lan_lobby_file = info->lan_lobby_file;
  c.platform = "snes";
  c.env_prefix = "SNES_NET_";
  // Values from 2 to 8 are kept; anything else, including the 0 of zeroed options, becomes 8. So 4
  // stays 4, while 1 and 9 both give 8.
  c.max_players = s_options.max_players >= 2 && s_options.max_players <= 8 ? s_options.max_players : 8;
  c.slot_to_seat_mode = 1;
  c.default_input_index = 0;
  c.exe_dir_path = snes_exe_dir_path;
  c.name_store = snes_name_store;
  c.name_load = snes_name_load;
  c.caps_codec = snes_lobby_caps_codec();
  c.fill_caps = snes_fill_caps;
  c.mods = &g_snes_mods;
  c.mods_enabled = snes_mods_enabled;
  c.cosmetic_allow = s_options.cosmetic_allow;
  c.last_fork = snes_last_fork;
  c.auto_ready = s_options.auto_ready;
  c.ready_on_rematch = s_options.ready_on_rematch;
  // Stored before the host layer starts, so snes_host_lobby_config shows this config even when
  // init reports failure.
  s_config = c;
  return recomp_netplay_host_init(&c);
}

const RecompLauncherCNetplayCallbacks *snes_host_lobby_callbacks(void) { return recomp_netplay_host_callbacks(); }
int snes_host_lobby_chat_open(void) { return recomp_netplay_host_chat_open(); }

namespace {
char s_match_end[192];
}  // namespace

void snes_host_lobby_note_match_end(const char *words) {
  // The first non-empty words win: a later, more general reason can't replace them. Null or empty
  // words leave the slot open. Text beyond 191 characters is cut.
  if (!s_match_end[0]) snprintf(s_match_end, sizeof(s_match_end), "%s", words ? words : "");
}

int snes_host_lobby_match_end(SnesNetplayReturn *out) {
  if (!out) return 0;
  // Cleared before the request check, so a 0 return still leaves a blank record.
  memset(out, 0, sizeof(*out));
  if (!snes_netplay_return_to_lobby_requested()) return 0;
  RecompNetplayReturnInfo info;
  recomp_netplay_host_return_info(&info);
  out->lan = info.lan;
  out->reopen = info.reopen;
  out->slots = info.slots;
  snprintf(out->room_name, sizeof(out->room_name), "%s", info.room_name);
  // Falls back to a general sentence when no words were noted.
  snprintf(out->reason, sizeof(out->reason), "%s", s_match_end[0] ? s_match_end : "The match ended.");
  return 1;
}
void snes_host_lobby_match_pump(void) { recomp_netplay_host_match_pump(); }
void snes_host_lobby_shutdown(void) { recomp_netplay_host_shutdown(); }
int snes_host_lobby_prepare_rematch(void) { return recomp_netplay_host_prepare_rematch(); }
void snes_host_lobby_leave(void) { recomp_netplay_host_leave(); }
void snes_host_lobby_disconnect(void) { recomp_netplay_host_disconnect(); }
const char *snes_host_lobby_resume_endpoint(void) { return recomp_netplay_host_resume_endpoint(); }
int snes_host_lobby_in_lan(void) { return recomp_netplay_host_in_lan(); }
int snes_host_lobby_set_runtime_error(const char *text) { return recomp_netplay_host_set_runtime_error(text); }
int snes_host_lobby_auto_launch(const char *role, const char *player_name, const char *lobby_name, int timeout_ms,
                                RecompLauncherCNetplayLaunch *out) {
  return recomp_netplay_host_auto_launch(role, player_name, lobby_name, timeout_ms, out);
}
// Points at the live static, so a later init changes what the holder sees.
const SnesHostLobbyOptions *snes_host_lobby_options(void) { return &s_options; }
const RecompNetplayHostConfig *snes_host_lobby_config(void) { return &s_config; }
