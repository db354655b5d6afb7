// Pause menu: the input table, the sound routine run on the interpreter,
// the leaving choices' effects and the "PMS1" block's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "game/pause_menu_mod.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "mod_rig.h"

namespace {

using modrig::ModRig;

constexpr char kPause[] = "tessaline.pause.menu";
constexpr uint32_t kB = 0x01, kStart = 0x08, kUp = 0x10, kDown = 0x20;

// The menu bytes of the "PMS1" block.
struct MenuBytes {
  int open, confirm, resume, selection, sound, returning, action, keep;
};

class PauseMenu : public ModRig {
 protected:
  // The game's pause loop bytes; with `run_loop` the frame routine enters the
  // loop with 8-bit registers, and the loop's tail is NOPs up to an RTL at
  // $C5:00C8.
  void Boot(bool run_loop) {
    cart.Put(0xC500B7, {0x64, 0xB1, 0xA0, 0x04});
    cart.Put(0xC50096, {0x22, 0xED, 0x0C, 0xC0});
    if (run_loop) {
      cart.Put(0xC500BB, std::vector<uint8_t>(13, 0xEA));
      cart.Put(0xC500C8, {0x6B});
      cart.Put(tqecart::kPlantFrame, {0xE2, 0x30, 0x5C, 0xB7, 0x00, 0xC5});
    }
    Start({kPause});
  }
  // A paused stage: Normal mode (scene 20) or a battle game.
  void Pause(bool battle) {
    Ram()[0x1D1D] = 1;
    Ram()[0x0AEE] = 1;
    Ram()[0x1031] = battle ? 4 : 20;
    Ram()[0x1D1A] = battle ? 1 : 0;
    harness::RunFrames(1);
  }
  // Presses the buttons for one frame, then releases them for one.
  static void Press(uint32_t pad) {
    harness::RunFrames(1, pad);
    harness::RunFrames(1, 0);
  }
  static MenuBytes Menu() {
    std::vector<uint8_t> snap = modrig::Snapshot();
    const uint8_t *b = snap.data() + modrig::BlockAt(snap, 3) + 4;
    return {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]};
  }
};

TEST_F(PauseMenu, InputTable) {
  struct Case {
    const char *name;
    bool battle;
    std::vector<uint32_t> presses;
    MenuBytes want;  // open, confirm, resume, selection, sound, returning, action, keep
  } cases[] = {
      {"opens on the first choice", false, {}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"B with Start resumes", false, {kB | kStart}, {1, 0, 1, 0, 0, 0, 0, 0}},
      {"Start on resume", false, {kStart}, {1, 0, 1, 0, 0, 0, 0, 0}},
      {"Up with Down (two seats) moves up", true, {kUp | kDown << 12}, {1, 0, 0, 2, 1, 0, 0, 0}},
      {"Down", true, {kDown}, {1, 0, 0, 1, 1, 0, 0, 0}},
      {"force draw acts at once", true, {kDown, kStart}, {1, 0, 0, 1, 4, 0, 1, 0}},
      {"stage select asks first", true, {kDown, kDown, kStart}, {1, 1, 0, 0, 4, 0, 0, 0}},
      {"world map asks first", false, {kDown, kStart}, {1, 1, 0, 0, 4, 0, 0, 0}},
      {"B with Start leaves the confirmation", false, {kDown, kStart, kB | kStart}, {1, 0, 0, 1, 3, 0, 0, 0}},
      {"NO leaves the confirmation", true, {kDown, kDown, kStart, kStart}, {1, 0, 0, 2, 4, 0, 0, 0}},
      {"YES acts on the leaving choice", true, {kDown, kDown, kStart, kDown, kStart}, {1, 0, 0, 2, 4, 0, 1, 0}},
  };
  Boot(false);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Ram()[0x1D1D] = 0;
    harness::RunFrames(1);  // closes the menu
    Pause(c.battle);
    for (uint32_t p : c.presses) Press(p);
    MenuBytes got = Menu();
    EXPECT_EQ(memcmp(&got, &c.want, sizeof(got)), 0)
        << got.open << got.confirm << got.resume << got.selection << got.sound << got.returning << got.action
        << got.keep;
    // The requests no pause loop took are dropped with the mod's reset.
    ASSERT_EQ(Activate({kPause}), "");
  }
}

