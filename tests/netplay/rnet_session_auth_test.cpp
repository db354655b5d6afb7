// Who may send what, and seat identity, between keyed sessions on
// 127.0.0.1: a member of the match steering another seat through the hub or
// as if from the host's address, a spectator claiming a player's seat, a
// member whose key is another seat's claiming a seat nobody holds yet,
// members with keys of their own behind a relay that passes everything to
// everyone, datagrams of a match replayed in it and in a later match with
// the same key and session id, a state transfer whose data stops, a peer
// of an older version, a key problem named on both sides and what a guest
// never sends.
#include "netplay/rnet_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_session_internal.h"
#include "netplay/rnet_transport.h"
#include "support/netplay_match_peer.h"
#include "support/netplay_peers.h"

namespace {

using hostenv::ScopedEnv;
using netplay_test::Bytes;
using netplay_test::FakeClock;
using netplay_test::kTag;
using netplay_test::SessionGroup;
using netplay_test::TransportSeam;

const uint8_t kKey[16] = {0x5e, 0xa7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// A seat whose pad changes with the tick, and the digest of every row set
// it was handed.
struct Seat {
  int slot;
  std::map<uint32_t, uint32_t> published;
  RNetSessionHooks Hooks() {
    RNetSessionHooks h = netplay_test::QuietHooks();
    h.user = this;
    h.sample_local = [](uint32_t tick, RNetWireRow *row, void *user) {
      const Seat *seat = static_cast<Seat *>(user);
      *row = RNetWireRow{};
      row->tick = tick;
      row->len = 2;
      row->payload[0] = (uint8_t)seat->slot;
      row->payload[1] = (uint8_t)(tick / 7);
      row->valid = 1;
    };
    h.publish = [](uint32_t tick, const RNetWireRow *rows, int count, void *user) {
      uint32_t h = RNET_FNV_BASIS;
      for (int i = 0; i < count; i++) h = rnet_proto_checksum_update(h, rows[i].payload, rows[i].len);
      static_cast<Seat *>(user)->published[tick] = h;
    };
    return h;
  }
};

// 'slots' keyed seats (more than two on the host's hub), each with its
// Seat, linked and running.
struct KeyedMatch {
  ScopedEnv latency{"RNET_SIM_LATENCY_MS", nullptr}, loss{"RNET_SIM_LOSS_PCT", nullptr};
  FakeClock clock;
  std::vector<Seat> seats;
  std::unique_ptr<SessionGroup> group;
  explicit KeyedMatch(int slots, uint32_t session = 1, bool keyed = true) {
    for (int i = 0; i < slots; i++) seats.push_back(Seat{i, {}});
    group = std::make_unique<SessionGroup>(
        slots, [&](int slot) { return netplay_test::SessionConfig(slots, slot, 2, session); },
        [&](int slot) { return seats[(size_t)slot].Hooks(); });
    for (int i = 0; i < slots && keyed; i++) EXPECT_EQ(rnet_session_set_match_key((*group)[i], kKey), 0);
  }
  RNetSession *operator[](int slot) const { return (*group)[slot]; }
  bool Run() { return group->Start() && group->PumpUntil([&] { return group->AllRunning(); }, &clock); }
  // Every seat admits up to tick 'to'.
  bool PlayTo(uint32_t to) {
    return group->PumpUntil(
        [&] {
          bool all = true;
          for (int i = 0; i < group->size(); i++) {
            RNetSession *s = (*group)[i];
            for (int k = 0; k < 8 && rnet_session_sim_tick(s) < to && rnet_session_try_admit(s, rnet_session_sim_tick(s)); k++)
              rnet_session_advance(s);
            all = all && rnet_session_sim_tick(s) >= to;
          }
          return all;
        },
        &clock, 5, 20000);
  }
  // The first tick below 'to' where a seat was handed other rows than the
  // host; 'to' when none.
  uint32_t FirstDifference(uint32_t to) const {
    for (uint32_t tick = 0; tick < to; tick++)
      for (const Seat &s : seats)
        if (!s.published.count(tick) || s.published.at(tick) != seats[0].published.at(tick)) return tick;
    return to;
  }
};

Bytes Msg(const std::function<int(uint8_t *, size_t)> &f) { return netplay_test::Encode(f); }

// What only the host sends, or another seat's, in the name of seat 'as':
// a state transfer to load, the control commands (end, hold, resync hold,
// load, close), a mod set, START and DELAY_SYNC, and seat 1's rows and
// goodbye.
std::vector<Bytes> NotTheirs(uint8_t as, uint32_t tick) {
  std::vector<Bytes> out;
  const Bytes block(3000, 0x5A);
  const uint32_t sum = rnet_checksum(block.data(), block.size());
  out.push_back(Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_state_begin(p, c, kTag, 1, as, 1, 0, 99, 3000, sum); }));
  out.push_back(Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_state_chunk(p, c, kTag, 1, as, 99, 0, block.data(), 1120); }));
  for (uint32_t value : {9u << 28, 1u << 28 | (tick + 40), 8u << 28 | tick, 5u << 28 | 0x100, 6u << 28 | 1})
    out.push_back(Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_state_probe(p, c, kTag, 1, as, 0, 255, 0, value); }));
  out.push_back(Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_state_probe_done(p, c, kTag, 1, as, 1, 0, 3000, sum); }));
  out.push_back(Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_modset(p, c, kTag, 1, as, "rogue@1/all"); }));
  out.push_back(Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_start(p, c, kTag, 1, 0); }));
  out.push_back(Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_delay_sync(p, c, kTag, 1, 20, tick + 20); }));
  RNetWireRow row = {};
  row.tick = tick + 3;
  row.len = 2;
  row.payload[0] = 0xEE;
  out.push_back(Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_input(p, c, kTag, 1, 1, 0, tick, &row, 1); }));
  out.push_back(Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_bye(p, c, kTag, 1, 1); }));
  return out;
}

// Seat 1 of a keyed hub match as the test sees it: nothing of a transfer,
// a probe or a mod set, nobody gone, its delay its own.
void ExpectUntouched(RNetSession *s, const char *what) {
  EXPECT_EQ(rnet_session_state_inbound_mask(s), 0u) << what;
  EXPECT_EQ(rnet_session_state_busy(s), 0) << what;
  EXPECT_EQ(rnet_session_state_probe_pending(s, nullptr, nullptr, nullptr, nullptr), 0) << what;
  EXPECT_EQ(rnet_session_state_take_ready(s, nullptr, nullptr, nullptr, nullptr), 0) << what;
  char text[64];
  EXPECT_EQ(rnet_session_take_modset(s, text, sizeof(text)), 0) << what;
  EXPECT_EQ(rnet_session_peer_gone_mask(s), 0u) << what;
  EXPECT_EQ(rnet_session_committed_delay(s), 2) << what;
}

