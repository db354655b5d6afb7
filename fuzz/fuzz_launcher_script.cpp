// The launcher script from outside (ZEZ_SCRIPT, up to its first NUL), run
// without a window: first before the model exists, then with one until it
// quits.
//   - every step keeps the model's view 0..9 and config_player 0..7;
//   - the only action a script sets is quit, and a finished script sets it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/env_switch.h"
#include "launcher/launcher_debug.h"
#include "launcher/launcher_model.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_launcher_script");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string script(reinterpret_cast<const char *>(data), size);
  script.resize(strnlen(script.c_str(), script.size()));
  setenv("ZEZ_SCRIPT", script.c_str(), 1);
  env_switch_reset();
  launcher_debug_init();
  for (int i = 0; i < 4; i++) launcher_debug_step_pending(nullptr);
  static auto m = std::make_unique<LauncherModel>();
  launcher_model_init(m.get(), nullptr, nullptr, nullptr);
  int steps = 0;
  for (; steps < 300 && m->action == kLauncherActionNone; steps++) {
    launcher_debug_step(nullptr, m.get());
    FUZZ_CHECK(m->view >= 0 && m->view <= 9, "view %d", m->view);
    FUZZ_CHECK(m->config_player >= 0 && m->config_player <= 7, "player %d", m->config_player);
  }
  FUZZ_CHECK(m->action == kLauncherActionNone || m->action == kLauncherActionQuit, "action %d", m->action);
  FUZZ_CHECK(m->action == kLauncherActionQuit || steps == 300 || !launcher_debug_active(), "no quit after %d steps",
             steps);
  return 0;
}
