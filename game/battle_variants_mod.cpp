/*
 * Lets the players pick an arena layout variant from a menu drawn over one game screen, with
 * previews decoded from the game image. BattleVariantsBeforeFrame installs the hook and the sound
 * code and builds the previews. From then on pad_hook opens the menu on a confirm press, keeps the
 * input from the game while it is open, writes the chosen variant's bits and replays the press on
 * its next call. BattleVariantsAfterFrame puts the old bits back once the scene leaves 4 to 115.
 * Menu state and edge detection live in file-level variables that go into the save block; the
 * previews are rebuilt from the image instead.
 */
#include "game/battle_variants_mod.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "game/game_rtl.h"
#include "game/ptbr_mod.h"
#include "game/ptbr_text.h"
#include "game/rom_sites.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// kSfxId lies 7 bytes into the block at kSfx, so PlaySound changes the eighth byte of kSfxCode in
// place.
enum : uint32_t {
  kPadSite = 0xC00AF9,
  kSfx = 0xC57500,
  kSfxId = 0xC57507,
};

// Work RAM of the game.
enum : uint32_t {
  kScene = 0x1031,
  kArena = 0x625A,
  kBits = 0x6274,
  kSavedBits = 0x6273,
  kItemsFlag = 0x2900,
};

constexpr int kPads = 5, kArenas = 13;
// The previews give each of the 15 by 13 arena cells 7 by 7 pixels: 15 * 7 = 105 and 13 * 7 = 91.
constexpr int kPreviewW = 105, kPreviewH = 91;

const uint8_t kSiteBytes[3] = {0xFA, 0x7A, 0x6B};
// The last three bytes repeat kSiteBytes, so a redirect from kPadSite into this code ends with the
// same bytes the site holds.
const uint8_t kSfxCode[24] = {0x08, 0xC2, 0x30, 0x48, 0xDA, 0x5A, 0xA9, 0x00, 0x02, 0xE2, 0x30, 0x22,
                              0xED, 0x0C, 0xC0, 0xC2, 0x30, 0x7A, 0xFA, 0x68, 0x28, 0xFA, 0x7A, 0x6B};
const GameRomSite kSites[] = {{kPadSite, sizeof(kSiteBytes), kSiteBytes}, {kSfx, sizeof(kSfxCode), nullptr}};

// The name, info and bit tables share the choice number 0 to 4 as index; a further choice needs a
// row in each and wider bounds in the preview arrays and BattleVariantsLoad.
const char *const kNamesEn[5] = {"ORIGINAL", "VARIANT 1", "VARIANT 2", "VARIANT 3", "VARIANT 4"};
const char *const kNamesPt[5] = {"ORIGINAL", "VARIANTE 1", "VARIANTE 2", "VARIANTE 3", "VARIANTE 4"};
const char *const kInfoEn[5] = {"ORIGINAL ARENA LAYOUT", "PASSWORD 7381", "PASSWORD 5927", "PASSWORD 7493",
                                "PASSWORD 8053 - BLOCKS ARE ITEMS"};
const char *const kInfoPt[5] = {"LAYOUT ORIGINAL DA ARENA", "SENHA 7381", "SENHA 5927", "SENHA 7493",
                                "SENHA 8053 - BLOCOS VIRAM ITENS"};
// Choice 4 has no bit here because ApplyChoice marks it with 0x20 and the items flag instead.
const uint8_t kVariantBit[5] = {0x00, 0x01, 0x02, 0x04, 0x00};

// Glyph rows run top to bottom with bit 4 as the leftmost pixel, the order Rows expects.
const uint8_t kArrow[7] = {0x10, 0x18, 0x1C, 0x1E, 0x1C, 0x18, 0x10};
const uint8_t kUp[7] = {0x00, 0x04, 0x0E, 0x1F, 0x00, 0x00, 0x00};
const uint8_t kDown[7] = {0x00, 0x00, 0x00, 0x1F, 0x0E, 0x04, 0x00};
const uint8_t kDash[7] = {0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00};

// hook_installed stays set through resets, since the hook is added once and pad_hook does nothing
// while enabled is 0.
uint8_t enabled, hook_installed, sfx_installed;
uint8_t sfx_original[24];
// inject_seat is the seat plus one, 0 meaning no press to replay. suppress hides held buttons
// after the menu has closed. restore_pending says that saved_bits and saved_saved_bits hold values
// still to be written back.
uint8_t open_menu, cursor, inject_seat, suppress, restore_pending;
uint8_t saved_bits, saved_saved_bits;
// Pad state of the previous pad_hook call, against which new presses are found.
uint8_t prev_act[kPads], prev_dir[kPads];

// Previews (built once per process).
uint8_t items_ok[kArenas];
// Once set, items_ok is complete and BattleVariantsChoiceCount relies on it instead of searching
// the image.
uint8_t prepared;

uint8_t Ram(uint32_t a) { return g_ram[a & 0x1FFFF]; }

// The screen is recognised by the scene number together with a 24-bit script address put together
// from three separate RAM bytes; both ends of the address range count as inside.
bool ScreenUp() {
  const uint32_t script = Ram(0x0C90) | Ram(0x0CB8) << 8 | (uint32_t)Ram(0x0CE0) << 16;
  return Ram(kScene) == 4 && script >= 0xC6A1AC && script <= 0xC6A33C;
}

uint32_t Image24(uint32_t offset) {
  return SnesRomImageByte(offset) | SnesRomImageByte(offset + 1) << 8 | (uint32_t)SnesRomImageByte(offset + 2) << 16;
}

