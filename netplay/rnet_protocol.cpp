/*
 * Builds and parses the datagrams of the netplay protocol, authenticates them and tells which
 * sender may send which type. An encoder calls begin for a zeroed buffer with its header, fills
 * the body at fixed offsets and ends with seal, which appends a checksum. rnet_proto_decode checks
 * tag, checksum and least length before it reads the body into an RNetMsg. A sealed message can
 * then get a bare HMAC tag, or a link trailer under a key from rnet_proto_link_key. The role and
 * seat functions answer from constant tables, and no function keeps state between calls.
 */
#include "netplay/rnet_protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace {

// Numbers go out low byte first whatever the machine's own order: 0x1234 becomes 0x34, 0x12. The
// get functions read the same order, so the two groups can only change together.
void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint64_t get64(const uint8_t *p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }

// HMAC-SHA-256 of len bytes under key, cut to 16 bytes; false when it
// cannot be computed.
bool hmac16(const uint8_t *key, size_t key_len, const uint8_t *bytes, size_t len, uint8_t out[16]) {
  // HMAC writes its whole output, 32 bytes for SHA-256, while out has room for 16, so the result
  // goes through a local buffer. On failure out is untouched.
  uint8_t full[EVP_MAX_MD_SIZE];
  unsigned int full_len = 0;
  if (!key || !HMAC(EVP_sha256(), key, (int)key_len, bytes, len, full, &full_len) || full_len < 16) return false;
  memcpy(out, full, 16);
  return true;
}

// Whether the last 16 of len bytes are the tag of the bytes before them.
bool tag_matches(const uint8_t *key, size_t key_len, const uint8_t *bytes, size_t len) {
  uint8_t want[16];
  // len includes the tag, so the message proper is the first len - 16 bytes. The length test has
  // to come first, because that subtraction would wrap for a shorter input.
  if (len < 16 || !hmac16(key, key_len, bytes, len - 16, want)) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so the duration does not
  // show how many bytes of a wrong tag were right.
  return CRYPTO_memcmp(want, bytes + len - 16, 16) == 0;
}

// Header of a message of size bytes (seal included) with its body zeroed;
// false when the buffer is absent or below the minimum capacity.
bool begin(uint8_t *buf, size_t cap, size_t min_cap, size_t size, uint32_t tag, uint16_t type,
           uint32_t session_id) {
  // min_cap and size are separate because some encoders ask for more room than they fill: a START
  // is 18 bytes long but needs a buffer of 20. Nothing is written when this test fails.
  if (!buf || cap < min_cap || cap < size) return false;
  // Body bytes that an encoder does not set go out as 0 instead of whatever the buffer held
  // before.
  memset(buf, 0, size);
  put32(buf, tag);
  put16(buf + 4, type);
  put32(buf + 6, session_id);
  return true;
}

int seal(uint8_t *buf, size_t size) {
  // The checksum covers all bytes before it, so this must be the last write to a message; changing
  // a byte afterwards makes the decoder refuse it. In an 18-byte message it covers bytes 0 to 13
  // and sits in bytes 14 to 17.
  put32(buf + size - 4, rnet_proto_checksum(buf, size - 4));
  return (int)size;
}

// Least body length (bytes between header and seal) of each type; -1 for
// types that do not exist.
int min_body(uint16_t type) {
  // These lengths must agree with the offsets the decoder uses, since it reads the fixed fields
  // without further length checks. The last field of an RB_POST ends at byte 27, so its body runs
  // from byte 10 to 27, 18 bytes. A new type needs a case here, or the decoder refuses it.
  switch (type) {
    case RNET_MSG_HELLO:
    case RNET_MSG_READY:
    case RNET_MSG_START:
    case RNET_MSG_BYE:
    case RNET_MSG_MODSET:
    case RNET_MSG_MODSET_ACK:
      return 4;
    case RNET_MSG_RB_RESOLVED:
      return 6;
    case RNET_MSG_INPUT:
    case RNET_MSG_DELAY_SYNC:
      return 8;
    case RNET_MSG_SIO_MULTI_XFER:
    case RNET_MSG_RB_FRAME_COMMIT:
      return 10;
    case RNET_MSG_INPUT_CONFIRM:
    case RNET_MSG_STATE_DIGEST:
    case RNET_MSG_STATE_ACK:
    case RNET_MSG_STATE_PROBE:
    case RNET_MSG_PROBE_REPLY:
    case RNET_MSG_PROBE_DONE:
      return 12;
    case RNET_MSG_STATE_BEGIN:
    case RNET_MSG_STATE_CHUNK:
      return 16;
    case RNET_MSG_RB_POST:
      return 18;
    case RNET_MSG_RB_SYNC:
    case RNET_MSG_RB_SEAL_ROWS:
      return 20;
    case RNET_MSG_RB_BASELINE:
      return 26;
    default:
      return -1;
  }
}

size_t input_rows_bytes(const RNetWireRow *rows, int count) {
  size_t n = 0;
  // A row costs 6 bytes besides its payload: 4 for the tick, one for the length and one that is 0.
  for (int i = 0; i < count; i++) n += 6 + rows[i].len;
  return n;
}

int encode_input_common(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                        uint16_t wire_gen, uint32_t ack_tick, const RNetWireRow *rows, int row_count,
                        const uint32_t *acks, int ack_count) {
  // Both limits are the ones decode_input applies, so an INPUT built here is not refused there for
  // its row count or a payload length.
  if (!rows || row_count < 1 || row_count > RNET_INPUT_ROWS_MAX) return -1;
  for (int i = 0; i < row_count; i++)
    if (rows[i].len > RNET_PAYLOAD_MAX) return -1;
  // The list is a count byte and 4 bytes per entry. Without acks even the count byte is left out,
  // which is how the decoder tells the two forms apart.
  size_t ack_bytes = acks ? 1 + 4 * (size_t)ack_count : 0;
  size_t row_bytes = input_rows_bytes(rows, row_count);
  // 22 is the header of 10, the 8 bytes of slot, row count, wire_gen and ack_tick, and the seal of
  // 4. One row with a 2-byte payload makes 22 + 8 = 30 bytes, and the buffer must have 40.
  size_t size = 22 + row_bytes + ack_bytes;
  if (!begin(buf, cap, 32 + row_bytes + ack_bytes, size, tag, RNET_MSG_INPUT, session_id)) return -1;
  buf[10] = slot;
  buf[11] = (uint8_t)row_count;
  put16(buf + 12, wire_gen);
  put32(buf + 14, ack_tick);
  uint8_t *p = buf + 18;
  for (int i = 0; i < row_count; i++) {
    put32(p, rows[i].tick);
    p[4] = (uint8_t)rows[i].len;
    p[5] = 0;
    memcpy(p + 6, rows[i].payload, rows[i].len);
    p += 6 + rows[i].len;
  }
  if (acks) {
    *p++ = (uint8_t)ack_count;
    for (int i = 0; i < ack_count; i++, p += 4) put32(p, acks[i]);
  }
  return seal(buf, size);
}

