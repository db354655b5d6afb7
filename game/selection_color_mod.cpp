#include "game/selection_color_mod.h"

#include <cstring>
#include <initializer_list>

#include "game/extra_characters_mod.h"
#include "game/game_rtl.h"
#include "game/ptbr_mod.h"
#include "game/subordinate_mod.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "snes/ppu.h"

namespace {

enum : uint32_t {
  kScreenLo = 0x0C90,
  kScreenHi = 0x0CB8,
  kScreenBank = 0x0CE0,
  kMode = 0x1031,
  kLayout = 0x1032,
  kChosenCount = 0x1038,
  kTakingPart = 0x103A,
  kPickChar = 0x625F,
  kPickPalette = 0x6264,
  kJoins = 0x62B5,
  kCursor = 0x62BF,
  kPadSeat = 0x62AB,
  kObjectSlot = 0x06DF,
  kSlotCounters = 0x0349,
  kSlotFlags = 0x2B18,
  kSlotPalette = 0x2B10,
  kCgramCopy = 0x2910,
  kCgramChanged = 0x0351,
  kMatchChar = 0x16C2,
  kMatchPalette = 0x16DA,
};

// Image offsets.
enum : uint32_t {
  kPaletteBase = 0xBB4D,
  kPaletteTable = 0x0379,
  kPortraitColours = 0x21304,
  kPortraitFirst = 0x21301,
};

constexpr uint32_t kWaiting = 0xC68E68;
constexpr uint16_t kPadL = 0x400, kPadR = 0x800;
constexpr int kMaxSaved = 5 * 3 * 16;

struct SavedWord {
  uint16_t address, value;
};

uint8_t enabled, live, pending, drawn;
uint8_t colors[5];
// Indexed by pad, while colors is indexed by seat; kPadSeat maps one to the other.
uint16_t previous[5];
uint16_t saved_oam[256];
uint8_t saved_high[32];
SavedWord saved_vram[kMaxSaved];
int saved_vram_count;

uint32_t Screen() {
  return (uint32_t)g_ram[kScreenBank] << 16 | (uint32_t)g_ram[kScreenHi] << 8 | g_ram[kScreenLo];
}

bool OnSelectScreen() {
  if (g_ram[kMode] != 4) return false;
  const uint32_t p = Screen();
  return (p >= 0xC68B48 && p <= 0xC68EE3) || (p >= 0xC6A300 && p <= 0xC6A7FF && g_ram[kLayout] == 5);
}

uint8_t Img8(uint32_t offset) { return SnesRomImageByte(offset & 0x3FFFFF); }
uint16_t Img16(uint32_t offset) { return (uint16_t)(Img8(offset) | Img8(offset + 1) << 8); }

// Offset of palette entry k (1..79) of the game's palette table.
uint32_t PaletteSource(uint32_t k) {
  const uint32_t p = Img16(kPaletteTable);
  return 0x10000 + Img16(0x10000 + p + 2 * (k - 1)) + 4;
}

// Writes to the CGRAM copy in work RAM, two bytes a colour, and raises the changed flag only when
// a byte differs. A range past the 256 entries is refused whole.
bool UploadPalette(uint32_t source, uint32_t first, uint32_t count) {
  if (source == 0 || first + count > 256) return false;
  bool changed = false;
  for (uint32_t i = 0; i < 2 * count; i++) {
    uint8_t &dst = g_ram[kCgramCopy + 2 * first + i];
    const uint8_t v = Img8(source + i);
    if (dst != v) changed = true;
    dst = v;
  }
  if (changed) g_ram[kCgramChanged] = 1;
  return true;
}

bool GameCharacter(unsigned c) { return (c >= 1 && c <= 9) || (c == 10 && SubordinateEnabled()); }

int ColourCount(unsigned c) {
  const int n = ExtraCharacterColorCount(c);
  return n ? n : 6;
}

void ClearChoices() {
  live = pending = 0;
  memset(colors, 0, sizeof(colors));
  memset(previous, 0, sizeof(previous));
}

void WriteColours() { memcpy(&g_ram[kPickPalette], colors, 5); }

// Gives each seat's cursor object a slot of its own when the five cursors
// hold exactly the first five slots' counts.
void NormaliseSlots() {
  // The counts are taken from a copy, so an early return leaves the game's memory as it was. With
  // all five cursors on slot 0 and a count of 5, the copy reaches 0 and each seat then gets the
  // slot of its own number with a count of 1.
  uint8_t counters[8];
  memcpy(counters, &g_ram[kSlotCounters], 8);
  for (unsigned s = 0; s < 5; s++) {
    const uint8_t o = g_ram[kCursor + s];
    if (o > 95) return;
    const uint8_t f = g_ram[kObjectSlot + o];
    if (f > 7 || g_ram[kSlotFlags + f] || !counters[f]) return;
    counters[f]--;
  }
  // A remainder means something besides the cursors is counted in the slot, and renumbering would
  // disturb it.
  for (unsigned f = 0; f < 5; f++)
    if (counters[f]) return;
  for (unsigned s = 0; s < 5; s++) {
    counters[s] = 1;
    g_ram[kSlotFlags + s] = 0;
    g_ram[kObjectSlot + g_ram[kCursor + s]] = (uint8_t)s;
  }
  memcpy(&g_ram[kSlotCounters], counters, 8);
}

void ShowGameColour(unsigned s, unsigned c) {
  const uint8_t h = colors[s], b = Img8(kPaletteBase + c);
  g_ram[kPickPalette + s] = h;
  const unsigned k = (unsigned)h + b;
  if (k >= 1 && k <= 79) {
    const uint8_t o = g_ram[kCursor + s];
    // The slot's palette is replaced only while this cursor is its sole user, which NormaliseSlots
    // arranges; otherwise other objects would change colour.
    if (o <= 95 && g_ram[kObjectSlot + o] == s && !g_ram[kSlotFlags + s] && g_ram[kSlotCounters + s] == 1) {
      g_ram[kSlotPalette + s] = (uint8_t)k;
      UploadPalette(PaletteSource(k), (s + 8) * 16, 9);
    }
  }
  if (g_ram[kJoins + s] != 1) return;
  const uint8_t *cells = PickerCellCharacters();
  for (unsigned cell = 0; cell < 10; cell++) {
    if (cells[cell] != c) continue;
    PickerCellColors()[cell] = h;
    if (c == 10) return;
    const uint8_t h2 = Img8(kPortraitColours + 7 * c + h), u = Img8(kPortraitFirst + cell);
    if (h2 >= 1 && h2 <= 79 && u <= 248) {
      // Bit 3 of the start entry drops the first colour: 0x20 takes 8 colours at 0x20, 0x28 takes
      // 7 at 0x29 from one colour further on. With u at most 248 the range ends within the 256
      // entries.
      const uint32_t v = (u >> 3) & 1;
      UploadPalette(PaletteSource(h2) + 2 * v, u + v, 8 - v);
    }
    return;
  }
}

void ShowColours() {
  for (unsigned s = 0; s < 5; s++) {
    const uint8_t c = g_ram[kPickChar + s];
    const int n = ExtraCharacterColorCount(c);
    if (n > 1) {
      // A colour kept from a character with more colours wraps into range: 5 becomes 1 when there
      // are 4.
      colors[s] = (uint8_t)(colors[s] % n);
      g_ram[kPickPalette + s] = colors[s];
      if (g_ram[kJoins + s] != 1) continue;
      for (int cell = 10; cell < PickerCellCount(); cell++)
        if (PickerCellCharacters()[cell] == c) PickerCellColors()[cell] = colors[s];
    } else if (n == 1 || ExtraBaseChoice(c) != c) {
      colors[s] = 0;
      g_ram[kPickPalette + s] = 0;
    } else if (GameCharacter(c)) {
      ShowGameColour(s, c);
    }
  }
}

// Whether the match has taken every seat's colour.
bool MatchTookColours() {
  // The match numbers characters from 0 and the picks from 1, hence b - 1. One seat that does not
  // match yet keeps the whole choice pending.
  for (unsigned s = 0; s < 5; s++) {
    const unsigned b = ExtraBaseChoice(g_ram[kPickChar + s]);
    if (!GameCharacter(b) || g_ram[kMatchChar + s] != b - 1 ||
        g_ram[kMatchPalette + s] != (uint8_t)(colors[s] + Img8(kPaletteBase + b)))
      return false;
  }
  return true;
}

// ---- The L+R hint on the select screen ---------------------------------------

int OamY(const Ppu *ppu, int i) { return ppu->oam[2 * i] >> 8; }
int OamX(const Ppu *ppu, int i) {
  return (ppu->oam[2 * i] & 0xFF) | ((ppu->high_oam[i >> 2] >> (2 * (i & 3))) & 1) << 8;
}

// The first visible entry of the label's palette, priority and tile.
int FindLabel(const Ppu *ppu, unsigned tile) {
  // 0x3C00 stands for priority 3, palette 6 and no flip; entries at Y 0xE0 and above count as
  // hidden.
  for (int i = 0; i < 128; i++) {
    const uint16_t w = ppu->oam[2 * i + 1];
    if (OamY(ppu, i) < 0xE0 && (w & 0xFE00) == 0x3C00 && (w & 0x1FF) == tile) return i;
  }
  return -1;
}

void PutVram(Ppu *ppu, uint32_t address, uint16_t value) {
  address &= 0x7FFF;
  if (saved_vram_count >= kMaxSaved) return;
  saved_vram[saved_vram_count++] = {(uint16_t)address, ppu->vram[address]};
  ppu->vram[address] = value;
}

// Builds the hint's three tiles from the label's letter; false when the
// letter has no glyph pixel.
bool BuildHint(const Ppu *ppu, unsigned n, uint8_t tiles[3][8][8]) {
  const uint8_t obsel = ppu->regs.obsel;
  const uint32_t label = ((obsel & 7) * 0x2000 + (2 * n + 7) * 16) & 0x7FFF;
  bool glyph[8][8] = {};
  int colour = -1;
  for (int r = 0; r < 8; r++) {
    const uint16_t lo = ppu->vram[(label + r) & 0x7FFF], hi = ppu->vram[(label + 8 + r) & 0x7FFF];
    for (int x = 0; x < 8; x++) {
      const int bit = 7 - x;
      const int v = (lo >> bit & 1) | (lo >> (8 + bit) & 1) << 1 | (hi >> bit & 1) << 2 | (hi >> (8 + bit) & 1) << 3;
      // Index 1 is the outline, so only 2 and above belong to the letter; the last such pixel
      // colours all three tiles.
      if (v >= 2) {
        glyph[r][x] = true;
        colour = v;
      }
    }
  }
  if (colour < 0) return false;
  // The three shapes are an L, a plus and the label's letter with a two-pixel leg running down to
  // the right.
  bool masks[3][8][8] = {};
  for (int r = 1; r <= 6; r++) masks[0][r][2] = true;
  masks[0][6][3] = masks[0][6][4] = true;
  masks[1][2][3] = masks[1][3][2] = masks[1][3][3] = masks[1][3][4] = masks[1][4][3] = true;
  memcpy(masks[2], glyph, sizeof(glyph));
  masks[2][5][3] = masks[2][6][4] = true;
  for (int d = 0; d < 3; d++)
    for (int r = 0; r < 8; r++)
      for (int x = 0; x < 8; x++) {
        uint8_t v = 0;
        if (masks[d][r][x]) {
          v = (uint8_t)colour;
        } else {
          // A blank pixel that touches the shape, corners included, becomes outline. The search
          // ends at the tile's edge, so neighbouring tiles do not outline each other.
          for (int dr = -1; dr <= 1 && !v; dr++)
            for (int dx = -1; dx <= 1 && !v; dx++) {
              const int rr = r + dr, xx = x + dx;
              if (rr >= 0 && rr < 8 && xx >= 0 && xx < 8 && masks[d][rr][xx]) v = 1;
            }
        }
        tiles[d][r][x] = v;
      }
  return true;
}

void WriteTile(Ppu *ppu, uint32_t at, const uint8_t tile[8][8]) {
  for (int r = 0; r < 8; r++) {
    uint16_t lo = 0, hi = 0;
    for (int x = 0; x < 8; x++) {
      const int bit = 7 - x, v = tile[r][x];
      lo |= (uint16_t)((v & 1) << bit | (v >> 1 & 1) << (8 + bit));
      hi |= (uint16_t)((v >> 2 & 1) << bit | (v >> 3 & 1) << (8 + bit));
    }
    PutVram(ppu, at + r, lo);
    PutVram(ppu, at + 8 + r, hi);
  }
}

void DrawHints(Ppu *ppu) {
  // The hints use tiles 0x1F0 to 0x1FE, five times three. A visible entry already using one would
  // show the wrong picture, so then nothing is drawn.
  for (int i = 0; i < 128; i++) {
    const unsigned tile = ppu->oam[2 * i + 1] & 0x1FF;
    if (OamY(ppu, i) < 0xE0 && tile >= 0x1F0 && tile <= 0x1FE) return;
  }
  memcpy(saved_oam, ppu->oam, sizeof(saved_oam));
  memcpy(saved_high, ppu->high_oam, sizeof(saved_high));
  const uint8_t obsel = ppu->regs.obsel;
  const uint32_t second = ((obsel & 7) * 0x2000 + ((obsel >> 3) & 3) * 0x1000 + 0x1000) & 0x7FFF;
  bool any = false;
  int next_hidden = 0;
  for (unsigned n = 0; n < 5; n++) {
    const int a = FindLabel(ppu, 2 * n + 6), b = FindLabel(ppu, 2 * n + 7);
    // Both halves of the label must stand side by side, high enough that the shifted label stays
    // visible: Y 0xB0 plus 40 is 0xD8, still less than 0xE0.
    if (a < 0 || b < 0 || OamY(ppu, a) != OamY(ppu, b) || OamY(ppu, a) >= 0xB1 || OamX(ppu, b) != OamX(ppu, a) + 8)
      continue;
    int hidden[3], found = 0, at = next_hidden;
    for (; at < 128 && found < 3; at++)
      if (OamY(ppu, at) >= 0xE0) hidden[found++] = at;
    if (found < 3) continue;
    next_hidden = at;
    uint8_t tiles[3][8][8];
    if (BuildHint(ppu, n, tiles))
      for (unsigned d = 0; d < 3; d++) WriteTile(ppu, second + (0xF0 + 3 * n + d) * 16, tiles[d]);
    const int x = OamX(ppu, a), y = OamY(ppu, a);
    const uint16_t attrs = ppu->oam[2 * b + 1] & 0xFE00;
    for (unsigned d = 0; d < 3; d++) {
      const int e = hidden[d];
      // Three 8-pixel tiles over a 16-pixel label: starting 4 pixels to the left centres them.
      ppu->oam[2 * e] = (uint16_t)(y << 8 | ((x - 4 + 8 * (int)d) & 0xFF));
      ppu->oam[2 * e + 1] = (uint16_t)(attrs | (0x1F0 + 3 * n + d));
      ppu->high_oam[e >> 2] &= (uint8_t)~(3u << (2 * (e & 3)));
    }
    for (int e : {a, b}) ppu->oam[2 * e] = (uint16_t)((((y + 40) & 0xFF) << 8) | (ppu->oam[2 * e] & 0xFF));
    any = true;
  }
  if (any) {
    drawn = 1;
    ppu->vram_writes++;
    ppu->oam_writes++;
  }
}

void reset_plugin() {
  SelectionColorReset();
  enabled = 0;
}

void activate() { enabled = 1; }

}  // namespace

