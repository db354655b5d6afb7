// The lobby client's state, configuration and identity, the connection with
// its greeting, and the pump.
#include "netplay/rnet_lobby.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_auth.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_tls.h"
#include "netplay/rnet_ws.h"

using namespace lobby_client;

namespace {

// Used when the URL names no port, whatever its scheme.
constexpr int kDefaultPort = 8765;
const char kDefaultUrl[] = "wss://lobby.tessaline.net:8765/lobby";
// Prepared ICE agents not taken within this minute are discarded by hub_upkeep.
constexpr uint64_t kHandoverTtlMs = 60000;

}  // namespace

namespace lobby_client {

// State of the current connection and its room. rnet_lobby_disconnect zeroes it all but the
// display name, game name and version, so anything that must outlive a connection belongs in
// s_mod.
LobbyClient g_lc;
// Configuration, hooks and long-lived helpers, which a disconnect leaves in place apart from the
// per-connection fields pump_disconnected resets and the ICE hub.
LobbyModule s_mod;

// Copies src (null as empty), cut to cap - 1 bytes, always terminated.
void copy_text(char *dst, size_t cap, const char *src) {
  // With no room even for the terminator, nothing may be written.
  if (!cap) return;
  size_t n = src ? strnlen(src, cap - 1) : 0;
  // memmove, so src may overlap dst.
  if (n) memmove(dst, src, n);
  dst[n] = '\0';
}

// name, or the configured prefix + suffix; the first wins when both are set.
const char *lobby_env(const char *name, const char *suffix) {
  // An empty variable counts as unset in both places, and the result points into the environment
  // rather than to a copy.
  const char *plain = getenv(name);
  const char *prefixed = nullptr;
  if (suffix && s_mod.env_prefix[0]) {
    char full[64];
    snprintf(full, sizeof(full), "%s%s", s_mod.env_prefix, suffix);
    prefixed = getenv(full);
    // The disagreement is told once per process, since this lookup runs again with every list
    // request.
    if (plain && *plain && prefixed && *prefixed && strcmp(plain, prefixed) != 0 && !s_mod.env_disagree_told) {
      s_mod.env_disagree_told = 1;
      fprintf(stderr, "rnet_lobby: %s=\"%s\" and %s=\"%s\" disagree; using %s\n", name, plain, full, prefixed, name);
    }
  }
  if (plain && *plain) return plain;
  if (prefixed && *prefixed) return prefixed;
  return nullptr;
}

}  // namespace lobby_client

// ---- Greeting and requests

namespace {

// Sent on the server's welcome and again when the display name changes while connected. Both names
// are escaped first, as they are free text placed inside JSON quotes.
void send_hello() {
  char name[136], game[136];
  rnet_lobby_json_escape(g_lc.display_name, name, sizeof(name));
  rnet_lobby_json_escape(g_lc.game_name, game, sizeof(game));
  char text[2600];
  int n = snprintf(text, sizeof(text), "{\"op\":\"hello\",\"display_name\":\"%s\",\"game_name\":\"%s\"", name, game);
  // The session token goes only over TLS or to this machine.
  const char *session = rnet_account_session();
  if (session[0] && rnet_tls_secret_allowed(g_lc.secure, g_lc.host)) {
    char escaped[2048];
    rnet_lobby_json_escape(session, escaped, sizeof(escaped));
    n += snprintf(text + n, sizeof(text) - (size_t)n, ",\"session\":\"%s\"", escaped);
  }
  // The object is closed here because the session member before it is optional.
  snprintf(text + n, sizeof(text) - (size_t)n, "}");
  lobby_send(text);
  fprintf(stderr, "rnet_lobby: hello as \"%s\" for game \"%s\"\n", g_lc.display_name,
          g_lc.game_name[0] ? g_lc.game_name : "(none)");
}

// Asks for the narrowest list the identity allows: game and exact version under the strict filter,
// else the game alone, else every room when no game name is set.
int queue_list_request() {
  char game[136], version[72];
  rnet_lobby_json_escape(g_lc.game_name, game, sizeof(game));
  rnet_lobby_json_escape(rnet_lobby_game_version(), version, sizeof(version));
  char text[256];
  if (rnet_lobby_version_filter_strict()) {
    snprintf(text, sizeof(text), "{\"op\":\"list\",\"game_name\":\"%s\",\"game_version\":\"%s\"}", game, version);
  } else if (g_lc.game_name[0]) {
    snprintf(text, sizeof(text), "{\"op\":\"list\",\"game_name\":\"%s\"}", game);
  } else {
    snprintf(text, sizeof(text), "{\"op\":\"list\"}");
  }
  return queue_send(text);
}

}  // namespace

