// keybinds.ini from outside: the input is the file. Loaded (keybinds_init),
// saved, loaded and saved again: the two saved files are the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/keybinds.h"

namespace {

std::string Read(const char *path) {
  fuzz::Bytes b = fuzz::ReadFile(path);
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_keybinds");
  unsetenv("APPIMAGE");  // the file is looked for beside the program path given
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("keybinds.ini", data, size), "cannot write keybinds.ini");
  keybinds_init("./program");
  keybinds_save();
  const std::string first = Read("keybinds.ini");
  FUZZ_CHECK(!first.empty(), "nothing saved");
  keybinds_init("./program");
  keybinds_save();
  const std::string second = Read("keybinds.ini");
  FUZZ_CHECK(second == first, "load-save is not stable:\n--- first\n%s\n--- second\n%s", first.c_str(),
             second.c_str());
  return 0;
}
