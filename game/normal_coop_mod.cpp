/*
 * Lets up to five seats play in the game's stages by patching the cartridge image and editing work
 * RAM while the game runs. Before a frame the code installs itself if needed, reads the pads,
 * settles the seat count, and has configure() put the recorded bytes back and write the ones the
 * current scene needs. During the frame a pc hook and several pre-opcode hooks step in at fixed
 * addresses to place seats, share palettes and hand out sprite pages. After the frame the real pad
 * states are put back. Nearly all of it hangs on Live(), which needs a play scene and a count of
 * three or more. The recorded bytes are what make the patching reversible, so sites must be
 * recorded before they are written.
 */
#include "game/normal_coop_mod.h"

#include <cstring>
#include <initializer_list>

#include "game/clock_mounts.h"
#include "game/coop_corner_spawns_mod.h"
#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "snes/ppu.h"
#include "snes/snes.h"

// ---------------------------------------------------------------------------
// Work RAM and cartridge addresses
// ---------------------------------------------------------------------------

enum : uint32_t {
  // Offsets into g_ram. Seat fields are arrays indexed by seat, 0 to 4; object fields are indexed
  // by the object's even number, 0 to 0x5E.
  kScene = 0x1031,
  kSeveralPlayers = 0x1032,
  kBattleFlags = 0x1D1A,
  kReviveGate = 0x1D1E,
  kLives = 0x1D23,
  kPlayerMode = 0x1D24,
  kSeatsInPlay = 0x1D25,
  kSlotBase = 0x1CBF,
  kMarker = 0x011E,
  kActor = 0x008D,
  kSeatState = 0x15A2,
  kCharacter = 0x16C2,
  kPalette = 0x16DA,
  kPlayerObject = 0x17FA,
  kMountObject = 0x180D,
  kSeatTile = 0x16AA,
  kSpawnColumn = 0x4E8D,
  kSpawnRow = 0x4EA5,
  kPlaceColumn = 0x1D28,
  kPlaceRow = 0x1D2A,
  kPassable = 0x1052,
  kFree = 0x1152,
  kObjectX = 0x055F,
  kObjectY = 0x05BF,
  kScrollX = 0x1D3B,
  kScrollY = 0x1D3D,
  kSeatXLow = 0x182A,
  kSeatYLow = 0x1872,
  kObjectPalette = 0x06DF,
  kObjectIdentity = 0x04FF,
  kRefill = 0x085F,
  kPaletteNumber = 0x2B10,
  kPaletteRefs = 0x0349,
  kPaletteState1 = 0x2B18,
  kPaletteState2 = 0x2B20,
  kPaletteRun = 0x0347,
  kPaletteMask = 0x0348,
  kPaletteUpload = 0x0351,
  kColours1 = 0x2A10,
  kColours2 = 0x2DEA,
  kPageOwners = 0x1D00,
  kPagesUsable = 0x1D10,
  kPageSelected = 0x1D11,
  kUploadGraphic = 0x1CCC,
  kUploadObject = 0x1CD6,
  kUploadHalf = 0x1CEA,
  kFrameCounter = 0x0069,
  kEnemyCycle = 0x4DA2,
};

// The first five are areas that receive generated or fixed routines. Their spacing limits the
// routine size: the spawn area starts at 0xC24300 and other patched bytes begin at 0xC24340, 64
// bytes later.
enum : uint32_t {
  kSeatInit = 0xC45B00,
  kSpawnRoutine = 0xC24300,
  kRejoinRoutine = 0xC57000,
  kPageAllocator = 0xC57100,
  kPageService = 0xC57140,
  kPageServiceNoUpload = 0xC57157,
  kPageRefused = 0xC5714E,
  kPageUpload = 0xC56B77,
  kPaletteFull = 0xC00303,
  kSeatColours = 0xC437B0,
  kSeatColoursReturn = 0xC437CC,
  kEnemyDistances = 0xC3FF70,
  kStageStart = 0xC21697,
  kLeavePlay = 0xC43794,
};

constexpr uint8_t kStart = 0x08, kMarkerValue = 0x13;

// The palette hooks' sites: LDA #$FF, PHA and the RTS they lead to.
static const uint8_t kPaletteFullBytes[2] = {0xA9, 0xFF}, kPushBytes[1] = {0x48}, kReturnBytes[1] = {0x60};
// add_hooks registers nothing unless GameRomSitesMatch accepts this list.
static const GameRomSite kSites[] = {{kPaletteFull, sizeof(kPaletteFullBytes), kPaletteFullBytes},
                                     {kSeatColours, sizeof(kPushBytes), kPushBytes},
                                     {kSeatColoursReturn, sizeof(kReturnBytes), kReturnBytes}};
const GameRomSiteList kNormalCoopSites = {"co-op", kSites, sizeof(kSites) / sizeof(kSites[0])};
// RecordList yields 88 spans, so 96 records leave room for eight more. Raise kMaxPatches, and the
// span array in install, before adding beyond that.
constexpr int kSeats = 5, kMaxPatches = 96, kMaxBossSites = 128, kMaxEnemySites = 64;

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

struct PatchRecord {
  // The longest recorded span is the 96-byte rejoin area, which fits the 128 bytes of saved.
  uint32_t site;
  uint32_t length;
  uint8_t saved[128];
};

static uint8_t enabled, installed, player_menu;
// Chosen number of seats, 1 to 5. A scene may admit fewer, so code that concerns the current scene
// uses Bound() instead.
static uint32_t count = 1;
// Bit s is set while seat s takes part. Leaving play clears it and a revival sets it again.
static uint8_t active_mask = 1;
static uint16_t previous_pad, raw_pad;
static uint16_t previous_seats[kSeats], raw_seats[kSeats];
// block_start_mask lasts until the seat lets go of Start; suppressed_mask lasts one frame and
// marks the pads that need putting back.
static uint8_t block_start_mask, suppressed_mask, rejoin_pressed, revive_mask;
static uint8_t preserve_characters, campaign_characters[kSeats], campaign_palettes[kSeats];
// Record bytes of seats the current scene has no room for. A row means something only while the
// seat's bit in benched_mask is set.
static uint8_t benched_mask, benched[kSeats][10];
static uint8_t spawn_check;
// Extra seat whose palette is being requested just now, or -1. It is set and cleared by the pc
// hook and read by palette_full.
static int32_t pending_seat = -1;
static PatchRecord patches[kMaxPatches];
static uint32_t patch_count;
// Addresses of operand bytes, not of the opcodes before them. The values found at installation sit
// beside them so that each patch is computed from the recorded byte.
static uint32_t boss_sites[kMaxBossSites], boss_site_count;
static uint8_t boss_original[kMaxBossSites];
static uint32_t enemy_sites[kMaxEnemySites], enemy_site_count;
static uint8_t enemy_original[kMaxEnemySites];
static GamePcHookLink link;
// Stays set through reset_plugin, so a later installation does not register the same pre-opcode
// hooks again.
static uint8_t palette_hooks;

// What the last upload put in each of the 16 sprite pages: object, graphic and half.
// page_service_entry compares a request with this to skip a needless upload.
static uint8_t page_owner[16], page_archive[16], page_half[16];
// Indexed by object number divided by two, which gives 48 entries for objects 0 to 0x5E.
static uint8_t pageless_set[48], pageless_archive[48], deferred_refill[48];

// Palette mask bits for seats 2, 3 and 4, meaning slots 7, 6 and 5. own_palettes computes the same
// slots as 7 - (s - 2), so the two must agree.
static const uint8_t extra_slots[3] = {0x80, 0x40, 0x20};

// ---------------------------------------------------------------------------
// Scenes and masks
// ---------------------------------------------------------------------------

static uint8_t Ram(uint32_t a) { return g_ram[a]; }
static uint8_t Scene(void) { return g_ram[kScene]; }

static bool PlayScene(uint8_t scene) { return scene == 3 || scene == 8 || (scene >= 13 && scene <= 115); }
static bool StageCondition(void) { return PlayScene(Scene()) && !(Ram(kBattleFlags) & 1); }
// One or two seats are left to the game's own code; the patches and hooks act from three seats up.
static bool Live(void) { return StageCondition() && count >= 3; }

