// The rollback driver over a fake engine (its state a running hash of the
// rows it ran, snapshots kept by tick) against a session on 127.0.0.1 whose
// peer the test drives by hand: start refusals and settings, admission and
// corrections, episodes, peer messages and upkeep.
#include "netplay/rnet_rb_driver.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_match_end.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_sched.h"
#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"
#include "support/fresh_process.h"
#include "support/netplay_peers.h"
#include "netplay/rbe_mono_ms.h"

namespace {

using hostenv::ScopedEnv;
using netplay_test::SessionConfig;
using netplay_test::SessionGroup;

// A machine whose state is a hash of every row it ran.
struct Engine {
  uint32_t state = 0x1234567u;
  std::map<uint32_t, uint32_t> snaps;
  std::vector<uint32_t> saves, loads;
  RNetInputRow rows[8] = {};
  int count = 0;
  int64_t fail_replay_at = -1;  // a replayed tick whose run fails
  int resim_begins = 0, resim_ends = 0;
  uint32_t now = 100000;
  std::string log;
  bool no_run_tick = false;
  int returns = 0;  // lobby returns asked
  uint32_t ring = 0;                  // snapshots kept behind the newest; 0: all
  std::map<uint32_t, uint32_t> ran;  // tick to the state after its last run
  std::map<uint32_t, uint16_t> replayed;  // tick to seat 1's buttons when replayed

  void Run(uint32_t tick) {
    for (int i = 0; i < count; i++) state = state * 2654435761u + rows[i].buttons * (uint32_t)(i + 3) + tick;
    ran[tick] = state;
  }

  static Engine &Of(void *user) { return *static_cast<Engine *>(user); }
  RNetRbHostCallbacks Host() {
    RNetRbHostCallbacks h = {};
    h.user = this;
    h.snap_save = [](void *u, uint32_t t) {
      Engine &e = Of(u);
      e.snaps[t] = e.state;
      e.saves.push_back(t);
      if (e.ring && t > e.ring) e.snaps.erase(e.snaps.begin(), e.snaps.lower_bound(t - e.ring));
      return 1;
    };
    h.snap_load = [](void *u, uint32_t t) {
      Engine &e = Of(u);
      auto it = e.snaps.find(t);
      if (it == e.snaps.end()) return 0;
      e.state = it->second;
      e.loads.push_back(t);
      return 1;
    };
    h.snap_has = [](void *u, uint32_t t) { return (int)Of(u).snaps.count(t); };
    h.snap_oldest = [](void *u, uint32_t *t) {
      Engine &e = Of(u);
      if (e.snaps.empty()) return 0;
      *t = e.snaps.begin()->first;
      return 1;
    };
    h.snap_drop_after = [](void *u, uint32_t t) {
      Engine &e = Of(u);
      e.snaps.erase(e.snaps.upper_bound(t), e.snaps.end());
    };
    h.publish = [](void *u, uint32_t tick, const RNetInputRow *rows, int count, int replay) {
      Engine &e = Of(u);
      e.count = count;
      memcpy(e.rows, rows, sizeof(RNetInputRow) * (size_t)count);
      if (replay && count > 1) e.replayed[tick] = rows[1].buttons;
    };
    if (!no_run_tick)
      h.run_tick = [](void *u, uint32_t t) {
        Engine &e = Of(u);
        if (e.fail_replay_at == (int64_t)t) return 0;
        e.Run(t);
        return 1;
      };
    h.resim_begin = [](void *u) { Of(u).resim_begins++; };
    h.resim_end = [](void *u) { Of(u).resim_ends++; };
    h.digest_master = [](void *u) { return Of(u).state; };
    h.digest_parts = [](void *u, uint32_t out[4]) {
      const uint32_t s = Of(u).state;
      out[0] = s;
      out[1] = s ^ 1;
      out[2] = s ^ 2;
      out[3] = s ^ 3;
    };
    h.decode_sample = [](void *, int, const RNetWireRow *w, RNetInputRow *out) {
      out->buttons = (uint16_t)(w->payload[0] | w->payload[1] << 8);
    };
    h.neutral_row = [](void *, int, RNetInputRow *out) { out->buttons = 0; };
    h.request_return_to_lobby = [](void *u) { Of(u).returns++; };
    h.log_line = [](void *u, const char *text) {
      Of(u).log += text;
      if (getenv("RB_TEST_VERBOSE")) fputs(text, stderr);
    };
    h.now_ms = [](void *u) { return Of(u).now; };
    return h;
  }
  bool Logged(const std::string &text) const { return log.find(text) != std::string::npos; }
};

// The pad a seat plays at a row tick.
uint16_t PadOf(int seat, uint32_t tick) { return (uint16_t)(0x10u << seat | ((tick / 16) % 3)); }

struct SyncMsg {
  uint32_t epoch, mismatch, load, target;
  uint8_t seat, kind, flags;
};

// One driver on seat 'local' of a session of 'slots' seats (two unless
// given); the other seats are the test's hand-driven peers (the first of
// them unless a call names one). Their rows run up to a limit the test sets.
class Rig {
 public:
  explicit Rig(int local = 0, std::function<void(RNetRbConfig *)> tweak = nullptr,
               std::function<void(RNetRbDriver *)> before_start = nullptr, int slots = 2)
      : local_(local),
        peer_seat_(local == 0 ? 1 : 0),
        slots_((uint32_t)slots),
        group_(slots, [slots](int slot) { return SessionConfig(slots, slot, 2); },
               [this](int slot) {
                 RNetSessionHooks h = netplay_test::QuietHooks();
                 h.sample_local = [](uint32_t tick, RNetWireRow *out, void *user) {
                   // The row this sample fills first is tick + 2.
                   const int seat = *static_cast<int *>(user);
                   const uint16_t pad = PadOf(seat, tick + 2);
                   out->len = 2;
                   out->payload[0] = (uint8_t)pad;
                   out->payload[1] = (uint8_t)(pad >> 8);
                 };
                 h.user = &seat_ids_[slot];
                 return h;
               }) {
    EXPECT_TRUE(group_.Start());
    EXPECT_TRUE(group_.PumpUntil([&] { return group_.AllRunning(); }, nullptr));
    session_ = group_[local_];
    local_seat_ = (uint32_t)local_;
    cfg_.session = &session_;
    cfg_.local_seat = &local_seat_;
    cfg_.slot_count = &slots_;
    cfg_.input_delay = &delay_;
    if (tweak) tweak(&cfg_);
    RNetRbHostCallbacks host = eng.Host();
    d = rnet_rb_driver_create();
    if (before_start) before_start(d);
    started = rnet_rb_driver_start(d, &cfg_, &host);
  }
  ~Rig() { rnet_rb_driver_destroy(d); }

  uint32_t sim() const { return rnet_rb_driver_sim_tick(d); }
  RNetSession *session() const { return session_; }

  // One host iteration: pump, poll, and run an admitted tick.
  int Step() {
    PeerRowsThrough(std::min<uint64_t>(peer_limit, (uint64_t)sim() + 6));
    group_.PumpAll();
    eng.now += step_ms;
    const int r = rnet_rb_driver_poll_admit(d);
    if (r == 1) {
      eng.Run(sim());
      rnet_rb_driver_finish_frame(d);
      // The peers started from the same state unless the test says otherwise.
      if (sim() == 1 && peer_boot)
        for (int seat = 0; seat < (int)slots_; seat++)
          if (seat != local_) PeerFrameCommit(0, eng.ran[0] ^ peer_boot_flip, seat);
    }
    return r;
  }
  bool RunTo(uint32_t tick, int max_polls = 4000) {
    for (int i = 0; i < max_polls && sim() < tick; i++) Step();
    return sim() >= tick;
  }
  // Polls while cond is false.
  bool StepUntil(const std::function<bool()> &cond, int max_polls = 2000) {
    for (int i = 0; i < max_polls; i++) {
      if (cond()) return true;
      Step();
    }
    return cond();
  }

  // Every peer's rows up to this tick go out.
  void PeerRowsThrough(uint64_t tick) {
    for (int seat = 0; seat < (int)slots_; seat++) {
      if (seat == local_) continue;
      uint32_t &sim = peer_sim_[seat];
      while (sim + 2 <= tick) {
        rnet_session_set_sim_tick(group_[seat], sim);
        rnet_session_prepare_local_tip(group_[seat], sim);
        sim++;
      }
    }
  }
  void PeerSync(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int seat, int kind, int flags = 0,
                int from = -1) {
    rnet_session_send_rb_sync(peer(from), epoch, mismatch, load, target, (uint8_t)seat, (uint8_t)kind, (uint8_t)flags);
  }
  // A peer's buttons at a tick, as its inputs carried them.
  uint16_t PeerPad(uint32_t tick, int from = -1) {
    const int seat = from < 0 ? peer_seat_ : from;
    RNetWireRow w;
    return rnet_session_peek_input(peer(from), seat, rnet_sched_wire_for_sim(tick), &w)
               ? (uint16_t)(w.payload[0] | w.payload[1] << 8)
               : PadOf(seat, tick);
  }
  // A peer's own rows of the span (with xor flipped in).
  void PeerSeal(uint32_t epoch, uint32_t load, uint32_t target, int from = -1, uint16_t xor_buttons = 0) {
    const int seat = from < 0 ? peer_seat_ : from;
    std::vector<RNetInputRow> rows;
    for (uint32_t t = load; t <= target; t++) {
      RNetInputRow r = {};
      r.tick = t;
      r.buttons = (uint16_t)(PeerPad(t, from) ^ xor_buttons);
      r.present = 1;
      rows.push_back(r);
    }
    for (size_t first = 0; first < rows.size(); first += 24)
      rnet_session_send_rb_seal_rows(peer(from), epoch, load, target, (uint8_t)seat, (uint32_t)first, &rows[first],
                                     (int)std::min<size_t>(24, rows.size() - first));
  }
  // What the driver sent the peer since the last call.
  std::vector<SyncMsg> PeerSyncs() {
    group_.PumpAll();
    std::vector<SyncMsg> out;
    SyncMsg m;
    while (rnet_session_take_rb_sync(peer(-1), &m.epoch, &m.mismatch, &m.load, &m.target, &m.seat, &m.kind, &m.flags))
      out.push_back(m);
    return out;
  }
  void PeerPost(uint32_t epoch, uint32_t tick, uint32_t digest, int from = -1, uint32_t rows = 0) {
    rnet_session_send_rb_post(peer(from), epoch, tick, digest, rows, 1);
  }
  void PeerFrameCommit(uint32_t tick, uint32_t digest, int from = -1) {
    rnet_session_send_rb_frame_commit(peer(from), tick, digest);
  }
  // The driver's seal-row chunks of an epoch that reached the peer since
  // the last call (the others are dropped).
  int PeerTakeSealRows(uint32_t epoch) {
    group_.PumpAll();
    uint32_t e, base, target, first;
    uint8_t seat;
    RNetInputRow rows[24];
    int count = 0, chunks = 0;
    while (rnet_session_take_rb_seal_rows(peer(-1), &e, &base, &target, &seat, &first, rows, &count))
      chunks += e == epoch && seat == (uint8_t)local_;
    return chunks;
  }
  void PeerBaseline(uint32_t epoch, uint32_t load, uint32_t digest, int from = -1) {
    rnet_session_send_rb_baseline(peer(from), epoch, load, digest, digest ^ 1, digest ^ 2, digest ^ 3);
  }
  void PeerResolved(uint32_t tick) { rnet_session_send_rb_resolved(peer(-1), tick); }
  // One INPUT datagram carrying only the peer's row of this tick, as a
  // datagram that overtook the ones before it brings it.
  void PeerRowAlone(uint32_t tick) {
    RNetWireRow row = {};
    row.tick = tick;
    row.len = 2;
    row.payload[0] = (uint8_t)PadOf(peer_seat_, tick);
    row.payload[1] = (uint8_t)(PadOf(peer_seat_, tick) >> 8);
    row.valid = 1;
    uint8_t buf[RNET_DATAGRAM_MAX];
    const int len = rnet_proto_encode_input(buf, sizeof(buf), netplay_test::kTag, 1, (uint8_t)peer_seat_, 0, 0, &row, 1);
    rnet_session_send_raw(peer(-1), buf, len);
  }
  // A digest that comes through the peer's link under another slot, as a
  // spectator's relayed one does.
  void RelayedFrameCommit(uint8_t slot, uint32_t tick, uint32_t digest) {
    uint8_t buf[64];
    const int len = rnet_proto_encode_rb_frame_commit(buf, sizeof(buf), netplay_test::kTag, 1, slot, tick, digest);
    rnet_session_send_rb_control(peer(-1), buf, sizeof(buf), len);
  }
  void PeerModset(const char *text) { rnet_session_send_modset(peer(-1), text); }
  void PeerModsetAck(uint8_t status, const char *text) { rnet_session_send_modset_ack(peer(-1), status, text); }
  // The mod-set text or answer the driver sent the peer; false when none.
  bool PeerTakeModset(std::string *text) {
    group_.PumpAll();
    char buf[1100];
    if (!rnet_session_take_modset(peer(-1), buf, sizeof(buf))) return false;
    *text = buf;
    return true;
  }
  bool PeerTakeModsetAck(uint8_t *status, std::string *text) {
    group_.PumpAll();
    char buf[128];
    if (!rnet_session_take_modset_ack(peer(-1), status, buf, sizeof(buf))) return false;
    *text = buf;
    return true;
  }
  // The driver's last RB_POST of an epoch, taken at the peer: its tick,
  // digest and spare word (the digest of the driver's own rows).
  bool PeerTakePost(uint32_t epoch, uint32_t *tick, uint32_t *digest, uint32_t *rows = nullptr) {
    group_.PumpAll();
    uint32_t e, t, dg, spare;
    uint8_t flag;
    bool found = false;
    while (rnet_session_take_rb_post(peer(-1), &e, &t, &dg, &spare, &flag))
      if (e == epoch) {
        *tick = t;
        *digest = dg;
        if (rows) *rows = spare;
        found = true;
      }
    return found;
  }

