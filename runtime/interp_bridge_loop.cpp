// Interpreter bridge: the run loop. Steps the 65816 core one instruction at a
// time against g_cpu, keeps the master clock, beam, coprocessors and audio
// unit in step, bounces into compiled bodies for calls that have one, and
// ends the run on a return, a yield or the step cap.
//
// A watchdog trip may jump out of a compiled body called from here: the loop
// keeps only trivially-destructible locals and holds no lock across a bounce,
// and interp_bridge_abandon_frame puts the shared state back.
#include <cstdio>
#include <cstdlib>

#include "host/env_switch.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/interp_bridge.h"
#include "runtime/interp_bridge_coverage.h"
#include "runtime/interp_bridge_diag.h"
#include "runtime/recomp_hw.h"
#include "runtime/runtime_hooks.h"
#include "runtime/tier2_capture.h"
#include "snes/cart.h"
#include "snes/cx4.h"
#include "snes/interp816_exec.h"
#include "snes/sa1.h"
#include "snes/snes.h"
#include "snes/superfx.h"

namespace {

// The core over the bridge's bus, called inline; the loop switches bus
// timing on around every step.
struct BridgeBus {
  static inline __attribute__((always_inline)) uint8_t Read(Interp816 *c, uint32_t a) {
    return interp_bus_read(static_cast<CpuState *>(c->user), a, true);
  }
  static void Write(Interp816 *c, uint32_t a, uint8_t v) {
    interp_bus_write(static_cast<CpuState *>(c->user), a, v, true);
  }
  // Two bytes of ROM or work RAM (not the first 8 KiB, a continuous source)
  // are read in place with the bus effects of two byte reads, low first.
  static inline __attribute__((always_inline)) bool ReadWord(Interp816 *c, uint32_t lo, uint32_t hi, uint16_t *v) {
    lo &= 0xffffff;
    hi &= 0xffffff;
    const CpuBusPage &pl = g_cpu_bus_pages[lo >> CPU_BUS_PAGE_SHIFT], &ph = g_cpu_bus_pages[hi >> CPU_BUS_PAGE_SHIFT];
    if (pl.base && ph.base && pl.kind != kCpuBusPageLowWram && ph.kind != kCpuBusPageLowWram) {
      InterpBridgeBus &bus = g_interp_bus;
      bus.bus_cycles += 2;
      bus.bus_master += cpu_bus_direct_page_speed(&pl, g_memsel) + cpu_bus_direct_page_speed(&ph, g_memsel);
      const uint8_t high = ph.base[hi & CPU_BUS_PAGE_MASK];
      *v = (uint16_t)(pl.base[lo & CPU_BUS_PAGE_MASK] | high << 8);
      static_cast<CpuState *>(c->user)->open_bus = high;
      if (Cart *cart = bus.cart) cart->cpuBusAddress = hi;
      return true;
    }
    return interp_bus_word_window(lo, hi) && interp_bus_read_word_window(static_cast<CpuState *>(c->user), lo, hi, v);
  }
  static inline bool WriteWord(Interp816 *c, uint32_t lo, uint32_t hi, uint16_t v, bool rmw) {
    lo &= 0xffffff;
    hi &= 0xffffff;
    return !rmw && interp_bus_word_window(lo, hi) &&
           interp_bus_write_word_window(static_cast<CpuState *>(c->user), lo, hi, v);
  }
};

using BridgeCore = Interp816Exec<BridgeBus>;

}  // namespace

enum : uint8_t {
  kOpJsr = 0x20,
  kOpJsl = 0x22,
  kOpJsrIndexed = 0xfc,
  kOpRts = 0x60,
  kOpRtl = 0x6b,
  kOpRti = 0x40,
  kOpCmpAbs = 0xcd,
  kOpJmpIndirect = 0x6c,
  kOpJmlIndirect = 0xdc,
  kOpJmpIndexedIndirect = 0x7c,
  kOpWai = 0xcb,
};

// What the loop does after an instruction besides accounting it.
// kRoleWait: the instruction may have left the core waiting (WAI).
enum : uint8_t { kRoleCall = 1, kRoleReturn = 2, kRoleRti = 4, kRoleIndirectJump = 8, kRoleWait = 16 };
static const struct OpRoles {
  uint8_t v[256];
  constexpr OpRoles() : v() {
    v[kOpJsr] = v[kOpJsl] = v[kOpJsrIndexed] = kRoleCall;
    v[kOpRts] = v[kOpRtl] = kRoleReturn;
    v[kOpRti] = kRoleRti;
    v[kOpJmpIndirect] = v[kOpJmlIndirect] = v[kOpJmpIndexedIndirect] = kRoleIndirectJump;
    v[kOpWai] = kRoleWait;
  }
} kOpRoles;

// Entry mode of the core's registers: x bit 0, m bit 1, e bit 2.
static inline uint8_t CoreMode(const Interp816Regs &r) { return (uint8_t)(r.xf | r.mf << 1 | r.e << 2); }

// Captured instructions; the coverage tick runs inline every 16,384.
static uint32_t s_captured_steps;

// Edge kinds the loop records itself.
enum : uint8_t { kEdgeExternal = 6, kEdgeAotCall = 7, kEdgeEntry = 8 };

// ---------------------------------------------------------------------------
// Switches
// ---------------------------------------------------------------------------

static EnvSwitch s_step_cap{"QUILLFEN_INTERP_STEP_CAP"};
static EnvSwitch s_lle_bounce{"QUILLFEN_LLE_BOUNCE"};
static EnvSwitch s_lle_interp_target{"QUILLFEN_LLE_INTERP_TARGET"};
static EnvSwitch s_wlog_state{"QUILLFEN_WLOG_STATE"};
static EnvSwitch s_yield_stack_diag{"QUILLFEN_YIELD_STACK_DIAG"};
static EnvSwitch s_yield_diag{"QUILLFEN_YIELD_DIAG"};
static EnvSwitch s_offrails_stderr{"QUILLFEN_OFFRAILS_STDERR"};
static EnvSwitch s_wlog_addr_halt{"QUILLFEN_WLOG_ADDR_HALT"};

// Unset: 2,000,000; set: the number, at least 1000 (a text that is not a
// number counts as 0).
int64_t interp_step_cap(void) {
  if (!env_switch_set(&s_step_cap)) return 2000000;
  int64_t n = env_switch_int(&s_step_cap, 0, INT64_MIN, INT64_MAX);
  return n >= 1001 ? n : 1000;
}

