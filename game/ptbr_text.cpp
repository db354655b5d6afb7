/*
 * Turns a UTF-8 string into an indexed-colour image and puts such images into video memory as
 * planar tiles. render_text gets one glyph cell per character, lays the cells side by side on the
 * shared s_canvas, then centres or squeezes that line into the run and maps its values to final
 * colours. Glyphs are cut from the loaded ROM, with gaps patched from other letters or filled from
 * tables; without g_rom, render_authored draws the whole text from 5 by 7 tables. The static
 * buffers and the blue glyph cache are shared by successive calls, so two calls must not overlap.
 */
#include "game/ptbr_text.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "game/ptbr_mod.h"
#include "runtime/common_cpu_infra.h"
#include "snes/ppu.h"

// Rows run from top to bottom: in 'A', 0x0E sets the three middle columns and 0x11 the two outer
// ones.
const uint8_t kMenuLetters[26][7] = {
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x07, 0x02, 0x02, 0x02, 0x12, 0x12, 0x0C},
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11},
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},
};
const uint8_t kMenuDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x10, 0x1E, 0x01, 0x01, 0x1E},
    {0x0E, 0x10, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x0E},
};

namespace {

struct Punct {
  char c;
  uint8_t rows[7];
};
constexpr Punct kPunct[] = {
    {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
    {'!', {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04}},
    {'%', {0x19, 0x19, 0x02, 0x04, 0x08, 0x13, 0x13}},
    {'>', {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}},
};

// Small font: character, top tile, bottom tile (image offsets, four bits).
struct SmallGlyph {
  char c;
  uint32_t top, bottom;
};
// Digits are not listed, so native_small draws them through render_authored.
constexpr SmallGlyph kNativeSmall[] = {
    {'A', 0x37920, 0x37900}, {'B', 0x37960, 0x37940}, {'C', 0x379A0, 0x37980}, {'D', 0x379E0, 0x37940},
    {'E', 0x37A20, 0x37A00}, {'F', 0x37A60, 0x37A40}, {'G', 0x37AA0, 0x37A80}, {'H', 0x37AE0, 0x37AC0},
    {'I', 0x200146, 0x200186}, {'J', 0x37B20, 0x37B00}, {'K', 0x37B60, 0x37B40}, {'L', 0x37BA0, 0x37A00},
    {'M', 0x37BE0, 0x37BC0}, {'N', 0x37C20, 0x37C00}, {'O', 0x200446, 0x200486}, {'P', 0x37C60, 0x37C40},
    {'Q', 0x37CA0, 0x37C80}, {'R', 0x37C60, 0x37CC0}, {'S', 0x200626, 0x200666}, {'T', 0x37D20, 0x37D00},
    {'U', 0x37D60, 0x37D40}, {'V', 0x37DA0, 0x37D80}, {'W', 0x37DE0, 0x37DC0}, {'X', 0x37E20, 0x37E00},
    {'Y', 0x37E20, 0x37D00}, {'Z', 0x2005C6, 0x200606}, {'a', 0x200646, 0x200686}, {'b', 0x2006C6, 0x200706},
    {'c', 0x200746, 0x200786}, {'d', 0x2007C6, 0x200806}, {'e', 0x200846, 0x200886}, {'f', 0x2008A6, 0x200186},
    {'g', 0x200926, 0x200966}, {'h', 0x2006C6, 0x37AC0}, {'i', 0x200A26, 0x37D00}, {'j', 0x200AA6, 0x200AE6},
    {'k', 0x200B26, 0x200B66}, {'l', 0x200BA6, 0x37D00}, {'m', 0x200C26, 0x200C66}, {'n', 0x2008C6, 0x37AC0},
    {'o', 0x200946, 0x37D40}, {'p', 0x2008C6, 0x200A06}, {'q', 0x200926, 0x200A86}, {'r', 0x200AC6, 0x37A40},
    {'s', 0x200B46, 0x200B86}, {'t', 0x200BC6, 0x200C06}, {'u', 0x200C46, 0x200806}, {'v', 0x200CA6, 0x200CE6},
    {'w', 0x200D26, 0x200D66}, {'x', 0x200DA6, 0x200DE6}, {'y', 0x200C46, 0x200966}, {'z', 0x200EA6, 0x200EE6},
    {'!', 0x37BA0, 0x201066}, {'?', 0x200CC6, 0x200D06}, {'-', 0x200FC6, 0x4057},
};

// White menu font (two bits), reached by character - '1'.
constexpr SmallGlyph kNativeWhite[] = {
    {'A', 0x23DA20, 0x23DAB0}, {'1', 0x23DC90, 0x23DC20}, {'2', 0x23DB10, 0x23DD50}, {'B', 0x23D9D0, 0x23DAE0},
    {'E', 0x23DB70, 0x23DBF0}, {'G', 0x23DB60, 0x23DBE0}, {'H', 0x23D9E0, 0x23DA90}, {'I', 0x23DC30, 0x23DC20},
    {'L', 0x23DB50, 0x23DBD0}, {'M', 0x23DB30, 0x23DBB0}, {'N', 0x23DA50, 0x23DAF0}, {'O', 0x23DA40, 0x23DA70},
    {'P', 0x23D9D0, 0x23DA60}, {'R', 0x23D9D0, 0x23DAC0}, {'S', 0x23D9F0, 0x23DA80}, {'T', 0x23DA10, 0x23DAA0},
    {'U', 0x23D9E0, 0x23DA70}, {'Y', 0x23DCB0, 0x23DD40},
};
constexpr uint8_t kWhiteDigits[3][10] = {
    {0x1E, 0x33, 0x03, 0x03, 0x0E, 0x03, 0x03, 0x03, 0x33, 0x1E},
    {0x06, 0x0E, 0x0E, 0x1E, 0x36, 0x36, 0x3F, 0x06, 0x06, 0x06},
    {0x3F, 0x30, 0x30, 0x30, 0x3E, 0x03, 0x03, 0x03, 0x33, 0x1E},
};

// Blue title font: a strip four tiles wide, 16 rows, four bits.
struct BlueGlyph {
  char c;
  // BuildBlue reads width + 4 columns from column first of the 32-column strip, so first + width +
  // 3 must stay below 32; for 'W' that is 7 + 19 + 3 = 29.
  uint8_t first, width;
  uint32_t top[4], bottom[4];
};
constexpr BlueGlyph kNativeBlue[] = {
    {'?', 4, 11, {0x205206, 0x205226, 0x205246, 0x203B26}, {0x203DC6, 0x205526, 0x205546, 0x203DE6}},
    {'A', 6, 11, {0x236A20, 0x236A40, 0x22F0C9, 0x2045A6}, {0x236D20, 0x203CC6, 0x22F349, 0x204826}},
    {'B', 2, 10, {0x204626, 0x236A20, 0x236A40, 0x22F0C9}, {0x205266, 0x236D20, 0x203CC6, 0x22F349}},
    {'C', 5, 11, {0x2361A0, 0x2361C0, 0x2361E0, 0x236200}, {0x236520, 0x236540, 0x236560, 0x236580}},
    {'D', 1, 10, {0x236BC0, 0x236BE0, 0x204C06, 0x204C26}, {0x236EA0, 0x236EC0, 0x204EA6, 0x204EC6}},
    {'E', 0, 10, {0x204C46, 0x203B06, 0x204526, 0x236B60}, {0x205506, 0x203DC6, 0x205A66, 0x236E40}},
    {'F', 2, 10, {0x204626, 0x204646, 0x204666, 0x204686}, {0x204886, 0x2048A6, 0x2048C6, 0x2048E6}},
    {'G', 0, 11, {0x2057C6, 0x2057E6, 0x205806, 0x205826}, {0x205AE6, 0x205B06, 0x205B26, 0x205B46}},
    {'H', 2, 11, {0x2361E0, 0x236200, 0x236220, 0x234940}, {0x236560, 0x236580, 0x2365A0, 0x234C00}},
    {'I', 7, 3, {0x204646, 0x204666, 0x204686, 0x2046A6}, {0x2048A6, 0x2048C6, 0x2048E6, 0x204906}},
    {'L', 4, 10, {0x20BD89, 0x2051E6, 0x204C46, 0x203B06}, {0x236DC0, 0x2054E6, 0x205506, 0x203DC6}},
    {'M', 3, 14, {0x204526, 0x236B60, 0x234A00, 0x204B06}, {0x205A66, 0x236E40, 0x2303C0, 0x204D86}},
    {'N', 1, 11, {0x230C20, 0x204B46, 0x230C60, 0x230C80}, {0x204DA6, 0x204DC6, 0x230E40, 0x230E60}},
    {'O', 3, 12, {0x234A00, 0x204B06, 0x236BC0, 0x236BE0}, {0x2303C0, 0x204D86, 0x236EA0, 0x236EC0}},
    {'P', 7, 10, {0x23B4C0, 0x2336A0, 0x23B500, 0x2044E6}, {0x23B7C0, 0x233920, 0x23B800, 0x204766}},
    {'R', 4, 10, {0x234940, 0x204C86, 0x236280, 0x21F3B2}, {0x234C00, 0x204F26, 0x236600, 0x236620}},
    {'S', 0, 11, {0x230B80, 0x230BA0, 0x2071C6, 0x2071E6}, {0x230D80, 0x230DA0, 0x207486, 0x230DE0}},
    {'T', 2, 11, {0x22F0C9, 0x2045A6, 0x205746, 0x20BD89}, {0x22F349, 0x204826, 0x205A66, 0x236DC0}},
    {'U', 3, 12, {0x2071E6, 0x230C00, 0x230C20, 0x204B46}, {0x230DE0, 0x204D86, 0x204DA6, 0x204DC6}},
    {'W', 7, 19, {0x2050A6, 0x2050C6, 0x2050E6, 0x205106}, {0x205366, 0x205386, 0x2053A6, 0x2053C6}},
    {'Y', 2, 11, {0x23B4A0, 0x23B4C0, 0x2336A0, 0x23B500}, {0x23B7A0, 0x23B7C0, 0x233920, 0x23B800}},
};
// Body colour of each drawn row. BuildBlue tests kBlueDrawn only for '.', so changing a digit in
// the drawings changes no colour.
constexpr uint8_t kBlueRowColours[14] = {3, 3, 7, 7, 4, 4, 11, 11, 4, 4, 7, 7, 3, 3};
// J, Q and V, which the strip lacks: 14 rows of 13 columns.
constexpr const char *kBlueDrawn[3][14] = {
    {"...333333333.", "...333333333.", "...777777777.", ".........777.", ".........444.", ".........444.",
     ".........BBB.", ".........BBB.", "..444....444.", "..444....444.", "..7777777777.", "...77777777..",
     "...33333333..", "............."},
    {"...33333333..", "...33333333..", "...77777777..", ".777......777", ".444......444", ".444......444",
     ".BBB......BBB", ".BBB......BBB", ".444......444", ".444....44444", ".777.....7777", "...7777777777",
     "...3333333333", "...33333333.3"},
    {".333......333", ".333......333", ".777......777", ".777......777", "..444....444.", "..444....444.",
     "..BBB....BBB.", "...BBB..BBB..", "...444..444..", "...444..444..", "....777777...", "....777777...",
     "....333333...", ".....3333...."},
};

// Pixel x (0-7) of row r (0-7) of the planar tile at an image offset.
uint8_t TilePixel(uint32_t offset, int bpp, int r, int x) {
  // Bit 7 is the leftmost pixel. Planes 0 and 1 are adjacent bytes, planes 2 and 3 lie sixteen
  // bytes further on: row 3 reads bytes 6, 7, 22 and 23.
  const int bit = 7 - x;
  uint8_t v = (uint8_t)(((SnesRomImageByte(offset + 2 * r) >> bit) & 1) |
                        ((SnesRomImageByte(offset + 2 * r + 1) >> bit) & 1) << 1);
  if (bpp == 4)
    v |= (uint8_t)(((SnesRomImageByte(offset + 16 + 2 * r) >> bit) & 1) << 2 |
                   ((SnesRomImageByte(offset + 17 + 2 * r) >> bit) & 1) << 3);
  return v;
}

void GlyphFromTiles(uint32_t top, uint32_t bottom, int bpp, PtbrGlyphCell cell) {
  for (int r = 0; r < 16; r++)
    for (int x = 0; x < 8; x++) cell[r][x] = TilePixel(r < 8 ? top : bottom, bpp, r & 7, x);
}

void Put(PtbrGlyphCell cell, int r, int c, uint8_t v) {
  if (r >= 0 && r < 16 && c >= 0 && c < 24) cell[r][c] = v;
}

// Accent marks at fixed cell places (fonts 0, 1 and 5), in value v; for the
// upper accents (0, 2) becomes 1 when empty.
void SmallAccent(PtbrGlyphCell cell, int accent, uint8_t v) {
  // Row and column pairs, indexed by the accent number of native_base; a row of -1 is an unused
  // slot.
  static const int8_t kMarks[5][4][2] = {
      {},
      {{14, 3}, {15, 2}, {-1, -1}, {-1, -1}},
      {{0, 3}, {0, 5}, {1, 2}, {1, 4}},
      {{0, 3}, {1, 2}, {-1, -1}, {-1, -1}},
      {{0, 3}, {1, 2}, {1, 4}, {-1, -1}},
  };
  if (accent < 1 || accent > 4) return;
  for (const auto &m : kMarks[accent])
    if (m[0] >= 0) Put(cell, m[0], m[1], v);
  if (accent >= 2 && !cell[0][2]) cell[0][2] = 1;
}

const SmallGlyph *FindGlyph(const SmallGlyph *table, size_t n, int c) {
  for (size_t i = 0; i < n; i++)
    if (table[i].c == c) return &table[i];
  return nullptr;
}

// The 5 by 7 rows of a built-in glyph, or null.
const uint8_t *AuthoredRows(int c) {
  if (c >= 'A' && c <= 'Z') return kMenuLetters[c - 'A'];
  if (c >= '0' && c <= '9') return kMenuDigits[c - '0'];
  for (const Punct &p : kPunct)
    if (p.c == c) return p.rows;
  return nullptr;
}

// Encodes one character back to UTF-8 (a 0xC3 pair from 0xC0 on).
void EncodeChar(int c, char *out) {
  if (c >= 0xC0) {
    out[0] = (char)0xC3;
    // Clears bit 6 to make the continuation byte: 0xE7 becomes 0xA7, and PtbrNextChar sets the bit
    // again.
    out[1] = (char)(c & 0xBF);
    out[2] = 0;
  } else {
    out[0] = (char)c;
    out[1] = 0;
  }
}

// ---- white menu font (font 1)
int WhiteGlyph(int c, PtbrGlyphCell cell) {
  memset(cell, 0, sizeof(PtbrGlyphCell));
  int accent = 0;
  const int base = native_base(c, &accent);
  if (base == ' ') return 8;
  int rom = base;
  // Letters missing from kNativeWhite borrow a similar one, which the switch below then edits: 0
  // cuts strokes away, 2 adds body. 'F', for example, is 'E' without its foot in rows 12 to 15.
  if (base == 'C' || base == 'D' || base == 'Q') rom = 'O';
  if (base == 'F') rom = 'E';
  if (base == 'J') rom = 'U';
  const int index = rom - '1';
  const SmallGlyph *g = index >= 0 && index <= 40 ? FindGlyph(kNativeWhite, std::size(kNativeWhite), rom) : nullptr;
  if (g) {
    GlyphFromTiles(g->top, g->bottom, 2, cell);
    auto fill = [&](int r0, int r1, int c0, int c1, uint8_t v) {
      for (int r = r0; r <= r1; r++)
        for (int x = c0; x <= c1; x++) cell[r][x] = v;
    };
    switch (base) {
      case 'T': fill(6, 14, 7, 7, 0); break;
      case 'C': fill(6, 10, 4, 7, 0); break;
      case 'J': fill(3, 10, 0, 3, 0); break;
      case 'D': fill(4, 13, 0, 1, 2); break;
      case 'F': fill(12, 15, 3, 7, 0); break;
      case 'Q':
        cell[12][5] = cell[13][6] = cell[14][7] = 2;
        break;
      default: break;
    }
  } else if (base >= '3' && base <= '5') {
    const uint8_t *rows = kWhiteDigits[base - '3'];
    // The first pass puts outline value 1 around each set bit, the second puts body value 2 on
    // top. In a single pass a later bit's outline would overwrite body pixels already set.
    for (int pass = 0; pass < 2; pass++)
      for (int i = 0; i < 10; i++)
        for (int b = 0; b < 6; b++) {
          if (!(rows[i] >> (5 - b) & 1)) continue;
          const int r = 4 + i, x = 1 + b;
          if (pass == 1) {
            cell[r][x] = 2;
            continue;
          }
          for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) Put(cell, r + dy, x + dx, 1);
        }
  } else {
    // Passes the base letter, not c, so that the accent is added just once, by SmallAccent below.
    // The small font's body value 4 becomes 2 and its other colours 1, the values render_text
    // expects for font 1.
    native_small(base, cell);
    for (int r = 0; r < 16; r++)
      for (int x = 0; x < 24; x++)
        if (cell[r][x]) cell[r][x] = cell[r][x] == 4 ? 2 : 1;
  }
  SmallAccent(cell, accent, 2);
  return 8;
}

// ---- blue title font (fonts 2 to 4)
PtbrGlyphCell s_blue_cache[256];
// A width of 0 means not built yet. BuildBlue returns at least 6, for the 3-wide 'I', so a built
// glyph cannot look unbuilt.
uint8_t s_blue_width[256];
const uint8_t *s_blue_rom;

// Copies the letter's columns, tells backdrop from letter, keeps the letter's colours, then adds
// outline and accent. Returns the advance, the letter's width plus 3. A character with neither
// tiles nor a drawing stays blank and advances 15.
int BuildBlue(int code, PtbrGlyphCell cell) {
  memset(cell, 0, sizeof(PtbrGlyphCell));
  int accent = 0;
  int base = native_base(code, &accent);
  if (base == ' ') return 7;
  if (base >= 'a' && base <= 'z') base -= 32;
  int w = 12;
  const BlueGlyph *g = nullptr;
  for (const BlueGlyph &b : kNativeBlue)
    if (b.c == base) g = &b;
  if (g) {
    w = g->width;
    const int n = w + 4;
    uint8_t strip[16][32] = {}, bg[16][32] = {};
    for (int r = 0; r < 16; r++)
      for (int x = 0; x < n; x++) {
        // The four tiles lie side by side: 'B' starts at 2, so its column 7 is strip column 9,
        // pixel 1 of tile 1.
        const int sx = g->first + x;
        strip[r][x] = TilePixel(r < 8 ? g->top[sx / 8] : g->bottom[sx / 8], 4, r & 7, sx % 8);
      }
    // Value 11 is both backdrop and the letter's middle shade, so colour alone cannot separate
    // them. Values 8 to 10 count as backdrop anywhere, 11 at first only on the edges of the cut.
    for (int r = 0; r < 16; r++)
      for (int x = 0; x < n; x++) {
        const uint8_t v = strip[r][x];
        if (r == 0 || r == 15 || x == 0)
          bg[r][x] = v >= 8 && v <= 11;
        else
          bg[r][x] = (v >= 8 && v <= 10) || (x == n - 1 && v == 11);
      }
    // Spreads the backdrop through touching pixels of 11; an 11 closed in by the letter is not
    // reached and stays part of it. One scan carries the fill right and down as far as it goes but
    // left and up by one pixel, hence the repeats: w + 20 is one for each of the n columns and 16
    // rows.
    for (int pass = 0; pass < w + 20; pass++)
      for (int r = 0; r < 16; r++)
        for (int x = 0; x < n; x++) {
          if (bg[r][x] || strip[r][x] != 11) continue;
          if ((x > 0 && bg[r][x - 1]) || (x + 1 < n && bg[r][x + 1]) || (r > 0 && bg[r - 1][x]) ||
              (r < 15 && bg[r + 1][x]))
            bg[r][x] = 1;
        }
    // Moves the letter one row down and one column left of its strip place, keeping cell row 0 and
    // column 0 free for the outline. Colours other than 3, 4, 7 and the letter's own 11 are
    // dropped.
    for (int x = 1; x <= std::max(w, 1); x++)
      for (int r = 0; r < 15; r++) {
        if (x + 1 >= n) continue;
        const uint8_t v = strip[r][x + 1];
        if (v == 3 || v == 4 || v == 7 || (v == 11 && !bg[r][x + 1])) cell[r + 1][x] = v;
      }
  } else if (base == 'J' || base == 'Q' || base == 'V') {
    const auto &rows = kBlueDrawn[base == 'J' ? 0 : base == 'Q' ? 1 : 2];
    for (int r = 0; r < 14; r++)
      for (int x = 0; x < 13; x++)
        if (rows[r][x] != '.') cell[r + 1][x] = kBlueRowColours[r];
  }
  // The outline is made from a snapshot. Testing cell itself would let each new 6 count as letter
  // and grow more outline.
  uint8_t kept[16][24];
  memcpy(kept, cell, sizeof(kept));
  for (int r = 0; r < 16; r++)
    for (int x = 0; x < 24; x++) {
      if (!kept[r][x]) continue;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          const int rr = r + dy, xx = x + dx;
          if (rr >= 0 && rr < 16 && xx >= 0 && xx < 24 && !cell[rr][xx]) cell[rr][xx] = 6;
        }
    }
  // Accents come after the outline so that they replace it. With w = 10 the centre is 5, and a
  // tilde lands on columns 5 and 7 of row 0 and columns 4 and 6 of row 1.
  const int c = w / 2;
  switch (accent) {
    case 1:
      Put(cell, 14, c, 7);
      Put(cell, 15, w > 1 ? c - 1 : c, 7);
      break;
    case 2:
      Put(cell, 0, c, 7), Put(cell, 0, c + 2, 7), Put(cell, 1, c - 1, 7), Put(cell, 1, c + 1, 7);
      break;
    case 3:
      Put(cell, 0, c, 7), Put(cell, 1, c - 1, 7);
      break;
    case 4:
      Put(cell, 0, c, 7), Put(cell, 1, c - 1, 7), Put(cell, 1, c + 1, 7);
      break;
    default: break;
  }
  if (accent >= 2 && w > 3 && c - 1 >= 0 && !cell[0][c - 1]) cell[0][c - 1] = 6;
  return w + 3;
}

