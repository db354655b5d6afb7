#include "game/extra_characters_mod.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "game/battle_variants_mod.h"
#include "game/boss_rush_mod.h"
#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "game/normal_coop_mod.h"
#include "game/ruskel_kings_mod.h"
#include "game/selection_color_mod.h"
#include "game/extra_abilities.h"
#include "game/subordinate_mod.h"
#include "game/vrn_rom.h"
#include "host/atomic_file.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// Work RAM ($7E:xxxx is offset xxxx, $7F:xxxx offset 0x10000 + xxxx).
enum : uint32_t {
  kMode = 0x1031,
  kSeatRoster = 0x625F,  // the game's per-seat choice bytes
  kGameCells = 0x62C9,
  kGameColors = 0x62D3,
  kCells = 0x1F800,
  kColors = 0x1F814,
  kSeatChoice = 0x1F828,
  kSeatColor = 0x1F82D,
  kFramePtrLow = 0x2EEA,  // 48 16-bit words
  kFramePtrBank = 0x2F4A,  // 48 words, bank in the low byte
};

// ---- Roster model -----------------------------------------------------------

bool enabled, tqe_extras, installed, patched;
bool gravok_ready;  // survives resets: each install attempt sets it
// Install sets both before it builds the patches, because grid_at and the neighbour tables read
// them. The values here stand until then.
int rows = 2, cols = 7;

// Roster ids by row and column; 0 is an empty cell. Id 19 sits alone in the seventh column, so
// with six columns it is out of reach whatever grid_at decides about it.
constexpr uint8_t kGrid[3][7] = {
    {1, 2, 3, 4, 5, 11, 19},
    {6, 7, 8, 9, 10, 12, 0},
    {13, 14, 15, 16, 17, 18, 0},
};
// Columns and rows are counted in 8-pixel tiles: the first of six columns, 5, is pixel 40.
constexpr uint8_t kGridX6[6] = {5, 9, 13, 17, 21, 25};
constexpr uint8_t kGridX7[7] = {3, 7, 11, 15, 19, 23, 27};
constexpr uint8_t kRowTiles2[2] = {15, 20};
constexpr uint8_t kRowTiles3[3] = {12, 16, 20};

// While this is false the queries below fall back to the game's own tables, or to 0.
bool Active(void) { return enabled && patched; }

// Returns the roster id in a cell, or 0 when the cell is off the grid, empty, or its character is
// not available now. The row is tested against the table's size, not against rows; with two rows,
// cell (2, 0) holds 13 but still gives 0 because ids 13 to 18 need rows == 3.
int grid_at(int row, int col) {
  if (row < 0 || row > 2 || col < 0 || col >= cols) return 0;
  const int n = kGrid[row][col];
  if (n >= 1 && n <= 10) return n;
  if (n == 11 || n == 12) return tqe_extras ? n : 0;
  if (n == 19) return tqe_extras && gravok_ready ? n : 0;
  if (n >= 13 && n <= 18) return rows == 3 ? n : 0;
  return 0;
}

// ---- Undo list of the cartridge image ---------------------------------------

GameRomPatch patch_records[64];
// Holds at most 64 records. Install compares its count with the number of patches it expects, so a
// patch added or removed in ApplyPatches must change that number as well.
GameRomPatchList patches{patch_records, 64, 0};

void patch(uint32_t address, const uint8_t *bytes, uint32_t length) {
  GameRomPatchApply(&patches, address, bytes, length);
}

// Replaces a cursor move of the picker's script code: the new cell from the
// table at $C2:60T indexed by the current cell, stored back, then skip on.
void move_patch(uint32_t address, uint32_t table, uint8_t skip) {
  // Only the low byte of the table's address goes into the script, with $C2:60 fixed around it, so
  // a table used here must start inside $C2:6000 to $C2:60FF.
  const uint8_t bytes[11] = {0x36, 0x34, 0x10, (uint8_t)table, 0x60, 0xC2, 0x5F, 0x34, 0x10, 0x45, skip};
  patch(address, bytes, sizeof(bytes));
}

void undo_patches(void) { GameRomPatchUndo(&patches); }

// Also clears installed, which would let the next frame try again. Install sets it back to true
// after a failed attempt for that reason.
void uninstall(void) {
  undo_patches();
  patched = false;
  installed = false;
}

// ---- This game's image: bounded reads ----------------------------------------

uint8_t Img8(uint32_t a) { return SnesRomImageByte(a & 0x3FFFFF); }
// Low byte first. Addresses may carry the $C0 bank: Img8 keeps 22 bits, so $C2:1240 reads image
// offset 0x021240.
uint16_t Img16(uint32_t a) { return (uint16_t)(Img8(a) | Img8(a + 1) << 8); }
uint32_t Img24(uint32_t a) { return Img16(a) | (uint32_t)Img8(a + 2) << 16; }

// Pointer tables of the game's code (image offsets of 24-bit pointers).
enum : uint32_t {
  kArchiveFrames = 0x16F3,
  kArchiveAnims = 0x1744,
  kChampionFrames = 0x16DE,
  kChampionAnims = 0x172F,
  kGravokFrames = 0x16F6,
  kGravokAnims = 0x1747,
  kReferenceFrames = 0x16FC,
  kReferenceAnims = 0x174D,
};

// Entry i (1-based) of a table: a 16-bit address in the table's own bank.
uint32_t TableEntry(uint32_t pointer_offset, unsigned i) {
  // Entries count from 1, so entry 3 is the word at table + 4. Entry 0 would read the word in
  // front of the table, which is why the art checks refuse id 0. The word supplies only 16 bits;
  // the bank comes from the table's own pointer.
  const uint32_t table = Img24(pointer_offset);
  return (table & 0xFF0000) | Img16(table + 2 * i - 2);
}
uint32_t FrameAt(uint32_t frames, unsigned id) { return TableEntry(frames, id); }
uint32_t AnimAt(uint32_t anims, unsigned a) { return TableEntry(anims, a); }

// One sprite of a frame, placed relative to the object's origin. Attribute bit 0 makes it 16 by 16
// instead of 8 by 8; Compose reads 0x40 as a horizontal and 0x80 as a vertical flip.
struct Piece {
  int x, y;
  unsigned tile;
  uint8_t attr;
  int size() const { return attr & 1 ? 16 : 8; }
};
// A frame is a count byte followed by seven-byte pieces, so piece 2 starts at frame + 15. The two
// positions are signed 16-bit words. The index is not checked against the count here.
Piece PieceAt(uint32_t frame, unsigned k) {
  const uint32_t at = frame + 1 + 7 * k;
  return {(int16_t)Img16(at), (int16_t)Img16(at + 2), Img16(at + 4), Img8(at + 6)};
}

// ---- Art buffers --------------------------------------------------------------

uint8_t archive[7680], champion[3392], gravok[7808];
// archive is needed for the install to go on at all; champion only adds the animated victory pose,
// and without it that pose comes from archive.
bool art_ready, champion_ready;

// Middle column and bottom edge of the reference figures, relative to the object's origin.
// ExtraRuskelAnchor replaces these starting values when it finds usable frames; the drawing lines
// figures up by them.
int32_t ruskel_cx = 0, ruskel_bottom = 11, gravok_cx = 0, gravok_bottom = 0;
// Set while a seat's figure of kind 8 is in its death pose. death_start holds the frame counter at
// which that pose began, and ExtraGravokDeathFrame picks its step from the difference.
bool death_seen[5];
uint32_t death_start[5];

// One byte per pixel, a colour index from 0 to 15 with 0 transparent. It is the only composing
// surface: composing another figure, or calling ExtraComposeGridFigure just to measure one,
// destroys what was there, so emit or paint_block must run before the next figure.
uint8_t canvas[kExtraCanvasW * kExtraCanvasH];

// The last three differing frame pointers of each object slot, newest first. An object's byte
// offset is twice its slot number.
uint32_t frame_history[48][3];

// Starts inside out, so a box that met no piece has left above right and is not used. The test on
// bottom also turns down frames that lie implausibly far from their origin.
struct Box {
  int left = 127, right = -128, bottom = -128;
  bool used() const { return left < right && bottom >= -63 && bottom <= 63; }
};
// Right and bottom are exclusive: an 8-pixel piece at y 3 gives a bottom of 11.
Box BoxOf(uint32_t frame, unsigned pieces) {
  Box b;
  for (unsigned k = 0; k < pieces; k++) {
    const Piece p = PieceAt(frame, k);
    if (p.x < b.left) b.left = p.x;
    if (p.x + p.size() > b.right) b.right = p.x + p.size();
    if (p.y + p.size() > b.bottom) b.bottom = p.y + p.size();
  }
  return b;
}

// Where a tile of a frame lies: a source of 32-byte planar tiles.
struct TileSource {
  const uint8_t *buffer;  // decompressed art, or null for the cartridge sheet
  uint32_t length;
  uint32_t sheet;
};

// The tile's 32 bytes into out; false when it is skipped.
bool FetchTile(const TileSource &src, unsigned t, uint8_t out[32]) {
  if (src.buffer) {
    // Decompressed art lies in 128-byte blocks of 16 by 16 pixels, each stored column by column:
    // top left, bottom left, top right, bottom right. Tile 19 is in row 1, column 3, so block 1
    // and quarter 3, at byte 128 + 96 = 224.
    const uint32_t block = (t / 32) * 8 + (t % 16) / 2, quarter = ((t / 16) % 2) + 2 * (t % 2);
    // The whole block has to lie in the buffer, even if the wanted quarter would still fit. A tile
    // turned down here stays transparent in the figure.
    if (128 * (uint64_t)block + 128 > src.length) return false;
    memcpy(out, src.buffer + 128 * block + 32 * quarter, 32);
    return true;
  }
  // A cartridge sheet is plain tile order, 32 bytes each. The second page of 256 tiles follows the
  // first directly, since 256 * 32 is 8192.
  const uint32_t at = src.sheet + 32 * (t & 0xFF) + 8192 * ((t >> 8) & 1);
  for (int i = 0; i < 32; i++) out[i] = Img8(at + (uint32_t)i);
  return true;
}

void Plot(int x, int y, uint8_t v) {
  // Colour 0 is not written, so what an earlier piece drew shows through a later one, and pixels
  // off the canvas are dropped. Callers rely on both and pass positions without clipping.
  if (v && x >= 0 && x < kExtraCanvasW && y >= 0 && y < kExtraCanvasH) canvas[y * kExtraCanvasW + x] = v;
}

void DrawTile(const uint8_t tile[32], int x, int y, bool hflip, bool vflip) {
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) {
      // The leftmost pixel is the top bit. Planes 0 and 1 alternate in the first 16 bytes of the
      // tile, planes 2 and 3 in the last 16, which makes a 4-bit colour.
      const int bit = 7 - c;
      const uint8_t v = (uint8_t)(((tile[2 * r] >> bit) & 1) | ((tile[2 * r + 1] >> bit) & 1) << 1 |
                                  ((tile[16 + 2 * r] >> bit) & 1) << 2 | ((tile[17 + 2 * r] >> bit) & 1) << 3);
      Plot(x + (hflip ? 7 - c : c), y + (vflip ? 7 - r : r), v);
    }
}

void Compose(uint32_t frame, const TileSource &src, int ox, int oy, bool small_pieces, uint32_t mask) {
  const unsigned n = Img8(frame);
  // Pieces are painted from last to first so that piece 0 ends up on top, the way the lower sprite
  // entry covers the higher one on the console.
  for (int k = (int)n - 1; k >= 0; k--) {
    // The mask can only leave out the first 32 pieces; the pieces after them are drawn whatever it
    // says.
    if (k < 32 && !((mask >> k) & 1)) continue;
    const Piece p = PieceAt(frame, (unsigned)k);
    const bool big = p.attr & 1, hflip = p.attr & 0x40, vflip = p.attr & 0x80;
    // Without small_pieces, the 8 by 8 pieces starting lower than row 1 below the origin are left
    // out. In play this is used for seats whose flags have 0x82 set.
    if (!big && !small_pieces && p.y > 1) continue;
    const int last = big ? 1 : 0;
    for (int r = 0; r <= last; r++)
      for (int c = 0; c <= last; c++) {
        uint8_t tile[32];
        if (!FetchTile(src, p.tile + 16 * (unsigned)r + (unsigned)c, tile)) continue;
        // The tiles of a large piece are n, n+1, n+16 and n+17. A flip has to swap these quarters
        // as well as mirror each tile: with hflip the left tile is drawn 8 pixels to the right.
        DrawTile(tile, ox + p.x + 8 * (hflip ? last - c : c), oy + p.y + 8 * (vflip ? last - r : r), hflip, vflip);
      }
  }
}

// ---- Art checks ---------------------------------------------------------------

// A frame descriptor with min..max pieces whose tiles all pass.
template <typename TileOk>
bool FrameOk(uint32_t frame, unsigned min, unsigned max, TileOk ok) {
  const unsigned n = Img8(frame);
  if (n < min || n > max) return false;
  for (unsigned k = 0; k < n; k++)
    if (!ok(PieceAt(frame, k).tile)) return false;
  return true;
}

// More lenient than FrameOk: one piece within the art is enough, because FetchTile skips tiles
// beyond the buffer. The limit of 244 is the buffer's 7808 bytes divided by 32.
bool GravokFrameOk(unsigned id) {
  if (id < 1 || id > 200) return false;
  const uint32_t frame = FrameAt(kGravokFrames, id);
  const unsigned n = Img8(frame);
  if (n < 1 || n > 24) return false;
  for (unsigned k = 0; k < n; k++)
    if (PieceAt(frame, k).tile < 244) return true;
  return false;
}

// ---- The install ----------------------------------------------------------------

constexpr uint32_t kCellRefs[19] = {0xC21240, 0xC212B5, 0xC68AD5, 0xC68AFE, 0xC68B1C, 0xC68C2F, 0xC68CA5,
                                    0xC68D19, 0xC68D8D, 0xC68DE9, 0xC69ACE, 0xC69BDA, 0xC69C43, 0xC69CB6,
                                    0xC69D1D, 0xC69D6C, 0xC69E1C, 0xC6A560, 0xC6A671};
// Like the list above, these are the addresses of three-byte operands inside the game's code, not
// of the instructions. Both lists serve twice: to check that the old table address stands there
// and to write the new one.
constexpr uint32_t kColorRefs[15] = {0xC212C3, 0xC68AE5, 0xC68B0C, 0xC68B2A, 0xC68C49, 0xC68CBF, 0xC68D33, 0xC68DA7,
                                     0xC69ADF, 0xC69BF4, 0xC69C5D, 0xC69CD0, 0xC69D37, 0xC69E3D, 0xC6A684};

// Bytes that must stand at an address before it is patched.
struct Sequence {
  uint32_t address;
  uint8_t length;
  uint8_t bytes[15];
};
// One entry for each place ApplyPatches overwrites besides the operand lists and the free region.
// A new patch site needs its expected bytes here, or a different image would be overwritten
// unnoticed.
constexpr Sequence kSequences[13] = {
    {0xC68C02, 15, {0x7B, 0x34, 0x10, 0x5D, 0x34, 0x10, 0x86, 0x06, 0x49, 0x05, 0x5B, 0x01, 0x5F, 0x34, 0x10}},
    {0xC68C78, 15, {0x7F, 0x34, 0x10, 0x5D, 0x34, 0x10, 0x86, 0x05, 0x49, 0x05, 0x5B, 0x0A, 0x5F, 0x34, 0x10}},
    {0xC68CEE, 11, {0x5D, 0x34, 0x10, 0x96, 0x06, 0x49, 0x0A, 0x5D, 0x34, 0x10, 0x61}},
    {0xC68D62, 11, {0x5D, 0x34, 0x10, 0x96, 0x06, 0x49, 0x0A, 0x5D, 0x34, 0x10, 0x61}},
    {0xC213E7, 4, {0x3A, 0x29, 0x0F, 0xAA}},
    {0xC21356, 4, {0x3A, 0x29, 0x0F, 0xAA}},
    {0xC42A3C, 5, {0xBF, 0x5F, 0x62, 0x7E, 0x3A}},
    {0xC0C93A, 4, {0xBF, 0x76, 0xC9, 0x80}},
    {0xC0C941, 4, {0xBF, 0x80, 0xC9, 0x80}},
    {0xC212D2, 10, {0x05, 0x0A, 0x0F, 0x14, 0x19, 0x05, 0x0A, 0x0F, 0x14, 0x19}},
    {0xC212DC, 10, {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x14, 0x14, 0x14, 0x14, 0x14}},
    {0xC43BDF, 6, {0x9C, 0xE7, 0x0A, 0x9D, 0xC2, 0x16}},
    {0xC67971, 3, {0xD1, 0x74, 0xC6}},
};
// The new code and tables all go into these 0x120 bytes: routines at $6088, $6094 and $60A4, four
// 20-byte neighbour tables from $60C0, cursor positions at $6110 and $6124, and the 20-byte
// character table at $6140, which ends at $6153. They are packed closely, so growing one means
// moving its neighbours.
constexpr uint32_t kFree = 0xC26040, kFreeSize = 0x120;
// The game's roster tables at $7E:62C9 (cells) and $7E:62D3 (colours), as
// long operands.
const uint8_t kCellTable[3] = {0xC9, 0x62, 0x7E}, kColorTable[3] = {0xD3, 0x62, 0x7E};

