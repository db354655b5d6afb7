/*
 * Notes resume-address changes and control transfers in fixed rings as the interpreter runs, while
 * the run loop fills the step ring through an inline note, and prints the newest records when a
 * dump is asked for. Each ring has a running total that serves as the next record's index; the
 * slot is that index modulo the ring size, so old records are overwritten in place. Environment
 * switches turn on per-instruction traces, where interp_trace_before must run ahead of
 * interp_trace_after for the same instruction because it saves registers the latter compares. A
 * separate sorted list, loaded on demand, answers which addresses stay interpreted.
 */
#include "runtime/interp_bridge_diag.h"

#include <algorithm>
#include <cstddef>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/interp_bridge.h"
#include "snes/cart.h"
#include "snes/sdd1.h"
#include "snes/snes.h"

// ---------------------------------------------------------------------------
// Rings
// ---------------------------------------------------------------------------

InterpResumeRecord g_resume_ring[kInterpResumeRing];
// Counts records ever noted, not records held, so it keeps growing after the ring has wrapped.
uint64_t g_resume_ring_n;
InterpEdgeRecord g_interp_edges[kInterpEdgeRing];
uint64_t g_interp_edges_n;
// A real key fills at most 56 bits (two 24-bit addresses and an 8-bit kind), so all ones matches
// none and the first note goes to the search.
uint64_t g_interp_edge_last_key = ~0ull;
uint64_t g_interp_edge_last_index;
InterpStepRecord g_itrace_recent[kInterpStepRing];
static_assert(sizeof(InterpStepRecord) == 12 && offsetof(InterpStepRecord, frame) == 4 &&
                  offsetof(InterpStepRecord, s) == 8 && offsetof(InterpStepRecord, opcode) == 10 &&
                  offsetof(InterpStepRecord, zero) == 11 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "interp_bridge_note_step writes the record as two little-endian words");
uint64_t g_itrace_recent_n;

// Indexed by the site number; the order is part of the record format, and the bound of 16 is
// repeated in interp_bridge_resume_site_name.
static const char *const kSiteNames[16] = {
    "irq_pending", "deadline",        "d9_irq",      "d9_deadline",     "quiescent", "stable_poll",
    "joypad_wait", "nested_handoff",  "yield_flag",  "wai",             "deadline_unwind",
    "yield_unwind", "yield_primitive", "step_cap",   "external",        "rollback"};
static const char *const kKindNames[4] = {"set", "unwind_arm", "unwind_consume", "restore"};
// Edge kinds start at 1, so entry 0 is a filler that keeps the index equal to the kind.
static const char *const kEdgeKindNames[9] = {"?", "branch", "jump", "call", "return", "vector", "external",
                                              "aot_call", "entry"};

// Whether index is still held by a ring of that size with total records.
static bool s_held(uint64_t index, uint64_t total, uint64_t size) { return index < total && total - index <= size; }

// Only the target is masked to 24 bits; from is stored as passed. Both depths are narrowed to 8
// bits to fit the record.
void interp_bridge_resume_note(uint8_t site, uint8_t kind, uint32_t from, uint32_t to, uint16_t s) {
  const InterpBridgeState &b = g_interp_bridge;
  g_resume_ring[g_resume_ring_n++ % kInterpResumeRing] = {
      from, to & 0xffffff, (int32_t)snes_frame_counter, s, site, kind, (int8_t)b.depth, (int8_t)b.sched_depth};
}

uint64_t interp_bridge_resume_total(void) { return g_resume_ring_n; }
uint32_t interp_bridge_resume_capacity(void) { return kInterpResumeRing; }

// The index is a record number, not a slot. With 1,500 records noted and 1,024 slots, 476 to 1499
// can be read; 475 has been overwritten and 1500 does not exist yet.
bool interp_bridge_resume_get(uint64_t index, InterpResumeRecord *out) {
  if (!out || !s_held(index, g_resume_ring_n, kInterpResumeRing)) return false;
  *out = g_resume_ring[index % kInterpResumeRing];
  return true;
}

