// HUD faces in Normal mode on the fixture cartridge: when the patches go in
// and out, the blocks it writes (run on the interpreter against the
// cartridge's stubs), the allocator's release, suspension, and the status
// bar rewritten only while a frame is drawn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "game/normal_hud_mod.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/interp_bridge.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "support/test_paths.h"
#include "support/testdata.h"

namespace {

// Each test builds the fixture cartridge, starts the plugin on it, pokes game state straight into
// g_ram and runs a frame or more so that the plugin reacts to what it finds there. Results are
// read in three ways: the bytes now mapped as ROM, the stub calls logged when a patched routine is
// run on its own, and the drawn picture. State must be poked before the frame that should see it,
// and a frame must run before patches are checked. The last test instead reads a real image from
// disk and needs no emulation.
constexpr char kHud[] = "tessaline.normal.hud-faces";

// Reads through the mapped ROM one byte at a time, so it returns the patched bytes while patches
// are in, not the cartridge as first built.
std::vector<uint8_t> RomBytes(uint32_t a, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = *SnesRomPtr(a + (uint32_t)i);
  return out;
}

// The status-bar screen: mode 1, BG1 map $3000 (64 by 64, scrolled to its
// last quarter), BG2 map $3A00, BG3 map $4800 and characters $5000, sprites
// at name base 3, BG1 and BG3 shown, five colours.
const std::vector<uint8_t> kStatusBarInit = {
    0xE2, 0x20, 0xA9, 0x80, 0x8D, 0x00, 0x21, 0xA9, 0x01, 0x8D, 0x05, 0x21, 0xA9, 0x33, 0x8D, 0x07, 0x21,
    0xA9, 0x3A, 0x8D, 0x08, 0x21, 0xA9, 0x48, 0x8D, 0x09, 0x21, 0x9C, 0x0B, 0x21, 0xA9, 0x05, 0x8D, 0x0C,
    0x21, 0xA9, 0x03, 0x8D, 0x01, 0x21, 0x9C, 0x0D, 0x21, 0xA9, 0x01, 0x8D, 0x0D, 0x21, 0xA9, 0xFF, 0x8D,
    0x0E, 0x21, 0x9C, 0x0E, 0x21, 0xA9, 0xFF, 0x8D, 0x12, 0x21, 0xA9, 0x03, 0x8D, 0x12, 0x21, 0xA9, 0x05,
    0x8D, 0x2C, 0x21, 0x9C, 0x21, 0x21,
    // colours 0..4: black, white, red, green, blue
    0x9C, 0x22, 0x21, 0x9C, 0x22, 0x21, 0xA9, 0xFF, 0x8D, 0x22, 0x21, 0xA9, 0x7F, 0x8D, 0x22, 0x21, 0xA9,
    0x1F, 0x8D, 0x22, 0x21, 0x9C, 0x22, 0x21, 0xA9, 0xE0, 0x8D, 0x22, 0x21, 0xA9, 0x03, 0x8D, 0x22, 0x21,
    0x9C, 0x22, 0x21, 0xA9, 0x7C, 0x8D, 0x22, 0x21, 0xA9, 0x0F, 0x8D, 0x00, 0x21, 0x6B};

class Hud : public modrig::ModRig {
 protected:
  // The screen code must be in the cartridge before Begin starts it.
  void SetUp() override { cart.Put(tqecart::kPlantInit, kStatusBarInit); }
  void Begin(const std::vector<std::string> &plugins = {kHud}) {
    Start(plugins);
    harness::RunFrames(1);
  }
  // Both players have a face object (slots $10 and $12) in stage 20.
  static void Faces() {
    // Slots are two apart, so player 1 uses $04B0, $050F and $07AF, and player 2 uses $04B2, $0511
    // and $07B1. The $35C5, $17FA, $15A2 and $16C2 tables are indexed by player instead.
    g_ram[0x1031] = 20;
    for (int x = 0; x < 2; x++) {
      const int slot = 0x10 + 2 * x;
      g_ram[0x35C5 + x] = (uint8_t)slot;
      g_ram[0x04A0 + slot] = 0xF0;
      g_ram[0x04FF + slot] = 6;
      g_ram[0x17FA + x] = (uint8_t)(0x20 + 2 * x);
      g_ram[0x15A2 + x] = 0;
      g_ram[0x16C2 + x] = (uint8_t)(3 + x);
      g_ram[0x079F + slot] = (uint8_t)(0x43 + x);  // the table's frames
    }
  }
  // One site stands for the whole set. The four bytes are a JSL with its operand low byte first,
  // so they call $C57200, the start of the free space.
  bool Installed() { return RomBytes(0xC505F1, 4) == std::vector<uint8_t>{0x22, 0x00, 0x72, 0xC5}; }
  // Compares the whole image by file offset, so a single patch byte left anywhere, even in the
  // free space, makes it false.
  bool AsBuilt() {
    for (uint32_t off = 0; off < cart.bytes().size(); off++)
      if (SnesRomImageByte(off) != cart.bytes()[off]) return false;
    return true;
  }
  // Runs one routine from pc with chosen registers and returns the stubs it reached. The CPU is
  // restored afterwards but g_ram is not, so callers can check what the routine wrote and must
  // undo what later steps should not see.
  static std::vector<tqecart::StubCall> Run(uint32_t pc, uint16_t a, bool eight_bit = true, bool native = true) {
    CpuState saved = g_cpu;
    // The ring count is two bytes; without clearing both, calls from earlier frames or runs would
    // be returned as well.
    g_ram[tqecart::kRingCount] = g_ram[tqecart::kRingCount + 1] = 0;
    g_cpu.A = a;
    g_cpu.X = g_cpu.Y = 0;
    g_cpu.e = native ? 0 : 1;
    // Emulation mode forces 8-bit registers, so native = false overrides eight_bit. P then repeats
    // the same two width bits, and the stack moves to page one.
    g_cpu.m = g_cpu.x = eight_bit || !native;
    g_cpu.P = g_cpu.m ? 0x30 : 0;
    g_cpu.D = 0;
    g_cpu.DB = 0;
    g_cpu.S = native ? 0x1F00 : 0x01F0;
    interp_bridge_run(&g_cpu, pc);
    g_cpu = saved;
    return tqecart::StubCalls();
  }
  // Keeping the ids alone lets one comparison check both the number of calls and their order.
  static std::vector<int> Ids(const std::vector<tqecart::StubCall> &calls) {
    std::vector<int> ids;
    for (const auto &c : calls) ids.push_back(c.id);
    return ids;
  }
};

TEST_F(Hud, PatchesOnlyInNormalStagesAndTakesThemOut) {
  Begin({});
  g_ram[0x1031] = 20;
  harness::RunFrames(1);
  EXPECT_TRUE(AsBuilt()) << "off";
  ASSERT_EQ(Activate({kHud}), "");
  g_ram[0x1031] = 2;
  harness::RunFrames(1);
  EXPECT_TRUE(AsBuilt()) << "not a stage";
  g_ram[0x1031] = 20;
  harness::RunFrames(1);
  ASSERT_TRUE(Installed());
  // Two NOPs replace a BEQ, so execution falls through whatever the zero flag says.
  EXPECT_EQ(RomBytes(0xC5126B, 2), (std::vector<uint8_t>{0xEA, 0xEA}));
  // The JSL to $C57280 takes four bytes and a NOP fills the fifth, because the two instructions
  // replaced are five bytes long together.
  EXPECT_EQ(RomBytes(0xC436FF, 5), (std::vector<uint8_t>{0x22, 0x80, 0x72, 0xC5, 0xEA}));
  EXPECT_EQ(RomBytes(0xC42B33, 4), (std::vector<uint8_t>{0x22, 0xA0, 0x72, 0xC5}));
  // A JSR stays in its bank, so this three-byte call reaches $C572B0.
  EXPECT_EQ(RomBytes(0xC50608, 3), (std::vector<uint8_t>{0x20, 0xB0, 0x72}));
  EXPECT_EQ(RomBytes(0xC57360, 2), (std::vector<uint8_t>{0xFA, 0xDA}));
  g_ram[0x1D1A] = 1;  // a battle game
  harness::RunFrames(1);
  EXPECT_TRUE(AsBuilt());
  g_ram[0x1D1A] = 0;
  g_ram[0x1031] = 8;
  harness::RunFrames(1);
  EXPECT_TRUE(Installed()) << "scene 8 is a stage";
  // No frame runs between this and the check: turning the plugin off must restore the ROM at once.
  ASSERT_EQ(Activate({}), "");
  EXPECT_TRUE(AsBuilt()) << "the plugin reset";
}

// Each case alters one byte of the cartridge. $C5743F is the last of the $240 free bytes from
// $C57200, so the far end of that range is covered too.
TEST_F(Hud, AnyDifferentByteKeepsThePatchesOut) {
  const struct {
    uint32_t at;
    uint8_t value;
  } cases[] = {{0xC5126C, 0x53}, {0xC436FF, 0xAE}, {0xC0193D, 0x01}, {0xC57350, 0x00}, {0xC5743F, 0xEA}};
  for (const auto &c : cases) {
    tqecart::TqeCart changed;
    changed.Put(c.at, {c.value});
    // Replacing the cartridge also gives AsBuilt the altered bytes to compare with, so it passes
    // only if nothing was written over them.
    cart = changed;
    Begin();
    g_ram[0x1031] = 20;
    // One frame in a stage is enough to patch a matching cartridge; the second would show a late
    // install.
    harness::RunFrames(2);
    EXPECT_TRUE(AsBuilt()) << std::hex << c.at;
    Activate({});
  }
}

TEST_F(Hud, RefreshBlockCallsTheGameOnlyForPlayersOneAndTwo) {
  Begin();
  g_ram[0x1031] = 20;
  harness::RunFrames(1);
  ASSERT_TRUE(Installed());
  for (uint16_t a = 0; a < 5; a++) {
    const std::vector<tqecart::StubCall> calls = Run(0xC572A0, a);
    if (a < 2) {
      ASSERT_EQ(Ids(calls), (std::vector<int>{tqecart::kStubC51307})) << a;
      // With 8-bit registers only the low byte of A is the argument.
      EXPECT_EQ(calls[0].a & 0xFF, a);
    } else {
      EXPECT_TRUE(calls.empty()) << a;
    }
  }
  // The defeat block: players 1 and 2 of a Normal game only.
  const struct {
    uint8_t actor, battle;
    bool calls;
  } defeats[] = {{0, 0, true}, {1, 0, true}, {2, 0, false}, {0, 1, false}};
  for (const auto &d : defeats) {
    g_ram[0x008D] = d.actor;
    g_ram[0x1D1A] = d.battle;
    // A enters as $33 and must be 2 at the stub, which shows that the block loads its own
    // argument.
    const std::vector<tqecart::StubCall> calls = Run(0xC57280, 0x33);
    if (d.calls) {
      ASSERT_EQ(Ids(calls), (std::vector<int>{tqecart::kStubC512DD}));
      EXPECT_EQ(calls[0].a & 0xFF, 2);
    } else {
      EXPECT_TRUE(calls.empty()) << int(d.actor) << " " << int(d.battle);
    }
  }
  g_ram[0x1D1A] = 0;
}

TEST_F(Hud, AFaceFrameThatDiffersGetsOneRefresh) {
  Begin();
  Faces();
  harness::RunFrames(2);
  EXPECT_EQ(g_ram[0x35CA], 0);
  EXPECT_EQ(g_ram[0x35CB], 0);
  // Player 2's frame goes from $44 to $49 while player 1 keeps $43, so only the second counter may
  // move.
  g_ram[0x079F + 0x12] = 0x49;
  harness::RunFrames(1);
  EXPECT_EQ(g_ram[0x35CA], 0);
  EXPECT_EQ(g_ram[0x35CB], 1);
}

TEST_F(Hud, TheAllocatorReleasesTheFacesOnlyWhenItCan) {
  const struct {
    const char *name;
    bool faces, eight_bit, native;
    uint8_t mark;
    bool redirected;
  } cases[] = {
      {"face, 8-bit, native", true, true, true, 0, true},
      {"no face", false, true, true, 0, false},
      {"16-bit registers", true, false, true, 0, false},
      {"allocator marked 100", true, true, true, 100, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Begin();
    Faces();
    harness::RunFrames(1);
    ASSERT_TRUE(Installed());
    // $FF marks a player without a face. It is set after the install, so the patched allocator
    // itself has to notice it.
    if (!c.faces) g_ram[0x35C5] = g_ram[0x35C6] = 0xFF;
    g_ram[0x0ADF] = c.mark;
    const std::vector<tqecart::StubCall> calls = Run(0xC0193A, 0, c.eight_bit, c.native);
    if (c.redirected) {
      // One call for each face, then a third to $C018FC. The first call gets slot $10, player 1's.
      EXPECT_EQ(Ids(calls), (std::vector<int>{tqecart::kStubC01342, tqecart::kStubC01342, tqecart::kStubC018FC}));
      EXPECT_EQ(calls[0].a & 0xFF, 0x10);
      EXPECT_EQ(g_ram[0x35C5], 0xFF);
    } else {
      // $C0193E is where the unpatched branch at $C0193A lands: two bytes of instruction plus an
      // offset of 2.
      EXPECT_EQ(Ids(calls), (std::vector<int>{tqecart::kStubC0193E}));
    }
    g_ram[0x0ADF] = 0;
    Activate({});
  }
}

TEST_F(Hud, ASuspensionHoldsForTheSameStageOnly) {
  Begin();
  Faces();
  harness::RunFrames(1);
  // This failed release is what asks for the suspension; the frames below carry it out in steps.
  Run(0xC0193A, 0, false);  // runs out with 16-bit registers: no release yet
  harness::RunFrames(1);
  // The operand at $C50608 changes from $72B0 to $7300 while the other patches stay in.
  EXPECT_EQ(RomBytes(0xC50608, 3), (std::vector<uint8_t>{0x20, 0x00, 0x73})) << "the release call";
  harness::RunFrames(1);
  EXPECT_TRUE(Installed()) << "waits while a face is shown";
  g_ram[0x35C5] = g_ram[0x35C6] = 0xFF;
  harness::RunFrames(1);
  EXPECT_TRUE(AsBuilt()) << "suspended";
  // Further frames in stage 20 must not patch again; only the new stage number below ends the
  // suspension.
  harness::RunFrames(3);
  EXPECT_TRUE(AsBuilt()) << "the same stage";
  g_ram[0x1031] = 21;
  harness::RunFrames(1);
  EXPECT_TRUE(Installed()) << "the next stage";
}

// ---- The status bar

class HudStatusBar : public Hud {
 protected:
  // Status blocks on BG3 (rows 0 and 1, columns 3..12 and 21..30, some
  // flipped) and the two fixed heads on BG1.
  static void Draw() {
    uint16_t *vram = g_ppu->vram;
    // Tile and row both enter the pattern, so a misplaced or wrongly flipped tile alters the
    // picture. Tile 1 starts with $0D25: 37 in the low plane and 13 in the high one.
    for (int t = 1; t <= 40; t++)
      for (int r = 0; r < 8; r++)
        vram[0x5000 + 8 * t + r] = (uint16_t)(((t * 37 + r * 11) & 0xFF) | ((t * 13 + r * 29) & 0xFF) << 8);
    for (int row = 0; row < 2; row++)
      for (int i = 0; i < 10; i++) {
        const uint16_t flip = i == 2 ? 0x4000 : i == 5 ? 0x8000 : 0;
        // Row 0 takes tiles 1 to 10 on the left and 21 to 30 on the right, row 1 takes 11 to 20
        // and 31 to 40, so each of the 40 tiles appears once. $4000 flips horizontally and $8000
        // vertically.
        vram[0x4800 + 32 * row + 3 + i] = (uint16_t)(0x2000 | flip | (1 + 10 * row + i));
        vram[0x4800 + 32 * row + 21 + i] = (uint16_t)(0x2000 | flip | (21 + 10 * row + i));
      }
    for (int x = 0; x < 2; x++) {
      const int b = x ? 0xF4 : 0xEE;
      const uint16_t head = x ? 0x3C14 : 0x3C03;
      for (int i = 0; i < 6; i++) {
        // Each head is two tiles wide and three high; i = 5 lands two rows down and one column
        // right, at head + $41.
        vram[head + 0x20 * (i / 2) + i % 2] = (uint16_t)(0x2000 + b + i);
        for (int r = 0; r < 8; r++) {
          vram[16 * (b + i) + r] = r % 2 ? 0xFF00 : 0x00FF;  // colours 2 and 1
          // The upper two planes are cleared so that the pixels stay within colours 1 and 2.
          vram[16 * (b + i) + 8 + r] = 0;
        }
      }
    }
    // Writing the array directly bypasses the PPU's own write path, so the count is raised by
    // hand.
    g_ppu->vram_writes++;
  }
};

TEST_F(HudStatusBar, FacesChangeOnlyTheDrawnFrame) {
  Begin();
  Faces();
  g_ram[0x15A2 + 1] = 0x80;  // player 2 is out of play
  Draw();
  harness::RunFrames(1);
  // Taken between frames and compared after another drawn one, so tiles changed for drawing must
  // have been put back by then.
  const std::vector<uint16_t> before(g_ppu->vram, g_ppu->vram + 0x8000);
  harness::RunFrames(1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), g_ppu->vram)) << "after line 224 VRAM is the game's";
  std::vector<uint32_t> frame = harness::Frame();
  // Alpha is forced to opaque so that only colour can differ from the stored picture.
  for (uint32_t &p : frame) p |= 0xFF000000u;
  const std::string golden = std::string(test_paths::kGameGoldenDir) + "/hud_faces_status_bar.png";
  EXPECT_EQ(testdata::PngDifference(frame.data(), harness::FrameWidth(), harness::kHeight, golden), "");