// The four-word probe family (STATE_PROBE, PROBE_REPLY, PROBE_DONE).
int encode_probe(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint16_t type, uint8_t slot,
                 uint8_t op, uint8_t target, uint8_t byte13, uint32_t size, uint32_t checksum) {
  if (!begin(buf, cap, 28, 26, tag, type, session_id)) return -1;
  buf[10] = slot;
  buf[11] = op;
  buf[12] = target;
  // The meaning of this byte depends on the type: the replied mask in a STATE_PROBE, the have flag
  // in a PROBE_REPLY and 0 in a PROBE_DONE.
  buf[13] = byte13;
  put32(buf + 14, size);
  put32(buf + 18, checksum);
  return seal(buf, 26);
}

int encode_text(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint16_t type, uint8_t slot,
                uint8_t byte11, const char *text, size_t max) {
  // The text travels as a 2-byte length and its bytes without a terminator, which the decoder
  // adds. A null text goes out with length 0. The 18 below is the header, slot, byte 11, length
  // and seal: 10 + 1 + 1 + 2 + 4.
  size_t n = text ? strnlen(text, max) : 0;
  if (!begin(buf, cap, 18 + n, 18 + n, tag, type, session_id)) return -1;
  buf[10] = slot;
  buf[11] = byte11;
  put16(buf + 12, (uint16_t)n);
  if (n) memcpy(buf + 14, text, n);
  return seal(buf, 18 + n);
}

// Body of an accepted INPUT: rows, then an optional ack list filling the
// rest exactly.
bool decode_input(const uint8_t *d, size_t end, RNetMsg *m) {
  m->slot = d[10];
  m->row_count = d[11];
  m->wire_gen = get16(d + 12);
  m->ack_tick = get32(d + 14);
  // Has to come before the loop, because the count bounds the writes into m->rows.
  if (m->row_count < 1 || m->row_count > RNET_INPUT_ROWS_MAX) return false;
  size_t p = 18;
  for (uint32_t i = 0; i < m->row_count; i++) {
    // end - p cannot wrap. The caller has made sure of 8 body bytes, so end is at least 18, and p
    // moves only after both the 6 fixed bytes and the payload were found to fit.
    if (end - p < 6) return false;
    uint8_t len = d[p + 4];
    if (len > RNET_PAYLOAD_MAX || end - p - 6 < len) return false;
    m->rows[i].tick = get32(d + p);
    m->rows[i].len = len;
    memcpy(m->rows[i].payload, d + p + 6, len);
    p += 6 + len;
  }
  if (p == end) return true;
  uint8_t count = d[p];
  // What is left after the rows must be exactly one ack list: 9 bytes need a count of 2, as 1 + 4
  // * 2 = 9. Anything else refuses the whole message, rows included.
  if (count < RNET_ACKS_MIN || count > RNET_ACKS_MAX || end - p - 1 != 4u * count) return false;
  m->ack_count = count;
  for (int i = 0; i < count; i++) m->acks[i] = get32(d + p + 1 + 4 * i);
  return true;
}

}  // namespace

const char *rnet_version_string(void) { return "0.1.0"; }

// FNV-1a on 32 bits: xor a byte in, then multiply. The hash is both argument and result, so data
// can be hashed in pieces: start with RNET_FNV_BASIS and pass each result to the next call, and
// the end value equals that of one call over the joined bytes.
uint32_t rnet_proto_checksum_update(uint32_t hash, const void *bytes, size_t len) {
  const uint8_t *p = (const uint8_t *)bytes;
  for (size_t i = 0; i < len; i++) {
    hash ^= p[i];
    hash *= RNET_FNV_PRIME;
  }
  return hash;
}

uint32_t rnet_proto_checksum(const void *bytes, size_t len) {
  // Null counts as empty input whatever len says.
  if (!bytes) return RNET_FNV_BASIS;
  return rnet_proto_checksum_update(RNET_FNV_BASIS, bytes, len);
}

uint32_t rnet_checksum(const void *bytes, size_t len) { return rnet_proto_checksum(bytes, len); }

// A range test, which relies on the rollback types having consecutive numbers from RB_SYNC to
// RB_RESOLVED. A type numbered inside that range also falls under the tail check at the end of
// rnet_proto_decode.
int rnet_proto_is_rb_control(uint16_t type) { return type >= RNET_MSG_RB_SYNC && type <= RNET_MSG_RB_RESOLVED; }

// Lengthens a sealed rollback message by two bytes: wire_gen overwrites the first half of the old
// seal and a new seal follows. A 20-byte RB_RESOLVED gets wire_gen in bytes 16 and 17 and its seal
// in 18 to 21. Call it once, since the decoder refuses a second tail, and before an auth tag or
// link trailer is added, since it takes the last 4 bytes for the seal.
int rnet_proto_tag_rb_epoch(uint8_t *buf, size_t len, size_t cap, uint16_t wire_gen) {
  if (!buf || len < 14 || cap < len + 2) return -1;
  put16(buf + len - 4, wire_gen);
  return seal(buf, len + 2);
}

