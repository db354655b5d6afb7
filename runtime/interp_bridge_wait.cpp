// Interpreter bridge: wait loops. The quiescence test ends a run whose exact
// machine state keeps coming back with nothing written and nothing outside
// read; two fast-forwards move the clock over this title's vertical-blank
// and $D9 waits; the fast path runs the commonest two-instruction poll
// without the core; the poll gate yields cooperative tasks that only poll.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/interp_bridge.h"
#include "runtime/interp_bridge_diag.h"
#include "runtime/runtime_hooks.h"
#include "snes/cart.h"
#include "snes/interp816.h"
#include "snes/snes.h"

// Instructions the fast path has run, loads and branches counted one by one. It is never reset
// here and also paces the statistics line.
static uint64_t s_wait_fp_insns;

static inline uint32_t Pc24(const Interp816Regs &r) { return (uint32_t)r.pb << 16 | r.pc; }

// ---------------------------------------------------------------------------
// Switches
// ---------------------------------------------------------------------------

static EnvSwitch s_no_d9ff{"QUILLFEN_NO_D9FF"};
static EnvSwitch s_no_pollgate{"QUILLFEN_NO_POLLGATE"};
static EnvSwitch s_no_vblank_ff{"QUILLFEN_NO_VBLANK_FF"};
static EnvSwitch s_vff_log{"QUILLFEN_VFF_LOG"};
static EnvSwitch s_fast_path_stats{"QUILLFEN_WAIT_FASTPATH_STATS"};
static EnvSwitch s_fast_path{"QUILLFEN_WAIT_FASTPATH"};
// Traces that watch every instruction: set at all, they keep the fast path off.
static EnvSwitch s_traces[] = {
    EnvSwitch{"QUILLFEN_XCE_TRACE"},      EnvSwitch{"QUILLFEN_C2WATCH"},      EnvSwitch{"QUILLFEN_TRAP_BADPB"},
    EnvSwitch{"QUILLFEN_CYC_WATCH"},      EnvSwitch{"QUILLFEN_PHASE_MS"},     EnvSwitch{"QUILLFEN_INTERP_OPCODE_HIST"},
    EnvSwitch{"QUILLFEN_INTERP_PCTRACE"}, EnvSwitch{"QUILLFEN_INTERP_TRACE"}, EnvSwitch{"QUILLFEN_INTERP_DTRACE"},
};

static bool D9Off() { return env_switch_flag(&s_no_d9ff, false); }
static bool PollGateOff() { return env_switch_flag(&s_no_pollgate, false); }
static bool VblankFfOff() { return env_switch_flag(&s_no_vblank_ff, false); }
static bool VffLog() { return env_switch_flag(&s_vff_log, false); }
static bool FastPathStats() { return env_switch_set(&s_fast_path_stats); }

bool interp_wait_fast_path_allowed(void) {
  if (!env_switch_flag(&s_fast_path, true)) return false;
  for (EnvSwitch &trace : s_traces)
    if (env_switch_set(&trace)) return false;
  return true;
}

uint64_t interp_bridge_wait_fastpath_insns(void) { return s_wait_fp_insns; }

// ---------------------------------------------------------------------------
// Special addresses of this title's wait loops
// ---------------------------------------------------------------------------

uint64_t g_interp_wait_special_pages[0x4000 / 64];

// Addresses of single instructions, not of whole loops: the $D9 wait's load at $C0:84B2 and its
// branch at $C0:84B4 are separate entries. Every entry must lie in banks $C0-$FF, because the page
// map below subtracts 0xc000 from the page number.
static const uint32_t kSpecialWaitPcs[24] = {
    0xc0849e, 0xc084a1, 0xc084a3, 0xc084a6, 0xc084b2, 0xc084b4, 0xc20b51, 0xc20b57, 0xc20b82, 0xc20b87, 0xc2db39, 0xc2db3e,
    0xc618d1, 0xc618d6, 0xc8f40f, 0xc8f414, 0xc8f425, 0xc8f42a, 0xca6d13, 0xca6d18, 0xcc0538, 0xcc053d, 0xcc054e, 0xcc0553,
};

// Static construction fills the page bitmap, one bit per 256-byte page of banks $C0-$FF. For
// $C0:849E the page is 0xc084 - 0xc000 = 0x84, so word 2 gets bit 4. A set bit only says that some
// listed address shares the page; the exact answer comes from interp_wait_fp_special_pc.
static const struct SpecialPages {
  SpecialPages() {
    for (uint32_t p : kSpecialWaitPcs) {
      uint32_t page = (p >> 8) - 0xc000;
      g_interp_wait_special_pages[page >> 6] |= 1ull << (page & 63);
    }
  }
} kSpecialPages;