// The fifth-choice marker 08 03 49 within the first 26 bytes of kind 1 of
// the arena's variant-0 stage.
bool FifthChoiceMarker(int arena) {
  // Variant 0 of an arena is stage arena * 4 + 112, so arena 1 owns stages 116 to 119 and arena 13
  // owns 164 to 167.
  const uint32_t block = BattleVariantsStageBlock(arena * 4 + 112, 1);
  if (!block) return false;
  const uint32_t at = block & 0x3FFFFF;
  // The last start position, 23, reads bytes 23 to 25, which keeps the search within 26 bytes.
  for (uint32_t p = 0; p < 24; p++)
    if (SnesRomImageByte(at + p) == 0x08 && SnesRomImageByte(at + p + 1) == 0x03 &&
        SnesRomImageByte(at + p + 2) == 0x49)
      return true;
  return false;
}

int Count() { return BattleVariantsChoiceCount(Ram(kArena)); }

// The four groups start 5 bytes apart and hold one byte per pad, so this zeroes the 20 bytes from
// D + 0x2C to D + 0x3F. The mask wraps the address within the first 64 KB of RAM.
void ClearPads(uint32_t d) {
  for (int i = 0; i < kPads; i++)
    for (uint32_t base : {0x2Cu, 0x31u, 0x36u, 0x3Bu}) g_ram[(d + base + i) & 0xFFFF] = 0;
}

// Closes the menu and books the press for the next pad_hook call, so the game sees the confirm
// only after the bits are in place.
void ApplyChoice(int seat) {
  // A loaded state may hold cursor 4 for an arena that offers four choices; that falls back to the
  // original layout.
  const int c = cursor < Count() ? cursor : 0;
  saved_bits = g_ram[kBits];
  saved_saved_bits = g_ram[kSavedBits];
  // The mask 0xD8 keeps the bits that do not select a variant. With saved bits 0x0A, choice 3
  // gives 0x04 | 0x08 = 0x0C and choice 4 gives 0x08 | 0x20 = 0x28.
  uint8_t bits = (uint8_t)(kVariantBit[c] | (saved_bits & 0xD8));
  if (c == 4) {
    bits |= 0x20;
    g_ram[kItemsFlag] |= 0x08;
  }
  g_ram[kBits] = bits;
  g_ram[kSavedBits] = (uint8_t)(saved_saved_bits & 0xD8);
  // From here on the two saved bytes must go back exactly once, through BattleVariantsAfterFrame
  // or BattleVariantsReset.
  restore_pending = 1;
  open_menu = 0;
  inject_seat = (uint8_t)seat;
}

// Writes the id into the installed code and sends the CPU there. Without the installed code it
// must not redirect, since kSfx would still hold the image's own bytes.
void PlaySound(uint8_t id) {
  if (!sfx_installed) return;
  *SnesRomPtr(kSfxId) = id;
  interp_bridge_pre_opcode_redirect(kSfx);
}

// Runs before the opcode at kPadSite. In order of precedence it replays a booked press, hides
// buttons still held after the menu, drives the open menu, or watches for the press that opens it.
void pad_hook(CpuState *cpu, uint32_t) {
  if (!enabled) return;
  const uint32_t d = cpu->D;
  uint8_t act[kPads], dir[kPads], new_act[kPads], new_dir[kPads];
  for (int i = 0; i < kPads; i++) {
    act[i] = g_ram[(d + 0x2C + i) & 0xFFFF];
    dir[i] = g_ram[(d + 0x31 + i) & 0xFFFF];
    // Keeps only bits that were up on the previous call: 0x80 held and then 0x88 gives 0x08. The
    // history is updated before any return below, so a button held across a state change does not
    // count as new.
    new_act[i] = act[i] & ~prev_act[i];
    new_dir[i] = dir[i] & ~prev_dir[i];
    prev_act[i] = act[i];
    prev_dir[i] = dir[i];
  }
  const bool up = ScreenUp();
  if (inject_seat) {
    if (up) {
      // The other input is wiped first so that the game sees one press, from the seat that
      // confirmed.
      ClearPads(d);
      g_ram[(d + 0x2C + inject_seat - 1) & 0xFFFF] = 0x80;
      g_ram[(d + 0x36 + inject_seat - 1) & 0xFFFF] = 0x80;
      suppress = 1;
    }
    // Cleared even when the screen has gone, so a stale press cannot turn up on a later visit.
    inject_seat = 0;
    return;
  }
  // Input stays hidden until every pad is released or the screen goes away. Without this the
  // button that closed the menu would reach the game while still held.
  if (!open_menu && suppress) {
    bool any = false;
    for (int i = 0; i < kPads; i++) any = any || act[i] || dir[i];
    if (up && any)
      ClearPads(d);
    else
      suppress = 0;
    return;
  }
  int sound = 0;
  if (open_menu) {
    if (!up) {
      open_menu = 0;
      return;
    }
    const int count = Count();
    // One press is handled per call: the lowest seat with a new one wins, and on a single pad 0x08
    // in the action byte goes before confirm, and confirm before the directions.
    for (int i = 0; i < kPads; i++) {
      if (new_act[i] & 0x08) {
        open_menu = 0;
        suppress = 1;
        sound = 3;
      } else if (new_act[i] & 0x81) {
        ApplyChoice(i + 1);
      } else if (new_dir[i] & 0x08) {
        // Adding count before the subtraction keeps the value from going negative: from 0 with
        // four choices, (0 + 4 - 1) % 4 = 3.
        cursor = (uint8_t)((cursor + count - 1) % count);
        sound = 1;
      } else if (new_dir[i] & 0x04) {
        cursor = (uint8_t)((cursor + 1) % count);
        sound = 1;
      } else {
        continue;
      }
      break;
    }
    // Hides this call's input in each case, including the confirm that ApplyChoice has just booked
    // for replay.
    ClearPads(d);
  } else {
    bool confirm = false;
    for (int i = 0; i < kPads; i++) confirm = confirm || (new_act[i] & 0x81);
    if (!up || !confirm) return;
    open_menu = 1;
    cursor = 0;
    // The opening press is withheld from the game; it gets a confirm only through inject_seat.
    ClearPads(d);
    sound = 4;
  }
  if (sound) PlaySound((uint8_t)sound);
}

