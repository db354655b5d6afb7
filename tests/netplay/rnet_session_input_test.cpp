// Input exchange between peer sessions on 127.0.0.1: redundant bundles and
// their acknowledgements, admission with input-hash confirmations under
// simulated latency and loss, the desync verdict, and host authority.
#include "netplay/rnet_session.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_protocol.h"
#include "support/fresh_process.h"
#include "support/netplay_peers.h"

namespace {

using hostenv::ScopedEnv;
using netplay_test::Bytes;
using netplay_test::FakeClock;
using netplay_test::kTag;
using netplay_test::SessionConfig;
using netplay_test::SessionGroup;

// The input seat 'slot' plays at 'tick': 0 to 6 bytes that change every
// few ticks, as a player's pad does.
RNetWireRow PlayerInput(int slot, uint32_t tick) {
  RNetWireRow row = {};
  uint32_t x = (uint32_t)slot * 2654435761u ^ (tick / 3) * 40503u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  row.len = (uint16_t)(x % 7);
  for (int i = 0; i < row.len; i++) row.payload[i] = (uint8_t)(x >> (i * 3));
  return row;
}

bool SamePayload(const RNetWireRow &a, const RNetWireRow &b) {
  return a.len == b.len && memcmp(a.payload, b.payload, a.len) == 0;
}

// One seat: it samples PlayerInput (or a fixed row) and keeps a digest of
// every tick published to it, and how many published rows were not what
// their seat played.
struct Seat {
  explicit Seat(int slot_ = 0, int delay_ = 2) : slot(slot_), delay(delay_) {}
  int slot;
  int delay;
  const RNetWireRow *fixed = nullptr;  // sampled instead of PlayerInput
  std::vector<uint32_t> digests;       // by tick
  std::vector<RNetWireRow> last_rows;
  int out_of_order = 0;
  int wrong_rows = 0;