static bool BounceSwitch() { return env_switch_flag(&s_lle_bounce, true); }

// QUILLFEN_LLE_INTERP_TARGET: one address that is never bounced into (0 for
// a text that is not a number).
static bool InterpTarget(uint32_t *out) {
  bool set = env_switch_nonempty(&s_lle_interp_target);
  *out = set ? (uint32_t)env_switch_hex(&s_lle_interp_target, 0) & 0x7fffff : 0;
  return set;
}

static bool WlogStateSwitch() { return env_switch_set(&s_wlog_state); }

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// Length of an instruction counted with 8-bit immediates.
static constexpr uint8_t BaseLength(uint8_t op) {
  switch (op & 15) {
    case 0x0: return op == 0x20 ? 3 : (op == 0x40 || op == 0x60) ? 1 : 2;
    case 0x2: return op == 0x22 ? 4 : (op == 0x62 || op == 0x82) ? 3 : 2;
    case 0x4: return (op == 0x44 || op == 0x54 || op == 0xf4) ? 3 : 2;
    case 0x8:
    case 0xa:
    case 0xb: return 1;
    case 0x9: return (op & 0x10) ? 3 : 2;
    case 0xc: return op == 0x5c ? 4 : 3;
    case 0xd:
    case 0xe: return 3;
    case 0xf: return 4;
    default: return 2;  // columns 1, 3, 5, 6, 7
  }
}

// Lengths by opcode | m << 8 | x << 9: one load per instruction.
static const struct OpLengths {
  uint8_t len[1024];
  OpLengths() {
    for (int i = 0; i < 1024; i++) {
      const uint8_t op = (uint8_t)i;
      const bool m = i & 0x100, x = i & 0x200;
      uint8_t n = BaseLength(op);
      if (!m && (op & 0x1f) == 0x09) n++;  // accumulator immediates $09 ... $E9
      if (!x && (op == 0xa0 || op == 0xa2 || op == 0xc0 || op == 0xe0)) n++;
      len[i] = n;
    }
  }
} kOpLengths;

// Opcodes that may leave PB:PC elsewhere than their fall-through (branches,
// jumps, calls, returns, BRK, COP, RTI, block moves): their length, which no
// m or x width changes. Every other opcode ends at its fall-through, which
// is then PB:PC after it ran.
static const struct OpTransfers {
  uint8_t len[256];
  constexpr OpTransfers() : len() {
    const uint8_t kOps[] = {0x00, 0x02, 0x10, 0x30, 0x50, 0x70, 0x90, 0xb0, 0xd0, 0xf0, 0x80, 0x82,
                            0x20, 0x22, 0xfc, 0x40, 0x60, 0x6b, 0x4c, 0x5c, 0x6c, 0x7c, 0xdc, 0x44, 0x54};
    for (uint8_t op : kOps) len[op] = BaseLength(op);
  }
} kOpTransfers;

// m and x are 0 or 1 (the core's flag bytes).
static inline uint32_t FallThrough(uint32_t pc24, uint8_t op, uint8_t m, uint8_t x) {
  uint32_t len = kOpLengths.len[op | (uint32_t)m << 8 | (uint32_t)x << 9];
  return (pc24 & 0xff0000) | (uint16_t)(pc24 + len);
}

uint32_t interp_fallthrough_pc(uint32_t pc, uint8_t opcode, uint8_t m, uint8_t x) {
  return FallThrough(pc, opcode, m != 0, x != 0);
}

// A byte of code or data without bus side effects (no counters, no timing,
// open bus kept).
uint8_t interp_peek8_decoded(CpuState *cpu, uint32_t a) {
  uint8_t bank = (uint8_t)(a >> 16);
  uint16_t off = (uint16_t)a;
  if (bank == 0x7e || bank == 0x7f) return g_ram[a & 0x1ffff];
  if (!(bank & 0x40) && off < 0x2000) return g_ram[off];
  Cart *cart = g_snes ? g_snes->cart : nullptr;
  if (uint8_t *p = cart ? cart_getRomPtr(cart, bank, off) : nullptr) return *p;
  if (!(bank & 0x40) && off < 0x6000) return 0;  // registers are not peeked
  uint8_t open = cpu->open_bus;
  uint8_t v = cpu_read8(cpu, bank, off);
  cpu->open_bus = open;
  return v;
}

static inline void SetPc(Interp816Regs &r, uint32_t pc24) {
  r.pb = (uint8_t)(pc24 >> 16);
  r.pc = (uint16_t)pc24;
}

static inline uint32_t Pc24(const Interp816Regs &r) { return (uint32_t)r.pb << 16 | r.pc; }

static inline uint8_t FlagByte(CpuState *cpu, uint16_t addr) { return interp_peek8(cpu, addr); }

bool interp_irq_pending(void) {
  Snes *snes = g_snes;
  if (!snes) return false;
  if (snes->irq_line) return true;
  Cart *cart = snes->cart;
  if (!cart) return false;
  if (cart->superfx && cart->superfx->irqLine) return true;
  if (cart->cx4 && cx4_irq_pending(cart->cx4)) return true;
  if (cart->sa1 && sa1_cpu_irq_pending(cart->sa1)) return true;
  return false;
}

// Copies the registers out and catches the beam and the audio unit up: every
// run exit.
static inline int32_t Finish(InterpRun *run, int32_t outcome) {
  interp_regs_from_core(run->cpu, &run->core.regs);
  interp_beam_catch_up(run->cpu);
  bridge_apu_flush(run->cpu);
  return outcome;
}

int32_t interp_run_yield(InterpRun *run, InterpResumeSite site, uint32_t pc24) {
  interp_set_resume(site, pc24, run->core.regs.sp);
  return Finish(run, 1);
}

void interp_arm_nested_unwind(uint32_t pc24, uint16_t s, InterpResumeSite site) {
  InterpBridgeState &b = g_interp_bridge;
  interp_bridge_resume_note(site, kResumeUnwindArm, b.unwind_active ? b.unwind_pc24 : 0, pc24 & 0xffffff, s);
  b.unwind_active = true;
  b.unwind_pc24 = pc24;
  b.unwind_owner_depth = b.depth - 1;
  b.unwind_is_deadline = false;
}

