// The admission scheduler driven through its binding with fake cells and
// gates and the rollback clock's test setter: the settings' defaults, the
// remote-miss ladder, timesync pacing, automatic delay and the adaptive
// delay bump. The scheduler keeps process-wide state (settings read once,
// delay memory, once-only lines), so every scenario runs in a forked child
// with its own environment; the parent checks the lines it wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "netplay/rbe_mono_ms.h"
#include "netplay/rnet_sched.h"
#include "netplay/rnet_session.h"
#include "support/child.h"
#include "support/netplay_peers.h"

namespace {

uint32_t s_now = 5000;
uint32_t Now() { return s_now; }

// The cells and gates the driver would lend.
struct Fakes {
  RNetSession *session = nullptr;
  int delay = 3, prediction = 6, local = 0, rollback_on = 1;
  uint32_t rtt = 0;
  bool lockstep = false, episode = false;

  static Fakes &Of(void *user) { return *static_cast<Fakes *>(user); }
  RNetSchedBinding Binding() {
    RNetSchedBinding b = {};
    b.session = &session;
    b.delay = &delay;
    b.prediction = &prediction;
    b.local_slot = &local;
    b.rollback_on = &rollback_on;
    b.user = this;
    b.now_ms = [](void *) { return rbe_mono_ms(); };
    b.rtt_ms = [](void *u) { return Of(u).rtt; };
    b.episode_active = [](void *u) { return Of(u).episode; };
    b.lockstep_no_invent = [](void *u) { return Of(u).lockstep; };
    b.lockstep_tag = [](void *) { return "desync_cooldown"; };
    return b;
  }
};

RNetSessionStats Stats(uint32_t tip, uint32_t wire) {
  RNetSessionStats s = {};
  s.remote_tip = tip;
  s.remote_lead = (int32_t)(tip - wire);
  return s;
}

using Env = std::vector<std::pair<const char *, const char *>>;

// Runs a scenario in a child with the scheduler's settings cleared but for
// env and the rollback clock on s_now; expects it to pass; its output.
std::string Scenario(const Env &env, const std::function<void()> &fn) {
  ChildResult r = RunInChild([&] {
    for (const char *name : {"ZERO_DELAY", "TIMESYNC", "AUTO_DELAY", "ADAPT_DELAY", "GAP1_INVENT", "GAP1_GRACE_MS",
                             "INVENT_GRACE_MS"}) {
      unsetenv(("RBE_RB_" + std::string(name)).c_str());
      unsetenv(("PSX_RB_" + std::string(name)).c_str());
    }
    unsetenv("RBE_CROSS_OS_PACING_DIAG");
    unsetenv("PSX_NETPLAY_CROSS_OS_PACING_DIAG");
    for (const auto &e : env) setenv(e.first, e.second, 1);
    rbe_mono_ms_test_set_clock(Now);
    fn();
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_TRUE(r.exited && r.status == 0) << "in the child:\n" << r.out;
  return r.out;
}

int Count(const std::string &out, const std::string &text) {
  int n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
  return n;
}

// One miss of seat 1 at the wire tick; the stall or invent reason.
struct Miss {
  int stall;
  std::string reason;
};
Miss MissAt(uint32_t wire, uint32_t tip, int pcap = 6) {
  RNetSessionStats st = Stats(tip, wire);
  const char *reason = "untouched";
  int r = rnet_sched_on_remote_miss(1, wire, wire, &st, pcap, &reason);
  return {r, reason ? reason : "(null)"};
}

TEST(RnetSched, DefaultsWithNothingSet) {
  std::string out = Scenario({}, [] {
    Fakes f;
    RNetSchedBinding b = f.Binding();
    rnet_sched_bind(&b);
    EXPECT_EQ(rnet_sched_real_delay_enabled(), 1);
    EXPECT_EQ(rnet_sched_wire_for_sim(40), 40u) << "real delay: the sim tick plays its own wire tick";
    RNetSessionStats st = Stats(40, 40);
    EXPECT_EQ(rnet_sched_pre_admit(40, 40, &st), 0);
    MissAt(41, 40);  // gap 1: the gap-1 rule and the grace floor
  });
  EXPECT_EQ(Count(out, "rbe: consumption REAL-DELAY (§44: guest tick T plays wire T;"), 1) << out;
  EXPECT_EQ(Count(out, "rbe: auto delay ON (§57:"), 1) << out;
  EXPECT_EQ(Count(out, "rbe: gap1 invent ON (short grace then invent while remote_lead healthy)\n"), 1) << out;
  EXPECT_EQ(Count(out, "rbe: gap1 invent grace: adaptive §28 split"), 1) << out;
  EXPECT_EQ(Count(out, "rbe: invent grace floor=8 ms"), 1) << out;

  out = Scenario({{"PSX_RB_ZERO_DELAY", "1"}, {"RBE_RB_GAP1_GRACE_MS", "99"}}, [] {
    Fakes f;
    RNetSchedBinding b = f.Binding();
    rnet_sched_bind(&b);
    EXPECT_EQ(rnet_sched_real_delay_enabled(), 0);
    EXPECT_EQ(rnet_sched_wire_for_sim(40), 43u) << "zero delay: sim + D";
    MissAt(41, 40);
  });
  EXPECT_EQ(Count(out, "rbe: consumption ZERO-DELAY (legacy:"), 1) << out;
  EXPECT_EQ(Count(out, "rbe: gap1 invent grace cap=40 ms (RBE_RB_GAP1_GRACE_MS override;"), 1) << out;
}

TEST(RnetSched, LadderBeforeInventing) {
  std::string out = Scenario({}, [] {
    Fakes f;
    RNetSchedBinding b = f.Binding();
    rnet_sched_bind(&b);
    struct Case {
      const char *name;
      uint32_t wire, tip;
      const char *reason;
    } const cases[] = {
        {"a tip at max(D, 2) waits for the boot even beyond the cap", 30, 3, "boot_tip_wait"},
        {"a tip just past max(D, 2) meets the cap", 30, 4, "pcap_freeze"},
        {"wire = tip + P does not freeze", 106, 100, "depth_stale_wait"},
        {"wire = tip + P + 1 freezes", 107, 100, "pcap_freeze"},
        {"lockstep forbids inventing", 101, 100, "desync_cooldown"},
    };
    for (const Case &c : cases) {
      f.lockstep = std::string(c.reason) == "desync_cooldown";
      Miss m = MissAt(c.wire, c.tip);
      EXPECT_EQ(m.stall, 1) << c.name;
      EXPECT_EQ(m.reason, c.reason) << c.name;
      EXPECT_STREQ(rnet_sched_admit_stall_tag(), c.reason) << c.name;
      rnet_sched_post_admit(0);
    }
    f.lockstep = false;
    f.delay = 1;
    EXPECT_EQ(MissAt(30, 2).reason, "boot_tip_wait") << "max(D, 2) with D = 1";
    EXPECT_EQ(MissAt(30, 3).reason, "pcap_freeze");
  });
  EXPECT_EQ(Count(out, "rbe: boot tip wait sim=30 wire=30 remote_tip=3 D=3 (no invent"), 1) << "once per binding\n"
                                                                                              << out;
  EXPECT_EQ(Count(out, "rbe: pcap FREEZE enter wire=107 remote=100 P=6 gap=7 D=3\n"), 1) << out;
  EXPECT_EQ(Count(out, "rbe: pcap FREEZE exit (remote caught up / invent ok) D=3"), 2) << out;
}

TEST(RnetSched, DepthWaitThenGraceThenInvent) {
  std::string out = Scenario({}, [] {
    Fakes f;
    RNetSchedBinding b = f.Binding();
    rnet_sched_bind(&b);
    // Gap 2: a depth wait of 40 ms from the first miss, then the invent
    // grace: with D = 3 its budget is 1.5 x 12 ms = 18, capped at 12.
    struct Step {
      uint32_t at_ms;
      int stall;
      const char *reason;
    } const steps[] = {
        {0, 1, "depth_stale_wait"}, {39, 1, "depth_stale_wait"}, {40, 1, "runway_grace"},
        {51, 1, "runway_grace"},    {52, 0, "RUNWAY_EMPTY"},
    };
    const uint32_t start = s_now;
    for (const Step &s : steps) {
      s_now = start + s.at_ms;
      Miss m = MissAt(102, 100);
      EXPECT_EQ(m.stall, s.stall) << "at " << s.at_ms << " ms";
      EXPECT_EQ(m.reason, s.reason) << "at " << s.at_ms << " ms";
    }
    EXPECT_STREQ(rnet_sched_admit_stall_tag(), "") << "an invent clears the stall";
  });
  EXPECT_EQ(Count(out, "rbe: invent grace budget=12 ms (floor=8 rtt=12 rtt_raw=0 tick_ema=0 delay_ms=51 cap=12) "
                       "slot=1 wire=102\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "rbe: invent sim=102 wire=102 remote_tip=100 D=3 pred_depth=2 remote_lead=-2 "
                       "reason=RUNWAY_EMPTY\n"),
            1)
      << out;
}

TEST(RnetSched, GraceFloorZeroInventsAtOnce) {
  Scenario({{"RBE_RB_INVENT_GRACE_MS", "0"}}, [] {
    Fakes f;
    RNetSchedBinding b = f.Binding();
    rnet_sched_bind(&b);
    Miss hole = MissAt(100, 104);  // gap 0: a hole below the tip
    EXPECT_EQ(hole.stall, 0);
    EXPECT_EQ(hole.reason, "RUNWAY_EMPTY");
    Miss gap1 = MissAt(105, 104);
    EXPECT_EQ(gap1.stall, 0);
    EXPECT_EQ(gap1.reason, "GAP1_LEGACY") << "the tip never advanced";
  });
  // With the default floor the same hole waits first.
  Scenario({}, [] {
    Fakes f;
    RNetSchedBinding b = f.Binding();
    rnet_sched_bind(&b);
    EXPECT_EQ(MissAt(100, 104).reason, "runway_grace");
  });
}

TEST(RnetSched, DelayFromTheSession) {
  std::string out = Scenario({}, [] {
    netplay_test::FakeClock clock;
    netplay_test::SessionGroup group(2);
    ASSERT_TRUE(group.Start());
    Fakes f;
    f.session = group[0];
    f.delay = 0;
    RNetSchedBinding b = f.Binding();
    rnet_sched_bind(&b);
    rnet_sched_sync_delay_from_session();
    EXPECT_EQ(f.delay, 3) << "a committed 2 is raised while rollback runs";
    f.rollback_on = 0;
    rnet_sched_sync_delay_from_session();
    EXPECT_EQ(f.delay, 2);
  });
  EXPECT_EQ(Count(out, "rbe: delay floor 2 → 3 (rollback min D; lobby seed was undersized)\n"), 1) << out;
  EXPECT_EQ(Count(out, "rbe: delay committed 0 → 3 (session)\n"), 1) << out;
  EXPECT_EQ(Count(out, "rbe: delay committed 3 → 2 (session)\n"), 1) << out;
}

// A running two-seat session on 127.0.0.1 whose seat 'local' the scheduler
// is bound to, with D = 3.
struct Match {
  netplay_test::FakeClock clock;
  netplay_test::SessionGroup group{2};
  Fakes f;
  explicit Match(int local) {
    EXPECT_TRUE(group.Start());
    EXPECT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, &clock));
    f.session = group[local];
    f.local = local;
    RNetSchedBinding b = f.Binding();
    rnet_sched_bind(&b);
  }
  RNetSession *s() const { return f.session; }
  // The link as the bound seat sees it at its sim tick, with seat 1 (or 0)
  // a transit of 'transit' ticks away each way and 'behind' ticks behind:
  // that seat's newest row and its acknowledgement of ours.
  // A later acknowledgement (ack_extra) puts this side half a tick ahead
  // per tick of it.
  void Link(uint32_t sim, uint32_t transit, int32_t behind, uint32_t ack_extra = 0) {
    const int remote = f.local == 0 ? 1 : 0;
    RNetWireRow row = {};
    row.tick = sim - (uint32_t)behind - transit + (uint32_t)f.delay;
    row.valid = 1;
    rnet_ring_store(&s()->rings[1 + remote], &row);
    const uint32_t ack = sim - 2 * transit + (uint32_t)f.delay + ack_extra;
    if (ack != s()->input.peer_ack) s()->input.ack_ms[remote] = clock.now();  // it came just now
    s()->input.peer_ack = ack;
  }
  // Plays ticks ms apart at a steady remote lead. Every miss_every-th tick
  // (0: none) seat 1's input misses and arrives one tick later. Returns
  // the scheduler clock at which the session first had a delay change
  // pending (0: none), where play stops when 'until_request' is set.
  uint32_t Play(uint32_t *sim, int ticks, uint32_t ms, int32_t lead, int miss_every = 0, bool until_request = false) {
    uint32_t requested = 0;
    bool pending = false;
    for (int i = 0; i < ticks; i++, (*sim)++, s_now += ms) {
      if (pending) rnet_sched_note_remote_hit();
      RNetSessionStats st = Stats(*sim + (uint32_t)lead, *sim);
      EXPECT_EQ(rnet_sched_pre_admit(*sim, *sim, &st), 0);
      pending = miss_every && i % miss_every == miss_every - 1;
      if (pending) {
        f.lockstep = true;  // stall, so that the miss stays open until it arrives
        MissAt(*sim, *sim + (uint32_t)lead);
        f.lockstep = false;
      }
      rnet_sched_post_admit(0);
      if (!requested && s()->delay_pending) requested = s_now;
      if (requested && until_request) break;
    }
    return requested;
  }
};

// A misprediction on the side half a tick ahead of its peer paces its next
// ticks; during an episode it adds nothing.
TEST(RnetSched, MispredictDebtPacesTheNextTicks) {
  Scenario({}, [] {
    Match m(1);
    uint32_t sim = 20;
    auto admit = [&](uint32_t tick) {
      m.Link(tick, 2, 0, 1);
      RNetSessionStats st = Stats(tick + 1, tick);
      return rnet_sched_pre_admit(tick, tick, &st);
    };
    for (int i = 0; i < 30; i++, sim++, s_now += 16) ASSERT_EQ(admit(sim), 0) << "the link estimate settles";
    rnet_sched_note_mispredict(3);  // debt 20 ms (1.25 ticks of 16 ms) + (3 - 3) x 20 / 4
    std::vector<int> held;  // ms each new wire tick was held
    for (int i = 0; i < 6; i++, sim++) {
      held.push_back(0);
      while (admit(sim)) {
        EXPECT_STREQ(rnet_sched_admit_stall_tag(), "timesync_pace");
        s_now++;
        held.back()++;
      }
      s_now += 16;
    }
    EXPECT_EQ(held, std::vector<int>({6, 6, 6, 2, 0, 0})) << "at most 6 ms shaved per tick";
    m.f.episode = true;
    rnet_sched_note_mispredict(3);
    m.f.episode = false;
    EXPECT_EQ(admit(sim), 0) << "a mispredict during an episode adds no debt";
  });
}

// Over a link whose transit is longer than the delay (9 ticks each way, D
// = 3) the peer's rows come 6 ticks after they are needed: while they flow
// in step the seat is predicted at once rather than waited for, and after
// an episode the cushion counts as rebuilt at the lead such a link gives.
TEST(RnetSched, ASlowLinkIsPredictedNotWaitedFor) {
  std::string out = Scenario({}, [] {
    Match m(1);
    uint32_t sim = 100;
    auto tick = [&](bool miss) {
      m.Link(sim, 9, 0);
      RNetSessionStats st = Stats(sim - 6, sim);
      EXPECT_EQ(rnet_sched_pre_admit(sim, sim, &st), 0);
      if (miss) {
        const char *reason = nullptr;
        EXPECT_EQ(rnet_sched_on_remote_miss(1, sim, sim, &st, 10, &reason), 0) << "tick " << sim;
        EXPECT_STREQ(reason, "RUNWAY_EMPTY") << "tick " << sim;
      }
      rnet_sched_post_admit(miss ? 1 : 0);
      sim++;
      s_now += 16;
    };
    for (int i = 0; i < 30; i++) tick(false);  // the tip advances a tick every 16 ms
    tick(true);
    rnet_sched_note_episode_boundary();
    tick(true);
  });
  EXPECT_EQ(Count(out, "rbe: cushion rebuilt FULL remote_lead=-6 D=3\n"), 1) << out;
}

TEST(RnetSched, AutomaticDelayRaise) {
  // Before the first change a window of 60 ticks is evaluated, however
  // long they take; a raise applies at once.
  struct Case {
    const char *name;
    int local;
    uint32_t tick_ms;
    int32_t lead;
    int miss_every;
    const char *line;  // the raise, or null for none
  } const cases[] = {
      {"3 misses in 60 ticks (50 per mille)", 0, 42, 0, 20,
       "rbe: auto delay 3 → 4 (arrival: miss=3/60 (50‰) late avg=42ms max=42ms n=3 lead_avg=0.00 lead_min=0 "
       "transit_est=2.00 ticks)\n"},
      {"1 miss in 60 ticks (16 per mille)", 0, 42, 0, 60, nullptr},
      {"60 ticks that take longer than 5 s", 0, 100, 0, 20,
       "rbe: auto delay 3 → 4 (arrival: miss=3/60 (50‰) late avg=100ms max=100ms n=3 lead_avg=0.00 lead_min=0 "
       "transit_est=2.00 ticks)\n"},
      {"rows that come 6 ticks after they are needed, predicted", 0, 16, -6, 0,
       "rbe: auto delay 3 → 9 (arrival: miss=0/60 (0‰) late avg=0ms max=0ms n=0 lead_avg=-6.00 lead_min=-6 "
       "transit_est=8.00 ticks)\n"},
      {"rows that come 20 ticks after they are needed: up to the session's longest", 0, 16, -20, 0,
       "rbe: auto delay 3 → 20 (arrival: miss=0/60 (0‰) late avg=0ms max=0ms n=0 lead_avg=-20.00 lead_min=-20 "
       "transit_est=12.00 ticks)\n"},
      {"a guest never proposes", 1, 42, 0, 20, nullptr},
  };
  for (const Case &c : cases) {
    std::string out = Scenario({}, [&] {
      Match m(c.local);
      uint32_t sim = 10;
      const uint32_t start = s_now;
      const uint32_t at = m.Play(&sim, 100, c.tick_ms, c.lead, c.miss_every);
      EXPECT_EQ(at != 0, c.line != nullptr) << c.name;
      if (c.line) EXPECT_EQ(at, start + 60 * c.tick_ms) << c.name << ": at the window's 60th tick";
    });
    if (c.line) EXPECT_EQ(Count(out, c.line), 1) << c.name << "\n" << out;
    EXPECT_EQ(Count(out, "rbe: auto delay 3 →"), c.line ? 1 : 0) << c.name << "\n" << out;
  }
}

// The host proposes the delay its measured round trip asks for as soon as
// the link estimate settles, before any window is evaluated: a transit of
// 9 ticks each way (288 ms at 16 ms ticks) asks for 11. A guest does not.
TEST(RnetSched, TheRoundTripSeedsTheDelay) {
  for (int local : {0, 1}) {
    std::string out = Scenario({}, [&] {
      Match m(local);
      uint32_t sim = 100;
      uint32_t at = 0;
      for (int i = 0; i < 50 && !at; i++, sim++, s_now += 16) {
        m.Link(sim, 9, 0);
        RNetSessionStats st = Stats(sim - 6, sim);
        EXPECT_EQ(rnet_sched_pre_admit(sim, sim, &st), 0);
        if (m.s()->delay_pending) at = sim;
      }
      EXPECT_EQ(at != 0, local == 0);
      if (at) EXPECT_EQ(m.s()->pending_delay, 11);
    });
    EXPECT_EQ(Count(out, "rbe: auto delay 3 → 11 (round trip 288 ms, first readings: a transit of 9 ticks)\n"), local == 0 ? 1 : 0)
        << out;
  }
}

// The first run of 3 readings raises the delay; once the peer's rows have
// come past its delay prefix (it runs), the round trips of the next 8 rows
// sent ask once more, higher or lower: the sixth shortest of them, so one
// that a stall made long does not count. Rows that waited for the peer to
// start read 600 ms (20); once it runs 288 ms (11), one of them 700 ms. Or
// 288 ms first and 384 ms (14) once it runs.
TEST(RnetSched, TheSettledReadingAsksOnceMoreHigherOrLower) {
  struct Case {
    const char *name;
    uint32_t first_ms, settled_ms;
    std::vector<int> asked;
    const char *line;
  } const cases[] = {
      {"lower", 600, 288, {20, 11}, "rbe: auto delay 20 → 11 (round trip 288 ms once the link settled"},
      {"higher", 288, 384, {11, 14}, "rbe: auto delay 11 → 14 (round trip 384 ms once the link settled"},
  };
  for (const Case &c : cases) {
    std::string out = Scenario({}, [&] {
      Match m(0);
      struct Sent {
        uint32_t row, acked;
      };
      std::vector<Sent> sent;
      std::vector<int> asked;
      const uint32_t heard_at = s_now + 800;
      int after_heard = 0;
      for (uint32_t sim = 0; sim < 200; sim++, s_now += 16) {
        const bool heard = s_now >= heard_at;
        RNetWireRow theirs = {};
        theirs.tick = heard ? sim : 2;
        theirs.valid = 1;
        rnet_ring_store(&m.s()->rings[2], &theirs);
        const uint32_t row = sim + (uint32_t)m.f.delay;
        if (sent.empty() || sent.back().row < row) {
          uint32_t rtt = heard ? c.settled_ms : c.first_ms;
          if (heard && ++after_heard == 3) rtt = 700;
          sent.push_back({row, s_now + rtt});
        }
        uint32_t ack = 0, came = 0;
        for (const Sent &r : sent)
          if (r.acked <= s_now && r.row > ack) {
            ack = r.row;
            came = r.acked;
          }
        if (ack && ack != m.s()->input.peer_ack) {
          m.s()->input.ack_ms[1] = m.clock.now() - (s_now - came);
          m.s()->input.peer_ack = ack;
        }
        RNetSessionStats st = Stats(theirs.tick, sim);
        rnet_sched_pre_admit(sim, sim, &st);
        rnet_sched_post_admit(0);
        if (m.s()->delay_pending) {  // it applies at once
          asked.push_back(m.s()->pending_delay);
          m.s()->delay = m.s()->pending_delay;
          m.s()->delay_pending = 0;
          rnet_sched_sync_delay_from_session();
        }
      }
      EXPECT_EQ(asked, c.asked) << c.name;
    });
    EXPECT_EQ(Count(out, c.line), 1) << c.name << "\n" << out;
  }
}

// A round trip is timed from when its acknowledgement came, which the
// session tells, not from when the scheduler next looks: with every third
// tick held 400 ms (an episode does not ask for admission) nearly every
// acknowledgement comes during a hold, and would read up to 400 ms long.
// Rows take 144 ms each way, so the seed is 11 either way.
TEST(RnetSched, AnAcknowledgementIsTimedWhenItCame) {
  for (uint32_t held : {0u, 400u}) {
    std::string out = Scenario({}, [&] {
      Match m(0);
      std::vector<std::pair<uint32_t, uint32_t>> sent;  // row, when
      uint32_t sim = 100;
      for (int i = 0; i < 200 && !m.s()->delay_pending; i++, sim++) {
        sent.push_back({sim + (uint32_t)m.f.delay, s_now});
        uint32_t ack = 0, came = 0;
        for (const auto &r : sent)
          if (r.second + 288 <= s_now) {
            ack = r.first;
            came = r.second + 288;
          }
        if (ack != m.s()->input.peer_ack) m.s()->input.ack_ms[1] = m.clock.now() - (s_now - came);
        m.s()->input.peer_ack = ack;
        RNetSessionStats st = Stats(sim, sim);
        rnet_sched_pre_admit(sim, sim, &st);
        rnet_sched_post_admit(0);
        s_now += 16 + (i % 3 == 2 ? held : 0);
      }
      EXPECT_EQ(m.s()->pending_delay, 11) << "held " << held << " ms";
    });
    EXPECT_EQ(Count(out, "rbe: auto delay 3 → 11 (round trip 288 ms, first readings: a transit of 9 ticks)\n"), 1) << out;
  }
}

// A two-seat match over a link of latency ± jitter ms each way, played from
// the host's side for a given time of the scheduler's clock. The peer keeps
// in step: its row of a tick leaves when ours does and arrives a transit
// later; ours reaches it a transit after it left and its acknowledgement
// comes back a transit and a turnaround of 8 ms later. 1 in 20 of the
// peer's datagrams is lost (its rows come with the next one). The peer
// starts a transit after this side (its first rows past the delay leave
// then) and answers only from 2 x latency on, so the first rows' round
// trips read long. A tick runs every 1/60.0988 s while its wire
// tick is within the prediction window (D + 4, of the longer delay as soon
// as one is on its way) of the peer's rows; a tick played on a prediction
// that lands on a multiple of 30 (an input change of the peer's) holds the
// match for a round trip, as its correction episode does. So while the
// delay is short of the transit the match crawls, as a real start does,
// and plays in step once it is not.
struct LinkRun {
  std::vector<std::pair<uint32_t, int>> asked;  // ms from the first tick, delay asked for
  int ticks_10s = 0;                            // ticks played in the first 10 s
  int settled = 0;                              // the committed delay at the end
};

LinkRun PlayOverLink(uint32_t latency, uint32_t jitter, uint32_t ms) {
  Match m(0);
  RNetSession *s = m.s();
  s->delay = (uint8_t)m.f.delay;
  uint32_t x = 12345;
  auto draw = [&] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  auto transit = [&]() -> uint32_t {
    return latency + (jitter ? draw() % (2 * jitter + 1) : 0) - jitter;
  };
  struct Row {
    uint32_t tick, acked, theirs;  // when its acknowledgement and the peer's row of the tick arrive here
  };
  std::deque<Row> rows;
  const uint32_t start = s_now, peer_start = start + latency, peer_up = start + 2 * latency;
  uint32_t sim = 0, hold_until = 0, next_row = (uint32_t)m.f.delay, ack = 0, acked = 0;
  uint32_t tip = (uint32_t)m.f.delay - 1;  // the neutral rows before the first delay
  double next_tick = start;
  LinkRun run;
  for (uint32_t t = start; t < start + ms; t++) {
    s_now = t;
    const int d = m.f.delay;
    // Rows up to sim + D go out as the tick is prepared; a lost datagram's
    // rows come with the next one, a tick later.
    for (; next_row <= sim + (uint32_t)d; next_row++) {
      const uint32_t there = t + transit();
      uint32_t back = (there > peer_up ? there : peer_up) + 8 + transit();
      uint32_t theirs = (t > peer_start ? t : peer_start) + transit();
      if (draw() % 20 == 0) back += 17;
      if (draw() % 20 == 0) theirs += 17;
      rows.push_back({next_row, back, theirs});
    }
    for (const Row &r : rows) {
      if (r.acked <= t && r.tick > ack) {
        ack = r.tick;
        acked = r.acked;
      }
      if (r.theirs <= t && r.tick > tip) tip = r.tick;
    }
    while (rows.size() > 64 && rows.front().tick + 64 < sim) rows.pop_front();
    if (ack != s->input.peer_ack) s->input.ack_ms[1] = m.clock.now() - (t - acked);
    s->input.peer_ack = ack;
    RNetWireRow row = {};
    row.tick = tip;
    row.valid = 1;
    rnet_ring_store(&s->rings[2], &row);
    s->sim_tick = sim;
    if (s->delay_pending && sim >= s->pending_first_tick) {
      s->delay = s->pending_delay;
      s->delay_pending = 0;
    }
    rnet_sched_sync_delay_from_session();
    if (s->delay_pending && (run.asked.empty() || run.asked.back().second != s->pending_delay))
      run.asked.push_back({t - start, s->pending_delay});
    m.f.episode = t < hold_until;
    if (t < next_tick) continue;
    RNetSessionStats st = Stats(tip, sim);
    // The window is the delay's, or the longer one's on its way.
    const int window = (s->delay_pending && s->pending_delay > d ? s->pending_delay : d) + 4;
    if (rnet_sched_pre_admit(sim, sim, &st) || m.f.episode || sim > tip + (uint32_t)window) continue;
    if (sim > tip) {
      if (sim % 30 == 0) hold_until = t + 2 * latency;
      const char *reason = nullptr;
      rnet_sched_on_remote_miss(1, sim, sim, &st, window, &reason);
    } else {
      rnet_sched_note_remote_hit();
    }
    rnet_sched_post_admit(sim > tip);
    sim++;
    if (t - start < 10000) run.ticks_10s++;
    next_tick += 1000 / 60.0988;
    if (next_tick < t) next_tick = t;
  }
  run.settled = m.f.delay;
  return run;
}

// The host first raises the delay from the first run of round-trip readings
// (rows that waited for the peer to start read long), by the case's time,
// about a round trip after the peer's first answer; then it asks once more,
// higher or lower, from the rows sent once the peer was heard, for what the
// link's round trip needs (its latest one-way transit and two ticks), up to
// 20, the longest the session takes; the arrival windows then keep it where
// the latest rows come just in time. It stands between the latency's ticks
// and the latest transit's and two (ceil((latency + jitter) / 16.64 ms) +
// 2) after 30 s, and the match runs 0.85 of real speed over its first 10 s.
// A loopback link keeps the floor.
TEST(RnetSched, TheSettledRoundTripSeedsTheDelay) {
  struct Case {
    const char *name;
    uint32_t latency, jitter;
    uint32_t by_ms;  // the first raise asked by then; 0: none asked
    int low, high;   // where the delay stands after 30 s
    bool within;     // the link's transit fits the longest delay
  } const cases[] = {
      {"loopback", 0, 0, 0, 3, 3, true},
      {"60 ± 50 ms", 60, 50, 350, 4, 9, true},
      {"150 ± 50 ms", 150, 50, 700, 10, 15, true},
      {"250 ± 50 ms", 250, 50, 1100, 16, 20, true},
      {"400 ± 50 ms: the session's longest", 400, 50, 1700, 20, 20, false},
  };
  for (const Case &c : cases) {
    std::string out = Scenario({}, [&] {
      const LinkRun r = PlayOverLink(c.latency, c.jitter, 30000);
      std::string asked;
      for (const auto &a : r.asked) asked += " " + std::to_string(a.second) + " at " + std::to_string(a.first) + " ms";
      if (!c.by_ms) {
        EXPECT_TRUE(r.asked.empty()) << c.name << ": asked" << asked;
      } else {
        ASSERT_FALSE(r.asked.empty()) << c.name;
        EXPECT_LE(r.asked[0].first, c.by_ms) << c.name << ": asked" << asked;
      }
      EXPECT_GE(r.settled, c.low) << c.name << ": asked" << asked;
      EXPECT_LE(r.settled, c.high) << c.name << ": asked" << asked;
      if (c.within) EXPECT_GE(r.ticks_10s, 511) << c.name << ": asked" << asked;
    });
    EXPECT_LE(Count(out, " once the link settled: a transit of "), 1) << c.name << "\n" << out;
    EXPECT_EQ(Count(out, "; the longest delay the session takes)\n") > 0, !c.within) << c.name << "\n" << out;
  }
}

// The pacing slows only the side that runs ahead of its peer, by the link
// estimate, whatever the transit: with a transit of 9 ticks each way and D
// = 3 both sides see their peer's rows 6 ticks late, yet the side 4 ticks
// behind is never held while the side 4 ticks ahead is, and only the side
// ahead pays for a misprediction.
TEST(RnetSched, PacingSlowsOnlyTheSideAhead) {
  struct Case {
    const char *name;
    int32_t behind;  // how far the peer is behind this side
    bool held;
  } const cases[] = {
      {"4 ticks ahead", 4, true},
      {"in step", 0, false},
      {"4 ticks behind", -4, false},
  };
  for (const Case &c : cases) {
    std::string out = Scenario({}, [&] {
      Match m(1);  // a guest: no delay proposals
      uint32_t sim = 100;
      int held = 0;
      for (int i = 0; i < 120; i++, sim++) {
        m.Link(sim, 9, c.behind);
        RNetSessionStats st = Stats(sim - 6 - (uint32_t)c.behind, sim);
        while (rnet_sched_pre_admit(sim, sim, &st)) {
          EXPECT_STREQ(rnet_sched_admit_stall_tag(), "timesync_pace");
          s_now++;
          held++;
        }
        rnet_sched_post_admit(0);
        s_now += 16;
      }
      EXPECT_EQ(held > 0, c.held) << c.name << ": held " << held << " ms";
      rnet_sched_note_mispredict(5);
      bool debt = false;
      for (int i = 0; i < 3; i++, sim++) {
        m.Link(sim, 9, c.behind);
        RNetSessionStats st = Stats(sim - 6 - (uint32_t)c.behind, sim);
        while (rnet_sched_pre_admit(sim, sim, &st)) {
          debt = true;
          s_now++;
        }
        s_now += 16;
      }
      EXPECT_EQ(debt, c.held) << c.name << ": a misprediction paces only the side ahead";
    });
  }
}

TEST(RnetSched, GuestKeepsItsTransitEstimate) {
  std::string out = Scenario({}, [] {
    Match m(1);
    uint32_t sim = 10;
    m.Play(&sim, 1900, 16, 0);  // past the 30 s scorecard
    EXPECT_FALSE(m.s()->delay_pending);
  });
  EXPECT_EQ(Count(out, "rbe: scorecard dt=30.0s"), 1) << out;
  EXPECT_EQ(Count(out, "transit_est=2.00 D=3"), 1) << "D x 16 - lead - 16 sixteenths\n" << out;
}

TEST(RnetSched, AutomaticDelayDecrease) {
  // After a raise to 4, a steady lead of 5 asks for 3 (the floor): not
  // within 10 s of the raise, and only once two evaluations agree. The
  // evaluations fall every 120 ticks of 42 ms; the first window after the
  // raise still holds a tick at lead 0.
  struct Case {
    const char *name;
    int quiet_ticks;        // ticks at lead 0 between the raise and the decrease
    uint32_t after_ms;      // when the decrease is asked for, after the raise
  } const cases[] = {
      {"right after the raise: the second window of lead 5 (not 10,080 ms)", 0, 15120},
      {"after 31 s: the second agreeing evaluation (not 40,320 ms)", 738, 45360},
  };
  for (const Case &c : cases) {
    std::string out = Scenario({}, [&] {
      Match m(0);
      uint32_t sim = 10;
      const uint32_t raised = m.Play(&sim, 61, 42, 0, 20);
      ASSERT_NE(raised, 0u);
      m.f.delay = 4;  // the session committed it
      m.Play(&sim, c.quiet_ticks, 42, 0);
      m.s()->delay_pending = 0;
      const uint32_t lowered = m.Play(&sim, 1200, 42, 5, 0, true);
      ASSERT_NE(lowered, 0u) << c.name;
      EXPECT_EQ(m.s()->pending_delay, 3) << c.name;
      EXPECT_EQ(lowered - raised, c.after_ms) << c.name;
    });
    EXPECT_EQ(Count(out, "rbe: auto delay 4 → 3 (arrival: miss=0/120 (0‰)"), 1) << c.name << "\n" << out;
  }
}

TEST(RnetSched, AdaptiveBumpOnTheThirdFreeze) {
  std::string out = Scenario({}, [] {
    Match host(0);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(MissAt(107, 100).reason, "pcap_freeze");
      rnet_sched_post_admit(0);
      s_now += 100;
      EXPECT_EQ(host.s()->delay_pending != 0, i >= 2) << "freeze " << i + 1;
    }
    EXPECT_EQ(host.s()->pending_delay, 4);
  });
  EXPECT_EQ(Count(out, "rbe: adaptive delay bump 3 → 4 (pcap freezes in window; P stays 6)\n"), 1) << out;