bool interp_wait_fp_special_pc(uint32_t pc24) {
  pc24 &= 0xffffff;
  for (uint32_t p : kSpecialWaitPcs)
    if (p == pc24) return true;
  return false;
}

// The two $D9 addresses are in the table so that the fast path leaves them alone, but they do not
// poll $4212, so they are taken out here.
static bool VblankFfPc(uint32_t pc24) {
  return pc24 != 0xc084b2 && pc24 != 0xc084b4 && interp_wait_fp_special_pc(pc24);
}

// ---------------------------------------------------------------------------
// Quiescence test
// ---------------------------------------------------------------------------

void interp_wait_run_start(InterpRun *run) {
  // Stamp 0 marks a slot as empty, which is why the old keys can stay in place: a lookup checks
  // the stamp before it compares the key.
  InterpQuiesce &q = run->quiesce;
  for (InterpQuiesceSlot &s : q.slot) s.stamp = 0;
  memset(q.bucket, 0, sizeof(q.bucket));
  // 0xff means "in no bucket"; real bucket numbers run from 0 to 63.
  memset(q.slot_bucket, 0xff, sizeof(q.slot_bucket));
  q.unhashed = 0;
  q.unhashed_count = 0;
  q.tests = 0;
  // All ones stands for "no counters seen yet". The first test then normally takes the
  // changed-counter path, and the explicit check against ~0 there keeps it from being read as a
  // counter that went back.
  q.last_write_epoch = q.last_continuous_epoch = ~0ull;
  q.last_pc24 = 0;
  q.revisit = false;
  for (InterpPollSnap &p : run->poll) p.used = false;
  run->poll_next = 0;
}

// Equal keys share a bucket; the bucket decides nothing else.
static uint32_t QuiesceKeyBucket(const InterpQuiesceKey &k) {
  // The register words and the continuous counter are rotated by different amounts before the XOR,
  // so equal values in different words do not simply cancel out.
  uint64_t h = k.regs[0] ^ (k.regs[1] << 21 | k.regs[1] >> 43) ^ (k.regs[2] << 42 | k.regs[2] >> 22) ^ k.write_epoch ^
               (k.continuous_epoch << 32 | k.continuous_epoch >> 32);
  // The top six bits of the product give a bucket from 0 to 63, so it never collides with the 0xff
  // marker.
  return (uint32_t)((h * 0x9e3779b97f4a7c15ull) >> 58);
}

// The unhashed slots into their buckets.
static void QuiesceHashUnhashed(InterpQuiesce *q) {
  for (uint64_t set = q->unhashed; set; set &= set - 1) {
    uint32_t i = (uint32_t)__builtin_ctzll(set);
    uint32_t bucket = QuiesceKeyBucket(q->slot[i].key);
    // The bit is only added. A bit the slot left in an earlier bucket stays there, and slot_bucket
    // tells which one counts.
    q->bucket[bucket] |= 1ull << i;
    q->slot_bucket[i] = (uint8_t)bucket;
  }
  q->unhashed = 0;
  q->unhashed_count = 0;
}

static int32_t QuiesceYield(InterpRun *run, uint32_t pc24) {
  // The flag tells a quiescent end apart from other yields and has to be set before the run is
  // handed back.
  g_interp_bridge.quiescent_yield = true;
  return interp_run_yield(run, kResumeQuiescent, pc24);
}

