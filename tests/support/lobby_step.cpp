/*
 * Drives one member, host or guest, from connecting to a filled launch record by polling. Each
 * pass pumps the netplay table, then tries whatever steps its state now allows, so no step waits
 * on another inside the loop. Flags and timestamps local to Run remember what is done and when to
 * retry. The host and a guest share the loop and part ways only at entering the room, fetching
 * mods and requesting the start. Field reads values back out of captured text such as the launch
 * line Run prints.
 */
#include "support/lobby_step.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"

namespace lobbystep {

namespace {

// Whether this member's ICE links to the room stand: the host's to every
// listed guest, a guest's to the host. Always when the room does not relay
// over ICE.
bool IceLinked() {
  // Missing or disabled caps count as linked, so a room without a relay is never held up here.
  const RNetMatchCaps *caps = rnet_lobby_match_caps();
  if (!caps || !caps->enabled || !caps->relay_via_ice) return true;
  RNetHostIceStatus status = {};
  if (rnet_lobby_host_ice_status(&status) != 1) return false;
  // The test for a listed peer matters: with nobody listed, 0 == 0 would pass for a complete set
  // of links.
  return status.peers_listed > 0 && status.peers_completed == status.peers_listed;
}

}  // namespace

int Run(const RecompLauncherCNetplayCallbacks *t, bool host, int slots, int timeout_ms,
        RecompLauncherCSettings *settings) {
  // Guests find the room by this exact name, so host and guests must agree on it.
  const char *kRoom = "Lobby Match Room";
  // Checked once per pass, so a callback that blocks can carry Run past it.
  const uint64_t deadline = rnet_os_monotonic_ms() + (uint64_t)timeout_ms;
  t->cb_set_player_name(nullptr, host ? "LobbyHost" : "LobbyGuest");
  if (t->cb_connect(nullptr) != 0) {
    fprintf(stderr, "launcher stand-in: lobby connect failed\n");
    return -1;
  }
  // Each flag goes up once and stays up, which keeps a step from running again on later passes.
  bool entered = false, ready = false, fetching = false;
  uint64_t next_list = 0, next_start = 0, linked_since = 0;
  while (rnet_os_monotonic_ms() < deadline) {
    t->cb_pump(nullptr);
    const uint64_t now = rnet_os_monotonic_ms();
    // Nobody creates or joins a room before the lobby has given this member an id.
    if (!entered && rnet_lobby_player_id()[0]) {
      if (host) {
        char endpoint[64] = "0.0.0.0:7777";
        if (t->cb_create(nullptr, kRoom, endpoint, nullptr, settings, 0, slots) != 0) return -1;
        entered = true;
      } else if (now >= next_list) {
        // The list is asked for at most every 500 ms, while the pump runs on every pass.
        next_list = now + 500;
        t->cb_request_list(nullptr);
        RecompLauncherCNetplayLobby row;
        for (int i = 0, n = t->cb_list_count(nullptr); i < n && !entered; i++) {
          if (!t->cb_list_get(nullptr, i, &row) || strcmp(row.display_name, kRoom) != 0) continue;
          if (t->cb_join(nullptr, row.lobby_id, "", "") != 0) return -1;
          entered = true;
        }
      }
    }
    const bool full = t->cb_in_lobby(nullptr) && t->cb_member_count(nullptr) >= slots;
    if (!host && full && !fetching && t->cb_lobby_mods_missing(nullptr) > 0 && t->cb_lobby_mods_can_download(nullptr)) {
      fetching = true;
      fprintf(stderr, "launcher stand-in: lobby fetching mods %d\n", t->cb_lobby_mods_download(nullptr));
    }
    if (full && !ready && IceLinked()) {
      if (t->cb_set_ready(nullptr, 1) != 0) return -1;
      ready = true;
      fprintf(stderr, "launcher stand-in: lobby ready\n");
    }
    // The host's links stand a moment before it starts, so the guests' ends
    // of them stand too.
    if (!IceLinked()) linked_since = 0;
    else if (!linked_since) linked_since = now;
    // With links up since 12000, the first request can go out at 12500; if that one is refused,
    // the next follows no sooner than 1000 ms after it.
    if (host && ready && full && now >= next_start && t->cb_all_ready(nullptr) && linked_since &&
        now - linked_since >= 500) {
      next_start = now + 1000;
      const int rc = t->cb_request_start(nullptr, settings);
      fprintf(stderr, "launcher stand-in: lobby start %d (%s)\n", rc, rc ? t->cb_last_error(nullptr) : "");
    }
    // Host and guest both leave through here; the host's own start request does not end the loop.
    if (t->cb_launch_pending(nullptr)) {
      if (t->cb_fill_launch(nullptr, &settings->netplay_launch)) {
        const RecompLauncherCNetplayLaunch &l = settings->netplay_launch;
        std::string keys;
        char row[40];
        for (int i = 0; i < l.slot_key_count; i++) {
          snprintf(row, sizeof(row), " slot%d=%08x", l.slot_keys[i].slot, rnet_checksum(l.slot_keys[i].key, 16));
          keys += row;
        }
        fprintf(stderr, "launcher stand-in: lobby launch slot=%d slots=%d session=%u keyed=%d key=%08x%s\n",
                l.local_slot, l.session_slots, l.session_id, l.match_keyed, rnet_checksum(l.match_key, 16),
                keys.c_str());
        return 0;
      }
      // A launch that could not be filled is dropped, and the loop goes on waiting for another
      // until the deadline.
      t->cb_clear_launch_pending(nullptr);
    }
    rnet_os_sleep_micros(10000);
  }
  fprintf(stderr, "launcher stand-in: lobby step timed out (%s)\n", t->cb_last_error(nullptr));
  return -1;
}

// The leading space and the "=" keep keys apart: "slot" does not match " slots=2". The search
// starts at the matched text, so a key standing earlier on that line is not seen.
std::string Field(const std::string &text, const std::string &line, const std::string &key) {
  size_t at = text.find(line);
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  at = text.find(" " + key + "=", at);
  if (at == std::string::npos || at > end) return "";
  at += key.size() + 2;
  // When nothing follows the value, the length comes out huge and substr stops at the end of text.
  return text.substr(at, text.find_first_of(" \n", at) - at);
}

}  // namespace lobbystep
