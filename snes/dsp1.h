// DSP-1 (NEC uPD77C25) math coprocessor, with firmware or the built-in command set.
#pragma once

#include <cstdint>

struct Dsp1;
struct RtlStateStream;

// New zero-filled record, or null.
Dsp1 *dsp1_create(void);
// Frees the record (null allowed).
void dsp1_destroy(Dsp1 *dsp1);
// Looks for the 8 KiB firmware; 0 switches to the built-in command set.
int dsp1_load_firmware(Dsp1 *dsp1, const char *rom_path);
void dsp1_reset(Dsp1 *dsp1);
// Runs the chip up to the master-clock position.
void dsp1_sync(Dsp1 *dsp1, uint64_t master_clock);
// Address bit 0 set: status register; clear: data register.
uint8_t dsp1_read(Dsp1 *dsp1, uint16_t adr);
void dsp1_write(Dsp1 *dsp1, uint16_t adr, uint8_t val);
void dsp1_saveload(Dsp1 *dsp1, RtlStateStream *s);
