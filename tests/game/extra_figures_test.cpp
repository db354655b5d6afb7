// Extra characters on scene fixtures: the select screen's portraits and grid
// figures, in-play poses after the base character's sprites, roster id 19's
// death, the pose log, and the line protocol putting every word back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "game/extra_characters_mod.h"
#include "game/vrn_rom.h"
#include "host/host_test_env.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "snes/ppu.h"
#include "support/extra_cart.h"
#include "support/tqe_scenes.h"
#include "support/vrn_image.h"

namespace {

using modrig::ModRig;

constexpr char kExtras[] = "tessaline.extra-characters.characters";
constexpr char kRuskel[] = "tessaline.ruskel-kings.characters";

// Packs palette, sprite and video memory into one byte string for comparison. The palette comes
// first, so colour i is at bytes 2 * i and 2 * i + 1, which one test below relies on.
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

class ExtraFigures : public ModRig {
 protected:
  void SetUp() override {
    VrnRomForgetForTests();
    extracart::Plant(cart);
    // Character 0's mount pose table at $C0:FE00: pose 3 shows record 2,
    // whose sheet lies at $EA:0000 with patterned tiles 0, 1, 16 and 17.
    cart.Put(0xC0C415, {0x00, 0xFE});
    // Table entries are two bytes, so pose 3 is at 0xFE00 + 6. Record 2 is 16 bytes into its
    // table, eight bytes to a record.
    cart.Put(0xC0FE06, {2});
    cart.Put(0xC5E229 + 16, {0x00, 0x00, 0xEA});
    for (unsigned t : {0u, 1u, 16u, 17u}) cart.Put(0xEA0000 + 32 * t, std::vector<uint8_t>(32, (uint8_t)(0xF0 | t)));
    vrn_ = vrnimage::Image();
    VrnRomForTests(vrn_.data());
    Start({kExtras, kRuskel});
    harness::RunFrames(1);
    ASSERT_TRUE(ExtraCharactersInstalled());
    ppu_ = ppu_init();
    tqescene::Blank(ppu_);
    // The high byte of a sprite's first word is its y and the low byte its x. At y 224 a sprite is
    // below the visible lines, which marks the entry as free.
    for (int j = 0; j < 128; j++) ppu_->oam[2 * j] = 0xE000;
    memset(ppu_->high_oam, 0, sizeof(ppu_->high_oam));
    // No colour is 0, so a palette that gets overwritten or cleared differs from what was there.
    for (int i = 0; i < 256; i++) ppu_->cgram[i] = (uint16_t)(0x0421 * (i % 31) + 1);
  }
  void TearDown() override {
    ppu_free(ppu_);
    ModRig::TearDown();
    VrnRomForgetForTests();
  }
  void Line(int line) { ExtraCharactersObserve(ppu_, line, nullptr); }
  void WholeFrame() {
    for (int line = 1; line <= 224; line++) Line(line);
  }

  // The character-select screen with the seat's portrait object and its four
  // 16 by 16 sprites (entries first..first + 3) at the object's place.
  void SelectScreen() {
    // Mode 4 and the three object bytes together make up the select screen; one test below changes
    // a single one of them and nothing is drawn. The five roster bytes are cleared so that only
    // seats set by Portrait take part.
    Ram()[0x1031] = 4;
    Ram()[0x0C90] = 0x48;
    Ram()[0x0CB8] = 0x8B;
    Ram()[0x0CE0] = 0xC6;
    memset(Ram() + 0x625F, 0, 5);
  }
  // The sprites must lie where the object's position puts them, or they are not taken for the
  // portrait: a 2 by 2 block starting 8 left of and 25 above the object. For x 60 that is columns
  // 52 and 68, rows 75 and 91.
  void Portrait(int seat, uint8_t roster, uint8_t object, uint8_t palette, int x, int first) {
    Ram()[0x625F + seat] = roster;
    Ram()[0x62BF + seat] = object;
    Ram()[0x06DF + object] = palette;
    Ram()[0x055F + object] = (uint8_t)x;
    Ram()[0x05BF + object] = 100;
    for (int q = 0; q < 4; q++)
      tqescene::SetSprite(ppu_, first + q, x - 8 + 16 * (q % 2), 75 + 16 * (q / 2), (uint16_t)(palette << 9 | 0x40),
                          true);
  }
  // The second word of a sprite entry: tile number in the low nine bits, palette in bits 9 to 11,
  // priority and flips above. Palette 3 with tile 0x40 is 0x0640.
  uint16_t Word1(int j) const { return ppu_->oam[2 * j + 1]; }