namespace lobby_client {

// The player id is stored first, since rnet_lobby_ready and the member lookups depend on it. The
// greeting goes out before the list request, so the server knows the game and name by then.
void handle_welcome(const LobbyJson &msg) {
  lj_str(msg, "player_id", g_lc.player_id, sizeof(g_lc.player_id));
  send_hello();
  queue_list_request();
  // Asked for early so that the credentials can be there before a room needs ICE.
  if (g_lc.connected) {
    lobby_send("{\"op\":\"get_turn_credentials\"}");
    g_lc.turn.requested = 1;
  }
}

// Turns the answer to the outstanding ping into a smoothed round trip and tells the server when
// the figure has moved noticeably.
void handle_pong() {
  // Zero means no ping is in flight, so an answer arriving after the pump gave up on it is
  // ignored.
  if (!s_mod.ping_sent_ms) return;
  uint64_t now = rnet_os_monotonic_ms();
  uint64_t elapsed = now >= s_mod.ping_sent_ms ? now - s_mod.ping_sent_ms : 0;
  // The cap keeps one stalled answer from dominating the average.
  int sample = elapsed > 2000 ? 2000 : (int)elapsed;
  // Three parts old value to one part new, rounded to nearest: 40 with a sample of 60 gives (120 +
  // 60 + 2) / 4 = 45. A negative old value means none yet, and the sample is taken as it is.
  s_mod.srv_rtt_ms = s_mod.srv_rtt_ms >= 0 ? (3 * s_mod.srv_rtt_ms + sample + 2) / 4 : sample;
  s_mod.ping_sent_ms = 0;
  // Reports the first figure of a connection, then only changes above 5 ms: after reporting 40, 45
  // stays unsent and 46 goes out.
  if (s_mod.srv_rtt_reported < 0 || abs(s_mod.srv_rtt_ms - s_mod.srv_rtt_reported) > 5) {
    char text[64];
    snprintf(text, sizeof(text), "{\"op\":\"automatch_rtt\",\"rtt_ms\":%d}", s_mod.srv_rtt_ms);
    lobby_send(text);
    s_mod.srv_rtt_reported = s_mod.srv_rtt_ms;
  }
}

}  // namespace lobby_client

// ---- Pump steps

