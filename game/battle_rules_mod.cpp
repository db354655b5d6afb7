/*
 * Adds five battle options to a game run by the 65816 interpreter, set on an extra page spliced
 * into its menu. Pre-opcode hooks read and rewrite work RAM, or redirect the CPU into small
 * routines written to ROM. They share opt, the page state and the countdown with the per-frame
 * calls. BattleRulesBeforeFrame installs the hooks and steps the countdown, and
 * BattleRulesAfterFrame puts the held timer back. Drawing the page needs BattleRulesPrepareDraw,
 * then BattleRulesApplyText, then BattleRulesFinishDraw, while BattleRulesDraw paints arrows,
 * player tags and the digit straight onto the output pixels.
 */
#include "game/battle_rules_mod.h"

#include <cstring>
#include <initializer_list>

#include "game/battle_variants_mod.h"
#include "game/game_rtl.h"
#include "game/jorrel_mod.h"
#include "game/ptbr_mod.h"
#include "game/ptbr_text.h"
#include "game/rom_sites.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// Each patched cell is the operand of an LDA immediate, seven or eleven bytes into its routine. If
// the machine code below changes length before such an operand, its address here must move too.
enum : uint32_t {
  kPadSite = 0xC00AF9,
  kSfx = 0xC57520,
  kSfxId = 0xC57527,
  kKick = 0xC57540,
  kKickCell = 0xC57547,
  kKickDirection = 0xC5754B,
  kActorSkip = 0xC4224E,
};

// Work RAM of the game.
enum : uint32_t {
  kScene = 0x1031,
  kMenuItem = 0x1032,
  kBattleFlags = 0x1D1A,
  kPaused = 0x1D1D,
  kNoNewRound = 0x0AEE,
  kTimer = 0x0E1C,
  kTimerByte = 0x0E1E,
  kSpawnX = 0x1D28,
  kSpawnY = 0x1D2A,
  kBombActive = 0x0E40,
  kBombCell = 0x0E7C,
  kBombState = 0x0E90,
  kBombFlags = 0x0ECC,
  kArcFrame = 0x0F10,
};

// Indices into opt, and also the row order on the page, since cur counts the same way. Entries
// below kRange are 0/1 toggles; kRange runs from 1 to 5 and has to stay last, because pad_hook and
// BattleRulesApplyText test against it.
enum { kInstant, kShuffle, kSkillsOff, kDomino, kRange };
constexpr int kPads = 5, kSlots = 20, kCountdown = 180;
constexpr uint8_t kDefaults[5] = {1, 0, 0, 0, 3};

// PLX, PLY, RTL: the instructions at the pad site. The sound routine ends with the same three
// bytes, so a redirect away from the site still finishes what the site would have done.
const uint8_t kSiteBytes[3] = {0xFA, 0x7A, 0x6B};
const uint8_t kSfxCode[24] = {0x08, 0xC2, 0x30, 0x48, 0xDA, 0x5A, 0xA9, 0x00, 0x02, 0xE2, 0x30, 0x22,
                              0xED, 0x0C, 0xC0, 0xC2, 0x30, 0x7A, 0xFA, 0x68, 0x28, 0xFA, 0x7A, 0x6B};
// Saves X, Y, A and direct-page byte 8A, puts the cell into 8A and the direction into A, calls
// C52293, restores everything and jumps to C52182. That is the address roll_hook sits on, so the
// hook is entered a second time. The two-byte LDA immediates need an 8-bit accumulator.
const uint8_t kKickCode[26] = {0xDA, 0x5A, 0x48, 0xA5, 0x8A, 0x48, 0xA9, 0x00, 0x85, 0x8A, 0xA9, 0x00, 0x22,
                               0x93, 0x22, 0xC5, 0x68, 0x85, 0x8A, 0x68, 0x7A, 0xFA, 0x5C, 0x82, 0x21, 0xC5};
// The pad site and the sound trampoline's space, then the kick routine's.
const GameRomSite kSites[] = {{kPadSite, sizeof(kSiteBytes), kSiteBytes},
                              {kSfx, sizeof(kSfxCode), nullptr},
                              {kKick, sizeof(kKickCode), nullptr}};