// Scene 106 lies inside the 103 to 110 range, so it has to be tested first.
static uint32_t SeatLimit(uint8_t scene) {
  if (scene == 106) return 3;
  if (scene >= 103 && scene <= 110) return 4;
  return 5;
}
// Seats that can play in this scene. A count of 5 gives 3 in scene 106, 4 in scene 103 and 5 in
// scene 13.
static uint32_t Bound(void) {
  uint32_t limit = SeatLimit(Scene());
  return count < limit ? count : limit;
}

static int Bits(unsigned v) { return __builtin_popcount(v); }

// $1D25 and $1D24 from the chosen seats and the scene's limit.
static void set_masks(void) {
  // With five seats in scene 106 the bound is 3 and the mask 0b00111, so bits of seats 3 and 4
  // drop out. If nothing is left, seat 0 stands in, so the game does not see an empty mask.
  uint8_t m = active_mask & (uint8_t)((1u << Bound()) - 1);
  uint8_t x = m < 2 ? 1 : m;
  g_ram[kSeatsInPlay] = x;
  g_ram[kPlayerMode] = Bits(x) < 2 ? 1 : 3;
}

static void mark_coop(void) {
  set_masks();
  g_ram[kSlotBase] = 5;
  g_ram[kMarker] = kMarkerValue;
}

// ---------------------------------------------------------------------------
// Cartridge records
// ---------------------------------------------------------------------------

static const uint32_t kLoopBounds[16] = {0xC3119C, 0xC313A9, 0xC32CB3, 0xC347FB, 0xC34817, 0xC315C0,
                                         0xC31938, 0xC327AF, 0xC3296C, 0xC32EE9, 0xC33CA7, 0xC348AE,
                                         0xC02DB1, 0xC119AB, 0xC15D74, 0xC16B33};
static const uint32_t kMarkerSites[28] = {0xC40275, 0xC40817, 0xC40B43, 0xC41E00, 0xC42BFD, 0xC43588, 0xC43CA2,
                                          0xC43F97, 0xC4434A, 0xC4435E, 0xC4443E, 0xC44F2F, 0xC451BF, 0xC454E4,
                                          0xC45509, 0xC4501A, 0xC45028, 0xC4504A, 0xC450AB, 0xC450B3, 0xC450E0,
                                          0xC450EE, 0xC450FA, 0xC5265A, 0xC43D39, 0xC43D51, 0xC43D6B, 0xC43D82};
static const uint32_t kBoundOperands[6] = {0xC502FF, 0xC20C9F, 0xC56195, 0xC561C6, 0xC16BA1, 0xC0373F};
static const uint32_t kThreeByteSites[8] = {0xC43D3D, 0xC43D43, 0xC43D54, 0xC43D5A,
                                            0xC43D71, 0xC43D77, 0xC43D89, 0xC43D8F};
static const uint32_t kRuskelBytes[4] = {0xC43C83, 0xC43C8C, 0xC43C98, 0xC43C9F};
static const uint32_t kRoutineAreas[5] = {kSeatInit, kSpawnRoutine, kRejoinRoutine, kPageAllocator, kPageService};

struct SiteSpan {
  uint32_t site, length;
};

// Every site co-op records, in order.
static int RecordList(SiteSpan *out) {
  // Whatever configure or the pc hook writes must lie in one of these spans, or in the boss and
  // enemy lists. Otherwise RestoreSites cannot undo it and the bytes stay in the image after a
  // scene change.
  int n = 0;
  auto add = [&](uint32_t site, uint32_t length) { out[n++] = {site, length}; };
  add(0xC4286F, 3);
  add(0xC502FF, 2);
  add(0xC5060E, 3);
  add(0xC56AF5, 3);
  add(kStageStart, 3);
  add(kLeavePlay, 1);
  for (uint32_t a : kLoopBounds) add(a, 1);
  add(0xC34766, 1);
  add(0xC34B8F, 3);
  add(kEnemyDistances, 25);
  add(0xC21F2B, 3);
  add(0xC0374D, 4);
  add(0xC24350, 16);
  add(0xC42260, 2);
  add(0xC453F0, 4);
  add(0xC45B40, 27);
  add(0xC24340, 12);
  add(0xC216B8, 4);
  add(0xC216EE, 4);
  for (uint32_t a : kRuskelBytes) add(a, 1);
  add(0xC43C75, 6);
  for (uint32_t a : kMarkerSites) add(a, 2);
  add(0xC1002A, 1);
  add(0xC1004A, 1);
  // Starts at 1 because the first operand, 0xC502FF, was added near the top of the list.
  for (int i = 1; i < 6; i++) add(kBoundOperands[i], 2);
  for (uint32_t a : kThreeByteSites) add(a, 3);
  add(kSeatInit, 32);
  add(kSpawnRoutine, 64);
  add(kRejoinRoutine, 96);
  add(kPageAllocator, 42);
  add(0xC56AE3, 3);
  add(kPageService, 29);
  return n;
}

static void Put(uint32_t adr, std::initializer_list<uint8_t> bytes) {
  GameRomWrite(adr, bytes.begin(), bytes.size());
}
static void Put1(uint32_t adr, uint8_t v) { GameRomWrite(adr, &v, 1); }

// The byte the site held at installation (its record), or the image's.
static uint8_t Saved(uint32_t adr) {
  // Patches that add to a byte go through here, so running them every frame does not add to an
  // already patched value. Addresses outside the records are read from the image as it stands.
  for (uint32_t i = 0; i < patch_count; i++)
    if (adr >= patches[i].site && adr < patches[i].site + patches[i].length)
      return patches[i].saved[adr - patches[i].site];
  const uint8_t *p = SnesRomPtr(adr);
  return p ? *p : 0;
}

// Matches by start address only, so the recorded span must begin exactly at the area's constant.
static bool IsRoutineArea(uint32_t site) {
  for (uint32_t a : kRoutineAreas)
    if (a == site) return true;
  return false;
}

// With routines_too false the generated routines survive. They are rebuilt at moments of their
// own, such as the stage start, and a per-frame restore would wipe them in between.
static void RestoreSites(bool routines_too) {
  for (uint32_t i = 0; i < patch_count; i++)
    if (routines_too || !IsRoutineArea(patches[i].site))
      GameRomWrite(patches[i].site, patches[i].saved, patches[i].length);
  for (uint32_t i = 0; i < boss_site_count; i++) Put1(boss_sites[i], boss_original[i]);
  // The high byte can be a constant because ScanEnemySites accepts only operands ending in 0x1F.
  for (uint32_t i = 0; i < enemy_site_count; i++) Put(enemy_sites[i], {enemy_original[i], 0x1F});
}

// Finds operands by the bytes around them instead of a fixed list. It must run before configure
// has patched any of them, since the byte found is kept as the one to restore.
static void ScanBossSites(void) {
  boss_site_count = 0;
  for (uint32_t p = 0xC52600; p <= 0xC539FF && boss_site_count < kMaxBossSites; p++) {
    uint8_t b[10] = {};
    if (!GameRomRead(p, b, 1)) continue;
    GameRomRead(p, b, sizeof(b));
    // Tests four bytes for a long call into bank 0xC4 with either of two target addresses.
    auto jsl = [&](int at, uint8_t lo1, uint8_t hi1, uint8_t lo2, uint8_t hi2) {
      return b[at] == 0x22 && b[at + 3] == 0xC4 &&
             ((b[at + 1] == lo1 && b[at + 2] == hi1) || (b[at + 1] == lo2 && b[at + 2] == hi2));
    };
    bool hit = false;
    // 0x17FC and 0x17FD are kPlayerObject + 2 and + 3, the entries just after the first two seats.
    // configure moves them beyond the extra seats where a scene needs it.
    if (b[0] == 0xAD && (b[1] == 0xFC || b[1] == 0xFD) && b[2] == 0x17) hit = true;
    if (b[0] == 0xA9 && (b[1] == 2 || b[1] == 3) && jsl(2, 0xA3, 0x3B, 0x3A, 0x2B)) hit = true;
    if (b[0] == 0xA2 && (b[1] == 2 || b[1] == 3) && b[2] == 0xA9) {
      // The call follows either directly or after one more two-byte instruction, so it is looked
      // for at offset 4 and at offset 6.
      if (jsl(4, 0xDE, 0x3B, 0x24, 0x3C)) hit = true;
      if (b[4] == 0xA0 && jsl(6, 0xDE, 0x3B, 0x24, 0x3C)) hit = true;
    }
    if (hit) {
      // Points at the byte after the opcode, the one configure changes.
      boss_sites[boss_site_count] = p + 1;
      boss_original[boss_site_count++] = b[1];
    }
  }
}

