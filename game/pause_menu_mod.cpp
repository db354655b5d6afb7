/*
 * Turns the game's pause into a menu with resume, force draw in battle games, and leaving with a
 * confirmation. PauseMenuBeforeFrame installs the patch and turns pad presses into requests; the
 * instruction hook carries those requests out when the game reaches certain addresses in its own
 * code. PauseMenuAfterFrame opens and closes the menu by following the game's paused flag.
 * PauseMenuObserve draws the panel into BG3 at scanline 1 and removes it at scanline 224. The menu
 * state in m is what these steps share, and it is also what the save block stores.
 */
#include "game/pause_menu_mod.h"

#include <cstring>

#include "game/boss_rush_mod.h"
#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "game/normal_coop_mod.h"
#include "game/ptbr_mod.h"
#include "game/ptbr_text.h"
#include "mods/mod_runtime.h"
#include "runtime/common_rtl.h"
#include "runtime/cpu_state.h"
#include "snes/ppu.h"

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
// The operand of the routine's LDA #n. With 0 the branch skips the eight bytes that make the sound
// call.
constexpr uint32_t kSoundByte = kRoutine + 5;
const uint8_t kLoopBytes[4] = {0x64, 0xB1, 0xA0, 0x04};  // STZ $B1; LDY #$04
const uint8_t kCallBytes[4] = {0x22, 0xED, 0x0C, 0xC0};  // JSL $C00CED
const uint8_t kJump[4] = {0x5C, 0x80, 0x71, 0xC5};       // JML $C57180
// PHP PHA PHX PHY; LDA #n; BEQ +8; XBA; LDA #$02; XBA; JSL $C00CED;
// PLY PLX PLA PLP; STZ $B1; LDY #$04; JMP $00BB
const uint8_t kSoundRoutine[27] = {0x08, 0x48, 0xDA, 0x5A, 0xA9, 0x00, 0xF0, 0x08, 0xEB, 0xA9, 0x02, 0xEB, 0x22, 0xED,
                                   0x0C, 0xC0, 0x7A, 0xFA, 0x68, 0x28, 0x64, 0xB1, 0xA0, 0x04, 0x4C, 0xBB, 0x00};
// The call site is only compared, not patched: it confirms that the game calls the same sound
// entry as the routine does.
const GameRomSite kSites[] = {{kLoopSite, sizeof(kLoopBytes), kLoopBytes},
                              {kCallSite, sizeof(kCallBytes), kCallBytes},
                              {kRoutine, sizeof(kSoundRoutine), nullptr}};

// The per-seat player bytes kept across a return to the world map.
const uint32_t kCampaignFields[10] = {0x16C2, 0x16DA, 0x1662, 0x167A, 0x1782,
                                      0x15D2, 0x15EA, 0x17CA, 0x4EBD, 0x4ED5};

enum : uint16_t { kPadB = 0x01, kPadStart = 0x08, kPadUp = 0x10, kPadDown = 0x20 };
// A sound_pending of 0 means no sound. PauseMenuLoad accepts values up to 4, so a new number above
// that needs its check changed.
enum : uint8_t { kSoundMove = 1, kSoundBack = 3, kSoundConfirm = 4 };

uint8_t enabled, installed;
GamePcHookLink link;

// selection is the cursor's row within the list now shown, so its meaning depends on confirm_menu
// and on whether this is a battle. campaign_values is laid out by field and then seat: field 2,
// seat 3 is at 5 * 2 + 3 = 13.
struct Menu {
  uint8_t open_menu, confirm_menu, resume_requested, selection, sound_pending, returning, action_requested,
      keep_campaign;
  uint16_t previous[5];
  uint8_t campaign_values[50];
  uint8_t campaign_lives;
};
Menu m;
// Bytes that stood at the loop site and in the routine's space before Install, written back by
// PauseMenuReset.
uint8_t original_test[4], original_space[27];

