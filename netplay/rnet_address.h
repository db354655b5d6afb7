// Address utilities of the netplay library: this machine's IPv4 addresses
// ranked for the player (and offered as bind addresses), free UDP ports, and
// rewriting the port of an endpoint text. Results: 0 or -1 unless stated.
#pragma once

#include <cstddef>
#include <cstdint>

// One listed address.
struct RNetIpv4Candidate {
  char address[16];  // dotted text
  char ifname[128];  // "Unnamed interface" when the system gives none
};

// One interface address as the ranking step sees it. Rank classes: 0 private
// (10/8, 172.16/12, 192.168/16), 1 shared (100.64/10), 2 other, 3 link-local
// (169.254/16), 4 loopback (127/8).
struct RNetIpv4Entry {
  uint32_t addr;  // host order
  char ifname[128];
  int default_route;
  int rank;
};

// Interface names are at most this long (with the terminator).
#define RNET_IFNAME_MAX 128

// The interface of the default route (destination and mask 0, up, lowest
// metric) in a route table as /proc/net/route gives it: its header line,
// then one route per line. 0 with the name in out, -1 when there is none.
int rnet_default_route_ifname(const char *table, char *out, size_t cap);

// Lists the addresses of the interfaces that are up: the default-route
// address first, then by rank class, address and interface name, each
// address once. Returns the number of distinct addresses (which may exceed
// cap; only the first cap rows are written), -1 on failure.
int rnet_ipv4_enumerate(RNetIpv4Candidate *rows, int cap);
// The ranking step alone over given entries (their flags and ranks are
// computed here); the same result. Entries are sorted in place.
int rnet_ipv4_normalize_candidates(RNetIpv4Entry *entries, int count, uint32_t default_route_addr,
                                   RNetIpv4Candidate *rows, int cap);

// 1 when a fresh UDP socket can bind 0.0.0.0 on the port (1..65535).
int rnet_udp_port_available(int port);
// The first port at or after start (1..65535, else 7777) that binds, trying
// at most tries ports (0 or less: 32) and never past 65535; -1 when none.
int rnet_udp_find_free_port(int start, int tries);
// Rewrites the endpoint text in place as its host, a colon and the port
// (1..65535); an empty host becomes "0.0.0.0".
int rnet_endpoint_set_port(char *text, size_t cap, int port);
