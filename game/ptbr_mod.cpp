#include "game/ptbr_mod.h"

#include <cstdio>
#include <cstring>

#include "game/battle_rules_mod.h"
#include "game/boss_rush_mod.h"
#include "game/gold_battle_mod.h"
#include "game/normal_coop_mod.h"
#include "game/ptbr_text.h"
#include "mods/mod_runtime.h"
#include "runtime/beam_frame_driver.h"
#include "runtime/cpu_state.h"
#include "snes/ppu.h"

namespace {

struct UndoRecord {
  uint16_t address, value;
};

uint8_t s_enabled;
// The journal shared by the steps of a frame. It is filled by PtbrUndoWrite and emptied by Restore
// or a reset; entries stay in write order because Restore depends on it.
UndoRecord s_saved[kPtbrUndoCapacity];
uint32_t s_saved_count;
// Set only while PtbrDrawPpuFrameObserved is running, so the caller's observer and context need to
// live no longer than that call.
GameLineObserver *extra_observer;
void *extra_context;

// Each applied or moved flag says whether the saved value beside it is valid; Restore ignores the
// value when the flag is 0.
uint8_t rush_title_applied, rush_windowed, rush_cursor_moved;
uint16_t rush_cursor;
uint8_t coop_menu_applied, coop_windowed, coop_cursor_moved;
uint16_t coop_cursor;
uint8_t coop_renderer_changed;
uint32_t coop_render_flags;

// Holds one rendered text at a time. Its tiles must be copied to VRAM before the next render_text
// call.
uint8_t s_image[kPtbrImageSize];

// Initialised by position, so the order must follow the members of PtbrQueries.
const PtbrQueries kModQueries = {GoldBattleHyper,      BattleRulesPageOpen,   BattleRulesApplyText,
                                 NormalCoopPlayerMenu, NormalCoopPlayerCount, BossRushTitleMenu};
const PtbrQueries *s_queries = &kModQueries;

// Tile 0, palette 0, with the priority bit set.
constexpr uint16_t kBlankWord = 0x2000;

// Title-menu entries in Portuguese.
const char *const kBossRushTitle[5] = {"PRESSIONE START", "JOGO NORMAL", "MODO BATALHA", "CORRIDA DE CHEFES",
                                       ("OP\xC3\x87\xC3\x95" "ES")};
const char kGoldHyper[] = "Hiper";
const char kGoldHyperEnglish[] = "HYPER";

// The 56, 19 and 9 of both entries match the sprites PtbrBannerOnScreen looks for: 0x1338 is y 19
// and x 56, and there are nine sprites.
struct ObjectLabel {
  int32_t zero, count, x, y, tile, palette;
  const char *text;
};
const ObjectLabel kObjectLabels[2] = {
    {0, 9, 56, 19, 0x80, 0, "ESCOLHA A FASE"},
    {0, 9, 56, 19, 0xA2, 1, ("IN\xC3\x8D" "CIO DA BATALHA")},
};

// Shares its indices with kPauseEnglish; PtbrPauseLabel picks one of the two by language, so both
// need the same order.
const char *const kPauseText[8] = {"TEM CERTEZA", "N\xC3\x83O", "SIM", "CONTINUAR", "EMPATAR RODADA",
                                   "VOLTAR AO MAPA", "ESCOLHER ARENA", "VOLTAR AO T\xC3\x8DTULO"};
const char *const kPauseEnglish[8] = {"ARE YOU SURE", "NO", "YES", "RESUME", "FORCE DRAW",
                                      "RETURN TO WORLD MAP", "RETURN TO STAGE SELECT", "RETURN TO TITLE"};

// layer, row, col, width, height, expect a, expect b, ink, first tile, font,
// check row, check col, check tile, text
const PtbrTextRun kLabels[71] = {
    {2, 16, 8, 18, 16, 0x102, 0x103, 3, 0x140, 1, 0, 0, 0, "PRESSIONE START"},
    {2, 18, 11, 12, 16, 0x115, 0x116, 2, 0x164, 1, 0, 0, 0, "JOGO NORMAL"},
    {2, 20, 11, 12, 16, 0x117, 0x119, 2, 0x17C, 1, 0, 0, 0, "MODO BATALHA"},
    {2, 22, 11, 12, 16, 0x116, 0x117, 2, 0x194, 1, 0, 0, 0, ("OP\xC3\x87\xC3\x95" "ES")},
    {0, 10, 12, 10, 16, 0x13A, 0x13B, 4, 0x220, 0, 0, 0, 0, "Novo jogo"},
    {0, 13, 12, 10, 16, 0x148, 0x149, 4, 0x234, 0, 0, 0, 0, "Continuar"},
    {0, 16, 12, 10, 16, 0x156, 0x157, 4, 0x248, 0, 0, 0, 0, "Apagar"},
    {2, 18, 11, 14, 16, 0x12E, 0x105, 2, 0x164, 1, 0, 0, 0, "1 JOGADOR"},
    {2, 20, 11, 14, 16, 0x116, 0x105, 2, 0x180, 1, 0, 0, 0, "2 JOGADORES"},
    {0, 5, 7, 18, 16, 0x110, 0x111, 4, 0x25C, 2, 0, 0, 0, "MODO NORMAL"},
    {0, 5, 6, 20, 16, 0x16B, 0x16C, 4, 0x220, 2, 0, 0, 0, "ESCOLHA ARQUIVO"},
    {0, 10, 9, 10, 16, 0x15B, 0x15C, 4, 0x248, 0, 0, 0, 0, "Arquivo 1"},
    {0, 13, 9, 10, 16, 0x15B, 0x15C, 4, 0x25C, 0, 0, 0, 0, "Arquivo 2"},
    {0, 16, 9, 10, 16, 0x15B, 0x15C, 4, 0x270, 0, 0, 0, 0, "Arquivo 3"},
    {0, 3, 10, 12, 16, 0x176, 0x177, 4, 0x220, 2, 0, 0, 0, ("OP\xC3\x87\xC3\x95" "ES")},
    {0, 8, 6, 7, 16, 0x198, 0x199, 4, 0x238, 0, 0, 0, 0, "Senha"},
    {0, 12, 6, 5, 16, 0x1A6, 0x1A7, 4, 0x246, 0, 0, 0, 0, "Som"},
    {0, 16, 6, 11, 16, 0x1A6, 0x1A7, 4, 0x250, 0, 0, 0, 0, "Teste de som"},
    {0, 12, 20, 7, 16, 0x1C4, 0x1C5, 4, 0x266, 0, 0, 0, 0, "Est\xC3\xA9reo"},
    {0, 5, 7, 18, 16, 0x93, 0x94, 4, 0x220, 2, 9, 9, 0xC0, "MODO BATALHA"},
    {0, 9, 9, 15, 16, 0xC0, 0xC1, 4, 0x244, 0, 0, 0, 0, "Batalha livre"},
    {0, 13, 9, 15, 16, 0xD4, 0xD5, 4, 0x262, 0, 0, 0, 0, "Batalha de classes"},
    {0, 17, 9, 15, 16, 0xE6, 0xE7, 4, 0x280, 0, 0, 0, 0, "Configura\xC3\xA7\xC3\xA3o"},
    {0, 5, 7, 18, 16, 0x93, 0x94, 4, 0x220, 2, 9, 11, 0xC1, "TIPO DE BATALHA"},
    {0, 9, 11, 16, 16, 0xC1, 0xC2, 4, 0x244, 0, 0, 0, 0, "Todos contra todos"},
    {0, 13, 11, 14, 16, 0xD5, 0xD6, 4, 0x264, 0, 0, 0, 0, "Por equipes"},
    {0, 6, 10, 10, 16, 0x134, 0x135, 4, 0x220, 0, 6, 10, 0x134, "Jogador 1"},
    {0, 6, 20, 6, 16, 0x165, 0x166, 4, 0x234, 0, 6, 10, 0x134, "Humano"},
    {0, 10, 10, 10, 16, 0x144, 0x145, 4, 0x240, 0, 6, 10, 0x134, "Jogador 2"},
    {0, 10, 20, 6, 16, 0x165, 0x166, 4, 0x254, 0, 6, 10, 0x134, "Humano"},
    {0, 14, 10, 10, 16, 0x14A, 0x14B, 4, 0x260, 0, 6, 10, 0x134, "Jogador 3"},
    {0, 14, 20, 6, 16, 0x165, 0x166, 4, 0x274, 0, 6, 10, 0x134, "Humano"},
    {0, 18, 10, 10, 16, 0x159, 0x15A, 4, 0x280, 0, 6, 10, 0x134, "Jogador 4"},
    {0, 18, 20, 6, 16, 0x165, 0x166, 4, 0x294, 0, 6, 10, 0x134, "Humano"},
    {0, 22, 10, 10, 16, 0x15E, 0x15A, 4, 0x2A0, 0, 6, 10, 0x134, "Jogador 5"},
    {0, 22, 20, 6, 16, 0x165, 0x166, 4, 0x2B4, 0, 6, 10, 0x134, "Humano"},
    {0, 2, 6, 20, 16, 0x104, 0x105, 4, 0x2C0, 2, 6, 10, 0x134, "JOGADORES"},
    {0, 3, 8, 16, 16, 0x1CE, 0x1CF, 4, 0x220, 2, 0, 0, 0, "Teste de som"},
    {0, 9, 7, 8, 16, 0x1ED, 0x1EE, 4, 0x240, 0, 0, 0, 0, "M\xC3\xBAsica"},
    {0, 13, 7, 8, 16, 0x1F4, 0x1F5, 4, 0x250, 0, 0, 0, 0, "Efeitos"},
    {0, 17, 7, 8, 16, 0x1FA, 0x1FB, 4, 0x260, 0, 0, 0, 0, "Narrador"},
    {0, 2, 3, 26, 16, 0x120, 0x121, 4, 0x220, 2, 0, 0, 0, "ESCOLHA O PERSONAGEM"},
    {1, 3, 8, 17, 32, 0x50, 0x51, 4, 0x220, 3, 0, 0, 0, "Senha"},
    {0, 2, 6, 20, 16, 0x104, 0x105, 4, 0x220, 2, 6, 8, 0x134, "REGRAS"},
    {0, 6, 8, 9, 16, 0x134, 0x135, 4, 0x248, 0, 6, 8, 0x134, "N\xC3\xADvel CPU"},
    {0, 9, 8, 8, 16, 0x144, 0x145, 4, 0x25A, 0, 6, 8, 0x134, "Rodadas"},
    {0, 12, 8, 5, 16, 0x150, 0x151, 4, 0x26A, 0, 6, 8, 0x134, "Tempo"},
    {0, 15, 8, 11, 16, 0x156, 0x157, 4, 0x274, 0, 6, 8, 0x134, ("Morte s\xC3\xBA" "bita")},
    {0, 18, 8, 9, 16, 0x169, 0x16A, 4, 0x28A, 0, 6, 8, 0x134, "Revanche"},
    {0, 21, 8, 11, 16, 0x17B, 0x17C, 4, 0x29C, 0, 6, 8, 0x134, "Boliche"},
    {0, 6, 22, 6, 16, 0x1A7, 0x17C, 4, 0x2B2, 0, 6, 8, 0x134, "Baixo"},
    {0, 15, 22, 8, 16, 0x1C9, 0x1CA, 4, 0x2BE, 0, 6, 8, 0x134, "Aleat\xC3\xB3rio"},
    {0, 21, 22, 6, 16, 0x1C0, 0x1C1, 4, 0x2CE, 0, 6, 8, 0x134, "Sim"},
    {0, 12, 20, 7, 16, 0x1BD, 0x1A7, 4, 0x266, 0, 0, 0, 0, "Mono"},
    {0, 18, 22, 8, 16, 0x156, 0x1D4, 4, 0x2DA, 0, 6, 8, 0x134, "Super"},
    {0, 6, 22, 6, 16, 0x19E, 0x17C, 4, 0x2B2, 0, 6, 8, 0x134, "Normal"},
    {0, 6, 22, 6, 16, 0x195, 0x196, 4, 0x2B2, 0, 6, 8, 0x134, "Forte"},
    {0, 15, 22, 8, 16, 0x1C0, 0x1C1, 4, 0x2BE, 0, 6, 8, 0x134, "Sim"},
    {0, 15, 22, 8, 16, 0x1C4, 0x1C5, 4, 0x2BE, 0, 6, 8, 0x134, "N\xC3\xA3o"},
    {0, 18, 22, 8, 16, 0x1C0, 0x1C1, 4, 0x2DA, 0, 6, 8, 0x134, "Sim"},
    {0, 18, 22, 8, 16, 0x1C4, 0x1C5, 4, 0x2DA, 0, 6, 8, 0x134, "N\xC3\xA3o"},
    {0, 21, 22, 6, 16, 0x1C4, 0x1C5, 4, 0x2CE, 0, 6, 8, 0x134, "N\xC3\xA3o"},
    {0, 5, 4, 24, 16, 0x19C, 0x19D, 4, 0x284, 2, 0, 0, 0, "CONTINUAR DE"},
    {0, 5, 3, 26, 16, 0x178, 0x1C5, 4, 0x2B4, 2, 0, 0, 0, "APAGAR QUAL ARQUIVO?"},
    {2, 0, 3, 10, 16, 0xD, 0xE, 3, 0x164, 5, 1, 3, 0x1D, "APERTE START"},
    {2, 0, 3, 10, 16, 0x43, 0x40, 3, 0x164, 0, 1, 3, 0x53, "FIM DE JOGO"},
    {2, 0, 21, 10, 16, 0xD, 0xE, 3, 0x178, 5, 1, 21, 0x1D, "APERTE START"},
    {2, 0, 21, 10, 16, 0x43, 0x40, 3, 0x178, 0, 1, 21, 0x53, "FIM DE JOGO"},
    {0, 2, 6, 20, 16, 0x176, 0x177, 4, 0x220, 0, 2, 6, 0x176, "PR\xC3\x8AMIO POR CHEGAR A"},
    {0, 4, 6, 20, 16, 0x19D, 0x19E, 4, 0x248, 0, 2, 6, 0x176, "100% DE CONCLUS\xC3\x83O"},
    {0, 6, 7, 18, 16, 0x1C2, 0x1C3, 4, 0x270, 0, 2, 6, 0x176, "UMA SENHA SECRETA!"},
};

// Addresses here are in 16-bit words: a register value of 0x40 gives map base 0x4000.
uint32_t MapBase(const Ppu *ppu, int layer) { return (uint32_t)(ppu->regs.bgsc[layer] & 0xFC) << 8; }
// Keeps only the 10-bit tile number, so palette, priority and flips do not affect a comparison.
uint16_t MapTile(const Ppu *ppu, uint32_t base, int row, int col) {
  return ppu->vram[(base + 32 * row + col) & 0x7FFF] & 0x3FF;
}
uint32_t GfxBase(const Ppu *ppu, int layer) {
  if (layer == 0) return (uint32_t)(ppu->regs.bg12nba & 0x0F) << 12;
  if (layer == 1) return (uint32_t)(ppu->regs.bg12nba >> 4) << 12;
  return (uint32_t)(ppu->regs.bg34nba & 7) << 12;
}
// Bit 3 enables window 2 for BG3. The menus take it as the sign to leave the start line undrawn;
// clearing the BG3 bit in tmw does not change it.
bool StartHidden(const Ppu *ppu) { return ppu->regs.w34sel & 8; }

// Sprite 0 is the menu cursor at x 0x40. The palette bits (9 and 10) of
// its word are not compared.
bool MenuCursor(const Ppu *ppu) {
  return (ppu->oam[1] & ~0x0600) == (0x2BE8 & ~0x0600) && (ppu->oam[0] & 0xFF) == 0x40;
}

// Draws a rendered image's tile rows into a map: top-left (row, col), tile
// numbers first + t * width + k with attributes, graphics as bpp-bit tiles.
void PlaceRun(Ppu *ppu, int layer, int row, int col, int width, int tile_rows, int first, uint16_t attributes,
              int bpp, bool three_as_two = false) {
  // A run uses consecutive tile numbers: 18 by 2 tiles from 0x140 end at 0x163. Numbers must stay
  // below 0x400, or they would spill into the attribute bits of the map word.
  const uint32_t map = MapBase(ppu, layer), gfx = GfxBase(ppu, layer);
  for (int t = 0; t < tile_rows; t++)
    for (int k = 0; k < width; k++) {
      const uint32_t n = (uint32_t)(first + t * width + k);
      PtbrUndoWrite(ppu, map + 32 * (row + t) + col + k, (uint16_t)(n | attributes));
      PtbrWriteTile(ppu, gfx + n * (bpp == 2 ? 8 : 16), bpp, s_image, kPtbrImagePitch, 8 * k, 8 * t,
                    three_as_two);
    }
}

// ---- handler 3: co-op renderer switch
void CoopRendererSwitch(Ppu *ppu) {
  // The answer is kept for the whole frame, so Restore puts the flags back exactly when they were
  // saved here, even if the query changes its mind by then.
  coop_renderer_changed = s_queries->coop_menu();
  if (!coop_renderer_changed) return;
  coop_render_flags = ppu->render_flags;
  ppu->render_flags &= ~kPpuRenderFast;
}

// ---- handler 4: the boss-rush title menu
void BossRushTitle(Ppu *ppu) {
  if (!s_queries->title_menu() || (ppu->regs.bgmode & 7) != 1 || (ppu->regs.bgsc[2] & 0xFC) != 0x40) return;
  // Row, column and tile number of eleven cells; all must match before the screen counts as the
  // title menu.
  static const uint16_t kTiles[11][3] = {{18, 11, 0x115}, {18, 12, 0x116}, {18, 13, 0x117}, {20, 11, 0x117},
                                         {20, 12, 0x119}, {16, 8, 0x102},  {22, 11, 0x116}, {22, 12, 0x117},
                                         {22, 17, 0x129}, {25, 15, 0x130}, {25, 16, 0x130}};
  const uint32_t map = MapBase(ppu, 2);
  for (const auto &t : kTiles)
    if (MapTile(ppu, map, t[0], t[1]) != t[2]) return;
  // Checked before any register or sprite changes, so the menu is patched whole or not at all.
  // Portuguese needs 240 blanked cells plus 5 * 36 tiles of 9 words, 1860; English rewrites 8 rows
  // of 32 words, 256.
  if (!PtbrUndoRoom(s_enabled ? 1860 : 256)) return;
  rush_title_applied = 1;
  rush_windowed = ppu->regs.tmw;
  ppu->regs.tmw &= ~4;
  if (MenuCursor(ppu)) {
    rush_cursor_moved = 1;
    rush_cursor = ppu->oam[0];
    // The high byte is y, so this lifts the cursor 16 lines, matching the menu's move up by two
    // tile rows to make room for the extra entry.
    ppu->oam[0] = (uint16_t)(ppu->oam[0] - 0x1000);
    ppu->oam_writes++;
  }
  const bool hidden = StartHidden(ppu);
  if (s_enabled) {
    for (int r = 14; r <= 23; r++)
      for (int c = 6; c <= 29; c++) PtbrUndoWrite(ppu, map + 32 * r + c, kBlankWord);
    const uint32_t gfx = GfxBase(ppu, 2);
    // The rows were blanked above, so skipping entry 0 leaves the start line empty.
    for (int j = hidden ? 1 : 0; j < 5; j++) {
      PtbrTextRun run = {2, 0, 0, 18, 16, 0, 0, j == 0 ? 3 : 2, 0, 1, 0, 0, 0, kBossRushTitle[j]};
      render_text(s_image, run);
      const int col = j == 0 ? 8 : 11;
      for (int t = 0; t < 2; t++)
        for (int k = 0; k < 18; k++) {
          // Entry j owns 36 tiles from 36 * j + 1. Starting at 1 keeps tile 0, which the blank
          // cells show, from being overwritten.
          const uint32_t n = (uint32_t)(36 * j + 1 + 18 * t + k);
          PtbrUndoWrite(ppu, map + 32 * (14 + 2 * j + t) + col + k, (uint16_t)(n | 0x2000));
          PtbrWriteTile(ppu, gfx + 8 * n, 2, s_image, kPtbrImagePitch, 8 * k, 8 * t);
        }
    }
  } else {
    // Rows 16 to 21 are copied first because the writes below overwrite most of them while moving
    // the menu up.
    uint16_t saved[6][32];
    for (int r = 0; r < 6; r++)
      for (int c = 0; c < 32; c++) saved[r][c] = ppu->vram[(map + 32 * (16 + r) + c) & 0x7FFF];
    // Row and column of the upper half of nine cells already on screen, from which the new entry
    // is put together without rendering text. They too must be read before the rows move.
    static const uint8_t kLetters[9][2] = {{20, 11}, {18, 12}, {22, 17}, {22, 17}, {18, 17},
                                           {18, 13}, {25, 16}, {22, 17}, {25, 15}};
    uint16_t top[9], bottom[9];
    for (int i = 0; i < 9; i++) {
      top[i] = ppu->vram[(map + 32 * kLetters[i][0] + kLetters[i][1]) & 0x7FFF];
      bottom[i] = ppu->vram[(map + 32 * (kLetters[i][0] + 1) + kLetters[i][1]) & 0x7FFF];
    }
    for (int c = 0; c < 32; c++) {
      PtbrUndoWrite(ppu, map + 32 * 14 + c, hidden ? kBlankWord : saved[0][c]);
      PtbrUndoWrite(ppu, map + 32 * 15 + c, hidden ? kBlankWord : saved[1][c]);
    }
    // Old rows 18 to 21 land on 16 to 19, which frees rows 20 and 21 for the new entry; row 22 and
    // below stay where they are.
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 32; c++) PtbrUndoWrite(ppu, map + 32 * (16 + r) + c, saved[2 + r][c]);
    for (int c = 0; c < 32; c++) {
      const bool letter = c >= 11 && c <= 19;
      PtbrUndoWrite(ppu, map + 32 * 20 + c, letter ? top[c - 11] : kBlankWord);
      PtbrUndoWrite(ppu, map + 32 * 21 + c, letter ? bottom[c - 11] : kBlankWord);
    }
  }
  ppu->vram_writes++;
}