// Steps by direction number: 1 right, 2 down, 3 left, 4 up; 0 stands still.
const int kDx[5] = {0, 1, 0, -1, 0};
const int kDy[5] = {0, 0, 1, 0, -1};
const uint32_t kSeatColour[5] = {0xFFE8E8E8, 0xFF404040, 0xFFD83C3C, 0xFF3C64D8, 0xFF3CB43C};

uint8_t enabled, hooks_installed;
uint8_t sfx_installed, sfx_original[24];
uint8_t kick_installed, kick_original[26];
// Set while the kick routine runs, so that roll_hook lets the jump back to its own address pass
// once instead of kicking again without end.
uint8_t kick_resuming;
uint32_t frames;
uint8_t rules_latch, page, cur, suppress;
uint8_t prev_act[kPads], prev_dir[kPads];
uint16_t countdown;
uint16_t timer_word;
uint8_t timer_byte;
uint8_t round_armed, perm_valid;
uint8_t perm[kPads];
uint8_t spawn_x[kPads], spawn_y[kPads], spawn_mask;
uint32_t rng = 0x9E3779B9;
// Per bomb slot, 0 when the arc is left to the game, otherwise the number of the next arc step,
// counted from 1.
uint8_t throw_step[kSlots];
uint8_t blanked;
uint16_t attr_label, attr_blue, attr_red;
uint16_t saved_oam0;
uint8_t opt[5] = {1, 0, 0, 0, 3};

uint8_t Ram(uint32_t a) { return g_ram[a & 0x1FFFF]; }
uint16_t Ram16(uint32_t a) { return (uint16_t)(Ram(a) | Ram(a + 1) << 8); }
void SetRam16(uint32_t a, uint16_t v) {
  g_ram[a & 0x1FFFF] = (uint8_t)v;
  g_ram[(a + 1) & 0x1FFFF] = (uint8_t)(v >> 8);
}

bool InMatch() { return Ram(kScene) > 115 && (Ram(kBattleFlags) & 1); }

// Follows a 24-bit script pointer held in three separate RAM bytes, low byte first. One address
// sets the latch; two others, or leaving C68000 to C693FF, clear it. At other addresses inside
// that range the latch keeps its value, so it stays set while the script moves on.
void UpdateLatch() {
  if (Ram(kScene) != 4) {
    rules_latch = 0;
    return;
  }
  const uint32_t script = Ram(0x0C90) | Ram(0x0CB8) << 8 | (uint32_t)Ram(0x0CE0) << 16;
  if (script == 0xC69345)
    rules_latch = 1;
  else if (script == 0xC689CF || script == 0xC68E68 || script < 0xC68000 || script > 0xC693FF)
    rules_latch = 0;
}

// Patches the sound number into the routine and sends the CPU there. It relies on being called
// from the pad site's hook, whose three instructions the routine replays. Without the routine in
// ROM the page works silently.
void PlaySound() {
  if (!sfx_installed) return;
  *SnesRomPtr(kSfxId) = 1;
  interp_bridge_pre_opcode_redirect(kSfx);
}

void ClearAllPads(uint32_t d) {
  for (int i = 0; i < kPads; i++)
    for (uint32_t base : {0x2Cu, 0x31u, 0x36u, 0x3Bu, 0x40u}) g_ram[(d + base + i) & 0xFFFF] = 0;
}