// A member of a three-seat keyed match (seat 2) sends, through its own link
// to the host's hub, what only the host sends and what is another seat's,
// in its own name and in the host's, and uploads a state to the host that
// the host never asked for; then it sends the same to seat 1 as if from the
// host's address, under its own link key, with a HELLO under the match key
// that offers its key for the host's seat. Every datagram is dropped and
// counted where it arrives, and every seat is handed the same rows.
TEST(RnetSessionAuth, AMemberCannotSteerAnotherSeat) {
  KeyedMatch m(3);
  TransportSeam seam;
  ASSERT_TRUE(m.Run());
  ASSERT_TRUE(m.PlayTo(40));
  RNetSession *host = m[0], *victim = m[1], *rogue = m[2];

  // Through the hub: every one is the host's to refuse.
  uint32_t sent = 0;
  const uint32_t before = rnet_session_refused_datagrams(host);
  for (uint8_t as : {(uint8_t)2, (uint8_t)0})
    for (const Bytes &d : NotTheirs(as, rnet_session_sim_tick(rogue))) {
      rnet_transport_send(&rogue->transport, d.data(), d.size());
      sent++;
    }
  m.group->PumpUntil([&] { return rnet_session_refused_datagrams(host) >= before + sent; }, &m.clock);
  EXPECT_EQ(rnet_session_refused_datagrams(host), before + sent);
  EXPECT_EQ(rnet_session_refused_datagrams(victim), 0u) << "nothing of it was relayed";

  // An upload the host did not ask for.
  const Bytes state(5000, 0x33);
  ASSERT_EQ(rnet_session_state_begin(rogue, 5, 0, state.data(), (uint32_t)state.size()), 0);
  const uint32_t upload_before = rnet_session_refused_datagrams(host);
  m.group->PumpUntil([&] { return rnet_session_refused_datagrams(host) > upload_before; }, &m.clock);
  EXPECT_GT(rnet_session_refused_datagrams(host), upload_before);
  EXPECT_EQ(rnet_session_state_inbound_mask(host), 0u);
  EXPECT_EQ(rnet_session_state_take_ready(host, nullptr, nullptr, nullptr, nullptr), 0);
  rnet_session_state_finish_from(rogue, 2, 0);

  // As if from the host's address, straight to seat 1.
  const RNetLink *link = nullptr;
  for (const RNetLink &l : rogue->transport.links)
    if (l.used && l.pinned && l.slot == 0) link = &l;
  ASSERT_NE(link, nullptr);
  const uint16_t hub_port = netplay_test::SessionPort(host);
  uint32_t forged = 0;
  uint64_t counter = 1ull << 40;
  for (const Bytes &d : NotTheirs(0, rnet_session_sim_tick(rogue))) {
    Bytes wire = d;
    wire.resize(d.size() + RNET_LINK_TRAILER_BYTES);
    rnet_proto_link_seal(link->link_key, wire.data(), d.size(), wire.size(), 1, 0, counter++);
    seam.Forge(&victim->transport, wire, hub_port);
    forged++;
  }
  Bytes hello = Msg([&](uint8_t *p, size_t c) {
    return rnet_proto_encode_hello_keyed(p, c, kTag, 1, 0, 3, 2, rogue->transport.own_public);
  });
  const size_t n = hello.size();
  hello.resize(n + RNET_AUTH_TAG_BYTES);
  rnet_proto_auth_tag(kKey, hello.data(), n, hello.data() + n);
  seam.Forge(&victim->transport, hello, hub_port);
  forged++;
  m.group->PumpUntil([&] { return seam.Waiting() == 0; }, &m.clock);
  EXPECT_EQ(rnet_session_refused_datagrams(victim), forged);

  ASSERT_TRUE(m.PlayTo(200));
  for (int slot : {0, 1}) ExpectUntouched(m[slot], slot ? "seat 1" : "the host");
  EXPECT_EQ(m.FirstDifference(200), 200u) << "a seat was handed other rows";
}

// A rollback body from wire slot 'from' whose seat field (the one its rule
// binds, or for the second table the one it may fill with another seat's)
// holds 'named', tagged with wire generation 0.
struct SeatCase {
  const char *what;
  uint16_t type;
  uint8_t kind;   // RB_SYNC's
  uint8_t flags;  // RB_SYNC's
  std::function<Bytes(uint8_t from, uint8_t named)> make;
};

Bytes RbMsg(const std::function<int(uint8_t *, size_t)> &f) { return netplay_test::Encode(f, 0); }

SeatCase SyncCase(const char *what, uint8_t kind, uint8_t flags, bool by_epoch) {
  return {what, RNET_MSG_RB_SYNC, kind, flags, [=](uint8_t from, uint8_t named) {
            const uint32_t epoch = by_epoch ? 8 * 5 + named : 8 * 5 + 1;
            return RbMsg([=](uint8_t *p, size_t c) {
              return rnet_proto_encode_rb_sync(p, c, kTag, 1, from, epoch, 31, 30, 36, by_epoch ? 1 : named, kind,
                                               flags);
            });
          }};
}

// Every body whose rule binds a seat to its sender.
std::vector<SeatCase> BoundSeatCases() {
  return {
      {"seal rows", RNET_MSG_RB_SEAL_ROWS, 0, 0,
       [](uint8_t from, uint8_t named) {
         RNetWireSealRow row = {0x0FFF, 0, 0, 0, 0, 1, 0, 0};
         return RbMsg([=](uint8_t *p, size_t c) {
           return rnet_proto_encode_rb_seal_rows(p, c, kTag, 1, from, 8 * 5 + 1, 30, 36, named, 0, &row, 1);
         });
       }},
      SyncCase("a BEGIN", RNET_RB_BEGIN, 0, true),
      SyncCase("a light BEGIN", RNET_RB_BEGIN, RNET_RB_BEGIN_LIGHT_TIP, true),
      SyncCase("an IDENTITY", RNET_RB_IDENTITY, 0, false),
      SyncCase("a QUIESCE marker", RNET_RB_QUIESCE, 0, false),
      SyncCase("a DESYNC report", RNET_RB_DESYNC, 0, false),
      SyncCase("a match end", RNET_RB_MATCH_END, 0, false),
  };
}

