// Input history and prediction by holding the last input, and the stick
// contract that decides whether a late correction is worth a rollback.
#include <gtest/gtest.h>

#include <memory>

#include "netplay/rnet_input_contract.h"
#include "netplay/rnet_input_hist.h"
#include "netplay/rnet_rollback.h"

namespace {

// Checks the history that stores and predicts input rows, the rules that compare a predicted frame
// with the real one, and the rollback core that joins the two. The history tests build on their
// own earlier steps, because each prediction is stored and becomes the source of the next, so
// their order and tick numbers matter. The contract tests are tables of independent frame pairs
// run with the default thresholds. Small builders zero the unused fields, so two rows or frames
// differ only where a case says so.
RNetInputRow Real(uint32_t tick, uint16_t buttons, uint8_t extra0 = 0) {
  RNetInputRow r = {};
  r.tick = tick;
  r.buttons = buttons;
  r.present = 1;
  r.extra[0] = extra0;
  return r;
}

std::unique_ptr<RNetInputHistory> History(int slots) {
  auto h = std::make_unique<RNetInputHistory>();
  rnet_ih_reset(h.get(), slots);
  return h;
}

TEST(RnetInputHistory, LookupAndPrediction) {
  auto h = History(2);
  RNetInputRow out;

  // A slot holds the newest tick written to it.
  const RNetInputRow five = Real(5, 0x10), ten = Real(10, 0x42, 7), zero = Real(0, 0);
  ASSERT_EQ(rnet_ih_put(h.get(), 1, &five), 1);
  EXPECT_EQ(rnet_ih_get(h.get(), 1, 5, &out), 1);
  // Tick 133 falls on the same place as tick 5 in a ring of 128 rows, so the lookup has to compare
  // the whole tick and not only the position.
  EXPECT_EQ(rnet_ih_get(h.get(), 1, 5 + 128, &out), 0);
  EXPECT_EQ(rnet_ih_get(h.get(), 0, 5, &out), 0) << "another seat";

  // Tick 0 has nothing before it: the neutral row, 0xFFFF after a reset.
  ASSERT_EQ(rnet_ih_invent_hold_last(h.get(), 0, 0, &out), 1);
  EXPECT_EQ(out.buttons, 0xFFFF);
  EXPECT_EQ(out.invented, 1);
  EXPECT_EQ(out.present, 1);

  // A run of predictions repeats the last real input.
  ASSERT_EQ(rnet_ih_put(h.get(), 0, &ten), 1);
  // The run ends 189 ticks after the last real row, beyond the reach of 127. It can hold the input
  // that long only because each prediction is stored and serves the next.
  for (uint32_t t = 11; t < 200; t++) {
    ASSERT_EQ(rnet_ih_invent_hold_last(h.get(), 0, t, &out), 1);
    ASSERT_EQ(out.buttons, 0x42) << "tick " << t;
    ASSERT_EQ(out.extra[0], 7) << "tick " << t;
  }
  // One prediction for tick 0 and 189 for ticks 11 to 199.
  EXPECT_EQ(h->invented_count, 190u);

  // A row 127 ticks back is still in reach; more than 127 ticks after the
  // last row the prediction falls back to the neutral row, which
  // set_neutral may change.
  ASSERT_EQ(rnet_ih_invent_hold_last(h.get(), 1, 5 + 127, &out), 1);
  EXPECT_EQ(out.buttons, 0x10);
  // The step before stored a prediction at tick 132. Tick 260 is 128 after it, one more than the
  // reach.
  ASSERT_EQ(rnet_ih_invent_hold_last(h.get(), 1, 5 + 127 + 128, &out), 1);
  EXPECT_EQ(out.buttons, 0xFFFF);
  EXPECT_EQ(rnet_ih_set_neutral(h.get(), 1, &zero), 1);
  // Tick 600 is again too far from the last row at 260, so the result is the new neutral row and
  // not a held one.
  ASSERT_EQ(rnet_ih_invent_hold_last(h.get(), 1, 600, &out), 1);
  EXPECT_EQ(out.buttons, 0);

  // An idle prediction is the neutral row carrying only extra byte 0.
  ASSERT_EQ(rnet_ih_invent_idle(h.get(), 0, 200, &out), 1);
  // The neutral row was changed for seat 1 only, so seat 0 still has the value from the reset.
  EXPECT_EQ(out.buttons, 0xFFFF);
  EXPECT_EQ(out.extra[0], 7);
}

TEST(RnetInputHistory, PromotionAndRanges) {
  auto h = History(2);
  RNetInputRow in = Real(20, 0x33);
  // The row comes in marked as a prediction, so the 0 checked below has to be set by the promotion
  // itself.
  in.invented = 1;
  in.zero[2] = 9;
  ASSERT_EQ(rnet_ih_promote(h.get(), 1, &in), 1);
  RNetInputRow out;
  ASSERT_EQ(rnet_ih_get(h.get(), 1, 20, &out), 1);
  EXPECT_EQ(out.invented, 0) << "a promoted row is the owner's real input";
  EXPECT_EQ(out.buttons, 0x33);
  EXPECT_EQ(h->promoted_count, 1u);

  RNetInputRow absent = Real(21, 1);
  // A row that is not present is no input and is refused by both ways of storing.
  absent.present = 0;
  EXPECT_EQ(rnet_ih_put(h.get(), 1, &absent), 0);
  EXPECT_EQ(rnet_ih_promote(h.get(), 1, &absent), 0);
  EXPECT_EQ(rnet_ih_put(h.get(), 2, &in), 0) << "seat 2 of two";
  EXPECT_EQ(rnet_ih_invent_hold_last(h.get(), -1, 3, nullptr), 0);

  // The slot count is clamped to the range 1 to 8, so zero and negative requests still give a
  // usable history.
  struct {
    int slots;
    uint32_t expected;
  } const clamps[] = {{0, 1}, {1, 1}, {-4, 1}, {5, 5}, {9, 8}};
  for (const auto &c : clamps) EXPECT_EQ(History(c.slots)->slot_count, c.expected) << c.slots << " slots";
  EXPECT_EQ(rnet_ih_put(nullptr, 0, &in), 0);
}

// The default tick is the same for all frames, so pairs differ only in buttons, stick and the
// invented mark.
RNetContractFrame Frame(uint16_t buttons, int x, int y, bool invented = false, uint32_t tick = 7) {
  RNetContractFrame f = {};
  f.tick = tick;
  f.buttons = buttons;
  f.stick_x = (int8_t)x;
  f.stick_y = (int8_t)y;
  f.invented = invented ? 1 : 0;
  return f;
}

// A hook that agrees to everything, so a case shows whether the hook was asked and not what it
// decided.
bool Yes(void *, const RNetContractFrame *, const RNetContractFrame *) { return true; }

TEST(RnetInputContract, ReplaceDecisions) {
  RNetStickOps identical = {};
  identical.identical_invented = Yes;
  RNetStickOps drift = {};
  drift.wire_invented_drift = Yes;
  // An expected 0 means that the correction counts and the prediction must be replaced. Each other
  // number names the rule by which the prediction was kept. The field wire chooses between the
  // wire rules and the local ones, which can judge similar frames differently.
  struct Case {
    const char *name;
    RNetContractFrame predicted, actual;
    int wire;
    const RNetStickOps *hooks;
    int expected;
  } const cases[] = {
      {"buttons only, wire", Frame(1, 0, 0), Frame(2, 0, 0), 1, nullptr, 0},
      {"buttons only, local", Frame(1, 0, 0), Frame(2, 0, 0), 0, nullptr, 0},
      {"identical frames", Frame(1, 30, 0), Frame(1, 30, 0), 1, nullptr, 2},
      {"identical invented frames with hook 1", Frame(1, 30, 0, true), Frame(1, 30, 0), 1, &identical, 1},
      {"identical real frames with hook 1", Frame(1, 30, 0), Frame(1, 30, 0), 1, &identical, 2},
      {"a digital +85 is never analog", Frame(0, 85, 0), Frame(0, 84, 0), 1, nullptr, 0},
      {"a digital -85 is never analog", Frame(0, 40, 0), Frame(0, 40, -85), 1, nullptr, 0},
      {"dash gate: 60 against 50", Frame(0, 60, 20), Frame(0, 50, 20), 1, nullptr, 0},
      {"opposite X directions", Frame(0, 60, 0), Frame(0, -70, 0), 1, nullptr, 0},
      {"real prediction within the jitter tolerance", Frame(0, 40, 20), Frame(0, 42, 18), 1, nullptr, 5},
      {"real prediction within the drift tolerance", Frame(0, 40, 20), Frame(0, 50, 20), 1, nullptr, 6},
      {"real prediction beyond the drift tolerance", Frame(0, 30, 20), Frame(0, 45, 20), 1, nullptr, 0},
      {"invented prediction within drift, no hook", Frame(0, 40, 20, true), Frame(0, 42, 20), 1, nullptr, 0},
      {"invented prediction within drift, hook 5", Frame(0, 40, 20, true), Frame(0, 42, 20), 1, &drift, 7},
      {"released stick", Frame(0, 40, 0), Frame(0, 5, 0), 1, nullptr, 0},
      {"local: 12 then 13 counts as engaged", Frame(0, 12, 0), Frame(0, 13, 0), 0, nullptr, 0},
      {"local: small jitter is kept", Frame(0, 40, 20), Frame(0, 44, 18), 0, nullptr, 9},
      {"local: an X sign flip beyond 4 matters", Frame(0, 10, 0), Frame(0, -10, 0), 0, nullptr, 0},
      {"local: a Y sign flip of small magnitude is kept", Frame(0, 0, 5), Frame(0, 0, -5), 0, nullptr, 9},
  };
  // The default gate of 56 explains the dash case: 60 lies above it and 50 below, so the pair is
  // rejected although a move from 40 to 50 passes as drift. From 30 to 45 the gap is 15, which is
  // beyond the drift tolerance.
  RNetInputContractParams p;
  rnet_input_contract_params_init_defaults(&p);
  for (const Case &c : cases)
    EXPECT_EQ(rnet_input_contract_stick_replace_decide(&c.predicted, &c.actual, c.wire, &p, c.hooks), c.expected)
        << c.name;
}

TEST(RnetInputContract, StickRules) {
  RNetInputContractParams p;
  rnet_input_contract_params_init_defaults(&p);
  EXPECT_EQ(p.dash_gate_x, 56);
  EXPECT_EQ(p.digital_value, 85);
  // A magnitude of 12 is still at rest and 13 is not. The value 85 on either axis marks a digital
  // stick. The last row is the lowest 8-bit value, whose magnitude of 128 does not fit in 8 bits.
  struct {
    int x, y;
    bool analog;
  } const looks[] = {{12, -12, false}, {13, 0, true}, {85, 0, false}, {0, -85, false}, {-128, 0, true}};
  for (const auto &c : looks)
    EXPECT_EQ(rnet_input_contract_stick_looks_analog(c.x, c.y, &p), c.analog) << c.x << "," << c.y;
  EXPECT_EQ(rnet_input_contract_stick_dash_gate_disagree_x(60, 50, &p), 1);
  // Both 60 and 57 are beyond the gate of 56 on the same side, so they agree. In the next check
  // the magnitudes are equal but the directions are opposite.
  EXPECT_EQ(rnet_input_contract_stick_dash_gate_disagree_x(60, 57, &p), 0);
  EXPECT_EQ(rnet_input_contract_stick_dash_gate_disagree_x(60, -60, &p), 1);
  EXPECT_FALSE(rnet_input_contract_stick_same_analog_intent(30, 30, 30, -30, &p));
  EXPECT_TRUE(rnet_input_contract_stick_same_analog_intent(30, 5, 30, -5, &p)) << "small Y magnitudes";

  // Significance: a digital Y that became a small wobble is absorbed on the
  // wire path only.
  RNetContractFrame pred = Frame(0, 0, 85), act = Frame(0, 10, 20);
  EXPECT_FALSE(rnet_input_contract_correction_is_significant(&pred, &act, 1, &p));
  EXPECT_TRUE(rnet_input_contract_correction_is_significant(&pred, &act, 0, &p));
  // Without an actual frame there is nothing to compare, and the correction counts as significant
  // even on the wire path.
  EXPECT_TRUE(rnet_input_contract_correction_is_significant(&pred, nullptr, 1, &p));

  // From 0 to 5 the classes are changed buttons, a released stick, a newly engaged stick, jitter,
  // drift, and a change that fits none of these, here an analog X that became the digital 85.
  struct {
    RNetContractFrame predicted, actual;
    int expected;
  } const classes[] = {
      {Frame(1, 0, 0), Frame(2, 0, 0), 0},   {Frame(0, 60, 0), Frame(0, 5, 0), 1},
      {Frame(0, 5, 0), Frame(0, 40, 0), 2},  {Frame(0, 40, 20), Frame(0, 42, 21), 3},
      {Frame(0, 40, 20), Frame(0, 50, 20), 4}, {Frame(0, 40, 20), Frame(0, 85, 20), 5},
  };
  for (const auto &c : classes)
    EXPECT_EQ(rnet_input_contract_classify_correction(&c.predicted, &c.actual, &p), c.expected)
        << c.predicted.stick_x << " to " << c.actual.stick_x;
  // Letting go from 60 to 10 is a release, since 10 is within the rest zone of 12. The same pair
  // in reverse is an engagement, so the order of the arguments matters.
  RNetContractFrame held = Frame(0, 60, 0), let_go = Frame(0, 10, 0);
  EXPECT_EQ(rnet_input_contract_stick_replace_is_release(&held, &let_go, &p), 1);
  EXPECT_EQ(rnet_input_contract_stick_replace_is_release(&let_go, &held, &p), 0);
}

// The core asks the contract with the default thresholds and its own hooks.
TEST(RnetInputContract, CoreDecision) {
  RNetRbCoreConfig c = {};
  RNetRbCoreHost h = {};
  // Stubs that let the core be created. No tick is simulated in this test, so their results play
  // no part in the decision.
  h.vt_load_state = [](void *, uint32_t) { return 1; };
  h.vt_advance_sim = [](void *, uint32_t) { return 1; };
  h.vt_get_input_row = [](void *, int, uint32_t, RNetInputRow *) { return false; };
  h.stick.identical_invented = Yes;
  RNetRollback *rb = rnet_rb_create(&c, &h);
  ASSERT_NE(rb, nullptr);
  RNetInputRow predicted = Real(3, 0x10), actual = Real(3, 0x10);
  predicted.invented = 1;
  // In the table above the code 1 comes only from the identical_invented hook, so it shows that
  // the core passes its host's hooks on to the contract.
  EXPECT_EQ(rnet_rb_decide_stick_replace(rb, &predicted, &actual, 1), 1);
  // A single changed button bit makes the frames differ, and the hook for identical frames can no
  // longer keep the prediction.
  actual.buttons = 0x11;
  EXPECT_EQ(rnet_rb_decide_stick_replace(rb, &predicted, &actual, 1), 0);
  RNetContractFrame f;
  // The conversion has to carry the tick and the invented mark over, because the contract sees
  // only the converted frame.
  rnet_ih_frame_to_contract(&predicted, &f);
  EXPECT_EQ(f.tick, 3u);
  EXPECT_EQ(f.invented, 1);
  rnet_rb_destroy(rb);
}

}  // namespace
