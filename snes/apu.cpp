#include "snes/apu.h"

#include <cstdlib>
#include <cstring>

#include "runtime/common_rtl.h"

Apu *apu_init(void) { return static_cast<Apu *>(calloc(1, sizeof(Apu))); }

void apu_free(Apu *apu) { free(apu); }

void apu_reset(Apu *apu) {
  memset(apu->portsIn, 0, sizeof(apu->portsIn));
  memset(apu->portsOut, 0, sizeof(apu->portsOut));
  apu->cycleCount = 0;
}

void apu_cycle(Apu *apu) { apu->cycleCount++; }

void apu_saveload(Apu *apu, RtlStateStream *s) {
  rtl_sl_bytes(s, apu->ram, sizeof(apu->ram));
  rtl_sl_u32(s, &apu->cycleCount);
  rtl_sl_bytes(s, apu->portsIn, 4);
  rtl_sl_bytes(s, apu->portsOut, 4);
}

uint8_t apu_cpuRead(Apu *apu, uint16_t adr) { return apu->ram[adr]; }
void apu_cpuWrite(Apu *apu, uint16_t adr, uint8_t val) { apu->ram[adr] = val; }
void apu_writePortNow(Apu *apu, uint8_t port, uint8_t val) { apu->portsIn[port & 3] = val; }
bool apu_schedulePortWrite(Apu *apu, uint8_t port, uint8_t val, uint64_t) {
  apu->portsIn[port & 3] = val;
  return true;
}
uint32_t apu_portQueueDepth(const Apu *) { return 0; }
void apu_clearPortQueue(Apu *) {}
bool apu_runToGuestCycle(Apu *, uint64_t, uint64_t) { return true; }
bool apu_runUntilPortQueueEmpty(Apu *, uint64_t) { return true; }
bool apu_waitForTransferReady(Apu *, uint8_t, uint8_t, uint64_t) { return false; }
bool apu_finishHleTransfer(Apu *, uint16_t, uint64_t) { return false; }
void apu_port_sched_save(const Apu *, uint8_t *block) {
  if (block) memset(block, 0, kApuPortSchedBlockSize);
}
void apu_port_sched_restore(Apu *, const uint8_t *) {}
