/*
 * Runs one ICE session with a peer on top of a library agent. The library's callbacks put local
 * candidates and received datagrams into fixed rings under the agent's lock; the owner drains them
 * with the poll and receive calls. Signals leave through the emit function and enter through
 * rnet_ice_agent_push_signal, which applies the peer's description and candidates. An offerer can
 * gather at once, while an answerer normally waits for the remote description. In relay-only mode,
 * candidates of other types are filtered out in both directions. A restart destroys the library
 * agent, clears the session state and then builds a new one.
 */
#include "netplay/rnet_ice_agent.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "host/util.h"
#include "netplay/rnet_ice_nice.h"
#include "netplay/rnet_platform.h"

namespace {

constexpr size_t kDescCap = 4096;
constexpr size_t kCandText = 280;
constexpr size_t kSelectedCap = 512;

struct RecvSlot {
  uint8_t bytes[RNET_ICE_DATAGRAM_MAX];
  uint32_t len;
  uint64_t at_ms;
};

}  // namespace

// The library's thread reaches this struct through the callbacks. What they change is guarded by
// lock, but they read force_relay without it, so that flag is changed only while no library agent
// exists.
struct RNetIceAgent {
  RNetIceBackend *backend;
  std::mutex lock;
  // Atomic so that the owner can read it without the lock, although cb_state writes it under the
  // lock.
  std::atomic<int32_t> state;
  RNetIceEmitFn emit;
  void *emit_user;
  int32_t gather_done_pending;  // under the lock
  int32_t frozen;
  uint32_t recv_drops;  // under the lock
  // Once this is set, a further remote description means that the peer restarted.
  int32_t remote_applied;
  // Receive queue (under the lock).
  RecvSlot recv[RNET_ICE_RECV_SLOTS];
  // recv_read is the oldest slot and recv_write the next free one. They are equal both when the
  // queue is empty and when it is full, so recv_count tells the two apart.
  int32_t recv_read, recv_write, recv_count;
  // Local candidates (under the lock).
  char cands[RNET_ICE_CAND_SLOTS][kCandText];
  int32_t cand_read, cand_write, cand_count;
  char stun_host[128];
  char turn_host[128];
  char turn_user[192];
  char turn_password[128];
  char bind_address[64];
  uint16_t turn_port;
  int32_t turn_count;
  uint16_t stun_port;
  uint16_t local_port;
  uint8_t offerer;
  uint8_t gathered;
  uint8_t gather_pending;
  uint8_t selected_logged;  // under the lock
  uint8_t force_relay;
  uint8_t fallback_done;
  // Counts only candidates that arrive as signals, not those listed inside the remote description.
  uint32_t remote_cands;
  uint32_t remote_public;
};