// Does nothing when the sites do not match; BattleVariantsBeforeFrame then tries again on the next
// frame.
void InstallSfx() {
  if (!GameRomSitesMatch(kBattleVariantsSites)) return;
  // The original bytes must be read before the write, because BattleVariantsReset puts them back.
  GameRomRead(kSfx, sfx_original, sizeof(sfx_original));
  if (GameRomWrite(kSfx, kSfxCode, sizeof(kSfxCode))) sfx_installed = 1;
}

// Leaves restore_pending alone: BattleVariantsReset still needs it after this call to give the
// game its bits back.
void ClearMenu() {
  suppress = inject_seat = cursor = open_menu = 0;
  memset(prev_act, 0, sizeof(prev_act));
  memset(prev_dir, 0, sizeof(prev_dir));
}

// Unlike BattleVariantsReset alone, this also switches the mod off until activate runs again.
void reset_plugin() {
  BattleVariantsReset();
  enabled = 0;
}

void activate() { enabled = 1; }

// ---- drawing on the 256 by 224 picture

struct Picture {
  // Points at column 0 of the 256-pixel picture, which may lie inside a wider row; stride is the
  // distance between rows.
  uint32_t *pixels;
  int stride;  // in pixels
  void Set(int x, int y, uint32_t c) const {
    if (x >= 0 && x < 256 && y >= 0 && y < 224) pixels[(size_t)y * stride + x] = c;
  }
  // Both corners are included, so Fill(4, 4, 251, 4) paints one row of 248 pixels.
  void Fill(int x0, int y0, int x1, int y1, uint32_t c) const {
    for (int y = y0; y <= y1; y++)
      for (int x = x0; x <= x1; x++) Set(x, y, c);
  }
};

// Paints n rows of a 5-pixel glyph, each lit bit as a k by k square. first_row may be negative,
// which places marks above the letter.
void Rows(const Picture &pic, const uint8_t *rows, int first_row, int n, int x, int y, int k, uint32_t colour) {
  for (int r = 0; r < n; r++)
    for (int col = 0; col < 5; col++)
      if (rows[r] >> (4 - col) & 1) pic.Fill(x + col * k, y + (first_row + r) * k, x + col * k + k - 1,
                                             y + (first_row + r) * k + k - 1, colour);
}

// Returns null for a character without a glyph, such as a space, which then still takes up its
// width in TextAt. Lower-case v stands for the down arrow, so menu text has to be in capitals.
const uint8_t *Glyph(int c) {
  if (c >= 'A' && c <= 'Z') return kMenuLetters[c - 'A'];
  if (c >= '0' && c <= '9') return kMenuDigits[c - '0'];
  switch (c) {
    case '-': return kDash;
    case '>': return kArrow;
    case '^': return kUp;
    case 'v': return kDown;
    case 0x01: return kMenuLetters['C' - 'A'];
    case 0x02: return kMenuLetters['A' - 'A'];
    default: return nullptr;
  }
}

void GlyphAt(const Picture &pic, int c, int x, int y, int k, uint32_t colour) {
  const uint8_t *rows = Glyph(c);
  if (!rows) return;
  Rows(pic, rows, 0, 7, x, y, k, colour);
  // The codes 0x01 and 0x02 are a C with a cedilla in rows 7 and 8 and an A with a tilde in rows
  // -3 and -2. They reach outside the normal 7 rows, so lines using them need room above and
  // below.
  if (c == 0x01) {
    pic.Fill(x + 2 * k, y + 7 * k, x + 3 * k - 1, y + 8 * k - 1, colour);
    pic.Fill(x + 1 * k, y + 8 * k, x + 2 * k - 1, y + 9 * k - 1, colour);
  } else if (c == 0x02) {
    const uint8_t tilde[2] = {0x0D, 0x16};
    Rows(pic, tilde, -3, 2, x, y, k, colour);
  }
}

void TextAt(const Picture &pic, const char *text, int x, int y, int k, uint32_t colour) {
  for (int i = 0; text[i]; i++) GlyphAt(pic, (uint8_t)text[i], x + 6 * k * i, y, k, colour);
}

// The black copy goes first, offset by one scaled pixel, so that the coloured text covers it where
// they overlap.
void ShadowText(const Picture &pic, const char *text, int x, int y, int k, uint32_t colour) {
  TextAt(pic, text, x + k, y + k, k, 0xFF000000);
  TextAt(pic, text, x, y, k, colour);
}

}  // namespace

const GameRomSiteList kBattleVariantsSites = {"battle variants", kSites, sizeof(kSites) / sizeof(kSites[0])};

// Follows two pointers to a directory of 4-byte entries, a kind byte and a 24-bit address. A kind
// of 0 ends the list, and at most 16 entries are read.
uint32_t BattleVariantsStageBlock(int stage, int kind) {
  if (stage < 1) return 0;
  // Stages count from 1 with 3 bytes each: stage 116 reads its pointer at 0x60000 + 3 * 115 =
  // 0x60159.
  const uint32_t a1 = Image24(0x60000 + 3 * (uint32_t)(stage - 1));
  const uint32_t a2 = Image24(a1 & 0x3FFFFF);
  for (uint32_t e = 0; e < 16; e++) {
    const uint32_t at = (a2 & 0x3FFFFF) + 4 * e;
    const uint8_t k = SnesRomImageByte(at);
    if (k == 0) return 0;
    if (k == kind) return Image24(at + 1);
  }
  return 0;
}

int BattleVariantsChoiceCount(int arena) {
  if (arena < 1 || arena > kArenas) return 4;
  if (prepared) return items_ok[arena - 1] ? 5 : 4;
  return FifthChoiceMarker(arena) ? 5 : 4;
}