// ---- handler 5: the label table
bool InPlay(void) {
  // Bit 0 of 0x1D1A selects which id range counts as a stage: 0x74 and up, or 0x0D to 0x73.
  const uint8_t s = g_ram[0x1031];
  const bool scene = (g_ram[0x1D1A] & 1) ? s >= 0x74 : (s >= 0x0D && s <= 0x73);
  bool any_clear = false;
  // One byte of the five with bit 7 clear is enough.
  for (uint32_t a = 0x17FA; a <= 0x17FE; a++) any_clear |= !(g_ram[a] & 0x80);
  return scene && (any_clear || g_ram[0x0AEE] != 0);
}

void LabelTable(Ppu *ppu) {
  // Every label is matched against the screen as the game drew it, before
  // any is drawn (a drawn label can cover another's third check).
  const bool in_play = InPlay();
  // -1 marks a label that did not match. Real values are at most 0x3C00, so they are never
  // negative.
  int16_t attributes[71];
  for (int i = 0; i < 71; i++) {
    const PtbrTextRun &label = kLabels[i];
    attributes[i] = -1;
    // During play only entries 64 to 67 may match, since stage graphics could hold the same tile
    // numbers by chance. The indices follow the table order: inserting an entry before them means
    // changing this range.
    if (in_play && !(label.layer == 2 && i >= 64 && i <= 67)) continue;
    const uint32_t map = MapBase(ppu, label.layer);
    // Expected map bases are 0x3000, 0x3800 and 0x4000 for layers 0, 1 and 2.
    if (map != 0x3000u + 0x800u * (uint32_t)label.layer) continue;
    if (MapTile(ppu, map, label.row, label.col) != label.expect_a ||
        MapTile(ppu, map, label.row, label.col + 1) != label.expect_b)
      continue;
    // A check tile of 0 means the entry has no third check.
    if (label.check_tile && MapTile(ppu, map, label.check_row, label.check_col) != label.check_tile) continue;
    // Keeps the palette and priority of the text being replaced and drops its flips, which would
    // mirror the new tiles.
    attributes[i] = (int16_t)(ppu->vram[(map + 32 * label.row + label.col) & 0x7FFF] & 0x3C00);
  }
  const bool hyper = s_queries->gold_hyper();
  for (int i = 0; i < 71; i++) {
    if (attributes[i] < 0) continue;
    const PtbrTextRun &label = kLabels[i];
    PtbrTextRun run = label;
    // With gold_hyper on, whichever value label matched at row 18, column 22 gets the Hyper text
    // in either language. Without the translation nothing else in the table is drawn.
    if (hyper && label.row == 18) {
      if (label.col != 22 && !s_enabled) continue;
      if (label.col == 22) run.text = s_enabled ? kGoldHyper : kGoldHyperEnglish;
    } else if (!s_enabled) {
      continue;
    }
    const int bpp = label.layer == 2 ? 2 : 4;
    const int tile_rows = label.height / 8;
    // A cell costs one map word plus 8 or 16 graphics words. An 18 by 2 label in 2 bpp needs 36 *
    // 9 = 324; a label that does not fit is skipped and smaller ones may still be drawn.
    if (!PtbrUndoRoom((uint32_t)(label.width * tile_rows * (bpp == 2 ? 9 : 17)))) continue;
    render_text(s_image, run);
    PlaceRun(ppu, label.layer, label.row, label.col, label.width, tile_rows, label.first_tile,
             (uint16_t)attributes[i], bpp);
  }
}

