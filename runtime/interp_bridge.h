/* Interpreter bridge: runs routines without compiled code on the 65816 core
 * against g_cpu and returns to compiled code. C-compatible: generated code
 * calls the tier-dispatch entry points.
 *
 * Every tier-dispatch entry point returns what a compiled body returns: 0
 * continue after the call site, 0x40000000 an unwind is armed (pass it up),
 * n (1 <= n < 0x40000000) return through n compiled frames.
 *
 * A run (interp_bridge_run_ex2) has one of five modes:
 *   call       yield_pc 0                     ends on an RTS/RTL that leaves S above exit S
 *   task       call mode with a hand-off list ... or on reaching a listed address
 *   interrupt  yield_pc 0, interrupt set      ends on RTI
 *   scheduler  yield_pc = the yield address   ends on the yield flag, WAI, a cooperative yield
 *   quiescent  yield_pc 0xFFFFFFFE            ends on a pending IRQ, the deadline, a wait, WAI
 * and returns 0 (bail: step cap, nesting cap, a contained bail in a yielding
 * mode), 1 (finished or yielded) or n >= 3 (a bounced compiled body asked to
 * return through n - 2 frames and the run is nested).
 *
 * Emulation thread only. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTERP_YIELD_QUIESCENT 0xFFFFFFFEu /* yield_pc of a quiescent run */
#define INTERP_BRIDGE_MAX_DEPTH 64        /* runs nested on the native stack */
#define INTERP_BRIDGE_RB_STATE_SIZE 584   /* the "SRBI" block */

/* Non-zero while the bridge advances the audio unit from its own bus clock. */
extern uint32_t g_interp_apu_driving;
/* 24-bit address of the instruction the bridge is executing (0 outside a run). */
extern uint32_t g_interp_wlog_pc24;
/* Installed by the bridge's diagnostics: dumps the last steps (count, file). */
typedef void InterpRecentDumpHook(int count, FILE *f);
extern InterpRecentDumpHook *g_interp_recent_dump_hook;

/* Counters: writes through the bridge's bus, interpreted instructions,
 * bounces into compiled bodies. */
extern uint64_t g_interp_bridge_write_epoch;
extern uint64_t g_interp_bridge_steps;
extern uint64_t g_interp_bridge_bounces;

/* Called before every interpreted instruction (chained by mods: save the old
 * value, call it from yours, put it back on reset). */
typedef void InterpPcHook(uint32_t pc24, uint32_t m, uint32_t x);
extern InterpPcHook *g_interp_bridge_pc_hook;
/* Called before each bounce into a compiled body. */
typedef void InterpBounceHook(uint32_t target, uint32_t m, uint32_t x, uint32_t apu_driving);
extern InterpBounceHook *g_interp_bridge_bounce_hook;
/* A pre-opcode hook: runs before the instruction at its address. */
typedef void InterpPreOpcodeHook(CpuState *cpu, uint32_t pc24);

/* ------------------------------------------------------------------------
 * Runs
 * ---------------------------------------------------------------------- */
/* The one run routine: outcome 0, 1 or n >= 3 (above); registers end in cpu.
 * out_pc / return_pc_out are optional; targets is the caller's hand-off list.
 * A run that would nest deeper than INTERP_BRIDGE_MAX_DEPTH bails (0) at once. */
int32_t interp_bridge_run_ex2(CpuState *cpu, uint32_t target, uint16_t exit_s, uint32_t *out_pc,
                              uint32_t *return_pc_out, uint32_t yield_pc, uint16_t flag_addr, uint8_t flag_value,
                              int task, const uint32_t *targets, int target_count, int interrupt);
/* Call mode from the current S; the outcome. */
int32_t interp_bridge_run(CpuState *cpu, uint32_t target);
/* Scheduler mode yielding at yield_pc when the bank-0 byte at flag_addr is 0 / flag_value. */
int32_t interp_bridge_run_scheduler(CpuState *cpu, uint32_t target, uint32_t yield_pc, uint16_t flag_addr);
int32_t interp_bridge_run_loop(CpuState *cpu, uint32_t target, uint32_t yield_pc, uint16_t flag_addr,
                               uint8_t flag_value);
