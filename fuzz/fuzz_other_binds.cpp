// The binding files of the other console profiles from outside: the input is
// read in turn as the PSX keybinds.ini, the N64 input.cfg, the NES
// keybinds.ini, the Genesis settings.ini and the GB runtime_prefs.ini. Each
// store reads it, writes it back (the whole file, or the lines a change
// rewrites, with the values just read) and reads it again to the same table.
// N64 slots of kind none write no line, so slot 0 comes back as its default:
// the second read must match the first but for those, and a third the second.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "launcher/gb_binds.h"
#include "launcher/genesis_binds.h"
#include "launcher/n64_binds.h"
#include "launcher/nes_binds.h"
#include "launcher/psx_binds.h"

namespace {

using Table = std::vector<int>;

// Entries run by player, input, then slot, which is how to trace an index that Diff reports.
Table Psx(const char *path) {
  Table t;
  for (int p = 0; p < kRuiPsxPlayers; p++)
    for (int i = 0; i < kRuiPsxInputs; i++)
      for (int s = 0; s < 2; s++) t.push_back(rui_psx_binds_get_slot(path, p, i, s));
  return t;
}

// Each slot adds its kind, then its code; with two slots an input takes four entries, the stride
// CheckN64 steps by.
Table N64(const char *path) {
  Table t;
  for (int d = 0; d < kRuiN64Devices; d++)
    for (int i = 0; i < kRuiN64Inputs; i++)
      for (int s = 0; s < kRuiN64Slots; s++) {
        int kind = 0, code = 0;
        rui_n64_binds_get(path, d, i, s, &kind, &code);
        t.push_back(kind);
        t.push_back(code);
      }
  return t;
}

// Buttons come first, then the zapper's two values, then the camera keys.
Table Nes(const char *path) {
  Table t;
  for (int p = 0; p < kRuiNesPlayers; p++)
    for (int b = 0; b < kRuiNesButtons; b++) t.push_back(rui_nes_binds_get(path, p, b));
  int mouse = -1, crosshair = -1;
  rui_nes_zapper_get(path, &mouse, &crosshair);
  t.push_back(mouse);
  t.push_back(crosshair);
  for (int i = 0; i < kRuiNesCameraKeys; i++) t.push_back(rui_nes_camera_bind_get(path, i));
  return t;
}

// Each button takes four entries: key, pad kind, index and direction. The pad getter runs first
// because it fills the last three.
Table Genesis(const char *path) {
  Table t;
  for (int p = 0; p < kRuiGenesisPlayers; p++)
    for (int b = 0; b < kRuiGenesisButtons; b++) {
      int kind = 0, index = 0, direction = 0;
      rui_genesis_binds_get_pad(path, p, b, &kind, &index, &direction);
      t.insert(t.end(), {rui_genesis_binds_get_key(path, p, b), kind, index, direction});
    }
  return t;
}

Table Gb(const char *path) {
  Table t;
  for (int a = 0; a < kRuiGbActions; a++)
    for (int s = 0; s < kRuiGbSlots; s++) t.push_back(rui_gb_binds_get_slot(path, a, s));
  return t;
}

// Names the first entry that differs, or answers "sizes" when the shared length matches
// throughout.
std::string Diff(const Table &a, const Table &b) {
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (a[i] != b[i]) return "entry " + std::to_string(i) + ": " + std::to_string(a[i]) + " then " + std::to_string(b[i]);
  return "sizes";
}

// Each check starts from the raw input, not from what an earlier run wrote back to the same path.
void Fresh(const char *path, const std::string &input) {
  FUZZ_CHECK(fuzz::WriteFile(path, input), "cannot write %s", path);
}

void CheckPsx(const std::string &input) {
  const char *path = "psx_keybinds.ini";
  Fresh(path, input);
  rui_psx_binds_init(path);
  const Table first = Psx(path);
  rui_psx_binds_save(path);
  // Read again after the save, so that the second table reflects the written file.
  rui_psx_binds_init(path);
  const Table second = Psx(path);
  FUZZ_CHECK(first == second, "PSX table changed: %s", Diff(first, second).c_str());
}

void CheckN64(const std::string &input) {
  const char *path = "input.cfg";
  Fresh(path, input);
  rui_n64_binds_init(path);
  const Table first = N64(path);
  // Slot 0 of the first input gets its own values back, entries 0 and 1, just to cause the write.
  rui_n64_binds_set(path, 0, 0, 0, first[0], first[1]);  // rewrites the whole file
  rui_n64_binds_init(path);
  const Table second = N64(path);
  // Done after the second table is taken, so a change made here would show against the third.
  rui_n64_binds_reset_device(path, 2);  // out of range: nothing changes
  // One step covers both slots of an input: i = 8 compares entries 8 to 11, binding 2. A none in
  // slot 0 skips slot 1 as well.
  for (size_t i = 0; i < first.size(); i += 4) {
    if (first[i] == 0) continue;  // slot 0 of kind none: its default returns
    FUZZ_CHECK(first[i] == second[i] && first[i + 1] == second[i + 1] && first[i + 2] == second[i + 2] &&
                   first[i + 3] == second[i + 3],
               "N64 binding %zu changed", i / 4);
  }
  // Defaults that replaced a none are in the table by now, so this round must match without
  // exceptions.
  rui_n64_binds_set(path, 0, 0, 0, second[0], second[1]);
  rui_n64_binds_init(path);
  const Table third = N64(path);
  FUZZ_CHECK(second == third, "N64 table changed on the second write: %s", Diff(second, third).c_str());
}

void CheckNes(const std::string &input, uint32_t pick) {
  const char *path = "nes_keybinds.ini";
  Fresh(path, input);
  rui_nes_binds_init(path);  // may add the camera keys
  const Table first = Nes(path);
  // The first table already holds any added camera keys, so this start must change nothing more.
  rui_nes_binds_init(path);
  FUZZ_CHECK(Nes(path) == first, "NES table changed once the camera keys were added");
  // Dividing by 4 and 32 varies the choices: a pick of 100 gives 25 for the button and 3 for the
  // camera key, each then reduced to its range.
  const int player = (int)(pick % kRuiNesPlayers), button = (int)(pick / 4 % kRuiNesButtons);
  rui_nes_binds_set(path, player, button, rui_nes_binds_get(path, player, button));
  const int camera = (int)(pick / 32 % kRuiNesCameraKeys);
  rui_nes_camera_bind_set(path, camera, rui_nes_camera_bind_get(path, camera));
  int mouse = 0, crosshair = 0;
  rui_nes_zapper_get(path, &mouse, &crosshair);
  rui_nes_zapper_set(path, mouse, crosshair);
  rui_nes_binds_init(path);
  const Table second = Nes(path);
  FUZZ_CHECK(first == second, "NES table changed: %s", Diff(first, second).c_str());
}

void CheckGenesis(const std::string &input, uint32_t pick) {
  const char *path = "settings.ini";
  Fresh(path, input);
  rui_genesis_binds_init(path);
  const Table first = Genesis(path);
  const int player = (int)(pick % kRuiGenesisPlayers), button = (int)(pick / 4 % kRuiGenesisButtons);
  rui_genesis_binds_set_key(path, player, button, rui_genesis_binds_get_key(path, player, button));
  int kind = 0, index = 0, direction = 0;
  // The pad write goes to the other player of the pair (0 with 1), so one run changes lines of
  // both; this stays in range only while the player count is even.
  rui_genesis_binds_get_pad(path, player ^ 1, button, &kind, &index, &direction);
  rui_genesis_binds_set_pad(path, player ^ 1, button, kind, index, direction);
  rui_genesis_binds_init(path);
  const Table second = Genesis(path);
  FUZZ_CHECK(first == second, "Genesis table changed: %s", Diff(first, second).c_str());
}

void CheckGb(const std::string &input) {
  const char *path = "runtime_prefs.ini";
  Fresh(path, input);
  rui_gb_binds_init(path);
  const Table first = Gb(path);
  // One write is enough, so the loop stops at the first value below 512; if there is none, nothing
  // is written back.
  for (int i = 0; i < (int)first.size(); i++)
    if (first[i] < 512) {
      // Index 5 is action 2, slot 1; the division holds while kRuiGbSlots is 2.
      rui_gb_binds_set_slot(path, i / 2, i % 2, first[i]);  // rewrites all 16 lines
      break;
    }
  rui_gb_binds_init(path);
  const Table second = Gb(path);
  FUZZ_CHECK(first == second, "GB table changed: %s", Diff(first, second).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_other_binds");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(data, data + size);
  uint32_t pick = 2166136261u;
  // FNV-1a over the whole input: the same bytes pick the same bindings, so a failure repeats.
  for (size_t i = 0; i < size; i++) pick = (pick ^ data[i]) * 16777619u;
  CheckPsx(input);
  CheckN64(input);
  CheckNes(input, pick);
  CheckGenesis(input, pick);
  CheckGb(input);
  return 0;
}
