// Room members of the lobby client: seats, spectators, swaps, readiness with
// the installed mods, the match settings, start and desync reports.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "host/util.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_tls.h"

using namespace lobby_client;

// ---- Members, seats, readiness and start

const char *rnet_lobby_host_player_id(void) { return g_lc.host_player_id; }
// The pointer leads into the shared room state, so what it shows changes as soon as
// rnet_lobby_set_match_caps or a start replaces the settings. Copy the struct to keep a fixed
// view.
const RNetMatchCaps *rnet_lobby_match_caps(void) { return &g_lc.caps; }

// Copies the row, so the caller's struct stays as it was when the member list changes later. Valid
// indexes run from 0 to member_count - 1; on a return of 0, out is not written.
int rnet_lobby_member_get(int index, RNetLobbyMember *out) {
  if (!out || index < 0 || index >= g_lc.member_count) return 0;
  *out = g_lc.members[index];
  return 1;
}

int rnet_lobby_member_is_host(const RNetLobbyMember *row) {
  // Both ids must be non-empty: with the host still unknown, a row without an id would otherwise
  // compare equal to it and pass for the host.
  return row && row->player_id[0] && g_lc.host_player_id[0] && strcmp(row->player_id, g_lc.host_player_id) == 0;
}

int rnet_lobby_local_ready(void) { return g_lc.local_ready; }
// A player alone in the room does not count as ready, whatever the all_ready flag says:
// player_count must be at least 2.
int rnet_lobby_all_ready(void) { return g_lc.in_room && g_lc.join.player_count > 1 && g_lc.all_ready; }
// Reading does not consume the flag. It stays up until rnet_lobby_clear_launch_pending, and
// rnet_lobby_try_fill_launch returns 0 once it is cleared, so fetch the join info first.
int rnet_lobby_launch_pending(void) { return g_lc.launch_pending; }
void rnet_lobby_clear_launch_pending(void) { g_lc.launch_pending = 0; }
void rnet_lobby_clear_last_error(void) { g_lc.join.error[0] = '\0'; }

// Succeeds once a launch is pending and the connection details suffice. It does not clear the
// pending flag, so repeated calls succeed too. The copy includes the match key, so the caller then
// holds a secret as well. On failure out is all zero rather than stale.
int rnet_lobby_try_fill_launch(RNetLobbyJoinInfo *out) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  const RNetLobbyJoinInfo &j = g_lc.join;
  if (!g_lc.launch_pending || !j.bind[0]) return 0;
  // Slot 0 can launch with only a bind address. Any other slot also needs somewhere to connect: a
  // peer address, or a link handed over from ICE.
  if (j.local_slot != 0 && !j.peer[0] && !j.ice_handover) return 0;
  *out = j;
  return 1;
}

int rnet_lobby_match_live(void) { return g_lc.caps.enabled && g_lc.in_room && g_lc.caps.match_live; }

// Stores only the local preference, as 0 or 1. It sends nothing and does not alter the joined
// room's own setting, which rnet_lobby_allow_spectators reads from the join info.
void rnet_lobby_set_allow_spectators(int allow) { s_mod.allow_spectators_pref = allow ? 1 : 0; }
int rnet_lobby_allow_spectators_pref(void) { return s_mod.allow_spectators_pref; }
int rnet_lobby_allow_spectators(void) { return g_lc.join.allow_spectators; }
int rnet_lobby_max_spectators(void) { return g_lc.join.max_spectators; }
int rnet_lobby_spectator_count(void) { return g_lc.join.spectator_count; }

// Spectator seats follow a base slot: with a base of 8, index 2 gives slot 10. Indexes outside 0
// to 3 give -1.
int rnet_lobby_spectator_slot(int index) {
  return index >= 0 && index < 4 ? rnet_lobby_spectator_slot_base() + index : -1;
}

// Maps a spectator's lobby slot to its number on the relay by keeping the offset and changing the
// base. With a lobby base of 8 and a relay base of 20, slot 10 has offset 2 and becomes 22.
// Without a positive relay base, or with a slot outside the four, the result is -1.
int rnet_lobby_spectator_wire_slot(int slot) {
  const RNetLobbyJoinInfo &j = g_lc.join;
  if (j.spectator_relay_base <= 0) return -1;
  int index = slot - rnet_lobby_spectator_slot_base();
  return index >= 0 && index <= 3 ? j.spectator_relay_base + index : -1;
}

