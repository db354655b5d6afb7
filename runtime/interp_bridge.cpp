// Interpreter bridge: the run routine, its wrappers, the tier-dispatch entry
// points and the unwind and owner bookkeeping that ties interpreter runs to
// the compiled frames between them.
#include "runtime/interp_bridge.h"

#include <cstdio>
#include <cstdlib>

#include "host/env_switch.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/interp_bridge_coverage.h"
#include "runtime/interp_bridge_diag.h"
#include "runtime/runtime_hooks.h"
#include "snes/snes.h"

// Runs 65816 routines on the interpreter and turns their outcome into what a compiled caller
// expects. Each wrapper and tier entry point that starts a run reaches interp_bridge_run_ex2,
// which saves the bridge's record of the enclosing run on the native stack, installs its own,
// calls interp_run_core and puts the old record back. The tier entry points add a hit count and
// coverage records, then map the outcome: a bounced body's n becomes n - 2 frames, and bails and
// unbalanced returns are settled through S. Unwinds travel apart from the outcome, through
// g_interp_bridge, so entry points consult that state after a run.
uint32_t g_interp_apu_driving;
uint32_t g_interp_wlog_pc24;
InterpRecentDumpHook *g_interp_recent_dump_hook;
uint64_t g_interp_bridge_steps;
uint64_t g_interp_bridge_bounces;

// Zero is a real value for both fields set to -1: base 0 is the bottom of the compiled call stack,
// and policy 0 forbids bounces.
InterpBridgeState g_interp_bridge = [] {
  InterpBridgeState s{};
  s.bounce_recomp_base = -1;
  s.scheduler_aot_policy = -1;
  return s;
}();

// ---------------------------------------------------------------------------
// Scope names of interpreter runs on the compiled call stack
// ---------------------------------------------------------------------------

struct ScopeSlot {
  // A separate flag is needed because address 0 is a valid target and cannot mark an empty slot.
  bool used;
  uint32_t address;
  // "interp@$" plus six digits and the terminator takes 15 bytes, so a 24-bit address fits without
  // truncation.
  char name[20];
};
// Slots are not released, so a returned name stays valid after its run ends. g_last_recomp_func
// and the compiled call stack keep the bare pointer.
static ScopeSlot s_scope_names[4096];

// Open addressing with linear probing. $008000 hashes to slot 0, since 32768 * 2481 is a multiple
// of 4096; $018000 hashes there too and moves on to slot 1. Overflow of the 32-bit product is
// harmless because the low 12 bits alone are kept.
static const char *ScopeName(uint32_t target) {
  target &= 0xffffff;
  uint32_t i = (target * 2481u) & 4095;
  for (int probe = 0; probe < 4096; probe++, i = (i + 1) & 4095) {
    ScopeSlot &slot = s_scope_names[i];
    if (!slot.used) {
      slot.used = true;
      slot.address = target;
      snprintf(slot.name, sizeof(slot.name), "interp@$%06X", target);
      return slot.name;
    }
    if (slot.address == target) return slot.name;
  }
  // With all slots taken, new targets share this text. Names handed out earlier still match their
  // addresses.
  return "interp@(table full)";
}

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

static uint64_t s_nesting_refusals;

// Compiled bodies and interpreter runs recurse into each other on the native
// stack; past the cap a run is refused as a bail, which every caller already
// handles by abandoning or restoring the call.
static int32_t RefuseNesting(uint32_t target) {
  // n & (n - 1) is zero for 1, 2, 4, 8 and so on, so a runaway recursion prints ever more rarely
  // instead of flooding stderr.
  uint64_t n = ++s_nesting_refusals;
  if ((n & (n - 1)) == 0)
    fprintf(stderr, "[interp_bridge] nesting cap (%d runs) reached at $%06X; run refused as a bail [x%llu]\n",
            INTERP_BRIDGE_MAX_DEPTH, target & 0xffffff, (unsigned long long)n);
  return 0;
}