constexpr size_t kSiteCount = std::size(kCellRefs) + std::size(kColorRefs) + std::size(kSequences) + 1;
// Joined into one list at compile time: 19 + 15 + 13 sites and, last, the free region, which has
// no expected bytes. kSiteCount must follow any list added here.
constexpr std::array<GameRomSite, kSiteCount> kSites = [] {
  std::array<GameRomSite, kSiteCount> s{};
  size_t n = 0;
  for (uint32_t a : kCellRefs) s[n++] = {a, sizeof(kCellTable), kCellTable};
  for (uint32_t a : kColorRefs) s[n++] = {a, sizeof(kColorTable), kColorTable};
  for (const Sequence &q : kSequences) s[n++] = {q.address, q.length, q.bytes};
  s[n] = {kFree, kFreeSize, nullptr};
  return s;
}();

bool ImageIsTheExpectedOne(void) { return GameRomSitesMatch(kExtraCharactersSites); }

void ApplyPatches(void) {
  // These are $7F:F800 and $7F:F814, the same places as kCells and kColors, in the byte order of a
  // long operand.
  static const uint8_t kNewCells[3] = {0x00, 0xF8, 0x7F}, kNewColors[3] = {0x14, 0xF8, 0x7F};
  for (uint32_t a : kCellRefs) patch(a, kNewCells, 3);
  for (uint32_t a : kColorRefs) patch(a, kNewColors, 3);

  // The neighbour tables are indexed by roster id itself, hence 20 entries with entry 0 unused;
  // the cursor positions are indexed by id - 1. Characters that are not available keep zeros.
  uint8_t right[20] = {}, left[20] = {}, down[20] = {}, up[20] = {}, xs[19] = {}, ys[19] = {};
  const uint8_t *col_tiles = cols == 7 ? kGridX7 : kGridX6;
  const uint8_t *row_tiles = rows == 3 ? kRowTiles3 : kRowTiles2;
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      const int n = grid_at(r, c);
      if (!n) continue;
      // Walks right with wraparound until it meets a character. Counting up to cols brings the
      // search back to the cell itself, so a character alone in its line gets itself and not 0.
      // With seven columns, right of 12 is the empty seventh cell, so the cursor goes on to 6.
      for (int d = 1; d <= cols; d++)
        if (int m = grid_at(r, (c + d) % cols)) {
          right[n] = (uint8_t)m;
          break;
        }
      // Adding cols keeps the remainder from going negative at the left edge; the upward search
      // does the same with rows.
      for (int d = 1; d <= cols; d++)
        if (int m = grid_at(r, (c - d + cols) % cols)) {
          left[n] = (uint8_t)m;
          break;
        }
      for (int d = 1; d <= rows; d++)
        if (int m = grid_at((r + d) % rows, c)) {
          down[n] = (uint8_t)m;
          break;
        }
      for (int d = 1; d <= rows; d++)
        if (int m = grid_at((r - d + rows) % rows, c)) {
          up[n] = (uint8_t)m;
          break;
        }
      // In pixels: with seven columns and two rows the first cell gets x = 3 * 8 = 24 and y = 15 *
      // 8 + 24 = 144.
      xs[n - 1] = (uint8_t)(col_tiles[c] * 8);
      ys[n - 1] = (uint8_t)(row_tiles[r] * 8 + 24);
    }
  patch(0xC260C0, right, 20);
  patch(0xC260D4, left, 20);
  patch(0xC260E8, down, 20);
  patch(0xC260FC, up, 20);
  patch(0xC26110, xs, 19);
  patch(0xC26124, ys, 19);

  // kClamp: DEC A; AND #$1F; CMP #$0A; BCC +2; LDA #$00; TAX; RTL
  static const uint8_t kClamp[11] = {0x3A, 0x29, 0x1F, 0xC9, 0x0A, 0x90, 0x02, 0xA9, 0x00, 0xAA, 0x6B};
  // Turns a roster id into a character index of 0 to 9. The replaced code masked with $0F, which
  // would give 10 for id 11; here id 11 becomes 10, fails the compare and ends as 0, and id 19
  // does likewise. The closing TAX is part of the code it stands in for.
  patch(0xC26088, kClamp, sizeof(kClamp));
  // kStageInit: LDA $7E:625F,X; STA $7F:F828,X; CMP #$0B; BCC +2; LDA #$01; DEC A; RTL
  static const uint8_t kStageInit[16] = {0xBF, 0x5F, 0x62, 0x7E, 0x9F, 0x28, 0xF8, 0x7F,
                                         0xC9, 0x0B, 0x90, 0x02, 0xA9, 0x01, 0x3A, 0x6B};
  // The seat's real choice is stored at $7F:F828 before it is reduced, since afterwards ids from
  // 11 up are all character 0. The drawing needs both: the stored choice to pick the figure, and
  // character 0 as a sign that the seat may be redrawn.
  patch(0xC26094, kStageInit, sizeof(kStageInit));
  uint8_t columns[10];
  // The game's ten cells are two rows of five, so the same five columns are written twice.
  for (int i = 0; i < 10; i++) columns[i] = col_tiles[i % 5];
  patch(0xC212D2, columns, 10);
  // Two rows need no patch here: the image's own bytes, 15 and 20, already equal kRowTiles2. This
  // is why the expected patch count differs by one between the two layouts.
  if (rows == 3) {
    static const uint8_t kRows3[10] = {0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x10, 0x10, 0x10, 0x10, 0x10};
    patch(0xC212DC, kRows3, 10);
  }
  // The opcode stays the same, a long load indexed by X; only the table address changes, to the x
  // and y tables written above.
  static const uint8_t kCursorX[4] = {0xBF, 0x10, 0x61, 0xC2}, kCursorY[4] = {0xBF, 0x24, 0x61, 0xC2};
  patch(0xC0C93A, kCursorX, 4);
  patch(0xC0C941, kCursorY, 4);
  // The four scripts are, in this order, right, left, up and down; up takes the table at $60FC and
  // down the one at $60E8.
  move_patch(0xC68C02, 0xC260C0, 0x10);
  move_patch(0xC68C78, 0xC260D4, 0x10);
  move_patch(0xC68CEE, 0xC260FC, 0x0E);
  move_patch(0xC68D62, 0xC260E8, 0x0E);
  static const uint8_t kJslClamp[4] = {0x22, 0x88, 0x60, 0xC2};
  // A four-byte long call fits exactly over the decrement, mask and transfer it replaces. The next
  // two call sites are longer and are filled up with NOPs.
  patch(0xC213E7, kJslClamp, 4);
  patch(0xC21356, kJslClamp, 4);
  static const uint8_t kJslStageInit[5] = {0x22, 0x94, 0x60, 0xC2, 0xEA};
  patch(0xC42A3C, kJslStageInit, 5);
  // kSetCharacter: STZ $0AE7; CMP #$0A; BCC +2; LDA #$00; STA $16C2,X; RTL
  static const uint8_t kSetCharacter[13] = {0x9C, 0xE7, 0x0A, 0xC9, 0x0A, 0x90, 0x02,
                                            0xA9, 0x00, 0x9D, 0xC2, 0x16, 0x6B};
  // Does the work of the two stores it replaces, but turns a character number of 10 or more into 0
  // before storing it.
  patch(0xC260A4, kSetCharacter, sizeof(kSetCharacter));
  static const uint8_t kJslSetCharacter[6] = {0x22, 0xA4, 0x60, 0xC2, 0xEA, 0xEA};
  patch(0xC43BDF, kJslSetCharacter, 6);
  // The per-character byte table grows to 20 entries; the extra ones repeat the first.
  uint8_t per_character[20];
  // If this read fails the table is not written, the patch count comes out one short, and Install
  // takes everything back, including the pointer changed just below.
  if (GameRomRead(0xC674D1, per_character, 9)) {
    for (int i = 9; i < 20; i++) per_character[i] = per_character[0];
    patch(0xC26140, per_character, 20);
  }
  static const uint8_t kNewTable[3] = {0x40, 0x61, 0xC2};
  patch(0xC67971, kNewTable, 3);
}

// Runs once until the next reset: installed is set first, so a wrong image or unusable art is not
// tried again on each frame. The image is checked before any art is read from it, and nothing is
// patched until the archive art has passed.
void Install(void) {
  installed = true;
  if (!ImageIsTheExpectedOne()) return;
  art_ready = ExtraDecompress(0xCC289D, archive, sizeof(archive), 0xCC40E4) && ExtraCheckArt();
  if (!art_ready) return;
  // These two may fail without stopping the install. gravok_ready has to be settled before
  // ApplyPatches, because grid_at decides by it whether id 19 gets a cell.
  champion_ready = ExtraDecompress(0xD6D871, champion, sizeof(champion), 0xD6E0BB) && ExtraCheckChampion();
  gravok_ready = ExtraDecompress(0xCC657D, gravok, sizeof(gravok), 0xCC8001) && ExtraCheckGravok();
  const bool ruskel = RuskelKingsReady();
  rows = ruskel ? 3 : 2;
  cols = tqe_extras ? 7 : 6;
  if (!ruskel && !tqe_extras) return;
  ApplyPatches();
  // The install counts only if each patch was recorded: 34 operands and 22 others, plus the row
  // table when there are three rows. Otherwise the image is put back as a whole, since half of the
  // patches would leave code pointing at tables that are not there.
  patched = patches.count == (rows == 3 ? 57u : 56u);
  if (patched) {
    ExtraRuskelAnchor();
  } else {
    uninstall();
    installed = true;
  }
}

// Cells 11 to 19 are rewritten before each frame, so a character that is not available reads as an
// empty cell. Cells 1 to 10 are left to the game. A colour out of range goes back to 0: 5 is too
// high for ids 13 to 18, while 11, 12 and 19 accept up to 6.
void KeepCells(void) {
  uint8_t *cells = g_ram + kCells, *colors = g_ram + kColors;
  for (int n = 11; n <= 19; n++) {
    const bool extra = n == 11 || n == 12 || n == 19;
    bool live;
    if (n == 19)
      live = tqe_extras && gravok_ready;
    else if (extra)
      live = tqe_extras;
    else
      live = rows == 3;
    cells[n - 1] = live ? (uint8_t)n : 0;
    if (colors[n - 1] >= (extra ? 7 : 5)) colors[n - 1] = 0;
  }
}

// In mode 2 the five choices and the five colours behind them are cleared as one run of ten bytes,
// unless the boss rush keeps them. In mode 4 the colours follow the roster bytes; ids up to 10 are
// left alone.
void KeepSeats(void) {
  const uint8_t mode = g_ram[kMode];
  if (mode == 2) {
    if (!BossRushKeepChoices()) memset(g_ram + kSeatChoice, 0, 10);
  } else if (mode == 4) {
    for (unsigned seat = 0; seat < 5; seat++) {
      const uint8_t r = g_ram[kSeatRoster + seat];
      if (r == 11 || r == 12 || r == 19) {
        g_ram[kSeatColor + seat] = 0;
      } else if (r >= 13 && r <= 18) {
        // With no chosen colour the seat's number serves, so seats with the same character differ.
        // A choice of 7 becomes colour 2.
        const int chosen = SelectionColorSeat(seat);
        g_ram[kSeatColor + seat] = (uint8_t)(chosen < 0 ? seat : (unsigned)chosen % 5);
      }
    }
  }
}

// Sprites on screen can belong to a frame the object has already left. Keeping the last pointers
// lets match_native recognise them still.
void KeepFrameHistory(void) {
  for (unsigned k = 0; k < 48; k++) {
    const uint32_t value = (uint32_t)g_ram[kFramePtrBank + 2 * k] << 16 | g_ram[kFramePtrLow + 2 * k] |
                           (uint32_t)g_ram[kFramePtrLow + 2 * k + 1] << 8;
    uint32_t *h = frame_history[k];
    // Only a change moves the history along; otherwise a pose held for three frames would push out
    // the older pointers.
    if (value == h[0]) continue;
    h[2] = h[1];
    h[1] = h[0];
    h[0] = value;
  }
}

// gravok_ready, the art buffers and the grid size are left as they are. With installed cleared,
// the next frame that finds the characters enabled installs again from the start.
void reset_plugin(void) {
  undo_patches();
  patched = installed = tqe_extras = enabled = false;
}

void activate(void) {
  enabled = true;
  tqe_extras = true;
  SubordinateActivate();
}

}  // namespace

const GameRomSiteList kExtraCharactersSites = {"extra characters", kSites.data(), kSites.size()};

// ---- Frame step -------------------------------------------------------------------

void ExtraCharactersBeforeFrame(void) {
  // Even without the activation below, the earlier game's characters can switch the code on.
  // tqe_extras then stays false, so 11, 12 and 19 are missing and the grid has six columns.
  if (!enabled) {
    if (!RuskelKingsWanted()) return;
    enabled = true;
  }
  // Waits for the image and the cartridge to exist. The steps after it touch work RAM that only
  // the patched code uses, so they are left out when the install did not succeed.
  if (!installed && g_rom && g_snes && g_snes->cart) Install();
  if (!patched) return;
  SpecialAbilitiesInstall();
  KeepCells();
  KeepSeats();
  KeepFrameHistory();
}

bool ExtraCharactersEnabled(void) { return enabled; }

void register_extra_characters(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.extra-characters.characters", activate);
}

// ---- Roster queries -----------------------------------------------------------------

bool TqeExtrasEnabled(void) { return tqe_extras; }
bool ExtraCharactersInstalled(void) { return Active(); }
// Callers get 19 cells in the mod's table or 10 in the game's; PickerCellCount must be asked along
// with the pointer, as the two change together.
uint8_t *PickerCellCharacters(void) { return g_ram + (Active() ? kCells : kGameCells); }
uint8_t *PickerCellColors(void) { return g_ram + (Active() ? kColors : kGameColors); }
int PickerCellCount(void) { return Active() ? 19 : 10; }
// Agrees with the patched stage code, which also lets ids 11 to 19 play as the first character.
unsigned ExtraBaseChoice(unsigned roster_id) { return roster_id >= 11 && roster_id <= 19 ? 1 : roster_id; }

void ExtraSetSeatChoice(unsigned seat, uint8_t roster_id) {
  if (seat <= 4 && Active()) g_ram[kSeatChoice + seat] = roster_id;
}

void ExtraSetSeatColor(unsigned seat, unsigned colour) {
  if (seat < 5 && colour < 5 && Active()) g_ram[kSeatColor + seat] = (uint8_t)colour;
}

uint8_t ExtraCharacterSeatChoice(unsigned seat) { return seat <= 4 && Active() ? g_ram[kSeatChoice + seat] : 0; }
uint8_t ExtraCharacterSeatColor(unsigned seat) { return seat <= 4 && Active() ? g_ram[kSeatColor + seat] : 0; }

