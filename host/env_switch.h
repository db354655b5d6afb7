// Environment switches: debug and tuning variables, each read once and kept
// until env_switch_reset. A switch is a handle at file scope, named where it
// is used, and lives as long as the program:
//   static EnvSwitch s_trace{"QUILLFEN_REG_TRACE"};
//   if (env_switch_flag(&s_trace, false)) ...
// A read after the first is inline, one atomic load and a compare, so a
// switch may be asked on hot paths. Any thread may ask. Includes nothing of
// the project, so every layer may use it.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

// What a read found, kept in EnvSwitch::state; 0 until the first read and
// again after a reset.
enum : uint8_t {
  kEnvSwitchRead = 1,      // text and the bits below are current
  kEnvSwitchSet = 2,       // the variable is set
  kEnvSwitchNonEmpty = 4,  // to a non-empty text
  kEnvSwitchZeroLed = 8,   // that begins with '0'
  kEnvSwitchNumber = 16,   // number holds the parse of the text
};

struct EnvSwitch {
  explicit constexpr EnvSwitch(const char *switch_name) : name(switch_name) {}
  const char *const name;
  std::atomic<uint8_t> state{0};            // kEnvSwitch* bits
  std::atomic<const char *> text{nullptr};  // the environment's text; null when unset
  std::atomic<int64_t> number{0};           // the numeric accessors' cached value
  // The switches read so far, which env_switch_reset marks stale; the
  // module's lock guards both.
  EnvSwitch *next_read = nullptr;
  bool listed = false;
};

// First reads, under the module's lock. base 0 takes C notation (decimal,
// 0x hexadecimal, 0-led octal); base -1 a decimal fraction, kept as the bits
// of a double.
uint8_t env_switch_read_state(EnvSwitch *sw);
int64_t env_switch_read_number(EnvSwitch *sw, int base, int64_t fallback, int64_t lo, int64_t hi);

inline uint8_t env_switch_state(EnvSwitch *sw) {
  uint8_t state = sw->state.load(std::memory_order_acquire);
  return state ? state : env_switch_read_state(sw);
}

inline int64_t env_switch_cached_number(EnvSwitch *sw, int base, int64_t fallback, int64_t lo, int64_t hi) {
  if (sw->state.load(std::memory_order_acquire) & kEnvSwitchNumber) return sw->number.load(std::memory_order_relaxed);
  return env_switch_read_number(sw, base, fallback, lo, hi);
}

// The text, or null when the variable is unset. The environment owns it.
inline const char *env_switch_text(EnvSwitch *sw) {
  env_switch_state(sw);
  return sw->text.load(std::memory_order_relaxed);
}

// True when the variable is set at all, even to an empty text.
inline bool env_switch_set(EnvSwitch *sw) { return env_switch_state(sw) & kEnvSwitchSet; }

// True when the variable is set to a non-empty text.
inline bool env_switch_nonempty(EnvSwitch *sw) { return env_switch_state(sw) & kEnvSwitchNonEmpty; }

// Unset or empty: fallback; a text beginning with '0': false; else true.
inline bool env_switch_flag(EnvSwitch *sw, bool fallback) {
  uint8_t state = env_switch_state(sw);
  if (!(state & kEnvSwitchNonEmpty)) return fallback;
  return !(state & kEnvSwitchZeroLed);
}

// A decimal number clamped to lo..hi; fallback when unset, empty or not a
// number. Ask one handle always with the same fallback and range.
inline int64_t env_switch_int(EnvSwitch *sw, int64_t fallback, int64_t lo, int64_t hi) {
  return env_switch_cached_number(sw, 10, fallback, lo, hi);
}

// The same for a number in C notation: decimal, 0x hexadecimal or 0-led octal.
inline int64_t env_switch_c_int(EnvSwitch *sw, int64_t fallback, int64_t lo, int64_t hi) {
  return env_switch_cached_number(sw, 0, fallback, lo, hi);
}

// A hexadecimal number (with or without "0x"); fallback when unset, empty or
// not a number. Ask one handle always with the same fallback.
inline uint64_t env_switch_hex(EnvSwitch *sw, uint64_t fallback) {
  return (uint64_t)env_switch_cached_number(sw, 16, (int64_t)fallback, 0, 0);
}

// A decimal fraction as strtod reads it; fallback when unset, empty or not a
// number. Ask one handle always with the same fallback.
inline double env_switch_real(EnvSwitch *sw, double fallback) {
  return std::bit_cast<double>(env_switch_cached_number(sw, -1, std::bit_cast<int64_t>(fallback), 0, 0));
}

// Makes every switch read the environment again at its next use (tests that
// change a variable call it after setenv or unsetenv).
void env_switch_reset(void);