  static void Sample(uint32_t tick, RNetWireRow *out, void *user) {
    const Seat *seat = static_cast<Seat *>(user);
    *out = seat->fixed ? *seat->fixed : PlayerInput(seat->slot, tick);
  }
  static void Publish(uint32_t tick, const RNetWireRow *rows, int count, void *user) {
    Seat *seat = static_cast<Seat *>(user);
    if (tick != seat->digests.size()) seat->out_of_order++;
    Bytes bytes;
    for (int slot = 0; slot < count; slot++) {
      const RNetWireRow &row = rows[slot];
      bytes.push_back((uint8_t)row.len);
      bytes.insert(bytes.end(), row.payload, row.payload + row.len);
      // Row t of a seat is what it sampled at t - delay; the first ones are neutral.
      RNetWireRow played = tick < (uint32_t)seat->delay ? RNetWireRow{} : PlayerInput(slot, tick - seat->delay);
      if (!seat->fixed && !SamePayload(row, played)) seat->wrong_rows++;
    }
    seat->digests.push_back(rnet_checksum(bytes.data(), bytes.size()));
    seat->last_rows.assign(rows, rows + count);
  }
  RNetSessionHooks Hooks() {
    RNetSessionHooks h = {};
    h.sample_local = &Sample;
    h.publish = &Publish;
    h.user = this;
    return h;
  }
};

// Seats on 127.0.0.1 (two over plain UDP, three through the host's hub),
// each receiving through the link simulator with 40 ms latency and 20 %
// loss, play 10,000 ticks; every peer must publish the same rows for every
// tick, each seat's row being what that seat played.
void ExchangeUnderLatencyAndLoss(int seats) {
  constexpr uint32_t kTicks = 10000;
  constexpr int kDelay = 20;
  ScopedEnv latency("RNET_SIM_LATENCY_MS", "40"), loss("RNET_SIM_LOSS_PCT", "20"),
      jitter("RNET_SIM_JITTER_MS", nullptr), seed("RNET_SIM_SEED", nullptr);
  FakeClock clock;
  std::vector<Seat> peers;
  peers.reserve((size_t)seats);
  for (int i = 0; i < seats; i++) peers.emplace_back(i, kDelay);
  SessionGroup group(
      seats, [&](int slot) { return SessionConfig(seats, slot, kDelay); },
      [&](int slot) { return peers[(size_t)slot].Hooks(); });
  ASSERT_TRUE(group.Start());
  std::string ticks;
  auto done = [&] {
    bool all = true;
    ticks.clear();
    for (int i = 0; i < seats; i++) {
      ticks += " " + std::to_string(rnet_session_sim_tick(group[i]));
      all = all && rnet_session_sim_tick(group[i]) >= kTicks;
    }
    return all;
  };
  // A round is 40 ms: three pumps (a receive pass takes at most 64
  // datagrams), then each peer runs the ticks it may. Every peer keeps
  // playing until all have passed the mark: a peer that stopped would stop
  // confirming the ticks the others still wait for.
  int rounds = 0;
  for (; rounds < 20000 && !done(); rounds++) {
    for (int pass = 0; pass < 3; pass++) group.PumpAll();
    for (int i = 0; i < seats; i++) {
      RNetSession *s = group[i];
      for (int k = 0; k < 16 && rnet_session_try_admit(s, rnet_session_sim_tick(s)); k++) rnet_session_advance(s);
    }
    clock.Advance(40);
  }
  ASSERT_TRUE(done()) << "after " << rounds << " rounds the seats are at ticks" << ticks;
  for (int i = 0; i < seats; i++) {
    const Seat &peer = peers[(size_t)i];
    ASSERT_GE(peer.digests.size(), kTicks);
    EXPECT_EQ(peer.out_of_order, 0) << "seat " << i;
    EXPECT_EQ(peer.wrong_rows, 0) << "seat " << i;
    EXPECT_EQ(rnet_session_input_desync(group[i], nullptr, nullptr, nullptr), 0) << "seat " << i;
    for (uint32_t t = 0; t < kTicks; t++)
      if (peer.digests[t] != peers[0].digests[t]) {
        ADD_FAILURE() << "seat " << i << " published other rows than seat 0 at tick " << t;
        break;
      }
  }
}

TEST(RnetSessionInput, TwoSeatsAgreeOnTenThousandTicksUnderLatencyAndLoss) { ExchangeUnderLatencyAndLoss(2); }

TEST(RnetSessionInput, ThreeSeatsAgreeOnTenThousandTicksUnderLatencyAndLoss) { ExchangeUnderLatencyAndLoss(3); }

// Three seats on the host's hub play until seat 2 stops for good: the other
// two stall on its confirmations; once both count it as vanished they run
// on without them, both to the tick past the last row of seat 2 they hold
// (its rows are still needed), publishing the same rows.
TEST(RnetSessionInput, AVanishedSeatsRowsAreStillNeededButNotItsConfirmations) {
  constexpr int kDelay = 4;
  FakeClock clock;
  std::vector<Seat> peers;
  for (int i = 0; i < 3; i++) peers.emplace_back(i, kDelay);
  SessionGroup group(
      3, [&](int slot) { return SessionConfig(3, slot, kDelay); }, [&](int slot) { return peers[(size_t)slot].Hooks(); });
  ASSERT_TRUE(group.Start());
  auto round = [&](int seats) {
    for (int pass = 0; pass < 2; pass++)
      for (int i = 0; i < seats; i++) rnet_session_pump(group[i]);
    for (int i = 0; i < seats; i++) {
      RNetSession *s = group[i];
      while (rnet_session_try_admit(s, rnet_session_sim_tick(s))) rnet_session_advance(s);
    }
    clock.Advance(5);
  };
  for (int r = 0; r < 3000 && rnet_session_sim_tick(group[2]) < 100; r++) round(3);
  ASSERT_GE(rnet_session_sim_tick(group[2]), 100u);
  for (int r = 0; r < 100; r++) round(2);  // seat 2 is gone
  const uint32_t stalled[2] = {rnet_session_sim_tick(group[0]), rnet_session_sim_tick(group[1])};
  for (int r = 0; r < 100; r++) round(2);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(rnet_session_sim_tick(group[i]), stalled[i]) << "seat " << i << " waits for seat 2's confirmation";
    rnet_session_set_vanished(group[i], 1u << 2);
  }
  for (int r = 0; r < 100; r++) round(2);
  uint32_t tip[2] = {};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rnet_session_remote_tip(group[i], 2, &tip[i]));
    EXPECT_GT(rnet_session_sim_tick(group[i]), std::max(stalled[0], stalled[1]));
    EXPECT_EQ(rnet_session_sim_tick(group[i]), tip[i] + 1) << "every tick whose rows it holds, none past them";
    EXPECT_EQ(rnet_session_input_desync(group[i], nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(peers[(size_t)i].wrong_rows, 0);
  }
  EXPECT_EQ(tip[0], tip[1]);
  EXPECT_TRUE(peers[0].digests == peers[1].digests);
}