// Runs at the pad site and edits the five-byte pad rows in the direct page before the game goes
// on. Priority is countdown, then latch, then waiting for release, then the page itself.
void pad_hook(CpuState *cpu, uint32_t) {
  if (!enabled) return;
  const uint32_t d = cpu->D;
  uint8_t act[kPads], dir[kPads], new_act[kPads], new_dir[kPads];
  for (int i = 0; i < kPads; i++) {
    act[i] = g_ram[(d + 0x2C + i) & 0xFFFF];
    dir[i] = g_ram[(d + 0x31 + i) & 0xFFFF];
    // A bit counts as new only if it was clear on the previous run. The previous values are
    // updated before the early returns below, so a button held through the countdown does not turn
    // into a fresh press afterwards.
    new_act[i] = act[i] & ~prev_act[i];
    new_dir[i] = dir[i] & ~prev_dir[i];
    prev_act[i] = act[i];
    prev_dir[i] = dir[i];
  }
  if (countdown) {
    ClearAllPads(d);
    return;
  }
  if (!rules_latch) {
    page = 0;
    suppress = 0;
    return;
  }
  // After the page opens or closes, input is hidden until all five pads are released, so that one
  // held press cannot also act on the place just reached.
  if (suppress) {
    bool any = false;
    for (int i = 0; i < kPads; i++) any = any || act[i] || dir[i];
    if (any)
      ClearAllPads(d);
    else
      suppress = 0;
    return;
  }
  const uint8_t o = Ram(kMenuItem);
  if (!page) {
    for (int i = 0; i < kPads; i++) {
      // The page sits between menu items 5 and 0. Down on item 5 enters at the top row, Up on item
      // 0 enters at the bottom row.
      const bool down = (new_dir[i] & 0x04) && o == 5, up = (new_dir[i] & 0x08) && o == 0;
      if (!down && !up) continue;
      page = 1;
      cur = down ? 0 : 4;
      suppress = 1;
      ClearAllPads(d);
      PlaySound();
      return;
    }
    return;
  }
  bool sound = false;
  int inject_pad = -1;
  uint8_t inject = 0;
  for (int i = 0; i < kPads; i++) {
    if (new_dir[i] & 0x04) {
      if (cur == 4) {
        page = 0;
        suppress = 1;
        // The game's own cursor has not moved while the page was open. If the player came in from
        // item 5, the game must still see one Down to move on. If they came in by Up from item 0,
        // the menu is already on the right item and only the sound is needed.
        if (o == 5) {
          inject_pad = i;
          inject = 4;
        } else {
          sound = true;
        }
      } else {
        cur++;
        sound = true;
      }
    } else if (new_dir[i] & 0x08) {
      if (cur == 0) {
        page = 0;
        suppress = 1;
        if (o == 0) {
          inject_pad = i;
          inject = 8;
        } else {
          sound = true;
        }
      } else {
        cur--;
        sound = true;
      }
    } else if ((new_dir[i] & 0x03) || (new_act[i] & 0x80)) {
      if (cur < kRange)
        opt[cur] ^= 1;
      else if ((new_dir[i] & 0x02) && !(new_dir[i] & 0x01) && !(new_act[i] & 0x80))
        opt[kRange] = opt[kRange] == 1 ? 5 : (uint8_t)(opt[kRange] - 1);
      else
        opt[kRange] = opt[kRange] == 5 ? 1 : (uint8_t)(opt[kRange] + 1);
      sound = true;
    } else {
      continue;
    }
    // The first pad with a usable press wins; presses by later pads in the same run are dropped.
    break;
  }
  // With the page open the game gets no directions and no 0x80 button, while the other button bits
  // still reach it. An injected direction must be written after this clearing or it would be lost.
  for (int i = 0; i < kPads; i++) {
    for (uint32_t base : {0x31u, 0x3Bu, 0x40u}) g_ram[(d + base + i) & 0xFFFF] = 0;
    for (uint32_t base : {0x2Cu, 0x36u}) g_ram[(d + base + i) & 0xFFFF] &= 0x7F;
  }
  if (inject_pad >= 0)
    for (uint32_t base : {0x31u, 0x3Bu, 0x40u}) g_ram[(d + base + inject_pad) & 0xFFFF] = inject;
  if (sound) PlaySound();
}

void init_hook(CpuState *, uint32_t) { round_armed = 1; }

// Starts the countdown only for a round armed by init_hook. The arming is used up even when the
// countdown is not started, and the old shuffle is dropped. The timer is copied here so that
// BattleRulesAfterFrame can hold it still.
void round_hook(CpuState *, uint32_t) {
  if (Ram(kNoNewRound) == 1) return;
  perm_valid = 0;
  const uint8_t armed = round_armed;
  round_armed = 0;
  if (armed && enabled && !opt[kInstant] && InMatch()) {
    countdown = kCountdown;
    timer_word = Ram16(kTimer);
    timer_byte = Ram(kTimerByte);
  }
}

