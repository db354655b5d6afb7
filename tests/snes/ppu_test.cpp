// Picture unit: CPU-side ports, memories, reset and the state blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// Drives a freshly reset picture unit through its register ports and compares its fields with
// worked-out values, then passes it through the state stream and the rollback residue buffer. Unit
// owns one Ppu and points the global g_snes at its own beam while it lives; as each Unit restores
// what it found, several must end in reverse order of creation, as locals do. The state tests fill
// the fields directly, save, load into a second unit and save again, so two units count as equal
// when their saved bytes are.
struct Unit {
  Ppu *ppu = ppu_init();
  Snes beam{};  // only the beam position is read (SLHV)
  Snes *saved = nullptr;
  Unit() {
    ppu_reset(ppu);
    beam.ppu = ppu;
    saved = g_snes;  // a booted console stays its runtime's
    g_snes = &beam;
  }
  ~Unit() {
    g_snes = saved;
    ppu_free(ppu);
  }
};

// One step of a port script.
struct Op {
  char kind;  // W write reg, R read reg expecting, V vram word, A vram_addr,
              // O oam word, H high-table byte, C cgram word, B beam (hpos, vpos)
  uint32_t a;
  // The value written or expected. An A step keeps its expected address in a and leaves this
  // unused; a B step puts vpos here.
  uint32_t b;
};

struct PortCase {
  const char *name;
  std::vector<Op> ops;
};

// Writes n bytes of value v to one register.
std::vector<Op> Repeat(uint8_t reg, uint8_t v, int n) { return std::vector<Op>(n, Op{'W', reg, v}); }

