// Peer sessions on 127.0.0.1: creation, the handshake of 2 and 8 seats, the
// input-delay agreement, wire versions, received input rows and the hard
// resync, departure and liveness on the test clock.
#include "netplay/rnet_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/netplay_peers.h"

namespace {

using netplay_test::Bytes;
using netplay_test::FakeClock;
using netplay_test::kTag;
using netplay_test::QuietHooks;
using netplay_test::RawPeer;
using netplay_test::Reseal;
using netplay_test::SessionConfig;
using netplay_test::SessionGroup;

// A session whose peer is a raw socket; seat 1 of 2 unless told otherwise.
struct Lone : netplay_test::RawLinkedSession {
  explicit Lone(int slots = 2, int slot = 1, int delay = 2) : RawLinkedSession(slots, slot, delay) {}
};

Bytes Datagram(const std::function<int(uint8_t *, size_t)> &encode) {
  Bytes b = netplay_test::Encode(encode);
  EXPECT_FALSE(b.empty());
  return b;
}

Bytes Hello(uint8_t slot, uint8_t slots, uint8_t delay, uint8_t version = RNET_WIRE_VERSION) {
  Bytes b = Datagram([&](uint8_t *p, size_t c) { return rnet_proto_encode_hello(p, c, kTag, 1, slot, slots, delay); });
  if (version != RNET_WIRE_VERSION) {
    b[13] = version;
    Reseal(&b);
  }
  return b;
}

Bytes Start() { return Datagram([](uint8_t *p, size_t c) { return rnet_proto_encode_start(p, c, kTag, 1, 0); }); }

Bytes Input(uint16_t gen, uint32_t first, int count) {
  std::vector<RNetWireRow> rows((size_t)count);
  for (int i = 0; i < count; i++) {
    rows[(size_t)i].tick = first + (uint32_t)i;
    rows[(size_t)i].len = 2;
    rows[(size_t)i].payload[0] = (uint8_t)(0x40 + i);
  }
  return Datagram([&](uint8_t *p, size_t c) {
    return rnet_proto_encode_input(p, c, kTag, 1, 0, gen, 0, rows.data(), count);
  });
}

TEST(RnetSession, CreationChecksSeatsAndSpectators) {
  struct Case {
    int slots, local, relay;
    bool created;
    int wire_slot;
    bool observer;
  } cases[] = {
      {1, 0, 0, false, 0, false}, {9, 0, 0, false, 0, false}, {2, 3, 0, false, 0, false},
      {2, 2, 1, false, 0, false},  // a spectator's relay slot may not be a seat
      {2, 0, 0, true, 0, false},   {8, 7, 0, true, 7, false},   {2, 2, 0, true, 2, true},
      {2, 2, 5, true, 5, true},    {4, 4, 200, true, 200, true},
  };
  RNetSessionHooks hooks = QuietHooks();
  for (const Case &c : cases) {
    RNetSessionConfig config = SessionConfig(c.slots, c.local);
    config.relay_slot = (uint8_t)c.relay;
    RNetSession *s = rnet_session_create(&config, &hooks);
    EXPECT_EQ(s != nullptr, c.created) << c.slots << " slots, local " << c.local << ", relay " << c.relay;
    if (!s) continue;
    EXPECT_EQ(s->wire_slot, c.wire_slot);
    EXPECT_EQ(rnet_session_is_observer(s), c.observer);
    EXPECT_EQ(s->link_state, RNET_LINK_LINKING);
    EXPECT_EQ(rnet_session_local_slot(s), c.local);
    rnet_session_destroy(s);
  }
  RNetSessionConfig config = SessionConfig(2, 0);
  RNetSessionHooks no_publish = hooks;
  no_publish.publish = nullptr;
  EXPECT_EQ(rnet_session_create(&config, &no_publish), nullptr);
  EXPECT_EQ(rnet_session_create(nullptr, &hooks), nullptr);
  EXPECT_EQ(rnet_session_create(&config, nullptr), nullptr);
  // A null session answers quietly.
  rnet_session_pump(nullptr);
  rnet_session_destroy(nullptr);
  EXPECT_EQ(rnet_session_local_slot(nullptr), -1);
  EXPECT_EQ(rnet_session_send_bye(nullptr), -1);
  EXPECT_EQ(rnet_session_request_delay_change(nullptr, 4), 0);
}

TEST(RnetSession, TwoAndEightSeatsReachRunning) {
  for (int seats : {2, 8}) {
    SCOPED_TRACE(std::to_string(seats) + " seats");
    FakeClock clock;
    SessionGroup group(seats);
    ASSERT_TRUE(group.Start());
    for (int i = 0; i < seats; i++) EXPECT_EQ(group[i]->link_state, RNET_LINK_HELLO);
    ASSERT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, &clock));
    for (int i = 0; i < seats; i++) {
      EXPECT_EQ(rnet_session_sim_tick(group[i]), 0u);
      EXPECT_EQ(rnet_session_committed_delay(group[i]), 2);
      // Neutral rows wait for ticks 0 and 1 (delay 2).
      RNetWireRow row;
      EXPECT_EQ(rnet_session_peek_input(group[i], i, 1, &row), 1);
      EXPECT_EQ(row.len, 0);
      EXPECT_EQ(rnet_session_peek_input(group[i], i, 2, &row), 0);
    }
    EXPECT_TRUE(group[0]->start_sent);
    for (int i = 1; i < seats; i++) EXPECT_FALSE(group[i]->start_sent);
  }
}