// A test at pc24 (the core's PC, at or below the previous instruction's):
// the state is seen the third time within the window under the same
// counters, and the run yields. A lookup takes the matching slot of the
// lowest index in the key's bucket. The flags are 0 or 1, so byte equality
// of the register block is equality of the machine state the key names.
int32_t interp_wait_quiescence_test(InterpRun *run, uint32_t pc24) {
  static_assert(offsetof(Interp816Regs, e) == 22, "the key takes the register block up to E");
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "key words are read little-endian");
  InterpQuiesce &q = run->quiesce;
  InterpQuiesceKey key;
  // Bytes 0-22 of the block in three words, the last one's top byte zero.
  const uint8_t *block = reinterpret_cast<const uint8_t *>(&run->core.regs);
  memcpy(&key.regs[0], block, 8);
  memcpy(&key.regs[1], block + 8, 8);
  // Reading from byte 16 would run one byte past E. The load starts at byte 15 instead, which the
  // second word already holds, and the shift drops it, leaving bytes 16-22 with a zero on top.
  memcpy(&key.regs[2], block + 15, 8);
  key.regs[2] >>= 8;
  key.write_epoch = g_interp_bridge_write_epoch;
  key.continuous_epoch = g_interp_bus.continuous_read_epoch;
  uint64_t steps = (uint64_t)run->steps;
  uint32_t count = 0;
  // A changed counter means something was written or read from outside since the last test, so no
  // lookup is made and the state is simply stored as new with count 0.
  if (key.write_epoch != q.last_write_epoch || key.continuous_epoch != q.last_continuous_epoch) {
    // The counters only grow: the keys stored so far are stale for good. A
    // counter that went back (a restored state) keeps them all.
    bool back = q.last_write_epoch != ~0ull &&
                (key.write_epoch < q.last_write_epoch || key.continuous_epoch < q.last_continuous_epoch);
    // After a step back, older keys may match again, so the pending slots must get a bucket before
    // the unhashed mask is cleared. On a normal step forward they are dropped without one: their
    // slot_bucket is still 0xff and no lookup reaches them.
    if (back) QuiesceHashUnhashed(&q);
    q.unhashed = 0;
    q.unhashed_count = 0;
    // Under fresh counters there is nothing to find until the tested address stops rising. After a
    // step back, kept keys could match at once, so lookups start immediately.
    q.revisit = back;
    q.last_write_epoch = key.write_epoch;
    q.last_continuous_epoch = key.continuous_epoch;
  } else {
    // As long as tested addresses strictly rise, none has been tested twice under these counters,
    // and the lookup can be skipped. Staying on the same address counts as coming back, which
    // covers a one-instruction loop.
    if (pc24 <= q.last_pc24) q.revisit = true;
    if (q.revisit) {
      // A few unhashed slots are cheaper to compare than to hash; the match
      // of the lowest index among them and the bucket's is the lookup's.
      if (q.unhashed_count > 8) QuiesceHashUnhashed(&q);
      uint32_t bucket = QuiesceKeyBucket(key);
      uint64_t candidates = q.unhashed | q.bucket[bucket];
      // Clearing the lowest set bit each time walks the slots in index order, so the first full
      // match is the one with the lowest index.
      for (uint64_t set = candidates; set; set &= set - 1) {
        uint32_t j = (uint32_t)__builtin_ctzll(set);
        const InterpQuiesceSlot &s = q.slot[j];
        // A bucket keeps the bits of slots written over since: they left it.
        if (!(q.unhashed >> j & 1) && q.slot_bucket[j] != bucket) continue;
        // An empty slot, or one stored a full window of steps ago or more, cannot match.
        if (!s.stamp || (int64_t)(steps - s.stamp) >= kInterpQuiesceWindow) continue;
        if (s.key.regs[0] != key.regs[0] || s.key.regs[1] != key.regs[1] || s.key.regs[2] != key.regs[2] ||
            s.key.write_epoch != key.write_epoch || s.key.continuous_epoch != key.continuous_epoch)
          continue;
        count = s.count + 1;
        break;
      }
    }
  }
  q.last_pc24 = pc24;
  // The count comes from the matched slot plus one, so reaching 2 needs a slot that already holds
  // 1. Slots therefore only ever store 0 or 1.
  if (count >= 2) return QuiesceYield(run, pc24);
  // The slots form a ring of 64: test number 64 overwrites slot 0.
  uint32_t i = q.tests++ & 63;
  // The overwritten slot leaves its old bucket here. Without this, the stale bit in that bucket
  // would make the new key look hashed there.
  q.slot_bucket[i] = 0xff;
  InterpQuiesceSlot &slot = q.slot[i];
  slot.key = key;
  slot.stamp = steps;
  slot.count = count;
  // Without lookups the ring can wrap while slots are still unhashed, so a slot whose bit is
  // already set must not be counted a second time. The count has to be updated before the bit is
  // set.
  q.unhashed_count += !(q.unhashed >> i & 1);
  q.unhashed |= 1ull << i;
  return -1;
}

// ---------------------------------------------------------------------------
// Clock moves outside the core
// ---------------------------------------------------------------------------

// The caller caught the lazy beam up first; the next instruction end syncs
// it again.
static void SyncTo(CpuState *cpu) {
  // Both clocks are made equal so that no part of the skipped time is taken for time spent inside
  // the next instruction.
  cpu->insn_start_clock = cpu->master_clock;
  if (Snes *snes = g_snes) {
    snes_sync_master_clock(snes, cpu->master_clock);
    if (snes->cart) cart_sync_coprocessors(snes->cart, cpu->master_clock);
  }
  g_interp_bus.beam_due = 0;
}

