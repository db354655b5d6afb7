/*
 * Keeps a cartridge image as plain bytes that tests patch before booting it or writing it out, and
 * reads back what its stubs logged in work RAM. Put is the one way bytes are planted, so the
 * address mapping lives there; the ready-made routines are 65816 machine code laid down through
 * it.
 */
#include "support/tqe_cart.h"

#include <cstdio>
#include <filesystem>

#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "host/host_hooks.h"
#include "mods/mod_runtime.h"
#include "runtime/common_cpu_infra.h"
#include "support/harness.h"
#include "support/mod_fixtures.h"
#include "support/test_host.h"
#include "support/testdata.h"

namespace tqecart {

TqeCart::TqeCart() : bytes_(testdata::ReadFile(testdata::TestRom("tqe_cart"))) {}

TqeCart &TqeCart::Put(uint32_t address24, const std::vector<uint8_t> &bytes) {
  for (size_t i = 0; i < bytes.size(); i++) {
    // The low 22 bits are the offset in the 4 MiB image: 0xC53B1C lands at 0x053B1C. Bytes past
    // the end of the image are dropped.
    size_t at = (address24 + i) & 0x3FFFFF;
    if (at < bytes_.size()) bytes_[at] = bytes[i];
  }
  return *this;
}

TqeCart &TqeCart::PlantSites() {
  size_t count = 0;
  const GameRomSiteList *const *lists = RomSitesAll(&count);
  for (size_t l = 0; l < count; l++)
    for (size_t s = 0; s < lists[l]->count; s++) {
      const GameRomSite &site = lists[l]->sites[s];
      // A site without bytes is a free run and keeps the 0xFF fill.
      std::vector<uint8_t> bytes(site.length, 0xFF);
      if (site.bytes) bytes.assign(site.bytes, site.bytes + site.length);
      Put(site.address, bytes);
    }
  return *this;
}

bool TqeCart::WriteTo(const std::string &path) const {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
  return fclose(f) == 0 && ok;
}

std::string TqeCart::Sha256() const { return testhost::Sha256Hex(bytes_.data(), bytes_.size()); }

bool TqeCart::Boot() const { return !bytes_.empty() && harness::Boot(bytes_, 1, &kGameInfo); }

std::vector<StubCall> StubCalls() {
  std::vector<StubCall> calls;
  const uint8_t *ram = g_ram;
  unsigned count = ram[kRingCount] | ram[kRingCount + 1] << 8;
  // n numbers the calls since reset and n % 16 is the slot: after 20 calls, calls 4 to 19 are read
  // from slots 4 to 15, then 0 to 3.
  for (unsigned n = count > 16 ? count - 16 : 0; n < count; n++) {
    const uint8_t *e = ram + kRing + 8 * (n % 16);
    calls.push_back({(uint16_t)(e[0] | e[1] << 8), (uint16_t)(e[2] | e[3] << 8), (uint16_t)(e[4] | e[5] << 8),
                     (uint16_t)(e[6] | e[7] << 8)});
  }
  return calls;
}

// Three times the stock must fit the five red bits, which holds up to 10 lives (30 of 31).
TqeCart LivesCart() {
  TqeCart cart;
  // LDA #5, STA $1D23; LDA #8, STA $1031; LDA #$0F, STA $2100; RTL.
  cart.Put(kPlantInit, {0xA9, 0x05, 0x8D, 0x23, 0x1D, 0xA9, 0x08, 0x8D, 0x31, 0x10, 0xA9, 0x0F, 0x8D, 0x00, 0x21,
                        0x6B});
  // Every 10th frame JSL $C53B1C; then colour 0 = 3 x lives in its red bits.
  cart.Put(kPlantFrame, {0xEE, 0x20, 0x1F, 0xAD, 0x20, 0x1F, 0xC9, 0x0A, 0xD0, 0x07, 0x9C, 0x20, 0x1F, 0x22, 0x1C,
                         0x3B, 0xC5, 0x9C, 0x21, 0x21, 0xAD, 0x23, 0x1D, 0x0A, 0x6D, 0x23, 0x1D, 0x8D, 0x22, 0x21,
                         0x9C, 0x22, 0x21, 0x6B});
  // LDA $1D23; BEQ +4; DEC; STA $1D23; NOPs; RTL at C5:3B2D.
  std::vector<uint8_t> take = {0xAD, 0x23, 0x1D, 0xF0, 0x04, 0x3A, 0x8D, 0x23, 0x1D};
  // The code takes 9 bytes; NOPs up to 0x11 put the RTL at 0x3B1C + 0x11 = 0x3B2D.
  take.resize(0x11, 0xEA);
  take.push_back(0x6B);
  cart.Put(0xC53B1C, take);
  return cart;
}

void PlantBossRushRoutines(TqeCart &cart) {
  uint8_t k = 1;
  for (uint32_t at : {0xC0499Cu, 0xC2033Au, 0xC4286Fu}) {
    // Each stub has its own cells: k = 2 stores A at $7F:E112 and the stack bytes at $7F:E128 to
    // $7F:E12A. A is saved before the count is loaded over it.
    const uint8_t lo = k, a = (uint8_t)(0x10 + k), s1 = (uint8_t)(0x20 + 4 * k);
    cart.Put(at, {0xE2, 0x20,                                          // SEP #$20
                  0x8F, a,    0xE1, 0x7F,                              // STA $7FE11k (A low)
                  0xAF, 0x00, 0xE1, 0x7F, 0x1A, 0x8F, 0x00, 0xE1, 0x7F,  // count++
                  0x8F, lo,   0xE1, 0x7F,                              // order
                  0xA3, 0x01, 0x8F, s1,   0xE1, 0x7F,                  // 1,S
                  0xA3, 0x02, 0x8F, (uint8_t)(s1 + 1), 0xE1, 0x7F,
                  0xA3, 0x03, 0x8F, (uint8_t)(s1 + 2), 0xE1, 0x7F,
                  0x6B});
    k++;
  }
  // A is stored first because X, Y and S are then moved through it. P is pushed before SEP changes
  // the accumulator width, so the saved width flags are the caller's.
  cart.Put(0xC20230, {0xEA, 0xEA, 0xEA, 0xEA, 0x8F, 0x30, 0xE1, 0x7F, 0x8A, 0x8F, 0x32, 0xE1, 0x7F, 0x98, 0x8F,
                      0x34, 0xE1, 0x7F, 0x3B, 0x8F, 0x36, 0xE1, 0x7F, 0x08, 0xE2, 0x20, 0x68, 0x8F, 0x38, 0xE1,
                      0x7F, 0x6B});
}

int LivesShown(uint32_t backdrop) {
  const int red5 = (int)((backdrop >> 16) & 0xFF) >> 3;
  // Adding one before dividing absorbs an error of one step either way: red 14, 15 and 16 all give
  // 5 lives.
  return (red5 + 1) / 3;
}

std::string ActivatePlugins(const std::string &folder, const std::string &rom_sha256,
                            const std::vector<std::string> &plugin_ids) {
  std::string root = folder + "/mods";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  // Without ids the runtime starts on an empty root.
  if (!plugin_ids.empty())
    modfix::WritePackage(root, "tqe.fixture", "1", modfix::Manifest("tqe.fixture", "1", rom_sha256, plugin_ids));
  if (snes_mod_runtime_initialize_c(root.c_str(), modfix::kGameId, rom_sha256.c_str()) != 1)
    return std::string("initialise: ") + snes_mod_runtime_last_error_c();
  if (snes_mod_runtime_commit_c(nullptr) != 1) return std::string("commit: ") + snes_mod_runtime_last_error_c();
  snes_mod_runtime_activate_plugins_c();
  return "";
}

}  // namespace tqecart