void actor_hook(CpuState *, uint32_t) {
  if (enabled && countdown && !Ram(kPaused)) interp_bridge_pre_opcode_redirect(kActorSkip);
}

// The stage's start positions from its kind-4 block: records 22 p x y.
bool ReadStarts(int stage) {
  spawn_mask = 0;
  const uint32_t block = BattleVariantsStageBlock(stage, 4);
  if (!block) return false;
  const uint32_t at = block & 0x3FFFFF;
  bool found = false;
  // Slides byte by byte until the first record fits, then goes on in steps of four and stops at
  // the first bytes that are no record. Player p sets bit p - 1, so players 1, 2 and 4 give a mask
  // of 0x0B.
  for (uint32_t i = 0; i < 64;) {
    const uint8_t p = SnesRomImageByte(at + i + 1);
    if (SnesRomImageByte(at + i) == 0x22 && p >= 1 && p <= 5) {
      spawn_x[p - 1] = SnesRomImageByte(at + i + 2);
      spawn_y[p - 1] = SnesRomImageByte(at + i + 3);
      spawn_mask |= (uint8_t)(1 << (p - 1));
      found = true;
      i += 4;
    } else if (found) {
      break;
    } else {
      i++;
    }
  }
  return spawn_mask != 0;
}

// Xorshift step. Zero maps to zero, so the state must never be zero; BuildShuffle and
// BattleRulesLoad both guard that.
uint32_t Next(uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Deals the start positions so that no player keeps their own, when at least two exist. Seats
// without a start keep their identity entry in perm.
void BuildShuffle() {
  for (int p = 0; p < kPads; p++) perm[p] = (uint8_t)p;
  if (!ReadStarts(Ram(kScene))) return;
  rng = (frames * 0x9E3779B1u) ^ rng;
  if (!rng) rng = 0x9E3779B9;
  uint8_t list[kPads], n = 0;
  for (int p = 0; p < kPads; p++)
    if (spawn_mask >> p & 1) list[n++] = (uint8_t)p;
  if (n > 1) {
    uint8_t dealt[kPads];
    bool ok = false;
    uint32_t x = rng;
    // Shuffles afresh until no entry is in its old place. After 32 failed tries the list is
    // rotated by one instead, so seats 0, 1, 2, 3 take the starts of 1, 2, 3, 0.
    for (int attempt = 0; attempt < 32 && !ok; attempt++) {
      memcpy(dealt, list, n);
      for (int k = n; k >= 2; k--) {
        const uint32_t j = Next(x) % (uint32_t)k;
        const uint8_t t = dealt[k - 1];
        dealt[k - 1] = dealt[j];
        dealt[j] = t;
      }
      ok = true;
      for (int k = 0; k < n; k++) ok = ok && dealt[k] != list[k];
    }
    if (!ok)
      for (int k = 0; k < n; k++) dealt[k] = list[(k + 1) % n];
    rng = x;
    for (int k = 0; k < n; k++) perm[list[k]] = dealt[k];
  }
  perm_valid = 1;
}

void spawn_hook(CpuState *cpu, uint32_t) {
  if (!enabled || !opt[kShuffle] || !InMatch()) return;
  const uint8_t b = (uint8_t)cpu->X;
  if (b >= kPads) return;
  // Seat 0 makes a new deal and the other seats reuse it, so within one deal no two seats get the
  // same start.
  if (b == 0 || !perm_valid) BuildShuffle();
  if (!perm_valid || !(spawn_mask >> b & 1)) return;
  g_ram[kSpawnX] = spawn_x[perm[b]];
  g_ram[kSpawnY] = spawn_y[perm[b]];
}

// Handles a rolling bomb, slot in X, about to enter the cell in A. If another bomb rests there,
// the CPU is redirected to the kick routine, which passes the roller's direction on to it.
void roll_hook(CpuState *cpu, uint32_t) {
  if (kick_resuming) {
    kick_resuming = 0;
    return;
  }
  if (!enabled || !opt[kDomino] || !kick_installed || !InMatch() || Ram(kPaused)) return;
  const uint8_t s = (uint8_t)cpu->X;
  if (s >= kSlots) return;
  const int d = Ram(kBombState + s) & 7;
  if (d < 1 || d > 4) return;
  const uint8_t c = (uint8_t)cpu->A;
  if (JorrelOwnsBomb(s)) return;
  for (int b = 0; b < kSlots; b++) {
    if (!Ram(kBombActive + b) || Ram(kBombCell + b) != c || Ram(kBombState + b) > 7 || (Ram(kBombFlags + b) & 0x20))
      continue;
    if (b == s || JorrelOwnsBomb(b)) return;
    *SnesRomPtr(kKickCell) = (uint8_t)(c - (16 * kDy[d] + kDx[d]));
    *SnesRomPtr(kKickDirection) = (uint8_t)d;
    kick_resuming = 1;
    interp_bridge_pre_opcode_redirect(kKick);
    return;
  }
}

void throw_hook(CpuState *cpu, uint32_t) {
  const uint8_t slot = (uint8_t)cpu->X;
  if (slot >= kSlots) return;
  // Range 3 is the game's own distance, so such throws are not touched.
  throw_step[slot] = enabled && InMatch() && opt[kRange] != 3 ? 1 : 0;
}

void arc_hook(CpuState *cpu, uint32_t) {
  const uint8_t slot = (uint8_t)cpu->X;
  if (slot >= kSlots || !throw_step[slot]) return;
  const int t = throw_step[slot];
  const uint8_t v = Ram(kArcFrame + slot);
  const int r = opt[kRange];
  if (!enabled || v < 44 || v > 55 || !InMatch() || r == 3) {
    throw_step[slot] = 0;
    return;
  }
  // Spreads arc frames 44 to 55 over 4r steps. For r = 1, m is 3 and the frames are 44, 47, 51,
  // 55; for r = 5 it takes 20 steps and some frames repeat. With r = 3 the formula would give the
  // plain one frame per step, 12 in all.
  const int m = 4 * r - 1;
  if (t - 1 < m) {
    const int nv = 44 + (t - 1) * 11 / m;
    g_ram[kArcFrame + slot] = (uint8_t)nv;
    throw_step[slot] = nv >= 55 ? 0 : (uint8_t)(t + 1);
  } else {
    g_ram[kArcFrame + slot] = 55;
    throw_step[slot] = 0;
  }
}

// Called every enabled frame, so routines taken out by BattleRulesReset, which a state load also
// runs, come back on the next frame. Each one is written only where the site check passes, after
// the bytes to be restored have been read.
void InstallTrampolines() {
  if (!sfx_installed && GameRomSiteMatches(kSites[0]) && GameRomSiteMatches(kSites[1])) {
    GameRomRead(kSfx, sfx_original, sizeof(sfx_original));
    if (GameRomWrite(kSfx, kSfxCode, sizeof(kSfxCode))) sfx_installed = 1;
  }
  if (!kick_installed && GameRomSiteMatches(kSites[2])) {
    GameRomRead(kKick, kick_original, sizeof(kick_original));
    if (GameRomWrite(kKick, kKickCode, sizeof(kKickCode))) kick_installed = 1;
  }
}

void reset_plugin() {
  BattleRulesReset();
  enabled = 0;
}

void activate() { enabled = 1; }

// ---- drawing on the output frame
void Fill(uint32_t *pixels, int stride, int x0, int y0, int x1, int y1, uint32_t c) {
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++)
      if (x >= 0 && x < 256 && y >= 0 && y < 224) pixels[(size_t)y * stride + x] = c;
}

