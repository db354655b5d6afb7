#include "game/portal_labels_mod.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "game/ptbr_text.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "snes/ppu.h"

namespace {

struct Saved {
  uint16_t address, value;
};

uint8_t enabled, drawn;
// Five labels of at most 5 by 3 tiles, each tile costing 8 graphics words and 1 map word, need 5 *
// 15 * 9 = 675 entries.
Saved saved[720];
uint32_t saved_count;
uint8_t screen, window;

// Zone number for stage ids 103 to 112, indexed by id - 103.
constexpr uint8_t kSecretZones[10] = {1, 2, 2, 3, 3, 4, 4, 4, 5, 5};
constexpr uint8_t kDash[7] = {0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00};

uint16_t Ram16(uint32_t a) { return (uint16_t)(g_ram[a] | g_ram[a + 1] << 8); }

// Image offset of a script pointer in bank C6 or C7.
uint32_t RomOffset(uint16_t address, uint8_t bank) { return (uint32_t)(bank & 7) << 16 | address; }
bool ScriptBank(uint8_t bank) { return bank == 0xC6 || bank == 0xC7; }
uint8_t RomByte(uint32_t offset) { return SnesRomImageByte(offset); }

// Runs the condition interpreter over a script; the offset of the wanted
// opcode's arguments, or -1.
int64_t conditional(uint32_t script, uint32_t length, uint8_t opcode, int arguments) {
  // Only opcodes that set or test the flag are stepped over. An unknown opcode, an argument past
  // length or a 17th step gives -1, so a malformed script cannot loop forever.
  uint32_t at = 0;
  bool flag = false;
  for (int step = 0; step < 16; step++) {
    if (at >= length) return -1;
    const uint8_t op = RomByte(script + at);
    auto arg = [&](uint32_t i) -> int { return at + i < length ? RomByte(script + at + i) : -1; };
    if (op == 0x08) {
      const int f = arg(1);
      if (f < 0) return -1;
      flag = f < 0x80 && (g_ram[0x2900 + f / 8] >> (f & 7) & 1);
      at += 2;
    } else if (op == 0x47 || op == 0x49) {
      const int n = arg(1);
      if (n < 0 || n >= 0x80) return -1;
      at += 2;
      // 0x47 skips n bytes when the flag is set, 0x49 when it is clear.
      if ((op == 0x49) != flag) at += (uint32_t)n;
    } else if (op == 0x5B) {
      const int a = arg(1), b = arg(2);
      if (a < 0 || b < 0) return -1;
      flag = (a | b) != 0;
      at += 3;
    } else if (op == 0x83) {
      flag = !flag;
      at += 1;
    } else {
      // The wanted opcode counts only if a zero byte follows its arguments: with 3 arguments, the
      // byte at + 4 must be 0.
      if (op != opcode || arg((uint32_t)arguments + 1) != 0) return -1;
      return script + at + 1;
    }
  }
  return -1;
}

// A script of at most 32 bytes that stays inside its 64 KiB bank.
uint32_t ScriptLength(uint16_t address) { return address + 32u > 0x10000u ? 0x10000u - address : 32u; }

// Scans up to seven opcode and parameter pairs for 0x0F, whose parameter is the stage id, and
// returns 0 if there is none. The address limit keeps all 14 bytes in the bank: 0xFFF0 + 13 =
// 0xFFFD.
int destination(uint16_t address, uint8_t bank, int *bonus) {
  if (address >= 0xFFF1 || !ScriptBank(bank)) return 0;
  const uint32_t at = RomOffset(address, bank);
  *bonus = 0;
  for (int i = 0; i < 7; i++) {
    const uint8_t op = RomByte(at + 2 * i), p = RomByte(at + 2 * i + 1);
    if (op == 0x0F) return p >= 13 && p <= 115 ? p : 0;
    if (i == 6 || (op != 0x05 && op != 0x06)) return 0;
    // Restarts the count at 1 within each group: 7 to 9 give 1 to 3, then 10 and 11, 12 and 13, 14
    // and 15 each give 1 and 2.
    if (op == 0x05 && p >= 7 && p <= 15) *bonus = p <= 9 ? p - 6 : p <= 11 ? p - 9 : p <= 13 ? p - 11 : p - 13;
  }
  return 0;
}

// The object slot alone is not enough: a sprite with the slot's palette must also stand in the 48
// lines above y, at x or x + 8.
bool gate_visible(const Ppu *ppu, int slot, int x, int y) {
  if (!g_ram[0x049F + slot] || g_ram[0x06DF + slot] > 7) return false;
  const uint8_t p = g_ram[0x06DF + slot];
  for (int i = 0; i < 128; i++) {
    const int sx = (ppu->oam[2 * i] & 0xFF) | ((ppu->high_oam[i >> 2] >> (2 * (i & 3))) & 1) << 8;
    const int sy = ppu->oam[2 * i] >> 8;
    if ((sx == x || sx == x + 8) && sy >= y - 48 && sy <= y - 1 && ((ppu->oam[2 * i + 1] >> 9) & 7) == p)
      return true;
  }
  return false;
}

// The advances must equal those of pen in DrawLabel, or labels lose their centring. Z2-7 is 7 + 6
// + 4 + 6 = 23 pixels.
int TextWidth(const char *text) {
  int w = 0;
  for (; *text; text++) w += (*text >= 'A' && *text <= 'Z') ? 7 : *text == '-' ? 4 : 6;
  return w;
}

// A full journal drops the write too, so every changed word can be restored.
void Save(Ppu *ppu, uint32_t address, uint16_t value) {
  if (saved_count >= std::size(saved)) return;
  address &= 0x7FFF;
  saved[saved_count++] = {(uint16_t)address, ppu->vram[address]};
  ppu->vram[address] = value;
}

void DrawLabel(Ppu *ppu, uint32_t map, int first, const char *text, int x0, int y0, int h) {
  static uint8_t mask[24][40];
  memset(mask, 0, sizeof(mask));
  // Pen starts at 1 to 8, which leaves a pixel column on the left for the outline.
  int pen = ((x0 - 1) & 7) + 1;
  const int top = y0 & 7;
  for (const char *s = text; *s; s++) {
    const char c = *s;
    const uint8_t *rows = c >= 'A' && c <= 'Z' ? kMenuLetters[c - 'A'] : c >= '0' && c <= '9' ? kMenuDigits[c - '0']
                                                                                               : kDash;
    const bool letter = c >= 'A' && c <= 'Z';
    for (int i = 0; i < h; i++) {
      // Stretches the 7 glyph rows to h lines: at h = 14 each row is used twice, at h = 10 only
      // some are.
      const uint8_t bits = rows[7 * i / h];
      for (int b = 0; b < 5; b++) {
        if (!(bits >> (4 - b) & 1)) continue;
        if (letter) {
          for (int k = 0; k < 2; k++)
            if (pen + 2 * b + k < 40) mask[top + i][pen + 2 * b + k] = 1;
        } else if (pen + b < 40) {
          mask[top + i][pen + b] = 1;
        }
      }
    }
    pen += letter ? 7 : c == '-' ? 4 : 6;
  }
  const int columns = (pen + 7) / 8, rows = (h + top + 9) / 8;
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < columns; c++) {
      const uint32_t n = (uint32_t)(first + 5 * r + c);
      for (int py = 0; py < 8; py++) {
        uint8_t p0 = 0, p1 = 0;
        for (int px = 0; px < 8; px++) {
          const int my = 8 * r + py, mx = 8 * c + px;
          bool near = false;
          for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
              const int yy = my + dy, xx = mx + dx;
              near |= yy >= 0 && yy < 24 && xx >= 0 && xx < 40 && mask[yy][xx];
            }
          // A glyph pixel sets both planes and becomes colour 3; a pixel that only touches one
          // sets plane 0 and becomes colour 1.
          if (my < 24 && mx < 40 && mask[my][mx]) p1 |= (uint8_t)(0x80 >> px);
          if (near) p0 |= (uint8_t)(0x80 >> px);
        }
        Save(ppu, 0x5000 + 8 * n + py, (uint16_t)(p0 | p1 << 8));
      }
      Save(ppu, map + 32 * ((y0 >> 3) + r) + ((x0 - 1) >> 3) + c, (uint16_t)(n | 0x2000));
    }
}