constexpr size_t kBlockBody = 8 + 10 + 50 + 1;

// A running Boss Rush uses this menu even when the pause mod itself is not activated.
bool Active() { return enabled || BossRushActive(); }
bool Battle() { return g_ram[kFlags] & 1; }
bool InPlay() {
  const uint8_t scene = g_ram[kScene];
  return Battle() || (scene >= 13 && scene <= 115);
}
bool StageRuns() { return (g_ram[kStage] & 0x7F) != 0; }
bool TransitionRuns() { return (g_ram[kTransition] & 7) != 0; }
// The leaving row: battle games list resume, force draw, leave, while the story lists resume,
// leave.
uint8_t LeavingChoice() { return Battle() ? 2 : 1; }

void ClearMenu() {
  memset(&m, 0, sizeof(m));
}

// Runs inside the pause loop, from the instruction hook, and relies on selection having been set
// to the chosen row. In a battle, 1 is the force draw and 2 is leaving.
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
    // The menu stays open here, so the hook passes this request on right after Act returns, and
    // the match goes on with all seats out.
    m.resume_requested = 1;
  } else {
    if (battle) {
      g_ram[kStageSelect] = 1;
      g_ram[kScene] = 4;
    } else {
      // Parked players must be back in their seats before the copy below, or the bytes kept would
      // not be theirs.
      NormalCoopPrepareWorldMapReturn();
      for (int f = 0; f < 10; f++)
        for (int s = 0; s < 5; s++) m.campaign_values[5 * f + s] = g_ram[kCampaignFields[f] + s];
      m.campaign_lives = g_ram[kLives];
      m.keep_campaign = 1;
      g_ram[kFlags] &= (uint8_t)~0x40;
      // The current scene has to be recorded before it is replaced by 3.
      g_ram[kSceneBefore] = g_ram[kScene];
      m.returning = 1;
      g_ram[kScene] = 3;
    }
    g_ram[kPaused] = 0;
    // The transition bit also keeps PauseMenuAfterFrame from reopening the menu while the scene
    // changes.
    g_ram[kTransition] |= 0x04;
    m.open_menu = 0;
  }
}

