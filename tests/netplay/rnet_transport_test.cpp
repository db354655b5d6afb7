// Datagram transports on 127.0.0.1 (plain, learning, LAN hub), the input
// rings, and the link simulator on the test clock.
#include "netplay/rnet_transport.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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

// ---- keyed matches

const uint8_t kKey[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A keyed transport of a match of 'slots' seats in wire slot 'slot'.
struct Keyed : Transport {
  Keyed(uint8_t slot, uint8_t slots, const uint8_t *key = kKey) {
    rnet_transport_set_match(&t, kTag, kSession, slot, slots);
    if (key) EXPECT_EQ(rnet_transport_set_key(&t, key), 0);
    slot_ = slot;
    slots_ = slots;
  }
  Bytes MyHello() const {
    Bytes b(RNET_SHORT_DATAGRAM);
    const uint8_t *pub = rnet_transport_public_key(&t);
    b.resize((size_t)(pub ? rnet_proto_encode_hello_keyed(b.data(), b.size(), kTag, kSession, slot_, slots_, 2, pub)
                          : rnet_proto_encode_hello(b.data(), b.size(), kTag, kSession, slot_, slots_, 2)));
    return b;
  }
  void Send(const Bytes &d) { rnet_transport_send(&t, d.data(), d.size()); }
  // Everything handed on now, with the link each came through (-1 when
  // not authentic).
  std::vector<std::pair<Bytes, int>> Take() {
    std::vector<std::pair<Bytes, int>> out;
    uint8_t buf[RNET_DATAGRAM_MAX];
    for (int n; (n = rnet_transport_recv(&t, buf, sizeof(buf))) > 0;)
      out.push_back({Bytes(buf, buf + n), t.rx_authentic ? t.rx_link : -1});
    return out;
  }
  uint8_t slot_, slots_;
};

Bytes Msg(const std::function<int(uint8_t *, size_t)> &f) { return netplay_test::Encode(f); }
Bytes ReadyOf(uint8_t slot) { return Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, kSession, slot); }); }

// Lets every transport send its HELLO where it wants one, and take what
// came, until each of the links asked for is pinned.
void Link(std::vector<Keyed *> all, const std::vector<std::pair<Keyed *, int>> &pinned) {
  for (int round = 0; round < 50; round++) {
    bool done = true;
    for (auto &[k, slot] : pinned) done = done && rnet_transport_link_pinned(&k->t, slot);
    if (done) return;
    for (Keyed *k : all) {
      if (rnet_transport_hello_wanted(&k->t)) k->Send(k->MyHello());
      k->Send(ReadyOf(k->slot_));
    }
    for (Keyed *k : all) {
      rnet_os_poll_recv(k->t.sock, 20);
      k->Take();
    }
  }
}