TEST(RnetSession, GuestAdoptsTheHostDelayBeforePlay) {
  FakeClock clock;
  SessionGroup group(2, [](int slot) { return SessionConfig(2, slot, slot == 0 ? 5 : 2); });
  ASSERT_TRUE(group.Start());
  ASSERT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, &clock));
  EXPECT_EQ(rnet_session_committed_delay(group[1]), 5);
  EXPECT_EQ(group[1]->config.input_delay, 5);
  EXPECT_EQ(rnet_session_peek_input(group[1], 1, 4, nullptr), 1);  // seeded for the new delay
  EXPECT_EQ(rnet_session_committed_delay(group[0]), 5);
}

TEST(RnetSession, RunningGuestTakesTheHostDelayOnlyAtTickZero) {
  // The mismatch line is printed once per process: count it in a child.
  const char *line = "recomp-net: HELLO delay mismatch local=6 peer=9 after RUNNING — not adopting\n";
  ChildResult r = RunInChild([] {
    Lone guest;
    guest.Feed(netplay_test::HostHelloAndStart());
    EXPECT_TRUE(rnet_session_is_running(guest.s));
    guest.Feed({Hello(0, 2, 6)});
    EXPECT_EQ(rnet_session_committed_delay(guest.s), 6);  // tick 0: adopted
    EXPECT_EQ(rnet_session_peek_input(guest.s, 1, 5, nullptr), 0);  // without seeding
    guest.Feed({Hello(1, 2, 7), Hello(0, 3, 7), Hello(0, 2, 21)});  // another slot, slot count, range
    EXPECT_EQ(rnet_session_committed_delay(guest.s), 6);
    rnet_session_set_sim_tick(guest.s, 5);
    guest.Feed({Hello(0, 2, 9), Hello(0, 2, 9)});
    guest.Feed({Hello(0, 2, 9)});
    EXPECT_EQ(rnet_session_committed_delay(guest.s), 6);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out;
  size_t first = r.out.find(line);
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(line, first + 1), std::string::npos) << "printed more than once:\n" << r.out;
}

TEST(RnetSession, OtherWireVersionNeverLinks) {
  const std::string line =
      "recomp-net: peer slot 0 speaks wire version 1, this build 3 — a different version, not linking (update both "
      "to the same build)\n";
  Lone guest;
  testing::internal::CaptureStderr();
  guest.Feed({Hello(0, 2, 2, 1), Hello(0, 2, 2, 1)});
  guest.Feed({Hello(0, 2, 2, 1)});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(guest.s->link_state, RNET_LINK_HELLO);
  EXPECT_EQ(rnet_session_peer_wire_version_mismatch(guest.s), 1);
  size_t first = err.find(line);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;

  Lone zero;
  testing::internal::CaptureStderr();
  zero.Feed({Hello(0, 2, 2, 0), Hello(0, 3, 2)});  // version 0; then a HELLO for 3 slots
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_session_peer_wire_version_mismatch(zero.s), -1);
  EXPECT_EQ(zero.s->link_state, RNET_LINK_HELLO);
  zero.Feed({Hello(0, 2, 2)});
  EXPECT_EQ(zero.s->link_state, RNET_LINK_READY);
}