std::vector<Op> Join(std::initializer_list<std::vector<Op>> parts) {
  std::vector<Op> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PpuPorts, ScriptsOfWritesAndReads) {
  // Several expected values are sums. Steps of 32, 128 and 128 take the address to 32, 160 and
  // 288. Remapping turns the low bits 001 00001 of 0x0021 into 00001 001, which is 0x0009. Word
  // address 0xc005 keeps 15 bits and becomes 0x4005. The product 0x1234 * -2 is -9320, or
  // 0xffffdb98, read as 0x98, 0xdb, 0xff. The beam's hpos 1000 reads as 1000 / 4 = 250, and vpos
  // 261 = 0x105 reads as 5, then 1.
  const PortCase cases[] = {
      {"VMAIN 0x80: low byte keeps the address, high byte steps",
       {{'W', 0x15, 0x80}, {'W', 0x16, 0x00}, {'W', 0x17, 0x10}, {'W', 0x18, 0x34}, {'A', 0x1000, 0},
        {'W', 0x19, 0x12}, {'A', 0x1001, 0}, {'V', 0x1000, 0x1234}}},
      {"VMAIN 0x00: low byte steps, high byte keeps the address",
       {{'W', 0x15, 0x00}, {'W', 0x16, 0x00}, {'W', 0x17, 0x10}, {'W', 0x19, 0x12}, {'A', 0x1000, 0},
        {'W', 0x18, 0x34}, {'A', 0x1001, 0}, {'V', 0x1000, 0x1234}}},
      {"VMAIN step 32 and 128",
       {{'W', 0x15, 0x81}, {'W', 0x16, 0}, {'W', 0x17, 0}, {'W', 0x19, 1}, {'A', 32, 0}, {'W', 0x15, 0x82},
        {'W', 0x19, 1}, {'A', 160, 0}, {'W', 0x15, 0x83}, {'W', 0x19, 1}, {'A', 288, 0}}},
      {"VMAIN remap mode 1: word 0x0021 stores at 0x0009",
       {{'W', 0x15, 0x84}, {'W', 0x16, 0x21}, {'W', 0x17, 0x00}, {'W', 0x18, 0xcd}, {'W', 0x19, 0xab},
        {'V', 0x0009, 0xabcd}, {'V', 0x0021, 0}}},
      {"VRAM word address wraps at 15 bits",
       {{'W', 0x15, 0x80}, {'W', 0x16, 0x05}, {'W', 0x17, 0xc0}, {'W', 0x18, 0x11}, {'W', 0x19, 0x22},
        {'V', 0x4005, 0x2211}}},
      {"VRAM read: prefetched low byte, steps only on the selected byte",
       {{'W', 0x15, 0x80}, {'W', 0x16, 0x40}, {'W', 0x17, 0x00}, {'W', 0x18, 0x78}, {'W', 0x19, 0x56},
        {'W', 0x16, 0x40}, {'R', 0x39, 0x78}, {'A', 0x40, 0}, {'R', 0x39, 0x78}, {'A', 0x40, 0},
        {'R', 0x3a, 0x56}, {'A', 0x41, 0}}},
      {"CGRAM: byte pair makes a word, the address steps",
       {{'W', 0x21, 0x10}, {'W', 0x22, 0xff}, {'W', 0x22, 0xff}, {'W', 0x22, 0x34}, {'W', 0x22, 0x12},
        {'C', 0x10, 0xffff}, {'C', 0x11, 0x1234}}},
      {"CGRAM read: low byte then high byte masked to 7 bits",
       {{'W', 0x21, 0x20}, {'W', 0x22, 0xee}, {'W', 0x22, 0xff}, {'W', 0x21, 0x20}, {'R', 0x3b, 0xee},
        {'R', 0x3b, 0x7f}, {'W', 0x21, 0x20}, {'W', 0x22, 0x00}, {'W', 0x22, 0x00}, {'C', 0x20, 0}}},
      {"CGADD resets the byte latch",
       {{'W', 0x21, 0x05}, {'W', 0x22, 0x11}, {'W', 0x21, 0x06}, {'W', 0x22, 0x22}, {'W', 0x22, 0x33},
        {'C', 0x05, 0}, {'C', 0x06, 0x3322}}},
      {"OAM: 512 bytes fill the low table, 512 more the high table, then low word 0",
       Join({{{'W', 0x02, 0}, {'W', 0x03, 0}}, Repeat(0x04, 0x11, 512), {{'O', 255, 0x1111}, {'H', 0, 0}},
             Repeat(0x04, 0x22, 510), {{'W', 0x04, 0x33}, {'W', 0x04, 0x44}},
             {{'H', 30, 0x33}, {'H', 31, 0x44}, {'H', 0, 0x22}, {'O', 0, 0x1111}},
             {{'W', 0x04, 0x55}, {'W', 0x04, 0x66}, {'O', 0, 0x6655}}})},
      {"OAM read mirrors the data port",
       {{'W', 0x02, 3}, {'W', 0x03, 0}, {'W', 0x04, 0xaa}, {'W', 0x04, 0xbb}, {'W', 0x02, 3}, {'R', 0x38, 0xaa},
        {'R', 0x38, 0xbb}, {'W', 0x02, 0x01}, {'W', 0x03, 0x01}, {'W', 0x04, 0x77}, {'H', 2, 0x77},
        {'W', 0x02, 0x01}, {'R', 0x38, 0x77}}},
      {"BG1HOFS 0x34 then 0x12 gives 0x234",
       {{'W', 0x0d, 0x34}, {'W', 0x0d, 0x12}}},
      {"MPY: M7A times the signed high byte of M7B",
       {{'W', 0x1b, 0x34}, {'W', 0x1b, 0x12}, {'W', 0x1c, 0x00}, {'W', 0x1c, 0xfe}, {'R', 0x34, 0x98},
        {'R', 0x35, 0xdb}, {'R', 0x36, 0xff}}},
      {"SLHV latches the beam; OPHCT/OPVCT read low then bit 8",
       {{'B', 1000, 261}, {'R', 0x37, 0}, {'R', 0x3c, 250}, {'R', 0x3c, 0}, {'R', 0x3d, 5}, {'R', 0x3d, 1},
        {'R', 0x3c, 250}}},
      {"STAT78 reports the counter latch once",
       {{'R', 0x37, 0}, {'R', 0x3f, 0x43}, {'R', 0x3f, 0x03}}},
      {"STAT77 without overflow",
       {{'R', 0x3e, 0x01}}},
      {"write-only registers and unused addresses read 0",
       {{'W', 0x2c, 0x1f}, {'R', 0x2c, 0}, {'R', 0x00, 0}, {'R', 0x40, 0}}},
  };
  for (const PortCase &c : cases) {
    SCOPED_TRACE(c.name);
    Unit u;
    Ppu *p = u.ppu;
    for (size_t i = 0; i < c.ops.size(); i++) {
      const Op &op = c.ops[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (op.kind) {
        // Registers are numbered by their offset from 0x2100, so 0x15 is VMAIN at 0x2115.
        case 'W': ppu_write(p, (uint8_t)op.a, (uint8_t)op.b); break;
        // Reading is a step with effects: it can flip a low/high latch, move an address or clear
        // the counter flag, so the same register may expect another value next time.
        case 'R': EXPECT_EQ(ppu_read(p, (uint8_t)op.a), op.b); break;
        case 'V': EXPECT_EQ(p->vram[op.a], op.b); break;
        case 'A': EXPECT_EQ(p->vram_addr, op.a); break;
        case 'O': EXPECT_EQ(p->oam[op.a], op.b); break;
        case 'H': EXPECT_EQ(p->high_oam[op.a], op.b); break;
        case 'C': EXPECT_EQ(p->cgram[op.a], op.b); break;
        case 'B':
          u.beam.hpos = (uint16_t)op.a;
          u.beam.vpos = (uint16_t)op.b;
          break;
      }
    }
  }
}

TEST(PpuPorts, ScrollLatchesShareThePreviousByte) {
  Unit u;
  PpuRegs &r = u.ppu->regs;
  ppu_write(u.ppu, 0x0d, 0x34);
  ppu_write(u.ppu, 0x0d, 0x12);
  // 0x12 << 8 gives 0x1200 and 0x34 adds 0x30 and the fine bits 4; the 10 bits kept of 0x1234 are
  // 0x234.
  EXPECT_EQ(r.hofs[0], 0x234);
  // A BG1VOFS write of 0x35 feeds the coarse bits of the next HOFS write; the
  // fine bits still come from the previous HOFS byte (0x12).
  ppu_write(u.ppu, 0x0e, 0x35);
  ppu_write(u.ppu, 0x0d, 0x12);
  // 0x1200, the 0x30 of the BG1VOFS byte and the fine bits 2 make 0x1232, cut to 0x232.
  EXPECT_EQ(r.hofs[0], 0x230 | (0x12 & 7));
  ppu_write(u.ppu, 0x10, 0xff);
  ppu_write(u.ppu, 0x10, 0x03);
  EXPECT_EQ(r.vofs[1], 0x3ff);
  // BG1 scroll also feeds the mode-7 scroll through the mode-7 latch.
  ppu_write(u.ppu, 0x0d, 0x78);
  ppu_write(u.ppu, 0x0d, 0x1a);
  EXPECT_EQ(r.m7hofs, 0x1a78);
  ppu_write(u.ppu, 0x1f, 0xcd);
  ppu_write(u.ppu, 0x1f, 0xff);
  EXPECT_EQ(r.m7x, 0x1fcd);
}

// Bits 5, 6 and 7 of the byte select red, green and blue, and the low five bits are the level
// given to the selected ones. 0xff sets all three to 31. 0x25 then replaces red with 5, giving
// 0x7fe5, and 0x40 clears green, giving 0x7c05; unselected components keep their level.
TEST(PpuPorts, ColdataSetsTheSelectedComponents) {
  Unit u;
  ppu_write(u.ppu, 0x32, 0xe0 | 31);
  EXPECT_EQ(u.ppu->regs.fixed_color, 0x7fff);
  ppu_write(u.ppu, 0x32, 0x20 | 5);
  EXPECT_EQ(u.ppu->regs.fixed_color, 0x7fe5);
  ppu_write(u.ppu, 0x32, 0x40 | 0);
  EXPECT_EQ(u.ppu->regs.fixed_color, 0x7c05);
}

TEST(PpuPorts, WriteCountersAndVramObserver) {
  // Static because the hook is a lambda without captures.
  static std::vector<std::pair<uint16_t, uint8_t>> seen;
  seen.clear();
  Unit u;
  ppu_set_vram_write_log_hook([](uint16_t adr, uint8_t v) { seen.push_back({adr, v}); });
  ppu_write(u.ppu, 0x15, 0x80);
  ppu_write(u.ppu, 0x16, 0x02);
  ppu_write(u.ppu, 0x17, 0x00);
  ppu_write(u.ppu, 0x18, 0xaa);
  ppu_write(u.ppu, 0x19, 0xbb);
  ppu_write(u.ppu, 0x04, 0x01);
  ppu_write(u.ppu, 0x04, 0x02);
  // The hook is not bound to a Ppu and would outlive u, so it is removed before an ASSERT can
  // leave the test early.
  ppu_set_vram_write_log_hook(nullptr);
  EXPECT_EQ(u.ppu->vram_writes, 2u);
  // VRAM counts both of its bytes, while the two OAM bytes make one word and count once.
  EXPECT_EQ(u.ppu->oam_writes, 1u);
  ASSERT_EQ(seen.size(), 2u);
  // The observer gets byte addresses: word 2 is bytes 4 (low) and 5 (high).
  EXPECT_EQ(seen[0], (std::pair<uint16_t, uint8_t>{4, 0xaa}));
  EXPECT_EQ(seen[1], (std::pair<uint16_t, uint8_t>{5, 0xbb}));
}

TEST(PpuPorts, VblankReloadsTheOamPortUnlessForcedBlank) {
  Unit u;
  Ppu *p = u.ppu;
  ppu_write(p, 0x02, 0x40);
  ppu_write(p, 0x03, 0x01);
  // One byte of a pair leaves oam_second set, so the reload has to clear it as well as bring the
  // address back.
  ppu_write(p, 0x04, 1);
  // Bit 0 is interlace and bit 2 overscan. The vblank call latches the first, ppu_checkOverscan
  // the second.
  ppu_write(p, 0x33, 0x05);
  ppu_handleVblank(p);
  EXPECT_EQ(p->oam_addr, 0x40);
  EXPECT_EQ(p->oam_high, 1);
  EXPECT_EQ(p->oam_second, 0);
  EXPECT_EQ(p->interlace_latch, 1);
  // Forced blank stops the reload. The two writes below finish a word and move the address, so a
  // reload done by mistake would show.
  ppu_write(p, 0x00, 0x80);
  ppu_write(p, 0x04, 1);
  ppu_write(p, 0x04, 1);
  uint8_t adr = p->oam_addr;
  ppu_handleVblank(p);
  EXPECT_EQ(p->oam_addr, adr);
  ppu_checkOverscan(p);
  EXPECT_EQ(p->overscan_latch, 1);
}

TEST(PpuRecord, ResetKeepsBindingsAndClearsTheRest) {
  Unit u;
  Ppu *p = u.ppu;
  uint32_t frame[256];
  uint32_t surface[256];
  PpuBeginDrawing(p, frame, 1024, kPpuRenderFast | kPpuRenderNoSpriteLimits);
  p->overlay_surface[2] = PpuOverlaySurface{1024, surface};
  p->m7hd.pixels = surface;
  p->m7hd.scale = 2;
  p->extra_space = p->extra_left = p->extra_right = 64;
  p->hud_split = 0x90;
  p->regs.bgmode = 7;
  p->vram[5] = 1;
  p->vram_step = 32;
  p->last_line = 100;
  p->oam_motion = 0;
  ppu_reset(p);
  EXPECT_EQ(p->pixels, frame);
  EXPECT_EQ(p->pitch, 1024u);
  EXPECT_EQ(p->render_flags, kPpuRenderFast | kPpuRenderNoSpriteLimits);
  EXPECT_EQ(p->overlay_surface[2].pixels, surface);
  EXPECT_EQ(p->m7hd.pixels, surface);
  EXPECT_EQ(p->m7hd.scale, 2u);
  EXPECT_EQ(p->extra_space, 0);
  EXPECT_EQ(p->extra_left, 0);
  EXPECT_EQ(p->hud_split, 0);
  EXPECT_EQ(p->regs.bgmode, 0);
  EXPECT_EQ(p->vram[5], 0);
  // The reset values are not all zero: vram_step goes to 1, last_line to -1 and oam_motion to 1,
  // so clearing the struct alone would not do.
  EXPECT_EQ(p->vram_step, 1);
  EXPECT_EQ(p->last_line, -1);
  EXPECT_EQ(p->oam_motion, 1);
}

// ---------------------------------------------------------------------------
// "PPU0" block
// ---------------------------------------------------------------------------

std::vector<uint8_t> Save(Ppu *p) {
  RtlStateStream s;
  // With no memory behind it the stream still advances pos, so this first pass measures the block
  // and the second fills a buffer of exactly that size.
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  ppu_saveload(p, &s);
  std::vector<uint8_t> buf(s.pos);
  RtlStateStreamInitMemory(&s, buf.data(), buf.size(), true);
  ppu_saveload(p, &s);
  return buf;
}

bool Load(Ppu *p, std::vector<uint8_t> buf) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, buf.data(), buf.size(), false);
  ppu_saveload(p, &s);
  return !s.failed;
}