const char *interp_bridge_resume_site_name(uint32_t site) { return site < 16 ? kSiteNames[site] : "?"; }
const char *interp_bridge_resume_kind_name(uint32_t kind) { return kind < 4 ? kKindNames[kind] : "?"; }

// The newest record of each (from, to, kind) that an edge matched or
// appended, direct-mapped: a hit names the one record of that key the window
// of 8 can hold (a later one would have been noted here), so only a slot
// taken by another key makes the note scan the window.
struct EdgeCacheSlot {
  uint64_t key;
  // The offset of one lets zero-initialized static storage stand for an empty cache without a
  // setup step.
  uint64_t index;  // record index + 1; 0 empty
};
static EdgeCacheSlot s_edge_cache[256];

// Finds a recent record of the same transfer to count into, first through the cache slot and then
// by scanning the newest 8 records, and appends a new one if neither has it. It ends by storing
// the result for both the cache and the inline note.
void interp_edge_note_search(uint32_t from, uint32_t to, uint8_t kind, uint8_t opcode, uint16_t s) {
  from &= 0xffffff;
  to &= 0xffffff;
  int32_t frame = (int32_t)snes_frame_counter;
  uint64_t n = g_interp_edges_n;
  const uint64_t key = interp_edge_key(from, to, kind);
  // The multiplication mixes from, to and kind into the top byte, and the shift keeps just that
  // byte: a slot number from 0 to 255.
  EdgeCacheSlot &slot = s_edge_cache[(key * 0x9e3779b97f4a7c15ull) >> 56];
  uint64_t found = 0;
  if (slot.index && slot.key == key) {
    // With n = 20 the window is records 12 to 19: record 12 gives 20 - 12 = 8 and is reused,
    // record 11 gives 9 and is not. A key match outside the window needs no scan, and found stays
    // 0 so that a new record is made.
    if (n - (slot.index - 1) <= 8) found = slot.index;
  } else {
    // Walks back from the newest record. i is the record index plus one, the same form as
    // slot.index, so found means the same on both paths; i > 0 ends the walk when fewer than 8
    // records exist.
    for (uint64_t i = n, seen = 0; i > 0 && seen < 8; i--, seen++) {
      const InterpEdgeRecord &e = g_interp_edges[(i - 1) % kInterpEdgeRing];
      if (e.to == to && e.from == from && e.kind == kind) {
        found = i;
        break;
      }
    }
  }
  if (found) {
    // The stack pointer, opcode and first frame stay those of the first sighting; a repeat changes
    // just the count and the last frame.
    InterpEdgeRecord &e = g_interp_edges[(found - 1) % kInterpEdgeRing];
    e.count++;
    e.last_frame = frame;
  } else {
    // Once the ring is full this replaces the oldest record. The total is raised afterwards, and
    // found takes the new record's index plus one.
    g_interp_edges[n % kInterpEdgeRing] = {from, to, frame, frame, 1, s, kind, opcode};
    g_interp_edges_n = n + 1;
    found = n + 1;
  }
  // The slot is taken over even if another key held it; that key falls back to the window scan at
  // its next note.
  slot.key = key;
  slot.index = found;
  // The inline interp_edge_note counts into this record without any check of its own, so both
  // values must be set together on every path through here.
  g_interp_edge_last_key = key;
  g_interp_edge_last_index = found - 1;
}

// Classifies a 65816 opcode by the transfer it can cause; the numbers index kEdgeKindNames.
static constexpr uint8_t EdgeKindForOp(uint8_t op) {
  switch (op) {
    // BRK and COP, which enter through a vector.
    case 0x00:
    case 0x02: return 5;
    // The eight conditional branches, then BRA and BRL. The opcode alone does not tell whether a
    // branch was taken.
    case 0x10: case 0x30: case 0x50: case 0x70: case 0x90: case 0xb0: case 0xd0: case 0xf0:
    case 0x80:
    case 0x82: return 1;
    // JSR, JSL and the indexed indirect JSR.
    case 0x20:
    case 0x22:
    case 0xfc: return 3;
    // RTI, RTS and RTL.
    case 0x40:
    case 0x60:
    case 0x6b: return 4;
    case 0x4c:
    case 0x5c:
    case 0x6c:
    case 0x7c:
    case 0xdc: return 2;
    // An opcode that cannot redirect the program counter itself, so a transfer seen after it came
    // from elsewhere.
    default: return 6;
  }
}