// 0 means the id is not one of the added characters.
int ExtraCharacterColorCount(unsigned roster_id) {
  if (roster_id == 11 || roster_id == 12 || roster_id == 19) return 1;
  return roster_id >= 13 && roster_id <= 18 ? 5 : 0;
}

int ExtraGridRows(void) { return rows; }
int ExtraGridCols(void) { return cols; }
// Adds the limit by rows that grid_at leaves out.
int ExtraGridAt(int row, int col) { return row < rows ? grid_at(row, col) : 0; }
int ExtraPatchCount(void) { return (int)patches.count; }
bool ExtraGravokReady(void) { return gravok_ready; }
const uint32_t *ExtraFrameHistory(unsigned slot) { return slot < 48 ? frame_history[slot] : nullptr; }

// ---- Art ----------------------------------------------------------------------------

bool ExtraDecompress(uint32_t address, uint8_t *out, uint32_t length, uint32_t expected_end) {
  // The decompressor returns the address where the stream ended. Comparing it with the known end
  // reveals a different or damaged stream. The bank's top bits are dropped first, so $CC:40E4 and
  // $0C:40E4 count as equal.
  const uint32_t end = BattleVariantsDecompress(address, out, length);
  return (end & 0x3FFFFF) == (expected_end & 0x3FFFFF);
}

// Goes through the animations of ids 11 and 12, standing and walking from 30 and 43, attacks from
// 35 and 48, so that the drawing can use their frame ids without testing them again.
bool ExtraCheckArt(void) {
  static const struct {
    unsigned first, last, entries;
  } kSets[4] = {{30, 34, 4}, {35, 38, 5}, {43, 47, 4}, {48, 51, 3}};
  for (const auto &set : kSets)
    for (unsigned a = set.first; a <= set.last; a++) {
      const uint32_t list = AnimAt(kArchiveAnims, a);
      for (unsigned e = 0; e < set.entries; e++) {
        // An animation is a list of byte pairs with the frame id first; entry 2 is therefore 4
        // bytes in.
        const unsigned id = Img8(list + 2 * e);
        if (id < 1 || id > 150) return false;
        if (!FrameOk(FrameAt(kArchiveFrames, id), 1, 16, [](unsigned t) { return t < 256; })) return false;
      }
    }
  return true;
}

bool ExtraCheckChampion(void) {
  // The same two animations as kChampionAnim. A list ends at frame id 0 and must have 2 to 7
  // entries. Durations of 0 are refused because compose_in_play adds them up to choose the frame.
  for (unsigned a : {80u, 78u}) {
    const uint32_t list = AnimAt(kChampionAnims, a);
    unsigned e = 0;
    for (; e < 8; e++) {
      const unsigned id = Img8(list + 2 * e);
      if (id == 0) break;
      if (Img8(list + 2 * e + 1) == 0) return false;
      if (!FrameOk(FrameAt(kChampionFrames, id), 1, 16, [](unsigned t) { return t <= 88; })) return false;
    }
    if (e < 2 || e > 7) return false;
  }
  return true;
}

bool ExtraCheckGravok(void) {
  static const uint8_t kPairs[21][2] = {{57, 8}, {58, 8}, {59, 8}, {60, 8}, {61, 3}, {62, 3}, {63, 3},
                                        {64, 3}, {65, 8}, {66, 8}, {67, 8}, {68, 8}, {69, 3}, {70, 3},
                                        {71, 3}, {72, 3}, {73, 4}, {78, 2}, {81, 3}, {82, 4}, {83, 1}};
  // Pairs of animation number and how many entries of it must be valid. The loop after it covers
  // the death frames, which are used by id and not through an animation.
  for (const auto &pair : kPairs) {
    const uint32_t list = AnimAt(kGravokAnims, pair[0]);
    for (unsigned e = 0; e < pair[1]; e++)
      if (!GravokFrameOk(Img8(list + 2 * e))) return false;
  }
  for (unsigned id = 152; id <= 169; id++)
    if (!GravokFrameOk(id)) return false;
  return true;
}

// Measures the reference figure and one standing frame of kind 8, so that figures of different
// sizes can stand on the same spot. A frame with no usable box leaves the earlier values in place.
void ExtraRuskelAnchor(void) {
  const uint32_t reference = FrameAt(kReferenceFrames, Img8(AnimAt(kReferenceAnims, 71)));
  const unsigned n = Img8(reference);
  if (n < 1 || n > 16) return;
  const Box box = BoxOf(reference, n);
  if (box.used()) {
    ruskel_cx = (box.left + box.right) / 2;
    ruskel_bottom = box.bottom;
  }
  if (!gravok_ready) return;
  const uint32_t frame = FrameAt(kGravokFrames, ExtraGravokFrame(58, 2));
  unsigned count = Img8(frame);
  // The checks allow frames of up to 24 pieces, but only the first 16 are measured.
  if (count > 16) count = 16;
  if (!count) return;
  const Box g = BoxOf(frame, count);
  if (g.used()) {
    gravok_cx = (g.left + g.right) / 2;
    gravok_bottom = g.bottom;
  }
}

void ExtraAnchors(int32_t *rcx, int32_t *rbottom, int32_t *gcx, int32_t *gbottom) {
  *rcx = ruskel_cx;
  *rbottom = ruskel_bottom;
  *gcx = gravok_cx;
  *gbottom = gravok_bottom;
}

uint8_t ExtraGravokFrame(unsigned animation, unsigned entry) {
  return Img8(AnimAt(kGravokAnims, animation) + 2 * entry);
}

uint8_t ExtraGravokDeathFrame(unsigned seat) {
  static const uint8_t kDeathSteps[20][2] = {{152, 6}, {153, 4}, {154, 4}, {155, 4}, {156, 4}, {157, 4}, {158, 4},
                                             {159, 2}, {160, 2}, {161, 2}, {162, 2}, {163, 2}, {164, 2}, {165, 2},
                                             {166, 3}, {167, 3}, {166, 3}, {167, 3}, {168, 6}, {169, 255}};
  // A seat whose death was not noted gets the first frame of the sequence.
  if (seat > 4 || !death_seen[seat]) return 152;
  // Unsigned subtraction stays right when the frame counter wraps around.
  const uint32_t elapsed = snes_frame_counter - death_start[seat];
  if (elapsed <= 5) return 152;
  uint32_t end = 0;
  // Adds up the durations until they pass the elapsed time: at 7 frames the first sum, 6, is too
  // small and the second, 10, gives frame 153. The steps before the last total 62 frames; from
  // then on it is 169.
  for (const auto &step : kDeathSteps) {
    end += step[1];
    if (elapsed < end) return step[0];
  }
  return 169;
}

void ExtraNoteDeath(unsigned seat, bool seen, uint32_t start) {
  if (seat > 4) return;
  death_seen[seat] = seen;
  death_start[seat] = start;
}

uint8_t *ExtraCanvas(void) { return canvas; }
void ExtraCanvasClear(void) { memset(canvas, 0, sizeof(canvas)); }

void ExtraComposePieces(uint32_t frame, const uint8_t *tiles, uint32_t length, int origin_x, int origin_y,
                        bool small_pieces, uint32_t mask) {
  Compose(frame, TileSource{tiles, length, 0}, origin_x, origin_y, small_pieces, mask);
}

void ExtraComposeSheet(uint32_t frame, uint32_t sheet) {
  // Canvas point (16, 42) stands for the object's origin, so callers place the result at the
  // object's position minus 16 and minus 42. An origin changed here must be changed there too.
  Compose(frame, TileSource{nullptr, 0, sheet}, 16, 42, true, 0xFFFFFFFFu);
}

// The type is the roster id minus 1, so 10 to 18. The canvas is cleared first even when the answer
// is false, so nothing composed earlier survives the call.
bool ExtraComposeGridFigure(int type) {
  ExtraCanvasClear();
  if (type == 10 || type == 11) {
    static const unsigned kAnimBase[2] = {30, 43};
    const uint32_t frame = FrameAt(kArchiveFrames, Img8(AnimAt(kArchiveAnims, kAnimBase[type - 10])));
    ExtraComposePieces(frame, archive, sizeof(archive), 16, 42, true, 0xFFFFFFFFu);
    return true;
  }
  if (type >= 12 && type <= 17) {
    if (rows != 3) return false;
    uint8_t frame[32 * 32];
    if (!VrnFrameAt(VrnFramePc((unsigned)(type - 12), 6), frame)) return false;
    int first = 32, last = -1, bottom = -1;
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++)
        if (frame[y * 32 + x]) {
          if (x < first) first = x;
          if (x > last) last = x;
          bottom = y;
        }
    if (bottom < 0) return false;
    // Centres the drawn pixels on column 16 and puts their lowest row on row 49. With pixels in
    // columns 8 to 23 the middle is 16 and dx is 0.
    const int dx = 16 - (first + last + 1) / 2, dy = 49 - bottom;
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++) Plot(x + dx, y + dy, frame[y * 32 + x]);
    return true;
  }
  if (type == 18) {
    if (!gravok_ready) return false;
    const uint32_t frame = FrameAt(kGravokFrames, ExtraGravokFrame(58, 2));
    ExtraComposePieces(frame, gravok, sizeof(gravok), 16 - gravok_cx, 49 - gravok_bottom, true, 0xFFFFFFFFu);
    return true;
  }
  return false;
}

// Rows off the canvas count as empty, so callers may scan past the edge.
bool ExtraRowEmpty(int row) {
  if (row < 0 || row >= kExtraCanvasH) return true;
  for (int x = 0; x < kExtraCanvasW; x++)
    if (canvas[row * kExtraCanvasW + x]) return false;
  return true;
}

// A blank canvas gives the canvas height here and -1 from ExtraCanvasBottom, so top lies below
// bottom in that case.
int ExtraCanvasTop(void) {
  for (int y = 0; y < kExtraCanvasH; y++)
    if (!ExtraRowEmpty(y)) return y;
  return kExtraCanvasH;
}

int ExtraCanvasBottom(void) {
  for (int y = kExtraCanvasH - 1; y >= 0; y--)
    if (!ExtraRowEmpty(y)) return y;
  return -1;
}

// ---- Sprite blocks, palettes and sprite matching ------------------------------------
//
// The figures are drawn into the picture unit's memories at line 1 and every
// word is put back at line 224, so the emulated machine never sees them.