// Three keyed seats on the host's LAN hub play 600 ticks while a stranger
// who knows the session id (and a player of another match, with another
// key) sends sealed HELLOs, READYs, rows and a BYE for every seat. The
// stranger gets no seat and nothing relayed: all it hears is the hub's own
// HELLO, each HELLO refused for its key answered at most every 250 ms per
// seat it names (a guest with the wrong key learns so); every seat
// publishes the same rows.
TEST(RnetSessionInput, AStrangerOnAKeyedHubGetsNoSeatAndChangesNothing) {
  constexpr uint32_t kTicks = 600;
  constexpr int kDelay = 3;
  ScopedEnv latency("RNET_SIM_LATENCY_MS", nullptr), loss("RNET_SIM_LOSS_PCT", nullptr);
  FakeClock clock;
  std::vector<Seat> peers;
  for (int i = 0; i < 3; i++) peers.emplace_back(i, kDelay);
  SessionGroup group(
      3, [&](int slot) { return SessionConfig(3, slot, kDelay); },
      [&](int slot) { return peers[(size_t)slot].Hooks(); });
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int i = 0; i < 3; i++) rnet_session_set_match_key(group[i], key);
  ASSERT_TRUE(group.Start());
  netplay_test::RawPeer stranger, other_match;
  const uint16_t hub = netplay_test::SessionPort(group[0]);
  const uint8_t other_key[16] = {9};
  // What they send each round: sealed datagrams of this session for seats
  // 0 (the host's), 1 (a guest's) and 3 (free).
  auto forged = [&](uint32_t tick) {
    std::vector<Bytes> out;
    for (uint8_t seat : {0, 1, 3}) {
      out.push_back(netplay_test::Encode(
          [&](uint8_t *p, size_t c) { return rnet_proto_encode_hello(p, c, kTag, 1, seat, 3, kDelay); }));
      out.push_back(netplay_test::Encode([&](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, 1, seat); }));
      RNetWireRow rows[4] = {};
      for (int i = 0; i < 4; i++) {
        rows[i].tick = tick + (uint32_t)i;
        rows[i].len = 2;
        rows[i].payload[0] = 0xEE;
      }
      out.push_back(netplay_test::Encode(
          [&](uint8_t *p, size_t c) { return rnet_proto_encode_input(p, c, kTag, 1, seat, 0, tick, rows, 4); }));
    }
    out.push_back(netplay_test::Encode([&](uint8_t *p, size_t c) { return rnet_proto_encode_bye(p, c, kTag, 1, 1); }));
    return out;
  };
  int rounds = 0;
  uint32_t least = 0;
  size_t answers = 0, other = 0;
  auto heard = [&](const std::vector<Bytes> &got) {
    for (const Bytes &d : got) {
      RNetMsg m;
      // The hub's HELLO, tagged under the match key.
      const bool hello = d.size() == RNET_HELLO_KEYED_BYTES + RNET_AUTH_TAG_BYTES &&
                         rnet_proto_auth_check(key, d.data(), d.size()) &&
                         rnet_proto_decode(d.data(), RNET_HELLO_KEYED_BYTES, kTag, &m) == 0 &&
                         m.type == RNET_MSG_HELLO && m.slot == 0;
      (hello ? answers : other)++;
    }
  };
  for (; rounds < 20000 && least < kTicks; rounds++) {
    if (rounds % 4 == 0) {
      for (const Bytes &d : forged(least)) {
        stranger.SendTo(hub, d);
        Bytes tagged = d;
        tagged.resize(d.size() + RNET_AUTH_TAG_BYTES);
        rnet_proto_auth_tag(other_key, d.data(), d.size(), tagged.data() + d.size());
        other_match.SendTo(hub, tagged);
      }
    }
    for (int pass = 0; pass < 3; pass++) group.PumpAll();
    least = kTicks;
    for (int i = 0; i < 3; i++) {
      RNetSession *sess = group[i];
      for (int k = 0; k < 16 && rnet_session_try_admit(sess, rnet_session_sim_tick(sess)); k++)
        rnet_session_advance(sess);
      least = std::min(least, rnet_session_sim_tick(sess));
    }
    heard(stranger.Drain());
    heard(other_match.Drain());
    clock.Advance(10);
  }
  ASSERT_GE(least, kTicks) << "after " << rounds << " rounds";
  EXPECT_EQ(other, 0u) << "the hub sent a stranger other than its HELLO";
  // HELLOs naming seats 1 and 3 (the host's own seat is not answered).
  EXPECT_LE(answers, 2u * ((size_t)rounds * 10 / 250 + 1));
  const RNetTransport &t = group[0]->transport;
  EXPECT_EQ(t.seat_known[0], 0) << "the host's own seat is never taken";
  for (int seat = 3; seat < 8; seat++) EXPECT_EQ(t.seat_known[seat], 0) << "seat " << seat;
  EXPECT_GT(rnet_session_refused_datagrams(group[0]), 0u);
  for (int i = 0; i < 3; i++) {
    const Seat &peer = peers[(size_t)i];
    EXPECT_EQ(peer.wrong_rows, 0) << "seat " << i;
    EXPECT_EQ(rnet_session_peer_gone(group[i], 1), 0) << "seat " << i << " took the forged BYE";
    EXPECT_EQ(rnet_session_input_desync(group[i], nullptr, nullptr, nullptr), 0) << "seat " << i;
    for (uint32_t tick = 0; tick < kTicks; tick++)
      if (peer.digests[tick] != peers[0].digests[tick]) {
        ADD_FAILURE() << "seat " << i << " published other rows than seat 0 at tick " << tick;
        break;
      }
  }
}