void instruction(uint32_t pc, uint32_t mm, uint32_t xx) {
  // The hook that was in place earlier runs first, so chaining this one does not cut it off.
  if (link.previous) link.previous(pc, mm, xx);
  if (pc == kLoopSite) {
    // The sound number is written into the routine just before the jump to it. Clearing the
    // request makes the next pass write 0, so each sound plays once.
    const uint8_t n = Active() ? m.sound_pending : 0;
    GameRomWrite(kSoundByte, &n, 1);
    m.sound_pending = 0;
  } else if (pc == 0xC500C8 && m.open_menu) {
    // Act comes before the resume byte is written, because a force draw raises resume_requested
    // itself.
    if (m.action_requested) {
      m.action_requested = 0;
      Act();
    }
    // Replaces the game's own value on each pass, so while the menu is open only the menu decides
    // when the pause ends.
    g_ram[kResume] = m.resume_requested;
    m.resume_requested = 0;
  } else if (pc == 0xC428CE && m.keep_campaign) {
    // Writes the kept bytes back over what the seats hold at this point. keep_campaign stays set,
    // so a further pass restores them again.
    for (int f = 0; f < 10; f++)
      for (int s = 0; s < 5; s++) g_ram[kCampaignFields[f] + s] = m.campaign_values[5 * f + s];
    g_ram[kLives] = m.campaign_lives;
  } else if (pc == 0xC21AEC) {
    const uint16_t bd = (uint16_t)(g_ram[0xBD] | g_ram[0xBE] << 8);
    if (bd == 0x1036 && g_ram[0x0C] == 0xC7 && g_ram[0x0B] == 0x0B && (g_ram[0x0A] == 0x9A || g_ram[0x0A] == 0x8E)) {
      // The first matching pass belongs to the requested return and sets the map byte. A later
      // match without a pending return means the kept values are no longer wanted.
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
  // On a mismatch nothing is written, and PauseMenuBeforeFrame tries again on the next frame
  // without reading input.
  if (!GameRomSitesMatch(kPauseMenuSites)) return false;
  GameRomRead(kLoopSite, original_test, 4);
  GameRomRead(kRoutine, original_space, sizeof(original_space));
  // The routine is in place before the jump that leads to it.
  GameRomWrite(kRoutine, kSoundRoutine, sizeof(kSoundRoutine));
  GameRomWrite(kLoopSite, kJump, 4);
  GamePcHookChain(&link, instruction);
  installed = 1;
  return true;
}

void Input() {
  // A return request is dropped once the game has moved on from scene 3, so it cannot affect a
  // later map visit.
  if (m.returning && g_ram[kScene] != 3) m.returning = 0;
  uint16_t pressed = 0;
  for (int s = 0; s < 5; s++) {
    const uint16_t now = RtlGetPadState(s);
    // Only newly pressed buttons count, merged from all five pads. The pads are tracked even while
    // the menu is closed, so the Start press that paused the game is not taken as a choice when
    // the menu opens.
    pressed |= (uint16_t)(now & ~m.previous[s]);
    m.previous[s] = now;
  }
  if (m.open_menu != 1 || !g_ram[kPaused]) return;
  const bool battle = Battle();
  const uint8_t choices = m.confirm_menu ? 2 : (battle ? 3 : 2);
  // B is tested first, then the directions, then Start, and one frame acts on one of them. B in
  // the confirmation goes back a step; in the main list it resumes.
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
    // Adding choices - 1 moves up without going below zero: from row 0 of 3, (0 + 2) % 3 is row 2.
    // Up wins if both directions are pressed.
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
    // A force draw is carried out without confirmation.
    if (battle && m.selection == 1) {
      m.action_requested = 1;
    } else {
      m.confirm_menu = 1;
      // The confirmation starts on row 0, so a second Start press does not leave the game.
      m.selection = 0;
    }
  }
}


// ---- The panel, drawn into BG3 for one frame and taken out at line 224.

const uint8_t kAtilde[8] = {0x28, 0x14, 0x38, 0x44, 0x7C, 0x44, 0x44, 0x00};
const uint8_t kIacute[8] = {0x08, 0x38, 0x10, 0x10, 0x10, 0x10, 0x38, 0x00};
const char *const kCursor[14] = {
    "     ###        ", "    #WWW#       ", "    #WWW########", "    #WWWWWWWWWW#", "  ###WWW########",
    " #WWWWWWW#      ", " #WWWWWWW###    ", "##WWWWWWWWWW#   ", "#WWWWWWWWWWW#   ", "###WWWWWWWWW#   ",
    "#W#WWWWWWWWW#   ", "#W#WWWWWWWW#    ", "#W##WWWWWW#     ", "### ######      ",
};
// Top-left, top, top-right, left, right, bottom-left, bottom, bottom-right.
const uint16_t kBorder[8][8] = {
    {0x6020, 0xFF00, 0xFFBF, 0x6020, 0x6020, 0x6020, 0x6020, 0x6020},
    {0x0000, 0xFF00, 0xFFFF, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x0604, 0xFF00, 0xFFFD, 0x0604, 0x0604, 0x0604, 0x0604, 0x0604},
    {0x6020, 0x6020, 0x6020, 0x6020, 0x6020, 0x6020, 0x6020, 0x6020},
    {0x0604, 0x0604, 0x0604, 0x0604, 0x0604, 0x0604, 0x0604, 0x0604},
    {0x6020, 0x6020, 0x6020, 0x6020, 0x6020, 0xFFBF, 0xFF00, 0x6020},
    {0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0xFFFF, 0xFF00, 0x0000},
    {0x0604, 0x0604, 0x0604, 0x0604, 0x0604, 0xFFFD, 0xFF00, 0x0604},
};
// Positions within one run of 41 tiles: 0 is the background, 1 to 26 the letters A to Z, 27 to 30
// the cursor, 31 to 38 the border, then the two accented letters.
enum { kGlyphCount = 41, kTileCursor = 27, kTileBorder = 31, kTileAtilde = 39, kTileIacute = 40 };
// Both set the priority bit; the border also selects palette 6.
constexpr uint16_t kAttrText = 0x2000, kAttrBorder = 0x3800;
// The tiles take 41 * 8 = 328 words and the largest panel 26 * 15 = 390 cells, so 718 plus the
// label and cursor cells fits well within this.
constexpr int kMaxSaved = 1600;

// Everything changed for one frame: the VRAM words with their addresses, and the PPU registers as
// they were before drawing.
struct Panel {
  uint8_t drawn, blend_panel, panel_top, panel_bottom;
  uint16_t glyph_first;
  int saved_count;
  uint16_t saved[kMaxSaved][2];
  uint8_t tm, ts, tmw, tsw, cgwsel, cgadsub;
  uint16_t fixed_color;
  uint8_t w12sel, w34sel, wobjsel, wsel_reserved;
  uint8_t wh0, wh1;
};
Panel p;

void PutWord(Ppu *ppu, uint32_t addr, uint16_t value) {
  addr &= 0x7FFF;
  if (p.saved_count >= kMaxSaved) return;  // never leave a word we cannot put back
  p.saved[p.saved_count][0] = (uint16_t)addr;
  p.saved[p.saved_count][1] = ppu->vram[addr];
  p.saved_count++;
  ppu->vram[addr] = value;
}

// Kept apart from the layer registers because the colour window is restored right below the panel,
// while the layers must stay changed until the frame ends.
void SaveColourWindow(const Ppu *ppu) {
  const PpuRegs &r = ppu->regs;
  p.cgwsel = r.cgwsel;
  p.cgadsub = r.cgadsub;
  p.fixed_color = r.fixed_color;
  p.w12sel = r.w12sel;
  p.w34sel = r.w34sel;
  p.wobjsel = r.wobjsel;
  p.wsel_reserved = r.reserved;
  p.wh0 = r.wh[0];
  p.wh1 = r.wh[1];
}

void RestoreColourWindow(Ppu *ppu) {
  PpuRegs &r = ppu->regs;
  r.cgwsel = p.cgwsel;
  r.cgadsub = p.cgadsub;
  r.fixed_color = p.fixed_color;
  r.w12sel = p.w12sel;
  r.w34sel = p.w34sel;
  r.wobjsel = p.wobjsel;
  r.reserved = p.wsel_reserved;
  r.wh[0] = p.wh0;
  r.wh[1] = p.wh1;
}

// One 2bpp tile from its plane-1 (colour 2 and 3) and colour-3 rows.
void PutTile(Ppu *ppu, int index, const uint16_t rows[8]) {
  const uint32_t at = 0x5000 + 8u * (uint32_t)(p.glyph_first + index);
  for (int r = 0; r < 8; r++) PutWord(ppu, at + (uint32_t)r, rows[r]);
}

// A glyph whose row bytes are already in pixel columns (bit 7 leftmost).
void PutGlyph(Ppu *ppu, int index, const uint8_t rows[8]) {
  uint16_t w[8];
  // Letter pixels set both planes and become colour 3. The others are colour 0, letting the
  // darkened picture through, or colour 1 when the panel has to be solid.
  const uint8_t back = p.blend_panel ? 0x00 : 0xFF;
  for (int r = 0; r < 8; r++) w[r] = (uint16_t)((uint8_t)(rows[r] | back) | rows[r] << 8);
  PutTile(ppu, index, w);
}

void PutCursor(Ppu *ppu) {
  for (int q = 0; q < 4; q++) {
    const int y0 = (q >> 1) * 8, x0 = (q & 1) * 8;
    uint16_t w[8];
    for (int r = 0; r < 8; r++) {
      uint8_t p0 = 0, p1 = 0;
      const int y = y0 + r;
      for (int c = 0; c < 8; c++) {
        // The picture has 14 rows but two tiles are 16 high, so the last two rows are filled as
        // spaces.
        const char ch = y < 14 ? kCursor[y][x0 + c] : ' ';
        const uint8_t bit = (uint8_t)(0x80 >> c);
        if (ch == '#') p1 |= bit;
        else if (ch == 'W') p0 |= bit, p1 |= bit;
        else if (!p.blend_panel) p0 |= bit;
      }
      w[r] = (uint16_t)(p0 | p1 << 8);
    }
    PutTile(ppu, kTileCursor + q, w);
  }
}

uint32_t MapBase(const Ppu *ppu) { return (uint32_t)(ppu->regs.bgsc[2] >> 2) * 1024u; }

void PutEntry(Ppu *ppu, int row, int col, uint16_t entry) { PutWord(ppu, MapBase(ppu) + (uint32_t)(row * 32 + col), entry); }

// Advances one column per character, not per byte. Characters without a glyph, such as a space,
// use the background tile.
void PutLabel(Ppu *ppu, int row, int col, const char *text) {
  for (const unsigned char *c = (const unsigned char *)text; *c; c++, col++) {
    int tile = 0;
    if (*c >= 'A' && *c <= 'Z') {
      tile = 1 + (*c - 'A');
    } else if (c[0] == 0xC3 && (c[1] == 0x83 || c[1] == 0x8D)) {
      // In UTF-8 these pairs are Ã and Í; the extra step skips the second byte.
      tile = c[1] == 0x83 ? kTileAtilde : kTileIacute;
      c++;
    } else if (*c >= 0x80) {
      while ((c[1] & 0xC0) == 0x80) c++;  // one blank for any other character
    }
    PutEntry(ppu, row, col, (uint16_t)(kAttrText | (p.glyph_first + tile)));
  }
}

bool FindGlyphRun(const Ppu *ppu) {
  static bool used[512];
  memset(used, 0, sizeof(used));
  const uint32_t base = MapBase(ppu), words = 1024u << (ppu->regs.bgsc[2] & 3);
  for (uint32_t i = 0; i < words; i++) {
    const uint16_t e = ppu->vram[(base + i) & 0x7FFF];
    // Tiles from 512 up are ignored: they would start at 0x5000 + 8 * 512 = 0x6000, outside the
    // range searched.
    if (!(e & 0x200)) used[e & 0x1FF] = true;
  }
  // The last start tried is 256 + 215 = 471, whose 41 tiles end at 511.
  for (int k = 0; k <= 215; k++) {
    bool free = true;
    for (int t = 256 + k; t <= 296 + k && free; t++) free = !used[t];
    if (free) {
      p.glyph_first = (uint16_t)(256 + k);
      return true;
    }
  }
  return false;
}

void DrawPanel(Ppu *ppu) {
  PpuRegs &r = ppu->regs;
  // These checks and the tile search come before any change, so a return here leaves the frame
  // untouched and drawing is tried again on the next one.
  if ((r.bgmode & 7) != 1 || (r.bg34nba & 0x0F) != 5 || (r.obsel & 7) != 3) return;
  if (!FindGlyphRun(ppu)) return;
  const bool battle = Battle();
  p.tm = r.tm;
  p.ts = r.ts;
  p.tmw = r.tmw;
  p.tsw = r.tsw;
  SaveColourWindow(ppu);
  const uint32_t winsel = (uint32_t)(r.w12sel | r.w34sel << 8 | r.wobjsel << 16 | r.reserved << 24);
  // Blending is used only if the game has no colour math set up and no window enabled on a
  // background or object layer. The mask covers those enable bits and leaves out the colour
  // window's own.
  p.blend_panel = r.cgwsel == 0 && r.cgadsub == 0 && !(winsel & 0xAAAAA);
  p.panel_top = battle ? 13 : 10;
  p.panel_bottom = (m.confirm_menu || battle) ? 24 : 22;
  // BG3 must be on the main screen and not masked by a window, or parts of the panel would be
  // missing.
  r.tm |= 0x04;
  r.tmw &= (uint8_t)~0x04;
  p.saved_count = 0;

  uint16_t fill[8];
  for (uint16_t &w : fill) w = p.blend_panel ? 0x0000 : 0x00FF;
  PutTile(ppu, 0, fill);
  for (int i = 0; i < 26; i++) {
    uint8_t rows[8] = {};
    for (int y = 0; y < 7; y++) rows[y] = (uint8_t)(kMenuLetters[i][y] << 2);
    PutGlyph(ppu, 1 + i, rows);
  }
  PutCursor(ppu);
  for (int i = 0; i < 8; i++) PutTile(ppu, kTileBorder + i, kBorder[i]);
  PutGlyph(ppu, kTileAtilde, kAtilde);
  PutGlyph(ppu, kTileIacute, kIacute);

  const int left = battle ? 2 : 3, right = battle ? 29 : 28;
  for (int row = p.panel_top; row <= p.panel_bottom; row++) {
    for (int col = left; col <= right; col++) {
      int border = -1;
      const bool top = row == p.panel_top, bottom = row == p.panel_bottom;
      if (top) border = col == left ? 0 : col == right ? 2 : 1;
      else if (bottom) border = col == left ? 5 : col == right ? 7 : 6;
      else if (col == left) border = 3;
      else if (col == right) border = 4;
      if (border >= 0) {
        PutEntry(ppu, row, col, (uint16_t)(kAttrBorder | (p.glyph_first + kTileBorder + border)));
        continue;
      }
      if (row == 11 || row == 12 || row == 14 || row == 15) {
        const uint16_t old = ppu->vram[(MapBase(ppu) + (uint32_t)(row * 32 + col)) & 0x7FFF];
        // Cells whose tile is neither 0 nor 0x80 keep the game's own picture, so the panel is
        // drawn around it. In a battle the panel starts at row 13, so only rows 14 and 15 matter.
        if (old & 0x37F) continue;
      }
      PutEntry(ppu, row, col, (uint16_t)(kAttrText | p.glyph_first));
    }
  }
  int cursor_col;
  if (m.confirm_menu) {
    PutLabel(ppu, 17, 10, PtbrPauseLabel(0));
    PutLabel(ppu, 19, 16, PtbrPauseLabel(1));
    PutLabel(ppu, 21, 16, PtbrPauseLabel(2));
    cursor_col = 13;
  } else {
    const int col = battle ? 7 : 8;
    PutLabel(ppu, 17, col, PtbrPauseLabel(3));
    PutLabel(ppu, 19, col, PtbrPauseLabel(battle ? 4 : BossRushActive() ? 7 : 5));
    if (battle) PutLabel(ppu, 21, col, PtbrPauseLabel(6));
    cursor_col = battle ? 4 : 5;
  }
  // List rows are two cells apart from row 17. In the confirmation row 17 holds the question, so
  // answer 0 is at 19 and answer 1 at 21.
  const int cursor_row = 17 + 2 * (m.confirm_menu + m.selection);
  const uint16_t g = (uint16_t)(kAttrText | (p.glyph_first + kTileCursor));
  PutEntry(ppu, cursor_row, cursor_col, g);
  PutEntry(ppu, cursor_row, cursor_col + 1, (uint16_t)(g + 1));
  PutEntry(ppu, cursor_row + 1, cursor_col, (uint16_t)(g + 2));
  PutEntry(ppu, cursor_row + 1, cursor_col + 1, (uint16_t)(g + 3));
  p.drawn = 1;
  ppu->vram_writes++;
}

void UndoPanel(Ppu *ppu) {
  // Runs backwards because labels and the cursor overwrite cells already filled; the earliest
  // record holds the game's word.
  for (int i = p.saved_count - 1; i >= 0; i--) ppu->vram[p.saved[i][0]] = p.saved[i][1];
  p.saved_count = 0;
  PpuRegs &r = ppu->regs;
  r.tm = p.tm;
  r.ts = p.ts;
  r.tmw = p.tmw;
  r.tsw = p.tsw;
  RestoreColourWindow(ppu);
  ppu->vram_writes++;
  p.drawn = 0;
}

void reset_plugin() {
  PauseMenuReset();
  enabled = 0;
}

void activate() { enabled = 1; }

}  // namespace

