// Co-op Normal mode on the fixture cartridge: the player menu, the per-frame
// patching and its undo, the routines it writes (run on the interpreter
// against the cartridge's stubs), seats, rejoins, pages and the "NCP1" block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "game/normal_coop_mod.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/interp_bridge.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"

namespace {

constexpr char kCoop[] = "tessaline.normal.coop";
constexpr uint32_t kDown = 0x20, kUp = 0x10, kStart = 0x08;

uint8_t Rom(uint32_t a) { return *SnesRomPtr(a); }
std::vector<uint8_t> RomBytes(uint32_t a, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = Rom(a + (uint32_t)i);
  return out;
}

// The player menu's tiles at VRAM $424B/$424C/$428B/$428C.
const uint16_t kMenuWords[4] = {0x424B, 0x424C, 0x428B, 0x428C};
// Tile numbers without attribute bits. ShowMenu and the program test both OR in $2000 before the
// word goes to VRAM.
const uint16_t kMenuTiles[4] = {0x12E, 0x105, 0x116, 0x105};

// The five routine areas, which stay written once co-op installed them.
const struct {
  // The image comparison skips these address ranges while co-op is installed. A routine that grows
  // past its size here would be reported as a difference.
  uint32_t at, size;
} kRoutineAreas[] = {{0xC45B00, 32}, {0xC24300, 64}, {0xC57000, 96}, {0xC57100, 42}, {0xC57140, 29}};

// Start-up code: BG mode 1 with the BG3 map at $4000, as on the player menu.
const std::vector<uint8_t> kMenuRegisters = {0xE2, 0x20, 0xA9, 0x01, 0x8D, 0x05, 0x21, 0xA9, 0x40, 0x8D, 0x09, 0x21};

class Coop : public modrig::ModRig {
 protected:
  // Code is planted before Begin, because Start activates the plan for the cartridge's SHA-256 and
  // then boots it. A Put after that would change neither the running image nor the plan. The $6B
  // closing the start-up code is RTL.
  void SetUp() override {
    std::vector<uint8_t> init = kMenuRegisters;
    init.push_back(0x6B);
    cart.Put(tqecart::kPlantInit, init);
  }
  void Begin(const std::vector<std::string> &plugins = {kCoop}) {
    Start(plugins);
    harness::RunFrames(1);
  }
  // The default -1 matches no index, so all four tiles are right. An index from 0 to 3 puts tile
  // $100 in that place and leaves the other three correct.
  static void ShowMenu(int missing = -1) {
    for (int i = 0; i < 4; i++) g_ppu->vram[kMenuWords[i]] = (uint16_t)(0x2000 | (i == missing ? 0x100 : kMenuTiles[i]));
    g_ram[0x1031] = 2;
  }
  // The second frame releases the button, so that the next Press counts as a new one; a button
  // held over several frames moves the count once.
  static void Press(uint32_t pad) {
    harness::RunFrames(1, pad);
    harness::RunFrames(1, 0);
  }
  // The menu, then Down until the count is n; the scene is then set.
  static void ChooseCount(unsigned n, uint8_t scene) {
    // The count wraps within 1 to 5, so five presses of Down are enough from any starting value. A
    // failed assertion here leaves this helper but not the calling test, which then runs on with
    // the wrong count.
    ShowMenu();
    harness::RunFrames(1);
    for (int i = 0; i < 5 && NormalCoopPlayerCount() != n; i++) Press(kDown);
    ASSERT_EQ(NormalCoopPlayerCount(), n);
    g_ram[0x1031] = scene;
    for (int s = 0; s < 5; s++) g_ram[0x17FA + s] = 0x80;  // no player objects
    harness::RunFrames(1);
  }
  // The "NCP1" fields of a snapshot: count and active mask.
  static uint32_t BlockWord(const std::vector<uint8_t> &snap, size_t at) {
    // The first 4 skips the block's tag, so at counts from the body: 0 is the player count and 4
    // the active mask, both little-endian 32-bit words.
    size_t p = modrig::BlockAt(snap, 2) + 4 + at;
    return snap[p] | snap[p + 1] << 8 | snap[p + 2] << 16 | (uint32_t)snap[p + 3] << 24;
  }
  // Runs a routine on the interpreter in call mode from the current stack;
  // the stub calls it made.
  static std::vector<tqecart::StubCall> Run(uint32_t pc, uint16_t a, uint16_t x, uint16_t y, CpuState *after = nullptr) {
    // The whole CPU state is put back afterwards, but work RAM keeps what the routine wrote, and
    // the tests rely on that. Clearing the ring count first limits the returned calls to this run.
    // P = $30 agrees with m = x = 1: 8-bit accumulator and index registers.
    CpuState saved = g_cpu;
    g_ram[tqecart::kRingCount] = g_ram[tqecart::kRingCount + 1] = 0;
    g_cpu.A = a;
    g_cpu.X = x;
    g_cpu.Y = y;
    g_cpu.e = 0;
    g_cpu.m = g_cpu.x = 1;
    g_cpu.P = 0x30;
    g_cpu.D = 0;
    g_cpu.DB = 0;
    g_cpu.S = 0x1F00;
    interp_bridge_run(&g_cpu, pc);
    // Copied before the saved state returns; afterwards the routine's registers and carry would be
    // lost.
    if (after) *after = g_cpu;
    g_cpu = saved;
    return tqecart::StubCalls();
  }
  // Calls the pc hook as if execution had reached pc, without running the code there. This tests
  // the mod's reaction to an address apart from the routine at it.
  static void Hook(uint32_t pc) { g_interp_bridge_pc_hook(pc, 1, 1); }
};

// ---- The player menu

TEST_F(Coop, TheMenuIsRecognisedOnlyWithAllFourTiles) {
  Begin();
  // Each round spoils one tile and leaves three right, then presses Down. The count staying at 1
  // shows that the press was ignored, not just that the menu query answered no.
  for (int missing = 0; missing < 4; missing++) {
    ShowMenu(missing);
    Press(kDown);
    EXPECT_FALSE(NormalCoopPlayerMenu()) << "tile " << missing;
    EXPECT_EQ(NormalCoopPlayerCount(), 1u) << "tile " << missing;
  }
  ShowMenu();
  harness::RunFrames(1);
  EXPECT_TRUE(NormalCoopPlayerMenu());
  g_ram[0x1031] = 4;
  harness::RunFrames(1);
  EXPECT_FALSE(NormalCoopPlayerMenu()) << "scenes 2 and 3 only";
}

TEST_F(Coop, DownAndUpWrapAndTheMaskCoversTheChosenSeats) {
  Begin();
  ShowMenu();
  harness::RunFrames(1);
  // The count starts at 1, so the first Up wraps to 5 and the next Down wraps back to 1. The
  // several column is what $1032 must hold: 0 for one player, 1 for more.
  const struct {
    uint32_t button;
    unsigned count;
    uint8_t several;
  } steps[] = {{kUp, 5, 1}, {kDown, 1, 0}, {kDown, 2, 1}, {kDown, 3, 1}, {kUp, 2, 1}, {kUp, 1, 0}};
  for (const auto &step : steps) {
    // A value that the mod does not write itself, so a frame that leaves $1032 alone cannot pass.
    g_ram[0x1032] = 0x77;
    Press(step.button);
    EXPECT_EQ(NormalCoopPlayerCount(), step.count);
    EXPECT_EQ(g_ram[0x1032], step.several) << step.count;
    const std::vector<uint8_t> snap = modrig::Snapshot();
    EXPECT_EQ(BlockWord(snap, 0), step.count);
    // One bit per chosen seat from bit 0 up: three players give (1 << 3) - 1 = 7, five give $1F.
    EXPECT_EQ(BlockWord(snap, 4), (1u << step.count) - 1) << "active mask";
  }
  // A held button counts once.
  harness::RunFrames(3, kDown);
  // The steps ended on count 1. Three frames with Down held and one released give 2; counting each
  // frame would have given 4.
  harness::RunFrames(1);
  EXPECT_EQ(NormalCoopPlayerCount(), 2u);
}

// ---- Patching

class CoopPatching : public Coop {
 protected:
  void SetUp() override {
    Coop::SetUp();
    // Boss sites: four patterns and three look-alikes.
    cart.Put(0xC52700, {0xAD, 0xFC, 0x17})
        .Put(0xC52710, {0xA9, 0x02, 0x22, 0xA3, 0x3B, 0xC4})
        .Put(0xC52720, {0xA2, 0x03, 0xA9, 0x01, 0xA0, 0x05, 0x22, 0x24, 0x3C, 0xC4})
        .Put(0xC52730, {0xA2, 0x02, 0xA9, 0x01, 0x22, 0xDE, 0x3B, 0xC4})
        .Put(0xC52740, {0xAD, 0xFE, 0x17})
        .Put(0xC52750, {0xA9, 0x04, 0x22, 0xA3, 0x3B, 0xC4})
        .Put(0xC52760, {0xA2, 0x02, 0xA9, 0x01, 0x22, 0xDE, 0x3B, 0xC5});
    // Enemy sites: three and three look-alikes.
    cart.Put(0xC32000, {0x99, 0xF4, 0x1F})
        .Put(0xC32010, {0x9D, 0xFF, 0x1F})
        .Put(0xC32020, {0xB9, 0xF9, 0x1F})
        .Put(0xC32030, {0x8D, 0xF4, 0x1F})
        .Put(0xC32040, {0x99, 0xF3, 0x1F})
        .Put(0xC32050, {0x99, 0xF4, 0x1E});
    cart.Put(0xC1002A, {0x20}).Put(0xC1004A, {0x21});
    // An absolute store to $1F10. Its low operand byte is expected to rise by $11, from $10 to
    // $21.
    cart.Put(0xC43D3D, {0x8D, 0x10, 0x1F});
  }
  // Offset 0 of the image is $C0:0000, so each offset is turned into an address before the routine
  // areas are excluded. It stops at the first difference, which keeps a broken undo from printing
  // one failure per byte.
  bool ImageAsInstalledOutsideRoutines() {
    const std::vector<uint8_t> &want = cart.bytes();
    for (uint32_t off = 0; off < want.size(); off++) {
      const uint32_t adr = 0xC00000 + off;
      bool routine = false;
      for (const auto &area : kRoutineAreas) routine = routine || (adr >= area.at && adr < area.at + area.size);
      if (!routine && SnesRomImageByte(off) != want[off]) {
        ADD_FAILURE() << std::hex << "C0:0000 + $" << off << " differs";
        return false;
      }
    }
    return true;
  }
  // The strict form, with the routine areas included. It holds after the plugin reset, whereas a
  // frame that is merely not live may leave the routines written.
  bool ImageAsInstalled() {
    for (uint32_t off = 0; off < cart.bytes().size(); off++)
      if (SnesRomImageByte(off) != cart.bytes()[off]) {
        ADD_FAILURE() << std::hex << "C0:0000 + $" << off << " differs";
        return false;
      }
    return true;
  }
};

TEST_F(CoopPatching, WhileLiveTheTableIsWrittenEveryFrame) {
  Begin();
  ChooseCount(4, 20);
  EXPECT_EQ(g_ram[0x1D25], 0x0F);
  EXPECT_EQ(g_ram[0x1D24], 3);
  EXPECT_EQ(g_ram[0x1CBF], 5);
  EXPECT_EQ(g_ram[0x011E], 0x13);
  // Operands are stored low byte first, so $1E $01 is address $011E, the byte just checked for the
  // value $13.
  EXPECT_EQ(RomBytes(0xC40275, 2), (std::vector<uint8_t>{0x1E, 0x01})) << "marker operand";
  EXPECT_EQ(RomBytes(0xC43D82, 2), (std::vector<uint8_t>{0x1E, 0x01}));
  // $4C is a jump within the bank, so this one leads to $C4:5B00, the first routine area; the next
  // leads to $C2:4300. The third uses $5C, a jump with a bank byte, to $C2:4350.
  EXPECT_EQ(RomBytes(0xC4286F, 3), (std::vector<uint8_t>{0x4C, 0x00, 0x5B}));
  EXPECT_EQ(RomBytes(0xC21697, 3), (std::vector<uint8_t>{0x4C, 0x00, 0x43}));
  EXPECT_EQ(RomBytes(0xC0374D, 4), (std::vector<uint8_t>{0x5C, 0x50, 0x43, 0xC2}));
  EXPECT_EQ(Rom(0xC3119C), 4) << "loop bound";
  EXPECT_EQ(Rom(0xC16B33), 4);
  EXPECT_EQ(Rom(0xC3FF77), 4);
  EXPECT_EQ(Rom(0xC50300), 4);
  EXPECT_EQ(Rom(0xC34766), 0x1E);
  EXPECT_EQ(Rom(0xC1002A), 0x1F) << "$20 becomes $1F";
  EXPECT_EQ(Rom(0xC1004A), 0x21) << "anything else stays";
  EXPECT_EQ(Rom(0xC43D3E), 0x21) << "raised by $11";
  // Each seat takes five bytes, LDA #seat and JSR $2906, and a closing JMP $2879 takes three: 4 *
  // 5 + 3 = 23. Five seats need 28, which still fits the 32-byte area.
  EXPECT_EQ(RomBytes(0xC45B00, 23),
            (std::vector<uint8_t>{0xA9, 0, 0x20, 0x06, 0x29, 0xA9, 1, 0x20, 0x06, 0x29, 0xA9, 2, 0x20, 0x06, 0x29, 0xA9,
                                  3, 0x20, 0x06, 0x29, 0x4C, 0x79, 0x28}))
      << "seat initialisation for four seats";
  // Enemy operands: $1FF4 + 2k + b goes to $0100 + 5k + b.
  EXPECT_EQ(RomBytes(0xC32001, 2), (std::vector<uint8_t>{0x00, 0x01}));
  // $1FFF lies 11 past $1FF4, so k = 5 and b = 1: $0100 + 25 + 1 = $011A. The next operand, $1FF9,
  // lies 5 past it, so k = 2 and b = 1 give $010B. With five bytes per group, group 5 ends at
  // $011D, just below the marker at $011E.
  EXPECT_EQ(RomBytes(0xC32011, 2), (std::vector<uint8_t>{0x1A, 0x01}));
  EXPECT_EQ(RomBytes(0xC32021, 2), (std::vector<uint8_t>{0x0B, 0x01}));
  // $8D is the store without an index register. The three sites that moved use the indexed opcodes
  // $99, $9D and $B9. The two look-alikes after it have indexed opcodes but addresses outside the
  // range.
  EXPECT_EQ(RomBytes(0xC32031, 2), (std::vector<uint8_t>{0xF4, 0x1F})) << "not a store or load";
  EXPECT_EQ(RomBytes(0xC32041, 2), (std::vector<uint8_t>{0xF3, 0x1F}));
  EXPECT_EQ(RomBytes(0xC32051, 2), (std::vector<uint8_t>{0xF4, 0x1E}));
  EXPECT_EQ(Rom(0xC52701), 0xFC) << "boss sites move only in scenes 103 to 110";
  EXPECT_EQ(Rom(0xC24340), 0xFF);

  // Rewritten every frame.
  *SnesRomPtr(0xC3119C) = 0x55;
  *SnesRomPtr(0xC40276) = 0x55;
  // One frame is enough to put back both damaged bytes, a loop bound and an operand's high byte,
  // although the player count and scene did not change.
  harness::RunFrames(1);
  EXPECT_EQ(Rom(0xC3119C), 4);
  EXPECT_EQ(Rom(0xC40276), 0x01);

  // Scenes 103 to 110: boss sites, the boss-slot routine and its calls.
  g_ram[0x1031] = 103;
  harness::RunFrames(1);
  EXPECT_EQ(Rom(0xC3119C), 4) << "the limit is 4 here";
  // Each operand rises by the seats beyond two, here 4 - 2 = 2: the planted $FC becomes $FE and
  // the $03 at $C5:2721 becomes $05. The look-alikes below differ in address, immediate value or
  // call bank and keep their bytes.
  for (uint32_t site : {0xC52701u, 0xC52711u, 0xC52721u, 0xC52731u}) EXPECT_EQ(Rom(site), cart.At(site) + 2) << std::hex << site;
  for (uint32_t site : {0xC52741u, 0xC52751u, 0xC52761u}) EXPECT_EQ(Rom(site), cart.At(site)) << std::hex << site;
  // In 65816 code this loads a value through the pointer at $0D, subtracts 1 and, if the result is
  // 2 or more, adds 2 before moving it to X. A value of 2 gives X = 1, but 3 gives 2 and then 4.
  // The added number is the tenth byte, at $C2:4349.
  EXPECT_EQ(RomBytes(0xC24340, 12),
            (std::vector<uint8_t>{0xA7, 0x0D, 0x3A, 0xC9, 0x02, 0x90, 0x03, 0x18, 0x69, 2, 0xAA, 0x60}));
  // JSR $4340 takes three bytes, and the NOP fills the fourth byte of the replaced code.
  EXPECT_EQ(RomBytes(0xC216B8, 4), (std::vector<uint8_t>{0x20, 0x40, 0x43, 0xEA}));
  // The addition wraps within the byte: $FF + 2 leaves $01, with no carry into the next byte.
  EXPECT_EQ(Rom(0xC43C83), 0x01) << "$FF raised by 2";
}

TEST_F(CoopPatching, TheFirstFrameNotLiveLeavesTheInstalledImage) {
  Begin();
  // The count is still 1, so co-op is not live even in a stage scene. The two work RAM bytes are
  // set as a live frame would leave them, to show that they are reset.
  g_ram[0x1031] = 8;
  g_ram[0x011E] = 0x13;
  g_ram[0x1CBF] = 5;
  harness::RunFrames(1);
  EXPECT_EQ(g_ram[0x011E], 0);
  EXPECT_EQ(g_ram[0x1CBF], 2);
  EXPECT_TRUE(ImageAsInstalledOutsideRoutines());

  ChooseCount(3, 8);
  EXPECT_EQ(g_ram[0x011E], 0x13);
  EXPECT_EQ(g_ram[0x1D25], 7);
  // The fixture's unpatched byte here is $FF, so any other value tells that the patch is in place.
  EXPECT_NE(Rom(0xC3119C), 0xFF);
  g_ram[0x1D1A] = 1;  // a battle game: not live, and $1CBF stays
  harness::RunFrames(1);
  EXPECT_EQ(g_ram[0x011E], 0);
  EXPECT_EQ(g_ram[0x1CBF], 5);
  EXPECT_TRUE(ImageAsInstalledOutsideRoutines());
  // Leaving the battle game makes co-op live again with the chosen count of three, without another
  // visit to the menu.
  g_ram[0x1D1A] = 0;
  harness::RunFrames(1);
  EXPECT_NE(Rom(0xC3119C), 0xFF);

  // Taken while co-op is active, so that the comparison after the reset shows the hook pointer
  // changed. The image check before it covers the routine areas as well.
  const InterpPcHook *before = g_interp_bridge_pc_hook;
  ASSERT_EQ(Activate({}), "");
  EXPECT_TRUE(ImageAsInstalled()) << "the plugin reset restores every record";
  EXPECT_NE(g_interp_bridge_pc_hook, before) << "the pc hook comes off";
}

TEST_F(CoopPatching, ScansStopAt128And64Finds) {
  std::vector<uint8_t> boss, enemy;
  // SetUp has already planted four matching boss sites and three enemy sites at lower addresses,
  // and they use up part of each limit. Of the 130 boss entries here 128 - 4 = 124 move, and of
  // the 66 enemy entries 64 - 3 = 61.
  for (int i = 0; i < 130; i++) boss.insert(boss.end(), {0xAD, 0xFD, 0x17});
  for (int i = 0; i < 66; i++) enemy.insert(enemy.end(), {0x99, 0xF6, 0x1F});
  cart.Put(0xC52800, boss).Put(0xC33000, enemy);
  Begin();
  ChooseCount(5, 104);
  EXPECT_EQ(Rom(0xC52701), 0xFE) << "found first: raised by V = 2";
  int raised = 0, enemy_moved = 0;
  for (int i = 0; i < 130; i++) raised += Rom(0xC52801 + 3 * i) != 0xFD;
  // Counted by the high operand byte, which changes from $1F to $01 when an enemy site is moved.
  for (int i = 0; i < 66; i++) enemy_moved += Rom(0xC33002 + 3 * i) != 0x1F;
  EXPECT_EQ(raised, 128 - 4) << "128 boss sites, four of them planted earlier";
  EXPECT_EQ(Rom(0xC52801 + 3 * 129), 0xFD);
  EXPECT_EQ(enemy_moved, 64 - 3);
}

TEST_F(Coop, SceneWithThreeSeatsParksTheRest) {
  Begin();
  // Five players are chosen, but scene 106 takes three, so seats 3 and 4 are parked. The bytes
  // written to $16C2 differ for each seat, so a value restored to the wrong seat would show.
  ChooseCount(5, 106);
  EXPECT_EQ(Rom(0xC3119C), 3);
  EXPECT_EQ(Rom(0xC348AE), 3);
  EXPECT_EQ(Rom(0xC3FF77), 3);
  EXPECT_EQ(Rom(0xC24349), 1) << "V";
  for (int s = 0; s < 5; s++) g_ram[0x16C2 + s] = (uint8_t)(0x10 + s);
  // This point saves the parked seats' values. The writes that follow stand for the game
  // overwriting them, and the return to the world map has to undo that for seats 3 and 4.
  Hook(0xC43C60);
  g_ram[0x16C2 + 3] = 0x99;
  g_ram[0x16C2 + 4] = 0x98;
  g_ram[0x16C2 + 2] = 0x97;
  NormalCoopPrepareWorldMapReturn();
  EXPECT_EQ(g_ram[0x16C2 + 3], 0x13) << "parked seats are written back";
  EXPECT_EQ(g_ram[0x16C2 + 4], 0x14);
  EXPECT_EQ(g_ram[0x16C2 + 2], 0x97) << "seat 2 plays here";
  g_ram[0x16C2 + 3] = 0x99;
  NormalCoopPrepareWorldMapReturn();
  EXPECT_EQ(g_ram[0x16C2 + 3], 0x99) << "the parking was emptied";

  // A stage start parks against the scene's limit and brings seats back.
  Hook(0xC21697);
  // The hook just run, still in scene 106, parked seat 4 with $14. The $77 is overwritten when the
  // same hook runs in scene 20, where five seats fit. Seat 3 was parked as $99 and is not changed
  // in between.
  g_ram[0x16C2 + 4] = 0x77;
  g_ram[0x1031] = 20;
  Hook(0xC21697);
  EXPECT_EQ(g_ram[0x16C2 + 3], 0x99);
  EXPECT_EQ(g_ram[0x16C2 + 4], 0x14) << "seat 4 comes back as it was parked";
}

// ---- Routines on the interpreter

TEST_F(Coop, SpawnRoutineCallsThePlacementForEverySeatTakingPart) {
  Begin();
  ChooseCount(5, 8);
  Hook(0xC21697);  // a stage starts: the routine is rebuilt for five
  auto seats_placed = [] {
    std::vector<int> seats;
    // The stub logs A and X; both must carry the seat number when placement is called.
    for (const tqecart::StubCall &c : Run(0xC24300, 0, 0, 0)) {
      EXPECT_EQ(c.id, tqecart::kStubC42A69);
      EXPECT_EQ(c.a & 0xFF, c.x & 0xFF);
      seats.push_back(c.x & 0xFF);
    }
    return seats;
  };
  EXPECT_EQ(seats_placed(), (std::vector<int>{0, 1, 2, 3, 4}));
  // $008D names the seat that is leaving. Clearing its bit turns $1D25 from $1F into $17, and the
  // next stage start builds the spawn routine without seat 3.
  g_ram[0x008D] = 3;
  Hook(0xC43794);  // seat 3 leaves play
  // $60 is RTS. The change has to last just for the current call, so the frame run at the end of
  // this test must put the original byte back.
  EXPECT_EQ(Rom(0xC43794), 0x60) << "the leaving routine returns at once";
  EXPECT_EQ(g_ram[0x1D25], 0x17);
  Hook(0xC21697);
  EXPECT_EQ(seats_placed(), (std::vector<int>{0, 1, 2, 4}));
  harness::RunFrames(1);
  EXPECT_EQ(Rom(0xC43794), 0xFF) << "the next pass restores the byte";
}

TEST_F(Coop, RejoinRoutineTakesOneLifePerRevivedSeat) {
  Begin();
  ChooseCount(5, 20);
  g_ram[0x17FA] = 0;  // seat 0 plays
  g_ram[0x15A2] = 0;
  g_ram[0x1D23] = 3;
  // Start is held for one frame and released before the hook runs, so the mod must have remembered
  // the request; the pads read zero by the time the routine is built.
  RtlSetPadState(2, kStart);
  RtlSetPadState(4, kStart);
  harness::RunFrames(1);
  RtlSetPadState(2, 0);
  RtlSetPadState(4, 0);
  Hook(0xC5060E);
  std::vector<tqecart::StubCall> calls = Run(0xC57000, 0, 0, 0);
  std::vector<std::pair<int, int>> got;
  // Each revived seat gets its placement and then its initialisation, in seat order, and a last
  // call hands on to $C5:065C with X still at the last seat. Two seats cost two lives: 3 - 2 = 1.
  for (const auto &c : calls) got.push_back({c.id, c.x & 0xFF});
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{tqecart::kStubC42A69, 2},
                                                   {tqecart::kStubC428CF, 2},
                                                   {tqecart::kStubC42A69, 4},
                                                   {tqecart::kStubC428CF, 4},
                                                   {tqecart::kStubC5065C, 4}}));
  EXPECT_EQ(g_ram[0x1D23], 1);
  EXPECT_EQ(g_ram[0x15A2 + 2], 1) << "placed on a tile";

  // One life left and three seats asking: only the lowest comes back.
  g_ram[0x1D23] = 1;
  harness::RunFrames(1);
  for (int s : {1, 2, 3}) {
    g_ram[0x17FA + s] = 0x80;
    RtlSetPadState(s, kStart);
  }
  // The frame's input word carries seat 1's buttons twelve bits up, so its Start is passed here;
  // seats 2 and 3 ask through their pad states.
  harness::RunFrames(1, kStart << 12);
  for (int s : {1, 2, 3}) RtlSetPadState(s, 0);
  Hook(0xC5060E);
  calls = Run(0xC57000, 0, 0, 0);
  // Placement, initialisation and the hand-over for one seat. The last life went to seat 1, so
  // seats 2 and 3 are not served even though they asked in the same frame.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].x & 0xFF, 1);
  EXPECT_EQ(g_ram[0x1D23], 0);
}

