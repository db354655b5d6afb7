// Mount improvements on the fixture cartridge: the install gate, what the
// patch touches and undoes, the kick routine run by the interpreter, the
// kind-0 stun under co-op, and the "JOR1" block's ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/clock_mounts.h"
#include "game/game_rtl.h"
#include "game/jorrel_mod.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "support/test_host.h"

namespace {

using modrig::ModRig;

std::string ImageHash() { return testhost::Sha256Hex(g_rom, 0x400000); }

// Image offsets the installed mod differs in from the cartridge.
std::vector<uint32_t> Differences(const std::vector<uint8_t> &image) {
  std::vector<uint32_t> at;
  for (uint32_t i = 0; i < image.size(); i++)
    if (g_rom[i] != image[i]) at.push_back(i);
  return at;
}

class Jorrel : public ModRig {};

TEST_F(Jorrel, InstallsOnlyOverTheCartridgesBytesAndRetriesEachFrame) {
  struct Case {
    const char *name;
    uint32_t address;
    uint8_t value;
  } cases[] = {
      {"limit byte A is not 5", 0xC45150, 4},
      {"limit byte B is not 5", 0xC45158, 6},
      {"the block's first byte is taken", 0xC45B80, 0x00},
      {"the block's last byte is taken", 0xC45C1F, 0xEA},
  };
  for (const Case &c : cases) {
    cart = tqecart::TqeCart();
    const uint8_t good = cart.At(c.address);
    cart.Put(c.address, {c.value});
    Start({modrig::kJorrel});
    const std::string before = ImageHash();
    harness::RunFrames(2);
    EXPECT_EQ(ImageHash(), before) << c.name << ": nothing written";
    *SnesRomPtr(c.address) = good;
    harness::RunFrames(1);
    EXPECT_EQ(*SnesRomPtr(0xC45150), 6) << c.name << ": installed on the next frame";
  }
}

TEST_F(Jorrel, PatchStaysInItsSitesAndIsUndone) {
  Start({modrig::kJorrel});
  const std::vector<uint8_t> image(g_rom, g_rom + 0x400000);
  const std::string before = ImageHash();
  harness::RunFrames(1);
  for (uint32_t at : Differences(image))
    EXPECT_TRUE(at == 0x45150 || at == 0x45158 || (at >= 0x45B80 && at < 0x45C20)) << std::hex << at;
  EXPECT_EQ(g_rom[0x45150], 6);
  EXPECT_EQ(g_rom[0x45158], 6);
  const uint8_t kick[] = {0xDA, 0x5A, 0x48, 0xA5, 0x8A, 0x48, 0xA9, 0x00, 0x85, 0x8A, 0xA9, 0x00,
                          0x22, 0x93, 0x22, 0xC5, 0x68, 0x85, 0x8A, 0x68, 0x7A, 0xFA, 0x60};
  EXPECT_TRUE(GameRomMatches(0xC45B80, kick, sizeof(kick)));
  const uint8_t resume[] = {0x5C, 0x8B, 0x59, 0xC4}, rtl[] = {0x6B};
  EXPECT_TRUE(GameRomMatches(0xC45BB6, resume, sizeof(resume))) << "JML $C4598B";
  EXPECT_TRUE(GameRomMatches(0xC45C17, rtl, 1)) << "the sound routine's RTL";
  EXPECT_TRUE(GameRomIsFree(0xC45C18, 8));

  // A session reset undoes it; the mod stays on and installs again.
  GameSessionReset();
  EXPECT_EQ(ImageHash(), before);
  harness::RunFrames(1);
  EXPECT_EQ(g_rom[0x45150], 6);
  // An activation that does not select the mod leaves the cartridge's bytes.
  ASSERT_EQ(Activate({modrig::kLives}), "");
  EXPECT_EQ(ImageHash(), before);
  harness::RunFrames(3);
  EXPECT_EQ(ImageHash(), before);
}

// Seat 0 riding its mount (actor 5, or 19 under the co-op marker) of kind,
// in a Normal stage.
void SetUpRider(uint8_t kind, bool coop) {
  uint8_t *ram = g_ram;
  ram[0x0AEE] = 1;
  ram[0x1031] = 20;
  ram[0x1D25] = 1;
  ram[0x1CBF] = 5;
  ram[0x011E] = coop ? 0x13 : 0;
  ram[0x008D] = 0;
  ram[0x1782] = 0x80;
  ram[0x1632] = 1;  // facing right
  for (int j = 0; j < 24; j++) ram[0x17FA + j] = (uint8_t)(2 * j);
  ram[0x16C2 + (coop ? 19 : 5)] = kind;
}

// The planted routine at C4:6100: registers and $8A set, JSR to the kick
// site C4:5797 (an RTS), then what came back stored at $1F00..$1F08.
const std::vector<uint8_t> kKickCall = {
    0xC2, 0x10, 0xE2, 0x20,  // REP #$10, SEP #$20
    0x3B, 0x8D, 0x08, 0x1F,  // TSC; STA $1F08
    0xA9, 0x5A, 0x85, 0x8A,  // $8A = $5A
    0xA2, 0x37, 0x00,        // LDX #$0037 (the bomb's tile)
    0xA0, 0x78, 0x56,        // LDY #$5678
    0xA9, 0x9C,              // LDA #$9C
    0x20, 0x97, 0x57,        // JSR $5797
    0x8D, 0x00, 0x1F, 0x8E, 0x01, 0x1F, 0x8C, 0x03, 0x1F,  // STA, STX, STY
    0xA5, 0x8A, 0x8D, 0x05, 0x1F,  // $8A
    0x3B, 0x8D, 0x06, 0x1F,  // TSC; STA $1F06
    0x6B};

TEST_F(Jorrel, KickRunsTheRoutineAndRestoresTheRegisters) {
  for (bool bomb : {true, false}) {
    cart = tqecart::TqeCart();
    cart.Put(0xC46100, kKickCall).Put(0xC45797, {0x60});
    cart.Put(tqecart::kPlantFrame, {0xAD, 0x10, 0x1F, 0xF0, 0x04, 0x22, 0x00, 0x61, 0xC4, 0x6B});
    Start({modrig::kJorrel});
    harness::RunFrames(1);
    SetUpRider(3, false);
    Ram()[0x0E40] = bomb ? 1 : 0;
    Ram()[0x0E7C] = 0x37;
    Ram()[0x1F10] = 1;
    harness::RunFrames(1);
    std::vector<tqecart::StubCall> calls = tqecart::StubCalls();
    if (!bomb) {
      EXPECT_TRUE(calls.empty()) << "no bomb: the game's own instruction runs";
      EXPECT_EQ(*SnesRomPtr(0xC45B87), 0);
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, tqecart::kStubC52293);
    EXPECT_EQ(calls[0].a & 0xFF, 1) << "A = the facing";
    EXPECT_EQ(calls[0].x, 0x37);
    EXPECT_EQ(calls[0].y, 0x5678);
    EXPECT_EQ(*SnesRomPtr(0xC45B87), 0x36) << "the tile behind the bomb";
    EXPECT_EQ(*SnesRomPtr(0xC45B8B), 1);
    EXPECT_EQ(Ram()[0x1F00], 0x9C);
    EXPECT_EQ(Ram16(0x1F01), 0x37);
    EXPECT_EQ(Ram16(0x1F03), 0x5678);
    EXPECT_EQ(Ram()[0x1F05], 0x5A) << "$8A";
    EXPECT_EQ(Ram()[0x1F06], Ram()[0x1F08]) << "S";
  }
}

// The kind-0 attack at C4:5560 on tile $44 (CLC; JSR $5560 with A = $44).
TEST_F(Jorrel, KindZeroAttackSparesTheMountsUnderCoop) {
  struct Case {
    bool coop;
    int first, last;  // the actors stunned
  } cases[] = {{true, 5, 18}, {false, 10, 23}};
  for (const Case &c : cases) {
    cart = tqecart::TqeCart();
    cart.Put(0xC46200, {0xE2, 0x20, 0xA9, 0x44, 0x18, 0x20, 0x60, 0x55, 0x6B});
    cart.Put(0xC45560, {0xEA, 0xEA, 0xEA, 0x60});
    cart.Put(tqecart::kPlantFrame, {0xAD, 0x10, 0x1F, 0xF0, 0x04, 0x22, 0x00, 0x62, 0xC4, 0x6B});
    Start({modrig::kJorrel});
    harness::RunFrames(1);
    SetUpRider(0, c.coop);
    for (int j = 0; j < 24; j++) Ram()[0x16AA + j] = 0x44;
    Ram()[0x1F10] = 1;
    harness::RunFrames(1);
    std::vector<uint8_t> body = modrig::JorrelBody(modrig::Snapshot());
    ASSERT_EQ(body.size(), 224u);
    for (int j = 0; j < 24; j++) {
      const int timer = body[2 * j] | body[2 * j + 1] << 8;
      EXPECT_EQ(timer, j >= c.first && j <= c.last ? 179 : 0) << "actor " << j << (c.coop ? " co-op" : "");
    }
  }
}

// A rider on a kind-6 mount presses the dash button: the pad site C0:0AF9
// starts the dash (sound routine at C4:5C00), the dash pushes the first actor
// ahead of it for 16 frames and stuns it for 30, and the actor behind it is
// never pushed. A wall ahead stops the push at its look-ahead point.
TEST_F(Jorrel, DashPushesTheFirstActorAhead) {
  struct Case {
    const char *name;
    bool wall;
    int end_x;  // where the pushed actor stops
  } cases[] = {{"open floor", false, 140}, {"a wall at column 9", true, 128}};
  for (const Case &c : cases) {
    cart = tqecart::TqeCart();
    // PHY; PHX at C0:0AF7, then the hooked PLX; PLY; RTL.
    cart.Put(0xC00AF7, {0x5A, 0xDA, 0xFA, 0x7A, 0x6B});
    cart.Put(tqecart::kPlantFrame, {0xAD, 0x10, 0x1F, 0xF0, 0x04, 0x22, 0xF7, 0x0A, 0xC0, 0x6B});
    Start({modrig::kJorrel});
    harness::RunFrames(1);
    SetUpRider(6, false);
    uint8_t *ram = Ram();
    ram[0x0036] = 0x04;  // the dash button
    auto place = [&](int actor, int x, int y) {
      SetRam16(0x182A + actor, 0);
      ram[0x182A + actor] = (uint8_t)x;
      ram[0x1842 + actor] = (uint8_t)(x >> 8);
      ram[0x1872 + actor] = (uint8_t)y;
      ram[0x188A + actor] = (uint8_t)(y >> 8);
    };
    place(0, 100, 100);
    place(10, 110, 100);
    place(11, 115, 100);
    ram[0x0800 + 20] = 0x77;  // actor 10's object byte
    if (c.wall) ram[0x1052 + 96 + 9] = 0x08;
    ram[0x1F10] = 1;
    harness::RunFrames(1);
    std::vector<tqecart::StubCall> calls = tqecart::StubCalls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].id, tqecart::kStubC00CED);
    EXPECT_EQ(calls[0].a, 0x0235) << "the dash sound";
    EXPECT_EQ(ram[0x0031], 0x01) << "the pad holds right";
    EXPECT_EQ(ram[0x0036] & 4, 0);
    EXPECT_EQ(ram[0x15A2] & 4, 4);
    EXPECT_EQ(ram[0x170A], 2);
    harness::RunFrames(1);
    ram[0x0800 + 20] = 0x11;  // what the stun makes of it
    harness::RunFrames(19);
    EXPECT_EQ(ram[0x182A + 10] | ram[0x1842 + 10] << 8, c.end_x) << c.name;
    EXPECT_EQ(ram[0x182A + 11], 115) << c.name << ": only the first actor is pushed";
    EXPECT_EQ(Ram16(0x055F + 20), c.end_x - 110) << c.name << ": the object moves along";
    std::vector<uint8_t> body = modrig::JorrelBody(modrig::Snapshot());
    EXPECT_EQ(body[96], 0) << c.name << ": the dash ended";
    EXPECT_EQ(body[20] | body[21] << 8, 10) << c.name << ": 30 - 20 frames of stun left";
    EXPECT_EQ(ram[0x0800 + 20], 0x11);
    harness::RunFrames(10);
    EXPECT_EQ(ram[0x0800 + 20], 0x77) << c.name << ": the stun ended and gave the byte back";
  }
}

