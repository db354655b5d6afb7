// Host relay upkeep: the host publishes its game port's public endpoint;
// a guest probes the host's endpoint and reports the path it found.
#include "netplay/rnet_host_relay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_platform.h"

namespace {

constexpr uint64_t kPortRetryMs = 5000;
constexpr uint64_t kProbeAgainMs = 45000;
constexpr uint64_t kProbeRetryMs = 20000;
constexpr uint64_t kProbeSendEveryMs = 400;
// Six sends 400 ms apart: at 0, 400 and so on up to 2000 ms, with failure declared at 2400 ms.
constexpr int kProbeAttempts = 6;

// Emptying probed makes the next guest update treat its endpoint as new and probe at once.
void s_clear_probe(RNetHostRelay *r) {
  rnet_host_probe_close(&r->probe);
  r->status.probing = 0;
  r->status.probed[0] = 0;
  r->status.path[0] = 0;
  r->next_probe_ms = 0;
}

// When the probe cannot be opened, probed keeps its text, so later updates wait for next_probe_ms
// instead of trying again on every call.
void s_open_probe(RNetHostRelay *r, uint64_t now) {
  if (rnet_host_probe_open(&r->probe, r->status.probed, kProbeAttempts) == 0)
    r->status.probing = 1;
  else
    r->next_probe_ms = now + kProbeRetryMs;
}

void s_update_host(RNetHostRelay *r, const RNetHostRelayConfig *c, uint64_t now) {
  r->status.mode = 1;
  s_clear_probe(r);
  if (!r->port) {
    // retry_ms starts at 0, so the first attempt is immediate; after a failed one, updates return
    // here for 5 s.
    if (now < r->retry_ms) return;
    if (rnet_host_port_open(r, c->port, c->stun_text, 1) != 0) {
      r->retry_ms = now + kPortRetryMs;
      memset(&r->status.port, 0, sizeof(r->status.port));
      snprintf(r->status.port.message, sizeof(r->status.port.message), "UDP port %u is in use; retrying.",
               (unsigned)c->port);
      return;
    }
  }
  rnet_host_port_pump(r->port);
  rnet_host_port_status(r->port, &r->status.port);
  const RNetHostPortStatus &ps = r->status.port;
  if (ps.done && ps.endpoint[0] && strcmp(ps.endpoint, r->status.published) != 0 && c->send_json) {
    char json[160];
    snprintf(json, sizeof(json), "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"%s\"}", ps.endpoint);
    // Noted as published only once the lobby has taken it. A failed send is thus repeated on the
    // next update, while an unchanged endpoint is sent just once.
    if (c->send_json(json, c->user) == 0) snprintf(r->status.published, sizeof(r->status.published), "%s", ps.endpoint);
  }
}

// Gives up anything left from a host role, then probes the endpoint: at once when it is new, later
// by timer. Clearing published lets this machine announce its endpoint again should it become
// host.
void s_update_guest(RNetHostRelay *r, const RNetHostRelayConfig *c, uint64_t now) {
  r->status.mode = 2;
  rnet_host_port_release(&r->port);
  r->status.published[0] = 0;
  const char *endpoint = c->host_endpoint ? c->host_endpoint : "";
  if (!endpoint[0]) {
    s_clear_probe(r);
    return;
  }
  // Only the part that fits in probed is compared. With a full comparison, an endpoint cut off by
  // the copy below would look new on every update and restart the probe forever.
  if (strncmp(endpoint, r->status.probed, sizeof(r->status.probed) - 1) != 0) {
    rnet_host_probe_close(&r->probe);
    r->status.probing = 0;
    r->status.path[0] = 0;
    snprintf(r->status.probed, sizeof(r->status.probed), "%s", endpoint);
    r->next_probe_ms = 0;
    s_open_probe(r, now);
    return;
  }
  if (r->probe) {
    int result = rnet_host_probe_pump(r->probe);
    if (result == 0) return;
    rnet_host_probe_close(&r->probe);
    r->status.probing = 0;
    const char *path = result > 0 ? "direct" : "fail";
    char json[64];
    snprintf(json, sizeof(json), "{\"op\":\"path_report\",\"path\":\"%s\"}", path);
    if (c->send_json && c->send_json(json, c->user) == 0) {
      // The path is kept only if the lobby accepted the report; otherwise the old value stays
      // until the next probe ends.
      snprintf(r->status.path, sizeof(r->status.path), "%s", path);
      r->status.reports++;
    }
    // A working path is tested again after 45 s, a failed one after 20 s.
    r->next_probe_ms = now + (result > 0 ? kProbeAgainMs : kProbeRetryMs);
    return;
  }
  if (now >= r->next_probe_ms) s_open_probe(r, now);
}

}  // namespace

RNetHostRelay *rnet_host_relay_create(void) { return (RNetHostRelay *)calloc(1, sizeof(RNetHostRelay)); }

