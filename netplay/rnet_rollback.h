// Rollback core: the input row every rollback table holds.
// FIXME: the rollback core itself (episodes, seal rows, events) is not built
// yet; only its row is, for the session's seal-row messages.
#pragma once

#include <cstdint>

// One seat's input for one tick (16 bytes).
struct RNetInputRow {
  uint32_t tick;
  uint16_t buttons;  // host-defined
  int8_t stick_x;
  int8_t stick_y;
  uint8_t invented;  // 1: a prediction, 0: the owner's real input
  uint8_t present;   // 1: the row holds an input at all
  uint8_t extra[3];  // host-defined
  uint8_t zero[3];
};
static_assert(sizeof(RNetInputRow) == 16, "RNetInputRow is 16 bytes");
