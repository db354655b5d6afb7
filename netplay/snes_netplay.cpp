/*
 * Starts, feeds and ends one netplay match, whose state lives in the single record g_np.
 * snes_netplay_start checks the configuration, creates the session, opens ICE, an adopted ICE hub
 * or plain UDP, and only then fills in g_np and tries rollback. While the match runs, the session
 * pulls the local pad through host_sample_local and hands back the agreed rows through
 * host_publish; under rollback np_rb_publish and np_rb_apply_sync are bound for that work.
 * snes_netplay_shutdown must run before the record is reused, because it flushes the peers,
 * destroys the session and gives a guest its personal save data back.
 */
#include "netplay/snes_netplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/util.h"
#include "netplay/rnet_address.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_session.h"
#include "netplay/rnet_stun.h"
#include "netplay/snes_lobby_client.h"
#include "netplay/snes_netplay_rb.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"

// Zeroed as a whole by snes_netplay_shutdown. What must outlive a match, such as the ROM digest
// and the sync byte hooks, is therefore kept outside it.
SnesNetplayState g_np;
// 1 only while the rollback host runs; 0 means that the match uses delay-sync or that there is
// none.
uint8_t g_np_rollback;
uint8_t g_return_to_lobby;
uint32_t g_connect_wait_started_ms;
// Both hooks may be null: then zeros are sent as sync bytes, and received ones are not applied.
SnesNetplaySyncBytesHook *g_capture_sync_bytes;
SnesNetplaySyncBytesHook *g_apply_sync_bytes;

