// Datagram transports on 127.0.0.1 (plain, learning, LAN hub), the input
// rings, and the link simulator on the test clock.
#include "netplay/rnet_transport.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_rings.h"
#include "support/netplay_peers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hostenv::ScopedEnv;
using netplay_test::FakeClock;
using netplay_test::kTag;
using netplay_test::Loopback;
using netplay_test::RawPeer;

constexpr uint32_t kSession = 77;

Bytes Hello(uint8_t slot, uint32_t session = kSession) {
  Bytes b(RNET_SHORT_DATAGRAM);
  b.resize((size_t)rnet_proto_encode_hello(b.data(), b.size(), kTag, session, slot, 4, 2));
  return b;
}

Bytes Ready(uint8_t slot) {
  Bytes b(RNET_SHORT_DATAGRAM);
  b.resize((size_t)rnet_proto_encode_ready(b.data(), b.size(), kTag, kSession, slot));
  return b;
}

// A numbered datagram (not a protocol message): 4 bytes of its number.
Bytes Numbered(uint32_t n) { return {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)}; }

// A transport and its port; shut down at the end of the scope.
struct Transport {
  RNetTransport t;
  Transport() { rnet_transport_init(&t); }
  ~Transport() { rnet_transport_shutdown(&t); }
  uint16_t port() const { return netplay_test::BoundPort(t.sock); }
  Bytes Recv() {
    uint8_t buf[RNET_DATAGRAM_MAX];
    int n = rnet_transport_recv(&t, buf, sizeof(buf));
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }
  // Waits (wall clock, at most 1 s) until the socket holds a datagram.
  void AwaitReadable() { rnet_os_poll_recv(t.sock, 1000); }
};

// No link simulator unless a test asks for one.
struct NoSimulator {
  ScopedEnv latency{"RNET_SIM_LATENCY_MS", nullptr}, loss{"RNET_SIM_LOSS_PCT", nullptr},
      jitter{"RNET_SIM_JITTER_MS", nullptr}, seed{"RNET_SIM_SEED", nullptr};
};

TEST(RnetTransport, PlainTransportHearsOnlyItsPeer) {
  NoSimulator env;
  RawPeer peer, stranger;
  Transport tr;
  ASSERT_EQ(rnet_transport_start_lan(&tr.t, "127.0.0.1:0", Loopback(peer.port()).c_str()), 0);
  EXPECT_EQ(tr.t.mode, RNET_TRANSPORT_UDP);
  EXPECT_EQ(tr.Recv(), Bytes());
  stranger.SendTo(tr.port(), Numbered(1));
  peer.SendTo(tr.port(), Numbered(2));
  tr.AwaitReadable();
  EXPECT_EQ(tr.Recv(), Numbered(2));  // the stranger's datagram is passed over in the same call
  EXPECT_EQ(tr.Recv(), Bytes());
  const Bytes out = Numbered(3);
  EXPECT_EQ(rnet_transport_send(&tr.t, out.data(), out.size()), 4);
  EXPECT_EQ(peer.Recv(), out);
  EXPECT_EQ(rnet_transport_send(&tr.t, out.data(), 0), -1);

  // Bad endpoints leave no socket behind.
  EXPECT_EQ(rnet_transport_start_lan(&tr.t, "127.0.0.1:0", "127.0.0.1:0"), -1);
  EXPECT_EQ(tr.t.mode, RNET_TRANSPORT_NONE);
  EXPECT_EQ(tr.t.sock, -1);
  EXPECT_EQ(rnet_transport_start_lan(&tr.t, "127.0.0.1", nullptr), -1);
  EXPECT_EQ(rnet_transport_start_lan(&tr.t, "127.0.0.1:99999", nullptr), -1);
}

TEST(RnetTransport, LearningTransportSendsOnlyOnceThePeerIsAccepted) {
  NoSimulator env;
  RawPeer first, second;
  Transport tr;
  ASSERT_EQ(rnet_transport_start_lan(&tr.t, "127.0.0.1:0", ""), 0);
  const Bytes out = Numbered(9);
  EXPECT_EQ(rnet_transport_send(&tr.t, out.data(), out.size()), -1);
  first.SendTo(tr.port(), Numbered(1));
  tr.AwaitReadable();
  EXPECT_EQ(tr.Recv(), Numbered(1));
  EXPECT_TRUE(tr.t.pending_set);
  EXPECT_EQ(rnet_transport_send(&tr.t, out.data(), out.size()), -1);  // noted, not yet accepted
  rnet_transport_accept_pending_peer(&tr.t);
  EXPECT_EQ(rnet_transport_send(&tr.t, out.data(), out.size()), 4);
  EXPECT_EQ(first.Recv(), out);
  // Now fixed: another sender is not heard.
  second.SendTo(tr.port(), Numbered(2));
  first.SendTo(tr.port(), Numbered(3));
  tr.AwaitReadable();
  EXPECT_EQ(tr.Recv(), Numbered(3));
}