void LineOne(Ppu *ppu) {
  const PpuRegs &regs = ppu->regs;
  // The drawing code assumes this layout: mode 1, BG3 tiles at word 0x5000, sprite graphics from
  // 0x6000 and a map 32 tiles wide.
  if (g_ram[0x1D1D] || (regs.bgmode & 7) != 1 || (regs.bg34nba & 0x0F) != 5 || (regs.obsel & 7) != 3 ||
      (regs.bgsc[2] & 1))
    return;
  PortalLabel portals[5];
  const int count = PortalLabelsFind(portals);
  if (!count) return;
  const uint32_t map = (uint32_t)(regs.bgsc[2] & 0xFC) << 8;
  const uint32_t size = (regs.bgsc[2] & 2) ? 0x1000 : 0x400;
  if (map + size > 0x5000) return;
  static uint8_t used[512];
  memset(used, 0, sizeof(used));
  for (uint32_t i = 0; i < size; i++) {
    const uint16_t t = ppu->vram[map + i] & 0x3FF;
    if (t < 512) used[t] = 1;
  }
  int first = -1;
  // Looks for 75 consecutive tiles the map does not use, 15 for each of five gates. The last
  // start, 437, ends at tile 511, just below the sprite graphics at 0x6000.
  for (int f = 256; f <= 437 && first < 0; f++) {
    bool clear = true;
    for (int t = f; t < f + 75 && clear; t++) clear = !used[t];
    if (clear) first = f;
  }
  if (first < 0) return;
  screen = regs.tm;
  window = regs.tmw;
  saved_count = 0;
  for (int k = 0; k < count; k++) {
    // Grid cells are 16 pixels; the cast makes a gate left of or above the scroll position
    // negative, so the range check drops it.
    const int sx = (int16_t)(16 * portals[k].x - Ram16(0x1D3B));
    const int sy = (int16_t)(16 * portals[k].y - Ram16(0x1D3D));
    if (sx < 8 || sx > 255 || sy < 16 || sy > 207) continue;
    bool shown = false;
    for (int i = 0; i <= 94 && !shown; i += 2)
      shown = g_ram[0x03D7 + i] == 0x38 && g_ram[0x04A0 + i] == 0x26 && g_ram[0x04FF + i] == 6 &&
              Ram16(0x055F + i) == (uint16_t)(sx - 8) && Ram16(0x05BF + i) == (uint16_t)(sy + 8) &&
              gate_visible(ppu, i, sx, sy);
    if (!shown) continue;
    char text[8];
    PortalLabelsText(portals[k].stage, portals[k].bonus, text);
    if (!*text) continue;
    const int w = TextWidth(text);
    // Centres the text on the gate: sx = 100 and w = 23 give x0 = 89.
    const int x0 = sx - (w - 1) / 2;
    if (x0 < 1 || x0 + w > 256) continue;
    const int h = sy < 198 ? 14 : 10;
    int y0 = sy + 11;
    if (y0 + h >= 224) y0 = 223 - h;
    DrawLabel(ppu, map, first + 15 * k, text, x0, y0, h);
  }
  if (saved_count) {
    drawn = 1;
    ppu->regs.tm |= 4;
    ppu->regs.tmw &= ~4;
    ppu->vram_writes++;
  }
}

