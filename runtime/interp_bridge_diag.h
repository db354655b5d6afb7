/* Interpreter bridge diagnostics: the resume, edge and step rings and the
 * per-run trace switches. This build keeps no rings and no traces: every
 * entry point records nothing and the queries report empty rings.
 * C-compatible: generated code asks rtl_aot_node_denied. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One control transfer between interpreted addresses. */
typedef struct InterpEdgeRecord {
  uint32_t from, to;
  int32_t first_frame, last_frame;
  uint32_t count;
  uint16_t s;
  uint8_t kind; /* 1 branch, 2 jump, 3 call, 4 return, 5 vector, 6 external, 7 aot_call, 8 entry */
  uint8_t opcode;
} InterpEdgeRecord;

/* A change of the resume address, or an unwind armed or taken (site and kind
 * numbers as the bridge's InterpResumeSite / InterpResumeKind). */
void interp_bridge_resume_note(uint8_t site, uint8_t kind, uint32_t from, uint32_t to, uint16_t s);
/* A control transfer (addresses masked to 24 bits). */
void interp_edge_note(uint32_t from, uint32_t to, uint8_t kind, uint8_t opcode, uint16_t s);
/* Kind of the transfer the previous opcode caused; 0 while no ring is kept. */
uint8_t interp_edge_kind_for_op(uint8_t opcode);
/* Edges ever recorded, and record index (false when not held). */
uint64_t interp_bridge_edge_total(void);
bool interp_bridge_edge_get(uint64_t index, InterpEdgeRecord *out);
/* One interpreted instruction for the step ring. */
void interp_bridge_note_step(uint32_t pc24, uint8_t opcode, uint16_t s);
/* True when the edge and step rings are kept; while false a run may leave
 * out the edge and step notes (they would record nothing). */
bool interp_bridge_notes_kept(void);
/* True when a run starting at target prints the "[ibr]" messages. */
bool interp_bridge_ibrwatch_run(uint32_t target);
/* True when pc (24 bits) is in the list of addresses that stay interpreted. */
bool rtl_aot_node_denied(uint32_t pc);

#ifdef __cplusplus
}
#endif
