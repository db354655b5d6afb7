#include "netplay/rbe_snap_ring.h"

#include <cstdlib>

namespace {

// A free entry may keep the block of its last snapshot for a later save.
struct Entry {
  uint32_t used;
  uint32_t tick;
  void *blob;
  uint64_t size;
  uint64_t capacity;
};

}  // namespace

struct RbeSnapRing {
  Entry *entries;
  uint32_t depth;
  uint32_t count;
  uint32_t cursor;  // where the search for a free entry starts; below depth
  // The block the next save_into writes into (owned; may be null).
  void *spare;
  size_t spare_capacity;
};

namespace {

Entry *find(const RbeSnapRing *ring, uint32_t tick) {
  if (!ring) return nullptr;
  for (uint32_t i = 0; i < ring->depth; i++)
    if (ring->entries[i].used && ring->entries[i].tick == tick) return &ring->entries[i];
  return nullptr;
}

// The entry stops being used; its block stays for a later save.
void release(RbeSnapRing *ring, Entry *e) {
  e->used = 0;
  e->tick = 0;
  e->size = 0;
  ring->count--;
}

// Index of the used entry with the smallest (or largest) tick; depth when none.
uint32_t extreme(const RbeSnapRing *ring, bool newest) {
  uint32_t best = ring ? ring->depth : 0;
  for (uint32_t i = 0; ring && i < ring->depth; i++) {
    const Entry &e = ring->entries[i];
    if (e.used && (best == ring->depth || (newest ? e.tick > ring->entries[best].tick
                                                  : e.tick < ring->entries[best].tick)))
      best = i;
  }
  return best;
}

// The entry a snapshot of the tick goes to: the tick's own, else a free one
// from the cursor on, else the one of the smallest tick; depth when none.
// Count and cursor follow as if it were taken.
uint32_t take_slot(RbeSnapRing *ring, uint32_t tick) {
  for (uint32_t i = 0; i < ring->depth; i++)
    if (ring->entries[i].used && ring->entries[i].tick == tick) return i;
  uint32_t at = ring->depth;
  if (ring->count < ring->depth) {
    for (uint32_t k = 0; k < ring->depth && at == ring->depth; k++) {
      uint32_t i = (ring->cursor + k) % ring->depth;
      if (!ring->entries[i].used) at = i;
    }
    if (at != ring->depth) ring->count++;
  } else {
    at = extreme(ring, false);
  }
  if (at != ring->depth) ring->cursor = (at + 1) % ring->depth;
  return at;
}

}  // namespace

RbeSnapRing *rbe_snap_ring_create(uint32_t depth) {
  if (depth == 0) depth = RBE_SNAP_DEPTH_DEFAULT;
  if (depth > RBE_SNAP_DEPTH_MAX) depth = RBE_SNAP_DEPTH_MAX;
  RbeSnapRing *ring = (RbeSnapRing *)calloc(1, sizeof(RbeSnapRing));
  if (!ring) return nullptr;
  ring->entries = (Entry *)calloc(depth, sizeof(Entry));
  if (!ring->entries) {
    free(ring);
    return nullptr;
  }
  ring->depth = depth;
  return ring;
}

void rbe_snap_ring_destroy(RbeSnapRing *ring) {
  if (!ring) return;
  rbe_snap_ring_clear(ring);
  free(ring->entries);
  free(ring);
}

void rbe_snap_ring_clear(RbeSnapRing *ring) {
  if (!ring) return;
  for (uint32_t i = 0; i < ring->depth; i++) {
    free(ring->entries[i].blob);
    ring->entries[i] = Entry{};
  }
  free(ring->spare);
  ring->spare = nullptr;
  ring->spare_capacity = 0;
  ring->count = 0;
  ring->cursor = 0;
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing *ring) { return ring ? ring->depth : 0; }
uint32_t rbe_snap_ring_count(const RbeSnapRing *ring) { return ring ? ring->count : 0; }
int rbe_snap_ring_has(const RbeSnapRing *ring, uint32_t tick) { return find(ring, tick) ? 1 : 0; }

int rbe_snap_ring_store(RbeSnapRing *ring, uint32_t tick, void *blob, size_t size) {
  if (!ring || !blob || size == 0) return 0;
  const uint32_t at = take_slot(ring, tick);
  if (at == ring->depth) {
    free(blob);
    return 0;
  }
  Entry &e = ring->entries[at];
  free(e.blob);
  e = Entry{1, tick, blob, size, size};
  return 1;
}

const void *rbe_snap_ring_peek(const RbeSnapRing *ring, uint32_t tick, size_t *size) {
  const Entry *e = find(ring, tick);
  if (size) *size = e ? (size_t)e->size : 0;
  return e ? e->blob : nullptr;
}

int rbe_snap_ring_save(RbeSnapRing *ring, uint32_t tick, const RbeSnapVt *vt) {
  if (!ring || !vt || (!vt->save_into && !vt->save)) return 0;
  if (vt->save_into) {
    // Into the spare block; on success it becomes the entry's and the
    // entry's old block (replaced, evicted or kept) the spare.
    size_t n = vt->save_into(vt->user, tick, &ring->spare, &ring->spare_capacity);
    if (!ring->spare) ring->spare_capacity = 0;
    if (n == 0 || n > ring->spare_capacity) return 0;
    const uint32_t at = take_slot(ring, tick);
    if (at == ring->depth) return 0;
    Entry &e = ring->entries[at];
    void *old = e.blob;
    const size_t old_capacity = (size_t)e.capacity;
    e = Entry{1, tick, ring->spare, n, ring->spare_capacity};
    ring->spare = old;
    ring->spare_capacity = old ? old_capacity : 0;
    return 1;
  }
  void *blob = nullptr;
  size_t size = 0;
  if (!vt->save(vt->user, tick, &blob, &size)) return 0;
  if (!blob || size == 0) {
    free(blob);  // handed over, even when empty
    return 0;
  }
  return rbe_snap_ring_store(ring, tick, blob, size);
}

int rbe_snap_ring_load(RbeSnapRing *ring, uint32_t tick, const RbeSnapVt *vt) {
  const Entry *e = find(ring, tick);
  if (!e || !vt || !vt->load) return 0;
  return vt->load(vt->user, tick, e->blob, (size_t)e->size);
}

int rbe_snap_ring_drop_tick(RbeSnapRing *ring, uint32_t tick) {
  Entry *e = find(ring, tick);
  if (!e) return 0;
  release(ring, e);
  return 1;
}

uint32_t rbe_snap_ring_drop_after(RbeSnapRing *ring, uint32_t tick) {
  uint32_t dropped = 0;
  for (uint32_t i = 0; ring && i < ring->depth; i++)
    if (ring->entries[i].used && ring->entries[i].tick > tick) {
      release(ring, &ring->entries[i]);
      dropped++;
    }
  return dropped;
}

uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing *ring) {
  uint32_t i = extreme(ring, false);
  return ring && i < ring->depth ? ring->entries[i].tick : 0;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing *ring) {
  uint32_t i = extreme(ring, true);
  return ring && i < ring->depth ? ring->entries[i].tick : 0;
}