int BlueGlyphCell(int code, PtbrGlyphCell cell) {
  // The cache belongs to one image: when g_rom changes, zeroing the widths makes each glyph be
  // built again on its next use. The caller gets a copy, so it can change its cell without harming
  // the cache.
  if (s_blue_rom != g_rom) {
    memset(s_blue_width, 0, sizeof(s_blue_width));
    s_blue_rom = g_rom;
  }
  code &= 0xFF;
  if (!s_blue_width[code]) s_blue_width[code] = (uint8_t)BuildBlue(code, s_blue_cache[code]);
  memcpy(cell, s_blue_cache[code], sizeof(PtbrGlyphCell));
  return s_blue_width[code];
}

// One line of glyph values before it is fitted to the run. Columns are already doubled for
// 32-pixel text; rows are stretched only on the way to the image.
uint8_t s_canvas[16][1024];

}  // namespace

void PtbrTextForgetGlyphs(void) {
  memset(s_blue_width, 0, sizeof(s_blue_width));
  s_blue_rom = nullptr;
}

int PtbrNextChar(const char **s) {
  // Needs *s to point at a character: at the terminator it would step past the end, so the loops
  // here test for that first.
  const uint8_t b = (uint8_t)**s;
  (*s)++;
  // A 0xC3 right before the terminator is returned as it is, so the terminator is not swallowed.
  // Bytes of other multi-byte sequences come back one at a time.
  if (b == 0xC3 && **s) {
    const uint8_t n = (uint8_t)**s;
    (*s)++;
    return n | 0xC0;
  }
  return b;
}

