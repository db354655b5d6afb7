// Match settings slots of the host layer: input delay, rollback, prediction,
// session variants, relay and TURN choices, the published match caps and
// the relay status text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/util.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/recomp_netplay_host_internal.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_lan_direct.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"

using namespace netplay_host;

// ---- Match settings

namespace {

constexpr int kMembersMax = 16;  // seats and spectators of an online room

// True only outside LAN play, so a LAN host never counts as an online host.
bool online_host() { return !in_lan() && rnet_lobby_is_host(); }

// The host's publish of default caps with one field set after the hook.
template <typename F>
int publish_caps_with(F set_field) {
  // The caps are rebuilt from the current setting slots on each publish. A setter must therefore
  // store its slot as well as set the field here, or the next publish would bring the old value
  // back.
  RNetMatchCaps caps;
  default_caps(&caps, nullptr);
  set_field(&caps);
  return rnet_lobby_set_match_caps(&caps);
}

// The LAN room's caps record; the plan rows derived from its mod plan.
const RNetMatchCaps *lan_room_caps() {
  // The returned pointer refers to static storage that the next call clears and refills, so
  // callers read what they need from it at once.
  static RNetMatchCaps caps;
  memset(&caps, 0, sizeof(caps));
  RNetLanLobbyRoom copy = g_lan_room;
  // A guest who joined through the LAN file rereads the room from it. The host and a directly
  // joined guest work from g_lan_room.
  if (g_joined_lan && !g_joined_direct) rnet_lan_lobby_read(lan_path(), game_id(), game_version(), &copy);
  caps.enabled = 1;
  caps.input_delay = copy.input_delay;
  caps.rollback = copy.rollback;
  caps.input_prediction = copy.input_prediction;
  copy_text(caps.mod_set, sizeof(caps.mod_set), copy.mod_plan);
  const char *p = caps.mod_set;
  while (*p && caps.mod_plan_count < 16) {
    const char *e = strchr(p, ';');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    const char *at = (const char *)memchr(p, '@', n);
    const char *slash = at ? (const char *)memchr(at, '/', n - (size_t)(at - p)) : nullptr;
    // An entry that lacks '@' or '/', or whose id or version is too long, is skipped without using
    // up a row. The memcpy calls add no terminator; the zero bytes after the text come from the
    // memset above.
    if (at && slash && at - p < 96 && slash - at - 1 < 32) {
      RNetModPkg *row = &caps.mod_plan[caps.mod_plan_count++];
      memcpy(row->id, p, (size_t)(at - p));
      memcpy(row->ver, at + 1, (size_t)(slash - at - 1));
      size_t f = 0;
      // Features end at the first space, and whatever follows in the entry is ignored.
      const char *q = slash + 1;
      while (q < p + n && *q != ' ' && f < sizeof(row->features) - 1) row->features[f++] = *q++;
      // The plan text carries no separate name, so the id is used for it.
      copy_text(row->name, sizeof(row->name), row->id);
    }
    // The last entry may lack a ';', in which case p lands on the terminator and the loop ends.
    p += n + (e ? 1 : 0);
  }
  return &caps;
}

}  // namespace

namespace netplay_host {

// Missing and disabled caps both come back as null, so callers need a single test before falling
// back to their local slot.
const RNetMatchCaps *lobby_caps() {
  const RNetMatchCaps *c = rnet_lobby_match_caps();
  return c && c->enabled ? c : nullptr;
}

// Gathers the local slots and lobby preferences into one set of choices for
// recomp_netplay_build_caps. Callers must store a changed slot before calling this, and they pass
// null when they have no launcher settings at hand.
void default_caps(RNetMatchCaps *caps, const RecompLauncherCSettings *settings) {
  RecompNetplayCapsChoices c;
  c.input_delay = g_lobby_input_delay;
  c.rollback = g_lobby_rollback;
  c.input_prediction = g_lobby_input_prediction;
  c.session_variant = g_session_variant;
  c.force_turn = g_force_turn;
  c.force_input_relay = g_force_input_relay;
  c.relay_host = rnet_lobby_relay_host_pref();
  c.relay_via_ice = rnet_lobby_relay_via_ice();
  recomp_netplay_build_caps(&g_h, &c, settings, caps);
  // Written after the build so that the lobby's value is the one that stays.
  copy_text(caps->disc_fp, sizeof(caps->disc_fp), rnet_lobby_disc_fp());
}

bool variant_configured(int id) {
  // Without a variant table only id 0 is accepted. With a table, 0 gets no special treatment: for
  // ids 3 and 5, a request for 0 is refused.
  if (g_h.session_variant_count <= 0 || !g_h.session_variants) return id == 0;
  for (int i = 0; i < g_h.session_variant_count; i++)
    if (g_h.session_variants[i].id == id) return true;
  return false;
}

// Unlike lobby_caps, this passes the online record on unfiltered, so it can be null or have
// enabled at 0.
const RNetMatchCaps *room_caps() { return in_lan() ? lan_room_caps() : rnet_lobby_match_caps(); }

}  // namespace netplay_host

