/*
 * Carries rows from a producer thread to a disk thread through a byte ring. SnesTraceWriterWrite
 * stores a four-byte length and the row and publishes both at once; s_trace_worker takes them in
 * the same order and appends the row to the current segment. The threads share the two published
 * indices, a stop flag and the first error code, which makes further writes fail.
 * SnesTraceWriterClose must be the last call on a writer, as it joins the worker and then frees
 * what both sides used.
 */
#include "host/trace_writer.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Ring

int trace_writer_ring_init(TraceWriterRing *ring, uint64_t size) {
  // The atomic indices and flags are left as constructed, so the ring has to be a new one.
  ring->bytes = (uint8_t *)malloc(size);
  ring->size = size;
  ring->put = ring->take = 0;
  return ring->bytes != nullptr;
}

void trace_writer_ring_free(TraceWriterRing *ring) {
  free(ring->bytes);
  ring->bytes = nullptr;
}

void trace_writer_ring_fail(TraceWriterRing *ring, int code) {
  int none = 0;
  // The exchange succeeds only while the code is still 0, so a follow-up failure on either thread
  // cannot hide the first cause.
  ring->error.compare_exchange_strong(none, code);
}

bool trace_writer_ring_fits(TraceWriterRing *ring, uint64_t n) {
  // consumed may lag behind the worker, which can make the ring look fuller than it is but not
  // emptier.
  uint64_t used = ring->put - ring->consumed.load(std::memory_order_acquire);
  return n < ring->size && ring->size - used >= n + 1;
}

// Room is not checked here, so trace_writer_ring_fits must have agreed to the whole entry.
// Example: in a ring of 16 bytes at position 14, five bytes go as two at the end and three at the
// start.
void trace_writer_ring_put(TraceWriterRing *ring, const void *data, uint64_t n) {
  uint64_t at = ring->put % ring->size, first = ring->size - at < n ? ring->size - at : n;
  memcpy(ring->bytes + at, data, first);
  memcpy(ring->bytes, (const uint8_t *)data + first, n - first);
  ring->put += n;
}

// The release store pairs with the acquire in trace_writer_ring_pending: a worker that sees the
// new index also sees the bytes before it.
void trace_writer_ring_publish(TraceWriterRing *ring) { ring->produced.store(ring->put, std::memory_order_release); }

uint64_t trace_writer_ring_pending(TraceWriterRing *ring) {
  return ring->produced.load(std::memory_order_acquire) - ring->take;
}

// The caller must know that n bytes are pending; the space stays reserved until
// trace_writer_ring_release.
void trace_writer_ring_take(TraceWriterRing *ring, void *out, uint64_t n) {
  uint64_t at = ring->take % ring->size, first = ring->size - at < n ? ring->size - at : n;
  memcpy(out, ring->bytes + at, first);
  memcpy((uint8_t *)out + first, ring->bytes, n - first);
  ring->take += n;
}

// Publishing before the copy out was finished would let the producer overwrite bytes still being
// read.
void trace_writer_ring_release(TraceWriterRing *ring) { ring->consumed.store(ring->take, std::memory_order_release); }

int trace_writer_ring_start(TraceWriterRing *ring, const char *name, void *(*worker)(void *), void *arg) {
  if (pthread_create(&ring->thread, nullptr, worker, arg) != 0) return 0;
  pthread_setname_np(ring->thread, name);
  return 1;
}

// Needs a thread that was started and not yet joined.
void trace_writer_ring_join(TraceWriterRing *ring) {
  ring->stop.store(1, std::memory_order_release);
  pthread_join(ring->thread, nullptr);
}

// True does not promise data: after the sleep it returns true on an empty ring, so the worker must
// check pending itself and gets a chance to flush. Pending bytes also win over stop and error.
bool trace_writer_ring_wait(TraceWriterRing *ring) {
  if (trace_writer_ring_pending(ring)) return true;
  if (ring->stop.load(std::memory_order_acquire) || ring->error.load(std::memory_order_acquire)) {
    // A row published right before the stop is still written.
    return trace_writer_ring_pending(ring) != 0;
  }
  struct timespec ts = {0, 2000000};
  nanosleep(&ts, nullptr);
  return true;
}