// ---------------------------------------------------------------------------
// Accounting of one instruction
// ---------------------------------------------------------------------------

void interp_beam_catch_up(CpuState *cpu) {
  interp_beam_catch_up_for_read(cpu);
  g_interp_bus.beam_due = 0;
}

// The beam follows the master clock at instruction ends, but an instruction
// end below the beam's next event only counts clocks: it is skipped and made
// up at the next event or by interp_beam_catch_up, with the same result.
// A sync that moves the beam (and on a coprocessor board the coprocessors)
// counts in bus.beam_syncs: what the pending-interrupt test reads may have
// changed.
static inline void SyncBeamNow(CpuState *cpu, Snes *snes) {
  InterpBridgeBus &bus = g_interp_bus;
  snes_sync_master_clock(snes, cpu->master_clock);
  bus.beam_behind = false;
  bus.beam_syncs++;
  if (bus.beam_eager) {
    cart_sync_coprocessors(snes->cart, cpu->master_clock);
    bus.beam_due = 0;
  } else {
    bus.beam_due = snes_beam_event_clock(snes);
  }
}
static inline void SyncBeam(CpuState *cpu, Snes *snes) {
  InterpBridgeBus &bus = g_interp_bus;
  if (!snes) return;
  // A coprocessor board syncs every instruction end: its beam_due stays 0.
  if (cpu->master_clock < bus.beam_due) {
    bus.beam_behind = true;
    return;
  }
  SyncBeamNow(cpu, snes);
}

// The loop's clock watch: the master clocks at which an instruction end has
// more to do than count clocks. While the loop has the machine, bus.beam_due
// holds the earliest of them (`posted`; 0: the next end looks at all of
// them), so one compare covers an ordinary end. A bus access that moved the
// beam sets bus.beam_due to 0, which the next end sees as a change.
struct ClockWatch {
  uint64_t beam;     // the beam's next event (0: sync at the next end)
  uint64_t refresh;  // the refresh charge or the run's deadline
  uint64_t apu;      // the lazily counted audio reaches its flush threshold
  uint64_t posted;   // what the loop last put in bus.beam_due
};

// What the accounting of an instruction reads and resets of its run: the
// loop keeps these in locals, the wait fast path in the run record.
struct AccountState {
  int64_t &steps;
  uint64_t &saved_progress_epoch;
};

// Below this master clock the DRAM refresh charge only counts clocks (see
// snes_refresh_charge_quick): the loop leaves the count for later and makes
// it up before anything else looks at it, with the same result. 0: the
// next instruction charges.
static inline uint64_t RefreshDue() {
  const uint64_t c = g_refresh_charged_upto, p = g_refresh_phase, m = g_cpu.master_clock;
  return c != 0 && c <= m && p < CPU_REFRESH_LINE_CLOCKS ? c + (CPU_REFRESH_LINE_CLOCKS - p) : 0;
}

// The first clock the loop must look at: the refresh charge or the deadline
// (~0 when none is watched).
static inline uint64_t ClockDue(uint64_t deadline) {
  const uint64_t r = RefreshDue();
  return r < deadline ? r : deadline;
}

// The clock at which the audio counted lazily since bus.apu_mark reaches the
// flush threshold (~0: not counted lazily).
static inline uint64_t ApuDue(const CpuState *cpu) {
  const InterpBridgeBus &bus = g_interp_bus;
  if (!bus.apu_deferred) return ~(uint64_t)0;
  const uint64_t pending = bus.apu_pending_master + (cpu->master_clock - bus.apu_mark);
  if (pending >= bus.apu_flush_thresh) return 0;
  const uint64_t left = bus.apu_flush_thresh - pending;
  return left > ~(uint64_t)0 - bus.apu_mark ? ~(uint64_t)0 : bus.apu_mark + left;
}

// The clocks and cycles of one executed instruction.
static inline __attribute__((always_inline)) void AccountClock(CpuState *cpu, uint32_t cycles) {
  InterpBridgeBus &bus = g_interp_bus;
  g_interp_bridge_steps++;
  const uint32_t accesses = bus.bus_cycles;
  const uint32_t internal = cycles > accesses ? cycles - accesses : 0;
  cpu->cycles += cycles;
  cpu->master_clock += (uint64_t)internal * 6 + bus.bus_master;
}

// The progress reset of a quiescent run and the out address.
static inline __attribute__((always_inline)) void AccountProgress(InterpRun *run, CpuState *cpu, bool quiescent,
                                                                  AccountState st) {
  if (quiescent && g_interp_bus.progress_epoch != st.saved_progress_epoch) {
    bridge_apu_flush(cpu);
    st.saved_progress_epoch = g_interp_bus.progress_epoch;
    st.steps = 0;
  }
  if (st.steps == 0 && run->out_pc) *run->out_pc = Pc24(run->core.regs);
}

// Books one executed instruction outside the loop (see interp_run_account):
// the refresh charge and the audio count every time.
static void Account(InterpRun *run, CpuState *cpu, Snes *snes, bool quiescent, AccountState st, uint32_t cycles) {
  InterpBridgeBus &bus = g_interp_bus;
  const uint64_t before = cpu->master_clock;
  AccountClock(cpu, cycles);
  snes_refresh_charge_quick();
  const uint64_t now = cpu->master_clock;
  cpu->insn_start_clock = now;
  SyncBeam(cpu, snes);
  if (bus.apu_deferred) {
    interp_apu_settle(cpu);
    if (bus.apu_pending_master >= bus.apu_flush_thresh) bridge_apu_flush(cpu);
  } else if (!bus.sa1 || rtl_apu_extended_frame_timing() || !rtl_apu_frame_timeline_active()) {
    // The SA-1's frame timeline takes its audio from the frame boundary.
    const uint64_t pending = bus.apu_pending_master + (now - before);  // the refresh charge included
    bus.apu_pending_master = pending;
    if (pending >= bus.apu_flush_thresh) bridge_apu_flush(cpu);
  }
  AccountProgress(run, cpu, quiescent, st);
}

