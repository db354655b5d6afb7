// CX4 coprocessor and its data ROM.
#pragma once

#include <cstdint>

struct Cx4;
struct RtlStateStream;

// New CX4 bound to the cartridge's ROM and SRAM (not owned); null when none can be made.
Cx4 *cx4_create(uint8_t *rom, uint32_t rom_size, uint8_t *sram, uint32_t sram_size);
void cx4_reset(Cx4 *cx4);
// Frees the record (null allowed).
void cx4_destroy(Cx4 *cx4);
// Builds the data ROM, cross-checked against a file when one is found; 1 (0 only for null).
int cx4_load_firmware(Cx4 *cx4, const char *rom_path);
// Main-CPU side of $6000-$7FFF (16-bit offsets).
uint8_t cx4_read(Cx4 *cx4, uint16_t adr);
void cx4_write(Cx4 *cx4, uint16_t adr, uint8_t val);
// Host pointer into the data RAM for $6000-$7FFF outside $xC00-$xFFF, else null.
uint8_t *cx4_ram_ptr(Cx4 *cx4, uint16_t adr);
// True while the CX4 drives the cartridge bus (vectors then come from its window).
int cx4_owns_bus(Cx4 *cx4);
uint8_t cx4_read_vector_override(Cx4 *cx4, uint16_t adr);
// The IRQ line (0 for null).
int cx4_irq_pending(Cx4 *cx4);
// Runs the CX4 up to the master-clock position.
void cx4_sync(Cx4 *cx4, uint64_t master_clock);
void cx4_saveload(Cx4 *cx4, RtlStateStream *s);
// Moves the 8-byte master-clock position the CX4 has run to (the runtime's
// execution record carries it, not the hardware block).
void cx4_saveload_clock(Cx4 *cx4, RtlStateStream *s);