// ---- step 6: the sprite banners
uint16_t BannerWord(int b, int k) {
  const ObjectLabel &l = kObjectLabels[b];
  // Banner sprites are two tiles wide and two rows high, so eight fill a band and the ninth starts
  // 0x20 further on. For tile 0x80, k = 7 gives 0x8E and k = 8 gives 0xA0; the second banner
  // follows at 0xA2.
  const int i = (l.tile >> 1) & 7;
  return (uint16_t)(((l.tile & 0xF0) + ((i + k) & ~7) * 4 + ((i + k) & 7) * 2) | l.palette << 9 | 0x2000);
}

uint32_t SpriteBase(const Ppu *ppu) { return (uint32_t)ppu->regs.obsel * 0x2000; }

void SpriteBanners(Ppu *ppu) {
  // The limit of 0x1F means the sprite size bits are 0, which SpriteBase needs because it
  // multiplies the whole register. Size setting 0 also makes large sprites 16 by 16, as the layout
  // below expects.
  if (ppu->regs.obsel > 0x1F || (ppu->regs.bgsc[0] & 0xFC) != 0x30 || ppu->oam[0] != 0x1338) return;
  for (int b = 0; b < 2; b++) {
    // Nine sprites of four 16-word tiles take 576 words; no map words are involved.
    if (!PtbrBannerOnScreen(ppu, b) || !PtbrUndoRoom(576)) continue;
    PtbrTextRun run = {0, 0, 0, 18, 16, 0, 0, 0, 0, 4, 0, 0, 0, kObjectLabels[b].text};
    render_text(s_image, run);
    for (int k = 0; k < 9; k++) {
      const uint32_t t = ppu->oam[2 * k + 1] & 0x1FF;
      // Tile offset, then pixel x and y inside the sprite. The lower half is 16 tile numbers on
      // because sprite tiles are laid out 16 to a row.
      static const int kPart[4][3] = {{0, 0, 0}, {1, 8, 0}, {16, 0, 8}, {17, 8, 8}};
      for (const auto &p : kPart)
        PtbrWriteTile(ppu, SpriteBase(ppu) + (t + p[0]) * 16, 4, s_image, kPtbrImagePitch, 16 * k + p[1], p[2]);
    }
  }
}

