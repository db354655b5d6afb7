/*
 * Patches five code sites and two stretches of bank C5 while a Normal-mode stage runs, and
 * rearranges the status bar in VRAM for the length of each drawn frame. NormalHudBeforeFrame
 * drives the ROM side: it installs the patches inside a stage, asks for face refreshes and takes
 * the patches out on leaving. When vram_full sees the object allocator fail, the shown faces are
 * released and the mod is suspended for that stage. NormalHudObserve is the drawing side: it edits
 * VRAM at scanline 1 and puts the old words back at scanline 224, so the edits do not outlast the
 * picture.
 */
#include "game/normal_hud_mod.h"

#include <cstdint>
#include <cstring>

#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "snes/ppu.h"

// Offsets into g_ram. The face slot, refresh, character, player object and seat state bytes are
// indexed by player, 0 or 1; object type, object state and face frame are indexed by object slot.
enum : uint32_t {
  kScene = 0x1031,
  kBattleFlags = 0x1D1A,
  kFaceSlot = 0x35C5,
  kRefresh = 0x35CA,
  kObjectType = 0x04A0,
  kObjectState = 0x04FF,
  kFaceFrame = 0x079F,
  kCharacter = 0x16C2,
  kPlayerObject = 0x17FA,
  kSeatState = 0x15A2,
  kAllocatorMark = 0x0ADF,
};

enum : uint32_t {
  kMaintenanceSite = 0xC505F1,
  kGuardSite = 0xC5126B,
  kDefeatSite = 0xC436FF,
  kRefreshSite = 0xC42B33,
  kTickSite = 0xC50608,
  kAllocatorSite = 0xC0193A,
  kFaceTableLoad = 0xC51319,
  kScratch = 0xC57200,
  kRelease = 0xC57300,
  kAllocatorRelease = 0xC57360,
};
enum : uint32_t { kScratchSize = 256, kReleaseSize = 320 };

// ---------------------------------------------------------------------------
// Sites and blocks
// ---------------------------------------------------------------------------

static const uint8_t kOriginal[4] = {0x22, 0x86, 0x0C, 0xC5}, kOriginalNew[4] = {0x22, 0x00, 0x72, 0xC5};
static const uint8_t kGuard[2] = {0xF0, 0x52}, kGuardNew[2] = {0xEA, 0xEA};
static const uint8_t kDeath[5] = {0xAD, 0x1A, 0x1D, 0x89, 0x01}, kDeathNew[5] = {0x22, 0x80, 0x72, 0xC5, 0xEA};
static const uint8_t kRespawn[4] = {0x22, 0x07, 0x13, 0xC5}, kRespawnNew[4] = {0x22, 0xA0, 0x72, 0xC5};
static const uint8_t kTick[3] = {0x20, 0xCD, 0x06}, kTickNew[3] = {0x20, 0xB0, 0x72}, kReleaseCall[3] = {0x20, 0x00, 0x73};
static const uint8_t kAllocatorBytes[4] = {0x80, 0x02, 0x80, 0x00};
// The allocator site is compared but not rewritten, because it is only hooked. The last two
// entries are space to be filled rather than known code, so they have a size and no expected
// bytes.
static const GameRomSite kSites[] = {{kMaintenanceSite, sizeof(kOriginal), kOriginal},
                                     {kGuardSite, sizeof(kGuard), kGuard},
                                     {kDefeatSite, sizeof(kDeath), kDeath},
                                     {kRefreshSite, sizeof(kRespawn), kRespawn},
                                     {kTickSite, sizeof(kTick), kTick},
                                     {kAllocatorSite, sizeof(kAllocatorBytes), kAllocatorBytes},
                                     {kScratch, kScratchSize, nullptr},
                                     {kRelease, kReleaseSize, nullptr}};
const GameRomSiteList kNormalHudSites = {"HUD faces", kSites, sizeof(kSites) / sizeof(kSites[0])};

// The array has a fixed 128 bytes, so size tells how many of them are written; the longest block
// uses 127.
struct Block {
  uint16_t at;  // offset in bank C5
  uint16_t size;
  uint8_t bytes[128];
};