/* Task mode: also ends on reaching one of the count addresses. */
int32_t interp_bridge_resume_task(CpuState *cpu, uint32_t target, uint16_t exit_s, const uint32_t *targets,
                                  int count);
/* Quiescent mode from resume_pc; the frame driver reads the resume state after. */
void interp_bridge_run_until_quiescent(CpuState *cpu, uint32_t resume_pc);
/* An interrupt handler at vector (already pushed frame), ended by RTI. */
void interp_bridge_run_interrupt(CpuState *cpu, uint32_t vector);
/* True while a scheduler or quiescent run is active. */
bool interp_bridge_in_lle_scheduler(void);
/* Tier-dispatch entries since the last coverage reset. */
uint64_t interp_tier_hit_count(void);

/* ------------------------------------------------------------------------
 * Tier-dispatch entry points (generated code and the dispatch layer)
 * ---------------------------------------------------------------------- */
/* Call mode at target from the compiled call site. */
uint32_t interp_tier_dispatch(CpuState *cpu, uint32_t target);
/* An interrupt handler at target, ended by RTI, inside an interrupt context. */
uint32_t interp_tier_dispatch_interrupt(CpuState *cpu, uint32_t target);
/* Inside a bounce a tail dispatch arms an unwind for the owning run instead of running. */
uint32_t interp_tier_dispatch_tail_ex(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                      uint8_t frame_size, int kind);
uint32_t interp_tier_dispatch_tail(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                   uint8_t frame_size);
/* Call mode whose return must leave S = entry_s + frame_size; a bail abandons the call. */
uint32_t interp_tier_dispatch_balanced(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                       uint8_t frame_size, int kind);
/* A popped return address without a usable body; a bail restores S = restore_s. */
uint32_t interp_tier_dispatch_popped_return(CpuState *cpu, uint32_t target, uint32_t site, uint16_t restore_s);
/* A rewritten return; handed to the run that owns the bounce when it should take it. */
uint32_t interp_tier_dispatch_rewritten_return(CpuState *cpu, uint32_t target, uint32_t site);
/* A call whose frame_size-byte return frame is already pushed. */
uint32_t interp_tier_run_call_frame(CpuState *cpu, uint32_t target, uint32_t site, uint8_t frame_size,
                                    uint32_t *return_pc_out);
/* A JSR whose return address is already pushed. */
uint32_t interp_tier_run_call(CpuState *cpu, uint32_t target, uint32_t site);
uint32_t interp_tier_dispatch_bank_miss(CpuState *cpu, uint32_t site, uint16_t entry_s, uint8_t frame_size);

/* ------------------------------------------------------------------------
 * Unwinds and owners
 * ---------------------------------------------------------------------- */
/* Arms an unwind to resume_pc for the run that owns the bounce; 0x40000000. */
uint32_t interp_bridge_lle_yield_unwind(CpuState *cpu, uint32_t resume_pc);
/* 1 when a bounce is in progress and its compiled frames share one entry S. */
int interp_bridge_has_direct_paired_bounce(void);
/* 1 when a return to ret_s with S = s belongs to the run that owns the bounce. */
int interp_bridge_return_targets_owner(uint16_t ret_s, uint16_t s);
/* Addresses never bounced into: the first min(count, 16), masked to 24 bits. */
void interp_bridge_set_lle_bounce_exclusions(const uint32_t *pcs, int count);
/* Bounces in yielding runs: -1 by QUILLFEN_LLE_BOUNCE, 0 never, 1 allowed (sign of p). */
void interp_bridge_set_scheduler_aot_policy(int p);

/* ------------------------------------------------------------------------
 * Hooks and redirects
 * ---------------------------------------------------------------------- */
/* Adds (pc & $7FFFFF, callback); an existing identical pair succeeds without a
 * second entry. False for a null callback or a full table (256). */
bool interp_bridge_add_pre_opcode_hook(uint32_t pc24, InterpPreOpcodeHook *callback);
/* Replaces the first entry's callback at the address or appends; a null
 * callback removes every entry. */
void interp_bridge_set_pre_opcode_hook(uint32_t pc24, InterpPreOpcodeHook *callback);
/* From inside a pre-opcode hook: continue at pc24 instead of the hooked instruction. */
void interp_bridge_pre_opcode_redirect(uint32_t pc24);
/* Always 0. */
int interp816_opcode_hook(void);

