// Per-frame netplay and the host's admission policies on a driven match:
// the glue's match against a plain peer session on 127.0.0.1, stepped the
// way the desktop host steps it (barrier, frame, finish). Agreement on the
// published pads, staging, starvation latch and release, catch-up plans,
// the input-desync stall, the ways a vanished peer is told, and the
// diagnostics helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "host/snes_osd.h"
#include "netplay/rnet_match_end.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_rings.h"
#include "netplay/rnet_session.h"
#include "netplay/snes_host_app.h"
#include "netplay/snes_netplay.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "runtime/common_rtl_snapshot.h"
#include "support/harness.h"
#include "support/netplay_peers.h"
#include "support/testdata.h"

namespace {

using hostenv::ScopedCwd;
using hostenv::ScopedEnv;
using hostenv::TempDir;
using netplay_test::FakeClock;
using netplay_test::FreeLoopbackPorts;
using netplay_test::Loopback;

uint16_t PeerPad(uint32_t tick) { return (uint16_t)((tick * 37 + 5) & 0xFFF); }
uint16_t GluePad(uint32_t tick) { return (uint16_t)((tick * 11 + 3) & 0xFFF); }

// What the host's hooks hand the barrier: the glue's pad follows its sim
// tick; the window reports the exit code the test sets.
int32_t g_exit_code;
uint16_t SampleLocal(void *, int32_t, int32_t) { return GluePad(snes_netplay_sim_tick()); }
void PollEvents(void *, int32_t *code) { *code = g_exit_code; }

SnesHostBarrierHooks Hooks(int32_t grace_ms = 0) {
  SnesHostBarrierHooks h = {};
  h.sample_local = SampleLocal;
  h.poll_events = PollEvents;
  h.peer_disconnect_grace_ms = grace_ms;
  h.connect_timeout_ms = 30000;
  return h;
}

// The peer's side: its pads by tick, and the agreed rows it was given.
struct PeerSide {
  std::map<uint32_t, uint32_t> published;  // seat 1 << 12 | seat 0
  static void Sample(uint32_t tick, RNetWireRow *row, void *) {
    *row = {};
    row->tick = tick;
    row->len = 4;
    row->payload[0] = (uint8_t)PeerPad(tick);
    row->payload[1] = (uint8_t)(PeerPad(tick) >> 8);
    row->valid = 1;
  }
  static void Publish(uint32_t tick, const RNetWireRow *rows, int count, void *user) {
    if (count < 2) return;
    auto word = [&](int seat) { return (uint32_t)((rows[seat].payload[0] | rows[seat].payload[1] << 8) & 0xFFF); };
    static_cast<PeerSide *>(user)->published[tick] = word(1) << 12 | word(0);
  }
};

// The glue's match (seat glue_seat of two) and its peer session, in a fresh
// working folder with the start's variables pinned; everything is put back.
class Match {
 public:
  // The glue and its peer keyed with the match keys given (none: unkeyed).
  explicit Match(int glue_seat = 0, bool host_authority = false, FakeClock *clock = nullptr,
                 const uint8_t *glue_key = nullptr, const uint8_t *peer_key = nullptr)
      : authority_("SNES_NET_HOST_AUTHORITY", host_authority ? "1" : nullptr), clock_(clock) {
    std::vector<uint16_t> ports = FreeLoopbackPorts(2);
    SnesNetplayConfig c;
    snes_netplay_config_defaults(&c);
    c.enabled = 1;
    c.seat = glue_seat;
    c.rollback = 0;
    c.transport = 2;
    snprintf(c.bind, sizeof(c.bind), "%s", Loopback(ports[0]).c_str());
    snprintf(c.peer, sizeof(c.peer), "%s", Loopback(ports[1]).c_str());
    if (glue_key) {
      c.match_keyed = 1;
      memcpy(c.match_key, glue_key, sizeof(c.match_key));
    }
    testing::internal::CaptureStderr();
    started_ = snes_netplay_start(&c) == 0;
    RNetSessionConfig pc = netplay_test::SessionConfig(2, 1 - glue_seat);
    pc.host_authority = host_authority;
    RNetSessionHooks hooks = {};
    hooks.sample_local = &PeerSide::Sample;
    hooks.publish = &PeerSide::Publish;
    hooks.user = &side;
    peer = rnet_session_create(&pc, &hooks);
    if (peer && peer_key && rnet_session_set_match_key(peer, peer_key) != 0) {
      rnet_session_destroy(peer);
      peer = nullptr;
    }
    if (peer && rnet_session_start_lan(peer, Loopback(ports[1]).c_str(), Loopback(ports[0]).c_str()) != 0) {
      rnet_session_destroy(peer);
      peer = nullptr;
    }
    testing::internal::GetCapturedStderr();
  }
  ~Match() {
    testing::internal::CaptureStderr();
    snes_netplay_shutdown();
    int keep = 1;
    snes_host_barrier_admit(0, &keep, nullptr);  // no match: the policies forget it
    snes_netplay_clear_return_to_lobby();
    rnet_session_destroy(peer);
    RtlSetSaveRoot(nullptr);
    testing::internal::GetCapturedStderr();
  }
  bool ok() const { return started_ && peer; }

