// Hidden-character unlock: the select screen's script and code patched once
// per activation, and every byte put back by the reset; the grid figure, the
// portraits and the stage faces drawn into borrowed sprite blocks between
// lines 1 and 224.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "game/extra_characters_mod.h"
#include "game/subordinate_mod.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "snes/ppu.h"
#include "support/tqe_scenes.h"

namespace {

using modrig::ModRig;

std::vector<uint8_t> RomBytes(uint32_t address, size_t n) {
  std::vector<uint8_t> out;
  // The mask turns a $C0-$FF bank address into an image offset: 0xC68B20 becomes 0x068B20.
  for (size_t i = 0; i < n; i++) out.push_back(SnesRomImageByte((address + (uint32_t)i) & 0x3FFFFF));
  return out;
}

std::vector<uint8_t> ImageBytes() { return RomBytes(0, 0x400000); }

class Unlock : public ModRig {
 protected:
  // The select screen's bytes the unlock expects, the two tables it copies
  // and a filled free area under the copies.
  void SetUp() override {
    // Of these three-byte runs the patches change only the middle byte, for example 0xC68B20. The
    // 0x5A fill at 0xC26000 shows how far the copies reach.
    cart.Put(0xC68B1F, {0x4F, 0x00, 0x4A})
        .Put(0xC68B01, {0x4F, 0x01, 0x4A})
        .Put(0xC68B0F, {0x4F, 0x05, 0x4A})
        .Put(0xC68B2E, {0x00})
        .Put(0xC21276, {0xCE, 0x28, 0x1D, 0xA9, 0x90, 0x22, 0x09, 0x00, 0xC0})
        .Put(0xC5129B, {0xBF, 0x11, 0x22, 0xC3})
        .Put(0xC51319, {0xBF, 0x11, 0x22, 0xC3})
        .Put(0xC512EE, {0xBF, 0x33, 0x44, 0xC3})
        .Put(0xC21470, {1, 2, 3, 4, 5, 6, 7, 8, 9})
        .Put(0xC512FE, {21, 22, 23, 24, 25, 26, 27, 28, 29})
        .Put(0xC26000, std::vector<uint8_t>(0x40, 0x5A));
  }
  void Run() {
    Start({});
    // Taken after Start and before the unlock is switched on, so it holds the unpatched image that
    // the tests compare with.
    before_ = ImageBytes();
    SubordinateActivate();
    harness::RunFrames(1);
  }
  std::vector<uint8_t> before_;
};

TEST_F(Unlock, ElevenPatchesThatTheResetTakesBack) {
  Run();
  // Four single bytes, the routine at 0xC26000, the jump to it, two tables and three load operands
  // make eleven. The row at 0xC2600E is no patch: it checks that the fill behind the 14-byte
  // routine is untouched.
  ASSERT_EQ(SubordinatePatchCount(), 11);
  const struct {
    uint32_t address;
    std::vector<uint8_t> bytes;
  } kWant[] = {
      {0xC68B20, {10}},
      {0xC68B2E, {6}},
      {0xC68B02, {10}},
      {0xC68B10, {6}},
      {0xC26000, {0xC9, 0x09, 0xF0, 0x09, 0xCE, 0x28, 0x1D, 0xA9, 0x90, 0x22, 0x09, 0x00, 0xC0, 0x60}},
      {0xC2600E, {0x5A}},
      {0xC21276, {0x20, 0x00, 0x60, 0x80, 0x04, 0xEA, 0xEA, 0xEA, 0xEA}},
      {0xC26020, {1, 2, 3, 4, 5, 6, 7, 8, 9, 29, 0x5A}},
      {0xC26030, {21, 22, 23, 24, 25, 26, 27, 28, 29, 39, 0x5A}},
      {0xC5129B, {0xBF, 0x20, 0x60, 0xC2}},
      {0xC51319, {0xBF, 0x20, 0x60, 0xC2}},
      {0xC512EE, {0xBF, 0x30, 0x60, 0xC2}},
  };
  // The code at 0xC21276 becomes JSR $6000 and a branch over four NOPs. The routine goes straight
  // to its RTS when A is 9 and otherwise runs the displaced DEC, LDA and JSL. The long indexed
  // loads now read the copies at $C2:6020 and $C2:6030, whose added tenth entries are 29 and 39.
  for (const auto &w : kWant) EXPECT_EQ(RomBytes(w.address, w.bytes.size()), w.bytes) << std::hex << w.address;
  ASSERT_EQ(Activate({}), "");
  EXPECT_FALSE(SubordinateEnabled());
  EXPECT_EQ(SubordinatePatchCount(), 0);
  EXPECT_TRUE(ImageBytes() == before_) << "the reset puts every byte back";
}

TEST_F(Unlock, AnyMismatchLeavesTheImageAloneForTheActivation) {
  const struct {
    uint32_t address;
    uint8_t value;
  } kCases[] = {{0xC68B20, 0x01}, {0xC68B2E, 0x01}, {0xC2127E, 0xC1}, {0xC512EE, 0xAF}};
  // The cases break an operand, a lone byte, the last of the nine code bytes and a load's opcode.
  // One mismatch must refuse all eleven patches, so the image is never half patched.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.address);
    const uint8_t keep = cart.At(c.address);
    cart.Put(c.address, {c.value});
    Run();
    EXPECT_EQ(SubordinatePatchCount(), 0);
    EXPECT_TRUE(ImageBytes() == before_);
    ASSERT_EQ(Activate({}), "");
    // Put back after the reset, so that the next case has a single mismatch.
    cart.Put(c.address, {keep});
  }
}

