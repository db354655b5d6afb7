#include "game/extra_characters_mod.h"

#include <cstring>
#include <initializer_list>

#include "game/battle_variants_mod.h"
#include "game/boss_rush_mod.h"
#include "game/game_rtl.h"
#include "game/ruskel_kings_mod.h"
#include "game/selection_color_mod.h"
#include "game/special_abilities.h"
#include "game/subordinate_mod.h"
#include "game/vrn_rom.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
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
int rows = 2, cols = 7;

constexpr uint8_t kGrid[3][7] = {
    {1, 2, 3, 4, 5, 11, 19},
    {6, 7, 8, 9, 10, 12, 0},
    {13, 14, 15, 16, 17, 18, 0},
};
constexpr uint8_t kGridX6[6] = {5, 9, 13, 17, 21, 25};
constexpr uint8_t kGridX7[7] = {3, 7, 11, 15, 19, 23, 27};
constexpr uint8_t kRowTiles2[2] = {15, 20};
constexpr uint8_t kRowTiles3[3] = {12, 16, 20};

bool Active(void) { return enabled && patched; }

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

struct Patch {
  uint32_t address;
  uint32_t length;
  uint8_t old[24];
};
constexpr uint32_t kMaxPatches = 64;
Patch patches[kMaxPatches];
uint32_t patch_count;

void patch(uint32_t address, const uint8_t *bytes, uint32_t length) {
  if (patch_count >= kMaxPatches || length > 24) return;
  Patch &p = patches[patch_count];
  if (!GameRomRead(address, p.old, length) || !GameRomWrite(address, bytes, length)) return;
  p.address = address;
  p.length = length;
  patch_count++;
}

// Replaces a cursor move of the picker's script code: the new cell from the
// table at $C2:60T indexed by the current cell, stored back, then skip on.
void move_patch(uint32_t address, uint32_t table, uint8_t skip) {
  const uint8_t bytes[11] = {0x36, 0x34, 0x10, (uint8_t)table, 0x60, 0xC2, 0x5F, 0x34, 0x10, 0x45, skip};
  patch(address, bytes, sizeof(bytes));
}

void undo_patches(void) {
  while (patch_count) {
    const Patch &p = patches[--patch_count];
    GameRomWrite(p.address, p.old, p.length);
  }
}

void uninstall(void) {
  undo_patches();
  patched = false;
  installed = false;
}

// ---- This game's image: bounded reads ----------------------------------------

uint8_t Img8(uint32_t a) { return SnesRomImageByte(a & 0x3FFFFF); }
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
  const uint32_t table = Img24(pointer_offset);
  return (table & 0xFF0000) | Img16(table + 2 * i - 2);
}
uint32_t FrameAt(uint32_t frames, unsigned id) { return TableEntry(frames, id); }
uint32_t AnimAt(uint32_t anims, unsigned a) { return TableEntry(anims, a); }

struct Piece {
  int x, y;
  unsigned tile;
  uint8_t attr;
  int size() const { return attr & 1 ? 16 : 8; }
};
Piece PieceAt(uint32_t frame, unsigned k) {
  const uint32_t at = frame + 1 + 7 * k;
  return {(int16_t)Img16(at), (int16_t)Img16(at + 2), Img16(at + 4), Img8(at + 6)};
}

// ---- Art buffers --------------------------------------------------------------

uint8_t archive[7680], champion[3392], gravok[7808];
bool art_ready, champion_ready;

int32_t ruskel_cx = 0, ruskel_bottom = 11, gravok_cx = 0, gravok_bottom = 0;
bool death_seen[5];
uint32_t death_start[5];

uint8_t canvas[kExtraCanvasW * kExtraCanvasH];

uint32_t frame_history[48][3];

struct Box {
  int left = 127, right = -128, bottom = -128;
  bool used() const { return left < right && bottom >= -63 && bottom <= 63; }
};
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
    const uint32_t block = (t / 32) * 8 + (t % 16) / 2, quarter = ((t / 16) % 2) + 2 * (t % 2);
    if (128 * (uint64_t)block + 128 > src.length) return false;
    memcpy(out, src.buffer + 128 * block + 32 * quarter, 32);
    return true;
  }
  const uint32_t at = src.sheet + 32 * (t & 0xFF) + 8192 * ((t >> 8) & 1);
  for (int i = 0; i < 32; i++) out[i] = Img8(at + (uint32_t)i);
  return true;
}

