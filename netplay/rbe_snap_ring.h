// Snapshot ring: a small fixed-capacity table of owned machine-state blobs
// keyed by simulation tick, for rollback to restore. It does not know what
// a blob holds: the caller's save/load table makes and takes them. Blobs
// are malloc'd and owned by the ring. At most one entry per tick; lookups
// scan in index order. Single-threaded. Every function treats a null ring
// as empty.
//
// A table with save_into has its snapshots written straight into the
// ring's own blocks: a block whose entry is replaced, evicted or dropped is
// kept for a later save, so a ring in steady use allocates nothing; clear
// and destroy free them all.
#pragma once

#include <cstddef>
#include <cstdint>

enum { RBE_SNAP_DEPTH_DEFAULT = 40, RBE_SNAP_DEPTH_MAX = 512 };

struct RbeSnapRing;

// The save/load table handed to rbe_snap_ring_save and _load.
struct RbeSnapVt {
  void *user;
  // Nonzero on success, with a fresh malloc'd blob the ring takes over.
  int (*save)(void *user, uint32_t tick, void **blob, size_t *size);
  // Its result is passed back unchanged.
  int (*load)(void *user, uint32_t tick, const void *blob, size_t size);
  // Optional, taken before save: writes the snapshot into *blob, a block of
  // *capacity bytes (null and 0 the first time) that it may grow with
  // realloc, updating both; the block stays the ring's either way. Returns
  // the bytes written, 0 on failure.
  size_t (*save_into)(void *user, uint32_t tick, void **blob, size_t *capacity);
};

// Depth 40 when 0 is asked for, else the request up to 512; null when
// memory runs out.
RbeSnapRing *rbe_snap_ring_create(uint32_t depth);
void rbe_snap_ring_destroy(RbeSnapRing *ring);
// Frees every blob; empty.
void rbe_snap_ring_clear(RbeSnapRing *ring);
uint32_t rbe_snap_ring_depth(const RbeSnapRing *ring);
uint32_t rbe_snap_ring_count(const RbeSnapRing *ring);
int rbe_snap_ring_has(const RbeSnapRing *ring, uint32_t tick);
// 1 when stored: the ring owns the blob, of exactly size bytes. A tick
// already held has its blob replaced; a full ring evicts its smallest tick.
// 0 for a null blob or a zero size (the blob stays the caller's), or a ring
// of no capacity (the blob is freed).
int rbe_snap_ring_store(RbeSnapRing *ring, uint32_t tick, void *blob, size_t size);
// The tick's blob (still the ring's) or null; *size gets its size or 0.
const void *rbe_snap_ring_peek(const RbeSnapRing *ring, uint32_t tick, size_t *size);
// Saves through the table and stores the blob under the tick; 1 on success.
// A failed save leaves every entry as it was.
int rbe_snap_ring_save(RbeSnapRing *ring, uint32_t tick, const RbeSnapVt *vt);
// The table's load result on the tick's blob; 0 when anything is missing.
int rbe_snap_ring_load(RbeSnapRing *ring, uint32_t tick, const RbeSnapVt *vt);
// 1 when the tick had an entry, now freed.
int rbe_snap_ring_drop_tick(RbeSnapRing *ring, uint32_t tick);
// Frees every entry of a later tick; how many.
uint32_t rbe_snap_ring_drop_after(RbeSnapRing *ring, uint32_t tick);
// Smallest and largest stored tick; 0 for an empty ring (check the count).
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing *ring);
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing *ring);