  void Tick() const {
    if (clock_) clock_->Advance(5);
    else usleep(300);
  }
  // Pumps both sides until both run.
  bool Connect() {
    for (int i = 0; i < 4000; i++) {
      snes_netplay_pump();
      rnet_session_pump(peer);
      if (snes_netplay_is_running() && rnet_session_is_running(peer)) return true;
      Tick();
    }
    return false;
  }
  void PeerStep() {
    rnet_session_pump(peer);
    if (rnet_session_try_admit(peer, rnet_session_sim_tick(peer))) rnet_session_advance(peer);
  }
  // One host iteration: the barrier, and the frame when admitted (its
  // published word is noted). The barrier's stderr goes to *err when given.
  int GlueStep(std::string *err = nullptr, int32_t grace_ms = 0) {
    SnesHostBarrierHooks h = Hooks(grace_ms);
    if (err) testing::internal::CaptureStderr();
    int admitted = snes_host_barrier_admit(0, &keep, &h);
    if (err) *err = testing::internal::GetCapturedStderr();
    if (admitted) {
      glue_published[snes_netplay_sim_tick()] = snes_netplay_published_inputs();
      snes_netplay_finish_frame();
    }
    return admitted;
  }
  // Both sides step until the glue reaches tick; false when it does not.
  bool PlayTo(uint32_t tick) {
    for (int i = 0; i < 20000 && snes_netplay_sim_tick() < tick; i++) {
      PeerStep();
      GlueStep();
      Tick();
    }
    return snes_netplay_sim_tick() >= tick;
  }

  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedEnv stun{"SNES_NET_STUN_HOST", "127.0.0.1"}, latency{"RNET_SIM_LATENCY_MS", nullptr},
      loss{"RNET_SIM_LOSS_PCT", nullptr}, diag{"SNES_NET_DIAG", nullptr};
  ScopedEnv authority_;
  FakeClock *clock_;
  bool started_ = false;
  RNetSession *peer = nullptr;
  PeerSide side;
  std::map<uint32_t, uint32_t> glue_published;
  int keep = 1;
};

// A match whose seat's HELLO of another wire version came only after the
// start (a READY got there first) runs no further frame: the pump that
// takes the HELLO admits none, and the barrier names the other version and
// ends the match.
TEST(SnesNetplayFrame, AnOlderHelloAfterTheStartEndsTheMatchBeforeItsNextFrame) {
  FakeClock clock;
  Match m(0, false, &clock);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(m.PlayTo(5));
  netplay_test::Bytes old = netplay_test::Encode(
      [](uint8_t *p, size_t c) { return rnet_proto_encode_hello(p, c, netplay_test::kTag, 1, 1, 2, 2); });
  old[13] = 2;
  netplay_test::Reseal(&old);
  netplay_test::TransportSeam seam;
  seam.Forge(&g_np.session->transport, old, netplay_test::SessionPort(m.peer));
  std::string err, all;
  for (int i = 0; i < 5 && m.keep; i++) {
    m.PeerStep();
    EXPECT_EQ(m.GlueStep(&err), 0) << "a frame ran, step " << i;
    all += err;
    clock.Advance(5);
  }
  EXPECT_EQ(m.keep, 0) << all;
  EXPECT_NE(all.find("snes_netplay: the other side runs a different version (wire version 2, this build 3)"),
            std::string::npos)
      << all;
}

// A peer that stalls for a few seconds mid-match is waited for with a
// notice for the budget the host gives (4 s in the program), longer when
// this side stalls itself; its return ends the notice; beyond the budget
// the match ends.
TEST(SnesNetplayFrame, AStalledPeerIsWaitedForItsBudget) {
  struct Case {
    const char *what;
    uint64_t silence_ms;
    uint64_t own_stall_ms;  // one gap of this side's own pumps first
    bool ends;
  } cases[] = {
      {"3 s of silence", 3000, 0, false},
      {"4.1 s of silence", 4100, 0, true},
      {"6 s of silence while this side stalled 1.5 s", 6000, 1500, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    Match m(0, false, &clock);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    ASSERT_TRUE(m.PlayTo(5));
    if (c.own_stall_ms) {
      // Both sides stall; this one pumps first when it wakes, as the host
      // loop does.
      clock.Advance(c.own_stall_ms);
      m.PeerStep();
      snes_netplay_pump();
      ASSERT_TRUE(m.PlayTo(10));
    }
    std::string err, all;
    for (uint64_t ms = 0; ms < c.silence_ms && m.keep; ms += 100) {
      clock.Advance(100);
      m.GlueStep(&err, 4000);
      all += err;
    }
    EXPECT_EQ(m.keep, c.ends ? 0 : 1) << all;
    EXPECT_NE(all.find("snes_netplay: P2 silent for "), std::string::npos) << all;
    if (c.ends) EXPECT_NE(all.find("peer_disconnect_detail reason=packet_silence"), std::string::npos) << all;
    if (c.ends) continue;
    all.clear();
    for (int i = 0; i < 200 && all.find("answers again") == std::string::npos; i++) {
      m.PeerStep();
      m.GlueStep(&err, 4000);
      all += err;
      clock.Advance(5);
    }
    EXPECT_NE(all.find("snes_netplay: P2 answers again \xe2\x80\x94 the match goes on\n"), std::string::npos) << all;
    EXPECT_EQ(snes_netplay_active(), 1);
  }
}

// The notice of a silent peer is shown only where that peer holds the game:
// a host-authority host plays on with a silent guest's last input, so it
// only logs the silence; its guest, held by the host, and either side of a
// plain delay-sync match show it. The pictures of the programs that play on
// stay those of the match.
uint32_t g_osd_ms;
uint32_t OsdMs() { return g_osd_ms; }

TEST(SnesNetplayFrame, AStallNoticeIsShownWhereTheSilentPeerHoldsTheGame) {
  struct Case {
    const char *what;
    int glue_seat;
    bool host_authority;
    bool shown;
  } cases[] = {
      {"delay-sync host", 0, false, true},
      {"delay-sync guest", 1, false, true},
      {"host-authority host", 0, true, false},
      {"host-authority guest", 1, true, true},
  };
  const SnesOsdClock osd_clock = {OsdMs, nullptr, nullptr};
  snes_osd_set_clock(&osd_clock);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_osd_ms += 100000;  // any earlier message is gone
    FakeClock clock;
    Match m(c.glue_seat, c.host_authority, &clock);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    ASSERT_TRUE(m.PlayTo(5));
    ASSERT_EQ(snes_osd_image(nullptr, nullptr, nullptr), 0);
    std::string err, all;
    for (int i = 0; i < 15 && m.keep; i++) {
      clock.Advance(100);
      m.GlueStep(&err, 4000);
      all += err;
    }
    const std::string peer = "P" + std::to_string(2 - c.glue_seat);
    EXPECT_NE(all.find("snes_netplay: " + peer + " silent for "), std::string::npos) << all;
    EXPECT_EQ(snes_osd_image(nullptr, nullptr, nullptr), c.shown ? 1 : 0);
    // The peer answers: the notice goes at once, not when its time is up.
    all.clear();
    for (int i = 0; i < 200 && all.find("answers again") == std::string::npos; i++) {
      m.PeerStep();
      m.GlueStep(&err, 4000);
      all += err;
      clock.Advance(5);
    }
    EXPECT_NE(all.find("snes_netplay: " + peer + " answers again"), std::string::npos) << all;
    EXPECT_EQ(snes_osd_image(nullptr, nullptr, nullptr), 0);
  }
  snes_osd_set_clock(nullptr);
}

TEST(SnesNetplayFrame, WithoutAMatchFramesRunFreely) {
  EXPECT_EQ(snes_netplay_active(), 0);
  EXPECT_EQ(snes_netplay_poll_admit(), 1);
  EXPECT_EQ(snes_netplay_slot_count(), 2);
  EXPECT_EQ(snes_netplay_local_slot(), -1);
  EXPECT_EQ(snes_netplay_input_delay(), 2);
  EXPECT_EQ(snes_netplay_active_mask(), 0xC0000000u);
  int keep = 1;
  SnesHostBarrierHooks h = Hooks();
  EXPECT_EQ(snes_host_barrier_admit(0, &keep, &h), 0);
  EXPECT_EQ(keep, 1);
}

TEST(SnesNetplayFrame, BothSidesPlayTheSameAgreedPads) {
  Match m;
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(snes_netplay_active(), 1);
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(m.PlayTo(120));
  for (int i = 0; i < 200 && rnet_session_sim_tick(m.peer) < 118; i++) {
    m.PeerStep();
    m.Tick();
  }
  int compared = 0, peer_pads_seen = 0;
  for (const auto &[tick, word] : m.glue_published) {
    auto it = m.side.published.find(tick);
    if (it == m.side.published.end()) continue;
    EXPECT_EQ(word, it->second) << "tick " << tick;
    compared++;
    if (tick >= 2) {
      EXPECT_EQ(word >> 12, PeerPad(tick - 2)) << "the peer's pad of tick " << tick << " arrives delay ticks later";
      peer_pads_seen++;
    }
  }
  EXPECT_GE(compared, 110);
  EXPECT_GE(peer_pads_seen, 100);
  EXPECT_EQ(snes_netplay_frames_finished(), snes_netplay_sim_tick());
}

TEST(SnesNetplayFrame, TheFirstWordStagedInATickWins) {
  Match m;
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Connect());
  const uint32_t tick = snes_netplay_sim_tick();
  snes_netplay_stage_local(0x123);
  snes_netplay_stage_local(0x456);
  EXPECT_EQ(g_np.local_pad, 0x123u);
  EXPECT_EQ(g_np.staged_tick, tick);
  snes_netplay_stage_local(0xF0FF);  // masked to 12 bits
  ASSERT_TRUE(m.PlayTo(tick + 1));
  snes_netplay_stage_local(0xF0FF);
  EXPECT_EQ(g_np.local_pad, 0x0FFu);
  g_np.menu_phase = 1;  // a menu phase stages nothing
  g_np.staged_for_tick = 0;
  snes_netplay_stage_local(0x777);
  EXPECT_EQ(g_np.local_pad, 0u);
  g_np.menu_phase = 0;
}

