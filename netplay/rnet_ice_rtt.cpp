/*
 * Measures the round-trip time to a peer over an ICE agent. The offering side sends a 'P' message
 * carrying its own clock, the peer returns that number in a 'Q' with the time it held the message,
 * and the smallest corrected difference is kept. All of this advances only in rnet_ice_rtt_pump,
 * which the owner must call repeatedly while passing the peer's signals in through
 * rnet_ice_rtt_push_signal.
 */
#include "netplay/rnet_ice_rtt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_platform.h"

namespace {

constexpr char kMagic[] = "RNETIR2";
constexpr uint64_t kRelayAfterMs = 3500;
constexpr uint64_t kStampEveryMs = 250;
// Also keeps a sample well inside the int32_t of best_ms.
constexpr uint64_t kOldestSampleMs = 59999;

void s_send(RNetIceRtt *r, char kind, uint64_t number, uint32_t wait) {
  char text[64];
  // For example "RNETIR2Q12000 15". The longest text is 7 + 1 + 20 + 1 + 10 = 39 characters, which
  // fits the receive buffer in the pump.
  int n = snprintf(text, sizeof(text), "%s%c%llu %u", kMagic, kind, (unsigned long long)number, wait);
  if (n >= 1 && n <= 47) rnet_ice_agent_send(r->agent, (const uint8_t *)text, (size_t)n);
}

}  // namespace

int rnet_ice_rtt_parse(const uint8_t *data, size_t len, char *kind, uint64_t *number, uint32_t *wait) {
  if (!data || len <= 7 || memcmp(data, kMagic, 7) != 0) return -1;
  size_t at = 7;
  *kind = (char)data[at++];
  uint64_t n = 0;
  while (at < len && data[at] >= '0' && data[at] <= '9') {
    n = n * 10 + (uint64_t)(data[at] - '0');
    at++;
  }
  uint64_t w = 0;
  if (at < len && data[at] == ' ') {
    at++;
    // Stopping at the 32-bit limit keeps w from overflowing: at worst 4294967294 takes one more
    // digit, giving 42949672949, which is clamped below.
    while (at < len && data[at] >= '0' && data[at] <= '9' && w < 0xFFFFFFFFull) {
      w = w * 10 + (uint64_t)(data[at] - '0');
      at++;
    }
  }
  *number = n;
  *wait = w > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)w;
  return 0;
}

int rnet_ice_rtt_open(RNetIceRtt **out, const RNetIceConfig *config, RNetIceEmitFn emit, void *user) {
  if (!out) return -1;
  *out = nullptr;
  // Zeroed memory leaves next_stamp_ms at 0, so the first connected pump of a prober sends at
  // once.
  RNetIceRtt *r = (RNetIceRtt *)calloc(1, sizeof(RNetIceRtt));
  if (!r) return -1;
  r->emit = emit;
  r->user = user;
  r->prober = config && config->offerer ? 1 : 0;
  r->best_ms = -1;
  snprintf(r->path, sizeof(r->path), "pending");
  r->agent = rnet_ice_agent_create(config, emit, user);
  if (!r->agent || rnet_ice_agent_start_gathering(r->agent) != 0) {
    rnet_ice_agent_destroy(r->agent);
    free(r);
    return -1;
  }
  r->start_ms = rnet_os_monotonic_ms();
  *out = r;
  return 0;
}

void rnet_ice_rtt_close(RNetIceRtt **rtt) {
  if (!rtt || !*rtt) return;
  rnet_ice_agent_destroy((*rtt)->agent);
  free(*rtt);
  *rtt = nullptr;
}

void rnet_ice_rtt_push_signal(RNetIceRtt *rtt, const RNetIceSignal *signal) {
  if (rtt && rtt->agent) rnet_ice_agent_push_signal(rtt->agent, signal);
}

void rnet_ice_rtt_pump(RNetIceRtt *r) {
  if (!r || !r->agent) return;
  rnet_ice_agent_poll(r->agent);
  int state = rnet_ice_agent_state(r->agent);
  uint64_t now = rnet_os_monotonic_ms();
  if (!r->relay_restart_done && rnet_ice_agent_has_turn(r->agent) && !rnet_ice_agent_is_force_relay(r->agent) &&
      state <= RNET_ICE_CONNECTING && now - r->start_ms >= kRelayAfterMs) {
    // Set before the attempt, so a refused restart is not tried again.
    r->relay_restart_done = 1;
    if (rnet_ice_agent_restart_force_relay(r->agent) == 0) {
      r->start_ms = now;
      r->best_ms = -1;
      r->samples = 0;
      snprintf(r->path, sizeof(r->path), "pending");
    }
    rnet_ice_agent_poll(r->agent);
    state = rnet_ice_agent_state(r->agent);
  }
  if (state == RNET_ICE_CONNECTED || state == RNET_ICE_COMPLETED) {
    rnet_ice_agent_selected_info(r->agent, r->path, sizeof(r->path), nullptr, 0, nullptr, 0);
    uint8_t buf[64];
    size_t len = 0;
    uint64_t arrived = 0;
    while (rnet_ice_agent_recv_at(r->agent, buf, 63, &len, &arrived) == 0) {
      char kind = 0;
      uint64_t number = 0;
      uint32_t wait = 0;
      if (rnet_ice_rtt_parse(buf, len, &kind, &number, &wait) != 0) continue;
      if (kind == 'P') {
        // The wait is the time the message sat queued: arrival at 5000 and a pump at 5012 give 12.
        s_send(r, 'Q', number, now > arrived ? (uint32_t)(now - arrived) : 0);
      } else if (kind == 'Q' && arrived >= number && arrived - number <= kOldestSampleMs) {
        // Both times come from this side's clock, so the clocks need not agree. Sent at 1000, back
        // at 1060 with a wait of 12 gives 48.
        int64_t sample = (int64_t)(arrived - number) - (int64_t)wait;
        if (sample < 0) sample = 0;
        if (r->best_ms < 0 || sample < r->best_ms) r->best_ms = (int32_t)sample;
        r->samples++;
      }
    }
    if (r->prober && now >= r->next_stamp_ms) {
      // Reads the clock afresh, so time spent draining the queue is not counted as travel.
      s_send(r, 'P', rnet_os_monotonic_ms(), 0);
      r->next_stamp_ms = now + kStampEveryMs;
    }
  } else if (state == RNET_ICE_FAILED) {
    snprintf(r->path, sizeof(r->path), "fail");
  }
}

int rnet_ice_rtt_state(const RNetIceRtt *r) { return r && r->agent ? rnet_ice_agent_state(r->agent) : 0; }

int rnet_ice_rtt_ms(const RNetIceRtt *r) { return r ? r->best_ms : -1; }

uint32_t rnet_ice_rtt_samples(const RNetIceRtt *r) { return r ? r->samples : 0; }

void rnet_ice_rtt_selected_path(const RNetIceRtt *r, char *text, size_t cap) {
  if (!text || cap == 0) return;
  snprintf(text, cap, "%s", !r ? "none" : (r->path[0] ? r->path : "pending"));
}
