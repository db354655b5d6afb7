// Peer seal rows and episode messages reaching the rollback core the way
// the rollback driver takes them: each datagram is decoded, queued by a
// running session and taken back; RB_SYNC opens, extends, commits and
// aborts episodes, RB_SEAL_ROWS go to rnet_rb_apply_peer_seal_rows,
// RB_RESOLVED raises the watermark. After every message: the span stays
// within 64 ticks, every sealed row carries its own tick, a real row is
// never turned into a prediction, chunks stay inside the span, and the
// watermark only falls through a NACK.
//
// Input: a header byte (seats, local seat, which host rows are real), then
// datagrams, each behind a 16-bit little-endian length. Every datagram is
// tried as it came and again with an intact seal.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_netplay.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_rollback.h"
#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

namespace {

RNetSession *Session() {
  static RNetSession *s = fuzz::RunningSession(8, 0);
  return s;
}

// The host's rows: real, predicted or missing by a pattern of the header.
uint8_t s_pattern;
bool HostRow(void *, int seat, uint32_t tick, RNetInputRow *out) {
  const uint32_t h = (tick * 2654435761u) ^ ((uint32_t)seat * 40503u) ^ s_pattern;
  if ((h & 7) == 0) return false;
  out->buttons = (uint16_t)h;
  out->present = (h & 8) ? 1 : 0;
  out->invented = (h & 16) ? 1 : 0;
  return true;
}

// What each sealed row was when first sealed: real rows must stay real.
struct Shadow {
  uint8_t real[RNET_RB_SEATS][RNET_RB_SEAL_CAPACITY_MAX];
};

void Check(RNetRollback *rb, const Shadow &shadow) {
  const uint32_t span = rnet_rb_get_seal_span(rb), base = rnet_rb_get_seal_base_tick(rb);
  if (!rnet_rb_inputs_sealed(rb)) {
    FUZZ_CHECK(span == 0, "an unsealed core with a span of %u", span);
    return;
  }
  FUZZ_CHECK(span >= 1 && span <= RNET_RB_SEAL_CAPACITY_MAX, "a span of %u", span);
  FUZZ_CHECK(base + (span - 1) >= base, "the span %u..+%u wraps", base, span);
  FUZZ_CHECK(rnet_rb_get_target_tick(rb) == base + span - 1, "target %u for span %u..+%u",
             rnet_rb_get_target_tick(rb), base, span);
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
    for (uint32_t i = 0; i < span; i++) {
      RNetInputRow row;
      rnet_rb_get_sealed_frame(rb, seat, base + i, &row);
      FUZZ_CHECK(row.tick == base + i, "seat %d row %u holds tick %u", seat, i, row.tick);
      FUZZ_CHECK(!shadow.real[seat][i] || (row.present && !row.invented), "seat %d row %u: a real row was replaced",
                 seat, i);
    }
    RNetInputRow out[RNET_SEAL_ROWS_MAX];
    int count = -1;
    const uint32_t first = (uint32_t)seat * 9;
    FUZZ_CHECK(rnet_rb_export_seal_rows_chunk(rb, seat, first, RNET_SEAL_ROWS_MAX, out, &count), "export refused");
    const uint32_t room = first < span ? span - first : 0;
    FUZZ_CHECK(count >= 0 && (uint32_t)count <= room && count <= RNET_SEAL_ROWS_MAX, "a chunk of %d rows", count);
  }
}

void Record(RNetRollback *rb, Shadow *shadow) {
  memset(shadow, 0, sizeof(*shadow));
  const uint32_t span = rnet_rb_get_seal_span(rb), base = rnet_rb_get_seal_base_tick(rb);
  for (int seat = 0; seat < RNET_RB_SEATS; seat++)
    for (uint32_t i = 0; i < span; i++) {
      RNetInputRow row;
      shadow->real[seat][i] = rnet_rb_get_sealed_frame(rb, seat, base + i, &row) && !row.invented;
    }
}

