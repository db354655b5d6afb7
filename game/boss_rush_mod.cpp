/*
 * Adds a boss-rush entry to the title menu, starts the run by steering the game's script
 * interpreter, and times it. vm_hook runs at each script fetch: it turns the menu choice into a
 * pending run, holds the script in parking commands while a character picker is open, and then has
 * InjectionStep call three game routines in a row. BossRushAfterFrame moves the pending and picker
 * states on, counts frames and notices the end. BossRushDraw shows the time. The pending, picker
 * and active variables carry this sequence between the hook, the frame calls and the picker.
 */
#include "game/boss_rush_mod.h"

#include <cstdio>
#include <cstring>

#include "game/game_rtl.h"
#include "game/normal_character_mod.h"
#include "game/normal_coop_mod.h"
#include "game/ptbr_text.h"
#include "game/rom_sites.h"
#include "mods/mod_runtime.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "snes/ppu.h"

namespace {

enum : uint32_t {
  kScriptLo = 0x000A,  // 16-bit offset, then the bank at $000C
  kScriptBank = 0x000C,
  kMode = 0x1031,
  kCursor = 0x1032,
  kMenuLevel = 0x1036,
  kHalted = 0x1D1A,
  kStopTimer = 0x1D1D,
  kTransition = 0x1D1E,
  kFlag = 0x1D24,
  kMask = 0x1D25,
  kCampaign48 = 0x6248,
  kCampaign54 = 0x6254,
  kCampaign74 = 0x6274,
  kBrightness = 0x0300,
};

constexpr uint32_t kScriptFetch = 0xC20230, kScriptGo = 0xC20234;
constexpr uint32_t kConfirm = 0xC718A8, kFile = 0xC70B82, kStartA = 0xC71918, kStartB = 0xC7193A;
// kPark holds three parking blocks of 8 bytes: offset 0 for kFile, 8 for kStartA and 16 for
// kStartB. kLimit is byte 8 of the kLimitSig site, where the image holds 0x02.
constexpr uint32_t kPark = 0xC73100, kLimit = 0xC719DB;
const uint8_t kLimitSig[12] = {0x5D, 0x36, 0x10, 0x86, 0x00, 0x49, 0x05, 0x5B, 0x02, 0x5F, 0x37, 0x10};
const uint8_t kConfirmSig[7] = {0x5D, 0x36, 0x10, 0x86, 0x00, 0x49, 0x26};
const uint8_t kFileSig[4] = {0x5D, 0x1A, 0x63, 0x86};
const uint8_t kStartSig[2] = {0x0F, 0x03};
const GameRomSite kSites[] = {{0xC719D3, sizeof(kLimitSig), kLimitSig}, {kConfirm, sizeof(kConfirmSig), kConfirmSig},
                               {kFile, sizeof(kFileSig), kFileSig},       {kStartA, sizeof(kStartSig), kStartSig},
                               {kStartB, sizeof(kStartSig), kStartSig},   {kPark, 24, nullptr}};
const uint8_t kParkCommands[24] = {0xFD, 0x0E, 0x01, 0x00, 0x00, 0x44, 0x7A, 0xDA, 0xFD, 0x0E, 0x01, 0x00,
                                   0x00, 0x44, 0x08, 0xE8, 0xFD, 0x0E, 0x01, 0x00, 0x00, 0x44, 0x22, 0xE8};

uint8_t enabled, installed, hook_installed;
// pending: 1 after the entry is confirmed, 2 once the next menu level is seen. picker: 0 none, 1
// parked before the picker, 4 picker under way, 2 choices made, 3 cancelled.
uint8_t pending, picker, active, finished;
uint32_t frames;
// mask and flag are the game's own values taken at the start of the run; saved_bit is bit 7 of
// kCampaign74, given back when the run ends.
uint8_t mask, flag, roster, last_mode, saved_bit, saved_mode;
uint8_t injecting;
uint32_t step, start_op;
CpuState saved_cpu;
uint8_t park_original[24], limit_original;

uint32_t ScriptPointer() {
  return (uint32_t)g_ram[kScriptBank] << 16 | (uint32_t)g_ram[kScriptLo + 1] << 8 | g_ram[kScriptLo];
}

void SetScript(uint32_t adr24) {
  g_ram[kScriptLo] = (uint8_t)adr24;
  g_ram[kScriptLo + 1] = (uint8_t)(adr24 >> 8);
  g_ram[kScriptBank] = (uint8_t)(adr24 >> 16);
}

// Drops a run or a start in progress but leaves mask, flag and the patched image bytes as they
// are.
void ClearRun() {
  injecting = 0;
  step = 0;
  start_op = 0;
  roster = 0;
  finished = 0;
  active = 0;
  picker = 0;
  pending = 0;
  frames = 0;
  saved_bit = 0;
  last_mode = 0;
}

// Pushes the long return $C2:0230 (each byte stored at S, then S decremented)
// so that the called routine comes back to the script fetch.
void PushReturn(CpuState *cpu) {
  // The long return instruction adds one to the address it pulls, so 0x022F is pushed to land on
  // 0x0230. The bank goes first because the stack grows downwards.
  static const uint8_t kReturn[3] = {0xC2, 0x02, 0x2F};
  for (uint8_t b : kReturn) {
    g_ram[cpu->S] = b;
    cpu->S--;
  }
}

// Each call sends the CPU into one game routine whose return leads back to the script fetch, where
// vm_hook calls this again. Once the three routines are done, the fourth call restores the CPU and
// lets the script go on.
void InjectionStep(CpuState *cpu) {
  static const uint32_t kTargets[3] = {0xC0499C, 0xC2033A, 0xC4286F};
  static const uint8_t kA[3] = {0x00, 0x04, 0x00};
  if (step >= 3) {
    injecting = 0;
    cpu->A = saved_cpu.A;
    cpu->X = saved_cpu.X;
    cpu->Y = saved_cpu.Y;
    cpu->S = saved_cpu.S;
    cpu->D = saved_cpu.D;
    cpu->DB = saved_cpu.DB;
    cpu->P = saved_cpu.P;
    // The flags are also kept as separate fields, so each is unpacked from P; setting P alone
    // would leave them as the last routine left them.
    cpu->N = (saved_cpu.P >> 7) & 1;
    cpu->V = (saved_cpu.P >> 6) & 1;
    cpu->m = (saved_cpu.P >> 5) & 1;
    cpu->x = (saved_cpu.P >> 4) & 1;
    cpu->decimal = (saved_cpu.P >> 3) & 1;
    cpu->I = (saved_cpu.P >> 2) & 1;
    cpu->Z = (saved_cpu.P >> 1) & 1;
    cpu->C = saved_cpu.P & 1;
    g_ram[kMask] = mask;
    g_ram[kFlag] = flag;
    g_ram[kMode] = saved_mode;
    // When bit 2 of the transition byte is already set, the mode saved before the third routine
    // stays; otherwise the change to 0x67 is requested here.
    if (!(g_ram[kTransition] & 0x04)) {
      g_ram[kMode] = 0x67;
      g_ram[kTransition] = 4;
    }
    // Moves past the two-byte start command, which the injected calls replace.
    SetScript(start_op + 2);
    interp_bridge_pre_opcode_redirect(kScriptGo);
    active = 1;
    pending = 0;
    picker = 0;
    frames = 0;
    finished = 0;
    return;
  }
  PushReturn(cpu);
  // The campaign values are set just before the third routine, after the first two have run, so
  // those cannot overwrite them.
  if (step == 2) {
    saved_bit = g_ram[kCampaign74] & 0x80;
    g_ram[kCampaign74] |= 0x80;
    g_ram[kCampaign48] = 0x67;
    g_ram[kMask] = mask;
    g_ram[kFlag] = flag;
    g_ram[kCampaign54] = 0;
    saved_mode = g_ram[kMode];
    if (!(g_ram[kTransition] & 0x04)) g_ram[kMode] = 0x67;
  }
  cpu->A = (uint16_t)((cpu->A & 0xFF00) | kA[step]);
  const uint32_t target = kTargets[step];
  step++;
  interp_bridge_pre_opcode_redirect(target);
}

// Takes over the players' setup, then runs the first injection step at once. For n players the
// roster has the low n bits set: 3 players give (1 << 3) - 1 = 7.
void StartRun(CpuState *cpu, uint32_t op) {
  flag = g_ram[kFlag];
  mask = g_ram[kMask];
  const unsigned n = NormalCoopPlayerMenu() ? NormalCoopPlayerCount() : 0;
  roster = n >= 1 && n <= 5 ? (uint8_t)((1u << n) - 1) : 0;
  if (mask == 0) {
    mask = 1;
    flag = 1;
  }
  start_op = op;
  SetScript(op);
  // Copied before the first PushReturn, so that restoring S also removes whatever the injected
  // calls left on the stack.
  saved_cpu = *cpu;
  injecting = 1;
  step = 0;
  InjectionStep(cpu);
}

void vm_hook(CpuState *cpu, uint32_t) {
  // Comes before the enabled check because a started injection has to finish; stopping halfway
  // would leave the CPU registers unrestored.
  if (injecting) {
    InjectionStep(cpu);
    return;
  }
  if (!enabled || !installed) return;
  const uint32_t p = ScriptPointer();
  const uint8_t c = (uint8_t)cpu->X;
  const uint8_t mode = g_ram[kMode];
  if (p == kConfirm && c == 0x0B && mode == 2 && g_ram[kMenuLevel] == 0) {
    // The added entry sits at cursor 2 and pushes the game's own third entry to 3. Entry 3 is
    // therefore handed on as 2, while the new one is handed on as 0 with pending set to remember
    // it.
    if (g_ram[kCursor] == 3) {
      g_ram[kCursor] = 2;
      pending = 0;
    } else if (g_ram[kCursor] == 2) {
      g_ram[kCursor] = 0;
      pending = 1;
      picker = 0;
    } else {
      pending = 0;
    }
    return;
  }
  if (!pending) return;
  // With the picker under way, the script that reaches kFile is held in the first parking block.
  // The range test catches it again on later fetches inside that block.
  if (picker == 4 && c == 9 && mode == 3) {
    if (p == kFile || (p >= kPark && p < kPark + 8)) SetScript(kPark);
    return;
  }
  if (c != 0x0B || mode != 2) return;
  uint32_t op, offset;
  // The pointer may be at the start command itself or anywhere in its parking block; both lead
  // back to the same op.
  if (p == kStartA || (p >= kPark + 8 && p < kPark + 16)) {
    op = kStartA;
    offset = 8;
  } else if (p == kStartB || (p >= kPark + 16 && p < kPark + 24)) {
    op = kStartB;
    offset = 16;
  } else {
    return;
  }
  if (picker == 0 && NormalCharacterEnabled()) picker = 1;
  switch (picker) {
    case 1:
      SetScript(kPark + offset);
      return;
    case 3:
      picker = 0;
      pending = 0;
      // Cancelled: asks for mode 2 again unless a transition is already under way, then skips the
      // start command.
      if (!(g_ram[kTransition] & 0x04)) {
        g_ram[kMode] = 2;
        g_ram[kTransition] = 4;
      }
      SetScript(op + 2);
      interp_bridge_pre_opcode_redirect(kScriptGo);
      return;
    case 4:
      // Lets the game's own start command run, which leads on to the screen where the picker
      // opens.
      SetScript(op);
      return;
    default:  // 0 without the picker, or 2: the choices are made
      StartRun(cpu, op);
  }
}

// Both originals are read before they are overwritten, since reset_plugin writes them back. On a
// mismatch nothing is changed, and BossRushBeforeFrame tries again next frame.
bool Install() {
  if (!GameRomSitesMatch(kBossRushSites)) return false;
  GameRomRead(kPark, park_original, 24);
  GameRomWrite(kPark, kParkCommands, 24);
  GameRomRead(kLimit, &limit_original, 1);
  // The value is the highest cursor position: 3 in place of 2 makes four entries, counted from 0.
  const uint8_t four = 0x03;
  GameRomWrite(kLimit, &four, 1);
  installed = 1;
  return true;
}

void reset_plugin() {
  if (installed) {
    GameRomWrite(kPark, park_original, 24);
    GameRomWrite(kLimit, &limit_original, 1);
    installed = 0;
  }
  ClearRun();
  enabled = 0;
}

void activate() { enabled = 1; }

}  // namespace