// A LAN hub and three guests that have each announced their seat.
struct HubFixture {
  NoSimulator env;
  Transport hub;
  RawPeer guests[3];
  HubFixture() {
    EXPECT_EQ(rnet_transport_start_lan_hub(&hub.t, "127.0.0.1:0", kTag, kSession), 0);
    for (int i = 0; i < 3; i++) {
      guests[i].SendTo(hub.port(), Hello((uint8_t)(i + 1)));
      hub.AwaitReadable();
      EXPECT_EQ(hub.Recv(), Hello((uint8_t)(i + 1)));
    }
    for (RawPeer &g : guests) g.Drain();
  }
};

TEST(RnetTransport, LanHubRelaysEachGuestToTheOthers) {
  HubFixture f;
  for (int seat = 1; seat <= 3; seat++) {
    EXPECT_TRUE(f.hub.t.seat_known[seat]);
    EXPECT_EQ(ntohs(f.hub.t.seat_addr[seat].sin_port), f.guests[seat - 1].port());
  }
  for (int i = 0; i < 3; i++) {
    f.guests[i].SendTo(f.hub.port(), Ready((uint8_t)(i + 1)));
    f.hub.AwaitReadable();
    EXPECT_EQ(f.hub.Recv(), Ready((uint8_t)(i + 1)));
  }
  for (int i = 0; i < 3; i++) {
    std::set<Bytes> got;
    for (const Bytes &d : f.guests[i].Drain()) got.insert(d);
    std::set<Bytes> others;
    for (int j = 0; j < 3; j++)
      if (j != i) others.insert(Ready((uint8_t)(j + 1)));
    EXPECT_EQ(got, others) << "guest of seat " << i + 1;
  }
  // The host's own sends go to every known seat.
  const Bytes out = Hello(0);
  EXPECT_EQ(rnet_transport_send(&f.hub.t, out.data(), out.size()), (int)out.size());
  for (RawPeer &g : f.guests) EXPECT_EQ(g.Recv(), out);
}

TEST(RnetTransport, LanHubChecksBeforeLearningOrRelaying) {
  HubFixture f;
  RawPeer impostor;
  const sockaddr_in seat1 = f.hub.t.seat_addr[1];
  struct Case {
    const char *what;
    Bytes datagram;
    int seat;  // the seat it claims
  } cases[] = {
      {"sealed, claiming pinned seat 1", Hello(1), 1},
      {"other session, claiming seat 4", Hello(4, kSession + 1), 4},
      {"broken seal, claiming seat 5", [] {
         Bytes b = Hello(5);
         b.back() ^= 1;
         return b;
       }(), 5},
      {"too short, claiming seat 6", Bytes{0x54, 0x45, 0x4e, 0x52, 1, 0, 77, 0, 0, 0, 6, 4, 2}, 6},
      {"sealed, claiming the host's seat 0", Hello(0), 0},
      {"a START, which only the host sends",
       netplay_test::Encode([](uint8_t *p, size_t c) { return rnet_proto_encode_start(p, c, kTag, kSession, 0); }), 0},
      {"a DELAY_SYNC, which only the host sends",
       netplay_test::Encode([](uint8_t *p, size_t c) { return rnet_proto_encode_delay_sync(p, c, kTag, kSession, 4, 100); }),
       7},
  };
  for (const Case &c : cases) {
    impostor.SendTo(f.hub.port(), c.datagram);
    f.hub.AwaitReadable();
    EXPECT_EQ(f.hub.Recv(), Bytes()) << c.what << ": delivered";
    for (RawPeer &g : f.guests) EXPECT_TRUE(g.Drain().empty()) << c.what << ": relayed";
    if (c.seat != 1) {
      EXPECT_FALSE(f.hub.t.seat_known[c.seat]) << c.what;
    }
  }
  EXPECT_EQ(f.hub.t.seat_addr[1].sin_port, seat1.sin_port);
  EXPECT_EQ(f.hub.t.seat_addr[1].sin_addr.s_addr, seat1.sin_addr.s_addr);
  // Seat 1 itself is still heard.
  f.guests[0].SendTo(f.hub.port(), Ready(1));
  f.hub.AwaitReadable();
  EXPECT_EQ(f.hub.Recv(), Ready(1));
}