// Each control byte holds a mode in its top 3 bits and the run length less one in its low 5. So
// 0x43 is mode 2 with a run of 4, which repeats the previous byte four times. Mode 0 copies bytes
// from the image, mode 1 counts up from the previous byte, and modes 3 to 7 copy from further
// back.
uint32_t BattleVariantsDecompress(uint32_t source24, uint8_t *out, uint32_t n) {
  // Starts as zeros, so a copy that reaches back before the first output byte yields 0.
  uint8_t ring[256] = {};
  // Distance back for each mode; modes 0 to 2 are handled before the table is read, so entries 3
  // to 7 are the ones that count.
  static const uint8_t kBack[8] = {0, 0, 0, 2, 4, 16, 32, 64};
  uint32_t at = source24 & 0x3FFFFF, j = 0;
  uint8_t c = SnesRomImageByte(at++ & 0x3FFFFF);
  int run = (c & 0x1F) + 1, mode = c >> 5;
  while (j < n) {
    const uint8_t previous = j ? out[j - 1] : 0;
    uint8_t v;
    if (mode == 0)
      v = SnesRomImageByte(at++ & 0x3FFFFF);
    else if (mode == 1)
      v = (uint8_t)(previous + 1);
    else if (mode == 2)
      v = previous;
    else
      v = ring[(j - kBack[mode]) & 0xFF];
    out[j] = v;
    ring[j & 0xFF] = v;
    j++;
    // A used-up run reads the next control byte at once, also after the
    // last output byte: the stream's end counts it.
    if (--run == 0) {
      c = SnesRomImageByte(at++ & 0x3FFFFF);
      run = (c & 0x1F) + 1;
      mode = c >> 5;
    }
  }
  return at;
}