const GameRomSiteList kBossRushSites = {"boss rush", kSites, sizeof(kSites) / sizeof(kSites[0])};

// The hook is added only after the image is patched, and it stays registered; vm_hook checks
// enabled and installed itself.
void BossRushBeforeFrame(void) {
  if (!enabled) return;
  if (!installed && !Install()) return;
  if (!hook_installed) hook_installed = interp_bridge_add_pre_opcode_hook(kScriptFetch, vm_hook) ? 1 : 0;
}

void BossRushAfterFrame(void) {
  if (!enabled) return;
  const uint8_t mode = g_ram[kMode], level = g_ram[kMenuLevel];
  // Two stages are needed because the menu level is still 0 just after the confirm. Only after
  // level 1 has been seen does a return to 0 mean backing out.
  if (pending == 1 && mode == 2 && level == 1) {
    pending = 2;
  } else if (pending == 2 && mode == 2 && level == 0) {
    pending = 0;  // backed out of the player-count menu
    picker = 0;
  }
  if (mode == 2 && picker == 1 && pending) {
    // The parking blocks are 8 bytes long and aligned, so clearing the low 3 bits gives the
    // block's start: 0xC7310D becomes 0xC73108.
    const uint32_t first = ((uint32_t)g_ram[0x0CE0] << 16 | (uint32_t)g_ram[0x0CB8] << 8 | g_ram[0x0C90]) & ~7u;
    if (first == kPark + 8 || first == kPark + 16) picker = NormalCharacterSnapshotBossRush() ? 4 : 2;
  } else if (picker == 4 && mode == 3 && pending) {
    const uint32_t second = (uint32_t)g_ram[0x0CE2] << 16 | (uint32_t)g_ram[0x0CBA] << 8 | g_ram[0x0C92];
    // The picker is opened only once the script is really parked. If it cannot open, the pending
    // run is dropped, so vm_hook stops parking the script.
    if (second >= kPark && second < kPark + 8 && !NormalCharacterOpenBossRush()) {
      pending = 0;
      picker = 0;
    }
  }
  const uint8_t before = last_mode;
  last_mode = mode;
  if (active) {
    // The change from mode 0x6F to 0xAA marks the end of the run; active stays set until the mode
    // drops to 2 or below, where the campaign bit goes back.
    if (!finished && before == 0x6F && mode == 0xAA) {
      finished = 1;
    } else if (mode <= 2) {
      g_ram[kCampaign74] = (uint8_t)((g_ram[kCampaign74] & 0x7F) | saved_bit);
      active = 0;
    }
  }
  const uint8_t lit = g_ram[kBrightness];
  // The clock runs only in modes 13 to 115 with the picture lit, so halts, blanked frames and full
  // fades to black do not count.
  if (active && mode >= 13 && mode <= 115 && !(g_ram[kHalted] & 1) && !(lit & 0x80) && (lit & 0x0F) && !finished &&
      g_ram[kStopTimer] == 0)
    frames++;
}