// A keyed transport tags what it sends and hands on, untagged, only what
// carries the tag of its key; everything else is dropped and counted.
TEST(RnetTransport, KeyedTransportsCarryAndCheckTheTag) {
  NoSimulator env;
  const uint8_t key[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const uint8_t other[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16};
  Transport a, b;
  ASSERT_EQ(rnet_transport_start_lan(&b.t, "127.0.0.1:0", ""), 0);
  ASSERT_EQ(rnet_transport_start_lan(&a.t, "127.0.0.1:0", Loopback(b.port()).c_str()), 0);
  rnet_transport_set_key(&a.t, key);
  rnet_transport_set_key(&b.t, key);
  const Bytes hello = Hello(1);
  ASSERT_EQ(rnet_transport_send(&a.t, hello.data(), hello.size()), (int)(hello.size() + RNET_AUTH_TAG_BYTES));
  b.AwaitReadable();
  EXPECT_EQ(b.Recv(), hello) << "the tag is checked and taken off";
  EXPECT_EQ(b.t.refused_tag, 0u);
  ASSERT_TRUE(b.t.pending_set);
  const uint16_t learnt = b.t.pending.sin_port;
  auto tagged = [&](const uint8_t *k, Bytes d) {
    const size_t n = d.size();
    d.resize(n + RNET_AUTH_TAG_BYTES);
    rnet_proto_auth_tag(k, d.data(), n, d.data() + n);
    return d;
  };
  struct Case {
    const char *what;
    Bytes datagram;
  } cases[] = {
      {"no tag", hello},
      {"the tag of another key", tagged(other, hello)},
      {"a tag over other bytes", [&] {
         Bytes d = tagged(key, hello);
         d[10] ^= 1;
         netplay_test::Reseal(&d);
         return d;
       }()},
      {"a cut tag", [&] {
         Bytes d = tagged(key, hello);
         d.pop_back();
         return d;
       }()},
  };
  RawPeer stranger;
  uint32_t refused = 0;
  for (const Case &c : cases) {
    stranger.SendTo(b.port(), c.datagram);
    b.AwaitReadable();
    EXPECT_EQ(b.Recv(), Bytes()) << c.what;
    EXPECT_EQ(b.t.refused_tag, ++refused) << c.what;
    EXPECT_EQ(b.t.pending.sin_port, learnt) << c.what << ": the stranger was noted as the peer";
  }
  stranger.SendTo(b.port(), tagged(key, Ready(2)));
  b.AwaitReadable();
  EXPECT_EQ(b.Recv(), Ready(2)) << "the right tag from anywhere is a peer's";
  // The key survives a restart of the transport; null clears it.
  ASSERT_EQ(rnet_transport_start_lan(&b.t, "127.0.0.1:0", ""), 0);
  EXPECT_EQ(b.t.keyed, 1);
  rnet_transport_set_key(&b.t, nullptr);
  EXPECT_EQ(b.t.keyed, 0);
}

// A keyed LAN hub pins a seat only to a sender that proves the key; a
// stranger who knows the session id gets no seat and nothing relayed.
TEST(RnetTransport, KeyedLanHubAdmitsOnlyKeyHolders) {
  NoSimulator env;
  const uint8_t key[16] = {7, 7, 7};
  Transport hub;
  ASSERT_EQ(rnet_transport_start_lan_hub(&hub.t, "127.0.0.1:0", kTag, kSession), 0);
  rnet_transport_set_key(&hub.t, key);
  auto tagged = [&](Bytes d) {
    const size_t n = d.size();
    d.resize(n + RNET_AUTH_TAG_BYTES);
    rnet_proto_auth_tag(key, d.data(), n, d.data() + n);
    return d;
  };
  RawPeer stranger, guest1, guest2;
  stranger.SendTo(hub.port(), Hello(1));
  hub.AwaitReadable();
  EXPECT_EQ(hub.Recv(), Bytes());
  EXPECT_FALSE(hub.t.seat_known[1]) << "the first sender is not admitted without the key";
  for (RawPeer *g : {&guest1, &guest2}) {
    const uint8_t seat = g == &guest1 ? 1 : 2;
    g->SendTo(hub.port(), tagged(Hello(seat)));
    hub.AwaitReadable();
    EXPECT_EQ(hub.Recv(), Hello(seat));
  }
  EXPECT_EQ(guest1.Recv(), tagged(Hello(2))) << "relayed as it came, tag included";
  stranger.SendTo(hub.port(), Ready(3));
  stranger.SendTo(hub.port(), Hello(0));
  hub.AwaitReadable();
  EXPECT_EQ(hub.Recv(), Bytes());
  EXPECT_FALSE(hub.t.seat_known[3]);
  EXPECT_FALSE(hub.t.seat_known[0]);
  const Bytes out = Hello(0);
  rnet_transport_send(&hub.t, out.data(), out.size());
  EXPECT_EQ(guest2.Recv(), tagged(out));
  EXPECT_TRUE(stranger.Drain().empty());
  EXPECT_EQ(hub.t.refused_tag, 3u);
}

TEST(RnetRings, SlotsByFrameModulo128) {
  RNetInputRing ring;
  rnet_ring_clear(&ring);
  RNetWireRow row = {};
  EXPECT_EQ(rnet_ring_highest_valid(&ring), 0u);
  row.tick = 0;
  row.valid = 1;
  rnet_ring_store(&ring, &row);
  EXPECT_EQ(rnet_ring_highest_valid(&ring), 0u);  // same as empty
  EXPECT_EQ(rnet_ring_get(&ring, 0, nullptr), 1);

  row.tick = 5;
  row.len = 2;
  row.payload[0] = 0xaa;
  rnet_ring_store(&ring, &row);
  row.tick = 133;
  row.payload[0] = 0xbb;
  rnet_ring_store(&ring, &row);
  RNetWireRow out;
  EXPECT_EQ(rnet_ring_get(&ring, 5, &out), 0);
  ASSERT_EQ(rnet_ring_get(&ring, 133, &out), 1);
  EXPECT_EQ(out.payload[0], 0xbb);
  EXPECT_EQ(out.len, 2);
  EXPECT_EQ(rnet_ring_highest_valid(&ring), 133u);

  row.tick = 200;
  row.valid = 0;  // invalid rows are not stored
  rnet_ring_store(&ring, &row);
  EXPECT_EQ(rnet_ring_get(&ring, 200, nullptr), 0);
  rnet_ring_store(&ring, nullptr);
  rnet_ring_clear(&ring);
  EXPECT_EQ(rnet_ring_get(&ring, 133, nullptr), 0);
}

// A plain transport behind the link simulator, heard from one raw peer.
struct SimLink {
  RawPeer peer;
  Transport tr;
  SimLink() { EXPECT_EQ(rnet_transport_start_lan(&tr.t, "127.0.0.1:0", Loopback(peer.port()).c_str()), 0); }
  void Send(uint32_t n) { peer.SendTo(tr.port(), Numbered(n)); }
};

TEST(RnetNetsim, LatencyHoldsOnTheClock) {
  NoSimulator env;
  ScopedEnv latency("RNET_SIM_LATENCY_MS", "100");
  FakeClock clock;
  testing::internal::CaptureStderr();
  SimLink link;
  EXPECT_EQ(link.tr.Recv(), Bytes());  // creates the simulator
  link.Send(1);
  link.tr.AwaitReadable();
  EXPECT_EQ(link.tr.Recv(), Bytes());  // taken in and held
  clock.Advance(60);
  link.Send(2);
  link.tr.AwaitReadable();
  EXPECT_EQ(link.tr.Recv(), Bytes());
  clock.Advance(39);
  EXPECT_EQ(link.tr.Recv(), Bytes());  // 99 ms
  clock.Advance(1);
  EXPECT_EQ(link.tr.Recv(), Numbered(1));  // 100 ms
  EXPECT_EQ(link.tr.Recv(), Bytes());
  clock.Advance(60);
  EXPECT_EQ(link.tr.Recv(), Numbered(2));
  rnet_transport_shutdown(&link.tr.t);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet: *** LINK SIMULATOR ENGAGED *** +100ms recv delay, +/-0ms jitter, 0% loss (this side "
                     "only; peer adds its own). held=0 dropped=0 overflow=0 queue=0/256\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rnet: link simulator released — held=2 dropped=0 overflow=0 peak queue=2\n"), std::string::npos)
      << err;
}