TEST_F(Coop, PointDamageGoesOnBySeatOrMount) {
  Begin();
  ChooseCount(3, 8);
  // The values test both edges of the mount range: 5 and $12 go to one routine, while 4 and $13,
  // just outside, go to the other.
  for (uint16_t x : {0, 4, 5, 0x12, 0x13, 0x20}) {
    std::vector<tqecart::StubCall> calls = Run(0xC24350, 0, x, 0);
    ASSERT_EQ(calls.size(), 1u) << x;
    EXPECT_EQ(calls[0].id, x >= 5 && x <= 0x12 ? tqecart::kStubC03751 : tqecart::kStubC03778) << x;
  }
}

TEST_F(Coop, PageAllocatorTakesAFreePageThenTheOwnersThenNone) {
  Begin();
  auto pages = [](std::initializer_list<uint8_t> owners) {
    // Every page first gets owner $10, an object that the test does not use. An owner list that
    // stops early therefore leaves no free page behind it.
    memset(g_ram + 0x1D00, 0x10, 16);
    int i = 0;
    for (uint8_t o : owners) g_ram[0x1D00 + i++] = o;
  };
  pages({0x10, 0x12, 0x80, 0xFF});
  std::vector<tqecart::StubCall> calls = Run(0xC57100, 0, 0, 0x24);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, tqecart::kStubC56B04);
  EXPECT_EQ(calls[0].x & 0xFF, 2) << "the first free page";

  // Object $24 owns pages 1 and 3, and no page is free. Page 3 is taken: 3 * 2 | $60 = $66 goes to
  // $1D11, and the routine returns with carry clear and without calling a stub.
  pages({0x10, 0x24, 0x12, 0x24});
  g_ram[0x1D11] = 0;
  CpuState after{};
  calls = Run(0xC57100, 0, 0, 0x24, &after);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(g_ram[0x1D11], 3 * 2 | 0x60) << "the highest page the object owns";
  EXPECT_EQ(after.C, 0);

  // With no free page and none of its own, the object still goes through the same exit as before,
  // but with Y = $7F in place of its own number.
  pages({});
  calls = Run(0xC57100, 0, 0, 0x24);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, tqecart::kStubC56B04);
  EXPECT_EQ(calls[0].y & 0xFF, 0x7F);
}