// One rollback message, as the driver would act on it.
void Act(RNetSession *s, RNetRollback *rb, Shadow *shadow) {
  uint32_t epoch, mismatch, load, target, first;
  uint8_t seat, kind, flags;
  while (rnet_session_take_rb_sync(s, &epoch, &mismatch, &load, &target, &seat, &kind, &flags)) {
    const uint32_t before = rnet_rb_resolved_through(rb);
    if (kind == 1 && (flags & 2)) {
      rnet_rb_extend_target(rb, target);
    } else if (kind == 1 && !rnet_rb_is_active(rb)) {
      RNetRbEpisode e = {epoch, mismatch, load, target, seat, 0, 1, (uint8_t)(flags & 1), 0};
      rnet_rb_begin_episode(rb, &e);
      rnet_rb_seal_inputs(rb, load, target);
      if (!rnet_rb_inputs_sealed(rb)) rnet_rb_session_reset(rb);
    } else if (kind == 0) {
      rnet_rb_demote_resolved_through(rb, target);
    } else if (kind == 2) {
      rnet_rb_session_reset(rb);
    } else if (kind == 3) {
      rnet_rb_set_phase(rb, 4);
      if (!rnet_rb_enter_tip_hold(rb)) rnet_rb_on_post_match(rb);
    } else if (kind <= 7) {
      rnet_rb_set_phase(rb, kind);
    }
    FUZZ_CHECK(kind == 0 || rnet_rb_resolved_through(rb) >= before, "the watermark fell without a NACK");
    Record(rb, shadow);
    Check(rb, *shadow);
  }
  RNetInputRow rows[RNET_SEAL_ROWS_MAX];
  int count = 0;
  memset(rows, 0, sizeof(rows));
  while (rnet_session_take_rb_seal_rows(s, &epoch, &load, &target, &seat, &first, rows, &count)) {
    FUZZ_CHECK(count >= 0 && count <= RNET_SEAL_ROWS_MAX, "%d rows taken", count);
    const uint32_t span = rnet_rb_get_seal_span(rb);
    if (rnet_rb_apply_peer_seal_rows(rb, epoch, load, target, seat, first, rows, count)) {
      // Rows added by an extension were sealed just now.
      for (uint32_t i = span; i < rnet_rb_get_seal_span(rb); i++)
        for (int k = 0; k < RNET_RB_SEATS; k++) {
          RNetInputRow row;
          shadow->real[k][i] = rnet_rb_get_sealed_frame(rb, k, load + i, &row) && !row.invented;
        }
    }
    Check(rb, *shadow);
    memset(rows, 0, sizeof(rows));
  }
  uint32_t tick;
  while (rnet_session_take_rb_resolved(s, &tick)) {
    const uint32_t before = rnet_rb_resolved_through(rb);
    rnet_rb_set_peer_convergence(rb, tick);
    FUZZ_CHECK(rnet_rb_resolved_through(rb) >= before && rnet_rb_resolved_through(rb) >= tick,
               "convergence to %u left %u", tick, rnet_rb_resolved_through(rb));
  }
  while (rnet_session_take_rb_baseline(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
  }
  while (rnet_session_take_rb_post(s, nullptr, nullptr, nullptr, nullptr, nullptr)) {
  }
  while (rnet_session_take_rb_frame_commit(s, nullptr, nullptr)) {
  }
}

void Deliver(RNetSession *s, RNetRollback *rb, Shadow *shadow, const uint8_t *data, size_t size) {
  static RNetMsg m;
  if (rnet_proto_decode(data, size, fuzz::kNetplayTag, &m) != 0 || !rnet_proto_is_rb_control(m.type)) return;
  if (m.session_id != s->config.session_id || m.wire_gen != s->wire_gen) return;
  rnet_session_queues_on_message(s, &m);
  Act(s, rb, shadow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  RNetRbCoreConfig c = {};
  c.slot_count = 2 + data[0] % 7;
  c.local_seat = (data[0] >> 3) % (c.slot_count + 1);
  c.tip_runway = 12;
  s_pattern = data[0];
  RNetRbCoreHost h = {};
  h.vt_load_state = [](void *, uint32_t) { return 1; };
  h.vt_advance_sim = [](void *, uint32_t) { return 1; };
  h.vt_get_input_row = HostRow;
  RNetRollback *rb = rnet_rb_create(&c, &h);
  FUZZ_CHECK(rb != nullptr, "no core for %u seats, local %u", c.slot_count, c.local_seat);
  static Shadow shadow;
  memset(&shadow, 0, sizeof(shadow));
  RNetSession *s = Session();
  rnet_session_queues_clear(s);

  static uint8_t sealed[RNET_DATAGRAM_MAX + 64];
  size_t at = 1;
  while (at + 2 <= size) {
    size_t len = data[at] | (size_t)data[at + 1] << 8;
    at += 2;
    if (len > size - at) len = size - at;
    Deliver(s, rb, &shadow, data + at, len);
    if (len >= 14 && len <= sizeof(sealed)) {
      memcpy(sealed, data + at, len);
      uint32_t seal = rnet_proto_checksum(sealed, len - 4);
      for (int i = 0; i < 4; i++) sealed[len - 4 + i] = (uint8_t)(seal >> (8 * i));
      Deliver(s, rb, &shadow, sealed, len);
    }
    at += len;
  }
  rnet_rb_destroy(rb);
  return 0;
}