// Which of 'count' numbered datagrams a simulated link delivers.
std::set<uint32_t> Delivered(int count) {
  SimLink link;
  link.tr.Recv();
  for (int i = 0; i < count; i++) link.Send((uint32_t)i);
  std::set<uint32_t> got;
  link.tr.AwaitReadable();
  for (Bytes d = link.tr.Recv(); !d.empty(); d = link.tr.Recv()) got.insert((uint32_t)d[0] | (uint32_t)d[1] << 8);
  return got;
}

TEST(RnetNetsim, SettingsAreClampedOrRefused) {
  NoSimulator env;
  struct Case {
    const char *latency, *loss, *jitter;
    const char *line;  // printed at creation
    bool engaged;
  } cases[] = {
      {nullptr, "100", nullptr,
       "rnet: RNET_SIM_LOSS_PCT=100 clamped to 90 — above that the handshakes never complete and the run measures "
       "nothing\n",
       true},
      {"2500", nullptr, nullptr,
       "rnet: RNET_SIM_LATENCY_MS=2500 exceeds the 2000 ms ceiling — refusing to engage (a hold that long is "
       "indistinguishable from a hung link)\n",
       false},
      {"30", nullptr, "50",
       "rnet: RNET_SIM_JITTER_MS=50 clamped to the 30 ms latency (a wider spread would need negative delay)\n", true},
      {"abc", "99999999999", nullptr, nullptr, false},  // no digits, more than 32 bits: both 0
  };
  for (const Case &c : cases) {
    ScopedEnv latency("RNET_SIM_LATENCY_MS", c.latency), loss("RNET_SIM_LOSS_PCT", c.loss),
        jitter("RNET_SIM_JITTER_MS", c.jitter);
    testing::internal::CaptureStderr();
    RNetNetsim *sim = rnet_netsim_create();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sim != nullptr, c.engaged) << (c.line ? c.line : "no settings");
    if (c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    if (sim) {
      EXPECT_LE(sim->loss_pct, 90u);
      EXPECT_LE(sim->jitter_ms, sim->latency_ms);
    }
    testing::internal::CaptureStderr();
    rnet_netsim_destroy(sim);
    testing::internal::GetCapturedStderr();
  }

  // Loss clamped to 90 still lets about a tenth through.
  ScopedEnv loss("RNET_SIM_LOSS_PCT", "100");
  testing::internal::CaptureStderr();
  std::set<uint32_t> got = Delivered(400);
  testing::internal::GetCapturedStderr();
  EXPECT_GT(got.size(), 10u);
  EXPECT_LT(got.size(), 80u);
}

