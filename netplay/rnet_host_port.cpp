// Router port opening for a hosting machine: binds the game port, then
// tries the environment override, UPnP IGD, NAT-PMP and STUN in turn, and
// answers reachability probes on the game port throughout.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_stun.h"

namespace {

// The trailing blank belongs to the prefix and kProbePrefixLen counts it: 16 characters and the
// blank make 17. The acknowledgement prefix is 21 characters long, so an answer is 4 bytes longer
// than its probe. Change these constants and the spelled-out copies in rnet_host_probe_open
// together, or the two sides stop recognising each other.
constexpr char kProbePrefix[] = "PELKO_HOSTPROBE1 ";
constexpr size_t kProbePrefixLen = 17;
constexpr char kAckPrefix[] = "PELKO_HOSTPROBE1_ACK ";
constexpr size_t kProbeMax = 251;
constexpr uint16_t kFirstPort = 7777;
// With port 0 requested, the tries run from 7777 to 7808; a specific port is tried once.
constexpr int kPortTries = 32;
// The search text says MX: 2, which lets a device delay its answer by up to 2 s, so the wait has
// to be longer than that.
constexpr uint64_t kSsdpMs = 2500;
constexpr int kHttpTimeoutMs = 4000;
// Half a second more than the request's own timeout, so a slow request normally fails by itself
// and this deadline only backs it up.
constexpr uint64_t kHttpStageMs = 4500;
constexpr uint64_t kNatPmpMs = 800;
constexpr uint64_t kStunEveryMs = 500;
constexpr uint32_t kStunRequests = 3;
constexpr uint64_t kUnmapMs = 600;
// Used by NAT-PMP only. The UPnP argument list carries the same 7200 as text, so a new lease time
// must be entered in both places.
constexpr uint32_t kLeaseSeconds = 7200;
constexpr char kMappingName[] = "Pelko netplay host";
constexpr char kNoAddress[] =
    "Could not find a public address for this machine: the lobby server will relay the match.";

// Guards both the flag and the address, so a search never picks up a half-written target while the
// test hook is changing it.
std::mutex s_ssdp_lock;
bool s_ssdp_set = false;
sockaddr_in s_ssdp_target;

sockaddr_in s_ssdp_destination() {
  std::lock_guard<std::mutex> lock(s_ssdp_lock);
  if (s_ssdp_set) return s_ssdp_target;
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  return to;
}

// A variable that is set but empty counts as not set.
bool s_env_set(const char *name) {
  const char *v = getenv(name);
  return v && v[0];
}

// Binds on all interfaces; port 0 lets the system choose a free one. The socket must be
// non-blocking because the pump functions read until a receive fails, and a blocking socket would
// hang the calling thread there.
int s_open_udp(uint16_t port) {
  int fd = rnet_os_socket_create_dgram();
  if (!rnet_os_socket_valid(fd)) return -1;
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (rnet_os_bind(fd, &a) != 0 || rnet_os_set_nonblocking(fd) != 0) {
    rnet_os_socket_destroy(&fd);
    return -1;
  }
  return fd;
}

// Drops whatever the router steps were using but leaves game_fd alone, since that socket has to
// keep answering probes through every stage and after the end.
void s_close_side_sockets(RNetHostPort *hp) {
  rnet_os_socket_destroy(&hp->ssdp_fd);
  rnet_os_socket_destroy(&hp->natpmp_fd);
  http_reset(&hp->http);
}

// The one way into RNET_HP_DONE, for success and failure alike. An empty endpoint with done set
// means that no public address was found; callers must test both.
void s_finish(RNetHostPort *hp, const char *endpoint, const char *method, const char *message) {
  snprintf(hp->status.endpoint, sizeof(hp->status.endpoint), "%s", endpoint);
  snprintf(hp->status.method, sizeof(hp->status.method), "%s", method);
  snprintf(hp->status.message, sizeof(hp->status.message), "%s", message);
  snprintf(hp->status.stage, sizeof(hp->status.stage), "done");
  hp->status.done = 1;
  hp->stage = RNET_HP_DONE;
  s_close_side_sockets(hp);
}

// The deadline counts from this moment, so each stage gets its full wait however long the earlier
// ones took.
void s_set_stage(RNetHostPort *hp, uint32_t stage, const char *text, uint64_t wait_ms) {
  hp->stage = stage;
  snprintf(hp->status.stage, sizeof(hp->status.stage), "%s", text);
  hp->deadline_ms = rnet_os_monotonic_ms() + wait_ms;
}

// The last resort, reached from a failed NAT-PMP step or directly when the router may not be
// asked. An unusable server or a failed draw of the transaction id ends the search without an
// endpoint. The wait is 0 because this stage is limited by its count of requests, not by
// deadline_ms.
void s_go_stun(RNetHostPort *hp) {
  s_close_side_sockets(hp);
  s_set_stage(hp, RNET_HP_STUN, "stun", 0);
  char host[128];
  uint16_t port = 0;
  if (rnet_os_parse_hostport(hp->stun_text, host, sizeof(host), &port) != 0 || port == 0 ||
      rnet_os_resolve_sockaddr(host, port, &hp->stun_addr) != 0 || hp->stun_addr.sin_addr.s_addr == 0 ||
      rnet_os_random_bytes(hp->stun_txid, sizeof(hp->stun_txid)) != 0) {
    s_finish(hp, "", "", kNoAddress);
    return;
  }
  hp->stun_sent = 0;
  // Zero makes the first request due on the next pump.
  hp->stun_next_ms = 0;
}

// Entered whenever a UPnP step fails. The side sockets and the HTTP request are closed first, so
// nothing of the abandoned step stays open. Each failure here leads straight on to STUN, without
// waiting for a later pump.
void s_go_natpmp(RNetHostPort *hp) {
  s_close_side_sockets(hp);
  if (!hp->router_allowed || !rnet_hr_default_gateway(hp->gateway, sizeof(hp->gateway)) ||
      rnet_os_resolve_sockaddr(hp->gateway, rnet_hr_natpmp_port(), &hp->gateway_addr) != 0 ||
      hp->gateway_addr.sin_addr.s_addr == 0) {
    s_go_stun(hp);
    return;
  }
  hp->natpmp_fd = s_open_udp(0);
  // Version 0, opcode 0: the NAT-PMP question for the router's public address. It is asked before
  // the mapping because the mapping reply carries only ports.
  const uint8_t request[2] = {0, 0};
  if (!rnet_os_socket_valid(hp->natpmp_fd) ||
      rnet_os_sendto(hp->natpmp_fd, request, sizeof(request), &hp->gateway_addr) != (int)sizeof(request)) {
    s_go_stun(hp);
    return;
  }
  s_set_stage(hp, RNET_HP_NATPMP_ADDRESS, "nat-pmp", kNatPmpMs);
}

// Sends one search for the gateway device and one for its connection service from the same socket,
// as some routers answer only one of them. The result of the sends is not checked; if none gets
// out, the deadline moves on to NAT-PMP.
void s_start_ssdp(RNetHostPort *hp) {
  hp->ssdp_fd = s_open_udp(0);
  if (!rnet_os_socket_valid(hp->ssdp_fd)) {
    s_go_natpmp(hp);
    return;
  }
  static const char *const kTargets[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                         "urn:schemas-upnp-org:service:WANIPConnection:1"};
  sockaddr_in to = s_ssdp_destination();
  for (const char *st : kTargets) {
    char msg[256];
    int n = snprintf(msg, sizeof(msg),
                     "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: "
                     "%s\r\n\r\n",
                     st);
    rnet_os_sendto(hp->ssdp_fd, msg, (size_t)n, &to);
  }
  s_set_stage(hp, RNET_HP_SSDP, "upnp", kSsdpMs);
}

// An SSDP answer counts only when its LOCATION names the machine that sent it.
bool s_location_from_sender(const char *url, const sockaddr_in &from) {
  char host[128], path[512];
  uint16_t port = 0;
  in_addr addr;
  // inet_pton accepts only a dotted IPv4 address, so a LOCATION with a host name is turned down
  // and no name lookup takes place.
  return url_parts(url, host, sizeof(host), &port, path, sizeof(path)) && inet_pton(AF_INET, host, &addr) == 1 &&
         addr.s_addr == from.sin_addr.s_addr;
}

// The control URL must lie on the router that answered the search (the
// host of the description URL, which is the SSDP sender): a description may
// not point the mapping requests at any other machine.
bool s_control_on_router(const char *control_host, const char *desc_url) {
  char host[128], path[512];
  uint16_t port = 0;
  in_addr control_addr, router_addr;
  return url_parts(desc_url, host, sizeof(host), &port, path, sizeof(path)) &&
         inet_pton(AF_INET, host, &router_addr) == 1 && inet_pton(AF_INET, control_host, &control_addr) == 1 &&
         control_addr.s_addr == router_addr.s_addr;
}

// Takes the first usable answer and ignores the rest. Answers are read before the deadline is
// checked, so one already queued when time runs out still counts.
void s_pump_ssdp(RNetHostPort *hp, uint64_t now) {
  for (;;) {
    char buf[2048];
    sockaddr_in from;
    int would_block = 0;
    // One byte is kept back for the terminating zero, which the text search in the answer relies
    // on.
    int n = rnet_os_recvfrom(hp->ssdp_fd, buf, sizeof(buf) - 1, &from, &would_block);
    if (n < 0) break;
    buf[n] = 0;
    char url[512];
    if (!rnet_hr_ssdp_location(buf, url, sizeof(url)) || !s_location_from_sender(url, from)) continue;
    snprintf(hp->desc_url, sizeof(hp->desc_url), "%s", url);
    rnet_os_socket_destroy(&hp->ssdp_fd);
    // No SOAP action and no body: this request only fetches the router's description.
    if (http_begin(&hp->http, hp->desc_url, nullptr, nullptr, kHttpTimeoutMs) != 0) {
      s_go_natpmp(hp);
      return;
    }
    s_set_stage(hp, RNET_HP_DESCRIPTION, "upnp", kHttpStageMs);
    return;
  }
  if (now >= hp->deadline_ms) s_go_natpmp(hp);
}

// Starts one SOAP request on the router's control URL; the answer is collected by later calls of
// s_pump_upnp. False means that nothing was started, either because the body did not fit in cap or
// because the request could not begin, and callers then turn to NAT-PMP.
bool s_soap(RNetHostPort *hp, const char *action, const RNetHrArg *args, int count, size_t cap) {
  char body[2048], soap_action[160];
  if (cap > sizeof(body) || !rnet_hr_soap_body(hp->service_type, action, args, count, body, cap)) return false;
  // UPnP names an action by service type and action name joined with #, for example
  // urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping.
  snprintf(soap_action, sizeof(soap_action), "%s#%s", hp->service_type, action);
  return http_begin(&hp->http, hp->control_url, soap_action, body, kHttpTimeoutMs) == 0;
}

// Serves three stages with one HTTP request at a time: description, then AddPortMapping, then
// GetExternalIPAddress. Each finished answer starts the next request, and any failure, timeout or
// status other than 200 gives up UPnP for NAT-PMP.
void s_pump_upnp(RNetHostPort *hp, uint64_t now) {
  int state = http_pump(&hp->http);
  if ((state != RNET_HTTP_DONE && state != RNET_HTTP_FAILED) && now < hp->deadline_ms) return;
  if (state != RNET_HTTP_DONE || hp->http.status != 200) {
    s_go_natpmp(hp);
    return;
  }
  const char *body = nullptr;
  size_t body_len = 0;
  int status = 0;
  // The next request reuses hp->http, so everything needed from body must be read before s_soap is
  // called.
  rnet_hr_http_split(hp->http.response, hp->http.received, &status, &body, &body_len);
  char port_text[8];
  snprintf(port_text, sizeof(port_text), "%u", (unsigned)hp->status.local_port);
  if (hp->stage == RNET_HP_DESCRIPTION) {
    char host[128], path[512];
    uint16_t port = 0;
    // The order matters: the control URL is taken from the description, split, and checked against
    // the router's address before local_ip_toward finds which of this machine's addresses the
    // router should forward to.
    if (!rnet_hr_igd_control_url(body, hp->desc_url, hp->control_url, sizeof(hp->control_url), hp->service_type,
                                 sizeof(hp->service_type)) ||
        !url_parts(hp->control_url, host, sizeof(host), &port, path, sizeof(path)) ||
        !s_control_on_router(host, hp->desc_url) || !local_ip_toward(host, hp->local_ip, sizeof(hp->local_ip))) {
      // Nothing is asked of a control URL elsewhere, not even its removal.
      hp->control_url[0] = 0;
      s_go_natpmp(hp);
      return;
    }
    // The external and the internal port are the same number, which is why the endpoint can later
    // be built from local_port.
    const RNetHrArg args[] = {{"NewRemoteHost", ""},
                              {"NewExternalPort", port_text},
                              {"NewProtocol", "UDP"},
                              {"NewInternalPort", port_text},
                              {"NewInternalClient", hp->local_ip},
                              {"NewEnabled", "1"},
                              {"NewPortMappingDescription", kMappingName},
                              {"NewLeaseDuration", "7200"}};
    if (!s_soap(hp, "AddPortMapping", args, 8, 2048)) {
      s_go_natpmp(hp);
      return;
    }
    s_set_stage(hp, RNET_HP_ADD_MAPPING, "upnp", kHttpStageMs);
  } else if (hp->stage == RNET_HP_ADD_MAPPING) {
    // Recorded as soon as the router has accepted the mapping, before the public address is known.
    // If the address query then fails and STUN supplies the endpoint, rnet_host_port_unmap_release
    // can still remove the mapping.
    hp->mapped_port = hp->status.local_port;
    if (!s_soap(hp, "GetExternalIPAddress", nullptr, 0, 1024)) {
      s_go_natpmp(hp);
      return;
    }
    s_set_stage(hp, RNET_HP_EXTERNAL_IP, "upnp", kHttpStageMs);
  } else {
    // The router's text goes into the lobby's messages: only a dotted IPv4
    // address other than 0.0.0.0 is taken.
    char address[64];
    in_addr parsed{};
    if (!rnet_hr_xml_text(body, "NewExternalIPAddress", address, sizeof(address)) ||
        inet_pton(AF_INET, address, &parsed) != 1 || parsed.s_addr == 0) {
      s_go_natpmp(hp);
      return;
    }
    char endpoint[96], message[200];
    snprintf(endpoint, sizeof(endpoint), "%s:%u", address, (unsigned)hp->status.local_port);
    snprintf(message, sizeof(message), "Your router forwards UDP port %u (UPnP).", (unsigned)hp->status.local_port);
    s_finish(hp, endpoint, "upnp", message);
  }
}

// Two steps over one socket: the public address, then the mapping, each with its own 800 ms. A
// timeout in either goes on to STUN.
void s_pump_natpmp(RNetHostPort *hp, uint64_t now) {
  for (;;) {
    uint8_t buf[64];
    sockaddr_in from;
    int would_block = 0;
    int n = rnet_os_recvfrom(hp->natpmp_fd, buf, sizeof(buf), &from, &would_block);
    if (n < 0) break;
    // Only datagrams from the gateway's own address and NAT-PMP port are considered; others are
    // skipped without ending the wait.
    if (from.sin_addr.s_addr != hp->gateway_addr.sin_addr.s_addr || from.sin_port != hp->gateway_addr.sin_port)
      continue;
    if (hp->stage == RNET_HP_NATPMP_ADDRESS) {
      // An unreadable reply is passed over here and the wait goes on, whereas in the mapping step
      // below it ends NAT-PMP.
      if (!rnet_hr_natpmp_parse_address(buf, (size_t)n, hp->natpmp_external, sizeof(hp->natpmp_external))) continue;
      uint8_t request[12];
      rnet_hr_natpmp_mapping_request(request, hp->status.local_port, hp->status.local_port, kLeaseSeconds);
      rnet_os_sendto(hp->natpmp_fd, request, sizeof(request), &hp->gateway_addr);
      s_set_stage(hp, RNET_HP_NATPMP_MAPPING, "nat-pmp", kNatPmpMs);
      return;
    }
    uint16_t mapped = 0, result = 0;
    if (!rnet_hr_natpmp_parse_mapping(buf, (size_t)n, &mapped, &result) || mapped == 0) {
      s_go_stun(hp);
      return;
    }
    char endpoint[96], message[200];
    // The router may grant another external port than the one requested, so the endpoint uses
    // mapped and not local_port.
    snprintf(endpoint, sizeof(endpoint), "%s:%u", hp->natpmp_external, (unsigned)mapped);
    snprintf(message, sizeof(message), "Your router forwards UDP port %u (NAT-PMP).", (unsigned)mapped);
    hp->mapped_port = mapped;
    // Tells rnet_host_port_unmap_release to undo the mapping over NAT-PMP instead of UPnP.
    hp->natpmp_mapped = 1;
    s_finish(hp, endpoint, "nat-pmp", message);
    return;
  }
  if (now >= hp->deadline_ms) s_go_stun(hp);
}

// Sends at most three requests, 500 ms apart. If the first leaves at 0 ms, the others follow at
// 500 and 1000 ms, and the search gives up at 1500 ms, so the last request gets its full wait too.
void s_pump_stun(RNetHostPort *hp, uint64_t now) {
  if (now < hp->stun_next_ms) return;
  if (hp->stun_sent >= kStunRequests) {
    s_finish(hp, "", "", kNoAddress);
    return;
  }
  uint8_t request[RNET_STUN_REQUEST_BYTES];
  rnet_stun_build_binding_request(request, hp->stun_txid);
  // Sent from the game socket on purpose: the server reports the public port of the socket it
  // hears from, and another socket would yield a port that is useless to players. The reply
  // therefore arrives in s_read_game_port.
  rnet_os_sendto(hp->game_fd, request, sizeof(request), &hp->stun_addr);
  hp->stun_sent++;
  hp->stun_next_ms = now + kStunEveryMs;
}

// Empties the game socket on each pump. Probes are answered in every stage, STUN replies count
// only in the STUN stage, and all other datagrams are read and dropped.
void s_read_game_port(RNetHostPort *hp) {
  for (;;) {
    uint8_t buf[1500];
    sockaddr_in from;
    int would_block = 0;
    int n = rnet_os_recvfrom(hp->game_fd, buf, sizeof(buf), &from, &would_block);
    if (n < 0) break;
    // Strictly longer than the prefix, so a probe without a number gets no answer. One beyond
    // kProbeMax is dropped as well, which keeps the copy within ack.
    if ((size_t)n > kProbePrefixLen && memcmp(buf, kProbePrefix, kProbePrefixLen) == 0) {
      if ((size_t)n <= kProbeMax) {
        uint8_t ack[kProbeMax + 4];
        memcpy(ack, kAckPrefix, sizeof(kAckPrefix) - 1);
        // Whatever follows the prefix is returned unchanged, because the guest compares the whole
        // answer. A 20-byte probe has 3 bytes after the prefix and gets 21 + 3 = 24 bytes back.
        memcpy(ack + sizeof(kAckPrefix) - 1, buf + kProbePrefixLen, (size_t)n - kProbePrefixLen);
        if (rnet_os_sendto(hp->game_fd, ack, (size_t)n + 4, &from) == n + 4) hp->status.probe_acks++;
      }
      continue;
    }
    if (hp->stage != RNET_HP_STUN) continue;
    uint32_t addr = 0;
    uint16_t port = 0;
    if (rnet_stun_parse_binding_response_ex(buf, (size_t)n, hp->stun_txid, &addr, &port) != 0 || port == 0) continue;
    char endpoint[64], message[200];
    snprintf(endpoint, sizeof(endpoint), "%u.%u.%u.%u:%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
             addr & 255, (unsigned)port);
    snprintf(message, sizeof(message),
             "No UPnP or NAT-PMP router answered. Players reach you only if UDP port %u is forwarded to this "
             "machine; otherwise the lobby server relays the match.",
             (unsigned)hp->status.local_port);
    // The stage is now done, so a repeated STUN reply further on in the queue is skipped while the
    // loop keeps answering probes.
    s_finish(hp, endpoint, "stun", message);
  }
}

// Closes and frees local resources only; it sends the router nothing.
void s_free(RNetHostPort *hp) {
  rnet_os_socket_destroy(&hp->game_fd);
  s_close_side_sockets(hp);
  http_free(&hp->http);
  free(hp);
}

}  // namespace

