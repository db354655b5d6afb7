/*
 * Emulates the SNES sound unit cycle by cycle: the SPC700's memory bus, three timers, the pacing
 * of the S-DSP and the four ports shared with the main CPU. Main-CPU port writes wait in a ring,
 * stamped in the unit's own cycles, and an anchor pair converts guest cycles to those stamps. Each
 * cycle delivers the writes that are due, then steps the SPC700, the S-DSP and the timers. The run
 * functions repeat this up to a cycle count, a guest time or a port condition. The rest saves,
 * checks and restores the state.
 */
#include "snes/apu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/state_stream.h"
#include "snes/dsp.h"
#include "snes/snes_hooks.h"
#include "snes/spc.h"

// The SPC700 boot ROM: clears the zero page, shows $AA/$BB on ports 0/1 and
// then runs the port handshake that uploads blocks into audio RAM.
const uint8_t kApuBootRom[kApuBootRomSize] = {
    0xCD, 0xEF, 0xBD, 0xE8, 0x00, 0xC6, 0x1D, 0xD0, 0xFC, 0x8F, 0xAA, 0xF4, 0x8F, 0xBB, 0xF5, 0x78,
    0xCC, 0xF4, 0xD0, 0xFB, 0x2F, 0x19, 0xEB, 0xF4, 0xD0, 0xFC, 0x7E, 0xF4, 0xD0, 0x0B, 0xE4, 0xF5,
    0xCB, 0xF4, 0xD7, 0x00, 0xFC, 0xD0, 0xF3, 0xAB, 0x01, 0x10, 0xEF, 0x7E, 0xF4, 0x10, 0xEB, 0xBA,
    0xF6, 0xDA, 0x00, 0xBA, 0xF4, 0xC4, 0xF4, 0xDD, 0x5D, 0xD0, 0xDB, 0x1F, 0x00, 0x00, 0xC0, 0xFF,
};

// Counts timer 0 reaching its target on whichever unit runs, private ones included; neither
// apu_reset nor a state load turns it back.
uint64_t g_apu_timer0_total_ticks;

// Prescaler reloads: timers 0 and 1 tick every 128 cycles (8 kHz), timer 2
// every 16 (64 kHz).
static const uint8_t kTimerReload[3] = {127, 127, 15};

// The S-DSP gets a pointer to the unit's own RAM, so both work on the same 64 KiB. The boot ROM is
// mapped in by apu_reset, not here, so a reset belongs before the first run.
Apu *apu_init(void) {
  Apu *apu = static_cast<Apu *>(calloc(1, sizeof(Apu)));
  if (!apu) return nullptr;
  apu->spc = spc_init(apu);
  apu->dsp = dsp_init(apu->ram);
  if (!apu->spc || !apu->dsp) {
    apu_free(apu);
    return nullptr;
  }
  return apu;
}

void apu_free(Apu *apu) {
  if (!apu) return;
  spc_free(apu->spc);
  dsp_free(apu->dsp);
  free(apu);
}

// Keeps this unit's port traffic out of the audio trace hooks, which would otherwise mix it with
// the main unit's. A reset leaves the mark in place.
void apu_setPrivate(Apu *apu) {
  apu->privateUnit = 1;
  apu->dsp->untraced = 1;
}

void apu_reset(Apu *apu) {
  apu->iplVisible = 1;  // before spc_reset, which reads the reset vector
  spc_reset(apu->spc);
  dsp_reset(apu->dsp);
  memset(apu->ram, 0, sizeof(apu->ram));
  apu->dspAddress = 0;
  apu->cycleCount = 0;
  memset(apu->portsIn, 0, sizeof(apu->portsIn));
  memset(apu->auxRegs, 0, sizeof(apu->auxRegs));
  memset(apu->portsOut, 0, sizeof(apu->portsOut));
  memset(apu->timers, 0, sizeof(apu->timers));
  // Seven cycles pass idle, so the first instruction runs on the eighth.
  apu->cyclesLeft = 7;
  // Old ring slots keep their contents but can no longer be reached. Stamps, anchor and apuCycles
  // share one time line and go to zero together; a stale lastStamp would hold new writes back.
  apu->queueRead = apu->queueWrite = 0;
  apu->apuCycles = 0;
  apu->anchorGuest = apu->anchorApu = apu->lastGuest = apu->lastStamp = 0;
  apu->anchored = 0;
}