  Engine eng;
  RNetRbDriver *d = nullptr;
  int started = 0;
  uint32_t step_ms = 16;
  uint64_t peer_limit = UINT64_MAX;
  bool peer_boot = true;        // the peers send their digest of tick 0
  uint32_t peer_boot_flip = 0;  // and flip it by this

 private:
  RNetSession *peer(int from) const { return group_[from < 0 ? peer_seat_ : from]; }

  int local_, peer_seat_;
  int seat_ids_[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint32_t slots_;
  SessionGroup group_;
  RNetSession *session_ = nullptr;
  uint32_t local_seat_ = 0;
  int32_t delay_ = 2;
  uint32_t peer_sim_[8] = {};
  RNetRbConfig cfg_ = {};
};

size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A started driver without a network: only its start line matters.
std::string StartLine(const RNetRbConfig &base, bool drop_run_tick = false, int *result = nullptr) {
  Engine eng;
  eng.no_run_tick = drop_run_tick;
  RNetRbHostCallbacks host = eng.Host();
  RNetRbDriver *d = rnet_rb_driver_create();
  const int r = rnet_rb_driver_start(d, &base, &host);
  if (result) *result = r;
  rnet_rb_driver_destroy(d);
  return eng.log;
}

TEST(RnetRbDriverStart, RequiredCallbacksAndSettings) {
  RNetSession *none = nullptr;
  uint32_t seat = 0, slots = 2;
  int32_t delay = 7;
  RNetRbConfig cfg = {};
  cfg.session = &none;
  cfg.local_seat = &seat;
  cfg.slot_count = &slots;
  cfg.input_delay = &delay;
  cfg.settings_prefix = "SNES_RB";
  int r = -1;

  // Only run_tick missing: fine when the host runs replayed ticks itself.
  cfg.replay_mode = 1;
  std::string log = StartLine(cfg, true, &r);
  EXPECT_EQ(r, 1) << log;
  EXPECT_NE(log.find("RB replay shape: incremental (one replayed tick per host iteration)\n"), std::string::npos);
  cfg.replay_mode = 0;
  log = StartLine(cfg, true, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(log,
            "rnet_rb: RB start refused — host callback run_tick (required by RNET_RB_REPLAY_INLINE) is missing. A "
            "driver with a hole in its host would run a rollback path that cannot work, with no error.\n");

  struct Case {
    const char *what;
    std::vector<std::pair<const char *, const char *>> env;
    std::string expect;
  } cases[] = {
      {"delay 7 without a prediction cell", {}, "D=7 P=11 snap_interval=1 "},
      {"interval out of range", {{"RNET_RB_SNAP_INTERVAL", "20"}}, "snap_interval=1 "},
      {"interval with trailing letters", {{"RNET_RB_SNAP_INTERVAL", "4x"}}, "snap_interval=1 "},
      {"interval 4", {{"RNET_RB_SNAP_INTERVAL", "4"}}, "snap_interval=4 "},
      {"the prefixed runway wins", {{"SNES_RB_TIP_RUNWAY", "20"}, {"RNET_RB_TIP_RUNWAY", "5"}}, "tip_runway=20\n"},
      {"the plain runway alone", {{"RNET_RB_TIP_RUNWAY", "5"}}, "tip_runway=5\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto &[name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    log = StartLine(cfg, false, &r);
    EXPECT_EQ(r, 1);
    EXPECT_NE(log.find(c.expect), std::string::npos) << log;
  }

  // A seat equal to the seat count watches: pinned to lockstep.
  seat = 2;
  log = StartLine(cfg, false, &r);
  EXPECT_EQ(r, 1);
  EXPECT_NE(log.find("rbe: LOCKSTEP pinned on — remote input is never predicted (observer)\n"), std::string::npos)
      << log;
}

TEST(RnetRbDriverStart, NoConfigOrNoSessionCell) {
  Engine eng;
  RNetRbHostCallbacks host = eng.Host();
  RNetRbDriver *d = rnet_rb_driver_create();
  EXPECT_EQ(rnet_rb_driver_start(d, nullptr, &host), 0);
  RNetRbConfig cfg = {};
  EXPECT_EQ(rnet_rb_driver_start(d, &cfg, &host), 0);
  EXPECT_NE(eng.log.find("RB start with no session binding"), std::string::npos);
  EXPECT_EQ(rnet_rb_driver_poll_admit(d), 0);
  rnet_rb_driver_destroy(d);
}

TEST(RnetRbDriverAdmission, SnapshotsOnTheIntervalAndTheLocalNeutralRow) {
  ScopedEnv interval("RNET_RB_SNAP_INTERVAL", "4");
  Rig rig;
  ASSERT_EQ(rig.started, 1) << rig.eng.log;
  ASSERT_TRUE(rig.RunTo(13)) << rig.eng.log;
  std::vector<uint32_t> live(rig.eng.saves.begin(), rig.eng.saves.end());
  EXPECT_EQ(live, (std::vector<uint32_t>{0, 4, 8, 12}));
  EXPECT_EQ(rnet_rb_driver_episode_count(rig.d), 0u);
}

TEST(RnetRbDriverAdmission, ALateInputEqualToThePredictionIsPromotedSilently) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.RunTo(20));
  // The peer's rows stop at 26; its pad through 31 is the one it held.
  rig.peer_limit = 26;
  ASSERT_TRUE(rig.RunTo(31)) << rig.eng.log;
  EXPECT_GT(rnet_rb_driver_invent_count(rig.d), 0u) << rig.eng.log;
  const uint32_t promoted = rnet_rb_driver_promote_count(rig.d);
  rig.peer_limit = UINT64_MAX;
  ASSERT_TRUE(rig.RunTo(40));
  EXPECT_GT(rnet_rb_driver_promote_count(rig.d), promoted);
  EXPECT_EQ(rnet_rb_driver_episode_count(rig.d), 0u) << rig.eng.log;
  // Nothing but the boot check's line.
  EXPECT_EQ(rig.eng.log.find("RB "), rig.eng.log.find("RB boot digest agreed")) << rig.eng.log;
  EXPECT_EQ(rig.eng.log.find("RB "), rig.eng.log.rfind("RB ")) << rig.eng.log;
}

// While a longer delay is on its way the prediction window is already that
// delay's (D + 4): the ticks before it applies run on predictions anyway,
// and holding them in freezes would only put it off. The peer's rows stop
// at 22; delay 12, asked at tick 20, applies at 34 or later, past the short
// delay's window (22 + 3 + 4 or 22 + 4 + 4).
TEST(RnetRbDriverAdmission, ALongerDelayOnItsWayWidensThePredictionWindow) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  rig.peer_limit = 22;
  ASSERT_TRUE(rig.RunTo(20));
  ASSERT_EQ(rnet_session_request_delay_change(rig.session(), 12), 1);
  for (int i = 0; i < 400 && rnet_session_committed_delay(rig.session()) != 12; i++) rig.Step();
  EXPECT_EQ(rnet_session_committed_delay(rig.session()), 12) << "held at tick " << rig.sim() << "\n" << rig.eng.log;
  EXPECT_EQ(rnet_rb_driver_episode_count(rig.d), 0u) << rig.eng.log;
}

// A correction left in the ring while a deferred follow waits is retried
// once the follow is dropped: 63 ticks behind the last completed tick it
// opens an episode, 64 behind it is lost.
// An owed correction holds the admission at the last tick an episode can
// still reach it from (the seal span); the retry applies it once the
// episode in its way ends, and nothing is lost. A hold that lasts is a
// desync, handed to the host once.
TEST(RnetRbDriverAdmission, AnOwedCorrectionHoldsTheTickWithinReach) {
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the episode in the way ends" : "it never ends");
    ScopedEnv force("RNET_RB_FORCE_MISPREDICT", "10");
    ScopedEnv timeout("RNET_RB_EPISODE_TIMEOUT_MS", "30000");
    Rig rig;
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.RunTo(3));
    // The peer opens an episode far ahead: we wait to follow it, and the
    // correction a forced misprediction owes waits behind it.
    rig.PeerSync(9, 500, 500, 500, 1, 1);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB follow deferred epoch=9"); })) << rig.eng.log;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB correction deferred tick="); })) << rig.eng.log;
    const size_t at = rig.eng.log.find("RB correction deferred tick=");
    const uint32_t tick = (uint32_t)strtoul(rig.eng.log.c_str() + at + 28, nullptr, 10);
    const std::string t = std::to_string(tick);
    rig.step_ms = 1;
    EXPECT_FALSE(rig.RunTo(tick + 65, 500));
    EXPECT_EQ(rig.sim(), tick + 62) << rig.eng.log;
    EXPECT_STREQ(rnet_rb_driver_stall_tag(rig.d), "correction_hold");
    EXPECT_TRUE(rig.eng.Logged("RB correction hold at sim=" + std::to_string(tick + 62) + " — tick=" + t + " slot=1"))
        << rig.eng.log;
    if (ends) {
      rig.PeerSync(9, 0, 0, 0, 1, 2);  // its initiator aborts it
      ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: RESIM episode #1 initiator slot=1 mismatch=" + t); }))
          << rig.eng.log;
      EXPECT_TRUE(rig.eng.Logged("RB correction retried tick=" + t + " slot=1")) << rig.eng.log;
      EXPECT_EQ(rnet_rb_driver_take_desync(rig.d, nullptr, 0), 0);
    } else {
      rig.step_ms = 16;
      ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB DESYNC"); })) << rig.eng.log;
      char why[160] = "";
      EXPECT_EQ(rnet_rb_driver_take_desync(rig.d, why, sizeof(why)), 1);
      EXPECT_STREQ(why, ("a correction at tick " + t + " (seat 1) stayed owed for 8000 ms").c_str());
      EXPECT_EQ(rnet_rb_driver_take_desync(rig.d, why, sizeof(why)), 0) << "handed over once";
      EXPECT_EQ(rig.sim(), tick + 62) << "still held";
    }
    EXPECT_FALSE(rig.eng.Logged("LOST")) << rig.eng.log;
  }
}

