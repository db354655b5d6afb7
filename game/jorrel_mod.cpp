/*
 * Gives mounts a higher move limit and new abilities: stunning attacks, a dash that pushes actors,
 * and bomb kicks that pass from bomb to bomb. JorrelBeforeFrame patches the cartridge, registers
 * one pre-opcode hook at a list of addresses, then moves pushed actors and checks dashes for hits.
 * During the frame the hook reads and changes registers and work RAM, or redirects into small
 * routines written to free cartridge space. JorrelAfterFrame counts the timers down. The one State
 * record ties these steps together, and it is also the body of the save block.
 */
#include "game/jorrel_mod.h"

#include <cstring>
#include <initializer_list>

#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"

namespace {

enum : uint32_t {
  kLimitA = 0xC45150,
  kLimitB = 0xC45158,
  kSpace = 0xC45B80,
  // Holds five routines placed 0x20 bytes apart, the last starting at +0x80; a longer routine
  // would run into its neighbour.
  kSpaceSize = 160,
  kKick = 0xC45B80,
  kKickThenResume = 0xC45BA0,
  kKickThenCollide = 0xC45BC0,
  kChain = 0xC45BE0,
  kDashSound = 0xC45C00,
};

// Each mount's move limit is 5 in the game.
const uint8_t kLimitWant[1] = {5};
const GameRomSite kSites[] = {
    {kLimitA, sizeof(kLimitWant), kLimitWant}, {kLimitB, sizeof(kLimitWant), kLimitWant}, {kSpace, kSpaceSize, nullptr}};

constexpr int kActors = 24, kSeats = 5, kBombs = 20, kKicks = 40;
// Durations in frames. Dash and cooldown start together, so a dash that runs its full 30 frames
// leaves 6 more before the next can start.
constexpr int kStunAttack = 180, kStunDash = 30, kDashFrames = 30, kDashCooldown = 36, kPushFrames = 16;
constexpr int kStateSize = 224;

// Work RAM of the game.
enum : uint32_t {
  kPad = 0x0031,         // + seat
  kPadHeld = 0x003B,     // + seat
  kPadPressed = 0x0036,  // + seat, bit 2 starts a dash
  kActing = 0x008D,      // actor being processed
  kKickRecord = 0x0073,
  kObjectByte = 0x0800,  // + object
  kClock = 0x0E20,
  kBombActive = 0x0E40,
  kBombTile = 0x0E7C,
  kBombMotion = 0x0E90,
  kBombFlags = 0x0ECC,
  kTileKind = 0x1052,
  kTileUse = 0x1152,
  kActorState = 0x15A2,
  kFacing = 0x1632,
  kActorTile = 0x16AA,
  kMountKind = 0x16C2,
  kRider2 = 0x170A,
  kRider3 = 0x1722,
  kRiding = 0x1782,
  kActorObject = 0x17FA,
  kXLow = 0x182A,
  kXHigh = 0x1842,
  kYLow = 0x1872,
  kYHigh = 0x188A,
  kMountBase = 0x1CBF,
  kCoopMark = 0x011E,
  kObjectX = 0x055F,
  kObjectY = 0x05BF,
};

// Directions 1 to 4 are +x, +y, -x and -y, and 0 is none. kPadDirection uses the same index for
// the pad bit that steers that way.
const int kDx[5] = {0, 1, 0, -1, 0};
const int kDy[5] = {0, 0, 1, 0, -1};
const uint8_t kPadDirection[5] = {0x00, 0x01, 0x04, 0x02, 0x08};

// The routine block at $C45B80; operand bytes are $00 as installed and the
// rest of the 160 bytes stays $FF.
const uint8_t kKickBody[22] = {0xDA, 0x5A, 0x48, 0xA5, 0x8A, 0x48, 0xA9, 0x00, 0x85, 0x8A, 0xA9,
                               0x00, 0x22, 0x93, 0x22, 0xC5, 0x68, 0x85, 0x8A, 0x68, 0x7A, 0xFA};
// The zero bytes at offsets 7 and 11 are filled in by PutOperands before each redirect, as in the
// kick routine.
const uint8_t kChainBody[28] = {0xDA, 0x5A, 0x48, 0xA5, 0x8D, 0x48, 0xA9, 0x00, 0x85, 0x8D, 0xA9, 0x00, 0x85, 0xA1,
                                0xAA, 0x20, 0x9E, 0x57, 0x68, 0x85, 0x8D, 0x68, 0x7A, 0xFA, 0x5C, 0x82, 0x21, 0xC5};
const uint8_t kSoundBody[24] = {0x08, 0xC2, 0x30, 0x48, 0xDA, 0x5A, 0xA9, 0x35, 0x02, 0xE2, 0x30, 0x22,
                                0xED, 0x0C, 0xC0, 0xC2, 0x30, 0x7A, 0xFA, 0x68, 0x28, 0xFA, 0x7A, 0x6B};

// Holds each address that hook() handles; a new case there does nothing until its address is added
// here.
const uint32_t kHookPcs[] = {0xC45560, 0xC45563, 0xC4224F, 0xC34C69, 0xC42266, 0xC45797,
                             0xC457B4, 0xC45973, 0xC52182, 0xC00AF9, 0xC43180};

// Doubles as the save record. Slots 0 to 4 of the actor arrays are the seats. The 16-bit array
// comes first, so the fields pack to 224 bytes without padding.
struct State {
  uint16_t stun[kActors];
  // The object the actor had when its stun began, and below it that object's byte; both matter
  // only while stun is not 0.
  uint8_t stun_slot[kActors];
  uint8_t stun_byte[kActors];
  uint8_t dash[kSeats];
  uint8_t cooldown[kSeats];
  uint8_t dash_dir[kSeats];
  // Frames a dash stands still after hitting someone; dash keeps counting beside it.
  uint8_t hold[kSeats];
  uint8_t push[kActors];
  uint8_t push_dir[kActors];
  // Seat plus one, with 0 for nobody; kicker uses the same code for each kick record.
  uint8_t bomb_owner[kBombs];
  uint8_t kicker[kKicks];
};

uint8_t enabled, installed;
State state;
uint8_t original_space[kSpaceSize];
uint8_t original_limits[2];
uint8_t clock_borrowed;
uint16_t clock_original;
// Short-lived messages from one hook address to a later one: skip the next collision stop, turn
// the chained kick, and report that the attack hit.
uint8_t collision_resuming, chain_direction, red_hit;

uint8_t Ram(uint32_t a) { return g_ram[a & 0x1FFFF]; }
uint16_t Ram16(uint32_t a) { return (uint16_t)(Ram(a) | Ram(a + 1) << 8); }
void SetRam16(uint32_t a, uint16_t v) {
  g_ram[a & 0x1FFFF] = (uint8_t)v;
  g_ram[(a + 1) & 0x1FFFF] = (uint8_t)(v >> 8);
}

uint8_t Object(int i) { return Ram(kActorObject + i); }
// Table limits for an actor slot. Checking this first keeps object indexes within the 0x60 entries
// the stun code uses.
bool Valid(int i) { return Object(i) <= 0x5F && Ram(kActorState + i) <= 0x3F; }
bool CoopMarker() { return Ram(kMountBase) == 5 && Ram(kCoopMark) == 0x13; }
// With the co-op marker the mounts start at slot 19, so seat 4's mount is slot 23, the last one.
int MountBase() { return CoopMarker() ? 19 : Ram(kMountBase); }
// In a battle game all five seats count as in play; otherwise each seat has its own bit at 0x1D25.
bool SeatInPlay(int s) { return s >= 0 && s < kSeats && ((Ram(0x1D1A) & 1) || (Ram(0x1D25) >> s & 1)); }
int ActorX(int i) { return (int16_t)(Ram(kXLow + i) | Ram(kXHigh + i) << 8); }
int ActorY(int i) { return (int16_t)(Ram(kYLow + i) | Ram(kYHigh + i) << 8); }

bool Riding(int seat, int kind) {
  if (seat < 0 || seat >= kSeats || !SeatInPlay(seat) || !Valid(seat)) return false;
  // A seat's mount sits a fixed distance above it, so a large base can point past slot 23; that
  // counts as not riding.
  const int mount = seat + MountBase();
  return mount <= 23 && Valid(mount) && (Ram(kRiding + seat) & 0x80) && Ram(kMountKind + mount) == kind;
}

// Returns the first active bomb on the tile with motion at most 7 and flag 0x20 clear, or -1 for
// none. Callers must test for -1 before indexing.
int BombAt(int tile) {
  for (int b = 0; b < kBombs; b++)
    if (Ram(kBombActive + b) && Ram(kBombTile + b) == tile && Ram(kBombMotion + b) <= 7 && !(Ram(kBombFlags + b) & 0x20))
      return b;
  return -1;
}

bool PlayGate() {
  return enabled && installed && (Ram(0x0AEE) & 0x7F) && !(Ram(0x1D1E) & 7) &&
         ((Ram(0x1031) >= 13 && Ram(0x1031) <= 115) || (Ram(0x1D1A) & 1)) && Ram(0x1D1D) == 0;
}

// Actors the stuns and pushes may reach besides the seats in play.
bool OtherTarget(int j) {
  if (Ram(0x1D1A) & 1) return false;
  // Without the marker, slots below twice the mount base are left out as riders and mounts: with a
  // base of 3, slots 3 to 5 are mounts and targets start at 6.
  return CoopMarker() ? j >= 5 && j <= 18 : j >= 2 * Ram(kMountBase);
}

void Stun(int i, uint16_t frames) {
  // The byte is saved on the first stun only, so a renewed stun still restores the value from
  // before it. The time is replaced, not added: a 30-frame dash stun over a 180-frame one leaves
  // 30.
  if (!state.stun[i]) {
    state.stun_slot[i] = Object(i);
    state.stun_byte[i] = Ram(kObjectByte + Object(i));
  }
  state.stun[i] = frames;
}

// Puts the object's byte back when the actor still has the object its stun
// began with.
void UnstunByte(int i) {
  if (state.stun[i] && state.stun_slot[i] < 0x60 && state.stun_slot[i] == Object(i))
    g_ram[kObjectByte + state.stun_slot[i]] = state.stun_byte[i];
}

// Leaves the counters as they are; callers clear the record right afterwards.
void UndoStuns() {
  for (int i = 0; i < kActors; i++) UnstunByte(i);
}

void PutOperands(uint32_t tile_at, uint8_t tile, uint32_t dir_at, uint8_t dir) {
  GameRomWrite(tile_at, &tile, 1);
  GameRomWrite(dir_at, &dir, 1);
}

// Tiles are numbered 16 to a row, so the tile behind 0x35 is 0x34 for direction 1 and 0x25 for
// direction 2.
uint8_t TileBehind(int tile, int d) { return (uint8_t)(tile - (16 * kDy[d] + kDx[d])); }

// With 8-bit index registers only the low byte of X counts, so the high byte is masked off before
// X is used as an index.
uint16_t IndexX(const CpuState *cpu) { return cpu->x ? (cpu->X & 0xFF) : cpu->X; }

void ForceDash(int s) {
  // Steers the seat along its dash direction whatever the player presses, or feeds no direction
  // while the dash is held after a hit. The dash button's press is also removed from the game's
  // view.
  g_ram[kPad + s] = state.hold[s] ? 0 : kPadDirection[state.dash_dir[s]];
  g_ram[kPadHeld + s] = 0;
  g_ram[kPadPressed + s] &= (uint8_t)~4;
}

void RaiseRider(int s) {
  if (Ram(kRider2 + s) < 2 && Ram(kRider3 + s) == 0) g_ram[kRider2 + s] = 2;
}

void PadHandling() {
  bool started = false;
  // A running dash comes before a push, and a push before starting a new dash, so a seat being
  // pushed can't dash. A start needs a mount of kind 6, a facing of 1 to 4 and no cooldown left.
  for (int s = 0; s < kSeats; s++) {
    if (state.dash[s]) {
      ForceDash(s);
    } else if (state.push[s]) {
      g_ram[kPad + s] = 0;
      g_ram[kPadHeld + s] = 0;
    } else if (!state.cooldown[s] && Ram(kRiding + s) == 0x80 && Riding(s, 6) && Ram(kFacing + s) >= 1 &&
               Ram(kFacing + s) <= 4 && (Ram(kPadPressed + s) & 4)) {
      state.dash[s] = kDashFrames;
      g_ram[kActorState + s] |= 4;
      state.cooldown[s] = kDashCooldown;
      state.dash_dir[s] = Ram(kFacing + s);
      RaiseRider(s);
      ForceDash(s);
      started = true;
    }
  }
  // One redirect serves the whole pass, so two seats starting in the same frame share one sound.
  if (started) interp_bridge_pre_opcode_redirect(kDashSound);
}

void hook(CpuState *cpu, uint32_t pc24) {
  if (!enabled || !installed) return;
  // Folds the low bank mirrors onto the high ones, so 0x445560 and 0xC45560 match the same case.
  const uint32_t pc = pc24 | 0x800000;
  // Comes before the play gate: a borrowed clock must go back even if play has stopped in the
  // meantime.
  if (pc == 0xC34C69) {
    if (clock_borrowed) {
      SetRam16(kClock, clock_original);
      clock_borrowed = 0;
    }
    return;
  }
  // The routines started from this address lead back to it. The flag lets that second arrival
  // through; without it the same collision would redirect again.
  if (pc == 0xC52182 && collision_resuming) {
    collision_resuming = 0;
    return;
  }
  if (!PlayGate()) return;
  const uint16_t x = IndexX(cpu);
  switch (pc) {
    case 0xC00AF9: PadHandling(); break;
    case 0xC4224F: {
      const int a = Ram(kActing);
      if (a <= 23 && state.stun[a] && Valid(a) && Object(a) == state.stun_slot[a]) {
        // Keeps the first value if the clock is already borrowed, or the substitute 0x0100 would
        // be saved as the original.
        if (!clock_borrowed) clock_original = Ram16(kClock);
        SetRam16(kClock, 0x0100);
        clock_borrowed = 1;
        interp_bridge_pre_opcode_redirect(0xC34C13);
      }
      break;
    }
    case 0xC42266:
      if (x <= 23) state.stun[x] = state.push[x] = 0;
      break;
    case 0xC43180:
      if (x <= 4 && state.dash[x]) {
        // Alternates the low byte of A between 1 and 2: with 30 to 26 frames left it is 1, 2, 2,
        // 2, 1, so five frames add up to 8. The high byte is kept.
        cpu->A = (uint16_t)((cpu->A & 0xFF00) | (state.dash[x] % 5 < 2 ? 1 : 2));
        // The new value is neither zero nor negative, so the flags must say so for a branch that
        // follows.
        cpu->Z = cpu->N = 0;
      }
      break;
    case 0xC45560: {
      red_hit = 0;
      if (!Riding(Ram(kActing), 0) || (Ram(0x1D1A) & 1)) break;
      const int tile = cpu->A & 0xFF;
      // Starts past the seats even when the mount base is small; the co-op layout has its own
      // range, 5 to 18.
      const int first = CoopMarker() ? 5 : (2 * Ram(kMountBase) > 5 ? 2 * Ram(kMountBase) : 5);
      const int last = CoopMarker() ? 18 : 23;
      // Doesn't stop at the first match: every valid actor in range on the attacked tile is
      // stunned.
      for (int j = first; j <= last; j++) {
        if (!Valid(j) || Ram(kActorTile + j) != tile) continue;
        Stun(j, kStunAttack);
        red_hit = 1;
      }
      break;
    }
    case 0xC45563:
      // A hit redirects only while carry is set. The note is cleared in either case so that it
      // can't affect a later attack.
      if (red_hit == 1 && cpu->C) interp_bridge_pre_opcode_redirect(0xC45576);
      red_hit = 0;
      break;
    case 0xC45797: {
      const int r = Ram(kActing);
      const int f = r < kSeats ? Ram(kFacing + r) : 0;
      const int b = Riding(r, 3) ? BombAt(x & 0xFF) : -1;
      if (b < 0 || f < 1 || f > 4) break;
      // Ownership is what lets this bomb kick others onward when it collides at 0xC52182.
      state.bomb_owner[b] = (uint8_t)(r + 1);
      // Passes the tile the kick comes from, one step behind the bomb, and the direction.
      PutOperands(kKick + 7, TileBehind(x & 0xFF, f), kKick + 11, (uint8_t)f);
      interp_bridge_pre_opcode_redirect(kKick);
      break;
    }
    case 0xC457B4:
      // Set by a chained kick at 0xC52182 and used once: direction 3 makes the low byte of A 6.
      if (chain_direction) {
        cpu->A = (uint16_t)((cpu->A & 0xFF00) + 2 * chain_direction);
        cpu->Z = cpu->N = 0;
        chain_direction = 0;
      }
      // A kick record names a seat; anything else kicks for nobody.
      if (x < kKicks) state.kicker[x] = Ram(kActing) < kSeats ? (uint8_t)(Ram(kActing) + 1) : 0;
      break;
    case 0xC45973: {
      const int k = Ram(kKickRecord);
      if (k >= kKicks || !state.kicker[k]) break;
      const int b = BombAt(x & 0xFF);
      // The bomb goes to the seat behind this kick record before the direction is checked, so it
      // is owned even when no further kick follows.
      if (b >= 0) state.bomb_owner[b] = state.kicker[k];
      const int v = Ram(0x0C87 + k);
      if (v < 2 || v > 9) break;
      // Values come in pairs per direction: 2 and 3 give 1, 8 and 9 give 4.
      const int f = v >> 1;
      PutOperands(kKickThenResume + 7, TileBehind(x & 0xFF, f), kKickThenResume + 11, (uint8_t)f);
      interp_bridge_pre_opcode_redirect(kKickThenResume);
      break;
    }
    case 0xC52182: {
      if (x >= kBombs || !state.bomb_owner[x]) break;
      const int d = Ram(kBombMotion + x) & 7;
      if (d < 1 || d > 4) break;
      const int tile = cpu->A & 0xFF;
      const int b = BombAt(tile);
      if (b >= 0 && b != x) {
        // The struck bomb inherits the owner, so it can pass the kick on in turn.
        state.bomb_owner[b] = state.bomb_owner[x];
        PutOperands(kKickThenCollide + 7, TileBehind(tile, d), kKickThenCollide + 11, (uint8_t)d);
        collision_resuming = 1;
        interp_bridge_pre_opcode_redirect(kKickThenCollide);
      } else if (Ram(kTileKind + tile) == 0x30 && Ram(0x0DEF) <= 39) {
        // The routine takes a seat index, so the stored owner loses its plus one: owner 3 is
        // passed as seat 2.
        PutOperands(kChain + 7, (uint8_t)(state.bomb_owner[x] - 1), kChain + 11, (uint8_t)tile);
        chain_direction = (uint8_t)d;
        collision_resuming = 1;
        interp_bridge_pre_opcode_redirect(kChain);
      }
      break;
    }
    default: break;
  }
}

void WriteBlock() {
  uint8_t block[kSpaceSize];
  // Unused bytes keep the 0xFF of free space. The longest routine, the chain, has 28 bytes and
  // fits its 0x20 slot.
  memset(block, 0xFF, sizeof(block));
  memcpy(block + 0x00, kKickBody, sizeof(kKickBody));
  block[0x00 + sizeof(kKickBody)] = 0x60;  // RTS
  for (int at : {0x20, 0x40}) memcpy(block + at, kKickBody, sizeof(kKickBody));
  static const uint8_t kResume[4] = {0x5C, 0x8B, 0x59, 0xC4}, kCollide[4] = {0x5C, 0x82, 0x21, 0xC5};
  memcpy(block + 0x20 + sizeof(kKickBody), kResume, 4);
  memcpy(block + 0x40 + sizeof(kKickBody), kCollide, 4);
  memcpy(block + 0x60, kChainBody, sizeof(kChainBody));
  memcpy(block + 0x80, kSoundBody, sizeof(kSoundBody));
  GameRomWrite(kSpace, block, sizeof(block));
}

void RestoreImage() {
  GameRomWrite(kLimitA, &original_limits[0], 1);
  GameRomWrite(kLimitB, &original_limits[1], 1);
  GameRomWrite(kSpace, original_space, sizeof(original_space));
}

void Install() {
  uint8_t limits[2] = {0, 0};
  // The site check and the limit reads come before the first write, so a mismatch leaves the
  // cartridge untouched and the next frame tries again.
  if (!GameRomSitesMatch(kJorrelSites) || !GameRomRead(kLimitA, &limits[0], 1) || !GameRomRead(kLimitB, &limits[1], 1))
    return;
  memcpy(original_limits, limits, 2);
  GameRomRead(kSpace, original_space, kSpaceSize);
  const uint8_t six = 6;
  GameRomWrite(kLimitA, &six, 1);
  GameRomWrite(kLimitB, &six, 1);
  WriteBlock();
  bool added = true;
  // The call stands left of the &&, so the remaining addresses are still registered after one
  // fails.
  for (uint32_t pc : kHookPcs) added = interp_bridge_add_pre_opcode_hook(pc, hook) && added;
  // Hooks that did register stay in place but do nothing, since hook() returns while installed is
  // 0.
  if (!added) {
    RestoreImage();
    return;
  }
  installed = 1;
}

// Leaves the borrowed clock to the callers: a reset writes it back, a load drops it.
void ClearRunState() {
  memset(&state, 0, sizeof(state));
  chain_direction = collision_resuming = red_hit = 0;
}

// Moves a pushed actor by 2 after testing the point 8 ahead. Hits are found after the moves of
// their frame, so a push of 16 gives at most 15 moves, 30 in all.
void MoveActor(int i, int d) {
  const int x = ActorX(i), y = ActorY(i);
  const int lx = x + 8 * kDx[d], ly = y + 8 * kDy[d];
  bool stop = lx < 8 || lx > 215 || ly < 8 || ly > 183;
  if (!stop) {
    // Adds 8 to reach the tile's centre, then puts the row in the high four bits: a point at 40,
    // 56 gives 3 + 0x40 = 0x43.
    const int t = ((lx + 8) >> 4) + ((ly + 8) & 0xF0);
    // Blocked tile kinds and occupied tiles end the push, but the actor's own occupancy bits on
    // its current tile don't.
    stop = (Ram(kTileKind + t) & 0xE8) || Ram(kTileUse + t) > 0x3F ||
           ((Ram(kTileUse + t) & 0x18) && t != Ram(kActorTile + i));
  }
  if (stop) {
    state.push[i] = 0;
    return;
  }
  const int nx = x + 2 * kDx[d], ny = y + 2 * kDy[d];
  const int n = 16 * ((ny + 8) / 16) + (nx + 8) / 16;
  const int z = Ram(kActorTile + i);
  if (n != z) {
    const bool seat = i < kSeats && SeatInPlay(i);
    bool shared = false;
    // The old tile's occupancy bit, 0x08 for seats and 0x10 for others, may go only when no other
    // valid actor of the same group stands there.
    for (int j = 0; j < kActors && !shared; j++)
      shared = j != i && Valid(j) && (j < kSeats && SeatInPlay(j)) == seat && Ram(kActorTile + j) == z;
    if (!shared) g_ram[kTileUse + z] &= (uint8_t)~(seat ? 0x08 : 0x10);
  }
  g_ram[kXLow + i] = (uint8_t)nx;
  g_ram[kXHigh + i] = (uint8_t)(nx >> 8);
  g_ram[kYLow + i] = (uint8_t)ny;
  g_ram[kYHigh + i] = (uint8_t)(ny >> 8);
  g_ram[kActorTile + i] = (uint8_t)n;
  if (Object(i) <= 0x5F) {
    // The object keeps its own coordinates, so it has to move by the same amount as the actor.
    SetRam16(kObjectX + Object(i), (uint16_t)(Ram16(kObjectX + Object(i)) + 2 * kDx[d]));
    SetRam16(kObjectY + Object(i), (uint16_t)(Ram16(kObjectY + Object(i)) + 2 * kDy[d]));
  }
}

void RunDash(int s) {
  const int mount = s + MountBase();
  // Losing the seat, the rider or the kind 6 mount ends the dash at once.
  if (!SeatInPlay(s) || !Valid(s) || !(Ram(kRiding + s) & 0x80) || mount > 23 || Ram(kMountKind + mount) != 6) {
    state.dash[s] = 0;
    return;
  }
  g_ram[kActorState + s] |= 4;
  RaiseRider(s);
  const int d = state.dash_dir[s];
  if (state.hold[s] || d < 1 || d > 4) return;
  for (int j = 0; j < kActors; j++) {
    if (j == s || !Valid(j)) continue;
    const bool seat = j < kSeats && SeatInPlay(j);
    if (!seat && !OtherTarget(j)) continue;
    const int ex = ActorX(j) - ActorX(s), ey = ActorY(j) - ActorY(s);
    // Splits the distance into parts along and across the dash. For direction 1, an actor 12 to
    // the right and 5 below gives forward 12 and side -5, which hits; at 21 ahead it would miss.
    const int forward = ex * kDx[d] + ey * kDy[d], side = ex * kDy[d] - ey * kDx[d];
    if (forward < 1 || forward > 20 || side < -9 || side > 9 || state.push[j]) continue;
    state.push[j] = kPushFrames;
    state.push_dir[j] = (uint8_t)d;
    // The dash is set to the hold time so that both run out together. Returning here, and above
    // while hold lasts, limits a dash to one target.
    state.dash[s] = state.hold[s] = kPushFrames;
    // Seats in play are pushed but not stunned.
    if (!seat) Stun(j, kStunDash);
    return;
  }
}

// The record in its block order, little-endian.
void Pack(const State &st, uint8_t *out) {
  for (int i = 0; i < kActors; i++) rtl_put_le16(out + 2 * i, st.stun[i]);
  // 24 two-byte stun counters take the first 48 bytes; Unpack must follow the same order.
  uint8_t *p = out + 48;
  memcpy(p, st.stun_slot, kActors);
  memcpy(p + kActors, st.stun_byte, kActors);
  p += 2 * kActors;
  for (const uint8_t *seat_field : {st.dash, st.cooldown, st.dash_dir, st.hold}) {
    memcpy(p, seat_field, kSeats);
    p += kSeats;
  }
  memcpy(p, st.push, kActors);
  memcpy(p + kActors, st.push_dir, kActors);
  memcpy(p + 2 * kActors, st.bomb_owner, kBombs);
  memcpy(p + 2 * kActors + kBombs, st.kicker, kKicks);
}

void Unpack(const uint8_t *in, State &st) {
  for (int i = 0; i < kActors; i++) st.stun[i] = rtl_le16(in + 2 * i);
  const uint8_t *p = in + 48;
  memcpy(st.stun_slot, p, kActors);
  memcpy(st.stun_byte, p + kActors, kActors);
  p += 2 * kActors;
  for (uint8_t *seat_field : {st.dash, st.cooldown, st.dash_dir, st.hold}) {
    memcpy(seat_field, p, kSeats);
    p += kSeats;
  }
  memcpy(st.push, p, kActors);
  memcpy(st.push_dir, p + kActors, kActors);
  memcpy(st.bomb_owner, p + 2 * kActors, kBombs);
  memcpy(st.kicker, p + 2 * kActors + kBombs, kKicks);
}

// Checks a loaded record before use, because its directions, object slots and owners become table
// indexes. An active push or dash without a direction is refused, as is a stun on an odd object
// slot.
bool InRange(const State &st) {
  for (int i = 0; i < kActors; i++) {
    if (st.stun[i] > kStunAttack) return false;
    if (st.stun[i] && ((st.stun_slot[i] & 1) || st.stun_slot[i] >= 0x60)) return false;
    if (st.push[i] > kPushFrames || st.push_dir[i] > 4 || (st.push[i] && !st.push_dir[i])) return false;
  }
  for (int s = 0; s < kSeats; s++) {
    if (st.dash[s] > kDashFrames || st.cooldown[s] > kDashCooldown || st.dash_dir[s] > 4 ||
        st.hold[s] > kPushFrames || (st.dash[s] && !st.dash_dir[s]))
      return false;
  }
  for (uint8_t owner : st.bomb_owner)
    if (owner > 5) return false;
  for (uint8_t kicker : st.kicker)
    if (kicker > 5) return false;
  return true;
}

void reset_plugin() {
  JorrelReset();
  enabled = 0;
}

void activate() { enabled = 1; }

}  // namespace

