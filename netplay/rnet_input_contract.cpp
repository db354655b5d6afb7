/*
 * Compares a predicted stick row with the actual one by axis magnitudes, signs and differences,
 * without storing anything. The replace decision puts the tests in order: exact match, the
 * same-buttons hook, then release and tolerances on the wire path, or release, a hook and the
 * significance test on the local path. The first rule that matches wins, so moving a test changes
 * results. Null parameters are resolved through P, and inner calls get the resolved set.
 */
#include "netplay/rnet_input_contract.h"

namespace {

// Filled by position, so the numbers must follow the field order of RNetInputContractParams.
const RNetInputContractParams kDefaults = {12, 14, 3, 12, 12, 8, 14, 4, 40, 56, 85};

const RNetInputContractParams &P(const RNetInputContractParams *params) { return params ? *params : kDefaults; }

int mag(int v) { return v < 0 ? -v : v; }
int sign(int v) { return (v > 0) - (v < 0); }
int stick_max(const RNetContractFrame &f) {
  int x = mag(f.stick_x), y = mag(f.stick_y);
  return x > y ? x : y;
}
bool engaged(const RNetContractFrame &f, const RNetInputContractParams &p) { return stick_max(f) > p.engage; }
bool digital(int v, const RNetInputContractParams &p) { return p.digital_value != 0 && mag(v) == mag(p.digital_value); }
bool same_sticks(const RNetContractFrame &a, const RNetContractFrame &b) {
  return a.stick_x == b.stick_x && a.stick_y == b.stick_y;
}
// The release rule shared by the replace decision: the predicted stick is
// engaged and the actual one let go of it.
bool released(const RNetContractFrame &pred, const RNetContractFrame &act, const RNetInputContractParams &p) {
  // A stick can count as released while still engaged: with the defaults, 80 to 60 is a release,
  // as 12 + 60 < 80, but 80 to 70 is not.
  return engaged(pred, p) && (!engaged(act, p) || p.engage + stick_max(act) < stick_max(pred));
}
bool within(int dx, int dy, int tol) { return dx <= tol && dy <= tol; }

}  // namespace

void rnet_input_contract_params_init_defaults(RNetInputContractParams *params) {
  if (params) *params = kDefaults;
}

bool rnet_input_contract_stick_looks_analog(int x, int y, const RNetInputContractParams *params) {
  const RNetInputContractParams &p = P(params);
  if (mag(x) <= p.analog && mag(y) <= p.analog) return false;
  // One digital axis is enough to rule out analog: with the defaults (40, 3) looks analog and (85,
  // 20) does not.
  return !digital(x, p) && !digital(y, p);
}

bool rnet_input_contract_stick_same_analog_intent(int x1, int y1, int x2, int y2,
                                                  const RNetInputContractParams *params) {
  const RNetInputContractParams &p = P(params);
  if (!rnet_input_contract_stick_looks_analog(x1, y1, &p) || !rnet_input_contract_stick_looks_analog(x2, y2, &p))
    return false;
  // Opposite signs count only when both sides are large enough: with a threshold of 8, -7 against
  // 9 is no conflict, -8 against 9 is.
  auto conflict = [&](int a, int b) { return mag(a) >= p.direction && mag(b) >= p.direction && sign(a) != sign(b); };
  return !conflict(x1, x2) && !conflict(y1, y2);
}

int rnet_input_contract_stick_dash_gate_disagree_x(int x1, int x2, const RNetInputContractParams *params) {
  const RNetInputContractParams &p = P(params);
  if (p.dash_gate_x <= 0) return 0;
  bool below1 = mag(x1) < p.dash_gate_x, below2 = mag(x2) < p.dash_gate_x;
  // With the gate at 56, 54 against 57 disagrees although the two are only 3 apart; 60 against -60
  // passes here and disagrees by the sign test below.
  if (below1 != below2) return 1;
  return !below1 && x2 != 0 && sign(x1) != sign(x2) ? 1 : 0;
}

int rnet_input_contract_stick_replace_is_release(const RNetContractFrame *predicted,
                                                 const RNetContractFrame *actual,
                                                 const RNetInputContractParams *params) {
  if (!predicted || !actual) return 0;
  return released(*predicted, *actual, P(params)) ? 1 : 0;
}