static void ScanEnemySites(void) {
  enemy_site_count = 0;
  for (uint32_t p = 0xC31100; p <= 0xC348FF && enemy_site_count < kMaxEnemySites; p++) {
    uint8_t b[3];
    if (!GameRomRead(p, b, 3)) continue;
    // Accepts operands 0x1FF4 to 0x1FFF, twelve bytes that configure treats as six rows of two.
    if ((b[0] == 0x99 || b[0] == 0x9D || b[0] == 0xB9) && b[1] >= 0xF4 && b[2] == 0x1F) {
      enemy_sites[enemy_site_count] = p + 1;
      enemy_original[enemy_site_count++] = b[1];
    }
  }
}

// ---------------------------------------------------------------------------
// Routines written into the image
// ---------------------------------------------------------------------------

static const uint8_t kPageAllocatorBytes[42] = {
    0xDA, 0xA2, 0x00, 0xBD, 0x00, 0x1D, 0x30, 0x15, 0xE8, 0xE0, 0x10, 0x90, 0xF6, 0xA2, 0x0F, 0x98, 0xDD, 0x00, 0x1D, 0xF0, 0x0B,
    0xCA, 0x10, 0xF8, 0xA0, 0x7F, 0x4C, 0x04, 0x6B, 0x4C, 0x04, 0x6B, 0x8A, 0x0A, 0x09, 0x60, 0x8D, 0x11, 0x1D, 0x18, 0xFA, 0x60};
static const uint8_t kPageServiceBytes[29] = {0x20, 0xF5, 0x6A, 0xB0, 0x09, 0x20, 0x36, 0x6B, 0x20, 0x77,
                                              0x6B, 0x4C, 0xEE, 0x6A, 0xBC, 0xD6, 0x1C, 0x20, 0x56, 0x6B,
                                              0x4C, 0xEE, 0x6A, 0x20, 0x36, 0x6B, 0x4C, 0xEE, 0x6A};
static const uint8_t kMountSlotBytes[27] = {0xDA, 0xBD, 0xDA, 0x16, 0xAA, 0xBD, 0xFA, 0x17, 0x30, 0x0B, 0xAA, 0xBD, 0xDF, 0x06,
                                            0xC9, 0x08, 0xB0, 0x03, 0xFA, 0x60, 0xEA, 0xFA, 0xBD, 0xDA, 0x16, 0x1A, 0x60};
static const uint8_t kPointDamageBytes[16] = {0xE0, 0x05, 0x90, 0x08, 0xE0, 0x13, 0xB0, 0x04,
                                              0x5C, 0x51, 0x37, 0xC0, 0x5C, 0x78, 0x37, 0xC0};

static bool TakesPart(int s) {
  const uint32_t l = Bound();
  const uint8_t m = active_mask & (uint8_t)((1u << l) - 1);
  // Seat 0 takes part when the mask is below 2, which matches the fallback in set_masks. The spawn
  // routine therefore has at least one entry.
  if (s == 0) return (m & 1) || m < 2;
  return (uint32_t)s < l && (m >> s & 1);
}

// Writes two lead bytes, one eight-byte entry per seat taking part and three closing bytes. Five
// seats need 2 + 40 + 3 = 45 of the 64 recorded bytes. The pc hook finds entries by this two-byte
// lead and eight-byte stride, so a change of layout must be made there too.
static void build_spawn(void) {
  uint8_t code[64];
  int n = 0;
  code[n++] = 0xDA;
  code[n++] = 0x5A;
  for (int s = 0; s < kSeats; s++) {
    if (!TakesPart(s)) continue;
    const uint8_t entry[8] = {0xA2, (uint8_t)s, 0xA9, (uint8_t)s, 0x22, 0x69, 0x2A, 0xC4};
    memcpy(code + n, entry, 8);
    n += 8;
  }
  code[n++] = 0x7A;
  code[n++] = 0xFA;
  code[n++] = 0x60;
  GameRomWrite(kSpawnRoutine, code, n);
}

// Writes a 15-byte entry for each seat in revive_mask, then three closing bytes: 78 of 96 for five
// seats. With an empty mask only the closing bytes remain. The pc hook reads the seat number back
// from the second byte of an entry.
static void build_rejoin(void) {
  uint8_t code[96];
  int n = 0;
  for (int s = 0; s < kSeats; s++) {
    if (!(revive_mask >> s & 1)) continue;
    const uint8_t entry[15] = {0xA2, (uint8_t)s, 0x8A, 0x22, 0x69, 0x2A, 0xC4, 0x8A,
                               0x22, 0xCF, 0x28, 0xC4, 0xCE, 0x23, 0x1D};
    memcpy(code + n, entry, 15);
    n += 15;
  }
  code[n++] = 0x4C;
  code[n++] = 0x5C;
  code[n++] = 0x06;
  GameRomWrite(kRejoinRoutine, code, n);
}

// ---------------------------------------------------------------------------
// Per-frame patching
// ---------------------------------------------------------------------------