// Each macro spells out four of the next smaller one, so the table's four 64-entry blocks cover
// opcodes 0 to 255 once each, in order. A lookup then costs one load in place of the switch.
#define EDGE_KINDS4(n) EdgeKindForOp(n), EdgeKindForOp(n + 1), EdgeKindForOp(n + 2), EdgeKindForOp(n + 3)
#define EDGE_KINDS16(n) EDGE_KINDS4(n), EDGE_KINDS4(n + 4), EDGE_KINDS4(n + 8), EDGE_KINDS4(n + 12)
#define EDGE_KINDS64(n) EDGE_KINDS16(n), EDGE_KINDS16(n + 16), EDGE_KINDS16(n + 32), EDGE_KINDS16(n + 48)
const uint8_t g_interp_edge_kinds[256] = {EDGE_KINDS64(0), EDGE_KINDS64(64), EDGE_KINDS64(128), EDGE_KINDS64(192)};
#undef EDGE_KINDS64
#undef EDGE_KINDS16
#undef EDGE_KINDS4

uint64_t interp_bridge_edge_total(void) { return g_interp_edges_n; }
uint32_t interp_bridge_edge_capacity(void) { return kInterpEdgeRing; }

bool interp_bridge_edge_get(uint64_t index, InterpEdgeRecord *out) {
  if (!out || !s_held(index, g_interp_edges_n, kInterpEdgeRing)) return false;
  *out = g_interp_edges[index % kInterpEdgeRing];
  return true;
}

const char *interp_bridge_edge_kind_name(uint32_t kind) {
  return kind >= 1 && kind <= 8 ? kEdgeKindNames[kind] : "?";
}

uint64_t interp_bridge_step_total(void) { return g_itrace_recent_n; }

bool interp_bridge_step_get(uint64_t index, InterpStepRecord *out) {
  if (!out || !s_held(index, g_itrace_recent_n, kInterpStepRing)) return false;
  *out = g_itrace_recent[index % kInterpStepRing];
  return true;
}

bool interp_bridge_notes_kept(void) { return true; }

// ---------------------------------------------------------------------------
// Dumps
// ---------------------------------------------------------------------------

static int s_clamp(int n, uint64_t total, uint64_t size) {
  // The smaller of the total and the ring size is what can still be read. With 100 records noted,
  // a request for 512 gives 100, and so does a request for 0.
  uint64_t held = total < size ? total : size;
  return n <= 0 || (uint64_t)n > held ? (int)held : n;
}

// The heading with the count and the total, then one row for each of the
// last n records, oldest first.
template <typename Row>
static void s_dump(FILE *f, int n, uint64_t total, uint64_t size, const char *heading, Row row) {
  if (!f) f = stderr;
  n = s_clamp(n, total, size);
  // The heading is itself the format string and must take an int and then an unsigned long long.
  fprintf(f, heading, n, (unsigned long long)total);
  // Counts in record numbers and hands the row a slot. For 1,500 records, 1,024 slots and n = 64,
  // records 1436 to 1499 come from slots 412 to 475. An empty ring prints the heading alone.
  for (uint64_t i = total - (uint64_t)n; i < total; i++) row(f, i % size);
}

void interp_bridge_dump_resume_ring(int n, FILE *f) {
  s_dump(f, n, g_resume_ring_n, kInterpResumeRing, "[interp_resume] last %d resume-PC writes (of %llu total):\n",
         [](FILE *out, uint64_t i) {
           const InterpResumeRecord &r = g_resume_ring[i];
           fprintf(out, "  f%-6d %-15s %-14s $%06X -> $%06X sp=%04X depth=%d sched=%d\n", r.frame,
                   interp_bridge_resume_site_name(r.site), interp_bridge_resume_kind_name(r.kind), r.from, r.to, r.s,
                   r.bridge_depth, r.sched_depth);
         });
}

