/*
 * Asks a STUN server which IPv4 address and port it sees this machine behind. Both public
 * discovery calls go through s_discover, which fills in defaults, opens a temporary UDP socket,
 * sends one Binding Request repeatedly and feeds the server's datagrams to the parser until one is
 * good or the time is up. The parser keeps no state and checks the whole message before it writes
 * a result. Addresses are handled in host order from parsing to the printed text.
 */
#include "netplay/rnet_stun.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_platform.h"

const char *const kRnetStunDefaultHost = "stun.l.google.com";

namespace {

// The magic cookie of STUN, which also masks the address and port in the XOR form.
constexpr uint32_t kCookie = 0x2112A442u;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMapped = 0x0001;
constexpr uint16_t kAttrXorMapped = 0x0020;

uint16_t s_be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t s_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

bool s_unusable(uint32_t addr, uint16_t port) {
  return port == 0 || (addr >> 24) == 0 || (addr >> 29) == 7;  // 0.0.0.0/8, 224.0.0.0/3
}

int s_discover(const RNetExternalIpv4Config *config, const char *local_endpoint, uint32_t *addr_out,
               uint16_t *port_out) {
  RNetExternalIpv4Config c;
  rnet_external_ipv4_config_init(&c);
  if (config) {
    // A host named by the caller is used even when the environment turns the default server off.
    if (config->stun_host && config->stun_host[0]) c.stun_host = config->stun_host;
    // Only the low 16 bits count, so 65536 becomes 0 and then the default port.
    c.stun_port = config->stun_port & 0xFFFF;
    if (c.stun_port == 0) c.stun_port = RNET_STUN_DEFAULT_PORT;
    c.timeout_ms = config->timeout_ms <= 0 ? 750 : (config->timeout_ms >= 1000 ? 1000 : config->timeout_ms);
  }
  sockaddr_in server;
  if (rnet_os_resolve_sockaddr(c.stun_host, (uint16_t)c.stun_port, &server) != 0 || server.sin_addr.s_addr == 0)
    return -2;
  uint8_t txid[RNET_STUN_TXID_BYTES];
  if (rnet_os_random_bytes(txid, sizeof(txid)) != 0) return -6;
  uint8_t request[RNET_STUN_REQUEST_BYTES];
  rnet_stun_build_binding_request(request, txid);

  // Left zeroed without a local endpoint, which binds to any interface and a port the system
  // picks.
  sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  if (local_endpoint) {
    char host[128];
    uint16_t port = 0;
    if (rnet_os_parse_hostport(local_endpoint, host, sizeof(host), &port) != 0 || port == 0) return -1;
    if (rnet_os_resolve_sockaddr(host, port, &local) != 0) return -2;
  }
  rnet_os_startup();
  int fd = rnet_os_socket_create_dgram();
  if (!rnet_os_socket_valid(fd)) return -3;
  rnet_os_setsockopt_reuseaddr(fd, 1);
  if (rnet_os_set_nonblocking(fd) != 0) {
    rnet_os_socket_destroy(&fd);
    return -3;
  }
  if (rnet_os_bind(fd, &local) != 0) {
    rnet_os_socket_destroy(&fd);
    return -7;
  }

  // The clock starts after the name lookup, so timeout_ms does not cover time spent resolving.
  const uint64_t start = rnet_os_monotonic_ms();
  const uint64_t end = start + (uint64_t)c.timeout_ms;
  // A malformed answer does not end the search, since a good one may still follow; it only turns
  // the final -4 into -5.
  bool malformed = false;
  int rc = 1;  // 1: still looking
  // The wait before a resend grows. With 750 ms requests go out at 0 and 250; with 1000 ms at 0,
  // 250 and 750.
  uint64_t slice = 250;
  while (rc == 1) {
    // Each resend carries the same transaction id, so a late answer to an earlier copy still
    // counts.
    if (rnet_os_sendto(fd, request, sizeof(request), &server) != (int)sizeof(request)) {
      rc = -3;
      break;
    }
    const uint64_t slice_end = rnet_os_monotonic_ms() + slice;
    while (rc == 1) {
      uint64_t now = rnet_os_monotonic_ms();
      if (now >= end) {
        rc = malformed ? -5 : -4;
        break;
      }
      if (now >= slice_end) break;
      uint64_t wait = (slice_end < end ? slice_end : end) - now;
      int ready = rnet_os_poll_recv(fd, (int)wait);
      if (ready < 0) {
        rc = -3;
        break;
      }
      if (ready == 0) continue;
      // Drains what has arrived before polling again; running dry leaves only this loop, while a
      // real receive error ends the search.
      for (;;) {
        uint8_t buf[1500];
        sockaddr_in from;
        int would_block = 0;
        int n = rnet_os_recvfrom(fd, buf, sizeof(buf), &from, &would_block);
        if (n < 0) {
          if (!would_block) rc = -3;
          break;
        }
        // Datagrams from elsewhere are ignored and do not count as malformed.
        if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) continue;
        int parsed = rnet_stun_parse_binding_response_ex(buf, (size_t)n, txid, addr_out, port_out);
        if (parsed == 0) {
          rc = 0;
          break;
        }
        if (parsed < 0) malformed = true;
      }
    }
    if (rc != 1) break;
    if (rnet_os_monotonic_ms() >= end) {
      rc = malformed ? -5 : -4;
      break;
    }
    slice = slice < (uint64_t)c.timeout_ms / 2 ? slice * 2 : (uint64_t)c.timeout_ms;
  }
  rnet_os_socket_destroy(&fd);
  return rc;
}

}  // namespace

