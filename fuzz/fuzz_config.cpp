// config.ini from outside, with includes: the input up to its first NUL byte
// is config.ini, the rest (when there is a NUL) is inc.ini, which the seeds
// include. The reader takes both, then the writer rewrites config.ini; a
// second write over the written file changes nothing, and neither does a
// write after reading the written file again. Every input starts from the
// same record and empty key maps; the one-way switches (rewind keys, moved
// volume keys) are set once at start so every input sees them alike, and the
// pad seats (2-8) follow the input's length. The rewind gesture the file
// names configures a usable chord of known buttons, or none.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "host/qor_config.h"

namespace {

Config s_start;

void ResetConfig() {
  g_config = s_start;
  // Rebuilding the maps from a file that is not there leaves the defaults only.
  ConfigReloadKeyMap("absent/config.ini");
  ConfigReloadGamepadMap("absent/config.ini");
}

std::string Read(const char *path) {
  fuzz::Bytes b = fuzz::ReadFile(path);
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_config");
  setenv("SDL_VIDEODRIVER", "dummy", 1);  // a fatal error shows no message box
  ConfigEnableRewindKeys();
  fuzz::WriteFile("start.ini", std::string("[KeyMap]\nVolumeUp = Shift+=\n"));
  ParseConfigFile("start.ini");
  FUZZ_CHECK(ConfigKeyMapMigrated(), "the volume key did not move");
  remove("start.ini");
  ParseConfigFile("absent/config.ini");
  s_start = g_config;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Bytes main_file, included;
  bool split = false;
  fuzz::SplitOn(data, size, std::string(1, '\0'), &main_file, &included, &split);
  ResetConfig();
  ConfigSetPadSeats(2 + (int)(size % 7));
  FUZZ_CHECK(fuzz::WriteFile("config.ini", main_file), "cannot write config.ini");
  remove("inc.ini");
  if (split) FUZZ_CHECK(fuzz::WriteFile("inc.ini", included), "cannot write inc.ini");

  ParseConfigFile("config.ini");
  PadGesture gesture;
  PadGestureConfigure(&gesture, g_config.rewind_gesture, "Select+R3", "rewind", "RewindGesture");
  const bool usable = (gesture.mask | gesture.stick_mask) != 0 && (gesture.mask & ~0xFFFu) == 0 &&
                      (gesture.stick_mask & ~0x180u) == 0;
  FUZZ_CHECK(gesture.enabled ? usable : (gesture.mask | gesture.stick_mask) == 0,
             "gesture '%s': enabled %d, pad 0x%X, stick 0x%X", g_config.rewind_gesture, gesture.enabled, gesture.mask,
             gesture.stick_mask);
  WriteConfigFile("config.ini");
  const std::string first = Read("config.ini");
  WriteConfigFile("config.ini");
  const std::string second = Read("config.ini");
  FUZZ_CHECK(second == first, "a second write changed config.ini:\n--- first\n%s\n--- second\n%s", first.c_str(),
             second.c_str());

  ResetConfig();
  ParseConfigFile("config.ini");
  WriteConfigFile("config.ini");
  const std::string again = Read("config.ini");
  FUZZ_CHECK(again == first, "reading the written file and writing again changed it:\n--- first\n%s\n--- again\n%s",
             first.c_str(), again.c_str());
  return 0;
}