namespace {

// Work RAM offsets. The kObj arrays are indexed by an object's byte offset, which is even and
// below 0x60; the kSeat arrays are indexed by seat, and kSeatObject gives the object offset
// belonging to a seat. Values of 0x60 and more there mean there is no object to use.
enum : uint32_t {
  kObjX = 0x055F,
  kObjY = 0x05BF,
  kObjPalette = 0x06DF,
  kObjPose = 0x079F,
  kObjPhase = 0x07FF,
  kObjType = 0x04FF,
  kSeatObject = 0x17FA,
  kSeatFlags = 0x1782,
  kSeatCharacter = 0x16C2,
  kSeatCell = 0x16AA,
  kSeatExtraPoses = 0x15A2,
  kPortraitObject = 0x62BF,
  kIconObject = 0x35C5,
  kPlayFlags = 0x1D1A,
  kStageOn = 0x0AEE,
  kMountBase = 0x1CBF,
};

constexpr uint32_t kNone = 0xFFFFFFFFu;
// Limit of the undo list. Once it is full PutWord writes nothing more, because a word that could
// not be logged could not be put back.
constexpr uint32_t kMaxSaved = 3072;

enum Mem : uint8_t { kCgram = kExtraCgram, kOamWords = kExtraOam, kVram = kExtraVram };
using SavedWord = ExtraSavedWord;
// Old values of the words changed in this picture, in the order of writing.
SavedWord saved[kMaxSaved];
uint32_t saved_count;
// The high sprite bits are not words of the undo list; SetHighBits changes them directly, so the
// whole table is copied at the start and copied back at the end.
uint8_t saved_high[32];
// The game's sprite colours at the start of the picture, from which apply_line_loads restores a
// palette below a figure that borrowed it.
uint16_t frame_obj_colors[128];
// Palettes that already carry colours written by this code in the current picture.
bool palette_given[8];
// The palette given to each colour key, or -1. Keys 0 to 71 are ordinary ones; the upper 72 are
// their darkened versions.
int32_t key_palette[144];
uint16_t borrowed[128];
uint32_t borrowed_count;
// Entries filled by the latest emit that drew something, leaving out late ones.
// compose_pageless_mounts reads them right after its call to reorder mount and rider.
uint8_t emitted_slots[16];
uint32_t emitted_count;
// A sprite to be written when the picture reaches a certain line, using an entry whose earlier
// sprite has already been shown by then.
struct LatePlace {
  int line;
  uint8_t entry;
  uint16_t x;
  uint8_t y;
  uint16_t tile;
  uint8_t palette, priority;
};
LatePlace late_places[48];
uint32_t late_count;
// -1 turns late placement off; compose_grid sets a line only while it draws a row.
int late_line = -1;
// Colours to load into a sprite palette at a line. Key 0xFFFF stands for the game's own colours
// from the start of the picture.
struct LineLoad {
  int line;
  uint8_t palette;
  uint16_t key;
};
LineLoad line_loads[64];
uint32_t line_load_count;
// Screen box with all four edges inclusive.
struct TintBox {
  int left, top, right, bottom;
};
TintBox tints[2];
uint32_t tint_count;
uint16_t tint_color;
uint8_t tint_cgwsel;
uint16_t tint_fixed;
uint32_t tint_windowsel;
uint8_t tint_w1l, tint_w1r, tint_w2l, tint_w2r;
bool tinting, drawn;
// Set only while SpecialAbilityDraw runs, or by the test seam; without it the effect functions
// draw nothing and return false.
Ppu *effect_ppu;
uint8_t *effect_taken;
// Sprite entries already claimed in this picture, by figures or by the game's sprites they
// replace.
uint8_t taken_flags[128];

// pose_age's per-seat record.
uint8_t age_last[5];
// The last frame in which a seat's pose was asked for, and the frame in which it began.
uint32_t age_seen[5], age_since[5];

// The masks are the sizes of the memories in words: 256 colours, 256 words of sprite entries,
// 32768 words of video memory. An index beyond them wraps.
uint16_t *MemWord(Ppu *ppu, uint8_t mem, uint16_t index) {
  if (mem == kCgram) return &ppu->cgram[index & 0xFF];
  if (mem == kOamWords) return &ppu->oam[index & 0xFF];
  return &ppu->vram[index & 0x7FFF];
}

// Writes one word through the undo list; skipped once the list is full.
bool PutWord(Ppu *ppu, uint8_t mem, uint16_t index, uint16_t value) {
  return ExtraLogWord(ppu, saved, kMaxSaved, &saved_count, mem, index, value);
}

void RestoreSaved(Ppu *ppu) { ExtraUndoWords(ppu, saved, &saved_count); }

// ---- OAM entries.
bool Visible(const Ppu *ppu, unsigned j) { return (ppu->oam[2 * j] & 0xF000) != 0xE000; }
// Four entries share a byte: bit 0 is bit 8 of x and bit 1 the size. Entry 5 is in byte 1, bits 2
// and 3.
unsigned HighBits(const Ppu *ppu, unsigned j) { return (ppu->high_oam[j >> 2] >> (2 * (j & 3))) & 3; }
int EntryX(const Ppu *ppu, unsigned j) { return (ppu->oam[2 * j] & 0xFF) | (int)(HighBits(ppu, j) & 1) << 8; }
int EntryY(const Ppu *ppu, unsigned j) { return ppu->oam[2 * j] >> 8; }
bool Large(const Ppu *ppu, unsigned j) { return HighBits(ppu, j) & 2; }
unsigned EntryPalette(const Ppu *ppu, unsigned j) { return (ppu->oam[2 * j + 1] >> 9) & 7; }
unsigned EntryTile(const Ppu *ppu, unsigned j) { return ppu->oam[2 * j + 1] & 0x1FF; }
unsigned EntryPriority(const Ppu *ppu, unsigned j) { return (ppu->oam[2 * j + 1] >> 12) & 3; }
void SetHighBits(Ppu *ppu, unsigned j, unsigned bits) {
  uint8_t &b = ppu->high_oam[j >> 2];
  const unsigned shift = 2 * (j & 3);
  b = (uint8_t)((b & ~(3u << shift)) | (bits & 3) << shift);
}
// An entry's top row on screen (y, or y - 256 from 0xF0 on) and height.
int EntryTop(const Ppu *ppu, unsigned j) { return ppu->oam[2 * j] < 0xF000 ? EntryY(ppu, j) : EntryY(ppu, j) - 256; }
// Holds for the 8 and 16 pixel size pair, which the observer requires before it draws.
int EntryHeight(const Ppu *ppu, unsigned j) { return Large(ppu, j) ? 16 : 8; }
bool PaletteInUse(const Ppu *ppu, unsigned p) {
  for (unsigned j = 0; j < 128; j++)
    if (Visible(ppu, j) && EntryPalette(ppu, j) == p) return true;
  return false;
}
// Moves the entry to row 224, under the visible picture, and keeps its x. Visible then reports it
// as hidden, so its slot can be found again as a free one.
void HideEntry(Ppu *ppu, unsigned j) { PutWord(ppu, kOamWords, (uint16_t)(2 * j), (uint16_t)((ppu->oam[2 * j] & 0xFF) | 0xE000)); }

// Notes the block at once, since no sprite entry refers to it yet and the next search would find
// the same tiles free.
uint32_t borrow_block(Ppu *ppu) {
  if (borrowed_count >= 128) return kNone;
  const uint32_t b = ExtraFreeBlock(ppu, borrowed, borrowed_count);
  if (b != kNone) borrowed[borrowed_count++] = (uint16_t)b;
  return b;
}

void paint_block(Ppu *ppu, unsigned block, int cx, int cy) {
  for (unsigned q = 0; q < 4; q++) {
    // A 16 by 16 sprite takes its lower tiles from the next row of the 16-tile-wide sheet, so they
    // are block + 16 and block + 17.
    const unsigned tile = block + (q % 2) + 16 * (q / 2);
    uint16_t words[16];
    ExtraTileWords(canvas, kExtraCanvasW, kExtraCanvasH, cx + 8 * (int)(q % 2), cy + 8 * (int)(q / 2), words);
    const uint32_t at = ExtraTileAddress(ppu, tile);
    for (uint32_t w = 0; w < 16; w++) PutWord(ppu, kVram, (uint16_t)((at + w) & 0x7FFF), words[w]);
  }
}

// Colour k (1..15) of a palette source.
uint16_t SourceColor(unsigned source, unsigned k) {
  // The source is a key from KeyOf: kind * 8 + colour. Key 35 is kind 4, colour 3, and asks
  // VrnColor for character 2. The table for keys 64 to 71 has no transparent entry, hence k - 1.
  // Darkened keys fall through to 0, so such a figure becomes a black shape.
  if (source & 0x1000) return 0;
  if (source < 8) return Img16(0xC18FC6 + 2 * k) & 0x7FFF;
  if (source < 16) return Img16(0xC18FA6 + 2 * k) & 0x7FFF;
  if (source < 64) return VrnColor(source / 8 - 2, source % 8, k) & 0x7FFF;
  if (source < 72) return Img16(0x19070 + 2 * (k - 1)) & 0x7FFF;
  return 0;
}

void load_palette(Ppu *ppu, unsigned p, unsigned source) {
  // Sprite palettes begin at colour 128, so colour 1 of palette 3 is word 177. Colour 0 is
  // transparent and stays untouched.
  for (unsigned k = 1; k <= 15; k++) PutWord(ppu, kCgram, (uint16_t)(128 + 16 * (p & 7) + k), SourceColor(source, k));
}

// A key outside the table gives -1; its palette is then loaded but not remembered for a second
// figure.
int KeyIndex(unsigned source) {
  if (source & 0x1000) source = 72 + (source & 0xFFF);
  return source < 144 ? (int)source : -1;
}

// The palette already given to the source this frame, else the first free
// one from 7 down, else p unless given; loaded and noted for the source.
uint32_t give_palette(Ppu *ppu, unsigned source, unsigned p) {
  const int key = KeyIndex(source);
  if (key >= 0 && key_palette[key] >= 0) return (uint32_t)key_palette[key];
  uint32_t chosen = kNone;
  for (int q = 7; q >= 0; q--)
    if (!palette_given[q] && !PaletteInUse(ppu, (unsigned)q)) {
      chosen = (uint32_t)q;
      break;
    }
  if (chosen == kNone) {
    // With no free palette left, the wanted one is overwritten even though sprites of the game
    // still use it. It is refused only if it already holds another figure's colours.
    if (palette_given[p & 7]) return kNone;
    chosen = p & 7;
  }
  load_palette(ppu, chosen, source);
  palette_given[chosen] = true;
  if (key >= 0) key_palette[key] = (int32_t)chosen;
  return chosen;
}

void add_line_load(int line, unsigned palette, unsigned key) {
  if (line_load_count < 64) line_loads[line_load_count++] = {line, (uint8_t)palette, (uint16_t)key};
}

// First tries to keep the palette the game used, loading new colours just for the figure's lines
// and the old ones after it. That works if no other visible sprite with this palette touches those
// lines; otherwise give_palette finds one for the whole picture. This saves palettes, of which
// there are only eight.
uint32_t figure_palette(Ppu *ppu, unsigned source, unsigned p, const uint8_t *excluded, unsigned excluded_count,
                        int first, int last) {
  p &= 7;
  if (first <= last) {
    bool meets = false;
    for (unsigned j = 0; j < 128 && !meets; j++) {
      if (!Visible(ppu, j) || EntryPalette(ppu, j) != p) continue;
      bool skip = false;
      // The excluded entries are the sprites this figure replaces, so their use of the palette
      // does not count.
      for (unsigned k = 0; k < excluded_count; k++)
        if (excluded[k] == j) skip = true;
      if (skip) continue;
      const int top = EntryTop(ppu, j);
      // Overlap of two spans of lines: a sprite at top 40 with height 16 covers 40 to 55 and so
      // meets a figure that starts at 55 but not one that starts at 56.
      if (top <= last && first < top + EntryHeight(ppu, j)) meets = true;
    }
    if (!meets) {
      palette_given[p] = true;
      if (line_load_count < 64) {
        add_line_load(first, p, source);
        add_line_load(last + 1, p, 0xFFFF);
      }
      return p;
    }
  }
  return give_palette(ppu, source, p);
}

// Which sprite entries show an object's frame, how far they stand from the object's position, and
// the frame's bottom edge relative to that position.
struct Match {
  uint8_t entries[16];
  unsigned count = 0;
  int dx = 0, dy = 0, bottom = 0;
};

// Finds the game's sprites for an object by laying frame descriptors over the sprite table. The
// current frame pointer and the recent ones are tried, and the best fit wins. Returns the number
// of sprites found, 0 if none fits; out then keeps its zero offsets and count.
unsigned match_native(const Ppu *ppu, unsigned o, unsigned a, Match *out) {
  uint32_t candidates[3];
  unsigned n = 0;
  auto add = [&](uint32_t v) {
    // Takes pointers that are neither zero nor repeated, three at most; the current one comes
    // first.
    if (!v) return;
    for (unsigned i = 0; i < n; i++)
      if (candidates[i] == v) return;
    if (n < 3) candidates[n++] = v;
  };
  add((uint32_t)g_ram[kFramePtrBank + o] << 16 | g_ram[kFramePtrLow + o] | (uint32_t)g_ram[kFramePtrLow + o + 1] << 8);
  if (const uint32_t *h = ExtraFrameHistory(o / 2))
    for (int i = 0; i < 3; i++) add(h[i]);
  const int x = g_ram[kObjX + o], y = g_ram[kObjY + o];
  unsigned best = 0;
  out->count = 0;
  for (unsigned c = 0; c < n; c++) {
    const uint32_t frame = candidates[c], bank = frame >> 16;
    // Skips pointers into work RAM, and below bank $C0 those in the lower half of a bank, since
    // the descriptor is read from the cartridge image.
    if (bank == 0x7E || bank == 0x7F) continue;
    if (frame < 0xC00000 && !(frame & 0x8000)) continue;
    const unsigned pieces = Img8(frame);
    if (pieces < 1 || pieces > 16) continue;
    int px[16], py[16];
    bool big[16];
    int bottom = -1000;
    for (unsigned k = 0; k < pieces; k++) {
      const Piece p = PieceAt(frame, k);
      px[k] = x + p.x;
      py[k] = y + p.y;
      big[k] = p.attr & 1;
      if (p.y + p.size() > bottom) bottom = p.y + p.size();
    }
    unsigned trial_best = 0;
    uint8_t trial_entries[16];
    int tdx = 0, tdy = 0;
    auto trial = [&](int dx, int dy) {
      bool used[128] = {};
      uint8_t got[16];
      unsigned found = 0;
      for (unsigned k = 0; k < pieces; k++) {
        // Sprite x wraps at 512 and y at 256, so the wanted position must wrap the same way: a
        // piece at x = -4 is looked for at 508.
        const int wx = (dx + px[k]) & 0x1FF, wy = (dy + py[k]) & 0xFF;
        for (unsigned j = 0; j < 128; j++) {
          // An entry can stand for one piece only; two pieces at the same place need two entries.
          if (used[j] || !Visible(ppu, j) || EntryPalette(ppu, j) != a || Large(ppu, j) != big[k]) continue;
          if (EntryX(ppu, j) != wx || EntryY(ppu, j) != wy) continue;
          used[j] = true;
          got[found++] = (uint8_t)j;
          break;
        }
      }
      // A later shift has to find more pieces to win, so a tie goes to the unshifted position
      // tried first.
      if (found > trial_best) {
        trial_best = found;
        memcpy(trial_entries, got, found);
        tdx = dx;
        tdy = dy;
      }
    };
    trial(0, 0);
    // If the object's position and its sprites disagree, each sprite that could be piece 0
    // suggests a shift, and the whole frame is tried with it. The search stops as soon as all
    // pieces are found.
    for (unsigned j = 0; j < 128 && trial_best < pieces; j++) {
      if (!Visible(ppu, j) || EntryPalette(ppu, j) != a || Large(ppu, j) != big[0]) continue;
      const int dx = (EntryX(ppu, j) - px[0]) & 0x1FF, dy = (EntryY(ppu, j) - py[0]) & 0xFF;
      if (dx == 0 && dy == 0) continue;
      trial(dx, dy);
    }
    // Fewer than half of the pieces is taken for chance: with 5 pieces at least 3 must be found.
    if (trial_best * 2 < pieces) continue;
    if (trial_best > best) {
      best = trial_best;
      memcpy(out->entries, trial_entries, trial_best);
      out->count = trial_best;
      // A shift is kept as a signed screen offset.
      out->dx = tdx >= 256 ? tdx - 512 : tdx;
      // A stored shift of 250 is really 6 lines up, so it becomes -6; x is treated alike around
      // 512.
      out->dy = tdy >= 128 ? tdy - 256 : tdy;
      out->bottom = bottom;
    }
    if (trial_best == pieces) break;
  }
  return best;
}

}  // namespace

// ---- The sprite toolkit shared with the hidden character's drawing.

bool ExtraLogWord(Ppu *ppu, ExtraSavedWord *log, uint32_t capacity, uint32_t *count, uint8_t mem, uint16_t index,
                  uint16_t value) {
  // The old value is logged before the write. A full log refuses the write, so a logged picture
  // can be put back completely.
  if (*count >= capacity) return false;
  uint16_t *w = MemWord(ppu, mem, index);
  log[(*count)++] = {mem, index, *w};
  *w = value;
  return true;
}

// Undone from the newest to the oldest, so that a word written twice ends with its first value.
void ExtraUndoWords(Ppu *ppu, const ExtraSavedWord *log, uint32_t *count) {
  while (*count) {
    const ExtraSavedWord &s = log[--*count];
    *MemWord(ppu, s.mem, s.index) = s.old;
  }
}

uint32_t ExtraFreeBlock(const Ppu *ppu, const uint16_t *taken, uint32_t count) {
  // 18 spare places, because marking the block at tile 511 reaches index 528.
  bool covered[512 + 18] = {};
  const bool pair16 = ppu->regs.obsel < 0x20;
  auto cover4 = [&](unsigned t) { covered[t] = covered[t + 1] = covered[t + 16] = covered[t + 17] = true; };
  for (unsigned j = 0; j < 128; j++) {
    if (!Visible(ppu, j)) continue;
    const unsigned t = EntryTile(ppu, j);
    if (Large(ppu, j) && pair16)
      cover4(t);
    else
      covered[t] = true;
  }
  for (uint32_t k = 0; k < count; k++) cover4(taken[k] & 0x1FF);
  // Searches from the high tiles down for four tiles that no visible sprite shows and no earlier
  // loan covers. Tiles used only by hidden entries count as free; their contents come back through
  // the undo list.
  for (int i = 478; i >= 0; i--) {
    // In the last column the right half would be tile i + 1, which lies at the start of the next
    // row.
    if ((i & 15) == 15) continue;
    if (covered[i] || covered[i + 1] || covered[i + 16] || covered[i + 17]) continue;
    return (uint32_t)i;
  }
  return kNone;
}

uint32_t ExtraTileAddress(const Ppu *ppu, unsigned tile) {
  const unsigned obsel = ppu->regs.obsel;
  uint32_t base = (obsel & 7) * 8192u;
  // Tiles from 256 on lie in a second page, 4096 words on plus a selectable gap. With obsel 2,
  // tile 0x101 is at 16384 + 4096 + 16 = word 20496.
  if (tile & 0x100) base += ((obsel >> 3) & 3) * 4096u + 4096u;
  return (base + 16 * (tile & 0xFF)) & 0x7FFF;
}

void ExtraTileWords(const uint8_t *pixels, int width, int height, int x0, int y0, uint16_t out[16]) {
  for (int r = 0; r < 8; r++) {
    uint8_t planes[4] = {};
    for (int c = 0; c < 8; c++) {
      const int x = x0 + c, y = y0 + r;
      // Packs pixels the opposite way to DrawTile: eight words for planes 0 and 1, then eight for
      // planes 2 and 3. Pixels beyond the source become transparent, so a block may hang over the
      // edge.
      const uint8_t v = x >= 0 && x < width && y >= 0 && y < height ? pixels[y * width + x] : 0;
      for (int b = 0; b < 4; b++)
        if ((v >> b) & 1) planes[b] |= (uint8_t)(0x80 >> c);
    }
    out[r] = (uint16_t)(planes[0] | planes[1] << 8);
    out[8 + r] = (uint16_t)(planes[2] | planes[3] << 8);
  }
}

bool ExtraOamVisible(const Ppu *ppu, unsigned entry) { return Visible(ppu, entry & 127); }
bool ExtraOamLarge(const Ppu *ppu, unsigned entry) { return Large(ppu, entry & 127); }
int ExtraOamX(const Ppu *ppu, unsigned entry) { return EntryX(ppu, entry & 127); }
int ExtraOamY(const Ppu *ppu, unsigned entry) { return EntryY(ppu, entry & 127); }
unsigned ExtraOamPalette(const Ppu *ppu, unsigned entry) { return EntryPalette(ppu, entry & 127); }
bool ExtraPaletteInUse(const Ppu *ppu, unsigned palette) { return PaletteInUse(ppu, palette); }
void ExtraOamSetHigh(Ppu *ppu, unsigned entry, unsigned bits) { SetHighBits(ppu, entry & 127, bits); }