// A result of -1 has two meanings: the local member is not a spectator, or it is one but has no
// relay number.
int rnet_lobby_local_wire_slot(void) {
  return rnet_lobby_local_is_spectator() ? rnet_lobby_spectator_wire_slot(g_lc.join.local_slot) : -1;
}

// Only asks the lobby. The local slot is not changed here, so a return of 0 means the request was
// passed on, not that the seat was granted.
int rnet_lobby_seat_move_self(int slot) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !rnet_lobby_seat_valid(slot)) return -1;
  char text[64];
  snprintf(text, sizeof(text), "{\"op\":\"seat_move\",\"to_slot\":%d}", slot);
  lobby_send(text);
  return 0;
}

// Just one request may be open at a time: swap_out is 1 from the sending on, and a further request
// is refused with -1 while it stays so.
int rnet_lobby_seat_swap_request(int slot) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !rnet_lobby_seat_valid(slot) || g_lc.swap_out == 1) return -1;
  char text[80];
  snprintf(text, sizeof(text), "{\"op\":\"seat_swap_request\",\"target_slot\":%d}", slot);
  lobby_send(text);
  g_lc.swap_out = 1;
  return 0;
}

// Peeks at the pending question without answering it, so it can be polled;
// rnet_lobby_seat_swap_respond is what removes it. Both outputs are optional.
int rnet_lobby_seat_swap_incoming(char *name, size_t size, int *slot) {
  if (!g_lc.swap_in) return 0;
  if (name && size) copy_text(name, size, g_lc.swap_asker_name);
  if (slot) *slot = g_lc.swap_asker_slot;
  return 1;
}

// Answers the pending question once. It is cleared before the connection is checked, so if the
// room is gone the call returns -1 and the question is gone as well, and a second call finds
// nothing to answer.
int rnet_lobby_seat_swap_respond(int accept) {
  if (!g_lc.swap_in) return -1;
  // Taken before the fields are wiped, because the answer has to name the asker.
  char asker[40];
  copy_text(asker, sizeof(asker), g_lc.swap_asker_id);
  g_lc.swap_in = 0;
  g_lc.swap_asker_id[0] = '\0';
  g_lc.swap_asker_name[0] = '\0';
  g_lc.swap_asker_slot = -1;
  if (!rnet_lobby_connected() || !g_lc.in_room) return -1;
  char e_asker[88];
  rnet_lobby_json_escape(asker, e_asker, sizeof(e_asker));
  char text[192];
  snprintf(text, sizeof(text), "{\"op\":\"seat_swap_answer\",\"accept\":%s,\"asker_player_id\":\"%s\"}",
           accept ? "true" : "false", e_asker);
  lobby_send(text);
  return 0;
}

int rnet_lobby_seat_swap_outgoing(void) { return g_lc.swap_out; }

// Clears the outcome of an earlier request but leaves one that is still open (1) in place;
// dropping that would let a second request go out beside it.
void rnet_lobby_seat_swap_clear(void) {
  if (g_lc.swap_out != 1) g_lc.swap_out = 0;
}

int rnet_lobby_set_ready(int ready) {
  if (!rnet_lobby_connected() || !g_lc.in_room) return -1;
  send_set_ready(ready);
  flush_pending();
  return 0;
}

void rnet_lobby_set_launch_blocked(int blocked) {
  // Reduced to 0 or 1 so that the comparison works: a call with 5 after a call with 1 is no
  // change, and it neither logs nor announces again.
  blocked = blocked ? 1 : 0;
  if (blocked == s_mod.launch_blocked) return;
  s_mod.launch_blocked = blocked;
  fprintf(stderr, "rnet_lobby: %s\n",
          blocked ? "no bootable game image; announcing not ready" : "game image ready; announcing ready");
  // Outside a room the new value is only remembered; rnet_lobby_request_start checks it later.
  // Spectators announce nothing here.
  if (rnet_lobby_connected() && g_lc.in_room && !rnet_lobby_local_is_spectator()) {
    send_set_ready(!blocked);
    flush_pending();
  }
}