// A forced misprediction corrupts one row: the predictions after it hold the
// row it replaced, so only its own tick is mispredicted.
TEST(RnetRbDriverAdmission, AForcedMispredictionCorruptsOneRowOnly) {
  ScopedEnv force("RNET_RB_FORCE_MISPREDICT", "20");
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  rig.peer_limit = 18;  // the peer's rows stop before the forced one: it and those after are predicted
  std::map<uint32_t, uint16_t> live;  // tick to the peer's published pad
  for (int i = 0; i < 4000 && rig.sim() < 25; i++) {
    const uint32_t tick = rig.sim();
    if (rig.Step() == 1) live[tick] = rig.eng.rows[1].buttons;
  }
  ASSERT_EQ(rig.sim(), 25u) << rig.eng.log;
  const size_t at = rig.eng.log.find("rbe: forced late row slot=1 sim=");
  ASSERT_NE(at, std::string::npos) << rig.eng.log;
  const uint32_t forced = (uint32_t)strtoul(rig.eng.log.c_str() + at + 32, nullptr, 10);
  ASSERT_LT(forced, 23u) << rig.eng.log;
  const uint16_t held = live.at(forced) ^ 64;
  for (uint32_t t = forced + 1; t < 25; t++) EXPECT_EQ(live.at(t), held) << "tick " << t << "\n" << rig.eng.log;
}

TEST(RnetRbDriverEpisodes, SpanOf63OpensAnd64IsRefused) {
  for (uint32_t span : {63u, 64u}) {
    SCOPED_TRACE(span);
    Rig rig;
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.RunTo(100));
    rig.PeerSync(9, 30, 30, 30 + span, 1, 1);
    rig.StepUntil([&] { return rig.eng.Logged("epoch=9"); });
    if (span == 63) {
      EXPECT_TRUE(rig.eng.Logged("rbe: RESIM episode #1 follower slot=1 mismatch=30 load=30 target=93")) << rig.eng.log;
    } else {
      EXPECT_TRUE(rig.eng.Logged("RB episode refused — span 30..94 exceeds the 64-row seal mask")) << rig.eng.log;
      EXPECT_EQ(rnet_rb_driver_episode_count(rig.d), 0u);
    }
  }
}

// The Rig's rows are its pads only while the delay stays 2: a test that
// counts on them runs in a fresh process (the scheduler reads its switches
// once per process) with the automatic delay off.
struct FixedDelay {
  ScopedEnv auto_delay{"RBE_RB_AUTO_DELAY", "0"};
  ScopedEnv adapt_delay{"RBE_RB_ADAPT_DELAY", "0"};
};

// The machine's state after a tick had every seat run its own rows (the
// Rig's pads; neutral before the delay's first sample).
uint32_t TrueStateAfter(uint32_t through) {
  uint32_t state = Engine().state;
  for (uint32_t t = 0; t <= through; t++)
    for (int seat = 0; seat < 2; seat++)
      state = state * 2654435761u + (t < 2 ? 0u : PadOf(seat, t)) * (uint32_t)(seat + 3) + t;
  return state;
}

// The peer's rows stop at 47 and its pad changes at 48, so the ticks after
// run on a wrong prediction. Its row of 49 then comes alone, ahead of 48's
// (a datagram that overtook the ones before it): the episode it opens loads
// from 48, whose prediction was never compared, so the baselines agree and
// the replay ends where a match without predictions stands.
TEST(RnetRbDriverEpisodes, AnEpisodeLoadsBeforeAPredictionWhoseRowHasNotCome) {
  if (freshprocess::RanInFreshProcess("RNET_RB_TEST_FRESH_PROCESS", "1")) return;
  FixedDelay fixed;
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_NE(PadOf(1, 48), PadOf(1, 47));
  rig.peer_limit = 47;
  ASSERT_TRUE(rig.RunTo(52)) << rig.eng.log;
  rig.PeerRowAlone(49);
  SyncMsg begin = {};
  ASSERT_TRUE(rig.StepUntil([&] {
    for (const SyncMsg &m : rig.PeerSyncs())
      if (m.kind == 1) begin = m;
    return begin.kind == 1;
  }, 20)) << rig.eng.log;
  EXPECT_EQ(begin.load, 48u) << rig.eng.log;
  rig.peer_limit = UINT64_MAX;
  rig.PeerSeal(begin.epoch, begin.load, begin.target);
  rig.PeerBaseline(begin.epoch, begin.load, TrueStateAfter(begin.load - 1));
  uint32_t tick = 0, digest = 0;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(begin.epoch, &tick, &digest); })) << rig.eng.log;
  EXPECT_EQ(digest, TrueStateAfter(begin.target)) << rig.eng.log;
  rig.PeerPost(begin.epoch, begin.target, TrueStateAfter(begin.target));
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB committed epoch="); })) << rig.eng.log;
  // The span's late rows, compared after its replay, owe nothing more.
  rig.PeerSync(begin.epoch, begin.mismatch, begin.load, begin.target, 1, 3);  // its COMMIT
  for (int i = 0; i < 40; i++) rig.Step();
  EXPECT_EQ(rnet_rb_driver_episode_count(rig.d), 1u) << rig.eng.log;
  EXPECT_FALSE(rig.eng.Logged("FORK")) << rig.eng.log;
  EXPECT_EQ(rnet_rb_driver_desync_count(rig.d), 0u);
}

// A follower whose ticks before the load ran on predictions whose real rows
// have not come waits for them: when they agree with what ran it follows;
// when one contradicts it, it refuses with a NACK naming the tick before.
TEST(RnetRbDriverMessages, AFollowerWaitsForTheRowsOfItsPredictionsBeforeTheLoad) {
  if (freshprocess::RanInFreshProcess("RNET_RB_TEST_FRESH_PROCESS", "1")) return;
  FixedDelay fixed;
  struct Case {
    uint32_t load;
    const char *expect;
  } const cases[] = {
      {47, "rbe: RESIM episode #1 follower slot=1 mismatch=47 load=47 target=49"},
      {49, "RB follow refused epoch=9 span=49..49 — we owe a correction at tick=48 slot=1 before it; NACK at "
           "frontier=47\n"},
  };
  // The peer's rows stop at 43; its pad holds through 47 and changes at 48.
  ASSERT_EQ(PadOf(1, 47), PadOf(1, 43));
  ASSERT_NE(PadOf(1, 48), PadOf(1, 47));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.load);
    Rig rig;
    ASSERT_EQ(rig.started, 1);
    rig.peer_limit = 43;
    ASSERT_TRUE(rig.RunTo(50)) << rig.eng.log;
    rig.PeerSync(9, c.load, c.load, 49, 1, 1);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB follow deferred epoch=9"); }, 20)) << rig.eng.log;
    EXPECT_TRUE(rig.eng.Logged("— seat 1's row of tick=44 is a prediction whose real row has not come")) << rig.eng.log;
    rig.peer_limit = UINT64_MAX;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged(c.expect); }, 50)) << rig.eng.log;
    EXPECT_FALSE(rig.eng.Logged("FORK")) << rig.eng.log;
  }
}

// A follower behind its initiator, whose own rows do not reach the
// episode's target yet, waits until it has sampled them and follows then
// (rather than refusing it, which leaves the digests apart until a repair).
TEST(RnetRbDriverMessages, AFollowerBehindWaitsForItsOwnRowsOfTheSpan) {
  if (freshprocess::RanInFreshProcess("RNET_RB_TEST_FRESH_PROCESS", "1")) return;
  FixedDelay fixed;
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.RunTo(40)) << rig.eng.log;
  rig.PeerSync(9, 38, 38, 46, 1, 1);
  rig.PeerSeal(9, 38, 46);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("epoch=9"); }, 20)) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB follow deferred epoch=9 span=38..46 — our rows reach tick=41 only (our sim=40); "
                             "following once they reach 46\n"))
      << rig.eng.log;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: RESIM episode #1 follower"); }, 50)) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("rbe: RESIM episode #1 follower slot=1 mismatch=38 load=38 target=46")) << rig.eng.log;
  EXPECT_FALSE(rig.eng.Logged("RB follow refused")) << rig.eng.log;
}

// An initiator that has committed answers a follower's POST sent again too:
// the follower lost ours after the tip-hold and would otherwise abort a
// replay every other seat confirmed.
TEST(RnetRbDriverEpisodes, ACommittedInitiatorAnswersAFollowersPostSentAgain) {
  if (freshprocess::RanInFreshProcess("RNET_RB_TEST_FRESH_PROCESS", "1")) return;
  FixedDelay fixed;
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  rig.peer_limit = 47;
  ASSERT_TRUE(rig.RunTo(52)) << rig.eng.log;
  rig.peer_limit = UINT64_MAX;
  SyncMsg begin = {};
  ASSERT_TRUE(rig.StepUntil([&] {
    for (const SyncMsg &m : rig.PeerSyncs())
      if (m.kind == 1) begin = m;
    return begin.kind == 1;
  }, 20)) << rig.eng.log;
  uint32_t tick = 0, digest = 0;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(begin.epoch, &tick, &digest); })) << rig.eng.log;
  rig.PeerPost(begin.epoch, begin.target, digest);
  rig.PeerSync(begin.epoch, begin.mismatch, begin.load, begin.target, 1, 3);  // its COMMIT
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB tip-hold ended epoch="); })) << rig.eng.log;
  uint32_t t = 0, dg = 0;
  rig.PeerTakePost(begin.epoch, &t, &dg);  // what the tip-hold sent
  rig.PeerPost(begin.epoch, begin.target, digest);  // the follower asks again
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(begin.epoch, &t, &dg); }, 10)) << "no answer\n"
                                                                                        << rig.eng.log;
  EXPECT_EQ(t, begin.target);
  EXPECT_EQ(dg, digest);
}

// A follow deferred until this side reaches its load tick waits while this
// side's ticks advance, however slowly (a busy computer), up to the
// episode's time-out; it is refused once they stand still for half of it.
// A digest that differs meanwhile is the follow's to repair: no chain
// repair opens while it waits.
TEST(RnetRbDriverMessages, ADeferredFollowWaitsWhileThisSideAdvances) {
  ScopedEnv timeout("RNET_RB_EPISODE_TIMEOUT_MS", "1000");
  struct Case {
    const char *name;
    uint64_t peer_limit;  // the peer's rows stop there: this side freezes soon after
    const char *expect;
  } const cases[] = {
      {"advancing for 640 ms", UINT64_MAX, "rbe: RESIM episode #1 follower slot=1 mismatch=60 load=60 target=62"},
      {"standing still", 25, "RB follow refused epoch=9 span=60..62 — no snapshot at load tick: our sim="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.RunTo(20)) << rig.eng.log;
    rig.peer_limit = c.peer_limit;
    rig.PeerSync(9, 60, 60, 62, 1, 1);
    rig.PeerSeal(9, 60, 62);
    for (uint32_t t = 1; t <= 5; t++) rig.PeerFrameCommit(t, t < 5 ? rig.eng.ran[t] : 0xDEADBEEF);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged(c.expect); }, 200)) << rig.eng.log;
    EXPECT_FALSE(rig.eng.Logged("RB chain repair")) << rig.eng.log;
  }
}