// A session in seat 1 of 2 whose host is a raw socket the test speaks for.
struct Guest : netplay_test::RawLinkedSession {
  explicit Guest(int delay = 2, int slots = 2) : RawLinkedSession(slots, 1, delay) {}
  // The session again with this configuration and these hooks.
  void Reset(const RNetSessionConfig &config, const RNetSessionHooks &hooks) {
    rnet_session_destroy(s);
    s = rnet_session_create(&config, &hooks);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(rnet_session_start_lan(s, "127.0.0.1:0", netplay_test::Loopback(peer.port()).c_str()), 0);
  }
  // The host's HELLO at this session's own delay, then START.
  void Start() { Feed(netplay_test::HostHelloAndStart(s->config.slots, s->delay)); }
  // INPUT of seat 0 holding one row per given payload length, from tick first.
  void HostRows(uint16_t gen, uint32_t first, const std::vector<RNetWireRow> &rows, uint32_t ack = 0) {
    std::vector<RNetWireRow> r = rows;
    for (size_t i = 0; i < r.size(); i++) r[i].tick = first + (uint32_t)i;
    Feed({netplay_test::Encode([&](uint8_t *p, size_t c) {
      return rnet_proto_encode_input(p, c, kTag, 1, 0, gen, ack, r.data(), (int)r.size());
    })});
  }
  void HostConfirm(uint16_t gen, uint32_t tick, uint32_t hash) {
    Feed({netplay_test::Encode(
        [&](uint8_t *p, size_t c) { return rnet_proto_encode_input_confirm(p, c, kTag, 1, 0, gen, tick, hash); })});
  }
  // The hash this session confirmed for a tick, from what it sent.
  bool ConfirmedHash(uint32_t tick, uint32_t *hash) {
    bool found = false;
    for (const RNetMsg &m : Sent(RNET_MSG_INPUT_CONFIRM))
      if (m.confirm_tick == tick) {
        *hash = m.confirm_hash;
        found = true;
      }
    return found;
  }
};

// The session keeps when a seat's acknowledgement of the local rows last
// moved on (the rollback scheduler times its round trips by it): none
// before the first; one that repeats or goes back leaves the time as it
// was. Two seats carry one acknowledgement, three or more one per seat.
TEST(RnetSessionInput, AnAcknowledgementKeepsWhenItMovedOn) {
  for (int slots : {2, 3}) {
    FakeClock clock;
    Guest guest(2, slots);
    guest.Start();
    EXPECT_EQ(rnet_session_peer_ack_age_ms(guest.s, 0), -1) << slots << " seats";
    struct Step {
      uint32_t ack;
      uint64_t after_ms;
      int64_t age;
      const char *what;
    } const steps[] = {
        {40, 0, 0, "the first"},
        {40, 30, 30, "the same again"},
        {35, 20, 50, "an older one"},
        {45, 5, 0, "a newer one"},
    };
    uint32_t tick = 0;
    for (const Step &st : steps) {
      clock.Advance(st.after_ms);
      RNetWireRow row = {};
      row.tick = tick++;
      uint32_t acks[3] = {0, st.ack, 0};
      guest.Feed({netplay_test::Encode([&](uint8_t *p, size_t c) {
        return slots == 2 ? rnet_proto_encode_input(p, c, kTag, 1, 0, 0, st.ack, &row, 1)
                          : rnet_proto_encode_input_acks(p, c, kTag, 1, 0, 0, st.ack, &row, 1, acks, 3);
      })});
      EXPECT_EQ(rnet_session_peer_ack_age_ms(guest.s, 0), st.age) << slots << " seats: " << st.what;
    }
  }
}

// A started host-authority guest in seat 1 of slots seats, and the host's
// merged row of two seats with one byte each.
struct AuthGuest {
  explicit AuthGuest(int slots = 2) {
    RNetSessionConfig config = SessionConfig(slots, 1, 2);
    config.host_authority = 1;
    guest.Reset(config, seat.Hooks());
    guest.Start();
  }
  Seat seat{1, 2};
  Guest guest;
};

RNetWireRow MergedRow() {
  RNetWireRow row = {};
  row.len = 3;
  row.payload[0] = 1;
  return row;
}