namespace {

// Returns the actor number of the mount under a seat and puts its object offset in offset_out, or
// returns 0 and leaves offset_out alone. Zero therefore cannot stand for a real mount.
unsigned pageless_mount(unsigned seat, unsigned *offset_out) {
  if (seat > 4) return 0;
  const uint8_t flags = g_ram[kSeatFlags + seat];
  if (!(flags & 0x82) || g_ram[kSeatObject + seat] > 95) return 0;
  unsigned n = g_ram[kMountBase];
  if (n == 5 && g_ram[0x011E] == 0x13) n = 19;
  const unsigned m = seat + n;
  if (m > 23) return 0;
  const uint8_t offset = g_ram[kSeatObject + m];
  if (offset > 95) return 0;
  // A mount whose object offset is listed in these 16 bytes is left to the game.
  for (unsigned k = 0; k < 16; k++)
    if (g_ram[0x1D00 + k] == offset) return 0;
  *offset_out = offset;
  return m;
}

// True when all four neighbours of the actor's cell are at least 0x20 and one of them has bit
// 0x40. The map is 16 cells wide, so for cell 0x35 it reads 0x25, 0x34, 0x36 and 0x45. The limits
// 17 and 190 keep these reads near the map for any cell value.
bool trapped_by_bomb(unsigned actor) {
  const int c = g_ram[kSeatCell + actor];
  if (c < 17 || c > 190) return false;
  bool any = false;
  for (int d : {-16, -1, 1, 16}) {
    const uint8_t v = g_ram[0x1052 + c + d];
    if (v < 0x20) return false;
    if (v & 0x40) any = true;
  }
  return any;
}

// Sorts the game's pose codes into classes 0 to 10. For codes in a range the index is the place
// within it, which the callers use as a direction: code 49 is class 5, index 2. Codes outside the
// ranges get index 1, and unknown ones class 4.
int ruskel_pose(unsigned code, int *index) {
  struct Range {
    uint8_t first, last, cls;
  };
  static const Range kRanges[] = {{1, 4, 1},   {47, 50, 5}, {43, 46, 6}, {55, 58, 6}, {23, 26, 10}, {39, 42, 2},
                                  {51, 54, 2}, {59, 62, 2}, {5, 8, 0},   {9, 12, 0},  {13, 16, 0},  {17, 20, 0},
                                  {27, 30, 0}, {35, 38, 0}, {66, 69, 0}, {70, 73, 0}, {74, 77, 0}};
  for (const Range &r : kRanges)
    if (code >= r.first && code <= r.last) {
      *index = (int)(code - r.first);
      return r.cls;
    }
  *index = 1;
  switch (code) {
    case 21:
    case 32:
      return 3;
    case 22:
      return 7;
    case 31:
      return 9;
    case 33:
      return 8;
    default:
      return 4;
  }
}

// Frames since a seat took up a pose. The tag is any number the caller keeps apart per pose; since
// each seat has one record, asking with another tag starts again from 0.
uint32_t pose_age(unsigned seat, uint8_t pose) {
  if (seat > 4) return 0;
  const uint32_t now = snes_frame_counter;
  // Allows a gap of two frames, so a picture that was not drawn does not restart the animation.
  if (pose == age_last[seat] && now - age_seen[seat] <= 2) {
    age_seen[seat] = now;
    return now - age_since[seat];
  }
  age_since[seat] = age_seen[seat] = now;
  age_last[seat] = pose;
  return 0;
}

// ---- Emission.

bool emit(Ppu *ppu, int x, int y, unsigned palette, unsigned priority, const uint8_t *natives, unsigned native_count,
          uint8_t *taken) {
  // Leftmost drawn column, 32 for a blank canvas. Blocks are laid from here and not from column 0,
  // which often saves a whole column of them.
  int e = 32;
  for (int c = 0; c < 32 && e == 32; c++)
    for (int r = 0; r < kExtraCanvasH; r++)
      if (canvas[r * kExtraCanvasW + c]) {
        e = c;
        break;
      }
  int f = 63, h = 63;
  for (int r = 0; r < 63; r++)
    if (!ExtraRowEmpty(r)) {
      f = r;
      break;
    }
  if (f < 63 || !ExtraRowEmpty(63)) {
    h = f;
    for (int r = kExtraCanvasH - 1; r >= f; r--)
      if (!ExtraRowEmpty(r)) {
        h = r;
        break;
      }
  }
  // Number of 16-row bands needed: rows 10 to 41 give (31 + 16) / 16 = 2.
  const int bands = (h - f + 16) / 16;
  // Moves the bands up if they would pass row 64: with f = 50 and one band the start becomes 48.
  const int start = f + 16 * bands > 64 ? 64 - 16 * bands : f;
  struct Block {
    int col, row;
    uint32_t tile;
    int entry;
    bool late;
  };
  Block blocks[12];
  unsigned used = 0;
  for (int column = 0; column < 2; column++) {
    const int cx = column == 0 ? e : e + 16;
    // From column 17 on, the first block column already reaches past column 32, so a second one is
    // not needed.
    if (column == 1 && e > 16) break;
    for (int b = 0; b < bands; b++) {
      const int cy = start + 16 * b;
      bool any = false;
      for (int r = 0; r < 16 && !any; r++)
        for (int c = 0; c < 16; c++) {
          const int px = cx + c, py = cy + r;
          if (px < kExtraCanvasW && py >= 0 && py < kExtraCanvasH && canvas[py * kExtraCanvasW + px]) {
            any = true;
            break;
          }
        }
      // A block without pixels takes neither a tile nor a sprite entry.
      if (any && used < 12) blocks[used++] = {cx, cy, 0, -1, false};
    }
  }
  // Tiles are borrowed for all blocks before anything is written. If one is missing the loans are
  // given back and the game's sprites stay as they were.
  const uint32_t borrowed_at_entry = borrowed_count;
  for (unsigned k = 0; k < used; k++) {
    blocks[k].tile = borrow_block(ppu);
    if (blocks[k].tile == kNone) {
      borrowed_count = borrowed_at_entry;
      return false;
    }
  }
  // The replaced entries are claimed before the search below. They stay claimed even if that
  // search fails, and only the entries taken in addition are released.
  for (unsigned k = 0; k < native_count; k++) taken[natives[k] & 127] = 1;
  auto give_back = [&](unsigned upto) {
    for (unsigned k = 0; k < upto; k++)
      if (k >= native_count && blocks[k].entry >= 0) taken[blocks[k].entry] = 0;
    borrowed_count = borrowed_at_entry;
  };
  for (unsigned k = 0; k < used; k++) {
    // The first blocks take over the game's own entries, which keeps the figure at its place in
    // the drawing order.
    if (k < native_count) {
      blocks[k].entry = natives[k] & 127;
      continue;
    }
    for (int j = 127; j >= 0; j--)
      if (!Visible(ppu, (unsigned)j) && !taken[j]) {
        blocks[k].entry = j;
        break;
      }
    if (blocks[k].entry < 0 && late_line >= 0 && late_count < 48) {
      for (int j = 127; j >= 0; j--) {
        if (taken[j] || EntryY(ppu, (unsigned)j) >= 0xE0) continue;
        if (EntryY(ppu, (unsigned)j) + 10 + (Large(ppu, (unsigned)j) ? 8 : 0) > late_line) continue;
        blocks[k].entry = j;
        blocks[k].late = true;
        break;
      }
      // The late list must have room for the whole figure, otherwise the call fails before
      // anything is hidden or painted.
      if (blocks[k].late && late_count + used > 48) blocks[k].entry = -1;
    }
    if (blocks[k].entry < 0) {
      give_back(k);
      return false;
    }
    taken[blocks[k].entry] = 1;
  }
  // From here on the call cannot fail, so now the game's sprites are hidden. Those taken over by
  // blocks are written again below.
  for (unsigned k = 0; k < native_count; k++) HideEntry(ppu, natives[k] & 127);
  emitted_count = 0;
  // A blank canvas counts as success: the natives are hidden and nothing takes their place.
  if (!used) return true;
  for (unsigned k = 0; k < used; k++) {
    const Block &b = blocks[k];
    if (!b.late && emitted_count < 16) emitted_slots[emitted_count++] = (uint8_t)b.entry;
    paint_block(ppu, b.tile, b.col, b.row);
    const int sx = x + b.col, sy = y + b.row;
    // The tiles are painted now, but the entry is still showing the game's sprite higher up, so it
    // is only noted and place_late writes it at its line.
    if (b.late) {
      late_places[late_count++] = {late_line,         (uint8_t)b.entry,  (uint16_t)(sx & 0x1FF), (uint8_t)(sy & 0xFF),
                                   (uint16_t)b.tile, (uint8_t)palette, (uint8_t)priority};
      continue;
    }
    PutWord(ppu, kOamWords, (uint16_t)(2 * b.entry), (uint16_t)((sy & 0xFF) << 8 | (sx & 0xFF)));
    PutWord(ppu, kOamWords, (uint16_t)(2 * b.entry + 1), (uint16_t)(b.tile + palette * 512 + priority * 4096));
    // Marks the sprite as large and adds bit 8 of x. For sx = -8 the low byte is 248 and the bit
    // is 1, which makes 504: partly off the left edge.
    SetHighBits(ppu, (unsigned)b.entry, 2u | ((unsigned)sx >> 8 & 1));
  }
  return true;
}

void apply_line_loads(Ppu *ppu, int line) {
  auto due = [&](const LineLoad &l) { return l.line == line || (line == 1 && l.line <= 0); };
  // Restoring goes first. If one figure ends and another begins on the same line with the same
  // palette, the new colours must be the ones that remain.
  for (uint32_t i = 0; i < line_load_count; i++)
    if (due(line_loads[i]) && line_loads[i].key == 0xFFFF)
      for (unsigned k = 1; k <= 15; k++)
        PutWord(ppu, kCgram, (uint16_t)(128 + 16 * line_loads[i].palette + k),
                frame_obj_colors[16 * line_loads[i].palette + k]);
  for (uint32_t i = 0; i < line_load_count; i++)
    if (due(line_loads[i]) && line_loads[i].key != 0xFFFF) load_palette(ppu, line_loads[i].palette, line_loads[i].key);
}

void put_back_tint(Ppu *ppu) {
  if (!tinting) return;
  ppu->regs.cgwsel = tint_cgwsel;
  ppu->regs.fixed_color = tint_fixed;
  ppu->regs.w12sel = (uint8_t)tint_windowsel;
  ppu->regs.w34sel = (uint8_t)(tint_windowsel >> 8);
  ppu->regs.wobjsel = (uint8_t)(tint_windowsel >> 16);
  ppu->regs.wh[0] = tint_w1l;
  ppu->regs.wh[1] = tint_w1r;
  ppu->regs.wh[2] = tint_w2l;
  ppu->regs.wh[3] = tint_w2r;
  // Zero is the value it had: ExtraTintBox refuses to start while the game itself uses colour
  // math.
  ppu->regs.cgadsub = 0;
  tinting = false;
}

void apply_tint(Ppu *ppu, int line) {
  // Limits colour math to the inside of the colour window and takes the fixed colour instead of
  // the sub screen. The next register adds it at half strength to the first two backgrounds and to
  // sprites.
  ppu->regs.cgwsel = (uint8_t)((tint_cgwsel & 0x0D) | 0x10);
  ppu->regs.cgadsub = 0x53;
  ppu->regs.fixed_color = tint_color;
  // Replaces only the colour window's four bits. The first window is switched on for the first
  // box, and the second one when there are two boxes.
  uint32_t sel = (tint_windowsel & 0xFFFFF) + 0x200000;
  if (tint_count > 1) sel += 0x800000;
  ppu->regs.w12sel = (uint8_t)sel;
  ppu->regs.w34sel = (uint8_t)(sel >> 8);
  ppu->regs.wobjsel = (uint8_t)(sel >> 16);
  for (uint32_t b = 0; b < 2; b++) {
    const bool in = b < tint_count && line >= tints[b].top && line <= tints[b].bottom;
    // On a line outside the box the left edge is set beyond the right one, which makes the window
    // empty.
    ppu->regs.wh[2 * b] = in ? (uint8_t)tints[b].left : 0xFF;
    ppu->regs.wh[2 * b + 1] = in ? (uint8_t)tints[b].right : 0x00;
  }
  tinting = true;
}

void place_late(Ppu *ppu, int line) {
  for (uint32_t i = 0; i < late_count; i++) {
    const LatePlace &l = late_places[i];
    if (l.line != line) continue;
    PutWord(ppu, kOamWords, (uint16_t)(2 * l.entry), (uint16_t)(l.y << 8 | (l.x & 0xFF)));
    PutWord(ppu, kOamWords, (uint16_t)(2 * l.entry + 1),
            (uint16_t)(l.tile + l.palette * 512 + (l.priority & 3) * 4096));
    SetHighBits(ppu, l.entry, 2u | (l.x >> 8 & 1));
    // PutWord does not count its writes, so the counter is raised here to show that the sprite
    // table has changed.
    ppu->oam_writes++;
  }
}

// Decides whether mounts or archived objects need drawing even when the characters are not active.
// Its conditions on mode and stage must match those in compose_screen.
bool pageless_mounts(void) {
  const uint8_t mode = g_ram[kMode];
  if (mode < 13 || mode > 115 || (g_ram[kPlayFlags] & 1) || !(g_ram[kStageOn] & 0x7F)) return false;
  for (unsigned seat = 0; seat < 5; seat++) {
    unsigned offset;
    if (pageless_mount(seat, &offset)) return true;
  }
  for (int o = 0; o < 96; o += 2)
    if (NormalCoopPagelessArchive(o)) return true;
  return false;
}

void compose_screen(Ppu *ppu, bool full);

// The tint goes back before the counters are cleared, and the copies are made before any drawing,
// so they hold the game's values and not this code's.
void begin_frame(Ppu *ppu) {
  put_back_tint(ppu);
  tint_count = saved_count = borrowed_count = line_load_count = late_count = 0;
  late_line = -1;
  memcpy(saved_high, ppu->high_oam, sizeof(saved_high));
  memcpy(frame_obj_colors, ppu->cgram + 128, sizeof(frame_obj_colors));
  memset(taken_flags, 0, sizeof(taken_flags));
  for (int32_t &k : key_palette) k = -1;
  memset(palette_given, 0, sizeof(palette_given));
}

}  // namespace

bool ExtraCharactersPagelessMounts(void) { return pageless_mounts(); }

void ExtraCharactersObserve(Ppu *ppu, int line, void *) {
  if (!ppu) return;
  if (line == 224) {
    line_load_count = late_count = 0;
    put_back_tint(ppu);
    tint_count = 0;
    // Undoes the picture's changes in reverse. The high sprite bits are copied back separately, as
    // they are not in the undo list.
    if (drawn) {
      RestoreSaved(ppu);
      memcpy(ppu->high_oam, saved_high, sizeof(saved_high));
      ppu->vram_writes++;
      ppu->oam_writes++;
      drawn = false;
    }
    return;
  }
  if (line == 1) {
    // Figures are built from 16 by 16 large sprites, so nothing is drawn with another size pair
    // selected.
    const bool small_pair = ppu->regs.obsel < 0x20;
    const bool full = enabled && patched && art_ready && small_pair;
    if (!full && !(small_pair && pageless_mounts())) return;
    begin_frame(ppu);
    // The drawing runs first and tinting is read after it; the comma fixes this order.
    const bool tinted = (compose_screen(ppu, full), tinting);
    if (saved_count || line_load_count || late_count || tinted) {
      drawn = true;
      ppu->vram_writes++;
      ppu->oam_writes++;
    }
    return;
  }
  if (line < 2 || line > 223) return;
  // Colours are changed before late sprites are placed, and the tint is worked out anew for each
  // line because its windows depend on the line.
  if (drawn && line_load_count) apply_line_loads(ppu, line);
  if (tint_count) apply_tint(ppu, line);
  if (drawn && late_count) place_late(ppu, line);
}