// A keyed peer and host link only once a datagram under the link key came:
// the HELLO (tagged under the given key, with its public key, readable by
// the older decoder's rules) alone hands nothing on; the link's first
// datagram pins it, and the HELLO is then handed on as authentic. A
// datagram taken once is not taken again, nor one outside the window, nor
// one from another address.
TEST(RnetTransport, AKeyedLinkPinsOnlyUnderItsLinkKeyAndTakesEachCounterOnce) {
  NoSimulator env;
  netplay_test::TransportSeam seam;
  Keyed host(0, 2), guest(1, 2);
  RawPeer relay;  // the guest sends here; the test passes on what it wants
  ASSERT_EQ(rnet_transport_start_lan(&host.t, "127.0.0.1:0", ""), 0);
  ASSERT_EQ(rnet_transport_start_lan(&guest.t, "127.0.0.1:0", Loopback(relay.port()).c_str()), 0);
  auto pass_on = [&](const Bytes &d) { seam.Forge(&host.t, d, guest.port()); };

  const Bytes hello = guest.MyHello();
  ASSERT_EQ(rnet_transport_hello_wanted(&guest.t), 1);
  guest.Send(hello);
  const Bytes tagged = relay.Recv();
  ASSERT_EQ(tagged.size(), (size_t)RNET_HELLO_KEYED_BYTES + RNET_AUTH_TAG_BYTES);
  EXPECT_EQ(rnet_proto_auth_check(kKey, tagged.data(), tagged.size()), 1) << "today's tag form";
  EXPECT_EQ(Bytes(tagged.begin(), tagged.begin() + RNET_HELLO_KEYED_BYTES), hello);
  EXPECT_EQ(hello[13], 3) << "the version byte where older builds read it";
  pass_on(tagged);
  EXPECT_TRUE(host.Take().empty()) << "a HELLO alone hands nothing on";
  EXPECT_FALSE(rnet_transport_link_pinned(&host.t, 1));
  ASSERT_EQ(rnet_transport_hello_wanted(&host.t), 1) << "the host answers with its own";
  host.Send(host.MyHello());  // to the offer's address: the guest's socket
  guest.AwaitReadable();
  seam.Read(true);
  EXPECT_TRUE(guest.Take().empty()) << "not from its peer";
  const auto read = seam.Read();
  ASSERT_EQ(read.size(), 1u);
  seam.Forge(&guest.t, read[0].bytes, relay.port());
  EXPECT_TRUE(guest.Take().empty()) << "a HELLO alone hands nothing on";
  EXPECT_FALSE(rnet_transport_link_pinned(&guest.t, 0));

  // The guest's READYs go under the link key with counters 1, 2, 3...
  std::vector<Bytes> readies;
  for (int i = 0; i < 70; i++) {
    guest.Send(ReadyOf(1));
    readies.push_back(relay.Recv());
  }
  uint8_t to = 9, from = 9;
  uint64_t counter = 0;
  ASSERT_EQ(rnet_proto_link_peek(readies[0].data(), readies[0].size(), &to, &from, &counter), 0);
  EXPECT_EQ(to, 0);
  EXPECT_EQ(from, 1);
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(readies[0].size(), ReadyOf(1).size() + RNET_LINK_TRAILER_BYTES);
  EXPECT_EQ(rnet_proto_link_check(host.t.links[0].offers[0].link_key, readies[0].data(), readies[0].size()), 1);

  pass_on(readies[5]);
  auto got = host.Take();
  ASSERT_EQ(got.size(), 2u) << "the READY, then the HELLO of the link it pinned";
  EXPECT_EQ(got[0], std::make_pair(ReadyOf(1), 1));
  EXPECT_EQ(got[1], std::make_pair(hello, 1));
  EXPECT_TRUE(rnet_transport_link_pinned(&host.t, 1));
  struct Case {
    const char *what;
    int index;
    bool taken;
  } cases[] = {
      {"the same counter again", 5, false}, {"an older one, in the window", 2, true},
      {"the older one again", 2, false},    {"a newer one", 69, true},
      {"one 64 behind the newest", 5, false}, {"one 63 behind", 6, true},
  };
  uint32_t replays = 0;
  for (const Case &c : cases) {
    pass_on(readies[(size_t)c.index]);
    EXPECT_EQ(host.Take().size(), c.taken ? 1u : 0u) << c.what;
    EXPECT_EQ(host.t.refused_replay, replays += !c.taken) << c.what;
  }
  // Once pinned, another address is not the link's.
  RawPeer stranger;
  seam.Forge(&host.t, readies[40], stranger.port());
  EXPECT_TRUE(host.Take().empty());
  EXPECT_EQ(ntohs(host.t.peer.sin_port), guest.port()) << "the pinned link is the peer";
}