// Bodies that name another seat by right: the episode's opener by its
// epoch, the corrected seat, the seat a digest is asked of.
std::vector<SeatCase> OtherSeatCases() {
  std::vector<SeatCase> out = {
      SyncCase("a NACK of another seat's episode", RNET_RB_NACK, 0, true),
      SyncCase("a tip extension of another seat's episode", RNET_RB_BEGIN, RNET_RB_BEGIN_TIP_EXTEND, true),
      SyncCase("an ABORT of another seat's episode", RNET_RB_ABORT, 0, true),
      SyncCase("a COMMIT of another seat's episode", RNET_RB_COMMIT, 0, true),
      SyncCase("a NACK naming the corrected seat", RNET_RB_NACK, 0, false),
      SyncCase("a digest asked of another seat", RNET_RB_DIGEST_REQUEST, 0, false),
  };
  out.push_back({"a baseline of another seat's episode", RNET_MSG_RB_BASELINE, 0, 0, [](uint8_t from, uint8_t named) {
                   return RbMsg([=](uint8_t *p, size_t c) {
                     return rnet_proto_encode_rb_baseline(p, c, kTag, 1, from, 8 * 5 + named, 30, 1, 2, 3, 4);
                   });
                 }});
  out.push_back({"a post digest of another seat's episode", RNET_MSG_RB_POST, 0, 0, [](uint8_t from, uint8_t named) {
                   return RbMsg([=](uint8_t *p, size_t c) {
                     return rnet_proto_encode_rb_post(p, c, kTag, 1, from, 8 * 5 + named, 36, 7, 0, 1);
                   });
                 }});
  return out;
}