TEST_F(Coop, PageServiceReusesDefersOrFreesPages) {
  Begin();
  ChooseCount(3, 20);
  memset(g_ram + 0x1D00, 0x10, 16);
  g_ram[0x1D03] = 0x24;  // object $24 owns page 3
  g_ram[0x1D10] = 16;
  g_ram[0x1CCC + 1] = 0x51;  // request 1: graphic $51, half 1
  g_ram[0x1CEA + 1] = 1;
  g_ram[0x1D11] = 3 * 2 | 0x60;
  // Must come before the service calls: the mod learns from this upload that page 3 holds graphic
  // $51. Without it the first call could not skip the upload. $1D11 is then cleared so that the
  // service has to set it again.
  Run(0xC56B77, 0, 1, 0x24);  // the upload of that graphic into page 3
  g_ram[0x1D11] = 0;
  auto ids = [](const std::vector<tqecart::StubCall> &calls) {
    std::vector<int> out;
    for (const auto &c : calls) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(Run(0xC57140, 0, 1, 0x24)), (std::vector<int>{tqecart::kStubC56B36, tqecart::kStubC56AEE}))
      << "the page holds the graphic: no upload";
  EXPECT_EQ(g_ram[0x1D11], 0x66);

  g_ram[0x1CCC + 1] = 0x52;  // another graphic: the refill waits once
  // Page 3 still holds $51 and the request is now $52. The first call refuses and sets the
  // object's byte at $085F to 2; the same request repeated is then uploaded.
  EXPECT_EQ(ids(Run(0xC57140, 0, 1, 0x24)), (std::vector<int>{tqecart::kStubC56AF2}));
  EXPECT_EQ(g_ram[0x085F + 0x24], 2);
  EXPECT_EQ(ids(Run(0xC57140, 0, 1, 0x24)),
            (std::vector<int>{tqecart::kStubC56B36, tqecart::kStubC56B77, tqecart::kStubC56AEE}))
      << "then it is uploaded";
  g_ram[0x1CCC + 1] = 0x53;
  EXPECT_EQ(ids(Run(0xC57140, 0, 1, 0x24)), (std::vector<int>{tqecart::kStubC56AF2})) << "the next one waits again";

  g_ram[0x1D07] = 0x7F;  // an object without a page: pages marked $7F are freed
  // Object $30 owns no page, so this call is refused, but it still turns the $7F mark on page 7
  // into $FF, which a later allocation can take.
  EXPECT_EQ(ids(Run(0xC57140, 0, 1, 0x30)), (std::vector<int>{tqecart::kStubC56AF2}));
  EXPECT_EQ(g_ram[0x1D07], 0xFF);
}

