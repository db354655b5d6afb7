/*
 * Hooks the point where the clock item freezes one actor and, for a mount, moves execution 11
 * bytes on, past the freeze. The hook goes in only if the cartridge bytes match.
 */
#include "game/clock_mounts.h"

#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"

enum : uint32_t { kFreezeSite = 0xC542E9, kAfterFreeze = 0xC542F4 };

static const uint8_t kSite[] = {0x86, 0x8D, 0xA9, 0x43};  // STX $8D; LDA #$43
static const GameRomSite kSites[] = {{kFreezeSite, sizeof(kSite), kSite}};
const GameRomSiteList kClockMountsSites = {"clock's mount exemption", kSites, 1};

// With $1CBF at 5 the mounts are actors 5 to 9; under the co-op marker they are 19 to 23.
int TqeClockIsMount(const uint8_t *wram, int actor) {
  int c = wram[0x1CBF];
  if (c == 5 && wram[0x011E] == 0x13) c = 19;
  return c >= 5 && actor >= c && actor < c + 5;
}

// The game is about to freeze actor X: a mount skips it.
static void freeze_one(CpuState *cpu, uint32_t) {
  if (TqeClockIsMount(g_ram, cpu->X & 0xFF)) interp_bridge_pre_opcode_redirect(kAfterFreeze);
}

int TqeClockSparesMountsInstall(void) {
  static bool tried;
  static int installed;
  if (tried) return installed;
  tried = true;
  installed = GameRomSitesMatch(kClockMountsSites) &&
              interp_bridge_add_pre_opcode_hook(kFreezeSite, freeze_one);
  return installed;
}