// Pops one rollback message of the type from a session's queues.
bool TakeOne(RNetSession *s, uint16_t type) {
  switch (type) {
    case RNET_MSG_RB_SYNC:
      return rnet_session_take_rb_sync(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1;
    case RNET_MSG_RB_SEAL_ROWS:
      return rnet_session_take_rb_seal_rows(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1;
    case RNET_MSG_RB_BASELINE:
      return rnet_session_take_rb_baseline(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 1;
    case RNET_MSG_RB_POST:
      return rnet_session_take_rb_post(s, nullptr, nullptr, nullptr, nullptr, nullptr) == 1;
    default:
      return false;
  }
}

// The role table binds a seat in the bodies of these types and kinds only,
// and the table above has a case for each.
TEST(RnetSessionAuth, EveryBodyThatBindsASeatHasACase) {
  const std::vector<SeatCase> bound = BoundSeatCases();
  auto covered = [&](uint16_t type, uint8_t kind) {
    for (const SeatCase &c : bound)
      if (c.type == type && (type != RNET_MSG_RB_SYNC || c.kind == kind)) return true;
    return false;
  };
  for (uint32_t type = 0; type < 256; type++) {
    const uint8_t rule = rnet_proto_role_policy((uint16_t)type).seat_rule;
    if (rule == RNET_SEAT_RULE_NONE) continue;
    if (rule != RNET_SEAT_RULE_SYNC) {
      EXPECT_TRUE(covered((uint16_t)type, 0)) << rnet_proto_type_name((uint16_t)type);
      continue;
    }
    for (uint32_t kind = 0; kind < 256; kind++) {
      if (rnet_proto_sync_seat_rule((uint8_t)kind, 0) == RNET_SEAT_RULE_NONE) continue;
      EXPECT_TRUE(covered((uint16_t)type, (uint8_t)kind)) << "RB_SYNC kind " << kind;
    }
  }
}

// A member of a three-seat match (seat 2) sends, through its own link to
// the host's hub, every rollback body that binds a seat in the name of
// seat 1 and of the host's seat: the hub drops and counts each, names seat
// 2 once, and relays none. The same bodies in its own name pass to both.
// Bodies that name another seat by right pass in either case. Keyed and
// unkeyed.
TEST(RnetSessionAuth, TheHubTakesRollbackBodiesOnlyInTheirSendersName) {
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    KeyedMatch m(3, 1, keyed);
    ASSERT_TRUE(m.Run());
    ASSERT_TRUE(m.PlayTo(20));
    RNetSession *host = m[0], *victim = m[1], *rogue = m[2];
    auto send = [&](const Bytes &d) { rnet_transport_send(&rogue->transport, d.data(), d.size()); };
    auto settle = [&] {
      for (int i = 0; i < 30; i++) {
        m.group->PumpAll();
        m.clock.Advance(10);
      }
    };
    testing::internal::CaptureStderr();
    for (const SeatCase &c : BoundSeatCases()) {
      SCOPED_TRACE(c.what);
      const uint32_t before = rnet_session_refused_datagrams(host);
      const uint32_t seat_before = host->transport.refused_seat;
      for (uint8_t named : {(uint8_t)1, (uint8_t)0}) send(c.make(2, named));
      settle();
      EXPECT_EQ(rnet_session_refused_datagrams(host), before + 2);
      EXPECT_EQ(host->transport.refused_seat, seat_before + 2);
      EXPECT_EQ(rnet_session_refused_datagrams(victim), 0u);
      EXPECT_FALSE(TakeOne(host, c.type)) << "the host took it";
      EXPECT_FALSE(TakeOne(victim, c.type)) << "it was relayed";
      send(c.make(2, 2));
      settle();
      EXPECT_TRUE(TakeOne(host, c.type)) << "in its own name";
      EXPECT_TRUE(TakeOne(victim, c.type)) << "in its own name, relayed";
      EXPECT_EQ(rnet_session_rb_last_take_from(victim), 2);
    }
    for (const SeatCase &c : OtherSeatCases()) {
      SCOPED_TRACE(c.what);
      const uint32_t before = rnet_session_refused_datagrams(host);
      for (uint8_t named : {(uint8_t)1, (uint8_t)0}) {
        send(c.make(2, named));
        settle();
        EXPECT_TRUE(TakeOne(host, c.type));
        EXPECT_TRUE(TakeOne(victim, c.type));
      }
      EXPECT_EQ(rnet_session_refused_datagrams(host), before);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(netplay_test::CountOf(err, "recomp_net: dropped "), 1u) << err;
    EXPECT_NE(err.find("recomp_net: dropped RB_SEAL_ROWS from seat 2: its rows are another seat's ("),
              std::string::npos)
        << err;
    EXPECT_EQ(rnet_session_refused_datagrams(victim), 0u);
  }
}

// A receiver bound to no hub of its own (a guest, and the host of a match
// whose hub is elsewhere) holds the same rule: a body relayed from seat 2
// that speaks for the receiver's own seat or another's is dropped, counted
// and named; the same in seat 2's own name is taken.
TEST(RnetSessionAuth, AReceiverTakesRollbackBodiesOnlyInTheirSendersName) {
  for (int receiver : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "receiver in seat " << receiver);
    for (const SeatCase &c : BoundSeatCases()) {
      SCOPED_TRACE(c.what);
      netplay_test::RawLinkedSession r(3, receiver);
      testing::internal::CaptureStderr();
      r.Feed({c.make(2, 1), c.make(2, 0)});
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(rnet_session_refused_datagrams(r.s), 2u);
      EXPECT_EQ(r.s->transport.refused_seat, 2u);
      EXPECT_EQ(netplay_test::CountOf(err, "recomp_net: dropped "), 1u) << err;
      EXPECT_NE(err.find(" from seat 2: "), std::string::npos) << err;
      EXPECT_FALSE(TakeOne(r.s, c.type));
      r.Feed({c.make(2, 2)});
      EXPECT_TRUE(TakeOne(r.s, c.type));
      EXPECT_EQ(rnet_session_refused_datagrams(r.s), 2u);
    }
    for (const SeatCase &c : OtherSeatCases()) {
      SCOPED_TRACE(c.what);
      netplay_test::RawLinkedSession r(3, receiver);
      r.Feed({c.make(2, 1 - receiver)});
      EXPECT_TRUE(TakeOne(r.s, c.type));
      EXPECT_EQ(rnet_session_refused_datagrams(r.s), 0u);
    }
  }
}

// A spectator (wire slot 3 of three seats) on a hub claims seat 2, a
// player's seat nobody holds yet, from its own address, and sends what a
// spectator never sends: all dropped; seat 2's program then takes its own
// seat and the match plays. The same holds on an unkeyed hub, by address.
TEST(RnetSessionAuth, ASpectatorNeverTakesAPlayersSeat) {
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    ScopedEnv latency("RNET_SIM_LATENCY_MS", nullptr), loss("RNET_SIM_LOSS_PCT", nullptr);
    FakeClock clock;
    std::vector<Seat> seats = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    // Seats 0, 1 and the spectator first; seat 2 joins later.
    SessionGroup group(
        4,
        [](int slot) {
          RNetSessionConfig c = netplay_test::SessionConfig(3, slot == 3 ? 3 : slot);
          if (slot == 3) c.relay_slot = 3;
          return c;
        },
        [&](int slot) { return seats[(size_t)slot].Hooks(); });
    if (keyed)
      for (int i = 0; i < 4; i++) ASSERT_EQ(rnet_session_set_match_key(group[i], kKey), 0);
    RNetSession *host = group[0], *spectator = group[3];
    ASSERT_EQ(rnet_session_start_lan_hub(host, "127.0.0.1:0"), 0);
    const std::string hub = netplay_test::Loopback(netplay_test::SessionPort(host));
    for (int i : {1, 3}) ASSERT_EQ(rnet_session_start_lan(group[i], "127.0.0.1:0", hub.c_str()), 0);
    auto pump = [&](std::initializer_list<int> which) {
      for (int i : which) rnet_session_pump(group[i]);
      clock.Advance(10);
    };
    for (int i = 0; i < 300 && !(host->transport.seat_known[1] && host->transport.seat_known[3]); i++) pump({0, 1, 3});
    ASSERT_TRUE(host->transport.seat_known[3]) << "the spectator is heard in its own slot";
    // The spectator speaks for seat 2 and sends what only players send.
    RNetWireRow row = {};
    row.len = 2;
    const std::vector<Bytes> claims = {
        Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, 1, 2); }),
        Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_input(p, c, kTag, 1, 2, 0, 0, &row, 1); }),
        Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_input(p, c, kTag, 1, 3, 0, 0, &row, 1); }),
        Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_state_begin(p, c, kTag, 1, 3, 5, 0, 1, 10, 1); }),
        Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_rb_frame_commit(p, c, kTag, 1, 3, 0, 1); }),
    };
    const uint32_t before = rnet_session_refused_datagrams(host);
    for (const Bytes &d : claims) rnet_transport_send(&spectator->transport, d.data(), d.size());
    if (keyed) {
      // A HELLO under the match key for seat 2, from the spectator's address.
      uint8_t priv[32], pub[32];
      ASSERT_EQ(rnet_proto_x25519_keypair(priv, pub), 0);
      Bytes hello = Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_hello_keyed(p, c, kTag, 1, 2, 3, 2, pub); });
      const size_t n = hello.size();
      hello.resize(n + RNET_AUTH_TAG_BYTES);
      rnet_proto_auth_tag(kKey, hello.data(), n, hello.data() + n);
      rnet_os_sendto(spectator->transport.sock, hello.data(), hello.size(), &spectator->transport.peer);
    }
    for (int i = 0; i < 20; i++) pump({0, 1, 3});
    EXPECT_GE(rnet_session_refused_datagrams(host), before + (uint32_t)claims.size() + (keyed ? 1 : 0));
    EXPECT_FALSE(host->transport.seat_known[2]) << "no seat 2 before its program";
    EXPECT_FALSE(rnet_transport_link_pinned(&host->transport, 2));
    // Seat 2's own program joins and plays.
    ASSERT_EQ(rnet_session_start_lan(group[2], "127.0.0.1:0", hub.c_str()), 0);
    for (int i = 0; i < 600 && !(rnet_session_is_running(group[2]) && rnet_session_is_running(spectator)); i++)
      pump({0, 1, 2, 3});
    ASSERT_TRUE(rnet_session_is_running(group[2]));
    EXPECT_EQ(ntohs(host->transport.seat_addr[2].sin_port), netplay_test::SessionPort(group[2]));
    for (int i = 0; i < 4000 && rnet_session_sim_tick(spectator) < 60; i++) {
      for (int s = 0; s < 4; s++)
        for (int k = 0; k < 4 && rnet_session_try_admit(group[s], rnet_session_sim_tick(group[s])); k++)
          rnet_session_advance(group[s]);
      pump({0, 1, 2, 3});
    }
    ASSERT_GE(rnet_session_sim_tick(spectator), 60u);
    for (uint32_t tick = 0; tick < 60; tick++)
      for (int s = 1; s < 4; s++)
        ASSERT_EQ(seats[(size_t)s].published[tick], seats[0].published[tick]) << "seat " << s << " tick " << tick;
  }
}

// Each member's own key (the host holds the first, and every seat's).
const uint8_t kOwnKeys[4][16] = {{0x40, 0xa0}, {0x41, 0xa1}, {0x42, 0xa2}, {0x43, 0xa3}};

// Keys every member of a group holds, each its own: the host kOwnKeys[0]
// and wire slot s's key for each entry {s, k} of 'held', seat i (i >= 1)
// kOwnKeys[key_of(i)].
void KeyEachMember(const SessionGroup &group, const std::vector<std::pair<int, int>> &held,
                   const std::function<int(int)> &key_of) {
  ASSERT_EQ(rnet_session_set_match_key(group[0], kOwnKeys[0]), 0);
  for (auto [slot, key] : held) ASSERT_EQ(rnet_session_set_slot_key(group[0], slot, kOwnKeys[key]), 0);
  for (int i = 1; i < group.size(); i++) ASSERT_EQ(rnet_session_set_match_key(group[i], kOwnKeys[key_of(i)]), 0);
}