// ---- step 7: the co-op player-count menu
void CoopMenu(Ppu *ppu) {
  if (!s_queries->coop_menu() || (ppu->regs.bgmode & 7) != 1 || (ppu->regs.bgsc[2] & 0xFC) != 0x40) return;
  // 14 rows of 22 blanked cells are 308 words, and 6 lines of 40 tiles at 9 words are 2160, 2468
  // together.
  if (!PtbrUndoRoom(2468)) return;
  coop_menu_applied = 1;
  coop_windowed = ppu->regs.tmw;
  ppu->regs.tmw &= ~4;
  char texts[6][32];
  snprintf(texts[0], sizeof(texts[0]), "%s", s_enabled ? "APERTE START" : "PUSH START BUTTON");
  for (unsigned j = 1; j < 6; j++)
    snprintf(texts[j], sizeof(texts[j]), "  %u %s", j,
             s_enabled ? (j == 1 ? "JOGADOR" : "JOGADORES") : (j == 1 ? "PLAYER" : "PLAYERS"));
  if (MenuCursor(ppu)) {
    // The remainder keeps the index inside texts, whatever the query returns.
    const unsigned n = s_queries->coop_count() % 6;
    const uint16_t first = ppu->oam[0];
    uint8_t y;
    // Text line n starts at y 96 + 16 * n, and sprites show one line below their y, hence 95.
    // Otherwise the position is worked out from the game's cursor: with n = 1, a y of 143 gives 16
    // + 143 - 48 = 111, and a y of 127 gets 16 more and gives 111 too.
    if (ppu->oam[1] == 0x2BE8)
      y = (uint8_t)(16 * n + 95);
    else
      y = (uint8_t)(16 * n + (first >> 8) + (first < 0x8700 ? 16 : 0) - 48);
    // Centres a line of 8-pixel characters in 160 pixels starting at x 40, one cell left of the
    // text area at column 6. Eleven characters give 40 + 36 = 76.
    const uint8_t x = (uint8_t)(40 + (160 - 8 * (int)strlen(texts[n])) / 2);
    coop_cursor = first;
    coop_cursor_moved = 1;
    ppu->oam[0] = (uint16_t)(y << 8 | x);
    ppu->oam_writes++;
  }
  const uint32_t map = MapBase(ppu, 2);
  for (int r = 10; r <= 23; r++)
    for (int c = 6; c <= 27; c++) PtbrUndoWrite(ppu, map + 32 * r + c, kBlankWord);
  const uint32_t gfx = GfxBase(ppu, 2);
  for (int j = StartHidden(ppu) ? 1 : 0; j < 6; j++) {
    PtbrTextRun run = {2, 0, 0, 20, 16, 0, 0, 3, 0, 1, 0, 0, 0, texts[j]};
    render_text(s_image, run);
    for (int t = 0; t < 2; t++)
      for (int k = 0; k < 20; k++) {
        const uint32_t n = (uint32_t)(40 * j + 20 * t + k);
        PtbrUndoWrite(ppu, map + 32 * (12 + 2 * j + t) + 6 + k, (uint16_t)(n | 0x2000));
        PtbrWriteTile(ppu, gfx + 8 * n, 2, s_image, kPtbrImagePitch, 8 * k, 8 * t, j >= 1);
      }
  }
  ppu->vram_writes++;
}