// Stops the peer and steps the glue: the number of refusals in a row after
// which the latch line came (0 when it never came within limit calls).
int RefusalsUntilLatch(Match *m, int limit, std::string *line) {
  int refusals = 0;
  for (int i = 0; i < limit; i++) {
    std::string err;
    if (m->GlueStep(&err)) {
      refusals = 0;
      continue;
    }
    refusals++;
    if (err.find("delay_sync_starvation latched") != std::string::npos) {
      *line = err;
      return refusals;
    }
  }
  return 0;
}

TEST(SnesNetplayFrame, StarvationLatchesAfterEnterRefusalsAndReleasesWithRunway) {
  struct {
    const char *enter, *burst;
    int refusals;
    const char *released;
  } const cases[] = {
      {nullptr, nullptr, 4, "— resume 1:1 (rebuild input buffer)"},
      {"4", "0", 4, "— resume 1:1 (rebuild input buffer)"},
      {"2", "5", 2, "— recovery burst 5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.enter ? c.enter : "default");
    ScopedEnv enter("SNES_NET_STARVATION_ENTER_FRAMES", c.enter), burst("SNES_NET_STARVATION_RECOVERY_BURST", c.burst);
    Match m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    // The first 60 ticks never latch, however long the peer is silent.
    ASSERT_TRUE(m.PlayTo(20));
    std::string line;
    EXPECT_EQ(RefusalsUntilLatch(&m, 40, &line), 0);
    ASSERT_TRUE(m.PlayTo(70));
    EXPECT_EQ(RefusalsUntilLatch(&m, 60, &line), c.refusals);
    EXPECT_NE(line.find("snes_netplay: delay_sync_starvation latched sim="), std::string::npos) << line;
    EXPECT_NE(line.find("(enter=" + std::to_string(c.refusals) + ")\n"), std::string::npos) << line;
    // The peer comes back: once the runway has held for three iterations the
    // latch releases at the next admitted frame.
    std::string released;
    for (int i = 0; i < 4000 && released.empty(); i++) {
      m.PeerStep();
      std::string err;
      m.GlueStep(&err);
      if (err.find("delay_sync_starvation cleared") != std::string::npos) released = err;
      m.Tick();
    }
    EXPECT_NE(released.find(c.released), std::string::npos) << released;
    const uint32_t tick = snes_netplay_sim_tick();
    EXPECT_TRUE(m.PlayTo(tick + 10));
  }
}

TEST(SnesNetplayFrame, CatchUpPlans) {
  struct {
    const char *what;
    int seat;
    bool authority;
    uint32_t remote_tip;
    const char *cap, *far;
    int plan;
  } const cases[] = {
      {"host-authority guest, lead 40, one row", 1, true, 40, nullptr, nullptr, 8},
      {"the same with SNES_NET_CATCHUP_CAP=0", 1, true, 40, "0", nullptr, 0},
      {"a far cap of 20", 1, true, 40, nullptr, "20", 9},
      {"lead 20: the near cap 3", 1, true, 20, nullptr, nullptr, 3},
      {"an out-of-range cap counts as 3", 1, true, 20, "70", nullptr, 3},
      {"a cap with junk counts as 3", 1, true, 20, "3x", nullptr, 3},
      {"a cap of 10", 1, true, 20, "10", nullptr, 4},
      {"a plain peer without a cap", 0, false, 40, nullptr, nullptr, 0},
      {"a plain peer with a cap of 5", 0, false, 40, "5", nullptr, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv cap("SNES_NET_CATCHUP_CAP", c.cap), far("SNES_NET_CATCHUP_CAP_FAR", c.far),
        buffer("SNES_NET_AUTH_BUFFER", nullptr);
    Match m(c.seat, c.authority);
    ASSERT_TRUE(m.ok());
    const int remote = 1 - c.seat;
    for (uint32_t t = 0; t <= c.remote_tip; t++) {
      RNetWireRow row = {};
      row.tick = t;
      row.len = 4;
      row.valid = 1;
      rnet_ring_store(&g_np.session->rings[1 + remote], &row);
    }
    EXPECT_EQ(snes_netplay_remote_lead(), (int)c.remote_tip);
    EXPECT_EQ(snes_netplay_host_authority_guest(), c.authority ? 1 : 0);
    EXPECT_EQ(snes_host_catchup_plan(), c.plan);
  }
}

TEST(SnesNetplayFrame, HostAuthorityBufferSetting) {
  struct {
    const char *value;
    int rows;
  } const cases[] = {{nullptr, 1}, {"17", 1}, {"2x", 1}, {"0", 0}, {"6", 6}};
  for (const auto &c : cases) {
    ScopedEnv buffer("SNES_NET_AUTH_BUFFER", c.value);
    Match m(1, true);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(snes_host_auth_buffer_rows(), c.rows) << (c.value ? c.value : "unset");
  }
}

TEST(SnesNetplayFrame, AnInputDesyncStallsUntilThePlayerQuits) {
  Match m;
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(m.PlayTo(10));
  RNetSessionConfirm &c = g_np.session->confirm;
  c.desync = 1;
  c.desync_tick = 77;
  c.desync_local_hash = 0x1234ABCD;
  c.desync_remote_hash = 0xFEDC0001;
  const uint32_t tick = snes_netplay_sim_tick();
  std::string all;
  g_exit_code = 0;
  for (int i = 0; i < 5; i++) {
    std::string err;
    m.PeerStep();
    EXPECT_EQ(m.GlueStep(&err), 0);
    all += err;
  }
  EXPECT_EQ(snes_netplay_sim_tick(), tick);
  const std::string line = "snes_netplay: INPUT desync tick=77 local=1234abcd remote=fedc0001 — stalled\n";
  ASSERT_NE(all.find(line), std::string::npos) << all;
  EXPECT_EQ(all.find(line), all.rfind(line)) << "printed once per desync";
  EXPECT_EQ(m.keep, 1);
  g_exit_code = 1;  // Escape
  EXPECT_EQ(m.GlueStep(), 0);
  g_exit_code = 0;
  EXPECT_EQ(m.keep, 0);
  EXPECT_EQ(snes_netplay_active(), 0);
}

// A player who leaves a delay-sync match first agrees its end with the
// peer: the glue proposes to end at once, plays no tick past the agreed
// end, gives its word there, and leaves once the peer has given its own and
// left;
// leaving is then a player's choice, not a failure.
TEST(SnesNetplayFrame, LeavingEndsTheMatchWhereBothStand) {
  {
    Match m;
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    ASSERT_TRUE(m.PlayTo(20));
    g_exit_code = 1;  // Escape
    std::string err;
    m.PeerStep();
    m.GlueStep(&err);
    g_exit_code = 0;
    EXPECT_NE(err.find("snes_netplay: leaving"), std::string::npos) << err;
    EXPECT_EQ(m.keep, 1) << "not before the peer agreed the end\n" << err;
    // The glue's word comes to the peer: its proposal, and its own end.
    uint32_t end = 0;
    bool glue_done = false;
    std::string all;
    for (int i = 0; i < 4000 && !glue_done; i++) {
      m.PeerStep();
      m.GlueStep(&err);
      all += err;
      uint32_t proposal, digest, tick, sim;
      uint8_t seat, kind, flags;
      while (rnet_session_take_rb_sync(m.peer, &proposal, &digest, &tick, &sim, &seat, &kind, &flags))
        if (kind == RNET_MATCH_END_KIND) {
          end = tick;
          glue_done = flags & 1;
        }
      m.Tick();
    }
    ASSERT_TRUE(glue_done) << all;
    EXPECT_EQ(snes_netplay_sim_tick(), end) << "the glue stands at the end";
    EXPECT_EQ(m.keep, 1) << "still waiting for the peer's word";
    for (int i = 0; i < 50; i++) m.PeerStep();
    EXPECT_EQ(rnet_session_sim_tick(m.peer), end) << "the peer gets every row up to the end";
    EXPECT_EQ(snes_netplay_sim_tick(), end) << "no tick past it";
    rnet_session_send_rb_sync(m.peer, 0, 0, end, end, 1, RNET_MATCH_END_KIND, 1);
    // The host stays for the guest, which leaves once it has every word.
    for (int i = 0; i < 20; i++) {
      rnet_session_pump(m.peer);
      m.GlueStep(&err);
      all += err;
      m.Tick();
    }
    EXPECT_EQ(m.keep, 1) << "the host left before its guest\n" << all;
    rnet_session_send_bye(m.peer);
    for (int i = 0; i < 200 && m.keep; i++) {
      rnet_session_pump(m.peer);
      m.GlueStep(&err);
      all += err;
      m.Tick();
    }
    EXPECT_EQ(m.keep, 0) << all;
    EXPECT_NE(all.find("snes_netplay: match end: every peer stands at tick " + std::to_string(end)), std::string::npos)
        << all;
    EXPECT_NE(all.find("snes_netplay: match over (escape)\n"), std::string::npos) << all;
    EXPECT_EQ(snes_netplay_ended_early(), 0);
  }
  // The next matches of this process (back in the lobby) start with no
  // end, wherever their sessions lie in memory.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Match next;
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next.Connect());
    EXPECT_TRUE(next.PlayTo(20));
    EXPECT_EQ(next.keep, 1) << "the last match's end carried over";
  }
}