// ---- Match settings slots

namespace {

// The LAN member view's room when it applies, else null.
const RNetLanLobbyRoom *lan_view() {
  // Static, so that a room returned from this buffer outlives the call. A later call may overwrite
  // it.
  static RNetLanLobbyRoom scratch;
  return use_lan_members(&scratch);
}

// The online caps when in a room and valid.
const RNetMatchCaps *room_online_caps() { return rnet_lobby_in_lobby() ? lobby_caps() : nullptr; }

// Published caps win over the local slot, so a guest sees the host's choice. LAN play reads as 0.
int32_t flag_get(int RNetMatchCaps::*field, int setting) {
  if (in_lan()) return 0;
  const RNetMatchCaps *c = lobby_caps();
  return c ? c->*field : setting;
}

// LAN players and online guests leave before the slot is touched, with 0 and -1 respectively. Any
// nonzero flag is stored as 1.
int32_t flag_set(int RNetMatchCaps::*field, int *setting, int32_t flag) {
  if (in_lan()) return 0;
  if (!rnet_lobby_is_host()) return -1;
  *setting = flag ? 1 : 0;
  int v = *setting;
  return publish_caps_with([field, v](RNetMatchCaps *c) { c->*field = v; });
}

// The rollback and prediction setters' common tail.
int32_t publish_rollback_or_prediction(bool rollback) {
  // The LAN room keeps both values in its own record, which the full push refreshes from the
  // slots. The result is 0 whatever that push returns.
  if (g_hosting_lan) {
    cb_push_match_caps(nullptr);
    return 0;
  }
  // The setters have already stored their slot, so outside a lobby the choice simply waits for the
  // next publish.
  if (!rnet_lobby_in_lobby()) return 0;
  if (!rnet_lobby_is_host()) return -1;
  int r = g_lobby_rollback, p = recomp_netplay_norm_prediction(g_lobby_input_prediction);
  // Only the field that was changed is forced after the build; the other keeps what the build gave
  // it.
  return publish_caps_with([=](RNetMatchCaps *c) {
    if (rollback) c->rollback = r;
    else c->input_prediction = p;
  });
}

// Limits the refusal message to one line per run, since the setter can be called repeatedly.
bool g_rollback_refusal_logged;

// The game plays delay-sync whatever the room says when its mode variable
// (the configured prefix and "MODE") asks for it: the room then shows
// delay-sync and its rollback choice is refused, not offered silently.
bool delay_forced(const char **value) {
  // With a prefix of "ABC_" the variable read is ABC_MODE, and only the exact lower-case words
  // "delay" and "lockstep" count. Without a prefix, *value is left as it was.
  if (empty(g_h.env_prefix)) return false;
  char name[96];
  snprintf(name, sizeof(name), "%sMODE", g_h.env_prefix);
  const char *v = getenv(name);
  if (value) *value = v;
  return v && (strcmp(v, "delay") == 0 || strcmp(v, "lockstep") == 0);
}

}  // namespace