// The order also decides who gets journal space first. CoopMenu and the rules text run whatever
// the language, while the label table runs without the translation only when gold_hyper needs its
// one label.
void LineOne(Ppu *ppu) {
  CoopRendererSwitch(ppu);
  BossRushTitle(ppu);
  bool labels = true;
  if (s_enabled) {
    PtbrDefeatStrips(ppu);
    PtbrEndings(ppu);
  } else if (!s_queries->gold_hyper()) {
    labels = false;
  }
  if (labels && (ppu->regs.bgmode & 7) == 1) {
    LabelTable(ppu);
    if (s_enabled) {
      SpriteBanners(ppu);
      PtbrArenaNames(ppu);
      if (s_saved_count) ppu->vram_writes++;
    }
  }
  CoopMenu(ppu);
  s_queries->rules_apply_text(ppu);
}

void Restore(Ppu *ppu) {
  PtbrArenaRestore(ppu);
  if (s_saved_count) {
    // Goes backwards because a word can be logged twice: the menus blank a cell and then put text
    // in it, and the first record holds the game's own value.
    for (uint32_t i = s_saved_count; i-- > 0;) ppu->vram[s_saved[i].address] = s_saved[i].value;
    s_saved_count = 0;
    ppu->vram_writes++;
  }
  if (rush_title_applied) ppu->regs.tmw = rush_windowed;
  if (rush_cursor_moved) {
    ppu->oam[0] = rush_cursor;
    ppu->oam_writes++;
  }
  rush_title_applied = rush_cursor_moved = 0;
  if (coop_menu_applied) ppu->regs.tmw = coop_windowed;
  if (coop_cursor_moved) {
    ppu->oam[0] = coop_cursor;
    ppu->oam_writes++;
  }
  coop_menu_applied = coop_cursor_moved = 0;
  if (coop_renderer_changed) ppu->render_flags = coop_render_flags;
  coop_renderer_changed = 0;
}

