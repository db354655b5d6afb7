// The launcher's keybinds.ini from outside: the input is the file. Checks:
//   - loaded, saved, loaded and saved again, the two saved files are equal;
//   - the game's own reader (keybinds_init) reads the saved file to the same
//     twelve buttons of every player;
//   - the pad bits of each player agree with the game's reader for a
//     keyboard with every key held.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/keybinds.h"
#include "launcher/keybinds.h"

namespace {

std::string Read(const char *path) {
  fuzz::Bytes b = fuzz::ReadFile(path);
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_launcher_keybinds");
  unsetenv("APPIMAGE");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("keybinds.ini", data, size), "cannot write keybinds.ini");
  for (int p = 1; p <= 8; p++) recompui_keybinds_reset_player(p);
  recompui_keybinds_init(nullptr);
  recompui_keybinds_save();
  const std::string first = Read("keybinds.ini");
  FUZZ_CHECK(!first.empty(), "nothing saved");
  recompui_keybinds_init(nullptr);
  recompui_keybinds_save();
  const std::string second = Read("keybinds.ini");
  FUZZ_CHECK(second == first, "load-save is not stable:\n--- first\n%s\n--- second\n%s", first.c_str(),
             second.c_str());

  keybinds_init("./program");
  uint8_t held[512];
  for (uint8_t &k : held) k = 1;
  for (int p = 1; p <= 8; p++) {
    for (int b = 0; b < 12; b++)
      FUZZ_CHECK((uint32_t)recompui_keybinds_get_button(p, b) == keybinds_get_button(p, b),
                 "player %d button %d: %d here, %u in the game's reader", p, b, recompui_keybinds_get_button(p, b),
                 keybinds_get_button(p, b));
    FUZZ_CHECK(recompui_keybinds_read_player(held, p) == keybinds_read_player(held, p), "player %d bits differ", p);
  }
  return 0;
}