// A seat whose HELLO names another wire version (an older build, unkeyed)
// is never ready and never sent START, whether its READY came before the
// HELLO, with it or after; a match that started on a READY whose HELLO was
// lost names that seat refused once the HELLO comes (the glue then ends
// it). A guest names the host's seat the same way; others are not named.
TEST(RnetSession, ASeatOfAnotherVersionIsNeverReadyAndNeverGetsStart) {
  FakeClock clock;
  const Bytes old = Hello(1, 2, 2, 2), ready1 = Datagram([](uint8_t *p, size_t c) {
    return rnet_proto_encode_ready(p, c, kTag, 1, 1);
  });
  const struct {
    const char *name;
    std::vector<std::vector<Bytes>> feeds;
  } cases[] = {
      {"the older HELLO, then READY", {{old, ready1}}},
      {"READY, then the older HELLO in the same pump", {{ready1, old}}},
      {"READY in every pump after the older HELLO", {{old}, {ready1}, {ready1, old}, {ready1}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Lone host(2, 0);
    testing::internal::CaptureStderr();
    for (const auto &feed : c.feeds) {
      host.Feed(feed);
      clock.Advance(150);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rnet_session_is_running(host.s));
    EXPECT_TRUE(host.Sent(RNET_MSG_START).empty());
    EXPECT_EQ(rnet_session_refused_peers(host.s), 2u);
  }
  // Three seats, the older one seat 2: seat 1 alone never starts the match.
  Lone three(3, 0);
  testing::internal::CaptureStderr();
  three.Feed({Hello(1, 3, 2), Datagram([](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, 1, 1); }),
              Hello(2, 3, 2, 2), Datagram([](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, 1, 2); })});
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(rnet_session_is_running(three.s));
  EXPECT_EQ(rnet_session_refused_peers(three.s), 4u);

  // The older HELLO lost: its READY alone counts for nothing, and once the
  // HELLO comes it names the seat. A READY after a HELLO of this version
  // starts the match.
  Lone late(2, 0);
  late.Feed({ready1});
  EXPECT_FALSE(rnet_session_is_running(late.s));
  EXPECT_TRUE(late.Sent(RNET_MSG_START).empty());
  testing::internal::CaptureStderr();
  late.Feed({old, ready1});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_session_refused_peers(late.s), 2u);
  EXPECT_TRUE(late.Sent(RNET_MSG_START).empty());
  Lone current(2, 0);
  current.Feed({ready1});
  EXPECT_FALSE(rnet_session_is_running(current.s));
  current.Feed({Hello(1, 2, 2), ready1});
  EXPECT_TRUE(rnet_session_is_running(current.s));
  EXPECT_EQ(current.Sent(RNET_MSG_START).size(), 1u);

  // A guest: the host's older HELLO names seat 0; a HELLO of another seat
  // of another version is none of its peers.
  Lone guest(3, 1);
  testing::internal::CaptureStderr();
  guest.Feed({Hello(2, 3, 2, 2)});
  EXPECT_EQ(rnet_session_refused_peers(guest.s), 0u);
  guest.Feed({Hello(0, 3, 2, 2), Start()});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_session_refused_peers(guest.s), 1u);
  EXPECT_FALSE(rnet_session_is_running(guest.s));

  // A guest says READY only once it has the host's HELLO of this version,
  // so an older host (which starts on any READY) keeps saying HELLO and is
  // named; a START before that HELLO is not taken.
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "an older host" : "a host of this build");
    Lone g(2, 1);
    g.Feed({Start()});
    clock.Advance(150);
    g.Feed({});
    EXPECT_FALSE(rnet_session_is_running(g.s)) << "START before the host's HELLO";
    EXPECT_TRUE(g.Sent(RNET_MSG_READY).empty());
    clock.Advance(150);
    g.Feed({});
    EXPECT_FALSE(g.Sent(RNET_MSG_HELLO).empty()) << "it says HELLO on";
    testing::internal::CaptureStderr();
    g.Feed({Hello(0, 2, 2, older ? 2 : RNET_WIRE_VERSION)});
    clock.Advance(150);
    g.Feed({});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.Sent(RNET_MSG_READY).empty(), older);
    EXPECT_EQ(rnet_session_refused_peers(g.s), older ? 1u : 0u);
    g.Feed({Start()});
    EXPECT_EQ(rnet_session_is_running(g.s), !older);
  }
}