TEST_F(Coop, GameEventsAtTheirProgramCounters) {
  Begin();
  ChooseCount(4, 20);
  g_ram[0x1D23] = 0;
  Hook(0xC4289D);
  EXPECT_EQ(g_ram[0x1D23], 6) << "lives: count + 2";
  Hook(0xC53B1C);
  EXPECT_EQ(g_ram[0x1D23], 4) << "a life for each extra seat in play";
  // The pairs fit keeping the two low bits and turning 0 into 1: 7 gives 3, while 4 gives 0 and so
  // 1.
  for (const auto &[in, out] : std::vector<std::pair<uint8_t, uint8_t>>{{0, 1}, {1, 1}, {2, 2}, {7, 3}, {4, 1}}) {
    g_ram[0x4DA2] = in;
    Hook(0xC3439A);
    EXPECT_EQ(g_ram[0x4DA2], out) << int(in);
  }
  memset(g_ram + 0x101F, 0x55, 5);
  g_ram[0x16C2 + 3] = 7;
  Hook(0xC428B4);  // a campaign starts
  EXPECT_EQ(g_ram[0x16C2 + 3], 0);
  // The expected value is entry 1 of the palette table at $C0:BB4D plus the seat number; the cast
  // keeps the sum within a byte, as in work RAM.
  EXPECT_EQ(g_ram[0x16DA + 3], (uint8_t)(cart.At(0xC0BB4E) + 3));
  EXPECT_EQ(g_ram[0x101F], 0);
  EXPECT_EQ(g_ram[0x1023], 0);
  EXPECT_EQ(g_ram[0x1D25], 0x0F);
}