void Fill(Ppu *p, uint32_t seed) {
  // The factor 40503 is odd, so all 0x8000 words differ and a misplaced word is noticed. The
  // fields are set directly, which leaves the port addresses and write counters alone.
  for (int i = 0; i < 0x8000; i++) p->vram[i] = (uint16_t)(seed * 2654435761u + i * 40503u);
  for (int i = 0; i < 256; i++) p->cgram[i] = (uint16_t)(seed + i * 7);
  for (int i = 0; i < 256; i++) p->oam[i] = (uint16_t)(seed ^ (i * 31));
  for (int i = 0; i < 32; i++) p->high_oam[i] = (uint8_t)(seed + i);
  p->regs.inidisp = 0x0f;
  p->regs.hofs[2] = 0x123;
  p->regs.m7a = -300;
  p->regs.fixed_color = 0x1234;
  p->regs.cgwsel = 0x42;
}

TEST(PpuState, BlockLayoutAndRoundTrip) {
  Unit a, b;
  Fill(a.ppu, 7);
  std::vector<uint8_t> img = Save(a.ppu);
  // The block is an 8-byte header and 64 register bytes, then CGRAM from 72, OAM from 72 + 512 =
  // 584, the high table from 584 + 512 = 1096 and VRAM from 1096 + 32 = 1128. The length stored in
  // the header leaves out the header's own 8 bytes.
  ASSERT_EQ(img.size(), 8u + kPpuBlockSize);
  EXPECT_EQ(memcmp(img.data(), "PPU0", 4), 0);
  EXPECT_EQ(rtl_le32(img.data() + 4), (uint32_t)kPpuBlockSize);
  EXPECT_EQ(img[8], 0x0f);                          // INIDISP
  EXPECT_EQ(rtl_le16(img.data() + 8 + 18), 0x123);  // BG3HOFS
  EXPECT_EQ(img[8 + 63], 0x42);                     // CGWSEL last
  EXPECT_EQ(rtl_le16(img.data() + 72 + 2 * 3), a.ppu->cgram[3]);
  EXPECT_EQ(rtl_le16(img.data() + 584 + 2 * 9), a.ppu->oam[9]);
  EXPECT_EQ(img[1096 + 5], a.ppu->high_oam[5]);
  EXPECT_EQ(rtl_le16(img.data() + 1128 + 2 * 0x7fff), a.ppu->vram[0x7fff]);

  b.ppu->vram_addr = 0x1234;
  b.ppu->cgram_addr = 9;
  b.ppu->oam_addr = 77;
  ASSERT_TRUE(Load(b.ppu, img));
  EXPECT_EQ(Save(b.ppu), img);
  EXPECT_EQ(b.ppu->vram_addr, 0x1234) << "port latches keep their live values";
  EXPECT_EQ(b.ppu->cgram_addr, 9);
  EXPECT_EQ(b.ppu->oam_addr, 77);
  // A load that changes a memory counts as one write, however many words differ.
  EXPECT_EQ(b.ppu->vram_writes, 1u);
  EXPECT_EQ(b.ppu->oam_writes, 1u);
  ASSERT_TRUE(Load(b.ppu, img));
  EXPECT_EQ(b.ppu->vram_writes, 1u) << "an unchanged VRAM does not count";
  EXPECT_EQ(b.ppu->oam_writes, 1u);
}