  // A stage with seat 0 playing roster id `roster` as object 0x10, its one
  // 16 by 16 sprite (the fixture's frame) in entry 0 with palette 5.
  void InPlay(uint8_t roster, uint8_t pose, uint8_t phase, bool native) {
    Ram()[0x1031] = 20;
    Ram()[0x0CE0] = 0;
    Ram()[0x1F828] = roster;
    Ram()[0x1F82D] = 0;
    const unsigned o = 0x10;
    Ram()[0x17FA] = o;
    Ram()[0x16C2] = 0;
    Ram()[0x1782] = 0;
    Ram()[0x15A2] = 0;
    Ram()[0x16AA] = 0;
    Ram()[0x06DF + o] = 5;
    Ram()[0x055F + o] = 120;
    Ram()[0x05BF + o] = 140;
    Ram()[0x079F + o] = pose;
    Ram()[0x07FF + o] = phase;
    // The object's frame pointer, low 16 bits and bank in separate tables. The drawing compares
    // sprites with this frame, so it has to agree with the sprite set below.
    SetRam16(0x2EEA + o, (uint16_t)extracart::kDescriptor);
    SetRam16(0x2F4A + o, (uint16_t)(extracart::kDescriptor >> 16));
    for (int s = 1; s < 5; s++) Ram()[0x1F828 + s] = 0;
    // The fixture's frame starts 8 left of and 16 above its object, so the object at (120, 140)
    // has its sprite at (112, 124). Without it the entry is parked off screen, as when the game
    // draws nothing for the object.
    if (native)
      tqescene::SetSprite(ppu_, 0, 112, 124, 5 << 9 | 0x20, true);
    else
      ppu_->oam[0] = 0xE000;
  }

  std::vector<uint8_t> vrn_;
  Ppu *ppu_ = nullptr;
};

TEST_F(ExtraFigures, PortraitsShareBlocksPerKeyAndKeepSharedPalettes) {
  SelectScreen();
  Portrait(0, 11, 0x20, 3, 60, 10);
  Portrait(1, 11, 0x22, 2, 120, 14);
  Portrait(2, 12, 0x24, 4, 180, 18);
  // A palette can be replaced only if no sprite outside the portrait uses it. This small sprite is
  // enough to keep seat 2's portrait as it is.
  tqescene::SetSprite(ppu_, 40, 10, 10, 4 << 9, false);  // palette 4 has another user
  const std::vector<uint8_t> before = Memories(ppu_);
  Line(1);
  EXPECT_TRUE(ExtraDrawn());
  for (int q = 0; q < 4; q++) {
    EXPECT_NE(Word1(10 + q) & 0x1FF, 0x40) << q;
    EXPECT_EQ(Word1(10 + q) & 0xFE00, 3 << 9) << "the palette stays";
    EXPECT_EQ(Word1(14 + q) & 0x1FF, Word1(10 + q) & 0x1FF) << "one set of four blocks per key";
    EXPECT_EQ(Word1(18 + q), 4 << 9 | 0x40) << "a shared palette keeps the base portrait";
  }
  // Colour 1 of sprite palette 3, entry 128 + 48 + 1 = 177. The old value is put together from its
  // two bytes in the copy, low byte first.
  EXPECT_NE(ppu_->cgram[128 + 3 * 16 + 1], before[2 * (128 + 3 * 16 + 1)] | before[2 * (128 + 3 * 16 + 1) + 1] << 8);
  for (int line = 2; line <= 224; line++) Line(line);
  EXPECT_FALSE(ExtraDrawn());
  EXPECT_EQ(Memories(ppu_), before);
}

TEST_F(ExtraFigures, GridRowsLoadTheirPalettesAtTheirTopLine) {
  SelectScreen();
  // Row 0's figures (ids 11 and 19) start at line 104; a sprite of palette
  // 7 reaches line 107, so the row takes 6 and 5, loaded at line 104.
  tqescene::SetSprite(ppu_, 0, 200, 100, 7 << 9, false);
  // Colour 1 of sprite palette 6: the sprite palettes start at 128, and 6 * 16 is 96.
  const uint16_t before6 = ppu_->cgram[128 + 96 + 1];
  Line(1);
  ASSERT_TRUE(ExtraDrawn());
  std::vector<int> palettes;
  // Collects the visible sprites with y 90 to 119, the band of the top row. The loop starts at 1
  // to leave out the palette 7 sprite placed above.
  for (int j = 1; j < 128; j++)
    if ((ppu_->oam[2 * j] >> 8) < 0xE0 && (ppu_->oam[2 * j] >> 8) >= 90 && (ppu_->oam[2 * j] >> 8) < 120)
      palettes.push_back(Word1(j) >> 9 & 7);
  // Without a sprite in the list the loop below would pass without checking anything.
  ASSERT_FALSE(palettes.empty());
  for (int p : palettes) EXPECT_TRUE(p == 6 || p == 5) << p;
  EXPECT_EQ(ppu_->cgram[128 + 96 + 1], before6) << "not before its line";
  for (int line = 2; line < 104; line++) Line(line);
  EXPECT_EQ(ppu_->cgram[128 + 96 + 1], before6);
  // Loading the colours only when the row begins leaves the palette to sprites higher on the
  // screen until then.
  Line(104);
  EXPECT_NE(ppu_->cgram[128 + 96 + 1], before6);
  for (int line = 105; line <= 224; line++) Line(line);
  EXPECT_EQ(ppu_->cgram[128 + 96 + 1], before6);
}

TEST_F(ExtraFigures, EveryWordComesBackOverRandomContent) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    // Fixed seeds make a failing run repeatable.
    std::mt19937 rng(seed);
    for (uint16_t &w : ppu_->vram) w = (uint16_t)rng();
    for (uint16_t &w : ppu_->cgram) w = (uint16_t)(rng() & 0x7FFF);
    for (int j = 0; j < 128; j++) {
      ppu_->oam[2 * j] = (uint16_t)rng();
      // The palette bits are cleared and only palette 0 or 1 is put in, so palettes 2 and 3 stay
      // free for the two portraits. Otherwise random sprites would share them and the portraits
      // would be left alone.
      ppu_->oam[2 * j + 1] = (uint16_t)((rng() & ~0x0E00u) | (rng() & 1) << 9);
    }
    for (uint8_t &b : ppu_->high_oam) b = (uint8_t)rng();
    ppu_->regs.hofs[0] = (uint16_t)(rng() & 15);
    SelectScreen();
    Portrait(0, 11, 0x20, 3, 60, 10);
    Portrait(1, 14, 0x22, 2, 120, 14);
    // Taken after the portraits are placed, because their sprites are part of what must come back.
    const std::vector<uint8_t> before = Memories(ppu_);
    const uint32_t vram_writes = ppu_->vram_writes, oam_writes = ppu_->oam_writes;
    Line(1);
    EXPECT_TRUE(ExtraDrawn()) << seed;
    EXPECT_NE(Memories(ppu_), before) << seed;
    for (int line = 2; line <= 224; line++) Line(line);
    EXPECT_EQ(Memories(ppu_), before) << seed;
    // The counter goes up once per batch of changes, not per word, so a frame that borrows and
    // returns adds exactly two.
    EXPECT_EQ(ppu_->vram_writes, vram_writes + 2) << "one change at line 1, one at line 224";
    EXPECT_EQ(ppu_->oam_writes - oam_writes >= 2, true);
  }
}