int rnet_proto_decode(const uint8_t *d, size_t len, uint32_t tag, RNetMsg *m) {
  // Clearing first means that fields the type does not carry read as 0. After a -1, m can hold
  // whatever was read up to then and must not be used. len must count the sealed message alone,
  // without auth tag or link trailer, because the seal is looked for in the last 4 bytes.
  if (m) memset(m, 0, sizeof(*m));
  if (!d || !m || len < RNET_HEADER_BYTES) return -1;
  if (get32(d) != tag) return -1;
  m->type = get16(d + 4);
  m->session_id = get32(d + 6);
  // Type and session id are stored before this test, so they can be set from a damaged datagram
  // when it fails.
  if (len < 14 || rnet_proto_checksum(d, len - 4) != get32(d + len - 4)) return -1;
  int need = min_body(m->type);
  // A minimum, not an exact size: 14 is header plus seal, so a READY needs 18 bytes. Extra bytes
  // pass here, and it depends on the type whether they are read, ignored or refused below.
  if (need < 0 || (long)len - 14 < need) return -1;
  const size_t end = len - 4;  // first byte of the seal
  // Where the fixed body ends. RB_SEAL_ROWS moves it past its rows, and the tail check after the
  // switch depends on it.
  size_t body_end = 10 + (size_t)need;
  switch (m->type) {
    case RNET_MSG_HELLO:
      m->slot = d[10];
      m->slot_count = d[11];
      m->delay = d[12];
      m->wire_version = d[13];
      // Both HELLO forms have the same type, so the length alone tells them apart: a key is taken
      // when the bytes from 14 up to the seal can hold one. Fewer extra bytes are ignored and
      // hello_keyed stays 0.
      if (end - 14 >= RNET_PUBLIC_KEY_BYTES) {
        m->hello_keyed = 1;
        memcpy(m->hello_key, d + 14, RNET_PUBLIC_KEY_BYTES);
      }
      break;
    case RNET_MSG_READY:
      m->slot = d[10];
      break;
    case RNET_MSG_BYE:
      m->slot = d[10];
      // Only the lowest bit counts; the other seven are ignored.
      m->bye_failed = d[11] & 1;
      break;
    case RNET_MSG_START:
      m->start_tick = get32(d + 10);
      break;
    case RNET_MSG_INPUT:
      if (!decode_input(d, end, m)) return -1;
      break;
    case RNET_MSG_DELAY_SYNC:
      m->sync_delay = d[10];
      m->sync_first_tick = get32(d + 14);
      break;
    case RNET_MSG_INPUT_CONFIRM:
      m->slot = d[10];
      // wire_gen lies at the odd offset 11, right after the slot. get16 reads byte by byte, so
      // alignment does not matter.
      m->wire_gen = get16(d + 11);
      m->confirm_tick = get32(d + 14);
      m->confirm_hash = get32(d + 18);
      break;
    case RNET_MSG_STATE_DIGEST:
      m->slot = d[10];
      m->wire_gen = get16(d + 11);
      m->digest_flags = d[13];
      m->confirm_tick = get32(d + 14);
      m->confirm_hash = get32(d + 18);
      break;
    case RNET_MSG_STATE_BEGIN:
      m->slot = d[10];
      m->state_op = d[11];
      m->state_target = d[12];
      m->state_receivers = d[13];
      m->xfer_id = get32(d + 14);
      m->xfer_size = get32(d + 18);
      m->xfer_checksum = get32(d + 22);
      break;
    case RNET_MSG_STATE_CHUNK: {
      m->slot = d[10];
      m->xfer_id = get32(d + 14);
      m->chunk_offset = get32(d + 18);
      uint16_t n = get16(d + 22);
      // 30 is the size of a chunk message without data, and min_body has made len at least that,
      // so len - 30 cannot wrap. chunk_offset is handed on as received: the transfer's size comes
      // in the STATE_BEGIN, so the caller has to check the one against the other.
      if (n < 1 || n > RNET_CHUNK_MAX || n > len - 30) return -1;
      m->chunk_len = n;
      memcpy(m->chunk, d + 26, n);
      break;
    }
    case RNET_MSG_STATE_ACK:
      m->slot = d[10];
      m->xfer_id = get32(d + 14);
      m->acked_bytes = get32(d + 18);
      break;
    case RNET_MSG_STATE_PROBE:
    case RNET_MSG_PROBE_REPLY:
    case RNET_MSG_PROBE_DONE:
      m->slot = d[10];
      m->state_op = d[11];
      m->state_target = d[12];
      if (m->type == RNET_MSG_STATE_PROBE) m->probe_replied = d[13];
      if (m->type == RNET_MSG_PROBE_REPLY) m->probe_have = d[13];
      m->xfer_size = get32(d + 14);
      m->xfer_checksum = get32(d + 18);
      break;
    case RNET_MSG_SIO_MULTI_XFER:
      m->slot = d[10];
      m->sio_code = d[11];
      m->sio_word = get32(d + 12);
      m->sio_half0 = get16(d + 16);
      m->sio_half1 = get16(d + 18);
      break;
    case RNET_MSG_RB_SYNC:
      m->slot = d[10];
      m->rb_seat = d[11];
      m->rb_kind = d[12];
      m->rb_flags = d[13];
      // The positions in rb_word mean the same across the rollback types: 0 is the epoch, 1 the
      // mismatch or base tick, 2 the load, 3 the target or the tick of a post. A type that lacks
      // one leaves it 0.
      for (int i = 0; i < 4; i++) m->rb_word[i] = get32(d + 14 + 4 * i);
      break;
    case RNET_MSG_RB_SEAL_ROWS: {
      m->slot = d[10];
      m->seal_seat = d[11];
      uint16_t n = get16(d + 12);
      // A row takes 9 bytes and 34 is the message without rows, so three rows need at least 61
      // bytes. No rows at all is valid.
      if (n > RNET_SEAL_ROWS_MAX || 9u * n > len - 34) return -1;
      m->seal_count = n;
      m->rb_word[0] = get32(d + 14);
      m->rb_word[1] = get32(d + 18);
      m->rb_word[3] = get32(d + 22);
      m->seal_first = get32(d + 26);
      for (int i = 0; i < n; i++) {
        const uint8_t *r = d + 30 + 9 * i;
        RNetWireSealRow &row = m->seal_rows[i];
        row.buttons = get16(r);
        row.stick_x = r[2];
        row.stick_y = r[3];
        row.extra0 = r[4];
        row.invented = r[5];
        row.present = r[6];
        row.extra1 = r[7];
        row.extra2 = r[8];
      }
      // Without this the rows would be taken for the tail and the message refused.
      body_end += 9u * n;
      break;
    }
    case RNET_MSG_RB_BASELINE:
      m->slot = d[10];
      m->rb_word[0] = get32(d + 12);
      m->rb_word[2] = get32(d + 16);
      for (int i = 0; i < 3; i++) m->rb_digest[i] = get32(d + 20 + 4 * i);
      // The fourth digest goes to a field of its own; rb_digest gets the first three.
      m->baseline_digest4 = get32(d + 32);
      break;
    case RNET_MSG_RB_POST:
      m->slot = d[10];
      m->post_flag = d[11];
      m->rb_word[0] = get32(d + 12);
      m->rb_word[3] = get32(d + 16);
      m->rb_digest[0] = get32(d + 20);
      m->post_spare = get32(d + 24);
      break;
    case RNET_MSG_RB_FRAME_COMMIT:
      m->slot = d[10];
      m->commit_tick = get32(d + 12);
      m->commit_hash = get32(d + 16);
      break;
    case RNET_MSG_RB_RESOLVED:
      m->slot = d[10];
      m->resolved_tick = get32(d + 12);
      break;
    case RNET_MSG_MODSET:
    case RNET_MSG_MODSET_ACK: {
      m->slot = d[10];
      uint16_t n = get16(d + 12);
      bool modset = m->type == RNET_MSG_MODSET;
      // Equal to the limit is refused too, which leaves a place for the terminator written below.
      // 18 is the size of the message without text.
      if (n >= (modset ? RNET_MODSET_TEXT_MAX : RNET_MODSET_ACK_TEXT_MAX) || n > len - 18) return -1;
      m->text_len = n;
      char *text = modset ? m->modset_text : m->modset_ack_text;
      memcpy(text, d + 14, n);
      text[n] = 0;
      if (!modset) m->modset_ack_status = d[11];
      break;
    }
  }
  if (rnet_proto_is_rb_control(m->type)) {
    // A rollback message ends at its body or has exactly two more bytes, the wire_gen added by
    // rnet_proto_tag_rb_epoch. Without them wire_gen stays 0, so an untagged message looks the
    // same as one tagged with 0.
    size_t tail = end - body_end;
    if (tail == 2)
      m->wire_gen = get16(d + body_end);
    else if (tail != 0)
      return -1;
  }
  return 0;
}

