// Interpreter bridge: discovery records of interpreter fallbacks, RAM-routine
// images and the coverage manifest.
#include "runtime/interp_bridge_coverage.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/env_switch.h"
#include "runtime/common_rtl.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "runtime/tier2_capture.h"

// Keeps one record for each distinct site, target, mode and kind the interpreter falls back on,
// counts how each attempt ended, and exports the lot as JSON. tier2_discover opens an attempt and
// tier2_record closes it; both reach their record through FindOrAdd. A record is journalled at its
// first discovery and at the first outcome of each type, while the manifest carries the full
// totals. Outcomes in work RAM also snapshot the routine's bytes. Tier2CoverageTick writes
// periodic manifests, and Tier2CoverageReset exports before dropping the shared tables.
Tier2CovRecord *g_tier2_cov;
int g_tier2_cov_count;
int g_tier2_cov_capacity;
// Counts refused attempts rather than distinct tuples: a refused tuple is not remembered, so it
// counts again each time it returns.
uint64_t g_tier2_cov_overflow;
uint64_t g_tier2_journal_failures;
Tier2RamRoutine g_ram_routines[kTier2MaxRamRoutines];
int g_ram_routine_count;
uint64_t g_ram_routine_overflow;

// Record index + 1 per slot (0 empty); twice the record limit, so a probe
// always ends on an empty slot.
static uint32_t *g_tier2_lookup;
enum { kLookupSlots = 131072 };

// Indexed by the low two bits of a mode; bit 2 is printed apart as the emulation flag. Mode 5
// gives "M0X1" with emulation 1.
static const char *const kModeNames[4] = {"M0X0", "M0X1", "M1X0", "M1X1"};

static const char *KindName(uint8_t kind) {
  // Kind 0 and kinds above 4 both fall back to the first name, so an unknown kind still gives a
  // valid string.
  static const char *const kNames[5] = {"indirect_dispatch", "indirect_goto", "bank_miss", "call_gap", "goto_gap"};
  return kind >= 1 && kind <= 4 ? kNames[kind] : kNames[0];
}

static int FrameNow() { return (int)snes_frame_counter; }

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

static int FindOrAdd(uint32_t site, uint32_t target, uint8_t mode, uint8_t kind) {
  if (!tier2_capture_enabled()) return -1;
  site &= 0xffffff;
  target &= 0xffffff;
  if (!g_tier2_lookup) {
    g_tier2_lookup = static_cast<uint32_t *>(calloc(kLookupSlots, sizeof(uint32_t)));
    if (!g_tier2_lookup) {
      g_tier2_cov_overflow++;
      return -1;
    }
  }
  // The kind is mixed in after the mask; being 8 bits wide, it cannot push the slot out of range.
  // Collisions step to the next slot and wrap at the end.
  uint32_t i = ((((uint32_t)mode << 8) ^ site ^ (target * 96689u)) & (kLookupSlots - 1)) ^ kind;
  for (;; i = (i + 1) & (kLookupSlots - 1)) {
    uint32_t v = g_tier2_lookup[i];
    if (!v) break;
    const Tier2CovRecord &r = g_tier2_cov[v - 1];
    if (r.site == site && r.target == target && r.mode == mode && r.kind == kind) return (int)(v - 1);
  }
  // Checked after the probe, so at the limit known tuples still resolve and only new ones are
  // refused.
  if (g_tier2_cov_count >= kTier2MaxRecords) {
    g_tier2_cov_overflow++;
    return -1;
  }
  if (g_tier2_cov_count == g_tier2_cov_capacity) {
    // Capacity goes 256, 512, 1024 and so on. The lookup table holds indexes, so it stays valid
    // when realloc moves the records.
    int capacity = g_tier2_cov_capacity ? g_tier2_cov_capacity * 2 : 256;
    void *grown = realloc(g_tier2_cov, (size_t)capacity * sizeof(Tier2CovRecord));
    if (!grown) {
      g_tier2_cov_overflow++;
      return -1;
    }
    g_tier2_cov = static_cast<Tier2CovRecord *>(grown);
    g_tier2_cov_capacity = capacity;
  }
  int index = g_tier2_cov_count++;
  Tier2CovRecord &r = g_tier2_cov[index];
  r = Tier2CovRecord{};
  r.site = site;
  r.target = target;
  r.mode = mode;
  r.kind = kind;
  // WriteRecord prints this text between quotes without escaping, so it has to be fit for JSON
  // once stored here.
  tier2_capture_sanitize(r.fallback_reason, sizeof(r.fallback_reason), tier2_capture_entry_reason(target, mode));
  r.first_frame = r.last_frame = FrameNow();
  // The slot is filled last: the failure returns above leave it empty, never pointing at a record
  // that does not exist.
  g_tier2_lookup[i] = (uint32_t)index + 1;
  return index;
}