// ---- Trace writer

enum { kTraceRingSize = 0x400000, kTraceRowMax = 8192, kTracePrefixMax = 2048 };

struct SnesTraceWriter {
  TraceWriterRing ring;
  char prefix[kTracePrefixMax];
  // A copy owned by the writer, written at the top of each segment.
  char *header;
  uint64_t limit;
  uint32_t keep;
};

// Indexed by the ring's error code, so the order must match the numbers given to
// trace_writer_ring_fail.
static const char *const kTraceErrors[] = {nullptr, "disk writer fell behind; bounded queue full",
                                           "diagnostic row exceeds its bounded buffer", "cannot write diagnostic file"};

// A monotonic clock keeps the flush interval independent of changes to the system time.
static uint64_t s_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static void s_segment_name(const SnesTraceWriter *w, uint32_t n, char *out, size_t size) {
  snprintf(out, size, "%s-%03u.csv", w->prefix, n);
}

// Opens segment n with its header, deleting the one that falls out of the
// kept set; null on failure.
static FILE *s_open_segment(SnesTraceWriter *w, uint32_t n, uint64_t *bytes) {
  char name[kTracePrefixMax + 32];
  // With keep = 3, opening segment 4 deletes segment 1. A file that is already gone is no error.
  if (n > w->keep) {
    s_segment_name(w, n - w->keep, name, sizeof name);
    if (remove(name) != 0 && errno != ENOENT) return nullptr;
  }
  s_segment_name(w, n, name, sizeof name);
  FILE *f = fopen(name, "wb");
  if (!f) return nullptr;
  setvbuf(f, nullptr, _IOFBF, 65536);
  size_t len = strlen(w->header);
  if (fwrite(w->header, 1, len, f) != len) {
    fclose(f);
    return nullptr;
  }
  *bytes = len;
  return f;
}

static void *s_trace_worker(void *arg) {
  SnesTraceWriter *w = (SnesTraceWriter *)arg;
  TraceWriterRing *ring = &w->ring;
  const char *slash = strrchr(w->prefix, '/'), *back = strrchr(w->prefix, '\\');
  if (back > slash) slash = back;
  // "logs/run" makes "logs"; for "/run" there is no folder to make. The result of mkdir is
  // ignored, since a folder that is really missing shows up when the segment is opened.
  if (slash && slash > w->prefix) {
    char folder[kTracePrefixMax];
    snprintf(folder, sizeof folder, "%.*s", (int)(slash - w->prefix), w->prefix);
    mkdir(folder, 0755);
  }
  uint32_t segment = 1;
  uint64_t bytes = 0;
  FILE *f = s_open_segment(w, segment, &bytes);
  if (!f) {
    trace_writer_ring_fail(ring, 3);
    return nullptr;
  }
  static thread_local uint8_t row[kTraceRowMax];
  uint64_t last_flush = s_now_ms();
  bool dirty = false;
  while (trace_writer_ring_wait(ring)) {
    uint64_t pending = trace_writer_ring_pending(ring);
    if (pending) {
      uint8_t len_bytes[4];
      trace_writer_ring_take(ring, len_bytes, 4);
      uint32_t len = (uint32_t)len_bytes[0] | (uint32_t)len_bytes[1] << 8 | (uint32_t)len_bytes[2] << 16 |
                     (uint32_t)len_bytes[3] << 24;
      if (len == 0 || len > kTraceRowMax) {
        trace_writer_ring_fail(ring, 2);
        break;
      }
      trace_writer_ring_take(ring, row, len);
      // The row has been copied out, so its space goes back before the slower disk write.
      trace_writer_ring_release(ring);
      // The size is tested before a row is written, so rows stay whole and a segment can pass its
      // limit: at 990 of 1,000 bytes a row of 100 still goes in, and the next one opens a new
      // segment.
      if (bytes >= w->limit) {
        bool closed = fclose(f) == 0;
        f = closed ? s_open_segment(w, ++segment, &bytes) : nullptr;
        // The old file is closed by now, so this returns directly instead of reaching the fclose
        // after the loop.
        if (!f) {
          trace_writer_ring_fail(ring, 3);
          return nullptr;
        }
      }
      if (fwrite(row, 1, len, f) != len) {
        trace_writer_ring_fail(ring, 3);
        break;
      }
      bytes += len;
      dirty = true;
    }
    uint64_t now = s_now_ms();
    // Flushes about once a second while rows are unflushed, also when no new row arrives.
    if (dirty && now - last_flush >= 1000) {
      last_flush = now;
      dirty = false;
      if (fflush(f) != 0) {
        trace_writer_ring_fail(ring, 3);
        break;
      }
    }
  }
  // Closing writes what is still buffered, so a full disk may only show here.
  if (fclose(f) != 0) trace_writer_ring_fail(ring, 3);
  return nullptr;
}