int rnet_proto_encode_hello(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                            uint8_t slot_count, uint8_t delay) {
  // These 18 bytes leave nothing between the version and the seal, so the decoder reports the
  // HELLO as not keyed.
  if (!begin(buf, cap, 20, 18, tag, RNET_MSG_HELLO, session_id)) return -1;
  buf[10] = slot;
  buf[11] = slot_count;
  buf[12] = delay;
  buf[13] = RNET_WIRE_VERSION;
  return seal(buf, 18);
}

int rnet_proto_encode_hello_keyed(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint8_t slot_count, uint8_t delay,
                                  const uint8_t public_key[RNET_PUBLIC_KEY_BYTES]) {
  if (!public_key || !begin(buf, cap, RNET_HELLO_KEYED_BYTES, RNET_HELLO_KEYED_BYTES, tag, RNET_MSG_HELLO, session_id))
    return -1;
  buf[10] = slot;
  buf[11] = slot_count;
  buf[12] = delay;
  buf[13] = RNET_WIRE_VERSION;
  memcpy(buf + 14, public_key, RNET_PUBLIC_KEY_BYTES);
  return seal(buf, RNET_HELLO_KEYED_BYTES);
}

int rnet_proto_encode_ready(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot) {
  if (!begin(buf, cap, 18, 18, tag, RNET_MSG_READY, session_id)) return -1;
  buf[10] = slot;
  return seal(buf, 18);
}

int rnet_proto_encode_start(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint32_t start_tick) {
  if (!begin(buf, cap, 20, 18, tag, RNET_MSG_START, session_id)) return -1;
  put32(buf + 10, start_tick);
  return seal(buf, 18);
}

int rnet_proto_encode_input(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                            uint16_t wire_gen, uint32_t ack_tick, const RNetWireRow *rows, int row_count) {
  return encode_input_common(buf, cap, tag, session_id, slot, wire_gen, ack_tick, rows, row_count, nullptr, 0);
}

int rnet_proto_encode_input_acks(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                 uint16_t wire_gen, uint32_t ack_tick, const RNetWireRow *rows, int row_count,
                                 const uint32_t *acks, int ack_count) {
  // A list outside the limits is refused here as the decoder would refuse it. Null has to be
  // caught as well, because encode_input_common takes it to mean an INPUT without a list.
  if (!acks || ack_count < RNET_ACKS_MIN || ack_count > RNET_ACKS_MAX) return -1;
  return encode_input_common(buf, cap, tag, session_id, slot, wire_gen, ack_tick, rows, row_count, acks,
                             ack_count);
}

int rnet_proto_encode_delay_sync(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t delay,
                                 uint32_t first_tick) {
  if (!begin(buf, cap, 24, 22, tag, RNET_MSG_DELAY_SYNC, session_id)) return -1;
  buf[10] = delay;
  // Bytes 11 to 13 stay 0 from begin, and the decoder does not read them.
  put32(buf + 14, first_tick);
  return seal(buf, 22);
}

int rnet_proto_encode_input_confirm(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                    uint16_t wire_gen, uint32_t tick, uint32_t hash) {
  if (!begin(buf, cap, 28, 26, tag, RNET_MSG_INPUT_CONFIRM, session_id)) return -1;
  buf[10] = slot;
  put16(buf + 11, wire_gen);
  put32(buf + 14, tick);
  put32(buf + 18, hash);
  return seal(buf, 26);
}

int rnet_proto_encode_state_digest(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                   uint16_t wire_gen, uint32_t tick, uint32_t digest, uint8_t flags) {
  if (!begin(buf, cap, 28, 26, tag, RNET_MSG_STATE_DIGEST, session_id)) return -1;
  buf[10] = slot;
  put16(buf + 11, wire_gen);
  // Apart from this byte the layout is that of INPUT_CONFIRM, and the decoder puts tick and digest
  // into the same confirm_tick and confirm_hash. A reader must look at the type before using those
  // two.
  buf[13] = flags;
  put32(buf + 14, tick);
  put32(buf + 18, digest);
  return seal(buf, 26);
}

namespace {
// The decoder looks only at bit 0 of byte 11, so failed has to be 0 or 1, as both callers below
// pass it.
int encode_bye(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot, uint8_t failed) {
  if (!begin(buf, cap, 18, 18, tag, RNET_MSG_BYE, session_id)) return -1;
  buf[10] = slot;
  buf[11] = failed;
  return seal(buf, 18);
}
}  // namespace

int rnet_proto_encode_bye(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot) {
  return encode_bye(buf, cap, tag, session_id, slot, 0);
}

int rnet_proto_encode_bye_failed(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot) {
  return encode_bye(buf, cap, tag, session_id, slot, 1);
}

int rnet_proto_encode_state_begin(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint8_t op, uint8_t target, uint32_t xfer_id, uint32_t size, uint32_t checksum) {
  // The receivers byte goes out as 0, so the result is the same as that of the longer form called
  // with 0.
  return rnet_proto_encode_state_begin_to(buf, cap, tag, session_id, slot, op, target, 0, xfer_id, size, checksum);
}

int rnet_proto_encode_state_begin_to(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                     uint8_t op, uint8_t target, uint8_t receivers, uint32_t xfer_id, uint32_t size,
                                     uint32_t checksum) {
  if (!begin(buf, cap, 32, 30, tag, RNET_MSG_STATE_BEGIN, session_id)) return -1;
  buf[10] = slot;
  buf[11] = op;
  buf[12] = target;
  buf[13] = receivers;
  put32(buf + 14, xfer_id);
  put32(buf + 18, size);
  put32(buf + 22, checksum);
  return seal(buf, 30);
}

