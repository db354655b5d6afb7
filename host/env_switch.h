// Environment switches: debug and tuning variables, each read once and kept
// until env_switch_reset. A switch is a handle at file scope, named where it
// is used:
//   static EnvSwitch s_trace{"QUILLFEN_REG_TRACE"};
//   if (env_switch_flag(&s_trace, false)) ...
// A read after the first costs one atomic load and a compare, so a switch
// may be asked on hot paths. Any thread may ask. Includes nothing of the
// project, so every layer may use it.
#pragma once

#include <atomic>
#include <cstdint>

struct EnvSwitch {
  explicit constexpr EnvSwitch(const char *switch_name) : name(switch_name) {}
  const char *const name;
  std::atomic<uint32_t> generation{0};         // reset count the text was read in
  std::atomic<uint32_t> number_generation{0};  // the same for the number
  std::atomic<const char *> text{nullptr};     // the environment's text; null when unset
  std::atomic<int64_t> number{0};              // the numeric accessors' cached value
};

// The text, or null when the variable is unset. The environment owns it.
const char *env_switch_text(EnvSwitch *sw);
// True when the variable is set at all, even to an empty text.
bool env_switch_set(EnvSwitch *sw);
// Unset or empty: fallback; a text beginning with '0': false; else true.
bool env_switch_flag(EnvSwitch *sw, bool fallback);
// A decimal number clamped to lo..hi; fallback when unset, empty or not a
// number. Ask one handle always with the same fallback and range.
int64_t env_switch_int(EnvSwitch *sw, int64_t fallback, int64_t lo, int64_t hi);
// A hexadecimal number (with or without "0x"); fallback when unset, empty or
// not a number. Ask one handle always with the same fallback.
uint64_t env_switch_hex(EnvSwitch *sw, uint64_t fallback);

// Makes every switch read the environment again at its next use (tests that
// change a variable call it after setenv or unsetenv).
void env_switch_reset(void);
