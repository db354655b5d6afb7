// Input scripts (--script) from outside: the input is the script file. It is
// loaded and ticked for up to 64 frames on the busy machine (slot 0 holds a
// saved state, dumps go to "out/dumps"). Every entry the reader keeps stays
// inside work RAM, ticks hand the frame only pad bits of the two pads, and
// nothing is written outside the dump folder.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_machine.h"
#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "runtime/common_rtl_save.h"

namespace {

// What a folder holds besides the names listed; empty when nothing else.
std::string Stranger(const char *folder, std::initializer_list<const char *> expected) {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    bool known = false;
    for (const char *x : expected) known = known || name == x;
    if (!known) return e.path().string();
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_script");
  mkdir("saves", 0755);
  RtlSetSaveRoot("saves");
  mkdir("out", 0755);
  mkdir("out/dumps", 0755);
  setenv("QUILLFEN_DUMP_DIR", "out/dumps", 1);
  fuzz::BootBusyMachine();
  FUZZ_CHECK(RtlSaveLoad(1, 0), "cannot save slot 0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("script.txt", data, size), "cannot write script.txt");
  LoadScript("script.txt");
  const HostScript *s = &g_host_script;
  FUZZ_CHECK(s->count >= 0 && s->count <= s->capacity, "count %d of %d", s->count, s->capacity);
  for (int32_t i = 0; i < s->count; i++) {
    const ScriptEntry &e = s->entries[i];
    // Every kind has a case (the fuzz targets build with -Werror=switch), so
    // a kind added to the reader gets its bounds here too; a kind beyond
    // the list falls through to the failure.
    switch (static_cast<ScriptKind>(e.kind)) {
      case kScriptPress:
        FUZZ_CHECK((e.payload & ~0xFFFFFFu) == 0, "entry %d presses 0x%X", i, e.payload);
        continue;
      case kScriptWrite:
      case kScriptForceWrite:
        FUZZ_CHECK(e.bytes && e.byte_count > 0 && (uint64_t)e.address + (uint64_t)e.byte_count <= 0x20000,
                   "entry %d writes %d bytes at 0x%X", i, e.byte_count, e.address);
        continue;
      case kScriptUntil:
        FUZZ_CHECK((e.width == 1 || e.width == 2) && e.address + e.width <= 0x20000, "entry %d waits on 0x%X/%d",
                   i, e.address, e.width);
        continue;
      case kScriptDump: FUZZ_CHECK(e.name && strlen(e.name) <= 63, "entry %d dump name", i); continue;
      case kScriptLoadState: FUZZ_CHECK(e.payload < 16, "entry %d loads slot %u", i, e.payload); continue;
      case kScriptTurbo: FUZZ_CHECK(e.payload <= 1, "entry %d sets turbo %u", i, e.payload); continue;
      case kScriptReset:
      case kScriptQuit: continue;  // nothing they carry
    }
    fuzz::Fail("entry %d of kind %u", i, e.kind);
  }
  for (int tick = 0; tick < 64 && !g_host_input.script_quit; tick++) {
    uint32_t bits = TickScript();
    FUZZ_CHECK((bits & ~0xFFFFFFu) == 0, "tick %d hands the frame 0x%X", tick, bits);
    ApplyScriptForcePokes();
  }
  g_host_input.turbo = 0;
  std::string stranger = Stranger(".", {"script.txt", "saves", "out"});
  if (stranger.empty()) stranger = Stranger("out", {"dumps"});
  FUZZ_CHECK(stranger.empty(), "written outside the dump folder: %s", stranger.c_str());
  return 0;
}