int rnet_proto_encode_state_chunk(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint32_t xfer_id, uint32_t offset, const uint8_t *data, int n) {
  // An empty chunk is refused on both sides, so a transfer of no bytes has no chunk to send. The
  // data starts at byte 26, after the header of 10 and 16 fixed bytes.
  if (!data || n < 1 || n > RNET_CHUNK_MAX) return -1;
  if (!begin(buf, cap, 30 + (size_t)n, 30 + (size_t)n, tag, RNET_MSG_STATE_CHUNK, session_id)) return -1;
  buf[10] = slot;
  put32(buf + 14, xfer_id);
  put32(buf + 18, offset);
  put16(buf + 22, (uint16_t)n);
  memcpy(buf + 26, data, (size_t)n);
  return seal(buf, 30 + (size_t)n);
}

int rnet_proto_encode_state_ack(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                uint32_t xfer_id, uint32_t contiguous) {
  if (!begin(buf, cap, 26, 26, tag, RNET_MSG_STATE_ACK, session_id)) return -1;
  buf[10] = slot;
  put32(buf + 14, xfer_id);
  // Comes out of the decoder as acked_bytes.
  put32(buf + 18, contiguous);
  return seal(buf, 26);
}

int rnet_proto_encode_state_probe(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint8_t op, uint8_t target, uint32_t size, uint32_t checksum) {
  return encode_probe(buf, cap, tag, session_id, RNET_MSG_STATE_PROBE, slot, op, target, 0, size, checksum);
}

int rnet_proto_encode_state_probe_ex(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                     uint8_t op, uint8_t target, uint32_t size, uint32_t checksum,
                                     uint8_t replied_mask) {
  return encode_probe(buf, cap, tag, session_id, RNET_MSG_STATE_PROBE, slot, op, target, replied_mask, size,
                      checksum);
}

int rnet_proto_encode_state_probe_reply(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id,
                                        uint8_t slot, uint8_t op, uint8_t target, int have, uint32_t size,
                                        uint32_t checksum) {
  // have is an int and is reduced to 0 or 1 first; a value such as 256 would turn into 0 when cut
  // to a byte.
  return encode_probe(buf, cap, tag, session_id, RNET_MSG_PROBE_REPLY, slot, op, target, have ? 1 : 0, size,
                      checksum);
}

int rnet_proto_encode_state_probe_done(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                       uint8_t op, uint8_t target, uint32_t size, uint32_t checksum) {
  return encode_probe(buf, cap, tag, session_id, RNET_MSG_PROBE_DONE, slot, op, target, 0, size, checksum);
}

int rnet_proto_encode_sio_multi_xfer(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                     uint8_t code, uint32_t word, uint16_t half0, uint16_t half1) {
  if (!begin(buf, cap, 24, 24, tag, RNET_MSG_SIO_MULTI_XFER, session_id)) return -1;
  buf[10] = slot;
  buf[11] = code;
  put32(buf + 12, word);
  put16(buf + 16, half0);
  put16(buf + 18, half1);
  return seal(buf, 24);
}

int rnet_proto_encode_rb_sync(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                              uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t seat,
                              uint8_t kind, uint8_t flags) {
  if (!begin(buf, cap, 36, 34, tag, RNET_MSG_RB_SYNC, session_id)) return -1;
  buf[10] = slot;
  // Seat, kind, flags and epoch must stay at bytes 11, 12, 13 and 14, because
  // rnet_proto_seat_refusal reads them from the raw bytes without the decoder.
  buf[11] = seat;
  buf[12] = kind;
  buf[13] = flags;
  put32(buf + 14, epoch);
  put32(buf + 18, mismatch);
  put32(buf + 22, load);
  put32(buf + 26, target);
  return seal(buf, 34);
}

int rnet_proto_encode_rb_seal_rows(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                   uint32_t epoch, uint32_t base_tick, uint32_t target_tick, uint8_t seat,
                                   uint32_t first, const RNetWireSealRow *rows, int n) {
  if (n < 0 || (n > 0 && !rows)) return -1;
  // Too many rows are cut to the limit and the call still succeeds, so the message can hold fewer
  // rows than n. The rest need another message with its own first.
  if (n > RNET_SEAL_ROWS_MAX) n = RNET_SEAL_ROWS_MAX;
  size_t size = 34 + 9 * (size_t)n;
  if (!begin(buf, cap, size, size, tag, RNET_MSG_RB_SEAL_ROWS, session_id)) return -1;
  buf[10] = slot;
  buf[11] = seat;
  put16(buf + 12, (uint16_t)n);
  put32(buf + 14, epoch);
  put32(buf + 18, base_tick);
  put32(buf + 22, target_tick);
  put32(buf + 26, first);
  for (int i = 0; i < n; i++) {
    // The 9-byte rows are written field by field, so the layout does not depend on how the
    // compiler pads RNetWireSealRow. The decoder reads the same offsets.
    uint8_t *r = buf + 30 + 9 * i;
    put16(r, rows[i].buttons);
    r[2] = rows[i].stick_x;
    r[3] = rows[i].stick_y;
    r[4] = rows[i].extra0;
    r[5] = rows[i].invented;
    r[6] = rows[i].present;
    r[7] = rows[i].extra1;
    r[8] = rows[i].extra2;
  }
  return seal(buf, size);
}

int rnet_proto_encode_rb_baseline(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint32_t epoch, uint32_t load, uint32_t d0, uint32_t d1, uint32_t d2,
                                  uint32_t d3) {
  if (!begin(buf, cap, 40, 40, tag, RNET_MSG_RB_BASELINE, session_id)) return -1;
  buf[10] = slot;
  put32(buf + 12, epoch);
  put32(buf + 16, load);
  put32(buf + 20, d0);
  put32(buf + 24, d1);
  put32(buf + 28, d2);
  put32(buf + 32, d3);
  return seal(buf, 40);
}

int rnet_proto_encode_rb_post(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                              uint32_t epoch, uint32_t tick, uint32_t digest, uint32_t spare, int flag) {
  if (!begin(buf, cap, 32, 32, tag, RNET_MSG_RB_POST, session_id)) return -1;
  buf[10] = slot;
  // Any non-zero flag goes out as 1.
  buf[11] = flag ? 1 : 0;
  put32(buf + 12, epoch);
  put32(buf + 16, tick);
  put32(buf + 20, digest);
  put32(buf + 24, spare);
  return seal(buf, 32);
}

int rnet_proto_encode_rb_frame_commit(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                      uint32_t tick, uint32_t hash) {
  if (!begin(buf, cap, 24, 24, tag, RNET_MSG_RB_FRAME_COMMIT, session_id)) return -1;
  buf[10] = slot;
  put32(buf + 12, tick);
  put32(buf + 16, hash);
  return seal(buf, 24);
}