const GameRomSiteList kJorrelSites = {"mount improvements", kSites, sizeof(kSites) / sizeof(kSites[0])};

static_assert(sizeof(State) == kStateSize, "the record is the block's body");

void JorrelBeforeFrame(void) {
  if (!enabled) return;
  if (!installed) Install();
  if (!installed) return;
  if (!PlayGate()) {
    // With the other conditions met, the gate can be closed only by a nonzero 0x1D1D. The record
    // is then kept and its timers stand still; in the other cases it is cleared.
    if (!(Ram(0x0AEE) & 0x7F) || (Ram(0x1D1E) & 7) || !((Ram(0x1031) >= 13 && Ram(0x1031) <= 115) || (Ram(0x1D1A) & 1)))
      memset(&state, 0, sizeof(state));
    return;
  }
  for (int i = 0; i < kActors; i++) {
    if (!Valid(i) || (state.stun[i] && Object(i) != state.stun_slot[i])) {
      // Puts the byte back if the actor became invalid but kept its object; if the object changed,
      // nothing is written.
      UnstunByte(i);
      state.stun[i] = 0;
      state.push[i] = 0;
      continue;
    }
    const int d = state.push_dir[i];
    if (state.push[i] && d >= 1 && d <= 4) MoveActor(i, d);
  }
  // Follows the moves, so an actor hit now starts moving on the next frame.
  for (int s = 0; s < kSeats; s++)
    if (state.dash[s]) RunDash(s);
}