namespace {

void host_ice_send_signal(const char *to, int type, int flag, const char *text, void *) {
  send_signal_to(to, type, flag, text);
}

// Given to both the relay and the ICE hub as their way to the server; it refuses outside a room,
// where their messages would have no addressee.
int host_relay_send(const char *json, void *) {
  if (!rnet_lobby_connected() || !g_lc.in_room) return -1;
  return lobby_send(json);
}

// The host relay follows the room while the match goes through the host
// over plain UDP: the host opens its game port and publishes it, a guest
// probes the host's endpoint and reports its path.
void relay_upkeep() {
  if (!s_mod.relay) s_mod.relay = rnet_host_relay_create();
  if (!s_mod.relay) return;
  // The host's game port is the number after the last colon of its bind text; without one the port
  // stays 0, which keeps a host's relay disabled below. A guest needs no port.
  const char *colon = strrchr(g_lc.own_bind, ':');
  long port = 0;
  if (colon && ends_in_port(g_lc.own_bind)) port = strtol(colon + 1, nullptr, 10);
  RNetHostRelayConfig config = {};
  // Stops as soon as a launch is pending, and excludes the relay_via_ice case, which hub_upkeep
  // serves instead.
  config.enabled = rnet_lobby_connected() && g_lc.in_room && !g_lc.launch_pending && !rnet_lobby_local_is_spectator() &&
                   g_lc.caps.enabled && g_lc.caps.relay_host && !g_lc.caps.relay_via_ice &&
                   (!g_lc.is_host || port > 0);
  config.is_host = g_lc.is_host;
  config.port = (uint16_t)port;
  config.host_endpoint = g_lc.join.host_endpoint;
  config.send_json = host_relay_send;
  // Called on every pump even when disabled, so the relay learns that it has to stop.
  rnet_host_relay_update(s_mod.relay, &config);
}

// The host ICE hub follows the room: the host keeps an agent per seated
// guest, a guest one towards the host, while the caps relay over ICE.
void hub_upkeep() {
  if (!s_mod.hub) s_mod.hub = rnet_host_ice_create();
  if (!s_mod.hub) return;
  uint64_t now = rnet_os_monotonic_ms();
  IceHandover &h = s_mod.handover;
  // Agents handed over for a launch that never collected them are dropped after the time limit.
  if (h.ready && now - h.prepared_ms > kHandoverTtlMs) handover_discard();
  const RNetLobbyMember *own = member_by_id(g_lc.player_id);
  // -1 when this client is not in the member list, which keeps the hub disabled.
  int own_slot = own ? own->slot : -1;
  RNetHostIcePlayer players[RNET_HOST_ICE_PEERS];
  int count = 0;
  int enabled = rnet_lobby_connected() && g_lc.in_room && !g_lc.launch_pending && !rnet_lobby_local_is_spectator() &&
                g_lc.caps.enabled && g_lc.caps.relay_via_ice && own_slot >= 0;
  if (enabled && g_lc.is_host) {
    for (int i = 0; i < g_lc.member_count && count < RNET_HOST_ICE_PEERS; ++i) {
      const RNetLobbyMember &m = g_lc.members[i];
      // Spectators get no agent, and neither do the host itself or rows without a player id.
      if (m.spectator || !m.player_id[0] || strcmp(m.player_id, g_lc.player_id) == 0) continue;
      players[count++] = RNetHostIcePlayer{m.player_id, m.slot};
    }
  } else if (enabled) {
    const RNetLobbyMember *host = member_by_id(g_lc.host_player_id);
    if (host && host->slot >= 0) {
      players[count++] = RNetHostIcePlayer{host->player_id, host->slot};
    } else {
      // Without a seated host there is nobody to connect to, so a guest waits for a later pump.
      enabled = 0;
    }
  }
  // Must come before the credentials are read below, or an expired STUN server could still be
  // used.
  turn_expire();
  RNetHostIceConfig config = {};
  config.enabled = enabled;
  config.is_host = g_lc.is_host;
  config.own_seat = own_slot;
  // Points at the local array, so it holds only for the update call below.
  config.players = players;
  config.player_count = count;
  if (g_lc.turn.valid && g_lc.turn.stun_host[0]) {
    config.stun_host = g_lc.turn.stun_host;
    // 3478 is the standard STUN port, taken when the server named none.
    config.stun_port = (uint16_t)(g_lc.turn.stun_port > 0 ? g_lc.turn.stun_port : 3478);
  }
  config.send_signal = host_ice_send_signal;
  config.send_json = host_relay_send;
  rnet_host_ice_update(s_mod.hub, &config);
}

// Clears what belongs to one connection. It runs on each pump while closed as well as from
// rnet_lobby_disconnect, so it must stay harmless when repeated.
void pump_disconnected() {
  // A half-received message must not be continued with bytes of the next connection.
  s_mod.msg_open = 0;
  s_mod.msg_fill = 0;
  s_mod.ping_sent_ms = 0;
  s_mod.ping_wanted = 0;
  // Makes the first pong of the next connection report its figure even if it has not changed.
  s_mod.srv_rtt_reported = -1;
  list_probes_reset();
}

}  // namespace

// ---- Configuration and identity

