// Picture unit: register-write log, mid-frame recording and replay, and the
// "RAS1" block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"
#include "snes/ppu.h"
#include "snes/ppu_internal.h"
#include "snes/snes.h"

namespace {

// A picture unit published as the running system's, with a beam the test
// moves by hand.
struct Rig {
  Ppu *ppu = ppu_init();
  Snes sys{};
  Snes *saved = nullptr;
  // The recorder stamps each write with the beam position of the published system, so g_snes must
  // point at sys before a test writes. The other globals outlive a Rig and are cleared here, so
  // one test's records cannot leak into the next.
  Rig() {
    ppu_reset(ppu);
    sys.ppu = ppu;
    saved = g_snes;  // a booted console stays its runtime's
    g_snes = &sys;
    g_ppu_wlog_src = 0;
    g_quillfen_last_hdmaen = 0;
    ppu_rasterReset();
  }
  // sys dies with the Rig, so g_snes goes back to its former value here. The recorder is emptied
  // before the unit it recorded from is freed.
  ~Rig() {
    ppu_rasterReset();
    g_snes = saved;
    ppu_free(ppu);
  }
  // The position is set first because the recorded scanline comes from it. It stays in force
  // afterwards, so a later plain ppu_write carries the last scanline given here.
  void At(int scanline, uint8_t reg, uint8_t val) {
    sys.vpos = (uint16_t)scanline;
    ppu_write(ppu, reg, val);
  }
  // Replays the recorded field and returns the register value `read` sees
  // before each line 1-224 is drawn (index line - 1).
  template <typename F>
  std::vector<int> Replay(F read) {
    std::vector<int> seen;
    ppu_rasterRenderBegin(ppu);
    for (int line = 1; line <= 224; line++) {
      ppu_rasterApplyLine(ppu, line - 1);
      seen.push_back(read(ppu));
    }
    ppu_rasterRenderEnd(ppu);
    return seen;
  }
};

// Converts the index back to a line number, so a match at seen[100] returns 101. The result is -1
// when no drawn line showed the value.
int FirstLineWith(const std::vector<int> &seen, int value) {
  for (size_t i = 0; i < seen.size(); i++)
    if (seen[i] == value) return (int)i + 1;
  return -1;
}

TEST(PpuRaster, ReplayTimingOfRecordedWrites) {
  struct Case {
    const char *name;
    int scanline;
    int first_line;  // first drawn line that shows the write
  };
  // A write on scanline N from 0 to 223 shows from line N + 1. Writes in vertical blank come ahead
  // of the whole picture, and one on 224 has no drawn line after it.
  const Case cases[] = {
      {"a write at scanline 100 takes effect before line 101", 100, 101},
      {"a write at scanline 0 takes effect before line 1", 0, 1},
      {"a write in vertical blank (230) takes effect before line 1", 230, 1},
      {"a write at scanline 261 takes effect before line 1", 261, 1},
      {"a write at scanline 223 takes effect before line 224", 223, 224},
      {"a write at scanline 224 shows on no drawn line", 224, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Written before recording starts, so 0x01 belongs to the field's starting registers and is
    // not an entry. Replay has to bring it back for the lines above the recorded write.
    ppu_write(rig.ppu, 0x2c, 0x01);
    ppu_rasterBegin(rig.ppu);
    rig.At(c.scanline, 0x2c, 0x13);
    rig.sys.vpos = 225;
    ppu_rasterFieldBoundary();
    std::vector<int> tm = rig.Replay([](Ppu *p) { return (int)p->regs.tm; });
    EXPECT_EQ(FirstLineWith(tm, 0x13), c.first_line);
    if (c.first_line > 1) {
      EXPECT_EQ(tm[0], 0x01);
    }
    // The scanline 224 case depends on this check: its 0x13 appears on no line, yet it must be in
    // the register once the replay has ended.
    EXPECT_EQ(rig.ppu->regs.tm, 0x13) << "registers end as the emulation left them";
  }
}

TEST(PpuRaster, ScrollPairsReplayThroughTheirLatches) {
  Rig rig;
  ppu_rasterBegin(rig.ppu);
  // The scroll port takes a low byte and then a high byte, so the replay must repeat both writes
  // in order: 0x10, 0x00 gives 0x010 and 0x34, 0x01 gives 0x134. The blank pair comes first
  // because a field begins with its vertical blank.
  rig.At(230, 0x0d, 0x10);
  rig.At(230, 0x0d, 0x00);
  rig.At(120, 0x0d, 0x34);
  rig.At(120, 0x0d, 0x01);
  ppu_rasterFieldBoundary();
  std::vector<int> h = rig.Replay([](Ppu *p) { return (int)p->regs.hofs[0]; });
  EXPECT_EQ(h[0], 0x010);
  EXPECT_EQ(h[120], 0x134);
  EXPECT_EQ(rig.ppu->regs.hofs[0], 0x134);
}

TEST(PpuRaster, MemoryPortsAreNotRecordedAndOamPortIsRestored) {
  Rig rig;
  ppu_rasterBegin(rig.ppu);
  rig.At(10, 0x02, 0x20);   // OAMADDL is recorded
  rig.At(10, 0x16, 0x00);   // VMADDL is not
  rig.At(10, 0x18, 0x55);   // VMDATAL is not
  rig.At(10, 0x21, 0x00);   // CGADD is not
  ppu_rasterFieldBoundary();
  char dump[4096];
  ppu_rasterDebugDump(dump, sizeof(dump));
  EXPECT_NE(strstr(dump, "\"completed\":{\"count\":1,"), nullptr) << dump;
  // Replaying the OAMADDL entry moves the OAM address. These marker values are set after
  // recording, so finding them again shows that the replay put the port state back.
  rig.ppu->oam_addr = 0x77;
  rig.ppu->oam_second = 1;
  rig.Replay([](Ppu *p) { return 0; });
  EXPECT_EQ(rig.ppu->oam_addr, 0x77);
  EXPECT_EQ(rig.ppu->oam_second, 1);
}

TEST(PpuRaster, HdmaenIsHandedOutOnceAtItsLine) {
  Rig rig;
  ppu_rasterBegin(rig.ppu);
  // 0x420c is not a picture unit register and does not pass through ppu_write, so it is recorded
  // directly with its full address and scanline.
  ppu_rasterRecord(0x420c, 50, 0x0c);
  ppu_rasterFieldBoundary();
  ppu_rasterRenderBegin(rig.ppu);
  int taken_at = -1;
  uint8_t v = 0;
  for (int line = 1; line <= 224; line++) {
    ppu_rasterApplyLine(rig.ppu, line - 1);
    if (ppu_rasterTakeHdmaen(&v)) {
      EXPECT_EQ(taken_at, -1) << "handed out twice";
      taken_at = line;
    }
  }
  ppu_rasterRenderEnd(rig.ppu);
  EXPECT_EQ(taken_at, 51);
  EXPECT_EQ(v, 0x0c);
}

TEST(PpuRaster, BeforeTheFirstBoundaryReplayUsesTheFieldBeingRecorded) {
  Rig rig;
  // Both bytes are written so that the scroll and its latch start from a known state before
  // recording begins.
  ppu_write(rig.ppu, 0x0d, 0x00);
  ppu_write(rig.ppu, 0x0d, 0x00);
  ppu_rasterBegin(rig.ppu);
  rig.At(40, 0x0d, 0x08);
  rig.At(40, 0x0d, 0x00);
  EXPECT_EQ(rig.ppu->regs.hofs[0], 8);
  // No boundary has been passed, so there is no completed field to replay and the unfinished one
  // is used. The scroll and latch must still end at their live values.
  std::vector<int> h = rig.Replay([](Ppu *p) { return (int)p->regs.hofs[0]; });
  EXPECT_EQ(FirstLineWith(h, 8), 41);
  EXPECT_EQ(rig.ppu->regs.hofs[0], 8);
  EXPECT_EQ(rig.ppu->ofs_latch, 0x00);
}

TEST(PpuRaster, FullFieldDropsAndCountsFurtherWrites) {
  Rig rig;
  ppu_rasterBegin(rig.ppu);
  // One write more than a field holds. The last kept write, i = 4095, stores 0x0f, while the
  // dropped one, i = 4096, would store 0x00, so the replayed value tells them apart.
  for (int i = 0; i < 4097; i++) rig.At(50, 0x2c, (uint8_t)(i & 0x0f));
  ppu_rasterFieldBoundary();
  std::vector<uint8_t> buf(ppu_raster_state_bound());
  size_t n = ppu_raster_state_save(buf.data(), buf.size());
  // The block is a 16-byte header, two field headers of 76 bytes each, which makes 168, and 6
  // bytes per entry. Field 0's count and dropped total sit at 68 and 72 within its header.
  ASSERT_EQ(n, 168u + 6 * 4096);
  EXPECT_EQ(rtl_le32(buf.data() + 16 + 68), 4096u) << "field 0 count";
  EXPECT_EQ(rtl_le32(buf.data() + 16 + 72), 1u) << "field 0 dropped";
  std::vector<int> tm = rig.Replay([](Ppu *p) { return (int)p->regs.tm; });
  EXPECT_EQ(tm[50], 4095 & 0x0f) << "the replay ends with the last kept write";
}

// Leaves three entries in the completed field and one in the field being recorded, so a saved
// block has entries in both. The buffer is sized by the bound and then cut to the bytes written.
std::vector<uint8_t> RecordSample(Rig &rig) {
  ppu_rasterBegin(rig.ppu);
  rig.At(240, 0x2c, 0x11);
  rig.At(5, 0x31, 0x42);
  ppu_rasterRecord(0x420c, 7, 0x03);
  ppu_rasterFieldBoundary();
  rig.At(250, 0x2d, 0x04);
  std::vector<uint8_t> buf(ppu_raster_state_bound());
  buf.resize(ppu_raster_state_save(buf.data(), buf.size()));
  return buf;
}

TEST(PpuRaster, Ras1BlockRoundTripsAndRefusesDamage) {
  Rig rig;
  const std::vector<uint8_t> good = RecordSample(rig);
  ASSERT_EQ(good.size(), 168u + 6 * (3 + 1));
  EXPECT_EQ(memcmp(good.data(), "RAS1", 4), 0);
  EXPECT_EQ(rtl_le32(good.data() + 4), 1u);
  EXPECT_EQ(rtl_le32(good.data() + 8), 1u);
  EXPECT_EQ(rtl_le32(good.data() + 12), 1u);

  struct Case {
    const char *name;
    std::vector<uint8_t> (*make)(const std::vector<uint8_t> &);
    int result;
  };
  const Case cases[] = {
      {"the block as saved", [](const std::vector<uint8_t> &g) { return g; }, 1},
      {"one byte longer",
       [](const std::vector<uint8_t> &g) {
         auto b = g;
         b.push_back(0);
         return b;
       },
       0},
      {"one byte shorter", [](const std::vector<uint8_t> &g) { return std::vector<uint8_t>(g.begin(), g.end() - 1); },
       0},
      {"wrong magic",
       [](const std::vector<uint8_t> &g) {
         auto b = g;
         b[3] = '2';
         return b;
       },
       0},
      {"field index 2",
       [](const std::vector<uint8_t> &g) {
         auto b = g;
         rtl_put_le32(b.data() + 4, 2);
         return b;
       },
       0},
      {"field 0 count above 4096",
       [](const std::vector<uint8_t> &g) {
         auto b = g;
         // Field 0's header starts at offset 16 and its count is at 68 inside it.
         rtl_put_le32(b.data() + 16 + 68, 4097);
         return b;
       },
       0},
      {"an entry naming a memory port",
       [](const std::vector<uint8_t> &g) {
         auto b = g;
         // Field 0's entries follow its 76-byte header directly, and an entry holds its register
         // address at offset 2. 0x2118 is a port the recorder does not take.
         rtl_put_le16(b.data() + 16 + 76 + 2, 0x2118);
         return b;
       },
       0},
      {"only 15 bytes", [](const std::vector<uint8_t> &g) { return std::vector<uint8_t>(g.begin(), g.begin() + 15); },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig other;
    const std::vector<uint8_t> before = RecordSample(other);
    ppu_rasterReset();
    ppu_rasterBegin(other.ppu);  // a different, freshly armed state
    std::vector<uint8_t> pristine(ppu_raster_state_bound());
    pristine.resize(ppu_raster_state_save(pristine.data(), pristine.size()));
    // An accepted block must save again to the same bytes, and a refused one must leave the armed
    // state exactly as it was, with nothing partly loaded.
    std::vector<uint8_t> img = c.make(good);
    EXPECT_EQ(ppu_raster_state_load(img.data(), img.size()), c.result);
    std::vector<uint8_t> now(ppu_raster_state_bound());
    now.resize(ppu_raster_state_save(now.data(), now.size()));
    EXPECT_EQ(now, c.result ? good : pristine);
    (void)before;
  }
  EXPECT_EQ(ppu_raster_state_load(nullptr, 100), 0);
  EXPECT_EQ(ppu_raster_state_save(nullptr, 100), 0u);
  uint8_t small[15];
  EXPECT_EQ(ppu_raster_state_save(small, sizeof(small)), 0u);
}

TEST(PpuRaster, LoadedStateReplaysTheLoadedField) {
  Rig rig;
  const std::vector<uint8_t> img = RecordSample(rig);
  // Emptying the recorder first means that whatever the replay shows can only have come from the
  // loaded block.
  ppu_rasterReset();
  ASSERT_EQ(ppu_raster_state_load(img.data(), img.size()), 1);
  std::vector<int> tm = rig.Replay([](Ppu *p) { return (int)p->regs.tm; });
  EXPECT_EQ(tm[0], 0x11);
  EXPECT_EQ(rig.ppu->regs.ts, 0x04) << "writes after the boundary end the replay";
}

// ---------------------------------------------------------------------------
// Write log
// ---------------------------------------------------------------------------

TEST(PpuWriteLog, StampsAndCollectsAFrame) {
  Rig rig;
  uint32_t saved_counter = snes_frame_counter;
  // Fill the ring so earlier tests leave nothing behind.
  snes_frame_counter = 1000;
  for (uint32_t i = 0; i < kPpuWlogSize; i++) ppu_wlog_note_reg(0x420c, 0);
  snes_frame_counter = 1001;
  // Puts the write below in the vertical blank of frame 1001, which counts towards the picture of
  // frame 1002.
  ppu_runLine(rig.ppu, 224);  // stamps line 225 for frame 1001
  ppu_write(rig.ppu, 0x2c, 0x01);
  ppu_write(rig.ppu, 0x18, 0x01);  // data ports are not logged
  snes_frame_counter = 1002;
  g_ppu_wlog_src = 2;
  ppu_write(rig.ppu, 0x00, 0x0f);  // before any line of 1002: line 0
  g_ppu_wlog_src = 0;
  ppu_wlog_stamp_line(99);
  ppu_wlog_note_reg(0x420c, 0x05);
  uint32_t f;
  uint16_t l;
  ppu_wlog_position(&f, &l);
  EXPECT_EQ(f, 1002u);
  EXPECT_EQ(l, 100);

  PpuWlogEntry out[8];
  int truncated = -1;
  uint32_t n = ppu_wlog_collect(1002, out, 8, &truncated);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(truncated, 0);
  EXPECT_EQ(out[0].adr, 0x212c);
  EXPECT_EQ(out[0].frame, 1002u);
  EXPECT_EQ(out[0].line, 0xffff) << "vertical blank of the previous frame";
  EXPECT_EQ(out[1].adr, 0x2100);
  EXPECT_EQ(out[1].line, 0);
  EXPECT_EQ(out[1].source, 2);
  EXPECT_EQ(out[2].adr, 0x420c);
  EXPECT_EQ(out[2].line, 100);
  EXPECT_EQ(ppu_wlog_collect(1002, out, 0, nullptr), 0u);
  snes_frame_counter = saved_counter;
}

TEST(PpuWriteLog, TruncatedWhenTheRingLostPartOfTheFrame) {
  struct Case {
    const char *name;
    uint32_t vblank_writes;  // frame 2000 writes stamped line 225
    uint32_t frame_writes;   // frame 2001 writes
    int truncated;
  };
  // In the first case 1000 + size - 500 writes exceed the ring by 500, so half of the blank writes
  // are lost. In the second the frame loses its own first 10. In the third only entries of frame
  // 1999 are overwritten.
  const Case cases[] = {
      {"vertical-blank writes partly overwritten", 1000, kPpuWlogSize - 500, 1},
      {"the frame itself overflows the ring", 0, kPpuWlogSize + 10, 1},
      {"older frames overwritten only", 10, 1000, 0},
  };
  uint32_t saved_counter = snes_frame_counter;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    snes_frame_counter = 1999;
    for (uint32_t i = 0; i < kPpuWlogSize; i++) ppu_wlog_note_reg(0x420c, 0);
    snes_frame_counter = 2000;
    ppu_wlog_stamp_line(224);
    for (uint32_t i = 0; i < c.vblank_writes; i++) ppu_wlog_note_reg(0x420c, 1);
    snes_frame_counter = 2001;
    for (uint32_t i = 0; i < c.frame_writes; i++) ppu_wlog_note_reg(0x420c, 2);
    int truncated = -1;
    PpuWlogEntry one;
    // Room for a single entry is enough: truncated reports what the ring lost, not what failed to
    // fit in the output, as the third case shows.
    ppu_wlog_collect(2001, &one, 1, &truncated);
    EXPECT_EQ(truncated, c.truncated);
  }
  snes_frame_counter = saved_counter;
}

}  // namespace