void interp_bridge_dump_recent_edges(int n, FILE *f) {
  s_dump(f, n, g_interp_edges_n, kInterpEdgeRing, "[interp_edges] last %d control transfers (of %llu recorded):\n",
         [](FILE *out, uint64_t i) {
           const InterpEdgeRecord &e = g_interp_edges[i];
           fprintf(out, "  f%-6d..%-6d %-8s $%06X -> $%06X op=%02X sp=%04X x%u\n", e.first_frame, e.last_frame,
                   interp_bridge_edge_kind_name(e.kind), e.from, e.to, e.opcode, e.s, e.count);
         });
}

void interp_bridge_dump_recent_steps(int n, FILE *f) {
  s_dump(f, n, g_itrace_recent_n, kInterpStepRing, "[interp_recent] last %d interp steps (of %llu total):\n",
         [](FILE *out, uint64_t i) {
           const InterpStepRecord &r = g_itrace_recent[i];
           fprintf(out, "  f%-6d $%06X op=%02X sp=%04X\n", r.frame, r.pc24, r.opcode, r.s);
         });
}

void interp_bridge_dump_recent(int n, FILE *f) {
  interp_bridge_dump_recent_steps(n, f);
  // For n from 1 to 3 the division would give 0, which the dump takes as a request for everything
  // held, so small values are passed on unchanged.
  interp_bridge_dump_recent_edges(n < 4 ? n : n / 4, f);
  interp_bridge_dump_resume_ring(64, f);
}

void itrace_install_dump_hook(void) { g_interp_recent_dump_hook = interp_bridge_dump_recent; }

// Exists for its constructor, which installs the hook during static initialization with no call
// from elsewhere.
static const struct DumpHookInstaller {
  DumpHookInstaller() { itrace_install_dump_hook(); }
} s_dump_hook_installer;

// Either array may be null, which skips its rows but not its heading. A non-null spin must have
// 256 entries, since it is read as a ring indexed by step number.
void itrace_dump(uint32_t entry, const InterpTracePair *head, int head_count, const InterpTracePair *spin, long total) {
  fprintf(stderr, "[interp_trace] BAIL entry=$%06X total_steps=%ld\n", entry, total);
  fputs("[interp_trace] entry path:\n", stderr);
  for (int i = 0; head && i < head_count; i++) fprintf(stderr, "    [%d] $%06X op=$%02X\n", i, head[i].pc24, head[i].opcode);
  long shown = total < 48 ? total : 48;
  if (shown < 0) shown = 0;
  fprintf(stderr, "[interp_trace] last %ld steps (the spin):\n", shown);
  // With total = 300, steps 252 to 299 are shown: slots 252 to 255, then 0 to 43.
  for (long step = total - shown; spin && step < total; step++)
    fprintf(stderr, "    $%06X op=$%02X\n", spin[step % 256].pc24, spin[step % 256].opcode);
}

// ---------------------------------------------------------------------------
// Interpreted-target list
// ---------------------------------------------------------------------------

static EnvSwitch s_target_file{"QUILLFEN_LLE_INTERP_TARGET_FILE"};
// Owned here, sorted ascending, and null whenever the count is 0.
static uint32_t *s_interp_file_targets;
static int s_interp_file_count;
// The switch's text the list was read for: a switch read again (after
// env_switch_reset) with another text reads the file again.
static const char *s_interp_file_text;
// Tells a list not read yet from one read while the switch had no text; the text pointer is null
// in both cases.
static bool s_interp_file_loaded;