void rnet_lobby_configure(const RNetLobbyConfig *config) {
  if (!config) return;
  copy_text(s_mod.platform, sizeof(s_mod.platform),
            config->platform && config->platform[0] ? config->platform : "unknown");
  int mp = config->max_players;
  // Zero or less takes the default of 4, the rest is held to 2..8: 1 gives 2, 5 stays 5, 12 gives
  // 8.
  s_mod.max_players = mp <= 0 ? 4 : mp <= 2 ? 2 : mp >= 8 ? 8 : mp;
  s_mod.min_slots = config->min_slots < 3 ? 2 : config->min_slots;
  // Must be stored before the identity is set below, because the version override is looked up
  // under this prefix.
  copy_text(s_mod.env_prefix, sizeof(s_mod.env_prefix), config->env_prefix);
  if (config->game_name) {
    rnet_lobby_set_game_identity(config->game_name, config->game_version);
  } else if (config->game_version) {
    // A version given alone keeps the current name; passing null instead would empty it.
    char name[64];
    copy_text(name, sizeof(name), g_lc.game_name);
    rnet_lobby_set_game_identity(name, config->game_version);
  }
}

const char *rnet_lobby_platform(void) { return s_mod.platform; }
int rnet_lobby_max_players(void) { return s_mod.max_players; }
int rnet_lobby_min_slots(void) { return s_mod.min_slots; }

void rnet_lobby_set_caps_codec(const RNetLobbyCapsCodec *codec) {
  if (codec) {
    // The hooks are copied, but the user pointer inside stays the caller's and must live as long
    // as the codec is installed.
    s_mod.codec = *codec;
  } else {
    // Null removes the codec by leaving all its hooks empty.
    s_mod.codec = RNetLobbyCapsCodec{};
  }
}

// Stores both texts cut to their fields. An environment override beats the given version, and a
// missing version becomes "dev".
void rnet_lobby_set_game_identity(const char *name, const char *version) {
  copy_text(g_lc.game_name, sizeof(g_lc.game_name), name);
  const char *given = version && version[0] ? version : "dev";
  const char *forced = lobby_env("RNET_LOBBY_GAME_VERSION", "GAME_VERSION");
  if (forced) {
    copy_text(g_lc.game_version, sizeof(g_lc.game_version), forced);
    const bool pre = s_mod.env_prefix[0] != '\0';
    fprintf(stderr,
            "rnet_lobby: game_version FORCED to \"%s\" by RNET_LOBBY_GAME_VERSION%s%s%s (this build is really \"%s\"). "
            "Testing override -- both peers must be the same build.\n",
            g_lc.game_version, pre ? " / " : "", pre ? s_mod.env_prefix : "", pre ? "GAME_VERSION" : "", given);
  } else {
    copy_text(g_lc.game_version, sizeof(g_lc.game_version), given);
  }
}

const char *rnet_lobby_game_name(void) { return g_lc.game_name; }

const char *rnet_lobby_game_version(void) { return g_lc.game_version[0] ? g_lc.game_version : "dev"; }

int rnet_lobby_version_filter_strict(void) {
  // With an overridden version the list is not narrowed by it, so rooms of other versions still
  // show.
  if (lobby_env("RNET_LOBBY_GAME_VERSION", "GAME_VERSION")) return 0;
  // A version with a "+" part, such as "1.2+abc", is not used as an exact filter, while "1.2" is.
  return g_lc.game_version[0] && !strchr(g_lc.game_version, '+');
}

int rnet_lobby_normalise_fp(const char *text, char out[65]) {
  // Emptied before the checks, so every refusal leaves an empty text.
  out[0] = '\0';
  // Looking at no more than 65 characters is enough to tell 64 from anything longer.
  if (!text || strnlen(text, 65) != 64) return 0;
  for (int i = 0; i < 64; ++i) {
    if (!isxdigit((unsigned char)text[i])) return 0;
  }
  for (int i = 0; i < 64; ++i) out[i] = (char)tolower((unsigned char)text[i]);
  out[64] = '\0';
  return 1;
}

