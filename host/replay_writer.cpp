/*
 * Records replays to disk without making the caller wait for file work. The producer functions
 * check their arguments and put each entry into a ring as a 28-byte header and a payload; one
 * worker thread takes the entries out in order and writes them. A begin entry opens the text file
 * and its ".sav" file, snapshots, lines and frames add to them, and an end entry closes them. Both
 * sides share only the ring, whose error code stops further entries once it is set.
 * SnesReplayWriterDestroy joins the worker before it reports that code.
 */
#include "host/replay_writer.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "host/trace_writer.h"

enum : uint32_t {
  kReplayRingSize = 0x1000000,
  // The ring size less the 28 header bytes: 0x1000000 - 0x1C = 0xFFFFE4. The largest entry
  // therefore stays one byte below the size of the ring.
  kReplayPayloadLimit = 0xFFFFE4,  // a payload must stay below it
  kReplayPartMax = 0xFFFFFF,
  kReplayLineLimit = 0x1000000,
  kReplayRemoveLimit = 1400,
  kReplayHeaderBytes = 28,
};

// These numbers are the first header word of an entry. The worker refuses anything above kEnd, so
// a new kind has to keep kEnd the highest.
enum : uint32_t { kBegin = 0, kSnapshot = 1, kLine = 2, kFrame = 3, kRemove = 4, kEnd = 5 };

// The begin payload: five NUL-terminated texts in fixed fields.
static const uint32_t kBeginFields[5] = {1280, 512, 1200, 1200, 16384};
// Has to equal the sum of kBeginFields, here 20576: the producer announces this size and then
// writes field by field.
static const uint32_t kBeginBytes = 1280 + 512 + 1200 + 1200 + 16384;

struct SnesReplayWriter {
  TraceWriterRing ring;
};

// Indexed by the ring's error code: 0 is no error, 1 a full ring, 2 a bad argument and 3 a failed
// write. A new code needs a text here.
static const char *const kReplayErrors[] = {nullptr, "replay disk writer fell behind; bounded queue full",
                                            "invalid or oversized replay write", "replay file write failed"};

// 32-bit FNV-1a; the multiplication is meant to wrap. Empty input returns the start value, so an
// unused part of a frame shows as 811c9dc5.
static uint32_t s_fnv1a(const uint8_t *p, size_t n) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The monotonic clock does not jump when the system time is set, so the flush interval in the
// worker stays even.
static uint64_t s_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// ---- Producer

struct ReplayPart {
  const void *bytes;
  size_t length;
};

static bool s_accepting(SnesReplayWriter *w) {
  return w && !w->ring.stop.load(std::memory_order_relaxed) && !w->ring.error.load(std::memory_order_acquire);
}

// Sets the ring's error, so one bad argument ends the whole recording and not just this entry. The
// 0 is for callers to return directly.
static int s_invalid(SnesReplayWriter *w) {
  trace_writer_ring_fail(&w->ring, 2);
  return 0;
}

// Lowest byte first, as s_word reads it back.
static void s_put_word(TraceWriterRing *ring, uint32_t v) {
  uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  trace_writer_ring_put(ring, b, 4);
}

// Queues an entry of up to four parts; total is the payload length (for
// begin it is larger than the parts: the fields are padded).
static int s_queue(SnesReplayWriter *w, uint32_t kind, uint32_t frame, const ReplayPart *parts, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; i++) {
    // A null pointer is accepted for a part of length 0, so a frame may leave parts unused.
    if (parts[i].length > kReplayPartMax || (parts[i].length && !parts[i].bytes)) return s_invalid(w);
    total += parts[i].length;
  }
  if (total >= kReplayPayloadLimit) return s_invalid(w);
  // Room for the whole entry is checked before the first byte goes in, and publishing comes after
  // the last, so the worker is not handed half an entry. A full ring fails at once instead of
  // waiting.
  if (!trace_writer_ring_fits(&w->ring, kReplayHeaderBytes + total)) {
    trace_writer_ring_fail(&w->ring, 1);
    return 0;
  }
  s_put_word(&w->ring, kind);
  s_put_word(&w->ring, (uint32_t)total);
  s_put_word(&w->ring, frame);
  // Four lengths are written whatever the count, which keeps the header at seven words, 28 bytes.
  for (int i = 0; i < 4; i++) s_put_word(&w->ring, i < count ? (uint32_t)parts[i].length : 0);
  for (int i = 0; i < count; i++)
    if (parts[i].length) trace_writer_ring_put(&w->ring, parts[i].bytes, parts[i].length);
  trace_writer_ring_publish(&w->ring);
  return 1;
}