TEST(RnetSessionInput, BundleCarriesTheLast64RowsTwentyOneADatagram) {
  FakeClock clock;
  Guest guest;  // delay 2, admission margin 3
  guest.Start();
  // 102 local rows (ticks 0..101) without any acknowledgement from the host.
  for (uint32_t t = 0; t < 100; t++) {
    rnet_session_set_sim_tick(guest.s, t);
    ASSERT_EQ(rnet_session_prepare_local_tip(guest.s, t), 1);
  }
  guest.Sent(RNET_MSG_INPUT);
  clock.Advance(10);  // past the throttle of an unchanged bundle
  guest.Feed({});
  std::vector<RNetMsg> bundle = guest.Sent(RNET_MSG_INPUT);
  ASSERT_EQ(bundle.size(), 4u);
  uint32_t tick = 38;  // 101 - 63
  for (size_t i = 0; i < bundle.size(); i++) {
    EXPECT_EQ(bundle[i].row_count, i < 3 ? 21u : 1u) << "datagram " << i;
    for (uint32_t r = 0; r < bundle[i].row_count; r++) EXPECT_EQ(bundle[i].rows[r].tick, tick++);
  }
  EXPECT_EQ(tick, 102u);
  // Once the host holds up to 95, the bundle starts at 96.
  guest.HostRows(0, 99, {RNetWireRow{}}, 95);
  clock.Advance(10);
  guest.Feed({});
  bundle = guest.Sent(RNET_MSG_INPUT);
  ASSERT_EQ(bundle.size(), 1u);
  EXPECT_EQ(bundle[0].row_count, 6u);
  EXPECT_EQ(bundle[0].rows[0].tick, 96u);
  EXPECT_EQ(bundle[0].ack_tick, 99u);  // the newest row it holds of the host
}

TEST(RnetSessionInput, ConfirmationWithAnotherHashStallsAsDesyncUntilHardResync) {
  FakeClock clock;
  Seat seat(1, 0);
  RNetWireRow pad = PlayerInput(1, 7);
  seat.fixed = &pad;
  Guest guest;
  guest.Reset(SessionConfig(2, 1, 0), seat.Hooks());
  guest.Start();

  // Delay 0: the tick's own sample is the local row at once; the host's row
  // arrives, but admission waits for the host's confirmation of the hash.
  guest.HostRows(0, 0, std::vector<RNetWireRow>(4));
  EXPECT_EQ(rnet_session_try_admit(guest.s, 0), 0);
  EXPECT_EQ(guest.s->admit.stall_reason, (uint32_t)RNET_STALL_WAIT_CONFIRM);
  uint32_t hash = 0;
  ASSERT_TRUE(guest.ConfirmedHash(0, &hash));
  guest.HostConfirm(0, 0, hash);
  ASSERT_EQ(rnet_session_try_admit(guest.s, 0), 1);
  ASSERT_EQ(seat.last_rows.size(), 2u);
  EXPECT_TRUE(SamePayload(seat.last_rows[1], pad));
  rnet_session_advance(guest.s);

  // Tick 1 prepared here; the host confirms another hash.
  EXPECT_EQ(rnet_session_try_admit(guest.s, 1), 0);
  ASSERT_TRUE(guest.ConfirmedHash(1, &hash));
  guest.HostConfirm(0, 1, hash ^ 1);
  uint32_t tick = 0, local = 0, remote = 0;
  ASSERT_EQ(rnet_session_input_desync(guest.s, &tick, &local, &remote), 1);
  EXPECT_EQ(tick, 1u);
  EXPECT_EQ(local, hash);
  EXPECT_EQ(remote, hash ^ 1);
  for (int i = 0; i < 3; i++) {
    guest.HostConfirm(0, 1, hash);  // a right one afterwards changes nothing
    EXPECT_EQ(rnet_session_try_admit(guest.s, 1), 0);
    EXPECT_STREQ(rnet_admit_stall_name(guest.s->admit.stall_reason), "desync");
  }

  // After a hard resync both sides start again at tick 0 of the next generation.
  rnet_session_hard_resync(guest.s);
  EXPECT_EQ(rnet_session_input_desync(guest.s, nullptr, nullptr, nullptr), 0);
  rnet_session_prime_delay_inputs(guest.s, pad.payload, pad.len);
  guest.HostRows(1, 0, std::vector<RNetWireRow>(2));
  EXPECT_EQ(rnet_session_try_admit(guest.s, 0), 0);
  ASSERT_TRUE(guest.ConfirmedHash(0, &hash));
  guest.HostConfirm(0, 0, hash ^ 1);  // the old generation is not heard
  guest.HostConfirm(1, 0, hash);
  EXPECT_EQ(rnet_session_try_admit(guest.s, 0), 1);
}

