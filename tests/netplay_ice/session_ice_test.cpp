// The session's ICE transports over the in-memory back end: one agent per
// side, a host hub of agents, adopted agents, and the relay fallback.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_session.h"
#include "support/ice_backend_standin.h"
#include "support/ice_link.h"
#include "support/netplay_peers.h"

namespace {

using ice_test::InputSeat;
using ice_test::SignalQueue;
using netplay_test::SessionConfig;

class SessionIce : public ::testing::Test {
 protected:
  void SetUp() override { ice_standin::Reset(); }
  // Sessions go first: they own their agents, which live on the back end that the reset then
  // clears.
  void TearDown() override {
    for (RNetSession *s : sessions_) rnet_session_destroy(s);
    ice_standin::Reset();
  }
  // The fixture keeps the session and destroys it in TearDown, so a test must not destroy it too.
  RNetSession *Make(int slots, int slot, InputSeat *seat) {
    RNetSessionConfig c = SessionConfig(slots, slot);
    RNetSessionHooks h = seat->Hooks();
    RNetSession *s = rnet_session_create(&c, &h);
    sessions_.push_back(s);
    return s;
  }
  // Without turn the TURN fields stay null, which leaves the agent no relay to fall back to and
  // lets it freeze as soon as it completes.
  static RNetIceConfig Config(bool offerer, bool turn = false) {
    RNetIceConfig c = {};
    c.offerer = offerer;
    if (turn) {
      c.turn_host = "127.0.0.1";
      c.turn_user = "user";
      c.turn_password = "secret-word";
    }
    return c;
  }
  std::vector<RNetSession *> sessions_;
};

// Empties the queue in order. Each signal is copied out before pop_front, which would end the life
// of the element that front() refers to.
void Carry(SignalQueue *from, RNetSession *to) {
  while (!from->signals.empty()) {
    RNetIceSignal sig = ice_test::AsRemote(from->signals.front());
    from->signals.pop_front();
    rnet_session_push_signal(to, &sig);
  }
}

TEST_F(SessionIce, TwoSessionsOverOneAgentEachReachRunningAndExchangeInputs) {
  InputSeat host(0), guest(1);
  RNetSession *a = Make(2, 0, &host), *b = Make(2, 1, &guest);
  // The roles must be opposite: here the guest offers and the host answers.
  RNetIceConfig ca = Config(false), cb = Config(true);
  ASSERT_EQ(rnet_session_start_ice(a, &ca), 0);
  ASSERT_EQ(rnet_session_start_ice(b, &cb), 0);
  EXPECT_EQ(a->link_state, RNET_LINK_LINKING);
  // The callback is the only path for signals between the two sessions; without it neither agent
  // would hear of the other and no tick would be played.
  bool ok = ice_test::PlayTicks({a, b}, {&host, &guest}, 200, [&] {
    Carry(&host.out, b);
    Carry(&guest.out, a);
  });
  EXPECT_TRUE(ok) << "host " << host.published.size() << " guest " << guest.published.size() << " wrong "
                  << host.wrong_rows << "/" << guest.wrong_rows;
  EXPECT_EQ(a->link_state, RNET_LINK_RUNNING);
  EXPECT_EQ(b->link_state, RNET_LINK_RUNNING);
  EXPECT_EQ(rnet_session_ice_state(a), RNET_ICE_COMPLETED);
  EXPECT_EQ(rnet_ice_agent_is_frozen(a->ice_agent), 1) << "no TURN: frozen once completed";
}

TEST_F(SessionIce, HubMaskMustNameGuestsOnly) {
  InputSeat seat(0);
  RNetSession *s = Make(3, 0, &seat);
  RNetIceConfig c = Config(true);
  c.local_port = 4000;
  // Bit n stands for slot n. 0 names nobody, 1 is the host's own slot, 3 is the host plus slot 1,
  // and 256 is bit 8, a slot this three-slot session does not have.
  for (uint32_t mask : {0u, 1u, 3u, 256u}) {
    EXPECT_EQ(rnet_session_start_ice_hub(s, &c, mask), -1) << mask;
    EXPECT_EQ(s->hub_mask, 0u);
  }
  // A bad mask is refused before any agent is made, so there is nothing to undo.
  EXPECT_EQ(ice_standin::Created(), 0);
  // 6 is binary 110, slots 1 and 2: two agents, and null in the other entries of hub_agents.
  ASSERT_EQ(rnet_session_start_ice_hub(s, &c, 6), 0);
  EXPECT_EQ(s->hub_mask, 6u);
  EXPECT_EQ(s->transport.mode, RNET_TRANSPORT_ICE_HUB);
  for (int slot = 0; slot < RNET_SLOTS_MAX; slot++) EXPECT_EQ(s->hub_agents[slot] != nullptr, slot == 1 || slot == 2);
  EXPECT_EQ(ice_standin::Created(), 2);
  // Each hub agent answers its guest, so it waits for a description.
  EXPECT_EQ(ice_standin::GatherCount(ice_standin::At(0)), 0);
  // Slot 3 is not in mask 6, so no hub agent exists to take its signals.
  EXPECT_EQ(rnet_session_push_signal_from(s, 3, nullptr), -1);

  // This start fails while a hub is already up. The earlier hub is not kept: mask, mode and agent
  // pointers all end up cleared, so nothing still points at an old agent.
  ice_standin::SetFailCreate(true);
  EXPECT_EQ(rnet_session_start_ice_hub(s, &c, 6), -1);
  EXPECT_EQ(s->hub_mask, 0u);
  EXPECT_EQ(s->transport.mode, RNET_TRANSPORT_NONE);
  for (RNetIceAgent *agent : s->hub_agents) EXPECT_EQ(agent, nullptr);
}

// A host hub and two guests: the hub's signals leave with the guest's slot
// in the seat byte, and the three sessions play over the hub.
TEST_F(SessionIce, HostHubRelaysBetweenGuestsAndTagsSignalsWithTheSlot) {
  InputSeat host(0), g1(1), g2(2);
  RNetSession *h = Make(3, 0, &host), *s1 = Make(3, 1, &g1), *s2 = Make(3, 2, &g2);
  RNetIceConfig hub = Config(false), guest = Config(true);
  ASSERT_EQ(rnet_session_start_ice(s1, &guest), 0);
  ASSERT_EQ(rnet_session_start_ice(s2, &guest), 0);
  ASSERT_EQ(rnet_session_start_ice_hub(h, &hub, 6), 0);
  std::vector<int> seats_seen;
  bool ok = ice_test::PlayTicks({h, s1, s2}, {&host, &g1, &g2}, 150, [&] {
    while (!host.out.signals.empty()) {
      RNetIceSignal sig = ice_test::AsRemote(host.out.signals.front());
      host.out.signals.pop_front();
      seats_seen.push_back(sig.seat);
      // A seat other than 1 goes to s2 here; the check of seats_seen after the run is what catches
      // a wrong tag.
      rnet_session_push_signal(sig.seat == 1 ? s1 : s2, &sig);
    }
    for (auto [queue, slot] : {std::pair{&g1.out, 1}, std::pair{&g2.out, 2}})
      while (!queue->signals.empty()) {
        RNetIceSignal sig = ice_test::AsRemote(queue->signals.front());
        queue->signals.pop_front();
        // Towards the hub the slot is passed as an argument, which selects the agent for that
        // guest.
        EXPECT_EQ(rnet_session_push_signal_from(h, slot, &sig), 0);
      }
  });
  EXPECT_TRUE(ok);
  // Without this, the loop below would pass on an empty list.
  ASSERT_FALSE(seats_seen.empty());
  for (int seat : seats_seen) EXPECT_TRUE(seat == 1 || seat == 2) << seat;
  EXPECT_EQ(rnet_session_ice_state(h), RNET_ICE_COMPLETED);
}

TEST_F(SessionIce, HubStateIsFailedWhenAnyAgentFailedElseTheLowest) {
  InputSeat seat(0);
  RNetSession *s = Make(3, 0, &seat);
  RNetIceConfig c = Config(false);
  ASSERT_EQ(rnet_session_start_ice_hub(s, &c, 6), 0);
  ice_standin::SetState(ice_standin::At(0), RNET_ICE_COMPLETED);
  ice_standin::SetState(ice_standin::At(1), RNET_ICE_CONNECTING);
  // One agent completed and one connecting gives CONNECTING: the hub is only as far along as its
  // slowest guest.
  EXPECT_EQ(rnet_session_ice_state(s), RNET_ICE_CONNECTING);
  rnet_session_pump(s);
  EXPECT_EQ(s->link_state, RNET_LINK_LINKING) << "one guest is still connecting";
  ice_standin::SetState(ice_standin::At(1), RNET_ICE_COMPLETED);
  rnet_session_pump(s);
  EXPECT_EQ(s->link_state, RNET_LINK_HELLO);
  EXPECT_EQ(rnet_ice_agent_is_frozen(s->hub_agents[1]), 1);
  // The other agent is still completed, and the link was already up, yet a single failure decides
  // the hub's state.
  ice_standin::SetState(ice_standin::At(0), RNET_ICE_FAILED);
  EXPECT_EQ(rnet_session_ice_state(s), RNET_ICE_FAILED);
}

TEST_F(SessionIce, AdoptionTakesOnlyCompletedAgentsAndDistinctSlots) {
  InputSeat seat(0);
  RNetSession *s = Make(4, 0, &seat);
  RNetIceConfig c = Config(true);
  RNetIceAgent *done1 = rnet_ice_agent_create(&c, nullptr, nullptr);
  // Last() is the agent created most recently, so each state has to be set before the next create.
  ice_standin::SetState(ice_standin::Last(), RNET_ICE_COMPLETED);
  RNetIceAgent *done2 = rnet_ice_agent_create(&c, nullptr, nullptr);
  ice_standin::SetState(ice_standin::Last(), RNET_ICE_COMPLETED);
  RNetIceAgent *busy = rnet_ice_agent_create(&c, nullptr, nullptr);
  ice_standin::SetState(ice_standin::Last(), RNET_ICE_CONNECTING);

  RNetSessionHubEntry same_slot[] = {{3, done1}, {3, done2}};
  RNetSessionHubEntry with_busy[] = {{1, done1}, {2, busy}};
  RNetSessionHubEntry bad_slot[] = {{8, done1}};
  // A refused list must leave its agents alone, even when its first entry was valid: done1 and
  // done2 are adopted further down, after appearing in these three.
  EXPECT_EQ(rnet_session_start_ice_hub_adopt(s, same_slot, 2), -1);
  EXPECT_EQ(rnet_session_start_ice_hub_adopt(s, with_busy, 2), -1);
  EXPECT_EQ(rnet_session_start_ice_hub_adopt(s, bad_slot, 1), -1);
  EXPECT_EQ(s->hub_mask, 0u);
  EXPECT_EQ(s->transport.mode, RNET_TRANSPORT_NONE);
  EXPECT_EQ(rnet_session_adopt_ice_agent(s, busy), -1);

  RNetSessionHubEntry good[] = {{1, done1}, {3, done2}};
  ASSERT_EQ(rnet_session_start_ice_hub_adopt(s, good, 2), 0);
  // Slots 1 and 3 give 2 + 8 = 10, which is 0xA.
  EXPECT_EQ(s->hub_mask, 0xAu);
  EXPECT_EQ(rnet_ice_agent_is_frozen(done1), 1);
  // Even though both agents had completed before adoption, the link waits for a pump to move on to
  // HELLO.
  EXPECT_EQ(s->link_state, RNET_LINK_LINKING);
  rnet_session_pump(s);
  EXPECT_EQ(s->link_state, RNET_LINK_HELLO);

  // A single adopted agent replaces the hub (whose agents the session owns).
  ASSERT_EQ(rnet_session_adopt_ice_agent(s, busy), -1);
  // Nothing was created since busy, so Last() still means that agent.
  ice_standin::SetState(ice_standin::Last(), RNET_ICE_COMPLETED);
  ASSERT_EQ(rnet_session_adopt_ice_agent(s, busy), 0);
  EXPECT_EQ(s->hub_mask, 0u);
  EXPECT_EQ(s->transport.mode, RNET_TRANSPORT_ICE);
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(0)));
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(1)));
}