// Returns 1 only when both fingerprints can be normalised and they differ. A missing or malformed
// one counts as no difference, so an unknown image does not block anybody. The message shows the
// first eight characters of each.
int rnet_lobby_rom_compare(const char *mine, const char *hosts, char *text, size_t size) {
  if (text && size) text[0] = '\0';
  char a[65], b[65];
  if (!rnet_lobby_normalise_fp(mine, a) || !rnet_lobby_normalise_fp(hosts, b) || strcmp(a, b) == 0) return 0;
  if (text && size)
    snprintf(text, size,
             "ROM images differ (yours %.8s, the host's %.8s) \xe2\x80\x94 every player needs the same dump of the "
             "game; choose the host's ROM to play",
             a, b);
  return 1;
}

int rnet_lobby_rom_refusal(char *text, size_t size) {
  if (text && size) text[0] = '\0';
  // The host's image is the reference, so the host itself has nothing to be refused for. A guest
  // compares its own fingerprint with the one in the room's settings.
  if (!g_lc.in_room || g_lc.is_host || !g_lc.caps.enabled) return 0;
  return rnet_lobby_rom_compare(s_mod.disc_fp, g_lc.caps.disc_fp, text, size);
}

// Counts the other players who are not ready and names the first. With rows for this player, a
// spectator, a ready player and an unready one, the result is 1. The local player is left out, so
// rnet_lobby_request_start checks launch_blocked separately.
int rnet_lobby_match_blocked_by_unready(char *name, size_t size) {
  if (name && size) name[0] = '\0';
  if (!g_lc.in_room) return 0;
  int count = 0;
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (m.spectator || m.ready || strcmp(m.player_id, g_lc.player_id) == 0) continue;
    if (count++ == 0 && name && size) copy_text(name, size, m.display_name);
  }
  return count;
}

namespace {

// The offer row of member i for package id, or null.
const RNetModPkg *member_offer(int i, const char *id) {
  for (int k = 0; k < g_lc.offer_count[i]; ++k) {
    if (strcmp(g_lc.offers[i][k].id, id) == 0) return &g_lc.offers[i][k];
  }
  return nullptr;
}

// 1 when the comma-separated list holds item.
int list_has(const char *list, const char *item, size_t len) {
  // Compares whole entries, not prefixes: in "hdr,music" the item "hd" of length 2 does not match,
  // because the first entry has length 3. The item may be a slice of another list without a
  // terminator, hence the explicit length. Callers skip empty entries before asking.
  for (const char *p = list; *p;) {
    size_t n = strcspn(p, ",");
    if (n == len && strncmp(p, item, len) == 0) return 1;
    p += n;
    if (*p == ',') ++p;
  }
  return 0;
}

}  // namespace

// The rows belong to the shared room state and are indexed like the members, so use them before
// either list changes. Null comes with a count of 0, both for a bad index and for a member
// offering nothing.
const RNetModPkg *rnet_lobby_member_offer_rows(int index, int *count) {
  if (count) *count = 0;
  if (index < 0 || index >= g_lc.member_count || g_lc.offer_count[index] <= 0) return nullptr;
  if (count) *count = g_lc.offer_count[index];
  return g_lc.offers[index];
}

int rnet_lobby_local_missing_mods(void) {
  const RNetMatchCaps &caps = g_lc.caps;
  if (!g_lc.in_room || !caps.enabled || caps.mod_plan_count <= 0) return 0;
  for (int i = 0; i < g_lc.member_count; ++i) {
    // Offers are stored by member index, so the local player's own row has to be found first.
    // Until the member list contains it, the function reports 0.
    if (strcmp(g_lc.members[i].player_id, g_lc.player_id) != 0) continue;
    int missing = 0;
    for (int k = 0; k < caps.mod_plan_count && k < kPkgsMax; ++k) {
      const RNetModPkg &want = caps.mod_plan[k];
      // Only the id is looked up here; rnet_lobby_match_blocked_by_mods compares versions too.
      if (want.id[0] && !member_offer(i, want.id)) ++missing;
    }
    return missing;
  }
  return 0;
}

