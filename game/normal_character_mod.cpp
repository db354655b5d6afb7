/*
 * Detours from a starting game into the select screen and brings the choices back.
 * NormalCharacterFrame spots the start screen, snapshots the machine and opens the select screen
 * in its place; Finish later reloads that snapshot and writes the choices over it. From then on
 * the pc hook writes them again at two points of the campaign code. Boss rush takes the same path
 * from a snapshot made earlier. NormalCharacterBeforeFrame hides B from the machine and
 * NormalCharacterFrame puts it back, so the two must run as a pair around a frame.
 */
#include "game/normal_character_mod.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "game/boss_rush_mod.h"
#include "game/extra_characters_mod.h"
#include "game/game_rtl.h"
#include "game/normal_coop_mod.h"
#include "mods/mod_runtime.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"

namespace {

enum : uint32_t {
  kScreenLo = 0x0C90,  // the first object's script pointer: offset low,
  kScreenHi = 0x0CB8,  // offset high
  kScreenBank = 0x0CE0,  // and bank
  kMode = 0x1031,
  kChosenCount = 0x1038,
  kHalted = 0x1D1A,
  kFlag = 0x1D24,
  kMask = 0x1D25,
  kScriptBytes = 0x2003,
  kPickChar = 0x625F,
  kPickPalette = 0x6264,
  kPickJoins = 0x6269,
  kCampChar = 0x16C2,
  kCampPalette = 0x16DA,
  kConfirmDepth = 0x0D08,
  kConfirmWord = 0x0010,
};

constexpr uint32_t kStartScreen = 0xC71257, kSelectScreen = 0xC689CF, kSelectWaiting = 0xC68E68;
constexpr uint32_t kNewGameScreen = 0xC7100E, kContinueScreen = 0xC70D59;
constexpr uint32_t kRepickFirst = 0xC71370, kRepickLast = 0xC713AF;
constexpr uint32_t kRestartPoint = 0xC21697, kRestartSeen = 0xC428B4;
constexpr uint32_t kPaletteBase = 0xC0BB4D;  // image offset 0xBB4D
const uint8_t kNewGameScript[6] = {0xFF, 0x0B, 0xC7, 0xE6, 0x10, 0xC7};
const uint8_t kContinueScript[6] = {0xEA, 0x0B, 0xC7, 0x2B, 0x0E, 0xC7};
constexpr uint16_t kB = 0x001;
// The limit equals kBlockSize (0x60000 is 393,216), so an accepted snapshot fits the save block.
constexpr uint32_t kSnapBuffer = 1u << 20, kSnapLimit = 393216;

// Block 1: the "RNC2" header, the resume snapshot and zero padding to the
// block size. The picker's own snapshots write block size 0 and no padding.
enum : uint32_t { kBlockSize = 0x60000 };

struct Snap {
  uint8_t *bytes = nullptr;
  uint32_t size = 0;
};

uint8_t enabled;
GamePcHookLink link;
// picking is set while the detour runs and picker_ready once its screen has been seen waiting.
// chosen means the picks apply to the campaign, and from_continue decides which screen a cancel
// returns to.
uint8_t picking, picker_ready, chosen, restarting, from_continue, boss_rush;
// Stays within 1..5, since it bounds loops over five-entry seat tables.
uint32_t players = 1;
// resume is the machine to return to from the picker, repick the same snapshot kept after a
// confirm so that B can reopen it, and rush_title waits for NormalCharacterOpenBossRush. Each owns
// its bytes.
Snap resume, repick, rush_title;
uint8_t loaded, internal_snapshot;
uint16_t previous_seat_pads[5];
// One bit per seat whose B is hidden this frame; held_pads has that seat's full pad.
uint8_t masked_b;
uint16_t held_pads[5];

void Drop(Snap *s) {
  free(s->bytes);
  *s = Snap{};
}

// Moves ownership out, so a later Drop of the source frees nothing.
Snap Take(Snap *s) {
  Snap out = *s;
  *s = Snap{};
  return out;
}

uint32_t Screen() {
  return (uint32_t)g_ram[kScreenBank] << 16 | (uint32_t)g_ram[kScreenHi] << 8 | g_ram[kScreenLo];
}

void SetScreen(uint32_t adr24) {
  g_ram[kScreenLo] = (uint8_t)adr24;
  g_ram[kScreenHi] = (uint8_t)(adr24 >> 8);
  g_ram[kScreenBank] = (uint8_t)(adr24 >> 16);
}

uint8_t PaletteBase(uint8_t c) {
  uint8_t b = 0;
  GameRomRead(kPaletteBase + c, &b, 1);
  return b;
}

bool CampaignMode(uint8_t mode) { return mode == 8 || (mode >= 13 && mode <= 115); }

// The earlier hook in the chain runs first, even when this mod has nothing to do.
void campaign_hook(uint32_t pc, uint32_t m, uint32_t x) {
  if (link.previous) link.previous(pc, m, x);
  if (!enabled || !chosen || picking || (g_ram[kHalted] & 1) || !CampaignMode(g_ram[kMode])) return;
  if (pc == kRestartPoint) {
    if (restarting && players <= 2) {
      // One bit per player: 1 player gives 1, 2 players give 3.
      const uint8_t bits = (uint8_t)((1u << players) - 1);
      g_ram[kMask] = bits;
      g_ram[kFlag] = bits;
    }
    restarting = 0;
  } else if (pc == kRestartSeen) {
    restarting = 1;
  } else {
    return;
  }
  for (uint32_t s = 0; s < players; s++) {
    const uint8_t c = g_ram[kPickChar + s], p = g_ram[kPickPalette + s];
    // A seat with an out-of-range pick keeps the campaign bytes it has.
    if (c < 1 || c > 10 || p > 5) continue;
    // Picks count from 1 and campaign characters from 0, so pick 4 is stored as 3.
    g_ram[kCampChar + s] = (uint8_t)(c - 1);
    g_ram[kCampPalette + s] = (uint8_t)(p + PaletteBase(c));
  }
}

// Everything but `enabled`; the pc hook comes off.
void ClearState() {
  GamePcHookUnchain(&link, campaign_hook);
  picking = picker_ready = chosen = restarting = from_continue = boss_rush = 0;
  players = 1;
  Drop(&resume);
  Drop(&repick);
  Drop(&rush_title);
  loaded = internal_snapshot = 0;
  memset(previous_seat_pads, 0, sizeof(previous_seat_pads));
  masked_b = 0;
  memset(held_pads, 0, sizeof(held_pads));
}

// A snapshot of the machine of 1..393,216 bytes, or none.
Snap TakeSnapshot() {
  Snap s;
  uint8_t *buf = static_cast<uint8_t *>(malloc(kSnapBuffer));
  if (!buf) return s;
  // Makes NormalCharacterSave leave out its padding, which alone is as long as kSnapLimit and
  // would get the snapshot refused below.
  internal_snapshot = 1;
  const uint64_t size = RtlSaveSnapshotToMemory(buf, kSnapBuffer);
  internal_snapshot = 0;
  if (size < 1 || size > kSnapLimit) {
    free(buf);
    return s;
  }
  uint8_t *fit = static_cast<uint8_t *>(realloc(buf, (size_t)size));
  // When shrinking fails, realloc leaves the old block valid, so it is kept at its full size.
  s.bytes = fit ? fit : buf;
  s.size = (uint32_t)size;
  return s;
}

// Loads the snapshot; the load resets this module, so the choosing players
// and the continue flag are written back after it. The bytes stay the
// caller's.
bool Restore(const Snap &snap) {
  const uint32_t keep_players = players;
  const uint8_t keep_continue = from_continue, keep_masked = masked_b;
  uint16_t keep_previous[5], keep_held[5];
  memcpy(keep_previous, previous_seat_pads, sizeof(keep_previous));
  memcpy(keep_held, held_pads, sizeof(keep_held));
  picking = 0;  // nothing of the detour is saved in the load's backup
  const bool ok = RtlLoadSnapshotFromMemory(snap.bytes, snap.size) != 0;
  players = keep_players;
  from_continue = keep_continue;
  // This frame's pads are not part of the machine.
  masked_b = keep_masked;
  memcpy(previous_seat_pads, keep_previous, sizeof(keep_previous));
  memcpy(held_pads, keep_held, sizeof(keep_held));
  return ok;
}

// The caller must have filled resume first, because this overwrites the screen, mode and join
// bytes. The player count is clamped: 0 becomes 1 and 7 becomes 5.
void OpenSelect() {
  unsigned n = NormalCoopPlayerCount();
  players = n < 1 ? 1 : n > 5 ? 5 : n;
  picking = 1;
  picker_ready = 0;
  SetScreen(kSelectScreen);
  g_ram[kMode] = 4;
  for (uint32_t s = 0; s < 5; s++) g_ram[kPickJoins + s] = s < players ? 1 : 2;
  g_ram[kChosenCount] = 0;
}

// Ends the detour. The picks live in work RAM, which the restore overwrites, so they are copied
// out first; boss_rush is copied too because the load clears it.
void Finish(bool cancelled) {
  uint8_t chars[5], palettes[5], colours[5];
  for (unsigned seat = 0; seat < 5; seat++) colours[seat] = ExtraCharacterSeatColor(seat);
  memcpy(chars, &g_ram[kPickChar], 5);
  memcpy(palettes, &g_ram[kPickPalette], 5);
  const bool rush = boss_rush;
  // Must leave resume before the load, whose reset drops resume and would free the bytes being
  // read.
  Snap snap = Take(&resume);
  const bool ok = snap.bytes && Restore(snap);
  picking = 0;
  boss_rush = 0;
  Drop(&repick);
  if (ok && !rush && !cancelled) {
    // Ownership passes to repick only after a confirmed normal pick; otherwise the bytes are freed
    // here.
    repick = snap;
  } else {
    free(snap.bytes);
  }
  if (!ok) {
    if (rush) BossRushPickerDone(true);
    return;
  }
  if (rush && cancelled) {
    chosen = 0;
    BossRushPickerDone(true);
    return;
  }
  if (cancelled) {
    chosen = 0;
    SetScreen(from_continue ? kContinueScreen : kNewGameScreen);
    if (g_ram[kConfirmDepth]) g_ram[kConfirmDepth]--;
    // A little-endian word that goes back by 3 without passing below zero: 0x0102 becomes 0x00FF,
    // and 2 stays 2.
    const uint16_t w = (uint16_t)(g_ram[kConfirmWord] | g_ram[kConfirmWord + 1] << 8);
    if (w >= 3) {
      g_ram[kConfirmWord] = (uint8_t)(w - 3);
      g_ram[kConfirmWord + 1] = (uint8_t)((w - 3) >> 8);
    }
    return;
  }
  chosen = 1;
  for (uint32_t s = 0; s < players; s++) {
    // Picks outside 1..19 fall back to 1.
    const uint8_t c = chars[s] >= 1 && chars[s] <= 19 ? chars[s] : 1;
    ExtraSetSeatChoice(s, c);
    ExtraSetSeatColor(s, colours[s]);
    // The extra-characters module holds the full choice, while work RAM gets only the base
    // character, which also selects the palette base.
    const uint8_t b = (uint8_t)ExtraBaseChoice(c), p = palettes[s];
    g_ram[kPickChar + s] = b;
    g_ram[kPickPalette + s] = p;
    g_ram[kCampChar + s] = (uint8_t)(b - 1);
    g_ram[kCampPalette + s] = (uint8_t)(p + PaletteBase(b));
  }
  if (rush) BossRushPickerDone(false);
}

void reset_plugin() {
  ClearState();
  enabled = 0;
}

void activate() { enabled = 1; }

// The save states that carry a resume snapshot: 1 is a new game pick, 3 a continue pick and 7 a
// boss rush pick. The others are 0 for idle, 2 for chosen and 6 for chosen with a restart seen.
bool Picking(uint32_t state) { return state == 1 || state == 3 || state == 7; }

}  // namespace

