#include "runtime/recomp_hw.h"

// Port writes, catch-up and observers arrive with the register routing.
void RtlApuWrite(uint16_t, uint8_t) {}
void rtl_sync_apu_to_cpu_locked(void) {}
uint8_t rtl_apu_port_observers_read(uint16_t, uint8_t val) { return val; }