namespace {

// solid has 16 cells to a row, of which 15 by 13 are drawn. A start position is meaningful only
// when its bit in start_mask is set, bit 0 being player 1.
struct Layout {
  uint8_t valid;
  uint8_t solid[256];
  uint8_t start_x[5], start_y[5], start_mask;
};

// Indexed by arena - 1 and variant 0 to 3. Choice 4 has no layout of its own, since RenderPreview
// takes variant 0 for it.
Layout layouts[kArenas][4];
uint8_t layout_done[kArenas][4];
// Kept for the whole process: 13 arenas with 5 pictures of 9555 pixels come to about 2.4 MB.
uint32_t images[kArenas][5][kPreviewW * kPreviewH];
uint8_t images_ready[kArenas][5];

uint16_t Image16(uint32_t offset) {
  return (uint16_t)(SnesRomImageByte(offset & 0x3FFFFF) | SnesRomImageByte((offset + 1) & 0x3FFFFF) << 8);
}
uint8_t ImageAt(uint32_t offset) { return SnesRomImageByte(offset & 0x3FFFFF); }

// Finds 0xFF 0x79 in the first 40 bytes of the block; the byte after it.
int AltMarker(uint32_t block) {
  if (!block) return -1;
  for (uint32_t i = 0; i < 40; i++)
    if (ImageAt(block + i) == 0xFF && ImageAt(block + i + 1) == 0x79) return ImageAt(block + i + 2);
  return -1;
}

// Finds the stage's map and tile set by searching its blocks for command patterns, then derives
// the solid cells and the start positions. l.valid is set last, so a return before that leaves the
// arena variant without a preview.
void DecodeLayout(int arena, int variant) {
  Layout &l = layouts[arena - 1][variant];
  // Marked before the work, so a layout that cannot be decoded is not tried again until
  // BattleVariantsForgetPreviews.
  layout_done[arena - 1][variant] = 1;
  memset(&l, 0, sizeof(l));
  const int stage = arena * 4 + 112 + variant;
  // Kind 1 decides when it has the marker, and kind 3 is asked only without one. Just the value 1
  // selects the alternate map below.
  int marker = AltMarker(BattleVariantsStageBlock(stage, 1));
  if (marker < 0) marker = AltMarker(BattleVariantsStageBlock(stage, 3));
  const bool alternate = marker == 1;
  uint8_t map = 0, set = 0;
  bool found = false;
  // The kinds are tried in this order, and the first match ends the search even if it yields a map
  // or set of 0.
  for (int kind : {2, 6, 7}) {
    const uint32_t block = BattleVariantsStageBlock(stage, kind);
    if (!block) continue;
    for (uint32_t i = 0; i < 64 && !found; i++) {
      if (ImageAt(block + i) != 0x27) continue;
      if (ImageAt(block + i + 2) == 0x0B && ImageAt(block + i + 4) == 0x0C) {
        set = ImageAt(block + i + 3);
        map = ImageAt(block + i + 5);
        found = true;
      } else if (ImageAt(block + i + 2) == 0x0A) {
        map = ImageAt(block + i + 3);
        set = ImageAt(block + i + 4);
        if (ImageAt(block + i + 5) == 0x0C && alternate) map = ImageAt(block + i + 6);
        found = true;
      }
    }
    if (found) break;
  }
  // Map and set numbers count from 1; a 0 would make the table offsets below go negative.
  if (!found || !map || !set) return;
  uint8_t cells[256];
  const uint32_t pointer = Image24(0x10A000 + 3 * (uint32_t)(map - 1));
  BattleVariantsDecompress(Image24(pointer & 0x3FFFFF), cells, 256);
  const uint16_t attributes = Image16(0x108000 + 2 * (uint32_t)(set - 1));
  // A cell is solid when its number is 0 or bit 7 of its attribute byte is set.
  for (int i = 0; i < 256; i++)
    l.solid[i] = cells[i] == 0 || (ImageAt(0x100000 + attributes + cells[i]) & 0x80);
  const uint32_t starts = BattleVariantsStageBlock(stage, 4);
  if (starts) {
    bool any = false;
    // Looks byte by byte for the first record (0x22, player, x, y), then takes records back to
    // back until one does not fit. A repeated player number overwrites the earlier position.
    for (uint32_t i = 0; i < 64;) {
      const uint8_t p = ImageAt(starts + i + 1);
      if (ImageAt(starts + i) == 0x22 && p >= 1 && p <= 5) {
        l.start_x[p - 1] = ImageAt(starts + i + 2);
        l.start_y[p - 1] = ImageAt(starts + i + 3);
        l.start_mask |= (uint8_t)(1 << (p - 1));
        any = true;
        i += 4;
      } else if (any) {
        break;
      } else {
        i++;
      }
    }
  }
  l.valid = 1;
}

// Shared by RenderStage and its helpers, so each picture has to be reduced before the next stage
// is rendered.
uint8_t scratch_vram[65536];
uint16_t scratch_cgram[256];
uint32_t scratch_pic[240 * 208];
uint8_t scratch_prio[240 * 208];

// Turns a 15-bit colour with red in the low bits into 0xAARRGGBB. Repeating the top bits at the
// bottom reaches the full range: 31 becomes 255 and 16 becomes 132.
uint32_t Widen(uint16_t c) {
  const uint32_t r = c & 31, g = c >> 5 & 31, b = c >> 10 & 31;
  return 0xFF000000 | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

// Record numbers count from 1 and 0 means none. A record is 8 bytes: VRAM word address, length,
// 24-bit source, and a byte whose bit 7 marks data stored uncompressed.
void LoadGraphics(int group, int record, int word_address) {
  if (!record) return;
  const uint16_t base = Image16(0x1C96 + 2 * (uint32_t)group);
  const uint32_t at = 0x230000 + base + 8 * (uint32_t)(record - 1);
  const uint32_t n = Image16(at + 2);
  // A negative argument takes the address from the record; command 0x29 passes its own instead.
  if (word_address < 0) word_address = Image16(at) & 0x7FFF;
  const uint32_t source = Image24(at + 4);
  const uint32_t byte = (uint32_t)(word_address & 0x7FFF) * 2;
  // Data that would run past the 64 KB of VRAM is dropped whole, which keeps both copies below
  // inside scratch_vram.
  if (!n || byte + n > 65536) return;
  if (ImageAt(at + 7) & 0x80)
    for (uint32_t i = 0; i < n; i++) scratch_vram[byte + i] = ImageAt(source + i);
  else
    BattleVariantsDecompress(source, scratch_vram + byte, n);
}

void LoadPalette(int group, int palette) {
  if (!palette) return;
  const uint16_t base = Image16(0x379 + 2 * (uint32_t)group);
  const uint16_t offset = Image16(0x10000 + base + 2 * (uint32_t)(palette - 1));
  const uint32_t at = 0x10000 + offset;
  const uint8_t first = ImageAt(at);
  uint32_t count = Image16(at + 2);
  if (!count) return;
  if (count > 256) count = 256;
  // The index wraps at 256, so a palette that starts high continues at entry 0 and does not leave
  // the array.
  for (uint32_t i = 0; i < count; i++) scratch_cgram[(first + i) & 0xFF] = Image16(at + 4 + 2 * i);
}

// Draws one layer of the 240 by 208 picture. bonus is 0 for the first map and 1 for the second,
// and decides which layer wins between pixels with the same priority bit.
void DrawMap(int map, int set, int bonus) {
  uint8_t cells[256];
  const uint32_t pointer = Image24(0x10A000 + 3 * (uint32_t)(map - 1));
  BattleVariantsDecompress(Image24(pointer & 0x3FFFFF), cells, 256);
  const uint16_t defs = Image16(0x100000 + 2 * (uint32_t)(set - 1));
  for (int row = 0; row < 13; row++)
    for (int col = 0; col < 15; col++) {
      // Each cell number selects 8 bytes: four tile entries for top left, top right, bottom left
      // and bottom right. Column 15 of the 16 stored per row is not drawn.
      const uint32_t def = 0x100000 + defs + 8 * (uint32_t)cells[row * 16 + col];
      for (int q = 0; q < 4; q++) {
        const uint16_t w = Image16(def + 2 * q);
        const uint32_t tile = (uint32_t)(w & 0x3FF) * 32;
        // The low 10 bits of an entry are the tile, the next 3 the palette, bit 13 the priority,
        // and bits 14 and 15 the horizontal and vertical flips. The resulting priority is 1 or 3
        // for the first map and 2 or 4 for the second, so a raised first-map tile covers a plain
        // second-map one.
        const int pal = w >> 10 & 7, prio = 2 * (w >> 13 & 1) + bonus + 1;
        for (int y = 0; y < 8; y++)
          for (int x = 0; x < 8; x++) {
            const int ty = (w & 0x8000) ? 7 - y : y, tx = (w & 0x4000) ? 7 - x : x;
            const uint8_t *t = scratch_vram + ((tile + 2 * ty) & 0xFFFF);
            // A tile is 32 bytes: bit planes 0 and 1 interleaved by row in the first 16, planes 2
            // and 3 in the last 16.
            const uint8_t *t2 = scratch_vram + ((tile + 16 + 2 * ty) & 0xFFFF);
            const int bit = 7 - tx;
            const int index = (t[0] >> bit & 1) | (t[1] >> bit & 1) << 1 | (t2[0] >> bit & 1) << 2 | (t2[1] >> bit & 1) << 3;
            // Colour 0 is transparent and must not touch the stored priority, or it would block
            // the layer drawn after it.
            if (!index) continue;
            const int px = col * 16 + (q & 1) * 8 + x, py = row * 16 + (q >> 1) * 8 + y;
            uint8_t &stored = scratch_prio[py * 240 + px];
            if (prio < stored) continue;
            stored = (uint8_t)prio;
            scratch_pic[py * 240 + px] = Widen(scratch_cgram[pal * 16 + index]);
          }
      }
    }
}

// Renders the stage's picture; false when there is none to render.
bool RenderStage(int stage) {
  const uint32_t script = BattleVariantsStageBlock(stage, 2);
  if (!script) return false;
  memset(scratch_vram, 0, sizeof(scratch_vram));
  memset(scratch_cgram, 0, sizeof(scratch_cgram));
  // The script is walked command by command, and each one's length has to be right for the next to
  // be found. The first unknown command ends the walk, and whatever was loaded by then is used.
  int group = 4, set = 0, m1 = 0, m2 = 0;
  for (uint32_t i = 0; i < 64;) {
    const uint8_t c = ImageAt(script + i);
    if (c == 0x0A) {
      m1 = ImageAt(script + i + 1);
      set = ImageAt(script + i + 2);
      i += 3;
    } else if (c == 0x0B) {
      set = ImageAt(script + i + 1);
      i += 2;
    } else if (c == 0x0C) {
      m2 = ImageAt(script + i + 1);
      i += 2;
    } else if (c == 0x26) {
      group = ImageAt(script + i + 1);
      i += 2;
    } else if (c == 0x27) {
      LoadGraphics(group, ImageAt(script + i + 1), -1);
      i += 2;
    } else if (c == 0x29) {
      LoadGraphics(group, ImageAt(script + i + 1), (ImageAt(script + i + 2) | ImageAt(script + i + 3) << 8) & 0x7FFF);
      i += 4;
    } else if (c == 0x2A) {
      LoadPalette(group, ImageAt(script + i + 1));
      i += 2;
    } else {
      break;
    }
  }
  // The picture needs a tile set and at least one map; otherwise RenderPreview draws the schematic
  // instead.
  if (!set || (!m1 && !m2)) return false;
  const uint32_t back = Widen(scratch_cgram[0]);
  for (uint32_t &p : scratch_pic) p = back;
  memset(scratch_prio, 0, sizeof(scratch_prio));
  if (m1) DrawMap(m1, set, 0);
  if (m2) DrawMap(m2, set, 1);
  return true;
}

// Averages a block of source pixels for each output pixel. Integer bounds make the blocks 2 or 3
// wide: output column 0 takes source columns 0 and 1, and column 3 takes 6 to 8.
void Reduce(uint32_t *out) {
  for (int y = 0; y < kPreviewH; y++)
    for (int x = 0; x < kPreviewW; x++) {
      const int x0 = x * 240 / kPreviewW, x1 = (x + 1) * 240 / kPreviewW;
      const int y0 = y * 208 / kPreviewH, y1 = (y + 1) * 208 / kPreviewH;
      uint32_t r = 0, g = 0, b = 0, n = 0;
      for (int sy = y0; sy < y1; sy++)
        for (int sx = x0; sx < x1; sx++) {
          const uint32_t p = scratch_pic[sy * 240 + sx];
          r += p >> 16 & 0xFF;
          g += p >> 8 & 0xFF;
          b += p & 0xFF;
          n++;
        }
      out[y * kPreviewW + x] = n ? 0xFF000000 | (r / n) << 16 | (g / n) << 8 | (b / n) : 0xFF000000;
    }
}

void Put(uint32_t *out, int x, int y, uint32_t c) {
  if (x >= 0 && x < kPreviewW && y >= 0 && y < kPreviewH) out[y * kPreviewW + x] = c;
}

void Schematic(uint32_t *out, const Layout &l, bool items) {
  for (int row = 0; row < 13; row++)
    for (int col = 0; col < 15; col++) {
      const int x0 = col * 7, y0 = row * 7;
      const bool solid = l.solid[row * 16 + col];
      for (int y = 0; y < 7; y++)
        for (int x = 0; x < 7; x++) {
          uint32_t c;
          if (solid) {
            c = 0xFF9DA0C0;
            if (y == 6 || x == 6) c = 0xFF5A5C7A;
            // Comes after the dark edge so that the light top and left edges win where they meet,
            // except in the outermost corners.
            if ((y == 0 && x < 6) || (x == 0 && y < 6)) c = 0xFFD8DAF0;
          } else {
            c = (row + col) & 1 ? 0xFF3A2246 : 0xFF432A52;
            if (items && x >= 3 && x <= 4 && y >= 3 && y <= 4) c = 0xFFF0C040;
          }
          Put(out, x0 + x, y0 + y, c);
        }
    }
}

void StartLabels(uint32_t *out, const Layout &l) {
  static const uint32_t kFill[5] = {0xFFF4F4F4, 0xFF383838, 0xFFE04848, 0xFF4870E8, 0xFF48C048};
  static const uint32_t kInk[5] = {0xFF202020, 0xFFF4F4F4, 0xFFF4F4F4, 0xFFF4F4F4, 0xFF202020};
  for (int p = 1; p <= 5; p++) {
    if (!(l.start_mask >> (p - 1) & 1)) continue;
    const int X = l.start_x[p - 1], Y = l.start_y[p - 1];
    // A 15 by 11 label is centred on its 7-pixel cell, hence 7 * X - 4 and 7 * Y - 2. At the far
    // edges it is pinned to 90 and 80, because 90 + 15 = 105 and 80 + 11 = 91 just fit.
    const int left = X == 0 ? 0 : X >= 14 ? 90 : 7 * X - 4;
    const int top = Y == 0 ? 0 : Y >= 12 ? 80 : 7 * Y - 2;
    for (int y = 0; y < 11; y++)
      for (int x = 0; x < 15; x++)
        Put(out, left + x, top + y, (x == 0 || y == 0 || x == 14 || y == 10) ? 0xFF000000 : kFill[p - 1]);
    const uint8_t *glyphs[2] = {kMenuLetters['P' - 'A'], kMenuDigits[p]};
    for (int g = 0; g < 2; g++)
      for (int r = 0; r < 7; r++)
        for (int c = 0; c < 5; c++)
          if (glyphs[g][r] >> (4 - c) & 1) Put(out, left + 2 + 6 * g + c, top + 2 + r, kInk[p - 1]);
  }
}

// Needs the arena's layout decoded first. Choice 4 shows variant 0 with a dot added in each cell
// that is not solid.
void RenderPreview(int arena, int choice) {
  const int variant = choice == 4 ? 0 : choice;
  const Layout &l = layouts[arena - 1][variant];
  images_ready[arena - 1][choice] = 0;
  if (!l.valid) return;
  uint32_t *out = images[arena - 1][choice];
  if (RenderStage(arena * 4 + 112 + variant)) {
    Reduce(out);
    if (choice == 4)
      for (int row = 0; row < 13; row++)
        for (int col = 0; col < 15; col++) {
          if (l.solid[row * 16 + col]) continue;
          for (int y = 2; y <= 4; y++)
            for (int x = 2; x <= 4; x++)
              Put(out, col * 7 + x, row * 7 + y, (x == 3 && y == 3) ? 0xFFF0C040 : 0xFF000000);
        }
  } else {
    Schematic(out, l, choice == 4);
  }
  // Labels go on last so that neither the tiles nor the item dots cover them.
  StartLabels(out, l);
  images_ready[arena - 1][choice] = 1;
}

}  // namespace

// Builds all 65 previews in one call, so the first call with an image is the slow one. Without an
// image it returns with prepared still 0, and a later call tries again.
void BattleVariantsPrepareAll(void) {
  if (prepared || !g_rom) return;
  for (int n = 1; n <= kArenas; n++) {
    items_ok[n - 1] = FifthChoiceMarker(n);
    for (int v = 0; v < 4; v++)
      if (!layout_done[n - 1][v]) DecodeLayout(n, v);
    for (int c = 0; c < 5; c++) RenderPreview(n, c);
  }
  // Set only after items_ok and the previews are filled, since both are read on the strength of
  // it.
  prepared = 1;
}

const uint32_t *BattleVariantsPreview(int arena, int choice) {
  if (arena < 1 || arena > kArenas || choice < 0 || choice > 4 || !images_ready[arena - 1][choice]) return nullptr;
  return images[arena - 1][choice];
}

// layout_done has to be cleared along with prepared, or the layouts of the previous image would be
// used again.
void BattleVariantsForgetPreviews(void) {
  prepared = 0;
  memset(layout_done, 0, sizeof(layout_done));
  memset(images_ready, 0, sizeof(images_ready));
  memset(items_ok, 0, sizeof(items_ok));
}

void BattleVariantsGlyphText(uint32_t *pixels, int stride, const char *text, int x, int y, int scale,
                             uint32_t colour) {
  TextAt(Picture{pixels, stride}, text, x, y, scale, colour);
}

uint8_t BattleVariantsEnabled(void) { return enabled; }
bool BattleVariantsMenuOpen(void) { return open_menu; }

// Each part of the setup has its own flag, so one that fails is tried again next frame without
// repeating the others.
void BattleVariantsBeforeFrame(void) {
  if (!enabled) return;
  if (!hook_installed && interp_bridge_add_pre_opcode_hook(kPadSite, pad_hook)) hook_installed = 1;
  if (!sfx_installed) InstallSfx();
  BattleVariantsPrepareAll();
}

void BattleVariantsAfterFrame(void) {
  if (!enabled || !restore_pending) return;
  // The variant bits stay in place while the scene is 4 to 115. Restoring them sooner would take
  // the variant away from the game while those scenes run.
  if (Ram(kScene) < 4 || Ram(kScene) >= 116) {
    g_ram[kBits] = saved_bits;
    g_ram[kSavedBits] = saved_saved_bits;
    restore_pending = 0;
  }
}

void BattleVariantsDraw(void) {
  Ppu *ppu = g_ppu;
  if (!ppu || !ppu->pixels || !enabled || !open_menu) return;
  BattleVariantsPrepareAll();
  const int stride = (int)(ppu->pitch / 4);
  // The pitch is in bytes and a pixel takes 4, hence the division. extra_left skips the columns to
  // the left of the 256-pixel picture.
  const Picture pic{ppu->pixels + ppu->extra_left, stride};
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) {
      uint32_t &p = pic.pixels[(size_t)y * stride + x];
      // Quarters each channel: 0xFFC08040 becomes 0xFF302010. The mask removes the bits that the
      // shift moves in from the neighbouring channel.
      p = ((p >> 2) & 0x3F3F3F) | 0xFF000000;
    }
  pic.Fill(4, 4, 251, 219, 0xFF24132E);
  pic.Fill(4, 4, 251, 4, 0xFFE8B830);
  pic.Fill(4, 219, 251, 219, 0xFFE8B830);
  pic.Fill(4, 4, 4, 219, 0xFFE8B830);
  pic.Fill(251, 4, 251, 219, 0xFFE8B830);
  pic.Fill(5, 5, 250, 5, 0xFF8A5A10);
  pic.Fill(5, 218, 250, 218, 0xFF8A5A10);
  pic.Fill(5, 5, 5, 218, 0xFF8A5A10);
  pic.Fill(250, 5, 250, 218, 0xFF8A5A10);