void Shadowed(uint32_t *pixels, int stride, const char *text, int x, int y, int k, uint32_t colour) {
  BattleVariantsGlyphText(pixels, stride, text, x + k, y + k, k, 0xFF000000);
  BattleVariantsGlyphText(pixels, stride, text, x, y, k, colour);
}

void MarkPlayer(uint32_t *pixels, int stride, int j) {
  if ((Ram(0x15A2 + j) & 0x80) || (Ram(0x17FA + j) & 0x80)) return;
  const int px = (int16_t)(Ram(0x182A + j) | Ram(0x1842 + j) << 8), py = (int16_t)(Ram(0x1872 + j) | Ram(0x188A + j) << 8);
  const int x = px - (int16_t)Ram16(0x1D3B);
  const int y = py - (int16_t)Ram16(0x1D3D) - ((Ram(0x1782 + j) & 0x80) ? 25 : 17);
  if (x < 0 || x > 255 || y < 8 || y > 223) return;
  const bool below = y < 40;
  // The tag sits above the player with its pointer down, or below with the pointer up when there
  // is little room on top. At y = 100 the box covers rows 85 to 97 and the tip is on row 100; at y
  // = 30 it covers 52 to 64 with the tip on 49.
  const int t = below ? y + 22 : y - 15;
  Fill(pixels, stride, x - 7, t, x + 7, t + 12, 0xFF000000);
  Fill(pixels, stride, x - 6, t + 1, x + 6, t + 11, kSeatColour[j]);
  const char digit[2] = {(char)('1' + j), 0};
  BattleVariantsGlyphText(pixels, stride, digit, x - 2, t + 3, 1, j == 1 ? 0xFFF8F8F8 : 0xFF000000);
  for (int r = 0; r < 3; r++) {
    const int half = 2 - r, row = below ? t - 1 - r : t + 13 + r;
    Fill(pixels, stride, x - half, row, x + half, row, 0xFF000000);
  }
}

}  // namespace