int SnesReplayWriterBegin(SnesReplayWriter *w, const char *path, const char *header, const char *config_path,
                          const char *mods_path, const char *mod_list) {
  if (!s_accepting(w)) return 0;
  const char *texts[5] = {path, header, config_path, mods_path, mod_list};
  // A text has to be shorter than its field, so at least one padding zero follows and ends it for
  // s_begin.
  for (int i = 0; i < 5; i++)
    if (!texts[i] || strlen(texts[i]) >= kBeginFields[i]) return s_invalid(w);
  if (!trace_writer_ring_fits(&w->ring, kReplayHeaderBytes + kBeginBytes)) {
    trace_writer_ring_fail(&w->ring, 1);
    return 0;
  }
  // As large as the largest field, because an empty mod list is padded with all 16384 bytes.
  static const uint8_t kZeros[16384] = {};
  s_put_word(&w->ring, kBegin);
  s_put_word(&w->ring, kBeginBytes);
  s_put_word(&w->ring, 0);
  s_put_word(&w->ring, kBeginBytes);
  for (int i = 0; i < 3; i++) s_put_word(&w->ring, 0);
  for (int i = 0; i < 5; i++) {
    size_t n = strlen(texts[i]);
    trace_writer_ring_put(&w->ring, texts[i], n);
    trace_writer_ring_put(&w->ring, kZeros, kBeginFields[i] - n);
  }
  trace_writer_ring_publish(&w->ring);
  return 1;
}

int SnesReplayWriterSnapshot(SnesReplayWriter *w, const void *bytes, size_t length) {
  if (!s_accepting(w)) return 0;
  ReplayPart part = {bytes, length};
  return s_queue(w, kSnapshot, 0, &part, 1);
}

int SnesReplayWriterLine(SnesReplayWriter *w, const char *text) {
  if (!s_accepting(w)) return 0;
  if (!text) return s_invalid(w);
  // The scan stops at the limit, so text without a NUL in reach is refused and not followed
  // further. No newline is added on the way to the file; the caller supplies it.
  size_t n = strnlen(text, kReplayLineLimit);
  if (n >= kReplayLineLimit) return s_invalid(w);
  ReplayPart part = {text, n};
  return s_queue(w, kLine, 0, &part, 1);
}

// The worker writes only a hash of each part, not the bytes, so the hashing costs the caller no
// time.
int SnesReplayWriterFrame(SnesReplayWriter *w, uint32_t frame, const void *p0, size_t n0, const void *p1, size_t n1,
                          const void *p2, size_t n2, const void *p3, size_t n3) {
  if (!s_accepting(w)) return 0;
  ReplayPart parts[4] = {{p0, n0}, {p1, n1}, {p2, n2}, {p3, n3}};
  return s_queue(w, kFrame, frame, parts, 4);
}

int SnesReplayWriterRemove(SnesReplayWriter *w, const char *path) {
  if (!s_accepting(w)) return 0;
  if (!path || strnlen(path, kReplayRemoveLimit) >= kReplayRemoveLimit) return s_invalid(w);
  // The NUL travels with the path, since the worker passes the payload to remove as a string.
  ReplayPart part = {path, strlen(path) + 1};
  return s_queue(w, kRemove, 0, &part, 1);
}

int SnesReplayWriterEnd(SnesReplayWriter *w) {
  if (!s_accepting(w)) return 0;
  return s_queue(w, kEnd, 0, nullptr, 0);
}