TEST(RnetSession, HostRepeatsStartToALateGuest) {
  FakeClock clock;
  Lone host(2, 0);
  host.Feed({Hello(1, 2, 2)});  // learns the raw guest
  Bytes ready = Datagram([](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, 1, 1); });
  host.Feed({ready});
  EXPECT_TRUE(rnet_session_is_running(host.s));
  EXPECT_EQ(host.Sent(RNET_MSG_START).size(), 1u);
  host.Feed({ready});
  EXPECT_EQ(host.Sent(RNET_MSG_START).size(), 1u);
}

TEST(RnetSession, DelaySyncAppliesAtTheSameTickOnBothSides) {
  FakeClock clock;
  SessionGroup group(2);
  ASSERT_TRUE(group.Start());
  ASSERT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, &clock));
  EXPECT_EQ(rnet_session_request_delay_change(group[0], 5), 1);  // first tick 0 + 2 x 2 + 8
  ASSERT_TRUE(group.PumpUntil([&] { return group[1]->delay_pending; }, &clock));
  int changed_at[2] = {-1, -1};
  for (uint32_t tick = 1; tick <= 20; tick++) {
    for (int i = 0; i < 2; i++) {
      rnet_session_advance(group[i]);
      if (changed_at[i] < 0 && rnet_session_committed_delay(group[i]) == 5) changed_at[i] = (int)tick;
    }
    group.PumpAll();
  }
  EXPECT_EQ(changed_at[0], 12);
  EXPECT_EQ(changed_at[1], 12);
}