// ---- Drawing ----------------------------------------------------------------

struct PpuBox {
  PpuBox() : ppu(ppu_init()) {
    tqescene::Blank(ppu);
    // Y 224 with X 0 stands for an unused entry: EntriesWithTile skips it, and the grid test looks
    // for this exact word.
    for (int j = 0; j < 128; j++) ppu->oam[2 * j] = 0xE000;
    memset(ppu->high_oam, 0, sizeof(ppu->high_oam));
  }
  ~PpuBox() { ppu_free(ppu); }
  Ppu *operator->() const { return ppu; }
  Ppu *ppu;
};

// Registers and the vram_writes count are left out, so this compares contents only, not whether a
// write took place.
std::vector<uint8_t> Memories(const Ppu *ppu) {
  std::vector<uint8_t> out;
  auto add = [&](const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
  };
  add(ppu->cgram, sizeof(ppu->cgram));
  add(ppu->oam, sizeof(ppu->oam));
  add(ppu->high_oam, sizeof(ppu->high_oam));
  add(ppu->vram, sizeof(ppu->vram));
  return out;
}

// Sprite entries pointing at a tile (any palette, flags ignored).
int EntriesWithTile(const Ppu *ppu, unsigned tile) {
  int n = 0;
  for (int j = 0; j < 128; j++)
    if ((ppu->oam[2 * j] & 0xF000) != 0xE000 && (ppu->oam[2 * j + 1] & 0x1FF) == tile) n++;
  return n;
}

class Drawing : public Unlock {
 protected:
  void SetUp() override {
    Unlock::SetUp();
    // The figure's three tiles: plane 0 set in column 0 of every row.
    for (uint32_t at : {0xC95800u, 0xC96340u, 0xC96360u}) {
      std::vector<uint8_t> tile(32, 0);
      // Byte 2 * r is plane 0 of row r, so 0x80 sets only the leftmost pixel, in colour 1.
      for (int r = 0; r < 8; r++) tile[2 * r] = 0x80;
      cart.Put(at, tile);
    }
    // The grid's palette: table at $C1:2000, entry 0 -> colours at $C1:3000.
    cart.Put(0xC00379, {0x00, 0x20}).Put(0xC0BB57, {1}).Put(0xC12000, {0x00, 0x30});
    for (int k = 1; k <= 8; k++) cart.Put(0xC13004 + 2 * k, {(uint8_t)(0x10 + k), 0x01});
    // Times eight, these are the X 96 and Y 80 from which the grid test builds its positions.
    cart.Put(0xC212DB, {12}).Put(0xC212E5, {10});
  }
  void Run() {
    Unlock::Run();
    // Without this check the tests that expect no drawing would also pass with the unlock refused.
    ASSERT_EQ(SubordinatePatchCount(), 11);
  }
  static void SelectScreen() {
    Ram()[0x1031] = 4;
    // Low, middle and high byte of the 24-bit address 0xC68B48, each in its own array.
    Ram()[0x0C90] = 0x48;
    Ram()[0x0CB8] = 0x8B;
    Ram()[0x0CE0] = 0xC6;
  }
  // Lines 1 and 224 around a check of the drawn frame; the put-back is
  // checked byte for byte.
  template <typename Check>
  void Frame(Ppu *ppu, Check check) {
    const std::vector<uint8_t> before = Memories(ppu);
    SubordinateObserve(ppu, 1, nullptr);
    check();
    SubordinateObserve(ppu, 224, nullptr);
    EXPECT_TRUE(Memories(ppu) == before) << "line 224 puts every word back";
  }
};