int PtbrCharCount(const char *text) {
  int n = 0;
  while (text && *text) {
    PtbrNextChar(&text);
    n++;
  }
  return n;
}

int native_base(int c, int *accent) {
  struct Row {
    const char *letters;
    const char *bases;
    int accent;
  };
  // letters and bases run in parallel: 0xE7 is at index 1 of the first row, so it gives 'c' with
  // accent 1.
  static const Row kRows[] = {
      {"\xC7\xE7", "Cc", 1},
      {"\xC3\xE3\xD5\xF5", "AaOo", 2},
      {"\xC1\xE1\xC9\xE9\xCD\xED\xD3\xF3\xDA\xFA", "AaEeIiOoUu", 3},
      {"\xC2\xE2\xCA\xEA\xD4\xF4", "AaEeOo", 4},
  };
  for (const Row &row : kRows)
    for (int i = 0; row.letters[i]; i++)
      if ((uint8_t)row.letters[i] == c) {
        *accent = row.accent;
        return row.bases[i];
      }
  *accent = 0;
  // An accented letter outside the table, such as 0xE0, keeps its code and so finds no glyph in
  // the fonts.
  return c;
}

int native_small(int c, PtbrGlyphCell cell) {
  memset(cell, 0, sizeof(PtbrGlyphCell));
  int accent = 0;
  const int base = native_base(c, &accent);
  if (base == ' ') return 5;
  const SmallGlyph *g = base < 0x80 ? FindGlyph(kNativeSmall, std::size(kNativeSmall), base) : nullptr;
  if (!g) {
    // Characters without tiles are drawn as a run one tile wide. Its ink of 4 matches the body
    // value of the tiles, so callers treat both kinds alike, and 7 is the advance render_authored
    // uses for font 0.
    static uint8_t image[kPtbrImageSize];
    char one[3];
    EncodeChar(c, one);
    PtbrTextRun run = {0, 0, 0, 1, 16, 0, 0, 4, 0, 0, 0, 0, 0, one};
    render_authored(image, run);
    for (int r = 0; r < 16; r++)
      for (int x = 0; x < 8; x++) cell[r][x] = image[r * kPtbrImagePitch + x];
    return 7;
  }
  GlyphFromTiles(g->top, g->bottom, 4, cell);
  SmallAccent(cell, accent, 4);
  switch (base) {
    case 'I': case 'i': case 'l': return 4;
    case 'f': case 'r': case 't': return 6;
    case 'M': case 'm': case 'W': case 'w': return 8;
    case '!': return 3;
    default: return 7;
  }
}

