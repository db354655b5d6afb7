// Input contract for stick corrections: pure rules that say whether the
// owner's late real input differs enough from what this machine predicted
// to be worth a rollback. Buttons match or they do not; sticks jitter, so
// small stick differences may be absorbed. No state; thresholds come in
// RNetInputContractParams, and a caller may add hooks in RNetStickOps.
//
// Null params stand for the defaults. Magnitudes are taken of the signed byte (|-128| is 128); the max of a
// stick is its larger axis magnitude; a stick is engaged when either axis
// magnitude exceeds the engage threshold.
#pragma once

#include <cstdint>

// A row as the contract sees it (16 bytes).
struct RNetContractFrame {
  uint32_t tick;
  uint16_t buttons;
  int8_t stick_x;
  int8_t stick_y;
  uint8_t invented;  // 0 or 1
  uint8_t zero[3];
};

struct RNetInputContractParams {
  int32_t engage;           // a stick beyond this on an axis is engaged (12)
  int32_t engage_wire;      // the engage threshold of the wire-path significance test (14)
  int32_t tol_small;        // jitter tolerance (3)
  int32_t tol_medium;       // drift tolerance (12)
  int32_t analog;           // a stick looks analog only beyond this (12)
  int32_t direction;        // signs are compared from this magnitude on (8)
  int32_t unused;           // read by no rule (14)
  int32_t sign_flip;        // X signs differing beyond this are significant (4)
  int32_t max_axis_delta;   // largest axis difference still allowed (40)
  int32_t dash_gate_x;      // dash gate on the X axis; 0 or less: off (56)
  int8_t digital_value;     // ±V is what a digital direction gives, never analog (85)
};

// Optional hooks, each given the user data and answering yes (true) or no.
// A null hook answers no.
struct RNetStickOps {
  void *user;
  // Frames identical and the prediction invented: yes gives decision 1.
  bool (*identical_invented)(void *user, const RNetContractFrame *predicted, const RNetContractFrame *actual);
  // Same buttons, frames otherwise different: yes gives decision 3.
  bool (*same_buttons)(void *user, const RNetContractFrame *predicted, const RNetContractFrame *actual);
  // Wire path, before the tolerance test: yes gives decision 4.
  bool (*wire_tolerance)(void *user, int dx, int dy, int tol_small, int invented);
  // Wire path, right after the hook above: yes gives decision 0.
  bool (*wire_force)(void *user, const RNetContractFrame *predicted, const RNetContractFrame *actual);
  // Wire path, invented prediction within the medium tolerance: yes gives 7.
  bool (*wire_invented_drift)(void *user, const RNetContractFrame *predicted, const RNetContractFrame *actual);
  // Non-wire path, before the significance test: yes gives decision 8.
  bool (*local_keep)(void *user, const RNetContractFrame *predicted, const RNetContractFrame *actual);
};

void rnet_input_contract_params_init_defaults(RNetInputContractParams *params);

// False when both magnitudes are at most the analog threshold, or (with a
// non-zero digital value V) an axis is at +V or -V; else true.
bool rnet_input_contract_stick_looks_analog(int x, int y, const RNetInputContractParams *params);
// Both sticks look analog and no axis has both magnitudes at or above the
// direction threshold with different signs.
bool rnet_input_contract_stick_same_analog_intent(int x1, int y1, int x2, int y2,
                                                  const RNetInputContractParams *params);
// 1 when exactly one X magnitude is below the dash gate, or both are at or
// above it and x2 is non-zero with the other sign; else 0 (0 without a gate).
int rnet_input_contract_stick_dash_gate_disagree_x(int x1, int x2, const RNetInputContractParams *params);
// 1 when an engaged predicted stick was released (the actual one is not
// engaged, or engage + max(actual) < max(predicted)); else 0.
int rnet_input_contract_stick_replace_is_release(const RNetContractFrame *predicted,
                                                 const RNetContractFrame *actual,
                                                 const RNetInputContractParams *params);
// Whether the correction matters; a missing frame or other buttons always do.
bool rnet_input_contract_correction_is_significant(const RNetContractFrame *predicted,
                                                   const RNetContractFrame *actual, int wire,
                                                   const RNetInputContractParams *params);
// 0 buttons, 1 release, 2 engage, 3 jitter, 4 drift, 5 other (0 for a
// missing frame).
int rnet_input_contract_classify_correction(const RNetContractFrame *predicted, const RNetContractFrame *actual,
                                            const RNetInputContractParams *params);
// Decision 0..9: below 2 the prediction is corrected by a rollback, 2 and
// above keep what already ran. A missing frame gives 0; hooks may be null.
int rnet_input_contract_stick_replace_decide(const RNetContractFrame *predicted, const RNetContractFrame *actual,
                                             int wire, const RNetInputContractParams *params,
                                             const RNetStickOps *hooks);
