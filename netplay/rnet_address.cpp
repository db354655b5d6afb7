/*
 * Finds the machine's IPv4 addresses in order of usefulness, probes for a free UDP port and
 * rewrites the port in an endpoint text. Enumeration collects the addresses of interfaces that are
 * up, takes the default route's interface from the kernel's table, and passes both to the
 * normaliser, which filters, ranks, sorts and removes duplicates. The parsing and normalising
 * steps work on plain arguments, so they can run without touching the network. No state is kept
 * between calls.
 */
#include "netplay/rnet_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netplay/rnet_platform.h"

namespace {

int rank_class(uint32_t a) {
  if ((a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168)) return 0;
  if ((a >> 22) == (100u << 2 | 1)) return 1;  // 100.64.0.0/10
  if ((a >> 16) == (169u << 8 | 254)) return 3;
  if ((a >> 24) == 127) return 4;
  return 2;
}

// The kernel's IPv4 route table, as /proc/net/route gives it.
std::string read_route_table(void) {
  std::string text;
  FILE *f = fopen("/proc/net/route", "r");
  if (!f) return text;
  char buf[4096];
  // Files under /proc report no useful size, so the text is read in chunks until it ends or
  // reaches 1 MiB.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() < (1u << 20);) text.append(buf, n);
  fclose(f);
  return text;
}

}  // namespace

// Reorders entries in place. The result is the number of distinct addresses, which can exceed cap,
// so callers must not read more than cap rows.
int rnet_ipv4_normalize_candidates(RNetIpv4Entry *entries, int count, uint32_t default_route, RNetIpv4Candidate *rows,
                                   int cap) {
  if ((!entries && count > 0) || (!rows && cap > 0)) return -1;
  int kept = 0;
  for (int i = 0; i < count; i++) {
    uint32_t a = entries[i].addr;
    if ((a >> 24) == 0 || (a >> 29) == 7) continue;  // 0.0.0.0/8 and 224.0.0.0/3
    RNetIpv4Entry e = entries[i];
    e.ifname[sizeof(e.ifname) - 1] = 0;
    e.default_route = default_route != 0 && default_route == a;
    e.rank = rank_class(a);
    // kept never runs ahead of i, so compacting in place overwrites no entry still to be read.
    entries[kept++] = e;
  }
  // Flag and rank both derive from the address, so equal addresses end up side by side for the
  // duplicate check below. The name breaks ties, which makes the order independent of how the
  // interfaces were listed.
  std::sort(entries, entries + kept, [](const RNetIpv4Entry &x, const RNetIpv4Entry &y) {
    if (x.default_route != y.default_route) return x.default_route > y.default_route;
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.addr != y.addr) return x.addr < y.addr;
    return strcmp(x.ifname, y.ifname) < 0;
  });
  int distinct = 0;
  for (int i = 0; i < kept; i++) {
    if (i > 0 && entries[i].addr == entries[i - 1].addr) continue;
    if (distinct < cap) {
      uint32_t a = entries[i].addr;
      snprintf(rows[distinct].address, sizeof(rows[distinct].address), "%u.%u.%u.%u", a >> 24, (a >> 16) & 255,
               (a >> 8) & 255, a & 255);
      snprintf(rows[distinct].ifname, sizeof(rows[distinct].ifname), "%s", entries[i].ifname);
    }
    distinct++;
  }
  return distinct;
}

int rnet_default_route_ifname(const char *table, char *out, size_t cap) {
  if (!table || !out || cap == 0) return -1;
  out[0] = 0;
  unsigned long best_metric = ~0ul;
  const char *line = strchr(table, '\n');  // past the header
  // line points at a newline here, and the increment steps to the next row. The loop ends at the
  // last newline or at the end of the text.
  while (line && *++line) {
    const char *next = strchr(line, '\n');
    const std::string row(line, next ? (size_t)(next - line) : strlen(line));
    line = next;
    char iface[64], dest[16], gateway[16], mask[16];
    unsigned flags = 0, refcnt = 0, use = 0;
    unsigned long metric = 0;
    if (sscanf(row.c_str(), "%63s %15s %15s %x %u %u %lu %15s", iface, dest, gateway, &flags, &refcnt, &use, &metric,
               mask) != 8)
      continue;
    const unsigned kRouteUp = 0x1;
    // A default route has both destination and mask at zero.
    if (!(flags & kRouteUp) || strcmp(dest, "00000000") != 0 || strcmp(mask, "00000000") != 0) continue;
    // The lowest metric wins and a tie keeps the earlier row: 100 beats 600 in either order. A
    // name too long for out is skipped, since a shortened one would match no interface.
    if (metric >= best_metric || strlen(iface) >= cap) continue;
    best_metric = metric;
    snprintf(out, cap, "%s", iface);
  }
  return out[0] ? 0 : -1;
}

