#include "game/battle_variants_mod.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "game/game_rtl.h"
#include "game/ptbr_mod.h"
#include "game/ptbr_text.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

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
constexpr int kPreviewW = 105, kPreviewH = 91;

const uint8_t kSiteBytes[3] = {0xFA, 0x7A, 0x6B};
const uint8_t kSfxCode[24] = {0x08, 0xC2, 0x30, 0x48, 0xDA, 0x5A, 0xA9, 0x00, 0x02, 0xE2, 0x30, 0x22,
                              0xED, 0x0C, 0xC0, 0xC2, 0x30, 0x7A, 0xFA, 0x68, 0x28, 0xFA, 0x7A, 0x6B};

const char *const kNamesEn[5] = {"ORIGINAL", "VARIANT 1", "VARIANT 2", "VARIANT 3", "VARIANT 4"};
const char *const kNamesPt[5] = {"ORIGINAL", "VARIANTE 1", "VARIANTE 2", "VARIANTE 3", "VARIANTE 4"};
const char *const kInfoEn[5] = {"ORIGINAL ARENA LAYOUT", "PASSWORD 7381", "PASSWORD 5927", "PASSWORD 7493",
                                "PASSWORD 8053 - BLOCKS ARE ITEMS"};
const char *const kInfoPt[5] = {"LAYOUT ORIGINAL DA ARENA", "SENHA 7381", "SENHA 5927", "SENHA 7493",
                                "SENHA 8053 - BLOCOS VIRAM ITENS"};
const uint8_t kVariantBit[5] = {0x00, 0x01, 0x02, 0x04, 0x00};

const uint8_t kArrow[7] = {0x10, 0x18, 0x1C, 0x1E, 0x1C, 0x18, 0x10};
const uint8_t kUp[7] = {0x00, 0x04, 0x0E, 0x1F, 0x00, 0x00, 0x00};
const uint8_t kDown[7] = {0x00, 0x00, 0x00, 0x1F, 0x0E, 0x04, 0x00};
const uint8_t kDash[7] = {0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00};

uint8_t enabled, hook_installed, sfx_installed;
uint8_t sfx_original[24];
uint8_t open_menu, cursor, inject_seat, suppress, restore_pending;
uint8_t saved_bits, saved_saved_bits;
uint8_t prev_act[kPads], prev_dir[kPads];

// Previews (built once per process).
uint8_t items_ok[kArenas];
uint8_t prepared;

uint8_t Ram(uint32_t a) { return g_ram[a & 0x1FFFF]; }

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
  const uint32_t block = BattleVariantsStageBlock(arena * 4 + 112, 1);
  if (!block) return false;
  const uint32_t at = block & 0x3FFFFF;
  for (uint32_t p = 0; p < 24; p++)
    if (SnesRomImageByte(at + p) == 0x08 && SnesRomImageByte(at + p + 1) == 0x03 &&
        SnesRomImageByte(at + p + 2) == 0x49)
      return true;
  return false;
}

int Count() { return BattleVariantsChoiceCount(Ram(kArena)); }

void ClearPads(uint32_t d) {
  for (int i = 0; i < kPads; i++)
    for (uint32_t base : {0x2Cu, 0x31u, 0x36u, 0x3Bu}) g_ram[(d + base + i) & 0xFFFF] = 0;
}

void ApplyChoice(int seat) {
  const int c = cursor < Count() ? cursor : 0;
  saved_bits = g_ram[kBits];
  saved_saved_bits = g_ram[kSavedBits];
  uint8_t bits = (uint8_t)(kVariantBit[c] | (saved_bits & 0xD8));
  if (c == 4) {
    bits |= 0x20;
    g_ram[kItemsFlag] |= 0x08;
  }
  g_ram[kBits] = bits;
  g_ram[kSavedBits] = (uint8_t)(saved_saved_bits & 0xD8);
  restore_pending = 1;
  open_menu = 0;
  inject_seat = (uint8_t)seat;
}

void PlaySound(uint8_t id) {
  if (!sfx_installed) return;
  *SnesRomPtr(kSfxId) = id;
  interp_bridge_pre_opcode_redirect(kSfx);
}