// A negative pending opens a new attempt and raises the pending count. Zero or more only finds or
// adds the record, so an attempt already counted is not counted twice.
int tier2_discover(uint32_t site, uint32_t target, uint8_t mode, uint8_t kind, int pending) {
  int index = FindOrAdd(site, target, mode, kind);
  if (index < 0 || pending >= 0) return index;
  Tier2CovRecord &r = g_tier2_cov[index];
  r.pending++;
  r.sequence = tier2_capture_next_sequence();
  // Bit 0 marks the discovery row as written; later discoveries of the same tuple only change the
  // counts in memory.
  if (!(r.journal_flags & 1)) {
    r.journal_flags |= 1;
    tier2_journal_row(&r);
  }
  return index;
}

// 32-bit FNV-1a; the multiplication wraps by design.
static uint32_t Fnv1a(const uint8_t *bytes, size_t size) {
  uint32_t h = 0x811c9dc5u;
  for (size_t i = 0; i < size; i++) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

// The 512 bytes from entry, wrapping within its bank of work RAM. Read
// straight from work RAM: the same bytes the bus gives, without touching
// the bus state of the running machine.
static void ReadImage(uint32_t entry, uint8_t out[512]) {
  // Bank $7E selects the first 64K and $7F the second. From $7FFF80, 128 bytes come from the end
  // of the bank and the other 384 from $7F0000 on.
  uint32_t bank = (entry >> 16) & 1;
  for (uint32_t k = 0; k < 512; k++) out[k] = g_ram[bank << 16 | ((entry + k) & 0xffff)];
}

// Routines are keyed by entry and mode. The first sighting stores caller, frame, bytes and hash;
// later ones only count hits and check whether the code has changed, so the exported bytes remain
// the first image.
static void CaptureRamRoutine(uint32_t site, uint32_t target, uint8_t mode) {
  for (int i = 0; i < g_ram_routine_count; i++) {
    Tier2RamRoutine &rt = g_ram_routines[i];
    if (rt.entry != target || rt.mode != mode) continue;
    // Hashing 512 bytes on each hit would be costly, so hits 2 to 64 are checked, then one in 256,
    // such as hit 257. Once set, the nondeterministic mark stays and checking stops.
    if (!rt.nondeterministic && (rt.hits < 64 || rt.hits % 256 == 0)) {
      uint8_t now[512];
      ReadImage(target, now);
      if (Fnv1a(now, sizeof(now)) != rt.hash || rt.likely_len != 0) rt.nondeterministic = 1;
    }
    rt.hits++;
    return;
  }
  if (g_ram_routine_count >= kTier2MaxRamRoutines) {
    g_ram_routine_overflow++;
    return;
  }
  Tier2RamRoutine &rt = g_ram_routines[g_ram_routine_count++];
  rt = Tier2RamRoutine{};
  rt.entry = target;
  rt.first_caller = site;
  rt.mode = mode;
  rt.hits = 1;
  rt.first_frame = FrameNow();
  ReadImage(target, rt.bytes);
  rt.hash = Fnv1a(rt.bytes, sizeof(rt.bytes));
}

void tier2_record(uint32_t site, uint32_t target, uint8_t mode, uint8_t kind, int type) {
  int index = FindOrAdd(site, target, mode, kind);
  if (index < 0) return;
  Tier2CovRecord &r = g_tier2_cov[index];
  // An observation closes no attempt, so it leaves pending alone. The zero test keeps an outcome
  // without a matching discovery from wrapping the count.
  if (type != kTier2Observed && r.pending) r.pending--;
  switch (type) {
    case kTier2Bail: r.bail++; break;
    case kTier2Completed: r.completed++; break;
    case kTier2Observed: r.observed++; break;
    default: r.yielded++; break;
  }
  r.sequence = tier2_capture_next_sequence();
  r.last_frame = FrameNow();
  uint8_t bank = (uint8_t)(r.target >> 16);
  if (bank == 0x7e || bank == 0x7f) CaptureRamRoutine(r.site, r.target, mode);
  // Types map to bits 1 to 4, clear of the discovery bit: type 2 gives 1 << 3, or 8. Only the
  // first outcome of each type adds a row.
  uint32_t bit = 1u << (1 + (type & 3));
  if (!(r.journal_flags & bit)) {
    r.journal_flags |= bit;
    tier2_journal_row(&r);
  }
}

// Writes one bare object with no separator or newline, so journal rows and manifest arrays can
// share it.
static void WriteRecord(FILE *f, const Tier2CovRecord &r) {
  fprintf(f,
          "{\"site_pc24\":\"0x%06X\",\"target_pc24\":\"0x%06X\",\"entry_mx\":\"%s\",\"emulation\":%u,"
          "\"site_kind\":\"%s\",\"fallback_reason\":\"%s\",\"observed_hits\":%llu,\"completed_hits\":%llu,"
          "\"yielded_hits\":%llu,\"pending_hits\":%llu,\"bail_hits\":%llu,\"sequence\":%llu,\"first_frame\":%d,"
          "\"last_frame\":%d}",
          r.site, r.target, kModeNames[r.mode & 3], (unsigned)(r.mode >> 2 & 1), KindName(r.kind), r.fallback_reason,
          (unsigned long long)r.observed, (unsigned long long)r.completed, (unsigned long long)r.yielded,
          (unsigned long long)r.pending, (unsigned long long)r.bail, (unsigned long long)r.sequence, r.first_frame,
          r.last_frame);
}

// The stream comes from tier2_capture_journal and is left open here. A missing stream or a stream
// error is counted and the run goes on.
void tier2_journal_row(const Tier2CovRecord *rec) {
  const char *title = rtl_game_title();
  FILE *f = tier2_capture_journal(title);
  if (!f) {
    g_tier2_journal_failures++;
    return;
  }
  tier2_capture_write_header(f, title, 1);
  fputs("\"row\":", f);
  WriteRecord(f, *rec);
  fputs("}\n", f);
  if (ferror(f)) g_tier2_journal_failures++;
}

// Sums over the records on each call; a null output pointer is skipped.
void interp_tier2_stats(int *count, uint64_t *completed, uint64_t *bail) {
  uint64_t c = 0, b = 0;
  for (int i = 0; i < g_tier2_cov_count; i++) {
    c += g_tier2_cov[i].completed;
    b += g_tier2_cov[i].bail;
  }
  if (count) *count = g_tier2_cov_count;
  if (completed) *completed = c;
  if (bail) *bail = b;
}

void tier2_emit_discoveries(FILE *f, const char *prefix) {
  for (int i = 0; i < g_tier2_cov_count; i++) {
    // The comma goes before each record but the first, so an empty list still gives a valid array.
    fputs(i ? ",\n" : "\n", f);
    fputs(prefix, f);
    WriteRecord(f, g_tier2_cov[i]);
  }
}

static unsigned long long JournalFailures() {
  return (unsigned long long)g_tier2_journal_failures + (unsigned long long)tier2_capture_journal_failed();
}

// Writes a member of an enclosing object and ends with a comma, so the caller must write another
// member after it.
void Tier2CoverageDumpJson(FILE *f) {
  fprintf(f,
          "  \"tier2_coverage\": {\n    \"total_tier_hits\": %ld,\n    \"distinct_sites\": %d,\n"
          "    \"overflowed_tuples\": %llu,\n    \"journal_write_failures\": %llu,\n    \"discoveries\": [",
          (long)interp_tier_hit_count(), g_tier2_cov_count, (unsigned long long)g_tier2_cov_overflow,
          JournalFailures());
  tier2_emit_discoveries(f, "      ");
  fputs("\n    ]\n  },\n", f);
}

// ---------------------------------------------------------------------------
// Manifest
// ---------------------------------------------------------------------------

static void WriteRamRoutines(FILE *f) {
  for (int i = 0; i < g_ram_routine_count; i++) {
    const Tier2RamRoutine &rt = g_ram_routines[i];
    // A zero likely_len means no known end: all 512 bytes are written with "terminated" false. The
    // hash covers the full image even when fewer bytes are printed.
    unsigned len = rt.likely_len ? rt.likely_len : 512;
    if (len > sizeof(rt.bytes)) len = sizeof(rt.bytes);
    fputs(i ? ",\n  " : "  ", f);
    fprintf(f,
            "{\"entry_pc24\":\"0x%06X\",\"likely_len\":%u,\"terminated\":%s,\"hash\":\"0x%08X\",\"hits\":%llu,"
            "\"first_frame\":%d,\"first_caller\":\"0x%06X\",\"entry_mx\":\"%s\",\"emulation\":%u,"
            "\"nondeterministic\":%s,\"bytes\":\"",
            rt.entry, len, rt.likely_len ? "true" : "false", rt.hash, (unsigned long long)rt.hits, rt.first_frame,
            rt.first_caller, kModeNames[rt.mode & 3], (unsigned)(rt.mode >> 2 & 1),
            rt.nondeterministic ? "true" : "false");
    for (unsigned k = 0; k < len; k++) fprintf(f, "%02X", rt.bytes[k]);
    fputs("\"}", f);
  }
}

void Tier2CoverageWriteManifest(const char *path, const char *title) {
  if (!tier2_capture_enabled() || !path || !*path) return;
  char temp_name[1100];
  // Paths of 1096 characters or more are dropped silently: with ".tmp" and the terminator they
  // would not fit in 1100 bytes.
  if ((size_t)snprintf(temp_name, sizeof(temp_name), "%s.tmp", path) >= sizeof(temp_name)) return;
  // Formatted here, in memory; the background writer puts it on disk.
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  if (!f) {
    fprintf(stderr, "[coverage] cannot write checkpoint: %s\n", temp_name);
    return;
  }
  tier2_capture_next_sequence();
  tier2_capture_write_header(f, title, 0);
  fprintf(f,
          "\"total_tier_hits\":%ld,\"distinct_sites\":%d,\"overflowed_tuples\":%llu,\"journal_write_failures\":%llu,"
          "\"discoveries\":[",
          (long)interp_tier_hit_count(), g_tier2_cov_count, (unsigned long long)g_tier2_cov_overflow,
          JournalFailures());
  tier2_emit_discoveries(f, "  ");
  fprintf(f, "],\"ram_routines_overflow\":%llu,\"ram_routines\":[", (unsigned long long)g_ram_routine_overflow);
  WriteRamRoutines(f);
  fputs("],", f);
  tier2_capture_write_costs(f);
  // Written last, so a truncated manifest lacks this mark.
  fputs("\"checkpoint_complete\":true}\n", f);
  bool ok = !ferror(f);
  // open_memstream settles data and size only on a flush or close, so the stream must be closed
  // before publishing. A failed close also counts as a failed checkpoint.
  ok = fclose(f) == 0 && ok;
  if (ok) {
    tier2_capture_publish(path, data, size);
  } else {
    fprintf(stderr, "[coverage] checkpoint failed; previous export retained: %s\n", path);
  }
  // Freed on both paths, so tier2_capture_publish must be done with the buffer by the time it
  // returns.
  free(data);
  tier2_capture_flush();
}

static EnvSwitch s_verbose{"QUILLFEN_TIER2_VERBOSE"};

void Tier2CoverageWriteDefaultManifest(const char *title) {
  if (!tier2_capture_enabled() || !tier2_capture_has_identity()) return;
  const char *path = tier2_capture_manifest_path(title);
  Tier2CoverageWriteManifest(path, title);
  if (env_switch_flag(&s_verbose, false)) fprintf(stderr, "[tier2] per-run coverage manifest: %s\n", path);
}

static int64_t s_last_checkpoint = -1;
static int64_t s_last_flush = -1;

void Tier2CoverageTick(void) {
  if (!g_tier2_capture_active) return;
  int64_t now = tier2_capture_now();
  // The first tick only starts the interval. If it falls at 100, ticks up to 104 just flush, once
  // per new clock value, and the one at 105 writes a manifest.
  if (s_last_checkpoint < 0) s_last_checkpoint = now;
  if (now != s_last_flush) {
    s_last_flush = now;
    tier2_capture_flush();
  }
  if (now - s_last_checkpoint >= 5) {
    Tier2CoverageWriteDefaultManifest(rtl_game_title());
    s_last_checkpoint = now;
  }
}

void Tier2CoverageReset(void) {
  // The export must come first, as it reads the records freed below.
  if (tier2_capture_has_identity()) Tier2CoverageWriteDefaultManifest(rtl_game_title());
  free(g_tier2_cov);
  g_tier2_cov = nullptr;
  free(g_tier2_lookup);
  g_tier2_lookup = nullptr;
  // Count and capacity must be cleared with the pointers: FindOrAdd would otherwise index a null
  // array instead of allocating afresh. Indexes handed out earlier are void from here on.
  g_tier2_cov_count = 0;
  g_tier2_cov_capacity = 0;
  g_tier2_journal_failures = 0;
  g_tier2_cov_overflow = 0;
  // Zeroing the count is enough, since CaptureRamRoutine clears a slot before reusing it.
  g_ram_routine_count = 0;
  g_ram_routine_overflow = 0;
  g_interp_bridge.tier_hits = 0;
}