const GameRomSiteList kBattleRulesSites = {"battle rules", kSites, sizeof(kSites) / sizeof(kSites[0])};

bool BattleRulesPageOpen(void) { return page == 1 && enabled && rules_latch; }
uint8_t BattleRulesEnabled(void) { return enabled; }
bool BattleRulesCountdownActive(void) { return enabled && countdown; }
bool BattleRulesAbilitiesOff(void) { return enabled && opt[kSkillsOff]; }
bool BattleRulesDomino(void) { return enabled && opt[kDomino]; }
// While disabled, callers get 3, the range that changes nothing.
uint8_t BattleRulesThrowRange(void) { return enabled ? opt[kRange] : 3; }

void BattleRulesBeforeFrame(void) {
  if (!enabled) return;
  // The hooks stay registered when the plugin is switched off, which is why those that change the
  // game test enabled themselves.
  if (!hooks_installed) {
    hooks_installed = interp_bridge_add_pre_opcode_hook(kPadSite, pad_hook);
    for (uint32_t pc : {0xC50007u, 0xC20BC1u, 0xC50912u}) interp_bridge_add_pre_opcode_hook(pc, round_hook);
    interp_bridge_add_pre_opcode_hook(0xC42A3C, init_hook);
    interp_bridge_add_pre_opcode_hook(0xC4221D, actor_hook);
    interp_bridge_add_pre_opcode_hook(0xC216C7, spawn_hook);
    interp_bridge_add_pre_opcode_hook(0xC52182, roll_hook);
    interp_bridge_add_pre_opcode_hook(0xC5245B, throw_hook);
    interp_bridge_add_pre_opcode_hook(0xC520E7, arc_hook);
  }
  InstallTrampolines();
  frames++;
  if (Ram(kScene) == 4) {
    UpdateLatch();
    countdown = 0;
    memset(throw_step, 0, sizeof(throw_step));
  } else {
    rules_latch = 0;
    if (Ram(kScene) > 115) {
      // A pause freezes the countdown, just as actor_hook stops skipping the actors while paused.
      if (countdown && !Ram(kPaused)) countdown--;
    } else {
      countdown = 0;
      memset(throw_step, 0, sizeof(throw_step));
      perm_valid = 0;
    }
  }
  if (!rules_latch) page = 0;
}

void BattleRulesAfterFrame(void) {
  UpdateLatch();
  if (enabled && countdown) {
    // Undoes whatever the game did to its timer during the frame, so no match time is lost before
    // the start.
    SetRam16(kTimer, timer_word);
    g_ram[kTimerByte] = timer_byte;
  }
}