void rnet_stun_build_binding_request(uint8_t out[RNET_STUN_REQUEST_BYTES], const uint8_t txid[RNET_STUN_TXID_BYTES]) {
  out[0] = (uint8_t)(kBindingRequest >> 8);
  out[1] = (uint8_t)kBindingRequest;
  // The length field counts the bytes after the header, and this request has no attributes.
  out[2] = out[3] = 0;
  out[4] = (uint8_t)(kCookie >> 24);
  out[5] = (uint8_t)(kCookie >> 16);
  out[6] = (uint8_t)(kCookie >> 8);
  out[7] = (uint8_t)kCookie;
  memcpy(out + 8, txid, RNET_STUN_TXID_BYTES);
}

int rnet_stun_parse_binding_response_ex(const uint8_t *data, size_t len, const uint8_t txid[RNET_STUN_TXID_BYTES],
                                        uint32_t *addr_out, uint16_t *port_out) {
  if (!data || !txid || !addr_out || len < 20) return -1;
  if (s_be16(data) != kBindingSuccess || s_be32(data + 4) != kCookie) return -1;
  // Tested before the body, so an answer to another transaction gives 1 even when its body is
  // broken.
  if (memcmp(data + 8, txid, RNET_STUN_TXID_BYTES) != 0) return 1;
  size_t body = s_be16(data + 2);
  // The stated length must fill the datagram exactly, with nothing missing or trailing.
  if (body != len - 20 || body % 4 != 0 || body == 0) return -1;
  bool have_xor = false, have_plain = false;
  uint32_t xor_addr = 0, plain_addr = 0;
  uint16_t xor_port = 0, plain_port = 0;
  size_t at = 20;
  while (at < len) {
    if (len - at < 4) return -1;
    uint16_t type = s_be16(data + at);
    size_t alen = s_be16(data + at + 2);
    // Attributes are padded to four bytes: a length of 5 takes up 8. The check below compares with
    // the bytes left, so neither the value nor the step to the next attribute leaves the datagram.
    size_t padded = (alen + 3) & ~(size_t)3;
    if (padded > len - at - 4) return -1;
    const uint8_t *v = data + at + 4;
    if (type == kAttrXorMapped || type == kAttrMapped) {
      // The value is a zero byte, family 1 (IPv4), the port and the address. An IPv6 mapping
      // therefore fails the whole response, while attributes of other types are skipped.
      if (alen != 8 || v[0] != 0 || v[1] != 1) return -1;
      uint16_t port = s_be16(v + 2);
      uint32_t addr = s_be32(v + 4);
      if (type == kAttrXorMapped) {
        // The port is masked with the cookie's upper half: 0xBD52 on the wire is 0x9C40, port
        // 40000.
        port ^= (uint16_t)(kCookie >> 16);
        addr ^= kCookie;
      }
      if (s_unusable(addr, port)) return -1;
      if (type == kAttrXorMapped) {
        have_xor = true;
        xor_addr = addr;
        xor_port = port;
      } else {
        have_plain = true;
        plain_addr = addr;
        plain_port = port;
      }
    }
    at += 4 + padded;
  }
  // The XOR form wins in whatever order the two come, because some NATs rewrite plain addresses
  // inside packets. Of repeated attributes the last stands.
  if (!have_xor && !have_plain) return -1;
  *addr_out = have_xor ? xor_addr : plain_addr;
  if (port_out) *port_out = have_xor ? xor_port : plain_port;
  return 0;
}

int rnet_stun_parse_binding_response(const uint8_t *data, size_t len, const uint8_t txid[RNET_STUN_TXID_BYTES],
                                     uint32_t *addr_out) {
  return rnet_stun_parse_binding_response_ex(data, len, txid, addr_out, nullptr);
}

const char *rnet_stun_default_host(void) {
  const char *off = getenv("RNET_HOST_ICE_NO_STUN");
  return off && off[0] == '1' ? nullptr : kRnetStunDefaultHost;
}

void rnet_external_ipv4_config_init(RNetExternalIpv4Config *config) {
  if (!config) return;
  config->stun_host = rnet_stun_default_host();
  config->stun_port = RNET_STUN_DEFAULT_PORT;
  config->timeout_ms = 750;
}

int rnet_external_ipv4_discover(const RNetExternalIpv4Config *config, char *out, size_t cap) {
  if (!out || cap == 0) return -1;
  out[0] = 0;
  uint32_t addr = 0;
  int rc = s_discover(config, nullptr, &addr, nullptr);
  if (rc != 0) return rc;
  int n = snprintf(out, cap, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
  // Text that does not fit is emptied instead of left cut short, as a cut address could look like
  // another valid one. A cap of 16 holds the longest.
  if (n < 0 || (size_t)n >= cap) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

// The mapping is that of a temporary socket bound to local_endpoint and closed before this
// returns, so the port is free to be bound again. A cap of 22 holds the longest text.
int rnet_external_udp_endpoint_discover(const RNetExternalIpv4Config *config, const char *local_endpoint, char *out,
                                        size_t cap) {
  if (!local_endpoint || !out || cap == 0) return -1;
  out[0] = 0;
  uint32_t addr = 0;
  uint16_t port = 0;
  int rc = s_discover(config, local_endpoint, &addr, &port);
  if (rc != 0) return rc;
  int n = snprintf(out, cap, "%u.%u.%u.%u:%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255,
                   (unsigned)port);
  if (n < 0 || (size_t)n >= cap) {
    out[0] = 0;
    return -1;
  }
  return 0;
}