bool SelectionColorEnabled(void) { return enabled; }

int SelectionColorSeat(unsigned seat) {
  if (!enabled || seat > 4 || !(live || pending)) return -1;
  return colors[seat];
}

void SelectionColorBeforeFrame(void) {
  if (!enabled) return;
  // Written before the frame as well as after it, so the game's own code can read the chosen
  // colours while the match is set up.
  if (pending) WriteColours();
  uint16_t pressed[5], pads[5];
  for (int k = 0; k < 5; k++) {
    pads[k] = RtlGetPadState(k);
    pressed[k] = (uint16_t)(pads[k] & ~previous[k]);
    // Kept up to date off the screen too, so a button held on entry does not count as a press.
    previous[k] = pads[k];
  }
  if (!live || !OnSelectScreen()) return;
  for (unsigned k = 0; k < 5; k++) {
    const uint8_t s = g_ram[kPadSeat + k];
    if (s > 4 || g_ram[kJoins + s] != 1) continue;
    const unsigned n = (unsigned)ColourCount(g_ram[kPickChar + s]);
    // A step needs the button alone: holding L and R together changes nothing. With 6 colours, L
    // at 0 gives (0 + 5) % 6 = 5 and R at 5 gives 0.
    const uint16_t held = pads[k] & (kPadL | kPadR);
    uint8_t &c = colors[s];
    if ((pressed[k] & kPadL) && held == kPadL) c = (uint8_t)((c + n - 1) % n);
    if ((pressed[k] & kPadR) && held == kPadR) c = (uint8_t)((c + 1) % n);
    g_ram[kPickPalette + s] = c;
  }
}