// Blocks must stay inside the two stretches that Install saves, 0x7200 to 0x72FF and 0x7300 to
// 0x743F, or NormalHudReset could not put the overwritten bytes back. The last block ends at
// 0x73C0 + 123 - 1 = 0x743A. The replacement bytes for the sites contain block addresses, so
// moving a block means changing those too.
static const Block kBlocks[] = {
    {0x7200, 127, {0x22, 0x86, 0x0C, 0xC5, 0xDA, 0x5A, 0xA2, 0x00, 0xBC, 0xFA, 0x17, 0x30, 0x20, 0x86, 0x8D, 0xA9, 0x18, 0x8D, 0x36,
                   0x1D, 0xBF, 0xC5, 0x35, 0x7E, 0xA8, 0xB9, 0xFF, 0x04, 0xC9, 0x06, 0xD0, 0x07, 0xB9, 0xA0, 0x04, 0xC9, 0xF0, 0xF0,
                   0x06, 0xBC, 0xFA, 0x17, 0x20, 0x64, 0x12, 0xA2, 0x01, 0xBC, 0xFA, 0x17, 0x30, 0x20, 0x86, 0x8D, 0xA9, 0xA0, 0x8D,
                   0x36, 0x1D, 0xBF, 0xC5, 0x35, 0x7E, 0xA8, 0xB9, 0xFF, 0x04, 0xC9, 0x06, 0xD0, 0x07, 0xB9, 0xA0, 0x04, 0xC9, 0xF0,
                   0xF0, 0x06, 0xBC, 0xFA, 0x17, 0x20, 0x64, 0x12, 0xA2, 0x00, 0xBD, 0xA2, 0x15, 0x30, 0x0D, 0xBD, 0xCA, 0x35, 0xF0,
                   0x08, 0x8A, 0x22, 0x07, 0x13, 0xC5, 0x9E, 0xCA, 0x35, 0xA2, 0x01, 0xBD, 0xA2, 0x15, 0x30, 0x0D, 0xBD, 0xCA, 0x35,
                   0xF0, 0x08, 0x8A, 0x22, 0x07, 0x13, 0xC5, 0x9E, 0xCA, 0x35, 0x7A, 0xFA, 0x6B}},
    {0x7280, 30, {0x48, 0xDA, 0x5A, 0xAD, 0x1A, 0x1D, 0x89, 0x01, 0xD0, 0x0B, 0xA6, 0x8D, 0xE0, 0x02, 0xB0,
                  0x05, 0xA9, 0x02, 0x20, 0xDD, 0x12, 0x7A, 0xFA, 0x68, 0xAD, 0x1A, 0x1D, 0x89, 0x01, 0x6B}},
    {0x72A0, 9, {0xC9, 0x02, 0xB0, 0x04, 0x22, 0x07, 0x13, 0xC5, 0x6B}},
    {0x72B0, 29, {0x20, 0xCD, 0x06, 0x08, 0xE2, 0x20, 0x48, 0xAF, 0x69, 0x00, 0x7E, 0x29, 0x07, 0xF0, 0x07,
                  0x68, 0x28, 0x22, 0x04, 0x72, 0xC5, 0x60, 0x68, 0x28, 0x22, 0x00, 0x72, 0xC5, 0x60}},
    {0x7300, 21, {0x20, 0xCD, 0x06, 0x08, 0xC2, 0x30, 0x48, 0xDA, 0x5A, 0xE2, 0x30, 0x20,
                  0xC0, 0x73, 0xC2, 0x30, 0x7A, 0xFA, 0x68, 0x28, 0x60}},
    {0x7360, 20, {0xFA, 0xDA, 0x5A, 0xAF, 0xDF, 0x0A, 0x7E, 0x48, 0x20, 0xC0,
                  0x73, 0xE2, 0x30, 0x68, 0x7A, 0xFA, 0x5C, 0xFC, 0x18, 0xC0}},
    {0x73C0, 123, {0xAF, 0xC5, 0x35, 0x7E, 0xC9, 0x60, 0xB0, 0x35, 0xAA, 0xBF, 0xFF, 0x04, 0x7E, 0xC9, 0x06, 0xD0, 0x2C, 0xBF,
                   0xA0, 0x04, 0x7E, 0xC9, 0xF0, 0xD0, 0x24, 0xAF, 0xFA, 0x17, 0x7E, 0x30, 0x13, 0xDA, 0xAA, 0xBF, 0xDF, 0x06,
                   0x7E, 0xFA, 0xDF, 0xDF, 0x06, 0x7E, 0xD0, 0x06, 0xA9, 0xFF, 0x9F, 0xDF, 0x06, 0x7E, 0x8A, 0x22, 0x42, 0x13,
                   0xC0, 0xA9, 0xFF, 0x8F, 0xC5, 0x35, 0x7E, 0xAF, 0xC6, 0x35, 0x7E, 0xC9, 0x60, 0xB0, 0x35, 0xAA, 0xBF, 0xFF,
                   0x04, 0x7E, 0xC9, 0x06, 0xD0, 0x2C, 0xBF, 0xA0, 0x04, 0x7E, 0xC9, 0xF0, 0xD0, 0x24, 0xAF, 0xFB, 0x17, 0x7E,
                   0x30, 0x13, 0xDA, 0xAA, 0xBF, 0xDF, 0x06, 0x7E, 0xFA, 0xDF, 0xDF, 0x06, 0x7E, 0xD0, 0x06, 0xA9, 0xFF, 0x9F,
                   0xDF, 0x06, 0x7E, 0x8A, 0x22, 0x42, 0x13, 0xC0, 0xA9, 0xFF, 0x8F, 0xC6, 0x35, 0x7E, 0x60}},
};

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