bool ExtraEmitPixels(int x, int y, const uint8_t *pixels, int width, int height, const uint16_t colors[16],
                     unsigned priority) {
  Ppu *ppu = effect_ppu;
  // The picture may be no larger than the canvas; smaller ones are put in its top left corner.
  if (!ppu || !pixels || !colors || width < 0 || height < 0 || width > kExtraCanvasW || height > kExtraCanvasH)
    return false;
  int chosen = -1;
  // Looks from palette 7 down for one that already has these 15 colours or is not in use. Equal
  // colours share a palette, so several effects can be drawn at the cost of one.
  for (int p = 7; p >= 0 && chosen < 0; p--) {
    if (palette_given[p]) {
      bool same = true;
      for (int k = 1; k <= 15; k++)
        if (ppu->cgram[128 + 16 * p + k] != colors[k]) same = false;
      if (same) chosen = p;
    } else if (!PaletteInUse(ppu, (unsigned)p)) {
      for (int k = 1; k <= 15; k++) PutWord(ppu, kCgram, (uint16_t)(128 + 16 * p + k), colors[k]);
      palette_given[p] = true;
      chosen = p;
    }
  }
  if (chosen < 0) return false;
  ExtraCanvasClear();
  for (int r = 0; r < height; r++) memcpy(canvas + r * kExtraCanvasW, pixels + r * width, (size_t)width);
  return emit(ppu, x, y, (unsigned)chosen, priority & 3, nullptr, 0, effect_taken);
}

bool ExtraEmitSkinFrame(unsigned skin, unsigned animation, unsigned frame, int x, int y) {
  if (skin > 1 || !effect_ppu || !art_ready) return false;
  ExtraCanvasClear();
  const uint32_t a = Img24(0xC01744);
  const uint32_t list = (a & 0xFF0000) | Img16(a + 2 * animation - 2);
  const unsigned f = Img8(list + 2 * frame);
  const uint32_t pieces_table = Img24(0xC016F3);
  const uint32_t pieces = (pieces_table & 0xFF0000) | Img16(pieces_table + 2 * f - 2);
  ExtraComposePieces(pieces, archive, sizeof(archive), 16, 42, true, 0xFFFFFFFFu);
  uint16_t colors[16];
  for (unsigned k = 0; k < 16; k++) colors[k] = Img16((skin == 0 ? 0xC18FC6 : 0xC18FA6) + 2 * k) & 0x7FFF;
  // ExtraEmitPixels clears the canvas before it reads its pixels, so the figure has to be handed
  // over as a copy.
  uint8_t copy[kExtraCanvasW * kExtraCanvasH];
  memcpy(copy, canvas, sizeof(copy));
  return ExtraEmitPixels(x - 16, y - 42, copy, kExtraCanvasW, kExtraCanvasH, colors, 3);
}

bool ExtraTintBox(int left, int top, int right, int bottom, uint16_t color) {
  Ppu *ppu = effect_ppu;
  // Two boxes at most, as the console has two windows.
  if (tint_count >= 2 || !ppu) return false;
  if (right > 255) right = 255;
  if (left < 0) left = 0;
  if (bottom > 223) bottom = 223;
  if (top < 1) top = 1;
  if (right < left || bottom < top) return false;
  if (tint_count == 0) {
    const uint32_t sel = ppu->regs.w12sel | (uint32_t)ppu->regs.w34sel << 8 | (uint32_t)ppu->regs.wobjsel << 16;
    // Gives way to the game: fails if it uses colour math, or has a window switched on for any
    // layer, which are the bits in 0xAAAAAA.
    if (ppu->regs.cgadsub || (ppu->regs.cgwsel & 0x30) || (sel & 0xAAAAAA)) return false;
    tint_cgwsel = ppu->regs.cgwsel;
    tint_fixed = ppu->regs.fixed_color;
    tint_windowsel = sel;
    tint_w1l = ppu->regs.wh[0];
    tint_w1r = ppu->regs.wh[1];
    tint_w2l = ppu->regs.wh[2];
    tint_w2r = ppu->regs.wh[3];
  }
  tints[tint_count++] = {left, top, right, bottom};
  // One colour serves both boxes; a second call changes the first box's colour too.
  tint_color = color;
  return true;
}

// ---- Figures on screen ------------------------------------------------------------------

namespace {

constexpr uint8_t kAnimBase[2] = {0x1E, 0x2B}, kAttackBase[2] = {0x23, 0x30}, kAttackStep[2] = {5, 2},
                  kVictoryStep[2] = {4, 1}, kChampionAnim[2] = {0x50, 0x4E};
constexpr uint8_t kDejected[4] = {52, 53, 52, 54};

// What was shown for each seat, for the pose log and the tests. -1 means no earlier-game frame.
int shown_frame[5] = {-1, -1, -1, -1, -1};
char shown_src[5] = {'-', '-', '-', '-', '-'};
// Offsets from the last picture in which the seat's sprites were found, used to go on drawing a
// death after the game has removed its own.
int last_ox[5], last_oy[5], last_bottom[5];
uint32_t trapped_seen[5];
int facing[5] = {2, 2, 2, 2, 2};
int16_t key_blocks[72][4];  // portrait blocks per key this frame (-1: none)
int16_t icon_blocks[144];   // icon block per key this frame (-1: none)

// Entry n (from 0) of a pointer table: the word at T + 2n in T's bank.
uint32_t ListOf(uint32_t pointer_at, unsigned n) { return TableEntry(pointer_at, n + 1); }
uint8_t Step(uint32_t list, unsigned k) { return Img8(list + 2 * k); }

// Numbers the figures by how they are drawn: 0 and 1 from archive, 2 to 7 from the earlier game, 8
// from gravok. Id 15 gives 4. Ids that are the game's own, or whose art is missing, give -1.
int KindOf(unsigned roster_id) {
  if (roster_id == 11 || roster_id == 12) return (int)roster_id - 11;
  if (roster_id >= 13 && roster_id <= 18) return rows == 3 ? (int)roster_id - 11 : -1;
  if (roster_id == 19) return gravok_ready ? 8 : -1;
  return -1;
}

unsigned KeyOf(int kind, unsigned colour_byte) {
  // Only kinds 2 to 7 have colours of their own: kind 3 with colour byte 7 gives 24 + 2 = 26. The
  // highest key is 64, within the 72 of key_blocks.
  return (unsigned)kind * 8 + (kind >= 2 && kind <= 7 ? colour_byte % 5 : 0);
}

}  // namespace

bool ExtraOnSelectScreen(void) {
  // The three bytes of the script's address lie in separate arrays; the screen is recognised by
  // where the script stands, as mode 4 alone does not settle it.
  const uint32_t script = (uint32_t)g_ram[0x0CE0] << 16 | (uint32_t)g_ram[0x0CB8] << 8 | g_ram[0x0C90];
  return g_ram[kMode] == 4 && script >= 0xC68B48 && script <= 0xC68EE3;
}

namespace {

bool CharacterSelect(void) { return ExtraOnSelectScreen(); }

// The frame of a 32 by 32 earlier-game picture: bounding box of its pixels.
struct PicBox {
  int left = 32, right = -1, top = 32, bottom = -1;
  bool empty() const { return right < 0; }
};
PicBox BoxOfPicture(const uint8_t *pic) {
  PicBox b;
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++)
      if (pic[y * 32 + x]) {
        if (x < b.left) b.left = x;
        if (x > b.right) b.right = x;
        if (y < b.top) b.top = y;
        b.bottom = y;
      }
  return b;
}

// ---- Character-select portraits and grid figures.

void compose_portraits(Ppu *ppu) {
  for (unsigned seat = 0; seat < 5; seat++) {
    const unsigned id = g_ram[kSeatRoster + seat];
    const int kind = KindOf(id);
    if (kind < 0) continue;
    const unsigned o = g_ram[kPortraitObject + seat];
    if (o >= 0x60) continue;
    const unsigned pal = g_ram[kObjPalette + o];
    if (pal > 7) continue;
    const int x = g_ram[kObjX + o], y = (g_ram[kObjY + o] - 25) & 0xFF;
    // A portrait is replaced only if exactly its four large sprites use the palette. Any other
    // visible sprite with that palette would change colour along with it, so the seat is then
    // passed over.
    int quad[4] = {-1, -1, -1, -1};
    bool stranger = false;
    for (unsigned j = 0; j < 128; j++) {
      if (!Visible(ppu, j) || EntryPalette(ppu, j) != pal) continue;
      const int jx = EntryX(ppu, j), jy = EntryY(ppu, j);
      const int col = jx == ((x - 8) & 0x1FF) ? 0 : jx == ((x + 8) & 0x1FF) ? 1 : -1;
      const int row = jy == y ? 0 : jy == ((y + 16) & 0xFF) ? 1 : -1;
      if (Large(ppu, j) && ppu->oam[2 * j + 1] < 0x4000 && col >= 0 && row >= 0 && quad[row * 2 + col] < 0)
        quad[row * 2 + col] = (int)j;
      else
        stranger = true;
    }
    if (stranger || quad[0] < 0 || quad[1] < 0 || quad[2] < 0 || quad[3] < 0) continue;
    const unsigned colour = g_ram[kSeatColor + seat];
    const unsigned key = KeyOf(kind, colour);
    // Seats with the same character and colour share four blocks. The key is filled in after
    // painting, so a return halfway leaves it marked as not made.
    if (key_blocks[key][0] < 0) {
      int16_t got[4];
      for (int k = 0; k < 4; k++) {
        const uint32_t b = borrow_block(ppu);
        if (b == kNone) return;
        got[k] = (int16_t)b;
      }
      ExtraCanvasClear();
      if (kind <= 1) {
        const unsigned f = Step(ListOf(kArchiveAnims, kAnimBase[kind]), 0);
        ExtraComposePieces(FrameAt(kArchiveFrames, f), archive, sizeof(archive), 16, 26, true, 0xFFFFFFFFu);
        // Cuts the figure off below row 27, so the portrait shows its upper part only.
        memset(canvas + 28 * kExtraCanvasW, 0, (size_t)(kExtraCanvasH - 28) * kExtraCanvasW);
      } else if (kind == 8) {
        const unsigned g = Step(ListOf(kGravokAnims, 0x39), 2);
        ExtraComposePieces(FrameAt(kGravokFrames, g), gravok, sizeof(gravok), 16 - gravok_cx, 63 - gravok_bottom, true,
                           0xFFFFFFFFu);
        const int t = ExtraCanvasTop();
        if (t > 63) return;
        // Takes the 24 rows from the top of the figure and sets them down from row 4. The copy is
        // needed because source and target are the same canvas.
        uint8_t copy[24 * kExtraCanvasW] = {};
        for (int r = 0; r < 24 && t + r < kExtraCanvasH; r++)
          memcpy(copy + r * kExtraCanvasW, canvas + (t + r) * kExtraCanvasW, kExtraCanvasW);
        ExtraCanvasClear();
        memcpy(canvas + 4 * kExtraCanvasW, copy, sizeof(copy));
      } else {
        uint8_t pic[32 * 32];
        if (!VrnPortrait((unsigned)kind - 2, pic)) return;
        for (int r = 0; r < 32; r++) memcpy(canvas + r * kExtraCanvasW, pic + r * 32, 32);
      }
      static const int kAreas[4][2] = {{0, 0}, {16, 0}, {0, 16}, {16, 16}};
      for (int k = 0; k < 4; k++) {
        paint_block(ppu, (unsigned)got[k], kAreas[k][0], kAreas[k][1]);
        key_blocks[key][k] = got[k];
      }
    }
    if (kind >= 2 && kind <= 7) {
      for (unsigned i = 1; i <= 15; i++)
        PutWord(ppu, kCgram, (uint16_t)(128 + 16 * pal + i), VrnPortraitColor((unsigned)kind - 2, colour % 5, i));
    } else {
      load_palette(ppu, pal, key);
    }
    for (int q = 0; q < 4; q++) {
      const unsigned j = (unsigned)quad[q];
      // Replaces the nine tile bits and keeps palette, priority and flips.
      PutWord(ppu, kOamWords, (uint16_t)(2 * j + 1), (uint16_t)((ppu->oam[2 * j + 1] & 0xFE00) + key_blocks[key][q]));
      taken_flags[j] = 1;
    }
  }
}

// Draws the added characters row by row. A palette or sprite entry finished with higher up the
// screen can serve again lower down, which is how more figures fit than there are free palettes.
void compose_grid(Ppu *ppu) {
  const int hscroll = ppu->regs.hofs[0], vscroll = ppu->regs.vofs[0];
  const uint8_t *row_tiles = rows == 3 ? kRowTiles3 : kRowTiles2;
  const uint8_t *col_tiles = cols == 7 ? kGridX7 : kGridX6;
  // The last line on which each palette is used by the rows above, or -1.
  int busy[8];
  for (int &b : busy) b = -1;
  for (int r = 0; r < rows; r++) {
    const int yr = (row_tiles[r] * 8 - vscroll + 32) & 0xFF;
    if (yr > 0xD8) continue;
    const int Y = yr - 50;
    struct Figure {
      int col, n;
      unsigned key;
      int palette;
    } figs[7];
    int count = 0, top = 1000, bottom = -1000;
    for (int c = 0; c < cols; c++) {
      const int n = grid_at(r, c);
      if (n < 11 || n > 19 || !ExtraComposeGridFigure(n - 1)) continue;
      const int kind = KindOf((unsigned)n);
      if (kind < 0) continue;
      figs[count++] = {c, n, KeyOf(kind, g_ram[kColors + n - 1]), -1};
      if (ExtraCanvasTop() + Y < top) top = ExtraCanvasTop() + Y;
      if (ExtraCanvasBottom() + Y > bottom) bottom = ExtraCanvasBottom() + Y;
    }
    if (!count) continue;
    if (top < 2) top = 1;
    for (int i = 0; i < count; i++) {
      for (int k = 0; k < i; k++)
        if (figs[k].key == figs[i].key && figs[k].palette >= 0) {
          figs[i].palette = figs[k].palette;
          break;
        }
      if (figs[i].palette >= 0) continue;
      for (int p = 7; p >= 0; p--) {
        bool held = false;
        for (int k = 0; k < i; k++)
          if (figs[k].palette == p) held = true;
        // Passes over palettes held by another figure of this row or still in use by the row
        // above. The loop after it also refuses those of game sprites that reach below the row's
        // top.
        if (held || busy[p] >= top) continue;
        bool reaches = false;
        for (unsigned j = 0; j < 128 && !reaches; j++)
          if (Visible(ppu, j) && !taken_flags[j] && EntryPalette(ppu, j) == (unsigned)p &&
              EntryTop(ppu, j) + EntryHeight(ppu, j) > top)
            reaches = true;
        if (reaches) continue;
        figs[i].palette = p;
        busy[p] = bottom;
        add_line_load(top, (unsigned)p, figs[i].key);
        break;
      }
    }
    // Late sprites are written two lines before the row begins, while the colours are loaded at
    // its top line.
    late_line = top - 2;
    for (int i = 0; i < count; i++) {
      if (figs[i].palette < 0) continue;
      const int x = (col_tiles[figs[i].col] * 8 - hscroll) & 0x1FF;
      if (x > 0xF0) continue;
      // Composed again, since measuring the row's other figures has overwritten the canvas.
      ExtraComposeGridFigure(figs[i].n - 1);
      emit(ppu, x - 8, Y, (unsigned)figs[i].palette, 3, nullptr, 0, taken_flags);
    }
    late_line = -1;
  }
}

// ---- Stage: mounts and archived objects without a sprite page.

unsigned FrameOf(unsigned o) {
  return (uint32_t)g_ram[kFramePtrBank + o] << 16 | g_ram[kFramePtrLow + o] | (uint32_t)g_ram[kFramePtrLow + o + 1] << 8;
}

bool InList(const uint8_t *list, unsigned n, unsigned j) {
  for (unsigned k = 0; k < n; k++)
    if (list[k] == j) return true;
  return false;
}