  // Off, the game's own status bar is drawn.
  ASSERT_EQ(Activate({}), "");
  harness::RunFrames(1);
  std::vector<uint32_t> plain = harness::Frame();
  for (uint32_t &p : plain) p |= 0xFF000000u;
  // Guards the golden itself: it must show something the plain status bar does not.
  EXPECT_NE(testdata::PngDifference(plain.data(), harness::FrameWidth(), harness::kHeight, golden), "");
}

}  // namespace

namespace {

// The opt-in tier: the player's own image holds every byte the two mods
// check before they patch.
TEST(CoopAndHudOnThePlayersImage, TheCheckedBytesAreThere) {
  const char *path = getenv("TQE_GAME_ROM");
  if (!path || !*path) GTEST_SKIP() << "TQE_GAME_ROM names no image of the game";
  const std::vector<uint8_t> image = testdata::ReadFile(path);
  // This must stop the test on a wrong size, since the reads below do no bounds check of their
  // own.
  ASSERT_EQ(image.size(), 0x400000u) << path;
  auto at = [&](uint32_t adr24, std::vector<uint8_t> want) {
    // Banks $C0 to $FF map straight onto the 4 MB image, so $C505F1 becomes offset $0505F1.
    return std::vector<uint8_t>(image.begin() + (adr24 & 0x3FFFFF), image.begin() + (adr24 & 0x3FFFFF) + want.size()) ==
           want;
  };
  EXPECT_TRUE(at(0xC00303, {0xA9, 0xFF}));
  EXPECT_TRUE(at(0xC437B0, {0x48}));
  EXPECT_TRUE(at(0xC437CC, {0x60}));
  EXPECT_TRUE(at(0xC505F1, {0x22, 0x86, 0x0C, 0xC5}));
  EXPECT_TRUE(at(0xC5126B, {0xF0, 0x52}));
  EXPECT_TRUE(at(0xC436FF, {0xAD, 0x1A, 0x1D, 0x89, 0x01}));
  EXPECT_TRUE(at(0xC42B33, {0x22, 0x07, 0x13, 0xC5}));
  EXPECT_TRUE(at(0xC50608, {0x20, 0xCD, 0x06}));
  EXPECT_TRUE(at(0xC0193A, {0x80, 0x02, 0x80, 0x00}));
  EXPECT_TRUE(at(0xC51319, {0xBF}));
  EXPECT_TRUE(at(0xC57200, std::vector<uint8_t>(0x240, 0xFF))) << "free space";
}

}  // namespace