// Callers pass matching pairs, six master clocks to a cycle: 3 with 18, or 2 with 12.
static void Advance(CpuState *cpu, uint32_t cycles, uint32_t clocks) {
  cpu->cycles += cycles;
  cpu->master_clock += clocks;
  SyncTo(cpu);
}

// ---------------------------------------------------------------------------
// The $D9 wait: LDA $D9 / BEQ at $C0:84B2, left when an IRQ handler sets $D9
// ---------------------------------------------------------------------------

static int s_d9_code = -1;  // the bytes at $C0:84B2 match (read once)

static bool D9CodeMatches(CpuState *cpu) {
  if (s_d9_code < 0) {
    // The bus reads may change the open-bus value, which the program can observe, so it is put
    // back afterwards.
    uint8_t open = cpu->open_bus;
    static const uint8_t kCode[4] = {0xa5, 0xd9, 0xf0, 0xfc};
    s_d9_code = 1;
    for (int i = 0; i < 4; i++)
      if (cpu_read8(cpu, 0xc0, (uint16_t)(0x84b2 + i)) != kCode[i]) s_d9_code = 0;
    cpu->open_bus = open;
  }
  return s_d9_code == 1;
}

// BEQ at $84B4: back to $84B2 or on to the instruction after it, $84B6.
static void D9Branch(CpuState *cpu, Interp816Regs &r) {
  // A taken branch costs 3 cycles and one that falls through costs 2. The displacement 0xfc is -4,
  // counted from $84B6, which gives $84B2.
  if (r.z) {
    Advance(cpu, 3, 18);
    r.pc = 0x84b2;
  } else {
    Advance(cpu, 2, 12);
    r.pc = 0x84b6;
  }
}

// -1 not applicable, -2 ran (counts as one step), else the outcome.
static int32_t D9FastForward(InterpRun *run) {
  Snes *snes = g_snes;
  CpuState *cpu = run->cpu;
  Interp816Regs &r = run->core.regs;
  // The shortcut models just one machine setup: native mode, 8-bit accumulator, IRQs enabled, and
  // a zero direct page so that $D9 is g_ram[0xd9]. The code comparison stands last because its
  // first call reads the bus.
  if (r.pb != 0xc0 || (r.pc != 0x84b2 && r.pc != 0x84b4) || !snes || D9Off() || r.i ||
      g_interp_bus.bus_timing_active || !r.mf || r.e || r.dp || !snes->v_irq_enabled || snes->vtime != 216 ||
      !D9CodeMatches(cpu))
    return -1;
  interp_beam_catch_up(cpu);
  const uint64_t deadline = g_interp_bridge.master_deadline;
  // A loop nobody releases (raster IRQs off the beam, no deadline) ends like
  // any runaway code: at the step cap.
  const int64_t budget = interp_step_cap();
  for (int64_t n = 0;; n++) {
    if (n >= budget) {
      // The caller counts -2 as one more step, so budget - 1 lands exactly on the cap.
      run->steps = budget - 1;
      return -2;
    }
    // The loop runs no interrupt handler itself. A pending IRQ has to end it with a yield, and it
    // is checked before the deadline, so it wins when both are due.
    if (!r.i && snes->irq_line) return interp_run_yield(run, kResumeD9Irq, 0xc00000u | r.pc);
    if (deadline && cpu->master_clock >= deadline) return interp_run_yield(run, kResumeD9Deadline, 0xc00000u | r.pc);
    if (r.pc == 0x84b2) {
      Advance(cpu, 3, 18);
      uint8_t v = g_ram[0xd9];
      // An 8-bit load replaces only the low byte of A; the high byte must survive.
      r.a = (uint16_t)((r.a & 0xff00) | v);
      r.z = v == 0;
      r.n = v >> 7;
      // The gap between the load and the branch is an instruction boundary too, so both exits are
      // checked again here, with the branch as the resume address.
      if (!r.i && snes->irq_line) return interp_run_yield(run, kResumeD9Irq, 0xc084b4);
      if (deadline && cpu->master_clock >= deadline) return interp_run_yield(run, kResumeD9Deadline, 0xc084b4);
      r.pc = 0x84b4;
    }
    D9Branch(cpu, r);
    if (r.pc == 0x84b6) break;
  }
  // Leaves the same trail as if the BEQ had just been executed, so that code looking at the
  // previous instruction sees the branch.
  run->prev_pc24 = 0xc084b4;
  run->prev_op = 0xf0;
  return -2;
}

