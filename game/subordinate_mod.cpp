#include "game/subordinate_mod.h"

#include <cstring>

#include "game/game_rtl.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// ---- Cartridge patches -------------------------------------------------------

constexpr uint32_t kWantPatches = 11;

// Logged picture-unit words.
struct SavedWord {
  uint32_t location;
  uint16_t value;
};
constexpr uint32_t kMaxSaved = 2304;

bool enabled, installed, patched, drawn;
GameRomPatch patch_records[12];
GameRomPatchList patches{patch_records, 12, 0};
SavedWord saved[kMaxSaved];
uint32_t saved_count;
uint8_t saved_high[32];
uint8_t figure[24][16];

struct Expect {
  uint32_t address;
  uint8_t bytes[9];
  uint8_t length;
};
const Expect kExpected[] = {
    {0xC68B1F, {0x4F, 0x00, 0x4A}, 3},  // cell_store
    {0xC68B01, {0x4F, 0x01, 0x4A}, 3},  // unlocked_store
    {0xC68B0F, {0x4F, 0x05, 0x4A}, 3},  // unlocked_color
    {0xC68B2E, {0x00}, 1},
    {0xC21276, {0xCE, 0x28, 0x1D, 0xA9, 0x90, 0x22, 0x09, 0x00, 0xC0}, 9},  // x_draw
    {0xC5129B, {0xBF}, 1},
    {0xC51319, {0xBF}, 1},
    {0xC512EE, {0xBF}, 1},
};

const uint8_t kGridX[14] = {0xC9, 0x09, 0xF0, 0x09, 0xCE, 0x28, 0x1D, 0xA9, 0x90, 0x22, 0x09, 0x00, 0xC0, 0x60};
const uint8_t kGridSkip[9] = {0x20, 0x00, 0x60, 0x80, 0x04, 0xEA, 0xEA, 0xEA, 0xEA};
const uint8_t kFaceTable[3] = {0x20, 0x60, 0xC2};
const uint8_t kAltTable[3] = {0x30, 0x60, 0xC2};
const uint32_t kFrameRows[3] = {0x095800, 0x096340, 0x096360};

void patch(uint32_t address, const uint8_t *bytes, uint32_t length) {
  GameRomPatchApply(&patches, address, bytes, length);
}

void patch_byte(uint32_t address, uint8_t value) { patch(address, &value, 1); }

// A 9-byte table of the game followed by the tenth character's entry.
void patch_table_copy(uint32_t to, uint32_t from, uint8_t entry) {
  uint8_t bytes[10] = {};
  if (!GameRomRead(from, bytes, 9)) return;
  bytes[9] = entry;
  patch(to, bytes, sizeof(bytes));
}

void Install() {
  installed = true;
  for (const Expect &e : kExpected)
    if (!GameRomMatches(e.address, e.bytes, e.length)) return;
  patch_byte(0xC68B20, 10);
  patch_byte(0xC68B2E, 6);
  patch_byte(0xC68B02, 10);
  patch_byte(0xC68B10, 6);
  patch(0xC26000, kGridX, sizeof(kGridX));
  patch(0xC21276, kGridSkip, sizeof(kGridSkip));
  patch_table_copy(0xC26020, 0xC21470, 29);
  patch_table_copy(0xC26030, 0xC512FE, 39);
  patch(0xC5129C, kFaceTable, sizeof(kFaceTable));
  patch(0xC5131A, kFaceTable, sizeof(kFaceTable));
  patch(0xC512EF, kAltTable, sizeof(kAltTable));
  patched = patches.count == kWantPatches;
}

// The figure from its three tiles, each row mirrored into columns 8 to 15;
// false when every pixel is 0.
bool DecodeFigure() {
  bool any = false;
  for (int t = 0; t < 3; t++)
    for (int r = 0; r < 8; r++) {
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

void reset_plugin() {
  GameRomPatchUndo(&patches);
  patched = installed = enabled = false;
}

}  // namespace

void SubordinateBeforeFrame(void) {
  if (enabled && !installed && g_rom && g_snes && g_snes->cart) Install();
}

bool SubordinateEnabled(void) { return enabled; }
void SubordinateActivate(void) { enabled = true; }
int SubordinatePatchCount(void) { return (int)patches.count; }

void SubordinateObserve(Ppu *ppu, int line, void *) {
  if (line == 224) {
    if (!drawn) return;
    for (uint32_t i = saved_count; i-- > 0;) ppu->vram[saved[i].location & 0x7FFF] = saved[i].value;
    saved_count = 0;
    memcpy(ppu->high_oam, saved_high, sizeof(saved_high));
    ppu->vram_writes++;
    ppu->oam_writes++;
    drawn = false;
    return;
  }
  if (line != 1 || !enabled || !patched || ppu->regs.obsel > 0x1F) return;
  if (!DecodeFigure()) return;
  saved_count = 0;
  memcpy(saved_high, ppu->high_oam, sizeof(saved_high));
  // FIXME: the grid figure, the portraits and the stage faces are drawn into
  // borrowed sprite blocks, whose search is not built yet; until it is, the
  // game shows its own sprites.
}

void register_subordinate(void) { snes_mod_register_reset_callback(reset_plugin); }