bool NormalCharacterEnabled(void) { return enabled; }

void NormalCharacterBeforeFrame(void) {
  if (!enabled) return;
  uint16_t pads[5];
  for (int s = 0; s < 5; s++) pads[s] = RtlGetPadState(s);
  if (picking) {
    bool cancel = false;
    const bool waiting = Screen() == kSelectWaiting;
    masked_b = 0;
    for (uint32_t s = 0; s < 5; s++) {
      const uint16_t pad = pads[s];
      // Only a fresh press cancels, and only on the waiting screen; a B held since an earlier
      // frame does not count.
      if (s < players && waiting && (pad & kB) && !(previous_seat_pads[s] & kB)) cancel = true;
      if (pad & kB) {
        held_pads[s] = pad;
        masked_b |= (uint8_t)(1u << s);
        // The select screen must not act on B itself, so the machine sees the pad without it.
        RtlSetPadState((int)s, (uint16_t)(pad & ~kB));
      }
      previous_seat_pads[s] = pad;
    }
    // Runs after the loop so that all five pads are masked and recorded first; Restore carries
    // them across the load.
    if (cancel) Finish(true);
    return;
  }
  // After a confirm, B on this range of screens goes back to the picker, as long as the snapshot
  // is still held.
  if (chosen && repick.bytes && g_ram[kMode] == 3 && Screen() >= kRepickFirst && Screen() <= kRepickLast) {
    bool asked = false;
    for (uint32_t s = 0; s < players && s < 5; s++)
      if ((pads[s] & kB) && !(previous_seat_pads[s] & kB)) asked = true;
    if (asked) {
      Snap snap = Take(&repick);
      if (Restore(snap)) {
        // The same snapshot serves as the return point again, so picking can be repeated without a
        // new one.
        resume = snap;
        OpenSelect();
        // Hides the press that reopened the picker. The copy into previous_seat_pads at the end
        // keeps it from counting as a fresh cancel next frame.
        masked_b = 0;
        for (int s = 0; s < 5; s++) {
          if (!(pads[s] & kB)) continue;
          held_pads[s] = pads[s];
          masked_b |= (uint8_t)(1u << s);
          RtlSetPadState(s, (uint16_t)(pads[s] & ~kB));
        }
      } else {
        free(snap.bytes);
      }
    }
  }
  memcpy(previous_seat_pads, pads, sizeof(pads));
}

