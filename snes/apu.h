// The audio unit: SPC700, S-DSP, 64 KiB audio RAM, the sound CPU's I/O
// registers at $F0-$FF with three timers, the 64-byte IPL boot ROM and the
// four ports between the main CPU and the sound CPU.
//
// Driven one audio cycle at a time (1,024,000 a second; 17,088 per emulated
// frame). The S-DSP makes one stereo frame every 32 cycles. Main-CPU writes to
// the ports are stamped with the guest's audio cycle and queued, so game code
// can run ahead of the unit and the writes still land at the right moment.
//
// Not thread-safe: the console's unit is used under the host's audio lock
// (RtlApuLock); private units of mods belong to one thread.
#pragma once

#include <cstdint>

struct Dsp;
struct RtlStateStream;
struct Spc;

enum {
  kApuPortQueueSize = 1024,
  kApuCyclesPerFrame = 17088,
  kApuCyclesPerSample = 32,
  kApuBootRomSize = 64,
  kApuBlockSize = 65576,           // audio-unit block of the hardware state stream
  kApuPortSchedBlockUsed = 16433,  // port-queue rollback block
  kApuPortSchedBlockSize = 16440,  // as reserved in the execution record (tail zero)
};

// The standard SPC700 boot ROM, mapped at $FFC0-$FFFF while iplVisible is 1.
extern const uint8_t kApuBootRom[kApuBootRomSize];

// Output ticks of timer 0 of every audio unit in the process (diagnostics only).
extern uint64_t g_apu_timer0_total_ticks;

struct ApuTimer {
  uint8_t prescaler;  // counts down the 128 (timers 0, 1) or 16 (timer 2) cycle stage
  uint8_t divider;    // stage-2 count toward target
  uint8_t target;     // $FA-$FC; 0 means 256
  uint8_t counter;    // 4-bit output read at $FD-$FF
  uint8_t enabled;
};

struct ApuQueuedWrite {
  uint64_t stamp;  // apuCycles value from which the write is visible
  uint8_t port;
  uint8_t value;
};

struct Apu {
  Spc *spc;  // owned
  Dsp *dsp;  // owned; points at ram
  uint8_t ram[0x10000];
  uint8_t iplVisible;  // $FFC0-$FFFF read the boot ROM
  uint8_t dspAddress;  // $F2
  uint32_t cycleCount;  // cycles since reset; low 5 bits schedule the S-DSP
  uint8_t portsIn[4];   // CPU-to-APU, read by the sound CPU at $F4-$F7
  uint8_t auxRegs[2];   // $F8, $F9
  uint8_t portsOut[4];  // APU-to-CPU, written by the sound CPU at $F4-$F7
  ApuTimer timers[3];
  uint8_t cyclesLeft;  // cycles still to run of the current SPC700 instruction
  ApuQueuedWrite portQueue[kApuPortQueueSize];
  uint32_t queueRead;   // free-running; slot = index mod 1024
  uint32_t queueWrite;  // free-running
  uint64_t apuCycles;   // the unit's own clock for stamps (kept by apu_clearPortQueue)
  uint64_t anchorGuest;
  uint64_t anchorApu;
  uint64_t lastGuest;
  uint64_t lastStamp;
  uint8_t anchored;
  // Test seam, never saved: when 1 the sound CPU sees $F0-$FF and
  // $FFC0-$FFFF as plain RAM (single-instruction vectors use a flat memory).
  uint8_t flatBus;
  // Never saved: a mod's private unit, kept out of the process-wide audio
  // trace (apu_setPrivate). Survives resets.
  uint8_t privateUnit;
};

// --- Life cycle ---
// New zero-filled unit with its SPC700 and S-DSP; null when out of memory.
// The caller resets it before the first cycle and frees it with apu_free.
Apu *apu_init(void);
// Power-on state: boot ROM visible, RAM, registers, ports, timers and the port
// queue cleared, SPC700 at the reset vector, S-DSP muted. flatBus survives.
void apu_reset(Apu *apu);
// Frees the unit with its SPC700 and S-DSP records; null is ignored.
void apu_free(Apu *apu);
// Marks a unit that is not the console's: neither it nor its S-DSP reports
// to the audio trace.
void apu_setPrivate(Apu *apu);

