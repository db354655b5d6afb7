/*
 * Delays and drops incoming datagrams on the receiving side, to imitate a slow or lossy link. A
 * caller offers a datagram to rnet_netsim_hold, which drops it, copies it into a free slot with a
 * due time, or refuses it, and later collects it through rnet_netsim_due. All state, including the
 * generator and the counters, lives in the RNetNetsim block made by rnet_netsim_create, and no
 * lock guards it. Due times and the banner interval use rnet_os_monotonic_ms, so a test clock
 * moves both.
 */
#include "netplay/rnet_netsim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_platform.h"

namespace {

constexpr uint32_t kLatencyCeilingMs = 2000;
constexpr uint32_t kLossCeilingPct = 90;
constexpr uint32_t kDefaultSeed = 1592594996u;
constexpr uint64_t kBannerEveryMs = 10000;

// Decimal setting; no digits, or a value above 32 bits, counts as 0.
uint32_t env_u32(const char *name) {
  const char *text = getenv(name);
  if (!text) return 0;
  uint64_t v = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (uint64_t)(*p - '0');
    // Checked after each digit, so v cannot grow far enough to wrap 64 bits. Reading stops at the
    // first non-digit: "120ms" counts as 120 and "-5" as 0.
    if (v > 0xFFFFFFFFu) return 0;
  }
  return p == text ? 0 : (uint32_t)v;
}

uint32_t step(RNetNetsim *sim) {
  // One xorshift32 step; state 1 becomes 270369. A state of 0 would stay 0 for good, so the seed
  // must not be 0.
  uint32_t x = sim->rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return sim->rng = x;
}

void banner(RNetNetsim *sim) {
  fprintf(stderr,
          "rnet: *** LINK SIMULATOR ENGAGED *** +%ums recv delay, +/-%ums jitter, %u%% loss (this side only; peer "
          "adds its own). held=%llu dropped=%llu overflow=%llu queue=%u/%u\n",
          sim->latency_ms, sim->jitter_ms, sim->loss_pct, (unsigned long long)sim->held,
          (unsigned long long)sim->dropped, (unsigned long long)sim->overflow, sim->queue_peak,
          (unsigned)RNET_NETSIM_SLOTS);
  fflush(stderr);
  sim->next_banner_ms = rnet_os_monotonic_ms() + kBannerEveryMs;
}

}  // namespace

RNetNetsim *rnet_netsim_create(void) {
  uint32_t latency = env_u32("RNET_SIM_LATENCY_MS");
  uint32_t loss = env_u32("RNET_SIM_LOSS_PCT");
  // Jitter is not asked here, so jitter without latency or loss does not switch the simulator on.
  if (latency == 0 && loss == 0) return nullptr;
  if (loss > kLossCeilingPct) {
    fprintf(stderr,
            "rnet: RNET_SIM_LOSS_PCT=%u clamped to 90 — above that the handshakes never complete and the run "
            "measures nothing\n",
            loss);
    fflush(stderr);
    loss = kLossCeilingPct;
  }
  if (latency > kLatencyCeilingMs) {
    fprintf(stderr,
            "rnet: RNET_SIM_LATENCY_MS=%u exceeds the %u ms ceiling — refusing to engage (a hold that long is "
            "indistinguishable from a hung link)\n",
            latency, kLatencyCeilingMs);
    fflush(stderr);
    return nullptr;
  }
  uint32_t jitter = env_u32("RNET_SIM_JITTER_MS");
  if (jitter > latency) {
    fprintf(stderr,
            "rnet: RNET_SIM_JITTER_MS=%u clamped to the %u ms latency (a wider spread would need negative delay)\n",
            jitter, latency);
    fflush(stderr);
    // Keeps the shortest delay at 0 or above. With loss alone the latency is 0, so jitter becomes
    // 0 too.
    jitter = latency;
  }
  uint32_t seed = env_u32("RNET_SIM_SEED");
  RNetNetsim *sim = (RNetNetsim *)calloc(1, sizeof(RNetNetsim));
  if (!sim) return nullptr;
  sim->latency_ms = latency;
  sim->jitter_ms = jitter;
  sim->loss_pct = loss;
  sim->rng = seed ? seed : kDefaultSeed;
  banner(sim);
  return sim;
}