static void configure(void) {
  // Starting from the recorded bytes means no patch of a previous scene lingers. It also undoes
  // the byte the pc hook writes at kLeavePlay.
  RestoreSites(false);
  if (!Live()) {
    // The marker shows that co-op was on, so this clean-up happens once. The slot base goes back
    // to 2 only if it still holds the 5 that co-op wrote.
    if (Ram(kMarker) == kMarkerValue) {
      g_ram[kMarker] = 0;
      if (StageCondition() && Ram(kSlotBase) == 5) g_ram[kSlotBase] = 2;
    }
    return;
  }
  mark_coop();
  const uint8_t l = (uint8_t)Bound();
  const uint8_t scene = Scene();
  const bool ruskel = scene >= 103 && scene <= 110;
  // Number of seats beyond the first two. Live() ensures at least three chosen seats and no scene
  // admits fewer than three, so this is 1 to 3.
  const uint8_t v = (uint8_t)(l - 2);

  // Low byte first, 0x1E 0x01 is kMarker, so these sites now refer to the marker that mark_coop
  // sets.
  for (uint32_t a : kMarkerSites) Put(a, {0x1E, 0x01});
  for (uint32_t a : {0xC1002Au, 0xC1004Au})
    if (Saved(a) == 0x20) Put1(a, 0x1F);
  Put(0xC43C75, {0xA9, 0x05, 0xEA, 0x8D, 0xBF, 0x1C});
  Put1(0xC42261, kMarkerValue);
  GameRomWrite(0xC45B40, kMountSlotBytes, sizeof(kMountSlotBytes));
  Put(0xC453F0, {0x20, 0x40, 0x5B, 0xEA});
  // Computed from the recorded byte, so the 0x11 is added once however often this runs.
  for (uint32_t a : kThreeByteSites) Put1(a + 1, (uint8_t)(Saved(a + 1) + 0x11));
  {
    uint8_t code[32];
    int n = 0;
    // Covers the chosen seats and not just Bound(), so seats the current scene has no room for are
    // set up as well. Five entries and the ending take 25 + 3 = 28 of the 32 recorded bytes.
    for (uint32_t s = 0; s < count && s < kSeats; s++) {
      const uint8_t entry[5] = {0xA9, (uint8_t)s, 0x20, 0x06, 0x29};
      memcpy(code + n, entry, 5);
      n += 5;
    }
    code[n++] = 0x4C;
    code[n++] = 0x79;
    code[n++] = 0x28;
    GameRomWrite(kSeatInit, code, n);
  }
  // The last two bytes are the low half of kSeatInit, 0x5B00, low byte first. The similar writes
  // below hold the low halves of kPageAllocator, kPageService, kRejoinRoutine, kEnemyDistances and
  // kSpawnRoutine. Moving one of those constants means changing its bytes here as well.
  Put(0xC4286F, {0x4C, 0x00, 0x5B});
  for (uint32_t a : kBoundOperands) Put1(a + 1, l);
  Put(0xC56AF5, {0x4C, 0x00, 0x71});
  Put(0xC56AE3, {0x4C, 0x40, 0x71});
  Put(0xC5060E, {0x4C, 0x00, 0x70});
  for (uint32_t i = 0; i < enemy_site_count; i++) {
    // Turns rows of two bytes into rows of five at 0x0100, one byte per seat. Operand 0x1FF9 gives
    // k = 2 and b = 1, hence 0x010B. The six rows end at 0x011D, directly below kMarker at 0x011E,
    // so another row would overwrite the marker.
    const int k = (enemy_original[i] - 0xF4) / 2, b = (enemy_original[i] - 0xF4) % 2;
    const uint16_t operand = (uint16_t)(0x0100 + 5 * k + b);
    Put(enemy_sites[i], {(uint8_t)operand, (uint8_t)(operand >> 8)});
  }
  Put1(0xC34766, 0x1E);
  for (uint32_t a : kLoopBounds) Put1(a, l);
  Put(kEnemyDistances, {0x20, 0x5C, 0x47, 0x5A, 0xA0, 0x02, 0xC0, l,    0xB0, 0x0D, 0xB9, 0xA2, 0x15,
                        0x29, 0x80, 0xD0, 0x03, 0x20, 0xCC, 0x46, 0xC8, 0x80, 0xEF, 0x7A, 0x60});
  Put(0xC34B8F, {0x20, 0x70, 0xFF});
  if (ruskel) {
    Put(0xC24340, {0xA7, 0x0D, 0x3A, 0xC9, 0x02, 0x90, 0x03, 0x18, 0x69, v, 0xAA, 0x60});
    Put(0xC216B8, {0x20, 0x40, 0x43, 0xEA});
    Put(0xC216EE, {0x20, 0x40, 0x43, 0xEA});
    // Moves the entries after the first two seats past the extra ones. With four seats v is 2, so
    // 0xFC becomes 0xFE, which is kPlayerObject + 4.
    for (uint32_t i = 0; i < boss_site_count; i++) Put1(boss_sites[i], (uint8_t)(boss_original[i] + v));
    for (uint32_t a : kRuskelBytes) Put1(a, (uint8_t)(Saved(a) + v));
  }
  GameRomWrite(0xC24350, kPointDamageBytes, sizeof(kPointDamageBytes));
  Put(0xC0374D, {0x5C, 0x50, 0x43, 0xC2});
  Put1(0xC21F2C, 0x24);
  Put(kStageStart, {0x4C, 0x00, 0x43});
}

// ---------------------------------------------------------------------------
// Seats: tiles, placing, parking
// ---------------------------------------------------------------------------

static bool Open(int t) { return Ram(kPassable + t) < 0x20 && Ram(kFree + t) < 0x40; }
// Bit 7 of the object number means the seat has none, so check this before using the number as an
// index.
static bool HasObject(int s) { return !(Ram(kPlayerObject + s) & 0x80); }
static bool InPlay(int s) { return !(Ram(kSeatState + s) & 0x80); }

// A stored tile of 0 means none is known yet, and the tile is worked out from the object's
// position, rounded to the nearest one. Position x 0x48, y 0x33 gives column 5 and row 3, tile
// 0x35.
static int SeatTileOf(int k) {
  const int t = Ram(kSeatTile + k);
  if (t) return t;
  const int o = Ram(kPlayerObject + k);
  const int x = (Ram(kObjectX + o) + Ram(kScrollX)) & 0xFF;
  const int y = (Ram(kObjectY + o) + Ram(kScrollY)) & 0xFF;
  return ((x + 8) >> 4) + ((y + 8) & 0xF0);
}

// Seats without an object or out of play do not hold a tile, and neither does the seat being
// placed.
static bool Taken(int t, int seat) {
  for (int k = 0; k < (int)count && k < kSeats; k++)
    if (k != seat && HasObject(k) && InPlay(k) && SeatTileOf(k) == t) return true;
  return false;
}

// Beyond being open and not taken, the tile needs an open neighbour inside the playfield so the
// seat is not walled in. Callers pass rows 1 to 11 and columns 1 to 13; row 11 is the last, so
// nothing below it is considered.
static bool Acceptable(int t, int seat) {
  if (!Open(t) || Taken(t, seat)) return false;
  const int i = t >> 4, j = t & 15;
  if (j >= 2 && Open(t - 1)) return true;
  if (j <= 12 && Open(t + 1)) return true;
  if (i >= 2 && Open(t - 16)) return true;
  if (i == 11) return false;
  return Open(t + 16);
}

// Picks a wanted row a and column b, then returns the nearest acceptable tile, or -1 if there is
// none.
static int32_t spawn_tile(int seat, bool rejoin) {
  int a, b;
  if (rejoin) {
    // A returning seat aims for its last spawn tile.
    b = Ram(kSpawnColumn + seat);
    a = Ram(kSpawnRow + seat);
  } else if (Ram(kBattleFlags) & 0x0C) {
    // Extra seats line up on seat 0's row. With seats 0 and 1 in columns 3 and 11, seat 2 wants
    // column 1, seat 3 column 13 and seat 4 column 7.
    a = Ram(kSpawnRow);
    if (seat == 3)
      b = Ram(kSpawnColumn + 1) + 2;
    else if (seat == 2)
      b = Ram(kSpawnColumn) - 2;
    else
      b = (Ram(kSpawnColumn) + Ram(kSpawnColumn + 1)) >> 1;
  } else if (CoopCornerSpawnsEnabled()) {
    // Pairs of column and row, indexed by seat; the first two pairs only keep the index aligned,
    // as seats 0 and 1 are placed elsewhere.
    static const int kCorner[5][2] = {{0, 0}, {0, 0}, {1, 11}, {13, 11}, {7, 6}};
    b = kCorner[seat][0];
    a = kCorner[seat][1];
  } else {
    // Seat 3 starts beside seat 1, seats 2 and 4 beside seat 0, one step towards the middle. From
    // column 1, row 1, seat 2 wants column 2 and seat 4 wants row 2.
    const int from = seat == 3 ? 1 : 0;
    b = Ram(kSpawnColumn + from);
    a = Ram(kSpawnRow + from);
    if (seat == 4)
      a += a < 6 ? 1 : -1;
    else
      b += b < 7 ? 1 : -1;
  }
  // Distance is rows plus columns. The strict comparison keeps the first of equal tiles, so ties
  // go to the upper row and then to the left column.
  int best = 1000, tile = -1;
  for (int i = 1; i <= 11; i++)
    for (int j = 1; j <= 13; j++) {
      const int f = (a > i ? a - i : i - a) + (b > j ? b - j : j - b);
      if (f < best && Acceptable(16 * i + j, seat)) {
        best = f;
        tile = 16 * i + j;
      }
    }
  return tile;
}

static void position(int s, bool rejoin) {
  const int32_t t = spawn_tile(s, rejoin);
  if (t < 0) {
    // With no tile to stand on, the seat is put out of play: 0x80 is the bit InPlay tests.
    g_ram[kSeatState + s] = 0x80;
    return;
  }
  g_ram[kPlaceColumn] = (uint8_t)(t & 0xF);
  g_ram[kPlaceRow] = (uint8_t)(t >> 4);
  // Remembering the tile actually used gives a later rejoin its target.
  g_ram[kSpawnColumn + s] = g_ram[kPlaceColumn];
  g_ram[kSpawnRow + s] = g_ram[kPlaceRow];
  g_ram[kSeatState + s] = 1;
}