TEST_F(Coop, SpawnCheckMovesAnExtraSeatOffAnotherSeatsTile) {
  Begin();
  ChooseCount(3, 20);
  Hook(0xC21697);
  // Seat 0 gets object $10 and seat 2 object $30. The tile byte holds the row in its high half and
  // the column in its low half, so $55 puts both on the same tile.
  for (int s : {0, 2}) {
    g_ram[0x17FA + s] = (uint8_t)(0x10 * (s + 1));
    g_ram[0x15A2 + s] = 0;
    g_ram[0x16AA + s] = 0x55;  // both on row 5, column 5
  }
  g_ram[0x4E8D] = 5, g_ram[0x4EA5] = 5;
  SetRam16(0x055F + 0x30, 0x0150);
  SetRam16(0x05BF + 0x30, 0x0040);
  g_ram[0x182A + 2] = 0x50;
  Hook(0xC53D5D);
  EXPECT_EQ(g_ram[0x16AA + 2], 0x56) << "seat 2's target beside seat 0";
  EXPECT_EQ(g_ram[0x4E8D + 2], 6);
  // A tile is 16 pixels, so moving from column 5 to column 6 adds $10 to the object's position and
  // to the seat's own copy at $182A, while the other coordinate stays.
  EXPECT_EQ(Ram16(0x055F + 0x30), 0x0160) << "a whole tile to the right";
  EXPECT_EQ(Ram16(0x05BF + 0x30), 0x0040);
  EXPECT_EQ(g_ram[0x182A + 2], 0x60);
  // The collision is set up again without a new stage start. The hook leaves it alone because the
  // check was used up by the first call.
  g_ram[0x16AA + 2] = 0x55;
  Hook(0xC53D5D);
  EXPECT_EQ(g_ram[0x16AA + 2], 0x55) << "once per rebuilt spawn routine";
}