  const bool pt = PtbrEnabled();
  // The x positions centre the titles at scale 2, where a character takes 12 pixels less a final
  // gap of 2. Eighteen characters are 214 wide and start at (256 - 214) / 2 = 21; sixteen are 190
  // wide and start at 33.
  if (pt)
    ShadowText(pic, "ESCOLHA A VARIA\x01\x02O", 21, 14, 2, 0xFFF8F8F8);
  else
    ShadowText(pic, "CHOOSE A VARIANT", 33, 14, 2, 0xFFF8F8F8);

  const int arena = Ram(kArena);
  char line[48];
  snprintf(line, sizeof(line), "%s%d", pt ? "FASE " : "STAGE ", arena);
  ShadowText(pic, line, 12, 38, 1, 0xFFF0C040);

  const int count = BattleVariantsChoiceCount(arena);
  const int choice = cursor < count ? cursor : 0;
  // An arena outside 1 to 13, or a picture that is not ready, shows as a black box.
  const uint32_t *preview = arena >= 1 && arena <= kArenas ? BattleVariantsPreview(arena, choice) : nullptr;
  for (int y = 0; y < kPreviewH; y++)
    for (int x = 0; x < kPreviewW; x++) pic.Set(12 + x, 50 + y, preview ? preview[y * kPreviewW + x] : 0xFF000000);