bool rnet_input_contract_correction_is_significant(const RNetContractFrame *predicted,
                                                   const RNetContractFrame *actual, int wire,
                                                   const RNetInputContractParams *params) {
  if (!predicted || !actual || predicted->buttons != actual->buttons) return true;
  const RNetInputContractParams &p = P(params);
  const int px = predicted->stick_x, py = predicted->stick_y, ax = actual->stick_x, ay = actual->stick_y;
  // A digital direction on one axis that became a small analog wobble.
  if (wire && p.digital_value != 0) {
    // Predicted (0, 85) against actual (3, 20) is let through here. This must run before the
    // difference tests, which would call the 65 on Y significant.
    if (digital(py, p) && !digital(ay, p) && mag(px) <= 14 && mag(ay) <= 25 && mag(ax) < 15) return false;
    if (digital(px, p) && !digital(ax, p) && mag(py) <= 14 && mag(ax) <= 25 && mag(ay) < 15) return false;
  }
  const int t = wire ? p.engage_wire : p.engage;
  // Leaving rest counts even for a small step: with t at 12, going from 10 to 13 is significant at
  // a difference of 3.
  if (mag(px) <= t && mag(py) <= t && (mag(ax) > t || mag(ay) > t || mag(ax) >= 26 || mag(ay) >= 26)) return true;
  if (mag(px) > p.sign_flip && mag(ax) > p.sign_flip && sign(px) != sign(ax)) return true;
  const int dx = mag(px - ax), dy = mag(py - ay);
  if (dx > p.max_axis_delta || dy > p.max_axis_delta) return true;
  return t != 0 ? (dx > t || dy > t) : (dx != 0 || dy != 0);
}

int rnet_input_contract_classify_correction(const RNetContractFrame *predicted, const RNetContractFrame *actual,
                                            const RNetInputContractParams *params) {
  if (!predicted || !actual || predicted->buttons != actual->buttons) return 0;
  const RNetInputContractParams &p = P(params);
  const RNetContractFrame &pr = *predicted, &ac = *actual;
  if ((engaged(pr, p) && !engaged(ac, p)) || p.engage + stick_max(ac) < stick_max(pr)) return 1;
  if (mag(pr.stick_x) <= p.engage_wire && mag(pr.stick_y) <= p.engage_wire &&
      (mag(ac.stick_x) > p.engage_wire || mag(ac.stick_y) > p.engage_wire))
    return 2;
  // Sticks near rest do not look analog, so (5, 0) against (7, 0) gives 5 here and does not reach
  // the jitter test.
  if (!rnet_input_contract_stick_same_analog_intent(pr.stick_x, pr.stick_y, ac.stick_x, ac.stick_y, &p)) return 5;
  const int dx = mag(ac.stick_x - pr.stick_x), dy = mag(ac.stick_y - pr.stick_y);
  if (p.tol_small != 0 && within(dx, dy, p.tol_small)) return 3;
  if (p.tol_small < p.tol_medium && within(dx, dy, p.tol_medium)) return 4;
  return 5;
}

int rnet_input_contract_stick_replace_decide(const RNetContractFrame *predicted, const RNetContractFrame *actual,
                                             int wire, const RNetInputContractParams *params,
                                             const RNetStickOps *hooks) {
  if (!predicted || !actual) return 0;
  const RNetInputContractParams &p = P(params);
  const RNetContractFrame &pr = *predicted, &ac = *actual;
  void *user = hooks ? hooks->user : nullptr;
  const bool same_buttons = pr.buttons == ac.buttons;
  // Identical rows keep what already ran, unless the prediction was invented and the hook asks for
  // the correction.
  if (same_buttons && pr.tick == ac.tick && same_sticks(pr, ac))
    return hooks && pr.invented && hooks->identical_invented && hooks->identical_invented(user, &pr, &ac) ? 1 : 2;
  if (same_buttons && hooks && hooks->same_buttons && hooks->same_buttons(user, &pr, &ac)) return 3;
  if (wire) {
    // Buttons, release, stick intent and dash gate are settled before the hooks and tolerances
    // below, so none of those can absorb such a change.
    if (!same_buttons || released(pr, ac, p)) return 0;
    if (!rnet_input_contract_stick_same_analog_intent(pr.stick_x, pr.stick_y, ac.stick_x, ac.stick_y, &p) ||
        rnet_input_contract_stick_dash_gate_disagree_x(pr.stick_x, ac.stick_x, &p))
      return 0;
    const int dx = mag(ac.stick_x - pr.stick_x), dy = mag(ac.stick_y - pr.stick_y);
    if (hooks && hooks->wire_tolerance && hooks->wire_tolerance(user, dx, dy, p.tol_small, pr.invented ? 1 : 0))
      return 4;
    if (hooks && hooks->wire_force && hooks->wire_force(user, &pr, &ac)) return 0;
    if (!pr.invented) {
      if (p.tol_small != 0 && within(dx, dy, p.tol_small)) return 5;
      if (p.tol_small < p.tol_medium && within(dx, dy, p.tol_medium)) return 6;
      return 0;
    }
    // An invented row gets no tolerance without the hook: even a difference of 1 needs its yes.
    return within(dx, dy, p.tol_medium) && hooks && hooks->wire_invented_drift &&
                   hooks->wire_invented_drift(user, &pr, &ac)
               ? 7
               : 0;
  }
  // A release is settled before local_keep is asked. Buttons are not compared first on this path,
  // so the hook may see rows whose buttons differ.
  if (released(pr, ac, p)) return 0;
  if (hooks && hooks->local_keep && hooks->local_keep(user, &pr, &ac)) return 8;
  // With the defaults (40, 0) against (30, 0) gives 9, as the difference of 10 is within the
  // engage threshold of 12.
  return rnet_input_contract_correction_is_significant(&pr, &ac, 0, &p) ? 0 : 9;
}