void BossRushDraw(void) {
  const Ppu *ppu = g_ppu;
  if (!enabled || !active || !ppu || !ppu->pixels) return;
  const uint8_t mode = g_ram[kMode];
  const uint8_t lit = ppu->regs.inidisp, level = lit & 0x0F;
  if (mode < 13 || mode > 115 || (g_ram[kHalted] & 1) || (lit & 0x80) || level == 0) return;
  char text[16];
  BossRushFormat(frames, text, sizeof(text));
  // Scales the text with the screen brightness so that it fades along: level 15 gives 248, level 8
  // gives 132.
  const uint32_t grey = (uint32_t)level * 1083760u / 65536u;
  // Right-aligned to end at column 252: "01:23.75" is 6 * 6 + 2 * 4 - 1 = 43 wide and starts at
  // 210.
  BossRushText(253 - BossRushTextWidth(text), 21, text, grey << 16 | grey << 8 | grey);
}

namespace {

// Signs of the time and results texts (rows top to bottom, bit 4 leftmost).
struct Sign {
  char c;
  uint8_t rows[7];
};
const Sign kSigns[] = {
    {'!', {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04}}, {'#', {0x0A, 0x1F, 0x0A, 0x0A, 0x1F, 0x0A, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}}, {':', {0x00, 0x04, 0x04, 0x00, 0x04, 0x04, 0x00}},
    {'<', {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}}, {'>', {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}}, {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
    {'-', {0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00}},
};

// Lower case is drawn as capitals and bytes from 0x80 up as a question mark. Null means nothing to
// draw, as for a space, though TextPass still advances.
const uint8_t *TextGlyph(uint8_t c) {
  if (c >= 0x80) c = '?';
  if (c >= 'a' && c <= 'z') c = (uint8_t)(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return kMenuLetters[c - 'A'];
  if (c >= '0' && c <= '9') return kMenuDigits[c - '0'];
  for (const Sign &s : kSigns)
    if (s.c == (char)c) return s.rows;
  return nullptr;
}

int Advance(uint8_t c) { return c == '.' || c == ':' ? 4 : 6; }

// Paints the lit pixels of the text (with `outline`, each one's 3 by 3
// neighbourhood) on the output frame.
void TextPass(uint32_t *frame, int stride, int x, int y, const char *text, uint32_t colour, bool outline) {
  for (const char *p = text; *p; p++) {
    const uint8_t c = (uint8_t)*p;
    if (const uint8_t *rows = TextGlyph(c))
      for (int r = 0; r < 7; r++)
        for (int col = 0; col < 5; col++) {
          if (!(rows[r] >> (4 - col) & 1)) continue;
          const int d = outline ? 1 : 0;
          for (int py = y + r - d; py <= y + r + d; py++)
            for (int px = x + col - d; px <= x + col + d; px++)
              if (px >= 0 && px < 256 && py >= 0 && py < 224) frame[(size_t)py * stride + px] = colour;
        }
    x += Advance(c);
  }
}

}  // namespace

void BossRushText(int x, int y, const char *text, uint32_t colour) {
  const Ppu *ppu = g_ppu;
  if (!ppu || !ppu->pixels || !text) return;
  const int stride = (int)(ppu->pitch / 4);
  uint32_t *frame = ppu->pixels + ppu->extra_left;
  // The black outline is painted for the whole text first; done letter by letter, it would cover
  // the edge of the letter before.
  TextPass(frame, stride, x, y, text, 0xFF000000u, true);
  TextPass(frame, stride, x, y, text, 0xFF000000u | (colour & 0xFFFFFF), false);
}

// The last character's gap is left out, so an empty text measures -1.
int BossRushTextWidth(const char *text) {
  int w = 0;
  for (const char *p = text; *p; p++) w += Advance((uint8_t)*p);
  return w - 1;
}

// Darkens to a quarter. Unlike Fill in the variants menu, x1 and y1 are not part of the area.
void BossRushShade(int x0, int y0, int x1, int y1) {
  const Ppu *ppu = g_ppu;
  if (!ppu || !ppu->pixels) return;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > 256) x1 = 256;
  if (y1 > 224) y1 = 224;
  const int stride = (int)(ppu->pitch / 4);
  uint32_t *frame = ppu->pixels + ppu->extra_left;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      uint32_t &p = frame[(size_t)y * stride + x];
      p = ((p >> 2) & 0x3F3F3F) | 0xFF000000u;
    }
}