  out = Scenario({}, [] {
    Match guest(1);
    for (int i = 0; i < 4; i++) {
      MissAt(107, 100);
      rnet_sched_post_admit(0);
    }
    EXPECT_FALSE(guest.s()->delay_pending);
  });
  EXPECT_EQ(Count(out, "adaptive delay bump"), 0) << out;

  // Nor does it undo a longer delay already on its way (the seed's).
  out = Scenario({}, [] {
    Match host(0);
    ASSERT_EQ(rnet_session_request_delay_change(host.s(), 14), 1);
    for (int i = 0; i < 3; i++) {
      MissAt(107, 100);
      rnet_sched_post_admit(0);
    }
    EXPECT_EQ(host.s()->pending_delay, 14);
  });
  EXPECT_EQ(Count(out, "adaptive delay bump"), 0) << out;

  // The bump goes on up to the session's longest delay, 20.
  for (int d : {16, 19, 20}) {
    out = Scenario({}, [&] {
      Match host(0);
      host.f.delay = d;
      for (int i = 0; i < 3; i++) {
        MissAt(107, 100);
        rnet_sched_post_admit(0);
      }
      EXPECT_EQ(host.s()->delay_pending != 0, d < 20) << "at D = " << d;
      if (d < 20) {
        EXPECT_EQ(host.s()->pending_delay, d + 1);
      }
    });
    EXPECT_EQ(Count(out, "adaptive delay bump"), d < 20 ? 1 : 0) << out;
  }

  // Freezes further apart than 5 s restart the window.
  out = Scenario({}, [] {
    Match host(0);
    for (int i = 0; i < 3; i++) {
      MissAt(107, 100);
      rnet_sched_post_admit(0);
      s_now += 5001;
    }
    EXPECT_FALSE(host.s()->delay_pending);
  });
  EXPECT_EQ(Count(out, "adaptive delay bump"), 0) << out;
}

}  // namespace
