#include "game/pause_menu_mod.h"

#include <cstring>

#include "game/boss_rush_mod.h"
#include "game/game_rtl.h"
#include "game/normal_coop_mod.h"
#include "mods/mod_runtime.h"
#include "runtime/common_rtl.h"
#include "runtime/cpu_state.h"

namespace {

enum : uint32_t {
  kPaused = 0x1D1D,
  kFlags = 0x1D1A,       // bit 0 battle game, bit 3 and bit 6 below
  kTransition = 0x1D1E,  // AND 7: a transition runs
  kStage = 0x0AEE,       // AND $7F zero: no stage runs
  kScene = 0x1031,
  kSceneBefore = 0x1046,
  kResume = 0x00B1,
  kMapReturn = 0x0373,
  kStageSelect = 0x35B2,
  kLives = 0x1D23,
  kSeatOut = 0x15A2,     // + seat
  kSeatActive = 0x1BA3,  // + seat
};

// The pause loop's sound call site and the free space the sound routine goes to.
constexpr uint32_t kLoopSite = 0xC500B7, kCallSite = 0xC50096, kRoutine = 0xC57180;
constexpr uint32_t kSoundByte = kRoutine + 5;
const uint8_t kLoopBytes[4] = {0x64, 0xB1, 0xA0, 0x04};  // STZ $B1; LDY #$04
const uint8_t kCallBytes[4] = {0x22, 0xED, 0x0C, 0xC0};  // JSL $C00CED
const uint8_t kJump[4] = {0x5C, 0x80, 0x71, 0xC5};       // JML $C57180
// PHP PHA PHX PHY; LDA #n; BEQ +8; XBA; LDA #$02; XBA; JSL $C00CED;
// PLY PLX PLA PLP; STZ $B1; LDY #$04; JMP $00BB
const uint8_t kSoundRoutine[27] = {0x08, 0x48, 0xDA, 0x5A, 0xA9, 0x00, 0xF0, 0x08, 0xEB, 0xA9, 0x02, 0xEB, 0x22, 0xED,
                                   0x0C, 0xC0, 0x7A, 0xFA, 0x68, 0x28, 0x64, 0xB1, 0xA0, 0x04, 0x4C, 0xBB, 0x00};

// The per-seat player bytes kept across a return to the world map.
const uint32_t kCampaignFields[10] = {0x16C2, 0x16DA, 0x1662, 0x167A, 0x1782,
                                      0x15D2, 0x15EA, 0x17CA, 0x4EBD, 0x4ED5};

enum : uint16_t { kPadB = 0x01, kPadStart = 0x08, kPadUp = 0x10, kPadDown = 0x20 };
enum : uint8_t { kSoundMove = 1, kSoundBack = 3, kSoundConfirm = 4 };

uint8_t enabled, installed;
GamePcHookLink link;

struct Menu {
  uint8_t open_menu, confirm_menu, resume_requested, selection, sound_pending, returning, action_requested,
      keep_campaign;
  uint16_t previous[5];
  uint8_t campaign_values[50];
  uint8_t campaign_lives;
};
Menu m;
uint8_t original_test[4], original_space[27];

constexpr size_t kBlockBody = 8 + 10 + 50 + 1;

bool Active() { return enabled || BossRushActive(); }
bool Battle() { return g_ram[kFlags] & 1; }
bool InPlay() {
  const uint8_t scene = g_ram[kScene];
  return Battle() || (scene >= 13 && scene <= 115);
}
bool StageRuns() { return (g_ram[kStage] & 0x7F) != 0; }
bool TransitionRuns() { return (g_ram[kTransition] & 7) != 0; }
uint8_t LeavingChoice() { return Battle() ? 2 : 1; }

void ClearMenu() {
  memset(&m, 0, sizeof(m));
}

void Act() {
  const bool battle = Battle();
  if (!battle && BossRushActive()) {
    BossRushQuitToTitle();
    m.open_menu = 0;
  } else if (battle && m.selection == 1) {
    // Force draw: every seat out.
    for (int s = 0; s < 5; s++) {
      g_ram[kSeatOut + s] |= 0x80;
      g_ram[kSeatActive + s] &= (uint8_t)~0x02;
    }
    m.resume_requested = 1;
  } else {
    if (battle) {
      g_ram[kStageSelect] = 1;
      g_ram[kScene] = 4;
    } else {
      NormalCoopPrepareWorldMapReturn();
      for (int f = 0; f < 10; f++)
        for (int s = 0; s < 5; s++) m.campaign_values[5 * f + s] = g_ram[kCampaignFields[f] + s];
      m.campaign_lives = g_ram[kLives];
      m.keep_campaign = 1;
      g_ram[kFlags] &= (uint8_t)~0x40;
      g_ram[kSceneBefore] = g_ram[kScene];
      m.returning = 1;
      g_ram[kScene] = 3;
    }
    g_ram[kPaused] = 0;
    g_ram[kTransition] |= 0x04;
    m.open_menu = 0;
  }
}

void instruction(uint32_t pc, uint32_t mm, uint32_t xx) {
  if (link.previous) link.previous(pc, mm, xx);
  if (pc == kLoopSite) {
    const uint8_t n = Active() ? m.sound_pending : 0;
    GameRomWrite(kSoundByte, &n, 1);
    m.sound_pending = 0;
  } else if (pc == 0xC500C8 && m.open_menu) {
    if (m.action_requested) {
      m.action_requested = 0;
      Act();
    }
    g_ram[kResume] = m.resume_requested;
    m.resume_requested = 0;
  } else if (pc == 0xC428CE && m.keep_campaign) {
    for (int f = 0; f < 10; f++)
      for (int s = 0; s < 5; s++) g_ram[kCampaignFields[f] + s] = m.campaign_values[5 * f + s];
    g_ram[kLives] = m.campaign_lives;
  } else if (pc == 0xC21AEC) {
    const uint16_t bd = (uint16_t)(g_ram[0xBD] | g_ram[0xBE] << 8);
    if (bd == 0x1036 && g_ram[0x0C] == 0xC7 && g_ram[0x0B] == 0x0B && (g_ram[0x0A] == 0x9A || g_ram[0x0A] == 0x8E)) {
      if (m.returning) {
        g_ram[kMapReturn] = 4;
        m.returning = 0;
      } else {
        m.keep_campaign = 0;
      }
    }
  }
}

bool Install() {
  if (!GameRomMatches(kLoopSite, kLoopBytes, 4) || !GameRomMatches(kCallSite, kCallBytes, 4) ||
      !GameRomIsFree(kRoutine, sizeof(kSoundRoutine)))
    return false;
  GameRomRead(kLoopSite, original_test, 4);
  GameRomRead(kRoutine, original_space, sizeof(original_space));
  GameRomWrite(kRoutine, kSoundRoutine, sizeof(kSoundRoutine));
  GameRomWrite(kLoopSite, kJump, 4);
  GamePcHookChain(&link, instruction);
  installed = 1;
  return true;
}

void Input() {
  if (m.returning && g_ram[kScene] != 3) m.returning = 0;
  uint16_t pressed = 0;
  for (int s = 0; s < 5; s++) {
    const uint16_t now = RtlGetPadState(s);
    pressed |= (uint16_t)(now & ~m.previous[s]);
    m.previous[s] = now;
  }
  if (m.open_menu != 1 || !g_ram[kPaused]) return;
  const bool battle = Battle();
  const uint8_t choices = m.confirm_menu ? 2 : (battle ? 3 : 2);
  if (pressed & kPadB) {
    if (m.confirm_menu) {
      m.sound_pending = kSoundBack;
      m.confirm_menu = 0;
      m.selection = LeavingChoice();
    } else {
      m.resume_requested = 1;
    }
    return;
  }
  if (pressed & (kPadUp | kPadDown)) {
    m.selection = (pressed & kPadUp) ? (uint8_t)((m.selection + choices - 1) % choices)
                                     : (uint8_t)((m.selection + 1) % choices);
    m.sound_pending = kSoundMove;
    return;
  }
  if (!(pressed & kPadStart)) return;
  if (m.confirm_menu) {
    m.sound_pending = kSoundConfirm;
    // Both answers leave the confirmation with the cursor on the leaving
    // choice, which is the one acted on after "YES".
    if (m.selection == 1) m.action_requested = 1;
    m.confirm_menu = 0;
    m.selection = LeavingChoice();
  } else if (m.selection == 0) {
    m.resume_requested = 1;
  } else {
    m.sound_pending = kSoundConfirm;
    if (battle && m.selection == 1) {
      m.action_requested = 1;
    } else {
      m.confirm_menu = 1;
      m.selection = 0;
    }
  }
}

void reset_plugin() {
  PauseMenuReset();
  enabled = 0;
}

void activate() { enabled = 1; }

}  // namespace

