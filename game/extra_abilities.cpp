/*
 * Gives the five player seats special abilities by hooking chosen ROM addresses in the
 * interpreter. pad_hook drives it: while the battle runs unpaused it counts down each seat's
 * timers, advances the active ability through Step or lets Trigger start one from the pad, then
 * sends queued ROM calls one after another. The other hooks read the same seat records to change
 * speed, bomb range, kill stores and the death test, and the pose and draw functions read them to
 * show the result. The records live in g_ram, while the call queue and saved registers are host
 * variables. SpecialAbilitiesInstall has to add the hooks first.
 */
#include "game/extra_abilities.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "game/battle_rules_mod.h"
#include "game/clock_mounts.h"
#include "game/extra_characters_mod.h"
#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "game/tqe_sound.h"
#include "game/vrn_rom.h"
#include "game/vrn_sound.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"

namespace {

// ---- Work RAM ----------------------------------------------------------------

enum : uint32_t {
  // Five records of 32 bytes end at 0x1F8DF, right before kWait; kWait, kHalfBit and kDaze then
  // take five bytes each, one per seat. A longer record would run into kWait, and a field added at
  // the end needs kAreaEnd moved, or ClearArea leaves it behind.
  kArea = 0x1F840,  // five 32-byte seat records
  kAreaEnd = 0x1F8F1,  // last byte of the area
  kWait = 0x1F8E0,
  kHalfBit = 0x1F8E5,
  kDaze = 0x1F8EA,
  kClockUser = 0x1F8EF,
  kClockSeat = 0x1F8F0,
  kClockRequest = 0x1F8F1,