void JorrelAfterFrame(void) {
  if (!PlayGate()) return;
  for (int i = 0; i < kActors; i++) {
    // The byte returns on the frame the count reaches 0, provided the actor still has the same
    // object.
    if (state.stun[i] && --state.stun[i] == 0 && state.stun_slot[i] < 0x60 && Object(i) == state.stun_slot[i])
      g_ram[kObjectByte + state.stun_slot[i]] = state.stun_byte[i];
    if (state.push[i] && --state.push[i] == 0) state.push_dir[i] = 0;
  }
  for (int s = 0; s < kSeats; s++) {
    if (state.dash[s]) state.dash[s]--;
    // The end of the hold also ends the dash, whatever is left of it.
    if (state.hold[s] && --state.hold[s] == 0) state.dash[s] = 0;
    if (state.cooldown[s]) state.cooldown[s]--;
    if (!state.dash[s]) state.dash_dir[s] = 0;
  }
  // Forgets the owner once the bomb is gone or its motion has none of the bits in 0xB0, so a later
  // bomb in the slot starts unowned.
  for (int b = 0; b < kBombs; b++)
    if (!Ram(kBombActive + b) || !(Ram(kBombMotion + b) & 0xB0)) state.bomb_owner[b] = 0;
}

void JorrelReset(void) {
  // Needs the stun record and the clock flag, so both are used before they are cleared.
  UndoStuns();
  if (clock_borrowed) SetRam16(kClock, clock_original);
  clock_borrowed = 0;
  if (installed) RestoreImage();
  installed = 0;
  ClearRunState();
}

int JorrelOwnsBomb(int slot) {
  return slot >= 0 && slot < kBombs && enabled && installed && state.bomb_owner[slot] != 0;
}

void JorrelSave(RtlStateStream *s) {
  uint8_t body[kStateSize];
  Pack(state, body);
  GameBlockSave(s, "JOR1", body, sizeof(body));
}

void JorrelLoad(RtlStateStream *s, uint32_t) {
  ClearRunState();
  // The work RAM already comes from the snapshot, so the clock value from the earlier run is
  // dropped, not written back.
  clock_borrowed = 0;
  if (GameBlockAbsent(s)) return;
  uint8_t body[kStateSize];
  if (!GameBlockLoad(s, "JOR1", body, sizeof(body))) return;
  // Unpacked into a local first, so a record that fails the range check leaves the cleared state
  // in place.
  State loaded;
  Unpack(body, loaded);
  if (!InRange(loaded)) {
    RtlStateStreamFail(s);
    return;
  }
  state = loaded;
  if (enabled) return;
  // Off: nothing may stay stunned.
  UndoStuns();
  memset(&state, 0, sizeof(state));
}

void register_jorrels(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.jorrel.improvements", activate);
}