// Must be true whenever LineOne would have something to do; a new step there needs its condition
// here, or it is never reached on frames drawn without an observer.
bool NeedsObserver(GameLineObserver *observer) {
  return s_enabled || s_queries->gold_hyper() || observer || s_queries->rules_page_open() || s_queries->coop_menu() ||
         s_queries->title_menu();
}

// Drops the journal without writing it back, so words saved from the old session do not land in
// the new one's VRAM.
void reset_ptbr(void) {
  s_enabled = 0;
  s_saved_count = 0;
  PtbrArenaReset();
  PtbrTextForgetGlyphs();
}

void enable_ptbr(void) { s_enabled = 1; }

}  // namespace

// The subtraction cannot wrap, because PtbrUndoWrite never lets the count pass the capacity.
bool PtbrUndoRoom(uint32_t n) { return n <= kPtbrUndoCapacity - s_saved_count; }

// Records the old word before changing it. When the journal is full the write is dropped as well,
// so nothing is changed that Restore cannot undo; callers use PtbrUndoRoom first to avoid
// half-drawn text.
void PtbrUndoWrite(Ppu *ppu, uint32_t word_address, uint16_t value) {
  if (s_saved_count >= kPtbrUndoCapacity) return;
  const uint16_t at = (uint16_t)(word_address & 0x7FFF);
  s_saved[s_saved_count++] = {at, ppu->vram[at]};
  ppu->vram[at] = value;
}

