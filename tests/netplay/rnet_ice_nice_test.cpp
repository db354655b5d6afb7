// The ICE agent over libnice on 127.0.0.1: host paths without STUN, relay
// paths through a local coturn, and teardown while datagrams flow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_session.h"
#include "support/ice_link.h"
#include "support/netplay_peers.h"

namespace {

using ice_test::SignalQueue;

// Connects real agents inside one process, with the tests standing in for the signalling channel:
// whatever an agent, session or hub emits is queued and handed to its peer. Agents are tested
// first on their own, over host and relay paths and during teardown, then inside sessions, and
// last inside hubs that give their finished agents to sessions. Candidates and offers move only
// while a test polls and delivers, so nearly every wait carries signals in its condition. Queues
// and input seats are passed to callbacks by pointer and have to outlive whatever uses them.
RNetIceConfig HostConfig(bool offerer) {
  RNetIceConfig c;
  memset(&c, 0, sizeof(c));
  c.bind_address = "127.0.0.1";
  c.offerer = offerer ? 1 : 0;
  return c;
}

// The length runs from 40 to 439 bytes, so index 401 gives 41. The index fills the first bytes and
// side changes the rest, so a datagram that is lost, repeated, swapped or from the other direction
// does not compare equal.
std::vector<uint8_t> Payload(int index, int side) {
  std::vector<uint8_t> d(40 + index % 400);
  for (size_t i = 0; i < d.size(); i++) d[i] = (uint8_t)(index * 7 + (int)i * 13 + side);
  memcpy(d.data(), &index, sizeof(index));
  return d;
}

// Sends count datagrams from one agent to the other in bursts and checks
// that each arrives once, in order and intact.
void ExpectCarries(RNetIceAgent *from, RNetIceAgent *to, int side, int count) {
  int received = 0;
  uint8_t buf[2048];
  size_t len = 0;
  // The inner loop advances sent. Each burst of up to 50 has to arrive before the next begins,
  // which bounds how much the receiver's queue must hold.
  for (int sent = 0; sent < count;) {
    for (int burst = 0; burst < 50 && sent < count; burst++, sent++) {
      std::vector<uint8_t> d = Payload(sent, side);
      ASSERT_EQ(rnet_ice_agent_send(from, d.data(), d.size()), (int)d.size());
    }
    ASSERT_TRUE(ice_test::WaitFor(
        [&] {
          while (rnet_ice_agent_recv(to, buf, sizeof(buf), &len) == 0) {
            // The expected payload follows from the count of arrivals and not from the index in
            // the datagram, so one gap or duplicate makes the comparisons after it fail as well.
            std::vector<uint8_t> want = Payload(received, side);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), want) << "datagram " << received;
            received++;
          }
          return received >= sent;
        },
        5000))
        << "received " << received << " of " << sent;
  }
  EXPECT_EQ(received, count);
  // The agent's own drop counter has to agree that nothing was thrown away on the receiving side.
  EXPECT_EQ(rnet_ice_agent_recv_drops(to), 0u);
}

TEST(IceNice, HostPathOnLoopbackCarriesDatagramsBothWays) {
  SignalQueue qa, qb;
  RNetIceConfig ca = HostConfig(true), cb = HostConfig(false);
  RNetIceAgent *a = rnet_ice_agent_create(&ca, ice_test::QueueSignal, &qa);
  RNetIceAgent *b = rnet_ice_agent_create(&cb, ice_test::QueueSignal, &qb);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  ASSERT_EQ(rnet_ice_agent_start_gathering(b), 0);
  // The check comes before any signal is carried, so the answerer has heard nothing from its peer
  // yet.
  EXPECT_TRUE(qb.signals.empty()) << "the answerer waits for the offer";
  ASSERT_TRUE(ice_test::LinkAgents(a, &qa, b, &qb)) << rnet_ice_state_name(rnet_ice_agent_state(a)) << " / "
                                                     << rnet_ice_state_name(rnet_ice_agent_state(b));
  ExpectCarries(a, b, 1, 1000);
  ExpectCarries(b, a, 2, 1000);
  for (RNetIceAgent *agent : {a, b}) {
    char kind[16], local[96], remote[96];
    rnet_ice_agent_selected_info(agent, kind, sizeof(kind), local, sizeof(local), remote, sizeof(remote));
    EXPECT_STREQ(kind, "host");
    // Only the start is compared, because the port is chosen at run time.
    EXPECT_EQ(std::string(local).rfind("127.0.0.1:", 0), 0u) << local;
    EXPECT_EQ(std::string(remote).rfind("127.0.0.1:", 0), 0u) << remote;
  }
  rnet_ice_agent_destroy(a);
  rnet_ice_agent_destroy(b);
}