uint32_t render_authored(uint8_t *image, const PtbrTextRun &run) {
  memset(image, 0, kPtbrImageSize);
  const char *text = run.text;
  const int d = PtbrCharCount(text);
  if (!d) return 0;
  const int font = run.font, W = 8 * std::clamp(run.width, 0, 28);
  const int height = std::clamp(run.height, 0, kPtbrImageRows);
  int cw = font == 1 ? 8 : font == 5 ? 6 : 7;
  // These titles shrink their cells to fit: ten letters in 80 pixels get 8 each, with a 6-pixel
  // glyph.
  if (font == 2 || font == 4) cw = std::min(W / d, 11);
  int G = (font == 0 || font == 5) ? 5 : cw - 2;
  if (font == 3) cw = 18, G = 16;
  // Clips to the run's area; text that is too long is cut, also on its left where centring makes
  // left negative.
  auto set = [&](int x, int y, uint8_t v) {
    if (x >= 0 && x < W && y >= 0 && y < height) image[y * kPtbrImagePitch + x] = v;
  };
  if (font == 3 && height >= 25)
    for (int y = 24; y < height; y++)
      for (int x = 0; x < W; x++) set(x, y, 12);
  if (font == 2)
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < W; x++) set(x, y, y < 8 ? 11 : 10);
  const bool wide = font == 1 || font == 2 || font == 4;
  const int left = (font >= 2 || (font == 1 && run.ink == 3)) ? (W - d * cw) / 2 : 0;
  const int rows_total = height == 32 ? 28 : 14;
  for (int n = 0; *text; n++) {
    const int c = PtbrNextChar(&text);
    int accent = 0;
    const int base = c >= 0xC0 ? native_base(c, &accent) : c;
    const uint8_t *rows = AuthoredRows(base);
    // A character without rows still takes up its place, as n goes on counting. G below 2 must
    // stop here, since G = 1 would make the division by G - 1 one by zero.
    if (!rows || G < 2) continue;
    const int x0 = left + n * cw;
    // Room above the letter: at 16 pixels an accent squeezes the small font's letter from 14 rows
    // to 12, leaving rows 0 and 1 for the mark.
    const int margin = font == 1 ? 4 : accent ? 2 : 0;
    const int R = rows_total - margin;
    static uint8_t body[32][32];
    memset(body, 0, sizeof(body));
    for (int i = 0; i < R; i++) {
      // Nearest-row stretch: with R = 14 each source row is used twice; with R = 12 the last step
      // gives 77 / 12 = 6, still the bottom row.
      const uint8_t bits = rows[7 * i / R];
      // Wide strokes set two columns per sample, so j ends at G - 2 to keep j + 1 inside the
      // glyph.
      if (wide) {
        for (int j = 0; j <= G - 2; j++)
          if (bits >> (4 - 5 * j / (G - 1)) & 1) body[margin + i][j] = body[margin + i][j + 1] = 1;
      } else {
        for (int j = 0; j < G; j++)
          if (bits >> (4 - 5 * j / G) & 1) body[margin + i][j] = 1;
      }
    }
    // Accent marks on a 5-column grid scaled to the glyph.
    static const int8_t kMarks[5][3][2] = {
        {}, {{14, 2}, {15, 1}, {-1, -1}}, {{0, 1}, {0, 3}, {1, 2}}, {{0, 3}, {1, 2}, {-1, -1}},
        {{0, 2}, {1, 1}, {1, 3}}};
    if (accent)
      for (const auto &m : kMarks[accent])
        if (m[0] >= 0) {
          const int y = height == 32 ? 2 * m[0] : m[0];
          const int x = m[1] * G / 5;
          if (y < 32 && x < 32) body[y][x] = 1;
        }
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++) {
        if (!body[y][x]) continue;
        // Sets 1 only where the glyph itself has no pixel. Narrow fonts get just the lower right
        // shadow. Negative places are skipped, so an outline does not run into the cell to the
        // left.
        auto outline = [&](int dx, int dy) {
          const int yy = y + dy, xx = x + dx;
          if (yy >= 0 && xx >= 0 && (yy >= 32 || xx >= 32 || !body[yy][xx])) set(x0 + xx, yy, 1);
        };
        outline(1, 1);
        if (wide) outline(0, -1), outline(-1, 0), outline(1, 0);
      }
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++) {
        if (!body[y][x]) continue;
        uint8_t v = (uint8_t)run.ink;
        if (font == 4) v = y <= 6 ? 6 : 3;
        if (font == 2) v = y <= 6 ? 7 : 3;
        set(x0 + x, y, v);
      }
  }
  return 0;
}

