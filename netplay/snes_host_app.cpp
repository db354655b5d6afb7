#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_hooks.h"
#include "netplay/snes_lobby_client.h"

void snes_host_app_apply_launch(const RecompLauncherCNetplayLaunch *launch, SnesNetplayLaunchSettings *out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  out->ws_extra = -1;
  if (!launch || !launch->valid) return;
  out->valid = 1;
  out->from_lobby = 1;
  SnesNetplayConfig *c = &out->config;
  snes_netplay_config_defaults(c);
  c->enabled = 1;
  c->seat = launch->local_slot;
  if (launch->session_slots >= 2) c->seats = launch->session_slots;
  c->spectator = launch->spectator != 0;
  c->relay_slot = launch->spectator_relay_slot;
  c->input_player = launch->input_index == 0 || launch->input_index == 1 ? launch->input_index : -1;
  c->session_id = launch->session_id ? launch->session_id : 1;
  c->transport = 0;
  snprintf(c->bind, sizeof(c->bind), "%.*s", (int)sizeof(c->bind) - 1, launch->bind_endpoint);
  snprintf(c->peer, sizeof(c->peer), "%.*s", (int)sizeof(c->peer) - 1, launch->peer_endpoint);
  c->rollback = launch->rollback != 0;
  // SNES_NET_ variables override the launch, except for what follows.
  snes_netplay_apply_env(c);
  if (launch->input_delay >= 0 && launch->input_delay <= 20) c->delay = launch->input_delay;
  if (launch->input_prediction >= 2 && launch->input_prediction <= 32) c->prediction = launch->input_prediction;
  c->force_turn = 0;
  c->force_input_relay = launch->server_input_relay != 0;
  c->lan_hub = launch->host_carries_match != 0;
  c->ice_hub = launch->host_relay_via_ice != 0;
  const SnesMatchCaps *caps = snes_lobby_match_caps();
  if (caps && caps->valid) {
    out->ws_extra = caps->ws_extra;
    if (caps->force_turn) c->force_turn = 1;
    if (!getenv("SNES_NET_MODE")) c->rollback = caps->rollback != 0;
  }
}
