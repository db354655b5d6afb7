// Joypads and multitap: two controller ports with up to eight pads.
#pragma once

#include <cstddef>
#include <cstdint>

struct RtlStateStream;
struct Snes;

// Pad word bits (also the serial order, bit 0 first); bits 12-15 read as 0.
enum {
  kPadB = 1 << 0, kPadY = 1 << 1, kPadSelect = 1 << 2, kPadStart = 1 << 3,
  kPadUp = 1 << 4, kPadDown = 1 << 5, kPadLeft = 1 << 6, kPadRight = 1 << 7,
  kPadA = 1 << 8, kPadX = 1 << 9, kPadL = 1 << 10, kPadR = 1 << 11,
};

// The unit's whole state: 58 bytes, this exact layout (little-endian) is
// what the state stream and the netplay digest see.
struct JoypadState {
  uint16_t pads[8];        // each seat's current button word (12 bits)
  uint8_t connected[8];    // seat has a pad (0 or 1)
  uint8_t multitap[2];     // multitap on port 1, port 2
  uint8_t io_bit[2];       // WRIO bit 6 (port 1 select) and bit 7 (port 2 select)
  uint16_t latched[8];     // words captured at the last latch
  uint8_t serial_pos[4];   // port 1 high/plain, port 1 low, port 2 high/plain, port 2 low
  uint16_t auto_words[4];  // JOY1-JOY4
  uint8_t auto_valid;
  uint8_t reserved;
};
static_assert(sizeof(JoypadState) == 58, "joypad block is 58 bytes");

extern JoypadState g_jp;

void joypad_set_pad(int seat, uint16_t word);
uint16_t joypad_get_pad(int seat);
void joypad_set_connected(int seat, int connected);
int joypad_get_connected(int seat);
void joypad_set_multitap(int port, int present);
int joypad_get_multitap(int port);
// 2, 5 or 8.
int joypad_player_count(void);
// Keeps both multitap flags, clears the rest, marks seats 0..count-1 connected.
void joypad_reset_state(void);

// $4016 write.
void joypad_write_strobe(Snes *snes, uint8_t val);
// $4016/$4017 read: data line 1 in bit 0, data line 2 in bit 1 (1 for a bad port).
uint8_t joypad_read_port(Snes *snes, int port);
uint8_t joypad_read_serial(Snes *snes, int port);
void joypad_write_iobit(Snes *snes, uint8_t wrio);
uint8_t joypad_read_iobit(void);
// The automatic read at the start of line 225.
void joypad_auto_read(Snes *snes);
// Byte of $4218-$421F (0 for other addresses).
uint8_t joypad_auto_read_reg_addr(Snes *snes, uint16_t adr);
// 16-bit bit reversal: pad word to JOY register order.
uint16_t joypad_auto_read_word(uint16_t word);
uint8_t joypad_auto_read_reg(uint16_t word, int index);

void joypad_saveload(RtlStateStream *s);
// Address of g_jp; *size = 58.
const void *joypad_state_blob(size_t *size);
