#include "game/subordinate_mod.h"

#include <array>
#include <cstring>

#include "game/extra_characters_mod.h"
#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// ---- Cartridge patches -------------------------------------------------------

constexpr uint32_t kWantPatches = 11;

// A frame borrows at most five blocks: one for the grid figure and four for the portraits, or else
// two for faces.
constexpr uint32_t kMaxSaved = 2304, kMaxBorrowed = 8, kNone = 0xFFFFFFFFu;

// installed means that patching was tried, patched that every patch was applied; only patched
// allows drawing.
bool enabled, installed, patched, drawn;
GameRomPatch patch_records[12];
GameRomPatchList patches{patch_records, 12, 0};
ExtraSavedWord saved[kMaxSaved];
uint32_t saved_count;
uint8_t saved_high[32];
uint8_t figure[24][16];
uint8_t canvas[32 * 32];
uint16_t borrowed[kMaxBorrowed];
uint32_t borrowed_count;

struct Expect {
  uint32_t address;
  uint8_t bytes[9];
  uint8_t length;
};
constexpr Expect kExpected[] = {
    {0xC68B1F, {0x4F, 0x00, 0x4A}, 3},  // cell_store
    {0xC68B01, {0x4F, 0x01, 0x4A}, 3},  // unlocked_store
    {0xC68B0F, {0x4F, 0x05, 0x4A}, 3},  // unlocked_color
    {0xC68B2E, {0x00}, 1},
    {0xC21276, {0xCE, 0x28, 0x1D, 0xA9, 0x90, 0x22, 0x09, 0x00, 0xC0}, 9},  // x_draw
    {0xC5129B, {0xBF}, 1},
    {0xC51319, {0xBF}, 1},
    {0xC512EE, {0xBF}, 1},
};

constexpr std::array<GameRomSite, std::size(kExpected)> kSites = [] {
  std::array<GameRomSite, std::size(kExpected)> s{};
  for (size_t i = 0; i < s.size(); i++) s[i] = {kExpected[i].address, kExpected[i].length, kExpected[i].bytes};
  return s;
}();

// The nine bytes after the first four are those expected at 0xC21276, which kGridSkip overwrites;
// they are carried along here.
const uint8_t kGridX[14] = {0xC9, 0x09, 0xF0, 0x09, 0xCE, 0x28, 0x1D, 0xA9, 0x90, 0x22, 0x09, 0x00, 0xC0, 0x60};
const uint8_t kGridSkip[9] = {0x20, 0x00, 0x60, 0x80, 0x04, 0xEA, 0xEA, 0xEA, 0xEA};
// Read low byte first, this is 0xC26020 and kAltTable is 0xC26030, where Install puts the two
// longer tables.
const uint8_t kFaceTable[3] = {0x20, 0x60, 0xC2};
const uint8_t kAltTable[3] = {0x30, 0x60, 0xC2};
const uint32_t kFrameRows[3] = {0x095800, 0x096340, 0x096360};

void patch(uint32_t address, const uint8_t *bytes, uint32_t length) {
  GameRomPatchApply(&patches, address, bytes, length);
}

void patch_byte(uint32_t address, uint8_t value) { patch(address, &value, 1); }

// A 9-byte table of the game followed by the tenth character's entry.
void patch_table_copy(uint32_t to, uint32_t from, uint8_t entry) {
  // A failed read adds no patch, which leaves the count short and patched false.
  uint8_t bytes[10] = {};
  if (!GameRomRead(from, bytes, 9)) return;
  bytes[9] = entry;
  patch(to, bytes, sizeof(bytes));
}

void Install() {
  // Set before the check, so a ROM that does not match is tried once and not again each frame.
  installed = true;
  if (!GameRomSitesMatch(kSubordinateSites)) return;
  patch_byte(0xC68B20, 10);
  patch_byte(0xC68B2E, 6);
  patch_byte(0xC68B02, 10);
  patch_byte(0xC68B10, 6);
  patch(0xC26000, kGridX, sizeof(kGridX));
  patch(0xC21276, kGridSkip, sizeof(kGridSkip));
  // The tenth entries, 29 and 39, are the face numbers that draw_faces looks for.
  patch_table_copy(0xC26020, 0xC21470, 29);
  patch_table_copy(0xC26030, 0xC512FE, 39);
  patch(0xC5129C, kFaceTable, sizeof(kFaceTable));
  patch(0xC5131A, kFaceTable, sizeof(kFaceTable));
  patch(0xC512EF, kAltTable, sizeof(kAltTable));
  // Four single bytes, two code pieces, two tables and three table addresses make 11.
  patched = patches.count == kWantPatches;
}