// ---- Worker

struct ReplayFiles {
  // Both are null while no replay is open. A begin that opens only one of them ends the worker, so
  // the entries that follow need to test text alone.
  FILE *text, *sav;
  uint64_t offset;  // of the next snapshot in the ".sav" file
};

static bool s_close_files(ReplayFiles *f) {
  bool ok = true;
  // fclose stands before "&& ok" so that the second file is closed even when the first one failed.
  // Its result matters, as buffered data may reach the disk only here.
  if (f->text) ok = fclose(f->text) == 0 && ok;
  if (f->sav) ok = fclose(f->sav) == 0 && ok;
  f->text = f->sav = nullptr;
  return ok;
}

static FILE *s_create(const char *path) {
  FILE *f = fopen(path, "wb");
  if (f) setvbuf(f, nullptr, _IOFBF, 65536);
  return f;
}

static bool s_write(FILE *f, const void *p, size_t n) { return fwrite(p, 1, n, f) == n; }

// Copies source to "<path><suffix>" when source exists; only a regular file
// is read, anything else at its name fails the copy without waiting on it.
static bool s_copy_if_present(const char *source, const char *path, const char *suffix) {
  if (!*source) return true;
  int why = kAtomicFileReadOk;
  FILE *in = atomic_file_fopen_read(source, &why);
  // A source that does not exist counts as success; any other reason for not opening it is a
  // failure.
  if (!in) return why == kAtomicFileReadMissing;
  std::string dest = std::string(path) + suffix;
  FILE *out = fopen(dest.c_str(), "wb");
  bool ok = out != nullptr;
  char buf[65536];
  size_t n;
  while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = s_write(out, buf, n);
  ok = ok && !ferror(in);
  fclose(in);
  if (out) ok = fclose(out) == 0 && ok;
  return ok;
}

// Cuts the payload at the same field widths the producer used. For the path "a" it creates "a" and
// "a.sav", then "a.mods.txt", and copies to "a.config.ini" and "a.mods.toml" where the sources
// exist. The copies are made when the worker gets here, not when the caller queued the entry.
// After a failure the open files stay in f for the worker to close.
static bool s_begin(ReplayFiles *f, const uint8_t *payload) {
  const char *texts[5];
  uint32_t at = 0;
  for (int i = 0; i < 5; i++) {
    texts[i] = (const char *)payload + at;
    at += kBeginFields[i];
  }
  const char *path = texts[0];
  f->text = s_create(path);
  f->sav = s_create((std::string(path) + ".sav").c_str());
  f->offset = 0;
  if (!f->text || !f->sav || !s_write(f->text, texts[1], strlen(texts[1]))) return false;
  if (!s_copy_if_present(texts[2], path, ".config.ini") || !s_copy_if_present(texts[3], path, ".mods.toml"))
    return false;
  FILE *mods = fopen((std::string(path) + ".mods.txt").c_str(), "wb");
  if (!mods) return false;
  bool ok = s_write(mods, texts[4], strlen(texts[4]));
  return (fclose(mods) == 0) && ok;
}