// A peer that refused an episode for a tick it cannot load past names the
// tick before it; the episode opened next loads from there.
TEST(RnetRbDriverEpisodes, TheNextEpisodeLoadsFromTheTickANackNamed) {
  if (freshprocess::RanInFreshProcess("RNET_RB_TEST_FRESH_PROCESS", "1")) return;
  FixedDelay fixed;
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  rig.peer_limit = 47;
  ASSERT_TRUE(rig.RunTo(52)) << rig.eng.log;
  rig.PeerRowAlone(48);  // the rest of the span's rows have not come: the episode seals on
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: RESIM episode #1 initiator"); }, 20)) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("rbe: RESIM episode #1 initiator slot=1 mismatch=48 load=48 ")) << rig.eng.log;
  rig.PeerSync(8, 48, 48, 44, 1, 0);  // its NACK: it owes a correction at 45
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB abort epoch=8"); }, 20)) << rig.eng.log;
  rig.peer_limit = UINT64_MAX;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: RESIM episode #2 initiator"); }, 100)) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB episode loads from tick=45 at the latest — a peer's NACK named the tick before it "
                             "(mismatch="))
      << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("rbe: RESIM episode #2 initiator slot=1 mismatch=45 load=45 ")) << rig.eng.log;
}

// The peer opens an episode over 30..38 at our tick 40 and sends its rows.
void FollowPeerEpisode(Rig &rig, uint32_t at = 40) {
  const uint32_t epoch = 9;
  ASSERT_TRUE(rig.RunTo(at));
  rig.PeerSync(epoch, 32, 30, 38, 1, 1);
  rig.PeerSeal(epoch, 30, 38);
}

TEST(RnetRbDriverEpisodes, AFollowedEpisodeCommitsWhenThePostDigestsAgree) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  FollowPeerEpisode(rig);
  uint32_t tick = 0, digest = 0;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest); })) << rig.eng.log;
  EXPECT_EQ(tick, 38u);
  EXPECT_EQ(rig.eng.loads, (std::vector<uint32_t>{30}));
  EXPECT_EQ(rig.eng.resim_begins, 1);
  EXPECT_EQ(rig.eng.resim_ends, 1);
  EXPECT_EQ(rnet_rb_driver_resim_ticks(rig.d), 9u);
  rig.PeerPost(9, 38, digest);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB committed epoch=9 span=30..38 — tip-hold for 12 ticks"); }))
      << rig.eng.log;
  rig.PeerSync(9, 32, 30, 38, 1, 3);  // its COMMIT
  ASSERT_TRUE(rig.StepUntil([&] { return !rnet_rb_driver_episode_active(rig.d); })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB tip-hold ended epoch=9 held=")) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("ticks (runway 12) — every peer committed\n")) << rig.eng.log;
  EXPECT_EQ(rnet_rb_driver_desync_count(rig.d), 0u);
}

// A follower that has committed answers its initiator's POST sent again:
// its own went out only during the tip-hold, and when that one was lost
// the initiator would wait out the episode's timeout. A POST of another
// tick or epoch gets no answer.
TEST(RnetRbDriverEpisodes, ACommittedFollowerAnswersAPostSentAgain) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  FollowPeerEpisode(rig);
  uint32_t tick = 0, digest = 0;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest); })) << rig.eng.log;
  rig.PeerPost(9, 38, digest);
  rig.PeerSync(9, 32, 30, 38, 1, 3);  // its COMMIT
  ASSERT_TRUE(rig.StepUntil([&] { return !rnet_rb_driver_episode_active(rig.d); })) << rig.eng.log;
  uint32_t t = 0, dg = 0;
  rig.PeerTakePost(9, &t, &dg);  // what the tip-hold sent
  rig.PeerPost(9, 38, digest);   // the initiator asks again
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &t, &dg); }, 10)) << "no answer\n" << rig.eng.log;
  EXPECT_EQ(t, 38u);
  EXPECT_EQ(dg, digest);
  rig.PeerPost(9, 37, digest);
  rig.PeerPost(17, 38, digest);
  for (int i = 0; i < 10; i++) rig.Step();
  EXPECT_FALSE(rig.PeerTakePost(9, &t, &dg)) << rig.eng.log;
  EXPECT_FALSE(rig.PeerTakePost(17, &t, &dg)) << rig.eng.log;
  EXPECT_EQ(rnet_rb_driver_desync_count(rig.d), 0u);
}

// Rows of an episode that a datagram lost are sent again: a follower's,
// when its initiator repeats the BEGIN (it has no answer), and every seat's
// while it waits for a POST (a seat that answered but still seals lacks
// them, and no BEGIN goes to it again).
TEST(RnetRbDriverEpisodes, LostSealRowsAreSentAgain) {
  for (bool verifying : {false, true}) {
    SCOPED_TRACE(verifying ? "waiting for the POST" : "following");
    Rig rig;
    ASSERT_EQ(rig.started, 1);
    rig.peer_limit = 35;  // from tick 34 on the peer's rows are predicted: the span needs its seal rows
    ASSERT_TRUE(rig.RunTo(40));
    rig.PeerSync(9, 32, 30, 38, 1, 1);
    if (verifying) rig.PeerSeal(9, 30, 38);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: RESIM episode #1 follower"); })) << rig.eng.log;
    rig.Step();
    ASSERT_GE(rig.PeerTakeSealRows(9), 1) << "the rows went out once (and were lost)";
    if (!verifying) {
      for (int i = 0; i < 10; i++) rig.Step();
      EXPECT_EQ(rig.PeerTakeSealRows(9), 0) << "nothing asks for them yet";
      rig.PeerSync(9, 32, 30, 38, 1, 1);  // the initiator asks again
    }
    int again = 0;
    for (int i = 0; i < 40 && !again; i++) {
      rig.Step();
      again = rig.PeerTakeSealRows(9);
    }
    EXPECT_GE(again, 1) << rig.eng.log;
  }
}

// Rows of a seat that come before its inputs of them (they are of ticks it
// had not played) wait a moment for those inputs, which replace them.
TEST(RnetRbDriverEpisodes, RowsAheadOfASeatsInputsWaitForThem) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  rig.peer_limit = 35;  // the peer's inputs from tick 34 on are late
  ASSERT_TRUE(rig.RunTo(40));
  rig.PeerSync(9, 32, 30, 38, 1, 1);
  rig.PeerSeal(9, 30, 38, -1, 0x0FFF);  // rows unlike its inputs, those of 34..38 before them
  uint32_t tick = 0, digest = 0;
  for (int i = 0; i < 6; i++) rig.Step();
  EXPECT_FALSE(rig.PeerTakePost(9, &tick, &digest)) << "the replay waits for the inputs\n" << rig.eng.log;
  rig.peer_limit = UINT64_MAX;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest); })) << rig.eng.log;
  for (uint32_t t = 30; t <= 38; t++)
    EXPECT_EQ(rig.eng.replayed[t], rig.PeerPad(t)) << "the replay ran the seat's input of tick " << t;
  EXPECT_TRUE(rig.eng.Logged("RB SEAL_ROWS epoch=9 from seat 1: ")) << rig.eng.log;
}

TEST(RnetRbDriverEpisodes, AMissingPostAbortsAfterTheTimeoutAndRestoresNothing) {
  ScopedEnv timeout("RNET_RB_EPISODE_TIMEOUT_MS", "300");
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  FollowPeerEpisode(rig);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB abort epoch=9"); })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB abort epoch=9 load=30 target=38 class=1 — timed out waiting for peer POST\n"))
      << rig.eng.log;
  EXPECT_FALSE(rig.eng.Logged("RB tip restored")) << rig.eng.log;
  EXPECT_EQ(rig.eng.loads, (std::vector<uint32_t>{30}));
  bool abort_sent = false;
  for (const SyncMsg &m : rig.PeerSyncs()) abort_sent |= m.kind == 2 && m.epoch == 9 && m.mismatch == 1;
  EXPECT_TRUE(abort_sent);
}

TEST(RnetRbDriverEpisodes, AnAbortDuringTheInlineReplayRestoresTheLiveTip) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  rig.eng.fail_replay_at = 34;
  ASSERT_TRUE(rig.RunTo(40));
  const uint32_t live = rig.eng.state;
  rig.PeerSync(9, 32, 30, 38, 1, 1);
  rig.PeerSeal(9, 30, 38);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB abort epoch=9"); })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("class=1 — host run_tick failed mid-replay at tick=34 (span 30..38)\n")) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB tip restored after the episode ended mid-replay (tick 40) — the baseline load is "
                             "undone\n"))
      << rig.eng.log;
  EXPECT_EQ(rig.eng.loads, (std::vector<uint32_t>{30, 40}));
  EXPECT_EQ(rig.eng.resim_ends, 1);
  // Tick 40 then ran from the live state again.
  EXPECT_EQ(rig.eng.snaps.at(40), live);
}

// A tick before the load that ran on a prediction, whose real row is in
// but not yet compared, is owed: the follow is refused rather than taking a
// baseline from a state only this peer has.
TEST(RnetRbDriverMessages, AFollowerOwingAnUncomparedCorrectionRefuses) {
  ScopedEnv force("RNET_RB_FORCE_MISPREDICT", "10");
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: forced late row slot=1 sim="); })) << rig.eng.log;
  const size_t at = rig.eng.log.find("rbe: forced late row slot=1 sim=");
  const uint32_t tick = (uint32_t)strtoul(rig.eng.log.c_str() + at + 32, nullptr, 10);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.sim() == tick + 1; }, 50)) << rig.eng.log;
  // The peer's BEGIN is taken before this poll compares the late row.
  rig.PeerSync(9, tick + 1, tick + 1, tick + 1, 1, 1);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("epoch=9"); })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB follow refused epoch=9 span=" + std::to_string(tick + 1) + ".." +
                             std::to_string(tick + 1) + " — we owe a correction at tick=" + std::to_string(tick) +
                             " slot=1 before it; NACK at frontier=" + std::to_string(tick - 1) + "\n"))
      << rig.eng.log;
}

TEST(RnetRbDriverMessages, OfTwoEpisodesOpenedAtOnceTheLowerSeatsWins) {
  // We are seat 0 and open ours; seat 1's BEGIN is refused with a NACK.
  {
    ScopedEnv force("RNET_RB_FORCE_MISPREDICT", "10");
    Rig rig(0);
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: RESIM episode #1 initiator"); })) << rig.eng.log;
    rig.PeerSync(9, 5, 5, 8, 0, 1);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB follow refused epoch=9"); })) << rig.eng.log;
    EXPECT_TRUE(rig.eng.Logged("RB follow refused epoch=9 — busy in ")) << rig.eng.log;
    EXPECT_TRUE(rig.eng.Logged(" (ours epoch=8); NACK at frontier=")) << rig.eng.log;
    bool nack = false;
    for (const SyncMsg &m : rig.PeerSyncs()) nack |= m.kind == 0 && m.epoch == 9;
    EXPECT_TRUE(nack);
    // Our BEGIN went out; a repeat of theirs gets the same NACK again.
    rig.PeerSync(9, 5, 5, 8, 0, 1);
    rig.StepUntil([&] { return false; }, 5);
    nack = false;
    for (const SyncMsg &m : rig.PeerSyncs()) nack |= m.kind == 0 && m.epoch == 9;
    EXPECT_TRUE(nack) << "a repeated BEGIN gets its NACK again";
  }
  // We are seat 1 with an episode of ours open; seat 0's BEGIN wins.
  {
    ScopedEnv force("RNET_RB_FORCE_MISPREDICT", "10");
    Rig rig(1);
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: RESIM episode #1 initiator slot=0"); }))
        << rig.eng.log;
    const uint32_t sim = rig.sim();
    rig.PeerSync(8, sim - 2, sim - 3, sim - 1, 1, 1);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: RESIM episode #2 follower"); })) << rig.eng.log;
    EXPECT_TRUE(rig.eng.Logged("epoch=8\n")) << rig.eng.log;
  }
}

