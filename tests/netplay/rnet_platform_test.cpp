// Socket and clock layer and the address utilities: host-and-port text,
// resolution without a lookup, empty sockets, address ranking, free ports,
// endpoint rewriting, and the two test seams.
#include "netplay/rnet_platform.h"

#include <arpa/inet.h>
#include <errno.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netplay/rnet_address.h"
#include "support/netplay_peers.h"

namespace {

TEST(RnetPlatform, ParsesHostAndPort) {
  struct Case {
    const char *text;
    // The capacity told to the parser, and also the loop's switch: 0 passes a null buffer. The
    // terminator counts against it, so at 4 "abc" fits and "abcd" is refused.
    size_t host_cap;
    int rc;
    // Null where there is no host text to compare: in refused rows and in the row without a
    // buffer.
    const char *host;
    int port;
  } cases[] = {
      {":7777", 64, 0, "0.0.0.0", 7777},
      {"127.0.0.1:7778", 64, 0, "127.0.0.1", 7778},
      {"fe80::1:9000", 64, 0, "fe80::1", 9000},  // two colons split at the last
      {"host:0", 64, 0, "host", 0},
      {"host:65535", 64, 0, "host", 65535},
      {"host:", 64, -1, nullptr, 0},
      {"host:65536", 64, -1, nullptr, 0},
      {"host:77a", 64, -1, nullptr, 0},
      {"host:-1", 64, -1, nullptr, 0},
      {"host", 64, -1, nullptr, 0},
      {"abcd:1", 4, -1, nullptr, 0},  // the host must be shorter than its buffer
      {"abc:1", 4, 0, "abc", 1},
      {":1", 4, -1, nullptr, 0},      // "0.0.0.0" does not fit
      {"abcdef:12", 0, 0, nullptr, 12},  // no host buffer: the port alone
  };
  for (const Case &c : cases) {
    char host[64] = "unchanged";
    // A value no row expects, so a call that returned 0 without writing the port would fail the
    // comparison below.
    uint16_t port = 0xbeef;
    int rc = rnet_os_parse_hostport(c.text, c.host_cap ? host : nullptr, c.host_cap, &port);
    EXPECT_EQ(rc, c.rc) << c.text;
    // After a refusal the outputs are not looked at, so this test promises nothing about what they
    // hold then.
    if (rc != 0) continue;
    EXPECT_EQ(port, c.port) << c.text;
    if (c.host) {
      EXPECT_STREQ(host, c.host) << c.text;
    }
  }
  uint16_t port;
  // The host buffer may be left out, as in the last row above, but the text and the port pointer
  // may not.
  EXPECT_EQ(rnet_os_parse_hostport(nullptr, nullptr, 0, &port), -1);
  EXPECT_EQ(rnet_os_parse_hostport("a:1", nullptr, 0, nullptr), -1);
}

TEST(RnetPlatform, ResolvesWithoutLookupForAddresses) {
  struct Case {
    const char *host;
    const char *address;
  } cases[] = {{nullptr, "0.0.0.0"}, {"", "0.0.0.0"}, {"0.0.0.0", "0.0.0.0"}, {"127.0.0.7", "127.0.0.7"}};
  for (const Case &c : cases) {
    sockaddr_in addr;
    // Fatal on failure, because addr starts uninitialised and is read below. The family and port
    // checks thus also show that the call fills those fields itself.
    ASSERT_EQ(rnet_os_resolve_sockaddr(c.host, 7777, &addr), 0) << (c.host ? c.host : "(null)");
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, c.address);
    EXPECT_EQ(addr.sin_family, AF_INET);
    // The port goes in as a plain number and is stored in network byte order, hence the conversion
    // back.
    EXPECT_EQ(ntohs(addr.sin_port), 7777);
  }
  EXPECT_EQ(rnet_os_resolve_sockaddr("1.2.3.4", 1, nullptr), -1);
}

