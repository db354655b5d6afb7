#include "runtime/interp_bridge_diag.h"

// The rings and trace switches come with the diagnostics work; until then
// nothing is recorded.
void interp_bridge_resume_note(uint8_t, uint8_t, uint32_t, uint32_t, uint16_t) {}
void interp_edge_note(uint32_t, uint32_t, uint8_t, uint8_t, uint16_t) {}
uint8_t interp_edge_kind_for_op(uint8_t) { return 0; }
uint64_t interp_bridge_edge_total(void) { return 0; }
bool interp_bridge_edge_get(uint64_t, InterpEdgeRecord *) { return false; }
void interp_bridge_note_step(uint32_t, uint8_t, uint16_t) {}
bool interp_bridge_notes_kept(void) { return false; }
bool interp_bridge_ibrwatch_run(uint32_t) { return false; }
bool rtl_aot_node_denied(uint32_t) { return false; }
