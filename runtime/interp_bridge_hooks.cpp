// Interpreter bridge: pre-opcode hooks and redirects, the global PC and
// bounce hooks, the resume state the frame drivers read, and the "SRBI" block.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "runtime/common_rtl.h"
#include "runtime/interp_bridge.h"
#include "runtime/interp_bridge_diag.h"
#include "runtime/state_stream.h"

// Keeps the state that the bridge's run loop shares with the code around it. Hooks are registered
// in a fixed table plus an address bitmap; before an opcode at a hooked address the loop calls the
// matching callbacks, which may change registers or redirect PB:PC. A run that stops early leaves
// its resume address and yield flags in g_interp_bridge, where the functions here read or consume
// them. The block functions save part of that state and of g_interp_bus, and restore it after
// checking the block.
InterpPcHook *g_interp_bridge_pc_hook;
InterpBounceHook *g_interp_bridge_bounce_hook;

// ---------------------------------------------------------------------------
// Pre-opcode hooks
// ---------------------------------------------------------------------------

enum { kHookMax = 256 };

struct PreOpcodeHook {
  // Bit 23 is dropped, so a bank and its mirror $80 higher share a hook: $80FFD5 and $00FFD5 are
  // both stored as $00FFD5.
  uint32_t address;  // 23 bits
  InterpPreOpcodeHook *callback;
};
static PreOpcodeHook s_pre_opcode_hooks[kHookMax];
int g_interp_hook_count;
// One bit per 23-bit address, 64 to a word: $00FFD5 is word 1023, bit 21. The bits must cover each
// table entry, so both registering functions set one along with the entry.
uint64_t g_interp_hook_bits[(1u << 23) / 64];
static uint32_t s_pre_opcode_redirect_pc24;
static bool s_pre_opcode_redirect_valid;
static bool s_hook_full_told;

// Different callbacks may share an address and run in the order they were added. Adding the same
// pair again succeeds without using a slot; a null callback or a full table gives false.
bool interp_bridge_add_pre_opcode_hook(uint32_t pc24, InterpPreOpcodeHook *callback) {
  if (!callback) return false;
  uint32_t a = pc24 & 0x7fffff;
  for (int i = 0; i < g_interp_hook_count; i++)
    if (s_pre_opcode_hooks[i].address == a && s_pre_opcode_hooks[i].callback == callback) return true;
  if (g_interp_hook_count >= kHookMax) return false;
  s_pre_opcode_hooks[g_interp_hook_count++] = {a, callback};
  g_interp_hook_bits[a >> 6] |= 1ull << (a & 63);
  return true;
}

// Unlike the add function, this replaces the callback of the first entry at the address. A null
// callback drops the hooks at all addresses, whatever pc24 is.
void interp_bridge_set_pre_opcode_hook(uint32_t pc24, InterpPreOpcodeHook *callback) {
  if (!callback) {
    memset(g_interp_hook_bits, 0, sizeof(g_interp_hook_bits));
    // Old entries stay in the array, but every search stops at the count, so they are out of
    // reach.
    g_interp_hook_count = 0;
    return;
  }
  uint32_t a = pc24 & 0x7fffff;
  for (int i = 0; i < g_interp_hook_count; i++) {
    if (s_pre_opcode_hooks[i].address == a) {
      s_pre_opcode_hooks[i].callback = callback;
      return;
    }
  }
  if (g_interp_hook_count >= kHookMax) {
    if (!s_hook_full_told) {
      s_hook_full_told = true;
      fprintf(stderr, "[interp_bridge] pre-opcode hook table full (%d); pc=$%06X ignored\n", kHookMax,
              pc24 & 0xffffff);
    }
    return;
  }
  s_pre_opcode_hooks[g_interp_hook_count++] = {a, callback};
  g_interp_hook_bits[a >> 6] |= 1ull << (a & 63);
}

// Meant to be called from inside a pre-opcode callback: the flag is cleared before each callback,
// so an earlier request is lost. All 24 bits are kept, so the bank may be $80 or above.
void interp_bridge_pre_opcode_redirect(uint32_t pc24) {
  s_pre_opcode_redirect_pc24 = pc24 & 0xffffff;
  s_pre_opcode_redirect_valid = true;
}

