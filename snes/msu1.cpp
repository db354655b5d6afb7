#include "snes/msu1.h"

// The unit is not modelled yet: it stays disabled.
void msu1_init(void) {}
void msu1_set_rom_path(const char *) {}
int msu1_enabled(void) { return 0; }
uint8_t msu1_read(uint16_t) { return 0; }
void msu1_write(uint16_t, uint8_t) {}
void msu1_mix(int16_t *, int) {}