int rnet_lobby_member_mod_readiness(int index, int *missing_pkgs, int *missing_files, char *text, size_t size) {
  if (text && size) text[0] = '\0';
  const RNetMatchCaps &caps = g_lc.caps;
  if (!g_lc.in_room || !caps.enabled || caps.mod_plan_count <= 0 || index < 0 || index >= g_lc.member_count) return 0;
  int pkgs = 0, files = 0;
  size_t used = 0;
  auto add = [&](const char *item) {
    if (!text || !size) return;
    int n = snprintf(text + used, size - used, "%s%s", used ? ";" : "", item);
    // On truncation snprintf returns the length it wanted, so used is held at size - 1. With size
    // 10 and 6 used, a 9-character addition would give 15; used becomes 9, and later calls have
    // room for the terminator alone. Without the clamp, size - used would wrap round.
    if (n > 0) used = used + (size_t)n < size ? used + (size_t)n : size - 1;
  };
  for (int k = 0; k < caps.mod_plan_count && k < kPkgsMax; ++k) {
    const RNetModPkg &want = caps.mod_plan[k];
    if (!want.id[0]) continue;
    const RNetModPkg *have = member_offer(index, want.id);
    if (!have) {
      ++pkgs;
      char item[160];
      snprintf(item, sizeof(item), "%s@%s", want.id, want.ver);
      add(item);
      // The member's features are not examined for an absent package, so it adds one to the
      // package count and nothing to the files count.
      continue;
    }
    for (const char *p = want.features; *p;) {
      size_t n = strcspn(p, ",");
      // A feature counts only if the plan uses it and the member reports its files as lacking.
      if (n && list_has(have->missing_features, p, n)) {
        ++files;
        char item[320];
        snprintf(item, sizeof(item), "%s/%.*s", want.id, (int)n, p);
        add(item);
      }
      p += n;
      if (*p == ',') ++p;
    }
  }
  if (missing_pkgs) *missing_pkgs = pkgs;
  if (missing_files) *missing_files = files;
  return 1;
}

// Counts pairs of member and package: two members each lacking the same two packages give 4. The
// name and package describe the first pair found. Spectators are included here, unlike in the
// checks for files and readiness.
int rnet_lobby_match_blocked_by_mods(char *name, size_t name_size, char *pkg, size_t pkg_size) {
  if (name && name_size) name[0] = '\0';
  if (pkg && pkg_size) pkg[0] = '\0';
  const RNetMatchCaps &caps = g_lc.caps;
  if (!g_lc.in_room || !caps.enabled || caps.mod_plan_count <= 0) return 0;
  int missing = 0;
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (strcmp(m.player_id, g_lc.player_id) == 0) continue;
    for (int k = 0; k < caps.mod_plan_count && k < kPkgsMax; ++k) {
      const RNetModPkg &want = caps.mod_plan[k];
      if (!want.id[0] || !want.ver[0]) continue;
      const RNetModPkg *have = member_offer(i, want.id);
      // Having the package is not enough: the version string must be identical, so "1.2" and
      // "1.2.0" count as different.
      if (have && strcmp(have->ver, want.ver) == 0) continue;
      if (missing++ == 0) {
        if (name && name_size) copy_text(name, name_size, m.display_name);
        if (pkg && pkg_size) snprintf(pkg, pkg_size, "%s@%s", want.id, want.ver);
      }
    }
  }
  return missing;
}

int rnet_lobby_match_blocked_by_files(char *name, size_t name_size, char *item, size_t item_size) {
  if (name && name_size) name[0] = '\0';
  if (item && item_size) item[0] = '\0';
  const RNetMatchCaps &caps = g_lc.caps;
  if (!g_lc.in_room || !caps.enabled || caps.mod_plan_count <= 0) return 0;
  int missing = 0;
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (m.spectator || strcmp(m.player_id, g_lc.player_id) == 0) continue;
    for (int k = 0; k < caps.mod_plan_count && k < kPkgsMax; ++k) {
      const RNetModPkg &want = caps.mod_plan[k];
      const RNetModPkg *have = member_offer(i, want.id);
      // An absent package is left to rnet_lobby_match_blocked_by_mods, which
      // rnet_lobby_request_start runs before this check.
      if (!have) continue;
      // A plan feature the member lists among those lacking their files.
      for (const char *p = have->missing_features; *p;) {
        size_t n = strcspn(p, ",");
        // With plan features "hd,music" and a member lacking "music,voice", only "music" counts,
        // since the plan does not use "voice".
        if (n && list_has(want.features, p, n)) {
          if (missing++ == 0) {
            if (name && name_size) copy_text(name, name_size, m.display_name);
            if (item && item_size) snprintf(item, item_size, "%s/%.*s", want.id, (int)n, p);
          }
        }
        p += n;
        if (*p == ',') ++p;
      }
    }
  }
  return missing;
}