SnesTraceWriter *SnesTraceWriterOpen(const char *prefix, const char *header, uint64_t segment_limit,
                                     uint32_t segments_kept) {
  if (!prefix || !header || !segment_limit || !segments_kept) return nullptr;
  if (strlen(prefix) >= kTracePrefixMax) return nullptr;
  SnesTraceWriter *w = new (std::nothrow) SnesTraceWriter();
  if (!w) return nullptr;
  w->header = strdup(header);
  // If strdup failed, the ring was not set up, but the value-initialised writer has null ring
  // bytes, which the cleanup can free.
  if (!w->header || !trace_writer_ring_init(&w->ring, kTraceRingSize)) {
    free(w->header);
    trace_writer_ring_free(&w->ring);
    delete w;
    return nullptr;
  }
  snprintf(w->prefix, sizeof w->prefix, "%s", prefix);
  w->limit = segment_limit;
  w->keep = segments_kept;
  // The worker reads the prefix, limit and keep count at once, so they are set before it starts.
  if (!trace_writer_ring_start(&w->ring, "snes-trace-writer", s_trace_worker, w)) {
    free(w->header);
    trace_writer_ring_free(&w->ring);
    delete w;
    return nullptr;
  }
  return w;
}

int SnesTraceWriterWrite(SnesTraceWriter *w, const void *row, size_t length) {
  if (!w || w->ring.stop.load(std::memory_order_relaxed) || w->ring.error.load(std::memory_order_acquire)) return 0;
  if (!row || length < 1 || length > kTraceRowMax) {
    // A bad row sets the error too, so later rows are refused as well.
    trace_writer_ring_fail(&w->ring, 2);
    return 0;
  }
  if (!trace_writer_ring_fits(&w->ring, 4 + length)) {
    trace_writer_ring_fail(&w->ring, 1);
    return 0;
  }
  uint8_t len_bytes[4] = {(uint8_t)length, (uint8_t)(length >> 8), (uint8_t)(length >> 16), (uint8_t)(length >> 24)};
  trace_writer_ring_put(&w->ring, len_bytes, 4);
  trace_writer_ring_put(&w->ring, row, length);
  // One publish for length and row lets the worker take both after a single pending check.
  trace_writer_ring_publish(&w->ring);
  return 1;
}

const char *SnesTraceWriterError(SnesTraceWriter *w) {
  return w ? kTraceErrors[w->ring.error.load(std::memory_order_acquire)] : nullptr;
}

const char *SnesTraceWriterClose(SnesTraceWriter *w) {
  if (!w) return nullptr;
  // The join comes before reading the error, because the worker's last writes and its fclose may
  // still set one.
  trace_writer_ring_join(&w->ring);
  const char *err = SnesTraceWriterError(w);
  free(w->header);
  trace_writer_ring_free(&w->ring);
  delete w;
  return err;
}
