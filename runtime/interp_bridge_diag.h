/* Interpreter bridge diagnostics: three always-on rings that explain after
 * the fact what the interpreter did (resume-address changes, control
 * transfers, interpreted instructions), their dumps, the trace switches
 * read once per process, and the list of addresses that stay interpreted
 * (QUILLFEN_LLE_INTERP_TARGET_FILE). Emulation thread only; the rings are
 * never cleared and are not part of any snapshot.
 * C-compatible: generated code asks rtl_aot_node_denied. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kInterpResumeRing = 1024, kInterpEdgeRing = 16384, kInterpStepRing = 8192 };

/* A change of the resume address, or an unwind armed or taken. */
typedef struct InterpResumeRecord {
  uint32_t from, to;
  int32_t frame;
  uint16_t s;
  uint8_t site;  /* InterpResumeSite */
  uint8_t kind;  /* 0 set, 1 unwind_arm, 2 unwind_consume, 3 restore */
  int8_t bridge_depth, sched_depth;
} InterpResumeRecord;

/* One control transfer between interpreted addresses. */
typedef struct InterpEdgeRecord {
  uint32_t from, to;
  int32_t first_frame, last_frame;
  uint32_t count;
  uint16_t s;
  uint8_t kind; /* 1 branch, 2 jump, 3 call, 4 return, 5 vector, 6 external, 7 aot_call, 8 entry */
  uint8_t opcode;
} InterpEdgeRecord;

/* One interpreted instruction. */
typedef struct InterpStepRecord {
  uint32_t pc24;
  int32_t frame;
  uint16_t s;
  uint8_t opcode, zero;
} InterpStepRecord;

/* An (address, opcode) pair of the per-run trace records. */
typedef struct InterpTracePair {
  uint32_t pc24;
  uint8_t opcode;
} InterpTracePair;

/* Resume ring. get: false for a null out or an index not held. */
void interp_bridge_resume_note(uint8_t site, uint8_t kind, uint32_t from, uint32_t to, uint16_t s);
uint64_t interp_bridge_resume_total(void);
uint32_t interp_bridge_resume_capacity(void);
bool interp_bridge_resume_get(uint64_t index, InterpResumeRecord *out);
const char *interp_bridge_resume_site_name(uint32_t site);
const char *interp_bridge_resume_kind_name(uint32_t kind);

/* Edge ring: a repeat of one of the newest 8 records (same from, to, kind)
 * counts there instead of taking a record. The note is inline for a repeat
 * of the last note (a loop's back edge): no note came in between, so its
 * record is the newest of its key and inside the window. */
extern struct InterpEdgeRecord g_interp_edges[kInterpEdgeRing];
extern uint64_t g_interp_edge_last_key; /* ~0: none */
extern uint64_t g_interp_edge_last_index;
extern uint32_t snes_frame_counter;
void interp_edge_note_search(uint32_t from, uint32_t to, uint8_t kind, uint8_t opcode, uint16_t s);
static inline uint64_t interp_edge_key(uint32_t from, uint32_t to, uint8_t kind) {
  return (from & 0xffffff) | (uint64_t)(to & 0xffffff) << 24 | (uint64_t)kind << 48;
}
static inline void interp_edge_note(uint32_t from, uint32_t to, uint8_t kind, uint8_t opcode, uint16_t s) {
  if (interp_edge_key(from, to, kind) == g_interp_edge_last_key) {
    InterpEdgeRecord *e = &g_interp_edges[g_interp_edge_last_index % kInterpEdgeRing];
    e->count++;
    e->last_frame = (int32_t)snes_frame_counter;
    return;
  }
  interp_edge_note_search(from, to, kind, opcode, s);
}
/* Kind of the transfer the previous opcode caused (6 external for others),
 * by opcode. */
extern const uint8_t g_interp_edge_kinds[256];
static inline uint8_t interp_edge_kind_for_op(uint8_t opcode) { return g_interp_edge_kinds[opcode]; }
uint64_t interp_bridge_edge_total(void);
uint32_t interp_bridge_edge_capacity(void);
bool interp_bridge_edge_get(uint64_t index, InterpEdgeRecord *out);
const char *interp_bridge_edge_kind_name(uint32_t kind);

/* Step ring; the note is inline: the run loop makes one every instruction. */
extern InterpStepRecord g_itrace_recent[kInterpStepRing];
extern uint64_t g_itrace_recent_n;
static inline void interp_bridge_note_step(uint32_t pc24, uint8_t opcode, uint16_t s) {
  /* Two little-endian stores: address and frame, then S, opcode and the
   * zero byte (the layout is checked where the ring is defined). */
  uint8_t *r = (uint8_t *)&g_itrace_recent[g_itrace_recent_n++ & (kInterpStepRing - 1)];
  const uint64_t head = pc24 | (uint64_t)(uint32_t)snes_frame_counter << 32;
  const uint32_t tail = (uint32_t)s | (uint32_t)opcode << 16;
  memcpy(r, &head, 8);
  memcpy(r + 8, &tail, 4);
}
uint64_t interp_bridge_step_total(void);
bool interp_bridge_step_get(uint64_t index, InterpStepRecord *out);
/* True when the edge and step rings are kept. */
bool interp_bridge_notes_kept(void);

/* Dumps of the last n records, oldest first (file null: stderr; n <= 0 or
 * more than is held: all that is held). dump_recent: the steps, the edges
 * (n / 4 from n = 4 on) and the last 64 resume records. */
void interp_bridge_dump_resume_ring(int n, FILE *f);
void interp_bridge_dump_recent_edges(int n, FILE *f);
void interp_bridge_dump_recent_steps(int n, FILE *f);
void interp_bridge_dump_recent(int n, FILE *f);
/* Stores interp_bridge_dump_recent in g_interp_recent_dump_hook (done at
 * program start). */
void itrace_install_dump_hook(void);
/* A run's entry path and the last min(total, 48) steps of the spin ring. */
void itrace_dump(uint32_t entry, const InterpTracePair *head, int head_count, const InterpTracePair *spin, long total);

/* Where the instruction at pc falls through to (bank kept). */
uint32_t interp_fallthrough_pc(uint32_t pc, uint8_t opcode, uint8_t m, uint8_t x);

/* True when a run starting at target prints the "[ibr]" messages. */
bool interp_bridge_ibrwatch_run(uint32_t target);
/* True when pc (24 bits) is in the list of addresses that stay interpreted. */
bool rtl_aot_node_denied(uint32_t pc);
/* Reads a target list: lines (63 characters at most) beginning, after
 * blanks, with a hexadecimal number; the numbers masked to 24 bits, sorted.
 * A new array the caller frees, or null when none was read. */
uint32_t *interp_bridge_read_targets(FILE *f, int *count);

/* True when one of the per-instruction trace switches is set. */
bool interp_bridge_traces_on(void);

#ifdef __cplusplus
}

struct InterpRun;
// The run loop's per-instruction traces while interp_bridge_traces_on():
// before executing op at pc24 (may end the program: QUILLFEN_TRAP_BADPB),
// and after it was accounted with its cycles.
void interp_trace_before(InterpRun *run, uint32_t pc24, uint8_t op);
void interp_trace_after(InterpRun *run, uint32_t pc24, uint8_t op, int cycles);
#endif