int rnet_proto_encode_rb_resolved(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint32_t tick) {
  if (!begin(buf, cap, 20, 20, tag, RNET_MSG_RB_RESOLVED, session_id)) return -1;
  buf[10] = slot;
  put32(buf + 12, tick);
  return seal(buf, 20);
}

int rnet_proto_encode_modset(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                             const char *text) {
  return encode_text(buf, cap, tag, session_id, RNET_MSG_MODSET, slot, 0, text, RNET_MODSET_TEXT_MAX);
}

int rnet_proto_encode_modset_ack(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                 uint8_t status, const char *text) {
  return encode_text(buf, cap, tag, session_id, RNET_MSG_MODSET_ACK, slot, status, text,
                     RNET_MODSET_ACK_TEXT_MAX);
}

void rnet_proto_auth_tag(const uint8_t key[RNET_MATCH_KEY_BYTES], const uint8_t *bytes, size_t len,
                         uint8_t out[RNET_AUTH_TAG_BYTES]) {
  // Gives HMAC a valid pointer when there is nothing to tag. The length is then 0, so this byte is
  // not hashed.
  static const uint8_t kEmpty[1] = {0};
  // A failed computation leaves a tag nobody matches by chance: the check
  // compares against a fresh computation, which fails the same way.
  if (!hmac16(key, RNET_MATCH_KEY_BYTES, bytes && len ? bytes : kEmpty, bytes ? len : 0, out))
    memset(out, 0, RNET_AUTH_TAG_BYTES);
}

int rnet_proto_auth_check(const uint8_t key[RNET_MATCH_KEY_BYTES], const uint8_t *bytes, size_t len) {
  // The shortest input accepted is a header, the 4-byte seal and the tag, with no body between.
  // Only the tag is checked, so a datagram that passes still has to go through rnet_proto_decode,
  // with the tag's length taken off.
  if (!key || !bytes || len < RNET_HEADER_BYTES + 4 + RNET_AUTH_TAG_BYTES) return 0;
  return tag_matches(key, RNET_MATCH_KEY_BYTES, bytes, len);
}

int rnet_proto_parse_match_key(const char *hex, uint8_t out[RNET_MATCH_KEY_BYTES]) {
  if (!hex || !out || strlen(hex) != 2 * RNET_MATCH_KEY_BYTES) return -1;
  // The digits are gathered in a local copy, so out keeps its old content when a later character
  // is bad.
  uint8_t key[RNET_MATCH_KEY_BYTES];
  for (int i = 0; i < 2 * RNET_MATCH_KEY_BYTES; i++) {
    char c = hex[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return -1;
    if (i % 2 == 0) {
      // The first digit of a pair sets the byte and the second is added to it: "a7" gives 0xA0,
      // then 0xA7. Both letter cases are accepted.
      key[i / 2] = (uint8_t)(v << 4);
    } else {
      key[i / 2] |= (uint8_t)v;
    }
  }
  memcpy(out, key, sizeof(key));
  return 0;
}

void rnet_proto_format_match_key(const uint8_t key[RNET_MATCH_KEY_BYTES], char out[2 * RNET_MATCH_KEY_BYTES + 1]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < RNET_MATCH_KEY_BYTES; i++) {
    out[2 * i] = kHex[key[i] >> 4];
    out[2 * i + 1] = kHex[key[i] & 15];
  }
  // out needs two characters per key byte and one for this terminator. The letters are lower case,
  // so a key read from upper-case text does not come back as the same string.
  out[2 * RNET_MATCH_KEY_BYTES] = '\0';
}

// ---- Links of a keyed match

int rnet_proto_x25519_keypair(uint8_t private_key[RNET_PUBLIC_KEY_BYTES], uint8_t public_key[RNET_PUBLIC_KEY_BYTES]) {
  if (!private_key || !public_key) return -1;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY *pkey = nullptr;
  size_t priv_len = RNET_PUBLIC_KEY_BYTES, pub_len = RNET_PUBLIC_KEY_BYTES;
  // The chain stops at the first failing step, so no later call sees a null context or key, and
  // the frees below accept null. After a -1 either output may already have been written and must
  // not be used.
  const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1 &&
                  EVP_PKEY_get_raw_private_key(pkey, private_key, &priv_len) == 1 &&
                  EVP_PKEY_get_raw_public_key(pkey, public_key, &pub_len) == 1 && priv_len == RNET_PUBLIC_KEY_BYTES &&
                  pub_len == RNET_PUBLIC_KEY_BYTES;
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  return ok ? 0 : -1;
}

// Both ends get the same key: X25519 gives one secret from either side's private key and the
// other's public key, and the remaining inputs must be equal on both sides. That is why host_key
// and seat_key are passed by role and not as own and peer key; swapped, they would give a
// different key.
int rnet_proto_link_key(const uint8_t given[RNET_MATCH_KEY_BYTES], const uint8_t private_key[RNET_PUBLIC_KEY_BYTES],
                        const uint8_t peer_key[RNET_PUBLIC_KEY_BYTES], uint32_t session_id, uint8_t seat,
                        const uint8_t host_key[RNET_PUBLIC_KEY_BYTES], const uint8_t seat_key[RNET_PUBLIC_KEY_BYTES],
                        uint8_t out[RNET_LINK_KEY_BYTES]) {
  if (!given || !private_key || !peer_key || !host_key || !seat_key || !out) return -1;
  EVP_PKEY *mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, RNET_PUBLIC_KEY_BYTES);
  EVP_PKEY *theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_key, RNET_PUBLIC_KEY_BYTES);
  EVP_PKEY_CTX *ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  uint8_t secret[RNET_PUBLIC_KEY_BYTES];
  size_t secret_len = sizeof(secret);
  bool ok = ctx && theirs && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
            EVP_PKEY_derive(ctx, secret, &secret_len) == 1 && secret_len == sizeof(secret);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  // A low-order public key gives the all-zero secret: anyone could know it.
  uint8_t any = 0;
  for (uint8_t b : secret) any |= b;
  ok = ok && any;
  // Extract under the given key, then expand over what names the link.
  uint8_t prk[EVP_MAX_MD_SIZE];
  unsigned int prk_len = 0;
  // The two HMAC calls are HKDF with SHA-256. Here given is the salt and the X25519 secret the
  // input, so a peer needs the given key as well as the right private key to reach the link key.
  ok = ok && HMAC(EVP_sha256(), given, RNET_MATCH_KEY_BYTES, secret, sizeof(secret), prk, &prk_len) &&
       prk_len == RNET_LINK_KEY_BYTES;
  uint8_t info[9 + 4 + 1 + 2 * RNET_PUBLIC_KEY_BYTES + 1];
  // Layout: 9 bytes of label without its terminator, the session id at 9, the seat at 13, the two
  // public keys from 14. All of them enter the link key, so a change in any byte on one side
  // leaves the two ends with different keys.
  memcpy(info, "TENR link", 9);
  put32(info + 9, session_id);
  info[13] = seat;
  memcpy(info + 14, host_key, RNET_PUBLIC_KEY_BYTES);
  memcpy(info + 14 + RNET_PUBLIC_KEY_BYTES, seat_key, RNET_PUBLIC_KEY_BYTES);
  // HKDF numbers its output blocks from 1. One block of 32 bytes covers the link key, so no second
  // round is needed.
  info[sizeof(info) - 1] = 1;
  uint8_t okm[EVP_MAX_MD_SIZE];
  unsigned int okm_len = 0;
  ok = ok && HMAC(EVP_sha256(), prk, (int)prk_len, info, sizeof(info), okm, &okm_len) && okm_len >= RNET_LINK_KEY_BYTES;
  // out is written on success only; after a -1 it holds what it held before.
  if (ok) memcpy(out, okm, RNET_LINK_KEY_BYTES);
  // Runs on failure too. A plain memset of locals that are about to go away may be removed by the
  // optimiser; OPENSSL_cleanse is not.
  OPENSSL_cleanse(secret, sizeof(secret));
  OPENSSL_cleanse(prk, sizeof(prk));
  OPENSSL_cleanse(okm, sizeof(okm));
  return ok ? 0 : -1;
}

