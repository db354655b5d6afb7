#include "support/tqe_cart.h"

#include <cstdio>
#include <filesystem>

#include "game/game_rtl.h"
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
    size_t at = (address24 + i) & 0x3FFFFF;
    if (at < bytes_.size()) bytes_[at] = bytes[i];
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
  for (unsigned n = count > 16 ? count - 16 : 0; n < count; n++) {
    const uint8_t *e = ram + kRing + 8 * (n % 16);
    calls.push_back({(uint16_t)(e[0] | e[1] << 8), (uint16_t)(e[2] | e[3] << 8), (uint16_t)(e[4] | e[5] << 8),
                     (uint16_t)(e[6] | e[7] << 8)});
  }
  return calls;
}

std::string ActivatePlugins(const std::string &folder, const std::string &rom_sha256,
                            const std::vector<std::string> &plugin_ids) {
  std::string root = folder + "/mods";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  if (!plugin_ids.empty())
    modfix::WritePackage(root, "tqe.fixture", "1", modfix::Manifest("tqe.fixture", "1", rom_sha256, plugin_ids));
  if (snes_mod_runtime_initialize_c(root.c_str(), modfix::kGameId, rom_sha256.c_str()) != 1)
    return std::string("initialise: ") + snes_mod_runtime_last_error_c();
  if (snes_mod_runtime_commit_c(nullptr) != 1) return std::string("commit: ") + snes_mod_runtime_last_error_c();
  snes_mod_runtime_activate_plugins_c();
  return "";
}

}  // namespace tqecart