void pad_hook(CpuState *cpu, uint32_t) {
  if (!enabled) return;
  const uint32_t d = cpu->D;
  uint8_t act[kPads], dir[kPads], new_act[kPads], new_dir[kPads];
  for (int i = 0; i < kPads; i++) {
    act[i] = g_ram[(d + 0x2C + i) & 0xFFFF];
    dir[i] = g_ram[(d + 0x31 + i) & 0xFFFF];
    new_act[i] = act[i] & ~prev_act[i];
    new_dir[i] = dir[i] & ~prev_dir[i];
    prev_act[i] = act[i];
    prev_dir[i] = dir[i];
  }
  const bool up = ScreenUp();
  if (inject_seat) {
    if (up) {
      ClearPads(d);
      g_ram[(d + 0x2C + inject_seat - 1) & 0xFFFF] = 0x80;
      g_ram[(d + 0x36 + inject_seat - 1) & 0xFFFF] = 0x80;
      suppress = 1;
    }
    inject_seat = 0;
    return;
  }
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
    for (int i = 0; i < kPads; i++) {
      if (new_act[i] & 0x08) {
        open_menu = 0;
        suppress = 1;
        sound = 3;
      } else if (new_act[i] & 0x81) {
        ApplyChoice(i + 1);
      } else if (new_dir[i] & 0x08) {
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
    ClearPads(d);
  } else {
    bool confirm = false;
    for (int i = 0; i < kPads; i++) confirm = confirm || (new_act[i] & 0x81);
    if (!up || !confirm) return;
    open_menu = 1;
    cursor = 0;
    ClearPads(d);
    sound = 4;
  }
  if (sound) PlaySound((uint8_t)sound);
}

void InstallSfx() {
  if (!GameRomMatches(kPadSite, kSiteBytes, 3) || !GameRomIsFree(kSfx, sizeof(kSfxCode))) return;
  GameRomRead(kSfx, sfx_original, sizeof(sfx_original));
  if (GameRomWrite(kSfx, kSfxCode, sizeof(kSfxCode))) sfx_installed = 1;
}

void ClearMenu() {
  suppress = inject_seat = cursor = open_menu = 0;
  memset(prev_act, 0, sizeof(prev_act));
  memset(prev_dir, 0, sizeof(prev_dir));
}

void reset_plugin() {
  BattleVariantsReset();
  enabled = 0;
}

void activate() { enabled = 1; }

// ---- drawing on the 256 by 224 picture

struct Picture {
  uint32_t *pixels;
  int stride;  // in pixels
  void Set(int x, int y, uint32_t c) const {
    if (x >= 0 && x < 256 && y >= 0 && y < 224) pixels[(size_t)y * stride + x] = c;
  }
  void Fill(int x0, int y0, int x1, int y1, uint32_t c) const {
    for (int y = y0; y <= y1; y++)
      for (int x = x0; x <= x1; x++) Set(x, y, c);
  }
};

void Rows(const Picture &pic, const uint8_t *rows, int first_row, int n, int x, int y, int k, uint32_t colour) {
  for (int r = 0; r < n; r++)
    for (int col = 0; col < 5; col++)
      if (rows[r] >> (4 - col) & 1) pic.Fill(x + col * k, y + (first_row + r) * k, x + col * k + k - 1,
                                             y + (first_row + r) * k + k - 1, colour);
}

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

void ShadowText(const Picture &pic, const char *text, int x, int y, int k, uint32_t colour) {
  TextAt(pic, text, x + k, y + k, k, 0xFF000000);
  TextAt(pic, text, x, y, k, colour);
}

}  // namespace

uint32_t BattleVariantsStageBlock(int stage, int kind) {
  if (stage < 1) return 0;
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

// Least form of the preview builder: the fifth-choice answers are cached
// once an image is there; no picture is rendered, so every preview shows as
// not ready (a black box).
void BattleVariantsPrepareAll(void) {
  if (prepared || !g_rom) return;
  for (int n = 1; n <= kArenas; n++) items_ok[n - 1] = FifthChoiceMarker(n);
  prepared = 1;
}

const uint32_t *BattleVariantsPreview(int, int) { return nullptr; }

void BattleVariantsGlyphText(uint32_t *pixels, int stride, const char *text, int x, int y, int scale,
                             uint32_t colour) {
  TextAt(Picture{pixels, stride}, text, x, y, scale, colour);
}

uint8_t BattleVariantsEnabled(void) { return enabled; }
bool BattleVariantsMenuOpen(void) { return open_menu; }

void BattleVariantsBeforeFrame(void) {
  if (!enabled) return;
  if (!hook_installed && interp_bridge_add_pre_opcode_hook(kPadSite, pad_hook)) hook_installed = 1;
  if (!sfx_installed) InstallSfx();
  BattleVariantsPrepareAll();
}

void BattleVariantsAfterFrame(void) {
  if (!enabled || !restore_pending) return;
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
  const Picture pic{ppu->pixels + ppu->extra_left, stride};
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) {
      uint32_t &p = pic.pixels[(size_t)y * stride + x];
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
  const uint32_t *preview = arena >= 1 && arena <= kArenas ? BattleVariantsPreview(arena, choice) : nullptr;
  for (int y = 0; y < kPreviewH; y++)
    for (int x = 0; x < kPreviewW; x++) pic.Set(12 + x, 50 + y, preview ? preview[y * kPreviewW + x] : 0xFF000000);

  snprintf(line, sizeof(line), "%.39s", (pt ? kInfoPt : kInfoEn)[choice]);
  ShadowText(pic, line, 12, 176, 1, 0xFFB8B0C8);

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

void BattleVariantsSave(RtlStateStream *s) {
  uint8_t body[17] = {open_menu, cursor, inject_seat, restore_pending, saved_bits, saved_saved_bits};
  memcpy(body + 6, prev_act, 5);
  memcpy(body + 11, prev_dir, 5);
  body[16] = suppress;
  GameBlockSave(s, "BVAR", body, sizeof(body));
}

void BattleVariantsLoad(RtlStateStream *s, uint32_t) {
  ClearMenu();
  restore_pending = 0;
  if (GameBlockAbsent(s)) return;
  uint8_t body[6], tail[11];
  if (!GameBlockLoad(s, "BVAR", body, sizeof(body))) return;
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