void Plot(int x, int y, uint8_t v) {
  if (v && x >= 0 && x < kExtraCanvasW && y >= 0 && y < kExtraCanvasH) canvas[y * kExtraCanvasW + x] = v;
}

void DrawTile(const uint8_t tile[32], int x, int y, bool hflip, bool vflip) {
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) {
      const int bit = 7 - c;
      const uint8_t v = (uint8_t)(((tile[2 * r] >> bit) & 1) | ((tile[2 * r + 1] >> bit) & 1) << 1 |
                                  ((tile[16 + 2 * r] >> bit) & 1) << 2 | ((tile[17 + 2 * r] >> bit) & 1) << 3);
      Plot(x + (hflip ? 7 - c : c), y + (vflip ? 7 - r : r), v);
    }
}

void Compose(uint32_t frame, const TileSource &src, int ox, int oy, bool small_pieces, uint32_t mask) {
  const unsigned n = Img8(frame);
  for (int k = (int)n - 1; k >= 0; k--) {
    if (k < 32 && !((mask >> k) & 1)) continue;
    const Piece p = PieceAt(frame, (unsigned)k);
    const bool big = p.attr & 1, hflip = p.attr & 0x40, vflip = p.attr & 0x80;
    if (!big && !small_pieces && p.y > 1) continue;
    const int last = big ? 1 : 0;
    for (int r = 0; r <= last; r++)
      for (int c = 0; c <= last; c++) {
        uint8_t tile[32];
        if (!FetchTile(src, p.tile + 16 * (unsigned)r + (unsigned)c, tile)) continue;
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
constexpr uint32_t kColorRefs[15] = {0xC212C3, 0xC68AE5, 0xC68B0C, 0xC68B2A, 0xC68C49, 0xC68CBF, 0xC68D33, 0xC68DA7,
                                     0xC69ADF, 0xC69BF4, 0xC69C5D, 0xC69CD0, 0xC69D37, 0xC69E3D, 0xC6A684};

struct Sequence {
  uint32_t address;
  uint8_t length;
  uint8_t bytes[15];
};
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
constexpr uint32_t kFree = 0xC26040, kFreeSize = 0x120;

bool ImageIsTheExpectedOne(void) {
  static const uint8_t kCellTable[3] = {0xC9, 0x62, 0x7E}, kColorTable[3] = {0xD3, 0x62, 0x7E};
  for (uint32_t a : kCellRefs)
    if (!GameRomMatches(a, kCellTable, 3)) return false;
  for (uint32_t a : kColorRefs)
    if (!GameRomMatches(a, kColorTable, 3)) return false;
  for (const Sequence &s : kSequences)
    if (!GameRomMatches(s.address, s.bytes, s.length)) return false;
  return GameRomIsFree(kFree, kFreeSize);
}

void ApplyPatches(void) {
  static const uint8_t kNewCells[3] = {0x00, 0xF8, 0x7F}, kNewColors[3] = {0x14, 0xF8, 0x7F};
  for (uint32_t a : kCellRefs) patch(a, kNewCells, 3);
  for (uint32_t a : kColorRefs) patch(a, kNewColors, 3);

  uint8_t right[20] = {}, left[20] = {}, down[20] = {}, up[20] = {}, xs[19] = {}, ys[19] = {};
  const uint8_t *col_tiles = cols == 7 ? kGridX7 : kGridX6;
  const uint8_t *row_tiles = rows == 3 ? kRowTiles3 : kRowTiles2;
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      const int n = grid_at(r, c);
      if (!n) continue;
      for (int d = 1; d <= cols; d++)
        if (int m = grid_at(r, (c + d) % cols)) {
          right[n] = (uint8_t)m;
          break;
        }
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
  patch(0xC26088, kClamp, sizeof(kClamp));
  // kStageInit: LDA $7E:625F,X; STA $7F:F828,X; CMP #$0B; BCC +2; LDA #$01; DEC A; RTL
  static const uint8_t kStageInit[16] = {0xBF, 0x5F, 0x62, 0x7E, 0x9F, 0x28, 0xF8, 0x7F,
                                         0xC9, 0x0B, 0x90, 0x02, 0xA9, 0x01, 0x3A, 0x6B};
  patch(0xC26094, kStageInit, sizeof(kStageInit));
  uint8_t columns[10];
  for (int i = 0; i < 10; i++) columns[i] = col_tiles[i % 5];
  patch(0xC212D2, columns, 10);
  if (rows == 3) {
    static const uint8_t kRows3[10] = {0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x10, 0x10, 0x10, 0x10, 0x10};
    patch(0xC212DC, kRows3, 10);
  }
  static const uint8_t kCursorX[4] = {0xBF, 0x10, 0x61, 0xC2}, kCursorY[4] = {0xBF, 0x24, 0x61, 0xC2};
  patch(0xC0C93A, kCursorX, 4);
  patch(0xC0C941, kCursorY, 4);
  move_patch(0xC68C02, 0xC260C0, 0x10);
  move_patch(0xC68C78, 0xC260D4, 0x10);
  move_patch(0xC68CEE, 0xC260FC, 0x0E);
  move_patch(0xC68D62, 0xC260E8, 0x0E);
  static const uint8_t kJslClamp[4] = {0x22, 0x88, 0x60, 0xC2};
  patch(0xC213E7, kJslClamp, 4);
  patch(0xC21356, kJslClamp, 4);
  static const uint8_t kJslStageInit[5] = {0x22, 0x94, 0x60, 0xC2, 0xEA};
  patch(0xC42A3C, kJslStageInit, 5);
  // kSetCharacter: STZ $0AE7; CMP #$0A; BCC +2; LDA #$00; STA $16C2,X; RTL
  static const uint8_t kSetCharacter[13] = {0x9C, 0xE7, 0x0A, 0xC9, 0x0A, 0x90, 0x02,
                                            0xA9, 0x00, 0x9D, 0xC2, 0x16, 0x6B};
  patch(0xC260A4, kSetCharacter, sizeof(kSetCharacter));
  static const uint8_t kJslSetCharacter[6] = {0x22, 0xA4, 0x60, 0xC2, 0xEA, 0xEA};
  patch(0xC43BDF, kJslSetCharacter, 6);
  // The per-character byte table grows to 20 entries; the extra ones repeat the first.
  uint8_t per_character[20];
  if (GameRomRead(0xC674D1, per_character, 9)) {
    for (int i = 9; i < 20; i++) per_character[i] = per_character[0];
    patch(0xC26140, per_character, 20);
  }
  static const uint8_t kNewTable[3] = {0x40, 0x61, 0xC2};
  patch(0xC67971, kNewTable, 3);
}

void Install(void) {
  installed = true;
  if (!ImageIsTheExpectedOne()) return;
  art_ready = ExtraDecompress(0xCC289D, archive, sizeof(archive), 0xCC40E4) && ExtraCheckArt();
  if (!art_ready) return;
  champion_ready = ExtraDecompress(0xD6D871, champion, sizeof(champion), 0xD6E0BB) && ExtraCheckChampion();
  gravok_ready = ExtraDecompress(0xCC657D, gravok, sizeof(gravok), 0xCC8001) && ExtraCheckGravok();
  const bool ruskel = RuskelKingsReady();
  rows = ruskel ? 3 : 2;
  cols = tqe_extras ? 7 : 6;
  if (!ruskel && !tqe_extras) return;
  ApplyPatches();
  patched = patch_count == (rows == 3 ? 57u : 56u);
  if (patched) {
    ExtraRuskelAnchor();
  } else {
    uninstall();
    installed = true;
  }
}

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
        const int chosen = SelectionColorSeat(seat);
        g_ram[kSeatColor + seat] = (uint8_t)(chosen < 0 ? seat : (unsigned)chosen % 5);
      }
    }
  }
}