uint32_t *interp_bridge_read_targets(FILE *f, int *count) {
  *count = 0;
  if (!f) return nullptr;
  int capacity = 256, n = 0;
  uint32_t *list = (uint32_t *)malloc(sizeof(uint32_t) * capacity);
  if (!list) return nullptr;
  char line[64];
  while (fgets(line, sizeof line, f)) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    // Blank lines and lines starting with another character, such as # or $, are passed over.
    if (!isxdigit((unsigned char)*p)) continue;
    // Base 16 also accepts a 0x prefix, and parsing stops at the first character that is not a
    // digit, so text may follow the number.
    uint32_t value = (uint32_t)strtoul(p, nullptr, 16) & 0xffffff;
    if (n == capacity) {
      uint32_t *grown = (uint32_t *)realloc(list, sizeof(uint32_t) * capacity * 2);
      // A failed realloc leaves the old block valid, so the entries read so far are kept and
      // returned.
      if (!grown) break;
      list = grown;
      capacity *= 2;
    }
    list[n++] = value;
  }
  // An empty result is null with a count of 0, leaving the caller nothing to free.
  if (n == 0) {
    free(list);
    return nullptr;
  }
  // rtl_aot_node_denied looks addresses up by binary search, which needs this order.
  std::sort(list, list + n);
  *count = n;
  return list;
}

// Loads the list at the first call and again when the switch returns a different text pointer;
// other calls cost a pointer comparison and a lookup.
bool rtl_aot_node_denied(uint32_t pc) {
  const char *path = env_switch_text(&s_target_file);
  if (!s_interp_file_loaded || path != s_interp_file_text) {
    // Set before the file is opened, so a missing file is not tried again at every call; the list
    // just stays empty.
    s_interp_file_loaded = true;
    s_interp_file_text = path;
    free(s_interp_file_targets);
    // Pointer and count are cleared together because the steps below may load nothing, and a stale
    // count would send the search into freed memory.
    s_interp_file_targets = nullptr;
    s_interp_file_count = 0;
    if (path && *path) {
      if (FILE *f = atomic_file_fopen_read(path, nullptr)) {
        s_interp_file_targets = interp_bridge_read_targets(f, &s_interp_file_count);
        fclose(f);
      }
    }
  }
  if (!s_interp_file_count) return false;
  return std::binary_search(s_interp_file_targets, s_interp_file_targets + s_interp_file_count, pc & 0xffffff);
}

// ---------------------------------------------------------------------------
// Trace switches
// ---------------------------------------------------------------------------

static EnvSwitch s_interp_trace{"QUILLFEN_INTERP_TRACE"};
static EnvSwitch s_dtrace{"QUILLFEN_INTERP_DTRACE"};
static EnvSwitch s_pctrace{"QUILLFEN_INTERP_PCTRACE"};
static EnvSwitch s_xce_trace{"QUILLFEN_XCE_TRACE"};
static EnvSwitch s_cyc_watch{"QUILLFEN_CYC_WATCH"};
static EnvSwitch s_c2watch{"QUILLFEN_C2WATCH"};
static EnvSwitch s_trap_badpb{"QUILLFEN_TRAP_BADPB"};
static EnvSwitch s_ibrwatch{"QUILLFEN_IBRWATCH"};
static EnvSwitch s_ibrwatch_frame{"QUILLFEN_IBRWATCH_FRAME"};

// A hex range "%lx-%lx" from a switch; false when unset or malformed.
static bool s_range(EnvSwitch *sw, unsigned long *lo, unsigned long *hi) {
  const char *v = env_switch_text(sw);
  // Both numbers must parse, as in c08000-c08fff. The first may have been stored even when this
  // returns false, so the bounds are meaningful only on true.
  return v && sscanf(v, "%lx-%lx", lo, hi) == 2;
}

// Steps between progress lines; the default 0 means off.
static int64_t s_pctrace_every(void) { return env_switch_int(&s_pctrace, 0, 0, INT64_MAX); }

bool interp_bridge_ibrwatch_run(uint32_t target) {
  unsigned long lo, hi;
  if (!s_range(&s_ibrwatch, &lo, &hi)) return false;
  target &= 0xffffff;
  // Both ends of the range are included.
  if (target < lo || target > hi) return false;
  int64_t frame = env_switch_c_int(&s_ibrwatch_frame, -1, INT64_MIN, INT64_MAX);
  // A negative frame, the default, matches every frame.
  return frame < 0 || frame == (int64_t)snes_frame_counter;
}