uint32_t render_text(uint8_t *image, const PtbrTextRun &run) {
  if (!g_rom) return render_authored(image, run);
  memset(image, 0, kPtbrImageSize);
  memset(s_canvas, 0, sizeof(s_canvas));
  const int font = run.font;
  const int W = 8 * std::clamp(run.width, 0, 28);
  const int height = std::clamp(run.height, 0, kPtbrImageRows);
  const uint32_t result = (font == 3 && run.height >= 31) ? (uint32_t)run.height : (uint32_t)W;
  const int scale = run.height == 32 ? 2 : 1;
  int pen = 0;
  PtbrGlyphCell cell;
  for (const char *s = run.text ? run.text : ""; *s;) {
    const int c = PtbrNextChar(&s);
    int advance;
    if (font == 1)
      advance = WhiteGlyph(c, cell);
    else if (font >= 2 && font <= 4)
      advance = BlueGlyphCell(c, cell);
    else
      advance = native_small(c, cell);
    if (font == 1) advance = 8;
    if (font == 5) advance = 6;
    // Tested before drawing, because a cell may fill all 24 columns whatever its advance. At
    // normal size the last accepted pen is 1000.
    if (pen + 24 * scale > 1024) {
      memset(image, 0, kPtbrImageSize);
      return scale == 2 ? 48 : 24;
    }
    for (int r = 0; r < 16; r++)
      for (int j = 0; j < 24; j++) {
        const uint8_t v = cell[r][j];
        // Cells are wider than the advance and overlap, so an empty pixel must not erase what the
        // previous glyph put there.
        if (!v) continue;
        for (int k = 0; k < scale; k++) s_canvas[r][pen + scale * j + k] = v;
      }
    pen += advance * scale;
  }
  const int total = pen;
  if (!total || !W) return result;
  if (font == 2)
    for (int y = 0; y < 16 && y < height; y++) {
      static const uint8_t kBox[16] = {8, 9, 10, 10, 11, 11, 11, 11, 11, 11, 11, 10, 10, 10, 9, 9};
      memset(image + y * kPtbrImagePitch, kBox[y], W);
    }
  // Text wider than the run is squeezed by skipping columns, not cut: with total 300 and W 224,
  // image column 100 takes canvas column 133.
  const int m = std::min(total, W);
  const bool centred = (font >= 2 && font <= 4) || (font == 1 && run.ink == 3);
  const int x0 = centred ? (W - m) / 2 : 0;
  const int out_rows = std::min(run.height == 32 ? 30 : 16, height);
  // Double size stretches 16 canvas rows over 30, row 29 reading 29 * 16 / 30 = 15. It is not
  // clamped like out_rows, so a height below 16 crops the text and does not squash it.
  const int src_rows = run.height == 32 ? 30 : 16;
  for (int y = 0; y < out_rows; y++)
    for (int i = 0; i < m; i++) {
      const uint8_t v = s_canvas[y * 16 / src_rows][(int64_t)i * total / m];
      if (!v) continue;
      // Canvas values mean different things in each font. Mostly the body becomes the ink and the
      // outline 1; double-size titles lose their shading this way. Font 2 at normal size keeps its
      // values.
      uint8_t out = v;
      if (font == 1)
        out = (v == 2 || v == 3) ? (uint8_t)run.ink : 1;
      else if (font == 0 || font == 5)
        out = v == 4 ? (uint8_t)run.ink : 1;
      else if (font == 3 || ((font == 2 || font == 4) && run.height == 32))
        out = (v == 1 || v == 6) ? 1 : (uint8_t)run.ink;
      else if (font == 4)
        out = v == 6 ? 5 : v == 7 ? 6 : v == 11 ? 7 : v;
      image[y * kPtbrImagePitch + x0 + i] = out;
    }
  // Starts at row 30, the first one the text above cannot reach.
  if (font == 3 && run.height >= 31)
    for (int y = 30; y < height; y++) memset(image + y * kPtbrImagePitch, 12, W);
  return result;
}

