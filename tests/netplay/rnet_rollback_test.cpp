// The rollback core: creation and its clamps, sealing a span from the
// host's rows, peers' seal rows and their refusals, phases and the
// resolved-through watermark, the light-tip rule and the event queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "netplay/rnet_rollback.h"

namespace {

// A host whose rows come from a table; a seat and tick without an entry
// give no row.
struct FakeHost {
  // Looked up on each call, so erasing an entry after creation opens a gap the next time the core
  // asks for that tick.
  std::map<std::pair<int, uint32_t>, RNetInputRow> rows;
  int asks = 0;

  // The fields not set here stay zero. Some cases pass a tick that doesn't match the row's place,
  // such as 999 or 0, to show that the core goes by position in the span.
  static RNetInputRow Row(uint32_t tick, uint16_t buttons, bool invented = false) {
    RNetInputRow r = {};
    r.tick = tick;
    r.buttons = buttons;
    r.present = 1;
    r.invented = invented ? 1 : 0;
    return r;
  }
  // Real rows of every seat below slots for ticks from..to.
  void Fill(int slots, uint32_t from, uint32_t to) {
    // The buttons carry the seat in the high byte and the low byte of the tick, so a row read back
    // shows where it came from: seat 1 at tick 163 gives 0x100 + 0xA3 = 0x1A3.
    for (int s = 0; s < slots; s++)
      for (uint32_t t = from; t <= to; t++) rows[{s, t}] = Row(t, (uint16_t)(0x100 * s + (t & 0xFF)));
  }
  // The returned table points back at this object, so the host has to outlive the core built from
  // it and stay at the same address. Loading and advancing report success without doing anything,
  // because these cases look only at the core's own bookkeeping.
  RNetRbCoreHost Table() {
    RNetRbCoreHost h = {};
    h.user = this;
    h.vt_load_state = [](void *, uint32_t) { return 1; };
    h.vt_advance_sim = [](void *, uint32_t) { return 1; };
    // A missing entry returns false and leaves out untouched; this is how a case tells the core
    // that a seat has no row for a tick.
    h.vt_get_input_row = [](void *user, int seat, uint32_t tick, RNetInputRow *out) {
      FakeHost *self = static_cast<FakeHost *>(user);
      self->asks++;
      auto it = self->rows.find({seat, tick});
      if (it == self->rows.end()) return false;
      *out = it->second;
      return true;
    };
    return h;
  }
};

// Everything else stays zero, so creation picks its own values for the mask, runway and slack
// unless a case sets them.
RNetRbCoreConfig Config(uint32_t local, uint32_t slots) {
  RNetRbCoreConfig c = {};
  c.local_seat = local;
  c.slot_count = slots;
  return c;
}

using Core = std::unique_ptr<RNetRollback, void (*)(RNetRollback *)>;
// A refused creation gives an empty pointer, which unique_ptr doesn't pass to the deleter, so a
// case can simply compare the result with nullptr.
Core Make(const RNetRbCoreConfig &c, FakeHost *host) {
  RNetRbCoreHost h = host->Table();
  return Core(rnet_rb_create(&c, &h), rnet_rb_destroy);
}

// The load tick equals the mismatch tick and follower stays 0, which makes this a leader's
// episode; a case that needs a follower sets the flag itself.
RNetRbEpisode Episode(uint32_t epoch, uint32_t load, uint32_t target) {
  RNetRbEpisode e = {};
  e.epoch = epoch;
  e.mismatch_tick = load;
  e.load_tick = load;
  e.target_tick = target;
  e.corrected_seat = 1;
  e.initiator = 1;
  return e;
}

// A two-seat core in seat 0 with load..target sealed for epoch 9.
struct Sealed {
  // Declared before the core so that it is destroyed after it: the core's callbacks hold a pointer
  // to this member. For the same reason a Sealed must not be moved.
  FakeHost host;
  // The deleter is a plain function pointer, so unique_ptr has no default constructor here and
  // needs it named.
  Core core{nullptr, rnet_rb_destroy};
  Sealed(uint32_t load, uint32_t target, int slots = 2) {
    // Rows run 70 ticks past the target, more than the 64 a span can hold. An extension or an
    // overlong seal therefore finds its rows, and a refusal comes from the length and not from a
    // gap.
    host.Fill(slots, load, target + 70);
    core = Make(Config(0, (uint32_t)slots), &host);
    RNetRbEpisode e = Episode(9, load, target);
    // Beginning an episode drops any sealed rows, so it has to come before the seal.
    rnet_rb_begin_episode(core.get(), &e);
    rnet_rb_seal_inputs(core.get(), load, target);
  }
  RNetRollback *rb() const { return core.get(); }
};

TEST(RnetRollbackCore, Behaviours) {
  struct Case {
    const char *name;
    // The ASSERT macros return from the enclosing function, which must be void. Inside a lambda
    // they end only that case, and the later ones still run.
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a local seat equal to the slot count makes an observer; one above it fails creation",
       [] {
         FakeHost host;
         Core observer = Make(Config(2, 2), &host);
         ASSERT_NE(observer, nullptr);
         EXPECT_TRUE(rnet_rb_is_observer(observer.get()));
         EXPECT_EQ(rnet_rb_expected_peer_mask(observer.get()), 0x3u) << "an observer expects every seat";
         EXPECT_EQ(Make(Config(3, 2), &host), nullptr);
         Core player = Make(Config(1, 3), &host);
         EXPECT_FALSE(rnet_rb_is_observer(player.get()));
         // Three slots give 0b111; taking out the local seat 1 leaves 0b101.
         EXPECT_EQ(rnet_rb_expected_peer_mask(player.get()), 0x5u);
       }},
      {"sealing 64 ticks succeeds and 65 leaves the core unsealed",
       [] {
         // Both ends count: 163 - 100 + 1 = 64 ticks, exactly the capacity.
         Sealed s(100, 163);
         EXPECT_TRUE(rnet_rb_inputs_sealed(s.rb()));
         EXPECT_EQ(rnet_rb_get_seal_span(s.rb()), 64u);
         RNetInputRow row;
         ASSERT_TRUE(rnet_rb_get_sealed_frame(s.rb(), 1, 163, &row));
         EXPECT_EQ(row.tick, 163u);
         EXPECT_EQ(row.buttons, 0x100 + 163);
         EXPECT_TRUE(rnet_rb_peer_seal_rows_complete(s.rb(), 1)) << "all 64 mask bits set count as complete";
         // One tick more than fits. The failed seal also throws away the span sealed before it, so
         // tick 120, readable until now, gives no row below.
         rnet_rb_seal_inputs(s.rb(), 100, 164);
         EXPECT_FALSE(rnet_rb_inputs_sealed(s.rb()));
         EXPECT_EQ(rnet_rb_get_seal_span(s.rb()), 0u);
         EXPECT_FALSE(rnet_rb_get_sealed_frame(s.rb(), 1, 120, &row));
         rnet_rb_seal_inputs(s.rb(), 100, 99);
         EXPECT_FALSE(rnet_rb_inputs_sealed(s.rb())) << "a target before the load";
       }},
      {"no peer's row, real or invented, replaces a row of the local seat",
       [] {
         Sealed s(10, 13);
         for (bool invented : {true, false}) {
           RNetInputRow in[4];
           for (uint32_t i = 0; i < 4; i++) in[i] = FakeHost::Row(999, 0xBEEF, invented);
           EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 13, 0, 0, in, 4)) << invented;
           for (uint32_t tick = 10; tick <= 13; tick++) {
             RNetInputRow row;
             ASSERT_TRUE(rnet_rb_get_sealed_frame(s.rb(), 0, tick, &row));
             // Seat 0 adds nothing in the high byte, so its buttons are just the tick.
             EXPECT_EQ(row.buttons, tick) << "the real local row stays at tick " << tick;
             EXPECT_EQ(row.invented, 0);
           }
         }
       }},
      {"a peer's invented row never overwrites its seat's real row but still sets the seat's mask bit",
       [] {
         Sealed s(10, 13);
         RNetInputRow in[4];
         for (uint32_t i = 0; i < 4; i++) in[i] = FakeHost::Row(999, 0xBEEF, true);
         // True means the message was accepted, not that its rows were stored: here all four are
         // passed over in favour of the real ones.
         ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 13, 1, 0, in, 4));
         RNetInputRow row;
         ASSERT_TRUE(rnet_rb_get_sealed_frame(s.rb(), 1, 11, &row));
         EXPECT_EQ(row.buttons, 0x100 + 11) << "the real row stays";
         EXPECT_EQ(row.invented, 0);
         EXPECT_TRUE(rnet_rb_peer_seal_rows_complete(s.rb(), 1));
         // The peer seat's row is missing here: an invented row fills it.
         s.host.rows.erase({1, 12});
         // Rows are read from the host while sealing, so the erased entry shows as a gap only
         // after sealing again.
         rnet_rb_seal_inputs(s.rb(), 10, 13);
         EXPECT_FALSE(rnet_rb_seat_row_authoritative(s.rb(), 1, 12));
         // First index 2 counts from the base, 10 + 2 = tick 12, so in[0] lands in the gap.
         ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 13, 1, 2, in, 1));
         ASSERT_TRUE(rnet_rb_get_sealed_frame(s.rb(), 1, 12, &row));
         EXPECT_EQ(row.buttons, 0xBEEF);
         EXPECT_EQ(row.tick, 12u) << "the tick is the row's place in the span";
         // An invented row counts as authoritative once the seat's own peer has sent it.
         EXPECT_TRUE(rnet_rb_seat_row_authoritative(s.rb(), 1, 12));
       }},
      {"a seat's real row is taken once: a second, different real row is refused and counted",
       [] {
         Sealed s(10, 13);
         // Ticks 12 and 13 become gaps while 10 and 11 keep their real rows, so one message meets
         // both kinds.
         s.host.rows.erase({1, 12});
         s.host.rows.erase({1, 13});
         rnet_rb_seal_inputs(s.rb(), 10, 13);
         const uint32_t before = rnet_rb_seal_rows_digest(s.rb(), 1);
         RNetInputRow first[4], second[4];
         for (uint32_t i = 0; i < 4; i++) {
           first[i] = FakeHost::Row(0, (uint16_t)(0x100 + 10 + i));  // the rows held for ticks 10 and 11
           second[i] = FakeHost::Row(0, 0x0FFF);
         }
         // Rows 2 and 3 fall on the gaps, so their values are free to choose; they become the
         // seat's real rows for ticks 12 and 13.
         first[2].buttons = 0x21;
         first[3].buttons = 0x22;
         ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 13, 1, 0, first, 4));
         EXPECT_EQ(rnet_rb_seal_conflicts(s.rb(), 1), 0u) << "equal rows and rows that fill a gap";
         const uint32_t taken = rnet_rb_seal_rows_digest(s.rb(), 1);
         EXPECT_NE(taken, before);
         // Conflicting rows don't make the call fail. A caller learns of them only from the
         // conflict count.
         ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 13, 1, 0, second, 4));
         EXPECT_EQ(rnet_rb_seal_conflicts(s.rb(), 1), 4u) << "every row of the second set differs";
         EXPECT_EQ(rnet_rb_seal_rows_digest(s.rb(), 1), taken) << "the rows taken first stay";
         for (uint32_t tick = 10; tick <= 13; tick++) {
           RNetInputRow row;
           ASSERT_TRUE(rnet_rb_get_sealed_frame(s.rb(), 1, tick, &row));
           EXPECT_EQ(row.buttons, first[tick - 10].buttons) << tick;
         }
         EXPECT_TRUE(rnet_rb_peer_seal_rows_complete(s.rb(), 1));
         ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 13, 1, 0, first, 4));
         EXPECT_EQ(rnet_rb_seal_conflicts(s.rb(), 1), 4u) << "the same rows again are no conflict";
         EXPECT_EQ(rnet_rb_seal_conflicts(s.rb(), 0), 0u);
         // A sealed seat has a nonzero digest here, which sets it apart from the 0 read after the
         // next episode begins.
         EXPECT_NE(rnet_rb_seal_rows_digest(s.rb(), 0), 0u);
         RNetRbEpisode next = Episode(17, 10, 13);
         rnet_rb_begin_episode(s.rb(), &next);
         EXPECT_EQ(rnet_rb_seal_conflicts(s.rb(), 1), 0u) << "counted per episode";
         EXPECT_EQ(rnet_rb_seal_rows_digest(s.rb(), 1), 0u) << "unsealed";
       }},
      {"seal rows for another epoch, another base or an older target are refused",
       [] {
         Sealed s(10, 20);
         RNetInputRow in = FakeHost::Row(0, 1);
         EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(s.rb(), 8, 10, 20, 1, 0, &in, 1)) << "epoch";
         EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 11, 20, 1, 0, &in, 1)) << "base";
         EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 19, 1, 0, &in, 1)) << "older target";
         EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 20, 8, 0, &in, 1)) << "seat 8";
         EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 20, 1, 0, nullptr, 1)) << "no rows";
         EXPECT_TRUE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 20, 1, 0, &in, 1));
         // A later target is an extension of the span.
         EXPECT_TRUE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 30, 1, 0, &in, 1));
         // Accepting the message moved the target from 20 to 30, so the span is now 30 - 10 + 1 =
         // 21 ticks.
         EXPECT_EQ(rnet_rb_get_target_tick(s.rb()), 30u);
         EXPECT_EQ(rnet_rb_get_seal_span(s.rb()), 21u);
         // 74 - 10 + 1 = 65 ticks; 73 is the last target that fits a base of 10.
         EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 74, 1, 0, &in, 1)) << "beyond the capacity";
       }},
      {"a peer's first index cannot wrap into the span, and a message holds at most 24 rows",
       [] {
         Sealed s(10, 73);
         // Row 0 must be a gap: with a real row there, a wrapped write would be refused as a
         // conflict and go unseen by the checks below.
         s.host.rows.erase({1, 10});
         rnet_rb_seal_inputs(s.rb(), 10, 73);
         RNetInputRow in[25];
         for (RNetInputRow &r : in) r = FakeHost::Row(0, 0x77);
         // In 32 bits 0xFFFFFFF0 + 16 wraps to 0, so rows 16 to 23 of this message would land on
         // rows 0 to 7 of the span. The call still succeeds and skips them as out of range.
         EXPECT_TRUE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 73, 1, 0xFFFFFFF0u, in, 24));
         RNetInputRow row;
         EXPECT_FALSE(rnet_rb_get_sealed_frame(s.rb(), 1, 10, &row)) << "row 0 untouched";
         EXPECT_FALSE(rnet_rb_peer_seal_rows_complete(s.rb(), 1));
         // A count over 24 refuses the whole message; it isn't cut down to the first 24 rows.
         EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 73, 1, 0, in, 25));
         EXPECT_FALSE(rnet_rb_get_sealed_frame(s.rb(), 1, 10, &row));
         // Only rows 60 to 63 lie in the 64-row span; the other twenty are ignored.
         EXPECT_TRUE(rnet_rb_apply_peer_seal_rows(s.rb(), 9, 10, 73, 1, 60, in, 24)) << "rows past the span";
         int count = -1;
         RNetInputRow out[24];
         ASSERT_TRUE(rnet_rb_export_seal_rows_chunk(s.rb(), 1, 60, 24, out, &count));
         EXPECT_EQ(count, 4);
         // A start beyond the span is no error: the export succeeds with a count of 0.
         ASSERT_TRUE(rnet_rb_export_seal_rows_chunk(s.rb(), 1, 0xFFFFFFFFu, 24, out, &count));
         EXPECT_EQ(count, 0);
       }},
      {"extending the target is refused in phases 0, 6 and 7 and allowed in 1 to 5",
       [] {
         Sealed s(10, 20);
         for (int phase = 0; phase <= 7; phase++) {
           rnet_rb_set_phase(s.rb(), phase);
           const bool allowed = phase >= 1 && phase <= 5;
           EXPECT_EQ(rnet_rb_can_extend_target(s.rb(), 25), allowed) << "phase " << phase;
           // The target is already 20, so the span can't grow in this loop and only the phase
           // decides the result.
           EXPECT_EQ(rnet_rb_extend_target(s.rb(), 20), allowed) << "phase " << phase;
         }
         // The loop above ends in phase 7, where extending is refused.
         rnet_rb_set_phase(s.rb(), 4);
         ASSERT_TRUE(rnet_rb_extend_target(s.rb(), 25));
         EXPECT_EQ(rnet_rb_get_phase(s.rb()), 3) << "verifying goes back to replaying";
         RNetInputRow row;
         ASSERT_TRUE(rnet_rb_get_sealed_frame(s.rb(), 1, 25, &row));
         EXPECT_EQ(row.buttons, 0x100 + 25);
         EXPECT_TRUE(rnet_rb_can_extend_target(s.rb(), 73));
         EXPECT_FALSE(rnet_rb_can_extend_target(s.rb(), 74)) << "beyond base + capacity";
       }},
      {"the eighth event is dropped while seven are pending",
       [] {
         FakeHost host;
         Core core = Make(Config(0, 2), &host);
         for (uint32_t i = 0; i < 8; i++) {
           RNetRbEvent e = {i, 100 + i, 0, 0};
           rnet_rb_enqueue_event(core.get(), &e);
         }
         RNetRbEvent out;
         // Kinds 0 to 6 come out in the order they went in, so a full queue drops the newest event
         // and keeps the older ones.
         for (uint32_t i = 0; i < 7; i++) {
           ASSERT_TRUE(rnet_rb_drain_next_event(core.get(), &out));
           EXPECT_EQ(out.kind, i);
         }
         EXPECT_FALSE(rnet_rb_has_pending_events(core.get()));
         EXPECT_FALSE(rnet_rb_drain_next_event(core.get(), &out));
         RNetRbEvent e = {42, 0, 0, 0};
         rnet_rb_enqueue_event(core.get(), &e);
         ASSERT_TRUE(rnet_rb_drain_next_event(core.get(), &out)) << "the ring wraps";
         EXPECT_EQ(out.kind, 42u);
       }},
      {"resolved-through rises only by convergence and falls only by demotion, and survives a reset",
       [] {
         Sealed s(10, 20);
         // The watermark may lie past the episode's target of 20. Convergence keeps the higher
         // value, so the 40 that follows changes nothing.
         rnet_rb_set_peer_convergence(s.rb(), 50);
         rnet_rb_set_peer_convergence(s.rb(), 40);
         EXPECT_EQ(rnet_rb_resolved_through(s.rb()), 50u);
         // Demotion keeps the lower value: 60 leaves 50 alone, and 5 then pulls it down.
         rnet_rb_demote_resolved_through(s.rb(), 60);
         EXPECT_EQ(rnet_rb_resolved_through(s.rb()), 50u);
         rnet_rb_demote_resolved_through(s.rb(), 5);
         EXPECT_EQ(rnet_rb_resolved_through(s.rb()), 5u);
         rnet_rb_set_phase(s.rb(), 4);
         // Entering the hold marks the episode's target as resolved, lifting the watermark from 5
         // to 20.
         ASSERT_TRUE(rnet_rb_enter_tip_hold(s.rb()));
         EXPECT_EQ(rnet_rb_resolved_through(s.rb()), 20u);
         EXPECT_FALSE(rnet_rb_enter_tip_hold(s.rb())) << "only from phase 4";
         rnet_rb_session_reset(s.rb());
         EXPECT_EQ(rnet_rb_get_phase(s.rb()), 0);
         EXPECT_FALSE(rnet_rb_inputs_sealed(s.rb()));
         EXPECT_EQ(rnet_rb_get_corrected_slot(s.rb()), -1);
         EXPECT_EQ(rnet_rb_resolved_through(s.rb()), 20u);
       }},
      {"creation clamps its settings and the suggested target adds the slack without overflowing",
       [] {
         FakeHost host;
         RNetRbCoreConfig c = Config(0, 0);
         c.tip_runway = 40;
         Core core = Make(c, &host);
         EXPECT_EQ(rnet_rb_get_tip_runway(core.get()), 32u);
         EXPECT_EQ(rnet_rb_get_tip_seal_slack(core.get()), 2) << "0 with a runway becomes 2";
         EXPECT_EQ(rnet_rb_get_light_tip_max_depth(core.get()), 16u);
         EXPECT_EQ(rnet_rb_expected_peer_mask(core.get()), 0x2u) << "slot count 0 is 2";
         EXPECT_EQ(rnet_rb_suggest_target(core.get(), 50, 40), 52u);
         // Adding the slack of 2 would wrap to 0, so the tick comes back without it.
         EXPECT_EQ(rnet_rb_suggest_target(core.get(), 0xFFFFFFFEu, 3), 0xFFFFFFFEu);
         // Since 0 is replaced by 2 when there is a runway, a negative slack is how a
         // configuration asks for none.
         c.tip_seal_slack = -1;
         c.slot_count = 12;
         // Bits 1, 2 and 4 to 8 are set. The slot count of 12 is clamped to 8, seats 0 to 7, so
         // bit 8 is masked off and 0xF6 remains.
         c.expected_peer_mask = 0x1F6;
         Core other = Make(c, &host);
         EXPECT_EQ(rnet_rb_get_tip_seal_slack(other.get()), 0);
         EXPECT_EQ(rnet_rb_expected_peer_mask(other.get()), 0xF6u) << "slots 8, without seat 0";
         RNetRbCoreHost h = host.Table();
         h.vt_get_input_row = nullptr;
         EXPECT_EQ(rnet_rb_create(&c, &h), nullptr) << "a required callback is missing";
       }},
      {"a leader's short span is a light tip; a follower's episode keeps the peer's flags",
       [] {
         FakeHost host;
         Core core = Make(Config(0, 2), &host);
         // The target is 2 ticks past the load, the deepest span still light when nothing has been
         // resolved.
         RNetRbEpisode e = Episode(9, 10, 12);
         rnet_rb_begin_episode(core.get(), &e);
         EXPECT_TRUE(rnet_rb_recommend_light_tip(core.get()));
         EXPECT_EQ(rnet_rb_get_phase(core.get()), 1);
         // The same span again, but a follower doesn't work out the rule for itself: the episode
         // carries no light-tip flag, so the answer is now no.
         e.follower = 1;
         rnet_rb_begin_episode(core.get(), &e);
         EXPECT_FALSE(rnet_rb_recommend_light_tip(core.get()));
         EXPECT_TRUE(rnet_rb_is_from_peer_notify(core.get()));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(RnetRollbackCore, LightTipCandidates) {
  // With resolved at 0 the target may be at most 2 past the load: 12 passes and 13 fails.
  // Otherwise depth is the limit, so from 10 a depth of 16 allows 26 but not 27, and a resolved
  // tick beyond the load, 11 against 10, rules the span out. A target before the load fails as
  // well.
  struct Case {
    uint32_t load, target, resolved, depth;
    bool expected;
  } const cases[] = {
      {10, 12, 0, 16, true},   {10, 13, 0, 16, false}, {10, 9, 0, 16, false},   {10, 26, 10, 16, true},
      {10, 27, 10, 16, false}, {10, 20, 11, 16, false}, {10, 42, 5, 32, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(rnet_rb_is_light_tip_candidate_ex(c.load, c.target, c.resolved, c.depth), c.expected)
        << c.load << ".." << c.target << " resolved " << c.resolved << " depth " << c.depth;
  // The form without a depth uses 16, so 27 - 10 = 17 is one too many.
  EXPECT_FALSE(rnet_rb_is_light_tip_candidate(10, 27, 10));
}

// Each call here takes a null core without crashing, and the getters answer with the same values
// as an idle core: no corrected seat, the default depth, nothing sealed.
TEST(RnetRollbackCore, NullCoreDefaults) {
  EXPECT_EQ(rnet_rb_get_corrected_slot(nullptr), -1);
  EXPECT_EQ(rnet_rb_get_light_tip_max_depth(nullptr), 16u);
  EXPECT_FALSE(rnet_rb_inputs_sealed(nullptr));
  EXPECT_EQ(rnet_rb_decide_stick_replace(nullptr, nullptr, nullptr, 1), 0);
  rnet_rb_session_reset(nullptr);
  rnet_rb_destroy(nullptr);
}

}  // namespace
