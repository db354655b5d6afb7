// Input rings: 128 input rows addressed by frame number modulo 128. A slot
// holds the row last stored there; a lookup succeeds only when the slot is
// valid and holds exactly the asked frame. Only a row's frame number and
// valid flag are read; everything else is copied as it is.
#pragma once

#include <cstdint>

#include "netplay/rnet_protocol.h"

enum { RNET_RING_SIZE = 128 };

struct RNetInputRing {
  RNetWireRow rows[RNET_RING_SIZE];  // all zero when clear
};

void rnet_ring_clear(RNetInputRing *ring);
// Copies a valid row into slot frame % 128, replacing what was there; a
// missing or invalid row is ignored.
void rnet_ring_store(RNetInputRing *ring, const RNetWireRow *row);
// 1 and a copy of the row when slot frame % 128 is valid and holds frame.
int rnet_ring_get(const RNetInputRing *ring, uint32_t frame, RNetWireRow *out);
// The largest frame number among valid rows; 0 when none is valid.
uint32_t rnet_ring_highest_valid(const RNetInputRing *ring);