const GameRomSiteList kPauseMenuSites = {"pause menu", kSites, sizeof(kSites) / sizeof(kSites[0])};

void PauseMenuBeforeFrame(void) {
  if (!Active()) return;
  if (!installed && !Install()) return;
  Input();
}

void PauseMenuAfterFrame(void) {
  if (!Active() || !installed) return;
  if (m.keep_campaign) {
    // The kept values have done their work once a stage is in normal play again, or once the scene
    // drops to 2 or below.
    if (StageRuns() && !(g_ram[kFlags] & 0x08) && !TransitionRuns() && InPlay())
      m.keep_campaign = 0;
    else if (g_ram[kScene] <= 2)
      m.keep_campaign = 0;
  }
  if (g_ram[kPaused]) {
    // An open menu returns here, so its cursor and confirmation are not reset while the pause
    // lasts.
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

void PauseMenuObserve(Ppu *ppu, int line, void *) {
  if (line == 1 && m.open_menu && Active() && !p.drawn) DrawPanel(ppu);
  if (!p.drawn) return;
  if (p.blend_panel && line == 8 * p.panel_top) {
    // Darken everything but BG3 inside colour window 1 over the panel.
    PpuRegs &r = ppu->regs;
    r.wobjsel |= 0x20;
    const bool battle = Battle();
    // Matches the panel's columns in pixels: columns 3 to 28 span 24 to 231, columns 2 to 29 span
    // 16 to 239.
    r.wh[0] = battle ? 16 : 24;
    r.wh[1] = battle ? 239 : 231;
    r.fixed_color = 0;
    r.cgwsel = 0x10;
    // Adds the fixed colour 0 and halves the result for all layers except BG3, and cgwsel limits
    // that to the inside of the window, so brightness drops by half.
    r.cgadsub = 0x7B;
  }
  // The first scanline under the panel: with bottom row 22 that is 184.
  if (p.blend_panel && line == 8 * p.panel_bottom + 8) RestoreColourWindow(ppu);
  if (line == 224) UndoPanel(ppu);
}

// Does not touch the panel record, so a panel drawn in the current frame is still removed at
// scanline 224.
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
  // Cleared first, so a missing or rejected block leaves the menu closed with no requests pending.
  ClearMenu();
  if (GameBlockAbsent(s)) return;
  uint8_t b[kBlockBody];
  if (!GameBlockLoad(s, "PMS1", b, sizeof(b))) return;
  // Accepts only states the menu can be in: flags are 0 or 1, a confirmation needs an open menu,
  // and the cursor stops at 1 in a confirmation and at 2 otherwise.
  bool ok = b[0] <= 1 && b[2] <= 1 && b[5] <= 1 && b[6] <= 1 && b[7] <= 1 && b[1] <= b[0] && b[3] <= 2 &&
            (!b[1] || b[3] <= 1) && b[4] <= 4;
  // The first field must be a character number from 0 to 9 and the second must have its high bit
  // clear, for each seat.
  for (int i = 0; i < 5; i++) ok = ok && b[18 + i] <= 9 && b[23 + i] < 0x80;
  if (!ok) {
    RtlStateStreamFail(s);
    return;
  }
  // State is copied only after all checks pass, so a bad block is never partly applied.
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