TEST(RnetRbDriverUpkeep, AFifthTipExtensionIsRefused) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  FollowPeerEpisode(rig, 50);  // our rows reach past every extension
  for (uint32_t n = 1; n <= 5; n++) {
    SCOPED_TRACE(n);
    uint32_t tick = 0, digest = 0;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest); })) << rig.eng.log;
    EXPECT_EQ(tick, 38 + n - 1);
    rig.PeerSync(9, 38 + n, 30, 38 + n, 0, 1, 2);
    if (n == 5) break;
    rig.PeerSeal(9, 30, 38 + n);
  }
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB abort epoch=9"); })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB tip-extend epoch=9 41→42 tick=42 slot=0 (#4, from seat 1)\n")) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB tip-extend refused epoch=9 tick=43 — 4 already spent on this episode; let it "
                             "commit so a fresh one covers it\n"))
      << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("class=0 — cannot follow seat 1's tip-extend\n")) << rig.eng.log;
}

// A tip extension the initiator sends again (its first, or this side's
// POST of it, may have been lost) extends nothing twice: this side sends its
// POST of the extended target again, in the episode and after it ended.
TEST(RnetRbDriverUpkeep, ATipExtensionSentAgainIsAnsweredWithThePost) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  FollowPeerEpisode(rig, 50);
  uint32_t tick = 0, digest = 0;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest); })) << rig.eng.log;
  rig.PeerPost(9, 38, digest);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB committed epoch=9 span=30..38"); })) << rig.eng.log;
  rig.PeerSync(9, 40, 30, 40, 0, 1, 2);  // the tip extended to 40
  rig.PeerSeal(9, 30, 40);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest) && tick == 40; })) << rig.eng.log;
  const uint32_t extended = digest;
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after the episode" : "in the episode");
    if (committed) {
      rig.PeerPost(9, 40, extended);
      rig.PeerSync(9, 40, 30, 40, 0, 3);  // its COMMIT
      ASSERT_TRUE(rig.StepUntil([&] { return !rnet_rb_driver_episode_active(rig.d); })) << rig.eng.log;
      while (rig.PeerTakePost(9, &tick, &digest)) {
      }
    }
    rig.PeerSync(9, 40, 30, 40, 0, 1, 2);  // the same extension again
    tick = digest = 0;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest); }, 50)) << rig.eng.log;
    EXPECT_EQ(tick, 40u);
    EXPECT_EQ(digest, extended);
    EXPECT_EQ(CountOf(rig.eng.log, "RB tip-extend epoch=9 "), 1u) << rig.eng.log;
    EXPECT_FALSE(rig.eng.Logged("RB tip-extend declined")) << rig.eng.log;
  }
}

// A digest chain that differs from the only peer's is acted on: an episode
// replays from before the tick; when the chain stays apart (here the peer
// never answers) it becomes a desync for the host to repair.
TEST(RnetRbDriverUpkeep, ASinglePeerChainMismatchIsRepairedOrHandedOn) {
  ScopedEnv timeout("RNET_RB_EPISODE_TIMEOUT_MS", "500");
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.RunTo(20));
  rig.PeerFrameCommit(1, 0xDEADBEEF);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB chain repair tick=1 local="); })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("peer=deadbeef seat=1 after ")) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("rbe: RESIM episode #1 initiator slot=1 mismatch=1 load=1 ")) << rig.eng.log;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB DESYNC"); }, 4000)) << rig.eng.log;
  EXPECT_EQ(rnet_rb_driver_take_desync(rig.d, nullptr, 0), 1);
  EXPECT_FALSE(rig.eng.Logged("ADVISORY")) << rig.eng.log;
}

// The peer that ran a tick on a prediction finds it out up to its
// prediction window later and its BEGIN takes a transit: with a delay of 20
// (a round trip of about 40 ticks) and its window of 24, a chain that
// differs waits for that repair before this side opens its own, as long as
// its own still fits the 64-tick seal span ((64 - 8) x 17 ms).
TEST(RnetRbDriverUpkeep, AChainRepairWaitsForThePeersOwnFirst) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.RunTo(20));
  ASSERT_EQ(rnet_session_request_delay_change(rig.session(), 20), 1);
  ASSERT_TRUE(rig.StepUntil([&] { return rnet_session_committed_delay(rig.session()) == 20; }, 400))
      << rig.eng.log;
  ASSERT_TRUE(rig.RunTo(rig.sim() + 30)) << rig.eng.log;
  const uint32_t tick = rig.sim() - 2;
  for (uint32_t t = 1; t <= tick; t++) rig.PeerFrameCommit(t, t < tick ? rig.eng.ran[t] : 0xDEADBEEF);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB chain repair tick=" + std::to_string(tick)); }, 400))
      << rig.eng.log;
  const size_t at = rig.eng.log.find(" after ", rig.eng.log.find("RB chain repair tick="));
  EXPECT_GE(strtoul(rig.eng.log.c_str() + at + 7, nullptr, 10), (64u - 8) * 17) << rig.eng.log;
}

// A forced misprediction still waiting for its tick when a replay moves the
// tip back is dropped: the ticks run again from rows already in, where a
// real prediction never happens, and no corruption reaches them.
TEST(RnetRbDriverAdmission, AForcedMispredictionIsNotCarriedBackByAReplay) {
  // The grace wait that keeps the forced row waiting is the scheduler's,
  // which learns from every match a process ran before.
  if (freshprocess::RanInFreshProcess("RNET_RB_TEST_FRESH_PROCESS", "1")) return;
  ScopedEnv force("RNET_RB_FORCE_MISPREDICT", "20");
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  rig.peer_limit = 18;  // the forced tick is the first without the peer's row: a short grace wait
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("rbe: forced late row slot=1 sim="); })) << rig.eng.log;
  const size_t at = rig.eng.log.find("rbe: forced late row slot=1 sim=");
  const uint32_t forced = (uint32_t)strtoul(rig.eng.log.c_str() + at + 32, nullptr, 10);
  ASSERT_EQ(rig.sim(), forced) << "the forced row waits for its tick\n" << rig.eng.log;
  rig.PeerSync(9, forced - 8, forced - 8, forced - 4, 1, 1);
  rig.PeerSeal(9, forced - 8, forced - 4);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.sim() > forced; })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("rbe: injected mispredict cancelled slot=1 sim=" + std::to_string(forced - 3) +
                             " — it was for tick " + std::to_string(forced) + ", since run again by a replay\n"))
      << rig.eng.log;
}

// A baseline fork at a load long after the states parted: the next load is
// capped at the tick after the newest one whose digests still agree with
// the forking seat's, and the ABORT hands that cap to the other peers.
TEST(RnetRbDriverEpisodes, ABaselineForkCapsTheNextLoadAtTheLastAgreedDigest) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.RunTo(60));
  for (uint32_t t = 40; t < 58; t++) rig.PeerFrameCommit(t, t < 50 ? rig.eng.ran[t] : rig.eng.ran[t] ^ 1);
  for (int i = 0; i < 3; i++) rig.Step();
  rig.PeerSync(9, 56, 56, 58, 1, 1);
  rig.PeerSeal(9, 56, 58);
  rig.PeerBaseline(9, 56, 0xBADF00D);
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB abort epoch=9"); })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB fork cap — next load must be < 51 (baseline fork)\n")) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB abort epoch=9 load=56 target=58 class=2 — baseline digest fork\n")) << rig.eng.log;
  bool told = false;
  for (const SyncMsg &m : rig.PeerSyncs()) told |= m.kind == 2 && m.epoch == 9 && m.mismatch == 2 && m.target == 51;
  EXPECT_TRUE(told) << "the ABORT carries the cap";
}

// A peer's fork ABORT of the episode this machine follows caps its next
// load too, though it never compared that episode's baselines: the chain
// repair it opens next loads from before the cap. An ABORT of an epoch
// that is not open moves no cap, and a cap below the oldest snapshot is
// raised to what an episode can still load from.
TEST(RnetRbDriverEpisodes, APeersForkAbortOfTheOpenEpisodeCapsTheNextLoadHere) {
  struct Case {
    const char *what;
    bool follow;       // the ABORT names the episode followed here
    uint32_t ring;     // snapshots kept behind the newest (0: all)
    uint32_t cap;      // the cap the ABORT carries
    const char *line;  // the cap line, or null for none
    int load;          // the chain repair's load, -1: none is looked for
  } cases[] = {
      {"the open episode", true, 0, 45, "RB fork cap — next load must be < 45 (seat 1 found a baseline fork)\n", 44},
      {"a closed epoch, a made-up cap", false, 0, 3, nullptr, 50},
      {"the open episode, a cap below the oldest snapshot", true, 40, 1, "RB fork cap 1 from seat 1 (epoch 17) is below tick ",
       -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_EQ(rig.started, 1);
    rig.eng.ring = c.ring;
    ASSERT_TRUE(rig.RunTo(60));
    if (c.follow) {
      rig.PeerSync(17, 42, 40, 58, 1, 1);  // seat 1's epoch 17
      rig.PeerSeal(17, 40, 58);
      uint32_t tick = 0, digest = 0;
      ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(17, &tick, &digest); })) << rig.eng.log;
    }
    rig.PeerSync(17, 2, 58, c.cap, 1, 2);  // its ABORT: a fork
    ASSERT_TRUE(rig.StepUntil([&] { return !rnet_rb_driver_episode_active(rig.d); })) << rig.eng.log;
    if (c.follow) EXPECT_TRUE(rig.eng.Logged("class=2 (seat 1 aborted)\n")) << rig.eng.log;
    if (c.load < 0) {
      EXPECT_TRUE(rig.eng.Logged(c.line)) << rig.eng.log;
      continue;
    }
    for (uint32_t t = 1; t <= 50; t++) rig.PeerFrameCommit(t, t < 50 ? rig.eng.ran[t] : 0xDEADBEEF);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB chain repair tick=50 "); })) << rig.eng.log;
    if (c.line)
      EXPECT_TRUE(rig.eng.Logged(c.line)) << rig.eng.log;
    else
      EXPECT_FALSE(rig.eng.Logged("RB fork cap")) << rig.eng.log;
    EXPECT_TRUE(rig.eng.Logged("rbe: RESIM episode #" + std::to_string(c.follow ? 2 : 1) +
                               " initiator slot=1 mismatch=50 load=" + std::to_string(c.load) + " "))
        << rig.eng.log;
  }
}

TEST(RnetRbDriverUpkeep, QuiesceCompletesOnceThePeerHoldsItsMarker) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.RunTo(10));
  rnet_rb_driver_request_quiesce(rig.d);
  EXPECT_EQ(rnet_rb_driver_quiesce_state(rig.d), 1);
  EXPECT_TRUE(rig.eng.Logged("RB quiesce requested at sim=10 (host request) — stage=idle;")) << rig.eng.log;
  bool marker = false;
  ASSERT_TRUE(rig.StepUntil([&] {
    for (const SyncMsg &m : rig.PeerSyncs()) marker |= m.kind == 5 && m.seat == 0;
    return marker;
  }));
  rig.PeerSync(0, 1, rig.sim(), 0, 1, 5);  // the peer's marker, holding ours
  ASSERT_TRUE(rig.StepUntil([&] { return rnet_rb_driver_quiesce_state(rig.d) == 2; })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB quiesce: seat 1 will open no more episodes")) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB quiesced at sim=")) << rig.eng.log;
}

