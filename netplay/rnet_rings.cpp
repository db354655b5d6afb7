/*
 * Keeps input rows in a fixed array by frame number modulo its size, where a row stored later
 * replaces whichever row shares its slot.
 */
#include "netplay/rnet_rings.h"

#include <cstring>

void rnet_ring_clear(RNetInputRing *ring) {
  if (ring) memset(ring, 0, sizeof(*ring));
}

void rnet_ring_store(RNetInputRing *ring, const RNetWireRow *row) {
  if (!ring || !row || !row->valid) return;
  ring->rows[row->tick % RNET_RING_SIZE] = *row;
}

int rnet_ring_get(const RNetInputRing *ring, uint32_t frame, RNetWireRow *out) {
  if (!ring) return 0;
  const RNetWireRow &row = ring->rows[frame % RNET_RING_SIZE];
  // Frames 5 and 133 share slot 5; the tick test tells them apart.
  if (!row.valid || row.tick != frame) return 0;
  if (out) *out = row;
  return 1;
}

uint32_t rnet_ring_highest_valid(const RNetInputRing *ring) {
  uint32_t best = 0;
  if (!ring) return 0;
  for (const RNetWireRow &row : ring->rows)
    if (row.valid && row.tick > best) best = row.tick;
  return best;
}
