/*
 * Holds the slow path behind the inline accessors: the first read of a switch takes the lock,
 * calls getenv and publishes the text through the state byte, and a number is parsed when first
 * asked for. Switches read are linked into a list, which a reset walks to mark them stale.
 */
#include "host/env_switch.h"

#include <cstdlib>
#include <mutex>

// Guards every write to a switch and the list of switches read.
static std::mutex s_mutex;
static EnvSwitch *s_read;

// Reads the text when the state is stale; the state store publishes it.
static uint8_t Refresh(EnvSwitch *sw) {
  uint8_t state = sw->state.load(std::memory_order_relaxed);
  // Another thread may have filled the switch while this one waited for the lock.
  if (state) return state;
  const char *v = getenv(sw->name);
  sw->text.store(v, std::memory_order_relaxed);
  state = kEnvSwitchRead;
  if (v) state |= kEnvSwitchSet;
  if (v && *v) state |= kEnvSwitchNonEmpty;
  if (v && *v == '0') state |= kEnvSwitchZeroLed;
  sw->state.store(state, std::memory_order_release);
  // A switch stays linked across resets, so it must not be pushed twice.
  if (!sw->listed) {
    sw->listed = true;
    sw->next_read = s_read;
    s_read = sw;
  }
  return state;
}

static int64_t Parse(const char *v, int base, int64_t fallback, int64_t lo, int64_t hi) {
  if (!v || !*v) return fallback;
  char *end = nullptr;
  if (base == 16) {
    unsigned long long parsed = strtoull(v, &end, 16);
    return end != v ? (int64_t)parsed : fallback;
  }
  if (base < 0) {
    double parsed = strtod(v, &end);
    return end != v ? std::bit_cast<int64_t>(parsed) : fallback;
  }
  long long parsed = strtoll(v, &end, base);
  // Text after the digits is ignored: "12ab" reads as 12.
  if (end == v) return fallback;
  return parsed < lo ? lo : parsed > hi ? hi : parsed;
}

uint8_t env_switch_read_state(EnvSwitch *sw) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return Refresh(sw);
}

int64_t env_switch_read_number(EnvSwitch *sw, int base, int64_t fallback, int64_t lo, int64_t hi) {
  std::lock_guard<std::mutex> lock(s_mutex);
  uint8_t state = Refresh(sw);
  if (state & kEnvSwitchNumber) return sw->number.load(std::memory_order_relaxed);
  int64_t n = Parse(sw->text.load(std::memory_order_relaxed), base, fallback, lo, hi);
  sw->number.store(n, std::memory_order_relaxed);
  // The number is stored first, so an acquire load that sees the bit also sees the value.
  sw->state.store(state | kEnvSwitchNumber, std::memory_order_release);
  return n;
}

void env_switch_reset(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  for (EnvSwitch *sw = s_read; sw; sw = sw->next_read) sw->state.store(0, std::memory_order_release);
}
