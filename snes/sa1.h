// SA-1 coprocessor: a second 65816 with its own memory controller, I-RAM and BW-RAM.
#pragma once

#include <cstdint>

struct RtlStateStream;
struct Sa1;

// New SA-1 over the cartridge's ROM and BW-RAM (both stay the cartridge's);
// null when none can be made.
Sa1 *sa1_create(uint8_t *rom, uint32_t rom_size, uint8_t *bwram, uint32_t bwram_size);
void sa1_reset(Sa1 *sa1);
// Frees the record (null allowed).
void sa1_destroy(Sa1 *sa1);
// S-CPU side of the chip's window; reads get the open-bus byte to return when unmapped.
uint8_t sa1_cpu_read(Sa1 *sa1, uint8_t bank, uint16_t adr, uint8_t open_bus);
void sa1_cpu_write(Sa1 *sa1, uint8_t bank, uint16_t adr, uint8_t val);
// Pointer to the byte the S-CPU would read, or null (registers, vectors, unmapped).
uint8_t *sa1_cpu_memory_ptr(Sa1 *sa1, uint8_t bank, uint16_t adr);
// 1 when the chip asks for an S-CPU IRQ (0 for a missing SA-1).
int sa1_cpu_irq_pending(Sa1 *sa1);
void sa1_set_cpu_bus_address(Sa1 *sa1, uint32_t adr);
// Runs the SA-1 up to the master-clock position.
void sa1_sync(Sa1 *sa1, uint64_t master_clock);
void sa1_saveload(Sa1 *sa1, RtlStateStream *s);