// One field of the record changed in a snapshot: the load is refused or taken.
TEST_F(Jorrel, BlockRanges) {
  Start({modrig::kJorrel});
  harness::RunFrames(2);
  const std::vector<uint8_t> snap = modrig::Snapshot();
  ASSERT_FALSE(snap.empty());
  const size_t body = modrig::BlockAt(snap, 5) + 4;
  struct Change {
    const char *name;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // offset in the record, value
    bool loads;
  } changes[] = {
      {"stun 180 on object $10", {{0, 180}, {48, 0x10}}, true},
      {"stun 181", {{0, 181}, {48, 0x10}}, false},
      {"stun on an odd object", {{0, 5}, {48, 0x11}}, false},
      {"stun on object $60", {{0, 5}, {48, 0x60}}, false},
      {"an odd object without a stun", {{48, 0x11}}, true},
      {"dash 30 right", {{96, 30}, {106, 1}}, true},
      {"dash 31", {{96, 31}, {106, 1}}, false},
      {"dash without a direction", {{96, 3}}, false},
      {"cooldown 37", {{101, 37}}, false},
      {"dash direction 5", {{106, 5}}, false},
      {"hold 17", {{111, 17}}, false},
      {"push 16 down", {{116, 16}, {140, 2}}, true},
      {"push 17", {{116, 17}, {140, 2}}, false},
      {"push without a direction", {{116, 4}}, false},
      {"push direction 5", {{140, 5}}, false},
      {"bomb owner 6", {{164, 6}}, false},
      {"kicker 5", {{223, 5}}, true},
      {"kicker 6", {{223, 6}}, false},
  };
  for (const Change &c : changes) {
    std::vector<uint8_t> changed = snap;
    for (const auto &[at, value] : c.bytes) changed[body + at] = value;
    EXPECT_EQ(modrig::Load(changed) != 0, c.loads) << c.name;
  }
}

