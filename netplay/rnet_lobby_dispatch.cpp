// The dispatcher of server messages, the error and room-ending messages,
// and the routing of peer signals (latency exchange, match key, queue).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/util.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_netsim.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_tls.h"

using namespace lobby_client;

namespace {

// Turns each text from the lobby server into a handler call and sends signals to the room.
// handle_server_json parses and checks a message and picks the handler by op; handle_signal then
// sorts signals by type number, and those no branch consumes wait in a ring in g_lc. Latency
// probes may be held by the link simulator, so latency_signals_due must be called regularly to
// deliver them. Room, join and latency state is shared through g_lc.
void enqueue_signal(int type, int flag, const char *text) {
  // A full queue gives up its oldest signal. With head and tail both at 7, head moves to 8 and the
  // new signal takes slot 7.
  if (g_lc.sig_count == kSignalsMax) {
    g_lc.sig_head = (g_lc.sig_head + 1) % kSignalsMax;
    g_lc.sig_count--;
  }
  LobbySignal &s = g_lc.signals[g_lc.sig_tail];
  s.type = type;
  s.flag = flag;
  copy_text(s.text, sizeof(s.text), text);
  g_lc.sig_tail = (g_lc.sig_tail + 1) % kSignalsMax;
  g_lc.sig_count++;
}

// Type 100 is a probe the host answers with the same text as 101. The member subtracts that text
// from its own clock, so the two machines' clocks need not agree, and reports the result as 102.
void handle_latency_signal(int type, const char *from, const char *text) {
  if (type == 100) {
    if (g_lc.is_host) send_signal_to("", 101, 0, text);
    return;
  }
  if (type == 101) {
    if (g_lc.is_host) return;
    uint64_t sent = strtoull(text, nullptr, 10);
    uint64_t now = rnet_os_monotonic_ms();
    // Text without a number parses as 0 and is dropped here. A time ahead of now would wrap the
    // unsigned subtraction into a huge value.
    if (!sent || now < sent) return;
    // Sent at 1000 and back at 1045 gives 45. The cap equals the highest value the 102 branch
    // accepts, so a very slow link is still recorded.
    const int rtt = now - sent > 60000 ? 60000 : (int)(now - sent);
    const RNetLobbyMember *own = member_by_id(g_lc.player_id);
    int index = own ? latency_index(own->slot) : -1;
    if (index >= 0) g_lc.latency[index] = rtt;
    char value[24];
    snprintf(value, sizeof(value), "%d", rtt);
    send_signal_to("", 102, 0, value);
    return;
  }
  // 102: a member reports its round trip to the host.
  char *end = nullptr;
  long value = strtol(text, &end, 10);
  // Without the end test, text with no digits would be recorded as a round trip of 0.
  if (end == text || value < 0 || value > 60000) return;
  const RNetLobbyMember *sender = member_by_id(from);
  int index = sender ? latency_index(sender->slot) : -1;
  if (index >= 0) g_lc.latency[index] = (int)value;
}

// A probe and its echo pass the link simulator when one is set (RNET_SIM_*):
// a simulated link then shows in the room's latency figures as in the match.
RNetNetsim *s_probe_sim;
// Set before the one attempt to create the simulator, so a null result is not retried with every
// probe.
bool s_probe_sim_tried;

void latency_signal_arrived(int type, const char *from, const char *text) {
  if (type != 102 && !s_probe_sim_tried) {
    s_probe_sim_tried = true;
    s_probe_sim = rnet_netsim_create();
  }
  char held[RNET_DATAGRAM_MAX];
  // The probe is packed as type, sender and text on separate lines, which latency_signals_due
  // splits again. A 102 skips the simulator because it carries a finished figure; a probe that
  // does not fit or is refused is handled at once.
  const int n = snprintf(held, sizeof(held), "%d\n%s\n%s", type, from, text);
  sockaddr_in nowhere;
  memset(&nowhere, 0, sizeof(nowhere));
  if (type == 102 || !s_probe_sim || n <= 0 || n >= (int)sizeof(held) ||
      rnet_netsim_hold(s_probe_sim, (const uint8_t *)held, (size_t)n, &nowhere) == RNET_NETSIM_REFUSED)
    handle_latency_signal(type, from, text);
}

// The room host's key for the next match (signal 140, 32 hexadecimal
// digits); taken from the host of this room alone, and only where a host
// sends it: over TLS, or from a lobby on this machine.
void take_match_key(const char *from, const char *text) {
  // The from[0] test matters while host_player_id is still empty: a signal without a sender would
  // otherwise compare equal to it.
  if (!g_lc.in_room || g_lc.is_host || !from[0] || strcmp(from, g_lc.host_player_id) != 0) {
    fprintf(stderr, "rnet_lobby: match key from \"%s\" refused (not this room's host)\n", Printable(from).text);
    return;
  }
  if (!rnet_tls_secret_allowed(g_lc.secure, g_lc.host)) {
    fprintf(stderr,
            "rnet_lobby: match key refused -- it came over plain ws:// from the lobby at %s, which shows it to the "
            "network; use a wss:// lobby\n",
            Printable(g_lc.host).text);
    return;
  }
  // Parsed into a local buffer first, so a malformed key leaves the one already in g_lc.join
  // untouched.
  uint8_t key[RNET_MATCH_KEY_BYTES];
  if (rnet_proto_parse_match_key(text, key) != 0) {
    fprintf(stderr, "rnet_lobby: the host's match key is malformed; ignored\n");
    return;
  }
  memcpy(g_lc.join.match_key, key, sizeof(key));
  g_lc.join.match_keyed = 1;
}

void handle_signal(const LobbyJson &msg) {
  int type = lj_int(msg, "type", 0);
  int flag = lj_int(msg, "flag", 0);
  // Static, so the next signal overwrites it: whoever needs the text later must copy it, as
  // enqueue_signal does. Its size matches LobbySignal's text.
  static char text[2048];
  char from[40];
  lj_str(msg, "text", text, sizeof(text));
  lj_str(msg, "from_player_id", from, sizeof(from));
  if (type == kSigMatchKey) {
    take_match_key(from, text);
    return;
  }
  if (type >= 100 && type <= 102) {
    latency_signal_arrived(type, from, text);
    return;
  }
  if (type == 110 || type == 111 || (type >= 121 && type <= 126)) {
    // Signals from anyone who is not a member of the room are dropped without a log line.
    if (member_by_id(from)) rnet_lobby_mod_signal(type, flag, from, text);
    return;
  }
  if (rnet_host_ice_sig_is_ours(type)) {
    const RNetLobbyMember *sender = member_by_id(from);
    // The hub and the sender's slot are both used below, so a missing hub refuses the signal just
    // as an unknown or spectating sender does.
    if (!sender || sender->spectator || !s_mod.hub) {
      fprintf(stderr, "rnet_lobby: host-ice signal from \"%s\" refused (not a seated player)\n",
              Printable(from).text);
      return;
    }
    rnet_host_ice_push_signal(s_mod.hub, from, sender->slot, type, flag, text);
    return;
  }
  // ICE negotiation runs between players only, so a spectator at either end stops the signal here;
  // the rest fall through to the queue.
  if (type >= 1 && type <= 6) {
    if (rnet_lobby_local_is_spectator()) {
      fprintf(stderr, "rnet_lobby: dropping ICE signal type=%d — this build is spectating and negotiates with nobody\n",
              type);
      return;
    }
    if (member_is_spectator(from)) {
      fprintf(stderr,
              "rnet_lobby: dropping ICE signal type=%d from a spectator — the gallery does not negotiate with a "
              "player's agent\n",
              type);
      return;
    }
  }
  enqueue_signal(type, flag, text);
}

void handle_error(const LobbyJson &msg) {
  char detail[32];
  lj_str(msg, "detail", detail, sizeof(detail));
  // Returns before the code is stored, so a failed list probe does not overwrite the join error.
  if (strcmp(detail, "probe_signal") == 0) {
    list_probe_unsupported();
    return;
  }
  // The code is stored first, also when automatch takes it.
  lj_str(msg, "code", g_lc.join.error, sizeof(g_lc.join.error));
  if (rnet_lobby_automatch_on_error(g_lc.join.error, msg)) return;
  // An error while in a room leaves the join info valid; outside one, it marks the join as failed.
  if (!g_lc.in_room) g_lc.join.valid = 0;
}

}  // namespace

