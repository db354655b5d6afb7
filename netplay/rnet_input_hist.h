// Input history: the last 128 ticks of input rows of up to 8 seats, what
// each seat really pressed or what this machine predicted for it, and the
// prediction that holds a seat's last input. A fixed record with no
// allocation, embedded in the rollback driver.
//
// The row of tick t for seat s lives in slot t % 128 of seat s and is found
// only while the slot holds that exact tick. Every function takes a null
// history and then does nothing and returns 0. A seat is in range when
// 0 <= seat < slot count.
#pragma once

#include <cstdint>

#include "netplay/rnet_input_contract.h"
#include "netplay/rnet_rollback.h"

enum { RNET_IH_TICKS = 128 };

// A seat's idle input.
struct RNetNeutralRow {
  uint16_t buttons;
  int8_t stick_x;
  int8_t stick_y;
  uint8_t extra[3];
};

struct RNetInputHistory {
  RNetInputRow rows[RNET_RB_SEATS][RNET_IH_TICKS];
  uint32_t slot_count;      // 1..8
  uint32_t invented_count;  // rows made by prediction since the reset
  uint32_t promoted_count;  // predicted or stale rows replaced by the owner's real row
  RNetNeutralRow neutral[RNET_RB_SEATS];
};

// Clears everything; slot count clamped to 1..8; neutral buttons 0xFFFF.
void rnet_ih_reset(RNetInputHistory *h, int slots);
// 1, or 0 for a seat above 7 or a null row.
int rnet_ih_set_neutral(RNetInputHistory *h, int seat, const RNetInputRow *row);
// Stores a present row in its slot; 1, or 0 when refused.
int rnet_ih_put(RNetInputHistory *h, int seat, const RNetInputRow *row);
// 1 with a copy (out may be null) when the slot holds that tick.
int rnet_ih_get(const RNetInputHistory *h, int seat, uint32_t tick, RNetInputRow *out);
// Stores the owner's real row (never marked invented); 1, or 0 when refused.
int rnet_ih_promote(RNetInputHistory *h, int seat, const RNetInputRow *row);
// Predicts the seat's row for the tick by holding its newest row of the 127
// ticks before (the neutral row when none), stores it as invented and
// copies it to out when given. 1, or 0 for a seat out of range.
int rnet_ih_invent_hold_last(RNetInputHistory *h, int seat, uint32_t tick, RNetInputRow *out);
// The same, but predicts the neutral row, carrying only extra byte 0 of the
// newest row found.
int rnet_ih_invent_idle(RNetInputHistory *h, int seat, uint32_t tick, RNetInputRow *out);
// The row as the input contract sees it (all zero without a row).
void rnet_ih_frame_to_contract(const RNetInputRow *row, RNetContractFrame *out);