  kMode = 0x1031,
  kBattle = 0x1D1A,
  kTeams = 0x625D,
  kNotTarget = 0x1D25,
  kRunning = 0x0AEE,
  kPaused = 0x1D1D,
  kState = 0x15A2,
  kInvul = 0x170A,
  kPage = 0x17FA,
  kBlock = 0x1782,
  kXLo = 0x182A,
  kXHi = 0x1842,
  kYLo = 0x1872,
  kYHi = 0x188A,
  kCell = 0x16AA,
  kMap = 0x1052,
  kHp = 0x1662,
  kPageCool = 0x085F,
  kDeathPath = 0x101F,
  kKnocked = 0x15BA,
  kHeld = 0x002C,
  kDirs = 0x0031,
  kPressed = 0x0036,
  kDirsNew = 0x003B,
  kMountBase = 0x1CBF,
  kCoopMarker = 0x011E,
  kBombHead = 0x0E2A,
  kScratch = 0x1CC7,
  kClockEvent = 0x0E20,
};

// Record offsets.
enum : uint32_t {
  // rExhaust, rCool, rStep, rReach and rAxis are 16-bit little-endian values, and rHits is three
  // bytes with one bit for each of the 24 object slots. In rFlags, bit 0 means the dash has
  // stopped, bit 1 that the laser shot is over and bit 2 that the reach is in flight.
  rExhaust = 0x00,
  rCool = 0x02,
  rKind = 0x04,
  rStep = 0x05,
  rDir = 0x07,
  rReach = 0x08,
  rHits = 0x0A,
  rFlags = 0x0D,
  rStop = 0x0E,
  rAxis = 0x0F,
  rKnocks = 0x11,
  // Nine bytes with two layouts: kDash keeps three trails of cell, age and a flag for the cell
  // behind, while kWalls keeps its centre cell and a three-byte mask. They can share because a
  // record runs one kind at a time and Start zeroes them.
  rTrails = 0x12,
  rBeam = 0x1B,
};

enum : uint8_t { kReach = 1, kStrike, kMace, kDash, kLaser, kBeamKind, kGuard, kWalls };

struct Ability {
  uint8_t kind;
  // Exhaustion is loaded by Start and already runs down during the ability; cooldown is loaded by
  // Finish. Each usable entry has one of the two, so a seat cannot start again at once. 640 also
  // outlasts the cutoff at step 600.
  uint16_t exhaustion, cooldown;
};
// Indexed by the seat's choice id minus 11, so id 14 gives kMace. Id 13 has kind 0, which SeatKind
// reports as no ability.
const Ability kAbility[9] = {{kReach, 640, 0}, {kStrike, 640, 0}, {0, 0, 0},      {kMace, 0, 30},     {kDash, 640, 0},
                             {kLaser, 0, 30},  {kBeamKind, 640, 0}, {kGuard, 640, 0}, {kWalls, 1280, 0}};

// Directions are 0 right, 1 down, 2 left, 3 up, so an odd number is vertical, which the tests of d
// & 1 rely on. kDirBits holds the pad bit under the same index.
const int kDx[4] = {1, 0, -1, 0}, kDy[4] = {0, 1, 0, -1};
const uint8_t kDirBits[4] = {0x01, 0x04, 0x02, 0x08};
// The 5 by 5 block around the user without the centre's four diagonal neighbours. An entry's index
// is also its bit in the wall mask, so both tables must keep the same order.
const int8_t kWallDx[21] = {-2, -1, 0, 1, 2, -2, 0, 2, -2, -1, 0, 1, 2, -2, 0, 2, -2, -1, 0, 1, 2};
const int8_t kWallDy[21] = {-2, -2, -2, -2, -2, -1, -1, -1, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2};
// A circle in 16 steps, scaled so that 1024 is one. Index 0 points up and index 4 left, so the
// mace turns counterclockwise on screen, once every 16 steps.
const int16_t kMaceCos[16] = {0, -392, -724, -946, -1024, -946, -724, -392, 0, 392, 724, 946, 1024, 946, 724, 392};
const int16_t kMaceSin[16] = {-1024, -946, -724, -392, 0, 392, 724, 946, 1024, 946, 724, 392, 0, -392, -724, -946};
const uint8_t kLaserPoses[15] = {2, 3, 4, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 0};

constexpr uint32_t kKillStores[22] = {0xC119A6, 0xC31197, 0xC313A4, 0xC315B6, 0xC32CAE, 0xC33CA2, 0xC34D0A, 0xC5594A,
                                  0xC5595B, 0xC02DAA, 0xC03748, 0xC03775, 0xC32422, 0xC32699, 0xC326B7, 0xC3363E,
                                  0xC337D4, 0xC316DA, 0xC317F2, 0xC317FB, 0xC32133, 0xC442E5};

constexpr uint32_t kPadSite = 0xC00AF9, kSpeedSite = 0xC43180, kDeathSite = 0xC42CFE, kClockSite = 0xC542D3;
constexpr uint32_t kRangeSite1 = 0xC43040, kRangeSite2 = 0xC42787;
const uint8_t kDeathBytes[2] = {0x29, 0x04}, kClockBytes[3] = {0xDA, 0xA5, 0x8D};
const uint8_t kRange1Bytes[4] = {0x22, 0x68, 0x1A, 0xC5}, kRange2Bytes[4] = {0x22, 0x6D, 0x1A, 0xC5};
const uint8_t kKillOperand[2] = {0xA2, 0x15};  // each kill store is STA $15A2,X or $15A2,Y
enum { kKillSites = 4 };  // the kill stores' operands follow the four hook sites
constexpr std::array<GameRomSite, kKillSites + 22> kSites = [] {
  std::array<GameRomSite, kKillSites + 22> s{};
  s[0] = {kDeathSite, sizeof(kDeathBytes), kDeathBytes};
  s[1] = {kClockSite, sizeof(kClockBytes), kClockBytes};
  s[2] = {kRangeSite1, sizeof(kRange1Bytes), kRange1Bytes};
  s[3] = {kRangeSite2, sizeof(kRange2Bytes), kRange2Bytes};
  // The match starts one byte after the opcode, because the opcode may be either of two;
  // SpecialAbilitiesInstall reads that byte separately.
  for (size_t i = 0; i < 22; i++) s[kKillSites + i] = {kKillStores[i] + 1, sizeof(kKillOperand), kKillOperand};
  return s;
}();
constexpr uint32_t kDazeCall = 0xC44503, kKnock = 0xC437CD, kBeamCell = 0xC5441D, kClockEffect = 0xC4398C;

// ---- Call queue ----------------------------------------------------------------

struct Call {
  uint32_t address;
  // near_return tells Inject to push a second, two-byte return address for a routine that ends in
  // a near return. In the signed fields, -1 means leave the register or memory byte as it is.
  uint8_t a_low, x, near_return;
  int16_t a_high, dp_ae, dp_8d;
};
constexpr int kMaxCalls = 24;
Call queue[kMaxCalls];
int queue_count, queue_next;
bool injecting, scratch_saved, hooks_installed, sites_checked;
uint64_t sites_generation;
CpuState saved_cpu;
// fire_hits has one bit per seat: Damage sets it, death_hook consumes it, and pad_hook clears what
// is left on its next pass, so a hit does not carry over.
uint8_t saved_8d, saved_1cc7, fire_hits;
uint8_t kill_opcode[22];

uint8_t *Rec(unsigned s) { return g_ram + kArea + 32 * s; }
uint16_t Get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void Put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

bool KindB() { return g_ram[kBattle] & 1; }
bool TeamsOn() { return g_ram[kTeams] & 1; }
// The accepted range of kMode depends on the battle kind: 116 to 167 when bit 0 of kBattle is set,
// 13 to 115 otherwise. Outside it pad_hook wipes the whole area.
bool ModeInRange() {
  const uint8_t m = g_ram[kMode];
  return KindB() ? m >= 116 && m <= 167 : m >= 13 && m <= 115;
}

// Low and high bytes sit in separate arrays. The cast to int16_t keeps positions left of or above
// the map negative, which is why cells are computed with FloorDiv16.
int ObjX(unsigned j) { return (int16_t)(g_ram[kXLo + j] | g_ram[kXHi + j] << 8); }
int ObjY(unsigned j) { return (int16_t)(g_ram[kYLo + j] | g_ram[kYHi + j] << 8); }
bool Inactive(unsigned j) { return g_ram[kPage + j] & 0x80; }
bool Out(unsigned j) { return g_ram[kState + j] >= 0x40; }
bool Invulnerable(unsigned j) { return g_ram[kState + j] & 0x04; }

// Rounds down for negative values too: -1 and -16 give -1, -17 gives -2, where plain division
// would put -1 in cell 0. Callers add 8 first because a cell's centre is at 16 times its number,
// so x = 39 is cell 2 and x = 40 is cell 3.
int FloorDiv16(int v) { return v >= 0 ? v / 16 : -((15 - v) / 16); }
bool Inside(int cx, int cy) { return cx >= 0 && cx <= 15 && cy >= 0 && cy <= 12; }
uint8_t &MapAt(int cx, int cy) { return g_ram[kMap + 16 * cy + cx]; }

// The seat's ability kind, 0 when it has none.
uint8_t SeatKind(unsigned s) {
  const uint8_t id = ExtraCharacterSeatChoice(s);
  if (id < 11 || id > 19 || (id == 19 && !TqeExtrasEnabled())) return 0;
  return kAbility[id - 11].kind;
}
// Null for ids outside 11 to 19. Start uses the result unchecked, which holds because pad_hook
// reaches Trigger only for seats with a nonzero SeatKind.
const Ability *SeatAbility(unsigned s) {
  const uint8_t id = ExtraCharacterSeatChoice(s);
  return id >= 11 && id <= 19 ? &kAbility[id - 11] : nullptr;
}

bool SameTeam(unsigned a, unsigned b) { return ((g_ram[kState + a] ^ g_ram[kState + b]) & 0x18) == 0; }

// Whether the user u may target player seat s.
bool PlayerTarget(unsigned u, unsigned s) {
  if (!KindB()) return !(g_ram[kNotTarget] >> s & 1);
  return !(TeamsOn() && SameTeam(s, u));
}

// Slots n to n + 4 belong to seats 0 to 4 in order. Such a slot counts as a live mount while its
// seat is active, and Skipped then spares it.
bool LiveMount(unsigned j) {
  const unsigned n = g_ram[kMountBase] == 5 && g_ram[kCoopMarker] == 0x13 ? 19 : g_ram[kMountBase];
  return j >= n && j <= n + 4 && !(g_ram[kPage + (j - n)] & 0x80);
}

bool Skipped(unsigned u, unsigned j) {
  if (Inactive(j) || Out(j) || j == u) return true;
  return j < 5 ? !PlayerTarget(u, j) : LiveMount(j);
}

// Tests a square, not a circle: both distances must be below radius. Slots are taken in rising
// order, so with maximum 1 the result is the lowest matching slot, not the closest one. The list
// is written only up to the returned count.
int Near(unsigned u, int x, int y, int radius, unsigned *list, int maximum) {
  int n = 0;
  for (unsigned j = 0; j < 24 && n < maximum; j++) {
    if (Skipped(u, j)) continue;
    if (abs(x - ObjX(j)) < radius && abs(y - ObjY(j)) < radius) list[n++] = j;
  }
  return n;
}

void Damage(unsigned j) {
  if (j < 5) {
    if (Invulnerable(j)) return;
    // With kDeathPath set the seat is not put out here; the hit is noted for death_hook, which
    // passes it to the game's own test. Otherwise the 0x40 state bit puts the seat out directly.
    if (g_ram[kDeathPath + j]) {
      fire_hits |= (uint8_t)(1u << j);
    } else {
      g_ram[kState + j] |= 0x40;
    }
    return;
  }
  const uint8_t page = g_ram[kPage + j];
  // The 180 set below is kept per page value, not per slot, so objects with the same page share it
  // and a hit on one shields the others until it reaches zero. Pages above 95 take no damage.
  if (page > 95 || g_ram[kPageCool + page]) return;
  uint8_t &hp = g_ram[kHp + j];
  // With hp 3 a hit leaves 2 and starts the page's pause; with hp 1, or already 0, the object goes
  // out. The test before the decrement keeps 0 from wrapping to 255.
  if (hp) hp--;
  if (!hp) {
    g_ram[kState + j] |= 0x40;
  } else {
    g_ram[kPageCool + page] = 180;
  }
}

void StrikeCell(unsigned u, int cx, int cy) {
  for (unsigned j = 0; j < 24; j++) {
    if (Skipped(u, j)) continue;
    if (FloorDiv16(ObjX(j) + 8) == cx && FloorDiv16(ObjY(j) + 8) == cy) Damage(j);
  }
}

// Lets one use of an ability affect a slot once: the first call marks the slot and returns true,
// later ones return false. Start clears the marks.
bool TakeHit(unsigned u, unsigned j) {
  uint8_t *hits = Rec(u) + rHits;
  if (hits[j / 8] >> (j % 8) & 1) return false;
  hits[j / 8] |= (uint8_t)(1u << (j % 8));
  return true;
}

void Knock(unsigned u, unsigned j, int n) {
  if (!TakeHit(u, j) || j >= 5 || Invulnerable(j)) return;
  if (KindB()) {
    g_ram[kKnocked + j] |= 0x20;
    // The flag above gives the first knock and the other n - 1 are left to pad_hook, which works
    // off one per pass. For n = 2 one is added; a victim in a higher seat than the user gets it in
    // the same pass, a lower one in the next.
    Rec(j)[rKnocks] = (uint8_t)(Rec(j)[rKnocks] + n - 1);
  } else if (g_ram[kDeathPath + j]) {
    g_ram[kKnocked + j] |= 0x20;
  }
}

// Returns false and drops the call when the queue is full. Calls go out only at the end of the
// pad_hook pass, so the caller sees no effect of the ROM routine yet.
bool Queue(uint32_t address, uint8_t a_low, uint8_t x, bool near_return, int16_t dp_8d = -1) {
  if (queue_count >= kMaxCalls) return false;
  queue[queue_count++] = Call{address, a_low, x, (uint8_t)near_return, -1, -1, dp_8d};
  return true;
}

// Sets the fuse of every listed bomb on the cell to 1 (5 when it read 0xFF).
void ShortenFuses(uint8_t cell) {
  uint8_t b = g_ram[kBombHead];
  // Follows the bomb list through its next indices. An index of 20 or more ends it, and the step
  // limit ends it even if the links form a loop. Bombs with any of the 0xE8 bits set are left
  // alone.
  for (int n = 0; n < 20 && b < 20; n++) {
    if (g_ram[0x0E40 + 0x3C + b] == cell && !(g_ram[0x0E40 + 0x50 + b] & 0xE8)) {
      uint8_t &fuse = g_ram[0x0E40 + b];
      fuse = fuse == 0xFF ? 5 : 1;
    }
    b = g_ram[0x0E40 + 0x64 + b];
  }
}

// Counts the open cells ahead, without the cell that stops the beam. Bit 7 or the map edge just
// stops it, 0x20 to 0x3F is handed back in report as 16 * cy + cx, and 0x40 to 0x7F gets its fuses
// shortened. That last effect means it should run once per beam.
int BeamLength(unsigned u, int *report) {
  *report = -1;
  const uint8_t d = Rec(u)[rDir];
  int cx = FloorDiv16(ObjX(u) + 8), cy = FloorDiv16(ObjY(u) + 8), n = 0;
  for (; n < 15; n++) {
    cx += kDx[d];
    cy += kDy[d];
    if (!Inside(cx, cy)) break;
    const uint8_t c = MapAt(cx, cy);
    if (c & 0x80) break;
    if (c < 0x20) continue;
    if (c < 0x40) {
      *report = 16 * cy + cx;
    } else {
      ShortenFuses((uint8_t)(16 * cy + cx));
    }
    break;
  }
  return n;
}

void RaiseWall(unsigned u) {
  uint8_t *rec = Rec(u);
  const int cx = FloorDiv16(ObjX(u) + 8), cy = FloorDiv16(ObjY(u) + 8);
  rec[rTrails] = (uint8_t)(16 * cy + cx);
  uint32_t mask = 0;
  for (int i = 0; i < 21; i++) {
    const int x = cx + kWallDx[i], y = cy + kWallDy[i];
    // Only cells holding 0 to 3 are raised. A cell raised by another user already reads at least
    // 0x0C, so it stays out of this mask and DropWall will not take it down for the wrong user.
    if (x < 0 || y < 0 || x > 15 || y > 12 || MapAt(x, y) > 3) continue;
    MapAt(x, y) |= 0x0C;
    mask |= 1u << i;
  }
  rec[rTrails + 1] = (uint8_t)mask;
  rec[rTrails + 2] = (uint8_t)(mask >> 8);
  rec[rTrails + 3] = (uint8_t)(mask >> 16);
}

uint32_t WallMask(unsigned u) {
  const uint8_t *rec = Rec(u);
  return rec[rTrails + 1] | rec[rTrails + 2] << 8 | (uint32_t)rec[rTrails + 3] << 16;
}

// Cell i of user u's wall ring, or false when outside the map.
bool WallCell(unsigned u, int i, int *x, int *y) {
  const uint8_t c = Rec(u)[rTrails];
  *x = (c & 15) + kWallDx[i];
  *y = (c >> 4) + kWallDy[i];
  return Inside(*x, *y);
}

void DropWall(unsigned u) {
  const uint32_t mask = WallMask(u);
  for (int i = 0; i < 21; i++) {
    int x, y;
    if (!(mask >> i & 1) || !WallCell(u, i, &x, &y)) continue;
    uint8_t &c = MapAt(x, y);
    // The cell may have changed since it was raised. A value below 0x10 becomes 0, while a higher
    // one loses only the two wall bits, as 0x4C becomes 0x40.
    c = c < 0x10 ? 0 : (uint8_t)(c & 0xF3);
  }
  uint8_t *rec = Rec(u);
  rec[rTrails + 1] = rec[rTrails + 2] = rec[rTrails + 3] = 0;
}

// Lifts the counter to the limit in steps of 4, so its low two bits stay the same and it ends at
// most 3 above. With limit 8, a counter of 5 has gap 3, adds 4 and becomes 9; one of 56 stays.
// After a dash stops, 9 has gap 75, adds 76 and becomes 85.
void RaiseInvulnerability(unsigned s, bool stopped) {
  const int limit = stopped ? 84 : 8, m = stopped ? 0x7C : 0x1C;
  uint8_t &u = g_ram[kInvul + s];
  const int gap = limit > u ? limit - u : 0;
  u = (uint8_t)(u + ((gap + 3) & m));
}

void Start(unsigned s, uint8_t dir) {
  uint8_t *rec = Rec(s);
  // Pending knocks come from other seats' attacks and must outlive the start of this seat's own
  // ability, so they are carried over the clearing.
  const uint8_t knocks = rec[rKnocks];
  memset(rec + rKind, 0, 32 - rKind);
  rec[rKnocks] = knocks;
  const Ability *a = SeatAbility(s);
  rec[rKind] = a->kind;
  rec[rDir] = dir;
  Put16(rec + rExhaust, a->exhaustion);
  if (a->kind == kDash || a->kind == kGuard) {
    g_ram[kState + s] |= 0x04;
    const uint8_t floor = a->kind == kDash ? 56 : 160;
    if (g_ram[kInvul + s] < floor) g_ram[kInvul + s] = floor;
    if (a->kind == kGuard) VrnSoundPlay(0x5F);
  }
}

void Finish(unsigned s) {
  uint8_t *rec = Rec(s);
  // Clearing the kind is what ends an ability; the other fields keep old values until Start. Code
  // that reads them therefore has to check rKind first.
  rec[rKind] = 0;
  if (SeatKind(s)) Put16(rec + rCool, SeatAbility(s)->cooldown);
}

int RoundDiv1024(int v) { return v >= 0 ? (v + 512) / 1024 : -((-v + 512) / 1024); }

void MacePosition(unsigned s, int t, int *x, int *y) {
  // The radius grows by one per step to 48 at step 61, then shrinks slightly faster: at step 106
  // it is 48 - 4725 / 100 = 1. The centre is the user's present position.
  const int r = t <= 61 ? t - 13 : 48 - (105 * (t - 61)) / 100;
  const int i = t % 16;
  *x = ObjX(s) + RoundDiv1024(r * kMaceCos[i]);
  *y = ObjY(s) + RoundDiv1024(r * kMaceSin[i]);
}

// Whether the point (x, y) moved 4 pixels on in direction d falls on an open
// cell of the map.
bool OpenAhead(int x, int y, uint8_t d) {
  const int cx = FloorDiv16(x + 4 * kDx[d] + 8), cy = FloorDiv16(y + 4 * kDy[d] + 8);
  return Inside(cx, cy) && MapAt(cx, cy) < 0x20;
}

void StepReach(unsigned s, int t) {
  uint8_t *rec = Rec(s);
  const uint8_t d = rec[rDir];
  // Launches at distance 8 and adds 4 on each later step, so step 40 has reach 40. The launch step
  // must not take the other branch, or the first position would be skipped.
  if (t == 32) {
    rec[rFlags] |= 4;
    Put16(rec + rReach, 8);
  } else if (rec[rFlags] & 4) {
    Put16(rec + rReach, (uint16_t)(Get16(rec + rReach) + 4));
  }
  if (rec[rFlags] & 4) {
    const int reach = Get16(rec + rReach);
    const int x = ObjX(s) + reach * kDx[d], y = ObjY(s) + reach * kDy[d];
    unsigned hit;
    if (!OpenAhead(x, y, d)) {
      rec[rFlags] &= (uint8_t)~4;
    } else if (Near(s, x, y, 10, &hit, 1)) {
      Damage(hit);
      rec[rFlags] &= (uint8_t)~4;
    }
  }
  // The user is tied up to step 54 even if the reach ended early. A longer flight goes on with the
  // user free to move, and it is still measured from where the user is now.
  if ((t >= 54 && !(rec[rFlags] & 4)) || t > 600) Finish(s);
}

void StepStrike(unsigned s, int t) {
  const uint8_t d = Rec(s)[rDir];
  if (t >= 13 && t <= 60)
    StrikeCell(s, FloorDiv16(ObjX(s) + 8) + kDx[d], FloorDiv16(ObjY(s) + 8) + kDy[d]);
  if (t >= 60) Finish(s);
}

void StepMace(unsigned s, int t) {
  if (t == 28 || t == 44 || t == 60 || t == 76 || t == 92) VrnSoundPlay(0x4E);
  if (t >= 29 && t <= 106) {
    int x, y;
    MacePosition(s, t, &x, &y);
    unsigned list[24];
    const int n = Near(s, x, y, 12, list, 24);
    for (int i = 0; i < n; i++) {
      const unsigned j = list[i];
      if (!TakeHit(s, j)) continue;
      if (j < 5 && !Invulnerable(j) && (KindB() || g_ram[kDeathPath + j])) g_ram[kKnocked + j] |= 0x20;
    }
  }
  if (t >= 124) Finish(s);
}

void StepDash(unsigned s, int t) {
  uint8_t *rec = Rec(s);
  const uint8_t d = rec[rDir];
  // The first 48 steps are wind-up: the seat stands still and is kept invulnerable, but hits
  // nothing.
  if (t <= 47) {
    g_ram[kState + s] |= 0x04;
    RaiseInvulnerability(s, false);
    return;
  }
  bool stopped = rec[rFlags] & 1;
  if (!stopped || t < rec[rStop] + 24) {
    unsigned list[24];
    const int n = Near(s, ObjX(s) + 4 * kDx[d], ObjY(s) + 4 * kDy[d], 14, list, 24);
    for (int i = 0; i < n; i++) Damage(list[i]);
  }
  if (!stopped) {
    g_ram[kState + s] |= 0x04;
    RaiseInvulnerability(s, false);
    const uint16_t axis = (uint16_t)((d & 1) ? ObjY(s) : ObjX(s));
    // An unchanged coordinate along the dash direction means the seat ran into something. Step 48
    // has no earlier value to compare, and step 49 is spared because speed_hook gives the dash
    // speed only once rStep is past 48.
    if (t != 48 && t != 49 && axis == Get16(rec + rAxis)) {
      rec[rFlags] |= 1;
      // Clamped because rStop is one byte, while the step counter can go up to the cutoff at 600.
      rec[rStop] = (uint8_t)(t > 255 ? 255 : t);
      RaiseInvulnerability(s, true);
      stopped = true;
    }
    Put16(rec + rAxis, axis);
  }
  const int cx = FloorDiv16(ObjX(s) + 8), cy = FloorDiv16(ObjY(s) + 8);
  if (t % 8 == 0 && (!stopped || t + 4 < rec[rStop] + 24)) {
    // A new trail every 8 steps takes the next of three slots, so a slot comes round after 24
    // steps. A trail expires after age 16, so the slot is free again by then.
    uint8_t *trail = rec + rTrails + 3 * (((t - 48) / 8) % 3);
    trail[0] = (uint8_t)(16 * cy + cx);
    trail[1] = 1;
    // The first trail has no stretch behind it, so only later ones also strike and draw the cell
    // before them.
    trail[2] = t != 48;
    StrikeCell(s, cx, cy);
    VrnSoundPlay(0x39);
  }
  bool struck = false;
  for (int k = 0; k < 3; k++) {
    uint8_t *trail = rec + rTrails + 3 * k;
    if (!trail[1]) continue;
    // A trail laid in this same step is aged here to 2 at once. The one from step 48 therefore
    // strikes up to step 62 and is cleared at step 63.
    if (++trail[1] <= 16) {
      const int x = trail[0] & 15, y = trail[0] >> 4;
      StrikeCell(s, x, y);
      if (trail[2]) StrikeCell(s, x - kDx[d], y - kDy[d]);
      struck = true;
    } else {
      trail[0] = trail[1] = trail[2] = 0;
    }
  }
  // The dash stays active until its last trail has burnt out, even though LatePhase and speed_hook
  // already let the player move from rStop + 24 on.
  if ((stopped && t + 1 >= rec[rStop] + 24 && !struck) || t > 600) Finish(s);
}

void StepLaser(unsigned s, int t) {
  uint8_t *rec = Rec(s);
  const uint8_t d = rec[rDir];
  if (t == 47) VrnSoundPlay(0x5A);
  if (t >= 48 && !(rec[rFlags] & 2)) {
    // The shot starts 14 pixels ahead at step 48 and gains 2 per step, so at step 58 it is 34
    // ahead. It ends at the first target or closed cell.
    if (t != 48) Put16(rec + rReach, (uint16_t)(Get16(rec + rReach) + 2));
    const int ahead = Get16(rec + rReach) + 14;
    const int x = ObjX(s) + ahead * kDx[d], y = ObjY(s) + ahead * kDy[d];
    unsigned hit;
    if (!OpenAhead(x, y, d)) {
      rec[rFlags] |= 2;
    } else if (Near(s, x, y, 10, &hit, 1)) {
      Knock(s, hit, 2);
      rec[rFlags] |= 2;
    }
  }
  if (((rec[rFlags] & 2) && t >= 108) || t > 600) Finish(s);
}

void StepBeam(unsigned s, int t) {
  uint8_t *rec = Rec(s);
  const uint8_t d = rec[rDir];
  if (t == 67) VrnSoundPlay(0x39);
  if (t == 68) {
    int report;
    // Measured once and kept, since BeamLength touches bombs. Steps 68 to 82 strike that many
    // cells, counted from the user's cell.
    rec[rBeam] = (uint8_t)BeamLength(s, &report);
    if (report >= 0) Queue(kBeamCell, (uint8_t)report, 0, false);
  }
  if (t >= 68 && t <= 82) {
    const int cx = FloorDiv16(ObjX(s) + 8), cy = FloorDiv16(ObjY(s) + 8);
    for (int k = 1; k <= rec[rBeam]; k++) StrikeCell(s, cx + k * kDx[d], cy + k * kDy[d]);
  }
  if (t >= 96) Finish(s);
}

void StepWalls(unsigned s, int t) {
  if (t == 64) {
    RaiseWall(s);
    TqeStageSoundPlay(24, 0x288);
  }
  if (t == 144) {
    // Runs the ROM's clock effect with the user's seat in the scratch byte. kClockRequest holds
    // the seat plus one, so 0 means none; clock_hook picks it up and ClockEvent acts on it in a
    // later pass.
    Queue(kClockEffect, 8, (uint8_t)s, true, (int16_t)s);
    g_ram[kClockRequest] = (uint8_t)(s + 1);
  }
  if (t >= 191) {
    DropWall(s);
    Finish(s);
  }
}

void Step(unsigned s, uint8_t kind, int t) {
  switch (kind) {
    case kReach: StepReach(s, t); break;
    case kStrike: StepStrike(s, t); break;
    case kMace: StepMace(s, t); break;
    case kDash: StepDash(s, t); break;
    case kLaser: StepLaser(s, t); break;
    case kBeamKind: StepBeam(s, t); break;
    case kGuard:
      if (t >= 159) Finish(s);
      break;
    case kWalls: StepWalls(s, t); break;
    default: Finish(s); break;
  }
}

void Cancel(unsigned s) {
  uint8_t *rec = Rec(s);
  if (rec[rKind] == kWalls) DropWall(s);
  rec[rKind] = 0;
}

// Tells when the player gets the pad back although the ability still runs, because only its
// projectile or trails are left. next is the step that will run in the following pass.
bool LatePhase(const uint8_t *rec, int next) {
  switch (rec[rKind]) {
    case kReach: return next > 54;
    case kDash: return (rec[rFlags] & 1) && next >= rec[rStop] + 24;
    case kLaser: return next > 108;
    default: return false;
  }
}

// When several bits are set the lowest direction number wins, so right with up gives right and
// left with down gives down.
int Direction(uint8_t bits) {
  for (int d : {0, 1, 2, 3})
    if (bits & kDirBits[d]) return d;
  return -1;
}

void ClearPads(unsigned s) { g_ram[kDirs + s] = g_ram[kDirsNew + s] = g_ram[kPressed + s] = 0; }

// Starts an ability from the button at bit 3 together with a direction. The press is hidden from
// the game while a direction may still follow, and given back if none comes, so a plain press
// still works, only later.
void Trigger(unsigned s) {
  uint8_t *rec = Rec(s);
  uint8_t &wait = g_ram[kWait + s];
  const bool held = g_ram[kHeld + s] & 8;
  const bool may = !rec[rKind] && !(g_ram[kBlock + s] & 0x80) && !Inactive(s) && !Out(s) && !Get16(rec + rExhaust) &&
                   !Get16(rec + rCool);
  if (!may) {
    // The seat lost its right to start while a press was being held back. The wait is dropped and
    // the press is returned if the button is still down.
    if (wait) {
      wait = 0;
      if (held) g_ram[kPressed + s] |= 8;
    }
    return;
  }
  const int fresh = Direction(g_ram[kDirsNew + s]);
  const int dir = fresh >= 0 ? fresh : Direction(g_ram[kDirs + s]);
  int start = -1;
  if (g_ram[kPressed + s] & 8) {
    g_ram[kPressed + s] &= (uint8_t)~8;
    if (dir >= 0) {
      start = dir;
    } else {
      // Allows 8 more passes for a direction. Only a new direction counts there; an early release
      // or the last pass hands the press to the game.
      wait = 8;
    }
  } else if (wait) {
    if (!held) {
      wait = 0;
      g_ram[kPressed + s] |= 8;
    } else if (fresh >= 0) {
      wait = 0;
      start = fresh;
    } else if (--wait == 0) {
      g_ram[kPressed + s] |= 8;
    }
  } else if (held && fresh >= 0) {
    start = fresh;
  }
  if (start < 0) return;
  Start(s, (uint8_t)start);
  // The direction and button that started the ability must not also move the seat or trigger the
  // game's own action.
  ClearPads(s);
}

// Handles the pair that clock_hook stored, both as seat plus one. If the clock took effect for the
// requesting seat, its possible targets are dazed; if for another seat, the requester is dazed,
// unless that other seat is on its side or marked as no target.
void ClockEvent() {
  const uint8_t user = g_ram[kClockUser], seat = g_ram[kClockSeat];
  g_ram[kClockUser] = g_ram[kClockSeat] = 0;
  if (user < 1 || user > 5 || seat < 1 || seat > 5) return;
  g_ram[kClockEvent] = g_ram[kClockEvent + 1] = 0;
  const unsigned u = user - 1u, e = seat - 1u;
  auto daze = [](unsigned s) {
    if (Inactive(s) || Out(s) || (g_ram[kBlock + s] & 0x82)) return;
    if (Queue(kDazeCall, 0, (uint8_t)s, false)) g_ram[kDaze + s] = 144;
  };
  if (u == e) {
    for (unsigned s = 0; s < 5; s++)
      if (s != u && PlayerTarget(u, s)) daze(s);
    return;
  }
  if (!KindB() && (g_ram[kNotTarget] >> e & 1)) return;
  if (KindB() && TeamsOn() && SameTeam(u, e)) return;
  daze(u);
}

void Inject(CpuState *cpu) {
  const Call &c = queue[queue_next++];
  // The first three bytes make a long return land on 0xC00AF9, which is kPadSite, so pad_hook runs
  // again after the call and continues the queue. With near_return two more bytes send the
  // routine's near return to 0xD037 in its own bank first.
  const uint8_t bytes[5] = {0xC0, 0x0A, 0xF8, 0x36, 0xD0};
  for (int i = 0; i < (c.near_return ? 5 : 3); i++) {
    g_ram[cpu->S] = bytes[i];
    cpu->S = (uint16_t)(cpu->S - 1);
  }
  const uint16_t high = c.a_high < 0 ? (uint16_t)(cpu->A & 0xFF00) : (uint16_t)(c.a_high << 8);
  cpu->A = (uint16_t)(high | c.a_low);
  cpu->X = c.x;
  if (c.dp_ae >= 0) g_ram[(uint16_t)(cpu->D + 0xAE)] = (uint8_t)c.dp_ae;
  if (c.dp_8d >= 0) {
    // Saved once per chain, before the first overwrite; saving again for a later call would keep
    // an injected value instead of the game's.
    if (!scratch_saved) {
      saved_8d = g_ram[(uint16_t)(cpu->D + 0x8D)];
      saved_1cc7 = g_ram[kScratch];
      scratch_saved = true;
    }
    g_ram[kScratch] = 0;
    g_ram[(uint16_t)(cpu->D + 0x8D)] = (uint8_t)c.dp_8d;
  }
  interp_bridge_pre_opcode_redirect(c.address);
}

void ContinueInjection(CpuState *cpu) {
  if (queue_next < queue_count) {
    Inject(cpu);
    return;
  }
  injecting = false;
  // The stack pointer is not restored because the calls' returns take off what Inject pushed. D
  // has to be back before the scratch byte below is addressed, as that address depends on it.
  cpu->A = saved_cpu.A;
  cpu->X = saved_cpu.X;
  cpu->Y = saved_cpu.Y;
  cpu->D = saved_cpu.D;
  cpu->DB = saved_cpu.DB;
  if (scratch_saved) {
    g_ram[(uint16_t)(cpu->D + 0x8D)] = saved_8d;
    g_ram[kScratch] = saved_1cc7;
    scratch_saved = false;
  }
}

void ClearArea() {
  for (uint32_t a = kArea; a <= kAreaEnd; a++)
    if (g_ram[a]) {
      memset(g_ram + kArea, 0, kAreaEnd - kArea + 1);
      return;
    }
}

void pad_hook(CpuState *cpu, uint32_t) {
  // This comes before the other checks because a returning injected call lands here too, and it
  // must finish the chain instead of running a second pass.
  if (injecting) {
    ContinueInjection(cpu);
    return;
  }
  if (!ExtraCharactersInstalled() || !ModeInRange()) {
    ClearArea();
    return;
  }
  fire_hits = 0;
  if (!g_ram[kRunning] || g_ram[kPaused]) return;
  queue_count = queue_next = 0;
  // Counted down before ClockEvent, so a daze given in this pass keeps its full 144.
  for (unsigned s = 0; s < 5; s++)
    if (g_ram[kDaze + s]) g_ram[kDaze + s]--;
  ClockEvent();
  const bool off = BattleRulesAbilitiesOff();
  for (unsigned s = 0; s < 5; s++) {
    uint8_t *rec = Rec(s);
    // Handled before the ability check, since a seat without an ability can be knocked as well.
    if (rec[rKnocks]) {
      rec[rKnocks]--;
      if (!Inactive(s) && !Out(s) && KindB()) Queue(kKnock, 0, (uint8_t)s, true);
    }
    const uint8_t kind = SeatKind(s);
    if (off || !kind) {
      if (rec[rKind]) Cancel(s);
      g_ram[kWait + s] = 0;
      continue;
    }
    if (kind == kWalls) TqeStageSoundPrepare(24, 0x288);
    for (uint32_t field : {(uint32_t)rExhaust, (uint32_t)rCool})
      if (Get16(rec + field)) Put16(rec + field, (uint16_t)(Get16(rec + field) - 1));
    if (rec[rKind]) {
      if (Inactive(s) || Out(s)) {
        Cancel(s);
      } else {
        const int t = Get16(rec + rStep);
        Put16(rec + rStep, (uint16_t)(t + 1));
        // rStep is advanced before Step runs, so the speed hook, pose and drawing read a number
        // one above the step just done.
        Step(s, rec[rKind], t);
        if (rec[rKind]) {
          const bool late = LatePhase(rec, t + 1);
          // From the point where the dash moves, the pad is replaced by its direction alone, so
          // the game itself carries the seat forward. Before that, and after the stop, the pad is
          // blanked until the late phase.
          if (rec[rKind] == kDash && !(rec[rFlags] & 1) && t + 1 >= 49) {
            g_ram[kDirs + s] = kDirBits[rec[rDir]];
            g_ram[kDirsNew + s] = g_ram[kPressed + s] = 0;
          } else if (!late) {
            ClearPads(s);
          }
          if (!late) continue;
        }
      }
    }
    Trigger(s);
  }
  if (queue_count) {
    saved_cpu = *cpu;
    injecting = true;
    Inject(cpu);
  }
}

// The seat of a hook, or -1 when the hook has nothing to do.
int HookSeat(uint16_t reg) {
  if (!ExtraCharactersInstalled() || reg > 4) return -1;
  return reg;
}

void speed_hook(CpuState *cpu, uint32_t) {
  const int s = HookSeat(cpu->X);
  if (s < 0 || BattleRulesAbilitiesOff() || !SeatKind((unsigned)s)) return;
  const uint8_t *rec = Rec((unsigned)s);
  const uint8_t kind = rec[rKind];
  const int t = Get16(rec + rStep);
  int speed = -1;
  if (kind == kDash && (rec[rFlags] & 1)) {
    if (t < rec[rStop] + 24) speed = 0;
  } else if (kind == kStrike || kind == kMace || kind == kBeamKind || kind == kGuard || kind == kWalls ||
             (kind == kReach && t < 55) || (kind == kLaser && t < 109) || kind == kDash) {
    speed = kind == kDash && t > 48 ? 4 : 0;
  }
  if (speed < 0 && Get16(rec + rExhaust)) {
    // Halves the speed without losing the odd half: the remainder is added next time. A speed of 3
    // gives 1, then 2, which averages 1.5.
    uint8_t &r = g_ram[kHalfBit + s];
    const int sum = (cpu->A & 0xFF) + r;
    speed = sum / 2;
    r = (uint8_t)(sum & 1);
  }
  if (speed < 0) return;
  cpu->A = (uint16_t)((cpu->A & 0xFF00) | speed);
  // Sets the flags to match the new value in A, so a branch that follows does not act on the old
  // speed.
  cpu->Z = speed == 0;
  cpu->N = 0;
}

void bomb_range_hook(CpuState *cpu, uint32_t pc) {
  const int s = HookSeat(cpu->X);
  if (s < 0 || !Get16(Rec((unsigned)s) + rExhaust)) return;
  // Limits an exhausted seat's range to 1. The second site also keeps bit 7 of A. Both addresses
  // are masked so that mirrored banks compare equal.
  const uint8_t keep = (pc & 0x3FFFFF) == (kRangeSite2 & 0x3FFFFF) ? (uint8_t)(cpu->A & 0x80) : 0;
  cpu->A = (uint16_t)((cpu->A & 0xFF00) | keep | 1);
}

void kill_hook(CpuState *cpu, uint32_t pc) {
  uint8_t opcode = 0x9D;
  for (int i = 0; i < 22; i++)
    if ((kKillStores[i] & 0x3FFFFF) == (pc & 0x3FFFFF)) opcode = kill_opcode[i];
  // The kill stores index the seat by X or by Y, and the opcode saved at install says which.
  // Removing 0x40 from A lets the store go ahead without putting a dashing or wall-raising seat
  // out.
  const int s = HookSeat(opcode == 0x99 ? cpu->Y : cpu->X);
  if (s < 0 || BattleRulesAbilitiesOff() || !SeatKind((unsigned)s)) return;
  const uint8_t kind = Rec((unsigned)s)[rKind];
  if (kind == kDash || kind == kWalls) cpu->A &= (uint16_t)~0x40;
}

// Whether the seat stands on a raised wall of a friendly active wall user.
bool OnFriendlyWall(unsigned s) {
  const uint8_t cell = g_ram[kCell + s];
  if ((g_ram[kMap + cell] & 0x0F) != 0x0C) return false;
  for (unsigned u = 0; u < 5; u++) {
    if (Rec(u)[rKind] != kWalls) continue;
    const bool friendly =
        u == s || (KindB() ? TeamsOn() && SameTeam(u, s) : (g_ram[kNotTarget] >> s & 1) != 0);
    if (!friendly) continue;
    const uint32_t mask = WallMask(u);
    for (int i = 0; i < 21; i++) {
      int x, y;
      if ((mask >> i & 1) && WallCell(u, i, &x, &y) && 16 * y + x == cell) return true;
    }
  }
  return false;
}

void death_hook(CpuState *cpu, uint32_t) {
  const int s = HookSeat(cpu->X);
  if (s < 0) return;
  // A hit noted by Damage is settled first and returns early, so the wall protection below covers
  // deaths the game found itself, not ability hits.
  if (fire_hits >> s & 1) {
    fire_hits &= (uint8_t)~(1u << s);
    if (g_ram[kDeathPath + s]) cpu->A |= 4;
    return;
  }
  if (!(cpu->A & 4)) return;
  if (Rec((unsigned)s)[rKind] == kWalls || OnFriendlyWall((unsigned)s)) cpu->A &= (uint16_t)~4;
}

void clock_hook(CpuState *cpu, uint32_t) {
  if (!ExtraCharactersInstalled() || !KindB()) return;
  const uint8_t seat = g_ram[(uint16_t)(cpu->D + 0x8D)], request = g_ram[kClockRequest];
  if (seat > 4 || request < 1 || request > 5) return;
  g_ram[kClockUser] = request;
  g_ram[kClockSeat] = (uint8_t)(seat + 1);
  g_ram[kClockRequest] = 0;
}

}  // namespace