// A seat stays on its tile when it is a playfield tile that is open, not
// another seat's and has an open neighbour; otherwise it moves whole tiles.
static void spawn_check_run(void) {
  const int l = (int)Bound();
  for (int s = 2; s < l; s++) {
    if (!HasObject(s) || !InPlay(s)) continue;
    const int t = Ram(kSeatTile + s);
    // A tile of 0 means the seat has no tile yet, so there is nothing to judge.
    if (!t) continue;
    const int i = t >> 4, j = t & 15;
    bool stays = i >= 1 && i <= 11 && j >= 1 && j <= 13 && Open(t) && !Taken(t, s);
    if (stays)
      stays = (j >= 2 && Open(t - 1)) || (j <= 12 && Open(t + 1)) || (i >= 2 && Open(t - 16)) ||
              (i <= 10 && Open(t + 16));
    if (stays) continue;
    const int32_t moved = spawn_tile(s, false);
    if (moved < 0) continue;
    const int o = Ram(kPlayerObject + s);
    // Whole-tile differences, applied below as 16 pixels each. Going from tile 0x35 to 0x47 gives
    // dc = 2 and dr = 1, so x grows by 32 and y by 16.
    const int dc = (moved & 15) - j, dr = (moved >> 4) - i;
    g_ram[kSeatTile + s] = (uint8_t)moved;
    g_ram[kSpawnColumn + s] = (uint8_t)(moved & 15);
    g_ram[kSpawnRow + s] = (uint8_t)(moved >> 4);
    // These are low bytes and may wrap, while the object's position below is 16 bits wide and must
    // carry into its high byte. Tile, spawn tile, seat position and object position have to move
    // together.
    g_ram[kSeatXLow + s] = (uint8_t)(g_ram[kSeatXLow + s] + 16 * dc);
    g_ram[kSeatYLow + s] = (uint8_t)(g_ram[kSeatYLow + s] + 16 * dr);
    uint16_t x = (uint16_t)(g_ram[kObjectX + o] | g_ram[kObjectX + o + 1] << 8);
    uint16_t y = (uint16_t)(g_ram[kObjectY + o] | g_ram[kObjectY + o + 1] << 8);
    x = (uint16_t)(x + 16 * dc);
    y = (uint16_t)(y + 16 * dr);
    g_ram[kObjectX + o] = (uint8_t)x;
    g_ram[kObjectX + o + 1] = (uint8_t)(x >> 8);
    g_ram[kObjectY + o] = (uint8_t)y;
    g_ram[kObjectY + o + 1] = (uint8_t)(y >> 8);
  }
}

// Start addresses of ten per-seat arrays, the first two being kCharacter and kPalette. The order
// is also that of benched and of the saved block, so reordering would mix up the fields of stored
// states.
static const uint32_t kRecordFields[10] = {0x16C2, 0x16DA, 0x1662, 0x167A, 0x1782,
                                           0x15D2, 0x15EA, 0x17CA, 0x4EBD, 0x4ED5};

static void park(int s) {
  for (int f = 0; f < 10; f++) benched[s][f] = g_ram[kRecordFields[f] + s];
  benched_mask |= (uint8_t)(1u << s);
}
static void unpark(int s) {
  for (int f = 0; f < 10; f++) g_ram[kRecordFields[f] + s] = benched[s][f];
  benched_mask &= (uint8_t)~(1u << s);
}

// Brings seats back once a scene has room and puts away those it has none for. With five seats,
// scene 106 parks seats 3 and 4, and a later scene 13 restores them. The parked test keeps a
// second call from overwriting the stored record.
static void park_against_limit(void) {
  const uint32_t limit = SeatLimit(Scene());
  for (uint32_t s = 0; s < count && s < kSeats; s++) {
    const bool parked = benched_mask >> s & 1;
    if (s < limit && parked) unpark((int)s);
    if (s >= limit && !parked) park((int)s);
  }
}

// Seats that take part and may rejoin; rebuilds the rejoin routine.
static void choose_revivals(void) {
  revive_mask = 0;
  const int l = (int)Bound();
  bool anyone = false;
  for (int s = 0; s < l; s++) anyone = anyone || (HasObject(s) && InPlay(s));
  // Someone must still be in play, and lives are read as signed, so 0 and values from 0x80 up
  // allow no revival.
  if (anyone && (int8_t)Ram(kLives) > 0 && !(Ram(kReviveGate) & 0xA7)) {
    // One life per revival. With two lives left and three seats asking, the two lowest-numbered
    // ones that can be placed return.
    int budget = Ram(kLives);
    for (int s = 0; s < l && budget > 0; s++) {
      if (HasObject(s) || !(rejoin_pressed >> s & 1) || spawn_tile(s, true) < 0) continue;
      revive_mask |= (uint8_t)(1u << s);
      active_mask |= (uint8_t)(1u << s);
      budget--;
    }
  }
  // Requests are dropped whether granted or not, so a refused seat must press Start again.
  rejoin_pressed = 0;
  set_masks();
  // Rebuilt even when nobody returns, since the routine would otherwise still hold the entries of
  // the previous revival.
  build_rejoin();
}

// ---------------------------------------------------------------------------
// The pc hook
// ---------------------------------------------------------------------------

static void clear_paging(void) {
  memset(pageless_archive, 0, sizeof(pageless_archive));
  memset(deferred_refill, 0, sizeof(deferred_refill));
  memset(pageless_set, 0, sizeof(pageless_set));
  // 0xFF matches no object number, so no page counts as already loaded.
  memset(page_owner, 0xFF, sizeof(page_owner));
}

// Called with the address about to run. Earlier hooks in the chain go first, even when co-op is
// not live.
static void instruction(uint32_t pc, uint32_t m, uint32_t x) {
  if (link.previous) link.previous(pc, m, x);
  if (!Live()) return;
  switch (pc) {
    case kStageStart:
      // Put back before parking, so that a seat parked below keeps its campaign character and not
      // a default one.
      if (preserve_characters) {
        for (uint32_t s = 0; s < count && s < kSeats; s++) {
          g_ram[kCharacter + s] = campaign_characters[s];
          g_ram[kPalette + s] = campaign_palettes[s];
        }
        preserve_characters = 0;
      }
      park_against_limit();
      mark_coop();
      build_spawn();
      spawn_check = 1;
      return;
    case 0xC4286F:
      clear_paging();
      // Coming from scene 8, characters and palettes are copied before the set-up that follows
      // resets them. The flag holds until the stage start or until a scene of 2 or less.
      if (Scene() == 8) {
        preserve_characters = 1;
        memcpy(campaign_characters, g_ram + kCharacter, kSeats);
        memcpy(campaign_palettes, g_ram + kPalette, kSeats);
      }
      // Run here as well as before the frame, so that the patches fit the scene as it is now.
      configure();
      return;
    case 0xC4289D:
      g_ram[kLives] = (uint8_t)(count + 2);
      return;
    case 0xC428B4: {
      // Extra seats get consecutive palette numbers: the image's byte plus 2, 3 and 4.
      const uint8_t base = Saved(0xC0BB4E);
      for (uint32_t s = 2; s < count && s < kSeats; s++) {
        g_ram[kCharacter + s] = 0;
        g_ram[kPalette + s] = (uint8_t)(base + s);
      }
      if (preserve_characters)
        for (uint32_t s = 0; s < count && s < kSeats; s++) {
          g_ram[kCharacter + s] = campaign_characters[s];
          g_ram[kPalette + s] = campaign_palettes[s];
        }
      active_mask = (uint8_t)((1u << count) - 1);
      set_masks();
      g_ram[kMarker] = kMarkerValue;
      memset(g_ram + 0x101F, 0, 5);
      g_ram[kSlotBase] = 5;
      // The seats' records were just set up anew, so parked copies are out of date.
      benched_mask = 0;
      return;
    }
    case 0xC42ADC:
    case 0xC42B90: {
      const uint8_t s = Ram(kActor);
      if (s >= 2 && s < Bound()) {
        // Opens the window in which palette_full treats a request as this seat's own. The mask
        // limits the search to the seat's one slot, and the two addresses in the next case close
        // the window.
        pending_seat = s;
        g_ram[kPaletteMask] = extra_slots[s - 2];
      }
      return;
    }
    case 0xC42AE3:
    case 0xC42BA5:
      pending_seat = -1;
      return;
    case 0xC43C60: {
      const uint32_t limit = SeatLimit(Scene());
      if (limit < count)
        for (uint32_t s = limit; s < count && s < kSeats; s++)
          if (!(benched_mask >> s & 1)) park((int)s);
      return;
    }
    case kLeavePlay: {
      const uint8_t s = Ram(kActor);
      // The last seat stays in the mask, and the routine then runs unpatched.
      if (s < Bound() && Bits(active_mask) > 1) {
        active_mask &= (uint8_t)~(1u << s);
        set_masks();
        // 0x60 is a return, so the routine ends here for this seat. The next configure() restores
        // the recorded byte.
        Put1(kLeavePlay, 0x60);
      }
      return;
    }
    case 0xC5060E:
      choose_revivals();
      return;
    case 0xC53B1C: {
      const uint32_t l = Bound();
      // Takes one life for each extra seat in play; the first two are left out.
      for (uint32_t s = 2; s < l; s++)
        if (Ram(kSeatsInPlay) >> s & 1) g_ram[kLives] = (uint8_t)(g_ram[kLives] - 1);
      return;
    }
    case 0xC3439A: {
      const uint8_t v = Ram(kEnemyCycle) & 3;
      // Turns 0 and 1 into 1 and keeps 2 and 3.
      g_ram[kEnemyCycle] = v < 2 ? 1 : v;
      return;
    }
    case 0xC53D5D:
      // Runs once per stage start, when the tile maps can be compared with where the seats ended
      // up.
      if (spawn_check) {
        spawn_check_run();
        spawn_check = 0;
      }
      return;
    default:
      break;
  }
  // Matches the first byte of an entry in build_spawn: kSpawnRoutine + 2, + 10, + 18 and so on.
  // With fewer entries these addresses hold other bytes, which the opcode test below rejects.
  if (pc >= kSpawnRoutine + 2 && pc < kSpawnRoutine + 2 + 8 * kSeats && (pc - kSpawnRoutine - 2) % 8 == 0) {
    const uint8_t *op = SnesRomPtr(pc);
    if (!op || *op != 0xA2) return;
    const int s = SnesRomPtr(pc + 1) ? *SnesRomPtr(pc + 1) : 0;
    if (s >= kSeats) return;
    if (s < 2) {
      // Seats 0 and 1 keep the spawn tile the game chose for them.
      g_ram[kPlaceColumn] = Ram(kSpawnColumn + s);
      g_ram[kPlaceRow] = Ram(kSpawnRow + s);
    } else {
      position(s, false);
    }
  } else if (pc >= kRejoinRoutine + 2 && pc < kRejoinRoutine + 2 + 15 * 7 && (pc - kRejoinRoutine - 2) % 15 == 0) {
    // Here pc is the third byte of a rejoin entry, so the opcode and seat number lie just behind
    // it.
    const uint8_t *ldx = SnesRomPtr(pc - 2), *arg = SnesRomPtr(pc - 1);
    if (!ldx || *ldx != 0xA2 || !arg || *arg >= kSeats) return;
    position(*arg, true);
  }
}