// Returns 0 once the port is bound and the search has begun, -2 when no port could be bound, and
// -1 for a missing relay or lack of memory. A 0 does not promise an endpoint; that shows in the
// status after later pumps.
int rnet_host_port_open(RNetHostRelay *relay, uint16_t port, const char *stun_text, int router_allowed) {
  if (!relay) return -1;
  // The old record goes first, since its socket would otherwise still hold the port that is about
  // to be bound.
  rnet_host_port_release(&relay->port);
  rnet_os_startup();
  int fd = -1;
  uint16_t bound = 0;
  for (int i = 0; i < (port == 0 ? kPortTries : 1) && fd < 0; i++) {
    bound = port == 0 ? (uint16_t)(kFirstPort + i) : port;
    fd = s_open_udp(bound);
  }
  if (fd < 0) return -2;
  RNetHostPort *hp = (RNetHostPort *)calloc(1, sizeof(RNetHostPort));
  if (!hp) {
    rnet_os_socket_destroy(&fd);
    return -1;
  }
  hp->game_fd = fd;
  // calloc leaves these at 0, which is a valid descriptor on POSIX systems; closing it later would
  // close something unrelated.
  hp->ssdp_fd = hp->natpmp_fd = -1;
  http_init(&hp->http);
  hp->status.local_port = bound;
  const char *no_router = getenv("RNET_HOST_RELAY_NO_ROUTER");
  hp->router_allowed = router_allowed && !(no_router && no_router[0] == '1');
  // The given server, else the public one unless the machine's settings
  // turn STUN off.
  const char *fallback = rnet_stun_default_host();
  if (stun_text && stun_text[0]) {
    snprintf(hp->stun_text, sizeof(hp->stun_text), "%s", stun_text);
  } else if (fallback) {
    snprintf(hp->stun_text, sizeof(hp->stun_text), "%s:%u", fallback, (unsigned)RNET_STUN_DEFAULT_PORT);
  }
  snprintf(hp->status.message, sizeof(hp->status.message), "Opening UDP port %u...", (unsigned)bound);
  relay->port = hp;
  // The override skips the whole search, yet the port stays bound and goes on answering probes.
  if (s_env_set("RNET_HOST_RELAY_ENDPOINT")) {
    s_finish(hp, getenv("RNET_HOST_RELAY_ENDPOINT"), "env", "Advertising RNET_HOST_RELAY_ENDPOINT (test override).");
  } else if (hp->router_allowed) {
    s_start_ssdp(hp);
  } else {
    s_go_stun(hp);
  }
  return 0;
}