void SelectionColorAfterFrame(void) {
  if (!enabled) return;
  if (OnSelectScreen()) {
    if (!live) {
      if (Screen() != kWaiting) return;
      live = 1;
      pending = 0;
      for (uint8_t s = 0; s < 5; s++) colors[s] = s;
    }
    NormaliseSlots();
    ShowColours();
    return;
  }
  const uint8_t taking = g_ram[kTakingPart];
  // Leaving counts as a finished choice only when as many have chosen as take part; backing out
  // earlier drops it.
  if (live && taking >= 1 && taking <= 5 && g_ram[kChosenCount] >= taking) pending = 1;
  live = 0;
  if (!pending) return;
  WriteColours();
  if (MatchTookColours()) pending = 0;
}

void SelectionColorObserve(Ppu *ppu, int line, void *) {
  if (line == 224 && drawn) {
    memcpy(ppu->oam, saved_oam, sizeof(saved_oam));
    memcpy(ppu->high_oam, saved_high, sizeof(saved_high));
    // Undone backwards, so a word logged twice ends with its oldest value.
    for (int i = saved_vram_count; i-- > 0;) ppu->vram[saved_vram[i].address] = saved_vram[i].value;
    saved_vram_count = 0;
    ppu->vram_writes++;
    ppu->oam_writes++;
    drawn = 0;
    return;
  }
  // OBSEL below 0x20 selects 8 by 8 and 16 by 16 objects; the hint is built from the small size.
  if (line == 1 && enabled && live && OnSelectScreen() && ppu->regs.obsel < 0x20) DrawHints(ppu);
}