TEST_F(Jorrel, ClockExemptionNamesTheMountActors) {
  struct Case {
    uint8_t base, marker;
    int first;  // first mount actor, -1 none
  } cases[] = {{5, 0x13, 19}, {5, 0, 5}, {10, 0, 10}, {4, 0, -1}, {0, 0x13, -1}};
  for (const Case &c : cases) {
    std::vector<uint8_t> ram(0x20000);
    ram[0x1CBF] = c.base;
    ram[0x011E] = c.marker;
    for (int actor = 0; actor < 24; actor++) {
      const bool mount = c.first >= 0 && actor >= c.first && actor < c.first + 5;
      EXPECT_EQ(TqeClockIsMount(ram.data(), actor), mount ? 1 : 0) << (int)c.base << " actor " << actor;
    }
  }
}

// The clock freezes actor X at C5:42E9 (STX $8D; LDA #$43, then STA $1F30);
// a mount continues at C5:42F4 instead (LDA #$99; STA $1F30).
TEST_F(Jorrel, ClockSparesTheMounts) {
  cart.Put(0xC542ED, {0x8D, 0x30, 0x1F, 0x60});
  cart.Put(0xC542F4, {0xA9, 0x99, 0x8D, 0x30, 0x1F, 0x60});
  cart.Put(0xC54200, {0xE2, 0x20, 0xC2, 0x10, 0xAE, 0x32, 0x1F, 0x20, 0xE9, 0x42, 0x6B});  // LDX $1F32; JSR $42E9
  cart.Put(tqecart::kPlantFrame, {0xAD, 0x10, 0x1F, 0xF0, 0x04, 0x22, 0x00, 0x42, 0xC5, 0x6B});
  Start({});
  ASSERT_EQ(TqeClockSparesMountsInstall(), 1) << "the cartridge has the clock's bytes";
  harness::RunFrames(1);
  Ram()[0x1CBF] = 5;
  Ram()[0x011E] = 0x13;
  Ram()[0x1F10] = 1;
  for (int actor : {0, 18, 19, 23, 24}) {
    Ram()[0x1F32] = (uint8_t)actor;
    Ram()[0x1F30] = 0;
    harness::RunFrames(1);
    EXPECT_EQ(Ram()[0x1F30], actor >= 19 && actor <= 23 ? 0x99 : 0x43) << "actor " << actor;
  }
}

}  // namespace