// ---------------------------------------------------------------------------
// Vertical-blank fast-forward over LDA $4212 / BPL (or BMI) polls
// ---------------------------------------------------------------------------

static void VblankFastForward(InterpRun *run, uint32_t pc24) {
  Snes *snes = g_snes;
  CpuState *cpu = run->cpu;
  const Interp816Regs &r = run->core.regs;
  // With a master deadline, masked IRQs or horizontal IRQs the jump is not attempted, since it
  // plans only around the vertical IRQ line and the edges of vertical blank.
  if (g_interp_bridge.master_deadline || r.i || !snes || snes->h_irq_enabled || snes_frame_counter < 11 ||
      VblankFfOff() || !VblankFfPc(pc24))
    return;
  uint32_t bank = pc24 & 0xff0000;
  auto code = [&](int i) { return interp_peek8(cpu, bank | (uint16_t)(pc24 + i)); };
  uint64_t period;
  uint8_t next;
  if (code(0) == 0xad && code(1) == 0x12 && code(2) == 0x42) {
    // One pass in master clocks: the absolute load takes 4 cycles and the taken branch 3, and 7
    // times 6 is 42. The long load takes one cycle more, hence 48 below, and is one byte longer,
    // so its branch sits at offset 4.
    period = 42;
    next = code(3);
  } else if (code(0) == 0xaf && code(1) == 0x12 && code(2) == 0x42) {
    period = 48;
    next = code(4);
  } else {
    return;
  }
  interp_beam_catch_up(cpu);
  const uint64_t master = cpu->master_clock;
  const int64_t pos = (int64_t)(master % kSnesClocksPerFrame);
  const uint32_t v = snes->vpos;
  if (VffLog())
    fprintf(stderr, "[VFF] entry f=%d pc=%06X m=%llu intra=%llu v=%u h=%u beamML=%llu apu_pend=%llu\n",
            (int)snes_frame_counter, pc24, (unsigned long long)master, (unsigned long long)pos, v, snes->hpos,
            (unsigned long long)snes->master_clock, (unsigned long long)g_interp_bus.apu_pending_master);
  uint64_t target;
  int64_t d;
  // BPL loops while bit 7 of $4212 is clear, so it waits for blank to begin; BMI loops while the
  // bit is set and waits for blank to end. Other combinations would leave the loop at once and get
  // no jump.
  if (next == 0x10 && v >= 1 && v <= 224) {
    int64_t vtime = snes->vtime;
    if (snes->v_irq_enabled && vtime > v && vtime < 225) {
      d = vtime * kSnesClocksPerLine - pos - 1;
      if (vtime * kSnesClocksPerLine <= pos || d < (int64_t)period) return;
      // Rounded down to whole passes so that the clock stops before the IRQ line starts. With d =
      // 1000 and a period of 42, 23 passes fit and the clock moves 966.
      target = master + (uint64_t)d - (uint64_t)d % period;
    } else {
      d = (int64_t)kSnesFirstVblankLine * kSnesClocksPerLine - pos;
      if (d < (int64_t)period) return;
      // Rounded up, so that the next poll already sees blank. With d = 1000 and a period of 42
      // this is 24 passes, or 1008 clocks.
      target = master + period * (((uint64_t)d + period - 1) / period);
    }
  } else if (next == 0x30 && v >= 225 && v <= 261) {
    // A vertical IRQ on this line or a later one of the same frame could fall inside the jump, so
    // the core runs the wait step by step.
    if (snes->v_irq_enabled && v <= snes->vtime && snes->vtime < 262) return;
    d = kSnesClocksPerFrame - pos;
    if (d < (int64_t)period) return;
    // Rounded down again, so the jump never passes the end of the frame.
    target = master + (uint64_t)d - (uint64_t)d % period;
  } else {
    return;
  }
  uint64_t skip = target - master;
  if (!skip) return;
  if (VffLog())
    fprintf(stderr, "[VFF] fire f=%d pc=%06X m=%llu v=%u h=%u d=%llu target=%llu skip=%llu\n", (int)snes_frame_counter,
            pc24, (unsigned long long)master, v, snes->hpos, (unsigned long long)d, (unsigned long long)target,
            (unsigned long long)skip);
  // The audio unit catches up at most 10,000 cycles a call: feed it in chunks.
  InterpBridgeBus &bus = g_interp_bus;
  bus.apu_pending_master += skip;
  for (int i = 0; i < 64 && bus.apu_pending_master; i++) {
    uint64_t chunk = bus.apu_pending_master < 188220 ? bus.apu_pending_master : 188220;
    // The rest is held out of the pending total during the flush, so one call sees 188220 clocks
    // at most. If each flush empties its share, 400000 pending clocks go out as 188220, 188220 and
    // 23560. The limit of 64 rounds ends the loop even when a flush leaves clocks behind; those
    // stay pending.
    uint64_t rest = bus.apu_pending_master - chunk;
    bus.apu_pending_master = chunk;
    bridge_apu_flush(cpu);
    bus.apu_pending_master += rest;
  }
  // Only time moves. PC, registers and the cycle count stay as they were, and the poll instruction
  // itself still has to run at the new time.
  cpu->master_clock = target;
  snes_sync_master_clock(snes, target);
  g_interp_bus.beam_due = 0;
}