// The ibrwatch switches are left out because they select whole runs, not instructions. A
// per-instruction switch added to the traces must be added here too.
bool interp_bridge_traces_on(void) {
  unsigned long lo, hi;
  return env_switch_set(&s_interp_trace) || env_switch_set(&s_dtrace) || s_pctrace_every() >= 1 ||
         env_switch_set(&s_xce_trace) || s_range(&s_cyc_watch, &lo, &hi) || env_switch_set(&s_c2watch) ||
         env_switch_set(&s_trap_badpb);
}

// The spin ring of the per-run records: the last 256 steps traced.
static InterpTracePair s_spin[256];
// Counts across runs and is not restarted for a new one, so the ring may still show steps of the
// run before.
static long s_spin_steps;
// Messages printed so far, held against limits of 8, 8 and 3,000 for the life of the process.
static uint32_t s_low_exec_msgs, s_cop_msgs, s_c2w_msgs;
// D and S as they were before the instruction, handed from interp_trace_before to
// interp_trace_after.
static uint16_t s_d_before, s_s_before;

// Prints up to count traced steps, oldest first. The callers run it before adding the current
// instruction, so the list ends with the one before it.
static void s_prior(int count) {
  long n = s_spin_steps < count ? s_spin_steps : count;
  for (long step = s_spin_steps - n; step < s_spin_steps; step++)
    fprintf(stderr, " $%06X/%02X", s_spin[step % 256].pc24, s_spin[step % 256].opcode);
  fputc('\n', stderr);
}

// Prints the run's entry path and the recent rings, then ends the process with status 43; it does
// not return.
static void s_trap(InterpRun *run, uint32_t pc24, uint8_t op) {
  const Interp816Regs &r = run->core.regs;
  fprintf(stderr, "[trap-badpb] interp entered PB=$%02X at pc=$%06X op=$%02X frame=%d sp=$%04X — corrupted control "
          "transfer\n", r.pb, pc24, op, (int)snes_frame_counter, r.sp);
  InterpTracePair head[8];
  for (int i = 0; i < run->head_count && i < 8; i++) head[i] = {run->head_pc[i], run->head_op[i]};
  // The spin ring is filled only under the interpreter trace switch; a total of 0 otherwise keeps
  // unused entries from being printed.
  itrace_dump(run->target, head, run->head_count, s_spin, env_switch_set(&s_interp_trace) ? s_spin_steps : 0);
  interp_bridge_dump_recent(512, stderr);
  fflush(stderr);
  fflush(stdout);
  exit(43);
}