// ---- Seats

struct TileCase {
  // Tiles are written as row * 16 + column, so $56 is row 5, column 6. Seat 0 spawns at $55 and
  // seat 1 at $59 in each case, and the wanted tiles follow from those two points or from the
  // corners.
  const char *name;
  int seat;
  std::vector<int> blocked;  // tiles made impassable
  uint8_t layout;            // $1D1A
  bool corners;
  int seat0_stands_on;  // 0: seat 0 has no object
  int want;             // tile, -1 none
};

TEST_F(Coop, SpawnTileIsTheNearestAcceptableTile) {
  const TileCase cases[] = {
      {"seat 2 beside seat 0", 2, {}, 0, false, 0, 0x56},
      {"seat 3 beside seat 1", 3, {}, 0, false, 0, 0x58},
      {"seat 4 one row toward the middle", 4, {}, 0, false, 0, 0x65},
      {"earlier row wins a tie", 2, {0x56}, 0, false, 0, 0x46},
      {"then earlier column", 2, {0x56, 0x46}, 0, false, 0, 0x55},
      {"another seat's tile is taken", 2, {}, 0, false, 0x56, 0x46},
      {"alternative layout", 2, {}, 0x04, false, 0, 0x53},
      {"alternative layout, seat 4 between", 4, {}, 0x08, false, 0, 0x57},
      {"corner spawn seat 2", 2, {}, 0, true, 0, 0xB1},
      {"corner spawn seat 3", 3, {}, 0, true, 0, 0xBD},
      {"corner spawn seat 4", 4, {}, 0, true, 0, 0x67},
      {"row 11 without a way out", 2, {0xB2, 0xA1}, 0, true, 0, 0x91},
  };
  Begin();
  for (const TileCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The active plugins differ between cases and activation resets the mods, so the player count
    // has to be chosen again each time before the stage-start hook.
    ASSERT_EQ(Activate(c.corners ? std::vector<std::string>{kCoop, modrig::kCorners} : std::vector<std::string>{kCoop}), "");
    ChooseCount(5, 8);
    Hook(0xC21697);
    memset(g_ram + 0x1052, 0, 0x100);
    memset(g_ram + 0x1152, 0, 0x100);
    // With $56 blocked, $46, $55, $57 and $66 are all one step away; the lowest row, $46, wins.
    // With that blocked too, $55 beats $57 by column, and is free since seat 0 has no object. In
    // the last case $B1 is itself passable, but $B2 and $A1 are closed, so the seat goes up to
    // $91.
    for (int t : c.blocked) g_ram[0x1052 + t] = 0x20;
    g_ram[0x1D1A] = c.layout;
    g_ram[0x4E8D] = 5, g_ram[0x4EA5] = 5;  // seat 0's spawn point
    g_ram[0x4E8E] = 9, g_ram[0x4EA6] = 5;  // seat 1's
    if (c.seat0_stands_on) {
      g_ram[0x17FA] = 0;
      g_ram[0x15A2] = 0;
      g_ram[0x16AA] = (uint8_t)c.seat0_stands_on;
    }
    // The spawn routine has eight bytes for each seat, so seat 4's hook point is $C2:4302 + 32 =
    // $C2:4322. The hook picks the tile and writes it to the current spawn point and to the seat's
    // own entries.
    Hook(0xC24302 + 8 * c.seat);
    if (c.want < 0) {
      EXPECT_EQ(g_ram[0x15A2 + c.seat], 0x80);
    } else {
      EXPECT_EQ(g_ram[0x1D28], c.want & 15);
      EXPECT_EQ(g_ram[0x1D2A], c.want >> 4);
      EXPECT_EQ(g_ram[0x4E8D + c.seat], c.want & 15);
      EXPECT_EQ(g_ram[0x4EA5 + c.seat], c.want >> 4);
      EXPECT_EQ(g_ram[0x15A2 + c.seat], 1);
    }
    // Undone so that the layout and seat 0's tile of one case cannot affect the next.
    g_ram[0x1D1A] = 0;
    g_ram[0x16AA] = 0;
    g_ram[0x17FA] = 0x80;
  }
  // No acceptable tile at all.
  memset(g_ram + 0x1052, 0x20, 0x100);
  // With all 256 tiles impassable the search ends without a result, and the seat's state byte
  // becomes $80, which marks it as absent.
  Hook(0xC24302 + 8 * 3);
  EXPECT_EQ(g_ram[0x15A2 + 3], 0x80);
  memset(g_ram + 0x1052, 0, 0x100);
}

TEST_F(Coop, StartFromASeatWithoutAPlayerNeverReachesTheGame) {
  Begin();
  ChooseCount(3, 20);
  std::vector<uint16_t> seen;
  // The trace callback captures nothing, so it reaches the local vector through this static
  // pointer. The trace is removed before the vector goes out of scope.
  static std::vector<uint16_t> *s_seen;
  s_seen = &seen;
  GameSetCallTrace([](const char *call) {
    if (strcmp(call, "snes_beam_frame_driver_run_frame") == 0) s_seen->push_back(RtlGetPadState(2));
  });
  // The pad word is sampled as the frame driver starts. Start is taken out for that moment,
  // leaving $100, and put back after the frame, so the mod can still see the press itself.
  RtlSetPadState(2, kStart | 0x100);
  harness::RunFrames(1);
  EXPECT_EQ(RtlGetPadState(2), kStart | 0x100) << "after the frame the seat's word is as pressed";
  // Gaining a player does not let the held Start through: the second sample is still $100. The
  // seat has to release the button, giving 0, and press again before Start arrives.
  g_ram[0x17FA + 2] = 0x06;  // the seat has a player now, Start still held
  g_ram[0x15A2 + 2] = 0;
  harness::RunFrames(1);
  RtlSetPadState(2, 0);
  harness::RunFrames(1);
  RtlSetPadState(2, kStart);
  harness::RunFrames(1);
  GameSetCallTrace(nullptr);
  RtlSetPadState(2, 0);
  EXPECT_EQ(seen, (std::vector<uint16_t>{0x100, 0x100, 0, kStart}));
}