TEST_F(Drawing, GridFigureTakesPaletteSevenElseFiveElseNone) {
  Run();
  SelectScreen();
  Ram()[0x62C9 + 9] = 10;  // the tenth cell holds the hidden character
  Ram()[0x62D3 + 9] = 0;
  const struct {
    bool seven_used, five_used;
    int palette;  // -1: not drawn
  } kCases[] = {{false, false, 7}, {false, true, 7}, {true, false, 5}, {true, true, -1}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "7 used " << c.seven_used << ", 5 used " << c.five_used);
    PpuBox ppu;
    // Bits 9 to 11 of the second word are the palette. One visible sprite makes it count as used,
    // since new colours would change that sprite too.
    if (c.seven_used) tqescene::SetSprite(ppu.ppu, 0, 100, 100, 7 << 9, false);
    if (c.five_used) tqescene::SetSprite(ppu.ppu, 1, 120, 100, 5 << 9, false);
    Frame(ppu.ppu, [&] {
      if (c.palette < 0) {
        for (int j = 2; j < 128; j++) EXPECT_EQ(ppu->oam[2 * j], 0xE000) << j;
        return;
      }
      // Block 478 (tiles 478, 479, 494): six entries from 127 down, row by
      // row at y - 1, y + 7, y + 15, the right half mirrored.
      const unsigned tiles[3] = {478, 479, 494};
      for (int row = 0; row < 3; row++)
        for (int half = 0; half < 2; half++) {
          // Row 0 takes entries 127 and 126 at Y 87, row 2 takes 123 and 122 at Y 103. With
          // palette 7 the right half of row 0 is 0x5768 and 0x6FDE: X 104, tile 0x1DE, priority 2
          // and the horizontal flip.
          const int j = 127 - (2 * row + half);
          EXPECT_EQ(ppu->oam[2 * j], (uint16_t)((80 - 1 + 8 * row + 8) << 8 | (96 + 8 * half))) << j;
          EXPECT_EQ(ppu->oam[2 * j + 1], (uint16_t)(tiles[row] | c.palette << 9 | 2 << 12 | half * 0x4000)) << j;
        }
      for (int k = 1; k <= 8; k++) EXPECT_EQ(ppu->cgram[128 + 16 * c.palette + k], 0x110 + k) << k;
      // Column 0 of every figure row holds colour 1: plane 0's top bit.
      const uint32_t at = (3 * 8192u + 4096u + 16 * (478 & 0xFF)) & 0x7FFF;
      // The address is 0x6000 + 0x1000 for the second tile table + 16 * 0xDE = 0x7DE0; plane 0 is
      // the low byte of the word.
      EXPECT_EQ(ppu->vram[at], 0x0080);
    });
  }
}

TEST_F(Drawing, NothingIsDrawnWithLargeSpriteSizesOrAnEmptyFigure) {
  Run();
  SelectScreen();
  Ram()[0x62C9 + 9] = 10;
  {
    PpuBox ppu;
    // The top three bits select the sprite sizes and are 1 here. 0x1F below sets all the other
    // bits and still draws, with tile 478 in two entries, the left half and its mirror.
    ppu->regs.obsel = 0x23;
    Frame(ppu.ppu, [&] { EXPECT_EQ(EntriesWithTile(ppu.ppu, 478), 0); });
    ppu->regs.obsel = 0x1F;
    Frame(ppu.ppu, [&] { EXPECT_EQ(EntriesWithTile(ppu.ppu, 478), 2) << "OBSEL 0x1F still draws"; });
  }
  for (uint32_t at : {0xC95800u, 0xC96340u, 0xC96360u}) cart.Put(at, std::vector<uint8_t>(32, 0));
  Run();
  SelectScreen();
  Ram()[0x62C9 + 9] = 10;
  PpuBox ppu;
  const uint64_t writes = ppu->vram_writes;
  Frame(ppu.ppu, [&] { EXPECT_EQ(EntriesWithTile(ppu.ppu, 478), 0); });
  EXPECT_EQ(ppu->vram_writes, writes) << "an empty figure logs nothing";
}

