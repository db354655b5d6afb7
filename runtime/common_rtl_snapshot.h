// Snapshot images: plain, guarded, rollback and netplay forms, and the
// execution record.
#pragma once

#include <cstdint>

struct RtlStateStream;

// ---------------------------------------------------------------------------
// Snapshots (common_rtl_snapshot.cpp)
//
// A plain image is "SLTR", the stream version (10 when written, 6-10 read),
// the hardware state and the game's extra state; a game with an identity
// wraps it in the guard envelope (runtime/snapshot_guard.h). A rollback image
// adds the game's rollback extra, its length and the execution record.
// Results are 1/0 or a size (0 = failure). A load that is refused, or fails
// part-way, leaves the running machine as it was. Emulation thread only; the
// hardware part runs under the audio lock.
// ---------------------------------------------------------------------------
enum {
  kRtlSnapshotVersion = 10,
  kRtlSnapshotOldestVersion = 6,
  kRtlExecStateSize = 18568,    // execution record, version 7
  kRtlExecStateSizeV6 = 18536,  // version 6: no frame clock
  kRtlRollbackTrailer = 18572,  // rollback extra length and the record
  kRtlRollbackFixedBound = 1067148,
};

// Plain images: the player's saves and loads (slots, the state menu, the
// resume file, rewind), all refused (0) while the game's snapshot gate says
// no. The file forms report on stdout; files are written through a
// temporary file and renamed, and only a regular file is read (a FIFO is not
// waited on). The memory save counts without a buffer.
int RtlSaveSnapshot(const char *path);
uint64_t RtlSaveSnapshotToMemory(uint8_t *buf, uint64_t capacity);
int RtlLoadSnapshot(const char *path);
int RtlLoadSnapshotFromMemory(const uint8_t *data, uint64_t size);
// Size of "SLTR", version and hardware state without the game's extra; the
// version (10) goes to *version. 0 on failure.
uint64_t RtlSnapshotGuestSize(uint32_t *version);

// The execution record in stream form (what the game's extra-state
// callbacks use): 32-bit length, record, and the CX4 clock when there is one.
void RtlSaveExecutionState(RtlStateStream *s);
// Reads a record into the pending slot: 1 when it is valid and its port queue
// and interpreter-bridge blocks would be accepted, else 0 (slot empty).
int RtlLoadExecutionState(RtlStateStream *s);
// Applies the pending record and empties the slot; 1 when one was applied.
int RtlApplyExecutionState(void);

// Whether the game's snapshot gate allows the player's snapshots now (1);
// run-ahead asks it too.
int RtlSnapshotsAllowed(void);

// Rollback and netplay images: the machine's own snapshots that keep it and
// a netplay match in step, taken and loaded whatever the game's gate says
// (from peers: every count and position in them is checked, and they are
// refused above RtlRollbackSnapshotBound bytes).
uint64_t RtlRollbackSnapshotBound(void);
uint64_t RtlRollbackSaveToMemory(uint8_t *buf, uint64_t capacity);
// Keeps the audio output ring and the state generation as they were.
int RtlRollbackLoadFromMemory(const uint8_t *data, uint64_t size);
// A rollback image taken with a blank output ring, so every peer writes the
// same bytes; the first RtlNetplaySnapshotHashedBytes of it are compared.
uint64_t RtlNetplaySnapshotToMemory(uint8_t *buf, uint64_t capacity);
uint64_t RtlNetplaySnapshotHashedBytes(uint64_t size);
int RtlSaveSnapshotRingBlanked(const char *path);
// 1 while a rollback load runs (game modules ask while loading).
int RtlIsRollbackLoad(void);