// A keyed LAN hub: a replayed HELLO from another address takes no seat and
// does not lock the seat's own program out; what a guest sends the others
// is checked (its link, its slot byte, what a guest sends) and reaches each
// of them under that one's own link; an address holds one seat.
TEST(RnetTransport, AKeyedHubChecksTheSendersLinkAndReSignsWhatItRelays) {
  NoSimulator env;
  netplay_test::TransportSeam seam;
  Keyed hub(0, 3), g1(1, 3), g2(2, 3);
  ASSERT_EQ(rnet_transport_start_lan_hub(&hub.t, "127.0.0.1:0", kTag, kSession), 0);
  for (Keyed *g : {&g1, &g2}) ASSERT_EQ(rnet_transport_start_lan(&g->t, "127.0.0.1:0", Loopback(hub.port()).c_str()), 0);
  RawPeer stranger;
  // The stranger replays seat 1's tagged HELLO first.
  g1.Send(g1.MyHello());
  hub.AwaitReadable();
  hub.Take();
  ASSERT_FALSE(seam.Read().empty());
  const Bytes recorded = seam.Read().back().bytes;
  stranger.SendTo(hub.port(), recorded);
  hub.AwaitReadable();
  hub.Take();
  Link({&hub, &g1, &g2}, {{&hub, 1}, {&hub, 2}, {&g1, 0}, {&g2, 0}});
  ASSERT_TRUE(rnet_transport_link_pinned(&hub.t, 1) && rnet_transport_link_pinned(&hub.t, 2));
  ASSERT_TRUE(rnet_transport_link_pinned(&g1.t, 0) && rnet_transport_link_pinned(&g2.t, 0));
  EXPECT_EQ(ntohs(hub.t.seat_addr[1].sin_port), g1.port()) << "the seat's own program holds it";
  for (int i = 0; i < 3; i++) stranger.Drain();
  g1.Take();
  g2.Take();

  // Seat 1's READY reaches seat 2 under seat 2's link, from the host.
  seam.Read(true);
  g1.Send(ReadyOf(1));
  hub.AwaitReadable();
  EXPECT_EQ(hub.Take(), (std::vector<std::pair<Bytes, int>>{{ReadyOf(1), 1}}));
  g2.AwaitReadable();
  EXPECT_EQ(g2.Take(), (std::vector<std::pair<Bytes, int>>{{ReadyOf(1), 0}}));
  ASSERT_FALSE(seam.Read().empty());
  const Bytes wire = seam.Read().back().bytes;
  uint8_t to = 0, from = 9;
  rnet_proto_link_peek(wire.data(), wire.size(), &to, &from, nullptr);
  EXPECT_EQ(to, 2);
  EXPECT_EQ(from, 0);
  EXPECT_TRUE(stranger.Drain().empty());

  // What seat 2 may not send, or names another seat: dropped, counted,
  // never relayed.
  RNetWireRow row = {};
  row.len = 2;
  struct Case {
    const char *what;
    Bytes datagram;
  } cases[] = {
      {"rows naming seat 1", Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_input(p, c, kTag, kSession, 1, 0, 0, &row, 1); })},
      {"rows naming the host", Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_input(p, c, kTag, kSession, 0, 0, 0, &row, 1); })},
      {"a START", Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_start(p, c, kTag, kSession, 0); })},
      {"a DELAY_SYNC", Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_delay_sync(p, c, kTag, kSession, 9, 0); })},
      {"a control probe", Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_state_probe(p, c, kTag, kSession, 2, 0, 255, 0, 9u << 28); })},
      {"a probe's end", Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_state_probe_done(p, c, kTag, kSession, 2, 1, 0, 10, 1); })},
      {"a mod set", Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_modset(p, c, kTag, kSession, 2, "x"); })},
      {"another session", Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, kSession + 1, 2); })},
  };
  uint32_t refused = rnet_transport_refused(&hub.t);
  for (const Case &c : cases) {
    g2.Send(c.datagram);
    hub.AwaitReadable();
    EXPECT_TRUE(hub.Take().empty()) << c.what;
    EXPECT_EQ(rnet_transport_refused(&hub.t), ++refused) << c.what;
    rnet_os_poll_recv(g1.t.sock, 20);
    EXPECT_TRUE(g1.Take().empty()) << c.what << ": relayed";
  }
  // A guest's STATE_BEGIN (an upload) goes to the host alone.
  const Bytes upload = Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_state_begin(p, c, kTag, kSession, 2, 5, 0, 1, 10, 1); });
  g2.Send(upload);
  hub.AwaitReadable();
  EXPECT_EQ(hub.Take().size(), 1u);
  rnet_os_poll_recv(g1.t.sock, 20);
  EXPECT_TRUE(g1.Take().empty());
  // Seat 2's address claims seat 3 in a tagged HELLO: refused.
  Keyed other(3, 3);
  Bytes claim = other.MyHello();
  claim.resize(claim.size() + RNET_AUTH_TAG_BYTES);
  rnet_proto_auth_tag(kKey, claim.data(), claim.size() - RNET_AUTH_TAG_BYTES, claim.data() + claim.size() - RNET_AUTH_TAG_BYTES);
  seam.Forge(&hub.t, claim, g2.port());
  EXPECT_TRUE(hub.Take().empty());
  EXPECT_EQ(rnet_transport_refused(&hub.t), refused + 1);
  // A datagram of the match without a link tag, from an address that holds
  // no seat. The closing count names each sender of what was dropped.
  stranger.SendTo(hub.port(), ReadyOf(1));
  hub.AwaitReadable();
  EXPECT_TRUE(hub.Take().empty());
  EXPECT_EQ(rnet_transport_refused(&hub.t), refused + 2);
  char sources[512];
  rnet_transport_drop_sources(&hub.t, sources, sizeof(sources));
  const std::string text = sources;
  const std::string seat2 = Loopback(g2.port()) + " (seat 2): " + std::to_string(sizeof(cases) / sizeof(cases[0]) + 1);
  EXPECT_NE(text.find(seat2), std::string::npos) << text;
  EXPECT_NE(text.find(Loopback(stranger.port()) + " (no seat): 1"), std::string::npos) << text;
  uint32_t counted = hub.t.drops_elsewhere;
  for (const RNetDropSource &d : hub.t.drop_sources) counted += d.count;
  EXPECT_EQ(counted, rnet_transport_refused(&hub.t)) << text;
  EXPECT_EQ(std::find_if(std::begin(hub.t.links), std::end(hub.t.links), [](const RNetLink &l) { return l.used && l.slot == 3; }),
            std::end(hub.t.links));
}