// ---------------------------------------------------------------------------
// Pre-opcode hooks: palettes, sprite pages, enemy distances
// ---------------------------------------------------------------------------

static bool HooksAct(void) { return enabled && installed && Live(); }

// The extra seat s (2..4) whose player object is o, or -1.
static int ExtraSeatOf(int o) {
  for (int s = 2; s < kSeats; s++)
    if (HasObject(s) && Ram(kPlayerObject + s) == o) return s;
  return -1;
}

// Makes room when a palette request finds none. An extra seat asking for its own slot shares slot
// 1 or 2; for other requests, slots held by extra seats are given up. Without a loaded, referenced
// slot 1 or 2 to share, the game's own handling goes on.
static void palette_full(CpuState *cpu, uint32_t) {
  if (!HooksAct()) return;
  int i0;
  if (Ram(kPaletteNumber + 1) && Ram(kPaletteRefs + 1))
    i0 = 1;
  else if (Ram(kPaletteNumber + 2) && Ram(kPaletteRefs + 2))
    i0 = 2;
  else
    return;
  if (pending_seat >= 2 && pending_seat < kSeats && Ram(kPaletteMask) == extra_slots[pending_seat - 2]) {
    cpu->X = (uint16_t)((cpu->X & 0xFF00) | i0);
    interp_bridge_pre_opcode_redirect(0xC0033D);
    return;
  }
  auto held_by_extra = [](int n) {
    for (int s = 2; s < kSeats; s++)
      if (HasObject(s) && Ram(kObjectPalette + Ram(kPlayerObject + s)) == n) return true;
    return false;
  };
  // Looks for c neighbouring slots that the mask allows and that are empty or, from slot 3 up,
  // held by an extra seat. With c = 2, slot 6 empty and slot 7 held, the run ends at 7 and covers
  // 6 and 7.
  const int c = Ram(kPaletteRun);
  int run = 0, end = -1;
  for (int n = 0; n < 8; n++) {
    if (!(Ram(kPaletteMask) >> n & 1))
      run = 0;
    else if (!Ram(kPaletteNumber + n))
      run++;
    else if (n <= 2)
      run = 0;
    else if (Ram(kPaletteRefs + n) && held_by_extra(n))
      run++;
    else
      run = 0;
    if (run >= c && c > 0) {
      end = n;
      break;
    }
  }
  if (end < 0) return;
  bool freed = false;
  for (int n = end - c + 1; n <= end; n++) {
    if (n < 3 || !Ram(kPaletteNumber + n) || !Ram(kPaletteRefs + n) || !held_by_extra(n)) continue;
    for (int o = 0; o < 0x60; o += 2)
      if (Ram(kObjectPalette + o) == n) g_ram[kObjectPalette + o] = (uint8_t)i0;
    // Objects using the slot were just moved to i0, so its references go along; otherwise slot i0
    // could be released while still in use.
    g_ram[kPaletteRefs + i0] = (uint8_t)(g_ram[kPaletteRefs + i0] + g_ram[kPaletteRefs + n]);
    g_ram[kPaletteRefs + n] = 0;
    g_ram[kPaletteNumber + n] = 0;
    g_ram[kPaletteState1 + n] = 0;
    g_ram[kPaletteState2 + n] = 0;
    freed = true;
  }
  // Repeats the search only if something was freed, because an unchanged state would lead straight
  // back here.
  if (freed) interp_bridge_pre_opcode_redirect(0xC002E2);
}

static void seat_colors(CpuState *cpu, uint32_t) {
  if (!HooksAct()) return;
  const int o = cpu->Y & 0xFF;
  // An extra seat on slot 0 to 2 is sharing it, so the routine is skipped. The jump happens before
  // the push at this address, which leaves the stack right for the return.
  if (o < 0x60 && Ram(kObjectPalette + o) <= 2 && ExtraSeatOf(o) >= 0) interp_bridge_pre_opcode_redirect(kSeatColoursReturn);
}

static int UsablePages(void) { return Ram(kPagesUsable) < 16 ? Ram(kPagesUsable) : 16; }

// Steps in only when no page is free, which a set bit 7 in the owner marks. The object may reuse
// its own page, wait once, or cause reclaimable pages to be released.
static void page_service_entry(CpuState *cpu, uint32_t) {
  if (!HooksAct()) return;
  for (int j = 0; j < 16; j++)
    if (Ram(kPageOwners + j) & 0x80) return;
  const int r = cpu->X & 0xFF, o = cpu->Y & 0xFF;
  if (r > 9 || (o & 1) || o > 0x5F) return;
  const int usable = UsablePages();
  int j = -1;
  for (int k = usable - 1; k >= 0; k--)
    if (Ram(kPageOwners + k) == o) {
      j = k;
      break;
    }
  if (j >= 0) {
    // The page already holds this graphic, so it is selected without an upload. Page 5 is stored
    // as 0x6A, and page_upload turns that back with a shift and a mask.
    if (page_owner[j] == o && page_archive[j] == Ram(kUploadGraphic + r) && page_half[j] == Ram(kUploadHalf + r)) {
      g_ram[kPageSelected] = (uint8_t)(j * 2 | 0x60);
      deferred_refill[o / 2] = 0;
      interp_bridge_pre_opcode_redirect(kPageServiceNoUpload);
    } else if (deferred_refill[o / 2]) {
      deferred_refill[o / 2] = 0;
    } else {
      // The first request for a different graphic is put off and a refill is asked for unless one
      // is pending. The second finds the flag set, clears it and goes through, so an object waits
      // at most once in a row.
      deferred_refill[o / 2] = 1;
      if (!Ram(kRefill + o)) g_ram[kRefill + o] = 2;
      interp_bridge_pre_opcode_redirect(0xC56AF2);
    }
    return;
  }
  bool freed = false;
  for (int k = 0; k < usable; k++)
    if (Ram(kPageOwners + k) == 0x7F) {
      // The request is given up for now, but the freed pages have bit 7 set, so a later one passes
      // the check at the top.
      g_ram[kPageOwners + k] = 0xFF;
      freed = true;
    }
  if (freed) interp_bridge_pre_opcode_redirect(0xC56AF2);
}