struct SavedWord {
  uint16_t address, old;
};

// hooks_added is separate from installed because the allocator hooks stay registered when the
// patches are taken out, and must not be added again by the next Install.
static uint8_t enabled, installed, hooks_added;
// ROM bytes as they were before patching; they are valid only while installed is set.
static uint8_t original[4], guard[2], death[5], respawn[4], tick[3];
static uint8_t scratch[kScratchSize], release[kReleaseSize];
// alloc_failed is set by the allocator hook and handled before the next frame. releasing means the
// tick site now runs the release call. suspended_stage holds a scene number, with 0 for no
// suspension, which works because stage scenes start at 8.
static uint8_t alloc_failed, releasing, suspended_stage, drawn;
static uint32_t saved_count;
// One frame needs at most 540 records: per player 102 for the head, 164 for the squeezed block and
// 4 blanked cells, so 270 for each of the two.
static SavedWord saved[640];

static uint8_t Ram(uint32_t a) { return g_ram[a]; }

static bool NormalStage(void) {
  const uint8_t scene = Ram(kScene);
  return (scene == 8 || (scene >= 13 && scene <= 102)) && !(Ram(kBattleFlags) & 1);
}

// Whether player x's face slot holds a face object.
static bool FaceShown(int x) {
  // The slot is range-checked before it indexes the object tables, so a value such as 0xFF counts
  // as no face.
  const int s = Ram(kFaceSlot + x);
  return s < 0x60 && Ram(kObjectType + s) == 0xF0 && Ram(kObjectState + s) == 6;
}

// ---------------------------------------------------------------------------
// The cartridge
// ---------------------------------------------------------------------------

static bool SitesMatch(void) { return GameRomSitesMatch(kNormalHudSites); }

static void vram_full(CpuState *cpu, uint32_t);

static void Install(void) {
  if (!SitesMatch()) return;
  if (!hooks_added) {
    // Two adjacent two-byte instructions are hooked, so a failure is noticed whichever of them is
    // reached.
    if (!interp_bridge_add_pre_opcode_hook(kAllocatorSite, vram_full) ||
        !interp_bridge_add_pre_opcode_hook(kAllocatorSite + 2, vram_full))
      return;
    hooks_added = 1;
  }
  // The old bytes are read before the first write, since NormalHudReset has nothing else to
  // restore from.
  GameRomRead(kMaintenanceSite, original, 4);
  GameRomRead(kGuardSite, guard, 2);
  GameRomRead(kDefeatSite, death, 5);
  GameRomRead(kRefreshSite, respawn, 4);
  GameRomRead(kTickSite, tick, 3);
  GameRomRead(kScratch, scratch, sizeof(scratch));
  GameRomRead(kRelease, release, sizeof(release));
  // Blocks go in before the sites that lead to them, so a patched site does not point at unfilled
  // space.
  for (const Block &b : kBlocks) GameRomWrite(0xC50000u | b.at, b.bytes, b.size);
  GameRomWrite(kMaintenanceSite, kOriginalNew, 4);
  GameRomWrite(kGuardSite, kGuardNew, 2);
  GameRomWrite(kDefeatSite, kDeathNew, 5);
  GameRomWrite(kRefreshSite, kRespawnNew, 4);
  GameRomWrite(kTickSite, kTickNew, 3);
  installed = 1;
}