int rnet_ipv4_enumerate(RNetIpv4Candidate *rows, int cap) {
  if (!rows && cap > 0) return -1;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int count = 0, room = 16;
  RNetIpv4Entry *entries = (RNetIpv4Entry *)malloc(sizeof(RNetIpv4Entry) * (size_t)room);
  int rc = entries ? 0 : -1;
  for (struct ifaddrs *ifa = list; ifa && rc == 0; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !(ifa->ifa_flags & IFF_UP)) continue;
    if (count == room) {
      // When realloc fails the old block is still valid, so it stays in entries and is released at
      // the end.
      RNetIpv4Entry *grown = (RNetIpv4Entry *)realloc(entries, sizeof(RNetIpv4Entry) * (size_t)room * 2);
      if (!grown) {
        rc = -1;
        break;
      }
      entries = grown;
      room *= 2;
    }
    RNetIpv4Entry &e = entries[count++];
    memset(&e, 0, sizeof(e));
    e.addr = ntohl(((const sockaddr_in *)ifa->ifa_addr)->sin_addr.s_addr);
    snprintf(e.ifname, sizeof(e.ifname), "%s",
             ifa->ifa_name && *ifa->ifa_name ? ifa->ifa_name : "Unnamed interface");
  }
  freeifaddrs(list);
  // The default route's interface, read rather than asked of a socket
  // connected outward: its first address is the default-route address.
  char route_if[RNET_IFNAME_MAX] = "";
  uint32_t default_route = 0;
  if (rnet_default_route_ifname(read_route_table().c_str(), route_if, sizeof(route_if)) == 0)
    for (int i = 0; i < count && !default_route; i++)
      if (strcmp(entries[i].ifname, route_if) == 0) default_route = entries[i].addr;
  if (rc == 0) rc = rnet_ipv4_normalize_candidates(entries, count, default_route, rows, cap);
  free(entries);
  return rc;
}

// Tests the port by really binding it and then closing the socket, so the answer holds only for
// that moment and a later bind can still fail.
int rnet_udp_port_available(int port) {
  if (port < 1 || port > 65535) return 0;
  int fd = rnet_os_socket_create_dgram();
  if (fd < 0) return 0;
  sockaddr_in addr;
  rnet_os_resolve_sockaddr(nullptr, (uint16_t)port, &addr);
  int ok = rnet_os_bind(fd, &addr) == 0;
  rnet_os_socket_destroy(&fd);
  return ok;
}

int rnet_udp_find_free_port(int start, int tries) {
  if (start < 1 || start > 65535) start = 7777;
  if (tries <= 0) tries = 32;
  // The search does not wrap: from 65530 with 32 tries it tests six ports and then returns -1.
  for (int port = start; port <= 65535 && port - start < tries; port++)
    if (rnet_udp_port_available(port)) return port;
  return -1;
}

int rnet_endpoint_set_port(char *text, size_t cap, int port) {
  if (cap < 4 || !text || port < 1 || port > 65535) return -1;
  char host[64];
  uint16_t old_port = 0;
  // If parsing gives no host, the text before the last colon is used, and an empty host becomes
  // 0.0.0.0.
  if (rnet_os_parse_hostport(text, host, sizeof(host), &old_port) != 0 || !host[0]) {
    const char *colon = strrchr(text, ':');
    if (!text[0] || text[0] == ':') {
      strcpy(host, "0.0.0.0");
    } else {
      size_t n = colon ? (size_t)(colon - text) : strlen(text);
      if (n > sizeof(host) - 1) n = sizeof(host) - 1;
      memcpy(host, text, n);
      host[n] = 0;
      if (!host[0]) strcpy(host, "0.0.0.0");
    }
  }
  // Built in a separate buffer, so text stays unchanged when the result does not fit in cap.
  char out[128];
  int n = snprintf(out, sizeof(out), "%s:%d", host, port);
  if (n <= 0 || (size_t)n >= cap) return -1;
  memcpy(text, out, (size_t)n + 1);
  return 0;
}