TEST(RnetSessionInput, HostAuthorityHostMergesSeatsIntoOneRow) {
  struct Case {
    int slots, own_len;
    uint32_t n;
  } cases[] = {{3, 12, 10}, {3, 4, 4}, {2, 0, 15}, {2, 16, 15}, {2, 15, 15}, {7, 4, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + " seats, own payload " + std::to_string(c.own_len));
    Seat seat(0, 2);
    RNetWireRow own = {};
    own.len = (uint16_t)c.own_len;
    for (int i = 0; i < c.own_len; i++) own.payload[i] = (uint8_t)(0xA0 + i);
    seat.fixed = &own;
    netplay_test::RawPeer guests;
    RNetSessionConfig config = SessionConfig(c.slots, 0, 2);
    config.host_authority = 1;
    RNetSessionHooks hooks = seat.Hooks();
    RNetSession *s = rnet_session_create(&config, &hooks);
    ASSERT_EQ(rnet_session_start_lan(s, "127.0.0.1:0", netplay_test::Loopback(guests.port()).c_str()), 0);
    uint16_t port = netplay_test::SessionPort(s);
    for (int slot = 1; slot < c.slots; slot++) {
      guests.SendTo(port, netplay_test::Encode([&](uint8_t *p, size_t cap) {
        return rnet_proto_encode_hello(p, cap, kTag, 1, (uint8_t)slot, (uint8_t)c.slots, 2);
      }));
      guests.SendTo(port, netplay_test::Encode(
                              [&](uint8_t *p, size_t cap) { return rnet_proto_encode_ready(p, cap, kTag, 1, slot); }));
    }
    // Seat 1 plays 0x5A from tick 0 on.
    RNetWireRow five = {};
    five.len = 1;
    five.payload[0] = 0x5A;
    std::vector<uint32_t> acks((size_t)(c.slots), RNET_TICK_NONE);
    guests.SendTo(port, netplay_test::Encode([&](uint8_t *p, size_t cap) {
      return c.slots >= 3 ? rnet_proto_encode_input_acks(p, cap, kTag, 1, 1, 0, RNET_TICK_NONE, &five, 1,
                                                         acks.data(), c.slots)
                          : rnet_proto_encode_input(p, cap, kTag, 1, 1, 0, RNET_TICK_NONE, &five, 1);
    }));
    rnet_session_wait_recv(s, 1000);
    rnet_session_pump(s);
    ASSERT_TRUE(rnet_session_is_running(s));
    ASSERT_EQ(rnet_session_try_admit(s, 0), 1);  // nothing to wait for

    ASSERT_EQ(seat.last_rows.size(), (size_t)c.slots);
    for (int slot = 0; slot < c.slots; slot++) {
      const RNetWireRow &row = seat.last_rows[(size_t)slot];
      EXPECT_EQ(row.len, c.n) << "seat " << slot;
      RNetWireRow expect = {};
      if (slot == 0) memcpy(expect.payload, own.payload, c.n);
      if (slot == 1) expect.payload[0] = 0x5A;
      EXPECT_EQ(memcmp(row.payload, expect.payload, c.n), 0) << "seat " << slot;
    }
    RNetWireRow combined;
    ASSERT_EQ(rnet_session_peek_input(s, 0, 0, &combined), 1);
    EXPECT_EQ(combined.len, c.n * c.slots + 1);
    EXPECT_EQ(combined.payload[0], c.n);
    EXPECT_EQ(combined.payload[1 + c.n], 0x5A);
    // The guests get the combined row from tick 0 on.
    bool carried = false;
    for (const Bytes &d : guests.Drain()) {
      RNetMsg m;
      if (rnet_proto_decode(d.data(), d.size(), kTag, &m) == 0 && m.type == RNET_MSG_INPUT && m.rows[0].tick == 0)
        carried = m.rows[0].len == combined.len && m.rows[0].payload[0] == c.n;
    }
    EXPECT_TRUE(carried);
    rnet_session_destroy(s);
  }
}

// After a resync the game primes the delay ticks with a neutral pad row. A
// host-authority host's rows are merged rows, built at admission: it must
// not send the pad row, which its guests would take as a malformed merged
// row of tick 0 (held rows are never replaced) and stall there for good.
TEST(RnetSessionInput, HostAuthorityHostPrimesNoPadRowAfterAResync) {
  Seat seat(0, 2);
  RNetWireRow own = {};
  own.len = 4;
  own.payload[0] = 0x21;
  seat.fixed = &own;
  netplay_test::RawPeer guest;
  RNetSessionConfig config = SessionConfig(2, 0, 2);
  config.host_authority = 1;
  RNetSessionHooks hooks = seat.Hooks();
  RNetSession *s = rnet_session_create(&config, &hooks);
  ASSERT_EQ(rnet_session_start_lan(s, "127.0.0.1:0", netplay_test::Loopback(guest.port()).c_str()), 0);
  uint16_t port = netplay_test::SessionPort(s);
  guest.SendTo(port, netplay_test::Encode(
                         [&](uint8_t *p, size_t cap) { return rnet_proto_encode_hello(p, cap, kTag, 1, 1, 2, 2); }));
  guest.SendTo(port, netplay_test::Encode(
                         [&](uint8_t *p, size_t cap) { return rnet_proto_encode_ready(p, cap, kTag, 1, 1); }));
  rnet_session_wait_recv(s, 1000);
  rnet_session_pump(s);
  ASSERT_TRUE(rnet_session_is_running(s));
  for (uint32_t tick = 0; tick < 5; tick++) {
    ASSERT_EQ(rnet_session_try_admit(s, tick), 1);
    rnet_session_advance(s);
  }
  guest.Drain();

  rnet_session_hard_resync(s);
  const uint8_t pad[4] = {0, 0, 0x7E, 0x01};
  rnet_session_prime_delay_inputs(s, pad, 4);
  ASSERT_EQ(rnet_session_try_admit(s, 0), 1);
  int rows_of_tick0 = 0;
  for (const Bytes &d : guest.Drain()) {
    RNetMsg m;
    if (rnet_proto_decode(d.data(), d.size(), kTag, &m) != 0 || m.type != RNET_MSG_INPUT || m.wire_gen != 1) continue;
    for (uint32_t i = 0; i < m.row_count; i++) {
      const RNetWireRow &row = m.rows[i];
      EXPECT_EQ(row.len, 9u) << "tick " << row.tick << ": every row sent is a merged row (n = 4, two seats)";
      EXPECT_EQ(row.payload[0], 4u) << "tick " << row.tick;
      if (row.tick == 0) rows_of_tick0++;
    }
  }
  EXPECT_GE(rows_of_tick0, 1) << "the guest gets the merged row of tick 0";
  rnet_session_destroy(s);
}

