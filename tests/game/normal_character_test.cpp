// Normal-mode character picker: the detour to the select screen and back,
// the pads the game sees meanwhile, the choices written to the campaign,
// and the detour carried by a save state.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "game/game_rtl.h"
#include "game/normal_character_mod.h"
#include "mod_rig.h"

namespace {

using modrig::ModRig;

constexpr char kPicker[] = "tessaline.normal.characters";
constexpr uint32_t kB = 0x001;
constexpr uint32_t kSeenPad = 0x1E200;  // $7F:E200: every $4219 the frame routine read, ORed
constexpr uint32_t kMarker = 0x1F00;
constexpr uint8_t kPalettes[20] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90,
                                   0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x11, 0x21, 0x31, 0x41};

class Picker : public ModRig {
 protected:
  void SetUp() override {
    // The frame routine turns the automatic pad read on and keeps what the
    // game saw of B..Right.
    cart.Put(tqecart::kPlantFrame, {0xA9, 0x81, 0x8D, 0x00, 0x42, 0xAD, 0x12, 0x42, 0x29, 0x01, 0xD0, 0xF9, 0xAD,
                                    0x19, 0x42, 0x0F, 0x00, 0xE2, 0x7F, 0x8F, 0x00, 0xE2, 0x7F, 0x6B});
    cart.Put(0xC0BB4D, std::vector<uint8_t>(kPalettes, kPalettes + 20));
    Start({kPicker});
    harness::RunFrames(1);
  }
  static uint32_t Screen() { return (uint32_t)Ram()[0x0CE0] << 16 | (uint32_t)Ram()[0x0CB8] << 8 | Ram()[0x0C90]; }
  static void SetScreen(uint32_t adr24) {
    Ram()[0x0C90] = (uint8_t)adr24;
    Ram()[0x0CB8] = (uint8_t)(adr24 >> 8);
    Ram()[0x0CE0] = (uint8_t)(adr24 >> 16);
  }
  // The game's start screen of a new game for two players, one frame run.
  static void NewGame() {
    const uint8_t script[6] = {0xFF, 0x0B, 0xC7, 0xE6, 0x10, 0xC7};
    memcpy(Ram() + 0x2003, script, 6);
    Ram()[0x1D25] = 0x03;
    Ram()[0x1031] = 3;
    Ram()[kMarker] = 0x5A;
    SetScreen(0xC71257);
    harness::RunFrames(1);
  }
  // The select screen at its waiting point with both seats' choices made.
  static void Choose(uint8_t c0, uint8_t p0, uint8_t c1, uint8_t p1) {
    Ram()[0x625F] = c0;
    Ram()[0x6264] = p0;
    Ram()[0x6260] = c1;
    Ram()[0x6265] = p1;
    Ram()[0x1038] = 2;
    SetScreen(0xC68E68);
    harness::RunFrames(1);
  }
};

TEST_F(Picker, DetourChoosesAndComesBack) {
  harness::RunFrames(2, kB);
  ASSERT_TRUE(Ram()[kSeenPad] & 0x80) << "outside the picker the game reads B";

  NewGame();
  EXPECT_EQ(Screen(), 0xC689CFu) << "the select screen opens";
  EXPECT_EQ(Ram()[0x1031], 4);
  EXPECT_EQ(std::vector<uint8_t>(Ram() + 0x6269, Ram() + 0x626E), (std::vector<uint8_t>{1, 1, 2, 2, 2}));
  EXPECT_EQ(Ram()[0x1038], 0);
  Ram()[kMarker] = 0x77;  // the detour moves on

  Ram()[kSeenPad] = 0;
  harness::RunFrames(3, kB | kB << 12);
  EXPECT_EQ(Ram()[kSeenPad] & 0x80, 0) << "no B reaches the game on the select screen";
  harness::RunFrames(1, 0);
  Ram()[0x6261] = 5;  // a seat that does not play
  Choose(12, 2, 19, 1);

  EXPECT_EQ(Ram()[kMarker], 0x5A) << "the machine from before the detour";
  EXPECT_EQ(Screen(), 0xC71257u);
  EXPECT_EQ(Ram()[0x1031], 3);
  EXPECT_EQ(Ram()[0x625F], 1) << "extra ids are written as the base character";
  EXPECT_EQ(Ram()[0x6260], 1);
  EXPECT_EQ(Ram()[0x16C2], 0);
  EXPECT_EQ(Ram()[0x16C3], 0);
  EXPECT_EQ(Ram()[0x6264], 2);
  EXPECT_EQ(Ram()[0x16DA], 2 + kPalettes[1]);
  EXPECT_EQ(Ram()[0x16DB], 1 + kPalettes[1]);
  harness::RunFrames(2);
  EXPECT_EQ(Screen(), 0xC71257u) << "chosen: the start screen does not open the picker again";
}