int rnet_proto_link_seal(const uint8_t key[RNET_LINK_KEY_BYTES], uint8_t *buf, size_t len, size_t cap, uint8_t to,
                         uint8_t from, uint64_t counter) {
  if (!key || !buf || cap < len + RNET_LINK_TRAILER_BYTES) return -1;
  // The trailer holds to at 0, from at 1, the counter at 2 to 9 with the low word first, and the
  // tag from 10. rnet_proto_link_peek reads the same offsets.
  uint8_t *t = buf + len;
  t[0] = to;
  t[1] = from;
  put32(t + 2, (uint32_t)counter);
  put32(t + 6, (uint32_t)(counter >> 32));
  // The tag covers the message and the first 10 trailer bytes, so a changed seat or counter fails
  // the check just as changed contents do. For a 20-byte message it covers bytes 0 to 29 and
  // starts at byte 30.
  if (!hmac16(key, RNET_LINK_KEY_BYTES, buf, len + 10, t + 10)) return -1;
  return (int)(len + RNET_LINK_TRAILER_BYTES);
}

// Needs no key, so the sender can be read first and the key chosen by it. The values are
// unverified until rnet_proto_link_check has passed for the same bytes. Each output pointer may be
// null.
int rnet_proto_link_peek(const uint8_t *buf, size_t len, uint8_t *to, uint8_t *from, uint64_t *counter) {
  if (!buf || len < RNET_HEADER_BYTES + 4 + RNET_LINK_TRAILER_BYTES) return -1;
  const uint8_t *t = buf + len - RNET_LINK_TRAILER_BYTES;
  if (to) *to = t[0];
  if (from) *from = t[1];
  if (counter) *counter = get64(t + 2);
  return 0;
}

int rnet_proto_link_check(const uint8_t key[RNET_LINK_KEY_BYTES], const uint8_t *buf, size_t len) {
  // Returns 1 or 0, unlike the 0 or -1 of the peek. Only the tag is judged: comparing the counter
  // with earlier ones, and to with the own seat, is left to the caller.
  if (!key || !buf || len < RNET_HEADER_BYTES + 4 + RNET_LINK_TRAILER_BYTES) return 0;
  return tag_matches(key, RNET_LINK_KEY_BYTES, buf, len);
}

// ---- Who may send what

namespace {

// Roles are bits, so a row can join several senders with | and one & tests them.
constexpr uint8_t kH = RNET_ROLE_HOST, kG = RNET_ROLE_GUEST, kS = RNET_ROLE_SPECTATOR;
constexpr uint8_t kNone = RNET_SEAT_RULE_NONE, kByte11 = RNET_SEAT_RULE_BYTE11, kEpoch = RNET_SEAT_RULE_EPOCH;

// One line of the table below. The policy's braces hold, in order, the roles that may send the
// type, whether it is relayed, whether byte 10 names the sender, and the seat rule.
struct RoleRow {
  uint16_t type;
  const char *name;
  RNetRolePolicy policy;
};

// Who sends each type, whether a hub passes it on, whether byte 10 names
// the sender and which other seat its body names must be the sender's. What
// goes only between the host and one peer (state transfers and probes and
// their answers, the mod set and its answers) is never relayed, so a guest
// takes it from the host alone; START and DELAY_SYNC, which name no sender,
// come from the host alone; a state digest is compared only between the
// host and the guest that sent it. A guest's STATE_BEGIN and STATE_CHUNK are
// its upload to the host (op 5). Seal rows are only their own seat's; an
// RB_SYNC's rule is its kind's (below). The other rollback bodies name a
// seat only by an epoch, whose seat is the episode's opener: every seat
// that takes part sends its baseline and post digest of another seat's
// episode.
const RoleRow kRoles[] = {
    {RNET_MSG_HELLO, "HELLO", {kH | kG | kS, 0, 1, kNone}},
    {RNET_MSG_READY, "READY", {kH | kG | kS, 1, 1, kNone}},
    {RNET_MSG_START, "START", {kH, 0, 0, kNone}},
    {RNET_MSG_INPUT, "INPUT", {kH | kG, 1, 1, kNone}},
    {RNET_MSG_DELAY_SYNC, "DELAY_SYNC", {kH, 0, 0, kNone}},
    {RNET_MSG_INPUT_CONFIRM, "INPUT_CONFIRM", {kH | kG, 1, 1, kNone}},
    {RNET_MSG_BYE, "BYE", {kH | kG | kS, 1, 1, kNone}},
    {RNET_MSG_STATE_BEGIN, "STATE_BEGIN", {kH | kG, 0, 1, kNone}},
    {RNET_MSG_STATE_CHUNK, "STATE_CHUNK", {kH | kG, 0, 1, kNone}},
    {RNET_MSG_STATE_ACK, "STATE_ACK", {kH | kG | kS, 0, 1, kNone}},
    {RNET_MSG_STATE_PROBE, "STATE_PROBE", {kH, 0, 1, kNone}},
    {RNET_MSG_PROBE_REPLY, "PROBE_REPLY", {kG | kS, 0, 1, kNone}},
    {RNET_MSG_SIO_MULTI_XFER, "SIO_MULTI_XFER", {kH | kG, 1, 1, kNone}},
    {RNET_MSG_PROBE_DONE, "PROBE_DONE", {kH, 0, 1, kNone}},
    {RNET_MSG_RB_SYNC, "RB_SYNC", {kH | kG, 1, 1, RNET_SEAT_RULE_SYNC}},
    {RNET_MSG_RB_SEAL_ROWS, "RB_SEAL_ROWS", {kH | kG, 1, 1, kByte11}},
    {RNET_MSG_RB_BASELINE, "RB_BASELINE", {kH | kG, 1, 1, kNone}},
    {RNET_MSG_RB_POST, "RB_POST", {kH | kG, 1, 1, kNone}},
    {RNET_MSG_RB_FRAME_COMMIT, "RB_FRAME_COMMIT", {kH | kG, 1, 1, kNone}},
    {RNET_MSG_RB_RESOLVED, "RB_RESOLVED", {kH | kG, 1, 1, kNone}},
    {RNET_MSG_MODSET, "MODSET", {kH, 0, 1, kNone}},
    {RNET_MSG_MODSET_ACK, "MODSET_ACK", {kG | kS, 0, 1, kNone}},
    {RNET_MSG_STATE_DIGEST, "STATE_DIGEST", {kH | kG, 0, 1, kNone}},
};

// The rule of each RB_SYNC kind, by kind. A NACK's epoch is the episode it
// refuses, another seat's or (a tip extension of it declined) the sender's
// own; an ABORT's or COMMIT's any taking part ends or commits; the seat
// byte of those three and of a BEGIN is the seat whose row the episode
// corrects. Only a BEGIN's opener opens its epoch, but any seat in the
// episode extends it. A digest request names the seat it asks, a profile
// offer carries a byte of its profile there and a choice 0; identity,
// quiesce, desync and match-end messages name their sender.
const uint8_t kSyncRules[] = {
    kNone,     // NACK
    kEpoch,    // BEGIN
    kNone,     // ABORT
    kNone,     // COMMIT
    kByte11,   // IDENTITY
    kByte11,   // QUIESCE
    kNone,     // DIGEST_REQUEST
    kNone,     // PROFILE_OFFER
    kNone,     // PROFILE_CHOICE
    kByte11,   // DESYNC
    kByte11,   // MATCH_END
};
// The table is indexed by kind, and its entries are one byte each, so sizeof counts them. This
// catches a missing entry but not two in the wrong order.
static_assert(sizeof(kSyncRules) == RNET_RB_MATCH_END + 1, "a rule for every RB_SYNC kind");

const RoleRow *role_row(uint16_t type) {
  for (const RoleRow &row : kRoles)
    if (row.type == type) return &row;
  return nullptr;
}

}  // namespace