namespace netplay_host {

int32_t cb_input_delay_get(void *) {
  if (in_lan()) {
    const RNetLanLobbyRoom *r = lan_view();
    // A LAN room delay of 1 or less is passed over in favour of the local slot. Both sources go
    // through the same normalisation.
    if (r && r->input_delay > 1) return recomp_netplay_norm_delay(r->input_delay);
    return recomp_netplay_norm_delay(g_lobby_input_delay);
  }
  const RNetMatchCaps *c = lobby_caps();
  return recomp_netplay_norm_delay(c ? c->input_delay : g_lobby_input_delay);
}

int32_t cb_input_delay_set(void *, int32_t frames) {
  // The slot is stored before the role is checked, so it changes even when nothing is published: a
  // LAN guest gets 0 and an online non-host gets -1.
  g_lobby_input_delay = recomp_netplay_norm_delay(frames);
  if (g_hosting_lan) {
    g_lan_room.input_delay = g_lobby_input_delay;
    publish_lan_room();
    // A direct host sends the changed record only once the room holds a guest name.
    if (g_direct_host && g_lan_room.guest_name[0]) rnet_lan_direct_host_notify_caps(g_direct_host, &g_lan_room);
    return 0;
  }
  if (g_joined_lan) return 0;
  if (!rnet_lobby_is_host()) return -1;
  int d = g_lobby_input_delay;
  return publish_caps_with([d](RNetMatchCaps *c) { c->input_delay = d; });
}

int32_t cb_force_input_relay_get(void *) { return flag_get(&RNetMatchCaps::force_input_relay, g_force_input_relay); }
int32_t cb_force_input_relay_set(void *, int32_t flag) {
  return flag_set(&RNetMatchCaps::force_input_relay, &g_force_input_relay, flag);
}
int32_t cb_force_turn_get(void *) { return flag_get(&RNetMatchCaps::force_turn, g_force_turn); }
int32_t cb_force_turn_set(void *, int32_t flag) { return flag_set(&RNetMatchCaps::force_turn, &g_force_turn, flag); }

int32_t cb_rollback_get(void *) {
  // This check comes first because the forced mode outranks the LAN room, the published caps and
  // the local slot alike.
  if (delay_forced(nullptr)) return 0;
  if (in_lan()) return lan_room_caps()->rollback;
  const RNetMatchCaps *c = room_online_caps();
  return c ? c->rollback : g_lobby_rollback;
}

int32_t cb_input_prediction_get(void *) {
  if (in_lan()) return lan_room_caps()->input_prediction;
  const RNetMatchCaps *c = room_online_caps();
  // A room's value is returned as published; only the local slot is normalised here.
  return c ? c->input_prediction : recomp_netplay_norm_prediction(g_lobby_input_prediction);
}

// Brings the room in line with the current slots. A LAN host refreshes its room record and file,
// an online host republishes its caps, and for everyone else it is a no-op that returns 0.
int32_t cb_push_match_caps(void *) {
  if (g_hosting_lan) {
    g_lan_room.rollback = g_lobby_rollback ? 1 : 0;
    g_lan_room.input_prediction = recomp_netplay_norm_prediction(g_lobby_input_prediction);
    copy_text(g_lan_room.rom_digest, sizeof(g_lan_room.rom_digest), rnet_lobby_disc_fp());
    // Cleared first, so the plan stays empty when there is no mod provider or its set is "(none)".
    g_lan_room.mod_plan[0] = 0;
    if (g_mods && g_mods->effective_set) {
      char set[512];
      int n = g_mods->effective_set(g_mods->user, set, sizeof(set));
      // A failed or oversized set is replaced by a marker instead of a cut-off plan. The marker
      // has no '@', so lan_room_caps derives no rows from it.
      if (n < 0 || n >= (int)sizeof(set)) {
        copy_text(g_lan_room.mod_plan, sizeof(g_lan_room.mod_plan), "(plan-too-large)");
      } else if (n > 0 && strcmp(set, "(none)\n") != 0) {
        copy_text(g_lan_room.mod_plan, sizeof(g_lan_room.mod_plan), set);
        // lan_room_caps splits on ';', so "a@1/x\nb@2/y\n" becomes "a@1/x;b@2/y;" and yields two
        // rows.
        for (char *p = g_lan_room.mod_plan; *p; p++)
          if (*p == '\n') *p = ';';
      }
    }
    // The file is written in either case, but with a direct host the caller gets the result of the
    // notification instead.
    int published = write_lan_file() == 0 ? 0 : -1;
    if (g_direct_host) return rnet_lan_direct_host_notify_caps(g_direct_host, &g_lan_room);
    return published;
  }
  if (in_lan() || !rnet_lobby_is_host()) return 0;
  RNetMatchCaps caps;
  default_caps(&caps, nullptr);
  return rnet_lobby_set_match_caps(&caps);
}

int32_t push_caps() { return cb_push_match_caps(nullptr); }

int32_t cb_rollback_set(void *, int32_t flag) {
  const char *mode = nullptr;
  // Only switching rollback on is refused; switching it off still goes through and is published.
  if (flag && delay_forced(&mode)) {
    if (!g_rollback_refusal_logged) {
      g_rollback_refusal_logged = true;
      fprintf(stderr, "recomp_netplay: this game plays delay-sync (%sMODE=%s); the room's rollback choice does not apply\n",
              g_h.env_prefix, mode);
    }
    return -1;
  }
  // A LAN guest is turned away before the slot changes, because the room's host decides.
  if (g_joined_lan) return -1;
  g_lobby_rollback = flag ? 1 : 0;
  return publish_rollback_or_prediction(true);
}

int32_t cb_input_prediction_set(void *, int32_t frames) {
  if (g_joined_lan) return -1;
  g_lobby_input_prediction = recomp_netplay_norm_prediction(frames);
  return publish_rollback_or_prediction(false);
}

int32_t cb_lobby_max_slots(void *) {
  if (in_lan()) return 2;
  if (!rnet_lobby_in_lobby()) return 0;
  const RNetLobbyJoinInfo *j = rnet_lobby_join_info();
  // Join info below 2 slots is ignored in favour of the local slot, which is raised to at least 2.
  // The result is then limited by room_size() and by 8: 12 announced slots with a room size of 10
  // give 10, then 8.
  int n = j && j->max_slots >= 2 ? j->max_slots : g_lobby_max_slots < 2 ? 2 : g_lobby_max_slots;
  if (n > room_size()) n = room_size();
  return n > 8 ? 8 : n;
}

int32_t cb_session_variant_count(void *) {
  return g_h.session_variants && g_h.session_variant_count > 0 ? g_h.session_variant_count : 0;
}

const char *cb_session_variant_label(void *, int32_t index, int32_t *id) {
  // The count is 0 when the variant table is null, so this range check also guards the table
  // access below. Null means a bad index, while an empty string means a variant without a label.
  if (index < 0 || index >= cb_session_variant_count(nullptr)) return nullptr;
  if (id) *id = g_h.session_variants[index].id;
  return g_h.session_variants[index].label ? g_h.session_variants[index].label : "";
}

int32_t cb_session_variant_get(void *) {
  if (in_lan()) {
    const RNetLanLobbyRoom *r = lan_view();
    return r ? r->session_variant : g_lan_room.session_variant;
  }
  const RNetMatchCaps *c = room_online_caps();
  return c ? c->session_variant : g_session_variant;
}

int32_t cb_session_variant_set(void *, int32_t id) {
  // All of these refusals come before g_session_variant is written, so a rejected id leaves the
  // slot, the room and the published caps unchanged. A LAN room that has started can no longer
  // switch.
  if (!variant_configured(id) || g_joined_lan || g_lan_launch.valid || (g_hosting_lan && g_lan_room.started))
    return -1;
  bool online = !in_lan() && rnet_lobby_in_lobby();
  if (online && !rnet_lobby_is_host()) return -1;
  g_session_variant = id;
  if (g_hosting_lan) {
    g_lan_room.session_variant = id;
    // publish_lan_room reports success as true, the reverse of write_lan_file, where 0 is success.
    return publish_lan_room() ? 0 : -1;
  }
  // Outside any room the id is only remembered, and default_caps picks it up at the next publish.
  if (!online) return 0;
  RNetMatchCaps caps;
  default_caps(&caps, nullptr);
  return rnet_lobby_set_match_caps(&caps);
}

int32_t cb_create_max_slots(void *, int32_t lan) {
  if (lan) return 2;
  int n = g_h.online_max_slots;
  // 0 means no online slot count is configured. Otherwise the value is held between 2 and 8, so 1
  // becomes 2 and 12 becomes 8.
  if (n <= 0) return 0;
  return n < 2 ? 2 : n > 8 ? 8 : n;
}

int32_t cb_create_default_rollback(void *, int32_t slots) {
  // -1 means the game states no default. With a limit of 4, a 3-slot room defaults to rollback and
  // a 4-slot room does not.
  if (g_h.rollback_default_limit <= 0) return -1;
  return slots < g_h.rollback_default_limit ? 1 : 0;
}

int32_t cb_relay_host_get(void *) {
  if (in_lan()) return 0;
  const RNetMatchCaps *c = room_online_caps();
  return c ? c->relay_host : rnet_lobby_relay_host_pref();
}

int32_t cb_relay_host_set(void *, int32_t flag) {
  // The preference has to be stored before the push, because default_caps reads it back from the
  // lobby. Without a hosted online room it is only stored.
  rnet_lobby_set_relay_host_pref(flag ? 1 : 0);
  return online_host() && rnet_lobby_in_lobby() ? cb_push_match_caps(nullptr) : 0;
}

int32_t cb_relay_via_ice_get(void *) {
  if (in_lan() || !rnet_host_ice_available()) return 0;
  const RNetMatchCaps *c = room_online_caps();
  // In a room this reads as 1 only when the host also relays, since the ICE choice means nothing
  // otherwise. Outside a room the bare preference is returned.
  return c ? (c->relay_host && c->relay_via_ice ? 1 : 0) : rnet_lobby_relay_via_ice();
}

int32_t cb_relay_via_ice_set(void *, int32_t flag) {
  rnet_lobby_set_relay_via_ice(flag ? 1 : 0);
  return online_host() && rnet_lobby_in_lobby() ? cb_push_match_caps(nullptr) : 0;
}

}  // namespace netplay_host