// Does nothing to the ROM unless patched, so repeated calls are harmless. It leaves drawn and the
// saved words alone, which lets scanline 224 still undo a picture already edited, and leaves
// suspended_stage alone because Suspend sets that just before calling here.
void NormalHudReset(void) {
  if (installed) {
    GameRomWrite(kMaintenanceSite, original, 4);
    GameRomWrite(kGuardSite, guard, 2);
    GameRomWrite(kDefeatSite, death, 5);
    GameRomWrite(kRefreshSite, respawn, 4);
    GameRomWrite(kTickSite, tick, 3);
    GameRomWrite(kScratch, scratch, sizeof(scratch));
    GameRomWrite(kRelease, release, sizeof(release));
  }
  installed = alloc_failed = releasing = 0;
}

static void Suspend(void) {
  suspended_stage = Ram(kScene);
  NormalHudReset();
}

// A face whose frame differs from its character's entry gets one refresh.
static void CheckFaces(void) {
  uint8_t load[4];
  // Opcode 0xBF is a load with a 24-bit address, so the face table's address is taken from the
  // game's own instruction. Operand bytes 34 12 C5, for example, give 0xC51234. Any other opcode
  // means the address cannot be trusted and no refresh is asked for.
  if (!GameRomRead(kFaceTableLoad, load, 4) || load[0] != 0xBF) return;
  const uint32_t table = (uint32_t)(load[1] | load[2] << 8 | load[3] << 16);
  for (int x = 0; x < 2; x++) {
    const uint8_t c = Ram(kCharacter + x);
    // Only characters 0 to 9 index the table, and a player with the high bit set in either the
    // object or the seat byte is passed over.
    if (c > 9 || (Ram(kPlayerObject + x) & 0x80) || (Ram(kSeatState + x) & 0x80) || !FaceShown(x)) continue;
    uint8_t want;
    if (!GameRomRead(table + c, &want, 1)) continue;
    if (Ram(kFaceFrame + Ram(kFaceSlot + x)) != want) g_ram[kRefresh + x] = 1;
  }
}

// Works as a small state machine run once per frame, in the order suspended, not installed,
// releasing, allocation failed, normal. Most branches return, so each frame handles one state.
void NormalHudBeforeFrame(void) {
  if (!enabled || !SnesRomPtr(0xC00000)) return;
  if (!NormalStage()) {
    NormalHudReset();
    return;
  }
  if (suspended_stage) {
    // The suspension lasts while the stage has the same scene number. A scene outside the stage
    // range does not clear it here, so coming back to the same number stays suspended.
    if (Ram(kScene) == suspended_stage) return;
    suspended_stage = 0;
  }
  if (!installed) {
    Install();
    return;
  }
  if (releasing) {
    // The patches stay until both faces are gone, because the release code lives in the space that
    // Suspend restores.
    if (!FaceShown(0) && !FaceShown(1)) Suspend();
    return;
  }
  if (!alloc_failed) {
    CheckFaces();
    return;
  }
  alloc_failed = 0;
  // A face can still be shown if the allocator hook could not redirect. The tick site is then
  // switched to the release call, and later frames wait for the faces to disappear.
  if (FaceShown(0) || FaceShown(1)) {
    GameRomWrite(kTickSite, kReleaseCall, 3);
    releasing = 1;
    return;
  }
  Suspend();
}

// The game's object allocator ran out: remember it, and with a face shown
// let the allocator release both faces at once.
static void vram_full(CpuState *cpu, uint32_t) {
  // The hook stays registered while the mod is off or unpatched, so it has to check both before
  // touching any state.
  if (!enabled || !installed || Ram(kAllocatorMark) == 100) return;
  alloc_failed = 1;
  const uint8_t *entry = SnesRomPtr(kAllocatorRelease);
  // The release block expects native mode with 8-bit accumulator and index registers. Its first
  // byte, 0xFA, is checked so that execution is not sent into space that does not hold the block.
  // If a test fails, alloc_failed alone leaves the release to NormalHudBeforeFrame.
  if ((FaceShown(0) || FaceShown(1)) && cpu->m && cpu->x && !cpu->e && entry && *entry == 0xFA)
    interp_bridge_pre_opcode_redirect(kAllocatorRelease);
}

// ---------------------------------------------------------------------------
// The status bar while a frame is drawn
// ---------------------------------------------------------------------------