// The same in the loop, over its clock watch. `full`: set when the refresh
// or the deadline came due (the next step takes every check).
static inline __attribute__((always_inline)) void AccountWatched(InterpRun *run, CpuState *cpu, Snes *snes,
                                                                 bool quiescent, AccountState st, uint32_t cycles,
                                                                 ClockWatch &w, uint64_t deadline, bool &full) {
  InterpBridgeBus &bus = g_interp_bus;
  const uint64_t before = cpu->master_clock;
  AccountClock(cpu, cycles);
  if (cpu->master_clock < bus.beam_due) {
    // Nothing due: the clocks only count (the audio from bus.apu_mark).
    cpu->insn_start_clock = cpu->master_clock;
    bus.beam_behind = true;
  } else {
    if (cpu->master_clock >= w.refresh) {
      snes_refresh_charge_quick();
      w.refresh = ClockDue(deadline);
      full = true;
    }
    // The beam syncs at the clock the refresh charge left.
    const uint64_t now = cpu->master_clock;
    cpu->insn_start_clock = now;
    if (!snes) {
    } else if (bus.beam_due != w.posted || now >= w.beam) {
      SyncBeamNow(cpu, snes);
      w.beam = bus.beam_due;
    } else {
      bus.beam_behind = true;
    }
    if (bus.apu_deferred) {
      if (now >= w.apu) {
        interp_apu_settle(cpu);
        if (bus.apu_pending_master >= bus.apu_flush_thresh) bridge_apu_flush(cpu);
        w.apu = ApuDue(cpu);
      }
      // Never 0 while the watch holds (a due clock of 0 posts 1): a 0 is
      // the bus's.
      uint64_t due = w.refresh < w.apu ? w.refresh : w.apu;
      if (w.beam < due) due = w.beam;
      bus.beam_due = w.posted = !snes ? 0 : due ? due : 1;
    } else {
      // Counted every instruction: every end looks.
      if (!bus.sa1 || rtl_apu_extended_frame_timing() || !rtl_apu_frame_timeline_active()) {
        const uint64_t pending = bus.apu_pending_master + (now - before);
        bus.apu_pending_master = pending;
        if (pending >= bus.apu_flush_thresh) bridge_apu_flush(cpu);
      }
      w.beam = 0;
      bus.beam_due = w.posted = 0;
    }
  }
  AccountProgress(run, cpu, quiescent, st);
}

void interp_run_account(InterpRun *run, uint32_t cycles) {
  Account(run, run->cpu, g_snes, run->quiescent, {run->steps, run->saved_progress_epoch}, cycles);
}

// ---------------------------------------------------------------------------
// Bounce into a compiled body after a call instruction
// ---------------------------------------------------------------------------

static bool Excluded(uint32_t target) {
  const InterpBridgeState &b = g_interp_bridge;
  uint32_t t = target & 0x7fffff, single;
  if (InterpTarget(&single) && single == t) return true;
  for (int i = 0; i < b.exclusion_count; i++)
    if ((b.exclusions[i] & 0x7fffff) == t) return true;
  return rtl_aot_node_denied(target & 0xffffff);
}

static uint32_t s_nlr_msgs;

// -1: go on interpreting (at the callee or after the call); else the outcome.
static int32_t Bounce(InterpRun *run, uint32_t call_pc, uint8_t op) {
  InterpBridgeState &b = g_interp_bridge;
  CpuState *cpu = run->cpu;
  Interp816Regs &r = run->core.regs;
  uint32_t callee = Pc24(r);
  interp_regs_from_core(cpu, &r);

  bool allowed = true;
  if (run->yielding) allowed = b.scheduler_aot_policy >= 0 ? b.scheduler_aot_policy != 0 : BounceSwitch();
  if (!allowed || Excluded(callee) || !cpu_dispatch_has_entry(cpu, callee)) {
    if (g_tier2_capture_active && !cpu_dispatch_has_entry(cpu, callee))
      tier2_record(call_pc, callee, CoreMode(r), kTier2CallGap, kTier2Observed);
    if (run->ibr)
      fprintf(stderr, "[ibr] call op=$%02X pc=$%06X -> $%06X (interp into target) sp=$%04X\n", op, call_pc, callee,
              r.sp);
    return -1;
  }

  if (g_interp_bus.apu_pending_master >= g_interp_bus.apu_flush_thresh) bridge_apu_flush(cpu);
  interp_beam_catch_up(cpu);
  uint32_t saved_apu = g_interp_apu_driving;
  g_interp_apu_driving = 0;
  int32_t saved_base = b.bounce_recomp_base, saved_owner = b.bounce_owner_depth;
  b.bounce_recomp_base = g_recomp_stack_top;
  b.bounce_owner_depth = b.depth;
  g_interp_bridge_bounces++;
  if (g_interp_bridge_bounce_hook) g_interp_bridge_bounce_hook(callee, r.mf, r.xf, saved_apu);
  b.next_unwind_is_deadline = false;
  interp_edge_note(call_pc, callee, kEdgeAotCall, op, r.sp);
  g_interp_wlog_pc24 = 0;
  uint16_t sp_pre = r.sp;
  uint32_t res = cpu_dispatch_pc_paired(cpu, callee, op == kOpJsl ? 3 : 2);
  // The body may have moved the clock and the beam: sync at the next end.
  g_interp_bus.beam_due = 0;
  g_interp_bus.beam_behind = false;
  interp_bus_latch_cart();
  b.bounce_owner_depth = saved_owner;
  b.bounce_recomp_base = saved_base;
  g_interp_apu_driving = saved_apu;
  interp_regs_to_core(&r, cpu);
  if (run->ibr)
    fprintf(stderr, "[ibr] call op=$%02X pc=$%06X -> $%06X sp_pre=$%04X aot_ret=%d sp_post=$%04X\n", op, call_pc,
            callee, sp_pre, (int)res, r.sp);

  uint32_t after = (call_pc + (op == kOpJsl ? 4 : 3) + cpu_dispatch_inline_arg_bytes(callee)) & 0xffffff;
  if (res == 0) {
    SetPc(r, after);
    if (run->task) run->steps = 0;
    return -1;
  }
  if (b.unwind_active) {
    if (b.unwind_is_deadline) {
      if (run->yielding) {
        interp_set_resume(kResumeDeadlineUnwind, b.unwind_pc24, r.sp);
        b.unwind_active = false;
        b.unwind_owner_depth = 0;
        b.unwind_is_deadline = false;
      }
      interp_regs_from_core(cpu, &r);
      return 1;
    }
    if (b.unwind_owner_depth != b.depth) {
      interp_regs_from_core(cpu, &r);
      return 1;
    }
    uint32_t to = b.unwind_pc24 & 0xffffff;
    interp_bridge_resume_note(kResumeYieldUnwind, kResumeUnwindConsume, call_pc, to, cpu->S);
    b.unwind_active = false;
    b.unwind_owner_depth = 0;
    interp_regs_to_core(&r, cpu);
    SetPc(r, to);
    interp_edge_note(call_pc, to, kEdgeExternal, op, r.sp);
    if (run->ibr)
      fprintf(stderr, "[ibr] yield-unwind -> $%06X sp=$%04X yield_pc=$%06X sched=%d depth=%d\n", to, r.sp,
              b.sched_yield_pc & 0xffffff, b.sched_depth, b.depth);
    if (env_switch_set(&s_yield_stack_diag) && snes_frame_counter >= 5390)
      fprintf(stderr, "[yield_stack] frame=%d bounce=$%06X sp_pre=$%04X sp_unwind=$%04X resume=$%06X\n",
              (int)snes_frame_counter, callee, sp_pre, r.sp, to);
    return -1;
  }
  if (res == 1 && (run->yielding || (int16_t)(cpu->S - run->exit_s) <= 0)) {
    SetPc(r, after);
    if (run->task) run->steps = 0;
    return -1;
  }
  if (run->yielding) {
    if (s_nlr_msgs < 8) {
      s_nlr_msgs++;
      fprintf(stderr,
              "[interp_bridge] yield-mode NLR exit (non-unwind) _air=%d target=$%06X frame=%d site=$%06X sp_pre=$%04X "
              "sp=$%04X s_enter=$%04X - contained bail\n",
              (int)res, callee, (int)snes_frame_counter, call_pc, sp_pre, cpu->S, run->exit_s);
    }
    return Finish(run, 0);
  }
  interp_regs_from_core(cpu, &r);
  return b.depth >= 2 ? (int32_t)(res + 2) : 1;
}