// True means PB:PC was redirected: the run loop then skips the opcode, counts a step and starts
// again at the new address, whose own hooks run too. The first redirect keeps later callbacks at
// this address from running.
bool interp_run_pre_opcode_hooks(InterpRun *run, uint32_t pc24) {
  CpuState *cpu = run->cpu;
  Interp816Regs &r = run->core.regs;
  uint32_t a = pc24 & 0x7fffff;
  interp_regs_from_core(cpu, &r);
  // A hook may add hooks: the count is read again on every pass.
  for (int i = 0; i < g_interp_hook_count; i++) {
    if (s_pre_opcode_hooks[i].address != a) continue;
    s_pre_opcode_redirect_valid = false;
    s_pre_opcode_hooks[i].callback(cpu, pc24);
    // Copied back after each callback and before the redirect, which must have the last word on
    // PB:PC.
    interp_regs_to_core(&r, cpu);
    if (s_pre_opcode_redirect_valid) {
      s_pre_opcode_redirect_valid = false;
      r.pb = (uint8_t)(s_pre_opcode_redirect_pc24 >> 16);
      r.pc = (uint16_t)s_pre_opcode_redirect_pc24;
      return true;
    }
  }
  return false;
}

int interp816_opcode_hook(void) { return 0; }

// ---------------------------------------------------------------------------
// Resume state
// ---------------------------------------------------------------------------

void interp_set_resume(InterpResumeSite site, uint32_t pc24, uint16_t s) {
  InterpBridgeState &b = g_interp_bridge;
  interp_bridge_resume_note(site, kResumeSet, b.resume_pc24, pc24 & 0xffffff, s);
  b.resume_pc24 = pc24;
}

uint32_t interp_bridge_lle_resume_pc(void) { return g_interp_bridge.resume_pc24; }

void interp_bridge_set_lle_resume_pc(uint32_t pc24) {
  InterpBridgeState &b = g_interp_bridge;
  // Noted before the store, while the old address is still there. No stack pointer is known here,
  // so 0 is passed.
  interp_bridge_resume_note(kResumeExternal, kResumeSet, b.resume_pc24, pc24 & 0xffffff, 0);
  b.resume_pc24 = pc24;
}

// Reading consumes the flag: a second call gives 0 until another WAI ends a yielding run.
uint32_t interp_bridge_lle_took_wai(void) {
  uint32_t v = g_interp_bridge.wai_yield;
  g_interp_bridge.wai_yield = 0;
  return v;
}

bool interp_bridge_lle_took_quiescent(void) {
  bool v = g_interp_bridge.quiescent_yield;
  g_interp_bridge.quiescent_yield = false;
  return v;
}

// An absolute master clock, not a span; 0 means no deadline.
void interp_bridge_set_master_deadline(uint64_t master) { g_interp_bridge.master_deadline = master; }

// QUILLFEN_DEADLINE_DIAG and its message budgets.
static EnvSwitch s_deadline_diag{"QUILLFEN_DEADLINE_DIAG"};
static int s_deadline_suppressed_told, s_deadline_fired_told;

// Reports the deadline only inside scheduler work and while Bounce has a compiled body running,
// since Bounce sets bounce_owner_depth around the dispatch. Reaching the exact clock counts. A
// true result also marks the next unwind as a deadline unwind.
bool interp_bridge_lle_master_deadline_reached(CpuState *cpu) {
  InterpBridgeState &b = g_interp_bridge;
  if (!b.master_deadline || cpu->master_clock < b.master_deadline) return false;
  bool diag = env_switch_set(&s_deadline_diag);
  if (b.sched_depth <= 0 || b.bounce_owner_depth <= 0) {
    if (diag && s_deadline_suppressed_told < 8) {
      s_deadline_suppressed_told++;
      fprintf(stderr,
              "[deadline_diag] past deadline but suppressed: sched_depth=%d bounce_owner_depth=%d master=%llu "
              "deadline=%llu\n",
              b.sched_depth, b.bounce_owner_depth, (unsigned long long)cpu->master_clock,
              (unsigned long long)b.master_deadline);
    }
    return false;
  }
  if (diag && s_deadline_fired_told < 4) {
    s_deadline_fired_told++;
    fprintf(stderr,
            "[deadline_diag] FIRED master=%llu deadline=%llu sched=%d bounce=%d S=%04X X=%04X Y=%04X DB=%02X D=%04X "
            "PB=%02X m=%u x=%u\n",
            (unsigned long long)cpu->master_clock, (unsigned long long)b.master_deadline, b.sched_depth,
            b.bounce_owner_depth, cpu->S, cpu->X, cpu->Y, cpu->DB, cpu->D, cpu->PB, cpu->m, cpu->x);
  }
  b.next_unwind_is_deadline = true;
  return true;
}