// Draws the mount under a seat from its sheet in the cartridge and replaces the sprites the game
// shows for it. A mount is passed over as soon as one of its table values is out of range.
void compose_pageless_mounts(Ppu *ppu) {
  for (unsigned seat = 0; seat < 5; seat++) {
    unsigned m = 0;
    const unsigned u = pageless_mount(seat, &m);
    if (!u) continue;
    const unsigned c = g_ram[kSeatCharacter + u];
    if (c > 9) continue;
    const unsigned d = (g_ram[kObjPose + m] - g_ram[0x1692 + u]) & 0xFF;
    if (d >= 0x60) continue;
    if (!(Img8(0xC0C416 + 2 * c) & 0x80)) continue;
    const uint32_t table = 0xC00000 | Img16(0xC0C415 + 2 * c);
    const unsigned i = Img8(table + 2 * d);
    if (!i) continue;
    const uint32_t sheet = Img24(0xC5E229 + 8 * i);
    if ((sheet >> 16) < 0xC0) continue;
    const unsigned pal = g_ram[kObjPalette + m];
    if (pal > 7) continue;
    const uint32_t frame = FrameOf(m);
    const unsigned pieces = Img8(frame);
    if (pieces < 1 || pieces > 16) continue;
    const unsigned rider = g_ram[kSeatObject + seat];
    Match rm, mm;
    if (rider < 0x60) match_native(ppu, rider, g_ram[kObjPalette + rider], &rm);
    match_native(ppu, m, pal, &mm);
    uint8_t natives[16];
    unsigned n = 0;
    int dx = rm.dx, dy = rm.dy;
    // Sprites that belong to the rider must not be hidden with the mount, so they are taken out of
    // the mount's match.
    if (mm.count) {
      for (unsigned k = 0; k < mm.count && n < 16; k++)
        if (!InList(rm.entries, rm.count, mm.entries[k])) natives[n++] = mm.entries[k];
      if (n) {
        dx = mm.dx;
        dy = mm.dy;
      }
    } else {
      // With no match, unclaimed sprites of the mount's palette close to its position are taken
      // for it. The rider's shift is used, as the two move together on screen.
      const int mx = g_ram[kObjX + m] + dx, my = g_ram[kObjY + m] + dy;
      for (unsigned j = 0; j < 128 && n < 16; j++) {
        if (!Visible(ppu, j) || taken_flags[j] || EntryPalette(ppu, j) != pal || InList(rm.entries, rm.count, j))
          continue;
        const int size = EntryHeight(ppu, j);
        const int ex = EntryX(ppu, j) - mx, ey = EntryY(ppu, j) - my;
        if (ex >= -23 - size && ex <= 23 && ey >= -47 - size && ey <= 11) natives[n++] = (uint8_t)j;
      }
    }
    ExtraCanvasClear();
    ExtraComposeSheet(frame, sheet);
    const unsigned priority = n ? EntryPriority(ppu, natives[0]) : 2;
    if (!emit(ppu, g_ram[kObjX + m] + dx - 16, g_ram[kObjY + m] + dy - 42, pal, priority, natives, n, taken_flags) ||
        !rm.count)
      continue;
    // Restack when the game draws the mount before the rider.
    bool mount_first = false;
    unsigned at = g_ram[0x049B];
    // Follows the game's chain of objects from its head to see whether mount or rider comes first.
    // The limit of 63 links ends the walk if the chain runs in a circle.
    for (int links = 0; links < 63 && at < 0x60; links++) {
      if (at == rider) break;
      if (at == m) {
        mount_first = true;
        break;
      }
      at = g_ram[0x043B + at];
    }
    if (!mount_first) continue;
    uint8_t order[32];
    unsigned count = 0;
    // Lists the mount's entries before the rider's, then deals their contents out to the same
    // slots in rising order, because lower entries are shown in front. With the mount in 120 and
    // 121 and the rider in 10 and 11, the mount moves to 10 and 11.
    for (unsigned k = 0; k < emitted_count && count < 32; k++) order[count++] = emitted_slots[k];
    for (unsigned k = 0; k < rm.count && count < 32; k++) order[count++] = rm.entries[k];
    // The contents are read out completely first, since the slots read are also the ones written.
    uint16_t words[32][2];
    unsigned high[32];
    for (unsigned k = 0; k < count; k++) {
      words[k][0] = ppu->oam[2 * order[k]];
      words[k][1] = ppu->oam[2 * order[k] + 1];
      high[k] = HighBits(ppu, order[k]);
    }
    uint8_t sorted[32];
    memcpy(sorted, order, count);
    for (unsigned a = 1; a < count; a++)
      for (unsigned b = a; b > 0 && sorted[b - 1] > sorted[b]; b--) std::swap(sorted[b - 1], sorted[b]);
    for (unsigned k = 0; k < count; k++) {
      PutWord(ppu, kOamWords, (uint16_t)(2 * sorted[k]), words[k][0]);
      PutWord(ppu, kOamWords, (uint16_t)(2 * sorted[k] + 1), words[k][1]);
      SetHighBits(ppu, sorted[k], high[k]);
    }
  }
}

// Does the same for objects that belong to no seat. Those held by a seat, directly or as its
// mount, are left to the other functions so that they are not drawn twice.
void compose_archived(Ppu *ppu) {
  for (unsigned o = 0; o < 96; o += 2) {
    const unsigned v = NormalCoopPagelessArchive((int)o);
    if (!v || !g_ram[0x03D7 + o] || !g_ram[0x049F + o]) continue;
    bool seat_object = false;
    for (unsigned seat = 0; seat < 5; seat++) {
      unsigned mo = 0;
      if (g_ram[kSeatObject + seat] == o || (pageless_mount(seat, &mo) && mo == o)) seat_object = true;
    }
    if (seat_object) continue;
    const unsigned pal = g_ram[kObjPalette + o];
    const uint32_t frame = FrameOf(o);
    const unsigned pieces = Img8(frame);
    if (pal > 7 || pieces < 1 || pieces > 16 || Img8(0xC5E22B + 8 * v) < 0xC0) continue;
    const uint32_t sheet = Img24(0xC5E229 + 8 * v);
    Match mt;
    match_native(ppu, o, pal, &mt);
    int left = 1 << 20, right = -(1 << 20), top = 1 << 20, bottom = -(1 << 20);
    for (unsigned k = 0; k < pieces; k++) {
      const Piece p = PieceAt(frame, k);
      left = std::min(left, p.x);
      right = std::max(right, p.x + p.size());
      top = std::min(top, p.y);
      bottom = std::max(bottom, p.y + p.size());
    }
    bool drew = false;
    if (right <= 32 && left >= -16 && right - left <= 32 && top >= -42 && bottom <= 22) {
      ExtraCanvasClear();
      ExtraComposeSheet(frame, sheet);
      const unsigned priority = mt.count ? EntryPriority(ppu, mt.entries[0]) : 2;
      drew = emit(ppu, g_ram[kObjX + o] + mt.dx - 16, g_ram[kObjY + o] + mt.dy - 42, pal, priority, mt.entries,
                  mt.count, taken_flags);
    }
    // If the object could not be drawn, its sprites are hidden, and they are marked so that no
    // later figure takes them for its own.
    if (!drew)
      for (unsigned k = 0; k < mt.count; k++) {
        HideEntry(ppu, mt.entries[k]);
        taken_flags[mt.entries[k]] = 1;
      }
  }
}

// ---- The pose log.

constexpr off_t kPoseLogCap = 16 << 20;
// -1 means the environment variable has not been looked up yet; it is read once.
int pose_log_enabled = -1;
char pose_log_last[600];

void pose_debug_log(void) {
  if (pose_log_enabled < 0) {
    const char *v = getenv("TQE_RKNG_POSE_LOG");
    pose_log_enabled = v && *v ? 1 : 0;
  }
  if (!pose_log_enabled) return;
  char text[600];
  const uint8_t mode = g_ram[kMode];
  int len = snprintf(text, sizeof(text), "mode=%02x draw=%d", mode, mode == 10 ? 1 : 0);
  for (unsigned seat = 0; seat < 5 && len < 520; seat++) {
    const unsigned o = g_ram[kSeatObject + seat];
    const int n = snprintf(text + len, sizeof(text) - (size_t)len,
                           " s%u:anim=%02x,vrn=%d%c,trap=%d,cell=%02x,f1782=%02x,f15a2=%02x,f15ba=%02x", seat,
                           o >= 0x60 ? 0xFF : g_ram[kObjPose + o], shown_frame[seat], shown_src[seat],
                           trapped_by_bomb(seat) ? 1 : 0, g_ram[kSeatCell + seat], g_ram[kSeatFlags + seat],
                           g_ram[kSeatExtraPoses + seat], g_ram[0x15BA + seat]);
    if (n < 0) break;
    len = std::min(len + n, (int)sizeof(text) - 1);
  }
  // Compared without the frame number, which is added only afterwards; otherwise no two lines
  // would be equal and the log would grow with each picture.
  if (!strcmp(text, pose_log_last)) return;
  snprintf(pose_log_last, sizeof(pose_log_last), "%s", text);
  // The log is capped: lines past the cap are dropped.
  const int fd = atomic_file_open_append("ruskel_kings_pose.log", 0644, nullptr);
  if (fd < 0) return;
  char line[700];
  const int n = snprintf(line, sizeof(line), "%u %s\n", snes_frame_counter, text);
  struct stat st;
  if (n > 0 && fstat(fd, &st) == 0 && st.st_size + n <= kPoseLogCap) {
    const ssize_t w = write(fd, line, (size_t)n);
    (void)w;
  }
  close(fd);
}

// ---- In-play figures.

// Copies a 32 by 32 earlier-game frame so that its reference box's middle
// column lands on canvas column cx and its bottom row on canvas row by.
void PlacePicture(const uint8_t *pic, const PicBox &ref, int cx, int by) {
  // With pixels in columns 8 to 23 the middle is 16, so column 16 of the picture lands on cx.
  const int mid = (ref.left + ref.right + 1) / 2;
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) Plot(x - mid + cx, y - ref.bottom + by, pic[y * 32 + x]);
}

unsigned vrn_frame_number(unsigned seat, int cls, int d, unsigned phase, int8_t flags, uint8_t mode) {
  // The earlier game's art counts directions one step on, so direction 0 becomes 1. Standing and
  // walking frames come in threes per direction.
  const unsigned v = (unsigned)(d + 1) & 3;
  // The walk in terms of the game's phase: 1 for phases 2 to 7, 2 for 12 to 17, and the standing
  // frame between them.
  const unsigned w = phase >= 2 && phase <= 7 ? 1 : phase >= 12 && phase <= 17 ? 2 : 0;
  // Remembered so that the turning pose of class 8 can begin from the last direction walked.
  if (cls == 0 || cls == 1) facing[seat] = (int)v;
  const unsigned cycle = ((snes_frame_counter / 6) & 3) * 3;
  // Steps through kDejected, 15 frames each. Different tags make the sequence start anew when the
  // reason for it changes.
  auto seq = [&](uint8_t tag) { return (unsigned)kDejected[(pose_age(seat, tag) / 15) & 3]; };
  if ((flags & 2) && cls != 8) return v | 0x14;
  if (flags < 0) return v | 0x10;
  if (mode == 10) return seq(3);
  if (cls > 10) return cycle;
  if ((cls == 0 || cls == 1 || cls == 8) && mode != 5 && trapped_by_bomb(seat)) {
    // Stored plus one, so that 0 can mean the seat has not been trapped yet.
    trapped_seen[seat] = snes_frame_counter + 1;
    return seq(5);
  }
  switch (cls) {
    case 0:
      return 3 * v;
    case 1:
      // For direction 0 and phase 3, v is 1 and w is 1, so frame 4.
      return 3 * v + w;
    case 2:
      return v | 0x3C;
    case 3: {
      const uint32_t age = pose_age(seat, 1);
      // Frame 45 for 16 frames, 46 for 17, then a 24-frame round with 11 frames of 45 and 13 of
      // 46.
      if (age < 16) return 45;
      if (age < 33) return 46;
      return (age - 33) % 24 < 11 ? 45 : 46;
    }
    case 4:
      return cycle;
    case 5:
      return 3 * v + w + 32;
    case 6:
      return 3 * v + 32;
    case 7:
      return std::min(phase / 2, 3u) | 0x18;
    case 8:
      if (mode == 5) return seq(2);
      // If the seat was trapped within the last 60 frames the dejected sequence goes on; later
      // than that the figure turns a quarter every 6 frames.
      if (trapped_seen[seat] && snes_frame_counter - trapped_seen[seat] + 1 <= 60) return seq(5);
      return ((unsigned)(facing[seat] + (int)(pose_age(seat, 6) / 6)) & 3) * 3;
    case 9:
      return seq(3);
    default:  // 10
      return ((unsigned)(d + 1 + (int)(pose_age(seat, 6) / 6)) & 3) * 3;
  }
}