TEST(RnetSession, DelayChangeRequestsAndArrivals) {
  FakeClock clock;
  Lone host(2, 0, 4);
  EXPECT_EQ(rnet_session_request_delay_change(host.s, 6), 0);  // not running
  host.Feed({Hello(1, 2, 4), Datagram([](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, 1, 1); })});
  ASSERT_TRUE(rnet_session_is_running(host.s));
  host.peer.Drain();
  struct Request {
    int asked;
    int result;
    uint8_t delay;
    uint32_t first;
  } requests[] = {
      {4, 0, 0, 0},      // the current delay, nothing pending: nothing sent
      {1, 1, 2, 16},     // clamped to 2; first tick 0 + 2 x 4 + 8
      {25, 1, 20, 16},   // another delay replaces it (clamped to 20)
      {20, 1, 20, 16},   // the same one is sent again
  };
  for (const Request &q : requests) {
    EXPECT_EQ(rnet_session_request_delay_change(host.s, q.asked), q.result) << "asked " << q.asked;
    std::vector<RNetMsg> sent = host.Sent(RNET_MSG_DELAY_SYNC);
    ASSERT_EQ(sent.size(), q.result ? 1u : 0u) << "asked " << q.asked;
    if (!q.result) continue;
    EXPECT_EQ(sent[0].sync_delay, q.delay);
    EXPECT_EQ(sent[0].sync_first_tick, q.first);
  }
  // A pending change is repeated by the pump after 50 ms.
  clock.Advance(49);
  rnet_session_pump(host.s);
  EXPECT_EQ(host.Sent(RNET_MSG_DELAY_SYNC).size(), 0u);
  clock.Advance(1);
  rnet_session_pump(host.s);
  EXPECT_EQ(host.Sent(RNET_MSG_DELAY_SYNC).size(), 1u);

  // Arrivals: for a later tick the change waits; for a past tick it applies at once.
  struct Arrival {
    uint32_t at_tick, first;
    int delay_now;
  } arrivals[] = {{50, 100, 20}, {120, 100, 3}};
  for (const Arrival &a : arrivals) {
    Lone other(2, 1, 20);
    other.Feed(netplay_test::HostHelloAndStart(2, 20));
    rnet_session_set_sim_tick(other.s, a.at_tick);
    other.Feed({Datagram([&](uint8_t *p, size_t c) { return rnet_proto_encode_delay_sync(p, c, kTag, 1, 3, a.first); })});
    EXPECT_EQ(rnet_session_committed_delay(other.s), a.delay_now) << "at tick " << a.at_tick;
    // A guest follows the host's change and asks for none: it never sends
    // DELAY_SYNC, not while the change is pending either.
    EXPECT_EQ(rnet_session_request_delay_change(other.s, 9), 0);
    for (int i = 0; i < 4; i++) {
      clock.Advance(100);
      rnet_session_pump(other.s);
    }
    EXPECT_EQ(other.Sent(RNET_MSG_DELAY_SYNC).size(), 0u) << "at tick " << a.at_tick;
    while (rnet_session_sim_tick(other.s) < 99) rnet_session_advance(other.s);
    EXPECT_EQ(rnet_session_committed_delay(other.s), a.delay_now);
    rnet_session_advance(other.s);
    EXPECT_EQ(rnet_session_committed_delay(other.s), 3) << "at tick " << a.at_tick;
  }
}

// START and DELAY_SYNC come from the host alone and within what the host
// sends: START for tick 0, a delay that HELLO would accept.
TEST(RnetSession, StartAndDelaySyncOnlyFromTheHostAndInBounds) {
  FakeClock clock;
  auto start_at = [](uint32_t tick) {
    return Datagram([tick](uint8_t *p, size_t c) { return rnet_proto_encode_start(p, c, kTag, 1, tick); });
  };
  auto sync = [](uint8_t delay, uint32_t first) {
    return Datagram([=](uint8_t *p, size_t c) { return rnet_proto_encode_delay_sync(p, c, kTag, 1, delay, first); });
  };
  // A guest starts only on START for tick 0.
  Lone guest(2, 1, 4);
  guest.Feed({Hello(0, 2, 4), start_at(5000)});
  EXPECT_EQ(rnet_session_is_running(guest.s), 0);
  EXPECT_EQ(rnet_session_sim_tick(guest.s), 0u);
  guest.Feed({start_at(0)});
  ASSERT_EQ(rnet_session_is_running(guest.s), 1);
  struct Case {
    uint8_t delay;
    int after;
  } cases[] = {{1, 4}, {0, 4}, {21, 4}, {255, 4}, {2, 2}, {20, 20}};
  for (const Case &c : cases) {
    guest.Feed({sync(c.delay, 0)});
    EXPECT_EQ(rnet_session_committed_delay(guest.s), c.after) << "DELAY_SYNC to " << (int)c.delay;
  }
  // The host takes neither from a guest.
  Lone host(2, 0, 4);
  host.Feed({Hello(1, 2, 4), start_at(0)});
  EXPECT_EQ(rnet_session_is_running(host.s), 0) << "a guest's START";
  RNetSessionConfig c = SessionConfig(2, 0, 4);
  host.Feed({netplay_test::Encode([](uint8_t *p, size_t n) { return rnet_proto_encode_ready(p, n, kTag, 1, 1); })});
  rnet_session_pump(host.s);
  ASSERT_EQ(rnet_session_is_running(host.s), 1);
  host.Feed({sync(9, 0)});
  EXPECT_EQ(rnet_session_committed_delay(host.s), c.input_delay) << "a guest's DELAY_SYNC";
}