TEST_F(ExtraFigures, NothingComposedLeavesTheFrameAlone) {
  SelectScreen();
  Portrait(0, 11, 0x20, 3, 60, 10);
  Ram()[0x0C90] = 0x47;  // just before the select screen's script
  const std::vector<uint8_t> before = Memories(ppu_);
  // The counters are compared as well as the contents, since a write that is later undone would
  // leave the memory equal.
  const uint32_t vram_writes = ppu_->vram_writes, oam_writes = ppu_->oam_writes;
  WholeFrame();
  EXPECT_FALSE(ExtraDrawn());
  EXPECT_EQ(ppu_->vram_writes, vram_writes);
  EXPECT_EQ(ppu_->oam_writes, oam_writes);
  EXPECT_EQ(Memories(ppu_), before);

  ppu_->regs.obsel = 0x23;  // another size pair: nothing is drawn at all
  Ram()[0x0C90] = 0x48;
  WholeFrame();
  EXPECT_EQ(ppu_->vram_writes, vram_writes);
}

TEST_F(ExtraFigures, EarlierGameWalkFollowsThePhase) {
  const uint32_t saved = snes_frame_counter;
  // Pose code 2: walking (class 1) with index 1, so v = 2.
  for (uint8_t phase = 0; phase < 20; phase++) {
    InPlay(14, 2, phase, true);
    snes_frame_counter = 1000 + phase;
    Line(1);
    // The step is 1 for phases 2 to 7, 2 for phases 12 to 17 and 0 in between and at both ends.
    // Phase 5 shows frame 7, phase 13 frame 8 and phase 9 frame 6.
    const int w = phase >= 2 && phase <= 7 ? 1 : phase >= 12 && phase <= 17 ? 2 : 0;
    EXPECT_EQ(ExtraShownFrames()[0], 6 + w) << (int)phase;
    Line(224);
  }
  snes_frame_counter = saved;
}