namespace lobby_client {

int send_signal_to(const char *to, int type, int flag, const char *text) {
  if (!rnet_lobby_connected() || !g_lc.in_room) return -1;
  // Escaping can double a text: 2047 quotes, the most a LobbySignal holds, become 4094 bytes,
  // which just fits. The message buffer below has room for that plus both ids and the fixed keys.
  char lobby_id[96], target[96], escaped[4096];
  rnet_lobby_json_escape(g_lc.join.lobby_id, lobby_id, sizeof(lobby_id));
  rnet_lobby_json_escape(to ? to : "", target, sizeof(target));
  rnet_lobby_json_escape(text ? text : "", escaped, sizeof(escaped));
  char msg[4400];
  snprintf(msg, sizeof(msg),
           "{\"op\":\"signal\",\"lobby_id\":\"%s\",\"to_player_id\":\"%s\",\"type\":%d,\"flag\":%d,\"text\":\"%s\"}",
           lobby_id, target, type, flag, escaped);
  lobby_send(msg);
  return 0;
}

void latency_signals_due() {
  uint8_t buf[RNET_DATAGRAM_MAX + 1];
  sockaddr_in from;
  int n;
  // The extra byte of buf takes the terminator, since records are held without their NUL.
  while (s_probe_sim && (n = rnet_netsim_due(s_probe_sim, buf, RNET_DATAGRAM_MAX, &from)) > 0) {
    buf[n] = 0;
    char *sender = strchr((char *)buf, '\n');
    char *text = sender ? strchr(sender + 1, '\n') : nullptr;
    if (!text) continue;
    *sender++ = 0;
    *text++ = 0;
    // Calls the handler directly; going through latency_signal_arrived would put the probe back
    // into the simulator. "101\nab\n5000" arrives here as type 101, sender "ab" and text "5000".
    handle_latency_signal(atoi((const char *)buf), sender, text);
  }
}

void handle_server_json(const char *text) {
  LobbyJson msg;
  if (rnet_lobby_msg_parse(text, &msg) != 0) {
    fprintf(stderr, "rnet_lobby: ignoring a server message that is not a JSON object\n");
    return;
  }
  // Nothing is logged here because the check names the offending key itself.
  if (rnet_lobby_msg_check(msg) != 0) return;
  char op[32];
  if (!lj_str(msg, "op", op, sizeof(op))) return;
  if (strcmp(op, "welcome") == 0) {
    handle_welcome(msg);
  } else if (strcmp(op, "created") == 0) {
    handle_room_entered(msg, 1);
  } else if (strcmp(op, "joined") == 0) {
    handle_room_entered(msg, 0);
    // Runs after handle_room_entered, so automatch marks a room whose state is already set up.
    rnet_lobby_automatch_on_joined();
  } else if (strcmp(op, "lobby_update") == 0) {
    handle_room_update(msg);
  } else if (strcmp(op, "signal") == 0) {
    handle_signal(msg);
  } else if (strcmp(op, "pong") == 0) {
    handle_pong();
  } else if (strcmp(op, "launch") == 0) {
    handle_launch(msg);
  } else if (strcmp(op, "lobby_list") == 0) {
    handle_lobby_list(msg);
  } else if (strcmp(op, "probe_signal") == 0) {
    handle_probe_signal(msg);
  } else if (strcmp(op, "seat_swap_ask") == 0) {
    handle_seat_swap_ask(msg);
  } else if (strcmp(op, "seat_swap_result") == 0) {
    // 2 stands for an accepted swap, -1 for a refused one; a missing "accept" counts as refused.
    g_lc.swap_out = lj_flag(msg, "accept", 0) ? 2 : -1;
  } else if (strcmp(op, "turn_credentials") == 0) {
    handle_turn_credentials(msg);
  } else if (strcmp(op, "error") == 0) {
    handle_error(msg);
  } else if (strcmp(op, "lobby_closed") == 0 || strcmp(op, "left") == 0 || strcmp(op, "kicked") == 0) {
    leave_room_state();
  } else if (strcmp(op, "need_mods") == 0) {
    // A refused join: the mod list is taken from the message first, then the room and join state
    // is cleared and the reason left in join.error.
    rnet_lobby_handle_need_mods(msg);
    g_lc.in_room = 0;
    g_lc.join.valid = 0;
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "need_mods");
  } else if (!rnet_lobby_chat_dispatch(op, msg)) {
    // Last in the chain, and its result is not used: an op nobody knows is ignored silently.
    rnet_lobby_automatch_dispatch(op, msg);
  }
}

}  // namespace lobby_client