static void Write(Ppu *ppu, uint16_t address, uint16_t value) {
  // A full list drops the write itself, so no word is changed without a record to restore it from.
  if (saved_count >= sizeof(saved) / sizeof(saved[0])) return;
  saved[saved_count++] = {address, ppu->vram[address & 0x7FFF]};
  ppu->vram[address & 0x7FFF] = value;
}

static uint16_t Word(const Ppu *ppu, uint32_t address) { return ppu->vram[address & 0x7FFF]; }

// First of n consecutive unused tiles starting from first to last, or -1.
static int FreeRun(const bool *used, int first, int last, int n) {
  // The array must extend n - 1 entries past last. With last 496 and n 16, the highest index read
  // is 511.
  for (int t = first; t <= last; t++) {
    int k = 0;
    while (k < n && !used[t + k]) k++;
    if (k == n) return t;
  }
  return -1;
}

enum : uint16_t { kBg3Chars = 0x5000, kBlank = 0x2000 };

// The 2-bit pixel of a BG3 map word at (px, py) inside its tile.
static int Bg3Pixel(const Ppu *ppu, uint16_t map_word, int px, int py) {
  const int tile = map_word & 0x3FF;
  if (map_word & 0x4000) px = 7 - px;
  if (map_word & 0x8000) py = 7 - py;
  const uint16_t w = Word(ppu, kBg3Chars + 8u * tile + py);
  // Bit plane 0 is the low byte and plane 1 the high byte, leftmost pixel in the top bit: px 0
  // takes bits 7 and 15.
  return (w >> (7 - px) & 1) | ((w >> (15 - px) & 1) << 1);
}

// Player x's 10-by-2 status block drawn into 8 by 2 tiles of 5/4 narrower columns.
static void Squeeze(Ppu *ppu, uint32_t map, bool *used, int x) {
  // The search covers tiles 256 to 511. Tile 511 ends at word 0x5FFF, just below the object tiles
  // at 0x6000.
  const int t = FreeRun(used, 256, 496, 16);
  if (t < 0) return;
  // Player 0 moves from columns 3-12 to 5-12 and player 1 from 21-30 to 22-29, which keeps the
  // block clear of the two columns blanked for each face.
  const int c0 = x ? 21 : 3, c1 = x ? 22 : 5;
  // All source pixels are copied out first, because the old and new cells overlap and are blanked
  // before redrawing.
  uint8_t src[16][80];
  for (int row = 0; row < 2; row++)
    for (int col = 0; col < 10; col++) {
      const uint16_t w = Word(ppu, map + 32u * row + c0 + col);
      for (int py = 0; py < 8; py++)
        for (int px = 0; px < 8; px++) src[8 * row + py][8 * col + px] = (uint8_t)Bg3Pixel(ppu, w, px, py);
    }
  for (int row = 0; row < 2; row++)
    for (int col = 0; col < 10; col++) Write(ppu, (uint16_t)(map + 32u * row + c0 + col), kBlank);
  for (int row = 0; row < 2; row++)
    for (int k = 0; k < 8; k++) {
      const int tile = t + 8 * row + k;
      for (int py = 0; py < 8; py++) {
        uint16_t w = 0;
        for (int px = 0; px < 8; px++) {
          // Drops the last of every five source columns: targets 0, 1, 2, 3, 4 read 0, 1, 2, 3, 5,
          // and target 63 reads 78.
          const int v = src[8 * row + py][(5 * (8 * k + px)) / 4];
          w |= (uint16_t)((v & 1) << (7 - px) | (v >> 1 & 1) << (15 - px));
        }
        Write(ppu, (uint16_t)(kBg3Chars + 8 * tile + py), w);
      }
      Write(ppu, (uint16_t)(map + 32u * row + c1 + k), (uint16_t)(kBlank | tile));
      // Marks the tile so that the other player's block gets a different run.
      used[tile] = true;
    }
}