void PtbrWriteTile(Ppu *ppu, uint32_t word_address, int bpp, const uint8_t *image, int pitch, int x, int y,
                   bool three_as_two) {
  for (int r = 0; r < 8; r++) {
    // Bit p of a colour goes to plane p: a 5 at px 0 sets 0x80 in planes 0 and 2. With bpp 2 the
    // upper planes are not written, so only the low two bits of a colour count.
    uint16_t planes[4] = {};
    for (int px = 0; px < 8; px++) {
      uint8_t v = image[(y + r) * pitch + x + px];
      if (three_as_two && v == 3) v = 2;
      for (int p = 0; p < 4; p++)
        if (v >> p & 1) planes[p] |= (uint16_t)(0x80 >> px);
    }
    PtbrUndoWrite(ppu, word_address + r, (uint16_t)(planes[0] | planes[1] << 8));
    if (bpp == 4) PtbrUndoWrite(ppu, word_address + 8 + r, (uint16_t)(planes[2] | planes[3] << 8));
  }
}

void PtbrDrawBodyText(Ppu *ppu, int row, int col, int width, int first_tile, uint16_t attributes,
                      const char *text) {
  width = std::clamp(width, 0, 28);
  // Each column takes two map words and two tiles of 16 words, 34 records. Asking for them all
  // first keeps the text from being half drawn.
  if (!PtbrUndoRoom((uint32_t)(34 * width))) return;
  static uint8_t image[kPtbrImageSize];
  PtbrTextRun run = {0, row, col, width, 16, 0, 0, 4, first_tile, 0, 0, 0, 0, text};
  render_text(image, run);
  // The upper six bits of bgsc give the map base in steps of 0x400 words, so 0x58 means 0x5800;
  // the low four of bg12nba give BG1's tiles in steps of 0x1000.
  const uint32_t map = (uint32_t)(ppu->regs.bgsc[0] & 0xFC) << 8;
  const uint32_t gfx = (uint32_t)(ppu->regs.bg12nba & 0x0F) << 12;
  for (int t = 0; t < 2; t++)
    for (int k = 0; k < width; k++) {
      // Tiles are numbered row by row: with width 20 the lower half starts at first_tile + 20. n
      // must fit the map word's ten tile bits, or it runs into the attributes, and col + width
      // must not pass the 32 words of a map row.
      const uint32_t n = (uint32_t)(first_tile + t * width + k);
      PtbrUndoWrite(ppu, map + col + 32 * (row + t) + k, (uint16_t)(n | attributes));
      PtbrWriteTile(ppu, gfx + 16 * n, 4, image, kPtbrImagePitch, 8 * k, 8 * t);
    }
  ppu->vram_writes++;
}

void PtbrBlankMap(Ppu *ppu, int row, int col, int rows, int columns, uint16_t value) {
  // Two negatives would multiply to a positive count, so the signs are tested before the product.
  if (rows < 0 || columns < 0 || !PtbrUndoRoom((uint32_t)(rows * columns))) return;
  const uint32_t map = (uint32_t)(ppu->regs.bgsc[0] & 0xFC) << 8;
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < columns; j++) PtbrUndoWrite(ppu, map + col + 32 * (row + i) + j, value);
  ppu->vram_writes++;
}