TEST_F(ExtraFigures, GravokDiesFromItsLastPlace) {
  const uint32_t saved = snes_frame_counter;
  // The length of a death is counted on the global frame counter, so the test sets it by hand and
  // puts it back at the end.
  snes_frame_counter = 500;
  ASSERT_TRUE(ExtraGravokReady());
  InPlay(19, 0x16, 0, true);
  const std::vector<uint8_t> before = Memories(ppu_);
  Line(1);
  // The game's own sprite used tile 0x20. A number from 0x100 up means the entry was pointed at a
  // borrowed block in the second half of the sprite tiles.
  EXPECT_GE(ppu_->oam[1] & 0x1FF, 0x100) << "the base character's sprite shows a borrowed block";
  Line(224);
  EXPECT_EQ(Memories(ppu_), before);

  InPlay(19, 0x16, 0, false);  // the game's sprites are gone
  // Twenty frames into the death. There is no sprite to match any more, so the place has to come
  // from the match at frame 500.
  snes_frame_counter = 520;
  Line(1);
  EXPECT_TRUE(ExtraDrawn()) << "the death goes on from the last match";
  Line(224);

  // The remembered place serves the death pose only; otherwise an object the game has hidden would
  // show up again.
  InPlay(19, 5, 0, false);  // any other pose without sprites draws nothing
  Line(1);
  EXPECT_FALSE(ExtraDrawn());
  Line(224);
  snes_frame_counter = saved;
}

TEST_F(ExtraFigures, APagelessMountIsDrawnFromItsSheet) {
  // Seat 0 rides (flags 0x80); its mount is actor 0 + 5, object 0x30.
  auto stage = [&](uint8_t mode, uint8_t play_flags) {
    // Roster 0 gives the rider no extra figure, so whatever is drawn must be the mount. InPlay has
    // to come first, because it sets the mode and the 0x1782 flags that are changed below.
    InPlay(0, 2, 0, false);
    Ram()[0x1031] = mode;
    Ram()[0x1D1A] = play_flags;
    Ram()[0x0AEE] = 1;
    Ram()[0x1782] = 0x80;
    Ram()[0x1CBF] = 5;
    Ram()[0x011E] = 0;
    Ram()[0x17FA + 5] = 0x30;
    Ram()[0x16C2 + 5] = 0;
    Ram()[0x1692 + 5] = 0;
    memset(Ram() + 0x1D00, 0xFF, 16);
    const unsigned m = 0x30;
    Ram()[0x06DF + m] = 6;
    Ram()[0x055F + m] = 90;
    Ram()[0x05BF + m] = 150;
    Ram()[0x079F + m] = 3;
    SetRam16(0x2EEA + m, (uint16_t)extracart::kDescriptor);
    SetRam16(0x2F4A + m, (uint16_t)(extracart::kDescriptor >> 16));
  };
  // Only the first case is drawn. Each of the others changes one thing: the mode, the play flags,
  // or a page entry that names object 0x30 and so means the mount has its tiles already.
  const struct {
    uint8_t mode, play_flags, page_owner;
    bool drawn;
  } kCases[] = {{20, 0, 0xFF, true}, {12, 0, 0xFF, false}, {116, 0, 0xFF, false}, {20, 1, 0xFF, false},
                {20, 0, 0x30, false}};
  for (const auto &c : kCases) {
    stage(c.mode, c.play_flags);
    // Set after stage, which fills all 16 page owners with 0xFF, the value for no owner.
    Ram()[0x1D07] = c.page_owner;
    EXPECT_EQ(ExtraCharactersPagelessMounts(), c.drawn) << (int)c.mode;
    const std::vector<uint8_t> before = Memories(ppu_);
    Line(1);
    EXPECT_EQ(ExtraDrawn(), c.drawn) << (int)c.mode;
    if (c.drawn) {
      // One 16 by 16 sprite in the mount's palette where its frame lies.
      EXPECT_EQ(Word1(127) >> 9 & 7, 6);
      EXPECT_EQ(ppu_->oam[254], (150 - 16) << 8 | (90 - 8));
    }
    for (int line = 2; line <= 224; line++) Line(line);
    EXPECT_EQ(Memories(ppu_), before);
  }
}