// Pumps the sessions of 'which' (then the clock) until every one has
// admitted up to tick 'to'; false after 'rounds'.
bool AdmitTo(const SessionGroup &group, FakeClock &clock, std::initializer_list<int> which, uint32_t to,
             const std::function<void()> &between = nullptr, int rounds = 4000) {
  for (int i = 0; i < rounds; i++) {
    bool all = true;
    for (int s : which) {
      RNetSession *seat = group[s];
      for (int k = 0; k < 4 && rnet_session_sim_tick(seat) < to; k++) {
        if (!rnet_session_try_admit(seat, rnet_session_sim_tick(seat))) break;
        rnet_session_advance(seat);
      }
      all = all && rnet_session_sim_tick(seat) >= to;
    }
    if (all) return true;
    if (between) between();
    for (int s : which) rnet_session_pump(group[s]);
    clock.Advance(10);
  }
  return false;
}

// Four keyed seats on the host's hub, each member holding its own key: a
// member holding seat 3's key speaks first for seat 2 (and one holding
// seat 2's for seat 3), from an address of its own, before that seat's own
// program starts. Its HELLOs are refused and named, and take neither the
// seat nor an offer for it; the seat's own program then links beside it,
// still speaking, and every seat is handed the same rows.
TEST(RnetSessionAuth, AMemberHoldingOneSeatsKeyTakesNoOther) {
  for (int late : {2, 3}) {
    SCOPED_TRACE("late seat " + std::to_string(late));
    const int other = 5 - late;
    ScopedEnv latency("RNET_SIM_LATENCY_MS", nullptr), loss("RNET_SIM_LOSS_PCT", nullptr);
    FakeClock clock;
    // Index 4 claims the late seat with the other seat's key.
    std::vector<Seat> seats = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {late, {}}};
    SessionGroup group(
        5, [&](int i) { return netplay_test::SessionConfig(4, i == 4 ? late : i); },
        [&](int i) { return seats[(size_t)i].Hooks(); });
    KeyEachMember(group, {{1, 1}, {2, 2}, {3, 3}}, [&](int i) { return i == 4 ? other : i; });
    RNetSession *host = group[0];
    ASSERT_EQ(rnet_session_start_lan_hub(host, "127.0.0.1:0"), 0);
    const std::string hub = netplay_test::Loopback(netplay_test::SessionPort(host));
    for (int i : {1, other, 4}) ASSERT_EQ(rnet_session_start_lan(group[i], "127.0.0.1:0", hub.c_str()), 0);
    auto pump = [&](std::initializer_list<int> which) {
      for (int i : which) rnet_session_pump(group[i]);
      clock.Advance(10);
    };
    for (int i = 0; i < 300 && !(rnet_transport_link_pinned(&host->transport, 1) &&
                                 rnet_transport_link_pinned(&host->transport, other));
         i++)
      pump({0, 1, other, 4});
    for (int i = 0; i < 50; i++) pump({0, 1, other, 4});
    ASSERT_TRUE(rnet_transport_link_pinned(&host->transport, other)) << "the seat whose key it holds is its owner's";
    EXPECT_FALSE(rnet_transport_link_pinned(&host->transport, late));
    EXPECT_FALSE(host->transport.seat_known[late]);
    for (const RNetLink &l : host->transport.links)
      if (l.used && l.slot == late)
        for (const RNetLinkOffer &o : l.offers) EXPECT_FALSE(o.used) << "an offer for the late seat";
    EXPECT_GT(host->transport.refused_tag, 0u);
    int named = -1;
    EXPECT_EQ(rnet_session_key_problem(host, &named), RNET_KEY_DIFFERS);
    EXPECT_EQ(named, late);
    // The seat's own program.
    ASSERT_EQ(rnet_session_start_lan(group[late], "127.0.0.1:0", hub.c_str()), 0);
    for (int i = 0; i < 600 && !(rnet_session_is_running(group[0]) && rnet_session_is_running(group[late])); i++)
      pump({0, 1, 2, 3, 4});
    ASSERT_TRUE(rnet_session_is_running(group[late]));
    EXPECT_EQ(ntohs(host->transport.seat_addr[late].sin_port), netplay_test::SessionPort(group[late]));
    ASSERT_TRUE(AdmitTo(group, clock, {0, 1, 2, 3}, 60, [&] { rnet_session_pump(group[4]); }));
    EXPECT_FALSE(rnet_session_is_running(group[4]));
    for (uint32_t tick = 0; tick < 60; tick++)
      for (int s = 1; s < 4; s++)
        ASSERT_EQ(seats[(size_t)s].published[tick], seats[0].published[tick]) << "seat " << s << " tick " << tick;
  }
}

// A relay on 127.0.0.1 that hands every datagram to every other member it
// has heard, as the lobby's input relay does: every peer, the host too,
// reaches the others through its one address.
class RelayToEveryone {
 public:
  RelayToEveryone() {
    fd_ = rnet_os_socket_create_dgram();
    sockaddr_in at;
    if (rnet_os_resolve_sockaddr("127.0.0.1", 0, &at) == 0 && rnet_os_bind(fd_, &at) == 0) rnet_os_set_nonblocking(fd_);
    endpoint_ = netplay_test::Loopback(netplay_test::BoundPort(fd_));
  }
  ~RelayToEveryone() { rnet_os_socket_destroy(&fd_); }
  const char *endpoint() const { return endpoint_.c_str(); }
  void Pump() {
    uint8_t buf[RNET_DATAGRAM_MAX];
    sockaddr_in from;
    int would_block = 0, n;
    while ((n = rnet_os_recvfrom(fd_, buf, sizeof(buf), &from, &would_block)) > 0) {
      auto same = [&](const sockaddr_in &a) {
        return a.sin_port == from.sin_port && a.sin_addr.s_addr == from.sin_addr.s_addr;
      };
      if (std::none_of(members_.begin(), members_.end(), same)) members_.push_back(from);
      for (const sockaddr_in &m : members_)
        if (!same(m)) rnet_os_sendto(fd_, buf, (size_t)n, &m);
    }
  }

 private:
  int fd_ = -1;
  std::string endpoint_;
  std::vector<sockaddr_in> members_;
};