TEST_F(Picker, GameCharactersAndCancel) {
  struct Case {
    const char *name;
    bool cancel;
  } cases[] = {{"confirmed", false}, {"cancelled with B", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NormalCharacterReset();
    Ram()[0x0D08] = 2;
    Ram()[0x0010] = 7;
    Ram()[0x0011] = 0;
    NewGame();
    ASSERT_EQ(Screen(), 0xC689CFu);
    if (c.cancel) {
      SetScreen(0xC68E68);
      harness::RunFrames(1, kB << 12);  // the second seat plays
      EXPECT_EQ(Screen(), 0xC7100Eu) << "back to the game's own confirmation";
      EXPECT_EQ(Ram()[0x0D08], 1);
      EXPECT_EQ(Ram()[0x0010], 4);
    } else {
      Choose(7, 3, 10, 0);
      EXPECT_EQ(Ram()[0x16C2], 6);
      EXPECT_EQ(Ram()[0x16C3], 9);
      EXPECT_EQ(Ram()[0x16DA], 3 + kPalettes[7]);
      EXPECT_EQ(Ram()[0x16DB], 0 + kPalettes[10]);
    }
  }
}

// On the campaign's screen a B opens the picker again from the start of the
// detour; in the campaign the hook writes the choices again at the game's
// restart points, and the seats in play after a restart.
TEST_F(Picker, RepickAndCampaignHook) {
  NewGame();
  Choose(3, 1, 4, 2);
  ASSERT_EQ(Ram()[0x16C2], 2);
  SetScreen(0xC71380);
  Ram()[kMarker] = 0x99;
  harness::RunFrames(1);
  harness::RunFrames(1, kB << 12);
  EXPECT_EQ(Ram()[kMarker], 0x5A) << "the machine from the start of the detour";
  EXPECT_EQ(Screen(), 0xC689CFu) << "the select screen again";
  EXPECT_EQ(Ram()[0x1031], 4);
  harness::RunFrames(1);
  Choose(5, 1, 6, 2);
  ASSERT_EQ(Ram()[0x16C2], 4);

  // The frame routine passes the two restart points ($C4:28B4, then $C2:1697).
  const uint8_t calls[9] = {0x22, 0xB4, 0x28, 0xC4, 0x22, 0x97, 0x16, 0xC2, 0x6B}, rtl = 0x6B;
  ASSERT_TRUE(GameRomWrite(tqecart::kPlantFrame, calls, sizeof(calls)));
  ASSERT_TRUE(GameRomWrite(0xC428B4, &rtl, 1));
  ASSERT_TRUE(GameRomWrite(0xC21697, &rtl, 1));
  Ram()[0x1031] = 20;
  Ram()[0x16C2] = 0x33;  // the game's own start writes its defaults
  Ram()[0x16DB] = 0x44;
  Ram()[0x1D25] = Ram()[0x1D24] = 0x01;
  harness::RunFrames(1);
  EXPECT_EQ(Ram()[0x16C2], 4);
  EXPECT_EQ(Ram()[0x16C3], 5);
  EXPECT_EQ(Ram()[0x16DB], 2 + kPalettes[6]);
  EXPECT_EQ(Ram()[0x1D25], 0x03) << "both seats after the restart";
  EXPECT_EQ(Ram()[0x1D24], 0x03);
}

// The way back travels in a state saved during the detour; a state without
// the game's extra state clears the picker.
TEST_F(Picker, SaveStateInTheDetour) {
  NewGame();
  ASSERT_EQ(Screen(), 0xC689CFu);
  Ram()[kMarker] = 0x77;
  const std::vector<uint8_t> in_detour = modrig::Snapshot();
  ASSERT_FALSE(in_detour.empty());
  const size_t head = modrig::BlockAt(in_detour, 0);
  ASSERT_EQ(memcmp(in_detour.data() + head, "RNC2", 4), 0);
  EXPECT_EQ(in_detour[head + 4], 1) << "picking for a new game";
  EXPECT_GT(in_detour[head + 12] | in_detour[head + 13] << 8 | in_detour[head + 14] << 16, 0) << "resume bytes";

  Choose(3, 0, 4, 0);
  ASSERT_EQ(Ram()[kMarker], 0x5A);
  const std::vector<uint8_t> outside = modrig::Snapshot();
  ASSERT_FALSE(outside.empty());
  EXPECT_EQ(memcmp(outside.data() + modrig::BlockAt(outside, 0) + 12, "\0\0\0\0", 4), 0) << "no resume bytes";

  ASSERT_TRUE(modrig::Load(in_detour));
  EXPECT_EQ(Ram()[kMarker], 0x77);
  Choose(5, 0, 6, 0);
  EXPECT_EQ(Ram()[kMarker], 0x5A) << "the same way back";
  EXPECT_EQ(Ram()[0x16C2], 4);

  // Cut to the hardware state alone.
  ASSERT_TRUE(modrig::Load(in_detour));
  std::vector<uint8_t> bare = in_detour;
  bare.resize(RtlSnapshotGuestSize(nullptr));
  ASSERT_TRUE(modrig::Load(bare));
  Ram()[0x1038] = 2;
  SetScreen(0xC68E68);
  harness::RunFrames(2);
  EXPECT_EQ(Ram()[kMarker], 0x77) << "the picker is cleared: nothing is restored";
  EXPECT_EQ(Screen(), 0xC68E68u);
}

}  // namespace