TEST_F(ExtraFigures, IconObjectsShowTheExtraCharacter) {
  InPlay(11, 2, 0, false);
  const unsigned icon = 0x40;
  Ram()[0x35C5] = icon;
  Ram()[0x04FF + icon] = 6;
  // The pose is read from the image, so it matches whatever the cartridge holds at that place.
  Ram()[0x079F + icon] = SnesRomImageByte(0x021470);
  Ram()[0x055F + icon] = 100;
  Ram()[0x05BF + icon] = 77;  // the sprite at y 60
  // Besides tile and palette the word carries bits from 0x3000, to show below that only the tile
  // changes among those checked.
  tqescene::SetSprite(ppu_, 9, 100, 60, 0x3000 | 2 << 9 | 0x44, true);
  const std::vector<uint8_t> before = Memories(ppu_);
  Line(1);
  EXPECT_EQ(Word1(9) & 0x1FF, 478) << "a borrowed block";
  EXPECT_EQ(Word1(9) & 0xF000, 0x3000) << "priority and flips stay";
  for (int line = 2; line <= 224; line++) Line(line);
  EXPECT_EQ(Memories(ppu_), before);

  // Exclusive-or with a nonzero value always gives a different pose. The sprite is still at the
  // icon's place, so the pose alone has to rule it out.
  Ram()[0x079F + icon] ^= 0x55;  // another pose: not the icon
  Line(1);
  EXPECT_EQ(Word1(9), 0x3000 | 2 << 9 | 0x44);
  Line(224);
}

TEST_F(ExtraFigures, PoseLogWritesOnlyChangedLines) {
  hostenv::TempDir work;
  // The log is opened by a relative name, so the test moves into a directory of its own.
  hostenv::ScopedCwd cwd(work.path());
  const std::string log = work.path() + "/ruskel_kings_pose.log";
  // Counts the lines in the log. A missing file gives 0.
  auto lines = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string l; std::getline(in, l);) n++;
    return n;
  };
  {
    hostenv::ScopedEnv off("TQE_RKNG_POSE_LOG", nullptr);
    // The log keeps state between calls, so it is forgotten after each change of the variable or
    // the file, or the old setting would still apply.
    ExtraPoseLogForgetForTests();
    InPlay(14, 2, 0, true);
    Line(1);
    Line(224);
    EXPECT_FALSE(std::ifstream(log).good());
  }
  hostenv::ScopedEnv on("TQE_RKNG_POSE_LOG", "1");
  ExtraPoseLogForgetForTests();
  InPlay(14, 2, 0, true);
  for (int frame = 0; frame < 3; frame++) {
    Line(1);
    Line(224);
  }
  EXPECT_EQ(lines(), 1) << "three frames with one text";
  // This byte is part of the logged text, so changing it makes the next line differ from the last
  // one written.
  Ram()[0x16AA] = 0x33;
  Line(1);
  Line(224);
  EXPECT_EQ(lines(), 2);
  // Forgotten while the directory still exists, so no later test goes on with this log.
  ExtraPoseLogForgetForTests();
}

TEST_F(ExtraFigures, PoseLogIsCappedAndFollowsNoLink) {
  hostenv::TempDir work;
  hostenv::ScopedCwd cwd(work.path());
  hostenv::ScopedEnv on("TQE_RKNG_POSE_LOG", "1");
  const std::string log = work.path() + "/ruskel_kings_pose.log", target = work.path() + "/elsewhere";
  // Returns -1 for a missing file, which keeps it apart from an empty one. stat follows links, so
  // the tests ask for the target's size by its own path.
  auto size = [](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1LL;
  };
  ASSERT_TRUE(vrnimage::WriteFile(target, {'x'}));
  // The log's name now leads to another file. Its single byte must stay the only one.
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  ExtraPoseLogForgetForTests();
  InPlay(14, 2, 0, true);
  Line(1);
  Line(224);
  EXPECT_EQ(size(target), 1) << "a link is not followed";

  // Removes the link itself and not the file it points to, so a regular log can take its place.
  ASSERT_EQ(unlink(log.c_str()), 0);
  ASSERT_EQ(truncate(target.c_str(), 0), 0);
  ASSERT_TRUE(vrnimage::WriteFile(log, {0}));
  // Stretches the file to ten bytes below the 16 MiB cap, 16777206 bytes. A pose line is longer
  // than ten bytes and would go past it.
  ASSERT_EQ(truncate(log.c_str(), (16 << 20) - 10), 0);
  ExtraPoseLogForgetForTests();
  Line(1);
  Line(224);
  EXPECT_EQ(size(log), (16 << 20) - 10) << "a line past the cap is dropped";
  // With the file emptied the same pose is written again, which shows that the size was the reason
  // for the drop.
  ASSERT_EQ(truncate(log.c_str(), 0), 0);
  ExtraPoseLogForgetForTests();
  Line(1);
  Line(224);
  EXPECT_GT(size(log), 0);
  ExtraPoseLogForgetForTests();
}

}  // namespace