TEST(RnetNetsim, OneSeedDropsTheSameDatagrams) {
  NoSimulator env;
  ScopedEnv loss("RNET_SIM_LOSS_PCT", "50");
  testing::internal::CaptureStderr();
  std::set<uint32_t> runs[3];
  {
    ScopedEnv seed("RNET_SIM_SEED", "1234");
    runs[0] = Delivered(64);
    runs[1] = Delivered(64);
  }
  {
    ScopedEnv seed("RNET_SIM_SEED", "4321");
    runs[2] = Delivered(64);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GT(runs[0].size(), 10u);
  EXPECT_LT(runs[0].size(), 54u);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_NE(runs[0], runs[2]);
}

TEST(RnetNetsim, FullHoldDeliversAtOnce) {
  NoSimulator env;
  ScopedEnv latency("RNET_SIM_LATENCY_MS", "500");
  FakeClock clock;
  testing::internal::CaptureStderr();
  RNetNetsim *sim = rnet_netsim_create();
  ASSERT_NE(sim, nullptr);
  uint8_t bytes[8] = {};
  for (int i = 0; i < RNET_NETSIM_SLOTS; i++) {
    bytes[0] = (uint8_t)i;
    ASSERT_EQ(rnet_netsim_hold(sim, bytes, 1 + (size_t)(i % 8), nullptr), RNET_NETSIM_HELD);
    clock.Advance(i % 2);  // two datagrams per due time
  }
  EXPECT_EQ(rnet_netsim_hold(sim, bytes, 1, nullptr), RNET_NETSIM_REFUSED);
  uint8_t out[RNET_DATAGRAM_MAX];
  EXPECT_EQ(rnet_netsim_due(sim, out, sizeof(out), nullptr), 0);  // nothing due yet (128 ms on)
  clock.Advance(500 - 128);
  // Earliest due first, the lower slot on a tie.
  ASSERT_EQ(rnet_netsim_due(sim, out, sizeof(out), nullptr), 1);
  EXPECT_EQ(out[0], 0);
  ASSERT_EQ(rnet_netsim_due(sim, out, sizeof(out), nullptr), 2);
  EXPECT_EQ(out[0], 1);
  // One that does not fit the buffer is lost, with a message.
  clock.Advance(1);
  EXPECT_EQ(rnet_netsim_due(sim, out, 2, nullptr), 0);
  rnet_netsim_destroy(sim);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet: LINK SIMULATOR OVERFLOW — hold queue full at 256, delivering undelayed (total 1). "
                     "Timings in this run are NOT the configured ones.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rnet: link simulator dropping a 3-byte datagram into a 2-byte buffer — this is a caller bug, "
                     "not simulated loss\n"),
            std::string::npos)
      << err;
}

}  // namespace