TEST_F(PauseMenu, NoMenuOutsideAStageOrUnpaused) {
  Boot(false);
  Ram()[0x1D1D] = 1;
  Ram()[0x0AEE] = 0;  // no stage
  Ram()[0x1031] = 20;
  harness::RunFrames(1);
  EXPECT_EQ(Menu().open, 0);
  Ram()[0x0AEE] = 1;
  Ram()[0x1D1E] = 2;  // a transition
  harness::RunFrames(1);
  EXPECT_EQ(Menu().open, 0);
  Ram()[0x1D1E] = 0;
  harness::RunFrames(1);
  EXPECT_EQ(Menu().open, 1);
  Ram()[0x1D1D] = 0;
  harness::RunFrames(1);
  EXPECT_EQ(Menu().open, 0);
}

// The sound routine calls $C0:0CED with $02 and the sound in A and
// goes on with the loop, where the resume request is written into $00B1.
TEST_F(PauseMenu, SoundRoutineAndResume) {
  Boot(true);
  static const uint8_t kRoutine[27] = {0x08, 0x48, 0xDA, 0x5A, 0xA9, 0x00, 0xF0, 0x08, 0xEB, 0xA9, 0x02, 0xEB, 0x22, 0xED,
                                       0x0C, 0xC0, 0x7A, 0xFA, 0x68, 0x28, 0x64, 0xB1, 0xA0, 0x04, 0x4C, 0xBB, 0x00};
  Pause(true);
  const uint8_t jump[4] = {0x5C, 0x80, 0x71, 0xC5};
  EXPECT_TRUE(GameRomMatches(0xC500B7, jump, 4));
  EXPECT_TRUE(GameRomMatches(0xC57180, kRoutine, 27));
  const size_t before = tqecart::StubCalls().size();
  harness::RunFrames(3);
  EXPECT_EQ(tqecart::StubCalls().size(), before) << "no sound, no call";
  harness::RunFrames(1, kDown);
  std::vector<tqecart::StubCall> calls = tqecart::StubCalls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().id, tqecart::kStubC00CED);
  EXPECT_EQ(calls.back().a, 0x0201);
  harness::RunFrames(2);
  EXPECT_EQ(tqecart::StubCalls().size(), before + 1);
  EXPECT_EQ(Ram()[0xB1], 0);
  harness::RunFrames(1, kB);
  EXPECT_EQ(Ram()[0xB1], 1) << "the loop went on to $C5:00C8";

  // Switched off, the image is as it was.
  Activate({});
  const uint8_t loop[4] = {0x64, 0xB1, 0xA0, 0x04};
  EXPECT_TRUE(GameRomMatches(0xC500B7, loop, 4));
  EXPECT_TRUE(GameRomIsFree(0xC57180, 27));
}

TEST_F(PauseMenu, ForceDrawAndStageSelect) {
  Boot(true);
  Pause(true);
  Press(kDown);
  harness::RunFrames(1, kStart);  // force draw
  for (int s = 0; s < 5; s++) {
    EXPECT_EQ(Ram()[0x15A2 + s] & 0x80, 0x80);
  }
  EXPECT_EQ(Ram()[0xB1], 1);
  harness::RunFrames(1);
  Ram()[0x1D1D] = 0;
  harness::RunFrames(1);
  Pause(true);
  Press(kDown);
  Press(kDown);
  Press(kStart);
  EXPECT_EQ(Ram()[0x1031], 4) << "asks first";
  EXPECT_EQ(Ram()[0x35B2], 0);
  Press(kDown);
  harness::RunFrames(1, kStart);  // YES
  EXPECT_EQ(Ram()[0x35B2], 1);
  EXPECT_EQ(Ram()[0x1D1D], 0);
  EXPECT_EQ(Ram()[0x1D1E] & 4, 4);
}