// Three seats, each a process of its own (the admission scheduler is one
// per process), over the first seat's LAN hub on 127.0.0.1. Every 60th
// remote row is predicted wrongly on purpose; each peer then drains. Every
// episode ends with the peers' states agreeing, and the digests every peer
// confirmed with both others reach close to the end.
void ThreeSeatPeer(int seat, uint16_t hub_port) {
  setenv("RNET_RB_FORCE_MISPREDICT", "60", 1);
  int seat_id = seat;
  RNetSessionConfig c = SessionConfig(3, seat, 2);
  RNetSessionHooks h = netplay_test::QuietHooks();
  h.sample_local = [](uint32_t tick, RNetWireRow *out, void *user) {
    const uint16_t pad = PadOf(*static_cast<int *>(user), tick + 2);
    out->len = 2;
    out->payload[0] = (uint8_t)pad;
    out->payload[1] = (uint8_t)(pad >> 8);
  };
  h.user = &seat_id;
  RNetSession *session = rnet_session_create(&c, &h);
  ASSERT_NE(session, nullptr);
  const std::string hub = netplay_test::Loopback(hub_port);
  ASSERT_EQ(seat == 0 ? rnet_session_start_lan_hub(session, hub.c_str())
                      : rnet_session_start_lan(session, "127.0.0.1:0", hub.c_str()),
            0);
  Engine eng;
  eng.ring = 120;
  RNetRbHostCallbacks host = eng.Host();
  host.now_ms = [](void *) { return rbe_mono_ms(); };
  uint32_t local = (uint32_t)seat, slots = 3;
  int32_t delay = 2;
  RNetRbConfig cfg = {};
  cfg.session = &session;
  cfg.local_seat = &local;
  cfg.slot_count = &slots;
  cfg.input_delay = &delay;
  RNetRbDriver *d = rnet_rb_driver_create();
  ASSERT_EQ(rnet_rb_driver_start(d, &cfg, &host), 1);
  const uint32_t start = rbe_mono_ms();
  std::string before_drain;
  uint32_t confirmed = 0;
  while (rnet_rb_driver_quiesce_state(d) < 2 && rbe_mono_ms() - start < 60000) {
    rnet_session_pump(session);
    if (rnet_rb_driver_poll_admit(d) == 1) {
      eng.Run(rnet_rb_driver_sim_tick(d));
      rnet_rb_driver_finish_frame(d);
    } else {
      rnet_session_wait_recv(session, 1);
    }
    if (before_drain.empty() && rnet_rb_driver_sim_tick(d) >= 600) {
      before_drain = eng.log;
      confirmed = rnet_rb_driver_confirmed_through(d);
      rnet_rb_driver_request_quiesce(d);
    }
  }
  // A drained peer ends its match; the others may still wait on our link.
  for (const uint32_t end = rbe_mono_ms() + 1000; (int32_t)(rbe_mono_ms() - end) < 0;) {
    rnet_session_pump(session);
    rnet_session_wait_recv(session, 5);
  }
  EXPECT_EQ(rnet_rb_driver_quiesce_state(d), 2) << eng.log;
  EXPECT_GE(rnet_rb_driver_episode_count(d), 10u) << before_drain;
  EXPECT_EQ(before_drain.find("RB correction LOST"), std::string::npos) << before_drain;
  EXPECT_GE(confirmed, 300u) << before_drain;
  // What the parent compares: how far the digests were confirmed, and the
  // state after each tick's last run.
  FILE *out = fopen(getenv("RB_THREE_SEAT_OUT"), "w");
  ASSERT_NE(out, nullptr);
  fprintf(out, "%u\n", rnet_rb_driver_confirmed_through(d));
  for (const auto &[tick, state] : eng.ran) fprintf(out, "%u %08x\n", tick, state);
  fclose(out);
  rnet_rb_driver_destroy(d);
  rnet_session_destroy(session);
}

int AgreeingCheck(const char *, char *, int32_t) { return 0; }
int RefusingCheck(const char *, char *reason, int32_t size) {
  snprintf(reason, (size_t)size, "mod X is missing");
  return 1;
}
int Adopted(const char *, char *, int32_t) { return 0; }

// The end of the match: no tick past the agreed end runs; the last tick
// waits until every prediction before it was compared with its real row,
// runs on the real rows alone, and this side gives its word (with the
// digest of its final state) once every peer's digests of the ticks before
// confirm it. The match has ended when the peer has said so too.
TEST(RnetRbDriverUpkeep, TheMatchEndsWhereEveryPeerStands) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.RunTo(50));
  rnet_rb_driver_request_end(rig.d, 60);
  rig.peer_limit = 51;  // the peer's rows stop a few ticks later: the rest are predicted
  ASSERT_TRUE(rig.StepUntil([&] { return rnet_rb_driver_stall_tag(rig.d) &&
                                         std::string(rnet_rb_driver_stall_tag(rig.d)) == "match_end"; }))
      << rig.eng.log;
  EXPECT_EQ(rig.sim(), 59u) << "the last tick waits for the predictions before it";
  for (int i = 0; i < 20; i++) rig.Step();
  EXPECT_EQ(rig.sim(), 59u);
  EXPECT_GT(rnet_rb_driver_invent_count(rig.d), 0u);
  EXPECT_TRUE(rig.eng.Logged("RB match end: waiting at sim=59 for the end 60 — seat 1's row of tick ")) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged(" is a prediction not yet compared\n")) << rig.eng.log;
  rig.peer_limit = 60;  // every row up to the end, none after it
  ASSERT_TRUE(rig.RunTo(60)) << rig.eng.log;
  EXPECT_EQ(rig.eng.rows[1].invented, 0) << "the last tick ran on the peer's real row";
  for (int i = 0; i < 20; i++) rig.Step();
  EXPECT_EQ(rig.sim(), 60u) << "no tick past the end";
  uint32_t tick = 0;
  EXPECT_EQ(rnet_rb_driver_end_state(rig.d, &tick), RNET_END_ENDING);
  EXPECT_EQ(tick, 60u);
  auto word = [&](bool *done) {
    bool sent = false;
    for (const SyncMsg &m : rig.PeerSyncs())
      if (m.kind == RNET_MATCH_END_KIND && m.load == 60) {
        sent = true;
        *done = m.flags & 1;
      }
    return sent;
  };
  bool done = true;
  ASSERT_TRUE(rig.StepUntil([&] { return word(&done); })) << rig.eng.log;
  EXPECT_FALSE(done) << "not before the peer's digests confirm the ticks";
  for (uint32_t t = 1; t < 60; t++) rig.PeerFrameCommit(t, rig.eng.ran[t]);
  ASSERT_TRUE(rig.StepUntil([&] { return word(&done) && done; })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB match end: standing at tick 60, every input real and every digest confirmed")) << rig.eng.log;
  EXPECT_EQ(rnet_rb_driver_end_state(rig.d, nullptr), RNET_END_ENDING) << "the peer has not said so yet";
  rig.PeerSync(60, rig.eng.ran[59], 60, 60, 1, RNET_MATCH_END_KIND, 1);
  ASSERT_TRUE(rig.StepUntil([&] { return rnet_rb_driver_end_state(rig.d, nullptr) == RNET_END_DONE; })) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB match end: every peer stands at tick 60\n")) << rig.eng.log;
  EXPECT_EQ(rig.sim(), 60u);
}

// An episode over the last ticks before the end, committed while this side
// stands at the end: the committed state is the digest of the last tick,
// and this side gives its word with it.
TEST(RnetRbDriverUpkeep, AnEpisodeThatEndsOnTheLastTickStillLetsThisSideStand) {
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.RunTo(50));
  rnet_rb_driver_request_end(rig.d, 60);
  rig.peer_limit = 60;
  ASSERT_TRUE(rig.RunTo(60)) << rig.eng.log;
  for (uint32_t t = 1; t < 50; t++) rig.PeerFrameCommit(t, rig.eng.ran[t]);
  rig.PeerSync(9, 52, 50, 59, 1, 1);
  rig.PeerSeal(9, 50, 59);
  uint32_t tick = 0, digest = 0;
  ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest); })) << rig.eng.log;
  EXPECT_EQ(tick, 59u);
  rig.PeerPost(9, 59, digest);
  rig.PeerSync(9, 52, 50, 59, 1, 3);  // its COMMIT
  ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB committed epoch=9 span=50..59"); })) << rig.eng.log;
  bool done = false;
  auto word = [&] {
    for (const SyncMsg &m : rig.PeerSyncs())
      if (m.kind == RNET_MATCH_END_KIND && m.load == 60 && (m.flags & 1)) done = true;
    return done;
  };
  ASSERT_TRUE(rig.StepUntil(word)) << rig.eng.log;
  EXPECT_TRUE(rig.eng.Logged("RB match end: standing at tick 60, every input real and every digest confirmed")) << rig.eng.log;
  EXPECT_FALSE(rig.eng.Logged("for the end 60 — ?")) << rig.eng.log;
  EXPECT_EQ(rig.sim(), 60u);
}

TEST(RnetRbDriverChecks, AGuestWithoutTheHostsModSetIsRefusedAfter4000Ms) {
  for (const char *allow : {"0", "1"}) {
    SCOPED_TRACE(allow);
    ScopedEnv env("RNET_RB_ALLOW_MOD_MISMATCH", allow);
    Rig rig(1, nullptr, [](RNetRbDriver *d) { rnet_rb_driver_set_modset(d, "mods: none", AgreeingCheck, nullptr); });
    ASSERT_EQ(rig.started, 1);
    rig.step_ms = 0;
    rig.Step();  // the wait starts
    const uint32_t start = rig.eng.now;
    rig.eng.now = start + 4000;
    rig.Step();
    EXPECT_EQ(rig.sim(), 0u) << "held for the host's mod set";
    EXPECT_STREQ(rnet_rb_driver_stall_tag(rig.d), "modset_wait");
    EXPECT_EQ(rnet_rb_driver_refusal(rig.d), nullptr) << rig.eng.log;
    rig.eng.now = start + 4001;
    rig.Step();
    EXPECT_EQ(CountOf(rig.eng.log, "rnet_rb: MOD SET NOT AGREED — the host never published one (an older build does "
                                   "not send it). The match cannot start: "),
              1u)
        << rig.eng.log;
    rig.step_ms = 16;
    if (allow[0] == '0') {
      ASSERT_NE(rnet_rb_driver_refusal(rig.d), nullptr);
      EXPECT_STREQ(rnet_rb_driver_refusal(rig.d), "mod_set_not_agreed");
      EXPECT_FALSE(rig.RunTo(3, 200)) << "a refused match admits nothing";
      EXPECT_STREQ(rnet_rb_driver_stall_tag(rig.d), "refused");
      EXPECT_EQ(rig.eng.returns, 1);
      EXPECT_EQ(CountOf(rig.eng.log, "rnet_rb: RB match refused (mod_set_not_agreed) at sim=0 — no further tick"), 1u)
          << rig.eng.log;
    } else {
      EXPECT_TRUE(rig.RunTo(10)) << rig.eng.log;
      EXPECT_EQ(rnet_rb_driver_refusal(rig.d), nullptr);
      EXPECT_TRUE(rig.eng.Logged("rnet_rb:   RNET_RB_ALLOW_MOD_MISMATCH=1 — starting anyway; expect an immediate "
                                 "desync\n"))
          << rig.eng.log;
    }
  }
}