void BattleRulesPrepareDraw(void) {
  Ppu *ppu = g_ppu;
  if (!ppu || !BattleRulesPageOpen()) return;
  // Keeps the palette and priority bits of three map entries, which must be read before
  // BattleRulesApplyText blanks that area.
  attr_label = ppu->vram[0x30C8] & 0x3C00;
  attr_blue = ppu->vram[0x30D6] & 0x3C00;
  attr_red = ppu->vram[0x31F6] & 0x3C00;
  saved_oam0 = ppu->oam[0];
  // Moves sprite 0 to the chosen row by changing its Y byte and keeping X. Rows are 24 pixels
  // apart, so cur = 2 gives 0x77. BattleRulesFinishDraw must put the saved word back.
  ppu->oam[0] = (uint16_t)((saved_oam0 & 0xFF) | (0x47 + 0x18 * cur) << 8);
  ppu->vram_writes++;
  ppu->oam_writes++;
  blanked = 1;
}

void BattleRulesApplyText(Ppu *ppu) {
  if (!blanked || !ppu) return;
  static const char *const kLabelsEn[5] = {"Instant Start", "Shuffle Spawn", "Disable Skills", "Domino", "Throw Range"};
  // The literals are split after the escape because the letter c is a hex digit and would
  // otherwise be read as part of it.
  static const char *const kLabelsPt[5] = {"In\xC3\xAD" "cio imediato", "Embaralhar", "Sem habilidades",
                                           "Domin\xC3\xB3", "Alcance"};
  const bool pt = PtbrEnabled();
  PtbrBlankMap(ppu, 5, 6, 18, 24, 0x0100);
  for (int i = 0; i < 5; i++) {
    // Each row has its own 36 tile numbers, with the value 28 after the label: row 0 uses 584 and
    // 612, row 1 starts at 620.
    const int row = 9 + 3 * i, first = 584 + 36 * i;
    PtbrDrawBodyText(ppu, row, 8, 14, first, attr_label, (pt ? kLabelsPt : kLabelsEn)[i]);
    char digit[2] = {0, 0};
    const char *value;
    bool on;
    if (i < kRange) {
      on = opt[i] != 0;
      value = on ? (pt ? "Sim" : "Yes") : (pt ? "N\xC3\xA3o" : "No");
    } else {
      digit[0] = (char)('0' + opt[kRange]);
      value = digit;
      on = opt[kRange] != 3;
    }
    PtbrDrawBodyText(ppu, row, 22, 4, first + 28, on ? attr_red : attr_blue, value);
  }
}

void BattleRulesFinishDraw(void) {
  Ppu *ppu = g_ppu;
  if (!ppu || !blanked) return;
  ppu->oam[0] = saved_oam0;
  ppu->vram_writes++;
  ppu->oam_writes++;
  blanked = 0;
}

void BattleRulesDraw(void) {
  Ppu *ppu = g_ppu;
  if (!enabled || !ppu || !ppu->pixels) return;
  const int stride = (int)(ppu->pitch / 4);
  uint32_t *pixels = ppu->pixels + ppu->extra_left;
  if (rules_latch && !(frames & 0x10)) {
    if (BattleRulesPageOpen()) Shadowed(pixels, stride, "^", 122, 40, 2, 0xFFF8F8F8);
    Shadowed(pixels, stride, "v", 122, 184, 2, 0xFFF8F8F8);
  }
  if (!countdown || !InMatch()) return;
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) {
      uint32_t &p = pixels[(size_t)y * stride + x];
      // Takes a quarter off each colour channel, so 0x80 becomes 0x60. The mask drops bits shifted
      // in from the neighbouring channel.
      p = (p - ((p >> 2) & 0x3F3F3F)) | 0xFF000000;
    }
  if (!(countdown & 0x08))
    for (int j = 0; j < kPads; j++) MarkPlayer(pixels, stride, j);
  // Rounds up to whole seconds at 60 frames each: 180 to 121 shows 3, 120 to 61 shows 2, 60 to 1
  // shows 1.
  const char digit[2] = {(char)('0' + (countdown + 59) / 60), 0};
  BattleVariantsGlyphText(pixels, stride, digit, 108, 76, 8, 0xFFF8F8F8);
}