// ---------------------------------------------------------------------------
// "SRBI" block (layout in interp_bridge.h)
// ---------------------------------------------------------------------------

static_assert(72 + 64 * 8 == INTERP_BRIDGE_RB_STATE_SIZE, "SRBI block size");

// Low byte first whatever the host's byte order: 0x0102 is stored as 02 01 and six zeros.
static void Put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t Get64(const uint8_t *p) {
  uint64_t v = 0;
  // Without the cast the byte would be shifted as an int, which is undefined from 32 bits up.
  for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
  return v;
}

uint32_t interp_bridge_rb_state_size(void) { return INTERP_BRIDGE_RB_STATE_SIZE; }

// The caller provides INTERP_BRIDGE_RB_STATE_SIZE bytes: a 72-byte header and 64 slots of 8, 584
// in all.
void interp_bridge_rb_state_save(uint8_t *block) {
  if (!block) return;
  const InterpBridgeBus &bus = g_interp_bus;
  const InterpBridgeState &b = g_interp_bridge;
  // Clears the bytes no field fills (4 to 7, and the last two of each slot), so equal states give
  // identical blocks.
  memset(block, 0, INTERP_BRIDGE_RB_STATE_SIZE);
  memcpy(block, "SRBI", 4);
  Put64(block + 8, bus.apu_pending_master);
  Put64(block + 16, g_interp_bridge_write_epoch);
  Put64(block + 24, bus.continuous_read_epoch);
  Put64(block + 32, bus.dynamic_progress_epoch);
  Put64(block + 40, bus.bus_master);
  rtl_put_le32(block + 48, bus.bus_cycles);
  rtl_put_le32(block + 52, bus.bus_timing_active ? 1 : 0);
  rtl_put_le32(block + 56, b.resume_pc24);
  rtl_put_le32(block + 60, b.wai_yield ? 1 : 0);
  Put64(block + 64, b.master_deadline);
  for (int i = 0; i < 64; i++) {
    uint8_t *p = block + 72 + 8 * i;
    rtl_put_le32(p, bus.dynamic[i].address);
    p[4] = bus.dynamic[i].value;
    p[5] = bus.dynamic[i].valid ? 1 : 0;
  }
}

// Every check comes before the first store, so a rejected block returns 0 and leaves the running
// state as it was.
int interp_bridge_rb_state_load(const uint8_t *block) {
  if (!block || memcmp(block, "SRBI", 4) != 0) return 0;
  if (rtl_le32(block + 52) > 1 || rtl_le32(block + 60) > 1) return 0;
  for (int i = 0; i < 64; i++)
    if (block[72 + 8 * i + 5] > 1) return 0;

  InterpBridgeBus &bus = g_interp_bus;
  InterpBridgeState &b = g_interp_bridge;
  uint32_t resume = rtl_le32(block + 56);
  if (resume != b.resume_pc24)
    interp_bridge_resume_note(kResumeRollback, kResumeRestore, b.resume_pc24, resume & 0xffffff, 0);
  bus.apu_pending_master = Get64(block + 8);
  g_interp_bridge_write_epoch = Get64(block + 16);
  bus.continuous_read_epoch = Get64(block + 24);
  bus.dynamic_progress_epoch = Get64(block + 32);
  // This epoch is not in the block. Moving it on makes a quiescent run see progress and restart
  // its step count after a restore.
  bus.progress_epoch++;
  bus.bus_master = Get64(block + 40);
  bus.bus_cycles = rtl_le32(block + 48);
  bus.bus_timing_active = rtl_le32(block + 52);
  b.resume_pc24 = resume;
  b.wai_yield = rtl_le32(block + 60);
  b.master_deadline = Get64(block + 64);
  for (int i = 0; i < 64; i++) {
    const uint8_t *p = block + 72 + 8 * i;
    bus.dynamic[i].address = rtl_le32(p);
    bus.dynamic[i].value = p[4];
    bus.dynamic[i].valid = p[5];
  }
  return 1;
}