TEST(RnetSessionInput, HostAuthorityGuestSplitsTheHostRow) {
  struct Case {
    const char *what;
    std::vector<uint8_t> host_row;  // n, then the seats' bytes
    int admitted;
    uint32_t reason;
  } cases[] = {
      {"n = 2, length 7", {2, 1, 2, 3, 4, 5, 6}, 1, RNET_STALL_OK},
      {"length 8 for n = 2", {2, 1, 2, 3, 4, 5, 6, 7}, 0, RNET_STALL_DESYNC},
      {"length 6 for n = 2", {2, 1, 2, 3, 4, 5}, 0, RNET_STALL_DESYNC},
      {"empty", {}, 0, RNET_STALL_WAIT_REMOTE},
      {"n = 0, length 1", {0}, 1, RNET_STALL_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AuthGuest a(3);
    Guest &guest = a.guest;
    Seat &seat = a.seat;
    RNetWireRow row = {};
    row.len = (uint16_t)c.host_row.size();
    if (!c.host_row.empty()) memcpy(row.payload, c.host_row.data(), c.host_row.size());
    uint32_t acks[3] = {0, RNET_TICK_NONE, RNET_TICK_NONE};
    guest.Feed({netplay_test::Encode([&](uint8_t *p, size_t cap) {
      return rnet_proto_encode_input_acks(p, cap, kTag, 1, 0, 0, RNET_TICK_NONE, &row, 1, acks, 3);
    })});
    EXPECT_EQ(rnet_session_try_admit(guest.s, 0), c.admitted);
    if (c.admitted) {
      ASSERT_EQ(seat.last_rows.size(), 3u);
      uint32_t n = c.host_row[0];
      for (uint32_t slot = 0; slot < 3; slot++) {
        EXPECT_EQ(seat.last_rows[slot].len, n);
        EXPECT_EQ(memcmp(seat.last_rows[slot].payload, c.host_row.data() + 1 + slot * n, n), 0);
      }
    } else {
      EXPECT_EQ(guest.s->admit.stall_reason, c.reason);
      EXPECT_EQ(rnet_session_try_admit(guest.s, 0), 0);  // and stays so
      EXPECT_EQ(rnet_session_input_desync(guest.s, nullptr, nullptr, nullptr), 0);  // not a recorded desync
    }
  }
}

TEST(RnetSessionInput, TestLossDropsNinetyPercentOfInputDatagrams) {
  // The loss switch is read once per process.
  if (freshprocess::RanInFreshProcess("RNET_TEST_INPUT_LOSS_PCT", "100")) return;
  Guest guest;
  guest.Start();
  uint32_t arrived = 0;
  for (uint32_t t = 0; t < 200; t++) {
    rnet_session_set_sim_tick(guest.s, t);
    rnet_session_prepare_local_tip(guest.s, t);
    arrived += (uint32_t)guest.Sent(RNET_MSG_INPUT).size();
  }
  // Dropped datagrams count as sent.
  const uint32_t sent = guest.s->input_sends;
  EXPECT_GT(sent, 500u);
  EXPECT_GT(arrived, sent / 20) << "of " << sent;
  EXPECT_LT(arrived, sent / 6) << "of " << sent;
}

}  // namespace