void PauseMenuBeforeFrame(void) {
  if (!Active()) return;
  if (!installed && !Install()) return;
  Input();
}

void PauseMenuAfterFrame(void) {
  if (!Active() || !installed) return;
  if (m.keep_campaign) {
    if (StageRuns() && !(g_ram[kFlags] & 0x08) && !TransitionRuns() && InPlay())
      m.keep_campaign = 0;
    else if (g_ram[kScene] <= 2)
      m.keep_campaign = 0;
  }
  if (g_ram[kPaused]) {
    if (m.open_menu || !StageRuns() || (g_ram[kFlags] & 0x08) || TransitionRuns()) return;
    if (!InPlay()) return;
    m.open_menu = 1;
  } else {
    m.open_menu = 0;
  }
  m.confirm_menu = 0;
  m.selection = 0;
}

bool PauseMenuEnabled(void) { return enabled ? true : BossRushEnabled(); }

// FIXME: the panel is not drawn yet; the menu works without it.
void PauseMenuObserve(Ppu *, int, void *) {}

void PauseMenuReset(void) {
  if (installed) {
    GameRomWrite(kLoopSite, original_test, 4);
    GameRomWrite(kRoutine, original_space, sizeof(original_space));
    GamePcHookUnchain(&link, instruction);
  }
  link = GamePcHookLink{};
  installed = 0;
  ClearMenu();
}