// The figure from its three tiles, each row mirrored into columns 8 to 15;
// false when every pixel is 0.
bool DecodeFigure() {
  bool any = false;
  for (int t = 0; t < 3; t++)
    for (int r = 0; r < 8; r++) {
      // A tile is 32 bytes: bitplanes 0 and 1 alternate in the first 16, planes 2 and 3 in the
      // last 16, so row 3 reads offsets 6, 7, 22 and 23.
      const uint32_t at = kFrameRows[t];
      const uint8_t p0 = SnesRomImageByte(at + 2 * r), p1 = SnesRomImageByte(at + 2 * r + 1);
      const uint8_t p2 = SnesRomImageByte(at + 16 + 2 * r), p3 = SnesRomImageByte(at + 17 + 2 * r);
      for (int x = 0; x < 8; x++) {
        const int b = 7 - x;
        const uint8_t v = (uint8_t)((p0 >> b & 1) | (p1 >> b & 1) << 1 | (p2 >> b & 1) << 2 | (p3 >> b & 1) << 3);
        figure[8 * t + r][x] = figure[8 * t + r][15 - x] = v;
        any = any || v;
      }
    }
  return any;
}

// ---- Drawing between lines 1 and 224 ---------------------------------------

enum : uint32_t {
  kMode = 0x1031,
  kSeatRoster = 0x625F,
  kPortraitObject = 0x62BF,
  kSeatColor = 0x6264,
  kObjPalette = 0x06DF,
  kObjX = 0x055F,
  kObjY = 0x05BF,
  kObjCharacter = 0x16C2,
  kFaceObject = 0x35C5,
  kObjKind = 0x04FF,
  kObjFace = 0x079F,
  kBattle = 0x1D1A,
};

// 6 palettes of 9 colours by the seat's colour choice.
const uint16_t kPortraitColors[6][9] = {
    {0x1466, 0x58CB, 0x75B1, 0x2B3F, 0x1CDC, 0x56F3, 0x73DF, 0x7FFF, 0x3DBF},
    {0x1466, 0x24E7, 0x358C, 0x2B3F, 0x1CDC, 0x24E7, 0x358C, 0x7FFF, 0x3DBF},
    {0x1466, 0x00B7, 0x01DF, 0x573F, 0x10B0, 0x14FA, 0x153F, 0x7FFF, 0x3DBF},
    {0x1466, 0x5D87, 0x7E6B, 0x433F, 0x1CDC, 0x5D87, 0x7E6B, 0x7FFF, 0x3DBF},
    {0x1466, 0x26C5, 0x3BCE, 0x573F, 0x1CDC, 0x26C5, 0x3BCE, 0x7FFF, 0x3DBF},
    {0x1466, 0x1A5A, 0x3BFF, 0x3F9F, 0x1CDC, 0x1A5A, 0x3BFF, 0x7FFF, 0x3DBF},
};

// The built-in portrait (indices 0, 1, 2, 3 and 8) and face (0 to 8), drawn
// from row strings: '.' is 0, digits are the index.
const char *const kPortraitRows[32] = {
    "................................", "...........11111111111..........", ".........112222222222211........",
    "........12222222222222221.......", ".......1222222222222222221......", "......122222222222222222221.....",
    "......122233333333333332221.....", ".....12223333333333333333221....", ".....12233333333333333333321....",
    ".....12233388333333338833321....", ".....12233811833333381183321....", ".....12233811833333381183321....",
    ".....12233388333333338833321....", ".....12233333333333333333321....", ".....12233333331113333333321....",
    "......1233333333333333333321....", "......1223333311111113333221....", ".......12233333333333333221.....",
    "........122333333333333221......", ".........1122333333332211.......", "...........112222222211.........",
    ".........11122222222221111......", ".......112222222222222222211....", ".....11222222288222222222222111.",
    "....1222222222882222222222222221", "...12222222222882222222222222221", "..122222222222882222222222222221",
    "..122222222222882222222222222221", "..122222222222222222222222222221", "..122222222222882222222222222221",
    "..122222222222222222222222222221", "..111111111111111111111111111111",
};
const char *const kFaceRows[16] = {
    "....11111111....", "...1222222221...", "..122333333221..", ".12333333333321.",
    ".12345533455321.", ".12346633466321.", ".12333333333321.", ".12333377333321.",
    ".12333333333321.", ".12333888833321.", "..123333333321..", "...1233333321...",
    "....11222211....", "...1222222221...", "..122222222221..", ".11111111111111.",
};

