#include "host/env_switch.h"

#include <cstdlib>
#include <mutex>

static std::atomic<uint32_t> s_generation{1};
static std::mutex s_mutex;

// The stale parts of a switch are read again under the lock; the generation
// stores publish them.
static void RefreshText(EnvSwitch *sw, uint32_t now) {
  if (sw->generation.load(std::memory_order_relaxed) == now) return;
  sw->text.store(getenv(sw->name), std::memory_order_relaxed);
  sw->generation.store(now, std::memory_order_release);
}

static int64_t Number(EnvSwitch *sw, int base, int64_t fallback, int64_t lo, int64_t hi) {
  uint32_t now = s_generation.load(std::memory_order_acquire);
  if (sw->number_generation.load(std::memory_order_acquire) == now) return sw->number.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(s_mutex);
  if (sw->number_generation.load(std::memory_order_relaxed) == now) return sw->number.load(std::memory_order_relaxed);
  RefreshText(sw, now);
  const char *v = sw->text.load(std::memory_order_relaxed);
  int64_t n = fallback;
  if (v && *v) {
    char *end = nullptr;
    if (base == 10) {
      long long parsed = strtoll(v, &end, 10);
      if (end != v) n = parsed < lo ? lo : parsed > hi ? hi : parsed;
    } else {
      unsigned long long parsed = strtoull(v, &end, 16);
      if (end != v) n = (int64_t)parsed;
    }
  }
  sw->number.store(n, std::memory_order_relaxed);
  sw->number_generation.store(now, std::memory_order_release);
  return n;
}

const char *env_switch_text(EnvSwitch *sw) {
  uint32_t now = s_generation.load(std::memory_order_acquire);
  if (sw->generation.load(std::memory_order_acquire) != now) {
    std::lock_guard<std::mutex> lock(s_mutex);
    RefreshText(sw, now);
  }
  return sw->text.load(std::memory_order_relaxed);
}

bool env_switch_set(EnvSwitch *sw) { return env_switch_text(sw) != nullptr; }

bool env_switch_flag(EnvSwitch *sw, bool fallback) {
  const char *v = env_switch_text(sw);
  if (!v || !*v) return fallback;
  return *v != '0';
}

int64_t env_switch_int(EnvSwitch *sw, int64_t fallback, int64_t lo, int64_t hi) {
  return Number(sw, 10, fallback, lo, hi);
}

uint64_t env_switch_hex(EnvSwitch *sw, uint64_t fallback) { return (uint64_t)Number(sw, 16, (int64_t)fallback, 0, 0); }

void env_switch_reset(void) { s_generation.fetch_add(1, std::memory_order_acq_rel); }