// ClearState takes the hook off, so this has to be called again after a reset or load; an
// installed link is left alone.
void NormalCharacterInstallHook(void) {
  if (enabled && !link.installed) GamePcHookChain(&link, campaign_hook);
}

void NormalCharacterFrame(void) {
  // Comes before the enabled check so that hidden buttons are returned even if the mod has been
  // switched off.
  for (int s = 0; s < 5; s++)
    if (masked_b >> s & 1) RtlSetPadState(s, held_pads[s]);
  masked_b = 0;
  if (!enabled) return;
  const uint8_t mode = g_ram[kMode];
  if (picking) {
    if (Screen() == kSelectWaiting) picker_ready = 1;
    // The count matters only once the screen has been seen waiting. With 3 players, the pick ends
    // when the count reaches 3.
    if (picker_ready && g_ram[kChosenCount] >= players) Finish(false);
    return;
  }
  // Leaving mode 3 ends the chance to reopen the picker.
  if (mode != 3) Drop(&repick);
  const uint32_t screen = Screen();
  // Back on these screens the old picks no longer apply, and clearing chosen lets the picker open
  // again.
  if ((mode == 3 && (screen == kNewGameScreen || screen == kContinueScreen)) ||
      (mode == 2 && !BossRushKeepChoices())) {
    chosen = 0;
    restarting = 0;
  }
  if (chosen || mode != 3 || screen != kStartScreen) return;
  // The six script bytes tell a new game from a continue; with neither, the start screen runs on
  // without a picker.
  const bool fresh = memcmp(&g_ram[kScriptBytes], kNewGameScript, 6) == 0;
  const bool cont = memcmp(&g_ram[kScriptBytes], kContinueScript, 6) == 0;
  if (!fresh && !cont) return;
  Snap snap = TakeSnapshot();
  if (!snap.bytes) return;
  Drop(&resume);
  resume = snap;
  from_continue = cont ? 1 : 0;
  OpenSelect();
}