void Picture(const char *const *rows, int size, uint8_t *out) {
  for (int r = 0; r < size; r++)
    for (int c = 0; c < size; c++) {
      const char ch = rows[r][c];
      out[r * size + c] = ch >= '0' && ch <= '9' ? (uint8_t)(ch - '0') : 0;
    }
}

bool LogWord(Ppu *ppu, uint8_t mem, uint16_t index, uint16_t value) {
  return ExtraLogWord(ppu, saved, kMaxSaved, &saved_count, mem, index, value);
}

uint32_t borrow_block(Ppu *ppu) {
  if (borrowed_count >= kMaxBorrowed) return kNone;
  const uint32_t b = ExtraFreeBlock(ppu, borrowed, borrowed_count);
  // Remembered and passed to the next search, so two pictures do not get the same block.
  if (b != kNone) borrowed[borrowed_count++] = (uint16_t)b;
  return b;
}

// The 8 by 8 canvas area at (x, y) into the tile, every word logged first.
void write_tile(Ppu *ppu, unsigned tile, int x, int y) {
  uint16_t words[16];
  ExtraTileWords(canvas, 32, 32, x, y, words);
  const uint32_t at = ExtraTileAddress(ppu, tile);
  for (uint32_t w = 0; w < 16; w++) LogWord(ppu, kExtraVram, (uint16_t)((at + w) & 0x7FFF), words[w]);
}

// A 16 by 16 picture at the canvas's top left into the block's four tiles.
void write_block(Ppu *ppu, unsigned block) {
  // Object tiles lie 16 to a row, so the block's lower half starts 16 tiles on: q = 3 writes tile
  // block + 17 from canvas (8, 8).
  for (unsigned q = 0; q < 4; q++) write_tile(ppu, block + (q % 2) + 16 * (q / 2), 8 * (int)(q % 2), 8 * (int)(q / 2));
}

void load_color(Ppu *ppu, unsigned palette, unsigned k, uint16_t color) {
  // Object palettes fill the upper half of CGRAM; palette 7, colour 1 is entry 128 + 112 + 1 =
  // 241.
  LogWord(ppu, kExtraCgram, (uint16_t)(128 + 16 * palette + k), color);
}

uint16_t Image16(uint32_t offset) {
  return (uint16_t)(SnesRomImageByte(offset & 0x3FFFFF) | SnesRomImageByte((offset + 1) & 0x3FFFFF) << 8);
}

uint8_t CartByte(uint32_t address) {
  uint8_t b = 0;
  GameRomRead(address, &b, 1);
  return b;
}

void draw_grid_figure(Ppu *ppu) {
  if (PickerCellCount() < 10 || PickerCellCharacters()[9] != 10) return;
  // Cell position in background tiles, times 8, less the first background's scroll. The limits
  // below keep the 16 by 24 figure inside the picture: 240 + 16 = 256 and 200 + 24 = 224.
  int x = ((int)CartByte(0xC212DB) * 8 - ppu->regs.hofs[0]) & 0x1FF;
  int y = ((int)CartByte(0xC212E5) * 8 - ppu->regs.vofs[0] + 8) & 0xFF;
  if (x > 240) x = 240;
  if (y > 200) y = 200;
  unsigned palette;
  // The figure needs a palette that no visible object uses, or loading its colours would tint that
  // object.
  if (!ExtraPaletteInUse(ppu, 7))
    palette = 7;
  else if (!ExtraPaletteInUse(ppu, 5))
    palette = 5;
  else
    return;
  unsigned entries[6], found = 0;
  // Taken from the end of OAM, where entries normally rank behind earlier ones, and only when six
  // are hidden: three rows of two halves.
  for (int j = 127; j >= 0 && found < 6; j--)
    if (!ExtraOamVisible(ppu, (unsigned)j)) entries[found++] = (unsigned)j;
  if (found < 6) return;
  const uint32_t b = borrow_block(ppu);
  if (b == kNone) return;
  const unsigned colour = PickerCellColors()[9];
  const unsigned c = (colour >= 6 ? 7 : colour) + SnesRomImageByte(0xBB57);
  const uint32_t table = Image16(0x379);
  const uint32_t source = Image16(0x10000 + table + 2 * (c - 1));
  // Colour 0 is transparent for objects and is left out; the mask keeps the 15 colour bits.
  for (unsigned k = 1; k <= 8; k++) load_color(ppu, palette, k, Image16(0x10000 + source + 4 + 2 * k) & 0x7FFF);
  memset(canvas, 0, sizeof(canvas));
  // Only the left half is written as tiles; the right half reuses them with the horizontal flip
  // bit, so three tiles fill six entries.
  for (int r = 0; r < 24; r++) memcpy(canvas + 32 * r, figure[r], 8);
  const unsigned tiles[3] = {b, b + 1, b + 16};
  for (int row = 0; row < 3; row++) write_tile(ppu, tiles[row], 0, 8 * row);
  for (int row = 0; row < 3; row++)
    for (int half = 0; half < 2; half++) {
      const unsigned j = entries[2 * row + half];
      // Objects appear one line below their Y value, hence y - 1.
      const int ex = (x + 8 * half) & 0xFF, ey = (y - 1 + 8 * row) & 0xFF;
      LogWord(ppu, kExtraOam, (uint16_t)(2 * j), (uint16_t)(ey << 8 | ex));
      // Tile, palette, priority 2 and flip in one word: palette 7 gives 0x2E00 plus the tile on
      // the left and 0x6E00 on the right.
      LogWord(ppu, kExtraOam, (uint16_t)(2 * j + 1),
              (uint16_t)(tiles[row] | palette << 9 | 2u << 12 | (half ? 0x4000u : 0u)));
      ExtraOamSetHigh(ppu, j, 0);
    }
}