TEST_F(Coop, PagelessArchiveAnswersOnlyForARefusedObjectWithoutAPage) {
  Begin();
  ChooseCount(3, 20);
  memset(g_ram + 0x1D00, 0x10, 16);
  g_ram[0x1CD6 + 2] = 0x06;  // request 2: object 6, graphic $33
  g_ram[0x1CCC + 2] = 0x33;
  g_ram[0x04FF + 6] = 0x21;
  // Enters the page service partway, at the point that refuses a request, with X = 2 as the
  // request number. The mod then remembers graphic $33 for object 6.
  Run(0xC5714E, 0, 2, 0);
  EXPECT_EQ(NormalCoopPagelessArchive(6), 0x33);
  EXPECT_EQ(NormalCoopPagelessArchive(7), 0) << "odd slot";
  EXPECT_EQ(NormalCoopPagelessArchive(0x60), 0) << "above $5F";
  EXPECT_EQ(NormalCoopPagelessArchive(8), 0) << "never refused";
  g_ram[0x1D05] = 0x06;
  EXPECT_EQ(NormalCoopPagelessArchive(6), 0) << "owns a page";
  g_ram[0x1D05] = 0x10;
  // Page 5 has just been given back to another owner, so the answer 0 now comes from the changed
  // byte at $04FF alone.
  g_ram[0x04FF + 6] = 0x22;
  EXPECT_EQ(NormalCoopPagelessArchive(6), 0) << "another graphic now";
}

// ---- Palettes

class CoopPalettes : public Coop {
 protected:
  void SetUp() override {
    Coop::SetUp();
    // Where the palette paths go on, each logs through the C4:2A69 stub
    // with its own X: $EE the allocation again, the shared slot's X, $DD
    // the game's own path.
    cart.Put(0xC002E2, {0xA2, 0xEE, 0x22, 0x69, 0x2A, 0xC4, 0x6B})
        .Put(0xC0033D, {0x22, 0x69, 0x2A, 0xC4, 0x6B})
        .Put(0xC00305, {0xA2, 0xDD, 0x22, 0x69, 0x2A, 0xC4, 0x6B})
        .Put(0xC437B1, {0x68, 0xA2, 0xDD, 0x22, 0x69, 0x2A, 0xC4, 0x60});
  }
  // Seat 2 plays object $20 (its mount $22) in stage 20 with three players.
  static void ThreePlayers() {
    ChooseCount(3, 20);
    g_ram[0x17FA + 2] = 0x20;
    g_ram[0x15A2 + 2] = 0;
    g_ram[0x180D + 2] = 0x22;
    g_ram[0x16DA + 2] = 5;
  }
  // Gives -1 unless there was exactly one call and it was to the logging stub, so an extra or
  // absent call cannot pass for an X value.
  static int LoggedX(const std::vector<tqecart::StubCall> &calls) {
    return calls.size() == 1 && calls[0].id == tqecart::kStubC42A69 ? calls[0].x & 0xFF : -1;
  }
};

TEST_F(CoopPalettes, AnExtraSeatMovesToItsOwnSlotEverySixteenthFrame) {
  Begin();
  ThreePlayers();
  // The player and its mount share slot 1, whose reference count is 3, so one user remains when
  // both leave. $0069 must be a multiple of 16 for the move: $11 is not, $20 is.
  g_ram[0x06DF + 0x20] = 1;
  g_ram[0x06DF + 0x22] = 1;
  g_ram[0x0349 + 1] = 3;
  g_ram[0x0069] = 0x11;
  harness::RunFrames(1);
  EXPECT_EQ(g_ram[0x06DF + 0x20], 1) << "not a sixteenth frame";
  g_ram[0x2B10 + 7] = 4;  // slot 7 taken
  g_ram[0x0069] = 0x20;
  harness::RunFrames(1);
  EXPECT_EQ(g_ram[0x06DF + 0x20], 1) << "the seat's slot is in use";
  g_ram[0x2B10 + 7] = 0;
  harness::RunFrames(1);
  EXPECT_EQ(g_ram[0x06DF + 0x20], 7);
  EXPECT_EQ(g_ram[0x06DF + 0x22], 7) << "the mount follows";
  // Two references move with the player and the mount: slot 1 falls from 3 to 1 and slot 7 rises
  // from 0 to 2. Slot 7 takes palette 5 from the seat's entry at $16DA.
  EXPECT_EQ(g_ram[0x0349 + 1], 1);
  EXPECT_EQ(g_ram[0x0349 + 7], 2);
  EXPECT_EQ(g_ram[0x2B10 + 7], 5);
  EXPECT_EQ(g_ram[0x2B20 + 7], 1);
}

TEST_F(CoopPalettes, TheAllocatorSharesOrFreesSlotsForExtraSeats) {
  Begin();
  ThreePlayers();
  g_ram[0x2B10 + 1] = 3;  // slot 1 holds a referenced palette
  g_ram[0x0349 + 1] = 1;
  g_ram[0x008D] = 2;
  // The hooks at $C4:2ADC and $C4:2AE3 bracket the creation of a player, and $008D tells which
  // seat it is for. In between, an allocation counts as that seat's.
  Hook(0xC42ADC);  // the game creates seat 2's player
  EXPECT_EQ(g_ram[0x0348], 0x80) << "seat 2's own slot 7";
  EXPECT_EQ(LoggedX(Run(0xC00303, 0, 0, 0)), 1) << "shares slot 1";
  Hook(0xC42AE3);

  // Slot 7 held by seat 2's player: freed into slot 1, and the allocation
  // runs again.
  g_ram[0x0347] = 1;
  g_ram[0x2B10 + 7] = 9;
  g_ram[0x0349 + 7] = 2;
  g_ram[0x06DF + 0x20] = 7;
  g_ram[0x06DF + 0x30] = 7;
  // The two objects on slot 7 move to slot 1, whose count goes from 1 to 3. Slot 7 ends with no
  // palette and no references, so the allocation that runs again can take it.
  EXPECT_EQ(LoggedX(Run(0xC00303, 0, 0, 0)), 0xEE);
  EXPECT_EQ(g_ram[0x06DF + 0x20], 1);
  EXPECT_EQ(g_ram[0x06DF + 0x30], 1);
  EXPECT_EQ(g_ram[0x0349 + 1], 3);
  EXPECT_EQ(g_ram[0x2B10 + 7], 0);
  EXPECT_EQ(g_ram[0x0349 + 7], 0);

  // Slot 7 held by someone else: the game's own path.
  g_ram[0x2B10 + 7] = 9;
  g_ram[0x0349 + 7] = 2;
  // Seat 2's player now uses slot 1, so whatever holds slot 7 belongs to something else and must
  // not be evicted.
  g_ram[0x06DF + 0x20] = 1;
  EXPECT_EQ(LoggedX(Run(0xC00303, 0, 0, 0)), 0xDD);

  // The game does not recolour an extra seat's player on a shared slot.
  EXPECT_EQ(Run(0xC437B0, 0, 0, 0x20).size(), 0u);
  EXPECT_EQ(LoggedX(Run(0xC437B0, 0, 0, 0x24)), 0xDD) << "not a seat's player";
}