void reset_plugin(void) { enabled = 0; }
void activate(void) { enabled = 1; }

}  // namespace

int PortalLabelsFind(PortalLabel *out) {
  if (!enabled || !g_rom) return 0;
  const uint8_t s = g_ram[0x1031];
  if (s < 13 || s > 115 || s != g_ram[0x102F] || (g_ram[0x1D1A] & 9) || (g_ram[0x1D1E] & 6) ||
      !(g_ram[0x0AEE] & 0x7F))
    return 0;
  // Table of 3-byte pointers indexed by stage id - 1; stage 13 is at 0x60024.
  const uint32_t entry = 0x60000 + 3 * (uint32_t)(s - 1);
  const uint16_t dir = (uint16_t)(RomByte(entry) | RomByte(entry + 1) << 8);
  const uint8_t dir_bank = RomByte(entry + 2);
  // Forty 3-byte entries take 0x78 bytes, so 0xFF88 is the last start that stays in the bank.
  if (!ScriptBank(dir_bank) || dir > 0xFF88) return 0;
  int count = 0;
  for (int e = 0; e < 40 && count < 5; e++) {
    const uint32_t at = RomOffset((uint16_t)(dir + 3 * e), dir_bank);
    const uint16_t address = (uint16_t)(RomByte(at) | RomByte(at + 1) << 8);
    const uint8_t bank = RomByte(at + 2);
    if (!address && !bank) break;
    if (!ScriptBank(bank) || address >= 0xFFF4) continue;
    const uint32_t rec = RomOffset(address, bank);
    // A gate record is 13 bytes: 0x0D, 0x0B and 0x0C, each followed by a 3-byte pointer, then 0.
    if (RomByte(rec) != 0x0D || RomByte(rec + 4) != 0x0B || RomByte(rec + 8) != 0x0C || RomByte(rec + 12) != 0)
      continue;
    auto pointer = [&](uint32_t o, uint16_t *a, uint8_t *b) {
      *a = (uint16_t)(RomByte(rec + o) | RomByte(rec + o + 1) << 8);
      *b = RomByte(rec + o + 2);
    };
    uint16_t a_adr, d_adr, b_adr;
    uint8_t a_bank, d_bank, b_bank;
    pointer(1, &a_adr, &a_bank);
    pointer(5, &d_adr, &d_bank);
    pointer(9, &b_adr, &b_bank);
    if (!ScriptBank(a_bank) || !ScriptBank(b_bank)) continue;
    const int64_t place = conditional(RomOffset(a_adr, a_bank), ScriptLength(a_adr), 0x11, 3);
    const int64_t spot = conditional(RomOffset(b_adr, b_bank), ScriptLength(b_adr), 0x12, 2);
    if (place < 0 || spot < 0) continue;
    const uint8_t x = RomByte((uint32_t)place + 1), y = RomByte((uint32_t)place + 2);
    // The two scripts name the grid cell independently; a record where they disagree is not taken
    // as a gate.
    if (x != RomByte((uint32_t)spot) || y != RomByte((uint32_t)spot + 1)) continue;
    if (x < 1 || x > 13 || y < 1 || y > 11) continue;
    int bonus = 0;
    const int stage = destination(d_adr, d_bank, &bonus);
    if (!stage) continue;
    out[count++] = {x, y, (uint8_t)stage, (uint8_t)bonus};
  }
  return count;
}