// Host authority: machine-state digests. A seat's digest of a tick is kept
// under the wire generation it came with (an older one, or one in this
// side's own name, is not), a digest that says the sender found the states
// apart marks its seat, and a hard resync forgets both.
TEST(RnetSessionInput, HostAuthorityStateDigestsKeepTheirGeneration) {
  AuthGuest a;
  Guest &guest = a.guest;
  auto digest = [&](uint8_t slot, uint16_t gen, uint32_t tick, uint32_t value, uint8_t flags) {
    guest.Feed({netplay_test::Encode([&](uint8_t *p, size_t c) {
      return rnet_proto_encode_state_digest(p, c, kTag, 1, slot, gen, tick, value, flags);
    })});
  };
  auto held = [&](int slot, uint32_t tick) {
    uint32_t value = 0;
    return rnet_session_peer_state_digest(guest.s, slot, tick, &value) ? (int64_t)value : -1;
  };
  digest(0, 0, 40, 0xA1, 0);
  digest(0, 1, 41, 0xA2, 0);  // another generation
  digest(1, 0, 42, 0xA3, 0);  // in this side's own name
  EXPECT_EQ(held(0, 40), 0xA1);
  EXPECT_EQ(held(0, 41), -1);
  EXPECT_EQ(held(1, 42), -1);
  EXPECT_EQ(held(0, 40 + RNET_RING_SIZE), -1) << "a tick 128 later is not the same tick";
  EXPECT_EQ(rnet_session_state_digest_alarms(guest.s), 0u);
  digest(0, 0, 43, 0xA4, 1);
  EXPECT_EQ(rnet_session_state_digest_alarms(guest.s), 1u);

  rnet_session_hard_resync(guest.s);  // generation 1
  EXPECT_EQ(held(0, 40), -1);
  EXPECT_EQ(rnet_session_state_digest_alarms(guest.s), 0u);
  digest(0, 0, 44, 0xA5, 1);
  EXPECT_EQ(held(0, 44), -1);
  EXPECT_EQ(rnet_session_state_digest_alarms(guest.s), 0u);
  digest(0, 1, 44, 0xA6, 0);
  EXPECT_EQ(held(0, 44), 0xA6);

  // This side's own digest goes out under its generation, with the alarm.
  guest.Sent(RNET_MSG_STATE_DIGEST);
  ASSERT_EQ(rnet_session_send_state_digest(guest.s, 45, 0xB7, 1), 0);
  std::vector<RNetMsg> sent = guest.Sent(RNET_MSG_STATE_DIGEST);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].slot, 1);
  EXPECT_EQ(sent[0].wire_gen, 1);
  EXPECT_EQ(sent[0].confirm_tick, 45u);
  EXPECT_EQ(sent[0].confirm_hash, 0xB7u);
  EXPECT_EQ(sent[0].digest_flags, 1);
}

// A host-authority guest that lacks the host's row of its tick counts it as
// gone only once the host has run past the reach of its bundles (120 ticks
// behind its newest), whether this side kept that newer row or dropped it;
// a host that is silent or still within reach will still send it.
TEST(RnetSessionInput, HostAuthorityGuestRowGoneOnlyPastTheHostsReach) {
  constexpr uint32_t kSim = 500;
  struct Case {
    const char *what;
    std::vector<uint32_t> host_ticks;  // rows the host sends
    bool resync_after;                 // a hard resync between the rows and the question
    bool gone;
  } cases[] = {
      {"nothing heard", {}, false, false},
      {"rows up to 119 ahead, the tick's missing", {kSim + 1, kSim + 60, kSim + 119}, false, false},
      {"a row 120 ahead, the tick's missing", {kSim + 1, kSim + 120}, false, true},
      {"a row 300 ahead (dropped here), the tick's missing", {kSim + 300}, false, true},
      {"the tick's row held, rows far ahead", {kSim, kSim + 300}, false, false},
      {"a row 300 ahead before a resync", {kSim + 300}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AuthGuest a;
    Guest &guest = a.guest;
    rnet_session_set_sim_tick(guest.s, kSim);
    for (uint32_t tick : c.host_ticks) guest.HostRows(0, tick, {MergedRow()});
    if (c.resync_after) {
      rnet_session_hard_resync(guest.s);
      rnet_session_set_sim_tick(guest.s, kSim);
    }
    EXPECT_EQ(rnet_session_auth_row_gone(guest.s), c.gone ? 1 : 0);
  }
}

// After a resynchronisation that restarts the ticks at the host's tick, a
// host-authority guest acknowledges the host's rows from there on (rows
// before its tick are never needed), so the host's bundles stay short.
TEST(RnetSessionInput, HostAuthorityGuestAcknowledgesAfterAResyncMidMatch) {
  FakeClock clock;
  AuthGuest a;
  Guest &guest = a.guest;
  rnet_session_hard_resync(guest.s);  // generation 1
  rnet_session_set_sim_tick(guest.s, 300);
  const uint8_t pad[4] = {};
  rnet_session_prime_delay_inputs(guest.s, pad, 4);
  guest.HostRows(1, 300, {MergedRow(), MergedRow(), MergedRow()});
  guest.Sent(RNET_MSG_INPUT);
  clock.Advance(10);  // past the throttle of an unchanged bundle
  ASSERT_EQ(rnet_session_try_admit(guest.s, 300), 1);
  std::vector<RNetMsg> sent = guest.Sent(RNET_MSG_INPUT);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().ack_tick, 302u);
}