void SelectionColorReset(void) { ClearChoices(); }

void SelectionColorDrawPpuFrame(void) { PtbrDrawPpuFrameObserved(enabled ? SelectionColorObserve : nullptr, nullptr); }

void register_selection_colors(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.selection.colors", activate);
}

void SelectionColorSave(RtlStateStream *s) {
  uint8_t block[16];
  // Bit 1 is pending and bit 0 live. Five colours and five pad states, low byte first, follow: 1 +
  // 5 + 10 = 16 bytes.
  block[0] = (uint8_t)(pending * 2 + live);
  memcpy(block + 1, colors, 5);
  for (int k = 0; k < 5; k++) {
    block[6 + 2 * k] = (uint8_t)previous[k];
    block[7 + 2 * k] = (uint8_t)(previous[k] >> 8);
  }
  GameBlockSave(s, "SCL1", block, sizeof(block));
}

void SelectionColorLoad(RtlStateStream *s, uint32_t) {
  ClearChoices();
  if (GameBlockAbsent(s)) return;
  uint8_t block[16];
  if (!GameBlockLoad(s, "SCL1", block, sizeof(block))) return;
  // Checked before anything is taken over; a first byte above 3 or a colour above 5 fails the
  // stream.
  bool ok = block[0] < 4;
  for (int k = 0; k < 5; k++) ok = ok && block[1 + k] <= 5;
  if (!ok) {
    RtlStateStreamFail(s);
    return;
  }
  live = block[0] & 1;
  pending = block[0] >> 1;
  memcpy(colors, block + 1, 5);
  for (int k = 0; k < 5; k++) previous[k] = (uint16_t)(block[6 + 2 * k] | block[7 + 2 * k] << 8);
}
