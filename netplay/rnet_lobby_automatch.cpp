// Automatch of the lobby client: rulesets, the queue, offers and their
// answers, and the UDP latency probe to the server's probe endpoint.
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/util.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_platform.h"

namespace {

// Bounds both the stored table and the number of rows read from one rulesets message.
constexpr int kRulesetsMax = 8;
// Serves twice: a probe unanswered for longer than this is given up, and a measured round trip is
// capped at it.
constexpr uint64_t kProbeTimeoutMs = 2000;
// Counts the bytes of the finished array body, including quotes, commas and escapes, not just the
// item text.
constexpr size_t kExemptMax = 766;

// State shared by the server message handlers, the player's calls and the probe pump. The usual
// path is Idle, Queued, Offer, Accepted, then back to Idle when a room is joined. A lapsed offer
// returns to Queued, and a recognised refusal ends in Failed. No lock guards it, so callers must
// not overlap their calls.
struct Automatch {
  int available;
  // Set while a rulesets request is unanswered; the reply or a reset clears it, so that a later
  // refresh can be sent.
  int rulesets_requested;
  int ruleset_count;
  RNetAutomatchRuleset rulesets[kRulesetsMax];
  int state;
  char ticket[40];
  int queued_secs;
  int pool;
  char error[160];
  RNetAutomatchOffer offer;
  // On the local monotonic clock, computed when the offer arrives, so the server's clock plays no
  // part.
  uint64_t deadline_ms;
  char probe_host[128];
  int probe_port;
  uint32_t probe_magic;
  uint16_t probe_type = 200;
  uint32_t token;
  // Zero means no probe is outstanding, which is why a real send time is never stored as zero.
  uint64_t probe_sent_ms;
  int probe_fd = -1;
  // -1 means not measured; 0 is a valid result. It survives leaving the queue and is forgotten on
  // reset.
  int rtt_ms = -1;
  // Keeps one stay in the queue from reporting the round trip twice, as it can travel in the queue
  // message or in a message of its own.
  int rtt_reported;
  // Covers the gap between sending the queue request and the server's answer. The state has not
  // yet changed then, so an error could not otherwise be tied to the request.
  int queue_in_flight;
  int room_from_automatch;
};

Automatch g_am;

// Truncates to cap - 1 bytes and always terminates, so cap must be at least 1. A null source gives
// an empty string.
void copy_text(char *dst, size_t cap, const char *src) {
  size_t n = src ? strnlen(src, cap - 1) : 0;
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

// Drops what belongs to one stay in the queue. The error text, rulesets, probe, measured round
// trip and room flag are kept, so callers that need those gone clear them themselves.
void to_idle() {
  g_am.state = kRNetAutomatchIdle;
  g_am.ticket[0] = '\0';
  g_am.queued_secs = 0;
  g_am.pool = 0;
  g_am.rtt_reported = 0;
  g_am.queue_in_flight = 0;
  g_am.offer = RNetAutomatchOffer{};
  g_am.deadline_ms = 0;
}

void fail(const char *text) {
  g_am.state = kRNetAutomatchFailed;
  // Shown on screen and printed: kept printable.
  CopyPrintable(g_am.error, sizeof(g_am.error), text && text[0] ? text : "automatch failed");
  fprintf(stderr, "rnet_lobby: automatch failed: %s\n", g_am.error);
}

// Clearing the send time along with the socket is what lets send_probe run again.
void close_probe() {
  if (g_am.probe_fd >= 0) rnet_os_socket_destroy(&g_am.probe_fd);
  g_am.probe_fd = -1;
  g_am.probe_sent_ms = 0;
}

// Does nothing until a round trip exists, and nothing once it was reported, so callers may call it
// freely.
void send_rtt() {
  if (g_am.rtt_ms < 0 || g_am.rtt_reported) return;
  char text[64];
  snprintf(text, sizeof(text), "{\"op\":\"automatch_rtt\",\"rtt_ms\":%d}", g_am.rtt_ms);
  rnet_lobby_send_text(text);
  g_am.rtt_reported = 1;
}

// Sends one datagram and returns; rnet_lobby_automatch_probe_pump collects the answer. Each
// failure leaves the shared state untouched, so a later call can try again. Name resolution
// happens here, on the caller's thread.
void send_probe() {
  if (!g_am.probe_host[0] || g_am.probe_port <= 0 || g_am.probe_sent_ms) return;
  sockaddr_in to;
  if (rnet_os_resolve_sockaddr(g_am.probe_host, (uint16_t)g_am.probe_port, &to) != 0) return;
  int fd = rnet_os_socket_create_dgram();
  if (!rnet_os_socket_valid(fd)) return;
  // The pump reads until nothing is left, so a blocking socket would stall it.
  if (rnet_os_set_nonblocking(fd) != 0) {
    rnet_os_socket_destroy(&fd);
    return;
  }
  uint64_t now = rnet_os_monotonic_ms();
  // Mixes the clock with the previous token, and the next line forces a difference, so an answer
  // to the preceding probe cannot match this one.
  uint32_t token = (uint32_t)(now * 2654435761u) ^ (g_am.token + 0x9E3779B9u);
  if (token == g_am.token) ++token;
  // Layout, low byte first: magic in bytes 0 to 3, type in 4 and 5, token in 6 to 9, zeros in 10
  // to 13. The default type 200 becomes C8 00.
  uint8_t d[14] = {};
  for (int i = 0; i < 4; ++i) d[i] = (uint8_t)(g_am.probe_magic >> (8 * i));
  d[4] = (uint8_t)g_am.probe_type;
  d[5] = (uint8_t)(g_am.probe_type >> 8);
  for (int i = 0; i < 4; ++i) d[6 + i] = (uint8_t)(token >> (8 * i));
  if (rnet_os_sendto(fd, d, sizeof(d), &to) != (int)sizeof(d)) {
    rnet_os_socket_destroy(&fd);
    return;
  }
  // Stored after the send succeeded, so a failed attempt does not look like an outstanding probe.
  g_am.token = token;
  g_am.probe_fd = fd;
  // A clock reading of 0 is stored as 1, because 0 stands for no probe.
  g_am.probe_sent_ms = now ? now : 1;
}

// A message without a probe object changes nothing. An endpoint without a colon keeps the earlier
// host and port, while magic and type are still replaced.
void read_probe_endpoint(const LobbyJson &msg) {
  const LobbyJson *probe = lj_object(msg, "probe");
  if (!probe) return;
  char endpoint[160];
  if (lj_str(*probe, "endpoint", endpoint, sizeof(endpoint))) {
    // Splits at the last colon: "host:7000" gives "host" and 7000. A port that is not a number
    // becomes 0, which send_probe refuses.
    char *colon = strrchr(endpoint, ':');
    if (colon) {
      *colon = '\0';
      copy_text(g_am.probe_host, sizeof(g_am.probe_host), endpoint);
      g_am.probe_port = atoi(colon + 1);
    }
  }
  g_am.probe_magic = (uint32_t)lj_int(*probe, "magic", 0);
  g_am.probe_type = (uint16_t)lj_int(*probe, "type", 200);
}

// Reads the first title because the queue request names exactly one. A missing array keeps the old
// pool size; an empty one sets it to 0.
void read_pool(const LobbyJson &msg) {
  const LobbyJson *titles = lj_array(msg, "titles");
  if (!titles) return;
  g_am.pool = !titles->empty() && (*titles)[0].is_object() ? lj_int((*titles)[0], "pool", 0) : 0;
}

void on_rulesets(const LobbyJson &msg) {
  g_am.available = 1;
  g_am.rulesets_requested = 0;
  g_am.ruleset_count = 0;
  read_probe_endpoint(msg);
  const LobbyJson *rows = lj_array(msg, "rulesets");
  // The limit applies to rows looked at, not rows kept: with 10 rows of which the second is bad, 7
  // are stored and the last two are never read.
  for (size_t i = 0; rows && i < rows->size() && i < (size_t)kRulesetsMax; ++i) {
    const LobbyJson &row = (*rows)[i];
    if (!row.is_object()) continue;
    RNetAutomatchRuleset &r = g_am.rulesets[g_am.ruleset_count];
    r = RNetAutomatchRuleset{};
    // The count has not moved yet, so the next row reuses this slot and the stored rulesets stay
    // contiguous.
    if (!lj_str(row, "id", r.id, sizeof(r.id)) || !r.id[0]) continue;
    lj_str(row, "label", r.label, sizeof(r.label));
    lj_str(row, "caps_summary", r.caps_summary, sizeof(r.caps_summary));
    lj_str(row, "game_version", r.game_version, sizeof(r.game_version));
    if (const LobbyJson *caps = lj_object(row, "match_caps")) rnet_lobby_caps_from_json(*caps, &r.caps);
    ++g_am.ruleset_count;
  }
  fprintf(stderr, "rnet_lobby: automatch %d ruleset(s) for \"%s\"\n", g_am.ruleset_count, rnet_lobby_game_name());
  if (g_am.ruleset_count > 0 && g_am.rtt_ms < 0) send_probe();
}

void on_queued(const LobbyJson &msg) {
  g_am.state = kRNetAutomatchQueued;
  g_am.error[0] = '\0';
  g_am.queue_in_flight = 0;
  lj_str(msg, "ticket_id", g_am.ticket, sizeof(g_am.ticket));
  g_am.queued_secs = 0;
  read_pool(msg);
  read_probe_endpoint(msg);
  // A round trip sent inside the queue request is already marked as reported, so this sends just
  // one that was measured after the request left.
  if (g_am.rtt_ms >= 0) {
    send_rtt();
  } else {
    send_probe();
  }
  fprintf(stderr, "rnet_lobby: automatch queued (pool=%d)\n", g_am.pool);
}

// Replaces the whole offer, so a field absent from this message cannot show the previous
// opponent's value.
void on_found(const LobbyJson &msg) {
  g_am.offer = RNetAutomatchOffer{};
  RNetAutomatchOffer &o = g_am.offer;
  lj_str(msg, "ticket_id", g_am.ticket, sizeof(g_am.ticket));
  lj_str(msg, "opponent", o.opponent, sizeof(o.opponent));
  lj_str(msg, "opponent_country", o.opponent_country, sizeof(o.opponent_country));
  lj_str(msg, "ruleset_id", o.ruleset_id, sizeof(o.ruleset_id));
  lj_str(msg, "label", o.ruleset_label, sizeof(o.ruleset_label));
  o.est_rtt_ms = lj_int(msg, "est_rtt_ms", 0);
  int secs = lj_int(msg, "accept_secs", 15);
  // A negative value would wrap to a huge unsigned deadline; at 0 the offer shows no time left.
  if (secs < 0) secs = 0;
  g_am.deadline_ms = rnet_os_monotonic_ms() + (uint64_t)secs * 1000;
  g_am.state = kRNetAutomatchOffer;
  fprintf(stderr, "rnet_lobby: automatch found opponent=\"%s\" est_rtt=%d ms, %d s to answer\n",
          Printable(o.opponent).text, o.est_rtt_ms, secs);
}

// Items of 1 to 159 bytes as a JSON array body; -1 when over the cap.
int exempt_array(const char *list, char *out, size_t cap) {
  size_t used = 0;
  out[0] = '\0';
  const char *p = list ? list : "";
  while (*p) {
    size_t n = strcspn(p, "\n;");
    if (n >= 1 && n <= 159) {
      char item[160], escaped[330];
      memcpy(item, p, n);
      item[n] = '\0';
      rnet_lobby_json_escape(item, escaped, sizeof(escaped));
      int w = snprintf(out + used, cap - used, "%s\"%s\"", used ? "," : "", escaped);
      if (w < 0 || used + (size_t)w > kExemptMax || used + (size_t)w >= cap) return -1;
      used += (size_t)w;
    }
    p += n;
    // Steps over the separator but not over the terminating zero, which ends the loop.
    if (*p) ++p;
  }
  return 0;
}

// "cooldown" and the other refusals of a queue, as the player reads them.
void error_text(const char *code, const LobbyJson &msg, char *out, size_t size) {
  static const struct {
    const char *code, *text;
  } kTexts[] = {
      {"need_account", "Sign in to use automatch"},
      {"automatch_off", "This server has no automatch queues"},
      {"already_queued", "This account is already in a queue"},
      {"already_in_lobby", "Leave the room first"},
      {"unknown_ruleset", "That queue type is gone -- refresh"},
      {"need_disc_fp", "The server needs a ROM fingerprint this build did not send"},
      {"version_not_pooled", "This release is not the one this queue pools"},
      {"mods_not_pooled", "Turn off sim-affecting mods to queue"},
      {"slots_not_pooled", "Automatch is two-player only"},
      {"queue_full", "The queue is full -- try again shortly"},
  };
  out[0] = '\0';
  if (strcmp(code, "cooldown") == 0) {
    int secs = lj_int(msg, "retry_secs", 0);
    if (secs >= 1) {
      snprintf(out, size, "%d Second Cooldown For Declining", secs);
    } else {
      snprintf(out, size, "Cooldown For Declining");
    }
    return;
  }
  for (const auto &t : kTexts) {
    if (strcmp(code, t.code) == 0) snprintf(out, size, "%s", t.text);
  }
}

}  // namespace

// Returns 1 when the message was consumed and 0 when the op is not one handled here, so the caller
// can go on looking.
int rnet_lobby_automatch_dispatch(const char *op, const LobbyJson &msg) {
  if (strncmp(op, "automatch_", 10) != 0) return 0;
  const char *what = op + 10;
  if (strcmp(what, "rulesets_ok") == 0) {
    on_rulesets(msg);
  } else if (strcmp(what, "queued") == 0) {
    on_queued(msg);
  } else if (strcmp(what, "status") == 0) {
    // A status that arrives after the queue was left, or once an offer is up, is ignored.
    if (g_am.state == kRNetAutomatchQueued) {
      g_am.queued_secs = lj_int(msg, "queued_secs", g_am.queued_secs);
      read_pool(msg);
    }
  } else if (strcmp(what, "found") == 0) {
    on_found(msg);
  } else if (strcmp(what, "accept_ok") == 0) {
    // A reply without the flag counts as accepted.
    if (lj_flag(msg, "accept", 1) == 0) {
      to_idle();
    } else {
      g_am.state = kRNetAutomatchAccepted;
    }
  } else if (strcmp(what, "requeue") == 0) {
    g_am.state = kRNetAutomatchQueued;
    g_am.offer = RNetAutomatchOffer{};
    g_am.deadline_ms = 0;
    read_pool(msg);
    fprintf(stderr, "rnet_lobby: automatch re-queued (the offer lapsed)\n");
  } else if (strcmp(what, "cancelled") == 0) {
    to_idle();
  } else if (strcmp(what, "rtt_ok") != 0) {
    // Reached by unknown ops; "rtt_ok" needs no action but still counts as handled.
    return 0;
  }
  return 1;
}

// Claims an error just when a queue request or a stay in the queue could have caused it and the
// code is known. Otherwise it returns 0 and changes nothing.
int rnet_lobby_automatch_on_error(const char *code, const LobbyJson &msg) {
  if (!g_am.queue_in_flight && g_am.state != kRNetAutomatchQueued && g_am.state != kRNetAutomatchOffer &&
      g_am.state != kRNetAutomatchAccepted) {
    return 0;
  }
  char text[160];
  error_text(code, msg, text, sizeof(text));
  if (!text[0]) return 0;
  g_am.queue_in_flight = 0;
  fail(text);
  return 1;
}

void rnet_lobby_automatch_on_joined(void) {
  // Must come before to_idle, which wipes the state that tells an automatch room from any other.
  g_am.room_from_automatch = g_am.state == kRNetAutomatchOffer || g_am.state == kRNetAutomatchAccepted;
  to_idle();
}

void rnet_lobby_automatch_on_left(void) {
  g_am.room_from_automatch = 0;
  to_idle();
}

// Closing the probe here also keeps a late answer from the old endpoint from being taken as the
// new server's round trip.
void rnet_lobby_automatch_reset(void) {
  to_idle();
  g_am.room_from_automatch = 0;
  close_probe();
  // The next connection may reach another server: its rulesets, probe and
  // round trip are its own.
  g_am.available = 0;
  g_am.rulesets_requested = 0;
  g_am.ruleset_count = 0;
  g_am.probe_host[0] = '\0';
  g_am.probe_port = 0;
  g_am.rtt_ms = -1;
}

// Must be called regularly while a probe is out. The time is taken once at entry, so the result
// includes any wait between the answer's arrival and this call.
void rnet_lobby_automatch_probe_pump(void) {
  if (g_am.probe_fd < 0 || !g_am.probe_sent_ms) return;
  uint64_t now = rnet_os_monotonic_ms();
  for (;;) {
    uint8_t buf[64];
    sockaddr_in from;
    int would_block = 0;
    int n = rnet_os_recvfrom(g_am.probe_fd, buf, sizeof(buf), &from, &would_block);
    if (n < 0) break;
    // The token ends at byte 9, so anything shorter cannot hold one. Short or foreign datagrams
    // are dropped and reading goes on.
    if (n < 10) continue;
    uint32_t token = (uint32_t)buf[6] | (uint32_t)buf[7] << 8 | (uint32_t)buf[8] << 16 | (uint32_t)buf[9] << 24;
    if (token != g_am.token) continue;
    uint64_t rtt = now >= g_am.probe_sent_ms ? now - g_am.probe_sent_ms : 0;
    g_am.rtt_ms = rtt > kProbeTimeoutMs ? (int)kProbeTimeoutMs : (int)rtt;
    fprintf(stderr, "rnet_lobby: automatch probe %s:%d rtt=%d ms\n", Printable(g_am.probe_host).text, g_am.probe_port,
            g_am.rtt_ms);
    close_probe();
    // When not queued, the value waits in rtt_ms and goes out with the next queue request.
    if (g_am.state == kRNetAutomatchQueued) send_rtt();
    return;
  }
  // Checked after the reads, so an answer already waiting still counts. A timeout leaves rtt_ms at
  // -1, and the next queue request probes again.
  if (now - g_am.probe_sent_ms > kProbeTimeoutMs) {
    fprintf(stderr, "rnet_lobby: automatch probe timed out (%s:%d) -- queueing without a latency estimate\n",
            Printable(g_am.probe_host).text, g_am.probe_port);
    close_probe();
  }
}

int rnet_lobby_automatch_request_rulesets(void) {
  const char *game = rnet_lobby_game_name();
  if (!game[0]) return -1;
  // A request still under way counts as success, so repeated calls send one message.
  if (g_am.rulesets_requested) return 0;
  char escaped[130], text[200];
  rnet_lobby_json_escape(game, escaped, sizeof(escaped));
  snprintf(text, sizeof(text), "{\"op\":\"automatch_rulesets\",\"game_name\":\"%s\"}", escaped);
  rnet_lobby_send_text(text);
  g_am.rulesets_requested = 1;
  return 0;
}

int rnet_lobby_automatch_available(void) { return g_am.available && g_am.ruleset_count > 0; }
int rnet_lobby_automatch_ruleset_count(void) { return g_am.ruleset_count; }

int rnet_lobby_automatch_ruleset_get(int index, RNetAutomatchRuleset *out) {
  if (!out || index < 0 || index >= g_am.ruleset_count) return 0;
  *out = g_am.rulesets[index];
  return 1;
}

// Returns 0 once the request is sent; the state moves to Queued when the server confirms. Not
// being connected, having no ruleset or already being queued gives -1 and leaves the state alone,
// while the two later refusals also set Failed and an error text. An empty ruleset_id picks the
// first ruleset.
int rnet_lobby_automatch_queue(const char *ruleset_id, int mods_enabled, const char *mod_exempt) {
  const char *id = ruleset_id && ruleset_id[0] ? ruleset_id : g_am.ruleset_count > 0 ? g_am.rulesets[0].id : "";
  if (!rnet_lobby_connected() || !id[0] || g_am.state == kRNetAutomatchQueued || g_am.state == kRNetAutomatchOffer) {
    return -1;
  }
  if (strlen(rnet_lobby_disc_fp()) != 64) {
    fail("this build cannot fingerprint its ROM, so it cannot queue");
    return -1;
  }
  char exempt[kExemptMax + 400];
  if (exempt_array(mod_exempt, exempt, sizeof(exempt)) != 0) {
    fail("too many mod exemptions to declare");
    return -1;
  }
  // The answer cannot arrive before the request below is built, so this round trip follows later
  // through send_rtt.
  if (g_am.rtt_ms < 0) send_probe();
  char game[132], version[68], rid[100];
  rnet_lobby_json_escape(rnet_lobby_game_name(), game, sizeof(game));
  rnet_lobby_json_escape(rnet_lobby_game_version(), version, sizeof(version));
  rnet_lobby_json_escape(id, rid, sizeof(rid));
  char rtt[32] = "";
  if (g_am.rtt_ms >= 0) snprintf(rtt, sizeof(rtt), ",\"rtt_ms\":%d", g_am.rtt_ms);
  const bool ice = rnet_lobby_relay_via_ice() && rnet_lobby_host_ice_available();
  // The variable strings take at most 766 + 131 + 67 + 64 + 99 = 1127 bytes, which leaves over 900
  // for keys, numbers and flags.
  char text[2048];
  snprintf(text, sizeof(text),
           "{\"op\":\"automatch_queue\",\"titles\":[{\"game_name\":\"%s\",\"game_version\":\"%s\",\"disc_fp\":\"%s\","
           "\"ruleset_id\":\"%s\",\"max_slots\":%d}],\"mods_enabled\":%s,\"mod_exempt\":[%s]%s%s}",
           game, version, rnet_lobby_disc_fp(), rid, rnet_lobby_min_slots(), mods_enabled ? "true" : "false", exempt,
           ice ? ",\"ice_relay\":true" : "", rtt);
  rnet_lobby_send_text(text);
  g_am.error[0] = '\0';
  g_am.queue_in_flight = 1;
  if (rtt[0]) g_am.rtt_reported = 1;
  return 0;
}

// Leaves the state as it is; the server's "cancelled" message brings it to Idle.
int rnet_lobby_automatch_cancel(void) {
  if (!rnet_lobby_connected()) return -1;
  rnet_lobby_send_text("{\"op\":\"automatch_cancel\"}");
  return 0;
}

// Moves the state at once without waiting for accept_ok, so a second answer to the same offer is
// refused with -1.
int rnet_lobby_automatch_accept(int accept) {
  if (!rnet_lobby_connected() || g_am.state != kRNetAutomatchOffer) return -1;
  char ticket[84], text[160];
  rnet_lobby_json_escape(g_am.ticket, ticket, sizeof(ticket));
  snprintf(text, sizeof(text), "{\"op\":\"automatch_accept\",\"ticket_id\":\"%s\",\"accept\":%s}", ticket,
           accept ? "true" : "false");
  rnet_lobby_send_text(text);
  if (accept) {
    g_am.state = kRNetAutomatchAccepted;
  } else {
    to_idle();
  }
  return 0;
}

int rnet_lobby_automatch_state(void) { return g_am.state; }
int rnet_lobby_automatch_queued_secs(void) { return g_am.queued_secs; }
int rnet_lobby_automatch_pool(void) { return g_am.pool; }
const char *rnet_lobby_automatch_error(void) { return g_am.error; }
int rnet_lobby_automatch_room(void) { return g_am.room_from_automatch; }

int rnet_lobby_automatch_found_get(RNetAutomatchOffer *out) {
  if (!out || g_am.state != kRNetAutomatchOffer) return 0;
  *out = g_am.offer;
  uint64_t now = rnet_os_monotonic_ms();
  // Rounds up so the countdown reaches 0 only at the deadline: 14001 ms left shows 15, and 1 ms
  // shows 1.
  out->accept_secs_left = g_am.deadline_ms > now ? (int32_t)((g_am.deadline_ms - now + 999) / 1000) : 0;
  return 1;
}

// Lets a refusal decided outside the queue logic appear through the same Failed state and error
// text as a server refusal.
void rnet_lobby_automatch_refuse_local(const char *text) { fail(text); }