void rnet_host_relay_update(RNetHostRelay *r, const RNetHostRelayConfig *c) {
  if (!r) return;
  uint64_t now = rnet_os_monotonic_ms();
  if (!c || !c->enabled) {
    rnet_host_port_release(&r->port);
    s_clear_probe(r);
    r->status.mode = 0;
    return;
  }
  if (c->is_host)
    s_update_host(r, c, now);
  else
    s_update_guest(r, c, now);
}

void rnet_host_relay_status(const RNetHostRelay *r, RNetHostRelayStatus *out) {
  if (!out) return;
  if (r)
    *out = r->status;
  else
    memset(out, 0, sizeof(*out));
}

// Frees the local port number for another socket but keeps the router mapping. A later update with
// the host role enabled opens the port again.
void rnet_host_relay_release_port(RNetHostRelay *r) {
  if (!r) return;
  rnet_host_port_release(&r->port);
  rnet_host_probe_close(&r->probe);
  r->status.probing = 0;
}

// Asks for a fresh probe and report on the next update. It does nothing while a probe is running,
// as that one will report anyway.
void rnet_host_relay_path_cleared(RNetHostRelay *r) {
  if (!r || r->status.mode != 2 || r->probe || !r->status.path[0]) return;
  r->status.path[0] = 0;
  r->next_probe_ms = 0;
}

void rnet_host_relay_leave(RNetHostRelay *r) {
  if (!r) return;
  // Must come before the port record is gone, because the record holds what is needed to remove
  // the mapping; this call can block for a moment.
  rnet_host_port_unmap_release(r);
  rnet_host_probe_close(&r->probe);
  r->retry_ms = 0;
  r->next_probe_ms = 0;
  memset(&r->status, 0, sizeof(r->status));
}

void rnet_host_relay_destroy(RNetHostRelay **r) {
  if (!r || !*r) return;
  rnet_host_relay_leave(*r);
  free(*r);
  *r = nullptr;
}

// On failure *out is left null, so the caller has nothing to close.
int rnet_host_probe_open(RNetHostProbe **out, const char *endpoint, int attempts) {
  if (!out) return -1;
  *out = nullptr;
  char host[128];
  uint16_t port = 0;
  sockaddr_in to;
  if (!endpoint || rnet_os_parse_hostport(endpoint, host, sizeof(host), &port) != 0 || port == 0 ||
      rnet_os_resolve_sockaddr(host, port, &to) != 0)
    return -1;
  // A probe whose number cannot be drawn is not opened: a fixed number
  // would be answered by anyone.
  uint32_t number = 0;
  if (rnet_os_random_bytes(&number, sizeof(number)) != 0) return -1;
  RNetHostProbe *p = (RNetHostProbe *)calloc(1, sizeof(RNetHostProbe));
  if (!p) return -1;
  p->fd = rnet_os_socket_create_dgram();
  sockaddr_in any;
  memset(&any, 0, sizeof(any));
  any.sin_family = AF_INET;
  if (!rnet_os_socket_valid(p->fd) || rnet_os_bind(p->fd, &any) != 0 || rnet_os_set_nonblocking(p->fd) != 0) {
    rnet_os_socket_destroy(&p->fd);
    free(p);
    return -1;
  }
  p->host = to;
  p->probe_len = (size_t)snprintf(p->probe, sizeof(p->probe), "%s%u", "PELKO_HOSTPROBE1 ", number);
  // The host echoes the number behind its own prefix: for 42 the probe has 19 bytes and the
  // expected answer 23.
  p->expect_len = (size_t)snprintf(p->expect, sizeof(p->expect), "%s%u", "PELKO_HOSTPROBE1_ACK ", number);
  p->attempts_allowed = attempts > 0 ? attempts : kProbeAttempts;
  p->next_send_ms = rnet_os_monotonic_ms();
  *out = p;
  return 0;
}

// Returns 1 when the host answered, 0 while still waiting, and -1 when the attempts are used up or
// there is no probe. Answers are read before the attempts are judged, so a late one still counts.
int rnet_host_probe_pump(RNetHostProbe *p) {
  if (!p) return -1;
  for (;;) {
    uint8_t buf[256];
    sockaddr_in from;
    int would_block = 0;
    int n = rnet_os_recvfrom(p->fd, buf, sizeof(buf), &from, &would_block);
    if (n < 0) break;
    if ((size_t)n == p->expect_len && memcmp(buf, p->expect, p->expect_len) == 0) return 1;
  }
  uint64_t now = rnet_os_monotonic_ms();
  // Checked before the attempt limit, so the last send also gets its 400 ms for an answer.
  if (now < p->next_send_ms) return 0;
  if (p->attempts_made >= p->attempts_allowed) return -1;
  rnet_os_sendto(p->fd, p->probe, p->probe_len, &p->host);
  p->attempts_made++;
  p->next_send_ms = now + kProbeSendEveryMs;
  return 0;
}

void rnet_host_probe_close(RNetHostProbe **p) {
  if (!p || !*p) return;
  rnet_os_socket_destroy(&(*p)->fd);
  free(*p);
  *p = nullptr;
}
