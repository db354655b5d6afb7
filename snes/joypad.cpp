/*
 * Pad words are stored by seat, captured into a latched copy by a strobe write or an automatic
 * read, and then shifted out one bit per serial read. Which seats a port serves depends on its
 * multitap flag and, with a multitap, on its select line: seat 1 is port 2's pad without multitaps
 * but belongs to port 1 once that port has one. The state lives in g_jp, while the strobe level
 * and mirrors of the latch and read counts sit in Snes. A reset has to come before use, because an
 * all-zero g_jp has both select lines low and no seat connected.
 */
#include "snes/joypad.h"

#include <cstring>

#include "runtime/state_stream.h"
#include "snes/snes.h"

JoypadState g_jp;

static bool AnyMultitap() { return g_jp.multitap[0] || g_jp.multitap[1]; }

// First seat carried by a port: port 2 follows the four seats of a multitap on port 1.
static int BaseSeat(int port) { return port == 0 ? 0 : (g_jp.multitap[0] ? 4 : 1); }

// serial_pos entry of a port for its current select line.
static int SerialIndex(int port) {
  if (!g_jp.multitap[port]) return port * 2;
  // Each select level keeps its own position, so switching pairs midway does not lose the place in
  // the other pair. Port index 1 with its line low uses entry 3.
  return port * 2 + (g_jp.io_bit[port] ? 0 : 1);
}

// Flags are only set here, so seats beyond the current count keep whatever they had.
static void MarkConnected() {
  int count = joypad_player_count();
  for (int s = 0; s < count; s++) g_jp.connected[s] = 1;
}

void joypad_set_pad(int seat, uint16_t word) {
  if (seat >= 0 && seat < 8) g_jp.pads[seat] = word & 0xfff;
}

uint16_t joypad_get_pad(int seat) { return seat >= 0 && seat < 8 ? g_jp.pads[seat] : 0; }

void joypad_set_connected(int seat, int connected) {
  if (seat >= 0 && seat < 8) g_jp.connected[seat] = connected ? 1 : 0;
}

int joypad_get_connected(int seat) { return seat >= 0 && seat < 8 ? g_jp.connected[seat] : 0; }

void joypad_set_multitap(int port, int present) {
  if (port < 0 || port > 1) return;
  uint8_t v = present ? 1 : 0;
  // Repeating the current setting must not reach MarkConnected, which would reconnect seats that
  // were explicitly disconnected.
  if (g_jp.multitap[port] == v) return;
  g_jp.multitap[port] = v;
  MarkConnected();
}

int joypad_get_multitap(int port) { return port >= 0 && port < 2 ? g_jp.multitap[port] : 0; }

int joypad_player_count(void) { return 8 - 3 * !g_jp.multitap[0] - 3 * !g_jp.multitap[1]; }

void joypad_reset_state(void) {
  uint8_t mt0 = g_jp.multitap[0], mt1 = g_jp.multitap[1];
  memset(&g_jp, 0, sizeof(g_jp));
  g_jp.multitap[0] = mt0;
  g_jp.multitap[1] = mt1;
  g_jp.io_bit[0] = g_jp.io_bit[1] = 1;  // WRIO powers on as $FF
  MarkConnected();
}

// Positions for both select levels restart at bit 0, so either pair can be read in full after one
// latch.
static void Latch(Snes *snes) {
  memcpy(g_jp.latched, g_jp.pads, sizeof(g_jp.latched));
  memset(g_jp.serial_pos, 0, sizeof(g_jp.serial_pos));
  snes->latched_pad[0] = g_jp.latched[0];
  snes->latched_pad[1] = g_jp.latched[1];
  snes->serial_count[0] = snes->serial_count[1] = 0;
}

void joypad_write_strobe(Snes *snes, uint8_t val) {
  // A write with bit 0 set latches, and so does the write that ends the strobe.
  if ((val & 1) || snes->strobe) Latch(snes);
  // Stored last because the test above needs the previous level to notice the strobe ending.
  snes->strobe = val & 1;
}

uint8_t joypad_read_port(Snes *snes, int port) {
  if (!snes || port < 0 || port > 1) return 1;
  int base = BaseSeat(port);
  if (!g_jp.multitap[port]) {
    if (snes->strobe) {
      return g_jp.pads[base] & 1;
    }
    uint8_t &n = g_jp.serial_pos[port * 2];
    uint8_t bit = n <= 15 ? (g_jp.latched[base] >> n) & 1 : 1;
    // Stopping at 255 keeps the position from wrapping to 0 and replaying the buttons.
    if (n != 255) n++;
    if (snes->serial_count[port] < 16) snes->serial_count[port]++;
    return bit;
  }
  if (snes->strobe) return 2;
  // With two multitaps, port index 1 and its line low, base is 4, so a and b are seats 6 and 7.
  int a = base + (g_jp.io_bit[port] ? 0 : 2), b = a + 1;
  uint8_t &n = g_jp.serial_pos[SerialIndex(port)];
  uint8_t d1, d2;
  if (n <= 15) {
    d1 = (g_jp.latched[a] >> n) & 1;
    d2 = (g_jp.latched[b] >> n) & 1;
  } else if (n == 16) {
    d1 = g_jp.connected[a];
    d2 = g_jp.connected[b];
  } else {
    d1 = d2 = 1;
  }
  if (n != 255) n++;
  return (uint8_t)(d1 | d2 << 1);
}