void draw_portraits(Ppu *ppu) {
  int32_t blocks[4] = {-1, -1, -1, -1};
  for (unsigned seat = 0; seat < 5; seat++) {
    if (g_ram[kSeatRoster + seat] != 10) continue;
    const unsigned o = g_ram[kPortraitObject + seat];
    if (o > 95) continue;
    const unsigned p = g_ram[kObjPalette + o];
    if (p > 7) continue;
    const int ox = g_ram[kObjX + o], oy = g_ram[kObjY + o];
    int quad[4] = {-1, -1, -1, -1};
    bool other = false;
    // Looks for the four large objects of the portrait around its object's position: at (100, 80)
    // they stand at X 92 and 108, Y 55 and 71. Anything else visible in the same palette sets
    // other, and the seat is skipped, because new colours would change that as well.
    for (unsigned j = 0; j < 128; j++) {
      if (!ExtraOamVisible(ppu, j) || ExtraOamPalette(ppu, j) != p) continue;
      const int jx = ExtraOamX(ppu, j), jy = ExtraOamY(ppu, j);
      const int col = jx == ((ox - 8) & 0x1FF) ? 0 : jx == ((ox + 8) & 0x1FF) ? 1 : -1;
      const int row = jy == ((oy - 25) & 0xFF) ? 0 : jy == ((oy - 9) & 0xFF) ? 1 : -1;
      if (ExtraOamLarge(ppu, j) && ppu->oam[2 * j + 1] <= 0x3FFF && col >= 0 && row >= 0 && quad[2 * row + col] < 0)
        quad[2 * row + col] = (int)j;
      else
        other = true;
    }
    if (other || quad[0] < 0 || quad[1] < 0 || quad[2] < 0 || quad[3] < 0) continue;
    // The four blocks are built for the first matching seat and shared by later ones.
    if (blocks[0] < 0) {
      for (int k = 0; k < 4; k++) {
        const uint32_t b = borrow_block(ppu);
        if (b == kNone) return;
        blocks[k] = (int32_t)b;
      }
      uint8_t portrait[32 * 32];
      Picture(kPortraitRows, 32, portrait);
      for (int k = 0; k < 4; k++) {
        memset(canvas, 0, sizeof(canvas));
        for (int r = 0; r < 16; r++) memcpy(canvas + 32 * r, portrait + 32 * (r + 16 * (k / 2)) + 16 * (k % 2), 16);
        write_block(ppu, (unsigned)blocks[k]);
      }
    }
    const unsigned colour = g_ram[kSeatColor + seat];
    const uint16_t *colors = kPortraitColors[colour > 5 ? 0 : colour];
    for (unsigned k = 1; k <= 9; k++) load_color(ppu, p, k, colors[k - 1]);
    for (int q = 0; q < 4; q++) {
      const unsigned j = (unsigned)quad[q];
      LogWord(ppu, kExtraOam, (uint16_t)(2 * j + 1), (uint16_t)((ppu->oam[2 * j + 1] & 0xFE00) | blocks[q]));
    }
  }
}

