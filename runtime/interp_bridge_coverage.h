// Interpreter-fallback discovery records: which compiled site reached which
// target on the interpreter, in which mode and how each run ended; byte
// images of routines run from work RAM; and the coverage manifest that holds
// them with the instruction costs (runtime/tier2_capture.h).
//
// Emulation thread only. Nothing is recorded while capture is off.
#pragma once

#include <cstdint>
#include <cstdio>

// Site kinds.
enum : uint8_t {
  kTier2IndirectDispatch = 0,
  kTier2IndirectGoto = 1,
  kTier2BankMiss = 2,
  kTier2CallGap = 3,
  kTier2GotoGap = 4,
};
// Outcome types of tier2_record.
enum : int { kTier2Bail = 0, kTier2Completed = 1, kTier2Observed = 2, kTier2Yielded = 3 };

// One distinct (site, target, entry mode, site kind).
struct Tier2CovRecord {
  uint32_t site;
  uint32_t target;
  uint8_t mode;  // x bit 0, m bit 1, e bit 2 at entry
  uint8_t kind;
  uint64_t completed, observed, yielded, pending, bail;
  uint64_t sequence;     // capture sequence of the last change
  uint32_t journal_flags;  // bit 0 discovery row written, bit 1 + type outcome row written
  char fallback_reason[48];
  int32_t first_frame, last_frame;
};

// A routine copied into work RAM and run from there.
struct Tier2RamRoutine {
  uint32_t entry;
  uint32_t first_caller;
  uint8_t mode;
  uint8_t nondeterministic;
  uint16_t likely_len;  // 0: unknown (512 bytes reported)
  uint32_t hash;        // FNV-1a of the bytes
  uint64_t hits;
  int32_t first_frame;
  uint8_t bytes[512];
};

enum { kTier2MaxRecords = 65536, kTier2MaxRamRoutines = 64 };

extern Tier2CovRecord *g_tier2_cov;
extern int g_tier2_cov_count;
extern int g_tier2_cov_capacity;
extern uint64_t g_tier2_cov_overflow;
extern uint64_t g_tier2_journal_failures;
extern Tier2RamRoutine g_ram_routines[kTier2MaxRamRoutines];
extern int g_ram_routine_count;
extern uint64_t g_ram_routine_overflow;

// Finds or adds the record; pending < 0 counts a run started (and journals
// the record's first sighting). The record's index, or -1 while capture is
// off or when the table is full (counted as an overflow).
int tier2_discover(uint32_t site, uint32_t target, uint8_t mode, uint8_t kind, int pending);
// A run's end (or a sighting, type kTier2Observed): counts it, captures a
// target in banks $7E/$7F, journals the first outcome of each type.
void tier2_record(uint32_t site, uint32_t target, uint8_t mode, uint8_t kind, int type);
// One journal line for the record; a missing journal or a write error is counted.
void tier2_journal_row(const Tier2CovRecord *rec);
// Record count, completed and bail sums; each out pointer optional.
void interp_tier2_stats(int *count, uint64_t *completed, uint64_t *bail);
// The records as JSON objects, each after prefix, separated by ",\n".
void tier2_emit_discoveries(FILE *f, const char *prefix);
// The "tier2_coverage" section of a larger JSON report.
void Tier2CoverageDumpJson(FILE *f);
// Formats the manifest and hands it to the background writer.
void Tier2CoverageWriteManifest(const char *path, const char *title);
// The manifest at the capture's path, when capture is on and has an identity.
void Tier2CoverageWriteDefaultManifest(const char *title);
// Once per frame and every 16,384 captured instructions: flushes the journal
// each wall-clock second, writes the default manifest every 5 seconds.
void Tier2CoverageTick(void);
// Writes the default manifest, then forgets every record and RAM routine.
void Tier2CoverageReset(void);
