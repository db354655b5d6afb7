/*
 * Paints small versions of game screens straight into PPU memory and registers, and plants glyphs,
 * gate scripts and boot code into the test cartridge. Each scene begins with Blank, which sets the
 * register layout its map and tile addresses rely on, then places map words or sprites at fixed
 * cells. PlantScene turns a painted Ppu into ROM data and a routine that loads it. PutStage and
 * ShowGates take the same gate list, one for the ROM and one for work RAM and sprites.
 */
#include "support/tqe_scenes.h"

#include <cstring>

#include "game/ptbr_text.h"

namespace tqescene {

namespace {

// Small letters use the capital's rows; a character that is neither letter nor digit gets the
// mark.
const uint8_t *Rows(char c) {
  if (c >= 'a' && c <= 'z') c = (char)(c - 32);
  if (c >= 'A' && c <= 'Z') return kMenuLetters[c - 'A'];
  if (c >= '0' && c <= '9') return kMenuDigits[c - '0'];
  static const uint8_t kMark[7] = {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04};
  return kMark;
}

// An 8 by 16 glyph: the capital scaled to rows 2 to 12 (rows 0, 1 and 13
// to 15 stay free for accents), body value body, a shadow of value 1 one
// pixel below-right.
void Glyph(char c, uint8_t body, uint8_t out[16][8]) {
  memset(out, 0, 16 * 8);
  const uint8_t *rows = Rows(c);
  // Eleven rows are spread over seven source rows by (y - 2) * 7 / 11: y = 2 reads row 0, y = 12
  // row 6.
  for (int y = 2; y < 13; y++)
    for (int x = 0; x < 6; x++)
      if (x < 5 && rows[(y - 2) * 7 / 11] >> (4 - x) & 1) {
        out[y][x + 1] = body;
        if (y + 1 < 16 && x + 2 < 8 && !out[y + 1][x + 2]) out[y + 1][x + 2] = 1;
      }
}

// Planar tile bytes of 8 rows of pixels (bpp 2: 16 bytes, 4: 32 bytes).
std::vector<uint8_t> Planar(const uint8_t rows[8][8], int bpp) {
  // Planes 0 and 1 alternate by row in the first 16 bytes, planes 2 and 3 in the next: plane 3 of
  // row 2 is byte 16 + 4 + 1 = 21.
  std::vector<uint8_t> t(bpp == 2 ? 16 : 32, 0);
  for (int r = 0; r < 8; r++)
    for (int x = 0; x < 8; x++)
      for (int p = 0; p < bpp; p++)
        if (rows[r][x] >> p & 1) t[(p >> 1) * 16 + 2 * r + (p & 1)] |= (uint8_t)(0x80 >> x);
  return t;
}

void PutGlyphAt(tqecart::TqeCart &cart, uint32_t top, uint32_t bottom, const uint8_t g[16][8], int bpp) {
  cart.Put(top, Planar((const uint8_t(*)[8])g, bpp));
  cart.Put(bottom, Planar((const uint8_t(*)[8])(g + 8), bpp));
}

}  // namespace

void PutGlyphs(tqecart::TqeCart &cart) {
  // The small font (four bits).
  static const struct {
    char c;
    uint32_t top, bottom;
  } kSmall[] = {{'A', 0x37920, 0x37900}, {'C', 0x379A0, 0x37980}, {'E', 0x37A20, 0x37A00}, {'S', 0x200626, 0x200666},
                {'a', 0x200646, 0x200686}, {'o', 0x200946, 0x37D40}, {'e', 0x200846, 0x200886},
                {'N', 0x37C20, 0x37C00}, {'O', 0x200446, 0x200486}, {'R', 0x37C60, 0x37CC0}};
  uint8_t g[16][8];
  for (const auto &s : kSmall) {
    Glyph(s.c, 4, g);
    PutGlyphAt(cart, s.top, s.bottom, g, 4);
  }
  // The white menu font (two bits): every letter of its set.
  static const struct {
    char c;
    uint32_t top, bottom;
  } kWhite[] = {{'1', 0x23DC90, 0x23DC20}, {'2', 0x23DB10, 0x23DD50}, {'B', 0x23D9D0, 0x23DAE0},
                {'E', 0x23DB70, 0x23DBF0}, {'G', 0x23DB60, 0x23DBE0}, {'H', 0x23D9E0, 0x23DA90},
                {'I', 0x23DC30, 0x23DC20}, {'L', 0x23DB50, 0x23DBD0}, {'M', 0x23DB30, 0x23DBB0},
                {'N', 0x23DA50, 0x23DAF0}, {'P', 0x23D9D0, 0x23DA60}, {'R', 0x23D9D0, 0x23DAC0},
                {'S', 0x23D9F0, 0x23DA80}, {'T', 0x23DA10, 0x23DAA0}, {'U', 0x23D9E0, 0x23DA70},
                {'Y', 0x23DCB0, 0x23DD40}, {'A', 0x23DA20, 0x23DAB0}, {'O', 0x23DA40, 0x23DA70}};
  for (const auto &w : kWhite) {
    Glyph(w.c, 3, g);
    PutGlyphAt(cart, w.top, w.bottom, g, 2);
  }
  // The blue title font: the strips of A, E and O on a box of value 10.
  static const struct {
    char c;
    int first, width;
    uint32_t top[4], bottom[4];
  } kBlue[] = {
      {'A', 6, 11, {0x236A20, 0x236A40, 0x22F0C9, 0x2045A6}, {0x236D20, 0x203CC6, 0x22F349, 0x204826}},
      {'E', 0, 10, {0x204C46, 0x203B06, 0x204526, 0x236B60}, {0x205506, 0x203DC6, 0x205A66, 0x236E40}},
      {'O', 3, 12, {0x234A00, 0x204B06, 0x236BC0, 0x236BE0}, {0x2303C0, 0x204D86, 0x236EA0, 0x236EC0}},
  };
  for (const auto &b : kBlue) {
    // Four tiles wide. Each source row is doubled over 14 lines and its five pixels stretched to
    // width; the furthest column, 6 + 1 + 10 = 17 for A, stays inside the strip.
    uint8_t strip[16][32];
    memset(strip, 10, sizeof(strip));
    const uint8_t *rows = Rows(b.c);
    for (int y = 1; y < 15; y++)
      for (int x = 0; x < b.width; x++)
        if (rows[(y - 1) / 2] >> (4 - x * 5 / b.width) & 1) strip[y][b.first + 1 + x] = y < 5 ? 3 : y < 10 ? 4 : 7;
    for (int t = 0; t < 4; t++) {
      uint8_t tile[8][8];
      for (int half = 0; half < 2; half++) {
        for (int r = 0; r < 8; r++)
          for (int x = 0; x < 8; x++) tile[r][x] = strip[8 * half + r][8 * t + x];
        cart.Put(half ? b.bottom[t] : b.top[t], Planar(tile, 4));
      }
    }
  }
}

void Blank(Ppu *ppu) {
  memset(&ppu->regs, 0, sizeof(ppu->regs));
  memset(ppu->vram, 0, sizeof(ppu->vram));
  memset(ppu->high_oam, 0, sizeof(ppu->high_oam));
  for (int i = 0; i < 128; i++) {
    // Y is the high byte: 0xE0 = 224 puts the sprite below a 224-line picture.
    ppu->oam[2 * i] = 0xE000;
    ppu->oam[2 * i + 1] = 0;
  }
  // A fixed formula gives varied colours: entry 1 is red 16, green 18, blue 20. Entry 0 stays
  // black.
  for (int i = 0; i < 256; i++)
    ppu->cgram[i] = (uint16_t)(i ? ((i * 7 + 9) & 31) | ((i * 13 + 5) & 31) << 5 | ((i * 3 + 17) & 31) << 10 : 0);
  PpuRegs &r = ppu->regs;
  // Full brightness, mode 1, maps at words 0x3000, 0x3800 and 0x4000, BG3 tiles at 0x5000, sprite
  // tiles at 0x6000. Scenes write to such places by number, so a change here must be carried
  // through them.
  r.inidisp = 0x0F;
  r.bgmode = 1;
  r.bgsc[0] = 0x30;
  r.bgsc[1] = 0x38;
  r.bgsc[2] = 0x40;
  r.bg12nba = 0x00;
  r.bg34nba = 0x05;
  r.obsel = 3;
  r.tm = 0x17;
}

void SetMap(Ppu *ppu, uint32_t base, int row, int col, uint16_t word) {
  ppu->vram[(base + 32 * row + col) & 0x7FFF] = word;
}

// The high table packs two bits a sprite, x bit 8 and the size: sprite 5 has bits 2 and 3 of byte
// 1. The old bits are cleared first. x = -8 becomes 0xF8 with bit 8 set.
void SetSprite(Ppu *ppu, int i, int x, int y, uint16_t word, bool large) {
  ppu->oam[2 * i] = (uint16_t)((y & 0xFF) << 8 | (x & 0xFF));
  ppu->oam[2 * i + 1] = word;
  const int shift = 2 * (i & 3);
  ppu->high_oam[i >> 2] =
      (uint8_t)((ppu->high_oam[i >> 2] & ~(3 << shift)) | ((large ? 2 : 0) | (x >> 8 & 1)) << shift);
}

// The words depend on seed and index alone, so a scene is the same on each run. Addresses wrap at
// 32K words.
void FillTiles(Ppu *ppu, uint32_t first_word, uint32_t words, uint16_t seed) {
  for (uint32_t i = 0; i < words; i++) ppu->vram[(first_word + i) & 0x7FFF] = (uint16_t)(seed * 0x9E37u + i * 0x3B1u);
}

namespace {
// Each cell is row, column, left tile, right tile; 0x2000 is the priority bit of a map word.
void Pairs(Ppu *ppu, uint32_t base, const std::vector<std::vector<int>> &cells) {
  for (const auto &c : cells) {
    SetMap(ppu, base, c[0], c[1], (uint16_t)(0x2000 | c[2]));
    SetMap(ppu, base, c[0], c[1] + 1, (uint16_t)(0x2000 | c[3]));
  }
}
}  // namespace

void TitleMenu(Ppu *ppu) {
  Blank(ppu);
  ppu->regs.tm = 0x04;
  for (int r = 0; r < 28; r++)
    for (int c = 0; c < 32; c++) SetMap(ppu, kBg3Map, r, c, 0x2000 | 0x0F0);
  for (int k = 0; k < 18; k++) {
    SetMap(ppu, kBg3Map, 16, 8 + k, (uint16_t)(0x2000 | (0x102 + k % 4)));
    SetMap(ppu, kBg3Map, 17, 8 + k, (uint16_t)(0x2000 | (0x112 + k % 4)));
  }
  Pairs(ppu, kBg3Map, {{18, 11, 0x115, 0x116}, {20, 11, 0x117, 0x119}, {22, 11, 0x116, 0x117}});
  FillTiles(ppu, 0x5000 + 8 * 0x0F0, 8, 0);
  // Tile 0x0F0 fills the map behind the menu, so its eight words are cleared to make it
  // transparent.
  memset(ppu->vram + 0x5000 + 8 * 0x0F0, 0, 16);
  FillTiles(ppu, 0x5000 + 8 * 0x100, 8 * 0x20, 1);
}

void FileMenu(Ppu *ppu) {
  Blank(ppu);
  Pairs(ppu, kBg1Map, {{10, 12, 0x13A, 0x13B}, {13, 12, 0x148, 0x149}, {16, 12, 0x156, 0x157}});
  // A four-bit tile is 16 words, so this fills tiles 0x130 to 0x15F, which take in the pairs
  // above.
  FillTiles(ppu, 16 * 0x130, 16 * 0x30, 2);
}

void BattleRules(Ppu *ppu) {
  Blank(ppu);
  Pairs(ppu, kBg1Map, {{2, 6, 0x104, 0x105}, {6, 8, 0x134, 0x135}, {18, 8, 0x169, 0x16A}, {18, 22, 0x156, 0x1D4}});
  FillTiles(ppu, 16 * 0x100, 16 * 0x100, 3);
}

void InBattle(Ppu *ppu) {
  Blank(ppu);
  Pairs(ppu, kBg3Map, {{0, 3, 0xD, 0xE}, {0, 21, 0x43, 0x40}});
  // The tile for the row below is 0x10 further on: 0x0D has 0x1D under it, 0x43 has 0x53.
  SetMap(ppu, kBg3Map, 1, 3, 0x2000 | 0x1D);
  SetMap(ppu, kBg3Map, 1, 21, 0x2000 | 0x53);
  Pairs(ppu, kBg1Map, {{10, 12, 0x13A, 0x13B}});
  FillTiles(ppu, 0x5000, 8 * 0x60, 4);
}

void PasswordScreen(Ppu *ppu) {
  Blank(ppu);
  Pairs(ppu, kBg2Map, {{3, 8, 0x50, 0x51}});
}

namespace {
// A 16 by 16 sprite covers two tile columns and two rows, so numbers step by 2 and jump at the end
// of a row. Banner 0 runs 0x80 to 0x8E, then 0xA0; banner 1 runs 0xA2 to 0xAE, then 0xC0 and 0xC2.
uint16_t BannerWord(int banner, int k) {
  const int tile = banner ? 0xA2 : 0x80, palette = banner ? 1 : 0, i = (tile >> 1) & 7;
  return (uint16_t)(((tile & 0xF0) + ((i + k) & ~7) * 4 + ((i + k) & 7) * 2) | palette << 9 | 0x2000);
}
}  // namespace

void SpriteBanner(Ppu *ppu, int banner) {
  Blank(ppu);
  for (int k = 0; k < 9; k++) SetSprite(ppu, k, 0x38 + 0x10 * k, 0x13, BannerWord(banner, k), true);
  FillTiles(ppu, 0x6000 + 16 * 0x80, 16 * 0x80, 5);
}

void DefeatScreen(Ppu *ppu) {
  Blank(ppu);
  ppu->regs.bgmode = 7;
  // Each strip is x, y, columns, rows and first tile, 22 sprites in all; a sprite row down adds
  // 0x20 to the tile.
  static const int kStrips[4][5] = {
      {0x3E, 0x17, 4, 2, 0x00}, {0x86, 0x17, 4, 2, 0x08}, {0x62, 0x9F, 4, 1, 0x40}, {0x62, 0xB7, 2, 1, 0x48}};
  int i = 0;
  for (const auto &s : kStrips)
    for (int r = 0; r < s[3]; r++)
      for (int k = 0; k < s[2]; k++)
        SetSprite(ppu, i++, s[0] + 16 * k, s[1] + 16 * r, (uint16_t)((s[4] + 2 * k + 0x20 * r) | 0x2400), true);
  FillTiles(ppu, 0x6000, 16 * 0x80, 6);
}

namespace {
// The framed title rows of endings 0 and 1.
const uint16_t kTitles[2][20] = {
    {0xCD, 0xCD, 0xCD, 0x1ED, 0x1EE, 0x1ED, 0x107, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD, 0xCD,
     0xCD, 0xCD, 0xCD},
    {0xCD, 0xCD, 0x1FC, 0x1FD, 0x1E9, 0x1EF, 0x1EF, 0x1EA, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD,
     0xCD, 0xCD, 0xCD}};

void EndingTitle(Ppu *ppu, uint32_t at, int ending) {
  // Two border tiles stand on each side of the twenty title tiles. Only the lowest bit of ending
  // counts, so 2 shows the title of 0.
  for (int i = 0; i < 24; i++)
    ppu->vram[at + i] = (uint16_t)(0x2000 | (i < 2 || i >= 22 ? 0xCD : kTitles[ending & 1][i - 2]));
  FillTiles(ppu, 0, 0x3000, 7);
}
}  // namespace

void Certificate(Ppu *ppu, int ending) {
  Blank(ppu);
  // Word 0x3144 is row 10, column 4 of the map at 0x3000 (0x144 = 10 * 32 + 4).
  ppu->vram[0x3144] = 0x2107;
  ppu->vram[0x3145] = 0x2108;
  EndingTitle(ppu, 0x3264, ending);
}

void TipsPage(Ppu *ppu, int ending) {
  Blank(ppu);
  ppu->vram[0x30AE] = 0x21E8;
  ppu->vram[0x32C6] = 0x21E9;
  EndingTitle(ppu, 0x3104, ending);
}

void StageSelect(Ppu *ppu, int arena) {
  static const uint16_t kDigits[13] = {0xCA, 0xCC, 0xCE, 0xE0, 0xE2, 0xE4, 0xE6, 0xE8, 0xEA, 0xEC, 0xEE, 0x100, 0x102};
  Blank(ppu);
  for (int i = 0; i < 3; i++) SetSprite(ppu, i, 0x5A + 0x10 * i, 0xAB, (uint16_t)(0x24C4 + 2 * i), true);
  // arena counts from 1 to 13; 0 shows no number.
  if (arena) SetSprite(ppu, 3, 0x8A, 0xAB, (uint16_t)(0x2000 | kDigits[arena - 1]), true);
  // The sprite font: capitals at tiles 2 + 2n, small letters at 54 + 2n.
  for (int n = 0; n < 26; n++)
    for (int big = 0; big < 2; big++) {
      uint8_t g[16][8];
      Glyph((char)('A' + n), 4, g);
      // Both sets use the capital's shape. The lower half is the next tile, not 16 further: A is
      // tiles 2 and 3, B 4 and 5.
      const uint32_t tile = big ? 2 + 2 * n : 54 + 2 * n;
      for (int half = 0; half < 2; half++)
        for (int r = 0; r < 8; r++) {
          uint16_t p01 = 0, p23 = 0;
          for (int x = 0; x < 8; x++) {
            const uint8_t v = g[8 * half + r][x];
            p01 |= (uint16_t)(((v & 1) << (7 - x)) | ((v >> 1 & 1) << (15 - x)));
            p23 |= (uint16_t)(((v >> 2 & 1) << (7 - x)) | ((v >> 3 & 1) << (15 - x)));
          }
          ppu->vram[0x6000 + 16 * (tile + half) + r] = p01;
          ppu->vram[0x6000 + 16 * (tile + half) + 8 + r] = p23;
        }
    }
}

void SetInPlay(uint8_t *wram, bool in_play) {
  wram[0x1031] = in_play ? 0x20 : 0x02;
  wram[0x1D1A] = 0;
  for (uint32_t a = 0x17FA; a <= 0x17FE; a++) wram[a] = 0x80;
  // This must follow the loop, which sets $17FA to 0x80 along with its neighbours.
  wram[0x17FA] = in_play ? 0x00 : 0x80;
  wram[0x0AEE] = 0;
}

void PlantScene(tqecart::TqeCart &cart, const Ppu &scene) {
  std::vector<uint8_t> vram(0x10000), oam(544), cgram(512);
  memcpy(vram.data(), scene.vram, vram.size());
  memcpy(oam.data(), scene.oam, 512);
  memcpy(oam.data() + 512, scene.high_oam, 32);
  memcpy(cgram.data(), scene.cgram, cgram.size());
  cart.Put(0xF00000, vram).Put(0xEF0000, oam).Put(0xEF1000, cgram);
  std::vector<uint8_t> code;
  // sta needs an 8-bit accumulator and stx 16-bit index registers: the operand sizes are fixed in
  // the bytes, and the routine sets no widths itself.
  auto sta = [&](uint16_t reg, uint8_t value) {
    code.insert(code.end(), {0xA9, value, 0x8D, (uint8_t)reg, (uint8_t)(reg >> 8)});
  };
  auto stx = [&](uint16_t reg, uint16_t value) {
    code.insert(code.end(), {0xA2, (uint8_t)value, (uint8_t)(value >> 8), 0x8E, (uint8_t)reg, (uint8_t)(reg >> 8)});
  };
  auto dma = [&](uint8_t mode, uint8_t port, uint8_t bank, uint16_t source, uint16_t size) {
    sta(0x4300, mode), sta(0x4301, port), stx(0x4302, source), sta(0x4304, bank), stx(0x4305, size);
    sta(0x420B, 1);
  };
  // Forced blank lets the DMAs write VRAM, palette and sprites; r.inidisp goes last to restore the
  // scene's display state.
  sta(0x2100, 0x80);
  // 0x80 in $2115 steps the address after the high byte, and a DMA size of 0 means 65536 bytes.
  sta(0x2115, 0x80), stx(0x2116, 0), dma(1, 0x18, 0xF0, 0x0000, 0x0000);
  sta(0x2121, 0), dma(0, 0x22, 0xEF, 0x1000, 512);
  sta(0x2102, 0), sta(0x2103, 0), dma(0, 0x04, 0xEF, 0x0000, 544);
  const PpuRegs &r = scene.regs;
  sta(0x2101, r.obsel), sta(0x2105, r.bgmode);
  for (int i = 0; i < 4; i++) sta((uint16_t)(0x2107 + i), r.bgsc[i]);
  sta(0x210B, r.bg12nba), sta(0x210C, r.bg34nba), sta(0x2123, r.w12sel), sta(0x2124, r.w34sel);
  sta(0x212C, r.tm), sta(0x212E, r.tmw), sta(0x2100, r.inidisp);
  // RTL ends the routine, 193 bytes in all; it must stay within the 0x100 bytes before
  // kPlantFrame.
  code.push_back(0x6B);
  cart.Put(tqecart::kPlantInit, code);
}

void PutStage(tqecart::TqeCart &cart, int stage, const std::vector<Gate> &gates) {
  // Each stage has its own places: directory C6:4000 + 0x40u, records
  // C6:5000 + 0x100u, placement scripts C7:1000 + 0x100u, spot scripts
  // C6:8000 + 0x100u, destinations C7:4000 + 0x100u (u the stage's low 5 bits).
  const uint16_t u = (uint16_t)(stage & 0x1F), dir = (uint16_t)(0x4000 + 0x40 * u);
  // Three bytes a stage, starting with stage 1. u keeps five bits, so stages 32 apart would share
  // their places.
  cart.Put(0x60000 + 3 * (uint32_t)(stage - 1), {(uint8_t)dir, (uint8_t)(dir >> 8), 0xC6});
  std::vector<uint8_t> directory;
  for (size_t k = 0; k < gates.size(); k++) {
    const Gate &g = gates[k];
    // A gate has 0x20 bytes in each area, so 8 gates fit before the next stage's block: the second
    // gate of stage 2 is at 0x220.
    const uint16_t o = (uint16_t)(0x100 * u + 0x20 * k);
    const uint16_t record = (uint16_t)(0x5000 + o), a = (uint16_t)(0x1000 + o), b = (uint16_t)(0x8000 + o),
                   d = (uint16_t)(0x4000 + o);
    directory.insert(directory.end(), {(uint8_t)record, (uint8_t)(record >> 8), 0xC6});
    cart.Put(0xC60000 + record, {0x0D, (uint8_t)a, (uint8_t)(a >> 8), 0xC7, 0x0B, (uint8_t)d, (uint8_t)(d >> 8), 0xC7,
                                 0x0C, (uint8_t)b, (uint8_t)(b >> 8), 0xC6, 0x00});
    // A condition that holds skips two filler bytes to the placement.
    cart.Put(0xC70000 + a, {0x5B, 0x00, 0x01, 0x47, 0x02, 0xFF, 0xFF, 0x11, 0x99, g.x, g.y, 0x00});
    cart.Put(0xC60000 + b, {0x12, g.x, g.y, 0x00});
    // A bonus puts one more pair before the stage: bonus 2 gives 0x05, 0x08.
    if (g.bonus)
      cart.Put(0xC70000 + d, {0x06, 0x01, 0x05, (uint8_t)(6 + g.bonus), 0x0F, g.stage});
    else
      cart.Put(0xC70000 + d, {0x06, 0x01, 0x0F, g.stage});
  }
  // A null pointer closes the directory, also for an empty list.
  directory.insert(directory.end(), {0, 0, 0});
  cart.Put(0xC60000 + dir, directory);
}

void ShowGates(uint8_t *wram, Ppu *ppu, int stage, const std::vector<Gate> &gates, int scroll_x, int scroll_y) {
  auto set16 = [&](uint32_t a, uint16_t v) {
    wram[a] = (uint8_t)v;
    wram[a + 1] = (uint8_t)(v >> 8);
  };
  wram[0x1031] = wram[0x102F] = (uint8_t)stage;
  wram[0x1D1A] = wram[0x1D1E] = wram[0x1D1D] = 0;
  wram[0x0AEE] = 1;
  set16(0x1D3B, (uint16_t)scroll_x);
  set16(0x1D3D, (uint16_t)scroll_y);
  for (size_t k = 0; k < gates.size(); k++) {
    const int i = 2 * (int)k;
    // Gates are placed in 16-pixel cells: x 10 with a scroll of 100 comes to 60 on the screen.
    const int sx = 16 * gates[k].x - scroll_x, sy = 16 * gates[k].y - scroll_y;
    wram[0x03D7 + i] = 0x38;
    wram[0x04A0 + i] = 0x26;
    wram[0x04FF + i] = 6;
    set16(0x055F + i, (uint16_t)(sx - 8));
    set16(0x05BF + i, (uint16_t)(sy + 8));
    wram[0x049F + i] = 1;
    wram[0x06DF + i] = 3;
    SetSprite(ppu, 20 + (int)k, sx, sy - 16, (uint16_t)(0x2000 | 3 << 9 | 0x40), true);
  }
}

}  // namespace tqescene
