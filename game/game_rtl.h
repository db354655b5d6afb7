// The game's hooks into the runtime.
#pragma once

#include <cstdint>

// Called before every interpreted instruction.
void debug_on_block_enter(uint32_t pc24, uint16_t a, uint16_t x, uint16_t y);
// Called after every byte stored into work RAM (17-bit offset).
void debug_on_wram_write_byte(uint32_t offset, uint8_t old_value, uint8_t new_value);
// Called after every whole-word CPU-bus write into work RAM.
void debug_on_wram_write_word(uint32_t offset, uint16_t old_value, uint16_t new_value);