RNetRolePolicy rnet_proto_role_policy(uint16_t type) {
  const RoleRow *row = role_row(type);
  // An unknown type gets an empty set of senders, which rnet_proto_role_refusal tests for, so a
  // type is refused until kRoles has a row for it.
  return row ? row->policy : RNetRolePolicy{0, 0, 0, 0};
}

uint8_t rnet_proto_role_of(uint32_t wire_slot, uint32_t slots) {
  // Slot 0 is the host whatever slots is. With 4 slots, 1 to 3 are guests and 4 or more are
  // spectators.
  return wire_slot == 0 ? kH : wire_slot < slots ? kG : kS;
}

// Returns null when the message may be accepted, otherwise the reason as a constant string that
// needs no freeing. sender is the slot the caller attributes the message to; the message's own
// bytes are not looked at here.
const char *rnet_proto_role_refusal(uint16_t type, uint32_t sender, uint32_t slots, int receiver_is_host) {
  const RNetRolePolicy p = rnet_proto_role_policy(type);
  if (!p.senders) return "no such message";
  const uint8_t role = rnet_proto_role_of(sender, slots);
  // The texts depend on the order of the tests: a spectator is caught first, then a type only the
  // host sends. What remains is the host sending a type meant for the others, such as PROBE_REPLY.
  if (!(p.senders & role))
    return role == kS ? "a spectator does not send it" : p.senders == kH ? "only the host sends it" : "the host does not send it";
  // The host holds slot 0 and expects nothing from itself, so slot 0 is refused there even for
  // types a host may send.
  if (receiver_is_host && sender == 0) return "it names the host's own seat";
  // A type that is not relayed can reach a peer only from the host. With 4 slots, a STATE_BEGIN
  // from slot 2 is accepted at the host but refused at slot 1.
  if (!receiver_is_host && !p.relayed && sender != 0) return "it goes between the host and one peer, not from another peer";
  return nullptr;
}

uint8_t rnet_proto_sync_seat_rule(uint8_t kind, uint8_t flags) {
  // An unknown kind is not refused here; it merely has no seat rule. The test also keeps the index
  // inside the table.
  if (kind >= sizeof(kSyncRules)) return kNone;
  if (kind == RNET_RB_BEGIN && (flags & RNET_RB_BEGIN_TIP_EXTEND)) return kNone;
  return kSyncRules[kind];
}

const char *rnet_proto_seat_refusal(const uint8_t *d, size_t len, uint32_t sender) {
  // Null means accepted, as in rnet_proto_role_refusal. This works on the raw bytes and checks
  // neither the checksum nor byte 10, so it adds to the decoder's checks and does not replace
  // them.
  if (!d || len < RNET_HEADER_BYTES + 4) return "it is too short to show its seat";
  const uint16_t type = get16(d + 4);
  uint8_t rule = rnet_proto_role_policy(type).seat_rule;
  if (rule == RNET_SEAT_RULE_SYNC) {
    // The epoch ends at byte 17, so 18 bytes and the seal's 4 must be present before kind, flags
    // or epoch are read.
    if (len < 18 + 4) return "it is too short to show its seat";
    rule = rnet_proto_sync_seat_rule(d[12], d[13]);
  }
  switch (rule) {
    case kByte11:
      if (len < 12 + 4) return "it is too short to show its seat";
      if (d[11] == sender) return nullptr;
      return type == RNET_MSG_RB_SEAL_ROWS ? "its rows are another seat's" : "it names another seat as its sender";
    case kEpoch:
      // The remainder by 8 is the seat that opened the epoch: 43 is 5 * 8 + 3, so seat 3 must be
      // the sender. No row of kRoles has this rule itself; it comes from
      // rnet_proto_sync_seat_rule, after the length check that covers this read.
      return get32(d + 14) % 8 == sender ? nullptr : "it opens an episode in another seat's name";
    default:
      return nullptr;
  }
}

const char *rnet_proto_type_name(uint16_t type) {
  const RoleRow *row = role_row(type);
  return row ? row->name : "unknown";
}