// The code before interp_run_core and the code after it are mirror images: whatever is saved,
// pushed or incremented first must be restored, popped or decremented after, because an enclosing
// run continues with the same globals.
int32_t interp_bridge_run_ex2(CpuState *cpu, uint32_t target, uint16_t exit_s, uint32_t *out_pc,
                              uint32_t *return_pc_out, uint32_t yield_pc, uint16_t flag_addr, uint8_t flag_value,
                              int task, const uint32_t *targets, int target_count, int interrupt) {
  InterpBridgeState &b = g_interp_bridge;
  // Tested before any state is changed, so a refused run needs no restoring. It leaves *out_pc
  // unwritten too, which is why callers that read it preset it.
  if (b.depth >= INTERP_BRIDGE_MAX_DEPTH) return RefuseNesting(target);

  uint32_t saved_apu_driving = g_interp_apu_driving;
  g_interp_apu_driving = 1;
  uint32_t saved_yield_pc = b.sched_yield_pc;
  uint16_t saved_flag_addr = b.sched_yield_flag_addr;
  uint8_t saved_flag_value = b.sched_yield_flag_value;
  if (yield_pc) {
    b.sched_depth++;
    // A quiescent run has no yield address of its own, so the enclosing scheduler's address and
    // flag stay in place while it runs.
    if (yield_pc != INTERP_YIELD_QUIESCENT) {
      b.sched_yield_pc = yield_pc;
      b.sched_yield_flag_addr = flag_addr;
      b.sched_yield_flag_value = flag_value;
    }
  }
  uint16_t saved_exit_s = b.owner_exit_s;
  bool saved_exit_valid = b.owner_exit_valid, saved_is_scheduler = b.owner_is_scheduler;
  b.owner_exit_s = exit_s;
  b.owner_exit_valid = true;
  // True for quiescent runs as well, since their yield_pc marker is non-zero.
  b.owner_is_scheduler = yield_pc != 0;
  b.depth++;

  const char *name = ScopeName(target);
  const char *saved_func = g_last_recomp_func;
  g_last_recomp_func = name;
  // The interpreter takes an entry on the compiled call stack too, so it must be popped after the
  // run or later frame indexes would be off by one.
  RecompStackPushInterpreter(name);

  // Not value-initialised: fields that are not assigned below, such as steps, quiesce and poll,
  // hold indeterminate values until the run loop sets them.
  InterpRun run;
  run.core = Interp816{};
  run.cpu = cpu;
  run.target = target & 0xffffff;
  run.exit_s = exit_s;
  run.out_pc = out_pc;
  run.return_pc_out = return_pc_out;
  // Kept unmasked, unlike target: the quiescent marker 0xFFFFFFFE does not fit in 24 bits and
  // would be lost.
  run.yield_pc = yield_pc;
  run.flag_addr = flag_addr;
  run.flag_value = flag_value;
  run.task = task != 0;
  run.targets = targets;
  // A null list forces the count to 0, whatever the caller passed.
  run.target_count = targets ? target_count : 0;
  run.interrupt = interrupt != 0;
  int32_t outcome = interp_run_core(&run);

  g_interp_wlog_pc24 = 0;
  RecompStackPop();
  b.depth--;
  g_last_recomp_func = saved_func;
  b.owner_exit_s = saved_exit_s;
  b.owner_exit_valid = saved_exit_valid;
  b.owner_is_scheduler = saved_is_scheduler;
  b.sched_yield_pc = saved_yield_pc;
  b.sched_yield_flag_addr = saved_flag_addr;
  b.sched_yield_flag_value = saved_flag_value;
  // An unwind still armed when a yielding run ends has no run left to consume it here. Left set,
  // it would make the next tier dispatch return RECOMP_UNWIND for an unrelated call. unwind_pc24
  // is kept, so the message can still print it.
  if (yield_pc) {
    b.sched_depth--;
    if (b.unwind_active) {
      b.unwind_active = false;
      b.unwind_owner_depth = 0;
      b.unwind_is_deadline = false;
      b.next_unwind_is_deadline = false;
      fprintf(stderr, "[interp_bridge] stale LLE yield unwind cleared at scheduler exit (pc=$%06X)\n",
              b.unwind_pc24 & 0xffffff);
    }
  }
  g_interp_apu_driving = saved_apu_driving;
  return outcome;
}