/* ------------------------------------------------------------------------
 * Resume state read by the frame drivers
 * ---------------------------------------------------------------------- */
/* Where the next quiescent run starts; 0 = not set. */
uint32_t interp_bridge_lle_resume_pc(void);
void interp_bridge_set_lle_resume_pc(uint32_t pc24);
/* The last yielding run ended on WAI / in the quiescence test; reading clears. */
uint32_t interp_bridge_lle_took_wai(void);
bool interp_bridge_lle_took_quiescent(void);
/* Master clock at which quiescent runs yield; 0 = none. */
void interp_bridge_set_master_deadline(uint64_t master);
/* For compiled code inside a bounce under a yielding run: the deadline has
 * passed (and the next armed unwind becomes a deadline unwind). */
bool interp_bridge_lle_master_deadline_reached(CpuState *cpu);

/* ------------------------------------------------------------------------
 * The "SRBI" block (584 bytes, little-endian), inside the execution record:
 *   0    4    "SRBI"
 *   4    4    zero
 *   8    8    master clocks not yet given to the audio unit
 *   16   8    write counter
 *   24   8    continuous-read counter
 *   32   8    dynamic-progress counter
 *   40   8    bus clocks of the current instruction
 *   48   4    bus accesses of the current instruction
 *   52   4    bus timing on (0 or 1)
 *   56   4    resume address
 *   60   4    WAI yield flag (0 or 1)
 *   64   8    master-clock deadline
 *   72   512  64 dynamic-value slots: 32-bit address, last value, valid (0 or 1), 2 zero bytes
 * ---------------------------------------------------------------------- */
uint32_t interp_bridge_rb_state_size(void);
/* Writes the block into the caller's 584 bytes; null is ignored. */
void interp_bridge_rb_state_save(uint8_t *block);
/* Restores every field; 1. A null block, a wrong magic or a flag byte above 1
 * is refused (0) and nothing changes. */
int interp_bridge_rb_state_load(const uint8_t *block);

/* ------------------------------------------------------------------------
 * Bus callbacks of the interpreter core and the audio flush
 * ---------------------------------------------------------------------- */
uint8_t bridge_bus_read(CpuState *cpu, uint32_t address24);
void bridge_bus_write(CpuState *cpu, uint32_t address24, uint8_t value);
/* Only the register window ($2000-$5FFE, banks without bit 22, adjacent
 * bytes); false leaves the access to byte callbacks. */
bool bridge_bus_read_word(CpuState *cpu, uint32_t low, uint32_t high, uint16_t *out);
bool bridge_bus_write_word(CpuState *cpu, uint32_t low, uint32_t high, uint16_t value, bool rmw);
/* Gives the audio unit the master clocks the bridge ran; takes the audio lock. */
void bridge_apu_flush(CpuState *cpu);
/* Pending master clocks that trigger a flush (QUILLFEN_LLE_APU_FLUSH_THRESH, 1024). */
uint64_t bridge_bounce_flush_thresh(void);
/* Clears the dynamic-value slots and the four progress counters. */
void interp_bridge_reset_dynamic_cache(void);

/* ------------------------------------------------------------------------
 * Wait loops
 * ---------------------------------------------------------------------- */
/* True for this title's known wait-loop addresses. */
bool interp_wait_fp_special_pc(uint32_t pc24);
/* Instructions the wait fast path has executed in this process. */
uint64_t interp_bridge_wait_fastpath_insns(void);

/* After the watchdog abandoned a frame by a jump: puts every nesting, owner,
 * bounce, unwind, deadline and scheduler record back to its idle state. */