int NormalCharacterSnapshotBossRush(void) {
  if (!enabled || picking) return 0;
  Drop(&rush_title);
  rush_title = TakeSnapshot();
  return rush_title.bytes != nullptr;
}

// Moves the title snapshot into resume, so a second call returns 0 until
// NormalCharacterSnapshotBossRush has made another.
int NormalCharacterOpenBossRush(void) {
  if (!enabled || picking || !rush_title.bytes) return 0;
  Drop(&repick);
  Drop(&resume);
  resume = Take(&rush_title);
  from_continue = 0;
  chosen = 0;
  OpenSelect();
  boss_rush = 1;
  return 1;
}

void NormalCharacterReset(void) { ClearState(); }

// loaded tells whether NormalCharacterLoad ran for this state; if it did not, leftover picker
// state is cleared instead.
void NormalCharacterLoaded(uint32_t) {
  if (loaded) {
    RtlApplyExecutionState();
  } else {
    ClearState();
  }
  loaded = 0;
}

void register_normal_characters(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.normal.characters", activate);
}

// ---------------------------------------------------------------------------
// Block 1: the execution record, the frame driver's resume point, then the
// header "RNC2" (tag, picker state, players, resume size, block size), the
// resume snapshot and zero padding up to the block size.
// ---------------------------------------------------------------------------

