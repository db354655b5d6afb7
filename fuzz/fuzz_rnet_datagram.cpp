// Peer datagrams. The decoder keeps every count within its table (21 input
// rows of at most 32 bytes, an ack list of 3 to 8, chunks of 1..1120 bytes,
// 24 seal rows, terminated texts); an accepted datagram encoded again from
// its record decodes to the same record; a broken seal is refused. Accepted
// datagrams then reach a running session's handlers for received inputs,
// confirmations, state transfers and probes, rollback queues, mod sets and
// the profile agreement, whose queues and finished blocks are drained now
// and then.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_netplay.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

namespace {

constexpr uint32_t kTag = fuzz::kNetplayTag;

// A 4-seat session in seat 1, running, with a profile agreement under way.
RNetSession *Session() {
  static RNetSession *s = [] {
    RNetSession *session = fuzz::RunningSession(4, 1);
    RNetProfile p = {1, 2, 3, 4};
    rnet_session_profiles_begin(session, 0x5eed, &p);
    return session;
  }();
  return s;
}

// The record as encoding can express it: texts up to their first NUL, and
// flags as 0 or 1.
void Normalize(RNetMsg *m) {
  if (m->type == RNET_MSG_MODSET || m->type == RNET_MSG_MODSET_ACK) {
    char *text = m->type == RNET_MSG_MODSET ? m->modset_text : m->modset_ack_text;
    size_t cap = m->type == RNET_MSG_MODSET ? sizeof(m->modset_text) : sizeof(m->modset_ack_text);
    size_t n = strlen(text);
    memset(text + n, 0, cap - n);
    m->text_len = (uint16_t)n;
  }
  m->probe_have = m->probe_have ? 1 : 0;
  m->post_flag = m->post_flag ? 1 : 0;
}

int Reencode(const RNetMsg &m, uint8_t *b, size_t c) {
  const uint32_t t = kTag, id = m.session_id;
  int n = -1;
  switch (m.type) {
    case RNET_MSG_HELLO:
      n = rnet_proto_encode_hello(b, c, t, id, m.slot, m.slot_count, m.delay);
      if (n > 0) b[13] = m.wire_version;  // the encoder always writes version 2
      break;
    case RNET_MSG_READY: n = rnet_proto_encode_ready(b, c, t, id, m.slot); break;
    case RNET_MSG_START: n = rnet_proto_encode_start(b, c, t, id, m.start_tick); break;
    case RNET_MSG_INPUT:
      n = m.ack_count ? rnet_proto_encode_input_acks(b, c, t, id, m.slot, m.wire_gen, m.ack_tick, m.rows,
                                                     (int)m.row_count, m.acks, m.ack_count)
                      : rnet_proto_encode_input(b, c, t, id, m.slot, m.wire_gen, m.ack_tick, m.rows, (int)m.row_count);
      break;
    case RNET_MSG_DELAY_SYNC: n = rnet_proto_encode_delay_sync(b, c, t, id, m.sync_delay, m.sync_first_tick); break;
    case RNET_MSG_INPUT_CONFIRM:
      n = rnet_proto_encode_input_confirm(b, c, t, id, m.slot, m.wire_gen, m.confirm_tick, m.confirm_hash);
      break;
    case RNET_MSG_BYE:
      n = m.bye_failed ? rnet_proto_encode_bye_failed(b, c, t, id, m.slot) : rnet_proto_encode_bye(b, c, t, id, m.slot);
      break;
    case RNET_MSG_STATE_BEGIN:
      n = rnet_proto_encode_state_begin(b, c, t, id, m.slot, m.state_op, m.state_target, m.xfer_id, m.xfer_size,
                                        m.xfer_checksum);
      break;
    case RNET_MSG_STATE_CHUNK:
      n = rnet_proto_encode_state_chunk(b, c, t, id, m.slot, m.xfer_id, m.chunk_offset, m.chunk, m.chunk_len);
      break;
    case RNET_MSG_STATE_ACK: n = rnet_proto_encode_state_ack(b, c, t, id, m.slot, m.xfer_id, m.acked_bytes); break;
    case RNET_MSG_STATE_PROBE:
      n = rnet_proto_encode_state_probe_ex(b, c, t, id, m.slot, m.state_op, m.state_target, m.xfer_size,
                                           m.xfer_checksum, m.probe_replied);
      break;
    case RNET_MSG_PROBE_REPLY:
      n = rnet_proto_encode_state_probe_reply(b, c, t, id, m.slot, m.state_op, m.state_target, m.probe_have,
                                              m.xfer_size, m.xfer_checksum);
      break;
    case RNET_MSG_SIO_MULTI_XFER:
      n = rnet_proto_encode_sio_multi_xfer(b, c, t, id, m.slot, m.sio_code, m.sio_word, m.sio_half0, m.sio_half1);
      break;
    case RNET_MSG_PROBE_DONE:
      n = rnet_proto_encode_state_probe_done(b, c, t, id, m.slot, m.state_op, m.state_target, m.xfer_size,
                                             m.xfer_checksum);
      break;
    case RNET_MSG_RB_SYNC:
      n = rnet_proto_encode_rb_sync(b, c, t, id, m.slot, m.rb_word[0], m.rb_word[1], m.rb_word[2], m.rb_word[3],
                                    m.rb_seat, m.rb_kind, m.rb_flags);
      break;
    case RNET_MSG_RB_SEAL_ROWS:
      n = rnet_proto_encode_rb_seal_rows(b, c, t, id, m.slot, m.rb_word[0], m.rb_word[1], m.rb_word[3], m.seal_seat,
                                         m.seal_first, m.seal_rows, m.seal_count);
      break;
    case RNET_MSG_RB_BASELINE:
      n = rnet_proto_encode_rb_baseline(b, c, t, id, m.slot, m.rb_word[0], m.rb_word[2], m.rb_digest[0],
                                        m.rb_digest[1], m.rb_digest[2], m.baseline_digest4);
      break;
    case RNET_MSG_RB_POST:
      n = rnet_proto_encode_rb_post(b, c, t, id, m.slot, m.rb_word[0], m.rb_word[3], m.rb_digest[0], m.post_spare,
                                    m.post_flag);
      break;
    case RNET_MSG_RB_FRAME_COMMIT:
      n = rnet_proto_encode_rb_frame_commit(b, c, t, id, m.slot, m.commit_tick, m.commit_hash);
      break;
    case RNET_MSG_RB_RESOLVED: n = rnet_proto_encode_rb_resolved(b, c, t, id, m.slot, m.resolved_tick); break;
    case RNET_MSG_MODSET: n = rnet_proto_encode_modset(b, c, t, id, m.slot, m.modset_text); break;
    case RNET_MSG_MODSET_ACK:
      n = rnet_proto_encode_modset_ack(b, c, t, id, m.slot, m.modset_ack_status, m.modset_ack_text);
      break;
  }
  if (m.type == RNET_MSG_HELLO && n > 0) {
    uint32_t h = rnet_proto_checksum(b, (size_t)n - 4);
    memcpy(b + n - 4, &h, 4);
  }
  if (n > 0 && rnet_proto_is_rb_control(m.type)) n = rnet_proto_tag_rb_epoch(b, (size_t)n, c, m.wire_gen);
  return n;
}

void CheckBounds(const RNetMsg &m) {
  if (m.type == RNET_MSG_INPUT) {
    FUZZ_CHECK(m.row_count >= 1 && m.row_count <= RNET_INPUT_ROWS_MAX, "%u input rows", m.row_count);
    for (uint32_t i = 0; i < m.row_count; i++)
      FUZZ_CHECK(m.rows[i].len <= RNET_PAYLOAD_MAX, "row of %u bytes", m.rows[i].len);
    FUZZ_CHECK(m.ack_count == 0 || (m.ack_count >= RNET_ACKS_MIN && m.ack_count <= RNET_ACKS_MAX), "%u acks",
               m.ack_count);
  }
  FUZZ_CHECK(m.chunk_len <= RNET_CHUNK_MAX, "chunk of %u bytes", m.chunk_len);
  FUZZ_CHECK(m.type != RNET_MSG_STATE_CHUNK || m.chunk_len >= 1, "empty chunk");
  FUZZ_CHECK(m.seal_count <= RNET_SEAL_ROWS_MAX, "%u seal rows", m.seal_count);
  FUZZ_CHECK(memchr(m.modset_text, 0, sizeof(m.modset_text)) != nullptr, "unterminated mod-set text");
  FUZZ_CHECK(memchr(m.modset_ack_text, 0, sizeof(m.modset_ack_text)) != nullptr, "unterminated answer text");
}

// What the session's receive pass does with an accepted datagram, for the
// handlers this target can reach.
void Deliver(RNetSession *s, const RNetMsg &m) {
  if (m.session_id != s->config.session_id) return;
  if (rnet_proto_is_rb_control(m.type) && m.wire_gen != s->wire_gen) return;
  switch (m.type) {
    case RNET_MSG_INPUT: rnet_session_input_on_input(s, &m); break;
    case RNET_MSG_INPUT_CONFIRM: rnet_session_input_on_confirm(s, &m); break;
    case RNET_MSG_SIO_MULTI_XFER:
    case RNET_MSG_RB_SYNC:
    case RNET_MSG_RB_SEAL_ROWS:
    case RNET_MSG_RB_BASELINE:
    case RNET_MSG_RB_POST:
    case RNET_MSG_RB_FRAME_COMMIT:
    case RNET_MSG_RB_RESOLVED:
    case RNET_MSG_MODSET:
    case RNET_MSG_MODSET_ACK: rnet_session_queues_on_message(s, &m); break;
    case RNET_MSG_STATE_BEGIN:
    case RNET_MSG_STATE_CHUNK:
    case RNET_MSG_STATE_ACK:
    case RNET_MSG_STATE_PROBE:
    case RNET_MSG_PROBE_REPLY:
    case RNET_MSG_PROBE_DONE: rnet_session_state_on_message(s, &m); break;
    default: break;
  }
}

void Drain(RNetSession *s) {
  RNetInputRow rows[RNET_SEAL_ROWS_MAX];
  int count = 0;
  while (rnet_session_take_rb_seal_rows(s, nullptr, nullptr, nullptr, nullptr, nullptr, rows, &count))
    FUZZ_CHECK(count >= 0 && count <= RNET_SEAL_ROWS_MAX, "%d seal rows taken", count);
  while (rnet_session_take_rb_sync(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
  }
  while (rnet_session_take_rb_frame_commit(s, nullptr, nullptr)) {
  }
  char text[RNET_MODSET_TEXT_MAX];
  rnet_session_take_modset(s, text, sizeof(text));
  uint8_t status;
  while (rnet_session_take_modset_ack(s, &status, text, 40)) {
  }
  FUZZ_CHECK(s->q_sync.count <= RNET_RB_QUEUE_CAP && s->q_commit.count <= RNET_COMMIT_QUEUE_CAP, "queue overrun");
  for (const RNetStateIncoming &in : s->state.in)
    FUZZ_CHECK(!in.active || (in.data && in.contiguous <= in.size && in.size <= RNET_STATE_MAX_BYTES),
               "incoming block out of bounds");
  const uint8_t *block = nullptr;
  uint32_t size = 0;
  while (rnet_session_state_take_ready(s, nullptr, nullptr, &block, &size)) {
    FUZZ_CHECK(block && size >= 1 && size <= RNET_STATE_MAX_BYTES, "a finished block of %u bytes", size);
    rnet_session_state_finish(s, 0);
  }
  if (rnet_session_state_probe_pending(s, nullptr, nullptr, nullptr, nullptr)) rnet_session_state_probe_reply(s, 0);
}

// Every property for one datagram.
void Check(const uint8_t *data, size_t size) {
  static RNetMsg m, again;
  if (rnet_proto_decode(data, size, kTag, &m) != 0) return;
  CheckBounds(m);

  static uint8_t broken[4096];
  if (size <= sizeof(broken)) {
    memcpy(broken, data, size);
    broken[size - 1] ^= 0x80;
    FUZZ_CHECK(rnet_proto_decode(broken, size, kTag, &again) != 0, "a broken seal was accepted");
  }

  static RNetMsg normal;
  memcpy(&normal, &m, sizeof(normal));
  Normalize(&normal);
  uint8_t buf[RNET_DATAGRAM_MAX + 64];
  int n = Reencode(normal, buf, sizeof(buf));
  FUZZ_CHECK(n > 0, "type %u did not encode again", normal.type);
  FUZZ_CHECK(rnet_proto_decode(buf, (size_t)n, kTag, &again) == 0, "type %u: its encoding was refused", normal.type);
  FUZZ_CHECK(memcmp(&normal, &again, sizeof(RNetMsg)) == 0, "type %u decoded differently after encoding", normal.type);

  static unsigned s_count;
  RNetSession *s = Session();
  Deliver(s, m);
  if (++s_count % 16 == 0) Drain(s);
  if (s_count % 1024 == 0) rnet_session_hard_resync(s);
}


// The input as it came, and again with an intact seal so that mutations
// reach the bodies behind it.
// A keyed match's tag: the bytes with their own tag pass the check, the
// same bytes with any one bit of the tag or the body flipped, or under
// another key, do not; the input as it came never passes by chance.
void CheckTag(const uint8_t *data, size_t size) {
  static const uint8_t kKey[RNET_MATCH_KEY_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const uint8_t kOther[RNET_MATCH_KEY_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
  static uint8_t tagged[RNET_DATAGRAM_MAX + RNET_AUTH_TAG_BYTES];
  if (size > RNET_DATAGRAM_MAX) return;
  if (rnet_proto_auth_check(kKey, data, size)) abort();
  memcpy(tagged, data, size);
  rnet_proto_auth_tag(kKey, data, size, tagged + size);
  const size_t n = size + RNET_AUTH_TAG_BYTES;
  if (size >= 14 && !rnet_proto_auth_check(kKey, tagged, n)) abort();
  if (rnet_proto_auth_check(kOther, tagged, n)) abort();
  const size_t bit = size ? (size_t)data[0] * 8 % (n * 8) : 0;
  tagged[bit / 8] ^= (uint8_t)(1u << (bit % 8));
  if (rnet_proto_auth_check(kKey, tagged, n)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Check(data, size);
  CheckTag(data, size);
  static uint8_t sealed[4096];
  if (size >= 14 && size <= sizeof(sealed)) {
    memcpy(sealed, data, size);
    uint32_t h = rnet_proto_checksum(sealed, size - 4);
    for (int i = 0; i < 4; i++) sealed[size - 4 + i] = (uint8_t)(h >> (8 * i));
    Check(sealed, size);
  }
  return 0;
}
