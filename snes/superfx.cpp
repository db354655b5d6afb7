#include "snes/superfx.h"

// The chip is not modelled yet: no cartridge gets one.
SuperFx *superfx_create(uint8_t *, uint32_t, uint8_t *, uint32_t) { return nullptr; }
void superfx_reset(SuperFx *) {}
void superfx_destroy(SuperFx *) {}
uint8_t superfx_cpu_read_io(SuperFx *, uint16_t) { return 0; }
void superfx_cpu_write_io(SuperFx *, uint16_t, uint8_t) {}
uint8_t superfx_cpu_read_rom(SuperFx *, uint32_t) { return 0; }
uint8_t superfx_cpu_read_ram(SuperFx *, uint32_t, uint8_t open_bus) { return open_bus; }
void superfx_cpu_write_ram(SuperFx *, uint32_t, uint8_t) {}
void superfx_sync(SuperFx *, uint64_t) {}
int superfx_is_running(SuperFx *) { return 0; }
void superfx_saveload(SuperFx *, RtlStateStream *) {}