const GameRomSiteList kExtraAbilitiesSites = {"special abilities", kSites.data(), kSites.size()};

void SpecialAbilitiesInstall(void) {
  // The pad and speed hooks need no ROM to be loaded, but the sites below are compared with ROM
  // bytes, so they wait for g_rom.
  if (!hooks_installed)
    hooks_installed = interp_bridge_add_pre_opcode_hook(kPadSite, pad_hook) &&
                      interp_bridge_add_pre_opcode_hook(kSpeedSite, speed_hook);
  if (!hooks_installed || !g_rom) return;
  // The sites are looked at again after every reset or load (another
  // cartridge may be in); hooks once added stay.
  const uint64_t generation = RtlStateGeneration();
  if (sites_checked && generation == sites_generation) return;
  sites_checked = true;
  sites_generation = generation;
  if (GameRomSiteMatches(kSites[0])) interp_bridge_add_pre_opcode_hook(kDeathSite, death_hook);
  if (GameRomSiteMatches(kSites[1])) interp_bridge_add_pre_opcode_hook(kClockSite, clock_hook);
  TqeClockSparesMountsInstall();
  if (GameRomSiteMatches(kSites[2])) interp_bridge_add_pre_opcode_hook(kRangeSite1, bomb_range_hook);
  if (GameRomSiteMatches(kSites[3])) interp_bridge_add_pre_opcode_hook(kRangeSite2, bomb_range_hook);
  for (int i = 0; i < 22; i++) {
    uint8_t opcode = 0;
    if (!GameRomSiteMatches(kSites[kKillSites + i]) || !GameRomRead(kKillStores[i], &opcode, 1) ||
        (opcode != 0x9D && opcode != 0x99))
      continue;
    kill_opcode[i] = opcode;
    interp_bridge_add_pre_opcode_hook(kKillStores[i], kill_hook);
  }
  // Every clip is rendered here, never inside a hook of a running frame.
  for (unsigned id : {0x39u, 0x4Eu, 0x5Au, 0x5Fu}) VrnSoundPrepare(id);
  TqeStageSoundPrepare(24, 0x288);
}