uint32_t PtbrUndoCount(void) { return s_saved_count; }

// Requires all nine sprites, 16 pixels apart from x 56 to 184, with the exact tile and palette
// words of banner b.
bool PtbrBannerOnScreen(const Ppu *ppu, int b) {
  for (int k = 0; k < 9; k++) {
    if (ppu->oam[2 * k] != 0x1338 + 0x10 * k || ppu->oam[2 * k + 1] != BannerWord(b, k)) return false;
    // The two extra bits of each sprite must be 2: large size, and x below 256.
    if (((ppu->high_oam[k >> 2] >> (2 * (k & 3))) & 3) != 2) return false;
  }
  return true;
}

void PtbrObserveLineChained(Ppu *ppu, int line, GameLineObserver *chain, void *context) {
  if (line == 1) LineOne(ppu);
  if (chain) chain(ppu, line, context);
  if (line == 224) Restore(ppu);
}

void PtbrObserveLine(Ppu *ppu, int line, void *) { PtbrObserveLineChained(ppu, line, extra_observer, extra_context); }

// Keeps the pointer, so the table must outlive its use; null goes back to the mod's own queries.
void PtbrSetQueries(const PtbrQueries *queries) { s_queries = queries ? queries : &kModQueries; }

void PtbrDrawPpuFrameObserved(GameLineObserver *observer, void *context) {
  extra_observer = observer;
  extra_context = context;
  if (NeedsObserver(observer))
    snes_beam_frame_driver_draw_ppu_frame_observed(PtbrObserveLine, nullptr);
  else
    snes_beam_frame_driver_draw_ppu_frame();
  extra_observer = nullptr;
  extra_context = nullptr;
}

void PtbrDrawPpuFrame(void) { PtbrDrawPpuFrameObserved(nullptr, nullptr); }

int PtbrEnabled(void) { return s_enabled; }

const char *PtbrPauseLabel(int index) {
  // The unsigned cast turns a negative index into a large one, so a single test rejects both ends.
  if ((unsigned)index >= 8) return "";
  return s_enabled ? kPauseText[index] : kPauseEnglish[index];
}

// The mod starts switched off: only the plugin's activation sets the flag, and the reset callback
// clears it again.
void register_ptbr(void) {
  snes_mod_register_reset_callback(reset_ptbr);
  snes_mod_register_presentation_plugin("tessaline.ptbr.menus", enable_ptbr);
}