static uint32_t s_word(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// One entry; false on a write failure (error 3).
static bool s_apply(ReplayFiles *f, uint32_t kind, uint32_t frame, const uint32_t *lengths,
                    const uint8_t *payload) {
  char line[96];
  switch (kind) {
    case kBegin:
      // A replay still open is closed first, so a begin may follow another without an end between
      // them.
      return s_close_files(f) && s_begin(f, payload);
    case kSnapshot: {
      if (!f->text) return false;
      if (!s_write(f->sav, payload, lengths[0])) return false;
      // The line gives the place where the snapshot starts, so offset moves on only afterwards:
      // snapshots of 100 and 50 bytes are listed at 0 and 100.
      int n = snprintf(line, sizeof line, "S %zu %u %08x\n", (size_t)f->offset, lengths[0],
                       s_fnv1a(payload, lengths[0]));
      f->offset += lengths[0];
      return s_write(f->text, line, (size_t)n);
    }
    case kLine:
      return f->text && s_write(f->text, payload, lengths[0]);
    case kFrame: {
      if (!f->text) return false;
      uint32_t h[4];
      // The parts lie back to back, so at grows by each length before i does: lengths 4, 0, 8, 0
      // start at 0, 4, 4 and 12.
      for (int i = 0, at = 0; i < 4; at += lengths[i], i++) h[i] = s_fnv1a(payload + at, lengths[i]);
      int n = snprintf(line, sizeof line, "H %u %08x %08x %08x %08x\n", frame, h[0], h[1], h[2], h[3]);
      return s_write(f->text, line, (size_t)n);
    }
    case kRemove:
      // A file that is already gone counts as removed.
      return remove((const char *)payload) == 0 || errno == ENOENT;
    default:  // end
      return s_close_files(f);
  }
}

static void *s_replay_worker(void *arg) {
  SnesReplayWriter *w = (SnesReplayWriter *)arg;
  TraceWriterRing *ring = &w->ring;
  ReplayFiles files = {};
  std::vector<uint8_t> payload;
  uint64_t last_flush = s_now_ms();
  while (trace_writer_ring_wait(ring)) {
    // The wait can also end without an entry; the loop then still reaches the timed flush below.
    if (trace_writer_ring_pending(ring)) {
      uint8_t head[kReplayHeaderBytes];
      trace_writer_ring_take(ring, head, sizeof head);
      uint32_t kind = s_word(head), total = s_word(head + 4), frame = s_word(head + 8);
      uint32_t lengths[4];
      for (int i = 0; i < 4; i++) lengths[i] = s_word(head + 12 + 4 * i);
      if (kind > kEnd || total >= kReplayPayloadLimit) {
        trace_writer_ring_fail(ring, 3);
        break;
      }
      // One byte more than the payload, for a closing NUL.
      payload.resize(total + 1);
      trace_writer_ring_take(ring, payload.data(), total);
      payload[total] = 0;
      // The entry has been copied out, so its room goes back to the producer before the slow file
      // work starts.
      trace_writer_ring_release(ring);
      if (!s_apply(&files, kind, frame, lengths, payload.data())) {
        trace_writer_ring_fail(ring, 3);
        break;
      }
    }
    uint64_t now = s_now_ms();
    // Flushes at most once in 100 ms, so entries do not each cost a disk write and little is left
    // in the buffers if the program dies.
    if (files.text && now - last_flush >= 100) {
      last_flush = now;
      if (fflush(files.text) != 0 || fflush(files.sav) != 0) {
        trace_writer_ring_fail(ring, 3);
        break;
      }
    }
  }
  // Also reached after a break, so the files are closed on every way out, and a failing close is
  // still reported.
  if (!s_close_files(&files)) trace_writer_ring_fail(ring, 3);
  return nullptr;
}

SnesReplayWriter *SnesReplayWriterCreate(void) {
  SnesReplayWriter *w = new (std::nothrow) SnesReplayWriter();
  if (!w) return nullptr;
  if (!trace_writer_ring_init(&w->ring, kReplayRingSize) ||
      !trace_writer_ring_start(&w->ring, "snes-replay-writer", s_replay_worker, w)) {
    // Runs for a failed init as well as a failed start, so trace_writer_ring_free has to accept a
    // ring that was not fully set up.
    trace_writer_ring_free(&w->ring);
    delete w;
    return nullptr;
  }
  return w;
}

const char *SnesReplayWriterError(SnesReplayWriter *w) {
  return w ? kReplayErrors[w->ring.error.load(std::memory_order_acquire)] : nullptr;
}

// The join comes first, so that an error from the worker's last writes or closes is included. The
// returned text is a constant from kReplayErrors and stays valid after the delete; null means no
// error.
const char *SnesReplayWriterDestroy(SnesReplayWriter *w) {
  if (!w) return nullptr;
  trace_writer_ring_join(&w->ring);
  const char *err = SnesReplayWriterError(w);
  trace_writer_ring_free(&w->ring);
  delete w;
  return err;
}