TEST(RnetPlatform, EmptySocketWouldBlock) {
  netplay_test::RawPeer peer;
  int fd = rnet_os_socket_create_dgram();
  ASSERT_TRUE(rnet_os_socket_valid(fd));
  sockaddr_in addr;
  // Port 0 lets the system pick a free one at bind, so the test cannot collide with a port in use.
  // BoundPort tells the peer below where to send.
  rnet_os_resolve_sockaddr("127.0.0.1", 0, &addr);
  ASSERT_EQ(rnet_os_bind(fd, &addr), 0);
  // Needed before the first receive: on a blocking socket with nothing queued, that call would
  // wait instead of returning.
  ASSERT_EQ(rnet_os_set_nonblocking(fd), 0);
  uint8_t buf[64];
  // Neither 0 nor 1, so the check below passes only if the receive writes the flag.
  int would_block = 7;
  EXPECT_EQ(rnet_os_recvfrom(fd, buf, sizeof(buf), nullptr, &would_block), -1);
  EXPECT_EQ(would_block, 1);
  // The poll has three answers, all seen in this test: 0 for nothing to read, 1 for a waiting
  // datagram, -1 for an error.
  EXPECT_EQ(rnet_os_poll_recv(fd, 0), 0);

  const uint8_t hello[] = {1, 2, 3};
  peer.SendTo(netplay_test::BoundPort(fd), hello, 3);
  // Waits up to a second for the datagram, so that the nonblocking receive after it finds one.
  EXPECT_EQ(rnet_os_poll_recv(fd, 1000), 1);
  sockaddr_in from;
  EXPECT_EQ(rnet_os_recvfrom(fd, buf, sizeof(buf), &from, &would_block), 3);
  // The flag still held 1 from the empty receive, so a successful one has to clear it.
  EXPECT_EQ(would_block, 0);
  EXPECT_EQ(ntohs(from.sin_port), peer.port());

  // A real error is not "would block".
  int closed = -1;
  EXPECT_EQ(rnet_os_recvfrom(closed, buf, sizeof(buf), nullptr, &would_block), -1);
  EXPECT_EQ(would_block, 0);
  EXPECT_EQ(rnet_os_poll_recv(closed, 0), -1);

  // Takes the descriptor's address so that it can set it to -1. The second call then sees -1 and
  // not a number the system may have given to another socket.
  rnet_os_socket_destroy(&fd);
  EXPECT_EQ(fd, -1);
  rnet_os_socket_destroy(&fd);  // harmless
  rnet_os_socket_destroy(nullptr);
}

TEST(RnetPlatform, RandomBytes) {
  uint8_t a[32] = {}, b[32] = {};
  EXPECT_EQ(rnet_os_random_bytes(a, sizeof(a)), 0);
  EXPECT_EQ(rnet_os_random_bytes(b, sizeof(b)), 0);
  // Two honest 32-byte draws match with a chance of 1 in 2^256, so equal buffers mean the source
  // repeats itself or wrote nothing.
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  // A null buffer is accepted only when no bytes are asked for.
  EXPECT_EQ(rnet_os_random_bytes(nullptr, 0), 0);
  EXPECT_EQ(rnet_os_random_bytes(nullptr, 1), -1);
}

TEST(RnetPlatform, ClockSeamReplacesTheMonotonicClock) {
  uint64_t real = rnet_os_monotonic_ms();
  EXPECT_GT(real, 0u);
  {
    // The fake clock lives only in this block. The checks after it expect real time again: a clock
    // stuck at 50 would fall below the first reading on a machine that had been up longer than
    // that.
    netplay_test::FakeClock clock(42);
    EXPECT_EQ(rnet_os_monotonic_ms(), 42u);
    clock.Advance(8);
    EXPECT_EQ(rnet_os_monotonic_ms(), 50u);
  }
  EXPECT_GE(rnet_os_monotonic_ms(), real);
  EXPECT_GT(rnet_os_wall_ms(), 1600000000000ull);
}

// Kept outside the test because the guard is a plain function that receives only the address. The
// test clears it before use.
std::vector<std::string> s_refused;
void RecordRefused(const sockaddr_in *to) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &to->sin_addr, text, sizeof(text));
  s_refused.push_back(text);
}

