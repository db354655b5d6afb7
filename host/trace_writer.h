// Trace writer: a background writer of text rows into size-limited CSV
// segments ("<prefix>-001.csv", ...), keeping the newest. The producer (one
// thread) queues rows into a bounded ring and never blocks, allocates or
// touches the disk; the writer's own thread ("snes-trace-writer") drains
// the ring. Errors are only visible through the error text: a full ring or
// a disk error stops the writer taking rows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <pthread.h>

struct SnesTraceWriter;

// A writer over prefix (its folder is made, one level), every segment
// starting with header; null for a null or empty argument, a 0 limit or
// keep count, a prefix of 2,048 characters or more, or no memory or thread.
SnesTraceWriter *SnesTraceWriterOpen(const char *prefix, const char *header, uint64_t segment_limit,
                                     uint32_t segments_kept);
// 1 when the row (1 to 8,192 bytes) was queued, else 0.
int SnesTraceWriterWrite(SnesTraceWriter *w, const void *row, size_t length);
// The current error text, or null.
const char *SnesTraceWriterError(SnesTraceWriter *w);
// Writes everything queued, stops the worker, frees the writer; the final
// error text or null.
const char *SnesTraceWriterClose(SnesTraceWriter *w);

// ---------------------------------------------------------------------------
// The single-producer, single-consumer byte ring both background writers
// (trace_writer, replay_writer) are fed through. Indices run free; an entry
// may wrap and is copied in up to two pieces. An entry is taken only when
// the ring keeps at least one byte free.
// ---------------------------------------------------------------------------

struct TraceWriterRing {
  uint8_t *bytes;
  uint64_t size;
  std::atomic<uint64_t> produced{0};  // published producer index
  std::atomic<uint64_t> consumed{0};  // published consumer index
  uint64_t put;                       // the producer's private index
  uint64_t take;                      // the worker's private index
  std::atomic<int> stop{0};
  std::atomic<int> error{0};          // first error code, 0 none
  pthread_t thread;
};

// 1 with the ring's memory allocated, else 0.
int trace_writer_ring_init(TraceWriterRing *ring, uint64_t size);
void trace_writer_ring_free(TraceWriterRing *ring);
// Keeps the first error code.
void trace_writer_ring_fail(TraceWriterRing *ring, int code);
// Producer: whether an entry of n bytes fits (with one byte to spare); the
// pieces of an entry; publishing it.
bool trace_writer_ring_fits(TraceWriterRing *ring, uint64_t n);
void trace_writer_ring_put(TraceWriterRing *ring, const void *data, uint64_t n);
void trace_writer_ring_publish(TraceWriterRing *ring);
// Worker: bytes published and not yet taken; copying the next n of them
// out; publishing what was taken.
uint64_t trace_writer_ring_pending(TraceWriterRing *ring);
void trace_writer_ring_take(TraceWriterRing *ring, void *out, uint64_t n);
void trace_writer_ring_release(TraceWriterRing *ring);
// Starts the worker thread under name; stops it after the ring drained.
int trace_writer_ring_start(TraceWriterRing *ring, const char *name, void *(*worker)(void *), void *arg);
void trace_writer_ring_join(TraceWriterRing *ring);
// Worker loop helper: true while there is work or a reason to wait for it;
// sleeps 2 ms on an empty ring.
bool trace_writer_ring_wait(TraceWriterRing *ring);