TEST(IceNice, DestroyWhileDatagramsFlowLeavesNoCallbackRunning) {
  SignalQueue qa, qb;
  RNetIceConfig ca = HostConfig(true), cb = HostConfig(false);
  RNetIceAgent *a = rnet_ice_agent_create(&ca, ice_test::QueueSignal, &qa);
  RNetIceAgent *b = rnet_ice_agent_create(&cb, ice_test::QueueSignal, &qb);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  ASSERT_EQ(rnet_ice_agent_start_gathering(b), 0);
  ASSERT_TRUE(ice_test::LinkAgents(a, &qa, b, &qb));
  uint8_t d[1000];
  memset(d, 0x5a, sizeof(d));
  // The receiver goes away in the middle of a burst; the sender keeps on.
  for (int i = 0; i < 300; i++) rnet_ice_agent_send(a, d, sizeof(d));
  rnet_ice_agent_destroy(b);
  // The results are ignored on purpose: with the peer gone a send may fail, and the test asks only
  // that the sender survives it.
  for (int i = 0; i < 300; i++) rnet_ice_agent_send(a, d, sizeof(d));
  // The condition is never true, so this waits out its full time and gives late callbacks a chance
  // to run after the destroy.
  ice_test::WaitFor([] { return false; }, 200);
  rnet_ice_agent_destroy(a);
}

TEST(IceNice, ForceRelayThroughCoturnSignalsAndUsesOnlyRelayCandidates) {
  ice_test::TurnServer turn;
  ASSERT_TRUE(turn.ready()) << "coturn did not start on 127.0.0.1";
  SignalQueue qa, qb;
  RNetIceConfig ca = turn.Config(true, true), cb = turn.Config(false, true);
  // Capturing starts before the agents exist and ends after they are destroyed, so the password
  // check covers their whole life.
  testing::internal::CaptureStderr();
  RNetIceAgent *a = rnet_ice_agent_create(&ca, ice_test::QueueSignal, &qa);
  RNetIceAgent *b = rnet_ice_agent_create(&cb, ice_test::QueueSignal, &qb);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  ASSERT_EQ(rnet_ice_agent_start_gathering(b), 0);
  std::vector<RNetIceSignal> seen;
  // The loop is written out here so that each signal can be recorded before it is delivered. The
  // checks below then see what the agents emitted themselves.
  bool linked = ice_test::WaitFor(
      [&] {
        rnet_ice_agent_poll(a);
        rnet_ice_agent_poll(b);
        for (SignalQueue *q : {&qa, &qb})
          for (const RNetIceSignal &s : q->signals) seen.push_back(s);
        ice_test::Deliver(&qa, b);
        ice_test::Deliver(&qb, a);
        return rnet_ice_agent_state(a) == RNET_ICE_COMPLETED && rnet_ice_agent_state(b) == RNET_ICE_COMPLETED;
      },
      15000);
  ASSERT_TRUE(linked);
  int candidates = 0;
  for (const RNetIceSignal &s : seen) {
    std::string text = s.text;
    size_t at = 0;
    // One signal may hold several candidate lines, so the whole text is searched and each line is
    // cut out and checked alone. The step of 10 is the length of the search word.
    while ((at = text.find("candidate:", at)) != std::string::npos) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
      candidates++;
      at += 10;
    }
  }
  // Without this the test would pass if no candidate had been signalled at all.
  EXPECT_GT(candidates, 0);
  for (RNetIceAgent *agent : {a, b}) {
    char kind[16];
    rnet_ice_agent_selected_info(agent, kind, sizeof(kind), nullptr, 0, nullptr, 0);
    EXPECT_STREQ(kind, "relay");
  }
  ExpectCarries(a, b, 3, 100);

  // A pushed host candidate is neither added nor counted.
  RNetIceSignal host = {};
  host.type = RNET_ICE_SIG_REMOTE_CAND;
  snprintf(host.text, sizeof(host.text), "a=candidate:1 1 UDP 2015363327 8.8.8.8 40000 typ host");
  // Has to hold before the push, or the same check afterwards would prove nothing. A public
  // address that was counted would turn the 1 into a 0.
  ASSERT_EQ(rnet_ice_agent_remote_only_private(b), 1) << "the relay candidates are on 127.0.0.1";
  rnet_ice_agent_push_signal(b, &host);
  EXPECT_EQ(rnet_ice_agent_remote_only_private(b), 1) << "a public host candidate was counted";
  rnet_ice_agent_destroy(a);
  rnet_ice_agent_destroy(b);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(turn.password()), std::string::npos) << "the TURN password was logged";
}