void NormalCharacterSave(RtlStateStream *s) {
  RtlSaveExecutionState(s);
  GameSaveDriverBlock(s);
  uint32_t state = 0;
  if (picking && resume.bytes) {
    state = boss_rush ? 7 : from_continue ? 3 : 1;
  } else if (chosen) {
    state = restarting ? 6 : 2;
  }
  const uint32_t resume_size = state == 1 || state == 3 || state == 7 ? resume.size : 0;
  // Both callers of TakeSnapshot return early while picking, so a block size of 0 goes with no
  // resume bytes.
  const uint32_t block_size = internal_snapshot ? 0u : (uint32_t)kBlockSize;
  uint32_t head[5] = {0, state, players, resume_size, block_size};
  memcpy(&head[0], "RNC2", 4);
  for (uint32_t &v : head) rtl_sl_u32(s, &v);
  if (resume_size) rtl_sl_bytes(s, resume.bytes, resume_size);
  // Keeps the block's length fixed: a resume of 0x10000 bytes is followed by 0x50000 zeros.
  rtl_sl_zero(s, block_size > resume_size ? block_size - resume_size : 0);
}

void NormalCharacterLoad(RtlStateStream *s, uint32_t) {
  ClearState();
  // Set after ClearState, which zeroes it.
  loaded = 1;
  if (!RtlLoadExecutionState(s)) {
    RtlStateStreamFail(s);
    return;
  }
  GameLoadDriverBlock(s);
  // A resume state from before the mods' blocks ends here.
  if (rtl_sl_failed(s) || GameBlockAbsent(s)) return;
  uint32_t tag = 0, state = 0, count = 0, resume_size = 0, block_size = 0;
  for (uint32_t *v : {&tag, &state, &count, &resume_size, &block_size}) rtl_sl_u32(s, v);
  uint8_t want[4];
  memcpy(want, "RNC2", 4);
  // Besides the tag and ranges, resume bytes must be present exactly in the picking states. Their
  // size may not exceed the block size, which caps the allocation at 0x60000 and keeps the padding
  // subtraction from wrapping.
  const bool ok = !rtl_sl_failed(s) && tag == rtl_le32(want) && count >= 1 && count <= 5 &&
                  (state <= 3 || state == 6 || state == 7) && (block_size == kBlockSize || block_size == 0) &&
                  block_size >= resume_size && (resume_size != 0) == Picking(state);
  if (!ok) {
    RtlStateStreamFail(s);
    return;
  }
  uint8_t *bytes = nullptr;
  if (resume_size) {
    bytes = static_cast<uint8_t *>(malloc(resume_size));
    if (!bytes) {
      RtlStateStreamFail(s);
      return;
    }
    rtl_sl_bytes(s, bytes, resume_size);
  }
  rtl_sl_zero(s, block_size - resume_size);
  if (rtl_sl_failed(s)) {
    free(bytes);
    return;
  }
  // Fields are filled only after the whole block has been read, so a failed load leaves the
  // cleared values.
  players = count;
  resume.bytes = bytes;
  resume.size = resume_size;
  picking = Picking(state) ? 1 : 0;
  from_continue = state == 3;
  boss_rush = state == 7;
  chosen = state == 2 || state == 6;
  restarting = state == 6;
}