// A result other than -1 from the $D9 wait means the step is already dealt with. The
// vertical-blank jump executes no instruction, so -1 is returned after it and the caller goes on
// with the normal step.
int32_t interp_wait_fast_forwards(InterpRun *run, uint32_t pc24) {
  int32_t w = D9FastForward(run);
  if (w != -1) return w;
  VblankFastForward(run, pc24);
  return -1;
}

// ---------------------------------------------------------------------------
// Wait fast path: LDA/CMP dp + conditional branch back to it
// ---------------------------------------------------------------------------

static bool BranchTaken(const Interp816Regs &r, uint8_t op) {
  // The default stands for $F0 alone because the fast path first checks that the low five bits of
  // the opcode are 0x10.
  switch (op) {
    case 0x10: return !r.n;
    case 0x30: return r.n;
    case 0x50: return !r.v;
    case 0x70: return r.v;
    case 0x90: return !r.c;
    case 0xb0: return r.c;
    case 0xd0: return !r.z;
    default: return r.z;  // $F0
  }
}

int32_t interp_wait_fast_path(InterpRun *run, uint32_t pc24) {
  CpuState *cpu = run->cpu;
  Interp816Regs &r = run->core.regs;
  Cart *cart = g_snes ? g_snes->cart : nullptr;
  uint16_t off = (uint16_t)pc24;
  // The previous instruction must be the one two bytes further on, so the loop has gone round
  // before this path takes over. The offset limit keeps all four code bytes in the bank: 0xfffc +
  // 3 is 0xffff.
  if (run->prev_pc24 != ((pc24 & 0xff0000) | (uint16_t)(pc24 + 2)) || r.irq_requested || r.nmi_requested ||
      r.waiting || r.stopped || r.e || !cart || (cart->type != kCartLoRom && cart->type != kCartHiRom) ||
      off > 0xfffc)
    return -1;
  uint8_t bank = (uint8_t)(pc24 >> 16);
  const uint8_t *code = cart_getRomPtr(cart, bank, off);
  // The fourth byte must also lie three bytes on in host memory, or code[0] to code[3] would not
  // be the bytes the CPU sees.
  if (!code || cart_getRomPtr(cart, bank, (uint16_t)(off + 3)) != code + 3) return -1;
  const uint8_t op0 = code[0], operand = code[1], branch = code[2], disp = code[3];
  // Accepts LDA dp or CMP dp followed by any conditional branch. Displacement 0xfc is -4 from the
  // end of the branch, which is exactly the load.
  if ((op0 != 0xa5 && op0 != 0xc5) || (branch & 0x1f) != 0x10 || disp != 0xfc) return -1;
  const uint32_t pc_branch = (pc24 & 0xff0000) | (uint16_t)(off + 2);
  if (interp_wait_fp_special_pc(pc24) || interp_wait_fp_special_pc(pc_branch)) return -1;

  const InterpBridgeState &b = g_interp_bridge;
  const int64_t cap = interp_step_cap();
  // The checks between instructions are skipped for the first one. So -2 is returned only after at
  // least one instruction has run, and the caller always makes progress.
  bool first = true;
  for (;;) {
    uint32_t pc = Pc24(r);
    if (!first) {
      // Falling through the branch leads to the fourth byte after the load, which is neither
      // address and ends the loop here. Changed code bytes, a hook on the next address or a step
      // count within one of the cap also hand control back.
      if ((pc != pc24 && pc != pc_branch) || code[0] != op0 || code[1] != operand || code[2] != branch ||
          code[3] != disp || interp_hook_at(pc) || run->steps + 1 >= cap)
        return -2;
      debug_on_block_enter(pc, r.a, r.x, r.y);
      // The yields name the instruction that has not run yet. The IRQ is checked before the
      // deadline, and both before the quiescence test.
      if (!r.i && interp_irq_pending()) return interp_run_yield(run, kResumeIrqPending, pc);
      if (b.master_deadline && cpu->master_clock >= b.master_deadline) return interp_run_yield(run, kResumeDeadline, pc);
      if (pc == pc24) {  // the load, where the branch goes back to
        int32_t w = interp_wait_quiescence_test(run, pc);
        if (w >= 0) return w;
      }
    }
    first = false;
    const bool at_load = pc == pc24;
    const uint8_t op = at_load ? op0 : branch;
    if (run->notes) {
      // An edge is noted only when control did not simply fall through; 0xffffffff means there is
      // no previous instruction.
      if (pc != run->fallthrough && run->prev_pc24 != 0xffffffff)
        interp_edge_note(run->prev_pc24, pc, interp_edge_kind_for_op(run->prev_op), run->prev_op, r.sp);
      interp_bridge_note_step(pc, op, r.sp);
    }
    interp_bus_timing_begin();
    g_interp_wlog_pc24 = pc;
    cpu->insn_start_clock = cpu->master_clock;
    if (g_interp_bridge_pc_hook) g_interp_bridge_pc_hook(pc, r.mf, r.xf);
    uint32_t cycles;
    if (at_load) {
      // The address wraps at 16 bits: a direct page of 0xffff with operand 2 reads 0x0001.
      uint16_t adr = (uint16_t)(r.dp + operand);
      // Three cycles, one more when the low byte of the direct page is not zero and one more for a
      // 16-bit accumulator: D = 0x1234 with a wide accumulator costs 5.
      cycles = 3 + ((r.dp & 0xff) != 0) + !r.mf;
      uint16_t value;
      if (r.mf) {
        value = bridge_bus_read(cpu, adr);
      } else {
        uint16_t hi_adr = (uint16_t)(adr + 1);
        // When the word read is refused, the value is read as two bytes, low byte first, because
        // reads can have effects that depend on their order.
        if (!bridge_bus_read_word(cpu, adr, hi_adr, &value)) {
          uint8_t lo = bridge_bus_read(cpu, adr);
          value = (uint16_t)(lo | bridge_bus_read(cpu, hi_adr) << 8);
        }
      }
      if (op0 == 0xa5) {
        if (r.mf) {
          r.a = (uint16_t)((r.a & 0xff00) | (value & 0xff));
          r.z = (value & 0xff) == 0;
          r.n = (value >> 7) & 1;
        } else {
          r.a = value;
          r.z = value == 0;
          r.n = value >> 15;
        }
      } else if (r.mf) {
        uint8_t a = (uint8_t)r.a, m = (uint8_t)value;
        // Carry means "no borrow", and A is left alone. For A = 0x10 against 0x20, carry and zero
        // are clear and the difference 0xf0 sets N.
        r.c = a >= m;
        r.z = a == m;
        r.n = (uint8_t)(a - m) >> 7;
      } else {
        r.c = r.a >= value;
        r.z = r.a == value;
        r.n = (uint16_t)(r.a - value) >> 15;
      }
      r.pc = (uint16_t)(off + 2);
    } else {
      // Two cycles, three when taken. The extra cycle for crossing a page exists only in emulation
      // mode, which was ruled out on entry.
      cycles = 2;
      if (BranchTaken(r, branch)) {
        cycles++;
        r.pc = off;
      } else {
        r.pc = (uint16_t)(off + 4);
      }
    }
    interp_bus_timing_end();
    run->prev_pc24 = pc;
    run->prev_op = op;
    if (run->notes) run->fallthrough = (pc & 0xff0000) | (uint16_t)(pc + 2);
    interp816_account_external(pc, cycles);
    interp_run_account(run, cycles);
    run->steps++;
    if (++s_wait_fp_insns % 4194304 == 0 && FastPathStats())
      fprintf(stderr, "[wait-fastpath] %llu instructions so far, frame %d\n", (unsigned long long)s_wait_fp_insns,
              (int)snes_frame_counter);
  }
}