// The relay fallback of a single agent with TURN, on the session clock.
TEST_F(SessionIce, RelayFallbackThresholds) {
  // The first two rows never connect, and the remote address alone decides between the early and
  // the full wait. The last two connect but receive no datagram: a host path is given up, a relay
  // path is kept, as a restart could only lead to a relay again.
  struct Case {
    const char *name;
    const char *remote;      // remote candidate address, or null
    const char *path_kind;   // completes over this kind, or null
    uint64_t due_ms;         // from the start, or from link-up when completed; 0: never
    const char *line;
  } cases[] = {
      {"private remotes only", "10.0.0.2", nullptr, 2500,
       "rnet_ice: TURN fallback with RFC1918-only remotes so far — restarting force_relay so both sides can gather "
       "typ relay (early=2500ms stall=5000ms)\n"},
      {"public remotes", "203.0.113.7", nullptr, 5000,
       "rnet_ice: TURN fallback after host/STUN stall (5000ms) — restarting force_relay\n"},
      {"silent host path", nullptr, "host", 6000,
       "rnet_ice: TURN fallback after host/STUN stall (5000ms) — restarting force_relay\n"},
      {"silent relay path", nullptr, "relay", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ice_standin::Reset();
    // Agents now change state only when the test says so, which keeps the stall under its control.
    ice_standin::SetAutoConnect(false);
    netplay_test::FakeClock clock;
    InputSeat seat(1);
    RNetSessionConfig session_config = SessionConfig(2, 1);
    RNetSessionHooks hooks = seat.Hooks();
    // Owned by the loop body, not by sessions_, so that the session is gone before the next case
    // resets the back end.
    std::unique_ptr<RNetSession, void (*)(RNetSession *)> owned(rnet_session_create(&session_config, &hooks),
                                                                 rnet_session_destroy);
    RNetSession *s = owned.get();
    RNetIceConfig config = Config(true, true);
    ASSERT_EQ(rnet_session_start_ice(s, &config), 0);
    RNetIceBackend *first = ice_standin::Last();
    if (c.remote) {
      RNetIceSignal cand = {};
      cand.type = RNET_ICE_SIG_REMOTE_CAND;
      snprintf(cand.text, sizeof(cand.text), "%s", ice_standin::CandidateLine("host", c.remote).c_str());
      rnet_session_push_signal(s, &cand);
    }
    // The clock has not moved since the start, so due_ms counts from the same instant whether it
    // is measured from the start or from link-up.
    if (c.path_kind) {
      ice_standin::SetPairKinds(first, c.path_kind, c.path_kind);
      ice_standin::SetState(first, RNET_ICE_COMPLETED);
      rnet_session_pump(s);
      ASSERT_EQ(s->link_state, RNET_LINK_HELLO);
      EXPECT_EQ(rnet_ice_agent_is_frozen(s->ice_agent), 0) << "with TURN it stays open until a datagram came";
    }
    // For the row that must never fall back, 20000 ms is watched instead, over three times the
    // longest wait in the table.
    uint64_t due = c.due_ms ? c.due_ms : 20000;
    // Checks both sides of the threshold: for 2500, the pump at 2499 ms must still have one agent
    // and the pump at 2500 ms must restart.
    clock.Advance(due - 1);
    testing::internal::CaptureStderr();
    rnet_session_pump(s);
    EXPECT_EQ(ice_standin::Created(), 1) << "fell back before " << due << " ms";
    clock.Advance(1);
    rnet_session_pump(s);
    // A second pump in the same millisecond must not restart again; the count below stays at two.
    rnet_session_pump(s);
    std::string log = testing::internal::GetCapturedStderr();
    if (!c.line) {
      EXPECT_EQ(ice_standin::Created(), 1);
      EXPECT_EQ(log.find("TURN fallback"), std::string::npos) << log;
      continue;
    }
    ASSERT_EQ(ice_standin::Created(), 2);
    EXPECT_TRUE(ice_standin::Destroyed(first));
    EXPECT_TRUE(ice_standin::ForceRelay(ice_standin::Last()));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(s->link_state, RNET_LINK_LINKING);
    EXPECT_EQ(s->link_up_ms, 0u);
    // The transport holds its own agent pointer, which has to follow the restart, since the first
    // agent is destroyed.
    EXPECT_EQ(s->transport.agent, s->ice_agent);
    // Once only: a later stall does not restart again.
    clock.Advance(60000);
    rnet_session_pump(s);
    EXPECT_EQ(ice_standin::Created(), 2);
  }
}


// The relay fallback over a lobby whose signals are slow, or lost before
// the restart, on the session clock. Whatever crosses a restart on the
// way, each side restarts at most once, the peer follows the side that
// restarted first, and the match runs through relay-only agents. Signals
// of the agents' first phase that come after a restart are dropped.
TEST_F(SessionIce, ARelayRestartReachesThePeerWhateverCrossedIt) {
  // In the three slow rows the answer needs 6000 ms in total to get back to the host, longer than
  // the 5000 ms stall, so a restart comes before the first phase can connect.
  struct Case {
    const char *name;
    uint64_t to_guest_ms, to_host_ms;  // how long the lobby takes each way
    bool lose_first_phase;             // nothing of the first phase arrives
    bool stale_dropped;                // a first-phase signal came after a restart
  } cases[] = {
      {"the guest's answer comes after the host restarted", 0, 6000, false, true},
      {"the host's offer comes after the guest restarted", 6000, 0, false, true},
      {"both ways slow", 3000, 3000, false, true},
      {"the first phase lost", 20, 20, true, false},
  };
  // A signal in transit and the clock time at which it may be delivered.
  struct Held {
    uint64_t at;
    RNetIceSignal signal;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ice_standin::Reset();
    netplay_test::FakeClock clock;
    InputSeat host(0), guest(1);
    RNetSessionConfig ch = SessionConfig(2, 0), cg = SessionConfig(2, 1);
    RNetSessionHooks hh = host.Hooks(), hg = guest.Hooks();
    std::unique_ptr<RNetSession, void (*)(RNetSession *)> owned_a(rnet_session_create(&ch, &hh), rnet_session_destroy),
        owned_b(rnet_session_create(&cg, &hg), rnet_session_destroy);
    RNetSession *a = owned_a.get(), *b = owned_b.get();
    RNetIceConfig ca = Config(true, true), cb = Config(false, true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(rnet_session_start_ice(a, &ca), 0);
    ASSERT_EQ(rnet_session_start_ice(b, &cb), 0);
    std::deque<Held> to_guest, to_host;
    // One direction of the lobby. The delay is constant within a lane, so signals fall due in the
    // order they were queued and looking at the front is enough. With delay 0 a signal arrives in
    // the same step.
    auto carry = [&](SignalQueue &out, std::deque<Held> &lane, uint64_t delay, RNetSession *to) {
      // A flag below 2 marks the first phase. The pop sits in the loop header, so a lost signal
      // leaves the queue as well.
      for (; !out.signals.empty(); out.signals.pop_front())
        if (!(c.lose_first_phase && out.signals.front().flag < 2))
          lane.push_back({clock.now() + delay, ice_test::AsRemote(out.signals.front())});
      for (; !lane.empty() && lane.front().at <= clock.now(); lane.pop_front())
        rnet_session_push_signal(to, &lane.front().signal);
    };
    // At most 6000 steps of 10 ms, one minute of session time, ending early once both seats have
    // published 100 rows.
    for (int step = 0; step < 6000 && (host.published.size() < 100 || guest.published.size() < 100); step++) {
      clock.Advance(10);
      for (RNetSession *s : {a, b}) {
        rnet_session_pump(s);
        // Up to four ticks per step let a session catch up; a refused tick ends the turn until the
        // next pump.
        for (int k = 0; k < 4 && rnet_session_try_admit(s, rnet_session_sim_tick(s)); k++) rnet_session_advance(s);
      }
      carry(host.out, to_guest, c.to_guest_ms, b);
      carry(guest.out, to_host, c.to_host_ms, a);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(host.published.size(), 100u) << log;
    EXPECT_GE(guest.published.size(), 100u) << log;
    EXPECT_EQ(host.wrong_rows + guest.wrong_rows, 0);
    // Two library agents a side: the first and the relay-only one.
    EXPECT_EQ(ice_standin::Created(), 4) << log;
    for (RNetSession *s : {a, b}) {
      EXPECT_EQ(s->link_state, RNET_LINK_RUNNING);
      EXPECT_EQ(rnet_ice_agent_is_force_relay(s->ice_agent), 1);
      EXPECT_EQ(s->ice_phase, 2);
    }
    // Either side may be the one that gets the late signal, so the two counters are summed. The
    // log line must agree with them, and both must stay silent when the first phase was lost.
    EXPECT_EQ(a->ice_stale_signals + b->ice_stale_signals > 0, c.stale_dropped);
    EXPECT_EQ(log.find("rnet_ice: dropping the peer's signals from before the relay restart\n") != std::string::npos,
              c.stale_dropped)
        << log;
  }
}

}  // namespace