int rnet_lobby_set_match_caps(const RNetMatchCaps *caps) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !g_lc.is_host || !caps || !caps->enabled) return -1;
  RNetMatchCaps copy = *caps;
  g_lc.caps = copy;
  static char caps_json[4352];
  rnet_lobby_caps_json_build(caps_json, sizeof(caps_json), &copy, "set_match_caps");
  char text[4352];
  // The settings are pasted directly behind the op value, so the built fragment has to bring its
  // own leading comma.
  int n = snprintf(text, sizeof(text), "{\"op\":\"set_match_caps\"%s}", caps_json);
  // snprintf returns the length it needed, so this catches a cut-off message, which would no
  // longer be valid JSON.
  if (n < 0 || (size_t)n >= sizeof(text)) return -1;
  lobby_send(text);
  return 0;
}

int rnet_lobby_set_match_live(int live) {
  if (!g_lc.is_host || !g_lc.caps.enabled) return -1;
  live = live ? 1 : 0;
  if (g_lc.caps.match_live == live) return 0;
  // The flag is changed in a copy, and rnet_lobby_set_match_caps stores it after its own checks.
  // If the connection is down, the stored flag keeps its old value and a later retry is not
  // mistaken for no change.
  RNetMatchCaps caps = g_lc.caps;
  caps.match_live = live;
  return rnet_lobby_set_match_caps(&caps);
}

namespace lobby_client {

void forget_member_keys() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
  // again. Resetting the count makes lookups fail at once.
  OPENSSL_cleanse(g_lc.member_keys, sizeof(g_lc.member_keys));
  g_lc.member_key_count = 0;
}

}  // namespace lobby_client

namespace {

// On false the buffer must not be used as a key; join.error then holds the reason for the caller
// to show.
bool draw_key(uint8_t key[RNET_MATCH_KEY_BYTES]) {
  if (rnet_os_random_bytes(key, RNET_MATCH_KEY_BYTES) == 0) return true;
  copy_text(g_lc.join.error, sizeof(g_lc.join.error), "no_match_key");
  fprintf(stderr, "rnet_lobby: not starting -- no random bytes for the match key\n");
  return false;
}

// Draws the next match's keys, one for this host and one for every other
// member of the room (spectators too: they read the match's datagrams), and
// hands each member its own alone before the start, so that each has it
// when "launch" arrives and none can speak for another's seat; -1 when no
// key could be drawn.
int send_match_keys() {
  // Keys of the previous match go first, so a member who has left since cannot still be found in
  // the table.
  forget_member_keys();
  if (!draw_key(g_lc.join.match_key)) return -1;
  g_lc.join.match_keyed = 1;
  for (int i = 0; i < g_lc.member_count && g_lc.member_key_count < kMembersMax; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (!m.player_id[0] || strcmp(m.player_id, g_lc.player_id) == 0) continue;
    MemberKey &mk = g_lc.member_keys[g_lc.member_key_count];
    // One failed draw abandons the whole table, so the host does not start with keys for only some
    // of the members.
    if (!draw_key(mk.key)) {
      forget_member_keys();
      return -1;
    }
    copy_text(mk.player_id, sizeof(mk.player_id), m.player_id);
    // Counted only once the key and the id are both in place, so a lookup does not meet a
    // half-filled entry.
    g_lc.member_key_count++;
    char hex[2 * RNET_MATCH_KEY_BYTES + 1];
    rnet_proto_format_match_key(mk.key, hex);
    send_signal_to(m.player_id, kSigMatchKey, 0, hex);
    // The hex text is as secret as the key itself, so it is wiped from the stack after sending.
    OPENSSL_cleanse(hex, sizeof(hex));
  }
  return 0;
}

}  // namespace

// Works on the host alone, and only for members present when the keys were drawn. The host's own
// id is not in the table, since its key is kept in join.match_key.
int rnet_lobby_member_match_key(const char *player_id, uint8_t out[16]) {
  if (!player_id || !player_id[0] || !out || !g_lc.is_host) return 0;
  for (int i = 0; i < g_lc.member_key_count; ++i)
    if (strcmp(g_lc.member_keys[i].player_id, player_id) == 0) {
      memcpy(out, g_lc.member_keys[i].key, RNET_MATCH_KEY_BYTES);
      return 1;
    }
  return 0;
}