void rnet_netsim_destroy(RNetNetsim *sim) {
  if (!sim) return;
  fprintf(stderr, "rnet: link simulator released — held=%llu dropped=%llu overflow=%llu peak queue=%u\n",
          (unsigned long long)sim->held, (unsigned long long)sim->dropped, (unsigned long long)sim->overflow,
          sim->queue_peak);
  fflush(stderr);
  free(sim);
}

void rnet_netsim_banner_if_due(RNetNetsim *sim) {
  if (sim && rnet_os_monotonic_ms() >= sim->next_banner_ms) banner(sim);
}

int rnet_netsim_hold(RNetNetsim *sim, const uint8_t *bytes, size_t len, const sockaddr_in *from) {
  if (!sim || !bytes || len < 1 || len > RNET_DATAGRAM_MAX) return RNET_NETSIM_REFUSED;
  // The remainder is 0 to 99, so a loss of 30 drops on 0 to 29. With loss at 0 no number is drawn,
  // which changes the sequence the jitter sees for the same seed.
  if (sim->loss_pct && step(sim) % 100 < sim->loss_pct) {
    sim->dropped++;
    return RNET_NETSIM_DROPPED;
  }
  int free_slot = -1;
  for (int i = 0; i < RNET_NETSIM_SLOTS; i++) {
    if (!sim->slots[i].in_use) {
      free_slot = i;
      break;
    }
  }
  if (free_slot < 0) {
    sim->overflow++;
    fprintf(stderr,
            "rnet: LINK SIMULATOR OVERFLOW — hold queue full at %u, delivering undelayed (total %llu). Timings in "
            "this run are NOT the configured ones.\n",
            (unsigned)RNET_NETSIM_SLOTS, (unsigned long long)sim->overflow);
    fflush(stderr);
    return RNET_NETSIM_REFUSED;
  }
  int64_t delay = sim->latency_ms;
  // Latency 100 and jitter 20 give a remainder of 0 to 40, less 20, so a delay of 80 to 120 ms.
  // Datagrams can therefore come out in another order than they arrived.
  if (sim->jitter_ms) delay += (int64_t)(step(sim) % (2 * sim->jitter_ms + 1)) - sim->jitter_ms;
  RNetNetsimSlot &slot = sim->slots[free_slot];
  memcpy(slot.bytes, bytes, len);
  slot.len = (uint32_t)len;
  slot.due_ms = rnet_os_monotonic_ms() + (uint64_t)delay;
  if (from)
    slot.from = *from;
  else
    memset(&slot.from, 0, sizeof(slot.from));
  slot.in_use = 1;
  sim->held++;
  sim->queue_len++;
  if (sim->queue_len > sim->queue_peak) sim->queue_peak = sim->queue_len;
  return RNET_NETSIM_HELD;
}

int rnet_netsim_due(RNetNetsim *sim, uint8_t *buf, size_t cap, sockaddr_in *from) {
  if (!sim) return 0;
  uint64_t now = rnet_os_monotonic_ms();
  int best = -1;
  for (int i = 0; i < RNET_NETSIM_SLOTS; i++) {
    const RNetNetsimSlot &slot = sim->slots[i];
    // The strict comparison lets the lower slot win when two due times are equal.
    if (slot.in_use && slot.due_ms <= now && (best < 0 || slot.due_ms < sim->slots[best].due_ms)) best = i;
  }
  if (best < 0) return 0;
  RNetNetsimSlot &slot = sim->slots[best];
  // The slot is given up before the size test, so a datagram too long for the buffer leaves the
  // queue instead of being picked again on the next call.
  slot.in_use = 0;
  sim->queue_len--;
  if (!buf || slot.len > cap) {
    fprintf(stderr, "rnet: link simulator dropping a %u-byte datagram into a %u-byte buffer — this is a caller bug, "
                    "not simulated loss\n",
            slot.len, (unsigned)cap);
    fflush(stderr);
    return 0;
  }
  memcpy(buf, slot.bytes, slot.len);
  if (from) *from = slot.from;
  return (int)slot.len;
}
