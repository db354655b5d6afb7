#include "netplay/snes_host_lobby.h"

#include <cstring>

#include "host/host_paths.h"
#include "netplay/snes_netplay_identity.h"

namespace {

SnesHostLobbyOptions s_options;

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

}  // namespace

int snes_host_lobby_init(const SnesHostLobbyInfo *info, const SnesHostLobbyOptions *options) {
  if (!info || !info->game_id || !info->game_id[0]) return -1;
  if (options) s_options = *options;
  else memset(&s_options, 0, sizeof(s_options));
  RecompNetplayHostConfig c;
  memset(&c, 0, sizeof(c));
  c.game_id = info->game_id;
  c.game_version = info->version;
  c.lobby_title = info->lobby_title;
  c.lan_lobby_file = info->lan_lobby_file;
  c.platform = "snes";
  c.env_prefix = "SNES_NET_";
  c.max_players = s_options.max_players >= 2 && s_options.max_players <= 8 ? s_options.max_players : 8;
  c.slot_to_seat_mode = 1;
  c.default_input_index = 0;
  c.exe_dir_path = snes_exe_dir_path;
  c.name_store = snes_name_store;
  c.name_load = snes_name_load;
  // The mod runtime has no mod-set entries (effective set, check, adopt)
  // yet, so the game offers no mod table: rooms carry no mod plan.
  c.mods = nullptr;
  c.mods_enabled = snes_mods_enabled;
  c.cosmetic_allow = s_options.cosmetic_allow;
  c.auto_ready = s_options.auto_ready;
  c.ready_on_rematch = s_options.ready_on_rematch;
  return recomp_netplay_host_init(&c);
}

const RecompLauncherCNetplayCallbacks *snes_host_lobby_callbacks(void) { return recomp_netplay_host_callbacks(); }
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
const SnesHostLobbyOptions *snes_host_lobby_options(void) { return &s_options; }