TEST_F(Drawing, PortraitQuartersPointAtBorrowedBlocksUnlessThePaletteIsShared) {
  Run();
  SelectScreen();
  Ram()[0x625F + 2] = 10;  // seat 2 chose the hidden character
  Ram()[0x62BF + 2] = 6;   // its portrait object
  Ram()[0x6264 + 2] = 3;   // colour 3
  Ram()[0x06DF + 6] = 4;   // palette 4
  Ram()[0x055F + 6] = 60;
  Ram()[0x05BF + 6] = 80;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared palette" : "own palette");
    PpuBox ppu;
    const int kPos[4][2] = {{52, 55}, {68, 55}, {52, 71}, {68, 71}};
    // The quarters lie around the object at (60, 80): X 60 - 8 and 60 + 8, Y 80 - 25 and 80 - 9.
    for (int q = 0; q < 4; q++) tqescene::SetSprite(ppu.ppu, 10 + q, kPos[q][0], kPos[q][1], 4 << 9 | 0x40, true);
    // A sprite outside the portrait would change colour with palette 4, so here the quarters must
    // keep tile 0x40.
    if (shared) tqescene::SetSprite(ppu.ppu, 20, 0, 0, 4 << 9, false);
    Frame(ppu.ppu, [&] {
      for (int q = 0; q < 4; q++) {
        const uint16_t word = ppu->oam[2 * (10 + q) + 1];
        if (shared) {
          EXPECT_EQ(word, 4 << 9 | 0x40);
          continue;
        }
        EXPECT_EQ(word & 0xFE00, 4 << 9) << "the other bits are kept";
        EXPECT_NE(word & 0x1FF, 0x40u) << q;
      }
      if (!shared) {
        EXPECT_EQ(ppu->cgram[128 + 64 + 1], 0x1466);
        EXPECT_EQ(ppu->cgram[128 + 64 + 2], 0x5D87) << "colour 3's palette";
        EXPECT_EQ(ppu->cgram[128 + 64 + 9], 0x3DBF);
      }
    });
  }
}

TEST_F(Drawing, StageFacesShareOneBlockPerKind) {
  Run();
  Ram()[0x1031] = 20;
  Ram()[0x1D1A] = 1;  // kind B: five objects
  // Objects 0 and 1 have the hidden character's face 29, object 3 face 39.
  const struct {
    unsigned slot, face_object, face, x, y;
  } kFaces[] = {{0, 40, 29, 50, 100}, {1, 42, 29, 90, 100}, {3, 44, 39, 130, 100}};
  PpuBox ppu;
  int j = 30;
  for (const auto &f : kFaces) {
    Ram()[0x16C2 + f.slot] = 9;
    Ram()[0x35C5 + f.slot] = (uint8_t)f.face_object;
    Ram()[0x04FF + f.face_object] = 6;
    Ram()[0x079F + f.face_object] = (uint8_t)f.face;
    // X takes two bytes; with objects 40, 42 and 44 the writes do not overlap.
    SetRam16(0x055F + f.face_object, (uint16_t)f.x);
    Ram()[0x05BF + f.face_object] = (uint8_t)f.y;
    // The sprite belongs 17 lines above its object: Y 100 gives 83. The extra sprite after the
    // loop shares the first face's X but is at Y 90, so it must keep its tile.
    tqescene::SetSprite(ppu.ppu, j++, (int)f.x, (int)f.y - 17, 2 << 9 | 0x20, true);
  }
  tqescene::SetSprite(ppu.ppu, j, 50, 90, 2 << 9 | 0x20, true);  // not at a face's place
  Frame(ppu.ppu, [&] {
    const unsigned a = ppu->oam[2 * 30 + 1] & 0x1FF, b = ppu->oam[2 * 31 + 1] & 0x1FF,
                   c = ppu->oam[2 * 32 + 1] & 0x1FF;
    EXPECT_NE(a, 0x20u);
    EXPECT_EQ(a, b) << "two faces 29 share one block";
    EXPECT_NE(c, a);
    EXPECT_NE(c, 0x20u);
    EXPECT_EQ(ppu->oam[2 * j + 1], 2 << 9 | 0x20);
  });
}

}  // namespace