// --- Sound-CPU bus (the SPC700's only way to memory and I/O) ---
uint8_t apu_cpuRead(Apu *apu, uint16_t adr);
// Every write also lands in RAM, I/O registers and the boot ROM area included.
void apu_cpuWrite(Apu *apu, uint16_t adr, uint8_t val);

// --- Main-CPU side of the ports ---
// Sets CPU-to-APU port (port & 3) at once.
void apu_writePortNow(Apu *apu, uint8_t port, uint8_t val);
// Queues a write stamped from the guest audio cycle; false (nothing changed)
// when 1,024 writes wait. The caller runs apu_cycle and retries.
bool apu_schedulePortWrite(Apu *apu, uint8_t port, uint8_t val, uint64_t guest_cycle);
// Queued writes not yet applied.
uint32_t apu_portQueueDepth(const Apu *apu);
// Empties the queue and forgets the anchor; apuCycles is kept.
void apu_clearPortQueue(Apu *apu);

// --- Running ---
// One audio cycle: due port writes, SPC700, S-DSP every 32nd cycle, timers.
void apu_cycle(Apu *apu);
// The same as `cycles` calls of apu_cycle; the cycles in which nothing but
// the counters moves are counted in a stride.
void apu_run(Apu *apu, uint64_t cycles);
// Runs until the unit reached guest_cycle and applied every write due by then;
// true at once without an anchor or for a cycle below it; false when
// max_cycles ran first.
bool apu_runToGuestCycle(Apu *apu, uint64_t guest_cycle, uint64_t max_cycles);
// Before running the unit through the guest cycles frame_start..frame_end:
// anchors the guest clock at frame_start to the unit's present cycle unless
// a port write's anchor already covers the frame. It anchors when unanchored,
// when the guest clock went back (frame_end below the anchor or the last
// write's cycle), or when the unit would owe more than the frame's length
// plus one cycle at frame_end. True when it anchored.
bool apu_anchorGuestClock(Apu *apu, uint64_t frame_start, uint64_t frame_end);
// Runs until the port queue is empty; false when max_cycles ran first.
bool apu_runUntilPortQueueEmpty(Apu *apu, uint64_t max_cycles);

// --- Fast SPC upload (the IPL handshake) ---
// Runs until the sound CPU shows $AA/$BB on output ports 0/1, keeping input
// port (port & 3) at val; false after max_cycles.
bool apu_waitForTransferReady(Apu *apu, uint8_t port, uint8_t val, uint64_t max_cycles);
// Ends an upload: ports 2-3 = start_address, port 1 = 0, port 0 = $CC, then
// runs until output port 0 echoes $CC (input ports cleared on success).
bool apu_finishHleTransfer(Apu *apu, uint16_t start_address, uint64_t max_cycles);

// --- Snapshots ---
// Port queue and its clocks into / out of the 16,440-byte rollback block;
// nothing for a null pointer. Restore refuses (false, unit unchanged, message
// on stderr) a block whose indices hold more than 1,024 writes, whose anchor
// is ahead of its clock, whose last stamp is more than a frame (17,088
// cycles) ahead of its clock, or with a waiting write stamped past the last.
void apu_port_sched_save(const Apu *apu, uint8_t *block);
bool apu_port_sched_restore(Apu *apu, const uint8_t *block);
// Cycles apu_runToGuestCycle would run to bring a unit holding this block to
// guest_cycle (0 without an anchor or below it; saturates).
uint64_t apu_port_sched_cycles_to(const uint8_t *block, uint64_t guest_cycle);
// The audio-unit block, then the S-DSP and SPC700 blocks. On load every block
// is checked before anything changes; a refused block fails the stream and
// leaves the unit as it was. The port queue and apuCycles are not included.
void apu_saveload(Apu *apu, RtlStateStream *s);