namespace {

void copy_text(char *dst, size_t cap, const char *src) {
  if (!src) src = "";
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// A numeric IPv4 text for a host name; false when it does not resolve.
bool resolve_ip(const char *host, char *out, size_t cap) {
  sockaddr_in addr;
  if (!host || !*host || rnet_os_resolve_sockaddr(host, 0, &addr) != 0) return false;
  return inet_ntop(AF_INET, &addr.sin_addr, out, (socklen_t)cap) != nullptr;
}

// ---- callbacks (the library's thread, or the owner's during a call) ----

void cb_state(void *user, int state) {
  RNetIceAgent *a = (RNetIceAgent *)user;
  bool log_pair = false;
  {
    std::lock_guard<std::mutex> g(a->lock);
    a->state.store(state >= 1 && state <= RNET_ICE_FAILED ? state : 0);
    // CONNECTED may be followed by COMPLETED; the flag, tested and set under the lock, logs the
    // pair once per library agent.
    if ((state == RNET_ICE_CONNECTED || state == RNET_ICE_COMPLETED) && !a->selected_logged) {
      a->selected_logged = 1;
      log_pair = true;
    }
  }
  // The queries run after the lock is released: the mutex is not recursive, and a callback made
  // during a library call on the same thread would deadlock.
  if (log_pair) {
    char local[kSelectedCap], theirs[kSelectedCap], remote[kSelectedCap];
    rnet_ice_nice_selected_candidates(a->backend, local, sizeof(local), theirs, sizeof(theirs));
    CopyPrintable(remote, sizeof(remote), theirs);
    fprintf(stderr, "rnet_ice: selected candidates\n  local:  %s\n  remote: %s\n", *local ? local : "(none)",
            *remote ? remote : "(none)");
    if (a->force_relay && (!strstr(local, " typ relay") || !strstr(remote, " typ relay")))
      fprintf(stderr,
              "rnet_ice: force_relay but pair is local=%s remote=%s (libjuice still gathers local host; non-relay was "
              "stripped from signaled SDP/trickle)\n",
              local, remote);
    char la[96], ra[96];
    if (rnet_ice_nice_selected_addresses(a->backend, la, sizeof(la), ra, sizeof(ra)) == 0)
      fprintf(stderr, "rnet_ice: selected addresses local=%s remote=%s\n", la, Printable(ra).text);
  }
  if (state == RNET_ICE_FAILED) fprintf(stderr, "rnet_ice: state=FAILED (check STUN/TURN / NAT path)\n");
}

// Only queues the line; rnet_ice_agent_poll emits it later on the caller's thread. In relay-only
// mode other candidates are dropped here, before they can be signaled.
void cb_candidate(void *user, const char *line) {
  RNetIceAgent *a = (RNetIceAgent *)user;
  if (!line || !*line) return;
  if (a->force_relay && !strstr(line, " typ relay")) return;
  std::lock_guard<std::mutex> g(a->lock);
  if (a->cand_count == RNET_ICE_CAND_SLOTS) {
    a->cand_read = (a->cand_read + 1) % RNET_ICE_CAND_SLOTS;
    a->cand_count--;
  }
  copy_text(a->cands[a->cand_write], kCandText, line);
  a->cand_write = (a->cand_write + 1) % RNET_ICE_CAND_SLOTS;
  a->cand_count++;
}

void cb_gathering_done(void *user) {
  RNetIceAgent *a = (RNetIceAgent *)user;
  std::lock_guard<std::mutex> g(a->lock);
  a->gather_done_pending = 1;
}

void cb_recv(void *user, const uint8_t *bytes, size_t len) {
  RNetIceAgent *a = (RNetIceAgent *)user;
  if (!bytes || len == 0 || len > RNET_ICE_DATAGRAM_MAX) return;
  uint64_t now = rnet_os_monotonic_ms();
  std::lock_guard<std::mutex> g(a->lock);
  // A full queue gives up its oldest datagram to make room, and recv_drops counts the loss.
  if (a->recv_count == RNET_ICE_RECV_SLOTS) {
    a->recv_read = (a->recv_read + 1) % RNET_ICE_RECV_SLOTS;
    a->recv_count--;
    a->recv_drops++;
  }
  RecvSlot &slot = a->recv[a->recv_write];
  memcpy(slot.bytes, bytes, len);
  slot.len = (uint32_t)len;
  slot.at_ms = now;
  a->recv_write = (a->recv_write + 1) % RNET_ICE_RECV_SLOTS;
  a->recv_count++;
}

// ---- the library agent ----

RNetIceBackend *make_backend(RNetIceAgent *a) {
  // These buffers sit at function scope because bc holds pointers to them until
  // rnet_ice_nice_create has run.
  char stun_ip[64] = "", turn_ip[64] = "";
  RNetIceBackendConfig bc;
  memset(&bc, 0, sizeof(bc));
  if (!a->force_relay && a->stun_host[0] && resolve_ip(a->stun_host, stun_ip, sizeof(stun_ip))) {
    bc.stun_ip = stun_ip;
    bc.stun_port = a->stun_port;
  }
  if (a->turn_count) {
    // A TURN server whose name does not resolve is left out.
    if (resolve_ip(a->turn_host, turn_ip, sizeof(turn_ip))) {
      bc.turn_ip = turn_ip;
      bc.turn_port = a->turn_port;
      bc.turn_user = a->turn_user;
      bc.turn_password = a->turn_password;
    } else {
      fprintf(stderr, "rnet_ice: TURN host \"%s\" does not resolve\n", Printable(a->turn_host).text);
    }
  }
  bc.bind_ip = a->bind_address[0] ? a->bind_address : nullptr;
  bc.local_port = a->local_port;
  bc.force_relay = a->force_relay;
  RNetIceBackendCallbacks cbs = {cb_state, cb_candidate, cb_gathering_done, cb_recv, a};
  return rnet_ice_nice_create(&bc, &cbs);
}

void emit_signal(RNetIceAgent *a, int type, const char *text) {
  if (!a->emit) return;
  // The signal lives only for the duration of the emit call, so the receiver must copy what it
  // wants to keep.
  RNetIceSignal *sig = (RNetIceSignal *)calloc(1, sizeof(RNetIceSignal));
  if (!sig) return;
  sig->type = type;
  sig->seat = 255;
  copy_text(sig->text, sizeof(sig->text), text);
  a->emit(sig, a->emit_user);
  free(sig);
}

// Gathers once per library agent and emits the local description.
int gather_now(RNetIceAgent *a) {
  if (!a->backend) return -1;
  // Start, remote description and role change can all lead here; this test turns the later calls
  // into no-ops.
  if (a->gathered) return 0;
  if (rnet_ice_nice_gather(a->backend, a->offerer) < 0) return -1;
  a->gathered = 1;
  a->gather_pending = 0;
  char *desc = (char *)malloc(kDescCap);
  // Gathering has started by now, so failures from here on return 0 and only the description
  // signal is lost.
  if (!desc) return 0;
  if (rnet_ice_nice_local_description(a->backend, desc, kDescCap) != 0) {
    free(desc);
    return 0;
  }
  if (a->force_relay) {
    char *filtered = (char *)malloc(kDescCap);
    if (!filtered || rnet_ice_sdp_relay_only(desc, filtered, kDescCap) != 0) {
      // Never signal the addresses that relay-only mode hides.
      fprintf(stderr, "rnet_ice: force_relay: local description too long to filter — not sent\n");
      free(filtered);
      free(desc);
      return 0;
    }
    free(desc);
    desc = filtered;
  }
  emit_signal(a, RNET_ICE_SIG_LOCAL_DESC, desc);
  free(desc);
  return 0;
}

// Back to state 0 with no library agent (the frozen flag is the caller's).
void reset_runtime(RNetIceAgent *a) {
  // Destroying first keeps the old agent's callbacks from refilling the queues and state cleared
  // below. Queued datagrams and candidates are discarded, while recv_drops carries on across
  // restarts.
  rnet_ice_nice_destroy(a->backend);
  a->backend = nullptr;
  {
    std::lock_guard<std::mutex> g(a->lock);
    a->recv_read = a->recv_write = a->recv_count = 0;
    a->cand_read = a->cand_write = a->cand_count = 0;
    a->gather_done_pending = 0;
    a->selected_logged = 0;
  }
  a->remote_applied = 0;
  a->gathered = 0;
  a->gather_pending = 0;
  a->remote_cands = a->remote_public = 0;
  a->state.store(0);
}

// The peer restarted: a new library agent that knows nothing of the peer,
// relay-only when a TURN server is configured.
bool renew_for_peer(RNetIceAgent *a) {
  bool adopt_relay = a->turn_count && !a->force_relay;
  // The library agent goes first: its callbacks read the flags.
  reset_runtime(a);
  // fallback_done is set as well, so rnet_ice_agent_restart_force_relay will not restart an agent
  // that is already relay-only.
  if (adopt_relay) {
    a->force_relay = 1;
    a->fallback_done = 1;
    fprintf(stderr, "rnet_ice: peer ICE restart — adopting force_relay\n");
  }
  a->backend = make_backend(a);
  return a->backend != nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_candidate_line(const char *p, size_t n) {
  size_t i = 0;
  while (i < n && is_blank(p[i])) i++;
  const char *s = p + i;
  size_t left = n - i;
  return (left >= 12 && memcmp(s, "a=candidate:", 12) == 0) || (left >= 10 && memcmp(s, "candidate:", 10) == 0);
}

bool contains(const char *p, size_t n, const char *needle) {
  size_t m = strlen(needle);
  for (size_t i = 0; i + m <= n; i++)
    if (memcmp(p + i, needle, m) == 0) return true;
  return false;
}

bool private_ipv4(const unsigned v[4]) {
  return v[0] == 10 || v[0] == 127 || (v[0] == 169 && v[1] == 254) || (v[0] == 172 && v[1] >= 16 && v[1] <= 31) ||
         (v[0] == 192 && v[1] == 168);
}

}  // namespace

// Drops candidate lines of other types, keeps the rest and ends each kept line with a single line
// feed. When a line does not fit it returns -1 with only part of the text in out, which both
// callers here discard.
int rnet_ice_sdp_relay_only(const char *sdp, char *out, size_t cap) {
  if (!sdp || !out || cap < 3) return -1;
  size_t len = 0;
  out[0] = 0;
  const char *p = sdp;
  for (;;) {
    size_t n = strcspn(p, "\r\n");
    bool last = p[n] == 0;
    // The empty rest after the final line break (or of an empty text) is no line.
    if (!(last && n == 0)) {
      if (!is_candidate_line(p, n) || contains(p, n, " typ relay")) {
        // With cap 4096 the kept text, line feeds included, may reach 4093 characters. The test at
        // the top that cap is at least 3 keeps cap - 2 above zero.
        if (len + n + 1 >= cap - 2) return -1;
        memcpy(out + len, p, n);
        len += n;
        out[len++] = '\n';
        out[len] = 0;
      }
    }
    if (last) break;
    p += n;
    p += (p[0] == '\r' && p[1] == '\n') ? 2 : 1;
  }
  return 0;
}

int rnet_ice_candidate_is_public(const char *line) {
  if (!line) return 0;
  const char *p = line;
  if (strncmp(p, "a=", 2) == 0) p += 2;
  if (strncmp(p, "candidate:", 10) == 0) p += 10;
  char token[129];
  // The address is the fifth field, after foundation, component, transport and priority, so the
  // loop ends with it in token. A field is cut at 128 characters, which is far too long for an
  // IPv4 address anyway. Fewer than five fields give 0.
  for (int index = 0; index < 5; index++) {
    while (is_blank(*p)) p++;
    if (!*p) return 0;
    size_t n = 0;
    while (p[n] && !is_blank(p[n])) n++;
    size_t keep = n < 128 ? n : 128;
    memcpy(token, p, keep);
    token[keep] = 0;
    p += n;
  }
  unsigned v[4];
  int parts = 0;
  const char *t = token;
  while (parts < 4) {
    // Only a plain dotted IPv4 address passes these checks. Host names and IPv6 addresses return 0
    // and so count as not public.
    if (*t < '0' || *t > '9') return 0;
    unsigned value = 0;
    int digits = 0;
    // Reading up to four digits lets a part such as 1234 be seen and refused, while value stays
    // below 10000.
    while (*t >= '0' && *t <= '9' && digits < 4) {
      value = value * 10 + (unsigned)(*t++ - '0');
      digits++;
    }
    if (digits > 3 || value > 255) return 0;
    v[parts++] = value;
    if (parts < 4) {
      if (*t != '.') return 0;
      t++;
    }
  }
  if (*t) return 0;
  return private_ipv4(v) ? 0 : 1;
}

RNetIceAgent *rnet_ice_agent_create(const RNetIceConfig *config, RNetIceEmitFn emit, void *user) {
  if (!config) return nullptr;
  // The empty parentheses zero the plain fields, so the queues start empty and the flags start
  // clear.
  RNetIceAgent *a = new (std::nothrow) RNetIceAgent();
  if (!a) return nullptr;
  a->emit = emit;
  a->emit_user = user;
  copy_text(a->stun_host, sizeof(a->stun_host), config->stun_host);
  copy_text(a->turn_host, sizeof(a->turn_host), config->turn_host);
  copy_text(a->turn_user, sizeof(a->turn_user), config->turn_user);
  copy_text(a->turn_password, sizeof(a->turn_password), config->turn_password);
  copy_text(a->bind_address, sizeof(a->bind_address), config->bind_address);
  a->stun_port = config->stun_port ? config->stun_port : 3478;
  a->turn_port = config->turn_port ? config->turn_port : 3478;
  a->turn_count = a->turn_host[0] && config->turn_user && config->turn_password ? 1 : 0;
  a->local_port = config->local_port;
  a->offerer = config->offerer ? 1 : 0;
  a->force_relay = config->force_relay ? 1 : 0;
  if (a->force_relay)
    fprintf(stderr, a->turn_count ? "rnet_ice: force_relay — strip non-relay from SDP/trickle (no STUN/srflx; libjuice may "
                                    "still gather local host)\n"
                                  : "rnet_ice: force_relay set but no TURN server in RNetIceConfig — agent created "
                                    "without relay\n");
  a->backend = make_backend(a);
  if (!a->backend) {
    delete a;
    return nullptr;
  }
  return a;
}

void rnet_ice_agent_destroy(RNetIceAgent *agent) {
  if (!agent) return;
  // The library's callbacks hold the agent pointer, so the library agent must go before the memory
  // is freed.
  rnet_ice_nice_destroy(agent->backend);
  delete agent;
}

// An answerer with no remote description yet only records the request and returns 0;
// rnet_ice_agent_push_signal starts gathering once a description is applied or the role changes to
// offerer.
int rnet_ice_agent_start_gathering(RNetIceAgent *a) {
  if (!a || !a->backend) return -1;
  if (a->offerer || a->remote_applied) return gather_now(a);
  a->gather_pending = 1;
  return 0;
}

void rnet_ice_agent_poll(RNetIceAgent *a) {
  if (!a) return;
  // Candidates are copied out under the lock and emitted after its release, so emit may call back
  // into the agent without a deadlock.
  char taken[RNET_ICE_CAND_SLOTS][kCandText];
  int count = 0;
  int done;
  {
    std::lock_guard<std::mutex> g(a->lock);
    while (a->cand_count > 0 && count < RNET_ICE_CAND_SLOTS) {
      memcpy(taken[count++], a->cands[a->cand_read], kCandText);
      a->cand_read = (a->cand_read + 1) % RNET_ICE_CAND_SLOTS;
      a->cand_count--;
    }
    // Taken in the same locked section as the candidates and emitted after them, so the end of
    // gathering is not announced ahead of candidates queued earlier.
    done = a->gather_done_pending;
    a->gather_done_pending = 0;
  }
  for (int i = 0; i < count && a->emit; i++) emit_signal(a, RNET_ICE_SIG_LOCAL_CAND, taken[i]);
  if (done && a->emit) emit_signal(a, RNET_ICE_SIG_GATHER_DONE, "");
}

void rnet_ice_agent_push_signal(RNetIceAgent *a, const RNetIceSignal *sig) {
  if (!a || !sig) return;
  char text[RNET_ICE_SIGNAL_TEXT];
  copy_text(text, sizeof(text), sig->text);
  switch (sig->type) {
    case RNET_ICE_SIG_REMOTE_DESC: {
      if (a->frozen || !text[0]) return;
      bool recreated = false;
      if (a->remote_applied) {
        if (!renew_for_peer(a)) return;
        recreated = true;
      }
      const char *desc = text;
      char filtered[kDescCap];
      // Tested after renew_for_peer, which may have just switched relay-only mode on.
      if (a->force_relay) {
        if (rnet_ice_sdp_relay_only(text, filtered, sizeof(filtered)) != 0) {
          fprintf(stderr, "rnet_ice: force_relay: remote description too long to filter — not applied\n");
          return;
        }
        desc = filtered;
      }
      if (!a->backend || rnet_ice_nice_set_remote_description(a->backend, desc) != 0) return;
      // Set only after the library accepted the description, so a refused first one does not make
      // the next look like a restart.
      a->remote_applied = 1;
      // A re-created agent has not gathered yet, whichever its role.
      if (a->gather_pending || !a->offerer || recreated) gather_now(a);
      return;
    }
    case RNET_ICE_SIG_REMOTE_CAND:
      if (a->frozen || !a->backend || !text[0]) return;
      if (a->force_relay && !strstr(text, " typ relay")) return;
      a->remote_cands++;
      if (rnet_ice_candidate_is_public(text)) a->remote_public++;
      rnet_ice_nice_add_remote_candidate(a->backend, text);
      return;
    case RNET_ICE_SIG_GATHER_DONE:
      if (a->backend) rnet_ice_nice_set_remote_gathering_done(a->backend);
      return;
    case RNET_ICE_SIG_OFFERER:
      a->offerer = sig->flag ? 1 : 0;
      if (a->offerer && a->gather_pending && a->backend) gather_now(a);
      return;
    default:
      return;
  }
}

int rnet_ice_agent_send(RNetIceAgent *a, const uint8_t *bytes, size_t len) {
  if (!a || !a->backend || !bytes || len == 0) return -1;
  int state = a->state.load();
  if (state != RNET_ICE_CONNECTED && state != RNET_ICE_COMPLETED) return -1;
  return rnet_ice_nice_send(a->backend, bytes, len) < 0 ? -1 : (int)len;
}

// Returns 0 with the oldest datagram, or -1 at once when none is waiting. A datagram longer than
// cap is cut and its rest is lost, because the slot is released either way.
int rnet_ice_agent_recv_at(RNetIceAgent *a, uint8_t *buf, size_t cap, size_t *len_out, uint64_t *time_out) {
  if (!a || !buf || !len_out) return -1;
  std::lock_guard<std::mutex> g(a->lock);
  if (a->recv_count == 0) return -1;
  const RecvSlot &slot = a->recv[a->recv_read];
  size_t n = slot.len < cap ? slot.len : cap;
  memcpy(buf, slot.bytes, n);
  *len_out = n;
  if (time_out) *time_out = slot.at_ms;
  a->recv_read = (a->recv_read + 1) % RNET_ICE_RECV_SLOTS;
  a->recv_count--;
  return 0;
}

int rnet_ice_agent_recv(RNetIceAgent *a, uint8_t *buf, size_t cap, size_t *len_out) {
  return rnet_ice_agent_recv_at(a, buf, cap, len_out, nullptr);
}

int rnet_ice_agent_state(const RNetIceAgent *a) { return a ? a->state.load() : 0; }

namespace {

const char *candidate_kind(const char *line) {
  static const char *const kKinds[] = {"relay", "srflx", "prflx", "host"};
  for (const char *kind : kKinds) {
    char needle[16];
    snprintf(needle, sizeof(needle), " typ %s", kind);
    if (strstr(line, needle)) return kind;
  }
  return "unknown";
}

}  // namespace

void rnet_ice_agent_selected_info(RNetIceAgent *a, char *kind, size_t kind_cap, char *local, size_t local_cap,
                                  char *remote, size_t remote_cap) {
  if (kind && kind_cap) kind[0] = 0;
  if (local && local_cap) local[0] = 0;
  if (remote && remote_cap) remote[0] = 0;
  if (!a || !a->backend) return;
  char lc[kSelectedCap], rc[kSelectedCap];
  if (kind && kind_cap) {
    const char *k = "unknown";
    if (rnet_ice_nice_selected_candidates(a->backend, lc, sizeof(lc), rc, sizeof(rc)) == 0) {
      const char *lk = candidate_kind(lc), *rk = candidate_kind(rc);
      // A relay at either end means the traffic is relayed. Otherwise the remote kind is reported,
      // and the local one only if the remote is unknown: local "host" with remote "srflx" gives
      // "srflx".
      if (!strcmp(lk, "relay") || !strcmp(rk, "relay"))
        k = "relay";
      else
        k = strcmp(rk, "unknown") ? rk : lk;
    }
    copy_text(kind, kind_cap, k);
  }
  if ((local && local_cap) || (remote && remote_cap)) {
    char la[96], ra[96];
    if (rnet_ice_nice_selected_addresses(a->backend, la, sizeof(la), ra, sizeof(ra)) == 0) {
      if (local && local_cap) copy_text(local, local_cap, la);
      if (remote && remote_cap) copy_text(remote, remote_cap, ra);
    }
  }
}

// Takes no lock: emit is used by the owner's calls and not by the library callbacks, so this has
// to run on the owner's thread.
void rnet_ice_agent_set_emit(RNetIceAgent *a, RNetIceEmitFn emit, void *user) {
  if (!a) return;
  a->emit = emit;
  a->emit_user = user;
}

// While frozen, remote descriptions and candidates are ignored, but data and local candidates
// still flow. The two restart calls below lift it.
void rnet_ice_agent_freeze(RNetIceAgent *a) {
  if (a) a->frozen = 1;
}

int rnet_ice_agent_is_frozen(const RNetIceAgent *a) { return a && a->frozen ? 1 : 0; }

uint32_t rnet_ice_agent_recv_drops(RNetIceAgent *a) {
  if (!a) return 0;
  std::lock_guard<std::mutex> g(a->lock);
  return a->recv_drops;
}

int rnet_ice_agent_has_turn(const RNetIceAgent *a) { return a && a->turn_count ? 1 : 0; }

int rnet_ice_agent_is_force_relay(const RNetIceAgent *a) { return a && a->force_relay ? 1 : 0; }

int rnet_ice_agent_relay_fallback_done(const RNetIceAgent *a) { return a && a->fallback_done ? 1 : 0; }

void rnet_ice_agent_mark_relay_fallback_done(RNetIceAgent *a) {
  if (a) a->fallback_done = 1;
}

// Gives 0 as long as no candidate was signaled. Host names and IPv6 addresses are not counted as
// public, so a peer that sends only those also gives 1.
int rnet_ice_agent_remote_only_private(const RNetIceAgent *a) {
  return a && a->remote_cands > 0 && a->remote_public == 0 ? 1 : 0;
}

// Works once per agent, and only with a TURN server. fallback_done is set before the new library
// agent is made, so a failed attempt is not repeated either.
int rnet_ice_agent_restart_force_relay(RNetIceAgent *a) {
  if (!a || !a->turn_count || a->fallback_done) return -1;
  fprintf(stderr, "rnet_ice: auto TURN fallback — restarting ICE with force_relay (STUN/host path failed or stalled)\n");
  // The library agent goes first: its callbacks read the flags.
  reset_runtime(a);
  a->force_relay = 1;
  a->fallback_done = 1;
  // Otherwise rnet_ice_agent_push_signal would ignore the peer's new description and candidates.
  a->frozen = 0;
  a->backend = make_backend(a);
  if (!a->backend) return -1;
  // remote_applied is 0 again, so an offerer gathers now while an answerer waits for the peer's
  // new description.
  return rnet_ice_agent_start_gathering(a);
}

// Unlike the fallback, this can be called repeatedly and works without a TURN server.
int rnet_ice_agent_follow_peer_restart(RNetIceAgent *a) {
  if (!a) return -1;
  a->frozen = 0;
  if (!renew_for_peer(a)) return -1;
  return rnet_ice_agent_start_gathering(a);
}

// Skips the role check of rnet_ice_agent_start_gathering, so even an answerer without a remote
// description gathers at once.
int rnet_ice_agent_gather_now(RNetIceAgent *a) { return a ? gather_now(a) : -1; }