// Three keyed seats and a spectator (relay slot 5), each member holding
// its own key, all through a relay that hands everything to everyone: each
// links with the host under its own key, beside the host's HELLOs for the
// other seats and the other members' HELLOs, and none names a key problem
// or counts those as refused; the seats and the spectator are handed the
// same rows.
TEST(RnetSessionAuth, MembersWithKeysOfTheirOwnLinkThroughARelayToEveryone) {
  ScopedEnv latency("RNET_SIM_LATENCY_MS", nullptr), loss("RNET_SIM_LOSS_PCT", nullptr);
  FakeClock clock;
  std::vector<Seat> seats = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  SessionGroup group(
      4,
      [](int slot) {
        RNetSessionConfig c = netplay_test::SessionConfig(3, slot);
        if (slot == 3) c.relay_slot = 5;
        return c;
      },
      [&](int slot) { return seats[(size_t)slot].Hooks(); });
  KeyEachMember(group, {{1, 1}, {2, 2}, {5, 3}}, [](int i) { return i; });
  RelayToEveryone relay;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; i++) ASSERT_EQ(rnet_session_start_lan(group[i], "127.0.0.1:0", relay.endpoint()), 0);
  const bool played = AdmitTo(group, clock, {0, 1, 2, 3}, 60, [&] { relay.Pump(); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(played) << err;
  for (int slot : {1, 2, 5}) EXPECT_TRUE(rnet_transport_link_pinned(&group[0]->transport, slot)) << slot;
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(rnet_session_key_problem(group[i], nullptr), RNET_KEY_OK) << i;
    EXPECT_EQ(rnet_session_refused_datagrams(group[i]), 0u) << i;
  }
  EXPECT_EQ(err.find("match keys differ"), std::string::npos) << err;
  for (uint32_t tick = 0; tick < 60; tick++)
    for (int s = 1; s < 4; s++)
      ASSERT_EQ(seats[(size_t)s].published[tick], seats[0].published[tick]) << "seat " << s << " tick " << tick;
}

// Datagrams of a keyed match, recorded as seat 1 read them and handed to it
// again later in the same match, and in a new match with the same key and
// session id (the host's goodbye among them): every one is dropped, the
// rows stay the host's and nobody leaves.
TEST(RnetSessionAuth, ReplaysInTheMatchAndInALaterOneAreDropped) {
  TransportSeam seam;
  std::vector<TransportSeam::Datagram> recorded;
  {
    KeyedMatch first(2);
    ASSERT_TRUE(first.Run());
    ASSERT_TRUE(first.PlayTo(60));
    for (const TransportSeam::Datagram &d : seam.Read(true))
      if (d.transport == &first[1]->transport) recorded.push_back(d);
    ASSERT_GT(recorded.size(), 50u);
    // Handed again in the same match, as from the host's address.
    const uint32_t before = rnet_session_refused_datagrams(first[1]);
    for (const TransportSeam::Datagram &d : recorded) seam.Forge(d.transport, d.bytes, d.port);
    ASSERT_TRUE(first.PlayTo(160));
    EXPECT_EQ(seam.Waiting(), 0u);
    EXPECT_GE(first[1]->transport.refused_replay, 50u);
    EXPECT_GE(rnet_session_refused_datagrams(first[1]), before + 50);
    EXPECT_EQ(first.FirstDifference(160), 160u);
    EXPECT_EQ(rnet_session_peer_gone_mask(first[1]), 0u);
    rnet_session_send_bye(first[0]);
    first.group->PumpUntil([&] { return rnet_session_peer_gone_mask(first[1]) != 0; }, &first.clock);
    for (const TransportSeam::Datagram &d : seam.Read(true))
      if (d.transport == &first[1]->transport) recorded.push_back(d);
  }
  KeyedMatch second(2);
  ASSERT_TRUE(second.group->Start());
  // The whole first match, the HELLOs and the goodbye included, as from the
  // new host's address, before and after the new match links.
  const uint16_t host_port = netplay_test::SessionPort(second[0]);
  for (const TransportSeam::Datagram &d : recorded) seam.Forge(&second[1]->transport, d.bytes, host_port);
  ASSERT_TRUE(second.group->PumpUntil([&] { return second.group->AllRunning(); }, &second.clock));
  ASSERT_TRUE(second.PlayTo(60));
  for (const TransportSeam::Datagram &d : recorded) seam.Forge(&second[1]->transport, d.bytes, host_port);
  ASSERT_TRUE(second.PlayTo(160));
  EXPECT_EQ(seam.Waiting(), 0u);
  EXPECT_GE(rnet_session_refused_datagrams(second[1]), (uint32_t)recorded.size());
  EXPECT_EQ(second.FirstDifference(160), 160u);
  EXPECT_EQ(rnet_session_peer_gone_mask(second[1]), 0u) << "the first match's goodbye";
}

// A state transfer whose data stops after its first chunk: the receiver
// gives it up after a few seconds and says why (and is busy no more); a
// sender gives up a receiver that stops acknowledging.
TEST(RnetSessionAuth, AStalledTransferIsGivenUpOnBothSides) {
  ScopedEnv latency("RNET_SIM_LATENCY_MS", nullptr), loss("RNET_SIM_LOSS_PCT", nullptr);
  FakeClock clock;
  netplay_test::RawLinkedSession guest(2, 1);
  const Bytes block(5000, 0x42);
  const uint32_t sum = rnet_checksum(block.data(), block.size());
  testing::internal::CaptureStderr();
  guest.Feed(netplay_test::HostHelloAndStart());
  guest.Feed({Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_state_begin(p, c, kTag, 1, 0, 1, 0, 7, 5000, sum); }),
              Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_state_chunk(p, c, kTag, 1, 0, 7, 0, block.data(), 1120); })});
  EXPECT_EQ(rnet_session_state_busy(guest.s), 1);
  clock.Advance(4900);
  guest.Feed({});
  EXPECT_EQ(rnet_session_state_busy(guest.s), 1) << "not yet";
  clock.Advance(200);
  guest.Feed({});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_session_state_busy(guest.s), 0);
  EXPECT_EQ(rnet_session_state_inbound_mask(guest.s), 0u);
  EXPECT_EQ(rnet_session_state_given_up(guest.s), 1u);
  EXPECT_NE(err.find("rnet_state: xfer_id=7 op=1 from slot 0 stopped at 1120 of 5000 bytes for 5000 ms; given up"),
            std::string::npos)
      << err;

  // The sender's side: a receiver that acknowledged the first chunk only.
  netplay_test::RawLinkedSession host(2, 0);
  host.Feed({Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_hello(p, c, kTag, 1, 1, 2, 2); }),
             Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, 1, 1); })});
  ASSERT_TRUE(rnet_session_is_running(host.s));
  ASSERT_EQ(rnet_session_state_begin(host.s, 3, 0, block.data(), (uint32_t)block.size()), 0);
  const uint32_t id = host.s->state.out.xfer_id;
  host.Feed({Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_state_ack(p, c, kTag, 1, 1, id, 1120); })});
  testing::internal::CaptureStderr();
  for (int i = 0; i < 12; i++) {
    clock.Advance(1000);
    host.Feed({});
  }
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_session_state_pending_receivers(host.s), 0u);
  EXPECT_NE(err.find(": slot 1 acknowledged nothing new for 10000 ms (1120 of 5000 bytes); given up on it"),
            std::string::npos)
      << err;
}