void CarryTo(SignalQueue *from, RNetSession *to) {
  while (!from->signals.empty()) {
    // The signal is converted and copied before the pop destroys the original. Taking from the
    // front keeps the order in which the signals were emitted.
    RNetIceSignal sig = ice_test::AsRemote(from->signals.front());
    from->signals.pop_front();
    rnet_session_push_signal(to, &sig);
  }
}

TEST(IceNice, TwoSessionsOverOneAgentEachReachRunningAndExchangeInputs) {
  ice_test::InputSeat host(0), guest(1);
  RNetSessionConfig ch = netplay_test::SessionConfig(2, 0), cg = netplay_test::SessionConfig(2, 1);
  RNetSessionHooks hh = host.Hooks(), hg = guest.Hooks();
  RNetSession *a = rnet_session_create(&ch, &hh), *b = rnet_session_create(&cg, &hg);
  // Here seat 0 answers and seat 1 makes the offer, so the role in ICE does not follow from the
  // seat number.
  RNetIceConfig ia = HostConfig(false), ib = HostConfig(true);
  ASSERT_EQ(rnet_session_start_ice(a, &ia), 0);
  ASSERT_EQ(rnet_session_start_ice(b, &ib), 0);
  // PlayTicks gets the carrying of signals as a callback, since the sessions have to connect while
  // the ticks are being played.
  bool ok = ice_test::PlayTicks({a, b}, {&host, &guest}, 300, [&] {
    CarryTo(&host.out, b);
    CarryTo(&guest.out, a);
  });
  EXPECT_TRUE(ok) << "published " << host.published.size() << " / " << guest.published.size() << " ice "
                  << rnet_ice_state_name(rnet_session_ice_state(a)) << " / "
                  << rnet_ice_state_name(rnet_session_ice_state(b));
  EXPECT_EQ(a->link_state, RNET_LINK_RUNNING);
  EXPECT_EQ(b->link_state, RNET_LINK_RUNNING);
  rnet_session_destroy(a);
  rnet_session_destroy(b);
}

// A host hub and three guest hubs in one process, their signals carried as
// the lobby would carry them; then the completed agents carry a four-seat
// session.
struct LobbyMessage {
  std::string from, to;
  int type, flag;
  std::string text;
};

// One participant with its hub. The static functions serve as plain callbacks and find their side
// again through the user pointer, so a HubSide must not move once its hub has been updated. All
// sides append to one shared wire, which they do not own.
struct HubSide {
  std::string id;
  int seat;
  RNetHostIce *hub = nullptr;
  std::vector<LobbyMessage> *wire = nullptr;
  std::vector<std::string> reports;
  static void Send(const char *to, int type, int flag, const char *text, void *user) {
    HubSide *side = (HubSide *)user;
    side->wire->push_back({side->id, to, type, flag, text});
  }
  static int Json(const char *json, void *user) {
    ((HubSide *)user)->reports.push_back(json);
    return 0;
  }
};

