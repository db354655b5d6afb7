// The STUN Binding client: the response parser, and discovery against a
// responder of ours on 127.0.0.1.
#include "netplay/rnet_stun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "host/host_test_env.h"
#include "support/router_servers.h"

namespace {

using router_test::Bytes;
using router_test::StunResponder;

// Response copies this id by default and the parser is told to expect it. The request check at the
// end of the Table test spells out the same twelve bytes, so a change here must be made there too.
const uint8_t kTx[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// High byte first, the byte order of the wire: 0x2112 becomes 0x21, 0x12.
void Put16(Bytes &b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
void Put32(Bytes &b, uint32_t v) {
  Put16(b, (uint16_t)(v >> 16));
  Put16(b, (uint16_t)v);
}
// An address attribute: type 0x0020 (the value XOR-ed) or 0x0001.
Bytes Attr(uint16_t type, uint32_t addr, uint16_t port, uint8_t family = 1) {
  Bytes a;
  Put16(a, type);
  // The length counts the value alone: a zero byte, the family, two bytes of port and four of
  // address. With its 4-byte header the attribute takes 12 bytes, also when family 2 is asked for.
  Put16(a, 8);
  a.push_back(0);
  a.push_back(family);
  // The mask is the magic cookie, and for the port its upper half. Port 7777 is 0x1E61 and goes
  // out as 0x3F73.
  if (type == 0x0020) {
    port ^= 0x2112;
    addr ^= 0x2112A442u;
  }
  Put16(a, port);
  Put32(a, addr);
  return a;
}
// Builds a whole datagram: type, length, cookie and transaction id make 20 bytes, then the
// attributes follow. The length field leaves the header out, so one address attribute gives a
// length of 12 in a datagram of 32 bytes. tx must point to at least 12 bytes.
Bytes Response(const std::vector<Bytes> &attrs, const uint8_t *tx = kTx, uint16_t type = 0x0101) {
  Bytes b;
  size_t len = 0;
  for (const Bytes &a : attrs) len += a.size();
  Put16(b, type);
  Put16(b, (uint16_t)len);
  Put32(b, 0x2112A442u);
  b.insert(b.end(), tx, tx + 12);
  for (const Bytes &a : attrs) b.insert(b.end(), a.begin(), a.end());
  return b;
}

constexpr uint32_t kGood = 0xCB007105;   // 203.0.113.5
constexpr uint32_t kOther = 0xC6336407;  // 198.51.100.7

TEST(StunParse, Table) {
  uint8_t other_tx[12];
  memcpy(other_tx, kTx, 12);
  other_tx[11] ^= 1;
  // The length says 5, but three zero bytes pad the value to a multiple of four. A parser that
  // steps by the bare length would miss the attribute after it.
  Bytes unknown = {0x80, 0x22, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  Bytes off_by_four = Response({Attr(0x0020, kGood, 7777)});
  // Turns the low byte of the length from 12 into 16 while the datagram stays at 32 bytes.
  off_by_four[3] += 4;
  Bytes cut = Response({Attr(0x0020, kGood, 7777)});
  // The length field still says 12, yet only 11 bytes follow the header.
  cut.pop_back();
  struct Case {
    const char *name;
    Bytes datagram;
    // 0 means an address was found, -1 that the datagram is refused, and 1 that it belongs to
    // another transaction. The address and port below are compared only for 0, so the failing rows
    // leave them out.
    int result;
    uint32_t addr = 0;
    uint16_t port = 0;
  };
  const Case cases[] = {
      {"XOR-MAPPED-ADDRESS", Response({Attr(0x0020, kGood, 7777)}), 0, kGood, 7777},
      {"MAPPED-ADDRESS alone", Response({Attr(0x0001, kOther, 9000)}), 0, kOther, 9000},
      {"both, MAPPED first: the XOR value", Response({Attr(0x0001, kOther, 9000), Attr(0x0020, kGood, 7777)}), 0, kGood,
       7777},
      {"both, XOR first: the XOR value", Response({Attr(0x0020, kGood, 7777), Attr(0x0001, kOther, 9000)}), 0, kGood,
       7777},
      {"unknown attributes are skipped", Response({unknown, Attr(0x0020, kGood, 7777)}), 0, kGood, 7777},
      {"XOR 0.0.0.0 fails despite a good MAPPED", Response({Attr(0x0020, 0, 7777), Attr(0x0001, kOther, 9000)}), -1},
      {"XOR port 0 fails", Response({Attr(0x0020, kGood, 0), Attr(0x0001, kOther, 9000)}), -1},
      {"multicast fails", Response({Attr(0x0020, 0xE0000001u, 7777)}), -1},
      {"IPv6 family fails", Response({Attr(0x0020, kGood, 7777, 2)}), -1},
      {"exactly 20 bytes", Response({}), -1},
      {"length field off by four", off_by_four, -1},
      {"attribute overruns", cut, -1},
      {"another transaction", Response({Attr(0x0020, kGood, 7777)}, other_tx), 1},
      {"not a success response", Response({Attr(0x0020, kGood, 7777)}, kTx, 0x0111), -1},
      {"no address attribute", Response({unknown}), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t addr = 0;
    uint16_t port = 0;
    EXPECT_EQ(rnet_stun_parse_binding_response_ex(c.datagram.data(), c.datagram.size(), kTx, &addr, &port), c.result);
    if (c.result == 0) {
      EXPECT_EQ(addr, c.addr);
      EXPECT_EQ(port, c.port);
    }
  }
  // A request without attributes is the bare header, so the buffer needs exactly 20 bytes and the
  // length field is zero.
  Bytes request(20);
  rnet_stun_build_binding_request(request.data(), kTx);
  EXPECT_EQ(request, (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

int64_t MsSince(std::chrono::steady_clock::time_point t) {
  // The steady clock keeps a change of the system time out of the measurement. The cast drops
  // fractions, so 989.9 ms counts as 989.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

RNetExternalIpv4Config Config(const StunResponder &server, int timeout_ms) {
  RNetExternalIpv4Config c;
  // The defaults go in first, since they would otherwise overwrite the fields set below.
  rnet_external_ipv4_config_init(&c);
  c.stun_host = "127.0.0.1";
  c.stun_port = server.port();
  c.timeout_ms = timeout_ms;
  return c;
}

TEST(StunDiscover, LoopbackResponderGivesTheMappedAddress) {
  StunResponder server;
  RNetExternalIpv4Config c = Config(server, 0);
  char text[32];
  EXPECT_EQ(rnet_external_ipv4_discover(&c, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "127.0.0.1");
  char small[5];
  EXPECT_EQ(rnet_external_ipv4_discover(&c, small, sizeof(small)), -1);

  char endpoint[32];
  EXPECT_EQ(rnet_external_udp_endpoint_discover(&c, "127.0.0.1:0", endpoint, sizeof(endpoint)), -1);
  EXPECT_EQ(rnet_external_udp_endpoint_discover(&c, "127.0.0.1", endpoint, sizeof(endpoint)), -1);
  int requests = server.requests();
  router_test::StunResponder other(StunResponder::kOtherTransaction);
  RNetExternalIpv4Config co = Config(other, 0);
  EXPECT_EQ(rnet_external_ipv4_discover(&co, text, sizeof(text)), 0) << "another transaction is waited past";
  EXPECT_EQ(server.requests(), requests) << "nothing sent for a bad local endpoint";
}

TEST(StunDiscover, SilenceAndMalformedAnswersTimeOut) {
  StunResponder silent(StunResponder::kSilent);
  char text[32];
  // A timeout of 0 selects the default wait. The bounds below put it between 740 and 989 ms, short
  // enough to tell it from the cap.
  RNetExternalIpv4Config c = Config(silent, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rnet_external_ipv4_discover(&c, text, sizeof(text)), -4);
  int64_t took = MsSince(start);
  EXPECT_GE(took, 740);
  EXPECT_LT(took, 990) << "not the 1,000 ms cap";
  EXPECT_EQ(silent.requests(), 2) << "sent at 0 and about 250 ms";

  // The same silent responder is asked again with a wait above the cap. The upper bound of 2500
  // leaves room for a slow machine and still lies well under the 5000 requested.
  c.timeout_ms = 5000;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(rnet_external_ipv4_discover(&c, text, sizeof(text)), -4);
  took = MsSince(start);
  EXPECT_GE(took, 990);
  EXPECT_LT(took, 2500) << "cut to 1,000 ms";

  StunResponder malformed(StunResponder::kMalformedThenSilent);
  RNetExternalIpv4Config cm = Config(malformed, 300);
  // Silence gives -4, while an answer that could not be parsed is remembered and gives -5 once the
  // time is up.
  EXPECT_EQ(rnet_external_ipv4_discover(&cm, text, sizeof(text)), -5);
}

}  // namespace

namespace {

// Without a configured server the public one is asked, unless the machine's
// settings turn STUN off: then none is, by any caller.
TEST(RnetStunDefault, NoPublicServerWhenTheSettingsTurnStunOff) {
  struct Case {
    const char *setting;
    bool public_server;
  } cases[] = {{nullptr, true}, {"0", true}, {"1", false}, {"1 please", false}};
  for (const Case &c : cases) {
    // Set before the calls below so that they run under this case's value, and limited to one pass
    // of the loop.
    hostenv::ScopedEnv env("RNET_HOST_ICE_NO_STUN", c.setting);
    EXPECT_EQ(rnet_stun_default_host() != nullptr, c.public_server) << (c.setting ? c.setting : "(unset)");
    RNetExternalIpv4Config config;
    rnet_external_ipv4_config_init(&config);
    EXPECT_EQ(config.stun_host != nullptr, c.public_server);
    // Discovery runs only for the cases that turn STUN off. In the others it would go out to a
    // public server and make the test depend on the network.
    if (!c.public_server) {
      char out[64];
      EXPECT_EQ(rnet_external_ipv4_discover(&config, out, sizeof(out)), -2) << "nothing to ask, nothing resolved";
    }
  }
}

}  // namespace