  snprintf(line, sizeof(line), "%.39s", (pt ? kInfoPt : kInfoEn)[choice]);
  ShadowText(pic, line, 12, 176, 1, 0xFFB8B0C8);

  // Rows are 22 pixels apart, so the fifth ends at 71 + 88 = 159, clear of the info line at 176.
  // The longest name has 10 characters and ends at column 246, inside the frame.
  for (int i = 0; i < count; i++) {
    const bool lit = i == choice;
    if (lit) {
      pic.Fill(119, 50 + 22 * i, 250, 71 + 22 * i, 0xFFE8B830);
      pic.Fill(120, 51 + 22 * i, 249, 70 + 22 * i, 0xFF5A3A80);
      ShadowText(pic, ">", 121, 57 + 22 * i, 1, 0xFFF0C040);
    }
    ShadowText(pic, (pt ? kNamesPt : kNamesEn)[i], 129, 54 + 22 * i, 2, lit ? 0xFFF8F8F8 : 0xFFB8B0C8);
  }

  ShadowText(pic, "^v", 14, 198, 1, 0xFFF8F8F8);
  const char *choose = pt ? "ESCOLHER" : "CHOOSE", *confirm = pt ? "CONFIRMAR" : "CONFIRM",
             *back = pt ? "VOLTAR" : "BACK";
  // The footer is laid out from the text widths, so both languages keep the same gaps. Each button
  // is an 11-pixel square with its 5-pixel letter 3 pixels in.
  const int x0 = 30, w1 = 6 * (int)strlen(choose);
  ShadowText(pic, choose, x0, 198, 1, 0xFFB8B0C8);
  pic.Fill(x0 + w1 + 10, 196, x0 + w1 + 20, 206, 0xFF3CB43C);
  ShadowText(pic, "A", x0 + w1 + 13, 198, 1, 0xFFF8F8F8);
  const int x2 = x0 + w1 + 25, w2 = 6 * (int)strlen(confirm);
  ShadowText(pic, confirm, x2, 198, 1, 0xFFB8B0C8);
  pic.Fill(x2 + w2 + 10, 196, x2 + w2 + 20, 206, 0xFFD83C3C);
  ShadowText(pic, "B", x2 + w2 + 13, 198, 1, 0xFFF8F8F8);
  ShadowText(pic, back, x2 + w2 + 25, 198, 1, 0xFFB8B0C8);
}