void draw_faces(Ppu *ppu) {
  const uint8_t mode = g_ram[kMode];
  // With bit 0 of kBattle clear, mode 8 and modes 13 to 115 have two entries to look at; otherwise
  // five are checked.
  const unsigned n = (g_ram[kBattle] & 1) ? 5 : (mode == 8 || (mode >= 13 && mode <= 115)) ? 2 : 5;
  int32_t face_block = -1, top_block = -1;  // faces 39 and 29
  for (unsigned i = 0; i < n; i++) {
    // Counted from 0 here, so 9 is the character that kSeatRoster holds as 10.
    if (g_ram[kObjCharacter + i] != 9) continue;
    const unsigned f = g_ram[kFaceObject + i];
    if (f > 95 || g_ram[kObjKind + f] != 6) continue;
    const uint8_t face = g_ram[kObjFace + f];
    if (face != 39 && face != 29) continue;
    const int fx = (g_ram[kObjX + f] | g_ram[kObjX + f + 1] << 8) & 0x1FF;
    const int fy = (g_ram[kObjY + f] - 17) & 0xFF;
    // The reference keeps the block for later objects with the same face, so each picture is built
    // once a frame.
    int32_t &block = face == 39 ? face_block : top_block;
    for (unsigned j = 0; j < 128; j++) {
      if (!ExtraOamVisible(ppu, j) || !ExtraOamLarge(ppu, j) || ppu->oam[2 * j + 1] > 0x3FFF) continue;
      if (ExtraOamX(ppu, j) != fx || ExtraOamY(ppu, j) != fy) continue;
      if (block < 0) {
        const uint32_t b = borrow_block(ppu);
        if (b == kNone) return;
        block = (int32_t)b;
        memset(canvas, 0, sizeof(canvas));
        if (face == 39) {
          uint8_t pic[16 * 16];
          Picture(kFaceRows, 16, pic);
          for (int r = 0; r < 16; r++) memcpy(canvas + 32 * r, pic + 16 * r, 16);
        } else {
          // Face 29 shows the first 16 of the figure's 24 rows, mirrored half included.
          for (int r = 0; r < 16; r++) memcpy(canvas + 32 * r, figure[r], 16);
        }
        write_block(ppu, (unsigned)block);
      }
      LogWord(ppu, kExtraOam, (uint16_t)(2 * j + 1), (uint16_t)((ppu->oam[2 * j + 1] & 0xFE00) | block));
    }
  }
}

void reset_plugin() {
  // Patches are taken back first; clearing installed lets a later activation install them again.
  GameRomPatchUndo(&patches);
  patched = installed = enabled = false;
}

}  // namespace

const GameRomSiteList kSubordinateSites = {"hidden character", kSites.data(), kSites.size()};

void SubordinateBeforeFrame(void) {
  // Activation may come before a ROM is loaded, so installing waits for the cartridge.
  if (enabled && !installed && g_rom && g_snes && g_snes->cart) Install();
}

bool SubordinateEnabled(void) { return enabled; }
void SubordinateActivate(void) { enabled = true; }
int SubordinatePatchCount(void) { return (int)patches.count; }

void SubordinateObserve(Ppu *ppu, int line, void *) {
  if (!ppu) return;
  if (line == 224) {
    if (!drawn) return;
    ExtraUndoWords(ppu, saved, &saved_count);
    memcpy(ppu->high_oam, saved_high, sizeof(saved_high));
    ppu->vram_writes++;
    ppu->oam_writes++;
    drawn = false;
    return;
  }
  // OBSEL up to 0x1F means small objects of 8 by 8 and large ones of 16 by 16, the sizes the
  // drawing counts on.
  if (line != 1 || !enabled || !patched || ppu->regs.obsel > 0x1F) return;
  if (!DecodeFigure()) return;
  // Both lists start empty before the first logged write, and the high table is copied before any
  // entry changes.
  saved_count = borrowed_count = 0;
  memcpy(saved_high, ppu->high_oam, sizeof(saved_high));
  if (ExtraOnSelectScreen()) {
    draw_grid_figure(ppu);
    draw_portraits(ppu);
  } else if (g_ram[kMode] > 4) {
    draw_faces(ppu);
  }
  if (saved_count) {
    drawn = true;
    ppu->vram_writes++;
    ppu->oam_writes++;
  }
}

void register_subordinate(void) { snes_mod_register_reset_callback(reset_plugin); }
