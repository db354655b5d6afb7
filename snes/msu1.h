// MSU-1: data file and CD-quality tracks of fan-made soundtrack packs ($2000-$2007).
#pragma once

#include <cstdint>

// Clears the state and reads QUILLFEN_MSU1; called when the game registers.
void msu1_init(void);
// Sets the file base name from the ROM path (once, while enabled).
void msu1_set_rom_path(const char *rom_path);
// 1 when switched on and given a base name.
int msu1_enabled(void);
// Port access; both take the audio lock. Reads return 0 while disabled.
uint8_t msu1_read(uint16_t adr);
void msu1_write(uint16_t adr, uint8_t val);
// Adds the playing track into a host block of interleaved stereo 16-bit
// frames; the caller holds the audio lock.
void msu1_mix(int16_t *frames, int count);
