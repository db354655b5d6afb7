// A text-translation table from outside: the input is the file. Loading it
// never fails for anything but a line without "="; applied in its default
// language and in "off" to the running busy ROM, every patch stays inside
// its memory; the stats line never carries a raw control character and ends
// as one JSON object.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_machine.h"
#include "mods/snes_text_xlate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string dir = fuzz::EnterTempDir("xlate_table");
  fuzz::BootBusyMachine();
  std::string path = dir + "/table.toml";
  if (!fuzz::WriteFile(path, data, size)) fuzz::Fail("cannot write %s", path.c_str());
  bool loaded = snes_text_xlate_init_c(path.c_str(), nullptr);
  std::string error = snes_text_xlate_last_error_c();
  FUZZ_CHECK(loaded || error.rfind("invalid translation line ", 0) == 0, "refused with '%s'", error.c_str());
  if (loaded) {
    for (const char *language : {"", "pt", "off"}) {
      snes_text_xlate_set_language_c(language);
      snes_text_xlate_on_frame_c();
      snes_text_xlate_on_vram_write_c(0, 0);
      snes_text_xlate_on_frame_c();
    }
  }
  char json[4096];
  int n = snes_text_xlate_debug_json_c("stats", json, sizeof(json));
  FUZZ_CHECK(n > 0, "no stats");
  size_t length = strlen(json);
  for (size_t i = 0; i < length; i++) FUZZ_CHECK((unsigned char)json[i] >= 0x20, "raw control character at %zu", i);
  FUZZ_CHECK((size_t)n >= sizeof(json) || json[length - 1] == '}', "stats not closed: %s", json);
  snes_text_xlate_shutdown_c();
  return 0;
}