// ---------------------------------------------------------------------------
// Poll gate: cooperative yields of scheduler work that only polls
// ---------------------------------------------------------------------------

int32_t bridge_cooperative_yield(InterpRun *run, uint32_t resume_pc, InterpResumeSite site) {
  Interp816Regs &r = run->core.regs;
  // A run with its own yield address records where to resume; any other is nested and must be
  // unwound first. Either way, the registers are copied back to the CPU state and pending audio
  // time is flushed before control leaves.
  if (run->yield_pc) interp_set_resume(site, resume_pc, r.sp);
  else interp_arm_nested_unwind(resume_pc, r.sp, site);
  interp_regs_from_core(run->cpu, &r);
  bridge_apu_flush(run->cpu);
  return 1;
}

// Does not compare the address or the age; the caller has to check both. A field added here must
// also be saved in SnapStore.
static bool SnapMatches(const InterpPollSnap &p, const Interp816Regs &r) {
  return p.a == r.a && p.x == r.x && p.y == r.y && p.s == r.sp && p.d == r.dp && p.db == r.db && p.c == r.c &&
         p.z == r.z && p.v == r.v && p.n == r.n && p.i == r.i && p.dflag == r.d && p.mf == r.mf && p.xf == r.xf &&
         p.e == r.e && p.write_epoch == g_interp_bridge_write_epoch &&
         p.volatile_epoch == g_interp_bus.volatile_read_epoch;
}