// ---- "NCP1"

TEST_F(Coop, BlockRoundTripAndRanges) {
  Begin();
  ChooseCount(4, 20);
  const std::vector<uint8_t> snap = modrig::Snapshot();
  ASSERT_FALSE(snap.empty());
  ShowMenu();
  harness::RunFrames(1);
  // The count is changed from 4 to 3 first; otherwise a load that restored nothing would still
  // appear to have brought back four players.
  Press(kUp);
  ASSERT_EQ(NormalCoopPlayerCount(), 3u);
  ASSERT_TRUE(modrig::Load(snap));
  g_ram[0x1031] = 20;
  EXPECT_EQ(NormalCoopPlayerCount(), 4u);
  EXPECT_EQ(Rom(0xC3119C), 4) << "patching ran after the load";

  const size_t body = modrig::BlockAt(snap, 2) + 4;
  // Each row changes one body byte of a good snapshot. The seat masks accept five bits: 31 is
  // seats 0 to 4, while 32 would be a sixth. The active mask $1F fails since it names a fifth seat
  // while the count is still 4.
  const struct {
    const char *name;
    size_t at;
    uint8_t value;
    bool ok;
  } cases[] = {
      {"count 0", 0, 0, false},        {"count 6", 0, 6, false},        {"count 5", 0, 5, true},
      {"mask 0", 4, 0, false},         {"mask above count", 4, 0x1F, false}, {"pad high", 10, 1, false},
      {"rejoin 32", 22, 32, false},    {"revive 32", 23, 32, false},    {"preserve 2", 24, 2, false},
      {"block start 32", 35, 32, false}, {"benched 32", 36, 32, false}, {"benched 31", 36, 31, true},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> bad = snap;
    bad[body + c.at] = c.value;
    EXPECT_EQ(modrig::Load(bad), c.ok) << c.name;
  }
  std::vector<uint8_t> bad = snap;
  bad[body - 4] = 'X';
  bad[body + 0] = 3;  // a good count...
  bad[body + 4] = 7;
  EXPECT_FALSE(modrig::Load(bad)) << "...behind a bad tag";
  // The last accepted case, benched 31, came from the four-player snapshot, so the count was 4
  // before this load. The refused block held a valid count of 3, which would show if fields were
  // applied before the tag was checked.
  EXPECT_EQ(NormalCoopPlayerCount(), 4u) << "a refused load leaves the mod as it was";
  EXPECT_EQ(Rom(0xC3119C), 4);
}

// ---- In the program

TEST(CoopProgram, ThreePlayersFromTheMenuIntoAStage) {
  auto run = [](bool with_package) {
    rebuilt::Program program(test_paths::kTesthostProgram);
    program.StartInItsFolder();
    tqecart::TqeCart cart;
    // Scene 2, BG mode 1, BG3 map at $4000 and the menu's four tiles.
    std::vector<uint8_t> init = kMenuRegisters;
    // Display is blanked before the VRAM writes, and $2115 = $80 advances the address after the
    // high byte. Scene 2 goes to $1031. $1032 gets 5, a value the mod would replace with 0 or 1.
    init.insert(init.end(), {0xA9, 0x80, 0x8D, 0x00, 0x21, 0xA9, 0x02, 0x8D, 0x31, 0x10, 0xA9, 0x80, 0x8D, 0x15,
                             0x21, 0xA9, 0x05, 0x8D, 0x32, 0x10});
    const uint16_t words[4] = {0x424B, 0x424C, 0x428B, 0x428C};
    for (int i = 0; i < 4; i++) {
      const uint16_t tile = (uint16_t)(0x2000 | kMenuTiles[i]);
      // One tile word is written through the PPU ports: the address to $2116 and $2117, then the
      // data to $2118 and $2119, low byte first.
      init.insert(init.end(), {0xA9, (uint8_t)words[i], 0x8D, 0x16, 0x21, 0xA9, (uint8_t)(words[i] >> 8), 0x8D,
                               0x17, 0x21, 0xA9, (uint8_t)tile, 0x8D, 0x18, 0x21, 0xA9, (uint8_t)(tile >> 8), 0x8D,
                               0x19, 0x21});
    }
    init.push_back(0x6B);
    cart.Put(tqecart::kPlantInit, init);
    EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
    std::filesystem::create_directories(program.path("mods/preloaded/packages"));
    if (with_package)
      modfix::WritePackage(program.path("mods/preloaded"), "tqe.coop", "1",
                           modfix::Manifest("tqe.coop", "1", cart.Sha256(), std::vector<std::string>{kCoop}));
    // Two presses of Down take the count from 1 to 3. The waits release the button between them,
    // and the poke then moves the game from the menu to stage scene 8.
    hostenv::WriteFile(program.path("run.txt"),
                       "wait 10\npress down 2\nwait 4\npress down 2\nwait 4\npoke 1031 08\nwait 10\nquit\n");
    rebuilt::Result r = program.Run({"--config", "config.ini", "--script", program.path("run.txt"), "--framedump",
                                     "d", "tqe_cart.sfc"},
                                    {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_FRAMEDUMP_START=0",
                                     "QUILLFEN_FRAMEDUMP_END=1000",
                                     "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")});
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> dumps;
    for (const auto &entry : std::filesystem::directory_iterator(program.path("d")))
      if (entry.path().string().ends_with("_wram.bin")) dumps.push_back(entry.path().string());
    // Directory order is unspecified, so the names are sorted to make the last menu frame in the
    // list the latest one.
    std::sort(dumps.begin(), dumps.end());
    std::vector<std::vector<uint8_t>> frames;
    for (const std::string &d : dumps) frames.push_back(testdata::ReadFile(d));
    return frames;
  };
  auto after_presses = [](const std::vector<std::vector<uint8_t>> &frames) {
    int last = -1;
    for (const auto &w : frames)
      if (w.size() == 0x20000 && w[0x1031] == 2) last = w[0x1032];
    return last;
  };
  const auto on = run(true);
  ASSERT_FALSE(on.empty());
  EXPECT_EQ(after_presses(on), 1);
  int stage_frames = 0;
  for (const auto &w : on) {
    if (w.size() != 0x20000 || w[0x1031] != 8) continue;
    stage_frames++;
    EXPECT_EQ(w[0x1D25], 7);
    EXPECT_EQ(w[0x1CBF], 5);
    EXPECT_EQ(w[0x011E], 0x13);
  }
  // Without this, a run that never reached scene 8 would pass, as the loop above would have
  // checked nothing.
  EXPECT_GT(stage_frames, 0);
  const auto off = run(false);
  ASSERT_FALSE(off.empty());
  // Without the package nothing replaces the 5 from the start-up code, in the menu or after the
  // poke. This ties the values seen in the first run to the mod.
  for (const auto &w : off) EXPECT_EQ(w[0x1032], 5) << "the cartridge's own value";
}

}  // namespace