// An older build's HELLO (version 2, the 18-byte form), bare or tagged
// under the match key as that build tags everything when keyed, or tagged
// under another key, reaching this build as host and as guest, keyed and
// not: each is named a different version at once. A START that follows it
// is not taken. This build's HELLO is one the older build reads as version
// 3.
TEST(RnetSessionAuth, AnOlderBuildIsNamedADifferentVersion) {
  ScopedEnv latency("RNET_SIM_LATENCY_MS", nullptr), loss("RNET_SIM_LOSS_PCT", nullptr);
  FakeClock clock;
  const uint8_t other_key[16] = {0x77};
  enum Form { kBare, kTaggedSame, kTaggedOther };
  for (int seat : {0, 1})
    for (bool keyed : {true, false})
      for (Form form : {kBare, kTaggedSame, kTaggedOther}) {
        SCOPED_TRACE(testing::Message() << (seat ? "guest" : "host") << (keyed ? ", keyed" : ", unkeyed")
                                        << ", older HELLO "
                                        << (form == kBare          ? "bare"
                                            : form == kTaggedSame ? "tagged"
                                                                  : "tagged under another key"));
        netplay_test::RawLinkedSession self(2, seat);
        if (keyed) ASSERT_EQ(rnet_session_set_match_key(self.s, kKey), 0);
        Bytes old = Msg([&](uint8_t *p, size_t c) {
          return rnet_proto_encode_hello(p, c, kTag, 1, (uint8_t)(1 - seat), 2, 2);
        });
        old[13] = 2;
        netplay_test::Reseal(&old);
        if (form != kBare) {
          const size_t n = old.size();
          old.resize(n + RNET_AUTH_TAG_BYTES);
          rnet_proto_auth_tag(form == kTaggedSame ? kKey : other_key, old.data(), n, old.data() + n);
        }
        const Bytes start = Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_start(p, c, kTag, 1, 0); });
        testing::internal::CaptureStderr();
        self.Feed({old});
        self.Feed({start});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rnet_session_peer_wire_version_mismatch(self.s), 2);
        EXPECT_NE(err.find("speaks wire version 2, this build 3 — a different version"), std::string::npos) << err;
        EXPECT_FALSE(rnet_session_is_running(self.s)) << "a START after the older HELLO was taken";
        if (form != kTaggedSame) continue;
        // What this side sends the older build: a HELLO that build's check
        // and decoder take, with version 3 where it reads it.
        self.peer.Drain();
        clock.Advance(200);
        rnet_session_pump(self.s);
        bool seen = false;
        for (const Bytes &d : self.peer.Drain()) {
          if (d.size() < 14 || d[4] != RNET_MSG_HELLO) continue;
          const size_t body = keyed ? d.size() - RNET_AUTH_TAG_BYTES : d.size();
          if (keyed) EXPECT_EQ(rnet_proto_auth_check(kKey, d.data(), d.size()), 1);
          RNetMsg m;
          ASSERT_EQ(rnet_proto_decode(d.data(), body, kTag, &m), 0);
          EXPECT_EQ(m.wire_version, 3);
          seen = true;
        }
        EXPECT_TRUE(seen);
      }
}

// An older HELLO that claims a seat whose program has offered its key under
// the match key is not believed: forged from that seat's address into a
// keyed match, before and after it links, it ends nothing and the match
// plays.
TEST(RnetSessionAuth, AnOlderHelloForALinkedSeatIsNotBelieved) {
  KeyedMatch m(2);
  TransportSeam seam;
  Bytes old = Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_hello(p, c, kTag, 1, 1, 2, 2); });
  old[13] = 2;
  netplay_test::Reseal(&old);
  ASSERT_TRUE(m.group->Start());
  const uint16_t guest_port = netplay_test::SessionPort(m[1]);
  ASSERT_TRUE(m.group->PumpUntil([&] { return rnet_transport_link_pinned(&m[0]->transport, 1) != 0; }, &m.clock));
  seam.Forge(&m[0]->transport, old, guest_port);
  ASSERT_TRUE(m.group->PumpUntil([&] { return m.group->AllRunning(); }, &m.clock));
  seam.Forge(&m[0]->transport, old, guest_port);
  ASSERT_TRUE(m.PlayTo(60));
  EXPECT_EQ(seam.Waiting(), 0u);
  EXPECT_EQ(rnet_session_peer_wire_version_mismatch(m[0]), 0);
  EXPECT_EQ(m.FirstDifference(60), 60u);
}