bool BossRushKeepChoices(void) { return enabled && pending && picker == 2; }

// Only records the outcome; vm_hook acts on it at its next fetch in mode 2. The value 0x80 sets
// the blanking bit that the run clock also tests.
void BossRushPickerDone(bool cancelled) {
  picker = cancelled ? 3 : 2;
  g_ram[kBrightness] = 0x80;
}

void BossRushReset(void) { ClearRun(); }

bool BossRushActive(void) { return enabled && active; }
bool BossRushEnabled(void) { return enabled; }
bool BossRushFinished(void) { return enabled && active && finished; }
uint32_t BossRushFrames(void) { return frames; }
// Falls back to the game's player mask when no player count was taken at the start.
uint8_t BossRushRoster(void) { return roster ? roster : mask; }
bool BossRushSnapshotsAllowed(void) { return !active; }

int BossRushPlayerMenuCategory(void) {
  if (!enabled || pending != 2 || g_ram[kMode] != 2 || g_ram[kMenuLevel] != 1) return 0;
  const int count = g_ram[kCursor] + 1;
  return count >= 1 && count <= 5 ? count : 0;
}

// Leaves active set: BossRushAfterFrame ends the run when it sees mode 2 and then gives the
// campaign bit back.
void BossRushQuitToTitle(void) {
  if (!active) return;
  g_ram[kHalted] &= (uint8_t)~0x40;
  g_ram[kStopTimer] = 0;
  g_ram[kMode] = 2;
  g_ram[kTransition] |= 0x04;
}

