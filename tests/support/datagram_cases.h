// The peer-datagram fuzz target's lists of message types: its re-encoder
// (a decoded record back to bytes) and the session handler each type
// reaches. The target and the netplay tests share them, so a type added to
// the protocol's role table without its cases here fails the test suite, and
// not only the fuzz target at its start (a switch over a uint16_t type is
// not covered by -Werror=switch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "netplay/rnet_protocol.h"

namespace datagram_cases {

// Reencode's answer for a type it has no case for.
constexpr int kNoEncoder = -1000;

// The record m encoded again under tag into b (c bytes): the datagram's
// length, a negative length when the encoder refuses, kNoEncoder for a type
// without a case.
inline int Reencode(const RNetMsg &m, uint8_t *b, size_t c, uint32_t tag) {
  const uint32_t t = tag, id = m.session_id;
  int n = kNoEncoder;
  switch (m.type) {
    case RNET_MSG_HELLO:
      n = m.hello_keyed ? rnet_proto_encode_hello_keyed(b, c, t, id, m.slot, m.slot_count, m.delay, m.hello_key)
                        : rnet_proto_encode_hello(b, c, t, id, m.slot, m.slot_count, m.delay);
      if (n > 0) b[13] = m.wire_version;  // the encoder always writes this build's version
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
    case RNET_MSG_STATE_DIGEST:
      n = rnet_proto_encode_state_digest(b, c, t, id, m.slot, m.wire_gen, m.confirm_tick, m.confirm_hash,
                                         m.digest_flags);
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

// The session handler each message type reaches in the receive pass.
// Handshake and leave-taking messages (HELLO, READY, START, DELAY_SYNC, BYE)
// are not delivered: they would take the running session out of the state
// the other handlers are fuzzed in.
enum Handler { kNoHandler, kHandshake, kInput, kConfirm, kDigest, kQueues, kState };

inline Handler HandlerOf(uint16_t type) {
  switch (type) {
    case RNET_MSG_HELLO:
    case RNET_MSG_READY:
    case RNET_MSG_START:
    case RNET_MSG_DELAY_SYNC:
    case RNET_MSG_BYE: return kHandshake;
    case RNET_MSG_INPUT: return kInput;
    case RNET_MSG_INPUT_CONFIRM: return kConfirm;
    case RNET_MSG_STATE_DIGEST: return kDigest;
    case RNET_MSG_SIO_MULTI_XFER:
    case RNET_MSG_RB_SYNC:
    case RNET_MSG_RB_SEAL_ROWS:
    case RNET_MSG_RB_BASELINE:
    case RNET_MSG_RB_POST:
    case RNET_MSG_RB_FRAME_COMMIT:
    case RNET_MSG_RB_RESOLVED:
    case RNET_MSG_MODSET:
    case RNET_MSG_MODSET_ACK: return kQueues;
    case RNET_MSG_STATE_BEGIN:
    case RNET_MSG_STATE_CHUNK:
    case RNET_MSG_STATE_ACK:
    case RNET_MSG_STATE_PROBE:
    case RNET_MSG_PROBE_REPLY:
    case RNET_MSG_PROBE_DONE: return kState;
  }
  return kNoHandler;
}

// What the lists above miss of the role table (the protocol's one list of
// types): a line for each type without a case in the re-encoder or without a
// handler; the table's type count in *types.
inline std::vector<std::string> Gaps(int *types) {
  static RNetMsg m;
  static uint8_t buf[RNET_DATAGRAM_MAX + 64];
  std::vector<std::string> gaps;
  *types = 0;
  for (uint32_t type = 0; type <= 0xFFFF; type++) {
    if (!rnet_proto_role_policy((uint16_t)type).senders) continue;
    ++*types;
    const std::string name = "type " + std::to_string(type) + " (" + rnet_proto_type_name((uint16_t)type) + ")";
    memset(&m, 0, sizeof(m));
    m.type = (uint16_t)type;
    if (Reencode(m, buf, sizeof(buf), 0) == kNoEncoder) gaps.push_back(name + " has no case in the re-encoder");
    if (HandlerOf((uint16_t)type) == kNoHandler) gaps.push_back(name + " reaches no handler");
  }
  return gaps;
}

}  // namespace datagram_cases