// An announced state transfer that never sends a chunk stops holding the
// session busy after 10 s, and a new announcement starts afresh.
TEST(RnetSession, AStateTransferWithoutDataIsGivenUp) {
  FakeClock clock;
  Lone guest(2, 1, 2);
  guest.Feed(netplay_test::HostHelloAndStart());
  auto begin = [](uint32_t id) {
    return Datagram([id](uint8_t *p, size_t c) { return rnet_proto_encode_state_begin(p, c, kTag, 1, 0, 0, 0, id, 100, 1); });
  };
  testing::internal::CaptureStderr();
  guest.Feed({begin(5)});
  EXPECT_EQ(rnet_session_state_busy(guest.s), 1);
  EXPECT_EQ(rnet_session_try_admit(guest.s, 0), 0);
  clock.Advance(9999);
  rnet_session_pump(guest.s);
  EXPECT_EQ(rnet_session_state_busy(guest.s), 1);
  clock.Advance(1);
  rnet_session_pump(guest.s);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_session_state_busy(guest.s), 0) << err;
  EXPECT_NE(err.find("rnet_state: xfer_id=5 from slot 0 sent no data in 10000 ms; dropped"), std::string::npos) << err;
  guest.Feed({begin(5)});
  EXPECT_EQ(rnet_session_state_busy(guest.s), 1) << "the same announcement again starts a transfer";
}