// ---------------------------------------------------------------------------
// Step cap
// ---------------------------------------------------------------------------

static uint32_t s_cap_msgs;
static uint32_t s_last_diag_pc = 0xffffffff;

static int32_t StepCapBail(InterpRun *run) {
  CpuState *cpu = run->cpu;
  Interp816Regs &r = run->core.regs;
  uint32_t pc24 = Pc24(r);
  uint8_t op = interp_peek8(cpu, pc24);
  if (s_cap_msgs < 32) {
    s_cap_msgs++;
    uint8_t flag = run->yielding ? FlagByte(cpu, run->flag_addr) : 0;
    fprintf(stderr, "[interp_cap] entry=$%06X last=$%06X op=$%02X m=%u x=%u db=$%02X sp=$%04X a=$%04X flag=$%02X\n",
            run->target, pc24, op, r.mf, r.xf, r.db, r.sp, r.a, flag);
    fputs("[interp_cap] head:", stderr);
    for (int i = 0; i < run->head_count; i++) fprintf(stderr, " $%06X/%02X", run->head_pc[i], run->head_op[i]);
    fputs("\n[interp_cap] edges:", stderr);
    uint64_t total = interp_bridge_edge_total();
    for (uint64_t i = total > 8 ? total - 8 : 0; i < total; i++) {
      InterpEdgeRecord e;
      if (!interp_bridge_edge_get(i, &e)) continue;
      static const char *const kKinds[] = {"?", "branch", "jump", "call", "return", "vector", "external", "aot_call",
                                           "entry"};
      fprintf(stderr, " $%06X>$%06X(%s x%u)", e.from, e.to, e.kind <= 8 ? kKinds[e.kind] : "?", e.count);
    }
    fputc('\n', stderr);
  }
  if (!run->interrupt) interp_set_resume(kResumeStepCap, pc24, r.sp);
  Finish(run, 0);
  if (pc24 != s_last_diag_pc) {
    s_last_diag_pc = pc24;
    fprintf(stderr, "[diag] PC=$%06X op=$%02X m=%u x=%u db=$%02X a=$%04X x16=$%04X y16=$%04X sp=$%04X\n", pc24, op,
            r.mf, r.xf, r.db, r.a, r.x, r.y, r.sp);
    if (op == kOpCmpAbs) {
      uint16_t operand = (uint16_t)(interp_peek8(cpu, (pc24 & 0xff0000) | (uint16_t)(pc24 + 1)) |
                                    interp_peek8(cpu, (pc24 & 0xff0000) | (uint16_t)(pc24 + 2)) << 8);
      fprintf(stderr, "  -> CMP $%04X mem=$%02X\n", operand, cpu_read8(cpu, r.db, operand));
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

static uint32_t s_yield_diag_msgs;

// What a run loop is given, asked once at the start of the run.
struct RunFlags {
  int64_t cap;
  bool quiescent, scheduler, task, interrupt, nested_sched, plain, notes, fast_path, scheduler_or_task,
      interrupt_deadline, traces, regs_out, capture, yield_diag;
};

// The run loop over the run's facts. kQuiescent: a quiescent run; kBare:
// no traces, register copies, coverage capture or scheduler work.
template <bool kQuiescent, bool kBare>
static int32_t RunLoop(InterpRun *run, const RunFlags &f) {
  InterpBridgeState &b = g_interp_bridge;
  CpuState *cpu = run->cpu;
  Interp816 &core = run->core;
  Interp816Regs &r = core.regs;
  const int64_t cap = f.cap;
  // A bare run keeps the notes (interp_run_core picks it only then).
  const bool quiescent = kQuiescent, plain = f.plain, interrupt = f.interrupt, notes = kBare || f.notes;
  const bool fast_path = kQuiescent && f.fast_path, interrupt_deadline = f.interrupt_deadline;
  const bool scheduler_or_task = !kBare && f.scheduler_or_task, scheduler = !kBare && f.scheduler;
  const bool nested_sched = !kBare && f.nested_sched, task = !kBare && f.task;
  const bool traces = !kBare && f.traces, regs_out = !kBare && f.regs_out, capture = !kBare && f.capture;
  const bool yield_diag = f.yield_diag;
  Snes *const snes = g_snes;  // the same machine for the whole run
  if (kBare && !snes) __builtin_unreachable();  // interp_run_core picks a bare run only with one

  // The run record's step bookkeeping lives in locals while the loop runs;
  // Spill hands it to a helper that reads or changes it, Fill takes it back.
  int64_t steps = 0;
  uint64_t saved_progress = run->saved_progress_epoch;
  // In a bare run a plain step (no interrupt entry, no PC hook) leaves
  // kPlainStep: its fall-through follows from prev_pc24 and prev_op (for a
  // transfer its length, for any other instruction where it left PB:PC).
  constexpr uint32_t kPlainStep = 0xfffffffe;
  uint32_t prev_pc24 = 0xffffffff, fallthrough = 0xffffffff;
  uint8_t prev_op = 0;
  int head_count = 0;
  // A step after an instruction that ran on to its fall-through, with
  // nothing but the instruction in between, skips what only a transfer, a
  // wrapped PC, a clock event or code outside the core can make true: the
  // deadline, the quiescence test, the wait fast path and the edge note (a
  // hook or a wait page still stops it). `full`: the next step takes them.
  bool full = true;
  auto watched_deadline = [&] {
    return (quiescent || interrupt_deadline) && b.master_deadline ? b.master_deadline : ~(uint64_t)0;
  };
  uint64_t deadline_watch = watched_deadline();
  // The audio of a board without the SA-1's frame timeline is counted
  // lazily while the loop has the machine: from the clock watch, and by
  // bridge_apu_flush when the bus or code outside the loop asks.
  ClockWatch watch;
  // The PC hook, installed only by code outside the core: taken again
  // whenever the loop had handed the machine on.
  InterpPcHook *pc_hook = g_interp_bridge_pc_hook;
  // Whether any pre-opcode hook is registered, asked at the same points.
  bool hooks = g_interp_hook_count != 0;
  auto open_watch = [&] {
    pc_hook = g_interp_bridge_pc_hook;
    hooks = g_interp_hook_count != 0;
    cpu->insn_start_clock = cpu->master_clock;
    interp_apu_settle(cpu);
    if (!g_interp_bus.sa1) {
      g_interp_bus.apu_mark = cpu->master_clock;
      g_interp_bus.apu_deferred = true;
    }
    watch.beam = 0;
    watch.refresh = ClockDue(deadline_watch);
    watch.apu = ApuDue(cpu);
    g_interp_bus.beam_due = watch.posted = 0;  // the next end looks at the watch
  };
  open_watch();
  // The fall-through of a plain step that has left PB:PC at `here`.
  auto plain_fallthrough = [&](uint32_t here) {
    const uint8_t len = kOpTransfers.len[prev_op];
    return len ? (prev_pc24 & 0xff0000) | (uint16_t)(prev_pc24 + len) : here;
  };
  auto spill = [&] {
    interp_apu_settle(cpu);
    g_interp_bus.apu_deferred = false;
    snes_refresh_charge_quick();  // the clocks counted since the last charge
    run->steps = steps;
    run->saved_progress_epoch = saved_progress;
    run->prev_pc24 = prev_pc24;
    run->prev_op = prev_op;
    run->fallthrough = kBare && fallthrough == kPlainStep ? plain_fallthrough(Pc24(r)) : fallthrough;
    run->head_count = head_count;
  };
  auto fill = [&] {
    deadline_watch = watched_deadline();
    open_watch();
    full = true;
    steps = run->steps;
    saved_progress = run->saved_progress_epoch;
    prev_pc24 = run->prev_pc24;
    prev_op = run->prev_op;
    fallthrough = run->fallthrough;
  };
  // Whether an interrupt is pending changes only when the beam or a
  // coprocessor moves, a register is read or anything is written, or when
  // code outside the core had the machine: the answer is kept until then.
  InterpBridgeBus &bus = g_interp_bus;
  bool irq_known = false, irq_pending = false;
  uint64_t irq_write = 0, irq_volatile = 0, irq_syncs = 0;

  for (;;) {
    uint32_t pc24 = Pc24(r);
    debug_on_block_enter(pc24, r.a, r.x, r.y);

    if (quiescent && !r.i && steps != 0) {
      if (!irq_known || irq_write != g_interp_bridge_write_epoch || irq_volatile != bus.volatile_read_epoch ||
          irq_syncs != bus.beam_syncs) {
        irq_pending = interp_irq_pending();
        irq_known = true;
        irq_write = g_interp_bridge_write_epoch;
        irq_volatile = bus.volatile_read_epoch;
        irq_syncs = bus.beam_syncs;
      }
      if (irq_pending) {
        spill();
        return interp_run_yield(run, kResumeIrqPending, pc24);
      }
    }

    if (__builtin_expect(full || pc24 >= 0xc00000 || (hooks && interp_hook_at(pc24)), 0)) {
      if (quiescent) {
        if (b.master_deadline && cpu->master_clock >= b.master_deadline) {
          spill();
          return interp_run_yield(run, kResumeDeadline, pc24);
        }
        if (pc24 >= 0xc00000 && interp_wait_special_page(pc24)) {
          spill();
          int32_t w = interp_wait_fast_forwards(run, pc24);
          fill();
          irq_known = false;
          if (w >= 0) return w;
          if (w == -2) goto step_end;
        }
        if (pc24 <= prev_pc24) {
          run->steps = steps;
          int32_t w = interp_wait_quiescence_test(run, pc24);
          if (w >= 0) {
            spill();
            return w;
          }
        }
      }

      if (interrupt_deadline && b.master_deadline && cpu->master_clock >= b.master_deadline) {
        spill();
        return interp_run_yield(run, kResumeDeadline, pc24);
      }

      if (interp_hook_at(pc24)) {
        spill();
        interp_beam_catch_up(cpu);
        bool redirected = interp_run_pre_opcode_hooks(run, pc24);
        interp_bus_latch_cart();
        fill();
        irq_known = false;
        if (redirected) goto step_end;
      }

      // The fast path starts only on the load of a load-and-branch pair, two
      // bytes behind the previous instruction, a conditional branch.
      if (fast_path && (prev_op & 0x1f) == 0x10 && prev_pc24 == ((pc24 & 0xff0000) | (uint16_t)(pc24 + 2))) {
        spill();
        int32_t w = interp_wait_fast_path(run, pc24);
        fill();
        irq_known = false;
        if (w >= 0) return w;
        if (w == -2) goto step_end;
      }

      // Nothing between here and the instruction ends a bare run.
      if (kBare && notes && prev_pc24 != 0xffffffff &&
          pc24 != (fallthrough == kPlainStep ? plain_fallthrough(pc24) : fallthrough))
        interp_edge_note(prev_pc24, pc24, interp_edge_kind_for_op(prev_op), prev_op, r.sp);
      full = !kBare;
      // A bare run records its head here: its first steps take this block.
      if (kBare && head_count < 8) {
        run->head_pc[head_count] = pc24;
        run->head_op[head_count++] = interp_peek8(cpu, pc24);
        run->head_count = head_count;
        full = true;
      }
    }

    if (__builtin_expect(scheduler_or_task, 0)) {
      spill();
      irq_known = false;
      // Cooperative yields inside scheduler work.
      if (scheduler || nested_sched) {
        int32_t w = interp_wait_poll_gate(run, pc24);
        if (w >= 0) return w;
      }
      if (nested_sched && ((pc24 ^ b.sched_yield_pc) & 0x7fffff) == 0 &&
          FlagByte(cpu, b.sched_yield_flag_addr) == b.sched_yield_flag_value) {
        interp_arm_nested_unwind(pc24, r.sp, kResumeNestedHandoff);
        if (run->ibr)
          fprintf(stderr, "[ibr] nested yield hand-off -> $%06X sp=$%04X flag=$%02X owner_depth=%d\n", pc24, r.sp,
                  b.sched_yield_flag_value, b.depth - 1);
        return Finish(run, 1);
      }

      if (scheduler && ((pc24 ^ run->yield_pc) & 0x7fffff) == 0) {
        uint8_t flag = FlagByte(cpu, run->flag_addr);
        uint32_t bank = pc24 & 0xff0000;
        auto code = [&](int i) { return interp_peek8(cpu, bank | (uint16_t)(pc24 + i)); };
        bool spin = code(0) == 0xad && code(1) == (uint8_t)run->flag_addr &&
                    code(2) == (uint8_t)(run->flag_addr >> 8) && code(3) == 0xd0 && code(4) == 0xfb;
        if (spin && flag != run->flag_value) {
          r.mf = 1;
          r.db = r.pb;
        }
        if (yield_diag && steps >= 17 && flag != run->flag_value && s_yield_diag_msgs < 64) {
          s_yield_diag_msgs++;
          fprintf(stderr, "[yield_diag] pc=$%06X flag=$%02X want=$%02X m=%u x=%u db=$%02X sp=$%04X a=$%04X z=%u\n",
                  pc24, flag, run->flag_value, r.mf, r.xf, r.db, r.sp, r.a, r.z);
        }
        if (flag == run->flag_value) return interp_run_yield(run, kResumeYieldFlag, pc24);
        if (spin && steps >= 17) return Finish(run, 1);
      }

      if (task) {
        for (int i = 0; i < run->target_count; i++) {
          if (((pc24 ^ run->targets[i]) & 0x7fffff) != 0) continue;
          Finish(run, 1);
          if (cpu_dispatch_has_entry(cpu, pc24)) cpu_dispatch_pc_paired(cpu, pc24, 0);
          return 1;
        }
      }
    }

    {
      // A bare run takes the opcode byte of a plain step from the core, which
      // fetched it, and notes the step after the instruction (the same
      // record: nothing in a bare run reads the ring in between, no write
      // watch halts it). Every other run reads the byte here and notes the
      // step first.
      const uint16_t sp_before = r.sp;
      const uint8_t *const base = kBare ? nullptr : g_cpu_bus_pages[pc24 >> CPU_BUS_PAGE_SHIFT].base;
      uint8_t op = kBare ? 0 : base ? base[pc24 & CPU_BUS_PAGE_MASK] : interp_peek8_decoded(cpu, pc24);
      if (!kBare && notes) {
        if (prev_pc24 != 0xffffffff && pc24 != fallthrough)
          interp_edge_note(prev_pc24, pc24, interp_edge_kind_for_op(prev_op), prev_op, r.sp);
        interp_bridge_note_step(pc24, op, r.sp);
      }
      if (!kBare && head_count < 8) {
        run->head_pc[head_count] = pc24;
        run->head_op[head_count++] = op;
        run->head_count = head_count;
      }
      if (traces) {
        spill();
        interp_trace_before(run, pc24, op);
      }

      g_interp_wlog_pc24 = pc24;
      if (regs_out) interp_regs_from_core(cpu, &r);
      // A bare run's instruction starts where the last one's accounting or
      // the loop's taking the machine back left the clock.
      if (!kBare) cpu->insn_start_clock = cpu->master_clock;
      // Costs are keyed by the mode the instruction ran in.
      uint8_t mode_before = 0;
      if (__builtin_expect(capture, 0)) mode_before = CoreMode(r);
      int cycles;
      // What the loop looks at after the instruction besides its roles: the
      // wait flag after anything but a plain step, whose byte may not be the
      // instruction that ran.
      uint8_t wait_role = 0;
      interp_bus_timing_begin();
      if ((kBare || base) && !pc_hook && interp816_step_plain(&r)) {
        // The core fetches the opcode byte, with its bus cycle; every opcode
        // books at least its two cycles.
        cycles = kBare ? BridgeCore::RunPlainUnsampled(&core) : BridgeCore::RunPlain(&core);
        if (kBare) {
          op = core.op;
          fallthrough = kPlainStep;
        } else if (notes) {
          const uint8_t len = kOpTransfers.len[op];
          fallthrough = len ? (pc24 & 0xff0000) | (uint16_t)(pc24 + len) : Pc24(r);
        }
      } else {
        // The step is noted before a PC hook can look.
        if (kBare) {
          op = interp_peek8(cpu, pc24);
          interp_bridge_note_step(pc24, op, sp_before);
        }
        if (notes) fallthrough = FallThrough(pc24, op, r.mf, r.xf);
        // An interrupt entry or a hook may move PB:PC anywhere.
        full = true;
        wait_role = kRoleWait;
        // The core fetches the byte itself: a PC hook may have written it.
        if (g_interp_bridge_pc_hook) {
          spill();
          interp_beam_catch_up(cpu);
          g_interp_bridge_pc_hook(pc24, r.mf, r.xf);
          interp_bus_latch_cart();
          fill();
          irq_known = false;
        }
        cycles = BridgeCore::RunOpcode(&core);
        if (cycles < 1) cycles = 1;
      }
      interp_bus_timing_end();
      if (kBare && !wait_role) interp_bridge_note_step(pc24, op, sp_before);
      const uint8_t role = kOpRoles.v[op] | wait_role;
      prev_pc24 = pc24;
      prev_op = op;

      // A transfer that left its fall-through or a PC that wrapped within its
      // bank: the next step takes every check. A branch not taken is a plain
      // step (no edge, no backward move, no new page).
      const uint8_t transfer = kOpTransfers.len[op];
      if ((transfer && Pc24(r) != ((pc24 & 0xff0000) | (uint16_t)(pc24 + transfer))) || r.pc <= (uint16_t)pc24)
        full = true;
      AccountWatched(run, cpu, snes, quiescent, {steps, saved_progress}, (uint32_t)cycles, watch,
                     deadline_watch, full);
      if (traces) {
        spill();
        interp_trace_after(run, pc24, op, cycles);
      }
      if (__builtin_expect(capture, 0)) {
        tier2_capture_instruction(pc24, mode_before & 3, mode_before >> 2, cycles);
        if ((++s_captured_steps & 16383) == 0) Tier2CoverageTick();
      }

      if (!role) goto step_end;
      if (role & kRoleWait) {
        if (r.waiting) {
          r.waiting = 0;
          if (run->yielding) {
            b.wai_yield = 1;
            spill();
            return interp_run_yield(run, kResumeWai, Pc24(r));
          }
        }
        if (role == kRoleWait) goto step_end;
      }
      spill();
      if (interrupt && op == kOpRti) return Finish(run, 1);
      if (role & kRoleIndirectJump) {
        uint32_t dest = Pc24(r);
        if (capture && !cpu_dispatch_has_entry(cpu, dest))
          tier2_record(pc24, dest, CoreMode(r), kTier2GotoGap, kTier2Observed);
      } else if (role & kRoleCall) {
        int32_t o = Bounce(run, pc24, op);
        if (o >= 0) return o;
        fill();
        irq_known = false;
      } else if (plain && !interrupt && (role & kRoleReturn)) {
        if (run->ibr)
          fprintf(stderr, "[ibr] ret  op=$%02X pc=$%06X sp=$%04X (s_enter=$%04X exit=%d)\n", op, Pc24(r), r.sp,
                  run->exit_s, r.sp > run->exit_s);
        if (r.sp > run->exit_s) {
          if (run->return_pc_out) *run->return_pc_out = Pc24(r);
          return Finish(run, 1);
        }
      }
    }

  step_end:
    if (++steps >= cap) {
      spill();
      return StepCapBail(run);
    }
  }
}


int32_t interp_run_core(InterpRun *run) {
  InterpBridgeState &b = g_interp_bridge;
  CpuState *cpu = run->cpu;
  Interp816 &core = run->core;
  Interp816Regs &r = core.regs;
  interp_bus_attach(&core, cpu);
  r.brk_report = 1;
  interp_regs_to_core(&r, cpu);
  SetPc(r, run->target);

  run->yielding = run->yield_pc != 0;
  run->quiescent = run->yield_pc == INTERP_YIELD_QUIESCENT;
  run->scheduler = run->yielding && !run->quiescent;
  run->ibr = interp_bridge_ibrwatch_run(run->target);
  if (run->ibr)
    fprintf(stderr, "[ibr] ENTER frame=%d pc=$%06X s_exit=$%04X cpu->S=$%04X\n", (int)snes_frame_counter, run->target,
            run->exit_s, cpu->S);
  interp_edge_note(0, run->target, kEdgeEntry, 0, cpu->S);
  interp_wait_run_start(run);
  run->steps = 0;
  run->saved_progress_epoch = g_interp_bus.progress_epoch;
  run->prev_pc24 = 0xffffffff;
  run->prev_op = 0;
  run->fallthrough = 0xffffffff;
  run->head_count = 0;
  run->fast_path = run->quiescent && !run->targets && !WlogStateSwitch() && interp_wait_fast_path_allowed();
  run->notes = interp_bridge_notes_kept();
  // Switches and run facts asked once: nothing in the loop changes them.
  const bool wlog_state = WlogStateSwitch();
  // Bus diagnostics that print the CPU registers read them from cpu: it gets
  // them before every instruction while one is on.
  const bool regs_out = wlog_state || env_switch_set(&s_offrails_stderr);
  const bool yield_diag = env_switch_set(&s_yield_diag);
  const int64_t cap = interp_step_cap();
  const bool traces = interp_bridge_traces_on();
  const bool plain = !run->yielding;
  const bool nested_sched = plain && b.sched_depth >= 1 && b.sched_yield_pc &&
                            b.sched_yield_pc != INTERP_YIELD_QUIESCENT && b.depth >= 2;
  const bool quiescent = run->quiescent, scheduler = run->scheduler, task = run->task, interrupt = run->interrupt;
  const bool fast_path = run->fast_path, notes = run->notes;
  const bool scheduler_or_task = scheduler || nested_sched || task;
  // An interrupt handler a frame driver runs (the outermost run, under the
  // frame's deadline) ends its frame at the deadline like the game's own
  // code: the driver resumes it where it stopped, so a handler that spans
  // many frames still gives the host a frame every frame period.
  const bool interrupt_deadline = interrupt && b.depth == 1;
  // Coverage capture as the run starts; a switch in between takes effect
  // from the next run.
  const bool capture = g_tier2_capture_active != 0;
  const RunFlags flags = {cap,   quiescent, scheduler,          task,          interrupt,  nested_sched, plain,
                          notes, fast_path, scheduler_or_task,  interrupt_deadline, traces, regs_out, capture,
                          yield_diag};
  // Runs without per-instruction diagnostics (the core's samples included)
  // or scheduler work take a loop built without them.
  // A write watch that halts dumps the step ring in the middle of an
  // instruction: it needs the step noted before.
  const bool bare = !traces && !regs_out && !capture && !scheduler_or_task && notes && !core.sample && g_snes &&
                    !env_switch_nonempty(&s_wlog_addr_halt);
  const int32_t outcome = bare ? (quiescent ? RunLoop<true, true>(run, flags) : RunLoop<false, true>(run, flags))
                               : (quiescent ? RunLoop<true, false>(run, flags) : RunLoop<false, false>(run, flags));
  // A loop that returned without spilling counts no further clocks.
  interp_apu_settle(cpu);
  g_interp_bus.apu_deferred = false;
  return outcome;
}

