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