TEST(IceNice, HostHubAndThreeGuestsCompleteProbeAndCarryAFourSeatSession) {
  hostenv::ScopedEnv no_stun("RNET_HOST_ICE_NO_STUN", "1"), bind("RNET_HOST_ICE_BIND", "127.0.0.1");
  std::vector<LobbyMessage> wire;
  // Created at full size, so the addresses given to the hubs stay valid.
  std::vector<HubSide> sides(4);
  for (int seat = 0; seat < 4; seat++) {
    sides[(size_t)seat].id = seat == 0 ? "host" : "guest" + std::to_string(seat);
    sides[(size_t)seat].seat = seat;
    sides[(size_t)seat].hub = rnet_host_ice_create();
    sides[(size_t)seat].wire = &wire;
  }
  // The links form a star: the host lists the three guests, and each guest lists only the host.
  std::vector<RNetHostIcePlayer> guests = {{"guest1", 1}, {"guest2", 2}, {"guest3", 3}};
  std::vector<RNetHostIcePlayer> host_only = {{"host", 0}};
  auto update_all = [&] {
    for (HubSide &side : sides) {
      RNetHostIceConfig c = {};
      c.enabled = 1;
      c.is_host = side.seat == 0;
      c.own_seat = side.seat;
      c.players = side.seat == 0 ? guests.data() : host_only.data();
      c.player_count = side.seat == 0 ? 3 : 1;
      c.send_signal = HubSide::Send;
      c.send_json = HubSide::Json;
      c.user = &side;
      rnet_host_ice_update(side.hub, &c);
    }
    std::vector<LobbyMessage> batch;
    // The messages are moved out before delivery. A hub that answers at once appends to wire,
    // which would otherwise upset the loop over it. Such answers go out in the next round.
    batch.swap(wire);
    for (const LobbyMessage &m : batch)
      for (HubSide &side : sides)
        if (side.id == m.to) {
          // The seat is the last character of the name, so guest2 gives 2. This holds for
          // single-digit seats only.
          int from_seat = m.from == "host" ? 0 : m.from.back() - '0';
          EXPECT_EQ(rnet_host_ice_push_signal(side.hub, m.from.c_str(), from_seat, m.type, m.flag, m.text.c_str()), 0);
        }
  };
  bool ready = ice_test::WaitFor(
      [&] {
        update_all();
        for (int seat = 1; seat < 4; seat++) {
          HubSide &g = sides[(size_t)seat];
          RNetHostIceStatus st;
          rnet_host_ice_status(g.hub, &st);
          // A guest is ready when its one link is complete and direct. The round trip must also
          // have been measured from both ends, a negative value meaning that there is none yet.
          if (st.peers_completed != 1 || strcmp(st.last_path, "direct") != 0) return false;
          if (rnet_host_ice_peer_rtt_ms(g.hub, 0) < 0 || rnet_host_ice_peer_rtt_ms(sides[0].hub, seat) < 0) return false;
        }
        return true;
      },
      20000);
  RNetHostIceStatus host_status;
  // Read before the assertion so that its message can tell how far the host got.
  rnet_host_ice_status(sides[0].hub, &host_status);
  ASSERT_TRUE(ready) << "host sees " << host_status.peers_completed << " completed";
  EXPECT_EQ(host_status.peers_listed, 3);
  EXPECT_EQ(host_status.peers_completed, 3);
  for (int seat = 1; seat < 4; seat++) {
    ASSERT_FALSE(sides[(size_t)seat].reports.empty());
    EXPECT_EQ(sides[(size_t)seat].reports[0], "{\"op\":\"path_report\",\"path\":\"direct\",\"ice\":\"host\"}");
    // The rows follow the order of the guest list, so seat 1 is in row 0.
    EXPECT_STREQ(host_status.rows[seat - 1].path_kind, "host");
  }

  // The launch: every completed agent leaves its hub for a session.
  std::vector<ice_test::InputSeat> seats;
  // All seats are added before any hook or pointer is taken from them, because a growing vector
  // would move its elements.
  for (int seat = 0; seat < 4; seat++) seats.emplace_back(seat);
  std::vector<RNetSession *> sessions;
  std::vector<ice_test::InputSeat *> seat_ptrs;
  std::vector<RNetSessionHubEntry> entries;
  for (int seat = 1; seat < 4; seat++) {
    // Taking an agent removes it from the hub's care, so it survives the destruction of the hubs
    // below and belongs to a session afterwards.
    RNetIceAgent *agent = rnet_host_ice_take_completed(sides[0].hub, sides[(size_t)seat].id.c_str());
    ASSERT_NE(agent, nullptr);
    entries.push_back({seat, agent});
  }
  for (int seat = 0; seat < 4; seat++) {
    RNetSessionConfig c = netplay_test::SessionConfig(4, seat);
    RNetSessionHooks h = seats[(size_t)seat].Hooks();
    sessions.push_back(rnet_session_create(&c, &h));
    seat_ptrs.push_back(&seats[(size_t)seat]);
  }
  // The host session adopts all three agents at once, each tagged with its guest's seat, while
  // every guest session adopts its single agent.
  ASSERT_EQ(rnet_session_start_ice_hub_adopt(sessions[0], entries.data(), (int)entries.size()), 0);
  for (int seat = 1; seat < 4; seat++) {
    RNetIceAgent *agent = rnet_host_ice_take_completed(sides[(size_t)seat].hub, "host");
    ASSERT_NE(agent, nullptr);
    ASSERT_EQ(rnet_session_adopt_ice_agent(sessions[(size_t)seat], agent), 0);
  }
  for (HubSide &side : sides) rnet_host_ice_destroy(&side.hub);
  // No callback is needed for signals, because the agents were connected before the sessions took
  // them.
  EXPECT_TRUE(ice_test::PlayTicks(sessions, seat_ptrs, 200, nullptr));
  for (RNetSession *s : sessions) EXPECT_EQ(s->link_state, RNET_LINK_RUNNING);
  for (RNetSession *s : sessions) rnet_session_destroy(s);
}

}  // namespace