// Not tied to Live(), so the record of page contents also follows uploads made outside co-op
// scenes.
static void page_upload(CpuState *cpu, uint32_t) {
  if (!enabled || !installed) return;
  const int r = cpu->X & 0xFF;
  if (r > 9) return;
  const int j = (Ram(kPageSelected) >> 1) & 15;
  page_owner[j] = (uint8_t)(cpu->Y & 0xFF);
  page_archive[j] = Ram(kUploadGraphic + r);
  page_half[j] = Ram(kUploadHalf + r);
}

static void page_refused(CpuState *cpu, uint32_t) {
  if (!HooksAct()) return;
  const int r = cpu->X & 0xFF;
  if (r > 9) return;
  const int o = Ram(kUploadObject + r);
  if ((o & 1) || o > 0x5F) return;
  // The identity is stored with the graphic so that NormalCoopPagelessArchive can tell when the
  // object number has been reused.
  pageless_archive[o / 2] = Ram(kUploadGraphic + r);
  pageless_set[o / 2] = Ram(kObjectIdentity + o);
}

// The fast path of the distance routine is not taken: the routine runs.
static void enemy_distances_native(CpuState *, uint32_t) {}

static void add_hooks(void) {
  if (palette_hooks) return;
  if (!GameRomSitesMatch(kNormalCoopSites)) return;
  palette_hooks = interp_bridge_add_pre_opcode_hook(kPaletteFull, palette_full) &&
                  interp_bridge_add_pre_opcode_hook(kSeatColours, seat_colors) &&
                  interp_bridge_add_pre_opcode_hook(kPageRefused, page_refused) &&
                  interp_bridge_add_pre_opcode_hook(kPageService, page_service_entry) &&
                  interp_bridge_add_pre_opcode_hook(kPageUpload, page_upload) &&
                  interp_bridge_add_pre_opcode_hook(kEnemyDistances, enemy_distances_native);
}

// ---------------------------------------------------------------------------
// Installation and the frame
// ---------------------------------------------------------------------------

static void install(void) {
  // Without a loaded image installed stays 0, and the next frame tries again.
  if (!g_snes || !SnesRomPtr(0xC00000)) return;
  SiteSpan spans[100];
  const int n = RecordList(spans);
  // Recording and both scans come before the first write; in any other order patched bytes would
  // be taken for the ones to restore.
  patch_count = 0;
  for (int i = 0; i < n && patch_count < kMaxPatches; i++) {
    PatchRecord &r = patches[patch_count];
    r.site = spans[i].site;
    r.length = spans[i].length;
    memset(r.saved, 0, sizeof(r.saved));
    // A site that cannot be read gets no record, and its slot is reused for the next one.
    if (GameRomRead(r.site, r.saved, r.length)) patch_count++;
  }
  ScanBossSites();
  ScanEnemySites();
  // These two routines do not depend on the seats, so they are written once. They are routine
  // areas, which configure() leaves alone.
  GameRomWrite(kPageAllocator, kPageAllocatorBytes, sizeof(kPageAllocatorBytes));
  GameRomWrite(kPageService, kPageServiceBytes, sizeof(kPageServiceBytes));
  GamePcHookChain(&link, instruction);
  installed = 1;
  add_hooks();
  TqeClockSparesMountsInstall();
  build_spawn();
  build_rejoin();
}

// Recognises the menu by what is on screen: background mode, tile map address and four tile
// numbers. The 0x3FF mask drops the palette, priority and flip bits of a map entry.
static void recognise_menu(void) {
  player_menu = 0;
  const Ppu *ppu = g_ppu;
  const uint8_t scene = Scene();
  if (!ppu || (scene != 2 && scene != 3)) return;
  if ((ppu->regs.bgmode & 7) != 1 || (ppu->regs.bgsc[2] & 0xFC) != 0x40) return;
  static const uint16_t kWords[4] = {0x424B, 0x424C, 0x428B, 0x428C};
  static const uint16_t kTiles[4] = {0x12E, 0x105, 0x116, 0x105};
  for (int i = 0; i < 4; i++)
    if ((ppu->vram[kWords[i] & 0x7FFF] & 0x3FF) != kTiles[i]) return;
  player_menu = 1;
}

static void seat_input(void) {
  raw_pad = RtlGetPadState(0);
  const uint8_t scene = Scene();
  if (scene <= 2) preserve_characters = 0;
  if (!PlayScene(scene) || (Ram(kBattleFlags) & 1)) rejoin_pressed = 0;
  const bool guard = scene >= 13 && scene <= 115 && count > 2 && !(Ram(kBattleFlags) & 1);
  const uint32_t l = Bound();
  for (int s = 0; s < kSeats; s++) {
    const uint16_t e = RtlGetPadState(s);
    raw_seats[s] = e;
    // Counts only a fresh press, so holding Start does not ask for a rejoin again and again.
    if ((e & kStart) && !(previous_seats[s] & kStart)) rejoin_pressed |= (uint8_t)(1u << s);
    previous_seats[s] = e;
    if (!(e & kStart)) block_start_mask &= (uint8_t)~(1u << s);
    if (!guard) continue;
    // Withholds Start from a seat that is not playing. The block stays until release, so a seat
    // that comes back with Start still held does not pass that press to the game.
    if ((e & kStart) && ((uint32_t)s >= l || !HasObject(s) || !InPlay(s))) block_start_mask |= (uint8_t)(1u << s);
    if (block_start_mask >> s & 1) {
      RtlSetPadState(s, (uint16_t)(e & ~kStart));
      suppressed_mask |= (uint8_t)(1u << s);
    }
  }
}

static void choose_count(void) {
  if (!enabled || !player_menu || Scene() != 2) {
    // Followed outside the menu too, so a button already held when the menu opens is not taken as
    // a press.
    previous_pad = raw_pad;
    return;
  }
  const uint16_t pressed = raw_pad & (uint16_t)~previous_pad;
  // Both directions wrap: 5 goes on to 1 here, and 1 goes back to 5 below.
  if (pressed & 0x0020) count = count % 5 + 1;
  if (pressed & 0x0010) count = count == 1 ? 5 : count - 1;
  active_mask = (uint8_t)((1u << count) - 1);
  g_ram[kSeveralPlayers] = count > 1 ? 1 : 0;
  previous_pad = raw_pad;
}

void NormalCoopBeforeFrame(void) {
  if (!enabled) return;
  // The menu must be recognised before choose_count, and configure() comes last so that it sees
  // this frame's count.
  recognise_menu();
  if (!installed) install();
  seat_input();
  choose_count();
  if (installed) configure();
}