uint8_t joypad_read_serial(Snes *snes, int port) { return joypad_read_port(snes, port) & 1; }

void joypad_write_iobit(Snes *snes, uint8_t wrio) {
  g_jp.io_bit[0] = (wrio >> 6) & 1;
  g_jp.io_bit[1] = (wrio >> 7) & 1;
}

uint8_t joypad_read_iobit(void) { return (uint8_t)(g_jp.io_bit[0] << 6 | g_jp.io_bit[1] << 7); }

void joypad_auto_read(Snes *snes) {
  Latch(snes);
  if (g_jp.multitap[0]) {
    int first = g_jp.io_bit[0] ? 0 : 2;
    g_jp.auto_words[0] = joypad_auto_read_word(g_jp.latched[first]);
    g_jp.auto_words[2] = joypad_auto_read_word(g_jp.latched[first + 1]);
  } else {
    g_jp.auto_words[0] = joypad_auto_read_word(g_jp.latched[0]);
    g_jp.auto_words[2] = 0;
  }
  // All 16 bits count as read, so the next manual read gives the connected flags with a multitap,
  // or 1 without. The unselected pair stays at 0 and can still be read manually.
  g_jp.serial_pos[SerialIndex(0)] = 16;
  int base = BaseSeat(1);
  if (g_jp.multitap[1]) {
    int first = base + (g_jp.io_bit[1] ? 0 : 2);
    g_jp.auto_words[1] = joypad_auto_read_word(g_jp.latched[first]);
    g_jp.auto_words[3] = joypad_auto_read_word(g_jp.latched[first + 1]);
  } else {
    g_jp.auto_words[1] = joypad_auto_read_word(g_jp.latched[base]);
    g_jp.auto_words[3] = 0;
  }
  g_jp.serial_pos[SerialIndex(1)] = 16;
  snes->serial_count[0] = snes->serial_count[1] = 16;
  g_jp.auto_valid = 1;
}

uint8_t joypad_auto_read_reg_addr(Snes *snes, uint16_t adr) {
  if (adr < 0x4218 || adr > 0x421f) return 0;
  int k = (adr - 0x4218) >> 1, h = adr & 1;
  if (AnyMultitap()) {
    if (!g_jp.auto_valid) return 0;
    return h ? g_jp.auto_words[k] >> 8 : g_jp.auto_words[k] & 0xff;
  }
  // Without multitaps JOY1/JOY2 follow the port words at the time of the read.
  if (k >= 2 || !snes) return 0;
  return joypad_auto_read_reg(g_jp.pads[k], h);
}

// Bit order reversed within a byte.
static const struct ReversedBytes {
  uint8_t v[256];
  constexpr ReversedBytes() : v() {
    // Bit i moves to bit 7 - i, so entry 0x01 holds 0x80.
    for (int b = 0; b < 256; b++)
      for (int i = 0; i < 8; i++) v[b] |= (uint8_t)(((b >> i) & 1) << (7 - i));
  }
} kReversed;

uint16_t joypad_auto_read_word(uint16_t word) {
  // Swapping the bytes as well completes the 16-bit reversal: kPadR, 0x0800, becomes 0x0010.
  return (uint16_t)(kReversed.v[word & 0xff] << 8 | kReversed.v[word >> 8]);
}

// The register's byte of the reversed word: the low byte holds the word's
// reversed high byte and the other way round.
uint8_t joypad_auto_read_reg(uint16_t word, int index) {
  return (index & 1) ? kReversed.v[word & 0xff] : kReversed.v[word >> 8];
}

void joypad_saveload(RtlStateStream *s) {
  if (!s) return;
  rtl_sl_u16_array(s, g_jp.pads, 8);
  for (uint8_t &c : g_jp.connected) rtl_sl_flag(s, &c);
  for (uint8_t &m : g_jp.multitap) rtl_sl_flag(s, &m);
  for (uint8_t &b : g_jp.io_bit) rtl_sl_flag(s, &b);
  rtl_sl_u16_array(s, g_jp.latched, 8);
  rtl_sl_bytes(s, g_jp.serial_pos, 4);
  rtl_sl_u16_array(s, g_jp.auto_words, 4);
  rtl_sl_flag(s, &g_jp.auto_valid);
  rtl_sl_zero(s, 1);
  if (!rtl_sl_saving(s)) {
    // Loaded words bypass joypad_set_pad, so its 12-bit limit is applied again here.
    for (uint16_t &p : g_jp.pads) p &= 0xfff;
    for (uint16_t &p : g_jp.latched) p &= 0xfff;
  }
}

const void *joypad_state_blob(size_t *size) {
  if (size) *size = sizeof(g_jp);
  return &g_jp;
}
