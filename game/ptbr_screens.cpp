// The screens the label table cannot reach: the game-over strip of the
// Mode 7 defeat screen, the ending certificate and tips page, and the arena
// name of the battle stage select. Everything goes through the undo list of
// ptbr_mod.cpp.
#include <algorithm>
#include <cstring>

#include "game/ptbr_mod.h"
#include "game/ptbr_text.h"
#include "snes/ppu.h"

namespace {

// Scratch picture shared by defeat_strip and ending_text. Each fills it with render_text and
// copies it to VRAM tiles before the next text is rendered, so nothing in it lasts from one call
// to the next.
uint8_t s_image[kPtbrImageSize];

// High OAM packs two bits per sprite, four sprites to a byte: bit 0 is X bit 8, bit 1 picks the
// large size. Sprite 5 is in byte 1, shifted by 2. A result of 2 means a large sprite with X below
// 256.
uint8_t HighBits(const Ppu *ppu, int i) { return (ppu->high_oam[i >> 2] >> (2 * (i & 3))) & 3; }
// Replaces the pair of sprite i only; the other three sprites in the byte keep theirs.
void SetHighBits(Ppu *ppu, int i, uint8_t v) {
  const int shift = 2 * (i & 3);
  ppu->high_oam[i >> 2] = (uint8_t)((ppu->high_oam[i >> 2] & ~(3 << shift)) | (v & 3) << shift);
}
// The first OAM word holds Y in the high byte and X in the low one, so the limit accepts Y up to
// 0xDF (223) with any X.
bool Visible(const Ppu *ppu, int i) { return ppu->oam[2 * i] <= 0xDFFF; }

// ---- the game-over strip

// Rewrites one word of the strip; the number of sprites written.
int defeat_strip(Ppu *ppu, int x, int y, int columns, int rows, int first, const char *text) {
  // Index of the OAM entry behind each cell, row by row. The largest word is 4 by 2 sprites, which
  // fills all eight places; a bigger grid needs a bigger array.
  int found[8];
  for (int r = 0; r < rows; r++)
    for (int k = 0; k < columns; k++) {
      // Tile number with palette 2 and priority 2. Cells step by 2 tiles across and 0x20 down
      // because each sprite is 16 by 16. For first 0x08, row 1, column 3 this gives 0x242E.
      const uint16_t want = (uint16_t)((first + 2 * k + 0x20 * r) | 0x2400);
      int at = -1;
      for (int i = 0; i < 128; i++) {
        if (!Visible(ppu, i) || ppu->oam[2 * i + 1] != want) continue;
        // A second visible sprite with the same tile word makes the match ambiguous, so the word
        // is left as it is.
        if (at >= 0) return 0;
        at = i;
      }
      // Position and size must match too. All cells are checked before the first write, so a word
      // is replaced completely or not at all.
      if (at < 0 || ppu->oam[2 * at] != (uint16_t)((y + 16 * r) << 8 | (x + 16 * k)) || HighBits(ppu, at) != 2)
        return 0;
      found[r * columns + k] = at;
    }
  const int count = rows * columns;
  // Four tiles of 16 words per sprite, so 4 by 2 sprites need 512 records. Asking for all of them
  // first avoids a half-drawn word.
  if (!PtbrUndoRoom((uint32_t)(64 * count))) return 0;
  PtbrTextRun run = {0, 0, 0, 2 * columns, 16 * rows, 0, 0, 12, 0, rows == 2 ? 4 : 0, 0, 0, 0, text};
  render_text(s_image, run);
  const uint32_t base = (uint32_t)ppu->regs.obsel * 0x2000;
  for (int i = 0; i < count; i++) {
    const uint32_t t = ppu->oam[2 * found[i] + 1] & 0x1FF;
    const int ox = 16 * (i % columns), oy = 16 * (i / columns);
    // Tile offset and pixel offset of the four 8 by 8 quarters of a large sprite; its lower half
    // lies 16 tiles further on.
    static const int kPart[4][3] = {{0, 0, 0}, {1, 8, 0}, {16, 0, 8}, {17, 8, 8}};
    for (const auto &p : kPart)
      PtbrWriteTile(ppu, (base + (t + p[0]) * 16) & 0x7FFF, 4, s_image, kPtbrImagePitch, ox + p[1], oy + p[2]);
  }
  return count;
}

// ---- the endings

struct Ending {
  // Tile numbers of the 20 middle cells of the title row, without palette, priority or flip bits,
  // as FindEnding compares them.
  uint16_t tiles[20];
  const char *title = nullptr;
  // Text of the tips page; a null entry is drawn as an empty line.
  const char *lines[3] = {};
};

// The title tiles of the 33 endings as the game frames them; the texts are
// ours. An ending without a title is left as the game draws it.
const Ending kEndings[33] = {
    {{0xCD, 0xCD, 0xCD, 0x1ED, 0x1EE, 0x1ED, 0x107, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD},
     "RUSKEL PERFEITO",
     {"PARAB\xC3\x89NS!", "VOC\xC3\x8A CONCLUIU TUDO!", ""}},
    {{0xCD, 0xCD, 0x1FC, 0x1FD, 0x1E9, 0x1EF, 0x1EF, 0x1EA, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0x11E, 0x202, 0x203, 0x204, 0x107, 0x205, 0x11E, 0x1EE, 0x203, 0x204, 0x107, 0xCD, 0x1ED, 0x1EF, 0x1F0,
      0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD}},
    {{0xCD, 0x1E9, 0x204, 0x202, 0x1E9, 0x208, 0x1F1, 0x1FD, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x1EA, 0x1F1, 0x1EE, 0x20A, 0x1F1, 0x1F2, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0xCD, 0x20B, 0x1EF, 0x1EF, 0x20A, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0x11E, 0x1F1, 0x1EE, 0x208, 0x1EA, 0x202, 0x1FD, 0x20B, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x203, 0x1F2, 0x1F1, 0x1F1, 0x20A, 0x107, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0x1ED, 0x1EF, 0x203, 0x203, 0x205, 0x208, 0x202, 0x1EA, 0x1EA, 0x1F1, 0x1F2, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED,
      0x1F1, 0x1F2, 0xCD, 0xCD}},
    {{0xCD, 0x203, 0x1F2, 0x1EA, 0x1F1, 0x1FD, 0x20A, 0x202, 0x20A, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x203, 0x204, 0x1EE, 0x1ED, 0x1ED, 0x107, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x203, 0x1E8, 0x1F2, 0x1EF, 0x1FD, 0x20B, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0x1EE, 0x1F0, 0x1EE, 0x1E8, 0x1F1, 0x1FC, 0x1F2, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x203, 0x1EF, 0x205, 0x203, 0x1EF, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0x1F1, 0x1E8, 0x1E8, 0x202, 0x1FD, 0x20B, 0x205, 0x1E8, 0x204, 0x1F1, 0x1F2, 0x1F1, 0xCD, 0x1ED, 0x1EF, 0x1F0,
      0x1ED, 0x1F1, 0x1F2, 0xCD}},
    {{0x1FD, 0x1EF, 0x1E8, 0x205, 0x213, 0x1FC, 0x202, 0x1E8, 0x1F1, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x203, 0x1E8, 0x1F1, 0x1EE, 0x20A, 0x107, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x20B, 0x1F2, 0x1F1, 0x1F1, 0x20A, 0x107, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x20B, 0x1F2, 0x1F1, 0x1EE, 0x1E8, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0x1F1, 0x1E9, 0x1E9, 0x1F1, 0x1FD, 0x1E8, 0x1F2, 0x202, 0x1E9, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x1F1, 0x107, 0x1F2, 0x1F1, 0x1F2, 0x1E8, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0x1F2, 0x1EE, 0x1E8, 0x202, 0x1F1, 0x1FD, 0x1E8, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0x1EF, 0x204, 0x205, 0x203, 0x1EF, 0x205, 0x1E9, 0x1EA, 0x1EF, 0x203, 0x1F1, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED,
      0x1F1, 0x1F2, 0xCD, 0xCD}},
    {{0xCD, 0x217, 0x202, 0x1E9, 0x1E8, 0x1EF, 0x1F2, 0x107, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0x1ED, 0x1EE, 0x20A, 0xCD, 0x1F1, 0x1FD, 0x20A, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0x1ED, 0x1EA, 0x1FC, 0x1FD, 0x20A, 0x1F1, 0x1F2, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0x1F2, 0x1F1, 0x1F2, 0x219, 0x1F1, 0x1E9, 0x1E8, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x20B, 0x1FC, 0x1E8, 0x203, 0x107, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x20B, 0x202, 0x219, 0x1E8, 0x1F1, 0x20A, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x1F0, 0x1EE, 0x203, 0x1E8, 0x1F1, 0x1F2, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0x20B, 0x1F1, 0x1FD, 0x202, 0x1FC, 0x203, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0xCD, 0x203, 0x1EE, 0x20B, 0x1F1, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
    {{0xCD, 0xCD, 0xCD, 0x20B, 0x1EF, 0x20A, 0xCD, 0x1ED, 0x1EF, 0x1F0, 0x1ED, 0x1F1, 0x1F2, 0xCD, 0xCD, 0xCD,
      0xCD, 0xCD, 0xCD, 0xCD}},
};

struct PtbrEndingTiles {
  // First tile of each character already drawn, by character code. 0 means not drawn yet, which
  // works because next starts well above 0.
  uint16_t tile[256];
  // Next tile to hand out; every new character takes two, top half then bottom half.
  uint32_t next;
  // Nonzero draws letters on a background of colour 1 instead of the transparent colour 0.
  uint8_t solid;
};

// Word address of the tile map, matching the bgsc value 0x30 that PtbrEndings insists on. Cell
// (row, col) is at 32 * row + col.
constexpr uint32_t kEndingMap = 0x3000;

// Clears a field two rows high and centres text in it, adding each character's tiles on first use.
// Widths count characters, not UTF-8 bytes. "CERTIFICADO" has 11 characters, so in a field of 24
// at column 4 it starts at column 4 + 6 = 10, and the odd spare cell falls on the right.
void ending_text(Ppu *ppu, PtbrEndingTiles *ctx, int row, int col, int width, const char *text) {
  const int n = PtbrCharCount(text);
  // Text wider than the field changes nothing, not even the background. Empty text only clears the
  // field.
  if (n > width) return;
  // Tile 0x2FE is the solid tile PtbrEndings builds at word 0x2FE0 (0x2FE * 16); tile 0xCD is the
  // blank one also used around the titles.
  const uint16_t fill = ctx->solid ? 0x22FE : 0x20CD;
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < width; c++) PtbrUndoWrite(ppu, kEndingMap + 32 * (row + r) + col + c, fill);
  int column = col + (width - n) / 2;
  for (const char *s = text; *s; column++) {
    const int c = PtbrNextChar(&s);
    if (c == ' ') continue;
    if (!ctx->tile[c]) {
      char one[3] = {(char)c, 0, 0};
      // Turns the character code back into UTF-8 for render_text: 0xC9 becomes the bytes C3 89.
      if (c >= 0xC0) one[0] = (char)0xC3, one[1] = (char)(c & 0xBF);
      PtbrTextRun run = {0, 0, 0, 1, 16, 0, 0, 2, 0, 0, 0, 0, 0, one};
      render_text(s_image, run);
      // Pixels the glyph leaves at 0 become colour 1, so the letter cell blends with the solid
      // tile around it.
      if (ctx->solid)
        for (int y = 0; y < 16; y++)
          for (int x = 0; x < 8; x++)
            if (!s_image[y * kPtbrImagePitch + x]) s_image[y * kPtbrImagePitch + x] = 1;
      const uint32_t t = ctx->next;
      ctx->next += 2;
      ctx->tile[c] = (uint16_t)t;
      PtbrWriteTile(ppu, t * 16, 4, s_image, kPtbrImagePitch, 0, 0);
      PtbrWriteTile(ppu, (t + 1) * 16, 4, s_image, kPtbrImagePitch, 0, 8);
    }
    // The lower half is always the tile after the upper one; 0x2000 sets the priority bit with
    // palette 0.
    const uint16_t t = ctx->tile[c];
    PtbrUndoWrite(ppu, kEndingMap + 32 * row + column, (uint16_t)(t | 0x2000));
    PtbrUndoWrite(ppu, kEndingMap + 32 * (row + 1) + column, (uint16_t)((t + 1) | 0x2000));
  }
}

// Finds the ending whose title the game has put in the 24 map cells from title on, or null. The
// result points into kEndings.
const Ending *FindEnding(const Ppu *ppu, uint32_t title) {
  // Keeps only the tile number, so palette, priority and flips do not affect the match.
  auto tile = [&](int i) { return ppu->vram[(title + i) & 0x7FFF] & 0x3FF; };
  // A title field has two blank cells on either side of the 20 compared ones; anything else there
  // rules out a title row.
  if (tile(0) != 0xCD || tile(1) != 0xCD || tile(22) != 0xCD || tile(23) != 0xCD) return nullptr;
  for (const Ending &e : kEndings) {
    bool same = true;
    for (int i = 0; i < 20 && same; i++) same = tile(2 + i) == e.tiles[i];
    if (same) return &e;
  }
  return nullptr;
}

// ---- the arena names

const char kBattleStage[] = "Fase";
// Indexed by arena number minus 1, in step with kArenaDigits. Names may use only letters, accented
// letters, spaces and the signs ! ? -, because arena_text gives up on anything else. The split
// literal keeps the hex escape from swallowing the letters "da".
const char *const kBattleArenas[13] = {
    "O cl\xC3\xA1ssico",       "Zona das esteiras",     "Esconde-esconde no teto", "Dois holofotes",
    "A toda velocidade",       "Neve e gelo!",          "Dando a volta",           "Dirija meu carrinho",
    ("Rua sem sa\xC3\xAD" "da"), "Ops! S\xC3\xB3 bombas!", "Ciclos estranhos",       "Esteiras trai\xC3\xA7oeiras",
    "Trilhos misteriosos",
};
// Tile of the number sprite for arenas 1 to 13. The jump from 0xCE to 0xE0 skips a tile row, which
// holds the lower halves of the 16 by 16 sprites.
constexpr uint16_t kArenaDigits[13] = {0xCA, 0xCC, 0xCE, 0xE0, 0xE2, 0xE4, 0xE6,
                                       0xE8, 0xEA, 0xEC, 0xEE, 0x100, 0x102};

// Arena last read from a number sprite, 1 to 13, or 0 for none. It outlives the frame so the name
// can still be drawn when no number sprite is found.
uint32_t arena_last;
// Set while arena_oam and arena_high hold a table that PtbrArenaRestore still has to put back.
uint8_t arena_drawn;
// Copy of the sprite table from before the rewrite. Sprite changes are not in the undo list, which
// covers VRAM words only.
uint16_t arena_oam[256];
uint8_t arena_high[32];

// Row length of the arena images, 26 tiles of 8 pixels; also the pitch arena_write_line passes on.
constexpr int kArenaWidth = 208;
// Image 0 holds the heading, image 1 the arena name.
uint8_t s_arena_image[2][16 * kArenaWidth];

// The arena the stage number sprite i shows, or 0.
int ArenaOf(const Ppu *ppu, int i) {
  const uint16_t word = ppu->oam[2 * i + 1];
  // The number must sit at X 0x8A, Y 0xAB as a large sprite with palette 0, priority 2 and no
  // flip.
  if (ppu->oam[2 * i] != 0xAB8A || HighBits(ppu, i) != 2 || (word & 0xFE00) != 0x2000) return 0;
  for (int a = 0; a < 13; a++)
    if (kArenaDigits[a] == (word & 0x1FF)) return a + 1;
  return 0;
}

// Renders text with the sprite font the stage select has loaded; the width
// in pixels, 0 on failure.
int arena_text(const Ppu *ppu, const char *text, uint8_t *image) {
  memset(image, 0, 16 * kArenaWidth);
  const uint32_t base = (uint32_t)(ppu->regs.obsel & 7) * 0x2000;
  int pen = 0;
  for (const char *s = text; *s;) {
    int c = PtbrNextChar(&s);
    if (c == ' ') {
      pen += 6;
      continue;
    }
    int accent = 0;
    // Splits an accented letter into its base letter and an index into kMarks, since the font
    // tiles are looked up by plain letter.
    if (c >= 0xC0) c = native_base(c, &accent);
    int tile;
    // Each character takes two consecutive tiles, top then bottom: 'B' is tiles 4 and 5, 'a' is 54
    // and 55.
    if (c >= 'A' && c <= 'Z')
      tile = 2 * (c - 'A') + 2;
    else if (c >= 'a' && c <= 'z')
      tile = 2 * (c - 'a') + 54;
    else if (c == '!')
      tile = 110;
    else if (c == '?')
      tile = 112;
    else if (c == '-')
      tile = 124;
    else
      return 0;
    uint8_t glyph[16][8];
    for (int r = 0; r < 16; r++) {
      const uint32_t at = base + (uint32_t)(tile + (r >> 3)) * 16 + (r & 7);
      const uint16_t p01 = ppu->vram[at & 0x7FFF], p23 = ppu->vram[(at + 8) & 0x7FFF];
      for (int x = 0; x < 8; x++) {
        const int b = 7 - x;
        glyph[r][x] = (uint8_t)((p01 >> b & 1) | (p01 >> (8 + b) & 1) << 1 | (p23 >> b & 1) << 2 |
                                (p23 >> (8 + b) & 1) << 3);
      }
    }
    // Row and column of up to four accent pixels per accent index; -1 marks an unused place, and
    // index 0 is no accent. Index 1 sits below the letter, the others at the top.
    static const int8_t kMarks[5][4][2] = {{{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}},
                                           {{14, 3}, {15, 2}, {-1, -1}, {-1, -1}},
                                           {{1, 2}, {0, 3}, {1, 4}, {0, 5}},
                                           {{1, 4}, {2, 3}, {-1, -1}, {-1, -1}},
                                           {{2, 2}, {1, 3}, {2, 4}, {-1, -1}}};
    for (const auto &m : kMarks[accent])
      for (int dy = -1; m[0] >= 0 && dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          // Surrounds each accent pixel with colour 1, but only where the glyph is empty and
          // inside the 16 by 8 cell, so letter strokes survive.
          const int r = m[0] + dy, x = m[1] + dx;
          if (r >= 0 && r < 16 && x >= 0 && x < 8 && !glyph[r][x]) glyph[r][x] = 1;
        }
    for (const auto &m : kMarks[accent])
      if (m[0] >= 0) glyph[m[0]][m[1]] = 4;
    for (int r = 0; r < 16; r++)
      for (int x = 0; x < 8; x++) {
        uint8_t &px = image[r * kArenaWidth + pen + x];
        // Most advances are below the 8-pixel cell, so neighbouring cells overlap; a pixel already
        // set by the earlier letter wins.
        if (!px) px = glyph[r][x];
      }
    // Advance by letter shape. c is the base letter by now, so an accented i moves on 4 pixels
    // like a plain one. "Fase" comes to 4 * 7 = 28.
    pen += (c == 'l' || c == 'I' || c == 'i') ? 4 : (c == 'f' || c == 'r' || c == 't' || c == '-') ? 6
           : c == '!'                                                                       ? 3
                                                                                            : 7;
    // A line wider than 200 pixels counts as a failure, and the caller then draws no name.
    if (pen > 200) return 0;
  }
  return pen;
}

// Places a rendered line as 8 by 8 sprites from *tile and the free entries.
void arena_write_line(Ppu *ppu, const uint8_t *image, int width, int x, int y, int palette, uint32_t *tile,
                      const uint8_t *free_entries, int *next_free) {
  // Rounds up to whole tiles: 75 pixels take 10. The line uses twice that many tiles and sprites,
  // for its upper and lower halves.
  const int blocks = (width + 7) / 8;
  // The second term is the gap before the second sprite tile table. It is added for every tile, so
  // *tile must be 256 or more. Higher obsel bits fall away in the 0x7FF0 mask.
  const uint32_t base = (uint32_t)ppu->regs.obsel * 0x2000 + ((ppu->regs.obsel >> 3) & 3) * 0x1000;
  for (int half = 0; half < 2; half++)
    for (int i = 0; i < blocks; i++) {
      // Tile and sprite entry advance together and stay advanced for the caller, so the next line
      // continues where this one stopped. The caller must have counted enough of both.
      const uint32_t h = (*tile)++;
      const int e = free_entries[(*next_free)++];
      PtbrWriteTile(ppu, (base + h * 16) & 0x7FF0, 4, image, kArenaWidth, 8 * i, 8 * half);
      ppu->oam[2 * e] = (uint16_t)((y + 8 * half) << 8 | ((x + 8 * i) & 0xFF));
      ppu->oam[2 * e + 1] = (uint16_t)(palette << 9 | (h & 0x1FF) | 0x2000);
      // Small 8 by 8 sprite, X bit 8 clear. A reused entry may still have the large size set from
      // the game's own sprite.
      SetHighBits(ppu, e, 0);
    }
}

}  // namespace

// Acts only in Mode 7 with the expected sprite and map settings. The four words are matched
// separately, so one that does not match leaves the others unaffected.
void PtbrDefeatStrips(Ppu *ppu) {
  if ((ppu->regs.bgmode & 7) != 7 || ppu->regs.obsel > 0x1F || (ppu->regs.bgsc[0] & 0xFC) != 0x30) return;
  // The list may already hold records from other work this frame, so a change in the count, not a
  // nonzero count, shows that a strip was drawn.
  const uint32_t before = PtbrUndoCount();
  defeat_strip(ppu, 0x3E, 0x17, 4, 2, 0x00, "FIM");
  defeat_strip(ppu, 0x86, 0x17, 4, 2, 0x08, "DE JOGO");
  defeat_strip(ppu, 0x62, 0x9F, 4, 1, 0x40, "CONTINUAR");
  defeat_strip(ppu, 0x62, 0xB7, 2, 1, 0x48, "SAIR");
  if (PtbrUndoCount() != before) ppu->vram_writes++;
}

void PtbrEndings(Ppu *ppu) {
  if ((ppu->regs.bgmode & 7) != 1 || (ppu->regs.bgsc[0] & 0xFC) != 0x30 || (ppu->regs.bg12nba & 0x0F) != 0) return;
  const bool certificate = ppu->vram[0x3144] == 0x2107 && ppu->vram[0x3145] == 0x2108;
  const bool tips = !certificate && ppu->vram[0x30AE] == 0x21E8 && ppu->vram[0x32C6] == 0x21E9;
  if (!certificate && !tips) return;
  // Title fields: 0x3264 is row 19, column 4 and 0x3104 is row 8, column 4, the same fields the
  // translated title is written to below.
  const Ending *e = FindEnding(ppu, certificate ? 0x3264 : 0x3104);
  // Starts only on an empty undo list, so the whole page has all the records available to it.
  if (!e || !e->title || PtbrUndoCount()) return;
  static PtbrEndingTiles ctx;
  // The glyph tiles of the last frame were undone with the rest of VRAM, so the cache must start
  // empty each time.
  memset(&ctx, 0, sizeof(ctx));
  ctx.next = 0x220;
  if (certificate) {
    for (int r = 4; r <= 9; r++)
      for (int c = 3; c <= 28; c++) PtbrUndoWrite(ppu, kEndingMap + 32 * r + c, 0x20CD);
    ending_text(ppu, &ctx, 6, 4, 24, "CERTIFICADO");
    // The literal is split because D is a hex digit and would otherwise become part of the escape
    // before it.
    ending_text(ppu, &ctx, 10, 4, 24, "FASES CONCLU\xC3\x8D" "DAS");
    ending_text(ppu, &ctx, 13, 11, 17, "SEU T\xC3\x8DTULO \xC3\x89");
    ending_text(ppu, &ctx, 16, 4, 24, "RECEBA O T\xC3\x8DTULO DE");
    ending_text(ppu, &ctx, 19, 4, 24, e->title);
    // The last line needs letters on a solid background, so those already drawn cannot be reused.
    // A fresh cache starts at tile 0x2A0, past the tiles of the first set and below the solid tile
    // 0x2FE.
    memset(ctx.tile, 0, sizeof(ctx.tile));
    ctx.next = 0x2A0;
    ctx.solid = 1;
    // Builds tile 0x2FE with only plane 0 set, which is colour 1 in every pixel. It is the fill
    // ending_text uses while solid is set.
    for (uint32_t w = 0; w < 16; w++) PtbrUndoWrite(ppu, 0x2FE0 + w, w < 8 ? 0x00FF : 0);
    ending_text(ppu, &ctx, 24, 9, 20, "N\xC3\x93S OS KANDRELS");
  } else {
    ending_text(ppu, &ctx, 5, 4, 24, "DICAS");
    ending_text(ppu, &ctx, 8, 4, 24, e->title);
    for (int r = 12; r <= 19; r++)
      for (int c = 4; c <= 27; c++) PtbrUndoWrite(ppu, kEndingMap + 32 * r + c, 0x20CD);
    // Three lines at rows 12, 15 and 18, each two rows high, inside the area blanked just above.
    for (int i = 0; i < 3; i++) ending_text(ppu, &ctx, 12 + 3 * i, 4, 24, e->lines[i] ? e->lines[i] : "");
    ending_text(ppu, &ctx, 22, 6, 13, "PROGRESSO");
  }
  ppu->vram_writes++;
}

// Replaces the game's heading and arena name with sprites of our own. It recognises the screen,
// notes the arena, sorts the 128 sprites into hidden, free and in use, renders both texts, finds
// unused tiles, then saves the sprite table and rewrites it. PtbrArenaRestore must follow after
// the last line.
void PtbrArenaNames(Ppu *ppu) {
  // Wants small sprites of 8 and large ones of 16 pixels with tiles from word 0x6000; the gap bits
  // may vary. Any other setting means the stage select is gone, so the arena is forgotten.
  if ((ppu->regs.obsel & 0xE7) != 3) {
    arena_last = 0;
    return;
  }
  // OAM entries where the number sprite may be found.
  static const int kStageSprites[3] = {3, 12, 13};
  bool stage = true;
  // The heading is sprites 0 to 2, side by side: sprite 1 must be at 0xAB6A with tile word 0x24C6.
  for (int i = 0; i < 3; i++)
    stage = stage && ppu->oam[2 * i] == 0xAB5A + 0x10 * i && ppu->oam[2 * i + 1] == 0x24C4 + 2 * i &&
            HighBits(ppu, i) == 2;
  const bool banner =
      !stage && ppu->oam[0] == 0x1338 && (PtbrBannerOnScreen(ppu, 0) || PtbrBannerOnScreen(ppu, 1));
  if (!stage && !banner) {
    arena_last = 0;
    return;
  }
  // With a banner only entries 12 and 13 are read. If none shows a number, arena_last keeps the
  // arena of an earlier frame.
  for (int k = stage ? 0 : 1; k < 3; k++)
    if (int a = ArenaOf(ppu, kStageSprites[k])) {
      arena_last = (uint32_t)a;
      break;
    }
  // Which sprites to hide, which entries are free, which tiles are in use.
  uint8_t hidden[128] = {}, used[512] = {}, free_entries[128];
  int free_count = 0;
  for (int i = 0; i < 128; i++) {
    const uint16_t first = ppu->oam[2 * i], word = ppu->oam[2 * i + 1];
    const uint8_t x = first & 0xFF, y = first >> 8;
    const bool visible = y < 0xE0 || y > 0xEF;
    bool hide = false;
    if (y == 0xAB && ((word == 0x24C4 && x == 0x5A) || (word == 0x24C6 && x == 0x6A) || (word == 0x24C8 && x == 0x7A)))
      hide = true;
    // Matches palette 1 with tiles 0 to 0x7F, the range of the font arena_text reads: 0x2210 gives
    // 0x010 and is hidden, 0x2010 gives 0xE10 and stays.
    if (visible && ((word - 0x200) & 0xFFF) < 0x80) hide = true;
    if (hide) {
      hidden[i] = 1;
      free_entries[free_count++] = (uint8_t)i;
    } else if (i > 8 && !visible) {
      free_entries[free_count++] = (uint8_t)i;
    }
    if (visible) {
      const uint32_t t = word & 0x1FF;
      used[t] = 1;
      // A large sprite also shows the tile to its right and the two in the row below, wrapping
      // within the 512 tiles.
      if (HighBits(ppu, i) & 2) used[(t + 1) & 511] = used[(t + 16) & 511] = used[(t + 17) & 511] = 1;
    }
  }
  const int J = arena_text(ppu, kBattleStage, s_arena_image[0]);
  const int R = arena_last ? arena_text(ppu, kBattleArenas[arena_last - 1], s_arena_image[1]) : 0;
  int Q = 0, start = -1;
  if (arena_last && R > 0) {
    // Tiles and sprites needed for both texts. "Neve e gelo!" is 75 pixels, 10 columns; with 4 for
    // the heading that makes 2 * 14 = 28.
    Q = 2 * ((R + 7) / 8 + (J + 7) / 8);
    if (Q / 2 >= 1 && Q / 2 <= 120 && free_count >= Q)
      for (int L = 256; L + Q <= 496 && start < 0; L++) {
        bool clear = true;
        for (int t = L; t < L + Q && clear; t++) clear = !used[t];
        if (clear) start = L;
      }
  }
  const int needed = start >= 0 ? Q : 0;
  // 16 words per tile, so 28 tiles need 448 records. Without room the sprite table is left alone
  // as well.
  if (PtbrUndoRoom((uint32_t)(16 * needed))) {
    memcpy(arena_oam, ppu->oam, sizeof(arena_oam));
    memcpy(arena_high, ppu->high_oam, sizeof(arena_high));
    arena_drawn = 1;
    // Moves the sprite to Y 224, below the picture, and keeps X. This must precede the drawing,
    // which reuses these same entries and gives them new positions.
    for (int i = 0; i < 128; i++)
      if (hidden[i]) ppu->oam[2 * i] = (uint16_t)(224 << 8 | (ppu->oam[2 * i] & 0xFF));
    if (start >= 0) {
      uint32_t tile = (uint32_t)start;
      int next = 0;
      arena_write_line(ppu, s_arena_image[0], J, 104, 171, 2, &tile, free_entries, &next);
      // Centred by pixel width: 75 pixels start at X 90. It goes on with the tiles and entries
      // left after the heading.
      arena_write_line(ppu, s_arena_image[1], R, (256 - R) / 2, 195, 1, &tile, free_entries, &next);
    }
    ppu->oam_writes++;
  }
  if (PtbrUndoCount()) ppu->vram_writes++;
}

// Does nothing unless a table was saved, and clears the flag so that one save is put back only
// once.
void PtbrArenaRestore(Ppu *ppu) {
  if (!arena_drawn) return;
  memcpy(ppu->oam, arena_oam, sizeof(arena_oam));
  memcpy(ppu->high_oam, arena_high, sizeof(arena_high));
  ppu->oam_writes++;
  arena_drawn = 0;
}

// Drops a saved table without putting it back; a later PtbrArenaRestore then does nothing.
void PtbrArenaReset(void) {
  arena_drawn = 0;
  arena_last = 0;
}