// Replaces the game's figure of each seat that chose an added character: find its sprites, compose
// the right frame on the canvas, find a palette, emit. Leaving the loop early at any point before
// emit keeps the game's own sprites on screen.
void compose_in_play(Ppu *ppu) {
  for (unsigned seat = 0; seat < 5; seat++) {
    shown_frame[seat] = -1;
    shown_src[seat] = '-';
    const int kind = KindOf(g_ram[kSeatChoice + seat]);
    const unsigned o = g_ram[kSeatObject + seat];
    // The game plays added characters as character 0, so any other value means the stored choice
    // does not describe what is on screen.
    if (kind < 0 || o >= 0x60 || g_ram[kSeatCharacter + seat] != 0) continue;
    const unsigned pal = g_ram[kObjPalette + o];
    if (pal > 7) continue;
    const unsigned code = g_ram[kObjPose + o], phase = g_ram[kObjPhase + o];
    bool dying = false;
    if (kind == 8) {
      if (code == 0x16) {
        // Only the first picture of the death sets the start time.
        if (!death_seen[seat]) death_start[seat] = snes_frame_counter;
        death_seen[seat] = true;
        dying = true;
      } else {
        death_seen[seat] = false;
      }
    }
    Match mt;
    match_native(ppu, o, pal, &mt);
    if (!mt.count) {
      // Without sprites to replace there is nothing to draw, except in a death of kind 8, whose
      // sequence runs on from the last known offsets.
      if (!dying) continue;
      mt.dx = last_ox[seat];
      mt.dy = last_oy[seat];
      mt.bottom = last_bottom[seat];
    } else {
      last_ox[seat] = mt.dx;
      last_oy[seat] = mt.dy;
      last_bottom[seat] = mt.bottom;
    }
    if (kind != 8 && code == 0x16 && phase > 7) continue;
    const unsigned priority = mt.count ? EntryPriority(ppu, mt.entries[0]) : 2;
    const int8_t flags = (int8_t)g_ram[kSeatFlags + seat];
    int step = 0;
    uint32_t ability_frame = 0;
    const int sa = SpecialAbilityPose(seat, &step, &ability_frame);
    ExtraCanvasClear();
    int anchor = -42;
    int d = 0;
    const int cls = ruskel_pose(code, &d);
    const uint8_t mode = g_ram[kMode];
    int split = -1;
    uint32_t split_frame = 0;
    bool extra_pose = false;
    if (kind <= 1) {
      unsigned f;
      // ListOf counts from 0 and the animation numbers from 1, hence the - 1 here and in the calls
      // below.
      const uint32_t champion_list = ListOf(kChampionAnims, kChampionAnim[kind] - 1u);
      if (sa >= 0) {
        f = Step(ListOf(kArchiveAnims, kAttackBase[kind] + (unsigned)sa - 1), (unsigned)std::min(step, (int)kAttackStep[kind]));
      } else if (cls == 3 && champion_ready && flags >= 0) {
        unsigned total = 0, present = 0;
        for (unsigned k = 0; k < 8; k++) {
          if (k > 0 && !Step(champion_list, k)) break;
          total += Img8(champion_list + 2 * k + 1);
          present++;
        }
        if (!total) total = 1;
        // Chooses the frame by durations: with 8 and 4 the total is 12, and at 9 the first span is
        // passed and the second frame shows.
        const unsigned t = snes_frame_counter % total;
        unsigned frame = Step(champion_list, 0), span = 0;
        for (unsigned k = 0; k < present; k++) {
          span += Img8(champion_list + 2 * k + 1);
          if (t < span) {
            frame = Step(champion_list, k);
            break;
          }
        }
        // Composed with its origin at column 8 instead of 16, though the position below still
        // subtracts 16. The jump passes over the archive drawing, which would paint a second
        // figure on the canvas.
        ExtraComposePieces(FrameAt(kChampionFrames, frame), champion, sizeof(champion), 8, 42, true, 0xFFFFFFFFu);
        goto placed;
      } else {
        switch (cls) {
          case 0:
          case 6:
          case 10:
            f = Step(ListOf(kArchiveAnims, kAnimBase[kind] + d - 1u), 0);
            break;
          case 1:
          case 5:
            f = Step(ListOf(kArchiveAnims, kAnimBase[kind] + d - 1u),
                     phase >= 2 && phase <= 7 ? 1 : phase >= 12 && phase <= 17 ? 3 : 0);
            break;
          case 2:
            f = Step(ListOf(kArchiveAnims, kAttackBase[kind] + d - 1u), 2);
            break;
          case 3:
            f = Step(ListOf(kArchiveAnims, kAttackBase[kind]), kVictoryStep[kind]);
            break;
          default:
            f = Step(ListOf(kArchiveAnims, kAnimBase[kind] + 3u), (snes_frame_counter / 6) & 3);
        }
      }
      ExtraComposePieces(FrameAt(kArchiveFrames, f), archive, sizeof(archive), 16, 40, !(flags & 0x82), 0xFFFFFFFFu);
      // With flag 0x80 set the height follows the bottom of the game's sprites: a bottom of 11
      // gives an anchor of -30.
      if (flags < 0) anchor = mt.bottom - 41;
    } else if (kind == 8) {
      const unsigned d4 = (unsigned)d & 3;
      unsigned g;
      if (sa >= 0) {
        // Moves one entry on every 6 steps: step 6 gives 2, the byte offset of entry 1. The last
        // offset is 6.
        g = Img8(ListOf(kGravokAnims, 0x51) + (((unsigned)step / 3) & 6));
      } else if ((flags < 0 && (cls == 0 || cls == 1)) || SpecialAbilityDazed(seat)) {
        g = Img8(ListOf(kGravokAnims, 0x38 + d4) + 4);
      } else {
        // Multiplying by 6554 and shifting by 16 divides by 10. Phase 10 gives 40, so entry 4;
        // phase 5 gives 20, rounded down to 16, so entry 1.
        const unsigned q = (((((phase * 4) & ~7u) * 6554) >> 16) & 7);
        switch (cls) {
          case 0:
          case 10:
            g = ExtraGravokFrame(0x39 + d4, 2);
            break;
          case 1:
            g = ExtraGravokFrame(0x39 + d4, q);
            break;
          case 5:
            g = ExtraGravokFrame(0x41 + d4, q);
            break;
          case 2:
            g = ExtraGravokFrame(0x45 + d4, phase < 4 ? 1 : 2);
            break;
          case 3:
            g = ExtraGravokFrame(0x4E, (snes_frame_counter / 8) & 1);
            break;
          case 6:
            g = ExtraGravokFrame(0x3D + d4, 2);
            break;
          case 7:
            g = ExtraGravokDeathFrame(seat);
            break;
          case 8:
            g = ExtraGravokFrame(0x51, (snes_frame_counter / 8) % 3);
            break;
          case 9:
            g = Img8(ListOf(kGravokAnims, 0x52));
            break;
          default:
            g = ExtraGravokFrame(0x49, (snes_frame_counter / 4) & 3);
        }
      }
      const int b = flags >= 0 ? ruskel_bottom : mt.bottom;
      const uint32_t frame = FrameAt(kGravokFrames, g);
      uint32_t mask = 0xFFFFFFFFu;
      // These death frames have a first piece set apart from the rest. It is masked out here and
      // drawn by a second emit at the end, since one emit covers only two block columns.
      if (g >= 0x99 && g <= 0xA5 && Img8(frame) == 3) {
        const int s = PieceAt(frame, 0).x + 8;
        if (s >= 0) {
          split = s;
          split_frame = frame;
          mask &= ~1u;
        }
      }
      // Moves the figure so that its middle and bottom fall on those of the reference figure, and
      // not on its own origin.
      ExtraComposePieces(frame, gravok, sizeof(gravok), ruskel_cx - gravok_cx + 16, b - gravok_bottom + 41, true, mask);
    } else {
      const unsigned k = (unsigned)kind - 2;
      uint32_t address = 0;
      // Poses from the extra set come first, then an ability's frame, then the ordinary ones.
      if ((g_ram[kSeatExtraPoses + seat] & 0x80) && ((code >= 66 && code <= 69) || (code >= 59 && code <= 62))) {
        address = code >= 66 ? VrnExtraPosePc(k, code - 66, false) : VrnExtraPosePc(k, code - 59, true);
        shown_src[seat] = 'b';
        extra_pose = true;
      } else if (sa >= 0 && ability_frame) {
        address = ability_frame;
        shown_frame[seat] = 2000 + sa;
        shown_src[seat] = 'a';
        extra_pose = true;
      } else {
        shown_src[seat] = 'p';
        if (!(flags & 2) && mode == 5 && flags >= 0 && cls == 3) {
          const uint32_t age = pose_age(seat, 4);
          const unsigned c = age < 16 ? 0 : age < 33 ? 1 : (age - 33) % 24 >= 11 ? 1 : 0;
          address = VrnChampionPc(k, c);
          shown_frame[seat] = 1000 + (int)c;
        } else {
          const unsigned e = vrn_frame_number(seat, cls, d, phase, flags, mode);
          address = VrnFramePc(k, e);
          shown_frame[seat] = (int)e;
        }
      }
      uint8_t pic[32 * 32], ref_pic[32 * 32];
      if (!VrnFrameAt(address, pic)) continue;
      PicBox ref;
      // Ordinary poses are placed by the box of standing frame 6, not by their own, so that a
      // raised arm or a stretched leg does not shift the figure from frame to frame. Riding and
      // special poses use their own box.
      if (flags < 0 || extra_pose) {
        ref = BoxOfPicture(pic);
      } else {
        if (!VrnFrame(k, 6, ref_pic)) continue;
        ref = BoxOfPicture(ref_pic);
        if (ref.empty()) continue;
      }
      if (ref.empty()) continue;
      const int b = flags < 0 || extra_pose ? mt.bottom : ruskel_bottom;
      PlacePicture(pic, ref, ruskel_cx + 16, b + 41);
    }
  placed:
    const int x = g_ram[kObjX + o] + mt.dx - 16, y = g_ram[kObjY + o] + mt.dy + anchor;
    unsigned key = KeyOf(kind, g_ram[kSeatColor + seat]);
    // If the game has blacked out colours 1 to 7 of the palette, the figure is given a darkened
    // key and turns black with it.
    bool dark = true;
    for (unsigned i = 1; i <= 7; i++)
      if (frame_obj_colors[16 * pal + i]) dark = false;
    if (dark) key += 72;
    uint32_t palette;
    if (mt.count && split < 0) {
      // Rows from 0xF0 on lie above the screen: 250 becomes -6, so the palette is loaded from the
      // right line.
      int yb = y & 0xFF;
      if (yb >= 0xF0) yb -= 256;
      const int first = yb + ExtraCanvasTop();
      palette = figure_palette(ppu, key, pal, mt.entries, mt.count, first, first + ExtraCanvasBottom() - ExtraCanvasTop());
    } else {
      palette = give_palette(ppu, key, pal);
    }
    if (palette == kNone) continue;
    emit(ppu, x, y, palette, priority, mt.entries, mt.count, taken_flags);
    // The separate piece is composed split columns further left and emitted split columns further
    // right, so it appears in its true place. It replaces no sprites, as the first emit has dealt
    // with them.
    if (split >= 0) {
      ExtraCanvasClear();
      ExtraComposePieces(split_frame, gravok, sizeof(gravok), ruskel_cx - gravok_cx - split + 16,
                         ruskel_bottom - gravok_bottom + 41, true, 1u);
      emit(ppu, x + split, y, palette, priority, nullptr, 0, taken_flags);
    }
  }
}

// ---- Icon objects.

void compose_icons(Ppu *ppu) {
  // Replaces the small icon of each seat. Outside battles, modes 13 to 115 and mode 8 have icons
  // for two seats only.
  const uint8_t mode = g_ram[kMode];
  const bool battle = g_ram[kPlayFlags] & 1;
  unsigned seats = (mode >= 13 && mode <= 115 && !battle) ? 2 : 5;
  if (!battle && mode == 8) seats = 2;
  for (unsigned seat = 0; seat < seats; seat++) {
    const int kind = KindOf(g_ram[kSeatChoice + seat]);
    if (kind < 0 || g_ram[kSeatCharacter + seat] != 0) continue;
    const unsigned o = g_ram[kIconObject + seat];
    if (o >= 0x60 || g_ram[kObjType + o] != 6) continue;
    const uint8_t code = g_ram[kObjPose + o];
    // The pose must be one of two codes read from the image, otherwise the object is showing
    // something else.
    if (code != Img8(0xC21470) && code != Img8(0xC512FE)) continue;
    const int x = g_ram[kObjX + o];
    const uint8_t ybyte = (uint8_t)(g_ram[kObjY + o] - 17);
    const int y = ybyte >= 0xF0 ? ybyte - 256 : ybyte;
    int found = -1;
    for (unsigned j = 0; j < 128 && found < 0; j++)
      if (Visible(ppu, j) && Large(ppu, j) && EntryX(ppu, j) == x && EntryY(ppu, j) == ybyte) found = (int)j;
    if (found < 0) continue;
    const unsigned key = KeyOf(kind, g_ram[kSeatColor + seat]);
    const uint8_t native = (uint8_t)found;
    const uint32_t palette = figure_palette(ppu, key, EntryPalette(ppu, native), &native, 1, y, y + 15);
    if (palette == kNone) return;
    // Seats with the same key share one block. It is noted after painting, so a failure before
    // that leaves the key unset.
    if (icon_blocks[key] < 0) {
      const uint32_t block = borrow_block(ppu);
      if (block == kNone) return;
      ExtraCanvasClear();
      if (kind <= 1) {
        const unsigned f = Step(ListOf(kArchiveAnims, kAnimBase[kind]), 0);
        ExtraComposePieces(FrameAt(kArchiveFrames, f), archive, sizeof(archive), 16, 64, true, 0xFFFFFFFFu);
      } else if (kind == 8) {
        const unsigned g = Img8(ListOf(kGravokAnims, 0x39) + 4);
        ExtraComposePieces(FrameAt(kGravokFrames, g), gravok, sizeof(gravok), 16 - gravok_cx, 63 - gravok_bottom, true,
                           0xFFFFFFFFu);
        const int t = ExtraCanvasTop();
        if (t > 63) return;
        uint8_t copy[16][16] = {};
        // Takes 16 rows from the top of the figure, columns 8 to 23, and moves them to row 42,
        // where the icon's block is cut out for every kind.
        for (int r = 0; r < 16 && t + r < kExtraCanvasH; r++) memcpy(copy[r], canvas + (t + r) * kExtraCanvasW + 8, 16);
        ExtraCanvasClear();
        for (int r = 0; r < 16 && 42 + r < kExtraCanvasH; r++) memcpy(canvas + (42 + r) * kExtraCanvasW + 8, copy[r], 16);
      } else {
        uint8_t pic[32 * 32];
        if (!VrnFrame((unsigned)kind - 2, 6, pic)) return;
        const PicBox box = BoxOfPicture(pic);
        if (!box.empty()) {
          const int mid = (box.left + box.right + 1) / 2;
          for (int r = 0; r < 16 && box.top + r < 32 && 42 + r < kExtraCanvasH; r++)
            for (int c = 0; c < 32; c++) Plot(16 + c - mid, 42 + r, pic[(box.top + r) * 32 + c]);
        }
      }
      paint_block(ppu, block, 8, 42);
      icon_blocks[key] = (int16_t)block;
    }
    // Keeps flips and priority and replaces palette and tile; position and size stay the game's.
    PutWord(ppu, kOamWords, (uint16_t)(2 * native + 1),
            (uint16_t)((ppu->oam[2 * native + 1] & 0xF000) + palette * 512 + (unsigned)icon_blocks[key]));
  }
}

void compose_screen(Ppu *ppu, bool full) {
  // Blocks are borrowed for one picture only, so block numbers from the last one must not be used
  // again.
  for (auto &k : key_blocks) k[0] = k[1] = k[2] = k[3] = -1;
  for (int16_t &k : icon_blocks) k = -1;
  const uint8_t mode = g_ram[kMode];
  if (CharacterSelect()) {
    if (full) {
      compose_portraits(ppu);
      compose_grid(ppu);
    }
    apply_line_loads(ppu, 1);
    return;
  }
  if (mode < 5) return;
  if (mode >= 13 && mode <= 115 && !(g_ram[kPlayFlags] & 1) && (g_ram[kStageOn] & 0x7F)) {
    // Mounts go first and claim their sprites before the seats' figures look for free entries; the
    // effects come last and get what remains.
    compose_pageless_mounts(ppu);
    compose_archived(ppu);
  }
  if (full) {
    pose_debug_log();
    compose_in_play(ppu);
    compose_icons(ppu);
    // The effect functions called from SpecialAbilityDraw work only between these assignments.
    effect_ppu = ppu;
    effect_taken = taken_flags;
    SpecialAbilityDraw();
    effect_ppu = nullptr;
    effect_taken = nullptr;
  }
  apply_line_loads(ppu, 1);
  if (tint_count) apply_tint(ppu, 1);
}

}  // namespace

// ---- Test seams ----------------------------------------------------------------------------

void ExtraDrawBeginForTests(Ppu *ppu) { begin_frame(ppu); }
void ExtraDrawEndForTests(Ppu *ppu) {
  drawn = true;
  ExtraCharactersObserve(ppu, 224, nullptr);
}
void ExtraSetEffectForTests(Ppu *ppu) {
  effect_ppu = ppu;
  effect_taken = ppu ? taken_flags : nullptr;
}
uint32_t ExtraBorrowBlock(Ppu *ppu) { return borrow_block(ppu); }
unsigned ExtraBorrowedCount(void) { return borrowed_count; }
void ExtraLoadPalette(Ppu *ppu, unsigned palette, unsigned source) { load_palette(ppu, palette, source); }
uint32_t ExtraFigurePalette(Ppu *ppu, unsigned source, unsigned palette, const uint8_t *excluded, unsigned count,
                            int first, int last) {
  return figure_palette(ppu, source, palette, excluded, count, first, last);
}
unsigned ExtraLineLoadCount(void) { return line_load_count; }
// Any of the output pointers may be null; entries receives only as many values as were matched.
unsigned ExtraMatchNative(const Ppu *ppu, unsigned offset, unsigned palette, uint8_t entries[16], int *dx, int *dy,
                          int *bottom) {
  Match m;
  const unsigned n = match_native(ppu, offset, palette, &m);
  if (entries) memcpy(entries, m.entries, m.count);
  if (dx) *dx = m.dx;
  if (dy) *dy = m.dy;
  if (bottom) *bottom = m.bottom;
  return n;
}
unsigned ExtraPagelessMount(unsigned seat, unsigned *offset) { return pageless_mount(seat, offset); }
bool ExtraTrappedByBomb(unsigned actor) { return trapped_by_bomb(actor); }
int ExtraRuskelPose(unsigned code, int *index) { return ruskel_pose(code, index); }
uint32_t ExtraPoseAge(unsigned seat, uint8_t pose) { return pose_age(seat, pose); }
bool ExtraEmit(Ppu *ppu, int x, int y, unsigned palette, unsigned priority, const uint8_t *natives, unsigned count) {
  return emit(ppu, x, y, palette, priority, natives, count, taken_flags);
}
const uint8_t *ExtraTakenFlags(void) { return taken_flags; }
void ExtraSetLateLine(int line) { late_line = line; }
bool ExtraDrawn(void) { return drawn; }
const int *ExtraShownFrames(void) { return shown_frame; }
// Makes the next call read the environment variable again and write its line even if nothing has
// changed.
void ExtraPoseLogForgetForTests(void) {
  pose_log_enabled = -1;
  pose_log_last[0] = 0;
}
