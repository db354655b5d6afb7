// The portal labels' reader of the cartridge image: the input is laid over
// banks C6 and C7 of the fixture cartridge (the stage directory at 0x60000,
// the gate records and their scripts), after 16 bytes of the work RAM the
// reader looks at. Nothing may be read outside the image, at most five
// gates come back, each with a destination in 13..115, and whatever the
// observer draws at line 1 is gone after line 224.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "game/game_rtl.h"
#include "game/portal_labels_mod.h"
#include "host/sha256.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "snes/ppu.h"
#include "support/harness.h"
#include "support/mod_fixtures.h"

namespace {

constexpr uint32_t kBanks = 0x60000, kBanksSize = 0x20000;
fuzz::Bytes s_banks;  // C6 and C7 as built

std::string Hex(const fuzz::Bytes &rom) {
  uint8_t digest[32];
  char hex[65];
  sha256_compute(rom.data(), rom.size(), digest);
  sha256_hex(digest, hex);
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string dir = fuzz::EnterTempDir("fuzz_portal_scripts");
  const fuzz::Bytes rom = fuzz::ReadFile(fuzz::TestRomPath("tqe_cart"));
  FUZZ_CHECK(rom.size() >= kBanks + kBanksSize, "no fixture cartridge");
  const std::string root = dir + "/mods";
  modfix::WritePackage(root, "fuzz.portals", "1",
                       modfix::Manifest("fuzz.portals", "1", Hex(rom),
                                        std::vector<std::string>{"tessaline.normal.portal-labels"}));
  FUZZ_CHECK(snes_mod_runtime_initialize_c(root.c_str(), modfix::kGameId, Hex(rom).c_str()) == 1, "mod runtime");
  FUZZ_CHECK(snes_mod_runtime_commit_c(nullptr) == 1, "plan");
  snes_mod_runtime_activate_plugins_c();
  FUZZ_CHECK(harness::Boot(rom, 1, &kGameInfo), "boot");
  FUZZ_CHECK(PortalLabelsEnabled(), "the portal labels are off");
  s_banks.assign(rom.begin() + kBanks, rom.begin() + kBanks + kBanksSize);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 16) return 0;
  // Work RAM: scene, stage check, flags, scroll.
  g_ram[0x1031] = g_ram[0x102F] = data[0];
  g_ram[0x1D1A] = data[1] & 0x10;
  g_ram[0x1D1E] = data[2] & 0x01;
  g_ram[0x0AEE] = data[3] | 1;
  g_ram[0x1D1D] = 0;
  memcpy(g_ram + 0x1D3B, data + 4, 4);
  memcpy(g_ram + 0x2900, data + 8, 8);
  for (uint32_t i = 0; i < kBanksSize; i++) *SnesRomPtr(0xC60000 + i) = i + 16 < size ? data[16 + i] : s_banks[i];

  PortalLabel found[5];
  const int n = PortalLabelsFind(found);
  FUZZ_CHECK(n >= 0 && n <= 5, "gate count %d", n);
  for (int k = 0; k < n; k++) {
    FUZZ_CHECK(found[k].stage >= 13 && found[k].stage <= 115, "destination %u", found[k].stage);
    FUZZ_CHECK(found[k].x >= 1 && found[k].x <= 13 && found[k].y >= 1 && found[k].y <= 11, "gate place");
    char text[8];
    PortalLabelsText(found[k].stage, found[k].bonus, text);
    FUZZ_CHECK(text[0] == 'Z', "label of %u", found[k].stage);
  }

  Ppu *ppu = g_ppu;
  ppu->regs.bgmode = 1;
  ppu->regs.bg34nba = 5;
  ppu->regs.obsel = 3;
  ppu->regs.bgsc[2] = 0x40;
  static uint16_t before[0x8000];
  memcpy(before, ppu->vram, sizeof(before));
  const uint8_t tm = ppu->regs.tm, tmw = ppu->regs.tmw;
  PortalLabelsObserve(ppu, 1, nullptr);
  PortalLabelsObserve(ppu, 224, nullptr);
  FUZZ_CHECK(memcmp(before, ppu->vram, sizeof(before)) == 0 && ppu->regs.tm == tm && ppu->regs.tmw == tmw,
             "the labels stayed after line 224");
  return 0;
}