void KeepFrameHistory(void) {
  for (unsigned k = 0; k < 48; k++) {
    const uint32_t value = (uint32_t)g_ram[kFramePtrBank + 2 * k] << 16 | g_ram[kFramePtrLow + 2 * k] |
                           (uint32_t)g_ram[kFramePtrLow + 2 * k + 1] << 8;
    uint32_t *h = frame_history[k];
    if (value == h[0]) continue;
    h[2] = h[1];
    h[1] = h[0];
    h[0] = value;
  }
}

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

// ---- Frame step -------------------------------------------------------------------

void ExtraCharactersBeforeFrame(void) {
  if (!enabled) {
    if (!RuskelKingsWanted()) return;
    enabled = true;
  }
  if (!installed && g_rom && g_snes && g_snes->cart) Install();
  if (!patched) return;
  SpecialAbilitiesInstall();
  KeepCells();
  KeepSeats();
  KeepFrameHistory();
}

bool ExtraCharactersEnabled(void) { return enabled; }
bool ExtraCharactersPagelessMounts(void) { return false; }
// FIXME: the figures are not drawn yet (the scanline protocol comes later).
void ExtraCharactersObserve(Ppu *, int, void *) {}

void register_extra_characters(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.extra-characters.characters", activate);
}

// ---- Roster queries -----------------------------------------------------------------