void rnet_host_port_pump(RNetHostPort *hp) {
  if (!hp) return;
  // Read before the stage is advanced, so a STUN reply that is already waiting wins over the step
  // that would give up.
  s_read_game_port(hp);
  uint64_t now = rnet_os_monotonic_ms();
  switch (hp->stage) {
    case RNET_HP_SSDP:
      s_pump_ssdp(hp, now);
      break;
    case RNET_HP_DESCRIPTION:
    case RNET_HP_ADD_MAPPING:
    case RNET_HP_EXTERNAL_IP:
      s_pump_upnp(hp, now);
      break;
    case RNET_HP_NATPMP_ADDRESS:
    case RNET_HP_NATPMP_MAPPING:
      s_pump_natpmp(hp, now);
      break;
    case RNET_HP_STUN:
      s_pump_stun(hp, now);
      break;
    default:
      break;
  }
}

void rnet_host_port_status(const RNetHostPort *hp, RNetHostPortStatus *out) {
  if (!out) return;
  if (hp)
    *out = hp->status;
  else
    memset(out, 0, sizeof(*out));
}

// For leaving a room: takes back the router mapping, then frees the record. With UPnP it blocks
// the caller in 10 ms naps for about 600 ms at most, and it goes on to free the record whatever
// the router answers.
void rnet_host_port_unmap_release(RNetHostRelay *relay) {
  if (!relay || !relay->port) return;
  RNetHostPort *hp = relay->port;
  if (hp->mapped_port && hp->control_url[0] && !hp->natpmp_mapped) {
    char port_text[8];
    snprintf(port_text, sizeof(port_text), "%u", (unsigned)hp->mapped_port);
    const RNetHrArg args[] = {{"NewRemoteHost", ""}, {"NewExternalPort", port_text}, {"NewProtocol", "UDP"}};
    char body[2048], soap_action[160];
    if (rnet_hr_soap_body(hp->service_type, "DeletePortMapping", args, 3, body, sizeof(body))) {
      snprintf(soap_action, sizeof(soap_action), "%s#DeletePortMapping", hp->service_type);
      const uint64_t start = rnet_os_monotonic_ms();
      if (http_begin(&hp->http, hp->control_url, soap_action, body, (int)kUnmapMs) == 0) {
        for (;;) {
          int state = http_pump(&hp->http);
          if (state == RNET_HTTP_DONE || state == RNET_HTTP_FAILED || rnet_os_monotonic_ms() - start >= kUnmapMs) break;
          rnet_os_sleep_micros(10000);
        }
      }
    }
  }
  if (hp->natpmp_mapped && hp->gateway[0] && hp->mapped_port) {
    sockaddr_in gw;
    int fd = s_open_udp(0);
    if (fd >= 0 && rnet_os_resolve_sockaddr(hp->gateway, rnet_hr_natpmp_port(), &gw) == 0) {
      uint8_t request[12];
      // In NAT-PMP a lifetime of 0 with external port 0 asks for the mapping of this internal port
      // to be deleted. It is sent once and no reply is awaited.
      rnet_hr_natpmp_mapping_request(request, hp->status.local_port, 0, 0);
      rnet_os_sendto(fd, request, sizeof(request), &gw);
    }
    rnet_os_socket_destroy(&fd);
  }
  s_free(hp);
  relay->port = nullptr;
}

// Frees the record but leaves a router mapping in place, unlike rnet_host_port_unmap_release.
void rnet_host_port_release(RNetHostPort **hp) {
  if (!hp || !*hp) return;
  s_free(*hp);
  *hp = nullptr;
}

// Test hook: redirects later searches to the given address; null restores the multicast group.
void rnet_host_relay_test_set_ssdp_target(const sockaddr_in *target) {
  std::lock_guard<std::mutex> lock(s_ssdp_lock);
  s_ssdp_set = target != nullptr;
  if (target) s_ssdp_target = *target;
}
