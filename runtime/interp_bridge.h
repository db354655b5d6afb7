/* Interpreter bridge: runs routines without compiled code on the 65816 core
 * and returns to compiled code. C-compatible: generated code calls the
 * tier-dispatch entry points.
 *
 * Every tier-dispatch entry point returns what a compiled body returns: 0
 * continue after the call site, 0x40000000 an unwind is armed (pass it up),
 * n (1 <= n < 0x40000000) return through n compiled frames. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "runtime/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero while the bridge advances the audio unit from its own bus clock. */
extern uint32_t g_interp_apu_driving;
/* 24-bit address of the instruction the bridge is executing (0 outside a run). */
extern uint32_t g_interp_wlog_pc24;
/* Installed by the bridge's diagnostics: dumps the last steps (count, file). */
typedef void InterpRecentDumpHook(int count, FILE *f);
extern InterpRecentDumpHook *g_interp_recent_dump_hook;

/* Call mode at target from the compiled call site. */
uint32_t interp_tier_dispatch(CpuState *cpu, uint32_t target);
/* An interrupt handler at target, ended by RTI. */
uint32_t interp_tier_dispatch_interrupt(CpuState *cpu, uint32_t target);
uint32_t interp_tier_dispatch_tail_ex(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                      uint8_t frame_size, int kind);
uint32_t interp_tier_dispatch_tail(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                   uint8_t frame_size);
/* Call mode whose return must leave S = entry_s + frame_size. */
uint32_t interp_tier_dispatch_balanced(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                       uint8_t frame_size, int kind);
/* A popped return address without a usable body; a bail restores S = restore_s. */
uint32_t interp_tier_dispatch_popped_return(CpuState *cpu, uint32_t target, uint32_t site, uint16_t restore_s);
uint32_t interp_tier_dispatch_rewritten_return(CpuState *cpu, uint32_t target, uint32_t site);
/* A call whose frame_size-byte return frame is already pushed. */
uint32_t interp_tier_run_call_frame(CpuState *cpu, uint32_t target, uint32_t site, uint8_t frame_size,
                                    uint32_t *return_pc_out);
/* A JSR whose return address is already pushed. */
uint32_t interp_tier_run_call(CpuState *cpu, uint32_t target, uint32_t site);
uint32_t interp_tier_dispatch_bank_miss(CpuState *cpu, uint32_t site, uint16_t entry_s, uint8_t frame_size);
/* Arms an unwind to resume_pc for the run that owns the bounce; 0x40000000. */
uint32_t interp_bridge_lle_yield_unwind(CpuState *cpu, uint32_t resume_pc);
uint64_t interp_tier_hit_count(void);

/* After the watchdog abandoned a frame by a jump: puts every nesting, owner,
 * bounce and unwind record back to its idle state. */
void interp_bridge_abandon_frame(void);

#ifdef __cplusplus
}
#endif