// Gives the ROM its own bytes back before the installed flags are cleared, since only those flags
// tell that a copy was taken. It leaves enabled alone; reset_plugin clears that as well.
void BattleRulesReset(void) {
  if (sfx_installed) GameRomWrite(kSfx, sfx_original, sizeof(sfx_original));
  if (kick_installed) GameRomWrite(kKick, kick_original, sizeof(kick_original));
  sfx_installed = kick_installed = 0;
  kick_resuming = perm_valid = suppress = cur = page = 0;
  countdown = 0;
  round_armed = rules_latch = 0;
  memset(prev_act, 0, sizeof(prev_act));
  memset(prev_dir, 0, sizeof(prev_dir));
  memcpy(opt, kDefaults, sizeof(opt));
  memset(throw_step, 0, sizeof(throw_step));
}

void register_battle_rules(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.battle.rules", activate);
}

// The byte positions are the saved format, with wider values low byte first. BattleRulesLoad reads
// bytes 0 to 34 and the 22 after them in two parts, so a field must not move across or within
// them.
void BattleRulesSave(RtlStateStream *s) {
  uint8_t b[57] = {};
  b[0] = opt[kInstant];
  b[1] = opt[kShuffle];
  b[2] = page;
  b[3] = cur;
  b[4] = suppress;
  b[5] = perm_valid;
  b[6] = (uint8_t)countdown;
  b[7] = (uint8_t)(countdown >> 8);
  b[8] = opt[kSkillsOff];
  memcpy(b + 9, prev_act, 5);
  memcpy(b + 14, prev_dir, 5);
  b[19] = (uint8_t)timer_word;
  b[20] = (uint8_t)(timer_word >> 8);
  b[21] = timer_byte;
  memcpy(b + 22, perm, 5);
  for (int i = 0; i < 4; i++) b[27 + i] = (uint8_t)(rng >> 8 * i);
  for (int i = 0; i < 4; i++) b[31 + i] = (uint8_t)(frames >> 8 * i);
  b[35] = opt[kDomino];
  b[36] = opt[kRange];
  memcpy(b + 37, throw_step, kSlots);
  GameBlockSave(s, "RBRS", b, sizeof(b));
}

void BattleRulesLoad(RtlStateStream *s, uint32_t) {
  BattleRulesReset();
  if (GameBlockAbsent(s)) return;
  uint8_t b[57];
  if (!GameBlockLoad(s, "RBRS", b, 35)) return;
  const uint16_t count = (uint16_t)(b[6] | b[7] << 8);
  const uint32_t seed = b[27] | b[28] << 8 | b[29] << 16 | (uint32_t)b[30] << 24;
  // The limits protect later use: perm indexes the start arrays, the countdown must give a digit
  // from 1 to 3, and a zero seed would stop the generator. Nothing from these bytes is stored
  // until all of them pass.
  bool ok = b[0] <= 1 && b[1] <= 1 && b[2] <= 1 && b[3] <= 4 && b[4] <= 1 && b[5] <= 1 && count <= kCountdown &&
            b[8] <= 1 && seed != 0;
  for (int i = 0; i < kPads; i++) ok = ok && b[22 + i] <= 4;
  if (!ok) {
    RtlStateStreamFail(s);
    return;
  }
  opt[kInstant] = b[0];
  opt[kShuffle] = b[1];
  page = b[2];
  cur = b[3];
  suppress = b[4];
  perm_valid = b[5];
  countdown = count;
  opt[kSkillsOff] = b[8];
  memcpy(prev_act, b + 9, 5);
  memcpy(prev_dir, b + 14, 5);
  timer_word = (uint16_t)(b[19] | b[20] << 8);
  timer_byte = b[21];
  memcpy(perm, b + 22, 5);
  rng = seed;
  frames = b[31] | b[32] << 8 | b[33] << 16 | (uint32_t)b[34] << 24;
  // Without a tail, domino, range and the throw steps keep the defaults set by the reset above.
  if (!GameBlockLoadTail(s, b + 35, 22)) return;
  bool tail_ok = b[35] <= 1 && b[36] >= 1 && b[36] <= 5;
  // 20 is the highest step arc_hook stores, reached at range 5.
  for (int i = 0; i < kSlots; i++) tail_ok = tail_ok && b[37 + i] <= 20;
  if (!tail_ok) {
    RtlStateStreamFail(s);
    return;
  }
  opt[kDomino] = b[35];
  opt[kRange] = b[36];
  memcpy(throw_step, b + 37, kSlots);
}