TEST(RnetPlatform, SendGuardRefusesEverythingOutsideLoopback) {
  netplay_test::RawPeer peer;
  int fd = rnet_os_socket_create_dgram();
  ASSERT_GE(fd, 0);
  s_refused.clear();
  rnet_os_test_set_send_guard(&RecordRefused);
  const uint8_t byte = 1;
  for (const char *outside : {"192.0.2.1", "10.0.0.1", "255.255.255.255", "0.0.0.0"}) {
    sockaddr_in to;
    rnet_os_resolve_sockaddr(outside, 9, &to);
    // Cleared on each pass, so an EPERM left by the address before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(rnet_os_sendto(fd, &byte, 1, &to), -1) << outside;
    EXPECT_EQ(rnet_os_last_error(), EPERM) << outside;
  }
  sockaddr_in inside;
  rnet_os_resolve_sockaddr("127.0.0.1", peer.port(), &inside);
  EXPECT_EQ(rnet_os_sendto(fd, &byte, 1, &inside), 1);
  // The checks since the guard was set are all EXPECTs, so a failure among them cannot return from
  // the test before this call.
  netplay_test::GuardLoopbackSends();
  // Exact list and order: one call for each refused send, and none for 127.0.0.1.
  EXPECT_EQ(s_refused, (std::vector<std::string>{"192.0.2.1", "10.0.0.1", "255.255.255.255", "0.0.0.0"}));
  EXPECT_EQ(peer.Recv(1000).size(), 1u);
  rnet_os_socket_destroy(&fd);
}

// The first octet goes in the top byte: Ip(10, 0, 0, 2) is 0x0A000002. The casts come before the
// shifts because an octet of 128 or more, shifted by 24, would overflow a signed int.
uint32_t Ip(int a, int b, int c, int d) { return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | (uint32_t)d; }

TEST(RnetAddress, RanksInterfaceAddresses) {
  RNetIpv4Entry entries[] = {
      {Ip(127, 0, 0, 1), "lo", 0, 0},        {Ip(169, 254, 3, 4), "eth1", 0, 0},
      {Ip(100, 64, 1, 2), "tailscale0", 0, 0}, {Ip(192, 168, 1, 20), "wlan0", 0, 0},
      {Ip(203, 0, 113, 5), "eth0", 0, 0},    {Ip(10, 0, 0, 2), "veth", 0, 0},
      {Ip(10, 0, 0, 2), "br0", 0, 0},        {Ip(0, 1, 2, 3), "bad", 0, 0},
      {Ip(224, 0, 0, 1), "mcast", 0, 0},     {Ip(172, 20, 0, 1), "docker0", 0, 0},
  };
  RNetIpv4Candidate rows[8];
  int n = rnet_ipv4_normalize_candidates(entries, 10, Ip(203, 0, 113, 5), rows, 8);
  ASSERT_EQ(n, 7);
  const char *expected[][2] = {{"203.0.113.5", "eth0"},   {"10.0.0.2", "br0"},         {"172.20.0.1", "docker0"},
                               {"192.168.1.20", "wlan0"}, {"100.64.1.2", "tailscale0"}, {"169.254.3.4", "eth1"},
                               {"127.0.0.1", "lo"}};
  for (int i = 0; i < n; i++) {
    EXPECT_STREQ(rows[i].address, expected[i][0]) << "row " << i;
    EXPECT_STREQ(rows[i].ifname, expected[i][1]) << "row " << i;
  }
  // The count does not depend on the room given.
  RNetIpv4Entry again[] = {{Ip(127, 0, 0, 1), "lo", 0, 0}, {Ip(10, 1, 1, 1), "a", 0, 0}};
  // Room for one row, yet the answer is 2. The row written is the best ranked, not the first
  // given, which was loopback.
  EXPECT_EQ(rnet_ipv4_normalize_candidates(again, 2, 0, rows, 1), 2);
  EXPECT_STREQ(rows[0].address, "10.1.1.1");

  // This machine: at least loopback, and the same count with or without rows.
  int count = rnet_ipv4_enumerate(nullptr, 0);
  // Fatal, since the count sizes the vector below.
  ASSERT_GE(count, 1);
  std::vector<RNetIpv4Candidate> mine((size_t)count);
  EXPECT_EQ(rnet_ipv4_enumerate(mine.data(), count), count);
  bool loopback = false;
  for (const RNetIpv4Candidate &c : mine) loopback = loopback || strcmp(c.address, "127.0.0.1") == 0;
  EXPECT_TRUE(loopback);
  // Null rows are for counting only and must come with a capacity of 0.
  EXPECT_EQ(rnet_ipv4_enumerate(nullptr, 1), -1);
}