void interp_bridge_abandon_frame(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* ==========================================================================
 * Shared between the bridge's own files (interp_bridge*.cpp); not a contract.
 * ======================================================================== */
#include <cstddef>
#include <cstring>

#include "runtime/common_cpu_infra.h"
#include "runtime/recomp_hw.h"
#include "snes/cart.h"
#include "snes/interp816.h"
#include "snes/snes.h"

// Nesting, owner frame, unwinds, scheduler target and resume state.
struct InterpBridgeState {
  int32_t depth;                // runs active on the native stack
  int32_t sched_depth;          // of which scheduler or quiescent
  uint16_t owner_exit_s;        // exit S of the innermost run
  bool owner_exit_valid;
  bool owner_is_scheduler;
  int32_t bounce_owner_depth;   // depth of the run whose bounce is in progress (0 none)
  int32_t bounce_recomp_base;   // compiled call-stack depth at that bounce (-1 none)
  bool unwind_active;
  uint32_t unwind_pc24;
  int32_t unwind_owner_depth;
  bool unwind_is_deadline;
  bool next_unwind_is_deadline;
  uint32_t sched_yield_pc;      // 0 none
  uint16_t sched_yield_flag_addr;
  uint8_t sched_yield_flag_value;
  int32_t scheduler_aot_policy; // -1 unset
  uint32_t exclusions[16];
  int exclusion_count;
  uint64_t tier_hits;
  // Resume state.
  uint32_t resume_pc24;
  uint32_t wai_yield;
  bool quiescent_yield;
  uint64_t master_deadline;
};
extern InterpBridgeState g_interp_bridge;

// One dynamic-value slot.
struct InterpDynamicSlot {
  uint32_t address;
  uint8_t value;
  uint8_t valid;
};

// Bus timing and progress counters (the write counter is g_interp_bridge_write_epoch).
struct InterpBridgeBus {
  uint64_t continuous_read_epoch;
  uint64_t volatile_read_epoch;
  uint64_t dynamic_progress_epoch;
  // Grows with the write counter and dynamic_progress_epoch (and when either
  // is set): one compare tells a quiescent run that it made progress.
  uint64_t progress_epoch;
  uint64_t bus_master;   // bus clocks of the current instruction
  uint32_t bus_cycles;   // bus accesses of the current instruction
  uint32_t bus_timing_active;
  uint64_t apu_pending_master;
  InterpDynamicSlot dynamic[64];
  // Latched at the start of every run (interp_bus_attach) and by the public
  // entry points: the switches the bus asks, and whether the cartridge has a
  // coprocessor (which keeps the beam and the coprocessors synced every
  // instruction).
  uint64_t apu_flush_thresh;
  bool no_apu, regwrite_diag, apu_port_diag;
  bool beam_eager;
  // The running cartridge, for the bus address of direct reads; latched
  // again after anything outside the run had the machine (a hook, a bounce).
  Cart *cart;
  // It is an SA-1 board (whose frame timeline takes the audio).
  bool sa1;
  // The lazily kept beam: the instruction end that must sync it (0: the
  // next one), and whether instruction ends since the last sync were skipped.
  uint64_t beam_due;
  bool beam_behind;
  // Instruction ends that moved the beam (and the coprocessors).
  uint64_t beam_syncs;
  // While a run loop counts the audio lazily: apu_pending_master holds the
  // clocks up to apu_mark, and the clocks since are counted when asked for.
  uint64_t apu_mark;
  bool apu_deferred;
};
extern InterpBridgeBus g_interp_bus;

// Resume-record sites (their names live with the diagnostics).
enum InterpResumeSite : uint8_t {
  kResumeIrqPending = 0,
  kResumeDeadline = 1,
  kResumeD9Irq = 2,
  kResumeD9Deadline = 3,
  kResumeQuiescent = 4,
  kResumeStablePoll = 5,
  kResumeJoypadWait = 6,
  kResumeNestedHandoff = 7,
  kResumeYieldFlag = 8,
  kResumeWai = 9,
  kResumeDeadlineUnwind = 10,
  kResumeYieldUnwind = 11,
  kResumeYieldPrimitive = 12,
  kResumeStepCap = 13,
  kResumeExternal = 14,
  kResumeRollback = 15,
};
enum InterpResumeKind : uint8_t { kResumeSet = 0, kResumeUnwindArm = 1, kResumeUnwindConsume = 2, kResumeRestore = 3 };

// Quiescence history: the machine state at the last 64 tests, bucketed by
// hash. A wait loop starts where a transfer goes back (a backward branch, a
// jump to itself), so the test runs only on an instruction at or below the
// address of the one before it, and a state counts again within 64 steps.
// The key holds A, X, Y, S, PC, D, PB, DB and the nine flags (the first 23
// bytes of the core's register block, zero-padded to three words) with the
// write and continuous-read counters.
enum { kInterpQuiesceWindow = 64 };
struct InterpQuiesceKey {
  uint64_t regs[3];
  uint64_t write_epoch;
  uint64_t continuous_epoch;
};
struct InterpQuiesceSlot {
  InterpQuiesceKey key;
  uint64_t stamp;  // step counter when written; 0 = empty
  uint32_t count;
};
// A slot joins its bucket only when a lookup meets more than a few unhashed
// slots (fewer are compared one by one): keys stored under other counters can
// never match, so most slots are overwritten or outdated without a hash. A
// slot written over leaves its bucket's bit behind; lookups skip such bits.
struct InterpQuiesce {
  InterpQuiesceSlot slot[64];
  uint64_t bucket[64];      // hashed slots per bucket, with bits of slots since written over
  uint8_t slot_bucket[64];  // the bucket a slot is in; 0xFF none
  uint64_t unhashed;        // slots written under the current counters, not in a bucket yet
  uint32_t unhashed_count;  // their number
  uint32_t tests;           // tests in this run; the next one writes slot tests % 64
  // Counters at the previous test: when they moved, no stored key can match.
  uint64_t last_write_epoch, last_continuous_epoch;
  // Address of the previous test, and whether a test under the current
  // counters was at or below its predecessor's address (without one the
  // addresses only rose and no stored key can match).
  uint32_t last_pc24;
  bool revisit;
};

// Poll snapshots of the stable-poll test.
struct InterpPollSnap {
  uint32_t pc24;
  uint16_t a, x, y, s, d;
  uint8_t db;
  uint8_t c, z, v, n, i, dflag, mf, xf, e;
  uint64_t write_epoch;
  uint64_t volatile_epoch;
  uint64_t stamp;
  bool used;
};

// Everything one run keeps on the native stack (trivially destructible).
struct InterpRun {
  Interp816 core;
  CpuState *cpu;
  uint32_t target;
  uint16_t exit_s;
  uint32_t *out_pc;
  uint32_t *return_pc_out;
  uint32_t yield_pc;
  uint16_t flag_addr;
  uint8_t flag_value;
  bool task;
  const uint32_t *targets;
  int target_count;
  bool interrupt;
  bool yielding;   // scheduler or quiescent
  bool quiescent;
  bool scheduler;
  bool ibr;        // "[ibr]" messages for this run
  bool fast_path;  // the wait fast path may run
  bool notes;      // the edge and step notes are recorded (interp_bridge_notes_kept)
  int64_t steps;
  uint64_t saved_progress_epoch;
  uint32_t prev_pc24;  // previous instruction (0xFFFFFFFF before the first)
  uint8_t prev_op;
  uint32_t fallthrough;
  uint32_t head_pc[8];
  uint8_t head_op[8];
  int head_count;
  InterpQuiesce quiesce;
  InterpPollSnap poll[4];
  uint32_t poll_next;
};

// The bridge's bus. A read on a synced page table: work RAM and LoROM/HiROM
// ROM pages read their bytes directly (the first 8 KiB of work RAM count as
// a continuous source); registers, SRAM and coprocessor boards go through
// the decoder. timed: the access is an instruction's (bus timing on), which
// the core's accesses always are.
void interp_bus_write(CpuState *cpu, uint32_t a24, uint8_t value, bool timed);
// Word accesses inside the register window (interp_bus_word_window).
bool interp_bus_read_word_window(CpuState *cpu, uint32_t low, uint32_t high, uint16_t *out);
bool interp_bus_write_word_window(CpuState *cpu, uint32_t low, uint32_t high, uint16_t value);

// A continuous source's value: a change is progress.
inline void interp_bus_track(uint32_t a, uint8_t v) {
  InterpBridgeBus &bus = g_interp_bus;
  InterpDynamicSlot &s = bus.dynamic[(a ^ (a >> 8) ^ (a >> 16)) & 63];
  if (s.valid && s.address == a && s.value == v) return;
  s.address = a;
  s.value = v;
  s.valid = 1;
  bus.dynamic_progress_epoch++;
  bus.progress_epoch++;
}

uint8_t interp_bus_read_decoded_timed(CpuState *cpu, uint32_t a24, bool timed);
// Takes the running cartridge into g_interp_bus (cart, sa1).
void interp_bus_latch_cart(void);

inline __attribute__((always_inline)) uint8_t interp_bus_read(CpuState *cpu, uint32_t a, bool timed) {
  a &= 0xffffff;
  const CpuBusPage &page = g_cpu_bus_pages[a >> CPU_BUS_PAGE_SHIFT];
  if (__builtin_expect(!page.base, 0)) return interp_bus_read_decoded_timed(cpu, a, timed);
  InterpBridgeBus &bus = g_interp_bus;
  if (timed || bus.bus_timing_active) {
    bus.bus_cycles++;
    bus.bus_master += cpu_bus_direct_page_speed(&page, g_memsel);
  }
  uint8_t v = page.base[a & CPU_BUS_PAGE_MASK];
  if (page.kind == kCpuBusPageLowWram) {
    bus.continuous_read_epoch++;
    interp_bus_track(a, v);
  }
  cpu->open_bus = v;
  if (Cart *cart = bus.cart) cart->cpuBusAddress = a;
  return v;
}

// The register window of the word accesses: adjacent bytes, $2000-$5FFE of a
// bank without bit 22.
inline bool interp_bus_word_window(uint32_t low, uint32_t high) {
  uint16_t off = (uint16_t)low;
  return high == low + 1 && !(low & 0x400000) && off >= 0x2000 && off <= 0x5ffe;
}

// Brings apu_pending_master up to the master clock while a run loop counts
// the audio lazily.
inline void interp_apu_settle(const CpuState *cpu) {
  InterpBridgeBus &bus = g_interp_bus;
  if (bus.apu_deferred) {
    bus.apu_pending_master += cpu->master_clock - bus.apu_mark;
    bus.apu_mark = cpu->master_clock;
  }
}
// Points the core's callbacks at the bridge's bus with cpu as user; syncs the
// page table, latches the bus's switches and starts the lazy beam afresh.
void interp_bus_attach(Interp816 *core, CpuState *cpu);
// Brings the lazily kept beam to the last instruction end before anything
// outside the run can look at it or change it (a decoded bus access, a hook,
// a bounce, the end of the run); the next instruction end syncs again.
void interp_beam_catch_up(CpuState *cpu);
// The same before a register read, which changes nothing the beam's next
// event depends on: the next instruction end may skip again. A beam left
// behind stands where the last sync put it, below the event clock that sync
// asked for, so catching up only counts clocks.
inline void interp_beam_catch_up_for_read(CpuState *cpu) {
  InterpBridgeBus &bus = g_interp_bus;
  if (bus.beam_behind) {
    bus.beam_behind = false;
    if (g_snes) snes_count_master_clock(g_snes, cpu->master_clock);
  }
}
// A byte of code or data without bus side effects (no counters, no timing,
// open bus kept; registers read as 0). Direct pages are read in place.
uint8_t interp_peek8_decoded(CpuState *cpu, uint32_t a24);
inline uint8_t interp_peek8(CpuState *cpu, uint32_t a24) {
  a24 &= 0xffffff;
  const CpuBusPage &page = g_cpu_bus_pages[a24 >> CPU_BUS_PAGE_SHIFT];
  return page.base ? page.base[a24 & CPU_BUS_PAGE_MASK] : interp_peek8_decoded(cpu, a24);
}
// Register transfer between g_cpu and the core: in copies no PC and no
// interrupt flag; out copies every register and flag and rebuilds P.
inline void interp_regs_to_core(Interp816Regs *r, const CpuState *cpu) {
  r->a = cpu->A;
  r->x = cpu->X;
  r->y = cpu->Y;
  r->sp = cpu->S;
  r->dp = cpu->D;
  r->db = cpu->DB;
  r->pb = cpu->PB;
  r->c = cpu->C != 0;
  r->z = cpu->Z != 0;
  r->v = cpu->V != 0;
  r->n = cpu->N != 0;
  r->i = cpu->I != 0;
  r->d = cpu->decimal != 0;
  r->xf = cpu->x != 0;
  r->mf = cpu->m != 0;
  r->e = cpu->e != 0;
}
inline void interp_regs_from_core(CpuState *cpu, const Interp816Regs *r) {
  cpu->A = r->a;
  cpu->X = r->x;
  cpu->Y = r->y;
  cpu->S = r->sp;
  cpu->D = r->dp;
  cpu->DB = r->db;
  cpu->PB = r->pb;
  cpu->C = r->c;
  cpu->Z = r->z;
  cpu->V = r->v;
  cpu->N = r->n;
  cpu->I = r->i;
  cpu->decimal = r->d;
  cpu->x = r->xf;
  cpu->m = r->mf;
  cpu->e = r->e;
  cpu->P = (uint8_t)(r->c | r->z << 1 | r->i << 2 | r->d << 3 | r->xf << 4 | r->mf << 5 | r->v << 6 | r->n << 7);
}
// The run loop (called only by interp_bridge_run_ex2).
int32_t interp_run_core(InterpRun *run);
// Ends a run with a yield at pc24: resume record, resume address, registers, audio flush; 1.
int32_t interp_run_yield(InterpRun *run, InterpResumeSite site, uint32_t pc24);
// Books one executed instruction: counters, clocks, refresh, beam and coprocessors,
// audio pending (and its flush), progress reset and the out address. Shared by the
// loop and the wait fast path.
void interp_run_account(InterpRun *run, uint32_t cycles);
// Bus timing of the next instruction: cleared and switched on; and off.
inline void interp_bus_timing_begin(void) {
  g_interp_bus.bus_cycles = 0;
  g_interp_bus.bus_master = 0;
  g_interp_bus.bus_timing_active = 1;
}
inline void interp_bus_timing_end(void) { g_interp_bus.bus_timing_active = 0; }
// Cached step cap (QUILLFEN_INTERP_STEP_CAP).
int64_t interp_step_cap(void);
// Arms an unwind for the enclosing run (owner depth = depth - 1).
void interp_arm_nested_unwind(uint32_t pc24, uint16_t s, InterpResumeSite site);
// Resume address change with its record.
void interp_set_resume(InterpResumeSite site, uint32_t pc24, uint16_t s);
// A pre-opcode hook exists at the address (bitmap test).
extern uint64_t g_interp_hook_bits[(1u << 23) / 64];  // one bit per address & $7FFFFF
extern int g_interp_hook_count;                        // hooks registered
inline bool interp_hook_at(uint32_t pc24) {
  uint32_t a = pc24 & 0x7fffff;
  return (g_interp_hook_bits[a >> 6] >> (a & 63)) & 1;
}
// Runs the hooks at pc24 with the registers in run->cpu; true when one redirected
// (the core then continues at the redirect address).
bool interp_run_pre_opcode_hooks(InterpRun *run, uint32_t pc24);
// The cooperative yield: sets the resume address (scheduler) or arms an unwind
// for the enclosing run (plain), copies the registers, flushes; 1.
int32_t bridge_cooperative_yield(InterpRun *run, uint32_t resume_pc, InterpResumeSite site);
// Wait detectors. Each returns -1 to go on, else the run's outcome.
void interp_wait_run_start(InterpRun *run);
int32_t interp_wait_quiescence_test(InterpRun *run, uint32_t pc24);
// The fast-forwards over this title's wait addresses, all in bank $C0 and up
// (the caller tests the bank and interp_wait_special_page): -1 none applied,
// -2 ran (counts as one step), else the outcome.
int32_t interp_wait_fast_forwards(InterpRun *run, uint32_t pc24);
// One bit per 256-byte page of banks $C0-$FF: the page holds one of this
// title's wait addresses.
extern uint64_t g_interp_wait_special_pages[0x4000 / 64];
inline bool interp_wait_special_page(uint32_t pc24) {
  uint32_t page = ((pc24 & 0xffffff) >> 8) - 0xc000;
  return page < 0x4000 && (g_interp_wait_special_pages[page >> 6] >> (page & 63)) & 1;
}

// The wait fast path: -1 not taken, -2 ran and stopped (go on at step end), else the outcome.
int32_t interp_wait_fast_path(InterpRun *run, uint32_t pc24);
int32_t interp_wait_poll_gate(InterpRun *run, uint32_t pc24);
// Switches read once per process.
bool interp_wait_fast_path_allowed(void);
// True when an IRQ of the system record or a coprocessor is pending for the CPU.
bool interp_irq_pending(void);

#endif