bool SpecialAbilityDebuffed(unsigned seat) { return seat <= 4 && Get16(Rec(seat) + rExhaust) != 0; }
bool SpecialAbilityDazed(unsigned seat) { return seat <= 4 && g_ram[kDaze + seat] != 0; }

// Returns the direction to draw, or -1 when the seat has no pose of its own. The picture comes
// back as frame_address when that is nonzero, otherwise as frame_index, which for kWalls is the
// raw step number.
int SpecialAbilityPose(unsigned seat, int *frame_index, uint32_t *frame_address) {
  *frame_index = 0;
  *frame_address = 0;
  if (seat > 4 || !SeatKind(seat)) return -1;
  const uint8_t *rec = Rec(seat);
  const uint8_t kind = rec[rKind], d = rec[rDir];
  const int t = Get16(rec + rStep);
  switch (kind) {
    case kReach:
      if (t > 54) return -1;
      *frame_index = t < 5 ? 0 : t < 16 ? 1 : t < 32 ? 2 : t < 35 ? 3 : t < 39 ? 4 : 5;
      return d;
    case kStrike: *frame_index = t < 5 ? 0 : t < 13 ? 1 : 2; return d;
    case kMace:
      *frame_address = t < 10 ? 0xCD0900 : (t > 36 && ((t + 3) & 8)) ? 0xCD1000 : 0xCD0980;
      return d;
    case kDash:
      if ((rec[rFlags] & 1) && t >= rec[rStop] + 24) return -1;
      *frame_address = 0xCAD0B0 + 2048 * ((d + 1) % 4) + (t < 9 ? 0 : t < 19 ? 128 : t < 25 ? 256 : 384);
      return d;
    case kLaser: {
      if (t > 108) return -1;
      static const int kUpTo[14] = {3, 8, 14, 18, 23, 28, 33, 38, 79, 86, 89, 95, 99, 104};
      int i = 0;
      while (i < 14 && t > kUpTo[i]) i++;
      *frame_address = 0xCAA0B0 + 2048 * kLaserPoses[i] + 128 * ((d + 1) % 4);
      return d;
    }
    case kBeamKind: {
      // Turns the user through the four facings, 8 steps each, during the first 32 steps, then
      // stays on the real direction, whose frame is d + 1.
      const int k = t < 32 ? (t % 256) / 8 + 1 : 1;
      *frame_address = 0xCA98B0 + 128 * ((d + k) % 4);
      return d;
    }
    case kGuard: *frame_address = VrnFramePc(5, 6); return 1;
    case kWalls: *frame_index = t; return d;
    default: return -1;
  }
}