// One hub peer's state word.
void recomp_netplay_ice_state_word(int state, const char *path_kind, char *out, size_t size) {
  // State 4 is connected, 5 is failed and every other value reads as connecting. The path kind is
  // added only to a connected peer, as in "connected (direct)".
  if (state == 4 && !empty(path_kind)) snprintf(out, size, "connected (%s)", path_kind);
  else snprintf(out, size, "%s", state == 4 ? "connected" : state == 5 ? "failed" : "connecting");
}

// Returns 1 when out holds a text to show and 0 when there is nothing to say, with out left empty.
// An ICE role takes precedence over the port-based relay status. The caller must pass a buffer of
// at least one byte, as out[0] is written at once.
int recomp_netplay_relay_status_text(const RNetHostIceStatus *ice, const RNetMatchCaps *caps,
                                     const RNetHostRelayStatus *relay, const RNetLobbyMember *members, int member_count,
                                     const char *host_id, char *out, size_t size) {
  out[0] = 0;
  char word[48];
  if (ice && ice->role == 2) {
    if (ice->peers_listed <= 0) {
      snprintf(out, size, "Connecting to the host...");
      return 1;
    }
    // In role 2 the only connection that matters is the one to the host, read from the first row.
    int state = ice->rows[0].ice_state;
    recomp_netplay_ice_state_word(state, ice->rows[0].path_kind, word, sizeof(word));
    if (state == 5)
      snprintf(out, size, "Connection to the host failed. Check that your firewall allows the game, then rejoin.");
    else snprintf(out, size, "Connection to the host: %s.", word);
    return 1;
  }
  if (ice && ice->role == 1) {
    if (ice->peers_listed <= 0) {
      snprintf(out, size, "Waiting for guests to connect through you...");
      return 1;
    }
    size_t used = 0;
    // More peers may be listed than there are rows, so the loop is held to the array size.
    int n = ice->peers_listed < RNET_HOST_ICE_PEERS ? ice->peers_listed : RNET_HOST_ICE_PEERS;
    for (int i = 0; i < n; i++) {
      recomp_netplay_ice_state_word(ice->rows[i].ice_state, ice->rows[i].path_kind, word, sizeof(word));
      char line[80];
      int len = snprintf(line, sizeof(line), "%sSeat %d: %s", i ? "\n" : "", ice->rows[i].seat + 1, word);
      // A line that does not fit together with its terminator is left out whole, along with those
      // after it, so the text never ends in half a line.
      if (used + (size_t)len >= size) break;
      memcpy(out + used, line, (size_t)len + 1);
      used += (size_t)len;
    }
    const char *tail =
        "\nPlay starts once every seat is connected. A seat that stays on failed can't reach you; check its firewall.";
    // The hint is added only while some listed peer has not completed, and only if it fits in
    // full.
    if (ice->peers_completed < ice->peers_listed && used + strlen(tail) < size) memcpy(out + used, tail, strlen(tail) + 1);
    return 1;
  }
  // When the caps choose ICE for the relay but no ICE role exists yet, the UDP port texts below
  // would not apply, so nothing is shown.
  if (caps && caps->relay_host && caps->relay_via_ice) return 0;
  if (!relay || (relay->mode != 1 && relay->mode != 2)) return 0;
  // Mode 2 is the guest's view of the host's port; mode 1, handled further down, is the host's
  // own.
  if (relay->mode == 2) {
    if (relay->probing || !relay->path[0])
      snprintf(out, size, "The host carries the match. Checking you can reach %s...",
               Printable(relay->probed[0] ? relay->probed : "the host").text);
    else if (strcmp(relay->path, "direct") == 0)
      snprintf(out, size, "The host carries the match; you reach it directly (%s).", Printable(relay->probed).text);
    else
      snprintf(out, size, "The host's port did not answer (%s): the lobby server will relay this match. Retrying.",
               Printable(relay->probed).text);
    return 1;
  }
  int guests = 0, reachable = 0;
  for (int i = 0; i < member_count; i++) {
    // Spectators and the host do not count as guests. With a host, two players and a spectator,
    // one fresh direct path reads as "1 of 2".
    if (members[i].spectator || (!empty(host_id) && strcmp(members[i].player_id, host_id) == 0)) continue;
    guests++;
    if (strcmp(members[i].path, "direct") == 0 && members[i].path_fresh) reachable++;
  }
  // The port goes through three cases: still opening, open with an endpoint to show, or finished
  // without one, where its own message explains the outcome.
  if (!relay->port.done)
    snprintf(out, size, "You carry the match. Opening UDP port %u (%s)...", (unsigned)relay->port.local_port,
             relay->port.stage[0] ? relay->port.stage : "starting");
  else if (relay->port.endpoint[0])
    snprintf(out, size, "You carry the match at %s (%s). Guests who can reach you: %d of %d%s",
             Printable(relay->port.endpoint).text,
             relay->port.method, reachable, guests,
             reachable < guests ? ". Any guest who cannot sends the match through the lobby server's relay." : ".");
  else snprintf(out, size, "%s", relay->port.message);
  return 1;
}

namespace netplay_host {

int32_t cb_relay_status(void *, char *out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (in_lan() || !rnet_lobby_in_lobby()) return 0;
  RNetHostIceStatus ice;
  memset(&ice, 0, sizeof(ice));
  // Role 0 is treated as having no ICE status, which lets the port-based relay text apply.
  bool have = rnet_lobby_host_ice_status(&ice) && ice.role != 0;
  RNetHostRelayStatus relay;
  memset(&relay, 0, sizeof(relay));
  bool relaying = rnet_lobby_host_relay_status(&relay) != 0;
  RNetLobbyMember members[kMembersMax];
  int count = 0;
  // count advances only when a member was read, so a failed read leaves no gap in the array.
  for (int i = 0; i < rnet_lobby_member_count() && count < kMembersMax; i++)
    if (rnet_lobby_member_get(i, &members[count])) count++;
  return recomp_netplay_relay_status_text(have ? &ice : nullptr, lobby_caps(), relaying ? &relay : nullptr, members,
                                          count, rnet_lobby_host_player_id(), out, size);
}

}  // namespace netplay_host
