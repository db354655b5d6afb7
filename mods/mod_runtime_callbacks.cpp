// Callbacks of the game's mods: reset functions, per-frame functions, the
// audio-port write filters and the synthetic SRAM request. They do not need
// the Runtime: mods register from static constructors, so every list is
// made on first use.
#include <algorithm>

#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

namespace {

std::vector<SnesModCallback> &s_reset_callbacks() {
  static std::vector<SnesModCallback> list;
  return list;
}

std::vector<SnesModCallback> &s_frame_callbacks() {
  static std::vector<SnesModCallback> list;
  return list;
}

std::vector<SnesModApuWriteFilter> &s_apu_write_callbacks() {
  static std::vector<SnesModApuWriteFilter> list;
  return list;
}

uint32_t s_synthetic_sram_size;

template <class Fn>
int s_register(const char *entry, std::vector<Fn> &list, Fn fn) {
  if (!fn) return 0;
  return mod_boundary(entry, 0, [&] {
    if (std::find(list.begin(), list.end(), fn) == list.end()) list.push_back(fn);
    return 1;
  });
}

}  // namespace

const std::vector<SnesModCallback> &reset_callbacks() { return s_reset_callbacks(); }

void clear_activation_lists() {
  s_frame_callbacks().clear();
  s_apu_write_callbacks().clear();
  s_synthetic_sram_size = 0;
}

}  // namespace internal
}  // namespace Quillfen

using namespace Quillfen::internal;

int snes_mod_register_reset_callback(SnesModCallback fn) {
  return s_register("snes_mod_register_reset_callback", s_reset_callbacks(), fn);
}

int snes_mod_register_frame_callback(SnesModCallback fn) {
  return s_register("snes_mod_register_frame_callback", s_frame_callbacks(), fn);
}

int snes_mod_register_apu_write_callback(SnesModApuWriteFilter fn) {
  return s_register("snes_mod_register_apu_write_callback", s_apu_write_callbacks(), fn);
}

void snes_mod_runtime_frame_tick_c(void) {
  // By index: a callback may register another one, which then runs this frame.
  mod_boundary_void("snes_mod_runtime_frame_tick_c", [] {
    const std::vector<SnesModCallback> &list = s_frame_callbacks();
    for (size_t i = 0; i < list.size(); i++) list[i]();
  });
}

int snes_mod_runtime_filter_apu_write_c(uint16_t adr, uint8_t val) {
  return mod_boundary("snes_mod_runtime_filter_apu_write_c", 0, [&] {
    const std::vector<SnesModApuWriteFilter> &list = s_apu_write_callbacks();
    for (size_t i = 0; i < list.size(); i++)
      if (list[i](adr, val)) return 1;
    return 0;
  });
}

int snes_mod_request_synthetic_sram_c(uint32_t size) {
  bool power_of_two = (size & (size - 1)) == 0;
  if (!power_of_two || size < 0x400 || size > 0x20000) return 0;
  if (s_synthetic_sram_size != 0 && s_synthetic_sram_size != size) return 0;
  s_synthetic_sram_size = size;
  return 1;
}

uint32_t snes_mod_runtime_synthetic_sram_size_c(void) { return s_synthetic_sram_size; }
