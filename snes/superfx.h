// SuperFX (GSU) coprocessor.
#pragma once

#include <cstdint>

struct RtlStateStream;
struct SuperFx;

// New GSU bound to the cartridge's ROM and RAM (not owned); null when none can be made.
SuperFx *superfx_create(uint8_t *rom, uint32_t rom_size, uint8_t *ram, uint32_t ram_size);
void superfx_reset(SuperFx *sfx);
// Frees what the record owns and the record (null allowed).
void superfx_destroy(SuperFx *sfx);
// Main-CPU side: the register window ($3000-$32FF, address & $3FF), ROM and RAM.
uint8_t superfx_cpu_read_io(SuperFx *sfx, uint16_t adr);
void superfx_cpu_write_io(SuperFx *sfx, uint16_t adr, uint8_t val);
uint8_t superfx_cpu_read_rom(SuperFx *sfx, uint32_t adr);
uint8_t superfx_cpu_read_ram(SuperFx *sfx, uint32_t adr, uint8_t open_bus);
void superfx_cpu_write_ram(SuperFx *sfx, uint32_t adr, uint8_t val);
// Runs the GSU up to the master-clock position.
void superfx_sync(SuperFx *sfx, uint64_t master_clock);
// The GO bit (0 for null).
int superfx_is_running(SuperFx *sfx);
void superfx_saveload(SuperFx *sfx, RtlStateStream *s);
