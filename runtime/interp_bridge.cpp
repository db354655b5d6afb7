#include "runtime/interp_bridge.h"

#include "runtime/common_cpu_infra.h"

uint32_t g_interp_apu_driving;
uint32_t g_interp_wlog_pc24;
InterpRecentDumpHook *g_interp_recent_dump_hook;

// The interpreter is not wired in yet: every entry point behaves as a run that
// bailed before its first instruction, which leaves the stack balanced the
// way each caller expects after a bail.
uint32_t interp_tier_dispatch(CpuState *, uint32_t) { return 0; }
uint32_t interp_tier_dispatch_interrupt(CpuState *, uint32_t) { return 0; }
uint32_t interp_tier_dispatch_tail_ex(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                      uint8_t frame_size, int kind) {
  return interp_tier_dispatch_balanced(cpu, target, site, entry_s, frame_size, kind);
}
uint32_t interp_tier_dispatch_tail(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                   uint8_t frame_size) {
  return interp_tier_dispatch_tail_ex(cpu, target, site, entry_s, frame_size, 0);
}
uint32_t interp_tier_dispatch_balanced(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                       uint8_t frame_size, int kind) {
  return cpu_unresolved_abandon_balanced(cpu, kind ? target : site, entry_s, frame_size);
}
uint32_t interp_tier_dispatch_popped_return(CpuState *cpu, uint32_t, uint32_t, uint16_t restore_s) {
  cpu->S = restore_s;
  return 0;
}
uint32_t interp_tier_dispatch_rewritten_return(CpuState *, uint32_t, uint32_t) { return 0; }
uint32_t interp_tier_run_call_frame(CpuState *cpu, uint32_t, uint32_t, uint8_t frame_size, uint32_t *) {
  cpu->S = (uint16_t)(cpu->S + frame_size);
  return 0;
}
uint32_t interp_tier_run_call(CpuState *cpu, uint32_t target, uint32_t site) {
  return interp_tier_run_call_frame(cpu, target, site, 2, nullptr);
}
uint32_t interp_tier_dispatch_bank_miss(CpuState *cpu, uint32_t site, uint16_t entry_s, uint8_t frame_size) {
  return cpu_unresolved_abandon_balanced(cpu, site, entry_s, frame_size);
}
uint32_t interp_bridge_lle_yield_unwind(CpuState *, uint32_t) { return RECOMP_UNWIND; }
uint64_t interp_tier_hit_count(void) { return 0; }

void interp_bridge_abandon_frame(void) {
  g_interp_apu_driving = 0;
  g_interp_wlog_pc24 = 0;
}