// Runs every check before any key is drawn, so a refused start sends no keys. Most refusals leave
// a short code in join.error for the caller. A return of 0 means the request was handed on; the
// launch itself is signalled through launch_pending.
int rnet_lobby_request_start(const RNetMatchCaps *caps) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !g_lc.is_host) return -1;
  // Each member's match key goes to it through the lobby: only over TLS or
  // to a lobby on this machine, as the session token.
  if (!rnet_tls_secret_allowed(g_lc.secure, g_lc.host)) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "lobby_not_secure");
    fprintf(stderr,
            "rnet_lobby: not starting -- the lobby at %s is reached over plain ws://, which would show the players' "
            "match keys to the network; use a wss:// lobby\n",
            Printable(g_lc.host).text);
    return -1;
  }
  char who[64], what[160];
  if (rnet_lobby_match_blocked_by_mods(who, sizeof(who), what, sizeof(what)) > 0) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "peer_needs_mods");
    fprintf(stderr,
            "rnet_lobby: not starting -- %s does not have %s (and possibly more). They can download it from you in "
            "the lobby.\n",
            Printable(who[0] ? who : "a player").text, Printable(what[0] ? what : "a required mod").text);
    return -1;
  }
  if (rnet_lobby_match_blocked_by_files(who, sizeof(who), what, sizeof(what)) > 0) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "peer_needs_files");
    fprintf(stderr, "rnet_lobby: not starting -- %s has not selected the files %s needs (and possibly more).\n",
            Printable(who[0] ? who : "a player").text, Printable(what[0] ? what : "a required mod").text);
    return -1;
  }
  // The readiness check below skips the local player, so the host's own missing game image has to
  // be caught here.
  if (s_mod.launch_blocked) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "local_not_ready");
    fprintf(stderr, "rnet_lobby: not starting -- this peer has no bootable game image.\n");
    return -1;
  }
  if (rnet_lobby_match_blocked_by_unready(who, sizeof(who)) > 0) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "peer_not_ready");
    fprintf(stderr, "rnet_lobby: not starting -- %s is not ready (no game image selected, or still settling).\n",
            Printable(who[0] ? who : "a player").text);
    return -1;
  }
  // Null or disabled settings leave the room's current ones in force, and those are what the start
  // message carries.
  if (caps && caps->enabled) g_lc.caps = *caps;
  if (send_match_keys() != 0) return -1;
  static char caps_json[4352];
  rnet_lobby_caps_json_build(caps_json, sizeof(caps_json), &g_lc.caps, "start");
  static char text[5120];
  int n = snprintf(text, sizeof(text), "{\"op\":\"start\"%s}", caps_json);
  if (n < 0 || (size_t)n >= sizeof(text)) return -1;
  lobby_send(text);
  return 0;
}

// Needs a connection but no room: outside one the lobby id is sent empty. A missing partition name
// becomes "?". The two hashes are padded to eight hex digits, so 0x1a2b is sent as "00001a2b".
int rnet_lobby_report_desync(const RNetLobbyDesyncReport *report) {
  if (!rnet_lobby_connected() || !report) return -1;
  char e_id[88], e_version[68], e_part[96], e_fp[132], e_exempt[512];
  rnet_lobby_json_escape(g_lc.in_room ? g_lc.join.lobby_id : "", e_id, sizeof(e_id));
  rnet_lobby_json_escape(rnet_lobby_game_version(), e_version, sizeof(e_version));
  rnet_lobby_json_escape(report->partition && report->partition[0] ? report->partition : "?", e_part, sizeof(e_part));
  rnet_lobby_json_escape(s_mod.disc_fp, e_fp, sizeof(e_fp));
  rnet_lobby_json_escape(report->mod_exempt ? report->mod_exempt : "", e_exempt, sizeof(e_exempt));
  char text[1024];
  int n = snprintf(text, sizeof(text),
                   "{\"op\":\"desync_report\",\"v\":1,\"lobby_id\":\"%s\",\"game_version\":\"%s\",\"tick\":%u,"
                   "\"partition\":\"%s\",\"mine\":\"%08x\",\"theirs\":\"%08x\",\"role\":\"%s\",\"disc_fp\":\"%s\","
                   "\"mod_exempt\":\"%s\"}",
                   e_id, e_version, report->tick, e_part, report->mine, report->theirs,
                   report->is_host ? "host" : "guest", e_fp, e_exempt);
  // This can really happen: with all the escaped strings at full length the message exceeds 1024
  // bytes, and it is then dropped rather than sent cut off.
  if (n < 0 || (size_t)n >= sizeof(text)) return -1;
  lobby_send(text);
  return 0;
}