TEST(SnesNetplayFrame, AVanishedPeerIsToldApart) {
  struct {
    const char *what;
    bool connect;
    bool bye;
    uint64_t silence_ms;
    int32_t grace_ms;
    const char *detail;
  } const cases[] = {
      {"never answered, 1500 ms", false, false, 91000, 0,
       "reason=initial_link_budget timeout_ms=1500 effective_budget_ms=90000 "},
      {"never answered, 2000 ms", false, false, 121000, 2000,
       "reason=initial_link_budget timeout_ms=2000 effective_budget_ms=120000 "},
      {"went silent", true, false, 2000, 0, "reason=packet_silence timeout_ms=1500 effective_budget_ms=1500 "},
      {"said goodbye", true, true, 0, 0, "reason=received_bye timeout_ms=1500 effective_budget_ms=0 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    Match m(0, false, &clock);
    ASSERT_TRUE(m.ok());
    if (c.connect) {
      ASSERT_TRUE(m.Connect());
      ASSERT_TRUE(m.PlayTo(5));
    }
    if (c.bye) {
      rnet_session_send_bye(m.peer);
      for (int i = 0; i < 200 && !g_np.session->peer_gone; i++) {
        snes_netplay_pump();
        usleep(500);
      }
    }
    // The peer is silent while this side keeps pumping.
    for (uint64_t ms = 0; ms < c.silence_ms; ms += 100) {
      clock.Advance(100);
      snes_netplay_pump();
    }
    std::string err;
    EXPECT_EQ(m.GlueStep(&err, c.grace_ms), 0);
    EXPECT_EQ(m.keep, 0);
    EXPECT_EQ(snes_netplay_active(), 0);
    ASSERT_NE(err.find("snes_netplay: peer_disconnect_detail " + std::string(c.detail)), std::string::npos) << err;
    EXPECT_EQ(err.find("peer_disconnect_detail"), err.rfind("peer_disconnect_detail"));
  }
}

TEST(SnesNetplayDiag, SampleIntervalNatWordsAndJsonText) {
  struct {
    const char *hz;
    uint32_t ms;
  } const rates[] = {{"0", 1000}, {"1", 1000}, {"2", 500}, {nullptr, 500}, {"7", 142}, {"30", 33}, {"100", 33}};
  for (const auto &r : rates) EXPECT_EQ(np_diag_interval_for(r.hz), r.ms) << (r.hz ? r.hz : "unset");

  struct {
    const char *path;
    int agent;
    const char *nat;
  } const nats[] = {{"relay", 0, "lan"},    {"", 1, "pending"},   {"pending", 1, "pending"}, {"failed", 1, "failed"},
                    {"relay", 1, "turn"},   {"srflx", 1, "stun"}, {"prflx", 1, "stun"},      {"host", 1, "host"},
                    {"hub", 1, "unknown"}};
  for (const auto &n : nats) EXPECT_STREQ(np_diag_ice_nat(n.path, n.agent), n.nat) << n.path;

  char out[64];
  np_diag_json_text("wss://lobby\"x\\y\n.example/\"", 277, out, sizeof(out));
  EXPECT_STREQ(out, "wss://lobby\\\"x\\\\y.example/\\\"");
  np_diag_json_text("abc\"def", 4, out, sizeof(out));
  EXPECT_STREQ(out, "abc") << "never cut inside an escape";
  np_diag_json_text("abcdef", 4, out, sizeof(out));
  EXPECT_STREQ(out, "abcd");
}

TEST(SnesNetplayDiag, ASecondMatchInTheSameSecondGetsItsOwnFile) {
  TempDir dir;
  const std::string stem = dir / "net_diag_20260101_120000_host_slot0";
  char first[256], second[256];
  FILE *a = np_diag_create_file(stem.c_str(), first, sizeof(first));
  ASSERT_NE(a, nullptr);
  fputs("{\"match\":1}\n", a);
  fclose(a);
  FILE *b = np_diag_create_file(stem.c_str(), second, sizeof(second));
  ASSERT_NE(b, nullptr);
  fclose(b);
  EXPECT_EQ(std::string(first), stem + ".jsonl");
  EXPECT_EQ(std::string(second), stem + "_2.jsonl");
  EXPECT_EQ(hostenv::ReadFile(first), "{\"match\":1}\n");
}

}  // namespace

