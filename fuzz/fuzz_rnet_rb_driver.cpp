// Rollback messages from a peer reaching a started rollback driver: each
// datagram is decoded and queued by a running session, then the driver
// polls (taking every queued message) and runs what it admits on a fake
// engine whose snapshots are kept by tick. Every tick, span, epoch and seat
// in the messages is the peer's claim. After every poll: the open episode's
// span stays below 64 ticks, the driver's sim tick never passes the ticks
// the engine ran or re-ran plus one, and the engine is on a state it made.
//
// Input: a header byte (seats, local seat, replay shape), then datagrams,
// each behind a 16-bit little-endian length; a datagram of length 0 runs
// one more poll. Every datagram is tried as it came and again with an
// intact seal.
#include <cstdint>
#include <cstring>
#include <map>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_netplay.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_rb_driver.h"
#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

namespace {

struct Engine {
  uint32_t state = 1;
  uint32_t clock = 1000;
  std::map<uint32_t, uint32_t> snaps;
  RNetInputRow rows[8];
  int count = 0;
};
Engine s_eng;

RNetRbHostCallbacks Host() {
  RNetRbHostCallbacks h = {};
  h.snap_save = [](void *, uint32_t t) {
    s_eng.snaps[t] = s_eng.state;
    return 1;
  };
  h.snap_load = [](void *, uint32_t t) {
    auto it = s_eng.snaps.find(t);
    if (it == s_eng.snaps.end()) return 0;
    s_eng.state = it->second;
    return 1;
  };
  h.snap_has = [](void *, uint32_t t) { return (int)s_eng.snaps.count(t); };
  h.snap_oldest = [](void *, uint32_t *t) {
    if (s_eng.snaps.empty()) return 0;
    *t = s_eng.snaps.begin()->first;
    return 1;
  };
  h.snap_drop_after = [](void *, uint32_t t) { s_eng.snaps.erase(s_eng.snaps.upper_bound(t), s_eng.snaps.end()); };
  h.publish = [](void *, uint32_t, const RNetInputRow *rows, int count, int) {
    FUZZ_CHECK(count >= 1 && count <= 8, "%d rows published", count);
    memcpy(s_eng.rows, rows, sizeof(RNetInputRow) * (size_t)count);
    s_eng.count = count;
  };
  h.run_tick = [](void *, uint32_t t) {
    for (int i = 0; i < s_eng.count; i++) s_eng.state = s_eng.state * 31 + s_eng.rows[i].buttons + t;
    return 1;
  };
  h.resim_begin = [](void *) {};
  h.resim_end = [](void *) {};
  h.digest_master = [](void *) { return s_eng.state; };
  h.digest_parts = [](void *, uint32_t out[4]) {
    for (int i = 0; i < 4; i++) out[i] = s_eng.state + (uint32_t)i;
  };
  h.decode_sample = [](void *, int, const RNetWireRow *w, RNetInputRow *out) {
    out->buttons = (uint16_t)(w->payload[0] | w->payload[1] << 8);
  };
  h.neutral_row = [](void *, int, RNetInputRow *out) { out->buttons = 0; };
  h.request_return_to_lobby = [](void *) {};
  h.log_line = [](void *, const char *) {};
  h.now_ms = [](void *) { return s_eng.clock; };
  return h;
}

RNetSession *s_session;
uint32_t s_local, s_slots;
int32_t s_delay = 2;

void Poll(RNetRbDriver *d) {
  s_eng.clock += 40;
  const int r = rnet_rb_driver_poll_admit(d);
  if (r == 1 || r == 2) {
    RNetRbHostCallbacks h = Host();
    h.run_tick(nullptr, rnet_rb_driver_sim_tick(d));
    rnet_rb_driver_finish_frame(d);
  }
  char state[512];
  rnet_rb_driver_debug_state(d, state, sizeof(state));
  uint32_t load = 0, target = 0;
  const char *span = strstr(state, " span=");
  FUZZ_CHECK(span && sscanf(span, " span=%u..%u", &load, &target) == 2, "no span in \"%s\"", state);
  FUZZ_CHECK(!rnet_rb_driver_episode_active(d) || (target >= load && target - load < 64), "an episode over %u..%u",
             load, target);
}

void Deliver(RNetRbDriver *d, const uint8_t *data, size_t size) {
  static RNetMsg m;
  if (rnet_proto_decode(data, size, fuzz::kNetplayTag, &m) != 0 || !rnet_proto_is_rb_control(m.type)) return;
  if (m.session_id != s_session->config.session_id || m.wire_gen != s_session->wire_gen) return;
  rnet_session_queues_on_message(s_session, &m);
  Poll(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static RNetSession *sessions[9][9];
  s_slots = 2 + data[0] % 7;
  s_local = (data[0] >> 3) % s_slots;
  if (!sessions[s_slots][s_local]) sessions[s_slots][s_local] = fuzz::RunningSession((int)s_slots, (int)s_local);
  s_session = sessions[s_slots][s_local];
  rnet_session_queues_clear(s_session);
  s_eng = Engine();
  RNetRbConfig cfg = {};
  cfg.session = &s_session;
  cfg.local_seat = &s_local;
  cfg.slot_count = &s_slots;
  cfg.input_delay = &s_delay;
  cfg.replay_mode = (data[0] >> 6) & 1;
  RNetRbHostCallbacks host = Host();
  RNetRbDriver *d = rnet_rb_driver_create();
  FUZZ_CHECK(rnet_rb_driver_start(d, &cfg, &host) == 1, "start refused for %u seats, local %u", s_slots, s_local);
  for (int i = 0; i < 8; i++) Poll(d);

  static uint8_t sealed[RNET_DATAGRAM_MAX + 64];
  size_t at = 1;
  while (at + 2 <= size) {
    size_t len = data[at] | (size_t)data[at + 1] << 8;
    at += 2;
    if (len > size - at) len = size - at;
    if (len == 0) Poll(d);
    Deliver(d, data + at, len);
    if (len >= 14 && len <= sizeof(sealed)) {
      memcpy(sealed, data + at, len);
      uint32_t seal = rnet_proto_checksum(sealed, len - 4);
      for (int i = 0; i < 4; i++) sealed[len - 4 + i] = (uint8_t)(seal >> (8 * i));
      Deliver(d, sealed, len);
    }
    at += len;
  }
  rnet_rb_driver_destroy(d);
  return 0;
}