// Counts 60 frames to the second: 5025 frames make t = 502500, which prints as 01:23.75. Above 99
// minutes only the minutes stop, while the rest keeps running.
void BossRushFormat(uint32_t n, char *buf, size_t size) {
  const uint32_t t = n * 100u;
  unsigned minutes = t / 360000u;
  if (minutes > 99) minutes = 99;
  snprintf(buf, size, "%02u:%02u.%02u", minutes, (t / 6000u) % 60u, (t / 60u) % 100u);
}

void register_boss_rush(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.boss.rush", activate);
}

// "BRSH" body, 12 bytes: pending, picker, active, saved_bit, finished, mask,
// roster << 3 | flag, last_mode, then frames (32-bit little-endian).
void BossRushSave(RtlStateStream *s) {
  // Roster 7 with flag 1 packs to 7 << 3 | 1 = 0x39. Bit 2 stays clear, and BossRushLoad rejects a
  // block that has it set.
  uint8_t b[12] = {pending, picker, active, saved_bit, finished, mask, (uint8_t)(roster << 3 | (flag & 3)), last_mode};
  for (int i = 0; i < 4; i++) b[8 + i] = (uint8_t)(frames >> (8 * i));
  GameBlockSave(s, "BRSH", b, sizeof(b));
}

void BossRushLoad(RtlStateStream *s, uint32_t) {
  ClearRun();
  mask = flag = 0;
  if (GameBlockAbsent(s)) return;
  uint8_t b[12];
  if (!GameBlockLoad(s, "BRSH", b, sizeof(b))) return;
  // All values are checked before any is taken over, so a rejected block leaves the cleared state.
  // An injection in progress is not part of the block.
  if (b[2] > 1 || b[1] > 4 || b[0] > 2 || (b[3] != 0 && b[3] != 0x80) || b[4] > 1 || b[5] > 31 || (b[6] & 4)) {
    RtlStateStreamFail(s);
    return;
  }
  pending = b[0];
  picker = b[1];
  active = b[2];
  saved_bit = b[3];
  finished = b[4];
  mask = b[5];
  flag = b[6] & 3;
  roster = b[6] >> 3;
  last_mode = b[7];
  frames = (uint32_t)(b[8] | b[9] << 8 | b[10] << 16 | (uint32_t)b[11] << 24);
}

// The title menu is on screen with the boss-rush entry to draw.
bool BossRushTitleMenu(void) { return enabled && installed && g_ram[kMode] == 2 && g_ram[kMenuLevel] == 0; }
