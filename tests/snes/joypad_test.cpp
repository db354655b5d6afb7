// Joypads and multitap: serial reads, strobe, automatic read, seats.
#include <gtest/gtest.h>

#include <vector>

#include "snes/joypad.h"
#include "snes/snes.h"

namespace {

// Drives the joypad unit the way a program does, through bus reads of $4016/$4017 and the $42xx
// registers, and checks the result against the pad words. Tests put buttons into port_pad or
// joypad_set_pad, pulse the strobe, then take one bit per read. The multitap setting is kept
// outside the Snes record, so Console sets it before snes_init and clears it on destruction to
// keep one test from changing the next.
struct Console {
  std::vector<uint8_t> wram = std::vector<uint8_t>(0x20000);
  Snes *snes;
  explicit Console(int mt_port1 = 0, int mt_port2 = 0) {
    joypad_set_multitap(0, mt_port1);
    joypad_set_multitap(1, mt_port2);
    snes = snes_init(wram.data());
    snes_reset(snes, 1);
  }
  ~Console() {
    joypad_set_multitap(0, 0);
    joypad_set_multitap(1, 0);
    snes_free(snes);
  }
  // The write of 0 matters: while the strobe is high, reads give the live B button instead of
  // stepping through the word.
  void Strobe() {
    snes_write(snes, 0x4016, 1);
    snes_write(snes, 0x4016, 0);
  }
};

TEST(Joypad, SerialReadsGiveButtonsThenTrailingBits) {
  Console c;
  const uint16_t pad = kPadB | kPadStart | kPadRight | kPadX | kPadR;
  c.snes->port_pad[0] = pad;
  c.Strobe();
  for (int n = 0; n < 16; n++)
    EXPECT_EQ(snes_read(c.snes, 0x4016) & 1, n < 12 ? (pad >> n) & 1 : 0) << "read " << n;
  // Reads 16 to 19 give 1, and serial_count stays at 16 after twenty reads.
  for (int n = 0; n < 4; n++) EXPECT_EQ(snes_read(c.snes, 0x4016) & 1, 1) << "read past the end";
  EXPECT_EQ(c.snes->serial_count[0], 16);
  EXPECT_EQ(c.snes->latched_pad[0], pad);
}

// Seats 0 and 1 have one pad word each, whichever way it is written: through
// the joypad unit, the system record's port words or a restored state block.
TEST(Joypad, APortReadsItsSeatsOnePadWord) {
  Console c;
  joypad_set_pad(0, kPadA);
  c.snes->port_pad[1] = kPadY;
  EXPECT_EQ(c.snes->port_pad[0], kPadA);
  EXPECT_EQ(joypad_get_pad(1), kPadY);
  c.Strobe();
  uint16_t port1 = 0, port2 = 0;
  // Reading the ports in turn shows that each keeps its own position; a shared one would split the
  // bits between the two words.
  for (int n = 0; n < 16; n++) {
    port1 |= (uint16_t)((snes_read(c.snes, 0x4016) & 1) << n);
    port2 |= (uint16_t)((snes_read(c.snes, 0x4017) & 1) << n);
  }
  EXPECT_EQ(port1, kPadA);
  EXPECT_EQ(port2, kPadY);
}

// WRIO powers on as $FF: a multitap on port 2 shows its first pair of pads,
// so a two-pad program reads pad 2 on JOY2 without writing $4201.
TEST(Joypad, PowerOnSelectsTheMultitapsFirstPair) {
  Console c(0, 1);
  // Only the two select lines come back, bit 7 for port 2 and bit 6 for port 1: $FF gives $C0.
  EXPECT_EQ(joypad_read_iobit(), 0xC0);
  c.snes->port_pad[1] = kPadY;
  c.Strobe();
  uint16_t port2 = 0;
  for (int n = 0; n < 16; n++) port2 |= (uint16_t)((snes_read(c.snes, 0x4017) & 1) << n);
  EXPECT_EQ(port2, kPadY);
}

TEST(Joypad, StrobeHighReadsLiveB) {
  Console c;
  snes_write(c.snes, 0x4016, 1);
  // The strobe is raised once and the pad changes between reads, so a latched copy would fail
  // here.
  for (int pad : {(int)kPadB, 0, kPadB | kPadA, (int)kPadY}) {
    c.snes->port_pad[1] = (uint16_t)pad;
    EXPECT_EQ(snes_read(c.snes, 0x4017) & 1, pad & 1) << "pad " << pad;
  }
}

TEST(Joypad, MultitapOnPort1ReadsTwoSeatsAndConnectedFlags) {
  Console c(1, 0);
  joypad_set_pad(0, kPadA);
  joypad_set_pad(1, kPadB);
  // The flag does not mask buttons: seat 1 still delivers B on the first read and shows as absent
  // only on the 17th.
  joypad_set_connected(1, 0);
  snes_writeReg(c.snes, 0x4201, 0x40);  // select line high
  c.Strobe();
  uint8_t bits[17];
  // Bit 0 carries seat 0 and bit 1 carries seat 1, so B on seat 1 alone reads as 2.
  for (uint8_t &b : bits) b = snes_read(c.snes, 0x4016) & 3;
  EXPECT_EQ(bits[0], 2) << "bit 0: seat 1 has B";
  EXPECT_EQ(bits[8], 1) << "bit 8: seat 0 has A";
  EXPECT_EQ(bits[16], 1) << "17th read: seat 0 connected, seat 1 not";
  EXPECT_EQ(snes_read(c.snes, 0x4016) & 3, 3) << "past the connected bit";
  snes_write(c.snes, 0x4016, 1);
  EXPECT_EQ(snes_read(c.snes, 0x4016) & 3, 2) << "strobe high on a multitap";
}

TEST(Joypad, MultitapOnPort2GivesFivePlayers) {
  Console c(0, 1);
  EXPECT_EQ(joypad_player_count(), 5);
  for (int s = 0; s < 5; s++) EXPECT_EQ(joypad_get_connected(s), 1) << "seat " << s;
  joypad_set_pad(0, kPadL);
  // Each seat holds a different single bit (seat 1 has 2, seat 4 has 16), so a value tells which
  // seat it came from.
  for (int s = 1; s < 5; s++) joypad_set_pad(s, (uint16_t)(1 << s));
  snes_writeReg(c.snes, 0x4201, 0x80);  // port 2 select high: seats 1 and 2
  snes_writeReg(c.snes, 0x4200, 0x01);
  c.snes->vpos = 225;
  c.snes->hpos = 0;
  snes_advance_master_cycles(c.snes, 1);
  uint16_t joy2 = snes_readReg(c.snes, 0x421a) | snes_readReg(c.snes, 0x421b) << 8;
  uint16_t joy4 = snes_readReg(c.snes, 0x421e) | snes_readReg(c.snes, 0x421f) << 8;
  EXPECT_EQ(joy2, joypad_auto_read_word(1 << 1));
  EXPECT_EQ(joy4, joypad_auto_read_word(1 << 2));
  EXPECT_EQ(snes_readReg(c.snes, 0x4212) & 1, 1) << "auto-read busy";
  // Port 1 has no multitap: it carries seat 0 alone.
  EXPECT_EQ(snes_readReg(c.snes, 0x4218) | snes_readReg(c.snes, 0x4219) << 8, joypad_auto_read_word(kPadL));
  EXPECT_EQ(c.snes->port_pad[0], kPadL) << "the port word is seat 0's pad word";
  // With bit 7 low the other pair is read.
  snes_writeReg(c.snes, 0x4201, 0x00);
  // A new strobe is needed because the automatic read has used up the sixteen serial bits.
  c.Strobe();
  uint8_t b3 = 0, b4 = 0;
  for (int n = 0; n < 5; n++) {
    uint8_t v = snes_read(c.snes, 0x4017);
    if (n == 3) b3 = v;
    if (n == 4) b4 = v;
  }
  EXPECT_EQ(b3, 1) << "seat 3 has bit 3 on data line 1";
  EXPECT_EQ(b4, 2) << "seat 4 has bit 4 on data line 2";
}

TEST(Joypad, AutoReadRegistersWithoutMultitap) {
  Console c;
  c.snes->port_pad[0] = kPadR;
  c.snes->port_pad[1] = kPadB;
  // Computed from the port words even before any automatic read.
  EXPECT_EQ(snes_readReg(c.snes, 0x4218), 0x10);
  EXPECT_EQ(snes_readReg(c.snes, 0x4219), 0x00);
  // Registers hold the pad word bit-reversed: B moves from bit 0 to bit 15, so $8000 puts $80 in
  // the high byte.
  EXPECT_EQ(snes_readReg(c.snes, 0x421b), 0x80);
  EXPECT_EQ(snes_readReg(c.snes, 0x421c), 0x00);
  joypad_auto_read(c.snes);
  EXPECT_EQ(g_jp.auto_words[0], 0x0010);
  EXPECT_EQ(g_jp.auto_words[1], 0x8000);
  EXPECT_EQ(c.snes->serial_count[0], 16);
  // R leaves bit 0 clear, so this 1 can only come from reading past the end.
  EXPECT_EQ(snes_read(c.snes, 0x4016) & 1, 1) << "serial reads after an automatic read are exhausted";
}

TEST(Joypad, SeatsAndBitReversal) {
  EXPECT_EQ(SwapInputBits(0x0001), 0x8000);
  EXPECT_EQ(SwapInputBits(0x0800), 0x0010);
  EXPECT_EQ(joypad_auto_read_reg(0x0001, 1), 0x80);
  joypad_set_multitap(0, 0);
  joypad_set_multitap(1, 0);
  // With the flags cleared first, any seat found connected below was connected by switching the
  // multitap on.
  for (int s = 0; s < 8; s++) joypad_set_connected(s, 0);
  joypad_set_multitap(1, 1);
  for (int s = 0; s < 8; s++) EXPECT_EQ(joypad_get_connected(s), s < 5) << "seat " << s;
  joypad_set_pad(9, 0xfff);
  EXPECT_EQ(joypad_get_pad(9), 0);
  // Only the twelve button bits are kept.
  joypad_set_pad(3, 0xffff);
  EXPECT_EQ(joypad_get_pad(3), 0xfff);
  EXPECT_EQ(joypad_read_port(nullptr, 0), 1);
  // No Console exists in this test to put the multitap back.
  joypad_set_multitap(1, 0);
}

}  // namespace
