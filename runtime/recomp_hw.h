// Register routing between game code and the hardware, and APU catch-up.
#pragma once

#include <cstdint>

// CPU write to an APU port ($2140-$217F); takes the audio lock itself.
void RtlApuWrite(uint16_t adr, uint8_t val);
// Brings the audio unit to the CPU's present; the caller holds the audio lock.
void rtl_sync_apu_to_cpu_locked(void);
// Passes a CPU read of an APU port through the read observers.
uint8_t rtl_apu_port_observers_read(uint16_t adr, uint8_t val);