// ---- Drawing ----------------------------------------------------------------

namespace {

const uint8_t kTrailPhase[8] = {2, 4, 6, 8, 8, 6, 4, 2};
const uint8_t kBeamPhase[15] = {2, 2, 4, 4, 6, 6, 8, 8, 8, 8, 6, 6, 4, 4, 2};

struct Effects {
  uint16_t fire[16], own[16];
  int scroll_x, scroll_y;
};

void Flip(uint8_t block[256], bool left_right, bool top_bottom) {
  uint8_t copy[256];
  memcpy(copy, block, sizeof(copy));
  for (int r = 0; r < 16; r++)
    for (int c = 0; c < 16; c++)
      block[16 * r + c] = copy[16 * (top_bottom ? 15 - r : r) + (left_right ? 15 - c : c)];
}

// A 16 by 16 block centred on the world point.
void DrawBlock(const Effects &e, uint8_t block[256], int x, int y, bool fire) {
  ExtraEmitPixels(x - 8 - e.scroll_x, y - 8 - e.scroll_y, block, 16, 16, fire ? e.fire : e.own, fire ? 2 : 3);
}

void DrawFire(const Effects &e, unsigned tile, int cx, int cy, bool left_right, bool top_bottom) {
  uint8_t block[256];
  if (!VrnFireBlock(tile, block)) return;
  Flip(block, left_right, top_bottom);
  DrawBlock(e, block, 16 * cx, 16 * cy, true);
}

void DrawEffect(const Effects &e, unsigned code, int x, int y, bool left_right, bool top_bottom) {
  uint8_t block[256];
  if (!VrnEffectBlock(code, block)) return;
  Flip(block, left_right, top_bottom);
  DrawBlock(e, block, x, y, false);
}

void DrawSeat(Effects &e, unsigned s) {
  const uint8_t *rec = Rec(s);
  const uint8_t kind = rec[rKind], d = rec[rDir] & 3;
  const int t = Get16(rec + rStep), x = ObjX(s), y = ObjY(s);
  const bool vertical = d & 1;
  const uint8_t id = ExtraCharacterSeatChoice(s);
  // Only kMace and kLaser draw with these colours, and their ids 14 and 16 fall in this range, so
  // no seat draws with colours left by another.
  if (id >= 13 && id <= 18)
    for (unsigned k = 0; k < 16; k++) e.own[k] = VrnColor(id - 13u, ExtraCharacterSeatColor(s) % 5, k);
  switch (kind) {
    case kReach:
      if (rec[rFlags] & 4) {
        const int reach = Get16(rec + rReach);
        ExtraEmitSkinFrame(0, 39u + d, 0, x + reach * kDx[d] - e.scroll_x, y + reach * kDy[d] - 6 - e.scroll_y);
      }
      break;
    case kMace:
      if (t >= 29 && t <= 106) {
        int mx, my;
        MacePosition(s, t, &mx, &my);
        DrawEffect(e, 128, mx, my, false, false);
      }
      break;
    case kDash:
      for (int k = 0; k < 3; k++) {
        const uint8_t *trail = rec + rTrails + 3 * k;
        if (trail[1] < 1 || trail[1] > 16) continue;
        const unsigned phase = kTrailPhase[(trail[1] - 1) / 2];
        const int cx = trail[0] & 15, cy = trail[0] >> 4;
        DrawFire(e, 16 * phase + (vertical ? 8 : 10), cx, cy, false, false);
        // The end piece is drawn pointing right or up. Behind a dash it must point backwards, so
        // it is flipped for right and up; the beam's tip points forwards and is flipped for left
        // and down.
        if (trail[2]) DrawFire(e, 16 * phase + (vertical ? 0 : 6), cx - kDx[d], cy - kDy[d], d == 0, d == 3);
      }
      break;
    case kLaser:
      if (t >= 48 && !(rec[rFlags] & 2)) {
        const int ahead = Get16(rec + rReach) + 14;
        DrawEffect(e, vertical ? 132 : 130, x + ahead * kDx[d], y + ahead * kDy[d], d == 2, d == 3);
      }
      break;
    case kBeamKind:
      if (t >= 68 && t <= 82) {
        const unsigned phase = kBeamPhase[t - 68];
        const int cx = FloorDiv16(x + 8), cy = FloorDiv16(y + 8), n = rec[rBeam];
        for (int k = 1; k <= n; k++) {
          const bool last = k == n;
          const unsigned tile = 16 * phase + (last ? (vertical ? 0 : 6) : (vertical ? 8 : 10));
          DrawFire(e, tile, cx + k * kDx[d], cy + k * kDy[d], last && d == 2, last && d == 1);
        }
      }
      break;
    case kWalls:
      if (WallMask(s) && t >= 64 && t <= 191) {
        // Fades in from 1 to 16 over steps 64 to 79, holds to 175, and fades out from 16 to 1 at
        // step 191.
        const int a = t <= 79 ? t - 63 : t <= 175 ? 16 : 192 - t;
        const uint8_t c = rec[rTrails];
        // Five cells are 80 pixels, from 40 before the centre to 39 after it. The top is held at
        // -8, the upper edge of row 0.
        const int left = 16 * (c & 15) - 40, right = 16 * (c & 15) + 39;
        const int top = std::max(16 * (c >> 4) - 40, -8), bottom = 16 * (c >> 4) + 39;
        ExtraTintBox(left - e.scroll_x, top - e.scroll_y, right - e.scroll_x, bottom - e.scroll_y,
                     (uint16_t)(a * 1024));
      }
      break;
    default: break;
  }
}

}  // namespace

void SpecialAbilityDraw(void) {
  // Outside the mode range the records may not have been cleared yet, so they are not drawn from.
  if (!hooks_installed || !ModeInRange()) return;
  Effects e = {};
  for (unsigned k = 0; k < 16; k++) e.fire[k] = VrnFireColor(k);
  e.scroll_x = (int16_t)(g_ram[0x1D3B] | g_ram[0x1D3C] << 8);
  e.scroll_y = (int16_t)(g_ram[0x1D3D] | g_ram[0x1D3E] << 8);
  for (unsigned s = 0; s < 5; s++)
    if (SeatKind(s) && Rec(s)[rKind] && !Inactive(s) && !Out(s)) DrawSeat(e, s);
}