// The host's set is the host's text: its control characters and broken
// bytes reach the log as '?', its lines stay lines.
TEST(RnetRbDriverChecks, AGuestChecksTheHostsModSetAndAnswers) {
  struct Case {
    const char *what;
    RNetRbModsetFunc *check;
    const char *set;
    uint8_t ack;
    const char *ack_text;
    const char *line;
  } cases[] = {
      {"agrees", AgreeingCheck, "mods: a b", 0, "", "rnet_rb: host mod set accepted:\nmods: a b\n"},
      {"no check function", nullptr, "mods: a b", 0, "", "rnet_rb: host mod set accepted:\nmods: a b\n"},
      {"cannot honour it", RefusingCheck, "mods: a b", 1, "mod X is missing",
       "rnet_rb: MOD SET NOT AGREED — mod X is missing. Your settings have been changed to match the host — start the "
       "game again to join. Host wants:\nmods: a b. The match cannot start: "},
      {"agrees to a set of control bytes", AgreeingCheck, "mods: a\x1b[2J\nb\x07\xc2\x9b\xff", 0, "",
       "rnet_rb: host mod set accepted:\nmods: a?[2J\nb???\n"},
      {"cannot honour a set of control bytes", RefusingCheck, "mods: \x1b]0;x\x07" "a\xe2\x82", 1, "mod X is missing",
       "Host wants:\nmods: ?]0;x?a??. The match cannot start: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(1, nullptr, [&](RNetRbDriver *d) { rnet_rb_driver_set_modset(d, "mods: a", c.check, Adopted); });
    ASSERT_EQ(rig.started, 1);
    rig.Step();
    rig.PeerModset(c.set);
    uint8_t status = 9;
    std::string text;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakeModsetAck(&status, &text); }, 100)) << rig.eng.log;
    EXPECT_EQ(status, c.ack);
    EXPECT_EQ(text, c.ack_text);
    EXPECT_TRUE(rig.eng.Logged(c.line)) << rig.eng.log;
    // A repeated MODSET is answered from what was settled.
    rig.PeerModset(c.set);
    ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakeModsetAck(&status, &text); }, 100)) << rig.eng.log;
    EXPECT_EQ(status, c.ack);
    EXPECT_EQ(text, c.ack ? "cannot honour the host's set" : "");
    if (c.ack) {
      EXPECT_STREQ(rnet_rb_driver_refusal(rig.d), "mod_set_not_agreed");
      EXPECT_EQ(rig.sim(), 0u);
    } else {
      EXPECT_TRUE(rig.RunTo(10)) << rig.eng.log;
    }
  }
}

// A match resumed after a resynchronisation agreed its mod set before it:
// neither side sends or waits for it again, however long the other's
// answer would take.
TEST(RnetRbDriverChecks, AMatchResumedAfterAResyncDoesNotAgreeItsModSetAgain) {
  for (int local : {0, 1}) {
    SCOPED_TRACE(local ? "guest" : "host");
    Rig rig(local, nullptr, [](RNetRbDriver *d) { rnet_rb_driver_set_modset(d, "mods: none", AgreeingCheck, nullptr); });
    ASSERT_EQ(rig.started, 1);
    rnet_rb_driver_resume_at(rig.d, 369);
    rig.step_ms = 300;
    EXPECT_TRUE(rig.RunTo(400)) << rnet_rb_driver_stall_tag(rig.d) << "\n" << rig.eng.log;
    EXPECT_EQ(rnet_rb_driver_refusal(rig.d), nullptr) << rig.eng.log;
    std::string text;
    uint8_t status = 0;
    EXPECT_FALSE(rig.PeerTakeModset(&text)) << text;
    EXPECT_FALSE(rig.PeerTakeModsetAck(&status, &text)) << text;
  }
}

TEST(RnetRbDriverChecks, TheHostPublishesItsModSetAndCountsTheAnswers) {
  struct Case {
    const char *what;
    bool answer;
    uint8_t status;
    const char *text;
    const char *line;
    const char *refusal;
  } cases[] = {
      {"confirmed", true, 0, "", "rnet_rb: peer confirmed the mod set (seat 1)\n", nullptr},
      {"disagreed", true, 1, "", "rnet_rb: MOD SET NOT AGREED — peer (seat 1) reports: (no reason given). ",
       "mod_set_not_agreed"},
      {"disagreed in control bytes", true, 1, "\x1b]0;x\x07 gone\xc2\x85\xc0",
       "rnet_rb: MOD SET NOT AGREED — peer (seat 1) reports: ?]0;x? gone??. ", "mod_set_not_agreed"},
      {"never answered", false, 0, "",
       "rnet_rb: MOD SET NOT AGREED — the peer never confirmed it (seats 0 of 2 answered; an older build cannot "
       "answer). ",
       "mod_set_not_agreed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(0, nullptr, [](RNetRbDriver *d) { rnet_rb_driver_set_modset(d, "mods: a", AgreeingCheck, nullptr); });
    ASSERT_EQ(rig.started, 1);
    std::string text;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakeModset(&text); }, 100)) << rig.eng.log;
    EXPECT_EQ(text, "mods: a");
    if (c.answer) rig.PeerModsetAck(c.status, c.text);
    rig.StepUntil([&] { return rig.eng.Logged(c.line); }, 400);
    EXPECT_TRUE(rig.eng.Logged(c.line)) << rig.eng.log;
    if (c.refusal) {
      EXPECT_STREQ(rnet_rb_driver_refusal(rig.d), c.refusal);
      EXPECT_EQ(rig.sim(), 0u);
    } else {
      EXPECT_TRUE(rig.RunTo(10)) << rig.eng.log;
    }
  }
}

// MODSET carries at most 1,023 bytes: a longer set is refused at once, with
// a reason that says so, and never sent cut short.
TEST(RnetRbDriverChecks, AModSetTooLongToCarryIsRefusedWithItsReason) {
  static const std::string kLong(1100, 'm');
  for (int seat : {0, 1}) {
    SCOPED_TRACE(seat ? "guest" : "host");
    Rig rig(seat, nullptr, [](RNetRbDriver *d) { rnet_rb_driver_set_modset(d, kLong.c_str(), AgreeingCheck, nullptr); });
    ASSERT_EQ(rig.started, 1);
    rig.StepUntil([&] { return rnet_rb_driver_refusal(rig.d) != nullptr; }, 50);
    EXPECT_STREQ(rnet_rb_driver_refusal(rig.d), "mod_set_not_agreed");
    EXPECT_TRUE(rig.eng.Logged("MOD SET NOT AGREED — the mod set is 1024 bytes or more, and a rollback match carries "
                               "at most 1023"))
        << rig.eng.log;
    std::string text;
    EXPECT_FALSE(rig.PeerTakeModset(&text)) << "nothing sent cut short";
  }
}

// Only a seat of the match speaks for itself: a digest relayed under
// another slot (a spectator's) is not the peer's, even with one peer.
TEST(RnetRbDriverMessages, ADigestOfAnotherSlotIsNotTheSeats) {
  for (uint8_t slot : {1, 5, 200}) {
    SCOPED_TRACE(slot);
    Rig rig;
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.RunTo(20));
    rig.RelayedFrameCommit(slot, 1, 0xDEADBEEF);
    rig.StepUntil([&] { return rig.eng.Logged("RB chain repair"); }, 100);
    EXPECT_EQ(rig.eng.Logged("RB chain repair tick=1 "), slot == 1) << rig.eng.log;
  }
}

// A peer's resolved-through claim moves nothing past the digests it shares
// with this machine: a claim far ahead leaves the misprediction checks on.
TEST(RnetRbDriverMessages, AResolvedClaimIsBoundedByTheSharedDigests) {
  ScopedEnv force("RNET_RB_FORCE_MISPREDICT", "10");
  Rig rig;
  ASSERT_EQ(rig.started, 1);
  ASSERT_TRUE(rig.RunTo(20));
  rig.PeerResolved(0x7FFFFFF0u);
  for (int i = 0; i < 30; i++) rig.Step();
  EXPECT_LE(rnet_rb_driver_confirmed_through(rig.d), rig.sim());
  const uint32_t before = rnet_rb_driver_episode_count(rig.d);
  ASSERT_TRUE(rig.RunTo(rig.sim() + 60)) << rig.eng.log;
  EXPECT_GT(rnet_rb_driver_episode_count(rig.d), before) << "forced mispredictions are still found\n" << rig.eng.log;
}