TEST(RnetSession, HardResyncIgnoresOldGenerationMessages) {
  Lone guest;
  guest.Feed(netplay_test::HostHelloAndStart());
  guest.Feed({Input(0, 0, 3)});
  RNetWireRow row;
  ASSERT_EQ(rnet_session_peek_input(guest.s, 0, 2, &row), 1);
  EXPECT_EQ(row.payload[0], 0x42);
  // A row already held is never overwritten.
  Bytes again = Input(0, 2, 1);
  again[24] = 0x99;
  Reseal(&again);
  guest.Feed({again});
  ASSERT_EQ(rnet_session_peek_input(guest.s, 0, 2, &row), 1);
  EXPECT_EQ(row.payload[0], 0x42);

  rnet_session_hard_resync(guest.s);
  EXPECT_EQ(guest.s->wire_gen, 1);
  EXPECT_EQ(rnet_session_sim_tick(guest.s), 0u);
  EXPECT_EQ(rnet_session_peek_input(guest.s, 0, 2, nullptr), 0);
  EXPECT_EQ(rnet_session_peek_input(guest.s, 1, 0, nullptr), 0);
  EXPECT_TRUE(guest.s->input_suppress);

  Bytes old_sync = Datagram([](uint8_t *p, size_t c) {
    int n = rnet_proto_encode_rb_sync(p, c, kTag, 1, 0, 8, 2, 3, 4, 0, 1, 0);
    return rnet_proto_tag_rb_epoch(p, (size_t)n, c, 0);
  });
  guest.Feed({Input(0, 0, 3), old_sync});
  EXPECT_EQ(rnet_session_peek_input(guest.s, 0, 1, nullptr), 0);
  EXPECT_EQ(rnet_session_take_rb_sync(guest.s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  guest.Feed({Input(1, 0, 3)});
  EXPECT_EQ(rnet_session_peek_input(guest.s, 0, 1, nullptr), 1);
}

TEST(RnetSession, ReceivedRowsKeepTheirWindowAndArrival) {
  FakeClock clock;
  Lone guest;
  guest.Feed(netplay_test::HostHelloAndStart());
  rnet_session_set_sim_tick(guest.s, 100);  // window 100 - 64 .. 100 + 2 + 3 + 8
  // A row that comes after newer ones is kept within the window (a
  // rollback peer compares it with what it predicted).
  guest.Feed({Input(0, 95, 3), Input(0, 110, 6), Input(0, 80, 10), Input(0, 35, 2)});
  struct Case {
    uint32_t tick;
    bool held;
  } cases[] = {{35, false}, {36, true},  {80, true},  {88, true},  {89, true},
               {95, true},  {97, true},  {110, true}, {113, true}, {114, false}};
  for (const Case &c : cases)
    EXPECT_EQ(rnet_session_peek_input(guest.s, 0, c.tick, nullptr), c.held) << "tick " << c.tick;
  uint32_t tip = 0;
  EXPECT_EQ(rnet_session_remote_tip(guest.s, 0, &tip), 1);
  EXPECT_EQ(tip, 113u);
  clock.Advance(30);
  EXPECT_EQ(rnet_session_remote_arrival_age_ms(guest.s, 0, 95), 30);
  EXPECT_EQ(rnet_session_remote_arrival_age_ms(guest.s, 0, 96 + 128), -1);
  EXPECT_EQ(rnet_session_peek_remote_input(guest.s, 1, 95, nullptr), 0);  // the local slot
}

Bytes InputFrom(uint8_t slot, uint32_t first, int count, uint32_t ack_tick, std::vector<uint32_t> acks = {}) {
  std::vector<RNetWireRow> rows((size_t)count);
  for (int i = 0; i < count; i++) rows[(size_t)i].tick = first + (uint32_t)i;
  return Datagram([&](uint8_t *p, size_t c) {
    return acks.empty() ? rnet_proto_encode_input(p, c, kTag, 1, slot, 0, ack_tick, rows.data(), count)
                        : rnet_proto_encode_input_acks(p, c, kTag, 1, slot, 0, ack_tick, rows.data(), count,
                                                       acks.data(), (int)acks.size());
  });
}

TEST(RnetSession, InputsCarryAcknowledgements) {
  // Three seats: each sender's ack-list entry for this seat only rises; the
  // sender's rows are counted contiguous up to the first gap.
  Lone host(3, 0);
  host.Feed({InputFrom(1, 0, 3, 0, {5, 0, 0})});
  EXPECT_EQ(host.s->input.slot_ack[1], 5u);
  EXPECT_EQ(host.s->input.contiguous[1], 2u);
  host.Feed({InputFrom(1, 4, 1, 0, {3, 0, 0}), InputFrom(1, 4, 1, 0, {RNET_TICK_NONE, 0, 0}),
             InputFrom(1, 4, 1, 9)});  // without a list the ack tick says nothing here
  EXPECT_EQ(host.s->input.slot_ack[1], 5u);
  EXPECT_EQ(host.s->input.contiguous[1], 2u);
  host.Feed({InputFrom(1, 3, 1, 0, {8, 0, 0})});
  EXPECT_EQ(host.s->input.slot_ack[1], 8u);
  EXPECT_EQ(host.s->input.contiguous[1], 4u);
  EXPECT_EQ(host.s->input.contiguous[2], RNET_TICK_NONE);

  // Two seats: the ack tick raises the peer's acknowledgement.
  Lone guest;
  guest.Feed({InputFrom(0, 0, 1, 7), InputFrom(0, 1, 1, 5)});
  EXPECT_EQ(guest.s->input.peer_ack, 7u);
  // Rows from the local seat or beyond the seats are not taken.
  guest.Feed({InputFrom(1, 10, 1, 0), InputFrom(2, 11, 1, 0)});
  EXPECT_EQ(rnet_session_peek_input(guest.s, 1, 10, nullptr), 0);
  EXPECT_EQ(guest.s->rings[2].rows[10].valid, 0);
  EXPECT_EQ(guest.s->rings[3].rows[11].valid, 0);

  // A confirmation is kept by tick and seat.
  guest.Feed({Datagram([](uint8_t *p, size_t c) { return rnet_proto_encode_input_confirm(p, c, kTag, 1, 0, 0, 130, 0xab); })});
  EXPECT_EQ(guest.s->confirm.peer_present[2][0], 1);
  EXPECT_EQ(guest.s->confirm.peer_tick[2][0], 130u);
  EXPECT_EQ(guest.s->confirm.peer_hash[2][0], 0xabu);
}

TEST(RnetSession, LivenessOnTheTestClock) {
  FakeClock clock;
  Lone guest;  // link state 1, nothing heard
  clock.Advance(120000);
  EXPECT_FALSE(rnet_session_peer_disconnected(guest.s, 2000));
  EXPECT_FALSE(rnet_session_peer_slot_disconnected(guest.s, 0, 2000));
  clock.Advance(1);
  EXPECT_TRUE(rnet_session_peer_disconnected(guest.s, 2000));
  EXPECT_TRUE(rnet_session_peer_slot_disconnected(guest.s, 0, 2000));
  EXPECT_EQ(rnet_session_disconnected_peers(guest.s, 2000), 1u);
  EXPECT_FALSE(rnet_session_peer_disconnected(guest.s, 0));
  EXPECT_FALSE(rnet_session_peer_slot_disconnected(guest.s, 1, 2000));  // the local seat
  EXPECT_EQ(rnet_session_peer_rx_age_ms(guest.s, 0), -1);

  // Once heard, the timeout counts from the last datagram.
  guest.Feed({Hello(0, 2, 2)});
  EXPECT_FALSE(rnet_session_peer_disconnected(guest.s, 2000));
  clock.Advance(1999);
  EXPECT_FALSE(rnet_session_peer_slot_disconnected(guest.s, 0, 2000));
  EXPECT_EQ(rnet_session_peer_rx_age_ms(guest.s, 0), 1999);
  clock.Advance(1);
  EXPECT_TRUE(rnet_session_peer_disconnected(guest.s, 2000));
  EXPECT_TRUE(rnet_session_peer_slot_disconnected(guest.s, 0, 2000));
  EXPECT_EQ(rnet_session_touch_peer_liveness(guest.s), clock.now());
  EXPECT_FALSE(rnet_session_peer_disconnected(guest.s, 2000));

  // A BYE counts at once, whatever the timeout.
  guest.Feed({Datagram([](uint8_t *p, size_t c) { return rnet_proto_encode_bye(p, c, kTag, 1, 0); })});
  EXPECT_TRUE(rnet_session_peer_disconnected(guest.s, 0));
  EXPECT_TRUE(rnet_session_peer_slot_disconnected(guest.s, 0, 0));
  EXPECT_TRUE(rnet_session_peer_gone(guest.s, 0));
  EXPECT_EQ(rnet_session_peer_gone_mask(guest.s), 1u);
  EXPECT_EQ(rnet_session_peer_failed_mask(guest.s), 0u) << "it left by choice";
  guest.Feed({Datagram([](uint8_t *p, size_t c) { return rnet_proto_encode_bye_failed(p, c, kTag, 1, 0); })});
  EXPECT_EQ(rnet_session_peer_failed_mask(guest.s), 1u) << "its match failed";

  // Before the link comes up a never-heard peer is not counted as gone.
  RNetSessionConfig c = SessionConfig(2, 1);
  RNetSessionHooks h = QuietHooks();
  RNetSession *idle = rnet_session_create(&c, &h);
  clock.Advance(1000000);
  EXPECT_FALSE(rnet_session_peer_disconnected(idle, 2000));
  rnet_session_destroy(idle);
}

TEST(RnetSession, ByeGoesThreeTimes) {
  Lone guest;
  EXPECT_EQ(rnet_session_send_bye(guest.s), 0);
  std::vector<RNetMsg> byes = guest.Sent(RNET_MSG_BYE);
  ASSERT_EQ(byes.size(), 3u);
  EXPECT_EQ(byes[0].slot, 1);
  RNetSessionConfig c = SessionConfig(2, 1);
  RNetSessionHooks h = QuietHooks();
  RNetSession *unstarted = rnet_session_create(&c, &h);
  EXPECT_EQ(rnet_session_send_bye(unstarted), -1);
  rnet_session_destroy(unstarted);
}

}  // namespace