bool TqeExtrasEnabled(void) { return tqe_extras; }
bool ExtraCharactersInstalled(void) { return Active(); }
uint8_t *PickerCellCharacters(void) { return g_ram + (Active() ? kCells : kGameCells); }
uint8_t *PickerCellColors(void) { return g_ram + (Active() ? kColors : kGameColors); }
int PickerCellCount(void) { return Active() ? 19 : 10; }
unsigned ExtraBaseChoice(unsigned roster_id) { return roster_id >= 11 && roster_id <= 19 ? 1 : roster_id; }

void ExtraSetSeatChoice(unsigned seat, uint8_t roster_id) {
  if (seat <= 4 && Active()) g_ram[kSeatChoice + seat] = roster_id;
}

void ExtraSetSeatColor(unsigned seat, unsigned colour) {
  if (seat < 5 && colour < 5 && Active()) g_ram[kSeatColor + seat] = (uint8_t)colour;
}

uint8_t ExtraCharacterSeatChoice(unsigned seat) { return seat <= 4 && Active() ? g_ram[kSeatChoice + seat] : 0; }
uint8_t ExtraCharacterSeatColor(unsigned seat) { return seat <= 4 && Active() ? g_ram[kSeatColor + seat] : 0; }

int ExtraCharacterColorCount(unsigned roster_id) {
  if (roster_id == 11 || roster_id == 12 || roster_id == 19) return 1;
  return roster_id >= 13 && roster_id <= 18 ? 5 : 0;
}

int ExtraGridRows(void) { return rows; }
int ExtraGridCols(void) { return cols; }
int ExtraGridAt(int row, int col) { return row < rows ? grid_at(row, col) : 0; }
int ExtraPatchCount(void) { return (int)patch_count; }
bool ExtraGravokReady(void) { return gravok_ready; }
const uint32_t *ExtraFrameHistory(unsigned slot) { return slot < 48 ? frame_history[slot] : nullptr; }

// ---- Art ----------------------------------------------------------------------------

bool ExtraDecompress(uint32_t address, uint8_t *out, uint32_t length, uint32_t expected_end) {
  const uint32_t end = BattleVariantsDecompress(address, out, length);
  return (end & 0x3FFFFF) == (expected_end & 0x3FFFFF);
}

bool ExtraCheckArt(void) {
  static const struct {
    unsigned first, last, entries;
  } kSets[4] = {{30, 34, 4}, {35, 38, 5}, {43, 47, 4}, {48, 51, 3}};
  for (const auto &set : kSets)
    for (unsigned a = set.first; a <= set.last; a++) {
      const uint32_t list = AnimAt(kArchiveAnims, a);
      for (unsigned e = 0; e < set.entries; e++) {
        const unsigned id = Img8(list + 2 * e);
        if (id < 1 || id > 150) return false;
        if (!FrameOk(FrameAt(kArchiveFrames, id), 1, 16, [](unsigned t) { return t < 256; })) return false;
      }
    }
  return true;
}

bool ExtraCheckChampion(void) {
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
  for (const auto &pair : kPairs) {
    const uint32_t list = AnimAt(kGravokAnims, pair[0]);
    for (unsigned e = 0; e < pair[1]; e++)
      if (!GravokFrameOk(Img8(list + 2 * e))) return false;
  }
  for (unsigned id = 152; id <= 169; id++)
    if (!GravokFrameOk(id)) return false;
  return true;
}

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
  if (seat > 4 || !death_seen[seat]) return 152;
  const uint32_t elapsed = snes_frame_counter - death_start[seat];
  if (elapsed <= 5) return 152;
  uint32_t end = 0;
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
  Compose(frame, TileSource{nullptr, 0, sheet}, 16, 42, true, 0xFFFFFFFFu);
}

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

bool ExtraRowEmpty(int row) {
  if (row < 0 || row >= kExtraCanvasH) return true;
  for (int x = 0; x < kExtraCanvasW; x++)
    if (canvas[row * kExtraCanvasW + x]) return false;
  return true;
}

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