int32_t interp_bridge_run(CpuState *cpu, uint32_t target) {
  return interp_bridge_run_ex2(cpu, target, cpu->S, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
}

int32_t interp_bridge_run_scheduler(CpuState *cpu, uint32_t target, uint32_t yield_pc, uint16_t flag_addr) {
  return interp_bridge_run_ex2(cpu, target, cpu->S, nullptr, nullptr, yield_pc, flag_addr, 0, 0, nullptr, 0, 0);
}

int32_t interp_bridge_run_loop(CpuState *cpu, uint32_t target, uint32_t yield_pc, uint16_t flag_addr,
                               uint8_t flag_value) {
  return interp_bridge_run_ex2(cpu, target, cpu->S, nullptr, nullptr, yield_pc, flag_addr, flag_value, 0, nullptr, 0,
                               0);
}

// Unlike the other wrappers, the exit S comes from the caller, so a task can resume with S already
// below the level at which it should end.
int32_t interp_bridge_resume_task(CpuState *cpu, uint32_t target, uint16_t exit_s, const uint32_t *targets,
                                  int count) {
  return interp_bridge_run_ex2(cpu, target, exit_s, nullptr, nullptr, 0, 0, 0, 1, targets, count, 0);
}

void interp_bridge_run_until_quiescent(CpuState *cpu, uint32_t resume_pc) {
  interp_bridge_run_ex2(cpu, resume_pc, cpu->S, nullptr, nullptr, INTERP_YIELD_QUIESCENT, 0, 0, 0, nullptr, 0, 0);
}

void interp_bridge_run_interrupt(CpuState *cpu, uint32_t vector) {
  ppudma_note_interrupt(g_snes ? g_snes->in_nmi : 0);
  interp_bridge_run_ex2(cpu, vector, cpu->S, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 1);
}

bool interp_bridge_in_lle_scheduler(void) { return g_interp_bridge.sched_depth > 0; }
uint64_t interp_tier_hit_count(void) { return g_interp_bridge.tier_hits; }

// ---------------------------------------------------------------------------
// Tier-dispatch entry points
// ---------------------------------------------------------------------------

static inline bool UnwindArmed() { return g_interp_bridge.unwind_active; }

// Entry mode of a fallback: x bit 0, m bit 1, e bit 2.
static inline uint8_t EntryMode(const CpuState *cpu) {
  // Example: m and x set with e clear gives 3; emulation mode with both set gives 7.
  return (uint8_t)((cpu->x ? 1 : 0) | (cpu->m ? 2 : 0) | (cpu->e ? 4 : 0));
}

// How a run ended, for its coverage record.
static inline int RunOutcomeType(int32_t outcome) {
  // Tested before the outcome because a yield also returns 1 and would otherwise be recorded as
  // completed.
  if (UnwindArmed() || g_interp_bridge.wai_yield) return kTier2Yielded;
  return outcome ? kTier2Completed : kTier2Bail;
}

// A fallback run: counted, recorded for coverage around the run (site and
// target as recorded; discover false skips the sighting before it), with
// the caller mapping the outcome.
struct TierSite {
  uint32_t site, target;
  uint8_t kind;
  bool discover;
};

static int32_t TierRunEx(CpuState *cpu, uint32_t target, uint16_t exit_s, uint32_t *out_pc, uint32_t *return_pc_out,
                         const TierSite &at, int interrupt) {
  g_interp_bridge.tier_hits++;
  // Taken before the run, which writes its final m, x and e back into cpu.
  uint8_t mode = EntryMode(cpu);
  if (at.discover) tier2_discover(at.site, at.target, mode, at.kind, -1);
  int32_t out = interp_bridge_run_ex2(cpu, target, exit_s, out_pc, return_pc_out, 0, 0, 0, 0, nullptr, 0, interrupt);
  // A balanced run that records by its out address reads it after the run.
  uint32_t recorded_target = at.discover || !out_pc ? at.target : *out_pc;
  tier2_record(at.site, recorded_target, mode, at.kind, RunOutcomeType(out));
  return out;
}

// Discovery is on here, so the record names the requested target even when out_pc is given.
static int32_t TierRun(CpuState *cpu, uint32_t target, uint16_t exit_s, uint32_t *out_pc, uint32_t *return_pc_out,
                       uint32_t site, uint8_t kind = kTier2IndirectDispatch) {
  return TierRunEx(cpu, target, exit_s, out_pc, return_pc_out, TierSite{site, target, kind, true}, 0);
}

// Result of a finished (1) call whose balanced return leaves S = s0 + frame:
// 0 when balanced, else the compiled frames the return left (>= 2) or 1.
static uint32_t FinishedCallResult(CpuState *cpu, uint16_t s0, uint8_t frame_size) {
  // The cast keeps the sum in 16 bits, so S = $FFFF with a 2-byte frame balances at $0001.
  if (cpu->S == (uint16_t)(s0 + frame_size)) return 0;
  int skip = cpu_resolve_post_return_skip(cpu->S);
  return skip >= 2 ? (uint32_t)skip : 1;
}

// The call site is unknown here, so the target stands in as the site. A finished run and a bail
// both give 0; outcome 3 gives 1 frame to return through.
uint32_t interp_tier_dispatch(CpuState *cpu, uint32_t target) {
  int32_t out = TierRun(cpu, target, cpu->S, nullptr, nullptr, target);
  if (UnwindArmed()) return RECOMP_UNWIND;
  return out >= 3 ? (uint32_t)(out - 2) : 0;
}

uint32_t interp_tier_dispatch_interrupt(CpuState *cpu, uint32_t target) {
  // While this context is active, interp_tier_dispatch_tail_ex sends tail dispatches back here. It
  // is left before the outcome is examined, so each return path closes it.
  cpu_interrupt_context_enter();
  int32_t out = TierRunEx(cpu, target, cpu->S, nullptr, nullptr, TierSite{target, target, 0, true}, 1);
  cpu_interrupt_context_leave();
  if (out >= 2) return (uint32_t)(out - 2);
  return UnwindArmed() ? RECOMP_UNWIND : 0;
}

// The interrupt test comes first, so a handler's tail dispatch runs to its RTI even while a bounce
// is in progress. Both early paths ignore site, entry_s, frame_size and kind.
uint32_t interp_tier_dispatch_tail_ex(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                      uint8_t frame_size, int kind) {
  if (cpu_interrupt_context_active()) return interp_tier_dispatch_interrupt(cpu, target);
  if (g_interp_bridge.bounce_owner_depth > 0) return interp_bridge_lle_yield_unwind(cpu, target);
  return interp_tier_dispatch_balanced(cpu, target, site, entry_s, frame_size, kind);
}

uint32_t interp_tier_dispatch_tail(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                   uint8_t frame_size) {
  return interp_tier_dispatch_tail_ex(cpu, target, site, entry_s, frame_size, 0);
}

// QUILLFEN_WLOG_INTERP_TARGET: balanced runs of this target are a write-log
// scope. A text that is not a number names address 0.
static EnvSwitch s_wlog_interp_target{"QUILLFEN_WLOG_INTERP_TARGET"};

// An unset or empty switch selects the built-in address, so the scope is active by default.
static uint32_t WlogInterpTarget() {
  if (!env_switch_nonempty(&s_wlog_interp_target)) return 0xbb8cb5u;
  return (uint32_t)env_switch_hex(&s_wlog_interp_target, 0) & 0xffffff;
}

// After a finished run, entry_s = $01FA with a 3-byte frame balances at $01FD and gives 0. With
// any other S the frames to skip are looked up; finding none also gives 0, where
// FinishedCallResult would give 1.
uint32_t interp_tier_dispatch_balanced(CpuState *cpu, uint32_t target, uint32_t site, uint16_t entry_s,
                                       uint8_t frame_size, int kind) {
  uint32_t out_pc = target;
  bool scoped = (target & 0xffffff) == WlogInterpTarget();
  if (scoped) cpu_wlog_scope_open("interp:scoped_target");
  // Kind 0 records the site and target; any other kind the target and where
  // the run ended, without a sighting before it.
  TierSite at = kind == 0 ? TierSite{site, target, 0, true} : TierSite{target, target, (uint8_t)kind, false};
  int32_t out = TierRunEx(cpu, target, entry_s, &out_pc, nullptr, at, 0);
  // Closed before the first return below, so an unwind or a bail cannot leave the scope open.
  if (scoped) cpu_wlog_scope_close();
  if (UnwindArmed()) return RECOMP_UNWIND;
  if (out >= 2) return (uint32_t)(out - 2);
  if (out == 0) return cpu_unresolved_abandon_balanced(cpu, kind ? target : site, entry_s, frame_size);
  if (cpu->S == (uint16_t)(entry_s + frame_size)) return 0;
  int skip = cpu_resolve_post_return_skip(cpu->S);
  return skip > 0 ? (uint32_t)skip : 0;
}

// A finished run keeps the S it ended with, without a balance test; a bail alone puts back
// restore_s.
uint32_t interp_tier_dispatch_popped_return(CpuState *cpu, uint32_t target, uint32_t site, uint16_t restore_s) {
  uint32_t out_pc = target;
  int32_t out = TierRun(cpu, target, cpu->S, &out_pc, nullptr, site);
  if (UnwindArmed()) return RECOMP_UNWIND;
  if (out >= 2) return (uint32_t)(out - 2);
  if (out == 0) cpu->S = restore_s;
  return 0;
}

// Every compiled frame from the bounce's recomp base to the top shares one entry S.
static bool BounceFramesShareEntryS() {
  int base = g_interp_bridge.bounce_recomp_base, top = g_recomp_stack_top;
  // The stack top may count past the arrays, so it is clamped before indexing g_cpu_entry_s. With
  // no base or at most one frame there is nothing to compare, and the result is true.
  if (top > kRecompStackMax) top = kRecompStackMax;
  if (base < 0 || top - base <= 1) return true;
  for (int i = base + 1; i < top; i++)
    if (g_cpu_entry_s[i] != g_cpu_entry_s[base]) return false;
  return true;
}

uint32_t interp_tier_dispatch_rewritten_return(CpuState *cpu, uint32_t target, uint32_t site) {
  const InterpBridgeState &b = g_interp_bridge;
  if (b.bounce_owner_depth > 0) {
    // The owner takes the return when no compiled base is recorded, or when the frames share one
    // entry S and the owner is a scheduler, has no valid exit S, sits at base 0, or has an exit S
    // not yet passed. The signed 16-bit distance decides the last case: with exit S $01F5, S =
    // $01F0 gives -5 and goes to the owner, while $01F8 gives +3 and runs here.
    bool owner_takes = b.bounce_recomp_base < 0 ||
                       (BounceFramesShareEntryS() &&
                        (b.bounce_recomp_base == 0 || !b.owner_exit_valid || b.owner_is_scheduler ||
                         (int16_t)(cpu->S - b.owner_exit_s) <= 0));
    if (owner_takes) return interp_bridge_lle_yield_unwind(cpu, target);
  }
  uint16_t s0 = cpu->S;
  uint32_t out_pc = target;
  int32_t out = TierRun(cpu, target, s0, &out_pc, nullptr, site);
  if (UnwindArmed()) return RECOMP_UNWIND;
  if (out >= 2) return (uint32_t)(out - 2);
  if (out == 0) {
    cpu->S = s0;
    return 0;
  }
  int skip = cpu_resolve_post_return_skip(cpu->S);
  return skip >= 2 ? (uint32_t)skip : 1;
}

uint32_t interp_tier_run_call_frame(CpuState *cpu, uint32_t target, uint32_t site, uint8_t frame_size,
                                    uint32_t *return_pc_out) {
  uint16_t s0 = cpu->S;
  uint32_t out_pc = target;
  int32_t out = TierRun(cpu, target, s0, &out_pc, return_pc_out, site);
  if (UnwindArmed()) return RECOMP_UNWIND;
  if (out >= 2) return (uint32_t)(out - 2);
  if (out == 0) {
    // A bail drops the pushed return frame as if the callee had returned: S = $01F0 with a 2-byte
    // frame becomes $01F2.
    cpu->S = (uint16_t)(s0 + frame_size);
    return 0;
  }
  return FinishedCallResult(cpu, s0, frame_size);
}

uint32_t interp_tier_run_call(CpuState *cpu, uint32_t target, uint32_t site) {
  return interp_tier_run_call_frame(cpu, target, site, 2, nullptr);
}

// The missing address serves as target and site alike. A finished run returns 0 without checking S
// against the frame.
uint32_t interp_tier_dispatch_bank_miss(CpuState *cpu, uint32_t site, uint16_t entry_s, uint8_t frame_size) {
  uint32_t out_pc = site;
  int32_t out = TierRun(cpu, site, entry_s, &out_pc, nullptr, site, kTier2BankMiss);
  if (UnwindArmed()) return RECOMP_UNWIND;
  if (out >= 2) return (uint32_t)(out - 2);
  if (out == 1) return 0;
  return cpu_unresolved_abandon_balanced(cpu, site, entry_s, frame_size);
}

// ---------------------------------------------------------------------------
// Unwinds and owners
// ---------------------------------------------------------------------------

// QUILLFEN_TRAP_YIELD ("%lx-%lx"): yields resuming in this range are told.
static EnvSwitch s_trap_yield{"QUILLFEN_TRAP_YIELD"};

// Nothing is executed here: the request is stored and RECOMP_UNWIND is passed up through the
// compiled frames to the run recorded as owner.
uint32_t interp_bridge_lle_yield_unwind(CpuState *cpu, uint32_t resume_pc) {
  InterpBridgeState &b = g_interp_bridge;
  unsigned long lo, hi;
  const char *trap = env_switch_text(&s_trap_yield);
  // Both bounds are hexadecimal and inclusive. The count of 2 is tested before lo and hi are read,
  // since a malformed text leaves them unset.
  if (trap && sscanf(trap, "%lx-%lx", &lo, &hi) == 2 && resume_pc >= lo && resume_pc <= hi) {
    fprintf(stderr, "[trap-yield] f%d resume=$%06X S=$%04X func=%s deadline=%d depth=%d\n", (int)snes_frame_counter,
            resume_pc & 0xffffff, cpu->S, g_last_recomp_func ? g_last_recomp_func : "?",
            b.next_unwind_is_deadline ? 1 : 0, b.bounce_owner_depth);
    fflush(stderr);
  }
  cpu_take_tailcall_return_context(nullptr, nullptr);
  // Noted before the fields below are overwritten, so the record shows the address of an unwind
  // that was already armed.
  interp_bridge_resume_note(kResumeYieldPrimitive, kResumeUnwindArm, b.unwind_active ? b.unwind_pc24 : 0,
                            resume_pc & 0xffffff, cpu->S);
  b.unwind_active = true;
  b.unwind_pc24 = resume_pc;
  b.unwind_owner_depth = b.bounce_owner_depth;
  // The deadline mark is used once: it moves to this unwind and is cleared, so the next one is an
  // ordinary yield unless marked again.
  b.unwind_is_deadline = b.next_unwind_is_deadline;
  b.next_unwind_is_deadline = false;
  return RECOMP_UNWIND;
}

int interp_bridge_has_direct_paired_bounce(void) {
  const InterpBridgeState &b = g_interp_bridge;
  // Needed before the frame test, which answers true when no bounce base is recorded.
  if (b.bounce_owner_depth <= 0) return 0;
  return BounceFramesShareEntryS() ? 1 : 0;
}

int interp_bridge_return_targets_owner(uint16_t ret_s, uint16_t s) {
  const InterpBridgeState &b = g_interp_bridge;
  int base = b.bounce_recomp_base;
  if (b.bounce_owner_depth <= 0 || base < 0 || !b.owner_exit_valid || base >= g_recomp_stack_top ||
      base >= kRecompStackMax)
    return 0;
  // The return must land above the entry S of the bounce's first compiled frame: with entry S
  // $01F0, $01F2 passes and $01EE stays inside the compiled frames. The signed difference keeps
  // this right across a 16-bit wrap.
  if ((int16_t)(ret_s - g_cpu_entry_s[base]) <= 0) return 0;
  if (b.owner_is_scheduler) return 1;
  return (int16_t)(s - b.owner_exit_s) <= 0 ? 1 : 0;
}

void interp_bridge_set_lle_bounce_exclusions(const uint32_t *pcs, int count) {
  InterpBridgeState &b = g_interp_bridge;
  // A null list or a negative count empties the exclusions.
  if (!pcs || count < 0) count = 0;
  if (count > 16) count = 16;
  for (int i = 0; i < count; i++) b.exclusions[i] = pcs[i] & 0xffffff;
  b.exclusion_count = count;
}

void interp_bridge_set_scheduler_aot_policy(int p) {
  g_interp_bridge.scheduler_aot_policy = p > 0 ? 1 : (p < 0 ? -1 : 0);
}

// A jump out of a run skips the restoring half of interp_bridge_run_ex2, so the state is reset
// here instead of unwound. Tier hits, exclusions, the bounce policy and the resume address are
// left as they are.
void interp_bridge_abandon_frame(void) {
  InterpBridgeState &b = g_interp_bridge;
  b.depth = 0;
  b.sched_depth = 0;
  b.owner_exit_s = 0;
  b.owner_exit_valid = false;
  b.owner_is_scheduler = false;
  b.bounce_owner_depth = 0;
  b.bounce_recomp_base = -1;
  b.unwind_active = false;
  b.unwind_pc24 = 0;
  b.unwind_owner_depth = 0;
  b.unwind_is_deadline = false;
  b.next_unwind_is_deadline = false;
  b.sched_yield_pc = 0;
  b.sched_yield_flag_addr = 0;
  b.sched_yield_flag_value = 0;
  b.master_deadline = 0;
  g_interp_bus.bus_timing_active = 0;
  // Must come before apu_deferred is cleared: settling does nothing once the flag is off, and the
  // clocks run since apu_mark would be lost to the audio unit.
  interp_apu_settle(&g_cpu);
  g_interp_bus.apu_deferred = false;
  g_interp_apu_driving = 0;
  g_interp_wlog_pc24 = 0;
}
