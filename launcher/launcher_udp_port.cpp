/*
 * Finds a bindable UDP port for a netplay guest and reads or rewrites the port of an endpoint
 * text. The guest function runs the scan, which probes one port at a time, and formats the first
 * hit. The two endpoint functions only handle text and open no socket.
 */
#include "launcher/launcher_udp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

enum { kDefaultPort = 7777, kGuestFirstPort = 7778, kProbeCount = 32 };

int launcher_udp_port_available(int port) {
  if (port < 1 || port > 65535) return 0;
  const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return 0;
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  at.sin_port = htons((uint16_t)port);
  const int ok = bind(fd, (const sockaddr *)&at, sizeof(at)) == 0;
  // Released at once, since holding the socket would make the later real bind fail.
  close(fd);
  return ok;
}

int launcher_udp_find_free_port(int start, int count) {
  if (start < 1 || start > 65535) start = kDefaultPort;
  if (count <= 0) count = kProbeCount;
  // The 65535 limit wins over count: from 65530 with 32 tries only six ports are probed.
  for (int i = 0; i < count && start + i <= 65535; i++)
    if (launcher_udp_port_available(start + i)) return start + i;
  return -1;
}

int launcher_udp_prepare_guest_bind(char *out, size_t size) {
  if (!out || size < 16) return -1;
  out[0] = 0;
  const int port = launcher_udp_find_free_port(kGuestFirstPort, kProbeCount);
  if (port < 0) return -1;
  const int n = snprintf(out, size, "0.0.0.0:%d", port);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

int launcher_endpoint_port(const char *endpoint) {
  if (!endpoint || !*endpoint) return kDefaultPort;
  const char *colon = strrchr(endpoint, ':');
  if (!colon || !colon[1]) return kDefaultPort;
  // Text after the digits is ignored, so "host:80x" gives 80; without digits strtol returns 0,
  // which becomes 7777.
  const long port = strtol(colon + 1, nullptr, 10);
  return port >= 1 && port <= 65535 ? (int)port : kDefaultPort;
}

int launcher_endpoint_set_port(char *endpoint, size_t size, int port) {
  if (size < 4 || !endpoint || port < 1 || port > 65535) return -1;
  char host[64];
  const char *colon = strrchr(endpoint, ':');
  const size_t len = colon ? (size_t)(colon - endpoint) : strnlen(endpoint, size);
  // Copied out first because the result is printed over endpoint itself.
  snprintf(host, sizeof(host), "%.*s", (int)(len < sizeof(host) - 1 ? len : sizeof(host) - 1), endpoint);
  const int n = snprintf(endpoint, size, "%s:%d", host[0] ? host : "0.0.0.0", port);
  return n > 0 && (size_t)n < size ? 0 : -1;
}