// ---------------------------------------------------------------------------
// Sound-CPU bus
// ---------------------------------------------------------------------------

uint8_t apu_cpuRead(Apu *apu, uint16_t adr) {
  // With flatBus set, all 64 KiB are plain RAM: no registers, no boot ROM and no side effects.
  if (apu->flatBus) return apu->ram[adr];
  if ((adr & 0xFFF0) == 0x00F0) {
    switch (adr) {
      case 0xF2: return apu->dspAddress;
      case 0xF3: return dsp_read(apu->dsp, apu->dspAddress & 0x7F);
      case 0xF4: case 0xF5: case 0xF6: case 0xF7: {
        // Reads see what the main CPU sent (portsIn), while writes to the same address go to
        // portsOut, so the SPC700 never reads back its own value.
        uint8_t v = apu->portsIn[adr - 0xF4];
        if (!apu->privateUnit) audio_trace_on_spc_port_read(adr - 0xF4, v);
        return v;
      }
      case 0xF8: case 0xF9: return apu->auxRegs[adr - 0xF8];
      case 0xFD: case 0xFE: case 0xFF: {
        ApuTimer *t = &apu->timers[adr - 0xFD];
        uint8_t v = t->counter;
        // Reading clears the 4-bit counter, so a second read straight after returns 0 and a
        // debugger-style peek through here would lose ticks.
        t->counter = 0;
        return v;
      }
      default: return 0;  // $F0, $F1, $FA-$FC are write-only
    }
  }
  if (adr >= 0xFFC0 && apu->iplVisible) return kApuBootRom[adr - 0xFFC0];
  return apu->ram[adr];
}

void apu_cpuWrite(Apu *apu, uint16_t adr, uint8_t val) {
  // RAM takes the byte even beneath a register or the visible boot ROM, so a write to $FFC0 shows
  // up once the ROM is switched off.
  apu->ram[adr] = val;
  if (apu->flatBus || (adr & 0xFFF0) != 0x00F0) return;
  switch (adr) {
    case 0xF1:
      for (int i = 0; i < 3; i++) {
        ApuTimer *t = &apu->timers[i];
        uint8_t on = (val >> i) & 1;
        // Only a change from off to on restarts a timer; writing 1 again leaves its count alone.
        // The prescaler keeps running regardless, so the first step after enabling comes after
        // anything from 1 to 128 cycles on timers 0 and 1.
        if (on && !t->enabled) {
          t->divider = 0;
          t->counter = 0;
        }
        t->enabled = on;
      }
      // Bits 4 and 5 clear the input ports in pairs and bit 7 maps the boot ROM: $91 enables timer
      // 0, clears ports 0 and 1 and shows the ROM.
      if (val & 0x10) apu->portsIn[0] = apu->portsIn[1] = 0;
      if (val & 0x20) apu->portsIn[2] = apu->portsIn[3] = 0;
      apu->iplVisible = val >> 7;
      break;
    case 0xF2: apu->dspAddress = val; break;
    case 0xF3:
      // An address with bit 7 set makes the S-DSP read-only: $8C reads register $0C, but a write
      // there is dropped.
      if (!(apu->dspAddress & 0x80)) dsp_write(apu->dsp, apu->dspAddress, val);
      break;
    case 0xF4: case 0xF5: case 0xF6: case 0xF7:
      if (!apu->privateUnit) audio_trace_on_spc_port_write(adr - 0xF4, val);
      apu->portsOut[adr - 0xF4] = val;
      break;
    case 0xF8: case 0xF9: apu->auxRegs[adr - 0xF8] = val; break;
    case 0xFA: case 0xFB: case 0xFC: apu->timers[adr - 0xFA].target = val; break;
    default: break;  // $F0, $FD-$FF: RAM only
  }
}