// The panel in BG3: glyphs in free tile numbers, the border and labels in
// the tilemap, and every word and register back at line 224.
TEST_F(PauseMenu, PanelIsTakenOutAtLine224) {
  Boot(false);
  PpuRegs &r = g_ppu->regs;
  r.bgmode = 1;
  r.bg34nba = 0x05;
  r.obsel = 0x03;
  r.bgsc[2] = (uint8_t)((0x4000 / 1024) << 2);
  r.tm = 0x13;
  r.tmw = 0x04;
  // The tilemap uses tiles 256 and 290: the 41 glyphs go after 290.
  g_ppu->vram[0x4000] = 256;
  g_ppu->vram[0x4001] = 290;
  g_ppu->vram[0x4002] = 0x200 | 300;  // bit 9: not counted
  Pause(false);
  ASSERT_EQ(Menu().open, 1);
  const std::vector<uint16_t> vram(g_ppu->vram, g_ppu->vram + 0x8000);
  const PpuRegs regs = g_ppu->regs;
  harness::RunFrames(1);
  EXPECT_TRUE(std::equal(vram.begin(), vram.end(), g_ppu->vram)) << "VRAM back after the frame";
  EXPECT_EQ(memcmp(&regs, &g_ppu->regs, sizeof(regs)), 0);

  PauseMenuObserve(g_ppu, 1, nullptr);
  const uint16_t first = 291;
  EXPECT_EQ(g_ppu->regs.tm, 0x17);
  EXPECT_EQ(g_ppu->regs.tmw, 0x00);
  EXPECT_EQ(g_ppu->vram[0x4000 + 17 * 32 + 8], 0x2000 + first + ('R' - 'A' + 1)) << "RESUME at row 17";
  EXPECT_EQ(g_ppu->vram[0x4000 + 10 * 32 + 3], 0x3800 + first + 31) << "top-left corner";
  EXPECT_EQ(g_ppu->vram[0x4000 + 17 * 32 + 5], 0x2000 + first + 27) << "cursor";
  EXPECT_EQ(g_ppu->vram[0x5000 + 8 * (first + 1)], (0x0E << 2) * 0x101) << "A's first row, colour 3";
  // Blended: the panel darkens the rest inside colour window 1.
  PauseMenuObserve(g_ppu, 80, nullptr);
  EXPECT_EQ(g_ppu->regs.cgadsub, 0x7B);
  EXPECT_EQ(g_ppu->regs.wh[0], 24);
  PauseMenuObserve(g_ppu, 8 * 22 + 8, nullptr);
  EXPECT_EQ(g_ppu->regs.cgadsub, regs.cgadsub);
  PauseMenuObserve(g_ppu, 224, nullptr);
  EXPECT_TRUE(std::equal(vram.begin(), vram.end(), g_ppu->vram));
  EXPECT_EQ(memcmp(&regs, &g_ppu->regs, sizeof(regs)), 0);
}

TEST_F(PauseMenu, BlockChecks) {
  Boot(false);
  Pause(false);
  Press(kDown);
  std::vector<uint8_t> snap = modrig::Snapshot();
  const size_t at = modrig::BlockAt(snap, 3) + 4;
  ASSERT_EQ(memcmp(snap.data() + at - 4, "PMS1", 4), 0);
  EXPECT_TRUE(modrig::Load(snap));
  EXPECT_EQ(Menu().selection, 1);
  struct Case {
    const char *name;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"open 2", 0, 2},        {"confirm without open", 1, 1}, {"selection 3", 3, 3},
      {"sound 5", 4, 5},       {"keep 2", 7, 2},               {"character 10", 18, 10},
      {"palette $80", 23, 0x80},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bad = snap;
    if (c.offset == 1) bad[at] = 0;
    bad[at + c.offset] = c.value;
    EXPECT_FALSE(modrig::Load(bad)) << c.name;
  }
  std::vector<uint8_t> confirm = snap;
  confirm[at + 1] = 1;
  confirm[at + 3] = 2;
  EXPECT_FALSE(modrig::Load(confirm)) << "selection 2 in the confirmation";
  confirm[at + 3] = 1;
  EXPECT_TRUE(modrig::Load(confirm));
}

}  // namespace