// Every sixteenth frame an extra seat sharing palette slot 1 or 2 moves to
// its own slot once that is free.
static void own_palettes(void) {
  const uint8_t scene = Scene();
  if (scene < 13 || scene > 115 || (Ram(kFrameCounter) & 0xF)) return;
  const uint32_t l = Bound();
  for (uint32_t s = 2; s < l; s++) {
    const int o = Ram(kPlayerObject + s);
    if (o >= 0x60 || !InPlay((int)s)) continue;
    const int d = Ram(kObjectPalette + o);
    if (d != 1 && d != 2) continue;
    // Seat 2 owns slot 7, seat 3 slot 6 and seat 4 slot 5.
    const int n = 7 - ((int)s - 2);
    if (Ram(kPaletteNumber + n) || Ram(kPaletteRefs + n)) continue;
    // References moved: one for the player and one more if the mount used the same slot. Both
    // counts below depend on it.
    int moved = 1;
    g_ram[kObjectPalette + o] = (uint8_t)n;
    const int p = Ram(kMountObject + s);
    if (p < 0x60 && Ram(kObjectPalette + p) == d) {
      g_ram[kObjectPalette + p] = (uint8_t)n;
      moved = 2;
    }
    g_ram[kPaletteRefs + d] = (uint8_t)(Ram(kPaletteRefs + d) > moved ? Ram(kPaletteRefs + d) - moved : 0);
    g_ram[kPaletteRefs + n] = (uint8_t)moved;
    g_ram[kPaletteNumber + n] = Ram(kPalette + s);
    g_ram[kPaletteState1 + n] = 0;
    g_ram[kPaletteState2 + n] = 1;
    const uint8_t lo = Saved(0xC00379), hi = Saved(0xC0037A);
    // The table's 16-bit address is read from the image. Palette numbers count from 1, and each
    // table entry points to a block whose colours begin 4 bytes in.
    const uint32_t table = 0x810000u | (uint32_t)(lo | hi << 8);
    const int entry = Ram(kPalette + s) ? Ram(kPalette + s) - 1 : 0;
    uint8_t ptr[2];
    if (!GameRomRead(table + 2 * entry, ptr, 2)) continue;
    uint8_t colours[18];
    if (!GameRomRead((0x810000u | (uint32_t)(ptr[0] | ptr[1] << 8)) + 4, colours, 18)) continue;
    // 18 bytes are nine colours at two bytes each; slots lie 32 bytes apart. Both copies must
    // match before the upload is requested.
    memcpy(g_ram + kColours1 + 32 * n, colours, 18);
    memcpy(g_ram + kColours2 + 32 * n, colours, 18);
    g_ram[kPaletteUpload] = 1;
  }
}

void NormalCoopAfterFrame(void) {
  if (!enabled) return;
  if (installed && Live()) own_palettes();
  // Gives back the Start presses that seat_input withheld, so code reading the pads between frames
  // sees their real state.
  for (int s = 0; s < kSeats; s++)
    if (suppressed_mask >> s & 1) RtlSetPadState(s, raw_seats[s]);
  suppressed_mask = 0;
}

// Clears play state only. The switch, the installation and the recorded bytes stay, because the
// image may still be patched.
void NormalCoopReset(void) {
  clear_paging();
  player_menu = 0;
  count = 1;
  previous_pad = raw_pad = 0;
  block_start_mask = suppressed_mask = rejoin_pressed = revive_mask = 0;
  active_mask = 1;
  preserve_characters = 0;
  memset(campaign_characters, 0, sizeof(campaign_characters));
  memset(campaign_palettes, 0, sizeof(campaign_palettes));
  benched_mask = 0;
  memset(benched, 0, sizeof(benched));
  spawn_check = 0;
  memset(previous_seats, 0, sizeof(previous_seats));
  memset(raw_seats, 0, sizeof(raw_seats));
  pending_seat = -1;
}

static void reset_plugin(void) {
  if (installed) {
    // Must come before the counts are zeroed below, as they tell how many sites to restore. Here
    // the routine areas are restored too.
    RestoreSites(true);
    GamePcHookUnchain(&link, instruction);
  }
  enabled = installed = 0;
  patch_count = boss_site_count = enemy_site_count = 0;
  NormalCoopReset();
}

static void activate(void) { enabled = 1; }

void register_normal_coop(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.normal.coop", activate);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

unsigned NormalCoopPlayerCount(void) {
  const uint8_t scene = Scene();
  if (enabled && (StageCondition() || ((scene == 2 || scene == 3) && player_menu))) return count;
  // Otherwise the answer comes from the first two seats' bits in work RAM.
  return (Ram(kSeatsInPlay) & 3) == 3 ? 2 : 1;
}

bool NormalCoopPlayerMenu(void) { return enabled && player_menu && (Scene() == 2 || Scene() == 3); }

// Graphic of an object that was refused a page, or 0. It no longer applies once the object's
// identity has changed or the object owns a page.
uint8_t NormalCoopPagelessArchive(int slot) {
  if (!enabled || !installed || !Live() || slot < 0 || (slot & 1) || slot > 0x5F) return 0;
  if (pageless_set[slot / 2] != Ram(kObjectIdentity + slot)) return 0;
  for (int j = 0; j < 16; j++)
    if (Ram(kPageOwners + j) == slot) return 0;
  return pageless_archive[slot / 2];
}

// Writes parked records back to work RAM, so that the seats' characters and palettes are complete
// again.
void NormalCoopPrepareWorldMapReturn(void) {
  if (!enabled || !StageCondition()) return;
  for (int s = 0; s < kSeats; s++)
    if (benched_mask >> s & 1) unpark(s);
  benched_mask = 0;
}

// ---------------------------------------------------------------------------
// The "NCP1" block
// ---------------------------------------------------------------------------

static void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> 8 * i);
}
static uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The head is 12 bytes of numbers, 10 of pad states and 14 single bytes. The tail is the benched
// mask plus five seats of ten bytes, 1 + 50 = 51.
enum { kBodySize = 36, kTailSize = 51 };

void NormalCoopSave(RtlStateStream *s) {
  uint8_t b[kBodySize + kTailSize];
  put32(b, count);
  put32(b + 4, active_mask);
  put32(b + 8, previous_pad);
  for (int i = 0; i < kSeats; i++) {
    b[12 + 2 * i] = (uint8_t)previous_seats[i];
    b[13 + 2 * i] = (uint8_t)(previous_seats[i] >> 8);
  }
  b[22] = rejoin_pressed;
  b[23] = revive_mask;
  b[24] = preserve_characters;
  memcpy(b + 25, campaign_characters, 5);
  memcpy(b + 30, campaign_palettes, 5);
  b[35] = block_start_mask;
  b[36] = benched_mask;
  memcpy(b + 37, benched, sizeof(benched));
  GameBlockSave(s, "NCP1", b, sizeof(b));
}

void NormalCoopLoad(RtlStateStream *s, uint32_t) {
  // Reset first, so state that the block does not hold starts from its defaults.
  NormalCoopReset();
  if (GameBlockAbsent(s)) {
    count = (Ram(kSeatsInPlay) & 3) == 3 ? 2 : 1;
    return;
  }
  uint8_t b[kBodySize], tail[kTailSize] = {};
  if (!GameBlockLoad(s, "NCP1", b, sizeof(b))) return;
  const uint32_t c = get32(b), mask = get32(b + 4), pad = get32(b + 8);
  // The mask may not name a seat beyond the count: with a count of 3, mask 7 passes and mask 8
  // fails.
  const bool head_ok = c >= 1 && c <= 5 && mask != 0 && (mask >> c) == 0 && pad < 0x10000;
  // Seat masks have five bits, hence the limit of 32.
  const bool tail_ok = b[22] < 32 && b[23] < 32 && b[24] <= 1 && b[35] < 32;
  const bool has_tail = GameBlockLoadTail(s, tail, sizeof(tail));
  // All checks come before the first assignment, so a rejected block leaves the reset state and
  // not a mixture.
  if (rtl_sl_failed(s) || !head_ok || !tail_ok || (has_tail && tail[0] >= 32)) {
    RtlStateStreamFail(s);
    return;
  }
  count = c;
  active_mask = (uint8_t)mask;
  previous_pad = (uint16_t)pad;
  for (int i = 0; i < kSeats; i++) previous_seats[i] = (uint16_t)(b[12 + 2 * i] | b[13 + 2 * i] << 8);
  rejoin_pressed = b[22];
  revive_mask = b[23];
  preserve_characters = b[24];
  memcpy(campaign_characters, b + 25, 5);
  memcpy(campaign_palettes, b + 30, 5);
  block_start_mask = b[35];
  // Without a tail the reset above leaves no seat parked.
  if (has_tail) {
    benched_mask = tail[0];
    memcpy(benched, tail + 1, sizeof(benched));
  }
  if (installed) {
    // The patches and both routines depend on the count and masks just loaded, so they are written
    // again.
    configure();
    build_spawn();
    build_rejoin();
  }
}