namespace {

// The running ROM's digest, kept across matches.
uint8_t s_rom_digest[32];
// Tells a digest that was set from the zeroed array; without it the match starts with no ROM
// comparison.
bool s_rom_digest_set;

constexpr uint32_t kProtocolTag = 0x524e4554u;  // "TENR"
constexpr uint8_t kAdmissionMargin = 3;
constexpr int kDelayMax = 20;
constexpr int kPredictionMin = 2;
constexpr int kPredictionMax = 32;
// Sizes the agent arrays and bounds the seat loops as well as the seat count, so it must not
// exceed the room in published_pads.
constexpr int kSeatsMax = 8;
constexpr int kPayloadBytes = 4;  // pad word, then the two sync bytes
// Seats other than 0 save here during a match, so the match does not write over the player's own
// saves.
constexpr const char *kGuestSaveRoot = "saves/netplay";
// Any public STUN server on this port serves; the lobby's or the
// environment's replaces it.
constexpr uint16_t kDefaultStunPort = 19302;
// Used where the lobby's credentials carry a port below 1, and where the environment names a TURN
// server without a port.
constexpr uint16_t kStunTurnPort = 3478;
// With the sleep of 10 ms in start_ice, 50 rounds wait about half a second at most.
constexpr int kTurnWaits = 50;
// The longest wait for the peers' acknowledgements: 100 waits of 5 ms.
constexpr uint32_t kLeaveFlushMs = 500;
constexpr int kLeaveFlushWaits = 100;  // waits of 10 ms for the lobby's TURN credentials

// First character neither NUL nor '0'.
bool env_on(const char *name) {
  const char *v = getenv(name);
  return v && v[0] && v[0] != '0';
}

// An empty variable counts as unset, so an override cannot be used to blank a setting.
const char *env_text(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

template <size_t N>
void copy_text(char (&out)[N], const char *text) {
  // Cuts text that does not fit to N - 1 characters and terminates it; null becomes an empty
  // string.
  snprintf(out, N, "%s", text ? text : "");
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- Session hooks (the user value is the module record)

void host_sample_local(uint32_t tick, RNetWireRow *row, void *user) {
  const SnesNetplayState *np = static_cast<const SnesNetplayState *>(user);
  // Clears the row first, so the sync bytes go out as zeros when no capture hook is set.
  memset(row, 0, sizeof(*row));
  row->tick = tick;
  row->len = kPayloadBytes;
  // Without a staged pad the seat sends "nothing pressed" and not the previous frame's buttons.
  const uint32_t pad = np->local_pad_staged ? np->local_pad : 0;
  // The low byte goes first, as host_publish reads it: pad 0x0123 is sent as 0x23, 0x01.
  row->payload[0] = (uint8_t)pad;
  row->payload[1] = (uint8_t)(pad >> 8);
  if (g_capture_sync_bytes) g_capture_sync_bytes(&row->payload[2]);
  row->valid = 1;
}

void host_publish(uint32_t, const RNetWireRow *rows, int count, void *user) {
  SnesNetplayState *np = static_cast<SnesNetplayState *>(user);
  // Cleared before the early return, so sync bytes of an earlier tick are not applied again when
  // no rows arrive.
  np->host_sync_pending = 0;
  memset(np->published_pads, 0, sizeof(np->published_pads));
  if (!rows || count <= 0) return;
  for (int seat = 0; seat < count && seat < kSeatsMax; seat++) {
    const RNetWireRow &row = rows[seat];
    // Keeps the 12 low bits: bytes 0x23, 0xF1 form 0xF123 and become 0x123. A seat whose row is
    // invalid or shorter than two bytes counts as pressing nothing.
    uint16_t word = row.valid && row.len >= 2 ? (uint16_t)((row.payload[0] | row.payload[1] << 8) & 0xFFF) : 0;
    np->published_pads[seat] = word;
    // Pads 0 and 1 go to the frame runner through the published inputs.
    if (seat >= 2) RtlSetPadState(seat, word);
  }
  // Only seat 0's sync bytes are used, so all peers follow the same source. They wait in host_sync
  // until snes_netplay_apply_host_sync is called.
  if (rows[0].valid && rows[0].len >= 4) {
    np->host_sync[0] = rows[0].payload[2];
    np->host_sync[1] = rows[0].payload[3];
    np->host_sync_pending = 1;
  }
}

void host_on_signal(const RNetIceSignal *signal, void *) {
  // Passes the session's ICE signals to the other side through the lobby, so the lobby connection
  // has to be up while ICE connects.
  if (signal) rnet_lobby_send_signal(signal->type, signal->flag, signal->text);
}

// ---- Rollback

void np_rb_publish(uint32_t, const uint16_t *pads, int count) {
  // Does the pad half of host_publish for rollback: same mask, same split between the first two
  // pads and the rest. The sync bytes come separately, through np_rb_apply_sync.
  memset(g_np.published_pads, 0, sizeof(g_np.published_pads));
  if (!pads || count < 1) return;
  g_np.published_pads[0] = pads[0] & 0xFFF;
  if (count >= 2) g_np.published_pads[1] = pads[1] & 0xFFF;
  for (int seat = 2; seat < count && seat < kSeatsMax; seat++) {
    g_np.published_pads[seat] = pads[seat] & 0xFFF;
    RtlSetPadState(seat, g_np.published_pads[seat]);
  }
}

void np_rb_apply_sync(const uint8_t *bytes) {
  // The cast is needed because capture and apply share one hook type, whose argument must be
  // writable for capture.
  if (g_apply_sync_bytes) g_apply_sync_bytes(const_cast<uint8_t *>(bytes));
}

void np_rollback_try_start() {
  g_np_rollback = 0;
  if (!snes_netplay_rb_enabled()) return;
  // The binding holds addresses inside g_np, so the session, seats, delay and prediction must be
  // filled in before this runs.
  SnesNetplayRbBinding binding = {&g_np.session, &g_np.seat, &g_np.seats, &g_np.delay, &g_np.prediction, 0,
                                  &np_rb_publish, &np_rb_apply_sync};
  snes_netplay_rb_bind(&binding);
  if (snes_netplay_rb_start()) {
    g_np_rollback = 1;
    return;
  }
  fprintf(stderr, "snes_netplay: rollback host failed to start — falling back to delay-sync for this session\n");
  // Drops the binding again, so the failed host keeps no pointers into g_np while the match goes
  // on with delay-sync.
  snes_netplay_rb_bind(nullptr);
}

// ---- Start

// The ICE settings of a match: the lobby's TURN credentials, then the
// environment's STUN and TURN servers, the built-in STUN server last.
// -4 (session destroyed) when TURN is forced but none is known.
int start_ice(RNetSession *session, const SnesNetplayConfig *config, int seat, bool spectator) {
  const char *turn_host = env_text("SNES_NET_TURN_HOST");
  const char *turn_user = env_text("SNES_NET_TURN_USER");
  const char *turn_pass = env_text("SNES_NET_TURN_PASS");
  const char *stun_host = env_text("SNES_NET_STUN_HOST");
  unsigned stun_port = kDefaultStunPort, turn_port = 0;

  RNetIceConfig ice = {};
  // One side has to make the offer, and that is seat 0; a spectator does not offer.
  ice.offerer = !spectator && seat == 0;
  RNetIpv4Candidate addresses[8];
  // The machine's ICE bind address, as the host ICE hub takes it, else the
  // first address of the machine.
  if (const char *bind = env_text("RNET_HOST_ICE_BIND")) {
    // The texts are copied into g_np because the ICE settings hold only pointers, which must not
    // end up on this function's stack.
    copy_text(g_np.local_address, bind);
    ice.bind_address = g_np.local_address;
  } else if (rnet_ipv4_enumerate(addresses, 8) >= 1 && addresses[0].address[0]) {
    copy_text(g_np.local_address, addresses[0].address);
    ice.bind_address = g_np.local_address;
  }
  if (rnet_lobby_connected()) {
    rnet_lobby_request_turn_credentials();
    // The reply can only arrive while the lobby is pumped. The loop ends early once the
    // credentials are valid; running out of rounds is no error, and the match goes on with what
    // the environment supplies.
    for (int i = 0; i < kTurnWaits; i++) {
      const RNetTurnCredentials *c = rnet_lobby_turn_credentials();
      if (c && c->valid) break;
      rnet_lobby_pump();
      rnet_os_sleep_micros(10000);
    }
  }
  const RNetTurnCredentials *c = rnet_lobby_turn_credentials();
  if (c && c->valid) {
    if (c->stun_host[0]) {
      copy_text(g_np.stun_host, c->stun_host);
      // The port changes only together with the host, so a lobby that names no STUN server leaves
      // the built-in port in place for the built-in server.
      stun_port = c->stun_port < 1 ? kStunTurnPort : (unsigned)c->stun_port;
    }
    copy_text(g_np.turn_host, c->turn_host);
    copy_text(g_np.turn_user, c->turn_user);
    copy_text(g_np.turn_password, c->turn_password);
    turn_port = c->turn_port < 1 ? kStunTurnPort : (unsigned)c->turn_port;
    g_np.turn_configured = 1;
  }
  // Comes after the lobby's values and so wins over them. Without SNES_NET_STUN_PORT the port
  // found so far is kept.
  if (stun_host) {
    copy_text(g_np.stun_host, stun_host);
    stun_port = (unsigned)env_u("SNES_NET_STUN_PORT", stun_port ? stun_port : kStunTurnPort);
  }
  // The environment replaces the lobby's TURN server only when host, user and password are all
  // given; a partial set is ignored and never mixed with the lobby's.
  if (turn_host && turn_user && turn_pass) {
    copy_text(g_np.turn_host, turn_host);
    copy_text(g_np.turn_user, turn_user);
    copy_text(g_np.turn_password, turn_pass);
    turn_port = (unsigned)env_u("SNES_NET_TURN_PORT", kStunTurnPort);
    g_np.turn_configured = 1;
  }
  // The public server unless the machine's settings turn STUN off.
  if (!g_np.stun_host[0] && rnet_stun_default_host()) copy_text(g_np.stun_host, rnet_stun_default_host());
  // Catches a port that came out as 0, for example from a SNES_NET_STUN_PORT that is not a number.
  g_np.stun_port = stun_port ? stun_port : kDefaultStunPort;
  g_np.turn_port = turn_port;
  if (g_np.turn_configured)
    fprintf(stderr, "snes_netplay: ICE stun=%s:%u turn=%s:%u user=%s bind=%s\n",
            Printable(g_np.stun_host[0] ? g_np.stun_host : "(default)").text, g_np.stun_port,
            Printable(g_np.turn_host).text, g_np.turn_port, Printable(g_np.turn_user).text,
            ice.bind_address ? ice.bind_address : "(any)");
  else
    fprintf(stderr,
            "snes_netplay: ICE STUN-only (no TURN) stun=%s:%u bind=%s — remote NAT may hang after a few frames; "
            "configure Coturn on the lobby or SNES_NET_TURN_*\n",
            Printable(g_np.stun_host).text, g_np.stun_port, ice.bind_address ? ice.bind_address : "(any)");

  // Either the environment or the match can demand the relay. Without TURN credentials the start
  // fails here, since going on would mean connecting without the relay that was asked for.
  if (env_on("SNES_NET_FORCE_TURN") || config->force_turn) {
    if (!g_np.turn_configured) {
      fprintf(stderr,
              "snes_netplay: FORCE_TURN requires Coturn credentials (lobby get_turn_credentials or "
              "SNES_NET_TURN_*)\n");
      rnet_session_destroy(session);
      return -4;
    }
    ice.force_relay = 1;
    fprintf(stderr, "snes_netplay: FORCE_TURN — ICE will use relay-only candidates (host match_caps / all peers)\n");
  }
  ice.stun_host = g_np.stun_host;
  ice.stun_port = (uint16_t)g_np.stun_port;
  if (g_np.turn_configured) {
    ice.turn_host = g_np.turn_host;
    ice.turn_port = (uint16_t)g_np.turn_port;
    ice.turn_user = g_np.turn_user;
    ice.turn_password = g_np.turn_password;
  }
  // On failure the session is already destroyed, so snes_netplay_start only returns the code and
  // must not destroy it again.
  if (rnet_session_start_ice(session, &ice) != 0) {
    fprintf(stderr, "snes_netplay: start_ice failed; refusing unsafe LAN fallback for an online lobby\n");
    rnet_session_destroy(session);
    return -4;
  }
  return 0;
}

// Takes over the ICE agents the lobby connected for this match: a guest's
// one agent to the host, or the host's agent per guest. -3 (session and
// taken agents destroyed) on failure.
int adopt_ice_hub(RNetSession *session, int seat, int seats) {
  const char *failure;
  if (seat != 0) {
    failure = "ice_hub: no connected agent to the host";
    if (RNetIceAgent *agent = rnet_lobby_ice_take_guest_agent()) {
      if (rnet_session_adopt_ice_agent(session, agent) == 0) return 0;
      // The agent was taken from the lobby but not accepted by the session, so it is still ours to
      // free.
      rnet_ice_agent_destroy(agent);
    }
  } else {
    RNetLobbyIceSeat taken[kSeatsMax];
    int count = rnet_lobby_ice_take_hub(taken, kSeatsMax);
    failure = "ice_hub: no connected agents to take";
    // The host needs exactly one agent per guest: with 4 seats, 3. Fewer or more means that the
    // room and the match disagree, and the start is given up.
    if (count == seats - 1) {
      RNetSessionHubEntry entries[kSeatsMax];
      for (int i = 0; i < count; i++) entries[i] = {taken[i].slot, taken[i].agent};
      if (rnet_session_start_ice_hub_adopt(session, entries, count) == 0) return 0;
      failure = "ice_hub: the agents do not match the seated guests";
    }
    // Reached only when the session did not adopt the agents, so the ones taken are freed here.
    for (int i = 0; i < count; i++) rnet_host_ice_destroy_agent(taken[i].agent);
  }
  const char *lobby_error = rnet_lobby_ice_launch_error();
  // The lobby's own launch error, when there is one, says more than the general text and replaces
  // it.
  if (lobby_error && *lobby_error) failure = lobby_error;
  fprintf(stderr, "snes_netplay: %s (slot %u of %u)\n", Printable(failure).text, (unsigned)seat, (unsigned)seats);
  rnet_session_destroy(session);
  return -3;
}

// The seat's key and, on a host whose members hold keys of their own, each
// slot's; false when one could not be set.
bool set_match_keys(RNetSession *session, const SnesNetplayConfig *config) {
  if (rnet_session_set_match_key(session, config->match_key) != 0) return false;
  const int rows = config->slot_key_count;
  // The count is checked before the loop uses it as an index bound; a bad count refuses the match
  // instead of dropping keys.
  if (rows < 0 || rows > (int)(sizeof(config->slot_keys) / sizeof(config->slot_keys[0]))) return false;
  for (int i = 0; i < rows; i++)
    if (rnet_session_set_slot_key(session, config->slot_keys[i].slot, config->slot_keys[i].key) != 0) return false;
  return true;
}

}  // namespace

// ---- Configuration

void snes_netplay_config_defaults(SnesNetplayConfig *config) {
  // The memset also sets seat 0 and prediction 0, which snes_netplay_start passes on unclamped. An
  // input_player of -1 selects pad 0, because only the value 1 selects the other pad.
  if (!config) return;
  memset(config, 0, sizeof(*config));
  config->seats = 2;
  config->input_player = -1;
  config->delay = 2;
  config->rollback = 1;
  config->session_id = 1;
  copy_text(config->bind, "0.0.0.0:7777");
  copy_text(config->peer, "127.0.0.1:7778");
}

void snes_netplay_apply_env(SnesNetplayConfig *config) {
  // Changes only what the environment names, so it belongs after the defaults or the launcher's
  // values. SNES_NETPLAY can switch netplay on, but "0" does not switch it off.
  if (!config) return;
  if (const char *v = env_text("SNES_NETPLAY"))
    if (v[0] != '0') config->enabled = 1;
  if (const char *v = env_text("SNES_NET_SLOT")) config->seat = (int32_t)strtol(v, nullptr, 10);
  if (const char *v = env_text("SNES_NET_SLOTS")) config->seats = (int32_t)strtol(v, nullptr, 10);
  if (const char *v = env_text("SNES_NET_INPUT_PLAYER")) config->input_player = (int32_t)strtol(v, nullptr, 10);
  if (const char *v = env_text("SNES_NET_DELAY")) config->delay = (int32_t)strtol(v, nullptr, 10);
  if (const char *v = env_text("SNES_NET_SESSION_ID")) config->session_id = (uint32_t)strtoul(v, nullptr, 10);
  if (const char *v = env_text("SNES_NET_BIND")) copy_text(config->bind, v);
  if (const char *v = env_text("SNES_NET_PEER")) copy_text(config->peer, v);
  if (const char *v = env_text("SNES_RB_PREDICTION")) config->prediction = (int32_t)strtol(v, nullptr, 10);
  // Once the variable is set, only "rollback" and "rb" keep rollback; other text selects
  // delay-sync.
  if (const char *v = env_text("SNES_NET_MODE")) config->rollback = strcmp(v, "rollback") == 0 || strcmp(v, "rb") == 0;
  if (const char *v = env_text("SNES_NET_MATCH_KEY")) {
    // One key for every seat.
    config->match_keyed = rnet_proto_parse_match_key(v, config->match_key) == 0 ? 1 : -1;
    // A key that cannot be parsed is marked -1, which makes snes_netplay_start refuse instead of
    // playing without a key. The per-slot keys are dropped either way, because the one key
    // replaces them.
    if (config->match_keyed < 0) memset(config->match_key, 0, sizeof(config->match_key));
    memset(config->slot_keys, 0, sizeof(config->slot_keys));
    config->slot_key_count = 0;
  }
  // Other words leave the transport as it was. 1 asks for ICE and 2 for plain UDP, even inside a
  // lobby room.
  if (const char *v = env_text("SNES_NET_TRANSPORT")) {
    if (strcmp(v, "ice") == 0 || strcmp(v, "ICE") == 0) config->transport = 1;
    if (strcmp(v, "lan") == 0 || strcmp(v, "LAN") == 0) config->transport = 2;
  }
}

unsigned long env_u(const char *name, unsigned long fallback) {
  const char *v = env_text(name);
  // The fallback is for an unset or empty variable; text that is no number gives 0, so callers
  // must cope with that.
  return v ? strtoul(v, nullptr, 10) : fallback;
}

// ---- Start and shutdown

void snes_netplay_set_rom_digest(const uint8_t digest[32]) {
  // Null forgets the digest, and later matches then start without the ROM comparison.
  s_rom_digest_set = digest != nullptr;
  if (digest) memcpy(s_rom_digest, digest, sizeof(s_rom_digest));
}

int snes_netplay_start(const SnesNetplayConfig *config) {
  // Forgets the last match's end before the first check can fail, so a refused start does not
  // carry an old failure into the exit status.
  snes_netplay_forget_end();
  snes_netplay_end_begin();
  if (!config || !config->enabled) return -1;
  if (config->match_keyed < 0) {
    fprintf(stderr, "snes_netplay: SNES_NET_MATCH_KEY must be 32 hexadecimal digits, the same on every peer — "
                    "refusing to start\n");
    return -1;
  }
  // A match still running is ended first, since the commit below would overwrite its session
  // pointer. A start refused after this point leaves no match running.
  if (g_np.session) snes_netplay_shutdown();
  g_connect_wait_started_ms = 0;
  snes_netplay_rb_set_default(config->rollback != 0);
  // The ICE settings of an earlier attempt never describe this match.
  g_np.turn_configured = g_np.stun_port = g_np.turn_port = 0;
  g_np.stun_host[0] = g_np.turn_host[0] = g_np.turn_user[0] = g_np.turn_password[0] = 0;
  g_np.local_address[0] = 0;

  RNetSessionConfig sc = {};
  sc.admission_margin = kAdmissionMargin;
  sc.protocol_tag = kProtocolTag;
  int seats = config->seats;
  // One seat or none still makes a match of two. Above that the count is capped first and then
  // compared with the ports: 12 asked becomes 8, and with a reach of 5 the start is refused.
  if (seats <= 2) {
    seats = 2;
  } else {
    if (seats > kSeatsMax) seats = kSeatsMax;
    const int reach = RtlPlayerCount();
    if (seats > reach) {
      fprintf(stderr,
              "snes_netplay: %d seats requested but the port configuration reaches only %d — enable a multitap "
              "(SNES_MULTITAP / RtlSetMultitap) on every peer\n",
              seats, reach);
      return -1;
    }
  }
  const bool spectator = config->spectator != 0;
  int seat;
  if (spectator) {
    // The relay slot must lie beyond the players' seats and fit the byte it is stored in: with 4
    // seats, 4 to 255.
    if (config->relay_slot < 1 || config->relay_slot > 255 || config->relay_slot < seats) {
      fprintf(stderr, "snes_netplay: spectator without a usable relay slot (%d, seats=%d) — refusing to start\n",
              config->relay_slot, seats);
      return -1;
    }
    // One past the last player: with 2 seats a spectator is seat 2. It therefore counts as a guest
    // below, with the netplay save folder and without the host's role.
    seat = seats;
    sc.relay_slot = (uint8_t)config->relay_slot;
  } else {
    seat = clamp(config->seat, 0, seats - 1);
  }
  const int delay = clamp(config->delay, 0, kDelayMax);
  const uint32_t session_id = config->session_id ? config->session_id : 1;
  // Host authority is for delay-sync only; a match configured for rollback ignores the variable.
  const bool host_authority = env_on("SNES_NET_HOST_AUTHORITY") && !config->rollback;
  sc.slots = (uint8_t)seats;
  sc.local_slot = (uint8_t)seat;
  sc.input_delay = (uint8_t)delay;
  sc.session_id = session_id;
  sc.host_authority = host_authority;

  // A lobby room plays over ICE unless the match asks for plain UDP.
  const bool udp_asked = config->transport == 2 || config->lan_hub || config->ice_hub || config->force_input_relay;
  bool ice_path = false;
  // Nothing to decide: ice_path stays false and the transport is opened further down. An adopted
  // ICE hub also comes this way, since its agents are already connected.
  if (udp_asked) {
  } else if (rnet_lobby_connected() && rnet_lobby_in_lobby()) {
    if (spectator) {
      fprintf(stderr,
              "snes_netplay: spectating needs the lobby server's UDP input relay, but this match was launched "
              "peer-to-peer (no relay_endpoint) — refusing to start rather than showing a black screen\n");
      return -5;
    }
    ice_path = true;
  } else if (config->transport == 1) {
    // Signals travel through the lobby, so ICE cannot be set up outside a room. Without an
    // explicit request for ICE the match falls through to plain UDP.
    fprintf(stderr, "snes_netplay: ICE requested but Vesk lobby not connected\n");
    return -4;
  }

  RNetSessionHooks hooks = {};
  hooks.sample_local = &host_sample_local;
  hooks.publish = &host_publish;
  hooks.on_signal = ice_path ? &host_on_signal : nullptr;
  hooks.user = &g_np;
  // Kept in a local until the commit. Failures up to there destroy it and leave g_np.session null,
  // so a later start or shutdown does not touch a dead session.
  RNetSession *session = rnet_session_create(&sc, &hooks);
  if (!session) {
    fprintf(stderr, "snes_netplay: could not create the session (slot %d of %d)\n", seat, seats);
    return -2;
  }
  if (config->match_keyed == 1 && !set_match_keys(session, config)) {
    fprintf(stderr, "snes_netplay: the match key could not be set up — refusing to start unauthenticated\n");
    rnet_session_destroy(session);
    return -2;
  }
  // Every seat offers its ROM digest in the session's profile agreement,
  // which holds admission until all are in; the frame glue compares them.
  if (s_rom_digest_set && !spectator) {
    // Offers the first 8 digest bytes as two words, high byte first: 12 34 56 78 in hex becomes
    // 0x12345678. A spectator offers none, and a failure here is only logged.
    const RNetProfile rom = {(uint32_t)s_rom_digest[0] << 24 | (uint32_t)s_rom_digest[1] << 16 |
                                 (uint32_t)s_rom_digest[2] << 8 | s_rom_digest[3],
                             (uint32_t)s_rom_digest[4] << 24 | (uint32_t)s_rom_digest[5] << 16 |
                                 (uint32_t)s_rom_digest[6] << 8 | s_rom_digest[7],
                             1, 0};
    if (rnet_session_profiles_begin(session, session_id, &rom) != 0)
      fprintf(stderr, "snes_netplay: the ROM check could not start; the peers' ROM images are not compared\n");
  }
  // The clock starts before the transport opens, so time spent waiting for credentials and
  // connecting counts towards the match.
  g_np.match_start = rnet_os_monotonic_ms();
  g_np.pump_start = g_np.pump_end = g_np.pump_gap = g_np.pump_gap_max = g_np.last_slow_pump_gap = 0;
  g_np.pump_duration = g_np.pump_duration_max = g_np.slow_operation_ms = g_np.slow_operation_max_ms = 0;
  g_np.pump_gap_note = g_np.pump_duration_note = g_np.slow_operation_note = 0;
  g_np.slow_note_flags = g_np.pumped_once = 0;
  g_np.slow_operation_name[0] = g_np.slow_operation_max_name[0] = 0;

  if (ice_path) {
    int rc = start_ice(session, config, seat, spectator);
    if (rc != 0) return rc;
  } else if (config->ice_hub) {
    int rc = adopt_ice_hub(session, seat, seats);
    if (rc != 0) return rc;
  } else {
    // The LAN hub needs seat 0, the lan_hub setting, at least 3 seats and an empty peer. The
    // defaults fill in a peer, so the launcher must clear it; otherwise seat 0 talks to that one
    // address only.
    const bool hub = seat == 0 && config->lan_hub && seats >= 3 && !config->peer[0];
    int rc = hub ? rnet_session_start_lan_hub(session, config->bind)
                 : rnet_session_start_lan(session, config->bind, config->peer);
    if (rc != 0) {
      fprintf(stderr, "snes_netplay: cannot open UDP on %s%s%s — refusing to start\n", Printable(config->bind).text,
              hub ? " as the LAN hub" : " towards ", Printable(hub ? "" : config->peer).text);
      rnet_session_destroy(session);
      return -3;
    }
  }

  // Commit.
  if (config->match_keyed != 1)
    fprintf(stderr,
            "snes_netplay: this match is not authenticated: no match key, so anyone who can reach these ports can "
            "send it datagrams (set SNES_NET_MATCH_KEY to the same 32 hexadecimal digits on every peer)\n");
  // The start no longer fails from here on; even a rollback failure only falls back to delay-sync.
  g_np.session = session;
  g_np.running = 1;
  g_np.seats = (uint32_t)seats;
  g_np.seat = (uint32_t)seat;
  g_np.spectator = spectator;
  g_np.input_pad = config->input_player == 1;
  g_np.local_pad = g_np.local_pad_staged = g_np.admitted = g_np.staged_for_tick = g_np.staged_tick = 0;
  memset(g_np.published_pads, 0, sizeof(g_np.published_pads));
  g_np.host_sync[0] = g_np.host_sync[1] = 0;
  g_np.host_sync_pending = 0;
  g_np.ice = ice_path;
  g_np.ice_hub = config->ice_hub != 0;
  g_np.sram_push_started = g_np.sram_synced = g_np.sram_pushed = 0;
  g_np.load_phase = g_np.load_slot = g_np.load_applied = g_np.load_cooldown_until_ticks = 0;
  g_np.window_frames = g_np.window_catchup_frames = g_np.window_presents = 0;
  g_np.window_frame_ms_sum = g_np.window_frame_ms_max = 0;
  g_np.catchup_total = g_np.window_draw_skips = g_np.draw_skips_total = 0;
  g_np.delay = (uint32_t)delay;
  // 0 is passed on as "not set"; other values are brought into 2 to 32, so 1 becomes 2 and 50
  // becomes 32.
  g_np.prediction = config->prediction == 0 ? 0 : (uint32_t)clamp(config->prediction, kPredictionMin, kPredictionMax);
  g_np.force_input_relay = config->force_input_relay != 0;
  g_np.session_id = session_id;
  g_np.is_host = seat == 0;
  g_np.host_authority = host_authority;
  copy_text(g_np.bind, config->bind);
  copy_text(g_np.peer, config->peer);
  g_np.lobby_server[0] = g_np.lobby_id[0] = 0;
  if (ice_path && rnet_lobby_connected() && rnet_lobby_in_lobby()) {
    copy_text(g_np.match_kind, "hosted_lobby");
    const char *url = rnet_lobby_url();
    copy_text(g_np.lobby_server, url && *url ? url : snes_lobby_default_url());
    if (const RNetLobbyJoinInfo *room = rnet_lobby_join_info()) copy_text(g_np.lobby_id, room->lobby_id);
    // In a lobby room the lobby decides who is host, which replaces the guess from the seat number
    // above.
    g_np.is_host = rnet_lobby_is_host() != 0;
  } else {
    copy_text(g_np.match_kind, "direct_ip");
  }
  g_np.frames_finished = 0;
  g_np.match_counter++;
  np_diag_close_file();
  if (spectator)
    fprintf(stderr, "snes_netplay: SPECTATING - simulating %d seat(s) from the wire, relay slot %u, contributing no "
                    "input\n",
            seats, (unsigned)sc.relay_slot);
  // Must follow the commit of the seat and precede play, so that saves go to the right folder. The
  // flag guest_save_root tells shutdown to undo it.
  if (seat != 0) {
    RtlSetSaveRoot(kGuestSaveRoot);
    RtlEnsureSaveDir();
    g_np.guest_save_root = 1;
    fprintf(stderr, "snes_netplay: guest save root -> %s\n", RtlSaveRoot());
  } else {
    RtlSetSaveRoot(nullptr);
    g_np.guest_save_root = 0;
  }
  RtlNetplayAudioReset();
  // Comes after g_np is filled in, because the rollback binding points at its fields.
  np_rollback_try_start();
  np_diag_open_log();
  // Only the host of a lobby room reports the match as live; shutdown takes the report back.
  if (g_np.is_host && strcmp(g_np.match_kind, "hosted_lobby") == 0) rnet_lobby_set_match_live(1);
  fprintf(stderr,
          "snes_netplay: started transport=%s slot=%d input_player=%d session=%u delay=%u host_authority=%d "
          "force_input_relay=%d bind=%s peer=%s\n",
          snes_netplay_transport_name(), seat, (int)g_np.input_pad, session_id, (unsigned)delay, (int)host_authority,
          (int)g_np.force_input_relay, Printable(g_np.bind).text, Printable(ice_path ? "(ice)" : g_np.peer).text);
  return 0;
}

void snes_netplay_shutdown(void) {
  // Can also be called with no match running: the zeroed record then skips the lobby report, the
  // flush and the save restore.
  if (g_np.is_host) rnet_lobby_set_match_live(0);
  // Rollback goes first because its binding points at the session and the seats, which are
  // destroyed and cleared below.
  snes_netplay_rb_shutdown();
  snes_netplay_rb_bind(nullptr);
  g_np_rollback = 0;
  np_diag_close_file();
  if (g_np.session) {
    // Whoever leaves first lets the others take the rows of the frames it
    // ran, so they can finish them too.
    for (int i = 0; i < kLeaveFlushWaits && !rnet_session_peer_disconnected(g_np.session, kLeaveFlushMs) &&
                    !rnet_session_local_rows_acked(g_np.session);
         i++) {
      // Acknowledgements arrive only through pumping. The loop ends when our rows are
      // acknowledged, when the peers have gone silent, or after 100 rounds of 5 ms, so leaving
      // takes about half a second at most.
      rnet_session_pump(g_np.session);
      rnet_os_sleep_micros(5000);
    }
    // Tells the peers whether the match broke off. snes_netplay_soft_exit_to_lobby therefore has
    // to record the reason before it calls shutdown.
    rnet_session_send_bye_failed(g_np.session, snes_netplay_ended_early());
    rnet_session_destroy(g_np.session);
  }
  if (g_np.guest_save_root) {
    // The match's save data stays in the netplay folder; the personal one comes back.
    RtlWriteSram();
    // The order matters: the match's data is written while the netplay folder is still the root,
    // and only then does the root change. The other way round it would overwrite the personal
    // save.
    RtlSetSaveRoot(nullptr);
    // Clears the match's bytes first, so none remain in memory should the personal save be missing
    // or shorter.
    if (g_sram && g_sram_size > 0) memset(g_sram, 0, g_sram_size);
    RtlReadSram();
    fprintf(stderr, "snes_netplay: guest restored personal save root -> %s\n", RtlSaveRoot());
  }
  // Freed before the memset, which would otherwise lose the only pointer the record holds to it.
  free(g_np.pause_state);
  memset(&g_np, 0, sizeof(g_np));
  g_connect_wait_started_ms = 0;
}

// The hooks are kept across matches, since shutdown does not clear them; null turns one off.
void snes_netplay_set_sync_byte_hooks(SnesNetplaySyncBytesHook *capture, SnesNetplaySyncBytesHook *apply) {
  g_capture_sync_bytes = capture;
  g_apply_sync_bytes = apply;
}

void snes_netplay_apply_host_sync(void) {
  // Does not clear the pending flag itself: the next host_publish clears or renews it.
  if (g_np.running && g_np.host_sync_pending && g_apply_sync_bytes) g_apply_sync_bytes(g_np.host_sync);
}

const char *snes_netplay_transport_name(void) {
  // Tested in this order because the first match wins: a match over ICE is reported as "ice" even
  // if other flags are set, and "lan" is what remains.
  if (!g_np.running) return "none";
  if (g_np.ice) return "ice";
  if (g_np.ice_hub) return "ice_hub";
  if (g_np.force_input_relay) return "relay";
  return "lan";
}