// ---------------------------------------------------------------------------
// Main-CPU side
// ---------------------------------------------------------------------------

void apu_writePortNow(Apu *apu, uint8_t port, uint8_t val) {
  apu->portsIn[port & 3] = val;
  if (!apu->privateUnit) audio_trace_on_cpu_port_apply(port & 3, val);
}

// Stamps the write with the unit cycle matching guest_cycle, one guest cycle per unit cycle. With
// guest 1000 anchored at unit cycle 400, a write at guest 1050 gets stamp 450. Returns false on a
// full ring, leaving queue and anchor unchanged.
bool apu_schedulePortWrite(Apu *apu, uint8_t port, uint8_t val, uint64_t guest_cycle) {
  if (apu->queueWrite - apu->queueRead >= kApuPortQueueSize) return false;
  // Unanchored, or the guest clock went back (a reset or a loaded snapshot).
  if (!apu->anchored || guest_cycle < apu->lastGuest) {
    apu->anchorGuest = guest_cycle;
    apu->anchorApu = apu->apuCycles;
    apu->anchored = 1;
  }
  uint64_t target = apu->anchorApu + (guest_cycle - apu->anchorGuest);
  // If the unit has already reached 460 in that example, guest 1050 is anchored to 460 and the
  // write falls due at once, with later writes keeping their spacing from it.
  if (target < apu->apuCycles) {  // the unit is already past that moment
    apu->anchorGuest = guest_cycle;
    apu->anchorApu = apu->apuCycles;
    target = apu->apuCycles;
  }
  // Stamps never decrease, even after a new anchor. Cycle stops at the first entry not yet due, so
  // an earlier stamp behind a later one would be delivered late.
  uint64_t stamp = target > apu->lastStamp ? target : apu->lastStamp;
  // The indexes run freely and are masked here, which needs a power-of-two ring size; their
  // unsigned difference stays the number waiting even after they wrap.
  ApuQueuedWrite *e = &apu->portQueue[apu->queueWrite & (kApuPortQueueSize - 1)];
  e->stamp = stamp;
  e->port = port & 3;
  e->value = val;
  apu->queueWrite++;
  apu->lastGuest = guest_cycle;
  apu->lastStamp = stamp;
  return true;
}

uint32_t apu_portQueueDepth(const Apu *apu) { return apu->queueWrite - apu->queueRead; }