// Datagrams of the match that fail only for the key name the reason on both
// sides: another key, or a key on one side alone.
TEST(RnetTransport, AKeyThatDiffersIsNamedOnBothSides) {
  NoSimulator env;
  const uint8_t other[16] = {7};
  struct Case {
    const char *what;
    const uint8_t *host_key, *guest_key;
    int host_sees, guest_sees;
  } cases[] = {
      {"keys that differ", kKey, other, RNET_KEY_DIFFERS, RNET_KEY_DIFFERS},
      {"a host without a key", nullptr, kKey, RNET_KEY_PEER_KEYED, RNET_KEY_PEER_UNKEYED},
      {"a guest without a key", kKey, nullptr, RNET_KEY_PEER_UNKEYED, RNET_KEY_PEER_KEYED},
      {"the same key", kKey, kKey, RNET_KEY_OK, RNET_KEY_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Keyed host(0, 2, c.host_key), guest(1, 2, c.guest_key);
    const std::vector<uint16_t> ports = netplay_test::FreeLoopbackPorts(2);
    ASSERT_EQ(rnet_transport_start_lan(&host.t, Loopback(ports[0]).c_str(), Loopback(ports[1]).c_str()), 0);
    ASSERT_EQ(rnet_transport_start_lan(&guest.t, Loopback(ports[1]).c_str(), Loopback(ports[0]).c_str()), 0);
    for (int round = 0; round < 3; round++) {
      guest.Send(guest.MyHello());
      host.AwaitReadable();
      host.Take();
      host.Send(host.MyHello());
      rnet_os_poll_recv(guest.t.sock, 50);
      guest.Take();
    }
    EXPECT_EQ(host.t.key_problem, c.host_sees);
    EXPECT_EQ(guest.t.key_problem, c.guest_sees);
    if (c.host_sees) EXPECT_EQ(host.t.key_problem_slot, 1);
    if (c.guest_sees) EXPECT_EQ(guest.t.key_problem_slot, 0);
  }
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