// Player x's fixed head on BG1 becomes a copy with its middle rows in colour 4.
static void HideFixedHead(Ppu *ppu, int x) {
  const PpuRegs &r = ppu->regs;
  // Character data must start at word 0 for BG1 and BG2. The value 0x3A puts BG2's map at 0x3800
  // with 2048 words, the range scanned below, which also contains both head positions.
  if (r.bg12nba != 0 || (r.bgsc[0] & 0xFC) != 0x30 || r.bgsc[1] != 0x3A) return;
  const uint16_t head = x ? 0x3C14 : 0x3C03;
  const int b = x ? 0xF4 : 0xEE;
  for (int i = 0; i < 6; i++)
    if (Word(ppu, head + 0x20u * (i / 2) + i % 2) != 0x2000 + b + i) return;
  // Tiles stop at 767 because a tile takes 16 words and tile 768 would begin at 0x3000, where
  // BG1's map starts. The scan is repeated for each player, so the second one sees the first one's
  // copies as used.
  bool used[768 + 8] = {};
  const uint32_t bg1 = (uint32_t)(r.bgsc[0] & 0xFC) << 8;
  const uint32_t bg1_words = 1024u << ((r.bgsc[0] & 1) + (r.bgsc[0] >> 1 & 1));
  for (uint32_t i = 0; i < bg1_words; i++) {
    const int tile = Word(ppu, bg1 + i) & 0x3FF;
    if (tile < 768) used[tile] = true;
  }
  for (uint32_t i = 0; i < 2048; i++) {
    const int tile = Word(ppu, 0x3800 + i) & 0x3FF;
    if (tile < 768) used[tile] = true;
  }
  const int t = FreeRun(used, 640, 762, 6);
  if (t < 0) return;
  for (int i = 0; i < 6; i++) {
    const int from = b + i, to = t + i;
    for (int row = 0; row < 8; row++) {
      const int y = 8 * (i / 2) + row;
      // Rows 4 to 20 of the 24 are filled. Planes 0, 1 and 3 are clear and plane 2 is set, which
      // gives colour 4 in all eight pixels.
      const bool painted = y >= 4 && y <= 20;
      Write(ppu, (uint16_t)(16 * to + row), painted ? 0x0000 : Word(ppu, 16u * from + row));
      Write(ppu, (uint16_t)(16 * to + 8 + row), painted ? 0x00FF : Word(ppu, 16u * from + 8 + row));
    }
    Write(ppu, (uint16_t)(head + 0x20u * (i / 2) + i % 2), (uint16_t)(0x2000 | to));
  }
}

void NormalHudObserve(Ppu *ppu, int line, void *) {
  if (!ppu) return;
  if (line == 224) {
    if (!drawn) return;
    // Undone newest first, since Squeeze writes some map cells twice and the oldest record must
    // win.
    for (uint32_t i = saved_count; i-- > 0;) ppu->vram[saved[i].address & 0x7FFF] = saved[i].old;
    saved_count = 0;
    ppu->vram_writes++;
    drawn = 0;
    return;
  }
  if (line != 1 || !enabled || drawn || !NormalStage()) return;
  const PpuRegs &r = ppu->regs;
  const uint8_t bg3sc = r.bgsc[2];
  const uint32_t map = (uint32_t)(bg3sc & 0xFC) << 8;
  const uint32_t words = bg3sc & 2 ? 2048 : 1024;
  // The fixed addresses used here hold only in mode 1 with BG3 tiles at 0x5000 and object tiles at
  // 0x6000. The map must be 32 columns wide and end before the tiles, or edits to one would damage
  // the other.
  if ((r.bgmode & 7) != 1 || (r.bg34nba & 0x0F) != 5 || (r.obsel & 7) != 3 || (bg3sc & 1) || map > 0x4C00 ||
      map + words > 0x5000)
    return;
  bool used[512 + 16] = {};
  for (uint32_t i = 0; i < words; i++) {
    const int tile = Word(ppu, map + i) & 0x3FF;
    if (tile < 512) used[tile] = true;
  }
  saved_count = 0;
  for (int x = 0; x < 2; x++) {
    if (!FaceShown(x)) continue;
    HideFixedHead(ppu, x);
    // A seat with the high bit set has its wide status block narrowed before the face cells are
    // blanked.
    if (Ram(kSeatState + x) & 0x80) Squeeze(ppu, map, used, x);
    for (int row = 0; row < 2; row++)
      for (int col = 0; col < 2; col++) Write(ppu, (uint16_t)(map + 32u * row + 3 + 17 * x + col), kBlank);
  }
  if (saved_count) {
    ppu->vram_writes++;
    drawn = 1;
  }
}

bool NormalHudEnabled(void) { return enabled; }

static void reset_plugin(void) {
  NormalHudReset();
  enabled = 0;
  // NormalHudReset keeps the suspension, so a full reset clears it here.
  suspended_stage = 0;
}

static void activate(void) { enabled = 1; }

void register_normal_hud(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.normal.hud-faces", activate);
}