void apu_clearPortQueue(Apu *apu) {
  apu->queueRead = apu->queueWrite = 0;
  apu->anchorGuest = apu->anchorApu = apu->lastGuest = apu->lastStamp = 0;
  apu->anchored = 0;
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

static inline __attribute__((always_inline)) void Cycle(Apu *apu) {
  // Due writes go in before the instruction, so an opcode starting on this cycle already reads
  // them. Several entries may share a stamp; they apply in order and the last one for a port wins.
  while (apu->queueRead != apu->queueWrite) {
    const ApuQueuedWrite *e = &apu->portQueue[apu->queueRead & (kApuPortQueueSize - 1)];
    if (e->stamp > apu->apuCycles) break;
    apu->portsIn[e->port & 3] = e->value;
    if (!apu->privateUnit) audio_trace_on_cpu_port_apply(e->port & 3, e->value);
    apu->queueRead++;
  }

  // The whole instruction executes on its first cycle.
  if (apu->cyclesLeft) apu->cyclesLeft--;
  else apu->cyclesLeft = (uint8_t)(spc_runOpcode(apu->spc) - 1);

  // Runs after the instruction, so a register write made on this cycle reaches the sample produced
  // now.
  if ((apu->cycleCount & (kApuCyclesPerSample - 1)) == 0) dsp_cycle(apu->dsp);

  for (int i = 0; i < 3; i++) {
    ApuTimer *t = &apu->timers[i];
    if (t->prescaler) {
      t->prescaler--;
      continue;
    }
    // A target of 0 wraps the 8-bit divider: 256 steps.
    if (t->enabled && ++t->divider == t->target) {
      t->divider = 0;
      t->counter = (t->counter + 1) & 15;
      if (i == 0) g_apu_timer0_total_ticks++;
    }
    t->prescaler = kTimerReload[i];
  }

  apu->cycleCount++;
  apu->apuCycles++;
}

void apu_cycle(Apu *apu) { Cycle(apu); }

// Cycles from now on before anything but the SPC700 acts in apu_cycle (at
// most 31, and at most limit): no queued write falls due, the S-DSP's
// sample is not due and no timer's prescaler runs out.
static inline uint32_t SpcOnlyCycles(const Apu *apu, uint64_t limit) {
  // Yields 0 when the sample is due on this very cycle, and 27 when cycleCount is 5 past a sample.
  uint32_t k = (kApuCyclesPerSample - (apu->cycleCount & (kApuCyclesPerSample - 1))) & (kApuCyclesPerSample - 1);
  if (apu->timers[0].prescaler < k) k = apu->timers[0].prescaler;
  if (apu->timers[1].prescaler < k) k = apu->timers[1].prescaler;
  if (apu->timers[2].prescaler < k) k = apu->timers[2].prescaler;
  if (limit < k) k = (uint32_t)limit;
  if (k && apu->queueRead != apu->queueWrite) {
    uint64_t stamp = apu->portQueue[apu->queueRead & (kApuPortQueueSize - 1)].stamp;
    uint64_t due = stamp > apu->apuCycles ? stamp - apu->apuCycles : 0;
    if (due < k) k = (uint32_t)due;
  }
  return k;
}

// Inside such a stretch an instruction reads and writes nothing the cycle
// counters, the prescalers or the S-DSP's schedule depend on, so the
// instructions run back to back and the counters move once at its end.
void apu_run(Apu *apu, uint64_t cycles) {
  while (cycles) {
    uint32_t h = SpcOnlyCycles(apu, cycles);
    if (!h) {
      Cycle(apu);
      cycles--;
      continue;
    }
    // t counts cycles used within the stretch of h. With h 10, cyclesLeft 3 and 4-cycle opcodes,
    // instructions start at t 3 and 7, and the stretch ends with cyclesLeft 1. An instruction that
    // would start exactly at h is left for the next round.
    for (uint32_t t = 0;;) {
      uint32_t left = apu->cyclesLeft;
      if (t + left >= h) {
        apu->cyclesLeft = (uint8_t)(left - (h - t));
        break;
      }
      t += left;
      apu->cyclesLeft = (uint8_t)(spc_runOpcode(apu->spc) - 1);
      t++;
    }
    apu->timers[0].prescaler = (uint8_t)(apu->timers[0].prescaler - h);
    apu->timers[1].prescaler = (uint8_t)(apu->timers[1].prescaler - h);
    apu->timers[2].prescaler = (uint8_t)(apu->timers[2].prescaler - h);
    apu->cycleCount += h;
    apu->apuCycles += h;
    cycles -= h;
  }
}

static inline bool QueueHeadDue(const Apu *apu, uint64_t target) {
  return apu->queueRead != apu->queueWrite &&
         apu->portQueue[apu->queueRead & (kApuPortQueueSize - 1)].stamp <= target;
}

// Runs to the unit cycle matching guest_cycle, or to the last stamp if that is later, so that the
// ring drains. Returns true at once without a usable anchor, and false when max_cycles runs out
// first.
bool apu_runToGuestCycle(Apu *apu, uint64_t guest_cycle, uint64_t max_cycles) {
  if (!apu->anchored || guest_cycle < apu->anchorGuest) return true;
  uint64_t target = apu->anchorApu + (guest_cycle - apu->anchorGuest);
  if (target < apu->lastStamp) target = apu->lastStamp;
  // Up to the target the loop below would only run cycles.
  uint64_t ran = 0;
  if (apu->apuCycles < target) {
    ran = target - apu->apuCycles < max_cycles ? target - apu->apuCycles : max_cycles;
    apu_run(apu, ran);
  }
  for (;; ran++) {
    // A write stamped exactly at the target is delivered at the start of the following cycle, so
    // reaching the target is not enough: one more cycle runs.
    if (!QueueHeadDue(apu, target) && apu->apuCycles >= target) return true;
    if (ran >= max_cycles) return false;
    apu_cycle(apu);
  }
}

// Keeps the current anchor, returning false, while frame_end maps to at most a frame plus one
// cycle ahead of the unit. For a 1,000-cycle frame a lead of 900 is kept; a lead of 4,400 ties
// frame_start to the unit's present cycle and returns true.
bool apu_anchorGuestClock(Apu *apu, uint64_t frame_start, uint64_t frame_end) {
  if (apu->anchored && frame_end >= apu->anchorGuest && frame_end >= apu->lastGuest) {
    uint64_t end = apu->anchorApu + (frame_end - apu->anchorGuest);
    if (end <= apu->apuCycles || end - apu->apuCycles <= frame_end - frame_start + 1) return false;
  }
  apu->anchorGuest = frame_start;
  apu->anchorApu = apu->apuCycles;
  apu->lastGuest = frame_start;
  apu->anchored = 1;
  return true;
}

bool apu_runUntilPortQueueEmpty(Apu *apu, uint64_t max_cycles) {
  for (uint64_t ran = 0;; ran++) {
    if (apu->queueRead == apu->queueWrite) return true;
    if (ran >= max_cycles) return false;
    apu_cycle(apu);
  }
}

bool apu_waitForTransferReady(Apu *apu, uint8_t port, uint8_t val, uint64_t max_cycles) {
  for (uint64_t ran = 0;; ran++) {
    if (apu->portsOut[0] == 0xAA && apu->portsOut[1] == 0xBB) return true;
    // The program can clear its input ports through $F1 and queued writes can replace them, so the
    // value is put back before each cycle. Writing just on a difference keeps repeats out of the
    // trace.
    if (apu->portsIn[port & 3] != val) apu_writePortNow(apu, port, val);
    if (ran >= max_cycles) return false;
    apu_cycle(apu);
  }
}

// Ends a boot-ROM upload: ports 2 and 3 carry the entry address ($0400 gives $00 and $04), and 0
// in port 1 asks for a jump instead of another block. No cycle runs between the four writes, so
// the SPC700 sees them together. The echo of $CC on port 0 confirms it; on a timeout the inputs
// stay set.
bool apu_finishHleTransfer(Apu *apu, uint16_t start_address, uint64_t max_cycles) {
  apu_writePortNow(apu, 2, (uint8_t)start_address);
  apu_writePortNow(apu, 3, (uint8_t)(start_address >> 8));
  apu_writePortNow(apu, 1, 0);
  apu_writePortNow(apu, 0, 0xCC);
  for (uint64_t ran = 0; apu->portsOut[0] != 0xCC; ran++) {
    if (ran >= max_cycles) return false;
    apu_cycle(apu);
  }
  memset(apu->portsIn, 0, sizeof(apu->portsIn));
  return true;
}

// ---------------------------------------------------------------------------
// Port-queue rollback block (16,433 bytes used of 16,440, little-endian)
//
//  offset  size  field
//       0 16384  1,024 entries: stamp(8) port(1) value(1) pad(6)
//   16384     4  queueRead
//   16388     4  queueWrite
//   16392     8  apuCycles
//   16400     8  anchorGuest
//   16408     8  anchorApu
//   16416     8  lastGuest
//   16424     8  lastStamp
//   16432     1  anchored
//   16433     7  zero
// ---------------------------------------------------------------------------

void apu_port_sched_save(const Apu *apu, uint8_t *block) {
  if (!apu || !block) return;
  memset(block, 0, kApuPortSchedBlockSize);
  // Saves delivered slots too, so each entry stays at the position its masked index expects.
  for (int k = 0; k < kApuPortQueueSize; k++) {
    uint8_t *e = block + 16 * k;
    rtl_put_le64(e, apu->portQueue[k].stamp);
    e[8] = apu->portQueue[k].port;
    e[9] = apu->portQueue[k].value;
  }
  rtl_put_le32(block + 16384, apu->queueRead);
  rtl_put_le32(block + 16388, apu->queueWrite);
  rtl_put_le64(block + 16392, apu->apuCycles);
  rtl_put_le64(block + 16400, apu->anchorGuest);
  rtl_put_le64(block + 16408, apu->anchorApu);
  rtl_put_le64(block + 16416, apu->lastGuest);
  rtl_put_le64(block + 16424, apu->lastStamp);
  block[16432] = apu->anchored;
}

// The queue's stamps and anchor against the unit's clock: a write is stamped
// no earlier than the stamp before it, the anchor is a past cycle of the
// unit, and the unit runs to every stamp by the end of the frame it was made
// in, so none lies more than a frame ahead.
static const char *PortSchedBad(const uint8_t *block) {
  uint32_t read = rtl_le32(block + 16384), write = rtl_le32(block + 16388);
  uint64_t cycles = rtl_le64(block + 16392), last = rtl_le64(block + 16424);
  if (rtl_le64(block + 16408) > cycles) return "anchor ahead of the unit";
  if (last > cycles && last - cycles > kApuCyclesPerFrame) return "last stamp more than a frame ahead";
  for (uint32_t i = read; i != write; i++)
    if (rtl_le64(block + 16 * (i & (kApuPortQueueSize - 1))) > last) return "a waiting write past the last stamp";
  return nullptr;
}

bool apu_port_sched_restore(Apu *apu, const uint8_t *block) {
  if (!apu || !block) return false;
  uint32_t read = rtl_le32(block + 16384);
  uint32_t write = rtl_le32(block + 16388);
  // Unsigned, so a write index behind the read index becomes a huge count and is refused too. Both
  // checks precede the first assignment, so a refused block leaves the unit unchanged.
  if (write - read > kApuPortQueueSize) {
    fprintf(stderr, "[apu] port-queue block refused: %u writes waiting\n", write - read);
    return false;
  }
  if (const char *bad = PortSchedBad(block)) {
    fprintf(stderr, "[apu] port-queue block refused: %s\n", bad);
    return false;
  }
  for (int k = 0; k < kApuPortQueueSize; k++) {
    const uint8_t *e = block + 16 * k;
    apu->portQueue[k].stamp = rtl_le64(e);
    apu->portQueue[k].port = e[8] & 3;
    apu->portQueue[k].value = e[9];
  }
  apu->queueRead = read;
  apu->queueWrite = write;
  apu->apuCycles = rtl_le64(block + 16392);
  apu->anchorGuest = rtl_le64(block + 16400);
  apu->anchorApu = rtl_le64(block + 16408);
  apu->lastGuest = rtl_le64(block + 16416);
  apu->lastStamp = rtl_le64(block + 16424);
  apu->anchored = block[16432] ? 1 : 0;
  return true;
}

// Works out from a saved block, without restoring it, how far the unit must run to reach
// guest_cycle. Unit cycle 400 with guest 1000 anchored at 300 needs 100 cycles for guest 1200. The
// sum saturates because the block's values may be arbitrary.
uint64_t apu_port_sched_cycles_to(const uint8_t *block, uint64_t guest_cycle) {
  uint64_t anchor_guest = rtl_le64(block + 16400);
  if (!block[16432] || guest_cycle < anchor_guest) return 0;
  uint64_t cycles = rtl_le64(block + 16392), anchor = rtl_le64(block + 16408);
  uint64_t gap = guest_cycle - anchor_guest;
  uint64_t target = gap > UINT64_MAX - anchor ? UINT64_MAX : anchor + gap;
  uint64_t last = rtl_le64(block + 16424);
  if (target < last) target = last;
  return target > cycles ? target - cycles : 0;
}

// ---------------------------------------------------------------------------
// Audio-unit block of the hardware state stream (65,576 bytes)
//
//  offset  size  field
//       0 65536  ram
//   65536     1  iplVisible
//   65537     1  dspAddress
//   65538     2  pad
//   65540     4  cycleCount
//   65544     4  portsIn[0..3]
//   65548     2  auxRegs ($F8, $F9)
//   65550     4  portsOut[0..3]
//   65554     5  timer 0: prescaler, divider, target, counter, enabled
//   65559     5  timer 1
//   65564     5  timer 2
//   65569     1  cyclesLeft
//   65570     6  pad
// followed by the S-DSP block (33,664 bytes) and the SPC700 block (15 bytes).
// ---------------------------------------------------------------------------

static void SaveloadBlock(Apu *apu, RtlStateStream *s) {
  rtl_sl_bytes(s, apu->ram, sizeof(apu->ram));
  rtl_sl_flag(s, &apu->iplVisible);
  rtl_sl_u8(s, &apu->dspAddress);
  rtl_sl_zero(s, 2);
  rtl_sl_u32(s, &apu->cycleCount);
  rtl_sl_bytes(s, apu->portsIn, 4);
  rtl_sl_bytes(s, apu->auxRegs, 2);
  rtl_sl_bytes(s, apu->portsOut, 4);
  for (ApuTimer &t : apu->timers) {
    rtl_sl_u8(s, &t.prescaler);
    rtl_sl_u8(s, &t.divider);
    rtl_sl_u8(s, &t.target);
    rtl_sl_u8(s, &t.counter);
    rtl_sl_flag(s, &t.enabled);
  }
  rtl_sl_u8(s, &apu->cyclesLeft);
  rtl_sl_zero(s, 6);
}

// Longest instruction: 12 cycles + 2 for a taken branch.
enum { kApuMaxCyclesLeft = 13 };

static const char *CheckLoaded(Apu *apu) {
  for (int i = 0; i < 3; i++) {
    apu->timers[i].counter &= 15;
    // apu_run relies on prescalers within their reload values; a larger one would delay the next
    // step beyond the timer's period.
    if (apu->timers[i].prescaler > kTimerReload[i]) return "timer prescaler";
  }
  // The first cycle of an instruction is spent when it executes, so 14 cycles leave at most 13.
  if (apu->cyclesLeft > kApuMaxCyclesLeft) return "instruction cycles";
  return nullptr;
}

// Raw copies of the unit, S-DSP and SPC700 from before a load. The copied unit includes its spc
// and dsp pointers, which a load does not replace, so copying it back keeps ownership intact.
struct ApuBackup {
  uint8_t unit[sizeof(Apu)];
  uint8_t dsp[sizeof(Dsp)];
  Spc spc;
};

// Saving streams straight through. Loading overwrites the live unit, so any failure, in the stream
// or in a range check, puts all three parts back and marks the stream failed for the caller.
void apu_saveload(Apu *apu, RtlStateStream *s) {
  if (rtl_sl_saving(s)) {
    SaveloadBlock(apu, s);
    dsp_saveload(apu->dsp, s);
    spc_saveload(apu->spc, s);
    return;
  }
  // Loading: all three blocks or nothing.
  ApuBackup *backup = static_cast<ApuBackup *>(malloc(sizeof(ApuBackup)));
  if (!backup) {
    RtlStateStreamFail(s);
    return;
  }
  memcpy(backup->unit, apu, sizeof(Apu));
  memcpy(backup->dsp, apu->dsp, sizeof(Dsp));
  backup->spc = *apu->spc;
  SaveloadBlock(apu, s);
  const char *bad = rtl_sl_failed(s) ? "" : CheckLoaded(apu);
  if (!bad) dsp_saveload(apu->dsp, s);
  if (!bad) spc_saveload(apu->spc, s);
  if (!bad && rtl_sl_failed(s)) bad = "";
  if (bad) {
    if (*bad) fprintf(stderr, "[apu] state block refused: bad %s\n", bad);
    memcpy(apu, backup->unit, sizeof(Apu));
    memcpy(apu->dsp, backup->dsp, sizeof(Dsp));
    *apu->spc = backup->spc;
    RtlStateStreamFail(s);
  }
  free(backup);
}