// Gives the image and the RAM their own bytes back but leaves enabled and the previews as they
// are. With the mod still enabled, the next frame installs the sound code again.
void BattleVariantsReset(void) {
  if (sfx_installed) GameRomWrite(kSfx, sfx_original, sizeof(sfx_original));
  sfx_installed = 0;
  ClearMenu();
  if (restore_pending) {
    g_ram[kBits] = saved_bits;
    g_ram[kSavedBits] = saved_saved_bits;
  }
  restore_pending = 0;
}

void register_battle_variants(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.battle.variants", activate);
}

// Layout: six state bytes, then prev_act at 6, prev_dir at 11 and suppress at 16.
// BattleVariantsLoad reads the same order as 6 + 11 bytes.
void BattleVariantsSave(RtlStateStream *s) {
  uint8_t body[17] = {open_menu, cursor, inject_seat, restore_pending, saved_bits, saved_saved_bits};
  memcpy(body + 6, prev_act, 5);
  memcpy(body + 11, prev_dir, 5);
  body[16] = suppress;
  GameBlockSave(s, "BVAR", body, sizeof(body));
}

// State is cleared first, so an absent block leaves the menu closed and nothing to restore.
void BattleVariantsLoad(RtlStateStream *s, uint32_t) {
  ClearMenu();
  restore_pending = 0;
  if (GameBlockAbsent(s)) return;
  uint8_t body[6], tail[11];
  if (!GameBlockLoad(s, "BVAR", body, sizeof(body))) return;
  // Checked before use: cursor indexes the choice tables and inject_seat selects a pad byte, so
  // neither may exceed its range.
  if (body[0] >= 2 || body[1] >= 5 || body[2] >= 6 || body[3] >= 2) {
    RtlStateStreamFail(s);
    return;
  }
  open_menu = body[0];
  cursor = body[1];
  inject_seat = body[2];
  restore_pending = body[3];
  saved_bits = body[4];
  saved_saved_bits = body[5];
  // With fewer than 11 bytes left the block counts as complete, and prev_act, prev_dir and
  // suppress keep the zeros from ClearMenu.
  if (RtlStateBytesRemaining(s) < (int64_t)sizeof(tail)) return;
  if (!GameBlockLoadTail(s, tail, sizeof(tail))) return;
  if (tail[10] >= 2) {
    RtlStateStreamFail(s);
    return;
  }
  memcpy(prev_act, tail, 5);
  memcpy(prev_dir, tail + 5, 5);
  suppress = tail[10];
}
