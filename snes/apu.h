// The audio unit: SPC700, S-DSP, audio RAM and the four CPU<->APU ports.
#pragma once

#include <cstdint>

struct RtlStateStream;

struct Apu {
  uint8_t ram[0x10000];
  uint32_t cycleCount;  // audio-unit cycles since reset
  uint8_t portsIn[4];   // CPU-to-APU ports as the sound CPU reads them
  uint8_t portsOut[4];  // APU-to-CPU ports (what the main CPU reads)
};

// Zero-filled unit; freed with apu_free.
Apu *apu_init(void);
void apu_free(Apu *apu);
void apu_reset(Apu *apu);
// Runs one audio-unit cycle.
void apu_cycle(Apu *apu);

// Sound-CPU bus.
uint8_t apu_cpuRead(Apu *apu, uint16_t adr);
void apu_cpuWrite(Apu *apu, uint16_t adr, uint8_t val);

// Main-CPU side of the ports.
void apu_writePortNow(Apu *apu, uint8_t port, uint8_t val);
// Queues a write stamped with a guest audio cycle; false when the queue is full.
bool apu_schedulePortWrite(Apu *apu, uint8_t port, uint8_t val, uint64_t guest_cycle);
uint32_t apu_portQueueDepth(const Apu *apu);
void apu_clearPortQueue(Apu *apu);
// Runs until the unit caught up with guest_cycle; false when max_cycles ran out.
bool apu_runToGuestCycle(Apu *apu, uint64_t guest_cycle, uint64_t max_cycles);
bool apu_runUntilPortQueueEmpty(Apu *apu, uint64_t max_cycles);
bool apu_waitForTransferReady(Apu *apu, uint8_t port, uint8_t val, uint64_t max_cycles);
bool apu_finishHleTransfer(Apu *apu, uint16_t start_address, uint64_t max_cycles);

// Port-queue rollback block (16,433 bytes used of the 16,440 reserved).
enum { kApuPortSchedBlockSize = 16440 };
void apu_port_sched_save(const Apu *apu, uint8_t *block);
void apu_port_sched_restore(Apu *apu, const uint8_t *block);
// The audio-unit blocks of the hardware state stream.
void apu_saveload(Apu *apu, RtlStateStream *s);