static void SnapStore(InterpPollSnap &p, uint32_t pc24, const Interp816Regs &r, uint64_t stamp) {
  p.pc24 = pc24;
  p.a = r.a;
  p.x = r.x;
  p.y = r.y;
  p.s = r.sp;
  p.d = r.dp;
  p.db = r.db;
  p.c = r.c;
  p.z = r.z;
  p.v = r.v;
  p.n = r.n;
  p.i = r.i;
  p.dflag = r.d;
  p.mf = r.mf;
  p.xf = r.xf;
  p.e = r.e;
  p.write_epoch = g_interp_bridge_write_epoch;
  p.volatile_epoch = g_interp_bus.volatile_read_epoch;
  p.stamp = stamp;
  p.used = true;
}

int32_t interp_wait_poll_gate(InterpRun *run, uint32_t pc24) {
  if (PollGateOff()) return -1;
  CpuState *cpu = run->cpu;
  const Interp816Regs &r = run->core.regs;
  uint32_t prev = run->prev_pc24;
  uint16_t off = (uint16_t)pc24, prev_off = (uint16_t)prev;
  // Only a short jump back counts as a poll loop: same bank, and the previous instruction 1 to 64
  // bytes above the current one.
  if (prev != 0xffffffff && (prev & 0xff0000) == (pc24 & 0xff0000) && prev_off > off && prev_off - off <= 64) {
    InterpPollSnap *snap = nullptr;
    for (InterpPollSnap &p : run->poll)
      if (p.used && p.pc24 == pc24) snap = &p;
    uint64_t steps = (uint64_t)run->steps;
    // One earlier identical arrival within 256 steps is enough: equal registers and counters mean
    // that the pass in between changed nothing this gate tracks.
    if (snap && (int64_t)(steps - snap->stamp) <= 256 && SnapMatches(*snap, r))
      return bridge_cooperative_yield(run, pc24, kResumeStablePoll);
    // An address keeps its own snapshot, so no two entries describe the same one. A new address
    // takes over the four entries in turn.
    if (!snap) snap = &run->poll[run->poll_next++ % 4];
    SnapStore(*snap, pc24, r, steps);
  }
  uint8_t op = interp_peek8(cpu, pc24);
  // With Z set this BEQ is about to be taken. The eight bytes before it must be LDA $4218, a BNE
  // that skips five bytes, and LDA $4219, so both joypad bytes read as zero.
  if (op == 0xf0 && r.z) {
    static const uint8_t kJoypadPoll[8] = {0xad, 0x18, 0x42, 0xd0, 0x05, 0xad, 0x19, 0x42};
    uint32_t bank = pc24 & 0xff0000;
    bool match = true;
    for (int i = 0; i < 8 && match; i++) match = interp_peek8(cpu, bank | (uint16_t)(off - 8 + i)) == kJoypadPoll[i];
    int8_t disp = (int8_t)interp_peek8(cpu, bank | (uint16_t)(off + 1));
    // Resumes at the branch target, so the task polls afresh. A BEQ at $9008 with displacement -10
    // gives $9008 + 2 - 10 = $9000, the first of the two loads. Forward branches are not waits and
    // are ignored.
    if (match && disp < 0) return bridge_cooperative_yield(run, bank | (uint16_t)(off + 2 + disp), kResumeJoypadWait);
  }
  return -1;
}