TEST(RnetAddress, ReadsTheDefaultRoutesInterface) {
  const char *header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // In the second case eth1 has the lowest metric, 10, but its flags 0002 lack the up bit. tun0,
  // at 50, has a nonzero mask and so covers only part of the address space. That leaves wlan0 at
  // 600 and eth0 at 100, whose line is read even without a final line feed.
  struct Case {
    const char *rows;
    const char *want;  // "" when there is no default route
  } cases[] = {
      {"eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      // The lowest metric wins; a route that is down or not a default is passed by.
      {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0102A8C0\t0002\t0\t0\t10\t00000000\t0\t0\t0\n"
       "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000080\t0\t0\t0\n"
       "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0",
       "eth0"},
      {"eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", ""},
      {"eth0\t00000000\n", ""},
  };
  for (const Case &c : cases) {
    // Filled beforehand to show that a failed search empties the name and does not leave the old
    // one standing.
    char name[RNET_IFNAME_MAX] = "stale";
    const std::string table = std::string(header) + c.rows;
    EXPECT_EQ(rnet_default_route_ifname(table.c_str(), name, sizeof(name)), c.want[0] ? 0 : -1) << c.rows;
    EXPECT_STREQ(name, c.want) << c.rows;
  }
  // The header alone is no route; a name longer than the room is passed by.
  char name[4];
  EXPECT_EQ(rnet_default_route_ifname(header, name, sizeof(name)), -1);
  // This row would otherwise qualify, being up with zero destination and mask. Only its name
  // fails: 8 characters and a terminator do not fit in 4 bytes.
  EXPECT_EQ(rnet_default_route_ifname("h\nverylong\t00000000\t0\t0003\t0\t0\t1\t00000000\n", name, sizeof(name)), -1);
}

TEST(RnetAddress, FindsFreePorts) {
  // A port someone holds is not available, and a search of one try stops there.
  int fd = rnet_os_socket_create_dgram();
  sockaddr_in any;
  rnet_os_resolve_sockaddr("0.0.0.0", 0, &any);
  ASSERT_EQ(rnet_os_bind(fd, &any), 0);
  int held = netplay_test::BoundPort(fd);
  EXPECT_EQ(rnet_udp_port_available(held), 0);
  EXPECT_EQ(rnet_udp_find_free_port(held, 1), -1);
  int next = rnet_udp_find_free_port(held, 8);
  // Eight tries starting at held reach held + 7 at most, and held itself is taken. -1 is allowed
  // because other programs may hold the neighbours.
  EXPECT_TRUE(next == -1 || (next > held && next < held + 8)) << next;
  rnet_os_socket_destroy(&fd);
  EXPECT_EQ(rnet_udp_port_available(0), 0);
  EXPECT_EQ(rnet_udp_port_available(65536), 0);
  // The search may not run past 65535 or wrap to low ports, however many tries are left.
  int top = rnet_udp_find_free_port(65535, 32);
  EXPECT_TRUE(top == 65535 || top == -1) << top;
}

TEST(RnetAddress, RewritesEndpointPorts) {
  struct Case {
    const char *text;
    // The size told to the call; the real array has 64 bytes. "h:5" needs 4 with its terminator,
    // so 3 is refused.
    size_t cap;
    // Must be 1 to 65535: 0 is refused here, although the parser above accepts "host:0".
    int port;
    int rc;
    const char *result;
  } cases[] = {
      {"0.0.0.0:7777", 64, 7000, 0, "0.0.0.0:7000"},
      {"127.0.0.1:1", 64, 65535, 0, "127.0.0.1:65535"},
      {"", 64, 5, 0, "0.0.0.0:5"},
      {":9", 64, 5, 0, "0.0.0.0:5"},
      {"host", 64, 5, 0, "host:5"},
      {"host:abc", 64, 5, 0, "host:5"},
      {"a:b:9", 64, 5, 0, "a:b:5"},
      {"host:1", 64, 0, -1, nullptr},
      {"host:1", 64, 65536, -1, nullptr},
      {"h:1", 3, 5, -1, nullptr},
      {"host:1", 7, 12345, -1, nullptr},  // "host:12345" does not fit
  };
  for (const Case &c : cases) {
    char text[64];
    // The call rewrites its text in place, so each row gets a writable copy. What follows the last
    // colon is replaced without having to be a number, as "host:abc" shows.
    snprintf(text, sizeof(text), "%s", c.text);
    EXPECT_EQ(rnet_endpoint_set_port(text, c.cap, c.port), c.rc) << c.text << " port " << c.port;
    if (c.result) {
      EXPECT_STREQ(text, c.result);
    }
  }
}

}  // namespace