TEST(RnetRbDriverChecks, IdentityIsExchangedAndADifferentContentRefuses) {
  struct Case {
    const char *what;
    uint32_t peer_content;
    const char *force;  // RNET_RB_FORCE_MOD_MISMATCH
    const char *refusal;
  } cases[] = {
      {"equal", 0x22, "0", nullptr},
      {"the peer's content differs", 0x23, "0", "mod_set_mismatch"},
      {"ours is sent flipped", 0x22, "1", "mod_set_mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("RNET_RB_FORCE_MOD_MISMATCH", c.force);
    Rig rig(0, nullptr, [](RNetRbDriver *d) { rnet_rb_driver_set_identity(d, 0x11, 0x22); });
    ASSERT_EQ(rig.started, 1);
    rig.Step();
    bool sent = false;
    for (const SyncMsg &m : rig.PeerSyncs())
      if (m.kind == 4) {
        sent = true;
        EXPECT_EQ(m.mismatch, 0x11u);
        EXPECT_EQ(m.load == 0x22u, c.force[0] == '0') << std::hex << m.load;
        EXPECT_EQ(m.target, 1u) << "holds only its own";
        EXPECT_EQ(m.seat, 0);
      }
    EXPECT_TRUE(sent);
    for (int i = 0; i < 2; i++) rig.PeerSync(0, 0x11, c.peer_content, 3, 1, 4);
    rig.Step();
    rig.Step();
    if (c.refusal) {
      EXPECT_STREQ(rnet_rb_driver_refusal(rig.d), c.refusal) << rig.eng.log;
      EXPECT_TRUE(rig.eng.Logged("rnet_rb: MOD SETS DIFFER ours=")) << rig.eng.log;
      EXPECT_EQ(rig.eng.returns, 1);
      EXPECT_FALSE(rig.RunTo(3, 100));
    } else {
      EXPECT_EQ(CountOf(rig.eng.log, "rnet_rb: peer identity matches (seat 1: build=00000011 content=00000022)\n"), 1u)
          << rig.eng.log;
      EXPECT_TRUE(rig.RunTo(10)) << rig.eng.log;
    }
  }
}

TEST(RnetRbDriverChecks, TickOneWaitsForTheBootDigest) {
  struct Case {
    const char *what;
    uint32_t flip;
    const char *allow;
    const char *line;
    bool plays, desync;
  } cases[] = {
      {"agreed", 0, "0", "rnet_rb: RB boot digest agreed (", true, false},
      {"forked", 1, "0", "rnet_rb: RB DESYNC — the peers' states after tick 0 differ;", true, true},
      {"forked but allowed", 1, "1",
       "rnet_rb:   RNET_RB_ALLOW_BOOT_FORK=1 — continuing anyway; every episode will fork at its baseline\n", true,
       false},
      {"never sent", 0, "0", "rnet_rb: RB match refused (boot_digest_missing) at sim=1 — ", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("RNET_RB_ALLOW_BOOT_FORK", c.allow);
    Rig rig;
    ASSERT_EQ(rig.started, 1);
    rig.peer_boot = false;
    ASSERT_TRUE(rig.RunTo(1));
    for (int i = 0; i < 20; i++) rig.Step();
    EXPECT_EQ(rig.sim(), 1u) << "tick 1 waits for the peer's tick 0";
    EXPECT_STREQ(rnet_rb_driver_stall_tag(rig.d), "boot_digest_wait");
    if (c.plays) rig.PeerFrameCommit(0, rig.eng.ran[0] ^ c.flip);
    rig.StepUntil([&] { return rig.eng.Logged(c.line); }, 400);
    EXPECT_TRUE(rig.eng.Logged(c.line)) << rig.eng.log;
    EXPECT_EQ(rig.RunTo(10, 400), c.plays) << rig.eng.log;
    EXPECT_EQ(rig.eng.returns, c.plays ? 0 : 1);
    EXPECT_EQ(rnet_rb_driver_take_desync(rig.d, nullptr, 0), c.desync ? 1 : 0);
    EXPECT_FALSE(rig.eng.Logged("UNVERIFIED")) << rig.eng.log;
  }
}

// With three seats, seat 1 opens an episode that this seat (0) and seat 2
// follow; their baselines and POST digests are ours with a flip of their
// own. More than half of the seats agreeing commits, and the seat that
// stands alone is named; where ours stands alone, the desync is this
// seat's; without a majority the first seat apart is named; a POST whose
// spare word disowns the rows of its seat replayed here drops the episode
// without a desync, naming that seat.
TEST(RnetRbDriverThreeSeats, TheSeatWhoseDigestsStandAloneIsNamedAndTheOthersGoOn) {
  struct Case {
    const char *what;
    uint32_t base_flip[3], post_flip[3];
    uint32_t claim2;  // seat 2's spare word: 0 none, 1 its real rows, else this value
    bool commits;
    int desync_seat;  // -1: none
    const char *line;
  } cases[] = {
      {"seat 2 stands alone", {0, 0, 4}, {0, 0, 4}, 1, true, -1,
       "RB POST of seat 2 differs at tick 38 (local="},
      {"seat 2's baseline alone", {0, 0, 4}, {0, 0, 0}, 1, true, -1,
       "RB BASELINE of seat 2 differs at tick 30 (local="},
      {"this seat stands alone", {0, 0, 0}, {0, 8, 8}, 1, false, 0,
       "this seat's state after the replay to tick 38 differs from the other seats'"},
      {"no majority", {0, 0, 0}, {0, 8, 4}, 1, false, 1, "the states after the replay to tick 38 differ from seat 1's"},
      {"seat 2 disowns the rows of it replayed here", {0, 0, 0}, {0, 8, 8}, 0x1234567, false, -1,
       "RB abort epoch=9 load=30 target=38 class=1 — the rows of seat 2 replayed here are not the rows seat 2 "
       "replayed (ours="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(0, nullptr, nullptr, 3);
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.RunTo(40)) << rig.eng.log;
    rig.PeerSync(9, 32, 30, 38, 1, 1, 0, 1);  // seat 1's epoch 9
    for (int seat : {1, 2}) rig.PeerSeal(9, 30, 38, seat);
    const uint32_t base = rig.eng.snaps.at(30);
    for (int seat : {1, 2}) rig.PeerBaseline(9, 30, base ^ c.base_flip[seat], seat);
    uint32_t tick = 0, digest = 0, rows = 0;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest, &rows); })) << rig.eng.log;
    EXPECT_NE(rows, 0u) << "the POST carries this seat's rows";
    // Seat 2's rows as it replayed them: its pads, the same here.
    uint32_t own2 = 2166136261u;
    for (uint32_t t = 30; t <= 38; t++) {
      const uint16_t pad = rig.PeerPad(t, 2);
      for (uint8_t b : {(uint8_t)pad, (uint8_t)(pad >> 8), (uint8_t)0, (uint8_t)0, (uint8_t)0, (uint8_t)0, (uint8_t)0})
        own2 = (own2 ^ b) * 16777619u;
    }
    rig.PeerPost(9, 38, digest ^ c.post_flip[1], 1);
    rig.PeerPost(9, 38, digest ^ c.post_flip[2], 2, c.claim2 == 1 ? own2 : c.claim2);
    ASSERT_TRUE(rig.StepUntil([&] { return !rnet_rb_driver_episode_active(rig.d) || rig.eng.Logged("RB committed"); }))
        << rig.eng.log;
    EXPECT_EQ(rig.eng.Logged("RB committed epoch=9 span=30..38"), c.commits) << rig.eng.log;
    EXPECT_TRUE(rig.eng.Logged(c.line)) << rig.eng.log;
    EXPECT_FALSE(rig.eng.Logged("RB BASELINE FORK")) << rig.eng.log;
    EXPECT_FALSE(rig.eng.Logged("RB abort epoch=9 load=30 target=38 class=2")) << rig.eng.log;
    EXPECT_EQ(rnet_rb_driver_take_desync(rig.d, nullptr, 0), c.desync_seat >= 0 ? 1 : 0) << rig.eng.log;
    EXPECT_EQ(rnet_rb_driver_desync_seat(rig.d), c.desync_seat);
  }
}

// A seat's rows of an episode are taken once: a second set with other
// buttons, sent after its honest rows or before them, is refused, counted
// and its seat named, and the replay runs the rows the seat played, as
// without it.
TEST(RnetRbDriverEpisodes, ASecondSetOfASeatsRowsIsRefusedAndNamed) {
  struct Case {
    const char *what;
    std::vector<uint16_t> sets;  // the flips of the sets the peer sends, in order
    bool named;
  } cases[] = {
      {"its rows alone", {0}, false},
      {"its rows, then others", {0, 0x0FFF}, true},
      {"other rows, then its own", {0x0ABC, 0}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.RunTo(40));
    rig.PeerSync(9, 32, 30, 38, 1, 1);
    for (uint16_t flip : c.sets) rig.PeerSeal(9, 30, 38, -1, flip);
    uint32_t tick = 0, digest = 0;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest); })) << rig.eng.log;
    for (uint32_t t = 30; t <= 38; t++)
      EXPECT_EQ(rig.eng.replayed[t], rig.PeerPad(t)) << "the replay ran the seat's own row of tick " << t;
    EXPECT_EQ(rig.eng.Logged("RB SEAL_ROWS epoch=9 from seat 1: 9 row(s) refused — they differ from its rows held "
                             "already (seat 1 sent two sets)\n"),
              c.named)
        << rig.eng.log;
  }
}

// Digest chains with three seats: one seat's digest that the other two do
// not share is that seat's own (named once well behind; repairs are tried,
// but it is no desync here); where both others hold the same other digest,
// this seat repairs its own chain and, when that fails, the desync is its
// own.
TEST(RnetRbDriverThreeSeats, AChainApartFromTheOthersIsTheOddSeatsOwn) {
  ScopedEnv timeout("RNET_RB_EPISODE_TIMEOUT_MS", "500");
  for (bool ours_alone : {false, true}) {
    SCOPED_TRACE(ours_alone ? "this seat's digest stands alone" : "seat 2's does");
    Rig rig(0, nullptr, nullptr, 3);
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.RunTo(20));
    for (uint32_t t = 1; t < 20; t++) {
      const uint32_t wrong = t >= 5 ? 0xDEADBEEF : rig.eng.ran[t];
      rig.PeerFrameCommit(t, ours_alone ? wrong : rig.eng.ran[t], 1);
      rig.PeerFrameCommit(t, wrong, 2);
    }
    if (!ours_alone) {
      ASSERT_TRUE(rig.RunTo(160)) << rig.eng.log;
      EXPECT_TRUE(rig.eng.Logged("RB digest of seat 2 differs at tick 5 (local=")) << rig.eng.log;
      EXPECT_TRUE(rig.eng.Logged("so seat 2's state is its own\n")) << rig.eng.log;
      EXPECT_EQ(rnet_rb_driver_take_desync(rig.d, nullptr, 0), 0) << rig.eng.log;
      continue;
    }
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB chain repair tick=5 "); })) << rig.eng.log;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB DESYNC"); }, 6000)) << rig.eng.log;
    char why[160] = "";
    EXPECT_EQ(rnet_rb_driver_take_desync(rig.d, why, sizeof(why)), 1);
    EXPECT_STREQ(why, ("this seat's digest chain differs from the other seats' at tick 5 (local=" +
                       [&] {
                         char hex[9];
                         snprintf(hex, sizeof(hex), "%08x", rig.eng.ran[5]);
                         return std::string(hex);
                       }() + ")")
                          .c_str());
    EXPECT_EQ(rnet_rb_driver_desync_seat(rig.d), 0);
  }
}

// A guest's desync report names the seat it found at fault: the host takes
// that seat when it named it too (here for a second set of rows), else the
// reporter.
TEST(RnetRbDriverThreeSeats, AReportNamesItsSeatWhenTheHostNamedItToo) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "the host named seat 2 too" : "the host never named seat 2");
    Rig rig(0, nullptr, nullptr, 3);
    ASSERT_EQ(rig.started, 1);
    ASSERT_TRUE(rig.RunTo(40)) << rig.eng.log;
    rig.PeerSync(9, 32, 30, 38, 1, 1, 0, 1);  // seat 1's epoch 9
    for (int seat : {1, 2}) rig.PeerSeal(9, 30, 38, seat);
    if (named) rig.PeerSeal(9, 30, 38, 2, 0x0FFF);
    uint32_t tick = 0, digest = 0;
    ASSERT_TRUE(rig.StepUntil([&] { return rig.PeerTakePost(9, &tick, &digest); })) << rig.eng.log;
    EXPECT_EQ(rig.eng.Logged("RB SEAL_ROWS epoch=9 from seat 2: "), named) << rig.eng.log;
    rig.PeerSync(0, 0, 77, 3, 1, 9, 0, 1);  // seat 1 reports a desync at its tick 77, owed to seat 2
    ASSERT_TRUE(rig.StepUntil([&] { return rig.eng.Logged("RB DESYNC"); })) << rig.eng.log;
    char why[160] = "";
    EXPECT_EQ(rnet_rb_driver_take_desync(rig.d, why, sizeof(why)), 1);
    EXPECT_STREQ(why, named ? "seat 1 found a desync at its tick 77, owed to seat 2"
                            : "seat 1 found a desync at its tick 77");
    EXPECT_EQ(rnet_rb_driver_desync_seat(rig.d), named ? 2 : 1);
  }
}

TEST(RnetRbDriverThreeSeats, ThreeProcessesRepairForcedMispredictionsAndAgree) {
  if (const char *v = getenv("RB_THREE_SEAT")) {
    int seat = 0;
    unsigned port = 0;
    char path[512] = "";
    ASSERT_EQ(sscanf(v, "%d:%u:%511s", &seat, &port, path), 3);
    setenv("RB_THREE_SEAT_OUT", path, 1);
    ThreeSeatPeer(seat, (uint16_t)port);
    return;
  }
  const uint16_t hub = netplay_test::FreeLoopbackPorts(1)[0];
  hostenv::TempDir dir;
  pid_t pids[3];
  for (int seat = 0; seat < 3; seat++)
    pids[seat] = freshprocess::StartFreshProcess(
        "RB_THREE_SEAT", std::to_string(seat) + ":" + std::to_string(hub) + ":" + (dir / ("states" + std::to_string(seat))),
        dir / ("seat" + std::to_string(seat) + ".txt"));
  for (int seat = 0; seat < 3; seat++) {
    SCOPED_TRACE(seat);
    ASSERT_GT(pids[seat], 0);
    int status = -1;
    waitpid(pids[seat], &status, 0);
    const std::string out = hostenv::ReadFile(dir / ("seat" + std::to_string(seat) + ".txt"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
        << out;
  }
  // Every tick that all three confirmed ended on the same state everywhere.
  std::map<uint32_t, uint32_t> states[3];
  uint32_t confirmed = UINT32_MAX;
  for (int seat = 0; seat < 3; seat++) {
    std::istringstream in(hostenv::ReadFile(dir / ("states" + std::to_string(seat))));
    uint32_t c = 0, tick = 0;
    std::string state;
    ASSERT_TRUE(in >> c);
    confirmed = std::min(confirmed, c);
    while (in >> tick >> state) states[seat][tick] = (uint32_t)std::stoul(state, nullptr, 16);
  }
  EXPECT_GE(confirmed, 300u);
  int compared = 0;
  for (uint32_t tick = 0; tick <= confirmed && tick < UINT32_MAX; tick++) {
    if (!states[0].count(tick)) continue;
    compared++;
    EXPECT_EQ(states[0][tick], states[1][tick]) << "tick " << tick;
    EXPECT_EQ(states[0][tick], states[2][tick]) << "tick " << tick;
  }
  EXPECT_GE(compared, 300);
}

}  // namespace