void register_pause_menu(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.pause.menu", activate);
}

// "PMS1" body, 69 bytes:
//   0  open_menu, confirm_menu, resume_requested, selection, sound_pending,
//      returning, action_requested, keep_campaign
//   8  previous: five 16-bit pad words, little-endian
//  18  campaign_values: ten fields of five seats
//  68  campaign_lives
void PauseMenuSave(RtlStateStream *s) {
  uint8_t b[kBlockBody];
  b[0] = m.open_menu;
  b[1] = m.confirm_menu;
  b[2] = m.resume_requested;
  b[3] = m.selection;
  b[4] = m.sound_pending;
  b[5] = m.returning;
  b[6] = m.action_requested;
  b[7] = m.keep_campaign;
  for (int i = 0; i < 5; i++) {
    b[8 + 2 * i] = (uint8_t)m.previous[i];
    b[9 + 2 * i] = (uint8_t)(m.previous[i] >> 8);
  }
  memcpy(b + 18, m.campaign_values, 50);
  b[68] = m.campaign_lives;
  GameBlockSave(s, "PMS1", b, sizeof(b));
}

void PauseMenuLoad(RtlStateStream *s, uint32_t) {
  ClearMenu();
  if (GameBlockAbsent(s)) return;
  uint8_t b[kBlockBody];
  if (!GameBlockLoad(s, "PMS1", b, sizeof(b))) return;
  bool ok = b[0] <= 1 && b[2] <= 1 && b[5] <= 1 && b[6] <= 1 && b[7] <= 1 && b[1] <= b[0] && b[3] <= 2 &&
            (!b[1] || b[3] <= 1) && b[4] <= 4;
  for (int i = 0; i < 5; i++) ok = ok && b[18 + i] <= 9 && b[23 + i] < 0x80;
  if (!ok) {
    RtlStateStreamFail(s);
    return;
  }
  m.open_menu = b[0];
  m.confirm_menu = b[1];
  m.resume_requested = b[2];
  m.selection = b[3];
  m.sound_pending = b[4];
  m.returning = b[5];
  m.action_requested = b[6];
  m.keep_campaign = b[7];
  for (int i = 0; i < 5; i++) m.previous[i] = (uint16_t)(b[8 + 2 * i] | b[9 + 2 * i] << 8);
  memcpy(m.campaign_values, b + 18, 50);
  m.campaign_lives = b[68];
}