// Ids 13 to 72 are four zones of 15, so 34 gives 21 / 15 + 1 = 2 and Z2-7. Bonus matters only for
// 103 to 112: id 107 with bonus 2 gives Z3-E2.
void PortalLabelsText(int d, int bonus, char *label) {
  char out[32] = "";
  if (d >= 13 && d <= 72) {
    const unsigned z = (unsigned)(d - 13) / 15 + 1;
    snprintf(out, sizeof(out), "Z%u-%u", z, (unsigned)(d - 13 - 15 * (int)(z - 1) + 1));
  } else if (d >= 73 && d <= 102) {
    snprintf(out, sizeof(out), "Z%u-%u", 5u, (unsigned)(d - 72));
  } else if (d >= 103 && d <= 112) {
    const unsigned z = kSecretZones[d - 103];
    const char letter = (char)('A' + (d - 103));
    if (bonus)
      snprintf(out, sizeof(out), "Z%u-%c%u", z, letter, (unsigned)bonus);
    else
      snprintf(out, sizeof(out), "Z%u-%c", z, letter);
  } else if (d >= 113 && d <= 115) {
    snprintf(out, sizeof(out), "Z%u-S", (unsigned)(d - 112));
  }
  memcpy(label, out, 7);
  label[7] = 0;
}

bool PortalLabelsEnabled(void) { return enabled; }

void PortalLabelsObserve(Ppu *ppu, int line, void *) {
  if (line == 1 && !drawn && enabled) LineOne(ppu);
  if (line != 224 || !drawn) return;
  // Newest first, so a word saved twice, such as a map cell shared by two labels, ends with its
  // oldest value.
  for (uint32_t i = saved_count; i-- > 0;) ppu->vram[saved[i].address] = saved[i].value;
  saved_count = 0;
  ppu->regs.tm = screen;
  ppu->regs.tmw = window;
  ppu->vram_writes++;
  drawn = 0;
}

void register_portal_labels(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_presentation_plugin("tessaline.normal.portal-labels", activate);
}