void interp_trace_before(InterpRun *run, uint32_t pc24, uint8_t op) {
  const Interp816Regs &r = run->core.regs;
  int64_t every = s_pctrace_every();
  if (every >= 1) {
    // Step 0 matches any interval: with 1000, steps 0, 1000 and 2000 are printed.
    if (run->steps % every == 0) fprintf(stderr, "[pctrace] step=%ld pc=%06X op=%02X\n", (long)run->steps, pc24, op);
    if (run->steps < 4) fprintf(stderr, "[pctrace] step=%ld pre-runOpcode pc=%06X\n", (long)run->steps, pc24);
  }
  if (env_switch_set(&s_interp_trace)) {
    uint32_t prev = run->prev_pc24;
    // 0xffffffff means there is no previous instruction. The casts drop the bank, so going from
    // $808123 to $001F00 compares 8123 with 1F00 and is reported as a move from the upper half of
    // a bank to the lower.
    if (prev != 0xffffffff && (uint16_t)prev >= 0x8000 && (uint16_t)pc24 < 0x8000 && s_low_exec_msgs < 8) {
      s_low_exec_msgs++;
      fprintf(stderr, "[interp_low_exec] from=$%06X/%02X to=$%06X m=%u x=%u db=$%02X sp=$%04X a=$%04X prior:", prev,
              run->prev_op, pc24, r.mf, r.xf, r.db, r.sp, r.a);
      s_prior(64);
    }
    if (op == 0x02 && s_cop_msgs < 8) {
      s_cop_msgs++;
      fprintf(stderr, "[interp_cop] pc=$%06X m=%u x=%u db=$%02X sp=$%04X a=$%04X prior:", pc24, r.mf, r.xf, r.db, r.sp,
              r.a);
      s_prior(16);
    }
    // Comes after the messages above so that their history excludes this instruction, and before
    // the trap below so that its dump includes it.
    s_spin[s_spin_steps++ % 256] = {pc24, op};
  }
  // XCE exchanges carry and the emulation flag. It has not run yet, so the current carry is the
  // value e is about to take.
  if (op == 0xfb && env_switch_set(&s_xce_trace))
    fprintf(stderr, "[xce] f=%d pc=$%06X e=%d->%d sp=$%04X\n", (int)snes_frame_counter, pc24, r.e, r.c, r.sp);
  if (env_switch_set(&s_c2watch) && pc24 >= 0xc2fd40 && pc24 < 0xc30000 && s_c2w_msgs < 3000) {
    s_c2w_msgs++;
    CpuState *cpu = run->cpu;
    uint8_t b[4];
    // The cast wraps within the bank: from offset FFFE the four bytes are at FFFE, FFFF, 0000 and
    // 0001.
    for (int i = 0; i < 4; i++) b[i] = cpu_read8(cpu, r.pb, (uint16_t)(r.pc + i));
    Sdd1 *sdd1 = g_snes && g_snes->cart ? g_snes->cart->sdd1 : nullptr;
    uint8_t reg[4];
    // Without the chip the four registers are printed as FF.
    for (int i = 0; i < 4; i++) reg[i] = sdd1 ? sdd1_read(sdd1, 0x4804 + i) : 0xff;
    fprintf(stderr,
            "[c2w] f=%d pc=$%06X m=%u x=%u e=%u db=$%02X sp=$%04X a=$%04X b=%02X %02X %02X %02X r4804=%02X "
            "r4805=%02X r4806=%02X r4807=%02X\n",
            (int)snes_frame_counter, pc24, r.mf, r.xf, r.e, r.db, r.sp, r.a, b[0], b[1], b[2], b[3], reg[0], reg[1],
            reg[2], reg[3]);
  }
  if (env_switch_set(&s_trap_badpb) && r.pb >= 0x40 && r.pb <= 0x7d) s_trap(run, pc24, op);
  s_d_before = r.dp;
  s_s_before = r.sp;
}

// The registers now hold the result, while pc24 and op still describe the instruction that
// produced it.
void interp_trace_after(InterpRun *run, uint32_t pc24, uint8_t op, int cycles) {
  const Interp816Regs &r = run->core.regs;
  if (s_pctrace_every() >= 1 && run->steps < 4)
    fprintf(stderr, "[pctrace] step=%ld post-runOpcode cyc=%d pc=%02X:%04X\n", (long)run->steps, cycles, r.pb, r.pc);
  if (env_switch_set(&s_dtrace) && r.dp != s_d_before)
    fprintf(stderr, "[interp_d] f=%d pc=$%06X op=$%02X D=$%04X->$%04X S=$%04X->$%04X\n", (int)snes_frame_counter, pc24,
            op, s_d_before, r.dp, s_s_before, r.sp);
  unsigned long lo, hi;
  if (s_range(&s_cyc_watch, &lo, &hi) && pc24 >= lo && pc24 <= hi) {
    const InterpBridgeBus &bus = g_interp_bus;
    // Cycles without a bus transfer; the test keeps the unsigned subtraction from wrapping when
    // transfers exceed the cycle count.
    uint32_t internal = (uint32_t)cycles > bus.bus_cycles ? (uint32_t)cycles - bus.bus_cycles : 0;
    // An internal cycle counts as 6 master clocks: 8 cycles with 5 transfers leave 3 internal,
    // adding 18 to bus_master.
    fprintf(stderr,
            "[cyc] f=%d pc=$%06X op=$%02X cyc=%d bus_xfers=%u bus_master=%llu internal=%u master_delta=%llu\n",
            (int)snes_frame_counter, pc24, op, cycles, bus.bus_cycles, (unsigned long long)bus.bus_master, internal,
            (unsigned long long)(bus.bus_master + (uint64_t)internal * 6));
  }
}
