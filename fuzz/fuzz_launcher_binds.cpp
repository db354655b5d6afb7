// The SNES binding facade's readers of config.ini from outside. The input is
// three choice bytes (player, button, pad button), then config.ini. Checks:
//   - every label it fills (slot keys too) is terminated inside its 32-byte
//     cell, and a pad
//     profile's deadzone stays 0..100;
//   - for files a writer and the readers see alike (no control characters
//     but LF, CR before LF; every header closed by ']'), a pad button bound
//     reads back with its label while the player's other labels stay, and a
//     renamed pad profile exists.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_model.h"

namespace {

const char kGuid[] = "0300abc";

bool LabelsTerminated(const LauncherModel &m) {
  for (const auto &player : m.pad_labels)
    for (const auto &cell : player)
      if (strnlen(cell, sizeof(cell)) == sizeof(cell)) return false;
  for (const auto &player : m.key_labels)
    for (const auto &cell : player)
      if (strnlen(cell, sizeof(cell)) == sizeof(cell)) return false;
  for (const auto &cell : m.hotkey_labels)
    if (strnlen(cell, sizeof(cell)) == sizeof(cell)) return false;
  for (const auto &kind : m.slot_key_labels)
    for (const auto &cell : kind)
      if (strnlen(cell, sizeof(cell)) == sizeof(cell)) return false;
  return true;
}

bool ReadAlike(const uint8_t *data, size_t size) {
  const std::string text(data, data + size);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char c : line)
      if ((uint8_t)c < 0x20 || c == 0x7f) return false;
    const size_t lead = line.find_first_not_of(' ');
    if (lead != std::string::npos && line[lead] == '[' && line.find(']') == std::string::npos) return false;
  }
  return true;
}

std::unique_ptr<LauncherModel> Loaded(int player) {
  auto m = std::make_unique<LauncherModel>();
  m->profile = &kSystemProfileSnes;
  m->player_count = 8;
  launcher_model_set_source(m.get(), player - 1, 2, 5, "Pad", kGuid);
  launcher_binds_load(m.get(), "config.ini", nullptr);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_launcher_binds");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int player = data[0] % 8 + 1, button = data[1] % 12, pad_button = data[2] % 15;
  data += 3;
  size -= 3;
  FUZZ_CHECK(fuzz::WriteFile("config.ini", data, size), "cannot write config.ini");
  const bool alike = ReadAlike(data, size);

  auto before = Loaded(player);
  FUZZ_CHECK(LabelsTerminated(*before), "a label runs past its cell");
  launcher_binds_set_pad_button(before.get(), player, button, 1, pad_button, 0);
  auto after = Loaded(player);
  FUZZ_CHECK(LabelsTerminated(*after), "a label runs past its cell after a write");
  if (alike) {
    for (int b = 0; b < 12; b++) {
      FUZZ_CHECK(strcmp(after->pad_labels[player - 1][b], before->pad_labels[player - 1][b]) == 0,
                 "player %d button %d reads '%s' after the write, '%s' before (bound %d)", player, b,
                 after->pad_labels[player - 1][b], before->pad_labels[player - 1][b], button);
    }
  }

  launcher_binds_apply_snes_pad_profile(after.get(), player);
  const int deadzone = after->settings.player_deadzone[player - 1];
  FUZZ_CHECK(deadzone >= 0 && deadzone <= 100, "deadzone %d", deadzone);
  FUZZ_CHECK(LabelsTerminated(*after), "a label runs past its cell after a profile");
  launcher_binds_rename_snes_gamepad(after.get(), player, "Fuzz Pad");
  if (alike) FUZZ_CHECK(launcher_binds_snes_profile_exists(after.get(), player) == 1, "a renamed profile is missing");
  return 0;
}