namespace {

TEST(SnesNetplayFrame, APeerThatNeverAnswersIsReportedThenTimesOut) {
  FakeClock clock;
  Match m(0, false, &clock);
  ASSERT_TRUE(m.ok());
  rnet_session_destroy(m.peer);  // nobody answers on the peer's port
  m.peer = nullptr;
  const SnesHostBarrierHooks h = Hooks();
  std::string all;
  auto step = [&](uint64_t advance_ms) {
    clock.Advance(advance_ms);
    testing::internal::CaptureStderr();
    int admitted = snes_host_barrier_admit(1, &m.keep, &h);
    all += testing::internal::GetCapturedStderr();
    return admitted;
  };
  EXPECT_EQ(step(0), 0);
  EXPECT_NE(all.find("snes_netplay: waiting for peer transport=lan timeout=30000ms\n"), std::string::npos) << all;
  EXPECT_EQ(step(2000), 0);
  EXPECT_EQ(all.find("waiting 2"), std::string::npos) << "no report before 3 s";
  EXPECT_EQ(step(1500), 0);
  EXPECT_NE(all.find(" for seats: P2=silent (nothing received) ready_mask=0x1 pkts_rx=0\n"), std::string::npos)
      << all;
  for (int i = 0; i < 25; i++) EXPECT_EQ(step(1000), 0);
  EXPECT_EQ(m.keep, 1) << "before the 30 s connect timeout";
  EXPECT_EQ(step(2000), 0);
  EXPECT_EQ(m.keep, 0);
  EXPECT_EQ(snes_netplay_active(), 0);
  EXPECT_NE(all.find("snes_netplay: ended (connect_timeout) — returning to lobby\n"), std::string::npos) << all;
  EXPECT_EQ(snes_netplay_return_to_lobby_requested(), 1);
  EXPECT_EQ(all.find("waiting for peer transport"), all.rfind("waiting for peer transport")) << "said once";
}

// A peer heard only under another match key, or without one, is waited for
// as one that never answers; when the wait runs out, the match ends naming
// the key, which is the reason the launcher shows, not that the peer could
// not be reached.
TEST(SnesNetplayFrame, AMatchThatCannotStartForItsKeyEndsNamingTheKey) {
  const uint8_t key_a[16] = {0x11, 0x22}, key_b[16] = {0x33, 0x44};
  const struct {
    const char *name;
    const uint8_t *glue_key, *peer_key;
    const char *reason, *words;
  } cases[] = {
      {"the keys differ", key_a, key_b, "match_keys_differ",
       "The match could not start: the two games' match keys differ."},
      {"the peer has none", key_a, nullptr, "match_key_missing",
       "The match could not start: one game has a match key and the other has none."},
      {"this side has none", nullptr, key_b, "match_key_missing",
       "The match could not start: one game has a match key and the other has none."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Match m(0, false, &clock, c.glue_key, c.peer_key);
    ASSERT_TRUE(m.ok());
    const SnesHostBarrierHooks h = Hooks();
    std::string all;
    for (int i = 0; i < 400 && m.keep; i++) {
      clock.Advance(100);
      rnet_session_pump(m.peer);
      testing::internal::CaptureStderr();
      snes_host_barrier_admit(1, &m.keep, &h);
      all += testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(m.keep, 0) << all;
    EXPECT_NE(all.find(std::string("snes_netplay: ended (") + c.reason + ")"), std::string::npos) << all;
    char words[192];
    snes_host_app_end_words(c.reason, 0, -1, words, sizeof(words));
    EXPECT_STREQ(words, c.words);
    snes_netplay_clear_return_to_lobby();
  }
}

}  // namespace

// The synced menu on a driven match: opening holds every peer at the sim
// tick plus the input delay plus 16 and sends the hold to the peer; a
// phase that gets no answer for 30 s ends the match; a guest never drives
// the menu.
TEST(SnesNetplayMenu, HoldTickAndTimeout) {
  FakeClock clock;
  Match m(0, false, &clock);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(m.PlayTo(40));
  const uint32_t sim = snes_netplay_sim_tick();
  const uint32_t hold = sim + (uint32_t)snes_netplay_input_delay() + 16;
  testing::internal::CaptureStderr();
  ASSERT_EQ(snes_netplay_menu_open(), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("snes_netplay: menu serial=1 hold at tick " + std::to_string(hold) + " (sim " +
                     std::to_string(sim) + ")\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(snes_netplay_menu_paused(), 1);
  EXPECT_EQ(snes_netplay_menu_ready(), 0);
  EXPECT_EQ(snes_netplay_menu_open(), 0) << "already open";
  EXPECT_EQ(snes_netplay_menu_save(3), 0) << "not up yet";
  uint8_t op = 1, target = 0;
  uint32_t size = 1, value = 0;
  for (int i = 0; i < 200 && !rnet_session_state_probe_pending(m.peer, &op, &target, &size, &value); i++) {
    snes_netplay_pump();
    rnet_session_pump(m.peer);
    m.Tick();
  }
  EXPECT_EQ(op, 0);
  EXPECT_EQ(target, 255);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(value, 1u << 28 | hold);
  // The peer never answers.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 40 && !snes_netplay_return_to_lobby_requested(); i++) {
    clock.Advance(1000);
    snes_netplay_pump();
    rnet_session_pump(m.peer);
  }
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(snes_netplay_return_to_lobby_requested(), 1);
  EXPECT_NE(err.find("snes_netplay: menu sync failed: timeout\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("menu sync failed"), err.rfind("menu sync failed")) << "once";
}

TEST(SnesNetplayMenu, AGuestNeverDrivesTheMenu) {
  Match m(1);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Connect());
  EXPECT_EQ(snes_netplay_menu_open(), 0);
  EXPECT_EQ(snes_netplay_menu_save(1), 0);
  EXPECT_EQ(snes_netplay_menu_load(1), 0);
  EXPECT_EQ(snes_netplay_menu_close(), 0);
  EXPECT_EQ(snes_netplay_menu_paused(), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(snes_netplay_request_save(1), 1);
  EXPECT_EQ(snes_netplay_request_load(1), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("snes_netplay: ignore save (guest; host-only)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("snes_netplay: ignore load (guest; host-only)\n"), std::string::npos) << err;
}

// A host's save reaches a guest outside the menu as a slot file named by the
// host's slot byte; a byte past the last slot writes nothing.
TEST(SnesNetplayMenu, AGuestWritesOnlySlotsInRange) {
  Match m(1);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Connect());
  struct Case {
    uint8_t slot;
    bool written;
  } cases[] = {{5, true}, {19, true}, {20, false}, {200, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.slot);
    std::vector<uint8_t> block(5000, c.slot);
    ASSERT_EQ(rnet_session_state_begin(m.peer, 0, c.slot, block.data(), (uint32_t)block.size()), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2000 && rnet_session_state_busy(m.peer); i++) {
      snes_netplay_pump();
      rnet_session_pump(m.peer);
      m.Tick();
    }
    snes_netplay_pump();
    std::string err = testing::internal::GetCapturedStderr();
    rnet_session_state_finish(m.peer, 0);
    char path[256];
    RtlSaveSlotPath(c.slot, path, sizeof path);
    EXPECT_EQ(std::filesystem::exists(path), c.written) << path << "\n" << err;
    EXPECT_EQ(err.find("snes_netplay: wrote synced save ") != std::string::npos, c.written) << err;
  }
}

// A host that missed the guest's one reply to its load-ready probe asks
// again: the guest, already committed, answers again and commits once.
TEST(SnesNetplayMenu, AGuestAnswersARepeatedLoadReadyProbe) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  harness::RunFrames(5, 0);
  Match m(1);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Connect());
  std::vector<uint8_t> image(8u << 20);
  const uint64_t n = RtlSaveSnapshotToMemory(image.data(), image.size());
  ASSERT_GT(n, 0u);
  image.resize(n);
  constexpr uint8_t kLoad = 1, kSlot = 4;
  ASSERT_EQ(rnet_session_state_begin(m.peer, 0, kSlot, image.data(), (uint32_t)image.size()), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4000 && rnet_session_state_busy(m.peer); i++) {
    snes_netplay_pump();
    rnet_session_pump(m.peer);
    m.Tick();
  }
  snes_netplay_pump();
  rnet_session_state_finish(m.peer, 0);
  // The host's probes: the slot's hash, then readiness twice.
  auto probe = [&](uint32_t size, uint32_t value) {
    if (rnet_session_state_probe(m.peer, kLoad, kSlot, size, value) != 0) return false;
    int all = 0;
    for (int i = 0; i < 4000; i++) {
      snes_netplay_pump();
      rnet_session_pump(m.peer);
      if (rnet_session_state_probe_take_reply(m.peer, &all)) {
        rnet_session_state_probe_finish(m.peer);
        return all == 1;
      }
      m.Tick();
    }
    return false;
  };
  const bool hashed = probe((uint32_t)image.size(), rnet_checksum(image.data(), image.size()));
  const bool ready = hashed && probe(0, 0x4C4F4144u);
  const bool again = ready && probe(0, 0x4C4F4144u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(hashed) << err;
  EXPECT_TRUE(ready) << err;
  EXPECT_TRUE(again) << err;
  size_t first = err.find("snes_netplay: load sync committed (hard_resync)\n");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(first, err.rfind("snes_netplay: load sync committed (hard_resync)\n")) << "committed once\n" << err;
}

namespace {

// Pumps the glue and its peer session n times, the clock moving step_ms
// after each; the glue's stderr is added to *err.
void PumpBoth(Match &m, FakeClock &clock, int n, uint64_t step_ms, std::string *err) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < n; i++) {
    snes_netplay_pump();
    rnet_session_pump(m.peer);
    clock.Advance(step_ms);
  }
  *err += testing::internal::GetCapturedStderr();
}

// The control command the peer holds unanswered from the glue (bits 28-31
// of the value), 0 when none.
uint32_t PendingCommand(const Match &m, uint32_t *value = nullptr) {
  uint8_t op = 0, target = 0;
  uint32_t size = 0, v = 0;
  if (!rnet_session_state_probe_pending(m.peer, &op, &target, &size, &v) || op != 0 || target != 255 || size)
    return 0;
  if (value) *value = v;
  return v >> 28;
}

constexpr uint32_t kCmdResyncHold = 8, kCmdEnd = 9;

}  // namespace

// Host authority: both sides keep the digest of each tick they ran and send
// it. The host compares its own with a guest's: equal digests change
// nothing, a different one (or a guest saying it found them apart) stops the
// match for a resynchronisation from the host's state; a digest of a tick
// not yet run here is compared with nothing. A guest that finds the host's
// digest apart from its own waits for the host's state and tells the host,
// again until it acts.
TEST(SnesNetplayFrame, HostAuthorityDigestsApartStartAResync) {
  struct Case {
    const char *what;
    int glue_seat;
    int32_t tick;  // the peer's digest of this tick (from the end when negative: not run here yet)
    uint32_t flip;  // XOR onto the glue's digest of that tick
    bool alarm;
    const char *line;  // the DESYNC line's words, or null
  } cases[] = {
      {"host: equal digests", 0, 30, 0, false, nullptr},
      {"host: the guest's digest differs", 0, 30, 1, false, "the machine states after tick 30 differ"},
      {"host: the guest found them apart", 0, 30, 0, true, "P2 found its machine state apart from the host's"},
      {"host: a tick not run here", 0, -50, 1, false, nullptr},
      {"guest: the host's digest differs", 1, 30, 0x100, false, "the machine states after tick 30 differ"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    Match m(c.glue_seat, true, &clock);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    ASSERT_TRUE(m.PlayTo(60));
    std::string err;
    PumpBoth(m, clock, 3, 5, &err);
    const uint32_t tick = c.tick >= 0 ? (uint32_t)c.tick : snes_netplay_sim_tick() - (uint32_t)c.tick;
    uint32_t ours = 0;
    if (c.tick >= 0) ASSERT_EQ(rnet_session_peer_state_digest(m.peer, c.glue_seat, tick, &ours), 1);
    ASSERT_EQ(rnet_session_send_state_digest(m.peer, tick, ours ^ c.flip, c.alarm), 0);
    PumpBoth(m, clock, 100, 5, &err);
    EXPECT_EQ(err.find("DESYNC") != std::string::npos, c.line != nullptr) << err;
    if (!c.line) {
      EXPECT_EQ(snes_netplay_desync_waiting(), 0);
      EXPECT_EQ(snes_netplay_resyncing(), 0);
      continue;
    }
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    if (c.glue_seat == 0) {
      EXPECT_EQ(snes_netplay_resyncing(), 1) << err;
      EXPECT_EQ(PendingCommand(m), kCmdResyncHold) << "the guest is told to stop for the host's state";
    } else {
      EXPECT_EQ(snes_netplay_desync_waiting(), 1) << err;
      EXPECT_EQ(rnet_session_state_digest_alarms(m.peer), 2u) << "the host is told";
    }
  }
}

// Waits that have no player behind them give up within seconds, with a
// reason, on the side that waits: a guest held for a resynchronisation that
// the host never moves on, a host whose resynchronisation or load a guest
// never answers (it ends the match on every peer with the end command), a
// guest whose host never sends the slot it is waiting for.
TEST(SnesNetplayFrame, UnansweredResyncAndLoadWaitsGiveUp) {
  enum Kind { kGuestHold, kHostResync, kHostLoad, kGuestLoad };
  struct Case {
    const char *what;
    Kind kind;
    const char *line;
    const char *refusal;
    uint32_t end_why;  // the end command's reason sent to the peer (host cases)
    int end_seat;      // the seat it names (-1: none): the guest that found its state apart
  } cases[] = {
      {"guest in a resync hold", kGuestHold, "snes_netplay: resync failed: no word from the host", "desync", 0, -1},
      {"host's resync unanswered", kHostResync, "snes_netplay: resync failed: timeout (phase 1)", "desync", 0, 1},
      {"host's load unanswered", kHostLoad, "snes_netplay: load slot=3 gave up: not every peer answered",
       "load_timeout", 1, -1},
      {"guest's load never sent", kGuestLoad, "snes_netplay: load slot=3 gave up: the host did not go on",
       "load_timeout", 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    const bool host = c.kind == kHostResync || c.kind == kHostLoad;
    Match m(host ? 0 : 1, c.kind != kHostLoad, &clock);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    ASSERT_TRUE(m.PlayTo(40));
    std::string err;
    PumpBoth(m, clock, 3, 5, &err);
    switch (c.kind) {
      case kGuestHold:
        ASSERT_EQ(rnet_session_state_probe(m.peer, 0, 255, 0, kCmdResyncHold << 28 | snes_netplay_sim_tick()), 0);
        break;
      case kHostResync:
        ASSERT_EQ(rnet_session_send_state_digest(m.peer, 5, 0, 1), 0);
        break;
      case kHostLoad: {
        const uint8_t slot_file[300] = {1, 2, 3};
        ASSERT_EQ(np_write_slot_file(3, slot_file, sizeof slot_file), 0);
        testing::internal::CaptureStderr();
        ASSERT_EQ(snes_netplay_request_load(3), 1);
        err += testing::internal::GetCapturedStderr();
        break;
      }
      case kGuestLoad:
        ASSERT_EQ(rnet_session_state_probe(m.peer, 1, 3, 300, 0x1234), 0);
        break;
    }
    // The waiting starts, and the peer never answers it.
    PumpBoth(m, clock, 20, 5, &err);
    if (c.kind == kGuestHold) ASSERT_EQ(snes_netplay_resyncing(), 1) << err;
    if (c.kind == kHostResync) ASSERT_EQ(PendingCommand(m), kCmdResyncHold) << err;
    uint64_t waited = 100;
    uint32_t end_value = 0;
    bool end_sent = false;
    while (!snes_netplay_return_to_lobby_requested() && waited < 12000) {
      PumpBoth(m, clock, 1, 100, &err);
      waited += 100;
      if (PendingCommand(m, &end_value) == kCmdEnd) end_sent = true;
      if (waited == 4500) EXPECT_EQ(snes_netplay_return_to_lobby_requested(), 0) << "not before 5 s\n" << err;
    }
    EXPECT_EQ(snes_netplay_return_to_lobby_requested(), 1) << err;
    EXPECT_LE(waited, 8000u) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    ASSERT_NE(snes_netplay_refusal(), nullptr);
    EXPECT_STREQ(snes_netplay_refusal(), c.refusal);
    if (host) {
      EXPECT_TRUE(end_sent) << "the guest is told the match ends\n" << err;
      EXPECT_EQ(end_value & 0x0F, c.end_why);
      EXPECT_EQ((int)(end_value >> 4 & 0x0F) - 1, c.end_seat);
      EXPECT_EQ(snes_netplay_desync_seat(), c.end_seat);
    }
  }
}

// A host-authority guest waits out a host that stalls and comes back, even
// one that comes back seconds ahead (it sends what the guest lacks); only a
// host that has run past the reach of its bundles leaves the guest lost.
TEST(SnesNetplayFrame, AHostAuthorityGuestIsLostOnlyWhenTheHostCannotSendItsRow) {
  struct Case {
    const char *what;
    uint64_t silence_ms;
    uint32_t burst;  // host ticks run at once when it comes back
    uint32_t jump;   // ticks the host leaves out (it holds no row of them)
    bool lost;
  } cases[] = {
      {"a 1.5 s hitch", 1500, 0, 0, false},
      {"a 3.5 s hitch, then 40 ticks at once", 3500, 40, 0, false},
      {"the host runs 200 ticks past the guest", 0, 0, 200, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    Match m(1, true, &clock);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    ASSERT_TRUE(m.PlayTo(80));
    std::string err, all;
    for (uint64_t ms = 0; ms < c.silence_ms && m.keep; ms += 50) {
      clock.Advance(50);
      m.GlueStep(&err, 4000);
      all += err;
    }
    if (c.jump) rnet_session_set_sim_tick(m.peer, rnet_session_sim_tick(m.peer) + c.jump);
    for (uint32_t i = 0; i < c.burst + 1; i++) m.PeerStep();
    const uint32_t target = rnet_session_sim_tick(m.peer) - 1;
    for (int i = 0; i < 400 && m.keep && snes_netplay_sim_tick() < target; i++) {
      testing::internal::CaptureStderr();
      snes_netplay_pump();  // the host loop pumps before it asks the barrier
      all += testing::internal::GetCapturedStderr();
      m.GlueStep(&err, 4000);
      all += err;
      m.PeerStep();
      clock.Advance(5);
    }
    EXPECT_EQ(all.find("host_authority guest LOST") != std::string::npos, c.lost) << all;
    EXPECT_EQ(m.keep, c.lost ? 0 : 1) << all;
    if (!c.lost) EXPECT_GE(snes_netplay_sim_tick(), target) << "the guest caught up\n" << all;
  }
}

// A host-authority guest whose host's rows come late right before the
// agreed end latches its starvation wait there; no host row comes past the
// end, so the rows up to it are enough to go on: it reaches the end.
TEST(SnesNetplayFrame, AHostAuthorityGuestStarvedRightBeforeTheEndReachesIt) {
  constexpr uint32_t kEnd = 130;
  FakeClock clock;
  Match m(1, true, &clock);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m.Connect());
  ASSERT_TRUE(m.PlayTo(100));
  snes_netplay_end_request(kEnd);
  // The host holds back its row of the last tick while the guest waits for it.
  while (rnet_session_sim_tick(m.peer) < kEnd - 1) m.PeerStep();
  std::string err, all;
  for (int i = 0; i < 400 && m.keep && snes_netplay_sim_tick() < kEnd - 1; i++) {
    m.GlueStep(&err);
    all += err;
    rnet_session_pump(m.peer);
    clock.Advance(5);
  }
  ASSERT_EQ(snes_netplay_sim_tick(), kEnd - 1) << all;
  for (int i = 0; i < 20; i++) {
    m.GlueStep(&err);
    all += err;
    rnet_session_pump(m.peer);
    clock.Advance(5);
  }
  ASSERT_NE(all.find("delay_sync_starvation latched sim=" + std::to_string(kEnd - 1)), std::string::npos) << all;
  m.PeerStep();  // its last row, and no further one
  for (int i = 0; i < 400 && m.keep && snes_netplay_sim_tick() < kEnd; i++) {
    m.GlueStep(&err);
    all += err;
    rnet_session_pump(m.peer);
    clock.Advance(5);
  }
  EXPECT_EQ(snes_netplay_sim_tick(), kEnd) << all;
}

// The host of a host-authority match follows no peer: with catch-up frames
// allowed (SNES_NET_CATCHUP_CAP), what it plans is the ticks it owes the
// wall clock since its pace began, so a hitch of its own machine does not
// slow every peer; a debt beyond a second is not made up. Its catch-up
// frames, like a guest's, are not drawn (the last one is).
TEST(SnesNetplayFrame, AHostAuthorityHostMakesUpItsOwnHitches) {
  struct Case {
    const char *what;
    const char *cap;
    uint64_t hitch_ms;
    int plan;
  } cases[] = {
      {"no hitch", "8", 0, 0},
      {"a 200 ms hitch", "8", 200, 8},
      {"a 120 ms hitch", "8", 120, 6},  // 7 ticks owed, one of slack
      {"a 200 ms hitch, cap 5", "5", 200, 5},
      {"a 200 ms hitch without catch-up frames", nullptr, 200, 0},
      {"a 1.5 s hitch", "8", 1500, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv cap("SNES_NET_CATCHUP_CAP", c.cap);
    FakeClock clock;
    Match m(0, true, &clock);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    // The match at its pace: a frame every 16.64 ms (the pace starts at the
    // first plan and ticks past it are owed nothing).
    for (int i = 0; i < 200 && snes_netplay_sim_tick() < 100; i++) {
      m.PeerStep();
      if (m.GlueStep(nullptr, 4000)) snes_host_catchup_plan();
      clock.Advance(i % 3 ? 17 : 16);
    }
    ASSERT_GE(snes_netplay_sim_tick(), 100u);
    clock.Advance(c.hitch_ms);
    int plan = -1;
    for (int i = 0; i < 20 && plan < 0; i++) {
      m.PeerStep();
      if (m.GlueStep(nullptr, 4000)) plan = snes_host_catchup_plan();
    }
    EXPECT_NEAR(plan, c.plan, 1) << "the frames before ran a little off the pace";
    if (plan > 0) {
      EXPECT_EQ(snes_host_catchup_skip_draw(0, plan), 1);
      EXPECT_EQ(snes_host_catchup_skip_draw(plan, plan), 0) << "the last frame is drawn";
    }
  }
}

namespace {

// The desktop host's catch-up run on a host-authority match: the barrier
// admits a tick, then up to plan more run back to back while the next is
// admitted, each left undrawn where the host layer allows it; after each
// tick, between() may act for the peer. The ticks run, with whether each
// was drawn.
std::vector<std::pair<uint32_t, bool>> CatchUp(Match &m, int plan, const std::function<void(uint32_t)> &between) {
  std::vector<std::pair<uint32_t, bool>> ran;
  SnesHostBarrierHooks h = Hooks(4000);
  if (!snes_host_barrier_admit(0, &m.keep, &h)) return ran;
  for (int i = 0;; i++) {
    const uint32_t tick = snes_netplay_sim_tick();
    const bool skip = snes_host_catchup_skip_draw(i, plan) != 0;
    snes_netplay_finish_frame();
    ran.emplace_back(tick, !skip);
    between(tick);
    if (i >= plan) break;
    snes_netplay_stage_local(GluePad(snes_netplay_sim_tick()));
    if (!snes_netplay_poll_admit()) break;
  }
  return ran;
}

std::string Shown(const std::vector<std::pair<uint32_t, bool>> &ran) {
  std::string out;
  for (const auto &[tick, drawn] : ran) out += " " + std::to_string(tick) + (drawn ? "" : "(undrawn)");
  return out;
}

}  // namespace

// A catch-up leaves a tick undrawn only when the next one is sure to run:
// the end of a match may be agreed while the frames run back to back, and
// the last tick's picture is the one every player is left with. A guest
// that holds the host's rows up to the host's last tick before it hears of
// the end (the host ends one tick after it finds a player vanished) draws
// that tick; a host that a guest's leave reaches mid-run runs one tick
// more, drawn, and its guests agree that end. Frames before the last still
// go undrawn.
TEST(SnesNetplayFrame, ACatchUpNeverLeavesTheLastTickBeforeTheEndUndrawn) {
  {
    SCOPED_TRACE("a guest hears of the end after the host's last row");
    Match m(1, true);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    ASSERT_TRUE(m.PlayTo(100));
    // The host runs ahead and ends at its sim tick: no row comes past it.
    while (rnet_session_sim_tick(m.peer) < snes_netplay_sim_tick() + 12) m.PeerStep();
    const uint32_t end = rnet_session_sim_tick(m.peer);
    for (int i = 0; i < 4000 && snes_netplay_remote_lead() < (int)(end - 1 - snes_netplay_sim_tick()); i++) {
      rnet_session_pump(m.peer);
      snes_netplay_pump();
      usleep(200);
    }
    ASSERT_EQ(snes_netplay_remote_lead(), (int)(end - 1 - snes_netplay_sim_tick())) << "the host's rows came";
    testing::internal::CaptureStderr();
    const auto ran = CatchUp(m, 16, [&](uint32_t tick) {
      if (tick == end - 1) rnet_session_send_rb_sync(m.peer, end, 0, end, end, 0, RNET_MATCH_END_KIND, 0);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(ran.size(), 2u) << err;
    EXPECT_EQ(ran.back().first, end - 1) << Shown(ran) << "\n" << err;
    EXPECT_TRUE(ran.back().second) << "the last tick is drawn:" << Shown(ran) << "\n" << err;
    EXPECT_FALSE(ran.front().second) << "a catch-up frame before it is not:" << Shown(ran);
    EXPECT_EQ(snes_netplay_sim_tick(), end);
    EXPECT_EQ(snes_netplay_end_reached(), 1) << "the guest stands at the end\n" << err;
  }
  {
    SCOPED_TRACE("a guest's leave reaches the host mid-run");
    Match m(0, true);
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(m.Connect());
    ASSERT_TRUE(m.PlayTo(100));
    const uint32_t guest = rnet_session_sim_tick(m.peer);
    testing::internal::CaptureStderr();
    const auto ran = CatchUp(m, 4, [&](uint32_t tick) {
      if (tick == 100) rnet_session_send_rb_sync(m.peer, guest, 0, guest, guest, 1, RNET_MATCH_END_KIND, 0);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(ran.size(), 1u) << err;
    EXPECT_FALSE(ran.front().second) << "the run began undrawn:" << Shown(ran);
    EXPECT_TRUE(ran.back().second) << "the last tick is drawn:" << Shown(ran) << "\n" << err;
    const uint32_t end = snes_netplay_sim_tick();
    EXPECT_EQ(ran.back().first + 1, end);
    EXPECT_EQ(snes_netplay_end_reached(), 1) << "the host stands at the end\n" << err;
    // The host's word names that end, and the guest holds every row to it.
    uint32_t named = 0;
    for (int i = 0; i < 50; i++) {
      rnet_session_pump(m.peer);
      uint32_t proposal, digest, tick, sim;
      uint8_t seat, kind, flags;
      while (rnet_session_take_rb_sync(m.peer, &proposal, &digest, &tick, &sim, &seat, &kind, &flags))
        if (kind == RNET_MATCH_END_KIND) named = tick;
      usleep(200);
    }
    EXPECT_EQ(named, end) << err;
    EXPECT_EQ(rnet_session_peek_remote_input(m.peer, 0, end - 1, nullptr), 1);
  }
}