TEST(PpuState, LoadEdgeCases) {
  Unit src;
  Fill(src.ppu, 3);
  const std::vector<uint8_t> good = Save(src.ppu);
  struct Case {
    const char *name;
    void (*damage)(std::vector<uint8_t> &);
    bool loads;
  };
  // Offsets 14, 38 and 46 count from the end of the 8-byte header. Each 0xffff must come back
  // within its register's width: 10 bits for a scroll, 13 for the mode-7 centre, 15 for the
  // colour.
  const Case cases[] = {
      {"damaged header bytes still load", [](std::vector<uint8_t> &b) { memset(b.data(), 0xee, 8); }, true},
      {"register values beyond their widths are masked",
       [](std::vector<uint8_t> &b) {
         rtl_put_le16(b.data() + 8 + 14, 0xffff);  // BG1HOFS
         rtl_put_le16(b.data() + 8 + 38, 0xffff);  // M7X
         rtl_put_le16(b.data() + 8 + 46, 0xffff);  // COLDATA
       },
       true},
      {"a truncated block changes nothing", [](std::vector<uint8_t> &b) { b.resize(b.size() - 1); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Unit dst;
    Fill(dst.ppu, 99);
    std::vector<uint8_t> before = Save(dst.ppu);
    std::vector<uint8_t> img = good;
    c.damage(img);
    EXPECT_EQ(Load(dst.ppu, img), c.loads);
    if (!c.loads) {
      // The missing byte is the very last one, so a loader that stored while reading would already
      // have changed nearly everything.
      EXPECT_EQ(Save(dst.ppu), before);
      continue;
    }
    EXPECT_EQ(dst.ppu->vram[100], src.ppu->vram[100]);
    EXPECT_LE(dst.ppu->regs.hofs[0], 0x3ff);
    EXPECT_LE(dst.ppu->regs.m7x, 0x1fff);
    EXPECT_LE(dst.ppu->regs.fixed_color, 0x7fff);
  }
}

TEST(PpuState, RollbackResidueRoundTrip) {
  Unit a, b;
  Ppu *p = a.ppu;
  p->oam_addr = 200;
  p->oam_high = 1;
  p->oam_second = 1;
  p->oam_latch = 0x5a;
  p->last_line = 224;
  for (int i = 0; i < 128; i++) {
    p->oam_hist_x[i] = (int16_t)(i * 3 - 200);
    p->oam_hist_id[i] = 0x01000000u + i * 977;
    p->oam_hist_count[i] = (uint8_t)(i & 3);
  }
  p->oam_hist_valid[5] = 0xa5;
  uint8_t res[kPpuResidueSize] = {};
  ppu_rb_residue_get(p, res);
  EXPECT_EQ(res[0], 200);
  EXPECT_EQ(rtl_le16(res + 4), 224);
  // The last entry of an array fixes where it ends: oam_hist_x fills bytes 6 to 261, oam_hist_id
  // 264 to 775, oam_hist_valid 776 to 791 and oam_hist_count 792 to 919.
  EXPECT_EQ((int16_t)rtl_le16(res + 6 + 2 * 127), p->oam_hist_x[127]);
  EXPECT_EQ(rtl_le32(res + 264 + 4 * 127), p->oam_hist_id[127]);
  EXPECT_EQ(res[776 + 5], 0xa5);
  EXPECT_EQ(res[792 + 127], 3);
  res[1] = 7;  // flags come back as 0 or 1
  ppu_rb_residue_set(b.ppu, res);
  uint8_t again[kPpuResidueSize] = {};
  ppu_rb_residue_get(b.ppu, again);
  res[1] = 1;
  EXPECT_EQ(memcmp(res, again, sizeof(res)), 0);
  ppu_rb_residue_set(nullptr, res);
  ppu_rb_residue_get(b.ppu, nullptr);

  PpuResetWidescreenOamHistory(b.ppu);
  EXPECT_EQ(b.ppu->last_line, -1);
  EXPECT_EQ(b.ppu->oam_hist_x[5], 0);
  EXPECT_EQ(b.ppu->oam_hist_valid[5], 0);
  EXPECT_EQ(b.ppu->oam_addr, 200) << "the OAM port is not part of the history";
  PpuResetWidescreenOamHistory(nullptr);
}

}  // namespace