// A host and a guest whose keys differ, or of which one has none, on every
// route the host may take (a LAN hub of three seats, a socket that learns
// its guest, a fixed peer), whichever side reads the other's datagrams
// first: both name the same problem within a second. Where the host sends
// its HELLOs only to linked peers (the hub, the learning socket) it answers
// a refused HELLO with its own, at most every 250 ms per seat.
TEST(RnetSessionAuth, AKeyProblemIsNamedOnBothSides) {
  ScopedEnv latency("RNET_SIM_LATENCY_MS", nullptr), loss("RNET_SIM_LOSS_PCT", nullptr);
  const uint8_t other_key[16] = {0x3c, 0x99};
  struct Keys {
    const char *what;
    const uint8_t *host, *guest;
    int host_names, guest_names;
  } keys[] = {
      {"keys that differ", kKey, other_key, RNET_KEY_DIFFERS, RNET_KEY_DIFFERS},
      {"an unkeyed guest", kKey, nullptr, RNET_KEY_PEER_UNKEYED, RNET_KEY_PEER_KEYED},
      {"an unkeyed host", nullptr, kKey, RNET_KEY_PEER_KEYED, RNET_KEY_PEER_UNKEYED},
  };
  enum Route { kHub, kLearning, kFixed };
  for (Route route : {kHub, kLearning, kFixed})
    for (const Keys &k : keys)
      for (bool guest_first : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << (route == kHub ? "hub" : route == kLearning ? "learning host" : "fixed peers") << ", " << k.what
                     << (guest_first ? ", the guest first" : ", the host first"));
        FakeClock clock;
        const int slots = route == kHub ? 3 : 2;
        SessionGroup group(2, [&](int slot) { return netplay_test::SessionConfig(slots, slot); });
        RNetSession *host = group[0], *guest = group[1];
        if (k.host) {
          ASSERT_EQ(rnet_session_set_match_key(host, k.host), 0);
        }
        if (k.guest) {
          ASSERT_EQ(rnet_session_set_match_key(guest, k.guest), 0);
        }
        ASSERT_EQ(route == kHub ? rnet_session_start_lan_hub(host, "127.0.0.1:0")
                                : rnet_session_start_lan(host, "127.0.0.1:0", ""),
                  0);
        const std::string at_host = netplay_test::Loopback(netplay_test::SessionPort(host));
        ASSERT_EQ(rnet_session_start_lan(guest, "127.0.0.1:0", at_host.c_str()), 0);
        if (route == kFixed) {
          // The host names its guest: a socket of its own on the guest's port.
          const std::string at_guest = netplay_test::Loopback(netplay_test::SessionPort(guest));
          ASSERT_EQ(rnet_session_start_lan(host, at_host.c_str(), at_guest.c_str()), 0);
        }
        // One side reads nothing for a while: the other's datagrams wait.
        RNetSession *first = guest_first ? guest : host, *second = guest_first ? host : guest;
        for (int i = 0; i < 30; i++) {
          rnet_session_pump(first);
          clock.Advance(10);
        }
        auto both_named = [&] {
          return rnet_session_key_problem(host, nullptr) && rnet_session_key_problem(guest, nullptr);
        };
        for (int i = 0; i < 100 && !both_named(); i++) {
          rnet_session_pump(second);
          rnet_session_pump(first);
          clock.Advance(10);
        }
        int host_slot = -1, guest_slot = -1;
        EXPECT_EQ(rnet_session_key_problem(host, &host_slot), k.host_names);
        EXPECT_EQ(rnet_session_key_problem(guest, &guest_slot), k.guest_names);
        EXPECT_EQ(host_slot, 1);
        EXPECT_EQ(guest_slot, 0);
        EXPECT_FALSE(rnet_session_is_running(host) || rnet_session_is_running(guest));
      }

  // The answers of a hub: a burst of refused HELLOs of one seat gets one,
  // and the next comes 250 ms later.
  FakeClock clock;
  SessionGroup group(1, [](int) { return netplay_test::SessionConfig(3, 0); });
  RNetSession *hub = group[0];
  ASSERT_EQ(rnet_session_set_match_key(hub, kKey), 0);
  ASSERT_EQ(rnet_session_start_lan_hub(hub, "127.0.0.1:0"), 0);
  rnet_session_pump(hub);
  netplay_test::RawPeer wrong;
  uint8_t priv[32], pub[32];
  ASSERT_EQ(rnet_proto_x25519_keypair(priv, pub), 0);
  Bytes hello = Msg([&](uint8_t *p, size_t c) { return rnet_proto_encode_hello_keyed(p, c, kTag, 1, 1, 3, 2, pub); });
  const size_t n = hello.size();
  hello.resize(n + RNET_AUTH_TAG_BYTES);
  rnet_proto_auth_tag(other_key, hello.data(), n, hello.data() + n);
  auto burst = [&] {
    for (int i = 0; i < 20; i++) wrong.SendTo(netplay_test::SessionPort(hub), hello);
    rnet_session_wait_recv(hub, 1000);
    rnet_session_pump(hub);
    size_t answers = 0;
    for (Bytes d = wrong.Recv(100); !d.empty(); d = wrong.Recv(20)) {
      EXPECT_EQ(d.size(), n + RNET_AUTH_TAG_BYTES);
      EXPECT_EQ(rnet_proto_auth_check(kKey, d.data(), d.size()), 1) << "the hub's own HELLO under the seat's key";
      answers++;
    }
    return answers;
  };
  EXPECT_EQ(burst(), 1u);
  clock.Advance(100);
  EXPECT_EQ(burst(), 0u);
  clock.Advance(150);
  EXPECT_EQ(burst(), 1u);
}

// Only the host sends START, DELAY_SYNC, the state probes and their end and
// the mod set: a guest's session sends none of them (each type the role
// table gives the host alone), and the calls that would make one answer no.
// While a delay change of the host is pending in a three-seat keyed match,
// the guests follow it and say nothing of it: the host refuses nothing and
// names nobody.
TEST(RnetSessionAuth, AGuestNeverSendsWhatOnlyTheHostSends) {
  KeyedMatch m(3);
  ASSERT_TRUE(m.Run());
  ASSERT_TRUE(m.PlayTo(20));
  RNetSession *host = m[0], *guest = m[1];
  std::vector<Bytes> theirs = NotTheirs(1, rnet_session_sim_tick(guest));
  int host_only = 0;
  for (uint16_t type = 1; type < 64; type++) {
    if (rnet_proto_role_policy(type).senders != RNET_ROLE_HOST) continue;
    host_only++;
    SCOPED_TRACE(rnet_proto_type_name(type));
    auto of_type =
        std::find_if(theirs.begin(), theirs.end(), [&](const Bytes &d) { return (d[4] | d[5] << 8) == type; });
    ASSERT_NE(of_type, theirs.end()) << "a datagram of every host-only type";
    netplay_test::SendTap tap;
    rnet_session_send_raw(guest, of_type->data(), (int)of_type->size());
    EXPECT_EQ(tap.sent().size(), 0u) << "the guest sent it";
  }
  EXPECT_GE(host_only, 5);
  {
    // What a guest sends goes out (the tap sees it).
    netplay_test::SendTap tap;
    const Bytes ready = Msg([](uint8_t *p, size_t c) { return rnet_proto_encode_ready(p, c, kTag, 1, 1); });
    rnet_session_send_raw(guest, ready.data(), (int)ready.size());
    EXPECT_EQ(tap.sent().size(), 1u);
  }
  EXPECT_EQ(rnet_session_request_delay_change(guest, 6), 0);
  EXPECT_EQ(rnet_session_send_modset(guest, "a@1/b"), -1);
  EXPECT_EQ(rnet_session_state_probe(guest, 1, 0, 0, 0), -1);
  const Bytes block(100, 1);
  EXPECT_EQ(rnet_session_state_begin(guest, 1, 0, block.data(), (uint32_t)block.size()), -1);

  // A delay change the host asks for, pending on every guest for a while.
  for (int i = 0; i < 10; i++) m.group->PumpAll();
  const uint32_t refused = rnet_session_refused_datagrams(host);
  testing::internal::CaptureStderr();
  ASSERT_EQ(rnet_session_request_delay_change(host, 4), 1);
  ASSERT_TRUE(m.group->PumpUntil([&] { return m[1]->delay_pending && m[2]->delay_pending; }, &m.clock));
  for (int i = 0; i < 30; i++) {
    m.group->PumpAll();
    m.clock.Advance(20);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_session_refused_datagrams(host), refused);
  EXPECT_EQ(err.find("only the host sends it"), std::string::npos) << err;
  // Every seat takes the new delay at the same tick.
  const uint32_t first = host->pending_first_tick;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(m[i]->pending_first_tick, first) << i;
    rnet_session_set_sim_tick(m[i], first);
    EXPECT_EQ(rnet_session_committed_delay(m[i]), 4) << i;
  }
}

}  // namespace