// A text that is refused also clears the earlier fingerprint, and the readiness check below runs
// either way.
void rnet_lobby_set_disc_fp(const char *text) {
  if (rnet_lobby_normalise_fp(text, s_mod.disc_fp))
    fprintf(stderr, "rnet_lobby: rom fingerprint %.16s... (disc_fp)\n", s_mod.disc_fp);
  // A guest's readiness follows whether its ROM is the room's.
  rom_gate_step(1);
}

const char *rnet_lobby_disc_fp(void) { return s_mod.disc_fp; }

const char *rnet_lobby_default_url(void) {
  const char *env = lobby_env("RNET_LOBBY_URL", "LOBBY_URL");
  return env ? env : kDefaultUrl;
}

// ---- Connection

int rnet_lobby_connect(const char *url) {
  fprintf(stderr, "rnet_lobby: this build presents game_version=\"%s\"\n", rnet_lobby_game_version());
  // Starts from a cleared g_lc; only the identity carries over.
  rnet_lobby_disconnect();
  if (!url || !url[0]) url = rnet_lobby_default_url();
  // A URL without either scheme is taken as plain ws. "myhost:9000/play" gives host "myhost", port
  // 9000 and path "/play".
  const char *rest = url;
  int tls = 0;
  if (strncmp(rest, "ws://", 5) == 0) {
    rest += 5;
  } else if (strncmp(rest, "wss://", 6) == 0) {
    rest += 6;
    tls = 1;
  }
  size_t host_len = strcspn(rest, "/");
  char hostpart[192];
  copy_text(hostpart, sizeof(hostpart), "");
  memcpy(hostpart, rest, host_len < sizeof(hostpart) - 1 ? host_len : sizeof(hostpart) - 1);
  hostpart[host_len < sizeof(hostpart) - 1 ? host_len : sizeof(hostpart) - 1] = '\0';
  char path[128];
  copy_text(path, sizeof(path), rest[host_len] == '/' ? rest + host_len : "/");
  int port = kDefaultPort;
  char *colon = strrchr(hostpart, ':');
  if (colon && !strchr(hostpart, ']')) {
    port = atoi(colon + 1);
    *colon = '\0';
  }
  copy_text(g_lc.host, sizeof(g_lc.host), hostpart);
  g_lc.port = port;
  copy_text(g_lc.path, sizeof(g_lc.path), path);

  int rc = rnet_tls_open(&g_lc.stream, g_lc.host, port, tls, 5000);
  if (rc != kRNetTlsOpenOk) {
    // Puts the stream back into its initial state, so the client does not pass for connected.
    rnet_tls_init(&g_lc.stream);
    return rc == kRNetTlsOpenNoName ? kRNetLobbyConnectNoName : kRNetLobbyConnectRefused;
  }

  uint8_t nonce[16];
  char key[25];
  if (rnet_os_random_bytes(nonce, sizeof(nonce)) != 0) {
    rnet_tls_close(&g_lc.stream);
    return kRNetLobbyConnectNoSend;
  }
  // The 16 random bytes become 24 base64 characters, which with the terminator fill key exactly.
  rnet_ws_base64(nonce, sizeof(nonce), key);
  // Kept for the handshake reader to compare with the server's Sec-WebSocket-Accept header.
  rnet_ws_accept_key(key, g_lc.accept_expected);
  char request[600];
  int n = snprintf(request, sizeof(request),
                   "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                   g_lc.path, g_lc.host, port, key);
  // A send may take only part of the request, so the loop goes on from where it stopped.
  for (int off = 0; off < n;) {
    long sent = rnet_tls_send(&g_lc.stream, request + off, (size_t)(n - off), nullptr);
    if (sent <= 0) {
      rnet_tls_close(&g_lc.stream);
      return kRNetLobbyConnectNoSend;
    }
    off += (int)sent;
  }
  // Only after the request is out: the loop above treats a send that takes nothing as a failure,
  // whereas the pump must not block.
  rnet_tls_set_nonblocking(&g_lc.stream);
  copy_text(g_lc.url, sizeof(g_lc.url), url);
  g_lc.secure = tls;
  // Means the request was sent, not that it was accepted; handshake_complete stays 0 until the
  // pump has read the answer.
  g_lc.connected = 1;
  g_lc.handshake_complete = 0;
  g_lc.handshake_fill = 0;
  return kRNetLobbyConnectOk;
}

// Also runs at the start of each connect, so it must work when nothing is open.
void rnet_lobby_disconnect(void) {
  // Comes first, while the stream and the room state still exist.
  rnet_host_relay_leave(s_mod.relay);
  rnet_tls_close(&g_lc.stream);
  handover_discard();
  if (s_mod.hub) rnet_host_ice_destroy(&s_mod.hub);
  rnet_lobby_automatch_reset();
  // One ping per connection: the next one measures afresh.
  pump_disconnected();
  // Before the memset, which would otherwise lose the buffers the send queue owns.
  rnet_ws_tx_free(&g_lc.tx);
  // These sizes must match the fields in g_lc, as the whole arrays are copied out and back.
  char name[64], game[64], version[32];
  memcpy(name, g_lc.display_name, sizeof(name));
  memcpy(game, g_lc.game_name, sizeof(game));
  memcpy(version, g_lc.game_version, sizeof(version));
  memset((void *)&g_lc, 0, sizeof(g_lc));
  memcpy(g_lc.display_name, name, sizeof(name));
  memcpy(g_lc.game_name, game, sizeof(game));
  memcpy(g_lc.game_version, version, sizeof(version));
  if (!g_lc.game_version[0]) strcpy(g_lc.game_version, "dev");
  // Zero is a valid descriptor, so the cleared stream needs an explicit closed mark; likewise a
  // latency of 0 would read as measured.
  g_lc.stream.fd = -1;
  for (int &l : g_lc.latency) l = -1;
  g_lc.next_latency_ms = 0;
}

int rnet_lobby_connected(void) { return g_lc.connected && rnet_tls_is_open(&g_lc.stream); }

int rnet_lobby_ready(void) { return rnet_lobby_connected() && g_lc.handshake_complete && g_lc.player_id[0]; }

const char *rnet_lobby_url(void) { return rnet_lobby_connected() ? g_lc.url : ""; }

void rnet_lobby_set_display_name(const char *name) {
  if (!name) return;
  char next[64];
  // Cut before comparing, so a difference beyond the 63rd byte does not trigger a new hello.
  copy_text(next, sizeof(next), name);
  bool changed = strcmp(next, g_lc.display_name) != 0;
  memcpy(g_lc.display_name, next, sizeof(next));
  if (changed && rnet_lobby_connected()) send_hello();
}

const char *rnet_lobby_display_name(void) { return g_lc.display_name; }
const char *rnet_lobby_player_id(void) { return g_lc.player_id; }

// Builds the JSON array from the list. Empty entries and those over 39 characters are skipped, so
// "a;;b" sends two accounts, and an empty list sends an empty array.
int rnet_lobby_set_blocks(const char *list) {
  if (!rnet_lobby_connected()) return -1;
  char accounts[10560];
  size_t used = 0;
  accounts[0] = '\0';
  const char *p = list ? list : "";
  while (*p) {
    size_t len = strcspn(p, ";");
    // The bound counts unescaped length, and the buffer's slack covers escaping. At 39 characters,
    // used is at most 10448; doubled by escapes, with quotes and a comma, the entry adds 81 and
    // ends at 10529, inside the 10560 bytes.
    if (len >= 1 && len <= 39 && used + len + 8 <= 10495) {
      char entry[40], escaped[84];
      memcpy(entry, p, len);
      entry[len] = '\0';
      size_t elen = rnet_lobby_json_escape(entry, escaped, sizeof(escaped));
      used += (size_t)snprintf(accounts + used, sizeof(accounts) - used, "%s\"%s\"", used ? "," : "", escaped);
      (void)elen;
    }
    p += len;
    if (*p == ';') ++p;
  }
  char text[10700];
  snprintf(text, sizeof(text), "{\"op\":\"set_blocks\",\"accounts\":[%s]}", accounts);
  lobby_send(text);
  return 0;
}

int rnet_lobby_send_text(const char *json) { return json ? lobby_send(json) : -1; }

int rnet_lobby_request_list(void) {
  if (!rnet_lobby_connected()) return -1;
  queue_list_request();
  flush_pending();
  // Lets the next pump send a fresh ping.
  s_mod.ping_wanted = 0;
  s_mod.probes_armed = 1;
  return 0;
}

int rnet_lobby_request_turn_credentials(void) {
  if (!rnet_lobby_connected()) return -1;
  turn_expire();
  const RNetTurnCredentials &t = g_lc.turn;
  // Held credentials count as fresh with more than a minute left: with a 600 s lifetime they are
  // kept 500 s after arrival, but at 545 s new ones are requested. The cast keeps the product from
  // overflowing 32 bits.
  if (t.valid && (uint64_t)t.lifetime_s * 1000 > rnet_os_wall_ms() - t.arrived_wall_ms + 60000) return 0;
  lobby_send("{\"op\":\"get_turn_credentials\"}");
  g_lc.turn.requested = 1;
  return 0;
}

const RNetTurnCredentials *rnet_lobby_turn_credentials(void) {
  turn_expire();
  return &g_lc.turn;
}

int rnet_lobby_server_rtt_ms(void) { return rnet_lobby_connected() ? s_mod.srv_rtt_ms : -1; }

// ---- Pump

void rnet_lobby_pump(void) {
  relay_upkeep();
  hub_upkeep();
  rnet_lobby_mod_xfer_pump();
  rnet_lobby_automatch_probe_pump();
  if (!rnet_lobby_connected()) {
    pump_disconnected();
    return;
  }
  list_probes_pump();
  uint64_t now = rnet_os_monotonic_ms();
  // An unanswered ping is forgotten after 10 s, which makes handle_pong ignore a late answer.
  if (s_mod.ping_sent_ms && now - s_mod.ping_sent_ms > 10000) s_mod.ping_sent_ms = 0;
  // ping_wanted is set once the ping has gone out, so another waits until a list request or a
  // disconnect clears it.
  if (!s_mod.ping_sent_ms && !s_mod.ping_wanted) {
    lobby_send("{\"op\":\"ping\"}");
    // A clock reading of 0 is stored as 1, because 0 stands for no ping.
    s_mod.ping_sent_ms = now ? now : 1;
    s_mod.ping_wanted = 1;
  }
  if (g_lc.lost) {
    rnet_lobby_disconnect();
    return;
  }
  // No frame may be read before the Upgrade answer has been taken off the stream.
  if (!g_lc.handshake_complete && !read_handshake()) return;
  read_frames();
  // Handling the frames can close the connection, after which nothing more may be sent.
  if (!rnet_lobby_connected()) return;
  latency_signals_due();
  // A guest sends its own clock reading as a type 100 signal once a second until launch. The due
  // time is 0 after a disconnect, so the first goes out on the first pump in a room.
  if (g_lc.in_room && !g_lc.is_host && !g_lc.launch_pending && now >= g_lc.next_latency_ms) {
    char text[24];
    snprintf(text, sizeof(text), "%llu", (unsigned long long)now);
    send_signal_to("", 100, 0, text);
    g_lc.next_latency_ms = now + 1000;
  }
}

// ---- Shared with the other lobby sources

const RNetLobbyCapsCodec *rnet_lobby_installed_codec(void) { return &s_mod.codec; }

// Either output may be null when the caller needs only the other.
void rnet_lobby_installed_offer_supplier(RNetLobbyModOfferFn *supplier, void **context) {
  if (supplier) *supplier = s_mod.offer_supplier;
  if (context) *context = s_mod.offer_context;
}

// The context is stored as given and must stay valid while the supplier is installed.
void rnet_lobby_set_mod_offer_supplier(RNetLobbyModOfferFn supplier, void *context) {
  s_mod.offer_supplier = supplier;
  s_mod.offer_context = context;
}
